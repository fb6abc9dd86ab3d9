/*
 * Checks that meta types, resources, storage providers and device connectors are already
 * registered when main() starts. The hand-written main() takes a snapshot into g_atStart before it
 * creates the application object, and the first three tests only compare that snapshot. The last
 * test needs the application's event loop, because it sends registered types through queued calls.
 */
#include "abstractdeviceconnector.h"
#include "device.h"
#include "devicemanager.h"
#include "storageprovider.h"

#include <QFile>
#include <QMetaType>
#include <QTest>

namespace {

// What was registered when main() began, before any Qt object existed.
struct AtMainStart
{
    // The missing names are kept instead of a flag, so a failed comparison shows which ones they
    // are.
    QStringList missingMetaTypes;
    QStringList missingResources;
    QList<int> storageTypes;
    QList<int> connectorTypes;
};
AtMainStart g_atStart;

// The lookup is by text, so each name must be spelled exactly as it was registered, including the
// "*" of pointer types.
const char *const kMetaTypes[] = {
    "Types::DeviceConnectionState", "deviceCallback", "deviceCountCallback", "DeviceData::Branch",
    "DeviceData::Tree", "DeviceDataModSet", "Device*", "DeviceData*", "MessageDeviceData*", "ReportDeviceData*",
    "GroupDeviceData*", "GroupToggleDeviceData*", "NumberDeviceData*", "OptionDeviceData*", "ParameterDeviceData*",
    "ValueDeviceData*", "PropertyDeviceData*", "TableDeviceData*",
};

const char *const kResources[] = {
    ":/DeviceData/DeviceData.json", ":/DeviceData/NumberDeviceData.json", ":/DeviceData/Tree.json",
    ":/mapping/parameters.json", ":/template/description.xml",
};

void lookAtRegistries()
{
    for (const char *name : kMetaTypes) {
        if (!QMetaType::fromName(name).isValid())
            g_atStart.missingMetaTypes << QString::fromLatin1(name);
    }
    for (const char *path : kResources) {
        if (!QFile::exists(QString::fromLatin1(path)))
            g_atStart.missingResources << QString::fromLatin1(path);
    }
    for (auto type : {Types::Unqlite, Types::Volatile, Types::Sql}) {
        std::unique_ptr<StorageProvider> store(
            StorageProvider::createStorageProvider(type, QStringLiteral("registration-check")));
        // A type without a registered provider gives null and is left out of the list.
        if (store)
            g_atStart.storageTypes << int(type);
    }
    QObject parent;
    // Types 1 and 3 are requested on purpose, so that their absence from the result can be
    // checked.
    const auto connectors = AbstractDeviceConnector::createConnectors(
        {Types::Pavex, Types::Modbus, Types::Upnp, Types::LumoSoft, Types::AX50,
         static_cast<Types::DeviceConnectorType>(1), static_cast<Types::DeviceConnectorType>(3)},
        nullptr, &parent);
    for (auto *connector : connectors)
        g_atStart.connectorTypes << AbstractDeviceConnector::connectorType(connector);
    std::sort(g_atStart.connectorTypes.begin(), g_atStart.connectorTypes.end());
}

} // namespace

class Receiver : public QObject
{
    Q_OBJECT
public:
    // Starts at a value other than the one sent, so a change proves delivery.
    Types::DeviceConnectionState state = Types::Disconnected;
    Device *device = nullptr;

public Q_SLOTS:
    void takeState(Types::DeviceConnectionState s) { state = s; }
    void takeDevice(Device *d) { device = d; }
    void takeCallback(deviceCallback callback) { callback(device); }
};

// The registries that the connector fills during static initialisation,
// looked at from the first line of main().
class TestStartupRegistrations : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void metaTypesAndResources();
    void storesByType();
    void connectorsByType();
    void queuedCallsCarryTheRegisteredTypes();
};

void TestStartupRegistrations::metaTypesAndResources()
{
    QCOMPARE(g_atStart.missingMetaTypes, QStringList());
    QCOMPARE(g_atStart.missingResources, QStringList());
}

void TestStartupRegistrations::storesByType()
{
    // The order is that of the loop: Unqlite 0, Volatile 1, Sql 2. Without a Volatile provider the
    // list would be 0, 2.
    QCOMPARE(g_atStart.storageTypes, (QList<int>{0, 1, 2}));
}

void TestStartupRegistrations::connectorsByType()
{
    // The classes of the protocols that are part of this build; types 1 and 3
    // never have one.
    QVERIFY(g_atStart.connectorTypes.contains(Types::Pavex));
    QVERIFY(g_atStart.connectorTypes.contains(Types::Upnp));
    QVERIFY(g_atStart.connectorTypes.contains(Types::LumoSoft));
    QVERIFY(!g_atStart.connectorTypes.contains(1));
    QVERIFY(!g_atStart.connectorTypes.contains(3));
}

void TestStartupRegistrations::queuedCallsCarryTheRegisteredTypes()
{
    Receiver receiver;
    // Only an address to recognise on arrival. There is no Device behind it, so nothing here may
    // dereference it.
    Device *device = reinterpret_cast<Device *>(&receiver);
    bool called = false;
    // A queued call copies its arguments, which works only for types the meta type system knows;
    // otherwise invokeMethod returns false.
    QVERIFY(QMetaObject::invokeMethod(&receiver, "takeState", Qt::QueuedConnection,
                                      Q_ARG(Types::DeviceConnectionState, Types::Connected)));
    QVERIFY(QMetaObject::invokeMethod(&receiver, "takeDevice", Qt::QueuedConnection, Q_ARG(Device *, device)));
    // The callback holds a reference to the local flag, so the test has to wait for the call
    // before it returns.
    QVERIFY(QMetaObject::invokeMethod(&receiver, "takeCallback", Qt::QueuedConnection,
                                      Q_ARG(deviceCallback, [&called](Device *) { called = true; })));
    QTRY_COMPARE(receiver.state, Types::Connected);
    QTRY_COMPARE(receiver.device, device);
    QTRY_VERIFY(called);
}

int main(int argc, char *argv[])
{
    // Must stay ahead of the application object, or the snapshot would no longer show what static
    // initialisation alone had registered.
    lookAtRegistries();
    QCoreApplication application(argc, argv);
    TestStartupRegistrations test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startupregistrations.moc"
