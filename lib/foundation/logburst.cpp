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

bool BurstWindow::admit(const QDateTime &at, const char *what, QString *note)
{
    qint64 lastSecs = 0;
    if (const int dropped = roll(at, Logger::WarningWindowSecs, &lastSecs); dropped > 0)
        *note = QStringLiteral("(%1 more of the next %2 were suppressed in the last %3 s)")
                    .arg(dropped)
                    .arg(QLatin1String(what))
                    .arg(lastSecs);
    return take(Logger::WarningBurst);
}

int BurstWindow::roll(const QDateTime &at, int windowSecs, qint64 *lastSecs)
{
    if (start.isValid() && start <= at && start.secsTo(at) < windowSecs)
        return 0;
    const int dropped = suppressed;
    *lastSecs = start.isValid() ? start.secsTo(at) : 0;
    *this = BurstWindow{at, 0, 0};
    return dropped;
}

bool BurstWindow::take(int limit)
{
    if (passed >= limit) {
        ++suppressed;
        return false;
    }
    ++passed;
    return true;
}

bool LogBurst::admit(const char *place, const QLoggingCategory &category)
{
    QString note;
    const bool passes = m_windows[place].admit(now(), "line", &note);
    if (!note.isEmpty() && category.isInfoEnabled())
        QMessageLogger(nullptr, 0, nullptr, category.categoryName()).info().noquote() << note;
    return passes;
}
