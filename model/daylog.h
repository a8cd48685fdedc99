#pragma once

#include <QDate>
#include <QString>
#include <functional>
#include <string>

// The day log is standard output: main() points it at ./L_yyyy_MM_dd.log.
// Every line goes through here so that it is ended by a line feed and reaches
// the file whole, in one write: other runs of the program (a scheduled job
// beside the window) append to the same file at the same time. Tests may
// install a sink that sees each line as well.
namespace DayLog {

void line(const std::string& text);
void line(const QString& text);
void line(const char* text);

// A sink receives every line (without its line feed) after it was written.
// Pass an empty function to remove it.
void setSink(std::function<void(const std::string&)> sink);

// How open() found the day log.
enum class Opened {
    Failed,        // not opened; standard output stays where it was
    Fresh,         // no other run had it open: started afresh (truncated)
    Appending,     // appended to, as asked
    OtherRun,      // another run of the program has it open: appended to
    NotRestarted,  // could not be started afresh (see why): appended to
};

// Points standard output at the day log, always in append mode, so that
// several runs writing it never overwrite each other. Every run holds a
// shared lock on the file for as long as it lives; a run that is not asked
// to append starts the file afresh only when it can take the lock
// exclusively, that is when no other run has it open. `why` gets the
// system's reason for Failed and NotRestarted.
Opened open(const QString& fileName, bool append, QString* why);
QString fileNameFor(const QDate& day);

// Standard output as the day log wants it from any other writer (the C
// library, the C++ stream): buffered by line, in a buffer large enough that
// a line comes out in one write.
void bufferStdoutByLine();

} // namespace DayLog
