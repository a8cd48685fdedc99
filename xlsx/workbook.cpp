// The workbook: its package, its own parts (relationships, the workbook
// part, shared texts, styles), loading and saving; and the helpers that the
// sheet reader and writer share.
#include "xlsx/workbook_p.h"

#include "model/savefile.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <functional>

namespace xlsx {

// Builds the column letters in bijective base 26, taking the last letter first: 28 gives r = 1
// ('B'), then column 1 gives r = 0 ('A'), so "AB". A column of 0 or below gives an empty name.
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

// Joins the column letters and the row number, so (28, 5) gives "AB5".
QString cellName(int column, int row)
{
    return columnName(column) + QString::number(row);
}

QString decodeEscapes(const QString& text)
{
    // Most texts hold no escape, so they are returned as they are, without a copy.
    if (!text.contains(QLatin1String("_x")))
        return text;
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        // An escape is exactly seven characters, '_', 'x', four hex digits and '_'. Only when the
        // four digits parse as hex is the character replaced; otherwise the '_' is copied and the
        // scan goes on from the next character.
        if (text[i] == QLatin1Char('_') && i + 6 < text.size() && text[i + 1] == QLatin1Char('x')
            && text[i + 6] == QLatin1Char('_')) {
            bool ok = false;
            const uint code = text.midRef(i + 2, 4).toUInt(&ok, 16);
            if (ok) {
                // Adding 6 here and 1 in the loop step moves past the whole escape, so "_x0041_"
                // reads as "A".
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
        // A literal text that already looks like an escape has its '_' escaped, so decodeEscapes
        // gives it back as written: "_x0041_" is stored as "_x005F_x0041_".
        const bool looksEscaped = c == QLatin1Char('_') && i + 6 < text.size() && text[i + 1] == QLatin1Char('x')
            && text[i + 6] == QLatin1Char('_');
        // Control characters and U+FFFE and U+FFFF cannot appear in XML, so each is written as an
        // escape.
        if (controlChar || u == 0xFFFE || u == 0xFFFF || looksEscaped) {
            // arg() gives lowercase hex and toUpper also turns the 'x' into 'X', so the replace
            // puts the 'x' back: 0x1F becomes "_x001F_".
            out += QStringLiteral("_x%1_").arg(uint(u), 4, 16, QLatin1Char('0')).toUpper().replace(QLatin1String("_X"), QLatin1String("_x"));
        } else if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += c;
            out += text[++i];
        } else if (c.isSurrogate()) {
            // A surrogate without its partner is written as U+FFFD, because an unpaired half has
            // no valid XML form.
            out += QChar(QChar::ReplacementCharacter);
        } else {
            out += c;
        }
    }
    return out;
}

QStringRef localName(const QStringRef& qualified)
{
    // Drops a namespace prefix, so "r:Relationship" and "Relationship" compare alike when
    // namespace processing is off.
    const int colon = qualified.indexOf(QLatin1Char(':'));
    return colon < 0 ? qualified : qualified.mid(colon + 1);
}

// Must be called with the reader on the start tag of an item. It collects the text of every t
// element in the item, skipping those inside rPh, and returns with the item's end tag read.
QString readStringItem(QXmlStreamReader& reader)
{
    QString text;
    // The depth counts the item's own start tag, so the loop stops at its matching end tag.
    int depth = 1;
    bool inPhonetic = false;
    while (depth > 0 && !reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (reader.name() == QLatin1String("rPh"))
                inPhonetic = true;
            else if (reader.name() == QLatin1String("t") && !inPhonetic) {
                // readElementText also consumes the end tag of t, which the loop would otherwise
                // count, so the depth is lowered again at once.
                text += reader.readElementText(QXmlStreamReader::IncludeChildElements);
                --depth;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
            if (reader.name() == QLatin1String("rPh"))
                inPhonetic = false;
        }
    }
    // Escapes are decoded after the pieces are joined, so an escape is recognised even when it is
    // split across two t elements.
    return decodeEscapes(text);
}

// Formats a parse failure as "line N: message" for the sentences of the refusal.
QString xmlError(const QXmlStreamReader& reader)
{
    return QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(reader.errorString());
}

// Called after each readNext. It turns a DTD into a parse error, so every reader that uses it
// stops with an error and never reads any declarations the DTD holds.
bool checkToken(QXmlStreamReader& reader)
{
    if (reader.tokenType() == QXmlStreamReader::DTD) {
        reader.raiseError(QStringLiteral("document type declarations are not allowed"));
        return false;
    }
    return true;
}

namespace {

// The part a relationship points to, from the folder of the part that holds
// the relationship.
QString resolveTarget(const QString& sourcePart, const QString& target)
{
    QString path;
    // A leading '/' makes the target relative to the package root, not to the source part's
    // folder.
    if (target.startsWith(QLatin1Char('/'))) {
        path = target.mid(1);
    } else {
        // With no slash the source part lies at the root, as "_rels/.rels" is read with an empty
        // source, so the target is taken as it stands.
        const int slash = sourcePart.lastIndexOf(QLatin1Char('/'));
        path = (slash < 0 ? QString() : sourcePart.left(slash + 1)) + target;
    }
    QStringList out;
    // Empty pieces and "." are dropped, and ".." removes the previous piece. From
    // "xl/worksheets/sheet1.xml", "../x.xml" gives "xl/x.xml"; a ".." above the root is ignored.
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
    // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". A part without a folder gives "_rels/"
    // plus its name plus ".rels".
    const int slash = part.lastIndexOf(QLatin1Char('/'));
    return part.left(slash + 1) + QStringLiteral("_rels/") + part.mid(slash + 1) + QStringLiteral(".rels");
}

struct Relationship
{
    QString id;
    QString type;
    QString target; // resolved part name
    // An external target is kept as written and never resolved, because it names no part of the
    // package.
    bool external = false;
};

// Appends each Relationship element in document order. On a parse error it returns false with the
// reason, but what was read before the error stays appended.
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
            // Internal targets are resolved against the source part's folder, so they compare
            // directly with package part names.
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

} // namespace

// --- Workbook --------------------------------------------------------------

Workbook::Workbook() : d(new Private) {}
// Defined here so that Private is a complete type where the unique_ptr deletes it.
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

// Titles compare exactly and the first sheet with that title is returned.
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
    // Control characters become spaces, so a reason that quotes broken input stays on one line.
    for (QChar& c : why)
        if (c.unicode() < 0x20)
            c = QLatin1Char(' ');
    if (why.size() > 300)
        why = why.left(300) + QStringLiteral("...");
    // Trailing dots are removed because refusal() and save() add the sentence's own full stop.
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
    // A file that exists but cannot be opened is told apart from a missing one, so the user gets
    // the matching reason.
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
    // The size is checked before reading when the device knows it, so an oversized file is never
    // read into memory.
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
        // The loop may read past the limit by less than one chunk. The check after the loop is
        // what refuses an oversized stream.
        while (bytes.size() <= maxUnpackedBytes) {
            chunk = device->read(1 << 20);
            // An empty read waits up to 30 seconds for more data. A timeout or the end of the
            // stream ends the loop, and whatever has arrived is kept.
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
    // Clearing first means no sheet of an earlier workbook survives, whichever way the load ends.
    d->clear();
    d->fileName = fileName;
    QString why;
    if (!readPackage(bytes, &d->package, &why) || !d->loadPackage(&why)) {
        // Clears again to drop any sheets parsed before the step that failed.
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
    // The first internal officeDocument relationship whose target exists in the package names the
    // workbook part. If there is none, the usual place is tried next.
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

    // Sheets are kept in the order of the workbook part, and sheetTitles() returns them in that
    // order.
    QVector<QPair<QString, QString>> sheetList; // title, rel id
    if (!readWorkbookPart(&sheetList, why))
        return false;

    QVector<Relationship> rels;
    // The workbook part's relationships link each sheet id to its part, and name the shared texts
    // and the styles.
    const QString relsPart = relsPartOf(workbookPart);
    QByteArray relsXml;
    if (partBytes(relsPart, &relsXml)) {
        if (!readRelationships(relsXml, workbookPart, &rels, why)) {
            *why = QStringLiteral("its part \"%1\" is not well-formed: %2").arg(relsPart, *why);
            return false;
        }
    }
    // Shared texts and styles are read before any sheet is parsed.
    for (const Relationship& r : rels) {
        if (r.external)
            continue;
        if (r.type.endsWith(QLatin1String("/sharedStrings")) && !readSharedStrings(r.target, why))
            return false;
        if (r.type.endsWith(QLatin1String("/styles")) && !readStyles(r.target, why))
            return false;
    }

    // One budget serves all sheets: parse() gets it by pointer, so each sheet's cells lower what
    // is left for the next.
    qint64 budget = maxCells;
    for (const auto& entry : sheetList) {
        const Relationship* rel = nullptr;
        // With no break, the last relationship carrying the id wins when ids repeat.
        for (const Relationship& r : rels)
            if (r.id == entry.second)
                rel = &r;
        // Chart sheets and dialog sheets hold no cells: only worksheets count.
        if (rel && !rel->type.endsWith(QLatin1String("/worksheet")))
            continue;
        // A sheet without any relationship is refused, as is one pointing outside the package.
        if (!rel || rel->external) {
            *why = QStringLiteral("its sheet \"%1\" has no part in the package").arg(entry.first);
            return false;
        }
        // The target must be a file part; a folder entry of the same name counts as missing.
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
        // The sheet is added only after it parses. On failure it is freed here, and loadData
        // clears the sheets already added.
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

// Also sets date1904 from the workbook's properties, reading "1" or "true" as set and anything
// else as not.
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
            // Attribute names are local names, so the relationship id is found whatever prefix it
            // carries.
            for (const QXmlStreamAttribute& a : reader.attributes())
                if (a.name() == QLatin1String("id"))
                    id = a.value().toString();
            // The title is taken as written; an empty id simply matches no relationship in
            // loadPackage.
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
    // A missing part leaves shared empty, so no shared index is valid.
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
                // uniqueCount is only a hint for the reservation and is used only when it lies
                // between 1 and 9,999,999. The items actually read decide the size.
                const int count = reader.attributes().value(QLatin1String("uniqueCount")).toInt();
                if (count > 0 && count < 10000000)
                    shared.reserve(size_t(count));
            } else if (reader.name() == QLatin1String("si")) {
                // shared gets one entry per si in document order, so a cell's shared index is its
                // position in this list.
                shared.push_back(sharedTexts.add(readStringItem(reader)));
                // The overflow flag becomes a parse error, so the load is refused with the part
                // named.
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
    // Without a styles part, styleFormat stays empty.
    if (!partBytes(part, &xml))
        return true;
    QHash<int, QString> custom;
    QVector<int> xfFormatIds;
    QXmlStreamReader reader(xml);
    // xf elements occur both inside and outside cellXfs, and only those inside cellXfs are the
    // styles that cells point to.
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
                // Skips the xf's children, such as alignment, which carry no number format.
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
    // Maps each distinct numFmtId to one entry of formats, so xf ids [0, 14, 0] give two formats
    // and styleFormat [0, 1, 0].
    QHash<int, int> formatOfId;
    for (int id : xfFormatIds) {
        if (!formatOfId.contains(id)) {
            // A custom format defined under an id takes precedence over the built-in code for that
            // id.
            const QString code = custom.contains(id) ? custom.value(id) : NumberFormat::builtinCode(id);
            // An id with no code, neither custom nor built-in, gets a default NumberFormat.
            formats.append(code.isEmpty() ? NumberFormat() : NumberFormat(code));
            formatOfId.insert(id, formats.size() - 1);
        }
        styleFormat.append(formatOfId.value(id));
    }
    return true;
}

// --- Saving ----------------------------------------------------------------

namespace {

// Copies an XML part leaving out the elements that drop picks.
QByteArray filterXml(const QByteArray& xml, const std::function<bool(QXmlStreamReader&)>& drop)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QXmlStreamWriter w(&buffer);
    QXmlStreamReader r(xml);
    // Without namespace processing, prefixes and declarations are copied as written, and drop()
    // has to match on local names.
    r.setNamespaceProcessing(false);
    while (!r.atEnd()) {
        r.readNext();
        // A dropped element is skipped together with all its children.
        if (r.isStartElement() && drop(r)) {
            r.skipCurrentElement();
            continue;
        }
        copyToken(r, w);
    }
    // If the part cannot be parsed, it is returned unchanged rather than cut short.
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
    // Without a readable relationship part there is nothing to drop, and the package stays as it
    // is.
    if (relsIndex < 0 || !package->contents(relsIndex, &rels, &why))
        return;
    QVector<Relationship> list;
    if (!readRelationships(rels, workbookPart, &list, &why))
        return;
    // Only the first internal calcChain relationship is handled, then the function returns.
    for (const Relationship& rel : list) {
        if (!rel.type.endsWith(QLatin1String("/calcChain")) || rel.external)
            continue;
        package->replace(relsIndex, filterXml(rels, [&](QXmlStreamReader& r) {
            // Removes the relationship element whose Id matches.
            return localName(r.qualifiedName()) == QLatin1String("Relationship")
                && r.attributes().value(QLatin1String("Id")) == rel.id;
        }));
        const int typesIndex = package->indexOf(QStringLiteral("[Content_Types].xml"));
        QByteArray types;
        if (typesIndex >= 0 && package->contents(typesIndex, &types, &why)) {
            package->replace(typesIndex, filterXml(types, [&](QXmlStreamReader& r) {
                // Part names in the content types start with '/' and compare without letter case,
                // so the override for the chain is matched that way.
                return localName(r.qualifiedName()) == QLatin1String("Override")
                    && r.attributes().value(QLatin1String("PartName")).compare(QLatin1Char('/') + rel.target, Qt::CaseInsensitive) == 0;
            }));
        }
        // The chain part itself goes last, after the relationship and the override that name it.
        const int chain = package->indexOf(rel.target);
        if (chain >= 0)
            package->parts.remove(chain);
        return;
    }
}

// On success result holds the package exactly as written to the device. On failure result is left
// alone and why holds the reason.
bool Workbook::Private::pack(QIODevice* device, Package* result, QString* why) const
{
    if (workbookPart.isEmpty()) {
        *why = QStringLiteral("no workbook is loaded");
        return false;
    }
    Package copy = package; // parts share their bytes until one is replaced
    // Set by rewriteSheet when any written sheet overwrote a formula cell.
    bool formulaReplaced = false;
    for (const auto& sheet : sheets) {
        // Sheets that were never written keep their parts as loaded.
        if (!sheet->d->written)
            continue;
        const QByteArray xml = rewriteSheet(*sheet, &formulaReplaced, why);
        // rewriteSheet signals failure with empty bytes and has already set why.
        if (xml.isEmpty())
            return false;
        copy.replace(copy.indexOf(sheet->d->part), xml);
    }
    if (formulaReplaced)
        dropCalculationChain(&copy, workbookPart);
    // result is assigned only once the archive is fully written.
    if (!writePackage(copy, device, why))
        return false;
    *result = copy;
    return true;
}

bool Workbook::write(QIODevice* device, QString* error)
{
    Package result;
    QString why;
    // Unlike save(), this leaves the package and the sheets' written flags as they were, so a
    // later save rewrites the same sheets again.
    if (!d->pack(device, &result, &why)) {
        if (error)
            *error = why;
        return false;
    }
    return true;
}

bool Workbook::save(const QString& path, QString* error)
{
    // Every save failure goes through here, so the user gets one sentence naming the target path.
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
        // Cancelling discards the temporary file, so the target keeps its old contents.
        file.cancelWriting();
        return fail(why);
    }
    // The new file replaces the target only if the commit succeeds.
    if (!commitSaveFile(file))
        return fail(file.errorString());

    // What was written is now what the package holds.
    d->package = result;
    // The written flags are cleared only after the commit, so a failed save leaves every change in
    // place for the next try.
    for (const auto& sheet : d->sheets) {
        if (!sheet->d->written)
            continue;
        // Every row now counts as loaded from the new package, and clearing the Written and
        // Created bits keeps each cell's other type bits.
        for (Row& row : sheet->d->rows) {
            row.loaded = true;
            for (Cell& c : row.cells)
                c.type &= quint8(~(Written | Created));
        }
        // Until this sheet is written again, pack() keeps its part as just saved.
        sheet->d->written = false;
    }
    return true;
}

} // namespace xlsx
