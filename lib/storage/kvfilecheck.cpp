#include "kvfilecheck.h"

#include "kvfault.h"
#include "kvlockfolder.h"

#include <QCryptographicHash>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- the walk ---------------------------------------------------------------

// Reads the first and last byte of a key or value: one that lies past the
// end of the file faults here, inside the walk, not at a later read.
void touch(const MDB_val &value)
{
    if (value.mv_size == 0)
        return;
    const volatile char *data = static_cast<const volatile char *>(value.mv_data);
    (void)data[0];
    (void)data[value.mv_size - 1];
}

// Walks every record of dbi, at most records of them (pages that point
// back to their own would walk for ever). *cursor: the cursor while it is
// open, for the caller to close after a fault.
int walk(MDB_txn *txn, MDB_dbi dbi, qint64 records, MDB_cursor *volatile *cursor)
{
    MDB_cursor *opened = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &opened);
    if (rc != MDB_SUCCESS)
        return rc;
    *cursor = opened;
    MDB_val key{0, nullptr};
    MDB_val value{0, nullptr};
    for (rc = mdb_cursor_get(opened, &key, &value, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(opened, &key, &value, MDB_NEXT)) {
        if (--records < 0) {
            rc = MDB_CORRUPTED;
            break;
        }
        touch(key);
        touch(value);
    }
    *cursor = nullptr;
    mdb_cursor_close(opened);
    return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
}

// Walks over the records and over the list of free pages (which a write
// reads): they must find every page they pass and the ends of every key and
// value, without a fault.
int walkAll(MDB_env *env, MDB_dbi dbi, off_t fileSize)
{
    MDB_txn *txn = nullptr;
    const int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != MDB_SUCCESS)
        return rc;
    // A record takes a few bytes of a page at the least.
    const qint64 records = qint64(fileSize) / 8 + 1;
    // A damaged page can point anywhere: past the end of the file, where a
    // read is a SIGBUS, or out of the map, or LMDB follows a flag of its to a
    // structure that is not there (SIGSEGV), rather than an error. Any such
    // fault, and LMDB's own checks, end the walk as corrupt.
    mdb_env_set_assert(env, KvFault::onAssert);
    MDB_cursor *volatile cursor = nullptr;
    volatile int result = MDB_CORRUPTED;
    KvFault::Guard guard;
    guard.mode = KvFault::Mode::JumpOnAny;
    if (sigsetjmp(guard.jump, 0) == 0) {
        KvFault::enter(&guard);
        result = walk(txn, dbi, records, &cursor);
        if (result == MDB_SUCCESS)
            result = walk(txn, 0 /* the free pages */, records, &cursor);
        KvFault::leave(&guard);
    }
    if (cursor)
        mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return result;
}

// ---- the note of a clean close ----------------------------------------------

struct Note
{
    char magic[8];
    quint64 device;
    quint64 inode;
    qint64 size;
    qint64 changed; // ns
    qint64 modified; // ns
    quint64 transaction;
};
constexpr char NoteMagic[8] = {'z', 'v', 'x', 'k', 'v', 'o', 'k', '1'};

qint64 nanoseconds(const struct timespec &t)
{
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Note noteOf(const struct stat &file, quint64 transaction)
{
    Note note{};
    std::memcpy(note.magic, NoteMagic, sizeof note.magic);
    note.device = file.st_dev;
    note.inode = file.st_ino;
    note.size = file.st_size;
    note.changed = nanoseconds(file.st_ctim);
    note.modified = nanoseconds(file.st_mtim);
    note.transaction = transaction;
    return note;
}

// Where the note of the file lies; empty without a folder in memory.
QByteArray notePath(const struct stat &file)
{
    QString why;
    const QByteArray folder = KvLockFolder::find(&why);
    if (folder.isEmpty())
        return QByteArray();
    const QByteArray identity = "whole:" + QByteArray::number(qulonglong(file.st_dev)) + ':'
                                + QByteArray::number(qulonglong(file.st_ino));
    return folder + '/' + QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(32) + ".whole";
}

bool readNote(const QByteArray &path, Note *note)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info{};
    const bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
                      && (info.st_mode & 022) == 0 && info.st_size == off_t(sizeof(Note));
    const bool read = ours && ::read(fd, note, sizeof(Note)) == ssize_t(sizeof(Note));
    ::close(fd);
    return read;
}

void writeNote(const QByteArray &path, const Note &note)
{
    // Written whole under a name of its own, then put in place: a reader
    // never sees half a note.
    static std::atomic<quint64> serial{0};
    const QByteArray fresh =
        path + ".new-" + QByteArray::number(::getpid()) + '-' + QByteArray::number(serial.fetch_add(1));
    const int fd = ::open(fresh.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool written = ::write(fd, &note, sizeof note) == ssize_t(sizeof note);
    ::close(fd);
    if (!written || ::rename(fresh.constData(), path.constData()) != 0)
        ::unlink(fresh.constData());
}

} // namespace

namespace {

// The change time of env's file in ns; -1 when it cannot be read.
qint64 changedAt(MDB_env *env)
{
    int fd = -1;
    struct stat file{};
    return mdb_env_get_fd(env, &fd) == MDB_SUCCESS && ::fstat(fd, &file) == 0 ? nanoseconds(file.st_ctim) : -1;
}

} // namespace

void KvFileCheck::Known::made(MDB_env *env)
{
    m_changed.store(changedAt(env), std::memory_order_relaxed);
}

void KvFileCheck::Known::committing(MDB_env *env)
{
    const qint64 known = m_changed.load(std::memory_order_relaxed);
    if (known >= 0 && changedAt(env) != known)
        forget();
}

void KvFileCheck::Known::committed(MDB_env *env)
{
    if (m_changed.load(std::memory_order_relaxed) >= 0)
        m_changed.store(changedAt(env), std::memory_order_relaxed);
}

void KvFileCheck::Known::closing(MDB_env *env) const
{
    const qint64 known = m_changed.load(std::memory_order_relaxed);
    int fd = -1;
    struct stat file{};
    MDB_envinfo info{};
    if (known < 0 || mdb_env_get_fd(env, &fd) != MDB_SUCCESS || ::fstat(fd, &file) != 0
        || nanoseconds(file.st_ctim) != known || mdb_env_info(env, &info) != MDB_SUCCESS)
        return;
    // A change within the clock tick of the last one keeps the change time:
    // the note is left only once the tick has passed. Where times have whole
    // seconds only (no nanoseconds), two seconds must lie between.
    struct timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        return;
    const bool past = file.st_ctim.tv_nsec == 0 ? now.tv_sec >= file.st_ctim.tv_sec + 2
                                               : nanoseconds(now) > known;
    if (!past)
        return;
    const QByteArray path = notePath(file);
    if (!path.isEmpty())
        writeNote(path, noteOf(file, quint64(info.me_last_txnid)));
}

int KvFileCheck::check(MDB_env *env, MDB_dbi dbi, bool writable, Known *known)
{
    MDB_envinfo info{};
    MDB_stat stat{};
    int rc = mdb_env_info(env, &info);
    if (rc == MDB_SUCCESS)
        rc = mdb_env_stat(env, &stat);
    int fd = -1;
    if (rc == MDB_SUCCESS)
        rc = mdb_env_get_fd(env, &fd);
    if (rc != MDB_SUCCESS)
        return rc;
    struct stat file{};
    if (::fstat(fd, &file) != 0)
        return errno;
    // The file must hold every page its meta page names.
    if (qint64(file.st_size) < (qint64(info.me_last_pgno) + 1) * qint64(stat.ms_psize))
        return MDB_CORRUPTED;

    const QByteArray note = notePath(file);
    const Note expected = noteOf(file, quint64(info.me_last_txnid));
    Note found{};
    const bool unchanged =
        !note.isEmpty() && readNote(note, &found) && std::memcmp(&found, &expected, sizeof found) == 0;
    // Whatever this open writes moves the file away from the note, also when
    // it is killed before its close.
    if (writable && !note.isEmpty())
        ::unlink(note.constData());
    if (!unchanged) {
        rc = walkAll(env, dbi, file.st_size);
        if (rc != MDB_SUCCESS)
            return rc;
    }
    known->m_changed.store(nanoseconds(file.st_ctim), std::memory_order_relaxed);
    return MDB_SUCCESS;
}
