// The workbook layer against openpyxl and LibreOffice Calc: workbooks that
// they make are read through the layer, and workbooks that the layer writes
// are read back with them.
#include "xlsx/package.h"
#include "xlsx/workbook.h"

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <sys/resource.h>

#include "support/calc.h"
#include "support/refusingdevice.h"

namespace {

// The fixture script is run by this interpreter with a sub-command (make, dump or bench) followed
// by its arguments.
const QString python = QStringLiteral("/usr/bin/python3");
const QString fixture = QStringLiteral(REGTOOLS_TEST_DATA "/xlsx_fixture.py");

// Returns the script's standard output. If the script times out after 120 s, crashes or exits
// non-zero, it prints the script's standard error and returns an empty array, which callers detect
// as empty bytes or an empty JSON object.
QByteArray runFixture(const QStringList& args)
{
    QProcess p;
    p.start(python, QStringList{fixture} + args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s", p.readAllStandardError().constData());
        return QByteArray();
    }
    return p.readAllStandardOutput();
}

// Returns an empty array when the file cannot be opened, which the callers' comparisons and
// emptiness checks then catch.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns true only when the file opened and every byte was written.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Serializes a Package in memory through writePackage. On failure the warning carries the reason,
// and the bytes returned are whatever reached the buffer, which then fail to load.
QByteArray packed(const xlsx::Package& package)
{
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    QString why;
    if (!xlsx::writePackage(package, &b, &why))
        qWarning("%s", qPrintable(why));
    return out;
}

// Every sheet as Calc shows its cells: comma-separated, UTF-8, one file per
// sheet named "<file>-<sheet title>.csv".
const QString calcCsv = QStringLiteral("csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1");

using Cells = QMap<QPair<int, int>, QString>; // (column, row) from 1 -> text

// The non-empty fields of a CSV file as Calc writes one (fields with a
// comma, quote or line break quoted, quotes doubled).
Cells readCsv(const QString& path)
{
    // The file is decoded as UTF-8 in full, then scanned one character at a time with the current
    // column, row and quoting state.
    const QString text = QString::fromUtf8(readFile(path));
    Cells cells;
    int column = 1;
    int row = 1;
    QString field;
    bool quoted = false;
    // finish stores the field only when it is non-empty. Empty cells therefore never enter Cells,
    // and a missing key reads as an empty string through QMap::value.
    auto finish = [&] {
        if (!field.isEmpty())
            cells.insert({column, row}, field);
        field.clear();
    };
    // A quote outside a field starts quoting. Inside, a doubled quote gives one quote and a single
    // quote ends quoting, so commas and line breaks stay in the field. Example: the line
    // a,"x,""y""" gives (1,1) = a and (2,1) = x,"y".
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"'))
                field += text[++i];
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                field += c;
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            finish();
            ++column;
        } else if (c == QLatin1Char('\n')) {
            finish();
            column = 1;
            ++row;
        } else if (c != QLatin1Char('\r')) {
            field += c;
        }
    }
    // Stores the last field even when the text does not end with a line break; after a final
    // newline the field is empty and nothing is added.
    finish();
    return cells;
}

// Calc here puts "," between thousands where the layer puts a blank.
QString withLayerGrouping(QString text)
{
    // A comma counts as a thousands separator only with a digit before it and exactly three digits
    // after, followed by a non-digit or the end. "1,234,567.5" becomes "1 234 567.5", while "1,23"
    // and "1,2345" stay as they are.
    static const QRegularExpression comma(QStringLiteral("(?<=\\d),(?=\\d{3}(\\D|$))"));
    return text.replace(comma, QStringLiteral(" "));
}

} // namespace

class TestXlsx : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void titlesAndUsedRange();
    void displayedText_data();
    void displayedText();
    void largeAndUnusualSheets_data();
    void largeAndUnusualSheets();
    void writeAndReadBackWithOpenpyxl();
    void roundTripThroughLibreOffice();
    void writeEveryRowOfAStreamedWorkbook();
    void failedSaveKeepsTheOriginal();
    void cellsWithoutACellTableAreNotLost();
    void refusesBadInput_data();
    void refusesBadInput();

private:
    // Holds the workbook files for the whole test class and is removed with the test object.
    QTemporaryDir m_dir;
    QString m_book;
    // The fixture workbook's bytes, kept so tests can load or unpack it without reading m_book
    // again or risking changes to it.
    QByteArray m_bookBytes;
};

void TestXlsx::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_book = m_dir.filePath(QStringLiteral("list.xlsx"));
    // runFixture's result is not checked here. Reading the file back and requiring it to be
    // non-empty catches a failed make.
    runFixture({QStringLiteral("make"), m_book});
    m_bookBytes = readFile(m_book);
    QVERIFY2(!m_bookBytes.isEmpty(), "openpyxl did not make the test workbook");
}

void TestXlsx::titlesAndUsedRange()
{
    xlsx::Workbook book;
    QString error;
    QVERIFY2(book.load(m_book, &error), qPrintable(error));
    QCOMPARE(book.sheetTitles(), (QStringList{QStringLiteral("Лист1"), QStringLiteral("Данные"), QStringLiteral("Raw")}));
    QCOMPARE(book.sheetCount(), 3);
    // Title lookup is exact: a different case or a trailing blank finds nothing, and a
    // default-constructed Workbook has no sheets at all.
    QVERIFY(xlsx::sheetExists(book, QStringLiteral("Лист1")));
    QVERIFY(!xlsx::sheetExists(book, QStringLiteral("лист1")));
    QVERIFY(!xlsx::sheetExists(book, QStringLiteral("Лист1 ")));
    QVERIFY(!book.sheetByTitle(QStringLiteral("raw")));
    QVERIFY(!xlsx::sheetExists(xlsx::Workbook(), QStringLiteral("Лист1")));

    xlsx::Worksheet* list = book.sheetByTitle(QStringLiteral("Лист1"));
    QVERIFY(list);
    QCOMPARE(list->title(), QStringLiteral("Лист1"));
    QCOMPARE(list->rowCount(), 20);
    // The raw sheet states A1:B2, holds cells in rows 3 to 12 and an empty
    // row element in row 6.
    xlsx::Worksheet* raw = book.sheetByTitle(QStringLiteral("Raw"));
    QVERIFY(raw);
    // The first and last rows come from the cells, not from the stated A1:B2. The count of 10
    // matches 12 − 3 + 1.
    QCOMPARE(raw->firstRow(), 3);
    QCOMPARE(raw->lastRow(), 12);
    QCOMPARE(raw->rowCount(), 10);
}

void TestXlsx::displayedText_data()
{
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("expected");
    struct Case
    {
        const char* sheet;
        int column;
        int row;
        const char* text;
    };
    // An empty expected text covers both an empty cell inside the data (5, 19) and a place far
    // outside it (26, 1000).
    const Case cases[] = {
        // General
        {"Лист1", 1, 1, "Фамилия Имя"},
        {"Лист1", 1, 2, "42"},
        {"Лист1", 1, 3, "3.5"},
        {"Лист1", 1, 4, "0.3"},
        {"Лист1", 1, 5, "-7"},
        {"Лист1", 1, 6, "1E+20"},
        {"Лист1", 1, 7, "12345678901"},
        {"Лист1", 1, 8, "0.000123"},
        {"Лист1", 1, 9, "TRUE"},
        {"Лист1", 1, 10, "  пробелы  "},
        // General: a whole number below 2^53 shows every digit (as
        // LibreOffice shows these cells)
        {"Лист1", 1, 11, "7750000000000123"},
        {"Лист1", 1, 12, "4010000000000001"},
        {"Лист1", 1, 13, "-9007199254740991"},
        {"Лист1", 1, 14, "9.00719925474099E+15"},
        {"Лист1", 1, 15, "4503599627370496"},
        {"Лист1", 1, 16, "1234567890123.45"},
        // number formats
        {"Лист1", 2, 1, "4"},
        {"Лист1", 2, 2, "1234.50"},
        {"Лист1", 2, 3, "1 234 567"},
        {"Лист1", 2, 4, "1 234.50"},
        {"Лист1", 2, 5, "13%"},
        {"Лист1", 2, 6, "12.50%"},
        {"Лист1", 2, 7, "007"},
        {"Лист1", 2, 8, "5"},
        {"Лист1", 2, 9, "-1 234.50"},
        {"Лист1", 2, 10, "123-456-789 01"},
        {"Лист1", 2, 11, "0.5"},
        {"Лист1", 2, 12, "1.23E+05"},
        {"Лист1", 2, 13, "(5)"},
        {"Лист1", 2, 14, "6:00"},
        {"Лист1", 2, 15, "1 234.50 ₽"},
        {"Лист1", 2, 16, "00007"},
        {"Лист1", 2, 17, "1.5"},
        // dates, built-in and custom formats
        {"Лист1", 3, 1, "01.03.2020"},
        {"Лист1", 3, 2, "06.05.2021"},
        {"Лист1", 3, 3, "31.12.1985"},
        {"Лист1", 3, 4, "02.01.2001"},
        {"Лист1", 3, 5, "04.07.1999"},
        {"Лист1", 3, 6, "10.10.2010"},
        {"Лист1", 3, 7, "01.01.1900"},
        {"Лист1", 3, 8, "29.02.2024"},
        {"Лист1", 3, 9, "01.03.2020"},
        // commas after the last digit placeholder: LibreOffice shows these
        // cells so, with "," between thousands
        {"Лист1", 7, 3, "1 235"},
        {"Лист1", 7, 4, "123.5"},
        {"Лист1", 7, 5, "1 234.57тыс."},
        {"Лист1", 7, 6, "2"},
        {"Лист1", 7, 7, "-1 235"},
        {"Лист1", 7, 8, "1234.6"},
        {"Лист1", 7, 9, "12k"},
        {"Лист1", 7, 10, "2 500 ₽"},
        {"Лист1", 7, 11, "1.23"},
        {"Лист1", 7, 12, "1"},
        {"Лист1", 7, 13, "1.2E+6"},
        // cached formula values
        {"Лист1", 4, 1, "45.5"},
        {"Лист1", 4, 2, "Фамилия Имя!"},
        {"Лист1", 5, 20, "последняя"},
        {"Лист1", 5, 19, ""},
        {"Лист1", 26, 1000, ""},
        {"Данные", 1, 1, "Заголовок"},
        {"Данные", 2, 2, "2.50"},
        {"Данные", 3, 3, "15.01.2022"},
        // hand-written part: shared texts with runs, inline runs, cells out
        // of order and without references, errors, booleans, ISO dates
        {"Raw", 3, 3, "общий"},
        {"Raw", 1, 3, "Иванов Иван"},
        {"Raw", 2, 3, "встроенный"},
        {"Raw", 1, 4, "#DIV/0!"},
        {"Raw", 2, 4, "FALSE"},
        {"Raw", 3, 4, "2"},
        {"Raw", 4, 4, "ab"},
        {"Raw", 1, 5, "30.04.2019"},
        {"Raw", 2, 5, "строка\rперевод"},
        {"Raw", 3, 5, ""},
        {"Raw", 4, 12, "1500"},
        {"Raw", 5, 3, "3000"},
        {"Raw", 5, 4, "3001"},
    };
    // Row names such as "Лист1!2:5" give sheet, column and row, so a failure points straight at
    // the cell.
    for (const Case& c : cases)
        QTest::addRow("%s!%d:%d", c.sheet, c.column, c.row)
            << QString::fromUtf8(c.sheet) << c.column << c.row << QString::fromUtf8(c.text);
}

void TestXlsx::displayedText()
{
    QFETCH(QString, sheet);
    QFETCH(int, column);
    QFETCH(int, row);
    QFETCH(QString, expected);
    xlsx::Workbook book;
    QString error;
    // Each row loads the workbook afresh from the kept bytes, under the fixture's file name, so no
    // case sees another's state.
    QVERIFY2(book.loadData(m_bookBytes, m_book, &error), qPrintable(error));
    xlsx::Worksheet* ws = book.sheetByTitle(sheet);
    QVERIFY(ws);
    QCOMPARE(ws->text(column, row), expected);
}

// A sheet large enough to stay packed and to be read in many pieces, read
// by the quick reader; the same with a CDATA value, which only the full
// reader takes; and a part in another encoding.
void TestXlsx::largeAndUnusualSheets_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<int>("rows");
    // Each of the 40000 rows has three cells built from its number n: an inline text with an
    // entity and a character reference, the number n.25, and a boolean 1, which must read as
    // "TRUE".
    const int rows = 40000;
    QByteArray big = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                     "<dimension ref=\"A1\"/><sheetData>";
    for (int i = 1; i <= rows; ++i) {
        const QByteArray n = QByteArray::number(i);
        big += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>Иванов &amp; &#1060; " + n
            + "</t></is></c>\n<c r=\"B" + n + "\"><v>" + n + ".25</v></c><c r=\"C" + n + "\" t=\"b\"><v>1</v></c></row>";
    }
    big += "</sheetData></worksheet>";
    // Guards that the part is more than four times packedPartThreshold, so the large rows really
    // go through the packed, piecewise path.
    QVERIFY(big.size() > 4 * xlsx::packedPartThreshold);
    QTest::newRow("large, quick reader") << big << rows;
    QByteArray cdata = big;
    // Only B1 matches "<v>1.25</v>": in "<v>11.25</v>" the text after "<v>" differs. Exactly one
    // CDATA value is put in.
    cdata.replace("<v>1.25</v>", "<v><![CDATA[1.25]]></v>");
    QTest::newRow("large, full reader") << cdata << rows;
    // A one-row part with the same three kinds of cell, declared in windows-1251 and without a
    // namespace. The loop below checks it against the same texts as row 1 of the large parts.
    QByteArray cp1251 = "<?xml version=\"1.0\" encoding=\"windows-1251\"?><worksheet><sheetData><row r=\"1\">"
                        "<c r=\"A1\" t=\"inlineStr\"><is><t>\xC8\xE2\xE0\xED\xEE\xE2 &amp; \xD4 1</t></is></c>"
                        "<c r=\"B1\"><v>1.25</v></c><c r=\"C1\" t=\"b\"><v>1</v></c></row></sheetData></worksheet>";
    QTest::newRow("windows-1251") << cp1251 << 1;
}

void TestXlsx::largeAndUnusualSheets()
{
    QFETCH(QByteArray, xml);
    QFETCH(int, rows);
    xlsx::Package p;
    QString why;
    QVERIFY(xlsx::readPackage(m_bookBytes, &p, &why));
    // The new XML replaces sheet2.xml, and the test then reads the sheet titled "Данные", so in
    // the fixture that part belongs to it.
    p.replace(p.indexOf(QStringLiteral("xl/worksheets/sheet2.xml")), xml);
    xlsx::Workbook book;
    QString error;
    QVERIFY2(book.loadData(packed(p), QStringLiteral("big.xlsx"), &error), qPrintable(error));
    xlsx::Worksheet* ws = book.sheetByTitle(QStringLiteral("Данные"));
    QCOMPARE(ws->rowCount(), rows);
    // Fails at the first wrong row and shows its three texts in one message, instead of 40000
    // separate comparisons.
    for (int i = 1; i <= rows; ++i) {
        const QString n = QString::number(i);
        if (ws->text(1, i) != QStringLiteral("Иванов & Ф ") + n || ws->text(2, i) != n + QStringLiteral(".25")
            || ws->text(3, i) != QStringLiteral("TRUE"))
            QFAIL(qPrintable(QStringLiteral("row %1: %2|%3|%4").arg(i).arg(ws->text(1, i), ws->text(2, i), ws->text(3, i))));
    }

    // Written back (by the quick copy, or by Qt's reader and writer for the
    // parts the quick reader does not take) and read again.
    ws->setText(2, 1, QStringLiteral("<новый & \"первый\">"));
    // A new cell in the last row, and a boolean two rows past it. The row count becomes rows + 2
    // although row rows + 1 stays empty.
    ws->setInt(5, rows, 7);
    ws->setBool(1, rows + 2, false);
    QByteArray saved;
    QBuffer device(&saved);
    device.open(QIODevice::WriteOnly);
    // The whole package is written into memory, and loading it again checks the escaped text, the
    // untouched first cell and the new cells.
    QVERIFY2(book.write(&device, &error), qPrintable(error));
    xlsx::Workbook again;
    QVERIFY2(again.loadData(saved, QStringLiteral("big.xlsx"), &error), qPrintable(error));
    ws = again.sheetByTitle(QStringLiteral("Данные"));
    QCOMPARE(ws->rowCount(), rows + 2);
    QCOMPARE(ws->text(2, 1), QStringLiteral("<новый & \"первый\">"));
    QCOMPARE(ws->text(1, 1), QStringLiteral("Иванов & Ф 1"));
    QCOMPARE(ws->text(5, rows), QStringLiteral("7"));
    QCOMPARE(ws->text(1, rows + 2), QStringLiteral("FALSE"));
    // With one row, B1 was overwritten by the text above, so the n.25 check applies only to the
    // large sheets.
    if (rows > 1)
        QCOMPARE(ws->text(2, rows), QString::number(rows) + QStringLiteral(".25"));
}

void TestXlsx::writeAndReadBackWithOpenpyxl()
{
    // As the keys used below show, dump prints the workbook as JSON: cells per sheet with type,
    // value and format, plus sheets, names, comments and dims.
    const QString before = QString::fromUtf8(runFixture({QStringLiteral("dump"), m_book}));
    const QJsonObject old = QJsonDocument::fromJson(before.toUtf8()).object();
    QVERIFY(!old.isEmpty());

    const QString path = m_dir.filePath(QStringLiteral("written.xlsx"));
    // Works on a copy, so m_book and m_bookBytes stay as made for the other tests.
    QVERIFY(writeFile(path, m_bookBytes));
    {
        // The Workbook lives only in this block, so every check after the save reads the file
        // anew.
        xlsx::Workbook book;
        QString error;
        QVERIFY2(book.load(path, &error), qPrintable(error));
        xlsx::Worksheet* ws = book.sheetByTitle(QStringLiteral("Лист1"));
        ws->setText(5, 2, QStringLiteral("0012345"));         // new cell after the row's last
        ws->setInt(2, 1, 77);                                 // over a number, keeps its format
        ws->setDouble(6, 3, 2.75);                            // new cell
        ws->setBool(1, 25, true);                             // new row after the last
        ws->setText(3, 22, QStringLiteral(" ведущий пробел")); // new row between rows
        ws->setText(1, 1, QStringLiteral("=НЕ ФОРМУЛА"));     // a text, not a formula
        ws->setInt(4, 1, 5);                                  // over a formula
        ws->setText(2, 4, QStringLiteral("a_x0041_b\x01"));   // escapes survive
        ws->setInt(7, 2, 1234567890123LL);
        QCOMPARE(ws->text(5, 2), QStringLiteral("0012345"));
        // After setInt over B1 the cell shows "77". The number format it kept is checked as "0"
        // after the save.
        QCOMPARE(ws->text(2, 1), QStringLiteral("77"));
        // setBool wrote row 25, so the count reaches 25.
        QCOMPARE(ws->rowCount(), 25);
        xlsx::Worksheet* raw = book.sheetByTitle(QStringLiteral("Raw"));
        raw->setText(2, 3, QStringLiteral("новый"));        // prefixed namespace, cells out of order
        raw->setInt(2, 7, 9);                               // a new row between loaded rows
        raw->setInt(5, 3, 7);                               // over the first cell of a shared formula
        QVERIFY2(book.save(path, &error), qPrintable(error));
    }

    const QJsonObject now = QJsonDocument::fromJson(runFixture({QStringLiteral("dump"), path})).object();
    QVERIFY(!now.isEmpty());
    const QJsonObject cells = now.value(QStringLiteral("cells")).toObject().value(QStringLiteral("Лист1")).toObject();
    auto cell = [&](const char* ref) { return cells.value(QLatin1String(ref)).toObject(); };
    struct Expect
    {
        const char* ref;
        const char* type;
        QVariant value;
    };
    // dump types are "s", "n" and "b". The formula-looking A1 stays a string, and D1, formerly a
    // formula, is now a plain number.
    const Expect expects[] = {
        {"E2", "s", QStringLiteral("0012345")},
        {"B1", "n", 77},
        {"F3", "n", 2.75},
        {"A25", "b", true},
        {"C22", "s", QStringLiteral(" ведущий пробел")},
        {"A1", "s", QStringLiteral("=НЕ ФОРМУЛА")},
        {"D1", "n", 5},
        {"G2", "n", 1234567890123.0},
    };
    for (const Expect& e : expects) {
        const QJsonObject c = cell(e.ref);
        QVERIFY2(!c.isEmpty(), e.ref);
        QCOMPARE(c.value(QStringLiteral("type")).toString(), QString::fromLatin1(e.type));
        QCOMPARE(c.value(QStringLiteral("value")).toVariant(), e.value);
    }
    QCOMPARE(cell("B1").value(QStringLiteral("format")).toString(), QStringLiteral("0"));

    // Everything else as it was: the other sheets, styles, names, comments.
    const QJsonObject oldCells = old.value(QStringLiteral("cells")).toObject();
    const QJsonObject newCells = now.value(QStringLiteral("cells")).toObject();
    QCOMPARE(newCells.value(QStringLiteral("Данные")), oldCells.value(QStringLiteral("Данные")));
    // Every old cell of Лист1 except the five overwritten ones (E2, B1, A1, D1, B4) must dump
    // unchanged. The new cells are not among the old keys and are checked above.
    for (const QString& ref : oldCells.value(QStringLiteral("Лист1")).toObject().keys()) {
        if (QStringList{"E2", "B1", "A1", "D1", "B4"}.contains(ref))
            continue;
        QCOMPARE(cells.value(ref), oldCells.value(QStringLiteral("Лист1")).toObject().value(ref));
    }
    QCOMPARE(now.value(QStringLiteral("sheets")), old.value(QStringLiteral("sheets")));
    QCOMPARE(now.value(QStringLiteral("names")), old.value(QStringLiteral("names")));
    QCOMPARE(now.value(QStringLiteral("comments")), old.value(QStringLiteral("comments")));
    QVERIFY(!now.value(QStringLiteral("comments")).toObject().isEmpty());
    // Лист1's dimension grows to G25 from the new G2 and row 25. Raw's stays A3:E12, since its
    // writes lie inside it.
    QCOMPARE(now.value(QStringLiteral("dims")).toObject().value(QStringLiteral("Лист1")).toString(), QStringLiteral("A1:G25"));
    QCOMPARE(now.value(QStringLiteral("dims")).toObject().value(QStringLiteral("Raw")).toString(), QStringLiteral("A3:E12"));
    const QJsonObject raw = newCells.value(QStringLiteral("Raw")).toObject();
    QCOMPARE(raw.value(QStringLiteral("B3")).toObject().value(QStringLiteral("value")).toString(), QStringLiteral("новый"));
    QCOMPARE(raw.value(QStringLiteral("B7")).toObject().value(QStringLiteral("value")).toInt(), 9);
    QCOMPARE(raw.value(QStringLiteral("C3")).toObject().value(QStringLiteral("value")).toString(), QStringLiteral("общий"));
    // The cell that shared the overwritten formula keeps its last value.
    QCOMPARE(raw.value(QStringLiteral("E4")).toObject().value(QStringLiteral("type")).toString(), QStringLiteral("n"));
    QCOMPARE(raw.value(QStringLiteral("E4")).toObject().value(QStringLiteral("value")).toInt(), 3001);

    // And the layer reads its own output as it was written.
    xlsx::Workbook again;
    QString error;
    QVERIFY2(again.load(path, &error), qPrintable(error));
    xlsx::Worksheet* ws = again.sheetByTitle(QStringLiteral("Лист1"));
    // The escape-like text and the control character read back exactly as written.
    QCOMPARE(ws->text(2, 4), QStringLiteral("a_x0041_b\x01"));
    QCOMPARE(ws->text(3, 1), QStringLiteral("01.03.2020"));
    QCOMPARE(ws->text(1, 25), QStringLiteral("TRUE"));
    QCOMPARE(ws->text(7, 2), QStringLiteral("1234567890123"));
    QCOMPARE(again.sheetByTitle(QStringLiteral("Raw"))->text(1, 3), QStringLiteral("Иванов Иван"));
    // Untouched parts keep their bytes.
    xlsx::Package a, b;
    QString why;
    QVERIFY(xlsx::readPackage(m_bookBytes, &a, &why));
    QVERIFY(xlsx::readPackage(readFile(path), &b, &why));
    // A formula cell was overwritten: the calculation chain goes, with its
    // relationship and content type; every other part keeps its bytes.
    const QStringList changed{"xl/worksheets/sheet1.xml", "xl/worksheets/data_raw.xml", "xl/_rels/workbook.xml.rels",
                              "[Content_Types].xml"};
    QCOMPARE(b.indexOf(QStringLiteral("xl/calcChain.xml")), -1);
    // One part fewer, since only the calculation chain was removed.
    QCOMPARE(b.parts.size(), a.parts.size() - 1);
    for (const xlsx::PackagePart& part : a.parts) {
        if (part.name == QLatin1String("xl/calcChain.xml"))
            continue;
        const int i = b.indexOf(part.name);
        QVERIFY2(i >= 0, qPrintable(part.name));
        QByteArray x, y;
        // The changed parts are unpacked too, so they must at least still read.
        QVERIFY(a.contents(a.indexOf(part.name), &x, &why));
        QVERIFY(b.contents(i, &y, &why));
        if (!changed.contains(part.name))
            QVERIFY2(x == y, qPrintable(part.name));
    }
    QByteArray text;
    QVERIFY(b.contents(b.indexOf(QStringLiteral("[Content_Types].xml")), &text, &why));
    // The calculation chain's content type and relationship are gone, while the shared-text
    // entries stay.
    QVERIFY(!text.contains("calcChain") && text.contains("sharedStrings"));
    QVERIFY(b.contents(b.indexOf(QStringLiteral("xl/_rels/workbook.xml.rels")), &text, &why));
    QVERIFY(!text.contains("calcChain") && text.contains("sharedStrings"));
}

// Calc makes a workbook from a small spreadsheet of ours (its own shared
// texts, styles and number formats); the layer reads every cell as Calc shows
// it, writes some cells and saves; Calc then shows every other cell as before
// and the written ones as written, and so does the layer.
void TestXlsx::roundTripThroughLibreOffice()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("book.fods"));
    const QString made = dir.filePath(QStringLiteral("book.xlsx"));
    const QString saved = dir.filePath(QStringLiteral("saved.xlsx"));
    const QString csv = dir.filePath(QStringLiteral("csv"));
    // runCalc comes from the test support and gets the working folder and Calc's command-line
    // arguments. Converting book.fods with this --outdir gives the made workbook book.xlsx.
    QVERIFY(QFile::copy(QStringLiteral(REGTOOLS_TEST_DATA "/xlsx_libreoffice.fods"), source));
    QVERIFY(runCalc(dir.path(), {QStringLiteral("--convert-to"), QStringLiteral("xlsx"), QStringLiteral("--outdir"),
                                 dir.path(), source}));

    struct Write
    {
        const char* sheet;
        int column;
        int row;
        std::function<void(xlsx::Worksheet*, int, int)> write;
        const char* shown; // by Calc
    };
    // Each write names sheet, column and row, how the layer writes the cell, and the text Calc
    // shows after the save. Calc's text can differ from the value through the cell's format, as
    // 7654321 shows "7,654".
    const Write writes[] = {
        {"Лист1", 2, 2, [](xlsx::Worksheet* ws, int c, int r) { ws->setText(c, r, QStringLiteral("Сидоров")); }, "Сидоров"},
        {"Лист1", 3, 2, [](xlsx::Worksheet* ws, int c, int r) { ws->setDouble(c, r, 99.5); }, "99.50"},
        {"Лист1", 4, 2, [](xlsx::Worksheet* ws, int c, int r) { ws->setDouble(c, r, 7654321); }, "7,654"},
        {"Лист1", 1, 3, [](xlsx::Worksheet* ws, int c, int r) { ws->setInt(c, r, 4010000000000003LL); }, "4010000000000003"},
        {"Лист1", 6, 3, [](xlsx::Worksheet* ws, int c, int r) { ws->setText(c, r, QStringLiteral("готово")); }, "готово"},
        {"Лист1", 4, 4, [](xlsx::Worksheet* ws, int c, int r) { ws->setBool(c, r, false); }, "FALSE"},
        {"Лист1", 7, 2, [](xlsx::Worksheet* ws, int c, int r) { ws->setDouble(c, r, 2.5); }, "2.5"},
        {"Лист1", 1, 5, [](xlsx::Worksheet* ws, int c, int r) { ws->setText(c, r, QStringLiteral("  007 ")); }, "  007 "},
        {"Лист1", 8, 6, [](xlsx::Worksheet* ws, int c, int r) { ws->setText(c, r, QStringLiteral("две\nстроки")); }, "две\nстроки"},
        {"Данные", 3, 3, [](xlsx::Worksheet* ws, int c, int r) { ws->setText(c, r, QStringLiteral("итог")); }, "итог"},
    };
    const QStringList titles{QStringLiteral("Лист1"), QStringLiteral("Данные")};
    // original is never written to and serves as the layer's view of Calc's own workbook; book
    // takes the writes and is saved.
    xlsx::Workbook original;
    xlsx::Workbook book;
    QString error;
    QVERIFY2(original.load(made, &error), qPrintable(error));
    QVERIFY2(book.load(made, &error), qPrintable(error));
    QCOMPARE(book.sheetTitles(), titles);
    for (const Write& w : writes)
        w.write(book.sheetByTitle(QString::fromUtf8(w.sheet)), w.column, w.row);
    QVERIFY2(book.save(saved, &error), qPrintable(error));
    xlsx::Workbook reread;
    QVERIFY2(reread.load(saved, &error), qPrintable(error));

    // Both workbooks are converted in one call, giving the book-<title>.csv and saved-<title>.csv
    // files read below.
    QVERIFY(runCalc(dir.path(), {QStringLiteral("--convert-to"), calcCsv, QStringLiteral("--outdir"), csv, made, saved}));
    for (const QString& title : titles) {
        const Cells before = readCsv(csv + QStringLiteral("/book-") + title + QStringLiteral(".csv"));
        const Cells after = readCsv(csv + QStringLiteral("/saved-") + title + QStringLiteral(".csv"));
        QVERIFY2(!before.isEmpty() && !after.isEmpty(), qPrintable(title));
        // Calc's view before the save, with the written places replaced by what Calc should now
        // show.
        Cells expected = before;
        for (const Write& w : writes)
            if (title == QString::fromUtf8(w.sheet))
                expected.insert({w.column, w.row}, QString::fromUtf8(w.shown));
        // The places compared are the union of every cell in either CSV and every cell the layer
        // reports as used in either workbook. A cell seen by only one side is therefore compared
        // against an empty text.
        QSet<QPair<int, int>> places;
        for (const Cells* cells : {&before, &after})
            for (auto it = cells->begin(); it != cells->end(); ++it)
                places.insert(it.key());
        for (xlsx::Workbook* b : {&original, &reread})
            for (const auto& place : b->sheetByTitle(title)->usedCells())
                places.insert({place.first, place.second});
        QStringList wrong;
        // Mismatches are collected rather than failing at the first, then all reported together
        // with sheet, place and the view that differed.
        auto check = [&](const QPair<int, int>& place, const QString& actual, const QString& wanted, const char* what) {
            if (actual != wanted)
                wrong << QStringLiteral("%1!%2:%3 %4: '%5', expected '%6'")
                             .arg(title).arg(place.first).arg(place.second).arg(QLatin1String(what), actual, wanted);
        };
        // Sorted by column, then row, so the report lists cells in a stable order.
        QList<QPair<int, int>> sorted = places.values();
        std::sort(sorted.begin(), sorted.end());
        for (const auto& place : sorted) {
            check(place, after.value(place), expected.value(place), "Calc after the save");
            // The layer's texts are compared with Calc's after the thousands commas are turned
            // into blanks.
            check(place, original.sheetByTitle(title)->text(place.first, place.second),
                  withLayerGrouping(before.value(place)), "layer on Calc's workbook");
            check(place, reread.sheetByTitle(title)->text(place.first, place.second),
                  withLayerGrouping(after.value(place)), "layer on its own save");
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    }
    // One formatted cell is also checked directly in the layer's view of Calc's workbook.
    QCOMPARE(original.sheetByTitle(QStringLiteral("Лист1"))->text(4, 3), QStringLiteral("1 234.57тыс."));
}

// openpyxl's write-only mode leaves the dimension out: saving adds it.
void TestXlsx::writeEveryRowOfAStreamedWorkbook()
{
    const QString path = m_dir.filePath(QStringLiteral("streamed.xlsx"));
    // bench writes a workbook with 50 rows on Лист1 to path.
    runFixture({QStringLiteral("bench"), path, QStringLiteral("50")});
    xlsx::Workbook book;
    QString error;
    QVERIFY2(book.load(path, &error), qPrintable(error));
    xlsx::Worksheet* ws = book.sheetByTitle(QStringLiteral("Лист1"));
    QCOMPARE(ws->rowCount(), 50);
    QCOMPARE(ws->text(1, 3), QStringLiteral("Фамилия2"));
    QCOMPARE(ws->text(4, 1), QStringLiteral("01.01.1950"));
    QCOMPARE(ws->text(5, 1), QStringLiteral("7000000000000000"));
    for (int r = 1; r <= 50; ++r)
        ws->setText(11, r, QStringLiteral("97%1").arg(r, 3, 10, QLatin1Char('0')));
    QVERIFY2(book.save(path, &error), qPrintable(error));
    const QJsonObject now = QJsonDocument::fromJson(runFixture({QStringLiteral("dump"), path})).object();
    const QJsonObject cells = now.value(QStringLiteral("cells")).toObject().value(QStringLiteral("Лист1")).toObject();
    QCOMPARE(cells.value(QStringLiteral("K50")).toObject().value(QStringLiteral("value")).toString(), QStringLiteral("97050"));
    // J50, not written, keeps the number the fixture put there.
    QCOMPARE(cells.value(QStringLiteral("J50")).toObject().value(QStringLiteral("value")).toDouble(), 16.33);
    // The dimension that the save adds covers the new column K in all 50 rows.
    QCOMPARE(now.value(QStringLiteral("dims")).toObject().value(QStringLiteral("Лист1")).toString(), QStringLiteral("A1:K50"));
}

void TestXlsx::failedSaveKeepsTheOriginal()
{
    const QString path = m_dir.filePath(QStringLiteral("keep.xlsx"));
    QVERIFY(writeFile(path, m_bookBytes));
    xlsx::Workbook book;
    QString error;
    QVERIFY(book.load(path, &error));
    book.sheetByTitle(QStringLiteral("Лист1"))->setText(1, 1, QStringLiteral("changed"));

    // Writing breaks off after some bytes: the error names the cause.
    for (qint64 limit : {0, 100, 5000}) {
        // Each device gets a byte limit and the text "disk full". write must fail and its error
        // must carry that text at limits 0, 100 and 5000.
        RefusingDevice device(limit, QStringLiteral("disk full"));
        QVERIFY(!book.write(&device, &error));
        QVERIFY2(error.contains(QLatin1String("disk full")), qPrintable(error));
    }
    // A target in a folder that does not exist: the message names the file.
    const QString nowhere = m_dir.filePath(QStringLiteral("missing/keep.xlsx"));
    // A save into a folder that does not exist fails, and the message starts with the quoted file
    // name.
    QVERIFY(!book.save(nowhere, &error));
    QVERIFY2(error.startsWith(QStringLiteral("Cannot save the workbook \"%1\"").arg(nowhere)), qPrintable(error));
    // The disk takes only the first kilobyte (a file size limit, which binds
    // every user): the save fails, the original stays as it was and no
    // temporary file is left beside it.
    {
        struct rlimit old;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        // SIGXFSZ is ignored so that a write past the size limit fails with an error instead of
        // ending the test process.
        const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        // Only the soft limit drops, to 1024 bytes. The hard limit stays, so the old soft limit
        // can be restored.
        small.rlim_cur = 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool saved = book.save(path, &error);
        // The limit and the signal handler are restored right after the save and before any check,
        // so a failing QVERIFY cannot leave them in force for later tests.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        QVERIFY(!saved);
        QVERIFY2(error.startsWith(QStringLiteral("Cannot save the workbook \"%1\": ").arg(path)), qPrintable(error));
        QCOMPARE(readFile(path), m_bookBytes);
        // Counting "keep.xlsx*" with hidden files finds only the original, so no temporary file
        // remains beside it.
        QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("keep.xlsx*")}, QDir::Files | QDir::Hidden).size(), 1);
    }
    // After these failures the same Workbook object still saves normally, and its change reads
    // back.
    QVERIFY2(book.save(path, &error), qPrintable(error));
    QVERIFY(book.load(path, &error));
    QCOMPARE(book.sheetByTitle(QStringLiteral("Лист1"))->text(1, 1), QStringLiteral("changed"));
}

// A sheet part whose rows are not in a cell table of the sheet's own level
// (none at all, or one wrapped in another element) is read, but a cell
// written into it has no place: the save fails rather than drop the cell.
// Both writers: the quick one (UTF-8) and Qt's (another encoding).
void TestXlsx::cellsWithoutACellTableAreNotLost()
{
    xlsx::Package good;
    QString why;
    QVERIFY(xlsx::readPackage(m_bookBytes, &good, &why));
    // The first body has no sheetData at all; the second wraps it in an element of its own.
    const QByteArray bodies[] = {
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><dimension ref=\"A1\"/></worksheet>",
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x><sheetData><row r=\"1\">"
        "<c r=\"A1\"><v>1</v></c></row></sheetData></x></worksheet>",
    };
    // With no declaration the part is UTF-8 and goes through the quick writer; windows-1251 sends
    // it through Qt's. Two declarations times two bodies give four cases.
    for (const QByteArray& declaration : {QByteArray(), QByteArray("<?xml version=\"1.0\" encoding=\"windows-1251\"?>")}) {
        for (const QByteArray& body : bodies) {
            xlsx::Package p = good;
            p.replace(p.indexOf(QStringLiteral("xl/worksheets/sheet2.xml")), declaration + body);
            xlsx::Workbook book;
            QString error;
            QVERIFY2(book.loadData(packed(p), QStringLiteral("b.xlsx"), &error), qPrintable(error));
            // The second title belongs to the sheet on sheet2.xml, the part replaced above.
            xlsx::Worksheet* sheet = book.sheetByTitle(book.sheetTitles().at(1));
            QVERIFY(sheet);
            sheet->setText(1, 1, QStringLiteral("written"));
            // A QBuffer without a target byte array writes into one of its own.
            QBuffer out;
            out.open(QIODevice::WriteOnly);
            QVERIFY(!book.write(&out, &error));
            QVERIFY2(error.contains(QLatin1String("has no cell table for the cells written into it")), qPrintable(error));
        }
    }
}

void TestXlsx::refusesBadInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    xlsx::Package good;
    QString why;
    QVERIFY(xlsx::readPackage(m_bookBytes, &good, &why));
    // Each variant copies the good package, applies one change and packs it again, so every row
    // differs from a loadable workbook in a single way.
    auto variant = [&](const std::function<void(xlsx::Package&)>& change) {
        xlsx::Package p = good;
        change(p);
        return packed(p);
    };
    const QByteArray ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    // The same eight leading bytes as the old xls row, then 512 zero bytes and the name
    // "EncryptedPackage" in UTF-16LE, each character followed by a zero byte.
    QByteArray encrypted = ole + QByteArray(512, '\0');
    for (QChar c : QStringLiteral("EncryptedPackage"))
        encrypted += QByteArray(1, char(c.unicode())) + QByteArray(1, '\0');

    QTest::newRow("empty") << QByteArray() << "not a zip archive";
    QTest::newRow("text") << QByteArray("Фамилия;Имя\n") << "not a zip archive";
    QTest::newRow("old xls") << ole + QByteArray(1024, '\0') << "old Excel 97-2003 workbook";
    QTest::newRow("password") << encrypted << "protected with a password";
    // Keeps only the first half of the archive.
    QTest::newRow("truncated zip") << m_bookBytes.left(m_bookBytes.size() / 2) << "zip archive";
    QTest::newRow("zip without workbook") << variant([](xlsx::Package& p) {
        p.parts = {xlsx::PackagePart{QStringLiteral("readme.txt"), "hello", false}};
    }) << "without a workbook part";
    QTest::newRow("sheet part missing") << variant([](xlsx::Package& p) {
        p.parts.remove(p.indexOf(QStringLiteral("xl/worksheets/sheet1.xml")));
    }) << "lacks its part";
    QTest::newRow("two sheets on one part") << variant([](xlsx::Package& p) {
        const int rels = p.indexOf(QStringLiteral("xl/_rels/workbook.xml.rels"));
        QByteArray xml = *p.data(QStringLiteral("xl/_rels/workbook.xml.rels"));
        // Both sheets' relationships now point at sheet1.xml.
        p.replace(rels, xml.replace("worksheets/sheet2.xml", "worksheets/sheet1.xml"));
    }) << "are the same part \"xl/worksheets/sheet1.xml\"";
    QTest::newRow("sheet not well-formed") << variant([](xlsx::Package& p) {
        p.replace(p.indexOf(QStringLiteral("xl/worksheets/sheet2.xml")), "<worksheet><sheetData><row r=\"1\"><c>");
    }) << "not well-formed";
    QTest::newRow("entity expansion") << variant([](xlsx::Package& p) {
        // The entities nest tenfold: a has 10 characters, b 100, c 1000, d 10000, so the four &d;
        // would give 40000. The expected reason is "not well-formed", so the DTD is refused rather
        // than expanded.
        p.replace(p.indexOf(QStringLiteral("xl/worksheets/sheet2.xml")), "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
            "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
            "<worksheet><sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>&d;&d;&d;&d;</t></is></c></row></sheetData></worksheet>");
    }) << "not well-formed";
    QTest::newRow("shared text missing") << variant([](xlsx::Package& p) {
        // An empty shared-text table leaves the sheets' shared-text references with nothing to
        // point at.
        p.replace(p.indexOf(QStringLiteral("xl/sharedStrings.xml")), "<sst/>");
    }) << "shared text";
    QTest::newRow("bad cell reference") << variant([](xlsx::Package& p) {
        // XFE is one column past XFD, the 16384th and last column of the format, so the reference
        // is out of range.
        p.replace(p.indexOf(QStringLiteral("xl/worksheets/sheet2.xml")), "<worksheet><sheetData><row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row></sheetData></worksheet>");
    }) << "not well-formed";

    // Parts that claim more than 1 GiB unpacked (sizes in the local and
    // central headers raised; nothing is unpacked before the check).
    QByteArray huge = variant([](xlsx::Package& p) {
        // The package is cut down to the root relationships and a 1000-byte workbook part.
        p.parts = {p.parts[p.indexOf(QStringLiteral("_rels/.rels"))],
                   xlsx::PackagePart{QStringLiteral("xl/workbook.xml"), QByteArray(1000, ' '), false}};
    });
    // In the ZIP format, each central directory header ("PK\x01\x02") holds its uncompressed size
    // at offset 24, and each local header ("PK\x03\x04") at offset 22. Both are set to 0x50000000,
    // i.e. 1342177280 bytes, above 1 GiB = 1073741824. qToUnaligned writes at any offset, and each
    // search resumes 4 bytes on, past the signature.
    for (int at = huge.indexOf("PK\x01\x02"); at >= 0; at = huge.indexOf("PK\x01\x02", at + 4))
        qToUnaligned<quint32>(qToLittleEndian<quint32>(0x50000000u), huge.data() + at + 24);
    for (int at = huge.indexOf("PK\x03\x04"); at >= 0; at = huge.indexOf("PK\x03\x04", at + 4))
        qToUnaligned<quint32>(qToLittleEndian<quint32>(0x50000000u), huge.data() + at + 22);
    QTest::newRow("claims more than 1 GiB") << huge << "more than 1 GiB";

    // More than 10 million cells (made of short cells without references).
    QByteArray many = "<worksheet><sheetData>";
    // The 65536 blanks become 16384 "<c/>" cells in one row. 10000000 / 16384 + 1 = 611 rows then
    // give 10010624 cells, just over ten million.
    QByteArray row = "<row>" + QByteArray(16384 * 4, ' ').replace("    ", "<c/>") + "</row>";
    for (int i = 0; i < 10000000 / 16384 + 1; ++i)
        many += row;
    many += "</sheetData></worksheet>";
    QTest::newRow("more than 10 million cells") << variant([&](xlsx::Package& p) {
        p.replace(p.indexOf(QStringLiteral("xl/worksheets/sheet2.xml")), many);
    }) << "more than 10 million cells";
}

void TestXlsx::refusesBadInput()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    // loadData reads only the given bytes, so the name is used just in the message, where it must
    // appear quoted.
    const QString name = QStringLiteral("/data/список.xlsx");
    xlsx::Workbook book;
    QString error;
    QVERIFY(!book.loadData(bytes, name, &error));
    QVERIFY2(error.startsWith(QStringLiteral("Cannot read the workbook \"%1\": ").arg(name)), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    // The error is one sentence on a single line: it ends with a full stop and holds no line
    // break.
    QVERIFY(error.endsWith(QLatin1Char('.')));
    QVERIFY(!error.contains(QLatin1Char('\n')));
    // A refused load leaves the workbook with no sheets, so no title can be found.
    QCOMPARE(book.sheetCount(), 0);
    QVERIFY(!book.sheetByTitle(QStringLiteral("Лист1")));
}

// The layer and the fixture tools need no GUI, so the test runs with a core application only.
QTEST_GUILESS_MAIN(TestXlsx)
#include "tst_xlsx.moc"
