#pragma once

#include <QObject>

#include <set>
#include <vector>

class StorageProvider;

// The rows (and all-clears) of a device's tables that are on their way to
// its SQL store or wait for room there. The device's value tree holds the
// lists these rows come from, and a list the tree holds is not written
// again: the tree is written only once the rows it saw are stored (or given
// up to a table's cap), so that a kill -9 loses both or neither. A row lost
// (never to be stored) is told apart: a tree that saw it is not written as
// it was. One per SQL store, a child of it; used on the thread the store
// lives on.
class RowsInFlight : public QObject
{
    Q_OBJECT
public:
    // The one of that store, made on first use; null without a store.
    static RowsInFlight *of(StorageProvider *sqlStore);

    // A row handed to the store: its number, to be given to done().
    qint64 add();
    // The row is stored (or need not be); or these rows will never be:
    // lost() tells rowsLost() first.
    void done(qint64 number);
    void lost(const std::vector<qint64> &numbers);
    // The number the next row gets.
    qint64 next() const { return m_next; }
    // Whether every row numbered below upTo is done or lost.
    bool doneBelow(qint64 upTo) const { return m_pending.empty() || *m_pending.begin() >= upTo; }

signals:
    // Some rows are done or lost.
    void progressed();
    // Rows will never be stored; the lowest number among them.
    void rowsLost(qint64 lowest);

private:
    explicit RowsInFlight(QObject *parent);

    qint64 m_next = 1;
    std::set<qint64> m_pending;
};
