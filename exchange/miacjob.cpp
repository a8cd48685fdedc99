#include "exchange/miacjob.h"

#include "app/mainwindow.h"
#include "model/clock.h"
#include "model/daylog.h"
#include "model/savefile.h"
#include "model/human.h"
#include "model/reftables.h"
#include "model/runfiles.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace Miac {

Lookup registerLookup(const QSqlDatabase& db)
{
    return [db](IdentyType kind, const std::string& value) {
        return Regional::lookUpPerson(db, kind, value, false, "", "", "", "", RefTables::smoName);
    };
}

namespace {

std::string mapValue(const AttachInfoMap& map, const char* key)
{
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

const char kStopLine[] = "Error: finalizing output file...";

} // namespace

// ---- information requests

std::optional<InfoResult> answerInfo(const Request& request, const Lookup& lookup, FileCounts& counts)
{
    DayLog::line(request.value("Surname"));
    DayLog::line(request.value("ENP"));
    DayLog::line(request.value("InsuranceNumber"));
    DayLog::line(request.value("SS"));

    std::unique_ptr<Human> person;
    bool lookupFailed = false;
    const std::pair<IdentyType, const char*> tries[] = {
        {IdentyType::ENP, "ENP"}, {IdentyType::POLIS, "InsuranceNumber"}, {IdentyType::SNILS, "SS"}};
    for (const auto& [kind, element] : tries) {
        const std::string value = request.text(element);
        if (value.empty())
            continue;
        Regional::PersonRead read = lookup(kind, value);
        if (read.person && read.attachmentFailed) {
            // Found, but without the attachment that may be there: "no
            // attachment" would be a wrong answer.
            lookupFailed = true;
            break;
        }
        if (read.person) {
            person = std::move(read.person);
            break;
        }
        if (read.status == Regional::ReadStatus::Failed)
            lookupFailed = true;
    }

    AttachInfoMap map;
    if (person) {
        map = person->AttachInfo();
        if (!person->isActive())
            DayLog::line("Info: has no active SMO");
        if (!person->isAlive())
            DayLog::line("Info: this guy is not alive");
    } else if (lookupFailed) {
        // The register could not be read: no answer rather than a wrong one.
        DayLog::line(kStopLine);
        return std::nullopt;
    } else {
        DayLog::line("Info: guy not found");
        ++counts.notFound;
    }

    InfoResult r;
    r.personId = request.personId;
    r.doctorSnils = q(MainWindow::normalizeSnils(mapValue(map, "ss_doctor")));
    r.parcel = q(mapValue(map, "district"));
    r.division = q(mapValue(map, "subdiv"));
    r.moCode = q(mapValue(map, "lpu"));
    r.method = q(mapValue(map, "lpuauto"));
    r.attachDate = q(mapValue(map, "lpudt"));
    r.insuranceForm = request.value("InsuranceForm");
    r.insuranceNumber = request.value("InsuranceNumber");
    if (person && person->isActive()) {
        r.insuranceDate = q(person->SMODateBegin());
        r.insuranceTerritory = q(person->SMOOKATO());
        r.insuranceCompany = q(person->SMOOGRN());
    }
    return r;
}

// ---- attach and detach requests

namespace {

const char kNotFound[] = "Не найден";
const char kNoInsurance[] = "Не имеет активной страховки";
const char kWrongMo[] = "МО указана с ошибкой";
const char kWrongMethod[] = "Метод прикрепления 1 не разрешен для данного субъекта";
const char kSurnames[] = "Фамилии не совпадают";
const char kCloseFailed[] = "Ошибка закрытия существующего прикрепления";
const char kInsertFailed[] = "Ошибка записи нового прекрипления";

void refuse(AttachVerdict& v, const char* logLine, const char* id, const char* name)
{
    DayLog::line(logLine);
    v.allowed = false;
    v.idResult = QString::fromLatin1(id);
    v.nameResult = QString::fromUtf8(name);
}

QString unifiedYo(QString s)
{
    s.replace(QChar(0x0451), QChar(0x0435)); // ё -> е
    s.replace(QChar(0x0401), QChar(0x0415)); // Ё -> Е
    return s;
}

} // namespace

AttachVerdict decideAttach(const Request& request, const Human* byEnp, const Human* byPolicy,
                           const Human* bySnils, FileCounts& counts)
{
    AttachVerdict v;
    // The SNILS must agree with the ENP, else with the policy; the ENP and
    // the policy are not compared with each other.
    const Human* person = nullptr;
    if (bySnils) {
        const Human* other = byEnp ? byEnp : byPolicy;
        if (!other)
            person = bySnils;
        else if (other->ID() == bySnils->ID())
            person = other;
    } else {
        person = byEnp ? byEnp : byPolicy;
    }
    if (!person) {
        refuse(v, "Error attach: guy not found", "500", kNotFound);
        ++counts.notFound;
        ++counts.errors;
        return v;
    }
    v.person = person;

    const std::string mo = request.text("MevraMedicalId");
    const bool detach = !request.value("DateEndOfAttachment").isEmpty();
    if (detach)
        DayLog::line("Request type: Detach");
    if (!person->isAlive())
        DayLog::line("Warning: this guy is dead");
    const bool update = !detach && person->Attach() == mo;
    if (update)
        DayLog::line("Request type: Update");
    v.kind = detach ? AttachKind::Detach : update ? AttachKind::Update : AttachKind::New;

    v.allowed = true;
    if (!detach && (person->SMO() == 0 || !person->isActive()))
        refuse(v, "Error attach: doesnt have active SMO", "500", kNoInsurance);
    if (!(mo.size() == 6 && mo.compare(0, 2, kHomeRegionDigits) == 0))
        refuse(v, "Error attach: wrong MO", "264", kWrongMo);
    if (request.value("MetodAttachment") == QLatin1String("1") && !person->Attach().empty() && !update && !detach)
        refuse(v, "Error attach: wrong method", "264", kWrongMethod);

    const QString ours = unifiedYo(q(person->fam()));
    const QString theirs = unifiedYo(request.value("Surname"));
    if (detach || ours.toLower() == theirs.toLower()) {
        if (!v.allowed)
            ++counts.errors;
    } else {
        refuse(v, "Error attach: Surname doesnt match", "5", kSurnames);
        DayLog::line(ours + QStringLiteral(" && ") + theirs);
        ++counts.errors;
    }
    return v;
}

BoundStatement insertWithOidStatement(const std::string& personId, const std::string& lpu,
                                      const std::string& method, const QDate& today, const std::string& area,
                                      const std::string& doctor, const std::string& subdiv, const std::string& oid)
{
    BoundStatement st("insert into dbo.HISTLPU (PID,LPU,LPUAUTO,LPUDT,LPUDX,LPU_CONF,DISTRICT,SS_DOCTOR,SUBDIV,KATEG,"
                      "OID) VALUES(%s,'%s',%s,convert(datetime,'%s'),null,%s,%s,'%s',%s,%s,'%s')");
    st.number(personId).text(lpu).number(method);
    st.date(today, today.toString(QStringLiteral("dd.MM.yyyy")).toStdString());
    st.integer(1).number(area).text(doctor).number(subdiv).integer(1).text(oid);
    return st;
}

BoundStatement historyUpdateWithOidStatement(const std::string& doctor, const std::string& area,
                                             const std::string& subdiv, const std::string& oid,
                                             const std::string& attachId)
{
    BoundStatement st("update dbo.HISTLPU set SS_DOCTOR='%s',DISTRICT=%s,SUBDIV=%s,OID='%s'  where id=%s ");
    st.text(doctor).number(area).number(subdiv).text(oid).number(attachId);
    return st;
}

BoundStatement peopleAttachStatement(const std::string& lpu, const std::string& method, const QDate& today,
                                     const std::string& doctor, const std::string& personId)
{
    BoundStatement st("update dbo.PEOPLE set LPU=%s, LPUAUTO=%s , LPUDT=convert(datetime,'%s'),LPUDX=null,"
                      "SS_DOCTOR='%s' where id=%s ");
    st.number(lpu).number(method).date(today, today.toString(QStringLiteral("dd.MM.yyyy")).toStdString());
    st.text(doctor).number(personId);
    return st;
}

BoundStatement peopleDetachWithDoctorStatement(const std::string& lpu, const std::string& method,
                                               const QDate& today, const std::string& doctor,
                                               const std::string& personId)
{
    const std::string todayText = today.toString(QStringLiteral("dd.MM.yyyy")).toStdString();
    if (method.empty()) {
        // A detach needs no method: the person row keeps the one it has.
        BoundStatement st("update dbo.PEOPLE set LPU=%s, LPUDX=convert(datetime,'%s'), SS_DOCTOR='%s' where id=%s ");
        st.number(lpu).date(today, todayText).text(doctor).number(personId);
        return st;
    }
    BoundStatement st("update dbo.PEOPLE set LPU=%s, LPUAUTO=%s, LPUDX=convert(datetime,'%s'), SS_DOCTOR='%s' "
                      "where id=%s ");
    st.number(lpu).number(method).date(today, todayText);
    st.text(doctor).number(personId);
    return st;
}

namespace {

// The request's own savepoint inside the file's transaction. SQL Server
// rolls back to the latest savepoint of a name, so one name serves every
// request of the file. It is set after the request's reads: under ODBC's
// manual commit the server opens the transaction with the first statement
// that reads or writes, and sets no savepoint before that.
const SqlText kSavepoint("save transaction miac_request");
const SqlText kRollbackToSavepoint("rollback transaction miac_request");

// Whether the server converts the text to an int. A value that does not
// convert is refused before anything is sent: on SQL Server a conversion
// error aborts the whole transaction, not only its statement, and would take
// the file's earlier requests with it.
bool convertsToInt(const std::string& value)
{
    bool ok = false;
    const qlonglong n = QString::fromStdString(value).trimmed().toLongLong(&ok);
    return ok && n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
}

} // namespace

WriteOutcome writeAttachRequest(const QSqlDatabase& db, const Request& request, const Human& person,
                                AttachKind kind, const QDate& today, QString* idResult, QString* nameResult,
                                AppliedChange* change)
{
    // The reason the MIAC gets for a failure at any stage of this request.
    const char* const stageReason = kind == AttachKind::New ? kInsertFailed : kCloseFailed;
    auto refuse = [&](const std::string& logLine, const char* reason) {
        DayLog::line(logLine);
        *idResult = QStringLiteral("99");
        *nameResult = QString::fromUtf8(reason);
        return WriteOutcome::Refused;
    };
    auto registerFailed = [&](const std::string& logLine) {
        DayLog::line(logLine);
        return WriteOutcome::RegisterFailed;
    };

    const std::string personId = person.ID();
    std::string attachId = mapValue(person.AttachInfo(), "id");
    const std::string mo = request.text("MevraMedicalId");
    const std::string method = request.text("MetodAttachment");
    const std::string parcel = request.text("ParcelNumber");
    const std::string division = request.text("DivisionOfMedicalOrganization");
    const std::string oid = request.text("DivisionOfMedicalOrganizationOID");
    const std::string doctor = MainWindow::stripSnils(request.text("SSOfMedicalWorker"));

    // A new attachment needs its area and subdivision: refused before the
    // current attachment is closed.
    if (kind == AttachKind::New && (parcel.empty() || division.empty()))
        return refuse(std::string("Error insert new attach record: the request has no ")
                          + (parcel.empty() ? "ParcelNumber" : "DivisionOfMedicalOrganization"),
                      kInsertFailed);
    // The values the statements write into number columns.
    std::vector<std::pair<const char*, const std::string*>> numbers;
    if (kind != AttachKind::Detach)
        numbers = {{"ParcelNumber", &parcel}, {"DivisionOfMedicalOrganization", &division}};
    if (kind != AttachKind::Update && !method.empty())
        numbers.emplace_back("MetodAttachment", &method);
    for (const auto& [name, value] : numbers)
        if (!value->empty() && !convertsToInt(*value))
            return refuse(std::string(kind == AttachKind::New ? "Error insert new attach record: "
                                                              : "Error closing/updating exists attach record: ")
                              + name + " '" + *value + "' is not a number",
                          stageReason);

    // The lookup sees only attachments to organisations in dbo.LPU: an open
    // row to any other is found here, else it would stay open beside the new
    // one.
    if (attachId.empty() && kind != AttachKind::Update) {
        bool failed = false;
        QString text;
        const AttachInfoMap open = Regional::readOpenHistory(db, personId, &failed, &text);
        if (failed)
            return registerFailed("Error reading the current attachment: " + text.toStdString());
        attachId = mapValue(open, "id");
    }

    {
        SqlRun run(db, BoundStatement(kSavepoint));
        if (!run.ok())
            return registerFailed("Error setting the savepoint of the request: " + run.errorText().toStdString());
    }
    // A failing statement undoes what the request wrote before it.
    auto rollBack = [&](const std::string& logLine, const char* reason) {
        refuse(logLine, reason);
        SqlRun run(db, BoundStatement(kRollbackToSavepoint));
        if (!run.ok())
            return registerFailed("Error rolling the request back: " + run.errorText().toStdString());
        DayLog::line(QStringLiteral("Rolled back the request of PersonID ") + request.personId);
        return WriteOutcome::Refused;
    };

    const BoundStatement history =
        kind == AttachKind::Update
        ? historyUpdateWithOidStatement(doctor, parcel, division, oid, attachId)
        : Regional::closeStatement(today, today.toString(QStringLiteral("dd.MM.yyyy")).toStdString(), attachId);
    {
        SqlRun run(db, history);
        DayLog::line(history.pasted());
        // Without a current attachment the statement names no row: passed over.
        if (!run.ok() && !attachId.empty())
            return rollBack("Error closing/updating exists attach record: " + run.errorText().toStdString(),
                            kCloseFailed);
    }

    if (kind == AttachKind::New) {
        const BoundStatement insert =
            insertWithOidStatement(personId, mo, method, today, parcel, doctor, division, oid);
        SqlRun run(db, insert);
        DayLog::line(insert.pasted());
        if (!run.ok())
            return rollBack("Error insert new attach record: " + run.errorText().toStdString(), kInsertFailed);
    }

    const BoundStatement people = kind == AttachKind::Update
        ? Regional::peopleUpdateStatement(parcel, doctor, personId)
        : kind == AttachKind::Detach ? peopleDetachWithDoctorStatement(mo, method, today, doctor, personId)
                                     : peopleAttachStatement(mo, method, today, doctor, personId);
    {
        SqlRun run(db, people);
        if (!run.ok())
            return rollBack("Error update the PEOPLE record: " + run.errorText().toStdString(), stageReason);
    }
    if (change)
        *change = AppliedChange{personId, int(kind), mo, method, parcel, division, oid, doctor, attachId};
    return WriteOutcome::Written;
}

std::optional<AttachResult> answerAttach(const Request& request, const QSqlDatabase& db, const Lookup& lookup,
                                         const QDate& today, FileCounts& counts, AppliedChange* change,
                                         const BeforeWrite& beforeWrite)
{
    DayLog::line("Received data:");
    for (const char* name : {"Surname", "ENP", "InsuranceNumber", "SS", "MevraMedicalId"})
        DayLog::line(request.value(name));

    Regional::PersonRead byEnp = lookup(IdentyType::ENP, request.text("ENP"));
    Regional::PersonRead byPolicy = lookup(IdentyType::POLIS, request.text("InsuranceNumber"));
    Regional::PersonRead bySnils = lookup(IdentyType::SNILS, request.text("SS"));
    for (const Regional::PersonRead* read : {&byEnp, &byPolicy, &bySnils}) {
        // A person the register could not be asked about is not "not found",
        // and one whose current attachment could not be read is not
        // unattached: a new attachment would leave the open one open.
        if (read->status == Regional::ReadStatus::Failed || read->attachmentFailed) {
            DayLog::line(kStopLine);
            return std::nullopt;
        }
    }

    const AttachVerdict verdict =
        decideAttach(request, byEnp.person.get(), byPolicy.person.get(), bySnils.person.get(), counts);

    AttachResult r;
    r.personId = request.personId;
    r.doctorCode = request.value("CodeOfMedicalWorker");
    r.doctorSnils = request.value("SSOfMedicalWorker");
    r.parcel = request.value("ParcelNumber");
    r.division = request.value("DivisionOfMedicalOrganization");
    r.moCode = request.value("MevraMedicalId");
    r.method = request.value("MetodAttachment");
    r.attachDate = request.value("DateOfAttachment");
    r.idResult = verdict.idResult;
    r.nameResult = verdict.nameResult;
    if (verdict.allowed && beforeWrite && !beforeWrite(verdict.person->ID())) {
        DayLog::line(kStopLine);
        return std::nullopt;
    }
    if (verdict.allowed) {
        switch (writeAttachRequest(db, request, *verdict.person, verdict.kind, today, &r.idResult, &r.nameResult,
                                   change)) {
        case WriteOutcome::Written:
            r.success = true;
            break;
        case WriteOutcome::Refused:
            break;
        case WriteOutcome::RegisterFailed:
            DayLog::line(kStopLine);
            return std::nullopt;
        }
    }
    return r;
}

// ---- the frame

Seams& seams()
{
    static Seams s;
    return s;
}

namespace {

// What a request file holds, in document order: its BatchCount and its
// requests.
struct FileItem {
    bool isBatchCount = false;
    QString batchCount;
    Request request;
};

QString requestLabel(int number, const Request& r)
{
    return QStringLiteral("%1 (PersonID %2)").arg(number).arg(r.personId);
}

QString jobKey(Job job) { return job == Job::Info ? QStringLiteral("info") : QStringLiteral("attach"); }

bool stopHere(const char* point) { return seams().stopAt && seams().stopAt(point); }

bool removeRequest(const QString& path)
{
    return seams().removeRequest ? seams().removeRequest(path) : QFile::remove(path);
}

bool removeResult(const QString& path)
{
    return seams().removeResult ? seams().removeResult(path) : QFile::remove(path);
}

bool removeArchive(const QString& path)
{
    return seams().removeArchive ? seams().removeArchive(path) : QFile::remove(path);
}

const QString kSentMark = QStringLiteral(".sent");

bool readBytes(const QString& path, QByteArray* bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    *bytes = f.readAll();
    return f.error() == QFileDevice::NoError;
}

bool rename(const QString& from, const QString& to)
{
    // rename() replaces the target in one step on the same file system.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}


// The files of a folder by their names with letter case ignored, as the
// Windows shares and the MIAC see them.
class FoldedNames
{
public:
    explicit FoldedNames(const QDir& dir)
    {
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
            add(name);
    }
    void add(const QString& name) { m_names.insert(name.toCaseFolded(), name); }
    // The file's name as the folder holds it, or empty.
    QString find(const QString& name) const { return m_names.value(name.toCaseFolded()); }

private:
    QHash<QString, QString> m_names;
};

// The name a result of this base takes in ./MIAC/OUT (as the result file or
// its archive), or empty when free.
QString takenInOut(const FoldedNames& out, const QString& resultName)
{
    for (const QString& name : {resultName, resultArchivePathFor(resultName)}) {
        const QString held = out.find(name);
        if (!held.isEmpty())
            return held;
    }
    return QString();
}

// StateFailed: a step could not be recorded (or a result not be prepared)
// in ./MIAC/.regtools; the run stops there.
enum class FileEnd { Answered, Kept, CutShort, StateFailed };

// One run of a job: its folders, its record of applied files, what it found
// on its way, and its steps.
struct Frame {
    Job job;
    const JobContext& ctx;
    JobOutcome& outcome;
    Lookup lookup;
    QDir in, out;
    Journal journal;
    FoldedNames outNames;
    QString stateFailure;   // the first failure of ./MIAC/.regtools: the run stops
    QStringList unsettled;  // attach files whose commit is not settled
    QStringList anew;       // files found not committed: applied first
    int undelivered = 0;    // answers not put into ./MIAC/OUT or not packed
    QStringList failedOn;   // files kept because the register failed
    QStringList waitingArchives; // attach archives the machine kept packed:
                                 // their files' names are not known yet

    // A failure of the state folder: logged; the run goes no further.
    void stateFailed(const QString& line)
    {
        DayLog::line(line);
        if (stateFailure.isEmpty())
            stateFailure = line;
    }

    bool record(FileRecord& r, Step step)
    {
        r.step = step;
        QString error;
        if (journal.append(r, &error))
            return true;
        stateFailed(QStringLiteral("Cannot record the state of %1: %2").arg(in.absoluteFilePath(r.file), error));
        return false;
    }

    // Puts a committed result into ./MIAC/OUT.
    FileEnd place(FileRecord& r)
    {
        const QString target = out.absoluteFilePath(r.result);
        if (!rename(journal.preparedPath(r.prepared), target)) {
            DayLog::line(QStringLiteral("Cannot put the result %1 into place: %2; the next run puts it there")
                             .arg(target, QString::fromLocal8Bit(std::strerror(errno))));
            ++undelivered;
            return FileEnd::Kept;
        }
        outNames.add(r.result);
        syncToDisk(out.absolutePath()); // on disk before the record says so
        if (stopHere("placed"))
            return FileEnd::CutShort;
        if (!record(r, Step::Answered))
            return FileEnd::StateFailed; // the next run finds the result in place
        return FileEnd::Answered;
    }

    // Removes an answered request file; once it is gone the same file sent
    // again is a new request. False when its removal could not be recorded.
    bool remove(const QString& requestPath, FileRecord r)
    {
        if (removeRequest(requestPath)) {
            // Gone on disk before the record says so: a file that came back
            // after a power cut would be taken for the MIAC's new request.
            syncToDisk(QFileInfo(requestPath).absolutePath());
            return record(r, Step::Removed);
        }
        DayLog::line(QStringLiteral("Cannot remove the request file ") + requestPath);
        return true;
    }
    // A result file whose archive went out but which the share does not let
    // us remove carries a mark (its content's digest), so that it is never
    // packed again.
    QString sentMark(const QString& resultName) const { return packedPath(resultName + kSentMark); }
    bool markedSent(const QString& resultPath) const
    {
        QByteArray mark, bytes;
        return readBytes(sentMark(QFileInfo(resultPath).fileName()), &mark) && readBytes(resultPath, &bytes)
            && mark == contentDigest(bytes);
    }
    bool markSent(const QString& resultPath)
    {
        QByteArray bytes;
        if (!readBytes(resultPath, &bytes)) {
            DayLog::line(QStringLiteral("Cannot mark %1 as sent: it cannot be read; its archive is not put into place")
                             .arg(resultPath));
            return false;
        }
        QSaveFile mark(sentMark(QFileInfo(resultPath).fileName()));
        if (!mark.open(QIODevice::WriteOnly) || mark.write(contentDigest(bytes)) < 0 || !commitSaveFile(mark)) {
            stateFailed(QStringLiteral("Cannot mark %1 as sent: %2; its archive is not put into place")
                            .arg(resultPath, mark.errorString()));
            return false;
        }
        syncToDisk(QFileInfo(mark.fileName()).absolutePath());
        return true;
    }
    // Why no attach file may be applied now, or nothing. While the commit
    // of an earlier file is not settled, or after a file the register
    // failed on, a file applied now would be undone by that one when a
    // later run applies it; so would one applied while an archive waits to
    // be unpacked (any of its files may be older). A file that a stopped run
    // took before the archive came (found not committed, applied anew) goes
    // first, as it would have without the stop.
    QString heldBackBy(const QString& fileName) const
    {
        if (!unsettled.isEmpty())
            return QStringLiteral("whether %1 was committed is not settled, and no other file is applied before it is")
                .arg(unsettled.join(QStringLiteral(", ")));
        if (!waitingArchives.isEmpty() && !anew.contains(fileName))
            return waitingArchives.size() == 1
                ? QStringLiteral("the archive %1 could not be unpacked, and no file is applied before it is")
                      .arg(waitingArchives.first())
                : QStringLiteral("the archives %1 could not be unpacked, and no file is applied before they are")
                      .arg(waitingArchives.join(QStringLiteral(", ")));
        if (!failedOn.isEmpty())
            return QStringLiteral("the register failed on %1, and no later file is applied before it")
                .arg(failedOn.join(QStringLiteral(", ")));
        return QString();
    }
    bool finishEarlierRuns();
    void finishPacking();
    QString packedPath(const QString& name) const
    {
        return in.absoluteFilePath(stateDirName() + QStringLiteral("/packed/") + name);
    }
    // Puts an archive made aside into ./MIAC/OUT once its result file is gone.
    bool placeArchive(const QString& staged, const QString& archive)
    {
        if (!rename(staged, archive)) {
            DayLog::line(QStringLiteral("Cannot put the archive %1 into place: %2; the next run puts it there")
                             .arg(archive, QString::fromLocal8Bit(std::strerror(errno))));
            ++undelivered;
            return false;
        }
        syncToDisk(out.absolutePath());
        return true;
    }
    FileEnd process(const QString& requestPath, const QString& resultPath, const QByteArray& bytes,
                    const QByteArray& digest);

    // The steps of a run, in the order runJob takes them. A step that returns
    // false ends the run there; the outcome says why.
    bool openRecord();
    bool settleEarlierRuns();
    bool unpackArchives();
    void nameFilesNotTaken();
    QStringList requestFiles();
    bool answerRequests(const QStringList& requests);
    bool packResults();
    void summarise();

    bool answerRequest(const QString& name, OutputNames& taken);
    QString keptLine(const QString& requestPath, const QString& resultPath, bool readable, const FileRecord* done,
                     OutputNames& taken) const;
    const FileRecord* unpackedEarlier(const QString& name, QByteArray* digest) const;
    // An archive left packed for the machine's sake (no archiver, a full
    // disk, a folder that cannot be written), not for what it holds. Only
    // the attach job's own archives hold its files back: it neither unpacks
    // nor waits for the information job's.
    void waitsForTheMachine(const QString& archivePath)
    {
        if (job == Job::Attach)
            waitingArchives << archivePath;
    }

    // The run ends: a step could not be recorded, or a result not be
    // prepared, in ./MIAC/.regtools.
    bool stopForState();
    // The run ends as a killed process would (Seams::stopAt).
    bool cutShort()
    {
        outcome.cutShort = true;
        return false;
    }
};

// Archives made by a run that stopped while it packed: one whose result file
// is still in ./MIAC/OUT is dropped (the file is packed again), one whose file
// is gone is put into place. The working folders of a run stopped while it
// unpacked or packed are removed.
void Frame::finishPacking()
{
    const QDir packed(in.absoluteFilePath(stateDirName() + QStringLiteral("/packed")));
    for (const QString& name : packed.entryList(QDir::Files | QDir::Hidden)) {
        if (!name.startsWith(namesOf(job).prefix, Qt::CaseSensitive))
            continue;
        if (name.endsWith(kSentMark)) {
            // The mark of a result file that is gone now.
            if (!QFileInfo::exists(out.absoluteFilePath(name.chopped(kSentMark.size()))))
                QFile::remove(packed.absoluteFilePath(name));
            continue;
        }
        const QString staged = packed.absoluteFilePath(name);
        const QString archive = out.absoluteFilePath(name);
        const QString result = outNames.find(name.chopped(4) + QStringLiteral(".xml"));
        if (!result.isEmpty() && !markedSent(out.absoluteFilePath(result))) {
            QFile::remove(staged);
            continue;
        }
        if (placeArchive(staged, archive)) {
            outNames.add(name);
            DayLog::line(QStringLiteral("Put the archive %1 into place (the run that packed it stopped)").arg(archive));
        }
    }
    // The archiver's folders of a stopped run (no other run works here now).
    for (const QString& name : packed.entryList({QStringLiteral(".pack-*")}, QDir::Dirs | QDir::Hidden))
        QDir(packed.absoluteFilePath(name)).removeRecursively();
    for (const QString& name : in.entryList({QStringLiteral(".unpack-*")}, QDir::Dirs | QDir::Hidden))
        QDir(in.absoluteFilePath(name)).removeRecursively();
}

// Results of earlier runs that stopped before they were in place, and the
// changes of those that stopped at the commit, checked against the register.
// False when the run must end here (stopped, or the state folder failed).
// A file whose commit cannot be settled is listed in `unsettled`; one found
// not committed in `anew`.
bool Frame::finishEarlierRuns()
{
    for (FileRecord r : journal.open(jobKey(job))) {
        const QString requestPath = in.absoluteFilePath(r.file);
        const bool preparedThere = QFileInfo::exists(journal.preparedPath(r.prepared));
        if (r.step == Step::Prepared) {
            // A change the register held before the file tells nothing: it
            // holds whether the commit was made or not.
            QStringList there, missing;
            bool unreadable = false;
            for (const auto& [person, change] : lastChanges(r.changes)) {
                if (change->heldBefore)
                    continue;
                QString error;
                const int holds = registerHolds(ctx.db, *change, r.day, &error);
                if (holds < 0) {
                    DayLog::line(QStringLiteral("Cannot check the changes of %1 against the register: %2; the file is "
                                                "kept")
                                     .arg(requestPath, error));
                    unreadable = true;
                    break;
                }
                (holds ? there : missing) << QString::fromStdString(person);
            }
            if (unreadable) {
                unsettled << requestPath;
                continue;
            }
            QByteArray bytes;
            const bool requestThere = readBytes(requestPath, &bytes) && contentDigest(bytes) == r.digest;
            if (missing.isEmpty()) {
                DayLog::line(there.isEmpty()
                                 ? QStringLiteral("The register held every change of %1 before it was applied on %2 "
                                                  "(the run stopped at its commit); its result is put into place")
                                       .arg(requestPath, r.day.toString(Qt::ISODate))
                                 : QStringLiteral("The register holds the changes of %1 (the run of %2 stopped after "
                                                  "its commit); its result is put into place")
                                       .arg(requestPath, r.day.toString(Qt::ISODate)));
                if (!preparedThere) {
                    // Taken away by hand: there is nothing to send.
                    DayLog::line(QStringLiteral("The result prepared for %1 is missing: %2; no answer is sent")
                                     .arg(requestPath, journal.preparedPath(r.prepared)));
                    if (!record(r, Step::Answered))
                        return false;
                    continue;
                }
                if (!record(r, Step::Committed))
                    return false;
            } else if (there.isEmpty() || !requestThere) {
                DayLog::line(requestThere
                                 ? QStringLiteral("The changes of %1 were not committed (the run of %2 stopped before "
                                                  "its commit); the file is applied anew")
                                       .arg(requestPath, r.day.toString(Qt::ISODate))
                                 : QStringLiteral("%1 is gone: the result prepared for it on %2 is dropped")
                                       .arg(requestPath, r.day.toString(Qt::ISODate)));
                QFile::remove(journal.preparedPath(r.prepared));
                if (!record(r, Step::Withdrawn))
                    return false;
                if (requestThere)
                    anew << r.file;
                continue;
            } else {
                DayLog::line(QStringLiteral("Cannot tell whether the changes of %1 (prepared on %2) were committed: the "
                                            "register holds those of register persons %3 but not those of register "
                                            "persons %4; the file is kept and not answered until it is settled by "
                                            "hand (remove it from %5 once the register is right)")
                                 .arg(requestPath, r.day.toString(Qt::ISODate), there.join(QStringLiteral(", ")),
                                      missing.join(QStringLiteral(", ")), in.absolutePath()));
                unsettled << requestPath;
                continue;
            }
        }
        // Committed: the result goes into place unless it is there already.
        if (!QFileInfo::exists(journal.preparedPath(r.prepared))) {
            if (!record(r, Step::Answered))
                return false;
            continue;
        }
        const QString taken = takenInOut(outNames, r.result);
        if (!taken.isEmpty()) {
            DayLog::line(QStringLiteral("Cannot put the result of %1 into place yet: %2 is still there")
                             .arg(requestPath, out.absoluteFilePath(taken)));
            continue;
        }
        const FileEnd end = place(r);
        if (end == FileEnd::CutShort || end == FileEnd::StateFailed)
            return false;
        if (end == FileEnd::Answered)
            DayLog::line(QStringLiteral("Put the result of %1 (applied on %2) into place: %3")
                             .arg(requestPath, r.day.toString(Qt::ISODate), out.absoluteFilePath(r.result)));
    }
    return true;
}

FileEnd Frame::process(const QString& requestPath, const QString& resultPath, const QByteArray& bytes,
                       const QByteArray& digest)
{
    DayLog::line(Clock::now().toString(Qt::TextDate));
    DayLog::line(QStringLiteral("Processing file: ") + requestPath);

    FileRecord rec;
    rec.file = QFileInfo(requestPath).fileName();
    rec.digest = digest;
    rec.job = jobKey(job);
    rec.day = Clock::today();
    rec.result = QFileInfo(resultPath).fileName();
    rec.prepared = Journal::preparedNameFor(rec.file, rec.digest);
    const QString preparedPath = journal.preparedPath(rec.prepared);

    // The result is complete or absent: written aside, and put into
    // ./MIAC/OUT only once the register holds the changes it tells of.
    QSaveFile result(preparedPath);
    if (!result.open(QIODevice::WriteOnly)) {
        DayLog::line(QStringLiteral("Error open output file: ") + preparedPath);
        stateFailed(QStringLiteral("Cannot write %1: %2").arg(preparedPath, result.errorString()));
        return FileEnd::StateFailed;
    }
    auto keep = [&](qint64 line, const QString& why) {
        result.cancelWriting();
        DayLog::line(QStringLiteral("Cannot read %1 at line %2: %3; no result is written and the file is kept")
                         .arg(requestPath)
                         .arg(line)
                         .arg(why));
        return FileEnd::Kept;
    };

    // The whole file is read and checked before its first request is
    // answered: a file cut off or holding a value too long changes nothing.
    std::vector<FileItem> items;
    ReadHandlers handlers;
    handlers.batchCount = [&](const QString& text) {
        FileItem item;
        item.isBatchCount = true;
        item.batchCount = text;
        items.push_back(std::move(item));
    };
    handlers.request = [&](const Request& r) {
        FileItem item;
        item.request = r;
        items.push_back(std::move(item));
        return true;
    };
    const ReadOutcome read = readRequests(bytes, job, handlers);
    if (!read.complete)
        return keep(read.line, read.reason);

    // The attach job changes the register for the whole file or not at all.
    std::optional<SqlTransaction> transaction;
    if (job == Job::Attach) {
        transaction.emplace(ctx.db);
        if (!transaction->started()) {
            result.cancelWriting();
            DayLog::line(QStringLiteral("Cannot answer %1: the register cannot start a transaction: %2; no result is "
                                        "written and the file is kept")
                             .arg(requestPath, transaction->errorText()));
            failedOn << requestPath;
            return FileEnd::Kept;
        }
    }
    QStringList written; // requests whose changes the transaction holds
    auto rollBack = [&](const QString& why) {
        transaction.reset();
        DayLog::line(QStringLiteral("Rolled back every change of %1 (%2): %3")
                         .arg(requestPath,
                              written.isEmpty() ? QStringLiteral("no request had been written")
                                                : QStringLiteral("requests ") + written.join(QStringLiteral(", ")),
                              why));
    };

    // Each person's rows before the file first changes them: what the
    // register held already tells nothing about the commit after a stop.
    std::map<std::string, PersonRows> before;
    const BeforeWrite snapshot = [&](const std::string& personId) {
        if (before.count(personId))
            return true;
        PersonRows rows;
        QString error;
        if (!readPersonRows(ctx.db, personId, &rows, &error)) {
            DayLog::line(QStringLiteral("Error reading the register rows of person %1: %2")
                             .arg(QString::fromStdString(personId), error));
            return false;
        }
        before.emplace(personId, std::move(rows));
        return true;
    };

    FileCounts counts;
    ResultWriter writer(&result, job, rec.result.chopped(4), Clock::now());
    int number = 0;
    const Request* failedAt = nullptr;
    for (const FileItem& item : items) {
        if (item.isBatchCount) {
            writer.batchCount(item.batchCount);
            continue;
        }
        ++number;
        if (job == Job::Info) {
            const std::optional<InfoResult> a = answerInfo(item.request, lookup, counts);
            if (!a) {
                failedAt = &item.request;
                break;
            }
            writer.write(*a);
        } else {
            AppliedChange change;
            const std::optional<AttachResult> a =
                answerAttach(item.request, ctx.db, lookup, rec.day, counts, &change, snapshot);
            if (!a) {
                failedAt = &item.request;
                break;
            }
            writer.write(*a);
            if (a->success) {
                written << requestLabel(number, item.request);
                rec.changes.push_back(change);
            }
        }
        if (ctx.betweenRequests)
            ctx.betweenRequests();
    }

    DayLog::line(QStringLiteral("Not found: ") + QString::number(counts.notFound));
    if (job == Job::Attach)
        DayLog::line(QStringLiteral("Errors: ") + QString::number(counts.errors));
    DayLog::line("");

    if (failedAt) {
        if (transaction)
            rollBack(QStringLiteral("the register failed at request ") + requestLabel(number, *failedAt));
        failedOn << requestPath;
        return keep(failedAt->line, QStringLiteral("the register could not be read"));
    }
    if (!writer.finish() || !commitSaveFile(result)) {
        stateFailed(QStringLiteral("Error writing output file: %1: %2; the request file is kept")
                        .arg(preparedPath, result.errorString()));
        if (transaction)
            rollBack(QStringLiteral("its result could not be written"));
        return FileEnd::StateFailed;
    }
    syncToDisk(QFileInfo(preparedPath).absolutePath()); // there before the record says so
    // The last change of each person, marked when the register held it
    // before the file.
    for (const auto& [person, change] : lastChanges(rec.changes)) {
        const auto rows = before.find(person);
        change->heldBefore = rows != before.end() && rowsHold(rows->second, *change, rec.day);
    }
    // Recorded before the commit: a run stopped from here on leaves what
    // the next run needs to tell whether the commit was made.
    if (!record(rec, transaction ? Step::Prepared : Step::Committed)) {
        if (transaction)
            rollBack(QStringLiteral("the record of applied files could not be written"));
        QFile::remove(preparedPath);
        DayLog::line(QStringLiteral("No result for %1; the file is kept").arg(requestPath));
        return FileEnd::StateFailed;
    }
    if (stopHere("prepared"))
        return FileEnd::CutShort;
    if (transaction) {
        if (!transaction->commit()) {
            // Whether a failed commit took effect is asked of the register
            // by the next run, which answers or applies the file then; until
            // then no later attach file is applied, which that file applied
            // anew would undo.
            rollBack(QStringLiteral("the commit failed: ") + transaction->errorText());
            DayLog::line(QStringLiteral("No result for %1; the file is kept").arg(requestPath));
            unsettled << requestPath;
            return FileEnd::Kept;
        }
        if (stopHere("committed"))
            return FileEnd::CutShort;
        if (!record(rec, Step::Committed))
            return FileEnd::StateFailed; // the next run finds the changes committed
    }
    return place(rec);
}

// Why a file of ./MIAC is neither a request file nor a request archive of
// either job.
QString whyNotTaken(const QString& name)
{
    const QString info = namesOf(Job::Info).prefix, attach = namesOf(Job::Attach).prefix;
    const bool xml = name.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive);
    for (const QString& prefix : {info, attach}) {
        if (name.startsWith(prefix, Qt::CaseSensitive)) {
            if (xml)
                return QStringLiteral("no name stands between %1 and the extension").arg(prefix);
            return QStringLiteral("it ends in neither .xml nor .zip");
        }
    }
    for (const QString& prefix : {info, attach})
        if (name.startsWith(prefix, Qt::CaseInsensitive))
            return QStringLiteral("its name begins with %1 in another letter case").arg(prefix);
    return QStringLiteral("its name begins with neither %1 nor %2").arg(info, attach);
}

bool sameBytes(const QString& a, const QString& b)
{
    QByteArray x, y;
    return readBytes(a, &x) && readBytes(b, &y) && x == y;
}

bool takenByAJob(const QString& name)
{
    for (const Job j : {Job::Info, Job::Attach}) {
        const QString& prefix = namesOf(j).prefix;
        if (isRequestFile(name, prefix) || isRequestArchive(name, prefix))
            return true;
    }
    return false;
}

// A request file of either job in ./MIAC that reads whole: it waits to be
// answered (or was answered and cannot be removed), and no file may replace
// it.
bool readableRequestFile(const QDir& in, const QString& name)
{
    for (const Job j : {Job::Info, Job::Attach}) {
        if (!isRequestFile(name, namesOf(j).prefix))
            continue;
        QByteArray bytes;
        return readBytes(in.absoluteFilePath(name), &bytes)
            && readRequests(bytes, j, ReadHandlers{[](const QString&) {}, [](const Request&) { return true; }})
                   .complete;
    }
    return false;
}

// ---- the steps of a run

// The record of applied files, and the folder where archives are made aside.
bool Frame::openRecord()
{
    QString error;
    if (!journal.load(&error)) {
        outcome.refusal = QStringLiteral("Cannot use the record of applied files: %1; nothing is done").arg(error);
        DayLog::line(outcome.refusal);
        return false;
    }
    if (!in.mkpath(stateDirName() + QStringLiteral("/packed"))) {
        outcome.refusal = QStringLiteral("Cannot make the folder %1; nothing is done").arg(packedPath(QString()));
        DayLog::line(outcome.refusal);
        return false;
    }
    return true;
}

// A step that cannot be recorded ends the run: a later file taken now could
// change what the next run reads to settle this one.
bool Frame::stopForState()
{
    outcome.stateFailure = stateFailure;
    outcome.unsettled = unsettled.size();
    DayLog::line(QStringLiteral("Stopped: the state of the MIAC jobs cannot be kept in %1; the remaining files "
                                "stay in %2")
                     .arg(in.absoluteFilePath(stateDirName()), in.absolutePath()));
    return false;
}

// What runs that stopped left: archives made aside, working folders, results
// not yet in place and commits not yet recorded.
bool Frame::settleEarlierRuns()
{
    finishPacking();
    if (!finishEarlierRuns())
        return stateFailure.isEmpty() ? cutShort() : stopForState();
    outcome.unsettled = unsettled.size();
    return true;
}

// An archive that was unpacked but could not be removed: its files were
// taken then, and are not applied and answered again. *digest is the
// archive's content's (empty when it cannot be read).
const FileRecord* Frame::unpackedEarlier(const QString& name, QByteArray* digest) const
{
    QByteArray bytes;
    if (readBytes(in.absoluteFilePath(name), &bytes))
        *digest = contentDigest(bytes);
    const FileRecord* seen = digest->isEmpty() ? nullptr : journal.find(name, *digest);
    return seen && seen->step == Step::Unpacked ? seen : nullptr;
}

// Unpacks the job's archives; an archive goes only once its files are out. A
// file of one archive never replaces the file another archive of this run
// put there (which would then be lost unanswered), nor a request file that
// waits.
bool Frame::unpackArchives()
{
    std::map<QString, QString> unpackedFrom; // file name -> archive path
    const QString& prefix = namesOf(job).prefix;
    const QStringList archives = filesOf(in, [&](const QString& n) { return isRequestArchive(n, prefix); });
    for (const QString& name : archives) {
        const QString path = in.absoluteFilePath(name);
        QByteArray archiveDigest;
        if (const FileRecord* seen = unpackedEarlier(name, &archiveDigest)) {
            DayLog::line(QStringLiteral("Not unpacked again: %1 was unpacked on %2, and its files were taken then")
                             .arg(path, seen->day.toString(Qt::ISODate)));
            if (removeArchive(path))
                DayLog::line(QStringLiteral("Removed the archive ") + path);
            else
                DayLog::line(QStringLiteral("Cannot remove the unpacked archive ") + path);
            continue;
        }
        const FoldedNames present(in);
        const ArchiverResult r = unpackArchive(path, in, [&](const QString& file, const QString& unpacked) {
            const auto it = unpackedFrom.find(file);
            if (it != unpackedFrom.end())
                return QStringLiteral("%1 and %2 both hold %3; it would replace the one unpacked first")
                    .arg(it->second, path, in.absoluteFilePath(file));
            // The very file of the archive (a run stopped before it removed
            // the archive) is one request: put back, it is answered once.
            const QString waiting = present.find(file);
            if (!waiting.isEmpty() && !sameBytes(in.absoluteFilePath(waiting), unpacked)
                && readableRequestFile(in, waiting))
                return QStringLiteral("its file %1 would replace %2, which is still there; the archive is "
                                      "kept until that file is gone")
                    .arg(file, in.absoluteFilePath(waiting));
            return QString();
        });
        if (r.notStarted) {
            DayLog::line(QStringLiteral("Cannot unpack the request archives: %1; they stay in %2")
                             .arg(r.reason, in.absolutePath()));
            ++outcome.notUnpacked;
            // This one and every later one that still waits to be unpacked
            // (this one does: one unpacked earlier was passed over above).
            waitsForTheMachine(path);
            for (const QString& later : archives.mid(archives.indexOf(name) + 1)) {
                QByteArray digest;
                if (!unpackedEarlier(later, &digest))
                    waitsForTheMachine(in.absoluteFilePath(later));
            }
            break;
        }
        if (!r.ok) {
            DayLog::line(QStringLiteral("Cannot unpack %1: %2").arg(path, r.reason));
            if (r.system) {
                ++outcome.notUnpacked;
                waitsForTheMachine(path);
            }
            continue;
        }
        for (const QString& file : r.files)
            unpackedFrom.emplace(file, path);
        DayLog::line(QStringLiteral("Unpacked %1: %2").arg(path, r.files.join(QStringLiteral(", "))));
        if (removeArchive(path)) {
            DayLog::line(QStringLiteral("Removed the archive ") + path);
            continue;
        }
        DayLog::line(QStringLiteral("Cannot remove the unpacked archive ") + path);
        if (!archiveDigest.isEmpty()) {
            FileRecord rec;
            rec.file = name;
            rec.digest = archiveDigest;
            rec.job = jobKey(job);
            rec.day = Clock::today();
            if (!record(rec, Step::Unpacked))
                return stopForState();
        }
    }
    return true;
}

// Files that no job takes are named, not passed over in silence.
void Frame::nameFilesNotTaken()
{
    for (const QString& name : filesOf(in, [](const QString& n) { return !takenByAJob(n); }))
        DayLog::line(QStringLiteral("Not taken as a request: %1: %2").arg(in.absoluteFilePath(name), whyNotTaken(name)));
}

// The job's request files in the order they are answered, counted.
QStringList Frame::requestFiles()
{
    QStringList requests = filesOf(in, [&](const QString& n) { return isRequestFile(n, namesOf(job).prefix); });
    // A file found not committed by a stopped run was taken before the
    // others: it is applied first, so that it never undoes a later file.
    for (auto it = anew.rbegin(); it != anew.rend(); ++it)
        if (requests.removeOne(*it))
            requests.prepend(*it);
    outcome.count = requests.size();
    if (ctx.setCount)
        ctx.setCount(outcome.count);
    DayLog::line(QStringLiteral("Count: ") + QString::number(outcome.count));
    return requests;
}

bool Frame::answerRequests(const QStringList& requests)
{
    // The results that earlier runs prepared and have yet to put into place.
    OutputNames taken;
    for (const FileRecord& r : journal.open(jobKey(job)))
        taken.take(out.absoluteFilePath(r.result), in.absoluteFilePath(r.file));
    for (const QString& name : requests)
        if (!answerRequest(name, taken))
            return false;
    return true;
}

// Why a request file is not answered in this run, as the line the log gives,
// or empty when it is answered now. `taken` gains the file's result name.
QString Frame::keptLine(const QString& requestPath, const QString& resultPath, bool readable, const FileRecord* done,
                        OutputNames& taken) const
{
    if (done && done->step != Step::Withdrawn && done->step != Step::Removed)
        return QStringLiteral("Cannot answer %1: %2; the file is kept")
            .arg(requestPath, done->step == Step::Committed
                                  ? QStringLiteral("it was applied on %1 and its result waits to be put into place")
                                        .arg(done->day.toString(Qt::ISODate))
                                  : QStringLiteral("whether its changes of %1 were committed is not settled")
                                        .arg(done->day.toString(Qt::ISODate)));
    // Two files whose result names differ only in letter case give one
    // result file on the Windows shares and at the MIAC: the later file of
    // the run is not answered and changes nothing.
    const std::optional<QString> first = taken.takenBy(resultPath);
    if (first)
        return QStringLiteral("Cannot answer %1: %2 and %1 give the same result file %3; the file is kept")
            .arg(requestPath, *first, resultPath);
    taken.take(resultPath, requestPath);
    // A result of that name from an earlier run that is still in ./MIAC/OUT
    // (not packed, or its archive not yet taken by the MIAC) would be
    // replaced by this file's: the earlier answer would never be sent. The
    // file waits until that one is gone.
    const QString waiting = takenInOut(outNames, QFileInfo(resultPath).fileName());
    if (!waiting.isEmpty())
        return QStringLiteral("Cannot answer %1: %2 of an earlier run is still there, and this file's answer would "
                              "replace it; the file is kept")
            .arg(requestPath, out.absoluteFilePath(waiting));
    const QString heldBack =
        readable && job == Job::Attach ? heldBackBy(QFileInfo(requestPath).fileName()) : QString();
    if (!heldBack.isEmpty())
        return QStringLiteral("Cannot answer %1 now: %2; the file is kept").arg(requestPath, heldBack);
    return QString();
}

// Applies and answers one request file, or keeps it with the reason in the
// log. False when the run ends here.
bool Frame::answerRequest(const QString& name, OutputNames& taken)
{
    const QString requestPath = in.absoluteFilePath(name);
    const QString resultPath = resultPathFor(out.absolutePath(), name);
    QByteArray bytes;
    const bool readable = readBytes(requestPath, &bytes);
    const QByteArray digest = readable ? contentDigest(bytes) : QByteArray();
    const FileRecord* done = readable ? journal.find(name, digest) : nullptr;
    if (done && done->step == Step::Answered) {
        // Never applied twice, never answered twice.
        DayLog::line(QStringLiteral("Not applied again: %1 was already applied and answered on %2")
                         .arg(requestPath, done->day.toString(Qt::ISODate)));
        ++outcome.alreadyApplied;
        if (!remove(requestPath, *done))
            return stopForState();
        return true;
    }
    const QString kept = keptLine(requestPath, resultPath, readable, done, taken);
    if (!kept.isEmpty()) {
        DayLog::line(kept);
        ++outcome.kept;
        return true;
    }
    FileEnd end = FileEnd::Kept;
    if (readable) {
        end = process(requestPath, resultPath, bytes, digest);
    } else {
        DayLog::line(Clock::now().toString(Qt::TextDate));
        DayLog::line(QStringLiteral("Processing file: ") + requestPath);
        DayLog::line(QStringLiteral("Error open input file: ") + requestPath);
    }
    if (end == FileEnd::CutShort)
        return cutShort();
    if (end == FileEnd::StateFailed)
        return stopForState();
    if (end == FileEnd::Answered) {
        if (const FileRecord* answered = journal.find(name, digest))
            if (!remove(requestPath, *answered))
                return stopForState();
        ++outcome.parsed;
        if (ctx.setParsed)
            ctx.setParsed(outcome.parsed);
    } else {
        ++outcome.kept;
    }
    if (ctx.stopRequested && ctx.stopRequested()) {
        outcome.stopped = true;
        DayLog::line(QStringLiteral("Stopped: the window was closed; the remaining files stay in ")
                     + in.absolutePath());
        return false;
    }
    return true;
}

// Packs the job's result files. The archive is made aside and put into
// ./MIAC/OUT only once the result file is gone from there: a run stopped in
// between never leaves both, whose file the next run would pack a second
// time after the MIAC took the first archive.
bool Frame::packResults()
{
    const QStringList results = filesOf(out, [&](const QString& n) { return isResultFile(n, namesOf(job).prefix); });
    for (const QString& name : results) {
        const QString path = out.absoluteFilePath(name);
        if (markedSent(path)) {
            // Its archive went out; the share kept the file until now.
            if (removeResult(path))
                QFile::remove(sentMark(name));
            else
                DayLog::line(QStringLiteral("Cannot remove the packed result file ") + path);
            continue;
        }
        const QString archive = resultArchivePathFor(path);
        const QString staged = packedPath(QFileInfo(archive).fileName());
        QFile::remove(staged);
        // An archive of that name still in ./MIAC/OUT keeps its entries.
        QString why;
        if (QFileInfo::exists(archive) && !copyFile(archive, staged, &why)) {
            DayLog::line(QStringLiteral("Cannot pack %1: %2; the file stays").arg(path, why));
            ++undelivered;
            continue;
        }
        const ArchiverResult r = packFile(staged, path);
        if (r.notStarted) {
            QFile::remove(staged);
            DayLog::line(QStringLiteral("Cannot pack the result files: %1; they stay in %2")
                             .arg(r.reason, out.absolutePath()));
            ++undelivered;
            break;
        }
        if (!r.ok) {
            QFile::remove(staged);
            DayLog::line(QStringLiteral("Cannot pack %1: %2; the file stays").arg(path, r.reason));
            ++undelivered;
            continue;
        }
        syncToDisk(staged);
        syncToDisk(QFileInfo(staged).absolutePath());
        if (stopHere("packed"))
            return cutShort();
        if (removeResult(path)) {
            syncToDisk(out.absolutePath());
            if (stopHere("result gone"))
                return cutShort();
        } else {
            // A share that lets us make files but not remove them: the
            // archive goes out once, and the file is marked as sent.
            DayLog::line(QStringLiteral("Cannot remove the packed result file ") + path);
            if (!markSent(path)) {
                QFile::remove(staged);
                ++undelivered;
                if (!stateFailure.isEmpty())
                    return stopForState();
                continue;
            }
        }
        if (placeArchive(staged, archive))
            DayLog::line(QStringLiteral("Packed %1 into %2").arg(path, archive));
    }
    return true;
}

void Frame::summarise()
{
    outcome.unsettled = unsettled.size();
    outcome.undelivered = undelivered;
    outcome.registerFailures = failedOn.size();
    DayLog::line(QStringLiteral("Files parsed: ") + QString::number(outcome.parsed));
    if (outcome.kept > 0)
        DayLog::line(QStringLiteral("Files not answered: %1 (kept in %2)").arg(outcome.kept).arg(in.absolutePath()));
}

} // namespace

JobOutcome runJob(Job job, const JobContext& ctx)
{
    JobOutcome outcome;
    const QDir here = QDir::current();
    if (!here.mkpath(QStringLiteral("MIAC")) || !here.mkpath(QStringLiteral("MIAC/OUT"))) {
        DayLog::line(QStringLiteral("Cannot make the folders ./MIAC and ./MIAC/OUT in ") + here.absolutePath());
        outcome.failed = true;
        return outcome;
    }
    const QDir in(here.absoluteFilePath(QStringLiteral("MIAC")));
    const QDir out(here.absoluteFilePath(QStringLiteral("MIAC/OUT")));
    const std::shared_ptr<RunLock> lock = takeRunLock(in, &outcome.refusal); // held to the run's end
    if (!lock)
        return outcome;

    Frame run{job, ctx, outcome, ctx.lookup ? ctx.lookup : registerLookup(ctx.db), in, out, Journal(in),
              FoldedNames(out)};
    // A step that returns false ends the run there.
    if (!run.openRecord() || !run.settleEarlierRuns() || !run.unpackArchives())
        return outcome;
    run.nameFilesNotTaken();
    if (!run.answerRequests(run.requestFiles()) || !run.packResults())
        return outcome;
    run.summarise();
    return outcome;
}

std::shared_ptr<RunLock> takeRunLock(const QDir& miac, QString* refusal)
{
    QString why;
    bool held = false;
    std::shared_ptr<RunLock> lock = RunLock::take(miac, &why, &held);
    if (!lock) {
        *refusal = held ? QStringLiteral("Cannot run the MIAC jobs now: %1; nothing is done").arg(why)
                        : QStringLiteral("Cannot lock %1 for the MIAC jobs: %2; nothing is done")
                              .arg(miac.absolutePath(), why);
        DayLog::line(*refusal);
        return nullptr;
    }
    if (lock.use_count() == 1) // taken now, not joined
        stopHere("locked");
    return lock;
}

} // namespace Miac
