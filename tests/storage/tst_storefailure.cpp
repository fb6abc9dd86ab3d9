// Both file stores against every cause of a refused write that goes away by
// itself (no room in bytes or inodes, a quota, a full file system that
// copies on write, a read-only mount, no access, too few descriptors): each
// is answered with a code that callers wait out, never a final refusal, and
// the same request succeeds once the cause is gone. A file that is not a
// store, or that its engine finds corrupt, is set aside and the store goes
// on with a new one. Runs in a mount namespace of its own, on small file
// systems made for the run and emptied after each row.
#include "kvengine.h"
#include "kvlockfolder.h"
#include "roomwait.h"
#include "sqlstorage.h"
#include "startedstore.h"
#include "storageprovider.h"
#include "storecauses.h"
#include "storefailure.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"
#include "unqlitestorage.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>
#include <optional>

#include <lmdb.h>
#include <sqlite3.h>

#include <linux/capability.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// CopyOnWrite: no room on a file system that takes new room at every
// write, also of a page it holds already (btrfs).
enum class Cause { Bytes, Inodes, Quota, CopyOnWrite, ReadOnly, NoAccess, Descriptors };
// KvEarlier: a key/value store that an earlier run left, its lock file
// beside it, opened once the cause is there.
enum class Operation { KvOpen, KvWrite, KvEarlier, SqlOpen, SqlInsert };

constexpr int kDeadlineMs = 10000;

using StoreCauses::run;

// The calling thread's effective capabilities without (or with again) the
// right to override file modes; threads started meanwhile inherit the set.
bool overrideFileModes(bool allowed)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        if (allowed)
            data[CAP_TO_INDEX(cap)].effective |= CAP_TO_MASK(cap);
        else
            data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The lowest descriptor number that is free: a limit there leaves none.
int lowestFreeDescriptor()
{
    int fd = 0;
    while (::fcntl(fd, F_GETFD) != -1)
        ++fd;
    return fd;
}

// The btrfs file systems the rows share, one with a quota group and one
// without: each is made at its first use and stays mounted outside the
// stores' folder for the run; a row binds a folder of its own there over
// the stores' folder and leaves nothing on it. Mounts on the first call of
// its kind; its mount point, or empty with why not in *problem.
struct SharedBtrfs
{
    QString point;
    QString problem;
    bool tried = false;
};
SharedBtrfs g_btrfs[2];

QString sharedBtrfs(bool quota, QString *problem)
{
    SharedBtrfs &disk = g_btrfs[quota ? 1 : 0];
    if (!std::exchange(disk.tried, true)) {
        // The image lies outside the small file system, sparse.
        const QString point = qEnvironmentVariable("TMPDIR", QStringLiteral("/tmp"))
            + (quota ? QStringLiteral("/btrfs-quota") : QStringLiteral("/btrfs"));
        if (!QDir().mkpath(point))
            disk.problem = QStringLiteral("no folder %1").arg(point);
        else
            disk.problem = StoreCauses::mountBtrfsWithQuota(point + QStringLiteral(".img"), 128 * 1024 * 1024, point,
                                                            quota ? 4 * 1024 * 1024 : 0);
        if (disk.problem.isEmpty())
            disk.point = point;
    }
    *problem = disk.problem;
    return disk.point;
}

// One cause, imposed on the stores' folder and lifted again.
class Imposed
{
public:
    Imposed(Cause cause, QString folder, QString disk)
        : m_cause(cause), m_folder(std::move(folder)), m_disk(std::move(disk))
    {
    }
    ~Imposed()
    {
        lift();
        if (m_btrfsBound) {
            const QByteArray folder = QFile::encodeName(m_folder);
            if (::umount2(folder.constData(), 0) != 0)
                ::umount2(folder.constData(), MNT_DETACH);
            // Emptied, and the room counted free again (its quota too) for
            // the next row.
            QDir(m_btrfsRow).removeRecursively();
            const int fd = ::open(QFile::encodeName(m_btrfsRow.section(QLatin1Char('/'), 0, -2)).constData(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                ::syncfs(fd);
                ::close(fd);
            }
        }
    }

    // Before the stores start: their threads take the calling thread's
    // capabilities with them, and a quota needs a file system that keeps
    // one (a btrfs quota group, which binds root too). Empty, or why not.
    QString prepare()
    {
        if (m_cause == Cause::NoAccess)
            return overrideFileModes(false) ? QString() : QStringLiteral("capabilities cannot be changed");
        if (m_cause != Cause::Quota && m_cause != Cause::CopyOnWrite)
            return QString();
        QString problem;
        const QString disk = sharedBtrfs(m_cause == Cause::Quota, &problem);
        if (disk.isEmpty())
            return problem;
        m_btrfsRow = disk + QStringLiteral("/row");
        QDir(m_btrfsRow).removeRecursively();
        if (!QDir().mkpath(m_btrfsRow))
            return QStringLiteral("no folder %1").arg(m_btrfsRow);
        if (::mount(QFile::encodeName(m_btrfsRow).constData(), QFile::encodeName(m_folder).constData(), nullptr,
                    MS_BIND, nullptr)
            != 0)
            return QStringLiteral("%1 cannot be bound: %2").arg(m_btrfsRow, QString::fromLocal8Bit(strerror(errno)));
        m_btrfsBound = true;
        return QString();
    }
    bool impose()
    {
        m_on = true;
        switch (m_cause) {
        case Cause::Bytes:
            return TestSupport::fillFileSystem(m_disk + QStringLiteral("/filler"), m_disk);
        case Cause::Quota:
        case Cause::CopyOnWrite:
            // The quota, or without one the end of the room.
            return StoreCauses::fillQuota(m_folder + QStringLiteral("/filler"), m_folder,
                                          m_cause == Cause::Quota ? "quota" : "No space left");
        case Cause::Inodes:
            return StoreCauses::takeInodes(m_disk + QStringLiteral("/inodes"));
        case Cause::ReadOnly:
            return StoreCauses::bindReadOnly(m_folder);
        case Cause::NoAccess:
            return QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        case Cause::Descriptors: {
            ::getrlimit(RLIMIT_NOFILE, &m_limit);
            struct rlimit low = m_limit;
            low.rlim_cur = rlim_t(lowestFreeDescriptor());
            return ::setrlimit(RLIMIT_NOFILE, &low) == 0;
        }
        }
        return false;
    }
    void lift()
    {
        if (!std::exchange(m_on, false)) {
            if (m_cause == Cause::NoAccess)
                overrideFileModes(true);
            return;
        }
        switch (m_cause) {
        case Cause::Bytes:
            QFile::remove(m_disk + QStringLiteral("/filler"));
            break;
        case Cause::Quota:
        case Cause::CopyOnWrite:
            StoreCauses::emptyQuota(m_folder + QStringLiteral("/filler"), m_folder);
            break;
        case Cause::Inodes:
            QDir(m_disk + QStringLiteral("/inodes")).removeRecursively();
            break;
        case Cause::ReadOnly:
            run(QStringLiteral("umount"), {m_folder});
            break;
        case Cause::NoAccess:
            QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            overrideFileModes(true);
            break;
        case Cause::Descriptors:
            ::setrlimit(RLIMIT_NOFILE, &m_limit);
            break;
        }
    }

private:
    Cause m_cause;
    QString m_folder;
    QString m_disk;
    bool m_on = false;
    struct rlimit m_limit{};
    // The row's folder on a shared btrfs, bound over the stores' folder.
    QString m_btrfsRow;
    bool m_btrfsBound = false;
};

// A key/value store as a run before left it: data file and lock file made
// by LMDB itself (a lock file sized, not filled), a key written.
bool makeEarlierStore(const QString &path)
{
    MDB_env *env = nullptr;
    if (mdb_env_create(&env) != MDB_SUCCESS)
        return false;
    MDB_txn *txn = nullptr;
    MDB_dbi dbi = 0;
    MDB_val key{7, const_cast<char *>("earlier")};
    MDB_val value{5, const_cast<char *>("value")};
    const bool made = mdb_env_open(env, QFile::encodeName(path).constData(), MDB_NOSUBDIR, 0600) == MDB_SUCCESS
        && mdb_txn_begin(env, nullptr, 0, &txn) == MDB_SUCCESS && mdb_dbi_open(txn, nullptr, 0, &dbi) == MDB_SUCCESS
        && mdb_put(txn, dbi, &key, &value, 0) == MDB_SUCCESS && mdb_txn_commit(txn) == MDB_SUCCESS;
    mdb_env_close(env);
    return made;
}

QVariantMap createTable()
{
    return {{"statement", "create"},
            {"table", "rows"},
            {"rows", QVariantMap{{"k", QVariantMap{{"type", "INTEGER"}, {"key", true}}},
                                 {"v", QVariantMap{{"type", "TEXT"}}}}}};
}

QVariantMap insertRow(int key, const QString &value = QStringLiteral("x"))
{
    return {{"statement", "insert"},
            {"table", "rows"},
            {"answer", true},
            {"rows", QVariantList{QVariantMap{{"k", key}, {"v", value}}}}};
}

int rowCount(StorageProvider *store)
{
    return int(store->readSync(QString(), {}, QVariantMap{{"statement", "select"}, {"table", "rows"}}).toList().size());
}

// The code a write to store is answered with; 0 for a plain success.
int answerOf(StorageProvider *store, const std::function<void(QObject *, StorageErrorCallback)> &request)
{
    QObject context;
    int code = 0;
    bool answered = false;
    request(&context, [&](const int &c) {
        code = c;
        answered = true;
    });
    // A write without failure answers nothing: a read behind it is
    // answered after it, and the write's answer, if any, is on its way.
    store->readSync(QStringLiteral("barrier"), {}, QVariantMap{{"statement", "select"}, {"table", "rows"}});
    (void)QTest::qWaitFor([&] { return answered; }, 200);
    return code;
}

// A file system mounted on a folder for as long as it lives.
class Mounted
{
public:
    // mount with arguments, the folder last; made when missing.
    Mounted(const QString &folder, const QStringList &arguments)
        : m_folder(folder)
    {
        QDir().mkpath(folder);
        m_on = run(QStringLiteral("mount"), arguments + QStringList{folder});
    }
    ~Mounted()
    {
        if (m_on)
            run(QStringLiteral("umount"), {QStringLiteral("-l"), m_folder});
    }
    Q_DISABLE_COPY_MOVE(Mounted)
    bool on() const { return m_on; }

private:
    QString m_folder;
    bool m_on = false;
};

Mounted *memoryAt(const QString &folder, const QString &mode)
{
    return new Mounted(folder, {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                QStringLiteral("size=4m,mode=%1").arg(mode), QStringLiteral("zvx-memory")});
}

// A folder made by another user, with the mode given.
bool madeByAnother(const QString &folder, mode_t mode)
{
    const QByteArray name = QFile::encodeName(folder);
    return ::mkdir(name.constData(), mode) == 0 && ::chmod(name.constData(), mode) == 0
        && ::chown(name.constData(), 12345, 12345) == 0;
}

// Until the coarse clock, which gives files their change times, has passed
// the file's change time: a change from then on moves it.
bool pastChangeOf(const QString &path)
{
    return QTest::qWaitFor([&] {
        struct stat file{};
        struct timespec now{};
        return ::stat(QFile::encodeName(path).constData(), &file) == 0
            && ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0
            && (now.tv_sec > file.st_ctim.tv_sec
                || (now.tv_sec == file.st_ctim.tv_sec && now.tv_nsec > file.st_ctim.tv_nsec));
    }, kDeadlineMs);
}

// The notes of files closed cleanly in the folder kept in memory.
QStringList notesIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.whole")}, QDir::Files);
}


// What the disk of the stores' folder shows when a failure is told apart.
enum class Disk { Room, Full, ReserveOnly, ReadOnly, NoInodes };

// This process's POSIX locks on the file, as the kernel lists them.
int posixLocksOn(const QString &file)
{
    struct stat info{};
    if (::stat(QFile::encodeName(file).constData(), &info) != 0)
        return -1;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return -1;
    // "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
    const QByteArray inode = ':' + QByteArray::number(qulonglong(info.st_ino)) + ' ';
    const QByteArray pid = ' ' + QByteArray::number(::getpid()) + ' ';
    int held = 0;
    for (const QByteArray &line : locks.readAll().split('\n')) {
        if (line.contains("POSIX") && line.contains(pid) && line.contains(inode))
            ++held;
    }
    return held;
}

} // namespace

Q_DECLARE_METATYPE(StoreFailure::Engine)
Q_DECLARE_METATYPE(StoreFailure::Cause)
Q_DECLARE_METATYPE(Disk)

class TestStoreFailure : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void everyCodeHasOneCause_data();
    void everyCodeHasOneCause();
    void aProbeLeavesTheLocksOnTheFile();
    void causesThatGoAwayAreWaitedFor_data();
    void causesThatGoAwayAreWaitedFor();
    void causesOnBtrfsThatGoAwayAreWaitedFor_data();
    void causesOnBtrfsThatGoAwayAreWaitedFor();
    void aDamagedFileIsSetAside_data();
    void aDamagedFileIsSetAside();
    void aSetAsideNeverReplacesAnEarlierOne();
    void junkInTheDataPagesNeverEndsTheProcess();
    void aFileDamagedWhileOpenIsSetAside_data();
    void aFileDamagedWhileOpenIsSetAside();
    void aConstraintIsFinal();
    void roomInsideTheReserveEndsAWait();
    void writesAtTheQuotaNeverLeaveAStoreUnusable();
    void readersOnAFullDiskTakeNoRoom_data();
    void readersOnAFullDiskTakeNoRoom();
    void aLockFileInMemoryIsSharedAndGoesWithItsLastUser();
    void aLockFolderTakenByAnotherUserIsPassedBy_data();
    void aLockFolderTakenByAnotherUserIsPassedBy();
    void processesWithOtherRuntimeFoldersShareALockFile();
    void aNoteIsLeftOnlyForAFileKnownWhole_data();
    void aNoteIsLeftOnlyForAFileKnownWhole();

private:
    // The body of both tables of causes that go away.
    void waitsForACauseThatGoesAway();
    QString m_disk;
    QString m_folder;
    bool m_mounted = false;
    // What the small file system has free when new: each row begins with it.
    struct Free
    {
        qint64 bytes = -1;
        qint64 inodes = -1;
        bool operator==(const Free &other) const { return bytes == other.bytes && inodes == other.inodes; }
    };
    Free m_new;
};

namespace {

// The free bytes and inodes of the file system of folder.
bool freeOn(const QString &folder, qint64 *bytes, qint64 *inodes)
{
    struct statvfs disk{};
    if (::statvfs(QFile::encodeName(folder).constData(), &disk) != 0)
        return false;
    *bytes = qint64(disk.f_bfree) * qint64(disk.f_frsize);
    *inodes = qint64(disk.f_ffree);
    return true;
}

// The mount points below folder (not folder itself), the latest first, as
// this process's mount table lists them.
QStringList mountsBelow(const QString &folder)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the
    // fifth field, with blanks and the like written as octal escapes.
    static const QRegularExpression escape(QStringLiteral("\\\\([0-7]{3})"));
    const QString prefix = folder + QLatin1Char('/');
    QStringList below;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        QString point = QFile::decodeName(fields.at(4));
        for (QRegularExpressionMatch m = escape.match(point); m.hasMatch(); m = escape.match(point))
            point.replace(m.capturedStart(), m.capturedLength(), QChar(m.captured(1).toInt(nullptr, 8)));
        if (point.startsWith(prefix))
            below.prepend(point);
    }
    return below;
}

} // namespace

void TestStoreFailure::initTestCase()
{
    if (!TestSupport::insideOwnMountNamespace())
        QSKIP("needs a mount namespace of its own for small file systems");
    if (::geteuid() != 0)
        QSKIP("imposes its causes as root");
    m_disk = qEnvironmentVariable("PROGRAMDATA");
    QVERIFY(!m_disk.isEmpty());
    RoomWait::setProbeInterval(50);
    // One small file system for the whole run, emptied after each row: a row
    // costs what its check costs, not a mount and an unmount. Few inodes, so
    // that a row can take them all; bytes to spare.
    QVERIFY(run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=8m,nr_inodes=256,mode=700"),
                                          QStringLiteral("zvx-store-causes"), m_disk}));
    m_mounted = true;
    QVERIFY(freeOn(m_disk, &m_new.bytes, &m_new.inodes));
}

void TestStoreFailure::cleanupTestCase()
{
    for (const SharedBtrfs &disk : g_btrfs) {
        if (!disk.point.isEmpty())
            run(QStringLiteral("umount"), {disk.point});
    }
    if (m_mounted)
        run(QStringLiteral("umount"), {QStringLiteral("-l"), m_disk});
    m_mounted = false;
}

void TestStoreFailure::init()
{
    // Every row begins on the file system as it was new: all its room and
    // inodes free. A loop device lets go of its image soon after its unmount.
    Free now;
    const bool asNew = QTest::qWaitFor([&] { return freeOn(m_disk, &now.bytes, &now.inodes) && now == m_new; },
                                       kDeadlineMs);
    QVERIFY2(asNew, qPrintable(QStringLiteral("%1 bytes and %2 inodes free, %3 and %4 when new")
                                   .arg(now.bytes).arg(now.inodes).arg(m_new.bytes).arg(m_new.inodes)));
    SystemHelper::initConfigurationBasePath();
    m_folder = SystemHelper::configurationBasePath();
    QVERIFY(QDir(m_folder).exists());
}

void TestStoreFailure::cleanup()
{
    // What a row that ended early left mounted over the stores' folder goes
    // first, then everything the row left on the disk.
    for (const QString &point : mountsBelow(m_disk))
        run(QStringLiteral("umount"), {QStringLiteral("-l"), point});
    QDir disk(m_disk);
    const QStringList left =
        disk.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString &name : left) {
        const QString path = disk.filePath(name);
        if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
    QFile::setPermissions(m_disk, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Every engine code and errno against its cause, with what the disk shows
// where the code alone does not tell: whether the cause heals, and that the
// code stores answer for it stands for it alone.
void TestStoreFailure::everyCodeHasOneCause_data()
{
    using StoreFailure::Cause;
    using StoreFailure::Engine;
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("systemErrno");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("oldSnapshotHeld");
    QTest::addColumn<Disk>("disk");
    QTest::addColumn<Cause>("cause");
    QTest::addColumn<bool>("reading");
    struct Row
    {
        const char *name;
        Engine engine;
        int code;
        int systemErrno;
        const char *message;
        bool held;
        Disk disk;
        Cause cause;
        // What failed only read the file.
        bool reading = false;
    };
    // A fault of the disk where root still has room in its reserve: a
    // fault for a process that may use it, no room for one that may not.
    const Cause reserveFault = StoreFailure::usesReserve() ? Cause::Other : Cause::NoRoom;
    const Row rows[] = {
        {"errno 0", Engine::System, 0, 0, "", false, Disk::Room, Cause::None},
        {"ENOSPC", Engine::System, ENOSPC, 0, "", false, Disk::Room, Cause::NoRoom},
        {"EDQUOT", Engine::System, EDQUOT, 0, "", false, Disk::Room, Cause::NoRoom},
        {"EROFS", Engine::System, EROFS, 0, "", false, Disk::Room, Cause::NoAccess},
        {"EACCES", Engine::System, EACCES, 0, "", false, Disk::Room, Cause::NoAccess},
        {"EPERM", Engine::System, EPERM, 0, "", false, Disk::Room, Cause::NoAccess},
        {"EMFILE", Engine::System, EMFILE, 0, "", false, Disk::Room, Cause::NoDescriptors},
        {"ENFILE", Engine::System, ENFILE, 0, "", false, Disk::Room, Cause::NoDescriptors},
        {"EBUSY", Engine::System, EBUSY, 0, "", false, Disk::Room, Cause::Locked},
        {"EAGAIN", Engine::System, EAGAIN, 0, "", false, Disk::Room, Cause::Locked},
        {"EISDIR", Engine::System, EISDIR, 0, "", false, Disk::Room, Cause::Other},
        {"ELOOP", Engine::System, ELOOP, 0, "", false, Disk::Room, Cause::Other},
        {"ENOTDIR", Engine::System, ENOTDIR, 0, "", false, Disk::Room, Cause::Other},
        {"ENOENT", Engine::System, ENOENT, 0, "", false, Disk::Room, Cause::Other},
        {"ENOMEM", Engine::System, ENOMEM, 0, "", false, Disk::Room, Cause::Other},
        {"EINVAL", Engine::System, EINVAL, 0, "", false, Disk::Room, Cause::Other},
        {"EIO, a disk with room", Engine::System, EIO, 0, "", false, Disk::Room, Cause::Other},
        {"EIO, a full disk", Engine::System, EIO, 0, "", false, Disk::Full, Cause::NoRoom},
        {"EIO, room only in root's reserve", Engine::System, EIO, 0, "", false, Disk::ReserveOnly, reserveFault},
        {"EIO, no free inode", Engine::System, EIO, 0, "", false, Disk::NoInodes, Cause::NoRoom},
        {"LMDB: ENOSPC", Engine::Lmdb, ENOSPC, 0, "", false, Disk::Room, Cause::NoRoom},
        {"LMDB: EIO, a full disk", Engine::Lmdb, EIO, 0, "", false, Disk::Full, Cause::NoRoom},
        {"LMDB: EIO, a disk with room", Engine::Lmdb, EIO, 0, "", false, Disk::Room, Cause::Other},
        {"LMDB: EACCES", Engine::Lmdb, EACCES, 0, "", false, Disk::Room, Cause::NoAccess},
        {"LMDB: EAGAIN", Engine::Lmdb, EAGAIN, 0, "", false, Disk::Room, Cause::Locked},
        {"MDB_MAP_FULL", Engine::Lmdb, MDB_MAP_FULL, 0, "", false, Disk::Room, Cause::MapFull},
        {"MDB_MAP_FULL, a full disk", Engine::Lmdb, MDB_MAP_FULL, 0, "", false, Disk::Full, Cause::MapFull},
        {"MDB_MAP_FULL, an old read held", Engine::Lmdb, MDB_MAP_FULL, 0, "", true, Disk::Room, Cause::Locked},
        {"MDB_TXN_FULL", Engine::Lmdb, MDB_TXN_FULL, 0, "", false, Disk::Room, Cause::MapFull},
        {"MDB_READERS_FULL", Engine::Lmdb, MDB_READERS_FULL, 0, "", false, Disk::Room, Cause::Locked},
        {"MDB_CORRUPTED", Engine::Lmdb, MDB_CORRUPTED, 0, "", false, Disk::Room, Cause::Damaged},
        {"MDB_PAGE_NOTFOUND", Engine::Lmdb, MDB_PAGE_NOTFOUND, 0, "", false, Disk::Room, Cause::Damaged},
        {"MDB_INVALID", Engine::Lmdb, MDB_INVALID, 0, "", false, Disk::Room, Cause::Damaged},
        {"MDB_VERSION_MISMATCH", Engine::Lmdb, MDB_VERSION_MISMATCH, 0, "", false, Disk::Room, Cause::Damaged},
        {"MDB_PANIC", Engine::Lmdb, MDB_PANIC, 0, "", false, Disk::Room, Cause::Other},
        {"MDB_BAD_TXN", Engine::Lmdb, MDB_BAD_TXN, 0, "", false, Disk::Room, Cause::Other},
        {"MDB_MAP_RESIZED", Engine::Lmdb, MDB_MAP_RESIZED, 0, "", false, Disk::Room, Cause::Other},
        {"SQLITE_OK", Engine::Sqlite, SQLITE_OK, 0, "", false, Disk::Room, Cause::None},
        {"SQLITE_FULL", Engine::Sqlite, SQLITE_FULL, 0, "", false, Disk::Room, Cause::NoRoom},
        {"SQLITE_CORRUPT", Engine::Sqlite, SQLITE_CORRUPT, 0, "", false, Disk::Room, Cause::Damaged},
        {"SQLITE_NOTADB", Engine::Sqlite, SQLITE_NOTADB, 0, "", false, Disk::Room, Cause::Damaged},
        {"SQLITE_IOERR_CORRUPTFS", Engine::Sqlite, SQLITE_IOERR_CORRUPTFS, 0, "", false, Disk::Room, Cause::Damaged},
        {"SQLITE_READONLY", Engine::Sqlite, SQLITE_READONLY, 0, "", false, Disk::Room, Cause::NoAccess},
        {"SQLITE_READONLY_DIRECTORY", Engine::Sqlite, SQLITE_READONLY_DIRECTORY, 0, "", false, Disk::Room,
         Cause::NoAccess},
        {"SQLITE_PERM", Engine::Sqlite, SQLITE_PERM, 0, "", false, Disk::Room, Cause::NoAccess},
        {"SQLITE_BUSY", Engine::Sqlite, SQLITE_BUSY, 0, "", false, Disk::Room, Cause::Locked},
        {"SQLITE_BUSY_SNAPSHOT", Engine::Sqlite, SQLITE_BUSY_SNAPSHOT, 0, "", false, Disk::Room, Cause::Locked},
        {"SQLITE_LOCKED", Engine::Sqlite, SQLITE_LOCKED, 0, "", false, Disk::Room, Cause::Locked},
        {"SQLITE_PROTOCOL", Engine::Sqlite, SQLITE_PROTOCOL, 0, "", false, Disk::Room, Cause::Locked},
        {"SQLITE_IOERR_NOMEM", Engine::Sqlite, SQLITE_IOERR_NOMEM, ENOSPC, "", false, Disk::Room, Cause::Other},
        {"SQLITE_IOERR_WRITE, ENOSPC", Engine::Sqlite, SQLITE_IOERR_WRITE, ENOSPC, "", false, Disk::Room,
         Cause::NoRoom},
        {"SQLITE_IOERR_WRITE, EDQUOT", Engine::Sqlite, SQLITE_IOERR_WRITE, EDQUOT, "", false, Disk::Room,
         Cause::NoRoom},
        {"SQLITE_IOERR_WRITE, EIO on a full disk", Engine::Sqlite, SQLITE_IOERR_WRITE, EIO, "", false, Disk::Full,
         Cause::NoRoom},
        {"SQLITE_IOERR_WRITE, EIO on a disk with room", Engine::Sqlite, SQLITE_IOERR_WRITE, EIO, "", false,
         Disk::Room, Cause::Other},
        {"SQLITE_CANTOPEN, EMFILE", Engine::Sqlite, SQLITE_CANTOPEN, EMFILE, "", false, Disk::Room,
         Cause::NoDescriptors},
        {"SQLITE_CANTOPEN, EISDIR", Engine::Sqlite, SQLITE_CANTOPEN, EISDIR, "", false, Disk::Room, Cause::Other},
        {"SQLITE_CANTOPEN, ELOOP", Engine::Sqlite, SQLITE_CANTOPEN, ELOOP, "", false, Disk::Room, Cause::Other},
        {"SQLITE_CANTOPEN, ENOENT, a disk with room", Engine::Sqlite, SQLITE_CANTOPEN, ENOENT, "", false,
         Disk::Room, Cause::Other},
        {"SQLITE_CANTOPEN, ENOENT, a read-only folder", Engine::Sqlite, SQLITE_CANTOPEN, ENOENT, "", false,
         Disk::ReadOnly, Cause::NoAccess},
        {"SQLITE_CANTOPEN, ENOENT, no free inode", Engine::Sqlite, SQLITE_CANTOPEN, ENOENT, "", false,
         Disk::NoInodes, Cause::NoRoom},
        {"SQLITE_IOERR_WRITE, EBADF, a full disk", Engine::Sqlite, SQLITE_IOERR_WRITE, EBADF, "", false, Disk::Full,
         Cause::NoRoom},
        {"SQLITE_CONSTRAINT", Engine::Sqlite, SQLITE_CONSTRAINT, 0, "UNIQUE constraint failed", false, Disk::Room,
         Cause::Other},
        {"SQLITE_CONSTRAINT, raised as a full disk", Engine::Sqlite, SQLITE_CONSTRAINT_TRIGGER, 0,
         "database or disk is full", false, Disk::Room, Cause::NoRoom},
        {"SQLITE_ERROR", Engine::Sqlite, SQLITE_ERROR, 0, "no such table: rows", false, Disk::Room, Cause::Other},
        {"SQLITE_NOMEM", Engine::Sqlite, SQLITE_NOMEM, 0, "", false, Disk::Room, Cause::Other},
        // A request that waited its time for the store: it answers later.
        {"ETIMEDOUT", Engine::System, ETIMEDOUT, 0, "", false, Disk::Room, Cause::TimedOut},
        {"ETIMEDOUT, a full disk", Engine::System, ETIMEDOUT, 0, "", false, Disk::Full, Cause::TimedOut},
        // A read needs no room: its EIO or short read is a fault of the disk
        // or the file, whatever room there is. Writes and journals ask.
        {"EIO on a read, a full disk", Engine::System, EIO, 0, "", false, Disk::Full, Cause::Other, true},
        {"EIO on a read, no free inode", Engine::System, EIO, 0, "", false, Disk::NoInodes, Cause::Other, true},
        {"LMDB: EIO on a read, a full disk", Engine::Lmdb, EIO, 0, "", false, Disk::Full, Cause::Other, true},
        {"SQLITE_IOERR_READ, EIO on a full disk", Engine::Sqlite, SQLITE_IOERR_READ, EIO, "", false, Disk::Full,
         Cause::Other},
        {"SQLITE_IOERR_SHORT_READ, a full disk", Engine::Sqlite, SQLITE_IOERR_SHORT_READ, 0, "", false, Disk::Full,
         Cause::Other},
        {"SQLITE_IOERR_SHORT_READ, no free inode", Engine::Sqlite, SQLITE_IOERR_SHORT_READ, 0, "", false,
         Disk::NoInodes, Cause::Other},
        {"SQLITE_IOERR, EIO in a select on a full disk", Engine::Sqlite, SQLITE_IOERR, EIO, "", false, Disk::Full,
         Cause::Other, true},
        {"SQLITE_IOERR, no errno in a select on a full disk", Engine::Sqlite, SQLITE_IOERR, 0, "", false, Disk::Full,
         Cause::Other, true},
        {"SQLITE_IOERR, EIO in a write on a full disk", Engine::Sqlite, SQLITE_IOERR, EIO, "", false, Disk::Full,
         Cause::NoRoom},
        {"SQLITE_IOERR_FSYNC, EIO of the journal on a full disk", Engine::Sqlite, SQLITE_IOERR_FSYNC, EIO, "", false,
         Disk::Full, Cause::NoRoom},
    };
    for (const Row &row : rows)
        QTest::newRow(row.name) << row.engine << row.code << row.systemErrno << QString::fromLatin1(row.message)
                                << row.held << row.disk << row.cause << row.reading;
}

void TestStoreFailure::everyCodeHasOneCause()
{
    using StoreFailure::Cause;
    QFETCH(StoreFailure::Engine, engine);
    QFETCH(int, code);
    QFETCH(int, systemErrno);
    QFETCH(QString, message);
    QFETCH(bool, oldSnapshotHeld);
    QFETCH(Disk, disk);
    QFETCH(Cause, cause);
    QFETCH(bool, reading);
    const QString file = m_folder + QStringLiteral("/told.db");
    {
        QFile made(file);
        QVERIFY(made.open(QIODevice::WriteOnly));
    }
    std::optional<QScopeGuard<std::function<void()>>> undo;
    switch (disk) {
    case Disk::Room:
        break;
    case Disk::Full:
        QVERIFY(TestSupport::fillFileSystem(m_disk + QStringLiteral("/filler"), m_disk));
        break;
    case Disk::NoInodes:
        QVERIFY(StoreCauses::takeInodes(m_disk + QStringLiteral("/inodes")));
        break;
    case Disk::ReadOnly:
        QVERIFY(StoreCauses::bindReadOnly(m_folder));
        undo.emplace(std::function<void()>([this] { run(QStringLiteral("umount"), {m_folder}); }));
        break;
    case Disk::ReserveOnly: {
        const QString image = m_disk + QStringLiteral("/disk.img");
        if (const QString problem = StoreCauses::mountExt4WithReserve(image, 6 * 1024 * 1024, m_folder, 20);
            !problem.isEmpty())
            QSKIP(qPrintable(problem));
        undo.emplace(std::function<void()>([this] { run(QStringLiteral("umount"), {m_folder}); }));
        const QString filler = m_folder + QStringLiteral("/filler");
        QVERIFY(TestSupport::fillFileSystem(filler, m_folder));
        QVERIFY(run(QStringLiteral("truncate"), {QStringLiteral("-s"), QStringLiteral("-512K"), filler}));
        QVERIFY(run(QStringLiteral("sync"), {QStringLiteral("-f"), m_folder}));
        QCOMPARE(TestSupport::freeBytes(m_folder), 0);
        break;
    }
    }
    const StoreFailure::Failure failure{engine, code, systemErrno, file, message, oldSnapshotHeld, reading};
    const Cause told = StoreFailure::classify(failure);
    QCOMPARE(told, cause);
    QCOMPARE(StoreFailure::heals(told), cause == Cause::NoRoom || cause == Cause::NoAccess
                                            || cause == Cause::NoDescriptors || cause == Cause::Locked
                                            || cause == Cause::TimedOut);
    // The code stores answer stands for this cause alone, and callers ask
    // only it.
    const int answered = StoreFailure::code(told, 1);
    QCOMPARE(StoreFailure::ofCode(answered), cause);
    QCOMPARE(StorageProvider::mayHeal(answered), StoreFailure::heals(cause));
    QVERIFY(!StorageProvider::healingCause(answered).isEmpty());
    // Nothing of the probe is left beside the file.
    undo.reset();
    QFile::remove(m_disk + QStringLiteral("/filler"));
    QDir(m_disk + QStringLiteral("/inodes")).removeRecursively();
    QCOMPARE(QDir(m_folder).entryList({QStringLiteral(".zvx-*")}, QDir::Files | QDir::Hidden), QStringList());
}

// SQLite holds POSIX locks on its file: closing any descriptor of the file
// in this process would drop them all. Telling why a write failed looks
// beside the file, never opens it.
void TestStoreFailure::aProbeLeavesTheLocksOnTheFile()
{
    const QString file = m_folder + QStringLiteral("/locked.db");
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    {
        QFile journal(file + QStringLiteral("-journal"));
        QVERIFY(journal.open(QIODevice::WriteOnly));
    }
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    QCOMPARE(::fcntl(fd, F_SETLK, &lock), 0);
    QCOMPARE(posixLocksOn(file), 1);
    for (const int code : {SQLITE_CANTOPEN, SQLITE_IOERR_WRITE}) {
        for (const int systemErrno : {0, ENOENT, EBADF}) {
            QCOMPARE(StoreFailure::classify({StoreFailure::Engine::Sqlite, code, systemErrno, file, QString(), false}),
                     StoreFailure::Cause::Other);
            QCOMPARE(posixLocksOn(file), 1);
        }
    }
}

// The rows of the causes that go away; those on a btrfs image of their own
// (a quota, a full copy-on-write disk), the slow ones, or all the others.
static void causeRows(bool onBtrfs)
{
    QTest::addColumn<Cause>("cause");
    QTest::addColumn<Operation>("operation");
    // The code of the refused request; 0 where the cause leaves it alone.
    // A new store at the descriptor limit is not here: its thread needs
    // descriptors too, and new devices keep a reserve of them instead.
    QTest::addColumn<int>("code");
    const int full = StorageProvider::Full;
    const int blocked = StorageProvider::Blocked;
    const int few = StorageProvider::NoDescriptors;
    struct Row
    {
        const char *name;
        Cause cause;
        Operation operation;
        int code;
    };
    const Row rows[] = {
        {"bytes: a new key/value store", Cause::Bytes, Operation::KvOpen, full},
        {"bytes: a key/value write", Cause::Bytes, Operation::KvWrite, full},
        {"bytes: a key/value store of an earlier run", Cause::Bytes, Operation::KvEarlier, full},
        {"bytes: a new table store", Cause::Bytes, Operation::SqlOpen, full},
        {"bytes: a table insert", Cause::Bytes, Operation::SqlInsert, full},
        {"inodes: a new key/value store", Cause::Inodes, Operation::KvOpen, full},
        {"inodes: a key/value write", Cause::Inodes, Operation::KvWrite, 0},
        {"inodes: a new table store", Cause::Inodes, Operation::SqlOpen, full},
        {"inodes: a table insert", Cause::Inodes, Operation::SqlInsert, full},
        {"quota: a new key/value store", Cause::Quota, Operation::KvOpen, full},
        {"quota: a key/value write", Cause::Quota, Operation::KvWrite, full},
        {"quota: a key/value store of an earlier run", Cause::Quota, Operation::KvEarlier, full},
        {"quota: a new table store", Cause::Quota, Operation::SqlOpen, full},
        {"quota: a table insert", Cause::Quota, Operation::SqlInsert, full},
        {"full btrfs: a new key/value store", Cause::CopyOnWrite, Operation::KvOpen, full},
        {"full btrfs: a key/value write", Cause::CopyOnWrite, Operation::KvWrite, full},
        {"full btrfs: a key/value store of an earlier run", Cause::CopyOnWrite, Operation::KvEarlier, full},
        {"full btrfs: a new table store", Cause::CopyOnWrite, Operation::SqlOpen, full},
        {"full btrfs: a table insert", Cause::CopyOnWrite, Operation::SqlInsert, full},
        {"read-only: a new key/value store", Cause::ReadOnly, Operation::KvOpen, blocked},
        {"read-only: a key/value write", Cause::ReadOnly, Operation::KvWrite, 0},
        {"read-only: a new table store", Cause::ReadOnly, Operation::SqlOpen, blocked},
        {"read-only: a table insert", Cause::ReadOnly, Operation::SqlInsert, blocked},
        {"no access: a new key/value store", Cause::NoAccess, Operation::KvOpen, blocked},
        {"no access: a key/value write", Cause::NoAccess, Operation::KvWrite, 0},
        {"no access: a new table store", Cause::NoAccess, Operation::SqlOpen, blocked},
        {"no access: a table insert", Cause::NoAccess, Operation::SqlInsert, blocked},
        {"descriptors: a key/value write", Cause::Descriptors, Operation::KvWrite, 0},
        {"descriptors: a table insert", Cause::Descriptors, Operation::SqlInsert, few},
    };
    for (const Row &row : rows) {
        if ((row.cause == Cause::Quota || row.cause == Cause::CopyOnWrite) == onBtrfs)
            QTest::newRow(row.name) << row.cause << row.operation << row.code;
    }
}

void TestStoreFailure::causesThatGoAwayAreWaitedFor_data()
{
    causeRows(false);
}

void TestStoreFailure::causesThatGoAwayAreWaitedFor()
{
    waitsForACauseThatGoesAway();
}

// Apart from the others: these rows make and fill btrfs file systems, which
// takes a loaded machine long.
void TestStoreFailure::causesOnBtrfsThatGoAwayAreWaitedFor_data()
{
    causeRows(true);
}

void TestStoreFailure::causesOnBtrfsThatGoAwayAreWaitedFor()
{
    waitsForACauseThatGoesAway();
}

void TestStoreFailure::waitsForACauseThatGoesAway()
{
    QFETCH(Cause, cause);
    QFETCH(Operation, operation);
    QFETCH(int, code);
    Imposed imposed(cause, m_folder, m_disk);
    if (const QString problem = imposed.prepare(); !problem.isEmpty())
        QSKIP(qPrintable(problem));
    const bool kv = operation == Operation::KvOpen || operation == Operation::KvWrite || operation == Operation::KvEarlier;
    const Types::StorageProviderType type = kv ? Types::Unqlite : Types::Sql;
    std::unique_ptr<StorageProvider> store;
    if (operation == Operation::KvEarlier)
        QVERIFY(makeEarlierStore(StorageProvider::filesOf(type, QStringLiteral("new")).constFirst()));
    if (operation == Operation::KvWrite || operation == Operation::SqlInsert) {
        store = startedStore(type, QStringLiteral("open"));
        QVERIFY(store);
        if (!kv) {
            store->write(QString(), createTable(), nullptr, {});
            QCOMPARE(rowCount(store.get()), 0);
        }
    }
    QVERIFY(imposed.impose());
    if (!store) {
        store = startedStore(type, QStringLiteral("new"));
        QVERIFY(store);
        // Its table is asked for before its first row, as a table asks.
        if (!kv)
            store->write(QString(), createTable(), nullptr, {});
    }
    // A key/value write takes more room than a full disk leaves.
    const QByteArray value(
        kv && (cause == Cause::Bytes || cause == Cause::Quota || cause == Cause::CopyOnWrite) ? 1024 * 1024 : 16, 'v');
    const auto request = [&](QObject *context, StorageErrorCallback answered) {
        if (kv)
            store->write(QStringLiteral("key"), value, context, std::move(answered));
        else
            store->write(QString(), insertRow(1), context, std::move(answered));
    };
    const int refused = answerOf(store.get(), request);
    const int success = kv ? 0 : int(SqlStorage::Inserted);
    if (code == 0) {
        QCOMPARE(refused, success);
        return;
    }
    QCOMPARE(refused, code);
    QVERIFY(StorageProvider::mayHeal(refused));

    imposed.lift();
    QCOMPARE(answerOf(store.get(), request), success);
    if (kv)
        QCOMPARE(store->readSync(QStringLiteral("key")).toByteArray(), value);
    else
        QCOMPARE(rowCount(store.get()), 1);
    if (operation == Operation::KvEarlier)
        QCOMPARE(store->readSync(QStringLiteral("earlier")).toByteArray(), QByteArray("value"));
}

void TestStoreFailure::aDamagedFileIsSetAside_data()
{
    QTest::addColumn<Types::StorageProviderType>("type");
    // How the file is damaged, on a store that held data.
    QTest::addColumn<QString>("damage");
    // Closed cleanly, with the note that spares the next open its walk,
    // before the damage came.
    QTest::addColumn<bool>("noted");
    QTest::newRow("key/value: random bytes") << Types::Unqlite << QStringLiteral("random") << false;
    QTest::newRow("key/value: cut short") << Types::Unqlite << QStringLiteral("cut") << false;
    QTest::newRow("key/value: its pages overwritten") << Types::Unqlite << QStringLiteral("page") << false;
    QTest::newRow("key/value: random bytes after a clean close") << Types::Unqlite << QStringLiteral("random") << true;
    QTest::newRow("key/value: cut short after a clean close") << Types::Unqlite << QStringLiteral("cut") << true;
    QTest::newRow("key/value: its pages overwritten after a clean close")
        << Types::Unqlite << QStringLiteral("page") << true;
    QTest::newRow("table: random bytes") << Types::Sql << QStringLiteral("random") << false;
    QTest::newRow("table: its pages overwritten") << Types::Sql << QStringLiteral("page") << false;
}

void TestStoreFailure::aDamagedFileIsSetAside()
{
    QFETCH(Types::StorageProviderType, type);
    QFETCH(QString, damage);
    QFETCH(bool, noted);
    const bool kv = type == Types::Unqlite;
    const QString file = StorageProvider::filesOf(type, QStringLiteral("damaged")).constFirst();
    // The notes go to the runtime folder, in memory here: this test's own.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    std::unique_ptr<Mounted> memory;
    if (noted) {
        QVERIFY(!runtime.isEmpty());
        memory.reset(memoryAt(runtime, QStringLiteral("700")));
        QVERIFY(memory->on());
    }
    {
        auto store = startedStore(type, QStringLiteral("damaged"));
        QVERIFY(store);
        if (kv) {
            for (int i = 0; i < 200; ++i)
                store->write(QStringLiteral("key-%1").arg(i), QByteArray(300, char('a' + i % 26)), nullptr, {});
            QCOMPARE(store->readSync(QStringLiteral("key-199")).toByteArray(), QByteArray(300, char('a' + 199 % 26)));
        } else {
            store->write(QString(), createTable(), nullptr, {});
            for (int i = 0; i < 200; ++i)
                store->write(QString(), insertRow(i, QString(300, QLatin1Char('r'))), nullptr, {});
            QCOMPARE(rowCount(store.get()), 200);
        }
        QVERIFY(!store->setAside());
    }
    if (noted) {
        // A close within the clock tick of the last change leaves no note:
        // opened and closed until one does. While a handle may write, there
        // is none, so that a kill -9 leaves none either.
        const QString notes = runtime + QStringLiteral("/zorvex");
        QDeadlineTimer deadline(kDeadlineMs);
        while (notesIn(notes).isEmpty() && !deadline.hasExpired()) {
            KvEngine::Database *db = nullptr;
            QCOMPARE(KvEngine::open(&db, file, KvEngine::OpenReadWrite), int(KvEngine::Ok));
            QCOMPARE(notesIn(notes), QStringList());
            KvEngine::close(db);
        }
        QCOMPARE(notesIn(notes).size(), 1);
    }
    QFile data(file);
    QVERIFY(data.open(QIODevice::ReadWrite));
    const qint64 size = data.size();
    QVERIFY(size > 16 * 4096);
    QByteArray noise(4096, '\0');
    if (damage == QLatin1String("random")) {
        for (char &c : noise)
            c = char(std::rand());
        for (qint64 at = 0; at < size; at += noise.size())
            data.write(noise);
    } else if (damage == QLatin1String("cut")) {
        QVERIFY(data.resize(size / 2));
    } else {
        // Every page but the first ones (the engine's own header: the
        // file still opens) zeroed, so that the data's pages do not hold
        // together.
        QVERIFY(data.seek(2 * 4096));
        for (qint64 at = 2 * 4096; at < size; at += noise.size())
            data.write(noise);
    }
    const QByteArray damaged = [&] {
        data.seek(0);
        return data.readAll();
    }();
    data.close();

    auto store = startedStore(type, QStringLiteral("damaged"));
    QVERIFY(store);
    // Found at the start, or by the first statement that reads a page.
    if (kv) {
        QCOMPARE(store->readSync(QStringLiteral("key-1")), QVariant());
    } else {
        store->write(QString(), createTable(), nullptr, {});
        rowCount(store.get());
    }
    QVERIFY(store->setAside());
    const QStringList kept = QDir(m_folder).entryList({QStringLiteral("damaged.db.damaged-*")}, QDir::Files);
    QCOMPARE(kept.size(), 1);
    QFile keptFile(m_folder + QLatin1Char('/') + kept.constFirst());
    QVERIFY(keptFile.open(QIODevice::ReadOnly));
    QCOMPARE(keptFile.readAll(), damaged);

    // The store goes on with a new file, with the tables asked for before.
    if (kv) {
        store->write(QStringLiteral("new"), QByteArray("value"), nullptr, {});
        QCOMPARE(store->readSync(QStringLiteral("new")).toByteArray(), QByteArray("value"));
    } else {
        QCOMPARE(answerOf(store.get(), [&](QObject *context, StorageErrorCallback answered) {
                     store->write(QString(), insertRow(1), context, std::move(answered));
                 }),
                 int(SqlStorage::Inserted));
        QCOMPARE(rowCount(store.get()), 1);
    }
}

// However many were set aside in the same second, none is replaced: with
// every name taken the file stays where it is, and says so.
void TestStoreFailure::aSetAsideNeverReplacesAnEarlierOne()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("x.db"));
    const auto put = [](const QString &name, const QByteArray &bytes) {
        QFile f(name);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    QVERIFY(put(file, "the newest"));
    // The names of every second from this one until some seconds past the
    // clock once they are made: the call falls into one of them, also when
    // a busy machine makes them slowly.
    QStringList earlier;
    const QDateTime first = QDateTime::currentDateTimeUtc();
    for (QDateTime at = first; at <= QDateTime::currentDateTimeUtc().addSecs(3) && at < first.addSecs(600);
         at = at.addSecs(1)) {
        const QString stamp = at.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
        for (int n = 1; n < 100; ++n) {
            earlier << file
                           + (n == 1 ? QStringLiteral(".damaged-%1").arg(stamp)
                                     : QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n));
            QVERIFY(put(earlier.constLast(), earlier.constLast().toUtf8()));
        }
    }
    QString error;
    QCOMPARE(StoreFailure::setAside(file, {}, &error), QString());
    QVERIFY(!error.isEmpty());
    for (const QString &name : std::as_const(earlier)) {
        QFile f(name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), name.toUtf8());
    }
    QFile kept(file);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("the newest"));
}

// Junk over a key/value file's pages after its header: LMDB follows what
// the pages say, past the end of the file too, where a read is a SIGBUS.
// With every seed the store opens (on the file, or on a new one with the
// junk set aside) and reads and writes; the process lives.
void TestStoreFailure::junkInTheDataPagesNeverEndsTheProcess()
{
    const QString name = QStringLiteral("junkpages");
    const QString file = StorageProvider::filesOf(Types::Unqlite, name).constFirst();
    {
        auto store = startedStore(Types::Unqlite, name);
        QVERIFY(store);
        for (int i = 0; i < 100; ++i)
            store->write(QStringLiteral("key-%1").arg(i), QByteArray(i % 3 ? 300 : 9000, char('a' + i % 26)), nullptr, {});
        QCOMPARE(store->readSync(QStringLiteral("key-99")).toByteArray(), QByteArray(9000, char('a' + 99 % 26)));
    }
    QFile data(file);
    QVERIFY(data.open(QIODevice::ReadOnly));
    const QByteArray whole = data.readAll();
    data.close();
    QVERIFY(whole.size() > 8 * 4096);
    const QDir folder(m_folder);
    for (unsigned seed = 1; seed <= 16; ++seed) {
        for (const QString &left : folder.entryList({name + QStringLiteral(".db*")}, QDir::Files | QDir::System))
            QVERIFY(QFile::remove(folder.filePath(left)));
        std::srand(seed);
        QByteArray damaged = whole;
        for (qsizetype at = 2 * 4096; at < damaged.size(); ++at)
            damaged[at] = char(std::rand());
        QVERIFY(data.open(QIODevice::WriteOnly));
        QCOMPARE(data.write(damaged), damaged.size());
        data.close();

        auto store = startedStore(Types::Unqlite, name);
        QVERIFY2(store, qPrintable(QStringLiteral("seed %1").arg(seed)));
        store->readSync(QStringLiteral("key-1"));
        store->write(QStringLiteral("new"), QByteArray("value"), nullptr, {});
        QCOMPARE(store->readSync(QStringLiteral("new")).toByteArray(), QByteArray("value"));
    }
}

void TestStoreFailure::aFileDamagedWhileOpenIsSetAside_data()
{
    // The request that meets the damage first.
    QTest::addColumn<QString>("path");
    // How the file is damaged: all of it, or the pages after the engine's
    // header (it still opens; its records do not hold together).
    QTest::addColumn<QString>("damage");
    for (const char *path : {"write", "batch", "read", "prefix"}) {
        for (const char *damage : {"junk", "zeroed pages"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(path), QLatin1String(damage))))
                << QString::fromLatin1(path) << QString::fromLatin1(damage);
    }
}

// A key/value file damaged while its store has it open: the first request
// on any path that finds it damaged sets it aside and goes to a new file,
// never waiting for a file that never heals.
void TestStoreFailure::aFileDamagedWhileOpenIsSetAside()
{
    QFETCH(QString, path);
    QFETCH(QString, damage);
    const QString name = QStringLiteral("damagedwhileopen");
    const QString file = StorageProvider::filesOf(Types::Unqlite, name).constFirst();
    auto store = startedStore(Types::Unqlite, name);
    QVERIFY(store);
    for (int i = 0; i < 50; ++i)
        store->write(QStringLiteral("key-%1").arg(i), QByteArray(300, 'k'), nullptr, {});
    QCOMPARE(store->readSync(QStringLiteral("key-49")).toByteArray(), QByteArray(300, 'k'));
    QFile data(file);
    QVERIFY(data.open(QIODevice::ReadWrite));
    if (damage == QLatin1String("junk")) {
        const QByteArray noise = QByteArray("not a store ").repeated(int(data.size() / 12 + 1)).left(data.size());
        QCOMPARE(data.write(noise), noise.size());
    } else {
        QVERIFY(data.size() > 4 * 4096);
        QVERIFY(data.seek(2 * 4096));
        QCOMPARE(data.write(QByteArray(data.size() - 2 * 4096, '\0')), data.size() - 2 * 4096);
    }
    data.close();

    auto *keyValue = static_cast<UnqliteStorage *>(store.get());
    QObject context;
    std::optional<int> answer;
    const auto failed = [&answer](const int &code) { answer = code; };
    if (path == QLatin1String("write")) {
        // A write that commits answers nothing.
        answer = answerOf(store.get(), [&](QObject *ctx, StorageErrorCallback answered) {
            store->write(QStringLiteral("new"), QByteArray("value"), ctx, std::move(answered));
        });
    } else if (path == QLatin1String("batch")) {
        keyValue->writeBatch({UnqliteStorage::Change{QStringLiteral("new"), QByteArray("value")},
                              UnqliteStorage::Change{QStringLiteral("key-1"), QByteArray("changed")}},
                             &context, [&answer](const QVariant &) { answer = 0; }, failed);
    } else if (path == QLatin1String("read")) {
        store->read(QStringLiteral("key-1"), &context, [&answer](const QVariant &) { answer = 0; }, failed);
    } else {
        keyValue->readPrefix(QStringLiteral("key-"), &context,
                             [&answer](const QVariant &records) { answer = records.toList().isEmpty() ? 0 : 1; },
                             failed);
    }
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), kDeadlineMs);
    // The first request that met the damage set the file aside: a write
    // went to the new file, a read found what it holds (nothing).
    QVERIFY(store->setAside());
    QCOMPARE(store->timesSetAside(), 1);
    QCOMPARE(QDir(m_folder).entryList({name + QStringLiteral(".db.damaged-*")}, QDir::Files).size(), 1);
    const bool wrote = path == QLatin1String("write") || path == QLatin1String("batch");
    QCOMPARE(*answer, path == QLatin1String("read") ? int(KvEngine::NotFound) : 0);
    QCOMPARE(store->readSync(QStringLiteral("new")).toByteArray(), wrote ? QByteArray("value") : QByteArray());
    QCOMPARE(answerOf(store.get(), [&](QObject *ctx, StorageErrorCallback answered) {
                 store->write(QStringLiteral("after"), QByteArray("value"), ctx, std::move(answered));
             }),
             0);
    QCOMPARE(store->readSync(QStringLiteral("after")).toByteArray(), QByteArray("value"));
    QCOMPARE(store->timesSetAside(), 1);
}

void TestStoreFailure::aConstraintIsFinal()
{
    auto store = startedStore(Types::Sql, QStringLiteral("constraint"));
    QVERIFY(store);
    store->write(QString(), createTable(), nullptr, {});
    const auto insert = [&](QObject *context, StorageErrorCallback answered) {
        store->write(QString(), insertRow(1), context, std::move(answered));
    };
    QCOMPARE(answerOf(store.get(), insert), int(SqlStorage::Inserted));
    const int refused = answerOf(store.get(), insert);
    QVERIFY(refused > 0);
    QVERIFY(!StorageProvider::mayHeal(refused));
    QVERIFY(!store->setAside());
}

// ext4 keeps a share of its blocks for root: a process that may use them
// (the service runs as root) ends a wait for room once there is room there,
// also while an unprivileged writer would still see none.
void TestStoreFailure::roomInsideTheReserveEndsAWait()
{
    if (!StoreFailure::usesReserve())
        QSKIP("the test process may not use the reserve");
    const QString image = m_disk + QStringLiteral("/disk.img");
    // Over the stores' folder: the wait looks there.
    if (const QString problem = StoreCauses::mountExt4WithReserve(image, 6 * 1024 * 1024, m_folder, 20);
        !problem.isEmpty())
        QSKIP(qPrintable(problem));
    const auto unmount = qScopeGuard([this] { run(QStringLiteral("umount"), {m_folder}); });
    auto store = startedStore(Types::Unqlite, QStringLiteral("reserve"));
    QVERIFY(store);
    const QString filler = m_folder + QStringLiteral("/filler");
    QVERIFY(TestSupport::fillFileSystem(filler, m_folder));
    const QByteArray value(64 * 1024, 'v');
    const auto request = [&](QObject *context, StorageErrorCallback answered) {
        store->write(QStringLiteral("key"), value, context, std::move(answered));
    };
    QCOMPARE(answerOf(store.get(), request), int(StorageProvider::Full));

    RoomWait wait;
    bool due = false;
    QObject context;
    connect(&wait, &RoomWait::due, &context, [&due] { due = true; });
    wait.start(600000);
    QVERIFY(run(QStringLiteral("truncate"), {QStringLiteral("-s"), QStringLiteral("-512K"), filler}));
    // Still inside the reserve: nothing for an unprivileged writer.
    QCOMPARE(TestSupport::freeBytes(m_folder), 0);
    QTRY_VERIFY_WITH_TIMEOUT(due, kDeadlineMs);
    QCOMPARE(answerOf(store.get(), request), 0);
    QCOMPARE(store->readSync(QStringLiteral("key")).toByteArray(), value);
}

void TestStoreFailure::readersOnAFullDiskTakeNoRoom_data()
{
    // The file system the store lies on: the small tmpfs, or an ext2 image
    // (it cannot take a file's blocks beforehand) over the stores' folder.
    QTest::addColumn<QString>("disk");
    // Whether the store (its lock file with it) was left by an earlier run.
    QTest::addColumn<bool>("earlier");
    QTest::newRow("tmpfs: a store of an earlier run") << QStringLiteral("tmpfs") << true;
    QTest::newRow("ext2: a new store") << QStringLiteral("ext2") << false;
    QTest::newRow("ext2: a store of an earlier run") << QStringLiteral("ext2") << true;
}

// Every reader of a store takes a slot in the lock file, written through
// LMDB's shared map; the slots past the first page of it are used only by
// many readers at once. On a full disk they open and read, or the store
// answers "full" and opens once there is room: no process dies of a page
// without room.
void TestStoreFailure::readersOnAFullDiskTakeNoRoom()
{
    QFETCH(QString, disk);
    QFETCH(bool, earlier);
    QString fileSystem = m_disk;
    std::optional<QScopeGuard<std::function<void()>>> unmount;
    if (disk == QLatin1String("ext2")) {
        const QString image = m_disk + QStringLiteral("/disk.img");
        QVERIFY(run(QStringLiteral("truncate"), {QStringLiteral("-s"), QStringLiteral("4M"), image}));
        QVERIFY(run(QStringLiteral("mkfs.ext2"), {QStringLiteral("-q"), image}));
        if (!run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, m_folder}))
            QSKIP("no loop device to mount an ext2 image on");
        unmount.emplace(std::function<void()>([this] { run(QStringLiteral("umount"), {m_folder}); }));
        fileSystem = m_folder;
    }
    const QString path = m_folder + QStringLiteral("/readers.db");
    if (earlier) {
        QVERIFY(makeEarlierStore(path));
    } else {
        KvEngine::Database *db = nullptr;
        QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
        QCOMPARE(KvEngine::store(db, "earlier", 7, "value", 5), int(KvEngine::Ok));
        KvEngine::close(db);
    }
    const QString filler = fileSystem + QStringLiteral("/filler");
    QVERIFY(TestSupport::fillFileSystem(filler, fileSystem));

    // More readers at once than the lock file's first page has slots for.
    constexpr int kReaders = 80;
    const auto readAll = [&](bool full) {
        std::vector<KvEngine::Database *> handles;
        const auto closeAll = qScopeGuard([&] {
            for (KvEngine::Database *db : handles)
                KvEngine::close(db);
        });
        for (int i = 0; i < kReaders; ++i) {
            KvEngine::Database *db = nullptr;
            QString reason;
            const int rc = KvEngine::open(&db, path, KvEngine::OpenCreate, &reason);
            if (full && rc == KvEngine::Full && handles.empty())
                return true;
            if (rc != KvEngine::Ok) {
                qWarning("open %d: %d %s", i, rc, qPrintable(reason));
                return false;
            }
            handles.push_back(db);
            char value[8] = {};
            qint64 length = sizeof value;
            if (KvEngine::fetch(db, "earlier", 7, value, &length) != KvEngine::Ok
                || QByteArray(value, int(length)) != "value")
                return false;
        }
        return true;
    };
    QVERIFY(readAll(true));
    QVERIFY(QFile::remove(filler));
    QVERIFY(readAll(false));
}

// Where the disk copies on write, the lock file lives in memory behind a
// link: another process that opens the store (with LMDB alone) shares it,
// it goes once the last process has left the store, and a link that points
// elsewhere is replaced, its target left as it was.
void TestStoreFailure::aLockFileInMemoryIsSharedAndGoesWithItsLastUser()
{
    Imposed btrfs(Cause::CopyOnWrite, m_folder, m_disk);
    if (const QString problem = btrfs.prepare(); !problem.isEmpty())
        QSKIP(qPrintable(problem));
    const QString path = m_folder + QStringLiteral("/shared.db");
    const QString lock = path + QStringLiteral("-lock");
    // A small map, which a pinned reader makes fill up.
    qputenv("ZVXKVMAPSIZE", "262144");
    const auto defaultMap = qScopeGuard([] { qunsetenv("ZVXKVMAPSIZE"); });
    KvEngine::Database *db = nullptr;
    QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
    QCOMPARE(KvEngine::store(db, "k", 1, "1", 1), int(KvEngine::Ok));
    QVERIFY(QFileInfo(lock).isSymLink());
    const QFileInfo target(QFileInfo(lock).symLinkTarget());
    QVERIFY(target.isFile());
    QCOMPARE(target.ownerId(), ::geteuid());
    QCOMPARE(QFileInfo(target.absolutePath()).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                                | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::Permissions());

    // A reader of another process holds a read transaction: the pages it
    // reads stay, as the writer sees in the lock file they share.
    TestProcess pin;
    pin.start(TestSupport::programPath(QStringLiteral("zvx_kvstore_helper")),
              {QStringLiteral("pin"), QStringLiteral("shared")});
    const auto endPin = qScopeGuard([&pin] {
        pin.closeWriteChannel();
        if (!pin.waitForFinished(kDeadlineMs))
            pin.kill();
    });
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += pin.readAllStandardOutput()).contains("pinned\n"), kDeadlineMs);
    KvEngine::close(db);
    QVERIFY(target.exists());
    QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
    QCOMPARE(QFileInfo(lock).symLinkTarget(), target.absoluteFilePath());
    const QByteArray value(8192, 'v');
    const auto write = [&] { return KvEngine::store(db, "k", 1, value.constData(), value.size()); };
    int rc = KvEngine::Ok;
    for (int i = 0; i < 1000 && rc == KvEngine::Ok; ++i)
        rc = write();
    // Full while the pinned read holds pages a write would reuse: it goes
    // with the reader.
    QCOMPARE(rc, int(KvEngine::Locked));
    KvEngine::close(db);
    QVERIFY(target.exists());
    pin.closeWriteChannel();
    QVERIFY(pin.waitForEnd(kDeadlineMs));
    QCOMPARE(pin.exitCode(), 0);
    QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
    QCOMPARE(write(), int(KvEngine::Ok));
    KvEngine::close(db);
    QVERIFY(!QFileInfo::exists(target.absoluteFilePath()));
    QVERIFY(QFileInfo(lock).isSymLink());

    // A link to a file elsewhere is replaced; that file is never opened.
    const QString planted = m_disk + QStringLiteral("/planted");
    {
        QFile file(planted);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("planted");
    }
    QVERIFY(QFile::remove(lock));
    QVERIFY(QFile::link(planted, lock));
    QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
    QCOMPARE(QFileInfo(lock).symLinkTarget(), target.absoluteFilePath());
    qint64 length = 0;
    QCOMPARE(KvEngine::fetch(db, "k", 1, nullptr, &length), int(KvEngine::Ok));
    QCOMPARE(length, value.size());
    KvEngine::close(db);
    QFile file(planted);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("planted"));
}

void TestStoreFailure::aLockFolderTakenByAnotherUserIsPassedBy_data()
{
    // XDG_RUNTIME_DIR: "own" (the user's, 0700, in memory), "another's"
    // (made by another user), "open" (0777), or "" when not set.
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<bool>("runInMemory");
    QTest::addColumn<bool>("userRuntime"); // /run/user/<uid> made, the user's
    // The folder of the lock file; empty where none fits.
    QTest::addColumn<QString>("place");
    // What lies in the lock file's place there before the open: "" nothing,
    // "fifo", "another's" (a file of another user).
    QTest::addColumn<QString>("inPlace");
    const QString uid = QString::number(::geteuid());
    QTest::newRow("own runtime folder") << QStringLiteral("own") << false << false
                                        << QStringLiteral("/dev/shm/runtime-own/zorvex") << QString();
    QTest::newRow("/run/user") << QString() << true << true << QStringLiteral("/run/user/%1/zorvex").arg(uid)
                               << QString();
    QTest::newRow("runtime folder of another user, /run in memory")
        << QStringLiteral("another's") << true << false << QStringLiteral("/run/zorvex/locks") << QString();
    QTest::newRow("runtime folder open to all, /run on disk") << QStringLiteral("open") << false << false << QString()
                                                              << QString();
    QTest::newRow("none") << QString() << false << false << QString() << QString();
    QTest::newRow("own runtime folder, a FIFO in the lock file's place")
        << QStringLiteral("own") << false << false << QStringLiteral("/dev/shm/runtime-own/zorvex")
        << QStringLiteral("fifo");
    QTest::newRow("own runtime folder, another user's file in the lock file's place")
        << QStringLiteral("own") << false << false << QStringLiteral("/dev/shm/runtime-own/zorvex")
        << QStringLiteral("another's");
}

// Another user made /dev/shm/zorvex-<uid> first (it is root's everywhere
// /run is not in memory): the lock files of stores on a file system that
// copies on write go to a folder no other user can take, or, where none
// fits, the open fails saying what to do.
void TestStoreFailure::aLockFolderTakenByAnotherUserIsPassedBy()
{
    QFETCH(QString, runtime);
    QFETCH(bool, runInMemory);
    QFETCH(bool, userRuntime);
    QFETCH(QString, place);
    QFETCH(QString, inPlace);
    Imposed btrfs(Cause::CopyOnWrite, m_folder, m_disk);
    if (const QString problem = btrfs.prepare(); !problem.isEmpty())
        QSKIP(qPrintable(problem));
    const QString uid = QString::number(::geteuid());
    Mounted shm(QStringLiteral("/dev/shm"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                             QStringLiteral("size=4m,mode=1777"), QStringLiteral("zvx-shm")});
    QVERIFY(shm.on());
    const QString squatted = QStringLiteral("/dev/shm/zorvex-%1").arg(uid);
    QVERIFY(madeByAnother(squatted, 0777));
    // /run on disk: a folder of this test's, not in memory.
    const QString onDisk = QDir::tempPath() + QStringLiteral("/run-on-disk");
    QVERIFY(QDir().mkpath(onDisk));
    std::unique_ptr<Mounted> run(runInMemory ? memoryAt(QStringLiteral("/run"), QStringLiteral("755"))
                                             : new Mounted(QStringLiteral("/run"), {QStringLiteral("--bind"), onDisk}));
    QVERIFY(run->on());
    if (!runInMemory && KvLockFolder::inMemory("/run"))
        QSKIP("the temporary folder is in memory");
    if (userRuntime) {
        QVERIFY(QDir().mkpath(QStringLiteral("/run/user")));
        QCOMPARE(::mkdir(QFile::encodeName(QStringLiteral("/run/user/") + uid).constData(), 0700), 0);
    }
    const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
    const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", runtimeBefore); });
    if (runtime.isEmpty()) {
        qunsetenv("XDG_RUNTIME_DIR");
    } else if (runtime == QLatin1String("another's")) {
        QVERIFY(madeByAnother(QStringLiteral("/dev/shm/runtime-other"), 0700));
        qputenv("XDG_RUNTIME_DIR", "/dev/shm/runtime-other");
    } else {
        const mode_t mode = runtime == QLatin1String("own") ? 0700 : 0777;
        const QByteArray folder = "/dev/shm/runtime-" + runtime.toLatin1();
        QCOMPARE(::mkdir(folder.constData(), mode), 0);
        QCOMPARE(::chmod(folder.constData(), mode), 0);
        qputenv("XDG_RUNTIME_DIR", folder);
    }

    const QString path = m_folder + QStringLiteral("/squatted.db");
    KvEngine::Database *db = nullptr;
    QString reason;
    if (!inPlace.isEmpty()) {
        // The lock file's name, which goes with its last user.
        QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
        const QByteArray lock = QFile::encodeName(QFileInfo(path + QStringLiteral("-lock")).symLinkTarget());
        KvEngine::close(db);
        db = nullptr;
        QVERIFY(!QFileInfo::exists(QFile::decodeName(lock)));
        if (inPlace == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(lock.constData(), 0600), 0);
        } else {
            const int fd = ::open(lock.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            QVERIFY(fd >= 0);
            ::close(fd);
            QCOMPARE(::chown(lock.constData(), 12345, 12345), 0);
        }
        // The cause is the one found, never one an earlier call left.
        errno = EAGAIN;
        const int rc = KvEngine::open(&db, path, KvEngine::OpenCreate, &reason);
        const bool fifo = inPlace == QLatin1String("fifo");
        // Another user's file wants its owner's hand, as a folder of another
        // user does; a FIFO is no lock file, and waiting does not mend it.
        QCOMPARE(rc, int(fifo ? KvEngine::Failed : KvEngine::ReadOnly));
        QVERIFY2(reason.contains(QFile::decodeName(lock) + (fifo ? QStringLiteral(": it is not a regular file")
                                                                 : QStringLiteral(": it belongs to user 12345"))),
                 qPrintable(reason));
        QCOMPARE(StorageProvider::mayHeal(rc), !fifo);
        QVERIFY(!db);
        QCOMPARE(::unlink(lock.constData()), 0);
    }
    const int rc = KvEngine::open(&db, path, KvEngine::OpenCreate, &reason);
    if (place.isEmpty()) {
        QCOMPARE(rc, int(KvEngine::ReadOnly));
        QVERIFY2(reason.contains(QStringLiteral("%1: it belongs to user 12345").arg(squatted)), qPrintable(reason));
        QVERIFY2(reason.contains(QStringLiteral("XDG_RUNTIME_DIR set to a folder of user %1's own in memory").arg(uid)),
                 qPrintable(reason));
        // A store says it once, however often it is asked.
        const QRegularExpression said(QStringLiteral("squattedstore\\.db.*XDG_RUNTIME_DIR"));
        QTest::ignoreMessage(QtWarningMsg, said);
        QTest::failOnWarning(said);
        auto store = startedStore(Types::Unqlite, QStringLiteral("squattedstore"));
        QVERIFY(store);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(store->readSync(QStringLiteral("k")), QVariant());
    } else {
        QVERIFY2(rc == KvEngine::Ok, qPrintable(reason));
        QCOMPARE(KvEngine::store(db, "k", 1, "v", 1), int(KvEngine::Ok));
        qint64 length = 0;
        QCOMPARE(KvEngine::fetch(db, "k", 1, nullptr, &length), int(KvEngine::Ok));
        const QFileInfo target(QFileInfo(path + QStringLiteral("-lock")).symLinkTarget());
        QCOMPARE(target.absolutePath(), place);
        QVERIFY(target.isFile());
        KvEngine::close(db);
    }
    // What the other user made is left as it was.
    QCOMPARE(QFileInfo(squatted).ownerId(), 12345u);
    QCOMPARE(QDir(squatted).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList());
}

// A process of the user that sees another runtime folder (a tool started
// from a login shell beside the service) uses the lock file the store's
// link names while it lies in a folder of the user's own, and leaves the
// link as it was: two lock files for one store would let two writers in.
void TestStoreFailure::processesWithOtherRuntimeFoldersShareALockFile()
{
    Imposed btrfs(Cause::CopyOnWrite, m_folder, m_disk);
    if (const QString problem = btrfs.prepare(); !problem.isEmpty())
        QSKIP(qPrintable(problem));
    Mounted shm(QStringLiteral("/dev/shm"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                             QStringLiteral("size=4m,mode=1777"), QStringLiteral("zvx-shm")});
    QVERIFY(shm.on());
    if (KvLockFolder::inMemory("/run"))
        QSKIP("/run is in memory: root's lock files go to /run/zorvex");
    const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
    const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", runtimeBefore); });
    qunsetenv("XDG_RUNTIME_DIR");
    const QString path = m_folder + QStringLiteral("/sharedlock.db");
    KvEngine::Database *db = nullptr;
    QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
    const auto closeDb = qScopeGuard([&db] { KvEngine::close(db); });
    const QString target = QFileInfo(path + QStringLiteral("-lock")).symLinkTarget();
    QCOMPARE(QFileInfo(target).absolutePath(), QStringLiteral("/dev/shm/zorvex-%1").arg(::geteuid()));

    QCOMPARE(::mkdir("/dev/shm/runtime-own", 0700), 0);
    TestProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("/dev/shm/runtime-own"));
    tool.setProcessEnvironment(environment);
    tool.start(TestSupport::programPath(QStringLiteral("zvx_kvstore_helper")),
               {QStringLiteral("write"), QStringLiteral("sharedlock"), QStringLiteral("k"), QStringLiteral("tool")});
    QVERIFY(tool.waitForEnd(kDeadlineMs));
    QCOMPARE(tool.exitCode(), 0);
    QCOMPARE(QFileInfo(path + QStringLiteral("-lock")).symLinkTarget(), target);
    QVERIFY(QFileInfo(target).isFile());
    char value[8] = {};
    qint64 length = sizeof value;
    QCOMPARE(KvEngine::fetch(db, "k", 1, value, &length), int(KvEngine::Ok));
    QCOMPARE(QByteArray(value, int(length)), QByteArray("tool"));
}

void TestStoreFailure::aNoteIsLeftOnlyForAFileKnownWhole_data()
{
    QTest::addColumn<bool>("changedWhileOpen");
    QTest::newRow("changed by its own commits only") << false;
    QTest::newRow("changed by another hand while open, then committed to") << true;
}

// A clean close leaves a note that spares the next open its walk only when
// nothing but the store's own commits changed the file since it was
// checked: damage while open (here a change of its mode) followed by a
// commit that does not meet it leaves none, so the next open walks.
void TestStoreFailure::aNoteIsLeftOnlyForAFileKnownWhole()
{
    QFETCH(bool, changedWhileOpen);
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QVERIFY(!runtime.isEmpty());
    const std::unique_ptr<Mounted> memory(memoryAt(runtime, QStringLiteral("700")));
    QVERIFY(memory->on());
    const QString notes = runtime + QStringLiteral("/zorvex");
    const QString path = m_folder + QStringLiteral("/noted.db");
    KvEngine::Database *db = nullptr;
    QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
    QCOMPARE(KvEngine::store(db, "k", 1, "1", 1), int(KvEngine::Ok));
    if (changedWhileOpen) {
        QVERIFY(pastChangeOf(path));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0600), 0);
    }
    QCOMPARE(KvEngine::store(db, "k", 1, "2", 1), int(KvEngine::Ok));
    QVERIFY(pastChangeOf(path));
    KvEngine::close(db);
    QCOMPARE(notesIn(notes).size(), changedWhileOpen ? 0 : 1);
}

// Writes of a key/value store meet a btrfs quota at every point of a
// transaction, its header's write too (after which LMDB takes no
// transaction until the file is opened anew): whatever a write met, it is
// refused as a cause that goes away, and once there is room again the next
// one commits.
void TestStoreFailure::writesAtTheQuotaNeverLeaveAStoreUnusable()
{
    Imposed imposed(Cause::Quota, m_folder, m_disk);
    if (const QString problem = imposed.prepare(); !problem.isEmpty())
        QSKIP(qPrintable(problem));
    auto store = startedStore(Types::Unqlite, QStringLiteral("quota"));
    QVERIFY(store);
    const QString filler = m_folder + QStringLiteral("/filler");
    int refusals = 0;
    // The room left at the quota, in steps of a page: the transactions end
    // in every part of their writes.
    for (int leftPages = 0; leftPages < 24; ++leftPages) {
        // What a slack file held is left once the quota is reached (a file
        // at the quota cannot even be cut short).
        const QString slack = m_folder + QStringLiteral("/slack");
        {
            QFile file(slack);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(QByteArray(leftPages * 4096, 's')), qint64(leftPages * 4096));
        }
        QVERIFY(StoreCauses::fillQuota(filler, m_folder));
        QVERIFY(QFile::remove(slack));
        QVERIFY(StoreCauses::run(QStringLiteral("sync"), {QStringLiteral("-f"), m_folder}));
        const QByteArray value(8 * 4096, char('a' + leftPages % 26));
        const auto request = [&](QObject *context, StorageErrorCallback answered) {
            store->write(QStringLiteral("key-%1").arg(leftPages), value, context, std::move(answered));
        };
        const int code = answerOf(store.get(), request);
        if (code != 0) {
            ++refusals;
            QVERIFY2(StorageProvider::mayHeal(code), qPrintable(QString::number(code)));
        }
        QVERIFY(StoreCauses::emptyQuota(filler, m_folder));
        if (code != 0)
            QCOMPARE(answerOf(store.get(), request), 0);
        QCOMPARE(store->readSync(QStringLiteral("key-%1").arg(leftPages)).toByteArray(), value);
    }
    QVERIFY(refusals > 0);
}

QTEST_GUILESS_MAIN(TestStoreFailure)
#include "tst_storefailure.moc"
