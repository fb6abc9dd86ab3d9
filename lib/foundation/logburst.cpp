#include "logburst.h"

#include "logger.h"

#include <QLoggingCategory>
#include <QMutex>

#include <limits>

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

// The key of the window that new keys share once MaxKeys are kept.
constexpr qint64 kSharedKey = std::numeric_limits<qint64>::min();
} // namespace

QDateTime LogBurst::now()
{
    QMutexLocker lock(&clockMutex());
    const LogBurst::Clock &clock = clockFunction();
    return clock ? clock() : QDateTime::currentDateTimeUtc();
}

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

QDateTime LogBurst::windowEnd(const char *place) const
{
    const auto it = m_windows.constFind(place);
    return it == m_windows.cend() || !it->start.isValid() ? QDateTime()
                                                          : it->start.addSecs(Logger::WarningWindowSecs);
}

bool KeyedLogBurst::admit(const char *place, qint64 key, const QLoggingCategory &category)
{
    const QDateTime at = LogBurst::now();
    Key id{place, key};
    if (!m_windows.contains(id) && m_windows.size() >= MaxKeys) {
        forgetEndedWindows(at, category);
        if (m_windows.size() >= MaxKeys)
            id.second = kSharedKey;
    }
    // The note comes just before the key's next line, which names it.
    QString note;
    const bool passes = m_windows[id].admit(at, "line", &note);
    if (!note.isEmpty() && category.isInfoEnabled())
        QMessageLogger(nullptr, 0, nullptr, category.categoryName()).info().noquote() << note;
    return passes;
}

void KeyedLogBurst::forgetEndedWindows(const QDateTime &at, const QLoggingCategory &category)
{
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        const BurstWindow &window = it.value();
        if (window.start.isValid() && window.start <= at && window.start.secsTo(at) < Logger::WarningWindowSecs) {
            ++it;
            continue;
        }
        if (window.suppressed > 0 && category.isInfoEnabled())
            QMessageLogger(nullptr, 0, nullptr, category.categoryName()).info().noquote()
                << QStringLiteral("(%1 more %2 line(s) for %3 were suppressed in the last %4 s)")
                       .arg(window.suppressed)
                       .arg(QLatin1String(it.key().first),
                            it.key().second == kSharedKey ? QStringLiteral("the other keys")
                                                          : QString::number(it.key().second))
                       .arg(window.start.secsTo(at));
        it = m_windows.erase(it);
    }
}
