#pragma once

#include "logburst.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>

class Device;
class DeviceConnectorUpnp;
class QNetworkAccessManager;
class UpnpControlPoint;
class UpnpDeviceInterface;

// Turns UPnP imaging devices on the local network into devices of the
// system. Devices are told apart by the serial number of their description:
// an unclaimed serial becomes a new Device, announced by
// newDeviceDiscovered(); a serial whose connector has registered is linked
// to that connector, which then sees every sighting of the device.
class UpnpManager : public QObject
{
    Q_OBJECT

public:
    // Service types of the devices this manager looks after.
    static const QString imagingDeviceTypePattern; // "urn:kalvo-com:device:imaging:.*"

    explicit UpnpManager(QObject *parent = nullptr);
    ~UpnpManager() override;

    UpnpControlPoint *controlPoint() const { return m_controlPoint; }
    // Serials whose device interface is held; only live interfaces count.
    int interfaceCount() const { return int(m_interfaces.size()); }

Q_SIGNALS:
    // A new device with "info.sn" set; the receiver takes it over.
    void newDeviceDiscovered(Device *device);

public Q_SLOTS:
    // Listens and searches every 10000 ms (ZVXUPNPDETECTIONINTERVAL wins);
    // the first search goes out when the interval first ends.
    void start();
    void registerDeviceConnector(QString serial, DeviceConnectorUpnp *connector);

protected Q_SLOTS:
    void completeDiscoveredDevices(UpnpDeviceInterface *interface);
    void connectUpnpInterfaceToConnector(QString serial);

private:
    void processDescription(UpnpDeviceInterface *interface);
    void storeInterface(const QString &serial, UpnpDeviceInterface *interface);
    bool hasLiveConnector(const QString &serial) const;
    void createDevice(UpnpDeviceInterface *interface);

    QNetworkAccessManager *m_networkAccessManager;
    UpnpControlPoint *m_controlPoint;
    QMap<QString, QPointer<DeviceConnectorUpnp>> m_connectors;
    QMap<QString, QPointer<UpnpDeviceInterface>> m_interfaces;
    // Serials whose new device is still being set up.
    QSet<QString> m_creating;
    LogBurst m_creatingLines;
};
