/*
 * Follows one Pavex record through DeviceCreator to a finished device. The record goes in, the
 * created signal brings back a device pointer and a serial, and the test then reads the meta tree
 * and the stored values from that device. Reading the tree is asynchronous, so a helper runs the
 * event loop until the answer is in and hands it back as a plain return value. The expected texts
 * repeat the literals of the record, so the two have to be changed together.
 */
#include "devicecreator.h"
#include "mappinghelper.h"
#include "pavexinformation.h"
#include "systemhelper.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Names of the nodes directly below path. The nodes of a meta tree lie under a "children" key, so
// "deviceData" is looked up as "deviceData.children". QVariantMap::keys() is sorted, which is why
// the expected lists are alphabetical.
QStringList childrenOf(const QVariantMap &tree, const QString &path)
{
    return MappingHelper::subTree(tree, path + QStringLiteral(".children")).keys();
}

QVariantMap metaTreeOf(Device *device)
{
    QVariantMap result;
    bool answered = false;
    // The callback writes to locals of this function by reference, so it must not run after the
    // return. As context is declared after those locals, it is destroyed before them.
    QObject context;
    device->metaTree(&context, [&](const QVariantMap &tree) {
        result = tree;
        answered = true;
    });
    // Runs the event loop for at most 5 s. After a timeout the returned map is still empty, so the
    // comparisons of the caller fail instead of the test hanging.
    if (!QTest::qWaitFor([&] { return answered; }, 5000))
        qWarning() << "device did not answer";
    return result;
}

PavexInformation record()
{
    PavexInformation info;
    info.hardwareAddress = QStringLiteral("00:11:22:33:44:55");
    info.ipAddress = QStringLiteral("192.0.2.2");
    info.name = QStringLiteral("Autoclave B");
    info.ref = QStringLiteral("REF100");
    info.sn = QStringLiteral("SN0001");
    info.additionalValues = {{QStringLiteral("syslog"), QStringLiteral("192.0.2.9")},
                             {QStringLiteral("syslog_port"), QStringLiteral("514")}};
    return info;
}

} // namespace

// A device made from a Pavex record: default meta template with the Pavex
// items over it, the record's values written, announced with its serial.
class TestDeviceCreatorPavex : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { SystemHelper::initConfigurationBasePath(); }
    void deviceFromRecord();
};

void TestDeviceCreatorPavex::deviceFromRecord()
{
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    // The spy has to be connected before this call. wait() counts an emission that comes while it
    // is waiting, so the test also relies on created not being emitted from within the call.
    creator.createDeviceFromPavexInfo(record());
    QVERIFY(created.wait(10000));
    QCOMPARE(created.size(), 1);
    // The signal carries a raw pointer, and the test takes ownership of it here. That is correct
    // only for a device without a parent, since a parent would delete it a second time.
    std::unique_ptr<Device> device(created.first().at(0).value<Device *>());
    QVERIFY(device);
    QVERIFY(!device->parent());
    QCOMPARE(created.first().at(1).toString(), QStringLiteral("SN0001"));
    const QString uuid = device->uuid().toString(QUuid::WithBraces);
    QCOMPARE(device->objectName(), QStringLiteral("Device %1, Autoclave B, 192.0.2.2").arg(uuid));

    const QVariantMap meta = metaTreeOf(device.get());
    QCOMPARE(MappingHelper::subTree(meta, QStringLiteral("deviceData")).value(QStringLiteral("id")).toString(), uuid);
    // The default template stays; the Pavex items join it.
    QCOMPARE(childrenOf(meta, QStringLiteral("deviceData")),
             (QStringList{"dashboard", "info", "internal", "maintenance", "messages", "properties", "settings"}));
    QCOMPARE(childrenOf(meta, QStringLiteral("deviceData.children.info")), (QStringList{"name", "ref", "sn"}));
    QCOMPARE(childrenOf(meta, QStringLiteral("deviceData.children.internal.children.pavex")),
             (QStringList{"ip", "mac"}));
    QCOMPARE(childrenOf(meta, QStringLiteral("deviceData.children.settings.children.syslog")),
             (QStringList{"addr", "port"}));
    QCOMPARE(MappingHelper::subTree(meta, QStringLiteral("deviceData.children.messages")).value(QStringLiteral("type")).toString(),
             QStringLiteral("MessageDeviceData"));

    const struct
    {
        const char *path;
        QString expected;
    } values[] = {{"info.sn", "SN0001"},
                  {"info.ref", "REF100"},
                  {"info.name", "Autoclave B"},
                  {"internal.pavex.ip", "192.0.2.2"},
                  {"internal.pavex.mac", "00:11:22:33:44:55"},
                  {"settings.syslog.addr", "192.0.2.9"},
                  {"dashboard.connector.discoveredBy", SystemHelper::machineId()}};
    for (const auto &item : values)
        QCOMPARE(device->value(QString::fromLatin1(item.path)).toString(), item.expected);
    // The time of discovery is not known beforehand, so it is enough that one was written: a
    // missing value would convert to 0.
    QVERIFY(device->value(QStringLiteral("dashboard.connector.lastDiscovery")).toLongLong() > 0);
}

// Runs the test with a QCoreApplication, so it needs no display. The .moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDeviceCreatorPavex)
#include "tst_devicecreatorpavex.moc"
