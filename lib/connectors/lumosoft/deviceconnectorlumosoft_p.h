#pragma once

#include "abstractdeviceconnector_p.h"
#include "deviceconnectorlumosoft.h"

#include <QPointer>

#include <functional>
#include <memory>

class FrameWriter;
class LumoSoftDeviceDataConverter;

class DeviceConnectorLumoSoftPrivate : public AbstractDeviceConnectorPrivate
{
    Q_OBJECT

public:
    explicit DeviceConnectorLumoSoftPrivate(DeviceConnectorLumoSoft *q);

    void handleSoftwareFrame(LumoSoftDataFrame frame);
    void handleLumoScanFrame(LumoSoftDataFrame frame);
    void handleLumoDeviceFrame(LumoSoftDataFrame frame);
    void handleLumoPlateScanFrame(LumoSoftDataFrame frame);

    // The device's frame writer, made at the first frame.
    FrameWriter *frameWriter();

signals:
    // Once for each frame whose values are written.
    void frameHandled();
    // Once for each write of frames that landed.
    void framesWritten();

private:
    using ConverterFactory = std::function<std::unique_ptr<LumoSoftDeviceDataConverter>()>;
    // The meta tree, then the value tree, then frameHandled.
    void writeTrees(const LumoSoftDataNode &node, const ConverterFactory &meta, const ConverterFactory &value);
    void writeValues(const LumoSoftDataNode &node, const ConverterFactory &value);
    void writeFrame(const QVariantMap &meta, const QVariantMap &values, int frames = 1);

    QPointer<FrameWriter> writer;
};
