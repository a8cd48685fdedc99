// The Attachment page driven through its widgets: single attach and detach
// in the regional register (SQL substitute) and in the federal register
// (federal substitute), the Sync choice, and attachment by an ENP list.
#include "app/mainwindow.h"
#include "model/reftables.h"
#include "registers/attachtab.h"
#include "support/fakeferzl.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>

// Thin wrapper around a MainWindow pointer that reaches the window's fields and its named child
// widgets directly. It holds null until initTestCase sets w, so no member may be called before
// that.
struct MainWindowProbe {
    MainWindow* w;
    template <class T>
    T* widget(const char* name) const { return TestWindow::child<T>(w, name); }
    void connectRegister()
    {
        // Points the window at a server name, then logs in with fixed test credentials. Whether
        // the login worked shows only afterwards, in registerOpen() and registerError().
        w->serverSMEV = "srz-server";
        w->connectSMEV("clerk", "secret");
    }
    // Closes the regional connection. Tests use it to reach the "register not connected" refusals;
    // init reopens the register before the next test.
    void disconnectRegister() { w->disconnectSMEV(); }
    bool registerOpen() const { return w->dbSMEV.isOpen(); }
    void links(const QString& person, const QString& attach)
    {
        // The federal person and attachment endpoints are stored as std::string, with a fixed key.
        // init sets them for every test, so they always point at the fake server.
        w->ferzlApiLink = person.toStdString();
        w->ferzlAttachementsApiLink = attach.toStdString();
        w->ferzlApiKey = "token-1";
    }
    // Every result of the page ends up in this message box, so the tests judge an outcome mostly
    // by this text.
    QString message() const { return w->messageBox.text(); }
    QString registerError() const { return w->dbSMEV.lastError().text(); }
    void setMessage(const QString& text) { w->messageBox.setText(text); }
    // An empty path means no list file is chosen; listRefusals relies on this to get kNoFile.
    void setListFile(const QString& path) { w->listFilePath = path.toStdString(); }
    // Raising the window's closing flag makes a list run stop before it sends anything; listStops
    // sets it only around one click.
    void setClosing(bool on) { w->closing = on; }
    // The l_state label reads "IDLE" after a run finishes, and stays "PROCESSING" when a list run
    // stops part way.
    QString state() const { return widget<QLabel>("l_state")->text(); }
    void click(const char* button) { QTest::mouseClick(widget<QPushButton>(button), Qt::LeftButton); }
};

namespace {

// The trailing comments record what the sample register holds for each ENP. The expected rows and
// request fields in the tests follow from them, and kUnknownEnp is in no register at all.
const char* const kNikitinaEnp = "9767050898000027"; // 970003 since 2011-11-11, area 12, doctor 12345678901
const char* const kLebedevEnp = "9753920843000012";  // never attached
const char* const kIvanovEnp = "9754910848000001";   // 970001 since 2021-02-01 (HISTLPU 2)
const char* const kUnknownEnp = "7700000000000099";

// The children of the request's "att" element: local name -> text.
QMap<QString, QString> attFields(const FakeFerzlRequest& request)
{
    // Collects the text of each direct child of the request's "att" element. xml.name() is the
    // local name, so a namespace prefix does not matter, and a repeated child name keeps its last
    // text.
    QMap<QString, QString> fields;
    QXmlStreamReader xml(request.body);
    // depth counts the start elements now open. attDepth is -1 before "att" is seen, the depth of
    // "att" while inside it, and -2 once it has closed.
    int depth = 0, attDepth = -1;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            ++depth;
            // Example: Envelope (1) > Body (2) > request (3) > att (4) gives attDepth 4. An "enp"
            // child then opens at depth 5, which is 4 + 1, so it is stored.
            if (attDepth < 0 && xml.name() == QLatin1String("att"))
                attDepth = depth;
            else if (attDepth >= 0 && depth == attDepth + 1) {
                const QString name = xml.name().toString();
                // readElementText consumes the child's end tag, so the reader reports no end
                // element for it. The depth it opened is therefore undone here by hand.
                fields.insert(name, xml.readElementText()); // reads past its end tag
                --depth;
            }
        } else if (xml.isEndElement()) {
            // The end tag whose depth equals attDepth is the end of "att" itself.
            if (depth == attDepth)
                attDepth = -2; // only the first att element
            --depth;
        }
    }
    return fields;
}

// Builds a registerAttachResponse error reply with code E001 and the given message. Callers turn
// it back into UTF-8 bytes for a reply body, or wrap it in inUtf16.
QString errorReply(const QString& message)
{
    return QString::fromUtf8(
        FakeFerzlSoap::errorReply(QStringLiteral("registerAttachResponse"), QStringLiteral("E001"), message));
}

// Ivanov as the federal register knows him: attached to 970001 since 2021-02-01.
FakeFerzlSoap::PersonDataReply federalIvanov()
{
    // The person-data reply queued before every federal detach. Its one attachment, to 970001
    // since 2021-02-01, is what the close request must carry as moCode and dateAttachB.
    FakeFerzlSoap::PersonDataReply person;
    person.oip = "1000000001";
    Person p;
    p.surname = "ИВАНОВ";
    p.firstName = "ИВАН";
    p.birthDay = "1980-05-01";
    person.persons.push_back(p);
    Polis pol;
    pol.enp = kIvanovEnp;
    pol.pcyDateB = "2011-02-02";
    pol.insurfCode = "97002";
    person.policies.push_back(pol);
    Attach a;
    a.areaType = 1;
    a.attachMethod = 1;
    a.moCode = "970001";
    a.dateAttachB = "2021-02-01";
    person.attachments.push_back(a);
    return person;
}

// Replies that are not the service's acceptance, all but the first with
// HTTP 200, and what the page says of each after "Failed. \n".
struct NoAnswer {
    // Row label for the data-driven tests.
    const char* name;
    // The reply the fake server returns for the attach or close request.
    FakeFerzlReply reply;
    // Text the page must show after "Failed. \n" in single mode, and after "Error:" in the list
    // log.
    QString text;
};

// Five replies. federalNoAnswer_data uses each one twice (attach and detach), and listNoAnswers
// uses each once as a row of one list.
QList<NoAnswer> noAnswers()
{
    return {
        {"SOAP Fault with HTTP 500", FakeFerzlReply::http(500, FakeFerzlSoap::soapFault("Token expired")),
         "The federal register answered with a SOAP Fault (HTTP status 500 Internal Server Error): Token expired"},
        {"SOAP Fault", FakeFerzlReply::ok(FakeFerzlSoap::soapFault("Internal failure")),
         "The federal register answered with a SOAP Fault (HTTP status 200 OK): Internal failure"},
        {"HTML page", FakeFerzlReply::maintenancePage(),
         "The federal register answered with HTTP status 200 OK and content type \"text/html; charset=utf-8\" "
         "instead of its reply; the request is not counted as done"},
        {"UTF-16 error reply",
         FakeFerzlReply::ok(FakeFerzlSoap::inUtf16(errorReply("Прикрепление невозможно").toUtf8())),
         "Прикрепление невозможно"},
        {"cut off", FakeFerzlReply::ok(FakeFerzlSoap::cutInside(FakeFerzlSoap::attachAccepted(), "attachId")),
         "the reply of the federal register is incomplete or damaged"},
    };
}

} // namespace

// Needed so that QTest::addColumn<FakeFerzlReply> and QFETCH can carry replies through the data
// rows of federalNoAnswer.
Q_DECLARE_METATYPE(FakeFerzlReply)

class TestAttachTab : public QObject
{
    Q_OBJECT

private slots:
    // Runs once: it fixes the clock, starts the fake server and builds the single window that
    // every test shares.
    void initTestCase();
    // Runs before every test function and every data row. It gives each one a fresh register and
    // the page in its starting state.
    void init();
    void cleanupTestCase();

    void refusals_data();
    void refusals();
    void regionalAttach();
    void regionalDetach();
    void regionalFailure();
    void regionalStatementFails_data();
    void regionalStatementFails();
    void federalAttach();
    void federalAttachRejected();
    void federalDetach();
    void federalNoAnswer_data();
    void federalNoAnswer();
    void syncFromRegister();
    void syncWithoutRegionalRecord();
    void syncOfPersonAttachedNowhere();
    void autoIdsForUnknownCode();

    void listAttachMode();
    void listSyncMode();
    void listNoAnswers();
    void listRefusals();
    void listStops();

private:
    // The register's rows as "LPU|LPUDT|LPUDX" for one person's history,
    // oldest id first.
    QStringList history(int personId);
    // PEOPLE.LPU of one person, or an empty string when there is no such row or the file cannot be
    // opened.
    QString peopleLpu(int personId);
    void fillSingle(const QString& enp, const QString& mo);
    // Writes the bytes as list.txt in the temporary directory and selects that file as the page's
    // list. The file is overwritten on each call.
    void writeList(const QByteArray& bytes);

    // Lines the program logs, collected through TestWindow::enter. init clears it, so log.first()
    // is the first line of the current test.
    QStringList log;
    // Holds the per-test register files and list.txt; it is removed with the test object.
    QTemporaryDir dir;
    // Register file of the current test. history() and peopleLpu() read it through their own
    // connection.
    QString srzPath;
    // Fake federal register. It answers requests from a queue of replies, or from a handler when
    // one is set, and records every request it receives.
    FakeFerzl fake;
    // The window under test. It is created once and destroyed in cleanupTestCase before
    // TestWindow::leave.
    std::unique_ptr<MainWindow> window;
    MainWindowProbe probe{nullptr};
};

void TestAttachTab::initTestCase()
{
    // The clock stands at 2024-06-15 10:00. regionalAttach therefore expects LPUDT 2024-06-15,
    // which differs from the page's own date of 2024-06-10.
    QVERIFY(TestWindow::enter(dir, QDateTime(QDate(2024, 6, 15), QTime(10, 0)), &log));
    // The fake server must be listening before init gives its links to the window.
    QVERIFY(fake.start());

    // The SQL substitute is installed before the window exists; every register connection opened
    // afterwards, in init and in the tests, goes through it.
    SqlSubstitute::install();
    window = std::make_unique<MainWindow>();
    probe.w = window.get();
    // Maps the code 970003 to its organisation id. With auto ids on, federalAttach and
    // syncFromRegister expect this id as moId, while an unmapped code yields an empty id (see
    // autoIdsForUnknownCode).
    mLpuIdFrmo[970003] = "1.2.643.5.1.13.13.12.2.97.9703";
    // The Editor tab, as with EditorEnabled set.
    QTabWidget* tabs = probe.widget<QTabWidget>("tabWidget");
    // The editor tab must be enabled and current for the attachment widgets to be used as a user
    // would use them.
    tabs->setTabEnabled(tabs->indexOf(probe.widget<QWidget>("tab_6")), true);
    tabs->setCurrentWidget(probe.widget<QWidget>("tab_6"));
}

void TestAttachTab::init()
{
    // A fresh register for every test.
    srzPath = dir.filePath(QStringLiteral("srz-%1.sqlite").arg(QTest::currentTestFunction()));
    QString error;
    QVERIFY2(TestWindow::useSampleRegister(srzPath, &error), qPrintable(error));
    // Closes and reopens the connection so the window works on the fresh file. This also reopens a
    // register that the previous test closed.
    probe.disconnectRegister();
    probe.connectRegister();
    QVERIFY(probe.registerOpen());

    probe.links(fake.personLink(), fake.attachLink());
    // Clears the recorded requests, so every count a test checks starts at zero.
    fake.clearRequests();
    // Drops a handler left set by a test, such as the one in listSyncMode.
    fake.setHandler(nullptr);
    log.clear();
    // Clears the message, so a run that writes no summary (listStops) leaves it empty.
    probe.setMessage(QString());

    // The page as the user finds it.
    probe.widget<QRadioButton>("rb_AttFerzl")->setEnabled(true);
    probe.widget<QRadioButton>("rb_AttMevra")->setChecked(true);
    probe.widget<QRadioButton>("rb_Attach")->setChecked(true);
    probe.widget<QCheckBox>("cb_AttSync")->setChecked(false);
    probe.widget<QCheckBox>("cb_AttAutoIds")->setChecked(false);
    probe.widget<QCheckBox>("cb_ALDate")->setChecked(false);
    probe.widget<QRadioButton>("rb_ASync")->setChecked(true);
    probe.widget<QComboBox>("cb_AttMethod")->setCurrentText("2");
    probe.widget<QComboBox>("cb_AttAreaType")->setCurrentText("1");
    for (const char* name : {"le_AttEnp", "le_AttMo", "le_AttDoctor", "le_AttSubDiv", "le_AttArea", "le_AttMoId",
                             "le_AttMoDepId"})
        probe.widget<QLineEdit>(name)->clear();
    // Two different page dates, both unlike the clock's 2024-06-15, let the tests tell which date
    // ended up in each field.
    probe.widget<QDateEdit>("de_AttDate")->setDate(QDate(2024, 6, 10));
    probe.widget<QDateEdit>("de_AttDoctorDate")->setDate(QDate(2024, 6, 11));
    // No list file is selected, so a list click without writeList is refused with kNoFile.
    probe.setListFile(QString());
}

void TestAttachTab::cleanupTestCase()
{
    // The window goes before TestWindow::leave, while the test environment is still in place.
    window.reset();
    TestWindow::leave();
}

QStringList TestAttachTab::history(int personId)
{
    QStringList rows;
    {
        // A separate connection named "check" reads the file directly, apart from the window's own
        // connection. db and q live in an inner scope so they are gone before removeDatabase runs.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        db.setDatabaseName(srzPath);
        if (db.open()) {
            QSqlQuery q(db);
            // Each row becomes "LPU|LPUDT|LPUDX", with left(10) keeping only the date. An open
            // attachment has a null LPUDX, which gives "970001|2021-02-01|".
            q.exec(QStringLiteral("select LPU, LPUDT, LPUDX from HISTLPU where PID=%1 order by ID").arg(personId));
            while (q.next())
                rows << q.value(0).toString() + "|" + q.value(1).toString().left(10) + "|"
                            + q.value(2).toString().left(10);
        }
    }
    QSqlDatabase::removeDatabase("check");
    return rows;
}

QString TestAttachTab::peopleLpu(int personId)
{
    QString lpu;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        db.setDatabaseName(srzPath);
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("select LPU from PEOPLE where ID=%1").arg(personId));
            if (q.next())
                lpu = q.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase("check");
    return lpu;
}

void TestAttachTab::fillSingle(const QString& enp, const QString& mo)
{
    probe.widget<QLineEdit>("le_AttEnp")->setText(enp);
    probe.widget<QLineEdit>("le_AttMo")->setText(mo);
}

void TestAttachTab::writeList(const QByteArray& bytes)
{
    const QString path = dir.filePath("list.txt");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    probe.setListFile(path);
}

// ---- single

void TestAttachTab::refusals_data()
{
    QTest::addColumn<QString>("enp");
    QTest::addColumn<QString>("mo");
    QTest::addColumn<bool>("detach");
    QTest::addColumn<bool>("closeRegister");
    QTest::addColumn<bool>("federal");
    QTest::addColumn<QString>("message");

    // Each row names the refusal the page must show, and the test then checks that nothing was
    // sent or changed.
    QTest::newRow("empty ENP") << "" << "970001" << false << false << false << AttachTab::kEnpMissing;
    QTest::newRow("empty MO") << kLebedevEnp << "" << false << false << false << AttachTab::kMoMissing;
    QTest::newRow("detach with empty MO") << kIvanovEnp << "" << true << false << false << AttachTab::kMoMissing;
    QTest::newRow("regional register closed")
        << kLebedevEnp << "970004" << false << true << false << AttachTab::kSmevNotConnectedSingle;
    // An organisation code goes nowhere unless it is six digits.
    const auto notSixDigits = [](const char* mo) { return QString::fromStdString(AttachTab::moCodeInvalidText(mo)); };
    // This row spells out the full wording, which pins down the text that moCodeInvalidText builds
    // for the rows below.
    QTest::newRow("MO of letters, regional")
        << kLebedevEnp << "abc" << false << false << false
        << "MO: \"abc\" is not a six-digit organisation code; nothing was changed.";
    QTest::newRow("MO of letters, regional detach") << kIvanovEnp << "abc" << true << false << false
                                                    << notSixDigits("abc");
    // Five digits, the letter O in place of a zero, seven digits, and a trailing blank are all
    // refused: the code is not trimmed before it is checked.
    QTest::newRow("MO of five digits, federal") << kLebedevEnp << "97000" << false << false << true
                                                << notSixDigits("97000");
    QTest::newRow("MO with a letter O, federal") << kLebedevEnp << "97OOO1" << false << false << true
                                                 << notSixDigits("97OOO1");
    QTest::newRow("MO of seven digits, regional") << kLebedevEnp << "9700011" << false << false << false
                                                  << notSixDigits("9700011");
    QTest::newRow("MO with a blank, federal") << kLebedevEnp << "970001 " << false << false << true
                                              << notSixDigits("970001 ");
}

void TestAttachTab::refusals()
{
    QFETCH(QString, enp);
    QFETCH(QString, mo);
    QFETCH(bool, detach);
    QFETCH(bool, closeRegister);
    QFETCH(bool, federal);
    QFETCH(QString, message);

    // The register is closed before anything is filled in, so the click meets a closed connection.
    if (closeRegister)
        probe.disconnectRegister();
    // Person 1 (Ivanov) has history of his own; it must come out of every refusal unchanged.
    const QStringList ivanovBefore = history(1);
    fillSingle(enp, mo);
    probe.widget<QRadioButton>(detach ? "rb_Detach" : "rb_Attach")->setChecked(true);
    probe.widget<QRadioButton>(federal ? "rb_AttFerzl" : "rb_AttMevra")->setChecked(true);
    probe.click("pb_AttGo");

    QCOMPARE(probe.message(), message);
    QCOMPARE(probe.state(), QString("IDLE"));
    QVERIFY(probe.widget<QPushButton>("pb_AttGo")->isEnabled());
    QVERIFY(fake.requests().isEmpty());
    // Person 12 is Lebedev, the ENP most rows use; he gains no history row and no LPU.
    QCOMPARE(history(12), QStringList());
    QCOMPARE(peopleLpu(12), QString());
    QCOMPARE(history(1), ivanovBefore);
    // The log is cleared in init, so the click's first log line shows that the handler ran even
    // though it refused.
    QCOMPARE(log.first(), QString("::editAttachement(void)"));
}

void TestAttachTab::regionalAttach()
{
    fillSingle(kLebedevEnp, "970004");
    probe.widget<QLineEdit>("le_AttDoctor")->setText("12345678901");
    probe.click("pb_AttGo");

    QCOMPARE(probe.message(), QString(AttachTab::kSuccess));
    QCOMPARE(probe.state(), QString("IDLE"));
    // The row opens on the clock's date (2024-06-15), not on the page's 2024-06-10, and its empty
    // third part means it is still open.
    QCOMPARE(history(12), QStringList{"970004|2024-06-15|"});
    QCOMPARE(peopleLpu(12), QString("970004"));
    QVERIFY(fake.requests().isEmpty());
}

void TestAttachTab::regionalDetach()
{
    fillSingle(kIvanovEnp, "970001");
    probe.widget<QRadioButton>("rb_Detach")->setChecked(true);
    probe.click("pb_AttGo");

    QCOMPARE(probe.message(), QString(AttachTab::kSuccess));
    // The older closed row stays; the current one ends on the page's date.
    QCOMPARE(history(1), (QStringList{"970003|2015-03-01|2021-02-01", "970001|2021-02-01|2024-06-10"}));
    QVERIFY(fake.requests().isEmpty());

    // Again: the person has no current attachment now, and the page says so.
    probe.click("pb_AttGo");
    QCOMPARE(probe.message(), QString("Failed. \n\nThe person has no current attachment to close; nothing was changed."));
    QCOMPARE(history(1), (QStringList{"970003|2015-03-01|2021-02-01", "970001|2021-02-01|2024-06-10"}));
}

void TestAttachTab::regionalFailure()
{
    fillSingle(kUnknownEnp, "970004");
    probe.click("pb_AttGo");
    QVERIFY2(probe.message().startsWith("Failed. \n"), qPrintable(probe.message()));
    QCOMPARE(probe.state(), QString("IDLE"));
    // kUnknownEnp is not in the register, so the attach fails and logs this line.
    QVERIFY(log.contains("Error attach: guy not found"));

    // A later success shows only "Success!".
    fillSingle(kLebedevEnp, "970004");
    // The message box is rewritten on each run, so the earlier failure text must not remain.
    probe.click("pb_AttGo");
    QCOMPARE(probe.message(), QString(AttachTab::kSuccess));
}

void TestAttachTab::regionalStatementFails_data()
{
    QTest::addColumn<QString>("enp");
    QTest::addColumn<QString>("mo");
    QTest::addColumn<bool>("detach");
    QTest::addColumn<int>("personId");
    QTest::addColumn<QString>("failing");

    // The patterns are regular expressions: "\\." in C++ is the regex "\.", a literal dot, and "^"
    // anchors the update at the start of the statement.
    QTest::newRow("attach: insert") << kLebedevEnp << "970004" << false << 12 << "insert into dbo\\.HISTLPU";
    QTest::newRow("detach: people update") << kIvanovEnp << "970001" << true << 1 << "^update dbo\\.PEOPLE";
}

// The box shows the failed statement's own text: a statement keeps its error
// on its query, so the connection's text would be empty.
void TestAttachTab::regionalStatementFails()
{
    QFETCH(QString, enp);
    QFETCH(QString, mo);
    QFETCH(bool, detach);
    QFETCH(int, personId);
    QFETCH(QString, failing);

    const QString dbText = QStringLiteral("The statement conflicted with the CHECK constraint \"CK_HISTLPU\".");
    SqlSubstitute::failStatements(failing, 1, dbText, QStringLiteral("547"));
    const QStringList before = history(personId);
    fillSingle(enp, mo);
    probe.widget<QRadioButton>(detach ? "rb_Detach" : "rb_Attach")->setChecked(true);
    probe.click("pb_AttGo");
    // The failures are removed right after the click, so no later statement in the test fails.
    SqlSubstitute::clearFailures();

    const QString message = probe.message();
    QVERIFY2(message.startsWith("Failed. \n"), qPrintable(message));
    // The last line of the message carries the database's own text for the failed statement.
    QVERIFY2(message.section('\n', -1).startsWith(dbText), qPrintable(message));
    QCOMPARE(probe.state(), QString("IDLE"));
    // The unchanged history shows that the earlier statements of the same run were undone.
    QCOMPARE(history(personId), before); // rolled back
}

void TestAttachTab::federalAttach()
{
    // One acceptance is queued before the click. A second request would find no queued reply.
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::attachAccepted()));
    probe.widget<QRadioButton>("rb_AttFerzl")->setChecked(true);
    fillSingle(kLebedevEnp, "970003");
    probe.widget<QComboBox>("cb_AttMethod")->setCurrentText("3");
    probe.widget<QComboBox>("cb_AttAreaType")->setCurrentText("2");
    probe.widget<QLineEdit>("le_AttDoctor")->setText("12345678901");
    probe.widget<QLineEdit>("le_AttSubDiv")->setText("sub-1");
    probe.widget<QLineEdit>("le_AttArea")->setText("area-guid");
    // With auto ids on, moId and moDepId are filled from the organisation code rather than typed
    // in.
    probe.widget<QCheckBox>("cb_AttAutoIds")->setChecked(true);
    probe.click("pb_AttGo");

    QCOMPARE(probe.message(), QString(AttachTab::kSuccess));
    QCOMPARE(probe.state(), QString("IDLE"));
    QCOMPARE(fake.requests().size(), 1);
    const QMap<QString, QString> att = attFields(fake.requests().first());
    // QMap keys come out sorted. An attach carries no dateAttachE, unlike the close in
    // federalDetach.
    QCOMPARE(att.keys(), (QStringList{"areaType", "attachMethod", "dateAttachB", "doctorSince", "enp", "moCode",
                                      "moDepId", "moId", "snilsDoctor"}));
    QCOMPARE(att["enp"], QString(kLebedevEnp));
    QCOMPARE(att["dateAttachB"], QString("2024-06-10"));
    QCOMPARE(att["doctorSince"], QString("2024-06-11"));
    QCOMPARE(att["attachMethod"], QString("3"));
    QCOMPARE(att["areaType"], QString("2"));
    QCOMPARE(att["moCode"], QString("970003"));
    QCOMPARE(att["snilsDoctor"], QString("12345678901"));
    QCOMPARE(att["moId"], QString("1.2.643.5.1.13.13.12.2.97.9703"));
    // moDepId is moId + ".0." + its last dotted part: "...97.9703" gives "...97.9703.0.9703".
    QCOMPARE(att["moDepId"], QString("1.2.643.5.1.13.13.12.2.97.9703.0.9703"));
    // The derived id is written back into the page's field.
    QCOMPARE(probe.widget<QLineEdit>("le_AttMoDepId")->text(), att["moDepId"]);
    // The regional register is not touched.
    QCOMPARE(history(12), QStringList());
}

void TestAttachTab::federalAttachRejected()
{
    fake.enqueue(FakeFerzlReply::ok(errorReply("Прикрепление невозможно").toUtf8()));
    probe.widget<QRadioButton>("rb_AttFerzl")->setChecked(true);
    fillSingle(kLebedevEnp, "970003");
    probe.click("pb_AttGo");
    // The second line is the regional connection's last error, which is empty while the register
    // is open; hence the trailing "\n".
    QCOMPARE(probe.message(), QString("Failed. \nПрикрепление невозможно\n"));
    QCOMPARE(probe.state(), QString("IDLE"));

    // The regional connection's last error follows, as it stands: here the
    // text of a login that failed before the request.
    SqlSubstitute::rejectLogins(true);
    probe.disconnectRegister();
    probe.connectRegister();
    SqlSubstitute::rejectLogins(false);
    QVERIFY(!probe.registerOpen());
    const QString loginError = probe.registerError();
    QVERIFY(!loginError.isEmpty());
    fake.enqueue(FakeFerzlReply::ok(errorReply("Прикрепление невозможно").toUtf8()));
    probe.click("pb_AttGo");
    // A closed regional register does not stop a federal attach: the request still goes out (two
    // in total), and the login error is appended.
    QCOMPARE(probe.message(), "Failed. \nПрикрепление невозможно\n" + loginError);
    QCOMPARE(fake.requests().size(), 2);
}

void TestAttachTab::federalDetach()
{
    // A federal close first reads the person and then sends the close, so two replies are queued
    // in that order.
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::personData(federalIvanov())));
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::attachAccepted()));

    probe.widget<QRadioButton>("rb_AttFerzl")->setChecked(true);
    probe.widget<QRadioButton>("rb_Detach")->setChecked(true);
    fillSingle(kIvanovEnp, "970001");
    probe.click("pb_AttGo");

    QCOMPARE(probe.message(), QString(AttachTab::kSuccess));
    QCOMPARE(fake.requests().size(), 2);
    QCOMPARE(fake.requests().at(0).operation(), QString("getPersonDataRequest"));
    const QMap<QString, QString> att = attFields(fake.requests().at(1));
    QCOMPARE(att["enp"], QString(kIvanovEnp));
    QCOMPARE(att["dateAttachB"], QString("2021-02-01"));
    // The close starts on the attachment's own start date (from federalIvanov) and ends on the
    // page's date.
    QCOMPARE(att["dateAttachE"], QString("2024-06-10"));
    QCOMPARE(att["moCode"], QString("970001"));
    // The regional register keeps its attachment.
    QCOMPARE(history(1).last(), QString("970001|2021-02-01|"));
}

void TestAttachTab::federalNoAnswer_data()
{
    QTest::addColumn<bool>("detach");
    QTest::addColumn<FakeFerzlReply>("reply");
    QTest::addColumn<QString>("text");
    // Each reply is tried on both attach and close, which gives ten rows.
    for (const NoAnswer& n : noAnswers()) {
        QTest::newRow(qPrintable(QString("attach, ") + n.name)) << false << n.reply << n.text;
        QTest::newRow(qPrintable(QString("detach, ") + n.name)) << true << n.reply << n.text;
    }
}

// Attach or close answered by something that is not the
// acceptance: "Failed." with its text, never "Success!".
void TestAttachTab::federalNoAnswer()
{
    QFETCH(bool, detach);
    QFETCH(FakeFerzlReply, reply);
    QFETCH(QString, text);
    // A close needs the person-data reply first, which is why the expected request count is 2
    // instead of 1.
    if (detach)
        fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::personData(federalIvanov())));
    fake.enqueue(reply);
    probe.widget<QRadioButton>("rb_AttFerzl")->setChecked(true);
    probe.widget<QRadioButton>(detach ? "rb_Detach" : "rb_Attach")->setChecked(true);
    fillSingle(kIvanovEnp, "970003");
    probe.click("pb_AttGo");
    QCOMPARE(probe.message(), "Failed. \n" + text + "\n");
    QCOMPARE(probe.state(), QString("IDLE"));
    QCOMPARE(fake.requests().size(), detach ? 2 : 1);
}

void TestAttachTab::syncFromRegister()
{
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::attachAccepted()));
    // Sync mode takes the organisation code from the regional register, so the code field is
    // disabled.
    probe.widget<QCheckBox>("cb_AttSync")->setChecked(true);
    probe.widget<QCheckBox>("cb_AttAutoIds")->setChecked(true);
    QVERIFY(!probe.widget<QLineEdit>("le_AttMo")->isEnabled());
    fillSingle(kNikitinaEnp, ""); // the code comes from the register
    probe.click("pb_AttGo");

    QCOMPARE(probe.message(), QString(AttachTab::kSuccess));
    // A sync always goes to the federal register, so the page switches its register choice.
    QVERIFY(probe.widget<QRadioButton>("rb_AttFerzl")->isChecked());
    QCOMPARE(probe.widget<QLineEdit>("le_AttMo")->text(), QString("970003"));
    QCOMPARE(probe.widget<QLineEdit>("le_AttArea")->text(), QString("12"));
    QCOMPARE(probe.widget<QLineEdit>("le_AttDoctor")->text(), QString("12345678901"));
    // The page's fields are overwritten with Nikitina's regional attachment: 970003, area 12,
    // since 2011-11-11, method 1.
    QCOMPARE(probe.widget<QDateEdit>("de_AttDate")->date(), QDate(2011, 11, 11));
    QCOMPARE(probe.widget<QComboBox>("cb_AttMethod")->currentText(), QString("1"));

    QCOMPARE(fake.requests().size(), 1);
    const QMap<QString, QString> att = attFields(fake.requests().first());
    QCOMPARE(att["enp"], QString(kNikitinaEnp));
    // Both dates come from the register's 2011-11-11, not from the page's 2024-06-10 and
    // 2024-06-11.
    QCOMPARE(att["dateAttachB"], QString("2011-11-11"));
    QCOMPARE(att["doctorSince"], QString("2011-11-11"));
    QCOMPARE(att["attachMethod"], QString("1"));
    QCOMPARE(att["areaType"], QString("1"));
    QCOMPARE(att["moCode"], QString("970003"));
    QCOMPARE(att["snilsDoctor"], QString("12345678901"));
    QCOMPARE(att["moId"], QString("1.2.643.5.1.13.13.12.2.97.9703"));
    probe.widget<QCheckBox>("cb_AttSync")->setChecked(false);
}

void TestAttachTab::syncWithoutRegionalRecord()
{
    probe.widget<QCheckBox>("cb_AttSync")->setChecked(true);
    fillSingle(kUnknownEnp, "");
    probe.click("pb_AttGo");
    // An ENP missing from the regional register is refused before any federal request.
    QCOMPARE(probe.message(), QString::fromStdString(AttachTab::notInRegionalText(kUnknownEnp)));
    QCOMPARE(probe.state(), QString("IDLE"));
    QVERIFY(fake.requests().isEmpty());

    // With the register closed the person cannot be read either.
    probe.disconnectRegister();
    // With the register closed, single sync gives the list's "not connected" text.
    probe.click("pb_AttGo");
    QCOMPARE(probe.message(), QString(AttachTab::kSmevNotConnectedList));
    QCOMPARE(probe.state(), QString("IDLE"));
    QVERIFY(fake.requests().isEmpty());
    probe.widget<QCheckBox>("cb_AttSync")->setChecked(false);
}

// A person attached nowhere in the regional register has no attachment to
// copy: nothing goes to the federal register.
void TestAttachTab::syncOfPersonAttachedNowhere()
{
    probe.widget<QCheckBox>("cb_AttSync")->setChecked(true);
    fillSingle(kLebedevEnp, "");
    probe.click("pb_AttGo");
    QCOMPARE(probe.message(), QString("ENP %1: MEVRA shows no current attachment (no organisation code) \n nothing sent")
                                  .arg(kLebedevEnp));
    QCOMPARE(probe.state(), QString("IDLE"));
    QVERIFY(fake.requests().isEmpty());
    // The log line is "ENP:0 Error: text" for a failed row; a row that went through is logged with
    // 1 and empty text.
    QVERIFY(log.contains(
        QString("Attachment sync: %1:0 Error: MEVRA shows no current attachment (no organisation code)").arg(kLebedevEnp)));
    probe.widget<QCheckBox>("cb_AttSync")->setChecked(false);

    // The list in Sync mode: that row fails without a request, the others go.
    writeList(QByteArray(kLebedevEnp) + "\r\n" + kNikitinaEnp + "\r\n");
    log.clear();
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::attachAccepted()));
    probe.click("pb_AttachSync");
    QCOMPARE(probe.message(), QString("Success: 1\nFailed: 1"));
    QCOMPARE(fake.requests().size(), 1);
    QCOMPARE(attFields(fake.requests().first())["enp"], QString(kNikitinaEnp));
    QCOMPARE(log.filter("Attachment sync: "),
             (QStringList{QString("Attachment sync: %1:0 Error: MEVRA shows no current attachment (no organisation code)")
                              .arg(kLebedevEnp),
                          QString("Attachment sync: %1:1 Error:").arg(kNikitinaEnp)}));
}

void TestAttachTab::autoIdsForUnknownCode()
{
    // An unmapped code has no organisation id.
    QCOMPARE(AttachTab::moIdFor("123456"), std::string());
    // The department id takes the id's last dotted part, or the whole id when it has no dot: "777"
    // gives "777.0.777", and "" gives ".0.".
    QCOMPARE(AttachTab::moDepartmentId(""), std::string(".0."));
    QCOMPARE(AttachTab::moDepartmentId("1.2.643.97.12345"), std::string("1.2.643.97.12345.0.12345"));
    QCOMPARE(AttachTab::moDepartmentId("777"), std::string("777.0.777"));
}

// ---- list

void TestAttachTab::listAttachMode()
{
    // CR LF lines with a blank one and a final break: three ENPs, no empty one.
    writeList(QByteArray(kLebedevEnp) + "\r\n" + kIvanovEnp + "\r\n\r\n" + kNikitinaEnp + "\r\n");
    // Replies are served in list order, so the second row (Ivanov) is the one rejected.
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::attachAccepted()));
    fake.enqueue(FakeFerzlReply::ok(errorReply("Уже прикреплен").toUtf8()));
    fake.enqueue(FakeFerzlReply::ok(FakeFerzlSoap::attachAccepted()));
    // In list attach mode every ENP gets the typed code 970004 and the page's dates.
    probe.widget<QRadioButton>("rb_AAttach")->setChecked(true);
    fillSingle("", "970004");
    probe.click("pb_AttachSync");

    QCOMPARE(probe.message(), QString("Success: 2\nFailed: 1"));
    QCOMPARE(probe.state(), QString("IDLE"));
    // The page shows the chosen list file in its field.
    QCOMPARE(probe.widget<QLineEdit>("le_ALFile")->text(), dir.filePath("list.txt"));
    const QList<FakeFerzlRequest> requests = fake.requests();
    QCOMPARE(requests.size(), 3);
    QStringList enps;
    for (const FakeFerzlRequest& r : requests) {
        const QMap<QString, QString> att = attFields(r);
        enps << att["enp"];
        QCOMPARE(att["moCode"], QString("970004"));
        QCOMPARE(att["dateAttachB"], QString("2024-06-10"));
        QCOMPARE(att["doctorSince"], QString("2024-06-11"));
    }
    QCOMPARE(enps, (QStringList{kLebedevEnp, kIvanovEnp, kNikitinaEnp}));
    QCOMPARE(log.filter("Attachment sync: "),
             (QStringList{QString("Attachment sync: %1:1 Error:").arg(kLebedevEnp),
                          QString("Attachment sync: %1:0 Error:Уже прикреплен").arg(kIvanovEnp),
                          QString("Attachment sync: %1:1 Error:").arg(kNikitinaEnp)}));
    // After the run the single-mode fields hold the last ENP, and the federal register is the one
    // selected.
    QCOMPARE(probe.widget<QLineEdit>("le_AttEnp")->text(), QString(kNikitinaEnp));
    QVERIFY(probe.widget<QRadioButton>("rb_AttFerzl")->isChecked());
}

void TestAttachTab::listSyncMode()
{
    // Bare LF lines keep every digit; no final break.
    writeList(QByteArray(kNikitinaEnp) + "\n" + kUnknownEnp + "\n" + kIvanovEnp);
    QList<int> progress; // the bar's value as each request arrives
    // The handler records the bar's value as each request arrives. progress is captured by
    // reference, which holds because the handler is removed within this test.
    fake.setHandler([this, &progress](const FakeFerzlRequest&) {
        progress << probe.widget<QProgressBar>("progressBar")->value();
        return FakeFerzlReply::ok(FakeFerzlSoap::attachAccepted());
    });
    // With the list date set, dateAttachB becomes 2024-06-01 for every row, while doctorSince
    // still comes from the register.
    probe.widget<QCheckBox>("cb_ALDate")->setChecked(true);
    probe.widget<QDateEdit>("de_ALDate")->setDate(QDate(2024, 6, 1));
    probe.click("pb_AttachSync");
    fake.setHandler(nullptr);

    // The ENP the register does not know counts in neither number, and the
    // bar counts requests, not lines.
    QCOMPARE(probe.message(), QString("Success: 2\nFailed: 0"));
    // The unknown ENP sends no request, so the two requests see the values 0 and 1.
    QCOMPARE(progress, (QList<int>{0, 1}));
    const QList<FakeFerzlRequest> requests = fake.requests();
    QCOMPARE(requests.size(), 2);
    const QMap<QString, QString> first = attFields(requests.at(0)), second = attFields(requests.at(1));
    QCOMPARE(first["enp"], QString(kNikitinaEnp));
    QCOMPARE(first["dateAttachB"], QString("2024-06-01"));
    QCOMPARE(first["doctorSince"], QString("2011-11-11"));
    QCOMPARE(first["moCode"], QString("970003"));
    QCOMPARE(second["enp"], QString(kIvanovEnp));
    QCOMPARE(second["dateAttachB"], QString("2024-06-01"));
    QCOMPARE(second["doctorSince"], QString("2021-02-01"));
    QCOMPARE(second["moCode"], QString("970001"));
    QVERIFY(log.contains(QString("Attachment sync: %1:0 Error: Not found").arg(kUnknownEnp)));
}

// Every reply that is not the acceptance counts as a failure of its row.
void TestAttachTab::listNoAnswers()
{
    QByteArray list;
    QStringList expected;
    // One row of the same ENP per reply, each queued in order, so row n meets reply n.
    for (const NoAnswer& n : noAnswers()) {
        list += QByteArray(kLebedevEnp) + "\r\n";
        fake.enqueue(n.reply);
        expected << QString("Attachment sync: %1:0 Error:%2").arg(kLebedevEnp, n.text);
    }
    writeList(list);
    probe.widget<QRadioButton>("rb_AAttach")->setChecked(true);
    fillSingle("", "970004");
    probe.click("pb_AttachSync");
    // None of the replies is an acceptance, so every row counts as failed.
    QCOMPARE(probe.message(), QString("Success: 0\nFailed: %1").arg(expected.size()));
    QCOMPARE(log.filter("Attachment sync: "), expected);
    QCOMPARE(fake.requests().size(), expected.size());
}

void TestAttachTab::listRefusals()
{
    // init left no list file chosen.
    probe.click("pb_AttachSync");
    QCOMPARE(probe.message(), QString(AttachTab::kNoFile));

    // A path to a file that does not exist is refused, and the log names the path.
    probe.setListFile(dir.filePath("missing.txt"));
    probe.click("pb_AttachSync");
    QCOMPARE(probe.message(), QString(AttachTab::kFileError));
    QVERIFY(log.contains("cannot open file " + dir.filePath("missing.txt")));
    QCOMPARE(probe.state(), QString("IDLE"));

    // Attach mode gives every ENP the typed organisation: it must be a code.
    writeList(QByteArray(kLebedevEnp) + "\r\n");
    probe.widget<QRadioButton>("rb_AAttach")->setChecked(true);
    fillSingle("", "abc");
    probe.click("pb_AttachSync");
    QCOMPARE(probe.message(), QString::fromStdString(AttachTab::moCodeInvalidText("abc")));
    QCOMPARE(probe.state(), QString("IDLE"));
    QVERIFY(fake.requests().isEmpty());
    fillSingle("", "");
    probe.click("pb_AttachSync");
    QCOMPARE(probe.message(), QString(AttachTab::kMoMissing));
    QVERIFY(fake.requests().isEmpty());
    probe.widget<QRadioButton>("rb_ASync")->setChecked(true);

    // Sync mode reads each ENP from the regional register, so a closed register refuses the whole
    // list.
    writeList("9753920843000012\r\n");
    probe.disconnectRegister();
    probe.click("pb_AttachSync");
    QCOMPARE(probe.message(), QString(AttachTab::kSmevNotConnectedList));
    QVERIFY(fake.requests().isEmpty());
}

void TestAttachTab::listStops()
{
    writeList(QByteArray(kLebedevEnp) + "\r\n" + kIvanovEnp + "\r\n");
    // The closing flag stops the run before its first request.
    probe.setClosing(true);
    probe.click("pb_AttachSync");
    probe.setClosing(false);
    QVERIFY(fake.requests().isEmpty());
    QCOMPARE(probe.message(), QString()); // no summary
    // A stopped run writes no summary and leaves the state at PROCESSING, with the bar's maximum
    // set to the two rows.
    QCOMPARE(probe.state(), QString("PROCESSING"));
    QCOMPARE(probe.widget<QProgressBar>("progressBar")->maximum(), 2);
    // Restores the page's buttons, which the stopped run left as they were during processing.
    probe.w->enableButtons();
}

QTEST_MAIN(TestAttachTab)
#include "tst_attachtab.moc"
