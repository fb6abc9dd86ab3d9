#pragma once

#include <QtGlobal>

#include <atomic>

#include <lmdb.h>

// Whether a key/value file that LMDB opened is whole. LMDB trusts its pages:
// a page of a file cut short, zeroed or overwritten points anywhere, and a
// read there faults (SIGBUS, SIGSEGV) instead of failing. The check walks
// every record and free page, catching such faults, before anything reads
// the file.
//
// The walk costs as much as the file is large, so a file closed cleanly and
// unchanged since is not walked again: its close leaves a note (its inode,
// size, change and modification times, LMDB's last transaction) in this
// user's folder in memory (KvLockFolder), where no other user can write one;
// an open for writing removes it before any write. A note is left only when
// nothing but this process's own commits changed the file since it was
// checked, and the file's change time lies before the clock's current tick,
// so that any later change moves it. A kill -9 leaves no note; a restart
// of the machine takes every note with it.
namespace KvFileCheck {

// What this process knows of one open file.
class Known
{
public:
    // At the open of a file this open made (or found empty): as it is now.
    void made(MDB_env *env);
    // Before a commit of this process, which holds LMDB's writer lock then:
    // a file changed since it was last known whole by another hand (damage
    // while open, say) is never noted again by this environment.
    void committing(MDB_env *env);
    // After a successful commit: the file as it is now counts as whole.
    void committed(MDB_env *env);
    // Never noted at the close (the file failed under the handle, say).
    void forget() { m_changed.store(-1, std::memory_order_relaxed); }
    // While env is still open, at its last close: leaves the note when the
    // file is as it was last known whole.
    void closing(MDB_env *env) const;

private:
    friend int check(MDB_env *, MDB_dbi, bool, Known *);
    // The file's change time in ns when it was last known whole; -1: never.
    std::atomic<qint64> m_changed{-1};
};

// Checks the file env opened (dbi: its records): MDB_SUCCESS when whole,
// MDB_CORRUPTED when not, else an errno. An open for writing (writable)
// removes the file's note. *known is set when whole.
int check(MDB_env *env, MDB_dbi dbi, bool writable, Known *known);

} // namespace KvFileCheck
