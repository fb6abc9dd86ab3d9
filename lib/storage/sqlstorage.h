#pragma once

#include "storageprovider.h"

#include <QDeadlineTimer>
#include <QList>

class SqlStoragePrivate;

// Store type 2: an SQLite database in "<configuration base path>/<name>.db",
// worked on by the thread "Sql Storage <name>". Writes carry create, insert,
// update and delete request maps (a delete needs a condition), reads carry
// select requests (an optional "limit" caps the rows); the key is not used.
// An insert may carry a list of rows: they go in one transaction, followed
// by the delete or update requests of its "then" once every row went in; with
// "answer": true its success is reported as well, with "existing": "skip"
// a row whose key the table holds already is left out. A row refused for a
// cause of its own (a constraint) is left out and the others go in; at a
// failure that may heal the rows after it are not tried, and a failure of
// the transaction (its "then", its commit) takes back every row: see
// insertRows(), which tells row by row.
// Values are always bound; names must be plain identifiers, operators,
// connectors and sort directions come from fixed lists. A request that breaks
// these rules is refused with -1 and a warning.
//
// Codes to errorCallback: -1 refused or (update) no row matched or failed, -2 update
// changed rows (a success), -3 a list insert that asked for an answer went
// in whole (a success; else the code of its first row that failed), else the
// code of the failure's cause (StorageProvider's codes: Full, Blocked,
// NoDescriptors, Locked for a table another process holds past SQLite's
// busy wait, Damaged), or for any other failure the QSqlError type (1 to 4).
// While the file does not open every request is answered with the code of
// why (each request tries again; Failed for a cause that waiting does not
// mend, a directory in its place, say). A successful create, insert or
// delete reports nothing. A read that fails answers the failure's code,
// never rows.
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

    // As readSync(), within the caller's time: SQLite's busy wait for a lock
    // another process holds lasts lockWaitMs at most (never more than its
    // own 5 s) and ends with deadline, as does the wait for the store's
    // thread (then the cause TimedOut).
    QVariant readWithin(const QVariantMap &request, QDeadlineTimer deadline, int lockWaitMs,
                        StorageErrorCallback errorCallback = {}) const;

    int openError() const override;
    // Any thread, as the owner stops: the requests queued so far are the
    // store's last, and once one finds the table locked by another process
    // the others no longer wait SQLite's busy time for it.
    void stopping();

    // How a list insert went, row by row in the list's order: Inserted for a
    // row the table holds now, else the code it failed with (it is not in
    // the table); then: Inserted when the list's "then" ran (every row went
    // in, and it committed with them), else the code of the first failure.
    struct RowsAnswer
    {
        QList<int> codes;
        int then = Inserted;
        bool whole() const;
    };
    using RowsCallback = std::function<void(const RowsAnswer &)>;
    // A list insert (see above) answered once, on context's thread, row by
    // row; a request that could not run (the file does not open, a table
    // that cannot be made, a refusal) fails every row with its code.
    void insertRows(const QVariantMap &request, QObject *context, RowsCallback answered);
    // The same, waiting for the answer (a stop's last try); a request that
    // got no answer in time fails every row with the code the wait gave.
    RowsAnswer insertRowsNow(const QVariantMap &request);

    static constexpr int Refused = -1;
    static constexpr int Updated = -2;
    static constexpr int Inserted = -3;

private:
    SqlStoragePrivate *d() const;
};

Q_DECLARE_METATYPE(SqlStorage::RowsAnswer)
