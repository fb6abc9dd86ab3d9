// The key/value engine's handles from many threads at once: opens and
// closes of the same and of other paths, and environments retired while
// handles on other threads still use them, leave every path one working
// store and the process alive. A file cut short under open handles fails
// their calls instead of ending the process, and leaves no lock another
// process waits for; a signal that is no fault of a store's map sets
// nothing aside.
#include "kvengine.h"
#include "kvfault.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

class TestKvEngine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void opensOnManyThreadsKeepOnePathOneStore();
    void aFileCutShortUnderItsHandlesFailsTheirCalls_data();
    void aFileCutShortUnderItsHandlesFailsTheirCalls();
    void aFaultInAWriteLeavesNoLockAnotherProcessWaitsFor_data();
    void aFaultInAWriteLeavesNoLockAnotherProcessWaitsFor();
    void aSignalThatIsNoFaultOfTheMapSetsNothingAside_data();
    void aSignalThatIsNoFaultOfTheMapSetsNothingAside();
};

namespace {

// What the handler that was there before the engine's was given: a signal
// that is not the engine's goes to it. At a fault it puts a page of zeros
// in place, so that the access goes on.
volatile sig_atomic_t signalBefore = 0;

void handlerBefore(int signal, siginfo_t *info, void *)
{
    signalBefore = signal;
    if (info->si_code > 0) {
        const long page = ::sysconf(_SC_PAGESIZE);
        void *at = reinterpret_cast<void *>(reinterpret_cast<quintptr>(info->si_addr) & ~quintptr(page - 1));
        ::mmap(at, size_t(page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    }
}

} // namespace

// Before the engine's handler comes, which passes on what is not its own.
void TestKvEngine::initTestCase()
{
    struct sigaction action{};
    action.sa_sigaction = handlerBefore;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    QCOMPARE(::sigaction(SIGBUS, &action, nullptr), 0);
}

void TestKvEngine::opensOnManyThreadsKeepOnePathOneStore()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    constexpr int Threads = 8;
    constexpr int Rounds = 100;
    constexpr int Paths = 3;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < Rounds; ++round) {
                const QString path = folder.filePath(QStringLiteral("store-%1.db").arg((t + round) % Paths));
                KvEngine::Database *db = nullptr;
                // While a retired environment of the path is still open
                // on another thread, the path does not open.
                int rc = KvEngine::Locked;
                const QDeadlineTimer deadline(10000);
                while (rc == KvEngine::Locked && !deadline.hasExpired()) {
                    rc = KvEngine::open(&db, path, KvEngine::OpenCreate);
                    if (rc == KvEngine::Locked)
                        std::this_thread::yield();
                }
                if (rc != KvEngine::Ok) {
                    ++failures;
                    continue;
                }
                const QByteArray key = QByteArray("thread-") + QByteArray::number(t);
                const QByteArray value = QByteArray::number(round);
                char back[16] = {};
                qint64 length = sizeof back;
                if (KvEngine::store(db, key.constData(), int(key.size()), value.constData(), value.size())
                        != KvEngine::Ok
                    || KvEngine::fetch(db, key.constData(), int(key.size()), back, &length) != KvEngine::Ok
                    || QByteArray(back, int(length)) != value)
                    ++failures;
                // Now and then as after a failure under the handle: the
                // next open of the path makes a new environment.
                if (round % 7 == 0)
                    KvEngine::retire(db);
                KvEngine::close(db);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(failures.load(), 0);

    // Every store holds each thread's last value for it, and opens again.
    for (int p = 0; p < Paths; ++p) {
        KvEngine::Database *db = nullptr;
        QCOMPARE(KvEngine::open(&db, folder.filePath(QStringLiteral("store-%1.db").arg(p)), KvEngine::OpenReadWrite),
                 int(KvEngine::Ok));
        for (int t = 0; t < Threads; ++t) {
            const QByteArray key = QByteArray("thread-") + QByteArray::number(t);
            int last = -1;
            for (int round = 0; round < Rounds; ++round) {
                if ((t + round) % Paths == p)
                    last = round;
            }
            char back[16] = {};
            qint64 length = sizeof back;
            QCOMPARE(KvEngine::fetch(db, key.constData(), int(key.size()), back, &length), int(KvEngine::Ok));
            QCOMPARE(QByteArray(back, int(length)), QByteArray::number(last));
        }
        KvEngine::close(db);
    }
}

namespace {

int keepNothing(const void *, qint64, void *)
{
    return KvEngine::Ok;
}

int keepNoRecord(const void *, int, const void *, qint64, void *)
{
    return KvEngine::Ok;
}

} // namespace

void TestKvEngine::aFileCutShortUnderItsHandlesFailsTheirCalls_data()
{
    // The first call after the cut that reads a page past the file's end.
    QTest::addColumn<QString>("call");
    QTest::addColumn<qint64>("cutTo");
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    const struct
    {
        const char *name;
        qint64 bytes;
    } cuts[] = {{"to nothing", 0}, {"to its headers", 2 * page}, {"to its first data page", 3 * page}};
    for (const auto &cut : cuts) {
        for (const char *call : {"store", "remove", "fetch", "fetch on another thread", "walk", "commit"})
            QTest::newRow(qPrintable(QStringLiteral("%1, cut %2").arg(QLatin1String(call), QLatin1String(cut.name))))
                << QString::fromLatin1(call) << cut.bytes;
    }
    // Only the headers are read to begin a write.
    QTest::newRow("begin, cut to nothing") << QStringLiteral("begin") << qint64(0);
}

// A file cut short while handles have it open: the call that reads past its
// end answers Corrupt, and so does every later one on its handles, without
// reading the map again; a transaction cut short keeps nothing waiting: the
// path opens anew (the file found cut short, or, moved away, a new one that
// takes writes). The process lives, and a line says it once.
void TestKvEngine::aFileCutShortUnderItsHandlesFailsTheirCalls()
{
    QFETCH(QString, call);
    QFETCH(qint64, cutTo);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("cut.db"));
    const QByteArray file = QFile::encodeName(path);
    KvEngine::Database *db = nullptr;
    QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
    // Several commits: pages freed and listed, as in a store in use.
    for (int i = 0; i < 200; ++i) {
        if (i % 20 == 0)
            QCOMPARE(KvEngine::begin(db), int(KvEngine::Ok));
        const QByteArray key = "key-" + QByteArray::number(i);
        const QByteArray value(300, char('a' + i % 26));
        QCOMPARE(KvEngine::store(db, key.constData(), int(key.size()), value.constData(), value.size()),
                 int(KvEngine::Ok));
        if (i % 20 == 19)
            QCOMPARE(KvEngine::commit(db), int(KvEngine::Ok));
    }
    const QByteArray big(5 * 4096, 'b');
    QCOMPARE(KvEngine::store(db, "big", 3, big.constData(), big.size()), int(KvEngine::Ok));
    KvEngine::Database *other = nullptr;
    QCOMPARE(KvEngine::open(&other, path, KvEngine::OpenReadWrite), int(KvEngine::Ok));
    if (call == QLatin1String("commit")) {
        QCOMPARE(KvEngine::begin(db), int(KvEngine::Ok));
        for (int i = 0; i < 200; i += 10) {
            const QByteArray key = "key-" + QByteArray::number(i);
            QCOMPARE(KvEngine::remove(db, key.constData(), int(key.size())), int(KvEngine::Ok));
        }
        QCOMPARE(KvEngine::store(db, "pending", 7, big.constData(), big.size()), int(KvEngine::Ok));
    }

    const QRegularExpression said(QStringLiteral("Store file .*cut\\.db failed under its open handle"));
    QTest::ignoreMessage(QtWarningMsg, said);
    QTest::failOnWarning(said);
    QCOMPARE(::truncate(file.constData(), cutTo), 0);
    qint64 length = 0;
    int rc = KvEngine::Ok;
    if (call == QLatin1String("store")) {
        rc = KvEngine::store(db, "new", 3, "value", 5);
    } else if (call == QLatin1String("remove")) {
        rc = KvEngine::remove(db, "key-1", 5);
    } else if (call == QLatin1String("fetch")) {
        rc = KvEngine::fetch(db, "key-1", 5, nullptr, &length);
    } else if (call == QLatin1String("fetch on another thread")) {
        std::thread([&] { rc = KvEngine::fetchConcurrent(db, "key-1", 5, keepNothing, nullptr); }).join();
    } else if (call == QLatin1String("walk")) {
        rc = KvEngine::walkPrefix(db, "key-", 4, keepNoRecord, nullptr);
    } else if (call == QLatin1String("commit")) {
        rc = KvEngine::commit(db);
    } else {
        rc = KvEngine::begin(db);
    }
    QCOMPARE(rc, int(KvEngine::Corrupt));
    // Every handle on it answers so from now on.
    for (KvEngine::Database *handle : {db, other}) {
        QCOMPARE(KvEngine::store(handle, "again", 5, "value", 5), int(KvEngine::Corrupt));
        QCOMPARE(KvEngine::fetch(handle, "big", 3, nullptr, &length), int(KvEngine::Corrupt));
        QCOMPARE(KvEngine::walkPrefix(handle, "", 0, keepNoRecord, nullptr), int(KvEngine::Corrupt));
    }
    QCOMPARE(KvEngine::close(other), int(KvEngine::Ok));
    QCOMPARE(KvEngine::close(db), int(KvEngine::Ok));

    // An empty file is a new store; one cut short is found so at its open.
    db = nullptr;
    QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(cutTo == 0 ? KvEngine::Ok : KvEngine::Corrupt));
    if (!db) {
        QCOMPARE(::rename(file.constData(), (file + ".cut").constData()), 0);
        QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
    }
    // A write transaction the cut ended may have held LMDB's writer lock:
    // a write on the path must not wait for it.
    auto wrote = std::async(std::launch::async, [db] {
        qint64 back = 0;
        return KvEngine::store(db, "after", 5, "value", 5) == KvEngine::Ok
            && KvEngine::fetch(db, "after", 5, nullptr, &back) == KvEngine::Ok && back == 5;
    });
    if (wrote.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        qFatal("a write after the cut waits for a lock nobody releases");
    QVERIFY(wrote.get());
    QCOMPARE(KvEngine::close(db), int(KvEngine::Ok));
}

namespace {

// Several commits: pages freed and listed, as in a store in use.
bool fill(KvEngine::Database *db)
{
    for (int i = 0; i < 200; ++i) {
        const QByteArray key = "key-" + QByteArray::number(i);
        const QByteArray value(300, char('a' + i % 26));
        if ((i % 20 == 0 && KvEngine::begin(db) != KvEngine::Ok)
            || KvEngine::store(db, key.constData(), int(key.size()), value.constData(), value.size()) != KvEngine::Ok
            || (i % 20 == 19 && KvEngine::commit(db) != KvEngine::Ok))
            return false;
    }
    return true;
}

// The next line the process prints, or an empty one when none comes within
// waitMs.
QByteArray lineFrom(TestProcess &process, int waitMs)
{
    const QDeadlineTimer deadline(waitMs);
    while (!process.canReadLine() && process.state() != QProcess::NotRunning && !deadline.hasExpired())
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    return process.canReadLine() ? process.readLine().trimmed() : QByteArray();
}

QByteArray ask(TestProcess &process, const QByteArray &command)
{
    process.write(command + '\n');
    return lineFrom(process, TestProcess::WaitMs);
}

bool sameInode(const QString &path, ino_t inode)
{
    struct stat info{};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && info.st_ino == inode;
}

} // namespace

void TestKvEngine::aFaultInAWriteLeavesNoLockAnotherProcessWaitsFor_data()
{
    // A call inside a write transaction (of its own, or one begun before
    // the cut) that reads a page past the file's end.
    QTest::addColumn<QString>("call");
    QTest::addColumn<qint64>("cutTo");
    const qint64 headers = 2 * ::sysconf(_SC_PAGESIZE);
    QTest::newRow("store") << QStringLiteral("store") << headers;
    QTest::newRow("remove in a transaction") << QStringLiteral("remove in a transaction") << headers;
    QTest::newRow("fetch in a transaction") << QStringLiteral("fetch in a transaction") << headers;
    QTest::newRow("commit") << QStringLiteral("commit") << headers;
    QTest::newRow("begin") << QStringLiteral("begin") << qint64(0);
}

// Another process has the store open when a write of this one meets a page
// cut off the file: the fault ends the write, and the writer lock it held
// (a mutex in the lock file that every process shares) is given up, so
// that the other process's next write goes through; the lock file keeps
// its name, so both go on with one writer lock, also after this process
// opens the file again.
void TestKvEngine::aFaultInAWriteLeavesNoLockAnotherProcessWaitsFor()
{
    QFETCH(QString, call);
    QFETCH(qint64, cutTo);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("shared.db"));
    KvEngine::Database *db = nullptr;
    QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
    QVERIFY(fill(db));
    TestProcess other;
    other.start(TestSupport::programPath(QStringLiteral("zvx_kvstore_helper")), {QStringLiteral("engine"), path});
    QCOMPARE(lineFrom(other, TestProcess::WaitMs), QByteArray("open 0"));
    struct stat lockFile{};
    QCOMPARE(::lstat(QFile::encodeName(path + QStringLiteral("-lock")).constData(), &lockFile), 0);
    QFile data(path);
    QVERIFY(data.open(QIODevice::ReadWrite));
    const QByteArray whole = data.readAll();

    if (call != QLatin1String("store") && call != QLatin1String("begin")) {
        QCOMPARE(KvEngine::begin(db), int(KvEngine::Ok));
        QCOMPARE(KvEngine::store(db, "pending", 7, "value", 5), int(KvEngine::Ok));
    }
    const QRegularExpression said(QStringLiteral("Store file .*shared\\.db failed under its open handle"));
    QTest::ignoreMessage(QtWarningMsg, said);
    QVERIFY(data.resize(cutTo));
    qint64 length = 0;
    int rc = KvEngine::Ok;
    if (call == QLatin1String("store"))
        rc = KvEngine::store(db, "new", 3, "value", 5);
    else if (call == QLatin1String("remove in a transaction"))
        rc = KvEngine::remove(db, "key-1", 5);
    else if (call == QLatin1String("fetch in a transaction"))
        rc = KvEngine::fetch(db, "key-1", 5, nullptr, &length);
    else if (call == QLatin1String("commit"))
        rc = KvEngine::commit(db);
    else
        rc = KvEngine::begin(db);
    QCOMPARE(rc, int(KvEngine::Corrupt));

    // The file whole again, as the other process sees it: its write goes
    // through at once, and is there to read.
    QVERIFY(data.seek(0));
    QCOMPARE(data.write(whole), qint64(whole.size()));
    QVERIFY(data.flush());
    other.write("store theirs written\n");
    QCOMPARE(lineFrom(other, 30000), QByteArray("store 0"));
    QCOMPARE(ask(other, "fetch theirs"), QByteArray("fetch 0 written"));
    QVERIFY(sameInode(path + QStringLiteral("-lock"), lockFile.st_ino));

    // Opened anew, this process shares that lock file, and both write.
    QCOMPARE(KvEngine::close(db), int(KvEngine::Ok));
    db = nullptr;
    QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
    QVERIFY(sameInode(path + QStringLiteral("-lock"), lockFile.st_ino));
    char value[16] = {};
    length = sizeof value;
    QCOMPARE(KvEngine::fetch(db, "theirs", 6, value, &length), int(KvEngine::Ok));
    QCOMPARE(QByteArray(value, int(length)), QByteArray("written"));
    QCOMPARE(KvEngine::store(db, "mine", 4, "kept", 4), int(KvEngine::Ok));
    QCOMPARE(ask(other, "fetch mine"), QByteArray("fetch 0 kept"));
    QCOMPARE(ask(other, "store theirs again"), QByteArray("store 0"));
    QCOMPARE(KvEngine::close(db), int(KvEngine::Ok));
    other.closeWriteChannel();
    QVERIFY(other.waitForFinished(TestProcess::WaitMs));
    QCOMPARE(other.exitCode(), 0);
}

namespace {

const volatile char *otherFilesPage = nullptr;

void sendByKill()
{
    ::kill(::getpid(), SIGBUS);
}

void sendByQueue()
{
    ::sigqueue(::getpid(), SIGBUS, sigval{});
}

void sendToThread()
{
    ::tgkill(::getpid(), ::gettid(), SIGBUS);
}

void readOtherFile()
{
    (void)*otherFilesPage;
}

using Send = void (*)();

// Sends while a guard of an LMDB call is this thread's innermost: whether
// the guard jumped.
bool jumpedAt(Send send, std::atomic<bool> *faulted)
{
    KvFault::Guard guard;
    guard.mode = KvFault::Mode::Jump;
    guard.faulted = faulted;
    if (sigsetjmp(guard.jump, 0) != 0)
        return true;
    KvFault::enter(&guard);
    send();
    KvFault::leave(&guard);
    return false;
}

int sendWhileCopying(const void *, qint64, void *send)
{
    (*static_cast<Send *>(send))();
    return KvEngine::Ok;
}

} // namespace

void TestKvEngine::aSignalThatIsNoFaultOfTheMapSetsNothingAside_data()
{
    QTest::addColumn<QString>("during");
    QTest::addColumn<QString>("signal");
    for (const char *during : {"an LMDB call", "a copy of a value"}) {
        for (const char *signal : {"kill", "sigqueue", "tgkill"})
            QTest::newRow(qPrintable(QStringLiteral("%1 sent during %2").arg(QLatin1String(signal), QLatin1String(during))))
                << QString::fromLatin1(during) << QString::fromLatin1(signal);
    }
    QTest::newRow("a fault of another file's map during a copy of a value")
        << QStringLiteral("a copy of a value") << QStringLiteral("another map");
}

// A SIGBUS under a guard is a fault of the store only when the kernel
// raised it at a read of that store's map: one that kill(), sigqueue() or
// tgkill() sent, or a fault of another file's map, goes to the handler that
// was there before, and the store goes on as it was.
void TestKvEngine::aSignalThatIsNoFaultOfTheMapSetsNothingAside()
{
    QFETCH(QString, during);
    QFETCH(QString, signal);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const long page = ::sysconf(_SC_PAGESIZE);
    QFile otherFile(folder.filePath(QStringLiteral("other")));
    QVERIFY(otherFile.open(QIODevice::ReadWrite));
    QVERIFY(otherFile.resize(2 * page));
    void *otherMap = ::mmap(nullptr, size_t(2 * page), PROT_READ, MAP_SHARED, otherFile.handle(), 0);
    QVERIFY(otherMap != MAP_FAILED);
    const auto unmap = qScopeGuard([&] { ::munmap(otherMap, size_t(2 * page)); });
    QVERIFY(otherFile.resize(0));
    otherFilesPage = static_cast<const char *>(otherMap) + page;

    Send send = signal == QLatin1String("kill")       ? sendByKill
                : signal == QLatin1String("sigqueue") ? sendByQueue
                : signal == QLatin1String("tgkill")   ? sendToThread
                                                      : readOtherFile;
    const QString path = folder.filePath(QStringLiteral("healthy.db"));
    KvEngine::Database *db = nullptr;
    QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenCreate), int(KvEngine::Ok));
    const auto closeDb = qScopeGuard([&db] { KvEngine::close(db); });
    QVERIFY(fill(db));
    QTest::failOnWarning(QRegularExpression(QStringLiteral("failed under its open handle")));

    signalBefore = 0;
    if (during == QLatin1String("an LMDB call")) {
        std::atomic<bool> faulted{false};
        QVERIFY(!jumpedAt(send, &faulted));
        QVERIFY(!faulted.load());
    } else {
        QCOMPARE(KvEngine::fetchCallback(db, "key-1", 5, sendWhileCopying, &send), int(KvEngine::Ok));
    }
    QCOMPARE(int(signalBefore), SIGBUS);

    // Nothing was set aside: the store reads and writes as before.
    char value[400] = {};
    qint64 length = sizeof value;
    QCOMPARE(KvEngine::fetch(db, "key-1", 5, value, &length), int(KvEngine::Ok));
    QCOMPARE(QByteArray(value, int(length)), QByteArray(300, 'b'));
    QCOMPARE(KvEngine::store(db, "after", 5, "value", 5), int(KvEngine::Ok));
}

QTEST_GUILESS_MAIN(TestKvEngine)
#include "tst_kvengine.moc"
