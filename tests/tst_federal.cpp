// The federal register client against the substitute service on 127.0.0.1:
// the request of every kind, the reading of person-data replies with the
// choice of one policy, attachment and document, the person search, and the
// attachment registration and closing.

#include "app/mainwindow.h"
#include "model/human.h"
#include "registers/federalclient.h"
#include "support/fakeferzl.h"
#include "support/testwindow.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <memory>

// Calls the window's federal-register methods and sets its link and key members directly, always
// passing an empty string for the third argument, which no test varies.
struct MainWindowProbe {
    MainWindow* w;
    void links(const QString& person, const QString& attach, const std::string& token)
    {
        w->ferzlApiLink = person.toStdString();
        w->ferzlAttachementsApiLink = attach.toStdString();
        w->ferzlApiKey = token;
    }
    Human* lookup(IdentyType kind, const std::string& s, const std::string& sF = "", const std::string& sI = "",
                  const std::string& sO = "", const std::string& sDR = "")
    {
        // The caller owns the returned Human, which may be null; the tests delete it or hold it in
        // a unique_ptr.
        return w->getHumanByFERZL(kind, s, "", sF, sI, sO, sDR);
    }
    std::vector<Human*> search(IdentyType kind, const std::string& s, const std::string& sF = "",
                               const std::string& sI = "", const std::string& sO = "", const std::string& sDR = "")
    {
        // Each returned Human is owned by the caller; search deletes them one by one.
        return w->getPeopleByFERZL(kind, s, "", sF, sI, sO, sDR);
    }
    bool attach(const std::string& enp, const std::string& date, int method, int area, const std::string& mo,
                const std::string& doctor, const std::string& doctorDate, const std::string& subdiv,
                const std::string& district, const std::string& moId, const std::string& moDepId)
    {
        return w->attachHumanByEnpF(enp, date, method, area, mo, doctor, doctorDate, subdiv, district, moId, moDepId);
    }
    bool detach(const std::string& enp) { return w->detachHumanByEnpF(enp); }
    bool detach(const std::string& enp, const std::string& date) { return w->detachHumanByEnpF(enp, date); }
    std::string lastError() const { return w->lastFerzlError; }
    // Null when nothing was posted; the tests watch it through a QPointer to see it deleted.
    QNetworkReply* reply() const { return w->netReply.data(); }
};

namespace {

using Rec = FakeFerzlSoap::PersonDataReply;

// Builds both the links and the schema namespaces; the request paths checked below carry it as
// /ws/5.2/wsdl/.
const char* const kVersion = "5.2";

// Maps each namespace to the short prefix shown in braces in the expected outlines, such as {pi}
// for the person-info schema.
QList<QPair<QString, QString>> aliases()
{
    const QString base = QLatin1String(Ferzl::kTypesNamespaceBase) + QLatin1String(kVersion);
    return {{QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/"), QStringLiteral("soap")},
            {base + QStringLiteral("/mpiPersonInfoSchema"), QStringLiteral("pi")},
            {base + QStringLiteral("/commonTypes"), QStringLiteral("ct")},
            {base + QStringLiteral("/mpiAttachControlSchema"), QStringLiteral("ac")}};
}

// The request as parsed XML, with its request id replaced by "ID".
QString requestOutline(const FakeFerzlRequest& r)
{
    // The request id is fresh on every call, so it is replaced to keep the expected outlines
    // fixed.
    QString text = FakeFerzlSoap::outline(r.body, aliases());
    const QString id = r.requestId();
    // QString::replace with an empty search string inserts the replacement between every
    // character, so an empty id is left alone.
    if (!id.isEmpty())
        text.replace(id, QStringLiteral("ID"));
    return text;
}

// Gender is fixed at 1; deathDate and oip default to empty, meaning alive and without an OIP.
Person person(const std::string& surname, const std::string& firstName, const std::string& patronymic,
              const std::string& birthDay, const std::string& deathDate = "", const std::string& oip = "")
{
    Person p;
    p.surname = surname;
    p.firstName = firstName;
    p.patronymic = patronymic;
    p.birthDay = birthDay;
    p.deathDate = deathDate;
    p.oip = oip;
    p.gender = 1;
    return p;
}

// The policy number is "N" followed by the ENP, so policy "2222" gives polis=N2222 in the rows;
// insurer code and name default to 97001.
Polis policy(const std::string& enp, const std::string& dateB, const std::string& dateE,
             const std::string& code = "97001", const std::string& name = "Insurer One")
{
    Polis p;
    p.enp = enp;
    p.pcyNum = "N" + enp;
    p.pcyType = "P";
    p.pcyDateB = dateB;
    p.pcyDateE = dateE;
    p.pcyStatus = "1";
    p.okato = "06000";
    p.insurfOgrn = "1020000000001";
    p.insurfCode = code;
    p.insurName = name;
    return p;
}

// The doctor's start date equals the attachment's start, and method defaults to 2.
Attach attachment(const std::string& mo, int areaType, const std::string& dateB, int method = 2)
{
    Attach a;
    a.moCode = mo;
    a.areaType = areaType;
    a.attachMethod = method;
    a.dateAttachB = dateB;
    a.snilsDoctor = "111-222-333 44";
    a.doctorSince = dateB;
    a.attachStatus = "1";
    return a;
}

Dul document(const std::string& ser, const std::string& num, int type, const std::string& dateB)
{
    Dul d;
    d.dudlSer = ser;
    d.dudlNum = num;
    d.dudlType = type;
    d.dudlDateB = dateB;
    return d;
}

// One living person and one policy with no end date, and no attachments or documents: counts
// 1/1/0/0.
Rec basic()
{
    Rec r;
    r.oip = "OIP-1";
    r.snils = "123-456-789 01";
    r.persons = {person("Ivanov", "Ivan", "Ivanovich", "1980-01-02")};
    r.policies = {policy("7777777777777777", "2015-01-01", "")};
    return r;
}

// The record as "key=value" lines, for the keys a table row checks.
QStringList describe(const Human* h, const QStringList& keys)
{
    QStringList out;
    if (!h)
        return {QStringLiteral("null")};
    const AttachInfoMap info = h->AttachInfo();
    // Tells a missing map key ("<absent>") from one present with an empty value.
    auto mapValue = [&](const char* key) {
        auto it = info.find(key);
        return it == info.end() ? QStringLiteral("<absent>") : QString::fromStdString(it->second);
    };
    for (const QString& key : keys) {
        QString v;
        if (key == "oip") v = QString::fromStdString(h->oip());
        else if (key == "fam") v = QString::fromStdString(h->fam());
        else if (key == "name") v = QString::fromStdString(h->name());
        else if (key == "ot") v = QString::fromStdString(h->secondName());
        else if (key == "bd") v = QString::fromStdString(h->BD());
        else if (key == "dd") v = QString::fromStdString(h->DD());
        else if (key == "snils") v = QString::fromStdString(h->snils());
        else if (key == "enp") v = QString::fromStdString(h->enp());
        else if (key == "polis") v = QString::fromStdString(h->polis());
        else if (key == "smo") v = QString::number(h->SMO());
        else if (key == "smoName") v = QString::fromStdString(h->SmoName());
        else if (key == "ogrn") v = QString::fromStdString(h->SMOOGRN());
        else if (key == "okato") v = QString::fromStdString(h->SMOOKATO());
        else if (key == "smoDate") v = QString::fromStdString(h->SMODateBegin());
        else if (key == "active") v = h->isActive() ? "1" : "0";
        else if (key == "alive") v = h->isAlive() ? "1" : "0";
        else if (key == "attach") v = QString::fromStdString(h->Attach());
        else if (key == "attachDate") v = QString::fromStdString(h->AttachDateBegin());
        else if (key == "dulSer") v = QString::fromStdString(h->DulSer());
        else if (key == "dulNum") v = QString::fromStdString(h->DulNum());
        else if (key == "mapSize") v = QString::number(info.size());
        else if (key.startsWith("map.")) v = mapValue(key.mid(4).toUtf8().constData());
        else v = QStringLiteral("<unknown key>");
        // Lines follow the order of keys, so the result can be compared with the expected list as
        // it stands.
        out << key + "=" + v;
    }
    return out;
}

// Takes the text before the first '=' of each line, so "map.lpu=970002" gives "map.lpu".
QStringList keysOf(const QStringList& expected)
{
    QStringList keys;
    for (const QString& e : expected)
        keys << e.section('=', 0, 0);
    return keys;
}

} // namespace

// One window and one fake service serve the whole run; init resets the fake and the links before
// each test.
class TestFederal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void requestByKind_data();
    void requestByKind();
    void requestHeadersAndLog();
    void refusedLookups_data();
    void refusedLookups();

    void replyRules_data();
    void replyRules();
    void twoPersonsAndOipOutsideBlocks();

    void search_data();
    void search();

    void attachRequest_data();
    void attachRequest();
    void attachResult_data();
    void attachResult();
    void detach();
    void detachWithoutAttachment();
    void detachWhenLookupFails();

private:
    QStringList log;
    QTemporaryDir dir;
    FakeFerzl fake;
    // Created after the fake starts and destroyed in cleanupTestCase before the test window is
    // left.
    std::unique_ptr<MainWindow> window;
    // Holds no window until initTestCase points it at the one created there.
    MainWindowProbe probe{nullptr};
};

void TestFederal::initTestCase()
{
    // Today is 2024-06-15, which the policy-end rows in replyRules rely on: a policy ending
    // 2024-06-14 is ended, one ending today is not.
    QVERIFY(TestWindow::enter(dir, QDateTime(QDate(2024, 6, 15), QTime(10, 0)), &log));
    QVERIFY(fake.start());
    window = std::make_unique<MainWindow>();
    probe.w = window.get();
}

void TestFederal::init()
{
    log.clear();
    // Without a handler the fake answers from its queue of enqueued replies; a pending count of 0
    // shows the previous test used every reply it queued.
    fake.clearRequests();
    fake.setHandler(nullptr);
    QCOMPARE(fake.pendingReplies(), 0);
    // Links and token are reset each time because some tests change them.
    probe.links(fake.personLink(kVersion), fake.attachLink(kVersion), "token-1");
}

void TestFederal::cleanupTestCase()
{
    window.reset();
    TestWindow::leave();
}

// ---- requests

void TestFederal::requestByKind_data()
{
    // search selects getPeopleByFERZL over getHumanByFERZL; fio holds surname, first name,
    // patronymic and birth date in that order.
    QTest::addColumn<bool>("search");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("s");
    QTest::addColumn<QStringList>("fio");
    QTest::addColumn<QString>("expected");

    // Shared start of every lookup outline; each row appends the part its kind puts under
    // personSearchInfo.
    const QString lookupHead = "Envelope{soap} xmlns=soapenv{soap},mpip{pi},com{ct}\n"
                               "  Header{soap}\n"
                               "  Body{soap}\n"
                               "    getPersonDataRequest{pi}\n"
                               "      externalRequestId{ct} = ID\n"
                               "      personDataSearchParams{pi}\n"
                               "        personSearchInfo{pi}\n";
    QTest::newRow("lookup ENP") << false << int(IdentyType::ENP) << "7777777777777777" << QStringList()
                                << lookupHead + "          pcy{pi}\n            enp{ct} = 7777777777777777";
    QTest::newRow("lookup POLIS") << false << int(IdentyType::POLIS) << "ABC 123456" << QStringList()
                                  << lookupHead + "          pcy{pi}\n            npol{ct} = ABC 123456";
    QTest::newRow("lookup SNILS") << false << int(IdentyType::SNILS) << "123-456-789 01" << QStringList()
                                  << lookupHead + "          snilsDr{pi}\n            snils{pi} = 123-456-789 01";
    // For a name lookup the birth date sits under snilsDr, while the names follow at the level of
    // personSearchInfo.
    QTest::newRow("lookup FIO") << false << int(IdentyType::FIO) << ""
                                << QStringList{"Петров", "Пётр", "Петрович", "1975-03-04"}
                                << lookupHead
                                       + "          snilsDr{pi}\n            birthDay{pi} = 1975-03-04\n"
                                         "        surname{pi} = Петров\n        firstName{pi} = Пётр\n"
                                         "        patronymic{pi} = Петрович";
    // A day-first date 04.03.1975 is sent as 1975-03-04, and an empty patronymic is left out.
    QTest::newRow("lookup FIO, no patronymic, day-first date")
        << false << int(IdentyType::FIO) << "" << QStringList{"Smith", "John", "", "04.03.1975"}
        << lookupHead
               + "          snilsDr{pi}\n            birthDay{pi} = 1975-03-04\n"
                 "        surname{pi} = Smith\n        firstName{pi} = John";
    // The identifier is split at '|' into series, number and type.
    QTest::newRow("lookup DUL") << false << int(IdentyType::DUL) << "45 01|123456|14" << QStringList()
                                << lookupHead
                                       + "          dudl{pi}\n            dudlSer{ct} = 45 01\n"
                                         "            dudlNum{ct} = 123456\n            dudlType{ct} = 14";
    // An empty series is still sent, as an element without text.
    QTest::newRow("lookup DUL without series") << false << int(IdentyType::DUL) << "|AB123456|9" << QStringList()
                                               << lookupHead
                                                      + "          dudl{pi}\n            dudlSer{ct}\n"
                                                        "            dudlNum{ct} = AB123456\n            dudlType{ct} = 9";
    // The characters < & > must be escaped in the XML; the outline shows the parsed text, so it
    // matches the raw value.
    QTest::newRow("lookup OIP") << false << int(IdentyType::OIP) << "oip-<&>-1" << QStringList()
                                << lookupHead + "          oip{pi} = oip-<&>-1";

    // Search requests declare two more prefixes (mpip1, com1) on the envelope.
    const QString searchHead = "Envelope{soap} xmlns=soapenv{soap},mpip{pi},com{ct},mpip1{pi},com1{ct}\n"
                               "  Header{soap}\n"
                               "  Body{soap}\n"
                               "    findPersonsByPersCriteriaRequest{pi}\n"
                               "      externalRequestId{ct} = ID\n"
                               "      persCriteria{pi}\n";
    // The one birth date is sent as both the start and the end of the range.
    QTest::newRow("search FIO") << true << int(IdentyType::FIO) << ""
                                << QStringList{"Petrov", "Petr", "Petrovich", "1975-03-04"}
                                << searchHead
                                       + "        fio{pi}\n          surname{pi} = Petrov\n          firstName{pi} = Petr\n"
                                         "          patronymic{pi} = Petrovich\n"
                                         "        birthDayFrom{pi} = 1975-03-04\n        birthDayTo{pi} = 1975-03-04";
    QTest::newRow("search FIO, no patronymic") << true << int(IdentyType::FIO) << ""
                                               << QStringList{"Petrov", "Petr", "", "1975-03-04"}
                                               << searchHead
                                                      + "        fio{pi}\n          surname{pi} = Petrov\n"
                                                        "          firstName{pi} = Petr\n"
                                                        "        birthDayFrom{pi} = 1975-03-04\n        birthDayTo{pi} = 1975-03-04";
    // Kinds other than name are wrapped in personSearchInfo inside persCriteria.
    QTest::newRow("search ENP") << true << int(IdentyType::ENP) << "7777777777777777" << QStringList()
                                << searchHead
                                       + "        personSearchInfo{pi}\n          pcy{pi}\n            enp{ct} = 7777777777777777";
    QTest::newRow("search POLIS") << true << int(IdentyType::POLIS) << "P-1" << QStringList()
                                  << searchHead + "        personSearchInfo{pi}\n          pcy{pi}\n            npol{ct} = P-1";
    QTest::newRow("search SNILS") << true << int(IdentyType::SNILS) << "12345678901" << QStringList()
                                  << searchHead
                                         + "        personSearchInfo{pi}\n          snilsDr{pi}\n            snils{pi} = 12345678901";
    QTest::newRow("search DUL") << true << int(IdentyType::DUL) << "45 01|123456|14" << QStringList()
                                << searchHead
                                       + "        personSearchInfo{pi}\n          dudl{pi}\n            dudlSer{ct} = 45 01\n"
                                         "            dudlNum{ct} = 123456\n            dudlType{ct} = 14";
    QTest::newRow("search OIP") << true << int(IdentyType::OIP) << "oip-9" << QStringList()
                                << searchHead + "        personSearchInfo{pi}\n          oip{pi} = oip-9";
}

void TestFederal::requestByKind()
{
    QFETCH(bool, search);
    QFETCH(int, kind);
    QFETCH(QString, s);
    QFETCH(QStringList, fio);
    QFETCH(QString, expected);
    // Pads fio to four entries so fio[3] exists for rows that give none.
    while (fio.size() < 4)
        fio << QString();

    // The handler answers with an empty reply of the right kind, echoing the request id, so the
    // call finishes.
    fake.setHandler([search](const FakeFerzlRequest& r) {
        return FakeFerzlReply::ok(search ? FakeFerzlSoap::search({}, r.requestId())
                                         : FakeFerzlSoap::personData(Rec(), r.requestId()));
    });
    const IdentyType k = static_cast<IdentyType>(kind);
    if (search) {
        const auto people = probe.search(k, s.toStdString(), fio[0].toStdString(), fio[1].toStdString(),
                                         fio[2].toStdString(), fio[3].toStdString());
        QVERIFY(people.empty());
    } else {
        // The lookup may return null; deleting null does nothing.
        delete probe.lookup(k, s.toStdString(), fio[0].toStdString(), fio[1].toStdString(), fio[2].toStdString(),
                            fio[3].toStdString());
    }
    QCOMPARE(fake.requests().size(), 1);
    const FakeFerzlRequest r = fake.requests().first();
    QCOMPARE(requestOutline(r), expected);
    // The request id must be a lower-case UUID.
    QVERIFY(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                .match(r.requestId())
                .hasMatch());
    // The message goes to the log as it was sent.
    QVERIFY(log.contains("FERZL sent: " + QString::fromUtf8(r.body)));
}

void TestFederal::requestHeadersAndLog()
{
    // A link with a user and password, and a token: neither secret may reach the log.
    QString link = fake.personLink(kVersion);
    // Adds a user and password to the link; the log must show the link without them.
    link.replace("http://", "http://clerk:pa55word@");
    probe.links(link, fake.attachLink(kVersion), "tok-SECRET-42");
    fake.setHandler([](const FakeFerzlRequest& r) { return FakeFerzlReply::ok(FakeFerzlSoap::personData(basic(), r.requestId())); });

    // Two lookups, so that their request ids can be compared.
    std::unique_ptr<Human> first(probe.lookup(IdentyType::ENP, "7777777777777777"));
    std::unique_ptr<Human> second(probe.lookup(IdentyType::ENP, "7777777777777777"));
    QVERIFY(first && second);
    QCOMPARE(fake.requests().size(), 2);

    const FakeFerzlRequest r = fake.requests().first();
    QCOMPARE(r.method, QByteArray("POST"));
    // The path comes from the link.
    QCOMPARE(r.path, QByteArray("/ws/5.2/wsdl/mpiPersonInfo"));
    QCOMPARE(r.header("Content-Type"), QByteArray("text/xml; charset=utf-8"));
    QCOMPARE(r.header("X-Auth-Token"), QByteArray("tok-SECRET-42"));
    // The request carries no SOAPAction header and no XML declaration.
    QVERIFY(!r.hasHeader("SOAPAction"));
    QVERIFY(!r.body.startsWith("<?xml"));
    // Every call has a fresh request id.
    QVERIFY(fake.requests().at(0).requestId() != fake.requests().at(1).requestId());

    // The fake's plain link is what the log must show, the credentials dropped.
    const QString shownLink = fake.personLink(kVersion);
    QStringList expectedStart = {"::getHumanByFERZL(std::string s, IdentyType)", shownLink};
    QCOMPARE(log.mid(0, 2), expectedStart);
    QVERIFY(log.at(2).startsWith("FERZL sent: "));
    QVERIFY(log.at(3).startsWith("FERZL recived: "));
    // After the sent and received lines come the counts of persons, policies, attachments and
    // documents read.
    QCOMPARE(log.mid(4, 4), QStringList({"Persons: 1", "Polis: 1", "Attachments: 0", "Dul: 0"}));
    // Neither the token nor the password may appear in any log line.
    for (const QString& line : log) {
        QVERIFY2(!line.contains("SECRET"), qPrintable(line));
        QVERIFY2(!line.contains("pa55word"), qPrintable(line));
    }
}

void TestFederal::refusedLookups_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("s");
    QTest::addColumn<QStringList>("fio");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("extraLine");

    // "fake" stands for the fake's person link in the link column; any other value is used as
    // given.
    const QString ok = "fake";
    // A missing setting is a failure of the call, logged with the file to mend.
    QTest::newRow("empty link") << int(IdentyType::ENP) << "7777777777777777" << QStringList() << ""
                                << "FERZL: FerzlApiLink is missing or empty in config.ini (<config>); nothing was "
                                   "sent to the federal register";
    QTest::newRow("empty value") << int(IdentyType::ENP) << "" << QStringList() << ok << "";
    QTest::newRow("FIO without surname") << int(IdentyType::FIO) << "x" << QStringList{"", "I", "O", "1980-01-01"} << ok << "";
    QTest::newRow("FIO without first name") << int(IdentyType::FIO) << "x" << QStringList{"F", "", "O", "1980-01-01"} << ok << "";
    QTest::newRow("FIO without birth date") << int(IdentyType::FIO) << "x" << QStringList{"F", "I", "O", ""} << ok << "";
    // A birth date that is no day would go out empty and find anybody of that name.
    QTest::newRow("FIO, birth date not a date")
        << int(IdentyType::FIO) << "" << QStringList{"Smith", "John", "", "someday"} << ok
        << "FERZL: not sent: 'someday' is not a date (dates are written as dd.MM.yyyy or yyyy-MM-dd)";
    QTest::newRow("FIO, birth date no such day")
        << int(IdentyType::FIO) << "" << QStringList{"Smith", "John", "", "1980-13-01"} << ok
        << "FERZL: not sent: '1980-13-01' is not a date (dates are written as dd.MM.yyyy or yyyy-MM-dd)";
    QTest::newRow("DUL with one separator") << int(IdentyType::DUL) << "4501|123456" << QStringList() << ok << "";
    QTest::newRow("DUL without separator") << int(IdentyType::DUL) << "4501123456" << QStringList() << ok << "";
    // 9 is no IdentyType value.
    QTest::newRow("unknown kind") << 9 << "7777777777777777" << QStringList() << ok
                                  << "FERZL: unknown kind of identifier 9";
    // The message quotes the link with its user and password removed.
    QTest::newRow("link without version")
        << int(IdentyType::ENP) << "7777777777777777" << QStringList() << "http://u:pw@127.0.0.1:1/person"
        << "FERZL link has no service version (\"/ws/<version>/wsdl/\"): http://127.0.0.1:1/person";
}

// Each row calls both the lookup and the search; each logs its entry line and, when extraLine is
// not empty, the refusal, so the refusal appears twice.
void TestFederal::refusedLookups()
{
    QFETCH(int, kind);
    QFETCH(QString, s);
    QFETCH(QStringList, fio);
    QFETCH(QString, link);
    QFETCH(QString, extraLine);
    while (fio.size() < 4)
        fio << QString();
    probe.links(link == "fake" ? fake.personLink(kVersion) : link, fake.attachLink(kVersion), "t");

    Human* h = probe.lookup(static_cast<IdentyType>(kind), s.toStdString(), fio[0].toStdString(),
                            fio[1].toStdString(), fio[2].toStdString(), fio[3].toStdString());
    QVERIFY(!h);
    const auto people = probe.search(static_cast<IdentyType>(kind), s.toStdString(), fio[0].toStdString(),
                                     fio[1].toStdString(), fio[2].toStdString(), fio[3].toStdString());
    QVERIFY(people.empty());
    QVERIFY(fake.requests().isEmpty());
    // The expected text names the config file by the window's own configPath.
    extraLine.replace("<config>", MainWindow::configPath());
    QStringList expected = {"::getHumanByFERZL(std::string s, IdentyType)"};
    if (!extraLine.isEmpty())
        expected << extraLine;
    expected << "::getPeopleByFERZL(std::string s, IdentyType)";
    if (!extraLine.isEmpty())
        expected << extraLine;
    QCOMPARE(log, expected);
    // A refused call stores no error text.
    QCOMPARE(probe.lastError(), std::string());
    QVERIFY(!probe.reply()); // nothing posted: no reply to read
}

// ---- person-data replies

void TestFederal::replyRules_data()
{
    // counts is "persons/policies/attachments/documents" as logged; an empty value means the reply
    // is treated as damaged and no counts are logged.
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("counts");

    // Today is 2024-06-15.
    {
        // The first policy ended yesterday, and both others are open; the second is chosen as the
        // first open one in order.
        Rec r = basic();
        r.policies = {policy("1111", "2010-01-01", "2024-06-14", "97001", "Old"),
                      policy("2222", "2012-01-01", "", "97002", "Open"),
                      policy("3333", "2014-01-01", "2025-06-15", "97003", "Next year")};
        QTest::newRow("policies: the first open one")
            << FakeFerzlSoap::personData(r)
            << QStringList{"enp=2222", "polis=N2222", "smo=97002", "smoName=Open", "ogrn=1020000000001",
                           "okato=06000", "smoDate=2012-01-01", "active=1", "alive=1"}
            << "1/3/0/0";
    }
    {
        // With every policy ended the first is kept, but its insurer fields are blank and the
        // record is not active.
        Rec r = basic();
        r.policies = {policy("1111", "2010-01-01", "2024-06-14"), policy("2222", "2012-01-01", "2020-01-01")};
        QTest::newRow("policies all ended: the first, not active")
            << FakeFerzlSoap::personData(r)
            << QStringList{"enp=1111", "polis=N1111", "smo=0", "smoName=", "ogrn=", "okato=",
                           "smoDate=2010-01-01", "active=0", "alive=1"}
            << "1/2/0/0";
    }
    {
        // A policy ending today still counts as open, so the first is chosen.
        Rec r = basic();
        r.policies = {policy("1111", "2010-01-01", "2024-06-15"), policy("2222", "2012-01-01", "2024-06-14")};
        QTest::newRow("policy ending today: chosen as the first, still active")
            << FakeFerzlSoap::personData(r) << QStringList{"enp=1111", "smo=97001", "active=1"} << "1/2/0/0";
    }
    {
        Rec r = basic();
        // The "+03:00" suffix is read past, so the end date 2024-06-16 is in the future.
        r.policies = {policy("1111", "2010-01-01", "2024-06-16+03:00")};
        QTest::newRow("policy end date with a time-zone suffix")
            << FakeFerzlSoap::personData(r) << QStringList{"enp=1111", "smo=97001", "active=1"} << "1/1/0/0";
    }
    {
        Rec r = basic();
        // An end date that cannot be read counts as ended.
        r.policies = {policy("1111", "2010-01-01", "someday")};
        QTest::newRow("policy end date unreadable: ended")
            << FakeFerzlSoap::personData(r) << QStringList{"enp=1111", "smo=0", "active=0"} << "1/1/0/0";
    }
    {
        Rec r = basic();
        r.policies.clear();
        // Without a policy, oip and snils still come from the reply.
        QTest::newRow("no policy: not active")
            << FakeFerzlSoap::personData(r)
            << QStringList{"enp=", "polis=", "smo=0", "active=0", "alive=1", "oip=OIP-1", "snils=123-456-789 01"}
            << "1/0/0/0";
    }
    {
        Rec r = basic();
        // A dead person keeps the policy number and active=1, but the insurer fields are blank.
        r.persons = {person("Dead", "Man", "", "1930-01-01", "2024-01-01")};
        QTest::newRow("dead person: not alive, no insurer")
            << FakeFerzlSoap::personData(r)
            << QStringList{"dd=2024-01-01", "alive=0", "active=1", "smo=0", "smoName=", "ogrn=", "okato=",
                           "enp=7777777777777777"}
            << "1/1/0/0";
    }
    // Pairs of the code as sent and the SMO number read: a leading space or sign and trailing text
    // are allowed, text alone or a value past the int range gives 0.
    const QList<QPair<QString, QString>> codes = {{" 97001", "97001"},     {"+97002 Moscow", "97002"},
                                                   {"-5", "-5"},           {"insurer", "0"},
                                                   {"", "0"},              {"2147483647", "2147483647"},
                                                   {"2147483648", "0"},    {"99999999999999999999", "0"}};
    for (const auto& c : codes) {
        Rec r = basic();
        r.policies = {policy("1111", "2010-01-01", "", c.first.toStdString())};
        QTest::newRow(qPrintable("insurer code \"" + c.first + "\""))
            << FakeFerzlSoap::personData(r) << QStringList{"smo=" + c.second} << "1/1/0/0";
    }
    {
        Rec r = basic();
        // Area type 1 wins over an earlier type 2 attachment; the map holds 11 keys and no mzcode.
        r.attachments = {attachment("970001", 2, "2023-01-01", 1), attachment("970002", 1, "2020-01-01", 2)};
        QTest::newRow("attachments of area types 2 and 1: the second")
            << FakeFerzlSoap::personData(r)
            << QStringList{"attach=970002", "attachDate=2020-01-01", "mapSize=11", "map.lpu=970002",
                           "map.lpudt=2020-01-01", "map.lpudx=", "map.lpuauto=2", "map.method=2",
                           "map.areaType=1", "map.ss_doctor=111-222-333 44", "map.id=", "map.pid=",
                           "map.subdiv=", "map.district=", "map.mzcode=<absent>"}
            << "1/1/2/0";
    }
    {
        Rec r = basic();
        r.attachments = {attachment("970001", 1, "2021-01-01"), attachment("970002", 1, "2021-01-01"),
                         attachment("970003", 2, "2023-01-01")};
        // Among area-type-1 attachments of equal start the first one is kept.
        QTest::newRow("two area-type-1 attachments of the same date: the first")
            << FakeFerzlSoap::personData(r) << QStringList{"attach=970001"} << "1/1/3/0";
    }
    {
        Rec r = basic();
        // The suffixed date is compared as 2022-05-01, the latest start, and stored as received.
        r.attachments = {attachment("970001", 1, "2019-01-01"), attachment("970002", 1, "2022-05-01+03:00"),
                         attachment("970003", 1, "2021-01-01")};
        QTest::newRow("area-type-1 attachments: the latest start (date with suffix)")
            << FakeFerzlSoap::personData(r) << QStringList{"attach=970002", "attachDate=2022-05-01+03:00"}
            << "1/1/3/0";
    }
    {
        Rec r = basic();
        r.attachments = {attachment("970004", 2, "2019-01-01"), attachment("970005", 2, "2023-01-01")};
        // With no area-type-1 attachment the first in order is used.
        QTest::newRow("only area type 2: the first")
            << FakeFerzlSoap::personData(r) << QStringList{"attach=970004", "map.areaType=2"} << "1/1/2/0";
    }
    {
        Rec r = basic();
        r.documents = {document("45 01", "111111", 14, "2010-01-01"), document("II-AB", "222222", 15, "2020-01-01")};
        // The later document is of type 15, so the first stays.
        QTest::newRow("later document of type 15: the first stays")
            << FakeFerzlSoap::personData(r) << QStringList{"dulSer=45 01", "dulNum=111111"} << "1/1/0/2";
    }
    {
        Rec r = basic();
        // Of the documents not of type 15, the one issued last (2010) wins over 2005 and 2000.
        r.documents = {document("II-AB", "222222", 3, "2000-01-01"), document("45 01", "111111", 14, "2010-01-01"),
                       document("45 02", "333333", 14, "2005-01-01")};
        QTest::newRow("documents: the latest issued of a type other than 15")
            << FakeFerzlSoap::personData(r) << QStringList{"dulSer=45 01", "dulNum=111111"} << "1/1/0/3";
    }
    {
        Rec r = basic();
        // A single document is used even without an issue date.
        r.documents = {document("45 01", "111111", 14, "")};
        QTest::newRow("one document without a date")
            << FakeFerzlSoap::personData(r) << QStringList{"dulSer=45 01", "dulNum=111111"} << "1/1/0/1";
    }
    {
        Rec r = basic();
        // No person item means no record, though the policy is still counted.
        r.persons.clear();
        QTest::newRow("no person item: nobody") << FakeFerzlSoap::personData(r) << QStringList{"null"} << "0/1/0/0";
    }
    {
        Rec r = basic();
        // Texts are kept as received, the birth date's suffix included.
        r.persons = {person("Ivanov", "Ivan", "", "1980-01-02+03:00")};
        QTest::newRow("texts as received")
            << FakeFerzlSoap::personData(r)
            << QStringList{"fam=Ivanov", "name=Ivan", "ot=", "bd=1980-01-02+03:00", "oip=OIP-1", "snils=123-456-789 01"}
            << "1/1/0/0";
    }
    {
        // A good answer stays one in any encoding and with an empty "errors"
        // element (no error block: it has no end tag).
        Rec r = basic();
        r.persons = {person("Иванов", "Иван", "", "1980-01-02")};
        const QByteArray utf8 = FakeFerzlSoap::personData(r);
        // The reply is recoded to windows-1251 and its declaration rewritten to match, so the
        // reader must honour it.
        QByteArray cp1251 = QTextCodec::codecForName("windows-1251")->fromUnicode(QString::fromUtf8(utf8));
        cp1251.replace("encoding=\"UTF-8\"", "encoding=\"windows-1251\"");
        QByteArray emptyErrors = utf8;
        // A self-closed errors element is put before the first oip element.
        emptyErrors.replace("<ns2:oip>", "<ns3:errors/><ns2:oip>");
        const QList<QPair<const char*, QByteArray>> forms = {{"byte order mark", "\xef\xbb\xbf" + utf8},
                                                             {"windows-1251", cp1251},
                                                             {"UTF-16", FakeFerzlSoap::inUtf16(utf8)},
                                                             {"an empty errors element", emptyErrors}};
        for (const auto& f : forms)
            QTest::newRow(qPrintable(QString("good answer, ") + f.first))
                << f.second << QStringList{"fam=Иванов", "enp=7777777777777777", "active=1"} << "1/1/0/0";
    }
    {
        // The reply ends inside the second policy block: the reply is damaged
        // and nothing of it is read (no count lines).
        Rec r = basic();
        r.policies = {policy("1111", "2010-01-01", "2024-06-14"), policy("2222", "2012-01-01", "")};
        const QByteArray full = FakeFerzlSoap::personData(r);
        // The second policy block's start; the reply is cut 60 bytes into it.
        const int second = full.indexOf("<ns2:policyItems", full.indexOf("<ns2:policyItems") + 1);
        QTest::newRow("a block cut off: nobody") << full.left(second + 60) << QStringList{"null"} << "";
    }
    {
        // A field holding a child element stops the reading; what was
        // complete before it is used.
        Rec r = basic();
        r.attachments = {attachment("970001", 1, "2021-01-01")};
        QByteArray body = FakeFerzlSoap::personData(r);
        // moCode wrapping a child element stops the reading there, so the attachment is not kept
        // and only one policy is counted.
        body.replace("<ns2:moCode>970001</ns2:moCode>", "<ns2:moCode><ns2:code>970001</ns2:code></ns2:moCode>");
        QTest::newRow("a field holding a child element")
            << body << QStringList{"fam=Ivanov", "enp=7777777777777777", "attach=", "mapSize=0"} << "1/1/0/0";
    }
    {
        QByteArray body = FakeFerzlSoap::personData(basic());
        // A child inside the surname leaves the person unread: no record and all counts 0.
        body.replace("<ns2:surname>Ivanov</ns2:surname>", "<ns2:surname>Iva<b>nov</b></ns2:surname>");
        QTest::newRow("the person's field holding a child element: nobody")
            << body << QStringList{"null"} << "0/0/0/0";
    }
}

// Each row queues one reply, looks up by ENP and compares only the keys the row lists.
void TestFederal::replyRules()
{
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, expected);
    QFETCH(QString, counts);

    fake.enqueue(FakeFerzlReply::ok(reply));
    std::unique_ptr<Human> h(probe.lookup(IdentyType::ENP, "7777777777777777"));
    QCOMPARE(describe(h.get(), keysOf(expected)), expected);

    const QStringList n = counts.split('/');
    const int at = log.indexOf(QRegularExpression("Persons: \\d+"));
    // A damaged reply logs no counts and ends the log with the message checked here.
    if (counts.isEmpty()) {
        QCOMPARE(at, -1);
        QCOMPARE(log.last(), QStringLiteral("FERZL: the reply of the federal register is incomplete or damaged"));
        return;
    }
    // The counts follow the entry, link, sent and received lines, so the index is above 0.
    QVERIFY(at > 0);
    QCOMPARE(log.mid(at, 4), QStringList({"Persons: " + n[0], "Polis: " + n[1], "Attachments: " + n[2], "Dul: " + n[3]}));
    QCOMPARE(probe.lastError(), std::string());
    // Fields the reply does not carry stay empty, and the record has no parent.
    if (h) {
        QCOMPARE(h->ID(), std::string());
        QCOMPARE(h->phone(), std::string());
        QCOMPARE(h->email(), std::string());
        QCOMPARE(h->ActivityDateEnd(), std::string());
        QVERIFY(!h->parent());
    }
}

// Of the oip elements, FIRST and LAST sit outside any block and LAST wins; snils is NEW, the last
// one read, while the second person is counted but gives no names.
void TestFederal::twoPersonsAndOipOutsideBlocks()
{
    // Hand-written: oip elements inside blocks are not the person's OIP; the
    // last one outside them is; the first person item gives the names.
    const QByteArray reply =
        "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
        "<a:getPersonDataResponse xmlns:a=\"urn:a\" xmlns:b=\"urn:b\">"
        "<a:oip>FIRST</a:oip>"
        "<a:personItems><b:oip>INSIDE</b:oip><b:surname>First</b:surname><b:firstName>F</b:firstName>"
        "<b:birthDay>1990-01-01</b:birthDay><b:gender>x</b:gender></a:personItems>"
        "<a:personItems><a:surname>Second</a:surname><a:firstName>S</a:firstName></a:personItems>"
        "<a:policyItems><a:oip>IN-POLICY</a:oip><a:enp>1</a:enp><a:insurfCode>97001</a:insurfCode>"
        "<a:details><a:okato>06000</a:okato></a:details></a:policyItems>"
        "<a:snilsItems><a:snils>OLD</a:snils><a:oip>IN-SNILS</a:oip><a:snils>NEW</a:snils><a:dsource>x</a:dsource></a:snilsItems>"
        "<a:result><a:oip>LAST</a:oip></a:result>"
        "</a:getPersonDataResponse></S:Body></S:Envelope>";
    fake.enqueue(FakeFerzlReply::ok(reply));
    std::unique_ptr<Human> h(probe.lookup(IdentyType::OIP, "x"));
    QCOMPARE(describe(h.get(), {"oip", "fam", "name", "bd", "snils", "enp", "okato", "smo"}),
             QStringList({"oip=LAST", "fam=First", "name=F", "bd=1990-01-01", "snils=NEW", "enp=1", "okato=06000",
                          "smo=97001"}));
    QVERIFY(log.contains("Persons: 2"));
}

// ---- person search

void TestFederal::search_data()
{
    QTest::addColumn<int>("items");
    QTest::addRow("no item") << 0;
    QTest::addRow("one item") << 1;
    QTest::addRow("three items, one without OIP") << 3;
}

void TestFederal::search()
{
    QFETCH(int, items);
    // The second person has a death date and no OIP; resize keeps the first items of the three.
    std::vector<Person> persons = {person("Ivanov", "Ivan", "Ivanovich", "1980-01-02", "", "OIP-A"),
                                   person("Ivanova", "Anna", "", "1982-02-03", "2020-05-05", ""),
                                   person("Ivanov", "Pavel", "Ivanovich", "1980-01-02", "", "OIP-C")};
    persons.resize(items);
    // Captures persons by reference, so the reply holds the resized list.
    fake.setHandler([&](const FakeFerzlRequest& r) { return FakeFerzlReply::ok(FakeFerzlSoap::search(persons, r.requestId())); });

    std::vector<Human*> people = probe.search(IdentyType::DUL, "45 01|123456|14");
    // A QPointer turns null when the reply is deleted, which the last check relies on.
    QPointer<QNetworkReply> reply = probe.reply();
    QVERIFY(reply);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(int(people.size()), items);
    for (int i = 0; i < items; ++i) {
        const Human* h = people[i];
        const Person& p = persons[i];
        QCOMPARE(h->oip(), p.oip);
        QCOMPARE(h->fam(), p.surname);
        QCOMPARE(h->name(), p.firstName);
        QCOMPARE(h->secondName(), p.patronymic);
        QCOMPARE(h->BD(), p.birthDay);
        QCOMPARE(h->DD(), p.deathDate);
        // Search results carry no policy data: none is alive or active, whatever its death date.
        QVERIFY(!h->isAlive());
        QVERIFY(!h->isActive());
        QCOMPARE(h->SMO(), 0);
        QCOMPARE(h->enp(), std::string());
        QVERIFY(h->AttachInfo().empty());
        QVERIFY(!h->parent());
        delete h;
    }
    const int at = log.indexOf(QRegularExpression("Persons: \\d+"));
    QVERIFY(at > 0);
    // The four count lines end the log, with persons as sent and everything else 0.
    QCOMPARE(log.mid(at), QStringList({"Persons: " + QString::number(items), "Polis: 0", "Attachments: 0", "Dul: 0"}));
    QVERIFY(log.at(at - 1).startsWith("FERZL recived: "));
    // The reply is released once read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!reply);
}

// ---- attachment registration and closing

void TestFederal::attachRequest_data()
{
    QTest::addColumn<QStringList>("args"); // enp, date, method, area, mo, doctor, doctorDate, subdiv, district, moId, moDepId
    QTest::addColumn<QString>("expected");

    // Shared start of the registration request: checkFlk is false, and ENP, start date, method and
    // area type come first.
    const QString head = "Envelope{soap} xmlns=soapenv{soap},mpi{ac},com{ct}\n"
                         "  Header{soap}\n"
                         "  Body{soap}\n"
                         "    registerAttachRequest{ac}\n"
                         "      externalRequestId{ct} = ID\n"
                         "      checkFlk{ac} = false\n"
                         "      att{ac}\n"
                         "        enp{ac} = 7777777777777777\n"
                         "        dateAttachB{ac} = 2024-06-01\n"
                         "        attachMethod{ac} = 2\n"
                         "        areaType{ac} = 1\n";
    // Subdivision and district are not sent; moId precedes moCode.
    QTest::newRow("every field")
        << QStringList{"7777777777777777", "2024-06-01", "2", "1", "970001", "111-222-333 44", "2024-05-01",
                       "SUB-1", "AREA-7", "1.2.643.5.1.13", "dep-5"}
        << head
               + "        moId{ac} = 1.2.643.5.1.13\n        moCode{ac} = 970001\n"
                 "        snilsDoctor{ac} = 111-222-333 44\n        doctorSince{ac} = 2024-05-01\n"
                 "        moDepId{ac} = dep-5";
    // An empty organisation id is sent as an empty element, while an empty doctor date and
    // department are left out.
    QTest::newRow("no doctor date, department or organisation id; subdivision and area ignored")
        << QStringList{"7777777777777777", "2024-06-01", "2", "1", "970001", "111-222-333 44", "", "OTHER", "OTHER", "", ""}
        << head + "        moId{ac}\n        moCode{ac} = 970001\n        snilsDoctor{ac} = 111-222-333 44";
}

void TestFederal::attachRequest()
{
    QFETCH(QStringList, args);
    QFETCH(QString, expected);
    fake.setHandler([](const FakeFerzlRequest& r) { return FakeFerzlReply::ok(FakeFerzlSoap::attachAccepted(r.requestId())); });
    // Method and area type are given as text in the row and converted with toInt.
    QVERIFY(probe.attach(args[0].toStdString(), args[1].toStdString(), args[2].toInt(), args[3].toInt(),
                         args[4].toStdString(), args[5].toStdString(), args[6].toStdString(), args[7].toStdString(),
                         args[8].toStdString(), args[9].toStdString(), args[10].toStdString()));
    QCOMPARE(fake.requests().size(), 1);
    const FakeFerzlRequest r = fake.requests().first();
    QCOMPARE(r.path, QByteArray("/ws/5.2/wsdl/mpiAttachControl"));
    QCOMPARE(r.header("X-Auth-Token"), QByteArray("token-1"));
    QCOMPARE(requestOutline(r), expected);
    QCOMPARE(log.first(), QString("::attachHumanByEnpF(std::string s, IdentyType)"));
    QCOMPARE(log.at(1), fake.attachLink(kVersion));
    QVERIFY(log.at(2).startsWith("FERZL sent: "));
    // The attach service logs "recvd", unlike the person service's "recived"; four lines in all.
    QVERIFY(log.at(3).startsWith("FERZL recvd: "));
    QCOMPARE(log.size(), 4);
}

void TestFederal::attachResult_data()
{
    // status is the HTTP status of the fake reply; error is the expected lastError text.
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("error");

    QTest::newRow("accepted") << FakeFerzlSoap::attachAccepted() << 200 << true << "";
    // Only a 2xx reply that is a whole answer of its kind counts as accepted.
    QTest::newRow("200 that is not XML") << QByteArray("whatever, not even XML") << 200 << false << "";
    QTest::newRow("200 broken off inside the answer")
        << FakeFerzlSoap::attachAccepted().left(FakeFerzlSoap::attachAccepted().size() / 2) << 200 << false << "";
    QTest::newRow("204 without a body") << QByteArray() << 204 << false << "";
    // A redirect is not followed and fails.
    QTest::newRow("302 redirect") << FakeFerzlSoap::attachAccepted() << 302 << false << "";
    QTest::newRow("404") << FakeFerzlSoap::attachAccepted() << 404 << false << "";
    // The message of an error reply becomes lastError.
    QTest::newRow("error reply") << FakeFerzlSoap::errorReply("registerAttachResponse", "E12", "Прикрепление уже есть")
                                 << 200 << false << "Прикрепление уже есть";
    QTest::newRow("error reply without message")
        << FakeFerzlSoap::errorReply("registerAttachResponse", "E12", "") << 200 << false << "";
    // A SOAP fault fails without storing an error text, whatever the status.
    QTest::newRow("HTTP 500 fault") << FakeFerzlSoap::soapFault("boom") << 500 << false << "";
    QTest::newRow("HTTP 200 fault") << FakeFerzlSoap::soapFault("boom") << 200 << false << "";
    // Well-formed, but the answer of another operation.
    QTest::newRow("200 with a person-data answer") << FakeFerzlSoap::personData({}) << 200 << false << "";
    QTest::newRow("UTF-16 error reply")
        << FakeFerzlSoap::inUtf16(FakeFerzlSoap::errorReply("registerAttachResponse", "E12", "Прикрепление уже есть"))
        << 200 << false << "Прикрепление уже есть";
    // An error block is read even from a 500 reply.
    QTest::newRow("HTTP 500 with an error block")
        << FakeFerzlSoap::errorReply("registerAttachResponse", "E1", "bad moCode") << 500 << false << "bad moCode";
}

void TestFederal::attachResult()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(bool, result);
    QFETCH(QString, error);
    fake.enqueue(FakeFerzlReply::http(status, reply));
    // Method and area type 1, and every optional field left empty.
    QCOMPARE(probe.attach("7777777777777777", "2024-06-01", 1, 1, "970001", "", "", "", "", "", ""), result);
    QCOMPARE(QString::fromStdString(probe.lastError()), error);
    // A status of 400 or more is reported by the network layer, which must give one "Network
    // error: " line.
    const bool networkError = status >= 400;
    QCOMPARE(log.filter(QRegularExpression("^Network error: ")).size(), networkError ? 1 : 0);
    // A failure without an error reply says why in the log, with the status.
    if (!result && error.isEmpty()) {
        const QStringList why = log.filter(QRegularExpression("^FERZL: "));
        QCOMPARE(why.size(), 1);
        if (status < 200 || status > 299)
            QVERIFY2(why.first().contains(QString::number(status)), qPrintable(why.first()));
    }
    // The reply is readable right after the call, and released once control
    // returns to the event loop.
    QPointer<QNetworkReply> r = probe.reply();
    QVERIFY(r);
    QCOMPARE(r->error() == QNetworkReply::NoError, !networkError);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!r);
}

void TestFederal::detach()
{
    // Two attachments: closing must use the area-type-1 one, 970002 from 2020-01-01 with method 2.
    Rec person = basic();
    person.attachments = {attachment("970001", 2, "2023-01-01", 1), attachment("970002", 1, "2020-01-01", 2)};
    // A lookup gets person data, and anything else gets an accepted registration.
    fake.setHandler([&](const FakeFerzlRequest& r) {
        if (r.operation() == "getPersonDataRequest")
            return FakeFerzlReply::ok(FakeFerzlSoap::personData(person, r.requestId()));
        return FakeFerzlReply::ok(FakeFerzlSoap::attachAccepted(r.requestId()));
    });

    // Once with an end date and once without it.
    for (const QString& endDate : {QString("2024-06-15"), QString()}) {
        fake.clearRequests();
        log.clear();
        const bool ok = endDate.isEmpty() ? probe.detach("7777777777777777")
                                          : probe.detach("7777777777777777", endDate.toStdString());
        QVERIFY(ok);
        QCOMPARE(fake.requests().size(), 2);
        const FakeFerzlRequest lookup = fake.requests().at(0);
        const FakeFerzlRequest close = fake.requests().at(1);
        QCOMPARE(lookup.path, QByteArray("/ws/5.2/wsdl/mpiPersonInfo"));
        QCOMPARE(lookup.operation(), QString("getPersonDataRequest"));
        QVERIFY(requestOutline(lookup).endsWith("pcy{pi}\n            enp{ct} = 7777777777777777"));
        QCOMPARE(close.path, QByteArray("/ws/5.2/wsdl/mpiAttachControl"));
        QCOMPARE(close.header("X-Auth-Token"), QByteArray("token-1"));
        QVERIFY(close.requestId() != lookup.requestId());
        // Closing reuses the chosen attachment's start, method, area and code, turns checkFlk on,
        // and sends dateAttachE empty when no end date is given.
        QCOMPARE(requestOutline(close),
                 QString("Envelope{soap} xmlns=soapenv{soap},mpi{ac},com{ct}\n"
                         "  Header{soap}\n"
                         "  Body{soap}\n"
                         "    registerAttachRequest{ac}\n"
                         "      externalRequestId{ct} = ID\n"
                         "      checkFlk{ac} = true\n"
                         "      att{ac}\n"
                         "        enp{ac} = 7777777777777777\n"
                         "        dateAttachB{ac} = 2020-01-01\n"
                         "        %1\n"
                         "        attachMethod{ac} = 2\n"
                         "        areaType{ac} = 1\n"
                         "        moCode{ac} = 970002")
                     .arg(endDate.isEmpty() ? QString("dateAttachE{ac}") : "dateAttachE{ac} = " + endDate));

        // Two requests, each with its own lines in the log.
        QCOMPARE(log.first(), QString("::detachHumanByEnpF(std::string s, IdentyType)"));
        // The inner lookup logs its own entry line right after the closing's.
        QCOMPARE(log.at(1), QString("::getHumanByFERZL(std::string s, IdentyType)"));
        QCOMPARE(log.filter(QRegularExpression("^FERZL sent: ")).size(), 2);
        QCOMPARE(log.filter(QRegularExpression("^FERZL recived: ")).size(), 1);
        QCOMPARE(log.filter(QRegularExpression("^FERZL recvd: ")).size(), 1);
        QVERIFY(log.last().startsWith("FERZL recvd: "));
        QVERIFY(log.contains(fake.personLink(kVersion)));
        QVERIFY(log.contains(fake.attachLink(kVersion)));
    }
}

// basic() has no attachments, so nothing is closed: only the lookup is sent, and no error is
// stored.
void TestFederal::detachWithoutAttachment()
{
    fake.setHandler([](const FakeFerzlRequest& r) { return FakeFerzlReply::ok(FakeFerzlSoap::personData(basic(), r.requestId())); });
    QVERIFY(!probe.detach("7777777777777777", "2024-06-15"));
    QCOMPARE(fake.requests().size(), 1);
    QCOMPARE(probe.lastError(), std::string());
}

void TestFederal::detachWhenLookupFails()
{
    // An error reply of the lookup: no closing request, its message kept.
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::errorReply("getPersonDataResponse", "404", "Person not found")));
    // The lookup's error message is kept in lastError, and no closing request follows.
    QVERIFY(!probe.detach("7777777777777777", "2024-06-15"));
    QCOMPARE(fake.requests().size(), 1);
    QCOMPARE(probe.lastError(), std::string("Person not found"));

    // Without the person service's link the closing cannot look the person up.
    fake.clearRequests();
    // Without the person link nothing is sent, and lastError is empty again though the call before
    // set it.
    probe.links("", fake.attachLink(kVersion), "token-1");
    QVERIFY(!probe.detach("7777777777777777", "2024-06-15"));
    QVERIFY(fake.requests().isEmpty());
    QCOMPARE(probe.lastError(), std::string());
}

QTEST_MAIN(TestFederal)
#include "tst_federal.moc"
