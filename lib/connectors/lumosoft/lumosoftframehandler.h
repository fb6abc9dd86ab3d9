#pragma once

#include "hibccode.h"
#include "lumosoftdataframe.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>

class DeviceConnectorLumoSoft;
class LumoSoftManager;

using LumoSoftConnectorMap = QMap<QString, QPointer<DeviceConnectorLumoSoft>>;

// What became of a request for the device of a serial.
enum class LumoSoftDeviceRequest {
    UnderWay, // the device is being made or its connector awaited
    Refused, // the serial takes no frames
    HeldSerial, // not now: the serial has a registered device, not loaded or without connector
    NoRoom, // not now: no new device may be made for any serial
    RateLimited, // not before the rate of new devices allows one more
};

// Decides, per data format, whether a frame is usable, which device serial
// it belongs to and what its device is made of. Usable frames go to the
// manager, which hands them to the serial's connector or holds them back
// until the serial's device is there (see LumoSoftManager).
class LumoSoftFrameHandler : public QObject
{
public:
    explicit LumoSoftFrameHandler(LumoSoftManager *manager);

    // A usable frame goes to the manager; any other is reported and dropped.
    virtual void handle(LumoSoftDataFrame frame, LumoSoftConnectorMap connectors);
    // The frame's serial; empty when the frame names none (it is unusable).
    virtual QString serialOf(const LumoSoftDataFrame &frame) const = 0;
    // Asks the manager for a device for the frame's serial.
    virtual LumoSoftDeviceRequest createDevice(const LumoSoftDataFrame &frame) = 0;

protected:
    LumoSoftManager *manager() const;
    virtual void reportUnusable(const LumoSoftDataFrame &frame) const = 0;
};

// Frames of data formats nobody knows: logged and dropped.
class UnknownProtocolFrameHandler : public LumoSoftFrameHandler
{
public:
    using LumoSoftFrameHandler::LumoSoftFrameHandler;
    void handle(LumoSoftDataFrame frame, LumoSoftConnectorMap connectors) override;
    QString serialOf(const LumoSoftDataFrame &) const override { return {}; }
    LumoSoftDeviceRequest createDevice(const LumoSoftDataFrame &) override { return LumoSoftDeviceRequest::Refused; }

protected:
    void reportUnusable(const LumoSoftDataFrame &) const override {}
};

// "LumoDevice": the serial at "DeviceData/Device/SerNo/Value".
class LumoDeviceFrameHandler : public LumoSoftFrameHandler
{
public:
    using LumoSoftFrameHandler::LumoSoftFrameHandler;
    QString serialOf(const LumoSoftDataFrame &frame) const override;
    LumoSoftDeviceRequest createDevice(const LumoSoftDataFrame &frame) override;

protected:
    void reportUnusable(const LumoSoftDataFrame &frame) const override;
};

// "Software" and "LumoScan": the mapped serial at "info/sn/value".
class LumoScanFrameHandler : public LumoSoftFrameHandler
{
public:
    using LumoSoftFrameHandler::LumoSoftFrameHandler;
    QString serialOf(const LumoSoftDataFrame &frame) const override;
    LumoSoftDeviceRequest createDevice(const LumoSoftDataFrame &frame) override;

protected:
    void reportUnusable(const LumoSoftDataFrame &frame) const override;
};

// "LumoPlateScan": the serial of the plate's HIBC code at
// "ScanData/Plate/HIBC/value"; codes with a lot instead are refused.
class LumoPlateScanFrameHandler : public LumoSoftFrameHandler
{
public:
    using LumoSoftFrameHandler::LumoSoftFrameHandler;

    static HibcCode hibcOf(const LumoSoftDataFrame &frame);
    QString serialOf(const LumoSoftDataFrame &frame) const override;
    LumoSoftDeviceRequest createDevice(const LumoSoftDataFrame &frame) override;

protected:
    void reportUnusable(const LumoSoftDataFrame &frame) const override;
};
