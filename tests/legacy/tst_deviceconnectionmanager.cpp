/*
 * Checks which connector types DeviceConnectionManager picks for a device reference, and how it
 * creates, initialises, connects, stops and removes connectors. Recording connectors registered
 * for types 2, 3 and 6 write their calls to g_events, while a message handler collects the
 * manager's log lines in g_messages; init() empties both lists before each test. Devices come from
 * createDevice() and belong to the test object, so they normally outlive the managers, which are
 * locals of the tests. connect() does its work later, from the event loop, so the tests wait for a
 * visible result before they check the rest.
 */
#include "abstractdeviceconnector.h"
#include "abstractdeviceconnector_p.h"
#include "device.h"
#include "deviceconnectionmanager.h"
#include "devicecreator.h"
#include "deviceconnectorax50.h"

#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// What the test connectors and the manager's callback did, in order.
QStringList g_events;
QStringList g_messages;
// The handler that was active before capture(); null until initTestCase() has installed the
// latter.
QtMessageHandler g_previous = nullptr;

// Keeps the text of messages in the manager's category and passes on everything but debug output,
// so warnings still reach the test framework's handler while debug lines stay out of the test
// output.
void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Wrapped in a QByteArray so that the names are compared by content, not by pointer.
    if (QByteArray(context.category) == "zvxcon.cm")
        g_messages << text;
    if (type != QtDebugMsg && g_previous)
        g_previous(type, context, text);
}

// The bare number goes into the event strings, so type 6 gives "connect:6"; the tests spell these
// strings out.
QString typeName(int type)
{
    return QString::number(type);
}

// Connectors for the protocols whose real classes are not part of this test:
// they record their calls and move through the states as asked.
class RecordingConnector : public AbstractDeviceConnector
{
    Q_OBJECT
public:
    using AbstractDeviceConnector::AbstractDeviceConnector;

public slots:
    // This name hides QObject::connect in the class and its subclasses, where signal connections
    // have to be written with the QObject:: prefix. The call is recorded before the state changes,
    // so whatever reacts to the new state is logged after it.
    void connect() override
    {
        g_events << QStringLiteral("connect:") + typeName(connectorType(this));
        updateConnectionState(Types::Connected);
    }
    void disconnect() override
    {
        g_events << QStringLiteral("disconnect:") + typeName(connectorType(this));
        updateConnectionState(Types::Disconnected);
    }
    void init() override
    {
        // Recorded before the base runs: if the base reports initialized() at once and the manager
        // connects in response, "init" still stands ahead of "connect".
        g_events << QStringLiteral("init:") + typeName(connectorType(this));
        AbstractDeviceConnector::init();
    }
};

class TestModbusConnector : public RecordingConnector
{
    Q_OBJECT
public:
    // Q_INVOKABLE lets the constructor be called through the meta-object, with only a parent
    // given. The private object gets this before the base is constructed, so its constructor may
    // keep the pointer but not use the connector yet.
    Q_INVOKABLE explicit TestModbusConnector(QObject *parent)
        : RecordingConnector(*new AbstractDeviceConnectorPrivate(this), parent)
    {
    }
};

// Reports initialized() only when the test says so. Registered for type 3,
// which has no connector class of its own.
class TestDelayedConnector : public RecordingConnector
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit TestDelayedConnector(QObject *parent)
        : RecordingConnector(*new AbstractDeviceConnectorPrivate(this), parent)
    {
        // The manager creates the connector, so this is how a test gets hold of it.
        s_last = this;
    }
    // Leaves out the base's init(), so the connector stays uninitialised until a test calls
    // finishInit().
    void init() override { g_events << QStringLiteral("init:3"); }
    void finishInit() { Q_EMIT initialized(); }
    // Becomes null by itself when the connector is deleted. Tests clear it before connecting, so
    // that a non-null value means a new connector was made.
    static inline QPointer<TestDelayedConnector> s_last;
};

class TestAx50Connector : public RecordingConnector
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit TestAx50Connector(QObject *parent)
        : RecordingConnector(*new AbstractDeviceConnectorPrivate(this), parent)
    {
    }
};

int modbusType() { return Types::Modbus; }
int delayedType() { return 3; }
int ax50Type() { return Types::AX50; }

// Namespace-scope objects, set up before main() runs. The language fixes no order between these
// and such objects in other source files, so the real class for type 6 is moved away later, in
// initTestCase().
const ConnectorRegistration<TestModbusConnector> registerModbus(modbusType);
const ConnectorRegistration<TestDelayedConnector> registerDelayed(delayedType);
const ConnectorRegistration<TestAx50Connector> registerAx50(ax50Type);

} // namespace

// Qt Test runs the slots in the order of declaration, with init() before each test function and
// again before each row of selection_data().
class TestDeviceConnectionManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void selection_data();
    void selection();
    void connectorsStartInOrderAndRecordTheirStates();
    void ownDeviceGetsNoConnector();
    void secondConnectAddsOnlyWhatIsMissing();
    void connectorIsConnectedOnlyOnceInitialised();
    void disconnectStopsConnectorsOnce();
    void destroyedDeviceIsForgotten();
    void removeDeletesEveryConnectorOfTheDevice();

private:
    // Returns null if no device arrives in time. The pointer is borrowed: m_devices owns the
    // device.
    Device *createDevice(const QString &reference);
    // Keeps devices until the test object ends, unless a test erases one to delete it early.
    std::vector<std::unique_ptr<Device>> m_devices;
};

void TestDeviceConnectionManager::initTestCase()
{
    // The real Ardenix50 connector speaks HTTP to its device; here a recording
    // stand-in takes type 6, so the real class gets a type nobody asks for.
    AbstractDeviceConnector::registerConnector(&DeviceConnectorAX50::staticMetaObject, [] { return -1; });
    g_previous = qInstallMessageHandler(capture);
    // Without this rule, lines logged at debug level could be filtered out before they reach
    // capture().
    QLoggingCategory::setFilterRules(QStringLiteral("zvxcon.cm.debug=true"));
}

void TestDeviceConnectionManager::init()
{
    g_events.clear();
    g_messages.clear();
}

Device *TestDeviceConnectionManager::createDevice(const QString &reference)
{
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.createDevice(DeviceCreator::Serial(QStringLiteral("SN-") + reference), DeviceCreator::Ref(reference),
                         DeviceCreator::Name(QStringLiteral("Test device")), QStringLiteral("test"));
    // wait() counts only signals emitted after it starts, so this relies on the creator answering
    // from the event loop.
    if (!created.wait(10000))
        return nullptr;
    auto *device = created.first().first().value<Device *>();
    m_devices.emplace_back(device);
    return device;
}

// Each row gives a reference, the types the device already has, and the types still to be created,
// in the order they must be returned.
void TestDeviceConnectionManager::selection_data()
{
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QList<int>>("present");
    QTest::addColumn<QList<int>>("expected");

    const QString ax50 = QStringLiteral("6120000001");
    QTest::newRow("ordinary reference") << "1234567890" << QList<int>{} << QList<int>{0, 2};
    QTest::newRow("no reference") << "" << QList<int>{} << QList<int>{0, 2};
    QTest::newRow("Ardenix50 prefix") << ax50 << QList<int>{} << QList<int>{0, 6};
    QTest::newRow("type 1 prefix stops before Modbus") << "6101000001" << QList<int>{} << QList<int>{0, 1};
    QTest::newRow("type 3 prefix stops before Modbus") << "6130000001" << QList<int>{} << QList<int>{0, 3};
    QTest::newRow("UPnP reference") << "5710400010" << QList<int>{} << QList<int>{4, 5};
    QTest::newRow("UPnP model code") << "S2010X" << QList<int>{} << QList<int>{4, 5};
    QTest::newRow("imaging reference") << "5710100010" << QList<int>{} << QList<int>{5};
    QTest::newRow("imaging article number") << "44105001" << QList<int>{} << QList<int>{5};
    QTest::newRow("imaging model code in the reference list") << "S1010" << QList<int>{} << QList<int>{5};
    // A prefix alone also keeps type 0: this row gives 0 and 5, while the full reference
    // 5710100010 above gives only 5.
    QTest::newRow("imaging prefix only") << "5799999999" << QList<int>{} << QList<int>{0, 5};
    QTest::newRow("imaging model list") << "P3010A" << QList<int>{} << QList<int>{0, 5};
    // In lower case the model code matches no list and is treated as an ordinary reference, giving
    // 0 and 2 where S2010X gives 4 and 5.
    QTest::newRow("lists compare case-sensitively") << "s2010x" << QList<int>{} << QList<int>{0, 2};
    QTest::newRow("present Pavex is skipped") << "1234567890" << QList<int>{0} << QList<int>{2};
    QTest::newRow("everything present") << "1234567890" << QList<int>{0, 2} << QList<int>{};
    // A rule that matches ends the selection even when its type is present:
    // an Ardenix50 or imaging device never gets a Modbus connector.
    QTest::newRow("Ardenix50 present gives no Modbus") << ax50 << QList<int>{6} << QList<int>{0};
    QTest::newRow("Ardenix50 and Pavex present") << ax50 << QList<int>{0, 6} << QList<int>{};
    QTest::newRow("type 1 prefix, Pavex present") << "6101000001" << QList<int>{0} << QList<int>{1};
    QTest::newRow("imaging present gives no Modbus") << "5710100010" << QList<int>{5} << QList<int>{};
    QTest::newRow("UPnP present") << "5710400010" << QList<int>{4} << QList<int>{5};
}

void TestDeviceConnectionManager::selection()
{
    QFETCH(QString, reference);
    QFETCH(QList<int>, present);
    QFETCH(QList<int>, expected);
    QList<int> chosen;
    // The selection is a static function that asks a predicate what is present, so the rules are
    // tested without a device or a manager.
    for (auto type : DeviceConnectionManager::connectorTypes(
             reference, [&](Types::DeviceConnectorType type) { return present.contains(int(type)); }))
        chosen << int(type);
    QCOMPARE(chosen, expected);
}

void TestDeviceConnectionManager::connectorsStartInOrderAndRecordTheirStates()
{
    Device *device = createDevice(QStringLiteral("6120000001"));
    QVERIFY(device);
    DeviceConnectionManager manager(nullptr);
    QList<AbstractDeviceConnector *> seen;
    manager.connect(device, [&](AbstractDeviceConnector *connector) {
        g_events << QStringLiteral("func:") + typeName(AbstractDeviceConnector::connectorType(connector));
        seen << connector;
    });
    QVERIFY(g_events.isEmpty()); // the work waits for the device's answer
    // The state checks below do not wait again: they hold only if both connectors are initialised
    // and connected by the time this wait sees them.
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 10000);

    QList<int> types;
    for (auto *connector : seen)
        types << AbstractDeviceConnector::connectorType(connector);
    // Sorted because the order in which the two types are created is not checked here.
    std::sort(types.begin(), types.end());
    QCOMPARE(types, (QList<int>{Types::Pavex, Types::AX50}));
    for (auto *connector : seen)
        QCOMPARE(connector->connectionState(), Types::Connected);
    QVERIFY(device->hasConnector(Types::Pavex));
    QVERIFY(device->hasConnector(Types::AX50));
    QVERIFY(!device->hasConnector(Types::Modbus));
    // Each test connector is seen by the callback, then initialised, then connected.
    const int func = g_events.indexOf(QStringLiteral("func:6"));
    QVERIFY(func >= 0);
    // Three neighbouring entries are compared, so not even the other connector's callback may come
    // between these steps.
    QCOMPARE(g_events.mid(func, 3), (QStringList{"func:6", "init:6", "connect:6"}));
}

void TestDeviceConnectionManager::ownDeviceGetsNoConnector()
{
    Device *device = createDevice(DeviceConnectionManager::ownDeviceReference());
    QVERIFY(device);
    Device *marker = createDevice(QStringLiteral("1234567890"));
    QVERIFY(marker);
    DeviceConnectionManager manager(nullptr);
    int calls = 0;
    manager.connect(device, [&](AbstractDeviceConnector *) { ++calls; });
    // The answers come in order: once the second device has its connectors,
    // the first one's answer has been handled.
    int markerCalls = 0;
    manager.connect(marker, [&](AbstractDeviceConnector *) { ++markerCalls; });
    QTRY_VERIFY_WITH_TIMEOUT(markerCalls > 0, 10000);
    QCOMPARE(calls, 0);
    QVERIFY(!device->hasConnector(Types::Pavex));
    QVERIFY(!device->hasConnector(Types::Modbus));
    // The manager must not even log a line naming its own device.
    for (const QString &message : std::as_const(g_messages))
        QVERIFY2(!message.contains(device->uuid().toString()), qPrintable(message));
}

void TestDeviceConnectionManager::secondConnectAddsOnlyWhatIsMissing()
{
    Device *device = createDevice(QStringLiteral("1234567890"));
    QVERIFY(device);
    DeviceConnectionManager manager(nullptr);
    int created = 0;
    manager.connect(device, [&](AbstractDeviceConnector *) { ++created; });
    QTRY_VERIFY_WITH_TIMEOUT(device->hasConnector(Types::Modbus) && device->hasConnector(Types::Pavex), 10000);
    QCOMPARE(created, 2);

    manager.connect(device);
    // Spelled exactly as the manager logs it; correcting the spelling only here would make the
    // wait below time out.
    const QString expected = QStringLiteral("is allready connected to all connectors");
    QTRY_VERIFY_WITH_TIMEOUT(!g_messages.filter(expected).isEmpty(), 10000);
    QVERIFY(g_messages.filter(expected).first().contains(device->uuid().toString(QUuid::WithBraces)));
    QCOMPARE(created, 2);
}

void TestDeviceConnectionManager::connectorIsConnectedOnlyOnceInitialised()
{
    // A reference of the type-3 family: a Pavex connector and the delayed one.
    Device *device = createDevice(QStringLiteral("6130000001"));
    QVERIFY(device);
    const auto delayed = static_cast<Types::DeviceConnectorType>(3);
    DeviceConnectionManager manager(nullptr);
    TestDelayedConnector::s_last.clear();
    manager.connect(device);
    QTRY_VERIFY_WITH_TIMEOUT(!TestDelayedConnector::s_last.isNull(), 10000);
    // The whole list is compared: the connector was initialised but not connected. The Pavex
    // connector is not a recording one and adds nothing.
    QTRY_COMPARE(g_events, QStringList{"init:3"});
    QVERIFY(!device->hasConnector(delayed));

    TestDelayedConnector::s_last->finishInit();
    // No wait is needed: the emitted signal has to reach the manager as a direct call, which
    // connects and records the connector before finishInit() returns.
    QCOMPARE(g_events, (QStringList{"init:3", "connect:3"}));
    QVERIFY(device->hasConnector(delayed));
}

void TestDeviceConnectionManager::disconnectStopsConnectorsOnce()
{
    Device *device = createDevice(QStringLiteral("1234567890"));
    QVERIFY(device);
    DeviceConnectionManager manager(nullptr);
    QList<QPointer<AbstractDeviceConnector>> seen;
    manager.connect(device, [&](AbstractDeviceConnector *connector) { seen << connector; });
    QTRY_VERIFY_WITH_TIMEOUT(device->hasConnector(Types::Modbus), 10000);

    manager.disconnect(device);
    QVERIFY(g_events.contains(QStringLiteral("disconnect:2")));
    for (const auto &connector : seen) {
        QVERIFY(connector); // stopped, not deleted
        QCOMPARE(connector->connectionState(), Types::Disconnected);
    }

    g_events.clear();
    manager.disconnect(device);
    QVERIFY(g_events.isEmpty());
    // The log was not cleared between the two calls, so a count of one also shows that the first
    // disconnect did not report this.
    QCOMPARE(g_messages.filter(QStringLiteral("is not connected")).size(), 1);
    QVERIFY(g_messages.filter(QStringLiteral("is not connected")).first().contains(device->uuid().toString()));
}

void TestDeviceConnectionManager::destroyedDeviceIsForgotten()
{
    Device *device = createDevice(QStringLiteral("1234567890"));
    QVERIFY(device);
    DeviceConnectionManager manager(nullptr);
    QList<QPointer<AbstractDeviceConnector>> seen;
    manager.connect(device, [&](AbstractDeviceConnector *connector) { seen << connector; });
    QTRY_VERIFY_WITH_TIMEOUT(device->hasConnector(Types::Modbus), 10000);

    const auto it = std::find_if(m_devices.begin(), m_devices.end(), [&](const auto &d) { return d.get() == device; });
    // From here on the local pointer dangles and must not be used; the connectors are reached
    // through their own QPointers.
    m_devices.erase(it); // deletes the device
    for (const auto &connector : seen) {
        QVERIFY(connector);
        QVERIFY(connector->device().isNull());
    }
}

void TestDeviceConnectionManager::removeDeletesEveryConnectorOfTheDevice()
{
    // The type-3 family: one connector still initialising when the device goes.
    Device *device = createDevice(QStringLiteral("6130000001"));
    Device *other = createDevice(QStringLiteral("1234567890"));
    QVERIFY(device && other);
    DeviceConnectionManager manager(nullptr);
    QList<QPointer<AbstractDeviceConnector>> removed;
    QList<QPointer<AbstractDeviceConnector>> kept;
    TestDelayedConnector::s_last.clear();
    manager.connect(device, [&](AbstractDeviceConnector *connector) { removed << connector; });
    manager.connect(other, [&](AbstractDeviceConnector *connector) { kept << connector; });
    QTRY_VERIFY_WITH_TIMEOUT(!TestDelayedConnector::s_last.isNull() && other->hasConnector(Types::Modbus), 10000);
    // With an empty list the none_of() check below would pass without showing anything.
    QVERIFY(!removed.isEmpty());
    const QPointer<TestDelayedConnector> pending = TestDelayedConnector::s_last;

    manager.remove(device);
    // Waits in the event loop, so connectors deleted later rather than inside remove() are covered
    // too.
    QTRY_VERIFY_WITH_TIMEOUT(std::none_of(removed.cbegin(), removed.cend(), [](const auto &c) { return !c.isNull(); }),
                             5000);
    // The connector that never reported initialized() has to go as well, not just those already
    // connected.
    QVERIFY(pending.isNull());
    for (const auto &connector : kept) {
        QVERIFY(connector);
        QCOMPARE(connector->device().data(), other);
    }
    QVERIFY(other->hasConnector(Types::Modbus));
    // Nothing is left to stop.
    g_events.clear();
    manager.disconnect(device);
    QVERIFY(g_events.isEmpty());
}

// Runs the tests under a QCoreApplication, which provides the event loop the waits need without a
// display. The .moc include that follows is required because the Q_OBJECT classes are defined in a
// source file.
QTEST_GUILESS_MAIN(TestDeviceConnectionManager)
#include "tst_deviceconnectionmanager.moc"
