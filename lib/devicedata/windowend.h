#pragma once

#include "logburst.h"

#include <QDateTime>
#include <QTimer>

#include <limits>

// Starts a single-shot timer for end, the end of a log bound's window on the
// bursts' clock (LogBurst::now()), unless it is due sooner already: what the
// window's lines left untold is told then, whether or not another line comes.
// A timer that fires while that clock is still short of the end (a test's
// clock held still) is started again by whoever tells.
inline void startAtWindowEnd(QTimer &timer, const QDateTime &end)
{
    if (!end.isValid())
        return;
    const qint64 ms = qBound(qint64(0), LogBurst::now().msecsTo(end) + 1, qint64(std::numeric_limits<int>::max()));
    if (!timer.isActive() || timer.remainingTime() > ms)
        timer.start(int(ms));
}
