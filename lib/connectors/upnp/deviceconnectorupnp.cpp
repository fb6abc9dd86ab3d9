/*
 * Lets a UPnP device take part as a connector without any traffic of its own: connecting and
 * disconnecting only report a new state. registerWith() reads the serial from the attached device
 * and hands this object to the manager under it, while storeHeartBeat() writes the time of a
 * sighting into the same device. Both look the device up afresh on each call and give up when it
 * is gone.
 */
#include "deviceconnectorupnp.h"
#include "deviceconnectorupnp_p.h"
#include "upnpdeviceinterface.h"
#include "upnpmanager.h"

#include "devicedatahelper.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDeviceConnectorUpnp, "zvxcon.connector.upnp")

namespace {
int upnpConnectorType()
{
    return Types::Upnp;
}
// Nothing refers to this object again; it exists for what its constructor does, and it is given
// the function itself, not the type value.
const ConnectorRegistration<DeviceConnectorUpnp> registerDeviceConnectorUpnp(upnpConnectorType);
} // namespace

DeviceConnectorUpnp::DeviceConnectorUpnp(QObject *parent)
    : AbstractDeviceConnector(*new DeviceConnectorUpnpPrivate(this), parent)
{
}

DeviceConnectorUpnp::~DeviceConnectorUpnp() = default;

void DeviceConnectorUpnp::connect()
{
    updateConnectionState(Types::Connected);
}

void DeviceConnectorUpnp::disconnect()
{
    updateConnectionState(Types::Disconnected);
}

void DeviceConnectorUpnp::init()
{
    AbstractDeviceConnector::init();
}

void DeviceConnectorUpnp::registerWith(UpnpManager *manager)
{
    const QPointer<AbstractDevice> dev = device();
    if (dev.isNull()) {
        qCWarning(lcDeviceConnectorUpnp) << "Trying to setup UpnpSoftConnector, without device class.";
        return;
    }
    const QVariant serial = dev->value(QStringLiteral("info.sn"));
    // A node without value reads as null, which names no device either.
    if (!serial.isValid() || serial.isNull() || serial.toString().isEmpty()) {
        qCWarning(lcDeviceConnectorUpnp) << "Trying to setup UpnpSoftConnector, but device has no serial.";
        return;
    }
    if (manager)
        manager->registerDeviceConnector(serial.toString(), this);
}

void DeviceConnectorUpnp::storeUpdatedUpnpInformation(UpnpDeviceInterface *interface)
{
    // The description holds nothing the device keeps.
    Q_UNUSED(interface);
}

void DeviceConnectorUpnp::storeHeartBeat(UpnpDeviceInterface *interface)
{
    const QPointer<AbstractDevice> dev = device();
    if (!interface || dev.isNull())
        return;
    // Stored as milliseconds since 1970 in UTC, so the number is the same in whatever time zone
    // receivedAt is held.
    const qint64 lastDiscovery = interface->serviceInformation().receivedAt.toMSecsSinceEpoch();
    const QVariantMap values{
        {QStringLiteral("lastDiscovery"), QVariantMap{{QStringLiteral("value"), lastDiscovery}}}};
    const QVariantMap tree = DeviceDataHelper::createTree(
        QStringLiteral("value"), {QStringLiteral("dashboard_connector_lastDiscovery")}, QVariant(), values, 0);
    dev->setValueTree(tree, dev.data(), {});
}
