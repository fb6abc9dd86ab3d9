/*
 * Answers where application data goes and who the user is, looking at environment variables first.
 * A variable that is set but empty counts as unset and leads to the fallback, where there is one.
 * No answer is cached here, so a changed environment shows in the next call.
 */
#include "userenv.h"

#include <QStandardPaths>
#include <QSysInfo>

#include <pwd.h>
#include <unistd.h>

namespace {
QString localVariable(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}
} // namespace

QString Platform::programDataDirectory()
{
    const QString fromEnv = localVariable("PROGRAMDATA");
    if (!fromEnv.isEmpty())
        return fromEnv;
    if (::geteuid() == 0)
        return QStringLiteral("/var/lib");
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString Platform::documentsDirectory()
{
    return programDataDirectory() + QStringLiteral("/Kalvo/Zorvex/documents");
}

QString Platform::userName()
{
    const QString fromEnv = localVariable("USERNAME");
    if (!fromEnv.isEmpty())
        return fromEnv;
    // Worker threads ask too: getpwuid() shares one static record.
    passwd record;
    passwd *pw = nullptr;
    char buffer[4096];
    // The call returns 0 with a null pw when the user id has no entry, so both are tested; USER is
    // the last resort.
    if (::getpwuid_r(::geteuid(), &record, buffer, sizeof buffer, &pw) == 0 && pw)
        return QString::fromLocal8Bit(pw->pw_name);
    return localVariable("USER");
}

QString Platform::clientName()
{
    return localVariable("CLIENTNAME");
}

QString Platform::computerName()
{
    const QString fromEnv = localVariable("COMPUTERNAME");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QSysInfo::machineHostName();
}
