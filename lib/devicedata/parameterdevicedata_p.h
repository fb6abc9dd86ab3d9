#pragma once

#include "parameterdevicedata.h"

// The value history shared by parameter and property items: one series per
// node id in the device's volatile store, kept only while the node's
// configuration has "cache" true.
namespace ValueHistory {
StorageProvider *store(const DeviceData *node);
void record(const DeviceData *node, const QVariant &value);
QVariant since(const DeviceData *node, const QDateTime &at);
} // namespace ValueHistory

class ParameterDeviceDataPrivate : public QObject
{
    Q_OBJECT
public:
    explicit ParameterDeviceDataPrivate(ParameterDeviceData *q) : QObject(q), q(q) {}
    ParameterDeviceData *q;
};

class PropertyDeviceDataPrivate : public QObject
{
    Q_OBJECT
public:
    explicit PropertyDeviceDataPrivate(PropertyDeviceData *q) : QObject(q), q(q) {}
    PropertyDeviceData *q;
};
