// The Attachment page: one person attached or detached in either register,
// and the persons of an ENP list attached in the federal register.
#include "registers/attachtab.h"

#include "model/daylog.h"
#include "app/mainwindow.h"
#include "model/human.h"
#include "model/identytype.h"
#include "model/normalizers.h"
#include "model/reftables.h"
#include "registers/enplist.h"

#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QSqlError>

namespace AttachTab {

const char* const kEnpMissing = "ENP must be valid...";
const char* const kMoMissing = "MO code must be valid...";
const char* const kSmevNotConnectedSingle = "SMEV DB is not connected \n so impossible to detect SMO";
const char* const kSmevNotConnectedList = "SMEV DB is not connected \n Nothing to do";
const char* const kNoFile = "No file";
const char* const kFileError = "File error";
const char* const kSuccess = "Success!";
const char* const kFailed = "Failed. \n";

// The code is looked up under the key that RefTables::codeKey makes of it. A missing code yields
// empty text, which fillFrmoIds writes into the form, and moDepartmentId turns into ".0.".
std::string moIdFor(const std::string& moCode)
{
    const auto it = mLpuIdFrmo.find(RefTables::codeKey(moCode));
    return it == mLpuIdFrmo.end() ? std::string() : it->second;
}

// Six digits, checked by Normalize::isDigitCode. regionalCodeProblem tests an empty code before
// calling this, so an empty code gets a message of its own.
bool moCodeValid(const std::string& moCode)
{
    return Normalize::isDigitCode(moCode, 6);
}

std::string moCodeInvalidText(const std::string& moCode)
{
    return "MO: \"" + moCode + "\" is not a six-digit organisation code; nothing was changed.";
}

// Example: "10.20.30" has "30" after its last dot and gives "10.20.30.0.30"; "abc" has no dot and
// gives "abc.0.abc".
std::string moDepartmentId(const std::string& moId)
{
    const size_t dot = moId.rfind('.');
    const std::string last = dot == std::string::npos ? moId : moId.substr(dot + 1);
    return moId + ".0." + last;
}

// A success with an empty federal text gives "Attachment sync: <enp>:1 Error:", so the word Error
// appears on success lines too.
std::string syncLogLine(const std::string& enp, bool ok, const std::string& ferzlError)
{
    return "Attachment sync: " + enp + ":" + (ok ? "1" : "0") + " Error:" + ferzlError;
}

// Example: 6 successes, 2 failures and no skipped lines give "Success: 6\nFailed: 2"; 3 skipped
// lines would add a third line.
std::string summaryText(int successes, int failures, int skippedLines)
{
    std::string text = "Success: " + std::to_string(successes) + "\nFailed: " + std::to_string(failures);
    if (skippedLines > 0)
        text += "\nSkipped lines (too long): " + std::to_string(skippedLines);
    return text;
}

std::string notInRegionalText(const std::string& enp)
{
    return "ENP " + enp + " not found in MEVRA \n nothing sent";
}

// The empty case is tested first, so a missing code and a malformed one get different texts; empty
// text means the code may be sent.
std::string regionalCodeProblem(const std::string& moCode)
{
    if (moCode.empty())
        return "MEVRA shows no current attachment (no organisation code)";
    if (!moCodeValid(moCode))
        return "MEVRA's organisation code \"" + moCode + "\" is not a six-digit code";
    return std::string();
}

std::string noRegionalCodeText(const std::string& enp, const std::string& problem)
{
    return "ENP " + enp + ": " + problem + " \n nothing sent";
}

} // namespace AttachTab

namespace {

// One form serves to write the date edits into request strings and to read the register's start
// date back.
const QString kDateForm = QStringLiteral("yyyy-MM-dd");

// show() does not block, so each caller goes on at once; every early return below comes right
// after it.
void showText(QMessageBox& box, const std::string& text)
{
    box.setText(QString::fromStdString(text));
    box.show();
}

std::string dateText(const QDate& date)
{
    return date.toString(kDateForm).toStdString();
}

std::string fieldText(const QLineEdit* edit)
{
    return edit->text().toStdString();
}

// The form filled from the person's current attachment in the regional
// register. Both request dates become the attachment's start date as the
// record holds it (empty without a current attachment); the date fields
// change only when it is a valid date.
void fillFormFromRegional(Ui_MainWindow& ui, const Human& h, std::string* attachDate, std::string* doctorDate)
{
    AttachInfoMap info = h.AttachInfo();
    const std::string begin = h.AttachDateBegin();
    // A start date in another form still goes into the request strings, while the date edits keep
    // the dates they showed before.
    const QDate date = QDate::fromString(QString::fromStdString(begin), kDateForm);
    if (date.isValid()) {
        ui.de_AttDate->setDate(date);
        ui.de_AttDoctorDate->setDate(date);
    }
    *attachDate = begin;
    *doctorDate = begin;

    // When the register's method text is not an item of the combo, findText gives -1 and the combo
    // keeps its current choice; that choice is what the callers convert with toInt.
    const int method = ui.cb_AttMethod->findText(QString::fromStdString(info["lpuauto"]));
    if (method >= 0)
        ui.cb_AttMethod->setCurrentIndex(method);
    ui.le_AttMo->setText(QString::fromStdString(info["lpu"]));
    ui.le_AttDoctor->setText(QString::fromStdString(info["ss_doctor"]));
    ui.le_AttSubDiv->setText(QString::fromStdString(info["subdiv"]));
    ui.le_AttArea->setText(QString::fromStdString(info["district"]));
}

// Reads le_AttMo as it stands, so in Sync it must run after fillFormFromRegional to follow the
// code the register gave.
void fillFrmoIds(Ui_MainWindow& ui)
{
    const std::string moId = AttachTab::moIdFor(fieldText(ui.le_AttMo));
    ui.le_AttMoId->setText(QString::fromStdString(moId));
    ui.le_AttMoDepId->setText(QString::fromStdString(AttachTab::moDepartmentId(moId)));
}

} // namespace

void MainWindow::editAttachement()
{
    DayLog::line("::editAttachement(void)");

    // Read before any Sync, which replaces both with the register's start date.
    std::string attachDate = dateText(ui->de_AttDate->date());
    std::string doctorDate = dateText(ui->de_AttDoctorDate->date());
    if (ui->le_AttEnp->text().isEmpty()) {
        showText(messageBox, AttachTab::kEnpMissing);
        return;
    }
    // With Sync an empty organisation code is allowed, because the regional record fills le_AttMo.
    const bool sync = ui->cb_AttSync->isChecked();
    if (ui->le_AttMo->text().isEmpty() && !sync) {
        showText(messageBox, AttachTab::kMoMissing);
        return;
    }
    // A typed code goes into the statements and the federal request as it
    // stands: only a six-digit one may (with Sync the register gives it).
    if (!sync && !AttachTab::moCodeValid(fieldText(ui->le_AttMo))) {
        showText(messageBox, AttachTab::moCodeInvalidText(fieldText(ui->le_AttMo)));
        return;
    }

    // Every return after this point calls enableButtons, so a new exit must do the same, or the
    // page stays locked.
    disableButtons();
    if (sync) {
        // The attachment data come from the regional register and go to the
        // federal one. Without a regional record nothing can be sent.
        ui->rb_AttFerzl->setChecked(true);
        const std::string enp = fieldText(ui->le_AttEnp);
        // Sync sends to the federal register but reads from the regional one through dbSMEV, so it
        // needs that connection open.
        if (!dbSMEV.isOpen()) {
            enableButtons();
            showText(messageBox, AttachTab::kSmevNotConnectedList);
            return;
        }
        // The returned Human belongs to this code and is deleted once the form has been filled
        // from it.
        Human* h = getHumanByMEVRA(IdentyType::ENP, enp);
        if (!h) {
            DayLog::line("Attachment sync: " + enp + ":0 Error: Not found");
            enableButtons();
            showText(messageBox, AttachTab::notInRegionalText(enp));
            return;
        }
        fillFormFromRegional(*ui, *h, &attachDate, &doctorDate);
        delete h;
        // A person attached nowhere has no attachment to copy: an empty one
        // must not go out as if it were one.
        const std::string problem = AttachTab::regionalCodeProblem(fieldText(ui->le_AttMo));
        if (!problem.empty()) {
            DayLog::line("Attachment sync: " + enp + ":0 Error: " + problem);
            enableButtons();
            showText(messageBox, AttachTab::noRegionalCodeText(enp, problem));
            return;
        }
    }
    // When checked, the identifiers follow the organisation code and replace any typed into their
    // fields.
    if (ui->cb_AttAutoIds->isChecked())
        fillFrmoIds(*ui);

    const std::string enp = fieldText(ui->le_AttEnp);
    // toInt gives 0 when the combo's text is not a number, and that 0 goes into the request.
    const int method = ui->cb_AttMethod->currentText().toInt();
    const int areaType = ui->cb_AttAreaType->currentText().toInt();
    bool ok = false;
    // The regional part of a failure's text: the connection's last error for
    // a federal request; for a regional one the failed statement's own text,
    // which stays on its query, not on dbSMEV.
    QString regionalError;
    std::string ferzlText = lastFerzlError;
    if (ui->rb_AttFerzl->isChecked()) {
        if (ui->rb_Attach->isChecked())
            ok = attachHumanByEnpF(enp, attachDate, method, areaType, fieldText(ui->le_AttMo),
                                   fieldText(ui->le_AttDoctor), doctorDate, fieldText(ui->le_AttSubDiv),
                                   fieldText(ui->le_AttArea), fieldText(ui->le_AttMoId),
                                   fieldText(ui->le_AttMoDepId));
        else
            ok = detachHumanByEnpF(enp, attachDate);
        regionalError = dbSMEV.lastError().text();
        ferzlText = ferzlFailureText();
    } else if (dbSMEV.isOpen()) {
        if (ui->rb_Attach->isChecked())
            ok = attachHumanByEnp(enp, attachDate, method, areaType, fieldText(ui->le_AttMo),
                                  fieldText(ui->le_AttDoctor), doctorDate, fieldText(ui->le_AttSubDiv),
                                  fieldText(ui->le_AttArea), &regionalError);
        else
            ok = detachHumanByEnp(enp, attachDate, &regionalError);
    } else {
        showText(messageBox, AttachTab::kSmevNotConnectedSingle);
        enableButtons();
        return;
    }
    enableButtons();

    if (ok)
        showText(messageBox, AttachTab::kSuccess);
    else
        showText(messageBox, AttachTab::kFailed + ferzlText + "\n" + regionalError.toStdString());
}

void MainWindow::syncAttachByList()
{
    DayLog::line("::syncAttachByList(void)");
    // The field always shows listFilePath, so the empty check below tests the stored path and not
    // something typed.
    ui->le_ALFile->setText(QString::fromStdString(listFilePath));

    if (!dbSMEV.isOpen()) {
        showText(messageBox, AttachTab::kSmevNotConnectedList);
        return;
    }
    if (ui->le_ALFile->text().isEmpty()) {
        showText(messageBox, AttachTab::kNoFile);
        return;
    }
    // In Attach mode every ENP of the list gets the organisation typed into
    // the Single group.
    const bool syncMode = ui->rb_ASync->isChecked();
    // Attach mode checks the typed organisation code once for the whole list; Sync checks each
    // person's code through regionalCodeProblem.
    if (!syncMode && ui->le_AttMo->text().isEmpty()) {
        showText(messageBox, AttachTab::kMoMissing);
        return;
    }
    if (!syncMode && !AttachTab::moCodeValid(fieldText(ui->le_AttMo))) {
        showText(messageBox, AttachTab::moCodeInvalidText(fieldText(ui->le_AttMo)));
        return;
    }

    disableButtons();
    // Pending events, such as the repaint of the disabled buttons, run before the file read and
    // the loop take over.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    EnpList::Result list;
    if (!EnpList::readFile(QString::fromStdString(listFilePath), &list)) {
        showText(messageBox, AttachTab::kFileError);
        DayLog::line("cannot open file " + listFilePath);
        enableButtons();
        return;
    }
    // Lines too long to be an ENP are logged here and counted in the closing summary.
    EnpList::logOverlongLines(list);

    // The maximum counts ENPs, but the value counts requests sent, so ENPs that send nothing keep
    // the bar short of its end.
    ui->progressBar->setMaximum(int(list.enps.size()));
    int successes = 0, failures = 0, requests = 0;
    for (size_t i = 0; i < list.enps.size(); ++i) {
        QCoreApplication::processEvents();
        // When closing is set, the loop returns at once: there is no summary, and the buttons stay
        // disabled.
        if (closing)
            return;
        // The bar counts the requests sent; an ENP that the regional
        // register does not know sends none.
        ui->progressBar->setValue(requests);
        QCoreApplication::processEvents();

        const std::string& enp = list.enps[i];
        // The form fields serve as the working state for each ENP, so after the run they hold the
        // last person's data.
        ui->le_AttEnp->setText(QString::fromStdString(enp));
        ui->rb_AttFerzl->setChecked(true);

        std::string attachDate, doctorDate;
        if (syncMode) {
            Human* h = getHumanByMEVRA(IdentyType::ENP, enp);
            if (!h) {
                DayLog::line("Attachment sync: " + enp + ":" + "0" + " Error: Not found" + lastFerzlError);
                continue;
            }
            fillFormFromRegional(*ui, *h, &attachDate, &doctorDate);
            delete h;
            // Attached nowhere in the regional register: nothing to copy, a
            // failed row, no request.
            const std::string problem = AttachTab::regionalCodeProblem(fieldText(ui->le_AttMo));
            if (!problem.empty()) {
                DayLog::line("Attachment sync: " + enp + ":0 Error: " + problem);
                ++failures;
                continue;
            }
            // The list's own date replaces only the attachment date; the doctor date stays the
            // register's.
            if (ui->cb_ALDate->isChecked())
                attachDate = dateText(ui->de_ALDate->date());
        } else {
            // In Attach mode every ENP gets the dates of the Single group.
            attachDate = dateText(ui->de_AttDate->date());
            doctorDate = dateText(ui->de_AttDoctorDate->date());
        }
        if (ui->cb_AttAutoIds->isChecked())
            fillFrmoIds(*ui);

        // A list run always sends to the federal register, whatever mode is chosen.
        const bool ok = attachHumanByEnpF(enp, attachDate, ui->cb_AttMethod->currentText().toInt(),
                                          ui->cb_AttAreaType->currentText().toInt(), fieldText(ui->le_AttMo),
                                          fieldText(ui->le_AttDoctor), doctorDate, fieldText(ui->le_AttSubDiv),
                                          fieldText(ui->le_AttArea), fieldText(ui->le_AttMoId),
                                          fieldText(ui->le_AttMoDepId));
        // On success the log carries lastFerzlError as it stands; on failure it carries
        // ferzlFailureText().
        DayLog::line(AttachTab::syncLogLine(enp, ok, ok ? lastFerzlError : ferzlFailureText()));
        if (ok)
            ++successes;
        else
            ++failures;
        ++requests;
    }

    enableButtons();
    showText(messageBox, AttachTab::summaryText(successes, failures, int(list.overlongLines.size())));
}
