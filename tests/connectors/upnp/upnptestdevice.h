#pragma once

#include "awaitanswer.h"
#include "device.h"
#include "starteddevice.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

// Real devices for the UPnP tests: worker thread and stores in the test's
// own configuration directory (SystemHelper::initConfigurationBasePath()).
namespace UpnpTestDevice {

enum class Serial { Set, ItemWithoutValue, NoItem };

inline QVariantMap json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object().toVariantMap();
}

// A started device with the identity and connector dashboard items that a
// UPnP device has; nullptr when it does not come up.
inline std::unique_ptr<Device> start(const QString &serial, Serial serialItem = Serial::Set)
{
    const QUuid uuid = QUuid::createUuid();
    auto device = TestSupport::startedDevice({}, 10000, uuid);
    if (!device)
        return nullptr;

    const QByteArray info = serialItem == Serial::NoItem
        ? R"("info": {"type": "GroupDeviceData", "children": {"ref": {"type": "ValueDeviceData"}}},)"
        : R"("info": {"type": "GroupDeviceData", "children": {"sn": {"type": "ValueDeviceData"}}},)";
    const QVariantMap meta = json(R"({"deviceData": {"id": ")" + uuid.toString(QUuid::WithBraces).toUtf8()
                                  + R"(", "children": {)" + info + R"(
        "dashboard": {"type": "GroupDeviceData", "children": {
            "connector": {"type": "GroupDeviceData", "children": {
                "lastDiscovery": {"type": "ValueDeviceData"},
                "discoveredBy": {"type": "ValueDeviceData"}}}}}}}})");
    if (!TestSupport::awaitDone([&](QObject *c, AbstractDevice::Done d) { device->setMetaTree(meta, c, d); })) {
        qWarning("The device's meta tree was not written in time");
        return nullptr;
    }
    if (serialItem == Serial::Set) {
        const QVariantMap values{{"deviceData", QVariantMap{{"children", QVariantMap{{"info", QVariantMap{{"children",
            QVariantMap{{"sn", QVariantMap{{"value", serial}}}}}}}}}}}};
        if (!TestSupport::awaitDone([&](QObject *c, AbstractDevice::Done d) { device->setValueTree(values, c, d); })) {
            qWarning("The device's serial was not written in time");
            return nullptr;
        }
    }
    return device;
}

// The value tree, read after every write queued before it.
inline QVariantMap valueTree(AbstractDevice *device)
{
    return TestSupport::awaitAnswer<QVariantMap>(
        [device](QObject *context, AbstractDevice::TreeCallback callback) { device->valueTree(context, callback); });
}

inline const QString lastDiscovery = QStringLiteral("dashboard.connector.lastDiscovery");

} // namespace UpnpTestDevice
