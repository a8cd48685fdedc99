/*
 * Exports people and their policies from the SRZ database into K files: XML with a RECLIST root
 * and one REC per record. The full export counts, then selects by insurer and date and streams
 * every row into one file. The export by list selects once per ENP, skips rows already written and
 * splits the rest into one file per PRZ. Both resolve column indices once through Columns and
 * write rows through RecordWriter, which follows its variant's fixed layout. Files go through
 * QSaveFile and are committed only when complete, while Ticker reports progress and polls for a
 * stop.
 */
#include "exchange/kfile.h"

#include "model/daylog.h"
#include "model/normalizers.h"
#include "model/runfiles.h"
#include "model/xmltext.h"
#include "model/savefile.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QIODevice>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryFile>
#include <QXmlStreamWriter>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>

namespace KFile {

const char* const kNotConnected = "SMEV DB is not connected \n nothing to do";
const char* const kNotConnectedList = "SMEV DB is not connected \n Nothing to do";
const char* const kNoFile = "No file";
const char* const kFileError = "File error";
const char* const kBadInsurerCode = "Insurer code must be 5 digits";

// Wording for the count of list values that found nobody: the singular only for exactly 1, while 0
// and every other count take the plural form with the number.
QString notFoundText(int notFound)
{
    return notFound == 1 ? QStringLiteral("1 list value found nobody (see the log)")
                         : QStringLiteral("%1 list values found nobody (see the log)").arg(notFound);
}

namespace {

// ---- statement texts

// The columns of both full-export statements: the policy's head, then the
// person's columns (the policy's dates among them).
#define KFILE_FULL_COLUMNS                                                                                  \
    "polis.[PID] ,polis.[Q] , polis.OKATO as TER_ST,polis.OKATO as POKATO ,polis.poltp,polis.polvid ,"     \
    "people.[FAM] ,people.[IM] ,people.[OT] ,people.[W] ,people.[DOST] ,people.[DR] ,people.[DRA] ,"       \
    "people.[DRT] ,people.[MR] ,people.[DS] ,people.[SS] ,people.[DOCTP] ,people.[DOCS] ,"                 \
    "people.[DOCN] ,people.[DOCDT] ,people.[DOCORG] ,people.[DOCEND] ,people.[RDOCTP] ,"                   \
    "people.[RDOCS] ,people.[RDOCN] ,people.[RDOCDT] ,people.[RDOCORG] ,people.[RDOCEND] ,"                \
    "people.[BIRTH_OKSM] ,people.[CN] ,people.[SUBJ] ,people.[RN] ,people.[INDX] ,people.[RNNAME] ,"       \
    "people.[CITY] ,people.[NP] ,people.[UL] ,people.[DOM] ,people.[KOR] ,people.[KV] ,people.[DMJ] ,"    \
    "people.[BOMJ] ,people.[KATEG] ,people.[PSUBJ] ,people.[PRN] ,people.[PINDX] ,people.[PRNNAME] ,"     \
    "people.[PCITY] ,people.[PNP] ,people.[PUL] ,people.[PDOM] ,people.[PKOR] ,people.[PKV] ,"            \
    "people.[PDMJ] ,people.[EMAIL] ,people.[PHONE] ,people.[ENP] ,people.[QOGRN] ,people.[PRZ] ,"        \
    "people.[OPDOC] ,people.[SPOL] ,people.[NPOL] ,people.[OKATO] ,people.[DHPOL] ,polis.[DBEG] ,"        \
    "polis.[DEND] ,polis.[DSTOP] ,polis.[DSTOP_CS] ,people.[DVIZ] ,people.[DZ] ,people.[METH] ,"          \
    "people.[POLISID] ,people.[RSTOP] ,people.[LPU] ,people.[LPUWK] ,people.[LPUST] ,"                    \
    "people.[LPUUCH] ,people.[LPUAUTO] ,people.[LPUDT] ,people.[LPUDX] ,people.[SP] ,people.[KT] ,"       \
    "people.[OKVED] ,people.[KLADRS] ,people.[ERP] ,people.[PETITION] ,people.[FIOPR] ,"                  \
    "people.[CONTACT] ,people.[ZFAM] ,people.[ZIM] ,people.[ZOT] ,people.[ZT] ,people.[ZDR] ,"            \
    "people.[ZMR] ,people.[ZDOCTP] ,people.[ZDOCS] ,people.[ZDOCN] ,people.[ZDOCDT] ,"                    \
    "people.[ZDOCORG] ,people.[ZADDR] ,people.[ZPHONE] ,people.[PTYPE] ,people.[NORD] ,"                  \
    "people.[DORD] ,people.[OLDENP] ,people.[KLADRG] ,people.[KLADRP] ,people.[ID] ,people.[ZID] ,"       \
    "people.[BID] ,people.[MID] ,people.[DEDIT] ,people.[DERP] ,people.[UNEMP] ,people.[OTHER] ,"         \
    "people.[DAKT] ,people.[NAKT] ,people.[TAKT] ,people.[ZENP] ,people.[DENP] ,people.[ZERR] ,"          \
    "people.[DZP1] ,people.[ZP1REPL] ,people.[EXTID] ,people.[FAME] ,people.[IME] ,people.[OTE] ,"        \
    "people.[SSOLD] ,people.[OPSMO] ,people.[OPPOL] ,people.[POLPR] ,people.[PFRSS] ,people.[DEL] ,"      \
    "people.[TENP] ,people.[SENP] ,people.[FORCE] ,people.[PZ_SCAN] ,people.[ISEXPORTED] ,"               \
    "people.[EXPORTERROR] ,people.[REMARK] ,people.[FIAS_AOID] ,people.[FIAS_HOUSEID] ,"                  \
    "people.[PFIAS_AOID] ,people.[PFIAS_HOUSEID] ,people.[LPUERR] ,people.[LPUDSEND] ,"                   \
    "people.[LPUDT_DOC] ,people.[LPUDT_FEL] ,people.[SS_DOCTOR] ,people.[SS_FELDSHER] ,"                  \
    "people.[LPU_CONF] ,people.[ERR_M] ,people.[ERR_G] ,people.[LPUTYPE] ,people.[FIAS_AOGUID] ,"         \
    "people.[FIAS_HOUSEGUID] ,people.[PFIAS_AOGUID] ,people.[PFIAS_HOUSEGUID] ,people.[LPUSTDT] ,"        \
    "people.[LPUSTDX] ,people.[LPUSTTYPE] ,people.[PRIK_SUBJ_DR] ,people.[LPU_DR] ,"                      \
    "people.[LPUDT_DR] ,people.[SS_DOCTOR_DR] ,people.[LPUDT_DOC_DR] ,people.[VS_FORM] ,"                 \
    "people.[TRUESS] ,people.[MVDVALID] ,people.[MVDINVALIDREASON] ,people.[LPU_SP1] ,"                   \
    "people.[LPUDT1] ,people.[LPUDX1] ,people.[LPUAUTO1] ,people.[LPU_SP2] ,people.[LPUDT2] ,"           \
    "people.[LPUDX2] ,people.[LPUAUTO2] ,people.[LPU_SP3] ,people.[LPUDT3] ,people.[LPUDX3] ,"           \
    "people.[LPUAUTO3] ,people.[OIP] ,people.[DOC_OKSM]"

// The tail keeps one policy per person. row_number orders each person's policies by stop date,
// with a missing one sorting as latest through isnull, then by poltp descending, and only r = 1
// survives. Its five %s are four dates and then the insurer, bound in that order by fullSelect and
// fullCount.
#define KFILE_FULL_TAIL                                                                                     \
    ", row_number () over ( partition by polis.pid order by isnull(polis.dstop,'21000101') desc , "        \
    "polis.poltp desc) r FROM [SRZ].[dbo].[POLIS],srz.dbo.people  where polis.pid=srz.dbo.people.id and "  \
    "(isnull(polis.dstop,'21000101')>= '%s') and (isnull(people.ds,'21000101')>= '%s')  and "              \
    "(left(polis.okato,2) = 06)and (polis.poltp in (2) or isnull(polis.dend, '21000101') >= '%s') and "    \
    "polis.dbeg <= '%s'and polis.Q='%s') t where r = 1"

// Both statements share the columns and the tail, so the count is exactly the number of rows the
// select yields; writeHead needs it before the first record.
constexpr const char kFullSelect[] = "select * from(SELECT " KFILE_FULL_COLUMNS KFILE_FULL_TAIL " ";
constexpr const char kFullCount[] = "select count(*) as count from(SELECT " KFILE_FULL_COLUMNS KFILE_FULL_TAIL "  ";

// Unlike the full statements, this one keeps every matching policy of the person as its own
// distinct row, and it also filters on st, poltp and the dates. Its six %s are four dates, the
// insurer and the ENP, bound by listSelect.
constexpr const char kListSelect[] =
    "SELECT distinct people.[ID] ,polis.[PID] ,polis.[Q], polis.[DBEG] ,polis.[DEND] ,polis.[dstop] ,"
    "polis.[dstop_cs], polis.OKATO as TER_ST,polis.OKATO as POKATO ,polis.poltp,polis.polvid ,"
    "people.[FAM] ,people.[IM] ,people.[OT] ,people.[W] ,people.[DOST] ,people.[DR] ,people.[DRA] ,"
    "people.[DRT] ,people.[MR] ,people.[DS] ,people.[SS] ,people.[DOCTP] ,people.[DOCS] ,"
    "people.[DOCN] ,people.[DOCDT] ,people.[DOCORG] ,people.[DOCEND] ,people.[RDOCTP] ,"
    "people.[RDOCS] ,people.[RDOCN] ,people.[RDOCDT] ,people.[RDOCORG] ,people.[RDOCEND] ,"
    "people.[BIRTH_OKSM] ,people.[CN] ,people.[SUBJ] ,people.[RN] ,people.[INDX] ,people.[RNNAME] ,"
    "people.[CITY] ,people.[NP] ,people.[UL] ,people.[DOM] ,people.[KOR] ,people.[KV] ,people.[DMJ] ,"
    "people.[BOMJ] ,people.[KATEG] ,people.[PSUBJ] ,people.[PRN] ,people.[PINDX] ,people.[PRNNAME] ,"
    "people.[PCITY] ,people.[PNP] ,people.[PUL] ,people.[PDOM] ,people.[PKOR] ,people.[PKV] ,"
    "people.[PDMJ] ,people.[EMAIL] ,people.[PHONE] ,people.[ENP] ,people.[Q] ,people.[QOGRN] ,"
    "people.[PRZ] ,people.[OPDOC] ,people.[SPOL] ,people.[NPOL] ,people.[OKATO] ,people.[DHPOL] ,"
    "people.[DBEG] ,people.[DEND] ,people.[DSTOP] ,people.[DSTOP_CS] ,people.[DVIZ] ,people.[DZ] ,"
    "people.[METH] ,people.[POLISID] ,people.[RSTOP] ,people.[LPU] ,people.[LPUWK] ,people.[LPUST] ,"
    "people.[LPUUCH] ,people.[LPUAUTO] ,people.[LPUDT] ,people.[LPUDX] ,people.[SP] ,people.[KT] ,"
    "people.[OKVED] ,people.[KLADRS] ,people.[ERP] ,people.[PETITION] ,people.[FIOPR] ,"
    "people.[CONTACT] ,people.[ZFAM] ,people.[ZIM] ,people.[ZOT] ,people.[ZT] ,people.[ZDR] ,"
    "people.[ZMR] ,people.[ZDOCTP] ,people.[ZDOCS] ,people.[ZDOCN] ,people.[ZDOCDT] ,"
    "people.[ZDOCORG] ,people.[ZADDR] ,people.[ZPHONE] ,people.[PTYPE] ,people.[NORD] ,"
    "people.[DORD] ,people.[OLDENP] ,people.[KLADRG] ,people.[KLADRP] ,people.[ID] ,people.[PID] ,"
    "people.[ZID] ,people.[BID] ,people.[MID] ,people.[DEDIT] ,people.[DERP] ,people.[UNEMP] ,"
    "people.[OTHER] ,people.[DAKT] ,people.[NAKT] ,people.[TAKT] ,people.[ZENP] ,people.[DENP] ,"
    "people.[ZERR] ,people.[DZP1] ,people.[ZP1REPL] ,people.[EXTID] ,people.[FAME] ,people.[IME] ,"
    "people.[OTE] ,people.[SSOLD] ,people.[OPSMO] ,people.[OPPOL] ,people.[POLPR] ,people.[POLVID] ,"
    "people.[PFRSS] ,people.[DEL] ,people.[TENP] ,people.[SENP] ,people.[FORCE] ,people.[PZ_SCAN] ,"
    "people.[ISEXPORTED] ,people.[EXPORTERROR] ,people.[REMARK] ,people.[FIAS_AOID] ,"
    "people.[FIAS_HOUSEID] ,people.[PFIAS_AOID] ,people.[PFIAS_HOUSEID] ,people.[LPUERR] ,"
    "people.[LPUDSEND] ,people.[LPUDT_DOC] ,people.[LPUDT_FEL] ,people.[SS_DOCTOR] ,"
    "people.[SS_FELDSHER] ,people.[LPU_CONF] ,people.[ERR_M] ,people.[ERR_G] ,people.[LPUTYPE] ,"
    "people.[FIAS_AOGUID] ,people.[FIAS_HOUSEGUID] ,people.[PFIAS_AOGUID] ,people.[PFIAS_HOUSEGUID] ,"
    "people.[LPUSTDT] ,people.[LPUSTDX] ,people.[LPUSTTYPE] ,people.[PRIK_SUBJ_DR] ,people.[LPU_DR] ,"
    "people.[LPUDT_DR] ,people.[SS_DOCTOR_DR] ,people.[LPUDT_DOC_DR] ,people.[VS_FORM] ,"
    "people.[TRUESS] ,people.[MVDVALID] ,people.[MVDINVALIDREASON] ,people.[LPU_SP1] ,"
    "people.[LPUDT1] ,people.[LPUDX1] ,people.[LPUAUTO1] ,people.[LPU_SP2] ,people.[LPUDT2] ,"
    "people.[LPUDX2] ,people.[LPUAUTO2] ,people.[LPU_SP3] ,people.[LPUDT3] ,people.[LPUDX3] ,"
    "people.[LPUAUTO3] ,people.[OIP] ,people.[DOC_OKSM]"
    " FROM [SRZ].[dbo].[POLIS],srz.dbo.people where polis.pid=srz.dbo.people.id and (isnull(polis.st,0) <>2)"
    "and (isnull(polis.dstop,'21000101')>=convert(datetime,'%s')) and (isnull(people.ds,'21000101')>= "
    "convert(datetime,'%s'))  and (left(polis.okato,2) = 06)and (polis.poltp in (1,2) or "
    "isnull(polis.dend,'21000101')>=convert(datetime,'%s')) and (polis.poltp in( 2,3,4,5 ) or (polis.poltp=1 "
    "and (isnull(polis.dend,'21000101')>'20101231')))  and polis.dbeg<=convert(datetime,'%s') and "
    "polis.Q='%s' and people.enp='%s' ";

#undef KFILE_FULL_COLUMNS
#undef KFILE_FULL_TAIL

// Day, month and year as two, two and four digits; this is the text form bound next to each date.
std::string dayFirst(const QDate& date)
{
    return date.toString(QStringLiteral("dd.MM.yyyy")).toStdString();
}

// ---- record layout

// The columns a record reads; a field names its column by its place here.
enum Col {
    // The order of Col must match kColumnNames entry by entry; cCount is both the number of
    // columns and the array size.
    cPID, cCN, cDR, cFAM, cIM, cOT, cPHONE, cSS, cUNEMP, cID, cW,
    cDOCDT, cDOCN, cDOCS, cDOCTP, cMR, cDOCORG,
    cBOMJ, cDOM, cDMJ, cFIAS_AOID, cFIAS_HOUSEID, cINDX, cKOR, cKV, cNP, cOKATO, cSUBJ, cUL,
    cPDOM, cPFIAS_AOID, cPFIAS_HOUSEID, cPINDX, cPKOR, cPKV, cPNP, cPOKATO, cPRNNAME, cPSUBJ, cPUL,
    cDVIZ, cMETH, cPETITION, cPOLVID,
    cENP, cERP, cQOGRN, cTER_ST,
    cDBEG, cDEND, cDSTOP, cNPOL, cSPOL, cOPDOC,
    cPRZ,
    cCount
};

const char* const kColumnNames[cCount] = {
    "PID", "CN", "DR", "FAM", "IM", "OT", "PHONE", "SS", "UNEMP", "ID", "W",
    "DOCDT", "DOCN", "DOCS", "DOCTP", "MR", "DOCORG",
    "BOMJ", "DOM", "DMJ", "FIAS_AOID", "FIAS_HOUSEID", "INDX", "KOR", "KV", "NP", "OKATO", "SUBJ", "UL",
    "PDOM", "PFIAS_AOID", "PFIAS_HOUSEID", "PINDX", "PKOR", "PKV", "PNP", "POKATO", "PRNNAME", "PSUBJ", "PUL",
    "DVIZ", "METH", "PETITION", "POLVID",
    "ENP", "ERP", "QOGRN", "TER_ST",
    "DBEG", "DEND", "DSTOP", "NPOL", "SPOL", "OPDOC",
    "PRZ",
};

// Literal form of a field for the initializer lists in makeLayout; Field holds the same data with
// the attribute as a QString, converted once.
struct FieldDef {
    const char* attribute;
    Col column;
    bool date;
};

struct Field {
    QString attribute;
    Col column;
    bool date;
};

// An element with its attributes in their order; "open" elements hold the
// next one (INSURANCE holds POLIS), the others are empty.
struct Element {
    QString name;
    bool open;
    std::vector<Field> fields;
};

Element element(const char* name, bool open, std::initializer_list<FieldDef> defs)
{
    Element e{QString::fromLatin1(name), open, {}};
    for (const FieldDef& d : defs)
        e.fields.push_back({QString::fromLatin1(d.attribute), d.column, d.date});
    return e;
}

// Builds the order of elements and attributes in a REC. Only ByList has VIZIT, and its INSURANCE
// carries OGRNSMO where Full carries ERP. Open elements stay open until the record ends, so POLIS
// lands inside INSURANCE, and an element added after them would land inside POLIS.
std::vector<Element> makeLayout(Variant variant)
{
    const bool list = variant == Variant::ByList;
    std::vector<Element> layout;
    layout.push_back(element("PERSON", false,
                             {{"CN", cCN, false}, {"DR", cDR, true}, {"FAM", cFAM, false}, {"IM", cIM, false},
                              {"OT", cOT, false}, {"PHONE", cPHONE, false}, {"SS", cSS, false},
                              {"UNEMPLOYED", cUNEMP, false}, {"ID", cID, false}, {"W", cW, false}}));
    layout.push_back(element("DOC", false,
                             {{"DOCDATE", cDOCDT, true}, {"DOCNUM", cDOCN, false}, {"DOCSER", cDOCS, false},
                              {"DOCTYPE", cDOCTP, false}, {"MR", cMR, false}, {"NAME_VP", cDOCORG, false}}));
    layout.push_back(element("ADDRES_G", false,
                             {{"BOMG", cBOMJ, false}, {"DOM", cDOM, false}, {"DREG", cDMJ, true},
                              {"FIAS_AOID", cFIAS_AOID, false}, {"FIAS_HOUSEID", cFIAS_HOUSEID, false},
                              {"INDX", cINDX, false}, {"KORP", cKOR, false}, {"KV", cKV, false},
                              {"NPNAME", cNP, false}, {"OKATO", cOKATO, false}, {"SUBJ", cSUBJ, false},
                              {"UL", cUL, false}}));
    layout.push_back(element("ADDRESS_P", false,
                             {{"DOM", cPDOM, false}, {"FIAS_AOID", cPFIAS_AOID, false},
                              {"FIAS_HOUSEID", cPFIAS_HOUSEID, false}, {"INDX", cPINDX, false},
                              {"KORP", cPKOR, false}, {"KV", cPKV, false}, {"NPNAME", cPNP, false},
                              {"OKATO", cPOKATO, false}, {"RNNAME", cPRNNAME, false}, {"SUBJ", cPSUBJ, false},
                              {"UL", cPUL, false}}));
    if (list)
        layout.push_back(element("VIZIT", false,
                                 {{"DVIZIT", cDVIZ, true}, {"METHOD", cMETH, false}, {"PETITION", cPETITION, false},
                                  {"FPOLIS", cPOLVID, false}}));
    if (list)
        layout.push_back(element("INSURANCE", true,
                                 {{"ENP", cENP, false}, {"OGRNSMO", cQOGRN, false}, {"TER_ST", cTER_ST, false}}));
    else
        layout.push_back(element("INSURANCE", true,
                                 {{"ENP", cENP, false}, {"ERP", cERP, false}, {"TER_ST", cTER_ST, false}}));
    layout.push_back(element("POLIS", true,
                             {{"DBEG", cDBEG, true}, {"DEND", cDEND, true}, {"DSTOP", cDSTOP, true},
                              {"NPOLIS", cNPOL, false}, {"SPOLIS", cSPOL, false}, {"VPOLIS", cOPDOC, false}}));
    return layout;
}

// Each layout is built once, on first use, in a function-local static, so the returned references
// stay valid for the rest of the program.
const std::vector<Element>& layoutOf(Variant variant)
{
    static const std::vector<Element> full = makeLayout(Variant::Full);
    static const std::vector<Element> list = makeLayout(Variant::ByList);
    return variant == Variant::ByList ? list : full;
}

const QString kRec = QStringLiteral("REC");
const QString kId = QStringLiteral("ID");
const QString kReason = QStringLiteral("REASON");
const QString kRoot = QStringLiteral("RECLIST");

// Calls the hooks at the start and then at most every intervalMs.
class Ticker
{
public:
    // Keeps a reference to hooks, so the hooks must outlive the Ticker.
    explicit Ticker(const Hooks& hooks)
        : m_hooks(hooks)
    {
    }
    // Progress to value; true when the run is to stop.
    bool tick(int value)
    {
        // The first tick always reports. Later ones report only once intervalMs has passed, or
        // every time when intervalMs is 0 or less. With 200 ms, ticks at 0, 50 and 250 ms report
        // at 0 and 250, while the one at 50 returns false without asking stopRequested.
        if (m_started && m_hooks.intervalMs > 0 && m_timer.elapsed() < m_hooks.intervalMs)
            return false;
        m_started = true;
        m_timer.restart();
        if (m_hooks.progress)
            m_hooks.progress(value);
        return m_hooks.stopRequested && m_hooks.stopRequested();
    }

private:
    const Hooks& m_hooks;
    QElapsedTimer m_timer;
    bool m_started = false;
};

// Clamps a 64-bit count into an int for progress: -5 gives 0, and 3000000000 gives 2147483647.
int clampInt(qint64 n) { return int(std::min<qint64>(std::max<qint64>(n, 0), INT_MAX)); }

Outcome failed(const QString& text)
{
    Outcome o;
    o.status = Outcome::Failed;
    o.text = text;
    return o;
}

Outcome stopped()
{
    DayLog::line("K-file export stopped: no file written");
    Outcome o;
    o.status = Outcome::Stopped;
    return o;
}

QString cannotWrite(const QString& name, const QString& reason)
{
    return QStringLiteral("Cannot write file %1: %2").arg(name, reason);
}

// A failed statement: its database text, in the log and for the message.
Outcome queryFailed(const QString& databaseText)
{
    DayLog::line(databaseText);
    return failed(QStringLiteral("K-file query failed \n %1 \n no K file written").arg(databaseText));
}

} // namespace

// True when Normalize::isDigitCode accepts code with a length of 5.
bool isInsurerCode(const std::string& code)
{
    return Normalize::isDigitCode(code, 5);
}

// The same date is bound four times, as a QDate and as its dd.MM.yyyy text, and then the insurer,
// matching the order of the %s in the statement.
BoundStatement fullSelect(const QDate& date, const std::string& insurer)
{
    const std::string d = dayFirst(date);
    BoundStatement st(kFullSelect);
    st.date(date, d).date(date, d).date(date, d).date(date, d).text(insurer);
    return st;
}

BoundStatement fullCount(const QDate& date, const std::string& insurer)
{
    const std::string d = dayFirst(date);
    BoundStatement st(kFullCount);
    st.date(date, d).date(date, d).date(date, d).date(date, d).text(insurer);
    return st;
}

// As fullSelect, with the ENP bound sixth for the list statement's last %s.
BoundStatement listSelect(const QDate& date, const std::string& insurer, const std::string& enp)
{
    const std::string d = dayFirst(date);
    BoundStatement st(kListSelect);
    st.date(date, d).date(date, d).date(date, d).date(date, d).text(insurer).text(enp);
    return st;
}

// Year and month go in as plain numbers, with no leading zero on the month.
QString fullFileName(const std::string& insurer, const QDate& date)
{
    return QStringLiteral("K_%1_%2_%3.xml").arg(QString::fromStdString(insurer)).arg(date.year()).arg(date.month());
}

// Replaces '/' and NUL in the PRZ with '_' so the result stays one file name in the current
// folder. Month, year and day follow with no padding or separators: insurer 12345, PRZ "7/7" and
// day 5 of month 3 give K12345_7_7_3, then the year, then 5.xml.
QString listFileName(const std::string& insurer, const std::string& prz, const QDate& date)
{
    QString p = QString::fromUtf8(prz.data(), int(prz.size()));
    p.replace(QLatin1Char('/'), QLatin1Char('_'));
    p.replace(QChar(0), QLatin1Char('_'));
    return QStringLiteral("K%1_%2_%3%4%5.xml")
        .arg(QString::fromStdString(insurer), p)
        .arg(date.month())
        .arg(date.year())
        .arg(date.day());
}

// Drops the last four characters, the ".xml" that both name builders end with.
QString baseName(const QString& fileName)
{
    return fileName.left(fileName.size() - 4);
}

// ---- records

Columns::Columns(const std::function<int(const char*)>& indexOf)
{
    // Looks up each of the cCount names in kColumnNames once through indexOf and keeps the results
    // by Col. The PRZ column's index is also kept separately for prz().
    m_index.resize(cCount);
    for (int c = 0; c < cCount; ++c)
        m_index[c] = indexOf(kColumnNames[c]);
    m_prz = m_index[cPRZ];
}

namespace {

// "yyyy-MM-dd" at the start of s, a real day: taken as it stands.
bool startsWithIsoDay(const QString& s)
{
    // Needs ten leading characters, with '-' at positions 4 and 7 and digits everywhere else.
    // QDate then rejects days that do not exist, such as month 13 or day 31 of month 4.
    if (s.size() < 10 || s.at(4) != QLatin1Char('-') || s.at(7) != QLatin1Char('-'))
        return false;
    int n[3] = {0, 0, 0};
    const int from[3] = {0, 5, 8}, to[3] = {4, 7, 10};
    for (int part = 0; part < 3; ++part)
        for (int i = from[part]; i < to[part]; ++i) {
            const ushort c = s.at(i).unicode();
            if (c < '0' || c > '9')
                return false;
            n[part] = n[part] * 10 + (c - '0');
        }
    return QDate(n[0], n[1], n[2]).isValid();
}

} // namespace

// A string that is exactly an ISO day, or one followed by ' ' or 'T' and a time, gives its first
// ten characters unchanged. Anything else goes through SqlValue::asDate and becomes ISO text, or
// empty text when no valid day comes out.
QString dateValue(const QVariant& v)
{
    if (v.userType() == QMetaType::QString) {
        // The common case: the driver hands dates over as ISO text.
        const QString s = v.toString();
        if (startsWithIsoDay(s) && (s.size() == 10 || s.at(10) == QLatin1Char(' ') || s.at(10) == QLatin1Char('T')))
            return s.size() == 10 ? s : s.left(10);
    }
    const QDate d = SqlValue::asDate(v);
    return d.isValid() ? d.toString(Qt::ISODate) : QString();
}

QString textValue(const QVariant& v)
{
    // Null gives empty text; any other value becomes text made safe for XML by
    // XmlText::xmlSafeText.
    return v.isNull() ? QString() : XmlText::xmlSafeText(v.toString());
}

// The reason is made XML-safe once here and written unchanged into every ByList record.
RecordWriter::RecordWriter(Variant variant, const Columns& columns, const QString& reason)
    : m_variant(variant)
    , m_columns(columns)
    , m_reason(XmlText::xmlSafeText(reason))
{
}

// Writes one REC: ID from the PID column, REASON for ByList only, then each layout element with
// its attributes read through index. open counts REC plus each open element, so REC, INSURANCE and
// POLIS are closed with three end tags. An empty element keeps taking attributes until the next
// element starts, which is why its fields are written right after it.
void RecordWriter::writeImpl(QXmlStreamWriter& xml, ValueFn value, const void* row) const
{
    const std::vector<int>& index = m_columns.m_index;
    xml.writeStartElement(kRec);
    xml.writeAttribute(kId, textValue(value(row, index[cPID])));
    if (m_variant == Variant::ByList)
        xml.writeAttribute(kReason, m_reason);
    int open = 1;
    for (const Element& e : layoutOf(m_variant)) {
        if (e.open) {
            xml.writeStartElement(e.name);
            ++open;
        } else {
            xml.writeEmptyElement(e.name);
        }
        for (const Field& f : e.fields) {
            const QVariant v = value(row, index[f.column]);
            xml.writeAttribute(f.attribute, f.date ? dateValue(v) : textValue(v));
        }
    }
    while (open-- > 0)
        xml.writeEndElement();
}

// UTF-8 output; the indent of 4 only shows when formatting is on.
void setUp(QXmlStreamWriter& xml, bool formatting)
{
    xml.setCodec("UTF-8");
    xml.setAutoFormatting(formatting);
    xml.setAutoFormattingIndent(4);
}

// Leaves RECLIST open for the records. NRECORDS is written here, before any record, so the count
// must be known in advance: from the count statement in the full export, and from the finished
// body in the export by list.
void writeHead(QXmlStreamWriter& xml, Variant variant, const Header& header)
{
    xml.writeStartDocument();
    xml.writeStartElement(kRoot);
    xml.writeAttribute(QStringLiteral("FILENAME"), XmlText::xmlSafeText(header.fileName));
    xml.writeAttribute(QStringLiteral("VERS"), QStringLiteral("2.0"));
    xml.writeAttribute(QStringLiteral("SMOCOD"), XmlText::xmlSafeText(header.insurer));
    xml.writeAttribute(QStringLiteral("NRECORDS"), QString::number(header.records));
    if (variant == Variant::ByList)
        xml.writeAttribute(QStringLiteral("PRZCOD"), XmlText::xmlSafeText(header.prz));
}

// ---- the full export

Outcome writeFull(QIODevice& out, SqlRun& rows, const Header& header, bool formatting, const Hooks& hooks)
{
    QXmlStreamWriter xml(&out);
    setUp(xml, formatting);
    writeHead(xml, Variant::Full, header);

    // Indices are resolved once from the result's column names, before any row is read.
    const Columns columns([&rows](const char* name) { return rows.column(name); });
    const RecordWriter records(Variant::Full, columns);
    const auto writeFailed = [&out, &header] {
        const QString text = cannotWrite(header.fileName + QStringLiteral(".xml"), out.errorString());
        DayLog::line(text);
        return failed(text);
    };
    if (xml.hasError())
        return writeFailed();
    Ticker ticker(hooks);
    qint64 written = 0;
    while (rows.next()) {
        // Progress is the number of rows written so far; a stop leaves before the current row is
        // written.
        if (ticker.tick(clampInt(written)))
            return stopped();
        records.write(xml, rows);
        ++written;
        // Checked after every record, so a full disk ends the run without reading the remaining
        // rows.
        if (xml.hasError())
            return writeFailed();
    }
    // An error while fetching ends the loop just as the last row would, so it is caught here.
    if (!rows.ok())
        return queryFailed(rows.errorText());
    xml.writeEndDocument();
    if (xml.hasError())
        return writeFailed();
    Outcome o;
    // The full export writes one file, so there is one count.
    o.counts.push_back(written);
    return o;
}

// Runs the count, then the select, then streams into a QSaveFile. A stop or failure cancels the
// save file, so an existing file with that name stays as it was.
Outcome exportFull(const FullInput& input, const Hooks& hooks)
{
    const BoundStatement select = fullSelect(input.date, input.insurer);
    const BoundStatement count = fullCount(input.date, input.insurer);

    // This block ends the count's SqlRun before the select starts.
    qint64 records = 0;
    {
        SqlRun run(input.db, count);
        DayLog::line(count.pasted());
        // When no count row comes back, records stays 0, and that value goes into NRECORDS.
        if (run.ok() && run.next())
            records = run.value(run.column("count")).toLongLong();
        if (!run.ok())
            return queryFailed(run.errorText());
    }
    DayLog::line(select.pasted());
    SqlRun rows(input.db, select);
    if (!rows.ok())
        return queryFailed(rows.errorText());

    const QString name = fullFileName(input.insurer, input.date);
    QSaveFile file(name);
    if (!file.open(QIODevice::WriteOnly)) {
        const QString text = cannotWrite(name, file.errorString());
        DayLog::line(text);
        return failed(text);
    }
    // The count is logged and becomes the bar's maximum only after the file has been opened.
    DayLog::line("Query count:" + std::to_string(records));
    if (hooks.setMaximum)
        hooks.setMaximum(clampInt(records));

    Header header;
    header.fileName = baseName(name);
    header.insurer = QString::fromStdString(input.insurer);
    header.records = records;
    Outcome o = writeFull(file, rows, header, input.formatting, hooks);
    if (o.status != Outcome::Done) {
        file.cancelWriting();
        return o;
    }
    if (!commitSaveFile(file)) {
        const QString text = cannotWrite(name, file.errorString());
        DayLog::line(text);
        return failed(text);
    }
    o.files << name;
    return o;
}

// ---- the export by list

bool assembleListFile(QIODevice& out, const Header& header, bool formatting, QIODevice& body)
{
    // The head is written by its own writer into a buffer, and the block ends that writer before
    // head is used. The writer leaves the RECLIST start tag open for more attributes, so head ends
    // inside it. The body, written without a document start, opens with the bare "<RECLIST";
    // removing those eight bytes lets the body's '>' and records continue the head's tag.
    QByteArray head;
    {
        QBuffer buffer(&head);
        buffer.open(QIODevice::WriteOnly);
        QXmlStreamWriter xml(&buffer);
        setUp(xml, formatting);
        writeHead(xml, Variant::ByList, header);
    }
    // The body begins with its own bare root start tag, which the head's
    // takes the place of.
    if (!body.seek(0))
        return false;
    const QByteArray bareRoot = "<RECLIST";
    // The first 64 bytes must hold "<RECLIST" with nothing but whitespace before it; otherwise the
    // body is refused.
    QByteArray start = body.read(64);
    const int at = start.indexOf(bareRoot);
    if (at < 0 || !start.left(at).trimmed().isEmpty())
        return false;
    if (out.write(head) != head.size())
        return false;
    start = start.mid(at + bareRoot.size());
    if (out.write(start) != start.size())
        return false;
    // Copies the rest in 65536-byte chunks; an empty read before the end counts as a failure.
    while (!body.atEnd()) {
        const QByteArray chunk = body.read(1 << 16);
        if (chunk.isEmpty())
            return false;
        if (out.write(chunk) != chunk.size())
            return false;
    }
    return true;
}

namespace {

// The columns that tell one person and policy from another in the rows of
// the export by list: the person, and every column of his policy.
const char* const kPolicyKey[] = {"ID",    "PID",      "Q",      "DBEG",  "DEND",
                                  "DSTOP", "DSTOP_CS", "TER_ST", "POLTP", "POLVID"};

// The key of the current row over those columns; null and empty differ.
QString policyKey(const SqlRun& rows, const std::vector<int>& index)
{
    // Each value goes in as its length, ':' and its text, and a null value or a missing column
    // (index below 0) goes in as '-'. So ("1", "23") gives 1:12:23, ("12", "3") gives 2:121:3, and
    // the text "-" gives 1:-, which differs from null.
    QString key;
    for (int i : index) {
        const QVariant v = i < 0 ? QVariant() : rows.value(i);
        if (v.isNull()) {
            key += QLatin1Char('-');
            continue;
        }
        const QString text = v.toString();
        key += QString::number(text.size()) + QLatin1Char(':') + text;
    }
    return key;
}

// One PRZ's file while the run lasts: its records go to a temporary body;
// the file itself is open (so that one that cannot be created is known at
// once) and written whole at the end.
struct PrzFile {
    QString name;
    QString prz;
    std::unique_ptr<QSaveFile> file;
    std::unique_ptr<QTemporaryFile> body;
    std::unique_ptr<QXmlStreamWriter> xml;
    // The number of records written to body, which later becomes the file's NRECORDS.
    qint64 records = 0;
};

} // namespace

// Runs listSelect once for each ENP of the list, in order. Rows for a person and policy already
// written are skipped, and the rest go into the body of their PRZ's file, which is created on the
// first row of that PRZ. After all lines, each file gets its head and body, and only then are the
// files committed. Query, creation and write failures return at once, before anything is
// committed.
Outcome exportByList(const ListInput& input, const Hooks& hooks)
{
    const qint64 lines = qint64(input.enps.size());
    // Keyed by the PRZ text, so files are finished and committed in sorted PRZ order.
    std::map<std::string, PrzFile> files;
    OutputNames names; // the files' names, each with its PRZ
    std::unique_ptr<Columns> columns;
    std::unique_ptr<RecordWriter> records;
    std::vector<int> keyIndex;
    // Holds the policyKey of every row written so far, across all PRZ files.
    QSet<QString> written; // the persons and policies already in a file
    int notFound = 0;
    const QString reason = QString::fromStdString(input.reason);
    Ticker ticker(hooks);
    DayLog::line("Query count:" + std::to_string(lines));
    if (hooks.setMaximum)
        hooks.setMaximum(clampInt(lines));

    for (size_t line = 0; line < input.enps.size(); ++line) {
        // Progress is the index of the list line being queried.
        if (ticker.tick(int(line)))
            return stopped();
        const BoundStatement statement = listSelect(input.date, input.insurer, input.enps[line]);
        DayLog::line(statement.pasted());
        SqlRun rows(input.db, statement);
        if (!rows.ok())
            return queryFailed(rows.errorText());
        bool found = false;
        while (rows.next()) {
            found = true;
            if (ticker.tick(int(line)))
                return stopped();
            // Columns, the writer and the key indices are set up from the first row that arrives;
            // lines that find nobody set up nothing.
            if (!columns) {
                // Every statement has the same columns.
                columns = std::make_unique<Columns>([&rows](const char* name) { return rows.column(name); });
                records = std::make_unique<RecordWriter>(Variant::ByList, *columns, reason);
                for (const char* name : kPolicyKey)
                    keyIndex.push_back(rows.column(name));
            }
            // A list value named twice, or two that find the same person.
            const QString key = policyKey(rows, keyIndex);
            // A skipped row still counts as found for this line.
            if (written.contains(key))
                continue;
            written.insert(key);
            // SqlValue::text gives the PRZ as a std::string, which is the key in files.
            const std::string prz = SqlValue::text(rows.value(columns->prz()));
            auto it = files.find(prz);
            if (it == files.end()) {
                PrzFile f;
                f.name = listFileName(input.insurer, prz, input.date);
                f.prz = QString::fromStdString(prz);
                // "7/7" and "7_7" name the same file, and so do "9a" and
                // "9A" on a share that ignores letter case: writing both
                // would let the second replace the first.
                if (const std::optional<QString> other = names.takenBy(f.name)) {
                    const QString text = cannotWrite(
                        f.name, QStringLiteral("registration points \"%1\" and \"%2\" give the same file name")
                                    .arg(*other, f.prz));
                    DayLog::line(text);
                    return failed(text);
                }
                names.take(f.name, f.prz);
                f.file = std::make_unique<QSaveFile>(f.name);
                if (!f.file->open(QIODevice::WriteOnly)) {
                    const QString text = cannotWrite(f.name, f.file->errorString());
                    DayLog::line(text);
                    return failed(text);
                }
                // Records go to a temporary file because NRECORDS, which comes first in the file,
                // is known only after the last line.
                f.body = std::make_unique<QTemporaryFile>();
                if (!f.body->open()) {
                    const QString text = cannotWrite(f.name, f.body->errorString());
                    DayLog::line(text);
                    return failed(text);
                }
                f.xml = std::make_unique<QXmlStreamWriter>(f.body.get());
                setUp(*f.xml, input.formatting);
                // Writes only the bare root start tag, with no XML declaration, which
                // assembleListFile replaces with the head.
                f.xml->writeStartElement(kRoot);
                DayLog::line("Query count:" + std::to_string(lines));
                if (hooks.setMaximum)
                    hooks.setMaximum(clampInt(lines));
                // Moving f keeps the writer's device valid, since body lives on the heap behind
                // its unique_ptr.
                it = files.emplace(prz, std::move(f)).first;
            }
            PrzFile& f = it->second;
            records->write(*f.xml, rows);
            ++f.records;
            if (f.xml->hasError()) {
                // The writer's error is reported with the body's error text.
                const QString text = cannotWrite(f.name, f.body->errorString());
                DayLog::line(text);
                return failed(text);
            }
        }
        if (!rows.ok())
            return queryFailed(rows.errorText());
        // A line whose statement returned no rows counts toward notFound and is logged with its
        // value.
        if (!found) {
            ++notFound;
            DayLog::line("K-file export by list: nobody found for " + input.enps[line]);
        }
    }

    // Every file is written whole before any replaces an earlier one.
    for (auto& entry : files) {
        PrzFile& f = entry.second;
        // Closes RECLIST in the body.
        f.xml->writeEndDocument();
        Header header;
        header.fileName = baseName(f.name);
        header.insurer = QString::fromStdString(input.insurer);
        header.records = f.records;
        header.prz = f.prz;
        // The body is flushed before assembleListFile seeks to its start and reads it back.
        const bool ok = !f.xml->hasError() && f.body->flush() &&
                        assembleListFile(*f.file, header, input.formatting, *f.body) && f.file->flush();
        if (!ok) {
            // Uses the save file's error text when it has one, and the body's otherwise.
            QString reason = f.file->error() != QFileDevice::NoError ? f.file->errorString() : f.body->errorString();
            const QString text = cannotWrite(f.name, reason);
            DayLog::line(text);
            return failed(text);
        }
    }
    Outcome o;
    o.notFound = notFound;
    for (auto& entry : files) {
        PrzFile& f = entry.second;
        // A failed commit does not stop the others: the outcome becomes Failed with the last
        // failure's text, and only committed files appear in files and counts.
        if (!commitSaveFile(*f.file)) {
            const QString text = cannotWrite(f.name, f.file->errorString());
            DayLog::line(text);
            o.status = Outcome::Failed;
            o.text = text;
            continue;
        }
        o.files << f.name;
        o.counts.push_back(f.records);
    }
    return o;
}

} // namespace KFile
