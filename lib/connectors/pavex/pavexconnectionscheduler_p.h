/*
 * Holds the state behind two connection schedulers: a base with one detection timer, and a
 * time-multiplexed variant that overrides start() and stop() and adds timers for the beginning of
 * a slot, its end and a retry. Both read the time through now(), so replacing clock shifts what
 * they take as the current time.
 */
#pragma once

#include "pavexconnectionscheduler.h"
#include "pavexpeer.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QTimer>

#include <functional>

class PavexConnectionSchedulerPrivate : public QObject
{
    Q_OBJECT
public:
    PavexConnectionSchedulerPrivate(PavexConnectionScheduler *q, PavexPeer *peer, QObject *parent);

    PavexPeer *checkedPeer() const;
    QDateTime now() const { return clock(); }

    PavexConnectionScheduler *q;
    // Becomes null by itself when the peer is destroyed, so a timer that fires later can test it
    // instead of reaching a deleted object.
    QPointer<PavexPeer> peer;
    int detectionInterval = 20;
    QTimer detectionTimer;
    // Injectable for tests; UTC.
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };

public Q_SLOTS:
    virtual void start();
    virtual void stop();

protected Q_SLOTS:
    virtual void onDetectionTimeout();
};

class PavexTimeMultiplexedConnectionSchedulerPrivate : public PavexConnectionSchedulerPrivate
{
    Q_OBJECT
public:
    explicit PavexTimeMultiplexedConnectionSchedulerPrivate(PavexPeer *peer);

    static QDateTime getNextTimeFromList(const QList<int> list, const QDateTime &now);
    static const QList<int> DefaultBegins;
    static const QList<int> DefaultEnds;

    // The fallback works list by list: with begins {5} and ends empty, the beginnings come from
    // begins and the ends from DefaultEnds.
    QList<int> effectiveBegins() const { return begins.isEmpty() ? DefaultBegins : begins; }
    QList<int> effectiveEnds() const { return ends.isEmpty() ? DefaultEnds : ends; }

    PavexTimeMultiplexedConnectionScheduler *tq = nullptr;
    QList<int> begins;
    QList<int> ends;
    QElapsedTimer slotClock;
    QTimer beginTimer;
    QTimer endTimer;
    QTimer retryTimer;
    int retryDelayMs = 100;
    // When the pending slot timers are due (for inspection).
    QDateTime nextBegin;
    QDateTime nextEnd;

    static constexpr int FirstRetryDelayMs = 100;
    static constexpr int MaxRetryDelayMs = 30000;

    void start() override;
    void stop() override;
    void onConnectionFailed();
    void onConnected();

public Q_SLOTS:
    void beginTimeSlot();
    void endTimeSlot();

private:
    void schedule(QTimer &timer, QDateTime &at, const QList<int> &seconds);
    void retryStart();
};
