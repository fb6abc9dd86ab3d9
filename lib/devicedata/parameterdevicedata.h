#pragma once

#include "devicedata.h"

class ParameterDeviceDataPrivate;

// A setting or reading of a device with the meta data that describes it.
// When its configuration switches "cache" on, each new value is also kept in
// the device's volatile store, and reads at a past time answer from there.
class ParameterDeviceData : public DeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit ParameterDeviceData(const QVariantMap &meta = {}, DeviceData *parent = nullptr,
                                             StoragesList storages = {},
                                             const QString &contentType = QStringLiteral("ParameterDeviceData"));
    ~ParameterDeviceData() override;

    QVariant readValue(const QDateTime &at) const override;
    void writeValue(const QVariant &value) override;

private:
    ParameterDeviceDataPrivate *pd;
};

class NumberDeviceData : public ParameterDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit NumberDeviceData(const QVariantMap &meta = {}, DeviceData *parent = nullptr,
                                          StoragesList storages = {});
};

class OptionDeviceData : public ParameterDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit OptionDeviceData(const QVariantMap &meta = {}, DeviceData *parent = nullptr,
                                          StoragesList storages = {});
};

class ValueDeviceData : public ParameterDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit ValueDeviceData(const QVariantMap &meta = {}, DeviceData *parent = nullptr,
                                         StoragesList storages = {});
};

class GroupDeviceData : public ParameterDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit GroupDeviceData(const QVariantMap &meta = {}, DeviceData *parent = nullptr,
                                         StoragesList storages = {});
};

class GroupToggleDeviceData : public ParameterDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit GroupToggleDeviceData(const QVariantMap &meta = {}, DeviceData *parent = nullptr,
                                               StoragesList storages = {});
};

class PropertyDeviceDataPrivate;

// One raw device property (number, type, meta string, value) as a device
// reports it; keeps a value history like the parameter items.
class PropertyDeviceData : public DeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit PropertyDeviceData(const QVariantMap &meta, DeviceData *parent = nullptr,
                                            StoragesList storages = {});
    ~PropertyDeviceData() override;

    QVariant readValue(const QDateTime &at) const override;
    void writeValue(const QVariant &value) override;

private:
    PropertyDeviceDataPrivate *pd;
};

