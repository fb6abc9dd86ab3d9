// The registry on a small file system of its own that is full: a cached
// device whose store cannot open for want of room (its lock file is gone)
// does not hold up the load, stays the one device of its serial, and loads
// with its own stores once there is room.
#include "device.h"
#include "devicecreator.h"
#include "devicemanager.h"
#include "devicesawaitingroom.h"
#include "discoveryadmission.h"
#include "storageprovider.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

using namespace std::chrono_literals;

namespace {

QStringList g_messages;
QtMessageHandler g_previous = nullptr;
// Run once on the thread of the store that says it cannot open a file, as it
// says so: before its device's failure is answered.
std::function<void()> g_onRefusedFile;
std::mutex g_onRefusedFileLock;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (QByteArray(context.category) == "zvx.storage.kv" && text.startsWith(QLatin1String("Cannot open store file"))) {
        std::function<void()> then;
        {
            const std::lock_guard<std::mutex> lock(g_onRefusedFileLock);
            then.swap(g_onRefusedFile);
        }
        if (then)
            then();
    }
    if (QByteArray(context.category) == "zvxcon.deviceManager")
        g_messages << text;
    if (type != QtDebugMsg && g_previous)
        g_previous(type, context, text);
}

} // namespace

class TestDeviceManagerRoom : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cachedDeviceLoadsOnceThereIsRoom();
    void cachedDeviceWhoseStoreMayNotOpenKeepsItsSerial();
    void onlyCausesThatGoAwayAreWaitedFor_data();
    void onlyCausesThatGoAwayAreWaitedFor();
    void aFileMendedWhileItsLoadFailsIsSeen();
    void cleanupTestCase();
    void cleanup();

private:
    std::unique_ptr<StorageProvider> openStore(const QString &name);
    Device *createDevice(const QString &serial);
    // A run of the registry that registers a new device of that serial and
    // ends; its uuid, null when that failed.
    QUuid registerDevice(StorageProvider *store, const QString &serial);
    bool fill();
    QString filler() const { return m_mountPoint + QStringLiteral("/filler"); }

    QString m_mountPoint;
    bool m_mounted = false;
};

void TestDeviceManagerRoom::initTestCase()
{
    m_mountPoint = qEnvironmentVariable("PROGRAMDATA");
    if (m_mountPoint.isEmpty())
        QSKIP("needs a PROGRAMDATA of the test's own");
    const QString problem = TestSupport::mountSmallFileSystem(m_mountPoint, 16 * 1024 * 1024);
    if (!problem.isEmpty())
        QSKIP(qPrintable(problem));
    m_mounted = true;
    SystemHelper::initConfigurationBasePath();
    g_previous = qInstallMessageHandler(capture);
    DiscoveryAdmission::instance().reset(200, 1000);
}

void TestDeviceManagerRoom::cleanupTestCase()
{
    qInstallMessageHandler(g_previous);
    QFile::remove(filler());
    if (m_mounted)
        TestProcess::execute(QStringLiteral("umount"), {m_mountPoint});
}

void TestDeviceManagerRoom::cleanup()
{
    // A start without a registry takes the device stores it finds for its
    // own: each test begins with none.
    QDir base(SystemHelper::configurationBasePath());
    for (const QString &name :
         base.entryList({QStringLiteral("trees-*"), QStringLiteral("cache-*")}, QDir::Files | QDir::Hidden | QDir::System))
        base.remove(name);
}

std::unique_ptr<StorageProvider> TestDeviceManagerRoom::openStore(const QString &name)
{
    std::unique_ptr<StorageProvider> store(StorageProvider::createStorageProvider(Types::Unqlite, name));
    if (!store)
        return nullptr;
    QSignalSpy initialized(store.get(), &StorageProvider::initialized);
    store->start();
    if (!initialized.wait(5000))
        return nullptr;
    return store;
}

Device *TestDeviceManagerRoom::createDevice(const QString &serial)
{
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.createDevice(DeviceCreator::Serial(serial), DeviceCreator::Ref(QStringLiteral("R")),
                         DeviceCreator::Name(QStringLiteral("N")), QStringLiteral("test"));
    if (!created.wait(10000))
        return nullptr;
    return created.first().at(0).value<Device *>();
}

QUuid TestDeviceManagerRoom::registerDevice(StorageProvider *store, const QString &serial)
{
    // The device goes with the registry, which owns what it holds.
    DeviceManager manager(nullptr, store);
    QSignalSpy initialized(&manager, &DeviceManager::initialized);
    QSignalSpy added(&manager, &DeviceManager::deviceAdded);
    manager.start();
    if (!initialized.wait(10000))
        return {};
    Device *device = createDevice(serial);
    if (!device)
        return {};
    manager.addDevice(device);
    return added.wait(5000) ? device->uuid() : QUuid();
}

// Takes every block left.
bool TestDeviceManagerRoom::fill()
{
    return TestSupport::fillFileSystem(filler(), m_mountPoint);
}

void TestDeviceManagerRoom::cachedDeviceLoadsOnceThereIsRoom()
{
    const QString serial = QStringLiteral("ROOM1");
    auto store = openStore(QStringLiteral("things-room"));
    QVERIFY(store);
    const QUuid uuid = registerDevice(store.get(), serial);
    QVERIFY(!uuid.isNull());
    const QString id = uuid.toString(QUuid::WithBraces);
    const QByteArray cache = QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact);
    QCOMPARE(store->readSync(QStringLiteral("devices")).toByteArray(), cache);

    // Its lock file gone, the disk full: its store cannot open.
    const QString lockFile = SystemHelper::configurationBasePath() + QStringLiteral("/trees-%1.db-lock").arg(id);
    QVERIFY(QFile::remove(lockFile));
    QVERIFY(fill());
    // Read without making the lock file.
    QCOMPARE(storedDeviceSerial(uuid), serial);
    QVERIFY(!QFile::exists(lockFile));

    DeviceManager::setDeviceInitTimeout(30s);
    DeviceManager::setRoomRetryInterval(100ms);
    g_messages.clear();
    DeviceManager manager(nullptr, store.get());
    QSignalSpy initialized(&manager, &DeviceManager::initialized);
    QSignalSpy added(&manager, &DeviceManager::deviceAdded);
    QElapsedTimer loading;
    loading.start();
    manager.start();
    // It answered "full": no wait for the load deadline.
    QVERIFY(initialized.wait(10000));
    qInfo("The load took %lld ms with a deadline of 30000 ms", loading.elapsed());
    QVERIFY(added.isEmpty());
    QCOMPARE(g_messages.filter(QStringLiteral("Cached device %1 (serial %2) is not loaded").arg(id, serial)).size(), 1);
    QCOMPARE(g_messages.filter(QStringLiteral("did not initialise")).size(), 0);

    // Still registered: counted, kept in the cache, its serial held.
    int count = -1;
    QObject context;
    manager.devicesCount(&context, [&](int n) { count = n; });
    QTRY_COMPARE_WITH_TIMEOUT(count, 1, 60000);
    QCOMPARE(DiscoveryAdmission::instance().decide(QStringLiteral("test"), serial),
             DiscoveryAdmission::Verdict::HeldSerial);
    QCOMPARE(manager.deviceBySn(serial), nullptr);
    // Tried again and again meanwhile, in vain, one line in all.
    QTest::qWait(500);
    QVERIFY(added.isEmpty());
    QCOMPARE(g_messages.filter(QStringLiteral("is not loaded")).size(), 1);

    // Room again: the same device, with its stores, joins the registry on
    // the owner's thread.
    QVERIFY(QFile::remove(filler()));
    QTRY_COMPARE_WITH_TIMEOUT(added.size(), 1, 10000);
    auto *device = added.first().at(0).value<Device *>();
    QCOMPARE(device->uuid(), uuid);
    QCOMPARE(device->thread(), QThread::currentThread());
    QTRY_COMPARE(manager.deviceBySn(serial), device);
    QCOMPARE(initialized.size(), 1);
    QCOMPARE(g_messages.filter(QStringLiteral("Cached device %1 (serial %2) is loaded").arg(id, serial)).size(), 1);
    // The one device of its serial: none is made for it while it is registered.
    QCOMPARE(DiscoveryAdmission::instance().decide(QStringLiteral("test"), serial),
             DiscoveryAdmission::Verdict::HeldSerial);
    manager.devicesCount(&context, [&](int n) { count = n + 100; });
    QTRY_COMPARE_WITH_TIMEOUT(count, 101, 60000);
    // Nor does any change of the registry name it twice.
    Device *other = createDevice(QStringLiteral("ROOM2"));
    QVERIFY(other);
    manager.addDevice(other);
    QTRY_COMPARE(added.size(), 2);
    QTRY_COMPARE(QJsonDocument::fromJson(store->readSync(QStringLiteral("devices")).toByteArray()).array(),
                 (QJsonArray{id, other->uuid().toString(QUuid::WithBraces)}));

    // Gone from the registry, its serial may have a device again.
    QSignalSpy removed(&manager, &DeviceManager::deviceRemoved);
    manager.removeDevice(device);
    QVERIFY(removed.wait(5000));
    QTRY_COMPARE(manager.registrationOf(serial), RegisteredSerials::State::None);
    QCOMPARE(DiscoveryAdmission::instance().decide(QStringLiteral("test"), serial),
             DiscoveryAdmission::Verdict::Admitted);
    DiscoveryAdmission::instance().release(serial);
    delete device;
}

// A cached device whose key/value file cannot be opened at all (a directory
// in its place), so that not even its serial can be read from it: the
// registry knows the serial, holds it, and a lookup of the serial that waits
// for the device gets it once the file is back.
void TestDeviceManagerRoom::cachedDeviceWhoseStoreMayNotOpenKeepsItsSerial()
{
    const QString serial = QStringLiteral("SHUT1");
    auto store = openStore(QStringLiteral("things-shut"));
    QVERIFY(store);
    const QUuid uuid = registerDevice(store.get(), serial);
    QVERIFY(!uuid.isNull());
    const QString id = uuid.toString(QUuid::WithBraces);
    const QString trees = SystemHelper::configurationBasePath() + QStringLiteral("/trees-%1.db").arg(id);
    const QString aside = trees + QStringLiteral(".aside");
    QVERIFY(QFile::rename(trees, aside));
    QVERIFY(QDir().mkdir(trees));
    QCOMPARE(storedDeviceSerial(uuid), QString());

    DeviceManager::setRoomRetryInterval(100ms);
    g_messages.clear();
    DeviceManager manager(nullptr, store.get());
    QSignalSpy initialized(&manager, &DeviceManager::initialized);
    QSignalSpy added(&manager, &DeviceManager::deviceAdded);
    manager.start();
    QVERIFY(initialized.wait(10000));
    QVERIFY(added.isEmpty());
    QCOMPARE(DiscoveryAdmission::instance().decide(QStringLiteral("test"), serial),
             DiscoveryAdmission::Verdict::HeldSerial);
    QCOMPARE(g_messages.filter(QStringLiteral("Cached device %1 (serial %2) is not loaded").arg(id, serial)).size(), 1);
    Device *answered = nullptr;
    bool answer = false;
    QObject context;
    manager.getLoadedBySn(serial, &context, [&](Device *device, RegisteredSerials::State) {
        answered = device;
        answer = true;
    });
    bool unknown = false;
    manager.getLoadedBySn(QStringLiteral("NONE"), &context, [&](Device *device, RegisteredSerials::State state) {
        unknown = !device && state == RegisteredSerials::State::None;
    });
    QTRY_VERIFY_WITH_TIMEOUT(unknown, 60000);
    QTest::qWait(500);
    QVERIFY(!answer);
    QVERIFY(added.isEmpty());

    QVERIFY(QDir().rmdir(trees));
    QVERIFY(QFile::rename(aside, trees));
    QTRY_COMPARE_WITH_TIMEOUT(added.size(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(answer, 60000);
    QCOMPARE(answered, added.first().at(0).value<Device *>());
    QCOMPARE(answered->uuid(), uuid);
    QTRY_COMPARE(manager.deviceBySn(serial), answered);
}

void TestDeviceManagerRoom::onlyCausesThatGoAwayAreWaitedFor_data()
{
    QTest::addColumn<bool>("directory");
    QTest::addColumn<bool>("final");
    QTest::newRow("no room: its lock file gone on a full disk") << false << false;
    QTest::newRow("a directory where its tree file belongs") << true << true;
}

// A cached device whose store does not open is tried again round after
// round only for a cause that goes away; for one that does not, the cause is
// said once, in a critical line that names the file and what to do, and the
// device is tried again only once that file changed.
void TestDeviceManagerRoom::onlyCausesThatGoAwayAreWaitedFor()
{
    QFETCH(bool, directory);
    QFETCH(bool, final);
    const QString serial = directory ? QStringLiteral("CAUSE1") : QStringLiteral("CAUSE2");
    auto store = openStore(QStringLiteral("things-cause"));
    QVERIFY(store);
    const QUuid uuid = registerDevice(store.get(), serial);
    QVERIFY(!uuid.isNull());
    const QString id = uuid.toString(QUuid::WithBraces);
    const QString trees = SystemHelper::configurationBasePath() + QStringLiteral("/trees-%1.db").arg(id);
    const QString aside = trees + QStringLiteral(".aside");
    if (directory) {
        QVERIFY(QFile::rename(trees, aside));
        QVERIFY(QDir().mkdir(trees));
    } else {
        QVERIFY(QFile::remove(trees + QStringLiteral("-lock")));
        QVERIFY(fill());
    }
    const auto mend = [&] {
        if (directory)
            return QDir().rmdir(trees) && QFile::rename(aside, trees);
        return QFile::remove(filler());
    };
    auto mended = qScopeGuard([&] {
        if (QFileInfo(directory ? aside : filler()).exists())
            mend();
    });

    DeviceManager::setRoomRetryInterval(50ms);
    g_messages.clear();
    Device *device = nullptr;
    DevicesAwaitingRoom room([&](Device *d) { device = d; }, nullptr);
    room.add(uuid, serial);
    const QString critical = QStringLiteral("Cached device %1 (serial %2) cannot be loaded: its store file %3 cannot "
                                            "open")
                                 .arg(id, serial, trees);
    if (final) {
        QTRY_COMPARE_WITH_TIMEOUT(g_messages.filter(critical).size(), 1, 10000);
        QVERIFY(room.waitsForItsFile(uuid));
        // Rounds go on (ten of them here), and look at its files, but do
        // not try it again.
        QVERIFY(!QTest::qWaitFor([&] { return room.attempts() > 1; }, 500));
        QCOMPARE(g_messages.filter(critical).size(), 1);
    } else {
        // Round after round.
        QTRY_VERIFY_WITH_TIMEOUT(room.attempts() >= 3, 10000);
        QVERIFY(!room.waitsForItsFile(uuid));
        QCOMPARE(g_messages.filter(QStringLiteral("cannot be loaded")).size(), 0);
    }
    QCOMPARE(room.size(), 1);
    QVERIFY(!device);

    // Mended: tried again and loaded, without a restart.
    QVERIFY(mend());
    QTRY_VERIFY_WITH_TIMEOUT(device, 10000);
    QCOMPARE(device->uuid(), uuid);
    QCOMPARE(room.size(), 0);
    QCOMPARE(g_messages.filter(critical).size(), final ? 1 : 0);
    if (final)
        QCOMPARE(room.attempts(), 2);
    delete device;
}

// A load fails on a directory where the tree file belongs, and the file is
// mended before that failure is answered (a busy machine): the mend is seen,
// and the device loads without a restart.
void TestDeviceManagerRoom::aFileMendedWhileItsLoadFailsIsSeen()
{
    const QString serial = QStringLiteral("CAUSE3");
    auto store = openStore(QStringLiteral("things-mended"));
    QVERIFY(store);
    const QUuid uuid = registerDevice(store.get(), serial);
    QVERIFY(!uuid.isNull());
    const QString trees =
        SystemHelper::configurationBasePath() + QStringLiteral("/trees-%1.db").arg(uuid.toString(QUuid::WithBraces));
    const QString aside = trees + QStringLiteral(".aside");
    QVERIFY(QFile::rename(trees, aside));
    QVERIFY(QDir().mkdir(trees));
    auto mended = qScopeGuard([&] {
        {
            const std::lock_guard<std::mutex> lock(g_onRefusedFileLock);
            g_onRefusedFile = {};
        }
        if (QFileInfo(trees).isDir())
            QDir().rmdir(trees);
        if (QFile::exists(aside))
            QFile::rename(aside, trees);
    });
    std::atomic<bool> mendedEarly{false};
    {
        const std::lock_guard<std::mutex> lock(g_onRefusedFileLock);
        g_onRefusedFile = [&] { mendedEarly = QDir().rmdir(trees) && QFile::rename(aside, trees); };
    }

    DeviceManager::setRoomRetryInterval(50ms);
    Device *device = nullptr;
    DevicesAwaitingRoom room([&](Device *d) { device = d; }, nullptr);
    room.add(uuid, serial);
    QTRY_VERIFY_WITH_TIMEOUT(device, 10000);
    QVERIFY(mendedEarly);
    QCOMPARE(device->uuid(), uuid);
    delete device;
}

QTEST_GUILESS_MAIN(TestDeviceManagerRoom)
#include "tst_devicemanagerroom.moc"
