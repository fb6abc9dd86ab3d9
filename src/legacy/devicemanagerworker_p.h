#pragma once

#include "devicemanager.h"

#include "deviceindex.h"
#include "logburst.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <memory>

class DeviceManagerWorker;
class DevicesAwaitingRoom;
class QTimer;

class DeviceManagerWorkerPrivate : public QObject
{
    Q_OBJECT
public:
    DeviceManagerWorkerPrivate(StorageProvider *store, std::shared_ptr<DeviceIndex> lookup, DeviceManagerWorker *q);
    ~DeviceManagerWorkerPrivate() override;

    void loadCache(const QVariant &value);
    // Deletes the store files of devices the registry does not name (left by
    // a process killed while it created a device).
    static void removeOrphanStoreFiles(const QList<QUuid> &known);
    void deviceInitialized(Device *device);
    // The disk had no room for a store of a cached device.
    void deviceFoundNoRoom(Device *device);
    // No new device for the serials of registered devices that are not
    // loaded (or whose connectors may not be wired yet).
    void publishHeldSerials();
    void loadTimedOut();
    void finishLoad();
    // The store had no room to open its file: the registry is read, or
    // written, again after UnqliteStorage::fullRetryInterval().
    void readAgainLater();
    void storeAgainLater();

    // Every registered device is in the index; it follows their identity.
    void index(Device *device);
    void unindex(Device *device);

    static void post(QObject *context, const deviceCallback &callback, Device *device);

    QList<Device *> devices;
    StorageProvider *store;

    // Cache load: devices started and not yet initialised, the uuids still
    // to come (kept in the cache meanwhile), and the result in the order
    // in which the devices reported. The registry owns the devices in
    // these lists as it owns those in its device list.
    QList<Device *> loading;
    QList<QUuid> pendingUuids;
    QList<Device *> loaded;
    // Cached devices not loaded for want of descriptors; kept in the cache.
    QList<QUuid> left;
    QSet<QString> leftSerials;
    // Cached devices not loaded for want of room on the disk; kept in the
    // cache and loaded once there is room.
    DevicesAwaitingRoom *awaitingRoom;
    // The owner's thread, where loaded devices go.
    QThread *target = nullptr;
    bool loadFinished = false;
    QTimer *loadDeadline = nullptr;

    // A write of the registry waits to be tried again.
    bool storeRetry = false;
    LogBurst waitLines;

    std::shared_ptr<DeviceIndex> lookup;
    DeviceManagerWorker *q_ptr;
};
