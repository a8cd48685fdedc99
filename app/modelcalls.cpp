// The window's members over the plain functions of model/: normalisers and
// the reference-file reader.
#include "app/mainwindow.h"

#include "model/normalizers.h"
#include "model/nsireader.h"

// Each of these members hands its argument, moved, to the matching Normalize function and returns
// that function's result unchanged.
std::string MainWindow::normalizeSnils(std::string snils) { return Normalize::snils(std::move(snils)); }
std::string MainWindow::stripSnils(std::string snils) { return Normalize::stripSnils(std::move(snils)); }
std::string MainWindow::normalizeENP(std::string enp) { return Normalize::enp(std::move(enp)); }
std::string MainWindow::normalizeSum(std::string sum) { return Normalize::sum(std::move(sum)); }
std::string MainWindow::normalizeDateDDMMGGGG(std::string date) { return Normalize::dateDDMMGGGG(std::move(date)); }

// The leading :: names the global function; unqualified, the call would find this member itself
// and recurse without end.
void MainWindow::loadLpuNames() { ::loadLpuNames(); }
void MainWindow::loadSmoNames() { ::loadSmoNames(); }
