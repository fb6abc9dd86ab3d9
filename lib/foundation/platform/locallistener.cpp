/*
 * Creates, accepts on and removes a listening Unix domain socket. The socket is prepared under a
 * private temporary name and then linked to its real one, so clients find it listening with its
 * final permissions. The device and inode noted at that point let closeLocal() recognise its own
 * file later.
 */
#include "locallistener.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kBacklog = 128;

QString errorText(const char *step)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
}

bool toAddress(const QByteArray &path, sockaddr_un *address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The terminating zero needs room too: with Linux's 108 bytes for sun_path, a path of 107
    // bytes fits and one of 108 does not.
    if (path.size() + 1 > qsizetype(sizeof(address->sun_path)))
        return false;
    std::memcpy(address->sun_path, path.constData(), size_t(path.size()) + 1);
    return true;
}

} // namespace

QString Platform::localSocketPath(const QString &name)
{
    if (name.startsWith(QLatin1Char('/')))
        return name;
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name;
}

bool Platform::listenLocal(const QString &path, bool worldAccess, LocalListener *listener, QString *error)
{
    const QByteArray target = QFile::encodeName(path);
    // Bound in a private directory beside the target and linked into place
    // once its permissions are set: nobody reaches it before that.
    QByteArray directory = target + ".XXXXXX";
    if (!::mkdtemp(directory.data())) {
        *error = errorText("mkdtemp");
        return false;
    }
    // Built after mkdtemp(), which replaces the X's in place. The bound path is 9 bytes longer
    // than the target, so on Linux the target may have at most 98 bytes.
    const QByteArray bound = directory + "/s";
    sockaddr_un address;
    sockaddr_un targetAddress;
    if (!toAddress(bound, &address) || !toAddress(target, &targetAddress)) {
        ::rmdir(directory.constData());
        *error = QStringLiteral("The name is too long for a local socket");
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errorText("socket");
        ::rmdir(directory.constData());
        return false;
    }
    // Set by an explicit chmod later, so the process's umask has no say in who may connect.
    const mode_t mode = worldAccess ? (S_IRWXU | S_IRWXG | S_IRWXO) : S_IRWXU;
    // The error text is taken first, because the cleanup calls may change errno.
    const auto fail = [&](const char *step) {
        *error = errorText(step);
        ::close(fd);
        ::unlink(bound.constData());
        ::rmdir(directory.constData());
        return false;
    };
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        return fail("bind");
    if (::chmod(bound.constData(), mode) != 0)
        return fail("chmod");
    if (::listen(fd, kBacklog) != 0)
        return fail("listen");
    // A link fails where the name exists: a socket that appeared since the
    // caller's check is never replaced.
    if (::link(bound.constData(), target.constData()) != 0)
        return fail("link");
    ::unlink(bound.constData());
    ::rmdir(directory.constData());
    // The target name now refers to the same inode, so removing the temporary name did not disturb
    // the socket. If stat fails, device and inode become 0, and closeLocal() then leaves a file
    // that does not match them.
    struct stat info;
    if (::stat(target.constData(), &info) != 0)
        info = {};
    listener->descriptor = fd;
    listener->path = path;
    listener->device = quint64(info.st_dev);
    listener->inode = quint64(info.st_ino);
    return true;
}

int Platform::acceptLocal(const LocalListener &listener, int *error)
{
    // An accepted descriptor does not inherit the listener's flags on Linux: close-on-exec is
    // requested anew, and the client's descriptor starts in blocking mode.
    const int fd = ::accept4(listener.descriptor, nullptr, nullptr, SOCK_CLOEXEC);
    *error = fd < 0 ? errno : 0;
    return fd;
}

void Platform::closeLocal(LocalListener *listener)
{
    // Makes a second call, or one on a listener that was never opened, do nothing.
    if (listener->descriptor < 0)
        return;
    ::close(listener->descriptor);
    listener->descriptor = -1;
    const QByteArray path = QFile::encodeName(listener->path);
    struct stat info;
    // Another server may have put its own socket at this path since. Both numbers must agree, as
    // an inode number is unique only within one device.
    if (::lstat(path.constData(), &info) == 0 && quint64(info.st_dev) == listener->device
        && quint64(info.st_ino) == listener->inode)
        ::unlink(path.constData());
}
