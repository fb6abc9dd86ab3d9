/*
 * Declares the working half of the status writer: a QObject child of the public class that holds
 * the device link and turns each status call into a tree written to the device.
 */
#pragma once

#include "abstractdevice.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

class ConnectorParameterWriter;

class ConnectorParameterWriterPrivate : public QObject
{
    Q_OBJECT

public:
    ConnectorParameterWriterPrivate(AbstractDevice *device, ConnectorParameterWriter *q);

    void initParameterMeta();
    void setIsConnected(bool isConnected);
    void setConnectedTo(const QString &serialNumber);
    void setDeviceState(const QString &state);
    void setLastRead(const QDateTime &at);

    // Cleared when the device is destroyed; every operation then does nothing.
    QPointer<AbstractDevice> device;
    ConnectorParameterWriter *q;

private:
    void writeValue(const QString &itemId, const QVariant &value);
};
