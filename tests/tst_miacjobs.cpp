// The MIAC jobs against the sample register behind the SQL Server
// substitute, in a working folder of their own with the real 7za: the
// answers to information requests, every decision of the attach and detach
// requests with the register's rows after it, the file frame (archives,
// names, removal rules, failures of the archiver and the register), the
// window's buttons and "-miac" run as a process.
#include "app/mainwindow.h"
#include "exchange/miacjob.h"
#include "model/clock.h"
#include "model/human.h"
#include "support/sandboxenv.h"
#include "support/logcapture.h"
#include "support/permissionbits.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QLabel>
#include <QPushButton>
#include <QSqlError>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>

using namespace Miac;

struct MainWindowProbe {
    MainWindow* w;
    void connectRegister()
    {
        w->serverSMEV = "srz-server";
        w->connectSMEV("clerk", "secret");
    }
    void disconnectRegister() { w->disconnectSMEV(); }
    QString message() const { return w->messageBox.text(); }
    QString state() const;
    void close() { w->close(); }
    int batch() { return w->runMiacBatch(); } // "-miac": its exit code
};

namespace {

const QDate kToday(2024, 6, 14);
const char* const kIvanovEnp = SampleRegister::kIvanovEnp;

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

bool writeScript(const QString& path, const QByteArray& text)
{
    return writeFile(path, text)
        && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A zip of one file, made by the real archiver (with `switches`, such as a
// password).
bool zipOne(const QString& archive, const QString& file, const QStringList& switches = {})
{
    QProcess p;
    p.setWorkingDirectory(QFileInfo(file).absolutePath());
    p.start(QStringLiteral("/usr/bin/7za"),
            QStringList{"a"} + switches + QStringList{archive, QFileInfo(file).fileName()});
    return p.waitForFinished(-1) && p.exitCode() == 0;
}

// The files a zip holds, name -> content.
QMap<QString, QByteArray> unzip(const QString& archive)
{
    QMap<QString, QByteArray> files;
    QTemporaryDir out;
    QProcess p;
    p.start(QStringLiteral("/usr/bin/7za"), {"x", archive, "-o" + out.path()});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return files;
    for (const QString& name : QDir(out.path()).entryList(QDir::Files))
        files[name] = readFile(out.filePath(name));
    return files;
}

QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name | QDir::IgnoreCase);
}

// "Name=value;Name=value" into a request.
Request requestOf(const QString& fields)
{
    Request r;
    r.personId = QStringLiteral("p");
    for (const QString& pair : fields.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int eq = pair.indexOf(QLatin1Char('='));
        r.values[pair.left(eq)] = pair.mid(eq + 1);
    }
    return r;
}

QByteArray attachmentXml(const QString& personId, const QString& fields)
{
    QByteArray xml = "<Attachment PersonID=\"" + personId.toUtf8() + "\">";
    for (const QString& pair : fields.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int eq = pair.indexOf(QLatin1Char('='));
        const QByteArray name = pair.left(eq).toUtf8();
        xml += "<" + name + ">" + pair.mid(eq + 1).toHtmlEscaped().toUtf8() + "</" + name + ">";
    }
    return xml + "</Attachment>";
}

QString text(const QVariant& v) { return v.isNull() ? QStringLiteral("NULL") : v.toString(); }

// The log lines that keep `later` unanswered because `first` of the same run
// takes its result name.
int sameResultLines(const QStringList& log, const QString& later, const QString& first, const QString& result)
{
    return log.filter(QStringLiteral("Cannot answer %1: %2 and %1 give the same result file %3; the file is kept")
                          .arg(later, first, result))
        .size();
}

} // namespace

class TestMiacJobs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void infoAnswers();
    void infoStopsOnRegisterFailure();
    void stopsOnAttachmentReadFailure();
    void resultDropsNonXmlCharacters();

    void attachDecisions_data();
    void attachDecisions();

    void attachFileWholeOrNothing();
    void attachRegisterFailsMidFile();
    void attachAnyStatementFailing();

    void frameNamesAndRemoval();
    void frameKeepsUnreadableFiles();
    void frameKeepsFilesNotTextOfTheirEncoding_data();
    void frameKeepsFilesNotTextOfTheirEncoding();
    void frameFoldersAndClashes();
    void frameArchiverFailures();
    void frameStop();

    void windowButtons();
    void batchModeProcess();

    void waitingFileOutlivesArchives();
    void unremovableFileNotAppliedAgain();
    void resultNamesIgnoreLetterCase();
    void stopBetweenSteps_data();
    void stopBetweenSteps();
    void overlappingRuns();
    void lockLeftEmpty_data();
    void lockLeftEmpty();
    void stopWhilePacking_data();
    void stopWhilePacking();
    void stopAfterUnpacking();
    void sameFileSentAgain();
    void unremovableResultSentOnce();

    void recordFailsAfterCommit();
    void stateFolderNotWritable_data();
    void stateFolderNotWritable();
    void unremovableArchiveUnpackedOnce();
    void recordStaysBounded();
    void heldChangesAfterAStop_data();
    void heldChangesAfterAStop();
    void failedCommitHoldsLaterFiles();
    void answersThatCannotGoOut_data();
    void answersThatCannotGoOut();
    void registerFailureHoldsLaterFiles();
    void archiveKeptByTheMachine();
    void waitingArchiveHoldsAttachFiles_data();
    void waitingArchiveHoldsAttachFiles();
    void waitingArchiveAfterAStop();

private:
    QStringList history(int pid);
    QString people(int pid);
    // A person's rows without the history rows' ids.
    QString state(int pid);
    bool freshRegister();
    // A fresh register and an empty ./MIAC, no seams, the log cleared: for a
    // second pass over the same files.
    bool restart();
    // The answers the MIAC takes from ./MIAC/OUT (every archive, in the
    // order of their names), removing them as it does.
    QStringList takeAnswers();
    QString miac(const QString& name = QString()) const
    {
        return name.isEmpty() ? work.filePath(QStringLiteral("MIAC")) : work.filePath("MIAC/" + name);
    }
    QString out(const QString& name = QString()) const
    {
        return name.isEmpty() ? work.filePath(QStringLiteral("MIAC/OUT")) : work.filePath("MIAC/OUT/" + name);
    }
    JobContext context() const
    {
        JobContext c;
        c.db = db;
        return c;
    }
    // The sandbox program in ./bin of the working folder, logging in to the
    // register file ./srz.sqlite.
    QString sandbox();
    QProcessEnvironment sandboxEnv() const
    {
        return sandboxEnvironment(work.path(), kToday, work.filePath(QStringLiteral("srz.sqlite")));
    }

    QTemporaryDir dir;
    std::unique_ptr<QTemporaryDir> workDir;
    QDir work; // the working folder of the case at hand
    QStringList log;
    QSqlDatabase db;
    int fileNumber = 0;
    QByteArray savedPath;
};

void TestMiacJobs::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY(TestWindow::enter(dir, QDateTime(kToday, QTime(10, 0)), &log));
    SqlSubstitute::install();
    savedPath = qgetenv("PATH");
}

void TestMiacJobs::init()
{
    // A fresh register and a fresh working folder with ./7za for every case.
    QString error;
    QVERIFY2(TestWindow::useSampleRegister(dir.filePath(QStringLiteral("srz%1.sqlite").arg(++fileNumber)), &error),
             qPrintable(error));
    db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("miac-test"));
    db.setDatabaseName(QStringLiteral("DRIVER={SQL Server};SERVER=srz-server;DATABASE=SRZ;UID=clerk;PWD=secret"));
    QVERIFY(db.open());
    workDir = std::make_unique<QTemporaryDir>(dir.filePath(QStringLiteral("work-XXXXXX")));
    QVERIFY(workDir->isValid());
    work = QDir(workDir->path());
    QVERIFY(QDir::setCurrent(work.path()));
    QVERIFY(QFile::link(QStringLiteral("/usr/bin/7za"), work.filePath(QStringLiteral("7za"))));
    QVERIFY(QDir(work.path()).mkpath(QStringLiteral("MIAC/OUT")));
    SqlSubstitute::clearFailures();
    log.clear();
}

void TestMiacJobs::cleanup()
{
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("miac-test"));
    qputenv("PATH", savedPath);
    QDir::setCurrent(dir.path());
    seams() = Seams();
    Clock::setFixed(QDateTime(kToday, QTime(10, 0)));
}

void TestMiacJobs::cleanupTestCase() { TestWindow::leave(); }

QStringList TestMiacJobs::history(int pid)
{
    QStringList rows;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select ID, LPU, LPUAUTO, LPUDT, LPUDX, DISTRICT, SS_DOCTOR, SUBDIV, OID from dbo.HISTLPU "
                             "where PID=? order by ID"));
    q.addBindValue(pid);
    if (!q.exec())
        qWarning("%s", qPrintable(q.lastError().text()));
    while (q.next()) {
        QStringList row;
        for (int i = 0; i < 9; ++i)
            row << text(q.value(i));
        rows << row.join(QLatin1Char('|'));
    }
    return rows;
}

QString TestMiacJobs::people(int pid)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select LPU, LPUAUTO, LPUDT, LPUDX, SS_DOCTOR, LPUUCH from dbo.PEOPLE where ID=?"));
    q.addBindValue(pid);
    if (!q.exec() || !q.next())
        return QStringLiteral("missing");
    QStringList row;
    for (int i = 0; i < 6; ++i)
        row << text(q.value(i));
    return row.join(QLatin1Char('|'));
}

QString TestMiacJobs::state(int pid)
{
    QStringList rows = history(pid);
    for (QString& row : rows)
        row = row.section(QLatin1Char('|'), 1);
    return rows.join(QLatin1Char(';')) + QStringLiteral(" / ") + people(pid);
}

bool TestMiacJobs::freshRegister()
{
    db.close();
    QString error;
    if (!TestWindow::useSampleRegister(dir.filePath(QStringLiteral("srz%1.sqlite").arg(++fileNumber)), &error))
        return false;
    return db.open();
}

bool TestMiacJobs::restart()
{
    seams() = Seams();
    log.clear();
    return freshRegister() && QDir(miac()).removeRecursively() && QDir(work.path()).mkpath(QStringLiteral("MIAC/OUT"));
}

QStringList TestMiacJobs::takeAnswers()
{
    QStringList answers;
    for (const QString& name : entries(out())) {
        if (!name.endsWith(QLatin1String(".zip")))
            continue;
        for (const QByteArray& answer : unzip(out(name)))
            answers << QString::fromUtf8(answer);
        if (!QFile::remove(out(name)))
            answers << QStringLiteral("cannot take ") + name;
    }
    return answers;
}

// One request file with every kind of person, through the whole frame: the
// archive is unpacked and removed, the result packed and its XML removed.
void TestMiacJobs::infoAnswers()
{
    const QByteArray request =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AttachmentZpBatch><BatchHeader><BatchCount>3</BatchCount>"
        "</BatchHeader><AttachmentZpList>"
        "<AttachmentZp PersonID=\"1\"><Surname>ИВАНОВ</Surname><ENP>9754910848000001</ENP>"
        "<InsuranceForm>3</InsuranceForm><InsuranceNumber>7701000001</InsuranceNumber></AttachmentZp>"
        // ENP finds nobody, the policy finds person 27 (doctor and area).
        "<AttachmentZp PersonID=\"27\"><ENP>0000000000000000</ENP><InsuranceNumber>7701000027</InsuranceNumber>"
        "<SS>111-222-333 44</SS></AttachmentZp>"
        "<AttachmentZp PersonID=\"none\"><ENP>0000000000000000</ENP></AttachmentZp>"
        "<AttachmentZp PersonID=\"empty\"/>"
        "<AttachmentZp PersonID=\"4\"><SS>111-222-333 04</SS><InsuranceForm>3</InsuranceForm></AttachmentZp>"
        "<AttachmentZp PersonID=\"2\"><ENP>9776940839000002</ENP></AttachmentZp>"
        "</AttachmentZpList></AttachmentZpBatch>\n";
    QVERIFY(writeFile(work.filePath(QStringLiteral("06000-ATTZP1.xml")), request));
    QVERIFY(zipOne(miac(QStringLiteral("06000-ATTZP1.zip")), work.filePath(QStringLiteral("06000-ATTZP1.xml"))));

    const JobOutcome outcome = runJob(Job::Info, context());
    QCOMPARE(outcome.count, 1);
    QCOMPARE(outcome.parsed, 1);
    QCOMPARE(entries(miac()), QStringList());
    QCOMPARE(entries(out()), QStringList{"06000-ATTZP1-MEVRA.zip"});
    const QMap<QString, QByteArray> zip = unzip(out(QStringLiteral("06000-ATTZP1-MEVRA.zip")));
    QCOMPARE(zip.keys(), QStringList{"06000-ATTZP1-MEVRA.xml"});
    const QString result = QString::fromUtf8(zip.first());

    auto answer = [&](const QString& personId) {
        const int from = result.indexOf("<AttachmentZpResult PersonID=\"" + personId + "\">");
        const int to = result.indexOf(QLatin1String("</AttachmentZpResult>"), from);
        if (from < 0 || to < 0)
            return QString();
        QString body = result.mid(from, to - from);
        body.remove(QRegularExpression(QStringLiteral("\\s*\\n\\s*")));
        body.remove(QRegularExpression(QStringLiteral("^<AttachmentZpResult PersonID=\"[^\"]*\">")));
        return body;
    };
    const QString empties = QStringLiteral("<PersonalAttachment><CodeOfMedicalWorker></CodeOfMedicalWorker>"
                                           "<SSOfMedicalWorker></SSOfMedicalWorker><ParcelNumber></ParcelNumber>"
                                           "<DivisionOfMedicalOrganization></DivisionOfMedicalOrganization>"
                                           "<MevraMedicalId></MevraMedicalId><MetodAttachment></MetodAttachment>"
                                           "<DateOfAttachment></DateOfAttachment></PersonalAttachment>");
    QCOMPARE(answer("1"),
             QStringLiteral("<PersonalAttachment><CodeOfMedicalWorker></CodeOfMedicalWorker>"
                            "<SSOfMedicalWorker></SSOfMedicalWorker><ParcelNumber>0</ParcelNumber>"
                            "<DivisionOfMedicalOrganization></DivisionOfMedicalOrganization>"
                            "<MevraMedicalId>970001</MevraMedicalId><MetodAttachment>1</MetodAttachment>"
                            "<DateOfAttachment>2021-02-01</DateOfAttachment></PersonalAttachment>"
                            "<PersonalInsurance><InsuranceForm>3</InsuranceForm>"
                            "<InsuranceNumber>7701000001</InsuranceNumber><InsuranceDate>2011-02-02</InsuranceDate>"
                            "<InsuranceTerritory>06000</InsuranceTerritory>"
                            "<InsuranceCompany>1027739008440</InsuranceCompany></PersonalInsurance>"));
    QVERIFY2(answer("27").contains(QLatin1String("<SSOfMedicalWorker>123-456-789 01</SSOfMedicalWorker>"
                                                 "<ParcelNumber>12</ParcelNumber>")),
             qPrintable(answer("27")));
    QVERIFY(answer("27").contains(QLatin1String("<MevraMedicalId>970003</MevraMedicalId>")));
    const QString notFound = empties
        + QStringLiteral("<PersonalInsurance><InsuranceForm></InsuranceForm><InsuranceNumber></InsuranceNumber>"
                         "<InsuranceDate/><InsuranceTerritory/><InsuranceCompany/></PersonalInsurance>");
    QCOMPARE(answer("none"), notFound);
    QCOMPARE(answer("empty"), notFound);
    QVERIFY2(answer("4").endsWith(QLatin1String("<PersonalInsurance><InsuranceForm>3</InsuranceForm>"
                                                "<InsuranceNumber></InsuranceNumber><InsuranceDate/>"
                                                "<InsuranceTerritory/><InsuranceCompany/></PersonalInsurance>")),
             qPrintable(answer("4")));
    QVERIFY2(answer("2").endsWith(QLatin1String("<InsuranceDate>2011-03-03</InsuranceDate>"
                                                "<InsuranceTerritory></InsuranceTerritory>"
                                                "<InsuranceCompany></InsuranceCompany></PersonalInsurance>")),
             qPrintable(answer("2")));
    QVERIFY(result.contains(QLatin1String("<BatchCount>3</BatchCount>\n    </BatchHeader>\n    <AttachmentZpResultList>")));
    QVERIFY(result.contains(QLatin1String("<BatchName>06000-ATTZP1-MEVRA</BatchName>")));
    QVERIFY(result.contains(QLatin1String("<BatchDateTime>2024-06-14T10:00:00</BatchDateTime>")));

    QVERIFY(log.contains(QStringLiteral("Count: 1")));
    QVERIFY(log.contains(QStringLiteral("Processing file: ") + miac(QStringLiteral("06000-ATTZP1.xml"))));
    // Each step on the files has its line, in the order taken.
    const QStringList steps{QStringLiteral("Unpacked %1: 06000-ATTZP1.xml").arg(miac(QStringLiteral("06000-ATTZP1.zip"))),
                            QStringLiteral("Removed the archive ") + miac(QStringLiteral("06000-ATTZP1.zip")),
                            QStringLiteral("Packed %1 into %2")
                                .arg(out(QStringLiteral("06000-ATTZP1-MEVRA.xml")),
                                     out(QStringLiteral("06000-ATTZP1-MEVRA.zip")))};
    int at = -1;
    for (const QString& step : steps) {
        const int next = log.indexOf(step);
        QVERIFY2(next > at, qPrintable(step));
        at = next;
    }
    QVERIFY(log.contains(QStringLiteral("Info: guy not found")));
    QVERIFY(log.contains(QStringLiteral("Info: has no active SMO")));
    QVERIFY(log.contains(QStringLiteral("Info: this guy is not alive")));
    QVERIFY(log.contains(QStringLiteral("Not found: 2")));
    QVERIFY(log.contains(QStringLiteral("Files parsed: 1")));
    // No lookup for an empty identifier.
    QVERIFY(!log.contains(QStringLiteral("::getHumanByMEVRA(std::string  0    )")));
}

// A register that cannot be read gives no answer: the file stays for the
// next run and no result goes back.
void TestMiacJobs::infoStopsOnRegisterFailure()
{
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP2.xml")),
                      "<R><AttachmentZp PersonID=\"1\"><ENP>9754910848000001</ENP></AttachmentZp>"
                      "<AttachmentZp PersonID=\"2\"><ENP>9776940839000002</ENP></AttachmentZp></R>"));
    SqlSubstitute::failStatements(QStringLiteral("from dbo\\.people where \\(ENP"), 1, QStringLiteral("Timeout expired"));
    const JobOutcome outcome = runJob(Job::Info, context());
    QCOMPARE(outcome.parsed, 0);
    QCOMPARE(entries(miac()), QStringList{"06000-ATTZP2.xml"});
    QCOMPARE(entries(out()), QStringList());
    QVERIFY(log.contains(QStringLiteral("Error: finalizing output file...")));
    QVERIFY(log.filter(QStringLiteral("Cannot read ") + miac(QStringLiteral("06000-ATTZP2.xml")) + " at line 1: ")
                .size() == 1);
    QVERIFY(log.contains(QStringLiteral("Files parsed: 0")));

    // The same for an attach request: not answered "not found", nothing written.
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.2.xml")),
                      "<R>" + attachmentXml("1", "ENP=9754910848000001;SS=111-222-333 44;Surname=Иванов;"
                                                 "MevraMedicalId=970002;MetodAttachment=2;ParcelNumber=3;"
                                                 "DivisionOfMedicalOrganization=1") + "</R>"));
    SqlSubstitute::failStatements(QStringLiteral("from dbo\\.people where \\(SS"), 1, QStringLiteral("Timeout expired"));
    const QStringList before = history(1);
    QCOMPARE(runJob(Job::Attach, context()).parsed, 0);
    QCOMPARE(entries(miac()), (QStringList{"06000-ATT.2.xml", "06000-ATTZP2.xml"}));
    QCOMPARE(entries(out()), QStringList());
    QCOMPARE(history(1), before);
}

// A person found whose current attachment could not be read is neither
// "not attached" in an answer nor a person to attach anew beside the open
// attachment: the file stays, with no result.
void TestMiacJobs::stopsOnAttachmentReadFailure()
{
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP3.xml")),
                      "<R>\n<AttachmentZp PersonID=\"1\"><ENP>9754910848000001</ENP></AttachmentZp></R>"));
    // The person statement runs, the attachment read after it fails.
    SqlSubstitute::failNthStatement(2, QStringLiteral("Timeout expired"));
    QCOMPARE(runJob(Job::Info, context()).parsed, 0);
    QCOMPARE(entries(miac()), QStringList{"06000-ATTZP3.xml"});
    QCOMPARE(entries(out()), QStringList());
    QVERIFY(!log.contains(QStringLiteral("Info: guy not found")));
    QCOMPARE(log.filter(QStringLiteral("Cannot read ") + miac(QStringLiteral("06000-ATTZP3.xml"))
                        + " at line 2: the register could not be read")
                 .size(),
             1);
    QVERIFY(QFile::remove(miac(QStringLiteral("06000-ATTZP3.xml"))));

    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.3.xml")),
                      "<R>" + attachmentXml("1", "ENP=9754910848000001;SS=111-222-333 44;Surname=Иванов;"
                                                 "MevraMedicalId=970002;MetodAttachment=2;ParcelNumber=3;"
                                                 "DivisionOfMedicalOrganization=1") + "</R>"));
    const QStringList before = history(1);
    const QString personBefore = people(1);
    SqlSubstitute::failNthStatement(2, QStringLiteral("Timeout expired"));
    QCOMPARE(runJob(Job::Attach, context()).parsed, 0);
    QCOMPARE(entries(miac()), QStringList{"06000-ATT.3.xml"});
    QCOMPARE(entries(out()), QStringList());
    QCOMPARE(history(1), before);
    QCOMPARE(people(1), personBefore);
    QCOMPARE(log.filter(QStringLiteral("Cannot read ") + miac(QStringLiteral("06000-ATT.3.xml"))
                        + " at line 1: the register could not be read")
                 .size(),
             1);
}

// Register values with characters XML cannot carry leave them out of the
// result file, which stays readable.
void TestMiacJobs::resultDropsNonXmlCharacters()
{
    QSqlQuery q(db);
    QVERIFY(q.prepare(QStringLiteral("update dbo.PEOPLE set FAM=?, QOGRN=?, PSUBJ=? where ID=?")));
    q.addBindValue(QString("ИВА\x01" "НОВ"));
    q.addBindValue(QString("1027739\x1b" "008440"));
    q.addBindValue(QString("06\x0b" "000"));
    q.addBindValue(1);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP4.xml")),
                      "<R><AttachmentZp PersonID=\"1\"><ENP>9754910848000001</ENP>"
                      "<InsuranceNumber>7701000001</InsuranceNumber></AttachmentZp></R>"));
    QCOMPARE(runJob(Job::Info, context()).parsed, 1);
    const QMap<QString, QByteArray> zip = unzip(out(QStringLiteral("06000-ATTZP4-MEVRA.zip")));
    QCOMPARE(zip.keys(), QStringList{"06000-ATTZP4-MEVRA.xml"});
    QXmlStreamReader xml(zip.first());
    while (!xml.atEnd())
        xml.readNext();
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    const QString result = QString::fromUtf8(zip.first());
    QVERIFY(result.contains(QLatin1String("<InsuranceCompany>1027739008440</InsuranceCompany>")));
    QVERIFY(result.contains(QLatin1String("<InsuranceTerritory>06000</InsuranceTerritory>")));
}

void TestMiacJobs::attachDecisions_data()
{
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("fail");     // statements that fail (pattern), or empty
    QTest::addColumn<QString>("expected"); // "true", or "IdResult NameResult"
    QTest::addColumn<int>("pid");          // the person whose rows are checked
    QTest::addColumn<QStringList>("rows"); // history rows after; empty: unchanged
    QTest::addColumn<QString>("person");   // people row after; empty: unchanged

    const QString ivanov = QStringLiteral("ENP=9754910848000001;InsuranceNumber=7701000001;SS=111-222-333 44;"
                                          "Surname=Иванов;SSOfMedicalWorker=123-456-789 01;"
                                          "DivisionOfMedicalOrganizationOID=1.2.3;ParcelNumber=5;"
                                          "DivisionOfMedicalOrganization=3;");
    const QString row1 = QStringLiteral("1|970003|1|2015-03-01|2021-02-01|0||NULL|NULL");
    const QString row2 = QStringLiteral("2|970001|1|2021-02-01|NULL|0||NULL|NULL");
    const QString row2Closed = QStringLiteral("2|970001|1|2021-02-01|2024-06-14|0||NULL|NULL");
    const QString newRow = QStringLiteral("26|970002|2|2024-06-14|NULL|5|12345678901|3|1.2.3");
    const QStringList same;

    QTest::newRow("new attachment") << ivanov + "MevraMedicalId=970002;MetodAttachment=2" << "" << "true" << 1
                                    << QStringList{row1, row2Closed, newRow}
                                    << "970002|2|2024-06-14|NULL|12345678901|NULL";
    QTest::newRow("update, method 1") << ivanov + "MevraMedicalId=970001;MetodAttachment=1" << "" << "true" << 1
                                      << QStringList{row1, "2|970001|1|2021-02-01|NULL|5|12345678901|3|1.2.3"}
                                      << "970001|1|2021-02-01|NULL|12345678901|5";
    QTest::newRow("detach") << ivanov + "MevraMedicalId=970001;MetodAttachment=1;DateEndOfAttachment=2024-06-30"
                            << "" << "true" << 1 << QStringList{row1, row2Closed}
                            << "970001|1|2021-02-01|2024-06-14|12345678901|NULL";
    QTest::newRow("method 1 for a person attached elsewhere")
        << ivanov + "MevraMedicalId=970002;MetodAttachment=1" << ""
        << "264 Метод прикрепления 1 не разрешен для данного субъекта" << 1 << same << "";
    QTest::newRow("ENP and SNILS of two persons")
        << "ENP=9754910848000001;SS=111-222-333 15;Surname=Иванов;MevraMedicalId=970001;MetodAttachment=2;"
           "ParcelNumber=1;DivisionOfMedicalOrganization=1"
        << "" << "500 Не найден" << 1 << same << "";
    QTest::newRow("only the SNILS") << "SS=111-222-333 44;Surname=ИВАНОВ;MevraMedicalId=970001;MetodAttachment=2;"
                                       "ParcelNumber=7;DivisionOfMedicalOrganization=1"
                                    << "" << "true" << 1 << QStringList{row1, "2|970001|1|2021-02-01|NULL|7||1|"}
                                    << "970001|1|2021-02-01|NULL||7";
    QTest::newRow("policy and SNILS agree, ENP unknown")
        << "ENP=0000000000000000;InsuranceNumber=7701000001;SS=111-222-333 44;Surname=Иванов;"
           "MevraMedicalId=970001;MetodAttachment=2;ParcelNumber=7;DivisionOfMedicalOrganization=1"
        << "" << "true" << 1 << QStringList{row1, "2|970001|1|2021-02-01|NULL|7||1|"} << "970001|1|2021-02-01|NULL||7";
    // Person 15 is attached to 970002: had his policy been taken, this would
    // be a new attachment of his, not an update of Ivanov's.
    QTest::newRow("ENP and policy of two persons, no SNILS")
        << "ENP=9754910848000001;InsuranceNumber=7701000015;Surname=Иванов;MevraMedicalId=970001;"
           "MetodAttachment=2;ParcelNumber=7;DivisionOfMedicalOrganization=1"
        << "" << "true" << 1 << QStringList{row1, "2|970001|1|2021-02-01|NULL|7||1|"} << "970001|1|2021-02-01|NULL||7";
    QTest::newRow("surname with ё")
        << "ENP=9751110891000011;Surname=елкина;MevraMedicalId=970003;MetodAttachment=1;ParcelNumber=2;"
           "DivisionOfMedicalOrganization=4"
        << "" << "true" << 11 << QStringList{"12|970003|1|2019-09-01|NULL|2||4|"} << "970003|1|2019-09-01|NULL||2";
    QTest::newRow("dead person") << "ENP=9776940839000002;Surname=Петров;MevraMedicalId=970001;MetodAttachment=2;"
                                    "ParcelNumber=1;DivisionOfMedicalOrganization=1"
                                 << "" << "500 Не имеет активной страховки" << 2 << same << "";
    QTest::newRow("no insurance and a wrong code")
        << "ENP=9756410892000004;Surname=Кузнецова;MevraMedicalId=980001;MetodAttachment=2;ParcelNumber=1;"
           "DivisionOfMedicalOrganization=1"
        << "" << "264 МО указана с ошибкой" << 4 << same << "";
    QTest::newRow("no insurance, a wrong code and another surname")
        << "ENP=9756410892000004;Surname=Петрова;MevraMedicalId=980001;MetodAttachment=2;ParcelNumber=1;"
           "DivisionOfMedicalOrganization=1"
        << "" << "5 Фамилии не совпадают" << 4 << same << "";
    QTest::newRow("detach with a seven-digit code")
        << ivanov + "MevraMedicalId=9700011;MetodAttachment=1;DateEndOfAttachment=2024-06-30" << ""
        << "264 МО указана с ошибкой" << 1 << same << "";
    QTest::newRow("detach without insurance, another surname")
        << "ENP=9756410892000004;Surname=Петрова;MevraMedicalId=970002;MetodAttachment=1;"
           "DateEndOfAttachment=2024-06-30"
        << "" << "true" << 4 << QStringList{"5|970002|1|2017-01-01|2024-06-14|0||NULL|NULL"}
        << "970002|1|2017-01-01|2024-06-14||NULL";
    // A detach has no use for a method: the person row keeps its own.
    QTest::newRow("detach without a method")
        << ivanov + "MevraMedicalId=970001;DateEndOfAttachment=2024-06-30" << "" << "true" << 1
        << QStringList{row1, row2Closed} << "970001|1|2021-02-01|2024-06-14|12345678901|NULL";
    QTest::newRow("detach with an empty method, without insurance")
        << "ENP=9756410892000004;Surname=Кузнецова;MevraMedicalId=970002;MetodAttachment=;"
           "DateEndOfAttachment=2024-06-30"
        << "" << "true" << 4 << QStringList{"5|970002|1|2017-01-01|2024-06-14|0||NULL|NULL"}
        << "970002|1|2017-01-01|2024-06-14||NULL";
    QTest::newRow("detach without a current attachment")
        << "ENP=9753920843000012;Surname=Лебедев;MevraMedicalId=970001;MetodAttachment=1;"
           "DateEndOfAttachment=2024-06-30;SSOfMedicalWorker=1234567890"
        << "" << "true" << 12 << QStringList() << "970001|1|NULL|2024-06-14||NULL";
    QTest::newRow("new attachment without a current one, method 1")
        << "ENP=9753920843000012;Surname=Лебедев;MevraMedicalId=970002;MetodAttachment=1;ParcelNumber=4;"
           "DivisionOfMedicalOrganization=2"
        << "" << "true" << 12 << QStringList{"26|970002|1|2024-06-14|NULL|4||2|"} << "970002|1|2024-06-14|NULL||NULL";
    // Person 9's open row names an organisation missing from dbo.LPU.
    const QString morozov = QStringLiteral("ENP=9747930837000009;Surname=Морозов;MevraMedicalId=970002;"
                                           "MetodAttachment=2;ParcelNumber=4;DivisionOfMedicalOrganization=2");
    QTest::newRow("new attachment beside an unlisted organisation")
        << morozov << "" << "true" << 9
        << QStringList{"10|970099|1|2020-01-01|2024-06-14|0||NULL|NULL", "26|970002|2|2024-06-14|NULL|4||2|"}
        << "970002|2|2024-06-14|NULL||NULL";
    // A read that fails is the register's failure, not the request's: no
    // answer (the caller rolls the file back).
    QTest::newRow("the open row cannot be read") << morozov << "from dbo\\.HISTLPU l where \\(l\\.pid"
                                                 << "no answer" << 9 << same << "";
    QTest::newRow("new attachment without an area")
        << ivanov + "MevraMedicalId=970002;MetodAttachment=2;ParcelNumber=" << ""
        << "99 Ошибка записи нового прекрипления" << 1 << same << "";
    QTest::newRow("new attachment without a subdivision")
        << ivanov + "MevraMedicalId=970002;MetodAttachment=2;DivisionOfMedicalOrganization=" << ""
        << "99 Ошибка записи нового прекрипления" << 1 << same << "";
    QTest::newRow("quotes are values")
        << ivanov + "MevraMedicalId=970002;MetodAttachment=2;DivisionOfMedicalOrganizationOID=x') or 1=1 --"
        << "" << "true" << 1
        << QStringList{row1, row2Closed, "26|970002|2|2024-06-14|NULL|5|12345678901|3|x') or 1=1 --"}
        << "970002|2|2024-06-14|NULL|12345678901|NULL";
    QTest::newRow("an area that is no number")
        << ivanov + "MevraMedicalId=970002;MetodAttachment=2;ParcelNumber=5a" << ""
        << "99 Ошибка записи нового прекрипления" << 1 << same << "";
    QTest::newRow("the insert fails") << ivanov + "MevraMedicalId=970002;MetodAttachment=2"
                                      << "insert into dbo\\.HISTLPU" << "99 Ошибка записи нового прекрипления" << 1
                                      << same << "";
    QTest::newRow("the person row fails on a new attachment")
        << ivanov + "MevraMedicalId=970002;MetodAttachment=2" << "update dbo\\.PEOPLE"
        << "99 Ошибка записи нового прекрипления" << 1 << same << "";
    QTest::newRow("the person row fails on a detach")
        << ivanov + "MevraMedicalId=970001;MetodAttachment=1;DateEndOfAttachment=2024-06-30" << "update dbo\\.PEOPLE"
        << "99 Ошибка закрытия существующего прикрепления" << 1 << same << "";
    QTest::newRow("the person row fails on an update") << ivanov + "MevraMedicalId=970001;MetodAttachment=1"
                                                       << "update dbo\\.PEOPLE"
                                                       << "99 Ошибка закрытия существующего прикрепления" << 1
                                                       << same << "";
    QTest::newRow("the close fails") << ivanov + "MevraMedicalId=970002;MetodAttachment=2"
                                     << "update dbo\\.HISTLPU" << "99 Ошибка закрытия существующего прикрепления"
                                     << 1 << same << "";
}

void TestMiacJobs::attachDecisions()
{
    QFETCH(QString, fields);
    QFETCH(QString, fail);
    QFETCH(QString, expected);
    QFETCH(int, pid);
    QFETCH(QStringList, rows);
    QFETCH(QString, person);

    const QStringList historyBefore = history(pid);
    const QString peopleBefore = people(pid);
    const int peopleCount = [&] {
        QSqlQuery q(QStringLiteral("select count(*) from dbo.PEOPLE"), db);
        return q.next() ? q.value(0).toInt() : -1;
    }();
    if (!fail.isEmpty())
        SqlSubstitute::failStatements(fail, 1, QStringLiteral("Simulated failure"));

    // As the job runs it: inside the request file's transaction.
    FileCounts counts;
    std::optional<AttachResult> r;
    {
        SqlTransaction file(db);
        QVERIFY(file.started());
        r = answerAttach(requestOf(fields), db, registerLookup(db), kToday, counts);
        if (r)
            QVERIFY(file.commit());
    }
    if (expected == QLatin1String("no answer")) {
        QVERIFY(!r);
        QCOMPARE(history(pid), historyBefore);
        QCOMPARE(people(pid), peopleBefore);
        QVERIFY(log.contains(QStringLiteral("Error: finalizing output file...")));
        return;
    }
    QVERIFY(r);
    const QString got = r->success ? QStringLiteral("true") : r->idResult + QLatin1Char(' ') + r->nameResult;
    QCOMPARE(got, expected);
    if (rows.isEmpty() && expected != QLatin1String("true"))
        rows = historyBefore;
    QCOMPARE(history(pid), rows);
    QCOMPARE(people(pid), person.isEmpty() ? peopleBefore : person);
    QSqlQuery q(QStringLiteral("select count(*) from dbo.PEOPLE"), db);
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), peopleCount);

    // Counts: not found also counts as an error; refusals count once; a
    // failed write does not.
    const bool refused = !r->success && r->idResult != QLatin1String("99");
    QCOMPARE(counts.errors, refused ? 1 : 0);
    QCOMPARE(counts.notFound, r->idResult == QLatin1String("500") && r->nameResult == QStringLiteral("Не найден") ? 1 : 0);
    if (!fail.isEmpty())
        QVERIFY(log.filter(QStringLiteral("Simulated failure")).size() == 1);
}

// A request file changes the register as a whole or not at all, so a kept
// file that runs again never undoes a later one. Day 1: the file is cut off
// in its second request; day 2: a valid file puts Ivanov to 970001; day 3: the
// kept file, still broken, runs again.
void TestMiacJobs::attachFileWholeOrNothing()
{
    struct ClockBack {
        ~ClockBack() { Clock::setFixed(QDateTime(kToday, QTime(10, 0))); }
    } clockBack;
    const QString ivanov = QStringLiteral("ENP=9754910848000001;Surname=Иванов;ParcelNumber=3;"
                                          "DivisionOfMedicalOrganization=1;");
    const QString broken = miac(QStringLiteral("06000-ATT.0002.xml"));
    QVERIFY(writeFile(broken, "<R><BatchCount>2</BatchCount>\n"
                                  + attachmentXml("1", ivanov + "MevraMedicalId=970004;MetodAttachment=2")
                                  + "\n<Attachment PersonID=\"12\"><ENP>9753920843000012</ENP><Surname>Лебе"));
    const QStringList history0 = history(1);
    const QString people0 = people(1);

    JobOutcome outcome = runJob(Job::Attach, context());
    QCOMPARE(history(1), history0);
    QCOMPARE(people(1), people0);
    QCOMPARE(outcome.parsed, 0);
    QCOMPARE(outcome.kept, 1);
    QCOMPARE(entries(miac()), QStringList{"06000-ATT.0002.xml"});
    QCOMPARE(entries(out()), QStringList());
    QCOMPARE(log.filter(QRegularExpression("^Cannot read " + QRegularExpression::escape(broken)
                                           + " at line 3: Premature end of document\\.?; no result is written and "
                                             "the file is kept$"))
                 .size(),
             1);
    QVERIFY(!log.contains(QStringLiteral("Received data:"))); // nobody was even looked up
    QVERIFY(log.contains(QStringLiteral("Files not answered: 1 (kept in ") + miac() + ")"));

    Clock::setFixed(QDateTime(kToday.addDays(1), QTime(10, 0)));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.0003.xml")),
                      "<R><BatchCount>1</BatchCount>"
                          + attachmentXml("1", ivanov + "MevraMedicalId=970001;MetodAttachment=2") + "</R>"));
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 1);
    QCOMPARE(outcome.kept, 1);
    const QString answer = QString::fromUtf8(unzip(out(QStringLiteral("06000-ATT.0003-MEVRA.zip"))).first());
    QVERIFY2(answer.contains(QLatin1String("<Success>true</Success>")), qPrintable(answer));
    QVERIFY(people(1).startsWith(QLatin1String("970001|")));
    const QStringList history2 = history(1);
    const QString people2 = people(1);

    Clock::setFixed(QDateTime(kToday.addDays(2), QTime(10, 0)));
    log.clear();
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 0);
    QCOMPARE(entries(miac()), QStringList{"06000-ATT.0002.xml"});
    QCOMPARE(history(1), history2);
    QCOMPARE(people(1), people2);

    // A value too long in a later request: refused as a whole like a file
    // cut off, the first request not applied.
    const QString tooLong = miac(QStringLiteral("06000-ATT.0004.xml"));
    QVERIFY(writeFile(tooLong, "<R><BatchCount>2</BatchCount>\n"
                                   + attachmentXml("1", ivanov + "MevraMedicalId=970004;MetodAttachment=2") + "\n"
                                   + attachmentXml("12", "ENP=9753920843000012;Surname=" + QString(4001, 'x'))
                                   + "</R>"));
    log.clear();
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 0);
    QCOMPARE(outcome.kept, 2);
    QCOMPARE(history(1), history2);
    QCOMPARE(people(1), people2);
    QVERIFY(QFile::exists(tooLong));
    QCOMPARE(log.filter(QStringLiteral("Cannot read %1 at line 3: Surname is longer than 4000 characters; no result "
                                       "is written and the file is kept")
                            .arg(tooLong))
                 .size(),
             1);
}

// The register failing at a later request of a file undoes the earlier ones:
// no result, the file kept, and the next run applies it whole.
void TestMiacJobs::attachRegisterFailsMidFile()
{
    const QString path = miac(QStringLiteral("06000-ATT.0007.xml"));
    QVERIFY(writeFile(path, "<R><BatchCount>2</BatchCount>"
                                + attachmentXml("1", "ENP=9754910848000001;Surname=Иванов;MevraMedicalId=970002;"
                                                     "MetodAttachment=2;ParcelNumber=5;DivisionOfMedicalOrganization=3")
                                + attachmentXml("12", "ENP=9753920843000012;SS=11122233312;Surname=Лебедев;"
                                                      "MevraMedicalId=970003;MetodAttachment=2;ParcelNumber=4;"
                                                      "DivisionOfMedicalOrganization=2")
                                + "</R>"));
    const QString ivanov0 = state(1), lebedev0 = state(12);

    // The second request's SNILS lookup (the first request gives no SNILS).
    SqlSubstitute::failStatements(QStringLiteral("from dbo\\.people where \\(SS"), 1, QStringLiteral("Timeout expired"));
    JobOutcome outcome = runJob(Job::Attach, context());
    QCOMPARE(state(1), ivanov0);
    QCOMPARE(state(12), lebedev0);
    QCOMPARE(outcome.parsed, 0);
    QCOMPARE(outcome.kept, 1);
    QCOMPARE(entries(miac()), QStringList{"06000-ATT.0007.xml"});
    QCOMPARE(entries(out()), QStringList());
    QCOMPARE(log.filter(QStringLiteral("Rolled back every change of %1 (requests 1 (PersonID 1)): the register "
                                       "failed at request 2 (PersonID 12)")
                            .arg(path))
                 .size(),
             1);

    // A request that cannot be rolled back to its savepoint: the register,
    // not the request, failed.
    SqlSubstitute::failStatements(QStringLiteral("update dbo\\.PEOPLE"), 1);
    SqlSubstitute::failStatements(QStringLiteral("rollback transaction"), 1);
    log.clear();
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 0);
    QCOMPARE(state(1), ivanov0);
    QCOMPARE(log.filter(QStringLiteral("Rolled back every change of %1 (no request had been written): the register "
                                       "failed at request 1 (PersonID 1)")
                            .arg(path))
                 .size(),
             1);

    log.clear();
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 1);
    QCOMPARE(entries(miac()), QStringList());
    const QString answer = QString::fromUtf8(unzip(out(QStringLiteral("06000-ATT.0007-MEVRA.zip"))).first());
    QCOMPARE(answer.count(QLatin1String("<Success>true</Success>")), 2);
    QVERIFY(people(1).startsWith(QLatin1String("970002|2|2024-06-14|")));
    QVERIFY(people(12).startsWith(QLatin1String("970003|2|2024-06-14|")));
}

// Whichever statement of a file fails, the register ends either with the
// file applied (each request as answered: its changes when "true", none
// when not) or untouched with the file kept.
void TestMiacJobs::attachAnyStatementFailing()
{
    const QByteArray file = "<R><BatchCount>2</BatchCount>"
        + attachmentXml("1", "ENP=9754910848000001;SS=11122233344;Surname=Иванов;MevraMedicalId=970002;"
                             "MetodAttachment=2;ParcelNumber=5;DivisionOfMedicalOrganization=3")
        + attachmentXml("4", "ENP=9756410892000004;Surname=Кузнецова;MevraMedicalId=970002;"
                             "DateEndOfAttachment=2024-06-30")
        + "</R>";
    const int persons[] = {1, 4};
    const QString name = QStringLiteral("06000-ATT.0009.xml");
    auto fresh = [&] {
        return freshRegister() && QDir(miac()).removeRecursively() && QDir(work.path()).mkpath(QStringLiteral("MIAC/OUT"))
            && writeFile(miac(name), file);
    };
    QMap<int, QString> before, after;
    QVERIFY(fresh());
    for (int p : persons)
        before[p] = state(p);
    QCOMPARE(runJob(Job::Attach, context()).parsed, 1);
    for (int p : persons) {
        after[p] = state(p);
        QVERIFY(after[p] != before[p]);
    }

    int kept = 0, refused = 0;
    for (int k = 1; k < 100; ++k) {
        QVERIFY(fresh());
        SqlSubstitute::clearStatements();
        SqlSubstitute::failNthStatement(k, QStringLiteral("Simulated failure"));
        const JobOutcome outcome = runJob(Job::Attach, context());
        bool failed = false;
        for (const SqlSubstitute::Statement& st : SqlSubstitute::statements())
            failed = failed || st.error == QLatin1String("Simulated failure");
        SqlSubstitute::clearFailures();
        if (!failed)
            break; // every statement of the file ran
        if (outcome.parsed == 0) {
            ++kept;
            QCOMPARE(entries(miac()), QStringList{name});
            QCOMPARE(entries(out()), QStringList());
            for (int p : persons)
                QVERIFY2(state(p) == before[p], qPrintable(QStringLiteral("statement %1, person %2").arg(k).arg(p)));
            continue;
        }
        const QString answer = QString::fromUtf8(unzip(out(QStringLiteral("06000-ATT.0009-MEVRA.zip"))).first());
        for (int p : persons) {
            const int from = answer.indexOf(QStringLiteral("PersonID=\"%1\"").arg(p));
            const bool success = answer.indexOf(QLatin1String("<Success>true</Success>"), from)
                == answer.indexOf(QLatin1String("<Success>"), from);
            refused += success ? 0 : 1;
            QVERIFY2(state(p) == (success ? after[p] : before[p]),
                     qPrintable(QStringLiteral("statement %1, person %2: %3").arg(k).arg(p).arg(state(p))));
        }
    }
    QVERIFY(kept > 0);
    QVERIFY(refused > 0);
}

void TestMiacJobs::frameNamesAndRemoval()
{
    // Information requests: an archive with an upper-case extension, a file
    // with a lower-case prefix (nobody's), a leftover result of an earlier run.
    const QByteArray zp = "<R><BatchCount>1</BatchCount><AttachmentZp><ENP>9754910848000001</ENP></AttachmentZp></R>";
    QVERIFY(writeFile(work.filePath(QStringLiteral("06000-ATTZP7.xml")), zp));
    QVERIFY(zipOne(miac(QStringLiteral("06000-ATTZP7.ZIP")), work.filePath(QStringLiteral("06000-ATTZP7.xml"))));
    QVERIFY(writeFile(miac(QStringLiteral("06000-attzp8.xml")), zp));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.xml")), "<R/>")); // nothing after the prefix
    QVERIFY(writeFile(out(QStringLiteral("06000-ATTZP0-MEVRA.xml")), "<left/>"));
    // Attach requests: a plain file with a name a shell would run.
    const QString odd = QStringLiteral("06000-ATT.1 $(touch pwned); a&b 'q\".XML");
    QVERIFY(writeFile(miac(odd), "<R>" + attachmentXml("42", "ENP=9754910848000001;Surname=Иванов;"
                                                           "MevraMedicalId=970001;MetodAttachment=1;ParcelNumber=3;"
                                                           "DivisionOfMedicalOrganization=1") + "</R>"));

    const JobOutcome info = runJob(Job::Info, context());
    QCOMPARE(info.count, 1);
    QCOMPARE(info.parsed, 1);
    QCOMPARE(entries(miac()),
             (QStringList{"06000-ATT.1 $(touch pwned); a&b 'q\".XML", "06000-ATT.xml", "06000-attzp8.xml"}));
    QCOMPARE(entries(out()), (QStringList{"06000-ATTZP0-MEVRA.zip", "06000-ATTZP7-MEVRA.zip"}));
    QCOMPARE(unzip(out(QStringLiteral("06000-ATTZP0-MEVRA.zip"))).value("06000-ATTZP0-MEVRA.xml"), QByteArray("<left/>"));

    const JobOutcome attach = runJob(Job::Attach, context());
    QCOMPARE(attach.count, 1);
    QCOMPARE(attach.parsed, 1);
    QCOMPARE(entries(miac()), (QStringList{"06000-ATT.xml", "06000-attzp8.xml"}));
    // Each job names the files that no job takes, once each.
    QCOMPARE(log.filter(QStringLiteral("Not taken as a request: ")).size(), 4);
    QCOMPARE(log.filter(QStringLiteral("Not taken as a request: %1: its name begins with 06000-ATTZP in another "
                                       "letter case")
                            .arg(miac(QStringLiteral("06000-attzp8.xml"))))
                 .size(),
             2);
    QCOMPARE(log.filter(QStringLiteral("Not taken as a request: %1: no name stands between 06000-ATT. and the "
                                       "extension")
                            .arg(miac(QStringLiteral("06000-ATT.xml"))))
                 .size(),
             2);
    const QString resultName = QStringLiteral("06000-ATT.1 $(touch pwned); a&b 'q\"-MEVRA");
    QCOMPARE(entries(out()), (QStringList{"06000-ATT.1 $(touch pwned); a&b 'q\"-MEVRA.zip", "06000-ATTZP0-MEVRA.zip",
                                          "06000-ATTZP7-MEVRA.zip"}));
    const QString result = QString::fromUtf8(unzip(out(resultName + ".zip")).value(resultName + ".xml"));
    QVERIFY(result.contains("<BatchName>" + resultName.toHtmlEscaped() + "</BatchName>")
            || result.contains("<BatchName>06000-ATT.1 $(touch pwned); a&amp;b 'q\"-MEVRA</BatchName>"));
    QVERIFY2(result.contains(QLatin1String("<AttachmentResult PersonID=\"42\">")), qPrintable(result));
    QVERIFY(result.contains(QLatin1String("<Success>true</Success>")));
    QVERIFY(!result.contains(QLatin1String("AttachmentListResult"))); // no BatchCount
    QVERIFY(!QFile::exists(work.filePath(QStringLiteral("pwned"))));
    QVERIFY(log.contains(QStringLiteral("Errors: 0")));
    QCOMPARE(people(1), QStringLiteral("970001|1|2021-02-01|NULL||3"));
}

// Unreadable request files are kept without a result; the others go on.
void TestMiacJobs::frameKeepsUnreadableFiles()
{
    const QByteArray good = "<R>" + attachmentXml("1", "ENP=9754910848000001;Surname=Иванов;MevraMedicalId=970001;"
                                                       "MetodAttachment=1;ParcelNumber=3;DivisionOfMedicalOrganization=1")
        + "</R>";
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.1.xml")), "<R>\n<Attachment><Surname>A<b/></Surname></Attachment></R>"));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.2.xml")), ""));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.3.xml")), good));
    // An archive holding a path outside ./MIAC stays, and so does everything else.
    QProcess py;
    QCOMPARE(QProcess::execute(QStringLiteral("/usr/bin/python3"),
                               {"-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                      "z.writestr('../06000-ATT.9.xml', '<R/>')\nz.close()\n",
                                miac(QStringLiteral("06000-ATT.9.zip"))}),
             0);

    const JobOutcome outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.count, 3);
    QCOMPARE(outcome.parsed, 1);
    QCOMPARE(entries(miac()), (QStringList{"06000-ATT.1.xml", "06000-ATT.2.xml", "06000-ATT.9.zip"}));
    QCOMPARE(entries(out()), QStringList{"06000-ATT.3-MEVRA.zip"});
    QVERIFY(!QFile::exists(work.filePath(QStringLiteral("06000-ATT.9.xml"))));
    QCOMPARE(log.filter(QStringLiteral("Cannot read ") + miac(QStringLiteral("06000-ATT.1.xml")) + " at line 2: ").size(), 1);
    QCOMPARE(log.filter(QStringLiteral("Cannot read ") + miac(QStringLiteral("06000-ATT.2.xml")) + " at line ").size(), 1);
    QCOMPARE(log.filter(QRegularExpression("^Cannot unpack " + QRegularExpression::escape(miac("06000-ATT.9.zip"))
                                           + ": it holds the path \\.\\./06000-ATT\\.9\\.xml outside the folder$"))
                 .size(),
             1);
}

// Nothing the MIAC sends is lost unanswered: an archive with a folder is
// refused whole, two archives of one run holding one file name and two
// request files giving one result name are answered for the first and
// kept for the second.
void TestMiacJobs::frameKeepsFilesNotTextOfTheirEncoding_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QByteArray>("mended"); // the file as it should have been

    // Ivanov to 970004; the fault is in Name (read, not used), on line 3.
    const QString request = QString::fromUtf8("<?xml version=\"1.0\" encoding=\"%1\"?>\n<R><BatchCount>1</BatchCount>\n"
                                              + attachmentXml("1", "ENP=9754910848000001;Surname=Иванов;Name=@;"
                                                                   "ParcelNumber=3;DivisionOfMedicalOrganization=1;"
                                                                   "MevraMedicalId=970004;MetodAttachment=2")
                                              + "</R>\n");
    QTextCodec* cp1251 = QTextCodec::codecForName("windows-1251");
    const auto utf16 = [](const QString& text) {
        return QByteArray("\xFF\xFE", 2) + QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    };
    // The surname as references, the name as the bytes the MIAC wrote.
    const QString ascii = request.arg("US-ASCII").replace(QStringLiteral("Иванов"),
                                                          QStringLiteral("&#1048;&#1074;&#1072;&#1085;&#1086;&#1074;"));
    QTest::newRow("Windows-1251 bytes in a file declared US-ASCII")
        << cp1251->fromUnicode(QString(ascii).replace('@', QStringLiteral("Иван")))
        << "bytes that are not valid US-ASCII"
        << cp1251->fromUnicode(request.arg("windows-1251").replace('@', QStringLiteral("Иван")));
    QTest::newRow("a byte windows-1251 leaves undefined")
        << cp1251->fromUnicode(request.arg("windows-1251").replace('@', QStringLiteral("Ив#"))).replace('#', "\x98")
        << "bytes that are not valid windows-1251"
        << cp1251->fromUnicode(request.arg("windows-1251").replace('@', QStringLiteral("Ив")));
    QTest::newRow("lone surrogate in UTF-16")
        << utf16(request.arg("UTF-16").replace('@', QStringLiteral("Ив") + QChar(0xD800)))
        << "character U+D800, which XML does not allow"
        << utf16(request.arg("UTF-16").replace('@', QStringLiteral("Ив")));
}

// A file whose bytes are not text of the encoding it declares, or that holds
// a character XML does not allow, is not well-formed: kept unanswered and the
// register untouched, as any other; once mended it is applied.
void TestMiacJobs::frameKeepsFilesNotTextOfTheirEncoding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QFETCH(QByteArray, mended);
    const QString file = miac(QStringLiteral("06000-ATT.7.xml"));
    QVERIFY(writeFile(file, bytes));
    const QStringList history0 = history(1);
    const QString people0 = people(1);

    JobOutcome outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 0);
    QCOMPARE(outcome.kept, 1);
    QCOMPARE(entries(miac()), QStringList{"06000-ATT.7.xml"});
    QCOMPARE(readFile(file), bytes);
    QCOMPARE(entries(out()), QStringList());
    QCOMPARE(history(1), history0);
    QCOMPARE(people(1), people0);
    QCOMPARE(log.filter(QStringLiteral("Cannot read %1 at line 3: %2; no result is written and the file is kept")
                            .arg(file, reason))
                 .size(),
             1);

    QVERIFY(writeFile(file, mended));
    log.clear();
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 1);
    QCOMPARE(entries(miac()), QStringList());
    const QString answer = QString::fromUtf8(unzip(out(QStringLiteral("06000-ATT.7-MEVRA.zip"))).first());
    QVERIFY2(answer.contains(QLatin1String("<Success>true</Success>")), qPrintable(answer));
    QVERIFY(people(1).startsWith(QLatin1String("970004|")));
}

void TestMiacJobs::frameFoldersAndClashes()
{
    auto zipFolder = [&](const QString& archive, const QString& folder, const QStringList& members) {
        QProcess p;
        p.setWorkingDirectory(work.filePath(folder));
        p.start(QStringLiteral("/usr/bin/7za"), QStringList{"a", archive} + members);
        return p.waitForFinished(-1) && p.exitCode() == 0;
    };
    const QByteArray ivanov = "<R>" + attachmentXml("1", "ENP=9754910848000001;Surname=Иванов;MevraMedicalId=970001;"
                                                         "MetodAttachment=2;ParcelNumber=7;"
                                                         "DivisionOfMedicalOrganization=1") + "</R>";
    const QByteArray lebedev = "<R>" + attachmentXml("12", "ENP=9753920843000012;Surname=Лебедев;"
                                                           "MevraMedicalId=970003;MetodAttachment=2;ParcelNumber=4;"
                                                           "DivisionOfMedicalOrganization=2") + "</R>";
    const QByteArray namesake = "<R>" + attachmentXml("15", "ENP=9756410842000015;Surname=Иванов;"
                                                            "MevraMedicalId=970002;MetodAttachment=2;"
                                                            "ParcelNumber=9;DivisionOfMedicalOrganization=1") + "</R>";
    const QByteArray yolkina = "<R>" + attachmentXml("11", "ENP=9751110891000011;Surname=Ёлкина;"
                                                           "MevraMedicalId=970003;MetodAttachment=1;ParcelNumber=8;"
                                                           "DivisionOfMedicalOrganization=4") + "</R>";
    // A folder inside an archive, made by the real archiver.
    QVERIFY(QDir(work.path()).mkpath(QStringLiteral("f/sub")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("f/sub/06000-ATT.8.xml")), lebedev));
    QVERIFY(writeFile(work.filePath(QStringLiteral("f/06000-ATT.9.xml")), ivanov));
    QVERIFY(zipFolder(miac(QStringLiteral("06000-ATT.f.zip")), QStringLiteral("f"), {"sub", "06000-ATT.9.xml"}));
    // Two archives with a file of one name.
    for (const char* folder : {"a", "b"})
        QVERIFY(QDir(work.path()).mkpath(QString::fromLatin1(folder)));
    QVERIFY(writeFile(work.filePath(QStringLiteral("a/06000-ATT.7.xml")), ivanov));
    QVERIFY(writeFile(work.filePath(QStringLiteral("b/06000-ATT.7.xml")), lebedev));
    QVERIFY(zipFolder(miac(QStringLiteral("06000-ATT.a.zip")), QStringLiteral("a"), {"06000-ATT.7.xml"}));
    QVERIFY(zipFolder(miac(QStringLiteral("06000-ATT.b.zip")), QStringLiteral("b"), {"06000-ATT.7.xml"}));
    // Two request files of each job that give one result name.
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.0005.XML")), namesake));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.0005.xml")), yolkina));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP5.XML")),
                      "<R><AttachmentZp PersonID=\"15\"><ENP>9756410842000015</ENP></AttachmentZp></R>"));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP5.xml")),
                      "<R><AttachmentZp PersonID=\"11\"><ENP>9751110891000011</ENP></AttachmentZp></R>"));
    const QString yolkina0 = state(11), lebedev0 = state(12);

    JobOutcome outcome = runJob(Job::Info, context());
    QCOMPARE(outcome.count, 2);
    QCOMPARE(outcome.parsed, 1);
    QCOMPARE(outcome.kept, 1);
    QVERIFY(QFile::exists(miac(QStringLiteral("06000-ATTZP5.xml"))));
    QMap<QString, QByteArray> zip = unzip(out(QStringLiteral("06000-ATTZP5-MEVRA.zip")));
    QCOMPARE(zip.size(), 1);
    QVERIFY(zip.first().contains("PersonID=\"15\""));
    QCOMPARE(sameResultLines(log, miac(QStringLiteral("06000-ATTZP5.xml")), miac(QStringLiteral("06000-ATTZP5.XML")),
                             out(QStringLiteral("06000-ATTZP5-MEVRA.xml"))),
             1);
    QVERIFY(log.contains(QStringLiteral("Files not answered: 1 (kept in ") + miac() + ")"));

    log.clear();
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.count, 3); // 0005.XML, 0005.xml, 7.xml
    QCOMPARE(outcome.parsed, 2);
    QCOMPARE(outcome.kept, 1);
    QCOMPARE(entries(miac()),
             (QStringList{"06000-ATT.0005.xml", "06000-ATT.b.zip", "06000-ATT.f.zip", "06000-ATTZP5.xml"}));
    QCOMPARE(QDir(miac()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"OUT"});
    QCOMPARE(entries(out()), (QStringList{"06000-ATT.0005-MEVRA.zip", "06000-ATT.7-MEVRA.zip", "06000-ATTZP5-MEVRA.zip"}));
    zip = unzip(out(QStringLiteral("06000-ATT.0005-MEVRA.zip")));
    QCOMPARE(zip.size(), 1);
    QVERIFY(zip.first().contains("PersonID=\"15\""));
    QVERIFY(unzip(out(QStringLiteral("06000-ATT.7-MEVRA.zip"))).first().contains("PersonID=\"1\""));
    QCOMPARE(state(11), yolkina0); // the kept file wrote nothing
    QCOMPARE(state(12), lebedev0);
    QVERIFY(people(1).endsWith(QLatin1String("|7")));
    QCOMPARE(log.filter(QStringLiteral("Cannot unpack %1: it holds the folder sub; only files at the top of an "
                                       "archive are taken")
                            .arg(miac(QStringLiteral("06000-ATT.f.zip"))))
                 .size(),
             1);
    QCOMPARE(log.filter(QStringLiteral("Cannot unpack %2: %1 and %2 both hold %3; it would replace the one unpacked "
                                       "first")
                            .arg(miac(QStringLiteral("06000-ATT.a.zip")), miac(QStringLiteral("06000-ATT.b.zip")),
                                 miac(QStringLiteral("06000-ATT.7.xml"))))
                 .size(),
             1);
    QCOMPARE(sameResultLines(log, miac(QStringLiteral("06000-ATT.0005.xml")), miac(QStringLiteral("06000-ATT.0005.XML")),
                             out(QStringLiteral("06000-ATT.0005-MEVRA.xml"))),
             1);

    // The next run: the kept file, and the second archive's file now
    // unpacked, would put their answers into the archives that still hold
    // the first answers (the MIAC has not taken them yet). They wait and
    // change nothing.
    log.clear();
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.count, 2); // 0005.xml, 7.xml from 06000-ATT.b.zip
    QCOMPARE(outcome.parsed, 0);
    QCOMPARE(outcome.kept, 2);
    QCOMPARE(state(11), yolkina0);
    QCOMPARE(state(12), lebedev0);
    QVERIFY(unzip(out(QStringLiteral("06000-ATT.0005-MEVRA.zip"))).first().contains("PersonID=\"15\""));
    QVERIFY(unzip(out(QStringLiteral("06000-ATT.7-MEVRA.zip"))).first().contains("PersonID=\"1\""));
    for (const char* request : {"06000-ATT.0005", "06000-ATT.7"})
        QCOMPARE(log.filter(QStringLiteral("Cannot answer %1.xml: %2-MEVRA.zip of an earlier run is still there, and "
                                           "this file's answer would replace it; the file is kept")
                                .arg(miac(QString::fromLatin1(request)), out(QString::fromLatin1(request))))
                     .size(),
                 1);

    // Once the MIAC has taken them, both are answered.
    QVERIFY(QFile::remove(out(QStringLiteral("06000-ATT.0005-MEVRA.zip"))));
    QVERIFY(QFile::remove(out(QStringLiteral("06000-ATT.7-MEVRA.zip"))));
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 2);
    QCOMPARE(outcome.kept, 0);
    QVERIFY(unzip(out(QStringLiteral("06000-ATT.0005-MEVRA.zip"))).first().contains("PersonID=\"11\""));
    QVERIFY(unzip(out(QStringLiteral("06000-ATT.7-MEVRA.zip"))).first().contains("PersonID=\"12\""));
    QVERIFY(state(12) != lebedev0);
}

void TestMiacJobs::frameArchiverFailures()
{
    const QByteArray zp = "<R><AttachmentZp><ENP>9754910848000001</ENP></AttachmentZp></R>";
    QVERIFY(writeFile(work.filePath(QStringLiteral("06000-ATTZP1.xml")), zp));
    QVERIFY(zipOne(miac(QStringLiteral("06000-ATTZP1.zip")), work.filePath(QStringLiteral("06000-ATTZP1.xml"))));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP2.xml")), zp));

    // ./7za fails to unpack (as the real one says a full disk), the 7za on
    // the search path fails to pack.
    QVERIFY(QFile::remove(work.filePath(QStringLiteral("7za"))));
    QVERIFY(writeScript(work.filePath(QStringLiteral("7za")),
                        "#!/bin/sh\necho 'Everything is Ok'\necho\necho 'System ERROR:'\n"
                        "echo 'errno=28 : No space left on device'\nexit 2\n"));
    QVERIFY(QDir(work.path()).mkpath(QStringLiteral("bin")));
    QVERIFY(writeScript(work.filePath(QStringLiteral("bin/7za")), "#!/bin/sh\necho 'ERROR: disk full' >&2\nexit 2\n"));
    qputenv("PATH", work.filePath(QStringLiteral("bin")).toLocal8Bit() + ":" + savedPath);

    JobOutcome outcome = runJob(Job::Info, context());
    QCOMPARE(outcome.parsed, 1);
    QCOMPARE(entries(miac()), QStringList{"06000-ATTZP1.zip"});
    QCOMPARE(entries(out()), QStringList{"06000-ATTZP2-MEVRA.xml"});
    QCOMPARE(log.filter("Cannot unpack " + miac(QStringLiteral("06000-ATTZP1.zip")) + ": the archiver ").size(), 1);
    QCOMPARE(log.filter(QStringLiteral(" ended with code 2 (System ERROR:; errno=28 : No space left on device)")).size(),
             1);
    QCOMPARE(log.filter("Cannot pack " + out(QStringLiteral("06000-ATTZP2-MEVRA.xml")) + ": ").size(), 1);
    QVERIFY(log.filter(QStringLiteral("disk full")).size() == 1);

    // No archiver at all: one line each way, every file where it was.
    QVERIFY(QFile::remove(work.filePath(QStringLiteral("7za"))));
    QVERIFY(QFile::remove(work.filePath(QStringLiteral("bin/7za"))));
    qputenv("PATH", work.filePath(QStringLiteral("bin")).toLocal8Bit());
    log.clear();
    outcome = runJob(Job::Info, context());
    QCOMPARE(outcome.parsed, 0);
    QCOMPARE(entries(miac()), QStringList{"06000-ATTZP1.zip"});
    QCOMPARE(entries(out()), QStringList{"06000-ATTZP2-MEVRA.xml"});
    QCOMPARE(log.filter(QStringLiteral("Cannot unpack the request archives: cannot run the archiver 7za")).size(), 1);
    QCOMPARE(log.filter(QStringLiteral("Cannot pack the result files: cannot run the archiver 7za")).size(), 1);

    // With the archiver back, the next run finishes the job.
    qputenv("PATH", savedPath);
    log.clear();
    outcome = runJob(Job::Info, context());
    QCOMPARE(outcome.parsed, 1);
    QCOMPARE(entries(miac()), QStringList());
    QCOMPARE(entries(out()), (QStringList{"06000-ATTZP1-MEVRA.zip", "06000-ATTZP2-MEVRA.zip"}));
}

void TestMiacJobs::frameStop()
{
    for (const char* name : {"06000-ATT.1.xml", "06000-ATT.2.xml"})
        QVERIFY(writeFile(miac(QString::fromLatin1(name)), "<R/>"));
    JobContext c = context();
    int between = 0, files = 0;
    c.betweenRequests = [&] { ++between; };
    c.setParsed = [&](int n) { files = n; };
    c.stopRequested = [] { return true; };
    const JobOutcome outcome = runJob(Job::Attach, c);
    QVERIFY(outcome.stopped);
    QCOMPARE(outcome.parsed, 1);
    QCOMPARE(files, 1);
    QCOMPARE(entries(miac()), QStringList{"06000-ATT.2.xml"});
    QCOMPARE(entries(out()), QStringList{"06000-ATT.1-MEVRA.xml"}); // packed by the next run
}

QString MainWindowProbe::state() const { return w->findChild<QLabel*>(QStringLiteral("l_state"))->text(); }

void TestMiacJobs::windowButtons()
{
    MainWindow window;
    MainWindowProbe probe{&window};
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP1.xml")), "<R><AttachmentZp><ENP>1</ENP></AttachmentZp></R>"));

    // Without the register nothing happens but the message.
    QTest::mouseClick(TestWindow::child<QPushButton>(&window, "pb_AttachReq"), Qt::LeftButton);
    QCOMPARE(probe.message(), QStringLiteral("SMEV DB is not connected \n so impossible to detect SMO"));
    QCOMPARE(entries(miac()), QStringList{"06000-ATTZP1.xml"});

    probe.connectRegister();
    QTest::mouseClick(TestWindow::child<QPushButton>(&window, "pb_AttachReq"), Qt::LeftButton);
    QCOMPARE(entries(miac()), QStringList());
    QCOMPARE(entries(out()), QStringList{"06000-ATTZP1-MEVRA.zip"});
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
    QVERIFY(TestWindow::child<QPushButton>(&window, "pb_AttachDetach")->isEnabled());

    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.1.xml")), "<R/>"));
    QTest::mouseClick(TestWindow::child<QPushButton>(&window, "pb_AttachDetach"), Qt::LeftButton);
    QCOMPARE(entries(miac()), QStringList());
    QVERIFY(log.contains(QStringLiteral("::processAttachMIAC(void)")));
    QVERIFY(QFile::exists(out(QStringLiteral("06000-ATT.1-MEVRA.zip"))));

    // A closed window stops the job after the file at hand; the rest stays.
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.2.xml")), "<R/>"));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.3.xml")), "<R/>"));
    probe.close();
    QTest::mouseClick(TestWindow::child<QPushButton>(&window, "pb_AttachDetach"), Qt::LeftButton);
    QCOMPARE(entries(miac()), QStringList{"06000-ATT.3.xml"});
    QVERIFY(QFile::exists(out(QStringLiteral("06000-ATT.2-MEVRA.xml"))));
}

// "-miac" as a scheduler runs it: both jobs, exit code 0; exit code 2 when
// the regional register is not connected.
QString TestMiacJobs::sandbox()
{
    const QString built = QStringLiteral(REGTOOLS_BUILD_DIR "/regtools-sandbox");
    const QString program = work.filePath(QStringLiteral("bin/regtools-sandbox"));
    if (!QFileInfo::exists(built) || !QDir(work.path()).mkpath(QStringLiteral("bin")) || !QFile::copy(built, program)
        || !SampleRegister::createRegister(work.filePath(QStringLiteral("srz.sqlite")), kToday))
        return QString();
    return program;
}

void TestMiacJobs::batchModeProcess()
{
    const QString program = sandbox();
    QVERIFY2(!program.isEmpty(), "build regtools-sandbox first");

    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP1.xml")), "<R><AttachmentZp><ENP>9754910848000001</ENP></AttachmentZp></R>"));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.1.xml")),
                      "<R>" + attachmentXml("1", "ENP=9754910848000001;Surname=Иванов;MevraMedicalId=970001;"
                                                 "MetodAttachment=1;ParcelNumber=3;DivisionOfMedicalOrganization=1")
                          + "</R>"));

    auto run = [&](const QByteArray& config) {
        writeFile(work.filePath(QStringLiteral("bin/config.ini")), config);
        QProcess p;
        p.setProcessEnvironment(sandboxEnv());
        p.setWorkingDirectory(work.path());
        p.start(program, {"-miac"});
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
            return -1;
        return p.exitCode();
    };
    const QByteArray login = "User=clerk\npwd=" + TestWindow::savedPassword("clerk", "secret").toLatin1() + "\n";

    QCOMPARE(run("[%General]\n" + login), 2); // no regional server configured
    QCOMPARE(entries(miac()), (QStringList{"06000-ATT.1.xml", "06000-ATTZP1.xml"}));
    const QString dayLog = work.filePath(QStringLiteral("L_2024_06_14.log"));
    QVERIFY(readFile(dayLog).contains("SMEV DB is not connected \n so impossible to detect SMO"));

    QCOMPARE(run("[%General]\nServerSMEV=srz-server\n" + login), 0);
    QCOMPARE(entries(miac()), QStringList());
    QCOMPARE(entries(out()), (QStringList{"06000-ATT.1-MEVRA.zip", "06000-ATTZP1-MEVRA.zip"}));
    const QByteArray text = readFile(dayLog);
    QVERIFY(text.indexOf("::processAttachInfoMIAC(void)") < text.indexOf("::processAttachMIAC(void)"));
    QVERIFY(text.contains("Files parsed: 1\n"));

    // No ./MIAC to work in: nothing is done, and the scheduler hears of it.
    QVERIFY(QDir(miac()).removeRecursively());
    QVERIFY(writeFile(miac(), "not a folder"));
    QCOMPARE(run("[%General]\nServerSMEV=srz-server\n" + login), 2);
    QVERIFY(readFile(dayLog).contains("Cannot make the folders ./MIAC and ./MIAC/OUT in "));
}

// A request file that waits for its name (the answer of an earlier run is
// still in ./MIAC/OUT) is never replaced by an archive's file of that name:
// the archive waits packed, and each file is answered once, in turn. Day 1
// answers A, day 2 brings B, which waits, day 3 an archive with C.
void TestMiacJobs::waitingFileOutlivesArchives()
{
    const QString file = miac(QStringLiteral("06000-ATT.0011.xml"));
    const QString archive = miac(QStringLiteral("06000-ATT.0011.zip"));
    const QString answer = out(QStringLiteral("06000-ATT.0011-MEVRA.zip"));
    auto answered = [&] { return unzip(answer).value(QStringLiteral("06000-ATT.0011-MEVRA.xml")); };
    const QByteArray a = "<R>" + attachmentXml("A", "ENP=9754910848000001;Surname=Иванов;MevraMedicalId=970002;"
                                                    "MetodAttachment=2;ParcelNumber=5;DivisionOfMedicalOrganization=3")
        + "</R>";
    const QByteArray b = "<R>" + attachmentXml("B", "ENP=9753920843000012;Surname=Лебедев;MevraMedicalId=970003;"
                                                    "MetodAttachment=2;ParcelNumber=4;DivisionOfMedicalOrganization=2")
        + "</R>";
    const QByteArray c = "<R>" + attachmentXml("C", "ENP=9751110891000011;Surname=Ёлкина;MevraMedicalId=970003;"
                                                    "MetodAttachment=1;ParcelNumber=8;DivisionOfMedicalOrganization=4")
        + "</R>";
    const QString lebedev0 = state(12), yolkina0 = state(11);

    QVERIFY(writeFile(file, a));
    QCOMPARE(runJob(Job::Attach, context()).parsed, 1);
    QVERIFY(answered().contains("PersonID=\"A\""));

    Clock::setFixed(QDateTime(kToday.addDays(1), QTime(10, 0)));
    QVERIFY(writeFile(file, b));
    QCOMPARE(runJob(Job::Attach, context()).kept, 1);

    Clock::setFixed(QDateTime(kToday.addDays(2), QTime(10, 0)));
    QVERIFY(QDir(work.path()).mkpath(QStringLiteral("c")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("c/06000-ATT.0011.xml")), c));
    QVERIFY(zipOne(archive, work.filePath(QStringLiteral("c/06000-ATT.0011.xml"))));
    log.clear();
    JobOutcome outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.kept, 1);
    QCOMPARE(readFile(file), b);
    QCOMPARE(entries(miac()), (QStringList{"06000-ATT.0011.xml", "06000-ATT.0011.zip"}));
    QCOMPARE(log.filter(QStringLiteral("Cannot unpack %1: its file 06000-ATT.0011.xml would replace %2, which is still "
                                       "there; the archive is kept until that file is gone")
                            .arg(archive, file))
                 .size(),
             1);
    QCOMPARE(state(12), lebedev0);

    // The MIAC takes A's answer: B is answered; C is still packed while B
    // is there, and answered by the next run.
    QVERIFY(QFile::remove(answer));
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 1);
    QVERIFY(answered().contains("PersonID=\"B\""));
    QVERIFY(state(12) != lebedev0);
    QCOMPARE(entries(miac()), QStringList{"06000-ATT.0011.zip"});
    QVERIFY(QFile::remove(answer));
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 1);
    QVERIFY(answered().contains("PersonID=\"C\""));
    QVERIFY(state(11) != yolkina0);
    QCOMPARE(entries(miac()), QStringList());

    // In one run: a file beside an archive that holds a file of its name is
    // answered first; a file kept as unreadable is replaced as before.
    QVERIFY(QDir(work.path()).mkpath(QStringLiteral("z")));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP9.xml")), "<R><AttachmentZp PersonID=\"first\"/></R>"));
    QVERIFY(writeFile(work.filePath(QStringLiteral("z/06000-ATTZP9.xml")), "<R><AttachmentZp PersonID=\"second\"/></R>"));
    QVERIFY(zipOne(miac(QStringLiteral("06000-ATTZP9.zip")), work.filePath(QStringLiteral("z/06000-ATTZP9.xml"))));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP8.xml")), "<R><AttachmentZp PersonID=\"cut off\">"));
    QVERIFY(writeFile(work.filePath(QStringLiteral("z/06000-ATTZP8.xml")), "<R><AttachmentZp PersonID=\"mended\"/></R>"));
    QVERIFY(zipOne(miac(QStringLiteral("06000-ATTZP8.zip")), work.filePath(QStringLiteral("z/06000-ATTZP8.xml"))));
    outcome = runJob(Job::Info, context());
    QCOMPARE(outcome.parsed, 2);
    QCOMPARE(entries(miac()), QStringList{"06000-ATTZP9.zip"});
    QVERIFY(unzip(out(QStringLiteral("06000-ATTZP8-MEVRA.zip"))).first().contains("PersonID=\"mended\""));
    QVERIFY(unzip(out(QStringLiteral("06000-ATTZP9-MEVRA.zip"))).first().contains("PersonID=\"first\""));
    QVERIFY(QFile::remove(out(QStringLiteral("06000-ATTZP9-MEVRA.zip"))));
    QCOMPARE(runJob(Job::Info, context()).parsed, 1);
    QVERIFY(unzip(out(QStringLiteral("06000-ATTZP9-MEVRA.zip"))).first().contains("PersonID=\"second\""));
}

// A file applied and answered that the share does not let us remove is
// never applied again, nor answered again, when its answer has gone to the
// MIAC. Day 1: 0012 puts Ivanov to 970004; day 2: 0013 to 970001; day 3 the
// kept 0012 runs again.
void TestMiacJobs::unremovableFileNotAppliedAgain()
{
    const QString kept = miac(QStringLiteral("06000-ATT.0012.xml"));
    seams().removeRequest = [&](const QString& path) { return path != kept && QFile::remove(path); };
    const QString ivanov = QStringLiteral("ENP=9754910848000001;Surname=Иванов;MetodAttachment=2;ParcelNumber=5;"
                                          "DivisionOfMedicalOrganization=3;");
    QVERIFY(writeFile(kept, "<R>" + attachmentXml("1", ivanov + "MevraMedicalId=970004") + "</R>"));
    JobOutcome outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 1);
    QVERIFY(people(1).startsWith(QLatin1String("970004|2|2024-06-14|")));
    QCOMPARE(log.filter(QStringLiteral("Cannot remove the request file ") + kept).size(), 1);

    Clock::setFixed(QDateTime(kToday.addDays(1), QTime(10, 0)));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.0013.xml")),
                      "<R>" + attachmentXml("1", ivanov + "MevraMedicalId=970001") + "</R>"));
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 1);
    QVERIFY(people(1).startsWith(QLatin1String("970001|2|2024-06-15|")));
    const QStringList history2 = history(1);
    const QString people2 = people(1);
    QCOMPARE(entries(out()), (QStringList{"06000-ATT.0012-MEVRA.zip", "06000-ATT.0013-MEVRA.zip"}));

    // The MIAC takes both answers.
    QVERIFY(QFile::remove(out(QStringLiteral("06000-ATT.0012-MEVRA.zip"))));
    QVERIFY(QFile::remove(out(QStringLiteral("06000-ATT.0013-MEVRA.zip"))));
    Clock::setFixed(QDateTime(kToday.addDays(2), QTime(10, 0)));
    log.clear();
    outcome = runJob(Job::Attach, context());
    QCOMPARE(people(1), people2);
    QCOMPARE(history(1), history2);
    QCOMPARE(entries(out()), QStringList());
    QCOMPARE(outcome.parsed, 0);
    QCOMPARE(outcome.alreadyApplied, 1);
    QCOMPARE(log.filter(QStringLiteral("Not applied again: %1 was already applied and answered on 2024-06-14").arg(kept))
                 .size(),
             1);
    QCOMPARE(log.filter(QStringLiteral("Cannot remove the request file ") + kept).size(), 1);

    // Once the share lets it go, it goes, still unanswered again.
    seams() = Seams();
    QCOMPARE(runJob(Job::Attach, context()).alreadyApplied, 1);
    QCOMPARE(entries(miac()), QStringList());
    QCOMPARE(entries(out()), QStringList());
    QCOMPARE(people(1), people2);
}

// Result names that differ only in letter case are one file on the Windows
// shares and at the MIAC: the second file waits, in the run and against
// ./MIAC/OUT, and is answered once the first answer is gone.
void TestMiacJobs::resultNamesIgnoreLetterCase()
{
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.a.xml")), "<R><Attachment PersonID=\"lower\"/></R>"));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.A.xml")), "<R><Attachment PersonID=\"upper\"/></R>"));
    JobOutcome outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.parsed, 1);
    QCOMPARE(outcome.kept, 1);
    QCOMPARE(entries(out()), QStringList{"06000-ATT.A-MEVRA.zip"});
    QVERIFY(unzip(out(QStringLiteral("06000-ATT.A-MEVRA.zip"))).first().contains("PersonID=\"upper\""));
    QCOMPARE(sameResultLines(log, miac(QStringLiteral("06000-ATT.a.xml")), miac(QStringLiteral("06000-ATT.A.xml")),
                             out(QStringLiteral("06000-ATT.a-MEVRA.xml"))),
             1);

    log.clear();
    QCOMPARE(runJob(Job::Attach, context()).kept, 1);
    QCOMPARE(log.filter(QStringLiteral("Cannot answer %1: %2 of an earlier run is still there")
                            .arg(miac(QStringLiteral("06000-ATT.a.xml")), out(QStringLiteral("06000-ATT.A-MEVRA.zip"))))
                 .size(),
             1);

    QVERIFY(QFile::remove(out(QStringLiteral("06000-ATT.A-MEVRA.zip"))));
    QCOMPARE(runJob(Job::Attach, context()).parsed, 1);
    QCOMPARE(entries(out()), QStringList{"06000-ATT.a-MEVRA.zip"});
    QVERIFY(unzip(out(QStringLiteral("06000-ATT.a-MEVRA.zip"))).first().contains("PersonID=\"lower\""));
}

void TestMiacJobs::stopBetweenSteps_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("changedSince"); // a clerk reopens person 4 before the next run
    QTest::addColumn<QString>("line");      // the next run's log line (%1 the request file)
    QTest::newRow("before the commit") << "prepared" << false
                                       << "The changes of %1 were not committed (the run of 2024-06-14 stopped before "
                                          "its commit); the file is applied anew";
    QTest::newRow("after the commit") << "committed" << false
                                      << "The register holds the changes of %1 (the run of 2024-06-14 stopped after "
                                         "its commit); its result is put into place";
    QTest::newRow("after the placing") << "placed" << false
                                       << "Not applied again: %1 was already applied and answered on 2024-06-14";
    QTest::newRow("after the commit, the register changed since")
        << "committed" << true
        << "Cannot tell whether the changes of %1 (prepared on 2024-06-14) were committed: the register holds those "
           "of register persons 1 but not those of register persons 4; the file is kept and not answered";
}

// A run stopped between the steps of a file (as a killed process stops):
// the next run answers it exactly once, and the answer agrees with the
// register.
void TestMiacJobs::stopBetweenSteps()
{
    QFETCH(QString, point);
    QFETCH(bool, changedSince);
    QFETCH(QString, line);
    const QString file = miac(QStringLiteral("06000-ATT.0009.xml"));
    QVERIFY(writeFile(file, "<R><BatchCount>2</BatchCount>"
                                + attachmentXml("1", "ENP=9754910848000001;Surname=Иванов;MevraMedicalId=970002;"
                                                     "MetodAttachment=2;ParcelNumber=5;DivisionOfMedicalOrganization=3")
                                + attachmentXml("4", "ENP=9756410892000004;Surname=Кузнецова;MevraMedicalId=970002;"
                                                     "DateEndOfAttachment=2024-06-30")
                                + "</R>"));
    const QString ivanov0 = state(1), kuznetsova0 = state(4);
    const int rows0 = history(1).size();

    seams().stopAt = [&](const char* at) { return point == QLatin1String(at); };
    QVERIFY(runJob(Job::Attach, context()).cutShort);
    seams() = Seams();
    QCOMPARE(entries(out()), point == "placed" ? QStringList{"06000-ATT.0009-MEVRA.xml"} : QStringList());
    QCOMPARE(state(1) == ivanov0, point == "prepared");
    if (changedSince) {
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("update dbo.PEOPLE set LPUDX=NULL where ID=4")));
    }

    log.clear();
    JobOutcome outcome = runJob(Job::Attach, context());
    QCOMPARE(log.filter(line.arg(file)).size(), 1);
    QCOMPARE(log.filter(QStringLiteral("Processing file: ")).size(), point == "prepared" ? 1 : 0);
    if (changedSince) {
        QCOMPARE(outcome.kept, 1);
        QCOMPARE(entries(miac()), QStringList{"06000-ATT.0009.xml"});
        QCOMPARE(entries(out()), QStringList());
        // Settled by hand: the file taken away, its prepared answer goes too.
        QVERIFY(QFile::remove(file));
        log.clear();
        runJob(Job::Attach, context());
        QCOMPARE(log.filter(QStringLiteral("%1 is gone: the result prepared for it on 2024-06-14 is dropped").arg(file))
                     .size(),
                 1);
        QCOMPARE(entries(out()), QStringList());
        return;
    }
    QCOMPARE(entries(miac()), QStringList());
    QCOMPARE(entries(out()), QStringList{"06000-ATT.0009-MEVRA.zip"});
    const QString answer = QString::fromUtf8(unzip(out(QStringLiteral("06000-ATT.0009-MEVRA.zip"))).first());
    QCOMPARE(answer.count(QLatin1String("<Success>true</Success>")), 2);
    // Applied once: one new history row, the person rows as answered.
    QCOMPARE(history(1).size(), rows0 + 1);
    QVERIFY(people(1).startsWith(QLatin1String("970002|2|2024-06-14|NULL|")));
    QVERIFY(people(4).startsWith(QLatin1String("970002|1|2017-01-01|2024-06-14|")));
    QVERIFY(state(4) != kuznetsova0);

    // Nothing is left for a later run to do.
    log.clear();
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.count, 0);
    QCOMPARE(entries(out()), QStringList{"06000-ATT.0009-MEVRA.zip"});
}

// Two "-miac" runs on one folder: the second finds it held, does nothing
// and ends with 2, and so does the window's button; the file is applied and
// answered once. A lock left by a killed run is taken over.
void TestMiacJobs::overlappingRuns()
{
    const QString program = sandbox();
    QVERIFY2(!program.isEmpty(), "build regtools-sandbox first");
    QVERIFY(writeFile(work.filePath(QStringLiteral("bin/config.ini")),
                      "[%General]\nServerSMEV=srz-server\nUser=clerk\npwd="
                          + TestWindow::savedPassword("clerk", "secret").toLatin1() + "\n"));
    // This test's connection and window read the sandbox's register.
    db.close();
    SqlSubstitute::setDatabaseFile(QStringLiteral("SRZ"), work.filePath(QStringLiteral("srz.sqlite")));
    QVERIFY(db.open());
    const QString request = "<R>" + attachmentXml("1", "ENP=9754910848000001;Surname=Иванов;MevraMedicalId=970002;"
                                                       "MetodAttachment=2;ParcelNumber=5;DivisionOfMedicalOrganization=3")
        + "</R>";
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.1.xml")), request.toUtf8()));
    const int rows0 = history(1).size();
    const QString gate = work.filePath(QStringLiteral("gate"));
    auto start = [&](QProcess& p, bool gated) {
        QProcessEnvironment env = sandboxEnv();
        if (gated)
            env.insert(QStringLiteral("REGTOOLS_MIAC_GATE"), gate);
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(work.path());
        p.start(program, {"-miac", "-applog"});
    };
    const QString dayLog = work.filePath(QStringLiteral("L_2024_06_14.log"));

    QVERIFY(writeFile(gate, ""));
    QProcess first;
    start(first, true);
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(gate + ".held"); }, 60000));
    QProcess second;
    start(second, false);
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitCode(), 2);
    const QString holder = QStringLiteral("Cannot run the MIAC jobs now: process %1 (").arg(first.processId());
    QCOMPARE(QString::fromUtf8(readFile(dayLog)).count(holder), 1);
    QVERIFY(readFile(dayLog).contains(" on " + QSysInfo::machineHostName().toUtf8() + " holds "));
    {
        MainWindow window;
        MainWindowProbe probe{&window};
        probe.connectRegister();
        QTest::mouseClick(TestWindow::child<QPushButton>(&window, "pb_AttachDetach"), Qt::LeftButton);
        QVERIFY2(probe.message().startsWith(holder), qPrintable(probe.message()));
        QCOMPARE(probe.state(), QStringLiteral("IDLE"));
        QVERIFY(TestWindow::child<QPushButton>(&window, "pb_AttachDetach")->isEnabled());
    }
    QCOMPARE(entries(miac()), QStringList{"06000-ATT.1.xml"});
    QCOMPARE(history(1).size(), rows0);

    QVERIFY(QFile::remove(gate));
    QVERIFY(first.waitForFinished(60000));
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(entries(miac()), QStringList());
    QCOMPARE(entries(out()), QStringList{"06000-ATT.1-MEVRA.zip"});
    QCOMPARE(unzip(out(QStringLiteral("06000-ATT.1-MEVRA.zip"))).first().count("<Success>true</Success>"), 1);
    QCOMPARE(history(1).size(), rows0 + 1);

    // A run killed while it holds the folder leaves its lock; the next run
    // takes it over.
    QVERIFY(writeFile(gate, ""));
    QVERIFY(QFile::remove(gate + ".held"));
    QProcess killed;
    start(killed, true);
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(gate + ".held"); }, 60000));
    killed.kill();
    QVERIFY(killed.waitForFinished(60000));
    QVERIFY(QFile::exists(miac(QStringLiteral(".regtools/lock"))));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.2.xml")), "<R><Attachment PersonID=\"2\"/></R>"));
    QProcess next;
    start(next, false);
    QVERIFY(next.waitForFinished(60000));
    QCOMPARE(next.exitCode(), 0);
    QCOMPARE(entries(miac()), QStringList());
    QVERIFY(QFile::exists(out(QStringLiteral("06000-ATT.2-MEVRA.zip"))));
    QCOMPARE(QString::fromUtf8(readFile(dayLog)).count(QStringLiteral("Cannot run the MIAC jobs now")), 1);
}

void TestMiacJobs::lockLeftEmpty_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("why");
    QTest::newRow("empty") << QByteArray() << "a run stopped while taking it left it empty";
    QTest::newRow("text that names no process") << QByteArray("\x01\xfe garbage\nno pid here\n")
                                                << "it names no process, and no run holds it";
}

// A lock file that names no process (left empty by a run killed between
// making it and writing its process into it, or holding text no run wrote):
// once it is older than a run needs to write it and nobody holds it, the next
// run takes it over instead of refusing for ever.
void TestMiacJobs::lockLeftEmpty()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, why);
    const QString lock = miac(QStringLiteral(".regtools/lock"));
    QVERIFY(QDir(miac()).mkpath(QStringLiteral(".regtools")));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP1.xml")), "<R><AttachmentZp PersonID=\"1\"/></R>"));

    QVERIFY(writeFile(lock, text));
    JobOutcome outcome = runJob(Job::Info, context());
    QVERIFY(outcome.refusal.startsWith(QStringLiteral("Cannot run the MIAC jobs now: another run holds ") + lock));
    QCOMPARE(outcome.parsed, 0);

    {
        QFile f(lock);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    }
    log.clear();
    outcome = runJob(Job::Info, context());
    QVERIFY2(outcome.refusal.isEmpty(), qPrintable(outcome.refusal));
    QCOMPARE(outcome.parsed, 1);
    QCOMPARE(log.filter(QStringLiteral("Took over %1: %2").arg(lock, why)).size(), 1);
    QVERIFY(!QFile::exists(lock));
}

void TestMiacJobs::stopWhilePacking_data()
{
    QTest::addColumn<QString>("point");
    QTest::newRow("archive made, result file there") << "packed";
    QTest::newRow("result file gone, archive not in place") << "result gone";
}

// A run stopped while it packs a result: the MIAC, taking every archive it
// finds between the runs, gets the answer once.
void TestMiacJobs::stopWhilePacking()
{
    QFETCH(QString, point);
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP3.xml")), "<R><AttachmentZp PersonID=\"3\"/></R>"));
    QStringList taken;
    auto miacTakes = [&] {
        for (const QString& name : entries(out())) {
            if (name.endsWith(QLatin1String(".zip"))) {
                taken << QString::fromUtf8(unzip(out(name)).value(QStringLiteral("06000-ATTZP3-MEVRA.xml")));
                QVERIFY(QFile::remove(out(name)));
            }
        }
    };
    seams().stopAt = [&](const char* at) { return point == QLatin1String(at); };
    QVERIFY(runJob(Job::Info, context()).cutShort);
    seams() = Seams();
    miacTakes();
    runJob(Job::Info, context());
    miacTakes();
    runJob(Job::Info, context());
    miacTakes();
    QCOMPARE(taken.size(), 1);
    QVERIFY(taken.first().contains("PersonID=\"3\""));
    QCOMPARE(entries(out()), QStringList());
    QCOMPARE(entries(miac()), QStringList());
}

// ./MIAC as a run stopped between unpacking an archive and removing it
// leaves it: the archive beside the very file it holds, and the archiver's
// folder. The file is applied and answered once, a later file's change
// stays, and the folder goes.
void TestMiacJobs::stopAfterUnpacking()
{
    const QString ivanov = QStringLiteral("ENP=9754910848000001;Surname=Иванов;MetodAttachment=2;ParcelNumber=5;"
                                          "DivisionOfMedicalOrganization=3;");
    const QByteArray x = "<R>" + attachmentXml("1", ivanov + "MevraMedicalId=970004") + "</R>";
    QVERIFY(QDir(work.path()).mkpath(QStringLiteral("z")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("z/06000-ATT.0021.xml")), x));
    QVERIFY(zipOne(miac(QStringLiteral("06000-ATT.0021.zip")), work.filePath(QStringLiteral("z/06000-ATT.0021.xml"))));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.0021.xml")), x));
    QVERIFY(QDir(miac()).mkpath(QStringLiteral(".unpack-Ab12Cd/files"))); // the archiver's folder
    QVERIFY(writeFile(miac(QStringLiteral(".unpack-Ab12Cd/files/06000-ATT.0021.xml")), x));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.0022.xml")),
                      "<R>" + attachmentXml("1", ivanov + "MevraMedicalId=970001") + "</R>"));
    QStringList taken;
    for (int run = 0; run < 2; ++run) {
        runJob(Job::Attach, context());
        for (const QString& name : entries(out())) {
            taken << name;
            QVERIFY(QFile::remove(out(name)));
        }
    }
    QCOMPARE(taken, (QStringList{"06000-ATT.0021-MEVRA.zip", "06000-ATT.0022-MEVRA.zip"}));
    QVERIFY2(people(1).startsWith(QLatin1String("970001|")), qPrintable(people(1)));
    QCOMPARE(entries(miac()), QStringList());
    QCOMPARE(QDir(miac()).entryList({QStringLiteral(".unpack-*")}, QDir::Dirs | QDir::Hidden), QStringList());
}

// A file answered and removed that the MIAC sends again, byte for byte, is a
// new request: it is answered again whether or not a run came in between.
void TestMiacJobs::sameFileSentAgain()
{
    const QByteArray request = "<R><AttachmentZp PersonID=\"7\"/></R>";
    for (const bool runBetween : {false, true}) {
        QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP7.xml")), request));
        QCOMPARE(runJob(Job::Info, context()).parsed, 1);
        QVERIFY(QFile::remove(out(QStringLiteral("06000-ATTZP7-MEVRA.zip")))); // the MIAC takes it
        if (runBetween)
            runJob(Job::Info, context());
        QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP7.xml")), request));
        const JobOutcome outcome = runJob(Job::Info, context());
        QCOMPARE(outcome.alreadyApplied, 0);
        QCOMPARE(outcome.parsed, 1);
        QCOMPARE(entries(out()), QStringList{"06000-ATTZP7-MEVRA.zip"});
        QVERIFY(QFile::remove(out(QStringLiteral("06000-ATTZP7-MEVRA.zip"))));
    }
}

// A result file packed on a share that does not let it be removed: its
// archive goes out once, it is not packed again after the MIAC took that
// archive, and it goes once the share lets it.
void TestMiacJobs::unremovableResultSentOnce()
{
    const QString result = out(QStringLiteral("06000-ATTZP4-MEVRA.xml"));
    seams().removeResult = [](const QString&) { return false; };
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP4.xml")), "<R><AttachmentZp PersonID=\"4\"/></R>"));
    QStringList taken;
    for (int run = 0; run < 3; ++run) {
        if (run == 2)
            seams() = Seams();
        runJob(Job::Info, context());
        for (const QString& name : entries(out()))
            if (name.endsWith(QLatin1String(".zip"))) {
                taken << QString::fromUtf8(unzip(out(name)).value(QStringLiteral("06000-ATTZP4-MEVRA.xml")));
                QVERIFY(QFile::remove(out(name)));
            }
        if (run < 2)
            QCOMPARE(entries(out()), QStringList{"06000-ATTZP4-MEVRA.xml"});
    }
    QCOMPARE(log.filter(QStringLiteral("Cannot remove the packed result file ") + result).size(), 2);
    QCOMPARE(taken.size(), 1);
    QVERIFY(taken.first().contains("PersonID=\"4\""));
    QCOMPARE(entries(out()), QStringList());
    QCOMPARE(QDir(miac(QStringLiteral(".regtools/packed"))).entryList(QDir::Files | QDir::Hidden), QStringList());
}

namespace {

// Attach requests of the sample persons, less the organisation's code.
const QString kIvanovTo = QStringLiteral("ENP=9754910848000001;Surname=Иванов;MetodAttachment=2;ParcelNumber=5;"
                                         "DivisionOfMedicalOrganization=3;MevraMedicalId=");
const QString kLebedevTo = QStringLiteral("ENP=9753920843000012;Surname=Лебедев;MetodAttachment=2;ParcelNumber=4;"
                                          "DivisionOfMedicalOrganization=2;MevraMedicalId=");
const QString kZhukovTo = QStringLiteral("ENP=9757140835000028;Surname=Жуков;MetodAttachment=2;ParcelNumber=6;"
                                         "DivisionOfMedicalOrganization=1;MevraMedicalId=");

// File A moves person 12 to 970003; B, newer, moves him to 970004.
bool putTwoMovesOf12(const QString& fileA, const QString& fileB)
{
    return writeFile(fileA, "<R>" + attachmentXml("A12", kLebedevTo + "970003") + "</R>")
        && writeFile(fileB, "<R>" + attachmentXml("B12", kLebedevTo + "970004") + "</R>");
}

} // namespace

// A run that cannot record a step stops there. File A (persons 1 and 12 to
// 970003) is committed and its record then fails; B (the same persons to
// 970004) is not taken. The next run settles A from the register as that
// run left it, then applies B: the rows and answers of one run without a
// fault.
void TestMiacJobs::recordFailsAfterCommit()
{
    const QString fileA = miac(QStringLiteral("06000-ATT.0001.xml"));
    const QString fileB = miac(QStringLiteral("06000-ATT.0002.xml"));
    auto putFiles = [&] {
        return writeFile(fileA, "<R>" + attachmentXml("1", kIvanovTo + "970003")
                                    + attachmentXml("12", kLebedevTo + "970003") + "</R>")
            && writeFile(fileB, "<R>" + attachmentXml("1", kIvanovTo + "970004")
                                    + attachmentXml("12", kLebedevTo + "970004") + "</R>");
    };
    QVERIFY(putFiles());
    runJob(Job::Attach, context());
    const QStringList answers = takeAnswers();
    const QString rows = state(1) + " ; " + state(12);
    QCOMPARE(answers.size(), 2);

    QVERIFY(restart());
    QVERIFY(putFiles());
    const QString record = miac(QStringLiteral(".regtools/applied"));
    // The record cannot be written right after A's commit (the disk is full
    // for a moment); it can again by the time B is read.
    int faults = 1;
    bool readOnly = false;
    seams().stopAt = [&](const char* at) {
        if (QLatin1String(at) == QLatin1String("committed") && faults-- > 0)
            readOnly = QFile::setPermissions(record, QFileDevice::ReadOwner);
        return false;
    };
    JobContext c = context();
    const Lookup lookup = registerLookup(db);
    c.lookup = [&](IdentyType kind, const std::string& value) {
        if (readOnly)
            readOnly = !QFile::setPermissions(record, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return lookup(kind, value);
    };
    JobOutcome outcome;
    {
        PermissionBitsHold hold;
        QVERIFY(hold.ok());
        outcome = runJob(Job::Attach, c);
    }
    QVERIFY(readOnly); // B was not read
    QVERIFY(QFile::setPermissions(record, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString failure =
        QStringLiteral("Cannot record the state of %1: cannot write %2: Permission denied").arg(fileA, record);
    QCOMPARE(outcome.stateFailure, failure);
    QCOMPARE(log.filter(failure).size(), 1);
    QCOMPARE(log.filter(QStringLiteral("Stopped: the state of the MIAC jobs cannot be kept in ")).size(), 1);
    QCOMPARE(log.filter(QStringLiteral("Processing file: ")).size(), 1);
    QCOMPARE(entries(miac()), (QStringList{"06000-ATT.0001.xml", "06000-ATT.0002.xml"}));
    QCOMPARE(takeAnswers(), QStringList());

    seams() = Seams();
    log.clear();
    outcome = runJob(Job::Attach, context());
    QVERIFY(outcome.stateFailure.isEmpty());
    QCOMPARE(log.filter(QStringLiteral("The register holds the changes of %1").arg(fileA)).size(), 1);
    QCOMPARE(takeAnswers(), answers);
    QCOMPARE(state(1) + " ; " + state(12), rows);
    QCOMPARE(entries(miac()), QStringList());
}

void TestMiacJobs::stateFolderNotWritable_data()
{
    QTest::addColumn<QString>("made");      // in ./MIAC/.regtools, made read-only
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<QString>("line");      // %1 the request file, %2 the path
    QTest::newRow("record") << "applied" << false << "Cannot record the state of %1: cannot write %2: Permission denied";
    QTest::newRow("prepared results") << "prepared" << true << "Cannot write %2/";
}

// A run that cannot keep its state in ./MIAC/.regtools applies nothing and
// ends "-miac" with 2; once the folder is writable again the file is applied
// and answered as one run without a fault does.
void TestMiacJobs::stateFolderNotWritable()
{
    QFETCH(QString, made);
    QFETCH(bool, isFolder);
    QFETCH(QString, line);
    const QString file = miac(QStringLiteral("06000-ATT.0005.xml"));
    const QByteArray request = "<R>" + attachmentXml("12", kLebedevTo + "970003") + "</R>";
    QVERIFY(writeFile(file, request));
    runJob(Job::Attach, context());
    const QStringList answers = takeAnswers();
    const QString rows = state(12);
    QCOMPARE(answers.size(), 1);

    QVERIFY(restart());
    const QString path = miac(QStringLiteral(".regtools/") + made);
    QVERIFY(QDir(miac()).mkpath(QStringLiteral(".regtools/prepared")));
    QVERIFY(isFolder || writeFile(path, ""));
    const QFileDevice::Permissions writable =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | (isFolder ? QFileDevice::ExeOwner : QFileDevice::Permissions());
    QVERIFY(QFile::setPermissions(path, writable & ~QFileDevice::Permissions(QFileDevice::WriteOwner)));
    QVERIFY(writeFile(file, request));
    const QString before = state(12);

    MainWindow window;
    MainWindowProbe probe{&window};
    probe.connectRegister();
    int code = -1;
    {
        PermissionBitsHold hold;
        QVERIFY(hold.ok());
        code = probe.batch();
    }
    QCOMPARE(code, 2);
    const QString said = QString(line).replace(QLatin1String("%1"), file).replace(QLatin1String("%2"), path);
    QCOMPARE(log.filter(said).size(), 1);
    QVERIFY2(probe.message().startsWith(said), qPrintable(probe.message()));
    QCOMPARE(state(12), before);
    QCOMPARE(entries(miac()), QStringList{"06000-ATT.0005.xml"});
    QCOMPARE(takeAnswers(), QStringList());

    QVERIFY(QFile::setPermissions(path, writable));
    QCOMPARE(probe.batch(), 0);
    QCOMPARE(takeAnswers(), answers);
    QCOMPARE(state(12), rows);
}

// An archive that the share lets us read but not remove: its file is
// applied and answered once, the archive is not unpacked again while it
// stays, and once it is gone its record goes too.
void TestMiacJobs::unremovableArchiveUnpackedOnce()
{
    const QString archive = miac(QStringLiteral("06000-ATT.9.zip"));
    const QString packed = work.filePath(QStringLiteral("z/06000-ATT.9.zip"));
    QVERIFY(QDir(work.path()).mkpath(QStringLiteral("z")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("z/06000-ATT.9.xml")),
                      "<R>" + attachmentXml("12", kLebedevTo + "970003") + "</R>"));
    QVERIFY(zipOne(packed, work.filePath(QStringLiteral("z/06000-ATT.9.xml"))));
    auto runs = [&](int n) {
        QStringList answers;
        for (int i = 0; i < n; ++i) {
            runJob(Job::Attach, context());
            answers << takeAnswers();
        }
        return answers;
    };
    QVERIFY(QFile::copy(packed, archive));
    const QStringList answers = runs(3);
    const QString rows = state(12);
    QCOMPARE(answers.size(), 1);

    QVERIFY(restart());
    QVERIFY(QFile::copy(packed, archive));
    seams().removeArchive = [](const QString&) { return false; };
    QCOMPARE(runs(3), answers);
    QCOMPARE(state(12), rows);
    QCOMPARE(log.filter(QStringLiteral("Cannot remove the unpacked archive ") + archive).size(), 3);
    QCOMPARE(log.filter(QStringLiteral("Not unpacked again: %1 was unpacked on 2024-06-14, and its files were taken "
                                       "then")
                            .arg(archive))
                 .size(),
             2);
    QCOMPARE(entries(miac()), QStringList{"06000-ATT.9.zip"});

    seams() = Seams();
    QCOMPARE(runs(2), QStringList());
    QCOMPARE(entries(miac()), QStringList());
    QVERIFY(!readFile(miac(QStringLiteral(".regtools/applied"))).contains("06000-ATT.9.zip"));
    QCOMPARE(state(12), rows);
}

// A file sent under one name every day with new content: each is applied
// and answered once, and the record of applied files never holds more than
// the steps of the latest.
void TestMiacJobs::recordStaysBounded()
{
    const QString record = miac(QStringLiteral(".regtools/applied"));
    QStringList answers;
    for (int day = 0; day < 40; ++day) {
        Clock::setFixed(QDateTime(kToday.addDays(day), QTime(10, 0)));
        QVERIFY(writeFile(miac(QStringLiteral("06000-ATT.DAILY.xml")),
                          "<R>" + attachmentXml(QStringLiteral("day %1").arg(day),
                                                kLebedevTo + (day % 2 ? "970002" : "970003"))
                              + "</R>"));
        QCOMPARE(runJob(Job::Attach, context()).parsed, 1);
        answers << takeAnswers();
        const int lines = QString::fromUtf8(readFile(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts).size();
        QVERIFY2(lines <= 4, qPrintable(QStringLiteral("day %1: %2 lines").arg(day).arg(lines)));
    }
    QCOMPARE(answers.size(), 40);
    for (int day = 0; day < 40; ++day) {
        QVERIFY(answers[day].contains(QStringLiteral("PersonID=\"day %1\"").arg(day)));
        QCOMPARE(answers[day].count(QLatin1String("<Success>true</Success>")), 1);
    }
    QCOMPARE(history(12).size(), 40);
    QVERIFY(people(12).startsWith(QStringLiteral("970002|2|%1|NULL|").arg(kToday.addDays(39).toString(Qt::ISODate))));
}

void TestMiacJobs::heldChangesAfterAStop_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("changedSince"); // a clerk changes person 12 before the next run
    QTest::newRow("stop before the commit") << "prepared" << false;
    QTest::newRow("stop after the commit") << "committed" << false;
    QTest::newRow("stop after the commit, the register changed since") << "committed" << true;
}

// A (0025) detaches person 1. B (0026) holds the same detach again, person
// 12 to 970003 and person 28 to 970004, and its run stops at the commit. C,
// newer (the MIAC's numbers began anew: 0001), moves person 12 to 970004.
// The detach that the register held before B tells nothing: a stop before
// the commit applies B anew (before C), one after it puts B's answer into
// place, as one run after another without a stop would leave them. When the
// register was changed since and B cannot be settled, C waits behind it on
// every run, and "-miac" ends with 2, until a clerk settles B.
void TestMiacJobs::heldChangesAfterAStop()
{
    QFETCH(QString, point);
    QFETCH(bool, changedSince);
    const QString detach = QStringLiteral("ENP=9754910848000001;Surname=Иванов;MevraMedicalId=970001;"
                                          "DateEndOfAttachment=2024-06-30");
    const QString fileA = miac(QStringLiteral("06000-ATT.0025.xml"));
    const QString fileB = miac(QStringLiteral("06000-ATT.0026.xml"));
    const QString fileC = miac(QStringLiteral("06000-ATT.0001.xml"));
    const QByteArray a = "<R>" + attachmentXml("A1", detach) + "</R>";
    const QByteArray b = "<R>" + attachmentXml("B1", detach) + attachmentXml("B12", kLebedevTo + "970003")
        + attachmentXml("B28", kZhukovTo + "970004") + "</R>";
    const QByteArray c = "<R>" + attachmentXml("C12", kLebedevTo + "970004") + "</R>";
    auto rows = [&] { return QStringList{state(1), state(12), state(28)}; };

    QStringList answers;
    for (const auto& [path, bytes] : {std::pair(fileA, a), std::pair(fileB, b), std::pair(fileC, c)}) {
        QVERIFY(writeFile(path, bytes));
        QCOMPARE(runJob(Job::Attach, context()).parsed, 1);
        answers << takeAnswers();
    }
    QCOMPARE(answers.join(QString()).count(QLatin1String("<Success>true</Success>")), 5);
    answers.sort();
    const QStringList rows0 = rows();

    QVERIFY(restart());
    QVERIFY(writeFile(fileA, a));
    QCOMPARE(runJob(Job::Attach, context()).parsed, 1);
    QStringList taken = takeAnswers();
    QVERIFY(writeFile(fileB, b));
    seams().stopAt = [&](const char* at) { return point == QLatin1String(at); };
    QVERIFY(runJob(Job::Attach, context()).cutShort);
    seams() = Seams();
    QVERIFY(writeFile(fileC, c));
    if (changedSince) {
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("update dbo.PEOPLE set LPUDT='2024-06-01' where ID=12")));
    }
    log.clear();
    JobOutcome outcome = runJob(Job::Attach, context());
    if (!changedSince) {
        QCOMPARE(outcome.unsettled, 0);
        QCOMPARE(log.filter(QStringLiteral("Cannot tell whether")).size(), 0);
        taken << takeAnswers();
        taken.sort();
        QCOMPARE(taken, answers);
        QCOMPARE(rows(), rows0);
        QCOMPARE(entries(miac()), QStringList());
        return;
    }

    const QString waits =
        QStringLiteral("Cannot answer %1 now: whether %2 was committed is not settled, and no other file is applied "
                       "before it is; the file is kept")
            .arg(fileC, fileB);
    QCOMPARE(outcome.unsettled, 1);
    QCOMPARE(log.filter(QStringLiteral("Cannot tell whether the changes of %1").arg(fileB)).size(), 1);
    QCOMPARE(log.filter(waits).size(), 1);
    {
        MainWindow window;
        MainWindowProbe probe{&window};
        probe.connectRegister();
        log.clear();
        QCOMPARE(probe.batch(), 2);
        QCOMPARE(log.filter(waits).size(), 1);
    }
    QCOMPARE(entries(miac()), (QStringList{"06000-ATT.0001.xml", "06000-ATT.0026.xml"}));
    QCOMPARE(takeAnswers(), QStringList());
    QVERIFY(people(12).startsWith(QLatin1String("970003|")));

    // Settled by hand: B taken away; C goes through.
    QVERIFY(QFile::remove(fileB));
    outcome = runJob(Job::Attach, context());
    QCOMPARE(outcome.unsettled, 0);
    QCOMPARE(outcome.parsed, 1);
    QCOMPARE(takeAnswers().size(), 1);
    QVERIFY(people(12).startsWith(QLatin1String("970004|")));
}

// A (0001) moves person 12 to 970003, and its commit fails: another
// connection reads the register and keeps the lock the commit needs. B
// (0002), newer, moves him to 970004. B waits behind A, and "-miac" ends
// with 2; the next run finds A not committed, applies it anew, then B: the
// rows and answers of one run without a fault.
void TestMiacJobs::failedCommitHoldsLaterFiles()
{
    const QString fileA = miac(QStringLiteral("06000-ATT.0001.xml"));
    const QString fileB = miac(QStringLiteral("06000-ATT.0002.xml"));
    auto putFiles = [&] { return putTwoMovesOf12(fileA, fileB); };
    QVERIFY(putFiles());
    QCOMPARE(runJob(Job::Attach, context()).parsed, 2);
    const QStringList answers = takeAnswers();
    const QString rows = state(12);
    QCOMPARE(answers.size(), 2);

    QVERIFY(restart());
    QVERIFY(putFiles());
    // A reader of the register file holds its lock from A's commit on.
    const QString registerFile = dir.filePath(QStringLiteral("srz%1.sqlite").arg(fileNumber));
    {
        QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("miac-reader"));
        reader.setDatabaseName(registerFile);
        QVERIFY(reader.open());
    }
    std::unique_ptr<QSqlQuery> reading;
    int commits = 0;
    seams().stopAt = [&](const char* at) {
        if (QLatin1String(at) == QLatin1String("prepared") && commits++ == 0) {
            QSqlDatabase reader = QSqlDatabase::database(QStringLiteral("miac-reader"));
            reader.transaction();
            reading = std::make_unique<QSqlQuery>(reader);
            reading->exec(QStringLiteral("select count(*) from PEOPLE"));
            reading->next();
        }
        return false;
    };
    JobContext c = context();
    c.betweenRequests = [&] {
        if (reading) {
            reading.reset();
            QSqlDatabase::database(QStringLiteral("miac-reader")).rollback();
        }
    };
    MainWindow window;
    MainWindowProbe probe{&window};
    probe.connectRegister();
    JobOutcome outcome = runJob(Job::Attach, c);
    if (reading) {
        reading.reset();
        QSqlDatabase::database(QStringLiteral("miac-reader")).rollback();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("miac-reader"));
    QCOMPARE(log.filter(QStringLiteral("No result for %1; the file is kept").arg(fileA)).size(), 1);
    QCOMPARE(log.filter(QStringLiteral("Cannot answer %1 now: whether %2 was committed is not settled").arg(fileB, fileA))
                 .size(),
             1);
    QCOMPARE(outcome.unsettled, 1);
    QCOMPARE(outcome.parsed, 0);
    QCOMPARE(takeAnswers(), QStringList());
    QVERIFY(people(12).startsWith(QLatin1String("NULL|")));

    seams() = Seams();
    log.clear();
    QCOMPARE(probe.batch(), 0);
    QCOMPARE(log.filter(QStringLiteral("The changes of %1 were not committed").arg(fileA)).size(), 1);
    QCOMPARE(takeAnswers(), answers);
    QCOMPARE(state(12), rows);
    QCOMPARE(entries(miac()), QStringList());
}

void TestMiacJobs::answersThatCannotGoOut_data()
{
    QTest::addColumn<QString>("folder"); // under ./MIAC, made read-only
    QTest::addColumn<QString>("line");   // %1 the result file
    QTest::newRow("archives made aside") << ".regtools/packed" << "Cannot pack %1: cannot make a working folder beside ";
    QTest::newRow("results") << "OUT" << "Cannot put the result %1 into place: Permission denied; the next run puts "
                                         "it there";
}

// An answer that cannot be put into ./MIAC/OUT, or not packed there, does
// not go out: "-miac" ends with 2 on every such run, and the run after the
// folder is writable again sends the answers of one run without a fault.
void TestMiacJobs::answersThatCannotGoOut()
{
    QFETCH(QString, folder);
    QFETCH(QString, line);
    const QString file = miac(QStringLiteral("06000-ATT.0005.xml"));
    const QByteArray request = "<R>" + attachmentXml("12", kLebedevTo + "970003") + "</R>";
    QVERIFY(writeFile(file, request));
    runJob(Job::Attach, context());
    const QStringList answers = takeAnswers();
    const QString rows = state(12);
    QCOMPARE(answers.size(), 1);

    QVERIFY(restart());
    const QString path = miac(folder);
    QVERIFY(QDir(miac()).mkpath(folder));
    const QFileDevice::Permissions writable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    QVERIFY(writeFile(file, request));

    MainWindow window;
    MainWindowProbe probe{&window};
    probe.connectRegister();
    for (int run = 0; run < 2; ++run) {
        PermissionBitsHold hold;
        QVERIFY(hold.ok());
        QCOMPARE(probe.batch(), 2);
    }
    QCOMPARE(log.filter(QString(line).arg(out(QStringLiteral("06000-ATT.0005-MEVRA.xml")))).size(),
             2);
    QCOMPARE(takeAnswers(), QStringList());

    QVERIFY(QFile::setPermissions(path, writable));
    QCOMPARE(probe.batch(), 0);
    QCOMPARE(takeAnswers(), answers);
    QCOMPARE(state(12), rows);
    QCOMPARE(entries(miac()), QStringList());
}

// The register fails on A (0001, person 12 to 970003) for a moment; B
// (0002, him to 970004) waits behind A, and "-miac" ends with 2. The next
// run applies A, then B: the rows and answers of one run without a fault,
// not A's attachment over B's.
void TestMiacJobs::registerFailureHoldsLaterFiles()
{
    const QString fileA = miac(QStringLiteral("06000-ATT.0001.xml"));
    const QString fileB = miac(QStringLiteral("06000-ATT.0002.xml"));
    auto putFiles = [&] { return putTwoMovesOf12(fileA, fileB); };
    QVERIFY(putFiles());
    QCOMPARE(runJob(Job::Attach, context()).parsed, 2);
    const QStringList answers = takeAnswers();
    const QString rows = state(12);

    QVERIFY(restart());
    QVERIFY(putFiles());
    MainWindow window;
    MainWindowProbe probe{&window};
    probe.connectRegister();
    SqlSubstitute::failStatements(QStringLiteral("from dbo\\.people where \\(ENP"), 1,
                                  QStringLiteral("Timeout expired"));
    QCOMPARE(probe.batch(), 2);
    QCOMPARE(log.filter(QStringLiteral("Cannot answer %1 now: the register failed on %2, and no later file is applied "
                                       "before it; the file is kept")
                            .arg(fileB, fileA))
                 .size(),
             1);
    QCOMPARE(takeAnswers(), QStringList());
    QVERIFY(people(12).startsWith(QLatin1String("NULL|")));

    QCOMPARE(probe.batch(), 0);
    QCOMPARE(takeAnswers(), answers);
    QCOMPARE(state(12), rows);
    QCOMPARE(entries(miac()), QStringList());
}

// An archive that cannot be unpacked for the machine's sake (the archiver
// says the disk is full) is not answered: "-miac" ends with 2 until a run
// unpacks and answers it. One that cannot be read for what it holds stays
// as a kept file does, and the run ends with 0.
void TestMiacJobs::archiveKeptByTheMachine()
{
    const QByteArray zp = "<R><AttachmentZp><ENP>9754910848000001</ENP></AttachmentZp></R>";
    QVERIFY(writeFile(work.filePath(QStringLiteral("06000-ATTZP1.xml")), zp));
    QVERIFY(zipOne(miac(QStringLiteral("06000-ATTZP1.zip")), work.filePath(QStringLiteral("06000-ATTZP1.xml"))));
    QVERIFY(QFile::remove(work.filePath(QStringLiteral("7za"))));
    QVERIFY(writeScript(work.filePath(QStringLiteral("7za")),
                        "#!/bin/sh\necho 'Everything is Ok'\necho\necho 'System ERROR:'\n"
                        "echo 'errno=28 : No space left on device'\nexit 2\n"));

    MainWindow window;
    MainWindowProbe probe{&window};
    probe.connectRegister();
    QCOMPARE(probe.batch(), 2);
    QCOMPARE(log.filter(QStringLiteral("Cannot unpack %1: the archiver ").arg(miac(QStringLiteral("06000-ATTZP1.zip"))))
                 .size(),
             1);
    QCOMPARE(entries(miac()), QStringList{"06000-ATTZP1.zip"});
    QCOMPARE(takeAnswers(), QStringList());

    QVERIFY(QFile::remove(work.filePath(QStringLiteral("7za"))));
    QVERIFY(QFile::link(QStringLiteral("/usr/bin/7za"), work.filePath(QStringLiteral("7za"))));
    QVERIFY(writeFile(miac(QStringLiteral("06000-ATTZP2.zip")), "not a zip"));
    log.clear();
    QCOMPARE(probe.batch(), 0);
    QCOMPARE(takeAnswers().size(), 1);
    QCOMPARE(log.filter(QStringLiteral("Cannot unpack %1: the archiver ").arg(miac(QStringLiteral("06000-ATTZP2.zip"))))
                 .size(),
             1);
    QCOMPARE(entries(miac()), QStringList{"06000-ATTZP2.zip"});
}

void TestMiacJobs::waitingArchiveHoldsAttachFiles_data()
{
    QTest::addColumn<QString>("archiver"); // what keeps 06000-ATT.1.zip packed
    QTest::addColumn<QByteArray>("script"); // the "stub" archiver ./7za
    QTest::addColumn<bool>("waits");       // the machine, not the archive's content
    QTest::newRow("no archiver") << "missing" << QByteArray() << true;
    QTest::newRow("a full disk")
        << "stub" << QByteArray("echo 'System ERROR:'\necho 'errno=28 : No space left on device'\nexit 2") << true;
    // Killed by a signal, as a file size limit (SIGXFSZ) or the memory
    // running out kills it.
    QTest::newRow("the archiver is killed") << "stub" << QByteArray("kill -XFSZ $$") << true;
    // Debian's 7za is a shell script that runs p7zip's program: the shell
    // says it cannot.
    QTest::newRow("the program may not run (126)")
        << "stub" << QByteArray("echo \"$0: 2: exec: /usr/lib/p7zip/7za: Permission denied\" >&2\nexit 126") << true;
    QTest::newRow("the program is missing (127)")
        << "stub" << QByteArray("echo \"$0: 2: exec: /usr/lib/p7zip/7za: not found\" >&2\nexit 127") << true;
    // 7-Zip's own codes for "not enough memory" and "stopped".
    QTest::newRow("not enough memory (8)") << "stub" << QByteArray("exit 8") << true;
    QTest::newRow("stopped (255)") << "stub" << QByteArray("echo\necho 'Break signaled'\nexit 255") << true;
    QTest::newRow("out of memory")
        << "stub" << QByteArray("echo\necho \"ERROR: Can't allocate required memory!\"\nexit 2") << true;
    QTest::newRow("./MIAC cannot be written") << "read-only" << QByteArray() << true;
    // Damaged as the real archiver finds it: when it lists the archive, or
    // (a CRC error, a password) only when it unpacks it.
    QTest::newRow("the archive is not a zip") << "corrupt" << QByteArray() << false;
    QTest::newRow("the archive is cut off") << "cut off" << QByteArray() << false;
    QTest::newRow("a CRC error") << "crc" << QByteArray() << false;
    QTest::newRow("the archive is encrypted") << "encrypted" << QByteArray() << false;
}

// 06000-ATT.1.zip holds a request moving person 12 to 970003; the plain
// 06000-ATT.2.xml, newer, moves him to 970004. While the archive cannot be
// unpacked for the machine's sake, no attach file is applied (its files'
// names are not known) and "-miac" ends with 2; the run after that gives the
// rows and answers of one run of both. An archive kept for what it holds
// holds nothing back.
void TestMiacJobs::waitingArchiveHoldsAttachFiles()
{
    QFETCH(QString, archiver);
    QFETCH(QByteArray, script);
    QFETCH(bool, waits);
    const QString archive = miac(QStringLiteral("06000-ATT.1.zip"));
    const QString later = miac(QStringLiteral("06000-ATT.2.xml"));
    auto putFiles = [&](const QStringList& switches = {}) {
        const QString packed = work.filePath(QStringLiteral("06000-ATT.1.xml"));
        return putTwoMovesOf12(packed, later) && zipOne(archive, packed, switches) && QFile::remove(packed);
    };
    QVERIFY(putFiles());
    QCOMPARE(runJob(Job::Attach, context()).parsed, 2);
    const QStringList answers = takeAnswers();
    const QString rows = state(12);
    QCOMPARE(answers.size(), 2);
    QVERIFY(people(12).startsWith(QLatin1String("970004|")));

    QVERIFY(restart());
    QVERIFY(putFiles(archiver == "encrypted" ? QStringList{"-psecret"} : QStringList()));
    const QString localArchiver = work.filePath(QStringLiteral("7za"));
    if (archiver == "missing") {
        QVERIFY(QFile::remove(localArchiver));
        QVERIFY(QDir(work.path()).mkpath(QStringLiteral("bin")));
        qputenv("PATH", work.filePath(QStringLiteral("bin")).toLocal8Bit());
    } else if (archiver == "stub") {
        QVERIFY(QFile::remove(localArchiver));
        QVERIFY(writeScript(localArchiver, "#!/bin/sh\n" + script + "\n"));
    } else if (archiver == "read-only") {
        QVERIFY(QDir(miac()).mkpath(QStringLiteral(".regtools/packed")));
        QVERIFY(QFile::setPermissions(miac(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else if (archiver == "corrupt") {
        QVERIFY(writeFile(archive, "not a zip"));
    } else if (archiver == "cut off") {
        const QByteArray zip = readFile(archive);
        QVERIFY(writeFile(archive, zip.left(zip.size() / 2)));
    } else if (archiver == "crc") {
        // One byte of the compressed data flipped, after the local header
        // (30 bytes, the name and the extra field).
        QByteArray zip = readFile(archive);
        auto le = [&](int at, int n) {
            quint32 v = 0;
            for (int i = n - 1; i >= 0; --i)
                v = (v << 8) | quint8(zip.at(at + i));
            return int(v);
        };
        const int packedSize = le(18, 4);
        QVERIFY(packedSize > 8);
        const int at = 30 + le(26, 2) + le(28, 2) + packedSize / 2;
        zip[at] = char(zip.at(at) ^ 0x5a);
        QVERIFY(writeFile(archive, zip));
    }
    MainWindow window;
    MainWindowProbe probe{&window};
    probe.connectRegister();
    {
        PermissionBitsHold hold;
        QVERIFY(hold.ok());
        QCOMPARE(probe.batch(), waits ? 2 : 0);
    }
    QCOMPARE(log.filter(QStringLiteral("Cannot unpack ")).size(), 1);
    QCOMPARE(log.filter(QStringLiteral("Cannot answer %1 now: the archive %2 could not be unpacked, and no file is "
                                       "applied before it is; the file is kept")
                            .arg(later, archive))
                 .size(),
             waits ? 1 : 0);
    if (!waits) {
        QCOMPARE(takeAnswers().size(), 1);
        QVERIFY(people(12).startsWith(QLatin1String("970004|")));
        QCOMPARE(entries(miac()), QStringList{"06000-ATT.1.zip"});
        return;
    }
    QCOMPARE(takeAnswers(), QStringList());
    QVERIFY(people(12).startsWith(QLatin1String("NULL|")));
    QCOMPARE(entries(miac()), (QStringList{"06000-ATT.1.zip", "06000-ATT.2.xml"}));

    QVERIFY(QFile::setPermissions(miac(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    qputenv("PATH", savedPath);
    QFile::remove(localArchiver);
    QVERIFY(QFile::link(QStringLiteral("/usr/bin/7za"), localArchiver));
    log.clear();
    QCOMPARE(probe.batch(), 0);
    QCOMPARE(takeAnswers(), answers);
    QCOMPARE(state(12), rows);
    QCOMPARE(entries(miac()), QStringList());
}

// B (0026) moves person 12 to 970004, and its run stops before the commit.
// Then 06000-ATT.0001.zip comes, holding a request that moves him to 970003,
// and the next run has no archiver. B was taken before the archive came: it
// is applied anew while the archive waits, and the archive's file after it
// once the archiver is back, as one run after another without a stop would
// leave them.
void TestMiacJobs::waitingArchiveAfterAStop()
{
    const QString fileB = miac(QStringLiteral("06000-ATT.0026.xml"));
    const QString archive = miac(QStringLiteral("06000-ATT.0001.zip"));
    auto putArchive = [&] {
        const QString packed = work.filePath(QStringLiteral("06000-ATT.0001.xml"));
        return writeFile(packed, "<R>" + attachmentXml("X12", kLebedevTo + "970003") + "</R>")
            && zipOne(archive, packed) && QFile::remove(packed);
    };
    const QByteArray b = "<R>" + attachmentXml("B12", kLebedevTo + "970004") + "</R>";
    QVERIFY(writeFile(fileB, b));
    QCOMPARE(runJob(Job::Attach, context()).parsed, 1);
    QVERIFY(putArchive());
    QCOMPARE(runJob(Job::Attach, context()).parsed, 1);
    QStringList answers = takeAnswers();
    answers.sort();
    const QString rows = state(12);
    QVERIFY(people(12).startsWith(QLatin1String("970003|")));

    QVERIFY(restart());
    QVERIFY(writeFile(fileB, b));
    seams().stopAt = [](const char* at) { return QLatin1String(at) == QLatin1String("prepared"); };
    QVERIFY(runJob(Job::Attach, context()).cutShort);
    seams() = Seams();
    QVERIFY(putArchive());
    QVERIFY(QFile::remove(work.filePath(QStringLiteral("7za"))));
    qputenv("PATH", QByteArray());
    log.clear();
    JobOutcome outcome = runJob(Job::Attach, context());
    QCOMPARE(log.filter(QStringLiteral("The changes of %1 were not committed").arg(fileB)).size(), 1);
    QCOMPARE(outcome.notUnpacked, 1);
    QCOMPARE(outcome.parsed, 1);
    QVERIFY(people(12).startsWith(QLatin1String("970004|")));

    qputenv("PATH", savedPath);
    QCOMPARE(runJob(Job::Attach, context()).parsed, 1);
    QStringList taken = takeAnswers();
    taken.sort();
    QCOMPARE(taken, answers);
    QCOMPARE(state(12), rows);
    QCOMPARE(entries(miac()), QStringList());
}

QTEST_MAIN(TestMiacJobs)
#include "tst_miacjobs.moc"
