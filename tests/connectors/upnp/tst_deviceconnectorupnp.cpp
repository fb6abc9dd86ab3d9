/*
 * Tests how the UPnP connector is created, changes its state, registers with a UpnpManager and
 * stores heartbeats in a device. Devices come from UpnpTestDevice, and discoveries are filled in
 * by hand instead of being received. Registration has no getter to ask here, so the tests read its
 * outcome from the warnings the manager prints. Heartbeats are read back from the device's
 * lastDiscovery value.
 */
#include "deviceconnectorupnp.h"
#include "systemhelper.h"
#include "upnpdeviceinterface.h"
#include "upnpmanager.h"
#include "upnptestdevice.h"

#include <QRegularExpression>
#include <QtTest>

using UpnpTestDevice::lastDiscovery;

// The UPnP connector with real devices; nothing here goes on a network.
class TestDeviceConnectorUpnp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void createdThroughTheRegistryAsType4();
    void connectionStateFollowsConnectAndDisconnect();
    void registerWithRefusesConnectorsWithoutSerial_data();
    void registerWithRefusesConnectorsWithoutSerial();
    void registerWithRegistersUnderTheSerial();
    void heartBeatStoresTheTimeOfTheLatestMessage();
};

void TestDeviceConnectorUpnp::initTestCase()
{
    // Done once before the other tests; an empty base path stops the run here.
    SystemHelper::initConfigurationBasePath();
    QVERIFY(!SystemHelper::configurationBasePath().isEmpty());
}

void TestDeviceConnectorUpnp::createdThroughTheRegistryAsType4()
{
    auto device = UpnpTestDevice::start(QStringLiteral("IMG1"));
    QVERIFY(device);
    QObject parent;
    const auto connectors = AbstractDeviceConnector::createConnectors({Types::Upnp}, device.get(), &parent);
    QCOMPARE(connectors.size(), 1);
    auto *connector = qobject_cast<DeviceConnectorUpnp *>(connectors.first());
    QVERIFY(connector);
    QCOMPARE(connector->parent(), &parent);
    QCOMPARE(connector->device().data(), device.get());
    QCOMPARE(AbstractDeviceConnector::connectorType(connector), int(Types::Upnp));

    // The same device yields no connector for these two types, so the type list decides what is
    // created.
    const auto others = AbstractDeviceConnector::createConnectors({Types::Modbus, Types::LumoSoft},
                                                                  device.get(), &parent);
    QVERIFY(others.isEmpty());
}

void TestDeviceConnectorUpnp::connectionStateFollowsConnectAndDisconnect()
{
    DeviceConnectorUpnp connector;
    // The spies are attached before the first call, so the counts below cover every signal from
    // then on.
    QSignalSpy states(&connector, &AbstractDeviceConnector::connectionStateChanged);
    QSignalSpy initialized(&connector, &AbstractDeviceConnector::initialized);
    QCOMPARE(connector.connectionState(), Types::Disconnected);

    connector.init();
    QCOMPARE(initialized.count(), 1);
    QCOMPARE(connector.connectionState(), Types::Disconnected);

    // Connected at once, whatever the device does; only changes are signalled.
    connector.connect();
    connector.connect();
    QCOMPARE(connector.connectionState(), Types::Connected);
    connector.disconnect();
    connector.disconnect();
    QCOMPARE(connector.connectionState(), Types::Disconnected);
    // Four calls, but two changes: the repeated connect() and the repeated disconnect() must stay
    // silent.
    QCOMPARE(states.count(), 2);
    QCOMPARE(states.at(0).at(0).value<Types::DeviceConnectionState>(), Types::Connected);
    QCOMPARE(states.at(1).at(0).value<Types::DeviceConnectionState>(), Types::Disconnected);
}

void TestDeviceConnectorUpnp::registerWithRefusesConnectorsWithoutSerial_data()
{
    // An int column carries the enum value, which the test casts back to UpnpTestDevice::Serial.
    QTest::addColumn<int>("serialItem");
    QTest::addColumn<bool>("withDevice");
    QTest::addColumn<QString>("warning");
    const QString noSerial = QStringLiteral("Trying to setup UpnpSoftConnector, but device has no serial.");
    // The 0 has no meaning in this row, because without a device the serial item is not used.
    QTest::newRow("no device") << 0 << false
                               << QStringLiteral("Trying to setup UpnpSoftConnector, without device class.");
    QTest::newRow("no serial item") << int(UpnpTestDevice::Serial::NoItem) << true << noSerial;
    QTest::newRow("serial item without value")
        << int(UpnpTestDevice::Serial::ItemWithoutValue) << true << noSerial;
}

void TestDeviceConnectorUpnp::registerWithRefusesConnectorsWithoutSerial()
{
    QFETCH(int, serialItem);
    QFETCH(bool, withDevice);
    QFETCH(QString, warning);

    std::unique_ptr<Device> device;
    if (withDevice) {
        device = UpnpTestDevice::start(QString(), UpnpTestDevice::Serial(serialItem));
        QVERIFY(device);
    }
    UpnpManager manager;
    DeviceConnectorUpnp connector;
    // In the row without a device this passes null, which registerWith() has to survive with a
    // warning.
    connector.setDevice(device.get());
    // Besides hiding the warning, this makes the test fail if exactly this text is not printed.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    connector.registerWith(&manager);

    // Nothing was registered, not even under an empty serial.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("already contains")));
    DeviceConnectorUpnp other;
    // If registerWith() had stored its connector under an empty serial, this call would replace it
    // and print the warning that now counts as a failure.
    manager.registerDeviceConnector(QString(), &other);
    // The connector never writes a heartbeat either.
    if (device)
        QVERIFY(!device->value(lastDiscovery).isValid() || device->value(lastDiscovery).isNull());
}

void TestDeviceConnectorUpnp::registerWithRegistersUnderTheSerial()
{
    auto device = UpnpTestDevice::start(QStringLiteral("IMG7"));
    QVERIFY(device);
    UpnpManager manager;
    DeviceConnectorUpnp first;
    first.setDevice(device.get());
    // No warning is announced to the test here, since the serial is still free.
    first.registerWith(&manager);

    // A second registration under the same serial replaces the first, with
    // one warning each time.
    DeviceConnectorUpnp second;
    second.setDevice(device.get());
    const char *replaced = "UpnpManager already contains a connection to IMG7. This connection will be replaced.";
    // Each ignoreMessage() covers one message, so it is repeated before the next registration.
    QTest::ignoreMessage(QtWarningMsg, replaced);
    second.registerWith(&manager);
    QTest::ignoreMessage(QtWarningMsg, replaced);
    // Registering directly, and with the connector already held, counts as a replacement too.
    manager.registerDeviceConnector(QStringLiteral("IMG7"), &second);
}

void TestDeviceConnectorUpnp::heartBeatStoresTheTimeOfTheLatestMessage()
{
    auto device = UpnpTestDevice::start(QStringLiteral("IMG9"));
    QVERIFY(device);
    DeviceConnectorUpnp connector;
    connector.setDevice(device.get());

    SsdpServiceDiscovery information;
    information.usn = QStringLiteral("uuid:1::urn:kalvo-com:device:imaging:1");
    information.serviceType = QStringLiteral("urn:kalvo-com:device:imaging:1");
    information.location = QStringLiteral("http://192.0.2.2:80/description.xml");
    information.senderAddress = QStringLiteral("192.0.2.2");
    // The odd 123 ms show whether milliseconds survive the way into the device.
    information.receivedAt = QDateTime::fromMSecsSinceEpoch(1754000000123LL, Qt::UTC);
    UpnpDeviceInterface interface(information, nullptr);

    connector.storeHeartBeat(&interface);
    // The value may arrive with a delay, so this runs the event loop and compares again for up to
    // 5 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(device->value(lastDiscovery).toLongLong(), 1754000000123LL, 5000);

    // 1754000000123 + 1500 gives the 1754000001623 expected below; a later heartbeat must
    // overwrite the earlier one.
    information.receivedAt = information.receivedAt.addMSecs(1500);
    interface.updateServiceInformation(information);
    connector.storeHeartBeat(&interface);
    QTRY_COMPARE_WITH_TIMEOUT(device->value(lastDiscovery).toLongLong(), 1754000001623LL, 5000);

    // The description is not kept in the device.
    const QVariantMap before = UpnpTestDevice::valueTree(device.get());
    connector.storeUpdatedUpnpInformation(&interface);
    QCOMPARE(UpnpTestDevice::valueTree(device.get()), before);

    // Without a device nothing is written and nothing fails.
    DeviceConnectorUpnp alone;
    alone.storeHeartBeat(&interface);
    // alone never had a device, whereas connector loses its device here while still set up with
    // it; both cases must be harmless.
    device.reset();
    connector.storeHeartBeat(&interface);
}

QTEST_GUILESS_MAIN(TestDeviceConnectorUpnp)
#include "tst_deviceconnectorupnp.moc"
