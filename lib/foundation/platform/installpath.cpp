/*
 * Reads the recorded installation directory from an INI file, but only after checking the file's
 * type, permissions and owner; each refusal gives an empty string.
 */
#include "installpath.h"

#include "systemhelper.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcInstallPath, "zvxcon.platform.installpath")

QString Platform::installPathFile()
{
    return SystemHelper::configurationBasePath() + QStringLiteral("/install.ini");
}

QString Platform::installPath()
{
    const QString path = installPathFile();
    const QFileInfo info(path);
    if (!info.exists())
        return QString();
    // isFile() follows a symbolic link to its target, so links need a test of their own.
    if (!info.isFile() || info.isSymLink()) {
        qCWarning(lcInstallPath) << "Ignoring" << path << ": not a regular file";
        return QString();
    }
    const bool othersMayWrite = info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther);
    const uint owner = info.ownerId();
    // Root's file is accepted as well as the effective user's own.
    if (othersMayWrite || (owner != ::geteuid() && owner != 0)) {
        qCWarning(lcInstallPath) << "Ignoring" << path << ": writable by others than its owner";
        return QString();
    }
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        qCWarning(lcInstallPath) << "Cannot read" << path;
        return QString();
    }
    // QSettings reads an unquoted value with commas as a list: keep the text.
    const QVariant value = settings.value(QStringLiteral("InstallPath"));
    // An unquoted /opt/a,b arrives as the list "/opt/a", "b" and is joined to /opt/a,b again.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}
