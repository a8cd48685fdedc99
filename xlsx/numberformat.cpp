/*
 * Turns a spreadsheet number format code and a cell value into the text the cell shows. The
 * constructor splits the code into sections at unquoted semicolons and tokenizes each one into
 * literals, digit placeholders, date and time parts and conditions, marking whether a section
 * shows a date, a time or a 12-hour clock. format picks a section by its condition or by the
 * value's sign, then hands the value to dateText, formatTime or formatNumber, and falls back to
 * general for values the section cannot show. Date sections always print day.month.year with four
 * year digits, whatever date tokens they hold. builtinCode and builtin map the numeric built-in
 * format ids to codes.
 */
#include "xlsx/numberformat.h"

#include <QDate>

#include <cmath>

namespace xlsx {

namespace {

using Token = NumberFormat::Token;
using Section = NumberFormat::Section;

// Splits a format code into its sections at ";" outside quotes, brackets
// and escapes.
QStringList splitSections(const QString& code)
{
    QStringList out;
    QString current;
    bool quoted = false;
    bool bracket = false;
    // Quotes, brackets and backslash escapes hide a ";" from the split, and a backslash copies the
    // next char with it, so "0.0;\;x" gives the sections "0.0" and "\;x". Every char except a
    // splitting ";" is kept, so quotes and brackets reach parseSection intact.
    for (int i = 0; i < code.size(); ++i) {
        const QChar c = code[i];
        if (quoted) {
            current += c;
            if (c == QLatin1Char('"'))
                quoted = false;
        } else if (c == QLatin1Char('\\') && i + 1 < code.size()) {
            current += c;
            current += code[++i];
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            current += c;
        } else if (c == QLatin1Char('[')) {
            bracket = true;
            current += c;
        } else if (c == QLatin1Char(']')) {
            bracket = false;
            current += c;
        } else if (c == QLatin1Char(';') && !bracket) {
            out << current;
            current.clear();
        } else {
            current += c;
        }
    }
    // The last section is always appended, even when empty, so "0;" yields two sections, the
    // second one empty, and the list is never empty.
    out << current;
    return out;
}

// Merges adjacent literal text into one token, so the passes that skip over literals meet only one
// token per run. Empty text adds no token.
void addLiteral(QVector<Token>& tokens, const QString& text)
{
    if (text.isEmpty())
        return;
    if (!tokens.isEmpty() && tokens.last().kind == Token::Literal)
        tokens.last().text += text;
    else
        tokens.append(Token{Token::Literal, text, 1});
}

// Scans the section left to right; each branch consumes the chars it recognises and moves i past
// them. Date and time parts also set the section's date, time and twelveHour flags, which format
// uses to choose a renderer.
Section parseSection(const QString& s)
{
    Section section;
    QVector<Token>& tokens = section.tokens;
    const int n = s.size();
    int i = 0;
    auto lower = [&](int at) { return at < n ? s[at].toLower() : QChar(); };
    // Counts the chars from i that match letter, ignoring case; "yyyy" gives 4, and the caller
    // advances i by that count.
    auto run = [&](QChar letter) {
        int j = i;
        while (j < n && s[j].toLower() == letter)
            ++j;
        return j - i;
    };
    while (i < n) {
        const QChar c = s[i];
        const QChar l = c.toLower();
        if (c == QLatin1Char('"')) {
            // An unterminated quote turns the rest of the section into literal text.
            const int end = s.indexOf(QLatin1Char('"'), i + 1);
            const int stop = end < 0 ? n : end;
            addLiteral(tokens, s.mid(i + 1, stop - i - 1));
            i = stop + 1;
        } else if (c == QLatin1Char('\\')) {
            if (i + 1 < n)
                addLiteral(tokens, QString(s[i + 1]));
            i += 2;
        } else if (c == QLatin1Char('_')) {
            addLiteral(tokens, QStringLiteral(" ")); // room as wide as the next char
            // The char after "_" or "*" is consumed along with it, so "_)" yields one space and no
            // ")".
            i += 2;
        } else if (c == QLatin1Char('*')) {
            i += 2; // fill: nothing in a text
        } else if (c == QLatin1Char('[')) {
            const int end = s.indexOf(QLatin1Char(']'), i + 1);
            const int stop = end < 0 ? n : end;
            const QString inner = s.mid(i + 1, stop - i - 1);
            i = stop + 1;
            const QString li = inner.toLower();
            if (li.startsWith(QLatin1Char('$'))) {
                // [$₽-419]: a currency sign (or nothing) and a locale.
                const int dash = inner.indexOf(QLatin1Char('-'));
                // Keeps the text after "$" up to the first "-", or all of it when there is no
                // dash. "[$-409]" gives an empty string, which addLiteral drops.
                addLiteral(tokens, inner.mid(1, dash < 0 ? -1 : dash - 1));
            } else if (!li.isEmpty() && (li[0] == QLatin1Char('h') || li[0] == QLatin1Char('m') || li[0] == QLatin1Char('s'))
                       && li.count(li[0]) == li.size()) {
                // Only a bracket holding a single repeated letter counts as an elapsed unit, e.g.
                // "[h]" or "[mm]"; the run length becomes the padding width.
                const Token::Kind kind = li[0] == QLatin1Char('h') ? Token::ElapsedHour
                    : li[0] == QLatin1Char('m') ? Token::ElapsedMinute : Token::ElapsedSecond;
                tokens.append(Token{kind, QString(), int(li.size())});
                section.time = true;
            } else if (!inner.isEmpty() && QStringLiteral("<>=").contains(inner[0])) {
                // The leading run of "<", ">" and "=" is the operator and the rest is the number,
                // so "[>=100]" gives ">=" and 100. Text that does not parse as a number gives 0.
                int k = 0;
                while (k < inner.size() && QStringLiteral("<>=").contains(inner[k]))
                    ++k;
                section.hasCondition = true;
                section.conditionOp = inner.left(k);
                section.conditionValue = inner.mid(k).trimmed().toDouble();
            }
            // Colours and anything else in brackets show nothing.
        } else if (l == QLatin1Char('g') && s.mid(i, 7).compare(QLatin1String("General"), Qt::CaseInsensitive) == 0) {
            tokens.append(Token{Token::General, QString(), 1});
            i += 7;
        } else if (c == QLatin1Char('0') || c == QLatin1Char('#') || c == QLatin1Char('?')) {
            // Each "0", "#" or "?" becomes its own token, with the char kept so later passes know
            // whether it pads with zeros, with blanks or not at all.
            tokens.append(Token{Token::Digit, QString(c), 1});
            ++i;
        } else if (c == QLatin1Char('.')) {
            // A point right after seconds starts their fraction.
            bool afterSeconds = false;
            // Looks back past literals to the nearest other token; only seconds make the point
            // start a fraction, as in "ss.00".
            for (int k = tokens.size() - 1; k >= 0; --k) {
                if (tokens[k].kind == Token::Literal)
                    continue;
                afterSeconds = tokens[k].kind == Token::Second || tokens[k].kind == Token::ElapsedSecond;
                break;
            }
            // The run of zeros after the point becomes one SecondFraction whose count is the
            // number of digits, so "ss.00" gives 2. Any other point is a decimal point.
            if (afterSeconds && i + 1 < n && s[i + 1] == QLatin1Char('0')) {
                int j = i + 1;
                while (j < n && s[j] == QLatin1Char('0'))
                    ++j;
                tokens.append(Token{Token::SecondFraction, QString(), j - i - 1});
                i = j;
            } else {
                tokens.append(Token{Token::Point, QString(), 1});
                ++i;
            }
        } else if (c == QLatin1Char(',')) {
            tokens.append(Token{Token::Comma, QString(), 1});
            ++i;
        } else if (c == QLatin1Char('%')) {
            tokens.append(Token{Token::Percent, QString(), 1});
            ++i;
        } else if (l == QLatin1Char('e') && (i + 1 < n) && (s[i + 1] == QLatin1Char('+') || s[i + 1] == QLatin1Char('-'))) {
            int j = i + 2;
            while (j < n && (s[j] == QLatin1Char('0') || s[j] == QLatin1Char('#') || s[j] == QLatin1Char('?')))
                ++j;
            tokens.append(Token{Token::Exponent, QString(s[i + 1]), j - i - 2});
            i = j;
        } else if (c == QLatin1Char('@')) {
            tokens.append(Token{Token::Text, QString(), 1});
            ++i;
        } else if (l == QLatin1Char('y') || l == QLatin1Char('e')) {
            // A run of "e" is treated like a run of "y", as a year of that length.
            const int k = l == QLatin1Char('e') ? run(QLatin1Char('e')) : run(QLatin1Char('y'));
            tokens.append(Token{Token::Year, QString(), k});
            section.date = true;
            i += k;
        } else if (l == QLatin1Char('d')) {
            const int k = run(QLatin1Char('d'));
            tokens.append(Token{Token::Day, QString(), k});
            section.date = true;
            i += k;
        } else if (l == QLatin1Char('m')) {
            // Every run of "m" starts out as Month; the pass after the loop turns the short runs
            // that sit next to hours or seconds into minutes.
            const int k = run(QLatin1Char('m'));
            tokens.append(Token{Token::Month, QString(), k}); // minutes decided below
            i += k;
        } else if (l == QLatin1Char('h')) {
            const int k = run(QLatin1Char('h'));
            tokens.append(Token{Token::Hour, QString(), k});
            section.time = true;
            i += k;
        } else if (l == QLatin1Char('s')) {
            const int k = run(QLatin1Char('s'));
            tokens.append(Token{Token::Second, QString(), k});
            section.time = true;
            i += k;
        } else if (l == QLatin1Char('a') && (s.mid(i, 5).compare(QLatin1String("AM/PM"), Qt::CaseInsensitive) == 0
                                             || s.mid(i, 3).compare(QLatin1String("A/P"), Qt::CaseInsensitive) == 0)) {
            // The matched text is kept so formatTime can tell "AM/PM" (5 chars) from "A/P" and
            // print "PM" or "P".
            const int k = s.mid(i, 5).compare(QLatin1String("AM/PM"), Qt::CaseInsensitive) == 0 ? 5 : 3;
            tokens.append(Token{Token::AmPm, s.mid(i, k), 1});
            section.twelveHour = true;
            i += k;
        } else {
            // Anything else, such as "-", ":", "/" or a space, is shown as it stands.
            addLiteral(tokens, QString(c));
            ++i;
        }
        Q_UNUSED(lower);
    }
    // "m" means minutes right after hours or right before seconds.
    for (int k = 0; k < tokens.size(); ++k) {
        // Only runs of one or two "m" can be minutes; "mmm" and longer always stay months. In
        // "h:mm" the nearest non-literal before "mm" is an hour, and in "mm:ss" the nearest after
        // it is seconds, so both become Minute.
        if (tokens[k].kind != Token::Month || tokens[k].count > 2)
            continue;
        int p = k - 1;
        while (p >= 0 && tokens[p].kind == Token::Literal)
            --p;
        int q = k + 1;
        while (q < tokens.size() && tokens[q].kind == Token::Literal)
            ++q;
        const bool afterHour = p >= 0 && (tokens[p].kind == Token::Hour || tokens[p].kind == Token::ElapsedHour);
        const bool beforeSecond = q < tokens.size() && (tokens[q].kind == Token::Second || tokens[q].kind == Token::ElapsedSecond);
        if (afterHour || beforeSecond) {
            tokens[k].kind = Token::Minute;
            section.time = true;
        }
    }
    // The date flag is set only after reclassification, so "h:mm" is marked as a time and not as a
    // date.
    for (const Token& t : tokens)
        if (t.kind == Token::Month)
            section.date = true;
    return section;
}

// Puts a space before each group of three digits counted from the right: "1234567" becomes "1 234
// 567". The separator is a space, not the comma written in the code.
QString groupThousands(const QString& digits)
{
    QString out;
    const int n = digits.size();
    for (int i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0)
            out += QLatin1Char(' ');
        out += digits[i];
    }
    return out;
}

// The digits of x >= 0 rounded to places decimals as a spreadsheet rounds:
// from the 15 significant digits it keeps, halves away from zero.
void roundedDigits(double x, int places, QString* intDigits, QString* fracDigits)
{
    // The 'e' form with 14 decimals keeps 15 significant digits, e.g. 0.125 gives
    // "1.25000000000000e-01": mantissa "125000000000000", exponent -1.
    const QString kept = QString::number(x, 'e', 14); // 15 significant digits
    const int e = kept.indexOf(QLatin1Char('e'));
    QString mantissa = kept.left(e);
    mantissa.remove(QLatin1Char('.'));
    const int exponent = kept.mid(e + 1).toInt();
    // Digits with the point after position pointAt.
    QString digits = mantissa;
    // pointAt counts the digits before the point. An exponent below zero is padded with leading
    // zeros so there is at least one integer digit: for 0.125, pointAt is 0, so one zero is
    // prepended and pointAt becomes 1.
    int pointAt = exponent + 1;
    if (pointAt <= 0) {
        digits.prepend(QString(-pointAt + 1, QLatin1Char('0')));
        pointAt = 1;
    }
    // Pads with zeros when more decimals are asked for than the 15 kept digits supply.
    if (digits.size() < pointAt + places)
        digits += QString(pointAt + places - digits.size(), QLatin1Char('0'));
    // Rounds half away from zero on the first dropped digit: 0.125 at 2 places looks at "5" in
    // "0125…" and gives "013", i.e. 0.13.
    const bool roundUp = digits.size() > pointAt + places && digits[pointAt + places] >= QLatin1Char('5');
    digits.truncate(pointAt + places);
    // The carry turns trailing nines to zeros: 0.999 at 2 places gives "099", then "100". When
    // every digit is a nine, a "1" is prepended and the point moves right, so 99.5 at 0 places
    // becomes "100".
    if (roundUp) {
        int i = digits.size() - 1;
        while (i >= 0 && digits[i] == QLatin1Char('9')) {
            digits[i] = QLatin1Char('0');
            --i;
        }
        if (i >= 0) {
            digits[i] = QChar(digits[i].unicode() + 1);
        } else {
            digits.prepend(QLatin1Char('1'));
            ++pointAt;
        }
    }
    // Strips leading zeros but keeps one, so values below 1 give "0" as the integer digits.
    QString whole = digits.left(pointAt);
    while (whole.size() > 1 && whole[0] == QLatin1Char('0'))
        whole.remove(0, 1);
    *intDigits = whole;
    *fracDigits = digits.mid(pointAt);
}

// "=" and any operator not listed compare for equality.
bool conditionHolds(const Section& s, double v)
{
    const QString& op = s.conditionOp;
    const double c = s.conditionValue;
    if (op == QLatin1String("<")) return v < c;
    if (op == QLatin1String("<=")) return v <= c;
    if (op == QLatin1String(">")) return v > c;
    if (op == QLatin1String(">=")) return v >= c;
    if (op == QLatin1String("<>")) return v != c;
    return v == c;
}

} // namespace

NumberFormat::NumberFormat() = default;

NumberFormat::NumberFormat(const QString& code)
{
    // An empty or "General" code returns before any section is parsed, so format finds no sections
    // and shows the general form.
    if (code.isEmpty() || code.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0)
        return;
    const QStringList parts = splitSections(code);
    for (const QString& p : parts)
        m_sections.append(parseSection(p));
    m_general = false;
    // A format is a date format when its first section shows a date or a time.
    m_date = !m_sections.isEmpty() && (m_sections[0].date || m_sections[0].time);
}

QString NumberFormat::builtinCode(int id)
{
    // Ids without a case and outside the ranges in default give an empty string, which builtin
    // turns into a default-constructed format.
    switch (id) {
    case 0: return QStringLiteral("General");
    case 1: return QStringLiteral("0");
    case 2: return QStringLiteral("0.00");
    case 3: return QStringLiteral("#,##0");
    case 4: return QStringLiteral("#,##0.00");
    case 5: case 6: return QStringLiteral("#,##0;-#,##0");
    case 7: case 8: return QStringLiteral("#,##0.00;-#,##0.00");
    case 9: return QStringLiteral("0%");
    case 10: return QStringLiteral("0.00%");
    case 11: return QStringLiteral("0.00E+00");
    case 12: return QStringLiteral("# ?/?");
    case 13: return QStringLiteral("# ?\?/?\?");
    case 14: return QStringLiteral("mm-dd-yy");
    case 15: return QStringLiteral("d-mmm-yy");
    case 16: return QStringLiteral("d-mmm");
    case 17: return QStringLiteral("mmm-yy");
    case 18: return QStringLiteral("h:mm AM/PM");
    case 19: return QStringLiteral("h:mm:ss AM/PM");
    case 20: return QStringLiteral("h:mm");
    case 21: return QStringLiteral("h:mm:ss");
    case 22: return QStringLiteral("m/d/yy h:mm");
    case 37: return QStringLiteral("#,##0 ;(#,##0)");
    case 38: return QStringLiteral("#,##0 ;[Red](#,##0)");
    case 39: return QStringLiteral("#,##0.00;(#,##0.00)");
    case 40: return QStringLiteral("#,##0.00;[Red](#,##0.00)");
    case 45: return QStringLiteral("mm:ss");
    case 46: return QStringLiteral("[h]:mm:ss");
    case 47: return QStringLiteral("mmss.0");
    case 48: return QStringLiteral("##0.0E+0");
    case 49: return QStringLiteral("@");
    default:
        // Ids the format leaves to East Asian locales are all dates there.
        if ((id >= 27 && id <= 36) || (id >= 50 && id <= 58))
            return QStringLiteral("yyyy-mm-dd");
        return QString();
    }
}

NumberFormat NumberFormat::builtin(int id)
{
    const QString code = builtinCode(id);
    return code.isEmpty() ? NumberFormat() : NumberFormat(code);
}

QString NumberFormat::general(double v)
{
    // NaN and both infinities show "#NUM!".
    if (std::isnan(v))
        return QStringLiteral("#NUM!");
    if (std::isinf(v))
        return QStringLiteral("#NUM!");
    if (v == 0)
        return QStringLiteral("0");
    // Below 2^53 a double holds every whole number exactly: such a number
    // shows all its digits (an ENP of sixteen digits stored as a number
    // stays whole), and so does one with more than fifteen digits before the
    // point, rounded to a whole number, as a spreadsheet program shows them.
    constexpr double exactWholes = 9007199254740992.0; // 2^53
    // Whole values below 2^53, and any value with at least 16 digits before the point, print as a
    // rounded qint64 with no fraction and no exponent, so 12345 shows "12345".
    if (std::fabs(v) < exactWholes && (std::floor(v) == v || std::fabs(v) >= 1e15))
        return QString::number(qint64(std::nearbyint(v)));
    // Everything else gets 15 significant digits in the shortest form, with the exponent mark
    // changed to "E": 1.5e-20 shows "1.5E-20".
    QString s = QString::number(v, 'g', 15);
    const int e = s.indexOf(QLatin1Char('e'));
    if (e >= 0)
        s = s.left(e) + QLatin1Char('E') + s.mid(e + 1);
    return s;
}

QString NumberFormat::dateText(double serial, bool date1904)
{
    // Non-finite, negative and too-large serials give an empty string, which format replaces with
    // the general form.
    if (!std::isfinite(serial) || serial < 0 || serial >= 2958466)
        return QString();
    // Round to the second first, as a spreadsheet does, then take the day.
    const qint64 seconds = qint64(std::llround(serial * 86400.0));
    // Rounding to the second before taking the day lets 1.9999999 (172799.99 seconds, rounding to
    // 172800) count as day 2.
    const qint64 day = seconds / 86400;
    QDate date;
    if (date1904) {
        date = QDate(1904, 1, 1).addDays(day);
    } else {
        if (day == 0)
            return QStringLiteral("00.01.1900");
        if (day == 60)
            return QStringLiteral("29.02.1900"); // the day that 1900 did not have, as spreadsheets count
        // Day 1 is 1900-01-01 counted from 1899-12-31. Past the phantom day 60, counting restarts
        // from 1899-12-30, so day 61 is 1900-03-01. In the 1904 system, day 0 is 1904-01-01.
        date = (day < 60 ? QDate(1899, 12, 31) : QDate(1899, 12, 30)).addDays(day);
    }
    int y = 0, m = 0, d = 0;
    date.getDate(&y, &m, &d);
    // Builds "dd.mm.yyyy" from the digits directly, zero-padded, with four year digits.
    const QChar text[10] = {QChar('0' + d / 10), QChar('0' + d % 10), QLatin1Char('.'), QChar('0' + m / 10),
                            QChar('0' + m % 10), QLatin1Char('.'), QChar('0' + y / 1000), QChar('0' + y / 100 % 10),
                            QChar('0' + y / 10 % 10), QChar('0' + y % 10)};
    return QString(text, 10);
}

QString NumberFormat::format(double value, bool date1904) const
{
    // Non-finite values go to general as well, since no section can draw them.
    if (m_general || m_sections.isEmpty())
        return general(value);
    if (!std::isfinite(value))
        return general(value);

    // Pick the section: by conditions when given, else positive; negative;
    // zero.
    int index = 0;
    bool negativeSection = false;
    bool anyCondition = false;
    for (const Section& s : m_sections)
        anyCondition = anyCondition || s.hasCondition;
    // With conditions, only the first two sections are tested, in order. If neither holds, the
    // third section is used, or the last one when there are fewer. If that section has its own
    // condition and it fails too, general is shown. For "[>=100]0;[<0]-0;0.0" the value 5 matches
    // neither and uses "0.0".
    if (anyCondition) {
        index = -1;
        for (int i = 0; i < m_sections.size() && i < 2; ++i) {
            if (m_sections[i].hasCondition && conditionHolds(m_sections[i], value)) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            index = m_sections.size() > 2 ? 2 : m_sections.size() - 1;
            if (m_sections[index].hasCondition && !conditionHolds(m_sections[index], value))
                return general(value);
        }
    } else {
        // A text section (holding "@") is never chosen for a number.
        int numeric = m_sections.size();
        // A fourth section, or a last section made only of "@", is for text and is not counted
        // among the numeric ones.
        if (numeric == 4 || (numeric > 1 && m_sections.last().tokens.size() == 1
                             && m_sections.last().tokens[0].kind == Token::Text))
            --numeric;
        // A negative value uses the second section and loses its sign, since that section is
        // expected to draw its own minus or parentheses.
        if (value < 0 && numeric >= 2) {
            index = 1;
            negativeSection = true;
        } else if (value == 0 && numeric >= 3) {
            index = 2;
        }
    }
    const Section& section = m_sections[index];
    // A date section that cannot show the value, e.g. a negative serial, falls back to general.
    if (section.date) {
        const QString d = dateText(value, date1904);
        return d.isEmpty() ? general(value) : d;
    }
    if (section.time) {
        if (value < 0)
            return general(value);
        return formatTime(section, value);
    }
    double v = value;
    if (negativeSection)
        v = std::fabs(v);
    // formatNumber always gets the absolute value. A minus is added back only when the text shows
    // a nonzero digit, so -0.001 under "0.00" shows "0.00", not "-0.00".
    QString text = formatNumber(section, std::fabs(v));
    bool showsDigit = false;
    for (QChar c : text)
        showsDigit = showsDigit || (c >= QLatin1Char('1') && c <= QLatin1Char('9'));
    if (v < 0 && !negativeSection && showsDigit)
        text.prepend(QLatin1Char('-'));
    return text;
}

QString NumberFormat::formatNumber(const Section& section, double v) const
{
    const QVector<Token>& tokens = section.tokens;
    // Where the parts of the number lie.
    int pointAt = -1;
    int exponentAt = -1;
    int firstDigit = -1;
    int lastDigit = -1;
    int percents = 0;
    bool hasGeneral = false;
    // Finds the first placeholder, the last placeholder before any exponent, the first point
    // before any exponent, the first exponent, and how many "%" there are; each "%" multiplies by
    // 100.
    for (int i = 0; i < tokens.size(); ++i) {
        switch (tokens[i].kind) {
        case Token::Digit:
            if (firstDigit < 0)
                firstDigit = i;
            if (exponentAt < 0)
                lastDigit = i;
            break;
        case Token::Point:
            if (pointAt < 0 && exponentAt < 0)
                pointAt = i;
            break;
        case Token::Exponent:
            if (exponentAt < 0)
                exponentAt = i;
            break;
        case Token::Percent:
            ++percents;
            break;
        case Token::General:
            hasGeneral = true;
            break;
        default:
            break;
        }
    }
    // A section without placeholders or a point shows its literals, with the general form wherever
    // "General" or "@" stands.
    if (firstDigit < 0 && pointAt < 0) {
        // No placeholders: literals around General, "@" or nothing.
        QString out;
        for (const Token& t : tokens) {
            if (t.kind == Token::Literal)
                out += t.text;
            else if (t.kind == Token::General || t.kind == Token::Text)
                out += general(v);
            else if (t.kind == Token::Percent)
                out += QLatin1Char('%');
        }
        if (!hasGeneral && out.isEmpty() && tokens.size() == 1 && tokens[0].kind == Token::Text)
            return general(v);
        // An empty section shows nothing, so "0;;" leaves negatives and zero blank.
        if (tokens.isEmpty())
            return QString();
        return out;
    }

    // Fractions ("# ?/?") are not drawn: such a cell reads as General.
    for (int i = firstDigit + 1; i < lastDigit; ++i)
        if (tokens[i].kind == Token::Literal && tokens[i].text.contains(QLatin1Char('/')))
            return general(v);

    // Tokens before intEnd form the integer part: up to the point, or else up to the exponent, or
    // else just past the last placeholder.
    const int intEnd = pointAt >= 0 ? pointAt : (exponentAt >= 0 ? exponentAt : lastDigit + 1);
    // Commas: between integer placeholders they group thousands; right after
    // the last placeholder of the integer part each one divides by 1000.
    bool grouping = false;
    int scaleCommas = 0;
    // In "#,##0" the comma has placeholders on both sides and turns on grouping. A comma with
    // placeholders only before it inside the integer part divides by 1000.
    for (int i = 0; i < intEnd && i < tokens.size(); ++i) {
        if (tokens[i].kind != Token::Comma)
            continue;
        bool digitBefore = false;
        bool digitAfter = false;
        for (int k = i - 1; k >= 0; --k)
            if (tokens[k].kind == Token::Digit) { digitBefore = true; break; }
        for (int k = i + 1; k < intEnd; ++k)
            if (tokens[k].kind == Token::Digit) { digitAfter = true; break; }
        if (digitBefore && digitAfter)
            grouping = true;
        else if (digitBefore && !digitAfter)
            ++scaleCommas;
    }
    // So do the commas right after the last placeholder of the number
    // ("#,##0," shows thousands, "0.0,," millions), also when a text follows
    // them ("#,##0.00,"тыс."").
    for (int k = qMax(lastDigit + 1, intEnd); k < tokens.size() && tokens[k].kind == Token::Comma; ++k)
        ++scaleCommas;

    // Placeholder chars are split at the point into integer and fraction places; those after an
    // exponent are its own digits and are left out here.
    QVector<QChar> intPlaces;
    QVector<QChar> fracPlaces;
    for (int i = 0; i < tokens.size(); ++i) {
        if (tokens[i].kind != Token::Digit)
            continue;
        if (exponentAt >= 0 && i > exponentAt)
            continue;
        if (pointAt >= 0 && i > pointAt)
            fracPlaces.append(tokens[i].text[0]);
        else
            intPlaces.append(tokens[i].text[0]);
    }

    // Scaling comes before rounding: 0.25 under "0%" becomes 25, and 1234567 under "#,##0,"
    // becomes 1234.567.
    double x = v;
    for (int p = 0; p < percents; ++p)
        x *= 100;
    for (int c = 0; c < scaleCommas; ++c)
        x /= 1000;

    int exponent = 0;
    // For "0.00E+00" and 12345, log10 gives 4 and x becomes 1.2345. With "##0.0E+0" the three
    // integer places hold a "#", so the exponent is rounded down to a multiple of 3 and x becomes
    // 12.345, shown as "12.3E+3". A zero value keeps exponent 0.
    if (exponentAt >= 0 && x != 0) {
        exponent = int(std::floor(std::log10(x)));
        const int group = intPlaces.size() > 1 && intPlaces.contains(QLatin1Char('#')) ? intPlaces.size() : 1;
        if (group > 1)
            exponent = int(std::floor(double(exponent) / group)) * group;
        else if (!intPlaces.isEmpty())
            exponent -= intPlaces.size() - 1;
        x = x / std::pow(10.0, exponent);
        // Rounding may carry the mantissa over to the next power.
        QString checkInt;
        QString checkFrac;
        roundedDigits(x, fracPlaces.size(), &checkInt, &checkFrac);
        // 9.999 under "0.00E+00" rounds to "10", which no longer fits one place, so the exponent
        // goes up by one and x becomes 0.9999, which rounds to "1.00".
        if (group == 1 && checkInt.size() > qMax(1, intPlaces.size())) {
            exponent += 1;
            x /= 10;
        }
    }

    QString intDigits;
    QString fracDigits;
    roundedDigits(x, fracPlaces.size(), &intDigits, &fracDigits);
    // A zero integer part is cleared so the placeholders decide: 0.5 shows ".50" under "#.00" and
    // "0.50" under "0.00".
    if (intDigits == QLatin1String("0"))
        intDigits.clear();

    // Fraction: trailing zeros dropped under "#", blanked under "?".
    QString fracText = fracDigits;
    for (int k = fracPlaces.size() - 1; k >= 0; --k) {
        if (fracText[k] != QLatin1Char('0'))
            break;
        if (fracPlaces[k] == QLatin1Char('#'))
            fracText.chop(1);
        else if (fracPlaces[k] == QLatin1Char('?'))
            fracText[k] = QLatin1Char(' ');
        else
            break;
    }

    // Integer part: the digits run right to left over the placeholders; the
    // leftmost placeholder takes every digit left over.
    QString intText;
    {
        const int zeros = int(intPlaces.count(QLatin1Char('0')));
        if (grouping) {
            QString digits = intDigits;
            // Placeholders "0" keep leading zeros.
            int needed = 0;
            // needed is the distance from the right to the leftmost "0" placeholder, so "#,##0"
            // pads an empty integer part to "0" and "000,000" pads 42 to "000042", which groups as
            // "000 042".
            for (int k = intPlaces.size() - 1, pos = 0; k >= 0; --k, ++pos)
                if (intPlaces[k] == QLatin1Char('0'))
                    needed = pos + 1;
            while (digits.size() < needed)
                digits.prepend(QLatin1Char('0'));
            Q_UNUSED(zeros);
            intText = groupThousands(digits);
        }
    }

    QString out;
    if (grouping) {
        // Literals inside a grouped integer part go before it.
        QString before;
        // Literals inside a grouped integer part are moved ahead of it.
        for (int i = 0; i < intEnd; ++i)
            if (tokens[i].kind == Token::Literal)
                before += tokens[i].text;
        out = before + intText;
    } else {
        // Walk the integer tokens from the right.
        QString built;
        // Digits fill the placeholders from the right, and the leftmost placeholder takes every
        // digit left over: 5 under "000" gives "005", 1234 under "0" gives "1234". A "#" with no
        // digit left adds nothing, and a "?" adds a space.
        int remaining = intDigits.size();
        int placeLeft = intPlaces.size();
        for (int i = intEnd - 1; i >= 0; --i) {
            const Token& t = tokens[i];
            if (t.kind == Token::Literal) {
                built.prepend(t.text);
            } else if (t.kind == Token::Percent) {
                built.prepend(QLatin1Char('%'));
            } else if (t.kind == Token::Digit) {
                --placeLeft;
                if (placeLeft == 0 && remaining > 0) {
                    built.prepend(intDigits.left(remaining));
                    remaining = 0;
                } else if (remaining > 0) {
                    built.prepend(intDigits[remaining - 1]);
                    --remaining;
                } else if (t.text[0] == QLatin1Char('0')) {
                    built.prepend(QLatin1Char('0'));
                } else if (t.text[0] == QLatin1Char('?')) {
                    built.prepend(QLatin1Char(' '));
                }
            }
        }
        out = built;
    }

    // Fraction and what follows.
    int fracIndex = 0;
    // Fraction placeholders take fracText chars in order; those whose trailing zeros were dropped
    // find nothing left and add nothing.
    for (int i = intEnd; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        switch (t.kind) {
        case Token::Point:
            if (i == pointAt)
                out += QLatin1Char('.');
            break;
        case Token::Digit:
            if (exponentAt >= 0 && i > exponentAt)
                break;
            if (fracIndex < fracText.size())
                out += fracText[fracIndex];
            ++fracIndex;
            break;
        case Token::Exponent: {
            // The exponent is zero-padded to the number of placeholders after "E". A negative
            // exponent always shows "-", and a positive one shows "+" only under "E+", so 0.00012
            // under "0.00E+00" gives "1.20E-04".
            QString e = QString::number(std::abs(exponent));
            while (e.size() < t.count)
                e.prepend(QLatin1Char('0'));
            out += QLatin1Char('E');
            if (exponent < 0)
                out += QLatin1Char('-');
            else if (t.text == QLatin1String("+"))
                out += QLatin1Char('+');
            out += e;
            break;
        }
        case Token::Literal:
            out += t.text;
            break;
        case Token::Percent:
            out += QLatin1Char('%');
            break;
        default:
            break;
        }
    }
    return out;
}

QString NumberFormat::formatTime(const Section& section, double value) const
{
    // Clock parts come from the seconds rounded and taken modulo one day, while elapsed units use
    // the whole rounded count: 1.5 days under "[h]:mm" gives 36 hours and "36:00".
    const qint64 totalSeconds = qint64(std::llround(value * 86400.0));
    const double exactSeconds = value * 86400.0;
    const qint64 secondsOfDay = totalSeconds % 86400;
    int hour = int(secondsOfDay / 3600);
    const int minute = int(secondsOfDay % 3600 / 60);
    const int second = int(secondsOfDay % 60);
    // PM is decided from the 24-hour value before the wrap, which then maps 0 to 12 and 13 to 1.
    const bool pm = hour >= 12;
    if (section.twelveHour) {
        hour %= 12;
        if (hour == 0)
            hour = 12;
    }
    auto pad = [](qint64 n, int width) {
        return QString::number(n).rightJustified(width, QLatin1Char('0'));
    };
    QString out;
    for (const Token& t : section.tokens) {
        switch (t.kind) {
        case Token::Literal: out += t.text; break;
        case Token::Hour: out += pad(hour, qMin(t.count, 2)); break;
        case Token::Minute: out += pad(minute, qMin(t.count, 2)); break;
        case Token::Month: out += pad(minute, qMin(t.count, 2)); break;
        case Token::Second: out += pad(second, qMin(t.count, 2)); break;
        case Token::ElapsedHour: out += pad(totalSeconds / 3600, t.count); break;
        case Token::ElapsedMinute: out += pad(totalSeconds / 60, t.count); break;
        case Token::ElapsedSecond: out += pad(totalSeconds, t.count); break;
        case Token::SecondFraction: {
            // The fraction comes from the unrounded seconds: 0.456 with two digits prints "0.46",
            // and the ".46" after its leading "0" is kept.
            const double frac = exactSeconds - std::floor(exactSeconds);
            out += QLatin1Char('.') + QString::number(frac, 'f', t.count).mid(2);
            break;
        }
        case Token::AmPm:
            if (t.text.size() == 5)
                out += pm ? QStringLiteral("PM") : QStringLiteral("AM");
            else
                out += pm ? QStringLiteral("P") : QStringLiteral("A");
            break;
        // A "0" placeholder in a time section prints a zero; "#" and "?" print nothing.
        case Token::Digit: out += t.text == QLatin1String("0") ? QStringLiteral("0") : QString(); break;
        case Token::Point: out += QLatin1Char('.'); break;
        case Token::Percent: out += QLatin1Char('%'); break;
        default: break;
        }
    }
    return out;
}

} // namespace xlsx
