#include "localsocketaddress.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {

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

} // namespace

bool Platform::isPerUserLocalServer(const QString &name)
{
    return name == QLatin1String("ZorvexNotifier");
}

QString Platform::localServerAddress(const QString &name)
{
    if (!isPerUserLocalServer(name))
        return name;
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
