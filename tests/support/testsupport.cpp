/*
 * Helpers for tests that need real system conditions: small or full file systems, read-only files,
 * the memory of a process and local sockets of another user. The mount helpers refuse to work
 * unless the environment marks the test as inside a mount namespace of its own, and run mount(8)
 * as a child that ends with the test. The socket helpers switch the effective user for one call
 * and switch back before they return.
 */
#include "testsupport.h"

#include "testprocess.h"
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <cstring>

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

bool TestSupport::insideOwnNetworkNamespace()
{
    return qEnvironmentVariable("ZVX_NETNS_ACTIVE") == QLatin1String("1");
}

bool TestSupport::insideOwnMountNamespace()
{
    return qEnvironmentVariable("ZVX_MOUNTNS_ACTIVE") == QLatin1String("1");
}

QString TestSupport::mountSmallFileSystem(const QString &folder, qint64 bytes)
{
    if (!insideOwnMountNamespace())
        return QStringLiteral("not inside a mount namespace of the test's own");
    TestProcess mount;
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=%1,mode=700").arg(bytes), QStringLiteral("zvx-small"),
                                          folder});
    // The exit code means something only after a normal exit, so the exit status is checked before
    // it.
    if (!mount.waitForFinished(TestProcess::WaitMs) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
        return QStringLiteral("mount failed: %1").arg(QString::fromLocal8Bit(mount.readAllStandardError()).trimmed());
    return QString();
}

bool TestSupport::mountReadOnlyFile(const QString &path)
{
    if (!insideOwnMountNamespace())
        return false;
    QFile file(path);
    // A bind mount needs a file to sit on, so a missing one is created empty; one that exists is
    // not opened, which would truncate it.
    if (!file.exists() && !file.open(QIODevice::WriteOnly))
        return false;
    file.close();
    // The remount needs a mount at path itself, hence the bind first; read-only then holds for
    // this mount alone, not for the file system below it.
    return TestProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), path, path}) == 0
        && TestProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), path})
               == 0;
}

// Sets folder before any check, so it is written on failure too.
QString TestSupport::mountSmallProgramData(qint64 bytes, QString *folder)
{
    *folder = qEnvironmentVariable("PROGRAMDATA");
    if (folder->isEmpty())
        return QStringLiteral("needs a PROGRAMDATA of the test's own");
    return mountSmallFileSystem(*folder, bytes);
}

qint64 TestSupport::freeBytes(const QString &folder)
{
    struct statvfs disk{};
    if (::statvfs(QFile::encodeName(folder).constData(), &disk) != 0)
        return -1;
    // Counts what an unprivileged user may still take, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000. Blocks reserved for root are left out.
    return qint64(disk.f_bavail) * qint64(disk.f_frsize);
}

bool TestSupport::fillFileSystem(const QString &filler, const QString &folder)
{
    // dd ends when the disk is full.
    TestProcess dd;
    dd.start(QStringLiteral("dd"), {QStringLiteral("if=/dev/zero"), QStringLiteral("of=%1").arg(filler),
                                    QStringLiteral("bs=4096")});
    // The exit code of dd is not looked at, since a failed write is the expected end. A failed
    // statvfs gives -1, which does not pass for full.
    return dd.waitForFinished(TestProcess::WaitMs) && freeBytes(folder) == 0;
}

QString TestSupport::buildDir()
{
    const QString fromEnv = qEnvironmentVariable("ZVX_BUILD_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    // Without the variable, a test in /x/build/bin yields /x/build, to which programPath() adds
    // /bin/ again.
    return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).absolutePath();
}

QString TestSupport::sourceDir()
{
    return qEnvironmentVariable("ZVX_SOURCE_DIR");
}

QString TestSupport::programPath(const QString &name)
{
    return buildDir() + QStringLiteral("/bin/") + name;
}

QString TestSupport::readTextFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // An empty file and one that cannot be opened give the same empty text.
    return QString::fromUtf8(file.readAll());
}

qint64 TestSupport::residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QString text = QString::fromLatin1(status.readAll());
    // A line with "VmRSS:" and "5120 kB" gives 5120; a status without such a line gives -1.
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(text);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

namespace {
// A stream socket and the address of path, or -1 when the path is too long
// for an address.
int localStreamSocket(const QByteArray &encoded, sockaddr_un *address)
{
    address->sun_family = AF_UNIX;
    // The terminating null must fit too: with the 108 bytes Linux has here, a path of 107 is taken
    // and one of 108 refused.
    if (encoded.size() + 1 > qsizetype(sizeof(address->sun_path)))
        return -1;
    std::memcpy(address->sun_path, encoded.constData(), size_t(encoded.size()) + 1);
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
} // namespace

int TestSupport::listenLocalAsUser(const QString &path, uint uid)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    const int fd = localStreamSocket(encoded, &address);
    if (fd < 0)
        return -1;
    // Bound as this user, which may write the folder; the kernel takes the
    // peer credentials at listen().
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0
        && ::lchown(encoded.constData(), uid_t(uid), gid_t(uid)) == 0;
    const uid_t own = ::geteuid();
    // Reached as the new user only when bind and chown succeeded, since both need the rights of
    // the caller.
    if (ok && ::seteuid(uid_t(uid)) == 0) {
        ok = ::listen(fd, 16) == 0;
        // Going on as the wrong user would spoil whatever the process does next, so it ends here.
        if (::seteuid(own) != 0)
            qFatal("cannot return to user %u", unsigned(own));
    } else {
        ok = false;
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and closes it.
    return fd;
}

int TestSupport::connectLocalAsUser(const QString &path, uint uid)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    const int fd = localStreamSocket(encoded, &address);
    if (fd < 0)
        return -1;
    const uid_t own = ::geteuid();
    bool ok = false;
    // Only root may take on any user, and the saved user id stays root, which lets both setfsuid()
    // and the later seteuid() go back.
    if (own == 0 && ::seteuid(uid_t(uid)) == 0) {
        // Only this thread looks up files as root meanwhile: the socket's
        // folder need not be open to that user.
        ::setfsuid(own);
        // The listener sees the effective user at this moment, uid, as its peer.
        ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
        if (::seteuid(own) != 0)
            qFatal("cannot return to user %u", unsigned(own));
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}
