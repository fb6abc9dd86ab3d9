#include "kvengine.h"

#include "kvfault.h"
#include "kvfilecheck.h"
#include "kvlockfolder.h"
#include "kvmapsize.h"
#include "kvroom.h"
#include "storefailure.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>

#include <lmdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <pthread.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcKvEngine, "zvx.storage.kvengine")

namespace {

using namespace KvRoom;

// File systems that copy on write take new room at every write fault, also
// in blocks taken beforehand: the lock file of a store there lives in memory.
constexpr __fsword_t CopyOnWriteTypes[] = {
    __fsword_t(BTRFS_SUPER_MAGIC),
    __fsword_t(0xca451a4e), // bcachefs
    __fsword_t(0x2fc12fc1), // ZFS
};

int noteOldReader(const char *line, void *context)
{
    // "<pid> <thread> <txnid>", the txnid "-" for a slot without a read.
    const QList<QByteArray> fields = QByteArray(line).simplified().split(' ');
    auto *held = static_cast<std::pair<size_t, bool> *>(context);
    bool ok = false;
    const qulonglong txnid = fields.size() == 3 ? fields.at(2).toULongLong(&ok) : 0;
    if (ok && txnid < held->first)
        held->second = true;
    return 0;
}

// Whether a reader holds a snapshot older than the newest, and with it
// pages that a full map would reuse.
bool oldSnapshotHeld(MDB_env *env)
{
    MDB_envinfo info{};
    if (!env || mdb_env_info(env, &info) != MDB_SUCCESS)
        return false;
    std::pair<size_t, bool> held{info.me_last_txnid, false};
    mdb_reader_list(env, noteOldReader, &held);
    return held.second;
}

// What a call answers for LMDB's result: the code of its cause, which the
// one classification gives. path: the store's file; env: its environment,
// where one is open.
int answer(int rc, const QString &path, MDB_env *env = nullptr)
{
    switch (rc) {
    case MDB_SUCCESS:
        return KvEngine::Ok;
    case MDB_NOTFOUND:
        return KvEngine::NotFound;
    case MDB_PANIC:
        return KvEngine::Broken;
    default:
        break;
    }
    const bool held = rc == MDB_MAP_FULL && oldSnapshotHeld(env);
    return StoreFailure::code(StoreFailure::classify({StoreFailure::Engine::Lmdb, rc, 0, path, QString(), held}),
                              KvEngine::Failed);
}

QString describe(int rc)
{
    return QString::fromLocal8Bit(mdb_strerror(rc));
}

bool copiesOnWrite(const QByteArray &folder)
{
    struct statfs info{};
    if (::statfs(folder.constData(), &info) != 0)
        return false;
    for (const __fsword_t type : CopyOnWriteTypes) {
        if (info.f_type == type)
            return true;
    }
    return false;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A lock file kept in memory, held by a descriptor (a shared flock) from
// before LMDB opens it until after LMDB closed it: it is removed only by the
// last process of ours that leaves it, and only while it holds it alone, so
// a process that finds it (or its link) always shares it with the others.
struct MemoryLock
{
    QByteArray path;
    int fd = -1;
};

// Gives the lock file up; the last one to leave removes it, unless LMDB of a
// process that does not hold it (a tool) still uses it.
void release(MemoryLock *lock)
{
    if (lock->fd < 0)
        return;
    struct flock used{};
    used.l_type = F_WRLCK;
    used.l_whence = SEEK_SET;
    used.l_len = 1; // LMDB holds byte 0 while it has the file open
    struct stat held{};
    struct stat named{};
    if (::flock(lock->fd, LOCK_EX | LOCK_NB) == 0 && ::fcntl(lock->fd, F_GETLK, &used) == 0 && used.l_type == F_UNLCK
        && ::fstat(lock->fd, &held) == 0 && ::lstat(lock->path.constData(), &named) == 0 && sameFile(held, named))
        ::unlink(lock->path.constData());
    ::close(lock->fd);
    lock->fd = -1;
}

// Opens and holds the store's lock file in the memory folder, its pages
// taken; an errno on failure, with *why saying it where the errno does not.
int hold(MemoryLock *lock, QString *why)
{
    // A process that leaves it holds it alone for a moment only.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::open(lock->path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno;
        struct stat held{};
        if (::fstat(fd, &held) != 0) {
            const int rc = errno;
            ::close(fd);
            return rc;
        }
        // Another user's file in its place wants its owner's hand, as a
        // folder of another user does; what is no file is no lock file,
        // which waiting does not mend.
        if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
            *why = !S_ISREG(held.st_mode) ? QStringLiteral("it is not a regular file")
                                          : QStringLiteral("it belongs to user %1").arg(held.st_uid);
            ::close(fd);
            return !S_ISREG(held.st_mode) ? EINVAL : EPERM;
        }
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            ::close(fd);
            ::usleep(1000);
            continue;
        }
        // Removed by the last one to leave it before this one held it: a
        // new one is made.
        struct stat named{};
        if (::fstat(fd, &held) != 0 || held.st_nlink == 0 || ::lstat(lock->path.constData(), &named) != 0
            || !sameFile(held, named)) {
            ::close(fd);
            continue;
        }
        const int rc = reserve(fd, qMax<off_t>(held.st_size, LockReserve));
        if (rc != 0 && rc != EOPNOTSUPP) { // ramfs: pages are never short
            lock->fd = fd;
            release(lock);
            return rc;
        }
        lock->fd = fd;
        return 0;
    }
    return EAGAIN;
}

// The files of one open, as found before it: what it creates goes again when
// it fails, so that a later open starts afresh.
struct StoreFiles
{
    explicit StoreFiles(const QString &path)
        : data(QFile::encodeName(path))
        , lock(data + "-lock")
        , folder(QFile::encodeName(QFileInfo(path).absolutePath()))
    {
        struct stat info{};
        dataExisted = ::lstat(data.constData(), &info) == 0;
        dataEmpty = !dataExisted || info.st_size == 0;
        lockExisted = ::lstat(lock.constData(), &info) == 0;
        lockLink = lockExisted && S_ISLNK(info.st_mode);
        lockSized = lockExisted && S_ISREG(info.st_mode) && info.st_size >= LmdbLockSize;
        lockSize = info.st_size;
    }

    // Room for LMDB's first writes; an errno when there is none, *failed
    // the file it concerns and, when the errno does not say it, *why why.
    int prepare(bool writable, MemoryLock *memory, QByteArray *failed, QString *why)
    {
        *failed = lock;
        int rc = 0;
        if (lockLink || copiesOnWrite(folder)) {
            rc = keepLockInMemory(memory, failed, why);
        } else {
            // One LMDB sized keeps its size: the blocks it has are taken
            // again (which needs no room), a hole in it gets one.
            rc = reserve(lock, O_RDWR | O_CREAT, lockSized ? lockSize : LockReserve);
            if (rc == EOPNOTSUPP) {
                // Nothing can be taken beforehand: a write to a hole takes
                // its block at the fault.
                lockMadeHere = !lockExisted;
                rc = keepLockInMemory(memory, failed, why);
            } else if (lockSized && StoreFailure::fromErrno(rc, QFile::decodeName(folder)) != StoreFailure::Cause::NoRoom) {
                // LMDB answers for a lock file it made that may not be
                // written now.
                rc = 0;
            }
        }
        // A reader that may not write the lock file gets LMDB's own answer.
        if (!writable && (rc == EACCES || rc == EROFS))
            rc = 0;
        if (rc == 0 && writable && dataEmpty) {
            rc = reserve(data, O_RDWR | O_CREAT, DataReservePages * ::sysconf(_SC_PAGESIZE));
            if (rc == EOPNOTSUPP)
                rc = 0; // written with write(2), whose failures are answers
            *failed = data;
        }
        return rc;
    }

    void removeCreated() const
    {
        if (!dataExisted)
            ::unlink(data.constData());
        if (!lockExisted || lockMadeHere)
            ::unlink(lock.constData());
    }

    QByteArray data;
    QByteArray lock;
    QByteArray folder;
    bool dataExisted = false;
    bool dataEmpty = true;
    bool lockExisted = false;
    bool lockLink = false;
    bool lockSized = false;
    off_t lockSize = 0;
    // The link this open put in place of a lock file it made itself.
    bool lockMadeHere = false;

private:
    // The lock file lives in memory, under a name the folder and the store
    // give, and the lock file's name beside the data file is a link to it:
    // LMDB, ours or another process's, opens it through the link.
    int keepLockInMemory(MemoryLock *memory, QByteArray *failed, QString *why)
    {
        const QByteArray place = KvLockFolder::find(why);
        if (place.isEmpty()) {
            *why = QStringLiteral("its lock file cannot be kept in memory: %1").arg(*why);
            return EPERM;
        }
        struct stat where{};
        if (::stat(folder.constData(), &where) != 0)
            return errno;
        const QByteArray identity = QByteArray::number(qulonglong(where.st_dev)) + ':'
                                    + QByteArray::number(qulonglong(where.st_ino)) + '/'
                                    + lock.mid(lock.lastIndexOf('/') + 1);
        memory->path = place + '/' + QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(32);
        if (const int rc = link(&memory->path, why); rc != 0)
            return rc;
        *failed = memory->path;
        return hold(memory, why);
    }

    // Puts the link in place of the lock file's name; an errno on failure.
    // A link another process of the user made to the store's lock file in
    // another of the user's folders (its runtime folder differs) is kept,
    // and *target becomes its target.
    int link(QByteArray *target, QString *why)
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            struct stat info{};
            if (::lstat(lock.constData(), &info) != 0) {
                if (errno != ENOENT)
                    return errno;
                if (::symlink(target->constData(), lock.constData()) == 0) {
                    lockMadeHere = lockMadeHere || !lockExisted;
                    return 0;
                }
                if (errno == EEXIST)
                    continue; // made by another process meanwhile
                return errno;
            }
            if (S_ISDIR(info.st_mode))
                return EISDIR;
            if (S_ISLNK(info.st_mode)) {
                const QByteArray found = readLink();
                if (found == *target)
                    return 0;
                const qsizetype slash = found.lastIndexOf('/');
                if (slash > 0 && found.mid(slash) == target->mid(target->lastIndexOf('/'))
                    && KvLockFolder::usable().contains(found.left(slash))) {
                    *target = found;
                    return 0;
                }
                // Not ours (a link of another user, or a stale one): its
                // target is never opened.
                return replace(*target);
            }
            if (!S_ISREG(info.st_mode))
                return EINVAL;
            // A lock file beside the data file, of an earlier run or one this
            // open could not take blocks for: replaced while it is unused.
            // LMDB holds byte 0 of it while it has it open.
            const int fd = ::open(lock.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return errno;
            struct flock alone{};
            alone.l_type = F_WRLCK;
            alone.l_whence = SEEK_SET;
            alone.l_len = 1;
            int rc = ::fcntl(fd, F_SETLK, &alone) == 0 ? replace(*target) : errno;
            ::close(fd);
            if (rc == EACCES || rc == EAGAIN) {
                *why = QStringLiteral("its lock file is in use by a process that keeps it beside the data file");
                rc = EBUSY;
            }
            return rc;
        }
        return EAGAIN;
    }

    int replace(const QByteArray &target)
    {
        const QByteArray fresh = lock + ".new-" + QByteArray::number(::getpid());
        ::unlink(fresh.constData());
        if (::symlink(target.constData(), fresh.constData()) != 0)
            return errno;
        if (::rename(fresh.constData(), lock.constData()) != 0) {
            const int rc = errno;
            ::unlink(fresh.constData());
            return rc;
        }
        return 0;
    }

    QByteArray readLink() const
    {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(lock.constData(), buffer, sizeof buffer);
        return n > 0 && size_t(n) < sizeof buffer ? QByteArray(buffer, int(n)) : QByteArray();
    }
};

// LMDB must not open the same file twice in one process (its locks are per
// process), so handles on the same path share one environment.
struct Environment
{
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    int users = 0; // under its path's lock
    QString path;
    // The lock file, when it lives in memory: held until LMDB closed it.
    MemoryLock lock;
    KvFileCheck::Known known;
    // Given up after a failure (retire()), its handles not all closed yet.
    bool retired = false;
    // A read of the map faulted (KvFault): nothing of LMDB's on it is used
    // again, see giveUp().
    std::atomic<bool> faulted{false};
    std::atomic<bool> givenUp{false};
    // The lock file beside the data file, as LMDB opened it (not in memory).
    bool lockKnown = false;
    dev_t lockDevice = 0;
    ino_t lockInode = 0;
    // LMDB's map of the data file: only a fault there is one of this file.
    KvFault::Region map;
    // LMDB's writer lock in its map of the lock file, where it was found
    // (see findWriterLock()); null otherwise.
    pthread_mutex_t *writerLock = nullptr;

    const KvFault::Region *region() const { return map.length > 0 ? &map : nullptr; }
};

// One path's environment, and the lock under which it opens (its file is
// checked then) and closes: opens of other paths go on meanwhile.
struct PathEntry
{
    QMutex lock;
    int holders = 0; // holding or waiting for lock; under environmentsMutex
    Environment *shared = nullptr; // under lock
    // Retired environments still open, under lock. While one is, the path
    // opens no other: LMDB's locks are per process, so a second environment
    // on the lock file would take itself for its first user and make the
    // lock file anew under the first one.
    int retired = 0;
};

QMutex environmentsMutex;
QHash<QString, PathEntry *> &paths()
{
    static QHash<QString, PathEntry *> instance;
    return instance;
}

// Holds one path's lock; the entry goes with its last holder once the path
// has no shared environment.
class PathLock
{
public:
    explicit PathLock(const QString &path)
        : m_path(path)
    {
        {
            QMutexLocker lock(&environmentsMutex);
            PathEntry *&entry = paths()[path];
            if (!entry)
                entry = new PathEntry;
            ++entry->holders;
            m_entry = entry;
        }
        m_entry->lock.lock();
    }
    ~PathLock()
    {
        m_entry->lock.unlock();
        QMutexLocker lock(&environmentsMutex);
        // Nobody else holds or waits for it: shared is no one else's.
        if (--m_entry->holders == 0 && !m_entry->shared && m_entry->retired == 0) {
            paths().remove(m_path);
            delete m_entry;
        }
    }
    Q_DISABLE_COPY_MOVE(PathLock)

    PathEntry *entry() const { return m_entry; }

private:
    QString m_path;
    PathEntry *m_entry = nullptr;
};

} // namespace

struct KvEngine::Database
{
    Environment *environment = nullptr;
    MDB_txn *writer = nullptr;
    MDB_txn *reader = nullptr; // kept reset between fetches and renewed
    bool readOnly = false;
    // The thread that begins or holds the handle's write transaction, and
    // with it LMDB's writer lock; 0 without one.
    pid_t writerThread = 0;
};

namespace {

// Runs an LMDB call that reads e's map under a guard: a fault of the map
// (a file cut short, or damaged so that LMDB reaches past its end) ends the
// call as MDB_CORRUPTED and marks e faulted, after which nothing of LMDB's
// on it is called again.
template <typename Call>
int onMap(Environment *e, Call call)
{
    if (e->faulted.load())
        return MDB_CORRUPTED;
    return KvFault::guarded<MDB_CORRUPTED>(&e->faulted, e->region(), call);
}

// After a fault of e's map: gives up LMDB's writer lock when this thread
// holds it for db's transaction, so that no process that has the file open
// waits for it. It is a mutex in the lock file, shared by every process
// (robust, but that helps only once the thread that holds it ends, and this
// one goes on). mdb_txn_abort() would release it too, but is not safe
// here: a call the fault ended may have left a cursor of its finished frame
// in the transaction's list, which the abort frees. The lock is released
// alone instead, by the thread that holds it, as LMDB's own abort would:
// until a commit has written its header, nothing of the transaction is
// seen by others (its pages are past the last header's reach), and LMDB
// writes the last transaction's number to the lock file only after that
// header, which reads no map. The next writer starts from the last commit.
void releaseWriterLock(KvEngine::Database *db)
{
    const pid_t self = ::gettid();
    if (db->writerThread != self)
        return;
    db->writerThread = 0;
    Environment *e = db->environment;
    pthread_mutex_t *lock = e->writerLock;
    if (!lock) {
        qCWarning(lcKvEngine).noquote()
            << QStringLiteral("Store file %1: LMDB's writer lock of a transaction the fault ended was not found; "
                              "it may stay held until this process ends, and another process that writes the "
                              "file waits until then")
                   .arg(e->path);
        return;
    }
    // The thread holds it only when LMDB took it before the fault.
    if (__atomic_load_n(&lock->__data.__owner, __ATOMIC_RELAXED) == self)
        ::pthread_mutex_unlock(lock);
}

// Whether a process other than this one has the lock file of fd open in
// LMDB, which holds byte 0 of it, shared, while it does (F_GETLK sees no
// lock of this process). When it cannot be told, it is taken as held.
bool heldElsewhere(int fd)
{
    struct flock used{};
    used.l_type = F_WRLCK;
    used.l_whence = SEEK_SET;
    used.l_len = 1;
    return ::fcntl(fd, F_GETLK, &used) != 0 || used.l_type != F_UNLCK;
}

// Removes the name of the lock file e uses, while it still names that file
// and no other process has it: the next open of the path makes a new one.
// One that another process has open keeps its name, or the data file would
// have two lock files from then on, each with its own writer lock: it goes
// on serving the file (the writer lock released, see releaseWriterLock()),
// and moves aside with it when the store sets the file aside.
void forgetLockFile(Environment *e)
{
    struct stat named{};
    if (e->lock.fd >= 0) {
        struct stat held{};
        if (::fstat(e->lock.fd, &held) != 0 || ::lstat(e->lock.path.constData(), &named) != 0 || !sameFile(held, named))
            return;
        // A process of ours holds it shared from before LMDB opens it.
        if (::flock(e->lock.fd, LOCK_EX | LOCK_NB) == 0 && !heldElsewhere(e->lock.fd))
            ::unlink(e->lock.path.constData());
        else
            ::flock(e->lock.fd, LOCK_SH | LOCK_NB); // a failed change gave up the shared one
        return;
    }
    const QByteArray name = QFile::encodeName(e->path) + "-lock";
    if (!e->lockKnown || ::lstat(name.constData(), &named) != 0 || !S_ISREG(named.st_mode)
        || named.st_dev != e->lockDevice || named.st_ino != e->lockInode)
        return;
    // Its close gives up this process's locks of the file, which only the
    // faulted environment holds now: it never uses them again.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat probed{};
    if (::fstat(fd, &probed) == 0 && sameFile(probed, named) && !heldElsewhere(fd))
        ::unlink(name.constData());
    ::close(fd);
}

// After a fault of e's map, under its path's lock: e is no longer the
// path's, and the name of its lock file goes unless another process has it.
// Its transactions and LMDB's environment are left as they are and never
// touched again (any call could fault once more); what they hold is kept
// until the process ends, but for LMDB's writer lock, which the thread that
// holds it gives up (releaseWriterLock()). The next open of the path makes a
// new environment.
void detachFaulted(Environment *e, PathEntry *entry)
{
    if (e->givenUp.exchange(true))
        return;
    e->known.forget();
    if (entry->shared == e)
        entry->shared = nullptr;
    // Nothing of it is shared with a later environment: the path opens anew
    // at once.
    if (e->retired) {
        e->retired = false;
        --entry->retired;
    }
    forgetLockFile(e);
    qCWarning(lcKvEngine).noquote()
        << QStringLiteral("Store file %1 failed under its open handle: a read of it went past its end (the file "
                          "cut short, or damaged). The handle gives it up without touching it again")
               .arg(e->path);
}

// The handle's answer after a fault of its map: Corrupt, so that the store
// opens the file anew, checks it and sets it aside.
int giveUp(KvEngine::Database *db)
{
    releaseWriterLock(db);
    db->writer = nullptr;
    db->reader = nullptr;
    Environment *e = db->environment;
    if (!e->givenUp.load()) {
        PathLock lock(e->path);
        detachFaulted(e, lock.entry());
    }
    return KvEngine::Corrupt;
}

// result, or giveUp()'s answer once the map has faulted.
int settle(KvEngine::Database *db, int result)
{
    return db->environment->faulted.load() ? giveUp(db) : result;
}

} // namespace

namespace {

// A map of this process, as /proc/self/maps lists it.
struct Mapping
{
    quintptr begin = 0;
    quintptr end = 0;
    unsigned long long offset = 0;
    unsigned long long inode = 0;
};

QList<Mapping> mappings()
{
    QList<Mapping> found;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return found;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    for (const QByteArray &line : lines) {
        unsigned long long begin = 0;
        unsigned long long end = 0;
        Mapping mapping;
        unsigned major = 0;
        unsigned minor = 0;
        char access[8] = {};
        if (std::sscanf(line.constData(), "%llx-%llx %7s %llx %x:%x %llu", &begin, &end, access, &mapping.offset,
                        &major, &minor, &mapping.inode)
            == 7) {
            mapping.begin = quintptr(begin);
            mapping.end = quintptr(end);
            found.append(mapping);
        }
    }
    return found;
}

using Starts = std::set<std::pair<quintptr, unsigned long long>>;

Starts starts(const QList<Mapping> &maps)
{
    Starts found;
    for (const Mapping &mapping : maps)
        found.insert({mapping.begin, mapping.inode});
    return found;
}

// The map of the file from its start that an open made: one that was not
// there before it (a faulted environment of the same file keeps its own).
KvFault::Region madeSince(const QList<Mapping> &now, const Starts &before, const struct stat &file)
{
    KvFault::Region region;
    for (const Mapping &mapping : now) {
        if (mapping.offset != 0 || mapping.inode != file.st_ino || before.count({mapping.begin, mapping.inode}))
            continue;
        if (region.length > 0)
            return {}; // two: which is LMDB's cannot be told
        region.begin = reinterpret_cast<const char *>(mapping.begin);
        region.length = size_t(mapping.end - mapping.begin);
    }
    return region;
}

// The head of LMDB's lock file: its magic, format, the readers' mutex, the
// last transaction's number and the count of readers, on cache lines of
// 64 bytes; the writers' mutex on the next one.
struct LockHead
{
    uint32_t magic;
    uint32_t format;
    pthread_mutex_t readers;
    size_t lastTransaction;
    unsigned readerCount;
};
constexpr size_t LockLine = 64;
constexpr size_t WriterLockAt = (sizeof(LockHead) + LockLine - 1) & ~(LockLine - 1);
constexpr uint32_t LockMagic = 0xBEEFC0DE;

// Where LMDB's writer lock would be in its map of the lock file; null when
// the map is not one of LMDB's lock files.
pthread_mutex_t *writerLockIn(const KvFault::Region &lockMap)
{
    if (lockMap.length < WriterLockAt + sizeof(pthread_mutex_t))
        return nullptr;
    uint32_t magic = 0;
    std::memcpy(&magic, lockMap.begin, sizeof magic);
    if (magic != LockMagic)
        return nullptr;
    return reinterpret_cast<pthread_mutex_t *>(const_cast<char *>(lockMap.begin) + WriterLockAt);
}

bool heldByThisThread(pthread_mutex_t *lock)
{
    return lock && __atomic_load_n(&lock->__data.__owner, __ATOMIC_RELAXED) == ::gettid();
}

int openEnvironment(Environment *e, unsigned mode, size_t mapBytes, QString *reason)
{
    const bool withoutLock = mode & KvEngine::OpenWithoutLock;
    const bool writable = !withoutLock && (mode & (KvEngine::OpenCreate | KvEngine::OpenReadWrite));
    StoreFiles files(e->path);
    QByteArray failedFile;
    QString why;
    KvFault::Region lockMap;
    int rc = withoutLock ? 0 : files.prepare(writable, &e->lock, &failedFile, &why);
    const bool prepared = rc == 0;
    if (rc == MDB_SUCCESS)
        rc = mdb_env_create(&e->env);
    if (rc == MDB_SUCCESS)
        rc = mdb_env_set_assert(e->env, KvFault::onAssert);
    if (rc == MDB_SUCCESS)
        rc = mdb_env_set_mapsize(e->env, mapBytes);
    if (rc == MDB_SUCCESS) {
        unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | ((mode & KvEngine::OpenReadOnly) && !(mode & KvEngine::OpenCreate) ? MDB_RDONLY : 0);
        if (withoutLock)
            flags |= MDB_RDONLY | MDB_NOLOCK;
        // Only the owner may read the stores: one of them holds sign-in data.
        const Starts before = starts(mappings());
        rc = mdb_env_open(e->env, QFile::encodeName(e->path).constData(), flags, 0600);
        if (rc == MDB_SUCCESS) {
            const QList<Mapping> now = mappings();
            int fd = -1;
            struct stat file{};
            if (mdb_env_get_fd(e->env, &fd) == MDB_SUCCESS && ::fstat(fd, &file) == 0)
                e->map = madeSince(now, before, file);
            if (!withoutLock && ::stat(files.lock.constData(), &file) == 0)
                lockMap = madeSince(now, before, file);
            if (e->map.length == 0)
                qCWarning(lcKvEngine).noquote()
                    << QStringLiteral("Store file %1: its map was not found; any fault under a call of it is taken "
                                      "for one of the file")
                           .arg(e->path);
        }
    }
    // The file may have been cut short since LMDB read its header: a page
    // past its end reads zeros, and the open fails.
    KvFault::Reading reading(&e->faulted, e->region());
    if (rc == MDB_SUCCESS) {
        MDB_txn *txn = nullptr;
        rc = mdb_txn_begin(e->env, nullptr, writable ? 0 : MDB_RDONLY, &txn);
        if (rc == MDB_SUCCESS) {
            // The writer lock is where this write transaction holds it, and
            // free once it ended: then it is LMDB's, and may be released
            // after a fault (releaseWriterLock()).
            pthread_mutex_t *writerLock = writable ? writerLockIn(lockMap) : nullptr;
            const bool heldInTransaction = heldByThisThread(writerLock);
            rc = mdb_dbi_open(txn, nullptr, 0, &e->dbi);
            if (rc == MDB_SUCCESS)
                rc = mdb_txn_commit(txn);
            else
                mdb_txn_abort(txn);
            if (heldInTransaction && !heldByThisThread(writerLock))
                e->writerLock = writerLock;
        }
    }
    if (rc == MDB_SUCCESS && files.dataExisted && !files.dataEmpty)
        rc = KvFileCheck::check(e->env, e->dbi, writable, &e->known);
    else if (rc == MDB_SUCCESS)
        e->known.made(e->env);
    if (e->faulted.load())
        rc = MDB_CORRUPTED;
    if (rc == MDB_SUCCESS && !withoutLock && e->lock.fd < 0) {
        struct stat lockFile{};
        if (::lstat(files.lock.constData(), &lockFile) == 0 && S_ISREG(lockFile.st_mode)) {
            e->lockKnown = true;
            e->lockDevice = lockFile.st_dev;
            e->lockInode = lockFile.st_ino;
        }
    }
    if (rc != MDB_SUCCESS) {
        // The lock file is named when it is the one that failed (a
        // directory in its place, say).
        if (reason)
            *reason = prepared || failedFile == files.data
                          ? describe(rc)
                          : QStringLiteral("%1: %2").arg(QFile::decodeName(failedFile), why.isEmpty() ? describe(rc) : why);
        if (e->env)
            mdb_env_close(e->env);
        e->env = nullptr;
        release(&e->lock);
        if (!withoutLock)
            files.removeCreated();
    }
    return rc;
}

} // namespace

int KvEngine::open(Database **db, const QString &path, unsigned mode, QString *reason)
{
    if (!db)
        return Invalid;
    *db = nullptr;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (!(mode & OpenCreate) && !QFileInfo::exists(absolute)) {
        if (reason)
            *reason = QStringLiteral("No such file");
        return Failed;
    }

    const size_t mapBytes = KvMapSize::bytes();
    PathLock lock(absolute);
    PathEntry *entry = lock.entry();
    // One whose map faulted (found by a look that answers no handle) is
    // never shared again.
    if (entry->shared && entry->shared->faulted.load())
        detachFaulted(entry->shared, entry);
    if (!entry->shared && entry->retired > 0 && !(mode & OpenWithoutLock)) {
        if (reason)
            *reason = QStringLiteral("a handle given up after a failure is still open in this process; "
                                     "the file opens once it is closed");
        return Locked;
    }
    if ((mode & OpenWithoutLock) && !entry->shared) {
        // Its own environment: one that shares the map would give later
        // handles on the path no lock file either.
        auto *e = new Environment;
        e->path = absolute;
        if (const int rc = openEnvironment(e, mode, mapBytes, reason); rc != MDB_SUCCESS) {
            delete e;
            return answer(rc, absolute);
        }
        e->users = 1;
        *db = new Database;
        (*db)->environment = e;
        (*db)->readOnly = true;
        return Ok;
    }
    if (!entry->shared) {
        auto *e = new Environment;
        e->path = absolute;
        if (const int rc = openEnvironment(e, mode, mapBytes, reason); rc != MDB_SUCCESS) {
            delete e;
            return answer(rc, absolute);
        }
        entry->shared = e;
    }
    ++entry->shared->users;
    *db = new Database;
    (*db)->environment = entry->shared;
    (*db)->readOnly = (mode & OpenWithoutLock) || !(mode & (OpenCreate | OpenReadWrite));
    return Ok;
}

int KvEngine::close(Database *db)
{
    if (!db)
        return Invalid;
    Environment *e = db->environment;
    {
        // A fault at the last read before the close is found here.
        KvFault::Reading reading(&e->faulted, e->region());
        if (!e->faulted.load()) {
            if (db->writer)
                mdb_txn_abort(db->writer);
            if (db->reader)
                mdb_txn_abort(db->reader);
            db->writerThread = 0;
        } else {
            releaseWriterLock(db);
        }
    }
    {
        PathLock lock(e->path);
        if (e->faulted.load())
            detachFaulted(e, lock.entry());
        if (--e->users == 0) {
            if (lock.entry()->shared == e)
                lock.entry()->shared = nullptr;
            if (e->retired) {
                e->retired = false;
                --lock.entry()->retired;
            }
            if (!e->faulted.load()) {
                KvFault::Reading reading(&e->faulted, e->region());
                e->known.closing(e->env);
            }
            if (e->faulted.load()) {
                // Also after a fault in the note's look at it just now.
                detachFaulted(e, lock.entry());
            } else {
                mdb_env_close(e->env);
                release(&e->lock);
                delete e;
            }
        }
    }
    delete db;
    return Ok;
}

namespace {

int beginWrite(KvEngine::Database *db)
{
    if (db->readOnly)
        return KvEngine::ReadOnly;
    if (db->writer)
        return KvEngine::Ok;
    Environment *e = db->environment;
    MDB_txn *txn = nullptr;
    // Before the call: a fault may end it once it holds the writer lock.
    db->writerThread = ::gettid();
    const int rc = onMap(e, [&] { return mdb_txn_begin(e->env, nullptr, 0, &txn); });
    if (e->faulted.load())
        return KvEngine::Corrupt;
    db->writer = rc == MDB_SUCCESS ? txn : nullptr;
    if (!db->writer)
        db->writerThread = 0;
    return answer(rc, e->path, e->env);
}

int rollbackWrite(KvEngine::Database *db)
{
    if (db->environment->faulted.load()) {
        releaseWriterLock(db);
    } else {
        if (db->writer)
            mdb_txn_abort(db->writer);
        db->writerThread = 0;
    }
    db->writer = nullptr;
    return KvEngine::Ok;
}

int commitWrite(KvEngine::Database *db)
{
    if (!db->writer)
        return KvEngine::Ok;
    Environment *e = db->environment;
    KvFileCheck::Known &known = e->known;
    known.committing(e->env);
    // LMDB frees the transaction whether or not the commit succeeds (one that
    // faulted is left as it is).
    MDB_txn *txn = db->writer;
    db->writer = nullptr;
    const int rc = onMap(e, [&] { return mdb_txn_commit(txn); });
    if (e->faulted.load())
        return KvEngine::Corrupt;
    db->writerThread = 0;
    if (rc == MDB_SUCCESS)
        known.committed(e->env);
    return answer(rc, e->path, e->env);
}

} // namespace

int KvEngine::begin(Database *db)
{
    if (!db)
        return Invalid;
    KvFault::Reading reading(&db->environment->faulted, db->environment->region());
    return settle(db, beginWrite(db));
}

namespace {

// One change of the key, in the open write transaction or else in one of its
// own that commits it. A failed change leaves the transaction unusable: it is
// rolled back. One that finds no such key changed nothing: an explicit
// transaction goes on.
template<typename Change>
int changeKey(KvEngine::Database *db, const void *key, int keyLength, Change change)
{
    if (!key || keyLength == 0)
        return KvEngine::Empty;
    Environment *e = db->environment;
    KvFault::Reading reading(&e->faulted, e->region());
    const bool ownTransaction = !db->writer;
    if (ownTransaction) {
        const int rc = beginWrite(db);
        if (rc != KvEngine::Ok)
            return settle(db, rc);
    }
    MDB_val k{size_t(keyLength), const_cast<void *>(key)};
    MDB_txn *txn = db->writer;
    const int rc = onMap(e, [&] { return change(txn, &k); });
    if (e->faulted.load())
        return giveUp(db);
    if (rc == MDB_NOTFOUND) {
        if (ownTransaction)
            rollbackWrite(db);
        return KvEngine::NotFound;
    }
    if (rc != MDB_SUCCESS) {
        rollbackWrite(db);
        return answer(rc, e->path, e->env);
    }
    return settle(db, ownTransaction ? commitWrite(db) : KvEngine::Ok);
}

} // namespace

int KvEngine::store(Database *db, const void *key, int keyLength, const void *data, qint64 dataLength)
{
    if (!db || keyLength < 0 || dataLength < 0)
        return Invalid;
    const MDB_dbi dbi = db->environment->dbi;
    return changeKey(db, key, keyLength, [dbi, data, dataLength](MDB_txn *txn, MDB_val *k) {
        MDB_val v{size_t(dataLength), const_cast<void *>(data)};
        return mdb_put(txn, dbi, k, &v, 0);
    });
}

namespace {

// The open write transaction, else the handle's reader renewed; *txn is null
// on failure.
int readTransaction(KvEngine::Database *db, MDB_txn **txn)
{
    *txn = db->writer;
    if (*txn)
        return KvEngine::Ok;
    Environment *e = db->environment;
    MDB_txn *reader = db->reader;
    const int rc = onMap(e, [&] {
        return reader ? mdb_txn_renew(reader) : mdb_txn_begin(e->env, nullptr, MDB_RDONLY, &reader);
    });
    if (e->faulted.load())
        return KvEngine::Corrupt;
    db->reader = reader;
    if (rc != MDB_SUCCESS) {
        if (db->reader) {
            mdb_txn_abort(db->reader);
            db->reader = nullptr;
        }
        return answer(rc, e->path, e->env);
    }
    *txn = db->reader;
    return KvEngine::Ok;
}

void endRead(KvEngine::Database *db, MDB_txn *txn)
{
    if (txn == db->reader && !db->environment->faulted.load())
        mdb_txn_reset(db->reader);
}

// Runs a lookup in the open write transaction or in the handle's reader.
// use() reads the value out of the map under a Zero guard: what it read of a
// page past the end of the file is dropped, the answer is Corrupt.
template <typename Use>
int lookUp(KvEngine::Database *db, const void *key, int keyLength, Use use)
{
    if (!db || keyLength < 0)
        return KvEngine::Invalid;
    if (!key || keyLength == 0)
        return KvEngine::Empty;
    Environment *e = db->environment;
    KvFault::Reading reading(&e->faulted, e->region());
    MDB_txn *txn = nullptr;
    if (const int rc = readTransaction(db, &txn); rc != KvEngine::Ok)
        return settle(db, rc);
    MDB_val k{size_t(keyLength), const_cast<void *>(key)};
    MDB_val v{0, nullptr};
    const MDB_dbi dbi = e->dbi;
    int result = answer(onMap(e, [&] { return mdb_get(txn, dbi, &k, &v); }), e->path);
    if (result == KvEngine::Ok && !e->faulted.load())
        result = use(v);
    endRead(db, txn);
    return settle(db, result);
}

} // namespace

int KvEngine::fetch(Database *db, const void *key, int keyLength, void *buffer, qint64 *length)
{
    if (!length)
        return Invalid;
    return lookUp(db, key, keyLength, [buffer, length](const MDB_val &v) {
        if (!buffer) {
            *length = qint64(v.mv_size);
        } else {
            const qint64 n = qMin<qint64>(*length, qint64(v.mv_size));
            if (n > 0)
                std::memcpy(buffer, v.mv_data, size_t(n));
            *length = n;
        }
        return int(Ok);
    });
}

int KvEngine::fetchCallback(Database *db, const void *key, int keyLength, Consumer consumer, void *userData)
{
    if (!consumer)
        return Invalid;
    return lookUp(db, key, keyLength, [consumer, userData](const MDB_val &v) {
        return consumer(v.mv_data, qint64(v.mv_size), userData);
    });
}

int KvEngine::fetchConcurrent(Database *db, const void *key, int keyLength, Consumer consumer, void *userData)
{
    if (!db || !consumer)
        return Invalid;
    // A handle of its own, without writer, so lookUp() begins a fresh reader.
    Database own;
    own.environment = db->environment;
    const int result = lookUp(&own, key, keyLength, [consumer, userData](const MDB_val &v) {
        return consumer(v.mv_data, qint64(v.mv_size), userData);
    });
    if (own.reader && !own.environment->faulted.load())
        mdb_txn_abort(own.reader);
    return result;
}

int KvEngine::remove(Database *db, const void *key, int keyLength)
{
    if (!db || keyLength < 0)
        return Invalid;
    const MDB_dbi dbi = db->environment->dbi;
    return changeKey(db, key, keyLength,
                     [dbi](MDB_txn *txn, MDB_val *k) { return mdb_del(txn, dbi, k, nullptr); });
}

int KvEngine::walkPrefix(Database *db, const void *prefix, int prefixLength, Visitor visitor, void *userData)
{
    if (!db || prefixLength < 0 || (prefixLength > 0 && !prefix) || !visitor)
        return Invalid;
    Environment *e = db->environment;
    KvFault::Reading reading(&e->faulted, e->region());
    MDB_txn *txn = nullptr;
    if (const int rc = readTransaction(db, &txn); rc != Ok)
        return settle(db, rc);
    MDB_cursor *cursor = nullptr;
    const MDB_dbi dbi = e->dbi;
    int rc = onMap(e, [&] { return mdb_cursor_open(txn, dbi, &cursor); });
    if (rc != MDB_SUCCESS) {
        endRead(db, txn);
        return settle(db, answer(rc, e->path, e->env));
    }
    MDB_val k{size_t(prefixLength), const_cast<void *>(prefix)};
    MDB_val v{0, nullptr};
    int result = Ok;
    // The visitor reads the record out of the map under the Zero guard.
    for (rc = onMap(e, [&] { return mdb_cursor_get(cursor, &k, &v, prefixLength > 0 ? MDB_SET_RANGE : MDB_FIRST); });
         rc == MDB_SUCCESS; rc = onMap(e, [&] { return mdb_cursor_get(cursor, &k, &v, MDB_NEXT); })) {
        if (k.mv_size < size_t(prefixLength) || std::memcmp(k.mv_data, prefix, size_t(prefixLength)) != 0)
            break;
        result = visitor(k.mv_data, int(k.mv_size), v.mv_data, qint64(v.mv_size), userData);
        if (result != Ok || e->faulted.load())
            break;
    }
    if (e->faulted.load())
        return giveUp(db);
    if (result == Ok && rc != MDB_SUCCESS && rc != MDB_NOTFOUND)
        result = answer(rc, e->path, e->env);
    mdb_cursor_close(cursor);
    endRead(db, txn);
    return settle(db, result);
}

int KvEngine::commit(Database *db)
{
    if (!db)
        return Invalid;
    KvFault::Reading reading(&db->environment->faulted, db->environment->region());
    return settle(db, commitWrite(db));
}

void KvEngine::retire(Database *db)
{
    if (!db)
        return;
    Environment *e = db->environment;
    // Whatever failed under the handle, the file is checked at its next open.
    e->known.forget();
    PathLock lock(e->path);
    // Freed by its last handle's close; the next open of the path makes
    // a new one. One given up after a fault is no longer the path's.
    if (lock.entry()->shared == e) {
        lock.entry()->shared = nullptr;
        e->retired = true;
        ++lock.entry()->retired;
    }
}

int KvEngine::rollback(Database *db)
{
    if (!db)
        return Invalid;
    return rollbackWrite(db);
}

int KvEngine::maxKeyLength(Database *db)
{
    return db ? mdb_env_get_maxkeysize(db->environment->env) : 0;
}

qint64 KvEngine::mapSize(Database *db)
{
    if (!db)
        return 0;
    Environment *e = db->environment;
    KvFault::Reading reading(&e->faulted, e->region());
    MDB_envinfo info{};
    const bool read = !e->faulted.load() && mdb_env_info(e->env, &info) == MDB_SUCCESS;
    return read && !e->faulted.load() ? qint64(info.me_mapsize) : 0;
}
