#include "awaitanswer.h"
#include "comingandgoinghost.h"
#include "deviceconnectorupnp.h"
#include "discoveryadmission.h"
#include "imagingsimulators.h"
#include "systemhelper.h"
#include "testsupport.h"
#include "upnpcontrolpoint.h"
#include "upnpdeviceinterface.h"
#include "upnpmanager.h"
#include "upnptestdevice.h"
#include "withholdinghost.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

using UpnpTestDevice::lastDiscovery;

// The UPnP manager against imaging device simulators inside the test's own
// network namespace; the test plays the connector core's part: it takes the
// announced devices over and registers their UPnP connectors.
class TestUpnpManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void newDeviceIsAnnouncedOnceAndItsConnectorSeesEverySighting();
    void connectorRegisteredFirstGetsTheSightings();
    void otherDeviceTypesAreIgnored();
    void sameSerialUnderAnotherUsnWaitsForTheConnectorToGo();
    void oneDeviceWhileItsCreationRuns();
    void connectorFollowsTheDeviceAfterItsGoodbye();
    void devicesComingAndGoingLeaveOnlyLiveInterfaces_data();
    void devicesComingAndGoingLeaveOnlyLiveInterfaces();
    void stopWhileFetchesAreUnderWay_data();
    void stopWhileFetchesAreUnderWay();

private:
    // A device of that serial whose UPnP connector has registered with the
    // manager, as the core sets up a known device.
    struct ClaimedDevice
    {
        std::unique_ptr<Device> device;
        std::unique_ptr<DeviceConnectorUpnp> connector;
    };
    ClaimedDevice claim(const QString &serial);
    // The manager's device interface for a USN once it is there.
    UpnpDeviceInterface *interfaceFor(const QString &usn);
    // Waits until the interface has been seen count more times.
    bool waitForSightings(UpnpDeviceInterface *interface, int count);

    ImagingSimulators simulators;
    std::unique_ptr<UpnpManager> manager;
    std::unique_ptr<QSignalSpy> announced;
    std::vector<std::unique_ptr<Device>> devices;
};

void TestUpnpManager::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("multicast only inside an own network namespace");
    qputenv("ZVXUPNPDETECTIONINTERVAL", "300");
    SystemHelper::initConfigurationBasePath();
    QVERIFY(!SystemHelper::configurationBasePath().isEmpty());
}

void TestUpnpManager::init()
{
    manager = std::make_unique<UpnpManager>();
    announced = std::make_unique<QSignalSpy>(manager.get(), &UpnpManager::newDeviceDiscovered);
    // Announced devices belong to their receiver.
    connect(manager.get(), &UpnpManager::newDeviceDiscovered, this,
            [this](Device *device) { devices.emplace_back(device); });
}

void TestUpnpManager::cleanup()
{
    simulators.stopAll();
    announced.reset();
    manager.reset();
    devices.clear();
}

TestUpnpManager::ClaimedDevice TestUpnpManager::claim(const QString &serial)
{
    ClaimedDevice claimed{UpnpTestDevice::start(serial), std::make_unique<DeviceConnectorUpnp>()};
    if (claimed.device) {
        claimed.connector->setDevice(claimed.device.get());
        claimed.connector->registerWith(manager.get());
    }
    return claimed;
}

UpnpDeviceInterface *TestUpnpManager::interfaceFor(const QString &usn)
{
    UpnpDeviceInterface *interface = nullptr;
    if (!QTest::qWaitFor([&] { return (interface = manager->controlPoint()->device(usn)) != nullptr; }, 5000))
        qWarning() << "No interface for" << usn;
    return interface;
}

bool TestUpnpManager::waitForSightings(UpnpDeviceInterface *interface, int count)
{
    QSignalSpy seen(interface, &UpnpDeviceInterface::deviceSeen);
    return QTest::qWaitFor([&] { return seen.count() >= count; }, 5000);
}

void TestUpnpManager::newDeviceIsAnnouncedOnceAndItsConnectorSeesEverySighting()
{
    const QString usn = simulators.start(QStringLiteral("IMG0042"), QStringLiteral("7654321"));
    QVERIFY(!usn.isEmpty());
    manager->start();
    QVERIFY(announced->wait(10000));
    QCOMPARE(announced->count(), 1);
    Device *device = devices.front().get();

    // The device as the core receives it: its identity stored, parentless,
    // named after its uuid, model name and the address it was found at.
    QCOMPARE(device->parent(), nullptr);
    QCOMPARE(device->value(QStringLiteral("info.sn")).toString(), QStringLiteral("IMG0042"));
    QCOMPARE(device->value(QStringLiteral("info.ref")).toString(), QStringLiteral("7654321"));
    QCOMPARE(device->value(QStringLiteral("info.name")).toString(), QStringLiteral("Imaging unit"));
    QCOMPARE(device->objectName(), QStringLiteral("Device %1, Imaging unit, 192.0.2.2")
                                       .arg(device->uuid().toString(QUuid::WithBraces)));
    const QVariantMap meta = TestSupport::awaitAnswer<QVariantMap>(
        [device](QObject *context, AbstractDevice::TreeCallback callback) { device->metaTree(context, callback); });
    const QVariantMap root = meta.value("deviceData").toMap();
    QCOMPARE(root.value("id").toString(), device->uuid().toString(QUuid::WithBraces));
    const QVariantMap sections = root.value("children").toMap();
    for (const char *section : {"settings", "info", "messages", "properties", "maintenance", "dashboard"})
        QVERIFY2(sections.contains(QLatin1String(section)), section);
    const QVariantMap connectorNode = sections.value("dashboard").toMap().value("children").toMap()
                                          .value("connector").toMap().value("children").toMap();
    QVERIFY(connectorNode.contains("lastDiscovery"));
    QVERIFY(connectorNode.contains("discoveredBy"));

    // Further answers to the searches announce nothing new.
    UpnpDeviceInterface *interface = interfaceFor(usn);
    QVERIFY(interface);
    QVERIFY(waitForSightings(interface, 3));
    QCOMPARE(announced->count(), 1);

    // The core binds the UPnP connector and registers it: the time of the
    // latest sighting is written at once and then at every sighting.
    QObject connectors;
    const auto created = AbstractDeviceConnector::createConnectors({Types::Upnp}, device, &connectors);
    QCOMPARE(created.size(), 1);
    auto *connector = qobject_cast<DeviceConnectorUpnp *>(created.first());
    QVERIFY(connector);
    connector->registerWith(manager.get());
    const qint64 linkedAt = interface->serviceInformation().receivedAt.toMSecsSinceEpoch();
    QTRY_COMPARE_WITH_TIMEOUT(device->value(lastDiscovery).toLongLong(), linkedAt, 5000);
    QVERIFY(waitForSightings(interface, 2));
    QTRY_COMPARE_WITH_TIMEOUT(device->value(lastDiscovery).toLongLong(),
                              interface->serviceInformation().receivedAt.toMSecsSinceEpoch(), 5000);
    QVERIFY(device->value(lastDiscovery).toLongLong() > linkedAt);
    QCOMPARE(announced->count(), 1);

    connector->connect();
    QCOMPARE(connector->connectionState(), Types::Connected);
    connector->disconnect();
    QCOMPARE(connector->connectionState(), Types::Disconnected);
}

void TestUpnpManager::connectorRegisteredFirstGetsTheSightings()
{
    const ClaimedDevice claimed = claim(QStringLiteral("IMG0100"));
    Device *device = claimed.device.get();
    QVERIFY(device);

    const QString usn = simulators.start(QStringLiteral("IMG0100"));
    QVERIFY(!usn.isEmpty());
    manager->start();
    UpnpDeviceInterface *interface = interfaceFor(usn);
    QVERIFY(interface);
    QTRY_VERIFY_WITH_TIMEOUT(device->value(lastDiscovery).toLongLong() > 0, 5000);
    QVERIFY(waitForSightings(interface, 3));
    QTRY_COMPARE_WITH_TIMEOUT(device->value(lastDiscovery).toLongLong(),
                              interface->serviceInformation().receivedAt.toMSecsSinceEpoch(), 5000);
    // The serial is claimed: no device of its own.
    QCOMPARE(announced->count(), 0);
}

void TestUpnpManager::otherDeviceTypesAreIgnored()
{
    const QString printer = simulators.start(QStringLiteral("PRN0200"), QStringLiteral("1"),
                                             QStringLiteral("urn:kalvo-com:device:printer:1"));
    QVERIFY(!printer.isEmpty());
    const QString imaging = simulators.start(QStringLiteral("IMG0201"));
    QVERIFY(!imaging.isEmpty());
    manager->start();
    QVERIFY(announced->wait(10000));
    UpnpDeviceInterface *interface = interfaceFor(imaging);
    QVERIFY(interface);
    QVERIFY(waitForSightings(interface, 3));

    QCOMPARE(announced->count(), 1);
    QCOMPARE(devices.front()->value(QStringLiteral("info.sn")).toString(), QStringLiteral("IMG0201"));
    QCOMPARE(manager->controlPoint()->device(printer), nullptr);
}

void TestUpnpManager::sameSerialUnderAnotherUsnWaitsForTheConnectorToGo()
{
    ClaimedDevice claimed = claim(QStringLiteral("IMG0300"));
    Device *device = claimed.device.get();
    QVERIFY(device);
    manager->start();

    // While the connector lives, a second USN with its serial neither makes
    // a device nor takes the first one's place.
    const QString first = simulators.start(QStringLiteral("IMG0300"), QStringLiteral("1"),
                                           QStringLiteral("urn:kalvo-com:device:imaging:1"));
    QVERIFY(!first.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(device->value(lastDiscovery).toLongLong() > 0, 5000);
    const QString second = simulators.start(QStringLiteral("IMG0300"), QStringLiteral("1"),
                                            QStringLiteral("urn:kalvo-com:device:imaging:2"));
    QVERIFY(!second.isEmpty());
    UpnpDeviceInterface *secondInterface = interfaceFor(second);
    QVERIFY(secondInterface);
    QTRY_COMPARE_WITH_TIMEOUT(secondInterface->description().serialNumber, QStringLiteral("IMG0300"), 5000);
    QVERIFY(waitForSightings(secondInterface, 2));
    QCOMPARE(announced->count(), 0);

    // Once the connector is gone, the next description of the serial from a
    // new USN makes a new device.
    claimed.connector.reset();
    const QString third = simulators.start(QStringLiteral("IMG0300"), QStringLiteral("1"),
                                           QStringLiteral("urn:kalvo-com:device:imaging:3"));
    QVERIFY(!third.isEmpty());
    QVERIFY(announced->wait(10000));
    QCOMPARE(announced->count(), 1);
    QCOMPARE(devices.front()->value(QStringLiteral("info.sn")).toString(), QStringLiteral("IMG0300"));
    QVERIFY(devices.front()->uuid() != device->uuid());
}

void TestUpnpManager::oneDeviceWhileItsCreationRuns()
{
    // Two USNs of one serial answer the same search; the second description
    // arrives while the device for the first is still being set up.
    const QString first = simulators.start(QStringLiteral("IMG0400"), QStringLiteral("1"),
                                           QStringLiteral("urn:kalvo-com:device:imaging:1"));
    const QString second = simulators.start(QStringLiteral("IMG0400"), QStringLiteral("1"),
                                            QStringLiteral("urn:kalvo-com:device:imaging:2"));
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    int descriptionsBeforeAnnouncement = 0;
    // The manager lives on until cleanup: what it says after this function
    // goes with the context.
    QObject context;
    connect(manager->controlPoint(), &UpnpControlPoint::discoveredDevice, &context,
            [this, &context, &descriptionsBeforeAnnouncement](UpnpDeviceInterface *interface) {
                connect(interface, &UpnpDeviceInterface::descriptionUpdated, &context,
                        [this, &descriptionsBeforeAnnouncement] {
                            if (announced->isEmpty())
                                ++descriptionsBeforeAnnouncement;
                        });
            });
    manager->start();
    QVERIFY(announced->wait(10000));
    UpnpDeviceInterface *firstInterface = interfaceFor(first);
    UpnpDeviceInterface *secondInterface = interfaceFor(second);
    QVERIFY(firstInterface && secondInterface);
    QTRY_VERIFY_WITH_TIMEOUT(!firstInterface->description().serialNumber.isEmpty()
                                 && !secondInterface->description().serialNumber.isEmpty(),
                             5000);
    QVERIFY(waitForSightings(secondInterface, 2));
    if (descriptionsBeforeAnnouncement < 2)
        QSKIP("the second description came only after the device was announced");
    QCOMPARE(announced->count(), 1);
}

void TestUpnpManager::connectorFollowsTheDeviceAfterItsGoodbye()
{
    const ClaimedDevice claimed = claim(QStringLiteral("IMG0500"));
    Device *device = claimed.device.get();
    QVERIFY(device);
    const QString usn = simulators.start(QStringLiteral("IMG0500"));
    QVERIFY(!usn.isEmpty());
    manager->start();
    const QPointer<UpnpDeviceInterface> before = interfaceFor(usn);
    QVERIFY(before);
    QTRY_VERIFY_WITH_TIMEOUT(device->value(lastDiscovery).toLongLong() > 0, 5000);

    // The device restarts: goodbye, then it answers again under its USN with
    // a new interface, whose sightings the connector must go on seeing.
    QVERIFY(simulators.byeBye(usn));
    QTRY_VERIFY_WITH_TIMEOUT(before.isNull(), 5000);
    UpnpDeviceInterface *after = interfaceFor(usn);
    QVERIFY(after);
    QTRY_COMPARE_WITH_TIMEOUT(after->description().serialNumber, QStringLiteral("IMG0500"), 5000);
    QVERIFY(waitForSightings(after, 2));
    QTRY_COMPARE_WITH_TIMEOUT(device->value(lastDiscovery).toLongLong(),
                              after->serviceInformation().receivedAt.toMSecsSinceEpoch(), 5000);
    QCOMPARE(announced->count(), 0);
}

void TestUpnpManager::devicesComingAndGoingLeaveOnlyLiveInterfaces_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("300 devices") << 300;
    QTest::newRow("1000 devices") << 1000;
}

void TestUpnpManager::devicesComingAndGoingLeaveOnlyLiveInterfaces()
{
    QFETCH(int, count);
    // No device is made for the flood: every new serial is refused, as at a
    // full site.
    DiscoveryAdmission::instance().reset(0, 0);
    QLoggingCategory::setFilterRules(QStringLiteral("zvx.upnp.deviceInterface.debug=false"));
    const auto restore = qScopeGuard([] {
        DiscoveryAdmission::instance().reset(DiscoveryAdmission::DefaultMaxDevices,
                                             DiscoveryAdmission::DefaultDevicesPerMinute);
        QLoggingCategory::setFilterRules(QString());
    });
    const ClaimedDevice claimed = claim(QStringLiteral("IMG0600"));
    Device *device = claimed.device.get();
    QVERIFY(device);
    const QString usn = simulators.start(QStringLiteral("IMG0600"));
    QVERIFY(!usn.isEmpty());
    manager->start();
    UpnpDeviceInterface *interface = interfaceFor(usn);
    QVERIFY(interface);
    QTRY_VERIFY_WITH_TIMEOUT(device->value(lastDiscovery).toLongLong() > 0, 5000);
    QCOMPARE(manager->interfaceCount(), 1);

    ComingAndGoingHost host(QHostAddress(QStringLiteral("192.0.2.2")));
    QVERIFY(host.start());
    int described = 0;
    connect(manager->controlPoint(), &UpnpControlPoint::discoveredDevice, &host, [&](UpnpDeviceInterface *added) {
        connect(added, &UpnpDeviceInterface::descriptionUpdated, &host, [&described] { ++described; });
    });
    // In batches below the number of devices the control point holds.
    constexpr int Batch = 50;
    for (int from = 1; from <= count; from += Batch) {
        const int until = qMin(count + 1, from + Batch);
        for (int n = from; n < until; ++n)
            QVERIFY(host.alive(n));
        QTRY_COMPARE_WITH_TIMEOUT(described, until - 1, 30000);
        QCOMPARE(manager->interfaceCount(), 1 + until - from);
        for (int n = from; n < until; ++n)
            QVERIFY(host.byeBye(n));
        QTRY_COMPARE_WITH_TIMEOUT(manager->controlPoint()->deviceCount(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(manager->interfaceCount(), 1, 5000);
    }
    QCOMPARE(announced->count(), 0);

    // The real device's interface stayed linked to its connector.
    QCOMPARE(manager->controlPoint()->device(usn), interface);
    QVERIFY(waitForSightings(interface, 2));
    QTRY_COMPARE_WITH_TIMEOUT(device->value(lastDiscovery).toLongLong(),
                              interface->serviceInformation().receivedAt.toMSecsSinceEpoch(), 5000);
}

void TestUpnpManager::stopWhileFetchesAreUnderWay_data()
{
    QTest::addColumn<bool>("challenged");
    QTest::newRow("host silent") << false;
    // The HTTP thread then waits for this thread to supply credentials.
    QTest::newRow("host asks for credentials") << true;
}

void TestUpnpManager::stopWhileFetchesAreUnderWay()
{
    QFETCH(bool, challenged);
    const QHostAddress address(QStringLiteral("192.0.2.2"));
    WithholdingHost descriptions(address);
    QVERIFY(descriptions.start());
    ComingAndGoingHost host(address);
    QVERIFY(host.start());
    host.setDescriptionPort(descriptions.port());
    manager->start();
    constexpr int Count = 20;
    for (int n = 1; n <= Count; ++n)
        QVERIFY(host.alive(n));
    QTRY_COMPARE_WITH_TIMEOUT(manager->controlPoint()->deviceCount(), Count, 10000);
    QVERIFY(descriptions.waitForRequests(1, 10000));

    const QList<QNetworkReply *> fetches = manager->controlPoint()->findChildren<QNetworkReply *>();
    QCOMPARE(fetches.size(), Count);
    std::vector<QPointer<QNetworkReply>> unfinished(fetches.cbegin(), fetches.cend());
    // The access manager ends its HTTP thread as it goes, waiting only so
    // long: a fetch left over would go later, posting into that thread as
    // it ends (or hold it past the wait while it waits for credentials).
    int leftOver = -1;
    connect(fetches.first()->manager(), &QObject::destroyed, this, [&] {
        leftOver = int(std::count_if(unfinished.cbegin(), unfinished.cend(),
                                     [](const QPointer<QNetworkReply> &fetch) { return !fetch.isNull(); }));
    });
    if (challenged) {
        descriptions.answerWithChallenges();
        // This thread runs no event from now on until the manager is gone.
        QVERIFY(descriptions.waitForChallenges(1, 10000));
    }
    manager.reset();
    QCOMPARE(leftOver, 0);
}

QTEST_GUILESS_MAIN(TestUpnpManager)
#include "tst_upnpmanager.moc"
