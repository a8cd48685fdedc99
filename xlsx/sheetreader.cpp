// Reading a sheet part: a quick reader of our own over the part as it is
// unpacked, and Qt's reader for what the quick one does not take.
#include "xlsx/workbook_p.h"

#include <QBuffer>
#include <QDateTime>
#include <QXmlStreamReader>

#include <algorithm>
#include <charconv>
#include <memory>

namespace xlsx {

namespace {

// Maps a cell's "t" attribute to a ValueKind, treating an absent, empty or unknown type as a
// number; this overload serves the quick reader.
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

// The same mapping over Qt's attribute text, for the Qt reader.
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

} // namespace

// Turns a parsed cell into a Cell and files it into row. It fails only on a shared-text index the
// workbook lacks or on overflow of the local text store. Cells without a value stay EmptyCell but
// are still stored with their column and style.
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
            // The index must be a whole number inside the shared texts. With 5 shared texts, "5"
            // or "-1" fails and "4" is taken.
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
        // Inline text from an is element wins over a v value.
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
            // Only "1" or "true" in any letter case reads as true; every other value reads as
            // false.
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
            // The first 19 characters hold the date and time to the second, so any fraction or
            // zone after them is dropped. A value with no valid time falls back to its first 10
            // characters as a date at midnight.
            QDateTime dt = QDateTime::fromString(v.left(19), Qt::ISODate);
            if (!dt.isValid())
                dt = QDateTime(QDate::fromString(v.left(10), Qt::ISODate), QTime(0, 0));
            if (dt.isValid()) {
                const QDate base = book->date1904 ? QDate(1904, 1, 1) : QDate(1899, 12, 30);
                double serial = double(base.daysTo(dt.date())) + dt.time().msecsSinceStartOfDay() / 86400000.0;
                // From 1899-12-30, 1900-03-01 counts 61 days and keeps that serial, while
                // 1900-01-01 counts 2 and is lowered to 1. The 1900 system numbers its days as if
                // 1900 had a 29 February, so only dates before serial 61 need the step down.
                if (!book->date1904 && serial < 61)
                    serial -= 1;
                cell.number = serial;
                cell.type = IsoDateCell;
            } else {
                // An IsoDate value that parses as neither form is kept as text.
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
            // A value the quick reader could not read as a number gets a second try here after
            // trimming; if that fails too, it is stored as text.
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
    // The local text store is checked once after any add, which covers every case above.
    if (local.overflow) {
        *problem = QStringLiteral("its texts are too large");
        return false;
    }
    // The formula flag is added on top of whatever value type was chosen.
    if (raw.formula)
        cell.type |= Formula;
    // The cells stay sorted by column. If a row lists A, C and then B, B is inserted between them,
    // and a second cell for a column already present replaces the first.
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

// Tries the quick reader over the part as it streams from the package. Only when that reader
// reports markup it does not take does the whole part get unpacked and read again with parseQt. A
// read failure of the part itself, or a fault the quick reader could name, ends the parse with
// that reason.
bool Worksheet::Private::parse(const Package& package, int index, qint64* cellBudget, QString* why)
{
    // The budget as it was on entry, so that a second pass does not count the cells of the
    // abandoned first pass twice.
    const qint64 budget = *cellBudget;
    QString problem;
    bool unsupported = false;
    {
        // The part is unpacked piece by piece while it is read.
        std::unique_ptr<PartReader> source = package.open(index);
        // The block ends the streaming reader before the part is unpacked again in full below.
        if (!source) {
            *why = QStringLiteral("its part \"%1\" is damaged and cannot be unpacked").arg(part);
            return false;
        }
        FastXmlReader reader([&source](char* buffer, qint64 max) { return source->read(buffer, max); });
        if (parseFast(reader, cellBudget, &problem, &unsupported) && problem.isEmpty()) {
            finishRows();
            return true;
        }
        // The part's bytes could not be unpacked, so the reader's error is reported instead of
        // anything the XML parse said.
        if (reader.readFailed()) {
            *why = source->error();
            return false;
        }
    }
    // Without the unsupported flag, problem names a real fault in the sheet, and reading it again
    // would not help.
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

// Leaves rows alone when their numbers rise strictly, which also means no row number appears
// twice.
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

// Walks the tokens from the quick reader, building rows and cells only inside sheetData. It
// returns true at the end of the document. It returns false with problem set for a fault it can
// name, or with unsupported set whenever the quick reader cannot go on.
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
            // A row without "r" follows the previous one, and the first such row is row 1.
            int number = lastRowNumber + 1;
            std::string_view r;
            if (reader.attribute("r", &r)) {
                int parsed = 0;
                const auto res = std::from_chars(r.data(), r.data() + r.size(), parsed);
                // The whole attribute must be a number from 1 to maxRow; "12a" or "0" is refused.
                if (res.ec != std::errc() || res.ptr != r.data() + r.size() || parsed < 1 || parsed > maxRow) {
                    *problem = QStringLiteral("its sheet \"%1\" (part \"%2\") is not well-formed: row number \"%3\" is out of range")
                                   .arg(title, part, toQt(r));
                    return false;
                }
                number = parsed;
            }
            // Catches implicit numbering running past maxRow after a row numbered maxRow.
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
        // Elements other than c, and c outside a row, are skipped whole; a failure to skip hands
        // the part over to the Qt reader.
        if (name != "c" || !row) {
            if (!reader.skipElement()) {
                *unsupported = true;
                return false;
            }
            continue;
        }
        // The budget is passed by pointer, so whatever is left carries over to anything the caller
        // parses next with the same counter.
        if (--*cellBudget < 0) {
            *problem = QStringLiteral("its sheets hold more than 10 million cells");
            return false;
        }
        raw = RawCell();
        // A cell without "r" takes the column after the previous cell in the row, starting from
        // column 1.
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
            // A style the parse cannot read leaves 0, and values above 65535, such as 70000, are
            // clamped to fit quint16.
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
                // XML whitespace is trimmed and one leading '+' dropped, because from_chars does
                // not take a plus sign. The value is ready only when the remaining text is
                // non-empty and parsed to its end.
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
                // Unparsed numbers and every non-number kind keep their text for storeCell.
                if (!raw.numberReady)
                    raw.value = QString::fromUtf8(text.data(), int(text.size()));
            } else if (child == "is") {
                // Texts of "t" elements, directly or in runs; phonetic runs left out.
                text.clear();
                const int isDepth = reader.depth();
                // phoneticDepth marks an open rPh, and textDepth the outermost open t outside one.
                // Each is reset when an end tag brings the depth below it, so for an is element
                // holding a run with t "Ab" and an rPh whose t is "x", only "Ab" is kept.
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
                // The text gathered from the t elements is passed through decodeEscapes, as v
                // values of inline and formula strings are in storeCell.
                raw.inlineText = decodeEscapes(QString::fromUtf8(text.data(), int(text.size())));
            } else {
                // An f element only marks the cell as a formula; its text is skipped.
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

// Does the same work as parseQt's quick counterpart on the unpacked part with QXmlStreamReader,
// turning each fault into a raised reader error. A fault from storeCell is reported as it stands;
// otherwise a reader error is reported as a spent cell budget or as a sheet that is not
// well-formed.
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
        // Reading stops at any token that checkToken turns down.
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
                // An empty "r" is treated like a missing one.
                if (!r.isEmpty()) {
                    bool ok = false;
                    number = r.toInt(&ok);
                    if (!ok || number < 1 || number > maxRow) {
                        reader.raiseError(QStringLiteral("row number \"%1\" is out of range").arg(r.toString()));
                        break;
                    }
                }
                // Catches implicit numbering running past maxRow.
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
                    // The cell ends at the first end tag named c.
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
                // A storeCell fault leaves the reader without an error, so problem carries it out
                // of the loop.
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
        // A budget below zero means the error came from too many cells and not from the markup.
        if (*cellBudget < 0)
            *why = QStringLiteral("its sheets hold more than 10 million cells");
        else
            *why = QStringLiteral("its sheet \"%1\" (part \"%2\") is not well-formed: %3").arg(title, part, xmlError(reader));
        return false;
    }
    return true;
}

} // namespace xlsx
