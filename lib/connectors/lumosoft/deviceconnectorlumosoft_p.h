#pragma once

#include "abstractdeviceconnector_p.h"
#include "deviceconnectorlumosoft.h"

#include <functional>
#include <memory>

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

signals:
    void frameHandled();

private:
    using ConverterFactory = std::function<std::unique_ptr<LumoSoftDeviceDataConverter>()>;
    // The meta tree, then the value tree, then frameHandled.
    void writeTrees(const LumoSoftDataNode &node, const ConverterFactory &meta, const ConverterFactory &value);
    void writeValues(const LumoSoftDataNode &node, const ConverterFactory &value);
};
