#pragma once

#include <QObject>
#include <QTimer>

// Waits out a store's want of room. due() comes soon after the file system
// of the stores (the configuration base path) has more room than when the
// wait began, or once the pause is over, whichever is first: writes that
// waited go again within a probe interval of room coming back, however long
// the disk was full, while a failure that is not for want of room is not
// tried more often than the pause allows. The room is read with statvfs at
// most once per probe interval for every waiter in the process. Used on the
// thread it lives on.
class RoomWait : public QObject
{
    Q_OBJECT
public:
    explicit RoomWait(QObject *parent = nullptr);
    ~RoomWait() override;

    // Begins (or begins anew) a wait of at most pauseMs.
    void start(int pauseMs);
    void stop();
    bool isActive() const;

    // Free bytes of the stores' file system for an unprivileged writer, or
    // -1 when it cannot be read; at most one probe interval old.
    static qint64 freeBytes();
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
    qint64 m_freeAtStart = -1;
};
