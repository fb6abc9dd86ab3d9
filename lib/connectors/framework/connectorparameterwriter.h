#pragma once

#include <QDateTime>
#include <QObject>

class AbstractDevice;
class ConnectorParameterWriterPrivate;

// Keeps a device's connector status items up to date: whether and since when
// the connector is connected, which installation serves the device, when a
// value last arrived, and the device's state colour. Writes nothing once the
// device is destroyed.
class ConnectorParameterWriter : public QObject
{
    Q_OBJECT

public:
    ConnectorParameterWriter(AbstractDevice *device, QObject *parent = nullptr);
    ~ConnectorParameterWriter() override;

public slots:
    void updateLastValueReceivedTimestamp();
    void setConnectionState(bool isConnected);
    void setDeviceState(QString state);
    void setConnectedTo(QString serialNumber);

private:
    ConnectorParameterWriterPrivate *d;
};
