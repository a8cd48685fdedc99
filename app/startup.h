#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// The program's start-up: plug-in paths, application object, options, the
// day log, the window, and then a console job or the windowed run. The
// program's main() and the sandbox's main() both call it.
int regtoolsMain(int argc, char** argv);

// What the command line asked for.
struct Options
{
    bool batch = false;      // "-miac" / "-processattach": the MIAC exchange
    bool profdnJob = false;  // "-profdn" followed by some argument
    bool fullKJob = false;   // "-K" "full"
    bool console = false;    // "-profdn", "-K", "-identy", with or without a value
    bool appendLog = false;  // "-applog"
    int identyKind = 0;      // "-identy": an IdentyType value
    std::string identifier;  // "-N"
    std::string surname;     // "-F"
    std::string firstName;   // "-I"
    std::string patronymic;  // "-O"
    std::string date;        // "-D": birth date of the name lookup, and the K-file date
    std::string source;      // "-s"
    std::string resultFile;  // "-f"

    // The federal register is asked only for "FERZL", "ferzl" or "1".
    bool federal() const;
    // Some console job (other than the MIAC exchange) was asked for.
    bool consoleJob() const { return profdnJob || fullKJob || console; }
};

// The message written to standard error for an option that stands last
// without its value.
extern const char* const kMissingValueMessage;

// Reads the argument list (args[0] is the program). One pass per position:
// the tests run in a fixed order against the current argument, and a test
// that takes a value moves the position onto it, so the later tests of the
// same pass see the value (so "-N" "-f" "out.txt" gives the identifier "-f"
// and the result file "out.txt"). A missing value writes the message to err.
Options parseOptions(const std::vector<std::string>& args, std::ostream& err);

// Reads "-identy"'s value as C's atoi would: leading blanks, an optional sign
// and the leading digits; no digits gives 0. Out-of-range values saturate.
int parseIdentyKind(const std::string& text);

// Opens the day log "./L_yyyy_MM_dd.log" of today on standard output, in
// append mode. Without append it is started afresh, unless another run of the
// program has it open: then the run appends, and its first line says so
// (kAppendingToAnotherRunsLog). When it cannot be opened, says so on standard
// error and leaves standard output where it was. Returns whether the log is
// open.
bool openDayLog(bool append);
extern const char* const kAppendingToAnotherRunsLog;

// The exit code of a windowed start whose display cannot be reached, and the
// line it writes to standard error after Qt's own (display: the DISPLAY
// value, empty when unset).
constexpr int kNoDisplayExitCode = 2;
std::string noDisplayMessage(const std::string& display);

// Runs the shell's "clear". Nothing calls it.
int cleanConsole();
