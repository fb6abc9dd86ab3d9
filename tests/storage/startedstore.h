#pragma once

#include "storageprovider.h"

#include <QSignalSpy>

#include <memory>

// A store of that type, started and initialized; null when it did not get
// there within five seconds.
inline std::unique_ptr<StorageProvider> startedStore(Types::StorageProviderType type, const QString &name)
{
    std::unique_ptr<StorageProvider> store(StorageProvider::createStorageProvider(type, name));
    if (!store)
        return store;
    QSignalSpy initialized(store.get(), &StorageProvider::initialized);
    store->start();
    if (!initialized.wait(5000))
        store.reset();
    return store;
}
