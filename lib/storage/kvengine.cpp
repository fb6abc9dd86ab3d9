#include "kvengine.h"

#include "kvmapsize.h"
#include "kvroom.h"
#include "platform/socketfolder.h"
#include "storefailure.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>

#include <lmdb.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <mutex>
#include <cstring>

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

bool inMemory(const QByteArray &folder)
{
    struct statfs info{};
    return ::statfs(folder.constData(), &info) == 0 && (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC);
}

// Where the lock files kept in memory live: for root under the service's
// runtime folder where /run is in memory (only root makes names there), else
// in a folder of the user's own in /dev/shm. It must be the user's (or
// root's), written by nobody else, no link, with sound folders above
// (checkSocketFolder), and in memory. One place per user and machine, so
// that every process of the user finds the same lock file for a store.
// Empty, with why not in *why, when it does not fit.
QByteArray memoryLockFolder(QString *why)
{
    const bool root = ::geteuid() == 0;
    QString folder = QStringLiteral("/dev/shm/zorvex-%1").arg(::geteuid());
    if (root && inMemory("/run")) {
        QString runtime;
        *why = Platform::checkSocketFolder(QStringLiteral("/run/zorvex"), Platform::FoldersAbove::Trusted, true,
                                           &runtime);
        if (!why->isEmpty()) {
            *why = QStringLiteral("/run/zorvex: %1").arg(*why);
            return QByteArray();
        }
        folder = runtime + QStringLiteral("/locks");
    }
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        *why = QStringLiteral("%1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return QByteArray();
    }
    QString resolved;
    *why = Platform::checkSocketFolder(folder, root ? Platform::FoldersAbove::Trusted : Platform::FoldersAbove::Checked,
                                       false, &resolved);
    if (!why->isEmpty()) {
        *why = QStringLiteral("%1: %2").arg(folder, *why);
        return QByteArray();
    }
    const QByteArray encoded = QFile::encodeName(resolved);
    if (!inMemory(encoded)) {
        *why = QStringLiteral("%1 is not in memory").arg(resolved);
        return QByteArray();
    }
    return encoded;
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
// taken; an errno on failure.
int hold(MemoryLock *lock)
{
    // A process that leaves it holds it alone for a moment only.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::open(lock->path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno;
        struct stat held{};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
            const int rc = errno ? errno : EPERM;
            ::close(fd);
            return rc;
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
        const QByteArray place = memoryLockFolder(why);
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
        if (const int rc = link(memory->path, why); rc != 0)
            return rc;
        *failed = memory->path;
        return hold(memory);
    }

    // Puts the link in place of the lock file's name; an errno on failure.
    int link(const QByteArray &target, QString *why)
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            struct stat info{};
            if (::lstat(lock.constData(), &info) != 0) {
                if (errno != ENOENT)
                    return errno;
                if (::symlink(target.constData(), lock.constData()) == 0) {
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
                if (readLink() == target)
                    return 0;
                // Not ours (a link of another user, or a stale one): its
                // target is never opened.
                return replace(target);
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
            int rc = ::fcntl(fd, F_SETLK, &alone) == 0 ? replace(target) : errno;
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
    int users = 0;
    QString path;
    // Opened without lock file: the one handle's own, never in the shared map.
    bool own = false;
    // The lock file, when it lives in memory: held until LMDB closed it.
    MemoryLock lock;
};

QMutex environmentsMutex;
QHash<QString, Environment *> &environments()
{
    static QHash<QString, Environment *> instance;
    return instance;
}

} // namespace

struct KvEngine::Database
{
    Environment *environment = nullptr;
    MDB_txn *writer = nullptr;
    MDB_txn *reader = nullptr; // kept reset between fetches and renewed
    bool readOnly = false;
};

namespace {

// A damaged page can point anywhere: past the end of the file, where a
// read is a SIGBUS, or out of the map, or LMDB follows a flag of its to a
// structure that is not there (SIGSEGV), rather than an error. While
// validate() walks a file on this thread, such a fault ends the walk as
// corrupt; any other goes to the handler that was there before.
thread_local sigjmp_buf *walkFault = nullptr;
struct sigaction busBefore{};
struct sigaction segvBefore{};

void onFault(int signal, siginfo_t *info, void *context)
{
    if (sigjmp_buf *jump = walkFault) {
        walkFault = nullptr;
        siglongjmp(*jump, 1);
    }
    const struct sigaction &before = signal == SIGBUS ? busBefore : segvBefore;
    if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
        before.sa_sigaction(signal, info, context);
        return;
    }
    if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal);
        return;
    }
    // The default action, once the faulting access runs again.
    ::signal(signal, SIG_DFL);
}

// LMDB's own checks abort the process; during a walk they end it as
// corrupt too.
void onAssert(MDB_env *, const char *)
{
    if (sigjmp_buf *jump = walkFault) {
        walkFault = nullptr;
        siglongjmp(*jump, 1);
    }
}

void catchWalkFaults()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action{};
        action.sa_sigaction = onFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &busBefore);
        ::sigaction(SIGSEGV, &action, &segvBefore);
    });
}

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

// Whether a file that opened is whole: LMDB trusts its pages. The file must
// hold every page its meta page names, and walks over the records and over
// the list of free pages (which a write reads) must find every page they
// pass and the ends of every key and value, without a fault.
int validate(Environment *e)
{
    MDB_envinfo info{};
    MDB_stat stat{};
    int rc = mdb_env_info(e->env, &info);
    if (rc == MDB_SUCCESS)
        rc = mdb_env_stat(e->env, &stat);
    if (rc != MDB_SUCCESS)
        return rc;
    struct stat file{};
    if (::stat(QFile::encodeName(e->path).constData(), &file) != 0)
        return errno;
    if (qint64(file.st_size) < (qint64(info.me_last_pgno) + 1) * qint64(stat.ms_psize))
        return MDB_CORRUPTED;
    MDB_txn *txn = nullptr;
    rc = mdb_txn_begin(e->env, nullptr, MDB_RDONLY, &txn);
    if (rc != MDB_SUCCESS)
        return rc;
    // A record takes a few bytes of a page at the least.
    const qint64 records = qint64(file.st_size) / 8 + 1;
    catchWalkFaults();
    mdb_env_set_assert(e->env, onAssert);
    MDB_cursor *volatile cursor = nullptr;
    volatile int result = MDB_CORRUPTED;
    sigjmp_buf jump;
    if (sigsetjmp(jump, 1) == 0) {
        walkFault = &jump;
        result = walk(txn, e->dbi, records, &cursor);
        if (result == MDB_SUCCESS)
            result = walk(txn, 0 /* the free pages */, records, &cursor);
        walkFault = nullptr;
    }
    if (cursor)
        mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return result;
}

int openEnvironment(Environment *e, unsigned mode, QString *reason)
{
    const bool withoutLock = mode & KvEngine::OpenWithoutLock;
    const bool writable = !withoutLock && (mode & (KvEngine::OpenCreate | KvEngine::OpenReadWrite));
    StoreFiles files(e->path);
    QByteArray failedFile;
    QString why;
    int rc = withoutLock ? 0 : files.prepare(writable, &e->lock, &failedFile, &why);
    const bool prepared = rc == 0;
    if (rc == MDB_SUCCESS)
        rc = mdb_env_create(&e->env);
    if (rc == MDB_SUCCESS)
        rc = mdb_env_set_mapsize(e->env, KvMapSize::bytes());
    if (rc == MDB_SUCCESS) {
        unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | ((mode & KvEngine::OpenReadOnly) && !(mode & KvEngine::OpenCreate) ? MDB_RDONLY : 0);
        if (withoutLock)
            flags |= MDB_RDONLY | MDB_NOLOCK;
        // Only the owner may read the stores: one of them holds sign-in data.
        rc = mdb_env_open(e->env, QFile::encodeName(e->path).constData(), flags, 0600);
    }
    if (rc == MDB_SUCCESS) {
        MDB_txn *txn = nullptr;
        rc = mdb_txn_begin(e->env, nullptr, writable ? 0 : MDB_RDONLY, &txn);
        if (rc == MDB_SUCCESS) {
            rc = mdb_dbi_open(txn, nullptr, 0, &e->dbi);
            if (rc == MDB_SUCCESS)
                rc = mdb_txn_commit(txn);
            else
                mdb_txn_abort(txn);
        }
    }
    if (rc == MDB_SUCCESS && files.dataExisted && !files.dataEmpty)
        rc = validate(e);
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

    QMutexLocker lock(&environmentsMutex);
    if ((mode & OpenWithoutLock) && !environments().contains(absolute)) {
        // Its own environment: one that shares the map would give later
        // handles on the path no lock file either.
        auto *e = new Environment;
        e->path = absolute;
        e->own = true;
        if (const int rc = openEnvironment(e, mode, reason); rc != MDB_SUCCESS) {
            delete e;
            return answer(rc, absolute);
        }
        e->users = 1;
        *db = new Database;
        (*db)->environment = e;
        (*db)->readOnly = true;
        return Ok;
    }
    Environment *&shared = environments()[absolute];
    if (!shared) {
        auto *e = new Environment;
        e->path = absolute;
        if (const int rc = openEnvironment(e, mode, reason); rc != MDB_SUCCESS) {
            delete e;
            environments().remove(absolute);
            return answer(rc, absolute);
        }
        shared = e;
    }
    ++shared->users;
    *db = new Database;
    (*db)->environment = shared;
    (*db)->readOnly = (mode & OpenWithoutLock) || !(mode & (OpenCreate | OpenReadWrite));
    return Ok;
}

int KvEngine::close(Database *db)
{
    if (!db)
        return Invalid;
    if (db->writer)
        mdb_txn_abort(db->writer);
    if (db->reader)
        mdb_txn_abort(db->reader);
    {
        QMutexLocker lock(&environmentsMutex);
        Environment *e = db->environment;
        if (--e->users == 0) {
            if (!e->own)
                environments().remove(e->path);
            mdb_env_close(e->env);
            release(&e->lock);
            delete e;
        }
    }
    delete db;
    return Ok;
}

int KvEngine::begin(Database *db)
{
    if (!db)
        return Invalid;
    if (db->readOnly)
        return ReadOnly;
    if (db->writer)
        return Ok;
    const int rc = mdb_txn_begin(db->environment->env, nullptr, 0, &db->writer);
    if (rc != MDB_SUCCESS)
        db->writer = nullptr;
    return answer(rc, db->environment->path, db->environment->env);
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
    const bool ownTransaction = !db->writer;
    if (ownTransaction) {
        const int rc = KvEngine::begin(db);
        if (rc != KvEngine::Ok)
            return rc;
    }
    MDB_val k{size_t(keyLength), const_cast<void *>(key)};
    const int rc = change(db->writer, &k);
    if (rc == MDB_NOTFOUND) {
        if (ownTransaction)
            KvEngine::rollback(db);
        return KvEngine::NotFound;
    }
    if (rc != MDB_SUCCESS) {
        KvEngine::rollback(db);
        return answer(rc, db->environment->path, db->environment->env);
    }
    return ownTransaction ? KvEngine::commit(db) : KvEngine::Ok;
}

} // namespace

int KvEngine::store(Database *db, const void *key, int keyLength, const void *data, qint64 dataLength)
{
    if (!db || keyLength < 0 || dataLength < 0)
        return Invalid;
    return changeKey(db, key, keyLength, [db, data, dataLength](MDB_txn *txn, MDB_val *k) {
        MDB_val v{size_t(dataLength), const_cast<void *>(data)};
        return mdb_put(txn, db->environment->dbi, k, &v, 0);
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
    const int rc = db->reader ? mdb_txn_renew(db->reader)
                              : mdb_txn_begin(db->environment->env, nullptr, MDB_RDONLY, &db->reader);
    if (rc != MDB_SUCCESS) {
        if (db->reader) {
            mdb_txn_abort(db->reader);
            db->reader = nullptr;
        }
        return answer(rc, db->environment->path, db->environment->env);
    }
    *txn = db->reader;
    return KvEngine::Ok;
}

void endRead(KvEngine::Database *db, MDB_txn *txn)
{
    if (txn == db->reader)
        mdb_txn_reset(db->reader);
}

// Runs a lookup in the open write transaction or in the handle's reader.
template <typename Use>
int lookUp(KvEngine::Database *db, const void *key, int keyLength, Use use)
{
    if (!db || keyLength < 0)
        return KvEngine::Invalid;
    if (!key || keyLength == 0)
        return KvEngine::Empty;
    MDB_txn *txn = nullptr;
    if (const int rc = readTransaction(db, &txn); rc != KvEngine::Ok)
        return rc;
    MDB_val k{size_t(keyLength), const_cast<void *>(key)};
    MDB_val v{0, nullptr};
    int result = answer(mdb_get(txn, db->environment->dbi, &k, &v), db->environment->path);
    if (result == KvEngine::Ok)
        result = use(v);
    endRead(db, txn);
    return result;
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
    if (own.reader)
        mdb_txn_abort(own.reader);
    return result;
}

int KvEngine::remove(Database *db, const void *key, int keyLength)
{
    if (!db || keyLength < 0)
        return Invalid;
    return changeKey(db, key, keyLength,
                     [db](MDB_txn *txn, MDB_val *k) { return mdb_del(txn, db->environment->dbi, k, nullptr); });
}

int KvEngine::walkPrefix(Database *db, const void *prefix, int prefixLength, Visitor visitor, void *userData)
{
    if (!db || prefixLength < 0 || (prefixLength > 0 && !prefix) || !visitor)
        return Invalid;
    MDB_txn *txn = nullptr;
    if (const int rc = readTransaction(db, &txn); rc != Ok)
        return rc;
    MDB_cursor *cursor = nullptr;
    int rc = mdb_cursor_open(txn, db->environment->dbi, &cursor);
    if (rc != MDB_SUCCESS) {
        endRead(db, txn);
        return answer(rc, db->environment->path, db->environment->env);
    }
    MDB_val k{size_t(prefixLength), const_cast<void *>(prefix)};
    MDB_val v{0, nullptr};
    int result = Ok;
    for (rc = mdb_cursor_get(cursor, &k, &v, prefixLength > 0 ? MDB_SET_RANGE : MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
        if (k.mv_size < size_t(prefixLength) || std::memcmp(k.mv_data, prefix, size_t(prefixLength)) != 0)
            break;
        result = visitor(k.mv_data, int(k.mv_size), v.mv_data, qint64(v.mv_size), userData);
        if (result != Ok)
            break;
    }
    if (result == Ok && rc != MDB_SUCCESS && rc != MDB_NOTFOUND)
        result = answer(rc, db->environment->path, db->environment->env);
    mdb_cursor_close(cursor);
    endRead(db, txn);
    return result;
}

int KvEngine::commit(Database *db)
{
    if (!db)
        return Invalid;
    if (!db->writer)
        return Ok;
    // LMDB frees the transaction whether or not the commit succeeds.
    const int rc = mdb_txn_commit(db->writer);
    db->writer = nullptr;
    return answer(rc, db->environment->path, db->environment->env);
}

void KvEngine::retire(Database *db)
{
    if (!db)
        return;
    QMutexLocker lock(&environmentsMutex);
    Environment *e = db->environment;
    if (!e->own && environments().value(e->path) == e) {
        environments().remove(e->path);
        // Freed by its last handle's close, which must not remove a newer
        // environment of the path from the map.
        e->own = true;
    }
}

int KvEngine::rollback(Database *db)
{
    if (!db)
        return Invalid;
    if (db->writer) {
        mdb_txn_abort(db->writer);
        db->writer = nullptr;
    }
    return Ok;
}

int KvEngine::maxKeyLength(Database *db)
{
    return db ? mdb_env_get_maxkeysize(db->environment->env) : 0;
}

qint64 KvEngine::mapSize(Database *db)
{
    if (!db)
        return 0;
    MDB_envinfo info{};
    return mdb_env_info(db->environment->env, &info) == MDB_SUCCESS ? qint64(info.me_mapsize) : 0;
}
