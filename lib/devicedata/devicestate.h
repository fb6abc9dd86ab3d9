#pragma once

#include "devicetypes.h"

#include <QMap>
#include <QObject>

class DeviceStatePrivate;

// The last connection state each connector type reported for one device.
// Lives in the device's owning thread; takes no lock.
class DeviceState : public QObject
{
    Q_OBJECT
public:
    explicit DeviceState(QObject *parent = nullptr);
    ~DeviceState() override;

    QMap<Types::DeviceConnectorType, Types::DeviceConnectionState> states() const;

public slots:
    void connectionStateChanged(Types::DeviceConnectorType connector,
                                Types::DeviceConnectionState state);

private:
    DeviceStatePrivate *d;
};
