// The SQL Server substitute: the T-SQL rewriter, the "QODBC" stand-in driver
// and the sample register. Every register and cases statement the program
// sends is run here against the fixture schema, with the rows SQL Server would
// return for the sample data.

#include "model/clock.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"
#include "support/tsqltranslate.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Clock::setFixed pins this day, and the sample register is built around it, so every date the
// rows below expect is relative to it.
const QDate kToday(2025, 1, 6);
// The same day in the day-first dotted form (SQL Server style 104), as the K statements put it
// into their literals.
const QString kToday104 = QStringLiteral("06.01.2025");

// The person columns of the K files, in order (the register's own list).
const char* const kPersonColumns =
    "FAM, IM, OT, W, DOST, DR, DRA, DRT, MR, DS, SS, DOCTP, DOCS, DOCN, DOCDT, DOCORG, DOCEND, RDOCTP, RDOCS, RDOCN, "
    "RDOCDT, RDOCORG, RDOCEND, BIRTH_OKSM, CN, SUBJ, RN, INDX, RNNAME, CITY, NP, UL, DOM, KOR, KV, DMJ, BOMJ, KATEG, "
    "PSUBJ, PRN, PINDX, PRNNAME, PCITY, PNP, PUL, PDOM, PKOR, PKV, PDMJ, EMAIL, PHONE, ENP, QOGRN, PRZ, OPDOC, SPOL, "
    "NPOL, OKATO, DHPOL, DBEG, DEND, DSTOP, DSTOP_CS, DVIZ, DZ, METH, POLISID, RSTOP, LPU, LPUWK, LPUST, LPUUCH, "
    "LPUAUTO, LPUDT, LPUDX, SP, KT, OKVED, KLADRS, ERP, PETITION, FIOPR, CONTACT, ZFAM, ZIM, ZOT, ZT, ZDR, ZMR, ZDOCTP, "
    "ZDOCS, ZDOCN, ZDOCDT, ZDOCORG, ZADDR, ZPHONE, PTYPE, NORD, DORD, OLDENP, KLADRG, KLADRP, ID, ZID, BID, MID, DEDIT, "
    "DERP, UNEMP, OTHER, DAKT, NAKT, TAKT, ZENP, DENP, ZERR, DZP1, ZP1REPL, EXTID, FAME, IME, OTE, SSOLD, OPSMO, OPPOL, "
    "POLPR, PFRSS, DEL, TENP, SENP, FORCE, PZ_SCAN, ISEXPORTED, EXPORTERROR, REMARK, FIAS_AOID, FIAS_HOUSEID, "
    "PFIAS_AOID, PFIAS_HOUSEID, LPUERR, LPUDSEND, LPUDT_DOC, LPUDT_FEL, SS_DOCTOR, SS_FELDSHER, LPU_CONF, ERR_M, ERR_G, "
    "LPUTYPE, FIAS_AOGUID, FIAS_HOUSEGUID, PFIAS_AOGUID, PFIAS_HOUSEGUID, LPUSTDT, LPUSTDX, LPUSTTYPE, PRIK_SUBJ_DR, "
    "LPU_DR, LPUDT_DR, SS_DOCTOR_DR, LPUDT_DOC_DR, VS_FORM, TRUESS, MVDVALID, MVDINVALIDREASON, LPU_SP1, LPUDT1, "
    "LPUDX1, LPUAUTO1, LPU_SP2, LPUDT2, LPUDX2, LPUAUTO2, LPU_SP3, LPUDT3, LPUDX3, LPUAUTO3, OIP, DOC_OKSM";

// The list separates names with exactly ", ", so each entry is one bare column name.
QStringList personColumns() { return QString::fromLatin1(kPersonColumns).split(QStringLiteral(", ")); }

// The column list of the full K file.
QString kFullColumns()
{
    // These four are the policy's dates, so the full K form takes them from polis while every
    // other column comes from people. For example, "DBEG" becomes "polis.[DBEG]" and "FAM" becomes
    // "people.[FAM]".
    static const QStringList fromPolis{"DBEG", "DEND", "DSTOP", "DSTOP_CS"};
    QStringList cols;
    for (const QString& c : personColumns())
        cols << (fromPolis.contains(c) ? QStringLiteral("polis.[%1]") : QStringLiteral("people.[%1]")).arg(c);
    // The fixed head selects OKATO twice, under the aliases TER_ST and POKATO. The statements rows
    // expect both aliases to come back with the same value.
    return QStringLiteral("polis.[PID] ,polis.[Q] , polis.OKATO as TER_ST,polis.OKATO as POKATO ,polis.poltp,polis.polvid ,")
           + cols.join(QStringLiteral(" ,"));
}

QString kFullTail(const QString& date, const QString& smo)
{
    // row_number numbers each person's policies. The open ones come first, because a null dstop
    // counts as 2100-01-01, and a higher poltp wins ties. The outer "r = 1" then keeps one policy
    // per person. arg(date, smo) replaces every "%1", so all four date filters share one day. The
    // caller supplies the opening "select * from(SELECT", and this tail closes it with ") t".
    return QStringLiteral(
               ", row_number () over ( partition by polis.pid order by isnull(polis.dstop,'21000101') desc , "
               "polis.poltp desc) r FROM [SRZ].[dbo].[POLIS],srz.dbo.people  where polis.pid=srz.dbo.people.id and "
               "(isnull(polis.dstop,'21000101')>= '%1') and (isnull(people.ds,'21000101')>= '%1')  and "
               "(left(polis.okato,2) = 06)and (polis.poltp in (2) or isnull(polis.dend, '21000101') >= '%1') and "
               "polis.dbeg <= '%1'and polis.Q='%2') t where r = 1")
        .arg(date, smo);
}

// The K text of the export by list, with its own differences to the column list.
QString kListStatement(const QString& date, const QString& smo, const QString& enp)
{
    // Unlike the full form, the list form has no row_number. It also adds three people columns
    // right after ENP, ID and POLPR.
    QStringList cols;
    for (const QString& c : personColumns()) {
        cols << QStringLiteral("people.[%1]").arg(c);
        if (c == QLatin1String("ENP"))
            cols << QStringLiteral("people.[Q]");
        if (c == QLatin1String("ID"))
            cols << QStringLiteral("people.[PID]");
        if (c == QLatin1String("POLPR"))
            cols << QStringLiteral("people.[POLVID]");
    }
    // The list form leaves out policies with st = 2. It keeps type 1 only when its end is after
    // 2010-12-31. Every date goes through convert(datetime, ...), which the rewriter turns into
    // ISO text.
    return QStringLiteral("SELECT distinct people.[ID] ,polis.[PID] ,polis.[Q], polis.[DBEG] ,polis.[DEND] ,polis.[dstop] "
                          ",polis.[dstop_cs], polis.OKATO as TER_ST,polis.OKATO as POKATO ,polis.poltp,polis.polvid ,")
           + cols.join(QStringLiteral(" ,"))
           + QStringLiteral(
                 " FROM [SRZ].[dbo].[POLIS],srz.dbo.people where polis.pid=srz.dbo.people.id and (isnull(polis.st,0) "
                 "<>2)and (isnull(polis.dstop,'21000101')>=convert(datetime,'%1')) and (isnull(people.ds,'21000101')>= "
                 "convert(datetime,'%1'))  and (left(polis.okato,2) = 06)and (polis.poltp in (1,2) or "
                 "isnull(polis.dend,'21000101')>=convert(datetime,'%1')) and (polis.poltp in( 2,3,4,5 ) or "
                 "(polis.poltp=1 and (isnull(polis.dend,'21000101')>'20101231')))  and "
                 "polis.dbeg<=convert(datetime,'%1') and polis.Q='%2' and people.enp='%3' ")
                 .arg(date, smo, enp);
}

// The text ends in "where ", and the callers append the filter. The left joins keep a case even
// when one of its reference rows is missing.
const char* const kCasesCommon =
    "select distinct p.fam,p.im,p.ot,p.birthday, mkb.CODEST mkb, zs.DATE_Z_1,zs.DATE_Z_2, zs.sump , smo.TITLE, "
    "mor.CODEST as lpu, mor.TITLE as mo, usl.TITLE as usl,profil.title as profil, r.TITLE, a.number, a.NHISTORY, "
    "a.DATE_IN_CASE, a.DATEDOC from dbo.doc_cases_from_mo_mtr a left join dbo.doc_reestr_from_mo_mtr r on "
    "r.id=a.reestr_from_mo_mtr left join dbo.ref_mo mor on mor.id=r.mo left join dbo.REF_USLMEDHELP usl on usl.ID = "
    "a.uslmedhelp left join ref_smo smo on smo.id=r.smo left join REF_MKB mkb on mkb.ID=a.ds_osn left join "
    "DOC_Z_CASES_FROM_MO_MTR zs on a.Z_CASES_FROM_MO_MTR=zs.id left join dbo.REF_PATIENTS p on a.PATIENT=p.id left "
    "join dbo.REF_PROFMEDHELP profil on a.profmedhelp=profil.id where ";

// "%1" comes just before "l.lpudx is null", so each filter passed in must end in "and". Only open
// attachments are returned, newest LPUDT first.
const char* const kAttachInfo =
    "select l.[ID],l.pid, l.[LPU], l.subdiv, l.lpudt,l.lpudx,l.lpuauto,l.ss_doctor, l.district, li.mzcode from "
    "dbo.HISTLPU l,dbo.people p,dbo.LPU li where (p.id = l.pid and %1 l.lpudx is null) order by l.lpudt desc";

// The callers append "and ..." clauses to this join and end with an order by.
const char* const kPayments =
    "SELECT DISTINCT  sl.summa_ok sump,s.datedoc dschet,s.number FROM DOC_CASES_FROM_MO_MTR sl, "
    "DOC_REESTR_FROM_MO_MTR s,REF_PATIENTS p,REF_USLMEDHELP uo,DOC_Z_CASES_FROM_MO_MTR zs,REF_MO mo,REF_MKB "
    "mkb,REF_PROFMEDHELP profil WHERE s.id=sl.reestr_from_mo_mtr and sl.patient=p.id and sl.uslmedhelp=uo.id and "
    "sl.Z_CASES_FROM_MO_MTR=zs.id and s.mo=mo.id and sl.profmedhelp=profil.id and sl.ds_osn=mkb.id ";

// Each value sits inside braces, so a "}" in the password is doubled. For example, "se;cr}et"
// becomes "{se;cr}}et}", and passwordWithSemicolonLogsIn checks that it comes back whole.
QString smevString(const QString& user = QStringLiteral("clerk"), const QString& pwd = QStringLiteral("secret"),
                   const QString& database = QStringLiteral("SRZ"))
{
    // QString(pwd) makes a copy because replace changes the string it is called on, and pwd is
    // const.
    return QStringLiteral("DRIVER={SQL Server}; SERVER={srv-srz};Encrypt=no;Trusted_connection=no;Integrated "
                          "Security=false;DATABASE=%1;UID={%2};PWD={%3}")
        .arg(database, user, QString(pwd).replace(QLatin1String("}"), QLatin1String("}}")));
}

QString puompString()
{
    // Here the values have no braces, so the parser must also accept bare values.
    return QStringLiteral("DRIVER={SQL Server};SERVER=srv-cases;DATABASE=PUOMP_DATA_YK;UID=clerk;PWD=secret");
}

// The rows of a finished query: the named columns (all when none are named)
// joined by "|", NULL as "<null>".
QStringList rowsOf(QSqlQuery& q, const QStringList& columns = {})
{
    // Used for the expected-row comparisons. A "|" inside a value would blur the cell boundary,
    // and none of the expected data contains one.
    QStringList rows;
    while (q.next()) {
        QStringList cells;
        const QSqlRecord rec = q.record();
        QVector<int> idx;
        // Without names, every column is taken in the order the record gives.
        if (columns.isEmpty())
            for (int i = 0; i < rec.count(); ++i)
                idx << i;
        for (const QString& c : columns)
            idx << rec.indexOf(c);
        for (int i : idx)
            cells << (i < 0 ? QStringLiteral("<no column>") : q.isNull(i) ? QStringLiteral("<null>") : q.value(i).toString());
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

} // namespace

// Every test function gets two fresh sample databases from init, reached through the substitute
// registered under the "QODBC" driver name. The "SMEV" connection holds the register and the
// "PUOMP" connection holds the cases.
class TestSqlSubstitute : public QObject
{
    Q_OBJECT

private:
    // Created in init and deleted in cleanup, so each test's database files disappear with it.
    QTemporaryDir* m_dir = nullptr;
    QSqlDatabase m_srz;
    QSqlDatabase m_cases;

    // A failed prepare or exec comes back as a single row holding the error text. The comparison
    // against the expected rows then shows why it failed.
    QStringList select(QSqlDatabase& db, const QString& sql, const QVariantList& values = {},
                       const QStringList& columns = {})
    {
        QSqlQuery q(db);
        // Forward only, because each caller reads the rows once, in order.
        q.setForwardOnly(true);
        if (!q.prepare(sql))
            return {QStringLiteral("prepare failed: ") + q.lastError().text()};
        for (const QVariant& v : values)
            q.addBindValue(v);
        if (!q.exec())
            return {QStringLiteral("failed: ") + q.lastError().text()};
        return rowsOf(q, columns);
    }

private slots:
    void initTestCase()
    {
        // install runs once, before any connection is opened with the "QODBC" name.
        SqlSubstitute::install();
        // The time of 9:30 matters: getdate() then lies after midnight of kToday, which
        // pinnedToday relies on.
        Clock::setFixed(QDateTime(kToday, QTime(9, 30)));
    }

    void init()
    {
        // openFailures sets rejected logins or another password and never undoes them, so each
        // test depends on this reset before it opens its connections.
        SqlSubstitute::reset();
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        QString error;
        const QString srz = m_dir->filePath(QStringLiteral("srz.db"));
        const QString cases = m_dir->filePath(QStringLiteral("puomp.db"));
        QVERIFY2(SampleRegister::createRegister(srz, kToday, &error), qPrintable(error));
        QVERIFY2(SampleRegister::createCases(cases, &error), qPrintable(error));
        // The DATABASE value in a connection string selects the file. A name with no file, like
        // NOSUCH in openFailures, fails with native code 4060.
        SqlSubstitute::setDatabaseFile(QStringLiteral("SRZ"), srz);
        SqlSubstitute::setDatabaseFile(QStringLiteral("PUOMP_DATA_YK"), cases);
        // The driver name "QODBC" resolves to the substitute installed in initTestCase.
        m_srz = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("SMEV"));
        m_srz.setDatabaseName(smevString());
        QVERIFY2(m_srz.open(), qPrintable(m_srz.lastError().text()));
        m_cases = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("PUOMP"));
        m_cases.setDatabaseName(puompString());
        QVERIFY2(m_cases.open(), qPrintable(m_cases.lastError().text()));
    }

    // The handles are closed and replaced by empty ones before removeDatabase, which otherwise
    // warns that the connection is still in use. Deleting the directory then removes both files.
    void cleanup()
    {
        m_srz.close();
        m_cases.close();
        m_srz = QSqlDatabase();
        m_cases = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("SMEV"));
        QSqlDatabase::removeDatabase(QStringLiteral("PUOMP"));
        delete m_dir;
        m_dir = nullptr;
    }

    // ---- the rewriter ------------------------------------------------------

    void translate_data()
    {
        QTest::addColumn<QString>("tsql");
        QTest::addColumn<QString>("sqlite");
        // fromUtf8 keeps the Cyrillic literals intact.
        auto row = [](const char* name, const char* tsql, const char* sqlite) {
            QTest::newRow(name) << QString::fromUtf8(tsql) << QString::fromUtf8(sqlite);
        };
        row("dbo name", "select * from dbo.people where (ENP='1' )", "select * from people where (ENP='1' )");
        // Database, schema and bracket qualifiers are all dropped, because the SQLite file holds
        // the tables by bare name.
        row("three-part name", "select * from srz.dbo.people", "select * from people");
        row("bracketed and four-part names",
            "FROM [SRZ].[dbo].[POLIS],srz.dbo.people where polis.pid=srz.dbo.people.id",
            "FROM [POLIS],people where polis.pid=people.id");
        // The two-dot form with no schema named is dropped the same way.
        row("default schema of a database", "select * from srz..people", "select * from people");
        // Only qualifiers are removed. An alias prefix like "l." and the brackets on a column stay
        // as written.
        row("alias column untouched", "select l.[ID],l.pid from dbo.HISTLPU l", "select l.[ID],l.pid from HISTLPU l");
        // isnull becomes ifnull. Both date literals become ISO text, so comparing them as text
        // orders them as dates.
        row("isnull of a date with yyyymmdd and dd.MM.yyyy",
            "(isnull(polis.dstop,'21000101')>= '05.01.2025')", "(ifnull(polis.dstop,'2100-01-01')>= '2025-01-05')");
        // A number as the default is left as it is.
        row("isnull of a number", "(isnull(polis.st,0) <>2)and", "(ifnull(polis.st,0) <>2)and");
        row("yyyymmdd compared with isnull of a date", "isnull(polis.dend,'21000101')>'20101231'",
            "ifnull(polis.dend,'2100-01-01')>'2010-12-31'");
        // left(x,2) becomes substr(x, 1,2), and the bare 06 is quoted. Without the quotes, a text
        // column would be compared with the integer 6 and never match "06".
        row("left compared with 06", "(left(polis.okato,2) = 06)and", "(substr(polis.okato, 1,2) = '06')and");
        // "left" followed by "join" is not a call and stays untouched.
        row("left join is no function", "a left join b on b.id=a.id", "a left join b on b.id=a.id");
        // A literal that can be converted is converted while translating, and the convert call
        // disappears.
        row("convert of a day-first literal", "set LPUDX=convert(datetime,'06.01.2025') where id=5",
            "set LPUDX='2025-01-06' where id=5");
        row("convert of an ISO literal", "convert(datetime,'2025-01-06')", "'2025-01-06'");
        // A bound value is only known when the statement runs, so the conversion is left to the
        // run-time function tsql_datetime.
        row("convert of a value", "polis.dbeg<=convert(datetime,?)", "polis.dbeg<=tsql_datetime(?)");
        // The style argument is dropped. Both day-first and ISO text are accepted anyway, as
        // dateForms shows.
        row("convert with a style", "CONVERT(datetime, ?, 104)", "tsql_datetime(?)");
        // An impossible date is not converted here. It is wrapped instead, so that running the
        // statement fails as rejected's "no date" row expects.
        row("convert of no date fails when run", "convert(datetime,'31.02.2024')", "tsql_datetime('31.02.2024')");
        row("converted date compared with a column", "CONVERT(datetime, '01.02.1980') = p.BIRTHDAY ",
            "'1980-02-01' = p.BIRTHDAY ");
        // A literal compared with a column in the date set is converted, and the matching ignores
        // case, since "dr" matches "DR".
        row("date column with a day-first literal", "where dr='01.05.1980'", "where dr='1980-05-01'");
        row("date column with an ISO literal", "where dr='1980-05-01'", "where dr='1980-05-01'");
        // A literal that is no date is wrapped, so the comparison fails when the statement runs,
        // with code 241.
        row("date column with no date", "where dr='abc'", "where dr=tsql_datetime('abc')");
        row("date column with a value", "where dr=? and fam=?", "where dr=tsql_datetime(?) and fam=?");
        // Conversion also works with the literal on the left of the comparison.
        row("date on the left", "where '20240301' <= zs.date_z_1", "where '2024-03-01' <= zs.date_z_1");
        // Both bounds of a between on a date column are converted. On ss, which is no date column,
        // they stay as they are.
        row("between dates", "where p.dr between '01.01.1980' and ? and ss between '1' and '2'",
            "where p.dr between '1980-01-01' and tsql_datetime(?) and ss between '1' and '2'");
        // NPOL is not in the date set, so an eight-digit text is not taken for a yyyymmdd date.
        row("text column keeps an 8-digit text", "where NPOL='20101231'", "where NPOL='20101231'");
        // UPPER becomes tsql_upper on both sides, so Cyrillic letters are folded too.
        row("upper of Cyrillic", "and UPPER('иванов') = UPPER(p.FAM) ", "and tsql_upper('иванов') = tsql_upper(p.FAM) ");
        row("getdate", "where dr < getdate()", "where dr < tsql_getdate()");
        // top n moves to a limit at the end of its own select.
        row("top", "select top 5 * from dbo.people order by id", "select * from people order by id limit 5");
        // In a subquery, the limit goes inside the parentheses, before the closing one.
        row("top in a subquery", "select * from (select distinct top (1) id from people) t",
            "select * from (select distinct id from people limit 1) t");
        // Only a number glued to a word gets a space. A quote followed by "and" is already valid.
        row("number glued to a word", "(1=1and fam='x'and im='y' )", "(1=1 and fam='x'and im='y' )");
        // The N prefix is dropped; the text stays as it is.
        row("national literal", "fam=N'Иванов'", "fam='Иванов'");
        // Nothing inside quotes is rewritten, even text that looks like a name, a call or a date.
        row("texts are left alone", "fam='dbo.people isnull(left(' and ot='06.01.2025'",
            "fam='dbo.people isnull(left(' and ot='06.01.2025'");
        // Broken statements remain broken, so that the substitute still rejects them with 102, as
        // rejected_data expects.
        row("empty id stays broken", "update dbo.HISTLPU set LPUDX=convert(datetime,'06.01.2025') where id= ",
            "update HISTLPU set LPUDX='2025-01-06' where id= ");
        row("empty area stays broken", "update dbo.HISTLPU set SS_DOCTOR='',DISTRICT=,SUBDIV=NULL where id=3 ",
            "update HISTLPU set SS_DOCTOR='',DISTRICT=,SUBDIV=NULL where id=3 ");
        // Named savepoints map to SQLite's SAVEPOINT and ROLLBACK TO.
        row("savepoint", "save transaction miac_request", "SAVEPOINT miac_request");
        row("rollback to a savepoint", "ROLLBACK TRAN miac_request", "ROLLBACK TO miac_request");
    }

    void translate()
    {
        QFETCH(QString, tsql);
        QFETCH(QString, sqlite);
        // The set that decides which comparisons are treated as dates. NPOL is left out on
        // purpose, for its row.
        const QSet<QString> dates{"DR", "DS", "DBEG", "DEND", "DSTOP", "LPUDT", "LPUDX", "BIRTHDAY", "DATE_Z_1"};
        QCOMPARE(translateTSql(tsql, dates), sqlite);
    }

    void dateForms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("iso");
        QTest::newRow("day first") << "06.01.2025" << "2025-01-06";
        QTest::newRow("day first, one digit") << "6.1.2025" << "2025-01-06";
        QTest::newRow("slashes") << "06/01/2025" << "2025-01-06";
        QTest::newRow("yyyymmdd") << "21000101" << "2100-01-01";
        QTest::newRow("iso") << "2025-01-06" << "2025-01-06";
        QTest::newRow("iso with midnight") << "2025-01-06T00:00:00.000" << "2025-01-06";
        QTest::newRow("with a time") << "06.01.2025 13:45" << "2025-01-06 13:45:00";
        // An empty text gives 1900-01-01, as SQL Server converts an empty string to datetime.
        QTest::newRow("empty is 1900") << "" << "1900-01-01";
        // A date that cannot exist gives a null QString, not a shifted date.
        QTest::newRow("no such day") << "31.02.2024" << QString();
        QTest::newRow("no date") << "abc" << QString();
        // The year is before 1753, the first year datetime can hold, so it fails too.
        QTest::newRow("too early for datetime") << "01.01.1700" << QString();
    }

    void dateForms()
    {
        QFETCH(QString, text);
        QFETCH(QString, iso);
        QCOMPARE(tsqlDateToIso(text), iso);
    }

    // ---- connections ---------------------------------------------------------

    void connectionStringValues()
    {
        // Keys come back uppercase ("Encrypt" is read as ENCRYPT) and the blank after ";" is
        // trimmed. Inside braces, ";" and "=" belong to the value, and "}}" becomes "}", so
        // "{p;w}}d=}" gives "p;w}d=".
        const auto pairs = SqlSubstitute::parseConnectionString(
            QStringLiteral("DRIVER={SQL Server}; SERVER=srv;Encrypt=no;DATABASE=SRZ;UID={a b};PWD={p;w}}d=}"));
        QCOMPARE(pairs.value("DRIVER"), QStringLiteral("SQL Server"));
        QCOMPARE(pairs.value("SERVER"), QStringLiteral("srv"));
        QCOMPARE(pairs.value("ENCRYPT"), QStringLiteral("no"));
        QCOMPARE(pairs.value("DATABASE"), QStringLiteral("SRZ"));
        QCOMPARE(pairs.value("UID"), QStringLiteral("a b"));
        QCOMPARE(pairs.value("PWD"), QStringLiteral("p;w}d="));
    }

    void passwordWithSemicolonLogsIn()
    {
        // setLogin sets the credentials that open must match. The password holds both ";" and "}",
        // the two characters that need the braces.
        SqlSubstitute::setLogin(QStringLiteral("clerk"), QStringLiteral("se;cr}et"));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("login"));
        db.setDatabaseName(smevString(QStringLiteral("clerk"), QStringLiteral("se;cr}et")));
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        // lastConnection holds the pairs parsed at the last open, so this checks the unescaped
        // password.
        QCOMPARE(SqlSubstitute::lastConnection().value("PWD"), QStringLiteral("se;cr}et"));
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("login"));
    }

    void openFailures_data()
    {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<int>("setup"); // 0 nothing, 1 reject all logins, 2 other password required
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        // The native codes and texts are SQL Server's own for each case: 4060 for an unknown
        // database, 18456 for a failed login, and 17 for a missing server.
        QTest::newRow("unknown database") << smevString(QStringLiteral("clerk"), QStringLiteral("secret"),
                                                         QStringLiteral("NOSUCH"))
                                          << 0
                                          << "Cannot open database \"NOSUCH\" requested by the login. The login failed."
                                          << "4060";
        QTest::newRow("login rejected") << smevString() << 1 << "Login failed for user 'clerk'." << "18456";
        QTest::newRow("wrong password") << smevString() << 2 << "Login failed for user 'clerk'." << "18456";
        QTest::newRow("empty server")
            << "DRIVER={SQL Server}; SERVER=;DATABASE=SRZ;UID=clerk;PWD=secret" << 0
            << "SQL Server does not exist or access denied." << "17";
        // A driver other than SQL Server fails in the driver manager, with code 0.
        QTest::newRow("unknown ODBC driver")
            << "DRIVER={Other};SERVER=s;DATABASE=SRZ;UID=clerk;PWD=secret" << 0
            << "[unixODBC][Driver Manager]Data source name not found and no default driver specified" << "0";
    }

    void openFailures()
    {
        QFETCH(QString, connection);
        QFETCH(int, setup);
        QFETCH(QString, message);
        QFETCH(QString, code);
        if (setup == 1)
            SqlSubstitute::rejectLogins(true);
        if (setup == 2)
            SqlSubstitute::setLogin(QStringLiteral("clerk"), QStringLiteral("other"));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("failing"));
            db.setDatabaseName(connection);
            QVERIFY(!db.open());
            QVERIFY(!db.isOpen());
            QCOMPARE(db.lastError().databaseText(), message);
            // The driver text is always the fixed ODBC one. Only the database text and the code
            // differ between rows.
            QCOMPARE(db.lastError().driverText(), QStringLiteral("QODBC3: Unable to connect"));
            QCOMPARE(db.lastError().nativeErrorCode(), code);
            QCOMPARE(db.lastError().type(), QSqlError::ConnectionError);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("failing"));
    }

    // ---- the program's statements ---------------------------------------------

    void statements_data()
    {
        QTest::addColumn<bool>("cases");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QStringList>("columns");
        QTest::addColumn<QStringList>("rows");
        // The first column picks the connection: false runs on m_srz, true on m_cases.
        const QStringList id{"ID"};
        auto srz = [&](const char* name, const QString& sql, const QStringList& cols, const QStringList& rows) {
            QTest::newRow(name) << false << sql << cols << rows;
        };
        auto cases = [&](const char* name, const QString& sql, const QStringList& cols, const QStringList& rows) {
            QTest::newRow(name) << true << sql << cols << rows;
        };
        const QString ivanovEnp = QString::fromLatin1(SampleRegister::kIvanovEnp);

        // person lookups
        srz("lookup by ENP", "select * from dbo.people where (ENP='" + ivanovEnp + "' )",
            {"ID", "FAM", "DR", "DS", "Q", "DBEG"}, {"1|ИВАНОВ|1980-05-01|<null>|97002|2011-02-02"});
        // Person 8 has a policy number but no ENP.
        srz("lookup by policy", "select * from dbo.people where (NPOL='7701000008' )", {"ID", "ENP"}, {"8|<null>"});
        srz("lookup by SNILS", "select * from dbo.people where (SS='111-222-333 44' )", id, {"1"});
        srz("lookup by name and date", "select * from dbo.people where (fam='ИВАНОВ' and im='ИВАН' and ot='ИВАНОВИЧ' and dr='1985-03-07' )", id, {"15"});
        // The same person is found with a day-first date, through the rewriter.
        srz("lookup by name, day-first date", "select * from dbo.people where (fam='ИВАНОВ' and im='ИВАН' and ot='ИВАНОВИЧ' and dr='07.03.1985' )", id, {"15"});
        // Without the date, both persons of that name are found.
        srz("lookup by name without date", "select * from dbo.people where (fam='ИВАНОВ' and im='ИВАН' and ot='ИВАНОВИЧ' )", id, {"1", "15"});
        srz("lookup without patronymic", "select * from dbo.people where (fam='КОЗЛОВА' and im='МАРИЯ' and dr='1992-02-29' )", id, {"14"});
        // A date that matches no one gives no rows, not an error.
        srz("lookup without patronymic, no date", "select * from dbo.people where (fam='КОЗЛОВА' and im='МАРИЯ' and dr='9999-09-09' )", id, {});
        // The doubled apostrophe inside the literal stands for one letter.
        srz("lookup with an apostrophe", "select * from dbo.people where (fam='Д''АРТАНЬЯН' and im='ШАРЛЬ' and dr='1995-04-04' )", id, {"10"});
        // Stored as ЁЛКИНА, found with lower-case letters including ё, so the comparison ignores
        // Cyrillic case.
        srz("lookup in another letter case", "select * from dbo.people where (fam='ёлкина' and im='Алёна' and ot='фёдоровна' )", id, {"11"});
        // Trailing blanks are ignored, as SQL Server's comparison of padded strings does.
        srz("trailing blanks do not count", "select * from dbo.people where (NPOL='7701000008  ' )", id, {"8"});
        srz("lookup by document", "select * from dbo.people where (DOCS='4510' and DOCN='123456' )", id, {"1"});
        srz("lookup by birth certificate", "select * from dbo.people where (DOCS='II-АБ' and DOCN='654321' )", id, {"25"});
        srz("lookup by OIP", "select * from dbo.people where (OIP='1000000006' )", id, {"6"});
        // The rewriter separates "1=1and" so that the statement parses.
        srz("people by name, concatenated", "select * from dbo.people where (1=1and fam='ИВАНОВ'and im='ИВАН'and ot='ИВАНОВИЧ'and dr='1980-05-01' )", id, {"1"});

        // current attachment
        const QStringList att{"ID", "pid", "LPU", "lpudt", "lpudx", "lpuauto", "mzcode"};
        // The filter must end in "and" to fit before "l.lpudx is null". mzcode comes from the
        // joined LPU row.
        srz("attachment by ENP", QString::fromLatin1(kAttachInfo).arg("l.lpu=li.code and  p.ENP='" + ivanovEnp + "' and"), att,
            {"2|1|970001|2021-02-01|<null>|1|1.2.643.5.1.13.13.12.2.97.9701"});
        // Person 6 has two open attachments, so with lpudt desc the newer one, 8, comes first.
        srz("two open attachments: the later first", QString::fromLatin1(kAttachInfo).arg("l.lpu=li.code and p.NPOL='7701000006' and"),
            {"ID", "LPU"}, {"8|970002", "7|970001"});
        // The lower-case "l.id" checks that rowsOf finds the column however the select spells it.
        srz("attachment by SNILS", QString(kAttachInfo).replace("select l.[ID],l.pid,", "select l.id,l.pid,").arg("l.lpu=li.code and p.SS='111-222-333 11' and"),
            {"id", "LPU"}, {"12|970003"});
        srz("attachment by document", QString::fromLatin1(kAttachInfo).arg("l.lpu=li.code and  p.DOCS='4510' and p.DOCN='123456' and"), {"ID"}, {"2"});
        srz("attachment by OIP", QString::fromLatin1(kAttachInfo).arg("l.lpu=li.code and  p.OIP='1000000027' and"),
            {"ID", "ss_doctor", "district"}, {"20|12345678901|12"});
        // Person 9 is attached to a code missing from LPU, so the join with li drops the row.
        srz("attachment to an unknown organisation", QString::fromLatin1(kAttachInfo).arg("l.lpu=li.code and p.NPOL='7701000009' and"), id, {});
        srz("attachment, short form", "select l.[LPU], l.lpudt from dbo.HISTLPU l,dbo.people p where (p.id = l.pid and p.ENP='" + ivanovEnp + "' and l.lpudx is null) order by l.lpudt desc",
            {"LPU"}, {"970001"});

        // full K file: one policy per person, and its count
        srz("full K file of 97001", "select * from(SELECT " + kFullColumns() + kFullTail(kToday104, "97001") + " ",
            {"PID", "POLTP", "TER_ST", "POKATO", "FAM", "DBEG", "DSTOP"},
            {"21|3|06000|06000|КОМАРОВ|2011-10-22|<null>", "22|3|06000|06000|ЗАЙЦЕВА|2011-11-23|<null>",
             "23|3|06000|06000|ПАВЛОВ|2011-12-24|<null>", "24|4|06000|06000|СЕМЕНОВ|2011-01-25|<null>",
             "30|3|06000|06000|МИХАЙЛОВ|2011-07-03|<null>"});
        // The same text wrapped in count(*) gives 5, one per person.
        srz("full K count of 97001", "select count(*) as count from(SELECT " + kFullColumns() + kFullTail(kToday104, "97001") + "  ",
            {"COUNT"}, {"5"});
        // A type 2 policy is kept even when DEND has passed, because of "poltp in (2) or".
        srz("full K file keeps a type 2 past its end", "select * from(SELECT " + kFullColumns() + kFullTail(kToday104, "97002") + " ",
            {"PID"}, {"1", "3", "6", "7", "8", "9", "10", "11", "12", "14", "15", "16", "19", "25", "26", "27", "28", "29", "31", "32"});
        // Moving the day moves every date filter at once. On 2023-06-01, more persons qualify for
        // 97002 than the 20 on kToday.
        srz("full K file on an earlier day", "select count(*) as count from(SELECT " + kFullColumns() + kFullTail("01.06.2023", "97002") + "  ",
            {"COUNT"}, {"23"});

        // K file by list
        srz("K by list: two policies", kListStatement(kToday104, "97001", "9796499742000024"),
            {"ID", "PID", "Q", "POLTP", "PRZ", "DBEG"}, {"24|24|97001|3|002|2011-01-25", "24|24|97001|4|002|2011-01-25"});
        // This person's policy has st = 2 and is left out.
        srz("K by list: status 2", kListStatement(kToday104, "97002", "9758800848000019"), id, {});
        srz("K by list: another insurer", kListStatement(kToday104, "97002", "9796499742000024"), id, {});
        // An empty ENP matches no one. Person 8's NULL ENP is not equal to '' either.
        srz("K by list: empty ENP", kListStatement(kToday104, "97001", ""), id, {});

        // cases
        const QString paid = QStringLiteral(" and coalesce(a.oplata_otchet, a.status ) in (1,2)");
        const QStringList caseCols{"number", "sump", "lpu", "mo", "usl", "profil", "mkb", "DATE_Z_1", "DATE_Z_2"};
        // Case 31 appears twice. distinct keeps both rows because sump differs (100 and 250.5).
        const QStringList ivanovCases{"15|1234.5|970001|ГБУЗ ГОРОДСКАЯ ПОЛИКЛИНИКА №1|Амбулаторно|терапии|J06.9|2024-01-10|2024-01-20",
                                      "27|0|970002|ГБУЗ ГОРОДСКАЯ БОЛЬНИЦА №2|Стационарно|кардиологии|I10|2024-03-01|2024-03-12",
                                      "31|100|970001|ГБУЗ ГОРОДСКАЯ ПОЛИКЛИНИКА №1|Амбулаторно|терапии|J06.9|2024-05-10|2024-05-10",
                                      "31|250.5|970001|ГБУЗ ГОРОДСКАЯ ПОЛИКЛИНИКА №1|Амбулаторно|терапии|J06.9|2024-05-10|2024-05-10"};
        cases("cases by ENP", kCasesCommon + QStringLiteral("a.SNPOLIS = '%1'").arg(ivanovEnp) + paid, caseCols, ivanovCases);
        cases("cases by policy", kCasesCommon + QStringLiteral("a.NPOLIS = '7701000001'") + paid, caseCols, ivanovCases);
        // The cases database stores SNILS without separators, unlike the register's "111-222-333
        // 44".
        cases("cases by SNILS", kCasesCommon + QStringLiteral("p.SNILS = '11122233344'") + paid, caseCols, ivanovCases);
        cases("cases by name without patronymic",
              kCasesCommon + QStringLiteral("p.fam = 'КОЗЛОВА' and p.im = 'МАРИЯ'  and p.birthday = '1992-02-29' and  coalesce(a.oplata_otchet, a.status ) in (1,2)"),
              {"number", "sump"}, {"15|500"});
        // The birthday compared here is day-first, so it is converted to '1990-07-20' before the
        // comparison.
        cases("cases by name and date",
              kCasesCommon + QStringLiteral("p.fam = 'СИДОРОВА' and p.im = 'АННА' and p.ot = 'СЕРГЕЕВНА' and p.birthday = '20.07.1990' and  coalesce(a.oplata_otchet, a.status ) in (1,2)"),
              {"number", "sump"}, {"27|1234567.5"});
        cases("cases by name, no date",
              kCasesCommon + QStringLiteral("p.fam = 'СИДОРОВА' and p.im = 'АННА' and p.ot = 'СЕРГЕЕВНА'  and  coalesce(a.oplata_otchet, a.status ) in (1,2)"),
              {"number"}, {"27"});
        cases("cases without patronymic and the no-date date",
              kCasesCommon + QStringLiteral("p.fam = 'КОЗЛОВА' and p.im = 'МАРИЯ'  and p.birthday = '9999-09-09' and  coalesce(a.oplata_otchet, a.status ) in (1,2)"),
              {"number"}, {});
        // A person with no cases gives no rows.
        cases("cases of a person without any", kCasesCommon + QStringLiteral("a.SNPOLIS = '9753120830000012'") + paid, {"number"}, {});

        // payments checker
        const QString tail = QStringLiteral("and mo.codest = 970001 order by sl.summa_ok desc");
        // The CONVERT literals on the left of each "=" become '2024-05-10', and the two rows of
        // case 31 remain.
        cases("payment by policy and dates",
              kPayments + QStringLiteral("and '%1' = sl.snpolis and CONVERT(datetime, '10.05.2024') = zs.date_z_1 and CONVERT(datetime, '10.05.2024') = zs.date_z_2 ").arg(ivanovEnp) + tail,
              {"sump", "dschet", "number"}, {"250.5|2024-06-05|31", "100|2024-06-05|31"});
        // Lower-case and mixed-case names match the stored upper-case ones through tsql_upper. All
        // four of Ivanov's sums come back.
        cases("payment by names, any letter case",
              kPayments + QStringLiteral("and UPPER('иванов') = UPPER(p.FAM) and UPPER('Иван') = UPPER(p.IM) and UPPER('иванович') = UPPER(p.OT) and CONVERT(datetime, '01.05.1980') = p.BIRTHDAY ") + tail,
              {"sump"}, {"1234.5", "250.5", "100", "0"});
        // 1234.50 compared with sl.summa matches the stored 1234.5, so the comparison is numeric,
        // not textual.
        cases("payment by extended fields",
              kPayments + QStringLiteral("and '11122233344' =p.SNILS and 3 = uo.code and '97' = profil.code and 'J06.9' = mkb.codest and 1234.50 = sl.summa and 1 = sl.s_osn ") + tail,
              {"sump", "number"}, {"1234.5|15"});
        cases("payment not found", kPayments + QStringLiteral("and '0000000000000000' = sl.snpolis ") + tail, {"sump"}, {});
    }

    void statements()
    {
        QFETCH(bool, cases);
        QFETCH(QString, sql);
        QFETCH(QStringList, columns);
        QFETCH(QStringList, rows);
        QSqlQuery q(cases ? m_cases : m_srz);
        q.setForwardOnly(true);
        // On failure, the message also shows the text the rewriter produced for the last statement
        // recorded.
        QVERIFY2(q.exec(sql), qPrintable(q.lastError().text() + "\n" + SqlSubstitute::statements().last().translated));
        QStringList got = rowsOf(q, columns);
        // Only rows without an order by are sorted. A statement with one must return its rows in
        // the expected order.
        if (!sql.contains(QLatin1String("order by"), Qt::CaseInsensitive)) {
            // SQL Server promises no order here: compare as sets
            got.sort();
            rows.sort();
        }
        QCOMPARE(got, rows);
    }

    // The register's write statements, each followed by a look at what it wrote.
    void writes_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("check");
        QTest::addColumn<QStringList>("rows");
        // The day-first convert is stored as ISO text.
        QTest::newRow("close") << "update dbo.HISTLPU set LPUDX=convert(datetime,'06.01.2025') where id=2 "
                               << "select LPUDX from HISTLPU where id=2" << QStringList{"2025-01-06"};
        QTest::newRow("close with an ISO date") << "update dbo.HISTLPU set LPUDX=convert(datetime,'2024-12-31') where id=2 "
                                                << "select LPUDX from HISTLPU where id=2" << QStringList{"2024-12-31"};
        // SS_DOCTOR='' reads back as an empty cell, and SUBDIV NULL as "<null>".
        QTest::newRow("insert")
            << "insert into dbo.HISTLPU (PID,LPU,LPUAUTO,LPUDT,LPUDX,LPU_CONF,DISTRICT,SS_DOCTOR,SUBDIV,KATEG) "
               "VALUES(12,'970004',2,convert(datetime,'06.01.2025'),null,1,0,'',NULL,1)"
            << "select PID,LPU,LPUAUTO,LPUDT,LPUDX,LPU_CONF,DISTRICT,SS_DOCTOR,SUBDIV,KATEG from HISTLPU where PID=12"
            << QStringList{"12|970004|2|2025-01-06|<null>|1|0||<null>|1"};
        QTest::newRow("insert with OID")
            << "insert into dbo.HISTLPU (PID,LPU,LPUAUTO,LPUDT,LPUDX,LPU_CONF,DISTRICT,SS_DOCTOR,SUBDIV,KATEG,OID) "
               "VALUES(12,'970004',1,convert(datetime,'06.01.2025'),null,1,7,'12345678901',3,1,'1.2.643.5.1.13.3')"
            << "select LPU,DISTRICT,SS_DOCTOR,SUBDIV,OID from HISTLPU where PID=12"
            << QStringList{"970004|7|12345678901|3|1.2.643.5.1.13.3"};
        QTest::newRow("history update")
            << "update dbo.HISTLPU set SS_DOCTOR='12345678901',DISTRICT=5,SUBDIV=2 where id=2 "
            << "select SS_DOCTOR,DISTRICT,SUBDIV from HISTLPU where id=2" << QStringList{"12345678901|5|2"};
        // The extra spaces before "where" do not stop the update.
        QTest::newRow("history update with OID")
            << "update dbo.HISTLPU set SS_DOCTOR='',DISTRICT=5,SUBDIV=2,OID='1.2.3'  where id=2 "
            << "select SS_DOCTOR,DISTRICT,SUBDIV,OID from HISTLPU where id=2" << QStringList{"|5|2|1.2.3"};
        // LPUDX=null clears the close date, and the LPUDT literal is stored as ISO.
        QTest::newRow("people attach")
            << "update dbo.PEOPLE set LPU=970004, LPUAUTO=2 , LPUDT=convert(datetime,'06.01.2025'),LPUDX=null,SS_DOCTOR='' where id=1 "
            << "select LPU,LPUAUTO,LPUDT,LPUDX,SS_DOCTOR from people where id=1"
            << QStringList{"970004|2|2025-01-06|<null>|"};
        QTest::newRow("people update") << "update dbo.PEOPLE set lpuuch=7, SS_DOCTOR='12345678901' where id=1 "
                                       << "select LPUUCH,SS_DOCTOR from people where id=1"
                                       << QStringList{"7|12345678901"};
        QTest::newRow("people detach")
            << "update dbo.PEOPLE set LPU=970001, LPUAUTO=1, LPUDX=convert(datetime,'06.01.2025') where id=1 "
            << "select LPU,LPUDX from people where id=1" << QStringList{"970001|2025-01-06"};
        QTest::newRow("people detach with doctor")
            << "update dbo.PEOPLE set LPU=970001, LPUAUTO=1, LPUDX=convert(datetime,'06.01.2025'), SS_DOCTOR='' where id=1 "
            << "select LPUDX,SS_DOCTOR from people where id=1" << QStringList{"2025-01-06|"};
    }

    void writes()
    {
        QFETCH(QString, sql);
        QFETCH(QString, check);
        QFETCH(QStringList, rows);
        QSqlQuery q(m_srz);
        QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
        // Each of these statements targets one row, so exactly one row must change.
        QCOMPARE(q.numRowsAffected(), 1);
        QCOMPARE(select(m_srz, check), rows);
    }

    // What SQL Server refuses, the substitute refuses too.
    void rejected_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("code");
        // These codes are SQL Server's: 102 for a syntax error, 208 for an unknown table, 207 for
        // an unknown column, 241 for a failed date conversion, 195 for an unknown function, and
        // 245 for text into int.
        QTest::newRow("close without an id") << "update dbo.HISTLPU set LPUDX=convert(datetime,'06.01.2025') where id= " << "102";
        QTest::newRow("history update without an area") << "update dbo.HISTLPU set SS_DOCTOR='',DISTRICT=,SUBDIV=NULL where id=2 " << "102";
        QTest::newRow("people detach without a code")
            << "update dbo.PEOPLE set LPU=, LPUAUTO=, LPUDX=convert(datetime,'06.01.2025') where id=1 " << "102";
        QTest::newRow("insert without area and subdivision")
            << "insert into dbo.HISTLPU (PID,LPU,LPUAUTO,LPUDT,LPUDX,LPU_CONF,DISTRICT,SS_DOCTOR,SUBDIV,KATEG,OID) "
               "VALUES(1,'970001',2,convert(datetime,'06.01.2025'),null,1,,'',,1,'')" << "102";
        // An undoubled quote ends the literal early, which leaves the rest unparsable.
        QTest::newRow("quote in a pasted value") << "select * from dbo.people where (fam='Д'АРТАНЬЯН' )" << "102";
        QTest::newRow("no such table") << "select * from dbo.nosuch" << "208";
        QTest::newRow("no such column") << "select nosuch from dbo.people" << "207";
        QTest::newRow("no date") << "update dbo.HISTLPU set LPUDX=convert(datetime,'31.02.2025') where id=2 " << "241";
        QTest::newRow("no date compared with a date") << "select * from dbo.people where dr='1980-13-01'" << "241";
        // len is a built-in of SQL Server but not one the substitute provides, so it is refused as
        // unknown.
        QTest::newRow("unknown function") << "select len(fam) from dbo.people" << "195";
        // The empty code means only the refusal is checked, not its number.
        QTest::newRow("two statements at once") << "select 1; select 2" << "";
        // Text that is no number, into an integer column.
        QTest::newRow("text into DISTRICT") << "update dbo.HISTLPU set DISTRICT='0 --' where id=2 " << "245";
        QTest::newRow("text into SUBDIV")
            << "insert into dbo.HISTLPU (PID,LPU,LPUAUTO,LPUDT,LPUDX,LPU_CONF,DISTRICT,SS_DOCTOR,SUBDIV,KATEG) "
               "VALUES(1,'970001',2,convert(datetime,'06.01.2025'),null,1,0,'','1 or 1=1',1)" << "245";
        QTest::newRow("text into people.LPUAUTO") << "update dbo.PEOPLE set LPUAUTO='auto' where id=1 " << "245";
    }

    void rejected()
    {
        QFETCH(QString, sql);
        QFETCH(QString, code);
        QSqlQuery q(m_srz);
        // A failed exec must leave the query inactive with no row to step to, as a refused ODBC
        // statement does.
        QVERIFY(!q.exec(sql));
        QVERIFY(!q.isActive());
        QVERIFY(!q.next());
        QCOMPARE(q.lastError().type(), QSqlError::StatementError);
        QCOMPARE(q.lastError().driverText(), QStringLiteral("QODBC3: Unable to execute statement"));
        QVERIFY(!q.lastError().databaseText().isEmpty());
        // The fixture's history row 2 starts open, with DISTRICT 0, so any write to it would show
        // up in the check below.
        if (!code.isEmpty())
            QCOMPARE(q.lastError().nativeErrorCode(), code);
        // nothing was written by the failed statements
        QCOMPARE(select(m_srz, "select LPUDX, DISTRICT from HISTLPU where id=2"), QStringList{"<null>|0"});
    }

    // Bound texts convert as the server converts them: digits (blanks
    // around allowed) and the empty text go in, anything else is error 245
    // with the value in its text.
    void integerColumns()
    {
        QSqlQuery q(m_srz);
        // The same prepared text is bound twice with positional values.
        QVERIFY(q.prepare("update dbo.HISTLPU set DISTRICT=?,SUBDIV=? where id=2 "));
        q.addBindValue(QStringLiteral("12"));
        // The blanks around 7 are allowed. typeof then shows that both values were stored as
        // integers, not text.
        q.addBindValue(QStringLiteral(" 7 "));
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        QCOMPARE(select(m_srz, "select DISTRICT, SUBDIV, typeof(DISTRICT) from HISTLPU where id=2"),
                 QStringList{"12|7|integer"});

        QVERIFY(q.prepare("update dbo.HISTLPU set DISTRICT=? where id=2 "));
        // Digits followed by a letter are not a number, so the update fails with 245 and the value
        // quoted.
        q.addBindValue(QStringLiteral("12а"));
        QVERIFY(!q.exec());
        QCOMPARE(q.lastError().nativeErrorCode(), QStringLiteral("245"));
        QCOMPARE(q.lastError().databaseText(),
                 QStringLiteral("Conversion failed when converting the varchar value '12а' to data type int."));
        // The refused update changed nothing: 12 is still the value from the first exec.
        QCOMPARE(select(m_srz, "select DISTRICT from HISTLPU where id=2"), QStringList{"12"});

        // The file itself keeps no trace of the checks.
        QCOMPARE(select(m_srz, "select count(*) from sqlite_master where type='trigger'"), QStringList{"0"});
    }

    void failedStatementText()
    {
        QSqlQuery q(m_srz);
        // The statement ends right after "id=", so the syntax error is reported at the end of the
        // statement.
        QVERIFY(!q.exec("update dbo.HISTLPU set LPUDX=convert(datetime,'06.01.2025') where id= "));
        QCOMPARE(q.lastError().databaseText(), QStringLiteral("Incorrect syntax near the end of the statement."));
        // text() joins the database text and the driver text with one space.
        QCOMPARE(q.lastError().text(),
                 QStringLiteral("Incorrect syntax near the end of the statement. QODBC3: Unable to execute statement"));
        QVERIFY(!q.exec("select nosuch from dbo.people"));
        QCOMPARE(q.lastError().databaseText(), QStringLiteral("Invalid column name 'nosuch'."));
        // a good statement on the same query clears the error
        QVERIFY(q.exec("select 1"));
        QVERIFY(!q.lastError().isValid());
    }

    // ---- bound values ---------------------------------------------------------

    void boundValues()
    {
        // dates bound as QDate meet dates stored as ISO text, in every date position
        QCOMPARE(select(m_srz, "select ID from dbo.people where DR = ?", {QDate(1980, 5, 1)}), QStringList{"1"});
        // A day-first text bound to dr goes through tsql_datetime at run time.
        QCOMPARE(select(m_srz, "select ID from dbo.people where (fam=? and im=? and ot=? and dr=? )",
                        {QStringLiteral("ИВАНОВ"), QStringLiteral("ИВАН"), QStringLiteral("ИВАНОВИЧ"), QStringLiteral("07.03.1985")}),
                 QStringList{"15"});
        // Both conversions take bound QDates. Four policies of 97002 began by 2011-03-01 and have
        // not stopped before kToday.
        QCOMPARE(select(m_srz,
                        "select count(*) from [SRZ].[dbo].[POLIS] where polis.dbeg<=convert(datetime,?) and "
                        "isnull(polis.dstop,'21000101')>=convert(datetime,?) and polis.Q=?",
                        {QDate(2011, 3, 1), kToday, QStringLiteral("97002")}),
                 QStringList{"4"});
        // a text that is no date fails as SQL Server's conversion does
        QCOMPARE(select(m_srz, "select ID from dbo.people where DR = ?", {QStringLiteral("soon")}),
                 QStringList{"failed: Conversion failed when converting date and/or time from character string. "
                             "QODBC3: Unable to execute statement"});

        // an apostrophe in a bound value is just a letter
        QCOMPARE(select(m_srz, "select ID from dbo.people where (fam=? )", {QStringLiteral("Д'АРТАНЬЯН")}), QStringList{"10"});

        // written dates are stored as ISO text; bound numbers as the column takes them
        QSqlQuery q(m_srz);
        QVERIFY(q.prepare("insert into dbo.HISTLPU (PID,LPU,LPUAUTO,LPUDT,LPUDX,LPU_CONF,DISTRICT,SS_DOCTOR,SUBDIV,KATEG) "
                          "VALUES(?,?,?,convert(datetime,?),null,?,?,?,?,?)"));
        // Texts and numbers are mixed. "0" goes into DISTRICT as 0, the empty QVariant gives
        // SUBDIV NULL, and kToday is stored as ISO text, as typeof shows.
        for (const QVariant& v : QVariantList{"12", "970004", 2, kToday, "1", "0", "", QVariant(), "1"})
            q.addBindValue(v);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        QCOMPARE(q.numRowsAffected(), 1);
        // statements() records each statement as the program sent it, with its bound values, its
        // database and whether it succeeded. text keeps the dbo name the rewriter drops.
        const auto seen = SqlSubstitute::statements().last();
        QVERIFY(seen.ok);
        QCOMPARE(seen.values.size(), 9);
        QCOMPARE(seen.values.at(3).toDate(), kToday);
        QCOMPARE(seen.database, QStringLiteral("SRZ"));
        QVERIFY(seen.text.startsWith(QLatin1String("insert into dbo.HISTLPU")));
        QCOMPARE(select(m_srz, "select PID, LPU, LPUDT, typeof(LPUDT), DISTRICT, SUBDIV from HISTLPU where PID=12"),
                 QStringList{"12|970004|2025-01-06|text|0|<null>"});

        // the same prepared statement runs again with new values
        QVERIFY(q.prepare("select FAM from dbo.people where ID=?"));
        q.addBindValue(3);
        QVERIFY(q.exec());
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("СИДОРОВА"));
        // bindValue replaces the first value without preparing again, and the next exec returns
        // the other person.
        q.bindValue(0, 11);
        QVERIFY(q.exec());
        QVERIFY(q.next());
        // value("fam") finds FAM, so lookups by name ignore case.
        QCOMPARE(q.value("fam").toString(), QStringLiteral("ЁЛКИНА"));
    }

    void cyrillicUpper()
    {
        // The expected rows need Cyrillic case mapping, which SQLite's built-in upper and lower
        // lack for non-ASCII letters. This includes ё and lower.
        QCOMPARE(select(m_srz, "select ID from dbo.people where UPPER(FAM) = UPPER('ёлкина')"), QStringList{"11"});
        QCOMPARE(select(m_srz, "select upper('абвгдеёжзийклмнопрстуфхцчшщъыьэюя') u"),
                 QStringList{"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"});
        QCOMPARE(select(m_srz, "select lower(FAM) from dbo.people where id=2"), QStringList{"петров"});
    }

    // getdate() returns kToday at 9:30. Person 3's DEND of 2025-01-06 is earlier than that, so
    // getdate counts 4. Cutting it to the date leaves 3, because the 2025-01-06 DEND is then no
    // longer smaller.
    void pinnedToday()
    {
        // getdate() has the time of day: a policy ending today has ended before it
        QCOMPARE(select(m_srz, "select count(*) from dbo.people where DEND < getdate()"), QStringList{"4"});
        QCOMPARE(select(m_srz, "select count(*) from dbo.people where DEND < convert(date, getdate())"), QStringList{"3"});
        // With order by ID desc, top 1 gives the highest id, 32, which matches the 32 rows of
        // tablesAndRecords.
        QCOMPARE(select(m_srz, "select top 1 ID from dbo.people order by ID desc"), QStringList{"32"});
    }

    // ---- queries, transactions, failures ----------------------------------------

    void forwardOnlyAndScrolling()
    {
        QSqlQuery q(m_srz);
        q.setForwardOnly(true);
        QVERIFY(q.exec("select ID from dbo.people where ID <= 3 order by ID"));
        QVERIFY(q.isSelect());
        // A forward-only select gives size -1. Stepping back then fails, with Qt's warning.
        QCOMPARE(q.size(), -1);
        QStringList ids;
        while (q.next())
            ids << q.value(0).toString();
        QCOMPARE(ids, (QStringList{"1", "2", "3"}));
        QTest::ignoreMessage(QtWarningMsg, "QSqlQuery::seek: cannot seek backwards in a forward only query");
        QVERIFY(!q.previous());

        // The default scrollable query can jump to last, first and any row.
        QSqlQuery s(m_srz);
        QVERIFY(s.exec("select ID from people where ID <= 3 order by ID"));
        QVERIFY(s.last());
        QCOMPARE(s.value(0).toInt(), 3);
        QVERIFY(s.first());
        QCOMPARE(s.value(0).toInt(), 1);
        QVERIFY(s.seek(1));
        QCOMPARE(s.value(0).toInt(), 2);
    }

    void numRowsAffected()
    {
        QSqlQuery q(m_srz);
        QVERIFY(q.exec("update dbo.PEOPLE set PHONE='' where Q=97001"));
        // Five persons are insured by 97001, the same five the full K file counts. An update that
        // matches no one still succeeds, with 0 rows.
        QCOMPARE(q.numRowsAffected(), 5);
        QVERIFY(q.exec("update dbo.PEOPLE set PHONE='' where id=-1"));
        QCOMPARE(q.numRowsAffected(), 0);
    }

    // A refused statement does not end the transaction. The rollback then undoes both earlier
    // writes, so person 1 keeps history rows 1 and 2, with row 2 still open.
    void transactionRolledBack()
    {
        QVERIFY(m_srz.transaction());
        QSqlQuery q(m_srz);
        QVERIFY(q.exec("update dbo.HISTLPU set LPUDX=convert(datetime,'06.01.2025') where id=2 "));
        QVERIFY(q.exec("insert into dbo.HISTLPU (PID,LPU,LPUAUTO,LPUDT,LPUDX,LPU_CONF,DISTRICT,SS_DOCTOR,SUBDIV,KATEG) "
                       "VALUES(1,'970002',2,convert(datetime,'06.01.2025'),null,1,0,'',NULL,1)"));
        QVERIFY(!q.exec("update dbo.PEOPLE set LPU=, LPUAUTO=2 where id=1 "));
        QVERIFY(m_srz.rollback());
        QCOMPARE(select(m_srz, "select ID, LPUDX from HISTLPU where PID=1 order by ID"),
                 (QStringList{"1|2021-02-01", "2|<null>"}));

        // After a commit, the close date stays.
        QVERIFY(m_srz.transaction());
        QVERIFY(q.exec("update dbo.HISTLPU set LPUDX=convert(datetime,'06.01.2025') where id=2 "));
        QVERIFY(m_srz.commit());
        QCOMPARE(select(m_srz, "select LPUDX from HISTLPU where id=2"), QStringList{"2025-01-06"});
    }

    void injectedFailures()
    {
        // The pattern is a regular expression matched against the text as sent. It names dbo,
        // which the rewriter removes, and 1 is the number of matching statements that fail.
        SqlSubstitute::failStatements(QStringLiteral("insert into dbo\\.HISTLPU"), 1,
                                      QStringLiteral("The INSERT statement conflicted with the FOREIGN KEY constraint."),
                                      QStringLiteral("547"));
        const QString insert = QStringLiteral(
            "insert into dbo.HISTLPU (PID,LPU,LPUAUTO,LPUDT,LPUDX,LPU_CONF,DISTRICT,SS_DOCTOR,SUBDIV,KATEG) "
            "VALUES(12,'970002',2,convert(datetime,'06.01.2025'),null,1,0,'',NULL,1)");
        QSqlQuery q(m_srz);
        // A statement the pattern does not match runs normally and uses up none of the count.
        QVERIFY(q.exec("select 1 from dbo.HISTLPU")); // another statement is not touched
        QVERIFY(!q.exec(insert));
        QCOMPARE(q.lastError().databaseText(), QStringLiteral("The INSERT statement conflicted with the FOREIGN KEY constraint."));
        QCOMPARE(q.lastError().nativeErrorCode(), QStringLiteral("547"));
        // The injected failure wrote nothing.
        QCOMPARE(select(m_srz, "select count(*) from HISTLPU where PID=12"), QStringList{"0"});
        QVERIFY(q.exec(insert)); // only the next one failed
        QCOMPARE(select(m_srz, "select count(*) from HISTLPU where PID=12"), QStringList{"1"});

        // -1 makes every match fail until clearFailures is called. With no message or code given,
        // the failures carry native code 50000.
        SqlSubstitute::failStatements(QStringLiteral("^update dbo\\.PEOPLE"), -1);
        QVERIFY(!q.exec("update dbo.PEOPLE set lpuuch=1, SS_DOCTOR='' where id=1 "));
        QVERIFY(!q.exec("update dbo.PEOPLE set lpuuch=2, SS_DOCTOR='' where id=1 "));
        QCOMPARE(q.lastError().nativeErrorCode(), QStringLiteral("50000"));
        SqlSubstitute::clearFailures();
        QVERIFY(q.exec("update dbo.PEOPLE set lpuuch=3, SS_DOCTOR='' where id=1 "));
    }

    void closedConnectionFails()
    {
        // Closing leaves the handle in place, so the query reaches Qt's own check for an open
        // database.
        m_srz.close();
        QSqlQuery q(m_srz);
        QTest::ignoreMessage(QtWarningMsg, "QSqlQuery::exec: database not open");
        QVERIFY(!q.exec("select 1"));
    }

    void tablesAndRecords()
    {
        QVERIFY(m_srz.tables().contains(QStringLiteral("people"), Qt::CaseInsensitive));
        // The record accepts dbo and four-part bracket names as well; people has 182 columns.
        QCOMPARE(m_srz.record(QStringLiteral("dbo.people")).count(), 182);
        QVERIFY(m_srz.record(QStringLiteral("[SRZ].[dbo].[HISTLPU]")).contains(QStringLiteral("OID")));
        QCOMPARE(select(m_srz, "select count(*) from PEOPLE"), QStringList{"32"});
        // Table names are resolved ignoring letter case, with or without qualifiers.
        QCOMPARE(select(m_srz, "select count(*) from [SRZ].[dbo].[People]"), QStringList{"32"});
    }

    // ---- the sample register ------------------------------------------------------

    void sampleKeyPersons_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QStringList>("rows");
        // Dates are relative to kToday: a policy ending on it, and one ending or stopped the day
        // before.
        QTest::newRow("dead") << "select DS from people where id=2" << QStringList{"2023-06-15"};
        QTest::newRow("policy ends today") << "select DEND from people where id=3" << QStringList{"2025-01-06"};
        QTest::newRow("policy ended yesterday") << "select DEND from people where id=4" << QStringList{"2025-01-05"};
        QTest::newRow("policy stopped yesterday") << "select DSTOP from people where id=5" << QStringList{"2025-01-05"};
        QTest::newRow("two open attachments")
            << "select ID, LPU from HISTLPU where PID=6 and LPUDX is null order by ID" << QStringList{"7|970001", "8|970002"};
        QTest::newRow("several policies") << "select ID, POLTP from POLIS where PID=7 order by ID"
                                          << QStringList{"7|1", "8|3", "9|5"};
        // Person 8 has no ENP, which is why the ENP lookups above cannot find them.
        QTest::newRow("no ENP") << "select ENP, NPOL from people where id=8" << QStringList{"<null>|7701000008"};
        QTest::newRow("unknown organisation") << "select count(*) from HISTLPU h join LPU l on l.CODE=h.LPU where h.PID=9"
                                              << QStringList{"0"};
        QTest::newRow("document") << "select DOCS, DOCN from people where id=1" << QStringList{"4510|123456"};
        // In LIKE, the doubled quote stands for one apostrophe. Persons 10 and 31 have one in
        // their surname.
        QTest::newRow("apostrophes") << "select ID from people where FAM like '%''%' order by ID" << QStringList{"10", "31"};
        QTest::newRow("no patronymic") << "select ID from people where OT is null order by ID" << QStringList{"14", "31", "32"};
        QTest::newRow("Cyrillic") << "select FAM, IM, OT from people where id=11" << QStringList{"ЁЛКИНА|АЛЁНА|ФЁДОРОВНА"};
        // "is not" is SQLite's comparison that treats two NULLs as equal. A count of 0 means each
        // person's LPU equals their newest open attachment to a known organisation, or both are
        // NULL.
        QTest::newRow("person row follows the history")
            << "select count(*) from people p where p.LPU is not (select l.LPU from HISTLPU l join LPU c on c.CODE=l.LPU "
               "where l.PID=p.ID and l.LPUDX is null order by l.LPUDT desc limit 1)"
            << QStringList{"0"};
    }

    void sampleKeyPersons()
    {
        QFETCH(QString, sql);
        QFETCH(QStringList, rows);
        QCOMPARE(select(m_srz, sql), rows);
    }

    void sampleFollowsToday()
    {
        const QString path = m_dir->filePath(QStringLiteral("other.db"));
        // With 2030-03-01 as the day, person 4's policy ends the day before (2030-02-28), and
        // person 20's begins the day after.
        QVERIFY(SampleRegister::createRegister(path, QDate(2030, 3, 1)));
        // Repointing SRZ affects connections opened afterwards, so a new "other" connection reads
        // the new file.
        SqlSubstitute::setDatabaseFile(QStringLiteral("SRZ"), path);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("other"));
        db.setDatabaseName(smevString());
        QVERIFY(db.open());
        QCOMPARE(select(db, "select DEND from dbo.people where id=4"), QStringList{"2030-02-28"});
        QCOMPARE(select(db, "select DBEG from dbo.people where id=20"), QStringList{"2030-03-02"});
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("other"));
    }

    void scriptSplitting()
    {
        // Comments of both forms are dropped, ";" inside quotes does not split, and pieces are
        // trimmed, with no empty statement kept.
        QCOMPARE(SampleRegister::splitScript("-- a; comment\ncreate table t (a text); insert into t values ('x;y'); /* ; */"),
                 (QStringList{"create table t (a text)", "insert into t values ('x;y')"}));
    }
};

// The substitute needs no GUI, so a plain core application runs the tests.
QTEST_GUILESS_MAIN(TestSqlSubstitute)
#include "tst_sqlsubstitute.moc"
