// Reading DN and PROF exchange files, the insurer lookup by policy number,
// and the split of each file by insurer.

#include "exchange/dnprof.h"

#include "model/daylog.h"
#include "model/savefile.h"
#include "model/xmltext.h"
#include "model/clock.h"
#include "model/identytype.h"
#include "registers/boundsql.h"
#include "registers/regionalsql.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QSqlError>
#include <QSqlRecord>
#include <QTextStream>
#include <QXmlStreamReader>

#include <algorithm>

namespace DnProf {

QString folderName(Kind kind) { return kind == Kind::DN ? QStringLiteral("DN") : QStringLiteral("PROF"); }

// ---- input

namespace {

// True when text is an XML name, as the stream reader checks an element's.
bool isName(QStringView text)
{
    const QString probe = QLatin1Char('<') + text.toString() + QStringLiteral("/>");
    QXmlStreamReader xml(probe);
    xml.setNamespaceProcessing(false);
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.qualifiedName() != text)
            return false;
    return !xml.hasError();
}

// A reason with its place, as the day log gives it.
QString placed(const QString& why, qint64 line, qint64 column)
{
    return QStringLiteral("%1 (line %2, column %3)").arg(why).arg(line).arg(column);
}

// What the stream reader lets through of a file that is not well-formed (a
// character XML does not allow, bytes that are not valid in its encoding, a
// name that is no XML name, an undeclared entity), and a file nested deeper
// than kMaxDepth: the reason and its place at the token just read, or empty.
// depth and attributeNames are kept from one token to the next.
QString tokenFault(const QXmlStreamReader& xml, const QByteArray& bytes, int& depth, QSet<QString>& attributeNames)
{
    const auto at = [&xml](const QString& why) { return placed(why, xml.lineNumber(), xml.columnNumber()); };
    switch (xml.tokenType()) {
    case QXmlStreamReader::StartDocument: {
        // The file's characters first, once the declaration has named its
        // encoding: the reader replaces bytes that its codec cannot read
        // with U+FFFD and passes raw characters that XML does not allow over
        // in places (a lone surrogate from UTF-16), and where it does refuse
        // them it names the place less exactly.
        XmlText::TextFault fault;
        if (!XmlText::decodesAsXmlText(bytes, xml.documentEncoding().toString(), &fault))
            return placed(fault.reason, fault.line, fault.column);
        return QString();
    }
    case QXmlStreamReader::StartElement:
        // The reader does not check an attribute's name: "k`b" passes, and
        // the split would carry it into an output that no reader takes.
        for (const QXmlStreamAttribute& a : xml.attributes()) {
            const QString name = a.qualifiedName().toString();
            if (attributeNames.contains(name))
                continue;
            if (!isName(name))
                return at(QStringLiteral("%1 is an invalid attribute name.").arg(name));
            attributeNames.insert(name);
        }
        // The document and the code that walks it descend one call per
        // level: a file nested deeper than any exchange file is refused.
        if (++depth > kMaxDepth)
            return at(QStringLiteral("elements nested deeper than %1 levels").arg(kMaxDepth));
        return QString();
    case QXmlStreamReader::EndElement:
        --depth;
        return QString();
    case QXmlStreamReader::ProcessingInstruction:
        // The reader checks a processing instruction's target only where
        // data follows it: "<?pi`d?>" passes as the target "pi`d", and the
        // split would carry it into an output that no reader takes.
        if (!isName(xml.processingInstructionTarget()))
            return at(QStringLiteral("%1 is an invalid processing instruction name.")
                          .arg(xml.processingInstructionTarget().toString()));
        return QString();
    case QXmlStreamReader::EntityReference:
        // The reader leaves an entity that the file does not declare as a
        // reference without text when the document type names an outside
        // subset, which is not read: the value would lose it without a word.
        return at(QStringLiteral("Entity '%1' not declared.").arg(xml.name().toString()));
    default:
        return QString();
    }
}

// A value of the document as a string of its own length. The reader hands
// out a token's text as the whole of its working buffer when the token fills
// it, and that buffer, a few hundred characters long, would then stay with
// every value of the document.
QString own(QStringRef text) { return QString(text.unicode(), text.size()); }

} // namespace

bool parse(const QByteArray& bytes, QDomDocument& doc, QString* error)
{
    doc = QDomDocument();
    const auto refuse = [&](const QString& why) {
        if (error)
            *error = why;
        doc = QDomDocument();
        return false;
    };
    // The document is built from the stream reader's tokens, in the one pass
    // that checks them, so that text and attribute values are what XML
    // reads: line ends normalised, attribute white space as the standard
    // says, character references checked. Only text of XML white space alone
    // (the layout between elements) is left out; QDomDocument's own builder
    // also leaves out text of other blanks alone (a no-break space, U+2028,
    // ...), a value the file holds.
    QXmlStreamReader xml(bytes);
    xml.setNamespaceProcessing(false); // prefixes are part of the names
    int depth = 0;
    QSet<QString> attributeNames; // those found to be names
    QDomNode parent; // null at the document's own level until its root is made
    const auto append = [&doc, &parent](const QDomNode& node) {
        return parent.isNull() ? doc.appendChild(node) : parent.appendChild(node);
    };
    while (!xml.atEnd()) {
        xml.readNext();
        const QString fault = tokenFault(xml, bytes, depth, attributeNames);
        if (!fault.isEmpty())
            return refuse(fault);
        switch (xml.tokenType()) {
        case QXmlStreamReader::StartElement: {
            QDomElement e = doc.createElement(own(xml.qualifiedName()));
            for (const QXmlStreamAttribute& a : xml.attributes())
                e.setAttribute(own(a.qualifiedName()), own(a.value()));
            parent = append(e);
            break;
        }
        case QXmlStreamReader::EndElement:
            parent = parent.parentNode();
            break;
        case QXmlStreamReader::Characters:
            if (xml.isCDATA())
                append(doc.createCDATASection(own(xml.text())));
            else if (!xml.isWhitespace())
                append(doc.createTextNode(own(xml.text())));
            break;
        case QXmlStreamReader::Comment:
            append(doc.createComment(own(xml.text())));
            break;
        case QXmlStreamReader::ProcessingInstruction:
            append(doc.createProcessingInstruction(own(xml.processingInstructionTarget()),
                                                   own(xml.processingInstructionData())));
            break;
        default:
            break;
        }
    }
    if (xml.hasError())
        return refuse(placed(xml.errorString(), xml.lineNumber(), xml.columnNumber()));
    if (doc.documentElement().isNull())
        return refuse(QStringLiteral("no root element"));
    return true;
}

bool parse(QIODevice& in, QDomDocument& doc, QString* error)
{
    return parse(in.readAll(), doc, error);
}

QStringList inputFiles(const QString& folder, const QString& prefix, bool xmlOnly)
{
    const QDir dir(folder);
    QStringList names;
    for (const QString& name : dir.entryList(QDir::Files, QDir::NoSort)) {
        if (!name.startsWith(prefix, Qt::CaseSensitive))
            continue;
        if (xmlOnly && !name.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive))
            continue;
        names << name;
    }
    sortInRunOrder(names);
    QStringList paths;
    for (const QString& name : names)
        paths << folder + QLatin1Char('/') + name;
    return paths;
}

QString outputPath(const QString& outFolder, const QString& inputPath, const QString& suffix)
{
    const QString name = QFileInfo(inputPath).fileName();
    return outFolder + QLatin1Char('/') + name.left(std::max(0, int(name.size()) - 4)) + suffix;
}

bool outputNameFree(const OutputNames& names, const QString& outputPath, const QString& inputPath)
{
    const std::optional<QString> first = names.takenBy(outputPath);
    if (!first)
        return true;
    DayLog::line(QStringLiteral("Cannot write file %1: inputs \"%2\" and \"%3\" give the same file name")
                     .arg(outputPath, *first, inputPath));
    return false;
}

bool makeFolders(const QString& folder)
{
    for (const QString& path : {folder, folder + QStringLiteral("/OUT")}) {
        if (!QDir().mkpath(path)) {
            DayLog::line("Cannot create folder " + path.toStdString());
            return false;
        }
    }
    return true;
}

namespace {
qint64 inputLimit = kMaxInputBytes;
} // namespace

qint64 maxInputBytes() { return inputLimit; }

void setMaxInputBytes(qint64 bytes) { inputLimit = bytes > 0 ? std::min(bytes, kMaxInputBytes) : kMaxInputBytes; }

bool readInput(const QString& path, QDomDocument& doc)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        DayLog::line("cannot open file " + path.toStdString());
        return false;
    }
    const auto tooLarge = [&path](qint64 size) {
        DayLog::line(QStringLiteral("Cannot read %1: the file holds %2 bytes, more than the reader can hold "
                                    "(at most %3 bytes)")
                         .arg(path)
                         .arg(size)
                         .arg(maxInputBytes()));
        return false;
    };
    // Refused before it is read: a file larger than the reader's text would
    // otherwise end the whole run instead of failing alone.
    if (file.size() > maxInputBytes())
        return tooLarge(file.size());
    const QByteArray bytes = file.readAll();
    if (bytes.size() > maxInputBytes()) // it grew while it was read
        return tooLarge(bytes.size());
    QString error;
    if (!parse(bytes, doc, &error)) {
        DayLog::line(QStringLiteral("Error parsing xml content: %1: %2").arg(path, error));
        return false;
    }
    return true;
}

std::function<bool()> pumpThenStop(const Hooks& hooks)
{
    return [&hooks] {
        if (hooks.pump)
            hooks.pump();
        return hooks.stop && hooks.stop();
    };
}

QString firstText(const QDomElement& e, const QString& tag)
{
    if (e.isNull())
        return QString();
    return e.elementsByTagName(tag).item(0).toElement().text();
}

QDomElement header(const QDomDocument& doc) { return doc.documentElement().firstChildElement(); }

// ---- insurer lookup

InsurerLookup::InsurerLookup(const QSqlDatabase& db)
    : m_db(db)
{
}

bool InsurerLookup::prepare(QString* error, QString* nativeCode)
{
    if (!m_db.isOpen()) {
        *error = QStringLiteral("the connection to the database is not open");
        return false;
    }
    // The person statement by policy number, as every lookup of the window
    // writes it; only the number changes from person to person.
    const std::optional<BoundStatement> st = Regional::personStatement(IdentyType::POLIS, "-", "", "", "", "");
    m_query = QSqlQuery(m_db);
    m_query.setForwardOnly(true);
    if (!m_query.prepare(st->preparedText())) {
        *error = m_query.lastError().text();
        *nativeCode = m_query.lastError().nativeErrorCode();
        return false;
    }
    m_prepared = true;
    return true;
}

InsurerLookup::Answer InsurerLookup::find(const std::string& polis)
{
    DayLog::line("::getHumanByMEVRA(std::string " + polis + " 1    )");
    Answer answer;
    const std::optional<BoundStatement> st = Regional::personStatement(IdentyType::POLIS, polis, "", "", "", "");
    if (!st)
        return answer; // an empty number finds nobody, without a statement
    DayLog::line(st->pasted());

    QString error, nativeCode, databaseText;
    bool ok = m_prepared || prepare(&error, &nativeCode);
    if (ok) {
        m_query.bindValue(0, st->boundValues().value(0));
        ok = m_query.exec();
        if (ok && m_query.next()) {
            if (!m_columnsRead) {
                const QSqlRecord record = m_query.record();
                m_q = record.indexOf(QStringLiteral("Q"));
                m_ds = record.indexOf(QStringLiteral("DS"));
                m_dstop = record.indexOf(QStringLiteral("DSTOP"));
                m_dend = record.indexOf(QStringLiteral("DEND"));
                m_columnsRead = true;
            }
            const bool alive = !SqlValue::asDate(m_query.value(m_ds)).isValid();
            const bool active = Regional::policyActive(m_query.value(m_dstop), m_query.value(m_dend), Clock::today());
            answer.code = alive && active ? SqlValue::integer(m_query.value(m_q)) : 0;
        } else if (ok && m_query.lastError().isValid()) {
            ok = false; // the row could not be fetched
        }
        if (!ok) {
            error = m_query.lastError().text();
            nativeCode = m_query.lastError().nativeErrorCode();
            databaseText = m_query.lastError().databaseText();
        }
        m_query.finish();
    }
    if (!ok) {
        DayLog::line("Error retrive people info: " + nativeCode.toStdString() + " " + error.toStdString());
        answer.ok = false;
        answer.code = 0;
        answer.errorText = databaseText.isEmpty() ? error : databaseText;
    }
    return answer;
}

// ---- split

namespace {

// The first ZAP inside the list's first child gets the count; a ZAP without
// text stays as it is.
void setZap(const QDomElement& list, int count)
{
    const QDomElement first = list.firstChildElement();
    if (first.isNull())
        return;
    const QDomNode zap = first.elementsByTagName(QStringLiteral("ZAP")).item(0);
    QDomNode text = zap.firstChild();
    if (!text.isNull())
        text.setNodeValue(QString::number(count));
}

} // namespace

bool splitDocument(const QDomDocument& input, const Lookup& lookup, bool logElements,
                   const std::function<bool()>& stop, Split& split, QString* error, bool* stopped)
{
    if (stopped)
        *stopped = false;
    split = Split();
    const QString pers = QStringLiteral("PERS");
    const QString npolis = QStringLiteral("NPOLIS");
    enum Route : char { Both, Alpha, Sogaz, Dropped };

    // What the lookups need is read from the document first, so that the
    // register is asked in one tight loop; then the copies are made. Only
    // elements are carried: comments, processing instructions and text on
    // the root level are dropped.
    struct Child {
        QString tag;
        std::string polis;
        bool pers;
    };
    std::vector<Child> children;
    for (QDomElement e = input.documentElement().firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        const bool isPers = e.tagName() == pers;
        children.push_back({logElements ? e.tagName() : QString(),
                            isPers ? firstText(e, npolis).toStdString() : std::string(), isPers});
    }

    std::vector<Route> routes;
    routes.reserve(children.size());
    for (const Child& child : children) {
        if (stop && stop()) {
            if (stopped)
                *stopped = true;
            return false;
        }
        if (logElements)
            DayLog::line(child.tag);
        if (!child.pers) {
            routes.push_back(Both);
            continue;
        }
        if (logElements)
            DayLog::line(child.polis);
        const InsurerLookup::Answer answer = lookup(child.polis);
        if (!answer.ok) {
            if (error)
                *error = answer.errorText;
            return false;
        }
        routes.push_back(answer.code == kAlphaCode ? Alpha : answer.code == kSogazCode ? Sogaz : Dropped);
    }
    children = std::vector<Child>();

    QDomElement alphaList = split.alpha.createElement(QStringLiteral("PERS_LIST"));
    QDomElement sogazList = split.sogaz.createElement(QStringLiteral("PERS_LIST"));
    std::size_t i = 0;
    for (QDomElement e = input.documentElement().firstChildElement(); !e.isNull() && i < routes.size();
         e = e.nextSiblingElement(), ++i) {
        // Copying a large file takes a while too: the window stays alive and
        // a close still ends the run with nothing written.
        if (stop && stop()) {
            if (stopped)
                *stopped = true;
            return false;
        }
        const Route route = routes[i];
        if (route == Both || route == Alpha)
            alphaList.appendChild(split.alpha.importNode(e, true));
        if (route == Both || route == Sogaz)
            sogazList.appendChild(split.sogaz.importNode(e, true));
        split.alphaCount += route == Alpha ? 1 : 0;
        split.sogazCount += route == Sogaz ? 1 : 0;
    }
    setZap(alphaList, split.alphaCount);
    setZap(sogazList, split.sogazCount);
    split.alpha.appendChild(alphaList);
    split.sogaz.appendChild(sogazList);
    return true;
}

namespace {

// The first character of a node's name and value that XML 1.0 cannot carry,
// or a null QChar when there is none.
QChar firstUnsafeOf(const QDomNode& node)
{
    for (const QString& text : {node.nodeName(), node.nodeValue()}) {
        const int at = XmlText::firstUnsafe(text);
        if (at >= 0)
            return text.at(at);
    }
    return QChar();
}

// The same over everything below node: names, values and attributes.
QChar firstUnsafeIn(const QDomNode& node)
{
    for (QDomNode n = node.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QChar unsafe = firstUnsafeOf(n);
        const QDomNamedNodeMap attributes = n.attributes(); // empty but for an element
        for (int i = 0; unsafe.isNull() && i < attributes.count(); ++i)
            unsafe = firstUnsafeOf(attributes.item(i));
        if (unsafe.isNull())
            unsafe = firstUnsafeIn(n);
        if (!unsafe.isNull())
            return unsafe;
    }
    return QChar();
}

} // namespace

bool writeSplit(QIODevice& out, const QDomDocument& doc, QString* error)
{
    // The document's serialiser writes whatever its text holds: a character
    // XML cannot carry would leave a file no receiver reads. It is looked for
    // before a byte is written.
    const QChar unsafe = firstUnsafeIn(doc);
    if (!unsafe.isNull()) {
        if (error)
            *error = QStringLiteral("the text holds character %1, which XML does not allow")
                         .arg(XmlText::codePoint(unsafe));
        return false;
    }
    // Written as it is serialised: no copy of the whole text in memory, and
    // no limit to its length but the disk's.
    QTextStream stream(&out);
    stream.setCodec("UTF-8");
    doc.save(stream, 1);
    stream.flush();
    if (stream.status() == QTextStream::Ok)
        return true;
    if (error)
        *error = out.errorString();
    return false;
}

bool saveSplit(const QString& alphaPath, const QDomDocument& alpha, const QString& sogazPath,
               const QDomDocument& sogaz, QString* error)
{
    QSaveFile alphaFile(alphaPath), sogazFile(sogazPath);
    const auto failed = [error](const QSaveFile& f, const QString& why = QString()) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(f.fileName(), why.isEmpty() ? f.errorString() : why);
        return false;
    };
    if (!alphaFile.open(QIODevice::WriteOnly))
        return failed(alphaFile);
    if (!sogazFile.open(QIODevice::WriteOnly))
        return failed(sogazFile);
    QString why;
    if (!writeSplit(alphaFile, alpha, &why) || !alphaFile.flush())
        return failed(alphaFile, why);
    if (!writeSplit(sogazFile, sogaz, &why) || !sogazFile.flush())
        return failed(sogazFile, why);
    // Both are complete; only the renames are left.
    if (!commitSaveFile(alphaFile))
        return failed(alphaFile);
    if (!commitSaveFile(sogazFile))
        return failed(sogazFile);
    return true;
}

Outcome splitFolder(Kind kind, const Lookup& lookup, const Hooks& hooks)
{
    Outcome outcome;
    const QString folder = QStringLiteral("./") + folderName(kind);
    makeFolders(folder);
    const QString outFolder = QDir(folder + QStringLiteral("/OUT")).absolutePath();
    const QStringList inputs = inputFiles(folder, folderName(kind), true);
    if (kind == Kind::PROF)
        DayLog::line("Count: " + std::to_string(inputs.size()));
    if (hooks.setMaximum)
        hooks.setMaximum(inputs.size());

    const std::function<bool()> stop = pumpThenStop(hooks);
    OutputNames taken;
    for (const QString& path : inputs) {
        const QString alphaPath = outputPath(outFolder, path, QStringLiteral("_alpha.xml"));
        const QString sogazPath = outputPath(outFolder, path, QStringLiteral("_sogaz.xml"));
        if (!outputNameFree(taken, alphaPath, path) || !outputNameFree(taken, sogazPath, path)) {
            ++outcome.failed;
            continue;
        }
        QDomDocument doc;
        if (!readInput(path, doc)) {
            ++outcome.failed;
            continue;
        }
        Split split;
        QString error;
        bool stopped = false;
        if (!splitDocument(doc, lookup, kind == Kind::DN, stop, split, &error, &stopped)) {
            if (stopped) {
                outcome.status = Outcome::Stopped;
                return outcome;
            }
            DayLog::line("Insurer lookup failed for " + path.toStdString() + ": " + error.toStdString());
            ++outcome.failed;
            continue;
        }
        doc = QDomDocument(); // the input is no longer needed
        // Taken from here on, also when the save fails: one of them may
        // already be in place.
        taken.take(alphaPath, path);
        taken.take(sogazPath, path);
        if (!saveSplit(alphaPath, split.alpha, sogazPath, split.sogaz, &error)) {
            DayLog::line(error);
            ++outcome.failed;
            continue;
        }
        ++outcome.parsed;
        if (hooks.setValue)
            hooks.setValue(outcome.parsed);
    }
    return outcome;
}

} // namespace DnProf
