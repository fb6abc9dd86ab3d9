#pragma once

#include <QDateTime>
#include <QHash>

#include <functional>

class QLoggingCategory;

// Info lines that a device can cause at every request (a read that fails, an
// answer that is refused) are kept in bounds as the logger keeps warnings:
// from one place at most Logger::WarningBurst lines within
// Logger::WarningWindowSecs; the rest are counted, and the count is logged
// before the next line that passes. One per object, used in its thread.
class LogBurst
{
public:
    using Clock = std::function<QDateTime()>;
    // Replaces the time source of every burst (tests); an empty function
    // restores the system clock.
    static void setClock(Clock clock);

    // Whether the line from place may be written now. When lines from there
    // were dropped before, a note with their number goes to category first.
    bool admit(const char *place, const QLoggingCategory &category);

private:
    struct Window
    {
        QDateTime start;
        int passed = 0;
        int suppressed = 0;
    };
    QHash<const char *, Window> m_windows;
};
