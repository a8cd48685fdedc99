#pragma once

#include <QDate>
#include <QDateTime>

// The one source of "today" for the program: the active/alive rules, the
// default dates and the day log's name all ask here. Tests (and the sandbox,
// through REGTOOLS_TODAY=yyyy-MM-dd) can pin it to a fixed moment.
namespace Clock {

QDateTime now();
QDate today();

void setFixed(const QDateTime& moment); // an invalid moment returns to the real clock
void reset();

} // namespace Clock
