// The payments checker's slot: reads the tab, checks what the run needs,
// and runs Payments::run in busy mode on the cases database.

#include "app/mainwindow.h"

#include "model/daylog.h"
#include "model/savefile.h"
#include "tools/exceltool.h"
#include "tools/payments.h"
#include "xlsx/workbook.h"

#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QSaveFile>

// Checks, in order, the connection, the organisation code, the form, the sheet and the output
// file. Each refusal before disableButtons returns without touching the buttons, and each exit
// after it calls enableButtons before showing its message.
void MainWindow::processPayExcelX()
{
    DayLog::line("::processPayExcelX(void)");
    auto show = [this](const QString& text) {
        messageBox.setText(text);
        messageBox.show();
    };

    // Nothing is read from the tab when the cases database is not open.
    if (!dbPUOMP.isOpen()) {
        show(QString::fromUtf8(Payments::kPuompNotConnected));
        return;
    }
    if (!Payments::validLpuId(ui->le_LPUID->text())) {
        show(QString::fromUtf8(Payments::kBadLpuId));
        return;
    }

    Payments::Form form;
    form.lpuId = ui->le_LPUID->text();
    form.startRow = ui->le_StartIndexPay->text();
    // Indexed by Payments::Field, so the edits must stay in the enum's order: entry i fills
    // form.columns[i].
    const QLineEdit* const columns[Payments::FieldCount] = {
        ui->le_ColNpolis, ui->le_ColFam,    ui->le_ColName,   ui->le_ColOt,  ui->le_ColDR,
        ui->le_ColSnils,  ui->le_ColUslok,  ui->le_ColDateZ1, ui->le_ColDateZ2, ui->le_ColProfil,
        ui->le_ColDs1,    ui->le_ColSumv,   ui->le_ColOsn};
    for (int i = 0; i < Payments::FieldCount; ++i)
        form.columns[i] = columns[i]->text();
    QString refusal;
    std::optional<Payments::Options> options = Payments::readForm(form, &refusal);
    if (!options) {
        DayLog::line(refusal);
        show(refusal);
        return;
    }
    // readForm leaves the code out, so it is set here from the text already checked by validLpuId.
    options->lpuId = form.lpuId.toStdString();

    const QString path = QString::fromStdString(excelPath);
    xlsx::Workbook workbook;
    const ExcelTool::OpenedSheet opened = ExcelTool::openSheet(workbook, path, ui->le_SheetPay->text());
    if (!opened.sheet) {
        show(opened.message);
        return;
    }
    // The same row number serves as the log count and as the progress bar's maximum, since the
    // progress hook reports row numbers.
    const int last = ExcelTool::lastRow(*opened.sheet);
    DayLog::line("Count: " + std::to_string(last));

    disableButtons();
    // Lets pending events, such as the repaint of the disabled buttons, run before the long check
    // keeps the event loop busy.
    QCoreApplication::processEvents();
    ui->progressBar->setMaximum(last);

    const QString outName = ExcelTool::outputName(path);
    // A save file: the earlier output is replaced only when it is committed, and cancelWriting
    // discards what was written.
    QSaveFile file(outName);
    if (!file.open(QIODevice::WriteOnly)) {
        DayLog::line("cannot open file " + outName.toStdString());
        enableButtons();
        show(ExcelTool::cannotWriteText(outName, file.errorString()));
        return;
    }

    ExcelTool::Hooks hooks;
    // The run stops when the window starts closing.
    hooks.stopRequested = ExcelTool::stopTest(&closing);
    hooks.progress = [this](int row) { ui->progressBar->setValue(row); };
    const ExcelTool::Outcome outcome = Payments::run(*options, *opened.sheet, dbPUOMP, file, hooks);

    switch (outcome.status) {
    case ExcelTool::Outcome::Stopped:
        // The window is closing: the lines of the rows done so far are kept.
        DayLog::line("Payments check stopped after " + std::to_string(outcome.rows) + " rows");
        ExcelTool::endStoppedOutput(file, outcome, outName);
        enableButtons();
        return;
    case ExcelTool::Outcome::Failed:
        // The partial output is discarded, so an earlier file with the same name stays as it was.
        file.cancelWriting();
        DayLog::line("cannot write file " + outName.toStdString() + ": " + outcome.text.toStdString());
        enableButtons();
        show(ExcelTool::cannotWriteText(outName, outcome.text));
        return;
    case ExcelTool::Outcome::Done:
        break;
    }
    // A run that could check no row at all (a refused statement, a database
    // that fails every query) keeps an earlier output rather than replace it
    // with lines that all read as unpaid.
    if (ExcelTool::checkedNothing(outcome)) {
        file.cancelWriting();
        const QString text = ExcelTool::checkedNothingMessage(outcome, outName);
        DayLog::line(text);
        enableButtons();
        show(text);
        return;
    }
    // Buttons are enabled again whether or not the commit worked, before any message is shown.
    const bool written = commitSaveFile(file);
    enableButtons();
    if (!written) {
        const QString failure = ExcelTool::cannotWriteText(outName, file.errorString());
        DayLog::line(failure);
        show(failure);
        return;
    }
    show(Payments::doneMessage(outcome));
}
