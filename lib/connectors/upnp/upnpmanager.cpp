#include "upnpmanager.h"
#include "deviceconnectorupnp.h"
#include "upnpcontrolpoint.h"
#include "upnpdeviceinterface.h"

#include "device.h"
#include "devicecreator.h"
#include "discoveryadmission.h"
#include "logger.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>

Q_LOGGING_CATEGORY(lcUpnpManager, "zvxcon.Upnp")

const QString UpnpManager::imagingDeviceTypePattern = QStringLiteral("urn:kalvo-com:device:imaging:.*");

UpnpManager::UpnpManager(QObject *parent)
    : QObject(parent)
    , m_networkAccessManager(new QNetworkAccessManager(this))
    , m_controlPoint(new UpnpControlPoint(imagingDeviceTypePattern, m_networkAccessManager, this))
{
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
        storeInterface(serial, interface);
        connectUpnpInterfaceToConnector(serial);
    }
    if (!hasLiveConnector(serial))
        createDevice(interface);
}

void UpnpManager::storeInterface(const QString &serial, UpnpDeviceInterface *interface)
{
    const auto stored = m_interfaces.constFind(serial);
    if (stored != m_interfaces.constEnd() && stored.value() == interface)
        return;
    m_interfaces.insert(serial, interface);
    // Interfaces go at a goodbye or when their max-age passes, and a host can
    // describe ever new serials: the entry goes with its interface unless
    // another one has taken its place.
    connect(interface, &QObject::destroyed, this, [this, serial] {
        const auto entry = m_interfaces.find(serial);
        if (entry != m_interfaces.end() && entry.value().isNull())
            m_interfaces.erase(entry);
    });
}

void UpnpManager::registerDeviceConnector(QString serial, DeviceConnectorUpnp *connector)
{
    if (m_connectors.contains(serial)) {
        qCWarning(lcUpnpManager).noquote()
            << QStringLiteral("UpnpManager already contains a connection to %1. This connection will be replaced.")
                   .arg(Logger::quoted(serial));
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
    const QString origin = interface->serviceInformation().senderAddress;
    if (!DiscoveryAdmission::instance().admit(origin, serial))
        return;
    m_creating.insert(serial);
    // While the disk is full every description of a new serial asks again.
    if (m_creatingLines.admit("creating device", lcUpnpManager()))
        qCInfo(lcUpnpManager).noquote() << QStringLiteral("Creating a device for %1 (%2, %3) found at %4")
                                               .arg(Logger::quoted(serial), Logger::quoted(description.modelNumber),
                                                    Logger::quoted(description.modelName), origin);

    auto *creator = new DeviceCreator(nullptr);
    connect(creator, &DeviceCreator::created, this, [this](Device *device, const QString &sn) {
        m_creating.remove(sn);
        // Not made: its next description asks again.
        if (!device) {
            DiscoveryAdmission::instance().release(sn);
            return;
        }
        Q_EMIT newDeviceDiscovered(device);
    });
    connect(creator, &DeviceCreator::created, creator, &QObject::deleteLater);
    creator->createDevice(DeviceCreator::Serial(serial), DeviceCreator::Ref(description.modelNumber),
                          DeviceCreator::Name(description.modelName), origin);
}
