#include "storefailure.h"

#include "storageprovider.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace StoreFailure {

namespace {

// Whether the folder's file system gives this process a few blocks: NoRoom
// when it refuses them for want of room (a quota, say), else Other.
Cause takesRoom(const QString &folder)
{
    const QByteArray name = QFile::encodeName(folder + QStringLiteral("/.zvx-room-%1").arg(::gettid()));
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno == ENOSPC || errno == EDQUOT ? Cause::NoRoom : Cause::Other;
    int rc = 0;
    while (::fallocate(fd, 0, 0, 64 * 1024) != 0 && (rc = errno) == EINTR)
        rc = 0;
    ::close(fd);
    ::unlink(name.constData());
    return rc == ENOSPC || rc == EDQUOT ? Cause::NoRoom : Cause::Other;
}

} // namespace

Cause fromErrno(int error, const QString &path)
{
    switch (error) {
    case 0:
        return Cause::None;
    case ENOSPC: // bytes, or no free inode for a new file
    case EDQUOT:
        return Cause::NoRoom;
    case EROFS:
    case EACCES:
    case EPERM:
        return Cause::NoAccess;
    case EMFILE:
    case ENFILE:
        return Cause::NoDescriptors;
    case EIO: {
        // A write cut short for want of room. Whoever ran out, an ordinary
        // user has none left then: root's reserve comes after it, and what
        // ext4 keeps back even from root is not told apart from free blocks.
        if (path.isEmpty())
            return Cause::Other;
        struct statvfs info{};
        if (::statvfs(QFile::encodeName(path).constData(), &info) == 0
            && (info.f_bavail == 0 || (info.f_files > 0 && info.f_favail == 0)))
            return Cause::NoRoom;
        // A quota does not show there: taking a few blocks beside the file
        // tells.
        return takesRoom(QFileInfo(path).absolutePath());
    }
    default:
        return Cause::Other;
    }
}

bool heals(Cause cause)
{
    return cause == Cause::NoRoom || cause == Cause::NoAccess || cause == Cause::NoDescriptors;
}

int code(Cause cause, int otherwise)
{
    switch (cause) {
    case Cause::NoRoom:
        return StorageProvider::Full;
    case Cause::NoAccess:
    case Cause::NoDescriptors:
        return StorageProvider::Blocked;
    case Cause::Damaged:
        return StorageProvider::Damaged;
    case Cause::None:
    case Cause::Other:
        break;
    }
    return otherwise;
}

QString describe(Cause cause)
{
    switch (cause) {
    case Cause::None:
        return QStringLiteral("no failure");
    case Cause::NoRoom:
        return QStringLiteral("the disk has no room (bytes, inodes or quota)");
    case Cause::NoAccess:
        return QStringLiteral("the file may not be written (a read-only file system, or no access)");
    case Cause::NoDescriptors:
        return QStringLiteral("too few file descriptors are free");
    case Cause::Damaged:
        return QStringLiteral("the file is not a store or is corrupt");
    case Cause::Other:
        break;
    }
    return QStringLiteral("the store failed");
}

bool Room::moreThan(const Room &before) const
{
    if (!valid())
        return false;
    if (!before.valid())
        return true;
    return bytes > before.bytes || inodes > before.inodes || (before.readOnly && !readOnly);
}

bool usesReserve()
{
    static const bool privileged = [] {
        // ext4 gives its reserve to its reserved user (root unless set
        // otherwise) and to CAP_SYS_RESOURCE.
        if (::geteuid() == 0)
            return true;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0)
            return false;
        return (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
    }();
    return privileged;
}

Cause tryWrite(const QString &file)
{
    const QByteArray name = QFile::encodeName(file);
    int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        ::close(fd);
        return Cause::None;
    }
    if (errno != ENOENT)
        return fromErrno(errno, QFileInfo(file).absolutePath());
    fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno == EEXIST ? Cause::None : fromErrno(errno, QFileInfo(file).absolutePath());
    ::close(fd);
    ::unlink(name.constData());
    return Cause::None;
}

Room roomAt(const QString &path)
{
    struct statvfs info{};
    Room room;
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return room;
    const bool reserve = usesReserve();
    room.bytes = qint64(reserve ? info.f_bfree : info.f_bavail) * qint64(info.f_frsize);
    // A file system that does not count inodes (f_files 0) never runs out.
    room.inodes = info.f_files == 0 ? qint64(1) << 40 : qint64(reserve ? info.f_ffree : info.f_favail);
    room.readOnly = info.f_flag & ST_RDONLY;
    return room;
}

namespace {

// Moves from to to unless something is there already: 0, or an errno
// (EEXIST when the name is taken).
int moveNoReplace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without it: looked at first.
    struct stat info{};
    if (::lstat(target.constData(), &info) == 0)
        return EEXIST;
    return ::rename(source.constData(), target.constData()) == 0 ? 0 : errno;
}

} // namespace

QString setAside(const QString &path, const QStringList &companions, QString *error)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString suffix;
    int rc = EEXIST;
    // Never over an earlier one of the same second.
    for (int n = 1; n < 100 && rc == EEXIST; ++n) {
        suffix = n == 1 ? QStringLiteral(".damaged-%1").arg(stamp) : QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
        rc = moveNoReplace(path, path + suffix);
    }
    if (rc != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(rc));
        return QString();
    }
    for (const QString &companion : companions) {
        // In the same folder as the file that just moved: a journal left
        // here would be played into the new file.
        if (QFileInfo::exists(companion))
            moveNoReplace(companion, companion + suffix);
    }
    return path + suffix;
}

} // namespace StoreFailure
