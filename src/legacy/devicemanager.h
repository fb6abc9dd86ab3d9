#pragma once

#include "registeredserials.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>

class Device;
class DeviceManagerPrivate;
class StorageProvider;

using deviceCallback = std::function<void(Device *)>;
using deviceCountCallback = std::function<void(int)>;
// A device, or none, with the state of the registered device of the serial
// asked for.
using registeredDeviceCallback = std::function<void(Device *, RegisteredSerials::State)>;

// The connector's one ordered list of known devices, kept on the thread
// "DeviceManagerWorker" and remembered (as device uuids) in a key/value
// store, so that the devices come back at the next start. Every operation
// returns at once; answers come as callbacks on the thread of the context
// object, exactly one per lookup and count, or as the signals below. Devices
// handed over belong to the registry; removing one neither stops nor
// deletes it.
class DeviceManager : public QObject
{
    Q_OBJECT
public:
    DeviceManager(QObject *parent, StorageProvider *store);
    ~DeviceManager() override;

    // Starts the registry thread, which loads the cached devices and then
    // emits initialized().
    void start();

    // Registers a device made for serial (its own when empty): the serial is
    // checked and held for it at once, on the calling thread, so that of
    // paths adding devices of one serial together exactly one gets it. False,
    // the device not taken, when another registered device, in any state,
    // holds the serial.
    bool addDevice(Device *device, const QString &serial = QString());
    void removeDevice(Device *device);
    void devicesCount(QObject *context, deviceCountCallback callback);
    // One callback per device, in registration order.
    void forEachDevices(QObject *context, deviceCallback callback);
    // A null device when none matches.
    void getBySn(const QString &sn, QObject *context, deviceCallback callback);
    void getByCloudId(const QString &cloudId, QObject *context, deviceCallback callback);
    void getByUuid(const QUuid &uuid, QObject *context, deviceCallback callback);
    // As getBySn, for a path that makes a device when none is registered:
    // a registered device that is loading, late or waiting for its store is
    // answered once it loads (Loaded); one left unloaded for want of
    // descriptors, which this run does not load, is answered as
    // (null, NoDescriptors) at once; (null, None) only when no registered
    // device has the serial. The context must outlive the registry, as its
    // owner does.
    void getLoadedBySn(const QString &sn, QObject *context, registeredDeviceCallback callback);
    // The same lookups answered at once on the calling thread, from the
    // registry's index as it stands (devices whose registration is still
    // queued are not in it yet).
    Device *deviceBySn(const QString &sn) const;
    Device *deviceByCloudId(const QString &cloudId) const;
    // Whether a registered device has the serial, and in which state, on
    // the calling thread. The discovery admission asks the same.
    RegisteredSerials::State registrationOf(const QString &sn) const;
    // The registered device of that uuid, on the calling thread; null when
    // none is (a device being made is not registered yet).
    Device *deviceByUuid(const QUuid &uuid) const;
    // For a registered device whose tree was blank when it joined (its tree
    // store set aside), once it has been given its tree again: the cloud id
    // the registry kept for it, to be stored in its tree; empty when it
    // kept none. The registry keeps each device's cloud id beside its
    // serial.
    void keptCloudId(const QUuid &uuid, QObject *context, std::function<void(const QString &)> callback);

    // How long a cached device may take to initialise at start.
    static std::chrono::milliseconds deviceInitTimeout();
    static void setDeviceInitTimeout(std::chrono::milliseconds timeout);
    // How often a cached device whose store found no room on the disk is
    // tried again, until it loads: as often as any store without room
    // (ZVXFULLDISKRETRY) unless set.
    static std::chrono::milliseconds roomRetryInterval();
    static void setRoomRetryInterval(std::chrono::milliseconds interval);

Q_SIGNALS:
    void deviceAdded(Device *device);
    void deviceRemoved(Device *device);
    void initialized();

private:
    DeviceManagerPrivate *d;
};

Q_DECLARE_METATYPE(deviceCallback)
Q_DECLARE_METATYPE(deviceCountCallback)
Q_DECLARE_METATYPE(registeredDeviceCallback)
