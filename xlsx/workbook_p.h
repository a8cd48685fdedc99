#pragma once

// The insides of the workbook layer, shared by its sources: workbook.cpp
// (the workbook, its package-level parts, loading and saving), worksheet.cpp
// (a sheet's cells in memory), sheetreader.cpp (reading a sheet part) and
// sheetwriter.cpp (writing a changed sheet part). Only xlsx/ includes it.

#include "xlsx/fastxml.h"
#include "xlsx/numberformat.h"
#include "xlsx/package.h"
#include "xlsx/workbook.h"

#include <QPair>
#include <QString>
#include <QStringList>
#include <QStringRef>
#include <QVector>

#include <string_view>
#include <vector>

class QXmlStreamReader;
class QXmlStreamWriter;

namespace xlsx {

constexpr qint64 maxCells = 10000000;
constexpr int maxRow = 1048576;
constexpr int maxColumn = 16384;

enum CellType : quint8 {
    EmptyCell = 0,
    NumberCell = 1,
    SharedText = 2,
    LocalText = 3,  // inline string, a formula's text result, a written text
    BoolCell = 4,
    ErrorCell = 5,  // text in the local list
    IsoDateCell = 6 // number holds the serial
};
enum CellFlag : quint8 {
    TypeMask = 0x0f,
    Formula = 0x20, // the loaded cell holds a formula
    Created = 0x40, // written into a place that held no cell
    Written = 0x80  // written since the last load or save
};

struct Cell
{
    union {
        double number;
        qint64 index;
    };
    qint32 column;
    quint16 style;
    quint8 type;
};

struct Row
{
    int number;
    bool loaded; // the row is in the sheet part
    std::vector<Cell> cells; // sorted by column
};

// Column 28 -> "AB"; (28, 12) -> "AB12".
QString columnName(int column);
QString cellName(int column, int row);

inline ushort unitAt(const QStringRef& s, int i) { return s.at(i).unicode(); }
inline ushort unitAt(std::string_view s, int i) { return static_cast<unsigned char>(s[size_t(i)]); }

// "AB12" -> column 28, row 12. Either part may be missing (0 then).
template <typename Text>
bool parseReference(const Text& ref, int* column, int* row)
{
    int c = 0;
    int r = 0;
    int i = 0;
    const int n = int(ref.size());
    while (i < n) {
        const ushort u = unitAt(ref, i);
        if (u >= 'A' && u <= 'Z')
            c = c * 26 + (u - 'A' + 1);
        else if (u >= 'a' && u <= 'z')
            c = c * 26 + (u - 'a' + 1);
        else
            break;
        if (c > maxColumn)
            return false;
        ++i;
    }
    while (i < n) {
        const ushort u = unitAt(ref, i);
        if (u == '$' && r == 0) {
            ++i;
            continue;
        }
        if (u < '0' || u > '9')
            return false;
        r = r * 10 + (u - '0');
        if (r > maxRow)
            return false;
        ++i;
    }
    *column = c;
    *row = r;
    return true;
}

// Texts in the package carry characters that XML cannot hold as "_xHHHH_".
QString decodeEscapes(const QString& text);
QString encodeEscapes(const QString& text);

// "x:row" -> "row".
QStringRef localName(const QStringRef& qualified);

// Reads the text of the element the reader stands on, joining the "t"
// elements of a shared or inline string (phonetic runs left out).
QString readStringItem(QXmlStreamReader& reader);

// "line N: reason" for a reader that stopped with an error.
QString xmlError(const QXmlStreamReader& reader);

// Refuses documents with a DTD: no part of a workbook has one, and entity
// declarations are the way to make a small part expand without end.
bool checkToken(QXmlStreamReader& reader);

// Writes the token the reader stands on as it is.
void copyToken(QXmlStreamReader& r, QXmlStreamWriter& w);

enum class ValueKind { Number, Shared, InlineString, FormulaString, Bool, Error, IsoDate };

// One cell as the part gives it, before it is stored.
struct RawCell
{
    int column = 0;
    quint16 style = 0;
    ValueKind kind = ValueKind::Number;
    bool hasValue = false;
    bool numberReady = false; // number already parsed from the value
    double number = 0;
    QString value;
    bool hasInline = false;
    QString inlineText;
    bool formula = false;
};

// Many short texts in one buffer: a handle holds the offset (upper 40 bits)
// and the length (lower 24 bits); a text too long for that is kept apart.
struct TextPool
{
    QString chars;
    QStringList longTexts;
    bool overflow = false;

    quint64 add(const QString& text)
    {
        if (text.size() >= 0xFFFFFF) {
            longTexts.append(text);
            return (quint64(longTexts.size() - 1) << 24) | 0xFFFFFF;
        }
        // Keep well below what one QString can hold.
        if (chars.size() > (1 << 29) - text.size()) {
            overflow = true;
            return 0;
        }
        const quint64 offset = quint64(chars.size());
        chars.append(text);
        return (offset << 24) | quint64(text.size());
    }
    QString get(quint64 handle) const
    {
        const int length = int(handle & 0xFFFFFF);
        const quint64 offset = handle >> 24;
        if (length == 0xFFFFFF)
            return longTexts.value(int(offset));
        return chars.mid(int(offset), length);
    }
    void clear()
    {
        chars.clear();
        longTexts.clear();
        overflow = false;
    }
};

struct Workbook::Private
{
    QString fileName;
    Package package;
    TextPool sharedTexts;
    std::vector<quint64> shared; // shared text index -> handle in sharedTexts
    QVector<NumberFormat> formats;   // distinct formats in use
    QVector<int> styleFormat;        // cell style index -> formats index
    bool date1904 = false;
    std::vector<std::unique_ptr<Worksheet>> sheets;
    QString workbookPart;

    void clear()
    {
        package.parts.clear();
        shared.clear();
        sharedTexts.clear();
        formats.clear();
        styleFormat.clear();
        date1904 = false;
        sheets.clear();
        workbookPart.clear();
    }
    bool loadPackage(QString* why);
    // The bytes of a part (false when there is no such part or it cannot be
    // unpacked).
    bool partBytes(const QString& name, QByteArray* out) const
    {
        const int i = package.indexOf(name);
        QString ignored;
        return i >= 0 && !package.parts[i].folder && package.contents(i, out, &ignored);
    }
    bool readWorkbookPart(QVector<QPair<QString, QString>>* sheetList, QString* why);
    bool readSharedStrings(const QString& part, QString* why);
    bool readStyles(const QString& part, QString* why);
    QByteArray rewriteSheet(const Worksheet& sheet, bool* formulaReplaced, QString* why) const;
    bool pack(QIODevice* device, Package* result, QString* why) const;
};

struct Worksheet::Private
{
    Workbook::Private* book = nullptr;
    QString title;
    QString part;
    std::vector<Row> rows; // sorted by number
    TextPool local;
    bool written = false;

    bool parse(const Package& package, int index, qint64* cellBudget, QString* why);
    bool parseFast(FastXmlReader& reader, qint64* cellBudget, QString* problem, bool* unsupported);
    bool parseQt(const QByteArray& xml, qint64* cellBudget, QString* why);
    bool storeCell(Row* row, RawCell& raw, QString* problem);
    void finishRows();
    const Cell* find(int column, int row) const;
    Cell& place(int column, int row);
    QString display(const Cell& cell) const;
};

} // namespace xlsx
