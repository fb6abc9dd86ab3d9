#pragma once

#include "logburst.h"

#include <QString>
#include <QtGlobal>

#include <deque>

class QLoggingCategory;
class QObject;
class StorageProvider;

// Keeps a table of a device's SQL store at its newest rows, by insert key:
// rows that frames from outside add (a message row for each new text, frame
// after frame) must not grow the table for the device's life. The oldest
// rows go first; how many went is logged (at most 10 lines a minute, none
// lost from the count). Used on the node's thread.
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
    // Reads the keys the table holds (once, when the cap first applies), and
    // removes at once what lies beyond the cap: a table an earlier run left
    // larger. The newest key read, or 0.
    qint64 load(StorageProvider *store, const QString &table, const QString &keyColumn, QObject *context);
    // A row with that key was inserted; keys grow.
    void added(qint64 key);
    // Removes the oldest rows over the cap, if any.
    void prune(StorageProvider *store, const QString &table, const QString &keyColumn, QObject *context);

private:
    void remove(StorageProvider *store, const QString &table, const QString &keyColumn, QObject *context,
                qint64 below);

    int m_maxRows;
    const QLoggingCategory &m_category;
    // The keys of the rows kept, oldest first.
    std::deque<qint64> m_keys;
    // Removed and not yet told.
    qint64 m_untold = 0;
    LogBurst m_lines;
};
