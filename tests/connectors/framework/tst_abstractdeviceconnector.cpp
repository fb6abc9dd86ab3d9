/*
 * Exercises the connector registry and the base connector class with small local connector
 * classes. Static registration objects fill a process-wide registry before main() runs; the tests
 * then ask createConnectors() for type numbers and inspect what comes back. Other tests drive a
 * single connector and watch its signals, its private part and its link to a device. Qt Test runs
 * the private slots in declaration order, and one of them changes a registration for the rest of
 * the run, so later tests must not rely on ReRegisteredConnector's first type number.
 */
#include "starteddevice.h"
#include "abstractdeviceconnector.h"
#include "abstractdeviceconnector_p.h"

#include "device.h"
#include "systemhelper.h"

#include <QtTest>

#include <algorithm>
#include <memory>

// Connector classes of this test program; they register themselves before
// main() exactly as the protocol connectors do.
#define ZVX_TEST_CONNECTOR(Name)                                                           \
    class Name : public AbstractDeviceConnector                                            \
    {                                                                                      \
        Q_OBJECT                                                                           \
    public:                                                                                \
        Q_INVOKABLE explicit Name(QObject *parent)                                         \
            : AbstractDeviceConnector(*new AbstractDeviceConnectorPrivate(this), parent)   \
        {                                                                                  \
        }                                                                                  \
        using AbstractDeviceConnector::updateConnectionState;                              \
    public slots:                                                                          \
        void connect() override { updateConnectionState(Types::Connected); }               \
        void disconnect() override { updateConnectionState(Types::Disconnected); }         \
    };

// The four classes differ in nothing but their name, and so in their static meta-object, which is
// what a type is registered for. The using declaration in the macro makes updateConnectionState()
// callable from the tests, so they can push states that connect() and disconnect() do not produce,
// such as ConnectionError.
ZVX_TEST_CONNECTOR(PavexTestConnector)
ZVX_TEST_CONNECTOR(ModbusTestConnector)
ZVX_TEST_CONNECTOR(ArdenixTestConnector)
ZVX_TEST_CONNECTOR(ReRegisteredConnector)

// Registered, but without an invokable constructor.
class ConstructorlessConnector : public AbstractDeviceConnector
{
    Q_OBJECT
public:
    explicit ConstructorlessConnector(QObject *parent)
        : AbstractDeviceConnector(*new AbstractDeviceConnectorPrivate(this), parent)
    {
    }
public slots:
    void connect() override {}
    void disconnect() override {}
};

// Registered, creatable, but no connector.
class NotAConnector : public QObject
{
    Q_OBJECT
public:
    // Invokable with a QObject parent, so creation through the meta-object succeeds and the class
    // is rejected only afterwards, because the result is no AbstractDeviceConnector.
    Q_INVOKABLE explicit NotAConnector(QObject *parent) : QObject(parent) {}
};

namespace {
// These numbers must differ from each other and from the 0, 1, 2, 3 and 6 that the tests request;
// a clash would let a request for one type create a connector of another class.
constexpr int kConstructorlessType = 40;
constexpr int kNotAConnectorType = 41;
constexpr int kReRegisteredFirst = 42;
constexpr int kReRegisteredSecond = 43;

// A registration takes a function returning the type, not the type itself, so each class needs a
// plain function whose address can be passed.
int pavexType() { return Types::Pavex; }
int modbusType() { return Types::Modbus; }
int ardenixType() { return Types::AX50; }
int constructorlessType() { return kConstructorlessType; }
int notAConnectorType() { return kNotAConnectorType; }
int reRegisteredFirst() { return kReRegisteredFirst; }
int reRegisteredSecond() { return kReRegisteredSecond; }

const ConnectorRegistration<PavexTestConnector> pavexRegistration(pavexType);
const ConnectorRegistration<ModbusTestConnector> modbusRegistration(modbusType);
const ConnectorRegistration<ArdenixTestConnector> ardenixRegistration(ardenixType);
const ConnectorRegistration<ConstructorlessConnector> constructorlessRegistration(constructorlessType);
const ConnectorRegistration<NotAConnector> notAConnectorRegistration(notAConnectorType);
// Starts under 42; reRegistrationReplaces() moves the class to 43 and does not move it back.
const ConnectorRegistration<ReRegisteredConnector> reRegisteredRegistration(reRegisteredFirst);

// Casts plain integers so that tests can also ask for numbers without a matching class, such as 1,
// 3 or -1.
QList<Types::DeviceConnectorType> typeList(const QList<int> &values)
{
    QList<Types::DeviceConnectorType> types;
    for (int value : values)
        types.append(static_cast<Types::DeviceConnectorType>(value));
    return types;
}

QStringList classNames(const QList<AbstractDeviceConnector *> &connectors)
{
    QStringList names;
    for (const auto *connector : connectors)
        names.append(QString::fromLatin1(connector->metaObject()->className()));
    return names;
}
} // namespace

class TestAbstractDeviceConnector : public QObject
{
    Q_OBJECT

private slots:
    void createConnectors_data();
    void createConnectors();
    void createdInRegistryOrder();
    void skipsUncreatableClasses();
    void connectorTypeOfUnregisteredClass();
    void reRegistrationReplaces();
    void stateChangesAreSignalledOnce();
    void stateTravelsQueued();
    void baseInitEmitsAtOnce();
    void privatePartIsChildOfConnector();
    void deviceLinkClearedWhenDeviceIsDestroyed();
};

void TestAbstractDeviceConnector::createConnectors_data()
{
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<QStringList>("expected");

    // Asking for type 2 twice must still give one connector: the request acts as a set, not as a
    // count.
    QTest::newRow("modbus twice") << QList<int>{2, 2} << QStringList{"ModbusTestConnector"};
    QTest::newRow("types without class") << QList<int>{1, 3} << QStringList{};
    QTest::newRow("nothing asked") << QList<int>{} << QStringList{};
    QTest::newRow("pavex and ardenix") << QList<int>{6, 0}
                                       << QStringList{"PavexTestConnector", "ArdenixTestConnector"};
}

void TestAbstractDeviceConnector::createConnectors()
{
    QFETCH(QList<int>, types);
    QFETCH(QStringList, expected);

    QObject parent;
    const auto connectors = AbstractDeviceConnector::createConnectors(typeList(types), nullptr, &parent);
    QStringList names = classNames(connectors);
    // Creation order follows the registry, not the request, so both lists are sorted before they
    // are compared.
    names.sort();
    expected.sort();
    QCOMPARE(names, expected);
    for (auto *connector : connectors) {
        QCOMPARE(connector->parent(), &parent);
        QCOMPARE(connector->connectionState(), Types::Disconnected);
        QVERIFY(types.contains(AbstractDeviceConnector::connectorType(connector)));
    }
}

// Requests 6, 2, 0 and expects the result ordered by meta-object address. Those addresses can
// change from build to build, so the test checks for sortedness and not for a fixed list of names.
void TestAbstractDeviceConnector::createdInRegistryOrder()
{
    QObject parent;
    const auto connectors = AbstractDeviceConnector::createConnectors(typeList({6, 2, 0}), nullptr, &parent);
    QCOMPARE(connectors.size(), 3);
    QList<const QMetaObject *> metaObjects;
    for (const auto *connector : connectors)
        metaObjects.append(connector->metaObject());
    // std::less gives a total order over pointers to unrelated objects, which the built-in
    // operator does not guarantee.
    QVERIFY(std::is_sorted(metaObjects.cbegin(), metaObjects.cend(), std::less<const QMetaObject *>()));
}

void TestAbstractDeviceConnector::skipsUncreatableClasses()
{
    QObject parent;
    const auto connectors = AbstractDeviceConnector::createConnectors(
        typeList({kConstructorlessType, kNotAConnectorType}), nullptr, &parent);
    QVERIFY(connectors.isEmpty());
    // The instance that is no connector is not returned; it stays with parent.
    QCOMPARE(parent.findChildren<NotAConnector *>().size(), 1);
    QVERIFY(parent.findChildren<ConstructorlessConnector *>().isEmpty());
}

void TestAbstractDeviceConnector::connectorTypeOfUnregisteredClass()
{
    QObject plain;
    // Has to come before the lookup that prints the warning; Qt Test also fails the test if the
    // announced message does not appear.
    QTest::ignoreMessage(QtWarningMsg, "No connector type registered for QObject");
    QCOMPARE(AbstractDeviceConnector::connectorType(&plain), -1);
    // The lookup must not enter anything into the registry.
    QObject parent;
    QVERIFY(AbstractDeviceConnector::createConnectors(typeList({-1}), nullptr, &parent).isEmpty());
    QCOMPARE(AbstractDeviceConnector::connectorType(nullptr), -1);
}

void TestAbstractDeviceConnector::reRegistrationReplaces()
{
    QObject parent;
    QCOMPARE(AbstractDeviceConnector::createConnectors(typeList({kReRegisteredFirst}), nullptr, &parent).size(), 1);

    // Uses the same meta-object as the static registration, so the entry is replaced and not
    // added: type 42 then yields nothing and type 43 yields the one connector.
    AbstractDeviceConnector::registerConnector(&ReRegisteredConnector::staticMetaObject, reRegisteredSecond);
    QVERIFY(AbstractDeviceConnector::createConnectors(typeList({kReRegisteredFirst}), nullptr, &parent).isEmpty());
    const auto connectors =
        AbstractDeviceConnector::createConnectors(typeList({kReRegisteredSecond}), nullptr, &parent);
    QCOMPARE(classNames(connectors), QStringList{"ReRegisteredConnector"});
    QCOMPARE(AbstractDeviceConnector::connectorType(connectors.first()), kReRegisteredSecond);
}

void TestAbstractDeviceConnector::stateChangesAreSignalledOnce()
{
    ModbusTestConnector connector(nullptr);
    QSignalSpy spy(&connector, &AbstractDeviceConnector::connectionStateChanged);

    // A new connector is already Disconnected, so setting that state again emits nothing.
    connector.updateConnectionState(Types::Disconnected);
    QCOMPARE(spy.size(), 0);

    const QList<Types::DeviceConnectionState> sequence{Types::Connecting, Types::Connecting, Types::Connected,
                                                       Types::ConnectionError, Types::ConnectionError,
                                                       Types::Disconnected};
    for (auto state : sequence)
        connector.updateConnectionState(state);

    QList<Types::DeviceConnectionState> recorded;
    for (const auto &arguments : spy)
        recorded.append(arguments.first().value<Types::DeviceConnectionState>());
    QCOMPARE(recorded, (QList<Types::DeviceConnectionState>{Types::Connecting, Types::Connected,
                                                            Types::ConnectionError, Types::Disconnected}));
    QCOMPARE(connector.connectionState(), Types::Disconnected);

    connector.connect();
    QCOMPARE(connector.connectionState(), Types::Connected);
    connector.disconnect();
    QCOMPARE(connector.connectionState(), Types::Disconnected);
    // The sequence holds six updates, two of which repeat the state before them, so it gives four
    // signals; connect() and disconnect() add one each.
    QCOMPARE(spy.size(), 6);
}

void TestAbstractDeviceConnector::stateTravelsQueued()
{
    // A queued connection copies its arguments by meta-type. This also checks that the enum can be
    // found by its qualified name.
    QCOMPARE(QMetaType::fromName("Types::DeviceConnectionState"), QMetaType::fromType<Types::DeviceConnectionState>());

    // A receiver in another thread gets the state through a queued connection.
    ModbusTestConnector connector(nullptr);
    QThread thread;
    QObject receiver;
    receiver.moveToThread(&thread);
    thread.start();
    // Written in the worker thread and read here, hence atomic; -1 stands for nothing received
    // yet.
    QAtomicInt received(-1);
    QObject::connect(&connector, &AbstractDeviceConnector::connectionStateChanged, &receiver,
                     [&received](Types::DeviceConnectionState state) { received = state; }, Qt::QueuedConnection);
    connector.updateConnectionState(Types::ConnectionError);
    QTRY_COMPARE_WITH_TIMEOUT(received.loadRelaxed(), int(Types::ConnectionError), 5000);
    // The thread must have finished before receiver and thread go out of scope, since destroying a
    // running QThread ends the program.
    thread.quit();
    thread.wait();
}

void TestAbstractDeviceConnector::baseInitEmitsAtOnce()
{
    PavexTestConnector connector(nullptr);
    QSignalSpy spy(&connector, &AbstractDeviceConnector::initialized);
    // No event loop runs between init() and the check, so the signal has to be emitted inside the
    // call.
    connector.init();
    QCOMPARE(spy.size(), 1);
}

void TestAbstractDeviceConnector::privatePartIsChildOfConnector()
{
    QPointer<AbstractDeviceConnectorPrivate> privatePart;
    {
        auto *dd = new AbstractDeviceConnectorPrivate(nullptr);
        QVERIFY(!dd->parent());
        QCOMPARE(dd->connectionState, Types::Disconnected);
        QVERIFY(dd->device.isNull());
        PavexTestConnector connector(nullptr);
        // Found through the QObject tree, which proves the parent link; the QPointer turns null
        // when the connector deletes its children at the end of the block.
        privatePart = connector.findChild<AbstractDeviceConnectorPrivate *>();
        QVERIFY(privatePart);
        QCOMPARE(privatePart->q_ptr, &connector);
        delete dd;
    }
    QVERIFY(privatePart.isNull());
}

void TestAbstractDeviceConnector::deviceLinkClearedWhenDeviceIsDestroyed()
{
    SystemHelper::initConfigurationBasePath();
    auto device = TestSupport::startedDevice();
    QVERIFY(device);

    QObject parent;
    const auto connectors = AbstractDeviceConnector::createConnectors(typeList({0, 6}), device.get(), &parent);
    QCOMPARE(connectors.size(), 2);
    // The connectors belong to parent, not to the device, so they must outlive it. These guards
    // would be null if deleting the device had taken the connectors along, which is checked before
    // device() is called on them.
    QList<QPointer<AbstractDeviceConnector>> guarded;
    for (auto *connector : connectors) {
        QCOMPARE(connector->device().data(), device.get());
        QCOMPARE(connector->parent(), &parent);
        guarded.append(connector);
    }

    device.reset();
    for (const auto &connector : guarded) {
        QVERIFY(connector);
        QVERIFY(connector->device().isNull());
    }
}

QTEST_GUILESS_MAIN(TestAbstractDeviceConnector)
#include "tst_abstractdeviceconnector.moc"
