#pragma once

#include <QDateTime>
#include <QObject>
#include <QVariant>

#include <functional>

class TimeBasedCachePrivate;

// A time-stamped series of values that keeps only a window of time, measured
// from its oldest to its newest entry (20 minutes unless changed). Used in
// the thread that created it.
class TimeBasedCache : public QObject
{
    Q_OBJECT
public:
    explicit TimeBasedCache(QObject *parent = nullptr);
    ~TimeBasedCache() override;

    // Appends a value at the current time; values of the same millisecond get
    // consecutive milliseconds so that none is lost.
    void addValue(const QVariant &value);
    // Entries at or after time, oldest first, each as {"<ms since epoch>": value}.
    // An invalid time gives the whole series.
    QVariantList valuesSince(const QDateTime &time) const;
    // A different window drops every entry.
    void setWindow(qint64 ms);
    qint64 window() const;

    static constexpr qint64 DefaultWindowMs = 20 * 60 * 1000;

    using Clock = std::function<QDateTime()>;
    // Replaces the time source (tests); an empty function restores the clock.
    static void setClock(Clock clock);
    static QDateTime now();

private:
    void removeExpired();
    TimeBasedCachePrivate *d;
    friend class TimeBasedCachePrivate;
};
