// A person's paid cases: the query against a small cases database, the CSV
// table, and the export through the window.
#include "app/mainwindow.h"
#include "model/identytype.h"
#include "model/records.h"
#include "registers/cases.h"
#include "support/testfiles.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"

#include <QBuffer>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Reaches MainWindow members directly (server name, connection, message box) so tests can connect,
// export and read results without going through dialogs. w stays null until initTestCase sets it.
struct MainWindowProbe {
    MainWindow* w;
    template <class T>
    T* widget(const char* name) const { return TestWindow::child<T>(w, name); }
    // Sets the server name, then connects with fixed test credentials.
    void connectCases(const std::string& server)
    {
        w->serverPUOMP = server;
        w->connectPUOMP("clerk", "secret");
    }
    void disconnectCases() { w->disconnectPUOMP(); }
    bool casesOpen() const { return w->dbPUOMP.isOpen(); }
    QString message() const { return w->messageBox.text(); }
    void setMessage(const QString& text) { w->messageBox.setText(text); }
    std::vector<Case> getCases(IdentyType kind, const std::string& s, bool* ok)
    {
        // The four empty strings stand for surname, first name, patronymic and birth date, so this
        // helper only suits kinds keyed by s alone.
        return w->getCases(kind, s, "", "", "", "", ok);
    }
    void exportCases(IdentyType kind, const std::string& s, const std::string& sF = "", const std::string& sI = "",
                     const std::string& sO = "", const std::string& sDR = "")
    {
        w->exportCases(kind, s, sF, sI, sO, sDR);
    }
    QString state() const;
};

// The l_state label shows the window's mode; the tests expect "IDLE" or "PROCESSING" there.
QString MainWindowProbe::state() const { return widget<QLabel>("l_state")->text(); }

namespace {

// Two persons. ПЕТРОВ has paid cases by OPLATA_OTCHET (1) and by STATUS (2
// while OPLATA_OTCHET is NULL), cases that are not paid (0, 3, nothing), two
// rows that read alike (collapsed into one), and a case billed by the old
// policy number only. СМИРНОВА has no patronymic; her SNILS is held in the
// dashed form, ПЕТРОВ's as digits.
const char* const kCasesScript = R"(
INSERT INTO REF_MO (ID, CODEST, TITLE) VALUES (1, '970001', 'ПОЛИКЛИНИКА №1'), (2, '970002', 'БОЛЬНИЦА №2');
INSERT INTO REF_SMO (ID, CODE, TITLE) VALUES (1, '97002', 'СК');
INSERT INTO REF_USLMEDHELP (ID, CODE, TITLE) VALUES (1, 3, 'Амбулаторно'), (2, 1, 'Стационарно');
INSERT INTO REF_MKB (ID, CODEST, TITLE) VALUES (1, 'J06.9', 'ОРВИ'), (2, 'I10', 'Гипертензия');
INSERT INTO REF_PROFMEDHELP (ID, CODE, TITLE) VALUES (1, '97', 'терапии'), (2, '29', 'кардиологии');
INSERT INTO REF_PATIENTS (ID, FAM, IM, OT, BIRTHDAY, SNILS) VALUES
    (1, 'ПЕТРОВ', 'ПЁТР', 'ПЕТРОВИЧ', '1975-03-14', '12345678901'),
    (2, 'СМИРНОВА', 'ОЛЬГА', NULL, '1992-02-29', '123-456-789 02');
INSERT INTO DOC_REESTR_FROM_MO_MTR (ID, MO, SMO, TITLE, NUMBER, DATEDOC) VALUES
    (1, 1, 1, 'Реестр 1', '15', '2024-02-10'), (2, 2, 1, 'Реестр 2', '27', '2024-04-08');
INSERT INTO DOC_Z_CASES_FROM_MO_MTR (ID, DATE_Z_1, DATE_Z_2, SUMP) VALUES
    (1, '2024-01-10', '2024-01-20', 12345.67),
    (2, '2024-03-01', '2024-03-12', 1234567.89),
    (3, '2024-03-15', '2024-03-15', 800),
    (4, '2024-05-02', '2024-05-03', 300),
    (5, '2024-05-04', '2024-05-04', 200),
    (6, '2024-06-01', '2024-06-02', 0.05),
    (7, '2024-07-01', '2024-07-01', 100),
    (8, '2024-01-15', '2024-01-16', 500);
INSERT INTO DOC_CASES_FROM_MO_MTR (ID, REESTR_FROM_MO_MTR, Z_CASES_FROM_MO_MTR, PATIENT, USLMEDHELP, PROFMEDHELP,
    DS_OSN, SNPOLIS, NPOLIS, NUMBER, NHISTORY, DATE_IN_CASE, DATEDOC, OPLATA_OTCHET, STATUS) VALUES
    (1, 1, 1, 1, 1, 1, 1, '7700000000000001', NULL, '15', 'H1', '2024-01-10', '2024-02-10', 1, NULL),
    (2, 2, 2, 1, 2, 2, 2, '7700000000000001', NULL, '27', 'H2', '2024-03-01', '2024-04-08', NULL, 2),
    (3, 2, 3, 1, 1, 1, 1, '7700000000000001', NULL, '27', 'H3', '2024-03-15', '2024-04-08', 0, 1),
    (4, 2, 4, 1, 1, 1, 1, '7700000000000001', NULL, '27', 'H4', '2024-05-02', '2024-04-08', NULL, 3),
    (5, 2, 5, 1, 1, 1, 1, '7700000000000001', NULL, '27', 'H5', '2024-05-04', '2024-04-08', NULL, NULL),
    (6, 1, 6, 1, 1, 1, 1, '7700000000000001', NULL, '15', 'H6', '2024-06-01', '2024-02-10', 2, NULL),
    (7, 1, 6, 1, 1, 1, 1, '7700000000000001', NULL, '15', 'H6', '2024-06-01', '2024-02-10', 2, NULL),
    (8, 1, 7, 1, 1, 1, 1, NULL, '1100000001', '15', 'H7', '2024-07-01', '2024-02-10', 1, NULL),
    (9, 1, 8, 2, 1, 1, 2, '7700000000000002', NULL, '15', 'H8', '2024-01-15', '2024-02-10', 1, NULL);
)";

// Eight columns, each ended by ";" (the last one too), then a newline. Every case line below
// follows the same order.
const std::string kHeader = "Дата начала лечения;Дата окончания лечения;Условия оказания;Профиль;Код МКБ;"
                            "Медицинская организация;Оплаченная сумма;Номер счета;\n";
// Case row 1, paid by OPLATA_OTCHET = 1.
const std::string kCase1 = "2024-01-10;2024-01-20;Амбулаторно;терапии;J06.9;ПОЛИКЛИНИКА №1;12345.67;15;\n";
// Case row 2: OPLATA_OTCHET is NULL, so STATUS 2 decides, and the sum is printed in full as
// 1234567.89.
const std::string kCase2 = "2024-03-01;2024-03-12;Стационарно;кардиологии;I10;БОЛЬНИЦА №2;1234567.89;27;\n";
// Case rows 6 and 7 read alike, so they give this single line.
const std::string kCase6 = "2024-06-01;2024-06-02;Амбулаторно;терапии;J06.9;ПОЛИКЛИНИКА №1;0.05;15;\n";
// Case row 8, which holds only the old policy number (NPOLIS) and no SNPOLIS.
const std::string kCase8 = "2024-07-01;2024-07-01;Амбулаторно;терапии;J06.9;ПОЛИКЛИНИКА №1;100;15;\n";
// Case row 9, the only case of СМИРНОВА, with diagnosis I10.
const std::string kCase9 = "2024-01-15;2024-01-16;Амбулаторно;терапии;I10;ПОЛИКЛИНИКА №1;500;15;\n";

} // namespace

// One window, one cases database and one connection serve every test. initTestCase builds them,
// and init resets what a single test can change.
class TestCases : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void query_data();
    void query();
    void csvLines();

    void exportWritesFile();
    void exportWithoutCases();
    void exportFailedQuery();
    void exportUnwritableFile();
    void exportSlashInValue();
    void exportRefusals();
    void button_data();
    void button();
    void buttonSnilsBothForms_data();
    void buttonSnilsBothForms();
    void buttonNotConnected();

private:
    // Log lines collected through TestWindow::enter. The export tests look for exact entries here.
    QStringList log;
    // Exports are written into this folder, and the sample database lives here too.
    QTemporaryDir dir;
    QString dbPath;
    std::unique_ptr<MainWindow> window;
    MainWindowProbe probe{nullptr};
};

void TestCases::initTestCase()
{
    // Fixes the clock at 2024-08-01 09:00 and routes log lines into log.
    QVERIFY(TestWindow::enter(dir, QDateTime(QDate(2024, 8, 1), QTime(9, 0)), &log));

    dbPath = dir.filePath("puomp.sqlite");
    QString error;
    QVERIFY2(SampleRegister::createEmptyCases(dbPath, &error), qPrintable(error));
    // The script fills the reference tables, the two persons and their cases described above.
    QVERIFY2(SampleRegister::runScript(dbPath, QString::fromUtf8(kCasesScript), QDate(2024, 8, 1), &error),
             qPrintable(error));

    // The substitute is installed and pointed at the file before the window exists and connects.
    // connectCases then opens that file under the window's "PUOMP" connection, which query() later
    // reuses.
    SqlSubstitute::install();
    SqlSubstitute::setDatabaseFile("PUOMP_DATA_YK", dbPath);
    window = std::make_unique<MainWindow>();
    probe.w = window.get();
    probe.connectCases("puomp-server");
    QVERIFY(probe.casesOpen());
}

// Clears the log, planned failures, recorded statements and the message. It also deletes every
// Cases_* file or folder, since some tests leave folders in place, so each test sees only its own
// export.
void TestCases::init()
{
    log.clear();
    SqlSubstitute::clearFailures();
    SqlSubstitute::clearStatements();
    probe.setMessage(QString());
    for (const QFileInfo& entry : QDir(dir.path()).entryInfoList({"Cases_*"}, QDir::Files | QDir::Dirs))
        QVERIFY(entry.isDir() ? QDir(entry.filePath()).removeRecursively() : QFile::remove(entry.filePath()));
}

void TestCases::cleanupTestCase()
{
    // The window goes before TestWindow::leave, while the environment it was built in still
    // exists.
    window.reset();
    TestWindow::leave();
}

// ---- the query and the table, without a window

void TestCases::query_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("values"); // s, sF, sI, sO, sDR
    QTest::addColumn<bool>("runs");
    QTest::addColumn<QByteArray>("csv");

    // Builds the expected bytes: the header followed by the given case lines.
    auto csv = [](std::initializer_list<std::string> lines) {
        std::string text = kHeader;
        for (const std::string& l : lines)
            text += l;
        return QByteArray::fromStdString(text);
    };
    // SNPOLIS matches cases 1–7. Case 3 (OPLATA_OTCHET 0), case 4 (STATUS 3) and case 5 (neither
    // set) are not paid, and cases 6 and 7 collapse into one line.
    QTest::newRow("ENP: paid cases, duplicates collapsed")
        << int(IdentyType::ENP) << QStringList{"7700000000000001", "", "", "", ""} << true
        << csv({kCase1, kCase2, kCase6});
    QTest::newRow("POLIS matches the old policy number column")
        << int(IdentyType::POLIS) << QStringList{"1100000001", "", "", "", ""} << true << csv({kCase8});
    QTest::newRow("ENP does not match the old policy number column")
        << int(IdentyType::ENP) << QStringList{"1100000001", "", "", "", ""} << true << csv({});
    // The SNILS is found through the patient, so case 8, billed by the old policy number, is
    // included as well.
    QTest::newRow("SNILS through the patient")
        << int(IdentyType::SNILS) << QStringList{"12345678901", "", "", "", ""} << true
        << csv({kCase1, kCase2, kCase6, kCase8});
    QTest::newRow("name and birth date")
        << int(IdentyType::FIO) << QStringList{"", "ПЕТРОВ", "ПЁТР", "ПЕТРОВИЧ", "1975-03-14"} << true
        << csv({kCase1, kCase2, kCase6, kCase8});
    QTest::newRow("name, wrong birth date")
        << int(IdentyType::FIO) << QStringList{"", "ПЕТРОВ", "ПЁТР", "ПЕТРОВИЧ", "1975-03-15"} << true << csv({});
    // With a patronymic given, 9999-09-09 removes the birth date from the condition, so all four
    // cases of ПЕТРОВ come back.
    QTest::newRow("name, birth date 9999-09-09 drops it")
        << int(IdentyType::FIO) << QStringList{"", "ПЕТРОВ", "ПЁТР", "ПЕТРОВИЧ", "9999-09-09"} << true
        << csv({kCase1, kCase2, kCase6, kCase8});
    QTest::newRow("without patronymic")
        << int(IdentyType::FIO) << QStringList{"", "СМИРНОВА", "ОЛЬГА", "", "1992-02-29"} << true << csv({kCase9});
    // Without a patronymic the same date is compared as written and matches nobody.
    QTest::newRow("without patronymic, 9999-09-09 is compared")
        << int(IdentyType::FIO) << QStringList{"", "СМИРНОВА", "ОЛЬГА", "", "9999-09-09"} << true << csv({});
    // For these four rows buildQuery gives no statement at all, so nothing is run.
    QTest::newRow("DUL has no statement") << int(IdentyType::DUL) << QStringList{"4510|123456|14", "", "", "", ""}
                                          << false << QByteArray();
    QTest::newRow("OIP has no statement") << int(IdentyType::OIP) << QStringList{"1000000001", "", "", "", ""}
                                          << false << QByteArray();
    QTest::newRow("empty ENP") << int(IdentyType::ENP) << QStringList{"", "", "", "", ""} << false << QByteArray();
    QTest::newRow("name without birth date")
        << int(IdentyType::FIO) << QStringList{"", "ПЕТРОВ", "ПЁТР", "ПЕТРОВИЧ", ""} << false << QByteArray();
}

void TestCases::query()
{
    QFETCH(int, kind);
    QFETCH(QStringList, values);
    QFETCH(bool, runs);
    QFETCH(QByteArray, csv);

    // The result tests false when there is nothing to run; otherwise it is dereferenced to reach
    // the statement.
    const auto statement = Cases::buildQuery(IdentyType(kind), values[0].toStdString(), values[1].toStdString(),
                                             values[2].toStdString(), values[3].toStdString(),
                                             values[4].toStdString());
    QCOMPARE(bool(statement), runs);
    if (!runs)
        return;
    QVERIFY2(statement->problem().isEmpty(), qPrintable(statement->problem()));

    // The window's connection, opened in initTestCase against the sample database.
    const QSqlDatabase db = QSqlDatabase::database("PUOMP");
    const Cases::QueryResult result = Cases::run(db, *statement);
    QVERIFY2(result.ok, qPrintable(result.errorText));

    // The CSV is written to memory so the exact bytes can be compared.
    QBuffer out;
    QVERIFY(out.open(QIODevice::WriteOnly));
    QVERIFY(Cases::writeCsv(out, result.cases));
    QCOMPARE(out.data(), csv);
}

// The patronymic is empty, so no condition is built for it (hence the double space in the pasted
// text). Only surname, first name and birth date are bound: 3 values.
void TestCases::csvLines()
{
    // The statement reads with its values in place; the values are bound.
    const auto byName = Cases::buildQuery(IdentyType::FIO, "", "О'НИЛ", "ЭНН", "", "1975-03-14");
    QVERIFY(byName);
    QVERIFY(QString::fromStdString(byName->pasted())
                .endsWith("p.fam = 'О'НИЛ' and p.im = 'ЭНН'  and p.birthday = '1975-03-14' and  "
                          "coalesce(a.oplata_otchet, a.status ) in (1,2)"));
    // The name appears only in the pasted text, never in the text that is sent.
    QVERIFY(!byName->preparedText().contains("НИЛ"));
    QCOMPARE(byName->boundValues().size(), 3);
    // A quote in a value is only a value: the statement still runs.
    const Cases::QueryResult result = Cases::run(QSqlDatabase::database("PUOMP"), *byName);
    QVERIFY2(result.ok, qPrintable(result.errorText));
    QVERIFY(result.cases.empty());

    Case c;
    c.date_z_1 = "2024-01-01";
    c.usl = "a;b";
    // 123456750 kopecks is 1234567.50, written as 1234567.5 with no trailing zero. An empty Money
    // is written as 0.
    c.sump = Money::fromKopecks(123456750);
    // The value "a;b" is written unchanged, so its ";" shows up inside the line.
    QCOMPARE(QString::fromStdString(Cases::csvLine(c)), QString("2024-01-01;;a;b;;;;1234567.5;;"));
    c.sump = Money();
    QCOMPARE(QString::fromStdString(Cases::csvLine(c)), QString("2024-01-01;;a;b;;;;0;;"));
}

// ---- the export through the window

void TestCases::exportWritesFile()
{
    // The older, longer file checks that the export replaces the whole file: comparing all the
    // bytes would catch a leftover tail.
    QFile old(dir.filePath("Cases_7700000000000001_out.csv"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older export, longer than the new one will be ........................................"
              "........................................................................................"
              "........................................................................................"
              "........................................................................................"
              "........................................................................................");
    old.close();

    probe.exportCases(IdentyType::ENP, "7700000000000001");
    QCOMPARE(fileBytes(dir.filePath("Cases_7700000000000001_out.csv")),
             QByteArray::fromStdString(kHeader + kCase1 + kCase2 + kCase6));
    QCOMPARE(probe.message(), QString(Cases::kDone));
    QCOMPARE(probe.state(), QString("IDLE"));
    QVERIFY(log.contains("::exportCases(std::string 7700000000000001    )"));
    QVERIFY(log.contains("::getCases(std::string 7700000000000001    )"));
    bool logged = false;
    for (const QString& l : log)
        logged = logged || l.endsWith("where a.SNPOLIS = '7700000000000001' and coalesce(a.oplata_otchet, a.status ) in (1,2)");
    QVERIFY2(logged, qPrintable(log.join('\n')));

    // getCases leaves busy mode to its caller.
    bool ok = false;
    QCOMPARE(probe.getCases(IdentyType::ENP, "7700000000000001", &ok).size(), size_t(3));
    QVERIFY(ok);
    // Because getCases leaves the window in PROCESSING, enableButtons is called so later tests
    // start idle.
    QCOMPARE(probe.state(), QString("PROCESSING"));
    probe.w->enableButtons();
}

void TestCases::exportWithoutCases()
{
    // A SNILS that matches nobody still produces a file holding the header only.
    probe.exportCases(IdentyType::SNILS, "99999999999");
    QCOMPARE(fileBytes(dir.filePath("Cases_99999999999_out.csv")), QByteArray::fromStdString(kHeader));
    QCOMPARE(probe.message(), QString(Cases::kDone));

    // The name kind names the file by the surname.
    probe.exportCases(IdentyType::FIO, "", "СМИРНОВА", "ОЛЬГА", "", "1992-02-29");
    QCOMPARE(fileBytes(dir.filePath("Cases_СМИРНОВА_out.csv")), QByteArray::fromStdString(kHeader + kCase9));
}

void TestCases::exportFailedQuery()
{
    const QString path = dir.filePath("Cases_7700000000000001_out.csv");
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("earlier\n");
    old.close();

    // The statement reading doc_cases_from_mo_mtr is made to fail with this message and code "0".
    // The window's message must then carry the database's text.
    SqlSubstitute::failStatements("doc_cases_from_mo_mtr", 1, "Timeout expired", "0");
    probe.exportCases(IdentyType::ENP, "7700000000000001");
    QVERIFY2(probe.message().startsWith("The paid cases could not be read from the cases database; nothing was exported.\n"), qPrintable(probe.message()));
    QVERIFY(probe.message().contains("Timeout expired"));
    QCOMPARE(probe.state(), QString("IDLE"));
    QCOMPARE(fileBytes(path), QByteArray("earlier\n")); // the earlier export stays
    // The failure is logged exactly once.
    QVERIFY(log.filter("Error retrive cases: ").size() == 1);

    SqlSubstitute::failStatements("doc_cases_from_mo_mtr", 1);
    bool ok = true;
    // When the query fails, getCases returns no cases and sets ok to false. busy mode is again
    // left to the caller, hence enableButtons.
    QVERIFY(probe.getCases(IdentyType::ENP, "7700000000000001", &ok).empty());
    QVERIFY(!ok);
    probe.w->enableButtons();
}

void TestCases::exportUnwritableFile()
{
    // A folder in the file's place: nothing can be written there.
    QVERIFY(QDir(dir.path()).mkdir("Cases_7700000000000001_out.csv"));
    probe.exportCases(IdentyType::ENP, "7700000000000001");
    QVERIFY2(probe.message().startsWith("Cannot write file Cases_7700000000000001_out.csv"),
             qPrintable(probe.message()));
    QCOMPARE(probe.state(), QString("IDLE"));
    // The failure is logged once, with the file name, and the folder is left empty: nothing was
    // written inside it.
    QCOMPARE(log.filter("cannot open file ").size(), 1);
    QVERIFY2(log.contains("cannot open file Cases_7700000000000001_out.csv"), qPrintable(log.join('\n')));
    QVERIFY(QFileInfo(dir.filePath("Cases_7700000000000001_out.csv")).isDir());
    QCOMPARE(QDir(dir.filePath("Cases_7700000000000001_out.csv")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList());
}

void TestCases::exportSlashInValue()
{
    // This creates folder Cases_77. If the slashes were kept, "Cases_77/../x_out.csv" would
    // resolve to x_out.csv in the test folder; that file must not appear.
    QVERIFY(QDir(dir.path()).mkpath("Cases_77/.."));
    probe.exportCases(IdentyType::ENP, "77/../x");
    // Each "/" in the value becomes "_" in the file name.
    QCOMPARE(Cases::exportFileName("77/../x", ""), QString("Cases_77_.._x_out.csv"));
    QCOMPARE(fileBytes(dir.filePath("Cases_77_.._x_out.csv")), QByteArray::fromStdString(kHeader));
    QVERIFY(!QFile::exists(dir.filePath("x_out.csv")));
    QCOMPARE(probe.message(), QString(Cases::kDone));

    // For the name kind the surname gives the file name, so "A/B" yields Cases_A_B_out.csv.
    probe.exportCases(IdentyType::FIO, "", "A/B", "C", "", "1975-03-14");
    QVERIFY(QFile::exists(dir.filePath("Cases_A_B_out.csv")));
}

void TestCases::exportRefusals()
{
    // Only DUL gets the kUnsupportedKind message. The next three refusals leave the message as it
    // was, send no statement and write no file.
    probe.exportCases(IdentyType::DUL, "4510|123456|14");
    QCOMPARE(probe.message(), QString::fromUtf8(Cases::kUnsupportedKind));
    probe.setMessage("before");
    probe.exportCases(IdentyType::OIP, "");
    probe.exportCases(IdentyType::ENP, "");
    probe.exportCases(IdentyType::FIO, "", "ПЕТРОВ", "ПЁТР", "ПЕТРОВИЧ", "");
    QCOMPARE(probe.message(), QString("before"));
    QCOMPARE(probe.state(), QString("IDLE"));
    QVERIFY(SqlSubstitute::statements().isEmpty());
    QVERIFY(QDir(dir.path()).entryList({"Cases_*"}).isEmpty());
}

void TestCases::button_data()
{
    // The radio button picks the kind; an empty file means the click exports nothing.
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("file"); // empty: nothing is written

    QTest::newRow("ENP") << "rb_PolisM" << "Cases_7700000000000001_out.csv";
    QTest::newRow("SNILS") << "rb_SnilsM" << "Cases_7700000000000001_out.csv"; // no such SNILS: header only
    QTest::newRow("name") << "rb_InfoFIO" << "Cases_ПЕТРОВ_out.csv";
    QTest::newRow("OIP") << "rb_InfoOip" << "";
    QTest::newRow("DUL") << "rb_InfoDul" << "";
}

void TestCases::button()
{
    QFETCH(QString, radio);
    QFETCH(QString, file);

    // Every input is filled so that each kind finds its own value. le_Manual carries the number
    // for both ENP and SNILS.
    probe.widget<QLineEdit>("le_Manual")->setText("7700000000000001");
    probe.widget<QLineEdit>("le_FAM")->setText("ПЕТРОВ");
    probe.widget<QLineEdit>("le_IM")->setText("ПЁТР");
    probe.widget<QLineEdit>("le_OT")->setText("ПЕТРОВИЧ");
    probe.widget<QDateEdit>("de_InfoDR")->setDate(QDate(1975, 3, 14));
    probe.widget<QRadioButton>(radio.toLatin1().constData())->setChecked(true);
    probe.setMessage("before");

    QTest::mouseClick(probe.widget<QPushButton>("pb_ExportCases"), Qt::LeftButton);

    if (file.isEmpty()) {
        QCOMPARE(probe.message(), QString("before"));
        QVERIFY(QDir(dir.path()).entryList({"Cases_*"}).isEmpty());
        return;
    }
    QCOMPARE(probe.message(), QString(Cases::kDone));
    const QByteArray bytes = fileBytes(dir.filePath(file));
    // As a SNILS, "7700000000000001" matches no patient, so only the header is written. The name
    // matches ПЕТРОВ and includes case 8 as well.
    if (radio == "rb_SnilsM")
        QCOMPARE(bytes, QByteArray::fromStdString(kHeader));
    else if (radio == "rb_PolisM")
        QCOMPARE(bytes, QByteArray::fromStdString(kHeader + kCase1 + kCase2 + kCase6));
    else
        QCOMPARE(bytes, QByteArray::fromStdString(kHeader + kCase1 + kCase2 + kCase6 + kCase8));
}

// Whichever form is typed, the person is found whether the SNILS is stored as digits or in the
// dashed form.
void TestCases::buttonSnilsBothForms_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("csv");
    const QByteArray petrov = QByteArray::fromStdString(kHeader + kCase1 + kCase2 + kCase6 + kCase8);
    const QByteArray smirnova = QByteArray::fromStdString(kHeader + kCase9);
    QTest::newRow("digits, held as digits") << "12345678901" << petrov;
    QTest::newRow("dashed, held as digits") << "123-456-789 01" << petrov;
    QTest::newRow("blanks, held as digits") << "123 456 789 01" << petrov;
    QTest::newRow("digits, held dashed") << "12345678902" << smirnova;
    QTest::newRow("dashed, held dashed") << "123-456-789 02" << smirnova;
}

void TestCases::buttonSnilsBothForms()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, csv);
    probe.widget<QLineEdit>("le_Manual")->setText(typed);
    probe.widget<QRadioButton>("rb_SnilsM")->setChecked(true);
    QTest::mouseClick(probe.widget<QPushButton>("pb_ExportCases"), Qt::LeftButton);
    QCOMPARE(probe.message(), QString(Cases::kDone));
    // The file is named by the text exactly as typed, dashes and blanks included.
    QCOMPARE(fileBytes(dir.filePath("Cases_" + typed + "_out.csv")), csv);
    // Both forms go as bound values.
    const QList<SqlSubstitute::Statement> statements = SqlSubstitute::statements();
    QCOMPARE(statements.size(), 1);
    QVERIFY2(statements[0].text.contains("p.SNILS in (?, ?) "), qPrintable(statements[0].text));
    const QString digits = QString(typed).remove(QRegularExpression("[^0-9]"));
    // Both bound values come from the digits alone: "123 456 789 01" gives "12345678901" and
    // "123-456-789 02" gives "123-456-789 02", so one statement matches either stored form.
    QCOMPARE(statements[0].values,
             (QVariantList{digits, digits.left(3) + "-" + digits.mid(3, 3) + "-" + digits.mid(6, 3) + " " +
                                       digits.mid(9)}));
}

// With the connection closed, the click shows kPuompNotConnected and writes nothing. The
// connection is opened again so that the shared window stays usable.
void TestCases::buttonNotConnected()
{
    probe.disconnectCases();
    probe.widget<QRadioButton>("rb_PolisM")->setChecked(true);
    probe.widget<QLineEdit>("le_Manual")->setText("7700000000000001");
    QTest::mouseClick(probe.widget<QPushButton>("pb_ExportCases"), Qt::LeftButton);
    QCOMPARE(probe.message(), QString::fromUtf8(Cases::kPuompNotConnected));
    QVERIFY(QDir(dir.path()).entryList({"Cases_*"}).isEmpty());
    probe.connectCases("puomp-server");
    QVERIFY(probe.casesOpen());
}

// The window needs a full widget application, unlike the GUI-less main in tst_boundsql.cpp.
QTEST_MAIN(TestCases)
#include "tst_cases.moc"
