#pragma once

#include "lumosoftdataframe.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <map>

class LumoSoftFrameHandler;

// The frames that wait for the device of their serial, in arrival order,
// bounded in count and in bytes of frame text together: a frame that does
// not fit pushes out the oldest ones (the newest frame always stays). Kept
// by serial as well, so that what a frame costs does not grow with the
// number of frames held.
class LumoSoftFrameCache
{
public:
    struct Entry
    {
        LumoSoftFrameHandler *handler = nullptr; // of the frame's data format
        QString serial;
        LumoSoftDataFrame frame;
        qint64 arrivedAt = 0;
        bool kept = false; // handed on from what the last stop kept
    };
    // The frames an add pushed out, by the limit that did it.
    struct Evicted
    {
        int overCount = 0;
        int overBytes = 0;
    };

    void setLimits(int count, qsizetype bytes);
    int countLimit() const { return m_countLimit; }
    qsizetype byteLimit() const { return m_byteLimit; }

    Evicted add(Entry entry);
    // Takes out every frame of the serial, oldest first.
    QList<Entry> take(const QString &serial);
    // Drops the frames that arrived before the time; how many they were.
    int dropArrivedBefore(qint64 time);

    bool isEmpty() const { return m_entries.empty(); }
    bool contains(const QString &serial) const { return m_bySerial.contains(serial); }
    int count() const { return int(m_entries.size()); }
    qsizetype bytes() const { return m_bytes; }
    // Of the frames held, those a stop kept.
    int keptCount() const { return m_keptCount; }
    // Every frame held, oldest first.
    QList<const Entry *> entries() const;
    // Valid only while the cache holds a frame.
    qint64 oldestArrival() const { return m_entries.begin()->second.arrivedAt; }
    // The serials that have frames, by their oldest frame, oldest first.
    QStringList serials() const;
    // The oldest frame of the serial; null when it has none.
    const Entry *oldestOf(const QString &serial) const;

private:
    void removeOldest();

    std::map<quint64, Entry> m_entries; // by arrival
    QHash<QString, QList<quint64>> m_bySerial; // arrival numbers, oldest first
    quint64 m_nextArrival = 0;
    qsizetype m_bytes = 0;
    int m_keptCount = 0;
    int m_countLimit = 1;
    qsizetype m_byteLimit = 0;
};
