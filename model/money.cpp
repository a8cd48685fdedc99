/*
 * Converts texts, doubles and database values to an exact count of kopecks, and prints that count
 * back as text. fromVariant chooses by the value's type: integers are whole roubles, floating
 * values go through fromDouble, and everything else goes through fromText. Each reader first sets
 * *ok to false and sets it to true only on success, returning zero on any failure. toCompactString
 * trims the output of toString.
 */
#include "model/money.h"

#include <QVariant>

#include <cmath>
#include <limits>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

Money Money::fromText(const std::string& text, bool* ok)
{
    if (ok)
        *ok = false;
    size_t b = 0, e = text.size();
    // Blanks are trimmed at both ends, so a text of blanks only fails.
    while (b < e && isBlank(text[b]))
        ++b;
    while (e > b && isBlank(text[e - 1]))
        --e;
    if (b == e)
        return Money();

    bool negative = false;
    // Only one sign is taken, so "-" alone leaves no digits and fails below.
    if (text[b] == '-' || text[b] == '+') {
        negative = text[b] == '-';
        ++b;
    }

    // Largest number of roubles that leaves room for the kopecks and a
    // rounding step.
    const std::int64_t maxWhole = (std::numeric_limits<std::int64_t>::max() - 100) / 100;
    std::int64_t whole = 0;
    int wholeDigits = 0;
    size_t i = b;
    for (; i < e && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Checking before multiplying keeps whole at or below maxWhole, so whole*100 plus the
        // fraction and the rounding step stay inside int64.
        if (whole > (maxWhole - digit) / 10)
            return Money();
        whole = whole * 10 + digit;
        ++wholeDigits;
    }

    std::int64_t fraction = 0; // in kopecks
    int fractionDigits = 0;
    bool roundUp = false;
    // Either a point or a comma separates the places. Both "12." and ".5" pass, since only the
    // total count of digits must be nonzero.
    if (i < e && (text[i] == '.' || text[i] == ',')) {
        ++i;
        for (; i < e && text[i] >= '0' && text[i] <= '9'; ++i) {
            // Only the first two places are kept and the third decides the rounding. "1.005" gives
            // 100 + 0 + 1 = 101 kopecks, and any later digits are ignored.
            if (fractionDigits < 2)
                fraction = fraction * 10 + (text[i] - '0');
            else if (fractionDigits == 2)
                roundUp = text[i] >= '5';
            ++fractionDigits;
        }
    }
    // Any other trailing text, such as letters, an exponent or a second separator, fails.
    if (i != e || wholeDigits + fractionDigits == 0)
        return Money();
    // A single place is scaled up, so ".5" reads as 5 and becomes 50 kopecks.
    for (int d = fractionDigits; d < 2; ++d)
        fraction *= 10;

    // The rounding step is added to the magnitude before the sign, so negative sums also round
    // away from zero.
    std::int64_t kopecks = whole * 100 + fraction + (roundUp ? 1 : 0);
    if (ok)
        *ok = true;
    return Money(negative ? -kopecks : kopecks);
}

Money Money::fromDouble(double value, bool* ok)
{
    if (ok)
        *ok = false;
    if (!std::isfinite(value))
        return Money();
    const double kopecks = std::round(value * 100.0);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (kopecks >= 9223372036854775808.0 || kopecks < -9223372036854775808.0)
        return Money();
    if (ok)
        *ok = true;
    return Money(static_cast<std::int64_t>(kopecks));
}

Money Money::fromVariant(const QVariant& value, bool* ok)
{
    if (ok)
        *ok = false;
    if (!value.isValid() || value.isNull())
        return Money();
    switch (static_cast<int>(value.type())) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort: {
        // Signed integers are whole roubles, and the range check keeps roubles*100 from
        // overflowing.
        const qlonglong roubles = value.toLongLong();
        if (roubles > std::numeric_limits<std::int64_t>::max() / 100
            || roubles < std::numeric_limits<std::int64_t>::min() / 100)
            return Money();
        if (ok)
            *ok = true;
        return Money(roubles * 100);
    }
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong roubles = value.toULongLong();
        if (roubles > qulonglong(std::numeric_limits<std::int64_t>::max() / 100))
            return Money();
        if (ok)
            *ok = true;
        return Money(static_cast<std::int64_t>(roubles) * 100);
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return fromDouble(value.toDouble(), ok);
    case QMetaType::QByteArray:
        return fromText(value.toByteArray().toStdString(), ok);
    default:
        // Strings and all other types are read through their text form.
        return fromText(value.toString().toStdString(), ok);
    }
}

std::string Money::toString() const
{
    // Work on the magnitude as unsigned so that the smallest value prints too.
    const bool negative = m_kopecks < 0;
    // Negating in unsigned arithmetic gives the magnitude of the smallest int64, which has no
    // positive int64.
    const std::uint64_t magnitude = negative ? std::uint64_t(0) - std::uint64_t(m_kopecks)
                                             : std::uint64_t(m_kopecks);
    const std::uint64_t cents = magnitude % 100;
    std::string out = negative ? "-" : "";
    out += std::to_string(magnitude / 100);
    out += '.';
    // Kopecks always print as two digits, so 5 kopecks prints as "05".
    out += char('0' + cents / 10);
    out += char('0' + cents % 10);
    return out;
}

std::string Money::toCompactString() const
{
    std::string out = toString();
    // toString always has a point, so the trimming stops there: "100.00" becomes "100." and then
    // "100".
    while (out.back() == '0')
        out.pop_back();
    if (out.back() == '.')
        out.pop_back();
    if (out == "-0")
        out = "0";
    return out;
}
