#include "tools/reportscript.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace ReportScript {

const char* const kRefused = "Only select-like commands are allowed. \n so execution was aborted.";

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string asciiLower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

struct Tag {
    const char* text;
    int server;
};
constexpr std::array<Tag, 4> kTags{{{"$servercod$", COD},
                                    {"$serversmo$", SMO},
                                    {"$serversmev$", SMEV},
                                    {"$serverpuomp$", PUOMP}}};

std::string twoDigits(int n)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

std::string fourDigits(int n)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", n);
    return buf;
}

} // namespace

namespace {

// A character that continues a name for the refusal: ASCII letters, digits,
// "_", and "#" and "@" (temporary tables, variables). Anything else ends a
// word, so that "update[t]", "insert(" and "$1update" count; letters outside
// ASCII end a word too (a server may take a character such as a no-break
// blank for white space).
bool continuesName(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '#'
        || c == '@';
}

char closingOf(char open)
{
    switch (open) {
    case '[':
        return ']';
    case '{':
        return '}';
    case '<':
        return '>';
    case '(':
        return ')';
    default:
        return open;
    }
}

// How a server reads a text: Oracle takes q'<d>...<d>' for quoted text,
// where SQL Server and SQLite read a name q followed by a string literal.
// SQL Server and SQLite quote a name in [...]; Oracle has no such quote,
// "[" and "]" are ordinary characters there (JSON steps such as items[0],
// graph patterns -[e]->), so a comment or a string literal may start
// between them. SQL Server lets a "/*" inside a comment open a nested one,
// so that the comment ends only at the "*/" that closes the outermost one.
// A "--" comment ends at a line feed; whether a carriage return alone ends
// it too differs between servers (SQLite reads on to the line feed).
struct Reading {
    bool oracleQuotes = false;
    bool bracketQuotes = false;
    bool nestedComments = false;
    bool crEndsLine = true;
};

// The readings of the servers behind a connection: Oracle for COD and SMO;
// SQL Server for SMEV and PUOMP, and, since the same ODBC driver may stand
// for a server that does not nest comments (the SQLite substitute), that
// reading too; each with a "--" comment ending at a carriage return and
// without. The first is the server's own, the one the cut follows.
std::vector<Reading> readingsOf(int server)
{
    if (server == COD || server == SMO)
        return {Reading{true, false, false, true}, Reading{true, false, false, false}};
    return {Reading{false, true, true, true}, Reading{false, true, false, true}, Reading{false, true, true, false},
            Reading{false, true, false, false}};
}

bool isNonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes of the UTF-8 character that starts at i (one for a byte that
// starts none: the text is read as the run sends it, see prepare).
size_t utf8Length(const std::string& s, size_t i)
{
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    for (size_t k = 1; k < length; ++k)
        if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
            return 1;
    return length;
}

// Whether Oracle's q'<d>...<d>' (also nq'...') starts at i, read the way
// given: its delimiter <d> then stands at i + 2.
bool opensQQuote(const std::string& s, size_t i, const Reading& reading)
{
    const char c = s[i];
    return reading.oracleQuotes && (c == 'q' || c == 'Q') && i + 2 < s.size() && s[i + 1] == '\''
        && (i == 0 || !continuesName(s[i - 1])
            || ((s[i - 1] == 'n' || s[i - 1] == 'N') && (i == 1 || !continuesName(s[i - 2]))));
}

// The end of the quoted text that starts at i (a string literal or a quoted
// name: '...', "...", `...`, and [...] where brackets quote, in which a
// doubled closing mark stands for itself, and, read the Oracle way,
// q'<d>...<d>', also nq'...', which ends only at its closing delimiter
// followed by a quote); i when none starts there. One that is not closed
// runs to the end of the text.
size_t quotedEnd(const std::string& s, size_t i, const Reading& reading)
{
    const size_t n = s.size();
    const char c = s[i];
    if (opensQQuote(s, i, reading)) {
        // The delimiter is one character, in UTF-8 one to four bytes: "ж"
        // closes only at "ж'", not at another letter with the same first
        // byte. A letter closes only in its own case: q'aA' is not closed
        // at "A'".
        const std::string close = s[i + 2] & 0x80 ? s.substr(i + 2, utf8Length(s, i + 2))
                                                   : std::string(1, closingOf(s[i + 2]));
        size_t end = i + 2 + close.size();
        while (end < n && !(s.compare(end, close.size(), close) == 0 && end + close.size() < n
                            && s[end + close.size()] == '\''))
            ++end;
        return end < n ? end + close.size() + 1 : n;
    }
    if (c != '\'' && c != '"' && c != '`' && !(c == '[' && reading.bracketQuotes))
        return i;
    const char close = closingOf(c);
    size_t end = i + 1;
    while (end < n) {
        if (s[end] == close) {
            if (end + 1 < n && s[end + 1] == close) {
                end += 2;
                continue;
            }
            return end + 1;
        }
        ++end;
    }
    return n;
}

bool opensBlockComment(const std::string& s, size_t i) { return s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*'; }
bool opensLineComment(const std::string& s, size_t i) { return s[i] == '-' && i + 1 < s.size() && s[i + 1] == '-'; }

// The end of the "--" comment at i: its line break (or the end of the text).
size_t lineCommentEnd(const std::string& s, size_t i, const Reading& reading)
{
    while (i < s.size() && s[i] != '\n' && !(reading.crEndsLine && s[i] == '\r'))
        ++i;
    return i;
}

// The position after the "*/" that closes the comment opened at i: the first
// one after it, or, where comments nest, the one that closes it with every
// comment opened inside it; npos when it is not closed.
size_t blockCommentEnd(const std::string& s, size_t i, const Reading& reading)
{
    size_t depth = 1;
    size_t at = i + 2;
    while (at + 1 < s.size()) {
        if (s[at] == '*' && s[at + 1] == '/') {
            if (--depth == 0)
                return at + 2;
            at += 2;
        } else if (reading.nestedComments && s[at] == '/' && s[at + 1] == '*') {
            ++depth;
            at += 2;
        } else {
            ++at;
        }
    }
    return std::string::npos;
}

// The text with every comment replaced by one blank: "/*" up to the "*/"
// that closes it (or the end), "--" up to the end of its line. Comment marks
// inside quoted text (see quotedEnd) are no comments; the quoted text itself
// stays, so that a word inside it still counts. The first q-quote whose
// delimiter is outside ASCII goes into outsideAscii ("q'" and the delimiter),
// when that is still empty.
std::string commentsCut(const std::string& s, const Reading& reading, std::string& outsideAscii)
{
    std::string out;
    out.reserve(s.size());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        if (opensLineComment(s, i)) {
            i = lineCommentEnd(s, i, reading);
            out += ' ';
            continue;
        }
        if (opensBlockComment(s, i)) {
            const size_t end = blockCommentEnd(s, i, reading);
            i = end == std::string::npos ? n : end;
            out += ' ';
            continue;
        }
        const size_t quoted = quotedEnd(s, i, reading);
        if (quoted > i) {
            if (outsideAscii.empty() && opensQQuote(s, i, reading) && isNonAscii(s[i + 2]))
                outsideAscii = "q'" + s.substr(i + 2, utf8Length(s, i + 2));
            out.append(s, i, quoted - i);
            i = quoted;
            continue;
        }
        out += s[i];
        ++i;
    }
    return out;
}

bool isOneOf(const std::string& word, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (word == w)
            return true;
    return false;
}

// The word that starts at `at` (a run of name characters), or "".
std::string wordAt(const std::string& s, size_t at)
{
    size_t end = at;
    while (end < s.size() && continuesName(s[end]))
        ++end;
    return s.substr(at, end - at);
}

size_t skipSpace(const std::string& s, size_t at)
{
    while (at < s.size() && isSpace(s[at]))
        ++at;
    return at;
}

// Also past characters outside ASCII, which a server may take for blanks.
size_t skipSpaceOrNonAscii(const std::string& s, size_t at)
{
    while (at < s.size() && (isSpace(s[at]) || isNonAscii(s[at])))
        ++at;
    return at;
}

// Whether `word`, standing at `at` in the comment-free text, refuses it.
std::string refusedAt(const std::string& s, size_t at, const std::string& word)
{
    // Commands that change data or structure, the ones that commit by
    // themselves on the servers (alter, create, rename, grant, revoke), and
    // what would end or switch off the transaction a report runs in.
    // SQL Server's ansi_defaults switches implicit_transactions with it.
    if (isOneOf(word, {"insert", "update", "delete", "alter", "create", "drop", "truncate", "merge", "rename",
                       "grant", "revoke", "commit", "implicit_transactions", "ansi_defaults"}))
        return word;
    const size_t end = at + word.size();
    // Running code: a procedure (its name may be in any alphabet, quoted,
    // or, after exec, start with the "." of an omitted database or schema),
    // or a text built at run time. "call" is no reserved word: "call.id" is
    // a column of a table that goes by that name.
    if (isOneOf(word, {"exec", "execute", "call"})) {
        const size_t next = skipSpace(s, end);
        if (next < s.size()
            && (continuesName(s[next]) || isNonAscii(s[next]) || s[next] == '(' || s[next] == '['
                || s[next] == '"' || s[next] == '`' || (s[next] == '.' && word != "call")))
            return word;
        return std::string();
    }
    // "replace(...)" is a string function; "replace into" writes rows.
    if (word == "replace" && wordAt(s, skipSpaceOrNonAscii(s, end)) == "into")
        return "replace into";
    // A column may be named comment; "comment on" commits by itself.
    if (word == "comment" && wordAt(s, skipSpaceOrNonAscii(s, end)) == "on")
        return "comment on";
    return std::string();
}

// The first refused word of the text as one reading sees it (see
// commentsCut for outsideAscii). Quotes are read in the text's own letter
// case; the words in the lowered text without comments.
std::string refusedWordIn(const std::string& text, const Reading& reading, std::string& outsideAscii)
{
    const std::string s = asciiLower(commentsCut(text, reading, outsideAscii));
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        if (!continuesName(s[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < n && continuesName(s[end]))
            ++end;
        // A word stands between two characters that cannot continue a name.
        // A run that starts with a digit is a number as the server reads it,
        // and a word may follow it directly ("1from"). A number may also end
        // after letters of its own ("0x" and "0xff" are binary numbers on SQL
        // Server, "1e" a float), so that "0xupdate" is 0x and update: every
        // letter of such a run may start one.
        const bool number = isDigit(s[i]);
        for (size_t at = i; at < end; ++at) {
            if (at > i && !number)
                continue;
            if (isDigit(s[at]))
                continue;
            const std::string found = refusedAt(s, at, s.substr(at, end - at));
            if (!found.empty())
                return found;
        }
        // A number goes on past its "." with digits (the next run, a number
        // of its own above) or with an exponent letter, with or without
        // digits: "1.e0" and "1.e" are floats on SQL Server, so that
        // "1.e0delete" is 1.e0 and delete. Any other letter after the "."
        // starts a name ("1.x" is 1. and x), which counts whole as the next
        // run.
        if (number && end + 1 < n && s[end] == '.' && s[end + 1] == 'e'
            && std::all_of(s.begin() + i, s.begin() + end, isDigit)) {
            size_t after = end + 2;
            while (after < n && isDigit(s[after]))
                ++after;
            if (after < n && continuesName(s[after])) {
                const std::string found = refusedAt(s, after, wordAt(s, after));
                if (!found.empty())
                    return found;
            }
        }
        i = end;
    }
    return std::string();
}

} // namespace

std::string refusedWord(const std::string& text, int server)
{
    // Where Oracle's q-quote closes when its delimiter is outside ASCII
    // depends on the database's character set (two characters it lacks are
    // one there, and close each other): such a quote refuses the text, but
    // a word found in any reading is named first.
    std::string outsideAscii;
    for (const Reading& reading : readingsOf(server)) {
        std::string word = refusedWordIn(text, reading, outsideAscii);
        if (!word.empty())
            return word;
    }
    return outsideAscii;
}

namespace {

// Where the first comment starts (see cutFirstComment); npos when none does.
size_t firstCommentStart(const std::string& text, const Reading& reading)
{
    size_t i = 0;
    while (i < text.size()) {
        if (opensBlockComment(text, i))
            return i;
        if (opensLineComment(text, i)) {
            i = lineCommentEnd(text, i, reading);
            continue;
        }
        const size_t quoted = quotedEnd(text, i, reading);
        i = quoted > i ? quoted : i + 1;
    }
    return std::string::npos;
}

} // namespace

std::string cutFirstComment(const std::string& text, int server)
{
    const Reading reading = readingsOf(server).front();
    const size_t open = firstCommentStart(text, reading);
    if (open == std::string::npos)
        return text;
    const size_t commentEnd = blockCommentEnd(text, open, reading);
    if (commentEnd == std::string::npos)
        return text;
    const size_t close = commentEnd - 2;
    size_t begin = open;
    if (begin > 0 && isSpace(text[begin - 1]))
        --begin;
    size_t end = close + 2;
    if (end < text.size() && isSpace(text[end]))
        ++end;
    std::string out = text.substr(0, begin);
    if (begin > 0 && end < text.size()) {
        const auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
        // A line ends at a line feed; a CR alone ends no "--" comment on
        // every server.
        const bool joinEndsLine = text[begin - 1] == '\n' || text[end] == '\n'
            || (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n');
        // The comment stood between two words: keep them apart. And a line
        // break cut with it that nothing at the join replaces is put back, so
        // that a "--" comment before it does not run on into the next line.
        const bool cutBreak = (begin < open && isBreak(text[begin])) || (end > close + 2 && isBreak(text[end - 1]));
        if ((!isSpace(text[begin - 1]) && !isSpace(text[end])) || (cutBreak && !joinEndsLine))
            out += '\n';
    }
    out.append(text, end, std::string::npos);
    return out;
}

std::string fillDateMacros(std::string text, const QDate& start, const QDate& end)
{
    const std::array<std::pair<const char*, std::string>, 6> macros{{
        {"$SY$", fourDigits(start.year())},
        {"$SM$", twoDigits(start.month())},
        {"$SD$", twoDigits(start.day())},
        {"$EY$", fourDigits(end.year())},
        {"$EM$", twoDigits(end.month())},
        {"$ED$", twoDigits(end.day())},
    }};
    for (;;) {
        bool found = false;
        for (const auto& m : macros) {
            const size_t at = text.find(m.first);
            if (at == std::string::npos)
                continue;
            text.replace(at, 4, m.second);
            found = true;
        }
        if (!found)
            return text;
    }
}

Prepared prepare(const std::string& file, const QDate& start, const QDate& end)
{
    // The text as the run sends it: read as UTF-8 up to a zero byte, with a
    // replacement character for every byte that is no UTF-8 (a byte that
    // would otherwise close Oracle's q'<d>...<d>' here and not on the
    // server).
    const std::string text = QString::fromUtf8(file.c_str()).toUtf8().toStdString();
    Prepared p;
    const std::string lowered = asciiLower(text);
    // The tags count wherever they stand, so the server, and with it the
    // way the text is read, is known before anything else.
    for (const Tag& tag : kTags) {
        if (lowered.find(tag.text) == std::string::npos)
            continue;
        p.server = tag.server;
        p.tagsFound.push_back(tag.server);
    }
    const std::string word = refusedWord(text, p.server);
    if (!word.empty()) {
        Prepared refused;
        refused.refused = true;
        refused.refusedBy = word;
        return refused;
    }
    p.sql = fillDateMacros(cutFirstComment(text, p.server), start, end);
    // What is sent must pass the same test: the line break that keeps two
    // words apart where the comment was cut ("insert/* */into") would
    // otherwise make a refused word of them.
    const std::string sentWord = refusedWord(p.sql, p.server);
    if (!sentWord.empty()) {
        Prepared refused;
        refused.refused = true;
        refused.refusedBy = sentWord;
        return refused;
    }
    return p;
}

QStringList listScripts(const QString& folder)
{
    QStringList paths;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
        if (!entry.isFile() || !entry.fileName().endsWith(QLatin1String(".sqlm"), Qt::CaseSensitive))
            continue;
        paths << entry.absoluteFilePath();
    }
    return paths;
}

const char* switchLine(int server)
{
    switch (server) {
    case COD:
        return "Switching to server COD for the report ";
    case SMO:
        return "Switching to server SMO for the report ";
    case SMEV:
        return "Switching to server SMEV for the report ";
    default:
        return "Switching to server PUOMP for the report ";
    }
}

} // namespace ReportScript
