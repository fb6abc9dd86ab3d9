/*
 * Keeps values in a map sorted by millisecond stamp and trims the oldest after each insert and on
 * a repeating timer. Age is the distance between the oldest and newest stamps, not from the
 * present, so a series without new values keeps its entries. One clock, shared by every cache,
 * supplies the stamps.
 */
#include "timebasedcache.h"

#include <QMap>
#include <QTimer>

namespace {
TimeBasedCache::Clock &cacheClock()
{
    static TimeBasedCache::Clock instance;
    return instance;
}
} // namespace

class TimeBasedCachePrivate : public QObject
{
    Q_OBJECT
public:
    explicit TimeBasedCachePrivate(TimeBasedCache *q) : QObject(q), q_ptr(q), timer(this)
    {
        timer.setInterval(std::chrono::milliseconds(window));
        connect(&timer, &QTimer::timeout, this, [this] { q_ptr->removeExpired(); });
        timer.start();
    }

    // ms since the epoch (UTC) -> value; unique, ascending.
    QMap<qint64, QVariant> entries;
    qint64 window = TimeBasedCache::DefaultWindowMs;
    TimeBasedCache *q_ptr;
    QTimer timer;
};

TimeBasedCache::TimeBasedCache(QObject *parent) : QObject(parent), d(new TimeBasedCachePrivate(this))
{
}

TimeBasedCache::~TimeBasedCache() = default;

void TimeBasedCache::setClock(Clock c)
{
    cacheClock() = std::move(c);
}

QDateTime TimeBasedCache::now()
{
    return cacheClock() ? cacheClock()().toUTC() : QDateTime::currentDateTimeUtc();
}

void TimeBasedCache::addValue(const QVariant &value)
{
    qint64 t = now().toMSecsSinceEpoch();
    // insert() would replace an equal key: with 1000 and 1001 taken, another value at 1000 gets
    // 1002.
    while (d->entries.contains(t))
        ++t;
    d->entries.insert(t, value);
    removeExpired();
}

QVariantList TimeBasedCache::valuesSince(const QDateTime &time) const
{
    QVariantList list;
    auto it = time.isValid() ? d->entries.lowerBound(time.toMSecsSinceEpoch()) : d->entries.cbegin();
    for (; it != d->entries.cend(); ++it)
        list.append(QVariantMap{{QString::number(it.key()), it.value()}});
    return list;
}

void TimeBasedCache::setWindow(qint64 ms)
{
    if (ms == d->window)
        return;
    d->window = ms;
    d->timer.stop();
    // A zero interval would fire on every event loop pass; the window itself stays as given.
    d->timer.setInterval(std::chrono::milliseconds(qMax<qint64>(ms, 1)));
    d->timer.start();
    d->entries.clear();
}

qint64 TimeBasedCache::window() const
{
    return d->window;
}

void TimeBasedCache::removeExpired()
{
    // The last entry stays whatever the window. With a window of 100, keys 0, 50, 120 lose only 0.
    while (d->entries.size() > 1 && d->entries.lastKey() - d->entries.firstKey() > d->window)
        d->entries.erase(d->entries.begin());
}

#include "timebasedcache.moc"
