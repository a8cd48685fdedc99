#pragma once

#include <cstddef>
#include <string>

// Text normalisers for identifiers, sums and dates as they come typed, from
// spreadsheet cells and exchange files. The window's normaliser members
// call these.
namespace Normalize {

// "123-456-789 01"; ten digits or fewer give an empty text.
std::string snils(std::string text);
// The SNILS as digits only; ten digits or fewer give an empty text.
std::string stripSnils(std::string text);
// A SNILS as a clerk types it ("11122233344", "111-222-333 44", "111 222 333
// 44") in the regional register's form "111-222-333 44": eleven digits with
// nothing but dashes and blanks around and between them. Any other text is
// given back as it was, so that it finds nobody rather than someone else.
std::string typedSnils(std::string text);
// Such a typed SNILS in both forms a database may hold it in: the eleven
// digits ("11122233344") and the dashed form ("111-222-333 44"). Any other
// text gives itself as both, so that it finds nobody rather than someone
// else.
struct SnilsForms {
    std::string digits;
    std::string dashed;
};
SnilsForms snilsForms(const std::string& text);
// True when the text is exactly `count` digits and nothing else: the form of
// the insurer (five) and organisation (six) codes.
bool isDigitCode(const std::string& text, size_t count);
// The digits of the text, however many.
std::string enp(std::string text);
// Digits stay, every "," or "." becomes ".", everything else goes.
std::string sum(std::string text);
// Day, month and year joined by "."; seven digits or fewer: as it was.
std::string dateDDMMGGGG(std::string text);

} // namespace Normalize
