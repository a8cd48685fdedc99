// Report scripts: the listing of ./Reports, the refusal of data-changing
// words, the server tags, the first-comment cut and the date macros, as plain
// functions and through the window's "Get".
#include "app/mainwindow.h"
#include "support/testwindow.h"
#include "tools/reportscript.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

struct MainWindowProbe {
    MainWindow* w;
    std::string load(const std::string& path) { return w->loadReportScript(path); }
    int server() const { return w->reportServer; }
    void setServer(int s) { w->reportServer = s; }
    const std::vector<std::string>& scripts() const { return w->reportScripts; }
    QString message() const { return w->messageBox.text(); }
    bool messageShown() const { return w->messageBox.isVisible(); }
    void setMessage(const QString& text) { w->messageBox.setText(text); }
    std::string readFile(const std::string& path) { return w->readFileIntoString(path); }
};

namespace {

const QDate kStart(2026, 3, 5);
const QDate kEnd(2026, 11, 30);

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

} // namespace

class TestReportScript : public QObject
{
    Q_OBJECT

private slots:
    void refusal_data();
    void refusal();
    void readingByServer_data();
    void readingByServer();
    void tags_data();
    void tags();
    void commentCut_data();
    void commentCut();
    void macros_data();
    void macros();
    void untouchedScriptIsSentAsStored();

    void listing();
    void emptyFolder();
    void loadThroughWindow();
    void getWithoutScripts();

private:
    QStringList log;
};

// ---- plain functions

void TestReportScript::refusal_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("word"); // "" when the script may run

    QTest::newRow("plain select") << QByteArray("select * from t") << "";
    QTest::newRow("insert and blank") << QByteArray("INSERT into t values (1)") << "insert";
    QTest::newRow("update and line feed") << QByteArray("update\nt set a = 1") << "update";
    QTest::newRow("delete and tab") << QByteArray("select 1; DeLeTe\tfrom t") << "delete";
    QTest::newRow("alter and CR LF") << QByteArray("alter\r\ntable t add c int") << "alter";
    QTest::newRow("create and blank") << QByteArray("create table x (a int)") << "create";
    QTest::newRow("drop") << QByteArray("drop table t") << "drop";
    QTest::newRow("truncate") << QByteArray("truncate\ttable t") << "truncate";
    QTest::newRow("merge") << QByteArray("MERGE\nINTO t USING s ON 1=1") << "merge";
    QTest::newRow("exec") << QByteArray("exec sp_who") << "exec";
    QTest::newRow("execute") << QByteArray("EXECUTE\n('sp_who')") << "execute";
    // Every comment goes before the words are read, and a word stands as one
    // before any character that cannot continue a name.
    QTest::newRow("every comment cut") << QByteArray("/**/insert/**/into T(a) values(1)") << "insert";
    QTest::newRow("word before a bracket") << QByteArray("update[T]set[A]='x'") << "update";
    QTest::newRow("word before a parenthesis") << QByteArray("select 1;insert(t)select 2") << "insert";
    QTest::newRow("word at the very end") << QByteArray("select 1 as insert") << "insert";
    QTest::newRow("word after a number") << QByteArray("select 1delete from t") << "delete";
    QTest::newRow("word after a binary number") << QByteArray("select 0xupdate t set a=1") << "update";
    QTest::newRow("word after hex digits") << QByteArray("select 0xFFmerge into t using s on 1=1") << "merge";
    QTest::newRow("word after an exponent") << QByteArray("select 1eupdate t set a=1") << "update";
    QTest::newRow("numbers that hold no word") << QByteArray("select 0x1F, 1e5, 2.5E-3, 10d from t") << "";
    QTest::newRow("word after a money sign") << QByteArray("select $1update t set a=1") << "update";
    QTest::newRow("word in a quoted name") << QByteArray("select [delete](1)") << "delete";
    QTest::newRow("inside a string literal") << QByteArray("select 'please delete me'") << "delete";
    QTest::newRow("replace into") << QByteArray("REPLACE/* x */INTO t values (1)") << "replace into";
    QTest::newRow("dynamic SQL") << QByteArray("exec('COM'+'MIT')") << "exec";
    QTest::newRow("procedure call") << QByteArray("execute[dbo].[p] 1") << "execute";
    QTest::newRow("call") << QByteArray("{call p(1)}") << "call";
    QTest::newRow("exec of a variable") << QByteArray("declare @s nvarchar(9)='x'; exec @s") << "exec";
    QTest::newRow("exec of a Cyrillic name") << QByteArray("exec Отчёт") << "exec";
    QTest::newRow("no-break blank before into") << QByteArray("replace\xc2\xa0into t values (1)") << "replace into";
    QTest::newRow("exec behind a comment") << QByteArray("select 1 /* a */ exec/* b */sp_who") << "exec";
    QTest::newRow("exec of a name in the default database") << QByteArray("exec ..sp_who") << "exec";
    QTest::newRow("execute, blanks, then a dot") << QByteArray("select 1;\nEXECUTE\t\r\n.dbo.p") << "execute";
    // Statements that commit by themselves on the servers.
    QTest::newRow("rename") << QByteArray("rename t to u") << "rename";
    QTest::newRow("grant") << QByteArray("GRANT select on t to public") << "grant";
    QTest::newRow("revoke") << QByteArray("revoke select on t from public") << "revoke";
    QTest::newRow("comment on") << QByteArray("comment\non table t is 'x'") << "comment on";
    QTest::newRow("create after a line comment") << QByteArray("select 1 -- note\ncreate view v as select 1")
                                                 << "create";
    // Comment marks inside literals and quoted names are no comments: what
    // follows them is read.
    QTest::newRow("dashes in a literal") << QByteArray("select '--' as a; drop table t") << "drop";
    QTest::newRow("slash-star in a quoted name") << QByteArray("select [/*] from t; drop table t --*/")
                                                 << "drop";
    QTest::newRow("quote doubled in a literal") << QByteArray("select 'it''s --' ; drop table t") << "drop";
    QTest::newRow("Oracle q-quote")
        << QByteArray("select q'[it's]', '--' from dual; drop table t -- $servercod$") << "drop";
    // Quotes and comments are read as the script's server reads them. On SQL
    // Server and SQLite q',' is a name and a literal, and what Oracle would
    // read as quoted text opens no comment there.
    QTest::newRow("q-quote on SQL Server")
        << QByteArray("/**/with x as (select q',' ,'/*' from (select 1 q)) delete from c --*/") << "delete";
    QTest::newRow("q-quote on SQL Server hiding a commit")
        << QByteArray("select q',' ,'/*' from t; commit; select 1 --*/") << "commit";
    QTest::newRow("q-quote on SMEV") << QByteArray("-- $serversmev$\nselect Q',' ,'/*' from t; drop table t --*/")
                                     << "drop";
    QTest::newRow("the same text on Oracle: quoted text, then a comment")
        << QByteArray("/**/with x as (select q',' ,'/*' from (select 1 q)) delete from c --*/\n-- $servercod$")
        << "";
    // SQL Server nests comments; SQLite, behind the same driver, does not.
    QTest::newRow("nested comments on SQL Server")
        << QByteArray("select 1 /* /* */ ' */ ' /* ' delete from c --*/") << "delete";
    QTest::newRow("comments not nested behind ODBC") << QByteArray("/* /* */ delete from c /* */") << "delete";
    QTest::newRow("nested comments on Oracle are not nested")
        << QByteArray("select 1 /* /* */ ' */ ' /* ' delete from c --*/ $serversmo$") << "";
    QTest::newRow("dashes in a double-quoted name") << QByteArray("select \"a--b\" from t; drop table t")
                                                    << "drop";
    // A carriage return alone ends no "--" comment on SQLite, and may not on
    // other servers: what it seems to open after it is no comment there.
    QTest::newRow("comment mark after a CR in a line comment")
        << QByteArray("/**/with x as (select 1 -- \r/*\n) delete from c --*/") << "delete";
    QTest::newRow("the same on Oracle")
        << QByteArray("/**/begin -- \r/*\n delete from c; end; --*/ $servercod$") << "delete";
    // Oracle's q-quote delimiter is one character, here the two bytes of
    // "ж"; a byte that is no UTF-8 reaches the server as a replacement
    // character, and closes nothing there. A word found refuses before the
    // delimiter outside ASCII does.
    QTest::newRow("q-quote with a Cyrillic delimiter")
        << QByteArray("/**/begin dbms_output.put_line(q'\xd0\xb6" "a\xd0\xb6' /* \xd0' -- */); delete from c; end; "
                      "-- $servercod$")
        << "delete";
    QTest::newRow("q-quote with a Cyrillic delimiter, closed by it")
        << QByteArray("select q'\xd0\xb6 /* \xd0\xaf' -- \xd0\xb6' from dual -- $servercod$") << "q'\xd0\xb6";
    QTest::newRow("CR LF after a line comment") << QByteArray("select 1 -- it's\r\nfrom t") << "";
    // Words that may stand in a select.
    QTest::newRow("string function replace") << QByteArray("select replace(name, 'a', 'b') from t") << "";
    QTest::newRow("replace into as a column alias")
        << QByteArray("select replace(a,'x','y') as replaced, into_date from t") << "";
    QTest::newRow("column named comment") << QByteArray("select comment, [comment] from t order by comment")
                                          << "";
    QTest::newRow("longer names") << QByteArray("select update_date, created, last_update, dropped, #insert, "
                                                "@delete, execution, callback from t")
                                  << "";
    QTest::newRow("inside a comment") << QByteArray("/* create view */ select 1 -- update later\n") << "";
    QTest::newRow("inside a longer word") << QByteArray("SELECT * FROM t -- last_update is the column") << "";
    QTest::newRow("exec before nothing") << QByteArray("select count(*) exec") << "";
    // "call" is no reserved word: a table may go by it, and a dot after it
    // calls nothing.
    QTest::newRow("table alias call") << QByteArray("select call.id, call . dt from calls call") << "";
    QTest::newRow("unclosed comment") << QByteArray("select 1 /* insert into t") << "";
    QTest::newRow("dashes inside a block comment") << QByteArray("select 1 /* -- */ from t") << "";
    // The comment cut keeps the words around it apart with a line break: the
    // text as sent is refused like the file.
    QTest::newRow("comment glued to a word")
        << QByteArray("select 1;\ninsert/* x */into t values (1)") << "insert";
    QTest::newRow("comment glued to a word, blank after") << QByteArray("DELETE/**/ from t") << "delete";
    // A script may not end the transaction it runs in or turn it off.
    QTest::newRow("commit after a missed change")
        << QByteArray("select a from[t];COMMIT;select 1") << "commit";
    QTest::newRow("commit at the very end") << QByteArray("select 1 commit") << "commit";
    QTest::newRow("commit transaction") << QByteArray("select 1\ncommit\ttran") << "commit";
    QTest::newRow("commit inside longer names")
        << QByteArray("select commit_date, last_commit, @commit from t") << "";
    QTest::newRow("implicit transactions off")
        << QByteArray("SET IMPLICIT_TRANSACTIONS OFF; select 1") << "implicit_transactions";
}

void TestReportScript::refusal()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, word);
    const ReportScript::Prepared p = ReportScript::prepare(script.toStdString(), kStart, kEnd);
    QCOMPARE(QString::fromStdString(p.refusedBy), word);
    QCOMPARE(p.refused, !word.isEmpty());
    if (p.refused) {
        QCOMPARE(p.server, int(ReportScript::PUOMP));
        QVERIFY(p.sql.empty());
    }
}

// One script on each server kind: the tag line is added to the script. The
// word expected on the Oracle servers (COD, SMO) and on SMEV and PUOMP.
void TestReportScript::readingByServer_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("server");
    QTest::addColumn<QString>("word"); // "" when the script may run

    struct Case {
        const char* name;
        QByteArray script;
        QString oracle;
        QString other;
    };
    const QList<Case> cases{
        // Oracle closes q'<d>...<d>' only at the delimiter in its own letter
        // case; on SQL Server and SQLite q is a name and 'aA' a literal, and
        // what follows is a comment.
        {"q-quote closed only by its own lower-case letter",
         "declare x varchar2(99) := q'aA' -- a'; begin delete from people; commit; end;", "delete", ""},
        {"q-quote closed only by its own upper-case letter",
         "begin dbms_output.put_line(q'Kk' -- K'); update people set fam = 'X'; commit; end;", "update", ""},
        {"capital Q and n before it", "select nQ'Xx' -- X' from dual; commit", "commit", ""},
        // Outside ASCII the delimiter depends on the database's character
        // set: two characters it lacks are one there.
        {"q-quote with a delimiter outside ASCII",
         "select q'\xce\xa9x\xe2\x84\xa4' as \"a\xce\xa9' -- \" from dual; delete from people",
         "q'\xce\xa9", "delete"},
        {"q-quote with a delimiter outside ASCII and no word", "select q'\xce\xa9x\xce\xa9' -- \xce\xa9' from dual",
         "q'\xce\xa9", ""},
        {"q-quote with a Cyrillic delimiter", "select nq'\xd0\x96 \xd0\x96' from dual", "q'\xd0\x96", ""},
        {"q-quote with a byte that is no UTF-8", "select q'\xff x \xff' from dual", "q'\xef\xbf\xbd", ""},
        {"delimiter outside ASCII inside a comment", "select 1 from dual -- q'\xce\xa9", "", ""},
        // A bracket closes with its partner.
        {"q-quote in parentheses", "select q'(a(' -- )' from dual; delete from t", "delete", ""},
        {"q-quote in brackets", "select q'[a[' -- ]' from dual; delete from t", "delete", ""},
        {"q-quote in braces", "select q'{a{' -- }' from dual; delete from t", "delete", ""},
        {"q-quote in angle brackets", "select q'<a<' -- >' from dual; delete from t", "delete", ""},
        // What runs today runs on.
        {"lower-case pair", "select q'aa' as x, q'a -- it''s a' as y from dual", "", ""},
        {"upper-case pair", "select q'Kk K' from dual -- K'", "", ""},
        {"comment marks in a bracket quote", "select q'[it's -- not a comment]' from dual", "", ""},
        {"comment naming a refused word", "select fam from people -- do not delete", "", ""},
        {"other ANSI settings", "set ansi_nulls on; set ansi_warnings on;\nset ANSI_PADDING on; select 1", "", ""},
        {"longer names", "select ansi_defaults_seen, [implicit_transactionsx] from t", "", ""},
        // ANSI_DEFAULTS switches IMPLICIT_TRANSACTIONS with it.
        {"ansi_defaults off", "set ansi_defaults off; select 1", "ansi_defaults", "ansi_defaults"},
        {"ansi_defaults on", "SET/**/ANSI_DEFAULTS\tON\nselect 1", "ansi_defaults", "ansi_defaults"},
        // Brackets quote names on SQL Server only; on Oracle they are
        // ordinary characters (JSON steps, graph patterns), so what stands
        // inside them is read as Oracle reads it: comments, string literals,
        // q-quotes. On SQL Server these texts are one quoted name and then a
        // comment to the line end.
        {"comment inside brackets hiding a statement",
         "begin for r in (select x.doc.items[0/*]--*/] v from c x) loop null; end loop; delete from c; commit; end;",
         "delete", ""},
        {"string literal inside brackets hiding a statement",
         "begin for r in (select x.doc.items[']--'] v from c x) loop null; end loop; update c set c = 'X'; commit; "
         "end;",
         "update", ""},
        {"q-quote with a delimiter outside ASCII inside brackets",
         "select x.doc.items[q'\xd0\xb6x\xd0\xb6'] v from c x", "q'\xd0\xb6", ""},
        {"bracketed name", "select [c] from c", "", ""},
        {"brackets in a line comment", "select c from c -- [note]", "", ""},
        {"JSON step", "select x.doc.items[0] v, '[it''s]' w from c x", "", ""},
        // A number runs on past its "." with digits and an exponent letter,
        // with or without digits of its own: "1.e0" and "1.e" are floats on
        // SQL Server, and a statement may follow them directly. Any other
        // letter after "1." starts a name, read whole.
        {"word after a float with a dot and an exponent", "select 1.e0delete t", "delete", "delete"},
        {"word after a float with a bare exponent", "select 1.edrop table t", "drop", "drop"},
        {"word after a float with a capital exponent", "select 1.E5exec sp_who", "exec", "exec"},
        {"word after a dot", "select 1.delete from t", "delete", "delete"},
        {"float compared", "select c from c where 1.e0 = 1 and 1.5 < 2.E and t1.update_date > 0", "", ""},
        {"name after a dot ending in a word", "select '1.autoupdate', 1.xdelete from c", "", ""},
    };
    const struct {
        int server;
        const char* name;
        const char* tag;
    } servers[] = {{ReportScript::COD, "COD", "$servercod$"},
                   {ReportScript::SMO, "SMO", "$serverSMO$"},
                   {ReportScript::SMEV, "SMEV", "$serversmev$"},
                   {ReportScript::PUOMP, "PUOMP", ""}};
    for (const Case& c : cases) {
        for (const auto& server : servers) {
            const bool oracle = server.server == ReportScript::COD || server.server == ReportScript::SMO;
            QTest::addRow("%s on %s", c.name, server.name)
                << c.script + "\n-- " + server.tag << server.server << (oracle ? c.oracle : c.other);
        }
    }
}

void TestReportScript::readingByServer()
{
    QFETCH(QByteArray, script);
    QFETCH(int, server);
    QFETCH(QString, word);
    const ReportScript::Prepared p = ReportScript::prepare(script.toStdString(), kStart, kEnd);
    QCOMPARE(QString::fromStdString(p.refusedBy), word);
    QCOMPARE(p.refused, !word.isEmpty());
    if (!p.refused)
        QCOMPARE(p.server, server);
}

void TestReportScript::tags_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("server");
    QTest::addColumn<QList<int>>("found");

    QTest::newRow("no tag: PUOMP") << QByteArray("select 1") << 5 << QList<int>{};
    QTest::newRow("tag in the first comment, any case")
        << QByteArray("/* $serverPUOMP$ */\nselect 1") << 5 << QList<int>{5};
    QTest::newRow("COD") << QByteArray("select 1 -- $SERVERCOD$") << 0 << QList<int>{0};
    QTest::newRow("SMO") << QByteArray("$serversmo$ select 1") << 1 << QList<int>{1};
    QTest::newRow("SMEV over COD, whichever stands first")
        << QByteArray("-- $servercod$\n-- $serversmev$\nselect 1") << 3 << QList<int>{0, 3};
    QTest::newRow("SMEV over COD, reversed")
        << QByteArray("-- $serversmev$\n-- $servercod$\nselect 1") << 3 << QList<int>{0, 3};
    QTest::newRow("PUOMP over all") << QByteArray("$serverpuomp$ $servercod$ $serversmo$ $serversmev$") << 5
                                    << QList<int>{0, 1, 3, 5};
}

void TestReportScript::tags()
{
    QFETCH(QByteArray, script);
    QFETCH(int, server);
    QFETCH(QList<int>, found);
    const ReportScript::Prepared p = ReportScript::prepare(script.toStdString(), kStart, kEnd);
    QVERIFY(!p.refused);
    QCOMPARE(p.server, server);
    QCOMPARE(QList<int>(p.tagsFound.begin(), p.tagsFound.end()), found);
}

void TestReportScript::commentCut_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("header comment and its line break")
        << QByteArray("/*$serversmev$*/\nselect 1") << QByteArray("select 1");
    QTest::newRow("comment between lines: both line breaks go, the words stay apart")
        << QByteArray("select 1\n/* note */\nfrom t") << QByteArray("select 1\nfrom t");
    QTest::newRow("comment between words on one line")
        << QByteArray("select name /* c */ from t") << QByteArray("select name\nfrom t");
    QTest::newRow("comment glued to words keeps them apart")
        << QByteArray("select name/* c */from t") << QByteArray("select name\nfrom t");
    QTest::newRow("punctuation next to the comment is kept")
        << QByteArray("select 1;/* c */select 2") << QByteArray("select 1;\nselect 2");
    QTest::newRow("comment at the very start without a break")
        << QByteArray("/* c */select 1") << QByteArray("select 1");
    QTest::newRow("only the first comment goes")
        << QByteArray("/* a */\nselect 1 /* b */") << QByteArray("select 1 /* b */");
    QTest::newRow("comment at the very end") << QByteArray("select 1\n/* end */") << QByteArray("select 1");
    QTest::newRow("comment is the end after a blank")
        << QByteArray("select 1 /* end */\n") << QByteArray("select 1");
    QTest::newRow("line comment before, indented statement after")
        << QByteArray("-- $serversmev$\n/* Debts */\n  select 1") << QByteArray("-- $serversmev$\n  select 1");
    QTest::newRow("line comment before, blank after")
        << QByteArray("select 1 -- x\n/* c */ \tfrom t") << QByteArray("select 1 -- x\n\tfrom t");
    QTest::newRow("CR LF lines around the comment")
        << QByteArray("-- x\r\n/* c */\r\nselect 1") << QByteArray("-- x\r\nselect 1");
    // A CR alone ends no "--" comment for every server: the line feed stays.
    QTest::newRow("CR LF line comment before, blank after")
        << QByteArray("select 1 -- x\r\n/* c */ from t") << QByteArray("select 1 -- x\r\nfrom t");
    QTest::newRow("unclosed comment: text as it is")
        << QByteArray("select 1 /* open") << QByteArray("select 1 /* open");
    QTest::newRow("closing mark only before the opening one")
        << QByteArray("select 1 */ x /* y") << QByteArray("select 1 */ x /* y");
    QTest::newRow("closing mark before, then a closed comment")
        << QByteArray("select 2 */ x /* y */ z") << QByteArray("select 2 */ x\nz");
    QTest::newRow("slash-star-slash does not close itself")
        << QByteArray("select 1 /*/ still comment */ from t") << QByteArray("select 1\nfrom t");
    QTest::newRow("no comment") << QByteArray("select 1\n") << QByteArray("select 1\n");
    // Comment marks in quoted text or in a line comment start no comment.
    QTest::newRow("marks in string literals")
        << QByteArray("select c, '/*' as a, b, '*/' as z from q2") << QByteArray("select c, '/*' as a, b, '*/' as z from q2");
    QTest::newRow("marks in quoted names")
        << QByteArray("select [a/*b] as \"*/\", \"/*\" from t */") << QByteArray("select [a/*b] as \"*/\", \"/*\" from t */");
    QTest::newRow("unclosed literal") << QByteArray("select '/* x */") << QByteArray("select '/* x */");
    QTest::newRow("the real comment after a quoted mark")
        << QByteArray("select 'it''s /*' as a /* $serversmev$ */ from t") << QByteArray("select 'it''s /*' as a\nfrom t");
    // The first comment as the server reads it: q'x' is quoted text on Oracle
    // only, and SQL Server's comment ends where its nested ones are closed.
    QTest::newRow("q-quote on SQL Server is a name and a literal")
        << QByteArray("select q'x' /* c */ from t") << QByteArray("select q'x'\nfrom t");
    QTest::newRow("q-quote on Oracle holds the marks")
        << QByteArray("select q'x /* c */ x' from dual -- $serverCOD$")
        << QByteArray("select q'x /* c */ x' from dual -- $serverCOD$");
    QTest::newRow("comment inside brackets on Oracle")
        << QByteArray("select j.doc.items[0 /* first */] from c j -- $servercod$")
        << QByteArray("select j.doc.items[0\n] from c j -- $servercod$");
    QTest::newRow("nested comment on SQL Server")
        << QByteArray("/* a /* b */ c */\nselect 1") << QByteArray("select 1");
    QTest::newRow("mark and apostrophe in a line comment")
        << QByteArray("-- don't /* here\nselect '*/' /* c */ from t")
        << QByteArray("-- don't /* here\nselect '*/'\nfrom t");
}

void TestReportScript::commentCut()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, sent);
    QCOMPARE(QByteArray::fromStdString(ReportScript::prepare(script.toStdString(), kStart, kEnd).sql), sent);
}

void TestReportScript::macros_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QDate>("start");
    QTest::addColumn<QDate>("end");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("start date inside quotes")
        << QByteArray("where d >= '$SY$$SM$$SD$'") << kStart << kEnd << QByteArray("where d >= '20260305'");
    QTest::newRow("end date") << QByteArray("'$EY$-$EM$-$ED$'") << kStart << kEnd << QByteArray("'2026-11-30'");
    QTest::newRow("every occurrence") << QByteArray("$SY$-$SY$ $ED$$ED$") << kStart << kEnd
                                      << QByteArray("2026-2026 3030");
    QTest::newRow("lower case is no macro") << QByteArray("$sy$ $Sy$") << kStart << kEnd
                                            << QByteArray("$sy$ $Sy$");
    QTest::newRow("two digits for month and day")
        << QByteArray("$SD$.$SM$.$SY$ $ED$.$EM$.$EY$") << QDate(2025, 1, 1) << QDate(2025, 9, 9)
        << QByteArray("01.01.2025 09.09.2025");
    QTest::newRow("macro inside the first comment goes with it")
        << QByteArray("/* $SY$ */\nselect '$SY$'") << kStart << kEnd << QByteArray("select '2026'");
}

void TestReportScript::macros()
{
    QFETCH(QByteArray, script);
    QFETCH(QDate, start);
    QFETCH(QDate, end);
    QFETCH(QByteArray, sent);
    QCOMPARE(QByteArray::fromStdString(ReportScript::prepare(script.toStdString(), start, end).sql), sent);
}

void TestReportScript::untouchedScriptIsSentAsStored()
{
    const QByteArray text = "SELECT a,\r\n\tb FROM [dbo].[t] -- \xd0\xbe\xd1\x82\xd1\x87\xd0\xb5\xd1\x82\r\n";
    const ReportScript::Prepared p = ReportScript::prepare(text.toStdString(), kStart, kEnd);
    QCOMPARE(QByteArray::fromStdString(p.sql), text);
    QCOMPARE(p.server, int(ReportScript::PUOMP));
}

// ---- through the window

void TestReportScript::listing()
{
    QTemporaryDir dir;
    QVERIFY(TestWindow::enter(dir, QDateTime(kStart, QTime(9, 0)), &log));
    QVERIFY(QDir(dir.path()).mkpath("Reports/d.sqlm"));
    writeFile(dir.filePath("Reports/B.sqlm"), "select 2");
    writeFile(dir.filePath("Reports/a.sqlm"), "select 1");
    writeFile(dir.filePath("Reports/c.SQLM"), "select 3");
    writeFile(dir.filePath("Reports/notes.txt"), "x");
    QVERIFY(QFile::link(dir.filePath("Reports/a.sqlm"), dir.filePath("Reports/link.sqlm")));
    QVERIFY(QFile::link(dir.filePath("Reports/missing"), dir.filePath("Reports/broken.sqlm")));
    log.clear();
    {
        MainWindow w;
        MainWindowProbe probe{&w};
        auto* list = TestWindow::child<QComboBox>(&w, "cb_Report");
        QStringList items;
        for (int i = 0; i < list->count(); ++i)
            items << list->itemText(i);
        QCOMPARE(items, (QStringList{"a.sqlm", "B.sqlm", "link.sqlm"}));
        QCOMPARE(probe.scripts().size(), size_t(3));
        QCOMPARE(QString::fromStdString(probe.scripts()[1]), QDir(dir.path()).absoluteFilePath("Reports/B.sqlm"));
        QCOMPARE(QString::fromStdString(probe.scripts()[2]),
                 QDir(dir.path()).absoluteFilePath("Reports/link.sqlm"));
        QVERIFY(log.contains("::loadReportScriptsList()"));
        QVERIFY(log.contains("Added report scripts:3 "));
    }
    TestWindow::leave();
}

void TestReportScript::emptyFolder()
{
    QTemporaryDir dir;
    QVERIFY(TestWindow::enter(dir, QDateTime(kStart, QTime(9, 0)), &log));
    log.clear();
    {
        MainWindow w;
        QVERIFY(QFileInfo(dir.filePath("Reports")).isDir()); // created
        QCOMPARE(TestWindow::child<QComboBox>(&w, "cb_Report")->count(), 0);
        QVERIFY(log.contains("Added report scripts:0 "));
    }
    // A file where the folder should be: nothing listed, nothing shown.
    QVERIFY(QDir(dir.filePath("Reports")).removeRecursively());
    writeFile(dir.filePath("Reports"), "not a folder");
    log.clear();
    {
        MainWindow w;
        QCOMPARE(TestWindow::child<QComboBox>(&w, "cb_Report")->count(), 0);
        QVERIFY(log.contains("Added report scripts:0 "));
    }
    TestWindow::leave();
}

void TestReportScript::loadThroughWindow()
{
    QTemporaryDir dir;
    QVERIFY(TestWindow::enter(dir, QDateTime(kStart, QTime(9, 0)), &log));
    QVERIFY(QDir(dir.path()).mkpath("Reports"));
    const QString good = dir.filePath("Reports/good.sqlm");
    const QString bad = dir.filePath("Reports/bad.sqlm");
    writeFile(good, "/* $servercod$ */\r\nselect '$SY$$SM$$SD$' -- $serversmo$");
    writeFile(bad, "select 1;\nupdate\tt set a = 1");
    MainWindow w;
    MainWindowProbe probe{&w};
    TestWindow::child<QDateEdit>(&w, "de_ReportStart")->setDate(QDate(2026, 2, 7));

    log.clear();
    QCOMPARE(probe.load(good.toStdString()), std::string("\nselect '20260207' -- $serversmo$"));
    QCOMPARE(probe.server(), 1);
    QCOMPARE(log, (QStringList{"::loadReportScript(" + good + ")", "Switching to server COD for the report ",
                               "Switching to server SMO for the report "}));

    log.clear();
    probe.setMessage(QString());
    QCOMPARE(probe.load(bad.toStdString()), std::string());
    QCOMPARE(probe.server(), 5);
    QCOMPARE(log, (QStringList{"::loadReportScript(" + bad + ")", "Restricted keywords found. Execution aborted. " + bad}));
    QCOMPARE(probe.message(), QStringLiteral("Only select-like commands are allowed. \n so execution was aborted."));
    QVERIFY(probe.messageShown());

    log.clear();
    probe.setServer(3);
    const QString missing = dir.filePath("Reports/missing.sqlm");
    QCOMPARE(probe.load(missing.toStdString()), std::string());
    QCOMPARE(probe.server(), 5);
    QCOMPARE(log, (QStringList{"::loadReportScript(" + missing + ")", "cannot open file " + missing}));

    // Bytes as stored, no line-end translation; an unreadable file logs.
    QCOMPARE(probe.readFile(good.toStdString()),
             std::string("/* $servercod$ */\r\nselect '$SY$$SM$$SD$' -- $serversmo$"));
    log.clear();
    QCOMPARE(probe.readFile(missing.toStdString()), std::string());
    QCOMPARE(log, QStringList{"Could not open the file - '" + missing + "'"});
    w.close();
    TestWindow::leave();
}

void TestReportScript::getWithoutScripts()
{
    QTemporaryDir dir;
    QVERIFY(TestWindow::enter(dir, QDateTime(kStart, QTime(9, 0)), &log));
    {
        MainWindow w;
        log.clear();
        QTest::mouseClick(TestWindow::child<QPushButton>(&w, "pb_GetReport"), Qt::LeftButton);
        QCOMPARE(log, (QStringList{"::getReport()", "No report script chosen"}));
    }
    TestWindow::leave();
}

QTEST_MAIN(TestReportScript)
#include "tst_reportscript.moc"
