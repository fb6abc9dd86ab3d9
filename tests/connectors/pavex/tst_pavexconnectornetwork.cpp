/*
 * Follows a network setting from a pending transaction on the device to its final state. A commit
 * makes the connector emit a configuration, the manager takes it and reports it as sent, applied
 * or failed, and the connector turns these reports into the states Success, Confirmed,
 * ConfirmationFailed or Failed. One test hands get answers straight to the manager's private part,
 * the others exchange broadcasts with a simulated device. As the states change asynchronously, the
 * tests poll for them, and log them where a state may be short-lived.
 */
#include "deviceconnectorpavex.h"
#include "pavexdevicefixture.h"
#include "pavexmanager.h"
#include "pavexmanager_p.h"
#include "pavexsimprocess.h"
#include "systemhelper.h"

using namespace PavexDeviceFixture;

namespace {
const QString DeviceMac = QStringLiteral("00:11:22:33:44:55");
const QString OtherMac = QStringLiteral("00:11:22:33:44:66");
const QString Pending = QStringLiteral("Pending");

// As the connector core links every Pavex connector to the manager.
void wire(PavexManager *manager, DeviceConnectorPavex *connector)
{
    // One transaction uses up to three of these links: the configuration goes to the manager,
    // networkConfigSent marks it as on its way, and applied or failed settles it. A configuration
    // that the manager refuses goes to failed without having been sent.
    QObject::connect(connector, &DeviceConnectorPavex::pavexConfigurationChanged, manager,
                     &PavexManager::applyNetworkConfig);
    QObject::connect(manager, &PavexManager::networkConfigSent, connector,
                     &DeviceConnectorPavex::markTransactionSent);
    QObject::connect(manager, &PavexManager::networkConfigApplied, connector,
                     &DeviceConnectorPavex::confirmTransaction);
    QObject::connect(manager, &PavexManager::networkConfigApplicationFailed, connector,
                     &DeviceConnectorPavex::failTransaction);
}

// The mac also serves as the serial, so answers for different hardware addresses belong to
// different serials as well.
PavexInformation getAnswer(const QString &mac, const QVariantMap &values)
{
    PavexInformation info;
    info.hardwareAddress = mac;
    info.ipAddress = QStringLiteral("192.0.2.2");
    info.sn = mac;
    info.additionalValues = values;
    return info;
}

// Every state a network item's transaction passes through, however briefly
// it holds: a busy machine may miss one that a later step replaces.
class StateLog
{
public:
    StateLog(Device *device, const QString &item)
    {
        // The lambda keeps the address of this log. The QObject member makes the class impossible
        // to copy or move, so the address stays valid as long as the log lives. If a level of the
        // tree is missing, an empty text is logged as the state.
        device->subscribeTransactionTree(QStringLiteral("settings.network.") + item, [this, item](const QVariantMap &tree) {
            m_states << tree.value(item).toMap().value(QStringLiteral("transaction")).toMap()
                            .value(QStringLiteral("state")).toString();
        }, &m_context);
    }
    const QStringList &states() const { return m_states; }
    // Whether first came before then.
    bool passed(const QString &first, const QString &then) const
    {
        // The search for then starts where first was found. For the states Pending, Success,
        // ConfirmationFailed, passed("Success", "ConfirmationFailed") finds positions 1 and 2 and
        // is true. If first is missing, at is -1 and the second search is not made.
        const qsizetype at = m_states.indexOf(first);
        return at >= 0 && m_states.indexOf(then, at) > at;
    }

private:
    QObject m_context;
    QStringList m_states;
};
} // namespace

// Pavex connectors on real devices, linked to the Pavex manager; at the end
// against the simulated device on the test's own network.
class TestPavexConnectorNetwork : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void managerAnswersSettleOnlyTheirConnector();
    void applyConfirmedByTheDevice();
    void applyIgnoredByTheDeviceFails();
    void locationEndingInBlanksConfirmed();
    void maliciousValueFailsWithoutSending();

private:
    struct Connected
    {
        // Members are destroyed in reverse order, so the connector goes first, while the device it
        // was given still exists.
        std::unique_ptr<Device> device;
        std::unique_ptr<DeviceConnectorPavex> connector;
    };
    // The simulated device, a started manager that has discovered it, and a
    // connector on a device with the simulated device's hardware address.
    struct OnTheWire
    {
        // The order matters at the end of a test: the connector and its device are destroyed
        // first, then the manager, and last the simulated device.
        PavexSimProcess sim;
        std::unique_ptr<PavexManager> manager;
        Connected connected;
    };
    Connected connectedTo(PavexManager *manager, const QString &mac);
    // False if the simulated device does not start, if nothing is discovered within 8 s, or if no
    // device could be made. A confirmationTimeoutMs of 0 leaves the manager's own time limit in
    // place.
    bool startOnTheWire(OnTheWire &wire, const QStringList &simArguments, int confirmationTimeoutMs = 0);
};

void TestPavexConnectorNetwork::initTestCase()
{
    // A skip in initTestCase skips the whole class, so none of the tests below runs and broadcasts
    // on a network shared with others.
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("Broadcasts only inside a network namespace of the test's own");
    SystemHelper::initConfigurationBasePath();
    qputenv("ZVX_DISABLE_PAVEX_TIMEMULTIPLEXING", "");
}

TestPavexConnectorNetwork::Connected TestPavexConnectorNetwork::connectedTo(PavexManager *manager, const QString &mac)
{
    Connected c;
    c.device = startPavexDevice(mac);
    // On failure both pointers stay null. The callers check the device and not the connector, so
    // the connector must not be made without a device.
    if (!c.device)
        return c;
    c.connector = std::make_unique<DeviceConnectorPavex>();
    c.connector->setDevice(c.device.get());
    // Linked before connect(), so that anything the connector emits while connecting already
    // reaches the manager.
    wire(manager, c.connector.get());
    c.connector->connect();
    return c;
}

bool TestPavexConnectorNetwork::startOnTheWire(OnTheWire &wire, const QStringList &simArguments,
                                               int confirmationTimeoutMs)
{
    if (!wire.sim.start(simArguments))
        return false;
    wire.manager = std::make_unique<PavexManager>();
    if (confirmationTimeoutMs > 0)
        wire.manager->privatePart()->setConfirmationTimeout(confirmationTimeoutMs);
    // Connected before start(), so that the first answer is recorded however soon it comes.
    QSignalSpy received(wire.manager.get(), &PavexManager::deviceInformationReceived);
    wire.manager->start(1, 1);
    // wait() reports just the emissions that come while it waits. An answer that arrived earlier
    // makes it return false, so the spy's own list is checked before giving up.
    if (!received.wait(8000) && received.isEmpty())
        return false;
    wire.connected = connectedTo(wire.manager.get(), DeviceMac);
    return wire.connected.device != nullptr;
}

void TestPavexConnectorNetwork::managerAnswersSettleOnlyTheirConnector()
{
    // The manager is not started: its peer holds the requests; the device's
    // get answers are handed to it directly.
    PavexManager manager;
    // The second connector's request gets no answer in this test, so it is this limit that ends
    // it. The waits below allow far longer than 1.5 s for that.
    manager.privatePart()->setConfirmationTimeout(1500);
    Connected first = connectedTo(&manager, DeviceMac);
    Connected second = connectedTo(&manager, OtherMac);
    QVERIFY(first.device && second.device);
    const QString ip = NetworkPath + "ip";
    const QString location = NetworkPath + "location";
    const StateLog secondLocation(second.device.get(), QStringLiteral("location"));
    // The two requests differ in device, item and transaction id. Were an answer to settle
    // whatever is open, the second device would show Confirmed although nothing has answered for
    // it.
    QVERIFY(commit(first.device.get(), {{ip, transaction("T1", Pending, "192.0.2.7")}}));
    QVERIFY(commit(second.device.get(), {{location, transaction("T2", Pending, "Room 4")}}));
    // Both configurations must have reached the manager before an answer is handed in, since an
    // answer that came sooner would find no request to confirm.
    QTRY_COMPARE_WITH_TIMEOUT(manager.privatePart()->pending.size(), size_t(2), 10000);

    QSignalSpy applied(&manager, &PavexManager::networkConfigApplied);
    // The item ip is called addr1 in a get answer, and the value is the one requested, so this
    // confirms the first request. The count is checked without waiting, so networkConfigApplied
    // has to be emitted before onGet returns.
    manager.privatePart()->onGet(getAnswer(DeviceMac, {{"addr1", "192.0.2.7"}}));
    QCOMPARE(applied.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(first.device.get(), ip), QString("Confirmed"), 10000);
    // Success stands for sent, not for taken over by the device. The log is asked instead of the
    // current state because the time limit may already have replaced it with ConfirmationFailed.
    QTRY_VERIFY2_WITH_TIMEOUT(secondLocation.states().contains(QStringLiteral("Success")),
                              qPrintable(secondLocation.states().join(QLatin1Char(' '))), 10000);

    // ignoreMessage does more than hide the warning: the test also fails if the warning does not
    // come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("did not confirm its network configuration"));
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(second.device.get(), location), QString("ConfirmationFailed"), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(secondLocation.passed(QStringLiteral("Success"), QStringLiteral("ConfirmationFailed")),
                              qPrintable(secondLocation.states().join(QLatin1Char(' '))), 5000);
    // Looked at again after the second request has failed, to show that the failure did not touch
    // the connector whose request was confirmed.
    QCOMPARE(stateOf(first.device.get(), ip), QString("Confirmed"));
}

void TestPavexConnectorNetwork::applyConfirmedByTheDevice()
{
    OnTheWire wire;
    QVERIFY(startOnTheWire(wire, {}));
    PavexSimProcess &sim = wire.sim;
    Connected &c = wire.connected;
    // Three items committed together under the one id T1, so that they are sent as one request.
    QVERIFY(commit(c.device.get(),
                   {{NetworkPath + "location", transaction("T1", Pending, "Room 2")},
                    {NetworkPath + "dhcp", transaction("T1", Pending, 1)},
                    {NetworkPath + "netmask", transaction("T1", Pending, "255.255.0.0")}}));
    for (const char *item : {"location", "dhcp", "netmask"})
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(c.device.get(), NetworkPath + item), QString("Confirmed"), 10000);
    // The list has one entry, so there was a single apply. In it dhcp 1 has become on and netmask
    // is called mask1, with the settings in alphabetical order. The doubled backslash stands for a
    // backslash and an n in the simulated device's output, not for a line break.
    QCOMPARE(sim.requests("A"), QStringList("A " + DeviceMac + " dhcp=on\\nlocation=Room 2\\nmask1=255.255.0.0"));
}

void TestPavexConnectorNetwork::applyIgnoredByTheDeviceFails()
{
    OnTheWire wire;
    // In this mode the request arrives but the device does not take the value over, so the limit
    // of 2.5 s has to run out.
    QVERIFY(startOnTheWire(wire, {"--mode", "ignore-apply"}, 2500));
    PavexSimProcess &sim = wire.sim;
    Connected &c = wire.connected;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("did not confirm its network configuration"));
    // Subscribed before the commit, so that Success is logged even if it is soon replaced.
    const StateLog location(c.device.get(), QStringLiteral("location"));
    QVERIFY(commit(c.device.get(), {{NetworkPath + "location", transaction("T1", Pending, "Room 3")}}));
    // Shows that the failure below is not due to a request that was never sent: the device has
    // received it with the right value.
    QVERIFY(sim.waitFor("REQ A " + DeviceMac + " location=Room 3", 5000));
    // The device keeps answering gets, but never with the requested value:
    // sent, then not confirmed.
    QTRY_VERIFY2_WITH_TIMEOUT(location.states().contains(QStringLiteral("Success")),
                              qPrintable(location.states().join(QLatin1Char(' '))), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(c.device.get(), NetworkPath + "location"), QString("ConfirmationFailed"), 8000);
    QTRY_VERIFY2_WITH_TIMEOUT(location.passed(QStringLiteral("Success"), QStringLiteral("ConfirmationFailed")),
                              qPrintable(location.states().join(QLatin1Char(' '))), 5000);
}

void TestPavexConnectorNetwork::locationEndingInBlanksConfirmed()
{
    // Get answers are read line by line with the white space around each
    // line trimmed, so the device can never show the blanks at the end of
    // the location it was given.
    OnTheWire wire;
    QVERIFY(startOnTheWire(wire, {}, 4000));
    PavexSimProcess &sim = wire.sim;
    Connected &c = wire.connected;
    // "Room 5  " is requested and "Room 5" is what the device will show. The comparison has to
    // disregard the blanks at the end, or the request would run into the 4 s limit and end as
    // ConfirmationFailed.
    QVERIFY(commit(c.device.get(), {{NetworkPath + "location", transaction("T1", Pending, "Room 5  ")}}));
    QVERIFY(sim.waitFor("APPLIED", 5000));
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(c.device.get(), NetworkPath + "location"), QString("Confirmed"), 8000);
    QCOMPARE(sim.requests("A"), QStringList("A " + DeviceMac + " location=Room 5")); // echo trimmed
}

void TestPavexConnectorNetwork::maliciousValueFailsWithoutSending()
{
    OnTheWire wire;
    QVERIFY(startOnTheWire(wire, {}));
    PavexSimProcess &sim = wire.sim;
    Connected &c = wire.connected;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Not sending .*location.*line break"));
    QVERIFY(commit(c.device.get(), {{NetworkPath + "location", transaction("T1", Pending, "Lab\naddr1=10.9.9.9")}}));
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(c.device.get(), NetworkPath + "location"), QString("Failed"), 10000);
    // A discovery round later the device has still seen no apply or put.
    const int discoveries = sim.count("REQ D");
    // The last argument is the total number of matching lines to wait for, hence the discoveries
    // counted so far plus one.
    QVERIFY(sim.waitFor("REQ D", 5000, discoveries + 1));
    QCOMPARE(sim.count("REQ A"), 0);
    QCOMPARE(sim.count("REQ P"), 0);
}

QTEST_GUILESS_MAIN(TestPavexConnectorNetwork)
#include "tst_pavexconnectornetwork.moc"
