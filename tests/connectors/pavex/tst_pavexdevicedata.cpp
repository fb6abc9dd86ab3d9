/*
 * Checks how a Pavex record becomes device data, first on plain maps and then on a running device.
 * One builder makes the nested patch for a single value, another the meta tree that declares the
 * items, and a writer stores a record's values and calls back when it is done. The tree must not
 * depend on the contents of the record, while the stored values must. Answers from the device are
 * asynchronous, so the tests wait for callbacks, and run the event loop a little longer where a
 * callback must not come.
 */
#include "pavexdevicefixture.h"
#include "systemhelper.h"

#include <QDateTime>

using namespace PavexDeviceFixture;

// The Pavex builders against a real device: the meta tree they declare and
// the values they write.
class TestPavexDeviceData : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void valuePatchNestsOneNodePerLevel();
    void metaTreeIsTheSameForEveryRecord();
    void nullDeviceGivesNothing();
    void recordValuesReachTheDevice_data();
    void recordValuesReachTheDevice();
};

void TestPavexDeviceData::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
}

void TestPavexDeviceData::valuePatchNestsOneNodePerLevel()
{
    // The result nests deviceData, info and sn, with a "children" map between one level and the
    // next. The number 1234 is the "value" of the innermost node.
    const QVariantMap patch = pavexValuePatch("info_sn", "sn", 1234);
    QCOMPARE(patch.keys(), QStringList("deviceData"));
    const QVariantMap info = MappingHelper::subTree(patch, "deviceData.children.info");
    QCOMPARE(MappingHelper::subTree(info, "children").keys(), QStringList("sn"));
    QCOMPARE(MappingHelper::subTree(info, "children.sn").value("value"), QVariant(1234));
    // The last node may lack "children" or have it empty; both count as a leaf.
    QVERIFY(!MappingHelper::subTree(info, "children.sn").contains("children")
            || MappingHelper::subTree(info, "children.sn.children").isEmpty());
}

void TestPavexDeviceData::metaTreeIsTheSameForEveryRecord()
{
    auto first = startDevice();
    auto second = startDevice();
    QVERIFY(first && second);
    // One record with contents and one without: items such as the syslog address have to be
    // declared even if a record has no value for them.
    PavexInformation record;
    record.name = "Autoclave";
    record.additionalValues = {{"syslog", "10.0.0.9"}};
    QVariantMap a = pavexDeviceMeta(first.get(), record);
    QVariantMap b = pavexDeviceMeta(second.get(), PavexInformation());
    QCOMPARE(MappingHelper::valueOf(a.value("deviceData").toMap(), "id").toString(),
             first->uuid().toString(QUuid::WithBraces));
    // The id is the device's own uuid, the one part in which the two trees may differ. It is
    // blanked in both so that the rest can be compared as a whole.
    a = MappingHelper::setValue(a, "deviceData.id", QString());
    b = MappingHelper::setValue(b, "deviceData.id", QString());
    QCOMPARE(a, b);

    // The port is a number item, the other leaves value items.
    const QString settings = "deviceData.children.settings.children.syslog.children.";
    QCOMPARE(MappingHelper::subTree(a, settings + "port").value("type").toString(), QString("NumberDeviceData"));
    QCOMPARE(MappingHelper::subTree(a, settings + "addr").value("type").toString(), QString("ValueDeviceData"));

    // Declared on a device, every item is there.
    Device *dev = first.get();
    // The builder returns a map and leaves the device alone. Setting the tree and reading it back
    // shows that the device accepts it, and the read has to wait until the setting is done.
    QVERIFY(awaitDone([&](QObject *c, AbstractDevice::Done f) { dev->setMetaTree(pavexDeviceMeta(dev, {}), c, f); }));
    const QVariantMap meta =
        awaitAnswer<QVariantMap>([dev](QObject *c, AbstractDevice::TreeCallback cb) { dev->metaTree(c, cb); });
    // Checks just that the items exist. A path that is not there gives an empty map, and path is
    // also the failure message, so a failure names the missing item.
    for (const char *path : {"internal.children.pavex.children.mac", "internal.children.pavex.children.ip",
                             "info.children.sn", "info.children.ref", "info.children.name",
                             "dashboard.children.connector.children.lastDiscovery",
                             "dashboard.children.connector.children.discoveredBy",
                             "settings.children.syslog.children.addr", "settings.children.syslog.children.port",
                             "settings.children.network.children.ip", "settings.children.network.children.dhcp",
                             "settings.children.network.children.netmask", "settings.children.network.children.gateway",
                             "settings.children.network.children.location"})
        QVERIFY2(!MappingHelper::subTree(meta, QStringLiteral("deviceData.children.") + path).isEmpty(), path);
}

void TestPavexDeviceData::nullDeviceGivesNothing()
{
    QVERIFY(pavexDeviceMeta(nullptr, PavexInformation()).isEmpty());
    bool called = false;
    writePavexInformation(nullptr, PavexInformation(), [&] { called = true; });
    // Lets the event loop run for a moment, since a callback that was merely queued would
    // otherwise go unnoticed.
    QTest::qWait(20);
    QVERIFY(!called);
}

void TestPavexDeviceData::recordValuesReachTheDevice_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariantMap>("additional");
    // In the two syslog columns a null QVariant means that the item must have no value on the
    // device, which is not the same as an empty text.
    QTest::addColumn<QVariant>("syslogAddr");
    QTest::addColumn<QVariant>("syslogPort");
    QTest::newRow("no syslog") << "Autoclave" << QVariantMap() << QVariant() << QVariant();
    // Empty texts count as not given, so this row expects the same null values as the row without
    // the keys.
    QTest::newRow("empty syslog") << "Autoclave" << QVariantMap{{"syslog", ""}, {"syslog_port", ""}} << QVariant()
                                  << QVariant();
    QTest::newRow("syslog target") << "Autoclave" << QVariantMap{{"syslog", "10.0.0.9"}, {"syslog_port", "514"}}
                                   << QVariant("10.0.0.9") << QVariant("514");
    QTest::newRow("empty name") << "" << QVariantMap() << QVariant() << QVariant();
}

void TestPavexDeviceData::recordValuesReachTheDevice()
{
    QFETCH(QString, name);
    QFETCH(QVariantMap, additional);
    QFETCH(QVariant, syslogAddr);
    QFETCH(QVariant, syslogPort);
    // Started with an empty hardware address, so the one read back below has to come from the
    // record.
    auto device = startPavexDevice(QString());
    QVERIFY(device);
    Device *dev = device.get();

    PavexInformation record;
    record.hardwareAddress = "00:11:22:33:44:55";
    record.ipAddress = "192.0.2.2";
    record.sn = "SN0001";
    record.ref = "REF100";
    record.name = name;
    record.additionalValues = additional;
    // Taken before the write. Together with the time read after it, it encloses lastDiscovery,
    // which therefore has to be in milliseconds since the epoch and taken during the write.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    int calls = 0;
    writePavexInformation(dev, record, [&] { ++calls; });
    // The values may be read only once the callback has come, as the write is still under way
    // until then.
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);

    QCOMPARE(valueOf(dev, "internal.pavex.mac"), QVariant("00:11:22:33:44:55"));
    QCOMPARE(valueOf(dev, "internal.pavex.ip"), QVariant("192.0.2.2"));
    QCOMPARE(valueOf(dev, "info.sn"), QVariant("SN0001"));
    QCOMPARE(valueOf(dev, "info.ref"), QVariant("REF100"));
    // Compared as text, so for the row with the empty name both an empty text and no value at all
    // are accepted.
    QCOMPARE(valueOf(dev, "info.name").toString(), name);
    const qint64 stamp = valueOf(dev, "dashboard.connector.lastDiscovery").toLongLong();
    QVERIFY(stamp >= before && stamp <= QDateTime::currentMSecsSinceEpoch());
    QCOMPARE(valueOf(dev, "dashboard.connector.discoveredBy").toString(), SystemHelper::machineId());
    const QVariant addr = valueOf(dev, "settings.syslog.addr");
    const QVariant port = valueOf(dev, "settings.syslog.port");
    // Null is compared separately because toString() turns a null value into an empty text, which
    // would hide the difference. The texts are compared only where the row expects a target.
    QCOMPARE(addr.isNull(), syslogAddr.isNull());
    QCOMPARE(port.isNull(), syslogPort.isNull());
    if (!syslogAddr.isNull()) {
        QCOMPARE(addr.toString(), syslogAddr.toString());
        QCOMPARE(port.toString(), syslogPort.toString());
    }
    // Gives a second call of the callback time to arrive: it has to come exactly once for one
    // write.
    QTest::qWait(20);
    QCOMPARE(calls, 1);
}

QTEST_GUILESS_MAIN(TestPavexDeviceData)
#include "tst_pavexdevicedata.moc"
