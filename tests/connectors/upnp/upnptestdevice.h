#pragma once

#include "device.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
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

// Waits for a write of the device to complete; false on time-out.
inline bool waitDone(const std::function<void(QObject *, AbstractDevice::Done)> &write)
{
    QObject context;
    bool done = false;
    write(&context, [&done] { done = true; });
    return QTest::qWaitFor([&done] { return done; }, 10000);
}

// A started device with the identity and connector dashboard items that a
// UPnP device has; nullptr when it does not come up.
inline std::unique_ptr<Device> start(const QString &serial, Serial serialItem = Serial::Set)
{
    const QUuid uuid = QUuid::createUuid();
    auto device = std::make_unique<Device>(uuid, QVariantMap());
    QSignalSpy initialized(device.get(), &Device::initialized);
    device->start();
    if (!initialized.wait(10000))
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
    if (!waitDone([&](QObject *c, AbstractDevice::Done d) { device->setMetaTree(meta, c, d); }))
        return nullptr;
    if (serialItem == Serial::Set) {
        const QVariantMap values{{"deviceData", QVariantMap{{"children", QVariantMap{{"info", QVariantMap{{"children",
            QVariantMap{{"sn", QVariantMap{{"value", serial}}}}}}}}}}}};
        if (!waitDone([&](QObject *c, AbstractDevice::Done d) { device->setValueTree(values, c, d); }))
            return nullptr;
    }
    return device;
}

// The value tree, read after every write queued before it.
inline QVariantMap valueTree(AbstractDevice *device)
{
    QObject context;
    bool answered = false;
    QVariantMap result;
    device->valueTree(&context, [&](const QVariantMap &tree) {
        result = tree;
        answered = true;
    });
    if (!QTest::qWaitFor([&answered] { return answered; }, 10000))
        qWarning("value tree read not answered");
    return result;
}

inline const QString lastDiscovery = QStringLiteral("dashboard.connector.lastDiscovery");

} // namespace UpnpTestDevice
