#include "kvlockfolder.h"

#include "platform/socketfolder.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

using Platform::FoldersAbove;

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString modeText(mode_t mode)
{
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

// The folder at path checked as a socket folder is, and it must be this
// user's (mode 0700 too, with privateMode) and in memory. Empty, with its
// real path in *real, when it fits.
QString ownMemoryFolderFault(const QString &path, FoldersAbove above, bool privateMode, QString *real)
{
    if (const QString fault = Platform::checkSocketFolder(path, above, false, real); !fault.isEmpty())
        return fault;
    struct stat info{};
    if (::lstat(QFile::encodeName(*real).constData(), &info) != 0)
        return errnoText();
    if (info.st_uid != ::geteuid())
        return QStringLiteral("it belongs to user %1").arg(info.st_uid);
    if (privateMode && (info.st_mode & 077) != 0)
        return QStringLiteral("its mode is %1, not 0700").arg(modeText(info.st_mode));
    if (!KvLockFolder::inMemory(QFile::encodeName(*real)))
        return QStringLiteral("it is not in memory");
    return QString();
}

// The folder of this user's own at path, made (mode 0700) when asked and
// missing. Empty, with its real path in *resolved, when it fits.
QString ownFolderFault(const QString &path, FoldersAbove above, bool make, QString *resolved)
{
    if (make && ::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST)
        return errnoText();
    QString real;
    if (const QString fault = ownMemoryFolderFault(path, above, false, &real); !fault.isEmpty())
        return fault;
    *resolved = real;
    return QString();
}

// The user's runtime folder at path: it must be the user's own, mode 0700,
// in memory, with sound folders above; the stores use "zorvex" inside it.
QString runtimeFault(const QString &path, bool make, QString *resolved)
{
    QString real;
    if (const QString fault = ownMemoryFolderFault(path, FoldersAbove::Checked, true, &real); !fault.isEmpty())
        return fault;
    // The folders above were just checked.
    return ownFolderFault(real + QStringLiteral("/zorvex"), FoldersAbove::Trusted, make, resolved);
}

struct Place
{
    QString name; // as said in a line
    QString fault;
    QString resolved;
};

// Every place in order, up to the first that fits when first is set.
QList<Place> places(bool make, bool first)
{
    QList<Place> list;
    const auto done = [&] { return first && !list.isEmpty() && list.constLast().fault.isEmpty(); };
    const uid_t uid = ::geteuid();

    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString userRuntime = QStringLiteral("/run/user/%1").arg(uid);
    if (runtime.isEmpty()) {
        list.append({QStringLiteral("$XDG_RUNTIME_DIR"), QStringLiteral("it is not set"), QString()});
    } else if (runtime != userRuntime) {
        Place place{runtime + QStringLiteral(" ($XDG_RUNTIME_DIR)"), QString(), QString()};
        place.fault = runtime.startsWith(QLatin1Char('/')) ? runtimeFault(runtime, make, &place.resolved)
                                                           : QStringLiteral("it is not an absolute path");
        list.append(place);
    }
    if (done())
        return list;
    {
        Place place{userRuntime, QString(), QString()};
        place.fault = runtimeFault(userRuntime, make, &place.resolved);
        list.append(place);
    }
    if (done())
        return list;

    // The service's runtime folder: only root makes names in /run.
    if (uid == 0 && KvLockFolder::inMemory("/run")) {
        const QString system = QStringLiteral("/run/zorvex");
        Place place{system + QStringLiteral("/locks"), QString(), QString()};
        QString real;
        place.fault = Platform::checkSocketFolder(system, FoldersAbove::Trusted, make, &real);
        if (place.fault.isEmpty())
            place.fault = ownFolderFault(real + QStringLiteral("/locks"), FoldersAbove::Trusted, make, &place.resolved);
        list.append(place);
        if (done())
            return list;
    }

    const QString shared = QStringLiteral("/dev/shm/zorvex-%1").arg(uid);
    Place place{shared, QString(), QString()};
    place.fault = ownFolderFault(shared, FoldersAbove::Checked, make, &place.resolved);
    list.append(place);
    return list;
}

} // namespace

bool KvLockFolder::inMemory(const QByteArray &folder)
{
    struct statfs info{};
    return ::statfs(folder.constData(), &info) == 0 && (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC);
}

QByteArray KvLockFolder::find(QString *why)
{
    const QList<Place> list = places(true, true);
    if (list.constLast().fault.isEmpty())
        return QFile::encodeName(list.constLast().resolved);
    QStringList faults;
    for (const Place &place : list)
        faults << QStringLiteral("%1: %2").arg(place.name, place.fault);
    const uid_t uid = ::geteuid();
    *why = QStringLiteral("no folder in memory that only user %1 can write fits (%2). Remove what another user made "
                          "in its place, or start the program with XDG_RUNTIME_DIR set to a folder of user %1's own "
                          "in memory (mode 0700)")
               .arg(uid)
               .arg(faults.join(QStringLiteral("; ")));
    return QByteArray();
}

QByteArrayList KvLockFolder::usable()
{
    QByteArrayList folders;
    for (const Place &place : places(false, false)) {
        if (place.fault.isEmpty())
            folders << QFile::encodeName(place.resolved);
    }
    return folders;
}
