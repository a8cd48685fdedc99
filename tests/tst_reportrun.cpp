// A report from "Get" to the table: on each of the four connections (the
// SQL substitute for SMEV and PUOMP, the fake QOCI for COD and SMO), the
// connection check, the SQL error path, the transaction that undoes what a
// script changed, the filter, its reset and the column pick, and a window
// closed while a report runs.
#include "app/mainwindow.h"
#include "support/fakeoci.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"
#include "tools/reportmodel.h"
#include "tools/reportworker.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QScopeGuard>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

struct MainWindowProbe {
    MainWindow* w;
    template <class T>
    T* widget(const char* name) const { return TestWindow::child<T>(w, name); }
    void connectAll()
    {
        w->serverSMEV = "srz";
        w->serverPUOMP = "puomp";
        w->serverCOD = "cod.local";
        w->serverSMO = "smo.local";
        w->connectSMEV("clerk", "pw");
        w->connectPUOMP("clerk", "pw");
        w->connectDB("clerk", "pw");
        w->connectSMO("clerk", "pw");
    }
    bool allOpen() const { return w->dbSMEV.isOpen() && w->dbPUOMP.isOpen() && w->dbCOD.isOpen() && w->dbSMO.isOpen(); }
    void closeCases() { w->disconnectPUOMP(); }
    void openCases() { w->connectPUOMP("clerk", "pw"); }
    bool running() const { return w->reportWorker != nullptr; }
    QString message() const { return w->messageBox.text(); }
    void setMessage(const QString& text) { w->messageBox.setText(text); }
    QTableView* view() const { return widget<QTableView>("ReportsView"); }
    QString state() const { return widget<QLabel>("l_state")->text(); }
    void choose(const QString& script) const
    {
        auto* list = widget<QComboBox>("cb_Report");
        const int i = list->findText(script);
        QVERIFY2(i >= 0, qPrintable(script));
        list->setCurrentIndex(i);
    }
    void click(const char* button) const { QTest::mouseClick(widget<QPushButton>(button), Qt::LeftButton); }
    // Presses the button without letting any event run afterwards.
    void press(const char* button) const { widget<QPushButton>(button)->click(); }
};

namespace {

// The visible rows of the table, cells joined by "|".
QStringList shownRows(const QTableView* view)
{
    QStringList rows;
    const QAbstractItemModel* m = view->model();
    if (!m)
        return {"<no model>"};
    while (m->canFetchMore(QModelIndex()))
        const_cast<QAbstractItemModel*>(m)->fetchMore(QModelIndex());
    for (int r = 0; r < m->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < m->columnCount(); ++c)
            cells << m->index(r, c).data().toString();
        rows << cells.join('|');
    }
    return rows;
}

const char* const kClinics = R"(
CREATE TABLE clinics (id INTEGER, name TEXT, year TEXT);
INSERT INTO clinics VALUES (1, 'Больница №1', '2026'), (2, 'ПОЛИКЛИНИКА', '2026'), (3, 'БОЛЬНИЦА детская', '2025'),
    (4, 'больница №2', '2026'), (5, NULL, '2026'), (6, 'Аптека', '2024');
CREATE TABLE q2 (c TEXT, b TEXT, note TEXT);
INSERT INTO q2 VALUES ('c1', 'b1', 'plain'), ('c2', 'b2', 'opens /* here'), ('c3', 'b3', 'closes */ here'),
    ('c4', 'b4', 'two' || char(10) || 'lines');
CREATE TABLE c (n INTEGER);
INSERT INTO c VALUES (1), (2), (3);
CREATE TABLE big (n INTEGER, label TEXT);
WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 1000)
    INSERT INTO big SELECT n, CASE WHEN n % 100 = 0 THEN 'Сотня ' || n ELSE 'row ' || n END FROM k;
)";

// A statement that keeps SQLite busy for half a minute before its one row.
const char kSlow[] = "with k(n) as (select 1 union all select n + 1 from k where n < 100000000) select count(*) from k";

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    f.write(bytes);
}

// Whether a statement of another connection holds the file (SQLite's
// rollback journal: a reader keeps a writer out until its transaction ends).
bool fileInUse(const QString& file)
{
    bool inUse = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "use-check");
        db.setDatabaseName(file);
        db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=0");
        if (db.open()) {
            QSqlQuery q(db);
            inUse = !q.exec("BEGIN EXCLUSIVE");
            if (!inUse)
                q.exec("ROLLBACK");
        }
    }
    QSqlDatabase::removeDatabase("use-check");
    return inUse;
}

int countRows(const QString& file, const QString& table)
{
    int n = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "count-check");
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec("select count(*) from " + table) && q.next())
                n = q.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase("count-check");
    return n;
}

} // namespace

class TestReportRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void eachConnection_data();
    void eachConnection();
    void busyWhileRunning();
    void closedConnection();
    void sqlError();
    void refusedScriptDoesNotRun_data();
    void refusedScriptDoesNotRun();
    void quotedCommentMarks();
    void quoteReadAsTheServerDoes_data();
    void quoteReadAsTheServerDoes();
    void changesAreRolledBack();
    void stopCancelsTheStatement();
    void stopCancelsAnOdbcStatement();
    void workerWithoutWindow();
    void filterAndReset();
    void filterFetchesEverything();
    void filterEdgeCases();
    void closeWhileRunning(); // last: it ends the window

private:
    void get(const QString& script);

    QStringList log;
    QTemporaryDir dir;
    QString puompFile;
    std::unique_ptr<MainWindow> window;
    MainWindowProbe probe{nullptr};
};

void TestReportRun::initTestCase()
{
    QVERIFY(TestWindow::enter(dir, QDateTime(QDate(2026, 3, 5), QTime(9, 0)), &log));
    QString error;
    for (const char* name : {"cod", "smo", "smev", "puomp"}) {
        const QString file = dir.filePath(QString::fromLatin1(name) + ".sqlite");
        const QString script = QStringLiteral("CREATE TABLE src (name TEXT); INSERT INTO src VALUES ('%1');")
                                   .arg(QString::fromLatin1(name))
            + QString::fromUtf8(kClinics);
        QVERIFY2(SampleRegister::runScript(file, script, QDate(2026, 3, 5), &error), qPrintable(error));
    }
    puompFile = dir.filePath("puomp.sqlite");
    SqlSubstitute::install();
    SqlSubstitute::setDatabaseFile("SRZ", dir.filePath("smev.sqlite"));
    SqlSubstitute::setDatabaseFile("PUOMP_DATA_YK", puompFile);
    FakeOci::install();
    FakeOci::serveSqlite("cod.local", dir.filePath("cod.sqlite"));
    FakeOci::serveSqlite("smo.local", dir.filePath("smo.sqlite"));

    QVERIFY(QDir(dir.path()).mkpath("Reports"));
    writeFile(dir.filePath("Reports/cod.sqlm"), "/* $servercod$ */\nselect name from src");
    writeFile(dir.filePath("Reports/smo.sqlm"), "/* $serverSMO$ */\nselect name from src");
    writeFile(dir.filePath("Reports/smev.sqlm"), "-- $serversmev$\nselect name from dbo.src");
    writeFile(dir.filePath("Reports/puomp.sqlm"), "select name from src");
    writeFile(dir.filePath("Reports/clinics.sqlm"),
              "/* Clinics opened by a year */\nselect id, name, year, '$SY$$SM$$SD$' as since from dbo.clinics "
              "order by id");
    writeFile(dir.filePath("Reports/big.sqlm"), "select n, label from big order by n");
    writeFile(dir.filePath("Reports/quotedmarks.sqlm"), "select c, '/*' as a, b, '*/' as z from q2 order by c");
    writeFile(dir.filePath("Reports/notemarks.sqlm"),
              "select c from q2 where note like '%/*%' or note like '%*/%' order by c");
    writeFile(dir.filePath("Reports/execdot.sqlm"), "select 1;\nexec ..sp_who");
    writeFile(dir.filePath("Reports/crlfcomment.sqlm"), "select c from q2 -- every row\r\n/* but */ where c = 'c2'");
    writeFile(dir.filePath("Reports/broken.sqlm"), "select nosuch from clinics");
    writeFile(dir.filePath("Reports/qquote.sqlm"),
              "/**/with x as (select q',' ,'/*' from (select 1 q)) delete from c --*/");
    writeFile(dir.filePath("Reports/crcomment.sqlm"), "/**/with x as (select 1 -- \r/*\n) delete from c --*/");
    writeFile(dir.filePath("Reports/countc.sqlm"), "/**/select count(*) as n from c --*/");
    writeFile(dir.filePath("Reports/slow.sqlm"), kSlow);
    writeFile(dir.filePath("Reports/refused.sqlm"), "update\nclinics set name = 'x'");
    writeFile(dir.filePath("Reports/sneaky.sqlm"),
              "/* the first comment is cut */INSERT/* not a blank */INTO clinics (id, name, year) VALUES (99, 'x', '2000')");

    window = std::make_unique<MainWindow>();
    probe.w = window.get();
    probe.connectAll();
    QVERIFY(probe.allOpen());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void TestReportRun::init()
{
    log.clear();
    probe.setMessage(QString());
    SqlSubstitute::clearFailures();
    if (window) {
        probe.widget<QLineEdit>("le_filterField")->setText("0");
        probe.widget<QLineEdit>("le_Filter")->clear();
    }
}

void TestReportRun::cleanupTestCase()
{
    window.reset();
    FakeOci::reset();
    TestWindow::leave();
}

void TestReportRun::get(const QString& script)
{
    probe.choose(script);
    probe.click("pb_GetReport");
    QTRY_VERIFY(!probe.running());
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
}

void TestReportRun::eachConnection_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("answer");
    QTest::newRow("COD through QOCI") << "cod.sqlm" << "cod";
    QTest::newRow("SMO through QOCI") << "smo.sqlm" << "smo";
    QTest::newRow("SMEV through ODBC") << "smev.sqlm" << "smev";
    QTest::newRow("PUOMP without a tag") << "puomp.sqlm" << "puomp";
}

void TestReportRun::eachConnection()
{
    QFETCH(QString, script);
    QFETCH(QString, answer);
    get(script);
    QCOMPARE(shownRows(probe.view()), QStringList{answer});
    QCOMPARE(probe.view()->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("name"));
    QCOMPARE(log.filter("::").mid(0, 5),
             (QStringList{"::getReport()", "::loadReportScript(" + dir.filePath("Reports/" + script) + ")",
                          "::makeReportExternal()", "::startMakeReport()", "SqlModelMakerAsync::run()"}));
    QVERIFY(log.contains("::applyModel()"));
    QVERIFY(log.contains("::reportPostProcess(void)"));
    // The worker's own connection is gone with it.
    for (const QString& name : QSqlDatabase::connectionNames())
        QVERIFY2(!name.startsWith("report-run"), qPrintable(name));
}

void TestReportRun::busyWhileRunning()
{
    get("clinics.sqlm");
    QVERIFY(probe.view()->model());
    probe.widget<QLineEdit>("le_Filter")->setText("keep me");
    probe.choose("clinics.sqlm");
    probe.press("pb_GetReport");
    // Until the result arrives through the event loop: busy, the old table gone.
    QCOMPARE(probe.state(), QStringLiteral("PROCESSING"));
    QVERIFY(!probe.view()->model());
    QCOMPARE(probe.widget<QProgressBar>("progressBar")->maximum(), 0);
    QVERIFY(!probe.widget<QPushButton>("pb_GetReport")->isEnabled());
    QVERIFY(!probe.widget<QComboBox>("cb_Report")->isEnabled());
    QTRY_VERIFY(!probe.running());
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
    QVERIFY(probe.widget<QPushButton>("pb_GetReport")->isEnabled());
    QCOMPARE(probe.widget<QProgressBar>("progressBar")->maximum(), 100);
    QCOMPARE(probe.widget<QLineEdit>("le_Filter")->text(), QStringLiteral("keep me"));

    // The date macro reached the database; columns fit, the first 30 pixels wider.
    const QStringList rows = shownRows(probe.view());
    QCOMPARE(rows.size(), 6);
    QCOMPARE(rows[0], QStringLiteral("1|Больница №1|2026|20260101"));
    QCOMPARE(rows[4], QStringLiteral("5||2026|20260101"));
    QTableView* view = probe.view();
    for (int c = 0; c < 4; ++c) {
        const int shown = view->columnWidth(c);
        view->resizeColumnToContents(c);
        QCOMPARE(shown, c == 0 ? view->columnWidth(c) + 30 : view->columnWidth(c));
    }
}

void TestReportRun::closedConnection()
{
    get("puomp.sqlm");
    probe.closeCases();
    probe.click("pb_GetReport");
    QVERIFY(!probe.running());
    QCOMPARE(probe.message(), QStringLiteral("PUOMP DB is not connected \n so impossible to request report \n nothing to do"));
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
    QCOMPARE(shownRows(probe.view()), QStringList{"puomp"}); // the table keeps the previous report
    // SMEV is open, yet the script without a tag needs PUOMP.
    probe.openCases();
    QVERIFY(probe.allOpen());
}

void TestReportRun::sqlError()
{
    get("broken.sqlm");
    QCOMPARE(log.filter("SqlModelMakerAsync::").mid(1),
             (QStringList{"SqlModelMakerAsync::select nosuch from clinics",
                          "SqlModelMakerAsync::Invalid column name 'nosuch'."}));
    QVERIFY(probe.view()->model());
    QCOMPARE(probe.view()->model()->rowCount(), 0);
    QCOMPARE(probe.view()->model()->columnCount(), 0);
    QVERIFY(probe.message().isEmpty()); // the user sees the empty table only
    const QStringList busyNames = {"pb_GetReport", "cb_Report", "pb_exportReportToCSV", "pb_PrintReport",
                                   "pb_GetInfo"};
    for (const QString& name : busyNames)
        QVERIFY2(probe.widget<QWidget>(name.toLatin1().constData())->isEnabled(), qPrintable(name));
}

void TestReportRun::refusedScriptDoesNotRun_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("update") << "refused.sqlm";
    QTest::newRow("exec of a name after a dot") << "execdot.sqlm";
}

void TestReportRun::refusedScriptDoesNotRun()
{
    QFETCH(QString, script);
    get("puomp.sqlm");
    log.clear();
    probe.choose(script);
    probe.click("pb_GetReport");
    QVERIFY(!probe.running());
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
    QVERIFY(!log.contains("::makeReportExternal()"));
    QCOMPARE(probe.message(), QStringLiteral("Only select-like commands are allowed. \n so execution was aborted."));
    QCOMPARE(shownRows(probe.view()), QStringList{"puomp"});
}

// Comment marks inside string literals reach the database as written.
void TestReportRun::quotedCommentMarks()
{
    get("quotedmarks.sqlm");
    const QAbstractItemModel* m = probe.view()->model();
    QStringList header;
    for (int c = 0; c < m->columnCount(); ++c)
        header << m->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(header, (QStringList{"c", "a", "b", "z"}));
    QCOMPARE(shownRows(probe.view()),
             (QStringList{"c1|/*|b1|*/", "c2|/*|b2|*/", "c3|/*|b3|*/", "c4|/*|b4|*/"}));

    get("notemarks.sqlm");
    QCOMPARE(shownRows(probe.view()), (QStringList{"c2", "c3"}));

    // The cut of a first comment after a CR LF line comment leaves the
    // condition after it outside that comment.
    get("crlfcomment.sqlm");
    QCOMPARE(shownRows(probe.view()), QStringList{"c2"});
}

void TestReportRun::quoteReadAsTheServerDoes_data()
{
    QTest::addColumn<QString>("script");
    // q',' is Oracle's quoted text only: on SQL Server and SQLite it is a
    // name and a literal, and the "/*" after them opens no comment that could
    // hide the delete.
    QTest::newRow("q-quote") << "qquote.sqlm";
    // SQLite's "--" comment runs on past a carriage return to the line feed,
    // and the "/*" after the CR is inside it.
    QTest::newRow("CR in a line comment") << "crcomment.sqlm";
}

void TestReportRun::quoteReadAsTheServerDoes()
{
    QFETCH(QString, script);
    get("countc.sqlm");
    QCOMPARE(shownRows(probe.view()), QStringList{"3"});

    log.clear();
    SqlSubstitute::clearStatements();
    probe.choose(script);
    probe.click("pb_GetReport");
    QTRY_VERIFY(!probe.running());
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
    QCOMPARE(probe.message(), QStringLiteral("Only select-like commands are allowed. \n so execution was aborted."));
    QVERIFY(log.contains("Restricted keywords found. Execution aborted. " + dir.filePath("Reports/" + script)));
    QVERIFY(!log.contains("::makeReportExternal()"));
    QVERIFY(SqlSubstitute::statements().isEmpty());
    QCOMPARE(countRows(puompFile, "c"), 3);
    QCOMPARE(shownRows(probe.view()), QStringList{"3"});
}

void TestReportRun::changesAreRolledBack()
{
    // The refusal holds the sneaky script back; were a change to pass it,
    // the run's transaction undoes it.
    get("sneaky.sqlm");
    QCOMPARE(probe.message(), QStringLiteral("Only select-like commands are allowed. \n so execution was aborted."));
    QVERIFY(!log.contains("::makeReportExternal()"));
    QCOMPARE(countRows(puompFile, "clinics"), 6);
    SqlSubstitute::clearStatements();
    const ReportRun::Outcome changed =
        ReportRun::run("PUOMP", "INSERT INTO clinics (id, name, year) VALUES (99, 'x', '2000')");
    QCOMPARE(changed.status, ReportRun::Outcome::Done);
    QCOMPARE(countRows(puompFile, "clinics"), 6);
    // It did run, and its change was undone.
    bool ran = false;
    for (const SqlSubstitute::Statement& s : SqlSubstitute::statements())
        ran = ran || (s.text.startsWith("INSERT") && s.ok);
    QVERIFY(ran);
}

void TestReportRun::stopCancelsTheStatement()
{
    // A stop cancels the statement in the database: the worker ends without
    // waiting for it, and hands nothing over.
    SqlSubstitute::clearStatements();
    SqlModelMakerAsync worker;
    worker.query = kSlow;
    worker.database = QStringLiteral("PUOMP");
    bool handedOver = false;
    connect(&worker, &SqlModelMakerAsync::modelReady, this, [&handedOver] { handedOver = true; });
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(SqlSubstitute::runningStatements() > 0, 30000);
    QElapsedTimer bound;
    bound.start();
    // Asked again while waiting, as the window does.
    worker.requestStop();
    while (!worker.wait(50) && bound.elapsed() < 120000)
        worker.requestStop();
    QVERIFY(worker.isFinished());
    QCoreApplication::processEvents();
    QVERIFY(!handedOver);
    const QList<SqlSubstitute::Statement> sent = SqlSubstitute::statements();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].text, QString::fromLatin1(kSlow));
    QVERIFY(!sent[0].ok);
    QCOMPARE(sent[0].error, QStringLiteral("Operation canceled"));
    for (const QString& name : QSqlDatabase::connectionNames())
        QVERIFY2(!name.startsWith("report-run"), qPrintable(name));
}

void TestReportRun::stopCancelsAnOdbcStatement()
{
    // The same through Qt's own ODBC driver, unixODBC and SQLite's ODBC
    // driver: the statement, prepared so that it has a handle, is cancelled
    // with SQLCancel.
    const QString driver = QStringLiteral("/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so");
    if (!QFile::exists(driver))
        QSKIP("SQLite's ODBC driver (Debian's libsqliteodbc) is not installed");
    writeFile(dir.filePath("odbcinst.ini"), "[SQLite3]\nDriver=" + driver.toUtf8() + "\n");
    qputenv("ODBCSYSINI", QFile::encodeName(dir.path()));
    const QString file = dir.filePath("odbc.sqlite");
    QString error;
    QVERIFY2(SampleRegister::runScript(file, "CREATE TABLE one (n INTEGER); INSERT INTO one VALUES (1);",
                                       QDate(2026, 3, 5), &error),
             qPrintable(error));
    // Qt's driver for this test; the substitute again for the others.
    QSqlDatabase::registerSqlDriver("QODBC", nullptr);
    const auto restore = qScopeGuard([] {
        QSqlDatabase::removeDatabase("REAL-ODBC");
        SqlSubstitute::install();
    });
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QODBC", "REAL-ODBC");
        db.setDatabaseName("DRIVER={SQLite3};Database=" + file);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        db.close();
    }
    // A statement that would run for hours, reading the file all along.
    SqlModelMakerAsync worker;
    worker.query = "with k(n) as (select 1 union all select n + 1 from k where n < 100000000000) "
                   "select count(*) from k, one";
    worker.database = QStringLiteral("REAL-ODBC");
    bool handedOver = false;
    connect(&worker, &SqlModelMakerAsync::modelReady, this, [&handedOver] { handedOver = true; });
    worker.start();
    // It runs once it holds the file: no other connection can take it for
    // writing then.
    QTRY_VERIFY_WITH_TIMEOUT(fileInUse(file), 30000);
    QElapsedTimer bound;
    bound.start();
    worker.requestStop();
    while (!worker.wait(50) && bound.elapsed() < 120000)
        worker.requestStop();
    QVERIFY2(worker.isFinished(), "the statement was not cancelled");
    QCoreApplication::processEvents();
    QVERIFY(!handedOver);
    QVERIFY(!fileInUse(file));
}

void TestReportRun::workerWithoutWindow()
{
    // The run itself, on the window's PUOMP connection by name.
    const ReportRun::Outcome done = ReportRun::run("PUOMP", "select id, name from clinics where id < 3 order by id");
    QCOMPARE(done.status, ReportRun::Outcome::Done);
    QCOMPARE(done.table.titles, (QStringList{"id", "name"}));
    QCOMPARE(done.table.rows(), 2);
    QCOMPARE(done.table.cells.at(3).toString(), QStringLiteral("ПОЛИКЛИНИКА"));

    const ReportRun::Outcome empty = ReportRun::run("PUOMP", QString());
    QCOMPARE(empty.status, ReportRun::Outcome::Done);
    QCOMPARE(empty.table.columns(), 0);

    int asked = 0;
    const ReportRun::Outcome stopped =
        ReportRun::run("PUOMP", "select n from big", [&asked] { return ++asked > 10; });
    QCOMPARE(stopped.status, ReportRun::Outcome::Stopped);
    QCOMPARE(stopped.table.rows(), 0);

    SqlSubstitute::failStatements("from big", 1, "Lost connection.", "10054");
    const ReportRun::Outcome failed = ReportRun::run("PUOMP", "select n from big");
    QCOMPARE(failed.status, ReportRun::Outcome::Failed);
    QCOMPARE(failed.errorText, QStringLiteral("Lost connection."));

    const ReportRun::Outcome noConnection = ReportRun::run("NO-SUCH", "select 1");
    QCOMPARE(noConnection.status, ReportRun::Outcome::Failed);

    // A connection that fails to open: its text reaches the day log, the
    // password does not.
    {
        QSqlDatabase leaky = QSqlDatabase::addDatabase("QOCI", "leaky");
        leaky.setHostName("leak.host");
        leaky.setDatabaseName("ORACLE");
        leaky.setUserName("clerk");
        leaky.setPassword("S3cret!");
    }
    FakeOci::failOpen("leak.host", "1017", "ORA-01017: invalid password S3cret! for clerk");
    const ReportRun::Outcome refused = ReportRun::run("leaky", "select 1");
    QSqlDatabase::removeDatabase("leaky");
    QCOMPARE(refused.status, ReportRun::Outcome::Failed);
    QVERIFY2(refused.errorText.startsWith("ORA-01017: invalid password "), qPrintable(refused.errorText));
    QVERIFY2(!refused.errorText.contains("S3cret!"), qPrintable(refused.errorText));
}

void TestReportRun::filterAndReset()
{
    get("clinics.sqlm");
    auto* field = probe.widget<QLineEdit>("le_filterField");
    auto* pattern = probe.widget<QLineEdit>("le_Filter");
    field->setText("1");
    pattern->setText("больница");
    probe.click("pb_Filter");
    QCOMPARE(shownRows(probe.view()),
             (QStringList{"1|Больница №1|2026|20260101", "3|БОЛЬНИЦА детская|2025|20260101",
                          "4|больница №2|2026|20260101"}));
    // A second filter narrows further.
    field->setText("2");
    pattern->setText("2026");
    probe.click("pb_Filter");
    QCOMPARE(shownRows(probe.view()), (QStringList{"1|Больница №1|2026|20260101", "4|больница №2|2026|20260101"}));
    // The rows keep their numbers from the whole result.
    QCOMPARE(probe.view()->model()->headerData(1, Qt::Vertical).toInt(), 4);

    probe.click("pb_FilterReset");
    QCOMPARE(shownRows(probe.view()).size(), 6);
    QVERIFY(pattern->text().isEmpty());
    QCOMPARE(field->text(), QStringLiteral("2"));

    // Clicking a cell of the fourth column picks column 3.
    QTableView* view = probe.view();
    const QRect cell = view->visualRect(view->model()->index(1, 3));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QCOMPARE(field->text(), QStringLiteral("3"));
}

void TestReportRun::filterFetchesEverything()
{
    get("big.sqlm");
    QCOMPARE(probe.view()->model()->rowCount(), ReportModel::kBatch); // offered in batches
    probe.widget<QLineEdit>("le_filterField")->setText("1");
    probe.widget<QLineEdit>("le_Filter")->setText("СОТНЯ");
    probe.click("pb_Filter");
    const QStringList rows = shownRows(probe.view());
    QCOMPARE(rows.size(), 10);
    QCOMPARE(rows.last(), QStringLiteral("1000|Сотня 1000"));
}

void TestReportRun::filterEdgeCases()
{
    auto* field = probe.widget<QLineEdit>("le_filterField");
    auto* pattern = probe.widget<QLineEdit>("le_Filter");
    // No table yet after a failed run: nothing happens.
    get("clinics.sqlm");
    // Empty pattern or empty column: the table stays.
    field->setText("1");
    pattern->clear();
    probe.click("pb_Filter");
    QCOMPARE(shownRows(probe.view()).size(), 6);
    field->clear();
    pattern->setText("x");
    probe.click("pb_Filter");
    QCOMPARE(shownRows(probe.view()).size(), 6);
    // Not a number: column 0.
    field->setText("abc");
    pattern->setText("4");
    probe.click("pb_Filter");
    QCOMPARE(shownRows(probe.view()), QStringList{"4|больница №2|2026|20260101"});
    probe.click("pb_FilterReset");
    // A column beyond the table hides every row; "R" brings them back.
    field->setText("7");
    pattern->setText("a");
    probe.click("pb_Filter");
    QCOMPARE(probe.view()->model()->rowCount(), 0);
    probe.click("pb_FilterReset");
    QCOMPARE(shownRows(probe.view()).size(), 6);
}

void TestReportRun::closeWhileRunning()
{
    SqlSubstitute::clearStatements();
    probe.choose("slow.sqlm");
    probe.press("pb_GetReport");
    QVERIFY(probe.running());
    QTRY_VERIFY_WITH_TIMEOUT(SqlSubstitute::runningStatements() > 0, 30000);
    window->close();
    // The destructor cancels the statement in the database and waits for the
    // worker before it closes the connections; nothing of the run is left
    // behind.
    window.reset();
    const QList<SqlSubstitute::Statement> sent = SqlSubstitute::statements();
    QCOMPARE(sent.size(), 1);
    QVERIFY(!sent[0].ok);
    QCOMPARE(sent[0].error, QStringLiteral("Operation canceled"));
    for (const QString& name : QSqlDatabase::connectionNames())
        QVERIFY2(!name.startsWith("report-run"), qPrintable(name));
    QVERIFY(!QSqlDatabase::contains("PUOMP"));
}

QTEST_MAIN(TestReportRun)
#include "tst_reportrun.moc"
