/*
 * Checks two XmlText services with data-driven Qt tests. xmlSafeText drops the characters XML
 * cannot carry, and decodesAsXmlText decodes bytes in a declared or implied encoding and reports
 * the first fault with its reason, line and column. Each test slot reads its rows from the
 * matching _data slot through QFETCH. The first test also proves the cleaned text survives a write
 * with QXmlStreamWriter and a parse with QDomDocument.
 */
#include "model/xmltext.h"

#include <QBuffer>
#include <QDomDocument>
#include <QTest>
#include <QXmlStreamWriter>

class TestXmlText : public QObject
{
    Q_OBJECT

private slots:
    void dropsWhatXmlCannotCarry_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("plain Cyrillic") << QStringLiteral("Иванов Пётр") << QStringLiteral("Иванов Пётр");
        QTest::newRow("tab, LF, CR kept") << QStringLiteral("a\tb\nc\rd") << QStringLiteral("a\tb\nc\rd");
        // Only 0x01 and 0x1F are dropped: DEL (0x7F) is expected to come through unchanged.
        QTest::newRow("control characters") << QString::fromUtf8("И\x01ва\x1fнов\x7f") << QString::fromUtf8("Иванов\x7f");
        QTest::newRow("NUL") << QString(QChar(0)) + QStringLiteral("x") << QStringLiteral("x");
        QTest::newRow("U+FFFE, U+FFFF") << QString(QChar(0xFFFE)) + QChar(0xFFFF) + QStringLiteral("y")
                                         << QStringLiteral("y");
        // A high surrogate followed by a plain letter, and a low surrogate with no high one before
        // it, are both unpaired, so each is dropped and only the letter stays.
        QTest::newRow("lone surrogates") << QString(QChar(0xD800)) + QStringLiteral("a") + QChar(0xDC00)
                                         << QStringLiteral("a");
        // The four-byte UTF-8 sequence gives a character beyond U+FFFF, which QString holds as a
        // valid surrogate pair, so it must be kept whole.
        QTest::newRow("pair kept") << QString::fromUtf8("\xF0\x9F\x98\x80") << QString::fromUtf8("\xF0\x9F\x98\x80");
    }

    void dropsWhatXmlCannotCarry()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(XmlText::xmlSafeText(in), out);
        // isXmlSafe must agree with xmlSafeText: it is true exactly for the rows where cleaning
        // changes nothing.
        QCOMPARE(XmlText::isXmlSafe(in), in == out);

        // What comes out can be written and read back as XML.
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QXmlStreamWriter w(&buffer);
        w.writeStartDocument();
        w.writeStartElement(QStringLiteral("R"));
        // The attribute holds the cleaned text, so a failed parse points at a character
        // xmlSafeText left in.
        w.writeAttribute(QStringLiteral("V"), XmlText::xmlSafeText(in));
        w.writeEndElement();
        w.writeEndDocument();
        QDomDocument doc;
        QString error;
        // On failure the parser's own message is printed with the check.
        QVERIFY2(doc.setContent(buffer.data(), &error), qPrintable(error));
    }

    // Each row gives the raw bytes, the encoding a declaration would name (empty where none is
    // declared) and the expected fault; an empty reason expects success with line and column both
    // 0.
    void decodesAsXmlText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding"); // as the declaration names it
        QTest::addColumn<QString>("reason");   // empty: the text is sound
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");
        // The UTF-16 sample is the byte order mark FF FE followed by the string's code units
        // copied as raw bytes.
        const QString utf16Text = QStringLiteral("<a>\n\uFFFD</a>");
        const QByteArray utf16 = QByteArray("\xFF\xFE", 2)
            + QByteArray(reinterpret_cast<const char*>(utf16Text.utf16()), utf16Text.size() * 2);
        // A replacement character that is really in the text must not be taken for a decoding
        // failure.
        QTest::newRow("U+FFFD in UTF-8") << QByteArray("<a>\n\xEF\xBF\xBD</a>") << "" << "" << 0 << 0;
        QTest::newRow("U+FFFD in UTF-16") << utf16 << "" << "" << 0 << 0;
        QTest::newRow("Windows-1251 declared") << QByteArray("<a>\xC8</a>") << "windows-1251" << "" << 0 << 0;
        QTest::newRow("Windows-1251 read as UTF-8")
            << QByteArray("<a>\r\n<b>\xC8</b></a>") << "" << "bytes that are not valid UTF-8" << 2 << 4;
        QTest::newRow("Shift_JIS cut short") << QByteArray("<a>\n\n\x81</a>") << "Shift_JIS"
                                             << "bytes that are not valid Shift_JIS" << 3 << 1;
        QTest::newRow("UTF-16 ends inside a character")
            << utf16 + 'x' << "" << "bytes that are not valid UTF-16 (the file ends inside a character)" << 2 << 6;
        // Bytes a Windows code page leaves undefined, which Qt's codecs read
        // as characters all the same.
        QTest::newRow("windows-1251 0x98") << QByteArray("<a>\n\xC8\x98</a>") << "windows-1251"
                                           << "bytes that are not valid windows-1251" << 2 << 2;
        // "<a>" takes columns 1 to 3, the defined byte 0xE9 column 4, and the undefined 0x81
        // column 5.
        QTest::newRow("windows-1252 0x81") << QByteArray("<a>\xE9\x81</a>") << "windows-1252"
                                           << "bytes that are not valid windows-1252" << 1 << 5;
        QTest::newRow("windows-1252 0x9D") << QByteArray("<a>\x9D</a>") << "windows-1252"
                                           << "bytes that are not valid windows-1252" << 1 << 4;
        QTest::newRow("windows-1253 0xAA") << QByteArray("<a>\xC1\xAA</a>") << "windows-1253"
                                           << "bytes that are not valid windows-1253" << 1 << 5;
        // The expected reason names TIS-620, not the declared windows-874.
        QTest::newRow("windows-874 0xFC") << QByteArray("<a>\xA1\xFC</a>") << "windows-874"
                                          << "bytes that are not valid TIS-620" << 1 << 5;
        // Both bytes are defined in windows-1252, so the text is sound.
        QTest::newRow("windows-1252 0x80, the euro sign") << QByteArray("<a>\x80\x9F</a>") << "windows-1252" << ""
                                                          << 0 << 0;
        // ISO-8859-5 maps 0x98 to a C1 control, and the check accepts it.
        QTest::newRow("ISO-8859-5 0x98, a C1 control of its own") << QByteArray("<a>\x98</a>") << "ISO-8859-5"
                                                                  << "" << 0 << 0;
        QTest::newRow("a control character") << QByteArray("<a>\r\r\x01</a>") << ""
                                             << "character U+0001, which XML does not allow" << 3 << 1;
    }

    void decodesAsXmlText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        QFETCH(QString, reason);
        QFETCH(int, line);
        QFETCH(int, column);
        XmlText::TextFault fault;
        // The result must be true exactly when no reason is expected. The fault fields are
        // compared in every row, so on success they must stay empty and zero.
        QCOMPARE(XmlText::decodesAsXmlText(bytes, encoding, &fault), reason.isEmpty());
        QCOMPARE(fault.reason, reason);
        QCOMPARE(int(fault.line), line);
        QCOMPARE(int(fault.column), column);
    }
};

QTEST_GUILESS_MAIN(TestXmlText)
#include "tst_xmltext.moc"
