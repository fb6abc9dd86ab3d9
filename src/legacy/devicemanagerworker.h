/*
 * Registry-thread side of DeviceManager, with matching operations and signals. Slot arguments
 * other than pointers come by value, so a queued call carries its own copies. The index and serial
 * table are shared with the calling side.
 */
#pragma once

#include "devicemanager.h"

#include <QObject>

#include <memory>

class DeviceIndex;
class RegisteredSerials;
class DeviceManagerWorkerPrivate;

// Owns the device list on the registry thread.
class DeviceManagerWorker : public QObject
{
    Q_OBJECT
public:
    // Takes no parent, because a QObject with a parent cannot be moved to another thread.
    DeviceManagerWorker(StorageProvider *store, std::shared_ptr<DeviceIndex> lookup,
                        std::shared_ptr<RegisteredSerials> registered);
    ~DeviceManagerWorker() override;

public Q_SLOTS:
    void getBySn(QString sn, QObject *context, deviceCallback callBack);
    void getLoadedBySn(QString sn, QObject *context, registeredDeviceCallback callBack);
    void getByCloudId(QString cloudId, QObject *context, deviceCallback callBack);
    void getByUuid(QUuid uuid, QObject *context, deviceCallback callBack);
    // Overloaded, so a connect by member pointer must name the signature, for example with
    // qOverload.
    void addDevice(Device *dev, bool store);
    void addDevice(Device *dev);
    void removeDevice(Device *dev, bool store);
    void removeDevice(Device *dev);
    void forEachDevices(QObject *context, deviceCallback callBack);
    void devicesCount(QObject *context, deviceCountCallback callBack);
    void start();

public:
    // On the registry's thread.
    void keptCloudId(QUuid uuid, QObject *context, std::function<void(const QString &)> callBack);

private Q_SLOTS:
    void store();

Q_SIGNALS:
    void deviceAdded(Device *device);
    void deviceRemoved(Device *device);
    void initialized();

private:
    // Lets the private class reach the private slot store().
    friend class DeviceManagerWorkerPrivate;
    DeviceManagerWorkerPrivate *d;
};
