/*
 * Reads a store's map size from the environment, with the default standing in for a value that is
 * unset, malformed or too small.
 */
#include "kvmapsize.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcKvEngine)

std::size_t KvMapSize::bytes()
{
    const QString text = qEnvironmentVariable("ZVXKVMAPSIZE");
    if (text.isEmpty())
        return Default;
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    // Text that overflows 64 bits or carries a unit, such as 4G, leaves ok false; 65536 is the
    // smallest value taken.
    if (ok && value >= Minimum)
        return std::size_t(value);
    // Every store opened reads it: said once per value.
    static QMutex mutex;
    static QString reported;
    QMutexLocker lock(&mutex);
    if (text != reported) {
        reported = text;
        qCWarning(lcKvEngine).noquote()
            << QStringLiteral("ZVXKVMAPSIZE=%1 is ignored: it must be a number of bytes of at least %2; "
                              "stores take the default map size of %3 bytes")
                   .arg(text.left(40))
                   .arg(Minimum)
                   .arg(qulonglong(Default));
    }
    return Default;
}
