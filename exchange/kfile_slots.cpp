// The K-file tab's two exports and their busy mode; the work is in kfile.cpp.
#include "exchange/kfile.h"

#include "app/mainwindow.h"
#include "model/daylog.h"
#include "registers/enplist.h"

#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QProgressBar>

namespace {

void showText(QMessageBox& box, const QString& text)
{
    box.setText(text);
    box.show();
}

// Both exports put the insurer code in the file name and the header: a wrong
// one is logged and shown, and the export does not start.
bool insurerCodeOk(const std::string& insurer, QMessageBox& box)
{
    if (KFile::isInsurerCode(insurer))
        return true;
    DayLog::line(KFile::kBadInsurerCode);
    showText(box, QString::fromUtf8(KFile::kBadInsurerCode));
    return false;
}

// Progress on the bar with pending events let run, and the window's close
// as the stop.
KFile::Hooks windowHooks(QProgressBar* bar, const bool& closing)
{
    KFile::Hooks hooks;
    hooks.setMaximum = [bar](int n) { bar->setMaximum(n); };
    hooks.progress = [bar](int n) {
        bar->setValue(n);
        QCoreApplication::processEvents();
    };
    hooks.stopRequested = [&closing] { return closing; };
    return hooks;
}

} // namespace

void MainWindow::exportK()
{
    exportFullK();
}

QDate MainWindow::kDate() const
{
    return ui->de_K->date();
}

bool MainWindow::exportFullK()
{
    DayLog::line("::exportK(void)");
    if (!dbSMEV.isOpen()) {
        // Also in the day log: a console run has nobody to show it to.
        DayLog::line(KFile::kNotConnected);
        showText(messageBox, QString::fromUtf8(KFile::kNotConnected));
        return false;
    }
    const std::string insurer = ui->le_smoK->text().toStdString();
    if (!insurerCodeOk(insurer, messageBox))
        return false;

    disableButtons();
    ui->progressBar->setMaximum(0);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    KFile::FullInput input;
    input.db = dbSMEV;
    input.date = ui->de_K->date();
    input.insurer = insurer;
    input.formatting = ui->cb_KFormatting->isChecked();
    const KFile::Outcome outcome = KFile::exportFull(input, windowHooks(ui->progressBar, closing));

    enableButtons();
    if (outcome.status == KFile::Outcome::Failed)
        showText(messageBox, outcome.text);
    return outcome.status == KFile::Outcome::Done;
}

void MainWindow::exportKL()
{
    DayLog::line("::exportKL(void)");
    ui->le_KLFile->setText(QString::fromStdString(listFilePath));
    if (!dbSMEV.isOpen()) {
        showText(messageBox, QString::fromUtf8(KFile::kNotConnectedList));
        return;
    }
    if (ui->le_KLFile->text().isEmpty()) {
        showText(messageBox, QString::fromUtf8(KFile::kNoFile));
        return;
    }
    const std::string insurer = ui->le_smoKL->text().toStdString();
    if (!insurerCodeOk(insurer, messageBox))
        return;

    disableButtons();
    ui->progressBar->setMaximum(0);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    EnpList::Result list;
    if (!EnpList::readFile(QString::fromStdString(listFilePath), &list)) {
        showText(messageBox, QString::fromUtf8(KFile::kFileError));
        DayLog::line("cannot open file " + listFilePath);
        enableButtons();
        return;
    }
    EnpList::logOverlongLines(list);

    KFile::ListInput input;
    input.db = dbSMEV;
    input.date = ui->de_K->date();
    input.insurer = insurer;
    input.reason = ui->le_KReason->text().toStdString();
    input.formatting = ui->cb_KLFormatting->isChecked();
    input.enps = std::move(list.enps);
    const KFile::Outcome outcome = KFile::exportByList(input, windowHooks(ui->progressBar, closing));

    enableButtons();
    if (outcome.status == KFile::Outcome::Failed) {
        showText(messageBox, outcome.text);
    } else if (outcome.status == KFile::Outcome::Done && outcome.notFound > 0) {
        const QString text = KFile::notFoundText(outcome.notFound);
        DayLog::line(text);
        showText(messageBox, text);
    }
}
