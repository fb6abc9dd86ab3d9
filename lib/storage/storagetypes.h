#pragma once

#include <QMap>
#include <QVariant>

#include <functional>

class StorageProvider;

namespace Types {

// Kinds of store the factory builds (StorageProvider::createStorageProvider).
// Fixed underlying type: an unknown value is refused, never undefined.
enum StorageProviderType : int {
    Unqlite = 0,  // key/value file store
    Volatile = 1, // in-memory time series, no file
    Sql = 2,      // request-driven SQLite database
};

} // namespace Types

// The stores of one device, by kind; registered under the meta-type name
// "StoragesList".
using StoragesList = QMap<Types::StorageProviderType, StorageProvider *>;

// Answers of the stores. Error callbacks receive a negative store or engine
// code, or the SQL error type (1 to 4); successful writes report nothing.
using StorageResultCallback = std::function<void(const QVariant &)>;
using StorageErrorCallback = std::function<void(const int &)>;
