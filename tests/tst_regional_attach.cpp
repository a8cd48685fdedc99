// Attach and detach in the regional register through the window's slots,
// against the SQL Server substitute over a fresh sample register for every
// case: the register's rows before and after, the result and the log lines.
#include "app/mainwindow.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Gives the tests one place to reach MainWindow's register connection and its attach and detach
// slots. Its w starts null and is set in initTestCase, so no method may be called before that.
struct MainWindowProbe {
    MainWindow* w;
    // init calls this once per case, right after pointing the register at a new file. Closing any
    // earlier connection first means each case works on its own file and not on the previous
    // case's.
    void connectRegister()
    {
        w->disconnectSMEV();
        w->serverSMEV = "srz-server";
        w->connectSMEV("clerk", "secret");
    }
    bool registerOpen() const { return w->dbSMEV.isOpen(); }
    // The data rows never vary the fourth argument (1) or the seventh ("2024-01-01"), so they are
    // fixed here. The remaining six arguments come from the row's args column in order: date,
    // method, code, doctor, subdivision, area.
    bool attach(const std::string& enp, const std::string& date, int method, const std::string& lpu,
                const std::string& doctor, const std::string& subdiv, const std::string& area)
    {
        return w->attachHumanByEnp(enp, date, method, 1, lpu, doctor, "2024-01-01", subdiv, area);
    }
    // change() picks between these two overloads by whether the row's args column is empty. The
    // one-argument form is what the "default date is today" row tests.
    bool detach(const std::string& enp, const std::string& date) { return w->detachHumanByEnp(enp, date); }
    bool detach(const std::string& enp) { return w->detachHumanByEnp(enp); }
};

namespace {

// TestWindow::enter fixes the window's clock at 9:00 on this day. Every expected close date
// '14.06.2024', and every new history row's LPUDT 2024-06-14, comes from it and not from the date
// the row passes in.
const QDate kToday(2024, 6, 14);
// Ivanov is person 1, kDead person 2 and kNeverAttached person 12, matching the person column of
// the rows that use them.
const char* const kIvanov = "9754910848000001";
const char* const kDead = "9776940839000002";
const char* const kNeverAttached = "9753920843000012";
// Person 9: the open attachment (history row 10) names 970099, which dbo.LPU lacks.
const char* const kUnknownLpu = "9747930837000009";
// Same layout as a State::history entry:
// ID|LPU|LPUAUTO|LPUDT|LPUDX|DISTRICT|SS_DOCTOR|SUBDIV|LPU_CONF|KATEG. Here an empty SS_DOCTOR
// shows as nothing and a NULL SUBDIV shows as NULL.
const QString kUnknownLpuOpen = QStringLiteral("10|970099|1|2020-01-01|NULL|0||NULL|1|1");
// The error text the substitute gives a statement that matches a failing pattern. Every expected
// error line in the rows ends with it.
const QString kFail = QStringLiteral("Simulated failure of the statement. QODBC3: Unable to execute statement");

// Ivanov (person 1) as the sample has him: a closed attachment to 970003 and
// the current one to 970001 (history row 2).
const QString kIvanovClosed = QStringLiteral("1|970003|1|2015-03-01|2021-02-01|0||NULL|1|1");
const QString kIvanovOpen = QStringLiteral("2|970001|1|2021-02-01|NULL|0||NULL|1|1");
// Layout of State::people: LPU|LPUAUTO|LPUDT|LPUDX|SS_DOCTOR|LPUUCH, taken from Ivanov's row in
// people before any change.
const QString kIvanovPeople = QStringLiteral("970001|1|2021-02-01|NULL|NULL|NULL");

// Matches the line getHumanByMEVRA logs for an ENP lookup: the ENP, noAtt as 0, then the four
// empty name and date fields, each preceded by a space.
QString call(const QString& enp)
{
    return "::getHumanByMEVRA(std::string " + enp + " 0    )";
}
// Pass found=false when the people select returns no one or fails. In those cases no attachment
// read follows, so the getAttachInfoByMEVRA line is left out.
QStringList lookupLines(const QString& enp, bool found = true)
{
    QStringList lines{call(enp), "select * from dbo.people where (ENP='" + enp + "' )"};
    if (found)
        lines << QStringLiteral("::getAttachInfoByMEVRA(std::string s)");
    return lines;
}

// Keeps SQL NULL apart from the empty string when rows are compared as text. For example, an empty
// SS_DOCTOR is an empty field between two bars, while a NULL SUBDIV reads NULL.
QString text(const QVariant& v) { return v.isNull() ? QStringLiteral("NULL") : v.toString(); }

} // namespace

// Runs every change row on a new copy of the sample register. It compares the slot's result, the
// exact log, and both tables before and after the call.
class TestRegionalAttach : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void change_data();
    void change();

private:
    // The person's history rows and person-row attachment columns, and every
    // other row of both tables.
    struct State {
        // One entry per HISTLPU row of the person, in ID order, formatted as described for
        // kUnknownLpuOpen.
        QStringList history;
        // Stays empty if the people table has no row with the person's ID.
        QString people;
        // Rows of every other person from both tables, prefixed with the table name. Change uses
        // it to check that no other row is touched.
        QStringList others;
    };
    State state(int personId);

    // Filled with the window's log lines through TestWindow::enter, and cleared in init so each
    // case sees only its own lines.
    QStringList log;
    // Holds every case's register file and is removed with the test object.
    QTemporaryDir dir;
    QString path;
    // Counts up so each case gets a new file name: srz1.sqlite, srz2.sqlite, and so on. No case
    // opens a file an earlier case changed.
    int fileNumber = 0;
    std::unique_ptr<MainWindow> window;
    MainWindowProbe probe{nullptr};
};

// The clock and log are set up first, then the SQL substitute is installed, and only then is the
// window created. The probe points at that window until cleanupTestCase destroys it.
void TestRegionalAttach::initTestCase()
{
    QVERIFY(TestWindow::enter(dir, QDateTime(kToday, QTime(9, 0)), &log));
    SqlSubstitute::install();
    window = std::make_unique<MainWindow>();
    probe.w = window.get();
}

void TestRegionalAttach::init()
{
    // A fresh register for every case.
    path = dir.filePath(QStringLiteral("srz%1.sqlite").arg(++fileNumber));
    QString error;
    // On failure, QVERIFY2 ends init with the error text, and the row is not run.
    QVERIFY2(TestWindow::useSampleRegister(path, &error), qPrintable(error));
    probe.connectRegister();
    QVERIFY(probe.registerOpen());
    // Failure patterns and the statement list are cleared after connecting. This keeps the
    // connect's statements out of the checks at the end of change(), and stops one case's failing
    // pattern from reaching the next.
    SqlSubstitute::clearFailures();
    SqlSubstitute::clearStatements();
    log.clear();
}

void TestRegionalAttach::cleanupTestCase()
{
    // The window is destroyed before TestWindow::leave tears down what enter set up.
    window.reset();
    TestWindow::leave();
}

// Reads the file through its own QSQLITE connection named "state", not through the window's
// connection. If the file does not open, it returns an empty State, which makes change's check on
// before.others fail.
TestRegionalAttach::State TestRegionalAttach::state(int personId)
{
    State s;
    {
        // The inner block ends the lives of db and q before removeDatabase is called. Qt expects
        // no QSqlDatabase or QSqlQuery to use a connection when it is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("state"));
        db.setDatabaseName(path);
        if (!db.open())
            return s;
        QSqlQuery q(db);
        // PID (index 1) and OID (index 11) are selected but left out of the person's own rows. For
        // other persons' rows they are appended, so a change to either one still shows.
        q.exec("select ID, PID, LPU, LPUAUTO, LPUDT, LPUDX, DISTRICT, SS_DOCTOR, SUBDIV, LPU_CONF, KATEG, OID "
               "from HISTLPU order by ID");
        while (q.next()) {
            QStringList cols;
            // The indexes skip 1 (PID) and 11 (OID), which gives the ten-field history layout used
            // by the expected rows.
            for (int i : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10})
                cols << text(q.value(i));
            if (q.value(1).toInt() == personId)
                s.history << cols.join('|');
            else
                s.others << "HISTLPU " + cols.join('|') + "|" + text(q.value(1)) + "|" + text(q.value(11));
        }
        // Every column of the other persons' rows.
        q.exec("select * from people order by ID");
        // The query is select *, so the ID column is found by name. Every column of another
        // person's row goes into others.
        const int id = q.record().indexOf("ID");
        while (q.next()) {
            QStringList cols;
            for (int i = 0; i < q.record().count(); ++i)
                cols << text(q.value(i));
            if (q.value(id).toInt() != personId) {
                s.others << "people " + cols.join('|');
                continue;
            }
            QStringList mine;
            // Only these six columns of the person's own row are kept, in the order that
            // kIvanovPeople and the people column expect.
            for (const char* name : {"LPU", "LPUAUTO", "LPUDT", "LPUDX", "SS_DOCTOR", "LPUUCH"})
                mine << text(q.value(q.record().indexOf(name)));
            s.people = mine.join('|');
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("state"));
    return s;
}

// Each row names one slot call, the statements forced to fail, the expected result, and the
// expected log and rows afterwards.
void TestRegionalAttach::change_data()
{
    QTest::addColumn<QString>("op");          // "attach" or "detach"
    QTest::addColumn<QString>("enp");
    QTest::addColumn<QStringList>("args");    // attach: date, method, code, doctor, subdivision, area; detach: date
    QTest::addColumn<QString>("failing");     // statements that fail (pattern)
    QTest::addColumn<int>("person");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("lines");   // after the call line
    QTest::addColumn<QStringList>("history"); // the person's history rows after
    QTest::addColumn<QString>("people");      // the person row's attachment columns after

    // The close that every change of Ivanov's organisation sends first: his open history row 2
    // gets LPUDX set to kToday, written as dd.MM.yyyy.
    const QString close = QStringLiteral("update dbo.HISTLPU set LPUDX=convert(datetime,'14.06.2024') where id=2 ");
    // In the first row, the args {"2024-06-01","2","970002","123-456-789 01","5","12"} become
    // VALUES(1,'970002',2,convert(datetime,'14.06.2024'),null,1,12,'12345678901',5,1). PID is 1,
    // method 2 goes to LPUAUTO, the start date is today, the area 12 goes to DISTRICT, the doctor
    // keeps only its digits, and SUBDIV is 5. The new history row gets ID 26.
    const QString insertHead =
        QStringLiteral("insert into dbo.HISTLPU (PID,LPU,LPUAUTO,LPUDT,LPUDX,LPU_CONF,DISTRICT,SS_DOCTOR,SUBDIV,KATEG) ");

    // ---- attach
    QTest::newRow("attach: new organisation")
        << "attach" << kIvanov << QStringList{"2024-06-01", "2", "970002", "123-456-789 01", "5", "12"} << "" << 1
        << true
        << lookupLines(kIvanov) + QStringList{close, insertHead + "VALUES(1,'970002',2,convert(datetime,'14.06.2024'),"
                                                                  "null,1,12,'12345678901',5,1)"}
        << QStringList{kIvanovClosed, "2|970001|1|2021-02-01|2024-06-14|0||NULL|1|1",
                       "26|970002|2|2024-06-14|NULL|12|12345678901|5|1|1"}
        << "970002|2|2024-06-14|NULL|12345678901|NULL";
    // The code is the one already open, so no close and no insert happen. Row 2 is updated in
    // place with doctor 12345678901, DISTRICT 7, and SUBDIV NULL for the empty subdivision. The
    // person row keeps LPUDT 2021-02-01 and takes SS_DOCTOR and LPUUCH 7.
    QTest::newRow("attach: same organisation updates doctor and area")
        << "attach" << kIvanov << QStringList{"2024-06-01", "3", "970001", "12345678901", "", "7"} << "" << 1 << true
        << lookupLines(kIvanov) + QStringList{"Request type: Update",
                                               "update dbo.HISTLPU set SS_DOCTOR='12345678901',DISTRICT=7,SUBDIV=NULL "
                                               "where id=2 "}
        << QStringList{kIvanovClosed, "2|970001|1|2021-02-01|NULL|7|12345678901|NULL|1|1"}
        << "970001|1|2021-02-01|NULL|12345678901|7";
    // Person 12 has no open history row, so the close line is logged with nothing after id=. The
    // last check in change() requires every sent statement to succeed. The empty area becomes
    // DISTRICT 0, the empty subdivision NULL, and the ten-digit doctor an empty string.
    QTest::newRow("attach: no current attachment, empty area and subdivision, short doctor SNILS")
        << "attach" << kNeverAttached << QStringList{"2024-06-01", "1", "970001", "1234567890", "", ""} << "" << 12
        << true
        << lookupLines(kNeverAttached) +
               QStringList{"update dbo.HISTLPU set LPUDX=convert(datetime,'14.06.2024') where id= ",
                           insertHead + "VALUES(12,'970001',1,convert(datetime,'14.06.2024'),null,1,0,'',NULL,1)"}
        << QStringList{"26|970001|1|2024-06-14|NULL|0||NULL|1|1"} << "970001|1|2024-06-14|NULL||NULL";
    // A death date only adds the warning line. Person 2's open row 3 is still closed, the new row
    // 26 is inserted, and the slot returns true.
    QTest::newRow("attach: a dead person is attached with a warning")
        << "attach" << kDead << QStringList{"2024-06-01", "1", "970001", "", "", ""} << "" << 2 << true
        << lookupLines(kDead) + QStringList{"Warning: this guy is dead",
                                             "update dbo.HISTLPU set LPUDX=convert(datetime,'14.06.2024') where id=3 ",
                                             insertHead + "VALUES(2,'970001',1,convert(datetime,'14.06.2024'),null,1,"
                                                          "0,'',NULL,1)"}
        << QStringList{"3|970002|1|2010-01-01|2024-06-14|0||NULL|1|1", "26|970001|1|2024-06-14|NULL|0||NULL|1|1"}
        << "970001|1|2024-06-14|NULL||NULL";
    // The close was logged before the insert failed, yet both history rows and the person row end
    // as they began. The if (!result) check in change() demands the same of every row that expects
    // false.
    QTest::newRow("attach: failing insert leaves nothing changed")
        << "attach" << kIvanov << QStringList{"2024-06-01", "2", "970002", "", "", ""} << "^insert into dbo\\.HISTLPU"
        << 1 << false
        << lookupLines(kIvanov) + QStringList{close,
                                               insertHead + "VALUES(1,'970002',2,convert(datetime,'14.06.2024'),null,"
                                                            "1,0,'',NULL,1)",
                                               "Error insert new attach record: " + kFail}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // The person-row update comes after both history statements. When it fails, neither the close
    // of row 2 nor the new row is kept.
    QTest::newRow("attach: failing person update leaves nothing changed")
        << "attach" << kIvanov << QStringList{"2024-06-01", "2", "970002", "", "", ""} << "^update dbo\\.PEOPLE" << 1
        << false
        << lookupLines(kIvanov) + QStringList{close,
                                               insertHead + "VALUES(1,'970002',2,convert(datetime,'14.06.2024'),null,"
                                                            "1,0,'',NULL,1)",
                                               "Error update the PEOPLE record: " + kFail}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // A failed close is the last statement logged; the insert is never logged.
    QTest::newRow("attach: failing close stops the attach")
        << "attach" << kIvanov << QStringList{"2024-06-01", "2", "970002", "", "", ""}
        << "^update dbo\\.HISTLPU set LPUDX" << 1 << false
        << lookupLines(kIvanov) + QStringList{close, "Error closing/updating exists attach record: " + kFail}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // On the same-organisation path, a failing person update also drops the in-place update of row
    // 2. This time SUBDIV=4, because a number was given.
    QTest::newRow("attach: same organisation, failing person update leaves nothing changed")
        << "attach" << kIvanov << QStringList{"2024-06-01", "3", "970001", "12345678901", "4", "7"}
        << "^update dbo\\.PEOPLE" << 1 << false
        << lookupLines(kIvanov) + QStringList{"Request type: Update",
                                               "update dbo.HISTLPU set SS_DOCTOR='12345678901',DISTRICT=7,SUBDIV=4 "
                                               "where id=2 ",
                                               "Error update the PEOPLE record: " + kFail}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // The log shows the code with its apostrophe, and 970'04 is stored as it was typed. The checks
    // at the end of change() still require that no statement text contains an apostrophe.
    QTest::newRow("attach: apostrophe stays a value")
        << "attach" << kIvanov << QStringList{"2024-06-01", "2", "970'04", "", "", ""} << "" << 1 << true
        << lookupLines(kIvanov) + QStringList{close, insertHead + "VALUES(1,'970'04',2,convert(datetime,'14.06.2024'),"
                                                                  "null,1,0,'',NULL,1)"}
        << QStringList{kIvanovClosed, "2|970001|1|2021-02-01|2024-06-14|0||NULL|1|1",
                       "26|970'04|2|2024-06-14|NULL|0||NULL|1|1"}
        << "970'04|2|2024-06-14|NULL||NULL";
    // The register holds area and subdivision as whole numbers: other text
    // is refused in words before anything is sent.
    QTest::newRow("attach: an area that is no number")
        << "attach" << kIvanov << QStringList{"2024-06-01", "2", "970002", "", "", "0 --"} << "" << 1 << false
        << lookupLines(kIvanov) + QStringList{"Error attach: The area must be a whole number, not '0 --'; nothing was changed."}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // The refusal comes after the person lookup but before any change statement, and the whole
    // given text is quoted in the message.
    QTest::newRow("attach: a subdivision given as its federal identifier")
        << "attach" << kIvanov << QStringList{"2024-06-01", "2", "970002", "", "1.2.643.5.1.13.13.12.2.97.9703.0.9703", "4"}
        << "" << 1 << false
        << lookupLines(kIvanov) + QStringList{"Error attach: The subdivision must be a whole number, not "
                                               "'1.2.643.5.1.13.13.12.2.97.9703.0.9703'; nothing was changed."}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // The same check applies on the same-organisation path, before the in-place update would be
    // sent.
    QTest::newRow("attach: same organisation, a subdivision that is no number")
        << "attach" << kIvanov << QStringList{"2024-06-01", "2", "970001", "", "1 or 1=1", "3"} << "" << 1 << false
        << lookupLines(kIvanov) + QStringList{"Error attach: The subdivision must be a whole number, not '1 or 1=1'; "
                                               "nothing was changed."}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // The select returns no one, so no attachment line is logged. The person column 1 only chooses
    // whose rows state() compares, and Ivanov's rows must stay as they were.
    QTest::newRow("attach: person not found")
        << "attach" << "0000000000000000" << QStringList{"2024-06-01", "2", "970002", "", "", ""} << "" << 1 << false
        << lookupLines("0000000000000000", false) + QStringList{"Error attach: guy not found"}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // A failing people select is logged with code 50000 and then reported as "guy not found". The
    // slot does not tell the caller whether the read failed or the person is missing.
    QTest::newRow("attach: failing lookup is not an attach")
        << "attach" << kIvanov << QStringList{"2024-06-01", "2", "970002", "", "", ""} << "from dbo\\.people" << 1
        << false
        << lookupLines(kIvanov, false) + QStringList{"Error retrive people info: 50000 " + kFail,
                                                      "Error attach: guy not found"}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // The pattern matches the attachment read. Both the lookup's own error and the attach's error
    // are logged, and no change statement follows.
    QTest::newRow("attach: failing attachment read stops the attach")
        << "attach" << kIvanov << QStringList{"2024-06-01", "2", "970002", "", "", ""} << "dbo\\.LPU li" << 1 << false
        << lookupLines(kIvanov) + QStringList{"Error retrive attachement info: " + kFail,
                                               "Error reading the current attachment: " + kFail}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // Lookup shows person 9 with no attachment, because 970099 is missing from LPU. Attach still
    // finds open row 10 and closes it before inserting row 26.
    QTest::newRow("attach: open attachment to an organisation missing from LPU is closed")
        << "attach" << kUnknownLpu << QStringList{"2024-06-01", "2", "970002", "", "", ""} << "" << 9 << true
        << lookupLines(kUnknownLpu) + QStringList{"update dbo.HISTLPU set LPUDX=convert(datetime,'14.06.2024') where id=10 ",
                                                   insertHead + "VALUES(9,'970002',2,convert(datetime,'14.06.2024'),"
                                                                "null,1,0,'',NULL,1)"}
        << QStringList{"10|970099|1|2020-01-01|2024-06-14|0||NULL|1|1", "26|970002|2|2024-06-14|NULL|0||NULL|1|1"}
        << "970002|2|2024-06-14|NULL||NULL";
    // The given code equals row 10's 970099, so row 10 is updated in place. In the person row,
    // which held NULLs, only SS_DOCTOR (empty) and LPUUCH (3) change.
    QTest::newRow("attach: same organisation missing from LPU updates the open row")
        << "attach" << kUnknownLpu << QStringList{"2024-06-01", "1", "970099", "", "", "3"} << "" << 9 << true
        << lookupLines(kUnknownLpu) + QStringList{"Request type: Update",
                                                   "update dbo.HISTLPU set SS_DOCTOR='',DISTRICT=3,SUBDIV=NULL where id=10 "}
        << QStringList{"10|970099|1|2020-01-01|NULL|3||NULL|1|1"} << "NULL|NULL|NULL|NULL||3";
    // The pattern matches the separate read of the open history row. Its failure alone is logged,
    // and nothing is sent.
    QTest::newRow("attach: failing read of the open history row stops the attach")
        << "attach" << kUnknownLpu << QStringList{"2024-06-01", "2", "970002", "", "", ""}
        << "from dbo\\.HISTLPU l where" << 9 << false
        << lookupLines(kUnknownLpu) + QStringList{"Error reading the current attachment: " + kFail}
        << QStringList{kUnknownLpuOpen} << "NULL|NULL|NULL|NULL|NULL|NULL";
    // With no code, or no date in the next row, only the entry line that change() prepends is
    // logged. No lookup runs.
    QTest::newRow("attach: no organisation code")
        << "attach" << kIvanov << QStringList{"2024-06-01", "2", "", "", "", ""} << "" << 1 << false << QStringList()
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    QTest::newRow("attach: no date")
        << "attach" << kIvanov << QStringList{"", "2", "970002", "", "", ""} << "" << 1 << false << QStringList()
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;

    // ---- detach
    QTest::newRow("detach: default date is today")
        << "detach" << kIvanov << QStringList() << "" << 1 << true << lookupLines(kIvanov) + QStringList{close}
        << QStringList{kIvanovClosed, "2|970001|1|2021-02-01|2024-06-14|0||NULL|1|1"}
        << "970001|1|2021-02-01|2024-06-14|NULL|NULL";
    // The given date reaches convert() as written, and SQLite stores 2024-05-31. The next row's
    // dd.MM.yyyy form ends in the same stored value.
    QTest::newRow("detach: yyyy-MM-dd from the Attachment tab")
        << "detach" << kIvanov << QStringList{"2024-05-31"} << "" << 1 << true
        << lookupLines(kIvanov) +
               QStringList{"update dbo.HISTLPU set LPUDX=convert(datetime,'2024-05-31') where id=2 "}
        << QStringList{kIvanovClosed, "2|970001|1|2021-02-01|2024-05-31|0||NULL|1|1"}
        << "970001|1|2021-02-01|2024-05-31|NULL|NULL";
    QTest::newRow("detach: dd.MM.yyyy")
        << "detach" << kIvanov << QStringList{"31.05.2024"} << "" << 1 << true
        << lookupLines(kIvanov) +
               QStringList{"update dbo.HISTLPU set LPUDX=convert(datetime,'31.05.2024') where id=2 "}
        << QStringList{kIvanovClosed, "2|970001|1|2021-02-01|2024-05-31|0||NULL|1|1"}
        << "970001|1|2021-02-01|2024-05-31|NULL|NULL";
    // The close is logged, but the error says it was "not sent". The rows stay unchanged, and no
    // failed statement appears in the substitute's list.
    QTest::newRow("detach: unreadable date")
        << "detach" << kIvanov << QStringList{"2024-13-45"} << "" << 1 << false
        << lookupLines(kIvanov) +
               QStringList{"update dbo.HISTLPU set LPUDX=convert(datetime,'2024-13-45') where id=2 ",
                           "Error closing/updating exists attach record: not sent: '2024-13-45' is not a date (dates are written "
                           "as dd.MM.yyyy or yyyy-MM-dd)"}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // Person 12 has nothing open, so the detach ends with an error after the lookup, and no
    // statement is logged.
    QTest::newRow("detach: no current attachment")
        << "detach" << kNeverAttached << QStringList() << "" << 12 << false
        << lookupLines(kNeverAttached) +
               QStringList{"Error detach: the person has no current attachment to close"}
        << QStringList() << "NULL|NULL|NULL|NULL|NULL|NULL";
    // Row 10 is closed even though LPU lacks 970099. The person row, all NULL before, takes LPU
    // 970099, LPUAUTO 1 and LPUDX today, while LPUDT stays NULL.
    QTest::newRow("detach: organisation missing from LPU")
        << "detach" << kUnknownLpu << QStringList() << "" << 9 << true
        << lookupLines(kUnknownLpu) + QStringList{"update dbo.HISTLPU set LPUDX=convert(datetime,'14.06.2024') where id=10 "}
        << QStringList{"10|970099|1|2020-01-01|2024-06-14|0||NULL|1|1"} << "970099|1|NULL|2024-06-14|NULL|NULL";
    // When the attachment read fails, the detach sends no close.
    QTest::newRow("detach: failing attachment read closes nothing")
        << "detach" << kIvanov << QStringList() << "dbo\\.LPU li" << 1 << false
        << lookupLines(kIvanov) + QStringList{"Error retrive attachement info: " + kFail,
                                               "Error reading the current attachment: " + kFail}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // The close is logged, yet row 2 stays open after the person update fails.
    QTest::newRow("detach: failing person update leaves nothing changed")
        << "detach" << kIvanov << QStringList() << "^update dbo\\.PEOPLE" << 1 << false
        << lookupLines(kIvanov) + QStringList{close, "Error update the PEOPLE record: " + kFail}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
    // An empty ENP logs only the call line and the "guy not found" error; no select is made.
    QTest::newRow("detach: person not found")
        << "detach" << "" << QStringList() << "" << 1 << false
        << QStringList{"::getHumanByMEVRA(std::string  0    )", "Error attach: guy not found"}
        << QStringList{kIvanovClosed, kIvanovOpen} << kIvanovPeople;
}

// Takes a snapshot, forces the failures, calls the slot, then compares the result, the log, the
// rows, and the statements the substitute saw.
void TestRegionalAttach::change()
{
    QFETCH(QString, op);
    QFETCH(QString, enp);
    QFETCH(QStringList, args);
    QFETCH(QString, failing);
    QFETCH(int, person);
    QFETCH(bool, result);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, history);
    QFETCH(QString, people);

    const State before = state(person);
    // An empty before.others means state() could not read the file, so the case stops here instead
    // of comparing nothing.
    QVERIFY(!before.others.isEmpty());
    if (!failing.isEmpty())
        SqlSubstitute::failStatements(failing, -1);

    bool ok = false;
    if (op == "attach") {
        ok = probe.attach(enp.toStdString(), args[0].toStdString(), args[1].toInt(), args[2].toStdString(),
                          args[3].toStdString(), args[4].toStdString(), args[5].toStdString());
        // The data rows list only the lines after the slot's own entry line, which is added here
        // for each operation.
        lines.prepend(QStringLiteral("::attachHumanByEnp(void)"));
    } else {
        ok = args.isEmpty() ? probe.detach(enp.toStdString()) : probe.detach(enp.toStdString(), args[0].toStdString());
        lines.prepend(QStringLiteral("::detachHumanByEnp(void)"));
    }
    QCOMPARE(ok, result);
    QCOMPARE(log, lines);

    const State after = state(person);
    QCOMPARE(after.history, history);
    QCOMPARE(after.people, people);
    // No other person's rows change, whatever the values hold.
    QCOMPARE(after.others, before.others);
    // Whenever the slot reports false, the person's history and person row must be exactly as
    // before, whatever statements were logged.
    if (!result) {
        QCOMPARE(after.history, before.history);
        QCOMPARE(after.people, before.people);
    }
    // Values travel bound, never in the statement text.
    for (const SqlSubstitute::Statement& st : SqlSubstitute::statements()) {
        // The statement text the substitute received must hold no quote and no "--". This holds
        // even for rows whose log shows values written into the SQL.
        QVERIFY2(!st.text.contains('\''), qPrintable(st.text));
        QVERIFY2(!st.text.contains("--"), qPrintable(st.text));
    }
    // A close without an attachment id is never sent.
    for (const SqlSubstitute::Statement& st : SqlSubstitute::statements())
        QVERIFY2(st.ok || !failing.isEmpty(), qPrintable(st.text + " " + st.error));
}

QTEST_MAIN(TestRegionalAttach)
#include "tst_regional_attach.moc"
