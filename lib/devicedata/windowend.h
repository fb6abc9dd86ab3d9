#pragma once

#include "logburst.h"
#include "logger.h"

#include <QDateTime>
#include <QTimer>

// Whether the log bound's window that ends at end is over at now (on the
// bursts' clock, LogBurst::now()): it is past its end, or the clock went back
// before its start (its next line opens a new window then).
inline bool windowOver(const QDateTime &end, const QDateTime &now)
{
    return !end.isValid() || end <= now || end.addSecs(-Logger::WarningWindowSecs) > now;
}

// Starts a single-shot timer for end, the end of a log bound's window on the
// bursts' clock, unless it is due sooner already: what the window's lines
// left untold is told then, whether or not another line comes. A timer that
// fires while the window is not over on that clock (a test's clock held
// still) is started again by whoever tells.
inline void startAtWindowEnd(QTimer &timer, const QDateTime &end)
{
    if (!end.isValid())
        return;
    const qint64 ms = qBound(qint64(0), LogBurst::now().msecsTo(end) + 1, qint64(Logger::WarningWindowSecs) * 1000 + 1);
    if (!timer.isActive() || timer.remainingTime() > ms)
        timer.start(int(ms));
}
