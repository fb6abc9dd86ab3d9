#pragma once

#include "devicetypes.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class AbstractDevice;
class AbstractDeviceConnector;
class DeviceConnectionManagerPrivate;

// Chooses a device's protocol connectors from its reference number ("info.ref"),
// creates them through the connector registry, initialises each and connects
// it once it reports ready, and records every connection state in the device.
// Lives on the main thread; the connectors live as long as the manager.
class DeviceConnectionManager : public QObject
{
    Q_OBJECT
public:
    using ConnectorFunction = std::function<void(AbstractDeviceConnector *)>;
    using HasConnector = std::function<bool(Types::DeviceConnectorType)>;

    explicit DeviceConnectionManager(QObject *parent);
    ~DeviceConnectionManager() override;

    // The reference number of the connector's own virtual device, which gets
    // no connector.
    static QString ownDeviceReference();

    // The connector types for a reference number, in order; types for which
    // present() answers true are not chosen again. A rule that matches ends
    // the selection even when its type is present already, so a device never
    // gets a connector of a protocol that it does not speak.
    static QList<Types::DeviceConnectorType> connectorTypes(const QString &reference, const HasConnector &present);

public Q_SLOTS:
    // func sees each new connector before its init().
    void connect(AbstractDevice *device, ConnectorFunction func);
    void connect(AbstractDevice *device);
    void disconnect(AbstractDevice *device);
    // Disconnects the device and deletes every connector made for it, those
    // still initialising included; none of them touches the device again.
    void remove(AbstractDevice *device);

private:
    DeviceConnectionManagerPrivate *d;
};
