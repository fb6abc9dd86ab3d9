#pragma once

#include "storageprovider.h"

class UnqliteStoragePrivate;

// Store type 0: a persistent map from text keys to byte values in the file
// "<configuration base path>/<name>.db", worked on by the thread
// "Storage <name>". Values are stored as their byte form (text as UTF-8,
// numbers as decimal text); reads answer a QByteArray. Every write is its own
// committed transaction.
class UnqliteStorage : public StorageProvider
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit UnqliteStorage(const QString &name, QObject *parent = nullptr);
    ~UnqliteStorage() override;

    void start() override;
    void write(const QString &key, const QVariant &value, QObject *context,
               StorageErrorCallback errorCallback) override;
    void read(const QString &key, QObject *context, StorageResultCallback callback,
              StorageErrorCallback errorCallback, const QVariant &param = {}) const override;
    QVariant readSync(const QString &key, StorageErrorCallback errorCallback = {},
                      const QVariant &param = {}) const override;

    // Code answered for every request while the file is not open.
    static constexpr int NotOpen = -74;

private:
    UnqliteStoragePrivate *d() const;
};
