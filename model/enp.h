#pragma once

#include <string>

// The ENP carries the holder's birth date and sex in its characters 3 to 10:
// characters 3-4 the month code, 5-8 the year code, 9-10 the day code.
class Enp
{
public:
    // True when the ENP agrees with the birth date `date` ("yyyy-MM-dd") and
    // the sex (`isMen` true for a man). Writes its steps to the day log. An
    // ENP shorter than 10 characters or a date not of the form yyyy-MM-dd
    // gives false.
    static bool validateEnpByYYYYMMDD(std::string enp, std::string date, bool isMen);
};
