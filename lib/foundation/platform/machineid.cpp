/*
 * Derives a stable id for this computer from the first candidate file that yields text. The
 * candidate list is shared state under a mutex, which setMachineIdFiles() can replace; machineId()
 * reads the files on each call and keeps nothing.
 */
#include "machineid.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QMutex>
#include <QUuid>

namespace {
// Fixed per application, so other programs reading the same machine-id get
// unrelated ids.
constexpr char kApplicationId[] = "6f0c51f2-3b7e-4d43-9a1e-5a0d8e2c7b19";

QMutex filesMutex;
QStringList &files()
{
    static QStringList list{QStringLiteral("/etc/machine-id"),
                            QStringLiteral("/var/lib/dbus/machine-id")};
    return list;
}
} // namespace

QStringList Platform::machineIdFiles()
{
    QMutexLocker lock(&filesMutex);
    return files();
}

void Platform::setMachineIdFiles(const QStringList &list)
{
    QMutexLocker lock(&filesMutex);
    files() = list;
}

QString Platform::machineId()
{
    QByteArray raw;
    // Works on a copy of the list, so the lock is not held during file access.
    for (const QString &path : machineIdFiles()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        raw = file.read(4096).trimmed();
        if (!raw.isEmpty())
            break;
    }
    if (raw.isEmpty())
        return {};

    const QByteArray mac = QMessageAuthenticationCode::hash(QByteArray(kApplicationId), raw,
                                                            QCryptographicHash::Sha256);
    // SHA-256 gives 32 bytes and a GUID holds 16, so the second half is dropped.
    const QUuid id = QUuid::fromRfc4122(mac.left(16));
    return id.toString(QUuid::WithoutBraces).toLower();
}
