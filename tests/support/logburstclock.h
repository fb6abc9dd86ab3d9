#pragma once

#include "logburst.h"
#include "logger.h"

#include <QDateTime>

// Holds the clock of every log burst still for a test, moves it on by hand
// and gives it back to the system clock at the end of the scope.
class LogBurstClock
{
public:
    LogBurstClock()
        : m_now(QDateTime::currentDateTimeUtc())
    {
        LogBurst::setClock([this] { return m_now; });
    }
    ~LogBurstClock() { LogBurst::setClock({}); }
    LogBurstClock(const LogBurstClock &) = delete;
    LogBurstClock &operator=(const LogBurstClock &) = delete;

    void advance(qint64 seconds) { m_now = m_now.addSecs(seconds); }
    // To where the next window of the lines' limit begins.
    void nextWindow() { advance(Logger::WarningWindowSecs); }
    // Has the timer of the notes of ended windows look at the clock again,
    // as it does by itself once the real time it waits for has passed.
    void wakeNotes() { LogBurst::setClock([this] { return m_now; }); }

private:
    QDateTime m_now;
};
