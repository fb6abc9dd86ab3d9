#pragma once

#include "abstractdeviceconnector.h"

class DeviceConnectorModbusPrivate;

// Connector type 2: keeps one of the maker's Modbus devices in step with its
// device data. Its property reader talks to the device at the address Pavex
// discovery stored; what the reader reports is mapped into the device's
// trees, the alarm value drives the device state, connection errors lead to
// reconnects with growing delays, and parameter transactions are written to
// the device, read back and confirmed.
class DeviceConnectorModbus : public AbstractDeviceConnector
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit DeviceConnectorModbus(QObject *parent = nullptr);
    ~DeviceConnectorModbus() override;

    // Reconnect delays (ms) by attempt since the last connection; the last
    // entry for every later attempt. ZVXMODBUSRECONNECTDELAY (ms) replaces
    // every entry.
    static QList<int> reconnectDelays();

public Q_SLOTS:
    void connect() override;
    void disconnect() override;
    void init() override;

Q_SIGNALS:
    // The device's first complete read is mapped and stored.
    void initialReadCompleted();

private:
    Q_DECLARE_PRIVATE(DeviceConnectorModbus)
    Q_DISABLE_COPY(DeviceConnectorModbus)
};
