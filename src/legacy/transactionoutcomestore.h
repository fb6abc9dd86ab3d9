#pragma once

#include "keptfile.h"
#include "logburst.h"
#include "unqlitestorage.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <utility>

class QTimer;
class RoomWait;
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
// holds. The changes made meanwhile go to the store as one transaction, one
// transaction at a time; a transaction that fails (a full disk) goes back in
// front of what came since and is tried again, with a growing pause, until it
// commits. While writes wait for room, removals go in transactions of their
// own: they need little room, and the deliveries wait for nothing else.
// What the store has not taken at a clean stop (outcomes not written, the
// removals of delivered ones not made) is kept in a file beside the store
// (see KeptFile) and taken back at the next start's load(): the outcomes
// behind the stored ones, in their order, the removals made. The file goes
// once the store holds what it kept.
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
    // In a smaller store's map the records take at most an eighth of what
    // its reserve leaves: a page holds records at half its size at worst,
    // and a transaction that replaces the whole queue takes new pages for
    // it while the pages it frees, and those its predecessor freed, cannot
    // be used yet. The reserve keeps the store's other keys and its
    // bookkeeping, so that a full queue never leaves a removal without room.
    static constexpr qint64 MapReserve = 32 * 1024;
    static constexpr int MapShareDivisor = 8;
    // The byte bound in a store whose map holds mapBytes (0: unknown).
    static qint64 byteBoundFor(qint64 mapBytes);
    // The former form: the whole queue as one JSON array under this key. It
    // is read at load and carried over into records, every one of them.
    static const QString FormerKey;
    static const QString RecordPrefix;
    // The pause after a failed transaction: doubled after each further
    // failure, up to the cap (ZVX_OUTCOME_STORE_RETRY and
    // ZVX_OUTCOME_STORE_RETRY_MAX, in ms, replace them).
    static constexpr int RetryMs = 1000;
    static constexpr int RetryMaxMs = 60000;

    // storage: the key/value store to keep the outcomes in; without one the
    // queue lives in memory only.
    explicit TransactionOutcomeStore(StorageProvider *storage, QObject *parent = nullptr);
    // A clean stop: hands the store what is not yet written and waits for
    // its answer (at most as long as a blocking read), then keeps what it
    // did not take in the file beside it.
    ~TransactionOutcomeStore() override;

    // The file beside the store of that name that keeps what a stop could
    // not store.
    static QString keptPathOf(const QString &storeName);
    // The bounds of that file: the queue's own, and the removals of as many.
    static KeptFile::Bounds keptBounds();

    // Reads the stored outcomes; they go before any added meanwhile.
    // loaded() follows (at once without a store). A store without room to
    // open is read again every UnqliteStorage::fullRetryInterval(); the
    // outcomes added meanwhile wait in memory.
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

    // The removal of a record is not yet committed: an outcome sent now could
    // follow one that a crash brings back, so deliveries wait for settled().
    bool removalPending() const { return !m_removals.isEmpty() || !m_sentRemovals.isEmpty(); }

    // The record key of a sequence and the stored form of an outcome.
    static QString recordKey(quint64 sequence);
    static QByteArray recordValue(const TransactionOutcome &outcome);

Q_SIGNALS:
    void loaded();
    // Every removal so far is committed.
    void settled();

private:
    // A change a stop kept: an outcome to write (numbered: its sequence is
    // the store's, else it came before the store was read) or the removal
    // of a record.
    struct KeptChange
    {
        enum Kind : quint8 { Numbered = 0, Unnumbered = 1, Removal = 2 };
        Kind kind = Numbered;
        quint64 sequence = 0;
        QByteArray value;
    };
    static QByteArray keptRecord(const KeptChange &change);
    static bool keptChange(const QByteArray &record, KeptChange *change);

    // The stored outcomes; a store without room is read again later.
    void readStored();
    // Reads the file a stop left (see keptPathOf()).
    void readKept();
    // Puts what the file held behind the stored outcomes (sorted by
    // sequence), removing the records it names; unnumbered outcomes follow
    // in their order.
    void takeKept(QList<TransactionOutcome> *restored, const QHash<quint64, QByteArray> &storedValues,
                  QList<std::pair<TransactionOutcome, QByteArray>> *numbered, QList<TransactionOutcome> *rewritten,
                  QList<quint64> *removals);
    // A change the file held has reached the store (or has nothing more to
    // do there): the file is written with what is left, or goes.
    void keptSettled(quint64 sequence);
    void settleKept();
    // At the stop: what the store has not taken, in the file.
    void keepUnstored();
    QList<TransactionOutcome>::iterator position(quint64 sequence);
    void restore(const QVariantList &records);
    void trim();
    // The bounds, raised by a carry-over, come down as the queue shrinks.
    void lowerLimits();
    // The byte bound of the store's map.
    qint64 byteBound() const;
    void dropped(const TransactionOutcome &outcome);
    void reportUnnamedDrops();
    void put(quint64 sequence, const QByteArray &value);
    void removeRecord(quint64 sequence);
    void scheduleFlush();
    void flush();
    // The changes not yet committed, those handed over included (sentFailed:
    // known not to be), as one batch; those handed over go back to what
    // waits.
    QList<UnqliteStorage::Change> takeAll(bool sentFailed);
    // The removals of records alone, in queue order.
    QList<UnqliteStorage::Change> removalChanges(const QSet<quint64> &removals) const;
    void send(QList<UnqliteStorage::Change> changes);
    void batchAnswered(int code);

    QPointer<UnqliteStorage> m_store;
    QList<TransactionOutcome> m_outcomes;
    qint64 m_bytes = 0;
    quint64 m_lastSequence = 0;
    bool m_loaded = false;
    bool m_loading = false;
    // Reads of the stored outcomes that found no room, since the last one
    // that did.
    int m_readFailures = 0;
    // Above the bounds by the outcomes carried over from the former list:
    // they are all kept, and the bounds come down again as outcomes leave.
    int m_countLimit = MaxCount;
    // Above byteBound() only after a carry-over.
    qint64 m_byteLimit = 0;

    // What waits for the next transaction: the last change of each record
    // (a record is written or removed), and other keys to remove.
    QHash<quint64, QByteArray> m_puts;
    QSet<quint64> m_removals;
    QStringList m_keyRemovals;
    // Records that no committed transaction has written: removing one of
    // them before its write goes drops both.
    QSet<quint64> m_unwritten;
    // The transaction handed to the store, until it answers.
    bool m_batchSent = false;
    QHash<quint64, QByteArray> m_sentPuts;
    QSet<quint64> m_sentRemovals;
    QStringList m_sentKeyRemovals;
    bool m_flushQueued = false;
    int m_failures = 0;
    // Changes given up since the start because the store refused them for a
    // cause that waiting does not mend (its map at its size limit, say).
    qint64 m_givenUp = 0;
    // A transaction with writes failed for want of room: removals go ahead
    // in transactions of their own until writes commit again.
    bool m_roomShort = false;
    // The pause runs for a failed transaction that held removals: they wait
    // for it too.
    bool m_removalsHeld = false;
    RoomWait *m_retryTimer = nullptr;
    LogBurst m_lines;

    // Removals the store refused for a cause that waiting does not mend: the
    // records are still there, so a stop keeps them.
    QSet<quint64> m_givenUpRemovals;
    // The sequences are the store's: its outcomes were read.
    bool m_numbered = false;
    // Empty without a key/value store.
    QString m_keptPath;
    // What the file held, not yet taken (the store not yet read).
    QList<KeptChange> m_untaken;
    // The file was read (at load(), or at a stop that came before it).
    bool m_keptRead = false;
    // What the file held and was taken, under the sequence it now has, while
    // it waits for the store; the file keeps these until the last is there.
    QList<std::pair<KeptChange, quint64>> m_keptWaiting;
    bool m_keptChanged = false;
    // A file that could be neither read nor set aside: a stop does not
    // replace it.
    bool m_keptFileStays = false;

    // Drops past the log's limit on lines from one place, which would cut
    // their names without a trace: counted and told in one line per window.
    QDateTime m_dropWindowStart;
    int m_dropsInWindow = 0;
    int m_unnamedDrops = 0;
    QTimer *m_dropNoteTimer = nullptr;
};
