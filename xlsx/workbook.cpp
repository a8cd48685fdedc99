#include "xlsx/workbook.h"

#include "model/savefile.h"
#include "xlsx/fastxml.h"
#include "xlsx/numberformat.h"
#include "xlsx/package.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QSet>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <cmath>
#include <vector>

namespace xlsx {

namespace {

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

QString columnName(int column)
{
    QString name;
    while (column > 0) {
        const int r = (column - 1) % 26;
        name.prepend(QChar('A' + r));
        column = (column - 1) / 26;
    }
    return name;
}

QString cellName(int column, int row)
{
    return columnName(column) + QString::number(row);
}

ushort unitAt(const QStringRef& s, int i) { return s.at(i).unicode(); }
ushort unitAt(std::string_view s, int i) { return static_cast<unsigned char>(s[size_t(i)]); }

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
QString decodeEscapes(const QString& text)
{
    if (!text.contains(QLatin1String("_x")))
        return text;
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('_') && i + 6 < text.size() && text[i + 1] == QLatin1Char('x')
            && text[i + 6] == QLatin1Char('_')) {
            bool ok = false;
            const uint code = text.midRef(i + 2, 4).toUInt(&ok, 16);
            if (ok) {
                out += QChar(ushort(code));
                i += 6;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

QString encodeEscapes(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const ushort u = c.unicode();
        const bool controlChar = u < 0x20 && u != '\t' && u != '\n'; // "\r" too: XML would read it as "\n"
        const bool looksEscaped = c == QLatin1Char('_') && i + 6 < text.size() && text[i + 1] == QLatin1Char('x')
            && text[i + 6] == QLatin1Char('_');
        if (controlChar || u == 0xFFFE || u == 0xFFFF || looksEscaped) {
            out += QStringLiteral("_x%1_").arg(uint(u), 4, 16, QLatin1Char('0')).toUpper().replace(QLatin1String("_X"), QLatin1String("_x"));
        } else if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += c;
            out += text[++i];
        } else if (c.isSurrogate()) {
            out += QChar(QChar::ReplacementCharacter);
        } else {
            out += c;
        }
    }
    return out;
}

QStringRef localName(const QStringRef& qualified)
{
    const int colon = qualified.indexOf(QLatin1Char(':'));
    return colon < 0 ? qualified : qualified.mid(colon + 1);
}

// Reads the text of the element the reader stands on, joining the "t"
// elements of a shared or inline string (phonetic runs left out).
QString readStringItem(QXmlStreamReader& reader)
{
    QString text;
    int depth = 1;
    bool inPhonetic = false;
    while (depth > 0 && !reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (reader.name() == QLatin1String("rPh"))
                inPhonetic = true;
            else if (reader.name() == QLatin1String("t") && !inPhonetic) {
                text += reader.readElementText(QXmlStreamReader::IncludeChildElements);
                --depth;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
            if (reader.name() == QLatin1String("rPh"))
                inPhonetic = false;
        }
    }
    return decodeEscapes(text);
}

// The part a relationship points to, from the folder of the part that holds
// the relationship.
QString resolveTarget(const QString& sourcePart, const QString& target)
{
    QString path;
    if (target.startsWith(QLatin1Char('/'))) {
        path = target.mid(1);
    } else {
        const int slash = sourcePart.lastIndexOf(QLatin1Char('/'));
        path = (slash < 0 ? QString() : sourcePart.left(slash + 1)) + target;
    }
    QStringList out;
    for (const QString& piece : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (piece == QLatin1String(".."))
        {
            if (!out.isEmpty())
                out.removeLast();
        } else if (piece != QLatin1String(".")) {
            out << piece;
        }
    }
    return out.join(QLatin1Char('/'));
}

QString relsPartOf(const QString& part)
{
    const int slash = part.lastIndexOf(QLatin1Char('/'));
    return part.left(slash + 1) + QStringLiteral("_rels/") + part.mid(slash + 1) + QStringLiteral(".rels");
}

struct Relationship
{
    QString id;
    QString type;
    QString target; // resolved part name
    bool external = false;
};

QString xmlError(const QXmlStreamReader& reader)
{
    return QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(reader.errorString());
}

// Refuses documents with a DTD: no part of a workbook has one, and entity
// declarations are the way to make a small part expand without end.
bool checkToken(QXmlStreamReader& reader)
{
    if (reader.tokenType() == QXmlStreamReader::DTD) {
        reader.raiseError(QStringLiteral("document type declarations are not allowed"));
        return false;
    }
    return true;
}

bool readRelationships(const QByteArray& xml, const QString& sourcePart, QVector<Relationship>* rels, QString* why)
{
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        reader.readNext();
        if (!checkToken(reader))
            break;
        if (reader.isStartElement() && reader.name() == QLatin1String("Relationship")) {
            const QXmlStreamAttributes a = reader.attributes();
            Relationship rel;
            rel.id = a.value(QLatin1String("Id")).toString();
            rel.type = a.value(QLatin1String("Type")).toString();
            rel.external = a.value(QLatin1String("TargetMode")) == QLatin1String("External");
            rel.target = rel.external ? a.value(QLatin1String("Target")).toString()
                                      : resolveTarget(sourcePart, a.value(QLatin1String("Target")).toString());
            rels->append(rel);
        }
    }
    if (reader.hasError()) {
        *why = xmlError(reader);
        return false;
    }
    return true;
}

enum class ValueKind { Number, Shared, InlineString, FormulaString, Bool, Error, IsoDate };

ValueKind kindOf(std::string_view t)
{
    if (t.empty() || t == "n")
        return ValueKind::Number;
    if (t == "s")
        return ValueKind::Shared;
    if (t == "inlineStr")
        return ValueKind::InlineString;
    if (t == "str")
        return ValueKind::FormulaString;
    if (t == "b")
        return ValueKind::Bool;
    if (t == "e")
        return ValueKind::Error;
    if (t == "d")
        return ValueKind::IsoDate;
    return ValueKind::Number;
}

ValueKind kindOf(QStringView t)
{
    if (t.isEmpty() || t == QLatin1String("n"))
        return ValueKind::Number;
    if (t == QLatin1String("s"))
        return ValueKind::Shared;
    if (t == QLatin1String("inlineStr"))
        return ValueKind::InlineString;
    if (t == QLatin1String("str"))
        return ValueKind::FormulaString;
    if (t == QLatin1String("b"))
        return ValueKind::Bool;
    if (t == QLatin1String("e"))
        return ValueKind::Error;
    if (t == QLatin1String("d"))
        return ValueKind::IsoDate;
    return ValueKind::Number;
}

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

} // namespace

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

// --- Worksheet -------------------------------------------------------------

Worksheet::Worksheet() : d(new Private) {}
Worksheet::~Worksheet() = default;

QString Worksheet::title() const
{
    return d->title;
}

int Worksheet::firstRow() const
{
    for (const Row& r : d->rows)
        if (!r.cells.empty())
            return r.number;
    return 0;
}

int Worksheet::lastRow() const
{
    for (auto it = d->rows.rbegin(); it != d->rows.rend(); ++it)
        if (!it->cells.empty())
            return it->number;
    return 0;
}

std::vector<std::pair<int, int>> Worksheet::usedCells() const
{
    std::vector<std::pair<int, int>> places;
    for (const Row& r : d->rows)
        for (const Cell& c : r.cells)
            places.emplace_back(c.column, r.number);
    return places;
}

int Worksheet::rowCount() const
{
    const int first = firstRow();
    return first == 0 ? 0 : lastRow() - first + 1;
}

const Cell* Worksheet::Private::find(int column, int row) const
{
    auto r = std::lower_bound(rows.begin(), rows.end(), row, [](const Row& a, int n) { return a.number < n; });
    if (r == rows.end() || r->number != row)
        return nullptr;
    auto c = std::lower_bound(r->cells.begin(), r->cells.end(), column,
                              [](const Cell& a, int n) { return a.column < n; });
    if (c == r->cells.end() || c->column != column)
        return nullptr;
    return &*c;
}

Cell& Worksheet::Private::place(int column, int row)
{
    auto r = std::lower_bound(rows.begin(), rows.end(), row, [](const Row& a, int n) { return a.number < n; });
    if (r == rows.end() || r->number != row)
        r = rows.insert(r, Row{row, false, {}});
    auto c = std::lower_bound(r->cells.begin(), r->cells.end(), column,
                              [](const Cell& a, int n) { return a.column < n; });
    if (c == r->cells.end() || c->column != column) {
        Cell cell;
        cell.number = 0;
        cell.column = column;
        cell.style = 0;
        cell.type = Created;
        c = r->cells.insert(c, cell);
    }
    written = true;
    return *c;
}

QString Worksheet::Private::display(const Cell& cell) const
{
    switch (cell.type & TypeMask) {
    case NumberCell: {
        const int f = cell.style < book->styleFormat.size() ? book->styleFormat[cell.style] : -1;
        if (f < 0)
            return NumberFormat::general(cell.number);
        return book->formats[f].format(cell.number, book->date1904);
    }
    case SharedText:
        return book->sharedTexts.get(book->shared[size_t(cell.index)]);
    case LocalText:
    case ErrorCell:
        return local.get(quint64(cell.index));
    case BoolCell:
        return cell.number != 0 ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    case IsoDateCell: {
        const QString d = NumberFormat::dateText(cell.number, book->date1904);
        return d.isEmpty() ? NumberFormat::general(cell.number) : d;
    }
    default:
        return QString();
    }
}

QString Worksheet::text(int column, int row) const
{
    const Cell* cell = d->find(column, row);
    return cell ? d->display(*cell) : QString();
}

bool Worksheet::number(int column, int row, double* value) const
{
    const Cell* cell = d->find(column, row);
    if (!cell || (cell->type & TypeMask) != NumberCell)
        return false;
    if (value)
        *value = cell->number;
    return true;
}

namespace {

bool validPlace(int column, int row)
{
    return column >= 1 && column <= maxColumn && row >= 1 && row <= maxRow;
}

} // namespace

void Worksheet::setText(int column, int row, const QString& value)
{
    if (!validPlace(column, row))
        return;
    Cell& cell = d->place(column, row);
    cell.index = qint64(d->local.add(value));
    cell.type = quint8((cell.type & (Created | Formula)) | Written | LocalText);
}

void Worksheet::setBool(int column, int row, bool value)
{
    if (!validPlace(column, row))
        return;
    Cell& cell = d->place(column, row);
    cell.number = value ? 1 : 0;
    cell.type = quint8((cell.type & (Created | Formula)) | Written | BoolCell);
}

void Worksheet::setInt(int column, int row, qint64 value)
{
    if (!validPlace(column, row))
        return;
    Cell& cell = d->place(column, row);
    cell.number = double(value);
    cell.type = quint8((cell.type & (Created | Formula)) | Written | NumberCell);
}

void Worksheet::setDouble(int column, int row, double value)
{
    if (!validPlace(column, row))
        return;
    Cell& cell = d->place(column, row);
    if (!std::isfinite(value)) {
        // A workbook cannot hold an infinite or undefined number: the cell
        // takes the error value a spreadsheet program shows for one.
        cell.index = qint64(d->local.add(QStringLiteral("#NUM!")));
        cell.type = quint8((cell.type & (Created | Formula)) | Written | ErrorCell);
        return;
    }
    cell.number = value;
    cell.type = quint8((cell.type & (Created | Formula)) | Written | NumberCell);
}

bool Worksheet::Private::storeCell(Row* row, RawCell& raw, QString* problem)
{
    Cell cell;
    cell.number = 0;
    cell.column = raw.column;
    cell.style = raw.style;
    cell.type = EmptyCell;
    auto localText = [&](const QString& text) {
        cell.index = qint64(local.add(text));
        cell.type = LocalText;
    };
    switch (raw.kind) {
    case ValueKind::Shared:
        if (raw.hasValue) {
            bool ok = false;
            const int index = raw.value.trimmed().toInt(&ok);
            if (!ok || index < 0 || index >= int(book->shared.size())) {
                *problem = QStringLiteral("its sheet \"%1\" refers in cell %2 to a shared text that the workbook lacks")
                               .arg(title, cellName(raw.column, row->number));
                return false;
            }
            cell.index = index;
            cell.type = SharedText;
        }
        break;
    case ValueKind::InlineString:
        if (raw.hasInline || raw.hasValue)
            localText(raw.hasInline ? raw.inlineText : decodeEscapes(raw.value));
        break;
    case ValueKind::FormulaString:
        if (raw.hasValue)
            localText(decodeEscapes(raw.value));
        break;
    case ValueKind::Bool:
        if (raw.hasValue) {
            const QString v = raw.value.trimmed();
            cell.number = v == QLatin1String("1") || v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ? 1 : 0;
            cell.type = BoolCell;
        }
        break;
    case ValueKind::Error:
        if (raw.hasValue) {
            localText(raw.value);
            cell.type = ErrorCell;
        }
        break;
    case ValueKind::IsoDate:
        if (raw.hasValue) {
            // An ISO 8601 date: keep its serial.
            const QString v = raw.value.trimmed();
            QDateTime dt = QDateTime::fromString(v.left(19), Qt::ISODate);
            if (!dt.isValid())
                dt = QDateTime(QDate::fromString(v.left(10), Qt::ISODate), QTime(0, 0));
            if (dt.isValid()) {
                const QDate base = book->date1904 ? QDate(1904, 1, 1) : QDate(1899, 12, 30);
                double serial = double(base.daysTo(dt.date())) + dt.time().msecsSinceStartOfDay() / 86400000.0;
                if (!book->date1904 && serial < 61)
                    serial -= 1;
                cell.number = serial;
                cell.type = IsoDateCell;
            } else {
                localText(v);
            }
        }
        break;
    case ValueKind::Number:
        if (raw.numberReady) {
            cell.number = raw.number;
            cell.type = NumberCell;
        } else if (raw.hasValue) {
            bool ok = false;
            const double number = raw.value.trimmed().toDouble(&ok);
            if (ok) {
                cell.number = number;
                cell.type = NumberCell;
            } else {
                localText(raw.value);
            }
        }
        break;
    }
    if (local.overflow) {
        *problem = QStringLiteral("its texts are too large");
        return false;
    }
    if (raw.formula)
        cell.type |= Formula;
    if (!row->cells.empty() && row->cells.back().column >= raw.column) {
        // Cells listed out of order: put this one in its place.
        auto at = std::lower_bound(row->cells.begin(), row->cells.end(), raw.column,
                                   [](const Cell& x, int n) { return x.column < n; });
        if (at != row->cells.end() && at->column == raw.column)
            *at = cell;
        else
            row->cells.insert(at, cell);
    } else {
        row->cells.push_back(cell);
    }
    return true;
}

bool Worksheet::Private::parse(const Package& package, int index, qint64* cellBudget, QString* why)
{
    const qint64 budget = *cellBudget;
    QString problem;
    bool unsupported = false;
    {
        // The part is unpacked piece by piece while it is read.
        std::unique_ptr<PartReader> source = package.open(index);
        if (!source) {
            *why = QStringLiteral("its part \"%1\" is damaged and cannot be unpacked").arg(part);
            return false;
        }
        FastXmlReader reader([&source](char* buffer, qint64 max) { return source->read(buffer, max); });
        if (parseFast(reader, cellBudget, &problem, &unsupported) && problem.isEmpty()) {
            finishRows();
            return true;
        }
        if (reader.readFailed()) {
            *why = source->error();
            return false;
        }
    }
    if (!unsupported) {
        *why = problem;
        return false;
    }
    QByteArray xml;
    if (!package.contents(index, &xml, why))
        return false;
    // The part uses what the quick reader leaves out, or is broken: read it
    // again with the full reader, which also names the fault.
    rows.clear();
    local.clear();
    *cellBudget = budget;
    if (!parseQt(xml, cellBudget, why))
        return false;
    finishRows();
    return true;
}

void Worksheet::Private::finishRows()
{
    bool sorted = true;
    for (size_t i = 1; i < rows.size() && sorted; ++i)
        sorted = rows[i - 1].number < rows[i].number;
    if (sorted)
        return;
    // Rows listed out of order or twice: sort them and merge duplicates.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.number < b.number; });
    std::vector<Row> merged;
    for (Row& r : rows) {
        if (!merged.empty() && merged.back().number == r.number) {
            for (const Cell& c : r.cells) {
                auto& cells = merged.back().cells;
                auto at = std::lower_bound(cells.begin(), cells.end(), c.column,
                                           [](const Cell& x, int n) { return x.column < n; });
                if (at != cells.end() && at->column == c.column)
                    *at = c;
                else
                    cells.insert(at, c);
            }
        } else {
            merged.push_back(std::move(r));
        }
    }
    rows.swap(merged);
}

bool Worksheet::Private::parseFast(FastXmlReader& reader, qint64* cellBudget, QString* problem, bool* unsupported)
{
    bool inSheetData = false;
    Row* row = nullptr;
    int lastRowNumber = 0;
    int lastColumn = 0;
    std::string text;
    RawCell raw;
    auto toQt = [](std::string_view v) { return QString::fromUtf8(v.data(), int(v.size())); };
    for (;;) {
        const FastXmlReader::Token token = reader.next();
        if (token == FastXmlReader::Unsupported) {
            *unsupported = true;
            return false;
        }
        if (token == FastXmlReader::EndOfDocument)
            return true;
        if (token == FastXmlReader::EndElement) {
            if (reader.name() == "sheetData")
                inSheetData = false;
            else if (reader.name() == "row")
                row = nullptr;
            continue;
        }
        if (token != FastXmlReader::StartElement)
            continue;
        const std::string_view name = reader.name();
        if (!inSheetData) {
            if (name == "sheetData")
                inSheetData = true;
            continue;
        }
        if (name == "row") {
            int number = lastRowNumber + 1;
            std::string_view r;
            if (reader.attribute("r", &r)) {
                int parsed = 0;
                const auto res = std::from_chars(r.data(), r.data() + r.size(), parsed);
                if (res.ec != std::errc() || res.ptr != r.data() + r.size() || parsed < 1 || parsed > maxRow) {
                    *problem = QStringLiteral("its sheet \"%1\" (part \"%2\") is not well-formed: row number \"%3\" is out of range")
                                   .arg(title, part, toQt(r));
                    return false;
                }
                number = parsed;
            }
            if (number > maxRow) {
                *problem = QStringLiteral("its sheet \"%1\" (part \"%2\") is not well-formed: more rows than a sheet can hold")
                               .arg(title, part);
                return false;
            }
            rows.push_back(Row{number, true, {}});
            row = &rows.back();
            lastRowNumber = number;
            lastColumn = 0;
            continue;
        }
        if (name != "c" || !row) {
            if (!reader.skipElement()) {
                *unsupported = true;
                return false;
            }
            continue;
        }
        if (--*cellBudget < 0) {
            *problem = QStringLiteral("its sheets hold more than 10 million cells");
            return false;
        }
        raw = RawCell();
        raw.column = lastColumn + 1;
        std::string_view v;
        if (reader.attribute("r", &v)) {
            int refRow = 0;
            if (!parseReference(v, &raw.column, &refRow) || raw.column < 1) {
                *problem = QStringLiteral("its sheet \"%1\" (part \"%2\") is not well-formed: cell reference \"%3\" is not valid")
                               .arg(title, part, toQt(v));
                return false;
            }
        }
        if (raw.column > maxColumn) {
            *problem = QStringLiteral("its sheet \"%1\" (part \"%2\") is not well-formed: more columns than a sheet can hold")
                           .arg(title, part);
            return false;
        }
        lastColumn = raw.column;
        if (reader.attribute("s", &v)) {
            unsigned s = 0;
            std::from_chars(v.data(), v.data() + v.size(), s);
            raw.style = quint16(qMin(s, 65535u));
        }
        if (reader.attribute("t", &v))
            raw.kind = kindOf(v);
        // Children: <v>, <is>, <f>, others skipped.
        const int cellDepth = reader.depth();
        for (;;) {
            const FastXmlReader::Token inner = reader.next();
            if (inner == FastXmlReader::Unsupported || inner == FastXmlReader::EndOfDocument) {
                *unsupported = true;
                return false;
            }
            if (inner == FastXmlReader::EndElement && reader.depth() < cellDepth)
                break;
            if (inner != FastXmlReader::StartElement)
                continue;
            const std::string_view child = reader.name();
            if (child == "v") {
                text.clear();
                for (;;) {
                    const FastXmlReader::Token t = reader.next();
                    if (t == FastXmlReader::Text) {
                        if (!reader.appendText(&text)) {
                            *unsupported = true;
                            return false;
                        }
                    } else if (t == FastXmlReader::EndElement) {
                        break;
                    } else {
                        *unsupported = true; // markup inside a value
                        return false;
                    }
                }
                raw.hasValue = true;
                if (raw.kind == ValueKind::Number) {
                    const char* b = text.data();
                    const char* e = b + text.size();
                    while (b < e && (*b == ' ' || *b == '\n' || *b == '\r' || *b == '\t'))
                        ++b;
                    while (e > b && (e[-1] == ' ' || e[-1] == '\n' || e[-1] == '\r' || e[-1] == '\t'))
                        --e;
                    if (b < e && *b == '+')
                        ++b;
                    const auto res = std::from_chars(b, e, raw.number);
                    raw.numberReady = res.ec == std::errc() && res.ptr == e && b < e;
                }
                if (!raw.numberReady)
                    raw.value = QString::fromUtf8(text.data(), int(text.size()));
            } else if (child == "is") {
                // Texts of "t" elements, directly or in runs; phonetic runs left out.
                text.clear();
                const int isDepth = reader.depth();
                int phoneticDepth = 0;
                int textDepth = 0;
                for (;;) {
                    const FastXmlReader::Token t = reader.next();
                    if (t == FastXmlReader::Unsupported || t == FastXmlReader::EndOfDocument) {
                        *unsupported = true;
                        return false;
                    }
                    if (t == FastXmlReader::EndElement) {
                        if (reader.depth() < isDepth)
                            break;
                        if (phoneticDepth && reader.depth() < phoneticDepth)
                            phoneticDepth = 0;
                        if (textDepth && reader.depth() < textDepth)
                            textDepth = 0;
                    } else if (t == FastXmlReader::StartElement) {
                        if (reader.name() == "rPh" && !phoneticDepth)
                            phoneticDepth = reader.depth();
                        else if (reader.name() == "t" && !phoneticDepth && !textDepth)
                            textDepth = reader.depth();
                    } else if (t == FastXmlReader::Text && textDepth && !phoneticDepth) {
                        if (!reader.appendText(&text)) {
                            *unsupported = true;
                            return false;
                        }
                    }
                }
                raw.hasInline = true;
                raw.inlineText = decodeEscapes(QString::fromUtf8(text.data(), int(text.size())));
            } else {
                if (child == "f")
                    raw.formula = true;
                if (!reader.skipElement()) {
                    *unsupported = true;
                    return false;
                }
            }
        }
        if (!storeCell(row, raw, problem))
            return false;
    }
}

bool Worksheet::Private::parseQt(const QByteArray& xml, qint64* cellBudget, QString* why)
{
    // Read through a device, so that the reader decodes the part piece by
    // piece instead of holding all of it as one text.
    QBuffer device;
    device.setData(xml);
    device.open(QIODevice::ReadOnly);
    QXmlStreamReader reader(&device);
    bool inSheetData = false;
    Row* row = nullptr;
    int lastRowNumber = 0;
    int lastColumn = 0;
    QString problem;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (!checkToken(reader))
            break;
        if (token == QXmlStreamReader::StartElement) {
            const QStringRef name = reader.name();
            if (!inSheetData) {
                if (name == QLatin1String("sheetData"))
                    inSheetData = true;
                continue;
            }
            if (name == QLatin1String("row")) {
                int number = lastRowNumber + 1;
                const QStringRef r = reader.attributes().value(QLatin1String("r"));
                if (!r.isEmpty()) {
                    bool ok = false;
                    number = r.toInt(&ok);
                    if (!ok || number < 1 || number > maxRow) {
                        reader.raiseError(QStringLiteral("row number \"%1\" is out of range").arg(r.toString()));
                        break;
                    }
                }
                if (number > maxRow) {
                    reader.raiseError(QStringLiteral("more rows than a sheet can hold"));
                    break;
                }
                rows.push_back(Row{number, true, {}});
                row = &rows.back();
                lastRowNumber = number;
                lastColumn = 0;
            } else if (name == QLatin1String("c") && row) {
                if (--*cellBudget < 0) {
                    reader.raiseError(QStringLiteral("too many cells"));
                    break;
                }
                const QXmlStreamAttributes a = reader.attributes();
                RawCell raw;
                raw.column = lastColumn + 1;
                const QStringRef r = a.value(QLatin1String("r"));
                if (!r.isEmpty()) {
                    int refRow = 0;
                    if (!parseReference(r, &raw.column, &refRow) || raw.column < 1) {
                        reader.raiseError(QStringLiteral("cell reference \"%1\" is not valid").arg(r.toString()));
                        break;
                    }
                }
                if (raw.column > maxColumn) {
                    reader.raiseError(QStringLiteral("more columns than a sheet can hold"));
                    break;
                }
                lastColumn = raw.column;
                const QStringRef s = a.value(QLatin1String("s"));
                if (!s.isEmpty())
                    raw.style = quint16(qMin(s.toUInt(), 65535u));
                raw.kind = kindOf(a.value(QLatin1String("t")));
                while (!reader.atEnd()) {
                    const QXmlStreamReader::TokenType inner = reader.readNext();
                    if (inner == QXmlStreamReader::EndElement && reader.name() == QLatin1String("c"))
                        break;
                    if (inner != QXmlStreamReader::StartElement)
                        continue;
                    const QStringRef child = reader.name();
                    if (child == QLatin1String("v")) {
                        raw.value = reader.readElementText();
                        raw.hasValue = true;
                    } else if (child == QLatin1String("is")) {
                        raw.inlineText = readStringItem(reader);
                        raw.hasInline = true;
                    } else {
                        if (child == QLatin1String("f"))
                            raw.formula = true;
                        reader.skipCurrentElement();
                    }
                }
                if (reader.hasError())
                    break;
                if (!storeCell(row, raw, &problem))
                    break;
            } else {
                reader.skipCurrentElement();
            }
        } else if (token == QXmlStreamReader::EndElement) {
            const QStringRef name = reader.name();
            if (name == QLatin1String("sheetData"))
                inSheetData = false;
            else if (name == QLatin1String("row"))
                row = nullptr;
        }
    }
    if (!problem.isEmpty()) {
        *why = problem;
        return false;
    }
    if (reader.hasError()) {
        if (*cellBudget < 0)
            *why = QStringLiteral("its sheets hold more than 10 million cells");
        else
            *why = QStringLiteral("its sheet \"%1\" (part \"%2\") is not well-formed: %3").arg(title, part, xmlError(reader));
        return false;
    }
    return true;
}

// --- Workbook --------------------------------------------------------------

Workbook::Workbook() : d(new Private) {}
Workbook::~Workbook() = default;

QStringList Workbook::sheetTitles() const
{
    QStringList titles;
    for (const auto& s : d->sheets)
        titles << s->d->title;
    return titles;
}

int Workbook::sheetCount() const
{
    return int(d->sheets.size());
}

Worksheet* Workbook::sheetByTitle(const QString& title)
{
    for (const auto& s : d->sheets)
        if (s->d->title == title)
            return s.get();
    return nullptr;
}

bool sheetExists(const Workbook& workbook, const QString& title)
{
    const QStringList titles = workbook.sheetTitles();
    for (const QString& t : titles)
        if (t == title)
            return true;
    return false;
}

namespace {

// One sentence on one line: a reason quoting broken input is cut short and
// kept free of line breaks.
QString oneSentence(QString why)
{
    for (QChar& c : why)
        if (c.unicode() < 0x20)
            c = QLatin1Char(' ');
    if (why.size() > 300)
        why = why.left(300) + QStringLiteral("...");
    while (why.endsWith(QLatin1Char('.')))
        why.chop(1);
    return why.simplified();
}

QString refusal(const QString& fileName, const QString& why)
{
    return QStringLiteral("Cannot read the workbook \"%1\": %2.").arg(fileName, oneSentence(why));
}

} // namespace

bool Workbook::load(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        d->clear();
        if (error)
            *error = refusal(path, QFileInfo::exists(path) ? QStringLiteral("the file cannot be opened (%1)").arg(file.errorString())
                                                         : QStringLiteral("the file does not exist"));
        return false;
    }
    return loadDevice(&file, path, error);
}

bool Workbook::loadDevice(QIODevice* device, const QString& fileName, QString* error)
{
    if (!device->isSequential() && device->size() > maxUnpackedBytes) {
        d->clear();
        if (error)
            *error = refusal(fileName, QStringLiteral("the file is larger than 1 GiB"));
        return false;
    }
    QByteArray bytes;
    if (!device->isSequential()) {
        bytes = device->readAll();
    } else {
        // A pipe or socket: read in pieces up to the limit.
        QByteArray chunk;
        while (bytes.size() <= maxUnpackedBytes) {
            chunk = device->read(1 << 20);
            if (chunk.isEmpty() && !device->waitForReadyRead(30000))
                break;
            bytes += chunk;
        }
    }
    if (bytes.size() > maxUnpackedBytes) {
        d->clear();
        if (error)
            *error = refusal(fileName, QStringLiteral("the file is larger than 1 GiB"));
        return false;
    }
    return loadData(bytes, fileName, error);
}

bool Workbook::loadData(const QByteArray& bytes, const QString& fileName, QString* error)
{
    d->clear();
    d->fileName = fileName;
    QString why;
    if (!readPackage(bytes, &d->package, &why) || !d->loadPackage(&why)) {
        d->clear();
        if (error)
            *error = refusal(fileName, why);
        return false;
    }
    return true;
}

bool Workbook::Private::loadPackage(QString* why)
{
    // The workbook part: named by the package's relationships, or at its
    // usual place.
    QByteArray rootRels;
    if (partBytes(QStringLiteral("_rels/.rels"), &rootRels)) {
        QVector<Relationship> rels;
        if (!readRelationships(rootRels, QString(), &rels, why)) {
            *why = QStringLiteral("its part \"_rels/.rels\" is not well-formed: %1").arg(*why);
            return false;
        }
        for (const Relationship& r : rels)
            if (r.type.endsWith(QLatin1String("/officeDocument")) && !r.external && package.indexOf(r.target) >= 0) {
                workbookPart = package.parts[package.indexOf(r.target)].name;
                break;
            }
    }
    if (workbookPart.isEmpty()) {
        const int i = package.indexOf(QStringLiteral("xl/workbook.xml"));
        if (i < 0) {
            *why = QStringLiteral("it is a zip archive without a workbook part (not an .xlsx workbook)");
            return false;
        }
        workbookPart = package.parts[i].name;
    }

    QVector<QPair<QString, QString>> sheetList; // title, rel id
    if (!readWorkbookPart(&sheetList, why))
        return false;

    QVector<Relationship> rels;
    const QString relsPart = relsPartOf(workbookPart);
    QByteArray relsXml;
    if (partBytes(relsPart, &relsXml)) {
        if (!readRelationships(relsXml, workbookPart, &rels, why)) {
            *why = QStringLiteral("its part \"%1\" is not well-formed: %2").arg(relsPart, *why);
            return false;
        }
    }
    for (const Relationship& r : rels) {
        if (r.external)
            continue;
        if (r.type.endsWith(QLatin1String("/sharedStrings")) && !readSharedStrings(r.target, why))
            return false;
        if (r.type.endsWith(QLatin1String("/styles")) && !readStyles(r.target, why))
            return false;
    }

    qint64 budget = maxCells;
    for (const auto& entry : sheetList) {
        const Relationship* rel = nullptr;
        for (const Relationship& r : rels)
            if (r.id == entry.second)
                rel = &r;
        // Chart sheets and dialog sheets hold no cells: only worksheets count.
        if (rel && !rel->type.endsWith(QLatin1String("/worksheet")))
            continue;
        if (!rel || rel->external) {
            *why = QStringLiteral("its sheet \"%1\" has no part in the package").arg(entry.first);
            return false;
        }
        const int index = package.indexOf(rel->target);
        if (index < 0 || package.parts[index].folder) {
            *why = QStringLiteral("its sheet \"%1\" lacks its part \"%2\"").arg(entry.first, rel->target);
            return false;
        }
        // Two sheets on one part would be one sheet under two titles: a cell
        // written into one would change the other when saved.
        for (const auto& other : sheets)
            if (other->d->part == package.parts[index].name) {
                *why = QStringLiteral("its sheets \"%1\" and \"%2\" are the same part \"%3\"")
                           .arg(other->d->title, entry.first, other->d->part);
                return false;
            }
        std::unique_ptr<Worksheet> sheet(new Worksheet);
        sheet->d->book = this;
        sheet->d->title = entry.first;
        sheet->d->part = package.parts[index].name;
        if (!sheet->d->parse(package, index, &budget, why))
            return false;
        sheets.push_back(std::move(sheet));
    }
    return true;
}

bool Workbook::Private::readWorkbookPart(QVector<QPair<QString, QString>>* sheetList, QString* why)
{
    QByteArray xml;
    if (!partBytes(workbookPart, &xml)) {
        *why = QStringLiteral("its part \"%1\" cannot be unpacked").arg(workbookPart);
        return false;
    }
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        reader.readNext();
        if (!checkToken(reader))
            break;
        if (!reader.isStartElement())
            continue;
        if (reader.name() == QLatin1String("workbookPr")) {
            const QStringRef v = reader.attributes().value(QLatin1String("date1904"));
            date1904 = v == QLatin1String("1") || v == QLatin1String("true");
        } else if (reader.name() == QLatin1String("sheet")) {
            QString id;
            for (const QXmlStreamAttribute& a : reader.attributes())
                if (a.name() == QLatin1String("id"))
                    id = a.value().toString();
            sheetList->append({reader.attributes().value(QLatin1String("name")).toString(), id});
        }
    }
    if (reader.hasError()) {
        *why = QStringLiteral("its part \"%1\" is not well-formed: %2").arg(workbookPart, xmlError(reader));
        return false;
    }
    return true;
}

bool Workbook::Private::readSharedStrings(const QString& part, QString* why)
{
    QByteArray xml;
    if (!partBytes(part, &xml))
        return true; // named but absent: no shared texts (a cell using one is refused)
    QBuffer device;
    device.setData(xml);
    device.open(QIODevice::ReadOnly);
    QXmlStreamReader reader(&device);
    while (!reader.atEnd()) {
        reader.readNext();
        if (!checkToken(reader))
            break;
        if (reader.isStartElement()) {
            if (reader.name() == QLatin1String("sst")) {
                const int count = reader.attributes().value(QLatin1String("uniqueCount")).toInt();
                if (count > 0 && count < 10000000)
                    shared.reserve(size_t(count));
            } else if (reader.name() == QLatin1String("si")) {
                shared.push_back(sharedTexts.add(readStringItem(reader)));
                if (sharedTexts.overflow) {
                    reader.raiseError(QStringLiteral("its texts are too large"));
                    break;
                }
            }
        }
    }
    if (reader.hasError()) {
        *why = QStringLiteral("its shared texts (part \"%1\") are not well-formed: %2").arg(part, xmlError(reader));
        return false;
    }
    return true;
}

bool Workbook::Private::readStyles(const QString& part, QString* why)
{
    QByteArray xml;
    if (!partBytes(part, &xml))
        return true;
    QHash<int, QString> custom;
    QVector<int> xfFormatIds;
    QXmlStreamReader reader(xml);
    bool inCellXfs = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (!checkToken(reader))
            break;
        if (reader.isStartElement()) {
            const QStringRef name = reader.name();
            if (name == QLatin1String("numFmt")) {
                const QXmlStreamAttributes a = reader.attributes();
                custom.insert(a.value(QLatin1String("numFmtId")).toInt(), a.value(QLatin1String("formatCode")).toString());
            } else if (name == QLatin1String("cellXfs")) {
                inCellXfs = true;
            } else if (name == QLatin1String("xf") && inCellXfs) {
                xfFormatIds.append(reader.attributes().value(QLatin1String("numFmtId")).toInt());
                reader.skipCurrentElement();
            }
        } else if (reader.isEndElement() && reader.name() == QLatin1String("cellXfs")) {
            inCellXfs = false;
        }
    }
    if (reader.hasError()) {
        *why = QStringLiteral("its styles (part \"%1\") are not well-formed: %2").arg(part, xmlError(reader));
        return false;
    }
    QHash<int, int> formatOfId;
    for (int id : xfFormatIds) {
        if (!formatOfId.contains(id)) {
            const QString code = custom.contains(id) ? custom.value(id) : NumberFormat::builtinCode(id);
            formats.append(code.isEmpty() ? NumberFormat() : NumberFormat(code));
            formatOfId.insert(id, formats.size() - 1);
        }
        styleFormat.append(formatOfId.value(id));
    }
    return true;
}

// --- Saving ----------------------------------------------------------------

namespace {

QString numberText(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, int(result.ptr - buffer));
}

struct SheetWriter
{
    QXmlStreamWriter& w;
    const TextPool& local;
    QString prefix; // of the sheet's main namespace, e.g. "x:" or ""
    mutable qint64 writtenCells = 0; // cells written since the load that went out

    QString n(const char* name) const { return prefix + QLatin1String(name); }

    void writeCell(int row, const Cell& cell) const
    {
        if (cell.type & Written)
            ++writtenCells;
        w.writeStartElement(n("c"));
        w.writeAttribute(QStringLiteral("r"), cellName(cell.column, row));
        if (cell.style != 0)
            w.writeAttribute(QStringLiteral("s"), QString::number(cell.style));
        switch (cell.type & TypeMask) {
        case LocalText: {
            const QString text = encodeEscapes(local.get(quint64(cell.index)));
            w.writeAttribute(QStringLiteral("t"), QStringLiteral("inlineStr"));
            w.writeStartElement(n("is"));
            w.writeStartElement(n("t"));
            if (text != text.trimmed() || text.contains(QLatin1Char('\n')))
                w.writeAttribute(QStringLiteral("xml:space"), QStringLiteral("preserve"));
            w.writeCharacters(text);
            w.writeEndElement();
            w.writeEndElement();
            break;
        }
        case BoolCell:
            w.writeAttribute(QStringLiteral("t"), QStringLiteral("b"));
            w.writeTextElement(n("v"), cell.number != 0 ? QStringLiteral("1") : QStringLiteral("0"));
            break;
        case ErrorCell:
            w.writeAttribute(QStringLiteral("t"), QStringLiteral("e"));
            w.writeTextElement(n("v"), local.get(quint64(cell.index)));
            break;
        case NumberCell:
            w.writeTextElement(n("v"), numberText(cell.number));
            break;
        default:
            break;
        }
        w.writeEndElement();
    }

    void writeNewRow(const Row& row) const
    {
        w.writeStartElement(n("row"));
        w.writeAttribute(QStringLiteral("r"), QString::number(row.number));
        for (const Cell& c : row.cells)
            writeCell(row.number, c);
        w.writeEndElement();
    }
};

void copyToken(QXmlStreamReader& r, QXmlStreamWriter& w)
{
    switch (r.tokenType()) {
    case QXmlStreamReader::StartDocument:
        if (r.documentVersion().isEmpty())
            break;
        if (r.isStandaloneDocument())
            w.writeStartDocument(r.documentVersion().toString(), true);
        else
            w.writeStartDocument(r.documentVersion().toString());
        break;
    case QXmlStreamReader::EndDocument:
        w.writeEndDocument();
        break;
    case QXmlStreamReader::StartElement:
        w.writeStartElement(r.qualifiedName().toString());
        w.writeAttributes(r.attributes());
        break;
    case QXmlStreamReader::EndElement:
        w.writeEndElement();
        break;
    case QXmlStreamReader::Characters:
        if (r.isCDATA())
            w.writeCDATA(r.text().toString());
        else
            w.writeCharacters(r.text().toString());
        break;
    case QXmlStreamReader::Comment:
        w.writeComment(r.text().toString());
        break;
    case QXmlStreamReader::ProcessingInstruction:
        w.writeProcessingInstruction(r.processingInstructionTarget().toString(), r.processingInstructionData().toString());
        break;
    case QXmlStreamReader::EntityReference:
        w.writeEntityReference(r.name().toString());
        break;
    default:
        break;
    }
}

// A cell that used a shared formula whose first cell was overwritten: its
// formula element goes, its last value stays.
bool isOrphanedSharedFormula(QXmlStreamReader& r, const QSet<QString>* dropped)
{
    if (!dropped || dropped->isEmpty() || localName(r.qualifiedName()) != QLatin1String("f"))
        return false;
    const QXmlStreamAttributes a = r.attributes();
    return a.value(QLatin1String("t")) == QLatin1String("shared") && !a.hasAttribute(QLatin1String("ref"))
        && dropped->contains(a.value(QLatin1String("si")).toString());
}

// Copies the element the reader stands on (its start already read) with all
// its content.
void copyElement(QXmlStreamReader& r, QXmlStreamWriter& w, const QSet<QString>* dropped = nullptr)
{
    int depth = 0;
    do {
        if (r.isStartElement() && isOrphanedSharedFormula(r, dropped)) {
            r.skipCurrentElement();
            if (depth == 0)
                break;
            r.readNext();
            continue;
        }
        copyToken(r, w);
        if (r.isStartElement())
            ++depth;
        else if (r.isEndElement())
            --depth;
        if (depth == 0)
            break;
        r.readNext();
    } while (!r.atEnd());
}

QXmlStreamAttributes withAttribute(const QXmlStreamAttributes& attributes, const QString& name, const QString& value)
{
    QXmlStreamAttributes out;
    bool found = false;
    for (const QXmlStreamAttribute& a : attributes) {
        if (a.qualifiedName() == name) {
            out.append(name, value);
            found = true;
        } else {
            out.append(a);
        }
    }
    if (!found)
        out.prepend(QXmlStreamAttribute(name, value));
    return out;
}

} // namespace

namespace {

// Sets an attribute in the bytes of a start tag (already checked by the
// reader), replacing its value or adding it after the element's name.
std::string withTagAttribute(std::string_view tag, std::string_view name, const std::string& value)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t p = 1;
    while (p < tag.size() && !space(tag[p]) && tag[p] != '>' && tag[p] != '/')
        ++p;
    const size_t nameEnd = p;
    for (;;) {
        while (p < tag.size() && space(tag[p]))
            ++p;
        if (p >= tag.size() || tag[p] == '>' || tag[p] == '/')
            break;
        const size_t an = p;
        while (p < tag.size() && tag[p] != '=' && !space(tag[p]))
            ++p;
        const std::string_view attribute = tag.substr(an, p - an);
        while (p < tag.size() && tag[p] != '"' && tag[p] != '\'')
            ++p;
        const char quote = tag[p];
        const size_t valueStart = p + 1;
        const size_t valueEnd = tag.find(quote, valueStart);
        if (attribute == name)
            return std::string(tag.substr(0, valueStart)) + value + std::string(tag.substr(valueEnd));
        p = valueEnd + 1;
    }
    return std::string(tag.substr(0, nameEnd)) + ' ' + std::string(name) + "=\"" + value + '"'
        + std::string(tag.substr(nameEnd));
}

// "<x .../>" -> "<x ...>"
std::string opened(std::string_view tag)
{
    if (tag.size() >= 2 && tag.substr(tag.size() - 2) == "/>")
        return std::string(tag.substr(0, tag.size() - 2)) + '>';
    return std::string(tag);
}

void appendEscaped(QByteArray& out, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    for (char c : bytes) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
}

struct FastSheetWriter
{
    QByteArray& out;
    const TextPool& local;
    std::string prefix;
    qint64 writtenCells = 0; // cells written since the load that went out

    void open(const char* name) { out += '<'; out += prefix.c_str(); out += name; }
    void close(const char* name) { out += "</"; out += prefix.c_str(); out += name; out += '>'; }

    void cell(int row, const Cell& cell)
    {
        if (cell.type & Written)
            ++writtenCells;
        open("c");
        out += " r=\"" + cellName(cell.column, row).toLatin1() + '"';
        if (cell.style != 0)
            out += " s=\"" + QByteArray::number(cell.style) + '"';
        switch (cell.type & TypeMask) {
        case LocalText: {
            const QString text = encodeEscapes(local.get(quint64(cell.index)));
            out += " t=\"inlineStr\">";
            open("is");
            out += '>';
            open("t");
            if (text != text.trimmed() || text.contains(QLatin1Char('\n')))
                out += " xml:space=\"preserve\"";
            out += '>';
            appendEscaped(out, text);
            close("t");
            close("is");
            break;
        }
        case BoolCell:
            out += " t=\"b\">";
            open("v");
            out += cell.number != 0 ? ">1" : ">0";
            close("v");
            break;
        case ErrorCell:
            out += " t=\"e\">";
            open("v");
            out += '>';
            appendEscaped(out, local.get(quint64(cell.index)));
            close("v");
            break;
        case NumberCell:
            out += '>';
            open("v");
            out += '>';
            out += numberText(cell.number).toLatin1();
            close("v");
            break;
        default:
            out += '>';
            break;
        }
        close("c");
    }

    void newRow(const Row& row)
    {
        open("row");
        out += " r=\"" + QByteArray::number(row.number) + "\">";
        for (const Cell& c : row.cells)
            cell(row.number, c);
        close("row");
    }
};

bool isOrphanedSharedFormula(const FastXmlReader& r, const std::set<std::string>& dropped)
{
    if (dropped.empty() || r.name() != "f")
        return false;
    std::string_view t, si, ref;
    return r.attribute("t", &t) && t == "shared" && !r.attribute("ref", &ref) && r.attribute("si", &si)
        && dropped.count(std::string(si));
}

// The cells written since the load. A rewrite that put out fewer lost some:
// the part has no cell table where the reader found the rows (none at all,
// or one deeper than the sheet's own level).
qint64 writtenCellCount(const std::vector<Row>& rows)
{
    qint64 n = 0;
    for (const Row& row : rows)
        for (const Cell& c : row.cells)
            n += (c.type & Written) ? 1 : 0;
    return n;
}

} // namespace

// Rewrites a sheet by copying the bytes of the part as they stand and
// writing only the changed cells, rows and the dimension anew. Returns false
// with unsupported set when the quick reader does not take the part.
static bool rewriteSheetFast(const Package& package, int partIndex, const std::vector<Row>& rows, const TextPool& local,
                             const QString& dimension, bool* formulaReplaced, QByteArray* result, bool* unsupported,
                             QString* why)
{
    std::unique_ptr<PartReader> source = package.open(partIndex);
    if (!source) {
        *why = QStringLiteral("its part \"%1\" cannot be unpacked").arg(package.parts[partIndex].name);
        return false;
    }
    FastXmlReader reader([&source](char* buffer, qint64 max) { return source->read(buffer, max); });
    reader.keepOutside();
    QByteArray out;
    out.reserve(int(qMin<qint64>(package.parts[partIndex].size + package.parts[partIndex].size / 8 + 4096, 1 << 30)));
    FastSheetWriter writer{out, local, std::string()};
    auto put = [&out](std::string_view bytes) { out.append(bytes.data(), int(bytes.size())); };
    std::set<std::string> dropped; // shared formulas whose first cell was overwritten
    const QByteArray dim = dimension.toLatin1();

    auto nextNewRow = rows.begin();
    auto emitNewRowsBefore = [&](int number) {
        while (nextNewRow != rows.end() && nextNewRow->number < number) {
            if (!nextNewRow->loaded && !nextNewRow->cells.empty())
                writer.newRow(*nextNewRow);
            ++nextNewRow;
        }
    };
    auto findRow = [&](int number) -> const Row* {
        auto it = std::lower_bound(rows.begin(), rows.end(), number, [](const Row& a, int n) { return a.number < n; });
        return it != rows.end() && it->number == number ? &*it : nullptr;
    };
    auto failed = [&]() {
        if (reader.readFailed())
            *why = source->error();
        else
            *unsupported = true;
        return false;
    };
    // Copies the element whose start tag was just read (its bytes already
    // written, or not when skip is set), leaving out orphaned formulas.
    auto copyRest = [&](bool skip, bool noteFormulas) {
        const int depth = reader.depth();
        for (;;) {
            const FastXmlReader::Token t = reader.next();
            if (t == FastXmlReader::Unsupported || t == FastXmlReader::EndOfDocument)
                return false;
            if (t == FastXmlReader::StartElement) {
                if (noteFormulas && reader.name() == "f") {
                    *formulaReplaced = true;
                    std::string_view type, ref, si;
                    if (reader.attribute("t", &type) && type == "shared" && reader.attribute("ref", &ref)
                        && reader.attribute("si", &si))
                        dropped.insert(std::string(si));
                }
                if (!skip && isOrphanedSharedFormula(reader, dropped)) {
                    if (!reader.skipElement())
                        return false;
                    continue;
                }
            }
            if (!skip)
                put(reader.raw());
            if (t == FastXmlReader::EndElement && reader.depth() < depth)
                return true;
        }
    };

    bool first = true;
    bool dimensionSeen = false;
    bool inSheetData = false;
    bool sheetDataClosesItself = false;
    std::string sheetDataName;
    int lastRowNumber = 0;
    for (;;) {
        const FastXmlReader::Token token = reader.next();
        if (token == FastXmlReader::Unsupported)
            return failed();
        if (first) {
            first = false;
            if (reader.hadByteOrderMark())
                out += "\xEF\xBB\xBF";
        }
        if (token == FastXmlReader::EndOfDocument)
            break;
        if (token == FastXmlReader::Text) {
            put(reader.raw());
            continue;
        }
        if (token == FastXmlReader::EndElement) {
            if (inSheetData && reader.depth() == 1 && reader.name() == "sheetData") {
                emitNewRowsBefore(maxRow + 1);
                inSheetData = false;
                if (sheetDataClosesItself)
                    out += "</" + QByteArray::fromStdString(sheetDataName) + '>';
                else
                    put(reader.raw());
                continue;
            }
            put(reader.raw());
            continue;
        }
        const int depth = reader.depth();
        const std::string_view name = reader.name();
        if (depth == 1) {
            const std::string_view q = reader.qualifiedName();
            const size_t colon = q.find(':');
            writer.prefix = colon == std::string_view::npos ? std::string() : std::string(q.substr(0, colon + 1));
        }
        if (depth == 2 && name == "dimension") {
            dimensionSeen = true;
            put(withTagAttribute(reader.raw(), "ref", dim.toStdString()));
            continue;
        }
        if (depth == 2 && !dimensionSeen
            && (name == "sheetViews" || name == "sheetFormatPr" || name == "cols" || name == "sheetData")) {
            writer.open("dimension");
            out += " ref=\"" + dim + "\"/>";
            dimensionSeen = true;
        }
        if (depth == 2 && name == "sheetData") {
            inSheetData = true;
            sheetDataName = std::string(reader.qualifiedName());
            sheetDataClosesItself = reader.selfClosing();
            put(opened(reader.raw()));
            continue;
        }
        if (!(inSheetData && depth == 3 && name == "row")) {
            put(reader.raw());
            continue;
        }

        // A row.
        int number = lastRowNumber + 1;
        std::string_view v;
        if (reader.attribute("r", &v)) {
            int parsed = 0;
            std::from_chars(v.data(), v.data() + v.size(), parsed);
            number = parsed;
        }
        lastRowNumber = number;
        emitNewRowsBefore(number);
        const Row* row = findRow(number);
        bool written = false;
        if (row)
            for (const Cell& c : row->cells)
                written = written || (c.type & Written);
        if (!written) {
            put(reader.raw());
            if (!copyRest(false, false))
                return failed();
            continue;
        }
        const std::string rowName(reader.qualifiedName());
        const bool rowClosesItself = reader.selfClosing();
        std::string tag = withTagAttribute(reader.raw(), "r", std::to_string(number));
        if (reader.attribute("spans", &v))
            tag = withTagAttribute(tag, "spans",
                                   std::to_string(row->cells.front().column) + ':' + std::to_string(row->cells.back().column));
        put(opened(tag));
        auto nextNew = row->cells.begin();
        auto emitNewBefore = [&](int column) {
            while (nextNew != row->cells.end() && nextNew->column < column) {
                if (nextNew->type & Created)
                    writer.cell(number, *nextNew);
                ++nextNew;
            }
        };
        int lastColumn = 0;
        for (;;) {
            const FastXmlReader::Token t = reader.next();
            if (t == FastXmlReader::Unsupported || t == FastXmlReader::EndOfDocument)
                return failed();
            if (t == FastXmlReader::EndElement)
                break; // the row's end
            if (t == FastXmlReader::Text) {
                put(reader.raw());
                continue;
            }
            if (reader.name() != "c") {
                put(reader.raw());
                if (!copyRest(false, false))
                    return failed();
                continue;
            }
            int column = lastColumn + 1;
            bool hasReference = false;
            if (reader.attribute("r", &v)) {
                int refRow = 0;
                hasReference = parseReference(v, &column, &refRow);
            }
            lastColumn = column;
            emitNewBefore(column);
            auto cell = std::lower_bound(row->cells.begin(), row->cells.end(), column,
                                         [](const Cell& a, int n) { return a.column < n; });
            if (cell != row->cells.end() && cell->column == column && (cell->type & Written)) {
                writer.cell(number, *cell);
                if (!reader.selfClosing() && !copyRest(true, true))
                    return failed();
                if (reader.selfClosing())
                    reader.next();
            } else {
                if (hasReference)
                    put(reader.raw());
                else
                    put(withTagAttribute(reader.raw(), "r", cellName(column, number).toStdString()));
                if (!copyRest(false, false))
                    return failed();
            }
        }
        emitNewBefore(maxColumn + 1);
        out += "</" + QByteArray::fromStdString(rowName) + '>';
        Q_UNUSED(rowClosesItself);
    }
    if (writer.writtenCells < writtenCellCount(rows)) {
        *why = QStringLiteral("its part \"%1\" has no cell table for the cells written into it")
                   .arg(package.parts[partIndex].name);
        return false;
    }
    *result = out;
    return true;
}

QByteArray Workbook::Private::rewriteSheet(const Worksheet& sheet, bool* formulaReplaced, QString* why) const
{
    QSet<QString> droppedShared; // shared formulas whose first cell was overwritten
    const Worksheet::Private& s = *sheet.d;
    const int partIndex = package.indexOf(s.part);

    // The used range for the dimension.
    int minRow = 0, maxRowUsed = 0, minCol = 0, maxCol = 0;
    for (const Row& row : s.rows) {
        if (row.cells.empty())
            continue;
        if (minRow == 0)
            minRow = row.number;
        maxRowUsed = row.number;
        const int first = row.cells.front().column;
        const int last = row.cells.back().column;
        if (minCol == 0 || first < minCol)
            minCol = first;
        if (last > maxCol)
            maxCol = last;
    }
    QString dimension = QStringLiteral("A1");
    if (minRow > 0) {
        dimension = cellName(minCol, minRow);
        if (minRow != maxRowUsed || minCol != maxCol)
            dimension += QLatin1Char(':') + cellName(maxCol, maxRowUsed);
    }

    {
        QByteArray fast;
        bool unsupported = false;
        if (rewriteSheetFast(package, partIndex, s.rows, s.local, dimension, formulaReplaced, &fast, &unsupported, why))
            return fast;
        if (!unsupported)
            return QByteArray();
    }
    // The quick reader does not take this part: copy it with Qt's reader and
    // writer instead.
    QByteArray original;
    if (!package.contents(partIndex, &original, why))
        return QByteArray();

    QByteArray out;
    out.reserve(original.size() + original.size() / 8);
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QXmlStreamWriter w(&buffer);
    QBuffer device;
    device.setData(original);
    device.open(QIODevice::ReadOnly);
    QXmlStreamReader r(&device);
    r.setNamespaceProcessing(false);
    SheetWriter sw{w, s.local, QString()};

    auto nextNewRow = s.rows.begin(); // walks rows in order to emit new ones
    auto emitNewRowsBefore = [&](int number) {
        while (nextNewRow != s.rows.end() && nextNewRow->number < number) {
            if (!nextNewRow->loaded && !nextNewRow->cells.empty())
                sw.writeNewRow(*nextNewRow);
            ++nextNewRow;
        }
    };
    auto findRow = [&](int number) -> const Row* {
        auto it = std::lower_bound(s.rows.begin(), s.rows.end(), number, [](const Row& a, int n) { return a.number < n; });
        return it != s.rows.end() && it->number == number ? &*it : nullptr;
    };

    int depth = 0;
    bool dimensionSeen = false;
    bool inSheetData = false;
    int lastRowNumber = 0;
    while (!r.atEnd()) {
        r.readNext();
        if (r.hasError())
            break;
        if (r.isStartElement()) {
            ++depth;
            const QStringRef qname = r.qualifiedName();
            const QStringRef name = localName(qname);
            if (depth == 1) {
                const int colon = qname.indexOf(QLatin1Char(':'));
                sw.prefix = colon < 0 ? QString() : qname.left(colon + 1).toString();
            }
            if (depth == 2 && name == QLatin1String("dimension")) {
                dimensionSeen = true;
                w.writeStartElement(qname.toString());
                w.writeAttributes(withAttribute(r.attributes(), QStringLiteral("ref"), dimension));
                continue;
            }
            if (depth == 2 && !dimensionSeen
                && (name == QLatin1String("sheetViews") || name == QLatin1String("sheetFormatPr")
                    || name == QLatin1String("cols") || name == QLatin1String("sheetData"))) {
                w.writeEmptyElement(sw.n("dimension"));
                w.writeAttribute(QStringLiteral("ref"), dimension);
                dimensionSeen = true;
            }
            if (depth == 2 && name == QLatin1String("sheetData")) {
                inSheetData = true;
                copyToken(r, w);
                continue;
            }
            if (inSheetData && depth == 3 && name == QLatin1String("row")) {
                int number = lastRowNumber + 1;
                const QStringRef rr = r.attributes().value(QLatin1String("r"));
                if (!rr.isEmpty())
                    number = rr.toInt();
                lastRowNumber = number;
                emitNewRowsBefore(number);
                const Row* row = findRow(number);
                bool written = false;
                if (row)
                    for (const Cell& c : row->cells)
                        written = written || (c.type & Written);
                if (!written) {
                    copyElement(r, w, &droppedShared);
                    --depth;
                    continue;
                }
                // A row with written cells: originals in their order, each
                // written cell in place of its original, new cells between.
                QXmlStreamAttributes attributes = withAttribute(r.attributes(), QStringLiteral("r"), QString::number(number));
                if (!attributes.value(QLatin1String("spans")).isEmpty())
                    attributes = withAttribute(attributes, QStringLiteral("spans"),
                                               QStringLiteral("%1:%2").arg(row->cells.front().column).arg(row->cells.back().column));
                w.writeStartElement(qname.toString());
                w.writeAttributes(attributes);
                auto nextNew = row->cells.begin();
                auto emitNewBefore = [&](int column) {
                    while (nextNew != row->cells.end() && nextNew->column < column) {
                        if (nextNew->type & Created)
                            sw.writeCell(number, *nextNew);
                        ++nextNew;
                    }
                };
                int lastColumnSeen = 0;
                while (!r.atEnd()) {
                    r.readNext();
                    if (r.isEndElement())
                        break; // end of the row
                    if (!r.isStartElement()) {
                        copyToken(r, w);
                        continue;
                    }
                    if (localName(r.qualifiedName()) != QLatin1String("c")) {
                        copyElement(r, w, &droppedShared);
                        continue;
                    }
                    int column = lastColumnSeen + 1;
                    const QStringRef cr = r.attributes().value(QLatin1String("r"));
                    if (!cr.isEmpty()) {
                        int refRow = 0;
                        parseReference(cr, &column, &refRow);
                    }
                    lastColumnSeen = column;
                    emitNewBefore(column);
                    auto cell = std::lower_bound(row->cells.begin(), row->cells.end(), column,
                                                 [](const Cell& a, int n) { return a.column < n; });
                    if (cell != row->cells.end() && cell->column == column && (cell->type & Written)) {
                        sw.writeCell(number, *cell);
                        // Skip the old cell, noting a formula it held.
                        for (int level = 1; level > 0 && !r.atEnd();) {
                            r.readNext();
                            if (r.isStartElement()) {
                                ++level;
                                if (localName(r.qualifiedName()) == QLatin1String("f")) {
                                    *formulaReplaced = true;
                                    const QXmlStreamAttributes a = r.attributes();
                                    if (a.value(QLatin1String("t")) == QLatin1String("shared") && a.hasAttribute(QLatin1String("ref")))
                                        droppedShared.insert(a.value(QLatin1String("si")).toString());
                                }
                            } else if (r.isEndElement()) {
                                --level;
                            }
                        }
                    } else {
                        w.writeStartElement(r.qualifiedName().toString());
                        w.writeAttributes(withAttribute(r.attributes(), QStringLiteral("r"), cellName(column, number)));
                        r.readNext();
                        while (!r.atEnd() && !(r.isEndElement() && localName(r.qualifiedName()) == QLatin1String("c"))) {
                            if (r.isStartElement())
                                copyElement(r, w, &droppedShared);
                            else
                                copyToken(r, w);
                            r.readNext();
                        }
                        w.writeEndElement();
                    }
                }
                emitNewBefore(maxColumn + 1);
                w.writeEndElement();
                --depth;
                continue;
            }
            copyToken(r, w);
        } else if (r.isEndElement()) {
            if (inSheetData && depth == 2) {
                emitNewRowsBefore(maxRow + 1);
                inSheetData = false;
            }
            --depth;
            copyToken(r, w);
        } else {
            copyToken(r, w);
        }
    }
    if (r.hasError()) {
        *why = QStringLiteral("the sheet \"%1\" cannot be rewritten: %2").arg(s.title, xmlError(r));
        return QByteArray();
    }
    if (sw.writtenCells < writtenCellCount(s.rows)) {
        *why = QStringLiteral("its part \"%1\" has no cell table for the cells written into it").arg(s.part);
        return QByteArray();
    }
    buffer.close();
    return out;
}

namespace {

// Copies an XML part leaving out the elements that drop picks.
QByteArray filterXml(const QByteArray& xml, const std::function<bool(QXmlStreamReader&)>& drop)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QXmlStreamWriter w(&buffer);
    QXmlStreamReader r(xml);
    r.setNamespaceProcessing(false);
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement() && drop(r)) {
            r.skipCurrentElement();
            continue;
        }
        copyToken(r, w);
    }
    return r.hasError() ? xml : out;
}

} // namespace

// A spreadsheet program refuses a calculation chain that names a cell
// without a formula; it rebuilds a missing one. So the chain goes when a
// formula cell was overwritten.
static void dropCalculationChain(Package* package, const QString& workbookPart)
{
    const QString relsPart = relsPartOf(workbookPart);
    const int relsIndex = package->indexOf(relsPart);
    QByteArray rels;
    QString why;
    if (relsIndex < 0 || !package->contents(relsIndex, &rels, &why))
        return;
    QVector<Relationship> list;
    if (!readRelationships(rels, workbookPart, &list, &why))
        return;
    for (const Relationship& rel : list) {
        if (!rel.type.endsWith(QLatin1String("/calcChain")) || rel.external)
            continue;
        package->replace(relsIndex, filterXml(rels, [&](QXmlStreamReader& r) {
            return localName(r.qualifiedName()) == QLatin1String("Relationship")
                && r.attributes().value(QLatin1String("Id")) == rel.id;
        }));
        const int typesIndex = package->indexOf(QStringLiteral("[Content_Types].xml"));
        QByteArray types;
        if (typesIndex >= 0 && package->contents(typesIndex, &types, &why)) {
            package->replace(typesIndex, filterXml(types, [&](QXmlStreamReader& r) {
                return localName(r.qualifiedName()) == QLatin1String("Override")
                    && r.attributes().value(QLatin1String("PartName")).compare(QLatin1Char('/') + rel.target, Qt::CaseInsensitive) == 0;
            }));
        }
        const int chain = package->indexOf(rel.target);
        if (chain >= 0)
            package->parts.remove(chain);
        return;
    }
}

bool Workbook::Private::pack(QIODevice* device, Package* result, QString* why) const
{
    if (workbookPart.isEmpty()) {
        *why = QStringLiteral("no workbook is loaded");
        return false;
    }
    Package copy = package; // parts share their bytes until one is replaced
    bool formulaReplaced = false;
    for (const auto& sheet : sheets) {
        if (!sheet->d->written)
            continue;
        const QByteArray xml = rewriteSheet(*sheet, &formulaReplaced, why);
        if (xml.isEmpty())
            return false;
        copy.replace(copy.indexOf(sheet->d->part), xml);
    }
    if (formulaReplaced)
        dropCalculationChain(&copy, workbookPart);
    if (!writePackage(copy, device, why))
        return false;
    *result = copy;
    return true;
}

bool Workbook::write(QIODevice* device, QString* error)
{
    Package result;
    QString why;
    if (!d->pack(device, &result, &why)) {
        if (error)
            *error = why;
        return false;
    }
    return true;
}

bool Workbook::save(const QString& path, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("Cannot save the workbook \"%1\": %2.").arg(path, oneSentence(why));
        return false;
    };
    // Unbuffered: a buffered save file can drop a write that the disk refuses
    // (full, or over a size limit) and still commit the shortened file; so
    // every write goes straight to the file and its result is checked.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(file.errorString());
    Package result;
    QString why;
    if (!d->pack(&file, &result, &why)) {
        file.cancelWriting();
        return fail(why);
    }
    if (!commitSaveFile(file))
        return fail(file.errorString());

    // What was written is now what the package holds.
    d->package = result;
    for (const auto& sheet : d->sheets) {
        if (!sheet->d->written)
            continue;
        for (Row& row : sheet->d->rows) {
            row.loaded = true;
            for (Cell& c : row.cells)
                c.type &= quint8(~(Written | Created));
        }
        sheet->d->written = false;
    }
    return true;
}

} // namespace xlsx
