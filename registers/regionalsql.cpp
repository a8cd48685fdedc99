/*
 * Builds and runs the regional register's SQL: person lookups by identifier or by name, reads of
 * the current attachment, and the attach and detach writes. Each statement is built as a
 * BoundStatement by one of the *Statement functions and run through SqlRun. Rows are turned into
 * Human records by readPersonRow and then completePerson. Lookups keep one statement at a time on
 * the connection, so a person query's run ends before its attachment read starts. Writes go
 * through Change, which begins a transaction, runs the statements in order and commits only when
 * every one succeeds; currentAttachment supplies the history row id that the close and update
 * statements target.
 */
#include "registers/regionalsql.h"

#include "model/daylog.h"
#include "model/clock.h"

#include <QRegularExpression>

namespace Regional {

namespace {

// Day, month and four-digit year, dot-separated and zero-padded (day 5 of month 3 gives "05.03."
// and the year). It is the as-written form of today's date bound into the insert and PEOPLE attach
// statements.
QString dateText(const QDate& d) { return d.toString(QStringLiteral("dd.MM.yyyy")); }

// The columns of dbo.people as the lookups read them, resolved once.
struct PeopleColumns {
    // Result column indexes, one for each column readPersonRow reads.
    int id, oip, fam, im, ot, dr, ds, ss, npol, enp, docs, docn, phone, email, q, qogrn, dbeg, psubj, dstop, dend;

    // Every index is resolved once from the run. findPeopleByName builds this on its first row
    // only, so later rows reuse the indexes instead of looking names up again.
    explicit PeopleColumns(const SqlRun& run)
        : id(run.column("ID"))
        , oip(run.column("OIP"))
        , fam(run.column("FAM"))
        , im(run.column("IM"))
        , ot(run.column("OT"))
        , dr(run.column("DR"))
        , ds(run.column("DS"))
        , ss(run.column("SS"))
        , npol(run.column("NPOL"))
        , enp(run.column("ENP"))
        , docs(run.column("DOCS"))
        , docn(run.column("DOCN"))
        , phone(run.column("PHONE"))
        , email(run.column("EMAIL"))
        , q(run.column("Q"))
        , qogrn(run.column("QOGRN"))
        , dbeg(run.column("DBEG"))
        , psubj(run.column("PSUBJ"))
        , dstop(run.column("DSTOP"))
        , dend(run.column("DEND"))
    {
    }
};

// Lookup reads every column plus the insurer name. NameList skips OIP, the document series and
// number, phone, email, the insurer name and the attachment start date.
enum class Fill { Lookup, NameList };

// Fills a record from the current row. The name list (getPeopleByFIO) reads
// fewer columns than the person lookup.
std::unique_ptr<Human> readPersonRow(const SqlRun& run, const PeopleColumns& c, Fill fill, const SmoNames& smoNames)
{
    // Each call returns a new record that the caller owns.
    auto h = std::make_unique<Human>(nullptr);
    h->setID(SqlValue::text(run.value(c.id)));
    // The name list leaves OIP unset.
    if (fill == Fill::Lookup)
        h->setOIP(SqlValue::text(run.value(c.oip)));
    h->setFam(SqlValue::text(run.value(c.fam)));
    h->setName(SqlValue::text(run.value(c.im)));
    h->setsSecondName(SqlValue::text(run.value(c.ot)));
    h->setBD(SqlValue::date(run.value(c.dr)));
    h->setDD(SqlValue::date(run.value(c.ds)));
    h->setSnils(SqlValue::text(run.value(c.ss)));
    h->setPolis(SqlValue::text(run.value(c.npol)));
    h->setENP(SqlValue::text(run.value(c.enp)));
    if (fill == Fill::Lookup) {
        h->setDulSer(SqlValue::text(run.value(c.docs)));
        h->setDulNum(SqlValue::text(run.value(c.docn)));
        h->setPhone(SqlValue::text(run.value(c.phone)));
        h->setEmail(SqlValue::text(run.value(c.email)));
    }
    // The insurer name is looked up from the code just read, so it must follow setSMO. It is done
    // only for Lookup and only when smoNames is set.
    h->setSMO(SqlValue::integer(run.value(c.q)));
    if (fill == Fill::Lookup && smoNames)
        h->setSmoName(smoNames(h->SMO()));
    h->setSMOOGRN(SqlValue::text(run.value(c.qogrn)));
    h->setSMODateBegin(SqlValue::date(run.value(c.dbeg)));
    h->setSMOOKATO(SqlValue::text(run.value(c.psubj)));

    // Alive while no death date is known; active unless the policy was
    // stopped or ended before today (a date of today keeps it active).
    h->setAlive(h->DD().empty());
    // Both flags must be set here, because completePerson reads isActive and isAlive to decide
    // whether the insurer fields are cleared.
    h->setActive(policyActive(run.value(c.dstop), run.value(c.dend), Clock::today()));
    return h;
}

// Attachment (unless noAtt, and only for a person with an ENP), then the
// insurer rule for a person not active or not alive. The name list takes the
// attachment's organisation but not its start date, and clears only the
// insurer code.
void completePerson(const QSqlDatabase& db, Human& h, bool noAtt, Fill fill, bool* attachmentFailed = nullptr,
                    QString* attachmentError = nullptr)
{
    // With noAtt the attachment is never read, so Attach, AttachDateBegin and AttachInfo keep
    // whatever the new record holds.
    if (!noAtt) {
        // A person without an ENP gets an empty map without any query. Attach becomes empty and
        // the failure flags are left untouched.
        const AttachInfoMap info = h.enp().empty()
            ? AttachInfoMap()
            : readAttachment(db, IdentyType::ENP, h.enp(), attachmentFailed, attachmentError);
        h.setAttachInfo(info);
        const auto lpu = info.find("lpu");
        const auto lpudt = info.find("lpudt");
        // A missing "lpu" key, for example when nobody has an open attachment, gives an empty
        // attachment code.
        h.setAttach(lpu == info.end() ? std::string() : lpu->second);
        if (fill == Fill::Lookup)
            h.setAttachDateBegin(lpudt == info.end() ? std::string() : lpudt->second);
    }
    // This runs after the attachment is filled, so a dead or stopped person still shows their
    // attachment while their insurer code reads 0. composeAnswer then prints "СК: 0()".
    if (!h.isActive() || !h.isAlive()) {
        h.setSMO(0);
        if (fill == Fill::Lookup) {
            h.setSMOOGRN(std::string());
            h.setSMOOKATO(std::string());
            h.setSmoName(std::string());
        }
    }
}

// The log line carries the native error code first, then the driver's text.
void logPeopleError(const SqlRun& run)
{
    DayLog::line("Error retrive people info: " + run.nativeCode().toStdString() + " " + run.errorText().toStdString());
}

} // namespace

// The value is expected as series|number| with anything after the second bar ignored: "45
// 01|123456|x" gives series "45 01" and number "123456". A value with fewer than two bars returns
// false and leaves both outputs untouched.
bool splitDul(const std::string& value, std::string& series, std::string& number)
{
    const std::size_t first = value.find('|');
    if (first == std::string::npos)
        return false;
    const std::size_t second = value.find('|', first + 1);
    if (second == std::string::npos)
        return false;
    series = value.substr(0, first);
    number = value.substr(first + 1, second - first - 1);
    // A value that begins with "||" holds neither: comparing both columns
    // with empty texts would find any person without a document.
    return !(series.empty() && number.empty());
}

// A birth date equal to either sentinel spelling counts as unknown. personStatement then searches
// on the three names without dr.
bool isNoBirthDate(const std::string& sDR) { return sDR == "9999-09-09" || sDR == "09.09.9999"; }

// A date that asDate gives as invalid does not count. With today T, a stop or end date of T keeps
// the policy active, and T minus one day makes it inactive.
bool policyActive(const QVariant& dstop, const QVariant& dend, const QDate& today)
{
    const QDate stopped = SqlValue::asDate(dstop);
    const QDate ended = SqlValue::asDate(dend);
    return !(stopped.isValid() && stopped < today) && !(ended.isValid() && ended < today);
}

// Returns no statement when the inputs cannot form a query. findPerson then returns without
// running anything.
std::optional<BoundStatement> personStatement(IdentyType kind, const std::string& s, const std::string& sF,
                                              const std::string& sI, const std::string& sO,
                                              const std::string& sDR)
{
    // The name kind needs surname, first name and birth date; the patronymic is optional.
    if (kind == IdentyType::FIO) {
        if (sF.empty() || sI.empty() || sDR.empty())
            return std::nullopt;
        // The empty-patronymic test comes before the sentinel test. So a sentinel birth date is
        // dropped only when a patronymic is given, and without one it is still bound as dr.
        if (sO.empty()) {
            BoundStatement st("select * from dbo.people where (fam='%s' and im='%s' and dr='%s' )");
            st.text(sF).text(sI).date(dateFromText(sDR), sDR);
            return st;
        }
        if (isNoBirthDate(sDR)) {
            BoundStatement st("select * from dbo.people where (fam='%s' and im='%s' and ot='%s' )");
            st.text(sF).text(sI).text(sO);
            return st;
        }
        BoundStatement st("select * from dbo.people where (fam='%s' and im='%s' and ot='%s' and dr='%s' )");
        st.text(sF).text(sI).text(sO).date(dateFromText(sDR), sDR);
        return st;
    }
    // Every other kind needs a non-empty value.
    if (s.empty())
        return std::nullopt;
    switch (kind) {
    case IdentyType::ENP:
        return std::move(BoundStatement("select * from dbo.people where (ENP='%s' )").text(s));
    case IdentyType::POLIS:
        return std::move(BoundStatement("select * from dbo.people where (NPOL='%s' )").text(s));
    case IdentyType::SNILS:
        return std::move(BoundStatement("select * from dbo.people where (SS='%s' )").text(s));
    // DUL needs the series|number| form. A value with too few bars, or one starting with "||",
    // builds no statement.
    case IdentyType::DUL: {
        std::string series, number;
        if (!splitDul(s, series, number))
            return std::nullopt;
        return std::move(BoundStatement("select * from dbo.people where (DOCS='%s' and DOCN='%s' )")
                             .text(series)
                             .text(number));
    }
    case IdentyType::OIP:
        return std::move(BoundStatement("select * from dbo.people where (OIP='%s' )").text(s));
    default:
        return std::nullopt;
    }
}

// Only open rows are selected (lpudx null), newest start first, so readAttachment takes the latest
// open attachment. The join with dbo.LPU also means an attachment whose code has no LPU row is not
// found.
std::optional<BoundStatement> attachmentStatement(IdentyType kind, const std::string& s)
{
    if (s.empty())
        return std::nullopt;
    switch (kind) {
    case IdentyType::ENP:
        return std::move(
            BoundStatement("select l.[ID],l.pid, l.[LPU], l.subdiv, l.lpudt,l.lpudx,l.lpuauto,l.ss_doctor, l.district, "
                           "li.mzcode from dbo.HISTLPU l,dbo.people p,dbo.LPU li where (p.id = l.pid and "
                           "l.lpu=li.code and  p.ENP='%s' and l.lpudx is null) order by l.lpudt desc")
                .text(s));
    case IdentyType::POLIS:
        return std::move(
            BoundStatement("select l.[ID],l.pid, l.[LPU], l.subdiv, l.lpudt,l.lpudx,l.lpuauto,l.ss_doctor, l.district, "
                           "li.mzcode from dbo.HISTLPU l,dbo.people p,dbo.LPU li where (p.id = l.pid and "
                           "l.lpu=li.code and p.NPOL='%s' and l.lpudx is null) order by l.lpudt desc")
                .text(s));
    case IdentyType::SNILS:
        return std::move(
            BoundStatement("select l.id,l.pid, l.[LPU], l.subdiv, l.lpudt,l.lpudx,l.lpuauto,l.ss_doctor, l.district, "
                           "li.mzcode from dbo.HISTLPU l,dbo.people p,dbo.LPU li where (p.id = l.pid and "
                           "l.lpu=li.code and p.SS='%s' and l.lpudx is null) order by l.lpudt desc")
                .text(s));
    case IdentyType::DUL: {
        std::string series, number;
        if (!splitDul(s, series, number))
            return std::nullopt;
        return std::move(
            BoundStatement("select l.[ID],l.pid, l.[LPU], l.subdiv, l.lpudt,l.lpudx,l.lpuauto,l.ss_doctor, l.district, "
                           "li.mzcode from dbo.HISTLPU l,dbo.people p,dbo.LPU li where (p.id = l.pid and "
                           "l.lpu=li.code and  p.DOCS='%s' and p.DOCN='%s' and l.lpudx is null) order by "
                           "l.lpudt desc")
                .text(series)
                .text(number));
    }
    case IdentyType::OIP:
        return std::move(
            BoundStatement("select l.[ID],l.pid, l.[LPU], l.subdiv, l.lpudt,l.lpudx,l.lpuauto,l.ss_doctor, l.district, "
                           "li.mzcode from dbo.HISTLPU l,dbo.people p,dbo.LPU li where (p.id = l.pid and "
                           "l.lpu=li.code and  p.OIP='%s' and l.lpudx is null) order by l.lpudt desc")
                .text(s));
    default: // the name kind and unknown kinds
        return std::nullopt;
    }
}

// POLIS and SNILS get their own column. Every other kind that passes the first test, OIP included,
// is matched against the ENP column.
std::optional<BoundStatement> attachCodeStatement(IdentyType kind, const std::string& s)
{
    if (s.empty() || kind == IdentyType::FIO || kind == IdentyType::DUL)
        return std::nullopt;
    switch (kind) {
    case IdentyType::POLIS:
        return std::move(BoundStatement("select l.[LPU], l.lpudt from dbo.HISTLPU l,dbo.people p where (p.id = "
                                        "l.pid and p.NPOL='%s' and l.lpudx is null) order by l.lpudt desc")
                             .text(s));
    case IdentyType::SNILS:
        return std::move(BoundStatement("select l.[LPU], l.lpudt from dbo.HISTLPU l,dbo.people p where (p.id = "
                                        "l.pid and p.SS='%s' and l.lpudx is null) order by l.lpudt desc")
                             .text(s));
    default:
        return std::move(BoundStatement("select l.[LPU], l.lpudt from dbo.HISTLPU l,dbo.people p where (p.id = "
                                        "l.pid and p.ENP='%s' and l.lpudx is null) order by l.lpudt desc")
                             .text(s));
    }
}

// The "1=1" opener lets every following clause begin with "and". Patronymic and birth date are
// added only when non-empty.
BoundStatement peopleByNameStatement(const std::string& fam, const std::string& im, const std::string& ot,
                                     const std::string& dr)
{
    BoundStatement st("select * from dbo.people where (1=1");
    st.append("and fam='%s'").text(fam);
    st.append("and im='%s'").text(im);
    if (!ot.empty())
        st.append("and ot='%s'").text(ot);
    if (!dr.empty())
        st.append("and dr='%s'").date(dateFromText(dr), dr);
    st.append(" )");
    return st;
}

PersonRead findPerson(const QSqlDatabase& db, IdentyType kind, const std::string& s, bool noAtt,
                      const std::string& sF, const std::string& sI, const std::string& sO, const std::string& sDR,
                      const SmoNames& smoNames)
{
    // Default result: no person, default status, empty error texts.
    PersonRead result;
    const std::optional<BoundStatement> st = personStatement(kind, s, sF, sI, sO, sDR);
    if (!st)
        return result;
    // A statement that cannot be sent (a birth date that is no day) is not
    // shown as if it had gone out: only its refusal is logged.
    const QString refused = st->problem();
    if (!refused.isEmpty()) {
        DayLog::line(refused.toStdString());
        result.status = ReadStatus::Failed;
        result.errorText = refused;
        return result;
    }
    // The pasted statement is logged before it runs.
    DayLog::line(st->pasted());
    {
        SqlRun run(db, *st);
        // No first row is either a failure, which records the status, text and native code, or
        // nobody found, which keeps the default status.
        if (!run.next()) {
            if (!run.ok()) {
                logPeopleError(run);
                result.status = ReadStatus::Failed;
                result.errorText = run.errorText();
                result.nativeCode = run.nativeCode();
            }
            return result;
        }
        // Columns are resolved only once a row exists. Only the first row is read; any further
        // matches are ignored.
        const PeopleColumns columns(run);
        result.person = readPersonRow(run, columns, Fill::Lookup, smoNames);
    } // the person's query is released before the attachment is read
    // Found is set even when the attachment read failed. That failure is reported separately
    // through attachmentFailed and attachmentError, which getHumanByMEVRA and personToChange
    // check.
    completePerson(db, *result.person, noAtt, Fill::Lookup, &result.attachmentFailed, &result.attachmentError);
    result.status = ReadStatus::Found;
    return result;
}

PersonRead lookUpPerson(const QSqlDatabase& db, IdentyType kind, const std::string& s, bool noAtt,
                        const std::string& sF, const std::string& sI, const std::string& sO,
                        const std::string& sDR, const SmoNames& smoNames)
{
    // The log line uses the window's lookup name and lists the inputs, with noAtt written as 1 or
    // 0.
    DayLog::line("::getHumanByMEVRA(std::string " + s + " " + (noAtt ? "1" : "0") + " " + sF + " " + sI + " " + sO +
                 " " + sDR + ")");
    return findPerson(db, kind, s, noAtt, sF, sI, sO, sDR, smoNames);
}

namespace {

// The attachment row the run stands on, under the map's names ("method" is
// the attachment method again, as lpuauto); mzcode where the statement
// selects it.
void readAttachmentRow(const SqlRun& run, AttachInfoMap& map, bool withMzcode)
{
    // Indexes are looked up by name on every call. This works for both the attachment and
    // open-history statements because they share these column names.
    const int id = run.column("ID"), pid = run.column("pid"), lpu = run.column("LPU"), subdiv = run.column("subdiv"),
              lpudt = run.column("lpudt"), lpudx = run.column("lpudx"), lpuauto = run.column("lpuauto"),
              doctor = run.column("ss_doctor"), district = run.column("district");
    map["id"] = SqlValue::text(run.value(id));
    map["pid"] = SqlValue::text(run.value(pid));
    map["lpu"] = SqlValue::text(run.value(lpu));
    map["subdiv"] = SqlValue::text(run.value(subdiv));
    map["lpudt"] = SqlValue::date(run.value(lpudt));
    map["lpudx"] = SqlValue::date(run.value(lpudx));
    map["lpuauto"] = SqlValue::text(run.value(lpuauto));
    // "method" copies "lpuauto" after it is set; moving this line above would copy an empty value.
    map["method"] = map["lpuauto"];
    map["ss_doctor"] = SqlValue::text(run.value(doctor));
    map["district"] = SqlValue::text(run.value(district));
    // Only attachmentStatement selects mzcode; openHistoryStatement does not.
    if (withMzcode)
        map["mzcode"] = SqlValue::text(run.value(run.column("mzcode")));
}

} // namespace

AttachInfoMap readAttachment(const QSqlDatabase& db, IdentyType kind, const std::string& s, bool* failed,
                             QString* errorText)
{
    DayLog::line("::getAttachInfoByMEVRA(std::string s)");
    // The flag is cleared first, so it reads false whenever no statement is built or the run
    // succeeds.
    if (failed)
        *failed = false;
    AttachInfoMap map;
    const std::optional<BoundStatement> st = attachmentStatement(kind, s);
    // No statement (empty value, name kind, bad DUL) gives an empty map and no failure.
    if (!st)
        return map;
    SqlRun run(db, *st);
    if (run.next()) {
        readAttachmentRow(run, map, true);
    }
    // ok() is checked even after a row was read. An error then sets the flag while keeping the
    // row's map.
    if (!run.ok()) {
        DayLog::line("Error retrive attachement info: " + run.errorText().toStdString());
        if (failed)
            *failed = true;
        if (errorText)
            *errorText = run.errorText();
    }
    return map;
}

// The person id is bound as a number, unquoted, matching the integer pid column.
BoundStatement openHistoryStatement(const std::string& personId)
{
    BoundStatement st("select l.[ID],l.pid, l.[LPU], l.subdiv, l.lpudt,l.lpudx,l.lpuauto,l.ss_doctor, l.district "
                      "from dbo.HISTLPU l where (l.pid=%s and l.lpudx is null) order by l.lpudt desc");
    st.number(personId);
    return st;
}

// failed is written without a null test, so callers must pass it. Unlike readAttachment, any
// failure returns an empty map even if a row was read.
AttachInfoMap readOpenHistory(const QSqlDatabase& db, const std::string& personId, bool* failed, QString* errorText)
{
    AttachInfoMap map;
    *failed = false;
    SqlRun run(db, openHistoryStatement(personId));
    if (run.next()) {
        readAttachmentRow(run, map, false);
    }
    if (!run.ok()) {
        *failed = true;
        if (errorText)
            *errorText = run.errorText();
        return AttachInfoMap();
    }
    return map;
}

// Returns the LPU of the newest open row. A failed run is only logged and returns the same empty
// string as nobody found.
std::string readAttachCode(const QSqlDatabase& db, IdentyType kind, const std::string& s)
{
    const std::optional<BoundStatement> st = attachCodeStatement(kind, s);
    if (!st)
        return std::string();
    SqlRun run(db, *st);
    if (run.next())
        return SqlValue::text(run.value(run.column("LPU")));
    if (!run.ok())
        DayLog::line("Error retrive attachement info: " + run.errorText().toStdString());
    return std::string();
}

// Surname and first name are required. Status stays NotFound until rows are read and their
// attachments completed.
std::vector<std::unique_ptr<Human>> findPeopleByName(const QSqlDatabase& db, const std::string& fam,
                                                     const std::string& im, const std::string& ot,
                                                     const std::string& dr, bool noAtt, const SmoNames& smoNames,
                                                     ReadStatus* status)
{
    std::vector<std::unique_ptr<Human>> people;
    if (status)
        *status = ReadStatus::NotFound;
    if (fam.empty() || im.empty())
        return people;
    {
        SqlRun run(db, peopleByNameStatement(fam, im, ot, dr));
        std::optional<PeopleColumns> columns;
        // Column indexes are resolved on the first row and reused for the rest.
        while (run.next()) {
            if (!columns)
                columns.emplace(run);
            people.push_back(readPersonRow(run, *columns, Fill::NameList, smoNames));
        }
        if (!run.ok()) {
            // A statement that broke off part-way gives nobody rather than a
            // partial list.
            logPeopleError(run);
            people.clear();
            if (status)
                *status = ReadStatus::Failed;
            return people;
        }
    }
    // The attachments are read once the person rows are all in and their
    // query is released: one statement at a time on the connection.
    for (auto& h : people)
        completePerson(db, *h, noAtt, Fill::NameList);
    // A run with no rows stays NotFound. Attachment read failures inside completePerson are not
    // reported, since no flags are passed.
    if (status && !people.empty())
        *status = ReadStatus::Found;
    return people;
}

// ---- writes

BoundStatement closeStatement(const QDate& end, const std::string& endAsWritten, const std::string& attachId)
{
    // The end date is bound both as a date and as its written text. It sets LPUDX on one history
    // row chosen by id.
    BoundStatement st("update dbo.HISTLPU set LPUDX=convert(datetime,'%s') where id=%s ");
    st.date(end, endAsWritten).number(attachId);
    return st;
}

namespace {
// An empty subdivision is bound as SQL null; anything else is bound as a number.
void bindSubdiv(BoundStatement& st, const std::string& subdiv)
{
    if (subdiv.empty())
        st.null();
    else
        st.number(subdiv);
}
// An empty area is written as 0.
std::string areaValue(const std::string& area) { return area.empty() ? std::string("0") : area; }
} // namespace

// The binds must follow the placeholders in order: PID, LPU, LPUAUTO, LPUDT, LPU_CONF, DISTRICT,
// SS_DOCTOR, SUBDIV, KATEG. LPUDX is a literal null.
BoundStatement insertStatement(const std::string& personId, const std::string& lpu, int method, const QDate& today,
                               const std::string& area, const std::string& doctor, const std::string& subdiv)
{
    BoundStatement st("insert into dbo.HISTLPU (PID,LPU,LPUAUTO,LPUDT,LPUDX,LPU_CONF,DISTRICT,SS_DOCTOR,SUBDIV,KATEG) "
                      "VALUES(%s,'%s',%s,convert(datetime,'%s'),null,%s,%s,'%s',%s,%s)");
    // The first integer(1) fills LPU_CONF; the one after bindSubdiv fills KATEG.
    st.number(personId).text(lpu).integer(method).date(today, dateText(today).toStdString()).integer(1);
    st.number(areaValue(area)).text(doctor);
    bindSubdiv(st, subdiv);
    st.integer(1);
    return st;
}

BoundStatement historyUpdateStatement(const std::string& doctor, const std::string& area, const std::string& subdiv,
                                      const std::string& attachId)
{
    // Bind order: doctor, area, subdivision, then the history row id.
    BoundStatement st("update dbo.HISTLPU set SS_DOCTOR='%s',DISTRICT=%s,SUBDIV=%s where id=%s ");
    st.text(doctor).number(areaValue(area));
    bindSubdiv(st, subdiv);
    st.number(attachId);
    return st;
}

BoundStatement peopleAttachStatement(const std::string& lpu, int method, const QDate& today,
                                     const std::string& doctor, const std::string& personId)
{
    // LPU is bound as a number here, while the HISTLPU insert binds the same code as text.
    BoundStatement st("update dbo.PEOPLE set LPU=%s, LPUAUTO=%s , LPUDT=convert(datetime,'%s'),LPUDX=null,"
                      "SS_DOCTOR='%s' where id=%s ");
    st.number(lpu).integer(method).date(today, dateText(today).toStdString()).text(doctor).number(personId);
    return st;
}

BoundStatement peopleUpdateStatement(const std::string& area, const std::string& doctor,
                                     const std::string& personId)
{
    BoundStatement st("update dbo.PEOPLE set lpuuch=%s, SS_DOCTOR='%s' where id=%s ");
    st.number(areaValue(area)).text(doctor).number(personId);
    return st;
}

// Writes the current organisation and method back with the end date, so PEOPLE records what was
// closed.
BoundStatement peopleDetachStatement(const std::string& lpu, const std::string& lpuauto, const QDate& end,
                                     const std::string& endAsWritten, const std::string& personId)
{
    BoundStatement st("update dbo.PEOPLE set LPU=%s, LPUAUTO=%s, LPUDX=convert(datetime,'%s') where id=%s ");
    st.number(lpu).number(lpuauto).date(end, endAsWritten).number(personId);
    return st;
}

namespace {

// Prefixes for the log lines. The caller's errorText gets only the driver's text.
const char kCloseError[] = "Error closing/updating exists attach record: ";
const char kInsertError[] = "Error insert new attach record: ";
const char kPeopleError[] = "Error update the PEOPLE record: ";

// The statements of one attach or detach, in one transaction begun on
// construction and rolled back unless committed. Every failure writes its
// error line, and its text goes to the caller's errorText (when given).
class Change
{
public:
    // The transaction begins here. Per the class rule, it is rolled back unless commit succeeds.
    Change(const QSqlDatabase& db, QString* errorText) : m_db(db), m_tx(db), m_errorText(errorText) {}

    // A transaction that did not start logs its error and returns false.
    bool started() { return m_tx.started() || failed("Error starting a transaction: ", m_tx.errorText()); }

    // Runs a statement; logged after it ran when asked. A failure that is
    // passed over counts as done.
    bool run(const BoundStatement& st, bool logStatement, const char* errorPrefix, bool passOverFailure = false)
    {
        // The statement runs when SqlRun is constructed, so logging follows the run.
        SqlRun run(m_db, st);
        if (logStatement)
            DayLog::line(st.pasted());
        // A passed-over failure is neither logged nor copied to errorText.
        return run.ok() || passOverFailure || failed(errorPrefix, run.errorText());
    }

    bool commit() { return m_tx.commit() || failed("Error committing the changes: ", m_tx.errorText()); }

private:
    // Always returns false, so it can close an || chain as the failing result.
    bool failed(const char* prefix, const QString& text)
    {
        DayLog::line(prefix + text.toStdString());
        if (m_errorText)
            *m_errorText = text;
        return false;
    }

    // A handle to the connection the transaction was begun on.
    QSqlDatabase m_db;
    SqlTransaction m_tx;
    QString* m_errorText;
};

} // namespace

namespace {

const char kCurrentReadError[] = "Error reading the current attachment: ";

// The person's current attachment as the writes use it: the map as read, or,
// when it names no history row, the open history row read by the person's
// id. False (logged, errorText set) when that read failed.
bool currentAttachment(const QSqlDatabase& db, const Human& person, AttachInfoMap* info, std::string* lpu,
                       QString* errorText)
{
    *info = person.AttachInfo();
    *lpu = person.Attach();
    // A map that names a history row id is used as read.
    const auto idIt = info->find("id");
    if (idIt != info->end() && !idIt->second.empty())
        return true;
    bool failed = false;
    QString text;
    // Otherwise the open row is read by the person's id. An empty result keeps the person's own
    // map, leaving no id, and still returns true.
    const AttachInfoMap open = readOpenHistory(db, person.ID(), &failed, &text);
    if (failed) {
        DayLog::line(kCurrentReadError + text.toStdString());
        if (errorText)
            *errorText = QStringLiteral("The person's current attachment could not be read, so nothing was "
                                        "changed: ") + text;
        return false;
    }
    if (!open.empty()) {
        *info = open;
        *lpu = open.at("lpu");
    }
    return true;
}

// Missing keys read as empty text.
std::string mapValue(const AttachInfoMap& info, const char* key)
{
    const auto it = info.find(key);
    return it == info.end() ? std::string() : it->second;
}

} // namespace

// The register keeps the area (DISTRICT) and the subdivision (SUBDIV) as
// whole numbers: any other text would be refused by the server's conversion
// (error 245) part-way through the change. Said in the clerk's words before
// anything is sent.
bool wholeNumberOrEmpty(const std::string& value, const char* what, QString* errorText)
{
    // Optional blanks, an optional sign, then digits: " 12 " and "-3" pass, "12a" and "1.5" are
    // refused. An empty value also passes and is later written as 0 or null.
    static const QRegularExpression number(QStringLiteral("^\\s*[+-]?\\d+\\s*$"));
    const QString text = QString::fromStdString(value);
    if (text.isEmpty() || number.match(text).hasMatch())
        return true;
    const QString why = QStringLiteral("The %1 must be a whole number, not '%2'; nothing was changed.")
                            .arg(QLatin1String(what), text);
    DayLog::line("Error attach: " + why.toStdString());
    if (errorText)
        *errorText = why;
    return false;
}

bool writeAttach(const QSqlDatabase& db, const Human& person, const AttachRequest& request, const QDate& today,
                 QString* errorText)
{
    // Both values are checked before any read or transaction. When both are bad, the area's
    // message is the one left.
    if (!wholeNumberOrEmpty(request.area, "area", errorText)
        || !wholeNumberOrEmpty(request.subdiv, "subdivision", errorText))
        return false;
    AttachInfoMap info;
    std::string currentLpu;
    if (!currentAttachment(db, person, &info, &currentLpu, errorText))
        return false;
    const std::string attachId = mapValue(info, "id");
    // Codes are compared as text, so "0123" and "123" count as different organisations and lead to
    // a close and new insert.
    const bool sameOrganisation = currentLpu == request.lpu;
    if (sameOrganisation)
        DayLog::line("Request type: Update");

    // From here on, any failed step leaves the transaction uncommitted.
    Change change(db, errorText);
    if (!change.started())
        return false;
    if (sameOrganisation) {
        // No current attachment id: nothing to update in the history.
        return change.run(historyUpdateStatement(request.doctor, request.area, request.subdiv, attachId), true,
                          kCloseError, attachId.empty())
            && change.run(peopleUpdateStatement(request.area, request.doctor, person.ID()), false, kPeopleError)
            && change.commit();
    }
    // A person without a current attachment has nothing to close: the close
    // is not sent and the attach goes on.
    return change.run(closeStatement(today, dateText(today).toStdString(), attachId), true, kCloseError,
                      attachId.empty())
        && change.run(insertStatement(person.ID(), request.lpu, request.method, today, request.area,
                                      request.doctor, request.subdiv),
                      true, kInsertError)
        && change.run(peopleAttachStatement(request.lpu, request.method, today, request.doctor, person.ID()),
                      false, kPeopleError)
        && change.commit();
}

bool writeDetach(const QSqlDatabase& db, const Human& person, const QDate& end, const std::string& endAsWritten,
                 QString* errorText)
{
    AttachInfoMap info;
    std::string currentLpu;
    if (!currentAttachment(db, person, &info, &currentLpu, errorText))
        return false;
    // A map read from the open history still carries lpuauto; a map without it gives an empty
    // method.
    const std::string attachId = mapValue(info, "id");
    const std::string lpuauto = mapValue(info, "lpuauto");
    // Without a current attachment there is nothing to close.
    if (attachId.empty()) {
        DayLog::line("Error detach: the person has no current attachment to close");
        if (errorText)
            *errorText = QStringLiteral("The person has no current attachment to close; nothing was changed.");
        return false;
    }

    Change change(db, errorText);
    // && stops at the first failing step, so later statements and the commit are skipped and
    // Change rolls back.
    return change.started()
        && change.run(closeStatement(end, endAsWritten, attachId), true, kCloseError)
        && change.run(peopleDetachStatement(currentLpu, lpuauto, end, endAsWritten, person.ID()), false,
                      kPeopleError)
        && change.commit();
}

} // namespace Regional
