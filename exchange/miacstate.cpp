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
    static std::map<QString, std::weak_ptr<RunLock>> h;
    return h;
}

// A lock file that names no process, left by a run killed between making
// the file and writing into it (a live run writes at once and keeps the file
// locked), is removed; true when it was. Its age keeps a run that is taking
// the lock this very moment safe.
bool leftEmpty(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != 0 || info.lastModified().secsTo(QDateTime::currentDateTime()) < 10)
        return false;
    // Serialised with any other remover, as Qt removes its stale locks.
    QLockFile remover(path + QStringLiteral(".rmlock"));
    if (!remover.tryLock(0))
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_size == 0;
    const bool removed = stale && ::unlink(QFile::encodeName(path).constData()) == 0;
    ::close(fd);
    return removed;
}

} // namespace

RunLock::RunLock(std::unique_ptr<QLockFile> file, QString path)
    : m_file(std::move(file))
    , m_path(std::move(path))
{
}

RunLock::~RunLock()
{
    m_file->unlock();
    holds().erase(m_path);
}

std::shared_ptr<RunLock> RunLock::take(const QDir& miac, QString* why, bool* held)
{
    *held = false;
    if (!miac.mkpath(stateDirName())) {
        *why = QStringLiteral("cannot make the folder %1").arg(miac.absoluteFilePath(stateDirName()));
        return nullptr;
    }
    const QString path = miac.absoluteFilePath(stateDirName() + QStringLiteral("/lock"));
    if (const std::shared_ptr<RunLock> mine = holds()[path].lock())
        return mine;

    auto file = std::make_unique<QLockFile>(path);
    // A run may take hours: only a lock whose process is gone (or whose
    // pid now runs another program: the lock names the executable, as the
    // program sets no application name of its own) is stale.
    file->setStaleLockTime(0);
    bool locked = file->tryLock(0);
    if (!locked && file->error() == QLockFile::LockFailedError && leftEmpty(path)) {
        DayLog::line(QStringLiteral("Took over %1: a run stopped while taking it left it empty").arg(path));
        locked = file->tryLock(0);
    }
    if (!locked) {
        if (file->error() == QLockFile::LockFailedError) {
            qint64 pid = 0;
            QString host, program;
            *held = true;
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
    }
    return "";
}

std::optional<Step> stepOf(const QString& name)
{
    for (const Step s : {Step::Prepared, Step::Committed, Step::Answered, Step::Withdrawn, Step::Removed})
        if (name == QLatin1String(stepName(s)))
            return s;
    return std::nullopt;
}

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QJsonValue& v) { return v.toString().toStdString(); }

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
        for (const AppliedChange& c : r.changes)
            changes.append(QJsonObject{{"person", q(c.personId)}, {"kind", c.kind},     {"mo", q(c.mo)},
                                       {"method", q(c.method)},   {"area", q(c.area)},   {"division", q(c.division)},
                                       {"oid", q(c.oid)},         {"doctor", q(c.doctor)}, {"row", q(c.attachId)}});
        o.insert(QStringLiteral("changes"), changes);
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<FileRecord> fromLine(const QByteArray& line)
{
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const std::optional<Step> step = stepOf(o.value(QStringLiteral("step")).toString());
    FileRecord r;
    r.file = o.value(QStringLiteral("file")).toString();
    r.digest = o.value(QStringLiteral("sha256")).toString().toLatin1();
    if (!step || r.file.isEmpty() || r.digest.isEmpty())
        return std::nullopt;
    r.step = *step;
    r.job = o.value(QStringLiteral("job")).toString();
    r.day = QDate::fromString(o.value(QStringLiteral("day")).toString(), Qt::ISODate);
    r.result = o.value(QStringLiteral("result")).toString();
    r.prepared = o.value(QStringLiteral("prepared")).toString();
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

QString Journal::preparedPath(const QString& name) const { return m_dir.filePath(QStringLiteral("prepared/") + name); }

QString Journal::preparedNameFor(const QString& file, const QByteArray& digest)
{
    // Not a result name, in a folder that nothing packs or collects.
    return QString::fromLatin1(
               QCryptographicHash::hash(file.toUtf8() + '\n' + digest, QCryptographicHash::Sha256).toHex().left(32))
        + QStringLiteral(".result");
}

bool Journal::load(QString* error)
{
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
            if (const std::optional<FileRecord> r = fromLine(line))
                m_latest[{r->file, r->digest}] = *r;
        }
        f.close();
    }

    // Files that are done and gone need no record.
    bool dropped = false;
    for (auto it = m_latest.begin(); it != m_latest.end();) {
        const FileRecord& r = it->second;
        const bool done = r.step == Step::Answered || r.step == Step::Withdrawn || r.step == Step::Removed;
        if (done && !QFileInfo::exists(m_miac.absoluteFilePath(r.file))) {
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
    for (const QString& name : prepared.entryList(QDir::Files | QDir::Hidden)) {
        bool open = false;
        for (const auto& [key, r] : m_latest)
            open = open || ((r.step == Step::Prepared || r.step == Step::Committed) && r.prepared == name);
        if (!open)
            prepared.remove(name);
    }
    if (!dropped)
        return true;
    QByteArray text;
    for (const auto& [key, r] : m_latest)
        text += '\n' + toLine(r);
    QSaveFile out(path());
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
    const bool made = !f.exists();
    const QByteArray line = '\n' + toLine(record);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append) || f.write(line) != line.size() || !f.flush()
        || ::fsync(f.handle()) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path(), f.errorString());
        return false;
    }
    if (made)
        syncToDisk(m_dir.absolutePath());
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
    const QString held = q(SqlValue::text(v)).trimmed();
    const QString want = q(expected).trimmed();
    bool a = false, b = false;
    const qlonglong x = held.toLongLong(&a), y = want.toLongLong(&b);
    return a && b ? x == y : held == want;
}

} // namespace

int registerHolds(const QSqlDatabase& db, const AppliedChange& c, const QDate& day, QString* error)
{
    enum { New = 0, Update = 1, Detach = 2 }; // AttachKind
    BoundStatement person("select LPU, LPUDT, LPUDX, SS_DOCTOR from dbo.PEOPLE where id=%s ");
    person.number(c.personId);
    SqlRun p(db, person);
    const bool found = p.next();
    if (!p.ok()) {
        *error = p.errorText();
        return -1;
    }
    if (!found)
        return 0;
    const QVariant lpu = p.value(0), begin = p.value(1), end = p.value(2), doctor = p.value(3);

    BoundStatement history("select ID, LPU, LPUDT, LPUDX, DISTRICT, SS_DOCTOR, SUBDIV, OID from dbo.HISTLPU "
                           "where PID=%s ");
    history.number(c.personId);
    SqlRun h(db, history);
    bool rowHolds = c.kind == Detach && c.attachId.empty();
    while (h.next()) {
        const bool named = same(h.value(0), c.attachId);
        const bool values = same(h.value(4), c.area) && same(h.value(5), c.doctor) && same(h.value(6), c.division)
            && same(h.value(7), c.oid);
        if (c.kind == New)
            rowHolds = rowHolds
                || (same(h.value(1), c.mo) && SqlValue::asDate(h.value(2)) == day && h.value(3).isNull() && values);
        else if (c.kind == Update)
            rowHolds = rowHolds || (named && values);
        else
            rowHolds = rowHolds || (named && SqlValue::asDate(h.value(3)) == day);
    }
    if (!h.ok()) {
        *error = h.errorText();
        return -1;
    }
    bool personHolds = same(doctor, c.doctor);
    if (c.kind == New)
        personHolds = personHolds && same(lpu, c.mo) && SqlValue::asDate(begin) == day && end.isNull();
    else if (c.kind == Detach)
        personHolds = personHolds && same(lpu, c.mo) && SqlValue::asDate(end) == day;
    return rowHolds && personHolds ? 1 : 0;
}

void syncToDisk(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QByteArray contentDigest(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace Miac
