#pragma once

#include "unqlitestorage.h"

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QTimer;
class StorageProvider;

// The outcome of a transaction, waiting for the cloud.
struct TransactionOutcome
{
    // Its place in the queue, and the key of its record.
    quint64 sequence = 0;
    QString cloudId;
    QString transactionId;
    QString state;
    QString tsmod;
    int refusals = 0;
    // A refused outcome waits; the others go meanwhile.
    QDeadlineTimer notBefore;
    // What its record takes in the store, key included.
    qint64 storedBytes = 0;
};

// The outcomes waiting for the cloud, oldest first, each kept as a record of
// its own in the key/value store under "transactionOutcomes/" and its
// sequence in 16 hex digits (so the keys sort in queue order): adding an
// outcome writes its record and removing one deletes it, whatever the queue
// holds. The changes made in one turn of the event loop go to the store as
// one transaction.
class TransactionOutcomeStore : public QObject
{
    Q_OBJECT
public:
    // Beyond either bound the oldest outcome gives way, named in the log. A
    // busy practice (50 devices, a request to each every quarter of an hour,
    // two outcomes each) gathers some 10000 in a day without the cloud; the
    // count allows twice that. Ids come from the cloud and may be of any
    // length: the bytes bound the records all the same (a typical one takes
    // some 250 bytes).
    static constexpr int MaxCount = 20000;
    static constexpr qint64 MaxBytes = 8 * 1024 * 1024;
    // The former form: the whole queue as one JSON array under this key. It
    // is read at load and carried over into records.
    static const QString FormerKey;
    static const QString RecordPrefix;
    // How long a delivery waits for the removal of the one before to be
    // committed.
    static constexpr int SettleTimeoutMs = 30000;

    // storage: the key/value store to keep the outcomes in; without one the
    // queue lives in memory only.
    explicit TransactionOutcomeStore(StorageProvider *storage, QObject *parent = nullptr);
    // Hands the store what is not yet written; nobody waits for the answer.
    ~TransactionOutcomeStore() override;

    // Reads the stored outcomes; they go before any added meanwhile.
    // loaded() follows (at once without a store).
    void load();
    bool isLoaded() const { return m_loaded; }

    const QList<TransactionOutcome> &outcomes() const { return m_outcomes; }
    int size() const { return int(m_outcomes.size()); }
    qint64 storedBytes() const { return m_bytes; }
    // Null when no waiting outcome has that sequence.
    TransactionOutcome *find(quint64 sequence);

    // Appends with the next sequence; past the bounds the oldest give way.
    void append(TransactionOutcome outcome);
    void remove(quint64 sequence);
    // Stores the changed refusals of that outcome.
    void rewrite(quint64 sequence);

    // A removal is not yet committed: an outcome sent now could follow one
    // that a crash brings back, so deliveries wait for settled().
    bool removalPending() const { return m_removalQueued || m_unsettledBatch != 0; }

    // The record key of a sequence and the stored form of an outcome.
    static QString recordKey(quint64 sequence);
    static QByteArray recordValue(const TransactionOutcome &outcome);

Q_SIGNALS:
    void loaded();
    // Every removal so far is committed (or has failed, logged).
    void settled();

private:
    QList<TransactionOutcome>::iterator position(quint64 sequence);
    void restore(const QVariantList &records);
    void trim();
    void put(const TransactionOutcome &outcome, const QByteArray &value);
    void scheduleFlush();
    void flush();
    void batchAnswered(quint64 batch, int code);
    void settle();

    QPointer<UnqliteStorage> m_store;
    QList<TransactionOutcome> m_outcomes;
    qint64 m_bytes = 0;
    quint64 m_lastSequence = 0;
    bool m_loaded = false;
    bool m_loading = false;

    QList<UnqliteStorage::Change> m_pending;
    bool m_flushQueued = false;
    bool m_removalQueued = false;
    quint64 m_lastBatch = 0;
    // The last batch holding a removal, until it is answered; 0 for none.
    quint64 m_unsettledBatch = 0;
    QTimer *m_settleTimer = nullptr;
};
