/*
 * Rewrites one T-SQL statement into SQL that SQLite runs with the same meaning for the fixtures.
 * translateTSql first catches savepoint statements with regular expressions. Any other statement
 * is split by tokenize into typed tokens. Four passes then edit that token vector in place, in a
 * fixed order: stripping database and dbo prefixes, renaming or rewriting function calls, turning
 * text compared with date operands into ISO dates, and moving TOP n to a trailing LIMIT. join then
 * glues the tokens back into text. tsqlDateToIso serves the passes and is also exported.
 */
#include "support/tsqltranslate.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>
#include <QVector>

namespace {

// Space and Comment are kept so joining restores the text, and the neighbour helpers skip them.
// Quoted is a [..] or ".." identifier, String a '..' literal, and Param a ? placeholder.
enum class K { Space, Word, Quoted, String, Number, Param, Punct, Comment };

// One token with its exact text, so joining an unedited vector gives the input back, except that
// an N'..' literal loses its N.
struct Tok
{
    K k;
    QString t;
};

using Toks = QVector<Tok>;

// @ and # start words, so @var variables and #temp table names stay single Word tokens; $ may
// follow but cannot start one.
bool isWordStart(QChar c) { return c.isLetter() || c == '_' || c == '@' || c == '#'; }
bool isWordChar(QChar c) { return c.isLetterOrNumber() || c == '_' || c == '@' || c == '#' || c == '$'; }

Toks tokenize(const QString& s)
{
    Toks out;
    const int n = s.size();
    int i = 0;
    while (i < n) {
        const QChar c = s[i];
        const int start = i;
        if (c.isSpace()) {
            while (i < n && s[i].isSpace())
                ++i;
            out.append({K::Space, s.mid(start, i - start)});
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            // A -- comment stops before the newline, which then starts the next Space token.
            while (i < n && s[i] != '\n')
                ++i;
            out.append({K::Comment, s.mid(start, i - start)});
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            const int end = s.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? n : end + 2;
            out.append({K::Comment, s.mid(start, i - start)});
        } else if (c == '\'' || ((c == 'N' || c == 'n') && i + 1 < n && s[i + 1] == '\'')) {
            if (c != '\'')
                ++i; // N'...': SQLite has no national literals; the text is the same
            const int quote = i;
            ++i;
            // A doubled quote is an escaped quote inside the literal, so 'it''s' is a single
            // String token.
            while (i < n) {
                if (s[i] == '\'') {
                    if (i + 1 < n && s[i + 1] == '\'') {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            out.append({K::String, s.mid(quote, i - quote)});
        } else if (c == '[' || c == '"') {
            const QChar close = c == '[' ? QChar(']') : QChar('"');
            ++i;
            while (i < n) {
                if (s[i] == close) {
                    if (i + 1 < n && s[i + 1] == close) {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            out.append({K::Quoted, s.mid(start, i - start)});
        } else if (c.isDigit()) {
            // Digits with at most one fractional part, so 12.50 is one Number. A sign stays a
            // separate Punct, and 1e3 splits into Number 1 and Word e3.
            while (i < n && s[i].isDigit())
                ++i;
            if (i < n && s[i] == '.') {
                ++i;
                while (i < n && s[i].isDigit())
                    ++i;
            }
            out.append({K::Number, s.mid(start, i - start)});
        } else if (isWordStart(c)) {
            while (i < n && isWordChar(s[i]))
                ++i;
            out.append({K::Word, s.mid(start, i - start)});
        } else if (c == '?') {
            ++i;
            out.append({K::Param, QStringLiteral("?")});
        } else {
            // The listed two-character operators are matched first, so <= or <> stay one Punct
            // that the comparison pass recognizes; anything else becomes a one-character Punct.
            static const char* const two[] = {"<=", ">=", "<>", "!=", "!<", "!>", "||"};
            QString op(c);
            for (const char* t : two) {
                if (i + 1 < n && s[i] == QLatin1Char(t[0]) && s[i + 1] == QLatin1Char(t[1])) {
                    op = QString::fromLatin1(t);
                    break;
                }
            }
            i += op.size();
            out.append({K::Punct, op});
        }
    }
    return out;
}

bool isPunct(const Toks& v, int i, const char* p)
{
    // Like the other index tests here, this is false for indices outside the vector, so callers
    // may pass the -1 that nextSolid or prevSolid return without checking it.
    return i >= 0 && i < v.size() && v[i].k == K::Punct && v[i].t == QLatin1String(p);
}

bool isName(const Toks& v, int i) { return i >= 0 && i < v.size() && (v[i].k == K::Word || v[i].k == K::Quoted); }

// The name a Word or Quoted token stands for, without brackets or quotes.
QString nameOf(const Tok& t)
{
    // Strips the opening delimiter and, where present, the closing one, then undoes doubled
    // closers: [a]]b] names a]b.
    if (t.k == K::Quoted) {
        const QChar close = t.t.startsWith('[') ? QChar(']') : QChar('"');
        QString inner = t.t.mid(1, t.t.endsWith(close) ? t.t.size() - 2 : t.t.size() - 1);
        return inner.replace(QString(2, close), QString(close));
    }
    return t.t;
}

bool isWord(const Toks& v, int i, const char* w)
{
    return i >= 0 && i < v.size() && v[i].k == K::Word && v[i].t.compare(QLatin1String(w), Qt::CaseInsensitive) == 0;
}

int nextSolid(const Toks& v, int i)
{
    // Returns the index of the next token that is neither Space nor Comment, or -1 when there is
    // none; prevSolid is its mirror going left.
    for (++i; i < v.size(); ++i)
        if (v[i].k != K::Space && v[i].k != K::Comment)
            return i;
    return -1;
}

int prevSolid(const Toks& v, int i)
{
    for (--i; i >= 0; --i)
        if (v[i].k != K::Space && v[i].k != K::Comment)
            return i;
    return -1;
}

int matchForward(const Toks& v, int open)
{
    // From the ( at open, counts nesting to find its matching ); -1 when the parentheses never
    // balance. matchBackward does the same from a ) going left.
    int depth = 0;
    for (int i = open; i < v.size(); ++i) {
        if (isPunct(v, i, "("))
            ++depth;
        else if (isPunct(v, i, ")") && --depth == 0)
            return i;
    }
    return -1;
}

int matchBackward(const Toks& v, int close)
{
    int depth = 0;
    for (int i = close; i >= 0; --i) {
        if (isPunct(v, i, ")"))
            ++depth;
        else if (isPunct(v, i, "(") && --depth == 0)
            return i;
    }
    return -1;
}

// The top-level arguments of a call whose "(" is at open and ")" at close, as
// [first, last] token ranges with the blanks around each argument dropped.
QVector<QPair<int, int>> arguments(const Toks& v, int open, int close)
{
    QVector<QPair<int, int>> args;
    int depth = 0;
    int from = open + 1;
    // An argument made only of blanks gives a range with first > last; f() yields one such range,
    // so callers compare first and last before reading tokens.
    auto push = [&](int to) {
        int a = from, b = to;
        while (a <= b && (v[a].k == K::Space || v[a].k == K::Comment))
            ++a;
        while (b >= a && (v[b].k == K::Space || v[b].k == K::Comment))
            --b;
        args.append({a, b});
    };
    // Only commas at depth 0 split arguments, so f(a, g(b, c)) has two.
    for (int i = open + 1; i < close; ++i) {
        if (isPunct(v, i, "("))
            ++depth;
        else if (isPunct(v, i, ")"))
            --depth;
        else if (depth == 0 && isPunct(v, i, ",")) {
            push(i - 1);
            from = i + 1;
        }
    }
    push(close - 1);
    return args;
}

QString quoted(const QString& text)
{
    // Wraps text as a SQL literal, doubling inner quotes; unquoted below is its inverse and
    // tolerates a missing closing quote.
    QString t = text;
    return QLatin1Char('\'') + t.replace(QLatin1String("'"), QLatin1String("''")) + QLatin1Char('\'');
}

QString unquoted(const QString& literal)
{
    QString t = literal.mid(1, literal.endsWith('\'') && literal.size() > 1 ? literal.size() - 2 : literal.size() - 1);
    return t.replace(QLatin1String("''"), QLatin1String("'"));
}

// ---- names ------------------------------------------------------------------

void stripSchemas(Toks& v)
{
    // Copies tokens into a new vector, dropping the database and dbo parts of dotted names: dbo.T
    // becomes T, and db.dbo.T.c becomes T.c, while a.b keeps both parts.
    Toks out;
    out.reserve(v.size());
    for (int i = 0; i < v.size(); ++i) {
        // Only the first name of a dotted chain is examined; the rest of the chain is copied below
        // in the same step.
        const bool chainStart = isName(v, i) && !isPunct(v, i - 1, ".");
        if (!chainStart) {
            out.append(v[i]);
            continue;
        }
        // db..X: the default schema of another database
        if (isPunct(v, i + 1, ".") && isPunct(v, i + 2, ".") && isName(v, i + 3)) {
            i += 2; // skip db and the two dots; X follows
            continue;
        }
        QVector<int> parts{i};
        int j = i;
        while (isPunct(v, j + 1, ".") && isName(v, j + 2)) {
            j += 2;
            parts.append(j);
        }
        int from = i;
        // dbo in second place means db.dbo.X, and dbo in first place means dbo.X; any other chain,
        // such as alias.column, is copied whole.
        if (parts.size() >= 3 && nameOf(v[parts[1]]).compare(QLatin1String("dbo"), Qt::CaseInsensitive) == 0)
            from = parts[2];
        else if (parts.size() >= 2 && nameOf(v[parts[0]]).compare(QLatin1String("dbo"), Qt::CaseInsensitive) == 0)
            from = parts[1];
        for (int k = from; k <= j; ++k)
            out.append(v[k]);
        i = j;
    }
    v = out;
}

// ---- functions --------------------------------------------------------------

bool isDateType(const QString& name)
{
    // These are the CONVERT target types treated as dates, matched without regard to letter case.
    const QString n = name.toLower();
    return n == QLatin1String("datetime") || n == QLatin1String("date") || n == QLatin1String("smalldatetime")
           || n == QLatin1String("datetime2");
}

void translateFunctions(Toks& v)
{
    // Visits every Word followed, after any blanks, by ( and rewrites the known T-SQL functions;
    // unknown names pass unchanged. Plain renames keep the argument list as it is.
    for (int i = 0; i < v.size(); ++i) {
        if (v[i].k != K::Word)
            continue;
        const int open = nextSolid(v, i);
        if (!isPunct(v, open, "("))
            continue;
        // a name after "." is a column or table, not a function of ours
        if (isPunct(v, i - 1, "."))
            continue;
        const QString name = v[i].t.toLower();
        const int close = matchForward(v, open);
        if (close < 0)
            continue;
        if (name == QLatin1String("isnull")) {
            v[i].t = QStringLiteral("ifnull");
        } else if (name == QLatin1String("upper")) {
            v[i].t = QStringLiteral("tsql_upper");
        } else if (name == QLatin1String("lower")) {
            v[i].t = QStringLiteral("tsql_lower");
        } else if (name == QLatin1String("getdate")) {
            v[i].t = QStringLiteral("tsql_getdate");
        } else if (name == QLatin1String("left")) {
            const auto args = arguments(v, open, close);
            if (args.size() != 2)
                continue; // SQL Server rejects it; so will SQLite
            v[i].t = QStringLiteral("substr");
            // Finds the top-level comma between the two arguments. The three inserts at the same
            // index land in reverse order, so left(x, 3) becomes substr(x, 1, 3).
            int at = -1;
            int depth = 0;
            for (int k = open + 1; k < close && at < 0; ++k) {
                if (isPunct(v, k, "("))
                    ++depth;
                else if (isPunct(v, k, ")"))
                    --depth;
                else if (depth == 0 && isPunct(v, k, ","))
                    at = k;
            }
            v.insert(at, {K::Number, QStringLiteral("1")});
            v.insert(at, {K::Space, QStringLiteral(" ")});
            v.insert(at, {K::Punct, QStringLiteral(",")});
        } else if (name == QLatin1String("convert")) {
            // Only a CONVERT whose first argument is a single date type name is handled; CONVERT
            // to other types stays as written. A third, style argument disappears with the call.
            const auto args = arguments(v, open, close);
            if (args.size() < 2 || args[0].first != args[0].second || !isDateType(nameOf(v[args[0].first])))
                continue;
            const QPair<int, int> expr = args[1];
            const bool dateOnly = nameOf(v[args[0].first]).compare(QLatin1String("date"), Qt::CaseInsensitive) == 0;
            Toks repl;
            // A literal is converted at once: convert(datetime, '1.2.2003') becomes '2003-02-01',
            // and a date target keeps only the first ten characters, yyyy-MM-dd. Any other
            // expression, or a text that tsqlDateToIso rejects, becomes tsql_date(expr) or
            // tsql_datetime(expr).
            if (expr.first == expr.second && v[expr.first].k == K::String) {
                const QString iso = tsqlDateToIso(unquoted(v[expr.first].t));
                if (!iso.isNull())
                    repl.append({K::String, quoted(dateOnly ? iso.left(10) : iso)});
            }
            if (repl.isEmpty()) {
                repl.append({K::Word, dateOnly ? QStringLiteral("tsql_date") : QStringLiteral("tsql_datetime")});
                repl.append({K::Punct, QStringLiteral("(")});
                for (int k = expr.first; k <= expr.second; ++k)
                    repl.append(v[k]);
                repl.append({K::Punct, QStringLiteral(")")});
            }
            // The whole call, from its name to its ), is replaced, and i then points at the first
            // new token.
            v.remove(i, close - i + 1);
            for (int k = 0; k < repl.size(); ++k)
                v.insert(i + k, repl[k]);
            // go on inside the converted expression (it may hold calls of its own)
        }
    }
}

// ---- date literals and implicit conversions ------------------------------------

enum class Unit { Other, DateIsh, String, Number, Param, LeftCall };

// One side of a comparison as a token range [first, last] and its kind. DateIsh marks a date
// column, a call yielding a date, or ifnull/coalesce of a date column; LeftCall marks a substr
// call, the rewritten LEFT.
struct Operand
{
    Unit kind = Unit::Other;
    int first = -1;
    int last = -1;
};

// Mimics SQL Server's implicit conversion where text meets a date. SQLite compares such text as
// plain strings, so literals facing a date operand are rewritten to ISO form and ? placeholders
// are wrapped in tsql_datetime. It relies on translateFunctions having run, because it looks for
// the ifnull, substr and tsql_ names that pass writes.
class DateRewriter
{
public:
    // dateColumns holds column names in upper case without qualifiers; t.c counts as a date when C
    // is in the set. The set is held by reference and must outlive run().
    DateRewriter(Toks& v, const QSet<QString>& dateColumns)
        : v(v)
        , dates(dateColumns)
    {
    }

    void run()
    {
        // Makes a single left-to-right sweep. Words trigger the ifnull/coalesce and BETWEEN
        // handling, and comparison operators trigger checks on both neighbouring operands.
        for (int i = 0; i < v.size(); ++i) {
            if (v[i].k == K::Word) {
                fallbackArguments(i);
                if (v[i].t.compare(QLatin1String("between"), Qt::CaseInsensitive) == 0)
                    between(i);
                continue;
            }
            if (v[i].k != K::Punct || !isComparison(v[i].t))
                continue;
            // With BORN in the set, t.Born = '1.2.2003' becomes t.Born = '2003-02-01', and Born <
            // ? becomes Born < tsql_datetime(?).
            const int le = prevSolid(v, i);
            const int rs = nextSolid(v, i);
            if (le < 0 || rs < 0)
                continue;
            const Operand left = endingAt(le);
            const Operand right = startingAt(rs);
            // right first: a change there does not move the indices of the left
            fix(right, left);
            fix(left, right);
        }
    }

private:
    Toks& v;
    const QSet<QString>& dates;

    static bool isComparison(const QString& op)
    {
        // These are the operators whose two sides are checked; !< and !> come from the tokenizer's
        // two-character list.
        return op == QLatin1String("=") || op == QLatin1String("<") || op == QLatin1String(">")
               || op == QLatin1String("<=") || op == QLatin1String(">=") || op == QLatin1String("<>")
               || op == QLatin1String("!=") || op == QLatin1String("!<") || op == QLatin1String("!>");
    }

    bool isDateColumnChain(int first, int last) const
    {
        // True when the range ends in a name from the date set and, for a longer range, that name
        // follows a dot; callers pass ranges that are already chains.
        if (first != last && !isPunct(v, last - 1, "."))
            return false;
        return isName(v, last) && dates.contains(nameOf(v[last]).toUpper());
    }

    Unit classifyCall(int nameIdx, int open, int close) const
    {
        // Classifies a call by its already translated name. ifnull/coalesce counts as a date only
        // when its first argument is a plain date column chain.
        const QString name = v[nameIdx].t.toLower();
        if (name == QLatin1String("tsql_datetime") || name == QLatin1String("tsql_date")
            || name == QLatin1String("tsql_getdate"))
            return Unit::DateIsh;
        if (name == QLatin1String("substr"))
            return Unit::LeftCall;
        if (name == QLatin1String("ifnull") || name == QLatin1String("coalesce")) {
            const auto args = arguments(v, open, close);
            if (!args.isEmpty() && isChain(args[0].first, args[0].second)
                && isDateColumnChain(args[0].first, args[0].second))
                return Unit::DateIsh;
        }
        return Unit::Other;
    }

    bool isChain(int first, int last) const
    {
        // True exactly for name(.name)*: names at even offsets, dots at odd ones, ending on a
        // name.
        if (first > last || !isName(v, first))
            return false;
        for (int k = first; k <= last; ++k) {
            const bool nameSlot = (k - first) % 2 == 0;
            if (nameSlot ? !isName(v, k) : !isPunct(v, k, "."))
                return false;
        }
        return (last - first) % 2 == 0;
    }

    Operand single(int i) const
    {
        // An operand of one token: literals and placeholders get their own kind, and anything else
        // is Other.
        Operand o;
        o.first = o.last = i;
        switch (v[i].k) {
        case K::String: o.kind = Unit::String; break;
        case K::Number: o.kind = Unit::Number; break;
        case K::Param: o.kind = Unit::Param; break;
        default: break;
        }
        return o;
    }

    Operand endingAt(int e) const
    {
        // A ) ends a call when a Word that is not a keyword precedes its (; otherwise it ends a
        // parenthesized group, which stays Other, so (Born) = '...' is left alone.
        if (isPunct(v, e, ")")) {
            const int open = matchBackward(v, e);
            const int nameIdx = prevSolid(v, open);
            Operand o;
            o.last = e;
            if (open >= 0 && nameIdx >= 0 && v[nameIdx].k == K::Word && !isKeyword(v[nameIdx].t)) {
                o.first = nameIdx;
                o.kind = classifyCall(nameIdx, open, e);
            } else {
                o.first = open;
            }
            return o;
        }
        if (isName(v, e)) {
            // A dotted chain ending at e is walked back to its first name, so in a.b.Born the
            // operand spans all five tokens.
            int s = e;
            while (isPunct(v, s - 1, ".") && isName(v, s - 2))
                s -= 2;
            Operand o;
            o.first = s;
            o.last = e;
            o.kind = isDateColumnChain(s, e) ? Unit::DateIsh : Unit::Other;
            return o;
        }
        return single(e);
    }

    Operand startingAt(int s) const
    {
        // Mirrors endingAt for the operand that starts at s. Only a single Word followed by ( is a
        // call, running to its matching ); without that ), just the name counts and it is Other.
        if (isName(v, s)) {
            int e = s;
            while (isPunct(v, e + 1, ".") && isName(v, e + 2))
                e += 2;
            const int open = nextSolid(v, e);
            Operand o;
            o.first = s;
            if (e == s && v[s].k == K::Word && isPunct(v, open, "(") && !isKeyword(v[s].t)) {
                const int close = matchForward(v, open);
                o.last = close < 0 ? e : close;
                o.kind = close < 0 ? Unit::Other : classifyCall(s, open, close);
                return o;
            }
            o.last = e;
            o.kind = isDateColumnChain(s, e) ? Unit::DateIsh : Unit::Other;
            return o;
        }
        return single(s);
    }

    static bool isKeyword(const QString& w)
    {
        // These words may precede ( without being functions, as in x in (...) or exists (select
        // ...), so their parentheses are not taken for a call.
        static const QSet<QString> kw{QStringLiteral("in"), QStringLiteral("exists"), QStringLiteral("and"),
                                      QStringLiteral("or"), QStringLiteral("not"), QStringLiteral("select"),
                                      QStringLiteral("values"), QStringLiteral("from"), QStringLiteral("where")};
        return kw.contains(w.toLower());
    }

    // Makes `o` fit a comparison with `other`.
    void fix(const Operand& o, const Operand& other)
    {
        // Against a date operand, a literal becomes a date and a placeholder is wrapped. Against a
        // substr call, a number becomes text: left(code, 2) = 12 ends as substr(code, 1, 2) =
        // '12', since SQLite never finds a text value equal to an integer.
        if (other.kind == Unit::DateIsh) {
            if (o.kind == Unit::String)
                toDate(o.first);
            else if (o.kind == Unit::Param)
                wrapParam(o.first);
        } else if (other.kind == Unit::LeftCall && o.kind == Unit::Number) {
            v[o.first] = {K::String, quoted(v[o.first].t)};
        }
    }

    // isnull/coalesce of a date column: the fallback values are dates too.
    void fallbackArguments(int i)
    {
        // ifnull(Born, '1.1.1900') becomes ifnull(Born, '1900-01-01'). Only single-token arguments
        // after the first are rewritten, so expressions and column fallbacks stay as they are.
        const QString name = v[i].t.toLower();
        if (name != QLatin1String("ifnull") && name != QLatin1String("coalesce"))
            return;
        const int open = nextSolid(v, i);
        if (!isPunct(v, open, "("))
            return;
        const int close = matchForward(v, open);
        if (close < 0 || classifyCall(i, open, close) != Unit::DateIsh)
            return;
        const auto args = arguments(v, open, close);
        for (int a = args.size() - 1; a >= 1; --a) { // from the back: edits do not move earlier ones
            if (args[a].first != args[a].second)
                continue;
            if (v[args[a].first].k == K::String)
                toDate(args[a].first);
            else if (v[args[a].first].k == K::Param)
                wrapParam(args[a].first);
        }
    }

    // a between b and c: b and c take the kind of a
    void between(int i)
    {
        // Needs the low bound, then AND and a high bound; otherwise nothing changes. Born between
        // ? and ? becomes Born between tsql_datetime(?) and tsql_datetime(?).
        const int le = prevSolid(v, i);
        const int low = nextSolid(v, i);
        if (le < 0 || low < 0)
            return;
        const Operand left = endingAt(le);
        const Operand first = startingAt(low);
        const int andIdx = nextSolid(v, first.last);
        if (!isWord(v, andIdx, "and") || nextSolid(v, andIdx) < 0)
            return;
        fix(startingAt(nextSolid(v, andIdx)), left); // the later one first: edits there move nothing before it
        fix(first, left);
    }

    void toDate(int i)
    {
        // A literal that tsqlDateToIso understands is replaced in place by its ISO form, so no
        // index moves.
        const QString text = unquoted(v[i].t);
        const QString iso = tsqlDateToIso(text);
        if (!iso.isNull()) {
            v[i].t = quoted(iso);
            return;
        }
        // no date: SQL Server fails converting it, and so will tsql_datetime
        v.insert(i + 1, {K::Punct, QStringLiteral(")")});
        // Inserting ) first keeps i on the literal for the two inserts before it. The three new
        // tokens shift everything after, which is why callers edit the later operand first.
        v.insert(i, {K::Punct, QStringLiteral("(")});
        v.insert(i, {K::Word, QStringLiteral("tsql_datetime")});
    }

    void wrapParam(int i)
    {
        // A placeholder already inside tsql_datetime( is left alone, so one reached twice is
        // wrapped only once.
        if (isPunct(v, i - 1, "(") && isWord(v, i - 2, "tsql_datetime"))
            return;
        v.insert(i + 1, {K::Punct, QStringLiteral(")")});
        v.insert(i, {K::Punct, QStringLiteral("(")});
        v.insert(i, {K::Word, QStringLiteral("tsql_datetime")});
    }
};

// ---- top N ---------------------------------------------------------------------

void translateTop(Toks& v)
{
    // SQLite has no TOP, so SELECT [DISTINCT|ALL] TOP n, or TOP (n) with a plain number, loses the
    // clause and gets LIMIT n where its select ends: select top 5 a from t order by a becomes
    // select a from t order by a limit 5. TOP followed by anything else is left as written.
    for (int i = 0; i < v.size(); ++i) {
        if (!isWord(v, i, "select"))
            continue;
        int t = nextSolid(v, i);
        if (isWord(v, t, "distinct") || isWord(v, t, "all"))
            t = nextSolid(v, t);
        if (!isWord(v, t, "top"))
            continue;
        int n = nextSolid(v, t);
        int lastOfTop = n;
        QString count;
        if (n >= 0 && v[n].k == K::Number) {
            count = v[n].t;
        } else if (isPunct(v, n, "(")) {
            const int num = nextSolid(v, n);
            const int close = nextSolid(v, num);
            if (num < 0 || v[num].k != K::Number || !isPunct(v, close, ")"))
                continue;
            count = v[num].t;
            lastOfTop = close;
        } else {
            continue;
        }
        // where this select ends: the ")" that closes its parenthesis, a ";", or the end
        int end = -1;
        int depth = 0;
        // A ) at depth 0 closes a parenthesis opened before this select, so a subquery gets its
        // limit inside its own parentheses.
        for (int k = lastOfTop + 1; k < v.size() && end < 0; ++k) {
            if (isPunct(v, k, "("))
                ++depth;
            else if (isPunct(v, k, ")") && depth-- == 0)
                end = k;
            else if (depth == 0 && isPunct(v, k, ";"))
                end = k;
        }
        if (end < 0)
            end = v.size();
        // The limit goes before trailing blanks and comments, so a closing -- comment cannot
        // swallow it.
        while (end > 0 && (v[end - 1].k == K::Space || v[end - 1].k == K::Comment))
            --end;
        // Inserting happens before TOP is removed; end lies after the TOP tokens, so t still
        // points at them for the removal.
        v.insert(end, {K::Number, count});
        v.insert(end, {K::Word, QStringLiteral(" limit ")});
        // Removing TOP, its count and the blank after it leaves one blank after SELECT.
        v.remove(t, lastOfTop - t + 1);
        if (t < v.size() && v[t].k == K::Space)
            v.remove(t);
    }
}

QString join(const Toks& v)
{
    QString out;
    for (int i = 0; i < v.size(); ++i) {
        // SQL Server reads "1=1and" as "1=1 and"; SQLite's tokenizer does not
        if (i > 0 && v[i - 1].k == K::Number && v[i].k == K::Word)
            out += QLatin1Char(' ');
        out += v[i].t;
    }
    return out;
}

} // namespace

QString translateTSql(const QString& sql, const QSet<QString>& dateColumns)
{
    // Savepoints: SQLite would read "rollback transaction x" as a rollback
    // of the whole transaction (the name ignored), so both are rewritten.
    static const QRegularExpression save(QStringLiteral("^\\s*save\\s+tran(?:saction)?\\s+(\\w+)\\s*;?\\s*$"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression rollbackTo(
        QStringLiteral("^\\s*rollback\\s+tran(?:saction)?\\s+(\\w+)\\s*;?\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    QRegularExpressionMatch m;
    // save tran sp1 becomes SAVEPOINT sp1 and rollback tran sp1 becomes ROLLBACK TO sp1, each only
    // as the whole statement with an optional ;. A rollback without a name does not match and goes
    // through the token passes.
    if ((m = save.match(sql)).hasMatch())
        return QStringLiteral("SAVEPOINT ") + m.captured(1);
    if ((m = rollbackTo.match(sql)).hasMatch())
        return QStringLiteral("ROLLBACK TO ") + m.captured(1);
    // Pass order matters: database and dbo parts go first, and the date pass looks for the ifnull,
    // substr and tsql_ names that translateFunctions writes.
    Toks v = tokenize(sql);
    stripSchemas(v);
    translateFunctions(v);
    DateRewriter(v, dateColumns).run();
    translateTop(v);
    return join(v);
}

QString tsqlDateToIso(const QString& text)
{
    const QString s = text.trimmed();
    // Blank text reads as 1900-01-01, as SQL Server converts an empty string to a datetime.
    if (s.isEmpty())
        return QStringLiteral("1900-01-01");
    // Three shapes are accepted: day first with . / or - (1.2.2003 is the first of February),
    // compact yyyyMMdd, and ISO yyyy-M-d. Each may carry a time h:mm with optional seconds and
    // fraction, and the fraction is dropped; anything else gives a null string.
    static const QRegularExpression dayFirst(
        QStringLiteral("^(\\d{1,2})[./-](\\d{1,2})[./-](\\d{4})(?:[ T](\\d{1,2}):(\\d{2})(?::(\\d{2})(?:\\.\\d+)?)?)?$"));
    static const QRegularExpression compact(QStringLiteral("^(\\d{4})(\\d{2})(\\d{2})(?: (\\d{1,2}):(\\d{2})(?::(\\d{2})(?:\\.\\d+)?)?)?$"));
    static const QRegularExpression iso(
        QStringLiteral("^(\\d{4})-(\\d{1,2})-(\\d{1,2})(?:[ T](\\d{1,2}):(\\d{2})(?::(\\d{2})(?:\\.\\d+)?)?)?$"));
    int y = 0, m = 0, d = 0;
    QRegularExpressionMatch match;
    if ((match = dayFirst.match(s)).hasMatch()) {
        d = match.captured(1).toInt();
        m = match.captured(2).toInt();
        y = match.captured(3).toInt();
    } else if ((match = compact.match(s)).hasMatch() || (match = iso.match(s)).hasMatch()) {
        y = match.captured(1).toInt();
        m = match.captured(2).toInt();
        d = match.captured(3).toInt();
    } else {
        return QString();
    }
    const QDate date(y, m, d);
    // QDate rejects impossible days such as 31.2.2003, and years before 1753, the lower limit of
    // SQL Server's datetime, are refused too.
    if (!date.isValid() || y < 1753)
        return QString();
    QTime time(0, 0);
    // Missing seconds read as 0, and an hour past 23 makes the time invalid.
    if (!match.captured(4).isEmpty()) {
        time = QTime(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
        if (!time.isValid())
            return QString();
    }
    const QString day = date.toString(QStringLiteral("yyyy-MM-dd"));
    // Midnight yields the date alone: '20030201 00:00' gives 2003-02-01, while '1.2.2003 14:05'
    // gives 2003-02-01 14:05:00.
    return time == QTime(0, 0) ? day : day + QLatin1Char(' ') + time.toString(QStringLiteral("HH:mm:ss"));
}
