/*
 * Reads a person's paid cases from the cases database and writes them to a semicolon-separated
 * file. buildQuery picks the condition for the kind of identity and binds the key values to it.
 * fetchCases logs the call and the pasted statement, then run executes it and maps each row into a
 * Case by column name. exportCases checks its inputs, fetches, and writes through writeCsv into a
 * QSaveFile that takes the file's place only once committed; exportCasesButton chooses the kind
 * from the form's radio buttons. getCases returns the same fetch with only an ok flag.
 */
#include "registers/cases.h"

#include "model/daylog.h"
#include "model/normalizers.h"
#include "model/savefile.h"
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QSaveFile>

namespace Cases {

const char* const kUnsupportedKind = "Не поддерживается \n используйте ЕНП, СНИЛС или ФИО + Дата роджения";
const char* const kDone = "Processing done \n check *out.csv or source file in original folder";
const char* const kPuompNotConnected = "PUOMP DB is not connected \n so impossible to process \n nothing to do";

namespace {

// The part of the statement that every kind shares; the condition follows.
constexpr const char kCommon[] =
    "select distinct p.fam,p.im,p.ot,p.birthday, mkb.CODEST mkb, zs.DATE_Z_1,zs.DATE_Z_2, zs.sump , "
    "smo.TITLE, mor.CODEST as lpu, mor.TITLE as mo, usl.TITLE as usl,profil.title as profil, r.TITLE, "
    "a.number, a.NHISTORY, a.DATE_IN_CASE, a.DATEDOC from dbo.doc_cases_from_mo_mtr a "
    "left join dbo.doc_reestr_from_mo_mtr r on r.id=a.reestr_from_mo_mtr "
    "left join dbo.ref_mo mor on mor.id=r.mo "
    "left join dbo.REF_USLMEDHELP usl on usl.ID = a.uslmedhelp "
    "left join ref_smo smo on smo.id=r.smo "
    "left join REF_MKB mkb on mkb.ID=a.ds_osn "
    "left join DOC_Z_CASES_FROM_MO_MTR zs on a.Z_CASES_FROM_MO_MTR=zs.id "
    "left join dbo.REF_PATIENTS p on a.PATIENT=p.id "
    "left join dbo.REF_PROFMEDHELP profil on a.profmedhelp=profil.id where ";

// Either form of this text stands for the same value, whichever way the date was typed.
bool meansNoBirthDate(const std::string& sDR)
{
    return sDR == "9999-09-09" || sDR == "09.09.9999";
}

} // namespace

std::optional<BoundStatement> buildQuery(IdentyType kind, const std::string& s, const std::string& sF,
                                         const std::string& sI, const std::string& sO,
                                         const std::string& sDR)
{
    // kCommon ends in "where ", so every branch that returns st appends a condition first; the
    // branches that return nullopt discard it.
    BoundStatement st(kCommon);
    switch (kind) {
    case IdentyType::ENP:
    case IdentyType::POLIS:
    case IdentyType::SNILS:
        // An empty key builds nothing; fetchCases then reports success with no cases, so no
        // statement with an empty condition value is ever sent.
        if (s.empty())
            return std::nullopt;
        if (kind == IdentyType::SNILS) {
            // The patients' SNILS are held as digits or in the dashed form:
            // a SNILS typed either way finds both.
            const Normalize::SnilsForms forms = Normalize::snilsForms(s);
            // Both forms are bound as two text values, so either stored form of the number
            // matches.
            st.append("p.SNILS in ('%s', '%s') and coalesce(a.oplata_otchet, a.status ) in (1,2)");
            st.text(forms.digits).text(forms.dashed);
            return st;
        }
        // ENP is compared with a.SNPOLIS, and POLIS with a.NPOLIS.
        if (kind == IdentyType::ENP)
            st.append("a.SNPOLIS = '%s' and coalesce(a.oplata_otchet, a.status ) in (1,2)");
        else
            st.append("a.NPOLIS = '%s' and coalesce(a.oplata_otchet, a.status ) in (1,2)");
        st.text(s);
        return st;
    case IdentyType::FIO:
        // Surname, first name and birth date are required; the patronymic is optional.
        if (sF.empty() || sI.empty() || sDR.empty())
            return std::nullopt;
        // Without a patronymic, the birthday is always compared, even for the texts
        // meansNoBirthDate accepts. With a patronymic, the birthday is dropped from the condition
        // only for those texts, leaving three bound values instead of four.
        if (sO.empty()) {
            st.append("p.fam = '%s' and p.im = '%s'  and p.birthday = '%s' and  "
                      "coalesce(a.oplata_otchet, a.status ) in (1,2)");
            // A birth date in neither accepted form gives an invalid QDate; the statement then
            // reports notADateText, and SqlRun fails without sending it.
            st.text(sF).text(sI).date(dateFromText(sDR), sDR);
        } else if (!meansNoBirthDate(sDR)) {
            st.append("p.fam = '%s' and p.im = '%s' and p.ot = '%s' and p.birthday = '%s' and  "
                      "coalesce(a.oplata_otchet, a.status ) in (1,2)");
            st.text(sF).text(sI).text(sO).date(dateFromText(sDR), sDR);
        } else {
            st.append("p.fam = '%s' and p.im = '%s' and p.ot = '%s'  and  "
                      "coalesce(a.oplata_otchet, a.status ) in (1,2)");
            st.text(sF).text(sI).text(sO);
        }
        return st;
    case IdentyType::DUL:
    case IdentyType::OIP:
    // DUL, OIP and any other kind have no condition here, so nothing is run.
    default:
        return std::nullopt;
    }
}

QueryResult run(const QSqlDatabase& db, const BoundStatement& statement, const std::function<void()>& eachRow)
{
    QueryResult result;
    SqlRun query(db, statement);
    if (!query.ok()) {
        result.errorText = query.errorText();
        return result;
    }
    // Columns are found by name once; one that the result lacks gives -1, and its field stays
    // empty text.
    const int cSump = query.column("sump");
    const int cProfil = query.column("profil");
    const int cUsl = query.column("usl");
    const int cMkb = query.column("mkb");
    const int cZ1 = query.column("date_z_1");
    const int cZ2 = query.column("date_z_2");
    const int cLpu = query.column("lpu");
    const int cMo = query.column("mo");
    const int cNumber = query.column("number");
    const int cDatedoc = query.column("datedoc");
    auto text = [&query](int index) { return index < 0 ? std::string() : SqlValue::text(query.value(index)); };

    // eachRow runs before every next(), including the last one that finds no row, so n rows cause
    // n+1 calls.
    while (true) {
        if (eachRow)
            eachRow();
        if (!query.next())
            break;
        Case c;
        // Without a sump column, the sum stays the default of a new Case.
        if (cSump >= 0)
            c.sump = Money::fromVariant(query.value(cSump));
        c.profil = text(cProfil);
        c.usl = text(cUsl);
        c.mkb = text(cMkb);
        c.date_z_1 = text(cZ1);
        c.date_z_2 = text(cZ2);
        c.lpu = text(cLpu);
        c.mo = text(cMo);
        c.number = text(cNumber);
        c.datedoc = text(cDatedoc);
        result.cases.push_back(std::move(c));
    }
    // A row that could not be fetched fails the whole read.
    if (!query.ok()) {
        result.errorText = query.errorText();
        // Rows read before the failure are dropped, so a failed result never carries a partial
        // list.
        result.cases.clear();
        return result;
    }
    result.ok = true;
    return result;
}

std::string sumText(const Money& sum)
{
    return sum.toCompactString();
}

std::string csvHeader()
{
    return "Дата начала лечения;Дата окончания лечения;Условия оказания;Профиль;Код МКБ;"
           "Медицинская организация;Оплаченная сумма;Номер счета;";
}

std::string csvLine(const Case& c)
{
    std::string line;
    // The field order follows csvHeader. Each field, the last one included, ends in ';', just as
    // the header does.
    for (const std::string* field : {&c.date_z_1, &c.date_z_2, &c.usl, &c.profil, &c.mkb, &c.mo}) {
        line += *field;
        line += ';';
    }
    line += sumText(c.sump);
    line += ';';
    line += c.number;
    line += ';';
    return line;
}

bool writeCsv(QIODevice& out, const std::vector<Case>& cases, const std::function<void(int)>& eachLine)
{
    // A short write counts as a failure and stops the export at that line.
    auto writeLine = [&out](std::string line) {
        line += '\n';
        return out.write(line.data(), qint64(line.size())) == qint64(line.size());
    };
    if (!writeLine(csvHeader()))
        return false;
    for (size_t i = 0; i < cases.size(); ++i) {
        // eachLine receives the index of the case before its line is written, starting from 0.
        if (eachLine)
            eachLine(int(i));
        if (!writeLine(csvLine(cases[i])))
            return false;
    }
    return true;
}

QString exportFileName(const std::string& s, const std::string& sF)
{
    // For ENP or SNILS the name comes from the key, because sF is empty; for FIO it comes from the
    // surname, because s is empty. A key of "123" gives "Cases_123_out.csv"; '/' and NUL
    // characters become '_'.
    QString name = QString::fromUtf8(s.data(), int(s.size())) + QString::fromUtf8(sF.data(), int(sF.size()));
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QChar(0), QLatin1Char('_'));
    return QStringLiteral("Cases_") + name + QStringLiteral("_out.csv");
}

} // namespace Cases

// ---- the window's cases operations

namespace {

std::string callLine(const char* name, const std::string& s, const std::string& sF, const std::string& sI,
                     const std::string& sO, const std::string& sDR)
{
    // The five arguments are joined with single blanks, so empty ones show up as runs of blanks in
    // the log.
    return std::string(name) + "(std::string " + s + " " + sF + " " + sI + " " + sO + " " + sDR + ")";
}

// MainWindow::getCases in full; the export calls it through here to have the
// failure's text as well. The statement is logged with its values in place,
// then run with pending events let run before each row; beforeRun switches
// busy mode on. A missing key or an unsupported kind runs nothing and is no
// failure.
Cases::QueryResult fetchCases(const QSqlDatabase& db, IdentyType kind, const std::string& s, const std::string& sF,
                              const std::string& sI, const std::string& sO, const std::string& sDR,
                              const std::function<void()>& beforeRun)
{
    // The call is logged before anything is checked, so even a search that runs nothing leaves a
    // line.
    DayLog::line(callLine("::getCases", s, sF, sI, sO, sDR));
    Cases::QueryResult result;
    const std::optional<BoundStatement> statement = Cases::buildQuery(kind, s, sF, sI, sO, sDR);
    // No statement means there is nothing to look up: an empty success, with no busy mode and no
    // database call.
    if (!statement) {
        result.ok = true;
        return result;
    }
    // The logged statement has the values pasted in; the database gets them only as bound values.
    DayLog::line(statement->pasted());
    // Busy mode starts only when a statement is about to run; fetchCases never ends it, and
    // exportCases calls enableButtons on each of its exits after the fetch.
    beforeRun();
    result = Cases::run(db, *statement, [] { QCoreApplication::processEvents(); });
    if (!result.ok)
        DayLog::line("Error retrive cases: " + result.errorText.toStdString());
    return result;
}

} // namespace

std::vector<Case> MainWindow::getCases(IdentyType kind, std::string s, std::string sF, std::string sI,
                                       std::string sO, std::string sDR, bool* ok)
{
    // ok is optional; the cases move out of the result, and they are empty after a failure.
    Cases::QueryResult result = fetchCases(dbPUOMP, kind, s, sF, sI, sO, sDR, [this] { disableButtons(); });
    if (ok)
        *ok = result.ok;
    return std::move(result.cases);
}

void MainWindow::exportCases(IdentyType kind, std::string s, std::string sF, std::string sI, std::string sO,
                             std::string sDR)
{
    DayLog::line(callLine("::exportCases", s, sF, sI, sO, sDR));
    auto show = [this](const std::string& text) {
        messageBox.setText(QString::fromStdString(text));
        messageBox.show();
    };

    // Missing inputs return silently, with no message and no fetch; only a non-empty key of a kind
    // without a query is refused with a message.
    if (kind == IdentyType::FIO) {
        if (sF.empty() || sI.empty() || sDR.empty())
            return;
    } else {
        if (s.empty())
            return;
        if (kind != IdentyType::ENP && kind != IdentyType::POLIS && kind != IdentyType::SNILS) {
            show(Cases::kUnsupportedKind);
            return;
        }
    }

    Cases::QueryResult result = fetchCases(dbPUOMP, kind, s, sF, sI, sO, sDR, [this] { disableButtons(); });
    if (!result.ok) {
        // An empty file would read as "no cases": write none.
        enableButtons();
        show("The paid cases could not be read from the cases database; nothing was exported.\n" + result.errorText.toStdString());
        return;
    }
    // The bar's maximum is the number of cases, and writeCsv's callback moves it line by line.
    ui->progressBar->setMaximum(int(result.cases.size()));

    const QString name = Cases::exportFileName(s, sF);
    // Written beside the old file and put in its place only when complete,
    // so a failed export leaves an earlier file as it was.
    QSaveFile file(name);
    // A failed open and a failed write or commit lead to the same message, with file.errorString()
    // as the reason.
    bool written = file.open(QIODevice::WriteOnly);
    if (written) {
        written = Cases::writeCsv(file, result.cases, [this](int index) {
            QCoreApplication::processEvents();
            ui->progressBar->setValue(index);
        });
        written = written && commitSaveFile(file);
    }
    if (!written) {
        const std::string reason = file.errorString().toStdString();
        DayLog::line("cannot open file " + name.toStdString());
        DayLog::line("Cases export not written: " + reason);
        enableButtons();
        show("Cannot write file " + name.toStdString() + " \n " + reason + " \n nothing exported");
        return;
    }
    // The text says where to look, because the file is written under a relative name.
    show(Cases::kDone);
    enableButtons();
}

void MainWindow::exportCasesButton()
{
    DayLog::line("::exportCasesButton()");
    // The database is checked before exportCases, so a closed connection never reaches busy mode.
    if (!dbPUOMP.isOpen()) {
        messageBox.setText(QString::fromUtf8(Cases::kPuompNotConnected));
        messageBox.show();
        return;
    }
    const std::string value = ui->le_Manual->text().toStdString();
    // The SNILS and FIO choices map to their own kinds, and the polis button maps to ENP, so the
    // file is named after the value typed. The FIO birth date is written in yyyy-MM-dd, which
    // dateFromText reads.
    if (ui->rb_PolisM->isChecked())
        exportCases(IdentyType::ENP, value, "", "", "", "");
    else if (ui->rb_SnilsM->isChecked())
        exportCases(IdentyType::SNILS, value, "", "", "", "");
    else if (ui->rb_InfoFIO->isChecked())
        exportCases(IdentyType::FIO, "", ui->le_FAM->text().toStdString(), ui->le_IM->text().toStdString(),
                    ui->le_OT->text().toStdString(),
                    ui->de_InfoDR->date().toString(QStringLiteral("yyyy-MM-dd")).toStdString());
    // The OIP and document kinds have no cases query: nothing happens.
}
