// Every store type can be created from the first line of a program on, with
// no registration call of its own.
#include "storageprovider.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char *argv[])
{
    // All three stores are made before the QCoreApplication, so their creation must not need one.
    // Being declared first, they are also destroyed after it.
    std::unique_ptr<StorageProvider> kv(StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("things")));
    std::unique_ptr<StorageProvider> vol(StorageProvider::createStorageProvider(Types::Volatile, QStringLiteral("vcache")));
    std::unique_ptr<StorageProvider> sql(StorageProvider::createStorageProvider(Types::Sql, QStringLiteral("cache")));
    QCoreApplication app(argc, argv);

    int failures = 0;
    const auto check = [&failures](const StorageProvider *store, const char *className, const char *name) {
        // The null test comes first, so a failed creation prints FAIL and is counted instead of
        // being dereferenced.
        const bool ok = store && std::strcmp(store->metaObject()->className(), className) == 0
                        && store->name() == QLatin1String(name);
        std::printf("%s %s\n", ok ? "PASS" : "FAIL", className);
        failures += ok ? 0 : 1;
    };
    check(kv.get(), "UnqliteStorage", "things");
    check(vol.get(), "VolatileStorage", "vcache");
    check(sql.get(), "SqlStorage", "cache");
    // The failure count is folded to 0 or 1 for the exit status.
    return failures == 0 ? 0 : 1;
}
