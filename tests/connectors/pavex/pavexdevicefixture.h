/*
 * Gives tests a running device and plain blocking calls around its asynchronous interface.
 * startPavexDevice() sets the meta tree first and writes the Pavex record after it; commit() then
 * puts transactions in, and the reading helpers fetch the outcome. The device calls take a
 * callback, and the helpers wait for it, so a test reads as a straight sequence of steps.
 */
#pragma once

#include "starteddevice.h"
#include "awaitanswer.h"
#include "device.h"
#include "devicedatahelper.h"
#include "mappinghelper.h"
#include "pavexdevicedata.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

// A real device with its worker thread and stores (in the test's own
// PROGRAMDATA) carrying the Pavex items and the network setting items.
namespace PavexDeviceFixture {

// Both paths end in a dot so that an item name can be appended directly, as in NetworkPath + "ip".
inline const QString NetworkPath = QStringLiteral("deviceData.children.settings.children.network.children.");
inline const QString WifiPath = NetworkPath + QStringLiteral("wifi.children.");

// Types are looked up by the plain item name, so one entry for "ip" serves the wired and the wifi
// item alike.
inline QVariantMap networkSettingsMeta()
{
    const QStringList group{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")};
    const QStringList value{QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")};
    QVariantMap types{{"settings", group}, {"network", group}, {"wifi", group}, {"syslog", group}};
    QStringList ids;
    for (const char *item : {"ip", "dhcp", "netmask", "gateway", "location", "description", "mac"}) {
        ids << QStringLiteral("settings_network_%1").arg(QLatin1String(item));
        types.insert(QString::fromLatin1(item), value);
    }
    // No types are added here: the first loop has already entered each of these names.
    for (const char *item : {"ip", "dhcp", "netmask", "gateway", "mac", "location"})
        ids << QStringLiteral("settings_network_wifi_%1").arg(QLatin1String(item));
    return DeviceDataHelper::createTree(QStringLiteral("meta"), ids, types, {});
}

using TestSupport::awaitAnswer;
using TestSupport::awaitDone;

inline std::unique_ptr<Device> startDevice()
{
    return TestSupport::startedDevice();
}

// A running device declared like one that Pavex found, with the network
// items, and (unless mac is null) its record written.
inline std::unique_ptr<Device> startPavexDevice(const QString &mac)
{
    auto device = startDevice();
    if (!device)
        return nullptr;
    Device *dev = device.get();
    const QVariantMap meta
        = DeviceDataHelper::mergeMaps(pavexDeviceMeta(dev, PavexInformation()), networkSettingsMeta());
    if (!awaitDone([&](QObject *context, AbstractDevice::Done finished) { dev->setMetaTree(meta, context, finished); }))
        return nullptr;
    // Only a null string skips the record; an empty but non-null string would still be written.
    if (mac.isNull())
        return device;
    PavexInformation information;
    information.hardwareAddress = mac;
    information.ipAddress = QStringLiteral("192.0.2.2");
    information.sn = QStringLiteral("SN0001");
    bool written = false;
    writePavexInformation(dev, information, [&] { written = true; });
    // Waiting here keeps the event loop running and makes sure the record is stored before a test
    // commits anything. After 10 seconds without the callback the caller gets null.
    if (!QTest::qWaitFor([&] { return written; }, 10000))
        return nullptr;
    return device;
}

inline QVariantMap transaction(const QString &id, const QString &state, const QVariant &value)
{
    return {{"id", id}, {"state", state}, {"value", value}};
}

// Commits transactions (path below deviceData -> transaction) in one write.
inline bool commit(Device *device, const QMap<QString, QVariantMap> &transactions)
{
    QVariantMap tree;
    // The path "a.b" puts its map at "a.b.transaction". The loop gathers all of them in one tree,
    // so the device receives them together.
    for (auto it = transactions.cbegin(); it != transactions.cend(); ++it)
        tree = MappingHelper::setValue(tree, it.key() + QStringLiteral(".transaction"), it.value());
    return awaitDone(
        [&](QObject *context, AbstractDevice::Done finished) { device->setTransactionTree(tree, context, finished); });
}

inline QVariantMap transactionTree(Device *device)
{
    return awaitAnswer<QVariantMap>([device](QObject *context, AbstractDevice::TreeCallback callback) {
        device->transactionTree(context, callback);
    });
}

// Fetches the tree anew on each call, so a polling QTRY macro sees the current state.
inline QString stateOf(Device *device, const QString &path)
{
    return MappingHelper::subTree(transactionTree(device), path + QStringLiteral(".transaction"))
        .value(QStringLiteral("state"))
        .toString();
}

inline QVariant valueOf(Device *device, const QString &path)
{
    return awaitAnswer<QVariant>([device, path](QObject *context, AbstractDevice::ValueCallback callback) {
        device->value(path, context, callback);
    });
}

} // namespace PavexDeviceFixture
