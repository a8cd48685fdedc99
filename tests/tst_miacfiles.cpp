// The MIAC exchange files without a register: the name rules, the request
// reader, the result writer and the archiver (the real 7za).
#include "exchange/miacfiles.h"
#include "exchange/miacrequest.h"
#include "exchange/miacresult.h"
#include "exchange/miacstate.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QXmlStreamReader>
#include <QtTest>

#include "support/filesizelimit.h"
#include "support/refusingdevice.h"
#include "support/sampleregister.h"
#include "support/sandboxenv.h"
#include "support/testwindow.h"

using namespace Miac;

namespace {

// Everything readRequests handed to the handlers, in order, together with its outcome.
struct Read {
    ReadOutcome outcome;
    QStringList counts;
    QList<Request> requests;
};

// Reads bytes as the attach job unless another job is given; batch counts and requests are
// collected as they arrive, and each request handler returns true.
Read read(const QByteArray& bytes, Job job = Job::Attach)
{
    Read r;
    ReadHandlers h;
    h.batchCount = [&](const QString& c) { r.counts << c; };
    h.request = [&](const Request& q) {
        r.requests << q;
        return true;
    };
    r.outcome = readRequests(bytes, job, h);
    return r;
}

// False when the file cannot be opened or fewer bytes than given were written.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as empty, so a comparison with expected content fails instead
// of erroring.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Waits with no timeout. A crash returns -1, so it cannot be taken for 7za's success code 0.
int sevenZip(const QStringList& args, const QString& dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("7za"), args);
    p.waitForFinished(-1);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A zip with these entries, written by python's zipfile (which keeps any
// path it is given, as a hostile archive would).
bool makeZip(const QString& path, const QStringList& namesAndTexts)
{
    // The entry names and texts are pasted into the Python source between single quotes without
    // escaping, so callers must pass neither quotes nor backslashes in them; the archive path goes
    // in as argv[1] and needs no quoting.
    QString script = QStringLiteral("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n");
    // The list is read in name, text pairs; a trailing odd element is ignored.
    for (int i = 0; i + 1 < namesAndTexts.size(); i += 2)
        script += QStringLiteral("z.writestr(%1, %2)\n")
                      .arg(QStringLiteral("'") + namesAndTexts[i] + QStringLiteral("'"),
                           QStringLiteral("'") + namesAndTexts[i + 1] + QStringLiteral("'"));
    script += QStringLiteral("z.close()\n");
    return QProcess::execute(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, path}) == 0;
}

} // namespace

class TestMiacFiles : public QObject
{
    Q_OBJECT

private slots:
    void nameRules_data();
    void nameRules();
    void resultNames();

    void readerValues();
    void readerBadInput_data();
    void readerBadInput();
    void readerTakesOnlyXmlText_data();
    void readerTakesOnlyXmlText();

    void writerLayout();
    void writerWithoutBatchCount();
    void writerFailingDevice();

    void unpackAndPack();
    void unpackWholeOrNothing();
    void unpackRefusesPathsOutside_data();
    void unpackRefusesPathsOutside();
    void unpackRefusesFolders_data();
    void unpackRefusesFolders();
    void unpackAsksBeforePlacing();
    void unpackRefusesLinks_data();
    void unpackRefusesLinks();
    void packKeepsOtherEntries();
    void copiesSayTheRealReason();

    void journalAfterAStop();

    void writerValuesReadBack_data();
    void writerValuesReadBack();
    void infoJobAnswersCarriageReturns();
};

void TestMiacFiles::nameRules_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("infoArchive");
    QTest::addColumn<bool>("infoFile");
    QTest::addColumn<bool>("attachArchive");
    QTest::addColumn<bool>("attachFile");
    QTest::newRow("info zip, upper-case extension") << "06000-ATTZP7.ZIP" << true << false << false << false;
    QTest::newRow("info xml") << "06000-ATTZP7.xml" << false << true << false << false;
    QTest::newRow("lower-case prefix") << "06000-attzp7.xml" << false << false << false << false;
    QTest::newRow("attach xml, mixed extension") << "06000-ATT.0042.XmL" << false << false << false << true;
    QTest::newRow("attach zip") << "06000-ATT.1.zip" << false << false << true << false;
    QTest::newRow("attach prefix without the dot") << "06000-ATT1.xml" << false << false << false << false;
    QTest::newRow("other extension") << "06000-ATT.1.txt" << false << false << false << false;
    QTest::newRow("prefix alone") << "06000-ATT." << false << false << false << false;
    QTest::newRow("attach zip, the prefix's dot shared") << "06000-ATT.ZIP" << false << false << true << false;
    QTest::newRow("attach xml, the prefix's dot shared") << "06000-ATT.xml" << false << false << false << false;
}

void TestMiacFiles::nameRules()
{
    QFETCH(QString, name);
    // The prefixes come from namesOf, so the rows test the rules without naming either prefix.
    const QString info = namesOf(Job::Info).prefix, attach = namesOf(Job::Attach).prefix;
    QFETCH(bool, infoArchive);
    QFETCH(bool, infoFile);
    QFETCH(bool, attachArchive);
    QFETCH(bool, attachFile);
    QCOMPARE(isRequestArchive(name, info), infoArchive);
    QCOMPARE(isRequestFile(name, info), infoFile);
    QCOMPARE(isRequestArchive(name, attach), attachArchive);
    QCOMPARE(isRequestFile(name, attach), attachFile);
}

void TestMiacFiles::resultNames()
{
    // The result goes into the given out folder, with "-MEVRA" before the extension and the
    // extension in lower case: "06000-ATT.1.XML" becomes "06000-ATT.1-MEVRA.xml". The archive path
    // then swaps .xml for .zip.
    const QString result = resultPathFor(QStringLiteral("/w/MIAC/OUT"), QStringLiteral("06000-ATT.1.XML"));
    QCOMPARE(result, QStringLiteral("/w/MIAC/OUT/06000-ATT.1-MEVRA.xml"));
    QCOMPARE(resultArchivePathFor(result), QStringLiteral("/w/MIAC/OUT/06000-ATT.1-MEVRA.zip"));
    // A result begins with its job's prefix, so each job packs its own.
    QVERIFY(isResultFile(QStringLiteral("06000-ATTZP3-MEVRA.xml"), namesOf(Job::Info).prefix));
    QVERIFY(!isResultFile(QStringLiteral("06000-ATTZP3-MEVRA.xml"), namesOf(Job::Attach).prefix));
}

// Values at any depth inside the request; a request that lacks an element
// reads it empty, not from the request before it; the later of two wins.
void TestMiacFiles::readerValues()
{
    // The first Attachment holds ENP both inside Person and directly, and the later 222 wins.
    // ParcelNumber comes from inside an unknown element, and the entity in Surname is decoded. The
    // second Attachment has no PersonID and no ENP. BatchCount reaches batchCount as the text "3".
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<Root><Header><BatchCount>3</BatchCount></Header>"
                           "<Attachment PersonID=\"p1\"><Person><ENP>111</ENP><Surname>А&amp;Б</Surname></Person>"
                           "<Unknown><ParcelNumber>7</ParcelNumber></Unknown><ENP>222</ENP></Attachment>"
                           "<Attachment><Surname>В</Surname></Attachment>"
                           "<AttachmentZp PersonID=\"z\"><ENP>9</ENP></AttachmentZp></Root>";
    const Read r = read(xml);
    QVERIFY2(r.outcome.complete, qPrintable(r.outcome.reason));
    QCOMPARE(r.counts, QStringList{"3"});
    QCOMPARE(r.requests.size(), 2);
    QCOMPARE(r.requests[0].personId, QStringLiteral("p1"));
    QCOMPARE(r.requests[0].value("ENP"), QStringLiteral("222"));
    QCOMPARE(r.requests[0].value("Surname"), QStringLiteral("А&Б"));
    QCOMPARE(r.requests[0].value("ParcelNumber"), QStringLiteral("7"));
    QCOMPARE(r.requests[1].personId, QString());
    QCOMPARE(r.requests[1].value("ENP"), QString());
    QCOMPARE(r.requests[1].value("ParcelNumber"), QString());

    // The information job reads its own element and not the attach fields.
    const Read info = read(xml, Job::Info);
    QCOMPARE(info.requests.size(), 1);
    QCOMPARE(info.requests[0].personId, QStringLiteral("z"));
    QCOMPARE(info.requests[0].value("ENP"), QStringLiteral("9"));
}

void TestMiacFiles::readerBadInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<int>("requests"); // handed over before the reading ended
    QTest::addColumn<QString>("value"); // Surname of the first request, when complete

    // The same Cyrillic surname as raw windows-1251 bytes, so the rows can declare that encoding
    // or leave it out.
    const QByteArray cyr = QTextCodec::codecForName("windows-1251")->fromUnicode(QStringLiteral("ЁЛКИНА"));
    // Empty input is incomplete with nothing handed over; it is the one case allowed to report no
    // line.
    QTest::newRow("empty") << QByteArray() << false << 0 << QString();
    QTest::newRow("not XML") << QByteArray("PK\x03\x04 this is not xml") << false << 0 << QString();
    QTest::newRow("nested element in a value")
        << QByteArray("<R><Attachment><Surname>A<b>x</b></Surname></Attachment></R>") << false << 0 << QString();
    // The first request is handed over before the text runs out inside the second, so one request
    // arrives even though the read is incomplete.
    QTest::newRow("ends inside a request")
        << QByteArray("<R><Attachment><Surname>A</Surname></Attachment><Attachment><ENP>1</ENP>") << false << 1
        << QString();
    // A 100000-character value is refused, so whatever cap the reader sets lies below that length.
    QTest::newRow("huge value") << (QByteArray("<R><Attachment><Surname>") + QByteArray(100000, 'x')
                                    + "</Surname></Attachment></R>")
                                << false << 0 << QString();
    QTest::newRow("windows-1251 declared")
        << (QByteArray("<?xml version=\"1.0\" encoding=\"windows-1251\"?><R><Attachment><Surname>") + cyr
            + "</Surname></Attachment></R>")
        << true << 1 << QStringLiteral("ЁЛКИНА");
    // Without a declaration the bytes are taken as UTF-8, in which they are not valid, so the file
    // is refused.
    QTest::newRow("windows-1251 undeclared")
        << (QByteArray("<R><Attachment><Surname>") + cyr + "</Surname></Attachment></R>") << false << 0
        << QString();
    // A UTF-8 byte-order mark is skipped, and the surname reads correctly.
    QTest::newRow("UTF-8 with byte-order mark")
        << (QByteArray("\xEF\xBB\xBF<R><Attachment><Surname>") + QStringLiteral("ЁЛКИНА").toUtf8()
            + "</Surname></Attachment></R>")
        << true << 1 << QStringLiteral("ЁЛКИНА");
}

void TestMiacFiles::readerBadInput()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, complete);
    QFETCH(int, requests);
    QFETCH(QString, value);
    const Read r = read(bytes);
    QCOMPARE(r.outcome.complete, complete);
    QCOMPARE(r.requests.size(), requests);
    if (complete) {
        QCOMPARE(r.requests[0].value("Surname"), value);
    } else {
        QVERIFY(!r.outcome.reason.isEmpty());
        // A failure in a non-empty file always names a line of 1 or more.
        QVERIFY(r.outcome.line >= 1 || bytes.isEmpty());
    }
}

namespace {

// UTF-16LE with a byte-order mark.
QByteArray utf16(const QString& text)
{
    // The code units are copied in the host's byte order after the FF FE mark, which declares
    // little-endian; each QChar gives two bytes.
    return QByteArray("\xFF\xFE", 2) + QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

} // namespace

void TestMiacFiles::readerTakesOnlyXmlText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason"); // empty: the file is read
    QTest::addColumn<int>("line");       // where the reason points
    QTest::addColumn<QString>("surname"); // as read, when the file is read

    // The surname on line 3 of each file.
    const auto request = [](const QString& declaration, const QString& surname) {
        return declaration + QStringLiteral("\n<R><BatchCount>1</BatchCount>\n<Attachment PersonID=\"p\"><Surname>")
            + surname + QStringLiteral("</Surname></Attachment></R>\n");
    };
    // Builds an XML declaration naming the given encoding.
    const auto declared = [](const char* encoding) {
        return QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>").arg(QLatin1String(encoding));
    };
    const QString utf16Decl = declared("UTF-16");

    // Each of these the stream reader reads without a word, the bytes it
    // could not decode turned into U+FFFD, or a character XML does not allow
    // passed on.
    QTest::newRow("byte outside a declared US-ASCII")
        << request(declared("US-ASCII"), "#").toLatin1().replace('#', "\xC8") << "bytes that are not valid US-ASCII"
        << 3 << QString();
    QTest::newRow("bytes that are no Shift_JIS character")
        << request(declared("Shift_JIS"), "A#B").toLatin1().replace('#', "\x81 ")
        << "bytes that are not valid Shift_JIS" << 3 << QString();
    QTest::newRow("byte windows-1251 leaves undefined")
        << QTextCodec::codecForName("windows-1251")
               ->fromUnicode(request(declared("windows-1251"), QStringLiteral("ИВ#")))
               .replace('#', "\x98")
        << "bytes that are not valid windows-1251" << 3 << QString();
    // The lone surrogate is put in the QString before conversion, so utf16 writes it as a raw code
    // unit that no valid UTF-16 pairs.
    QTest::newRow("lone surrogate in UTF-16")
        << utf16(request(utf16Decl, "A#B").replace('#', QChar(0xD800))) << "character U+D800, which XML does not allow"
        << 3 << QString();
    QTest::newRow("lone surrogate in UTF-16 without a declaration")
        << utf16(request(QString(), "A#B").replace('#', QChar(0xDC00))) << "character U+DC00, which XML does not allow"
        << 3 << QString();
    // The reader leaves the entity out of the value when the document type
    // names an outside subset.
    QTest::newRow("entity not declared, under an outside document type")
        << request(declared("UTF-8") + "<!DOCTYPE R SYSTEM \"r.dtd\">", "A&e;B").toUtf8()
        << "Entity 'e' not declared." << 3 << QString();
    QTest::newRow("UTF-16 ends inside a character")
        << utf16(request(utf16Decl, "A")) + 'x' << "bytes that are not valid UTF-16 (the file ends inside a character)"
        << 4 << QString();

    // Files that are XML, read as before.
    const QString name = QStringLiteral("ЁЛКИНА");
    QTest::newRow("Windows-1251 declared")
        << QTextCodec::codecForName("windows-1251")->fromUnicode(request(declared("windows-1251"), name)) << ""
        << 0 << name;
    QTest::newRow("UTF-8 with a byte-order mark") << "\xEF\xBB\xBF" + request(declared("UTF-8"), name).toUtf8()
                                                  << "" << 0 << name;
    QTest::newRow("UTF-16") << utf16(request(utf16Decl, name)) << "" << 0 << name;
    QTest::newRow("UTF-16 without a declaration") << utf16(request(QString(), name)) << "" << 0 << name;
    // A U+FFFD that is properly encoded is accepted, so refusals detect bytes that failed to
    // decode, not the character itself.
    QTest::newRow("U+FFFD written in UTF-8")
        << request(declared("UTF-8"), name + QChar(0xFFFD)).toUtf8() << "" << 0 << name + QChar(0xFFFD);
    QTest::newRow("U+FFFD written in UTF-16")
        << utf16(request(utf16Decl, name + QChar(0xFFFD))) << "" << 0 << name + QChar(0xFFFD);
    // An entity declared in an internal subset is expanded into the value.
    QTest::newRow("entity declared in the document type")
        << request(declared("UTF-8") + "<!DOCTYPE R [<!ENTITY e \"x\">]>", "A&e;B").toUtf8() << "" << 0
        << QStringLiteral("AxB");
    // The text is plain ASCII, so toLatin1 gives valid windows-1251; the character reference
    // decodes to U+FFFD and is accepted.
    QTest::newRow("U+FFFD as a reference")
        << request(declared("windows-1251"), "A&#xFFFD;").toLatin1() << "" << 0 << QStringLiteral("A\uFFFD");
}

// A file that is not text of its encoding, or holds a character XML does not
// allow, is not well-formed: nothing of it is handed over, and the reason
// names what and where.
void TestMiacFiles::readerTakesOnlyXmlText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QFETCH(int, line);
    QFETCH(QString, surname);
    const Read r = read(bytes);
    // An empty reason marks a row that must read fully, with one batch count and one request.
    if (reason.isEmpty()) {
        QVERIFY2(r.outcome.complete, qPrintable(r.outcome.reason));
        QCOMPARE(r.counts, QStringList{"1"});
        QCOMPARE(r.requests.size(), 1);
        QCOMPARE(r.requests[0].value("Surname"), surname);
    } else {
        // A refused file hands over nothing at all, not even the batch count that comes before the
        // bad bytes.
        QVERIFY(!r.outcome.complete);
        QCOMPARE(r.counts, QStringList());
        QCOMPARE(r.requests.size(), 0);
        QCOMPARE(r.outcome.reason, reason);
        QCOMPARE(r.outcome.line, qint64(line));
    }

    // Read from a device, the file ends the same way.
    QByteArray copy = bytes;
    QBuffer device(&copy);
    QVERIFY(device.open(QIODevice::ReadOnly));
    int handed = 0;
    // ReadHandlers is filled in field order, batchCount and then request. The request handler
    // always returns true while counting, so both kinds of item add to handed.
    const ReadOutcome fromDevice = readRequests(device, Job::Attach,
                                                ReadHandlers{[&](const QString&) { ++handed; },
                                                             [&](const Request&) { return ++handed > 0; }});
    QCOMPARE(fromDevice.complete, r.outcome.complete);
    QCOMPARE(fromDevice.reason, r.outcome.reason);
    QCOMPARE(fromDevice.line, r.outcome.line);
    // The device reader hands over exactly as many items as the byte-array reader did.
    QCOMPARE(handed, r.counts.size() + r.requests.size());
}

void TestMiacFiles::writerLayout()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    // The timestamp is written as yyyy-MM-ddTHH:mm:ss, and the batch name goes out unchanged.
    ResultWriter w(&buffer, Job::Info, QStringLiteral("06000-ATTZP1-MEVRA"), QDateTime(QDate(2024, 6, 14), QTime(17, 5, 9)));
    InfoResult before;
    before.personId = QStringLiteral("b");
    w.write(before); // before BatchCount: lands in the header
    w.batchCount(QStringLiteral("3"));
    InfoResult r;
    // The PersonID holds <, & and ", which must appear escaped in the attribute.
    r.personId = QStringLiteral("a<&\"");
    r.moCode = QStringLiteral("970001");
    r.insuranceDate = QStringLiteral("2011-02-02");
    // The expected text below fixes the layout exactly: an empty field comes out either as an
    // element pair or as a self-closing element, field by field, as shown for both records.
    r.insuranceTerritory = QString();
    w.write(r);
    QVERIFY(w.finish());
    const QString text = QString::fromUtf8(buffer.data());
    const QString expected = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<AttachmentZpResultBatch>\n"
        "    <BatchHeader>\n"
        "        <BatchSender>%1</BatchSender>\n"
        "        <CodeSender>%2</CodeSender>\n"
        "        <BatchName>06000-ATTZP1-MEVRA</BatchName>\n"
        "        <BatchDateTime>2024-06-14T17:05:09</BatchDateTime>\n"
        "        <AttachmentZpResult PersonID=\"b\">\n"
        "            <PersonalAttachment>\n"
        "                <CodeOfMedicalWorker></CodeOfMedicalWorker>\n"
        "                <SSOfMedicalWorker></SSOfMedicalWorker>\n"
        "                <ParcelNumber></ParcelNumber>\n"
        "                <DivisionOfMedicalOrganization></DivisionOfMedicalOrganization>\n"
        "                <MevraMedicalId></MevraMedicalId>\n"
        "                <MetodAttachment></MetodAttachment>\n"
        "                <DateOfAttachment></DateOfAttachment>\n"
        "            </PersonalAttachment>\n"
        "            <PersonalInsurance>\n"
        "                <InsuranceForm></InsuranceForm>\n"
        "                <InsuranceNumber></InsuranceNumber>\n"
        "                <InsuranceDate/>\n"
        "                <InsuranceTerritory/>\n"
        "                <InsuranceCompany/>\n"
        "            </PersonalInsurance>\n"
        "        </AttachmentZpResult>\n"
        "        <BatchCount>3</BatchCount>\n"
        "    </BatchHeader>\n"
        "    <AttachmentZpResultList>\n"
        "        <AttachmentZpResult PersonID=\"a&lt;&amp;&quot;\">\n"
        "            <PersonalAttachment>\n"
        "                <CodeOfMedicalWorker></CodeOfMedicalWorker>\n"
        "                <SSOfMedicalWorker></SSOfMedicalWorker>\n"
        "                <ParcelNumber></ParcelNumber>\n"
        "                <DivisionOfMedicalOrganization></DivisionOfMedicalOrganization>\n"
        "                <MevraMedicalId>970001</MevraMedicalId>\n"
        "                <MetodAttachment></MetodAttachment>\n"
        "                <DateOfAttachment></DateOfAttachment>\n"
        "            </PersonalAttachment>\n"
        "            <PersonalInsurance>\n"
        "                <InsuranceForm></InsuranceForm>\n"
        "                <InsuranceNumber></InsuranceNumber>\n"
        "                <InsuranceDate>2011-02-02</InsuranceDate>\n"
        "                <InsuranceTerritory></InsuranceTerritory>\n"
        "                <InsuranceCompany/>\n"
        "            </PersonalInsurance>\n"
        "        </AttachmentZpResult>\n"
        "    </AttachmentZpResultList>\n"
        "</AttachmentZpResultBatch>\n")
                                 .arg(batchSender(), codeSender());
    // The whole document is compared byte for byte, including the four-space indents and the final
    // newline.
    QCOMPARE(text, expected);
    // Only the shape of the sender values is fixed: a 13-character code and a name with no
    // lower-case letters.
    QCOMPARE(codeSender().size(), 13);
    QCOMPARE(batchSender(), batchSender().toUpper());
}

void TestMiacFiles::writerWithoutBatchCount()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    // Without batchCount, every result is written into the header, and no result list element is
    // opened.
    ResultWriter w(&buffer, Job::Attach, QStringLiteral("n"), QDateTime(QDate(2024, 6, 14), QTime(1, 2, 3)));
    AttachResult ok;
    ok.personId = QStringLiteral("1");
    ok.success = true;
    AttachResult refused;
    // This result sets no PersonID, so its attribute is written as an empty string.
    refused.idResult = QStringLiteral("500");
    refused.nameResult = QStringLiteral("Не найден");
    w.write(ok);
    w.write(refused);
    QVERIFY(w.finish());
    const QString text = QString::fromUtf8(buffer.data());
    QVERIFY(!text.contains(QLatin1String("AttachmentListResult")));
    QVERIFY(text.contains(QLatin1String("<BatchDateTime>2024-06-14T01:02:03</BatchDateTime>\n"
                                        "        <AttachmentResult PersonID=\"1\">")));
    // A successful attach result has no ResultOfAttachment block, while a refused one nests
    // IdResult and NameResult inside it.
    QVERIFY(text.contains(QLatin1String("<Success>true</Success>\n            </PersonalAttachmentResult>")));
    QVERIFY(text.contains(QStringLiteral("<Success>false</Success>\n"
                                         "                <ResultOfAttachment>\n"
                                         "                    <IdResult>500</IdResult>\n"
                                         "                    <NameResult>Не найден</NameResult>\n"
                                         "                </ResultOfAttachment>")));
    QVERIFY(text.contains(QLatin1String("<AttachmentResult PersonID=\"\">")));
    QVERIFY(text.endsWith(QLatin1String("    </BatchHeader>\n</AttachmentBatch>\n")));
}

void TestMiacFiles::writerFailingDevice()
{
    // For every limit tried, including 0, finish reports false, so a device that refuses writes
    // cannot pass as a written result.
    for (qint64 limit : {0, 10, 200}) {
        RefusingDevice device(limit, QString());
        ResultWriter w(&device, Job::Attach, QStringLiteral("n"), QDateTime(QDate(2024, 6, 14), QTime(1, 2, 3)));
        w.write(AttachResult());
        QVERIFY(!w.finish());
    }
}

void TestMiacFiles::unpackAndPack()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir::setCurrent(dir.path()); // no ./7za here: 7za from the search path
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("MIAC/OUT")));
    const QDir in(dir.filePath(QStringLiteral("MIAC")));
    // A name that a shell would run, and characters 7za takes for wildcards.
    const QString odd = QStringLiteral("06000-ATT. $(touch pwned); a&b 'q\" *?.zip");
    QVERIFY(makeZip(in.filePath(odd), {"06000-ATT.1.xml", "<R/>", "06000-ATT.2.xml", "<S/>"}));
    QVERIFY(makeZip(in.filePath(QStringLiteral("06000-ATT.other.zip")), {"06000-ATT.other.xml", "<O/>"}));
    // A file of the same name already in the folder is replaced by the archive's entry.
    QVERIFY(writeFile(in.filePath(QStringLiteral("06000-ATT.1.xml")), "old"));

    const ArchiverResult r = unpackArchive(in.filePath(odd), in);
    QVERIFY2(r.ok, qPrintable(r.reason));
    QCOMPARE(readFile(in.filePath(QStringLiteral("06000-ATT.1.xml"))), QByteArray("<R/>"));
    QCOMPARE(readFile(in.filePath(QStringLiteral("06000-ATT.2.xml"))), QByteArray("<S/>"));
    QVERIFY(!QFile::exists(in.filePath(QStringLiteral("06000-ATT.other.xml")))); // not matched by "*?"
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("pwned"))));
    QVERIFY(!QFile::exists(in.filePath(QStringLiteral("pwned"))));
    QVERIFY(QFile::exists(in.filePath(odd))); // the caller removes it
    // No work folders are left in MIAC besides OUT.
    QCOMPARE(in.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"OUT"});
    QStringList placed = r.files;
    placed.sort();
    QCOMPARE(placed, (QStringList{"06000-ATT.1.xml", "06000-ATT.2.xml"}));

    // Packing: the entry is the file's own name.
    const QString result = dir.filePath(QStringLiteral("MIAC/OUT/06000-ATT. $(x) *-MEVRA.xml"));
    QVERIFY(writeFile(result, "<Result/>"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("MIAC/OUT/06000-ATT.9-MEVRA.xml")), "<Other/>"));
    const ArchiverResult p = packFile(resultArchivePathFor(result), result);
    QVERIFY2(p.ok, qPrintable(p.reason));
    QVERIFY(QFile::exists(result));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("check")));
    // 7za x with -o extracts into the check folder, to see what the packed archive holds.
    QCOMPARE(sevenZip({"x", resultArchivePathFor(result), "-o" + dir.filePath(QStringLiteral("check"))}, dir.path()), 0);
    QCOMPARE(QDir(dir.filePath(QStringLiteral("check"))).entryList(QDir::Files),
             QStringList{"06000-ATT. $(x) *-MEVRA.xml"});
    // Moves out of the temporary directory before it is removed at the end of the test.
    QDir::setCurrent(QDir::tempPath());
}

// An archive one of whose files has no place (a folder of that name is in
// the way) puts none of them into the folder: otherwise those files would be
// answered now, and again after each later run unpacked the kept archive.
void TestMiacFiles::unpackWholeOrNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir::setCurrent(dir.path());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("MIAC/sub")));
    const QDir in(dir.filePath(QStringLiteral("MIAC")));
    // Many files beside the one without a place: whatever order the archiver
    // leaves them in, some would come first.
    QStringList entries;
    // Twelve valid entries plus an entry named "sub", which clashes with the folder made above.
    for (int i = 1; i <= 12; ++i)
        entries << QStringLiteral("06000-ATT.%1.xml").arg(i) << QStringLiteral("<R/>");
    entries << QStringLiteral("sub") << QStringLiteral("in the way");
    QVERIFY(makeZip(in.filePath(QStringLiteral("06000-ATT.1.zip")), entries));
    const ArchiverResult r = unpackArchive(in.filePath(QStringLiteral("06000-ATT.1.zip")), in);
    QVERIFY(!r.ok);
    // The reason names the entry and the target folder.
    QCOMPARE(r.reason, QStringLiteral("cannot put sub into ") + in.path());
    // Only the archive and the folder that was already there remain, so none of the twelve files
    // were placed.
    QCOMPARE(in.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"06000-ATT.1.zip", "sub"}));
    QDir::setCurrent(QDir::tempPath());
}

void TestMiacFiles::unpackRefusesPathsOutside_data()
{
    QTest::addColumn<QString>("entry");
    // Each row adds a valid entry first and then one whose path leaves the target folder: through
    // a parent, through deeper parents behind a subfolder, or as an absolute path.
    QTest::newRow("parent") << "../06000-ATT.evil.xml";
    QTest::newRow("deeper parent") << "a/../../../06000-ATT.evil.xml";
    QTest::newRow("absolute") << "/tmp/06000-ATT.evil.xml";
}

void TestMiacFiles::unpackRefusesPathsOutside()
{
    QFETCH(QString, entry);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir::setCurrent(dir.path());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("MIAC")));
    const QDir in(dir.filePath(QStringLiteral("MIAC")));
    QVERIFY(makeZip(in.filePath(QStringLiteral("06000-ATT.1.zip")), {"06000-ATT.good.xml", "<G/>", entry, "<E/>"}));
    const ArchiverResult r = unpackArchive(in.filePath(QStringLiteral("06000-ATT.1.zip")), in);
    QVERIFY(!r.ok);
    // The reason names the offending entry.
    QVERIFY2(r.reason.contains(QLatin1String("06000-ATT.evil.xml")), qPrintable(r.reason));
    // Nothing unpacked, anywhere.
    QCOMPARE(in.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"06000-ATT.1.zip"});
    // Nothing appeared beside MIAC either.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"MIAC"});
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/06000-ATT.evil.xml")));
    QDir::setCurrent(QDir::tempPath());
}

// A request file in a folder of an archive would land where no job looks:
// the archive is refused before anything is unpacked. Archives made by the
// real archiver from a folder tree.
void TestMiacFiles::unpackRefusesFolders_data()
{
    // The archive is built by 7za "a" run inside tree, so members are relative to tree: "sub" adds
    // the folder with its file, "empty" adds an empty folder, and "sub/06000-ATT.2.xml" adds the
    // file under its path.
    QTest::addColumn<QStringList>("members"); // what the archiver adds
    QTest::addColumn<QString>("reason");
    QTest::newRow("a folder with a request file") << QStringList{"06000-ATT.1.xml", "sub"}
                                                  << "it holds the folder sub";
    QTest::newRow("a file by its path only") << QStringList{"06000-ATT.1.xml", "sub/06000-ATT.2.xml"}
                                             << "it holds sub/06000-ATT.2.xml inside a folder";
    QTest::newRow("an empty folder") << QStringList{"06000-ATT.1.xml", "empty"} << "it holds the folder empty";
}

void TestMiacFiles::unpackRefusesFolders()
{
    QFETCH(QStringList, members);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir::setCurrent(dir.path());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("tree/sub")));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("tree/empty")));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("MIAC")));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("tree/06000-ATT.1.xml")), "<R/>"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("tree/sub/06000-ATT.2.xml")), "<S/>"));
    const QDir in(dir.filePath(QStringLiteral("MIAC")));
    const QString archive = in.filePath(QStringLiteral("06000-ATT.1.zip"));
    QCOMPARE(sevenZip(QStringList{"a", archive} + members, dir.filePath(QStringLiteral("tree"))), 0);

    const ArchiverResult r = unpackArchive(archive, in);
    QVERIFY(!r.ok);
    // Every folder reason ends with the same explanation after a semicolon.
    QCOMPARE(r.reason, reason + QStringLiteral("; only files at the top of an archive are taken"));
    QCOMPARE(in.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"06000-ATT.1.zip"});
    QDir::setCurrent(QDir::tempPath());
}

// The caller may refuse a file before any is put in place: the archive is
// then left whole, and nothing of it is unpacked.
void TestMiacFiles::unpackAsksBeforePlacing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir::setCurrent(dir.path());
    const QDir in(dir.path());
    QVERIFY(makeZip(in.filePath(QStringLiteral("06000-ATT.1.zip")), {"06000-ATT.1.xml", "<R/>", "06000-ATT.2.xml", "<S/>"}));
    QStringList asked;
    // For each name the callback returns an empty string to allow placing it, or a reason to
    // refuse; a refusal becomes the result's reason unchanged. The second argument is not used
    // here.
    const ArchiverResult r = unpackArchive(in.filePath(QStringLiteral("06000-ATT.1.zip")), in, [&](const QString& name, const QString&) {
        asked << name;
        return name == QLatin1String("06000-ATT.2.xml") ? QStringLiteral("taken") : QString();
    });
    QVERIFY(!r.ok);
    QCOMPARE(r.reason, QStringLiteral("taken"));
    // The order of asking is not fixed, so the test requires only that the refused name was asked
    // about.
    QVERIFY(asked.contains(QStringLiteral("06000-ATT.2.xml")));
    QCOMPARE(in.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"06000-ATT.1.zip"});
    QDir::setCurrent(QDir::tempPath());
}

// A link in an archive could point the files after it anywhere: a zip's
// link, and a tar's (the archiver reads any format, whatever the extension).
void TestMiacFiles::unpackRefusesLinks_data()
{
    QTest::addColumn<QString>("script");
    // create_system 3 marks a Unix entry, and external_attr puts the symbolic-link mode in the
    // upper 16 bits, so the entry is a link. A file is then written beneath the link's name.
    QTest::newRow("zip link") << QStringLiteral(
        "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "i = zipfile.ZipInfo('06000-ATT.link')\ni.create_system = 3\ni.external_attr = 0o120777 << 16\n"
        "z.writestr(i, '/etc')\nz.writestr('06000-ATT.link/x.xml', '<X/>')\nz.close()\n");
    // %1 picks the tar entry type and %2 the link target; a regular request file follows the link
    // entry.
    const QString tar = QStringLiteral(
        "import sys, tarfile, io\nt = tarfile.open(sys.argv[1], 'w')\n"
        "i = tarfile.TarInfo('06000-ATT.link')\ni.type = tarfile.%1\ni.linkname = '%2'\nt.addfile(i)\n"
        "d = b'<X/>'\ni = tarfile.TarInfo('06000-ATT.2.xml')\ni.size = len(d)\nt.addfile(i, io.BytesIO(d))\n"
        "t.close()\n");
    QTest::newRow("tar symbolic link") << tar.arg(QStringLiteral("SYMTYPE"), QStringLiteral("06000-ATT.2.xml"));
    QTest::newRow("tar hard link") << tar.arg(QStringLiteral("LNKTYPE"), QStringLiteral("06000-ATT.2.xml"));
}

void TestMiacFiles::unpackRefusesLinks()
{
    QFETCH(QString, script);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir::setCurrent(dir.path());
    const QString archive = dir.filePath(QStringLiteral("06000-ATT.1.zip"));
    // The archive is named .zip whatever the format the script wrote.
    QCOMPARE(QProcess::execute(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, archive}), 0);
    const ArchiverResult r = unpackArchive(archive, QDir(dir.path()));
    QVERIFY(!r.ok);
    QCOMPARE(r.reason, QStringLiteral("it holds a link"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"06000-ATT.1.zip"});
    QDir::setCurrent(QDir::tempPath());
}

// Packing into an archive that is already there adds the entry, as the
// archiver's "a" does, and keeps what the archive held.
void TestMiacFiles::packKeepsOtherEntries()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString archive = dir.filePath(QStringLiteral("06000-ATT.1-MEVRA.zip"));
    // The archive already holds earlier.xml before the pack.
    QVERIFY(makeZip(archive, {"earlier.xml", "<E/>"}));
    const QString file = dir.filePath(QStringLiteral("06000-ATT.1-MEVRA.xml"));
    QVERIFY(writeFile(file, "<N/>"));
    const ArchiverResult p = packFile(archive, file);
    QVERIFY2(p.ok, qPrintable(p.reason));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("check")));
    QCOMPARE(sevenZip({"x", archive, "-o" + dir.filePath(QStringLiteral("check"))}, dir.path()), 0);
    QCOMPARE(QDir(dir.filePath(QStringLiteral("check"))).entryList(QDir::Files),
             (QStringList{"06000-ATT.1-MEVRA.xml", "earlier.xml"}));
    // Nothing of the archiver's work is left beside the archive.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 3);
}

// A copy for the archiver that cannot be written (a full disk; here a
// file-size limit) is said with the system's reason, not as an archive or a
// result that cannot be read; the archive and the result stay.
void TestMiacFiles::copiesSayTheRealReason()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir in(dir.path());
    // 8000 bytes, above the 4096-byte limit set below, so writing any copy of this content fails.
    const QString big(8000, QLatin1Char('x'));
    QVERIFY(makeZip(in.filePath(QStringLiteral("06000-ATT.1.zip")), {"06000-ATT.1.xml", big}));
    QVERIFY(writeFile(in.filePath(QStringLiteral("06000-ATT.2-MEVRA.xml")), big.toLatin1()));
    ArchiverResult unpacked, packed;
    {
        // The limit holds only inside this block, so the checks after it run without it.
        FileSizeLimit limit(4096);
        QVERIFY(limit.ok());
        unpacked = unpackArchive(in.filePath(QStringLiteral("06000-ATT.1.zip")), in);
        packed = packFile(in.filePath(QStringLiteral("06000-ATT.2-MEVRA.zip")),
                          in.filePath(QStringLiteral("06000-ATT.2-MEVRA.xml")));
    }
    QVERIFY(!unpacked.ok && !packed.ok);
    // Unpacking fails while writing its copy named request.zip, and packing fails while writing
    // its copy inside a ".pack-" folder; each reason ends with the system's message.
    QVERIFY2(QRegularExpression(QStringLiteral("^cannot write /.*/request\\.zip: File too large$"))
                 .match(unpacked.reason)
                 .hasMatch(),
             qPrintable(unpacked.reason));
    QVERIFY2(QRegularExpression(QStringLiteral("^cannot write /.*/\\.pack-[^/]*/06000-ATT\\.2-MEVRA\\.xml: File too "
                                               "large$"))
                 .match(packed.reason)
                 .hasMatch(),
             qPrintable(packed.reason));
    // The archive and the result file remain, and no copies are left beside them.
    QCOMPARE(in.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"06000-ATT.1.zip", "06000-ATT.2-MEVRA.xml"}));
}

// The record of applied files as a run stopped mid-write leaves it: a line
// cut off reads as nothing and the records after it stay; records of files
// that are done and gone, and results nobody records, are cleared.
void TestMiacFiles::journalAfterAStop()
{
    QTemporaryDir dir;
    const QDir miac(dir.path());
    Journal journal(miac);
    QString error;
    QVERIFY2(journal.load(&error), qPrintable(error));
    // The digest is taken of the file name's own text, so a file written with its name as content
    // matches its record.
    auto record = [](const char* file, Step step) {
        FileRecord r;
        r.file = QString::fromLatin1(file);
        r.digest = contentDigest(file);
        r.job = QStringLiteral("attach");
        r.day = QDate(2024, 6, 14);
        r.result = r.file.chopped(4) + QStringLiteral("-MEVRA.xml");
        r.prepared = Journal::preparedNameFor(r.file, r.digest);
        r.step = step;
        // The last field is the attachId that open later returns as "7".
        r.changes.push_back(AppliedChange{"1", 2, "970002", "", "5", "3", "1.2.3", "12345678901", "7"});
        return r;
    };
    // The content whose digest the record of 06000-ATT.2.xml names.
    QVERIFY(writeFile(miac.filePath(QStringLiteral("06000-ATT.2.xml")), "06000-ATT.2.xml"));
    QVERIFY(journal.append(record("06000-ATT.1.xml", Step::Answered), &error)); // done, file gone
    QVERIFY(journal.append(record("06000-ATT.2.xml", Step::Answered), &error)); // done, file kept
    QVERIFY(journal.append(record("06000-ATT.3.xml", Step::Prepared), &error));
    // A prepared file that has a record, and a stray one that no record names.
    QVERIFY(writeFile(journal.preparedPath(record("06000-ATT.3.xml", Step::Prepared).prepared), "<result/>"));
    QVERIFY(writeFile(journal.preparedPath(QStringLiteral("stray.result")), "<result/>"));
    {
        QFile f(journal.path());
        QVERIFY(f.open(QIODevice::Append));
        // A record cut short after a newline, as a stop mid-write leaves it.
        f.write("\n{\"step\":\"committed\",\"file\":\"06000-AT"); // the stop
    }
    // A record written after the cut line, which must still be read.
    QVERIFY(journal.append(record("06000-ATT.4.xml", Step::Committed), &error));

    Journal next(miac);
    QVERIFY2(next.load(&error), qPrintable(error));
    // Answered and its file gone, the record of 06000-ATT.1.xml is dropped. The record of
    // 06000-ATT.2.xml is kept but found only under the digest of the current content.
    QVERIFY(!next.find(QStringLiteral("06000-ATT.1.xml"), contentDigest("06000-ATT.1.xml")));
    QVERIFY(next.find(QStringLiteral("06000-ATT.2.xml"), contentDigest("06000-ATT.2.xml")));
    QVERIFY(!next.find(QStringLiteral("06000-ATT.2.xml"), contentDigest("other content")));
    // Records still open for the attach job, in the order they were written: the Prepared
    // 06000-ATT.3.xml and the Committed 06000-ATT.4.xml.
    const std::vector<FileRecord> open = next.open(QStringLiteral("attach"));
    QCOMPARE(int(open.size()), 2);
    QVERIFY(open[0].step == Step::Prepared);
    QCOMPARE(int(open[0].changes.size()), 1);
    QCOMPARE(open[0].changes[0].attachId, std::string("7"));
    QCOMPARE(open[1].file, QStringLiteral("06000-ATT.4.xml"));
    QVERIFY(next.open(QStringLiteral("info")).empty());
    // The stray prepared file is removed, and only the one an open record names stays.
    QCOMPARE(QDir(miac.filePath(QStringLiteral(".regtools/prepared"))).entryList(QDir::Files),
             QStringList{open[0].prepared});
}

// Every value of a result reads back, by a conforming parser, as the register
// or the request held it: a carriage return in a text is not taken for a line
// end. Read with Qt's reader and with python's xml.etree.
void TestMiacFiles::writerValuesReadBack_data()
{
    QTest::addColumn<bool>("info");     // an information result, else an attach result
    QTest::addColumn<QString>("name");  // the element, or "@PersonID" for the attribute
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("line"); // a line of the file, when it matters

    // A carriage return is written as &#13;, because a parser turns a raw CR, or a CR LF pair,
    // into a single line feed.
    QTest::newRow("CR in a register value") << true << "ParcelNumber" << QStringLiteral("7\r8")
                                            << "\n                <ParcelNumber>7&#13;8</ParcelNumber>\n";
    QTest::newRow("CR in a request value echoed") << true << "InsuranceForm" << QStringLiteral("П\rx")
                                                  << "\n                <InsuranceForm>П&#13;x</InsuranceForm>\n";
    // Rows without a line are checked only by the two read-backs below.
    QTest::newRow("CR LF") << true << "DivisionOfMedicalOrganization" << QStringLiteral("a\r\nb") << QString();
    QTest::newRow("CRs at both ends") << true << "InsuranceNumber" << QStringLiteral("\r9\r\r") << QString();
    QTest::newRow("nothing but a CR") << true << "InsuranceDate" << QStringLiteral("\r")
                                      << "\n                <InsuranceDate>&#13;</InsuranceDate>\n";
    QTest::newRow("CR beside escaped signs") << false << "NameResult" << QStringLiteral("<a>\r&\"б\"")
                                             << "<NameResult>&lt;a&gt;&#13;&amp;&quot;б&quot;</NameResult>\n";
    QTest::newRow("CR in an attach result") << false << "ParcelNumber" << QStringLiteral("12\r") << QString();
    QTest::newRow("line feed and tab") << true << "ParcelNumber" << QStringLiteral("a\nb\tc") << QString();
    // In an attribute, a parser turns literal CR, LF and tab into spaces, so all three must be
    // written as references to read back unchanged.
    QTest::newRow("attribute with CR, LF and tab") << false << "@PersonID" << QStringLiteral("p\r1\n2\t3 4")
                                                   << QString();
}

void TestMiacFiles::writerValuesReadBack()
{
    QFETCH(bool, info);
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, line);
    // A name that starts with '@' selects the PersonID attribute and not an element.
    const bool attribute = name.startsWith(QLatin1Char('@'));

    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    ResultWriter w(&buffer, info ? Job::Info : Job::Attach, QStringLiteral("n"),
                   QDateTime(QDate(2024, 6, 14), QTime(1, 2, 3)));
    w.batchCount(QStringLiteral("1"));
    if (info) {
        InfoResult r;
        r.personId = QStringLiteral("1");
        // The pointers and the names are matched by position, and InsuranceDate is handled apart.
        // A row must use one of these five names, since indexOf gives -1 for any other.
        QString* fields[] = {&r.parcel, &r.division, &r.insuranceForm, &r.insuranceNumber};
        const QStringList names = {"ParcelNumber", "DivisionOfMedicalOrganization", "InsuranceForm",
                                   "InsuranceNumber"};
        if (name == QLatin1String("InsuranceDate"))
            r.insuranceDate = value;
        else
            *fields[names.indexOf(name)] = value;
        w.write(r);
    } else {
        AttachResult r;
        r.success = false;
        r.idResult = QStringLiteral("500");
        // For an attach result, the attribute row sets personId, ParcelNumber sets parcel, and any
        // other name sets nameResult.
        if (attribute)
            r.personId = value;
        else if (name == QLatin1String("ParcelNumber"))
            r.parcel = value;
        else
            r.nameResult = value;
        w.write(r);
    }
    QVERIFY(w.finish());
    const QByteArray bytes = buffer.data();
    // No raw CR byte appears anywhere in the output.
    QVERIFY2(!bytes.contains('\r'), bytes.constData());
    // A row with an empty line always passes this check.
    QVERIFY2(QString::fromUtf8(bytes).contains(line), bytes.constData());

    // Qt's reader.
    QString read;
    int found = 0;
    QXmlStreamReader reader(bytes);
    // Every start element is scanned and matches are counted, so a value written twice or missing
    // fails the count of 1.
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (attribute && reader.attributes().hasAttribute(name.mid(1))) {
            read = reader.attributes().value(name.mid(1)).toString();
            ++found;
        } else if (!attribute && reader.name() == name) {
            read = reader.readElementText();
            ++found;
        }
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    QCOMPARE(found, 1);
    QCOMPARE(read, value);

    // python's xml.etree.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("result.xml"));
    QVERIFY(writeFile(file, bytes));
    // The script prints to stdout as UTF-8 the single matching value (element text or attribute),
    // and its assert fails unless exactly one matches.
    const QString script = QStringLiteral(
        "import sys, xml.etree.ElementTree as ET\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "name = sys.argv[2]\n"
        "if name.startswith('@'):\n"
        "    v = [e.get(name[1:]) for e in root.iter() if e.get(name[1:]) is not None]\n"
        "else:\n"
        "    v = [e.text or '' for e in root.iter(name)]\n"
        "assert len(v) == 1, v\n"
        "sys.stdout.buffer.write(v[0].encode('utf-8'))\n");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, file, name});
    QVERIFY(python.waitForFinished(60000));
    QVERIFY2(python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0,
             python.readAllStandardError().constData());
    QCOMPARE(QString::fromUtf8(python.readAllStandardOutput()), value);
}

// The same through the information job of the program itself (the sandbox
// on the sample register): a register value and a request value that hold a
// carriage return reach the MIAC as they are held.
void TestMiacFiles::infoJobAnswersCarriageReturns()
{
    // The fixed day is passed to both the sample register and the sandbox environment.
    const QDate today(2024, 6, 15);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString srz = dir.filePath(QStringLiteral("srz.sqlite"));
    QString error;
    QVERIFY2(SampleRegister::createRegister(srz, today, &error), qPrintable(error));
    {
        // A named connection, closed when the block ends and before removeDatabase; Qt warns when
        // a connection still in use is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("cr"));
        db.setDatabaseName(srz);
        QVERIFY(db.open());
        // The current attachment of ИВАНОВ.
        QVERIFY(QSqlQuery(db).exec(
            QStringLiteral("update HISTLPU set DISTRICT = '7' || char(13) || '8' where ID = 2")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("cr"));

    // config.ini is read beside the program.
    const QDir top(dir.path());
    QVERIFY(top.mkpath(QStringLiteral("bin")) && top.mkpath(QStringLiteral("work/MIAC")));
    const QString program = top.filePath(QStringLiteral("bin/regtools-sandbox"));
    // The program is copied into bin, so the config.ini written beside it there is the one it
    // reads.
    QVERIFY(QFile::copy(QStringLiteral(REGTOOLS_BUILD_DIR "/regtools-sandbox"), program));
    QVERIFY(writeFile(top.filePath(QStringLiteral("bin/config.ini")),
                      "[%General]\nServerSMEV=srz-server\nUser=clerk\npwd="
                          + TestWindow::savedPassword("clerk", "secret").toLatin1() + "\n"));
    const QDir work(top.filePath(QStringLiteral("work")));
    // The work folder, which is the program's working directory, holds a link named 7za to the
    // system archiver.
    QVERIFY(QFile::link(QStringLiteral("/usr/bin/7za"), work.filePath(QStringLiteral("7za"))));
    // The request's InsuranceForm carries a CR as a character reference, and its ENP is the sample
    // register's person.
    QVERIFY(writeFile(work.filePath(QStringLiteral("MIAC/06000-ATTZP1.xml")),
                      QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AttachmentZpBatch><BatchHeader>"
                                     "<BatchCount>1</BatchCount></BatchHeader><AttachmentZpList>"
                                     "<AttachmentZp PersonID=\"1\"><ENP>%1</ENP><InsuranceForm>П&#13;x</InsuranceForm>"
                                     "</AttachmentZp></AttachmentZpList></AttachmentZpBatch>\n")
                          .arg(QLatin1String(SampleRegister::kIvanovEnp))
                          .toUtf8()));

    QProcess p;
    p.setProcessEnvironment(sandboxEnvironment(dir.path(), today, srz));
    p.setWorkingDirectory(work.path());
    // -miac runs the exchange job on the work folder, with up to 120 s allowed.
    p.start(program, {QStringLiteral("-miac")});
    QVERIFY(p.waitForFinished(120000));
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAllStandardError().constData());
    // The packed result is unpacked into "unpacked" to read the XML inside.
    QCOMPARE(sevenZip({QStringLiteral("x"), QStringLiteral("MIAC/OUT/06000-ATTZP1-MEVRA.zip"),
                       QStringLiteral("-ounpacked")},
                      work.path()),
             0);

    QMap<QString, QString> read;
    QXmlStreamReader reader(readFile(work.filePath(QStringLiteral("unpacked/06000-ATTZP1-MEVRA.xml"))));
    // Keeps the text of the last ParcelNumber and InsuranceForm elements found.
    while (!reader.atEnd())
        if (reader.readNext() == QXmlStreamReader::StartElement
            && (reader.name() == QLatin1String("ParcelNumber") || reader.name() == QLatin1String("InsuranceForm")))
            read.insert(reader.name().toString(), reader.readElementText());
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    // The CR from the register and the CR from the request both read back as raw carriage returns.
    QCOMPARE(read.value(QStringLiteral("ParcelNumber")), QStringLiteral("7\r8"));
    QCOMPARE(read.value(QStringLiteral("InsuranceForm")), QStringLiteral("П\rx"));
}

// QTEST_GUILESS_MAIN makes only a QCoreApplication, since these tests open no widgets.
QTEST_GUILESS_MAIN(TestMiacFiles)
#include "tst_miacfiles.moc"
