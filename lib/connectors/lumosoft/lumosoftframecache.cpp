/*
 * Holds frames back in arrival order, with a second index from each serial to the arrival numbers
 * of its frames. Adding and expiry drop frames from the front, while taking a serial pulls its
 * frames from any position. Whatever adds or removes an entry must change both containers, the
 * byte total and the kept count together, since the lookups rely on their agreement.
 */
#include "lumosoftframecache.h"

#include <QSet>

void LumoSoftFrameCache::setLimits(int count, qsizetype bytes)
{
    // At least one, as add() never removes its newest frame. Nothing is evicted here: a lowered
    // limit takes effect at the next add().
    m_countLimit = qMax(1, count);
    m_byteLimit = qMax<qsizetype>(0, bytes);
}

LumoSoftFrameCache::Evicted LumoSoftFrameCache::add(Entry entry)
{
    const quint64 arrival = m_nextArrival++;
    // Read before the entry is moved into the map below.
    m_bytes += entry.frame.textBytes();
    m_keptCount += entry.kept ? 1 : 0;
    m_bySerial[entry.serial].append(arrival);
    m_entries.emplace(arrival, std::move(entry));
    Evicted evicted;
    while (m_entries.size() > 1) {
        // With a limit of 3, a fourth frame drops one as overCount; bytes are tested only once the
        // count fits.
        if (count() > m_countLimit)
            ++evicted.overCount;
        else if (m_bytes > m_byteLimit)
            ++evicted.overBytes;
        else
            break;
        removeOldest();
    }
    return evicted;
}

void LumoSoftFrameCache::removeOldest()
{
    const auto oldest = m_entries.begin();
    // The oldest of all is the oldest of its serial.
    const auto serial = m_bySerial.find(oldest->second.serial);
    serial->removeFirst();
    if (serial->isEmpty())
        m_bySerial.erase(serial);
    m_bytes -= oldest->second.frame.textBytes();
    m_keptCount -= oldest->second.kept ? 1 : 0;
    m_entries.erase(oldest);
}

QList<LumoSoftFrameCache::Entry> LumoSoftFrameCache::take(const QString &serial)
{
    QList<Entry> taken;
    const QList<quint64> arrivals = m_bySerial.take(serial);
    taken.reserve(arrivals.size());
    for (const quint64 arrival : arrivals) {
        const auto it = m_entries.find(arrival);
        m_bytes -= it->second.frame.textBytes();
        m_keptCount -= it->second.kept ? 1 : 0;
        taken.append(std::move(it->second));
        m_entries.erase(it);
    }
    return taken;
}

int LumoSoftFrameCache::dropArrivedBefore(qint64 time)
{
    int dropped = 0;
    // Stops at the first frame young enough, which relies on arrivedAt not falling from one add to
    // the next.
    while (!m_entries.empty() && m_entries.begin()->second.arrivedAt < time) {
        removeOldest();
        ++dropped;
    }
    return dropped;
}

QList<const LumoSoftFrameCache::Entry *> LumoSoftFrameCache::entries() const
{
    QList<const Entry *> result;
    result.reserve(qsizetype(m_entries.size()));
    for (const auto &[arrival, entry] : m_entries)
        result.append(&entry);
    return result;
}

QStringList LumoSoftFrameCache::serials() const
{
    QStringList result;
    QSet<QString> seen;
    result.reserve(m_bySerial.size());
    for (const auto &[arrival, entry] : m_entries) {
        if (!seen.contains(entry.serial)) {
            seen.insert(entry.serial);
            result.append(entry.serial);
        }
    }
    return result;
}

const LumoSoftFrameCache::Entry *LumoSoftFrameCache::oldestOf(const QString &serial) const
{
    const auto it = m_bySerial.constFind(serial);
    if (it == m_bySerial.cend())
        return nullptr;
    // The list has a first number because a serial's list is erased together with its last frame.
    return &m_entries.at(it->first());
}
