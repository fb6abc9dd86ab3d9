#pragma once

#include "storageprovider.h"

class VolatileStoragePrivate;

// Store type 1: per key, the recent history of the values written under it
// (a TimeBasedCache), in memory only. No thread of its own: it is used from
// the thread that created it, and callbacks run inside read(); the context
// plays no part.
class VolatileStorage : public StorageProvider
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit VolatileStorage(const QString &name, QObject *parent = nullptr);
    ~VolatileStorage() override;

    void start() override;
    void write(const QString &key, const QVariant &value, QObject *context,
               StorageErrorCallback errorCallback) override;
    // param: the time from which values are wanted (now when not a date-time).
    void read(const QString &key, QObject *context, StorageResultCallback callback,
              StorageErrorCallback errorCallback, const QVariant &param = {}) const override;
    QVariant readSync(const QString &key, StorageErrorCallback errorCallback = {},
                      const QVariant &param = {}) const override;

private:
    VolatileStoragePrivate *d() const;
};
