#pragma once

#include "storageprovider.h"

class SqlStoragePrivate;

// Store type 2: an SQLite database in "<configuration base path>/<name>.db",
// worked on by the thread "Sql Storage <name>". Writes carry create, insert,
// update and delete request maps (a delete needs a condition), reads carry
// select requests (an optional "limit" caps the rows); the key is not used.
// An insert may carry a list of rows: they go in one transaction, followed
// by the delete or update requests of its "then" once every row went in; with
// "answer": true its success is reported as well, with "existing": "skip"
// a row whose key the table holds already is left out.
// Values are always bound; names must be plain identifiers, operators,
// connectors and sort directions come from fixed lists. A request that breaks
// these rules is refused with -1 and a warning.
//
// Codes to errorCallback: -1 refused or (update) no row matched or failed, -2 update
// changed rows (a success), -3 a list insert that asked for an answer went
// in whole (a success), else the code of the failure's cause
// (StorageProvider's codes: Full, Blocked, NoDescriptors, Locked for a
// table another process holds past SQLite's busy wait, Damaged), or for
// any other failure the QSqlError type (1 to 4). While the file does not
// open every request is answered with the code of why (each request tries
// again; Failed for a cause that waiting does not mend, a directory in its
// place, say). A successful create, insert or delete reports nothing.
// A file that is not a database, or that SQLite finds corrupt, is set aside
// (see StorageProvider::setAside()) and the request runs again on a new file
// with the tables asked for so far.
class SqlStorage : public StorageProvider
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit SqlStorage(const QString &name, QObject *parent = nullptr);
    ~SqlStorage() override;

    void start() override;
    void write(const QString &key, const QVariant &value, QObject *context,
               StorageErrorCallback errorCallback) override;
    void read(const QString &key, QObject *context, StorageResultCallback callback,
              StorageErrorCallback errorCallback, const QVariant &param = {}) const override;
    QVariant readSync(const QString &key, StorageErrorCallback errorCallback = {},
                      const QVariant &param = {}) const override;

    int openError() const override;

    static constexpr int Refused = -1;
    static constexpr int Updated = -2;
    static constexpr int Inserted = -3;

private:
    SqlStoragePrivate *d() const;
};
