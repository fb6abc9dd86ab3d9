#pragma once

#include "logburst.h"

#include <QDeadlineTimer>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <QtGlobal>

#include <deque>

class QLoggingCategory;
class QObject;
class StorageProvider;

// Keeps a table of a device's SQL store at its newest rows, by insert key:
// rows that frames from outside add (every message of a list, frame after
// frame) must not grow the table for the device's life. The oldest rows go
// first, once the insert that pushed them out has committed, and entries of
// a list beyond the cap are never written; how many went is logged. Used on
// the node's thread.
class TableRowCap
{
public:
    // While one lives on a thread, the tables that get rows on that thread
    // take its cap: the device's worker opens one around a frame. Tables
    // written without one keep every row until a frame caps them.
    class Scope
    {
    public:
        // maxRows <= 0: no cap.
        explicit Scope(int maxRows);
        ~Scope();
        Q_DISABLE_COPY_MOVE(Scope)

    private:
        int m_outer;
    };
    // The cap of the innermost scope on the calling thread, or 0.
    static int scoped();

    TableRowCap(int maxRows, const QLoggingCategory &category);

    int maxRows() const { return m_maxRows; }
    void setMaxRows(int maxRows) { m_maxRows = qMax(1, maxRows); }
    // Reads the keys the table holds (when the cap first applies) and
    // removes at once what lies beyond the cap: a table an earlier run left
    // larger. The newest key known, or 0. A read that failed leaves the keys
    // unknown (isLoaded() false): they are asked for again, after a pause
    // that grows with each failure (0 is answered meanwhile); the rows added
    // meanwhile count with those read.
    qint64 load(StorageProvider *store, const QString &table, const QString &keyColumn, QObject *context);
    // Whether the keys are known: false before load().
    bool isLoaded() const { return m_loaded; }
    // A row with that key is being inserted; keys grow.
    void added(qint64 key);
    // The keys (and removal bounds) from on move up by delta (see
    // UnstoredRows::shiftKeys()).
    void shiftKeys(qint64 from, qint64 delta);
    // Entries of a list that were not written at all: older than what the
    // cap keeps, or rows given up while they waited for the store.
    void leftOut(qint64 entries) { m_untoldLeftOut += qMax<qint64>(0, entries); }
    // The rows over the cap, if any, are given up: the key below which they
    // lie, or 0 when none are; *over gets how many.
    qint64 prune(qint64 *over = nullptr);
    // Of the rows given up below that key, as many the table holds: the next
    // insert that commits removes them (in its own transaction, so a failed
    // insert removes none).
    void toRemove(qint64 below, qint64 rows);
    // Rows counted by toRemove() that never reached the table after all:
    // they were on their way to it, and their insert failed.
    void notRemoved(qint64 rows);
    // The key below which the table's rows go with the next insert, or 0.
    qint64 removal() const { return m_removals.empty() ? 0 : m_removals.back().below; }
    // An insert that carried that removal key committed.
    void removed(qint64 below);
    // Tells what was removed or left out since the last line (at most 10
    // lines a minute for all tables; what they leave untold is told once
    // their window ends); with leftOutOnly, only when entries were left out.
    void tell(const QString &table, bool leftOutOnly = false);
    // The request that removes the rows below that key.
    static QVariantMap removeRequest(const QString &table, const QString &keyColumn, qint64 below);

private:

    int m_maxRows;
    const QLoggingCategory &m_category;
    // The keys of the rows kept, oldest first.
    std::deque<qint64> m_keys;
    bool m_loaded = false;
    // After a read of the keys failed: when they are asked for again at the
    // earliest, and how many reads failed in a row.
    QDeadlineTimer m_loadRetry;
    int m_loadFailures = 0;
    // Removals not yet committed, by key: each the rows it removes.
    struct Removal
    {
        qint64 below;
        qint64 rows;
    };
    std::deque<Removal> m_removals;
    // Removed, or left out of a list, and not yet told; told at the end of
    // the lines' window at the latest.
    qint64 m_untold = 0;
    qint64 m_untoldLeftOut = 0;
    QString m_table;
    QTimer m_untoldTimer;
};
