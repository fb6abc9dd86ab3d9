#include "systemhelper.h"

#include "platform/machineid.h"
#include "platform/userenv.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSysInfo>

#include <cstdio>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcSystemHelper, "zvxcon.helpers.system")

namespace {
QString &basePathStorage()
{
    static QString path;
    return path;
}
} // namespace

void SystemHelper::initConfigurationBasePath()
{
    // A value written with Windows separators still names the same folders.
    const QString base = Platform::programDataDirectory().replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString path = QStringLiteral("%1/%2/%3").arg(base,
                                                  QStringLiteral("Kalvo"), QStringLiteral("Zorvex"));
    const QString subFolder = qEnvironmentVariable("TP_PD");
    if (!subFolder.isEmpty())
        path += QStringLiteral("/%1").arg(subFolder);

    QDir dir(path);
    if (!dir.exists() && !dir.mkpath(QStringLiteral(".")))
        throw std::runtime_error("Configuration path is inaccessible.");
    // mkpath() succeeds on an existing regular file's parent; make sure the
    // result is a directory.
    if (!QFileInfo(path).isDir())
        throw std::runtime_error("Configuration path is inaccessible.");

    basePathStorage() = QDir::fromNativeSeparators(dir.absolutePath());
    std::fprintf(stdout, "Configuration base path: %s\n", qPrintable(basePathStorage()));
    std::fflush(stdout);
}

QString SystemHelper::configurationBasePath()
{
    return basePathStorage();
}

QString SystemHelper::machineId()
{
    QString id = Platform::machineId();
    id.remove(QLatin1Char('"'));
    id = id.trimmed();
    if (id.isEmpty())
        qCWarning(lcSystemHelper) << "No machine id found!";
    return id;
}

QString SystemHelper::userIdentity()
{
    const QString user = Platform::userName();
    const QString client = Platform::clientName();
    const QString computer = Platform::computerName();

    QString identity;
    if (!user.isEmpty()) {
        identity += user;
        if (!client.isEmpty() || !computer.isEmpty())
            identity += QLatin1Char('@');
    }
    if (!client.isEmpty()) {
        identity += client;
        if (!computer.isEmpty())
            identity += QLatin1Char('.');
    }
    identity += computer;
    return identity;
}

QString SystemHelper::documentsDirectory()
{
    // A shared public folder would let every user plant or swap report files.
    if (!qEnvironmentVariableIsSet("ZVXDOCUMENTSDIR"))
        return Platform::documentsDirectory();
    return qEnvironmentVariable("ZVXDOCUMENTSDIR");
}

QString SystemHelper::hostName()
{
    return QSysInfo::machineHostName();
}

QString SystemHelper::productType()
{
    return QSysInfo::productType();
}

QString SystemHelper::productVersion()
{
    return QSysInfo::productVersion();
}
