// The console identification ("-identy") and the console dispatch, run as a
// process: regtools-sandbox copied into a temporary folder beside its own
// config.ini with a saved login, against the sample register and the federal
// substitute.
#include "app/console.h"
#include "model/human.h"
#include "support/sandboxenv.h"
#include "support/fakeferzl.h"
#include "support/sampleregister.h"
#include "support/testwindow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Runs the console identification and the argument dispatch as a separate process, then checks the
// day log, the result file, standard error and the requests that reached the federal substitute.
// initTestCase must run first: it copies the sandbox program into bin/ beside a config.ini with a
// saved login, starts the substitute and creates the sample register for kToday. Each run goes
// through runIn, which gives it a fresh working folder "runN". runWith first copies the program
// into "binN" beside a config.ini of its own. The shared counter runs numbers both folders, so
// after a runWith call "bin<runs>" names the config.ini that run read.
const QDate kToday(2024, 6, 15);
// The day log named after kToday; runIn reads it from the run's working folder.
const char* const kDayLog = "L_2024_06_15.log";

using TestWindow::savedPassword;

// An unreadable or missing file yields an empty array, so a missing result file compares equal to
// an empty one; the tests check existence separately where that matters.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

using FakeFerzlSoap::leaves;

// Expected result file of a regional hit: the ENP, surname, first name and patronymic lines, then
// the key:value lines in a fixed order.
const QByteArray kIvanovResult = "9754910848000001\n"
                                 "ИВАНОВ\n"
                                 "ИВАН\n"
                                 "ИВАНОВИЧ\n"
                                 "BirthDate:1980-05-01\n"
                                 "Insurance:97002\n"
                                 "DateInsurance:2011-02-02\n"
                                 "Active:1\n"
                                 "Alive:1\n"
                                 "Attachement:970001\n"
                                 "DateAttachement:2021-02-01\n";

// A dead person has no insurer: no "DateInsurance:" line.
const QByteArray kPetrovResult = "9776940839000002\n"
                                 "ПЕТРОВ\n"
                                 "ПЁТР\n"
                                 "ПЕТРОВИЧ\n"
                                 "BirthDate:1950-03-10\n"
                                 "Insurance:0\n"
                                 "Active:1\n"
                                 "Alive:0\n"
                                 "Attachement:970002\n"
                                 "DateAttachement:2010-01-01\n";

// The substitute's answer for one person with one attachment, plus one policy when withPolicy is
// set; kFederalResult and kFederalNoPolicyResult are these fields as the result file must print
// them. The oip value is what the "OIP" row of federal_data sends.
FakeFerzlSoap::PersonDataReply federalPerson(bool withPolicy)
{
    FakeFerzlSoap::PersonDataReply r;
    r.oip = "f-0001";
    Person p;
    p.surname = "ПЕТРОВА";
    p.firstName = "МАРИЯ";
    p.patronymic = "ОЛЕГОВНА";
    p.birthDay = "1991-04-05";
    r.persons.push_back(p);
    if (withPolicy) {
        Polis pol;
        pol.enp = "7750000000000001";
        pol.pcyDateB = "2015-01-01";
        pol.insurfCode = "97002";
        pol.insurName = "СК";
        r.policies.push_back(pol);
    }
    Attach a;
    a.areaType = 1;
    a.moCode = "970002";
    a.dateAttachB = "2020-02-02";
    r.attachments.push_back(a);
    return r;
}

// Field by field from federalPerson(true): the ENP and insurer come from the policy, DateInsurance
// from its start date, and Attachement and DateAttachement from the attachment.
const QByteArray kFederalResult = "7750000000000001\n"
                                  "ПЕТРОВА\n"
                                  "МАРИЯ\n"
                                  "ОЛЕГОВНА\n"
                                  "BirthDate:1991-04-05\n"
                                  "Insurance:97002\n"
                                  "DateInsurance:2015-01-01\n"
                                  "Active:1\n"
                                  "Alive:1\n"
                                  "Attachement:970002\n"
                                  "DateAttachement:2020-02-02\n";

// Without a policy: not active, no insurer, no ENP.
const QByteArray kFederalNoPolicyResult = "\n"
                                          "ПЕТРОВА\n"
                                          "МАРИЯ\n"
                                          "ОЛЕГОВНА\n"
                                          "BirthDate:1991-04-05\n"
                                          "Insurance:0\n"
                                          "Active:0\n"
                                          "Alive:1\n"
                                          "Attachement:970002\n"
                                          "DateAttachement:2020-02-02\n";

// What one process run left behind; a default Run is what runWith and runIn return when the copy
// failed or the process never finished.
struct Run {
    // Stays -1 when the process timed out, crashed or was never started, so any exit code
    // comparison fails then.
    int exitCode = -1;
    // Split on newlines, without the empty entry a final newline would leave.
    QStringList log;   // the day log's lines
    QString folder;    // where it ran
    QString err;       // what it wrote to standard error
};

// The line a run without windows writes first when config.ini holds no
// login this user can use.
const char* const kNoSavedLogin = ") holds no saved login that this user (clerk) can use: ";

} // namespace

// Lets FakeFerzlReply be a QTest data column in federal_data and federalFailures_data.
Q_DECLARE_METATYPE(FakeFerzlReply)

class TestIdentify : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void regional_data();
    void regional();
    void federal_data();
    void federal();
    void federalFailures_data();
    void federalFailures();
    void birthDateNotADay();
    void regionalFailures_data();
    void regionalFailures();
    void federalSettingsMissing_data();
    void federalSettingsMissing();
    void noSavedLogin_data();
    void noSavedLogin();
    void configIsAFolder();
    void resultFileName();
    void resultFileNameBytes();
    void dispatch_data();
    void dispatch();
    void resultLines();
    void connectionFailureSaysWhy_data();
    void connectionFailureSaysWhy();

private:
    // The shared program in bin/, with the saved-login config.ini, against the unmodified sample
    // register.
    Run run(const QStringList& args) { return runIn(program, dir.filePath("srz.sqlite"), args); }
    // Runs a copy of the program in a folder of its own beside the given
    // config.ini (or a folder of that name when config is null), against the
    // given register.
    Run runWith(const QByteArray& config, const QString& registerFile, const QStringList& args);
    // Every run ends here, so runs and the "runN" folder grow by one on each call, including calls
    // from runWith.
    Run runIn(const QString& programPath, const QString& registerFile, const QStringList& args);
    // A copy of the sample register with a statement of it made to fail.
    QString brokenRegister(const QString& name, const QString& sql);

    // Holds bin/, the binN and runN folders, the register copies and the result files for the
    // whole test case.
    QTemporaryDir dir;
    QString program;
    // The bytes written to bin/config.ini, which cleanupTestCase compares against the file at the
    // end.
    QByteArray config;
    FakeFerzl fake;
    // Shared numbering of binN, runN and broken register copies; tests rebuild a run's config path
    // from it after the run.
    int runs = 0;
};

void TestIdentify::initTestCase()
{
    QVERIFY(dir.isValid());
    // QSignalSpy in runIn records the finished signal's arguments, which needs the ExitStatus type
    // registered.
    qRegisterMetaType<QProcess::ExitStatus>();
    QVERIFY(fake.start());
    // config.ini is read beside the executable: the program gets a folder of
    // its own.
    const QString sandbox = QStringLiteral(REGTOOLS_BUILD_DIR "/regtools-sandbox");
    // The sandbox program comes from the build folder; without it every run would fail, so the
    // case stops here.
    QVERIFY2(QFileInfo::exists(sandbox), "build regtools-sandbox first");
    QVERIFY(QDir(dir.path()).mkpath("bin"));
    program = dir.filePath("bin/regtools-sandbox");
    QVERIFY(QFile::copy(sandbox, program));

    // FerzlApiLink points at the substitute, so every "-s FERZL" run of the shared program reaches
    // it; the pwd is produced by savedPassword for clerk, the User named.
    config = "[%General]\n"
             "ServerSMEV=srz-server\n"
             "User=clerk\n"
             "pwd=" + savedPassword("clerk", "secret").toLatin1() + "\n"
             "FerzlApiLink=" + fake.personLink().toLatin1() + "\n"
             "FerzlApiKey=token-1\n";
    QFile f(dir.filePath("bin/config.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(config);
    f.close();

    QString error;
    // The register is built for kToday so that the dates in the expected results match.
    QVERIFY2(SampleRegister::createRegister(dir.filePath("srz.sqlite"), kToday, &error), qPrintable(error));
}

void TestIdentify::cleanupTestCase()
{
    // Console jobs never write config.ini.
    QCOMPARE(readAll(dir.filePath("bin/config.ini")), config);
    // Guards against a case in which no run happened, which would make the check above prove
    // nothing.
    QVERIFY(runs > 0);
}

Run TestIdentify::runWith(const QByteArray& config, const QString& registerFile, const QStringList& args)
{
    // Uses runs + 1 because runIn increments runs before using it, so this run's binN and runN
    // carry the same number.
    const QString bin = dir.filePath(QStringLiteral("bin%1").arg(runs + 1));
    if (!QDir().mkpath(bin) || !QFile::copy(program, bin + "/regtools-sandbox"))
        return Run();
    // A null config (QByteArray()) makes a folder named config.ini, so the program finds a config
    // it cannot read; an empty but non-null one writes an empty file.
    if (config.isNull()) {
        QDir().mkpath(bin + "/config.ini");
    } else {
        QFile f(bin + "/config.ini");
        // A short write counts as failure, so a run never reads a half-written config.
        if (!f.open(QIODevice::WriteOnly) || f.write(config) != config.size())
            return Run();
    }
    return runIn(bin + "/regtools-sandbox", registerFile, args);
}

QString TestIdentify::brokenRegister(const QString& name, const QString& sql)
{
    const QString path = dir.filePath(name);
    // Drops any copy left by an earlier row with the same name, since QFile::copy does not
    // overwrite.
    QFile::remove(path);
    if (!QFile::copy(dir.filePath("srz.sqlite"), path))
        return QString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "broken");
        db.setDatabaseName(path);
        // The statement damages only the copy, for example by renaming a table the lookup reads.
        if (!db.open() || !QSqlQuery(db).exec(sql))
            return QString();
    }
    QSqlDatabase::removeDatabase("broken");
    return path;
}

// Sets a fixed day and the register file through the sandbox environment, and reads the day log
// from the working folder after the process ends.
Run TestIdentify::runIn(const QString& programPath, const QString& registerFile, const QStringList& args)
{
    Run r;
    r.folder = dir.filePath(QStringLiteral("run%1").arg(++runs));
    QDir().mkpath(r.folder);
    QProcess p;
    p.setProcessEnvironment(sandboxEnvironment(dir.path(), kToday, registerFile));
    p.setWorkingDirectory(r.folder);
    // The spy is created before start so a fast exit cannot be missed.
    QSignalSpy finished(&p, SIGNAL(finished(int, QProcess::ExitStatus)));
    p.start(programPath, args);
    // The federal substitute answers from this thread's event loop.
    if (!finished.wait(60000)) {
        // After 60 seconds the process is killed and the Run keeps exitCode -1 and an empty log.
        p.kill();
        p.waitForFinished();
        return r;
    }
    // A crashed process keeps exitCode -1 even though QProcess reports some exit code.
    if (p.exitStatus() == QProcess::NormalExit)
        r.exitCode = p.exitCode();
    r.err = QString::fromUtf8(p.readAllStandardError());
    const QString log = QString::fromUtf8(readAll(r.folder + "/" + kDayLog));
    r.log = log.split('\n');
    if (!r.log.isEmpty() && r.log.last().isEmpty())
        r.log.removeLast();
    return r;
}

// The tail of the log that the identification writes: an empty line, the
// source, the lookup's own lines, then the four request lines and the outcome.
void TestIdentify::regional_data()
{
    // Rows run the shared program against the sample register, without "-s" or with "-s MEVRA", so
    // only the regional route may act.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("requestLines"); // identifier, surname, kind, source
    QTest::addColumn<bool>("lookedUp");
    // Also decides the outcome line: an empty result expects "Not found." after the four request
    // lines.
    QTest::addColumn<QByteArray>("result"); // empty: not found

    QTest::newRow("ENP") << QStringList{"-identy", "0", "-N", SampleRegister::kIvanovEnp, "-f", "out.txt"}
                         << QStringList{SampleRegister::kIvanovEnp, "", "0", ""} << true << kIvanovResult;
    QTest::newRow("policy") << QStringList{"-identy", "1", "-N", SampleRegister::kIvanovPolicy, "-f", "out.txt",
                                           "-s", "MEVRA"}
                            << QStringList{SampleRegister::kIvanovPolicy, "", "1", "MEVRA"} << true << kIvanovResult;
    // The register holds SNILS as "111-222-333 44"; it may be given with or
    // without the dashes and the blank, and the log keeps it as given.
    QTest::newRow("SNILS") << QStringList{"-identy", "2", "-N", SampleRegister::kIvanovSnils, "-f", "out.txt"}
                           << QStringList{SampleRegister::kIvanovSnils, "", "2", ""} << true << kIvanovResult;
    QTest::newRow("SNILS as digits") << QStringList{"-identy", "2", "-N", "11122233344", "-f", "out.txt"}
                                     << QStringList{"11122233344", "", "2", ""} << true << kIvanovResult;
    QTest::newRow("SNILS with blanks") << QStringList{"-identy", "2", "-N", "111 222 333 44", "-f", "out.txt"}
                                       << QStringList{"111 222 333 44", "", "2", ""} << true << kIvanovResult;
    QTest::newRow("name") << QStringList{"-identy", "3", "-F", "ИВАНОВ", "-I", "ИВАН", "-O", "ИВАНОВИЧ",
                                         "-D", "1980-05-01", "-f", "out.txt"}
                          << QStringList{"", "ИВАНОВ", "3", ""} << true << kIvanovResult;
    QTest::newRow("without insurer") << QStringList{"-identy", "2", "-N", "11122233302", "-f", "out.txt"}
                                     << QStringList{"11122233302", "", "2", ""} << true << kPetrovResult;
    QTest::newRow("not found") << QStringList{"-identy", "0", "-N", "0000000000000000", "-f", "out.txt"}
                               << QStringList{"0000000000000000", "", "0", ""} << true << QByteArray();
    // Kinds the regional register does not serve: no lookup at all.
    QTest::newRow("DUL") << QStringList{"-identy", "4", "-N", "4510|123456|14", "-f", "out.txt"}
                         << QStringList{"4510|123456|14", "", "4", ""} << false << QByteArray();
    QTest::newRow("OIP") << QStringList{"-identy", "5", "-N", SampleRegister::kIvanovOip, "-f", "out.txt"}
                         << QStringList{SampleRegister::kIvanovOip, "", "5", ""} << false << QByteArray();
    // A negative kind is logged as given ("-1") but no lookup is made.
    QTest::newRow("negative kind") << QStringList{"-identy", "-1", "-N", SampleRegister::kIvanovEnp, "-f", "out.txt"}
                                   << QStringList{SampleRegister::kIvanovEnp, "", "-1", ""} << false << QByteArray();
}

void TestIdentify::regional()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, requestLines);
    QFETCH(bool, lookedUp);
    QFETCH(QByteArray, result);
    // Every identification exits with 1 here, found or not.
    const Run r = run(args);
    QCOMPARE(r.exitCode, 1);

    const int start = r.log.indexOf("Identification using MEVRA:");
    // Must be greater than 0, so at least one line comes before the source line; the next check
    // requires that line to be empty.
    QVERIFY2(start > 0, qPrintable(r.log.join('\n')));
    QCOMPARE(r.log[start - 1], QString());
    const QString outcome = result.isEmpty() ? "Not found." : QString();
    const QStringList tail = outcome.isEmpty() ? requestLines : requestLines + QStringList{outcome};
    // For a hit the log ends with the four request lines themselves; for example the "not found"
    // row expects the tail {"0000000000000000", "", "0", "", "Not found."}.
    QCOMPARE(r.log.mid(r.log.size() - tail.size()), tail);
    // Exactly one lookup line for served kinds and none for DUL, OIP and the negative kind.
    const bool lookupLogged = r.log.filter("::getHumanByMEVRA").size() == 1;
    QCOMPARE(lookupLogged, lookedUp);
    // No federal line at all on the regional route.
    QVERIFY(r.log.filter("FERZL").isEmpty());

    const QString out = r.folder + "/out.txt";
    if (result.isEmpty()) {
        QVERIFY(!QFileInfo::exists(out));
    } else {
        QCOMPARE(readAll(out), result);
        // The person's lines go to the result file, not to the day log.
        QVERIFY(r.log.filter("BirthDate:").isEmpty());
    }
    // With "-f" given, the default "con" file must not be created.
    QVERIFY(!QFileInfo::exists(r.folder + "/con"));
}

void TestIdentify::federal_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<FakeFerzlReply>("reply");
    // A leaf name of the SOAP request; for the DUL row the given "4511|654321|14" must be sent as
    // dudlNum "654321", the middle field.
    QTest::addColumn<QString>("element"); // the identifier as the request carries it
    // The value sent is the identifier as given, so the dashed SNILS row expects the dashes and
    // blank unchanged.
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QByteArray>("result");

    const FakeFerzlReply found = FakeFerzlReply::ok(FakeFerzlSoap::personData(federalPerson(true)));
    QTest::newRow("ENP, -s 1") << QStringList{"-identy", "0", "-N", "7750000000000001", "-s", "1", "-f", "out.txt"}
                               << found << "enp" << "7750000000000001" << kFederalResult;
    QTest::newRow("policy, -s FERZL") << QStringList{"-identy", "1", "-N", "7701000001", "-s", "FERZL", "-f", "out.txt"}
                                      << found << "npol" << "7701000001" << kFederalResult;
    QTest::newRow("SNILS, -s ferzl") << QStringList{"-identy", "2", "-N", "22233344455", "-s", "ferzl", "-f", "out.txt"}
                                     << found << "snils" << "22233344455" << kFederalResult;
    QTest::newRow("SNILS dashed, -s ferzl")
        << QStringList{"-identy", "2", "-N", "222-333-444 55", "-s", "ferzl", "-f", "out.txt"} << found << "snils"
        << "222-333-444 55" << kFederalResult;
    QTest::newRow("name") << QStringList{"-identy", "3", "-F", "ПЕТРОВА", "-I", "МАРИЯ", "-O", "ОЛЕГОВНА", "-D",
                                         "1991-04-05", "-s", "1", "-f", "out.txt"}
                          << found << "birthDay" << "1991-04-05" << kFederalResult;
    QTest::newRow("DUL") << QStringList{"-identy", "4", "-N", "4511|654321|14", "-s", "1", "-f", "out.txt"}
                         << found << "dudlNum" << "654321" << kFederalResult;
    QTest::newRow("OIP") << QStringList{"-identy", "5", "-N", "f-0001", "-s", "1", "-f", "out.txt"}
                         << found << "oip" << "f-0001" << kFederalResult;
    QTest::newRow("without insurer")
        << QStringList{"-identy", "0", "-N", "7750000000000001", "-s", "1", "-f", "out.txt"}
        << FakeFerzlReply::ok(FakeFerzlSoap::personData(federalPerson(false))) << "enp" << "7750000000000001"
        << kFederalNoPolicyResult;
    // An empty personData reply is a real answer that knows nobody, so it ends in "Not found.",
    // unlike the failures below.
    QTest::newRow("not found")
        << QStringList{"-identy", "0", "-N", "7750000000000009", "-s", "1", "-f", "out.txt"}
        << FakeFerzlReply::ok(FakeFerzlSoap::personData({})) << "enp" << "7750000000000009" << QByteArray();
}

void TestIdentify::federal()
{
    QFETCH(QStringList, args);
    QFETCH(FakeFerzlReply, reply);
    QFETCH(QString, element);
    QFETCH(QString, sent);
    QFETCH(QByteArray, result);
    // Clears earlier requests before enqueuing, so the count of one below covers this run only.
    fake.clearRequests();
    fake.enqueue(reply);
    const Run r = run(args);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(fake.requests().size(), 1);
    // leaves maps the request body's element names to their text, so the identifier is found by
    // its element name.
    const QMap<QString, QString> request = leaves(fake.requests().first().body);
    QCOMPARE(request.value(element), sent);
    // The name search also sends the three names, checked here beside the birth day.
    if (element == QLatin1String("birthDay")) {
        QCOMPARE(request.value("surname"), QStringLiteral("ПЕТРОВА"));
        QCOMPARE(request.value("firstName"), QStringLiteral("МАРИЯ"));
        QCOMPARE(request.value("patronymic"), QStringLiteral("ОЛЕГОВНА"));
    }

    QVERIFY2(r.log.contains("Identification using FERZL:"), qPrintable(r.log.join('\n')));
    // The federal route makes no regional lookup.
    QVERIFY(r.log.filter("::getHumanByMEVRA").isEmpty());
    if (result.isEmpty()) {
        QCOMPARE(r.log.last(), QStringLiteral("Not found."));
        QVERIFY(!QFileInfo::exists(r.folder + "/out.txt"));
    } else {
        // On a hit the log ends with the source exactly as given after "-s" ("1", "FERZL" or
        // "ferzl"), as the fourth request line.
        QCOMPARE(r.log.last(), args[args.indexOf("-s") + 1]);
        QCOMPARE(readAll(r.folder + "/out.txt"), result);
    }
}

// A federal reply that is no answer is a failure: no result file, and the
// log ends with why, not with "Not found.".
void TestIdentify::federalFailures_data()
{
    QTest::addColumn<FakeFerzlReply>("reply");
    QTest::addColumn<QString>("last");

    // The parsed shape of a good reply, altered by the rows below into replies that must fail.
    const QByteArray person = FakeFerzlSoap::personData(federalPerson(true));
    QTest::newRow("error reply")
        << FakeFerzlReply::ok(FakeFerzlSoap::errorReply("getPersonDataResponse", "E-404", "not found"))
        << "Identification failed: not found";
    QTest::newRow("SOAP Fault with HTTP 200")
        << FakeFerzlReply::ok(FakeFerzlSoap::soapFault("Internal error"))
        << "Identification failed: The federal register answered with a SOAP Fault (HTTP status 200 OK): Internal error";
    // A well-formed reply of another operation names what came and what was
    // asked for.
    QTest::newRow("another element in the body")
        << FakeFerzlReply::ok(QByteArray(person).replace("getPersonDataResponse", "personDataResponse"))
        << "Identification failed: The federal register answered with a SOAP reply whose body holds "
           "\"personDataResponse\" instead of \"getPersonDataResponse\" (HTTP status 200 OK); the request is not "
           "counted as done";
    // The reason still comes through when the reply is encoded as UTF-16.
    QTest::newRow("UTF-16 error reply")
        << FakeFerzlReply::ok(FakeFerzlSoap::inUtf16(
               FakeFerzlSoap::errorReply("getPersonDataResponse", "E-404", "Застрахованное лицо не найдено")))
        << "Identification failed: Застрахованное лицо не найдено";
    // Cutting the reply inside either list gives the same words, whichever list was cut.
    const QString damaged = "Identification failed: the reply of the federal register is incomplete or damaged";
    QTest::newRow("cut inside policyItems")
        << FakeFerzlReply::ok(FakeFerzlSoap::cutInside(person, "policyItems")) << damaged;
    QTest::newRow("cut inside attachItems")
        << FakeFerzlReply::ok(FakeFerzlSoap::cutInside(person, "attachItems")) << damaged;
}

void TestIdentify::federalFailures()
{
    QFETCH(FakeFerzlReply, reply);
    QFETCH(QString, last);
    fake.clearRequests();
    fake.enqueue(reply);
    // Every row uses the same ENP request through "-s FERZL", so only the reply differs.
    const Run r = run({"-identy", "0", "-N", "7750000000000001", "-s", "FERZL", "-f", "out.txt"});
    QCOMPARE(r.exitCode, 1);
    // Exactly one request went out, so a failed reply is not retried.
    QCOMPARE(fake.requests().size(), 1);
    QCOMPARE(r.log.last(), last);
    QVERIFY(!QFileInfo::exists(r.folder + "/out.txt"));
    QVERIFY(!QFileInfo::exists(r.folder + "/con"));
}

// A birth date that is no day is refused before anything is sent, by either
// route, with the same words, outcome and exit code. The log shows only the
// refusal, no statement, and the outcome is a failure, not "Not found.".
void TestIdentify::birthDateNotADay()
{
    // An impossible month makes the date invalid; both routes must give exactly these words.
    const QString refusal = "not sent: '1980-13-01' is not a date (dates are written as dd.MM.yyyy or yyyy-MM-dd)";
    for (const QString& source : {QString("FERZL"), QString("MEVRA")}) {
        fake.clearRequests();
        const Run r = run({"-identy", "3", "-F", "ПЕТРОВА", "-I", "МАРИЯ", "-O", "ОЛЕГОВНА", "-D", "1980-13-01", "-s",
                           source, "-f", "out.txt"});
        QCOMPARE(r.exitCode, 1);
        // Checked for the MEVRA route too, so neither route contacts the substitute.
        QVERIFY(fake.requests().isEmpty());
        // Two matches: the refusal's own line and the final "Identification failed: " line, which
        // contains it as a substring.
        QVERIFY2(r.log.filter(refusal).size() == 2, qPrintable(r.log.join('\n')));
        // No regional statement was logged, so the refusal came before the register was queried.
        QVERIFY2(r.log.filter("select ").isEmpty(), qPrintable(r.log.join('\n')));
        QCOMPARE(r.log.last(), "Identification failed: " + refusal);
        QVERIFY(!QFileInfo::exists(r.folder + "/out.txt"));
    }
}

// A regional lookup that got no answer from the register is a failure, said
// with its reason; "Not found." stays for a register that answered and knows
// nobody (the "not found" row of regional()).
void TestIdentify::regionalFailures_data()
{
    // An empty config means the shared program and its saved login; a non-empty one goes through
    // runWith.
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("breakWith"); // a statement that damages a copy of the register
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("last");

    const QStringList ivanov{"-identy", "0", "-N", SampleRegister::kIvanovEnp, "-f", "out.txt"};
    // Without User and pwd nothing is connected, and the lookup fails on the closed connection
    // instead of reporting the person as unknown.
    QTest::newRow("no saved login") << QByteArray("[%General]\nServerSMEV=srz-server\n") << QString() << ivanov
                                    << "Identification failed: the connection to the database is not open";
    // Renaming the person table makes the first lookup statement fail, and its error text becomes
    // the outcome.
    QTest::newRow("person statement failing")
        << QByteArray() << "alter table people rename to people_gone" << ivanov
        << "Identification failed: 208 Invalid object name 'people'. QODBC3: Unable to execute statement";
    // The name search fails on the same renamed table, with the same words as the ENP lookup.
    QTest::newRow("name statement failing")
        << QByteArray() << "alter table people rename to people_gone"
        << QStringList{"-identy", "3", "-F", "ИВАНОВ", "-I", "ИВАН", "-O", "ИВАНОВИЧ", "-D", "1980-05-01", "-f",
                       "out.txt"}
        << "Identification failed: 208 Invalid object name 'people'. QODBC3: Unable to execute statement";
    // Found, but without the current attachment the result file would say
    // "attached nowhere".
    QTest::newRow("attachment statement failing")
        << QByteArray() << "alter table HISTLPU rename to histlpu_gone" << ivanov
        << "Identification failed: the person's current attachment could not be read: Invalid object name "
           "'HISTLPU'. QODBC3: Unable to execute statement";
}

void TestIdentify::regionalFailures()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, breakWith);
    QFETCH(QStringList, args);
    QFETCH(QString, last);
    // An empty breakWith keeps the sample register itself.
    QString registerFile = dir.filePath("srz.sqlite");
    if (!breakWith.isEmpty()) {
        // The copy's name carries runs, so every row damages a fresh copy.
        registerFile = brokenRegister(QStringLiteral("broken%1.sqlite").arg(runs), breakWith);
        QVERIFY(!registerFile.isEmpty());
    }
    // config.isEmpty() decides the route: the shared program with its saved login, or runWith with
    // the row's config.
    const Run r = config.isEmpty() ? runIn(program, registerFile, args) : runWith(config, registerFile, args);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.log.last(), last);
    // No line says "Not found.", so a failure is never reported as an unknown person.
    QVERIFY(r.log.filter("Not found.").isEmpty());
    QVERIFY(!QFileInfo::exists(r.folder + "/out.txt"));
    QVERIFY(!QFileInfo::exists(r.folder + "/con"));
}

// "-s FERZL" without the federal settings sends nothing and says which
// setting of config.ini is missing.
void TestIdentify::federalSettingsMissing_data()
{
    // Appended after a valid saved login, so only the federal settings differ between rows.
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("missing");

    // A link line pointing at the substitute, used by the rows that lack only the key.
    const QByteArray link = "FerzlApiLink=" + fake.personLink().toLatin1() + "\n";
    QTest::newRow("no link") << QByteArray("FerzlApiKey=token-1\n") << "FerzlApiLink is";
    QTest::newRow("empty link") << QByteArray("FerzlApiLink=\nFerzlApiKey=token-1\n") << "FerzlApiLink is";
    QTest::newRow("no key") << link << "FerzlApiKey is";
    QTest::newRow("empty key") << link + "FerzlApiKey=\n" << "FerzlApiKey is";
    // With neither setting the message names both, with a plural verb.
    QTest::newRow("neither") << QByteArray() << "FerzlApiLink and FerzlApiKey are";
}

void TestIdentify::federalSettingsMissing()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, missing);
    fake.clearRequests();
    const QByteArray login = "[%General]\nServerSMEV=srz-server\nUser=clerk\npwd="
        + savedPassword("clerk", "secret").toLatin1() + "\n";
    const Run r = runWith(login + settings, dir.filePath("srz.sqlite"),
                          {"-identy", "0", "-N", "7750000000000001", "-s", "FERZL", "-f", "out.txt"});
    QCOMPARE(r.exitCode, 1);
    // Nothing may reach the substitute when a setting is missing.
    QVERIFY(fake.requests().isEmpty());
    // runWith numbered this run's binN as runs + 1 before runIn raised runs, so runs now names it.
    const QString config = dir.filePath(QStringLiteral("bin%1/config.ini").arg(runs));
    QCOMPARE(r.log.last(), "Identification failed: " + missing + " missing or empty in config.ini (" + config
                               + "); nothing was sent to the federal register");
    QVERIFY(!QFileInfo::exists(r.folder + "/out.txt"));
}

// Every console job without a login this user can use says so once, before
// its own lines; with the saved login (the program of the other tests) it
// does not.
void TestIdentify::noSavedLogin_data()
{
    // An empty config means the shared program with its saved login, which must print no notice.
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("why");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("jobLine"); // the first line of the job's own
    QTest::addColumn<int>("exitCode");

    const QByteArray servers = "[%General]\nServerSMEV=srz-server\nServerPUOMP=puomp-server\n";
    // A pwd saved for another user, which clerk's key cannot decipher.
    const QByteArray alices = servers + "User=alice\npwd=" + savedPassword("alice", "hers").toLatin1() + "\n";
    // Crossed with the jobs below: 3 configs × 4 jobs give 12 rows, plus the saved-login row, 13
    // in all.
    const struct {
        const char* name;
        QByteArray config;
        const char* why;
    } configs[] = {
        {"no login", servers, "it has no User and no pwd"},
        {"no pwd", servers + "User=clerk\n", "it has no pwd"},
        {"another user's login", alices, "it has a pwd that this user's key cannot decipher"},
    };
    // Exit codes differ by job and by login: "-K full" exits 2 without a login and 1 with the
    // saved one.
    const struct {
        const char* name;
        QStringList args;
        const char* jobLine;
        int exitCode;
    } jobs[] = {
        {"identification", {"-identy", "0", "-N", SampleRegister::kIvanovEnp}, "Identification using MEVRA:", 1},
        {"-K full", {"-K", "full", "-D", "2024-01-01"}, "Exporting full K file...", 2},
        {"-profdn", {"-profdn", "x"}, "PROF and DN processing...", 1},
        {"-miac", {"-miac"}, "SMEV DB is not connected ", 2},
    };
    for (const auto& c : configs)
        for (const auto& j : jobs)
            QTest::newRow(qPrintable(QString("%1, %2").arg(c.name, j.name)))
                << c.config << c.why << j.args << j.jobLine << j.exitCode;
    QTest::newRow("saved login, -K full") << QByteArray() << QString() << QStringList{"-K", "full", "-D", "2024-01-01"}
                                          << "Exporting full K file..." << 1;
}

void TestIdentify::noSavedLogin()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, why);
    QFETCH(QStringList, args);
    QFETCH(QString, jobLine);
    QFETCH(int, exitCode);
    // Only runs through runWith have a binN of their own, and config_ below relies on that.
    const Run r = config.isEmpty() ? run(args) : runWith(config, dir.filePath("srz.sqlite"), args);
    QCOMPARE(r.exitCode, exitCode);
    const QStringList said = r.log.filter(kNoSavedLogin);
    // Matched as a prefix, because a job line such as "SMEV DB is not connected " continues past
    // the given words.
    const int job = r.log.indexOf(QRegularExpression("^" + QRegularExpression::escape(jobLine)));
    QVERIFY2(job >= 0, qPrintable(r.log.join('\n')));
    if (why.isEmpty()) {
        QVERIFY2(said.isEmpty(), qPrintable(r.log.join('\n')));
        return;
    }
    // The notice appears exactly once, however many connections the job opens.
    QCOMPARE(said.size(), 1);
    const QString config_ = dir.filePath(QStringLiteral("bin%1/config.ini").arg(runs));
    // kNoSavedLogin starts with ")", closing the parenthesis around the config path, so the full
    // line reads "config.ini (<path>) holds no saved login ... : <why>".
    QVERIFY2(said[0].startsWith("config.ini (" + config_ + kNoSavedLogin + why), qPrintable(said[0]));
    QVERIFY(said[0].endsWith("a login in the window (the program started without options, by this user) saves one."));
    // The notice comes before the job's own first line.
    QVERIFY2(r.log.indexOf(said[0]) < job, qPrintable(r.log.join('\n')));
}

// A config.ini that cannot be read is said on standard error and in the day
// log; the run goes on without its settings (no login: the lookup fails).
void TestIdentify::configIsAFolder()
{
    // A null config makes runWith create a folder named config.ini, which the program cannot read
    // as a file.
    const Run r = runWith(QByteArray(), dir.filePath("srz.sqlite"),
                          {"-identy", "0", "-N", SampleRegister::kIvanovEnp, "-f", "out.txt"});
    QCOMPARE(r.exitCode, 1);
    const QString config = dir.filePath(QStringLiteral("bin%1/config.ini").arg(runs));
    // The path is not in parentheses here, unlike the no-login notice.
    const QString said = "config.ini " + config + " cannot be read: ";
    const QStringList logged = r.log.filter(said);
    QCOMPARE(logged.size(), 1);
    QVERIFY2(logged[0].startsWith(said) && logged[0].endsWith("; the run goes on without its settings."),
             qPrintable(logged[0]));
    // The same words go to standard error with a "regtools: " prefix and a newline.
    QVERIFY2(r.err.contains("regtools: " + logged[0] + "\n"), qPrintable(r.err));
    // The unreadable file is then also reported as giving no login, with "the file cannot be read"
    // as its reason.
    QVERIFY2(r.log.filter(kNoSavedLogin).value(0).endsWith("can use: the file cannot be read. The databases are not "
                                                           "connected; a login in the window (the program started "
                                                           "without options, by this user) saves one."),
             qPrintable(r.log.join('\n')));
    QCOMPARE(r.log.last(), QStringLiteral("Identification failed: the connection to the database is not open"));
    QVERIFY(!QFileInfo::exists(r.folder + "/out.txt"));
}

// Without "-f" the lines go to a file named "con"; an existing result file
// is replaced, not appended to.
// "-f" names are the bytes given: two names that are not valid UTF-8 and
// differ only there name two files, each exactly as given.
void TestIdentify::resultFileNameBytes()
{
    // Both names land in this one folder, so the two files must coexist there.
    const QString folder = dir.filePath(QStringLiteral("bytes"));
    QDir().mkpath(folder);
    // The arguments go through python's execv: a QProcess argument is text.
    const QString script = QStringLiteral(
        "import os, sys\n"
        "prog = sys.argv[1]\n"
        "os.chdir(sys.argv[2])\n"
        "args = [bytes.fromhex(a) for a in sys.argv[3:]]\n"
        "os.execv(prog, [prog.encode()] + args)\n");
    // Names that differ only in one byte that is not valid UTF-8; if the program decoded them as
    // text, both could collapse into one name.
    for (const QByteArray& name : {QByteArray("r\xff.txt"), QByteArray("r\xfe.txt")}) {
        // Runs the shared bin/ program with its saved login; this bypasses runIn, so runs and the
        // run folders stay untouched.
        QStringList args{"-c", script, program, folder};
        for (const QByteArray& a : {QByteArray("-identy"), QByteArray("0"), QByteArray("-N"),
                                    QByteArray(SampleRegister::kIvanovEnp), QByteArray("-f"), name})
            args << QString::fromLatin1(a.toHex());
        QProcess p;
        p.setProcessEnvironment(sandboxEnvironment(dir.path(), kToday, dir.filePath("srz.sqlite")));
        p.start(QStringLiteral("/usr/bin/python3"), args);
        // waitForFinished blocks the event loop, which is enough here because a regional lookup
        // sends nothing to the substitute.
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 1);
        const QByteArray path = QFile::encodeName(folder) + "/" + name;
        // ::access takes the raw bytes, so the file must exist under exactly the name given.
        QVERIFY2(::access(path.constData(), F_OK) == 0, path.toHex().constData());
    }
    // Nothing went to a name with replacement characters.
    const QByteArray replaced = QFile::encodeName(folder) + "/r\xef\xbf\xbd.txt";
    QVERIFY(::access(replaced.constData(), F_OK) != 0);
    const QByteArray both = QFile::encodeName(folder) + "/r\xff.txt";
    QFile f;
    // Opened through the raw byte path with ::open, and handed to QFile with AutoCloseHandle so
    // QFile closes the descriptor.
    const int fd = ::open(both.constData(), O_RDONLY);
    QVERIFY(fd >= 0);
    QVERIFY(f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    // The file holds the whole result, so the identification itself succeeded under that name.
    QCOMPARE(f.readAll(), kIvanovResult);
}

void TestIdentify::resultFileName()
{
    // Without "-f" the result lands in "con" in the working folder.
    Run r = run({"-identy", "0", "-N", SampleRegister::kIvanovEnp});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(readAll(r.folder + "/con"), kIvanovResult);

    const QString target = dir.filePath("shared-result.txt");
    QFile f(target);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // 4096 bytes, more than the result, so leftover "x" bytes after an append or an untruncated
    // overwrite would break the comparison below.
    f.write(QByteArray(4096, 'x'));
    f.close();
    // An absolute "-f" path is written where it points, not inside the run folder.
    r = run({"-identy", "2", "-N", "11122233302", "-f", target});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(readAll(target), kPetrovResult);
    QVERIFY(!QFileInfo::exists(r.folder + "/con"));

    // A result file that cannot be written is said in the day log.
    r = run({"-identy", "0", "-N", SampleRegister::kIvanovEnp, "-f", dir.filePath("no-such-folder/out.txt")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.log.last().startsWith("Cannot write the identification result file"), qPrintable(r.log.last()));
}

void TestIdentify::dispatch_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    // Compared against the end of the log; absent must appear nowhere in it.
    QTest::addColumn<QStringList>("tail"); // the last lines of the day log
    QTest::addColumn<QString>("absent");

    // Exit code 3 marks the missing date, and no identification runs in its place.
    QTest::newRow("-K full without a date")
        << QStringList{"-K", "full"} << 3
        << QStringList{"Exporting full K file...", "No date (-D YYYY-MM-DD) present."} << "Identification using";
    // The full export of the default insurer on that date (five persons).
    QTest::newRow("-K full with a date")
        << QStringList{"-K", "full", "-D", "2024-01-01"} << 1
        << QStringList{"Query count:5"}
        << "No date";
    // With both options "-profdn" runs alone, and its processing finds no files.
    QTest::newRow("-profdn wins over -K")
        << QStringList{"-profdn", "-K", "full"} << 1
        << QStringList{"PROF and DN processing...", "::processPROF(void)", "Count: 0", "Files parsed: 0", "",
                       "::processDN(void)", "Files parsed: 0"}
        << "Exporting full K file...";
    // Any other "-K" value: an identification with kind 0 and no identifier,
    // which the lookup refuses without a statement.
    QTest::newRow("-K other") << QStringList{"-K", "part"} << 1
                              << QStringList{"Identification using MEVRA:", "::getHumanByMEVRA(std::string  0    )",
                                             "", "", "0", "", "Not found."}
                              << "Exporting full K file...";
    // "-profdn" standing last: an identification with what was given.
    QTest::newRow("-profdn last") << QStringList{"-N", "0000000000000000", "-profdn"} << 1
                                  << QStringList{"0000000000000000", "", "0", "", "Not found."}
                                  << "PROF and DN processing...";
}

void TestIdentify::dispatch()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, tail);
    QFETCH(QString, absent);
    const Run r = run(args);
    QCOMPARE(r.exitCode, exitCode);
    QCOMPARE(r.log.mid(r.log.size() - tail.size()), tail);
    // Confirms that the other branch of the dispatch did not run.
    QVERIFY(r.log.filter(absent).isEmpty());
}

void TestIdentify::resultLines()
{
    // Called in process, without running the program: a default Human gives empty text, zero codes
    // and no DateInsurance line.
    Human h(nullptr);
    QCOMPARE(QString::fromStdString(identificationResult(h)),
             QStringLiteral("\n\n\n\nBirthDate:\nInsurance:0\nActive:0\nAlive:0\nAttachement:\nDateAttachement:\n"));
    h.setSMO(1001); // insurer codes of regions 01-09 lose their leading zero
    h.setSMODateBegin("2020-01-01");
    // The DateInsurance line appears only once an insurer start date is set, right after the
    // Insurance line.
    QVERIFY(QString::fromStdString(identificationResult(h)).contains("Insurance:1001\nDateInsurance:2020-01-01\n"));
}

// A console job has no message box to show: why a connection failed goes to
// the day log, as the box would read it, before the job's own lines, and the
// password never does. Without a register file the register's server
// refuses the database.
void TestIdentify::connectionFailureSaysWhy_data()
{
    // The same four jobs as noSavedLogin, each run with a login whose servers refuse the database.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("jobLine");

    QTest::newRow("identification") << QStringList{"-identy", "0", "-N", SampleRegister::kIvanovEnp}
                                    << "Identification using MEVRA:";
    QTest::newRow("-K full") << QStringList{"-K", "full", "-D", "2024-01-01"} << "Exporting full K file...";
    QTest::newRow("-profdn") << QStringList{"-profdn", "x"} << "PROF and DN processing...";
    QTest::newRow("-miac") << QStringList{"-miac"} << "SMEV DB is not connected ";
}

void TestIdentify::connectionFailureSaysWhy()
{
    QFETCH(QStringList, args);
    QFETCH(QString, jobLine);
    // A password with a distinctive part whose absence from the log and standard error is checked
    // at the end.
    const char* const password = "Tajna;Parol-31";
    const QByteArray config = "[%General]\nServerSMEV=127.0.0.1,9\nServerPUOMP=127.0.0.1,9\nUser=clerk\npwd="
        + savedPassword("clerk", password).toLatin1() + "\n";
    // A null register file gives the sandbox no database, so both connections fail with the
    // reasons below.
    const Run r = runWith(config, QString(), args);
    // Only requires a normal exit; the jobs end with different codes.
    QVERIFY(r.exitCode >= 0);
    const QString all = r.log.join('\n');
    const QStringList reasons = {
        "SMEV DB is not connected: Cannot open database \"SRZ\" requested by the login. The login failed. "
        "QODBC3: Unable to connect 4060",
        "PUOMP DB is not connected: Cannot open database \"PUOMP_DATA_YK\" requested by the login. The login "
        "failed. QODBC3: Unable to connect 4060"};
    const int job = r.log.indexOf(QRegularExpression("^" + QRegularExpression::escape(jobLine)));
    QVERIFY2(job >= 0, qPrintable(all));
    for (const QString& reason : reasons) {
        // Each server's reason appears exactly once, word for word, and before the job's own first
        // line.
        QCOMPARE(r.log.count(reason), 1);
        QVERIFY2(r.log.indexOf(reason) < job, qPrintable(all));
    }
    // Neither the day log nor standard error contains the password.
    QVERIFY2(!all.contains("Parol") && !r.err.contains("Parol"), qPrintable(all));
}

// A QCoreApplication is enough; its event loop serves the substitute and the spy's waits.
QTEST_GUILESS_MAIN(TestIdentify)
#include "tst_identify.moc"
