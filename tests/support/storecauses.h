#pragma once

// The ways a folder's file system stops a process from writing its stores,
// made inside a mount namespace of the test's own: small file systems of
// each kind (a tmpfs with few inodes, a btrfs with a quota group, an ext4
// with a reserve for root), what fills them, and a read-only bind mount.
// The file systems with an image keep it outside the folder, sparse.
#include "testprocess.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace StoreCauses {

// Whether the program ran to a clean end within the deadline.
inline bool run(const QString &program, const QStringList &arguments, int timeoutMs = 60000)
{
    TestProcess process;
    process.start(program, arguments);
    return process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// A tmpfs of that many bytes and at most that many inodes on the folder.
// Empty on success, else why not.
inline QString mountTmpfs(const QString &folder, qint64 bytes, int inodes)
{
    if (!TestSupport::insideOwnMountNamespace())
        return QStringLiteral("not inside a mount namespace of the test's own");
    if (!run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                       QStringLiteral("size=%1,nr_inodes=%2,mode=700").arg(bytes).arg(inodes),
                                       QStringLiteral("zvx-small"), folder}))
        return QStringLiteral("no tmpfs can be mounted on %1").arg(folder);
    return QString();
}

// A btrfs file system in a new image of imageBytes, on the folder, whose
// quota group lets it hold limitBytes (it binds root too); without a quota
// group for a limit of 0. Empty on success, else why not.
inline QString mountBtrfsWithQuota(const QString &image, qint64 imageBytes, const QString &folder,
                                   qint64 limitBytes)
{
    if (!TestSupport::insideOwnMountNamespace())
        return QStringLiteral("not inside a mount namespace of the test's own");
    if (!run(QStringLiteral("truncate"), {QStringLiteral("-s"), QString::number(imageBytes), image})
        || !run(QStringLiteral("mkfs.btrfs"), {QStringLiteral("-q"), QStringLiteral("-f"), image}))
        return QStringLiteral("no btrfs image can be made (btrfs-progs)");
    if (!run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, folder}))
        return QStringLiteral("no loop device to mount a btrfs image on");
    if (limitBytes <= 0)
        return QString();
    if (!run(QStringLiteral("btrfs"), {QStringLiteral("quota"), QStringLiteral("enable"), folder})
        || !run(QStringLiteral("btrfs"),
                {QStringLiteral("qgroup"), QStringLiteral("limit"), QString::number(limitBytes), folder})) {
        run(QStringLiteral("umount"), {folder});
        return QStringLiteral("btrfs quota groups are not available");
    }
    return QString();
}

// Writes the file filler in a folder with a quota until the quota stops it
// (or, without one, until the file system is full: ends "No space left");
// true once it did and the file system has counted it (at its next commit).
inline bool fillQuota(const QString &filler, const QString &folder, const char *ends = "quota")
{
    TestProcess dd;
    dd.start(QStringLiteral("dd"), {QStringLiteral("if=/dev/zero"), QStringLiteral("of=%1").arg(filler),
                                    QStringLiteral("bs=4096"), QStringLiteral("conv=fsync")});
    return dd.waitForFinished(60000) && run(QStringLiteral("sync"), {QStringLiteral("-f"), folder})
        && dd.readAllStandardError().contains(ends);
}

// Frees what fillQuota() took and has the file system count it.
inline bool emptyQuota(const QString &filler, const QString &folder)
{
    return QFile::remove(filler) && run(QStringLiteral("sync"), {QStringLiteral("-f"), folder});
}

// An ext4 file system in a new image of imageBytes, on the folder, that
// keeps percent of its blocks for root. Empty on success, else why not.
inline QString mountExt4WithReserve(const QString &image, qint64 imageBytes, const QString &folder, int percent)
{
    if (!TestSupport::insideOwnMountNamespace())
        return QStringLiteral("not inside a mount namespace of the test's own");
    if (!run(QStringLiteral("truncate"), {QStringLiteral("-s"), QString::number(imageBytes), image})
        || !run(QStringLiteral("mkfs.ext4"),
                {QStringLiteral("-q"), QStringLiteral("-m"), QString::number(percent), image}))
        return QStringLiteral("no ext4 image can be made (e2fsprogs)");
    if (!run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, folder}))
        return QStringLiteral("no loop device to mount an ext4 image on");
    return QString();
}

// Takes every free inode of the file system of dir (made for it) with
// empty files there, at most most of them; true once none is left while
// bytes are.
inline bool takeInodes(const QString &dir, int most = 100000)
{
    if (!QDir().mkpath(dir))
        return false;
    for (int i = 0; i < most; ++i) {
        QFile file(dir + QStringLiteral("/%1").arg(i));
        if (!file.open(QIODevice::WriteOnly))
            return TestSupport::freeBytes(dir) > 1024 * 1024;
    }
    return false;
}

// The folder read-only for every opener by path, as a file system remounted
// read-only after an error: a read-only bind mount over it. Descriptors
// opened before still write. umount(8) on the folder ends it.
inline bool bindReadOnly(const QString &folder)
{
    return run(QStringLiteral("mount"), {QStringLiteral("--bind"), folder, folder})
        && run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), folder});
}

} // namespace StoreCauses
