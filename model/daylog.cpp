#include "model/daylog.h"

#include <QDate>
#include <QMutex>
#include <QMutexLocker>
#include <cstdio>

namespace {
std::function<void(const std::string&)>& sinkRef()
{
    static std::function<void(const std::string&)> sink;
    return sink;
}

// A report runs on a thread of its own and logs from there: one line at a
// time, whole.
QMutex& lineMutex()
{
    static QMutex mutex;
    return mutex;
}
} // namespace

namespace DayLog {

void line(const std::string& text)
{
    QMutexLocker lock(&lineMutex());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (sinkRef())
        sinkRef()(text);
}

void line(const QString& text) { line(text.toStdString()); }
void line(const char* text) { line(std::string(text ? text : "")); }

void setSink(std::function<void(const std::string&)> sink)
{
    QMutexLocker lock(&lineMutex());
    sinkRef() = std::move(sink);
}

QString fileNameFor(const QDate& day)
{
    return QStringLiteral("./L_") + day.toString(QStringLiteral("yyyy_MM_dd")) + QStringLiteral(".log");
}

bool open(const QString& fileName, bool append)
{
    const QByteArray name = fileName.toLocal8Bit();
    return std::freopen(name.constData(), append ? "a" : "w", stdout) != nullptr;
}

} // namespace DayLog
