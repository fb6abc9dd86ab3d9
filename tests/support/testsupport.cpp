#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

bool TestSupport::insideOwnNetworkNamespace()
{
    return qEnvironmentVariable("ZVX_NETNS_ACTIVE") == QLatin1String("1");
}

QString TestSupport::buildDir()
{
    const QString fromEnv = qEnvironmentVariable("ZVX_BUILD_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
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
    return QString::fromUtf8(file.readAll());
}
