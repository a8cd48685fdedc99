#pragma once

#include <map>
#include <string>
#include <vector>

class Human;

// The Info tab's texts, composed from the records the lookups return. Plain
// functions: the tab's slots (infotab.cpp) only read widgets, call the lookups
// and show what these give.
namespace InfoTab {

// The medical-organisation code as the name table keys it: the decimal value
// of the code's leading digits (after blanks and a sign), 0 when it has none
// or when the value does not fit in an int.
int lpuKey(const std::string& code);

// The person as the Info tab shows it, lines joined by "\n" (no break after
// the last). With extendedInfo the SNILS and document lines stand third and
// fourth. lpuNames gives the short name of the attached organisation; a code
// it lacks gives empty brackets.
std::string composeAnswer(const Human& h, bool extendedInfo, const std::map<int, std::string>& lpuNames);

// "OIPs:\n" followed by each person's OIP and a "\n", in list order.
std::string composeOipList(const std::vector<Human*>& people);

// Fixed texts of the tab.
extern const char* const kSmevNotConnected;   // regional register closed
extern const char* const kIncorrectValue;     // identifier of 5 characters or fewer
extern const char* const kFerzlNetworkError;  // followed by the reply's error code
extern const char* const kSmevDisconnected;   // after native error "11"
extern const char* const kFerzlOnly;          // Find OIPs with the regional source
extern const char* const kNothingFound;       // nobody found and no error to report
extern const char* const kEnpLength;          // ENP check: not 16 characters
extern const char* const kEnpValid;
extern const char* const kEnpNotValid;

// "FERZL: \n" + the federal error text + "\n" + the regional connection's
// last error text.
std::string ferzlErrorText(const std::string& ferzlError, const std::string& smevError);

// The network-error text followed by the reply's error code in decimal.
std::string networkErrorText(int code);

} // namespace InfoTab
