// The Info tab: "Display info", "Find OIPs" and "Validate ENP", and the
// texts they show.

#include "registers/infotab.h"

#include "app/mainwindow.h"
#include "model/enp.h"
#include "model/human.h"
#include "model/identytype.h"
#include "model/leadingint.h"
#include "model/normalizers.h"
#include "model/reftables.h"
#include "registers/regionalsql.h"

#include "ui_mainwindow.h"

#include <QSqlError>

#include <memory>

namespace InfoTab {

const char* const kSmevNotConnected = "SMEV DB is not connected \n so impossible to request data";
const char* const kIncorrectValue = "Incorrect value";
const char* const kFerzlNetworkError = "FERZL is unreacheble \n caused by network error \n Code: ";
const char* const kSmevDisconnected = "SMEV DB disconnected \n caused by network error";
const char* const kFerzlOnly = "FERZL only.";
const char* const kNothingFound = "Not found.";
const char* const kEnpLength = "ENP must have 16 didgits...";
const char* const kEnpValid = "Valid:\n ЕНП сгенерирован верно";
const char* const kEnpNotValid = "Not valid:\n ЕНП не соответствует алгоритму расчета";

int lpuKey(const std::string& code)
{
    return leadingInt(code);
}

std::string composeAnswer(const Human& h, bool extendedInfo, const std::map<int, std::string>& lpuNames)
{
    const auto yesNo = [](bool b) { return std::string(b ? "ДА" : "НЕТ"); };

    std::string lpuName;
    const auto it = lpuNames.find(lpuKey(h.Attach()));
    if (it != lpuNames.end())
        lpuName = it->second;

    std::string s;
    s += "OIP: " + h.oip() + "\n";
    s += "ЕНП: " + h.enp() + "\n";
    if (extendedInfo) {
        s += "СНИЛС: " + h.snils() + "\n";
        s += "ДУЛ: " + h.DulSer() + "   " + h.DulNum() + "\n";
    }
    s += "СК: " + std::to_string(h.SMO()) + "(" + h.SmoName() + ")\n";
    s += h.name() + " " + h.secondName() + " " + h.fam() + "\n";
    s += "Дата рождения: " + h.BD() + "\n";
    s += "Дата полиса: " + h.SMODateBegin() + "\n";
    s += "Активный: " + yesNo(h.isActive()) + "\n";
    s += "Живой: " + yesNo(h.isAlive()) + "\n";
    s += "Прикрепление: " + h.Attach() + "(" + lpuName + ")" + " от " + h.AttachDateBegin();
    return s;
}

std::string composeOipList(const std::vector<Human*>& people)
{
    std::string s = "OIPs:\n";
    for (const Human* h : people) {
        if (h)
            s += h->oip() + "\n";
    }
    return s;
}

std::string ferzlErrorText(const std::string& ferzlError, const std::string& smevError)
{
    return "FERZL: \n" + ferzlError + "\n" + smevError;
}

std::string networkErrorText(int code)
{
    return kFerzlNetworkError + std::to_string(code);
}

} // namespace InfoTab

namespace {

void showText(QMessageBox& box, const std::string& text)
{
    box.setText(QString::fromStdString(text));
    box.show();
}

// The kind of identifier the checked radio stands for, in the order the tab
// tests them; false when none is checked.
bool checkedKind(const Ui_MainWindow& ui, IdentyType* kind)
{
    if (ui.rb_PolisM->isChecked())
        *kind = IdentyType::ENP;
    else if (ui.rb_SnilsM->isChecked())
        *kind = IdentyType::SNILS;
    else if (ui.rb_InfoFIO->isChecked())
        *kind = IdentyType::FIO;
    else if (ui.rb_InfoOip->isChecked())
        *kind = IdentyType::OIP;
    else if (ui.rb_InfoDul->isChecked())
        *kind = IdentyType::DUL;
    else
        return false;
    return true;
}

// What a lookup is given, read from the tab: the value for every kind but
// the name kind; surname, first name, patronymic and birth date for it.
struct LookupArgs {
    IdentyType kind = IdentyType::ENP;
    std::string s, sF, sI, sO, sDR;
};

LookupArgs argsFor(const Ui_MainWindow& ui, IdentyType kind)
{
    LookupArgs a;
    a.kind = kind;
    if (kind == IdentyType::FIO) {
        a.sF = ui.le_FAM->text().toUtf8().toStdString();
        a.sI = ui.le_IM->text().toUtf8().toStdString();
        a.sO = ui.le_OT->text().toUtf8().toStdString();
        a.sDR = ui.de_InfoDR->date().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    } else {
        a.s = ui.le_Manual->text().toUtf8().toStdString();
    }
    return a;
}

// The regional register holds SNILS as "111-222-333 44"; a clerk types it
// with or without the dashes and blanks.
LookupArgs regionalArgs(LookupArgs a)
{
    if (a.kind == IdentyType::SNILS)
        a.s = Normalize::typedSnils(a.s);
    return a;
}

// The identifier is refused when it has 5 characters or fewer; the name kind
// has no input test.
bool valueTooShort(const Ui_MainWindow& ui)
{
    return !ui.rb_InfoFIO->isChecked() && ui.le_Manual->text().length() <= 5;
}

// One regional person lookup as getHumanByMEVRA runs it, with the outcome of
// its statement. A failed query keeps its error on the query, not on the
// connection, so the connection's lastError() cannot tell "nobody found"
// from "failed", nor show the native code of a broken link.
Regional::PersonRead lookUpRegional(const QSqlDatabase& db, const LookupArgs& a)
{
    return Regional::lookUpPerson(db, a.kind, a.s, false, a.sF, a.sI, a.sO, a.sDR, RefTables::smoName);
}

// What a federal lookup leaves to say: the network error of its reply (or,
// without one, why the reply was no answer: an HTTP status outside 2xx),
// then, when it found nobody, the federal error text. A SOAP Fault sent with
// an HTTP error status says why in its own words: they follow the
// network-error line. True when it showed a text.
bool showFederalProblems(QMessageBox& box, const QNetworkReply* reply, bool found, const std::string& ferzlError,
                         const std::string& ferzlProblem, bool faulted, const QSqlDatabase& smev)
{
    bool shown = false;
    if (reply && reply->error() != QNetworkReply::NoError) {
        std::string text = InfoTab::networkErrorText(reply->error());
        if (faulted && !ferzlProblem.empty())
            text += "\nFERZL: \n" + ferzlProblem;
        showText(box, text);
        shown = true;
    } else if (!ferzlProblem.empty()) {
        showText(box, "FERZL: \n" + ferzlProblem);
        shown = true;
    }
    if (!found && !ferzlError.empty()) {
        const std::string smevError = smev.lastError().text().toUtf8().toStdString();
        showText(box, InfoTab::ferzlErrorText(ferzlError, smevError));
        shown = true;
    }
    return shown;
}

} // namespace

void MainWindow::processInfo()
{
    const bool regional = ui->rb_LocalBD->isChecked();
    const bool federal = ui->rb_FERZL->isChecked();

    // 1. The regional register must be open; the user asks again once it is.
    if (regional && !dbSMEV.isOpen()) {
        showText(messageBox, InfoTab::kSmevNotConnected);
        connectSMEV(userName, password);
        return;
    }
    // 2.
    if (valueTooShort(*ui)) {
        showText(messageBox, InfoTab::kIncorrectValue);
        return;
    }
    // 3.
    disableButtons();
    ui->progressBar->setMaximum(0);

    std::unique_ptr<Human> person;
    bool shown = false;                 // a text of this request is in the box
    Regional::PersonRead statement;     // the regional statement that ran last
    IdentyType kind = IdentyType::ENP;
    const bool haveKind = checkedKind(*ui, &kind);

    if (regional && haveKind) {
        // 4. The ENP choice also tries the old-style policy number, but only
        // when the ENP query ran and found nobody.
        const LookupArgs args = regionalArgs(argsFor(*ui, kind));
        statement = lookUpRegional(dbSMEV, args);
        if (statement.status == Regional::ReadStatus::NotFound && kind == IdentyType::ENP) {
            LookupArgs polis = args;
            polis.kind = IdentyType::POLIS;
            statement = lookUpRegional(dbSMEV, polis);
        }
        person = std::move(statement.person);
    } else if (federal && haveKind) {
        // 5. No fallback here. A lookup that returned before posting leaves
        // netReply null, so only this request's reply is read.
        const LookupArgs a = argsFor(*ui, kind);
        person.reset(getHumanByFERZL(a.kind, a.s, "", a.sF, a.sI, a.sO, a.sDR));
        shown = showFederalProblems(messageBox, netReply, person != nullptr, lastFerzlError, ferzlProblem,
                                    ferzlFaulted, dbSMEV);
    }

    // 6. A failed regional statement is a failure, not "nobody found".
    if (statement.status == Regional::ReadStatus::Failed && !person) {
        const QString detail = (statement.nativeCode + QLatin1Char(' ') + statement.errorText).trimmed();
        showText(messageBox,
                 "The regional register could not be searched; nobody was looked up"
                     + (detail.isEmpty() ? std::string() : ": " + detail.toStdString()));
        shown = true;
    }

    // 7. The regional statement of this request found the link to the server
    // broken (native error 11): close the connection, so that the next
    // regional request reconnects. Only the statement that just ran counts;
    // an error kept from an earlier connection attempt does not.
    if (statement.nativeCode == QLatin1String("11")) {
        disconnectSMEV();
        showText(messageBox, InfoTab::kSmevDisconnected);
        shown = true;
    }

    // 8.
    enableButtons();

    // 9. The answer; without one the box must not keep an earlier person.
    if (person)
        showText(messageBox, InfoTab::composeAnswer(*person, extendedInfo, mLpuCodeName));
    else if (!shown)
        showText(messageBox, InfoTab::kNothingFound);
}

void MainWindow::findOIPS()
{
    // 1.
    if (valueTooShort(*ui)) {
        showText(messageBox, InfoTab::kIncorrectValue);
        return;
    }
    // 2. The progress bar keeps its maximum.
    disableButtons();

    std::vector<Human*> people;
    bool shown = false;
    IdentyType kind = IdentyType::ENP;
    if (ui->rb_LocalBD->isChecked()) {
        // 3.
        showText(messageBox, InfoTab::kFerzlOnly);
        shown = true;
    } else if (ui->rb_FERZL->isChecked() && checkedKind(*ui, &kind)) {
        // 4.
        const LookupArgs a = argsFor(*ui, kind);
        people = getPeopleByFERZL(a.kind, a.s, "", a.sF, a.sI, a.sO, a.sDR);
        shown = showFederalProblems(messageBox, netReply, !people.empty(), lastFerzlError, ferzlProblem,
                                    ferzlFaulted, dbSMEV);
    }

    // 5. No regional statement runs here, so none can find the regional
    // link broken (see processInfo, step 7).

    // 6.
    enableButtons();

    // 7.
    if (!people.empty())
        showText(messageBox, InfoTab::composeOipList(people));
    else if (!shown)
        showText(messageBox, InfoTab::kNothingFound);
    qDeleteAll(people);
}

void MainWindow::validateEnp()
{
    const QString enp = ui->le_Manual->text();
    if (enp.length() != 16) {
        showText(messageBox, InfoTab::kEnpLength);
        return;
    }
    const std::string birth = ui->de_InfoDR->date().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    const bool valid = Enp::validateEnpByYYYYMMDD(enp.toUtf8().toStdString(), birth, ui->cb_InfoMen->isChecked());
    showText(messageBox, valid ? InfoTab::kEnpValid : InfoTab::kEnpNotValid);
}
