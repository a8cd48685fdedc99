#include "model/enp.h"

#include "model/daylog.h"

#include <algorithm>
#include <cstdio>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Every digit d becomes 9 - d.
std::string inverted(std::string code)
{
    for (char& c : code)
        if (isDigit(c))
            c = char('9' - (c - '0'));
    return code;
}

// At least two digits, with a leading zero below 10.
std::string twoDigits(int value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", value);
    return buf;
}

// The date must carry digits where the year, month and day stand.
bool hasDateForm(const std::string& date)
{
    if (date.size() < 10)
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!isDigit(date[i]))
            return false;
    return true;
}

} // namespace

bool Enp::validateEnpByYYYYMMDD(std::string enp, std::string date, bool isMen)
{
    DayLog::line("validateEnpByYYYYMMDD(std::string enp,std::string date, bool isMen)");

    if (!hasDateForm(date)) {
        DayLog::line("Birth date is not of the form yyyy-MM-dd: \"" + date + "\"");
        return false;
    }

    const std::string yearText = date.substr(0, 4);
    const std::string monthText = date.substr(5, 2);
    const std::string dayText = date.substr(8, 2);
    const int year = std::stoi(yearText);
    const int month = std::stoi(monthText);
    const int day = std::stoi(dayText);
    DayLog::line(yearText + " " + monthText + " " + dayText);

    std::string yearCode = yearText;
    std::reverse(yearCode.begin(), yearCode.end());
    yearCode = inverted(yearCode);

    int monthValue = month;
    if (year <= 1950)
        monthValue += 20;
    else if (year <= 2000)
        monthValue += 40;
    const std::string monthCode = inverted(twoDigits(monthValue));

    const std::string dayCode = inverted(twoDigits(isMen ? day + 50 : day));

    DayLog::line(yearCode + " " + monthCode + " " + dayCode);

    if (enp.size() < 10) {
        DayLog::line("ENP is shorter than 10 characters: \"" + enp + "\"");
        return false;
    }
    // A code that came out longer than its place (a month or day past 59)
    // cannot match.
    return enp.compare(2, 2, monthCode) == 0 && enp.compare(4, 4, yearCode) == 0
        && enp.compare(8, 2, dayCode) == 0;
}
