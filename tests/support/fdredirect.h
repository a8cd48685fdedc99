#pragma once

#include <QFile>
#include <QString>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Points a standard stream's descriptor (1 or 2) at a file for the life of
// the object.
class FdRedirect
{
public:
    FdRedirect(int fd, const QString& path)
        : fd_(fd)
    {
        std::fflush(fd == 1 ? stdout : stderr);
        saved_ = ::dup(fd);
        const int target = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(target, fd);
        ::close(target);
    }
    ~FdRedirect()
    {
        std::fflush(fd_ == 1 ? stdout : stderr);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    FdRedirect(const FdRedirect&) = delete;
    FdRedirect& operator=(const FdRedirect&) = delete;

private:
    int fd_;
    int saved_;
};
