/*
 * Tests that creating a device is asynchronous: createDevice() returns first, and the created
 * signal later hands over a Device with its serial. The tests therefore spy on the signal before
 * asking for the device, then run the event loop until it arrives. Until that moment the device is
 * a child of its creator; afterwards it has no parent and the receiver must delete it. The two
 * path helpers read the nested maps in which the default and the live meta trees are returned.
 */
#include "devicecreator.h"
#include "systemhelper.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// A missing key ends in an invalid QVariant: toMap() on a value that is no map gives an empty map,
// so a wrong path reads as empty text in a comparison.
QVariant at(const QVariantMap &tree, const QStringList &path)
{
    QVariant node = tree;
    for (const QString &key : path)
        node = node.toMap().value(key);
    return node;
}

// QVariantMap keeps its keys sorted, so the expected lists must be written in alphabetical order.
QStringList childrenOf(const QVariantMap &tree, const QStringList &path)
{
    return at(tree, path + QStringList{QStringLiteral("children")}).toMap().keys();
}

} // namespace

class TestDeviceCreator : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this once before the other slots, so the base path is set before the first
    // creator exists.
    void initTestCase();
    void defaultMetaTree();
    void createdDeviceHoldsIdentity();
    void twoDevicesTwoUuids();
    void creatorDeletedBeforeCreatedTakesItsDevice();
};

void TestDeviceCreator::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
}

void TestDeviceCreator::defaultMetaTree()
{
    const QVariantMap tree = defaultDeviceMetaTree();
    // Two calls must agree, so the default tree can hold nothing that differs per call, such as a
    // fresh uuid.
    QCOMPARE(tree, defaultDeviceMetaTree());
    QCOMPARE(tree.keys(), QStringList{QStringLiteral("deviceData")});
    QCOMPARE(childrenOf(tree, {"deviceData"}),
             (QStringList{"dashboard", "info", "maintenance", "messages", "properties", "settings"}));
    QCOMPARE(childrenOf(tree, {"deviceData", "children", "dashboard"}), QStringList{"connector"});
    QCOMPARE(childrenOf(tree, {"deviceData", "children", "dashboard", "children", "connector"}),
             (QStringList{"discoveredBy", "lastDiscovery"}));
    QCOMPARE(at(tree, {"deviceData", "children", "messages", "type"}).toString(), QStringLiteral("MessageDeviceData"));
    QCOMPARE(at(tree, {"deviceData", "children", "settings", "type"}).toString(), QStringLiteral("GroupDeviceData"));
    QCOMPARE(at(tree, {"deviceData", "children", "dashboard", "children", "connector", "children", "lastDiscovery", "type"})
                 .toString(),
             QStringLiteral("ValueDeviceData"));
}

void TestDeviceCreator::createdDeviceHoldsIdentity()
{
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.createDevice(DeviceCreator::Serial(QStringLiteral("SN-1")), DeviceCreator::Ref(QStringLiteral("REF-7")),
                         DeviceCreator::Name(QStringLiteral("Autoclave")), QStringLiteral("LumoSoft"));
    // wait() only notices emissions made while it runs, so this also relies on created not being
    // emitted inside createDevice().
    QVERIFY(created.wait(10000));
    QCOMPARE(created.size(), 1);
    // The signal carries a bare pointer, and the device has no parent by then, so the test takes
    // ownership here.
    std::unique_ptr<Device> device(created.first().at(0).value<Device *>());
    QVERIFY(device);
    QCOMPARE(created.first().at(1).toString(), QStringLiteral("SN-1"));
    QVERIFY(!device->parent());
    const QString uuid = device->uuid().toString(QUuid::WithBraces);
    QCOMPARE(device->objectName(), QStringLiteral("Device %1, Autoclave, LumoSoft").arg(uuid));

    QVariantMap meta;
    bool metaRead = false;
    QObject context;
    device->metaTree(&context, [&](const QVariantMap &tree) {
        meta = tree;
        metaRead = true;
    });
    // The tree arrives through the callback, which writes to locals of this function; the event
    // loop has to run until it has been called.
    QVERIFY(QTest::qWaitFor([&] { return metaRead; }, 60000));
    QCOMPARE(at(meta, {"deviceData", "id"}).toString(), uuid);
    QCOMPARE(childrenOf(meta, {"deviceData"}),
             (QStringList{"dashboard", "info", "maintenance", "messages", "properties", "settings"}));
    QCOMPARE(childrenOf(meta, {"deviceData", "children", "info"}), (QStringList{"name", "ref", "sn"}));
    QCOMPARE(childrenOf(meta, {"deviceData", "children", "dashboard", "children", "connector"}),
             (QStringList{"discoveredBy", "lastDiscovery"}));

    QCOMPARE(device->value(QStringLiteral("info.sn")).toString(), QStringLiteral("SN-1"));
    QCOMPARE(device->value(QStringLiteral("info.ref")).toString(), QStringLiteral("REF-7"));
    QCOMPARE(device->value(QStringLiteral("info.name")).toString(), QStringLiteral("Autoclave"));
}

void TestDeviceCreator::twoDevicesTwoUuids()
{
    DeviceCreator first;
    DeviceCreator second;
    QSignalSpy firstCreated(&first, &DeviceCreator::created);
    QSignalSpy secondCreated(&second, &DeviceCreator::created);
    first.createDevice(DeviceCreator::Serial(QStringLiteral("A")), DeviceCreator::Ref(QStringLiteral("R")),
                       DeviceCreator::Name(QStringLiteral("N")), QStringLiteral("UPnP"));
    second.createDevice(DeviceCreator::Serial(QString()), DeviceCreator::Ref(QString()),
                        DeviceCreator::Name(QString()), QStringLiteral("UPnP"));
    // Either creator may finish first, so both counts are polled instead of waiting on one spy
    // after the other.
    QTRY_VERIFY_WITH_TIMEOUT(firstCreated.size() == 1 && secondCreated.size() == 1, 10000);
    std::unique_ptr<Device> a(firstCreated.first().at(0).value<Device *>());
    std::unique_ptr<Device> b(secondCreated.first().at(0).value<Device *>());
    QVERIFY(a->uuid() != b->uuid());
    // An empty serial is not refused.
    QCOMPARE(secondCreated.first().at(1).toString(), QString());
}

void TestDeviceCreator::creatorDeletedBeforeCreatedTakesItsDevice()
{
    auto *creator = new DeviceCreator;
    QSignalSpy created(creator, &DeviceCreator::created);
    creator->createDevice(DeviceCreator::Serial(QStringLiteral("SN-2")), DeviceCreator::Ref(QStringLiteral("R")),
                          DeviceCreator::Name(QStringLiteral("N")), QStringLiteral("UPnP"));
    // The device already exists as a child before created is emitted. QPointer turns null when the
    // device is deleted, which makes its end visible below.
    QPointer<Device> device = creator->findChild<Device *>();
    QVERIFY(device);
    // Shut down while the device starts: its worker thread ends with it.
    delete creator;
    QVERIFY(device.isNull());
    // Events still queued get time to run, so a late created would be counted.
    QTest::qWait(200);
    QCOMPARE(created.size(), 0);
}

QTEST_GUILESS_MAIN(TestDeviceCreator)
#include "tst_devicecreator.moc"
