// The key/value engine's handles from many threads at once: opens and
// closes of the same and of other paths, and environments retired while
// handles on other threads still use them, leave every path one working
// store and the process alive. A file cut short under open handles fails
// their calls instead of ending the process.
#include "kvengine.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <unistd.h>

class TestKvEngine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void opensOnManyThreadsKeepOnePathOneStore();
    void aFileCutShortUnderItsHandlesFailsTheirCalls_data();
    void aFileCutShortUnderItsHandlesFailsTheirCalls();
};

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

QTEST_GUILESS_MAIN(TestKvEngine)
#include "tst_kvengine.moc"
