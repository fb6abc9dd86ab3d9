#pragma once

#include "logburst.h"
#include "roomwait.h"
#include "sqlstorage.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <map>
#include <vector>

class QLoggingCategory;
class RowsInFlight;

// The rows of a table that are not known to be stored: sent and not yet
// answered, or refused by the store (a full disk) and waiting; and the
// all-clears the table has not taken. After a refusal that heals (see
// StorageProvider::mayHeal) a wait for room is on (see RoomWait): rows that
// come meanwhile join what waits and nothing is sent until the wait ends,
// soon after the disk has room again, after a pause that grows with each
// failure in a row, or once an insert sent before commits; then everything
// that waits goes in one request, in key order. Rows keep their insert keys,
// so the table holds them in order among the newer ones. At most maxRows
// wait, the newest (a table that frames write keeps no more), and never more
// than DefaultMaxRows: a stop keeps no more of them (see KeptRows).
// A row ends stored, given up to the table's cap (which would have removed
// it anyway: it counts as stored), or lost: refused for a cause that does
// not heal, or pushed out of the wait by newer rows. A lost row never counts
// as stored: its done gets false, its number is lost() in RowsInFlight, and
// lost() tells the table first, so that the value it came from is not taken
// as stored either. Lines count what is lost, at most 10 a minute; what they
// leave untold is told once their window ends.
// Memory only: what still waits at a stop is handed to KeptRows (see
// handOver()). Used on the table's thread.
class UnstoredRows : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultMaxRows = 500;
    // All-clears the table has not taken, at most: the oldest is given up
    // for the next, which covers its rows too.
    static constexpr int MaxClears = 16;

    UnstoredRows(const QString &table, const QLoggingCategory &category, QObject *parent = nullptr);
    ~UnstoredRows() override;

    // At most DefaultMaxRows.
    void setMaxRows(int maxRows);
    // How many rows wait at most where a table sets no bound (setMaxRows()),
    // for those made from now on; an argument <= 0 restores DefaultMaxRows.
    // Tests make a list longer than the wait without hundreds of rows.
    static void setDefaultMaxRows(int maxRows);
    // Where the rows and all-clears not yet stored are counted (the device's
    // tree waits for them); null counts nowhere.
    void setRowsInFlight(RowsInFlight *rows);
    // A row on its way to the store: sent with the next take(). done runs
    // once the row is stored or given up to the table's cap (true), or lost
    // (false); never when this goes first.
    void add(qint64 key, const QVariantMap &row, std::function<void(bool stored)> done = {});
    // Whether a wait for room is on: nothing is to be sent until it ends
    // (retryDue()), but for a last try.
    bool waitsForRoom() const { return m_roomWait && m_retry.isActive(); }
    // While the table's newest keys are not known, the rows keyed meanwhile
    // may take keys it holds: they are held back, every row with them, and
    // bounded as on a wait for room, until shiftKeys() has put them above.
    void holdForKeys(bool held) { m_heldForKeys = held; }
    bool heldForKeys() const { return m_heldForKeys; }
    // Rows and all-clear bounds keyed from on move up by delta, in their
    // order: none of them has been sent.
    void shiftKeys(qint64 from, qint64 delta);
    // The rows to send now, oldest first: those that wait, then those
    // added since; each under the change time at (the time it is stored,
    // for readers that ask what changed since). *keys gets their keys,
    // *again whether some were sent before (and may be in the table).
    // asCame: rows that no read went without (see seenByEveryRead()) keep
    // the change time they came with.
    QVariantList take(qint64 at, QList<qint64> *keys, bool *again, bool asCame = false);
    // A read went without what is held back now (a wait for room or for
    // the table's keys): it goes under the time it is sent, so that a
    // reader asking what changed since that read gets it.
    void missedByRead() { m_missed = true; }
    // Whether every read made while what waits now was held saw it in the
    // table or had it sent ahead (it waited only beside an insert on its
    // way, which a read is queued behind): it may keep the time it came
    // with. Not after a failed insert, nor once a read went without it.
    bool seenByEveryRead() const { return !m_missed; }
    // The all-clear at that time, for every row keyed up to upTo: the rows
    // kept get it at once, the table's with the next insert that commits
    // (clears()).
    void clear(qint64 upTo, qint64 at);
    struct Clear
    {
        qint64 upTo;
        qint64 at;
        qint64 flight = 0; // its number in RowsInFlight
    };
    // The all-clears the table has not taken yet, oldest first.
    const std::deque<Clear> &clears() const { return m_clears; }
    // Sets a column of the row held here whose column "id" holds id (it is
    // sent with it from now on), and runs then once that row's insert is
    // answered for good: stored, or given up. Whether there is one.
    bool setWhereId(const QString &id, const QString &column, const QVariant &value, std::function<void()> then);
    // Rows with a key below are given up (the table's cap): those that
    // wait are not sent again, and those on their way not once they fail.
    // How many waited.
    qint64 dropBelow(qint64 key);
    // The store's answer for the rows sent under those keys, with the
    // all-clears up to clearedUpTo. failed(), with the store's code: rows
    // refused for a cause that heals wait for another try, others are lost
    // and counted in a warning; how many of the rows were given up
    // meanwhile for the table's cap, and so are never written.
    void stored(const QList<qint64> &keys, qint64 clearedUpTo);
    qint64 failed(const QList<qint64> &keys, int code);
    // The same from the store's answer row by row (keys in the order the
    // rows were sent): rows in the table are stored, the others failed with
    // their codes; the all-clears count as taken only when every row went
    // in (the insert's "then" ran). How many were given up meanwhile.
    qint64 answered(const QList<qint64> &keys, const SqlStorage::RowsAnswer &answer, qint64 clearedUpTo);

    // A row a stop kept (see KeptRows): it waits, and is sent as one the
    // table may hold already.
    void addKept(qint64 key, const QVariantMap &row);
    // The stop's last try: every row not known to be stored (those sent and
    // not answered too) goes with the next take(), at once.
    void lastTry();
    // Hands out every row and all-clear not known to be stored, oldest
    // first, and forgets them (they are no longer waited for): at most
    // maxRows rows, the newest; older ones are lost, as when newer rows push
    // them out of the wait.
    void handOver(QList<std::pair<qint64, QVariantMap>> *rows, QList<std::pair<qint64, qint64>> *clears);
    // The rows and all-clears keyed up to key, oldest first, as they are
    // held now (as handOver() gives them, without giving them up).
    void keptUpTo(qint64 key, QList<std::pair<qint64, QVariantMap>> *rows,
                  QList<std::pair<qint64, qint64>> *clears) const;
    // Whether a row keyed up to key, or an all-clear up to it, is not known
    // to be stored.
    bool holdsUpTo(qint64 key) const;

    // Rows that wait for another try.
    int waiting() const { return m_waiting; }
    // Whether rows sent are not answered yet. The table sends its next rows
    // once they are: the store then holds one insert of the table at a time,
    // and rows that come meanwhile wait here, where the table's cap prunes
    // them, rather than pile up in the store's queue, which a stop works
    // off whole.
    bool onItsWay() const { return m_rows.size() > size_t(m_waiting); }
    // The keys of the rows not known to be stored, oldest first.
    std::vector<qint64> keys() const;
    // The key of the newest row not known to be stored (waiting, or sent
    // and not answered yet), or -1; an all-clear not taken yet counts with
    // the key bound it clears up to.
    qint64 newestUnstoredKey() const;

    // The pause before the first try after a failure, and the longest (room
    // coming back ends it sooner); an argument <= 0 restores the default
    // (ZVX_TABLE_ROWS_RETRY and ZVX_TABLE_ROWS_RETRY_MAX in ms, else 1 s and
    // 60 s).
    static void setRetryPauses(int firstMs, int longestMs);
    // The pause before the next try after that many failures in a row.
    static int pauseAfter(int failures);

signals:
    // A pause after a failure is over, or the disk has room again, and rows
    // or all-clears wait: they are to be sent.
    void retryDue();
    // Rows were lost; newestKey is the highest key among them. Comes before
    // anything else hears of them.
    void lost(qint64 newestKey);

private:
    struct Row
    {
        QVariantMap row;
        bool sent = false;
        bool failedBefore = false;
        std::function<void(bool stored)> done;
        // What runs once the row's insert is answered for good.
        std::vector<std::function<void()>> then;
        qint64 flight = 0; // its number in RowsInFlight
    };
    enum class End { Stored, Capped, Lost };
    int pauseMs() const;
    qint64 flightNumber();
    void landed(qint64 flight);
    // Takes the row out; a lost one is told by tellLost().
    void erase(std::map<qint64, Row>::iterator it, End end);
    // Takes the rows of those keys out as stored, and the all-clears up to
    // clearedUpTo; how many of the rows had failed before.
    int erase(const QList<qint64> &keys, qint64 clearedUpTo);
    // Tells the table, RowsInFlight and the rows' callbacks of the rows
    // lost since the last time.
    void tellLost();
    // At most maxRows wait, the newest.
    void limitWaiting();
    // The warnings that count rows given up and refused; what they leave
    // untold is told at the end of their window (m_untoldTimer).
    void warnGivenUp();
    void warnRefused();

    const QString m_table;
    const QLoggingCategory &m_category;
    int m_maxRows;
    std::map<qint64, Row> m_rows;
    // The key of the held row with each id.
    QHash<QString, qint64> m_keyOfId;
    std::deque<Clear> m_clears;
    int m_waiting = 0;
    // Rows keyed up to this took the last all-clear.
    qint64 m_clearedUpTo = 0;
    // Rows below this key are given up.
    qint64 m_floor = 0;
    // Failed inserts in a row.
    int m_failures = 0;
    // Whether the pause running (m_retry) waits for room.
    bool m_roomWait = false;
    bool m_heldForKeys = false;
    // A read went without what waits, or an insert failed, since the last
    // take() (see seenByEveryRead()).
    bool m_missed = false;
    // The failure that rows last waited for, for the line that says so.
    int m_waitCode = 0;
    // Rows lost and not yet told (tellLost()), and whether that is due.
    std::vector<Row> m_lost;
    qint64 m_newestLost = 0;
    bool m_lostDue = false;
    // Rows given up for want of room to keep them, not yet told.
    qint64 m_untoldLost = 0;
    // Rows the store refused for a cause that does not heal, not yet told,
    // and the last such code.
    qint64 m_untoldRefused = 0;
    int m_refusedCode = 0;
    // The flights of the rows and all-clears handed over (handOver()).
    std::vector<qint64> m_handedFlights;
    RoomWait m_retry;
    QPointer<RowsInFlight> m_flight;
    LogBurst m_lines;
    QTimer m_untoldTimer;
};
