#pragma once

#include "lumosoftdatanode.h"

#include <QVariantMap>

#include <memory>

#include "lumosoftdevicedataselector.h"

// Turns a frame's node tree into a "deviceData" tree: the sections
// "dashboard", "maintenance", "info" and "settings" the frame has, a
// "properties" group with every other node of the frame, and "messages".
// The selector decides every piece, so one walk yields the meta tree or the
// value tree.
class LumoSoftDeviceDataConverter
{
public:
    // A converter holding a new selector of that class.
    template<typename Selector>
    static std::unique_ptr<LumoSoftDeviceDataConverter> create()
    {
        return std::make_unique<LumoSoftDeviceDataConverter>(std::make_unique<Selector>());
    }

    explicit LumoSoftDeviceDataConverter(std::unique_ptr<LumoSoftDeviceDataSelector> selector);
    ~LumoSoftDeviceDataConverter();
    LumoSoftDeviceDataConverter(const LumoSoftDeviceDataConverter &) = delete;
    LumoSoftDeviceDataConverter &operator=(const LumoSoftDeviceDataConverter &) = delete;

    QVariantMap convert(const LumoSoftDataNode &tree) const;

private:
    QVariantMap buildSections(const LumoSoftDataNode &tree) const;
    QVariantMap buildGroup(const LumoSoftDataNode &node) const;
    QVariantMap buildProperties(const LumoSoftDataNode &tree) const;
    QVariantMap buildPropertyGroup(const LumoSoftDataNode &node) const;

    std::unique_ptr<LumoSoftDeviceDataSelector> m_selector;
};
