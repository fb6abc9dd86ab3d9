#include "localsocketaddress.h"

#include "locallistener.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSystemFolder = QStringLiteral("/run/zorvex");

// A runtime directory that another user could have made is not trusted.
bool isOwnDirectory(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return false;
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

QString errnoText(const char *step)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
}

// Whether a folder keeps other users from making, replacing or removing the
// names in it. Empty when it does, else why not.
QString folderFault(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info;
    if (::lstat(encoded.constData(), &info) != 0)
        return errnoText("lstat");
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("it is not a directory");
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return QStringLiteral("it belongs to user %1").arg(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("other users can write it (mode %1)").arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QString();
}

// Makes the folder when it is missing (open for all to enter, whatever the
// umask, so every local user reaches the sockets) and checks it.
QString prepareFolder(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return QStringLiteral("it is not an absolute path");
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0755) == 0) {
        if (::chmod(encoded.constData(), 0755) != 0)
            return errnoText("chmod");
    } else if (errno != EEXIST) {
        return errnoText("mkdir");
    }
    const QString fault = folderFault(path);
    if (!fault.isEmpty())
        return fault;
    if (::access(encoded.constData(), W_OK | X_OK) != 0)
        return errnoText("access");
    return QString();
}

bool exists(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QString configuredFolder()
{
    QString folder = qEnvironmentVariable("ZVXSOCKETDIR");
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

} // namespace

bool Platform::isPerUserLocalServer(const QString &name)
{
    return name == QLatin1String("ZorvexNotifier");
}

QString Platform::ownLocalSocketFolder()
{
    return QDir::cleanPath(QDir::tempPath()) + QStringLiteral("/zorvex-%1").arg(::geteuid());
}

QString Platform::localServerAddress(const QString &name)
{
    // A path names its socket itself.
    if (name.startsWith(QLatin1Char('/')))
        return name;
    if (!isPerUserLocalServer(name)) {
        const QString configured = configuredFolder();
        if (!configured.isEmpty())
            return configured + QLatin1Char('/') + name;
        // A server run by a user who cannot use /run/zorvex listens in a
        // folder of that user's own; a service's socket comes first.
        const QString system = kSystemFolder + QLatin1Char('/') + name;
        const QString own = ownLocalSocketFolder();
        if (!exists(system) && exists(own + QLatin1Char('/') + name) && folderFault(own).isEmpty())
            return own + QLatin1Char('/') + name;
        return system;
    }
    // Chosen once per process: the framework may create a missing runtime
    // directory later, and the probe before start-up and the server after it
    // must agree on the address.
    static const QString address = [&name] {
        const QString runtimeDirectory = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (isOwnDirectory(runtimeDirectory))
            return runtimeDirectory + QLatin1Char('/') + name;
        return QStringLiteral("%1-%2").arg(name).arg(::getuid());
    }();
    return address;
}

QString Platform::localServerListenPath(const QString &name, QString *error, QString *fallback)
{
    fallback->clear();
    if (name.startsWith(QLatin1Char('/')) || isPerUserLocalServer(name))
        return localSocketPath(localServerAddress(name));
    const QString configured = configuredFolder();
    if (!configured.isEmpty()) {
        const QString fault = prepareFolder(configured);
        if (fault.isEmpty())
            return configured + QLatin1Char('/') + name;
        *error = QStringLiteral("The socket folder %1 (ZVXSOCKETDIR) cannot be used: %2").arg(configured, fault);
        return QString();
    }
    const QString systemFault = prepareFolder(kSystemFolder);
    if (systemFault.isEmpty())
        return kSystemFolder + QLatin1Char('/') + name;
    const QString own = ownLocalSocketFolder();
    const QString ownFault = prepareFolder(own);
    if (ownFault.isEmpty()) {
        *fallback = QStringLiteral("%1 cannot be used (%2)").arg(kSystemFolder, systemFault);
        return own + QLatin1Char('/') + name;
    }
    *error = QStringLiteral("Neither %1 (%2) nor %3 (%4) can hold the socket")
                 .arg(kSystemFolder, systemFault, own, ownFault);
    return QString();
}
