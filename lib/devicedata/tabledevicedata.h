#pragma once

#include "devicedata.h"
#include "sqlstorage.h"

#include <QDeadlineTimer>

#include <functional>

class TableDeviceDataPrivate;
class KeptRows;
class UnstoredRows;
class PendingConfirmation;
class MessageDeviceDataPrivate;

// A node whose value is a growing set of rows in a table of the device's SQL
// store, named after the node's key, with one TEXT column per header of its
// meta plus "insertTimestamp" (primary key) and "modifierTimestamp".
class TableDeviceData : public DeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit TableDeviceData(const QVariantMap &meta = {}, DeviceData *parent = nullptr,
                                         StoragesList storages = {},
                                         const QString &contentType = QStringLiteral("TableDeviceData"));
    ~TableDeviceData() override;

    // The rows changed at or after at, as {rowName(): row} maps; invalid
    // when they cannot be read, or within a ReadScope (which notes the
    // failure) none. Never the list last written to the node.
    QVariant readValue(const QDateTime &at) const override;
    bool readsStoredValue() const override { return tableStore() != nullptr; }
    void writeValue(const QVariant &value) override;
    virtual QString rowName() const;

    QString tableName() const;

    // The device stops: the rows not known to be stored (they wait for the
    // store, or their insert is not answered yet) get a last try, answered
    // before this returns (another process's lock holds it up once for
    // SQLite's busy time: see SqlStorage::stopping()), and what the table
    // did not take is handed to kept, which the next start stores from.
    void stopping(KeptRows *kept);
    // The rows handed over could not be kept: the value they came from is
    // forgotten before the tree is written a last time, so that the tree on
    // disk never holds a list whose rows are lost; the same list coming
    // again after the start stores them.
    void notKept();

    // While one lives on a thread, the reads of rows on that thread that
    // fail are noted in it: a view of the tree made meanwhile lacks rows that
    // may be in the table (the read answers as though the node had none), so
    // whoever made the view answers the failure, not the view (see
    // DeviceWorker: it reads again while the cause may go away).
    class ReadScope
    {
    public:
        // changedBefore > 0: the reads leave out rows changed at or after
        // that time (ms), a snapshot up to it.
        explicit ReadScope(qint64 changedBefore = 0);
        ~ReadScope();
        Q_DISABLE_COPY_MOVE(ReadScope)
        // The code of the first read that failed, or 0.
        int failure() const { return m_failure; }
        // Each read of the scope (and of those within it) waits for a lock
        // another process holds lockWaitMs at most, and none waits past
        // deadline: a try of the reader's that ends in its time.
        void bound(QDeadlineTimer deadline, int lockWaitMs);

    private:
        friend class TableDeviceData;
        ReadScope *m_outer;
        int m_failure = 0;
        qint64 m_changedBefore = 0;
        QDeadlineTimer m_deadline{QDeadlineTimer::Forever};
        int m_lockWaitMs = -1; // SQLite's own busy wait
    };

    // Replaces the time source of the rows' keys and times (tests); an empty
    // function restores the system clock.
    using Clock = std::function<qint64()>;
    static void setClock(Clock clock);
    // The time the rows are stamped with (ms since the epoch).
    static qint64 clockMs();

protected:
    // The SQL store when the table exists, else null.
    StorageProvider *tableStore() const;
    // Whether rows that come while an insert is on its way follow once it is
    // answered: not during a stop's last try, whose answer comes at once and
    // leaves what failed to be kept.
    bool sendsAfterAnswer() const;
    // Whether new rows wait for the insert on its way to be answered; not
    // when a read of the table is about to go, which sees every row written
    // before it, nor when the table goes.
    bool holdsRows() const;
    // Whether what waits goes now beside an insert on its way: ahead of a
    // read, or as the table goes.
    bool sendsBeside() const;
    // Stores the row under a new insert key (also its change time); the key,
    // or -1 when the table does not exist. A row the store refuses for want
    // of room waits and goes again, in key order, until it is stored (see
    // UnstoredRows); a tree write that sent it hears of it once it is, or
    // once it is lost (see RowCommits).
    qint64 insertRow(QVariantMap row);
    // The rows keyed from now on come from a new value of the node: should
    // one of them be lost, the node forgets that value (it does not count as
    // stored), so that the same value written again is stored anew.
    void beginValue();
    // The same in two steps, for rows that go to the store together: gives
    // the row its key (-1 when the table does not exist)...
    qint64 keyRow(QVariantMap *row);
    // ...and stores the keyed rows in one request (one transaction), then
    // runs the requests then (deletes, updates) in the same transaction when
    // every row went in. answered gets on this thread the store's answer,
    // row by row (see SqlStorage::insertRows()). Rows sent again (again)
    // whose key the table holds already are left as they are.
    void storeRows(const QVariantList &rows, const QVariantList &then = {},
                   SqlStorage::RowsCallback answered = {}, bool again = false);
    // The rows not known to be stored yet.
    UnstoredRows *unstoredRows() const;
    // Sends the rows that wait for the store (see UnstoredRows::retryDue).
    virtual void sendWaitingRows();
    // Insert keys handed out from now on lie above key.
    void keepInsertKeysAbove(qint64 key);
    // A new insert key (of a row, or the bound of an all-clear): at least
    // atLeast, above every one handed out before.
    qint64 newKey(qint64 atLeast);
    // The keys handed out from on move up by delta, in their order: they
    // were handed out before the table's newest were known, and some lie
    // at or below them. None of them was sent.
    virtual void shiftKeys(qint64 from, qint64 delta);
    // Rows changed at that time without a change of the node's own value:
    // reads relative to a time must not be served from an older view.
    void rowsChanged(qint64 modifierTimestamp);

private:
    // A row of the node's value was lost: the value no longer counts as
    // stored, in the tree either.
    void forgetValue();
    // Takes what the last stop kept for the table: it is stored first.
    void takeKeptRows(StorageProvider *store);
    // Tells the kept rows' file once the table holds every row it had.
    void settleKeptRows();
    // Until it succeeds once: reads the newest insert key and change time
    // the table holds, so that new keys lie above them and reads relative
    // to a time see the rows' changes. A read that failed is asked again
    // with the first value after a pause, or at its end while rows wait for
    // it; whether they are known.
    bool readFloor();
    // Reads them again at the end of the pause, while rows wait for them.
    void awaitFloor();
    // They are known, newest the newest key: what waited for them goes
    // above it, and is sent.
    void keyWaitingRows(qint64 newest);

    TableDeviceDataPrivate *td;
};

// Alarms and warnings of a device. "0x0" clears every message not yet
// removed; other messages are stored with a new id. A table that frames
// write (every message of a list that changed adds a row) keeps the newest
// rows, as many as the frame's TableRowCap::Scope allows, and of a longer
// list writes only as many of its newest entries; the history of other
// devices is kept whole. Rows the store did not take (a full disk) are kept
// (see UnstoredRows) and sent again, before newer ones, until they commit.
// A list one of whose rows is lost does not count as stored.
class MessageDeviceData : public TableDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit MessageDeviceData(const QVariantMap &meta = {}, DeviceData *parent = nullptr,
                                           StoragesList storages = {});
    ~MessageDeviceData() override;

    void writeValue(const QVariant &value) override;
    QString rowName() const override;

    // Sets "tConf" of the message with the given "id"; callback gets true on
    // context's thread once the row holds it in the table, false otherwise
    // (at once when the context is of this node's thread). For a row not
    // known to be stored yet (waiting, or its insert not answered) the
    // update follows once its insert is answered for good. An update the
    // store has no room for waits and is written again (under the time of
    // the try that stores it) until it commits, and is answered then; while
    // such a wait is on, later confirmations join it.
    Q_INVOKABLE void confirm(QObject *context, std::function<void(QVariant &)> callback,
                             const QVariantMap &message);

private:
    // Caps the table at maxRows from now on; the first time, after reading
    // the keys it holds.
    void capRows(int maxRows);
    // The all-clear now, for the stored rows and those not stored yet (the
    // list's rows before it among them).
    void clearAll(QList<std::pair<qint64, QVariantMap>> *listRows);
    // Sends the list's new rows, after those that wait for the store, and
    // the all-clears the table has not taken.
    // withAnswer false: the store is not asked to tell how the insert went
    // (for the last try, from the destructor).
    void sendRows(const QList<std::pair<qint64, QVariantMap>> &listRows, bool withAnswer = true);
    // Writes a confirmation to its stored row, again and again while the
    // disk is full; answers pending once it is written or refused. While
    // confirmations wait for room, it joins them.
    void storeConfirmation(PendingConfirmation *pending);
    void sendConfirmation(PendingConfirmation *pending, bool probe);
    // The wait for room of the confirmations is over: the oldest goes.
    void confirmationsDue();
    void sendWaitingRows() override;
    void shiftKeys(qint64 from, qint64 delta) override;

    MessageDeviceDataPrivate *md;
};

class ReportDeviceData : public TableDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit ReportDeviceData(const QVariantMap &meta = {}, DeviceData *parent = nullptr,
                                          StoragesList storages = {});

    void writeValue(const QVariant &value) override;
    QString rowName() const override;
};

Q_DECLARE_METATYPE(std::function<void(QVariant &)>)
