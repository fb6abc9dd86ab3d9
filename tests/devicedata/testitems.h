#pragma once

#include "devicedata.h"

// Item classes of the tests, created by type name like the real ones: they
// take the keys of an existing template through their content type.
class TestGroupDeviceData : public DeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit TestGroupDeviceData(const QVariantMap &meta = QVariantMap(), DeviceData *parent = nullptr,
                                             StoragesList storages = StoragesList())
        : DeviceData(meta, parent, storages, QStringLiteral("GroupDeviceData"))
    {
    }
};

class TestValueDeviceData : public DeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit TestValueDeviceData(const QVariantMap &meta = QVariantMap(), DeviceData *parent = nullptr,
                                             StoragesList storages = StoragesList())
        : DeviceData(meta, parent, storages, QStringLiteral("ValueDeviceData"))
    {
    }

    void writeValue(const QVariant &value) override { written.append(value); }
    QVariantList written;
};

class TestNumberDeviceData : public DeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit TestNumberDeviceData(const QVariantMap &meta = QVariantMap(), DeviceData *parent = nullptr,
                                              StoragesList storages = StoragesList())
        : DeviceData(meta, parent, storages, QStringLiteral("NumberDeviceData"))
    {
    }
};

// Registered, but without an invokable constructor: cannot be created.
class TestBrokenDeviceData : public DeviceData
{
    Q_OBJECT
public:
    explicit TestBrokenDeviceData(DeviceData *parent = nullptr) : DeviceData(QVariantMap(), parent) {}
};
