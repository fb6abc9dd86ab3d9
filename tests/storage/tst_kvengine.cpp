// The key/value engine's handles from many threads at once: opens and
// closes of the same and of other paths, and environments retired while
// handles on other threads still use them, leave every path one working
// store and the process alive.
#include "kvengine.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

class TestKvEngine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void opensOnManyThreadsKeepOnePathOneStore();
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

QTEST_GUILESS_MAIN(TestKvEngine)
#include "tst_kvengine.moc"
