// Person lookups in the regional register through the window's slots, against
// the SQL Server substitute over the sample register: what each kind of
// identifier finds, the record it fills, the lines it logs, and failures.
#include "app/mainwindow.h"
#include "model/human.h"
#include "model/identytype.h"
#include "model/reftables.h"
#include "registers/regionalsql.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"

#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Gives these tests one place to reach MainWindow's connection and its lookup methods. Unlike the
// attach test's probe, connectRegister does not disconnect first; failedStatements closes the
// connection and reopens it.
struct MainWindowProbe {
    MainWindow* w;
    void connectRegister()
    {
        w->serverSMEV = "srz-server";
        w->connectSMEV("clerk", "secret");
    }
    void disconnectRegister() { w->disconnectSMEV(); }
    bool registerOpen() const { return w->dbSMEV.isOpen(); }
    QSqlDatabase db() const { return w->dbSMEV; }
    Human* lookup(IdentyType kind, const std::string& s, bool noAtt, const std::string& sF, const std::string& sI,
                  const std::string& sO, const std::string& sDR)
    {
        // Every lookup passes an empty string as the third argument; the data rows never set it.
        return w->getHumanByMEVRA(kind, s, "", noAtt, sF, sI, sO, sDR);
    }
    std::map<std::string, std::string> attachInfo(IdentyType kind, const std::string& s)
    {
        return w->getAttachInfoByMEVRA(kind, s);
    }
    // The polis lookup has two overloads: one with a failure out-parameter and one without.
    // smoByPolicy calls both and expects the same code.
    int smoByPolis(const std::string& polis, bool* failed) { return w->getSMObyPOLIS(polis, failed); }
    int smoByPolis(const std::string& polis) { return w->getSMObyPOLIS(polis); }
    int smoBySnils(const std::string& snils, bool* failed) { return w->getSMObySNILS(snils, failed); }
    std::string attachCode(IdentyType kind, const std::string& s) { return w->getAttachByMEVRA(kind, s); }
    std::vector<Human*> peopleByName(const std::string& f, const std::string& i, const std::string& o,
                                     const std::string& dr, bool noAtt)
    {
        return w->getPeopleByFIO(f, i, o, dr, noAtt);
    }
};

namespace {

// TestWindow::enter and the fixture script both use this date. The "policy ends today" row stays
// active only because its end equals it.
const QDate kToday(2024, 6, 14);

// Persons besides the sample's. 101 and 102 have an empty ENP (not NULL):
// 102 is attached, 101 is not, and 101's lookup must not show 102's
// attachment. 103 has a document without a series. 104 has no patronymic and
// the birth date that stands for "none".
const char* const kFixture = R"(
INSERT INTO LPU (CODE, MZCODE, NAME) VALUES ('970005', 'MZ5', 'ФАП');
INSERT INTO people (ID, OIP, FAM, IM, OT, DR, SS, NPOL, ENP, DOCS, DOCN, Q, QOGRN, DBEG, PSUBJ) VALUES
    (101, '1000000101', 'ПУСТОВ', 'ЕНП', 'ПЕРВЫЙ', '1970-01-01', '11122233101', '7701000101', '', '4601', '000101', 97002, '1027739008440', '2011-01-01', '06000'),
    (102, '1000000102', 'ПУСТОВ', 'ЕНП', 'ВТОРОЙ', '1970-01-02', '11122233102', '7701000102', '', '4602', '000102', 97002, '1027739008440', '2011-01-01', '06000'),
    (103, '1000000103', 'БЕССЕРИЙНЫЙ', 'ДОКУМЕНТ', 'ИВАНОВИЧ', '1980-03-03', '11122233103', '7701000103', '9700000000000103', '', '777777', 97002, '1027739008440', '2011-01-01', '06000'),
    (104, '1000000104', 'БЕЗДАТОВА', 'ВЕРА', NULL, '9999-09-09', '11122233104', '7701000104', '9700000000000104', '4604', '000104', 97002, '1027739008440', '2011-01-01', '06000');
INSERT INTO HISTLPU (ID, PID, LPU, SUBDIV, LPUDT, LPUDX, LPUAUTO, SS_DOCTOR, DISTRICT, LPU_CONF, KATEG) VALUES
    (101, 102, '970005', 3, '2020-05-05', NULL, 2, '99988877766', 4, 1, 1);
)";

// Rebuilds the entry line getHumanByMEVRA logs. For example, call("", false, "ИВАНОВ", "ИВАН",
// "ИВАНОВИЧ", "1985-03-07") gives "::getHumanByMEVRA(std::string  0 ИВАНОВ ИВАН ИВАНОВИЧ
// 1985-03-07)".
QString call(const QString& s, bool noAtt, const QString& f = {}, const QString& i = {}, const QString& o = {},
             const QString& dr = {})
{
    return "::getHumanByMEVRA(std::string " + s + " " + (noAtt ? "1" : "0") + " " + f + " " + i + " " + o + " " +
           dr + ")";
}
// Logged each time the attachment is read. In lookup, its presence in a row's lines also tells how
// many statements were sent.
const QString kAttachLine = QStringLiteral("::getAttachInfoByMEVRA(std::string s)");

// The people select that an ENP lookup logs. The logged text carries the value, even though the
// statement sent carries none.
QString byEnp(const QString& enp) { return "select * from dbo.people where (ENP='" + enp + "' )"; }

// The record in one line: id, alive (A/D) and active (+/-), insurer, and the
// attachment as organisation#history id@start date.
QString summary(const Human* h)
{
    // A lookup that finds no one yields "null", so those rows compare as plain text.
    if (!h)
        return QStringLiteral("null");
    // For example, "1 A+ smo=97002 ogrn=1027739008440 okato=06000 att=970001#2@2021-02-01" reads:
    // person 1, alive, active, insurer 97002, attached to 970001 by history row 2 since
    // 2021-02-01. No attachment gives "att=#@".
    const std::map<std::string, std::string> info = h->AttachInfo();
    const auto id = info.find("id");
    return QStringLiteral("%1 %2%3 smo=%4 ogrn=%5 okato=%6 att=%7#%8@%9")
        .arg(QString::fromStdString(h->ID()))
        .arg(h->isAlive() ? "A" : "D")
        .arg(h->isActive() ? "+" : "-")
        .arg(h->SMO())
        .arg(QString::fromStdString(h->SMOOGRN()))
        .arg(QString::fromStdString(h->SMOOKATO()))
        .arg(QString::fromStdString(h->Attach()))
        .arg(id == info.end() ? QString() : QString::fromStdString(id->second))
        .arg(QString::fromStdString(h->AttachDateBegin()));
}

} // namespace

// Builds the sample register and the fixture rows once, in initTestCase, and shares them across
// all test functions. init only clears the log and the substitute's failures and statements.
class TestRegionalLookup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void lookup_data();
    void lookup();
    void fillsEveryField();
    void deadPersonKeepsPolicyData();
    void failedStatements();
    void smoByPolicy_data();
    void smoByPolicy();
    void attachmentReadByKind_data();
    void attachmentReadByKind();
    void operationsNothingCalls();

private:
    QStringList log;
    QTemporaryDir dir;
    std::unique_ptr<MainWindow> window;
    MainWindowProbe probe{nullptr};
};

// The fixture script runs on the file before the substitute is installed and the window connects,
// so the window reads the extra persons 101 to 104 from the start.
void TestRegionalLookup::initTestCase()
{
    QVERIFY(TestWindow::enter(dir, QDateTime(kToday, QTime(9, 0)), &log));

    const QString path = dir.filePath("srz.sqlite");
    QString error;
    QVERIFY2(TestWindow::useSampleRegister(path, &error), qPrintable(error));
    // runScript receives kToday along with the fixture, and any script error is reported by
    // QVERIFY2.
    QVERIFY2(SampleRegister::runScript(path, QString::fromUtf8(kFixture), kToday, &error), qPrintable(error));

    SqlSubstitute::install();
    window = std::make_unique<MainWindow>();
    probe.w = window.get();
    probe.connectRegister();
    QVERIFY(probe.registerOpen());
}

void TestRegionalLookup::init()
{
    log.clear();
    SqlSubstitute::clearFailures();
    SqlSubstitute::clearStatements();
}

void TestRegionalLookup::cleanupTestCase()
{
    window.reset();
    TestWindow::leave();
}

// The kind is stored as an int and cast back in lookup(). The args list holds s, then surname,
// name, patronymic and birth date.
void TestRegionalLookup::lookup_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("args"); // s, sF, sI, sO, sDR
    QTest::addColumn<bool>("noAtt");
    QTest::addColumn<QString>("found");
    QTest::addColumn<QStringList>("lines");

    const int ENP = int(IdentyType::ENP), POLIS = int(IdentyType::POLIS), SNILS = int(IdentyType::SNILS),
              FIO = int(IdentyType::FIO), DUL = int(IdentyType::DUL), OIP = int(IdentyType::OIP);
    // The summary every identifier kind must give for person 1: the open row 2 to 970001, not the
    // closed attachment to 970003.
    const QString ivanov = "1 A+ smo=97002 ogrn=1027739008440 okato=06000 att=970001#2@2021-02-01";
    const QString ivanovEnp = SampleRegister::kIvanovEnp;

    // Every kind of identifier finds person 1; the closed attachment to 970003
    // is not the current one.
    QTest::newRow("ENP") << ENP << QStringList{ivanovEnp, "", "", "", ""} << false << ivanov
                         << QStringList{call(ivanovEnp, false), byEnp(ivanovEnp), kAttachLine};
    QTest::newRow("POLIS") << POLIS << QStringList{"7701000001", "", "", "", ""} << false << ivanov
                           << QStringList{call("7701000001", false),
                                          "select * from dbo.people where (NPOL='7701000001' )", kAttachLine};
    QTest::newRow("SNILS") << SNILS << QStringList{"111-222-333 44", "", "", "", ""} << false << ivanov
                           << QStringList{call("111-222-333 44", false),
                                          "select * from dbo.people where (SS='111-222-333 44' )", kAttachLine};
    QTest::newRow("OIP") << OIP << QStringList{"1000000001", "", "", "", ""} << false << ivanov
                         << QStringList{call("1000000001", false),
                                        "select * from dbo.people where (OIP='1000000001' )", kAttachLine};
    // A DUL value is series|number|type. Only the series and number reach the select.
    QTest::newRow("DUL series|number|type")
        << DUL << QStringList{"4510|123456|14", "", "", "", ""} << false << ivanov
        << QStringList{call("4510|123456|14", false),
                       "select * from dbo.people where (DOCS='4510' and DOCN='123456' )", kAttachLine};
    // With only two parts, the lookup logs its entry line and sends nothing.
    QTest::newRow("DUL series|number: no statement")
        << DUL << QStringList{"4510|123456", "", "", "", ""} << false << "null"
        << QStringList{call("4510|123456", false)};
    // An empty series is still compared, as DOCS='', which is how person 103 is found.
    QTest::newRow("DUL |number|type: empty series, the number is used")
        << DUL << QStringList{"|777777|14", "", "", "", ""} << false
        << "103 A+ smo=97002 ogrn=1027739008440 okato=06000 att=#@"
        << QStringList{call("|777777|14", false), "select * from dbo.people where (DOCS='' and DOCN='777777' )",
                       kAttachLine};
    // An empty number is compared as DOCN='' and matches no one, so the result is null and there
    // is no attachment line.
    QTest::newRow("DUL series||type: the empty number is compared")
        << DUL << QStringList{"4510||14", "", "", "", ""} << false << "null"
        << QStringList{call("4510||14", false), "select * from dbo.people where (DOCS='4510' and DOCN='' )"};
    QTest::newRow("DUL ||type: neither series nor number, no statement")
        << DUL << QStringList{"||14", "", "", "", ""} << false << "null" << QStringList{call("||14", false)};

    // Names: with a patronymic and a birth date; with a patronymic and either
    // "no birth date" text (no dr condition); without a patronymic (dr always
    // compared, also with the "no birth date" texts).
    QTest::newRow("FIO full")
        << FIO << QStringList{"", "ИВАНОВ", "ИВАН", "ИВАНОВИЧ", "1985-03-07"} << false
        << "15 A+ smo=97002 ogrn=1027739008440 okato=06000 att=970002#15@2016-02-02"
        << QStringList{call("", false, "ИВАНОВ", "ИВАН", "ИВАНОВИЧ", "1985-03-07"),
                       "select * from dbo.people where (fam='ИВАНОВ' and im='ИВАН' and ot='ИВАНОВИЧ' and "
                       "dr='1985-03-07' )",
                       kAttachLine};
    // With a patronymic, the birth date 9999-09-09 drops the dr condition, and person 5 is found
    // by name alone.
    QTest::newRow("FIO, patronymic, 9999-09-09: no dr condition")
        << FIO << QStringList{"", "СМИРНОВ", "АЛЕКСЕЙ", "ОЛЕГОВИЧ", "9999-09-09"} << false
        << "5 A- smo=0 ogrn= okato= att=970001#6@2016-06-01"
        << QStringList{call("", false, "СМИРНОВ", "АЛЕКСЕЙ", "ОЛЕГОВИЧ", "9999-09-09"),
                       "select * from dbo.people where (fam='СМИРНОВ' and im='АЛЕКСЕЙ' and ot='ОЛЕГОВИЧ' )",
                       kAttachLine};
    // The dotted form 09.09.9999 drops the dr condition in the same way.
    QTest::newRow("FIO, patronymic, 09.09.9999: no dr condition")
        << FIO << QStringList{"", "СМИРНОВ", "АЛЕКСЕЙ", "ОЛЕГОВИЧ", "09.09.9999"} << false
        << "5 A- smo=0 ogrn= okato= att=970001#6@2016-06-01"
        << QStringList{call("", false, "СМИРНОВ", "АЛЕКСЕЙ", "ОЛЕГОВИЧ", "09.09.9999"),
                       "select * from dbo.people where (fam='СМИРНОВ' and im='АЛЕКСЕЙ' and ot='ОЛЕГОВИЧ' )",
                       kAttachLine};
    // Without a patronymic, the condition is fam, im and dr.
    QTest::newRow("FIO without patronymic")
        << FIO << QStringList{"", "КОЗЛОВА", "МАРИЯ", "", "1992-02-29"} << false
        << "14 A+ smo=97002 ogrn=1027739008440 okato=06000 att=970001#14@2014-04-14"
        << QStringList{call("", false, "КОЗЛОВА", "МАРИЯ", "", "1992-02-29"),
                       "select * from dbo.people where (fam='КОЗЛОВА' and im='МАРИЯ' and dr='1992-02-29' )",
                       kAttachLine};
    // Without a patronymic, 9999-09-09 is compared like any date. Here it matches no one, so the
    // result is null.
    QTest::newRow("FIO without patronymic, 9999-09-09 is compared")
        << FIO << QStringList{"", "КОЗЛОВА", "МАРИЯ", "", "9999-09-09"} << false << "null"
        << QStringList{call("", false, "КОЗЛОВА", "МАРИЯ", "", "9999-09-09"),
                       "select * from dbo.people where (fam='КОЗЛОВА' and im='МАРИЯ' and dr='9999-09-09' )"};
    // Person 104 has 9999-09-09 stored, so the same comparison finds her.
    QTest::newRow("FIO without patronymic, 9999-09-09 stored")
        << FIO << QStringList{"", "БЕЗДАТОВА", "ВЕРА", "", "9999-09-09"} << false
        << "104 A+ smo=97002 ogrn=1027739008440 okato=06000 att=#@"
        << QStringList{call("", false, "БЕЗДАТОВА", "ВЕРА", "", "9999-09-09"),
                       "select * from dbo.people where (fam='БЕЗДАТОВА' and im='ВЕРА' and dr='9999-09-09' )",
                       kAttachLine};
    // The dotted text is sent as typed, yet it finds person 104's stored 9999-09-09.
    QTest::newRow("FIO without patronymic, 09.09.9999 is the same date")
        << FIO << QStringList{"", "БЕЗДАТОВА", "ВЕРА", "", "09.09.9999"} << false
        << "104 A+ smo=97002 ogrn=1027739008440 okato=06000 att=#@"
        << QStringList{call("", false, "БЕЗДАТОВА", "ВЕРА", "", "09.09.9999"),
                       "select * from dbo.people where (fam='БЕЗДАТОВА' and im='ВЕРА' and dr='09.09.9999' )",
                       kAttachLine};
    // The apostrophe appears unchanged in the logged select. The checks in lookup() still require
    // that no statement text holds one.
    QTest::newRow("FIO with an apostrophe")
        << FIO << QStringList{"", "Д'АРТАНЬЯН", "ШАРЛЬ", "ОГЮСТОВИЧ", "1995-04-04"} << false
        << "10 A+ smo=97002 ogrn=1027739008440 okato=06000 att=970002#11@2021-07-07"
        << QStringList{call("", false, "Д'АРТАНЬЯН", "ШАРЛЬ", "ОГЮСТОВИЧ", "1995-04-04"),
                       "select * from dbo.people where (fam='Д'АРТАНЬЯН' and im='ШАРЛЬ' and ot='ОГЮСТОВИЧ' and "
                       "dr='1995-04-04' )",
                       kAttachLine};
    // A name lookup needs both a surname and a birth date; without either, only the entry line is
    // logged.
    QTest::newRow("FIO without a birth date: no statement")
        << FIO << QStringList{"", "ИВАНОВ", "ИВАН", "ИВАНОВИЧ", ""} << false << "null"
        << QStringList{call("", false, "ИВАНОВ", "ИВАН", "ИВАНОВИЧ", "")};
    QTest::newRow("FIO without a surname: no statement")
        << FIO << QStringList{"", "", "ИВАН", "ИВАНОВИЧ", "1980-05-01"} << false << "null"
        << QStringList{call("", false, "", "ИВАН", "ИВАНОВИЧ", "1980-05-01")};
    QTest::newRow("empty ENP: no statement")
        << ENP << QStringList{"", "", "", "", ""} << false << "null" << QStringList{call("", false)};
    QTest::newRow("unknown ENP") << ENP << QStringList{"9999999999999999", "", "", "", ""} << false << "null"
                                 << QStringList{call("9999999999999999", false), byEnp("9999999999999999")};
    // Kind 9 is not one the lookup handles, so only the entry line is logged.
    QTest::newRow("unknown kind: no statement")
        << 9 << QStringList{"1", "", "", "", ""} << false << "null" << QStringList{call("1", false)};

    // Alive, active and the insurer.
    QTest::newRow("dead") << ENP << QStringList{"9776940839000002", "", "", "", ""} << false
                          << "2 D+ smo=0 ogrn= okato= att=970002#3@2010-01-01"
                          << QStringList{call("9776940839000002", false), byEnp("9776940839000002"), kAttachLine};
    // A policy ending on kToday still counts as active, with the insurer filled in.
    QTest::newRow("policy ends today: active")
        << ENP << QStringList{"9752900879000003", "", "", "", ""} << false
        << "3 A+ smo=97002 ogrn=1027739008440 okato=06000 att=970001#4@2018-05-05"
        << QStringList{call("9752900879000003", false), byEnp("9752900879000003"), kAttachLine};
    // A policy that ended before kToday gives "-" and clears the insurer code, OGRN and OKATO, but
    // the attachment is still read.
    QTest::newRow("policy ended yesterday")
        << ENP << QStringList{"9756410892000004", "", "", "", ""} << false
        << "4 A- smo=0 ogrn= okato= att=970002#5@2017-01-01"
        << QStringList{call("9756410892000004", false), byEnp("9756410892000004"), kAttachLine};
    QTest::newRow("policy stopped yesterday")
        << ENP << QStringList{"9748420819000005", "", "", "", ""} << false
        << "5 A- smo=0 ogrn= okato= att=970001#6@2016-06-01"
        << QStringList{call("9748420819000005", false), byEnp("9748420819000005"), kAttachLine};
    // An insurer code the reference tables lack stays in SMO, together with its OGRN.
    // fillsEveryField shows that its name comes back empty.
    QTest::newRow("unknown insurer code kept")
        << ENP << QStringList{"9749000839000013", "", "", "", ""} << false
        << "13 A+ smo=97999 ogrn=1027700099999 okato=06000 att=970001#13@2020-02-02"
        << QStringList{call("9749000839000013", false), byEnp("9749000839000013"), kAttachLine};

    // The attachment.
    QTest::newRow("noAtt: no attachment, insurer rules apply")
        << ENP << QStringList{"9776940839000002", "", "", "", ""} << true << "2 D+ smo=0 ogrn= okato= att=#@"
        << QStringList{call("9776940839000002", true), byEnp("9776940839000002")};
    // When person 6 has two open rows, the one with the later start, row 8, is taken.
    QTest::newRow("two open attachments: the later one")
        << ENP << QStringList{"9758130834000006", "", "", "", ""} << false
        << "6 A+ smo=97002 ogrn=1027739008440 okato=06000 att=970002#8@2022-09-01"
        << QStringList{call("9758130834000006", false), byEnp("9758130834000006"), kAttachLine};
    // The attachment is read, but row 10 names 970099, which is missing from LPU, so no attachment
    // is filled.
    QTest::newRow("attached to an organisation missing from LPU")
        << ENP << QStringList{"9747930837000009", "", "", "", ""} << false
        << "9 A+ smo=97002 ogrn=1027739008440 okato=06000 att=#@"
        << QStringList{call("9747930837000009", false), byEnp("9747930837000009"), kAttachLine};
    // Person 8's ENP is NULL, so the attachment read is skipped and no attachment line is logged.
    QTest::newRow("ENP NULL: no attachment read")
        << POLIS << QStringList{"7701000008", "", "", "", ""} << false
        << "8 A+ smo=97002 ogrn=1027739008440 okato=06000 att=#@"
        << QStringList{call("7701000008", false), "select * from dbo.people where (NPOL='7701000008' )"};
    // Person 101's ENP is empty, so the read is skipped as well. Without that, the read could have
    // matched row 101 of person 102, whose ENP is also empty.
    QTest::newRow("ENP empty: not another person's attachment")
        << POLIS << QStringList{"7701000101", "", "", "", ""} << false
        << "101 A+ smo=97002 ogrn=1027739008440 okato=06000 att=#@"
        << QStringList{call("7701000101", false), "select * from dbo.people where (NPOL='7701000101' )"};
}

// Checks the summary and the exact log, then derives from the log how many statements the
// substitute should have seen.
void TestRegionalLookup::lookup()
{
    QFETCH(int, kind);
    QFETCH(QStringList, args);
    QFETCH(bool, noAtt);
    QFETCH(QString, found);
    QFETCH(QStringList, lines);

    // unique_ptr takes ownership of the returned Human and frees it when the row ends.
    std::unique_ptr<Human> h(probe.lookup(static_cast<IdentyType>(kind), args[0].toStdString(), noAtt,
                                          args[1].toStdString(), args[2].toStdString(), args[3].toStdString(),
                                          args[4].toStdString()));
    QCOMPARE(summary(h.get()), found);
    QCOMPARE(log, lines);
    // A lookup that needs no statement sends none; the others send their
    // values bound, never in the text.
    const QList<SqlSubstitute::Statement> sent = SqlSubstitute::statements();
    // A log of one line means no statement was sent. A log with the attachment line means two
    // statements, and any other log means one. For example, "unknown ENP" logs two lines without
    // the attachment line, so exactly one statement was sent.
    QCOMPARE(sent.size(), lines.size() == 1 ? 0 : (lines.contains(kAttachLine) ? 2 : 1));
    for (const SqlSubstitute::Statement& st : sent) {
        QVERIFY2(st.ok, qPrintable(st.error));
        QVERIFY2(!st.text.contains('\''), qPrintable(st.text));
    }
    if (h) {
        // No lookup row fills the activity end date. With noAtt, the attachment map must be empty
        // as well.
        QVERIFY(h->ActivityDateEnd().empty());
        if (noAtt)
            QVERIFY(h->AttachInfo().empty());
    }
}

// Checks each field a single lookup fills for Ivanov. Then it checks that a direct attachment read
// copies every history column, and that an unknown insurer has no name.
void TestRegionalLookup::fillsEveryField()
{
    std::unique_ptr<Human> h(probe.lookup(IdentyType::ENP, SampleRegister::kIvanovEnp, false, "", "", "", ""));
    QVERIFY(h);
    QCOMPARE(h->ID(), std::string("1"));
    QCOMPARE(h->oip(), std::string("1000000001"));
    QCOMPARE(h->fam(), std::string("ИВАНОВ"));
    QCOMPARE(h->name(), std::string("ИВАН"));
    QCOMPARE(h->secondName(), std::string("ИВАНОВИЧ"));
    QCOMPARE(h->BD(), std::string("1980-05-01"));
    QCOMPARE(h->DD(), std::string());
    QCOMPARE(h->snils(), std::string("111-222-333 44"));
    QCOMPARE(h->polis(), std::string("7701000001"));
    QCOMPARE(h->enp(), std::string("9754910848000001"));
    QCOMPARE(h->DulSer(), std::string("4510"));
    QCOMPARE(h->DulNum(), std::string("123456"));
    QCOMPARE(h->phone(), std::string("+79000000001"));
    QCOMPARE(h->email(), std::string("person1@example.org"));
    QCOMPARE(h->SMO(), 97002);
    QVERIFY(!h->SmoName().empty());
    // The name comes from the mSmoCodeName table keyed by the insurer code. The line before it
    // makes sure the test is not comparing an empty name with a missing entry.
    QCOMPARE(h->SmoName(), mSmoCodeName[97002]);
    QCOMPARE(h->SMODateBegin(), std::string("2011-02-02"));
    // A NULL SUBDIV and LPUDX come back as empty strings, and DISTRICT as "0". "lpuauto" and
    // "method" carry the same value. "mzcode" is taken from the LPU row.
    const std::map<std::string, std::string> expected = {
        {"id", "2"},         {"pid", "1"},    {"lpu", "970001"},   {"subdiv", ""},
        {"lpudt", "2021-02-01"}, {"lpudx", ""}, {"lpuauto", "1"},   {"method", "1"},
        {"ss_doctor", ""},   {"district", "0"}, {"mzcode", "1.2.643.5.1.13.13.12.2.97.9701"}};
    QCOMPARE(h->AttachInfo(), expected);

    // Every column of a history row reaches the map.
    std::unique_ptr<Human> other(probe.lookup(IdentyType::POLIS, "7701000102", false, "", "", "", ""));
    QVERIFY(other);
    QCOMPARE(summary(other.get()), QStringLiteral("102 A+ smo=97002 ogrn=1027739008440 okato=06000 att=#@"));
    const std::map<std::string, std::string> second = probe.attachInfo(IdentyType::POLIS, "7701000102");
    const std::map<std::string, std::string> expectedSecond = {
        {"id", "101"},       {"pid", "102"},    {"lpu", "970005"},  {"subdiv", "3"},
        {"lpudt", "2020-05-05"}, {"lpudx", ""}, {"lpuauto", "2"},   {"method", "2"},
        {"ss_doctor", "99988877766"}, {"district", "4"}, {"mzcode", "MZ5"}};
    QCOMPARE(second, expectedSecond);

    // The unknown insurer has no name.
    std::unique_ptr<Human> unknown(probe.lookup(IdentyType::ENP, "9749000839000013", false, "", "", "", ""));
    QVERIFY(unknown);
    QCOMPARE(unknown->SMO(), 97999);
    QCOMPARE(unknown->SmoName(), std::string());
}

// For the dead person 2, the insurer code, name, OGRN and OKATO are cleared, while ENP, policy and
// policy start date are kept.
void TestRegionalLookup::deadPersonKeepsPolicyData()
{
    std::unique_ptr<Human> h(probe.lookup(IdentyType::ENP, "9776940839000002", false, "", "", "", ""));
    QVERIFY(h);
    QVERIFY(!h->isAlive());
    QCOMPARE(h->DD(), std::string("2023-06-15"));
    QCOMPARE(h->SMO(), 0);
    QCOMPARE(h->SmoName(), std::string());
    QCOMPARE(h->SMOOGRN(), std::string());
    QCOMPARE(h->SMOOKATO(), std::string());
    QCOMPARE(h->enp(), std::string("9776940839000002"));
    QCOMPARE(h->polis(), std::string("7701000002"));
    QCOMPARE(h->SMODateBegin(), std::string("2011-03-03"));
}

// The functions below run in declaration order and share one connection. This one closes the
// connection near its end and must open it again before returning.
void TestRegionalLookup::failedStatements()
{
    // The person statement fails: logged with native code and text, null.
    SqlSubstitute::failStatements("from dbo\\.people where", 1, "Lost connection.", "10054");
    std::unique_ptr<Human> h(probe.lookup(IdentyType::ENP, SampleRegister::kIvanovEnp, false, "", "", "", ""));
    QVERIFY(!h);
    // The lines are the entry, the select, and the error with the native code 10054 and the
    // substitute's text. No attachment line follows, because nobody was found.
    QCOMPARE(log.size(), 3);
    QCOMPARE(log[1], byEnp(SampleRegister::kIvanovEnp));
    QVERIFY2(log[2].startsWith("Error retrive people info: 10054 Lost connection."), qPrintable(log[2]));
    // The plain lookup tells the failure apart and hands its text on.
    SqlSubstitute::failStatements("from dbo\\.people where", 1, "Lost connection.", "10054");
    // Called directly, findPerson tells a failed read from an empty one. Failed carries the native
    // code and text; NotFound carries no error text.
    Regional::PersonRead read =
        Regional::findPerson(probe.db(), IdentyType::ENP, SampleRegister::kIvanovEnp, true, "", "", "", "", nullptr);
    QCOMPARE(read.status, Regional::ReadStatus::Failed);
    QVERIFY(!read.person);
    QCOMPARE(read.nativeCode, QStringLiteral("10054"));
    QVERIFY(read.errorText.startsWith("Lost connection."));
    read = Regional::findPerson(probe.db(), IdentyType::ENP, "0000000000000000", true, "", "", "", "", nullptr);
    QCOMPARE(read.status, Regional::ReadStatus::NotFound);
    QVERIFY(read.errorText.isEmpty());

    // The attachment statement fails: the person without an attachment.
    log.clear();
    // When only the history read fails, the person still comes back with the insurer but no
    // attachment. There are four log lines, the last being the attachment error.
    SqlSubstitute::failStatements("from dbo\\.HISTLPU", 1, "Timeout expired.", "-2");
    h.reset(probe.lookup(IdentyType::ENP, SampleRegister::kIvanovEnp, false, "", "", "", ""));
    QVERIFY(h);
    QCOMPARE(h->SMO(), 97002);
    QVERIFY(h->AttachInfo().empty());
    QCOMPARE(h->Attach(), std::string());
    QCOMPARE(log.size(), 4);
    QCOMPARE(log[2], kAttachLine);
    QVERIFY2(log[3].startsWith("Error retrive attachement info: Timeout expired."), qPrintable(log[3]));

    // A closed connection is a failure too, not "nobody found".
    log.clear();
    // With the connection closed, the error is logged with an empty code, hence the two spaces.
    // The lookup returns null rather than "not found".
    probe.disconnectRegister();
    h.reset(probe.lookup(IdentyType::ENP, SampleRegister::kIvanovEnp, false, "", "", "", ""));
    QVERIFY(!h);
    QCOMPARE(log.size(), 3);
    QCOMPARE(log[2], QStringLiteral("Error retrive people info:  the connection to the database is not open"));
    // The connection is reopened so that the test functions after this one have an open register.
    probe.connectRegister();
    QVERIFY(probe.registerOpen());
}

void TestRegionalLookup::smoByPolicy_data()
{
    QTest::addColumn<QString>("polis");
    QTest::addColumn<bool>("fail");
    QTest::addColumn<int>("smo");
    QTest::addColumn<bool>("failed");
    QTest::newRow("active") << "7701000001" << false << 97002 << false;
    QTest::newRow("unknown policy") << "0000000000" << false << 0 << false;
    QTest::newRow("dead") << "7701000002" << false << 0 << false;
    QTest::newRow("policy ended") << "7701000004" << false << 0 << false;
    QTest::newRow("unknown insurer") << "7701000013" << false << 97999 << false;
    QTest::newRow("empty policy") << "" << false << 0 << false;
    QTest::newRow("failed lookup") << "7701000001" << true << 0 << true;
}

// Checks that the polis lookup returns the insurer code only when the policy is active, and that
// it sets the failed flag only on a failed read.
void TestRegionalLookup::smoByPolicy()
{
    QFETCH(QString, polis);
    QFETCH(bool, fail);
    QFETCH(int, smo);
    QFETCH(bool, failed);
    if (fail)
        SqlSubstitute::failStatements("NPOL");
    // wasFailed starts as the opposite of the expected value, so the comparison proves the call
    // wrote it.
    bool wasFailed = !failed;
    QCOMPARE(probe.smoByPolis(polis.toStdString(), &wasFailed), smo);
    QCOMPARE(wasFailed, failed);
    // The attachment is never read.
    QVERIFY(!log.contains(kAttachLine));
    // The polis lookup runs getHumanByMEVRA with noAtt set, so its entry line shows 1 and no
    // attachment line follows.
    QCOMPARE(log.first(), call(polis, true));
    // Without the out-parameter the code is the same.
    if (!fail)
        QCOMPARE(probe.smoByPolis(polis.toStdString()), smo);
}

// The statements column is 0 where the read sends nothing: a DUL value without its type, a FIO
// kind, or an empty ENP. "not attached" sends one statement and gets no organisation.
void TestRegionalLookup::attachmentReadByKind_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("lpu");
    QTest::addColumn<int>("statements");
    QTest::newRow("ENP") << int(IdentyType::ENP) << SampleRegister::kIvanovEnp << "970001" << 1;
    QTest::newRow("POLIS") << int(IdentyType::POLIS) << "7701000006" << "970002" << 1;
    QTest::newRow("SNILS") << int(IdentyType::SNILS) << "111-222-333 06" << "970002" << 1;
    QTest::newRow("DUL") << int(IdentyType::DUL) << "4510|123456|14" << "970001" << 1;
    QTest::newRow("DUL without type") << int(IdentyType::DUL) << "4510|123456" << "" << 0;
    QTest::newRow("OIP") << int(IdentyType::OIP) << "1000000027" << "970003" << 1;
    QTest::newRow("FIO") << int(IdentyType::FIO) << "ИВАНОВ" << "" << 0;
    QTest::newRow("empty ENP") << int(IdentyType::ENP) << "" << "" << 0;
    QTest::newRow("not attached") << int(IdentyType::ENP) << "9753920843000012" << "" << 1;
}

// Checks the attachment read by each identifier kind: the organisation it finds, a log holding
// only the attachment line, and the number of statements sent.
void TestRegionalLookup::attachmentReadByKind()
{
    QFETCH(int, kind);
    QFETCH(QString, value);
    QFETCH(QString, lpu);
    QFETCH(int, statements);
    std::map<std::string, std::string> info = probe.attachInfo(static_cast<IdentyType>(kind), value.toStdString());
    // For std::map, operator[] inserts an empty value when "lpu" is missing, so an empty result
    // compares equal to "".
    QCOMPARE(QString::fromStdString(info["lpu"]), lpu);
    QCOMPARE(log, QStringList{kAttachLine});
    QCOMPARE(SqlSubstitute::statements().size(), statements);
    for (const SqlSubstitute::Statement& st : SqlSubstitute::statements())
        QVERIFY2(st.ok, qPrintable(st.error));
}

// init runs only once for this function, so failure patterns set here stay in force for every call
// after them in it.
void TestRegionalLookup::operationsNothingCalls()
{
    // getSMObySNILS: as by policy.
    bool failed = true;
    // The SNILS lookup follows the policy rules. Active person 1 gives 97002 and leaves failed
    // false; a forced failure gives 0 and sets it.
    QCOMPARE(probe.smoBySnils("111-222-333 44", &failed), 97002);
    QVERIFY(!failed);
    SqlSubstitute::failStatements("SS=");
    QCOMPARE(probe.smoBySnils("111-222-333 44", &failed), 0);
    QVERIFY(failed);

    // getAttachByMEVRA: the code of the latest open attachment.
    log.clear();
    // Each of the seven calls logs exactly one line and nothing else, including calls that return
    // an empty code.
    QCOMPARE(probe.attachCode(IdentyType::ENP, "9758130834000006"), std::string("970002"));
    QCOMPARE(probe.attachCode(IdentyType::POLIS, "7701000001"), std::string("970001"));
    QCOMPARE(probe.attachCode(IdentyType::SNILS, "111-222-333 27"), std::string("970003"));
    // No join with LPU here: the organisation missing from it is seen.
    QCOMPARE(probe.attachCode(IdentyType::ENP, "9747930837000009"), std::string("970099"));
    // A DUL value, a FIO kind and an empty ENP each return an empty code.
    QCOMPARE(probe.attachCode(IdentyType::DUL, "4510|123456|14"), std::string());
    QCOMPARE(probe.attachCode(IdentyType::FIO, "x"), std::string());
    QCOMPARE(probe.attachCode(IdentyType::ENP, ""), std::string());
    QCOMPARE(log.count("::getAttachByMEVRA(std::string s)"), 7);
    QCOMPARE(log.size(), 7);

    // getPeopleByFIO: every namesake, in row order; optional conditions.
    log.clear();
    // The statement list is cleared so that first() below is the name query, not one of the calls
    // above.
    SqlSubstitute::clearStatements();
    // The caller owns every Human in the returned vector and deletes each one.
    std::vector<Human*> list = probe.peopleByName("ИВАНОВ", "ИВАН", "", "", false);
    QCOMPARE(int(list.size()), 2);
    // The list takes the attachment's organisation but not its start date.
    QCOMPARE(summary(list[0]), QStringLiteral("1 A+ smo=97002 ogrn=1027739008440 okato=06000 att=970001#2@"));
    QCOMPARE(summary(list[1]), QStringLiteral("15 A+ smo=97002 ogrn=1027739008440 okato=06000 att=970002#15@"));
    QCOMPARE(list[0]->oip(), std::string()); // the list does not read the OIP
    QCOMPARE(list[0]->SmoName(), std::string()); // nor the insurer's name
    for (Human* h : list)
        delete h;
    // The statement uses ? placeholders, and the empty patronymic and birth date add no condition.
    QCOMPARE(SqlSubstitute::statements().first().text,
             QStringLiteral("select * from dbo.people where (1=1and fam=? and im=? )"));

    // With a patronymic and birth date, only person 15 matches. With noAtt, the entry has no
    // attachment.
    list = probe.peopleByName("ИВАНОВ", "ИВАН", "ИВАНОВИЧ", "1985-03-07", true);
    QCOMPARE(int(list.size()), 1);
    QCOMPARE(summary(list[0]), QStringLiteral("15 A+ smo=97002 ogrn=1027739008440 okato=06000 att=#@"));
    delete list[0];

    // A dead person on the list loses only the insurer code.
    list = probe.peopleByName("ПЕТРОВ", "ПЁТР", "", "", false);
    QCOMPARE(int(list.size()), 1);
    QCOMPARE(summary(list[0]), QStringLiteral("2 D+ smo=0 ogrn=1027739008440 okato=06000 att=970002#3@"));
    delete list[0];

    // An empty surname returns an empty list.
    QVERIFY(probe.peopleByName("", "ИВАН", "", "", false).empty());
    // The pattern matches the name query's fixed text, so the failure yields an empty list. The
    // log holds the entry line and an error with code 50000.
    SqlSubstitute::failStatements("1=1and");
    log.clear();
    QVERIFY(probe.peopleByName("ИВАНОВ", "ИВАН", "", "", false).empty());
    QCOMPARE(log.size(), 2);
    QCOMPARE(log[0], QStringLiteral("::getPeopleByFIO(std::string x4,bool)"));
    QVERIFY2(log[1].startsWith("Error retrive people info: 50000 "), qPrintable(log[1]));
}

QTEST_MAIN(TestRegionalLookup)
#include "tst_regional_lookup.moc"
