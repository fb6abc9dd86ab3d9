#pragma once

#include "devicemanager.h"

#include <QList>
#include <QObject>
#include <QUuid>

#include <memory>

class DeviceManagerWorker;
class QTimer;

class DeviceManagerWorkerPrivate : public QObject
{
    Q_OBJECT
public:
    // A lookup by cloud id waiting for the devices' answers.
    struct getDeviceResult
    {
        QObject *context = nullptr;
        Device *device = nullptr;
        deviceCallback callback;
    };
    struct Lookup
    {
        QString cloudId;
        getDeviceResult result;
        int outstanding = 0;
        QTimer *deadline = nullptr;
    };

    DeviceManagerWorkerPrivate(StorageProvider *store, DeviceManagerWorker *q);
    ~DeviceManagerWorkerPrivate() override;

    void loadCache(const QVariant &value, QThread *target);
    // Deletes the store files of devices the registry does not name (left by
    // a process killed while it created a device).
    static void removeOrphanStoreFiles(const QList<QUuid> &known);
    void deviceInitialized(Device *device);
    void loadTimedOut();
    void finishLoad();
    void finishLookup(const std::shared_ptr<Lookup> &lookup);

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
    bool loadFinished = false;
    QTimer *loadDeadline = nullptr;

    QList<std::shared_ptr<Lookup>> lookups;
    DeviceManagerWorker *q_ptr;
};
