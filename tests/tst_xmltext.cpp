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
        QTest::newRow("control characters") << QString::fromUtf8("И\x01ва\x1fнов\x7f") << QString::fromUtf8("Иванов\x7f");
        QTest::newRow("NUL") << QString(QChar(0)) + QStringLiteral("x") << QStringLiteral("x");
        QTest::newRow("U+FFFE, U+FFFF") << QString(QChar(0xFFFE)) + QChar(0xFFFF) + QStringLiteral("y")
                                         << QStringLiteral("y");
        QTest::newRow("lone surrogates") << QString(QChar(0xD800)) + QStringLiteral("a") + QChar(0xDC00)
                                         << QStringLiteral("a");
        QTest::newRow("pair kept") << QString::fromUtf8("\xF0\x9F\x98\x80") << QString::fromUtf8("\xF0\x9F\x98\x80");
    }

    void dropsWhatXmlCannotCarry()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(XmlText::xmlSafeText(in), out);
        QCOMPARE(XmlText::isXmlSafe(in), in == out);

        // What comes out can be written and read back as XML.
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QXmlStreamWriter w(&buffer);
        w.writeStartDocument();
        w.writeStartElement(QStringLiteral("R"));
        w.writeAttribute(QStringLiteral("V"), XmlText::xmlSafeText(in));
        w.writeEndElement();
        w.writeEndDocument();
        QDomDocument doc;
        QString error;
        QVERIFY2(doc.setContent(buffer.data(), &error), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestXmlText)
#include "tst_xmltext.moc"
