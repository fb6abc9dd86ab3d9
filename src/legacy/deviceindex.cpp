/*
 * Keeps three hash indexes in step with m_entries, which records each device's registration number
 * and the identity it was last filed under. Changes compare with or erase by that recorded
 * identity, because the device's own may have moved on and no longer name the old key. insert()
 * and erase() take no lock themselves: add(), remove() and update() hold the write lock around
 * them, and lookups share the read lock in first().
 */
#include "deviceindex.h"

// Index lists stay in registration order, so the first entry is the device
// registered first.
template <typename Key>
void DeviceIndex::insert(QHash<Key, QList<Device *>> &index, const Key &key, Device *device)
{
    QList<Device *> &list = index[key];
    // The device must be in m_entries already, or its order would read as 0. With orders 0 and 2
    // in the list, a device of order 1 goes between them.
    const quint64 position = m_entries.value(device).order;
    auto it = list.begin();
    while (it != list.end() && m_entries.value(*it).order < position)
        ++it;
    list.insert(it, device);
}

template <typename Key>
void DeviceIndex::erase(QHash<Key, QList<Device *>> &index, const Key &key, Device *device)
{
    const auto it = index.find(key);
    if (it == index.end())
        return;
    it->removeOne(device);
    // No empty list stays behind, so serials that are no longer used do not pile up as keys.
    if (it->isEmpty())
        index.erase(it);
}

template <typename Key>
Device *DeviceIndex::first(const QHash<Key, QList<Device *>> &index, const Key &key) const
{
    // The lock covers the search only; the pointer returned does not keep the device alive.
    QReadLocker lock(&m_lock);
    const auto it = index.constFind(key);
    return it == index.constEnd() || it->isEmpty() ? nullptr : it->constFirst();
}

void DeviceIndex::add(Device *device)
{
    QWriteLocker lock(&m_lock);
    if (m_entries.contains(device))
        return;
    Entry &entry = m_entries[device];
    // Numbers are not reused: a device removed and added again queues behind the others.
    entry.order = m_nextOrder++;
    entry.identity = device->identity();
    insert(m_byUuid, device->uuid(), device);
    // Empty serials and cloud ids are not filed, so looking one up gives null.
    if (!entry.identity.serial.isEmpty())
        insert(m_bySerial, entry.identity.serial, device);
    if (!entry.identity.cloudId.isEmpty())
        insert(m_byCloudId, entry.identity.cloudId, device);
}

void DeviceIndex::remove(Device *device)
{
    QWriteLocker lock(&m_lock);
    const auto it = m_entries.find(device);
    if (it == m_entries.end())
        return;
    erase(m_byUuid, device->uuid(), device);
    erase(m_bySerial, it->identity.serial, device);
    erase(m_byCloudId, it->identity.cloudId, device);
    // Erased last, since the lines above still read the recorded identity through the iterator.
    m_entries.erase(it);
}

void DeviceIndex::update(Device *device)
{
    const Device::Identity now = device->identity();
    QWriteLocker lock(&m_lock);
    const auto it = m_entries.find(device);
    if (it == m_entries.end())
        return;
    // A copy, because the next line overwrites the record while the old keys are still needed.
    const Device::Identity was = it->identity;
    it->identity = now;
    if (now.serial != was.serial) {
        erase(m_bySerial, was.serial, device);
        if (!now.serial.isEmpty())
            insert(m_bySerial, now.serial, device);
    }
    if (now.cloudId != was.cloudId) {
        erase(m_byCloudId, was.cloudId, device);
        if (!now.cloudId.isEmpty())
            insert(m_byCloudId, now.cloudId, device);
    }
}

Device *DeviceIndex::bySerial(const QString &serial) const
{
    return first(m_bySerial, serial);
}

Device *DeviceIndex::byCloudId(const QString &cloudId) const
{
    return first(m_byCloudId, cloudId);
}

Device *DeviceIndex::byUuid(const QUuid &uuid) const
{
    return first(m_byUuid, uuid);
}
