#include "storefailure.h"

#include "kvengine.h"
#include "storageprovider.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <lmdb.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

// The key/value engine answers the stores' codes itself.
static_assert(int(KvEngine::Full) == StorageProvider::Full && int(KvEngine::ReadOnly) == StorageProvider::Blocked
              && int(KvEngine::NoDescriptors) == StorageProvider::NoDescriptors
              && int(KvEngine::Locked) == StorageProvider::Locked && int(KvEngine::MapFull) == StorageProvider::MapFull
              && int(KvEngine::Corrupt) == StorageProvider::Damaged && int(KvEngine::Failed) == StorageProvider::Failed);

namespace StoreFailure {

namespace {

QString folderOf(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

// An errno alone, without a look at the disk.
Cause ofErrno(int error)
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
    case EBUSY: // a lock file another process keeps where this one wants it
    case EAGAIN:
        return Cause::Locked;
    case ETIMEDOUT: // a file system that did not answer in time (a network's)
        return Cause::TimedOut;
    default:
        // EISDIR, ELOOP, ENOTDIR, ENOENT, EIO, ENOMEM, EINVAL ...
        return Cause::Other;
    }
}

// Whether the folder gives this process a new file with a few blocks: the
// cause that refuses them, None when it gives them. A file of its own,
// beside the store's files and never one of them.
Cause probeBeside(const QString &folder, off_t bytes)
{
    const QByteArray name = QFile::encodeName(folder + QStringLiteral("/.zvx-probe-%1").arg(::gettid()));
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return ofErrno(errno);
    int rc = 0;
    while (::fallocate(fd, 0, 0, bytes) != 0 && (rc = errno) == EINTR)
        rc = 0;
    ::close(fd);
    ::unlink(name.constData());
    // A file system that cannot take blocks beforehand tells nothing here.
    return rc == EOPNOTSUPP || rc == ENOSYS ? Cause::None : ofErrno(rc);
}

// A write cut short (EIO): for want of room only where the file system
// shows none for this process, or refuses a few blocks beside the file
// (a quota does not show in statvfs, nor what ext4 keeps back even from
// root); else a fault of the disk, which waiting does not mend.
Cause ofShortWrite(const QString &path)
{
    if (path.isEmpty())
        return Cause::Other;
    const Room room = roomAt(path);
    if (room.valid() && (room.bytes == 0 || room.inodes == 0))
        return Cause::NoRoom;
    return probeBeside(folderOf(path), 64 * 1024) == Cause::NoRoom ? Cause::NoRoom : Cause::Other;
}

// A read needs no room: its EIO is a fault of the disk or the file.
Cause ofSystem(int error, const QString &path, bool reading)
{
    return error == EIO ? (reading ? Cause::Other : ofShortWrite(path)) : ofErrno(error);
}

Cause ofLmdb(const Failure &failure)
{
    if (failure.code >= 0) // LMDB's own codes are negative
        return ofSystem(failure.code, failure.path, failure.reading);
    switch (failure.code) {
    case MDB_MAP_FULL:
        return failure.oldSnapshotHeld ? Cause::Locked : Cause::MapFull;
    case MDB_TXN_FULL:
        return Cause::MapFull;
    case MDB_READERS_FULL: // the slots of readers that still read
        return Cause::Locked;
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
        return Cause::Damaged;
    default:
        // MDB_PANIC and the like: a fault of the handle, which the store
        // opens anew.
        return Cause::Other;
    }
}

// The cause that keeps SQLite from writing the file or its journal when
// its errno does not tell: SQLite tries a journal it may not open for
// writing read-only next, so the errno left is that try's (ENOENT), or a
// write to what it opened so fails (EBADF). The file and its journal are
// looked at for access only; a scratch file beside them shows whether a
// new file (the journal) may be made and take room.
Cause ofSqliteFiles(const QString &path)
{
    const QString journal = path + QStringLiteral("-journal");
    for (const QString &file : {path, journal}) {
        if (::faccessat(AT_FDCWD, QFile::encodeName(file).constData(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
            return ofErrno(errno) == Cause::NoAccess ? Cause::NoAccess : Cause::Other;
    }
    const Cause beside = probeBeside(folderOf(path), 4096);
    return beside == Cause::None ? Cause::Other : beside;
}

Cause ofSqlite(const Failure &failure)
{
    const int code = failure.code;
    Cause cause = Cause::Other;
    switch (code & 0xff) {
    case SQLITE_OK:
        return Cause::None;
    case SQLITE_FULL:
        return Cause::NoRoom;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return Cause::Damaged;
    case SQLITE_READONLY:
    case SQLITE_PERM:
        // The file or its folder may not be written, or the file system is
        // read-only: each of these is repaired from outside.
        return Cause::NoAccess;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
        // Held by another process (or connection) past the busy wait.
        return Cause::Locked;
    case SQLITE_IOERR:
        if (code == SQLITE_IOERR_NOMEM)
            return Cause::Other;
        // A read of the file's pages failed, or found the file shorter than
        // its pages: no room would mend that, whatever the disk shows.
        if (code == SQLITE_IOERR_READ || code == SQLITE_IOERR_SHORT_READ)
            return Cause::Other;
        if (code == SQLITE_IOERR_CORRUPTFS || code == SQLITE_IOERR_DATA)
            return Cause::Damaged;
        [[fallthrough]];
    case SQLITE_CANTOPEN:
        // No free inode for the journal comes as CANTOPEN, a quota as an
        // IOERR of the write: the system's errno tells, where one is left.
        switch (failure.systemErrno) {
        case 0:
        case ENOENT:
        case EBADF:
            cause = ofSqliteFiles(failure.path);
            // A select needs no new file: the room beside it tells nothing.
            if (failure.reading && cause == Cause::NoRoom)
                cause = Cause::Other;
            break;
        default:
            cause = ofSystem(failure.systemErrno, failure.path, failure.reading);
            break;
        }
        break;
    default:
        break;
    }
    // SQLite's text for SQLITE_FULL, which a trigger may raise as well to
    // refuse rows as a full disk does.
    if (cause == Cause::Other && failure.message.contains(QLatin1String("database or disk is full"), Qt::CaseInsensitive))
        return Cause::NoRoom;
    return cause;
}

} // namespace

Cause classify(const Failure &failure)
{
    switch (failure.engine) {
    case Engine::System:
        return ofSystem(failure.code, failure.path, failure.reading);
    case Engine::Lmdb:
        return ofLmdb(failure);
    case Engine::Sqlite:
        return ofSqlite(failure);
    }
    return Cause::Other;
}

Cause fromErrno(int error, const QString &path)
{
    return classify({Engine::System, error, 0, path, QString()});
}

int timedOutCode()
{
    return code(fromErrno(ETIMEDOUT), StorageProvider::Failed);
}

bool heals(Cause cause)
{
    switch (cause) {
    case Cause::NoRoom:
    case Cause::NoAccess:
    case Cause::NoDescriptors:
    case Cause::Locked:
    case Cause::TimedOut:
        return true;
    case Cause::None:
    case Cause::MapFull:
    case Cause::Damaged:
    case Cause::Other:
        break;
    }
    return false;
}

int code(Cause cause, int otherwise)
{
    switch (cause) {
    case Cause::None:
        return 0;
    case Cause::NoRoom:
        return StorageProvider::Full;
    case Cause::NoAccess:
        return StorageProvider::Blocked;
    case Cause::NoDescriptors:
        return StorageProvider::NoDescriptors;
    case Cause::Locked:
        return StorageProvider::Locked;
    case Cause::MapFull:
        return StorageProvider::MapFull;
    case Cause::Damaged:
        return StorageProvider::Damaged;
    case Cause::TimedOut:
        return StorageProvider::TimedOut;
    case Cause::Other:
        break;
    }
    return otherwise;
}

Cause ofCode(int code)
{
    switch (code) {
    case 0:
        return Cause::None;
    case StorageProvider::Full:
        return Cause::NoRoom;
    case StorageProvider::Blocked:
        return Cause::NoAccess;
    case StorageProvider::NoDescriptors:
        return Cause::NoDescriptors;
    case StorageProvider::Locked:
        return Cause::Locked;
    case StorageProvider::MapFull:
        return Cause::MapFull;
    case StorageProvider::Damaged:
        return Cause::Damaged;
    case StorageProvider::TimedOut:
        return Cause::TimedOut;
    default:
        return Cause::Other;
    }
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
    case Cause::Locked:
        return QStringLiteral("another process holds the store (its file locked, or old pages a full map would "
                              "reuse)");
    case Cause::MapFull:
        return QStringLiteral("the store is at its size limit (its map, which ZVXKVMAPSIZE sizes), whatever room "
                              "the disk has");
    case Cause::Damaged:
        return QStringLiteral("the file is not a store or is corrupt");
    case Cause::TimedOut:
        return QStringLiteral("the store did not answer in time (it works off requests that wait for another "
                              "process's lock)");
    case Cause::Other:
        break;
    }
    return QStringLiteral("the store failed for a cause that waiting does not mend");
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
