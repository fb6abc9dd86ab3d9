#pragma once

#include <QDateTime>
#include <QHash>
#include <QMutex>

#include <functional>
#include <utility>

class QLoggingCategory;

// One window of the limit on lines from one place: at most Logger::WarningBurst
// lines within Logger::WarningWindowSecs; the rest are counted.
struct BurstWindow
{
    QDateTime start;
    int passed = 0;
    int suppressed = 0;

    // Whether a line at time at passes. When it opens a new window after lines
    // were dropped, *note says how many, calling them what.
    bool admit(const QDateTime &at, const char *what, QString *note);

    // The same with a limit of its own, in two steps. roll() opens a new
    // window when the current one is over (or the clock went back) and
    // returns how many lines the last one dropped, *lastSecs its length;
    // take() then tells whether one more line fits in the window.
    int roll(const QDateTime &at, int windowSecs, qint64 *lastSecs);
    bool take(int limit);
};

// Info lines that a device can cause at every request (a read that fails, an
// answer that is refused) are kept in bounds as the logger keeps warnings,
// per object: one device's failures never hide another's. Used in one thread.
class LogBurst
{
public:
    using Clock = std::function<QDateTime()>;
    // Replaces the time source of every burst (tests); an empty function
    // restores the system clock.
    static void setClock(Clock clock);
    // The time the bursts go by.
    static QDateTime now();

    // Whether the line from place may be written now. When lines from there
    // were dropped before, a note with their number goes to category first.
    bool admit(const char *place, const QLoggingCategory &category);
    // When the window of lines from place ends (on now()'s clock); invalid
    // when none is open.
    QDateTime windowEnd(const char *place) const;

private:
    QHash<const char *, BurstWindow> m_windows;
};

// A LogBurst with one window per place and key (a user id, say): one key's
// lines never hide another's. At most MaxKeys windows are kept: windows that
// are over make room first (their note is written then), and when none is
// over, a new key shares one window with the others that found no room.
// Used in one thread.
class KeyedLogBurst
{
public:
    static constexpr int MaxKeys = 64;

    // As LogBurst::admit; the note names the key.
    bool admit(const char *place, qint64 key, const QLoggingCategory &category);

private:
    using Key = std::pair<const char *, qint64>;
    void forgetEndedWindows(const QDateTime &at, const QLoggingCategory &category);

    QHash<Key, BurstWindow> m_windows;
};

// A LogBurst for lines whose objects an outsider makes anew at every event
// (one per announced device, per datagram): one window per place for all of
// them. Usable from any thread.
class SharedLogBurst
{
public:
    bool admit(const char *place, const QLoggingCategory &category)
    {
        QMutexLocker lock(&m_mutex);
        return m_burst.admit(place, category);
    }
    QDateTime windowEnd(const char *place)
    {
        QMutexLocker lock(&m_mutex);
        return m_burst.windowEnd(place);
    }

private:
    QMutex m_mutex;
    LogBurst m_burst;
};
