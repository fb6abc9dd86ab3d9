/*
 * Decides when a Pavex peer runs and how often it sends discovery requests. The public scheduler
 * picks and limits the detection interval, then leaves the timers and the peer to its private
 * part. The plain private part starts the peer at once and keeps it running until stop(). The
 * time-multiplexed one arms a begin timer instead; each begin slot arms the matching end and the
 * next begin before it starts the peer, so the chain keeps itself going until stop() cancels it.
 * Failed connections are retried with growing delays inside a slot.
 */
#include "pavexconnectionscheduler.h"
#include "pavexconnectionscheduler_p.h"

#include <QLoggingCategory>
#include <QRandomGenerator64>
#include <QTime>

#include <limits>
#include <new>

Q_LOGGING_CATEGORY(lcPavexScheduler, "zvx.pavexScheduler")
Q_LOGGING_CATEGORY(lcPavexSchedulerPrivate, "zvx.pavexSchedulerPrivate")

namespace {
quint16 portFromEnvironment(const char *name, const char *defaultValue)
{
    // The default applies only when the variable is not set. Text that is not a decimal number
    // gives port 0.
    const QString text = qEnvironmentVariable(name, QString::fromLatin1(defaultValue));
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    return static_cast<quint16>(ok ? value : 0);
}
} // namespace

// ---- plain scheduler ------------------------------------------------------

PavexConnectionSchedulerPrivate::PavexConnectionSchedulerPrivate(PavexConnectionScheduler *q, PavexPeer *peer,
                                                                 QObject *parent)
    : QObject(parent)
    , q(q)
    , peer(peer)
{
    // Repeating timer: the first request from it comes one full interval after start(), not
    // immediately.
    detectionTimer.setSingleShot(false);
    connect(&detectionTimer, &QTimer::timeout, this, &PavexConnectionSchedulerPrivate::onDetectionTimeout);
}

PavexPeer *PavexConnectionSchedulerPrivate::checkedPeer() const
{
    // A missing peer is reported as an exception, so callers can use the returned pointer without
    // a check.
    if (!peer)
        throw std::bad_alloc();
    return peer;
}

void PavexConnectionSchedulerPrivate::start()
{
    detectionTimer.start();
    checkedPeer()->start(portFromEnvironment("ZVXPAVEXREQUESTPORT", "45123"),
                         portFromEnvironment("ZVXPAVEXRESPONSEPORT", "45124"));
}

void PavexConnectionSchedulerPrivate::stop()
{
    detectionTimer.stop();
    checkedPeer()->stop();
}

void PavexConnectionSchedulerPrivate::onDetectionTimeout()
{
    checkedPeer()->discover();
}

PavexConnectionScheduler::PavexConnectionScheduler(PavexPeer *peer)
    : QObject(peer)
{
    if (!peer)
        throw std::bad_alloc();
    // The peer is the parent of both the scheduler and its private part, so deleting the peer
    // deletes them too.
    d = new PavexConnectionSchedulerPrivate(this, peer, peer);
}

PavexConnectionScheduler::PavexConnectionScheduler(PavexConnectionSchedulerPrivate *d)
    : QObject(d)
    , d(d)
{
    d->q = this;
}

int PavexConnectionScheduler::detectionInterval() const
{
    return d->detectionInterval;
}

void PavexConnectionScheduler::start(const int detectionIntervalMin, const int detectionIntervalMax)
{
    int interval = detectionIntervalMin;
    if (detectionIntervalMin != detectionIntervalMax) {
        if (detectionIntervalMax < detectionIntervalMin)
            qCWarning(lcPavexScheduler) << Q_FUNC_INFO
                                        << "Range arguments were provided in wrong order, will swap them.";
        // Taking minimum and maximum does the swap announced in the warning. 64-bit values keep hi
        // - lo from overflowing.
        const qint64 lo = qMin(detectionIntervalMin, detectionIntervalMax);
        const qint64 hi = qMax(detectionIntervalMin, detectionIntervalMax);
        const quint64 r = QRandomGenerator64::global()->generate();
        // Scales a 32-bit random number to the range without a division; hi itself is never
        // reached. Example: lo 10, hi 20 and r 0x80000000 give 10 + 5 = 15, and the largest r
        // gives 19.
        interval = static_cast<int>(lo + static_cast<qint64>(((r & 0xffffffffu) * static_cast<quint64>(hi - lo)) >> 32));
    }
    if (interval < 1) {
        // A zero interval would make the detection timer fire continuously.
        qCWarning(lcPavexScheduler) << "Detection interval" << interval << "s is too short, using 1 s.";
        interval = 1;
    }
    // The timer counts milliseconds in an int.
    constexpr int MaxInterval = std::numeric_limits<int>::max() / 1000;
    // The limit is 2147483 s, so the multiplication by 1000 below still fits in an int.
    if (interval > MaxInterval) {
        qCWarning(lcPavexScheduler) << "Detection interval" << interval << "s is too long, using" << MaxInterval
                                    << "s.";
        interval = MaxInterval;
    }
    d->detectionInterval = interval;
    // Has to be set before d->start(), which starts the timer without giving an interval.
    d->detectionTimer.setInterval(interval * 1000);
    d->start();
}

void PavexConnectionScheduler::stop()
{
    d->stop();
}

// ---- time-multiplexed scheduler --------------------------------------------

const QList<int> PavexTimeMultiplexedConnectionSchedulerPrivate::DefaultBegins = {6, 18, 30, 42, 54};
// Read together with DefaultBegins: five slots of 5 seconds, from 6 to 11, 18 to 23 and so on,
// with the peer off in between.
const QList<int> PavexTimeMultiplexedConnectionSchedulerPrivate::DefaultEnds = {11, 23, 35, 47, 59};

PavexTimeMultiplexedConnectionSchedulerPrivate::PavexTimeMultiplexedConnectionSchedulerPrivate(PavexPeer *peer)
    : PavexConnectionSchedulerPrivate(nullptr, peer, peer)
{
    // Checked before the connect() calls below, which need a real peer.
    if (!peer)
        throw std::bad_alloc();
    const QString value = qEnvironmentVariable("ZVX_ENABLE_PAVEX_MULTIPLEXINGINTERVALS");
    if (!value.isEmpty()) {
        bool valid = true;
        // Expects second ranges such as "6-11,18-23", giving begins 6, 18 and ends 11, 23. Empty
        // parts are kept so that a trailing comma counts as an error, and one bad range rejects
        // the whole value.
        for (const QString &part : value.split(QLatin1Char(','), Qt::KeepEmptyParts)) {
            const QStringList pieces = part.split(QLatin1Char('-'), Qt::KeepEmptyParts);
            if (pieces.size() != 2) {
                valid = false;
                break;
            }
            bool beginOk = false;
            bool endOk = false;
            begins.append(pieces.first().toInt(&beginOk, 10));
            ends.append(pieces.last().toInt(&endOk, 10));
            const auto inMinute = [](int s) { return s >= 0 && s <= 59; };
            if (!beginOk || !endOk || !inMinute(begins.last()) || !inMinute(ends.last())) {
                valid = false;
                break;
            }
        }
        // Ascending order is what getNextTimeFromList() relies on. The pairs need not stay
        // together, because begin and end times are each looked up in their own list. A range
        // across the minute such as "55-5" works too: at second 55 the next end is second 5 of the
        // following minute.
        std::sort(begins.begin(), begins.end());
        std::sort(ends.begin(), ends.end());
        if (!valid) {
            begins.clear();
            ends.clear();
            qCWarning(lcPavexSchedulerPrivate)
                << "ZVX_ENABLE_PAVEX_MULTIPLEXINGINTERVALS has been set but uses invalid format:" << value;
        }
    }

    for (QTimer *timer : {&beginTimer, &endTimer, &retryTimer}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    connect(&beginTimer, &QTimer::timeout, this, &PavexTimeMultiplexedConnectionSchedulerPrivate::beginTimeSlot);
    connect(&endTimer, &QTimer::timeout, this, &PavexTimeMultiplexedConnectionSchedulerPrivate::endTimeSlot);
    connect(&retryTimer, &QTimer::timeout, this, &PavexTimeMultiplexedConnectionSchedulerPrivate::retryStart);
    connect(peer, &PavexPeer::connected, this, &PavexTimeMultiplexedConnectionSchedulerPrivate::onConnected);
    connect(peer, &PavexPeer::connectionFailed, this,
            &PavexTimeMultiplexedConnectionSchedulerPrivate::onConnectionFailed);
}

QDateTime PavexTimeMultiplexedConnectionSchedulerPrivate::getNextTimeFromList(const QList<int> list,
                                                                               const QDateTime &now)
{
    if (list.isEmpty()) {
        qCCritical(lcPavexSchedulerPrivate)
            << Q_FUNC_INFO << "was called with an empty list. This should not be possible to happen.";
        return now.addSecs(60);
    }
    const QDateTime utc = now.toUTC();
    const int second = utc.time().second();
    const auto base = [&utc](int s) {
        return QDateTime(utc.date(), QTime(utc.time().hour(), utc.time().minute(), s, 0), Qt::UTC);
    };
    // Strictly later than the current second, so a timer firing at its own second gets the next
    // entry and not the same one again. With the default begins, second 20 gives 30, while second
    // 54 finds none and falls through to second 6 of the next minute.
    for (int s : list) {
        if (s > second)
            return base(s);
    }
    return base(list.first()).addSecs(60);
}

void PavexTimeMultiplexedConnectionSchedulerPrivate::schedule(QTimer &timer, QDateTime &at, const QList<int> &seconds)
{
    const QDateTime current = now();
    at = getNextTimeFromList(seconds, current);
    // The target has whole seconds while the current time has milliseconds: at 20.250 with target
    // 30 the timer runs 9750 ms.
    timer.start(static_cast<int>(qMax<qint64>(0, current.msecsTo(at))));
}

void PavexTimeMultiplexedConnectionSchedulerPrivate::start()
{
    detectionTimer.start();
    // The peer is not started here, even when the current second lies inside a slot; it waits for
    // the next begin.
    schedule(beginTimer, nextBegin, effectiveBegins());
}

void PavexTimeMultiplexedConnectionSchedulerPrivate::stop()
{
    // Cancels the slot chain too, so a stopped scheduler stays stopped.
    beginTimer.stop();
    endTimer.stop();
    retryTimer.stop();
    PavexConnectionSchedulerPrivate::stop();
}

void PavexTimeMultiplexedConnectionSchedulerPrivate::beginTimeSlot()
{
    qCDebug(lcPavexSchedulerPrivate) << "Begin timeslot at" << QTime::currentTime();
    slotClock.restart();
    schedule(endTimer, nextEnd, effectiveEnds());
    // Armed before the peer starts, because onConnectionFailed() takes an inactive begin timer to
    // mean a stopped scheduler.
    schedule(beginTimer, nextBegin, effectiveBegins());
    checkedPeer()->start(PavexProtocol::DefaultRequestPort, PavexProtocol::DefaultResponsePort);
}

void PavexTimeMultiplexedConnectionSchedulerPrivate::endTimeSlot()
{
    qCDebug(lcPavexSchedulerPrivate) << "End timeslot at  " << QTime::currentTime();
    // A retry still pending waits for the next slot instead.
    retryTimer.stop();
    checkedPeer()->stop();
}

void PavexTimeMultiplexedConnectionSchedulerPrivate::onConnected()
{
    // Only a successful connection resets the delay; the end of a slot leaves it as it has grown.
    retryDelayMs = FirstRetryDelayMs;
    qCDebug(lcPavexSchedulerPrivate).noquote()
        << QStringLiteral("Successfully established connection, %1ms into the frame.")
               .arg(slotClock.isValid() ? slotClock.elapsed() : 0);
}

void PavexTimeMultiplexedConnectionSchedulerPrivate::onConnectionFailed()
{
    // Only the peer stops: discovery requests keep being queued for the next start.
    checkedPeer()->stop();
    if (!beginTimer.isActive())
        return; // stopped scheduler: nothing to retry
    // The current delay is used first and doubled for the next failure, up to MaxRetryDelayMs.
    retryTimer.start(retryDelayMs);
    retryDelayMs = qMin(retryDelayMs * 2, MaxRetryDelayMs);
}

void PavexTimeMultiplexedConnectionSchedulerPrivate::retryStart()
{
    qCDebug(lcPavexSchedulerPrivate) << "Retry connecting peer after failed attempt at " << QTime::currentTime();
    // The base version is named explicitly because it starts the peer now; this class's own
    // start() would only wait for the next slot.
    PavexConnectionSchedulerPrivate::start();
}

PavexTimeMultiplexedConnectionScheduler::PavexTimeMultiplexedConnectionScheduler(PavexPeer *peer)
    : PavexConnectionScheduler(new PavexTimeMultiplexedConnectionSchedulerPrivate(peer))
{
    // The private part is created before this object exists, so its pointer back can only be set
    // here.
    static_cast<PavexTimeMultiplexedConnectionSchedulerPrivate *>(d)->tq = this;
}
