#include "instancelock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

InstanceLock::InstanceLock(const QString &path)
    : m_path(path)
{
}

InstanceLock::~InstanceLock()
{
    unlock();
}

InstanceLock::Result InstanceLock::tryLock()
{
    if (m_fd >= 0)
        return Result::Locked;
    const QByteArray path = QFile::encodeName(m_path);
    // A holder that ends removes the file while it still holds the lock; one
    // that opened the old file just before may then lock a file nobody else
    // finds, and opens the new one instead. Bounded: each round means another
    // updater took and released the lock meanwhile.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            m_error = systemError(errno);
            return Result::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return Result::HeldElsewhere;
            m_error = systemError(error);
            return Result::Failed;
        }
        struct stat opened;
        struct stat named;
        if (::fstat(fd, &opened) == 0 && ::lstat(path.constData(), &named) == 0 && opened.st_dev == named.st_dev
            && opened.st_ino == named.st_ino) {
            // A note for a person looking at the file; the lock does not depend on it.
            const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
            const bool noted = ::ftruncate(fd, 0) == 0 && ::write(fd, pid.constData(), size_t(pid.size())) == pid.size();
            Q_UNUSED(noted)
            m_fd = fd;
            return Result::Locked;
        }
        ::close(fd);
    }
    m_error = QStringLiteral("the lock file keeps being replaced");
    return Result::Failed;
}

void InstanceLock::unlock()
{
    if (m_fd < 0)
        return;
    // Removed while still held, so nobody locks a file that is about to go.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
}
