/*
 * Keeps the table of connected connectors, and is the parent and signal context of the connectors,
 * so their handlers end with it.
 */
#pragma once

#include "deviceconnectionmanager.h"

#include <QHash>
#include <QPointer>

class DeviceConnectionManagerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit DeviceConnectionManagerPrivate(DeviceConnectionManager *q);

    // Needs a live, non-null device.
    void createConnectors(AbstractDevice *device, const QString &reference,
                          const DeviceConnectionManager::ConnectorFunction &func);

    DeviceConnectionManager *q;
    // Per device, the connectors that reported initialized(), in that order.
    QHash<AbstractDevice *, QList<AbstractDeviceConnector *>> connections;
};
