// The DN statistics: how often each (organisation, diagnosis, speciality)
// occurs over the DN files, into "DN_Stat.csv".

#include "exchange/dnprof.h"

#include "model/daylog.h"
#include "model/savefile.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace DnProf {

namespace {

// The texts of every DS and PRVS inside e, at any depth, in document order.
void collect(const QDomElement& e, const QString& dsTag, const QString& prvsTag, std::vector<std::string>& ds,
             std::vector<std::string>& prvs)
{
    // Depth first, in document order: a matching element is still searched for its own children,
    // so a DS nested inside another DS counts too.
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
        const QString tag = c.tagName();
        if (tag == dsTag)
            ds.push_back(c.text().toStdString());
        else if (tag == prvsTag)
            prvs.push_back(c.text().toStdString());
        collect(c, dsTag, prvsTag, ds, prvs);
    }
}

} // namespace

// Counts one occurrence of (mo, ds, prvs). m_index maps the joined key to the record's place in
// m_records, so records keep the order in which each triple was first seen, and repeats only raise
// count.
void DnStatistics::add(const std::string& mo, const std::string& ds, const std::string& prvs)
{
    // NUL cannot occur in XML text, so it keeps the three parts apart.
    std::string key;
    key.reserve(mo.size() + ds.size() + prvs.size() + 2);
    // Example: ("ab", "c", "") and ("a", "bc", "") give different keys because the separator falls
    // in different places.
    key.append(mo).append(1, '\0').append(ds).append(1, '\0').append(prvs);
    const auto found = m_index.find(key);
    if (found != m_index.end()) {
        ++m_records[found->second].count;
        return;
    }
    DNStatRecord record;
    record.MO = mo;
    record.PRVS = prvs;
    record.count = 1;
    record.DS = ds;
    // The index is taken before push_back, so it is the new record's position.
    m_index.emplace(std::move(key), m_records.size());
    m_records.push_back(std::move(record));
}

// Adds every PERS child of the root. The organisation starts as the header's CODE_MO and is
// replaced by any CODE_MO element among the root's children, for the PERS elements that follow it.
// Returns false as soon as stop says so, and records added before then stay.
bool DnStatistics::addDocument(const QDomDocument& doc, const std::function<bool()>& stop)
{
    const QString codeMo = QStringLiteral("CODE_MO"), pers = QStringLiteral("PERS");
    const QString dsTag = QStringLiteral("DS"), prvsTag = QStringLiteral("PRVS");
    std::string mo = firstText(header(doc), codeMo).toStdString();
    std::vector<std::string> ds, prvs;
    for (QDomNode n = doc.documentElement().firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (stop && stop())
            return false;
        if (!n.isElement())
            continue;
        const QDomElement e = n.toElement();
        const QString tag = e.tagName();
        if (tag == codeMo) {
            mo = e.text().toStdString();
        } else if (tag == pers) {
            ds.clear();
            prvs.clear();
            collect(e, dsTag, prvsTag, ds, prvs);
            // DS and PRVS pair by position: DS a and b with PRVS x count (a, x) and (b, empty),
            // and any PRVS after the last DS are ignored.
            for (std::size_t i = 0; i < ds.size(); ++i)
                add(mo, ds[i], i < prvs.size() ? prvs[i] : std::string());
        }
    }
    return true;
}

// Writes the header and one ';'-ended line per record, copying the strings' bytes as they are. The
// buffer goes out once it reaches 65536 bytes and again at the end, and any short write returns
// false.
bool writeStatCsv(QIODevice& out, const std::vector<DNStatRecord>& records)
{
    QByteArray bytes = QByteArray(u8"MO;Код МКБ;PRVS;Количество;\n");
    for (const DNStatRecord& r : records) {
        bytes.append(r.MO.data(), int(r.MO.size())).append(';');
        bytes.append(r.DS.data(), int(r.DS.size())).append(';');
        bytes.append(r.PRVS.data(), int(r.PRVS.size())).append(';');
        bytes.append(QByteArray::number(r.count)).append(";\n");
        if (bytes.size() >= (1 << 16)) {
            if (out.write(bytes) != bytes.size())
                return false;
            bytes.clear();
        }
    }
    return out.write(bytes) == bytes.size();
}

// The file is replaced only when every step succeeds; otherwise QSaveFile's error text goes to
// *error.
bool saveStatCsv(const QString& path, const std::vector<DNStatRecord>& records, QString* error)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && writeStatCsv(file, records) && commitSaveFile(file))
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

StatOutcome statFolder(const Hooks& hooks)
{
    StatOutcome result;
    const QString folder = QStringLiteral("./DN");
    makeFolders(folder);
    const QStringList inputs = inputFiles(folder, QStringLiteral("DN"), true);
    if (hooks.setMaximum)
        hooks.setMaximum(inputs.size());
    const std::function<bool()> stop = pumpThenStop(hooks);
    DnStatistics statistics;
    for (const QString& path : inputs) {
        QDomDocument doc;
        // An unreadable file counts as failed, and the remaining files are still read.
        if (!readInput(path, doc)) {
            ++result.outcome.failed;
            continue;
        }
        // Stopping returns no records at all, even for files already counted.
        if (!statistics.addDocument(doc, stop)) {
            result.outcome.status = Outcome::Stopped;
            return result;
        }
        ++result.outcome.parsed;
        if (hooks.setValue)
            hooks.setValue(result.outcome.parsed);
    }
    result.records = statistics.records();
    return result;
}

} // namespace DnProf
