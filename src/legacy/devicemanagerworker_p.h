#pragma once

#include "devicemanager.h"

#include "device.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>

class DeviceManagerWorker;
class QTimer;

class DeviceManagerWorkerPrivate : public QObject
{
    Q_OBJECT
public:
    DeviceManagerWorkerPrivate(StorageProvider *store, DeviceManagerWorker *q);
    ~DeviceManagerWorkerPrivate() override;

    void loadCache(const QVariant &value, QThread *target);
    void deviceInitialized(Device *device);
    void loadTimedOut();
    void finishLoad();

    // Lookups by serial, cloud id and uuid go through these indexes, kept
    // current from each device's identity snapshot, so they never wait for a
    // device's thread and cost the same whatever the number of devices. With
    // two devices of one serial or cloud id the first registered one answers.
    void index(Device *device);
    void unindex(Device *device);
    void reindex(Device *device);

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

    struct Indexed
    {
        quint64 order = 0;
        Device::Identity identity;
    };
    QHash<Device *, Indexed> indexed;
    QHash<QString, QList<Device *>> bySerial;
    QHash<QString, QList<Device *>> byCloudId;
    QHash<QUuid, QList<Device *>> byUuid;
    quint64 nextOrder = 0;
    DeviceManagerWorker *q_ptr;
};
