// Writing a changed sheet part: the bytes of the part copied as they stand
// with only the changed cells, rows and dimension written anew, and Qt's
// reader and writer for a part that the quick reader does not take.
#include "xlsx/workbook_p.h"

#include <QBuffer>
#include <QSet>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>
#include <string>

namespace xlsx {

// Writes the reader's current token to the writer as the same kind of token. A start of document
// without a version writes no declaration, and a standalone document gets standalone="yes". Token
// kinds not handled below, such as a DTD, are dropped.
void copyToken(QXmlStreamReader& r, QXmlStreamWriter& w)
{
    switch (r.tokenType()) {
    case QXmlStreamReader::StartDocument:
        // A document with no XML declaration reports an empty version, so no declaration is made
        // up for it.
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
        // Attributes go out with their qualified names as read, because callers turn namespace
        // processing off.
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

namespace {

// std::to_chars without a format gives the shortest text that reads back as the same double, e.g.
// 0.1 gives "0.1" and 1e21 gives "1e+21", so stored values round-trip exactly.
QString numberText(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, int(result.ptr - buffer));
}

// Writes new or changed cells and rows through Qt's writer for the slow path, using the prefix of
// the sheet's root element so new elements match the names around them.
struct SheetWriter
{
    QXmlStreamWriter& w;
    const TextPool& local;
    QString prefix; // of the sheet's main namespace, e.g. "x:" or ""
    // Mutable because the writing methods are const; rewriteSheet compares this with
    // writtenCellCount afterwards to find written cells that found no place in the part.
    mutable qint64 writtenCells = 0; // cells written since the load that went out

    // Joins the prefix and a local name, e.g. "x:" and "c" give "x:c".
    QString n(const char* name) const { return prefix + QLatin1String(name); }

    void writeCell(int row, const Cell& cell) const
    {
        // Only cells carrying the Written flag are counted; Created cells that are not Written
        // still go out but do not count.
        if (cell.type & Written)
            ++writtenCells;
        w.writeStartElement(n("c"));
        w.writeAttribute(QStringLiteral("r"), cellName(cell.column, row));
        // Style 0 is left out, so a cell without a style has no s attribute.
        if (cell.style != 0)
            w.writeAttribute(QStringLiteral("s"), QString::number(cell.style));
        switch (cell.type & TypeMask) {
        case LocalText: {
            // The pool text goes through encodeEscapes before the writer escapes it for XML.
            const QString text = encodeEscapes(local.get(quint64(cell.index)));
            w.writeAttribute(QStringLiteral("t"), QStringLiteral("inlineStr"));
            w.writeStartElement(n("is"));
            w.writeStartElement(n("t"));
            // Leading or trailing whitespace or a line break needs xml:space="preserve", e.g. " a"
            // differs from its trimmed form "a", so it gets the attribute.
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
        // A cell of any other type becomes an empty c element with only its reference and style.
        default:
            break;
        }
        w.writeEndElement();
    }

    void writeNewRow(const Row& row) const
    {
        w.writeStartElement(n("row"));
        // Each cell's r is built from this row number, so cells always carry full references such
        // as "B7".
        w.writeAttribute(QStringLiteral("r"), QString::number(row.number));
        for (const Cell& c : row.cells)
            writeCell(row.number, c);
        w.writeEndElement();
    }
};

// A cell that used a shared formula whose first cell was overwritten: its
// formula element goes, its last value stays.
bool isOrphanedSharedFormula(QXmlStreamReader& r, const QSet<QString>* dropped)
{
    // A missing or empty set returns early, before the attributes are looked at.
    if (!dropped || dropped->isEmpty() || localName(r.qualifiedName()) != QLatin1String("f"))
        return false;
    const QXmlStreamAttributes a = r.attributes();
    // Only a dependent cell of a shared formula (t="shared" with no ref) whose si is in the set
    // matches; the first cell, which carries ref, never does.
    return a.value(QLatin1String("t")) == QLatin1String("shared") && !a.hasAttribute(QLatin1String("ref"))
        && dropped->contains(a.value(QLatin1String("si")).toString());
}

// Copies the element the reader stands on (its start already read) with all
// its content.
void copyElement(QXmlStreamReader& r, QXmlStreamWriter& w, const QSet<QString>* dropped = nullptr)
{
    // The depth counts elements opened since the first one, so the loop stops on the end token
    // that brings it back to zero and leaves the reader standing there.
    int depth = 0;
    do {
        if (r.isStartElement() && isOrphanedSharedFormula(r, dropped)) {
            // After skipCurrentElement the reader stands on the skipped element's end tag, so
            // nothing of the formula reaches the writer.
            r.skipCurrentElement();
            // When the element asked for is itself an orphaned formula, skipping it is the whole
            // copy.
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

// Returns the attributes with one set to a value: an existing one is replaced in place, keeping
// its position, and a missing one is put first. E.g. setting r on spans="1:3" gives r first and
// then spans.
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
    // Scans the raw tag by hand: the element name ends at the first whitespace, '>' or '/', then
    // each attribute is read as a name up to '=' or whitespace and a value between matching
    // quotes.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // Starts at 1 to step over the '<'.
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
        // Looks for either quote character, because values may be quoted with ' as well as ".
        while (p < tag.size() && tag[p] != '"' && tag[p] != '\'')
            ++p;
        const char quote = tag[p];
        const size_t valueStart = p + 1;
        const size_t valueEnd = tag.find(quote, valueStart);
        // Only the text between the quotes changes; the quote characters and the rest of the tag
        // stay as written. E.g. setting spans to "2:4" in <row r="5" spans="1:3"> gives <row r="5"
        // spans="2:4">.
        if (attribute == name)
            return std::string(tag.substr(0, valueStart)) + value + std::string(tag.substr(valueEnd));
        p = valueEnd + 1;
    }
    // When the name is missing, the attribute goes right after the element name, e.g. adding
    // r="B2" to <c s="1"> gives <c r="B2" s="1">.
    return std::string(tag.substr(0, nameEnd)) + ' ' + std::string(name) + "=\"" + value + '"'
        + std::string(tag.substr(nameEnd));
}

// "<x .../>" -> "<x ...>"
std::string opened(std::string_view tag)
{
    // The caller writes the matching end tag itself, so content can be put into an element that
    // was empty in the source.
    if (tag.size() >= 2 && tag.substr(tag.size() - 2) == "/>")
        return std::string(tag.substr(0, tag.size() - 2)) + '>';
    return std::string(tag);
}

// Escapes the UTF-8 bytes one at a time; bytes of multibyte characters are all 0x80 or above, so
// they never match and pass through unchanged.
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

// Writes new or changed cells and rows as raw bytes into the output of the fast path; the prefix
// is set from the root element as in SheetWriter.
struct FastSheetWriter
{
    QByteArray& out;
    const TextPool& local;
    std::string prefix;
    qint64 writtenCells = 0; // cells written since the load that went out

    // Writes only '<', the prefix and the name; callers add attributes and the closing '>'
    // themselves.
    void open(const char* name) { out += '<'; out += prefix.c_str(); out += name; }
    void close(const char* name) { out += "</"; out += prefix.c_str(); out += name; out += '>'; }

    void cell(int row, const Cell& cell)
    {
        // Counted the same way as SheetWriter::writeCell, for the same check after the rewrite.
        if (cell.type & Written)
            ++writtenCells;
        open("c");
        // The reference is built with cellName and put through toLatin1 before it goes into the
        // bytes.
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
            // The '>' that ends the v start tag is part of these strings.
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
            // A cell of any other type gets an empty content, written as a start and end tag pair.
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

// Matches the Qt version above, except that here a dependent formula must also have an si
// attribute to match.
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
    // Each Written cell counts once, whether it was loaded or created.
    qint64 n = 0;
    for (const Row& row : rows)
        for (const Cell& c : row.cells)
            n += (c.type & Written) ? 1 : 0;
    return n;
}

// The row of that number (rows are kept in order) when a cell of it was
// written since loading; null otherwise, and such a row is copied as it is.
const Row* rowWithWrittenCells(const std::vector<Row>& rows, int number)
{
    // The binary search needs rows sorted by ascending number.
    auto it = std::lower_bound(rows.begin(), rows.end(), number, [](const Row& a, int n) { return a.number < n; });
    if (it == rows.end() || it->number != number)
        return nullptr;
    // A row found without any Written cell is treated as unchanged, and its bytes are copied as
    // they are.
    for (const Cell& c : it->cells)
        if (c.type & Written)
            return &*it;
    return nullptr;
}

} // namespace

// Rewrites a sheet by copying the bytes of the part as they stand and
// writing only the changed cells, rows and the dimension anew. Returns false
// with unsupported set when the quick reader does not take the part.
static bool rewriteSheetFast(const Package& package, int partIndex, const std::vector<Row>& rows, const TextPool& local,
                             const QString& dimension, bool* formulaReplaced, QByteArray* result, bool* unsupported,
                             QString* why)
{
    // A part that cannot be opened is an error rather than unsupported, so the caller returns
    // empty with why set instead of trying Qt's reader.
    std::unique_ptr<PartReader> source = package.open(partIndex);
    if (!source) {
        *why = QStringLiteral("its part \"%1\" cannot be unpacked").arg(package.parts[partIndex].name);
        return false;
    }
    FastXmlReader reader([&source](char* buffer, qint64 max) { return source->read(buffer, max); });
    reader.keepOutside();
    QByteArray out;
    // Reserves room for the part plus an eighth plus 4096 bytes, up to 1 GiB, e.g. an 80000-byte
    // part reserves 94096 bytes.
    out.reserve(int(qMin<qint64>(package.parts[partIndex].size + package.parts[partIndex].size / 8 + 4096, 1 << 30)));
    FastSheetWriter writer{out, local, std::string()};
    auto put = [&out](std::string_view bytes) { out.append(bytes.data(), int(bytes.size())); };
    // Filled as old cells are skipped, then used to leave out dependent formulas that come later
    // in the part.
    std::set<std::string> dropped; // shared formulas whose first cell was overwritten
    const QByteArray dim = dimension.toLatin1();

    // Shared by every call of emitNewRowsBefore, so it only moves forward and each row is looked
    // at once, as the part's rows come in ascending order.
    auto nextNewRow = rows.begin();
    auto emitNewRowsBefore = [&](int number) {
        while (nextNewRow != rows.end() && nextNewRow->number < number) {
            // Loaded rows are passed over here; their changes are written when the reader reaches
            // them in the part.
            if (!nextNewRow->loaded && !nextNewRow->cells.empty())
                writer.newRow(*nextNewRow);
            ++nextNewRow;
        }
    };
    auto failed = [&]() {
        // A read failure is reported with the source's error; anything else means the quick reader
        // met something it does not handle, and the caller then retries with Qt's reader.
        if (reader.readFailed())
            *why = source->error();
        else
            *unsupported = true;
        return false;
    };
    // Copies the element whose start tag was just read (its bytes already
    // written, or not when skip is set), leaving out orphaned formulas.
    auto copyRest = [&](bool skip, bool noteFormulas) {
        // The depth of the start tag just read; the element has ended when an end token brings the
        // depth below it.
        const int depth = reader.depth();
        for (;;) {
            const FastXmlReader::Token t = reader.next();
            if (t == FastXmlReader::Unsupported || t == FastXmlReader::EndOfDocument)
                return false;
            if (t == FastXmlReader::StartElement) {
                // Only when skipping an old cell: any formula in it means a formula was replaced,
                // and a shared formula's first cell (the one with ref) adds its si to dropped.
                if (noteFormulas && reader.name() == "f") {
                    *formulaReplaced = true;
                    std::string_view type, ref, si;
                    if (reader.attribute("t", &type) && type == "shared" && reader.attribute("ref", &ref)
                        && reader.attribute("si", &si))
                        dropped.insert(std::string(si));
                }
                // Even for copied content, dependents of a dropped shared formula are left out, so
                // the cell keeps only its last value.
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
            // The byte order mark is written back before anything else, as the first token is the
            // first chance to ask for it.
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
            // Only the end of sheetData directly under the root closes the cell table.
            if (inSheetData && reader.depth() == 1 && reader.name() == "sheetData") {
                // Every new row still pending with a number up to maxRow goes in before the table
                // is closed.
                emitNewRowsBefore(maxRow + 1);
                inSheetData = false;
                // A self-closing sheetData was written opened, so its end tag must be written out
                // here.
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
            // The root's prefix is used for every element written anew, e.g. "x:worksheet" gives
            // "x:" and "worksheet" gives "".
            writer.prefix = colon == std::string_view::npos ? std::string() : std::string(q.substr(0, colon + 1));
        }
        if (depth == 2 && name == "dimension") {
            dimensionSeen = true;
            // An existing dimension keeps its other attributes; only ref is set to the computed
            // range.
            put(withTagAttribute(reader.raw(), "ref", dim.toStdString()));
            continue;
        }
        // With no dimension before the first of these elements, one is written in front of it; the
        // element's own bytes still go out below.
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
            // Opened so new rows can be put inside, even when the part had an empty <sheetData/>.
            put(opened(reader.raw()));
            continue;
        }
        // Everything that is not a row of the cell table is copied byte for byte, one token at a
        // time.
        if (!(inSheetData && depth == 3 && name == "row")) {
            put(reader.raw());
            continue;
        }

        // A row.
        int number = lastRowNumber + 1;
        // A row without r follows the previous row, e.g. after row 4 it is row 5.
        std::string_view v;
        if (reader.attribute("r", &v)) {
            int parsed = 0;
            // If the text does not parse, parsed stays 0 and the row gets number 0.
            std::from_chars(v.data(), v.data() + v.size(), parsed);
            number = parsed;
        }
        lastRowNumber = number;
        // New rows with smaller numbers go in first, so the rows stay in ascending order.
        emitNewRowsBefore(number);
        const Row* row = rowWithWrittenCells(rows, number);
        if (!row) {
            put(reader.raw());
            // An unchanged row is copied whole, though dependents of dropped shared formulas are
            // still left out of it.
            if (!copyRest(false, false))
                return failed();
            continue;
        }
        const std::string rowName(reader.qualifiedName());
        const bool rowClosesItself = reader.selfClosing();
        // The r attribute is set to the row's number, added when it was missing, because new cells
        // and neighbouring rows count on it.
        std::string tag = withTagAttribute(reader.raw(), "r", std::to_string(number));
        // spans is changed only when it was there, and covers the first to the last cell kept in
        // memory, e.g. cells in columns 2 to 7 give "2:7".
        if (reader.attribute("spans", &v))
            tag = withTagAttribute(tag, "spans",
                                   std::to_string(row->cells.front().column) + ':' + std::to_string(row->cells.back().column));
        // The start tag is opened so cells can be written inside and the end tag can be written
        // after the loop.
        put(opened(tag));
        auto nextNew = row->cells.begin();
        auto emitNewBefore = [&](int column) {
            while (nextNew != row->cells.end() && nextNew->column < column) {
                // Only Created cells are new; other cells of the row come from the part and are
                // written where the reader meets them.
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
            // Child elements are read to their end by copyRest, so an end token here can only be
            // the row's own end.
            if (t == FastXmlReader::EndElement)
                break; // the row's end
            if (t == FastXmlReader::Text) {
                put(reader.raw());
                continue;
            }
            // Anything in the row other than a cell is copied whole.
            if (reader.name() != "c") {
                put(reader.raw());
                if (!copyRest(false, false))
                    return failed();
                continue;
            }
            // A cell without r follows the previous one, e.g. after column 3 it is column 4.
            int column = lastColumn + 1;
            bool hasReference = false;
            if (reader.attribute("r", &v)) {
                int refRow = 0;
                hasReference = parseReference(v, &column, &refRow);
            }
            lastColumn = column;
            // New cells with smaller columns go out first, so the cells stay in column order.
            emitNewBefore(column);
            auto cell = std::lower_bound(row->cells.begin(), row->cells.end(), column,
                                         [](const Cell& a, int n) { return a.column < n; });
            // A Written cell replaces the old one completely; the new content comes from memory.
            if (cell != row->cells.end() && cell->column == column && (cell->type & Written)) {
                writer.cell(number, *cell);
                // The old cell is read past without writing it, noting any formulas it held; a
                // self-closing cell has no content to skip.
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
        // New cells after the last old one go out before the row closes.
        emitNewBefore(maxColumn + 1);
        // The start tag was opened, so the end tag is always written here, whatever the source
        // had.
        out += "</" + QByteArray::fromStdString(rowName) + '>';
        Q_UNUSED(rowClosesItself);
    }
    // Fewer cells written than the rows hold Written means some changed cells found no row or cell
    // table in the part to go into.
    if (writer.writtenCells < writtenCellCount(rows)) {
        *why = QStringLiteral("its part \"%1\" has no cell table for the cells written into it")
                   .arg(package.parts[partIndex].name);
        return false;
    }
    *result = out;
    return true;
}

// Computes the used range, tries the byte-copying rewrite, and falls back to Qt's reader and
// writer only when the quick reader does not take the part. On failure it returns an empty array
// with why set.
QByteArray Workbook::Private::rewriteSheet(const Worksheet& sheet, bool* formulaReplaced, QString* why) const
{
    QSet<QString> droppedShared; // shared formulas whose first cell was overwritten
    const Worksheet::Private& s = *sheet.d;
    const int partIndex = package.indexOf(s.part);

    // The used range for the dimension.
    int minRow = 0, maxRowUsed = 0, minCol = 0, maxCol = 0;
    // Assumes rows in ascending order and each row's cells in column order: the first non-empty
    // row gives the top, the last non-empty row the bottom, and the ends of each row's cells widen
    // the columns.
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
    // With no cells at all the dimension is "A1". One cell gives its own name, e.g. "C4". Cells at
    // columns 3 to 5 of row 2 and 1 to 2 of row 7 give "A2:E7".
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
        // The fast rewrite failed for a reason other than the part's form, with why already set,
        // so the slower path is not tried.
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
    // Without namespace processing, qualified names are kept as written, so prefixes go back out
    // unchanged.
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

    // Counts open elements by hand; every branch that reads past an element's end must take its
    // own level off.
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
                // The dimension's start tag is written here and its end goes out later through the
                // end-element branch.
                w.writeStartElement(qname.toString());
                w.writeAttributes(withAttribute(r.attributes(), QStringLiteral("ref"), dimension));
                continue;
            }
            if (depth == 2 && !dimensionSeen
                && (name == QLatin1String("sheetViews") || name == QLatin1String("sheetFormatPr")
                    || name == QLatin1String("cols") || name == QLatin1String("sheetData"))) {
                // The new dimension goes in front of this element; the element itself is still
                // handled below.
                w.writeEmptyElement(sw.n("dimension"));
                w.writeAttribute(QStringLiteral("ref"), dimension);
                dimensionSeen = true;
            }
            if (depth == 2 && name == QLatin1String("sheetData")) {
                inSheetData = true;
                // Unlike the fast path, the sheetData start tag is passed to the writer, which
                // puts new content inside even when the source element was empty.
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
                const Row* row = rowWithWrittenCells(s.rows, number);
                if (!row) {
                    // copyElement reads the row to its end tag, which then never reaches the
                    // end-element branch, so the level is taken off here.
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
                    // Each child element is read to its end below, so an end token here is the
                    // row's end.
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
                                    // Only the first cell of a shared formula carries ref; its si
                                    // then marks later dependents to be dropped.
                                    if (a.value(QLatin1String("t")) == QLatin1String("shared") && a.hasAttribute(QLatin1String("ref")))
                                        droppedShared.insert(a.value(QLatin1String("si")).toString());
                                }
                            } else if (r.isEndElement()) {
                                --level;
                            }
                        }
                    } else {
                        w.writeStartElement(r.qualifiedName().toString());
                        // Every copied cell has its r set from the computed column and the row's
                        // number.
                        w.writeAttributes(withAttribute(r.attributes(), QStringLiteral("r"), cellName(column, number)));
                        r.readNext();
                        // Children are copied one by one until the cell's own end, each start
                        // element being copied whole, so the end found is the cell's.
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
                // New cells after the last old one go out before the row closes.
                emitNewBefore(maxColumn + 1);
                w.writeEndElement();
                // The row's end tag was read in the loop above rather than the end-element branch,
                // so the level is taken off here.
                --depth;
                continue;
            }
            copyToken(r, w);
        } else if (r.isEndElement()) {
            // An end tag reached at level 2 inside sheetData is sheetData's own, so pending new
            // rows go in before it is copied.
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
    // A read error breaks the loop above, and is reported with the sheet's title instead of
    // returning a half-written part.
    if (r.hasError()) {
        *why = QStringLiteral("the sheet \"%1\" cannot be rewritten: %2").arg(s.title, xmlError(r));
        return QByteArray();
    }
    // The same check as the fast path: every Written cell must have gone out.
    if (sw.writtenCells < writtenCellCount(s.rows)) {
        *why = QStringLiteral("its part \"%1\" has no cell table for the cells written into it").arg(s.part);
        return QByteArray();
    }
    buffer.close();
    return out;
}

} // namespace xlsx
