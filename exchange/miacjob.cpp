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

#include <memory>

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
    BoundStatement st("update dbo.PEOPLE set LPU=%s, LPUAUTO=%s, LPUDX=convert(datetime,'%s'), SS_DOCTOR='%s' "
                      "where id=%s ");
    st.number(lpu).number(method).date(today, today.toString(QStringLiteral("dd.MM.yyyy")).toStdString());
    st.text(doctor).number(personId);
    return st;
}

bool writeAttachRequest(const QSqlDatabase& db, const Request& request, const Human& person, AttachKind kind,
                        const QDate& today, QString* idResult, QString* nameResult)
{
    // The reason the MIAC gets for a failure at any stage of this request.
    const char* const stageReason = kind == AttachKind::New ? kInsertFailed : kCloseFailed;
    auto fail = [&](const std::string& logLine, const char* reason) {
        DayLog::line(logLine);
        *idResult = QStringLiteral("99");
        *nameResult = QString::fromUtf8(reason);
        return false;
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
        return fail(std::string("Error insert new attach record: the request has no ")
                        + (parcel.empty() ? "ParcelNumber" : "DivisionOfMedicalOrganization"),
                    kInsertFailed);

    // The lookup sees only attachments to organisations in dbo.LPU: an open
    // row to any other is found here, else it would stay open beside the new
    // one. A failed read changes nothing.
    if (attachId.empty() && kind != AttachKind::Update) {
        bool failed = false;
        QString text;
        const AttachInfoMap open = Regional::readOpenHistory(db, personId, &failed, &text);
        if (failed)
            return fail("Error reading the current attachment: " + text.toStdString(), stageReason);
        attachId = mapValue(open, "id");
    }

    SqlTransaction tx(db);
    if (!tx.started())
        return fail("Error starting a transaction: " + tx.errorText().toStdString(), stageReason);

    const BoundStatement history =
        kind == AttachKind::Update
        ? historyUpdateWithOidStatement(doctor, parcel, division, oid, attachId)
        : Regional::closeStatement(today, today.toString(QStringLiteral("dd.MM.yyyy")).toStdString(), attachId);
    {
        SqlRun run(db, history);
        DayLog::line(history.pasted());
        // Without a current attachment the statement names no row: passed over.
        if (!run.ok() && !attachId.empty())
            return fail("Error closing/updating exists attach record: " + run.errorText().toStdString(),
                        kCloseFailed);
    }

    if (kind == AttachKind::New) {
        const BoundStatement insert =
            insertWithOidStatement(personId, mo, method, today, parcel, doctor, division, oid);
        SqlRun run(db, insert);
        DayLog::line(insert.pasted());
        if (!run.ok())
            return fail("Error insert new attach record: " + run.errorText().toStdString(), kInsertFailed);
    }

    const BoundStatement people = kind == AttachKind::Update
        ? Regional::peopleUpdateStatement(parcel, doctor, personId)
        : kind == AttachKind::Detach ? peopleDetachWithDoctorStatement(mo, method, today, doctor, personId)
                                     : peopleAttachStatement(mo, method, today, doctor, personId);
    {
        SqlRun run(db, people);
        if (!run.ok())
            return fail("Error update the PEOPLE record: " + run.errorText().toStdString(), stageReason);
    }

    if (!tx.commit())
        return fail("Error committing the changes: " + tx.errorText().toStdString(), stageReason);
    return true;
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
    if (verdict.allowed)
        r.success = writeAttachRequest(db, request, *verdict.person, verdict.kind, today, &r.idResult,
                                       &r.nameResult);
    return r;
}

// ---- the frame

namespace {

bool processFile(Job job, const JobContext& ctx, const Lookup& lookup, const QDir& in, const QDir& out,
                 const QString& name)
{
    const QString requestPath = in.absoluteFilePath(name);
    DayLog::line(Clock::now().toString(Qt::TextDate));
    DayLog::line(QStringLiteral("Processing file: ") + requestPath);
    const QString resultPath = resultPathFor(out.absolutePath(), name);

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

    FileCounts counts;
    const QDate today = Clock::today();
    ResultWriter writer(&result, job, QFileInfo(resultPath).fileName().chopped(4), Clock::now());
    ReadHandlers handlers;
    handlers.batchCount = [&](const QString& text) { writer.batchCount(text); };
    handlers.request = [&](const Request& r) {
        bool answered = false;
        if (job == Job::Info) {
            if (const std::optional<InfoResult> a = answerInfo(r, lookup, counts)) {
                writer.write(*a);
                answered = true;
            }
        } else {
            if (const std::optional<AttachResult> a = answerAttach(r, ctx.db, lookup, today, counts)) {
                writer.write(*a);
                answered = true;
            }
        }
        if (ctx.betweenRequests)
            ctx.betweenRequests();
        return answered;
    };
    const ReadOutcome read = readRequests(request, job, handlers);
    const bool written = read.complete && writer.finish();

    DayLog::line(QStringLiteral("Not found: ") + QString::number(counts.notFound));
    if (job == Job::Attach)
        DayLog::line(QStringLiteral("Errors: ") + QString::number(counts.errors));
    DayLog::line("");

    request.close();
    if (!read.complete) {
        result.cancelWriting();
        const QString why = read.stopped ? QStringLiteral("the register could not be read") : read.reason;
        DayLog::line(QStringLiteral("Cannot read %1 at line %2: %3; no result is written and the file is kept")
                         .arg(requestPath)
                         .arg(read.line)
                         .arg(why));
        return false;
    }
    if (!written || !commitSaveFile(result)) {
        DayLog::line(QStringLiteral("Error writing output file: %1: %2; the request file is kept")
                         .arg(resultPath, result.errorString()));
        return false;
    }
    if (!QFile::remove(requestPath))
        DayLog::line(QStringLiteral("Cannot remove the request file ") + requestPath);
    return true;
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

    // Unpack; an archive goes only once its files are out.
    const QStringList archives =
        filesOf(in, [&](const QString& n) { return isRequestArchive(n, names.prefix); });
    for (const QString& name : archives) {
        const QString path = in.absoluteFilePath(name);
        const ArchiverResult r = unpackArchive(path, in);
        if (r.notStarted) {
            DayLog::line(QStringLiteral("Cannot unpack the request archives: %1; they stay in %2")
                             .arg(r.reason, in.absolutePath()));
            break;
        }
        if (!r.ok) {
            DayLog::line(QStringLiteral("Cannot unpack %1: %2").arg(path, r.reason));
            continue;
        }
        if (!QFile::remove(path))
            DayLog::line(QStringLiteral("Cannot remove the unpacked archive ") + path);
    }

    const QStringList requests = filesOf(in, [&](const QString& n) { return isRequestFile(n, names.prefix); });
    outcome.count = requests.size();
    if (ctx.setCount)
        ctx.setCount(outcome.count);
    DayLog::line(QStringLiteral("Count: ") + QString::number(outcome.count));

    for (const QString& name : requests) {
        if (processFile(job, ctx, lookup, in, out, name)) {
            ++outcome.parsed;
            if (ctx.setParsed)
                ctx.setParsed(outcome.parsed);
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
    return outcome;
}

} // namespace Miac
