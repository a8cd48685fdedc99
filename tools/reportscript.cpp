#include "tools/reportscript.h"

#include <QDir>
#include <QFileInfo>

#include <array>
#include <cstdio>

namespace ReportScript {

const char* const kRefused = "Only select-like commands are allowed. \n so execution was aborted.";

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A character that can be part of a name (non-ASCII bytes count: they are
// letters of UTF-8 names).
bool isNameChar(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'
        || c == '#' || c == '@' || u >= 0x80;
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

std::string refusedWord(const std::string& lowered)
{
    // Every command that can change data or structure, or run code that can.
    static const char* const words[] = {"insert", "update", "delete", "alter",   "create",
                                        "drop",   "truncate", "merge", "execute", "exec"};
    for (const char* word : words) {
        const std::string w(word);
        for (size_t at = lowered.find(w); at != std::string::npos; at = lowered.find(w, at + 1)) {
            const size_t after = at + w.size();
            if (after < lowered.size() && isSpace(lowered[after]))
                return w;
        }
    }
    // The transaction that undoes whatever a report did must stay open to
    // its end: a script may neither commit it ("commit" as a word of its own,
    // followed by anything) nor switch the connection back to committing each
    // statement by itself.
    const std::string commit("commit");
    for (size_t at = lowered.find(commit); at != std::string::npos; at = lowered.find(commit, at + 1)) {
        const size_t after = at + commit.size();
        if ((at == 0 || !isNameChar(lowered[at - 1])) && (after == lowered.size() || !isNameChar(lowered[after])))
            return commit;
    }
    if (lowered.find("implicit_transactions") != std::string::npos)
        return "implicit_transactions";
    return std::string();
}

std::string cutFirstComment(const std::string& text)
{
    const size_t open = text.find("/*");
    if (open == std::string::npos)
        return text;
    const size_t close = text.find("*/", open + 2);
    if (close == std::string::npos)
        return text;
    size_t begin = open;
    if (begin > 0 && isSpace(text[begin - 1]))
        --begin;
    size_t end = close + 2;
    if (end < text.size() && isSpace(text[end]))
        ++end;
    std::string out = text.substr(0, begin);
    if (begin > 0 && end < text.size()) {
        const auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
        // The comment stood between two words: keep them apart. And a line
        // break cut with it that nothing at the join replaces is put back, so
        // that a "--" comment before it does not run on into the next line.
        const bool cutBreak = (begin < open && isBreak(text[begin])) || (end > close + 2 && isBreak(text[end - 1]));
        if ((!isSpace(text[begin - 1]) && !isSpace(text[end]))
            || (cutBreak && !isBreak(text[begin - 1]) && !isBreak(text[end])))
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

Prepared prepare(const std::string& text, const QDate& start, const QDate& end)
{
    Prepared p;
    const std::string lowered = asciiLower(text);
    p.refusedBy = refusedWord(lowered);
    if (!p.refusedBy.empty()) {
        p.refused = true;
        return p;
    }
    for (const Tag& tag : kTags) {
        if (lowered.find(tag.text) == std::string::npos)
            continue;
        p.server = tag.server;
        p.tagsFound.push_back(tag.server);
    }
    p.sql = fillDateMacros(cutFirstComment(text), start, end);
    // What is sent must pass the same test: the line break that keeps two
    // words apart where the comment was cut ("insert/* */into") would
    // otherwise make a refused word of them.
    const std::string sentWord = refusedWord(asciiLower(p.sql));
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
