// How a federal register call fails: error replies, HTTP errors, broken and
// empty replies, dropped connections, no listener, a service slower than the
// call's limit; a second call while one waits; the reply's lifetime.

#include "app/mainwindow.h"
#include "model/human.h"
#include "registers/federalclient.h"
#include "support/fakeferzl.h"
#include "support/testwindow.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

Q_DECLARE_METATYPE(FakeFerzlReply)

struct MainWindowProbe {
    MainWindow* w;
    void links(const QString& person, const QString& attach)
    {
        w->ferzlApiLink = person.toStdString();
        w->ferzlAttachementsApiLink = attach.toStdString();
        w->ferzlApiKey = "token-1";
    }
    Human* lookup(const std::string& enp) { return w->getHumanByFERZL(IdentyType::ENP, enp); }
    std::vector<Human*> search(const std::string& oip) { return w->getPeopleByFERZL(IdentyType::OIP, oip); }
    bool attach(const std::string& enp)
    {
        return w->attachHumanByEnpF(enp, "2024-06-01", 1, 1, "970001", "111-222-333 44");
    }
    bool detach(const std::string& enp) { return w->detachHumanByEnpF(enp, "2024-06-15"); }
    std::string lastError() const { return w->lastFerzlError; }
    std::string failureText() const { return w->ferzlFailureText(); }
    void setLastError(const std::string& e) { w->lastFerzlError = e; }
    QNetworkReply* reply() const { return w->netReply.data(); }
};

namespace {

FakeFerzlSoap::PersonDataReply somebody()
{
    FakeFerzlSoap::PersonDataReply r;
    r.oip = "OIP-1";
    Person p;
    p.surname = "Ivanov";
    p.firstName = "Ivan";
    p.birthDay = "1980-01-02";
    r.persons = {p};
    Polis pol;
    pol.enp = "7777777777777777";
    pol.pcyDateB = "2015-01-01";
    pol.insurfCode = "97001";
    r.policies = {pol};
    Attach a;
    a.moCode = "970001";
    a.areaType = 1;
    a.attachMethod = 2;
    a.dateAttachB = "2020-01-01";
    r.attachments = {a};
    return r;
}

// A person with attachments of area types 3 and 1, in this order.
FakeFerzlSoap::PersonDataReply twoAttachments()
{
    FakeFerzlSoap::PersonDataReply r = somebody();
    Attach other = r.attachments.front();
    other.areaType = 3;
    other.moCode = "970003";
    other.dateAttachB = "2022-05-05";
    r.attachments.insert(r.attachments.begin(), other);
    return r;
}

// That person's reply, broken off right after the first attachment block
// (the area type 3 one): what came is well-formed up to there.
FakeFerzlReply cutAfterFirstAttachment()
{
    const QByteArray body = FakeFerzlSoap::personData(twoAttachments());
    const int end = body.indexOf("attachItems>", body.indexOf("attachItems>") + 1) + int(qstrlen("attachItems>"));
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    return FakeFerzlReply::cutOff(body, head.size() + end);
}

// The lines of `expected` (each a prefix) appear in the log in this order.
bool inOrder(const QStringList& log, const QStringList& expected, QString* missing)
{
    int at = 0;
    for (const QString& e : expected) {
        while (at < log.size() && !log.at(at).startsWith(e))
            ++at;
        if (at == log.size()) {
            *missing = e;
            return false;
        }
        ++at;
    }
    return true;
}

} // namespace

class TestFederalFailures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void lookupFailures_data();
    void lookupFailures();
    void searchFailures();
    void attachFailures();
    void secondCallWhileWaitingIsRefused();
    void refusedCallLeavesNoReplyBehind();

private:
    void expectWorkingAfterwards();

    QStringList log;
    QTemporaryDir dir;
    FakeFerzl fake;
    std::unique_ptr<MainWindow> window;
    MainWindowProbe probe{nullptr};
    quint16 closedPort = 0;
};

void TestFederalFailures::initTestCase()
{
    QVERIFY(TestWindow::enter(dir, QDateTime(QDate(2024, 6, 15), QTime(10, 0)), &log));
    QVERIFY(fake.start());
    // A port on which nobody listens.
    QTcpServer probePort;
    QVERIFY(probePort.listen(QHostAddress::LocalHost));
    closedPort = probePort.serverPort();
    probePort.close();
    window = std::make_unique<MainWindow>();
    probe.w = window.get();
}

void TestFederalFailures::init()
{
    log.clear();
    fake.clearRequests();
    fake.setHandler(nullptr);
    probe.links(fake.personLink(), fake.attachLink());
}

void TestFederalFailures::cleanup()
{
    Ferzl::setCallTimeoutMs(120000);
    // Nothing scripted may be left over for the next case.
    while (fake.pendingReplies() > 0)
        delete probe.lookup("drain");
}

void TestFederalFailures::cleanupTestCase()
{
    window.reset();
    TestWindow::leave();
}

// After any failure the next call works as usual.
void TestFederalFailures::expectWorkingAfterwards()
{
    probe.links(fake.personLink(), fake.attachLink());
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::personData(somebody())));
    std::unique_ptr<Human> h(probe.lookup("7777777777777777"));
    QVERIFY(h);
    QCOMPARE(h->enp(), std::string("7777777777777777"));
    QCOMPARE(probe.lastError(), std::string());
}

void TestFederalFailures::lookupFailures_data()
{
    QTest::addColumn<FakeFerzlReply>("reply");
    QTest::addColumn<bool>("noListener");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<QStringList>("lines");  // the whole log in order, each a prefix; "URL" is the link
    QTest::addColumn<QStringList>("absent"); // prefixes no line may have
    QTest::addColumn<int>("code");           // error code of the reply
    QTest::addColumn<QString>("lastError");
    QTest::addColumn<bool>("found");

    const QString start = "::getHumanByFERZL(std::string s, IdentyType)";
    const QStringList frame = {start, "URL", "FERZL sent: ", "FERZL recived: "};
    const QStringList noNetError = {"Network error: "};
    // A reply with a network error is never read as an answer: no count lines.
    const QStringList notRead = {"FERZL: The federal register could not be reached or broke off its reply (network error "};
    const FakeFerzlReply none;

    QTest::newRow("error reply with a message")
        << FakeFerzlReply::ok(FakeFerzlSoap::errorReply("getPersonDataResponse", "E404", "Застрахованное лицо не найдено"))
        << false << 0 << frame << QStringList{"Network error: ", "Persons: "} << 0
        << "Застрахованное лицо не найдено" << false;
    QTest::newRow("error reply without a message")
        << FakeFerzlReply::ok(FakeFerzlSoap::errorReply("getPersonDataResponse", "E500", ""))
        << false << 0
        << frame + QStringList{"FERZL: The federal register answered with an error reply without a message "
                               "(HTTP status 200 OK)"}
        << QStringList{"Network error: ", "Persons: "} << 0 << "" << false;
    // A fault says why in its own words, whatever its status.
    QTest::newRow("HTTP 500 with a fault")
        << FakeFerzlReply::http(500, FakeFerzlSoap::soapFault("Internal error"))
        << false << 0
        << QStringList{start, "URL", "Network error: 401", "FERZL sent: ", "FERZL recived: ",
                       "FERZL: The federal register answered with a SOAP Fault (HTTP status 500 Internal Server Error): "
                       "Internal error"}
        << QStringList{"Persons: "} << int(QNetworkReply::InternalServerError) << "" << false;
    QTest::newRow("HTTP 500 with an error block")
        << FakeFerzlReply::http(500, FakeFerzlSoap::errorReply("getPersonDataResponse", "E1", "token expired"))
        << false << 0 << QStringList{start, "URL", "Network error: 401", "FERZL sent: ", "FERZL recived: "} + notRead
        << QStringList{"Persons: "} << int(QNetworkReply::InternalServerError) << "token expired" << false;
    // A reply is sorted out before anything is read from it: what is not
    // the whole answer asked for gives no count lines and nobody.
    const QStringList notRead200 = {"Network error: ", "Persons: "};
    const QStringList damaged = frame + QStringList{"FERZL: the reply of the federal register is incomplete or damaged"};
    QTest::newRow("broken XML")
        << FakeFerzlReply::ok(FakeFerzlSoap::brokenXml()) << false << 0 << damaged << notRead200 << 0 << "" << false;
    QTest::newRow("empty 200")
        << FakeFerzlReply::ok(QByteArray()) << false << 0 << damaged << notRead200 << 0 << "" << false;
    // Cut off inside a block with the whole (shorter) length announced: no
    // network error, and the person's first blocks are complete.
    const QByteArray whole = FakeFerzlSoap::personData(twoAttachments());
    QTest::newRow("cut inside policyItems")
        << FakeFerzlReply::ok(FakeFerzlSoap::cutInside(whole, "policyItems")) << false << 0 << damaged << notRead200
        << 0 << "" << false;
    QTest::newRow("cut inside the second attachItems")
        << FakeFerzlReply::ok(FakeFerzlSoap::cutInside(whole, "attachItems", 2)) << false << 0 << damaged
        << notRead200 << 0 << "" << false;
    QTest::newRow("SOAP Fault with HTTP 200")
        << FakeFerzlReply::ok(FakeFerzlSoap::soapFault("Internal error")) << false << 0
        << frame + QStringList{"FERZL: The federal register answered with a SOAP Fault (HTTP status 200 OK): Internal error"}
        << notRead200 << 0 << "" << false;
    QTest::newRow("HTML page with HTTP 200")
        << FakeFerzlReply::maintenancePage() << false << 0
        << frame + QStringList{"FERZL: The federal register answered with HTTP status 200 OK and content type "
                               "\"text/html; charset=utf-8\" instead of its reply; the request is not counted as done"}
        << notRead200 << 0 << "" << false;
    // Another operation's reply is named, with the one asked for.
    QTest::newRow("search answer to a lookup")
        << FakeFerzlReply::ok(FakeFerzlSoap::search({})) << false << 0
        << frame + QStringList{"FERZL: The federal register answered with a SOAP reply whose body holds "
                               "\"findPersonsByPersCriteriaResponse\" instead of \"getPersonDataResponse\" "
                               "(HTTP status 200 OK); the request is not counted as done"}
        << notRead200 << 0 << "" << false;
    FakeFerzlReply utf16 = FakeFerzlReply::ok(
        FakeFerzlSoap::inUtf16(FakeFerzlSoap::errorReply("getPersonDataResponse", "E404", "Застрахованное лицо не найдено")));
    utf16.contentType = "text/xml; charset=utf-16";
    QTest::newRow("UTF-16 error reply")
        << utf16 << false << 0 << frame << notRead200 << 0 << "Застрахованное лицо не найдено" << false;
    QTest::newRow("connection dropped")
        << FakeFerzlReply::drop()
        << false << 0 << QStringList{start, "URL", "Network error: 2", "FERZL sent: ", "FERZL recived: "} + notRead
        << QStringList{"Persons: "} << int(QNetworkReply::RemoteHostClosedError) << "" << false;
    QTest::newRow("connection dropped mid-answer")
        << FakeFerzlReply::cutOff(FakeFerzlSoap::personData(somebody()), 400)
        << false << 0 << QStringList{start, "URL", "Network error: 2", "FERZL sent: ", "FERZL recived: "} + notRead
        << QStringList{"Persons: "} << int(QNetworkReply::RemoteHostClosedError) << "" << false;
    // A person cut off after the first of its attachments: nothing of it is used.
    QTest::newRow("connection dropped after a complete person block")
        << cutAfterFirstAttachment()
        << false << 0 << QStringList{start, "URL", "Network error: 2", "FERZL sent: ", "FERZL recived: "} + notRead
        << QStringList{"Persons: "} << int(QNetworkReply::RemoteHostClosedError) << "" << false;
    // A redirect or any other status outside 2xx is no answer either.
    FakeFerzlReply redirect = FakeFerzlReply::http(302, FakeFerzlSoap::personData(somebody()));
    redirect.reason = "Found";
    QTest::newRow("HTTP 302 with a person")
        << redirect << false << 0
        << frame + QStringList{"FERZL: The federal register answered with HTTP status 302 Found instead of a reply"}
        << QStringList{"Network error: ", "Persons: "} << 0 << "" << false;
    QTest::newRow("no listener")
        << none << true << 0 << QStringList{start, "URL", "Network error: 1", "FERZL sent: ", "FERZL recived: "} + notRead
        << QStringList{"Persons: "} << int(QNetworkReply::ConnectionRefusedError) << "" << false;
    QTest::newRow("no answer within the limit")
        << FakeFerzlReply::hang()
        << false << 300
        << QStringList{start, "URL", "FERZL: no reply within 0.3 s, request cancelled", "Network error: 5",
                       "FERZL sent: ", "FERZL recived: "} + notRead
        << QStringList{"Persons: "} << int(QNetworkReply::OperationCanceledError) << "" << false;
    QTest::newRow("a slow answer within the limit")
        << FakeFerzlReply::ok(FakeFerzlSoap::personData(somebody())).delayed(300)
        << false << 5000 << frame + QStringList{"Persons: 1", "Polis: 1", "Attachments: 1", "Dul: 0"} << noNetError << 0 << "" << true;
}

void TestFederalFailures::lookupFailures()
{
    QFETCH(FakeFerzlReply, reply);
    QFETCH(bool, noListener);
    QFETCH(int, limitMs);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, absent);
    QFETCH(int, code);
    QFETCH(QString, lastError);
    QFETCH(bool, found);

    QString link = fake.personLink();
    if (noListener)
        link = QStringLiteral("http://127.0.0.1:%1/ws/3.1/wsdl/mpiPersonInfo").arg(closedPort);
    else
        fake.setHandler([reply](const FakeFerzlRequest&) { return reply; });
    probe.links(link, fake.attachLink());
    if (limitMs > 0)
        Ferzl::setCallTimeoutMs(limitMs);
    probe.setLastError("left over from an earlier call");

    // The window keeps working while the call waits.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&ticks]() { ++ticks; });
    ticker.start(20);

    std::unique_ptr<Human> h(probe.lookup("7777777777777777"));
    ticker.stop();

    QCOMPARE(bool(h), found);
    QCOMPARE(QString::fromStdString(probe.lastError()), lastError);
    QPointer<QNetworkReply> r = probe.reply();
    QVERIFY(r);
    // A connection reset right behind the last bytes may reach Qt's HTTP
    // channel as the end of the reply (a race, seen on a loaded machine):
    // the cut-off answer then comes without a network error, and the
    // reply's own check refuses it as it refuses one cut inside a block.
    if (reply.action == FakeFerzlReply::Action::CutOff && r->error() == QNetworkReply::NoError) {
        code = 0;
        lines = QStringList{lines.value(0), "URL", "FERZL sent: ", "FERZL recived: ",
                            "FERZL: the reply of the federal register is incomplete or damaged"};
        absent = QStringList{"Network error: ", "Persons: "};
    }
    QCOMPARE(int(r->error()), code);

    lines.replaceInStrings(QRegularExpression("^URL$"), link);
    QString missing;
    QVERIFY2(inOrder(log, lines, &missing), qPrintable("missing or out of order: " + missing + "\nlog:\n" + log.join('\n')));
    QVERIFY2(log.size() == lines.size(), qPrintable("unexpected lines in the log:\n" + log.join('\n')));
    QVERIFY(log.filter(QRegularExpression("^Network error: ")).size() <= 1);
    for (const QString& a : absent)
        QVERIFY2(log.filter(QRegularExpression("^" + QRegularExpression::escape(a))).isEmpty(), qPrintable(a));
    // The log shows the reply as text, whatever its encoding.
    if (!lastError.isEmpty())
        QVERIFY(log.filter(QRegularExpression("^FERZL recived: ")).value(0).contains(lastError));
    if (limitMs > 0)
        QVERIFY(ticks > 0);

    // The reply is released once control returns to the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!r);

    fake.setHandler(nullptr);
    expectWorkingAfterwards();
}

void TestFederalFailures::searchFailures()
{
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::errorReply("findPersonsByPersCriteriaResponse", "E2", "too many")));
    QVERIFY(probe.search("oip-1").empty());
    QCOMPARE(probe.lastError(), std::string("too many"));
    QVERIFY(log.filter(QRegularExpression("^Persons: ")).isEmpty());

    log.clear();
    fake.enqueue(FakeFerzlReply::http(500, FakeFerzlSoap::soapFault("down")));
    QVERIFY(probe.search("oip-1").empty());
    QCOMPARE(probe.lastError(), std::string());
    QCOMPARE(int(probe.reply()->error()), int(QNetworkReply::InternalServerError));
    QVERIFY(log.contains("Network error: 401"));
    QVERIFY(log.filter(QRegularExpression("^Persons: ")).isEmpty());
    QVERIFY(log.contains("FERZL: The federal register answered with a SOAP Fault (HTTP status 500 Internal Server Error): "
                         "down"));

    // A reply cut off inside its second item (or garbled there) shows
    // nobody, not the first person alone.
    Person a;
    a.oip = "OIP-A";
    Person b;
    b.oip = "OIP-B";
    b.surname = "Petrov";
    const QByteArray whole = FakeFerzlSoap::search({a, b});
    QByteArray garbled = whole;
    garbled.replace("<ns2:oip>OIP-B</ns2:oip>", "<ns2:oip>OIP-B</ns2:oiq>");
    for (const QByteArray& body : {FakeFerzlSoap::cutInside(whole, "personDataShortItem", 2), garbled}) {
        log.clear();
        fake.enqueue(FakeFerzlReply::ok(body));
        QVERIFY(probe.search("oip-1").empty());
        QCOMPARE(log.last(), QStringLiteral("FERZL: the reply of the federal register is incomplete or damaged"));
        QVERIFY(log.filter(QRegularExpression("^Persons: ")).isEmpty());
    }

    // A SOAP Fault with HTTP 200 is no answer either.
    log.clear();
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::soapFault("down")));
    QVERIFY(probe.search("oip-1").empty());
    QCOMPARE(log.last(), QStringLiteral("FERZL: The federal register answered with a SOAP Fault (HTTP status 200 OK): down"));
    QCOMPARE(probe.failureText(), std::string("The federal register answered with a SOAP Fault (HTTP status 200 OK): down"));
    expectWorkingAfterwards();
}

void TestFederalFailures::attachFailures()
{
    // No version in the attachment link (an empty one included): refused
    // before anything is sent, with its own line.
    for (const QString& link : {QString(), QString("http://127.0.0.1:1/attach")}) {
        log.clear();
        probe.links(fake.personLink(), link);
        QVERIFY(!probe.attach("7777777777777777"));
        QVERIFY(!probe.detach("7777777777777777"));
        QVERIFY(fake.requests().isEmpty());
        QCOMPARE(log.filter(QRegularExpression("^FERZL link has no service version")).size(), 2);
        QVERIFY(!probe.reply());
    }

    // The attachment service away: false with a network error.
    probe.links(fake.personLink(), QStringLiteral("http://127.0.0.1:%1/ws/3.1/wsdl/mpiAttachControl").arg(closedPort));
    log.clear();
    QVERIFY(!probe.attach("7777777777777777"));
    QCOMPARE(int(probe.reply()->error()), int(QNetworkReply::ConnectionRefusedError));
    QVERIFY(log.contains("Network error: 1"));

    // A closing whose second request fails.
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::personData(somebody())));
    QVERIFY(!probe.detach("7777777777777777"));
    QCOMPARE(fake.requests().size(), 1);
    QCOMPARE(int(probe.reply()->error()), int(QNetworkReply::ConnectionRefusedError));

    // A closing whose lookup reply breaks off after the first attachment
    // (area type 3; the current area type 1 one never came): nothing is
    // closed, no second request is sent.
    probe.links(fake.personLink(), fake.attachLink());
    fake.clearRequests();
    fake.enqueue(cutAfterFirstAttachment());
    QVERIFY(!probe.detach("7777777777777777"));
    QCOMPARE(fake.requests().size(), 1);
    QCOMPARE(int(probe.reply()->error()), int(QNetworkReply::RemoteHostClosedError));

    // The same with HTTP 200 and the cut reply's own length: no network
    // error, but the reply is damaged, so nothing is closed on its word.
    fake.clearRequests();
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::cutInside(FakeFerzlSoap::personData(twoAttachments()), "attachItems", 2)));
    QVERIFY(!probe.detach("7777777777777777"));
    QCOMPARE(fake.requests().size(), 1);
    QCOMPARE(probe.failureText(), std::string("the reply of the federal register is incomplete or damaged"));

    // A closing answered by a SOAP Fault with HTTP 200 is not done.
    fake.clearRequests();
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::personData(somebody())));
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::soapFault("attachment locked")));
    QVERIFY(!probe.detach("7777777777777777"));
    QCOMPARE(fake.requests().size(), 2);
    QCOMPARE(probe.failureText(),
             std::string("The federal register answered with a SOAP Fault (HTTP status 200 OK): attachment locked"));

    // A redirect of the registration is no acceptance.
    fake.clearRequests();
    FakeFerzlReply redirect = FakeFerzlReply::http(302, FakeFerzlSoap::attachAccepted());
    redirect.reason = "Found";
    fake.enqueue(redirect);
    QVERIFY(!probe.attach("7777777777777777"));
    QCOMPARE(fake.requests().size(), 1);

    // A slow attachment service: the limit applies to every call.
    probe.links(fake.personLink(), fake.attachLink());
    Ferzl::setCallTimeoutMs(200);
    fake.enqueue(FakeFerzlReply::hang());
    QVERIFY(!probe.attach("7777777777777777"));
    QCOMPARE(int(probe.reply()->error()), int(QNetworkReply::OperationCanceledError));
    expectWorkingAfterwards();
}

void TestFederalFailures::secondCallWhileWaitingIsRefused()
{
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::personData(somebody())).delayed(400));
    bool innerLookup = true, innerSearchEmpty = false, innerAttach = true, innerDetach = true;
    QStringList innerLog;
    // While the first call waits, something else (a timer, a click) asks again.
    QTimer::singleShot(50, [&]() {
        const int before = log.size();
        std::unique_ptr<Human> h(probe.lookup("1111111111111111"));
        innerLookup = bool(h);
        innerSearchEmpty = probe.search("oip").empty();
        innerAttach = probe.attach("1111111111111111");
        innerDetach = probe.detach("1111111111111111");
        innerLog = log.mid(before);
    });
    std::unique_ptr<Human> h(probe.lookup("7777777777777777"));

    QVERIFY(h);
    QCOMPARE(h->enp(), std::string("7777777777777777"));
    QVERIFY(!innerLookup);
    QVERIFY(innerSearchEmpty);
    QVERIFY(!innerAttach);
    QVERIFY(!innerDetach);
    const QString refused = "FERZL call refused: another FERZL request is still waiting for its reply";
    QCOMPARE(innerLog, QStringList({"::getHumanByFERZL(std::string s, IdentyType)", refused,
                                    "::getPeopleByFERZL(std::string s, IdentyType)", refused,
                                    "::attachHumanByEnpF(std::string s, IdentyType)", refused,
                                    "::detachHumanByEnpF(std::string s, IdentyType)", refused}));
    QCOMPARE(fake.requests().size(), 1);
    QVERIFY(probe.reply());
    QCOMPARE(probe.reply()->error(), QNetworkReply::NoError);
    expectWorkingAfterwards();
}

void TestFederalFailures::refusedCallLeavesNoReplyBehind()
{
    // A failed call leaves a reply with an error code...
    fake.enqueue(FakeFerzlReply::http(500, FakeFerzlSoap::soapFault("down")));
    delete probe.lookup("7777777777777777");
    QVERIFY(probe.reply());
    QCOMPARE(int(probe.reply()->error()), int(QNetworkReply::InternalServerError));
    // ...which a later call that sends nothing must not pass on as its own.
    QVERIFY(!probe.lookup(""));
    QVERIFY(!probe.reply());
    QVERIFY(fake.requests().size() == 1);
}

QTEST_MAIN(TestFederalFailures)
#include "tst_federalfailures.moc"
