/*
 * Keeps the MIAC jobs' state in ./MIAC/.regtools. RunLock::take hands back this process's live
 * hold from a weak_ptr map, or else takes a QLockFile, first clearing a lock file that names no
 * process. Journal::load reads JSON lines into a map keyed by name and digest, keeping the latest
 * step of each. It then drops finished records whose file is gone, rewrites the journal and prunes
 * prepared results; append adds one synced line per step. The register helpers read a person's
 * PEOPLE and HISTLPU rows and compare them with a recorded change.
 */
#include "exchange/miacstate.h"

#include "model/daylog.h"
#include "model/savefile.h"
#include "registers/boundsql.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Miac {

QString stateDirName() { return QStringLiteral(".regtools"); }

// ---- one run at a time

namespace {

// The holds of this process, by lock path.
std::map<QString, std::weak_ptr<RunLock>>& holds()
{
    // Entries are weak_ptrs so the map never keeps a lock alive; the RunLock destructor erases its
    // entry.
    static std::map<QString, std::weak_ptr<RunLock>> h;
    return h;
}

// Whether the text of a lock file names a process: a first line that is a
// process id, as every run writes it.
bool namesProcess(const QByteArray& text)
{
    // For example, "1234\nprog" gives eol 4 and the number 1234, so it is true. A text starting
    // with a newline gives eol 0, and one with no newline gives -1; both are false.
    const int eol = text.indexOf('\n');
    bool ok = false;
    return eol > 0 && text.left(eol).toLongLong(&ok) > 0 && ok;
}

// A lock file that names no process is removed: one left empty by a run
// killed between making the file and writing into it, or one holding text
// that no run wrote (a live run writes its process at once and keeps the
// file locked). Returns why it was, or an empty text when it was not. Its
// age keeps a run that is taking the lock this very moment safe.
QString takeOverNameless(const QString& path)
{
    const QFileInfo info(path);
    // A file under 10 seconds old is left alone: a run that has just made it may not have written
    // its pid yet.
    if (!info.isFile() || info.lastModified().secsTo(QDateTime::currentDateTime()) < 10)
        return QString();
    // Serialised with any other remover, as Qt removes its stale locks.
    QLockFile remover(path + QStringLiteral(".rmlock"));
    // This does not wait; when another remover holds it, nothing is removed this time.
    if (!remover.tryLock(0))
        return QString();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QString();
    QString why;
    // This succeeds only when no process holds a flock on the file, so a file that a live run
    // keeps locked stays, whatever its text.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        QByteArray text;
        char buffer[4096];
        ssize_t n = 0;
        // Reading stops after about 64 KiB, since only the first line matters.
        while (text.size() < 65536 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, int(n));
        // A read error (n < 0) leaves the file; a failed unlink clears the reason so that the
        // caller does not try the lock again.
        if (n >= 0 && !namesProcess(text)) {
            why = text.isEmpty() ? QStringLiteral("a run stopped while taking it left it empty")
                                 : QStringLiteral("it names no process, and no run holds it");
            if (::unlink(QFile::encodeName(path).constData()) != 0)
                why.clear();
        }
    }
    ::close(fd);
    return why;
}

} // namespace

RunLock::RunLock(std::unique_ptr<QLockFile> file, QString path)
    : m_file(std::move(file))
    , m_path(std::move(path))
{
}

RunLock::~RunLock()
{
    // The entry is erased so that a later take in this process makes a fresh lock rather than
    // finding an expired one.
    m_file->unlock();
    holds().erase(m_path);
}

std::shared_ptr<RunLock> RunLock::take(const QDir& miac, QString* why, bool* held)
{
    *held = false;
    // The state folder must exist before the lock file inside it can be made.
    if (!miac.mkpath(stateDirName())) {
        *why = QStringLiteral("cannot make the folder %1").arg(miac.absoluteFilePath(stateDirName()));
        return nullptr;
    }
    const QString path = miac.absoluteFilePath(stateDirName() + QStringLiteral("/lock"));
    // operator[] inserts an empty weak_ptr for a new path, and lock() gives null for an empty or
    // expired one, so only a live hold is shared.
    if (const std::shared_ptr<RunLock> mine = holds()[path].lock())
        return mine;

    auto file = std::make_unique<QLockFile>(path);
    // A run may take hours: only a lock whose process is gone (or whose
    // pid now runs another program: the lock names the executable, as the
    // program sets no application name of its own) is stale.
    file->setStaleLockTime(0);
    bool locked = file->tryLock(0);
    // Only LockFailedError (another holder) leads to the takeover of a nameless file; any other
    // error is reported as a write failure.
    if (!locked && file->error() == QLockFile::LockFailedError) {
        const QString why = takeOverNameless(path);
        if (!why.isEmpty()) {
            DayLog::line(QStringLiteral("Took over %1: %2").arg(path, why));
            // Another run may win the race after the removal; the error is then LockFailedError
            // again and is reported as held.
            locked = file->tryLock(0);
        }
    }
    if (!locked) {
        if (file->error() == QLockFile::LockFailedError) {
            qint64 pid = 0;
            QString host, program;
            *held = true;
            // getLockInfo reads the pid, host and program from the file; when it fails, the reason
            // names only the path.
            if (file->getLockInfo(&pid, &host, &program))
                *why = QStringLiteral("process %1 (%2) on %3 holds %4")
                           .arg(pid)
                           .arg(program.isEmpty() ? QStringLiteral("no name") : program,
                                host.isEmpty() ? QStringLiteral("an unnamed host") : host, path);
            else
                *why = QStringLiteral("another run holds %1").arg(path);
        } else {
            *why = QStringLiteral("cannot write the lock file %1").arg(path);
        }
        return nullptr;
    }
    // The constructor is private, which std::make_shared cannot reach, so new is used.
    std::shared_ptr<RunLock> lock(new RunLock(std::move(file), path));
    holds()[path] = lock;
    return lock;
}

// ---- the record of applied files

namespace {

const char* stepName(Step s)
{
    switch (s) {
    case Step::Prepared:
        return "prepared";
    case Step::Committed:
        return "committed";
    case Step::Answered:
        return "answered";
    case Step::Withdrawn:
        return "withdrawn";
    case Step::Removed:
        return "removed";
    case Step::Unpacked:
        return "unpacked";
    }
    return "";
}

std::optional<Step> stepOf(const QString& name)
{
    // A name matching none of the six steps gives nullopt, which makes fromLine reject the line.
    for (const Step s : {Step::Prepared, Step::Committed, Step::Answered, Step::Withdrawn, Step::Removed,
                         Step::Unpacked})
        if (name == QLatin1String(stepName(s)))
            return s;
    return std::nullopt;
}

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QJsonValue& v) { return v.toString().toStdString(); }

// One compact JSON object per record, so it fits on one line. "changes" is left out when empty and
// "held" is written only when true; fromLine reads their absence as no changes and false.
QByteArray toLine(const FileRecord& r)
{
    QJsonObject o;
    o.insert(QStringLiteral("step"), QLatin1String(stepName(r.step)));
    o.insert(QStringLiteral("file"), r.file);
    o.insert(QStringLiteral("sha256"), QString::fromLatin1(r.digest));
    o.insert(QStringLiteral("job"), r.job);
    o.insert(QStringLiteral("day"), r.day.toString(Qt::ISODate));
    o.insert(QStringLiteral("result"), r.result);
    o.insert(QStringLiteral("prepared"), r.prepared);
    if (!r.changes.empty()) {
        QJsonArray changes;
        for (const AppliedChange& c : r.changes) {
            QJsonObject change{{"person", q(c.personId)}, {"kind", c.kind},     {"mo", q(c.mo)},
                               {"method", q(c.method)},   {"area", q(c.area)},   {"division", q(c.division)},
                               {"oid", q(c.oid)},         {"doctor", q(c.doctor)}, {"row", q(c.attachId)}};
            if (c.heldBefore)
                change.insert(QStringLiteral("held"), true);
            changes.append(change);
        }
        o.insert(QStringLiteral("changes"), changes);
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<FileRecord> fromLine(const QByteArray& line)
{
    // Empty lines, other text and a last line cut off by a stop do not parse as an object, so load
    // passes them over.
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const std::optional<Step> step = stepOf(o.value(QStringLiteral("step")).toString());
    FileRecord r;
    r.file = o.value(QStringLiteral("file")).toString();
    r.digest = o.value(QStringLiteral("sha256")).toString().toLatin1();
    // Step, file and digest are required because file and digest key the record.
    if (!step || r.file.isEmpty() || r.digest.isEmpty())
        return std::nullopt;
    r.step = *step;
    r.job = o.value(QStringLiteral("job")).toString();
    // A day text that does not parse gives an invalid QDate rather than a rejected line.
    r.day = QDate::fromString(o.value(QStringLiteral("day")).toString(), Qt::ISODate);
    r.result = o.value(QStringLiteral("result")).toString();
    r.prepared = o.value(QStringLiteral("prepared")).toString();
    // A missing "changes" reads as an empty array, so the record has no changes.
    for (const QJsonValue& v : o.value(QStringLiteral("changes")).toArray()) {
        const QJsonObject c = v.toObject();
        AppliedChange a;
        a.personId = s(c.value(QStringLiteral("person")));
        a.kind = c.value(QStringLiteral("kind")).toInt();
        a.mo = s(c.value(QStringLiteral("mo")));
        a.method = s(c.value(QStringLiteral("method")));
        a.area = s(c.value(QStringLiteral("area")));
        a.division = s(c.value(QStringLiteral("division")));
        a.oid = s(c.value(QStringLiteral("oid")));
        a.doctor = s(c.value(QStringLiteral("doctor")));
        a.attachId = s(c.value(QStringLiteral("row")));
        a.heldBefore = c.value(QStringLiteral("held")).toBool();
        r.changes.push_back(std::move(a));
    }
    return r;
}

} // namespace

Journal::Journal(const QDir& miac)
    : m_dir(miac.absoluteFilePath(stateDirName()))
    , m_miac(miac)
{
}

QString Journal::path() const { return m_dir.filePath(QStringLiteral("applied")); }

// The prepared result lives in .regtools/prepared under the name from preparedNameFor.
QString Journal::preparedPath(const QString& name) const { return m_dir.filePath(QStringLiteral("prepared/") + name); }

// Hashes the name, a newline and the digest, and keeps 32 hex characters, so the same file with
// the same content always gets the same prepared name.
QString Journal::preparedNameFor(const QString& file, const QByteArray& digest)
{
    // Not a result name, in a folder that nothing packs or collects.
    return QString::fromLatin1(
               QCryptographicHash::hash(file.toUtf8() + '\n' + digest, QCryptographicHash::Sha256).toHex().left(32))
        + QStringLiteral(".result");
}

bool Journal::load(QString* error)
{
    // Cleared so that a second load keeps nothing from the first.
    m_latest.clear();
    if (!m_dir.mkpath(QStringLiteral("prepared"))) {
        *error = QStringLiteral("cannot make the folder %1").arg(m_dir.filePath(QStringLiteral("prepared")));
        return false;
    }
    // The folders themselves outlast a power cut before anything is recorded.
    syncToDisk(m_miac.absolutePath());
    syncToDisk(m_dir.absolutePath());
    QFile f(path());
    if (f.exists()) {
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(path(), f.errorString());
            return false;
        }
        // Each record begins a line of its own; one cut off by a stop reads
        // as nothing.
        for (const QByteArray& line : f.readAll().split('\n')) {
            // A later line for the same name and digest overwrites an earlier one, so the map
            // holds the last step recorded.
            if (const std::optional<FileRecord> r = fromLine(line))
                m_latest[{r->file, r->digest}] = *r;
        }
        f.close();
    }

    // Files that are done and gone need no record. A removed file is gone
    // whatever file of its name came since (that one is a new request); any
    // other is gone once ./MIAC no longer holds its content under its name.
    std::map<QString, QByteArray> present; // name -> digest of what is there
    // Each name is read and hashed once however many records name it. A missing or
    // unreadable-content file caches an empty digest (gone); a file that exists but cannot be
    // opened caches "*" (kept).
    auto holdsContent = [&](const FileRecord& r) {
        auto it = present.find(r.file);
        if (it == present.end()) {
            QFile file(m_miac.absoluteFilePath(r.file));
            QByteArray digest;
            if (file.open(QIODevice::ReadOnly)) {
                const QByteArray bytes = file.readAll();
                if (file.error() == QFileDevice::NoError)
                    digest = contentDigest(bytes);
            } else if (file.exists()) {
                digest = "*"; // there, but unreadable now: every record of it stays
            }
            it = present.emplace(r.file, digest).first;
        }
        return it->second == "*" || (!it->second.isEmpty() && it->second == r.digest);
    };
    bool dropped = false;
    for (auto it = m_latest.begin(); it != m_latest.end();) {
        const FileRecord& r = it->second;
        const bool done = r.step == Step::Answered || r.step == Step::Withdrawn || r.step == Step::Removed
            || r.step == Step::Unpacked;
        // Removed is dropped unconditionally; Answered, Withdrawn and Unpacked are dropped only
        // when the file is gone or holds other content; Prepared and Committed always stay.
        if (done && (r.step == Step::Removed || !holdsContent(r))) {
            // A withdrawn file's prepared result goes with its record.
            if (r.step == Step::Withdrawn && !r.prepared.isEmpty())
                QFile::remove(preparedPath(r.prepared));
            it = m_latest.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    // Results prepared by a run stopped before it recorded them.
    QDir prepared(m_dir.filePath(QStringLiteral("prepared")));
    // Hidden names are listed too; a file stays only while a Prepared or Committed record names
    // it.
    for (const QString& name : prepared.entryList(QDir::Files | QDir::Hidden)) {
        bool open = false;
        for (const auto& [key, r] : m_latest)
            open = open || ((r.step == Step::Prepared || r.step == Step::Committed) && r.prepared == name);
        if (!open)
            prepared.remove(name);
    }
    // The journal is rewritten only when a record was dropped.
    if (!dropped)
        return true;
    QByteArray text;
    for (const auto& [key, r] : m_latest)
        text += '\n' + toLine(r);
    QSaveFile out(path());
    // QSaveFile replaces the journal only when committed, so a failure here leaves the old one in
    // place.
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !commitSaveFile(out)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path(), out.errorString());
        return false;
    }
    syncToDisk(m_dir.absolutePath());
    return true;
}

bool Journal::append(const FileRecord& record, QString* error)
{
    QFile f(path());
    // A journal made by this call also needs its folder entry synced.
    const bool made = !f.exists();
    // The leading newline ends a previous line cut off by a stop, so this record never merges with
    // it.
    const QByteArray line = '\n' + toLine(record);
    // flush and fsync put the line on disk before the step it records goes further.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append) || f.write(line) != line.size() || !f.flush()
        || ::fsync(f.handle()) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path(), f.errorString());
        return false;
    }
    if (made)
        syncToDisk(m_dir.absolutePath());
    // The map changes only after the line is safely written.
    m_latest[{record.file, record.digest}] = record;
    return true;
}

const FileRecord* Journal::find(const QString& file, const QByteArray& digest) const
{
    const auto it = m_latest.find({file, digest});
    return it == m_latest.end() ? nullptr : &it->second;
}

std::vector<FileRecord> Journal::open(const QString& job) const
{
    std::vector<FileRecord> records;
    // Records come in key order (name, then digest), not journal order.
    for (const auto& [key, r] : m_latest)
        if (r.job == job && (r.step == Step::Prepared || r.step == Step::Committed))
            records.push_back(r);
    return records;
}

namespace {

// A value the register holds against the text a request wrote: numbers as
// numbers ("05" is the 5 of a number column), NULL as an empty text.
bool same(const QVariant& v, const std::string& expected)
{
    // For example, "05" and "5" both parse as 5 and are equal, while "A1" and "a1" are compared as
    // texts and differ.
    const QString held = q(SqlValue::text(v)).trimmed();
    const QString want = q(expected).trimmed();
    bool a = false, b = false;
    const qlonglong x = held.toLongLong(&a), y = want.toLongLong(&b);
    return a && b ? x == y : held == want;
}

} // namespace

bool readPersonRows(const QSqlDatabase& db, const std::string& personId, PersonRows* rows, QString* error)
{
    *rows = PersonRows();
    BoundStatement person("select LPU, LPUDT, LPUDX, SS_DOCTOR from dbo.PEOPLE where id=%s ");
    person.number(personId);
    SqlRun p(db, person);
    // next() runs before ok(), so a failing query is returned as an error, not as a missing
    // person.
    rows->found = p.next();
    if (!p.ok()) {
        *error = p.errorText();
        return false;
    }
    // A missing person is not an error: found stays false and rowsHold answers no.
    if (!rows->found)
        return true;
    rows->lpu = p.value(0);
    rows->begin = p.value(1);
    rows->end = p.value(2);
    rows->doctor = p.value(3);

    BoundStatement history("select ID, LPU, LPUDT, LPUDX, DISTRICT, SS_DOCTOR, SUBDIV, OID from dbo.HISTLPU "
                           "where PID=%s ");
    history.number(personId);
    SqlRun h(db, history);
    // Takes every HISTLPU row of the person; the check after the loop catches an error that ended
    // it early.
    while (h.next())
        rows->history.push_back({h.value(0), h.value(1), h.value(2), h.value(3), h.value(4), h.value(5), h.value(6),
                                 h.value(7)});
    if (!h.ok()) {
        *error = h.errorText();
        return false;
    }
    return true;
}

bool rowsHold(const PersonRows& rows, const AppliedChange& c, const QDate& day)
{
    enum { New = 0, Update = 1, Detach = 2 }; // AttachKind
    if (!rows.found)
        return false;
    // A detach that named no history row needs no matching row; only the person row decides.
    bool rowHolds = c.kind == Detach && c.attachId.empty();
    for (const PersonRows::History& h : rows.history) {
        const bool named = same(h.id, c.attachId);
        const bool values = same(h.area, c.area) && same(h.doctor, c.doctor) && same(h.division, c.division)
            && same(h.oid, c.oid);
        // New needs an open row of the MO begun that day with the same values; Update needs the
        // named row with the values; Detach needs the named row closed that day.
        if (c.kind == New)
            rowHolds = rowHolds || (same(h.lpu, c.mo) && SqlValue::asDate(h.begin) == day && h.end.isNull() && values);
        else if (c.kind == Update)
            rowHolds = rowHolds || (named && values);
        else
            rowHolds = rowHolds || (named && SqlValue::asDate(h.end) == day);
    }
    // For example, a detach of row "17" on day D holds only when HISTLPU row 17 ends on D and
    // PEOPLE has the same MO, ends on D and has the same doctor.
    bool personHolds = same(rows.doctor, c.doctor);
    if (c.kind == New)
        personHolds = personHolds && same(rows.lpu, c.mo) && SqlValue::asDate(rows.begin) == day && rows.end.isNull();
    else if (c.kind == Detach)
        personHolds = personHolds && same(rows.lpu, c.mo) && SqlValue::asDate(rows.end) == day;
    return rowHolds && personHolds;
}

std::map<std::string, AppliedChange*> lastChanges(std::vector<AppliedChange>& changes)
{
    std::map<std::string, AppliedChange*> last;
    // A later change for the same person overwrites an earlier one. The pointers point into the
    // vector and last only while it is not resized.
    for (AppliedChange& c : changes)
        last[c.personId] = &c;
    return last;
}

int registerHolds(const QSqlDatabase& db, const AppliedChange& c, const QDate& day, QString* error)
{
    PersonRows rows;
    // -1 keeps "could not tell" apart from "not held".
    if (!readPersonRows(db, c.personId, &rows, error))
        return -1;
    return rowsHold(rows, c, day) ? 1 : 0;
}

void syncToDisk(const QString& path)
{
    // On POSIX a folder opens read-only too, so fsync flushes its entries; any failure is passed
    // over.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QByteArray contentDigest(const QByteArray& bytes)
{
    // 64 lowercase hex characters, the form the journal stores under "sha256".
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace Miac
