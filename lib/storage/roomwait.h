#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

#include "storefailure.h"

// Waits out a store's failure for a cause that goes away (StoreFailure).
// due() comes soon after the file system of the stores (the configuration
// base path) has more room for this process than when the wait began (more
// bytes or inodes; for a process that may use the privileged reserve, what
// that holds too), or is writable again after being read-only, or once the
// pause is over, whichever is first: writes that waited go again within a
// probe interval of room coming back, however long the disk was full, while
// a failure for another cause is not tried more often than the pause allows.
// The room is read with statvfs at most once per probe interval for every
// waiter in the process. Used on the thread it lives on.
class RoomWait : public QObject
{
    Q_OBJECT
public:
    explicit RoomWait(QObject *parent = nullptr);
    ~RoomWait() override;

    // Begins (or begins anew) a wait of at most pauseMs.
    void start(int pauseMs);
    // A wait of its own, a child of context (which lives on this thread):
    // then runs once, when it is due, unless context went first.
    static void after(QObject *context, int pauseMs, std::function<void()> then);
    void stop();
    bool isActive() const;

    // Free bytes of the stores' file system for this process, or -1 when it
    // cannot be read; at most one probe interval old.
    static qint64 freeBytes();
    // All of the room, as freeBytes(); fresh reads it now (and for the
    // others after it).
    static StoreFailure::Room room(bool fresh = false);
    // How often waiters look for room; <= 0 restores the default
    // (ZVX_ROOM_PROBE in ms, else 500).
    static void setProbeInterval(int ms);
    static int probeInterval();

signals:
    void due();

private:
    void probe();

    QTimer m_probe;
    QTimer m_pause;
    StoreFailure::Room m_roomAtStart;
};
