// DN and PROF exchange files end to end: the window's buttons over files in
// ./DN and ./PROF of a working folder, the sample register behind the SQL
// Server substitute, and the "-profdn" console job of the sandbox program.
#include "app/mainwindow.h"
#include "exchange/dnprof.h"
#include "model/clock.h"
#include "model/reftables.h"
#include "support/sandboxenv.h"
#include "support/testfiles.h"
#include "support/refusingdevice.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <memory>

#include <cstdio>

struct MainWindowProbe {
    MainWindow* w;
    template <class T>
    T* widget(const char* name) const { return TestWindow::child<T>(w, name); }
    void connectRegister()
    {
        w->serverSMEV = "srz-server";
        w->connectSMEV("clerk", "secret");
    }
    void disconnectRegister() { w->disconnectSMEV(); }
    QString message() const { return w->messageBox.text(); }
    void setMessage(const QString& text) { w->messageBox.setText(text); }
    void setClosing(bool on) { w->closing = on; }
    void convertProf() { w->convertProf(); }
    QSqlDatabase smev() const { return w->dbSMEV; }
    QString state() const { return widget<QLabel>("l_state")->text(); }
};

namespace {

const QDate kToday(2024, 6, 14);

// Persons of the two insurers that take split files, and persons of theirs
// who died or whose policy ended; the sample's 7701000001 is of 97002.
const char* const kFixture = R"(
INSERT INTO people (ID, FAM, IM, DR, DS, NPOL, ENP, Q, DBEG, DEND) VALUES
    (201, 'АЛЬФИН', 'АЛЕКСЕЙ', '1980-01-01', NULL, 'A001', '9700000000000201', 97007, '2015-01-01', NULL),
    (202, 'СОГАЗОВА', 'СВЕТЛАНА', '1981-01-01', NULL, 'S001', '9700000000000202', 97009, '2015-01-01', NULL),
    (203, 'УМЕРШИЙ', 'АНДРЕЙ', '1940-01-01', '2023-01-01', 'A-DEAD', '9700000000000203', 97007, '2015-01-01', NULL),
    (204, 'БЫВШАЯ', 'СОФЬЯ', '1960-01-01', NULL, 'S-ENDED', '9700000000000204', 97009, '2015-01-01', '{today-1}'),
    (205, 'ВТОРАЯ', 'СОФЬЯ', '1990-01-01', NULL, 'S002', '9700000000000205', 97009, '2015-01-01', '{today}');
)";

QByteArray pers(const char* polis, const char* more = "")
{
    return QByteArray("<PERS><ID_PAC>") + polis + "</ID_PAC><NPOLIS>" + polis + "</NPOLIS>" + more + "</PERS>";
}

// A DN file: the header with ZAP and CODE_MO, then the given body.
QByteArray dnFile(const QByteArray& body, const char* codeMo = "970001")
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZL_LIST><ZGLV><VERSION>1.0</VERSION><ZAP>9</ZAP>"
                      "<CODE_MO>") +
           codeMo + "</CODE_MO></ZGLV>" + body + "</ZL_LIST>\n";
}

// A file in UTF-16LE with a byte-order mark.
QByteArray utf16(const QString& text)
{
    return QByteArray("\xFF\xFE", 2) + QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

// The text of the first element of that name, as a conforming XML reader
// reads the file (empty when the file is not well-formed).
QString readBack(const QByteArray& xml, const QString& tag)
{
    QXmlStreamReader reader(xml);
    QString text;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == tag && text.isNull())
            text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
    }
    return reader.hasError() ? QString() : text;
}

} // namespace

class TestDnProf : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void splitRoutesPersons();
    void splitNameRules();
    void splitBadInputs();
    void notXml_data();
    void notXml();
    void readAsXml_data();
    void readAsXml();
    void deepNesting();
    void inputTooLarge();
    void splitLookupFailure();
    void lookupDayOfEachPerson();
    void splitKeepsEarlierOutputs();
    void splitStopped();
    void profSplit();
    void notConnected();
    void statistics();
    void statisticsWithoutFiles();
    void statisticsUnwritable();
    void profTable();
    void twoInputsOneOutputName_data();
    void twoInputsOneOutputName();
    void writersReportDeviceFailures();
    void consoleJob();

private:
    void click(const char* button);
    QString log(const QString& part) const;

    QStringList lines;
    QTemporaryDir dir;
    QString work;
    QString registerPath;
    std::unique_ptr<MainWindow> window;
    MainWindowProbe probe{nullptr};
};

void TestDnProf::initTestCase()
{
    QVERIFY(TestWindow::enter(dir, QDateTime(kToday, QTime(9, 0)), &lines));
    registerPath = dir.filePath("srz.sqlite");
    QString error;
    QVERIFY2(TestWindow::useSampleRegister(registerPath, &error), qPrintable(error));
    QVERIFY2(SampleRegister::runScript(registerPath, QString::fromUtf8(kFixture), kToday, &error), qPrintable(error));

    SqlSubstitute::install();
    window = std::make_unique<MainWindow>();
    probe.w = window.get();
    probe.connectRegister();
}

// Each test works in a fresh folder of its own.
void TestDnProf::init()
{
    static int n = 0;
    work = dir.filePath(QStringLiteral("work%1").arg(++n));
    QVERIFY(QDir().mkpath(work));
    QVERIFY(QDir::setCurrent(work));
    lines.clear();
    probe.setMessage(QString());
    probe.setClosing(false);
    SqlSubstitute::clearFailures();
    SqlSubstitute::clearStatements();
    DnProf::setMaxInputBytes(0);
}

void TestDnProf::cleanupTestCase()
{
    window.reset();
    TestWindow::leave();
}

void TestDnProf::click(const char* button)
{
    QTest::mouseClick(probe.widget<QPushButton>(button), Qt::LeftButton);
}

// The first day-log line that holds part (empty when none).
QString TestDnProf::log(const QString& part) const
{
    for (const QString& l : lines)
        if (l.contains(part))
            return l;
    return QString();
}

void TestDnProf::splitRoutesPersons()
{
    // Both insurers' persons, one of 97002, one the register does not know,
    // one who died, one whose policy ended yesterday, one whose policy ends
    // today, one without NPOLIS; a comment, a processing instruction and a
    // further element on the root level.
    const QByteArray body = "<!-- comment -->" + pers("A001", "<DS>I10</DS>") + "<?pi data?>" + pers("S001") +
                            pers("7701000001") + pers("UNKNOWN") + "<EXTRA kind=\"x\"><X>y</X></EXTRA>" +
                            pers("A-DEAD") + pers("S-ENDED") + pers("S002") + "<PERS><FAM>NONE</FAM></PERS>";
    const QByteArray input = dnFile(body);
    QVERIFY(makeFile("DN/DN1.XML", input));

    click("pb_DN");

    QCOMPARE(fileBytes("DN/OUT/DN1_alpha.xml"),
             QByteArray("<PERS_LIST>\n"
                        " <ZGLV>\n  <VERSION>1.0</VERSION>\n  <ZAP>1</ZAP>\n  <CODE_MO>970001</CODE_MO>\n </ZGLV>\n"
                        " <PERS>\n  <ID_PAC>A001</ID_PAC>\n  <NPOLIS>A001</NPOLIS>\n  <DS>I10</DS>\n </PERS>\n"
                        " <EXTRA kind=\"x\">\n  <X>y</X>\n </EXTRA>\n"
                        "</PERS_LIST>\n"));
    QCOMPARE(fileBytes("DN/OUT/DN1_sogaz.xml"),
             QByteArray("<PERS_LIST>\n"
                        " <ZGLV>\n  <VERSION>1.0</VERSION>\n  <ZAP>2</ZAP>\n  <CODE_MO>970001</CODE_MO>\n </ZGLV>\n"
                        " <PERS>\n  <ID_PAC>S001</ID_PAC>\n  <NPOLIS>S001</NPOLIS>\n </PERS>\n"
                        " <EXTRA kind=\"x\">\n  <X>y</X>\n </EXTRA>\n"
                        " <PERS>\n  <ID_PAC>S002</ID_PAC>\n  <NPOLIS>S002</NPOLIS>\n </PERS>\n"
                        "</PERS_LIST>\n"));
    QCOMPARE(fileBytes("DN/DN1.XML"), input); // the input stays as it was

    // The log: tag names, the policy number before each lookup, the lookup's
    // own lines; one statement per policy number, the number bound.
    const int first = lines.indexOf("::processDN(void)");
    QVERIFY(first >= 0);
    QCOMPARE(lines.mid(first + 1, 5),
             QStringList({"ZGLV", "PERS", "A001", "::getHumanByMEVRA(std::string A001 1    )",
                          "select * from dbo.people where (NPOL='A001' )"}));
    QVERIFY(lines.contains("::getHumanByMEVRA(std::string  1    )")); // the PERS without NPOLIS
    QCOMPARE(lines.last(), QString("Files parsed: 1"));
    QCOMPARE(probe.state(), QString("IDLE"));
    QVERIFY(probe.message().isEmpty());
    const auto statements = SqlSubstitute::statements();
    QCOMPARE(statements.size(), 7);
    for (const auto& st : statements) {
        QVERIFY2(st.text.startsWith("select * from dbo.people where (NPOL="), qPrintable(st.text));
        QCOMPARE(st.values.size(), 1);
    }
    QCOMPARE(statements.first().values.first().toString(), QString("A001"));
}

void TestDnProf::splitNameRules()
{
    // The prefix's case counts, the extension's does not; blanks, quotes and
    // shell characters are just characters.
    const QByteArray input = dnFile(pers("A001"));
    const QStringList taken = {"DN2.xml", "DN1.XML", "DN x'$(touch pwned)\";&.xml"};
    const QStringList ignored = {"dn1.xml", "Dn3.xml", "DN4.txt", "XDN5.xml"};
    for (const QString& name : taken + ignored)
        QVERIFY(makeFile("DN/" + name, input));

    click("pb_DN");

    QCOMPARE(QDir("DN/OUT").entryList(QDir::Files, QDir::Name),
             QStringList({"DN x'$(touch pwned)\";&_alpha.xml", "DN x'$(touch pwned)\";&_sogaz.xml", "DN1_alpha.xml",
                          "DN1_sogaz.xml", "DN2_alpha.xml", "DN2_sogaz.xml"}));
    QVERIFY(!QFile::exists("pwned"));
    QCOMPARE(lines.last(), QString("Files parsed: 3"));
    // The sogaz file of an input without its persons: header with ZAP 0.
    QVERIFY(fileBytes("DN/OUT/DN1_sogaz.xml").contains("<ZAP>0</ZAP>"));
    QVERIFY(!fileBytes("DN/OUT/DN1_sogaz.xml").contains("<PERS>"));
}

void TestDnProf::splitBadInputs()
{
    // Windows-1251 declared in the file, UTF-8 with a byte-order mark, an
    // empty ZAP and a root that begins with a person.
    QTextCodec* cp1251 = QTextCodec::codecForName("Windows-1251");
    QVERIFY(makeFile("DN/DN1.xml",
                      "<?xml version=\"1.0\" encoding=\"windows-1251\"?><ZL_LIST><ZGLV><ZAP>3</ZAP></ZGLV>" +
                          cp1251->fromUnicode(QString::fromUtf8(pers("A001", "<FAM>ЁЛКИН</FAM>"))) +
                          "</ZL_LIST>"));
    QVERIFY(makeFile("DN/DN2.xml", "\xEF\xBB\xBF<ZL_LIST><ZGLV><ZAP/></ZGLV>" + pers("S001") + "</ZL_LIST>"));
    QVERIFY(makeFile("DN/DN3.xml", "<ZL_LIST>" + pers("A001") + "<ZGLV><ZAP>5</ZAP></ZGLV></ZL_LIST>"));
    // Inputs that are not XML, break off, or are empty: logged and skipped.
    QVERIFY(makeFile("DN/DN4.xml", "DN;not;xml\n"));
    QVERIFY(makeFile("DN/DN5.xml", dnFile(pers("A001")).left(60)));
    QVERIFY(makeFile("DN/DN6.xml", ""));

    click("pb_DN");

    QVERIFY(QString::fromUtf8(fileBytes("DN/OUT/DN1_alpha.xml")).contains("<FAM>ЁЛКИН</FAM>"));
    QVERIFY(fileBytes("DN/OUT/DN1_alpha.xml").contains("<ZAP>1</ZAP>"));
    QVERIFY(fileBytes("DN/OUT/DN2_sogaz.xml").contains("<ZAP/>"));
    QVERIFY(fileBytes("DN/OUT/DN2_sogaz.xml").contains("<NPOLIS>S001</NPOLIS>"));
    // The alpha file begins with the person: its ZAP is left alone; the
    // sogaz file begins with the header, whose ZAP is 0.
    QVERIFY(fileBytes("DN/OUT/DN3_alpha.xml").contains("<ZAP>5</ZAP>"));
    QVERIFY(fileBytes("DN/OUT/DN3_sogaz.xml").contains("<ZAP>0</ZAP>"));
    for (const char* name : {"DN4", "DN5", "DN6"}) {
        QVERIFY(log(QStringLiteral("Error parsing xml content: ./DN/%1.xml: ").arg(name)).contains(" (line "));
        QVERIFY(!QFile::exists(QStringLiteral("DN/OUT/%1_alpha.xml").arg(name)));
    }
    QCOMPARE(fileBytes("DN/DN4.xml"), QByteArray("DN;not;xml\n"));
    QVERIFY(lines.contains("Files parsed: 3"));
    QCOMPARE(probe.message(), QString("DN files parsed: 3\nFiles failed: 3 (see the day log)"));
    QCOMPARE(probe.state(), QString("IDLE"));

    // An input that cannot be opened is said: here it goes between the
    // listing and the reading.
    lines.clear();
    DnProf::Hooks hooks;
    hooks.setMaximum = [](int) { QFile::remove("DN/DN1.xml"); };
    const DnProf::Outcome outcome = DnProf::splitFolder(
        DnProf::Kind::DN, [](const std::string&) { return DnProf::InsurerLookup::Answer{true, 0, {}}; }, hooks);
    QVERIFY(lines.contains("cannot open file ./DN/DN1.xml"));
    QCOMPARE(outcome.parsed, 2);
    QCOMPARE(outcome.failed, 4);
}

void TestDnProf::notXml_data()
{
    QTest::addColumn<QByteArray>("input"); // its fault on line 3
    QTest::addColumn<QString>("reason");
    const QByteArray head = "<ZL_LIST><ZGLV><ZAP>1</ZAP><CODE_MO>970001</CODE_MO></ZGLV>\n";
    const QByteArray utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + head;
    const auto person = [](const QByteArray& fam, const QByteArray& ds) {
        return "<PERS><NPOLIS>A001</NPOLIS><FAM>" + fam + "</FAM><DS>" + ds + "</DS><PRVS>76</PRVS></PERS></ZL_LIST>\n";
    };
    QTest::newRow("&#1; in a DS value") << utf8 + person("ALPHA", "I10&#1;") << "Invalid character reference.";
    QTest::newRow("raw 0x01") << utf8 + person("ALPHA", "I10\x01") << "character U+0001, which XML does not allow";
    QTest::newRow("&#11;") << utf8 + person("ALPHA", "I10&#11;") << "Invalid character reference.";
    QTest::newRow("Windows-1251 without a declaration")
        << "<!-- no declaration -->\n" + head + person("\xC8\xC2\xC0\xCD\xCE\xC2", "I10")
        << "bytes that are not valid UTF-8";
    QTest::newRow("0xFF in a file declared UTF-8") << utf8 + person("\xFF" "ALPHA", "I10")
                                                     << "bytes that are not valid UTF-8";
    // What the reader would pass over by itself.
    QTest::newRow("lone surrogate in UTF-16")
        << utf16(QString::fromUtf8("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + head)
                 + QString::fromUtf8(person("A" + QByteArray(1, '#') + "B", "I10")).replace('#', QChar(0xD800)))
        << "character U+D800, which XML does not allow";
    QTest::newRow("byte outside a declared US-ASCII")
        << "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>\n" + head + person("\xE9", "I10")
        << "bytes that are not valid US-ASCII";
    // Bytes a Windows code page leaves undefined: Qt reads them as C1
    // controls (or, for windows-1253's 0xAA, as U+00AA).
    const auto declared = [&head](const char* encoding) {
        return "<?xml version=\"1.0\" encoding=\"" + QByteArray(encoding) + "\"?>\n" + head;
    };
    QTest::newRow("windows-1251 0x98 in a surname")
        << declared("windows-1251") + person("\xC8\x98\xC0\xCD", "I10") << "bytes that are not valid windows-1251";
    QTest::newRow("windows-1252 0x81") << declared("windows-1252") + person("M\x81LLER", "I10")
                                       << "bytes that are not valid windows-1252";
    QTest::newRow("windows-1253 0xAA") << declared("windows-1253") + person("\xC1\xAA", "I10")
                                       << "bytes that are not valid windows-1253";
    QTest::newRow("undeclared entity") << utf8 + person("&alpha;", "I10") << "Entity 'alpha' not declared.";
    QTest::newRow("processing instruction named with a character a name cannot hold")
        << utf8 + person("IV<?pi`d?>", "I10") << "pi`d is an invalid processing instruction name.";
    QTest::newRow("attribute named with a character a name cannot hold")
        << utf8 + person("IV<X k`b=\"1\"/>", "I10") << "k`b is an invalid attribute name.";
    QTest::newRow("undeclared entity, outside document type")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE ZL_LIST SYSTEM \"zl.dtd\">\n" + head
               + person("IV&alpha;", "I10")
        << "Entity 'alpha' not declared.";
}

// An input that is not XML gets no output of any job and counts as failed;
// the log line says why and where; the other input of the folder goes on.
void TestDnProf::notXml()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, reason);
    const QByteArray good = dnFile(pers("A001", "<DS>I10</DS><PRVS>76</PRVS>"));
    const auto refused = [this, &reason](const QString& path) {
        return log("Error parsing xml content: " + path + ": ")
            .startsWith("Error parsing xml content: " + path + ": " + reason + " (line 3, column ");
    };

    QVERIFY(makeFile("DN/DNa.xml", input));
    QVERIFY(makeFile("DN/DNb.xml", good));
    click("pb_DN");
    QVERIFY(!QFile::exists("DN/OUT/DNa_alpha.xml"));
    QVERIFY(!QFile::exists("DN/OUT/DNa_sogaz.xml"));
    QVERIFY(fileBytes("DN/OUT/DNb_alpha.xml").contains("<NPOLIS>A001</NPOLIS>"));
    QVERIFY2(refused("./DN/DNa.xml"), qPrintable(lines.join('\n')));
    QVERIFY(lines.contains("Files parsed: 1"));
    QCOMPARE(probe.message(), QString("DN files parsed: 1\nFiles failed: 1 (see the day log)"));

    lines.clear();
    click("pb_DNStat");
    QCOMPARE(QString::fromUtf8(fileBytes("DN_Stat.csv")), QString("MO;Код МКБ;PRVS;Количество;\n970001;I10;76;1;\n"));
    QVERIFY2(refused("./DN/DNa.xml"), qPrintable(lines.join('\n')));
    QCOMPARE(lines.last(), QString("Files parsed: 1"));

    QVERIFY(makeFile("PROF/PROFa.xml", input));
    QVERIFY(makeFile("PROF/PROFb.xml", good));
    lines.clear();
    click("pb_PROF");
    QCOMPARE(QDir("PROF/OUT").entryList(QDir::Files), QStringList({"PROFb_alpha.xml", "PROFb_sogaz.xml"}));
    QVERIFY2(refused("./PROF/PROFa.xml"), qPrintable(lines.join('\n')));
    QCOMPARE(probe.message(), QString("PROF files parsed: 1\nFiles failed: 1 (see the day log)"));

    lines.clear();
    probe.convertProf();
    QVERIFY(!QFile::exists("PROF/OUT/PROFa.csv"));
    QCOMPARE(fileBytes("PROF/OUT/PROFb.csv"), QByteArray("A001;;0;A001;;;;;;0;970001;7;2021;;;;00.00.0000;\n"));
    QVERIFY2(refused("./PROF/PROFa.xml"), qPrintable(lines.join('\n')));
    QVERIFY(lines.contains("Files parsed: 1"));
    QCOMPARE(QFileInfo("PROF/PROFa.xml").size(), qint64(input.size())); // the input stays
}

void TestDnProf::readAsXml_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("alpha"); // the split's alpha output
    QTest::addColumn<QString>("fam");      // FAM as XML reads the output
    const QString body = QString::fromUtf8("<ZL_LIST><ZGLV><ZAP>7</ZAP></ZGLV><PERS><NPOLIS>A001</NPOLIS>"
                                           "<FAM>ЁЛКИН</FAM><IM>&#xFFFD;</IM></PERS></ZL_LIST>");
    const QByteArray split = "<PERS_LIST>\n <ZGLV>\n  <ZAP>1</ZAP>\n </ZGLV>\n <PERS>\n  <NPOLIS>A001</NPOLIS>\n"
                             "  <FAM>ЁЛКИН</FAM>\n  <IM>\xEF\xBF\xBD</IM>\n </PERS>\n</PERS_LIST>\n";
    // XML reads CR LF and a lone CR as LF, and each of them in an attribute
    // value as a blank; a CR written as a reference stays.
    QTest::newRow("CR LF inside values")
        << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ZL_LIST>\r\n<ZGLV><ZAP>7</ZAP></ZGLV>\r\n"
                      "<PERS kind=\"p\r\nq\"><NPOLIS>A001</NPOLIS><FAM>A\r\nB</FAM><IM>C\rD</IM><OT>E&#13;F</OT>"
                      "</PERS>\r\n</ZL_LIST>\r\n")
        << QByteArray("<PERS_LIST>\n <ZGLV>\n  <ZAP>1</ZAP>\n </ZGLV>\n <PERS kind=\"p q\">\n  <NPOLIS>A001</NPOLIS>\n"
                      "  <FAM>A\nB</FAM>\n  <IM>C\nD</IM>\n  <OT>E&#xd;F</OT>\n </PERS>\n</PERS_LIST>\n")
        << "A\nB";
    // Inputs that are XML, split as they always were.
    QTest::newRow("Windows-1251 declared")
        << "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n"
               + QTextCodec::codecForName("Windows-1251")->fromUnicode(body)
        << split << "ЁЛКИН";
    QTest::newRow("UTF-8 with a byte-order mark") << "\xEF\xBB\xBF" + body.toUtf8() << split << "ЁЛКИН";
    QTest::newRow("UTF-16") << utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + body) << split << "ЁЛКИН";
    QTest::newRow("UTF-16 without a declaration") << utf16(body) << split << "ЁЛКИН";
    QTest::newRow("CR LF line ends") << QString(body).replace("><", ">\r\n<").toUtf8() << split << "ЁЛКИН";
    QTest::newRow("U+FFFD written in UTF-8")
        << QString(body).replace("&#xFFFD;", QChar(0xFFFD)).toUtf8() << split << "ЁЛКИН";
    // A value of blanks that are not XML white space is text like any other.
    QTest::newRow("a value of a no-break space")
        << QString(body).replace("&#xFFFD;", "&#xA0;").toUtf8()
        << QByteArray(split).replace("\xEF\xBF\xBD", "\xC2\xA0") << "ЁЛКИН";
}

void TestDnProf::readAsXml()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, alpha);
    QFETCH(QString, fam);
    QVERIFY(makeFile("DN/DN1.xml", input));
    click("pb_DN");
    QCOMPARE(fileBytes("DN/OUT/DN1_alpha.xml"), alpha);
    QVERIFY(lines.contains("Files parsed: 1"));
    QCOMPARE(readBack(alpha, "FAM"), fam);
}

void TestDnProf::deepNesting()
{
    // Reading the document and walking it take one call per level: a file
    // nested deeper than any exchange file is refused before it is built.
    const auto nested = [](int depth) { // the DS element lies at that depth
        return "<ZL_LIST><ZGLV><CODE_MO>1</CODE_MO></ZGLV><PERS>" + QByteArray("<a>").repeated(depth - 3)
            + "<DS>I10</DS>" + QByteArray("</a>").repeated(depth - 3) + "</PERS></ZL_LIST>";
    };
    QDomDocument doc;
    QString error;
    QVERIFY2(DnProf::parse(nested(DnProf::kMaxDepth), doc, &error), qPrintable(error));
    DnProf::DnStatistics statistics;
    QVERIFY(statistics.addDocument(doc, {}));
    QCOMPARE(statistics.records().size(), size_t(1));
    QCOMPARE(statistics.records().front().DS, std::string("I10"));
    for (int depth : {DnProf::kMaxDepth + 1, 200000}) {
        QVERIFY(!DnProf::parse(nested(depth), doc, &error));
        QVERIFY2(error.startsWith("elements nested deeper than 1000 levels (line 1, column "), qPrintable(error));
        QVERIFY(doc.isNull());
    }
}

// A file larger than the reader can hold is refused for its size before it
// is read, counted as failed, and the other files of every job are done.
void TestDnProf::inputTooLarge()
{
    const QByteArray good = dnFile(pers("A001", "<DS>I10</DS><PRVS>76</PRVS>"));
    const QByteArray large = dnFile(pers("A002", ("<DS>E11</DS><PRVS>76</PRVS>" + QByteArray(4000, ' ')).constData()));
    const qint64 limit = good.size() + 100;
    DnProf::setMaxInputBytes(limit);
    const auto refused = [&](const QString& path) {
        return lines.contains(QStringLiteral("Cannot read %1: the file holds %2 bytes, more than the reader can "
                                             "hold (at most %3 bytes)")
                                  .arg(path)
                                  .arg(large.size())
                                  .arg(limit));
    };
    QVERIFY(makeFile("DN/DNa.xml", large));
    QVERIFY(makeFile("DN/DNb.xml", good));
    QVERIFY(makeFile("PROF/PROFa.xml", large));
    QVERIFY(makeFile("PROF/PROFb.xml", good));

    click("pb_DN");
    QCOMPARE(QDir("DN/OUT").entryList(QDir::Files), QStringList({"DNb_alpha.xml", "DNb_sogaz.xml"}));
    QVERIFY2(refused("./DN/DNa.xml"), qPrintable(lines.join('\n')));
    QCOMPARE(probe.message(), QString("DN files parsed: 1\nFiles failed: 1 (see the day log)"));

    lines.clear();
    click("pb_DNStat");
    QCOMPARE(QString::fromUtf8(fileBytes("DN_Stat.csv")), QString("MO;Код МКБ;PRVS;Количество;\n970001;I10;76;1;\n"));
    QVERIFY2(refused("./DN/DNa.xml"), qPrintable(lines.join('\n')));

    lines.clear();
    click("pb_PROF");
    QCOMPARE(QDir("PROF/OUT").entryList(QDir::Files), QStringList({"PROFb_alpha.xml", "PROFb_sogaz.xml"}));
    QVERIFY2(refused("./PROF/PROFa.xml"), qPrintable(lines.join('\n')));

    lines.clear();
    probe.convertProf();
    QVERIFY(QFile::exists("PROF/OUT/PROFb.csv"));
    QVERIFY(!QFile::exists("PROF/OUT/PROFa.csv"));
    QVERIFY2(refused("./PROF/PROFa.xml"), qPrintable(lines.join('\n')));
    QCOMPARE(fileBytes("PROF/PROFa.xml"), large); // the input stays

    // At the limit a file is read.
    DnProf::setMaxInputBytes(large.size());
    lines.clear();
    click("pb_DNStat");
    QCOMPARE(QString::fromUtf8(fileBytes("DN_Stat.csv")),
             QString("MO;Код МКБ;PRVS;Количество;\n970001;E11;76;1;\n970001;I10;76;1;\n"));
    DnProf::setMaxInputBytes(0);
    QCOMPARE(DnProf::maxInputBytes(), DnProf::kMaxInputBytes);
}

void TestDnProf::splitLookupFailure()
{
    QVERIFY(makeFile("DN/DN1.xml", dnFile(pers("A001") + pers("S001"))));
    QVERIFY(makeFile("DN/DN2.xml", dnFile(pers("S001"))));
    QVERIFY(makeFile("DN/OUT/DN1_alpha.xml", "earlier alpha"));
    // The first lookup (of the first file) fails.
    SqlSubstitute::failStatements(QStringLiteral("NPOL"), 1, QStringLiteral("Deadlock victim."), QStringLiteral("1205"));

    click("pb_DN");

    QCOMPARE(fileBytes("DN/OUT/DN1_alpha.xml"), QByteArray("earlier alpha"));
    QVERIFY(!QFile::exists("DN/OUT/DN1_sogaz.xml"));
    QVERIFY(lines.contains("Insurer lookup failed for ./DN/DN1.xml: Deadlock victim."));
    QVERIFY(log("Error retrive people info: 1205 Deadlock victim.").size() > 0);
    QVERIFY(fileBytes("DN/OUT/DN2_sogaz.xml").contains("<NPOLIS>S001</NPOLIS>"));
    QVERIFY(lines.contains("Files parsed: 1"));
    QCOMPARE(probe.message(), QString("DN files parsed: 1\nFiles failed: 1 (see the day log)"));
    QCOMPARE(probe.state(), QString("IDLE"));
}

// A run that goes past midnight: a policy that ends on the first day is no
// longer in force for the lookups made on the next.
void TestDnProf::lookupDayOfEachPerson()
{
    DnProf::InsurerLookup lookup(probe.smev());
    QCOMPARE(lookup.find("S002").code, 97009);
    Clock::setFixed(QDateTime(kToday.addDays(1), QTime(0, 1)));
    const int nextDay = lookup.find("S002").code;
    Clock::setFixed(QDateTime(kToday, QTime(9, 0)));
    QCOMPARE(nextDay, 0);
}

void TestDnProf::splitKeepsEarlierOutputs()
{
    // The sogaz output cannot be replaced (a folder stands in its place): the
    // alpha output of the same input keeps its earlier content as well.
    QVERIFY(makeFile("DN/DN1.xml", dnFile(pers("A001") + pers("S001"))));
    QVERIFY(makeFile("DN/OUT/DN1_alpha.xml", "earlier alpha"));
    QVERIFY(QDir().mkpath("DN/OUT/DN1_sogaz.xml"));

    click("pb_DN");

    QCOMPARE(fileBytes("DN/OUT/DN1_alpha.xml"), QByteArray("earlier alpha"));
    QVERIFY2(log("Cannot write ").contains("DN1_sogaz.xml"), qPrintable(lines.join('\n')));
    QVERIFY(lines.contains("Files parsed: 0"));
    QCOMPARE(probe.message(), QString("DN files parsed: 0\nFiles failed: 1 (see the day log)"));
}

void TestDnProf::splitStopped()
{
    QVERIFY(makeFile("DN/DN1.xml", dnFile(pers("A001") + pers("S001"))));
    QVERIFY(makeFile("DN/OUT/DN1_alpha.xml", "earlier alpha"));

    // Through the window: the window is closing; the run stops before the
    // first element, leaves the outputs and busy mode.
    probe.setClosing(true);
    click("pb_DN");
    probe.setClosing(false);
    QCOMPARE(fileBytes("DN/OUT/DN1_alpha.xml"), QByteArray("earlier alpha"));
    QVERIFY(!QFile::exists("DN/OUT/DN1_sogaz.xml"));
    QVERIFY(!lines.contains("Files parsed: 0"));
    QCOMPARE(probe.state(), QString("IDLE"));
    QVERIFY(probe.widget<QPushButton>("pb_DN")->isEnabled());

    // Half-way through an input: nothing of it is written.
    int asked = 0;
    DnProf::Hooks hooks;
    hooks.stop = [&asked] { return ++asked > 2; };
    const DnProf::Outcome outcome =
        DnProf::splitFolder(DnProf::Kind::DN, [](const std::string&) { return DnProf::InsurerLookup::Answer{true, 97007, {}}; },
                            hooks);
    QCOMPARE(outcome.status, DnProf::Outcome::Stopped);
    QCOMPARE(outcome.parsed, 0);
    QCOMPARE(fileBytes("DN/OUT/DN1_alpha.xml"), QByteArray("earlier alpha"));
    QCOMPARE(QDir("DN/OUT").entryList(QDir::Files | QDir::Hidden), QStringList({"DN1_alpha.xml"}));
}

void TestDnProf::profSplit()
{
    QVERIFY(makeFile("PROF/PROF1.xml", dnFile(pers("A001") + pers("S001"))));
    QVERIFY(makeFile("PROF/DN1.xml", dnFile(pers("A001"))));
    click("pb_PROF");

    QVERIFY(fileBytes("PROF/OUT/PROF1_alpha.xml").contains("<NPOLIS>A001</NPOLIS>"));
    QVERIFY(fileBytes("PROF/OUT/PROF1_sogaz.xml").contains("<NPOLIS>S001</NPOLIS>"));
    QVERIFY(!QFile::exists("PROF/OUT/DN1_alpha.xml"));
    QVERIFY(QDir("DN/OUT").exists() == false);
    // No tag names or policy numbers of its own; "Count", and an empty line last.
    const int first = lines.indexOf("::processPROF(void)");
    QCOMPARE(lines.mid(first + 1, 3),
             QStringList({"Count: 1", "::getHumanByMEVRA(std::string A001 1    )",
                          "select * from dbo.people where (NPOL='A001' )"}));
    QCOMPARE(lines.mid(lines.size() - 2), QStringList({"Files parsed: 1", ""}));
}

void TestDnProf::notConnected()
{
    probe.disconnectRegister();
    for (const char* button : {"pb_DN", "pb_PROF"}) {
        click(button);
        QCOMPARE(probe.message(), QString("SMEV DB is not connected \n so impossible to detect SMO"));
    }
    probe.setMessage(QString());
    probe.convertProf();
    QCOMPARE(probe.message(), QString("SMEV DB is not connected \n so impossible to detect SMO"));
    QVERIFY(!QDir("DN").exists());
    QVERIFY(!QDir("PROF").exists());
    probe.connectRegister();
}

void TestDnProf::statistics()
{
    // Two DS with one PRVS; a root-level CODE_MO switching the organisation;
    // diagnoses that differ in case only; a PERS without DS; a second file
    // under its own organisation; a broken file.
    QVERIFY(makeFile("DN/DN1.xml",
                      dnFile("<PERS><DS>I10</DS><DS>E11</DS><PRVS>76</PRVS></PERS>"
                             "<PERS><DISP><DS>I10</DS><PRVS>76</PRVS></DISP></PERS>"
                             "<PERS><NPOLIS>X</NPOLIS></PERS>"
                             "<CODE_MO>970002</CODE_MO>"
                             "<PERS><DS>I10</DS><PRVS>76</PRVS></PERS>"
                             "<PERS><DS>e11</DS><PRVS>76</PRVS></PERS>")));
    QVERIFY(makeFile("DN/DN2.xml", dnFile("<PERS><DS>E11</DS><PRVS>76</PRVS></PERS>"
                                           "<PERS><DS>I10</DS><PRVS>76</PRVS></PERS>")));
    QVERIFY(makeFile("DN/DN3.xml", "<broken"));
    QVERIFY(makeFile("DN/dn9.xml", dnFile("<PERS><DS>Z00</DS></PERS>")));

    click("pb_DNStat");

    QCOMPARE(QString::fromUtf8(fileBytes("DN_Stat.csv")),
             QString("MO;Код МКБ;PRVS;Количество;\n"
                     "970001;I10;76;3;\n"
                     "970001;E11;;1;\n"
                     "970002;I10;76;1;\n"
                     "970002;e11;76;1;\n"
                     "970001;E11;76;1;\n"));
    // Broken files are in the day log only; the message is the usual one.
    QCOMPARE(probe.message(), QString("Done!\nCheck DN_Stat.csv"));
    QCOMPARE(lines.last(), QString("Files parsed: 2"));
    QCOMPARE(log("Error parsing xml content: ./DN/DN3.xml"),
             QString("Error parsing xml content: ./DN/DN3.xml: Premature end of document. (line 1, column 7)"));
    QVERIFY(lines.contains("Files parsed: 2"));
    QCOMPARE(probe.state(), QString("IDLE"));
}

void TestDnProf::statisticsWithoutFiles()
{
    click("pb_DNStat");
    QCOMPARE(QString::fromUtf8(fileBytes("DN_Stat.csv")), QString("MO;Код МКБ;PRVS;Количество;\n"));
    QCOMPARE(probe.message(), QString("Done!\nCheck DN_Stat.csv"));
    QVERIFY(QDir("DN/OUT").exists());
    QCOMPARE(lines.first(), QString("::processDNStat(void)"));
    QCOMPARE(lines.last(), QString("Files parsed: 0"));

    // A large file: counting stays linear (a hash index, not a search).
    DnProf::DnStatistics stats;
    for (int i = 0; i < 200000; ++i)
        stats.add("970001", "D" + std::to_string(i % 50000), "76");
    QCOMPARE(stats.records().size(), size_t(50000));
    QCOMPARE(stats.records().front().count, 4);
    QCOMPARE(stats.records().back().DS, std::string("D49999"));
}

void TestDnProf::statisticsUnwritable()
{
    QVERIFY(makeFile("DN/DN1.xml", dnFile("<PERS><DS>I10</DS><PRVS>76</PRVS></PERS>")));
    QVERIFY(QDir().mkpath("DN_Stat.csv"));
    click("pb_DNStat");
    QVERIFY2(probe.message().startsWith("Cannot write DN_Stat.csv: "), qPrintable(probe.message()));
    QVERIFY(probe.message().size() > QString("Cannot write DN_Stat.csv: ").size());
    QCOMPARE(probe.state(), QString("IDLE"));

    // Stopped: nothing is written.
    QVERIFY(QDir().rmdir("DN_Stat.csv"));
    probe.setClosing(true);
    click("pb_DNStat");
    probe.setClosing(false);
    QVERIFY(!QFile::exists("DN_Stat.csv"));
}

void TestDnProf::profTable()
{
    const int tableSize = int(mSmoIdCode.size());
    QTextCodec* cp1251 = QTextCodec::codecForName("Windows-1251");
    const QByteArray full = "<ID_PAC>77</ID_PAC><VPOLIS>3</VPOLIS><NPOLIS>A001</NPOLIS><FAM>АЛЬФИН</FAM>"
                            "<IM>АЛЕКСЕЙ</IM><OT>ПЕТРОВИЧ</OT><DR>1980-01-01</DR><W>1</W><DISP>ДВ4</DISP>"
                            "<MONTH>5</MONTH><DISP_KV>2</DISP_KV><SNILS_VR>12345678901</SNILS_VR>";
    QVERIFY(makeFile("PROF/PROF1.txt",
                      dnFile("<PERS>" + full + "</PERS>" + pers("S001") + pers("7701000001") + pers("UNKNOWN"),
                             "0970001")));
    QVERIFY(makeFile("PROF/PROF2.xml", "<PERS_LIST><broken>"));
    QVERIFY(makeFile("PROF/PROF3.xml", dnFile(pers("A001"), "not a number")));
    QVERIFY(makeFile("PROF/OUT/PROF2.csv", "earlier"));

    probe.convertProf();

    QCOMPARE(fileBytes("PROF/OUT/PROF1.csv"),
             cp1251->fromUnicode("77;3;0;A001;АЛЬФИН;АЛЕКСЕЙ;ПЕТРОВИЧ;1980-01-01;1;0;970001;7;2021;2;5;ДВ4;00.00.0000;"
                                 "12345678901\n"
                                 "S001;;0;S001;;;;;;0;970001;10;2021;;;;00.00.0000;\n"
                                 "7701000001;;0;7701000001;;;;;;0;970001;9;2021;;;;00.00.0000;\n"
                                 "UNKNOWN;;0;UNKNOWN;;;;;;0;970001;0;2021;;;;00.00.0000;\n"));
    // A broken file is logged and the conversion goes on with the next.
    QVERIFY(log("Error parsing xml content: ./PROF/PROF2.xml: ").size() > 0);
    QCOMPARE(fileBytes("PROF/OUT/PROF2.csv"), QByteArray("earlier"));
    QCOMPARE(fileBytes("PROF/OUT/PROF3.csv"), QByteArray("A001;;0;A001;;;;;;0;0;7;2021;;;;00.00.0000;\n"));
    QCOMPARE(lines.first(), QString("::convertPROF(void)"));
    QCOMPARE(lines.mid(lines.size() - 3), QStringList({"Files parsed: 2", "", "Files failed: 1 (see the day log)"}));
    QCOMPARE(int(mSmoIdCode.size()), tableSize); // the lookup adds nothing
    QCOMPARE(probe.state(), QString("IDLE"));

    // A failed lookup leaves that file's earlier table as it was.
    QVERIFY(QFile::remove("PROF/PROF2.xml"));
    QVERIFY(QFile::remove("PROF/PROF3.xml"));
    lines.clear();
    SqlSubstitute::failStatements(QStringLiteral("NPOL"), 1);
    probe.convertProf();
    QVERIFY(log("Insurer lookup failed for ./PROF/PROF1.txt: ").size() > 0);
    QCOMPARE(fileBytes("PROF/OUT/PROF1.csv").left(3), QByteArray("77;"));
}

void TestDnProf::twoInputsOneOutputName_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("first");  // the input that keeps the output
    QTest::addColumn<QString>("second"); // the input refused
    QTest::addColumn<QString>("output"); // under the folder's OUT
    QTest::addColumn<QString>("third");  // an input with an output of its own
    QTest::addColumn<QString>("message");
    // Inputs are taken in name order with letter case ignored, the upper
    // case first among names that differ only in case.
    QTest::newRow("DN, extensions differ in case")
        << "pb_DN" << "DN2.XML" << "DN2.xml" << "DN2_alpha.xml" << "DN3.xml" << "DN files parsed: 2\n";
    QTest::newRow("DN, stems differ in case")
        << "pb_DN" << "DNA.xml" << "DNa.xml" << "DNA_alpha.xml" << "DN3.xml" << "DN files parsed: 2\n";
    QTest::newRow("PROF split") << "pb_PROF" << "PROF1.XML" << "PROF1.xml" << "PROF1_alpha.xml" << "PROF3.xml"
                                << "PROF files parsed: 2\n";
    QTest::newRow("PROF table, other extension")
        << "convertProf" << "PROF1.txt" << "PROF1.xml" << "PROF1.csv" << "PROF3.xml" << "PROF files converted: 2\n";
    QTest::newRow("PROF table, case only")
        << "convertProf" << "PROF1.TXT" << "PROF1.tXt" << "PROF1.csv" << "PROF3.xml" << "PROF files converted: 2\n";
}

// Two inputs whose outputs would have one name (on a share that ignores
// letter case): the first is written, the second is refused and kept, and
// the run counts it as failed.
void TestDnProf::twoInputsOneOutputName()
{
    QFETCH(QString, job);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, output);
    QFETCH(QString, third);
    QFETCH(QString, message);
    const QString folder = job == "pb_DN" ? "DN" : "PROF";
    const QByteArray firstInput = dnFile(pers("A001", "<FAM>FIRST</FAM>"));
    const QByteArray secondInput = dnFile(pers("A001", "<FAM>SECOND</FAM>"));
    QVERIFY(makeFile(folder + "/" + second, secondInput));
    QVERIFY(makeFile(folder + "/" + first, firstInput));
    QVERIFY(makeFile(folder + "/" + third, dnFile(pers("S001"))));

    if (job == "convertProf")
        probe.convertProf();
    else
        click(job.toLatin1().constData());

    // One file of that name, the first input's.
    const QStringList outputs = QDir(folder + "/OUT").entryList(QDir::Files);
    QCOMPARE(outputs.filter(output, Qt::CaseInsensitive), QStringList{output});
    QVERIFY2(fileBytes(folder + "/OUT/" + output).contains("FIRST"), fileBytes(folder + "/OUT/" + output).constData());
    QVERIFY(!fileBytes(folder + "/OUT/" + output).contains("SECOND"));
    QCOMPARE(outputs.size(), job == "convertProf" ? 2 : 4); // the third input's too
    QCOMPARE(fileBytes(folder + "/" + second), secondInput);
    // The line names the refused output as the second input would have named it.
    const QString refused = second.left(second.size() - 4) + output.mid(first.size() - 4);
    QCOMPARE(log("Cannot write file "),
             QStringLiteral("Cannot write file %1: inputs \"./%2/%3\" and \"./%2/%4\" give the same file name")
                 .arg(QDir(folder + "/OUT").absoluteFilePath(refused), folder, first, second));
    QCOMPARE(probe.message(), message + "Files failed: 1 (see the day log)");
    QVERIFY(lines.contains("Files parsed: 2"));
    QCOMPARE(probe.state(), QString("IDLE"));
}

void TestDnProf::writersReportDeviceFailures()
{
    QDomDocument doc;
    QVERIFY(DnProf::parse(dnFile(pers("A001") + pers("S001")), doc));
    DnProf::Split split;
    QString error;
    bool stopped = false;
    QVERIFY(DnProf::splitDocument(
        doc, [](const std::string& p) { return DnProf::InsurerLookup::Answer{true, p == "A001" ? 97007 : 97009, {}}; },
        false, {}, split, &error, &stopped));
    QCOMPARE(split.alphaCount, 1);
    QBuffer whole;
    whole.open(QIODevice::WriteOnly);
    QVERIFY(DnProf::writeSplit(whole, split.alpha));
    for (qint64 limit : {qint64(0), qint64(10), whole.size() - 1}) {
        RefusingDevice device(limit, QStringLiteral("disk full"));
        QVERIFY2(!DnProf::writeSplit(device, split.alpha), qPrintable(QString::number(limit)));
    }

    std::vector<DNStatRecord> records(3000, DNStatRecord{"970001", "76", 1, "I10"});
    RefusingDevice statDevice(1000, QStringLiteral("disk full"));
    QVERIFY(!DnProf::writeStatCsv(statDevice, records));

    RefusingDevice csvDevice(30, QStringLiteral("disk full"));
    QVERIFY(!DnProf::writeProfCsv(
        csvDevice, doc, [](const std::string&) { return DnProf::InsurerLookup::Answer{true, 0, {}}; }, {}, &error));
    QCOMPARE(error, QString("disk full"));

    // A value XML cannot carry is not written: no file holds it.
    QDomDocument unsafe;
    QDomElement list = unsafe.createElement("PERS_LIST");
    QDomElement fam = unsafe.createElement("FAM");
    fam.appendChild(unsafe.createTextNode(QString::fromUtf8("I10\x01")));
    list.appendChild(fam);
    unsafe.appendChild(list);
    QBuffer none;
    none.open(QIODevice::WriteOnly);
    QVERIFY(!DnProf::writeSplit(none, unsafe));
    QCOMPARE(none.size(), qint64(0));
    QVERIFY(!DnProf::saveSplit("alpha.xml", split.alpha, "sogaz.xml", unsafe, &error));
    QCOMPARE(error, QStringLiteral("Cannot write sogaz.xml: the text holds character U+0001, which XML does not allow"));
    QVERIFY(!QFile::exists("alpha.xml"));
    QVERIFY(!QFile::exists("sogaz.xml"));

    QString parseError;
    QVERIFY(!DnProf::parse(QByteArray("<a><b></a>"), doc, &parseError));
    QVERIFY(!parseError.isEmpty());
}

// "-profdn" runs the PROF split and then the DN split in the sandbox program,
// and ends with 1.
void TestDnProf::consoleJob()
{
    const QString sandbox = QStringLiteral(REGTOOLS_BUILD_DIR "/regtools-sandbox");
    QVERIFY2(QFileInfo::exists(sandbox), "build regtools-sandbox first");
    QVERIFY(QDir().mkpath("bin"));
    QVERIFY(QFile::copy(sandbox, "bin/regtools-sandbox"));
    QVERIFY(makeFile("bin/config.ini", "[%General]\nServerSMEV=srz-server\nUser=clerk\npwd=" +
                                            TestWindow::savedPassword("clerk", "secret").toLatin1() + "\n"));
    QVERIFY(makeFile("run/DN/DN1.xml", dnFile(pers("A001") + pers("S001"))));
    QVERIFY(makeFile("run/PROF/PROF1.xml", dnFile(pers("S001"))));

    QProcess p;
    p.setProcessEnvironment(sandboxEnvironment(dir.path(), kToday, registerPath));
    p.setWorkingDirectory(QDir::current().filePath("run"));
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QDir::current().filePath("bin/regtools-sandbox"), {"-profdn", "-K", "full"});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);

    QVERIFY(fileBytes("run/DN/OUT/DN1_alpha.xml").contains("<NPOLIS>A001</NPOLIS>"));
    QVERIFY(fileBytes("run/DN/OUT/DN1_sogaz.xml").contains("<NPOLIS>S001</NPOLIS>"));
    QVERIFY(fileBytes("run/PROF/OUT/PROF1_sogaz.xml").contains("<NPOLIS>S001</NPOLIS>"));
    const QString dayLog = QString::fromUtf8(fileBytes("run/" + QStringLiteral("L_%1.log").arg(kToday.toString("yyyy_MM_dd"))));
    const int prof = dayLog.indexOf("::processPROF(void)");
    const int dn = dayLog.indexOf("::processDN(void)");
    QVERIFY2(dayLog.indexOf("PROF and DN processing...") >= 0 && prof >= 0 && dn > prof, qPrintable(dayLog));
    QVERIFY(!dayLog.contains("Exporting full K file..."));
}

QTEST_MAIN(TestDnProf)
#include "tst_dnprof.moc"
