#include "exchange/miacjob.h"

#include "app/mainwindow.h"
#include "model/clock.h"
#include "model/daylog.h"
#include "model/savefile.h"
#include "model/human.h"
#include "model/reftables.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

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
                                AttachKind kind, const QDate& today, QString* idResult, QString* nameResult)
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
    return WriteOutcome::Written;
}

std::optional<AttachResult> answerAttach(const Request& request, const QSqlDatabase& db, const Lookup& lookup,
                                         const QDate& today, FileCounts& counts)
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
    if (verdict.allowed) {
        switch (writeAttachRequest(db, request, *verdict.person, verdict.kind, today, &r.idResult, &r.nameResult)) {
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

bool processFile(Job job, const JobContext& ctx, const Lookup& lookup, const QString& requestPath,
                 const QString& resultPath)
{
    DayLog::line(Clock::now().toString(Qt::TextDate));
    DayLog::line(QStringLiteral("Processing file: ") + requestPath);

    QFile request(requestPath);
    if (!request.open(QIODevice::ReadOnly)) {
        DayLog::line(QStringLiteral("Error open input file: ") + requestPath);
        return false;
    }
    // The result is complete or absent: written aside and put in place at
    // the end.
    QSaveFile result(resultPath);
    if (!result.open(QIODevice::WriteOnly)) {
        DayLog::line(QStringLiteral("Error open output file: ") + resultPath);
        return false;
    }
    auto keep = [&](qint64 line, const QString& why) {
        result.cancelWriting();
        DayLog::line(QStringLiteral("Cannot read %1 at line %2: %3; no result is written and the file is kept")
                         .arg(requestPath)
                         .arg(line)
                         .arg(why));
        return false;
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
    const ReadOutcome read = readRequests(request, job, handlers);
    request.close();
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
            return false;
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

    FileCounts counts;
    const QDate today = Clock::today();
    ResultWriter writer(&result, job, QFileInfo(resultPath).fileName().chopped(4), Clock::now());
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
            const std::optional<AttachResult> a = answerAttach(item.request, ctx.db, lookup, today, counts);
            if (!a) {
                failedAt = &item.request;
                break;
            }
            writer.write(*a);
            if (a->success)
                written << requestLabel(number, item.request);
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
        return keep(failedAt->line, QStringLiteral("the register could not be read"));
    }
    if (!writer.finish() || !commitSaveFile(result)) {
        DayLog::line(QStringLiteral("Error writing output file: %1: %2; the request file is kept")
                         .arg(resultPath, result.errorString()));
        if (transaction)
            rollBack(QStringLiteral("its result could not be written"));
        return false;
    }
    // The result is in place before the changes are committed: a commit
    // that fails withdraws it, so no answer ever tells of changes that the
    // register does not hold.
    if (transaction && !transaction->commit()) {
        const QString why = transaction->errorText();
        rollBack(QStringLiteral("the commit failed: ") + why);
        if (!QFile::remove(resultPath))
            DayLog::line(QStringLiteral("Cannot remove the result file %1, whose changes are rolled back")
                             .arg(resultPath));
        DayLog::line(QStringLiteral("No result for %1; the file is kept").arg(requestPath));
        return false;
    }
    if (!QFile::remove(requestPath))
        DayLog::line(QStringLiteral("Cannot remove the request file ") + requestPath);
    return true;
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

bool takenByAJob(const QString& name)
{
    for (const Job j : {Job::Info, Job::Attach}) {
        const QString& prefix = namesOf(j).prefix;
        if (isRequestFile(name, prefix) || isRequestArchive(name, prefix))
            return true;
    }
    return false;
}

} // namespace

JobOutcome runJob(Job job, const JobContext& ctx)
{
    const JobNames& names = namesOf(job);
    const Lookup lookup = ctx.lookup ? ctx.lookup : registerLookup(ctx.db);
    JobOutcome outcome;

    const QDir here = QDir::current();
    if (!here.mkpath(QStringLiteral("MIAC")) || !here.mkpath(QStringLiteral("MIAC/OUT"))) {
        DayLog::line(QStringLiteral("Cannot make the folders ./MIAC and ./MIAC/OUT in ") + here.absolutePath());
        outcome.failed = true;
        return outcome;
    }
    const QDir in(here.absoluteFilePath(QStringLiteral("MIAC")));
    const QDir out(here.absoluteFilePath(QStringLiteral("MIAC/OUT")));

    // Unpack; an archive goes only once its files are out. A file of one
    // archive never replaces the file another archive of this run put there
    // (which would then be lost unanswered).
    std::map<QString, QString> unpackedFrom; // file name -> archive path
    const QStringList archives =
        filesOf(in, [&](const QString& n) { return isRequestArchive(n, names.prefix); });
    for (const QString& name : archives) {
        const QString path = in.absoluteFilePath(name);
        const ArchiverResult r = unpackArchive(path, in, [&](const QString& file) {
            const auto it = unpackedFrom.find(file);
            if (it == unpackedFrom.end())
                return QString();
            return QStringLiteral("%1 and %2 both hold %3; it would replace the one unpacked first")
                .arg(it->second, path, in.absoluteFilePath(file));
        });
        if (r.notStarted) {
            DayLog::line(QStringLiteral("Cannot unpack the request archives: %1; they stay in %2")
                             .arg(r.reason, in.absolutePath()));
            break;
        }
        if (!r.ok) {
            DayLog::line(QStringLiteral("Cannot unpack %1: %2").arg(path, r.reason));
            continue;
        }
        for (const QString& file : r.files)
            unpackedFrom.emplace(file, path);
        if (!QFile::remove(path))
            DayLog::line(QStringLiteral("Cannot remove the unpacked archive ") + path);
    }

    // Files that no job takes are named, not passed over in silence.
    for (const QString& name : filesOf(in, [](const QString& n) { return !takenByAJob(n); }))
        DayLog::line(QStringLiteral("Not taken as a request: %1: %2").arg(in.absoluteFilePath(name), whyNotTaken(name)));

    const QStringList requests = filesOf(in, [&](const QString& n) { return isRequestFile(n, names.prefix); });
    outcome.count = requests.size();
    if (ctx.setCount)
        ctx.setCount(outcome.count);
    DayLog::line(QStringLiteral("Count: ") + QString::number(outcome.count));

    // Names that differ in the extension's letter case give one result name:
    // the later file of the run is not answered (its answer would replace the
    // earlier one's) and changes nothing.
    std::map<QString, QString> resultOf; // result path -> request path
    for (const QString& name : requests) {
        const QString requestPath = in.absoluteFilePath(name);
        const QString resultPath = resultPathFor(out.absolutePath(), name);
        const auto [taken, isNew] = resultOf.emplace(resultPath, requestPath);
        // A result of that name from an earlier run that is still in
        // ./MIAC/OUT (not packed, or its archive not yet taken by the MIAC)
        // would be replaced by this file's: the earlier answer would never
        // be sent. The file waits until that one is gone.
        QString waiting;
        for (const QString& earlier : {resultPath, resultArchivePathFor(resultPath)})
            if (waiting.isEmpty() && QFileInfo::exists(earlier))
                waiting = earlier;
        if (!isNew) {
            DayLog::line(QStringLiteral("Cannot answer %1: %2 and %1 give the same result file %3; the file is kept")
                             .arg(requestPath, taken->second, resultPath));
            ++outcome.kept;
        } else if (!waiting.isEmpty()) {
            DayLog::line(QStringLiteral("Cannot answer %1: %2 of an earlier run is still there, and this file's "
                                        "answer would replace it; the file is kept")
                             .arg(requestPath, waiting));
            ++outcome.kept;
        } else if (processFile(job, ctx, lookup, requestPath, resultPath)) {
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
            return outcome;
        }
    }

    // Pack; a result file goes only once it is in its archive.
    const QStringList results = filesOf(out, [&](const QString& n) { return isResultFile(n, names.prefix); });
    for (const QString& name : results) {
        const QString path = out.absoluteFilePath(name);
        const ArchiverResult r = packFile(resultArchivePathFor(path), path);
        if (r.notStarted) {
            DayLog::line(QStringLiteral("Cannot pack the result files: %1; they stay in %2")
                             .arg(r.reason, out.absolutePath()));
            break;
        }
        if (!r.ok) {
            DayLog::line(QStringLiteral("Cannot pack %1: %2; the file stays").arg(path, r.reason));
            continue;
        }
        if (!QFile::remove(path))
            DayLog::line(QStringLiteral("Cannot remove the packed result file ") + path);
    }

    DayLog::line(QStringLiteral("Files parsed: ") + QString::number(outcome.parsed));
    if (outcome.kept > 0)
        DayLog::line(QStringLiteral("Files not answered: %1 (kept in %2)").arg(outcome.kept).arg(in.absolutePath()));
    return outcome;
}

} // namespace Miac
