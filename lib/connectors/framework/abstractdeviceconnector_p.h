#pragma once

#include "abstractdeviceconnector.h"

#include <QObject>
#include <QPointer>

// Base of the private part of every concrete connector. Made a child of its
// connector by the connector's base constructor.
class AbstractDeviceConnectorPrivate : public QObject
{
    Q_OBJECT

public:
    explicit AbstractDeviceConnectorPrivate(AbstractDeviceConnector *q);
    ~AbstractDeviceConnectorPrivate() override;

    Types::DeviceConnectionState connectionState = Types::Disconnected;
    QPointer<AbstractDevice> device;
    AbstractDeviceConnector *q_ptr;

private:
    Q_DECLARE_PUBLIC(AbstractDeviceConnector)
};
