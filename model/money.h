#pragma once

#include <cstdint>
#include <string>

class QVariant;

// A sum of money held exactly, as a whole number of kopecks in 64 bits.
//
// The paid sums of the cases database are decimal columns with two places;
// a binary float cannot hold most of them (12345.67 as a 32-bit float prints
// as 12345.7). Kopecks in an int64 hold every sum of a decimal(p,2) column
// with p up to 18 exactly, and print back to the kopeck. Texts are read
// exactly, digit by digit; a double (what a driver may hand over for a
// decimal column) is rounded to the nearest kopeck, which is exact for every
// sum below 10^13 roubles.
class Money
{
public:
    constexpr Money() = default;
    static constexpr Money fromKopecks(std::int64_t kopecks) { return Money(kopecks); }

    // Reads "12345.67", "-0.5", "100", "100,25", with blanks around it.
    // More than two places are rounded half away from zero to the kopeck.
    // Anything else (empty, letters, exponents, overflow) gives 0 and
    // *ok = false.
    static Money fromText(const std::string& text, bool* ok = nullptr);
    // Rounds to the nearest kopeck; NaN, infinities and out-of-range values
    // give 0 and *ok = false.
    static Money fromDouble(double value, bool* ok = nullptr);
    // A database value: texts are read exactly, integers are roubles,
    // doubles are rounded to the kopeck; NULL gives 0 and *ok = false.
    static Money fromVariant(const QVariant& value, bool* ok = nullptr);

    constexpr std::int64_t kopecks() const { return m_kopecks; }

    // Always two places and a point: "12345.67", "100.00", "-0.50".
    std::string toString() const;
    // As a number prints without trailing zeros: "12345.67", "12345.5", "100".
    std::string toCompactString() const;

    Money& operator+=(Money other) { m_kopecks += other.m_kopecks; return *this; }
    Money& operator-=(Money other) { m_kopecks -= other.m_kopecks; return *this; }
    friend Money operator+(Money a, Money b) { return a += b; }
    friend Money operator-(Money a, Money b) { return a -= b; }
    friend constexpr bool operator==(Money a, Money b) { return a.m_kopecks == b.m_kopecks; }
    friend constexpr bool operator!=(Money a, Money b) { return a.m_kopecks != b.m_kopecks; }
    friend constexpr bool operator<(Money a, Money b) { return a.m_kopecks < b.m_kopecks; }

private:
    constexpr explicit Money(std::int64_t kopecks) : m_kopecks(kopecks) {}
    std::int64_t m_kopecks = 0;
};
