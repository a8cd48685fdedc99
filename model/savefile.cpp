/*
 * Writes files so that a failed write leaves the earlier content in place where it can.
 * commitSaveFile flushes before QSaveFile's commit. saveFileBytes writes raw bytes to a temporary
 * file beside the target, sets its permissions, syncs, closes and renames it over the target. It
 * turns to writeInPlace when the target is not a regular file or no temporary file may be made.
 */
#include "model/savefile.h"

#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool commitSaveFile(QSaveFile& file)
{
    if (file.isOpen() && !file.flush()) {
        // Cancelled, commit() removes the temporary file instead of renaming
        // it; its own flush of the rest fails again and keeps the reason.
        file.cancelWriting();
        file.commit();
        return false;
    }
    // The flush succeeded or the file was not open, so commit's own result stands.
    return file.commit();
}

namespace {

QString reasonOf(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

bool writeAll(int fd, const QByteArray& content, int* error)
{
    const char* p = content.constData();
    qint64 left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is reported as EIO so the loop cannot spin forever; partial writes
        // advance p and retry the rest.
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

bool writeInPlace(const QByteArray& name, const QByteArray& content, QString* error)
{
    // O_TRUNC empties the target before writing, so a failure on this path can leave it short.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = reasonOf(errno);
        return false;
    }
    int why = 0;
    const bool written = writeAll(fd, content, &why);
    // A close failure supplies the reason only when the write succeeded, so the first failure is
    // the one reported.
    if (::close(fd) != 0 && written)
        why = errno;
    if (!written || why != 0) {
        *error = reasonOf(why);
        return false;
    }
    return true;
}

} // namespace

bool saveFileBytes(const QByteArray& nativeName, const QByteArray& content, QString* error)
{
    QString ignored;
    QString& why = error ? *error : ignored;
    struct stat target;
    // lstat does not follow a symbolic link, so a link is not regular and goes to writeInPlace,
    // whose open writes through it instead of replacing the link by a rename.
    const bool exists = ::lstat(nativeName.constData(), &target) == 0;
    if (exists && !S_ISREG(target.st_mode))
        return writeInPlace(nativeName, content, &why);

    QByteArray temporary = nativeName + ".XXXXXX";
    // mkostemp replaces the six X's in temporary, in place, with a unique name and creates that
    // file.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return writeInPlace(nativeName, content, &why);
        why = reasonOf(errno);
        return false;
    }
    // The new file gets the old one's permissions, or those of a file made
    // anew (mkostemp makes it owner-only).
    mode_t mode = 0;
    if (exists) {
        mode = target.st_mode & 07777;
    } else {
        // The umask can only be read by setting it, so it is set to 0 and at once restored; a mask
        // of 022 gives 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    int failure = 0;
    bool ok = writeAll(fd, content, &failure);
    if (ok && ::fchmod(fd, mode) != 0) {
        failure = errno;
        ok = false;
    }
    // fsync failing with EINVAL or EROFS is not counted as a failure.
    if (ok && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        failure = errno;
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        failure = errno;
        ok = false;
    }
    if (ok && ::rename(temporary.constData(), nativeName.constData()) != 0) {
        failure = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.constData());
        why = reasonOf(failure);
    }
    return ok;
}
