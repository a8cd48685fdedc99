#pragma once

#include <string>

// The Attachment page's texts and small rules. Plain functions: the page's
// slots (attachtab.cpp) read the form, call the register operations and show
// what these give.
namespace AttachTab {

// The organisation's identifier in the federal register of medical
// organisations for a six-digit code, empty when the table lacks the code.
std::string moIdFor(const std::string& moCode);

// The department identifier that goes with an organisation identifier: the
// identifier + ".0." + its part after the last "." (the whole text when it
// has none). An empty identifier gives ".0.".
std::string moDepartmentId(const std::string& moId);

// The list run's day-log line for one ENP ("Attachment sync: " + enp + ":1"
// or ":0" + " Error:" + the federal error text).
std::string syncLogLine(const std::string& enp, bool ok, const std::string& ferzlError);

// The closing text of a list run: "Success: " + n + "\nFailed: " + n, then,
// only when there were any, a line for the lines of the list that were too
// long to be an ENP. ENPs that the regional register did not know (Sync
// mode) count in neither number; the day log names each of them.
std::string summaryText(int successes, int failures, int skippedLines);

// True for an organisation code of exactly six digits, the form the
// registers know; anything else must not reach them.
bool moCodeValid(const std::string& moCode);

// The refusal of an organisation code that is not six digits: names the
// field and the text typed; nothing was sent.
std::string moCodeInvalidText(const std::string& moCode);

// Fixed texts of the page.
extern const char* const kEnpMissing;          // Single: empty ENP
extern const char* const kMoMissing;           // Single: empty organisation code
extern const char* const kSmevNotConnectedSingle; // Single: regional destination, closed
extern const char* const kSmevNotConnectedList;   // List (and Sync) without the regional register
extern const char* const kNoFile;
extern const char* const kFileError;
extern const char* const kSuccess;
extern const char* const kFailed;              // followed by the error texts

// Single with Sync: the ENP is not in the regional register, nothing sent.
std::string notInRegionalText(const std::string& enp);

// Sync: why the regional register's organisation code for a person cannot
// be sent (no current attachment, or a code that is not six digits). Empty
// when the code is a six-digit one.
std::string regionalCodeProblem(const std::string& moCode);

// Single with Sync: the regional register gives no organisation code that
// can be sent for the ENP; nothing sent.
std::string noRegionalCodeText(const std::string& enp, const std::string& problem);

} // namespace AttachTab
