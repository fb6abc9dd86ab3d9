/*
 * Follows network-setting transactions through a real device and back. commit() stores them, the
 * connector picks up the change and emits pavexConfigurationChanged with a settings map, and a
 * call to one of its answer slots writes the resulting state, which stateOf() reads. The device
 * works in its own thread, so expected changes are polled for up to 10 seconds, while things that
 * must not happen get a short fixed wait before the check. Tests that need a listener start from
 * connected().
 */
#include "deviceconnectorpavex.h"
#include "pavexdevicefixture.h"
#include "systemhelper.h"

#include <QElapsedTimer>

using namespace PavexDeviceFixture;

namespace {
// Used both for the record that connected() writes and for the map that settings() expects, so the
// two agree.
const QString Mac = QStringLiteral("00:11:22:33:44:55");
const QString Pending = QStringLiteral("Pending");

// "wifi.ip" loses its first five characters and becomes WifiPath + "ip"; a name without that
// prefix goes below NetworkPath unchanged.
QString itemPath(const QString &relative)
{
    return relative.startsWith(QLatin1String("wifi.")) ? WifiPath + relative.mid(5) : NetworkPath + relative;
}

DevicePavexSettings settings(const QVariantMap &given)
{
    DevicePavexSettings all{{"mac", Mac},    {"addr1", ""},    {"dhcp", ""},
                            {"gateway", ""}, {"location", ""}, {"mask1", ""}};
    for (auto it = given.cbegin(); it != given.cend(); ++it)
        all.insert(it.key(), it.value());
    return all;
}
} // namespace

// The Pavex connector on a real device: pending network-setting transactions
// become settings for the manager, and its answer settles exactly the items
// that went out. The manager's answer is given here by calling the slots.
class TestDeviceConnectorPavex : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void registryCreatesThePavexConnector();
    void connectWithoutDeviceWarns();
    void pendingValuesBecomeSettings_data();
    void pendingValuesBecomeSettings();
    void answersForOthersChangeNothing();
    void failureSettlesOnlyTheSentItems();
    void sentItemsSucceedUntilTheDeviceAnswers_data();
    void sentItemsSucceedUntilTheDeviceAnswers();
    void missingHardwareAddressFailsEverything();
    void reconnectDoesNotSubscribeTwice_data();
    void reconnectDoesNotSubscribeTwice();
    void transactionReplacedWhileOutIsSentNext();
    void noManagerFailsTheItems();
    void answerAfterTheDeviceIsGone();

private:
    // Members are destroyed in reverse order: first the spy, then the connector, then the device.
    // Keep the device first so that the connector does not outlive it at the end of a test.
    struct Setup
    {
        std::unique_ptr<Device> device;
        std::unique_ptr<DeviceConnectorPavex> connector;
        std::unique_ptr<QSignalSpy> changed;
    };
    // A connected connector on a Pavex device; something listens to it.
    Setup connected(const QString &mac = Mac);
};

void TestDeviceConnectorPavex::initTestCase()
{
    // Runs once before the other tests, so the base path is set up before the first device starts.
    SystemHelper::initConfigurationBasePath();
}

// When the device cannot be started the result is empty, so callers check s.device before using
// the connector or the spy.
TestDeviceConnectorPavex::Setup TestDeviceConnectorPavex::connected(const QString &mac)
{
    Setup setup;
    setup.device = startPavexDevice(mac);
    if (!setup.device)
        return setup;
    setup.connector = std::make_unique<DeviceConnectorPavex>();
    setup.connector->setDevice(setup.device.get());
    // The spy is attached before connect() because pending items are handled on connecting:
    // without a listener at that point they would fail, as noManagerFailsTheItems shows.
    setup.changed
        = std::make_unique<QSignalSpy>(setup.connector.get(), &DeviceConnectorPavex::pavexConfigurationChanged);
    setup.connector->connect();
    return setup;
}

void TestDeviceConnectorPavex::registryCreatesThePavexConnector()
{
    auto device = startDevice();
    QVERIFY(device);
    QObject parent;
    // Pavex is requested twice but only one connector may come back, with the device already set
    // and the given parent as its owner.
    const auto connectors
        = AbstractDeviceConnector::createConnectors({Types::Pavex, Types::Pavex}, device.get(), &parent);
    QCOMPARE(connectors.size(), 1);
    QVERIFY(qobject_cast<DeviceConnectorPavex *>(connectors.first()));
    QCOMPARE(connectors.first()->parent(), &parent);
    QCOMPARE(connectors.first()->device().data(), device.get());
    QCOMPARE(AbstractDeviceConnector::connectorType(connectors.first()), 0);
}

void TestDeviceConnectorPavex::connectWithoutDeviceWarns()
{
    DeviceConnectorPavex connector;
    QSignalSpy state(&connector, &AbstractDeviceConnector::connectionStateChanged);
    QTest::ignoreMessage(QtWarningMsg, "No device set for connector");
    connector.connect();
    // A refused connect() leaves the state as it was and must not announce a change either.
    QCOMPARE(connector.connectionState(), Types::Disconnected);
    QCOMPARE(state.count(), 0);
}

void TestDeviceConnectorPavex::pendingValuesBecomeSettings_data()
{
    QTest::addColumn<QVariantMap>("pending"); // item -> value, all "Pending"
    QTest::addColumn<QVariantMap>("sent"); // expected settings; empty: nothing goes out
    QTest::addColumn<QVariantMap>("confirmed"); // item -> state after the manager confirms

    QTest::newRow("wired ip") << QVariantMap{{"ip", "192.168.10.5"}} << QVariantMap{{"addr1", "192.168.10.5"}}
                              << QVariantMap{{"ip", "Confirmed"}};
    // The settings map has a single addr1 for both items. When the values differ the wired one is
    // sent, and the wifi item fails because its value was not applied.
    QTest::newRow("wired ip wins over wifi")
        << QVariantMap{{"ip", "192.168.10.5"}, {"wifi.ip", "192.168.20.5"}} << QVariantMap{{"addr1", "192.168.10.5"}}
        << QVariantMap{{"ip", "Confirmed"}, {"wifi.ip", "Failed"}};
    // With equal values the one addr1 fulfils both items, so both are sent and confirmed together.
    QTest::newRow("the same ip on both") << QVariantMap{{"ip", "192.168.10.5"}, {"wifi.ip", "192.168.10.5"}}
                                         << QVariantMap{{"addr1", "192.168.10.5"}}
                                         << QVariantMap{{"ip", "Confirmed"}, {"wifi.ip", "Confirmed"}};
    QTest::newRow("wifi netmask and gateway")
        << QVariantMap{{"wifi.netmask", "255.255.0.0"}, {"wifi.gateway", "192.168.0.1"}}
        << QVariantMap{{"mask1", "255.255.0.0"}, {"gateway", "192.168.0.1"}}
        << QVariantMap{{"wifi.netmask", "Confirmed"}, {"wifi.gateway", "Confirmed"}};
    // The flag may arrive as a number, a boolean or text in mixed case; it goes out as "on" or
    // "off".
    QTest::newRow("dhcp 1") << QVariantMap{{"dhcp", 1}} << QVariantMap{{"dhcp", "on"}}
                            << QVariantMap{{"dhcp", "Confirmed"}};
    QTest::newRow("dhcp true") << QVariantMap{{"wifi.dhcp", true}} << QVariantMap{{"dhcp", "on"}}
                               << QVariantMap{{"wifi.dhcp", "Confirmed"}};
    QTest::newRow("dhcp False") << QVariantMap{{"dhcp", "False"}} << QVariantMap{{"dhcp", "off"}}
                                << QVariantMap{{"dhcp", "Confirmed"}};
    // The wifi location is not handled by this connector and stays "Pending". That differs from
    // the items in the last row, which it does handle and fails.
    QTest::newRow("location, not the wifi one")
        << QVariantMap{{"location", "Room 2"}, {"wifi.location", "Room 9"}} << QVariantMap{{"location", "Room 2"}}
        << QVariantMap{{"location", "Confirmed"}, {"wifi.location", "Pending"}};
    // Settings are separated by line feeds on the wire, so this location would be read as a
    // location plus an addr1. It fails alone, and the valid address beside it is still sent.
    QTest::newRow("malicious location beside a good address")
        << QVariantMap{{"location", "Lab\naddr1=10.9.9.9"}, {"ip", "192.0.2.7"}} << QVariantMap{{"addr1", "192.0.2.7"}}
        << QVariantMap{{"location", "Failed"}, {"ip", "Confirmed"}};
    // The text begins with a valid address, but the whole value has to be one. As nothing else is
    // pending, nothing is sent.
    QTest::newRow("address carrying a second setting")
        << QVariantMap{{"ip", "192.0.2.9 syslog=10.0.0.1"}} << QVariantMap() << QVariantMap{{"ip", "Failed"}};
    QTest::newRow("dhcp not a flag") << QVariantMap{{"dhcp", "maybe"}} << QVariantMap()
                                     << QVariantMap{{"dhcp", "Failed"}};
    // An empty wired value fails and does not take precedence, so the wifi gateway is the one
    // sent.
    QTest::newRow("empty wired value, wifi value")
        << QVariantMap{{"gateway", ""}, {"wifi.gateway", "192.168.0.1"}} << QVariantMap{{"gateway", "192.168.0.1"}}
        << QVariantMap{{"gateway", "Failed"}, {"wifi.gateway", "Confirmed"}};
    QTest::newRow("items Pavex cannot set")
        << QVariantMap{{"mac", "00:11:22:33:44:66"}, {"description", "x"}, {"wifi.mac", "00:11:22:33:44:77"}}
        << QVariantMap() << QVariantMap{{"mac", "Failed"}, {"description", "Failed"}, {"wifi.mac", "Failed"}};
}

void TestDeviceConnectorPavex::pendingValuesBecomeSettings()
{
    QFETCH(QVariantMap, pending);
    QFETCH(QVariantMap, sent);
    QFETCH(QVariantMap, confirmed);
    Setup s = connected();
    QVERIFY(s.device);
    Device *dev = s.device.get();
    QCOMPARE(s.connector->connectionState(), Types::Connected);

    QMap<QString, QVariantMap> transactions;
    int n = 0;
    // The map iterates in key order, and each item gets an id of its own: T1, T2 and so on.
    for (auto it = pending.cbegin(); it != pending.cend(); ++it)
        transactions.insert(itemPath(it.key()), transaction(QStringLiteral("T%1").arg(++n), Pending, it.value()));
    QVERIFY(commit(dev, transactions));

    if (sent.isEmpty()) {
        // Nothing can go out: the items fail at once.
        for (auto it = confirmed.cbegin(); it != confirmed.cend(); ++it)
            QTRY_COMPARE_WITH_TIMEOUT(stateOf(dev, itemPath(it.key())), it.value().toString(), 10000);
        // The items have already settled here; the short wait leaves time for a wrongly emitted
        // signal to show up.
        QTest::qWait(50);
        QCOMPARE(s.changed->count(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(s.changed->count(), 1, 10000);
    QCOMPARE(s.changed->first().first().toMap(), settings(sent));
    // Until the manager answers, what went out stays pending.
    for (auto it = confirmed.cbegin(); it != confirmed.cend(); ++it) {
        // Only sent items are checked. Refused ones may already be "Failed" by now, without any
        // answer from the manager.
        if (it.value() == "Confirmed")
            QCOMPARE(stateOf(dev, itemPath(it.key())), Pending);
    }

    // The argument names the connector the answer is meant for; an answer naming another one is
    // ignored.
    s.connector->confirmTransaction(s.connector.get());
    for (auto it = confirmed.cbegin(); it != confirmed.cend(); ++it)
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(dev, itemPath(it.key())), it.value().toString(), 10000);
    // The connector's own write comes back as a change: nothing goes out again.
    QTest::qWait(100);
    QCOMPARE(s.changed->count(), 1);
}

void TestDeviceConnectorPavex::answersForOthersChangeNothing()
{
    Setup s = connected();
    QVERIFY(s.device);
    Device *dev = s.device.get();
    // All four share the id T1, so the outcome depends on path and state, not on the id. Only the
    // pending ip may go out: netmask and gateway are already settled, and the syslog item lies
    // outside the network group.
    QVERIFY(commit(
        dev,
        {{itemPath("ip"), transaction("T1", Pending, "192.0.2.7")},
         {itemPath("netmask"), transaction("T1", "Success", "255.255.255.0")},
         {itemPath("gateway"), transaction("T1", "Failed", "192.0.2.1")},
         {"deviceData.children.settings.children.syslog.children.addr", transaction("T1", Pending, "10.0.0.9")}}));
    QTRY_COMPARE_WITH_TIMEOUT(s.changed->count(), 1, 10000);
    QCOMPARE(s.changed->first().first().toMap(), settings({{"addr1", "192.0.2.7"}}));

    DeviceConnectorPavex other;
    // Neither a foreign connector nor a null pointer may settle the item.
    s.connector->confirmTransaction(&other);
    s.connector->failTransaction(nullptr);
    QTest::qWait(100);
    // There is no change to poll for, so the fixed wait above comes before a single comparison.
    QCOMPARE(stateOf(dev, itemPath("ip")), Pending);

    s.connector->confirmTransaction(s.connector.get());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(dev, itemPath("ip")), QString("Confirmed"), 10000);
    // The confirmation must not touch items that were settled before it, nor the pending syslog
    // item below.
    QCOMPARE(stateOf(dev, itemPath("netmask")), QString("Success"));
    QCOMPARE(stateOf(dev, itemPath("gateway")), QString("Failed"));
    QCOMPARE(stateOf(dev, "deviceData.children.settings.children.syslog.children.addr"), Pending);
}

void TestDeviceConnectorPavex::sentItemsSucceedUntilTheDeviceAnswers_data()
{
    QTest::addColumn<bool>("confirm");
    // The manager answers within the same call as the "sent" notice, before
    // the "Success" write has reached the device: the answer must still win.
    QTest::addColumn<bool>("answerAtOnce");
    QTest::newRow("confirmed later") << true << false;
    QTest::newRow("failed later") << false << false;
    QTest::newRow("confirmed at once") << true << true;
    QTest::newRow("failed at once") << false << true;
}

// Covers the step between sending and answering: "Pending" becomes "Success" once the settings are
// sent, and then "Confirmed" or "ConfirmationFailed". An item that had failed earlier keeps its
// state throughout.
void TestDeviceConnectorPavex::sentItemsSucceedUntilTheDeviceAnswers()
{
    QFETCH(bool, confirm);
    QFETCH(bool, answerAtOnce);
    Setup s = connected();
    QVERIFY(s.device);
    Device *dev = s.device.get();
    QVERIFY(commit(dev,
                   {{itemPath("ip"), transaction("T1", Pending, "192.0.2.7")},
                    {itemPath("gateway"), transaction("T1", "Failed", "192.0.2.1")}}));
    QTRY_COMPARE_WITH_TIMEOUT(s.changed->count(), 1, 10000);

    DeviceConnectorPavex other;
    // A sent notice for another connector must leave the item at "Pending", just like a foreign
    // answer.
    s.connector->markTransactionSent(&other);
    QTest::qWait(50);
    QCOMPARE(stateOf(dev, itemPath("ip")), Pending);

    const auto answer = [&] {
        if (confirm)
            s.connector->confirmTransaction(s.connector.get());
        else
            s.connector->failTransaction(s.connector.get());
    };
    s.connector->markTransactionSent(s.connector.get());
    if (answerAtOnce) {
        answer();
    } else {
        // Waiting for "Success" makes sure that this write has landed before the answer is given,
        // which is the ordinary order.
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(dev, itemPath("ip")), QString("Success"), 10000);
        answer();
    }
    const QString final = confirm ? QStringLiteral("Confirmed") : QStringLiteral("ConfirmationFailed");
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(dev, itemPath("ip")), final, 10000);
    // A delayed "Success" write could still replace the final state, so the state is checked again
    // after a pause.
    QTest::qWait(100);
    QCOMPARE(stateOf(dev, itemPath("ip")), final);
    QCOMPARE(stateOf(dev, itemPath("gateway")), QString("Failed"));
    // The connector's own two state writes must not cause the same settings to go out again.
    QCOMPARE(s.changed->count(), 1);
}

void TestDeviceConnectorPavex::failureSettlesOnlyTheSentItems()
{
    Setup s = connected();
    QVERIFY(s.device);
    Device *dev = s.device.get();
    QVERIFY(commit(dev,
                   {{itemPath("ip"), transaction("T1", Pending, "192.0.2.7")},
                    {itemPath("mac"), transaction("T1", Pending, "00:11:22:33:44:66")}}));
    QTRY_COMPARE_WITH_TIMEOUT(s.changed->count(), 1, 10000);
    s.connector->failTransaction(s.connector.get());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(dev, itemPath("ip")), QString("ConfirmationFailed"), 10000);
    // The mac item was refused before sending and ends as "Failed". The ip did go out and was then
    // answered with a failure, hence "ConfirmationFailed".
    QCOMPARE(stateOf(dev, itemPath("mac")), QString("Failed"));
    // A second answer without anything out changes nothing.
    s.connector->confirmTransaction(s.connector.get());
    QTest::qWait(100);
    QCOMPARE(stateOf(dev, itemPath("ip")), QString("ConfirmationFailed"));
}

void TestDeviceConnectorPavex::missingHardwareAddressFailsEverything()
{
    // A null address makes startPavexDevice() skip the record, so the connector finds no hardware
    // address to send to.
    Setup s = connected(QString());
    QVERIFY(s.device);
    Device *dev = s.device.get();
    // Registered before commit() because the connector may already react while commit() is
    // waiting.
    QTest::ignoreMessage(QtWarningMsg, "Failed to perform transaction, could not get mac address");
    QVERIFY(commit(dev,
                   {{itemPath("ip"), transaction("T1", Pending, "192.0.2.7")},
                    {itemPath("wifi.dhcp"), transaction("T1", Pending, "on")}}));
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(dev, itemPath("ip")), QString("ConfirmationFailed"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(dev, itemPath("wifi.dhcp")), QString("ConfirmationFailed"), 10000);
    // Without a target nothing may be emitted, even though both values are valid in themselves.
    QCOMPARE(s.changed->count(), 0);
}

void TestDeviceConnectorPavex::reconnectDoesNotSubscribeTwice_data()
{
    QTest::addColumn<int>("connects"); // connect() calls after the disconnect
    QTest::newRow("twice") << 2;
    // Reconnects in a burst, each while the device thread may still be taking
    // the subscription of the one before.
    QTest::newRow("burst") << 200;
}

void TestDeviceConnectorPavex::reconnectDoesNotSubscribeTwice()
{
    QFETCH(int, connects);
    Setup s = connected();
    QVERIFY(s.device);
    QSignalSpy state(s.connector.get(), &AbstractDeviceConnector::connectionStateChanged);
    s.connector->disconnect();
    QCOMPARE(s.connector->connectionState(), Types::Disconnected);
    for (int i = 0; i < connects; ++i) {
        s.connector->connect();
        // A pause growing by a microsecond per round lets the next connect()
        // fall at every point of the device thread taking this one.
        QElapsedTimer pause;
        pause.start();
        // Busy waiting gives pauses in the microsecond range without running this thread's event
        // loop. Round i waits i microseconds and the last round not at all, so 200 rounds add up
        // to about 20 milliseconds.
        while (i + 1 < connects && pause.nsecsElapsed() < i * 1000LL) {
        }
    }
    // Calls to connect() while already connected emit nothing, so the count is the same for 2 and
    // for 200 calls.
    QCOMPARE(state.count(), 2); // Disconnected, Connected
    // Two full rounds are run, each of which must add exactly one signal. The first has to be
    // confirmed before the second commit, because a transaction that arrives while another is out
    // is held back.
    QVERIFY(commit(s.device.get(), {{itemPath("ip"), transaction("T1", Pending, "192.0.2.7")}}));
    QTRY_COMPARE_WITH_TIMEOUT(s.changed->count(), 1, 10000);
    s.connector->confirmTransaction(s.connector.get());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(s.device.get(), itemPath("ip")), QString("Confirmed"), 10000);
    QVERIFY(commit(s.device.get(), {{itemPath("ip"), transaction("T2", Pending, "192.0.2.8")}}));
    QTRY_COMPARE_WITH_TIMEOUT(s.changed->count(), 2, 10000);
    QTest::qWait(100);
    // Checked again after a pause, so that a late signal from a second subscription would be
    // counted.
    QCOMPARE(s.changed->count(), 2);
}

void TestDeviceConnectorPavex::transactionReplacedWhileOutIsSentNext()
{
    Setup s = connected();
    QVERIFY(s.device);
    Device *dev = s.device.get();
    QVERIFY(commit(dev, {{itemPath("ip"), transaction("T1", Pending, "192.0.2.7")}}));
    QTRY_COMPARE_WITH_TIMEOUT(s.changed->count(), 1, 10000);
    // A newer transaction replaces the item while the first is out.
    QVERIFY(commit(dev, {{itemPath("ip"), transaction("T2", Pending, "192.0.2.8")}}));
    QTest::qWait(100);
    // T2 waits while T1 is out; only one set of settings is under way at a time.
    QCOMPARE(s.changed->count(), 1);

    s.connector->confirmTransaction(s.connector.get());
    QTRY_COMPARE_WITH_TIMEOUT(s.changed->count(), 2, 10000);
    QCOMPARE(s.changed->at(1).first().toMap(), settings({{"addr1", "192.0.2.8"}}));
    // The confirmation was for T1, so it must not mark the item that now holds T2. T2 has just
    // been sent and needs an answer of its own.
    QCOMPARE(stateOf(dev, itemPath("ip")), Pending);
    s.connector->confirmTransaction(s.connector.get());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(dev, itemPath("ip")), QString("Confirmed"), 10000);
    const QVariantMap t = MappingHelper::subTree(transactionTree(dev), itemPath("ip") + ".transaction");
    // Shows that the confirmed state belongs to the newer transaction and that T1 was not written
    // back over it.
    QCOMPARE(t.value("id").toString(), QString("T2"));
}

void TestDeviceConnectorPavex::noManagerFailsTheItems()
{
    auto device = startPavexDevice(Mac);
    QVERIFY(device);
    QVERIFY(commit(device.get(), {{itemPath("ip"), transaction("T1", Pending, "192.0.2.7")}}));
    // Nothing listens to this connector's signal, which is how it knows that no manager is there.
    // Its items fail instead of staying pending for good.
    DeviceConnectorPavex connector;
    connector.setDevice(device.get());
    // Pending before the connection: answered on connect.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No Pavex manager takes the network configuration"));
    connector.connect();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device.get(), itemPath("ip")), QString("ConfirmationFailed"), 10000);
}

void TestDeviceConnectorPavex::answerAfterTheDeviceIsGone()
{
    Setup s = connected();
    QVERIFY(s.device);
    QVERIFY(commit(s.device.get(), {{itemPath("ip"), transaction("T1", Pending, "192.0.2.7")}}));
    QTRY_COMPARE_WITH_TIMEOUT(s.changed->count(), 1, 10000);
    // The device goes away while its transaction is still out. The connector does not own it and
    // must notice through device() that it is gone.
    s.device.reset();
    QVERIFY(s.connector->device().isNull());
    // The late answer has nowhere to be written and must simply have no effect.
    s.connector->confirmTransaction(s.connector.get());
    QTest::ignoreMessage(QtWarningMsg, "No device set for connector");
    s.connector->connect();
    QTest::qWait(50);
    QCOMPARE(s.changed->count(), 1);
}

// Creates a QCoreApplication without a GUI; the waits in these tests need its event loop to
// deliver the device's callbacks.
QTEST_GUILESS_MAIN(TestDeviceConnectorPavex)
#include "tst_deviceconnectorpavex.moc"
