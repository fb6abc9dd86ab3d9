#include "logburst.h"

#include "logger.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {
// Never freed, as the queue: bursts that live in statics write their notes
// when they go at exit, and read the clock for them.
QMutex &clockMutex()
{
    static auto *mutex = new QMutex;
    return *mutex;
}

LogBurst::Clock &clockFunction()
{
    static auto *clock = new LogBurst::Clock;
    return *clock;
}

// The notes of every burst's windows, by the bursts' clock.
BurstNoteQueue &burstNotes()
{
    static auto *queue = new BurstNoteQueue(&LogBurst::now);
    return *queue;
}

// The key of the window that new keys share once MaxKeys are kept.
constexpr qint64 kSharedKey = std::numeric_limits<qint64>::min();

// The longest the timer sleeps: a clock that jumps is looked at again.
constexpr qint64 kMaxSleepMsecs = 10 * 60 * 1000;

bool earlierLast(const std::shared_ptr<BurstNote> &a, const std::shared_ptr<BurstNote> &b)
{
    return a->end > b->end;
}

void writeInfo(const char *category, const QString &text)
{
    QMessageLogger(nullptr, 0, nullptr, category).info().noquote() << text;
}

// The category's name is kept, not the category: the note may come after
// the statics of the program went.
class LineNote : public BurstNote
{
public:
    LineNote(const QDateTime &start, const QLoggingCategory &category)
        : BurstNote(start, Logger::WarningWindowSecs)
        , m_category(category.categoryName())
    {
    }

protected:
    void write(int dropped, const QDateTime &at) const override
    {
        writeInfo(m_category.constData(), nextLineNote(dropped, "line", start.secsTo(at)));
    }

private:
    const QByteArray m_category;
};

// No line of the key follows this one: it names the place and the key.
class KeyNote : public BurstNote
{
public:
    KeyNote(const QDateTime &start, const QLoggingCategory &category, const char *place, qint64 key)
        : BurstNote(start, Logger::WarningWindowSecs)
        , m_category(category.categoryName())
        , m_place(place)
        , m_key(key)
    {
    }

protected:
    void write(int dropped, const QDateTime &at) const override
    {
        writeInfo(m_category.constData(),
                  QStringLiteral("(%1 more %2 line(s) for %3 were suppressed in the last %4 s)")
                      .arg(dropped)
                      .arg(QLatin1String(m_place),
                           m_key == kSharedKey ? QStringLiteral("the other keys") : QString::number(m_key))
                      .arg(start.secsTo(at)));
    }

private:
    const QByteArray m_category;
    const char *m_place;
    const qint64 m_key;
};
} // namespace

bool BurstNote::add()
{
    int dropped = m_dropped.load(std::memory_order_relaxed);
    do {
        if (dropped < 0)
            return false;
    } while (!m_dropped.compare_exchange_weak(dropped, dropped + 1, std::memory_order_relaxed));
    return true;
}

int BurstNote::take()
{
    return std::max(m_dropped.exchange(-1, std::memory_order_relaxed), 0);
}

void BurstNote::writeAt(const QDateTime &at)
{
    if (const int dropped = take(); dropped > 0)
        write(dropped, at);
}

void BurstNoteQueue::add(std::shared_ptr<BurstNote> note)
{
    QMutexLocker lock(&m_mutex);
    // Notes their owners wrote leave from the front here too, so the heap
    // stays bounded where no timer runs.
    while (!m_notes.empty() && m_notes.front()->taken()) {
        std::pop_heap(m_notes.begin(), m_notes.end(), earlierLast);
        m_notes.pop_back();
    }
    m_notes.push_back(std::move(note));
    std::push_heap(m_notes.begin(), m_notes.end(), earlierLast);
    // Notes come in at most one per window that drops lines, and not in the
    // order of their ends: the timer is set anew for each.
    postArm();
}

void BurstNoteQueue::wake()
{
    QMutexLocker lock(&m_mutex);
    postArm();
}

void BurstNoteQueue::postArm()
{
    if (m_armPosted)
        return;
    // Without an application object the notes wait for their owners, or
    // for one to come.
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    m_armPosted = true;
    QMetaObject::invokeMethod(application, [this] { arm(); }, Qt::QueuedConnection);
}

void BurstNoteQueue::arm()
{
    const QDateTime at = m_now();
    qint64 sleep = -1;
    {
        QMutexLocker lock(&m_mutex);
        m_armPosted = false;
        if (!m_notes.empty())
            sleep = m_notes.front()->endedBy(at) ? 0 : std::min(at.msecsTo(m_notes.front()->end), kMaxSleepMsecs);
    }
    if (!m_timer) {
        m_timer = new QTimer;
        m_timer->setSingleShot(true);
        m_timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_timer, &QTimer::timeout, [this] { serve(); });
        QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [this] { writeAll(); });
    }
    if (sleep >= 0)
        m_timer->start(int(sleep));
    else
        m_timer->stop();
}

void BurstNoteQueue::serve()
{
    const QDateTime at = m_now();
    std::vector<std::shared_ptr<BurstNote>> ended;
    {
        QMutexLocker lock(&m_mutex);
        while (!m_notes.empty() && m_notes.front()->endedBy(at)) {
            std::pop_heap(m_notes.begin(), m_notes.end(), earlierLast);
            ended.push_back(std::move(m_notes.back()));
            m_notes.pop_back();
        }
    }
    // Written without the queue's lock: a line may add a note meanwhile.
    for (const std::shared_ptr<BurstNote> &note : ended)
        note->writeAt(at);
    arm();
}

void BurstNoteQueue::writeAll()
{
    std::vector<std::shared_ptr<BurstNote>> held;
    {
        QMutexLocker lock(&m_mutex);
        held.swap(m_notes);
    }
    const QDateTime at = m_now();
    for (const std::shared_ptr<BurstNote> &note : held)
        note->writeAt(at);
}

QString nextLineNote(int dropped, const char *what, qint64 lastSecs)
{
    return QStringLiteral("(%1 more of the next %2 were suppressed in the last %3 s)")
        .arg(dropped)
        .arg(QLatin1String(what))
        .arg(lastSecs);
}

int BurstWindow::roll(const QDateTime &at, int windowSecs, qint64 *lastSecs)
{
    if (start.isValid() && start <= at && start.secsTo(at) < windowSecs)
        return 0;
    const int last = dropped ? dropped->take() : 0;
    *lastSecs = start.isValid() ? start.secsTo(at) : 0;
    *this = BurstWindow{at, 0, nullptr};
    return last;
}

bool BurstWindow::take(int limit)
{
    if (passed >= limit)
        return false;
    ++passed;
    return true;
}

QDateTime LogBurst::now()
{
    QMutexLocker lock(&clockMutex());
    const LogBurst::Clock &clock = clockFunction();
    return clock ? clock() : QDateTime::currentDateTimeUtc();
}

void LogBurst::setClock(Clock clock)
{
    {
        QMutexLocker lock(&clockMutex());
        clockFunction() = std::move(clock);
    }
    burstNotes().wake();
}

LogBurst::~LogBurst()
{
    QDateTime at;
    for (const BurstWindow &window : std::as_const(m_windows)) {
        if (!window.dropped || window.dropped->taken())
            continue;
        if (!at.isValid())
            at = now();
        window.dropped->writeAt(at);
    }
}

bool LogBurst::admit(const char *place, const QLoggingCategory &category)
{
    BurstWindow &window = m_windows[place];
    qint64 lastSecs = 0;
    if (const int dropped = window.roll(now(), Logger::WarningWindowSecs, &lastSecs);
        dropped > 0 && category.isInfoEnabled())
        writeInfo(category.categoryName(), nextLineNote(dropped, "line", lastSecs));
    if (window.take(Logger::WarningBurst))
        return true;
    if (category.isInfoEnabled())
        window.drop(burstNotes(), [&] { return std::make_shared<LineNote>(window.start, category); });
    return false;
}

KeyedLogBurst::~KeyedLogBurst()
{
    QDateTime at;
    for (const BurstWindow &window : std::as_const(m_windows)) {
        if (!window.dropped || window.dropped->taken())
            continue;
        if (!at.isValid())
            at = LogBurst::now();
        window.dropped->writeAt(at);
    }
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
        forgetEndedWindows(at);
        if (m_windows.size() >= MaxKeys)
            id.second = kSharedKey;
    }
    BurstWindow &window = m_windows[id];
    // A note that comes just before the key's next line goes by its name.
    qint64 lastSecs = 0;
    if (const int dropped = window.roll(at, Logger::WarningWindowSecs, &lastSecs);
        dropped > 0 && category.isInfoEnabled())
        writeInfo(category.categoryName(), nextLineNote(dropped, "line", lastSecs));
    if (window.take(Logger::WarningBurst))
        return true;
    if (category.isInfoEnabled())
        window.drop(burstNotes(),
                    [&] { return std::make_shared<KeyNote>(window.start, category, id.first, id.second); });
    return false;
}

void KeyedLogBurst::forgetEndedWindows(const QDateTime &at)
{
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        const BurstWindow &window = it.value();
        if (window.start.isValid() && window.start <= at && window.start.secsTo(at) < Logger::WarningWindowSecs) {
            ++it;
            continue;
        }
        if (window.dropped)
            window.dropped->writeAt(at);
        it = m_windows.erase(it);
    }
}
