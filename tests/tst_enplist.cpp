// The ENP list reader: bytes in, values out.
#include "registers/enplist.h"

#include <QTemporaryDir>
#include <QtTest>

using Values = std::vector<std::string>;
// Registering these container types lets QTest data columns carry them, so QFETCH in parse() can
// pull them back out of each row.
Q_DECLARE_METATYPE(Values)
Q_DECLARE_METATYPE(std::vector<int>)

class TestEnpList : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void readFile();
};

void TestEnpList::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Values>("values");
    // The "overlong" column lists the 1-based numbers of the lines the reader must report as too
    // long. For example, in "longer than the buffer" the long line is the second line, so the
    // expected list is {2}.
    QTest::addColumn<std::vector<int>>("overlong");

    const std::string a = "7700000000000011", b = "7700000000000022", c = "7700000000000033";
    // longLine is one byte past kMaxLineBytes, so it has to be reported and dropped. longestLine
    // is one byte short, so with its CR it still fits and must come back as a value.
    const QByteArray longLine(EnpList::kMaxLineBytes + 1, '9');
    const QByteArray longestLine(EnpList::kMaxLineBytes - 1, '8');

    QTest::newRow("CR LF, final break") << QByteArray("7700000000000011\r\n7700000000000022\r\n7700000000000033\r\n")
                                         << Values{a, b, c} << std::vector<int>{};
    QTest::newRow("CR LF, no final break") << QByteArray("7700000000000011\r\n7700000000000022\r\n7700000000000033")
                                            << Values{a, b, c} << std::vector<int>{};
    // A CR that ends the data with no LF after it is still stripped, so the second value has no
    // trailing CR.
    QTest::newRow("CR at the very end") << QByteArray("7700000000000011\r\n7700000000000022\r")
                                         << Values{a, b} << std::vector<int>{};
    QTest::newRow("bare LF keeps every digit") << QByteArray("7700000000000011\n7700000000000022\n7700000000000033\n")
                                                << Values{a, b, c} << std::vector<int>{};
    QTest::newRow("mixed line ends") << QByteArray("7700000000000011\n7700000000000022\r\n7700000000000033")
                                      << Values{a, b, c} << std::vector<int>{};
    QTest::newRow("empty file") << QByteArray() << Values{} << std::vector<int>{};
    QTest::newRow("only a break") << QByteArray("\r\n") << Values{} << std::vector<int>{};
    QTest::newRow("blank middle lines") << QByteArray("7700000000000011\r\n\r\n\n7700000000000022\r\n")
                                         << Values{a, b} << std::vector<int>{};
    // Only the one CR directly before the LF is removed. The earlier CR stays in the value, which
    // shows that the trimming of blanks and tabs does not treat CR as a blank.
    QTest::newRow("one CR only is dropped") << QByteArray("7700000000000011\r\r\n")
                                             << Values{a + "\r"} << std::vector<int>{};
    // Outer blanks are trimmed, but the inner blank and the non-ASCII bytes pass through
    // untouched, because the reader works on bytes and does not decode them.
    QTest::newRow("bytes kept as they are inside a value") << QByteArray(" 77 \xd0\x81\r\n")
                                                            << Values{"77 \xd0\x81"} << std::vector<int>{};
    QTest::newRow("blanks and tabs around values")
        << QByteArray("  7700000000000011\r\n7700000000000022\t\r\n \t \r\n\t7700000000000033 ")
        << Values{a, b, c} << std::vector<int>{};
    QTest::newRow("longer than the buffer") << (QByteArray("7700000000000011\r\n") + longLine + "\r\n7700000000000022\r\n")
                                             << Values{a, b} << std::vector<int>{2};
    // A line that is too long is reported even when the data ends inside it with no break.
    QTest::newRow("long line without break at the end") << (QByteArray("7700000000000011\n") + longLine)
                                                         << Values{a} << std::vector<int>{2};
    // The expected value is the line without its CR, so the CR counts toward the room in the
    // buffer but is stripped before the value is stored.
    QTest::newRow("longest line with its CR")
        << (longestLine + "\r\n7700000000000011\r\n")
        << Values{longestLine.toStdString(), a} << std::vector<int>{};
}

void TestEnpList::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Values, values);
    QFETCH(std::vector<int>, overlong);

    // parse() works on bytes held in memory. The Result it returns carries both the values and the
    // overlong line numbers, and each row compares both.
    const EnpList::Result result = EnpList::parse(bytes);
    QCOMPARE(result.enps, values);
    QCOMPARE(result.overlongLines, overlong);
}

// readFile() should give the same values as parse() for the same bytes, return false for paths it
// cannot read, and fill the error text when it fails.
void TestEnpList::readFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("list.txt");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("7700000000000011\r\n7700000000000022\r\n");
    f.close();

    EnpList::Result result;
    QString error;
    QVERIFY(EnpList::readFile(path, &result, &error));
    QCOMPARE(result.enps, (Values{"7700000000000011", "7700000000000022"}));

    // The same result and error objects are reused across calls, so only the return value and a
    // non-empty error are checked here.
    QVERIFY(!EnpList::readFile(dir.filePath("missing.txt"), &result, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!EnpList::readFile(dir.path(), &result, &error)); // a folder is no list
}

QTEST_GUILESS_MAIN(TestEnpList)
#include "tst_enplist.moc"
