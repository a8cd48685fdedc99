// Statements with bound values: the text sent, the values bound, the text the
// day log shows, and what happens when a statement cannot or does not run.
// Runs on Qt's own SQLite driver: nothing here depends on the register.

#include "registers/boundsql.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

// Each test gets its own connection, named "boundsql", to a fresh in-memory SQLite database.
// init() opens it and cleanup() removes it, so no change made by one test is seen by the next.
class TestBoundSql : public QObject
{
    Q_OBJECT

private slots:
    // Opens the connection and creates table t with three rows. Later checks depend on these rows:
    // row 1 Ivanov with area 5, row 2 O'Brien with area 6 and a null date, and row 3 Petrov with
    // area 0.
    void init();
    void cleanup();

    void texts_data();
    void texts();
    void builtFromPieces();
    void refusedBeforeRunning_data();
    void refusedBeforeRunning();
    void valuesNeverChangeTheStatement();
    void failedStatementReportsTheDatabase();
    void transactionRollsBackUnlessCommitted();
    void readsValuesAsTheRegisterDoes();

private:
    QSqlDatabase m_db;
    int count(const QString& where);
};

void TestBoundSql::init()
{
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("boundsql"));
    // With ":memory:" every init() starts from an empty database, which is why the rows must be
    // inserted again each time.
    m_db.setDatabaseName(QStringLiteral(":memory:"));
    QVERIFY(m_db.open());
    QSqlQuery q(m_db);
    QVERIFY(q.exec("create table t (id integer primary key, name text, area integer, d text)"));
    // The doubled quote in 'O''Brien' is SQL's own escaping, so row 2 holds the name O'Brien with
    // a single apostrophe.
    QVERIFY(q.exec("insert into t values (1, 'Ivanov', 5, '2024-01-31'), (2, 'O''Brien', 6, null), "
                   "(3, 'Petrov', 0, '2023-12-01')"));
}

void TestBoundSql::cleanup()
{
    // Closing first, then dropping the copy held in m_db, then calling removeDatabase is the order
    // Qt expects. Removing the connection while m_db still refers to it would make Qt warn that
    // the connection is still in use.
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("boundsql"));
}

// Returns -1 when the query fails or gives no row, so a broken condition can never pass as a count
// of 0. The where text is pasted into the statement and is written only by these tests.
int TestBoundSql::count(const QString& where)
{
    QSqlQuery q(m_db);
    if (!q.exec("select count(*) from t where " + where) || !q.next())
        return -1;
    return q.value(0).toInt();
}

// The which column picks one of the three templates built in texts(). prepared is the text sent
// with "?" markers, pasted is the readable text for the log, and bound lists each expected value
// together with its type.
void TestBoundSql::texts_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("prepared");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QVariantList>("bound");

    // The pasted text shows the apostrophe unchanged ('O'Brien'). That text is only read, never
    // run; the value itself travels as a bound string.
    QTest::newRow("quoted text, apostrophe pasted as is")
        << 0 << "select * from dbo.people where (fam=? and im=? )"
        << "select * from dbo.people where (fam='O'Brien' and im='Anna' )"
        << QVariantList{QStringLiteral("O'Brien"), QStringLiteral("Anna")};
    // The bound value is the QDate itself, while the pasted text shows the written form
    // "05.03.2024". number("17") binds the string "17", not an integer.
    QTest::newRow("date bound as a date, logged as written")
        << 1 << "update dbo.HISTLPU set LPUDX=convert(datetime,?) where id=? "
        << "update dbo.HISTLPU set LPUDX=convert(datetime,'05.03.2024') where id=17 "
        << QVariantList{QDate(2024, 3, 5), QStringLiteral("17")};
    // number() binds "0 --" as text. integer(3) binds a qlonglong 3LL, and null() binds a null
    // string-typed value that the pasted text shows as NULL. Types are compared by userType, so an
    // int 3 would not match 3LL.
    QTest::newRow("unquoted text, integer and NULL")
        << 2 << "insert into x (a,b,c) VALUES(?,?,?)"
        << "insert into x (a,b,c) VALUES(0 --,3,NULL)"
        << QVariantList{QStringLiteral("0 --"), 3LL, QVariant(QVariant::String)};
}

void TestBoundSql::texts()
{
    QFETCH(int, which);
    QFETCH(QString, prepared);
    QFETCH(QString, pasted);
    QFETCH(QVariantList, bound);

    // The quotes around '%s' disappear in the prepared text (fam='%s' becomes fam=?), while bare
    // %s places turn into "?" as well.
    BoundStatement st = which == 0 ? BoundStatement("select * from dbo.people where (fam='%s' and im='%s' )")
                      : which == 1 ? BoundStatement("update dbo.HISTLPU set LPUDX=convert(datetime,'%s') where id=%s ")
                                   : BoundStatement("insert into x (a,b,c) VALUES(%s,%s,%s)");
    if (which == 0)
        st.text("O'Brien").text("Anna");
    else if (which == 1)
        st.date(QDate(2024, 3, 5), "05.03.2024").number("17");
    else
        st.number("0 --").integer(3).null();

    QCOMPARE(st.problem(), QString());
    QCOMPARE(st.preparedText(), prepared);
    QCOMPARE(QString::fromStdString(st.pasted()), pasted);
    const QVariantList values = st.boundValues();
    QCOMPARE(values.size(), bound.size());
    for (int i = 0; i < values.size(); ++i) {
        // Each value is checked for type and nullness. Content is compared only for non-null
        // values, since a null value has no content to match.
        QCOMPARE(values[i].userType(), bound[i].userType());
        QCOMPARE(values[i].isNull(), bound[i].isNull());
        if (!bound[i].isNull())
            QCOMPARE(values[i], bound[i]);
    }
}

// append() joins pieces with no separator: "(1=1" followed by "and fam=" gives "1=1and". Each %s
// in a piece is filled by the value call that follows it.
void TestBoundSql::builtFromPieces()
{
    BoundStatement st("select * from dbo.people where (1=1");
    st.append("and fam='%s'").text("Ivanov");
    st.append("and dr='%s'").date(QDate(1980, 2, 1), "1980-02-01");
    st.append(" )");
    QCOMPARE(st.givenText(), QStringLiteral("select * from dbo.people where (1=1and fam='%s'and dr='%s' )"));
    // The marker is kept apart from the word after it: drivers rewrite "?"
    // into named markers that would otherwise swallow it.
    QCOMPARE(st.preparedText(), QStringLiteral("select * from dbo.people where (1=1and fam=? and dr=? )"));
    // In the pasted text the quotes stay around each value, and no space is added after them,
    // unlike the prepared text.
    QCOMPARE(st.pasted(), std::string("select * from dbo.people where (1=1and fam='Ivanov'and dr='1980-02-01' )"));
    QCOMPARE(st.problem(), QString());
}

// Value numbers in these messages count from 1. In row 0 the third value is the empty one, hence
// "value 3".
void TestBoundSql::refusedBeforeRunning_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("problem");
    QTest::newRow("empty unquoted value") << 0 << "not sent: a value the statement needs is empty (value 3)";
    QTest::newRow("unreadable date") << 1 << "not sent: '31.02.2024' is not a date (dates are written as dd.MM.yyyy or yyyy-MM-dd)";
    QTest::newRow("value missing") << 2 << "not sent: the statement lacks value 2";
    QTest::newRow("value too many") << 3 << "not sent: more values than the statement has places for";
    QTest::newRow("text into an unquoted place") << 4 << "not sent: value 1 does not fit its place in the statement";
}

void TestBoundSql::refusedBeforeRunning()
{
    QFETCH(int, which);
    QFETCH(QString, problem);
    // The template has three places: unquoted, quoted, unquoted. Each case below fills them
    // wrongly in a different way.
    BoundStatement st("update t set area=%s where name='%s' or id=%s");
    switch (which) {
    // Ivanov exists, so if this statement ran it would set area 7 on his row. The count check at
    // the end shows that it did not.
    case 0: st.number("7").text("Ivanov").number(""); break;
    case 1: st = BoundStatement("update t set d=convert(datetime,'%s') where id=%s");
            // 31 February is not a date, so QDate::fromString returns an invalid date. The message
            // quotes the written text instead.
            st.date(QDate::fromString("31.02.2024", "dd.MM.yyyy"), "31.02.2024").number("1"); break;
    // Only the first of three places is filled; the message names the first missing value, 2.
    case 2: st.number("7"); break;
    case 3: st.number("7").text("Ivanov").number("1").number("2"); break;
    // text() aimed at the first, unquoted place is refused as "value 1 does not fit".
    case 4: st.text("7").text("Ivanov").number("1"); break;
    }
    QCOMPARE(st.problem(), problem);

    // Such a statement is not sent: nothing changes, and the run fails with
    // the problem as its text.
    SqlRun run(m_db, st);
    QVERIFY(!run.ok());
    QCOMPARE(run.errorText(), problem);
    // The database was never reached, so there is no native error code.
    QCOMPARE(run.nativeCode(), QString());
    QVERIFY(!run.next());
    QCOMPARE(count("area = 7"), 0);
}

void TestBoundSql::valuesNeverChangeTheStatement()
{
    // A name with an apostrophe is found like any other.
    {
        SqlRun run(m_db, BoundStatement("select id from t where (name='%s' )").text("O'Brien"));
        QVERIFY(run.ok());
        QVERIFY(run.next());
        // The column is asked for as "ID" while the statement selects "id". The test passes only
        // if column() matches names without regard to case.
        QCOMPARE(run.value(run.column("ID")).toInt(), 2);
        QVERIFY(!run.next());
        // Running out of rows does not count as a failure: ok() stays true after next() returns
        // false.
        QVERIFY(run.ok());
    }
    // "0 --" in an unquoted place stays one value: no other row changes.
    {
        SqlRun run(m_db, BoundStatement("update t set area=%s where id=%s ").number("0 --").number("1"));
        QVERIFY2(run.ok(), qPrintable(run.errorText()));
        QCOMPARE(run.rowsAffected(), 1);
        // SQLite cannot convert "0 --" to an integer, so it stores the text in row 1's area. Rows
        // 2 and 3 keep their areas, 6 and 0.
        QCOMPARE(count("area = '0 --'"), 1);
        QCOMPARE(count("id = 2 and area = 6"), 1);
        QCOMPARE(count("id = 3 and area = 0"), 1);
    }
    // "1 or 1=1" as the key matches no row at all.
    {
        // The key is bound as the text "1 or 1=1", which equals no id, so rowsAffected() is 0 and
        // no name becomes X.
        SqlRun run(m_db, BoundStatement("update t set name='%s' where id=%s ").text("X").number("1 or 1=1"));
        QVERIFY(run.ok());
        QCOMPARE(run.rowsAffected(), 0);
        QCOMPARE(count("name = 'X'"), 0);
    }
}

void TestBoundSql::failedStatementReportsTheDatabase()
{
    SqlRun run(m_db, BoundStatement("select * from missing_table where id=%s").number("1"));
    QVERIFY(!run.ok());
    // errorText() carries the driver's own message, which names the missing table, and
    // nativeCode() is filled in because the database did answer.
    QVERIFY2(run.errorText().contains(QStringLiteral("missing_table")), qPrintable(run.errorText()));
    QVERIFY(!run.nativeCode().isEmpty());
    QVERIFY(!run.next());
}

// A SqlTransaction that leaves scope without commit() undoes its work. Inside the scope the same
// connection already sees 2 rows; afterwards all 3 are back.
void TestBoundSql::transactionRollsBackUnlessCommitted()
{
    {
        SqlTransaction tx(m_db);
        QVERIFY(tx.started());
        QVERIFY(SqlRun(m_db, BoundStatement("delete from t where id=%s").number("1")).ok());
        QCOMPARE(count("1=1"), 2);
    } // not committed
    QCOMPARE(count("1=1"), 3);
    {
        SqlTransaction tx(m_db);
        QVERIFY(SqlRun(m_db, BoundStatement("delete from t where id=%s").number("1")).ok());
        // After commit() returns true, the deletion stays when tx goes out of scope.
        QVERIFY(tx.commit());
    }
    QCOMPARE(count("1=1"), 2);
}

// SqlValue::date keeps only the day part, whether it gets text with a time or a QDateTime. It
// gives an empty string for null or unreadable input. SqlValue::integer gives 0 for "97A" and for
// a null value. dateFromText reads yyyy-MM-dd and dd.MM.yyyy, and returns an invalid date for
// anything else, including empty text.
void TestBoundSql::readsValuesAsTheRegisterDoes()
{
    QCOMPARE(SqlValue::date(QVariant(QStringLiteral("2024-01-31"))), std::string("2024-01-31"));
    QCOMPARE(SqlValue::date(QVariant(QStringLiteral("2024-01-31 00:00:00"))), std::string("2024-01-31"));
    QCOMPARE(SqlValue::date(QVariant(QDateTime(QDate(2024, 1, 31), QTime(10, 0)))), std::string("2024-01-31"));
    QCOMPARE(SqlValue::date(QVariant(QVariant::String)), std::string());
    QCOMPARE(SqlValue::date(QVariant(QStringLiteral("garbage"))), std::string());
    QCOMPARE(SqlValue::integer(QVariant(QStringLiteral("97002"))), 97002);
    QCOMPARE(SqlValue::integer(QVariant(QStringLiteral("97A"))), 0);
    QCOMPARE(SqlValue::integer(QVariant(QVariant::Int)), 0);
    QCOMPARE(dateFromText("2024-03-05"), QDate(2024, 3, 5));
    QCOMPARE(dateFromText("05.03.2024"), QDate(2024, 3, 5));
    QVERIFY(!dateFromText("03/05/2024").isValid());
    QVERIFY(!dateFromText("").isValid());
}

// These tests use no widgets, so only a core application is built.
QTEST_GUILESS_MAIN(TestBoundSql)
#include "tst_boundsql.moc"
