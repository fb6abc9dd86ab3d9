/*
 * Settles where configuration and documents live and how this computer and its user are named, on
 * top of the Platform functions. initConfigurationBasePath() must run first: it makes the folder
 * and stores its path in a static string, which configurationBasePath() returns and which is empty
 * until then. No lock guards that string, so it has to be set before other threads read it. The
 * other functions keep no state of their own.
 */
#include "systemhelper.h"

#include "platform/machineid.h"
#include "platform/userenv.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSysInfo>

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcSystemHelper, "zvxcon.helpers.system")

namespace {
QString &basePathStorage()
{
    static QString path;
    return path;
}

// Makes the absolute folder and the parents it lacks, as mkdir -p does. The
// first folder that could not be made, with its errno; 0 when all is there.
std::pair<QString, int> makeFolders(const QString &absolute)
{
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString folder;
    for (const QString &part : parts) {
        folder += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(folder);
        struct stat info{};
        // stat() follows links, so a link to a folder counts as a folder.
        const auto isFolder = [&] { return ::stat(name.constData(), &info) == 0 && S_ISDIR(info.st_mode); };
        if (isFolder() || ::mkdir(name.constData(), 0777) == 0)
            continue;
        // Kept at once, because isFolder() may change errno.
        const int error = errno;
        // Made by someone else meanwhile, or a file in its place.
        if (error == EEXIST && isFolder())
            continue;
        // EEXIST would read as if the folder were there; ENOTDIR says that something else has its
        // name.
        return {folder, error == EEXIST ? ENOTDIR : error};
    }
    return {folder, 0};
}
} // namespace

void SystemHelper::initConfigurationBasePath()
{
    // A value written with Windows separators still names the same folders.
    const QString base = Platform::programDataDirectory().replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString path = QStringLiteral("%1/%2/%3").arg(base,
                                                  QStringLiteral("Kalvo"), QStringLiteral("Zorvex"));
    // As root, with PROGRAMDATA unset and TP_PD set to "site1", the path becomes
    // "/var/lib/Kalvo/Zorvex/site1". The default documents folder does not follow TP_PD.
    const QString subFolder = qEnvironmentVariable("TP_PD");
    if (!subFolder.isEmpty())
        path += QStringLiteral("/%1").arg(subFolder);

    const QString absolute = QDir::fromNativeSeparators(QDir(path).absolutePath());
    const auto [failed, error] = makeFolders(absolute);
    if (error != 0)
        throw std::runtime_error(QStringLiteral("The configuration folder %1 cannot be made: %2: %3")
                                     .arg(absolute, failed, QString::fromLocal8Bit(std::strerror(error)))
                                     .toStdString());

    // Stored only once the folders exist; after an exception the former value stands.
    basePathStorage() = absolute;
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
    // Returned as written: it is neither made absolute nor created here.
    return qEnvironmentVariable("ZVXDOCUMENTSDIR");
}

QString SystemHelper::hostName()
{
    // Does not look at COMPUTERNAME, so it can differ from the computer part of userIdentity().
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
