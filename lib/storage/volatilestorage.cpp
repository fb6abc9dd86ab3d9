/*
 * Keeps the values of each key in a TimeBasedCache in memory, created by the first write to that
 * key. Reads only look a cache up and pass on its values from a given time onwards. readSync() is
 * read() with a capturing callback, which works because read() calls back before it returns.
 */
#include "volatilestorage.h"

#include "storageprovider_p.h"
#include "timebasedcache.h"

#include <QHash>

namespace {
const StorageProviderRegistrar registrar(&VolatileStorage::staticMetaObject,
                                         [] { return Types::Volatile; });
} // namespace

class VolatileStoragePrivate : public StorageProviderPrivate
{
    Q_OBJECT
public:
    using StorageProviderPrivate::StorageProviderPrivate;

    // Caches are children of the store and live as long as it.
    QHash<QString, TimeBasedCache *> caches;
};

VolatileStorage::VolatileStorage(const QString &name, QObject *parent)
    : StorageProvider(new VolatileStoragePrivate(name), parent)
{
}

VolatileStorage::~VolatileStorage() = default;

VolatileStoragePrivate *VolatileStorage::d() const
{
    return static_cast<VolatileStoragePrivate *>(d_ptr);
}

void VolatileStorage::start()
{
    Q_EMIT initialized();
}

void VolatileStorage::write(const QString &key, const QVariant &value, QObject *, StorageErrorCallback)
{
    // operator[] adds a null entry for a new key; holding it by reference lets the assignment
    // below store the new cache in the hash.
    TimeBasedCache *&cache = d()->caches[key];
    if (!cache)
        cache = new TimeBasedCache(this);
    cache->addValue(value);
}

void VolatileStorage::read(const QString &key, QObject *, StorageResultCallback callback,
                           StorageErrorCallback errorCallback, const QVariant &param) const
{
    const TimeBasedCache *cache = d()->caches.value(key);
    if (!cache) {
        if (errorCallback)
            errorCallback(-1);
        return;
    }
    // Checked after the lookup, so a key without a cache is reported even when no result callback
    // was given.
    if (!callback)
        return;
    const QDateTime since = param.isValid() && param.canConvert<QDateTime>() ? param.toDateTime()
                                                                             : TimeBasedCache::now();
    callback(QVariant(cache->valuesSince(since)));
}

QVariant VolatileStorage::readSync(const QString &key, StorageErrorCallback errorCallback,
                                   const QVariant &param) const
{
    // Stays an invalid QVariant when the key has no cache, since read() then skips the callback.
    QVariant result;
    read(key, nullptr, [&result](const QVariant &value) { result = value; }, errorCallback, param);
    return result;
}

#include "volatilestorage.moc"
