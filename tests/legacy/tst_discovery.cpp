#include "cloudsimulator.h"
#include "device.h"
#include "devicecreator.h"
#include "devicemanager.h"
#include "imagingsimulators.h"
#include "lumosoftmanager.h"
#include "pavexdevicefixture.h"
#include "pavexsimprocess.h"
#include "systemhelper.h"
#include "testsupport.h"
#include "upnpmanager.h"
#include "zvxcon.h"
#include "zvxcon_p.h"

#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>

using namespace PavexDeviceFixture;

namespace {

const QString Mac = QStringLiteral("00:11:22:33:44:55");
const QString OtherMac = QStringLiteral("00:11:22:33:44:66");
constexpr std::chrono::milliseconds InProgressLimit{1500};

// The main object's log lines ("zvxcon") and the cloud bridge's, whatever
// their level.
QStringList g_log;
QStringList g_cloudLog;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (QByteArray(context.category) == "zvxcon")
        g_log << text;
    if (QByteArray(context.category) == "zvx.LegacyCloudManager")
        g_cloudLog << text;

    if (g_previous)
        g_previous(type, context, text);
}

int logLines(const QString &part, const QString &alsoContaining = QString())
{
    int count = 0;
    for (const QString &line : std::as_const(g_log)) {
        if (line.contains(part) && line.contains(alsoContaining))
            ++count;
    }
    return count;
}

PavexInformation report(const QString &sn, const QString &ref = QStringLiteral("REF100"),
                        const QString &name = QStringLiteral("Autoclave"))
{
    PavexInformation info;
    info.hardwareAddress = QStringLiteral("00:11:22:33:44:77");
    info.ipAddress = QStringLiteral("192.0.2.77");
    info.name = name;
    info.ref = ref;
    info.sn = sn;
    return info;
}

// A device as the UPnP and LumoSoft managers make them; null when it does
// not come up.
Device *newDevice(const QString &serial, const QString &ref, const QString &origin)
{
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.createDevice(DeviceCreator::Serial(serial), DeviceCreator::Ref(ref),
                         DeviceCreator::Name(QStringLiteral("Imaging")), origin);
    if (!created.wait(10000))
        return nullptr;
    return created.first().at(0).value<Device *>();
}

} // namespace

// Devices entering the connector through the main object: Pavex reports of a
// simulated device on the test's own network, UPnP imaging devices, and the
// set-up of every registered device with its connectors.
class TestDiscovery : public QObject
{
    Q_OBJECT
public:
    explicit TestDiscovery(Zvxcon *application) : m_application(application) { }

private Q_SLOTS:
    void initTestCase();
    void pavexReportRegistersDevice();
    void networkSettingsReachTheDeviceThroughItsConnector();
    void serialWithBlanksIsTheSameDevice();
    void reportWithoutReferenceIgnoredOnTheWire();
    void invalidReportsIgnored_data();
    void invalidReportsIgnored();
    void twoReportsOfANewSerialMakeOneDevice();
    void stuckSerialReleasedAfterTimeLimit();
    void givenUpAttemptAnsweringLateMakesNoSecondDevice();
    void upnpDeviceRegisteredOnce();
    void lumoSoftDeviceWithKnownSerialNotAdded();
    void deviceSetUpTwiceKeepsOneCloudLink();

private:
    ZvxconPrivate *d() const { return m_application->privatePart(); }
    Device *deviceBySn(const QString &sn);
    int devicesWithSerial(const QString &sn);

    Zvxcon *m_application;
    CloudSimulator m_cloud;
    PavexSimProcess m_sim;
    QPointer<Device> m_pavexDevice;
};

void TestDiscovery::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("broadcasts and announces by SSDP: runs only inside a network namespace of its own");
    QVERIFY(m_cloud.listen() > 0);
    m_cloud.exportEnvironment();
    ZvxconPrivate::setSerialInProgressLimit(InProgressLimit);

    QSignalSpy looking(d(), &ZvxconPrivate::startedLookingForDevices);
    m_application->start();
    // After start(): the application base installs the log file's handler there.
    g_previous = qInstallMessageHandler(capture);
    QVERIFY(looking.wait(20000) || !looking.isEmpty());
}

Device *TestDiscovery::deviceBySn(const QString &sn)
{
    return TestSupport::awaitAnswer<Device *>([this, sn](QObject *context, const deviceCallback &callback) {
        d()->deviceManager->getBySn(sn, context, callback);
    });
}

int TestDiscovery::devicesWithSerial(const QString &sn)
{
    const int total = TestSupport::awaitAnswer<int>([this](QObject *context, const deviceCountCallback &callback) {
        d()->deviceManager->devicesCount(context, callback);
    });
    QList<Device *> devices;
    QObject context;
    d()->deviceManager->forEachDevices(&context, [&devices](Device *device) { devices << device; });
    if (!QTest::qWaitFor([&] { return devices.size() >= total; }, 10000))
        return -1;
    return int(std::count_if(devices.cbegin(), devices.cend(), [&sn](Device *device) {
        return device->value(QStringLiteral("info.sn")).toString() == sn;
    }));
}

void TestDiscovery::pavexReportRegistersDevice()
{
    QVERIFY(m_sim.start({"--mac", Mac, "--sn", "SN0001", "--ref", "REF100", "--name", "Sim Device"}));
    QTRY_VERIFY_WITH_TIMEOUT((m_pavexDevice = deviceBySn(QStringLiteral("SN0001"))), 15000);
    Device *device = m_pavexDevice;
    QVERIFY(logLines("The discovered device information is new. A new device will be created.", "SN0001") >= 1);

    // Identity and network items, as the device reported them; the
    // reference number comes from "REF" (the device sends no "deviceid").
    const struct
    {
        const char *path;
        QString expected;
    } values[] = {{"info.sn", "SN0001"},
                  {"info.ref", "REF100"},
                  {"info.name", "Sim Device"},
                  {"internal.pavex.ip", "192.0.2.2"},
                  {"internal.pavex.mac", Mac},
                  {"dashboard.connector.discoveredBy", SystemHelper::machineId()}};
    for (const auto &item : values)
        QCOMPARE(device->value(QString::fromLatin1(item.path)).toString(), item.expected);
    const qint64 firstDiscovery = device->value(QStringLiteral("dashboard.connector.lastDiscovery")).toLongLong();
    QVERIFY(firstDiscovery > 0);
    QCOMPARE(device->objectName(),
             QStringLiteral("Device %1, Sim Device, 192.0.2.2").arg(device->uuid().toString(QUuid::WithBraces)));

    // The device is wired to its Pavex connector.
    QTRY_VERIFY_WITH_TIMEOUT(device->hasConnector(Types::Pavex), 10000);

    // Later reports (one a second) update this device; none makes another.
    QTRY_VERIFY_WITH_TIMEOUT(
        device->value(QStringLiteral("dashboard.connector.lastDiscovery")).toLongLong() > firstDiscovery, 10000);
    QCOMPARE(devicesWithSerial(QStringLiteral("SN0001")), 1);
    QCOMPARE(logLines("A new device will be created.", "SN0001"), 1);
    QCOMPARE(device->value(QStringLiteral("info.ref")).toString(), QStringLiteral("REF100"));
}

void TestDiscovery::networkSettingsReachTheDeviceThroughItsConnector()
{
    QVERIFY(m_pavexDevice);
    Device *device = m_pavexDevice;
    // The items of the network settings, as the cloud's configuration brings them.
    QVERIFY(awaitDone([&](QObject *context, AbstractDevice::Done done) {
        device->setMetaTree(networkSettingsMeta(), context, done);
    }));
    QVERIFY(commit(device, {{NetworkPath + "location", transaction("T1", "Pending", "Room 2")}}));
    // Connector -> Pavex manager -> device -> manager's confirmation -> connector.
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device, NetworkPath + "location"), QStringLiteral("Confirmed"), 15000);
    QCOMPARE(m_sim.requests("A"), QStringList("A " + Mac + " location=Room 2"));
}

void TestDiscovery::serialWithBlanksIsTheSameDevice()
{
    QVERIFY(m_pavexDevice);
    m_sim.process.kill();
    m_sim.process.waitForFinished(TestProcess::WaitMs);
    PavexSimProcess sim;
    // The same device, now reporting its serial with a blank in front and
    // another name.
    QVERIFY(sim.start({"--mac", Mac, "--sn", " SN0001", "--ref", "REF100", "--name", "Renamed"}));
    QTRY_COMPARE_WITH_TIMEOUT(m_pavexDevice->value(QStringLiteral("info.name")).toString(), QStringLiteral("Renamed"),
                              15000);
    QCOMPARE(m_pavexDevice->value(QStringLiteral("info.sn")).toString(), QStringLiteral("SN0001"));
    QCOMPARE(devicesWithSerial(QStringLiteral("SN0001")), 1);
    QCOMPARE(devicesWithSerial(QStringLiteral(" SN0001")), 0);
    QCOMPARE(logLines("A new device will be created."), 1);
}

void TestDiscovery::reportWithoutReferenceIgnoredOnTheWire()
{
    PavexSimProcess sim;
    QVERIFY(sim.start({"--mac", OtherMac, "--sn", "SN0002", "--ref", "", "--name", "No Ref"}));
    QTRY_VERIFY_WITH_TIMEOUT(logLines("Discovered device ignored because REF is empty.", "SN0002") >= 2, 15000);
    QVERIFY(!deviceBySn(QStringLiteral("SN0002")));
    QVERIFY(!d()->serialsInProgress.contains(QStringLiteral("SN0002")));
}

void TestDiscovery::invalidReportsIgnored_data()
{
    QTest::addColumn<QString>("ref");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sn");
    QTest::addColumn<QString>("message");
    const QString noRef = QStringLiteral("REF is empty");
    const QString noName = QStringLiteral("Name is empty");
    const QString badSerial = QStringLiteral("serial number is invalid or empty");
    QTest::newRow("blank reference") << "  " << "Autoclave" << "SN-A" << noRef;
    QTest::newRow("blank name") << "REF100" << " \t" << "SN-B" << noName;
    QTest::newRow("empty serial") << "REF100" << "Autoclave" << "" << badSerial;
    QTest::newRow("blank serial") << "REF100" << "Autoclave" << "   " << badSerial;
    QTest::newRow("serial not set") << "REF100" << "Autoclave" << "SN_not_set" << badSerial;
    QTest::newRow("serial not set, other case") << "REF100" << "Autoclave" << "sn_NOT_SET" << badSerial;
    QTest::newRow("serial not set with blanks") << "REF100" << "Autoclave" << " SN_not_set " << badSerial;
}

void TestDiscovery::invalidReportsIgnored()
{
    QFETCH(QString, ref);
    QFETCH(QString, name);
    QFETCH(QString, sn);
    QFETCH(QString, message);
    const int before = logLines(message);
    const int inProgress = int(d()->serialsInProgress.size());
    d()->processDiscovery(report(sn, ref, name));
    QCOMPARE(logLines(message), before + 1);
    QCOMPARE(int(d()->serialsInProgress.size()), inProgress);
    if (!sn.trimmed().isEmpty())
        QVERIFY(!deviceBySn(sn.trimmed()));
}

void TestDiscovery::twoReportsOfANewSerialMakeOneDevice()
{
    d()->processDiscovery(report(QStringLiteral("SN-TWICE")));
    d()->processDiscovery(report(QStringLiteral(" SN-TWICE ")));
    QCOMPARE(logLines("an update for this device is still in progress", "SN-TWICE"), 1);
    QTRY_VERIFY_WITH_TIMEOUT(deviceBySn(QStringLiteral("SN-TWICE")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!d()->serialsInProgress.contains(QStringLiteral("SN-TWICE")), 5000);
    QCOMPARE(devicesWithSerial(QStringLiteral("SN-TWICE")), 1);
}

void TestDiscovery::stuckSerialReleasedAfterTimeLimit()
{
    const QString sn = QStringLiteral("SN-STUCK");
    // An earlier attempt for this serial that never reported back.
    d()->serialsInProgress.insert(sn, {QDeadlineTimer(ZvxconPrivate::serialInProgressLimit()),
                                       ++d()->lastSerialAttempt});
    d()->processDiscovery(report(sn));
    QCOMPARE(logLines("an update for this device is still in progress", sn), 1);
    QTest::qWait(int(InProgressLimit.count()) + 200);
    QVERIFY(!deviceBySn(sn));

    d()->processDiscovery(report(sn));
    QCOMPARE(logLines("did not finish within", sn), 1);
    QTRY_VERIFY_WITH_TIMEOUT(deviceBySn(sn), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!d()->serialsInProgress.contains(sn), 5000);
    QCOMPARE(devicesWithSerial(sn), 1);
}

void TestDiscovery::givenUpAttemptAnsweringLateMakesNoSecondDevice()
{
    const QString sn = QStringLiteral("SN-LATE");
    d()->processDiscovery(report(sn));
    // The first attempt is still looking its serial up when its time is up:
    // a second one starts, finds no device either, and is refused by the
    // admission while the first one's device is being made.
    QVERIFY(d()->serialsInProgress.contains(sn));
    d()->serialsInProgress[sn].expiry = QDeadlineTimer(0);
    d()->processDiscovery(report(sn));
    QCOMPARE(logLines("did not finish within", sn), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!d()->serialsInProgress.contains(sn), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(devicesWithSerial(sn), 1, 10000);
    QCOMPARE(logLines("The device created for serial SN-LATE is dropped"), 0);
}

void TestDiscovery::upnpDeviceRegisteredOnce()
{
    // A UPnP imaging device on the network becomes a registered device and
    // its connector registers with the UPnP manager, which then records
    // every sighting in the device.
    ImagingSimulators imaging;
    QVERIFY(!imaging.start(QStringLiteral("IMG-001"), QStringLiteral("5710400010")).isEmpty());
    QPointer<Device> registered;
    QTRY_VERIFY_WITH_TIMEOUT((registered = deviceBySn(QStringLiteral("IMG-001"))), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(registered->hasConnector(Types::Upnp), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(registered->value(QStringLiteral("dashboard.connector.lastDiscovery")).toLongLong() > 0,
                             10000);

    // Another device announced for a serial that is registered already (a
    // Pavex one, then the UPnP one) is not added, and it is let go.
    for (const QString &serial : {QStringLiteral("SN0001"), QStringLiteral("IMG-001")}) {
        QPointer<Device> surplus = newDevice(serial, QStringLiteral("5710400010"), QStringLiteral("UPnP"));
        QVERIFY(surplus);
        Q_EMIT d()->upnpManager->newDeviceDiscovered(surplus);
        QTRY_VERIFY_WITH_TIMEOUT(surplus.isNull(), 10000);
        QCOMPARE(logLines(QStringLiteral("UpnpManager created a new device with serial number %1, however such serial "
                                         "is already found in device manager")
                              .arg(serial)),
                 1);
        QCOMPARE(devicesWithSerial(serial), 1);
    }
}

void TestDiscovery::lumoSoftDeviceWithKnownSerialNotAdded()
{
    QPointer<Device> surplus = newDevice(QStringLiteral("SN0001"), QStringLiteral("S1010"), QStringLiteral("LumoSoft"));
    QVERIFY(surplus);
    Q_EMIT d()->lumoSoftManager->newDeviceDiscovered(surplus);
    QTRY_VERIFY_WITH_TIMEOUT(surplus.isNull(), 10000);
    QCOMPARE(logLines(QStringLiteral("LumoSoftManager created a new device with serial number SN0001 and REF S1010, "
                                     "however such serial is already found in device manager")),
             1);
    QCOMPARE(devicesWithSerial(QStringLiteral("SN0001")), 1);
}

void TestDiscovery::deviceSetUpTwiceKeepsOneCloudLink()
{
    QVERIFY(m_pavexDevice);
    Device *device = m_pavexDevice;
    QLoggingCategory::setFilterRules(QStringLiteral("zvxcon.debug=true\nzvx.LegacyCloudManager.debug=true"));
    // Each request for the generic configuration starts with this line.
    const auto configRequests = [] {
        return int(g_cloudLog.filter(QStringLiteral("Request generic config for device sn: ")).size());
    };
    // Each read the bridge writes starts with this line.
    const auto dataWrites = [] { return int(g_cloudLog.filter(QStringLiteral("Send parameter data for")).size()); };

    // The set-up again sends the meta data once more (here: asks for the
    // generic configuration, not signed in) but links nothing twice.
    const int requests = configRequests();
    d()->deviceInit(device);
    QCOMPARE(logLines("device flush already connected to the cloudmanager",
                      device->uuid().toString(QUuid::WithBraces)),
             1);
    QTRY_COMPARE_WITH_TIMEOUT(configRequests(), requests + 1, 5000);

    // One flush, one read handed to the cloud bridge.
    const int writes = dataWrites();
    Q_EMIT device->flush();
    QTRY_COMPARE_WITH_TIMEOUT(dataWrites(), writes + 1, 5000);

    // One meta change, one more request.
    const QVariantMap types{
        {QStringLiteral("maintenance"), QStringList{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")}},
        {QStringLiteral("hours"), QStringList{QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")}}};
    const QVariantMap newItem = DeviceDataHelper::createTree(QStringLiteral("meta"),
                                                             {QStringLiteral("maintenance_hours")}, types, {});
    QVERIFY(awaitDone([&](QObject *context, AbstractDevice::Done done) {
        device->setMetaTree(newItem, context, done);
    }));
    QTRY_COMPARE_WITH_TIMEOUT(configRequests(), requests + 2, 5000);
    QTest::qWait(300);
    QCOMPARE(dataWrites(), writes + 1);
    QCOMPARE(configRequests(), requests + 2);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
}

int main(int argc, char *argv[])
{
    // Detection every second in plain (not time-multiplexed) mode, UPnP
    // searches every second.
    qputenv("ZVX_DISABLE_PAVEX_TIMEMULTIPLEXING", "");
    qputenv("ZVXPAVEXDETECTIONINTERVALMIN", "1");
    qputenv("ZVXPAVEXDETECTIONINTERVALMAX", "1");
    qputenv("ZVXUPNPDETECTIONINTERVAL", "1000");
    // The main object makes the Qt application itself.
    Zvxcon application(argc, argv);
    TestDiscovery test(&application);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_discovery.moc"
