// Faults half-way: a device that runs out of room while an output is written,
// and the register failing at each statement of an operation in turn. Every
// such run must end reported as failed, with nothing half-written reported as
// done and no register row changed.
#include "app/mainwindow.h"
#include "model/nsireader.h"
#include "registers/cases.h"
#include "support/failingdevice.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"

#include <QBuffer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

// Gives the tests direct access to the window's register connection and its attach and detach
// calls, so they can be driven without going through the user interface.
struct MainWindowProbe {
    MainWindow* w;
    void connectRegister()
    {
        // Any earlier connection is dropped first, so each call opens a new one rather than
        // reusing the connection made to an earlier register file.
        w->disconnectSMEV();
        w->serverSMEV = "srz-server";
        w->connectSMEV("clerk", "secret");
    }
    bool registerOpen() const { return w->dbSMEV.isOpen(); }
    QSqlDatabase registerDb() const { return w->dbSMEV; }
    bool attach(const std::string& enp, const std::string& lpu)
    {
        // Every argument except the ENP and the organisation code is fixed, so the data rows only
        // vary who is attached and where.
        return w->attachHumanByEnp(enp, "2024-06-01", 2, 1, lpu, "12345678901", "2024-01-01", "5", "12");
    }
    bool detach(const std::string& enp) { return w->detachHumanByEnp(enp); }
};

namespace {

const QDate kToday(2024, 6, 14);
const char* const kIvanov = "9754910848000001"; // attached to 970001
const char* const kNeverAttached = "9753920843000012";

// A null column is written as NULL so that it stays distinct from an empty string when snapshots
// of rows are compared.
QString text(const QVariant& v) { return v.isNull() ? QStringLiteral("NULL") : v.toString(); }

// Builds three cases that differ in sum by one kopeck, in dates and in number; for example, i = 2
// gives date_z_1 "2024-02-03", date_z_2 "2024-02-13" and number "1002".
std::vector<Case> sampleCases()
{
    std::vector<Case> cases;
    for (int i = 0; i < 3; ++i) {
        Case c;
        c.sump = Money::fromKopecks(123456 + i);
        c.mkb = "J06.9";
        c.usl = "B01.047.001";
        c.profil = "97";
        c.date_z_1 = "2024-02-0" + std::to_string(i + 1);
        c.date_z_2 = "2024-02-1" + std::to_string(i + 1);
        c.mo = "970001";
        c.lpu = "Поликлиника №1";
        c.datedoc = "2024-03-01";
        c.number = std::to_string(1000 + i);
        cases.push_back(c);
    }
    return cases;
}

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void failingDevice();
    void nthStatement();
    void casesCsvOutOfRoom();
    void nsiReadFailsHalfWay();
    void registerChangeFailsAtEachStatement_data();
    void registerChangeFailsAtEachStatement();

private:
    // Each call uses a new file (srz1.sqlite, srz2.sqlite, …), so a run that changed or broke one
    // register never affects the next. Failures, recorded statements and the log are cleared after
    // connecting, so the statements of connecting are not counted.
    bool freshRegister();
    // Every row of the two tables that attach and detach change.
    QStringList registerRows();

    // Receives the messages the window logs once TestWindow::enter has been given its address.
    QStringList log;
    QTemporaryDir dir;
    QString path;
    int fileNumber = 0;
    std::unique_ptr<MainWindow> window;
    // Stays null until initTestCase has created the window.
    MainWindowProbe probe{nullptr};
};

void TestFaults::initTestCase()
{
    QVERIFY(TestWindow::enter(dir, QDateTime(kToday, QTime(9, 0)), &log));
    // Installed before the window exists, so the window's register connections are opened with it
    // already in place.
    SqlSubstitute::install();
    window = std::make_unique<MainWindow>();
    probe.w = window.get();
}

void TestFaults::cleanupTestCase()
{
    // The window is destroyed while the test environment is still entered.
    window.reset();
    TestWindow::leave();
}

bool TestFaults::freshRegister()
{
    path = dir.filePath(QStringLiteral("srz%1.sqlite").arg(++fileNumber));
    QString error;
    if (!TestWindow::useSampleRegister(path, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    probe.connectRegister();
    SqlSubstitute::clearFailures();
    SqlSubstitute::clearStatements();
    log.clear();
    return probe.registerOpen();
}

QStringList TestFaults::registerRows()
{
    QStringList rows;
    {
        // Reads the file through its own SQLite connection under a separate name, not through the
        // window's connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rows"));
        db.setDatabaseName(path);
        if (!db.open())
            return {QStringLiteral("cannot open ") + path};
        // Each row is prefixed with its table name, has its columns joined by '|' and is ordered
        // by ID, so comparing two lists shows any row that was changed, added or removed.
        for (const char* table : {"HISTLPU", "people"}) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("select * from %1 order by ID").arg(QLatin1String(table)));
            while (q.next()) {
                QStringList cols{QLatin1String(table)};
                for (int i = 0; i < q.record().count(); ++i)
                    cols << text(q.value(i));
                rows << cols.join('|');
            }
        }
    }
    // Only removed after the scope above has ended, so no QSqlDatabase copy of this connection is
    // still alive.
    QSqlDatabase::removeDatabase(QStringLiteral("rows"));
    return rows;
}

void TestFaults::failingDevice()
{
    // The device takes five bytes: "abc" fits, then only "de" of "defg" is taken, and any later
    // write returns -1.
    FailingDevice out(5);
    QVERIFY(out.open(QIODevice::WriteOnly));
    QCOMPARE(out.write("abc", 3), qint64(3));
    QCOMPARE(out.write("defg", 4), qint64(2)); // a short write first
    QCOMPARE(out.write("h", 1), qint64(-1));
    QVERIFY(out.failed());
    QCOMPARE(out.written(), QByteArray("abcde"));
    QCOMPARE(out.errorString(), QString("No space left on device"));

    // Reading works the same way: the first read returns 4 of the 16 bytes asked for, and the next
    // one fails.
    FailingDevice in(QByteArray("0123456789"), 4);
    QVERIFY(in.open(QIODevice::ReadOnly));
    char buf[16];
    QCOMPARE(in.read(buf, sizeof buf), qint64(4));
    QCOMPARE(in.read(buf, sizeof buf), qint64(-1));
}

void TestFaults::nthStatement()
{
    QVERIFY(freshRegister());
    QSqlDatabase db = probe.registerDb();
    QVERIFY(db.isOpen());
    // Only the second statement fails, with this text and code; counting goes on, so the third and
    // fourth succeed again.
    SqlSubstitute::failNthStatement(2, "Disk full", "1105");
    QStringList outcomes;
    for (int i = 0; i < 4; ++i) {
        QSqlQuery q(db);
        outcomes << (q.exec(QStringLiteral("select count(*) from dbo.PEOPLE")) ? "ok" : q.lastError().databaseText());
    }
    QCOMPARE(outcomes, (QStringList{"ok", "Disk full", "ok", "ok"}));
    // The recorded statements keep the error of the one that failed, at index 1 for the second
    // statement.
    QCOMPARE(SqlSubstitute::statements().at(1).error, QString("Disk full"));

    // Cancelled by clearFailures and by k <= 0.
    SqlSubstitute::failNthStatement(1);
    SqlSubstitute::clearFailures();
    QVERIFY(QSqlQuery(db).exec(QStringLiteral("select 1")));
    SqlSubstitute::failNthStatement(1);
    SqlSubstitute::failNthStatement(0);
    QVERIFY(QSqlQuery(db).exec(QStringLiteral("select 1")));
}

void TestFaults::casesCsvOutOfRoom()
{
    const std::vector<Case> cases = sampleCases();
    QBuffer whole;
    QVERIFY(whole.open(QIODevice::WriteOnly));
    QVERIFY(Cases::writeCsv(whole, cases));
    const QByteArray full = whole.data();
    QVERIFY(full.size() > 100);

    // Out of room at every byte: always reported, never taken for done.
    for (int limit = 0; limit < full.size(); ++limit) {
        FailingDevice out(limit);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QVERIFY2(!Cases::writeCsv(out, cases), qPrintable(QString::number(limit)));
        QCOMPARE(out.written(), full.left(limit));
    }
    // A device exactly as large as the output must take all of it and report success.
    FailingDevice exact(full.size());
    QVERIFY(exact.open(QIODevice::WriteOnly));
    QVERIFY(Cases::writeCsv(exact, cases));
    QCOMPARE(exact.written(), full);
}

void TestFaults::nsiReadFailsHalfWay()
{
    const QByteArray file = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<packet>"
                            "<zap><mcod>460001</mcod><nam_mok>First</nam_mok></zap>"
                            "<zap><mcod>460002</mcod><nam_mok>Second</nam_mok></zap>"
                            "<zap><mcod>460003</mcod><nam_mok>Third</nam_mok></zap></packet>\n";
    // Adding 6, the length of "</zap>", gives the offset just after the second record. The next
    // ten bytes, "<zap><mcod", reach only into the third record's opening tags.
    const int secondEnds = file.indexOf("</zap>", file.indexOf("460002")) + 6;
    std::map<int, std::string> table;
    FailingDevice in(file, secondEnds + 10);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const NsiReadResult r = readNsiNames(in, nsiF032(), table);
    // A read that breaks off is no complete file: the records before stay.
    QVERIFY(!r.complete);
    QVERIFY(!r.error.isEmpty());
    // Only the first two records are complete, so exactly those two are stored.
    QCOMPARE(r.stored, 2);
    QCOMPARE(table.size(), size_t(2));
    QVERIFY(log.last().startsWith("F032 file breaks off at line"));
}

void TestFaults::registerChangeFailsAtEachStatement_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("enp");
    QTest::addColumn<QString>("lpu");
    // Three kinds of attach and one detach; detach takes no organisation, so its lpu is left
    // empty.
    QTest::newRow("attach to another organisation") << "attach" << kIvanov << "970002";
    QTest::newRow("attach to the same organisation") << "attach" << kIvanov << "970001";
    QTest::newRow("attach without a current attachment") << "attach" << kNeverAttached << "970001";
    QTest::newRow("detach") << "detach" << kIvanov << "";
}

void TestFaults::registerChangeFailsAtEachStatement()
{
    QFETCH(QString, op);
    QFETCH(QString, enp);
    QFETCH(QString, lpu);
    // Captures by reference, so every call runs the same operation on the current row's data.
    auto run = [&] {
        return op == "attach" ? probe.attach(enp.toStdString(), lpu.toStdString())
                              : probe.detach(enp.toStdString());
    };

    // The run without a fault: how many statements it takes.
    QVERIFY(freshRegister());
    // Snapshot of the untouched register, which every faulty run must leave as it is.
    const QStringList before = registerRows();
    QVERIFY(!before.isEmpty());
    QVERIFY(run());
    const QStringList changed = registerRows();
    QVERIFY(changed != before);
    // The statements sent by the clean run give the count k runs over below.
    const int count = SqlSubstitute::statements().size();
    QVERIFY(count >= 3);

    // Each statement of the operation is made to fail in turn, on a new register each time,
    // because the clean run has already changed the first one.
    for (int k = 1; k <= count; ++k) {
        QVERIFY(freshRegister());
        QCOMPARE(registerRows(), before);
        SqlSubstitute::failNthStatement(k, "Simulated failure of the statement.");
        const bool ok = run();
        // The message names the failing statement and includes the log, so a failed check shows
        // where the run went wrong.
        const QByteArray where = QByteArray("statement ") + QByteArray::number(k) + " of "
            + QByteArray::number(count) + ": " + log.join('\n').toUtf8();
        QVERIFY2(!ok, where.constData());
        // Nothing changed: the statements before the failing one are rolled back.
        QVERIFY2(registerRows() == before, where.constData());
        // Nothing is sent after the failure.
        const QList<SqlSubstitute::Statement> sent = SqlSubstitute::statements();
        // Exactly k statements sent means the operation stopped at the failing one.
        QVERIFY2(sent.size() == k, where.constData());
        QVERIFY2(!sent.last().ok, where.constData());
    }
    // Failures are cleared so that no pending fault reaches a later test.
    SqlSubstitute::clearFailures();
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
