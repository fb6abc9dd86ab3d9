/*
 * Limits how often one place may log. A caller asks admit() before writing; it keeps a counting
 * window for each place and takes the time from a clock shared by the whole process, which a mutex
 * guards. The windows belong to the object and have no lock.
 */
#include "logburst.h"

#include "logger.h"

#include <QLoggingCategory>
#include <QMutex>

namespace {
QMutex &clockMutex()
{
    static QMutex mutex;
    return mutex;
}

LogBurst::Clock &clockFunction()
{
    static LogBurst::Clock clock;
    return clock;
}

QDateTime now()
{
    QMutexLocker lock(&clockMutex());
    const LogBurst::Clock &clock = clockFunction();
    return clock ? clock() : QDateTime::currentDateTimeUtc();
}
} // namespace

void LogBurst::setClock(Clock clock)
{
    QMutexLocker lock(&clockMutex());
    clockFunction() = std::move(clock);
}

bool LogBurst::admit(const char *place, const QLoggingCategory &category)
{
    const QDateTime at = now();
    Window &window = m_windows[place];
    // A start later than the current time means the clock was set back; without this test the
    // place could stay silent until the clock caught up.
    if (!window.start.isValid() || window.start > at || window.start.secsTo(at) >= Logger::WarningWindowSecs) {
        if (window.suppressed > 0 && category.isInfoEnabled()) {
            QMessageLogger(nullptr, 0, nullptr, category.categoryName()).info().noquote()
                << QStringLiteral("(%1 more of the next line were suppressed in the last %2 s)")
                       .arg(window.suppressed)
                       .arg(window.start.secsTo(at));
        }
        window = Window{at, 0, 0};
    }
    if (window.passed >= Logger::WarningBurst) {
        ++window.suppressed;
        return false;
    }
    ++window.passed;
    return true;
}
