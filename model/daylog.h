#pragma once

#include <QDate>
#include <QString>
#include <functional>
#include <string>

// The day log is standard output: main() reopens it on ./L_yyyy_MM_dd.log.
// Every line goes through here so that it is ended by a line feed and flushed
// at once. Tests may install a sink that sees each line as well.
namespace DayLog {

void line(const std::string& text);
void line(const QString& text);
void line(const char* text);

// A sink receives every line (without its line feed) after it was written.
// Pass an empty function to remove it.
void setSink(std::function<void(const std::string&)> sink);

// Reopens standard output on the day log of the given date
// ("./L_" + yyyy_MM_dd + ".log"); append keeps what is already there.
bool open(const QString& fileName, bool append);
QString fileNameFor(const QDate& day);

} // namespace DayLog
