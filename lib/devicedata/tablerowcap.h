#pragma once

#include "logburst.h"

#include <QString>
#include <QVariantMap>
#include <QtGlobal>

#include <deque>

class QLoggingCategory;
class QObject;
class StorageProvider;

// Keeps a table of a device's SQL store at its newest rows, by insert key:
// rows that frames from outside add (every message of a list, frame after
// frame) must not grow the table for the device's life. The oldest rows go
// first, and entries of a list beyond the cap are never written; how many
// went is logged (at most 10 lines a minute, none lost from the count). Used
// on the node's thread.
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
    // Reads the keys the table holds (when the cap first applies, and again
    // after forget()), and removes at once what lies beyond the cap: a table
    // an earlier run left larger. The newest key read, or 0.
    qint64 load(StorageProvider *store, const QString &table, const QString &keyColumn, QObject *context);
    // Whether the keys are known: false before load() and after forget().
    bool isLoaded() const { return m_loaded; }
    // An insert failed: the keys held may name rows the table does not have.
    void forget() { m_loaded = false; }
    // A row with that key is being inserted; keys grow.
    void added(qint64 key);
    // Entries of a list that were not written at all: older than what the
    // cap keeps.
    void leftOut(qint64 entries) { m_untoldLeftOut += qMax<qint64>(0, entries); }
    // The rows over the cap, if any, are given up: the key below which the
    // table's rows are to be removed (once the insert that pushed them out
    // has committed), or 0 when none are.
    qint64 prune(const QString &table);
    // The request that removes the rows below that key.
    static QVariantMap removeRequest(const QString &table, const QString &keyColumn, qint64 below);

private:

    int m_maxRows;
    const QLoggingCategory &m_category;
    // The keys of the rows kept, oldest first.
    std::deque<qint64> m_keys;
    bool m_loaded = false;
    // Removed, or left out of a list, and not yet told.
    qint64 m_untold = 0;
    qint64 m_untoldLeftOut = 0;
    LogBurst m_lines;
};
