#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

// Report scripts: SQL texts kept as "*.sqlm" files in ./Reports. Plain
// functions over the text, so that the loader can be tried without a window
// (and fed any bytes).
namespace ReportScript {

// The connections a report can run on, as the window numbers them.
enum Server : int { COD = 0, SMO = 1, SMEV = 3, PUOMP = 5 };

struct Prepared {
    // A data-changing word was found: nothing may run. The other fields are
    // then left as they were at the refusal (server PUOMP, sql empty).
    bool refused = false;
    // The word that refused it (as found, lower case, without its blank), or
    // "q'" and the delimiter of an Oracle q-quote that refused it.
    std::string refusedBy;
    // The connection: the last of COD, SMO, SMEV, PUOMP whose tag the text
    // holds; PUOMP without a tag.
    int server = PUOMP;
    // Every tag found, in the fixed order COD, SMO, SMEV, PUOMP (for the log).
    std::vector<int> tagsFound;
    // The text to send: first comment cut, date macros filled.
    std::string sql;
};

// Works a script's bytes into the statement to send: the bytes are read as
// the run sends them (UTF-8 up to a zero byte, a replacement character for
// every byte that is no UTF-8), and all that follows works on that text.
//
// Server tags ("$servercod$", "$serversmo$", "$serversmev$",
// "$serverpuomp$", any letter case, wherever they stand) choose the server
// and stay in the text. Refusal (see refusedWord, read as that server reads
// the text): the text holds a command that changes data or commits by
// itself. The text as it is sent (after the comment cut below) is tested the
// same way. Then the first comment is cut and the date macros are filled
// (see below).
Prepared prepare(const std::string& text, const QDate& start, const QDate& end);

// The first restricted word of the text, or "" when there is none, with the
// text read as the server of the connection (COD, SMO, SMEV, PUOMP) reads
// quoted text and comments: q'<d>...<d>' is quoted text only on Oracle (COD
// and SMO), closed only by <d> in its own letter case (or, for ( [ { <, by
// its partner); elsewhere it is a name followed by a string literal. [...]
// is a quoted name only on SMEV and PUOMP; on Oracle "[" and "]" are
// ordinary characters, and comments and quoted text inside them count. On COD
// and SMO a q-quote whose <d> is outside ASCII refuses the text too, when no
// word does: "q'" and <d> are returned (where it closes depends on the
// database's character set).
// On SMEV and PUOMP comments are read both nested (SQL Server) and not (other
// servers behind the same driver), and a word found by either refuses; so
// does one found with a "--" comment running on past a lone carriage return
// to the line feed (SQLite ends it only there).
// Every comment is cut first ("/* ... */" and "--" to the line end; comment
// marks inside string literals and quoted names do not count), and a word
// counts wherever it stands as one (between characters that cannot continue a
// name: "update[t]" and "/**/insert/**/into" count, "update_date" and
// "created" do not; in a number any letter may start one, "0xupdate"; a
// number runs on through its "." and an exponent letter with or without
// digits, and the word after it counts, "1.e0delete", "1.edrop"), inside
// string literals and quoted names too:
// - insert, update, delete, alter, create, drop, truncate, merge, rename,
//   grant, revoke, commit, implicit_transactions, ansi_defaults;
// - exec, execute and call before "(" or a name; exec and execute before
//   "." too ("call.id" is a column of a table named call);
// - "replace into" and "comment on" (the function replace(...) and a column
//   named comment are fine).
// No list of words is complete: reports belong under a read-only login.
std::string refusedWord(const std::string& text, int server);

// Cuts the first comment as the server reads the text (see refusedWord; on
// SMEV and PUOMP as SQL Server does): the first "/*" outside quoted text
// ('...' with '' standing for a quote, "...", `...`, on SMEV and PUOMP
// [...], on COD and SMO q'[...]') and outside a "--" comment, up to the "*/"
// that closes it; with one white-space character directly before it and one
// directly after it. Where that would join two words, or take away the only
// line break between the text before and after it, a line break stays
// between them. A text without such a comment, or whose first "/*" is not
// closed later, stays as it is.
std::string cutFirstComment(const std::string& text, int server);

// Replaces every "$SY$", "$SM$", "$SD$", "$EY$", "$EM$", "$ED$" (upper case
// exactly) by the four-digit year, two-digit month and two-digit day of the
// start and end dates, pass by pass in that order.
std::string fillDateMacros(std::string text, const QDate& start, const QDate& end);

// The report scripts of a folder: files (a link counts by what it points to)
// whose name ends in ".sqlm" in exactly that case, ordered by name without
// regard to letter case; absolute paths.
QStringList listScripts(const QString& folder);

// The log line of a tag found.
const char* switchLine(int server);

// Fixed texts.
extern const char* const kRefused; // the message box text of a refusal

} // namespace ReportScript
