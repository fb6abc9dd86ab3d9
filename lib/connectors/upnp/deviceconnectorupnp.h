#pragma once

#include "abstractdeviceconnector.h"

class DeviceConnectorUpnpPrivate;
class UpnpDeviceInterface;
class UpnpManager;

// Connector of a UPnP imaging device. It speaks no protocol of its own: it
// counts as connected while asked to be, and records each SSDP sighting of
// its device as the device's last discovery time.
class DeviceConnectorUpnp : public AbstractDeviceConnector
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit DeviceConnectorUpnp(QObject *parent = nullptr);
    ~DeviceConnectorUpnp() override;

    // Registers this connector with the manager under its device's serial
    // ("info.sn", read blocking); without device or serial it only warns.
    void registerWith(UpnpManager *manager);

    Q_INVOKABLE void storeUpdatedUpnpInformation(UpnpDeviceInterface *interface);
    // Writes the time of the interface's latest SSDP message into
    // "dashboard.connector.lastDiscovery" of the device.
    Q_INVOKABLE void storeHeartBeat(UpnpDeviceInterface *interface);

public slots:
    void connect() override;
    void disconnect() override;
    void init() override;

private:
    Q_DECLARE_PRIVATE(DeviceConnectorUpnp)
    Q_DISABLE_COPY(DeviceConnectorUpnp)
};
