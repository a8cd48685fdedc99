// The register failing at each statement of an operation in turn: a K
// export, a DN split, a MIAC request and a report. Each run must end with
// the failure said, the earlier output as it was, and no input lost: the DN
// file unchanged, the MIAC request file still in ./MIAC, no register row
// half-changed.
#include "exchange/dnprof.h"
#include "exchange/kfile.h"
#include "exchange/miacjob.h"
#include "support/testfiles.h"
#include "support/faultsfixture.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"
#include "tools/reportworker.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

const QDate kToday(2024, 6, 14);
const QString kConnection = QStringLiteral("faults-sql");
const QByteArray kEarlier = "the earlier output\n";


// Every file under the folder with its content, so that a run can be
// compared with the state before it.
QMap<QString, QByteArray> snapshot(const QString& folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.endsWith(QLatin1String(".sqlite")) && !path.endsWith(QLatin1String("7za")))
            files.insert(QDir(folder).relativeFilePath(path), fileBytes(path));
    }
    return files;
}

QString text(const QVariant& v) { return v.isNull() ? QStringLiteral("NULL") : v.toString(); }

} // namespace

class TestFaultsSql : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void failsAtEachStatement_data();
    void failsAtEachStatement();
    void reportFailsAtEachStatement();

private:
    // A fresh register and working folder (./7za, ./DN, ./MIAC/OUT).
    bool fresh();
    QStringList registerRows();

    QTemporaryDir dir;
    QString work;
    QString registerPath;
    QStringList log;
    QSqlDatabase db;
    int number = 0;
};

void TestFaultsSql::initTestCase()
{
    QVERIFY(TestWindow::enter(dir, QDateTime(kToday, QTime(9, 0)), &log));
    SqlSubstitute::install();
}

void TestFaultsSql::init() {}

void TestFaultsSql::cleanup()
{
    QDir::setCurrent(dir.path());
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(kConnection);
    SqlSubstitute::clearFailures();
}

void TestFaultsSql::cleanupTestCase() { TestWindow::leave(); }

bool TestFaultsSql::fresh()
{
    cleanup();
    ++number;
    registerPath = dir.filePath(QStringLiteral("srz%1.sqlite").arg(number));
    QString error;
    if (!TestWindow::useSampleRegister(registerPath, &error)
        || !SampleRegister::runScript(registerPath, QString::fromUtf8(kFaultsFixture), kToday, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), kConnection);
    db.setDatabaseName(QStringLiteral("DRIVER={SQL Server};SERVER=srz-server;DATABASE=SRZ;UID=clerk;PWD=secret"));
    if (!db.open())
        return false;
    work = dir.filePath(QStringLiteral("work%1").arg(number));
    if (!enterWorkFolder(work, {QStringLiteral("MIAC/OUT"), QStringLiteral("DN/OUT")}))
        return false;
    SqlSubstitute::clearFailures();
    SqlSubstitute::clearStatements();
    log.clear();
    return true;
}

QStringList TestFaultsSql::registerRows()
{
    QStringList rows;
    for (const char* table : {"HISTLPU", "people"}) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("select * from dbo.%1 order by ID").arg(QLatin1String(table))))
            return {QStringLiteral("cannot read ") + table};
        while (q.next()) {
            QStringList cols{QLatin1String(table)};
            for (int i = 0; i < q.record().count(); ++i)
                cols << text(q.value(i));
            rows << cols.join('|');
        }
    }
    return rows;
}

// Each operation: what it needs in the working folder (with an earlier
// output where it has one), and the run itself, true when it said it was done.
void TestFaultsSql::failsAtEachStatement_data()
{
    QTest::addColumn<QString>("op");
    QTest::newRow("full K export") << "kfull";
    QTest::newRow("K export by list") << "klist";
    QTest::newRow("DN split") << "split";
    QTest::newRow("MIAC information request") << "info";
    QTest::newRow("MIAC attach request") << "attach";
}

void TestFaultsSql::failsAtEachStatement()
{
    QFETCH(QString, op);
    const QString kFull = QFileInfo(KFile::fullFileName("97007", kToday)).fileName();
    const QString kList = QFileInfo(KFile::listFileName("97007", "002", kToday)).fileName();
    const QByteArray dnInput = kFaultsDnFile;
    const QByteArray info = "<R><BatchCount>2</BatchCount>"
                            "<AttachmentZp PersonID=\"1\"><ENP>9754910848000001</ENP></AttachmentZp>"
                            "<AttachmentZp PersonID=\"2\"><ENP>9776940839000002</ENP></AttachmentZp></R>";
    const QByteArray attach = "<R><Attachment PersonID=\"42\"><ENP>9754910848000001</ENP><Surname>Иванов</Surname>"
                              "<MevraMedicalId>970002</MevraMedicalId><MetodAttachment>2</MetodAttachment>"
                              "<ParcelNumber>3</ParcelNumber><DivisionOfMedicalOrganization>1"
                              "</DivisionOfMedicalOrganization></Attachment></R>";

    // Lays out the folder; the earlier outputs hold kEarlier.
    const auto prepare = [&]() {
        if (op == "kfull")
            return makeFile(kFull, kEarlier);
        if (op == "klist")
            return makeFile(kList, kEarlier);
        if (op == "split")
            return makeFile("DN/DN1.xml", dnInput) && makeFile("DN/OUT/DN1_alpha.xml", kEarlier)
                   && makeFile("DN/OUT/DN1_sogaz.xml", kEarlier);
        if (op == "info")
            return makeFile("MIAC/06000-ATTZP1.xml", info);
        return makeFile("MIAC/06000-ATT.1.xml", attach);
    };
    const auto run = [&]() {
        KFile::Hooks none;
        none.intervalMs = 0;
        if (op == "kfull") {
            KFile::FullInput in{db, kToday, "97007", false};
            return KFile::exportFull(in, none).status == KFile::Outcome::Done;
        }
        if (op == "klist") {
            KFile::ListInput in;
            in.db = db;
            in.date = kToday;
            in.insurer = "97007";
            in.reason = "R";
            in.enps = {"9700000000000201", "9700000000000204", "9700000000000205"};
            return KFile::exportByList(in, none).status == KFile::Outcome::Done;
        }
        if (op == "split") {
            DnProf::InsurerLookup lookup(db);
            const DnProf::Outcome o = DnProf::splitFolder(
                DnProf::Kind::DN, [&lookup](const std::string& polis) { return lookup.find(polis); }, {});
            return o.status == DnProf::Outcome::Done && o.failed == 0 && o.parsed == 1;
        }
        Miac::JobContext c;
        c.db = db;
        const Miac::JobOutcome o = Miac::runJob(op == "info" ? Miac::Job::Info : Miac::Job::Attach, c);
        return !o.failed && o.parsed == 1;
    };

    // The run without a fault: how many statements it takes, and that it
    // changes the output.
    QVERIFY(fresh());
    QVERIFY(prepare());
    const QMap<QString, QByteArray> before = snapshot(work);
    const QStringList rowsBefore = registerRows();
    SqlSubstitute::clearStatements();
    QVERIFY2(run(), qPrintable(log.join('\n')));
    const int count = SqlSubstitute::statements().size();
    QVERIFY(count >= 1);
    QVERIFY(snapshot(work) != before);

    for (int k = 1; k <= count; ++k) {
        QVERIFY(fresh());
        QVERIFY(prepare());
        SqlSubstitute::failNthStatement(k, "Simulated failure of the statement.", "1105");
        const bool done = run();
        SqlSubstitute::clearFailures();
        const QByteArray where = QByteArray("statement ") + QByteArray::number(k) + " of " + QByteArray::number(count)
            + ": " + SqlSubstitute::statements().value(k - 1).text.toUtf8() + "\n" + log.join('\n').toUtf8();
        QVERIFY2(registerRows() == rowsBefore, where.constData());
        // A failed write of an attach request is that person's answer: the
        // change is rolled back and the result says which stage failed.
        const QString statement = SqlSubstitute::statements().value(k - 1).text.trimmed().toLower();
        if (op == "attach" && (statement.startsWith("update") || statement.startsWith("insert"))) {
            QVERIFY2(done, where.constData());
            continue;
        }
        QVERIFY2(!done, where.constData());
        QVERIFY2(snapshot(work) == before, where.constData());
        QVERIFY2(!log.filter("Simulated failure of the statement.").isEmpty(), where.constData());
    }
}

// A report run: any failing statement ends it as failed with the database's
// text and no rows (the window then shows nothing new).
void TestFaultsSql::reportFailsAtEachStatement()
{
    QVERIFY(fresh());
    const QString sql = QStringLiteral("select ENP, FAM from dbo.PEOPLE where Q = 97007 order by ID");
    SqlSubstitute::clearStatements();
    const ReportRun::Outcome clean = ReportRun::run(kConnection, sql);
    QCOMPARE(clean.status, ReportRun::Outcome::Done);
    QVERIFY(clean.table.rows() >= 2);
    const int count = SqlSubstitute::statements().size();
    QVERIFY(count >= 1);
    for (int k = 1; k <= count; ++k) {
        SqlSubstitute::failNthStatement(k, "Simulated failure of the statement.", "1105");
        const ReportRun::Outcome o = ReportRun::run(kConnection, sql);
        SqlSubstitute::clearFailures();
        QCOMPARE(o.status, ReportRun::Outcome::Failed);
        QVERIFY2(o.errorText.contains("Simulated failure of the statement."), qPrintable(o.errorText));
        QCOMPARE(o.table.rows(), 0);
    }
}

QTEST_MAIN(TestFaultsSql)
#include "tst_faults_sql.moc"
