/*
 * Checks each reported serial against the creations under way, the registered and held serials,
 * the device cap, the rate and the free descriptors, in that order, and records what it admits. A
 * serial admitted as a new device counts against the cap until release() or its time limit, and
 * against the rate for a minute. Setters that may open a place change the state under m_mutex, let
 * it go and then tell the room listeners, who can ask decide() again. The limits are read from the
 * environment once, when instance() is first used.
 */
#include "discoveryadmission.h"

#include "platform/descriptors.h"

#include "logger.h"

#include <QLoggingCategory>

#include <limits>

Q_LOGGING_CATEGORY(lcDiscoveryAdmission, "zvx.devicedata.admission")

namespace {

// An unset, unreadable or negative variable gives the fallback. Zero stands as a limit: a cap or
// rate of 0 lets no new device through.
int setting(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= 0 ? value : fallback;
}

// Bounds the memory of the once-per-source logging under a flood of forged
// sources; after a clear a source may be logged once more.
constexpr int kMaxRememberedSources = 1024;

} // namespace

DiscoveryAdmission &DiscoveryAdmission::instance()
{
    static DiscoveryAdmission admission;
    return admission;
}

DiscoveryAdmission::DiscoveryAdmission()
    : m_maxDevices(setting("ZVXMAXDISCOVEREDDEVICES", DefaultMaxDevices))
    , m_perMinute(setting("ZVXNEWDEVICESPERMINUTE", DefaultDevicesPerMinute))
{
}

void DiscoveryAdmission::reset(int maxDevices, int perMinute, Clock clock, FreeDescriptors freeDescriptors)
{
    QMutexLocker lock(&m_mutex);
    m_maxDevices = maxDevices;
    m_perMinute = perMinute;
    // An empty function is a valid value here: decide() then takes the system's time and
    // descriptor count. Room listeners stay registered through a reset.
    m_clock = std::move(clock);
    m_freeDescriptors = std::move(freeDescriptors);
    m_known = 0;
    m_pending.clear();
    m_filling.clear();
    m_recent.clear();
    m_refusedSources.clear();
    m_heldSerials.clear();
    m_refusalLines = std::make_unique<LogBurst>();
}

void DiscoveryAdmission::setKnownDevices(int count)
{
    bool fewer = false;
    {
        QMutexLocker lock(&m_mutex);
        // Compared before m_known is overwritten. Going from 200 to 199 tells the listeners, going
        // from 199 to 200 does not.
        fewer = qMax(0, count) < m_known;
        m_known = qMax(0, count);
    }
    if (fewer)
        roomMayHaveComeUp();
}

void DiscoveryAdmission::setHeldSerials(const QSet<QString> &serials)
{
    bool changed = false;
    {
        QMutexLocker lock(&m_mutex);
        // Any difference counts, so listeners are also told when the set only grew.
        changed = serials != m_heldSerials;
        m_heldSerials = serials;
    }
    if (changed)
        roomMayHaveComeUp();
}

void DiscoveryAdmission::setRegisteredSerials(std::shared_ptr<const RegisteredSerials> serials)
{
    {
        QMutexLocker lock(&m_mutex);
        m_registered = std::move(serials);
    }
    roomMayHaveComeUp();
}

void DiscoveryAdmission::unsetRegisteredSerials(const RegisteredSerials *serials)
{
    bool unset = false;
    {
        QMutexLocker lock(&m_mutex);
        // Only the current object is taken out, so a registry that ends after another has set its
        // serials leaves those in place. Null never matches, even when nothing is set.
        unset = serials && m_registered.get() == serials;
        if (unset)
            m_registered.reset();
    }
    if (unset)
        roomMayHaveComeUp();
}

void DiscoveryAdmission::release(const QString &serial)
{
    bool released = false;
    {
        QMutexLocker lock(&m_mutex);
        // Only entries of m_pending take a place under the cap; the end of one in m_filling opens
        // none and tells nobody.
        released = m_pending.remove(serial);
        m_filling.remove(serial);
    }
    if (released)
        roomMayHaveComeUp();
}

int DiscoveryAdmission::addRoomListener(RoomListener listener)
{
    QMutexLocker lock(&m_listenerMutex);
    const int id = ++m_nextListenerId;
    m_roomListeners.insert(id, std::move(listener));
    return id;
}

void DiscoveryAdmission::removeRoomListener(int id)
{
    QMutexLocker lock(&m_listenerMutex);
    m_roomListeners.remove(id);
}

// Call without holding m_mutex: a listener may call decide(), which locks it, and the mutex is not
// recursive.
void DiscoveryAdmission::roomMayHaveComeUp()
{
    QMutexLocker lock(&m_listenerMutex);
    for (const RoomListener &listener : std::as_const(m_roomListeners))
        listener();
}

qint64 DiscoveryAdmission::msUntilRateRoom()
{
    QMutexLocker lock(&m_mutex);
    if (m_perMinute <= 0)
        return -1;
    // Counts entries that decide() has not yet dropped for their age; for those the result below
    // is cut to 0. With 30 per minute and 30 entries, the oldest 45 s old, it is 15000 ms.
    if (m_recent.size() < m_perMinute)
        return 0;
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
    // The admission that leaves the window first makes the room.
    const qsizetype leaving = m_recent.size() - m_perMinute;
    return qMax<qint64>(0, 60 * 1000 - m_recent.at(leaving).msecsTo(now));
}

long DiscoveryAdmission::devicesThatFit(long freeDescriptors)
{
    if (freeDescriptors < 0)
        return std::numeric_limits<long>::max();
    // Rounded down: 20 descriptors above the reserve leave room for 2 devices at 8 each. Below the
    // reserve the difference is negative and gives 0.
    return qMax(0L, (freeDescriptors - DescriptorReserve) / DescriptorsPerDevice);
}

DiscoveryAdmission::Verdict DiscoveryAdmission::decide(const QString &source, const QString &serial)
{
    QMutexLocker lock(&m_mutex);
    // The clock, the descriptor count and stateOf() all run under m_mutex, so none of them may
    // call back into the admission.
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
    // Entries are appended in order of admission, so the oldest is first and the loop can stop at
    // the first one still inside the minute.
    while (!m_recent.isEmpty() && m_recent.first().secsTo(now) >= 60)
        m_recent.removeFirst();
    // Done before the checks, so that an expired creation blocks neither its serial nor a place
    // under the cap.
    for (QHash<QString, QDateTime> *admitted : {&m_pending, &m_filling}) {
        for (auto it = admitted->begin(); it != admitted->end();)
            it = it.value().secsTo(now) >= PendingLimitSecs ? admitted->erase(it) : std::next(it);
    }

    // One creation per serial at a time, whichever path asks: a second
    // would make a second device of it.
    if (m_pending.contains(serial) || m_filling.contains(serial))
        return refuse(Verdict::HeldSerial, source, [&] {
            return QStringLiteral("a device of serial %1 is being made").arg(Logger::quoted(serial));
        });
    // The reasons are built only for a line that is written.
    const RegisteredSerials::State registered =
        m_registered ? m_registered->stateOf(serial) : RegisteredSerials::State::None;
    // Its own device takes what a new one would get; it costs no device.
    if (registered == RegisteredSerials::State::Blank && !m_heldSerials.contains(serial)) {
        m_filling.insert(serial, now);
        return Verdict::Admitted;
    }
    // A blank device gets here only when its serial is also in m_heldSerials.
    if (registered != RegisteredSerials::State::None || m_heldSerials.contains(serial))
        return refuse(Verdict::HeldSerial, source, [&] {
            if (registered == RegisteredSerials::State::Loaded)
                return QStringLiteral("serial %1 belongs to a registered device").arg(Logger::quoted(serial));
            if (registered == RegisteredSerials::State::Blank)
                return QStringLiteral("serial %1 belongs to a registered device that is being given its tree")
                    .arg(Logger::quoted(serial));
            return QStringLiteral("serial %1 belongs to a registered device that is not loaded%2")
                .arg(Logger::quoted(serial),
                     registered == RegisteredSerials::State::None
                         ? QString()
                         : QStringLiteral(" (%1)").arg(RegisteredSerials::describe(registered)));
        });
    // Creations under way count as devices already: 198 known and 2 pending reach a cap of 200.
    const qsizetype existing = m_known + m_pending.size();
    if (existing >= m_maxDevices)
        return refuse(Verdict::Full, source, [&] {
            return QStringLiteral("%1 devices exist, the most that discovery may create").arg(existing);
        });
    if (m_recent.size() >= m_perMinute)
        return refuse(Verdict::RateLimited, source, [&] {
            return QStringLiteral("%1 devices were created within the last minute").arg(m_recent.size());
        });
    const long free = m_freeDescriptors ? m_freeDescriptors() : Platform::freeDescriptors();
    if (free >= 0 && free < DescriptorReserve)
        return refuse(Verdict::Full, source,
                      [&] { return QStringLiteral("only %1 file descriptors are left").arg(free); });

    // release() gives back the place under the cap, but the entry in m_recent stays for its
    // minute, so creations that are soon dropped still use up the rate.
    m_pending.insert(serial, now);
    m_recent.append(now);
    // A new refusal after this is a new episode and is logged again.
    m_refusedSources.clear();
    return Verdict::Admitted;
}

// Needs m_mutex held by the caller, as it changes m_refusedSources. It returns the verdict
// unchanged, logged or not.
DiscoveryAdmission::Verdict DiscoveryAdmission::refuse(Verdict verdict, const QString &source,
                                                       const std::function<QString()> &why)
{
    if (m_refusedSources.size() >= kMaxRememberedSources)
        m_refusedSources.clear();
    if (!m_refusedSources.contains(source)) {
        // Remembered before the line is admitted: a source whose line is left out stays unlogged
        // until the set is cleared.
        m_refusedSources.insert(source);
        // Sources are whatever a datagram names: their lines are bounded
        // too, and one left out is never made.
        if (!m_refusalLines->admit("refused", lcDiscoveryAdmission()))
            return verdict;
        qCWarning(lcDiscoveryAdmission).noquote()
            << QStringLiteral("No new device from %1: %2; further refusals for it are not logged")
                   .arg(Logger::quoted(source, 64), why());
    }
    return verdict;
}
