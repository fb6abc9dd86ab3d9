#pragma once

#include <QVariantList>
#include <QVariantMap>

// Turns the flat list of a Modbus device's property records into device data:
// a meta tree and a value tree, both with one node per property below the group
// "deviceData.children.properties". Stateless; every call builds a new tree.
class RawDataFormatter
{
public:
    static QVariantMap mapMeta(const QVariantList &properties);
    static QVariantMap mapValue(const QVariantList &properties);
};
