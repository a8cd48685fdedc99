#pragma once

#include <QDate>

#include <string>

class Human;
class MainWindow;
struct Options;

// Runs the console job that the options ask for (PROF and DN processing, the
// full K-file export or the identification of one person) on a window that is
// never shown, and ends the process with the job's exit code.
void runConsoleJobs(MainWindow& window, const Options& options);

// The job itself: what runConsoleJobs runs, returning the exit code instead
// of ending the process: 1 after every job that ran (for "-K" "full": the K
// file was written), 2 when the full K export wrote no file, 3 for "-K"
// "full" without a date or with one that consoleKDate refuses.
int runConsoleJob(MainWindow& window, const Options& options);

// The "-D" value of the full K export: a real day written "yyyy-MM-dd", ASCII
// digits only. Otherwise an invalid date, and why says why ("not in the form
// YYYY-MM-DD", "no such day").
QDate consoleKDate(const std::string& text, std::string* why);

// The identification of one person ("-identy"): looks the person up in the
// register that "-s" names, logs the request, and writes the person into the
// result file ("-f", else "con"). Returns the exit code, 1.
int identify(MainWindow& window, const Options& options);

// The lines of the identification result file, each ended by a line feed.
std::string identificationResult(const Human& person);
