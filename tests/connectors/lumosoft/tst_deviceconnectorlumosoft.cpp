#include "deviceconnectorlumosoft.h"
#include "lumosoftconnection.h"
#include "lumosoftmanager.h"
#include "lumosoftsender.h"
#include "servicedispatcher.h"

#include "awaitanswer.h"
#include "logcapture.h"
#include "device.h"
#include "devicecreator.h"
#include "discoveryadmission.h"
#include "framewriter.h"
#include "heldworker.h"
#include "logburstclock.h"
#include "logger.h"
#include "systemhelper.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

namespace {

QJsonDocument json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text);
}

QByteArray softwareJson(const QString &serial, int images = 12)
{
    return QStringLiteral(R"({"DataFormat":"Software","DataVersion":"1.0","DeviceInformation":{"SerialNumber":"%1",)"
                          R"("ProductName":"LumoSoft","ReferenceNumber":"5710100010","ScannedImagesCount":%2},)"
                          R"("DeviceStatistic":{"UpTimeHours":5,"FirmwareVersion":"2.1"},)"
                          R"("DeviceWarningsAndErrors":[{"Code":"-10001","Text":"Cover open"},{"Code":"7","Text":"Lamp"}]})")
        .arg(serial)
        .arg(images)
        .toUtf8();
}

QByteArray lumoScanJson(const QString &serial, bool meta, int images = 99)
{
    return QStringLiteral(R"({"DataFormat":"LumoScan","DataVersion":"1.0","ContainsMeta":%2,"DeviceData":{)"
                          R"("Device":{"SerNo":{"value":"%1","properties":{}},"RefNo":{"value":"5710200010","properties":{}},)"
                          R"("Name":{"value":"LumoScan S","properties":{}}},)"
                          R"("Statistic":{"TotalImageCount":{"value":%3,"properties":{"unit":"images"}}},)"
                          R"("Messages":[{"Signature":"E7","Severity":"warn","Module":"Belt","Text":"worn"}]}})")
        .arg(serial, meta ? QStringLiteral("true") : QStringLiteral("false"))
        .arg(images)
        .toUtf8();
}

// A LumoScan frame with meta whose "Extra" section holds keys of its own:
// each a node of the device's tree.
QByteArray lumoScanWithKeys(const QString &serial, int frame, int keys)
{
    QStringList members;
    for (int i = 0; i < keys; ++i)
        members << QStringLiteral(R"("K%1x%2":{"value":%2,"properties":{}})").arg(frame).arg(i);
    QByteArray json = lumoScanJson(serial, true, frame);
    json.chop(2);
    return json + R"(,"Extra":{)" + members.join(QLatin1Char(',')).toUtf8() + "}}}";
}

int nodeCount(const QVariantMap &node)
{
    int count = 1;
    const QVariantMap children = node.value(QStringLiteral("children")).toMap();
    for (const QVariant &child : children)
        count += nodeCount(child.toMap());
    return count;
}

// The frame's JSON with a padding member that brings its text to the given
// size.
QByteArray padded(QByteArray json, int bytes)
{
    json.chop(1);
    const QByteArray member = R"(,"Padding":")";
    return json + member + QByteArray(qMax(0, bytes - int(json.size() + member.size()) - 2), 'p') + "\"}";
}

LumoSoftDataFrame frameOf(const QByteArray &text)
{
    return LumoSoftDataFrame(QStringLiteral("LocalLumoSoftConnection (zvxconnector)"), json(text));
}

void deliver(LumoSoftManager *manager, const QByteArray &text)
{
    QMetaObject::invokeMethod(manager, "processFrame", Q_ARG(LumoSoftDataFrame, frameOf(text)));
}

std::unique_ptr<Device> createdDevice(const QString &serial, const QString &ref)
{
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.createDevice(DeviceCreator::Serial(serial), DeviceCreator::Ref(ref),
                         DeviceCreator::Name(QStringLiteral("test")), QStringLiteral("test"));
    if (!created.wait(10000))
        return nullptr;
    return std::unique_ptr<Device>(created.first().at(0).value<Device *>());
}

QVariantMap valueTree(AbstractDevice *device)
{
    return TestSupport::awaitAnswer<QVariantMap>(
        [device](QObject *context, AbstractDevice::TreeCallback callback) { device->valueTree(context, callback); });
}

QVariantMap child(const QVariantMap &tree, const QString &dottedPath)
{
    QVariantMap node = tree.value(QStringLiteral("deviceData")).toMap();
    for (const QString &key : dottedPath.split(QLatin1Char('.')))
        node = node.value(QStringLiteral("children")).toMap().value(key).toMap();
    return node;
}

// A connector of a real device, initialised and registered with the manager.
struct Connected
{
    std::unique_ptr<Device> device;
    std::unique_ptr<DeviceConnectorLumoSoft> connector;
};

// A connector of a real device, initialised; not registered anywhere.
Connected initialisedDevice(Device *device)
{
    Connected result;
    result.device.reset(device);
    result.connector = std::make_unique<DeviceConnectorLumoSoft>();
    result.connector->setDevice(device);
    result.connector->init();
    return result;
}

Connected connectedDevice(Device *device, LumoSoftManager *manager)
{
    Connected result = initialisedDevice(device);
    result.connector->registerWith(manager);
    return result;
}

} // namespace

class TestDeviceConnectorLumoSoft : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void framesWaitForTheirDevice();
    void unusableFramesAreDropped_data();
    void unusableFramesAreDropped();
    void refusedSerialStopsCreations();
    void refusalAfterRegistrationIsIgnored();
    void serialsNotAdmittedWait();
    void frameOfUnregisteredDeviceWaitsAtTheCap();
    void floodOfWaitingSerialsIsLoggedInBursts_data();
    void floodOfWaitingSerialsIsLoggedInBursts();
    void cacheIsBoundedInCountAndAge();
    void cacheIsBoundedInBytes_data();
    void cacheIsBoundedInBytes();
    void framesExpireWithoutFurtherFrames();
    void frameAsksOnlyForItsOwnSerial();
    void waitingSerialsAreAskedForWhenRoomComesUp_data();
    void waitingSerialsAreAskedForWhenRoomComesUp();
    void rateLimitedSerialsAreAskedForWhenTheWindowReopens();
    void framesByFormat_data();
    void framesByFormat();
    void laterFrameValuesLandLast_data();
    void laterFrameValuesLandLast();
    void floodOfChangingFramesKeepsOneWriteInFlight();
    void framesGrowTheTreeOnlyToTheCap();
    void registrationReplacesAndForgetsStaleConnectors();
    void connectorWithoutDevice();
};

void TestDeviceConnectorLumoSoft::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
    LogCapture::install();
}

void TestDeviceConnectorLumoSoft::init()
{
    DiscoveryAdmission::instance().reset(1000, 1000);
}

// Frames of a serial nobody knows ask for one device, whatever their format
// and number, and reach it once its connector registers, in order.
void TestDeviceConnectorLumoSoft::framesWaitForTheirDevice()
{
    LumoSoftManager manager(nullptr);
    QSignalSpy discovered(&manager, &LumoSoftManager::newDeviceDiscovered);
    manager.start();
    LumoSoftSender::Clients client;
    QVERIFY(client.connect(QStringLiteral("zvxconnector"), 1));
    QVERIFY(client.send(LumoSoftSender::frame(softwareJson(QStringLiteral("SW-1"), 10))));
    QVERIFY(client.send(LumoSoftSender::frame(lumoScanJson(QStringLiteral("SW-1"), true))));
    QVERIFY(client.send(LumoSoftSender::frame(softwareJson(QStringLiteral("SW-1"), 11))));
    QTRY_COMPARE_WITH_TIMEOUT(manager.cachedFrameCount(), 3, 5000);
    QVERIFY(discovered.wait(10000));
    QTest::qWait(200);
    QCOMPARE(discovered.size(), 1);

    auto *device = discovered.first().at(0).value<Device *>();
    QCOMPARE(device->value(QStringLiteral("info.sn")).toString(), QStringLiteral("SW-1"));
    QCOMPARE(device->value(QStringLiteral("info.ref")).toString(), QStringLiteral("5710100010"));
    QCOMPARE(device->value(QStringLiteral("info.name")).toString(), QStringLiteral("LumoSoft"));

    Connected connected = connectedDevice(device, &manager);
    QSignalSpy handled(connected.connector.get(), &DeviceConnectorLumoSoft::frameHandled);
    QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 3, 10000);
    QCOMPARE(manager.cachedFrameCount(), 0);
    // The later Software frame was written last.
    QCOMPARE(device->value(QStringLiteral("dashboard.statistic.totalimagecount")).toInt(), 11);
    QVERIFY(device->value(QStringLiteral("dashboard.connector.lastValueReceivedAt")).isValid());

    // From now on frames go straight to the device, and create nothing.
    QVERIFY(client.send(LumoSoftSender::frame(softwareJson(QStringLiteral("SW-1"), 20))));
    QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 4, 10000);
    QCOMPARE(device->value(QStringLiteral("dashboard.statistic.totalimagecount")).toInt(), 20);
    QCOMPARE(discovered.size(), 1);
}

void TestDeviceConnectorLumoSoft::unusableFramesAreDropped_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("warning");
    QTest::newRow("unknown format") << QByteArray(R"({"DataFormat":"Other","info":{"sn":"X"}})")
                                    << QStringLiteral("\"ZVX received unknown LumoSoft data format: Other, thus ignoring\"");
    QTest::newRow("format in other case") << QByteArray(R"({"DataFormat":"software"})")
                                          << QStringLiteral("\"ZVX received unknown LumoSoft data format: software, thus ignoring\"");
    QTest::newRow("LumoDevice without serial")
        << QByteArray(R"({"DataFormat":"LumoDevice","DeviceData":{"Device":{"SerNo":{"Value":""}}}})")
        << QStringLiteral(R"(Received a frame that has no - or an empty serial, thus ignoring: {"dataformat":"LumoDevice","devicedata":{"device":{"serno":{"value":""}}}})");
    QTest::newRow("Software of unknown version")
        << QByteArray(R"({"DataFormat":"Software","DataVersion":"2.0","DeviceInformation":{"SerialNumber":"X"}})")
        << QStringLiteral("\"Received a frame that has no target device, software data format: Software ; version: 2.0 . Frame not properly handled\"");
    QTest::newRow("plate with a lot number")
        << QByteArray(R"({"DataFormat":"LumoPlateScan","ScanData":{"Plate":{"HIBC":{"value":"+A99912341/$$52005112345X"}}}})")
        << QStringLiteral("\"Received a frame that has an empty or invalid HIBC, thus ignoring: +A99912341/$$52005112345X\"");
    QTest::newRow("plate with an empty serial")
        << QByteArray(R"({"DataFormat":"LumoPlateScan","ScanData":{"Plate":{"HIBC":{"value":"+A99912341/$+Y"}}}})")
        << QStringLiteral("\"Received a frame that has an empty or invalid HIBC, thus ignoring: +A99912341/$+Y\"");
}

void TestDeviceConnectorLumoSoft::unusableFramesAreDropped()
{
    QFETCH(QByteArray, frame);
    QFETCH(QString, warning);
    LumoSoftManager manager(nullptr);
    QSignalSpy discovered(&manager, &LumoSoftManager::newDeviceDiscovered);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    deliver(&manager, frame);
    QCOMPARE(manager.cachedFrameCount(), 0);
    QTest::qWait(50);
    QCOMPARE(discovered.size(), 0);
}

void TestDeviceConnectorLumoSoft::refusedSerialStopsCreations()
{
    LumoSoftManager manager(nullptr);
    QSignalSpy discovered(&manager, &LumoSoftManager::newDeviceDiscovered);
    deliver(&manager, softwareJson(QStringLiteral("TAKEN-1")));
    QVERIFY(discovered.wait(10000));
    std::unique_ptr<Device> surplus(discovered.first().at(0).value<Device *>());
    // What the core does with a serial that has a device without LumoSoft
    // connector: its creation ends, and the serial is refused.
    QTest::ignoreMessage(QtWarningMsg, "The device made for serial TAKEN-1 was not taken; LumoSoft frames of this "
                                       "serial are dropped from now on.");
    DiscoveryAdmission::instance().release(QStringLiteral("TAKEN-1"));
    manager.refuseSerial(QStringLiteral("TAKEN-1"));
    for (int i = 0; i < 5; ++i)
        deliver(&manager, softwareJson(QStringLiteral("TAKEN-1"), i));
    deliver(&manager, lumoScanJson(QStringLiteral("TAKEN-1"), true));
    QTest::qWait(300);
    QCOMPARE(discovered.size(), 1);
    QCOMPARE(manager.cachedFrameCount(), 0);
    // Other serials are not affected.
    deliver(&manager, softwareJson(QStringLiteral("NEW-1")));
    QVERIFY(discovered.wait(10000));
    delete discovered.last().at(0).value<Device *>();

    // The device that held the serial was deleted: its frames make one again.
    manager.releaseSerial(QStringLiteral("TAKEN-1"));
    QVERIFY(!manager.isRefused(QStringLiteral("TAKEN-1")));
    deliver(&manager, softwareJson(QStringLiteral("TAKEN-1"), 9));
    QVERIFY(discovered.wait(10000));
    QCOMPARE(discovered.size(), 3);
    // Its frame waits for the device's connector, beside NEW-1's.
    QCOMPARE(manager.cachedFrameCount(), 2);
    delete discovered.last().at(0).value<Device *>();
}

// Frames for far more new serials than may become devices: the devices stop
// at the cap, the refusal is logged once, and the frames of the others wait
// in the bounded cache (their devices may exist with connectors not yet
// registered); room made in the registry lets the oldest waiting serial in.
void TestDeviceConnectorLumoSoft::serialsNotAdmittedWait()
{
    DiscoveryAdmission::instance().reset(3, 1000);
    LumoSoftManager manager(nullptr);
    manager.setFrameCacheLimits(100, LumoSoftManager::defaultFrameCacheAgeMs);
    QSignalSpy discovered(&manager, &LumoSoftManager::newDeviceDiscovered);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^No new device from LocalLumoSoftConnection \\(zvxconnector\\): 3 "
                                                           "devices exist")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("frame cache holds 100 frames")));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i)
            deliver(&manager, softwareJson(QStringLiteral("FLOOD-%1").arg(i), round));
    }
    QTRY_COMPARE_WITH_TIMEOUT(discovered.size(), 3, 10000);
    QTest::qWait(200);
    QCOMPARE(discovered.size(), 3);
    // The cache keeps its bound; the newest frames stay.
    QCOMPARE(manager.cachedFrameCount(), 100);
    QVERIFY(!manager.isRefused(QStringLiteral("FLOOD-40")));

    std::vector<std::unique_ptr<Device>> devices;
    for (const QList<QVariant> &args : std::as_const(discovered))
        devices.emplace_back(args.at(0).value<Device *>());
    // Two of them registered, one dropped by the registry: no further frame
    // is needed.
    DiscoveryAdmission::instance().setKnownDevices(2);
    for (const auto &device : devices)
        DiscoveryAdmission::instance().release(device->value(QStringLiteral("info.sn")).toString());
    QVERIFY(discovered.wait(10000));
    QTest::qWait(200);
    QCOMPARE(discovered.size(), 4);
    std::unique_ptr<Device> admitted(discovered.last().at(0).value<Device *>());
    QCOMPARE(admitted->value(QStringLiteral("info.sn")).toString(), QStringLiteral("FLOOD-3"));
}

// At start-up the registry's devices fill the cap before their connectors
// register: a frame of such a device is not admitted as a new one, but waits
// for the connector and reaches it.
void TestDeviceConnectorLumoSoft::frameOfUnregisteredDeviceWaitsAtTheCap()
{
    DiscoveryAdmission::instance().reset(1, 1000);
    DiscoveryAdmission::instance().setKnownDevices(1);
    LumoSoftManager manager(nullptr);
    QSignalSpy discovered(&manager, &LumoSoftManager::newDeviceDiscovered);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No new device from .*: 1 devices exist")));
    deliver(&manager, softwareJson(QStringLiteral("KNOWN-2"), 3));
    QCOMPARE(manager.cachedFrameCount(), 1);
    Connected known =
        connectedDevice(createdDevice(QStringLiteral("KNOWN-2"), QStringLiteral("5710100010")).release(), &manager);
    QSignalSpy handled(known.connector.get(), &DeviceConnectorLumoSoft::frameHandled);
    QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 1, 10000);
    QCOMPARE(known.device->value(QStringLiteral("dashboard.statistic.totalimagecount")).toInt(), 3);
    QCOMPARE(manager.cachedFrameCount(), 0);
    QCOMPARE(discovered.size(), 0);
}

void TestDeviceConnectorLumoSoft::floodOfWaitingSerialsIsLoggedInBursts_data()
{
    QTest::addColumn<int>("serials");
    QTest::newRow("100") << 100;
#if defined(__SANITIZE_ADDRESS__)
    // Each frame is parsed and held for a while; under the sanitizers a
    // thousand make the same flood.
    QTest::newRow("1000") << 1000;
#else
    QTest::newRow("5000") << 5000;
#endif
}

// Any local user can send frames of new serials by the thousand; at the cap
// each would wait with a line of its own. A few pass, then the rest are
// counted, and the count is told with the next line of a later window.
void TestDeviceConnectorLumoSoft::floodOfWaitingSerialsIsLoggedInBursts()
{
    QFETCH(int, serials);
    LogBurstClock clock;
    DiscoveryAdmission::instance().reset(1, 1000);
    DiscoveryAdmission::instance().setKnownDevices(1);
    LumoSoftManager manager(nullptr);
    LogCapture::clear();
    for (int i = 0; i < serials; ++i)
        deliver(&manager, softwareJson(QStringLiteral("NEW-%1").arg(i)));
    const QString waiting = QStringLiteral("No device may be made for serial");
    QCOMPARE(LogCapture::count(waiting), Logger::WarningBurst);

    clock.nextWindow();
    deliver(&manager, softwareJson(QStringLiteral("LATE")));
    QCOMPARE(LogCapture::count(waiting), Logger::WarningBurst + 1);
    QCOMPARE(LogCapture::count(QStringLiteral("(%1 more of the next line were suppressed in the last %2 s)")
                                   .arg(serials - Logger::WarningBurst)
                                   .arg(Logger::WarningWindowSecs)),
             1);
}

// A frame that arrives before the connector of the serial's existing device
// registers asks for a device; the core refuses that surplus device only
// after the connector registered. The serial must keep receiving frames.
void TestDeviceConnectorLumoSoft::refusalAfterRegistrationIsIgnored()
{
    LumoSoftManager manager(nullptr);
    QSignalSpy discovered(&manager, &LumoSoftManager::newDeviceDiscovered);
    deliver(&manager, softwareJson(QStringLiteral("KNOWN-1"), 1));
    Connected known =
        connectedDevice(createdDevice(QStringLiteral("KNOWN-1"), QStringLiteral("5710100010")).release(), &manager);
    QSignalSpy handled(known.connector.get(), &DeviceConnectorLumoSoft::frameHandled);
    QTRY_COMPARE_WITH_TIMEOUT(manager.connectorFor(QStringLiteral("KNOWN-1")), known.connector.get(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(discovered.size(), 1, 10000);
    std::unique_ptr<Device> surplus(discovered.first().at(0).value<Device *>());

    QTest::failOnWarning(QRegularExpression(QStringLiteral("was not taken")));
    manager.refuseSerial(QStringLiteral("KNOWN-1"));
    QVERIFY(!manager.isRefused(QStringLiteral("KNOWN-1")));
    deliver(&manager, softwareJson(QStringLiteral("KNOWN-1"), 2));
    QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 2, 10000);
    QCOMPARE(known.device->value(QStringLiteral("dashboard.statistic.totalimagecount")).toInt(), 2);
    QCOMPARE(discovered.size(), 1);
}

void TestDeviceConnectorLumoSoft::cacheIsBoundedInCountAndAge()
{
    LumoSoftManager manager(nullptr);
    qint64 now = 1000;
    manager.setClock([&now] { return now; });
    manager.setFrameCacheLimits(5, 60000);
    QSignalSpy discovered(&manager, &LumoSoftManager::newDeviceDiscovered);
    QTest::ignoreMessage(QtWarningMsg, "The LumoSoft frame cache holds 5 frames; the oldest are dropped.");
    for (int i = 0; i < 12; ++i)
        deliver(&manager, softwareJson(QStringLiteral("WAIT-1"), i));
    QCOMPARE(manager.cachedFrameCount(), 5);
    QVERIFY(discovered.wait(10000));
    std::unique_ptr<Device> device(discovered.first().at(0).value<Device *>());

    // A minute later the held frames are gone at the next dispatch; the new
    // one pushes out the oldest of the full cache first.
    now += 60001;
    QTest::ignoreMessage(QtWarningMsg, "4 LumoSoft frames waited too long for their device and were dropped.");
    deliver(&manager, softwareJson(QStringLiteral("WAIT-1"), 99));
    QCOMPARE(manager.cachedFrameCount(), 1);

    // The newest frames were kept: the one that arrives is the last sent.
    Connected connected = connectedDevice(device.release(), &manager);
    QSignalSpy handled(connected.connector.get(), &DeviceConnectorLumoSoft::frameHandled);
    QVERIFY(handled.wait(10000));
    QCOMPARE(connected.device->value(QStringLiteral("dashboard.statistic.totalimagecount")).toInt(), 99);
    QCOMPARE(discovered.size(), 1);
}

void TestDeviceConnectorLumoSoft::cacheIsBoundedInBytes_data()
{
    QTest::addColumn<qsizetype>("byteLimit"); // 0: the default
    QTest::addColumn<int>("frameBytes");
    QTest::addColumn<int>("frames");
    // An odd number: the last frame is a Software one.
    QTest::newRow("default limit, frames of 1 MB") << qsizetype(0) << 1000 * 1000 << 13;
    QTest::newRow("default limit, frames of 100 kB") << qsizetype(0) << 100 * 1000 << 61;
    QTest::newRow("one frame beyond the limit") << qsizetype(1000) << 5000 << 3;
}

// Frames of a serial without device: however large, the cache keeps its
// byte bound over all data formats, and the newest frames stay.
void TestDeviceConnectorLumoSoft::cacheIsBoundedInBytes()
{
    QFETCH(qsizetype, byteLimit);
    QFETCH(int, frameBytes);
    QFETCH(int, frames);
    DiscoveryAdmission::instance().reset(0, 1000);
    LumoSoftManager manager(nullptr);
    if (byteLimit > 0)
        manager.setFrameCacheByteLimit(byteLimit);
    const qsizetype limit = manager.frameCacheByteLimit();
    QVERIFY(limit <= 8 * 1024 * 1024);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No new device from ")));
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("The LumoSoft frame cache holds %1 bytes of frames; the oldest are "
                                                   "dropped.")
                                        .arg(limit)));
    QByteArray last;
    for (int i = 0; i < frames; ++i) {
        // The second data format shares the bound.
        last = padded(i % 2 == 0 ? softwareJson(QStringLiteral("BIG-1"), i) : lumoScanJson(QStringLiteral("BIG-1"), true),
                      frameBytes);
        deliver(&manager, last);
    }
    const qsizetype textBytes = frameOf(last).textBytes();
    const int kept = int(qBound(qsizetype(1), limit / textBytes, qsizetype(frames)));
    QCOMPARE(manager.cachedFrameCount(), kept);
    QVERIFY(manager.cachedFrameBytes() <= qMax(limit, textBytes));

    Connected connected =
        connectedDevice(createdDevice(QStringLiteral("BIG-1"), QStringLiteral("5710100010")).release(), &manager);
    QSignalSpy handled(connected.connector.get(), &DeviceConnectorLumoSoft::frameHandled);
    QTRY_COMPARE_WITH_TIMEOUT(manager.cachedFrameCount(), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(handled.size(), kept, 20000);
    QCOMPARE(manager.cachedFrameBytes(), 0);
    QCOMPARE(connected.device->value(QStringLiteral("dashboard.statistic.totalimagecount")).toInt(), frames - 1);
}

// Held frames go when they are too old, also when no frame follows them.
void TestDeviceConnectorLumoSoft::framesExpireWithoutFurtherFrames()
{
    DiscoveryAdmission::instance().reset(0, 1000);
    LumoSoftManager manager(nullptr);
    // The frames arrive at one instant however slowly they are read, and
    // are past their age once the expiry comes.
    qint64 now = 1000;
    manager.setClock([&now] { return now; });
    manager.setFrameCacheLimits(100, 200);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No new device from ")));
    QTest::ignoreMessage(QtWarningMsg, "3 LumoSoft frames waited too long for their device and were dropped.");
    for (int i = 0; i < 3; ++i)
        deliver(&manager, softwareJson(QStringLiteral("OLD-1"), i));
    QCOMPARE(manager.cachedFrameCount(), 3);
    now += 201;
    QTRY_COMPARE_WITH_TIMEOUT(manager.cachedFrameCount(), 0, 10000);
    QCOMPARE(manager.cachedFrameBytes(), 0);
}

// Each frame asks for its own serial's device only, not for those of all
// frames held; a serial that may not have one now is logged once, not per
// frame.
void TestDeviceConnectorLumoSoft::frameAsksOnlyForItsOwnSerial()
{
    int admissions = 0; // each reaches the descriptor count once
    DiscoveryAdmission::instance().reset(1000, 1000, {}, [&admissions] {
        ++admissions;
        return 0L;
    });
    LumoSoftManager manager(nullptr);
    QSignalSpy discovered(&manager, &LumoSoftManager::newDeviceDiscovered);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No new device from .*file descriptors")));
    LogCapture::clear();
    // Each round in a log window of its own: only a line per frame would
    // pass again.
    LogBurstClock clock;
    const int serials = 100;
    const int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < serials; ++i)
            deliver(&manager, softwareJson(QStringLiteral("OWN-%1").arg(i), round));
        clock.nextWindow();
    }
    QCOMPARE(manager.cachedFrameCount(), serials * rounds);
    QCOMPARE(admissions, serials * rounds);
    QCOMPARE(LogCapture::count(QStringLiteral("No device may be made for serial")), Logger::WarningBurst);
    QCOMPARE(LogCapture::count(QStringLiteral("No device may be made for serial OWN-7 now")), 1);
    QCOMPARE(discovered.size(), 0);
    DiscoveryAdmission::instance().reset(1000, 1000);
}

void TestDeviceConnectorLumoSoft::waitingSerialsAreAskedForWhenRoomComesUp_data()
{
    QTest::addColumn<QString>("room");
    QTest::newRow("registry shrank") << QStringLiteral("known");
    QTest::newRow("a creation ended") << QStringLiteral("release");
    QTest::newRow("held serial loaded") << QStringLiteral("held");
}

// At the cap, frames of new serials wait; room made elsewhere lets the
// oldest waiting serial in without another frame.
void TestDeviceConnectorLumoSoft::waitingSerialsAreAskedForWhenRoomComesUp()
{
    QFETCH(QString, room);
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(2, 1000);
    if (room == QLatin1String("known")) {
        admission.setKnownDevices(2);
    } else if (room == QLatin1String("release")) {
        admission.setKnownDevices(1);
        QVERIFY(admission.admit(QStringLiteral("elsewhere"), QStringLiteral("PENDING-1")));
    } else {
        admission.setHeldSerials({QStringLiteral("ROOM-1"), QStringLiteral("ROOM-2")});
    }
    LumoSoftManager manager(nullptr);
    QSignalSpy discovered(&manager, &LumoSoftManager::newDeviceDiscovered);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No new device from ")));
    for (int i = 1; i <= 2; ++i)
        deliver(&manager, softwareJson(QStringLiteral("ROOM-%1").arg(i), i));
    QTest::qWait(100);
    QCOMPARE(discovered.size(), 0);
    QCOMPARE(manager.cachedFrameCount(), 2);

    if (room == QLatin1String("known"))
        admission.setKnownDevices(1);
    else if (room == QLatin1String("release"))
        admission.release(QStringLiteral("PENDING-1"));
    else
        admission.setHeldSerials({QStringLiteral("ROOM-2")});
    // The refusal after the admission is a new episode, logged again.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No new device from ")));
    QVERIFY(discovered.wait(10000));
    std::unique_ptr<Device> device(discovered.first().at(0).value<Device *>());
    QCOMPARE(device->value(QStringLiteral("info.sn")).toString(), QStringLiteral("ROOM-1"));
    QTest::qWait(200);
    QCOMPARE(discovered.size(), 1);
}

// The rate of new devices is reached: the waiting serial gets its device
// once the window has room again, without another frame.
void TestDeviceConnectorLumoSoft::rateLimitedSerialsAreAskedForWhenTheWindowReopens()
{
    // Stands still until the clock runs from 59.5 s after the start on.
    const QDateTime start = QDateTime::currentDateTimeUtc();
    QElapsedTimer running;
    DiscoveryAdmission::instance().reset(1000, 2, [&] {
        return running.isValid() ? start.addMSecs(59500 + running.elapsed()) : start;
    });
    LumoSoftManager manager(nullptr);
    QSignalSpy discovered(&manager, &LumoSoftManager::newDeviceDiscovered);
    deliver(&manager, softwareJson(QStringLiteral("RATE-0"), 0));
    deliver(&manager, softwareJson(QStringLiteral("RATE-1"), 0));
    // Those two were admitted most of a minute ago.
    running.start();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No new device from .*within the last minute")));
    deliver(&manager, softwareJson(QStringLiteral("RATE-2"), 0));
    QCOMPARE(manager.cachedFrameCount(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(discovered.size(), 3, 20000);
    std::vector<std::unique_ptr<Device>> devices;
    QStringList serials;
    for (const QList<QVariant> &args : std::as_const(discovered)) {
        devices.emplace_back(args.at(0).value<Device *>());
        serials << devices.back()->value(QStringLiteral("info.sn")).toString();
    }
    serials.sort();
    QCOMPARE(serials, QStringList({QStringLiteral("RATE-0"), QStringLiteral("RATE-1"), QStringLiteral("RATE-2")}));
    DiscoveryAdmission::instance().reset(1000, 1000);
}

void TestDeviceConnectorLumoSoft::framesByFormat_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("handled");
    QTest::addColumn<QStringList>("checks"); // "dotted.path=expected value"

    QTest::newRow("Software") << softwareJson(QStringLiteral("SN-F")) << 1
                              << QStringList{QStringLiteral("info.version=2.1"),
                                             QStringLiteral("dashboard.statistic.uptimehours=5"),
                                             QStringLiteral("properties.devicestatistic.firmwareversion=2.1"),
                                             QStringLiteral("messages#0=-10001 Warning Cover open"),
                                             QStringLiteral("messages#1=7 Error Lamp")};
    QTest::newRow("LumoScan with meta") << lumoScanJson(QStringLiteral("SN-F"), true) << 1
                                        << QStringList{QStringLiteral("info.name=LumoScan S"),
                                                       QStringLiteral("dashboard.statistic.totalimagecount=99"),
                                                       QStringLiteral("messages#0=E7 Warning Belt - worn")};
    // Without meta only items the device has already take values.
    QTest::newRow("LumoScan without meta") << lumoScanJson(QStringLiteral("SN-F"), false) << 1
                                           << QStringList{QStringLiteral("info.name=LumoScan S"),
                                                          QStringLiteral("dashboard.statistic.totalimagecount=")};
    QTest::newRow("LumoPlateScan")
        << QByteArray(R"({"DataFormat":"LumoPlateScan","DeviceInformation":{"SerialNumber":"outside"},)"
                      R"("ScanData":{"Plate":{"HIBC":{"value":"+A99957101000101/$$+52005112345N","properties":{}},)"
                      R"("info":{"scans":41}}}})")
        << 1
        << QStringList{QStringLiteral("info.scans=41"),
                       QStringLiteral("properties.hibc=+A99957101000101/$$+52005112345N"),
                       QStringLiteral("properties.deviceinformation=")};
    QTest::newRow("LumoDevice") << QByteArray(R"({"DataFormat":"LumoDevice","DeviceData":{"Device":{"SerNo":{"Value":"SN-F"}}}})")
                                << 0 << QStringList{QStringLiteral("dashboard.connector.discoveredBy=%machine")};
    QTest::newRow("format in other case") << QByteArray(R"({"DataFormat":"lumoscan","info":{"sn":"SN-F","x":1}})") << 0
                                          << QStringList{QStringLiteral("info.x=")};
}

void TestDeviceConnectorLumoSoft::framesByFormat()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, handled);
    QFETCH(QStringList, checks);

    Connected connected = initialisedDevice(createdDevice(QStringLiteral("SN-F"), QStringLiteral("5710100010")).release());
    QVERIFY(connected.device);
    QSignalSpy handledSpy(connected.connector.get(), &DeviceConnectorLumoSoft::frameHandled);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    connected.connector->handleFrame(frameOf(frame));
    if (handled > 0)
        QTRY_COMPARE_WITH_TIMEOUT(handledSpy.size(), handled, 10000);
    const QVariantMap tree = valueTree(connected.device.get());
    QCOMPARE(handledSpy.size(), handled);

    for (const QString &check : checks) {
        const QString path = check.section(QLatin1Char('='), 0, 0);
        QString expected = check.section(QLatin1Char('='), 1);
        if (expected == QLatin1String("%machine"))
            expected = SystemHelper::machineId();
        if (path.contains(QLatin1Char('#'))) {
            const QVariantList rows = child(tree, path.section(QLatin1Char('#'), 0, 0)).value(QStringLiteral("value")).toList();
            const QVariantMap row = rows.value(path.section(QLatin1Char('#'), 1).toInt()).toMap();
            QCOMPARE(QStringList({row.value(QStringLiteral("code")).toString(), row.value(QStringLiteral("level")).toString(),
                                  row.value(QStringLiteral("msg")).toString()})
                         .join(QLatin1Char(' ')),
                     expected);
            continue;
        }
        QCOMPARE(child(tree, path).value(QStringLiteral("value")).toString(), expected);
    }
    if (QByteArray(QTest::currentDataTag()) == "LumoDevice")
        QVERIFY(child(tree, QStringLiteral("dashboard.connector.lastDiscovery")).value(QStringLiteral("value")).toLongLong() >= before);
}

void TestDeviceConnectorLumoSoft::laterFrameValuesLandLast_data()
{
    QTest::addColumn<QList<bool>>("withMeta"); // one frame each, image counts 1, 2, ...
    QTest::newRow("with meta, then without") << QList<bool>{true, false};
    QTest::newRow("alternating") << QList<bool>{true, false, true, false, true, false};
    QTest::newRow("with meta, then several without") << QList<bool>{true, false, false, false};
}

// Frames of one serial handed over one after the other, without waiting
// for their writes: whatever each carries, the device ends with the values
// of the last one.
void TestDeviceConnectorLumoSoft::laterFrameValuesLandLast()
{
    QFETCH(QList<bool>, withMeta);
    Connected connected = initialisedDevice(createdDevice(QStringLiteral("SN-L"), QStringLiteral("5710200010")).release());
    QVERIFY(connected.device);
    QSignalSpy handled(connected.connector.get(), &DeviceConnectorLumoSoft::frameHandled);
    for (int i = 0; i < withMeta.size(); ++i)
        connected.connector->handleFrame(frameOf(lumoScanJson(QStringLiteral("SN-L"), withMeta.at(i), i + 1)));
    QTRY_COMPARE_WITH_TIMEOUT(handled.size(), withMeta.size(), 10000);
    const QVariant images =
        child(valueTree(connected.device.get()), QStringLiteral("dashboard.statistic.totalimagecount")).value(QStringLiteral("value"));
    QCOMPARE(images.toString(), QString::number(withMeta.size()));
}

// A client that sends changing frames faster than the device writes (here
// its worker is held): the frames queue no write each, one write is in
// flight and the rest wait merged; once the worker is free the device shows
// the last frame and every frame counts as handled.
void TestDeviceConnectorLumoSoft::floodOfChangingFramesKeepsOneWriteInFlight()
{
    Connected connected = initialisedDevice(createdDevice(QStringLiteral("SN-FL"), QStringLiteral("5710200010")).release());
    QVERIFY(connected.device);
    Device *device = connected.device.get();
    QSignalSpy handled(connected.connector.get(), &DeviceConnectorLumoSoft::frameHandled);
    connected.connector->handleFrame(frameOf(lumoScanJson(QStringLiteral("SN-FL"), true, 0)));
    QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(device->queuedWrites(), 0, 10000);

    TestSupport::HeldWorker held(device);
    LogCapture::clear();
    const int frames = 1000;
    int most = 0;
    for (int i = 1; i <= frames; ++i) {
        connected.connector->handleFrame(frameOf(lumoScanJson(QStringLiteral("SN-FL"), i % 2 == 0, i)));
        most = qMax(most, device->queuedWrites());
    }
    // The held job and one write of frames.
    QVERIFY2(most <= 2, qPrintable(QStringLiteral("%1 writes queued").arg(most)));
    held.release();

    QTRY_COMPARE_WITH_TIMEOUT(handled.size(), frames + 1, 20000);
    QCOMPARE(child(valueTree(device), QStringLiteral("dashboard.statistic.totalimagecount")).value(QStringLiteral("value")).toString(),
             QString::number(frames));
    QTRY_COMPARE_WITH_TIMEOUT(device->queuedWrites(), 0, 10000);
    QCOMPARE(LogCapture::count(QStringLiteral("frames merged into later ones")), 1);
}

// Frames that bring new keys without end: the device's tree grows to the
// cap, no further; the refusals are logged in bursts.
void TestDeviceConnectorLumoSoft::framesGrowTheTreeOnlyToTheCap()
{
    Connected connected = initialisedDevice(createdDevice(QStringLiteral("SN-K"), QStringLiteral("5710200010")).release());
    QVERIFY(connected.device);
    QSignalSpy handled(connected.connector.get(), &DeviceConnectorLumoSoft::frameHandled);
    LogBurstClock clock;
    LogCapture::clear();
    const int keys = 200;
    // Enough to fill the tree, then more refusals than a burst.
    const int frames = FrameWriter::DefaultMaxNodes / keys + Logger::WarningBurst + 2;
    for (int i = 0; i < frames; ++i) {
        connected.connector->handleFrame(frameOf(lumoScanWithKeys(QStringLiteral("SN-K"), i, keys)));
        QVERIFY(handled.size() > i || handled.wait(20000));
        QCOMPARE(handled.size(), i + 1);
    }
    const QVariantMap meta = TestSupport::awaitAnswer<QVariantMap>(
        [&](QObject *context, AbstractDevice::TreeCallback callback) { connected.device->metaTree(context, callback); });
    const int nodes = nodeCount(meta.value(QStringLiteral("deviceData")).toMap());
    QVERIFY2(nodes <= FrameWriter::DefaultMaxNodes && nodes > FrameWriter::DefaultMaxNodes - keys - 1,
             qPrintable(QString::number(nodes)));
    QCOMPARE(LogCapture::count(QStringLiteral("new nodes refused")), Logger::WarningBurst);
    // What the device has still takes the frames' values.
    QCOMPARE(child(valueTree(connected.device.get()), QStringLiteral("dashboard.statistic.totalimagecount"))
                 .value(QStringLiteral("value")).toString(),
             QString::number(frames - 1));
}

void TestDeviceConnectorLumoSoft::registrationReplacesAndForgetsStaleConnectors()
{
    LumoSoftManager manager(nullptr);
    QSignalSpy discovered(&manager, &LumoSoftManager::newDeviceDiscovered);
    Connected first = connectedDevice(createdDevice(QStringLiteral("SN-R"), QStringLiteral("5710100010")).release(), &manager);
    // The registration completes once the device has answered with its serial.
    QTRY_COMPARE_WITH_TIMEOUT(manager.connectorFor(QStringLiteral("SN-R")), first.connector.get(), 5000);
    QTest::ignoreMessage(QtWarningMsg, "LumoSoftManager already contains a connection to SN-R. This connection will be replaced.");
    auto second = std::make_unique<DeviceConnectorLumoSoft>();
    second->setDevice(first.device.get());
    second->registerWith(&manager);
    QTRY_COMPARE_WITH_TIMEOUT(manager.connectorFor(QStringLiteral("SN-R")), second.get(), 5000);
    QSignalSpy firstHandled(first.connector.get(), &DeviceConnectorLumoSoft::frameHandled);
    QSignalSpy secondHandled(second.get(), &DeviceConnectorLumoSoft::frameHandled);
    deliver(&manager, softwareJson(QStringLiteral("SN-R")));
    QTRY_COMPARE_WITH_TIMEOUT(secondHandled.size(), 1, 10000);
    QCOMPARE(firstHandled.size(), 0);

    // A destroyed connector's serial is a serial without connector...
    second.reset();
    deliver(&manager, softwareJson(QStringLiteral("SN-R")));
    QVERIFY(discovered.wait(10000));
    std::unique_ptr<Device> extra(discovered.first().at(0).value<Device *>());
    // ...until the next registration removes it.
    QTest::ignoreMessage(QtWarningMsg, "\"LumoSoftManager holds a connector for SN-R which was deleted. I'm removing this reference.\"");
    Connected other = connectedDevice(createdDevice(QStringLiteral("SN-O"), QStringLiteral("5710100010")).release(), &manager);
    QTRY_VERIFY_WITH_TIMEOUT(manager.connectorFor(QStringLiteral("SN-O")), 5000);
}

void TestDeviceConnectorLumoSoft::connectorWithoutDevice()
{
    LumoSoftManager manager(nullptr);
    DeviceConnectorLumoSoft connector;
    QSignalSpy initialized(&connector, &AbstractDeviceConnector::initialized);
    connector.init();
    QCOMPARE(initialized.size(), 1);
    QTest::ignoreMessage(QtWarningMsg, "Trying to setup LumoSoftConnector, without device class.");
    connector.registerWith(&manager);

    // A device that goes away leaves a connector that writes nothing.
    auto device = createdDevice(QStringLiteral("SN-G"), QStringLiteral("5710100010"));
    QVERIFY(device);
    connector.setDevice(device.get());
    device.reset();
    QSignalSpy handled(&connector, &DeviceConnectorLumoSoft::frameHandled);
    QTest::ignoreMessage(QtWarningMsg, "LumoSoft frame dropped: the connector's device is gone.");
    connector.handleFrame(frameOf(softwareJson(QStringLiteral("SN-G"))));
    QTest::qWait(100);
    QCOMPARE(handled.size(), 0);
}

ZVX_TEST_MAIN_WITH_SERVICE_DISPATCHER(TestDeviceConnectorLumoSoft)
#include "tst_deviceconnectorlumosoft.moc"
