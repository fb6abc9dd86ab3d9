/*
 * Decides whether a folder may hold shared sockets, by its type, owner and mode.
 * checkSocketFolder() resolves the parent, checks the folders above if asked, makes the folder if
 * asked, and then checks the folder itself. A fault comes back as text for a message and stops the
 * later steps; an empty string means success, and *resolved is written only then.
 */
#include "socketfolder.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno when called, so no other system call may come between the failed step and this.
QString errnoText(const char *step)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
}

QString modeText(mode_t mode)
{
    // The mask drops the file type bits: 040755 gives "0755" and 041777 gives "1777".
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

bool ownedByUs(const struct stat &info)
{
    // Root counts as well, since it can change any folder anyway.
    return info.st_uid == ::geteuid() || info.st_uid == 0;
}

// Whether nobody else can make, replace or move the names in a folder above
// the socket folder. Empty when so, else why not.
QString aboveFault(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("%1 above it: %2").arg(path, errnoText("lstat"));
    // The path was resolved just before: a link here came since.
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("%1 above it is a symbolic link").arg(path);
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 above it is not a directory").arg(path);
    if (!ownedByUs(info))
        return QStringLiteral("%1 above it belongs to user %2").arg(path).arg(info.st_uid);
    // Mode 1777 passes here and 0777 does not.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
        return QStringLiteral("other users can write %1 above it (mode %2, no sticky bit)")
            .arg(path, modeText(info.st_mode));
    return QString();
}

// Whether the folder itself keeps other users from making, replacing or
// removing the names in it.
QString folderFault(const QByteArray &encoded)
{
    struct stat info;
    if (::lstat(encoded.constData(), &info) != 0)
        return errnoText("lstat");
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("it is not a directory");
    if (!ownedByUs(info))
        return QStringLiteral("it belongs to user %1").arg(info.st_uid);
    // The sticky bit is no excuse here: in a folder of mode 1777 others could still make new
    // names.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("other users can write it (mode %1)").arg(modeText(info.st_mode));
    return QString();
}

} // namespace

QString Platform::checkSocketFolder(const QString &path, FoldersAbove checkAbove, bool make, QString *resolved)
{
    if (!path.startsWith(QLatin1Char('/')))
        return QStringLiteral("it is not an absolute path");
    // For "/run/zorvex" slash is 4, the name "zorvex" and the parent "/run"; "/run/zorvex/" leaves
    // an empty name and is refused.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("it does not end in a folder's name");
    const QString parent = slash == 0 ? QStringLiteral("/") : path.left(slash);

    // Only the parent is resolved, so that a link in the last place stays visible to
    // folderFault(). The parent must exist already, as only the last folder is made here.
    char *real = ::realpath(QFile::encodeName(parent).constData(), nullptr);
    if (!real)
        return QStringLiteral("%1 above it cannot be resolved (%2)").arg(parent, errnoText("realpath"));
    const QString above = QFile::decodeName(real);
    std::free(real);
    // From "/" down: once a folder is sound, nobody else can swap the next
    // one checked below it.
    if (checkAbove == FoldersAbove::Checked) {
        // For "/run/user/1000" end takes the values 0, 4 and 9, which checks "/", "/run" and
        // "/run/user". The full path has no slash after it and gets its check below the loop.
        for (qsizetype end = 0; end >= 0; end = above.indexOf(QLatin1Char('/'), end + 1)) {
            const QString fault = aboveFault(end == 0 ? QStringLiteral("/") : above.left(end));
            if (!fault.isEmpty())
                return fault;
        }
        if (above != QLatin1String("/")) {
            const QString fault = aboveFault(above);
            if (!fault.isEmpty())
                return fault;
        }
    }

    const QString folder = (above == QLatin1String("/") ? QString() : above) + QLatin1Char('/') + name;
    const QByteArray encoded = QFile::encodeName(folder);
    if (make) {
        if (::mkdir(encoded.constData(), 0755) == 0) {
            // Under a umask of 077 mkdir() leaves mode 0700. A folder that was there already keeps
            // its mode.
            if (::chmod(encoded.constData(), 0755) != 0)
                return errnoText("chmod");
        } else if (errno != EEXIST) {
            return errnoText("mkdir");
        }
    }
    const QString fault = folderFault(encoded);
    if (!fault.isEmpty())
        return fault;
    // A folder that belongs to root passes folderFault() even if this user cannot write it.
    if (make && ::access(encoded.constData(), W_OK | X_OK) != 0)
        return errnoText("access");
    *resolved = folder;
    return QString();
}
