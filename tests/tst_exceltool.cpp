// The Excel person-list tool end to end: workbooks made by openpyxl, the
// window's button, the sample register and cases database behind the SQL
// substitute, the federal register behind its substitute server; the CSV
// read back as bytes and the written-back workbook read back by openpyxl.

#include "app/mainwindow.h"
#include "model/daylog.h"
#include "model/human.h"
#include "tools/exceltool.h"
#include "xlsx/workbook.h"
#include "support/calc.h"
#include "support/testfiles.h"
#include "support/refusingdevice.h"
#include "support/fakeferzl.h"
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
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Drives a MainWindow the way a clerk would. It sets the window's server fields and calls its
// connect methods directly, finds widgets by object name through TestWindow::child, and reads the
// message box and state label back after a run.
struct MainWindowProbe {
    MainWindow* w;
    template <class T>
    T* widget(const char* name) const { return TestWindow::child<T>(w, name); }
    // The server names are set before each connect call, so the names must be in place when
    // connecting. connected() then checks that both database handles are open, and init() requires
    // this for every test.
    void connectAll()
    {
        w->serverSMEV = "srz-server";
        w->connectSMEV("clerk", "secret");
        w->serverPUOMP = "puomp-server";
        w->connectPUOMP("clerk", "secret");
    }
    bool connected() const { return w->dbSMEV.isOpen() && w->dbPUOMP.isOpen(); }
    void disconnectRegister() { w->disconnectSMEV(); }
    void disconnectCases() { w->disconnectPUOMP(); }
    // This stores the link and key, then enables the rb_EFERZL radio button so that a test can
    // check it. federalSource calls it a second time to swap in a different link on the same
    // window.
    void federal(const QString& link)
    {
        w->ferzlApiLink = link.toStdString();
        w->ferzlApiKey = "token";
        widget<QRadioButton>("rb_EFERZL")->setEnabled(true);
    }
    void setExcelPath(const QString& path) { w->excelPath = path.toStdString(); }
    QString message() const { return w->messageBox.text(); }
    QString state() const { return widget<QLabel>("l_state")->text(); }
    bool busyButtonEnabled() const { return widget<QPushButton>("pb_processExcel")->isEnabled(); }
    // A run is started only by clicking the button. Tests then read message(), state() and the
    // output files once the click returns.
    void run() { QTest::mouseClick(widget<QPushButton>("pb_processExcel"), Qt::LeftButton); }
};

namespace {

// This ENP is КОЗЛОВА's. It is the SNPOLIS of the case added in kExtraCases, so lookups of it find
// two paid cases.
const char* const kKozlovaEnp = "9757700870000014";

// A second paid case for КОЗЛОВА (patient 3), so that she has two.
const char* const kExtraCases = R"(
INSERT INTO DOC_Z_CASES_FROM_MO_MTR (ID, DATE_Z_1, DATE_Z_2, SUMP) VALUES (9, '2024-05-20', '2024-05-22', 700.25);
INSERT INTO DOC_CASES_FROM_MO_MTR (ID, REESTR_FROM_MO_MTR, Z_CASES_FROM_MO_MTR, PATIENT, USLMEDHELP, PROFMEDHELP, DS_OSN,
    SNPOLIS, NPOLIS, NUMBER, NHISTORY, DATE_IN_CASE, DATEDOC, OPLATA_OTCHET, STATUS, SUMMA, SUMMA_OK, S_OSN) VALUES
    (9, 3, 9, 3, 2, 2, 2, '9757700870000014', '7701000014', '31', 'К-302', '2024-05-20', '2024-06-05', 1, NULL,
     700.25, 700.25, 1);
)";
// An ENP that a double holds exactly (below 2^53) and a SNILS with a leading
// zero, for lists that keep identifiers as numbers.
const char* const kNumberIdentifiers = "UPDATE people SET ENP = '7750000000000123' WHERE ID = 9;"
                                       "UPDATE people SET SS = '011-222-333 13' WHERE ID = 13;";

// This is the expected CSV line for the sample person when all thirteen field boxes are checked.
// Some boxes write several fields, and every field ends with a semicolon.
const QString kAllFieldsIvanov = QStringLiteral(
    "9754910848000001;111-222-333 44;7701000001;1;ИВАНОВ;ИВАН;ИВАНОВИЧ;4510;123456;1980-05-01;;97002;2011-02-02;;"
    "970001;2021-02-01;");
// For a person who is not found, every field is empty except the fourth (the active flag) and the
// twelfth (the insurer code), which read 0. "insurer only, not found" shows the same 0 on its own.
const QString kAllFieldsEmpty = QStringLiteral(";;;0;;;;;;;;0;;;;;");

// These are the thirteen field checkboxes. setFields and csvLines clear all of them first, so only
// the listed boxes are on, whatever the window's defaults are.
const char* const kAllFields[] = {"cb_AddENP", "cb_AddSNILS", "cb_AddPolis", "cb_AddActive", "cb_AddFIO",
                                  "cb_AddDul", "cb_AddDR",    "cb_AddDS",    "cb_AddSMO",    "cb_AddDBeg",
                                  "cb_AddDEnd", "cb_AddLPU",  "cb_AddDAttach"};

} // namespace

// The temporary folder and the sample databases are made once for the whole case. Each test
// function gets a newly built and connected window from init() and drops it in cleanup().
class TestExcelTool : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void csvLines_data();
    void csvLines();
    void identifierNumbers_data();
    void identifierNumbers();
    void casesBlock();
    void startRowAndProgress();
    void writeBack();
    void registerFailsAfterGoodRun();
    void headerRowWhileRegisterFails();
    void rowsNotChecked();
    void namesListWithHeadings();
    void federalSource();
    void refusals_data();
    void refusals();
    void messages();
    void unreadableWorkbook();
    void unwritableOutput();
    void saveFails();
    void stopKeepsRowsDone();
    void stopAfterFailedRows();
    void stopLeavesWorkbook();
    void failedWriteMidRun();
    void rowQueryWords();

private:
    void newWindow();
    QString makeList(const QList<ListWorkbook::Cell>& cells, const QString& title = QStringLiteral("Лист1"),
                     const QString& name = QStringLiteral("list.xlsx"));
    void setFields(std::initializer_list<const char*> names);
    void failEveryLookup(const QString& out, int rows);
    void edit(const char* name, const QString& text) { probe.widget<QLineEdit>(name)->setText(text); }
    void check(const char* name, bool on = true) { probe.widget<QAbstractButton>(name)->setChecked(on); }

    // This collects each DayLog line. Tests search it for the tool's row messages, and some sinks
    // also count the lines that start with "::getHumanByMEVRA" as lookups.
    QStringList log;
    QTemporaryDir dir;
    std::unique_ptr<MainWindow> window;
    // The probe starts with no window; newWindow() points it at each new window before connecting
    // it.
    MainWindowProbe probe{nullptr};
};

// The clock is fixed at 2024-08-01 09:00, and the same date is passed to the SQL scripts. The
// register script changes people 9 and 13 for the number-cell tests. The cases file is then made
// and given its extra case, and the name PUOMP_DATA_YK is mapped to that file for the SQL
// substitute.
void TestExcelTool::initTestCase()
{
    QVERIFY(TestWindow::enter(dir, QDateTime(QDate(2024, 8, 1), QTime(9, 0)), &log));
    QString error;
    QVERIFY2(TestWindow::useSampleRegister(dir.filePath("srz.sqlite"), &error), qPrintable(error));
    QVERIFY2(SampleRegister::runScript(dir.filePath("srz.sqlite"), kNumberIdentifiers, QDate(2024, 8, 1), &error),
             qPrintable(error));
    const QString cases = dir.filePath("puomp.sqlite");
    QVERIFY2(SampleRegister::createCases(cases, &error), qPrintable(error));
    QVERIFY2(SampleRegister::runScript(cases, kExtraCases, QDate(2024, 8, 1), &error), qPrintable(error));
    SqlSubstitute::install();
    SqlSubstitute::setDatabaseFile("PUOMP_DATA_YK", cases);
}

void TestExcelTool::newWindow()
{
    // The old window is destroyed before the new one is built. Assigning make_unique directly
    // would construct the new window first, so two windows and their connections would exist at
    // once.
    window.reset();
    window = std::make_unique<MainWindow>();
    probe.w = window.get();
    probe.connectAll();
}

// Clearing the log and the injected SQL failures keeps one test's failures out of the next test.
void TestExcelTool::init()
{
    log.clear();
    SqlSubstitute::clearFailures();
    // QDir::Dirs matters here, because unwritableOutput and saveFails leave folders named
    // list_out.csv and list.xlsx. Those folders need removeRecursively, not QFile::remove.
    for (const QFileInfo& entry : QDir(dir.path()).entryInfoList({"*.xlsx", "*_out.csv"}, QDir::Files | QDir::Dirs))
        QVERIFY(entry.isDir() ? QDir(entry.filePath()).removeRecursively() : QFile::remove(entry.filePath()));
    newWindow();
    QVERIFY(probe.connected());
}

void TestExcelTool::cleanup()
{
    // The window goes before the sink is reset, so anything it logs while closing still lands in a
    // sink that is valid.
    window.reset();
    // A test may have watched the day log through a sink over its own locals;
    // the next test must not call into that gone frame.
    DayLog::setSink([this](const std::string& line) { log << QString::fromStdString(line); });
}

void TestExcelTool::cleanupTestCase()
{
    window.reset();
    TestWindow::leave();
}

QString TestExcelTool::makeList(const QList<ListWorkbook::Cell>& cells, const QString& title, const QString& name)
{
    const QString path = dir.filePath(name);
    QString error;
    // A failed write only warns. The test then goes on and fails on the run's message or output
    // rather than at this point.
    if (!ListWorkbook::write(path, {{title, cells}}, &error))
        qWarning("%s", qPrintable(error));
    probe.setExcelPath(path);
    return path;
}

// cb_AddCases is not in kAllFields, so it is turned off separately. Without this, a test that
// lists no cases box could still get a cases block.
void TestExcelTool::setFields(std::initializer_list<const char*> names)
{
    for (const char* f : kAllFields)
        check(f, false);
    // This always clears the cases box, even for a list that names it. The loop below then checks
    // it again.
    check("cb_AddCases", false);
    for (const char* f : names)
        check(f);
}

// ---- output lines for each kind of identifier

void TestExcelTool::csvLines_data()
{
    // "FIO" reads names and the birth date from plain columns 1 to 4. "single" reads three words
    // from one cell, addressed as column.word.
    QTest::addColumn<QString>("mode"); // ENP, SNILS, FIO, single
    QTest::addColumn<QVariantList>("cells"); // columns A, B, ... of row 1
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QString>("line");

    const QStringList all = {"cb_AddENP", "cb_AddSNILS", "cb_AddPolis", "cb_AddActive", "cb_AddFIO",
                             "cb_AddDul", "cb_AddDR",    "cb_AddDS",    "cb_AddSMO",    "cb_AddDBeg",
                             "cb_AddDEnd", "cb_AddLPU",  "cb_AddDAttach"};
    // The blanks inside the ENP are removed before the lookup, so this row still finds ИВАНОВ.
    QTest::newRow("ENP with blanks, every field") << "ENP" << QVariantList{"9754 9108 4800 0001"} << all
                                                  << kAllFieldsIvanov;
    QTest::newRow("ENP not found, every field") << "ENP" << QVariantList{"1111222233334444"} << all
                                                << kAllFieldsEmpty;
    QTest::newRow("insurer only, not found") << "ENP" << QVariantList{"1111222233334444"}
                                             << QStringList{"cb_AddSMO"} << "0;";
    // The output order is fixed by the tool, not by the order the boxes are checked: the active
    // flag comes before the names even though cb_AddFIO is checked first.
    QTest::newRow("active before the names") << "ENP" << QVariantList{"9754910848000001"}
                                             << QStringList{"cb_AddFIO", "cb_AddActive"}
                                             << "1;ИВАНОВ;ИВАН;ИВАНОВИЧ;";
    // The bare eleven digits match the register's formatted "111-222-333 44", so SNILS lookups
    // compare digits only.
    QTest::newRow("SNILS as digits") << "SNILS" << QVariantList{"11122233344"}
                                     << QStringList{"cb_AddENP", "cb_AddSMO"} << "9754910848000001;97002;";
    // A real date cell and the text forms in the next rows must all lead to the same person.
    QTest::newRow("four columns, date cell")
        << "FIO" << QVariantList{"ИВАНОВ", "ИВАН", "ИВАНОВИЧ", QDate(1980, 5, 1)}
        << QStringList{"cb_AddENP", "cb_AddLPU"} << "9754910848000001;970001;";
    QTest::newRow("four columns, ISO text date")
        << "FIO" << QVariantList{"ИВАНОВ", "ИВАН", "ИВАНОВИЧ", "1980-05-01"} << QStringList{"cb_AddENP"}
        << "9754910848000001;";
    QTest::newRow("four columns, day-first text date")
        << "FIO" << QVariantList{"ИВАНОВ", "ИВАН", "ИВАНОВИЧ", "01.05.1980"} << QStringList{"cb_AddENP"}
        << "9754910848000001;";
    QTest::newRow("four columns, short day-first text date")
        << "FIO" << QVariantList{"ИВАНОВ", "ИВАН", "ИВАНОВИЧ", " 1.5.1980"} << QStringList{"cb_AddENP"}
        << "9754910848000001;";
    // With column A left empty, the full name sits in B1. The specs 2.1, 2.2 and 2.3 then pick
    // words 1, 2 and 3 of column 2.
    QTest::newRow("single cell, three words")
        << "single" << QVariantList{"", "ИВАНОВ ИВАН ИВАНОВИЧ", "", QDate(1980, 5, 1)}
        << QStringList{"cb_AddENP", "cb_AddFIO"} << "9754910848000001;ИВАНОВ;ИВАН;ИВАНОВИЧ;";
    // This name has no third word, so word 2.3 is empty and the lookup still finds her. 29.02.1992
    // is a real leap day.
    QTest::newRow("single cell, two words: no patronymic")
        << "single" << QVariantList{"", "КОЗЛОВА МАРИЯ", "", "29.02.1992"} << QStringList{"cb_AddENP"}
        << QString(kKozlovaEnp) + ";";
}

// Each row writes one row-1 workbook, runs the tool once and checks the whole of list_out.csv,
// which is named after list.xlsx.
void TestExcelTool::csvLines()
{
    QFETCH(QString, mode);
    QFETCH(QVariantList, cells);
    QFETCH(QStringList, fields);
    QFETCH(QString, line);

    QList<ListWorkbook::Cell> list;
    // Empty strings become absent cells rather than empty text cells, so the "single" rows leave
    // A1 and C1 out of the sheet.
    for (int c = 0; c < cells.size(); ++c)
        if (!(cells[c].userType() == QMetaType::QString && cells[c].toString().isEmpty()))
            list << ListWorkbook::Cell{1, c + 1, cells[c]};
    const QString path = makeList(list);
    for (const char* f : kAllFields)
        check(f, false);
    for (const QString& f : fields)
        check(f.toLatin1().constData());
    // ENP is the window's default kind, so only the other kinds check a radio button.
    if (mode == "SNILS") {
        check("rb_SNILS");
    } else if (mode == "FIO" || mode == "single") {
        check("rb_SpFIO");
        const bool single = mode == "single";
        check("cb_ESingleCell", single);
        // Single-cell mode addresses column.word. The birth date stays a plain column 4 in both
        // modes.
        edit("le_SpF", single ? "2.1" : "1");
        edit("le_SpI", single ? "2.2" : "2");
        edit("le_SpO", single ? "2.3" : "3");
        edit("le_SpD", "4");
    }
    probe.run();

    // Besides the message, the state must be back to IDLE and the button enabled again, so a
    // finished run leaves busy mode.
    QCOMPARE(probe.message(), QString("Processing done \n check *out.csv or source file in original folder"));
    QCOMPARE(QString::fromUtf8(fileBytes(dir.filePath("list_out.csv"))), line + "\n");
    QCOMPARE(probe.state(), QString("IDLE"));
    QVERIFY(probe.busyButtonEnabled());
    QVERIFY(log.contains("Excel file loaded"));
    QVERIFY(log.contains("Excel spreadsheet loaded"));
    QVERIFY(log.contains("Count: 1"));
    Q_UNUSED(path);
}

// ---- identifiers kept as numbers

void TestExcelTool::identifierNumbers_data()
{
    // Each value is written as a number cell with the given number format, for example 1122233313
    // under "00000000000". "lost" means the tool must refuse the number instead of looking it up.
    QTest::addColumn<QString>("mode"); // ENP or SNILS
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("line"); // ENP and insurer
    QTest::addColumn<bool>("lost");

    // General shows sixteen digits in exponent form; the stored number is exact.
    QTest::newRow("ENP under General") << "ENP" << "7750000000000123" << "" << "7750000000000123;97002;" << false;
    // A thousands format only changes how the number is shown, so the exact number is still used.
    QTest::newRow("ENP with thousands") << "ENP" << "7750000000000123" << "#,##0" << "7750000000000123;97002;"
                                        << false;
    QTest::newRow("SNILS as a plain number") << "SNILS" << "11122233344" << "" << "9754910848000001;97002;"
                                             << false;
    // This format shows eleven digits, 01122233313, which restores the leading zero. That matches
    // the SS '011-222-333 13' set for person 13 in kNumberIdentifiers, and gives ENP
    // 9749000839000013 and insurer 97999.
    QTest::newRow("SNILS with the zero its format shows")
        << "SNILS" << "1122233313" << "00000000000" << "9749000839000013;97999;" << false;
    // Above 2^53 a double cannot tell 9754910848000001 from its neighbours.
    QTest::newRow("ENP above 2^53") << "ENP" << "9754910848000001" << "" << "" << true;
    // This number is exact, but the exponent format shows too few digits, so it is treated as lost
    // like a number above 2^53.
    QTest::newRow("ENP shown with an exponent") << "ENP" << "7750000000000123" << "0.00E+00" << "" << true;
    // A SNILS with a fraction is no whole identifier, so it is refused even though its digits are
    // still present.
    QTest::newRow("SNILS with a fraction") << "SNILS" << "11122233344.5" << "" << "" << true;
    QTest::newRow("SNILS shown with an exponent") << "SNILS" << "11122233344" << "0.00E+00" << "" << true;
}

// Row 1 holds КОЗЛОВА's ENP as text and is skipped because reading starts at row 2. Row 2 column B
// holds the number under test, so exactly one lookup can happen per pass.
void TestExcelTool::identifierNumbers()
{
    QFETCH(QString, mode);
    QFETCH(QString, value);
    QFETCH(QString, format);
    QFETCH(QString, line);
    QFETCH(bool, lost);

    // Both ways of output: the CSV file, and the cells written back into the
    // sheet (here from column C on).
    for (const bool writeBack : {false, true}) {
        // Both passes share one window without init() running between them, so every input is set
        // again here and the workbook file is rewritten.
        const QString path = dir.filePath("list.xlsx");
        QString error;
        QVERIFY2(NumberCells::write(path, "Лист1", {{1, 2, "s:" + QString(kKozlovaEnp), ""}, {2, 2, value, format}},
                                    &error),
                 qPrintable(error));
        probe.setExcelPath(path);
        edit("le_StartIndex", "2");
        edit("le_TargetCol", "2");
        if (mode == "SNILS")
            check("rb_SNILS");
        setFields({"cb_AddENP", "cb_AddSMO"});
        check("cb_EWriteToSource", writeBack);
        edit("le_EWriteCoumn", "3");
        log.clear();
        int lookups = 0;
        // rfind(prefix, 0) == 0 is a starts-with test. Each log line that begins with
        // "::getHumanByMEVRA" counts as one register lookup.
        DayLog::setSink([&](const std::string& l) {
            log << QString::fromStdString(l);
            if (l.rfind("::getHumanByMEVRA", 0) == 0)
                ++lookups;
        });
        probe.run();

        QString done = "Processing done \n check *out.csv or source file in original folder";
        // The message names the file the run would have written: the workbook itself when writing
        // back, or the CSV otherwise.
        const QString out = QDir(dir.path()).absoluteFilePath(writeBack ? "list.xlsx" : "list_out.csv");
        const QMap<QString, QString> got = ListWorkbook::read(path, "Лист1", &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // For a lost identifier neither output may appear: no CSV file, and no cells in C2 or D2
        // of the workbook.
        if (lost) {
            // The only row was not looked up: nothing is written.
            QVERIFY(!QFile::exists(dir.filePath("list_out.csv")));
            QVERIFY(!got.contains("C2") && !got.contains("D2"));
        } else if (writeBack) {
            done = "Done! \n";
            // An ENP written as empty text may come back as no cell at all, so a missing C2 is
            // read as "s:" before comparing.
            QCOMPARE(got.value("C2").isEmpty() ? QString("s:") : got.value("C2"), "s:" + line.section(';', 0, 0));
            // The insurer code goes back as a number cell ("n:"), while the ENP goes back as text
            // ("s:").
            QCOMPARE(got.value("D2"), "n:" + line.section(';', 1, 1));
        } else {
            QCOMPARE(QString::fromUtf8(fileBytes(dir.filePath("list_out.csv"))), line + "\n");
        }
        // The log line must name both the row and the column, here row 2 and column 2, and ask for
        // the column to be stored as text.
        const QStringList named = log.filter(QRegularExpression(
            "^Row 2, column 2 \\('.*'\\): stored as a number and has lost digits; store the column as text$"));
        if (lost) {
            // Not looked up with a wrong value: named in the log and counted.
            QCOMPARE(lookups, 0);
            QCOMPARE(named.size(), 1);
            QCOMPARE(probe.message(), "None of the 1 rows could be checked (see the log); " + out
                                          + " was not written \n 1 rows were not looked up: the identifier is "
                                            "stored as a number and has lost digits; store the column as text (see "
                                            "the log)");
        } else {
            QCOMPARE(lookups, 1);
            QVERIFY(named.isEmpty());
            QCOMPARE(probe.message(), done);
        }
    }
}

// ---- the cases block after a person's line

void TestExcelTool::casesBlock()
{
    // There are three rows: КОЗЛОВА with cases 8 and 9, ЛЕБЕДЕВ with none, and an ENP that nobody
    // has. Only a person who has cases gets the header line and one line per case after their own
    // line.
    makeList(ListWorkbook::textRows({{kKozlovaEnp}, {"9753920843000012"}, {"1111222233334444"}}));
    setFields({"cb_AddENP", "cb_AddCases"});
    probe.run();

    // The header lists eight case fields, and each case line below gives the same eight fields.
    const QString header = "Дата начала лечения;Дата окончания лечения;Условия оказания;Профиль;Код МКБ;"
                           "Медицинская организация;Оплаченная сумма;Номер счета;\n";
    const QString case8 = "2024-01-15;2024-01-16;Амбулаторно;терапии;K29.7;ГБУЗ ГОРОДСКАЯ ПОЛИКЛИНИКА №1;500;15;\n";
    const QString case9 =
        "2024-05-20;2024-05-22;Стационарно;кардиологии;I10;ГБУЗ ГОРОДСКАЯ ПОЛИКЛИНИКА №1;700.25;31;\n";
    const QString text = QString::fromUtf8(fileBytes(dir.filePath("list_out.csv")));
    const QString first = QString(kKozlovaEnp) + ";\n" + header;
    // ЛЕБЕДЕВ has no cases, the third nobody knows: neither gets a title line.
    const QString rest = "9753920843000012;\n;\n";
    // The cases are not in a fixed order, so either order of case 8 and case 9 is accepted.
    QVERIFY2(text == first + case8 + case9 + rest || text == first + case9 + case8 + rest, qPrintable(text));
}

// ---- rows from the start row to the last used row, progress maximum

void TestExcelTool::startRowAndProgress()
{
    // Row 1 is a heading and reading starts at row 2, so the four ENP rows below it make four
    // lookups.
    makeList(ListWorkbook::textRows({{"ЕНП"}, {kKozlovaEnp}, {"1111222233334444"}, {"9754910848000001"},
                                     {"9753920843000012"}}));
    // This is the start-row field: the heading in row 1 is never looked up.
    edit("le_StartIndex", "2");
    int maximum = -1;
    int lookups = 0;
    DayLog::setSink([&](const std::string& line) {
        log << QString::fromStdString(line);
        // The progress bar maximum is read at the first lookup, once the run has set it. With five
        // used rows and start row 2, the test expects 6.
        if (line.rfind("::getHumanByMEVRA", 0) == 0 && ++lookups == 1)
            maximum = probe.widget<QProgressBar>("progressBar")->maximum();
    });
    probe.run();
    QCOMPARE(lookups, 4);
    // The default fields give one insurer code per row: 97002 for known people and 0 for the
    // unknown ENP.
    QCOMPARE(maximum, 6);
    QCOMPARE(fileBytes(dir.filePath("list_out.csv")), QByteArray("97002;\n0;\n97002;\n97002;\n"));
}

// ---- write-back into the sheet

void TestExcelTool::writeBack()
{
    // The two extra cells check what write-back leaves alone. AD2 sits just past the written block
    // of row 2, and L3 sits past the two cells written for the empty row 3.
    QList<ListWorkbook::Cell> cells = ListWorkbook::textRows({{"ЕНП"}, {kKozlovaEnp}, {"1111222233334444"}});
    cells << ListWorkbook::Cell{2, 30, QStringLiteral("keep")}  // AD2: beyond the written cells
          << ListWorkbook::Cell{3, 12, QStringLiteral("old")}; // L3: beyond an empty record's cells
    const QString path = makeList(cells);
    // Rows start at 2, so the heading in A1 is read back unchanged.
    edit("le_StartIndex", "2");
    check("cb_EWriteToSource");
    // Write column 10 is J. The ENP goes to J, the insurer code to K, and the cases from L on.
    edit("le_EWriteCoumn", "10");
    setFields({"cb_AddENP", "cb_AddSMO", "cb_AddCases"});
    probe.run();

    QCOMPARE(probe.message(), QString("Done! \n"));
    QCOMPARE(probe.state(), QString("IDLE"));
    QVERIFY(!QFile::exists(dir.filePath("list_out.csv")));
    QString error;
    const QMap<QString, QString> got = ListWorkbook::read(path, "Лист1", &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // Row 1 must be untouched, because reading starts at row 2.
    QCOMPARE(got.value("A1"), QString("s:ЕНП"));
    QCOMPARE(got.value("J2"), QString("s:") + kKozlovaEnp);
    QCOMPARE(got.value("K2"), QString("n:97002"));
    const QStringList case8 = {"s:2024-01-15", "s:2024-01-16", "s:Амбулаторно", "s:терапии", "s:K29.7",
                               "s:ГБУЗ ГОРОДСКАЯ ПОЛИКЛИНИКА №1", "n:500", "s:15", "s:|"};
    const QStringList case9 = {"s:2024-05-20", "s:2024-05-22", "s:Стационарно", "s:кардиологии", "s:I10",
                               "s:ГБУЗ ГОРОДСКАЯ ПОЛИКЛИНИКА №1", "n:700.25", "s:31", "s:|"};
    // These 18 columns, L through AC, hold two cases of 9 cells each: eight values and a "|" cell
    // that ends each case. The amount is written as a number, and the account number as text.
    const QStringList columns = {"L", "M", "N", "O", "P", "Q", "R", "S", "T",
                                 "U", "V", "W", "X", "Y", "Z", "AA", "AB", "AC"};
    QStringList cases;
    for (const QString& c : columns)
        cases << got.value(c + "2");
    QVERIFY2(cases == case8 + case9 || cases == case9 + case8, qPrintable(cases.join("|")));
    QCOMPARE(got.value("AD2"), QString("s:keep"));
    // Nobody found: an empty text and the insurer code 0; the cell after them stays.
    QVERIFY(got.value("J3").isEmpty() || got.value("J3") == "s:");
    QCOMPARE(got.value("K3"), QString("n:0"));
    QCOMPARE(got.value("L3"), QString("s:old"));
}

// ---- rows that could not be looked up

void TestExcelTool::registerFailsAfterGoodRun()
{
    // The first run in each pass writes good output, which the failing runs after it must either
    // leave alone or change only where rows were checked.
    for (const bool writeBack : {false, true}) {
        const QString path = makeList(ListWorkbook::textRows({{kKozlovaEnp}, {"9754910848000001"}, {"1111222233334444"}}));
        setFields({"cb_AddENP", "cb_AddSMO"});
        check("cb_EWriteToSource", writeBack);
        edit("le_EWriteCoumn", "3");
        // When writing back, the output that must stay is the workbook itself.
        const QString out = writeBack ? path : dir.filePath("list_out.csv");
        const QString done = writeBack ? "Done! \n" : "Processing done \n check *out.csv or source file in original folder";
        SqlSubstitute::clearFailures();
        probe.run();
        QCOMPARE(probe.message(), done);

        // Every lookup fails (a dropped connection): the earlier output stays.
        log.clear();
        failEveryLookup(out, 3);
        // A failed QCOMPARE inside failEveryLookup only returns from that helper, so the test has
        // to stop here by itself.
        if (QTest::currentTestFailed())
            return;
        for (int row = 1; row <= 3; ++row)
            QVERIFY2(log.contains(QStringLiteral("Row %1: could not be checked: the lookup failed").arg(row)),
                     qPrintable(log.join('\n')));
        QCOMPARE(probe.state(), QString("IDLE"));

        // The second row's lookup fails: the others are written, that row
        // claims nothing and keeps what the good run wrote.
        SqlSubstitute::clearFailures();
        // Only the second SQL statement fails, which here is row 2's lookup. Rows 1 and 3 are
        // still checked.
        SqlSubstitute::failNthStatement(2, "Communication link failure", "08S01");
        probe.run();
        QCOMPARE(probe.message(), done + " \n 1 rows could not be checked (see the log)");
        if (writeBack) {
            QString error;
            const QMap<QString, QString> got = ListWorkbook::read(path, "Лист1", &error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            // Row 2 keeps C2 and D2 from the good run, which shows the failed row wrote nothing
            // over them.
            QCOMPARE(got.value("C1"), QString("s:") + kKozlovaEnp);
            QCOMPARE(got.value("C2"), QString("s:9754910848000001"));
            QCOMPARE(got.value("D2"), QString("n:97002"));
            QCOMPARE(got.value("D3"), QString("n:0"));
        } else {
            // A row that could not be checked writes ";;" and claims nothing. A row where nobody
            // was found writes ";0;".
            QCOMPARE(fileBytes(out), QByteArray(kKozlovaEnp) + ";97002;\n;;\n;0;\n");
        }
        QVERIFY(log.contains("Row 2: could not be checked: the lookup failed"));
    }
}

// A title row has nothing to look up: with every lookup of the other rows
// failing, no row was checked and the earlier output stays. The title row is
// not one of the rows counted.
void TestExcelTool::headerRowWhileRegisterFails()
{
    // The heading "ЕНП" is passed over without a lookup, so failEveryLookup is told 2 rows, not 3.
    for (const bool writeBack : {false, true}) {
        const QString path = makeList(ListWorkbook::textRows({{"ЕНП"}, {kKozlovaEnp}, {"9754910848000001"}}));
        setFields({"cb_AddENP", "cb_AddSMO"});
        check("cb_EWriteToSource", writeBack);
        edit("le_EWriteCoumn", "3");
        const QString out = writeBack ? path : dir.filePath("list_out.csv");
        SqlSubstitute::clearFailures();
        probe.run();
        // A failure inside the helper returns only from it, so currentTestFailed() is checked
        // below before the next pass.
        failEveryLookup(out, 2);
        SqlSubstitute::clearFailures();
        if (QTest::currentTestFailed())
            return;
    }
}

// Runs the tool with every register lookup failing: nothing is written and
// the earlier output stays byte for byte.
void TestExcelTool::failEveryLookup(const QString& out, int rows)
{
    // The output is read before the run so that it can be compared byte for byte afterwards.
    const QByteArray before = fileBytes(out);
    // This pattern fails every statement that names dbo.people, so every person lookup fails.
    SqlSubstitute::failStatements("dbo\\.people", -1, "Communication link failure", "08S01");
    probe.run();
    // The message names the output file by its absolute path within the temporary folder.
    QCOMPARE(probe.message(), QStringLiteral("None of the %1 rows could be checked (see the log); ").arg(rows)
                                  + QDir(dir.path()).absoluteFilePath(QFileInfo(out).fileName()) + " was not written");
    QCOMPARE(fileBytes(out), before);
}

void TestExcelTool::rowsNotChecked()
{
    // Names and birth dates: a date that cannot be read is not looked up; a
    // person whose current attachment cannot be read is no result either.
    makeList(ListWorkbook::textRows({{"ИВАНОВ", "ИВАН", "ИВАНОВИЧ", "01.05.1980"},
                                     {"ИВАНОВ", "ИВАН", "ИВАНОВИЧ", "1 мая 1980"},
                                     {"ИВАНОВ", "ИВАН", "ИВАНОВИЧ", "1980-05-01"},
                                     {"ИВАНОВ", "ИВАН", "ИВАНОВИЧ", "1980-05-02"}}));
    // Plain columns 1 to 4 are used for surname, first name, patronymic and birth date.
    check("rb_SpFIO");
    edit("le_SpF", "1");
    edit("le_SpI", "2");
    edit("le_SpO", "3");
    edit("le_SpD", "4");
    setFields({"cb_AddENP", "cb_AddSMO", "cb_AddLPU"});
    int lookups = 0;
    DayLog::setSink([&](const std::string& line) {
        log << QString::fromStdString(line);
        if (line.rfind("::getHumanByMEVRA", 0) == 0)
            ++lookups;
    });
    // Row 1 takes the person's and the attachment's statements; row 3's
    // attachment statement is the fourth.
    SqlSubstitute::failNthStatement(4, "Communication link failure", "08S01");
    probe.run();
    // There are three lookups, for rows 1, 3 and 4. Row 2's text date is refused before any
    // lookup.
    QCOMPARE(lookups, 3);
    // Row 4 finds nobody: its insurer code reads 0, where the rows not
    // checked claim nothing.
    QCOMPARE(fileBytes(dir.filePath("list_out.csv")),
             QByteArray("9754910848000001;97002;970001;\n;;;\n;;;\n;0;;\n"));
    QVERIFY(log.contains("Row 2: could not be checked: the birth date '1 мая 1980' cannot be read"));
    QVERIFY(log.contains("Row 3: could not be checked: the lookup failed"));
    // Exactly two rows are named as not checked. Row 4 finds nobody, which is a result and not a
    // failure.
    QCOMPARE(log.filter("could not be checked").size(), 2);
    QCOMPARE(probe.message(), QString("Processing done \n check *out.csv or source file in original folder \n 2 rows "
                                      "could not be checked (see the log)"));
}

// A names list as a clerk keeps it, made by LibreOffice from a CSV file: a
// row of headings, a row of column numbers and a blank row are no persons.
// They are passed over as titles, as in the ENP mode, and counted nowhere.
void TestExcelTool::namesListWithHeadings()
{
    // The CSV is written to disk, then converted to xlsx by LibreOffice below, so that the tool
    // reads a sheet made by a real spreadsheet program.
    const QString csv = dir.filePath("names.csv");
    QFile f(csv);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("Фамилия,Имя,Отчество,Дата рождения\n"
            "1,2,3,4\n"
            "ИВАНОВ,ИВАН,ИВАНОВИЧ,1980-05-01\n"
            ",,,\n"
            "НЕТАКОВ,ПЁТР,ПЕТРОВИЧ,1990-02-02\n"
            "СИДОРОВ,СИДОР,СИДОРОВИЧ,дата рождения не указана\n");
    f.close();
    // Comma-separated, text in UTF-8.
    QVERIFY(runCalc(dir.path(), {"--infilter=CSV:44,34,76", "--convert-to", "xlsx", "--outdir", dir.path(), csv}));
    const QString path = dir.filePath("names.xlsx");
    {
        xlsx::Workbook workbook;
        QString error;
        QVERIFY2(workbook.load(path, &error), qPrintable(error));
        const xlsx::Worksheet* sheet = workbook.sheetByTitle("names");
        QVERIFY(sheet);
        // text() and number() take the column first and the row second. So (4, 1) is the
        // birth-date heading, and (4, 2) is the number 4 from the row of column numbers.
        QCOMPARE(sheet->text(4, 1), QStringLiteral("Дата рождения"));
        QCOMPARE(sheet->text(4, 2), QStringLiteral("4"));
        double number = 0;
        QVERIFY(sheet->number(4, 2, &number)); // the column numbers are number cells
    }
    probe.setExcelPath(path);
    edit("le_Sheet", "names");
    check("rb_SpFIO");
    edit("le_SpF", "1");
    edit("le_SpI", "2");
    edit("le_SpO", "3");
    edit("le_SpD", "4");
    // The start row is left at its default of 1, so the heading rows and the blank row do reach
    // the tool.
    QCOMPARE(probe.widget<QLineEdit>("le_StartIndex")->text(), QStringLiteral("1"));
    setFields({"cb_AddENP", "cb_AddSMO"});
    int lookups = 0;
    DayLog::setSink([&](const std::string& line) {
        log << QString::fromStdString(line);
        if (line.rfind("::getHumanByMEVRA", 0) == 0)
            ++lookups;
    });
    probe.run();
    // A person whose birth date cell says it is not known is no heading.
    QCOMPARE(probe.message(), QString::fromUtf8(ExcelTool::kDoneCsv) + ExcelTool::failedSummary(1));
    QCOMPARE(log.filter("could not be checked"),
             QStringList{"Row 6: could not be checked: the birth date 'дата рождения не указана' cannot be read"});
    // The rows that are no persons are asked for nobody; the blank one as before.
    QCOMPARE(lookups, 3);
    // There are six lines, one per row. Every row except СИДОРОВ writes ";0;" unless its person is
    // found; СИДОРОВ, whose date could not be read, writes ";;".
    QCOMPARE(fileBytes(dir.filePath("names_out.csv")),
             QByteArray(";0;\n;0;\n9754910848000001;97002;\n;0;\n;0;\n;;\n"));

    // With every lookup failing, the rows counted are the three persons.
    failEveryLookup(dir.filePath("names_out.csv"), 3);

    // A person whose birth date cannot be read stays counted; headings and
    // column numbers are no persons.
    QVERIFY(!ExcelTool::notAPerson("ИВАНОВ", "ИВАН", "ИВАНОВИЧ", "не указана"));
    QVERIFY(!ExcelTool::notAPerson("ИВАНОВ", "ИВАН", "ИВАНОВИЧ", "1 мая 1980"));
    QVERIFY(!ExcelTool::notAPerson("ИВАНОВ", "ИВАН", "", "дата неизвестна"));
    QVERIFY(ExcelTool::notAPerson("ФИО", "", "", "Д.р."));
    QVERIFY(ExcelTool::notAPerson("Фамилия", "Имя", "Отчество", "Дата рождения"));
    QVERIFY(ExcelTool::notAPerson("2", "3", "", "5"));
    QVERIFY(!ExcelTool::notAPerson("СИДОРОВ", "СИДОР", "СИДОРОВИЧ", "Дата рожд. неизв."));
    QVERIFY(!ExcelTool::notAPerson("ВОЛКОВ", "И.", "", "дата рождения не указана"));
    QVERIFY(ExcelTool::notAPerson("Фамилия, имя, отчество", "", "", "Число, месяц, год рождения"));
    QVERIFY(ExcelTool::notAPerson("", "", "", "рождения")); // the second row of a two-row heading
    QVERIFY(ExcelTool::notAPerson("Ф", "И", "О", "ДР"));
    QVERIFY(ExcelTool::notAPerson("№", "ФИО", "", "Дата рождения"));
    QVERIFY(ExcelTool::notAPerson("Last name", "First name", "Middle name", "Born"));
    QVERIFY(ExcelTool::notAPerson("Ф.И.О. застрахованного", "", "", "Дата рождения"));
    QVERIFY(ExcelTool::notAPerson("ФИО пациента", "", "", "Д.р."));
    // This name starts with the same letters as the heading word ФИО, yet it must still count as a
    // person.
    QVERIFY(!ExcelTool::notAPerson("Фиолетов", "Иван", "", "дата рождения неизвестна"));
}

// ---- the federal register as the source

void TestExcelTool::federalSource()
{
    // The server answers only getPersonDataRequest, with one person and one policy. Any other
    // operation gets HTTP 500, so an unexpected request shows up as a failure.
    FakeFerzl server;
    QVERIFY(server.start());
    FakeFerzlSoap::PersonDataReply reply;
    reply.oip = "OIP-1";
    Person person;
    person.surname = "ИВАНОВ";
    person.firstName = "ИВАН";
    person.patronymic = "ИВАНОВИЧ";
    person.birthDay = "1980-05-01";
    person.gender = 1;
    reply.persons = {person};
    Polis polis;
    polis.enp = "9754910848000001";
    polis.pcyType = "P";
    polis.pcyDateB = "2015-01-01";
    polis.pcyStatus = "1";
    polis.okato = "06000";
    polis.insurfCode = "97001";
    reply.policies = {polis};
    // reply is captured by reference, so the handler builds each answer from its current fields.
    server.setHandler([&reply](const FakeFerzlRequest& r) {
        return r.operation() == "getPersonDataRequest" ? FakeFerzlReply::ok(FakeFerzlSoap::personData(reply, r.requestId()))
                                                      : FakeFerzlReply::http(500, "unexpected");
    });
    probe.federal(server.personLink());

    // The ENP with blanks must reach the server as bare digits, which is checked below.
    makeList(ListWorkbook::textRows({{"9754 9108 4800 0001"}}));
    check("rb_EFERZL");
    setFields({"cb_AddENP", "cb_AddSMO", "cb_AddFIO", "cb_AddCases"});
    // The statement record is cleared just before the run, so the check below sees only this run's
    // SQL.
    SqlSubstitute::clearStatements();
    probe.run();

    QCOMPARE(QString::fromUtf8(fileBytes(dir.filePath("list_out.csv"))),
             QString("9754910848000001;ИВАНОВ;ИВАН;ИВАНОВИЧ;97001;\n"));
    // There is exactly one request for one row, so no retry or second lookup happens.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().field("enp"), QString("9754910848000001"));
    // No case block, and no cases statement, for the federal source.
    for (const SqlSubstitute::Statement& s : SqlSubstitute::statements())
        QVERIFY2(!s.text.contains("doc_cases_from_mo_mtr", Qt::CaseInsensitive), qPrintable(s.text));

    // The federal register failing is not "nobody found": the earlier output stays.
    const QByteArray good = fileBytes(dir.filePath("list_out.csv"));
    // An HTTP 500 for every request makes the only row unchecked, so the previous list_out.csv
    // must stay byte for byte.
    server.setHandler([](const FakeFerzlRequest&) { return FakeFerzlReply::http(500, "Internal Server Error"); });
    probe.run();
    QCOMPARE(probe.message(), "None of the 1 rows could be checked (see the log); "
                                  + QDir(dir.path()).absoluteFilePath("list_out.csv") + " was not written");
    QCOMPARE(fileBytes(dir.filePath("list_out.csv")), good);

    // A link that names no service version sends nothing: no lookup, not
    // "nobody found".
    probe.federal(QStringLiteral("http://127.0.0.1:%1/person").arg(server.port()));
    // No request is sent for this link, yet the outcome is the same as a failed lookup: none of
    // the 1 rows checked, and nothing written.
    probe.run();
    QCOMPARE(probe.message(), "None of the 1 rows could be checked (see the log); "
                                  + QDir(dir.path()).absoluteFilePath("list_out.csv") + " was not written");
    QCOMPARE(fileBytes(dir.filePath("list_out.csv")), good);
}

// ---- refusals before the run

void TestExcelTool::refusals_data()
{
    // An entry with "=" sets a line edit, and a bare name checks a box, as parsed in refusals().
    QTest::addColumn<QStringList>("setup"); // "name=text" for line edits, "name" to check a box
    QTest::addColumn<QString>("message");

    QTest::newRow("read column empty") << QStringList{"le_TargetCol="}
                                       << "The field \"Read column\" is empty: it must hold a number from 1 to "
                                          "16384.";
    // 16384 and 1048576 are the xlsx limits on columns and rows, so each field is refused outside
    // those ranges.
    QTest::newRow("read column 0") << QStringList{"le_TargetCol=0"}
                                   << "The field \"Read column\" must hold a number from 1 to 16384, not \"0\".";
    QTest::newRow("start row empty") << QStringList{"le_StartIndex="}
                                     << "The field \"Start from\" is empty: it must hold a number from 1 to "
                                        "1048576.";
    QTest::newRow("write column empty") << QStringList{"cb_EWriteToSource", "le_EWriteCoumn="}
                                        << "The field \"Write column\" is empty: it must hold a number from 1 to "
                                           "16384.";
    QTest::newRow("name columns empty") << QStringList{"rb_SpFIO"}
                                        << "The field \"FIO+DR columns: surname\" is empty: it must hold a number "
                                           "from 1 to 16384.";
    QTest::newRow("birth date column negative")
        << QStringList{"rb_SpFIO", "le_SpF=1", "le_SpI=2", "le_SpO=3", "le_SpD=-4"}
        << "The field \"FIO+DR columns: birth date\" must hold a number from 1 to 16384, not \"-4\".";
    // "2." has a column but an empty word part, so the first-name field is refused as empty.
    QTest::newRow("single-cell word missing")
        << QStringList{"rb_SpFIO", "cb_ESingleCell", "le_SpF=2.1", "le_SpI=2.", "le_SpO=2.3", "le_SpD=4"}
        << "The field \"FIO+DR columns: first name (word)\" is empty: it must hold a number from 1 to 16384.";
}

void TestExcelTool::refusals()
{
    QFETCH(QStringList, setup);
    QFETCH(QString, message);
    makeList(ListWorkbook::textRows({{"9754910848000001"}}));
    // Entries run in order, so a radio button or box is checked before the fields that depend on
    // it are edited.
    for (const QString& s : setup) {
        const int eq = s.indexOf('=');
        if (eq < 0)
            check(s.toLatin1().constData());
        else
            edit(s.left(eq).toLatin1().constData(), s.mid(eq + 1));
    }
    // The statement record is cleared just before the run, so the check below proves a refusal
    // sends no SQL.
    SqlSubstitute::clearStatements();
    probe.run();
    QCOMPARE(probe.message(), message);
    QVERIFY(probe.state() != "PROCESSING");
    QVERIFY(!QFile::exists(dir.filePath("list_out.csv")));
    // A refused form stops before any database work and before the output file is created.
    QVERIFY(SqlSubstitute::statements().isEmpty());
}

// ---- the checks before the run and their messages

void TestExcelTool::messages()
{
    // No file picked yet.
    probe.setExcelPath(QString());
    // An empty path is rejected before any workbook is opened.
    probe.run();
    QCOMPARE(probe.message(), QString("File not found?!"));

    // The sheet title is compared exactly.
    makeList(ListWorkbook::textRows({{"9754910848000001"}}));
    // The title differs from "Лист1" only in the case of its first letter, and that is enough to
    // refuse it.
    edit("le_Sheet", "лист1");
    probe.run();
    QCOMPARE(probe.message(), QString("Spreadsheet not found."));
    QVERIFY(log.contains("Excel spreadsheet not found"));
    QVERIFY(!QFile::exists(dir.filePath("list_out.csv")));

    // Cases asked for without the cases database.
    edit("le_Sheet", "Лист1");
    check("cb_AddCases");
    // The cases database is closed while cb_AddCases is on, so the run must refuse instead of
    // writing lines without their cases.
    probe.disconnectCases();
    probe.run();
    QCOMPARE(probe.message(), QString("PUOMP DB is not connected \n so impossible to process \n nothing to do"));

    // The regional register closed, whichever source.
    probe.disconnectRegister();
    // With both databases now closed and cases still asked for, the register message is the one
    // shown.
    probe.run();
    QCOMPARE(probe.message(), QString("SMEV DB is not connected \n so impossible to get data \n nothing to do"));
    QVERIFY(probe.state() != "PROCESSING");
    QVERIFY(!QFile::exists(dir.filePath("list_out.csv")));
}

void TestExcelTool::unreadableWorkbook()
{
    // The file is written by hand so that it cannot be opened as a workbook.
    const QString path = dir.filePath("list.xlsx");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a workbook");
    f.close();
    probe.setExcelPath(path);
    // The expected message comes from xlsx::Workbook::load itself, so the test follows its
    // wording.
    xlsx::Workbook reference;
    QString expected;
    QVERIFY(!reference.load(path, &expected));
    QVERIFY(!expected.isEmpty());

    check("cb_EWriteToSource");
    edit("le_EWriteCoumn", "2");
    probe.run();
    // The loader's error is shown unchanged as the run's message.
    QCOMPARE(probe.message(), expected);
    QVERIFY(probe.state() != "PROCESSING");
    QVERIFY(probe.busyButtonEnabled());
    // Write-back was on, yet the unreadable file must stay byte for byte as it was.
    QCOMPARE(fileBytes(path), QByteArray("not a workbook"));
}

void TestExcelTool::unwritableOutput()
{
    makeList(ListWorkbook::textRows({{"9754910848000001"}}));
    // A folder where the output file should go.
    QVERIFY(QDir(dir.path()).mkdir("list_out.csv"));
    // The output cannot be created where a folder already has its name, so the run must fail.
    probe.run();
    const QString name = QDir(dir.path()).absoluteFilePath("list_out.csv");
    // Only the start of the message is fixed. The system's reason follows the colon.
    QVERIFY2(probe.message().startsWith("Cannot write file " + name + ": "), qPrintable(probe.message()));
    QCOMPARE(probe.state(), QString("IDLE"));
    QVERIFY(probe.busyButtonEnabled());
}

void TestExcelTool::saveFails()
{
    const QString path = makeList(ListWorkbook::textRows({{"9754910848000001"}}));
    check("cb_EWriteToSource");
    edit("le_EWriteCoumn", "2");
    // While the run looks the row up, the workbook's place becomes a folder:
    // the save cannot put the new workbook there.
    DayLog::setSink([&](const std::string& line) {
        // This sink swaps the workbook for a folder at the moment of the lookup, after the tool
        // has already loaded it. So the failure happens at save time, not at load.
        log << QString::fromStdString(line);
        // The first lookup is the only one, since the list has a single row.
        if (line.rfind("::getHumanByMEVRA", 0) == 0) {
            QFile::remove(path);
            QDir(dir.path()).mkdir("list.xlsx");
        }
    });
    // A failed save must not report "Done!", and its message must name the workbook.
    probe.run();
    QVERIFY2(probe.message().contains("list.xlsx"), qPrintable(probe.message()));
    QVERIFY(probe.message() != "Done! \n");
    QCOMPARE(probe.state(), QString("IDLE"));
    // The folder is still there, so the run did not remove it to save the workbook.
    QVERIFY(QFileInfo(path).isDir());
}

// ---- closing the window during a run

void TestExcelTool::stopKeepsRowsDone()
{
    // There are four rows. The window closes at the second lookup, so rows 3 and 4 are never
    // reached.
    makeList(ListWorkbook::textRows({{kKozlovaEnp}, {"1111222233334444"}, {"9754910848000001"}, {"9753920843000012"}}));
    int lookups = 0;
    // closeAtLine closes the window when the named log line appears for the second time, and
    // counts those lines in lookups.
    TestWindow::closeAtLine(window.get(), &log, "::getHumanByMEVRA", 2, &lookups);
    probe.run();
    // No lookup follows the one during which the window closed.
    QCOMPARE(lookups, 2);
    // The lines of the rows done so far are kept; busy mode is left.
    QCOMPARE(fileBytes(dir.filePath("list_out.csv")), QByteArray("97002;\n0;\n"));
    QCOMPARE(probe.state(), QString("IDLE"));
}

// Closing the window after rows whose lookups all failed: no row was
// checked, and the earlier output stays.
void TestExcelTool::stopAfterFailedRows()
{
    // A first, undisturbed run writes good output that the stopped run below must leave alone.
    makeList(ListWorkbook::textRows({{kKozlovaEnp}, {"9754910848000001"}, {"9753920843000012"}}));
    probe.run();
    // These bytes are what the stopped run must leave in place.
    const QByteArray good = fileBytes(dir.filePath("list_out.csv"));
    // With every person lookup failing, the two rows reached before the window closes are both
    // unchecked.
    SqlSubstitute::failStatements("dbo\\.people", -1, "Communication link failure", "08S01");
    int lookups = 0;
    // The window closes during the second lookup, so exactly two rows are counted as reached.
    TestWindow::closeAtLine(window.get(), &log, "::getHumanByMEVRA", 2, &lookups);
    probe.run();
    QCOMPARE(lookups, 2);
    QCOMPARE(fileBytes(dir.filePath("list_out.csv")), good);
    // The window is closing, so the none-checked message goes to the log. The count is the 2 rows
    // reached, not the 3 in the list.
    QVERIFY(log.contains("None of the 2 rows could be checked (see the log); "
                         + QDir(dir.path()).absoluteFilePath("list_out.csv") + " was not written"));
    QCOMPARE(probe.state(), QString("IDLE"));
}

// Closing the window in the middle of a write-back run must leave the workbook unsaved.
void TestExcelTool::stopLeavesWorkbook()
{
    const QString path = makeList(ListWorkbook::textRows({{kKozlovaEnp}, {"9754910848000001"}}));
    // These bytes are what the stopped run must leave in place.
    const QByteArray before = fileBytes(path);
    check("cb_EWriteToSource");
    edit("le_EWriteCoumn", "2");
    // The window closes at the very first lookup, so nothing is saved.
    DayLog::setSink([&](const std::string& line) {
        log << QString::fromStdString(line);
        if (line.rfind("::getHumanByMEVRA", 0) == 0)
            window->close();
    });
    probe.run();
    QCOMPARE(fileBytes(path), before);
    QCOMPARE(probe.state(), QString("IDLE"));
}

// ---- a device that fails in the middle of the run

void TestExcelTool::failedWriteMidRun()
{
    // Row 3 holds just "1" and is only reached if writing does not stop the run.
    const QString path = makeList(ListWorkbook::textRows({{kKozlovaEnp}, {"9754910848000001"}, {"1"}}));
    xlsx::Workbook workbook;
    QString error;
    QVERIFY2(workbook.load(path, &error), qPrintable(error));
    xlsx::Worksheet* sheet = workbook.sheetByTitle("Лист1");
    QVERIFY(sheet);

    // A default Form must pass readForm, so the defaults alone give a runnable ENP run.
    ExcelTool::Form form;
    QString refusal;
    // This test calls the tool without a window: readForm, then run() on a loaded sheet, with the
    // lookups and the output device supplied here.
    const std::optional<ExcelTool::Options> options = ExcelTool::readForm(form, &refusal);
    QVERIFY2(options, qPrintable(refusal));
    int lookups = 0;
    ExcelTool::Lookups lookups_;
    // Every row's lookup gives a person with insurer 97002, so every written line is "97002;\n".
    lookups_.person = [&lookups](const ExcelTool::RowQuery&, bool*) {
        ++lookups;
        Human* h = new Human;
        h->setSMO(97002);
        return h;
    };
    // The first line is 7 bytes and fits in 8. The second would bring the total to 14, so that
    // write fails and the run stops before row 3.
    RefusingDevice device(8); // room for the first line only
    // The write error is passed back as the outcome text, and no further lookup is made.
    const ExcelTool::RunResult result = ExcelTool::run(*options, *sheet, lookups_, &device, {});
    QCOMPARE(result.outcome.status, ExcelTool::Outcome::Failed);
    QCOMPARE(result.outcome.text, QString("No space left on device"));
    // The device ends up holding just the first line, with nothing of the second.
    QCOMPARE(device.written, QByteArray("97002;\n"));
    // Two lookups: row 2 was looked up before its line failed to write, and row 3 was never looked
    // up.
    QCOMPARE(lookups, 2);
    // cannotWriteText puts the file name and the device's reason into the message that
    // unwritableOutput expects.
    QCOMPARE(ExcelTool::cannotWriteText("/x/list_out.csv", result.outcome.text),
             QString("Cannot write file /x/list_out.csv: No space left on device"));
}

// ---- the row's lookup values, without a sheet

void TestExcelTool::rowQueryWords()
{
    // rowQuery is called with a cell reader instead of a sheet, so the splitting of words can be
    // checked on its own.
    ExcelTool::Form form;
    form.kind = ExcelTool::IdKind::Names;
    form.singleCell = true;
    // Column 3, word 2. "А  Б" has two blanks, so its words are "А", "" and "Б".
    form.surnameColumn = "3.2";
    form.firstNameColumn = "3.5"; // beyond the words: empty
    form.patronymicColumn = "3";  // column 3, word 3
    form.birthDateColumn = "1";
    form.fields.lpu = true;
    QString refusal;
    std::optional<ExcelTool::Options> options = ExcelTool::readForm(form, &refusal);
    QVERIFY2(options, qPrintable(refusal));
    // Only columns 1 and 3 have text. Any other column reads as an empty string.
    const QMap<int, QString> row = {{1, "09.09.9999"}, {3, "А  Б"}};
    // rowQuery reads each cell through the given function, so no workbook is involved.
    ExcelTool::RowQuery q = ExcelTool::rowQuery(*options, [&row](int c) { return row.value(c); });
    QVERIFY(q.lookUp);
    QCOMPARE(q.kind, IdentyType::FIO);
    QCOMPARE(q.sF, std::string(""));  // two blanks: an empty second word
    QCOMPARE(q.sI, std::string(""));
    QCOMPARE(q.sO, std::string("Б"));
    // A day-first date is turned into year-month-day before the lookup, even in year 9999.
    QCOMPARE(q.sDR, std::string("9999-09-09"));
    QVERIFY(!q.noAtt);
    QVERIFY(!q.cases);

    // The federal source has no single-cell mode: the columns are plain.
    form.source = ExcelTool::Source::Federal;
    // Plain column numbers are valid here, because the federal source reads whole cells.
    form.surnameColumn = "3";
    form.firstNameColumn = "3";
    options = ExcelTool::readForm(form, &refusal);
    QVERIFY2(options, qPrintable(refusal));
    q = ExcelTool::rowQuery(*options, [&row](int c) { return row.value(c); });
    // The whole cell text, with its two blanks, is used as the surname.
    QCOMPARE(q.sF, std::string("А  Б"));

    // Only the last extension of the file name is replaced. Dots in the folder name or earlier in
    // the file name stay.
    QCOMPARE(ExcelTool::outputName("/data/list.v2.xlsx"), QString("/data/list.v2_out.csv"));
    QCOMPARE(ExcelTool::outputName("/data/list"), QString("/data/list_out.csv"));
    QCOMPARE(ExcelTool::outputName("/data.v2/list"), QString("/data.v2/list_out.csv"));
    // The blanks around the date are trimmed and the day-first date is turned into year-month-day.
    QCOMPARE(ExcelTool::lookupDate(" 01.05.1980 "), std::string("1980-05-01"));
    // A date that cannot be read is passed on unchanged.
    QCOMPARE(ExcelTool::lookupDate("1 мая"), std::string("1 мая"));
    // One reader of dates for both tools.
    const QList<QPair<QString, QDate>> dates = {
        {"1980-05-01", QDate(1980, 5, 1)}, {"01.05.1980", QDate(1980, 5, 1)}, {"1.5.1980", QDate(1980, 5, 1)},
        {"01051980", QDate(1980, 5, 1)},   {"01/05/1980", QDate(1980, 5, 1)}, {"29.02.1992", QDate(1992, 2, 29)},
        {"29.02.1991", QDate()},           {"1980-5-1x", QDate()},            {"19800501", QDate()},
        {"", QDate()}};
    // 29.02.1991 is rejected because 1991 has no 29 February. Eight bare digits are read
    // day-first, so "01051980" is accepted while "19800501" is not.
    for (const auto& d : dates)
        QVERIFY2(ExcelTool::cellDate(d.first) == d.second, qPrintable(d.first));
}

QTEST_MAIN(TestExcelTool)
#include "tst_exceltool.moc"
