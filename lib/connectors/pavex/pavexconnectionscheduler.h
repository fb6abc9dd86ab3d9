#pragma once

#include <QObject>

class PavexPeer;
class PavexConnectionSchedulerPrivate;
class PavexTimeMultiplexedConnectionSchedulerPrivate;

// Runs the peer all the time and asks for devices every detection interval.
class PavexConnectionScheduler : public QObject
{
    Q_OBJECT
public:
    explicit PavexConnectionScheduler(PavexPeer *peer);

    // Seconds between two discovery requests, chosen by start().
    int detectionInterval() const;
    PavexConnectionSchedulerPrivate *privatePart() const { return d; }

public Q_SLOTS:
    virtual void start(const int detectionIntervalMin, const int detectionIntervalMax);
    virtual void stop();

protected:
    explicit PavexConnectionScheduler(PavexConnectionSchedulerPrivate *d);
    PavexConnectionSchedulerPrivate *d;
};

// Runs the peer only inside the time slots of every UTC minute.
class PavexTimeMultiplexedConnectionScheduler : public PavexConnectionScheduler
{
    Q_OBJECT
public:
    explicit PavexTimeMultiplexedConnectionScheduler(PavexPeer *peer);
};
