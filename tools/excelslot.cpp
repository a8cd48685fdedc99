// The Excel person-list tool's slot: reads the tab, checks what the run
// needs, and runs ExcelTool::run in busy mode with the window's lookups.

#include "app/mainwindow.h"

#include "model/daylog.h"
#include "model/savefile.h"
#include "model/human.h"
#include "registers/cases.h"
#include "tools/exceltool.h"
#include "xlsx/workbook.h"

#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QSaveFile>

#include <memory>

// Runs the Excel tool from the window's widgets in a fixed order. It checks the SMEV connection,
// turns the widget texts into Options through readForm, checks the cases database and loads the
// sheet. It then opens the CSV output unless results go back into the workbook, wires the window's
// lookup methods into ExcelTool::run, and finally keeps or discards the output according to the
// outcome. Buttons are disabled only for the run itself, and every return after disableButtons
// re-enables them.
void MainWindow::processExcelX()
{
    DayLog::line("::processExcelX(void)");
    auto show = [this](const QString& text) {
        messageBox.setText(text);
        messageBox.show();
    };

    // Nothing is read from the form or the workbook unless dbSMEV is open.
    if (!dbSMEV.isOpen()) {
        show(QString::fromUtf8(ExcelTool::kSmevNotConnected));
        return;
    }

    ExcelTool::Form form;
    // With neither source button checked the source is None: readForm asks for no columns and
    // rowQuery leaves lookUp false, so nobody is looked up.
    form.source = ui->rb_EMEVRA->isChecked()   ? ExcelTool::Source::Regional
                  : ui->rb_EFERZL->isChecked() ? ExcelTool::Source::Federal
                                               : ExcelTool::Source::None;
    // ENP is the fallback when neither the SNILS nor the names button is checked.
    form.kind = ui->rb_SNILS->isChecked()   ? ExcelTool::IdKind::Snils
                : ui->rb_SpFIO->isChecked() ? ExcelTool::IdKind::Names
                                            : ExcelTool::IdKind::Enp;
    form.targetColumn = ui->le_TargetCol->text();
    form.surnameColumn = ui->le_SpF->text();
    form.firstNameColumn = ui->le_SpI->text();
    form.patronymicColumn = ui->le_SpO->text();
    form.birthDateColumn = ui->le_SpD->text();
    form.singleCell = ui->cb_ESingleCell->isChecked();
    form.writeBack = ui->cb_EWriteToSource->isChecked();
    form.writeColumn = ui->le_EWriteCoumn->text();
    form.startRow = ui->le_StartIndex->text();
    ExcelTool::Fields& f = form.fields;
    f.enp = ui->cb_AddENP->isChecked();
    f.snils = ui->cb_AddSNILS->isChecked();
    f.polis = ui->cb_AddPolis->isChecked();
    f.active = ui->cb_AddActive->isChecked();
    f.fio = ui->cb_AddFIO->isChecked();
    f.dul = ui->cb_AddDul->isChecked();
    f.dr = ui->cb_AddDR->isChecked();
    f.ds = ui->cb_AddDS->isChecked();
    f.smo = ui->cb_AddSMO->isChecked();
    f.dbeg = ui->cb_AddDBeg->isChecked();
    f.dend = ui->cb_AddDEnd->isChecked();
    f.lpu = ui->cb_AddLPU->isChecked();
    f.dattach = ui->cb_AddDAttach->isChecked();
    f.cases = ui->cb_AddCases->isChecked();

    QString refusal;
    // readForm refuses at the first field that is empty or out of range, and the refusal names
    // that field.
    const std::optional<ExcelTool::Options> options = ExcelTool::readForm(form, &refusal);
    if (!options) {
        DayLog::line(refusal);
        show(refusal);
        return;
    }
    // Without the cases database every person would read as having no cases.
    if (options->fields.cases && options->source == ExcelTool::Source::Regional && !dbPUOMP.isOpen()) {
        show(QString::fromUtf8(Cases::kPuompNotConnected));
        return;
    }

    const QString path = QString::fromStdString(excelPath);
    xlsx::Workbook workbook;
    // workbook stays in scope for the whole method: opened.sheet is taken from it, and on
    // write-back this same workbook is saved to path after the run.
    const ExcelTool::OpenedSheet opened = ExcelTool::openSheet(workbook, path, ui->le_Sheet->text());
    if (!opened.sheet) {
        show(opened.message);
        return;
    }
    const int last = ExcelTool::lastRow(*opened.sheet);
    DayLog::line("Count: " + std::to_string(last));

    disableButtons();
    // Events are processed so the disabled buttons are painted before the long run starts.
    QCoreApplication::processEvents();
    // Example: a last row of 120 gives a maximum of 121. An empty sheet gives 0, which shows
    // QProgressBar's busy indicator.
    ui->progressBar->setMaximum(last > 0 ? last + 1 : 0);

    const QString outName = ExcelTool::outputName(path);
    std::unique_ptr<QSaveFile> file;
    // A CSV is written only when results do not go back into the workbook. QSaveFile writes to a
    // temporary file, so cancelWriting later leaves any earlier output as it was.
    if (!options->writeBack) {
        file = std::make_unique<QSaveFile>(outName);
        if (!file->open(QIODevice::WriteOnly)) {
            DayLog::line("cannot open file " + outName.toStdString());
            enableButtons();
            show(ExcelTool::cannotWriteText(outName, file->errorString()));
            return;
        }
    }

    ExcelTool::Lookups lookups;
    if (options->source == ExcelTool::Source::Federal) {
        lookups.person = [this](const ExcelTool::RowQuery& q, bool* failed) {
            Human* person = getHumanByFERZL(q.kind, q.value, "", q.sF, q.sI, q.sO, q.sDR);
            // No person and a reason left by the call: it failed, and that
            // is not "nobody found".
            *failed = !person && !ferzlFailureText().empty();
            return person;
        };
    } else {
        lookups.person = [this](const ExcelTool::RowQuery& q, bool* failed) {
            // Unlike the federal lookup, the regional one reports a failed lookup itself through
            // failed. noAtt in the query skips attachment data unless the LPU or attachment date
            // fields are wanted.
            return getHumanByMEVRA(q.kind, q.value, "", q.noAtt, q.sF, q.sI, q.sO, q.sDR, failed);
        };
        // Only the regional source gets a cases lookup; rowQuery also sets query.cases only for
        // Regional.
        lookups.cases = [this](const ExcelTool::RowQuery& q, bool* ok) {
            return getCases(q.kind, q.value, q.sF, q.sI, q.sO, q.sDR, ok);
        };
    }
    ExcelTool::Hooks hooks;
    // The stop test polls closing and processes events at most once per interval, so a window
    // close is seen between rows.
    hooks.stopRequested = ExcelTool::stopTest(&closing);
    hooks.progress = [this](int row) { ui->progressBar->setValue(row); };
    // Used while a row's cases are written, so long case lists keep the window responsive.
    hooks.yield = [] { QCoreApplication::processEvents(); };

    const ExcelTool::RunResult result = ExcelTool::run(*options, *opened.sheet, lookups, file.get(), hooks);

    switch (result.outcome.status) {
    case ExcelTool::Outcome::Stopped:
        // The window is closing: the lines of the rows done so far are kept;
        // the workbook itself is left as it was.
        DayLog::line("Excel tool stopped after " + std::to_string(result.outcome.rows) + " rows");
        if (file)
            ExcelTool::endStoppedOutput(*file, result.outcome, outName);
        enableButtons();
        return;
    case ExcelTool::Outcome::Failed:
        // run reports Failed only when a CSV write fails, and it writes CSV only when file is set,
        // so file is never null here.
        file->cancelWriting();
        DayLog::line("cannot write file " + outName.toStdString() + ": " + result.outcome.text.toStdString());
        enableButtons();
        show(ExcelTool::cannotWriteText(outName, result.outcome.text));
        return;
    case ExcelTool::Outcome::Done:
        break;
    }

    // A run that could check no row at all (a register that fails every
    // lookup) keeps the earlier output, CSV or workbook, rather than replace
    // it with rows that read as nobody found.
    if (ExcelTool::checkedNothing(result.outcome)) {
        if (file)
            file->cancelWriting();
        // The message names the CSV when one was being written, otherwise the workbook it would
        // have saved.
        const QString text = ExcelTool::checkedNothingMessage(result.outcome, file ? outName : path);
        DayLog::line(text);
        enableButtons();
        show(text);
        return;
    }

    QString failure;
    if (file) {
        if (!commitSaveFile(*file))
            failure = ExcelTool::cannotWriteText(outName, file->errorString());
    } else if (!workbook.save(path, &failure) && failure.isEmpty()) {
        failure = ExcelTool::cannotWriteText(path, QStringLiteral("the workbook could not be saved"));
    }
    enableButtons();
    if (!failure.isEmpty()) {
        DayLog::line(failure);
        show(failure);
        return;
    }
    // The summary adds the counts of failed rows, rows whose cases could not be read and
    // lost-digit rows; each part is empty when its count is zero.
    QString done = QString::fromUtf8(options->writeBack ? ExcelTool::kDoneWriteBack : ExcelTool::kDoneCsv);
    done += ExcelTool::failedSummary(result.outcome.failed);
    if (result.casesFailed > 0)
        done += QStringLiteral(" \n the cases of %1 rows could not be read (see the log)").arg(result.casesFailed);
    done += ExcelTool::lostDigitsSummary(result.outcome.lostDigits);
    show(done);
}
