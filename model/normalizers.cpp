#include "model/normalizers.h"

#include <algorithm>

// Identifiers, sums and dates come typed, from spreadsheet cells and from
// exchange files in many forms; these bring them to the one form that the
// statements, requests and output files expect. They work byte by byte: a
// digit is one of the bytes '0' to '9', every other byte (each byte of a
// multi-byte character included) is not.

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string digitsOf(const std::string& text)
{
    std::string digits;
    digits.reserve(text.size());
    for (char c : text)
        if (isDigit(c))
            digits += c;
    return digits;
}

} // namespace

namespace Normalize {

// "123-456-789 01": three groups of three digits joined by "-", a blank and
// the check digits (further digits run on after the blank). Ten digits or
// fewer are no SNILS: empty.
std::string snils(std::string snils)
{
    const std::string digits = digitsOf(snils);
    if (digits.size() <= 10)
        return std::string();
    return digits.substr(0, 3) + "-" + digits.substr(3, 3) + "-" + digits.substr(6, 3) + " "
        + digits.substr(9);
}

// The SNILS as digits only; ten digits or fewer give an empty text.
std::string stripSnils(std::string snils)
{
    std::string digits = digitsOf(snils);
    if (digits.size() <= 10)
        return std::string();
    return digits;
}

std::string typedSnils(std::string text)
{
    return snilsForms(text).dashed;
}

SnilsForms snilsForms(const std::string& text)
{
    for (char c : text)
        if (!isDigit(c) && c != '-' && c != ' ')
            return {text, text};
    std::string digits = digitsOf(text);
    if (digits.size() != 11)
        return {text, text};
    std::string dashed = snils(digits);
    return {std::move(digits), std::move(dashed)};
}

bool isDigitCode(const std::string& text, size_t count)
{
    return text.size() == count && std::all_of(text.begin(), text.end(), isDigit);
}

// The digits of the text, however many.
std::string enp(std::string enp)
{
    return digitsOf(enp);
}

// Digits stay, every "," or "." becomes ".", everything else goes. Each
// separator is kept, so "1.234,56" gives "1.234.56".
std::string sum(std::string sum)
{
    std::string out;
    out.reserve(sum.size());
    for (char c : sum) {
        if (c == ',' || c == '.')
            out += '.';
        else if (isDigit(c))
            out += c;
    }
    return out;
}

// Day, month and year joined by "." ("01012020" and "01/01/2020" give
// "01.01.2020"; digits past the eighth run on after the year). The digits are
// always read as day, month, year. Seven digits or fewer: the input as it was.
std::string dateDDMMGGGG(std::string date)
{
    const std::string digits = digitsOf(date);
    if (digits.size() <= 7)
        return date;
    return digits.substr(0, 2) + "." + digits.substr(2, 2) + "." + digits.substr(4);
}

} // namespace Normalize
