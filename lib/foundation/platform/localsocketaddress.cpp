#include "localsocketaddress.h"

#include "locallistener.h"
#include "socketfolder.h"

#include <QDir>
#include <QFile>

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
        // That folder is checked as the server checks it, and found where
        // the server found it.
        const QString system = kSystemFolder + QLatin1Char('/') + name;
        QString own;
        if (!exists(system) && checkSocketFolder(ownLocalSocketFolder(), FoldersAbove::Checked, false, &own).isEmpty()
            && exists(own + QLatin1Char('/') + name))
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
    QString folder;
    if (!configured.isEmpty()) {
        const QString fault = checkSocketFolder(configured, FoldersAbove::Trusted, true, &folder);
        if (fault.isEmpty())
            return folder + QLatin1Char('/') + name;
        *error = QStringLiteral("The socket folder %1 (ZVXSOCKETDIR) cannot be used: %2").arg(configured, fault);
        return QString();
    }
    const QString systemFault = checkSocketFolder(kSystemFolder, FoldersAbove::Trusted, true, &folder);
    if (systemFault.isEmpty())
        return folder + QLatin1Char('/') + name;
    const QString own = ownLocalSocketFolder();
    const QString ownFault = checkSocketFolder(own, FoldersAbove::Checked, true, &folder);
    if (ownFault.isEmpty()) {
        *fallback = QStringLiteral("%1 cannot be used (%2)").arg(kSystemFolder, systemFault);
        return folder + QLatin1Char('/') + name;
    }
    *error = QStringLiteral("Neither %1 (%2) nor %3 (%4) can hold the socket")
                 .arg(kSystemFolder, systemFault, own, ownFault);
    return QString();
}
