// The Modbus connector with a real device (worker thread and stores) against
// the device simulator on the loopback address.
#include "awaitanswer.h"
#include "deviceconnectormodbus.h"
#include "deviceconnectormodbus_p.h"
#include "deviceconnectormodbusworker.h"
#include "mappinghelper.h"
#include "pavexdevicedata.h"
#include "pavexinformation.h"
#include "simulatorthread.h"
#include "starteddevice.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

namespace {
// Goes with each address the tests store, the refused ones included, so those cases differ from
// the accepted one in nothing but the address.
constexpr char Serial[] = "MB000001";

// Replaces address and serial together and returns only once the write has reported back, or the
// wait for it has ended. The hardware address and the reference stay fixed, since the tests vary
// only the other two.
bool writeAddress(Device *device, const QString &ip, const QString &serial)
{
    PavexInformation information;
    information.hardwareAddress = QStringLiteral("02:00:00:00:00:01");
    information.ipAddress = ip;
    information.sn = serial;
    information.ref = QStringLiteral("MB-100");
    // The device answers to itself, and outlives this wait: the answer is
    // bound to the wait's context.
    return TestSupport::awaitDone([&](QObject *context, AbstractDevice::Done done) {
        writePavexInformation(device, information, TestSupport::boundTo(context, std::move(done)));
    });
}

// Builds a started device that knows its properties but has no address yet; each test stores that
// itself, which waitsForAddressAndSerial relies on. Null means that the start failed or the meta
// tree was not set within 10 s, so the caller has to check.
std::unique_ptr<Device> pavexDevice()
{
    auto device = TestSupport::startedDevice();
    if (!device)
        return nullptr;
    bool done = false;
    device->setMetaTree(pavexDeviceMeta(device.get(), PavexInformation()), device.get(), [&] { done = true; });
    if (!QTest::qWaitFor([&] { return done; }, 10000))
        return nullptr;
    return device;
}

// Periodic reads of the named properties, as the cloud configures them.
bool setIntervals(Device *device, const QStringList &names, int ms)
{
    // With names {"Alarm"} and ms 50 the leaf becomes children.Alarm.config.interval = 50.
    // Properties that are not named do not appear in the tree at all.
    QVariantMap children;
    for (const QString &name : names)
        children.insert(name, QVariantMap{{"config", QVariantMap{{"interval", ms}}}});
    // The full path of one entry is deviceData.children.properties.children.Alarm.config.interval.
    const QVariantMap tree{
        {"deviceData", QVariantMap{{"children", QVariantMap{{"properties", QVariantMap{{"children", children}}}}}}}};
    return TestSupport::awaitDone(
        [&](QObject *context, AbstractDevice::Done done) { device->setConfigTree(tree, context, std::move(done)); });
}

// Reads the state afresh on each call, so the QTRY macros, which evaluate their expression again
// at every poll, see it change.
QString deviceState(Device *device)
{
    return device->value(QStringLiteral("info.deviceState")).toString();
}
} // namespace

// Runs the connector against a live simulator, with nothing shared between tests but the
// environment variables. Qt Test calls init() and cleanup() around every test function and every
// data row, so each gets its own simulator, port, device and connector. The tests store an
// address, initialise and connect the connector, then change the simulator and poll the device
// until the change shows.
class TestDeviceConnectorModbus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void buildPropertyList_data();
    void buildPropertyList();
    void readsMapsAndShowsTheAlarmState();
    void alarmThatIsNoNumberClearsTheAlarm();
    void waitsForAddressAndSerial();
    void refusesAddressesThatAreNoIPv4();
    void reconnectsWhenTheDeviceReturns();
    void reconnectDelaysFollowTheTable();
    void connectAfterDisconnectMapsAgain();
    void destructionDoesNotWaitForASilentDevice();
    void transactionIsWrittenReadBackAndConfirmed();
    void alarmConfirmation_data();
    void alarmConfirmation();

private:
    bool initConnector();
    // Declared so that destruction in reverse order matches cleanup(): connector, then device,
    // then simulator.
    std::unique_ptr<SimulatorThread> m_sim;
    std::unique_ptr<Device> m_device;
    std::unique_ptr<DeviceConnectorModbus> m_connector;
};

void TestDeviceConnectorModbus::initTestCase()
{
    // Both variables are set once, before the first connector exists. The reconnect override keeps
    // the reconnecting tests short: without it, reconnectDelaysFollowTheTable expects waits of
    // 10000 ms and more.
    qputenv("ZVXMODBUSMUTEXTIMEOUT", "0");
    qputenv("ZVXMODBUSRECONNECTDELAY", "200");
}

void TestDeviceConnectorModbus::init()
{
    // Port 0 lets the system pick a free port. The constructor blocks until listen() has run in
    // the simulator's thread, so isListening() and port() are valid right after it.
    m_sim = std::make_unique<SimulatorThread>();
    QVERIFY(m_sim->isListening());
    // The port differs from test to test and the stored address carries none, so it has to be
    // exported again before each connector is made.
    qputenv("ZVXMODBUSPORT", QByteArray::number(m_sim->port()));
    m_device = pavexDevice();
    QVERIFY(m_device);
}

void TestDeviceConnectorModbus::cleanup()
{
    // The connector holds a plain pointer to the device and must go before it. Tests that already
    // reset the connector or the simulator do no harm here, as resetting an empty pointer does
    // nothing.
    m_connector.reset();
    m_device.reset();
    m_sim.reset();
}

// Creates the connector for m_device and waits for its initialisation, without connecting it.
// False means that initialized did not arrive within 10 s.
bool TestDeviceConnectorModbus::initConnector()
{
    m_connector = std::make_unique<DeviceConnectorModbus>();
    m_connector->setDevice(m_device.get());
    // The spy is attached before init() so that no signal is missed. wait() counts only signals
    // that arrive while it runs, so this relies on initialized being delivered through the event
    // loop after init() has returned.
    QSignalSpy initialized(m_connector.get(), &AbstractDeviceConnector::initialized);
    m_connector->init();
    return initialized.wait(10000);
}

void TestDeviceConnectorModbus::buildPropertyList_data()
{
    QTest::addColumn<QVariantMap>("meta");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QVariantList>("list");
    // Descriptions and values share this shape, properties.children.<name>, so one helper builds
    // both trees.
    auto tree = [](const QVariantMap &children) {
        return QVariantMap{{"properties", QVariantMap{{"children", children}}}};
    };
    const QVariantMap b{{"properties", QVariantMap{{"number", 2}, {"meta", "d-r--"}}}};
    const QVariantMap a{{"properties", QVariantMap{{"number", 1}, {"meta", "s-r--"}}}};
    // B is written first, but a QVariantMap keeps its keys sorted, so A leads the expected list.
    // Each entry joins the description's number and meta with the name and the current value.
    QTest::newRow("name order, description plus name and value")
        << tree({{"B", b}, {"A", a}}) << tree({{"B", QVariantMap{{"value", 7}}}, {"A", QVariantMap{{"value", "x"}}}})
        << QVariantList{QVariantMap{{"number", 1}, {"meta", "s-r--"}, {"name", "A"}, {"value", "x"}},
                        QVariantMap{{"number", 2}, {"meta", "d-r--"}, {"name", "B"}, {"value", 7}}};
    // A is described but has no node among the values, so it is left out and only B remains.
    QTest::newRow("no value node") << tree({{"A", a}, {"B", b}}) << tree({{"B", QVariantMap{{"value", 7}}}})
                                   << QVariantList{QVariantMap{{"number", 2}, {"meta", "d-r--"}, {"name", "B"},
                                                               {"value", 7}}};
    // The node exists but holds only a timestamp: the value key decides, not the presence of the
    // node.
    QTest::newRow("value node without value") << tree({{"A", a}}) << tree({{"A", QVariantMap{{"ts", 1}}}})
                                              << QVariantList{};
    // The reverse case: a value is there, but the description lacks the inner map with number and
    // meta, so the value alone yields no entry.
    QTest::newRow("meta node without properties")
        << tree({{"A", QVariantMap{{"type", "PropertyDeviceData"}}}}) << tree({{"A", QVariantMap{{"value", 1}}}})
        << QVariantList{};
    QTest::newRow("empty meta") << QVariantMap{} << tree({{"A", QVariantMap{{"value", 1}}}}) << QVariantList{};
    // A text where a map is expected has to give an empty list.
    QTest::newRow("children not a map") << QVariantMap{{"properties", QVariantMap{{"children", "x"}}}}
                                        << tree({{"A", QVariantMap{{"value", 1}}}}) << QVariantList{};
}

void TestDeviceConnectorModbus::buildPropertyList()
{
    QFETCH(QVariantMap, meta);
    QFETCH(QVariantMap, values);
    QFETCH(QVariantList, list);
    // Called on the class itself, so these rows need neither a worker nor a connection.
    QCOMPARE(DeviceConnectorModbusWorker::buildPropertyList(meta, values), list);
}

void TestDeviceConnectorModbus::readsMapsAndShowsTheAlarmState()
{
    QVERIFY(writeAddress(m_device.get(), QStringLiteral("127.0.0.1"), QString::fromLatin1(Serial)));
    QVERIFY(initConnector());
    QSignalSpy firstRead(m_connector.get(), &DeviceConnectorModbus::initialReadCompleted);
    QSignalSpy states(m_connector.get(), &AbstractDeviceConnector::connectionStateChanged);
    m_connector->connect();
    QVERIFY(firstRead.wait(15000));
    QCOMPARE(m_connector->connectionState(), Types::Connected);
    // The test has not set this property, so the 1 comes from the simulator's initial properties
    // and proves that the first read reached the device's store.
    QCOMPARE(m_device->value(QStringLiteral("properties.Temp_Mode")).toInt(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(deviceState(m_device.get()), QStringLiteral("Green"), 5000);
    // After the first read, later changes in the simulator are seen through periodic reads; 50 ms
    // keeps each step below short.
    QVERIFY(setIntervals(m_device.get(), {QStringLiteral("Alarm")}, 50));
    QVERIFY(m_device->value(QStringLiteral("dashboard.connector.isConnected")).toBool());

    // Passes through every state and ends with 3 again, so an alarm also has to show when it
    // returns after an all-clear.
    const std::pair<quint32, const char *> alarms[] = {{3, "Red"}, {4, "Yellow"}, {0, "Green"}, {3, "Red"}};
    for (const auto &[alarm, state] : alarms) {
        (*m_sim)->setValue(10, alarm);
        // Each state is awaited before the next value is set; otherwise a quick change could hide
        // the one before it.
        QTRY_COMPARE_WITH_TIMEOUT(deviceState(m_device.get()), QString::fromLatin1(state), 10000);
    }
    // The periodic reads must not announce a first read again.
    QCOMPARE(firstRead.size(), 1);
}

void TestDeviceConnectorModbus::alarmThatIsNoNumberClearsTheAlarm()
{
    QVERIFY(writeAddress(m_device.get(), QStringLiteral("127.0.0.1"), QString::fromLatin1(Serial)));
    QVERIFY(initConnector());
    QSignalSpy firstRead(m_connector.get(), &DeviceConnectorModbus::initialReadCompleted);
    m_connector->connect();
    QVERIFY(firstRead.wait(15000));
    QVERIFY(setIntervals(m_device.get(), {QStringLiteral("Alarm")}, 50));
    (*m_sim)->setValue(10, 3);
    QTRY_COMPARE_WITH_TIMEOUT(deviceState(m_device.get()), QStringLiteral("Red"), 10000);

    // New firmware reports its alarm as a text: read anew after the
    // reconnect, it is no alarm level, so the alarm is over.
    QList<ModbusDeviceSimulator::Property> properties = (*m_sim)->properties();
    // Edits a copy. The simulator gets the new version and the new alarm in one setProperties()
    // call, so no reader sees half of the change.
    for (ModbusDeviceSimulator::Property &property : properties) {
        if (property.name == QLatin1String("version"))
            property.value = 8;
        if (property.name == QLatin1String("Alarm")) {
            // The leading s makes isString() true, so the property's content is now its text and
            // no longer its number.
            property.meta = QStringLiteral("s-r--");
            property.text = QStringLiteral("E12");
        }
    }
    (*m_sim)->setProperties(properties);
    // Dropping the connection forces the reconnect. It comes after the new properties are in
    // place, so the next connection finds only those.
    m_sim->closeConnections();
    QTRY_COMPARE_WITH_TIMEOUT(m_device->value(QStringLiteral("properties.Alarm")).toString(), QStringLiteral("E12"),
                              15000);
    QTRY_COMPARE_WITH_TIMEOUT(deviceState(m_device.get()), QStringLiteral("Green"), 10000);
}

void TestDeviceConnectorModbus::waitsForAddressAndSerial()
{
    QVERIFY(initConnector());
    QSignalSpy firstRead(m_connector.get(), &DeviceConnectorModbus::initialReadCompleted);
    m_connector->connect();
    // Nothing can signal that no request came, so the test waits a fixed time. 300 ms is longer
    // than the 200 ms reconnect delay, so a retry would show up too.
    QTest::qWait(300);
    QCOMPARE(m_connector->connectionState(), Types::Connecting);
    QVERIFY((*m_sim)->requests().isEmpty());
    // Discovery stores address and serial later: the connector goes on then.
    QVERIFY(writeAddress(m_device.get(), QStringLiteral("127.0.0.1"), QString::fromLatin1(Serial)));
    // There is no second connect(): storing the address alone must set the waiting connector
    // going.
    QVERIFY(firstRead.wait(15000));
    QCOMPARE(m_connector->connectionState(), Types::Connected);
}

void TestDeviceConnectorModbus::refusesAddressesThatAreNoIPv4()
{
    // The name could be resolved to the very host the simulator runs on, so a refusal has to come
    // from the form of the address and not from a failed connection.
    QVERIFY(writeAddress(m_device.get(), QStringLiteral("localhost"), QString::fromLatin1(Serial)));
    QVERIFY(initConnector());
    m_connector->connect();
    QTest::qWait(300);
    // An IPv4 address with a port appended must be refused as well; the port comes from the
    // environment.
    QVERIFY(writeAddress(m_device.get(), QStringLiteral("127.0.0.1:502"), QString::fromLatin1(Serial)));
    QTest::qWait(300);
    QCOMPARE(m_connector->connectionState(), Types::Connecting);
    // Not even a TCP connection was opened, which is stricter than finding no requests. The state
    // stays Connecting rather than turning into an error.
    QCOMPARE((*m_sim)->connectionCount(), 0);
    QSignalSpy firstRead(m_connector.get(), &DeviceConnectorModbus::initialReadCompleted);
    // A refused address must not leave the connector stuck: a valid one takes it through to the
    // first read without another connect().
    QVERIFY(writeAddress(m_device.get(), QStringLiteral("127.0.0.1"), QString::fromLatin1(Serial)));
    QVERIFY(firstRead.wait(15000));
}

void TestDeviceConnectorModbus::reconnectsWhenTheDeviceReturns()
{
    QVERIFY(writeAddress(m_device.get(), QStringLiteral("127.0.0.1"), QString::fromLatin1(Serial)));
    QVERIFY(initConnector());
    QSignalSpy firstRead(m_connector.get(), &DeviceConnectorModbus::initialReadCompleted);
    m_connector->connect();
    QVERIFY(firstRead.wait(15000));
    QVERIFY(setIntervals(m_device.get(), {QStringLiteral("Alarm")}, 50));
    (*m_sim)->setValue(10, 3);
    QTRY_COMPARE_WITH_TIMEOUT(deviceState(m_device.get()), QStringLiteral("Red"), 10000);

    // The device goes away: error, Gray, not connected.
    const quint16 port = m_sim->port();
    // Ends the simulator's thread and with it the listening socket. The port was read beforehand,
    // because it can be asked only of a living simulator.
    m_sim.reset();
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->connectionState(), Types::ConnectionError, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(deviceState(m_device.get()), QStringLiteral("Gray"), 5000);
    QTRY_VERIFY(!m_device->value(QStringLiteral("dashboard.connector.isConnected")).toBool());

    // It returns on the same port: the reconnect finds it; the alarm shows again.
    m_sim = std::make_unique<SimulatorThread>(QHostAddress::LocalHost, port);
    // The environment still names the old port, so the new simulator has to get exactly that one.
    // It starts with its own initial values, which is why the alarm is set again afterwards.
    QVERIFY(m_sim->isListening());
    (*m_sim)->setValue(10, 3);
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->connectionState(), Types::Connected, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(deviceState(m_device.get()), QStringLiteral("Red"), 10000);
}

void TestDeviceConnectorModbus::reconnectDelaysFollowTheTable()
{
    // The real table; the test stands in for the timer and ends each wait.
    qunsetenv("ZVXMODBUSRECONNECTDELAY");
    // A failing QVERIFY or QCOMPARE returns from the function at once, so the guard puts the short
    // delay back for the tests that follow.
    const auto restore = qScopeGuard([] { qputenv("ZVXMODBUSRECONNECTDELAY", "200"); });
    const quint16 port = m_sim->port();
    m_sim.reset(); // nothing listens: every attempt fails at once
    QVERIFY(writeAddress(m_device.get(), QStringLiteral("127.0.0.1"), QString::fromLatin1(Serial)));
    QVERIFY(initConnector());
    // The timer and its slots live in the private object, which is found as a child of the
    // connector.
    auto *d = m_connector->findChild<DeviceConnectorModbusPrivate *>();
    QVERIFY(d);

    // The wait that follows each failed attempt.
    const auto failedWait = [&]() -> int {
        // Asks for the error state and a running timer together. After endWait() the state may
        // still be the old error, but the timer is stopped, so the same wait is not counted twice.
        // The -1 on a timeout matches no entry of the table and makes the comparison fail.
        if (!QTest::qWaitFor([&] { return m_connector->connectionState() == Types::ConnectionError
                                          && d->reconnectTimer.isActive(); },
                             10000))
            return -1;
        return d->reconnectTimer.interval();
    };
    // What the timer's timeout does, without the wait.
    const auto endWait = [&] {
        d->reconnectTimer.stop();
        d->reconnect();
    };

    m_connector->connect();
    // The first wait follows connect() itself, the other eight follow endWait(), which gives nine
    // values.
    QList<int> waits{failedWait()};
    for (int attempt = 0; attempt < 8; ++attempt) {
        endWait();
        waits.append(failedWait());
    }
    // Six waits of 10 s, then 30 s from the seventh on, with the last value repeating.
    QCOMPARE(waits, (QList<int>{10000, 10000, 10000, 10000, 10000, 10000, 30000, 30000, 30000}));

    // A connection error while a wait runs does not restart it.
    const int remaining = d->reconnectTimer.remainingTime();
    // Sleeps without running the event loop, so the 30 s timer only loses time. Left alone, it has
    // no more than the earlier remainder; started again, it would be back near 30000.
    QThread::msleep(5);
    d->onConnectionStateChanged(Types::ConnectionError);
    QVERIFY(d->reconnectTimer.remainingTime() <= remaining);

    // The device returns: the next attempt succeeds, and the wait after the
    // next failure is the first of the table again.
    m_sim = std::make_unique<SimulatorThread>(QHostAddress::LocalHost, port);
    QVERIFY(m_sim->isListening());
    endWait();
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->connectionState(), Types::Connected, 15000);
    // A successful connection must leave no wait pending, or the timer would later start a
    // needless reconnect.
    QVERIFY(!d->reconnectTimer.isActive());
    m_sim->closeConnections();
    m_sim.reset();
    // 10000 instead of 30000 shows that the success set the count of failed attempts back.
    QCOMPARE(failedWait(), 10000);
}

void TestDeviceConnectorModbus::connectAfterDisconnectMapsAgain()
{
    QVERIFY(writeAddress(m_device.get(), QStringLiteral("127.0.0.1"), QString::fromLatin1(Serial)));
    QVERIFY(initConnector());
    QSignalSpy firstRead(m_connector.get(), &DeviceConnectorModbus::initialReadCompleted);
    m_connector->connect();
    QVERIFY(firstRead.wait(15000));
    m_connector->disconnect();
    // Compared without polling: disconnect() has to change the state before it returns.
    QCOMPARE(m_connector->connectionState(), Types::Disconnected);

    m_connector->connect();
    // The same spy waits for a further signal, so the second connect() has to map and read
    // everything anew instead of relying on the first run.
    QVERIFY(firstRead.wait(15000));
    QCOMPARE(m_connector->connectionState(), Types::Connected);
    QVERIFY(setIntervals(m_device.get(), {QStringLiteral("Alarm"), QStringLiteral("Temp_Mode")}, 50));
    (*m_sim)->setValue(23, 5);
    (*m_sim)->setValue(10, 4);
    QTRY_COMPARE_WITH_TIMEOUT(deviceState(m_device.get()), QStringLiteral("Yellow"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_device->value(QStringLiteral("properties.Temp_Mode")).toInt(), 5, 10000);
}

void TestDeviceConnectorModbus::destructionDoesNotWaitForASilentDevice()
{
    (*m_sim)->setSilentRequests(-1);
    QVERIFY(writeAddress(m_device.get(), QStringLiteral("127.0.0.1"), QString::fromLatin1(Serial)));
    QVERIFY(initConnector());
    m_connector->connect();
    // Waits until a request is on its way. It is never answered, so the connector is now in the
    // middle of an exchange, the moment at which a shutdown could block.
    QTRY_VERIFY_WITH_TIMEOUT(!(*m_sim)->requests().isEmpty(), 10000);
    QElapsedTimer timer;
    timer.start();
    m_connector->disconnect();
    // Destroyed here and not in cleanup(), so that the measured time covers both disconnect() and
    // the destructor.
    m_connector.reset();
    QVERIFY2(timer.elapsed() < 2000, QByteArray::number(timer.elapsed()));
}

namespace {
QVariantMap transactionTree(Device *device)
{
    return TestSupport::awaitAnswer<QVariantMap>(
        [device](QObject *context, auto answer) { device->transactionTree(context, answer); });
}

// For Temp_Mode this reads deviceData.children.properties.children.Temp_Mode.transaction.state. A
// map without a state gives an empty string, which matches no expected state, so polling callers
// simply go on.
QString propertyState(Device *device, const QString &name)
{
    return MappingHelper::subTree(transactionTree(device),
                                  QStringLiteral("deviceData.children.properties.children.%1.transaction").arg(name))
        .value(QStringLiteral("state"))
        .toString();
}

// Only hands the tree to the device. The connector acts on it afterwards, so callers poll
// propertyState() for the outcome.
bool commitTransaction(Device *device, const QVariantMap &tree)
{
    return TestSupport::awaitDone(
        [&](QObject *context, AbstractDevice::Done done) { device->setTransactionTree(tree, context, std::move(done)); });
}
} // namespace

void TestDeviceConnectorModbus::transactionIsWrittenReadBackAndConfirmed()
{
    QVERIFY(writeAddress(m_device.get(), QStringLiteral("127.0.0.1"), QString::fromLatin1(Serial)));
    QVERIFY(initConnector());
    QSignalSpy firstRead(m_connector.get(), &DeviceConnectorModbus::initialReadCompleted);
    m_connector->connect();
    QVERIFY(firstRead.wait(15000));
    QVERIFY(setIntervals(m_device.get(), {QStringLiteral("Alarm")}, 50));

    // Pending: the connector writes the group with its apply property.
    const QVariantMap pending{
        {"deviceData",
         QVariantMap{{"transaction", QVariantMap{{"state", "Pending"}}},
                     {"children",
                      QVariantMap{{"properties",
                                   QVariantMap{{"children",
                                                QVariantMap{{"Temp_Mode",
                                                             QVariantMap{{"transaction",
                                                                          QVariantMap{{"state", "Pending"},
                                                                                      {"value", "3"}}}}}}}}}}}}}};
    QVERIFY(commitTransaction(m_device.get(), pending));
    QTRY_COMPARE_WITH_TIMEOUT(propertyState(m_device.get(), QStringLiteral("Temp_Mode")), QStringLiteral("Success"),
                              10000);
    QCOMPARE((*m_sim)->value(23), quint32(3));
    QCOMPARE((*m_sim)->value(22), quint32(1)); // Temp_Apply
    // Temp_Apply was not part of the committed tree, yet it gets a transaction state of its own.
    QCOMPARE(propertyState(m_device.get(), QStringLiteral("Temp_Apply")), QStringLiteral("Success"));

    // The core marks the whole transaction a success: the values are read back.
    QElapsedTimer timer;
    timer.start();
    // This tree carries only the state of the whole transaction and names no property, so the
    // connector must still know which ones it wrote.
    QVERIFY(commitTransaction(m_device.get(),
                              {{"deviceData", QVariantMap{{"transaction", QVariantMap{{"state", "Success"}}}}}}));
    QTRY_COMPARE_WITH_TIMEOUT(propertyState(m_device.get(), QStringLiteral("Temp_Mode")), QStringLiteral("Confirmed"),
                              10000);
    // The timer started before the commit, so this sets a lower bound: the values are read back no
    // sooner than 1 s after the success.
    QVERIFY(timer.elapsed() >= 1000);
    QCOMPARE(m_device->value(QStringLiteral("properties.Temp_Mode")).toInt(), 3);
}

void TestDeviceConnectorModbus::alarmConfirmation_data()
{
    // The column named selects the id put into the confirmation: that of the current message, a
    // foreign one or none. The column messages says how often that message is repeated in the
    // list.
    QTest::addColumn<quint32>("signature");
    QTest::addColumn<QString>("named");
    QTest::addColumn<int>("messages");
    QTest::addColumn<QString>("state");
    QTest::newRow("current message") << 0x1234u << "current" << 1 << "Success";
    QTest::newRow("another message") << 0x1234u << "other" << 1 << "Failed";
    // Both entries carry the right id, and still the confirmation fails: it has to hold exactly
    // one message.
    QTest::newRow("two messages") << 0x1234u << "current" << 2 << "Failed";
    QTest::newRow("message without id") << 0x1234u << "none" << 1 << "Failed";
    // Signature 0 is the all-clear: no current message, so no id to match.
    QTest::newRow("all-clear") << 0u << "none" << 1 << "Failed";
}

void TestDeviceConnectorModbus::alarmConfirmation()
{
    QFETCH(quint32, signature);
    QFETCH(QString, named);
    QFETCH(int, messages);
    QFETCH(QString, state);
    (*m_sim)->setValue(10, 3);
    (*m_sim)->setValue(11, signature);
    (*m_sim)->setValue(13, 0x42);
    (*m_sim)->setText(12, QStringLiteral("Filter blocked"));
    QVERIFY(writeAddress(m_device.get(), QStringLiteral("127.0.0.1"), QString::fromLatin1(Serial)));
    QVERIFY(initConnector());
    QSignalSpy firstRead(m_connector.get(), &DeviceConnectorModbus::initialReadCompleted);
    m_connector->connect();
    QVERIFY(firstRead.wait(15000));
    // All parts of the alarm are read periodically, not just its level, because the message
    // appears only after the same alarm was seen twice.
    QVERIFY(setIntervals(m_device.get(),
                         {QStringLiteral("Alarm"), QStringLiteral("Alarm_Msg"), QStringLiteral("Alarm_Id"),
                          QStringLiteral("Alarm_Signature"), QStringLiteral("Alarm_Action")},
                         50));
    // The alarm reaches the messages item once the same alarm was read twice.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_device->value(QStringLiteral("messages")).toMap().value(QStringLiteral("msg")).toString(),
        QStringLiteral("Filter blocked"), 10000);
    QVariantMap current;
    bool answered = false;
    // Declared after the two variables the callback writes to, so it is destroyed before them when
    // a failed check leaves the function early.
    QObject context;
    m_device->requestCurrentMessage(&context, [&](const QVariantMap &message) {
        current = message;
        answered = true;
    });
    QVERIFY(QTest::qWaitFor([&] { return answered; }, 60000));
    // A message of the table carries the id that a confirmation names.
    QCOMPARE(current.value("id").toString().isEmpty(), signature == 0);

    // Stays empty for "none", which gives a message without an id.
    QVariantMap message;
    if (named == QLatin1String("current"))
        message.insert("id", current.value("id"));
    else if (named == QLatin1String("other"))
        message.insert("id", QStringLiteral("other"));
    QVariantList list;
    for (int i = 0; i < messages; ++i)
        list.append(QVariantMap{{"message", message}});
    (*m_sim)->clearRequests();
    // The request log was cleared just before, so what is counted below was sent after this point.
    // The periodic reads go on and fill the log too, hence the filter by function code and
    // address.
    QVERIFY(commitTransaction(
        m_device.get(),
        {{"deviceData",
          QVariantMap{{"transaction", QVariantMap{{"state", "Pending"}}},
                      {"children", QVariantMap{{"messages", QVariantMap{{"transaction",
                                                                         QVariantMap{{"state", "Pending"},
                                                                                     {"value", list}}}}}}}}}}));
    QTRY_COMPARE_WITH_TIMEOUT(propertyState(m_device.get(), QStringLiteral("Alarm_Action")), state, 10000);
    int actionWrites = 0;
    for (const auto &request : (*m_sim)->requests()) {
        // Function code 16 writes several registers, and its data begins with the start address,
        // high byte first: 0x001c is register 28.
        if (request.functionCode == 16 && request.data.left(2) == QByteArray::fromHex("001c"))
            ++actionWrites;
    }
    // A confirmation that fails must be turned down before anything is written; one that succeeds
    // writes exactly once.
    QCOMPARE(actionWrites, state == QLatin1String("Success") ? 1 : 0);
    const QString messageState = MappingHelper::subTree(transactionTree(m_device.get()),
                                                        QStringLiteral("deviceData.children.messages.transaction"))
                                     .value(QStringLiteral("state"))
                                     .toString();
    // The messages item has to end in the same state as the Alarm_Action property, so whoever sent
    // the confirmation sees the result where it was placed.
    QCOMPARE(messageState, state);
}

// Provides an application object with an event loop but no GUI, which the timers, queued signals
// and waits of these tests need.
QTEST_GUILESS_MAIN(TestDeviceConnectorModbus)
#include "tst_deviceconnectormodbus.moc"
