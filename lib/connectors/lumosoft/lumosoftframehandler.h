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

// Decides, per data format, whether a frame is usable and which device
// serial it belongs to. A frame whose serial has a live connector goes to
// it; any other is held back and a device is asked for its serial, so that
// the device's connector can register and collect the frame later. The
// frames held back are bounded in count and age (see LumoSoftManager).
class LumoSoftFrameHandler : public QObject
{
public:
    explicit LumoSoftFrameHandler(LumoSoftManager *manager);

    // A usable frame is held back and the held frames dispatched; any other
    // is reported and dropped.
    virtual void handle(LumoSoftDataFrame frame, LumoSoftConnectorMap connectors);
    // Hands every held frame whose serial has a live connector to it, oldest
    // first; drops frames too old or of a refused serial; asks for a device
    // for every other serial and drops the frame when that is refused.
    virtual void dispatch(LumoSoftConnectorMap connectors);

    int cachedFrameCount() const { return int(m_cachedFrames.size()); }

protected:
    LumoSoftManager *manager() const;
    // The frame's serial; empty when the frame names none (it is unusable).
    virtual QString serialOf(const LumoSoftDataFrame &frame) const = 0;
    virtual void reportUnusable(const LumoSoftDataFrame &frame) const = 0;
    // False when no device may be made for the frame's serial.
    virtual bool createDevice(const LumoSoftDataFrame &frame) = 0;

private:
    struct CachedFrame
    {
        QVariant frame; // a LumoSoftDataFrame
        qint64 arrivedAt;
    };
    QList<CachedFrame> m_cachedFrames;
    bool m_overflowReported = false;
};

// Frames of data formats nobody knows: logged and dropped.
class UnknownProtocolFrameHandler : public LumoSoftFrameHandler
{
public:
    using LumoSoftFrameHandler::LumoSoftFrameHandler;
    void handle(LumoSoftDataFrame frame, LumoSoftConnectorMap connectors) override;
    void dispatch(LumoSoftConnectorMap connectors) override;

protected:
    QString serialOf(const LumoSoftDataFrame &) const override { return {}; }
    void reportUnusable(const LumoSoftDataFrame &) const override {}
    bool createDevice(const LumoSoftDataFrame &) override { return false; }
};

// "LumoDevice": the serial at "DeviceData/Device/SerNo/Value".
class LumoDeviceFrameHandler : public LumoSoftFrameHandler
{
public:
    using LumoSoftFrameHandler::LumoSoftFrameHandler;

protected:
    QString serialOf(const LumoSoftDataFrame &frame) const override;
    void reportUnusable(const LumoSoftDataFrame &frame) const override;
    bool createDevice(const LumoSoftDataFrame &frame) override;
};

// "Software" and "LumoScan": the mapped serial at "info/sn/value".
class LumoScanFrameHandler : public LumoSoftFrameHandler
{
public:
    using LumoSoftFrameHandler::LumoSoftFrameHandler;

protected:
    QString serialOf(const LumoSoftDataFrame &frame) const override;
    void reportUnusable(const LumoSoftDataFrame &frame) const override;
    bool createDevice(const LumoSoftDataFrame &frame) override;
};

// "LumoPlateScan": the serial of the plate's HIBC code at
// "ScanData/Plate/HIBC/value"; codes with a lot instead are refused.
class LumoPlateScanFrameHandler : public LumoSoftFrameHandler
{
public:
    using LumoSoftFrameHandler::LumoSoftFrameHandler;

    static HibcCode hibcOf(const LumoSoftDataFrame &frame);

protected:
    QString serialOf(const LumoSoftDataFrame &frame) const override;
    void reportUnusable(const LumoSoftDataFrame &frame) const override;
    bool createDevice(const LumoSoftDataFrame &frame) override;
};
