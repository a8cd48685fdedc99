// The Info tab driven through its widgets on the offscreen platform, against
// the SQL substitute (sample register) and the federal substitute.
#include "app/mainwindow.h"
#include "model/reftables.h"
#include "registers/infotab.h"
#include "support/fakeferzl.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Lets federalFailures_data keep whole prepared replies in a QTest column.
Q_DECLARE_METATYPE(FakeFerzlReply)

struct MainWindowProbe {
    // Window under test. It stays null until initTestCase points it at the window, and every
    // helper below dereferences it.
    MainWindow* w;
    template <class T>
    T* widget(const char* name) const { return TestWindow::child<T>(w, name); }
    // Fills the server name and credentials on the window, then connects with the same user and
    // password, as a clerk's login would.
    void connectRegister()
    {
        w->serverSMEV = "srz-server";
        w->userName = "clerk";
        w->password = "secret";
        w->connectSMEV("clerk", "secret");
    }
    void disconnectRegister() { w->disconnectSMEV(); }
    // Tests read whether the regional connection is open to tell a refusal from a reconnect and to
    // see when an error closed it.
    bool registerOpen() const { return w->dbSMEV.isOpen(); }
    void setPersonLink(const QString& link)
    {
        // Points federal requests at the fake server's address and sets the key the window sends
        // with them.
        w->ferzlApiLink = link.toStdString();
        w->ferzlApiKey = "token-1";
    }
    // regionalKinds shows that with this flag on, the answer gains its SNILS and DUL lines.
    void setExtended(bool on) { w->extendedInfo = on; }
    QString message() const { return w->messageBox.text(); }
    bool messageShown() const { return w->messageBox.isVisible(); }
    // Seeds the message box so a test can tell whether a press replaced the text; init seeds
    // "(untouched)".
    void setMessage(const QString& text) { w->messageBox.setText(text); }
    // Uses a real mouse click, so the button's clicked signal fires as it does for a clerk and a
    // disabled button does not react.
    void click(const char* button) { QTest::mouseClick(widget<QPushButton>(button), Qt::LeftButton); }
    void check(const char* radio) { widget<QRadioButton>(radio)->setChecked(true); }
    void type(const char* edit, const QString& text) { widget<QLineEdit>(edit)->setText(text); }
};

namespace {

// Person 1 of the sample register.
const QString kIvanovEnp = QString::fromLatin1(SampleRegister::kIvanovEnp);
// Old-style policy number of sample person 1; typed as an ENP, it exercises the NPOL fallback.
const QString kIvanovPolicy = QString::fromLatin1(SampleRegister::kIvanovPolicy);

// Builds the expected answer for sample person 1 in composeAnswer's order and inserts SNILS and
// DUL after ENP only when extended. The insurer name is read from mSmoCodeName, so the test
// follows the reference table, and the organisation name "ГП №1" comes from the entry set in
// initTestCase.
QString ivanovAnswer(bool extended)
{
    QStringList lines;
    lines << "OIP: 1000000001"
          << "ЕНП: 9754910848000001";
    if (extended)
        lines << "СНИЛС: 111-222-333 44"
              << "ДУЛ: 4510   123456";
    lines << "СК: 97002(" + QString::fromStdString(mSmoCodeName[97002]) + ")"
          << "ИВАН ИВАНОВИЧ ИВАНОВ"
          << "Дата рождения: 1980-05-01"
          << "Дата полиса: 2011-02-02"
          << "Активный: ДА"
          << "Живой: ДА"
          << "Прикрепление: 970001(ГП №1) от 2021-02-01";
    // Joining with '\n' leaves no trailing newline, matching the composed answer.
    return lines.join('\n');
}

// A federal person: policy in force, attached to 970001.
FakeFerzlSoap::PersonDataReply federalPerson()
{
    // One person with one policy, one attachment and one document. kFederalAnswer shows the
    // insurer name taken from the policy's insurName and not from mSmoCodeName. The attachment
    // name still comes from mLpuCodeName, because the reply carries only moCode.
    FakeFerzlSoap::PersonDataReply r;
    r.oip = "f-0001";
    r.snils = "22233344455";
    Person p;
    p.surname = "ПЕТРОВА";
    p.firstName = "МАРИЯ";
    p.patronymic = "ОЛЕГОВНА";
    p.birthDay = "1991-04-05";
    p.gender = 2;
    r.persons.push_back(p);
    Polis pol;
    pol.enp = "7750000000000001";
    pol.pcyNum = "7750000000000001";
    pol.pcyDateB = "2015-01-01";
    pol.insurfCode = "97002";
    pol.insurName = "ФЕДЕРАЛЬНОЕ ИМЯ СК";
    pol.insurfOgrn = "1027739008440";
    pol.okato = "06000";
    r.policies.push_back(pol);
    Attach a;
    a.areaType = 1;
    a.attachMethod = 2;
    a.moCode = "970001";
    a.dateAttachB = "2020-02-02";
    r.attachments.push_back(a);
    Dul d;
    d.dudlSer = "4511";
    d.dudlNum = "654321";
    d.dudlType = 14;
    d.dudlDateB = "2011-05-05";
    r.documents.push_back(d);
    return r;
}

// Short form, so the SNILS and document in the reply do not appear; init turns extended off before
// every test.
const QString kFederalAnswer = QStringLiteral("OIP: f-0001\n"
                                              "ЕНП: 7750000000000001\n"
                                              "СК: 97002(ФЕДЕРАЛЬНОЕ ИМЯ СК)\n"
                                              "МАРИЯ ОЛЕГОВНА ПЕТРОВА\n"
                                              "Дата рождения: 1991-04-05\n"
                                              "Дата полиса: 2015-01-01\n"
                                              "Активный: ДА\n"
                                              "Живой: ДА\n"
                                              "Прикрепление: 970001(ГП №1) от 2020-02-02");

using FakeFerzlSoap::leaves;

// The people statements the substitute saw since the last clear.
QStringList peopleStatements()
{
    // Keeps only statements that query dbo.people, so login or other statements do not count.
    // Tests use the count to prove whether a lookup reached the register and how many queries it
    // ran.
    QStringList out;
    for (const SqlSubstitute::Statement& st : SqlSubstitute::statements())
        if (st.text.contains(QLatin1String("from dbo.people")))
            out << st.text;
    return out;
}

} // namespace

// A single window, fake server and temporary register serve every test; init puts the shared state
// back before each one.
class TestInfoTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void refusals_data();
    void refusals();
    void regionalClosedConnects();
    void regionalKinds_data();
    void regionalKinds();
    void policyFallbackOnlyWhenNobodyFound();
    void brokenConnectionIsClosed();
    void nobodyFoundReplacesThePreviousAnswer();
    void federalKinds_data();
    void federalKinds();
    void federalHasNoFallback();
    void federalFailures_data();
    void federalFailures();
    void busyDuringTheCall();
    void findOips();
    void validateEnp_data();
    void validateEnp();

private:
    void useKind(const QString& radio, const QString& value);

    // Passed to TestWindow::enter in initTestCase and cleared in init before each test.
    QStringList log;
    // Holds the sample register's SQLite file for the whole run.
    QTemporaryDir dir;
    // Fake federal server. Each test enqueues the replies it needs and reads back the requests it
    // received.
    FakeFerzl fake;
    std::unique_ptr<MainWindow> window;
    // Starts with no window and is pointed at it in initTestCase.
    MainWindowProbe probe{nullptr};
};

// Order matters: the environment, fake server, SQL substitute and sample register are all in place
// before the window is built, so the window is created only after they exist.
void TestInfoTab::initTestCase()
{
    QVERIFY(TestWindow::enter(dir, QDateTime(QDate(2024, 6, 15), QTime(10, 0)), &log));
    QVERIFY(fake.start());

    SqlSubstitute::install();
    QString error;
    QVERIFY2(TestWindow::useSampleRegister(dir.filePath("srz.sqlite"), &error), qPrintable(error));

    window = std::make_unique<MainWindow>();
    probe.w = window.get();
    // Only 970001 is named here, so regional and federal answers print "970001(ГП №1)" while
    // 970002 prints "970002()".
    mLpuCodeName[970001] = "ГП №1";
}

// Failures are cleared before reconnecting so a leftover injected failure cannot break the
// reconnect. Statements are cleared after connecting so counts start from zero. The federal link,
// extended flag, fake server, log, message and every input are then reset, so each test starts
// from the regional source with the ENP kind and empty fields.
void TestInfoTab::init()
{
    SqlSubstitute::clearFailures();
    if (!probe.registerOpen())
        probe.connectRegister();
    QVERIFY(probe.registerOpen());
    SqlSubstitute::clearStatements();
    probe.setPersonLink(fake.personLink());
    probe.widget<QRadioButton>("rb_FERZL")->setEnabled(true);
    probe.setExtended(false);
    fake.clearRequests();
    fake.setHandler(nullptr);
    log.clear();
    probe.setMessage(QStringLiteral("(untouched)"));

    probe.check("rb_LocalBD");
    probe.check("rb_PolisM");
    for (const char* name : {"le_Manual", "le_FAM", "le_IM", "le_OT"})
        probe.type(name, QString());
    probe.widget<QDateEdit>("de_InfoDR")->setDate(QDate(2000, 1, 1));
    probe.widget<QCheckBox>("cb_InfoMen")->setChecked(false);
}

// The window is destroyed before TestWindow::leave, while the environment it was built in still
// stands.
void TestInfoTab::cleanupTestCase()
{
    window.reset();
    TestWindow::leave();
}

// For the name kind, the value is "surname|first name|patronymic|birth date". QStringList::value
// returns an empty string for a missing part, so short values leave the later fields empty. Every
// other kind, DUL's "series|number|type" included, is typed whole into le_Manual and split by the
// tab.
void TestInfoTab::useKind(const QString& radio, const QString& value)
{
    probe.check(radio.toLatin1().constData());
    if (radio == QLatin1String("rb_InfoFIO")) {
        const QStringList parts = value.split('|'); // surname|first name|patronymic|birth date
        probe.type("le_FAM", parts.value(0));
        probe.type("le_IM", parts.value(1));
        probe.type("le_OT", parts.value(2));
        probe.widget<QDateEdit>("de_InfoDR")->setDate(QDate::fromString(parts.value(3), Qt::ISODate));
    } else {
        probe.type("le_Manual", value);
    }
}

// Input tests come before busy mode and before any lookup.
void TestInfoTab::refusals_data()
{
    // Two sources times two buttons times three bad inputs gives twelve refusal rows, plus one for
    // Find OIPs on the regional source.
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");

    for (const char* source : {"rb_LocalBD", "rb_FERZL"}) {
        for (const char* button : {"pb_GetInfo", "pb_FindOips"}) {
            const QString tag = QStringLiteral("%1 %2 ").arg(source, button);
            QTest::newRow(qPrintable(tag + "5 characters")) << source << button << "rb_PolisM" << "12345"
                                                            << InfoTab::kIncorrectValue;
            QTest::newRow(qPrintable(tag + "empty DUL")) << source << button << "rb_InfoDul" << ""
                                                         << InfoTab::kIncorrectValue;
            QTest::newRow(qPrintable(tag + "5 Cyrillic letters"))
                << source << button << "rb_SnilsM" << "АБВГД" << InfoTab::kIncorrectValue;
        }
    }
    // Find OIPs asks only the federal register.
    QTest::newRow("find OIPs regional") << "rb_LocalBD" << "pb_FindOips" << "rb_PolisM" << "123456"
                                        << InfoTab::kFerzlOnly;
}

// Beyond the message, it proves the refusal came first: no people statement ran, no federal
// request was sent, and the state never left IDLE.
void TestInfoTab::refusals()
{
    QFETCH(QString, source);
    QFETCH(QString, button);
    QFETCH(QString, radio);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    probe.check(source.toLatin1().constData());
    useKind(radio, value);
    probe.click(button.toLatin1().constData());
    QCOMPARE(probe.message(), expected);
    QVERIFY(probe.messageShown());
    QVERIFY(peopleStatements().isEmpty());
    QVERIFY(fake.requests().isEmpty());
    QCOMPARE(probe.widget<QLabel>("l_state")->text(), QStringLiteral("IDLE"));
}

// A closed register: the request is refused and a connection attempted,
// whose own text follows; once it stands, the next press finds the person.
void TestInfoTab::regionalClosedConnects()
{
    // Logins are rejected only around the first press and re-allowed before any check, so a
    // failing check cannot leave later tests unable to connect. The second press only connects and
    // runs no lookup; the third finds the person.
    probe.disconnectRegister();
    SqlSubstitute::rejectLogins(true);
    useKind("rb_PolisM", kIvanovEnp);
    probe.click("pb_GetInfo");
    SqlSubstitute::rejectLogins(false);
    QVERIFY2(probe.message().contains("Login failed"), qPrintable(probe.message()));
    QVERIFY(!probe.registerOpen());
    QVERIFY(peopleStatements().isEmpty());

    probe.click("pb_GetInfo");
    QVERIFY(probe.registerOpen());
    QVERIFY(peopleStatements().isEmpty());
    QCOMPARE(probe.widget<QLabel>("l_state")->text(), QStringLiteral("IDLE"));

    probe.click("pb_GetInfo");
    QCOMPARE(probe.message(), ivanovAnswer(false));
}

// The SNILS rows show that digits, dashes and blanks all reach the stored "111-222-333 44" form,
// while a letter or a twelfth digit leaves the value as typed and finds nobody.
void TestInfoTab::regionalKinds_data()
{
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("extended");
    QTest::addColumn<QString>("expected");

    QTest::newRow("ENP") << "rb_PolisM" << kIvanovEnp << false << ivanovAnswer(false);
    QTest::newRow("ENP, extended") << "rb_PolisM" << kIvanovEnp << true << ivanovAnswer(true);
    // The register holds SNILS as "111-222-333 44"; a clerk types it either way.
    QTest::newRow("SNILS as digits") << "rb_SnilsM" << "11122233344" << false << ivanovAnswer(false);
    QTest::newRow("SNILS dashed") << "rb_SnilsM" << "111-222-333 44" << true << ivanovAnswer(true);
    QTest::newRow("SNILS with blanks") << "rb_SnilsM" << " 111 222 333 44 " << false << ivanovAnswer(false);
    QTest::newRow("SNILS, dashes only") << "rb_SnilsM" << "111-222-333-44" << false << ivanovAnswer(false);
    // Not a SNILS as typed: looked up as it stands, and nobody has it.
    QTest::newRow("SNILS with a letter") << "rb_SnilsM" << "111-222-333 4A" << false
                                         << QString::fromLatin1(InfoTab::kNothingFound);
    QTest::newRow("SNILS of twelve digits") << "rb_SnilsM" << "111222333440" << false
                                            << QString::fromLatin1(InfoTab::kNothingFound);
    QTest::newRow("OIP") << "rb_InfoOip" << "1000000001" << false << ivanovAnswer(false);
    // The DUL value is "series|number|type", typed whole into le_Manual.
    QTest::newRow("DUL") << "rb_InfoDul" << "4510|123456|14" << false << ivanovAnswer(false);
    // The namesake (person 15) has another birth date.
    QTest::newRow("name") << "rb_InfoFIO" << "ИВАНОВ|ИВАН|ИВАНОВИЧ|1980-05-01" << false << ivanovAnswer(false);
    // The old-style policy number typed as an ENP: found by the fallback.
    QTest::newRow("policy number") << "rb_PolisM" << kIvanovPolicy << false << ivanovAnswer(false);
    // A 6-character value is looked up (and nobody has it).
    QTest::newRow("6 characters, nobody") << "rb_SnilsM" << "123456" << false
                                          << QString::fromLatin1(InfoTab::kNothingFound);
    // A dead person: insurer cleared, not alive, attachment still shown.
    QTest::newRow("dead") << "rb_SnilsM" << "11122233302" << false
                          << QStringLiteral("OIP: 1000000002\n"
                                            "ЕНП: 9776940839000002\n"
                                            "СК: 0()\n"
                                            "ПЁТР ПЕТРОВИЧ ПЕТРОВ\n"
                                            "Дата рождения: 1950-03-10\n"
                                            "Дата полиса: 2011-03-03\n"
                                            "Активный: ДА\n"
                                            "Живой: НЕТ\n"
                                            "Прикрепление: 970002() от 2010-01-01");
}

// After every lookup the tab must be back to IDLE with the progress bar's maximum at 100, and a
// regional lookup must never send a federal request.
void TestInfoTab::regionalKinds()
{
    QFETCH(QString, radio);
    QFETCH(QString, value);
    QFETCH(bool, extended);
    QFETCH(QString, expected);
    probe.setExtended(extended);
    useKind(radio, value);
    probe.click("pb_GetInfo");
    QCOMPARE(probe.message(), expected);
    QVERIFY(probe.messageShown());
    QCOMPARE(probe.widget<QLabel>("l_state")->text(), QStringLiteral("IDLE"));
    QCOMPARE(probe.widget<QProgressBar>("progressBar")->maximum(), 100);
    QVERIFY(fake.requests().isEmpty());
}

// The ENP choice tries the policy number only after an ENP query that ran
// and found nobody; a failed ENP query is reported and not retried.
void TestInfoTab::policyFallbackOnlyWhenNobodyFound()
{
    // The policy number typed as an ENP runs two people queries in this order: first by ENP, then
    // by NPOL.
    useKind("rb_PolisM", kIvanovPolicy);
    probe.click("pb_GetInfo");
    QStringList st = peopleStatements();
    QCOMPARE(st.size(), 2);
    QVERIFY(st[0].contains("ENP="));
    QVERIFY(st[1].contains("NPOL="));

    // Found by ENP: no second query.
    SqlSubstitute::clearStatements();
    useKind("rb_PolisM", kIvanovEnp);
    probe.click("pb_GetInfo");
    QCOMPARE(peopleStatements().size(), 1);

    SqlSubstitute::clearStatements();
    // Fails one statement whose text matches the pattern "where \(ENP=", with native code 1205 and
    // its message. The test then expects the prefix and the driver text in the box, a single query
    // with no NPOL retry, and a connection that stays open, unlike native error 11 in the next
    // test.
    SqlSubstitute::failStatements(QStringLiteral("where \\(ENP="), 1, QStringLiteral("Deadlock victim"),
                                  QStringLiteral("1205"));
    useKind("rb_PolisM", kIvanovPolicy);
    probe.click("pb_GetInfo");
    st = peopleStatements();
    QCOMPARE(st.size(), 1);
    QVERIFY(st[0].contains("ENP="));
    QVERIFY2(probe.message().startsWith("The regional register could not be searched; nobody was looked up: "), qPrintable(probe.message()));
    QVERIFY(probe.message().contains("Deadlock victim"));
    QVERIFY(probe.registerOpen());
    QCOMPARE(probe.widget<QLabel>("l_state")->text(), QStringLiteral("IDLE"));
}

// Native error 11 (the link to the server broke): the connection is closed
// and the next regional request reconnects.
void TestInfoTab::brokenConnectionIsClosed()
{
    // Only the next people query fails. Once the connection closes, the following press reconnects
    // and a third press finds the person.
    SqlSubstitute::failStatements(QStringLiteral("from dbo.people"), 1,
                                  QStringLiteral("General network error. Check your network documentation."),
                                  QStringLiteral("11"));
    useKind("rb_PolisM", kIvanovEnp);
    probe.click("pb_GetInfo");
    QCOMPARE(probe.message(), QString::fromLatin1(InfoTab::kSmevDisconnected));
    QVERIFY(!probe.registerOpen());
    QCOMPARE(peopleStatements().size(), 1); // no policy-number retry after a failure
    QCOMPARE(probe.widget<QLabel>("l_state")->text(), QStringLiteral("IDLE"));

    SqlSubstitute::clearStatements();
    probe.click("pb_GetInfo"); // reconnects, looks nobody up
    QVERIFY(probe.registerOpen());
    QVERIFY(peopleStatements().isEmpty());
    probe.click("pb_GetInfo");
    QCOMPARE(probe.message(), ivanovAnswer(false));
}

// A not-found answer must replace the earlier answer in the box rather than leave it standing.
void TestInfoTab::nobodyFoundReplacesThePreviousAnswer()
{
    useKind("rb_PolisM", kIvanovEnp);
    probe.click("pb_GetInfo");
    QCOMPARE(probe.message(), ivanovAnswer(false));

    // Sixteen zeros pass the input test but match nobody by ENP or by the NPOL fallback.
    useKind("rb_PolisM", "0000000000000000");
    probe.click("pb_GetInfo");
    QCOMPARE(probe.message(), QString::fromLatin1(InfoTab::kNothingFound));

    // The name kind has no input test: empty fields are passed on, the
    // lookup refuses them without a statement, and nobody is shown.
    SqlSubstitute::clearStatements();
    probe.setMessage(ivanovAnswer(false));
    // "|||2000-01-01" leaves surname, first name and patronymic empty, and the message was seeded
    // with a real answer to show it is overwritten.
    useKind("rb_InfoFIO", "|||2000-01-01");
    probe.click("pb_GetInfo");
    QVERIFY(peopleStatements().isEmpty());
    QCOMPARE(probe.message(), QString::fromLatin1(InfoTab::kNothingFound));
}

// element names the leaf in the request body that must carry sent. DUL is checked by its number
// and the name kind by its birth date; federalKinds checks surname and patronymic separately.
void TestInfoTab::federalKinds_data()
{
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("element"); // the identifier as the request carries it
    QTest::addColumn<QString>("sent");

    QTest::newRow("ENP") << "rb_PolisM" << "7750000000000001" << "enp" << "7750000000000001";
    QTest::newRow("SNILS") << "rb_SnilsM" << "22233344455" << "snils" << "22233344455";
    // The federal register gets the SNILS as typed.
    QTest::newRow("SNILS dashed") << "rb_SnilsM" << "222-333-444 55" << "snils" << "222-333-444 55";
    QTest::newRow("OIP") << "rb_InfoOip" << "f-0001-oip" << "oip" << "f-0001-oip";
    QTest::newRow("DUL") << "rb_InfoDul" << "4511|654321|14" << "dudlNum" << "654321";
    QTest::newRow("name") << "rb_InfoFIO" << "ПЕТРОВА|МАРИЯ|ОЛЕГОВНА|1991-04-05" << "birthDay" << "1991-04-05";
}

// The register is closed first and must still be closed at the end. No people statement may run,
// and exactly one getPersonDataRequest goes out per press.
void TestInfoTab::federalKinds()
{
    QFETCH(QString, radio);
    QFETCH(QString, value);
    QFETCH(QString, element);
    QFETCH(QString, sent);
    // The federal source needs no regional connection.
    probe.disconnectRegister();
    probe.check("rb_FERZL");
    useKind(radio, value);
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::personData(federalPerson())));
    probe.click("pb_GetInfo");

    QCOMPARE(probe.message(), kFederalAnswer);
    QCOMPARE(fake.requests().size(), 1);
    const FakeFerzlRequest request = fake.requests().first();
    QCOMPARE(request.operation(), QStringLiteral("getPersonDataRequest"));
    QCOMPARE(leaves(request.body).value(element), sent);
    if (radio == QLatin1String("rb_InfoFIO")) {
        QCOMPARE(leaves(request.body).value("surname"), QStringLiteral("ПЕТРОВА"));
        QCOMPARE(leaves(request.body).value("patronymic"), QStringLiteral("ОЛЕГОВНА"));
    }
    QVERIFY(peopleStatements().isEmpty());
    QVERIFY(!probe.registerOpen());
}

// A value the federal register knows only as an old-style number: one
// request by ENP, nobody found, no second request.
void TestInfoTab::federalHasNoFallback()
{
    // The reply holds no person. With a single request carrying the policy value as "enp", this
    // shows the NPOL fallback belongs to the regional source alone.
    probe.check("rb_FERZL");
    useKind("rb_PolisM", kIvanovPolicy);
    FakeFerzlSoap::PersonDataReply empty;
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::personData(empty)));
    probe.click("pb_GetInfo");
    QCOMPARE(fake.requests().size(), 1);
    QCOMPARE(leaves(fake.requests().first().body).value("enp"), kIvanovPolicy);
    QCOMPARE(probe.message(), QString::fromLatin1(InfoTab::kNothingFound));
}

// Each reply is tried on both buttons. The error reply is wrapped in the response element of the
// matching operation, getPersonDataResponse or findPersonsByPersCriteriaResponse.
void TestInfoTab::federalFailures_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<FakeFerzlReply>("reply");
    QTest::addColumn<QString>("expected");

    for (const char* button : {"pb_GetInfo", "pb_FindOips"}) {
        const QString operation =
            QLatin1String(button) == QLatin1String("pb_GetInfo") ? "getPersonDataResponse" : "findPersonsByPersCriteriaResponse";
        // An error reply sent with HTTP 200 shows "FERZL: " and its text, each on its own line
        // with a trailing newline.
        QTest::newRow(qPrintable(QString(button) + " error reply"))
            << button
            << FakeFerzlReply::ok(FakeFerzlSoap::errorReply(operation, "E-404", "Застрахованное лицо не найдено"))
            << QStringLiteral("FERZL: \nЗастрахованное лицо не найдено\n");
        // A fault sent with HTTP 500 adds its own words to the network-error line.
        QTest::newRow(qPrintable(QString(button) + " HTTP 500"))
            << button << FakeFerzlReply::http(500, FakeFerzlSoap::soapFault("Internal failure"))
            << QStringLiteral("FERZL is unreacheble \n caused by network error \n Code: %1\nFERZL: \nThe federal "
                              "register answered with a SOAP Fault (HTTP status 500 Internal Server Error): "
                              "Internal failure")
                   .arg(int(QNetworkReply::InternalServerError));
        // With HTTP 200 a fault, a page or an error reply in another encoding
        // is a failure too, with its own text, never "Not found.".
        QTest::newRow(qPrintable(QString(button) + " SOAP Fault with HTTP 200"))
            << button << FakeFerzlReply::ok(FakeFerzlSoap::soapFault("Internal failure"))
            << QStringLiteral("FERZL: \nThe federal register answered with a SOAP Fault (HTTP status 200 OK): "
                              "Internal failure");
        QTest::newRow(qPrintable(QString(button) + " HTML page"))
            << button << FakeFerzlReply::maintenancePage()
            << QStringLiteral("FERZL: \nThe federal register answered with HTTP status 200 OK and content type "
                              "\"text/html; charset=utf-8\" instead of its reply; the request is not counted as done");
        // The same error reply in UTF-16 must decode to the same text as the UTF-8 one.
        QTest::newRow(qPrintable(QString(button) + " UTF-16 error reply"))
            << button
            << FakeFerzlReply::ok(FakeFerzlSoap::inUtf16(
                   FakeFerzlSoap::errorReply(operation, "E-404", "Застрахованное лицо не найдено")))
            << QStringLiteral("FERZL: \nЗастрахованное лицо не найдено\n");
        // An empty 404 gives only the network-error line, with QNetworkReply's
        // ContentNotFoundError code as an integer.
        QTest::newRow(qPrintable(QString(button) + " HTTP 404"))
            << button << FakeFerzlReply::http(404, QByteArray())
            << QStringLiteral("FERZL is unreacheble \n caused by network error \n Code: %1")
                   .arg(int(QNetworkReply::ContentNotFoundError));
    }
    // A reply with a network error is never read as an answer, whatever
    // person it carries.
    QTest::newRow("pb_GetInfo HTTP 500 with a person")
        << "pb_GetInfo" << FakeFerzlReply::http(500, FakeFerzlSoap::personData(federalPerson()))
        << QStringLiteral("FERZL is unreacheble \n caused by network error \n Code: %1")
               .arg(int(QNetworkReply::InternalServerError));
    // The whole person reply is reused: cut off 40 bytes short, the connection drops, giving
    // RemoteHostClosedError; cut inside a named block, it is delivered complete at its own length
    // and must read as damaged.
    const QByteArray whole = FakeFerzlSoap::personData(federalPerson());
    QTest::newRow("pb_GetInfo person broken off")
        << "pb_GetInfo" << FakeFerzlReply::cutOff(whole, whole.size() - 40)
        << QStringLiteral("FERZL is unreacheble \n caused by network error \n Code: %1")
               .arg(int(QNetworkReply::RemoteHostClosedError));
    // Cut off inside a block, with the cut reply's own length: nobody shown.
    const QString damaged = QStringLiteral("FERZL: \nthe reply of the federal register is incomplete or damaged");
    QTest::newRow("pb_GetInfo cut inside policyItems")
        << "pb_GetInfo" << FakeFerzlReply::ok(FakeFerzlSoap::cutInside(whole, "policyItems")) << damaged;
    QTest::newRow("pb_GetInfo cut inside attachItems")
        << "pb_GetInfo" << FakeFerzlReply::ok(FakeFerzlSoap::cutInside(whole, "attachItems")) << damaged;
    // Two short items, with the cut inside the second personDataShortItem. The first item must not
    // be listed alone; the whole reply is reported as damaged.
    std::vector<Person> two(2);
    two[0].oip = "oip-a";
    two[1].oip = "oip-b";
    two[1].surname = "ПЕТРОВА";
    QTest::newRow("pb_FindOips cut inside the second item")
        << "pb_FindOips"
        << FakeFerzlReply::ok(FakeFerzlSoap::cutInside(FakeFerzlSoap::search(two), "personDataShortItem", 2))
        << damaged;
    // The reason phrase is set by hand so the message can show "302 Found"; the body is a full
    // person reply that must not be read.
    FakeFerzlReply redirect = FakeFerzlReply::http(302, whole);
    redirect.reason = "Found";
    QTest::newRow("pb_GetInfo redirect")
        << "pb_GetInfo" << redirect
        << QStringLiteral("FERZL: \nThe federal register answered with HTTP status 302 Found instead of a reply; "
                          "the request did not go through");
}

// Every row sends the same ENP with one queued reply. Afterwards the tab must be IDLE with Display
// info enabled again. The regional connection opened by init stays open, because federal failures
// do not touch it.
void TestInfoTab::federalFailures()
{
    QFETCH(QString, button);
    QFETCH(FakeFerzlReply, reply);
    QFETCH(QString, expected);
    probe.check("rb_FERZL");
    useKind("rb_PolisM", "7750000000000001");
    fake.enqueue(reply);
    probe.click(button.toLatin1().constData());
    QCOMPARE(probe.message(), expected);
    QCOMPARE(fake.requests().size(), 1);
    QCOMPARE(probe.widget<QLabel>("l_state")->text(), QStringLiteral("IDLE"));
    QVERIFY(probe.widget<QPushButton>("pb_GetInfo")->isEnabled());
    QVERIFY(probe.registerOpen());
}

// While the federal call waits, the tab's action buttons are disabled and the
// bar only shows activity; the ENP check stays usable.
void TestInfoTab::busyDuringTheCall()
{
    // Snapshot of the buttons, state label and bar maximum, taken when the fake server receives a
    // request, while the tab is still waiting for the reply.
    struct Seen {
        bool getInfo, findOips, exportCases, validate;
        QString state;
        int maximum;
    };
    // The lambda captures this local list by reference, so the connection must be dropped before
    // the test returns or later requests would write into a destroyed list.
    QList<Seen> seen;
    const QMetaObject::Connection c = connect(&fake, &FakeFerzl::requestReceived, this, [&] {
        seen << Seen{probe.widget<QPushButton>("pb_GetInfo")->isEnabled(),
                     probe.widget<QPushButton>("pb_FindOips")->isEnabled(),
                     probe.widget<QPushButton>("pb_ExportCases")->isEnabled(),
                     probe.widget<QPushButton>("pb_ValidateEnp")->isEnabled(),
                     probe.widget<QLabel>("l_state")->text(), probe.widget<QProgressBar>("progressBar")->maximum()};
    });
    probe.check("rb_FERZL");
    useKind("rb_PolisM", "7750000000000001");
    // The 200 ms delay keeps the reply back, so the snapshot falls inside the call. The second
    // press is made only after the first returns, and both snapshots must be recorded.
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::personData(federalPerson())).delayed(200));
    probe.click("pb_GetInfo");
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::search({})).delayed(200));
    probe.click("pb_FindOips");
    disconnect(c);

    QCOMPARE(seen.size(), 2);
    for (const Seen& s : seen) {
        QVERIFY(!s.getInfo);
        QVERIFY(!s.findOips);
        QVERIFY(!s.exportCases);
        QVERIFY(s.validate);
        QCOMPARE(s.state, QStringLiteral("PROCESSING"));
    }
    QCOMPARE(seen[0].maximum, 0);   // Display info: activity only
    QCOMPARE(seen[1].maximum, 100); // Find OIPs keeps the bar's maximum
    QCOMPARE(probe.widget<QLabel>("l_state")->text(), QStringLiteral("IDLE"));
    QVERIFY(probe.widget<QPushButton>("pb_GetInfo")->isEnabled());
    QCOMPARE(probe.widget<QProgressBar>("progressBar")->maximum(), 100);
}

// OIPs are listed in the order the reply gives them, not sorted, and a person with a death date is
// listed too. The DUL request carries series and type as separate leaves.
void TestInfoTab::findOips()
{
    probe.check("rb_FERZL");
    useKind("rb_InfoDul", "4511|654321|14");
    std::vector<Person> found(3);
    found[0].oip = "oip-b";
    found[1].oip = "oip-a";
    found[2].oip = "oip-c";
    found[2].deathDate = "2020-01-01";
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::search(found)));
    probe.click("pb_FindOips");
    QCOMPARE(probe.message(), QStringLiteral("OIPs:\noip-b\noip-a\noip-c\n"));
    QCOMPARE(fake.requests().size(), 1);
    const FakeFerzlRequest request = fake.requests().first();
    QCOMPARE(request.operation(), QStringLiteral("findPersonsByPersCriteriaRequest"));
    QCOMPARE(leaves(request.body).value("dudlSer"), QStringLiteral("4511"));
    QCOMPARE(leaves(request.body).value("dudlType"), QStringLiteral("14"));

    // Nobody: the earlier list does not stay as if it were the answer.
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::search({})));
    probe.click("pb_FindOips");
    QCOMPARE(probe.message(), QString::fromLatin1(InfoTab::kNothingFound));

    // The name kind with a birth date.
    fake.clearRequests();
    useKind("rb_InfoFIO", "ПЕТРОВА|МАРИЯ||1991-04-05");
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::search({found[1]})));
    probe.click("pb_FindOips");
    QCOMPARE(probe.message(), QStringLiteral("OIPs:\noip-a\n"));
    const QMap<QString, QString> sent = leaves(fake.requests().first().body);
    QCOMPARE(sent.value("surname"), QStringLiteral("ПЕТРОВА"));
    QCOMPARE(sent.value("birthDayFrom"), QStringLiteral("1991-04-05"));
    QVERIFY(!sent.contains("patronymic"));
}

// The expected texts are InfoTab's own constants. The three length rows show that only sixteen
// characters pass to the actual check, and the same ENP with another birth date and sex is
// rejected.
void TestInfoTab::validateEnp_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("enp");
    QTest::addColumn<QDate>("birth");
    QTest::addColumn<bool>("male");
    QTest::addColumn<QString>("expected");

    const QString valid = QString::fromUtf8(InfoTab::kEnpValid);
    const QString notValid = QString::fromUtf8(InfoTab::kEnpNotValid);
    const QString length = QString::fromLatin1(InfoTab::kEnpLength);
    QTest::newRow("valid, regional") << "rb_LocalBD" << "1156410842123456" << QDate(1985, 3, 7) << true << valid;
    QTest::newRow("valid, federal") << "rb_FERZL" << "1156410842123456" << QDate(1985, 3, 7) << true << valid;
    QTest::newRow("wrong date") << "rb_LocalBD" << "1156410842123456" << QDate(1948, 11, 25) << false << notValid;
    QTest::newRow("empty") << "rb_LocalBD" << "" << QDate(1985, 3, 7) << true << length;
    QTest::newRow("15 digits") << "rb_LocalBD" << "115641084212345" << QDate(1985, 3, 7) << true << length;
    QTest::newRow("17 digits") << "rb_LocalBD" << "11564108421234567" << QDate(1985, 3, 7) << true << length;
}

// The ENP check needs no connection and does not enter busy mode.
void TestInfoTab::validateEnp()
{
    // The register is closed before the press and must stay closed, and no federal request may go
    // out on either source.
    QFETCH(QString, source);
    QFETCH(QString, enp);
    QFETCH(QDate, birth);
    QFETCH(bool, male);
    QFETCH(QString, expected);
    probe.disconnectRegister();
    probe.check(source.toLatin1().constData());
    probe.type("le_Manual", enp);
    probe.widget<QDateEdit>("de_InfoDR")->setDate(birth);
    probe.widget<QCheckBox>("cb_InfoMen")->setChecked(male);
    probe.click("pb_ValidateEnp");
    QCOMPARE(probe.message(), expected);
    QVERIFY(probe.messageShown());
    QVERIFY(!probe.registerOpen());
    QVERIFY(fake.requests().isEmpty());
}

// A full application because the test drives real widgets.
QTEST_MAIN(TestInfoTab)
#include "tst_infotab.moc"
