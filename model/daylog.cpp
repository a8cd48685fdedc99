#include "model/daylog.h"

#include <QDate>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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

// Writes all of data to fd; a short write (a full disk) goes on with the rest.
void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= size_t(n);
    }
}

// Runs of the program mark that they have the log open by a lock on one
// byte far beyond anything a day log holds, never on the lines themselves:
// on a Windows share a byte-range lock is mandatory, and a lock over the
// text would keep the other runs from writing it. The lock belongs to the
// open file, which standard output keeps until the process ends.
constexpr off_t kMarkByte = off_t(1) << 40;

int lockRetrying(int fd, short type, bool wait)
{
    struct flock mark;
    std::memset(&mark, 0, sizeof mark);
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = kMarkByte;
    mark.l_len = 1;
    int r;
    do
        r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &mark);
    while (r != 0 && errno == EINTR);
    return r;
}

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }
} // namespace

namespace DayLog {

void line(const std::string& text)
{
    QMutexLocker lock(&lineMutex());
    // Whatever else went to standard output goes first, then this line in
    // one write: in append mode the system puts it whole at the end of the
    // file, whatever other runs write meanwhile.
    std::fflush(stdout);
    std::string whole;
    whole.reserve(text.size() + 1);
    whole += text;
    whole += '\n';
    writeAll(STDOUT_FILENO, whole.data(), whole.size());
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

void bufferStdoutByLine()
{
    static char buffer[1 << 16];
    std::fflush(stdout);
    std::setvbuf(stdout, buffer, _IOLBF, sizeof buffer);
}

Opened open(const QString& fileName, bool append, QString* why)
{
    const QByteArray name = QFile::encodeName(fileName);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        *why = systemError(errno);
        return Opened::Failed;
    }
    Opened how = Opened::Appending;
    if (!append) {
        // Only a run that has the file to itself may empty it. The exclusive
        // lock is held just for the truncation; a run starting meanwhile
        // waits below for its shared lock and then appends.
        if (lockRetrying(fd, F_WRLCK, false) == 0) {
            how = ::ftruncate(fd, 0) == 0 ? Opened::Fresh : Opened::NotRestarted;
        } else {
            how = (errno == EAGAIN || errno == EACCES) ? Opened::OtherRun : Opened::NotRestarted;
        }
        if (how == Opened::NotRestarted)
            *why = systemError(errno);
    }
    // Held until the process ends (the exclusive lock above turns into this
    // one in a single step).
    lockRetrying(fd, F_RDLCK, true);

    std::fflush(stdout);
    if (::dup2(fd, STDOUT_FILENO) < 0) {
        *why = systemError(errno);
        ::close(fd);
        return Opened::Failed;
    }
    ::close(fd);
    bufferStdoutByLine();
    return how;
}

} // namespace DayLog
