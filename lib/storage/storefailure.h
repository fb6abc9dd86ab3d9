#pragma once

#include <QString>
#include <QStringList>

// Why a store could not open its file, write or read: the one place that
// maps every engine code and errno to a cause, tells the causes that go away
// by themselves (which every store's callers wait out) from those that do
// not, and gives each cause the one code stores answer for it
// (StorageProvider's codes). The engines answer only these codes, and
// callers act only on the cause (StorageProvider::mayHeal), never on an
// engine's code of their own.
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
    // Another process holds the store past the engine's own wait: the file
    // locked (a tool or a backup in a transaction), or old pages that a
    // full map would reuse (a long read). It lets go.
    Locked,
    // A key/value store's map at its size limit (ZVXKVMAPSIZE) with no
    // reader holding pages back, or a change larger than one transaction
    // may hold: neither the disk's room nor waiting helps.
    MapFull,
    // The file is not a store of its kind, or its engine finds it corrupt.
    // It never heals: the file is set aside.
    Damaged,
    // The request waited its time for the store and got no answer (the
    // store works off requests that each wait out another process's lock),
    // or a file operation timed out. The store answers later.
    TimedOut,
    // Anything else (a constraint, a fault of the disk, memory, a directory
    // or a loop of links where the file belongs): never heals by waiting.
    Other,
};

// Where a failure's code comes from.
enum class Engine {
    System, // an errno
    Lmdb,   // an LMDB result: its own codes (negative) or an errno
    Sqlite, // an extended SQLite result code
};

// A failure, with what tells its causes apart.
struct Failure
{
    Engine engine = Engine::System;
    int code = 0;
    // SQLite: the errno of the system call that failed (sqlite3_system_errno).
    int systemErrno = 0;
    // The store's file (or its folder): where room and access are looked at.
    QString path;
    // SQLite: the error's text.
    QString message;
    // LMDB: a reader (of another process, say) holds a snapshot older than
    // the newest, so that a full map cannot reuse the pages it holds until
    // that reader ends.
    bool oldSnapshotHeld = false;
    // What failed only reads the file (a select, a look-up): it needs no
    // room, so an EIO or a short read there is a fault of the disk or the
    // file whatever room the disk has. Only writes and journals ask for room.
    bool reading = false;
};

// The cause of a failure. An EIO of a write counts as no room only where the file
// system shows none for this process (root's reserve counted for root), or
// a few blocks beside the file are refused for want of room (a quota):
// else it is a fault of the disk. Where an engine leaves no telling errno
// (SQLite tries a journal it may not write read-only next), a scratch file
// beside the store tells; the store's own file and journal are only looked
// at, never opened: closing any descriptor of a file drops this process's
// POSIX locks on it, SQLite's own included.
Cause classify(const Failure &failure);

// The cause of a file operation's errno (classify() of a System failure).
Cause fromErrno(int error, const QString &path = QString());

// The code a request answers that waited its time for the store without an
// answer (the cause TimedOut).
int timedOutCode();

// Whether the cause goes away by itself, so that what failed is tried again.
bool heals(Cause cause);

// The code stores answer for a cause (StorageProvider's codes, one per
// cause); Other answers otherwise (a table store's SQL error type).
int code(Cause cause, int otherwise);
// The cause a store's code stands for: Other for every code that is no
// cause of its own (an SQL error type, a refusal), None for 0.
Cause ofCode(int code);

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

// Moves from to to unless something is there already, in one step (no
// check before a rename that another move could pass): 0, or an errno
// (EEXIST when the name is taken).
int moveNoReplace(const QString &from, const QString &to);

// Whether this process may use what a file system reserves for the
// privileged (ext4's reserved user, root unless set otherwise, or
// CAP_SYS_RESOURCE in its effective set). Read once.
bool usesReserve();

} // namespace StoreFailure
