#include "../storage/startedstore.h"
#include "devicedata.h"
#include "deviceworker.h"
#include "deviceworkerstore.h"
#include "roomwait.h"
#include "storageprovider.h"
#include "systemhelper.h"
#include "unqlitestorage.h"

#include "awaitanswer.h"
#include "devicedatatestutil.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

using DeviceDataTest::json;

namespace {

constexpr int deadlineMs = 10000;

// A device worker on a thread of its own, run as a device runs it: the worker
// goes with its thread's end.
struct RunningWorker
{
    QThread thread;
    DeviceWorker *worker = nullptr;

    explicit RunningWorker(const QUuid &uuid)
        : worker(new DeviceWorker(uuid))
    {
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    }
    ~RunningWorker() { stop(); }

    bool start()
    {
        QSignalSpy initialized(worker, &DeviceWorker::initialized);
        thread.start();
        DeviceWorker *w = worker;
        QMetaObject::invokeMethod(w, [w] { w->start({}); }, Qt::QueuedConnection);
        return initialized.wait(deadlineMs);
    }
    // Asks the thread to end behind the requests queued so far.
    void quit()
    {
        QThread *t = &thread;
        QMetaObject::invokeMethod(worker, [t] { t->quit(); }, Qt::QueuedConnection);
    }
    bool stop()
    {
        if (thread.isRunning())
            quit();
        return thread.wait(deadlineMs);
    }
};

// Holds the thread of a store until released, so that its requests wait as
// behind a slow disk.
class StoreGate
{
public:
    explicit StoreGate(QThread *storeThread)
    {
        m_anchor.moveToThread(storeThread);
        QSemaphore *entered = &m_entered;
        QSemaphore *gate = &m_gate;
        QMetaObject::invokeMethod(
            &m_anchor, [entered, gate] {
                entered->release();
                gate->tryAcquire(1, deadlineMs);
            },
            Qt::QueuedConnection);
    }
    ~StoreGate() { open(); }
    // From any thread.
    bool closed() { return m_entered.tryAcquire(1, deadlineMs); }
    void open()
    {
        if (!m_opened.exchange(true))
            m_gate.release();
    }

private:
    QObject m_anchor;
    QSemaphore m_entered;
    QSemaphore m_gate;
    std::atomic<bool> m_opened{false};
};

// A tree whose first writes of its value tree fail as a full disk would;
// every other write goes to its store.
class FailingValueWrites : public DeviceData
{
public:
    FailingValueWrites(StorageProvider *store, int failures, int code = StorageProvider::Full)
        : DeviceData(QVariantMap(), nullptr, StoragesList{{Types::Unqlite, store}})
        , failuresLeft(failures)
        , code(code)
    {
    }

    bool storeTreeAnswered(Tree tree, QObject *context, StoreAnswer answered) override
    {
        if (tree != TreeValue || failuresLeft == 0)
            return DeviceData::storeTreeAnswered(tree, context, answered);
        --failuresLeft;
        QMetaObject::invokeMethod(context, [answered, code = code] { answered(code); }, Qt::QueuedConnection);
        return true;
    }

    int failuresLeft;
    const int code;
};

std::unique_ptr<StorageProvider> startedTreeStore(const QString &id)
{
    return startedStore(Types::Unqlite, QStringLiteral("trees-%1").arg(id));
}

// The value of node a in the value tree stored under id; invalid when none is.
QVariant storedA(StorageProvider *store, const QString &id)
{
    const QVariantMap stored =
            QJsonDocument::fromJson(store->readSync(QStringLiteral("value-%1").arg(id)).toByteArray())
                    .object()
                    .toVariantMap();
    return stored.value("deviceData").toMap().value("children").toMap().value("a").toMap().value("value");
}

} // namespace

class TestDeviceWorkerStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void floodBehindSlowStoreWaitsOnceAndStoresTheLast();
    void failedWriteIsTriedAgainUntilItLands();
    void refusedWriteWaitsForTheNextChange();
};

void TestDeviceWorkerStore::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
}

void TestDeviceWorkerStore::floodBehindSlowStoreWaitsOnceAndStoresTheLast()
{
    const QUuid uuid = QUuid::createUuid();
    const QString id = uuid.toString(QUuid::WithBraces);
    constexpr int changes = 200;
    {
        RunningWorker running(uuid);
        QVERIFY(running.start());
        DeviceWorker *worker = running.worker;
        QVariantMap meta = json(R"({"deviceData": {"children": {"a": {"type": "DeviceData"}}}})");
        QVariantMap root = meta.value("deviceData").toMap();
        root.insert("id", id);
        meta.insert("deviceData", root);
        QVERIFY(TestSupport::awaitDone([&](QObject *c, auto done) { worker->setMetaTree(meta, c, done); }));

        UnqliteStorage *store = worker->findChild<UnqliteStorage *>();
        QVERIFY(store);
        QThread *storeThread = store->findChild<QThread *>();
        QVERIFY(storeThread);
        QVERIFY(QTest::qWaitFor([store] { return store->queuedRequests() == 0; }, deadlineMs));

        StoreGate gate(storeThread);
        QVERIFY(gate.closed());
        QObject context;
        for (int i = 1; i < changes; ++i)
            worker->setValue("a", i, &context, {});
        QVERIFY(TestSupport::awaitDone([&](QObject *c, auto done) { worker->setValue("a", changes, c, done); }));
        // Every change has been applied; the store holds at most one write
        // of the tree they touched.
        const int waiting = store->queuedRequests();
        QVERIFY2(waiting <= 1, qPrintable(QStringLiteral("%1 writes wait at the store").arg(waiting)));

        // The worker ends while its store still holds the first write, and
        // the store is let go only as it closes: the last state must have
        // been handed to it on the way out.
        StoreGate *g = &gate;
        QObject::connect(store, &QObject::destroyed, store, [g] { g->open(); }, Qt::DirectConnection);
        running.quit();
        QVERIFY(running.stop());
    }

    auto reopened = startedTreeStore(id);
    QVERIFY(reopened);
    QCOMPARE(storedA(reopened.get(), id).toInt(), changes);
}

void TestDeviceWorkerStore::failedWriteIsTriedAgainUntilItLands()
{
    const QString id = QUuid::createUuid().toString(QUuid::WithBraces);
    auto store = startedTreeStore(id);
    QVERIFY(store);
    FailingValueWrites root(store.get(), 3);
    DeviceWorkerStore writer(nullptr, 5);
    writer.setRoot(&root);
    connect(&root, &DeviceData::treeChanged, &writer,
            [&writer](DeviceData::Tree tree, const QVariantMap &) { writer.changed(tree); });
    QVariantMap meta = json(R"({"deviceData": {"children": {"a": {"type": "DeviceData"}}}})");
    QVariantMap rootMeta = meta.value("deviceData").toMap();
    rootMeta.insert("id", id);
    meta.insert("deviceData", rootMeta);
    root.setTree(DeviceData::TreeMeta, meta);

    for (int i = 0; i < 3; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Storing the value tree of .* failed with code -73"));
    root.setBranch("a", DeviceData::BranchValue, 1);
    // While the failed tree waits for its retry, a change only joins it.
    root.setBranch("a", DeviceData::BranchValue, 2);
    QVERIFY(QTest::qWaitFor([&] { return storedA(store.get(), id).toInt() == 2; }, deadlineMs));
    QCOMPARE(root.failuresLeft, 0);
}

// A write refused for a cause that waiting does not mend (the store's map
// at its size limit) is said and counted, and no retry waits for it: the
// tree goes again with its next change.
void TestDeviceWorkerStore::refusedWriteWaitsForTheNextChange()
{
    static QStringList said;
    said.clear();
    const QtMessageHandler before = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
        said << text;
    });
    const auto restore = qScopeGuard([before] { qInstallMessageHandler(before); });
    const QString id = QUuid::createUuid().toString(QUuid::WithBraces);
    auto store = startedTreeStore(id);
    QVERIFY(store);
    FailingValueWrites root(store.get(), 1, StorageProvider::MapFull);
    DeviceWorkerStore writer(nullptr, 1);
    writer.setRoot(&root);
    connect(&root, &DeviceData::treeChanged, &writer,
            [&writer](DeviceData::Tree tree, const QVariantMap &) { writer.changed(tree); });
    QVariantMap meta = json(R"({"deviceData": {"children": {"a": {"type": "DeviceData"}}}})");
    QVariantMap rootMeta = meta.value("deviceData").toMap();
    rootMeta.insert("id", id);
    meta.insert("deviceData", rootMeta);
    root.setTree(DeviceData::TreeMeta, meta);

    root.setBranch("a", DeviceData::BranchValue, 1);
    const auto refusal = [] {
        for (const QString &line : std::as_const(said)) {
            if (line.contains(QLatin1String("Storing the value tree of")) && line.contains(QLatin1String("was refused")))
                return line;
        }
        return QString();
    };
    QVERIFY(QTest::qWaitFor([&] { return !refusal().isEmpty(); }, deadlineMs));
    QVERIFY2(refusal().contains(QLatin1String("ZVXKVMAPSIZE")) && refusal().contains(QLatin1String("1 refused so far")),
             qPrintable(refusal()));
    // Nothing waits to write it again.
    for (const RoomWait *wait : writer.findChildren<RoomWait *>())
        QVERIFY(!wait->isActive());
    QVERIFY(!storedA(store.get(), id).isValid());
    root.setBranch("a", DeviceData::BranchValue, 2);
    QVERIFY(QTest::qWaitFor([&] { return storedA(store.get(), id).toInt() == 2; }, deadlineMs));
}

QTEST_GUILESS_MAIN(TestDeviceWorkerStore)
#include "tst_deviceworkerstore.moc"
