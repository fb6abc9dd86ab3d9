#include "pavexconnectionscheduler_p.h"
#include "pavexmanager.h"
#include "pavexmanager_p.h"
#include "pavexpeer.h"
#include "pavexsimprocess.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {
const QString DeviceMac = QStringLiteral("00:11:22:33:44:55");
const QString DeviceIp = QStringLiteral("192.0.2.2");
const QString DiscoveryPrefix = QStringLiteral("REQ D");

// Emits the settings a Pavex connector would hand in.
class SettingsSource : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void pavexConfigurationChanged(DevicePavexSettings conf);
};
} // namespace

class TestPavexNetwork : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void discoveryReportsIdentityAndNetwork_data();
    void discoveryReportsIdentityAndNetwork();
    void answersFromAForeignSenderAreDropped();
    void ownConsecutiveRequestsAreNotASecondDevice();
    void repeatInsideTheWindowIsASecondDevice();
    void stoppedPeerHoldsRequestsUntilStart();
    void timeSlotsHoldDiscoveryBetweenSlots();
    void applyConfirmedByTheDevice();
    void applyIgnoredByTheDeviceFails();
    void silentDeviceFailsApply();
    void maliciousValueIsNeverSent_data();
    void maliciousValueIsNeverSent();

private:
    std::unique_ptr<PavexManager> startManager(int detectionInterval = 1);
    PavexInformation discoverDevice(PavexManager &manager);

    std::unique_ptr<PavexSimProcess> sim;
};

void TestPavexNetwork::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("Broadcasts only inside a network namespace of the test's own");
    qRegisterMetaType<PavexInformation>("PavexInformation");
    qputenv("ZVX_DISABLE_PAVEX_TIMEMULTIPLEXING", "");
}

void TestPavexNetwork::init()
{
    sim = std::make_unique<PavexSimProcess>();
}

void TestPavexNetwork::cleanup()
{
    sim.reset();
    qunsetenv("ZVXPAVEXREQUESTPORT");
}

std::unique_ptr<PavexManager> TestPavexNetwork::startManager(int detectionInterval)
{
    auto manager = std::make_unique<PavexManager>();
    manager->start(detectionInterval, detectionInterval);
    return manager;
}

PavexInformation TestPavexNetwork::discoverDevice(PavexManager &manager)
{
    // A get answer without "addr1" from the device's own address counts as
    // its answer too (the garbage mode sends an empty one): the report that
    // names the device is the one wanted.
    QSignalSpy received(&manager, &PavexManager::deviceInformationReceived);
    PavexInformation found;
    (void)QTest::qWaitFor(
        [&] {
            for (const QList<QVariant> &args : std::as_const(received)) {
                const auto info = args.first().value<PavexInformation>();
                if (!info.name.isEmpty()) {
                    found = info;
                    return true;
                }
            }
            return false;
        },
        8000);
    return found;
}

void TestPavexNetwork::discoveryReportsIdentityAndNetwork_data()
{
    QTest::addColumn<QStringList>("simArguments");
    QTest::addColumn<QByteArray>("requestPort");
    QTest::newRow("tab layout") << QStringList() << QByteArray();
    QTest::newRow("blank layout") << QStringList{"--layout", "blank"} << QByteArray();
    QTest::newRow("garbage around the answers") << QStringList{"--mode", "garbage"} << QByteArray();
    QTest::newRow("request port from environment") << QStringList{"--request-port", "46000"} << QByteArray("46000");
}

void TestPavexNetwork::discoveryReportsIdentityAndNetwork()
{
    QFETCH(QStringList, simArguments);
    QFETCH(QByteArray, requestPort);
    if (!requestPort.isEmpty())
        qputenv("ZVXPAVEXREQUESTPORT", requestPort);
    QVERIFY(sim->start(simArguments));
    auto manager = startManager();
    QSignalSpy legacies(manager.get(), &PavexManager::multipleLegaciesDetected);

    const PavexInformation info = discoverDevice(*manager);
    QCOMPARE(info.hardwareAddress, DeviceMac);
    QCOMPARE(info.ipAddress, DeviceIp);
    QCOMPARE(info.name, QString("Sim Device"));
    QCOMPARE(info.ref, QString("REF100"));
    QCOMPARE(info.sn, QString("SN0001"));
    QCOMPARE(info.description, QString("Lab"));
    QCOMPARE(info.additionalValue("mask1"), QString("255.255.255.0"));
    QCOMPARE(info.additionalValue("gateway"), QString("192.0.2.254"));
    QCOMPARE(info.additionalValue("dhcp"), QString("off"));
    QVERIFY(info.hasValidNetworkConfiguration());
    QVERIFY(manager->devices().contains("SN0001"));
    QVERIFY(sim->count("REQ G " + DeviceMac) >= 1);
    QCOMPARE(legacies.count(), 0);
}

void TestPavexNetwork::answersFromAForeignSenderAreDropped()
{
    QVERIFY(sim->start({"--send-from", "192.0.2.1"}));
    auto manager = startManager();
    QSignalSpy received(manager.get(), &PavexManager::deviceInformationReceived);
    QVERIFY(sim->waitFor(DiscoveryPrefix, 8000, 2));
    // Two rounds answered by the device, none accepted.
    QTest::qWait(300);
    QCOMPARE(received.count(), 0);
    QCOMPARE(sim->count("REQ G"), 0);
}

void TestPavexNetwork::ownConsecutiveRequestsAreNotASecondDevice()
{
    QVERIFY(sim->start({}));
    auto manager = startManager(10); // a repeat window of 9 s
    QSignalSpy received(manager.get(), &PavexManager::deviceInformationReceived);
    QSignalSpy legacies(manager.get(), &PavexManager::multipleLegaciesDetected);
    PavexPeer *peer = manager->privatePart()->peer;
    QTRY_VERIFY_WITH_TIMEOUT(manager->privatePart()->discoveryRound == 0, 100);
    for (int round = 1; round <= 3; ++round) {
        peer->discover();
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), round, 5000);
    }
    QCOMPARE(legacies.count(), 0);
}

void TestPavexNetwork::repeatInsideTheWindowIsASecondDevice()
{
    QVERIFY(sim->start({"--mode", "duplicate"}));
    auto manager = startManager(10);
    QSignalSpy received(manager.get(), &PavexManager::deviceInformationReceived);
    QSignalSpy legacies(manager.get(), &PavexManager::multipleLegaciesDetected);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("filtered out due to very short time interval"));
    manager->privatePart()->peer->discover();
    QTRY_COMPARE_WITH_TIMEOUT(legacies.count(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
    // Only the first answer asks the device for its data.
    QCOMPARE(sim->count("REQ G"), 1);
}

void TestPavexNetwork::stoppedPeerHoldsRequestsUntilStart()
{
    QVERIFY(sim->start({}));
    PavexPeer peer;
    QSignalSpy connected(&peer, &PavexPeer::connected);
    peer.discover();
    peer.put(DeviceMac, "location", "A");
    peer.apply(DeviceMac, StringMap{{"location", "B"}});
    peer.get(DeviceMac);
    QTest::qWait(200);
    QCOMPARE(sim->count("REQ"), 0);

    peer.start();
    QVERIFY(connected.wait(5000));
    QVERIFY(sim->waitFor(DiscoveryPrefix, 5000));
    QTest::qWait(200);
    // The newest request per device, then the discovery; the get is gone.
    const QStringList requests = sim->requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0), "A " + DeviceMac + " location=B");
    QVERIFY(requests.at(1).startsWith("D "));

    // While running, requests go out at once.
    peer.get(DeviceMac);
    QVERIFY(sim->waitFor("REQ G", 5000));
}

void TestPavexNetwork::timeSlotsHoldDiscoveryBetweenSlots()
{
    QVERIFY(sim->start({}));
    PavexPeer peer;
    auto *scheduler = new PavexTimeMultiplexedConnectionScheduler(&peer);
    auto *d = static_cast<PavexTimeMultiplexedConnectionSchedulerPrivate *>(scheduler->privatePart());
    // Far from any slot, so only the calls below open and close them.
    d->clock = [] { return QDateTime(QDate(2026, 1, 1), QTime(12, 0, 12), Qt::UTC); };
    scheduler->start(1, 1);
    QCOMPARE(d->nextBegin, QDateTime(QDate(2026, 1, 1), QTime(12, 0, 18), Qt::UTC));

    QSignalSpy connected(&peer, &PavexPeer::connected);
    QVERIFY(sim->waitFor("NEVER", 1500) == false); // detection timeouts between slots
    QCOMPARE(sim->count(DiscoveryPrefix), 0);

    d->beginTimeSlot();
    QVERIFY(connected.wait(5000));
    QVERIFY(sim->waitFor(DiscoveryPrefix, 3000));
    const int inSlot = sim->count(DiscoveryPrefix);
    QCOMPARE(inSlot, 1); // held requests collapse into one discovery

    d->endTimeSlot();
    QTest::qWait(1500);
    QCOMPARE(sim->count(DiscoveryPrefix), inSlot);
    d->beginTimeSlot();
    QVERIFY(sim->waitFor(DiscoveryPrefix, 3000, inSlot + 1));
    scheduler->stop();
    QVERIFY(!d->beginTimer.isActive());
    QVERIFY(!d->endTimer.isActive());
}

void TestPavexNetwork::applyConfirmedByTheDevice()
{
    QVERIFY(sim->start({}));
    auto manager = startManager(2);
    QCOMPARE(discoverDevice(*manager).sn, QString("SN0001"));

    SettingsSource source;
    connect(&source, &SettingsSource::pavexConfigurationChanged, manager.get(), &PavexManager::applyNetworkConfig);
    QSignalSpy applied(manager.get(), &PavexManager::networkConfigApplied);
    QSignalSpy failed(manager.get(), &PavexManager::networkConfigApplicationFailed);
    Q_EMIT source.pavexConfigurationChanged({{"mac", DeviceMac},
                                             {"dhcp", "1"},
                                             {"location", "Room 2"},
                                             {"mask1", "255.255.0.0"},
                                             {"addr1", ""}});
    QVERIFY(applied.wait(8000));
    QCOMPARE(applied.first().first().value<QObject *>(), &source);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(sim->requests("A"), QStringList("A " + DeviceMac + " dhcp=on\\nlocation=Room 2\\nmask1=255.255.0.0"));
    QTRY_COMPARE_WITH_TIMEOUT(manager->devices().value("SN0001").description, QString("Room 2"), 5000);
}

void TestPavexNetwork::applyIgnoredByTheDeviceFails()
{
    QVERIFY(sim->start({"--mode", "ignore-apply"}));
    auto manager = startManager(1);
    manager->privatePart()->setConfirmationTimeout(2500);
    QCOMPARE(discoverDevice(*manager).sn, QString("SN0001"));
    QSignalSpy applied(manager.get(), &PavexManager::networkConfigApplied);
    QSignalSpy failed(manager.get(), &PavexManager::networkConfigApplicationFailed);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("did not confirm its network configuration"));
    manager->applyNetworkConfig({{"mac", DeviceMac}, {"location", "Room 3"}});
    QVERIFY(failed.wait(6000));
    QCOMPARE(failed.first().first().value<QObject *>(), nullptr);
    QCOMPARE(applied.count(), 0);
    // The device did see the request and answered gets meanwhile.
    QCOMPARE(sim->requests("A").size(), 1);
}

void TestPavexNetwork::silentDeviceFailsApply()
{
    QVERIFY(sim->start({"--mode", "silent"}));
    auto manager = startManager(1);
    manager->privatePart()->setConfirmationTimeout(1500);
    QSignalSpy failed(manager.get(), &PavexManager::networkConfigApplicationFailed);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("did not confirm its network configuration"));
    QTRY_VERIFY_WITH_TIMEOUT(sim->count(DiscoveryPrefix) > 0, 5000);
    manager->applyNetworkConfig({{"mac", DeviceMac}, {"gateway", "192.0.2.1"}});
    QVERIFY(failed.wait(5000));
    QVERIFY(sim->waitFor("REQ A " + DeviceMac + " gateway=192.0.2.1", 3000));
}

void TestPavexNetwork::maliciousValueIsNeverSent_data()
{
    QTest::addColumn<QVariantMap>("conf");
    QTest::addColumn<QString>("warning");
    QTest::newRow("location with a new line")
        << QVariantMap{{"mac", DeviceMac}, {"location", "Lab\naddr1=10.9.9.9"}} << "line break";
    QTest::newRow("address with a second setting")
        << QVariantMap{{"mac", DeviceMac}, {"addr1", "192.0.2.9 syslog=10.0.0.1"}} << "not an IPv4 address";
    QTest::newRow("dhcp not a flag") << QVariantMap{{"mac", DeviceMac}, {"dhcp", "maybe"}} << "not a boolean";
    QTest::newRow("mac with a second target")
        << QVariantMap{{"mac", DeviceMac + " " + DeviceMac}, {"location", "x"}} << "invalid mac address";
    QTest::newRow("no mac") << QVariantMap{{"location", "x"}} << "missing the mac address";
}

void TestPavexNetwork::maliciousValueIsNeverSent()
{
    QFETCH(QVariantMap, conf);
    QFETCH(QString, warning);
    QVERIFY(sim->start({}));
    auto manager = startManager(1);
    QSignalSpy failed(manager.get(), &PavexManager::networkConfigApplicationFailed);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    manager->applyNetworkConfig(conf);
    QCOMPARE(failed.count(), 1);
    QVERIFY(sim->waitFor(DiscoveryPrefix, 5000));
    QTest::qWait(300);
    QCOMPARE(sim->count("REQ A"), 0);
    QCOMPARE(sim->count("REQ P"), 0);
}

QTEST_GUILESS_MAIN(TestPavexNetwork)
#include "tst_pavexnetwork.moc"
