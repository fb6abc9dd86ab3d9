#pragma once

#include <QString>
#include <QStringList>

// Why a store could not open its file or write: the one place that tells the
// causes that go away by themselves, which every store waits out, from those
// that do not. Both engines map their failures through it, and callers act on
// the code it gives (StorageProvider::mayHeal).
namespace StoreFailure {

enum class Cause {
    None,
    // No room for this process: bytes, inodes or its quota. Room may come.
    NoRoom,
    // The file or its folder may not be written: a read-only file system or
    // mount, no access. Repaired from outside.
    NoAccess,
    // Too few file descriptors for the file or its journal. Others close.
    NoDescriptors,
    // The file is not a store of its kind, or its engine finds it corrupt.
    // It never heals: the file is set aside.
    Damaged,
    // Anything else (a constraint, a fault of the disk, memory).
    Other,
};

// The cause of a failed file operation's errno. An EIO counts as no room
// when the file system of path has no room for this process: a write that
// found only part of the room it needed comes back so.
Cause fromErrno(int error, const QString &path = QString());

// Whether the cause goes away by itself, so that what failed is tried again.
bool heals(Cause cause);

// The code answered to callers for a cause (StorageProvider's codes); a
// cause without a code of its own answers otherwise.
int code(Cause cause, int otherwise);

// For a log line.
QString describe(Cause cause);

// Free room of the file system that holds path for this process: a process
// that may use the blocks and inodes reserved for the privileged (root's 5%
// on ext4) sees those too. -1 when it cannot be read.
struct Room
{
    qint64 bytes = -1;
    qint64 inodes = -1;
    bool readOnly = false;
    // Whether this is more room than before: more bytes or inodes, or the
    // file system writable again.
    bool moreThan(const Room &before) const;
    bool valid() const { return bytes >= 0; }
};
Room roomAt(const QString &path);

// Moves a damaged store file aside in its folder, as
// "<file>.damaged-<UTC time>", with those of its companions that exist (a
// journal, a lock file) under the same suffix, so that the store can start
// anew on the file's name. Nothing is deleted. The name the file got, or an
// empty one when it could not be moved (*error says why).
QString setAside(const QString &path, const QStringList &companions, QString *error);

// The cause that keeps this process from writing file, found by trying
// (None when it can): it is opened for writing, or made and removed again
// when there is none. An engine that fell back to another way after its own
// open failed reports the errno of the fallback, not the cause.
Cause tryWrite(const QString &file);

// Whether this process may use what a file system reserves for the
// privileged (ext4's reserved user, root unless set otherwise, or
// CAP_SYS_RESOURCE in its effective set). Read once.
bool usesReserve();

} // namespace StoreFailure
