/*
 * Exercises the stores behind StorageProvider through Qt Test: creation by type, callbacks,
 * blocking reads and shutdown. Requests are made from the test thread, and answers come back as
 * events in the thread of the context object, so a test has to run its event loop before it can
 * see them. Since answers keep request order, a later read or a readSync serves as a barrier for
 * the requests before it. Several cases open a store of the same name, and records outlive the
 * store object, so a key written by one case may still exist in another.
 */
#include "startedstore.h"
#include "storageprovider.h"
#include "storageprovider_p.h"
#include "systemhelper.h"
#include "unqlitestorage.h"

#include <QPointer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

// Qt Test runs each private slot as a test, except initTestCase, which goes first, and the _data
// slots, which supply rows to the slot they are named after. A helper added as a private slot
// would be run as a test too.
class TestStorageProvider : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void createdByType_data();
    void createdByType();
    void unknownTypeGivesNull();
    void storesListMetaType();

    void notStartedAnswersNothingUntilStarted();
    void callbacksArriveOnContextThread();
    void answersFollowRequestOrder();
    void burstsOfReadsKeepOrderWithOtherAnswers();
    void destroyedContextGetsNothing();
    void contextsDyingWhileAnswered_data();
    void contextsDyingWhileAnswered();
    void nullContextGetsNothing();
    void readSyncReportsErrorInCallingThread();
    void readSyncBeforeStartDoesNotHang();
    void destroyWaitsForThreadAndKeepsQueuedWrites();
};

void TestStorageProvider::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
}

void TestStorageProvider::createdByType_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("className");
    QTest::newRow("key/value file") << int(Types::Unqlite) << "UnqliteStorage";
    QTest::newRow("volatile") << int(Types::Volatile) << "VolatileStorage";
    QTest::newRow("sql") << int(Types::Sql) << "SqlStorage";
}

void TestStorageProvider::createdByType()
{
    QFETCH(int, type);
    QFETCH(QString, className);
    // The parent owns the store and deletes it at the end of the scope, also when a check returns
    // early.
    QObject parent;
    StorageProvider *store = StorageProvider::createStorageProvider(
        Types::StorageProviderType(type), QStringLiteral("vcache-{1234}"), &parent);
    QVERIFY(store);
    QCOMPARE(QString::fromLatin1(store->metaObject()->className()), className);
    QCOMPARE(store->name(), QStringLiteral("vcache-{1234}"));
    QCOMPARE(store->parent(), &parent);
}

void TestStorageProvider::unknownTypeGivesNull()
{
    QCOMPARE(StorageProvider::createStorageProvider(Types::StorageProviderType(7), QStringLiteral("x")),
             nullptr);
}

void TestStorageProvider::storesListMetaType()
{
    // The lookup by name finds a type only if it was registered under exactly this spelling, and
    // gives an invalid QMetaType otherwise.
    const QMetaType type = QMetaType::fromName("StoragesList");
    QVERIFY(type.isValid());
    QCOMPARE(type, QMetaType::fromType<StoragesList>());
}

void TestStorageProvider::notStartedAnswersNothingUntilStarted()
{
    std::unique_ptr<StorageProvider> store(
        StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("things")));
    QSignalSpy initialized(store.get(), &StorageProvider::initialized);
    QObject context;
    QList<int> errors;
    // Asked before start(), so the request has to be kept. Only an error callback is given, as the
    // record does not exist.
    store->read(QStringLiteral("none"), &context, {}, [&errors](const int &c) { errors << c; });
    // Runs the event loop for 100 ms, so that an answer or signal sent too early would show up in
    // the checks below.
    QTest::qWait(100);
    QCOMPARE(initialized.count(), 0);
    QVERIFY(errors.isEmpty());

    store->start();
    // wait() counts only signals that arrive after it is called, so initialized must not be
    // emitted inside start().
    QVERIFY(initialized.wait(5000));
    // The early request ran after the opening.
    QTRY_COMPARE_WITH_TIMEOUT(errors, QList<int>{-6}, 5000);
}

void TestStorageProvider::callbacksArriveOnContextThread()
{
    auto store = startedStore(Types::Unqlite, QStringLiteral("things"));
    QVERIFY(store);
    // The store's worker is found as its QThread child, so it has to stay a child for this lookup
    // to work.
    QThread *storeThread = store->findChild<QThread *>();
    QVERIFY(storeThread);
    QCOMPARE(storeThread->objectName(), QStringLiteral("Storage things"));

    QThread other;
    other.start();
    auto *context = new QObject;
    // Possible only because the context has no parent: Qt refuses to move an object that has one.
    context->moveToThread(&other);

    // Atomic because the callbacks store these in the other thread while this one polls them.
    std::atomic<QThread *> resultThread{nullptr};
    std::atomic<QThread *> errorThread{nullptr};
    store->write(QStringLiteral("k"), QByteArray("v"), context, {});
    store->read(QStringLiteral("k"), context, [&resultThread](const QVariant &) { resultThread = QThread::currentThread(); }, {});
    store->read(QStringLiteral(""), context, {}, [&errorThread](const int &) { errorThread = QThread::currentThread(); });
    // One read has only a result callback and the other only an error callback, so this wait ends
    // only once both paths have been answered.
    QTRY_VERIFY_WITH_TIMEOUT(resultThread.load() && errorThread.load(), 5000);
    QCOMPARE(resultThread.load(), &other);
    QCOMPARE(errorThread.load(), &other);

    // A context living in the caller's thread is answered later, not inside the call.
    QObject local;
    bool answered = false;
    store->read(QStringLiteral("k"), &local, [&answered](const QVariant &) { answered = true; }, {});
    QVERIFY(!answered);
    QTRY_VERIFY_WITH_TIMEOUT(answered, 5000);

    // The context must be deleted in the thread it lives in, so the deletion is queued there ahead
    // of quit(). The wait then keeps the QThread from being destroyed while still running, which
    // Qt treats as fatal.
    QMetaObject::invokeMethod(context, &QObject::deleteLater);
    other.quit();
    QVERIFY(other.wait(5000));
}

void TestStorageProvider::answersFollowRequestOrder()
{
    auto store = startedStore(Types::Unqlite, QStringLiteral("things"));
    QVERIFY(store);

    // Reads answered in the caller's thread when nothing is queued and by the
    // worker otherwise: either way each sees exactly the writes before it.
    QObject context;
    QList<QByteArray> seen;
    QList<QByteArray> expected;
    for (int n = 0; n < 30; ++n) {
        // Two writes, then a blocking read in place of the third. For n = 0, 1, 2 the store gets 0
        // and 1, readSync returns 1, and the three queued reads must see 0, 1, 1; the next round
        // gives 3, 4, 4.
        if (n % 3 != 2) {
            store->write(QStringLiteral("order"), QByteArray::number(n), &context, {});
            expected << QByteArray::number(n);
        } else {
            QCOMPARE(store->readSync(QStringLiteral("order")).toByteArray(), expected.last());
            expected << expected.last();
        }
        store->read(QStringLiteral("order"), &context, [&seen](const QVariant &v) { seen << v.toByteArray(); }, {});
    }
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 30, 5000);
    QCOMPARE(seen, expected);
}

void TestStorageProvider::burstsOfReadsKeepOrderWithOtherAnswers()
{
    auto store = startedStore(Types::Unqlite, QStringLiteral("things"));
    QVERIFY(store);
    store->write(QStringLiteral("k"), QByteArray("v"), nullptr, {});
    // Blocks until the write has run, so the first burst starts with the record present and
    // nothing queued.
    store->readSync(QStringLiteral("k"));

    // Reads answered together in one burst, failing writes answered by the
    // worker, and a context that goes away mid-burst: every answer still
    // comes in request order, the gone context's none.
    QObject context;
    QStringList answers;
    QStringList expected;
    for (int round = 0; round < 20; ++round) {
        auto *gone = new QObject;
        for (int n = 0; n < 4; ++n) {
            const QString tag = QStringLiteral("r%1.%2").arg(round).arg(n);
            // The third read of each burst goes to the context that is deleted. Round 0 must
            // therefore yield r0.0, r0.1, r0.3 and w0, which makes 80 answers over 20 rounds.
            QObject *target = n == 2 ? gone : &context;
            store->read(QStringLiteral("k"), target, [&answers, tag](const QVariant &) { answers << tag; }, {});
            if (target == &context)
                expected << tag;
        }
        // The event loop has not run since the reads were made, so no answer can have been
        // delivered to this context yet.
        delete gone;
        const QString tag = QStringLiteral("w%1").arg(round);
        // The tag is added by the error callback, so this write has to fail for the list to become
        // complete.
        store->write(QString(), QByteArray("x"), &context, [&answers, tag](const int &) { answers << tag; });
        expected << tag;
    }
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), expected.size(), 5000);
    QCOMPARE(answers, expected);
}

void TestStorageProvider::destroyedContextGetsNothing()
{
    auto store = startedStore(Types::Unqlite, QStringLiteral("things"));
    QVERIFY(store);
    store->write(QStringLiteral("k"), QByteArray("v"), nullptr, {});

    int calls = 0;
    // Destroyed before the store took the request.
    auto *early = new QObject;
    // Both callbacks count, so neither a value nor an error may reach the deleted context.
    store->read(QStringLiteral("k"), early, [&calls](const QVariant &) { ++calls; }, [&calls](const int &) { ++calls; });
    store->read(QStringLiteral(""), early, [&calls](const QVariant &) { ++calls; }, [&calls](const int &) { ++calls; });
    delete early;
    // Destroyed after the store answered, before the answer was delivered.
    auto *late = new QObject;
    store->read(QStringLiteral("k"), late, [&calls](const QVariant &) { ++calls; }, {});
    store->readSync(QStringLiteral("k")); // the read above has run and posted its answer
    delete late;

    QObject witness;
    bool witnessed = false;
    // Asked last, so by the time the witness is answered, any answer to the deleted contexts would
    // have been delivered too.
    store->read(QStringLiteral("k"), &witness, [&witnessed](const QVariant &) { witnessed = true; }, {});
    QTRY_VERIFY_WITH_TIMEOUT(witnessed, 5000);
    QCoreApplication::processEvents();
    QCOMPARE(calls, 0);
}

void TestStorageProvider::contextsDyingWhileAnswered_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::newRow("sql") << int(Types::Sql) << QStringLiteral("cache-dying");
}

// Contexts deleted on their own thread just as the store's thread answers
// them, as a device's nodes are while its tree goes: no answer reaches a
// dead one (nor freed memory), a live one gets exactly one.
void TestStorageProvider::contextsDyingWhileAnswered()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    auto store = startedStore(Types::StorageProviderType(type), name);
    QVERIFY(store);
    const bool sql = type == int(Types::Sql);
    store->write(QStringLiteral("k"), QByteArray("v"), nullptr, {});
    // Answered by the store's thread, with the value or with an error.
    const auto ask = [&](QObject *context, std::function<void()> answered) {
        if (sql) {
            store->read(QString(), context, [answered](const QVariant &) { answered(); },
                        [answered](const int &) { answered(); },
                        QVariantMap{{"statement", "select"}, {"table", "t"}, {"t", QVariantList{"*"}}});
        } else {
            // Behind a write, so the store is busy and answers from its thread.
            store->write(QStringLiteral("k"), QByteArray("v"), nullptr, {});
            store->read(QStringLiteral("k"), context, [answered](const QVariant &) { answered(); },
                        [answered](const int &) { answered(); });
        }
    };
    int late = 0;
    QList<std::pair<QObject *, std::shared_ptr<int>>> kept;
    // The fixed seed gives the same sequence of delays in each run.
    QRandomGenerator random(7);
    QElapsedTimer clock;
    clock.start();
    int iterations = 0;
    for (; iterations < 20000 && clock.elapsed() < 3000; ++iterations) {
        auto *context = new QObject;
        // Shared pointers captured by value, since a callback may run after this iteration's
        // locals are gone.
        auto answers = std::make_shared<int>(0);
        auto gone = std::make_shared<bool>(false);
        ask(context, [&late, answers, gone] {
            if (*gone)
                ++late;
            ++*answers;
        });
        // Iterations 0, 8, 16 and so on keep their context alive to count its answers; the other
        // seven of eight delete it.
        if (iterations % 8 == 0) {
            kept.append({context, answers});
        } else {
            // Gone at once or a few microseconds on, while the store answers.
            const qint64 spin = random.bounded(400) * 1000;
            QElapsedTimer t;
            t.start();
            while (t.nsecsElapsed() < spin) {
            }
            *gone = true;
            delete context;
        }
        // The store keeps up, so the next request meets it busy answering.
        bool synced = false;
        QObject witness;
        // The witness asks after the context above, so its answer also shows that the earlier
        // request has been dealt with. The 10 s deadline turns a lost answer into a failure
        // instead of a hang.
        ask(&witness, [&synced] { synced = true; });
        QDeadlineTimer deadline(10000);
        while (!synced && !deadline.hasExpired())
            QCoreApplication::processEvents();
        QVERIFY(synced);
    }
    qInfo() << iterations << "requests in" << clock.elapsed() << "ms";
    // Leaves time for a surplus answer to arrive before the counts are compared.
    QTest::qWait(50);
    for (const auto &k : std::as_const(kept)) {
        QCOMPARE(*k.second, 1);
        delete k.first;
    }
    QCOMPARE(late, 0);
}

void TestStorageProvider::nullContextGetsNothing()
{
    auto store = startedStore(Types::Unqlite, QStringLiteral("things"));
    QVERIFY(store);
    int calls = 0;
    store->write(QString(), QByteArray("v"), nullptr, [&calls](const int &) { ++calls; });
    store->read(QStringLiteral("missing"), nullptr, [&calls](const QVariant &) { ++calls; }, [&calls](const int &) { ++calls; });
    // Blocks until both requests above have run; the wait after it would deliver any answer they
    // had posted.
    store->readSync(QStringLiteral("missing"));
    QTest::qWait(50);
    QCOMPARE(calls, 0);
}

void TestStorageProvider::readSyncReportsErrorInCallingThread()
{
    auto store = startedStore(Types::Unqlite, QStringLiteral("things"));
    QVERIFY(store);

    QList<int> codes;
    QList<QThread *> threads;
    // No context is passed and no event loop runs before the checks, so the callback has to be
    // called before readSync returns.
    const QVariant value = store->readSync(QStringLiteral("no such record"), [&](const int &c) {
        codes << c;
        threads << QThread::currentThread();
    });
    QVERIFY(!value.isValid());
    QCOMPARE(codes, QList<int>{-6});
    QCOMPARE(threads, QList<QThread *>{QThread::currentThread()});
}

void TestStorageProvider::readSyncBeforeStartDoesNotHang()
{
    std::unique_ptr<StorageProvider> store(
        StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("things")));
    // Has to be set before the call. Qt Test also fails the case if the expected warning never
    // appears.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not started")));
    QList<int> codes;
    QVERIFY(!store->readSync(QStringLiteral("k"), [&codes](const int &c) { codes << c; }).isValid());
    // A store that was not started reports -1, distinct from the -6 of a missing record.
    QCOMPARE(codes, QList<int>{-1});
}

void TestStorageProvider::destroyWaitsForThreadAndKeepsQueuedWrites()
{
    auto store = startedStore(Types::Unqlite, QStringLiteral("queued"));
    QVERIFY(store);
    QThread *thread = store->findChild<QThread *>();
    QVERIFY(thread);
    std::atomic<bool> finished{false};
    // A direct connection runs the lambda in the emitting thread. A queued one would need an event
    // loop, and none runs before the flag is checked.
    connect(thread, &QThread::finished, thread, [&finished] { finished = true; }, Qt::DirectConnection);

    for (int n = 0; n < 50; ++n)
        store->write(QStringLiteral("k%1").arg(n), QByteArray::number(n), nullptr, {});
    // Destroys the store with writes possibly still queued. The flag is checked straight
    // afterwards, so the destructor itself has to wait for the thread to finish.
    store.reset();
    QVERIFY(finished.load());

    // Opened under the same name only after the first store is gone, so the values read below must
    // come from what that one saved: k7 has to hold 7.
    store.reset(StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("queued")));
    QSignalSpy again(store.get(), &StorageProvider::initialized);
    store->start();
    QVERIFY(again.wait(5000));
    for (int n = 0; n < 50; ++n)
        QCOMPARE(store->readSync(QStringLiteral("k%1").arg(n)).toByteArray(), QByteArray::number(n));
}

// Provides a QCoreApplication, whose event loop the waits above depend on, without needing a
// display.
QTEST_GUILESS_MAIN(TestStorageProvider)
#include "tst_storageprovider.moc"
