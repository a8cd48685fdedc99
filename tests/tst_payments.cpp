// The payments checker: the statement for a row with its values bound, and
// whole runs through the window against the sample cases database, with
// workbooks made by openpyxl.

#include "app/mainwindow.h"
#include "model/daylog.h"
#include "tools/payments.h"
#include "xlsx/numberformat.h"
#include "xlsx/workbook.h"
#include "support/calc.h"
#include "support/testfiles.h"
#include "support/refusingdevice.h"
#include "support/listworkbook.h"
#include "support/numbercells.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Gives the tests access to MainWindow's members and to its child widgets by object name; w is set
// for each test in init.
struct MainWindowProbe {
    MainWindow* w;
    template <class T>
    T* widget(const char* name) const { return TestWindow::child<T>(w, name); }
    // Sets the server name and connects the cases database with fixed credentials; init then
    // checks that the connection is open.
    void connectCases()
    {
        w->serverPUOMP = "puomp-server";
        w->connectPUOMP("clerk", "secret");
    }
    bool casesOpen() const { return w->dbPUOMP.isOpen(); }
    void disconnectCases() { w->disconnectPUOMP(); }
    void setExcelPath(const QString& path) { w->excelPath = path.toStdString(); }
    QString message() const { return w->messageBox.text(); }
    QString state() const { return widget<QLabel>("l_state")->text(); }
    // Clicks the start button; the tests read the message, state and output right after the click
    // returns, so a run ends within it.
    void run() { QTest::mouseClick(widget<QPushButton>("pb_Start"), Qt::LeftButton); }
};

namespace {

// The fixed start of every statement the builder makes; statement() expects it, then the
// conditions of the filled fields, then the LPU condition and the ordering by summa_ok descending,
// so the first row returned carries the largest payment.
const char* const kHead =
    "SELECT DISTINCT  sl.summa_ok sump,s.datedoc dschet,s.number FROM DOC_CASES_FROM_MO_MTR sl, "
    "DOC_REESTR_FROM_MO_MTR s,REF_PATIENTS p,REF_USLMEDHELP uo,DOC_Z_CASES_FROM_MO_MTR zs,REF_MO mo,REF_MKB mkb,"
    "REF_PROFMEDHELP profil WHERE s.id=sl.reestr_from_mo_mtr and sl.patient=p.id and sl.uslmedhelp=uo.id and "
    "sl.Z_CASES_FROM_MO_MTR=zs.id and s.mo=mo.id and sl.profmedhelp=profil.id and sl.ds_osn=mkb.id ";

// A patient whose patronymic the database holds as an empty text (КОЗЛОВА's
// is NULL) and whose SNILS it holds in the dashed form, with a case paid at
// 970001 under an ENP that a double holds exactly.
const char* const kExtraCases = R"(
INSERT INTO REF_PATIENTS (ID, FAM, IM, OT, BIRTHDAY, SNILS) VALUES (4, 'ОРЛОВ', 'ОЛЕГ', '', '1985-01-01', '111-222-333 15');
INSERT INTO DOC_Z_CASES_FROM_MO_MTR (ID, DATE_Z_1, DATE_Z_2, SUMP) VALUES (10, '2024-05-20', '2024-05-21', 300);
INSERT INTO DOC_CASES_FROM_MO_MTR (ID, REESTR_FROM_MO_MTR, Z_CASES_FROM_MO_MTR, PATIENT, USLMEDHELP, PROFMEDHELP, DS_OSN,
    SNPOLIS, NPOLIS, NUMBER, NHISTORY, DATE_IN_CASE, DATEDOC, OPLATA_OTCHET, STATUS, SUMMA, SUMMA_OK, S_OSN) VALUES
    (10, 3, 10, 4, 1, 1, 1, '7750000000000123', '7701000015', '31', 'О-401', '2024-05-20', '2024-06-05', 1, NULL,
     300, 300, 1);
)";

// The message of a finished run; runs with rows that could not be checked add a sentence after it.
const char* const kDone = "Processing done \n check *out.csv file in original folder";

// The column fields in the order of Payments::Field.
const char* const kColumnFields[] = {"le_ColNpolis", "le_ColFam",     "le_ColName",     "le_ColOt",     "le_ColDR",
                                     "le_ColSnils",  "le_ColUslok",   "le_ColDateZ1",   "le_ColDateZ2", "le_ColProfil",
                                     "le_ColDs1",    "le_ColSumv",    "le_ColOsn"};

} // namespace

class TestPayments : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void statement_data();
    void statement();
    void notANumber_data();
    void notANumber();

    void check_data();
    void check();
    void stepOfTwo_data();
    void stepOfTwo();
    void failedStatement();
    void identifierNumbers();
    void sumUnderFormat();
    void snilsBothForms();
    void nothingChecked_data();
    void nothingChecked();
    void refusals_data();
    void refusals();
    void messages();
    void unwritableOutput();
    void stopKeepsRowsDone();
    void stopAfterFailedRows();
    void failedWriteMidRun();

private:
    QString makeList(const QList<ListWorkbook::Cell>& cells);
    void edit(const char* name, const QString& text) { probe.widget<QLineEdit>(name)->setText(text); }

    // Receives the day-log lines during a test; init clears it before each one.
    QStringList log;
    QTemporaryDir dir;
    std::unique_ptr<MainWindow> window;
    // Starts without a window; init points it at each new window.
    MainWindowProbe probe{nullptr};
};

// Enters the test window setting with a fixed clock and the log list, creates the sample cases
// database and adds kExtraCases; the substitute is installed and given the file before any window
// connects.
void TestPayments::initTestCase()
{
    QVERIFY(TestWindow::enter(dir, QDateTime(QDate(2024, 8, 1), QTime(9, 0)), &log));
    const QString cases = dir.filePath("puomp.sqlite");
    QString error;
    QVERIFY2(SampleRegister::createCases(cases, &error), qPrintable(error));
    QVERIFY2(SampleRegister::runScript(cases, kExtraCases, QDate(2024, 8, 1), &error), qPrintable(error));
    SqlSubstitute::install();
    SqlSubstitute::setDatabaseFile("PUOMP_DATA_YK", cases);
}

void TestPayments::init()
{
    log.clear();
    SqlSubstitute::clearFailures();
    // Removes lists and outputs left by an earlier test; the directory named pay_out.csv that
    // unwritableOutput makes is removed recursively.
    for (const QFileInfo& entry : QDir(dir.path()).entryInfoList({"*.xlsx", "*_out.csv"}, QDir::Files | QDir::Dirs))
        QVERIFY(entry.isDir() ? QDir(entry.filePath()).removeRecursively() : QFile::remove(entry.filePath()));
    window = std::make_unique<MainWindow>();
    probe.w = window.get();
    probe.connectCases();
    QVERIFY(probe.casesOpen());
    // Statements run while connecting are dropped, so SqlSubstitute::statements holds only those
    // of the test's own runs.
    SqlSubstitute::clearStatements();
    // Default LPU ID for runs; tests that need another one set it again.
    edit("le_LPUID", "970001");
}

void TestPayments::cleanup()
{
    window.reset();
    // A test may have watched the day log through a sink over its own locals;
    // the next test must not call into that gone frame.
    DayLog::setSink([this](const std::string& line) { log << QString::fromStdString(line); });
}

void TestPayments::cleanupTestCase()
{
    window.reset();
    TestWindow::leave();
}

// Writes the cells to pay.xlsx on one sheet named Лист1 and points the window at it; a failed
// write only warns, so the run that follows shows the fault through its own message.
QString TestPayments::makeList(const QList<ListWorkbook::Cell>& cells)
{
    const QString path = dir.filePath("pay.xlsx");
    QString error;
    if (!ListWorkbook::write(path, {{QStringLiteral("Лист1"), cells}}, &error))
        qWarning("%s", qPrintable(error));
    probe.setExcelPath(path);
    return path;
}

// ---- the statement of one row

void TestPayments::statement_data()
{
    QTest::addColumn<QStringList>("cells"); // the cell of field i is in column i + 1; "" leaves the field out
    QTest::addColumn<QString>("conditions");
    QTest::addColumn<QVariantList>("bound");

    // Builds one cell per field, FieldCount of them, indexed by the Payments::Field value; all
    // stay empty except those given.
    auto cellsFor = [](std::initializer_list<std::pair<Payments::Field, QString>> set) {
        QStringList cells;
        for (int i = 0; i < Payments::FieldCount; ++i)
            cells << QString();
        for (const auto& p : set)
            cells[p.first] = p.second;
        return cells;
    };
    // The pasted form shows each value in place while the bound list holds the same values in
    // order, ending with the LPU ID 123456 for mo.codest; "9754 9108 4800 0001" loses its group
    // blanks before it is bound.
    QTest::newRow("ENP in groups") << cellsFor({{Payments::Npolis, "9754 9108 4800 0001"}})
                                   << "and '9754910848000001' = sl.snpolis "
                                   << QVariantList{"9754910848000001", "123456"};
    // "1 234,50" loses its blank and gets a point, giving 1234.50, bound as text.
    QTest::newRow("sum with a blank and a comma") << cellsFor({{Payments::Sumv, "1 234,50"}})
                                                  << "and 1234.50 = sl.summa " << QVariantList{"1234.50", "123456"};
    // An ISO date shows day first in the pasted text but is bound as a QDate.
    QTest::newRow("ISO birth date") << cellsFor({{Payments::Dr, "1980-05-01"}})
                                    << "and CONVERT(datetime, '01.05.1980') = p.BIRTHDAY "
                                    << QVariantList{QDate(1980, 5, 1), "123456"};
    QTest::newRow("short day-first dates")
        << cellsFor({{Payments::DateZ1, "1.5.2024"}, {Payments::DateZ2, " 10.5.2024 "}})
        << "and CONVERT(datetime, '01.05.2024') = zs.date_z_1 and CONVERT(datetime, '10.05.2024') = zs.date_z_2 "
        << QVariantList{QDate(2024, 5, 1), QDate(2024, 5, 10), "123456"};
    // A blank patronymic binds an empty text, and the condition matches both a NULL and an empty
    // OT.
    QTest::newRow("no patronymic: NULL or empty, nothing bound")
        << cellsFor({{Payments::Fam, "КОЗЛОВА"}, {Payments::Ot, " "}})
        << "and UPPER('КОЗЛОВА') = UPPER(p.FAM) and (p.OT is null or '' = p.OT) "
        << QVariantList{"КОЗЛОВА", "", "123456"};
    QTest::newRow("birth date keeps its points")
        << cellsFor({{Payments::Dr, "01.02.1980"}}) << "and CONVERT(datetime, '01.02.1980') = p.BIRTHDAY "
        << QVariantList{QDate(1980, 2, 1), "123456"};
    QTest::newRow("apostrophe stays a value")
        << cellsFor({{Payments::Fam, "Д'АРТАНЬЯН"}}) << "and UPPER('Д'АРТАНЬЯН') = UPPER(p.FAM) "
        << QVariantList{"Д'АРТАНЬЯН", "123456"};
    QTest::newRow("a condition in a cell stays a value")
        << cellsFor({{Payments::Profil, "0 or 1=1"}}) << "and '0 or 1=1' = profil.code "
        << QVariantList{"0 or 1=1", "123456"};
    // Number cells as the workbook shows them under common formats.
    auto shown = [](const char* format, double value) {
        // Turns the number into the text the workbook would display under the format; the builder
        // has to read that text back, so a "0.00" display of 3 still binds the integer 3.
        return xlsx::NumberFormat(QString::fromUtf8(format)).format(value, false);
    };
    QTest::newRow("codes shown with places and thousands")
        << cellsFor({{Payments::UslOk, shown("0.00", 3)}, {Payments::SOsn, shown("#,##0", 1000)}})
        << "and 3 = uo.code and 1000 = sl.s_osn " << QVariantList{3LL, 1000LL, "123456"};
    QTest::newRow("sum in roubles") << cellsFor({{Payments::Sumv, shown("#,##0.00\"р.\"", 1234.5)}})
                                    << "and 1234.50 = sl.summa " << QVariantList{"1234.50", "123456"};
    QTest::newRow("sum without its leading zero") << cellsFor({{Payments::Sumv, shown("#.00", 0.5)}})
                                                  << "and 0.50 = sl.summa " << QVariantList{"0.50", "123456"};
    // With every field set, the conditions follow the field order; a SNILS of digits binds both
    // its digit form and its dashed form, so 13 fields and the LPU ID bind 15 values.
    QTest::newRow("every field, in order")
        << cellsFor({{Payments::Npolis, "9754910848000001"}, {Payments::Fam, "Иванов"}, {Payments::Im, "Иван"},
                     {Payments::Ot, "Иванович"}, {Payments::Dr, "01051980"}, {Payments::Snils, "11122233344"},
                     {Payments::UslOk, " 3 "}, {Payments::DateZ1, "10.01.2024"}, {Payments::DateZ2, "20.01.2024"},
                     {Payments::Profil, "97"}, {Payments::Ds1, "J06.9"}, {Payments::Sumv, "1234,5"},
                     {Payments::SOsn, "1"}})
        << "and '9754910848000001' = sl.snpolis and UPPER('Иванов') = UPPER(p.FAM) and UPPER('Иван') = UPPER(p.IM) "
           "and UPPER('Иванович') = UPPER(p.OT) and CONVERT(datetime, '01.05.1980') = p.BIRTHDAY "
           "and p.SNILS in ('11122233344', '111-222-333 44') and 3 = uo.code and CONVERT(datetime, '10.01.2024') = zs.date_z_1 "
           "and CONVERT(datetime, '20.01.2024') = zs.date_z_2 and '97' = profil.code and 'J06.9' = mkb.codest "
           "and 1234.5 = sl.summa and 1 = sl.s_osn "
        << QVariantList{"9754910848000001", "Иванов", "Иван", "Иванович", QDate(1980, 5, 1), "11122233344",
                        "111-222-333 44", 3LL,
                        QDate(2024, 1, 10), QDate(2024, 1, 20), "97", "J06.9", "1234.5", 1LL, "123456"};
}

void TestPayments::statement()
{
    QFETCH(QStringList, cells);
    QFETCH(QString, conditions);
    QFETCH(QVariantList, bound);

    Payments::Options o;
    o.lpuId = "123456";
    // A field's column is its index plus one when its cell is filled, and 0, meaning unused, when
    // the cell is empty.
    for (int f = 0; f < Payments::FieldCount; ++f)
        o.columns[f] = cells[f].isEmpty() ? 0 : f + 1;
    QString refusal;
    // The reader gets a 1-based column; value returns an empty string for a column outside the
    // list.
    const std::optional<BoundStatement> st =
        Payments::buildStatement(o, [&cells](int column) { return cells.value(column - 1); }, &refusal);
    QVERIFY2(st, qPrintable(refusal));
    QCOMPARE(QString::fromStdString(st->pasted()),
             QString(kHead) + conditions + "and mo.codest = 123456 order by sl.summa_ok desc");
    QCOMPARE(st->problem(), QString());
    const QVariantList values = st->boundValues();
    QCOMPARE(values.size(), bound.size());
    // Compared as strings, since the expected list mixes texts, dates and integers.
    for (int i = 0; i < values.size(); ++i)
        QCOMPARE(values[i].toString(), bound[i].toString());
    // No value is part of the text that goes to the server.
    for (const QString& c : cells)
        if (c.size() > 4)
            QVERIFY2(!st->preparedText().contains(c.trimmed()), qPrintable(c));
}

void TestPayments::notANumber_data()
{
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("cell");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("S_OSN letters") << int(Payments::SOsn) << "abc" << "the S_OSN cell is not a number: 'abc'";
    QTest::newRow("USL_OK condition") << int(Payments::UslOk) << "0 or 1=1"
                                      << "the USL_OK cell is not a number: '0 or 1=1'";
    QTest::newRow("USL_OK empty") << int(Payments::UslOk) << "" << "the USL_OK cell is not a number: ''";
    QTest::newRow("USL_OK a fraction") << int(Payments::UslOk) << "1.5" << "the USL_OK cell is not a number: '1.5'";
    QTest::newRow("SUMV two separators") << int(Payments::Sumv) << "1.234,56"
                                         << "the SUMV cell is not a number: '1.234,56'";
}

void TestPayments::notANumber()
{
    QFETCH(int, field);
    QFETCH(QString, cell);
    QFETCH(QString, refusal);
    Payments::Options o;
    o.lpuId = "123456";
    // Only this field is used, in column 2, and the reader returns the same cell for any column it
    // is asked for.
    o.columns[field] = 2;
    QString got;
    // buildStatement returns no statement and fills the refusal naming the field and quoting the
    // cell, even when the cell is empty.
    QVERIFY(!Payments::buildStatement(o, [&cell](int) { return cell; }, &got));
    QCOMPARE(got, refusal);
}

// ---- whole runs

void TestPayments::check_data()
{
    QTest::addColumn<QVariantList>("cells"); // row 1, from column A
    QTest::addColumn<QStringList>("fields"); // "le_ColX=n"
    QTest::addColumn<QString>("lpu");
    // The expected CSV line: the ENP as normalised, or empty without an ENP column, then sum,
    // document date and number; when nothing matches, -1 and two empty fields.
    QTest::addColumn<QString>("line");

    // Two payments match the ENP and treatment start; the ordering by summa_ok descending makes
    // 250.5 the one written.
    QTest::newRow("largest of two payments for one service")
        << QVariantList{"9754 9108 4800 0001", QDate(2024, 5, 10)}
        << QStringList{"le_ColNpolis=1", "le_ColDateZ1=2"} << "970001" << "9754910848000001;250.5;2024-06-05;31";
    QTest::newRow("largest payment of the person")
        << QVariantList{"9754910848000001"} << QStringList{"le_ColNpolis=1"} << "970001"
        << "9754910848000001;1234.5;2024-02-10;15";
    QTest::newRow("sum written exactly")
        << QVariantList{"9752900879000003"} << QStringList{"le_ColNpolis=1"} << "970002"
        << "9752900879000003;1234567.5;2024-04-08;27";
    QTest::newRow("no matching case") << QVariantList{"9754910848000001"} << QStringList{"le_ColNpolis=1"}
                                      << "970003" << "9754910848000001;-1;;";
    // Without an ENP column the line starts with an empty field.
    QTest::newRow("names in any case, birth date cell, no ENP column")
        << QVariantList{"иванов", "Иван", "ИВАНОВИЧ", QDate(1980, 5, 1)}
        << QStringList{"le_ColFam=1", "le_ColName=2", "le_ColOt=3", "le_ColDR=4"} << "970001"
        << ";1234.5;2024-02-10;15";
    QTest::newRow("ISO birth date text, as the help asks")
        << QVariantList{"иванов", "Иван", "1980-05-01"} << QStringList{"le_ColFam=1", "le_ColName=2", "le_ColDR=3"}
        << "970001" << ";1234.5;2024-02-10;15";
    QTest::newRow("short day-first treatment date")
        << QVariantList{"9754 9108 4800 0001", "10.5.2024"} << QStringList{"le_ColNpolis=1", "le_ColDateZ2=2"}
        << "970001" << "9754910848000001;250.5;2024-06-05;31";
    QTest::newRow("no patronymic, NULL in the database")
        << QVariantList{"КОЗЛОВА", "МАРИЯ", "", QDate(1992, 2, 29)}
        << QStringList{"le_ColFam=1", "le_ColName=2", "le_ColOt=3", "le_ColDR=4"} << "970001"
        << ";500;2024-02-10;15";
    QTest::newRow("no patronymic, empty in the database")
        << QVariantList{"ОРЛОВ", "ОЛЕГ", "", "01.01.1985"}
        << QStringList{"le_ColFam=1", "le_ColName=2", "le_ColOt=3", "le_ColDR=4"} << "970001"
        << ";300;2024-06-05;31";
    // A given patronymic must not match a NULL one, so КОЗЛОВА is not found.
    QTest::newRow("a patronymic does not match NULL")
        << QVariantList{"КОЗЛОВА", "МАРИЯ", "ИВАНОВНА"} << QStringList{"le_ColFam=1", "le_ColName=2", "le_ColOt=3"}
        << "970001" << ";-1;;";
    // The extended checkbox stays off, yet these columns still add their conditions and match
    // ИВАНОВ's case.
    QTest::newRow("extended fields count while disabled")
        << QVariantList{"11122233344", 3, "97", "J06.9", "1 234,50", 1}
        << QStringList{"le_ColSnils=1", "le_ColUslok=2", "le_ColProfil=3", "le_ColDs1=4", "le_ColSumv=5",
                       "le_ColOsn=6"}
        << "970001" << ";1234.5;2024-02-10;15";
    // The apostrophe reaches the database inside a bound value; no case has that name, so -1 is
    // written.
    QTest::newRow("apostrophe in a name") << QVariantList{"9755400845000010", "Д'АРТАНЬЯН"}
                                          << QStringList{"le_ColNpolis=1", "le_ColFam=2"} << "970001"
                                          << "9755400845000010;-1;;";
    QTest::newRow("a condition in a text cell")
        << QVariantList{"9754910848000001", "0' or '1'='1"} << QStringList{"le_ColNpolis=1", "le_ColDs1=2"}
        << "970001" << "9754910848000001;-1;;";
}

void TestPayments::check()
{
    QFETCH(QVariantList, cells);
    QFETCH(QStringList, fields);
    QFETCH(QString, lpu);
    QFETCH(QString, line);

    // Every cell goes into row 1, the value at index c into column c + 1.
    QList<ListWorkbook::Cell> list;
    for (int c = 0; c < cells.size(); ++c)
        list << ListWorkbook::Cell{1, c + 1, cells[c]};
    makeList(list);
    // Each "name=n" entry sets the named column field to n.
    for (const QString& f : fields)
        edit(f.section('=', 0, 0).toLatin1().constData(), f.section('=', 1));
    edit("le_LPUID", lpu);
    // Rows such as "extended fields count while disabled" rely on the checkbox being off.
    QVERIFY(!probe.widget<QCheckBox>("cb_PayExtended")->isChecked());
    probe.run();

    QCOMPARE(probe.message(), QString("Processing done \n check *out.csv file in original folder"));
    QCOMPARE(probe.state(), QString("IDLE"));
    // The output is named after the list, pay.xlsx giving pay_out.csv, in the list's folder.
    QCOMPARE(QString::fromUtf8(fileBytes(dir.filePath("pay_out.csv"))), line + "\n");
    QVERIFY(log.contains("::processPayExcelX(void)"));
    QVERIFY(log.contains("Count: 1"));
    // Every statement that ran had its values bound, none in its text.
    for (const SqlSubstitute::Statement& s : SqlSubstitute::statements()) {
        // No quote in any statement's text shows that values were bound, not pasted; the LPU ID is
        // a placeholder as well.
        QVERIFY2(!s.text.contains("'"), qPrintable(s.text));
        QVERIFY(s.text.endsWith("and mo.codest = ? order by sl.summa_ok desc"));
    }
}

void TestPayments::stepOfTwo_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("first"); // the list's first and last used rows
    QTest::addColumn<int>("rows");
    QTest::addColumn<QByteArray>("csv");
    // Rows start, start + 2 and so on are read up to the last used row; each cell holds its row
    // number as ENP, which matches no case, so every line gets -1; with start 2 and rows 1 to 9
    // that is rows 2, 4, 6 and 8.
    QTest::newRow("start 1, five rows: the last one too") << "1" << 1 << 5 << QByteArray("1;-1;;\n3;-1;;\n5;-1;;\n");
    QTest::newRow("start 2, nine rows") << "2" << 1 << 9 << QByteArray("2;-1;;\n4;-1;;\n6;-1;;\n8;-1;;\n");
    // Start 7 lies beyond five rows, so no statement runs and the output is empty.
    QTest::newRow("start beyond the rows") << "7" << 1 << 5 << QByteArray();
    // Seven used rows, 3 to 9: the run goes to the last used row, not to 7.
    QTest::newRow("list from row 3") << "3" << 3 << 9 << QByteArray("3;-1;;\n5;-1;;\n7;-1;;\n9;-1;;\n");
}

void TestPayments::stepOfTwo()
{
    QFETCH(QString, start);
    QFETCH(int, first);
    QFETCH(int, rows);
    QFETCH(QByteArray, csv);
    QList<ListWorkbook::Cell> list;
    for (int r = first; r <= rows; ++r)
        list << ListWorkbook::Cell{r, 1, QString::number(r)};
    makeList(list);
    edit("le_ColNpolis", "1");
    edit("le_StartIndexPay", start);
    probe.run();
    QCOMPARE(fileBytes(dir.filePath("pay_out.csv")), csv);
    // One statement per row read, as many as there are output lines.
    QCOMPARE(SqlSubstitute::statements().size(), csv.count('\n'));
    QCOMPARE(probe.state(), QString("IDLE"));
}

void TestPayments::failedStatement()
{
    // Rows 1 and 3 carry ENPs; the empty row 2 falls between them and is skipped by the step of
    // two.
    makeList(ListWorkbook::textRows({{"9754910848000001"}, {""}, {"9752900879000003"}}));
    edit("le_ColNpolis", "1");
    edit("le_LPUID", "970002");
    // Makes the first statement that mentions summa_ok fail with the given message and code, so
    // row 1 fails and row 3 is found.
    SqlSubstitute::failStatements("summa_ok", 1, "Invalid column name 'summa_ok'.", "207");
    probe.run();
    QCOMPARE(fileBytes(dir.filePath("pay_out.csv")),
             QByteArray("9754910848000001;-1;;\n9752900879000003;1234567.5;2024-04-08;27\n"));
    QVERIFY(!log.filter("Invalid column name 'summa_ok'.").isEmpty());
    // A failed row is logged with sum -1, like a row that matched nothing, and written the same
    // way.
    QVERIFY(log.contains("sump: -1f"));
    QVERIFY(log.contains("sump: 1234567.5f"));
    // One failed row adds a count sentence to the done message.
    QCOMPARE(probe.message(), QString(kDone) + " \n 1 rows could not be checked (see the log)");
}

// ---- identifiers kept as numbers

void TestPayments::identifierNumbers()
{
    // Row 1 a text, row 3 a number above 2^53 (it has lost digits), row 5 a
    // number shown in exponent form by General whose stored digits are exact,
    // row 7 a SNILS shown with thousands.
    const QString path = dir.filePath("pay.xlsx");
    QString error;
    // An entry without the "s:" prefix is a number cell, and its fourth part is the number format.
    QVERIFY2(NumberCells::write(path, "Лист1",
                                {{1, 1, "s:9754910848000001", ""},
                                 {3, 1, "9754910848000001", ""},
                                 {5, 1, "7750000000000123", ""},
                                 {7, 2, "11122233344", "#,##0"}},
                                &error),
             qPrintable(error));
    probe.setExcelPath(path);
    edit("le_ColNpolis", "1");
    probe.run();
    // Row 3 is not looked up and is written with an empty identifier and -1; row 7 has nothing in
    // column 1 and matches nothing; so three statements run, for rows 1, 5 and 7.
    QCOMPARE(fileBytes(dir.filePath("pay_out.csv")),
             QByteArray("9754910848000001;1234.5;2024-02-10;15\n;-1;;\n7750000000000123;300;2024-06-05;31\n;-1;;\n"));
    QCOMPARE(SqlSubstitute::statements().size(), 3);
    QCOMPARE(log.filter(QRegularExpression("^Row 3, column 1 \\('.*'\\): stored as a number and has lost digits; "
                                           "store the column as text$"))
                 .size(),
             1);
    QCOMPARE(probe.message(), QString(kDone) + " \n 1 rows were not looked up: the identifier is stored as a number "
                                               "and has lost digits; store the column as text (see the log)");

    // Second run: SNILS only, from row 7; the number shown under "#,##0" is read as its stored
    // digits and finds ИВАНОВ.
    edit("le_ColNpolis", "");
    edit("le_ColSnils", "2");
    edit("le_StartIndexPay", "7");
    probe.run();
    QCOMPARE(fileBytes(dir.filePath("pay_out.csv")), QByteArray(";1234.5;2024-02-10;15\n"));
    QCOMPARE(probe.message(), QString(kDone));
}

// ---- sums and SNILS as lists hold them

void TestPayments::sumUnderFormat()
{
    // A list made by LibreOffice Calc: the SUMV cell holds 1234.5 under
    // "#,##0", which shows "1 235"; the sum is the stored number.
    const QString source = dir.filePath("pay.fods");
    // QFile::copy does not overwrite an existing file, so a copy left from an earlier run is
    // removed first.
    QFile::remove(source);
    QVERIFY(QFile::copy(QStringLiteral(REGTOOLS_TEST_DATA "/payments_sum.fods"), source));
    // LibreOffice converts the .fods into pay.xlsx in the same folder; the display text is checked
    // first to show that the format rounds the shown value.
    QVERIFY(runCalc(dir.path(), {"--convert-to", "xlsx", "--outdir", dir.path(), source}));
    const QString path = dir.filePath("pay.xlsx");
    xlsx::Workbook workbook;
    QString error;
    QVERIFY2(workbook.load(path, &error), qPrintable(error));
    QCOMPARE(workbook.sheetByTitle("Лист1")->text(2, 1), QString("1 235"));

    probe.setExcelPath(path);
    edit("le_ColNpolis", "1");
    edit("le_ColSumv", "2");
    probe.run();
    QCOMPARE(probe.message(), QString(kDone));
    QCOMPARE(fileBytes(dir.filePath("pay_out.csv")), QByteArray("9754910848000001;1234.5;2024-02-10;15\n"));
    // The pasted statement in the log carries the stored 1234.5, not the shown 1 235.
    QVERIFY(log.filter("and 1234.5 = sl.summa ").size() == 1);
}

void TestPayments::snilsBothForms()
{
    // ИВАНОВ's SNILS is held as digits, ОРЛОВ's in the dashed form; the list
    // writes each both ways.
    makeList(ListWorkbook::textRows({{"11122233344"}, {}, {"111-222-333 44"}, {}, {" 111 222 333 44 "}, {},
                                     {"11122233315"}, {}, {"111-222-333 15"}, {}, {"111-222-333 16"}}));
    // Rows 1, 3 and 5 write ИВАНОВ's SNILS as digits, dashed and with blanks, rows 7 and 9 ОРЛОВ's
    // as digits and dashed, and row 11 a SNILS that no case has.
    edit("le_ColSnils", "1");
    probe.run();
    QCOMPARE(probe.message(), QString(kDone));
    const QByteArray ivanov = ";1234.5;2024-02-10;15\n";
    const QByteArray orlov = ";300;2024-06-05;31\n";
    QCOMPARE(fileBytes(dir.filePath("pay_out.csv")), ivanov + ivanov + ivanov + orlov + orlov + ";-1;;\n");
    // Both forms are bound values.
    const QList<SqlSubstitute::Statement> statements = SqlSubstitute::statements();
    QCOMPARE(statements.size(), 6);
    // The fifth statement belongs to row 9, whose dashed input still binds the digit form first,
    // then the dashed form.
    QVERIFY2(statements[4].text.contains("and p.SNILS in (?, ?) "), qPrintable(statements[4].text));
    QCOMPARE(statements[4].values.mid(0, 2), (QVariantList{"11122233315", "111-222-333 15"}));
}

// ---- rows that could not be checked

void TestPayments::nothingChecked_data()
{
    QTest::addColumn<int>("failing"); // the statement that the database refuses; -1 every one, 0 none
    QTest::addColumn<QStringList>("rows"); // rows 1, 3, ...: cells from column A, split at "|"
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QString>("message"); // %1: the output's name
    QTest::addColumn<QByteArray>("csv"); // "-": the earlier output kept

    // Here %1 takes the count; in nothingChecked, message.arg then puts the output path into the
    // %2 that remains, since arg fills the lowest-numbered marker left.
    const QString none = "None of the %1 rows could be checked (see the log); %2 was not written";
    QTest::newRow("every statement fails")
        << -1 << QStringList{"9754910848000001", "9752900879000003"} << QStringList{"le_ColNpolis=1"}
        << none.arg(2) << QByteArray("-");
    // A treatment date that is no date refuses the row before any statement runs, so nothing is
    // checked and the earlier output stays.
    QTest::newRow("a date that is none") << 0 << QStringList{"9754910848000001|1980-5-1x"}
                                         << QStringList{"le_ColNpolis=1", "le_ColDateZ1=2"} << none.arg(1)
                                         << QByteArray("-");
    // A condition in a number cell is refused in the same way.
    QTest::newRow("a condition in a number cell") << 0 << QStringList{"9754910848000001|0 or 1=1"}
                                                  << QStringList{"le_ColNpolis=1", "le_ColOsn=2"} << none.arg(1)
                                                  << QByteArray("-");
    // Only the second statement fails, and the output is rewritten with both rows.
    QTest::newRow("one of two fails")
        << 2 << QStringList{"9754910848000001", "9752900879000003"} << QStringList{"le_ColNpolis=1"}
        << QString(kDone) + " \n 1 rows could not be checked (see the log)"
        << QByteArray("9754910848000001;1234.5;2024-02-10;15\n9752900879000003;-1;;\n");
}

void TestPayments::nothingChecked()
{
    QFETCH(int, failing);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, fields);
    QFETCH(QString, message);
    QFETCH(QByteArray, csv);

    // An empty row follows each given row, so with the step of two the given rows land on rows 1,
    // 3 and so on.
    QList<QStringList> table;
    for (const QString& r : rows)
        table << r.split('|') << QStringList();
    makeList(ListWorkbook::textRows(table));
    for (const QString& f : fields)
        edit(f.section('=', 0, 0).toLatin1().constData(), f.section('=', 1));
    const QString out = dir.filePath("pay_out.csv");
    // An earlier output is written first, so the test sees whether a run that checks nothing
    // leaves it in place.
    const QByteArray earlier = "9754910848000001;1234.5;2024-02-10;15\n";
    {
        QFile f(out);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(earlier);
    }
    // -1 fails every statement that mentions summa_ok; a positive value fails only that statement,
    // counted from 1.
    if (failing < 0)
        SqlSubstitute::failStatements("summa_ok", -1, "Connection lost", "08S01");
    else if (failing > 0)
        SqlSubstitute::failNthStatement(failing, "Connection lost", "08S01");
    probe.run();
    QCOMPARE(probe.message(), message.contains(QLatin1Char('%')) ? message.arg(QDir(dir.path()).absoluteFilePath("pay_out.csv"))
                                                     : message);
    QCOMPARE(fileBytes(out), csv == "-" ? earlier : csv);
    QCOMPARE(probe.state(), QString("IDLE"));
}

void TestPayments::refusals_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("message");
    // A five-character ID, blanks, letters O for zeros and an empty field are all refused with the
    // same message.
    QTest::newRow("LPU ID of five characters") << QStringList{"le_LPUID=12345"} << "LPU ID must be valid";
    QTest::newRow("LPU ID a blank") << QStringList{"le_LPUID= "} << "LPU ID must be valid";
    QTest::newRow("LPU ID with letters O") << QStringList{"le_LPUID=97OOO1"} << "LPU ID must be valid";
    QTest::newRow("LPU ID with a blank") << QStringList{"le_LPUID= 97001"} << "LPU ID must be valid";
    QTest::newRow("LPU ID empty") << QStringList{"le_LPUID="} << "LPU ID must be valid";
    // Column fields take numbers from 1 to 16384 and the start row from 1 to 1048576; a letter or
    // 0 is refused with a message naming the field.
    QTest::newRow("column not a number") << QStringList{"le_ColFam=B"}
                                         << "The field \"FAM column\" must hold a number from 1 to 16384, not \"B\".";
    QTest::newRow("disabled column 0") << QStringList{"le_ColOsn=0"}
                                       << "The field \"S_OSN column\" must hold a number from 1 to 16384, not \"0\".";
    QTest::newRow("start row 0") << QStringList{"le_StartIndexPay=0"}
                                 << "The field \"Start from row\" must hold a number from 1 to 1048576, not \"0\".";
}

void TestPayments::refusals()
{
    QFETCH(QStringList, setup);
    QFETCH(QString, message);
    // A valid list and ENP column, so only the setup under test can cause the refusal.
    makeList(ListWorkbook::textRows({{"9754910848000001"}}));
    edit("le_ColNpolis", "1");
    for (const QString& s : setup)
        edit(s.section('=', 0, 0).toLatin1().constData(), s.section('=', 1));
    probe.run();
    QCOMPARE(probe.message(), message);
    // A refused run writes no output, runs no statement and does not leave the state at
    // PROCESSING.
    QVERIFY(!QFile::exists(dir.filePath("pay_out.csv")));
    QVERIFY(SqlSubstitute::statements().isEmpty());
    QVERIFY(probe.state() != "PROCESSING");
}

void TestPayments::messages()
{
    // With no list path the run stops at the missing file.
    probe.setExcelPath(QString());
    probe.run();
    QCOMPARE(probe.message(), QString("File not found?!"));

    makeList(ListWorkbook::textRows({{"9754910848000001"}}));
    // The list's sheet is Лист1, so Sheet1 is not found; the message box and the log word this
    // differently.
    edit("le_SheetPay", "Sheet1");
    probe.run();
    QCOMPARE(probe.message(), QString("Spreadsheet not found."));
    QVERIFY(log.contains("Excel spreadsheet not found"));

    // The sheet name is still wrong here, yet with the cases database disconnected the connection
    // message is what shows, and no output is written.
    probe.disconnectCases();
    probe.run();
    QCOMPARE(probe.message(), QString("PUOMP DB is not connected \n so impossible to process \n nothing to do"));
    QVERIFY(!QFile::exists(dir.filePath("pay_out.csv")));
}

void TestPayments::unwritableOutput()
{
    makeList(ListWorkbook::textRows({{"9754910848000001"}}));
    edit("le_ColNpolis", "1");
    // A directory in place of the output file makes writing fail; the message names the absolute
    // path, followed by the reason.
    QVERIFY(QDir(dir.path()).mkdir("pay_out.csv"));
    probe.run();
    const QString name = QDir(dir.path()).absoluteFilePath("pay_out.csv");
    QVERIFY2(probe.message().startsWith("Cannot write file " + name + ": "), qPrintable(probe.message()));
    QCOMPARE(probe.state(), QString("IDLE"));
}

void TestPayments::stopKeepsRowsDone()
{
    QList<ListWorkbook::Cell> list;
    for (int r = 1; r <= 7; ++r)
        list << ListWorkbook::Cell{r, 1, QString::number(r)};
    makeList(list);
    edit("le_ColNpolis", "1");
    int sums = 0;
    // closeAtLine is given the line to watch for, the count 2 and a counter; the window closes
    // during the run, which stops after rows 1 and 3 with their lines kept; sums is a local behind
    // a day-log sink, which is why cleanup resets the sink.
    TestWindow::closeAtLine(window.get(), &log, "sump: -1f", 2, &sums);
    probe.run();
    QCOMPARE(fileBytes(dir.filePath("pay_out.csv")), QByteArray("1;-1;;\n3;-1;;\n"));
    QCOMPARE(probe.state(), QString("IDLE"));
}

// Closing the window after rows whose statements all failed: no row was
// checked, and the earlier output stays.
void TestPayments::stopAfterFailedRows()
{
    makeList(ListWorkbook::textRows({{"9754910848000001"}, {}, {"9752900879000003"}, {}, {"1"}, {}, {"2"}}));
    edit("le_ColNpolis", "1");
    // The first run, with working statements, writes the output that the failing run must leave
    // untouched.
    probe.run();
    const QByteArray good = fileBytes(dir.filePath("pay_out.csv"));
    SqlSubstitute::failStatements("summa_ok", -1, "Communication link failure", "08S01");
    int sums = 0;
    TestWindow::closeAtLine(window.get(), &log, "sump: -1f", 2, &sums);
    probe.run();
    // Both failing rows were reached before the close; none was checked, so the earlier output
    // stays and the log says it was not written.
    QCOMPARE(sums, 2);
    QCOMPARE(fileBytes(dir.filePath("pay_out.csv")), good);
    QVERIFY(log.contains("None of the 2 rows could be checked (see the log); "
                         + QDir(dir.path()).absoluteFilePath("pay_out.csv") + " was not written"));
    QCOMPARE(probe.state(), QString("IDLE"));
}

void TestPayments::failedWriteMidRun()
{
    const QString path = makeList(ListWorkbook::textRows({{"1"}, {""}, {"3"}, {""}, {"5"}}));
    xlsx::Workbook workbook;
    QString error;
    QVERIFY2(workbook.load(path, &error), qPrintable(error));
    const xlsx::Worksheet* sheet = workbook.sheetByTitle("Лист1");
    QVERIFY(sheet);
    Payments::Options o;
    o.lpuId = "970001";
    o.columns[Payments::Npolis] = 1;
    // The device accepts the first line and refuses what follows, as written shows; the run then
    // ends as Failed with the device's error text.
    RefusingDevice device(8);
    // run is called on the loaded sheet directly, outside the window; database("PUOMP", false)
    // takes the connection opened in init without opening it again.
    const ExcelTool::Outcome outcome =
        Payments::run(o, *sheet, QSqlDatabase::database("PUOMP", false), device, ExcelTool::Hooks());
    QCOMPARE(outcome.status, ExcelTool::Outcome::Failed);
    QCOMPARE(outcome.text, QString("No space left on device"));
    QCOMPARE(device.written, QByteArray("1;-1;;\n"));
    // rows counts the one row written before the failure.
    QCOMPARE(outcome.rows, 1);
}

QTEST_MAIN(TestPayments)
#include "tst_payments.moc"
