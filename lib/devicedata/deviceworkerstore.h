#pragma once

#include "devicedata.h"
#include "logburst.h"
#include "roomwait.h"

#include <QObject>
#include <QPointer>

#include <array>

// Keeps a device's trees on disk without queueing one whole-tree write per
// change: each tree has at most one write waiting at the store. A change
// meanwhile only marks the tree dirty, and when the write is answered the
// tree as it is then is written again. A failed write is tried again soon
// after the disk has more room (see RoomWait), or after a growing pause,
// never dropped. The value tree holds the lists whose rows go to the SQL
// store: it is written as it was once the rows it saw are stored (see
// RowsInFlight), never before; when one of them is lost instead, that form
// is dropped and the tree as it is then is written. Lives on the device's
// worker thread.
class RowsInFlight;

class DeviceWorkerStore : public QObject
{
    Q_OBJECT
public:
    // firstRetryMs: the pause before the first retry after a failure; it
    // doubles with each failure in a row, up to a minute.
    explicit DeviceWorkerStore(QObject *parent = nullptr, int firstRetryMs = 1000);
    ~DeviceWorkerStore() override;

    // The tree whose changes are written; null stops writing.
    void setRoot(DeviceData *root);
    // The tree changed: write it, or note that it waits for the write in flight.
    void changed(DeviceData::Tree tree);
    // Hands every tree still dirty to the store, without waiting for answers:
    // the store works off what it holds before it closes. Call before the
    // tree goes.
    void flushDirty();

private:
    struct TreeState
    {
        bool waiting = false; // a write is at the store, not yet answered
        bool dirty = false;   // changed since the last write was made
        int failures = 0;     // failed writes in a row
        // A write that waits for the rows the tree saw: the tree as it was.
        bool held = false;
        QByteArray heldForm;
        qint64 heldUpTo = 0;
        RoomWait *retry = nullptr; // a child: it moves to the worker thread with this
    };

    void write(DeviceData::Tree tree);
    void answered(DeviceData::Tree tree, int code);
    // The trees' store set its file aside and goes on with a new one, which
    // holds only what was written since: every tree is written again, so
    // that the next start finds the device whole (its meta too, which
    // rarely changes).
    void writeAllAfterSetAside();
    // Whether a write of the tree must wait for rows not yet stored.
    bool rowsPending(DeviceData::Tree tree, qint64 upTo) const;
    // The pause before the n-th retry in a row (n from 1).
    int retryDelayMs(int failures) const;

    const int m_firstRetryMs;
    // Writes refused for a cause that waiting does not mend, since the start.
    qint64 m_refused = 0;
    DeviceData *m_root = nullptr;
    QPointer<RowsInFlight> m_rows;
    // How often the trees' store had set its file aside when last looked.
    int m_setAsides = 0;
    std::array<TreeState, 4> m_trees;
    LogBurst m_failureLog;
};
