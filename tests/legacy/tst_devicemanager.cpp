#include "device.h"
#include "devicecreator.h"
#include "devicemanager.h"
#include "discoveryadmission.h"
#include "lumosoftdataframe.h"
#include "lumosoftmanager.h"
#include "pavexinformation.h"
#include "storageprovider.h"
#include "systemhelper.h"
#include "testprocess.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

// Every wait for a condition (a device's threads and stores, a registry's
// start) has a deadline that eight copies on two busy cores keep: it ends
// the wait as soon as the condition holds.
constexpr int kPatience = 60000;
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, kPatience)
#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, kPatience)

namespace {

QStringList g_messages;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (QByteArray(context.category) == "zvxcon.deviceManager")
        g_messages << text;
    if (type != QtDebugMsg && g_previous)
        g_previous(type, context, text);
}

Device *const kWrongAnswerCount = reinterpret_cast<Device *>(quintptr(1));

QString braced(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithBraces);
}

// The names of this process's threads as the system shows them.
QStringList threadNames()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(name.readAll().trimmed());
    }
    return names;
}

// Threads of this process running a device's worker, by their names.
int deviceWorkerThreads()
{
    return int(threadNames().filter(QRegularExpression(QStringLiteral("^DeviceWorker"))).size());
}

// The name of the device's worker thread as the system shows it: cut to 15
// characters. A thread that a worker starts carries this name too until Qt
// gives it its own.
QString workerThreadName(const QUuid &uuid)
{
    return (QStringLiteral("DeviceWorker") + uuid.toString(QUuid::WithBraces)).left(15);
}

// A process of its own holding the write lock of a store's lock file: a
// device opening that store waits until the process ends.
class StoreLockHolder
{
public:
    explicit StoreLockHolder(const QString &lockFile)
    {
        const QByteArray path = QFile::encodeName(lockFile);
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        const pid_t test = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            // Ends with the test, however that ends.
            if (!TestProcess::endWithParent(test))
                ::_exit(1);
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT, 0600);
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) ? '1' : '0';
            [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char ok = '0';
        m_locked = m_pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~StoreLockHolder() { release(); }

    bool isLocked() const { return m_locked; }
    void release()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    bool m_locked = false;
};

// A registry with spies on its signals.
struct Registry
{
    explicit Registry(StorageProvider *store)
        : manager(std::make_unique<DeviceManager>(nullptr, store))
        , initialized(manager.get(), &DeviceManager::initialized)
        , added(manager.get(), &DeviceManager::deviceAdded)
        , removed(manager.get(), &DeviceManager::deviceRemoved)
    {
    }
    // Starts it and waits until the cached devices are in.
    bool start()
    {
        manager->start();
        return initialized.wait(kPatience);
    }
    QList<QUuid> addedUuids() const
    {
        QList<QUuid> uuids;
        for (const QList<QVariant> &args : added)
            uuids << args.at(0).value<Device *>()->uuid();
        return uuids;
    }

    std::unique_ptr<DeviceManager> manager;
    QSignalSpy initialized;
    QSignalSpy added;
    QSignalSpy removed;
};

} // namespace

class TestDeviceManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cacheLoad_data();
    void cacheLoad();
    void addTwiceAndRemoveUnknown();
    void lookups();
    void restartReloadsDevices();
    void stuckCachedDeviceDoesNotHoldStartUp();
    void lookupsNeverWaitForDevices();
    void indexesFollowIdentity();
    void shutdownStopsLoadingDevices();
    void orphanStoreFilesAreRemovedAtStart_data();
    void orphanStoreFilesAreRemovedAtStart();
    void cachedDevicesBeyondDescriptorsStayCached();
    void devicesLeftOutCountAndHoldTheirSerials();
    void aDamagedRegistryIsMadeAnewFromTheDeviceStores_data();
    void aDamagedRegistryIsMadeAnewFromTheDeviceStores();
    void registeredSerialGetsNoSecondDeviceInAnyState_data();
    void registeredSerialGetsNoSecondDeviceInAnyState();
    void aBlankDeviceIsGivenItsTreeByWhatWouldMakeOne_data();
    void aBlankDeviceIsGivenItsTreeByWhatWouldMakeOne();
    void pathsRacingForOneSerialMakeOneDevice_data();
    void pathsRacingForOneSerialMakeOneDevice();
    void aDeviceLoadingAfterItsSerialWasTakenIsSetAside();
    void aRegistryNamingTwoDevicesOfOneSerialLoadsOne();
    void unregisteredDeviceFilesAreDeletedOnlyWhenTheyHoldNothing_data();
    void unregisteredDeviceFilesAreDeletedOnlyWhenTheyHoldNothing();

private:
    std::unique_ptr<StorageProvider> openStore(const QString &name);
    void writeCache(StorageProvider *store, const QByteArray &value);
    QByteArray readCache(StorageProvider *store);
    Device *createDevice(const QString &serial);
    Device *lookup(const std::function<void(QObject *, deviceCallback)> &ask, bool *answered = nullptr);
};

void TestDeviceManager::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
    QLoggingCategory::setFilterRules(QStringLiteral("zvxcon.deviceManager.debug=true"));
}

void TestDeviceManager::init()
{
    g_messages.clear();
    g_previous = qInstallMessageHandler(capture);
    DeviceManager::setDeviceInitTimeout(30s);
}

void TestDeviceManager::cleanup()
{
    qInstallMessageHandler(g_previous);
    // A start without a registry takes the device stores it finds for its
    // own: each test begins with none.
    QDir base(SystemHelper::configurationBasePath());
    for (const QString &name :
         base.entryList({QStringLiteral("trees-*"), QStringLiteral("cache-*")}, QDir::Files | QDir::Hidden | QDir::System))
        base.remove(name);
}

std::unique_ptr<StorageProvider> TestDeviceManager::openStore(const QString &name)
{
    std::unique_ptr<StorageProvider> store(StorageProvider::createStorageProvider(Types::Unqlite, name));
    if (!store)
        return nullptr;
    QSignalSpy initialized(store.get(), &StorageProvider::initialized);
    store->start();
    if (!initialized.wait(kPatience))
        return nullptr;
    return store;
}

void TestDeviceManager::writeCache(StorageProvider *store, const QByteArray &value)
{
    store->write(QStringLiteral("devices"), value, this, {});
}

QByteArray TestDeviceManager::readCache(StorageProvider *store)
{
    return store->readSync(QStringLiteral("devices")).toByteArray();
}

Device *TestDeviceManager::createDevice(const QString &serial)
{
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.createDevice(DeviceCreator::Serial(serial), DeviceCreator::Ref(QStringLiteral("R")),
                         DeviceCreator::Name(QStringLiteral("N")), QStringLiteral("test"));
    if (!created.wait(kPatience))
        return nullptr;
    return created.first().at(0).value<Device *>();
}

Device *TestDeviceManager::lookup(const std::function<void(QObject *, deviceCallback)> &ask, bool *answered)
{
    int calls = 0;
    Device *found = nullptr;
    QObject context;
    ask(&context, [&](Device *device) {
        ++calls;
        found = device;
    });
    (void)QTest::qWaitFor([&] { return calls > 0; }, kPatience);
    QTest::qWait(20); // a second answer would be a fault
    if (answered)
        *answered = calls == 1;
    if (calls != 1) {
        // Shows as a wrong answer in the caller's comparison.
        qWarning("lookup answered %d times", calls);
        return kWrongAnswerCount;
    }
    return found;
}

void TestDeviceManager::cacheLoad_data()
{
    const QUuid first = QUuid::createUuid();
    const QUuid second = QUuid::createUuid();
    QTest::addColumn<QByteArray>("cache");
    QTest::addColumn<QList<QUuid>>("expected");
    QTest::addColumn<QString>("logged");
    QTest::newRow("no entry") << QByteArray() << QList<QUuid>() << QString();
    QTest::newRow("not JSON") << QByteArray("{devices") << QList<QUuid>() << QString();
    QTest::newRow("not an array") << QByteArray("{\"a\":1}") << QList<QUuid>() << QString();
    QTest::newRow("empty array") << QByteArray("[]") << QList<QUuid>() << QStringLiteral("Loaded 0 devices from cache");
    QTest::newRow("only malformed") << QByteArray("[\"x\",5,null]") << QList<QUuid>()
                                    << QStringLiteral("Loaded 0 devices from cache");
    QTest::newRow("one valid, one malformed")
        << QJsonDocument(QJsonArray{braced(first), QStringLiteral("nonsense")}).toJson(QJsonDocument::Compact)
        << QList<QUuid>{first} << QStringLiteral("Loaded 1 devices from cache");
    QTest::newRow("without braces")
        << QJsonDocument(QJsonArray{first.toString(QUuid::WithoutBraces)}).toJson(QJsonDocument::Compact)
        << QList<QUuid>{first} << QStringLiteral("Loaded 1 devices from cache");
    // A damaged cache naming a device twice gives one device, not two on
    // the same stores.
    QTest::newRow("uuid twice")
        << QJsonDocument(QJsonArray{braced(first), braced(second), braced(first)}).toJson(QJsonDocument::Compact)
        << QList<QUuid>{first, second} << QStringLiteral("Loaded 2 devices from cache");
}

void TestDeviceManager::cacheLoad()
{
    QFETCH(QByteArray, cache);
    QFETCH(QList<QUuid>, expected);
    QFETCH(QString, logged);
    auto store = openStore(QStringLiteral("things-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
    QVERIFY(store);
    if (!cache.isEmpty())
        writeCache(store.get(), cache);
    QCOMPARE(readCache(store.get()), cache);

    Registry registry(store.get());
    QVERIFY(registry.start());
    DeviceManager &manager = *registry.manager;
    QCOMPARE(registry.initialized.size(), 1);

    QList<QUuid> uuids = registry.addedUuids();
    std::sort(uuids.begin(), uuids.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(uuids, expected);
    if (logged.isEmpty())
        QVERIFY(g_messages.filter(QStringLiteral("Loaded")).isEmpty());
    else
        QCOMPARE(g_messages.filter(QStringLiteral("Loaded")), QStringList{logged});
    // The load does not rewrite the cache.
    QCOMPARE(readCache(store.get()), cache);

    int count = -1;
    QObject context;
    manager.devicesCount(&context, [&](int n) { count = n; });
    QTRY_COMPARE(count, int(expected.size()));
    int calls = 0;
    manager.forEachDevices(&context, [&](Device *) { ++calls; });
    // The count's answer comes after the last per-device call, if any.
    manager.devicesCount(&context, [&](int) { count = -2; });
    QTRY_COMPARE(count, -2);
    QCOMPARE(calls, int(expected.size()));
}

void TestDeviceManager::addTwiceAndRemoveUnknown()
{
    auto store = openStore(QStringLiteral("things-add"));
    QVERIFY(store);
    Registry registry(store.get());
    QVERIFY(registry.start());
    DeviceManager &manager = *registry.manager;
    QSignalSpy &added = registry.added;
    QSignalSpy &removed = registry.removed;

    Device *device = createDevice(QStringLiteral("S1"));
    QVERIFY(device);
    manager.addDevice(device);
    manager.addDevice(device);
    QTRY_COMPARE(added.size(), 1);
    QTest::qWait(50);
    QCOMPARE(added.size(), 1);
    const QByteArray one = QJsonDocument(QJsonArray{braced(device->uuid())}).toJson(QJsonDocument::Compact);
    QCOMPARE(readCache(store.get()), one);

    // Removing an unknown device is still announced; the cache keeps the list.
    Device unknown(QUuid::createUuid(), QVariantMap());
    manager.removeDevice(&unknown);
    QTRY_COMPARE(removed.size(), 1);
    QCOMPARE(removed.first().at(0).value<Device *>(), &unknown);
    QCOMPARE(readCache(store.get()), one);

    // Removing neither stops nor deletes the device.
    manager.removeDevice(device);
    QTRY_COMPARE(removed.size(), 2);
    QCOMPARE(readCache(store.get()), QByteArray("[]"));
    QCOMPARE(device->value(QStringLiteral("info.sn")).toString(), QStringLiteral("S1"));
    delete device;
}

void TestDeviceManager::lookups()
{
    Registry registry(nullptr);
    QVERIFY(registry.start());
    DeviceManager &manager = *registry.manager;

    // Empty registry: null answers, the cloud id lookup without waiting.
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getByCloudId(QStringLiteral("C1"), c, cb); }),
             nullptr);
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getBySn(QStringLiteral("A"), c, cb); }), nullptr);

    Device *a = createDevice(QStringLiteral("A"));
    Device *b = createDevice(QStringLiteral("B"));
    QVERIFY(a && b);
    manager.addDevice(a);
    manager.addDevice(b);
    QTRY_COMPARE(registry.added.size(), 2);

    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getBySn(QStringLiteral("B"), c, cb); }), b);
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getBySn(QStringLiteral("b"), c, cb); }), nullptr);
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getByUuid(a->uuid(), c, cb); }), a);
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getByUuid(QUuid::createUuid(), c, cb); }),
             nullptr);

    bool stored = false;
    QObject context;
    b->setCloudId(&context, [&] { stored = true; }, QStringLiteral("C2"), DeviceDataModSet());
    QTRY_VERIFY(stored);
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getByCloudId(QStringLiteral("C2"), c, cb); }), b);
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getByCloudId(QStringLiteral("C9"), c, cb); }),
             nullptr);
}

void TestDeviceManager::restartReloadsDevices()
{
    auto store = openStore(QStringLiteral("things-restart"));
    QVERIFY(store);
    QUuid uuid;
    {
        Registry registry(store.get());
        QVERIFY(registry.start());
        Device *device = createDevice(QStringLiteral("RESTART"));
        QVERIFY(device);
        uuid = device->uuid();
        registry.manager->addDevice(device);
        QVERIFY(registry.added.wait(kPatience));
    }
    Registry registry(store.get());
    QVERIFY(registry.start());
    QCOMPARE(registry.addedUuids(), QList<QUuid>{uuid});
    Device *device = registry.added.first().at(0).value<Device *>();
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { registry.manager->getBySn(QStringLiteral("RESTART"), c, cb); }),
             device);
}

void TestDeviceManager::stuckCachedDeviceDoesNotHoldStartUp()
{
    const QUuid fine = QUuid::createUuid();
    const QUuid stuck = QUuid::createUuid();
    StoreLockHolder holder(SystemHelper::configurationBasePath()
                           + QStringLiteral("/trees-%1.db-lock").arg(braced(stuck)));
    QVERIFY(holder.isLocked());
    auto store = openStore(QStringLiteral("things-stuck"));
    QVERIFY(store);
    const QByteArray cache = QJsonDocument(QJsonArray{braced(stuck), braced(fine)}).toJson(QJsonDocument::Compact);
    writeCache(store.get(), cache);
    QCOMPARE(readCache(store.get()), cache);
    DeviceManager::setDeviceInitTimeout(300ms);
    // A store that then fails to open is tried again soon.
    DeviceManager::setRoomRetryInterval(100ms);

    Registry registry(store.get());
    // Whatever fails below, the stores must open again before anything closes.
    const auto releaseFirst = qScopeGuard([&] { holder.release(); });
    QVERIFY(registry.start());
    QSignalSpy &added = registry.added;
    QVERIFY(!registry.addedUuids().contains(stuck));
    QCOMPARE(g_messages.filter(braced(stuck)).filter(QStringLiteral("did not initialise")).size(), 1);

    // A change meanwhile keeps the late device in the cache. (Not started:
    // the blocked store would hold up every other store opening now.)
    auto *extra = new Device(QUuid::createUuid(), QVariantMap());
    registry.manager->addDevice(extra);
    // The fine device too may come late on a busy machine: told by uuid.
    QTRY_VERIFY(registry.addedUuids().contains(extra->uuid()));
    const QString written = QString::fromUtf8(readCache(store.get()));
    QVERIFY(written.contains(braced(stuck)));
    QVERIFY(written.contains(braced(fine)));

    // Once its store opens the device comes in after all, without a second
    // initialized(): late, or (when the store's first open failed once the
    // lock was gone) tried again like any device whose store did not open.
    holder.release();
    QTRY_COMPARE_WITH_TIMEOUT(added.size(), 3, kPatience);
    QVERIFY(registry.addedUuids().contains(stuck));
    QCOMPARE(g_messages.filter(braced(stuck))
                 .filter(QRegularExpression(QStringLiteral("initialised late|is loaded: its store opens again")))
                 .size(),
             1);
    QVERIFY(registry.addedUuids().contains(fine));
    QCOMPARE(registry.initialized.size(), 1);
}

void TestDeviceManager::lookupsNeverWaitForDevices()
{
    Registry registry(nullptr);
    QVERIFY(registry.start());
    DeviceManager &manager = *registry.manager;
    Device *answering = createDevice(QStringLiteral("A"));
    QVERIFY(answering);
    bool stored = false;
    QObject context;
    answering->setCloudId(&context, [&] { stored = true; }, QStringLiteral("C1"), DeviceDataModSet());
    QTRY_VERIFY(stored);
    // Never started: its worker never answers; the registry must not ask it.
    auto *silent = new Device(QUuid::createUuid(), QVariantMap());
    manager.addDevice(silent);
    manager.addDevice(answering);
    QTRY_COMPARE(registry.added.size(), 2);

    bool once = false;
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getByCloudId(QStringLiteral("C1"), c, cb); }, &once),
             answering);
    QVERIFY(once);
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getByCloudId(QStringLiteral("C9"), c, cb); }),
             nullptr);
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getBySn(QStringLiteral("none"), c, cb); }), nullptr);
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getByUuid(silent->uuid(), c, cb); }), silent);
    // The same index answers on the calling thread.
    QCOMPARE(manager.deviceBySn(QStringLiteral("A")), answering);
    QCOMPARE(manager.deviceByCloudId(QStringLiteral("C1")), answering);
    QCOMPARE(manager.deviceBySn(QStringLiteral("none")), nullptr);
    // Asking the silent device would have waited out its blocking-read limit
    // and warned.
    QCOMPARE(g_messages.filter(QStringLiteral("Failed to fetch")).size(), 0);
}

void TestDeviceManager::indexesFollowIdentity()
{
    Registry registry(nullptr);
    QVERIFY(registry.start());
    DeviceManager &manager = *registry.manager;
    const auto bySn = [&](const QString &sn) {
        return lookup([&](QObject *c, deviceCallback cb) { manager.getBySn(sn, c, cb); });
    };
    const auto byCloudId = [&](const QString &id) {
        return lookup([&](QObject *c, deviceCallback cb) { manager.getByCloudId(id, c, cb); });
    };
    const auto write = [&](Device *device, const QString &path, const QVariant &value) {
        bool done = false;
        QObject context;
        device->setValue(path, value, &context, [&] { done = true; });
        return QTest::qWaitFor([&] { return done; }, kPatience);
    };

    Device *first = createDevice(QStringLiteral("TWIN"));
    Device *second = createDevice(QStringLiteral("TWIN-LATER"));
    std::unique_ptr<Device> third(createDevice(QStringLiteral("TWIN")));
    QVERIFY(first && second && third);
    QVERIFY(manager.addDevice(first));
    QVERIFY(manager.addDevice(second));
    // No second device is registered for a serial.
    QVERIFY(!manager.addDevice(third.get()));
    QTRY_COMPARE(registry.added.size(), 2);
    // Two devices of one serial, the second renamed to it: the first
    // registered answers, also after the second one's serial was written
    // again.
    QVERIFY(write(second, QStringLiteral("info.sn"), QStringLiteral("TWIN")));
    QCOMPARE(bySn(QStringLiteral("TWIN")), first);
    QVERIFY(write(second, QStringLiteral("info.sn"), QStringLiteral("OTHER")));
    QVERIFY(write(second, QStringLiteral("info.sn"), QStringLiteral("TWIN")));
    QCOMPARE(bySn(QStringLiteral("TWIN")), first);

    // A serial that changes moves in the index; the old one no longer finds it.
    QVERIFY(write(first, QStringLiteral("info.sn"), QStringLiteral("RENAMED")));
    QCOMPARE(bySn(QStringLiteral("RENAMED")), first);
    QCOMPARE(bySn(QStringLiteral("TWIN")), second);

    // A serial that is not text is no serial (as the tree's value reads).
    QVERIFY(write(second, QStringLiteral("info.sn"), 42));
    QCOMPARE(bySn(QStringLiteral("TWIN")), nullptr);
    QCOMPARE(bySn(QStringLiteral("42")), nullptr);

    // A cloud id replaced by another, and a removed device, leave no trace.
    bool stored = false;
    QObject context;
    first->setCloudId(&context, [&] { stored = true; }, QStringLiteral("C1"), DeviceDataModSet());
    QTRY_VERIFY(stored);
    QCOMPARE(byCloudId(QStringLiteral("C1")), first);
    stored = false;
    first->setCloudId(&context, [&] { stored = true; }, QStringLiteral("C2"), DeviceDataModSet());
    QTRY_VERIFY(stored);
    QCOMPARE(byCloudId(QStringLiteral("C1")), nullptr);
    QCOMPARE(byCloudId(QStringLiteral("C2")), first);
    manager.removeDevice(first);
    QTRY_COMPARE(registry.removed.size(), 1);
    QCOMPARE(byCloudId(QStringLiteral("C2")), nullptr);
    QCOMPARE(bySn(QStringLiteral("RENAMED")), nullptr);
    QCOMPARE(lookup([&](QObject *c, deviceCallback cb) { manager.getByUuid(first->uuid(), c, cb); }), nullptr);
    delete first;
}

void TestDeviceManager::shutdownStopsLoadingDevices()
{
    // One cached device waits for its store, which another process holds;
    // the other loads or waits behind it. Neither has been added when the
    // registry ends.
    const QUuid stuck = QUuid::createUuid();
    // Told apart by their workers' shown names.
    QUuid other = QUuid::createUuid();
    for (int i = 0; i < 100 && workerThreadName(other) == workerThreadName(stuck); ++i)
        other = QUuid::createUuid();
    QVERIFY(workerThreadName(other) != workerThreadName(stuck));
    StoreLockHolder holder(SystemHelper::configurationBasePath()
                           + QStringLiteral("/trees-%1.db-lock").arg(braced(stuck)));
    QVERIFY(holder.isLocked());
    auto store = openStore(QStringLiteral("things-shutdown"));
    QVERIFY(store);
    writeCache(store.get(), QJsonDocument(QJsonArray{braced(stuck), braced(other)}).toJson(QJsonDocument::Compact));
    // Workers of earlier cases leave the process's thread list a moment after
    // they were joined; the end below counts on none being left.
    QTRY_COMPARE(deviceWorkerThreads(), 0);
    const auto running = [&] {
        const QStringList names = threadNames();
        return names.contains(workerThreadName(stuck)) && names.contains(workerThreadName(other));
    };

    auto registry = std::make_unique<Registry>(store.get());
    // Whatever fails below, the store must open before the registry ends.
    const auto releaseFirst = qScopeGuard([&] { holder.release(); });
    registry->manager->start();
    // Both workers run. A count would not tell: a store thread that a worker
    // starts counts as a worker until Qt names it.
    QTRY_VERIFY_WITH_TIMEOUT(running(), 30000);
    QVERIFY(registry->added.isEmpty());

    // The registry's end stops and joins both devices' workers, the stuck
    // one as soon as its store has opened.
    std::thread opener([&holder] {
        std::this_thread::sleep_for(300ms);
        holder.release();
    });
    const auto joinFirst = qScopeGuard([&] { opener.join(); });
    registry.reset();
    // A joined thread leaves the process's list a moment later.
    QTRY_COMPARE(deviceWorkerThreads(), 0);
}

void TestDeviceManager::orphanStoreFilesAreRemovedAtStart_data()
{
    QTest::addColumn<bool>("withRegistry");
    QTest::newRow("registry names one device") << true;
    QTest::newRow("no registry yet") << false;
}

// A process killed while it created a device leaves that device's store
// files without a registry entry; the next start removes them and keeps
// every other file.
void TestDeviceManager::orphanStoreFilesAreRemovedAtStart()
{
    QFETCH(bool, withRegistry);
    const QString base = SystemHelper::configurationBasePath();
    const QString known = QUuid::createUuid().toString(QUuid::WithBraces);
    const QString orphan = QUuid::createUuid().toString(QUuid::WithBraces);
    const QStringList knownFiles{QStringLiteral("trees-%1.db").arg(known), QStringLiteral("cache-%1.db").arg(known)};
    const QStringList orphanFiles{QStringLiteral("trees-%1.db").arg(orphan), QStringLiteral("trees-%1.db-lock").arg(orphan),
                                  QStringLiteral("cache-%1.db").arg(orphan), QStringLiteral("cache-%1.db-journal").arg(orphan)};
    const QStringList otherFiles{QStringLiteral("trees-notauuid.db"), QStringLiteral("things.db"),
                                 QStringLiteral("cache-%1.db.bak").arg(orphan)};
    // A store on a disk that copies on write leaves its lock file as a link
    // to one in memory, gone when no process had the store open.
    const QString memoryLock = QStringLiteral("trees-%1.db-lock").arg(orphan);
    for (const QString &name : knownFiles + orphanFiles + otherFiles) {
        if (name == memoryLock) {
            QVERIFY(QFile::link(base + QStringLiteral("/gone-%1").arg(orphan), base + QLatin1Char('/') + name));
            continue;
        }
        QFile file(base + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString storeName = QStringLiteral("registry-orphans-%1").arg(withRegistry);
    auto store = openStore(storeName);
    QVERIFY(store);
    if (withRegistry) {
        writeCache(store.get(), QJsonDocument(QJsonArray{known}).toJson(QJsonDocument::Compact));
        QCOMPARE(readCache(store.get()), QJsonDocument(QJsonArray{known}).toJson(QJsonDocument::Compact));
    }
    {
        DeviceManager::setDeviceInitTimeout(2s);
        Registry registry(store.get());
        QVERIFY(registry.start());
    }
    for (const QString &name : orphanFiles) {
        const QFileInfo left(base + QLatin1Char('/') + name);
        QVERIFY2(!left.exists() && !left.isSymLink(), qPrintable(name));
        QVERIFY2(g_messages.join(QLatin1Char('\n')).contains(QStringLiteral("Removed the store file %1").arg(name)),
                 qPrintable(name));
    }
    for (const QString &name : otherFiles + (withRegistry ? knownFiles : QStringList()))
        QVERIFY2(QFile::exists(base + QLatin1Char('/') + name), qPrintable(name));
    for (const QString &name : knownFiles + orphanFiles + otherFiles)
        QFile::remove(base + QLatin1Char('/') + name);
}

// A registry larger than the descriptors allow loads what fits above the
// reserve, names what it leaves, and keeps those in the cache.
void TestDeviceManager::cachedDevicesBeyondDescriptorsStayCached()
{
    auto store = openStore(QStringLiteral("things-descriptors"));
    QVERIFY(store);
    QList<QUuid> cached;
    QJsonArray names;
    for (int i = 0; i < 6; ++i) {
        cached << QUuid::createUuid();
        names.append(braced(cached.last()));
    }
    const QByteArray cache = QJsonDocument(names).toJson(QJsonDocument::Compact);
    writeCache(store.get(), cache);
    QCOMPARE(readCache(store.get()), cache);

    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto restore = qScopeGuard([&saved] { setrlimit(RLIMIT_NOFILE, &saved); });
    // Room for two devices above the reserve, with a little slack for the
    // registry thread's own wake-up descriptor.
    const long open = long(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
    rlimit low = saved;
    low.rlim_cur = rlim_t(open + DiscoveryAdmission::DescriptorReserve + 2 * DiscoveryAdmission::DescriptorsPerDevice + 4);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);

    Registry registry(store.get());
    QVERIFY(registry.start());
    setrlimit(RLIMIT_NOFILE, &saved);
    const QList<QUuid> loaded = registry.addedUuids();
    QCOMPARE(loaded.size(), 2);
    const QStringList warnings = g_messages.filter(QStringLiteral("cached devices are not loaded"));
    QCOMPARE(warnings.size(), 1);
    int named = 0;
    for (const QUuid &uuid : std::as_const(cached)) {
        if (!loaded.contains(uuid)) {
            QVERIFY2(warnings.first().contains(braced(uuid)), qPrintable(warnings.first()));
            ++named;
        }
    }
    QCOMPARE(named, 4);

    // The devices left out stay registered: a change of the registry keeps them.
    QCOMPARE(readCache(store.get()), cache);
    Device *device = createDevice(QStringLiteral("DESCRIPTORS"));
    QVERIFY(device);
    registry.manager->addDevice(device);
    QVERIFY(registry.added.wait(kPatience));
    QTRY_VERIFY(readCache(store.get()) != cache);
    const QJsonArray written = QJsonDocument::fromJson(readCache(store.get())).array();
    QCOMPARE(written.size(), 7);
    for (const QUuid &uuid : std::as_const(cached))
        QVERIFY(written.contains(braced(uuid)));
}

// Cached devices left unloaded for want of descriptors are registered
// devices: they count against the cap of discovered devices, and discovery
// makes no second device for their serials.
void TestDeviceManager::devicesLeftOutCountAndHoldTheirSerials()
{
    auto store = openStore(QStringLiteral("things-held"));
    QVERIFY(store);
    QJsonArray names;
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<Device> device(createDevice(QStringLiteral("HELD-%1").arg(i)));
        QVERIFY(device);
        names.append(braced(device->uuid()));
    }
    writeCache(store.get(), QJsonDocument(names).toJson(QJsonDocument::Compact));
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(1000, 1000);
    const auto resetAdmission = qScopeGuard([&admission] {
        admission.reset(DiscoveryAdmission::DefaultMaxDevices, DiscoveryAdmission::DefaultDevicesPerMinute);
    });

    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto restore = qScopeGuard([&saved] { setrlimit(RLIMIT_NOFILE, &saved); });
    // No room for a device above the reserve.
    const long open = long(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
    rlimit low = saved;
    low.rlim_cur = rlim_t(open + DiscoveryAdmission::DescriptorReserve + 4);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    Registry registry(store.get());
    QVERIFY(registry.start());
    setrlimit(RLIMIT_NOFILE, &saved);
    QCOMPARE(registry.added.size(), 0);
    QCOMPARE(g_messages.filter(QStringLiteral("2 of 2 cached devices are not loaded")).size(), 1);

    int count = -1;
    QObject context;
    registry.manager->devicesCount(&context, [&count](int n) { count = n; });
    QTRY_COMPARE(count, 2);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("serial HELD-1 belongs to a registered device that is not "
                                                           "loaded")));
    QVERIFY(!admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("HELD-1")));
    QVERIFY(!admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("HELD-0")));
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("NEW-1")));
}

// A registry whose file is not a store any more: its store sets it aside,
// and every device is found again from its own stores, with its uuid and
// serial, instead of the start taking the folder for one without devices.
void TestDeviceManager::aDamagedRegistryIsMadeAnewFromTheDeviceStores_data()
{
    QTest::addColumn<QString>("damage");
    // Set aside, kept beside the new file.
    QTest::newRow("junk over the file") << QStringLiteral("junk");
    // Each opens as a registry without a list: never taken for one of a
    // folder without devices, whose files would go as orphans.
    QTest::newRow("the file emptied") << QStringLiteral("empty");
    QTest::newRow("the file gone") << QStringLiteral("gone");
    QTest::newRow("a list that is none") << QStringLiteral("list");
}

void TestDeviceManager::aDamagedRegistryIsMadeAnewFromTheDeviceStores()
{
    QFETCH(QString, damage);
    const QString name = QStringLiteral("things-damaged-%1").arg(damage);
    QHash<QString, QUuid> bySerial;
    {
        auto store = openStore(name);
        QVERIFY(store);
        Registry registry(store.get());
        QVERIFY(registry.start());
        for (const QString &serial : {QStringLiteral("DAMAGED-%1-1").arg(damage), QStringLiteral("DAMAGED-%1-2").arg(damage)}) {
            Device *device = createDevice(serial);
            QVERIFY(device);
            bySerial.insert(serial, device->uuid());
            registry.manager->addDevice(device);
            QVERIFY(registry.added.wait(kPatience));
        }
        for (const QUuid &uuid : std::as_const(bySerial))
            QTRY_VERIFY(readCache(store.get()).contains(braced(uuid).toUtf8()));
        if (damage == QLatin1String("list"))
            writeCache(store.get(), QByteArrayLiteral("{not a list"));
    }
    const QString path = StorageProvider::filesOf(Types::Unqlite, name).constFirst();
    QFile file(path);
    if (damage == QLatin1String("junk")) {
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QByteArray noise = QByteArray("not a store ").repeated(int(file.size() / 12 + 1)).left(file.size());
        QVERIFY(file.write(noise) == noise.size());
    } else if (damage == QLatin1String("empty")) {
        QVERIFY(file.resize(0));
    } else if (damage == QLatin1String("gone")) {
        QVERIFY(file.remove());
    }
    file.close();

    auto store = openStore(name);
    QVERIFY(store);
    QCOMPARE(store->setAside(), damage == QLatin1String("junk"));
    Registry registry(store.get());
    QVERIFY(registry.start());
    const QList<QUuid> added = registry.addedUuids();
    for (auto it = bySerial.cbegin(); it != bySerial.cend(); ++it) {
        QVERIFY(added.contains(it.value()));
        Device *found = lookup([&](QObject *c, deviceCallback cb) { registry.manager->getBySn(it.key(), c, cb); });
        QVERIFY(found);
        QCOMPARE(found->uuid(), it.value());
        // Written anew: the next start finds them in it.
        QTRY_VERIFY(readCache(store.get()).contains(braced(it.value()).toUtf8()));
        for (const QString &deviceFile : Device::storeFiles(it.value())) {
            if (deviceFile.endsWith(QLatin1String(".db")))
                QVERIFY2(QFile::exists(deviceFile), qPrintable(deviceFile));
        }
    }
    QCOMPARE(g_messages.filter(QStringLiteral("made anew from the device stores")).size(), 1);
    QCOMPARE(QDir(SystemHelper::configurationBasePath()).entryList({name + QStringLiteral(".db.damaged-*")}).size(),
             damage == QLatin1String("junk") ? 1 : 0);
}

namespace {

// What the registry holds for the serial when every path asks for it.
enum class Held {
    Nothing, // no registered device has the serial
    Loaded,
    Loading, // its store held by another process, within the load's deadline
    Late, // the same after the deadline
    LateUnkeptSerial, // late, in a registry written before it kept serials
    AwaitingRoom, // its store may not open (a directory in its place)
    NoDescriptors, // left unloaded: the descriptors allowed none at start
    StoreSetAside, // its tree store gone: the serial only in the registry, the tree blank
};

// What the own device's lookup answers.
enum class Own {
    Made, // (null, None): the path makes a device
    Found, // the registered device at once
    Waits, // no answer until the registered device loads, then it
    NoneMade, // (null, NoDescriptors): the path makes none
};

LumoSoftDataFrame softwareFrame(const QString &serial)
{
    const QByteArray json = QStringLiteral(R"({"DataFormat":"Software","DataVersion":"1.0","DeviceInformation":)"
                                           R"({"SerialNumber":"%1","ProductName":"LumoSoft",)"
                                           R"("ReferenceNumber":"5710100010","ScannedImagesCount":3}})")
                                .arg(serial)
                                .toUtf8();
    return LumoSoftDataFrame(QStringLiteral("LocalLumoSoftConnection (zvxconnector)"), QJsonDocument::fromJson(json));
}

} // namespace

void TestDeviceManager::registeredSerialGetsNoSecondDeviceInAnyState_data()
{
    QTest::addColumn<int>("held");
    QTest::addColumn<RegisteredSerials::State>("state");
    QTest::addColumn<int>("own");
    using S = RegisteredSerials::State;
    QTest::newRow("not registered") << int(Held::Nothing) << S::None << int(Own::Made);
    QTest::newRow("loaded") << int(Held::Loaded) << S::Loaded << int(Own::Found);
    QTest::newRow("loading") << int(Held::Loading) << S::Loading << int(Own::Waits);
    QTest::newRow("late") << int(Held::Late) << S::Late << int(Own::Waits);
    QTest::newRow("late, registry without serials") << int(Held::LateUnkeptSerial) << S::Late << int(Own::Waits);
    QTest::newRow("awaiting room") << int(Held::AwaitingRoom) << S::AwaitingRoom << int(Own::Waits);
    QTest::newRow("left for descriptors") << int(Held::NoDescriptors) << S::NoDescriptors << int(Own::NoneMade);
    QTest::newRow("tree store set aside") << int(Held::StoreSetAside) << S::Blank << int(Own::Found);
}

// Whatever state a registered device is in, every path that makes devices
// finds its serial taken: the own device's lookup, a LumoSoft frame and
// network discovery (Pavex, UPnP) make no second device for it. A device
// that is not loaded yet is waited for by the own device's lookup, and
// answered once it loads; one with a blank tree is the one they give a tree.
void TestDeviceManager::registeredSerialGetsNoSecondDeviceInAnyState()
{
    QFETCH(int, held);
    QFETCH(RegisteredSerials::State, state);
    QFETCH(int, own);
    const Held how = Held(held);
    const QString serial = QStringLiteral("STATE-%1").arg(held);
    const QString base = SystemHelper::configurationBasePath();
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(1000, 1000);
    const auto resetAdmission = qScopeGuard([&admission] {
        admission.reset(DiscoveryAdmission::DefaultMaxDevices, DiscoveryAdmission::DefaultDevicesPerMinute);
    });
    DeviceManager::setDeviceInitTimeout(how == Held::Late || how == Held::LateUnkeptSerial ? 300ms : 30s);
    DeviceManager::setRoomRetryInterval(100ms);

    auto store = openStore(QStringLiteral("things-state-%1").arg(held));
    QVERIFY(store);
    QUuid uuid;
    if (how != Held::Nothing) {
        std::unique_ptr<Device> device(createDevice(serial));
        QVERIFY(device);
        uuid = device->uuid();
        device.reset();
        writeCache(store.get(), QJsonDocument(QJsonArray{braced(uuid)}).toJson(QJsonDocument::Compact));
        if (how != Held::LateUnkeptSerial) {
            store->write(QStringLiteral("serials"),
                         QJsonDocument(QJsonObject{{braced(uuid), serial}}).toJson(QJsonDocument::Compact), this, {});
        }
        QCOMPARE(readCache(store.get()), QJsonDocument(QJsonArray{braced(uuid)}).toJson(QJsonDocument::Compact));
    }
    const QString trees = base + QStringLiteral("/trees-%1.db").arg(braced(uuid));
    const QString aside = trees + QStringLiteral(".aside");
    std::unique_ptr<StoreLockHolder> holder;
    if (how == Held::Loading || how == Held::Late || how == Held::LateUnkeptSerial) {
        holder = std::make_unique<StoreLockHolder>(trees + QStringLiteral("-lock"));
        QVERIFY(holder->isLocked());
    } else if (how == Held::AwaitingRoom) {
        QVERIFY(QFile::rename(trees, aside));
        QVERIFY(QDir().mkdir(trees));
    } else if (how == Held::StoreSetAside) {
        QVERIFY(QFile::remove(trees));
        QFile::remove(trees + QStringLiteral("-lock"));
    }
    Registry registry(store.get());
    // Whatever fails below, the store opens again before the registry ends.
    auto repair = qScopeGuard([&] {
        if (holder)
            holder->release();
        if (QFileInfo(trees).isDir())
            QDir().rmdir(trees);
        if (QFile::exists(aside))
            QFile::rename(aside, trees);
    });
    if (how == Held::NoDescriptors) {
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        const auto restore = qScopeGuard([&saved] { setrlimit(RLIMIT_NOFILE, &saved); });
        const long open = long(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
        rlimit low = saved;
        low.rlim_cur = rlim_t(open + DiscoveryAdmission::DescriptorReserve + 4);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
        QVERIFY(registry.start());
    } else if (how == Held::Loading) {
        registry.manager->start();
    } else {
        QVERIFY(registry.start());
    }
    DeviceManager &manager = *registry.manager;
    QTRY_COMPARE(manager.registrationOf(serial), state);
    const QStringList storesBefore = QDir(base).entryList({QStringLiteral("trees-*.db")}, QDir::Files);

    // The own device: made only when no registered device has the serial.
    int answers = 0;
    Device *found = kWrongAnswerCount;
    RegisteredSerials::State answeredState = RegisteredSerials::State::None;
    // The device an answer gives is one the registry announced before.
    qsizetype announcedWhenAnswered = -1;
    QObject context;
    manager.getLoadedBySn(serial, &context, [&](Device *device, RegisteredSerials::State s) {
        ++answers;
        found = device;
        answeredState = s;
        announcedWhenAnswered = registry.added.size();
    });
    const auto answered = [&answers] { return answers > 0; };
    // Answered in order: an answer given at once comes before this one.
    int count = -1;
    manager.devicesCount(&context, [&count](int n) { count = n; });
    QTRY_VERIFY(count >= 0);
    QCOMPARE(count, how == Held::Nothing ? 0 : 1);
    switch (Own(own)) {
    case Own::Made:
        QCOMPARE(answers, 1);
        QCOMPARE(found, nullptr);
        QCOMPARE(answeredState, RegisteredSerials::State::None);
        break;
    case Own::Found:
        QCOMPARE(answers, 1);
        QVERIFY(found && found != kWrongAnswerCount);
        QCOMPARE(found->uuid(), uuid);
        QCOMPARE(answeredState, state);
        QCOMPARE(announcedWhenAnswered, 1);
        // Set aside, its tree names no serial: only the registry knows it.
        QCOMPARE(found->identity().serial.isEmpty(), how == Held::StoreSetAside);
        QCOMPARE(found->identity().blank, how == Held::StoreSetAside);
        break;
    case Own::Waits:
        QCOMPARE(answers, 0);
        break;
    case Own::NoneMade:
        QCOMPARE(answers, 1);
        QCOMPARE(found, nullptr);
        QCOMPARE(answeredState, RegisteredSerials::State::NoDescriptors);
        break;
    }

    // A Pavex report writes into the device its lookup finds; none found,
    // it asks the admission, as UPnP does for a description.
    Device *bySerial = lookup([&](QObject *c, deviceCallback cb) { manager.getBySn(serial, c, cb); });
    QCOMPARE(bySerial, RegisteredSerials::isLoaded(state) ? found : nullptr);
    QCOMPARE(manager.deviceBySn(serial), bySerial);
    // For a blank tree the admission lets one path give it its tree.
    const DiscoveryAdmission::Verdict verdict = admission.decide(QStringLiteral("192.0.2.1"), serial);
    QCOMPARE(verdict, how == Held::Nothing || how == Held::StoreSetAside ? DiscoveryAdmission::Verdict::Admitted
                                                                         : DiscoveryAdmission::Verdict::HeldSerial);
    if (how == Held::StoreSetAside)
        QCOMPARE(admission.decide(QStringLiteral("192.0.2.1"), serial), DiscoveryAdmission::Verdict::HeldSerial);
    if (verdict == DiscoveryAdmission::Verdict::Admitted)
        admission.release(serial);

    // A LumoSoft frame: a device is under way only for an unknown serial,
    // and a tree for a blank one; else the frame waits for the registered
    // device.
    const bool underWay = how == Held::Nothing || how == Held::StoreSetAside;
    {
        LumoSoftManager lumoSoft(nullptr);
        // A device made after all would wait behind the held store as the
        // manager ends: the store opens first.
        auto unblock = qScopeGuard([&holder] {
            if (holder)
                holder->release();
        });
        QSignalSpy discovered(&lumoSoft, &LumoSoftManager::newDeviceDiscovered);
        QVERIFY(QMetaObject::invokeMethod(&lumoSoft, "processFrame", Q_ARG(LumoSoftDataFrame, softwareFrame(serial))));
        QCOMPARE(lumoSoft.cachedFrameCount(), 1);
        QCOMPARE(lumoSoft.hasFramesForDevicesUnderWay(), underWay);
        unblock.dismiss();
        if (underWay) {
            QVERIFY(discovered.wait(kPatience));
            Device *announced = discovered.first().at(0).value<Device *>();
            if (how == Held::Nothing) {
                delete announced;
            } else {
                // The registered device itself, with its tree.
                QCOMPARE(announced, found);
                QVERIFY(!announced->identity().blank);
                QCOMPARE(announced->identity().serial, serial);
                QTRY_COMPARE(manager.registrationOf(serial), RegisteredSerials::State::Loaded);
            }
            admission.release(serial);
        }
    }
    if (how == Held::Nothing)
        return;
    QCOMPARE(QDir(base).entryList({QStringLiteral("trees-*.db")}, QDir::Files), storesBefore);

    // What waited loads, the same device, and is what the own device's
    // lookup gets; its serial stays taken.
    if (Own(own) == Own::Waits) {
        repair.dismiss();
        if (holder)
            holder->release();
        if (how == Held::AwaitingRoom) {
            // In one step: a try of the waiting device between a removal of
            // the directory and the file's return would make a new file.
            QCOMPARE(::renameat2(AT_FDCWD, QFile::encodeName(aside).constData(), AT_FDCWD,
                                 QFile::encodeName(trees).constData(), RENAME_EXCHANGE),
                     0);
            QVERIFY(QDir().rmdir(aside));
        }
        QTRY_VERIFY_WITH_TIMEOUT(answered(), kPatience);
        QCOMPARE(answers, 1);
        QVERIFY(found && found != kWrongAnswerCount);
        QCOMPARE(found->uuid(), uuid);
        QCOMPARE(answeredState, RegisteredSerials::State::Loaded);
        QCOMPARE(announcedWhenAnswered, 1);
        QCOMPARE(registry.addedUuids(), QList<QUuid>{uuid});
        QCOMPARE(manager.registrationOf(serial), RegisteredSerials::State::Loaded);
        QCOMPARE(admission.decide(QStringLiteral("192.0.2.1"), serial), DiscoveryAdmission::Verdict::HeldSerial);
        QTRY_COMPARE(manager.deviceBySn(serial), found);
    } else if (how == Held::NoDescriptors) {
        QVERIFY(registry.added.isEmpty());
    } else {
        QCOMPARE(registry.addedUuids(), QList<QUuid>{uuid});
    }
    QCOMPARE(QJsonDocument::fromJson(readCache(store.get())).array(), QJsonArray{braced(uuid)});
}

namespace {
// The ways a device is made for a serial.
enum class Maker { LumoSoftFrame, Description, PavexReport };
} // namespace

void TestDeviceManager::aBlankDeviceIsGivenItsTreeByWhatWouldMakeOne_data()
{
    QTest::addColumn<int>("maker");
    QTest::addColumn<QString>("reference");
    QTest::newRow("LumoSoft frame") << int(Maker::LumoSoftFrame) << QStringLiteral("5710100010");
    QTest::newRow("UPnP description") << int(Maker::Description) << QStringLiteral("5710400010");
    QTest::newRow("Pavex report") << int(Maker::PavexReport) << QStringLiteral("6120000010");
}

// A registered device whose tree store was set aside loads with a blank
// tree: the registry keeps its serial and cloud id, and the path that would
// make a device for the serial gives this one the trees a new one gets,
// under its own uuid, without a second device or a new store file.
void TestDeviceManager::aBlankDeviceIsGivenItsTreeByWhatWouldMakeOne()
{
    QFETCH(int, maker);
    QFETCH(QString, reference);
    const QString serial = QStringLiteral("BLANK-%1").arg(maker);
    const QString cloudId = QStringLiteral("thing-blank-%1").arg(maker);
    const QString base = SystemHelper::configurationBasePath();
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(1000, 1000);
    const auto resetAdmission = qScopeGuard([&admission] {
        admission.reset(DiscoveryAdmission::DefaultMaxDevices, DiscoveryAdmission::DefaultDevicesPerMinute);
    });
    const auto cloudIdsKept = [](StorageProvider *store) {
        return QJsonDocument::fromJson(store->readSync(QStringLiteral("cloudids")).toByteArray()).object();
    };

    // A registry of its own: one left by an earlier run would hold the serial.
    auto store = openStore(QStringLiteral("things-blank-%1").arg(QUuid::createUuid().toString(QUuid::Id128)));
    QVERIFY(store);
    QUuid uuid;
    {
        Registry registry(store.get());
        QVERIFY(registry.start());
        Device *device = createDevice(serial);
        QVERIFY(device);
        uuid = device->uuid();
        registry.manager->addDevice(device);
        QVERIFY(registry.added.wait(kPatience));
        device->setCloudId(this, [] {}, QVariant(cloudId), DeviceDataModSet());
        QTRY_COMPARE(cloudIdsKept(store.get()).value(braced(uuid)).toString(), cloudId);
    }
    const QString trees = base + QStringLiteral("/trees-%1.db").arg(braced(uuid));
    {
        QFile file(trees);
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QByteArray noise = QByteArray("no store ").repeated(int(file.size() / 9 + 1)).left(file.size());
        QCOMPARE(file.write(noise), noise.size());
    }

    Registry registry(store.get());
    QVERIFY(registry.start());
    DeviceManager &manager = *registry.manager;
    QCOMPARE(registry.addedUuids(), QList<QUuid>{uuid});
    QCOMPARE(QDir(base).entryList({QStringLiteral("trees-%1.db.damaged-*").arg(braced(uuid))}).size(), 1);
    Device *registered = manager.deviceBySn(serial);
    QVERIFY(registered);
    QCOMPARE(registered->uuid(), uuid);
    QVERIFY(registered->identity().blank);
    QCOMPARE(manager.registrationOf(serial), RegisteredSerials::State::Blank);
    const QStringList storesBefore = QDir(base).entryList({QStringLiteral("trees-*.db")}, QDir::Files);

    // The path a new device of the serial takes; its admission lets it.
    QCOMPARE(admission.decide(QStringLiteral("192.0.2.1"), serial), DiscoveryAdmission::Verdict::Admitted);
    Device *given = nullptr;
    if (Maker(maker) == Maker::LumoSoftFrame) {
        admission.release(serial);
        LumoSoftManager lumoSoft(nullptr);
        QSignalSpy discovered(&lumoSoft, &LumoSoftManager::newDeviceDiscovered);
        QVERIFY(QMetaObject::invokeMethod(&lumoSoft, "processFrame", Q_ARG(LumoSoftDataFrame, softwareFrame(serial))));
        QVERIFY(discovered.wait(kPatience));
        given = discovered.first().at(0).value<Device *>();
    } else {
        DeviceCreator creator;
        QSignalSpy created(&creator, &DeviceCreator::created);
        if (Maker(maker) == Maker::Description) {
            creator.createDevice(DeviceCreator::Serial(serial), DeviceCreator::Ref(reference),
                                 DeviceCreator::Name(QStringLiteral("Scanner")), QStringLiteral("192.0.2.1"));
        } else {
            PavexInformation info;
            info.sn = serial;
            info.ref = reference;
            info.name = QStringLiteral("Unit");
            info.ipAddress = QStringLiteral("192.0.2.1");
            creator.createDeviceFromPavexInfo(info);
        }
        QVERIFY(created.wait(kPatience));
        given = created.first().at(0).value<Device *>();
        QCOMPARE(created.first().at(1).toString(), serial);
    }
    admission.release(serial);
    QCOMPARE(given, registered);
    QCOMPARE(QDir(base).entryList({QStringLiteral("trees-*.db")}, QDir::Files), storesBefore);
    QVERIFY(!given->identity().blank);
    QCOMPARE(given->identity().serial, serial);
    QCOMPARE(given->value(QStringLiteral("info.ref")).toString(), reference);
    QVariantMap meta;
    QObject context;
    given->metaTree(&context, [&meta](const QVariantMap &tree) { meta = tree; });
    QTRY_VERIFY(!meta.isEmpty());
    QCOMPARE(meta.value(QStringLiteral("deviceData")).toMap().value(QStringLiteral("id")).toString(), braced(uuid));
    QTRY_COMPARE(manager.registrationOf(serial), RegisteredSerials::State::Loaded);
    QCOMPARE(admission.decide(QStringLiteral("192.0.2.1"), serial), DiscoveryAdmission::Verdict::HeldSerial);

    // The cloud id the registry kept, for the tree; not forgotten meanwhile.
    QString kept;
    bool answered = false;
    manager.keptCloudId(uuid, &context, [&](const QString &id) {
        kept = id;
        answered = true;
    });
    QTRY_VERIFY(answered);
    QCOMPARE(kept, cloudId);
    QCOMPARE(cloudIdsKept(store.get()).value(braced(uuid)).toString(), cloudId);
    given->setCloudId(this, [] {}, QVariant(kept), DeviceDataModSet());
    QTRY_COMPARE(manager.deviceByCloudId(cloudId), given);
    QCOMPARE(registry.addedUuids(), QList<QUuid>{uuid});
}

void TestDeviceManager::pathsRacingForOneSerialMakeOneDevice_data()
{
    QTest::addColumn<bool>("admitted");
    // Discovery paths (a Pavex answer, a LumoSoft frame, a UPnP
    // description): each asks the admission, then registers what it made.
    QTest::newRow("two discovery paths") << true;
    // Paths whose lookups both found the serial free (the own device and a
    // frame, or two lookups answered before either registration).
    QTest::newRow("two registrations after their lookups") << false;
}

// Two paths on threads of their own make a device of one serial at the same
// moment: one is registered, the other refused, whatever the order.
void TestDeviceManager::pathsRacingForOneSerialMakeOneDevice()
{
    QFETCH(bool, admitted);
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(1000, 1000);
    const auto resetAdmission = qScopeGuard([&admission] {
        admission.reset(DiscoveryAdmission::DefaultMaxDevices, DiscoveryAdmission::DefaultDevicesPerMinute);
    });
    auto store = openStore(QStringLiteral("things-race-%1").arg(QUuid::createUuid().toString(QUuid::Id128)));
    QVERIFY(store);
    Registry registry(store.get());
    QVERIFY(registry.start());
    DeviceManager &manager = *registry.manager;

    constexpr int kRounds = 4;
    QList<Device *> winners;
    for (int round = 0; round < kRounds; ++round) {
        const QString serial = QStringLiteral("RACE-%1-%2").arg(admitted).arg(round);
        std::unique_ptr<Device> made[2] = {std::unique_ptr<Device>(createDevice(serial)),
                                           std::unique_ptr<Device>(createDevice(serial))};
        QVERIFY(made[0] && made[1]);
        // The path that loses is refused by the admission, else by the
        // registry.
        if (!admitted)
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("is not registered: serial %1 ").arg(serial)));
        std::atomic<int> ready{0};
        bool added[2] = {false, false};
        const auto path = [&](int i) {
            ++ready;
            while (ready.load() < 2) {
            }
            if (admitted
                && admission.decide(QStringLiteral("192.0.2.%1").arg(i + 1), serial)
                    != DiscoveryAdmission::Verdict::Admitted)
                return;
            added[i] = manager.addDevice(made[i].get(), serial);
        };
        std::thread one(path, 0);
        std::thread two(path, 1);
        one.join();
        two.join();
        QCOMPARE(int(added[0]) + int(added[1]), 1);
        Device *winner = made[added[0] ? 0 : 1].release();
        winners << winner;
        if (admitted)
            admission.release(serial);
        QTRY_COMPARE(manager.deviceBySn(serial), winner);
        // The claim turns into the registration once the registry's thread
        // has listed the device: a moment after it can be found.
        QTRY_COMPARE(manager.registrationOf(serial), RegisteredSerials::State::Loaded);
        QCOMPARE(manager.deviceByUuid(made[added[0] ? 1 : 0]->uuid()), nullptr);
    }
    int count = -1;
    QObject context;
    manager.devicesCount(&context, [&count](int n) { count = n; });
    QTRY_COMPARE(count, kRounds);
    QCOMPARE(registry.addedUuids().size(), kRounds);
    // The registry names each serial's one device.
    QTRY_COMPARE(QJsonDocument::fromJson(readCache(store.get())).array().size(), kRounds);
    for (Device *winner : std::as_const(winners))
        QVERIFY(readCache(store.get()).contains(braced(winner->uuid()).toUtf8()));
}

// A cached device whose store could not be read at the start, in a registry
// that kept no serial for it: its serial was unknown, and another device was
// registered for it meanwhile. Once its store opens it is not registered
// beside that one: its files are set aside, nothing of them deleted.
void TestDeviceManager::aDeviceLoadingAfterItsSerialWasTakenIsSetAside()
{
    const QString serial = QStringLiteral("TAKEN-WHILE-WAITING");
    const QString base = SystemHelper::configurationBasePath();
    DeviceManager::setRoomRetryInterval(100ms);
    QUuid waiting;
    {
        std::unique_ptr<Device> device(createDevice(serial));
        QVERIFY(device);
        waiting = device->uuid();
    }
    auto store = openStore(QStringLiteral("things-taken-%1").arg(QUuid::createUuid().toString(QUuid::Id128)));
    QVERIFY(store);
    writeCache(store.get(), QJsonDocument(QJsonArray{braced(waiting)}).toJson(QJsonDocument::Compact));
    QCOMPARE(readCache(store.get()), QJsonDocument(QJsonArray{braced(waiting)}).toJson(QJsonDocument::Compact));
    const QString trees = base + QStringLiteral("/trees-%1.db").arg(braced(waiting));
    const QString aside = trees + QStringLiteral(".aside");
    QVERIFY(QFile::rename(trees, aside));
    QVERIFY(QDir().mkdir(trees));
    auto repair = qScopeGuard([&] {
        if (QFileInfo(trees).isDir())
            QDir().rmdir(trees);
        if (QFile::exists(aside))
            QFile::rename(aside, trees);
    });

    Registry registry(store.get());
    QVERIFY(registry.start());
    DeviceManager &manager = *registry.manager;
    QCOMPARE(manager.registrationOf(serial), RegisteredSerials::State::None);
    Device *taker = createDevice(serial);
    QVERIFY(taker);
    QVERIFY(manager.addDevice(taker));
    QTRY_COMPARE(manager.deviceBySn(serial), taker);

    // The store back, in one step.
    QCOMPARE(::renameat2(AT_FDCWD, QFile::encodeName(aside).constData(), AT_FDCWD, QFile::encodeName(trees).constData(),
                         RENAME_EXCHANGE),
             0);
    QVERIFY(QDir().rmdir(aside));
    repair.dismiss();
    // Said once its files have moved.
    QTRY_COMPARE_WITH_TIMEOUT(g_messages.filter(braced(waiting)).filter(QStringLiteral("set aside")).size(), 1,
                              kPatience);
    const QStringList said = g_messages.filter(braced(waiting)).filter(QStringLiteral("set aside"));
    QVERIFY(!QFile::exists(trees));
    QVERIFY2(said.first().contains(braced(taker->uuid())), qPrintable(said.first()));
    for (const QString &file : Device::storeFiles(waiting)) {
        if (file.endsWith(QLatin1String(".db")))
            QCOMPARE(QDir(base).entryList({QFileInfo(file).fileName() + QStringLiteral(".unregistered-*")}).size(), 1);
    }
    QCOMPARE(registry.addedUuids(), QList<QUuid>{taker->uuid()});
    QCOMPARE(manager.deviceBySn(serial), taker);
    QTRY_COMPARE(QJsonDocument::fromJson(readCache(store.get())).array(), QJsonArray{braced(taker->uuid())});
    int count = -1;
    QObject context;
    manager.devicesCount(&context, [&count](int n) { count = n; });
    QTRY_COMPARE(count, 1);
}

// A registry written while a serial could get two devices names both: the
// one whose tree was written last is loaded, the other's files are set
// aside, and the registry names one from then on.
void TestDeviceManager::aRegistryNamingTwoDevicesOfOneSerialLoadsOne()
{
    const QString serial = QStringLiteral("NAMED-TWICE");
    const QString base = SystemHelper::configurationBasePath();
    QUuid older;
    QUuid newer;
    {
        std::unique_ptr<Device> first(createDevice(serial));
        std::unique_ptr<Device> second(createDevice(serial));
        QVERIFY(first && second);
        older = first->uuid();
        newer = second->uuid();
    }
    {
        QFile trees(base + QStringLiteral("/trees-%1.db").arg(braced(older)));
        QVERIFY(trees.open(QIODevice::ReadWrite));
        QVERIFY(trees.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    auto store = openStore(QStringLiteral("things-twice-%1").arg(QUuid::createUuid().toString(QUuid::Id128)));
    QVERIFY(store);
    const QByteArray both = QJsonDocument(QJsonArray{braced(older), braced(newer)}).toJson(QJsonDocument::Compact);
    writeCache(store.get(), both);
    QCOMPARE(readCache(store.get()), both);

    Registry registry(store.get());
    QVERIFY(registry.start());
    QCOMPARE(registry.addedUuids(), QList<QUuid>{newer});
    QCOMPARE(registry.manager->deviceBySn(serial)->uuid(), newer);
    QCOMPARE(g_messages.filter(braced(older)).filter(QStringLiteral("are set aside as")).size(), 1);
    for (const QString &file : Device::storeFiles(older)) {
        if (file.endsWith(QLatin1String(".db"))) {
            QVERIFY2(!QFile::exists(file), qPrintable(file));
            QCOMPARE(QDir(base).entryList({QFileInfo(file).fileName() + QStringLiteral(".unregistered-*")}).size(), 1);
        }
    }
    QTRY_COMPARE(QJsonDocument::fromJson(readCache(store.get())).array(), QJsonArray{braced(newer)});
    int count = -1;
    QObject context;
    registry.manager->devicesCount(&context, [&count](int n) { count = n; });
    QTRY_COMPARE(count, 1);
}

void TestDeviceManager::unregisteredDeviceFilesAreDeletedOnlyWhenTheyHoldNothing_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("withRegistry");
    QTest::addColumn<QString>("outcome");
    // A registry that names another device only: the files of this one are
    // judged as a killed start's leftovers. Without a registry (a lost
    // file), the registry is made anew from the stores.
    for (const bool withRegistry : {true, false}) {
        const QString made = withRegistry ? QStringLiteral("aside") : QStringLiteral("registered");
        const QString waits = withRegistry ? QStringLiteral("in place") : QStringLiteral("registered");
        const char *registry = withRegistry ? "registry names another" : "registry lost";
        QTest::addRow("%s, tree names a serial", registry) << QStringLiteral("named") << withRegistry << made;
        QTest::addRow("%s, tree damaged", registry) << QStringLiteral("damaged") << withRegistry << QStringLiteral("aside");
        QTest::addRow("%s, tree gone, table kept", registry)
            << QStringLiteral("treeless") << withRegistry << QStringLiteral("aside");
        QTest::addRow("%s, tree cannot be read now", registry)
            << QStringLiteral("unreadable") << withRegistry << waits;
    }
}

// Only files that hold nothing (a tree store that opens and names no serial,
// or empty files) are deleted when no registered device uses them; a device
// whose tree names a serial, is damaged or is gone is set aside with every
// file, one that cannot be read now is kept; each said.
void TestDeviceManager::unregisteredDeviceFilesAreDeletedOnlyWhenTheyHoldNothing()
{
    QFETCH(QString, state);
    QFETCH(bool, withRegistry);
    QFETCH(QString, outcome);
    const QString base = SystemHelper::configurationBasePath();
    DeviceManager::setRoomRetryInterval(100ms);
    QUuid uuid;
    {
        std::unique_ptr<Device> device(createDevice(QStringLiteral("UNREGISTERED-%1").arg(state)));
        QVERIFY(device);
        uuid = device->uuid();
    }
    const QString trees = base + QStringLiteral("/trees-%1.db").arg(braced(uuid));
    const QString cache = base + QStringLiteral("/cache-%1.db").arg(braced(uuid));
    QVERIFY(QFileInfo(cache).size() > 0);
    const auto cleanUp = qScopeGuard([&] {
        if (QFileInfo(trees).isDir())
            QDir().rmdir(trees);
    });
    if (state == QLatin1String("damaged")) {
        QFile file(trees);
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QByteArray noise = QByteArray("no store ").repeated(int(file.size() / 9 + 1)).left(file.size());
        QCOMPARE(file.write(noise), noise.size());
    } else if (state == QLatin1String("treeless")) {
        QVERIFY(QFile::remove(trees));
    } else if (state == QLatin1String("unreadable")) {
        QVERIFY(QFile::remove(trees));
        QVERIFY(QDir().mkdir(trees));
    }
    QStringList files;
    for (const QString &file : Device::storeFiles(uuid)) {
        if (QFileInfo(file).isFile())
            files << file;
    }
    auto store = openStore(QStringLiteral("things-unregistered-%1").arg(QUuid::createUuid().toString(QUuid::Id128)));
    QVERIFY(store);
    if (withRegistry) {
        const QByteArray other = QJsonDocument(QJsonArray{braced(QUuid::createUuid())}).toJson(QJsonDocument::Compact);
        writeCache(store.get(), other);
        QCOMPARE(readCache(store.get()), other);
    }
    {
        DeviceManager::setDeviceInitTimeout(2s);
        Registry registry(store.get());
        QVERIFY(registry.start());
        if (outcome == QLatin1String("registered"))
            QTRY_VERIFY(readCache(store.get()).contains(braced(uuid).toUtf8()));
    }
    const QStringList lines = g_messages.filter(braced(uuid));
    for (const QString &file : std::as_const(files)) {
        const QStringList aside =
            QDir(base).entryList({QFileInfo(file).fileName() + QStringLiteral(".*")}, QDir::Files);
        if (outcome == QLatin1String("aside")) {
            QVERIFY2(!QFile::exists(file), qPrintable(file));
            QCOMPARE(aside.size(), 1);
            QVERIFY2(aside.first().contains(state == QLatin1String("damaged") ? QLatin1String(".damaged-")
                                                                              : QLatin1String(".unregistered-")),
                     qPrintable(aside.first()));
        } else {
            QVERIFY2(QFile::exists(file), qPrintable(file));
            QVERIFY2(aside.isEmpty(), qPrintable(aside.join(QLatin1Char(' '))));
        }
    }
    QVERIFY(lines.filter(QStringLiteral("Removed the store file")).isEmpty());
    if (outcome == QLatin1String("aside"))
        QCOMPARE(lines.filter(QStringLiteral("are set aside as")).size(), 1);
    else if (outcome == QLatin1String("in place"))
        QCOMPARE(lines.filter(QStringLiteral("are kept where they are")).size(), 1);
    else
        QVERIFY(readCache(store.get()).contains(braced(uuid).toUtf8()));
    for (const QString &name : QDir(base).entryList({QStringLiteral("*-%1.db*").arg(braced(uuid))}, QDir::Files))
        QFile::remove(base + QLatin1Char('/') + name);
}

QTEST_GUILESS_MAIN(TestDeviceManager)
#include "tst_devicemanager.moc"
