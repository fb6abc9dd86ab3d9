#pragma once

#include "abstractdeviceconnector.h"
#include "pavexmanager.h"

class DeviceConnectorPavexPrivate;

// Carries out a Pavex device's network-setting transactions: the pending
// values under "settings" go to the Pavex manager with the device's hardware
// address, and the manager's answer confirms or fails exactly the items whose
// values were sent. Items that cannot be sent (invalid values, settings Pavex
// has no key for) fail at once with "Failed".
class DeviceConnectorPavex : public AbstractDeviceConnector
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit DeviceConnectorPavex(QObject *parent = nullptr);
    ~DeviceConnectorPavex() override;

public Q_SLOTS:
    void connect() override;
    void disconnect() override;
    // Act only when identifier is this connector: the items of the settings
    // last handed out become "Confirmed" or "ConfirmationFailed".
    void confirmTransaction(const QObject *identifier);
    void failTransaction(const QObject *identifier);
    // The settings went to the device: their items become "Success" until
    // the device confirms or fails them.
    void markTransactionSent(const QObject *identifier);

Q_SIGNALS:
    void pavexConfigurationChanged(DevicePavexSettings settings);

private:
    Q_DECLARE_PRIVATE(DeviceConnectorPavex)
    Q_DISABLE_COPY(DeviceConnectorPavex)
};
