#pragma once

#include "abstractdeviceconnector.h"
#include "lumosoftdataframe.h"

class DeviceConnectorLumoSoftPrivate;
class LumoSoftManager;

// Connector of a device the LumoSoft imaging software reports (type 5). It
// talks to no device: it writes the frames of its device's serial, which
// the manager hands it once registered, into the device's data. Every use
// checks that the device still exists.
class DeviceConnectorLumoSoft : public AbstractDeviceConnector
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit DeviceConnectorLumoSoft(QObject *parent = nullptr);
    ~DeviceConnectorLumoSoft() override;

    // Reads the device's "info.sn" and registers under it with the manager,
    // asynchronously; without device or serial it only warns.
    void registerWith(LumoSoftManager *manager);

    // One frame of this connector's serial, by data format.
    Q_INVOKABLE void handleFrame(LumoSoftDataFrame frame);

public slots:
    void connect() override;
    void disconnect() override;
    void init() override;

signals:
    // The values of a "Software", "LumoScan" or "LumoPlateScan" frame are
    // written.
    void frameHandled();

private:
    Q_DECLARE_PRIVATE(DeviceConnectorLumoSoft)
    Q_DISABLE_COPY(DeviceConnectorLumoSoft)
};
