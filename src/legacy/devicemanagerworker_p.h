#pragma once

#include "devicemanager.h"

#include "deviceindex.h"
#include "devicesawaitingroom.h"
#include "devicestorefolder.h"
#include "logburst.h"
#include "registeredserials.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>

#include <memory>

class DeviceManagerWorker;
class DevicesAwaitingRoom;
class QTimer;

class DeviceManagerWorkerPrivate : public QObject
{
    Q_OBJECT
public:
    DeviceManagerWorkerPrivate(StorageProvider *store, std::shared_ptr<DeviceIndex> lookup,
                               std::shared_ptr<RegisteredSerials> registered, DeviceManagerWorker *q);
    ~DeviceManagerWorkerPrivate() override;

    // The registry's uuids, and the serials and cloud ids it knows for them
    // (JSON objects; none from a registry written before it kept them).
    // judged: the device stores a rebuild read already.
    void loadCache(const QVariant &value, const QVariant &serials, const QVariant &cloudIds,
                   const QHash<QUuid, StoredTree> &judged = {});
    // The registry made anew from the device stores in the folder
    // (DeviceStoreFolder::rebuild), loaded and written at once; why: the
    // first words of the line that says so. Stores that open and name no
    // serial are kept registered with keepUnnamed, else removed as orphans
    // where they hold nothing.
    void rebuildRegistry(const QString &why, bool keepUnnamed);
    void deviceInitialized(Device *device);
    // For a cached device that loads after the start (late, or once its
    // store opened): whether its serial is still its own. Its serial was
    // unknown while its store could not be read, so another device may have
    // been registered for it meanwhile: that one is kept, and this one
    // deleted and its files set aside (false).
    bool takesItsSerial(Device *device);
    // A store of a cached device could not open.
    void deviceFoundNoRoom(Device *device);
    // A device that was not loaded yet joined the registry: those who
    // asked for it get it.
    void answerWaiters(Device *device);
    void loadTimedOut();
    void finishLoad();
    // The store could not open its file or failed (code): the registry is
    // read, or written, again after UnqliteStorage::fullRetryInterval().
    void readAgainLater(int code);
    void storeAgainLater(int code);
    // The serial the registry knows for a device: its own, else the one
    // kept in the registry.
    QString serialOf(const Device *device) const;
    // The cloud id the registry keeps for a registered device: the one kept
    // for it while its tree was blank, else its own (none when it has none).
    QString cloudIdOf(const Device *device) const;
    // The registry's state of a loaded device.
    static RegisteredSerials::State loadedState(const Device *device);
    // For a device not loaded: the one kept in the registry, else the one
    // read from its stored tree at the load.
    QString knownSerialOf(const QUuid &uuid) const;
    // The serial of a cached device before it loads: the one kept in the
    // registry, else the one in its stored tree (a registry written before
    // it kept serials).
    QString cachedSerialOf(const QUuid &uuid) const;
    // A registered device's serial and state, as every path that makes
    // devices is told (registered); None when it is registered no more.
    void hold(const QUuid &uuid, const QString &serial, RegisteredSerials::State state);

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
    // Cached devices not loaded for want of descriptors; kept in the cache
    // until a start with more room.
    QList<QUuid> left;
    // Cached devices not loaded for want of room on the disk; kept in the
    // cache and loaded once there is room.
    DevicesAwaitingRoom *awaitingRoom;
    // The owner's thread, where loaded devices go.
    QThread *target = nullptr;
    bool loadFinished = false;
    QTimer *loadDeadline = nullptr;

    // Serials of the registered devices as last written to, or read from,
    // the registry: a device whose store cannot be read keeps its serial.
    QHash<QUuid, QString> knownSerials;
    // Cloud ids of the registered devices as last written to, or read from,
    // the registry.
    QHash<QUuid, QString> knownCloudIds;
    // The cloud ids of devices that joined with a blank tree, kept for them
    // until their tree has a cloud id again.
    QHash<QUuid, QString> cloudIdsToRestore;
    // Lookups answered once the device that is not loaded yet loads.
    struct Waiter
    {
        QUuid uuid;
        QObject *context;
        registeredDeviceCallback callback;
    };
    QList<Waiter> waiters;

    // A write of the registry waits to be tried again.
    bool storeRetry = false;
    // Writes of the registry refused for a cause that waiting does not mend.
    qint64 registryRefusals = 0;
    LogBurst waitLines;

    std::shared_ptr<DeviceIndex> lookup;
    // Every registered device's serial, whatever its state.
    std::shared_ptr<RegisteredSerials> registered;
    DeviceManagerWorker *q_ptr;
};
