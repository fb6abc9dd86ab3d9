#include "wholefile.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(int code, const char *step, const QString &path, QString *error)
{
    if (error)
        *error = QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(step), path,
                                                  QString::fromLocal8Bit(std::strerror(code)));
    return code;
}

} // namespace

int WholeFile::write(const QString &path, const QByteArray &bytes, mode_t mode, QString *error)
{
    static std::atomic<quint64> serial{0};
    const QByteArray target = QFile::encodeName(path);
    const QByteArray fresh = target + ".new-" + QByteArray::number(::getpid()) + '-'
        + QByteArray::number(serial.fetch_add(1));
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(fresh.constData(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
        // Left by a process of this id killed before its rename (a service
        // in a container has the same id at each start): no live process
        // writes under this name, and it would fail every later write.
        if (::unlink(fresh.constData()) == 0 || errno == ENOENT)
            fd = ::open(fresh.constData(), flags, mode);
        else
            errno = EEXIST;
    }
    if (fd < 0)
        return fail(errno, "cannot create", QFile::decodeName(fresh), error);
    const auto discard = [&](int code, const char *step) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(fresh.constData());
        return fail(code, step, path, error);
    };
    // Every byte, each write's count checked: a short write at a full disk
    // is a failure, not a shorter file.
    qsizetype done = 0;
    for (int zeroWrites = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return discard(errno, "cannot write");
        }
        if (n == 0 && ++zeroWrites > 3)
            return discard(ENOSPC, "cannot write");
        done += n;
    }
    // Blocks a file system allocates late fail here, not at the write.
    if (::fsync(fd) != 0)
        return discard(errno, "cannot sync");
    struct stat written{};
    if (::fstat(fd, &written) != 0)
        return discard(errno, "cannot check");
    if (written.st_size != off_t(bytes.size()))
        return discard(EIO, "cannot write all of");
    const int closed = ::close(fd);
    const int closeError = errno;
    if (closed != 0) {
        ::unlink(fresh.constData());
        return fail(closeError, "cannot close", path, error);
    }
    if (::rename(fresh.constData(), target.constData()) != 0) {
        const int code = errno;
        ::unlink(fresh.constData());
        return fail(code, "cannot replace", path, error);
    }
    // The new name itself reaches the disk with the folder.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}
