#include "upnpmanager.h"
#include "deviceconnectorupnp.h"
#include "upnpcontrolpoint.h"
#include "upnpdeviceinterface.h"

#include "device.h"
#include "devicedatahelper.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QUuid>

Q_LOGGING_CATEGORY(lcUpnpManager, "zvxcon.Upnp")

const QString UpnpManager::imagingDeviceTypePattern = QStringLiteral("urn:kalvo-com:device:imaging:.*");

namespace {

const QString metaScope = QStringLiteral("meta");
const QString valueScope = QStringLiteral("value");

QStringList typesOf(const char *itemType)
{
    return {QStringLiteral("DeviceData"), QLatin1String(itemType)};
}

// The meta tree every new device starts from: the sections and the
// connector's discovery items on the dashboard.
QVariantMap defaultDeviceMeta()
{
    const QVariantMap types{
        {QStringLiteral("settings"), typesOf("GroupDeviceData")},
        {QStringLiteral("info"), typesOf("GroupDeviceData")},
        {QStringLiteral("properties"), typesOf("GroupDeviceData")},
        {QStringLiteral("maintenance"), typesOf("GroupDeviceData")},
        {QStringLiteral("dashboard"), typesOf("GroupDeviceData")},
        {QStringLiteral("connector"), typesOf("GroupDeviceData")},
        {QStringLiteral("messages"), typesOf("MessageDeviceData")},
        {QStringLiteral("lastDiscovery"), typesOf("ValueDeviceData")},
        {QStringLiteral("discoveredBy"), typesOf("ValueDeviceData")},
    };
    const QStringList entries{
        QStringLiteral("settings"),    QStringLiteral("info"),
        QStringLiteral("messages"),    QStringLiteral("properties"),
        QStringLiteral("maintenance"), QStringLiteral("dashboard"),
        QStringLiteral("dashboard_connector_lastDiscovery"),
        QStringLiteral("dashboard_connector_discoveredBy"),
    };
    return DeviceDataHelper::createTree(metaScope, entries, types, {});
}

// The identity items info.ref, info.sn and info.name for one scope.
QVariantMap identityTree(const QString &scope, const QVariantMap &values)
{
    const QVariantMap types{
        {QStringLiteral("info"), typesOf("GroupDeviceData")},
        {QStringLiteral("ref"), typesOf("ValueDeviceData")},
        {QStringLiteral("sn"), typesOf("ValueDeviceData")},
        {QStringLiteral("name"), typesOf("ValueDeviceData")},
    };
    const QStringList entries{QStringLiteral("info_ref"), QStringLiteral("info_sn"), QStringLiteral("info_name")};
    return DeviceDataHelper::createTree(scope, entries, types, values);
}

QVariantMap valueOf(const QString &text)
{
    return {{QStringLiteral("value"), text}};
}

} // namespace

UpnpManager::UpnpManager(QObject *parent)
    : QObject(parent)
    , m_networkAccessManager(new QNetworkAccessManager(this))
    , m_controlPoint(new UpnpControlPoint(imagingDeviceTypePattern, m_networkAccessManager, this))
{
    qRegisterMetaType<Device *>();
    connect(m_controlPoint, &UpnpControlPoint::discoveredDevice, this, &UpnpManager::completeDiscoveredDevices);
}

UpnpManager::~UpnpManager() = default;

void UpnpManager::start()
{
    m_controlPoint->start(10000);
}

void UpnpManager::completeDiscoveredDevices(UpnpDeviceInterface *interface)
{
    if (!interface)
        return;
    connect(interface, &UpnpDeviceInterface::descriptionUpdated, this,
            [this, interface] { processDescription(interface); });
    // A device whose description did not arrive or named no serial is
    // asked again whenever it shows up.
    connect(interface, &UpnpDeviceInterface::deviceSeen, this, [interface] {
        if (interface->description().serialNumber.isEmpty())
            interface->fetchDeviceDescription();
    });
    interface->fetchDeviceDescription();
}

bool UpnpManager::hasLiveConnector(const QString &serial) const
{
    return !m_connectors.value(serial).isNull();
}

void UpnpManager::processDescription(UpnpDeviceInterface *interface)
{
    const QString serial = interface->description().serialNumber;
    if (serial.isEmpty())
        return;
    // A serial linked to a live connector keeps its first interface while
    // that lives; one that went away (the device said goodbye) gives way to
    // the new one, or the connector would see no sighting again.
    if (m_interfaces.value(serial).isNull() || !hasLiveConnector(serial)) {
        m_interfaces.insert(serial, interface);
        connectUpnpInterfaceToConnector(serial);
    }
    if (!hasLiveConnector(serial))
        createDevice(interface);
}

void UpnpManager::registerDeviceConnector(QString serial, DeviceConnectorUpnp *connector)
{
    if (m_connectors.contains(serial)) {
        qCWarning(lcUpnpManager).noquote()
            << QStringLiteral("UpnpManager already contains a connection to %1. This connection will be replaced.")
                   .arg(serial);
    }
    m_connectors.insert(serial, connector);
    connectUpnpInterfaceToConnector(serial);
}

void UpnpManager::connectUpnpInterfaceToConnector(QString serial)
{
    if (!m_interfaces.contains(serial) || !m_connectors.contains(serial))
        return;
    const QPointer<UpnpDeviceInterface> interface = m_interfaces.value(serial);
    if (interface.isNull()) {
        m_interfaces.remove(serial);
        return;
    }
    const QPointer<DeviceConnectorUpnp> connector = m_connectors.value(serial);
    if (connector.isNull()) {
        m_connectors.remove(serial);
        return;
    }
    UpnpDeviceInterface *source = interface.data();
    DeviceConnectorUpnp *target = connector.data();
    // The connector is the context: the links end when it is destroyed.
    connect(source, &UpnpDeviceInterface::descriptionUpdated, target,
            [source, target] { target->storeUpdatedUpnpInformation(source); });
    connect(source, &UpnpDeviceInterface::deviceSeen, target, [source, target] { target->storeHeartBeat(source); });
    target->storeHeartBeat(source);
}

void UpnpManager::createDevice(UpnpDeviceInterface *interface)
{
    const UpnpDeviceDescription description = interface->description();
    const QString serial = description.serialNumber;
    // One new device per serial at a time: another description of the same
    // serial while the first device is being set up would only make a
    // second device that the registry refuses.
    if (m_creating.contains(serial)) {
        qCDebug(lcUpnpManager) << "A device for" << serial << "is already being created";
        return;
    }
    const QString ref = description.modelNumber;
    const QString name = description.modelName;
    const QString origin = interface->serviceInformation().senderAddress;
    const QUuid uuid = QUuid::createUuid();
    const QString id = uuid.toString(QUuid::WithBraces);

    // Until it is announced the device belongs to the manager, so that it
    // does not outlive an unfinished set-up.
    auto *device = new Device(uuid, QVariantMap(), this);
    device->setObjectName(QStringLiteral("Device %1, %2, %3").arg(id, name, origin));
    const QVariantMap meta = DeviceDataHelper::mergeMaps(
        defaultDeviceMeta(), identityTree(metaScope, {{QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("id"), id}}}}));
    const QVariantMap values = identityTree(valueScope, {{QStringLiteral("ref"), valueOf(ref)},
                                                         {QStringLiteral("sn"), valueOf(serial)},
                                                         {QStringLiteral("name"), valueOf(name)}});
    m_creating.insert(serial);
    qCInfo(lcUpnpManager).noquote() << QStringLiteral("Creating a device for %1 (%2, %3) found at %4")
                                           .arg(serial, ref, name, origin);

    const QPointer<Device> guarded(device);
    connect(
        device, &Device::initialized, this,
        [this, guarded, meta, values, serial] {
            if (!guarded)
                return;
            guarded->setMetaTree(meta, this, [this, guarded, values, serial] {
                if (!guarded)
                    return;
                guarded->setValueTree(values, guarded, [this, guarded, serial] {
                    m_creating.remove(serial);
                    if (!guarded)
                        return;
                    guarded->setParent(nullptr);
                    Q_EMIT newDeviceDiscovered(guarded);
                });
            });
        },
        Qt::QueuedConnection);
    device->start();
}
