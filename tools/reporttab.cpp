// The Reports tab (tab_5): script list, "Get", the table with its filter,
// CSV export and printing. The work lives in reportscript, reportworker,
// reportmodel and reportexport; these slots read the widgets, switch busy
// mode and show the outcome.
#include "app/mainwindow.h"

#include "model/daylog.h"
#include "tools/reportexport.h"
#include "tools/reportmodel.h"
#include "tools/reportscript.h"
#include "tools/reportworker.h"

#include "ui_mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QPrintDialog>
#include <QPrinter>
#include <QThread>

#include <memory>

// Makes the Reports folder under the process's current directory when it is missing, then appends
// each script to two lists in the same order: the path to reportScripts and the file name to
// cb_Report. getReport relies on a combo index picking the path at the same index.
void MainWindow::loadReportScriptsList()
{
    DayLog::line("::loadReportScriptsList()");
    const QString folder = QDir::current().absoluteFilePath(QStringLiteral("Reports"));
    if (!QDir(folder).exists())
        QDir().mkdir(folder);
    const QStringList scripts = ReportScript::listScripts(folder);
    for (const QString& path : scripts) {
        // The path is kept in the local 8-bit encoding, and readFileIntoString and
        // loadReportScript turn it back with fromLocal8Bit, so both ends must use the same
        // conversion.
        reportScripts.push_back(path.toLocal8Bit().toStdString());
        ui->cb_Report->addItem(QFileInfo(path).fileName());
    }
    DayLog::line("Added report scripts:" + std::to_string(scripts.size()) + " ");
}

// Returns the raw bytes with no decoding. An unopenable file and an empty file both give an empty
// string, which is why loadReportScript opens the file once on its own first.
std::string MainWindow::readFileIntoString(const std::string& path)
{
    QFile file(QString::fromLocal8Bit(path.c_str()));
    if (!file.open(QIODevice::ReadOnly)) {
        DayLog::line("Could not open the file - '" + path + "'");
        return std::string();
    }
    return file.readAll().toStdString();
}

// Same as the two-argument overload, for callers that do not need to know whether the text may
// run.
std::string MainWindow::loadReportScript(std::string path)
{
    bool runnable = false;
    return loadReportScript(path, &runnable);
}

std::string MainWindow::loadReportScript(const std::string& path, bool* runnable)
{
    *runnable = false;
    // Reset before any early return, so an unreadable or refused script leaves the server at PUOMP
    // and runnable at false.
    reportServer = ReportScript::PUOMP;
    DayLog::line("::loadReportScript(" + path + ")");
    {
        QFile probe(QString::fromLocal8Bit(path.c_str()));
        if (!probe.open(QIODevice::ReadOnly)) {
            DayLog::line("cannot open file " + path);
            return std::string();
        }
    }
    const std::string text = readFileIntoString(path);
    // The report dates come from the two date edits; prepare puts them into the $SY$ … $ED$ macros
    // and decides the server from the tags.
    const ReportScript::Prepared prepared =
        ReportScript::prepare(text, ui->de_ReportStart->date(), ui->de_ReportEnd->date());
    if (prepared.refused) {
        DayLog::line("Restricted keywords found. Execution aborted. " + path);
        messageBox.setText(QString::fromUtf8(ReportScript::kRefused));
        messageBox.show();
        return std::string();
    }
    // One log line per tag found, in the fixed order COD, SMO, SMEV, PUOMP, not in the order they
    // stand in the text.
    for (int server : prepared.tagsFound)
        DayLog::line(ReportScript::switchLine(server));
    // Set only once the script passed, because makeReportExternal reads it to pick the connection.
    reportServer = prepared.server;
    *runnable = true;
    return prepared.sql;
}

void MainWindow::getReport()
{
    DayLog::line("::getReport()");
    const int index = ui->cb_Report->currentIndex();
    // Guards an empty combo (index -1) and a combo holding more entries than reportScripts.
    if (index < 0 || index >= static_cast<int>(reportScripts.size())) {
        DayLog::line("No report script chosen");
        return;
    }
    bool runnable = false;
    const std::string sql = loadReportScript(reportScripts[index], &runnable);
    // A refused or unreadable script does not run: the table keeps its last
    // result and a refusal stays on screen.
    if (!runnable)
        return;
    makeReportExternal(sql);
}

// Maps reportServer to one of the window's connections; any value other than COD, SMO or SMEV
// falls to PUOMP. Only the connection's name reaches the worker, which runs on a clone of it.
void MainWindow::makeReportExternal(std::string sql)
{
    DayLog::line("::makeReportExternal()");
    QSqlDatabase* db = nullptr;
    const char* name = nullptr;
    switch (reportServer) {
    case ReportScript::COD:
        db = &dbCOD;
        name = "COD";
        break;
    case ReportScript::SMO:
        db = &dbSMO;
        name = "SMO";
        break;
    case ReportScript::SMEV:
        db = &dbSMEV;
        name = "SMEV";
        break;
    default:
        db = &dbPUOMP;
        name = "PUOMP";
        break;
    }
    if (!db->isOpen()) {
        messageBox.setText(QString::fromLatin1(name)
                           + QStringLiteral(" DB is not connected \n so impossible to request report \n nothing to do"));
        messageBox.show();
        return;
    }
    disableButtons();
    // The view is emptied before the old model is deleted, so it never holds a deleted model.
    // Deleting the filter also frees the result model, because applyModel made the filter its
    // parent.
    if (QAbstractItemModel* old = ui->ReportsView->model()) {
        ui->ReportsView->setModel(nullptr);
        delete old; // the filter; the result model is its child
    }
    // A maximum of 0 turns the bar into a busy indicator until the result arrives.
    ui->progressBar->setMaximum(0);
    startMakeReport(std::move(sql), db);
}

void MainWindow::startMakeReport(std::string sql, QSqlDatabase* database)
{
    DayLog::line("::startMakeReport()");
    reportWorker = new SqlModelMakerAsync;
    reportWorker->query = std::move(sql);
    reportWorker->database = database->connectionName();
    // modelReady is emitted from the worker thread, so AutoConnection queues the call and
    // applyModel runs on the window's thread.
    connect(reportWorker, &SqlModelMakerAsync::modelReady, this, &MainWindow::applyModel, Qt::AutoConnection);
    reportWorker->start(QThread::InheritPriority);
}

// takeModel clears the worker's pointer so its destructor will not delete the model, which from
// now on belongs to the filter. The first column gets 30 extra pixels. The worker emits its signal
// as the last step of run(), so the wait before deleting it ends almost at once.
void MainWindow::applyModel(ReportModel* model)
{
    DayLog::line("::applyModel()");
    auto* rows = new ReportRowFilter(this);
    if (reportWorker) {
        reportWorker->takeModel(model);
        disconnect(reportWorker, &SqlModelMakerAsync::modelReady, this, &MainWindow::applyModel);
    }
    model->setParent(rows);
    rows->setSourceModel(model);
    ui->ReportsView->setModel(rows);

    QTableView* view = ui->ReportsView;
    view->resizeColumnsToContents();
    if (model->columnCount() > 0)
        view->setColumnWidth(0, view->columnWidth(0) + 30);
    view->resizeRowsToContents();

    reportPostProcess();
    enableButtons();

    if (reportWorker) {
        reportWorker->wait();
        delete reportWorker;
        reportWorker = nullptr;
    }
}

void MainWindow::reportPostProcess() { DayLog::line("::reportPostProcess(void)"); }

// Null when the view has no model or a model of another type; every slot below then does nothing.
ReportRowFilter* MainWindow::reportRows() const { return qobject_cast<ReportRowFilter*>(ui->ReportsView->model()); }

void MainWindow::applyFilter()
{
    DayLog::line("::applyFilter(void)");
    ReportRowFilter* rows = reportRows();
    if (!rows || ui->le_filterField->text().isEmpty() || ui->le_Filter->text().isEmpty())
        return;
    bool ok = false;
    // Text that is not a decimal number falls back to column 0: "abc" gives 0, "3" gives 3.
    int column = ui->le_filterField->text().toInt(&ok, 10);
    if (!ok)
        column = 0;
    rows->hideRowsWithout(column, ui->le_Filter->text());
}

void MainWindow::resetFilter()
{
    DayLog::line("::resetFilter(void)");
    ReportRowFilter* rows = reportRows();
    if (!rows)
        return;
    rows->showAll();
    ui->le_Filter->clear();
}

void MainWindow::onReportTableClick()
{
    // Puts the clicked cell's column number into the field that applyFilter reads.
    ui->le_filterField->setText(QString::number(ui->ReportsView->currentIndex().column()));
}

void MainWindow::reportToCSV()
{
    DayLog::line("::reportToCSV(void)");
    ReportRowFilter* rows = reportRows();
    if (!rows)
        return;
    const QString name = ReportExport::csvFileName(ui->cb_Report->currentText());
    // The source fetches all its rows before the filter's rows are written, the same as for
    // printing.
    if (ReportModel* source = rows->report())
        source->fetchAll();
    ReportExport::Options options;
    options.titles = ui->cb_Header->isChecked();
    options.ansi = ui->cb_RepExpANSI->isChecked();
    QString why;
    // On failure saveCsv fills why, which goes to both the log and the message box.
    if (!ReportExport::saveCsv(name, *rows, options, &why)) {
        const QString text = QStringLiteral("Cannot write file %1: %2").arg(name, why);
        DayLog::line(QStringLiteral("cannot open file ") + name);
        DayLog::line(text);
        messageBox.setText(text);
        messageBox.show();
        return;
    }
    messageBox.setText(QStringLiteral("Done! \n check .csv file"));
    messageBox.show();
}

void MainWindow::printReport()
{
    DayLog::line("::printReport(void)");
    if (!reportRows())
        return;
    QPrinter printer;
    printer.setPageOrientation(QPageLayout::Landscape);
    QPrintDialog dialog(&printer, this);
    dialog.setWindowTitle(QStringLiteral("Print the table"));
    if (dialog.exec() != QDialog::Accepted)
        return;
    printReportOn(printer);
}

// The HTML is composed on the window's thread, and the printing runs on a thread of its own. The
// lambda takes html, printer, progress and printed by reference, so the wait loop must not end
// before that thread has finished.
void MainWindow::printReportOn(QPrinter& printer)
{
    ReportRowFilter* rows = reportRows();
    if (!rows)
        return;
    if (ReportModel* source = rows->report())
        source->fetchAll();
    ReportExport::Options options;
    options.titles = ui->cb_Header->isChecked();
    options.ansi = ui->cb_RepExpANSI->isChecked();
    // A large table takes a while to lay out and print: busy mode, the wait
    // cursor and the pages printed so far, while the window keeps drawing.
    disableButtons();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ui->progressBar->setMaximum(0);
    // Lets the wait cursor and busy bar appear before composeHtml blocks the window's thread.
    QCoreApplication::processEvents();
    const QString html = ReportExport::composeHtml(*rows, options);
    ReportExport::PrintProgress progress;
    bool printed = false;
    std::unique_ptr<QThread> printing(
        QThread::create([&] { printed = ReportExport::printHtml(html, printer, &progress); }));
    printing->start();
    const auto showProgress = [&] {
        const int pages = progress.pages.load();
        // While no page count is known the maximum stays 0, so the bar keeps showing the busy
        // animation.
        if (pages <= 0)
            return; // still laying the pages out: the bar only shows activity
        if (ui->progressBar->maximum() != pages)
            ui->progressBar->setMaximum(pages);
        ui->progressBar->setValue(progress.printed.load());
    };
    // wait(25) returns true once the printing thread has finished. Until then the bar is updated
    // and events are handled every 25 ms.
    while (!printing->wait(25)) {
        showProgress();
        QCoreApplication::processEvents();
    }
    // One last update after the thread ends, so the bar shows the final count of pages printed.
    showProgress();
    if (!printed)
        DayLog::line("::printReport(void): the printer failed, the report was not printed completely");
    QApplication::restoreOverrideCursor();
    enableButtons();
}

void MainWindow::stopReport()
{
    // Waits for the worker thread in steps of 50 ms, asking it to stop each time. Deleting the
    // worker also deletes any model it made that was never handed over.
    if (!reportWorker)
        return;
    // The statement is cancelled in the database; asked again while waiting,
    // in case it had not quite started when first asked.
    reportWorker->requestStop();
    while (!reportWorker->wait(50))
        reportWorker->requestStop();
    // A model it made but no one received goes with it.
    delete reportWorker;
    reportWorker = nullptr;
}
