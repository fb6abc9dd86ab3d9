#pragma once

#include "device.h"

#include <QHash>
#include <QList>
#include <QReadWriteLock>
#include <QUuid>

// The registry's lookups by serial, cloud id and uuid: hash indexes kept
// current from each device's identity snapshot, so a lookup never waits for
// a device's thread and costs the same whatever the number of devices. The
// registry thread changes them; any thread may look up. With two devices of
// one serial or cloud id, the first registered one answers.
class DeviceIndex
{
public:
    void add(Device *device);
    void remove(Device *device);
    // Takes the device's current identity snapshot.
    void update(Device *device);

    Device *bySerial(const QString &serial) const;
    Device *byCloudId(const QString &cloudId) const;
    Device *byUuid(const QUuid &uuid) const;

private:
    struct Entry
    {
        quint64 order = 0;
        Device::Identity identity;
    };
    template <typename Key>
    void insert(QHash<Key, QList<Device *>> &index, const Key &key, Device *device);
    template <typename Key>
    static void erase(QHash<Key, QList<Device *>> &index, const Key &key, Device *device);
    template <typename Key>
    Device *first(const QHash<Key, QList<Device *>> &index, const Key &key) const;

    mutable QReadWriteLock m_lock;
    QHash<Device *, Entry> m_entries;
    QHash<QString, QList<Device *>> m_bySerial;
    QHash<QString, QList<Device *>> m_byCloudId;
    QHash<QUuid, QList<Device *>> m_byUuid;
    quint64 m_nextOrder = 0;
};
