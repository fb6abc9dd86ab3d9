/*
 * Keeps two hashes in step under one read-write lock: device to serial and state, and serial to
 * the devices holding it. The public methods take the lock, and setLocked() needs it already held
 * for writing. A lookup by serial finds the holders in the second hash and reads their states from
 * the first.
 */
#include "registeredserials.h"

void RegisteredSerials::set(const QUuid &uuid, const QString &serial, State state)
{
    QWriteLocker lock(&m_lock);
    setLocked(uuid, serial, state);
}

bool RegisteredSerials::claim(const QUuid &uuid, const QString &serial)
{
    if (serial.isEmpty())
        return false;
    QWriteLocker lock(&m_lock);
    const auto held = m_bySerial.constFind(serial);
    if (held != m_bySerial.cend()) {
        // A serial held twice is refused even to one of its holders, since the other is met in
        // this loop.
        for (const QUuid &holder : *held) {
            if (holder != uuid)
                return false;
        }
        return true; // its own already
    }
    setLocked(uuid, serial, State::Adding);
    return true;
}

void RegisteredSerials::setLocked(const QUuid &uuid, const QString &serial, State state)
{
    const bool holds = !serial.isEmpty() && state != State::None;
    const auto it = m_byUuid.find(uuid);
    // Only the state changes here, so the device keeps its place among the serial's holders, which
    // find() goes by.
    if (it != m_byUuid.end() && holds && it->serial == serial) {
        it->state = state;
        return;
    }
    if (it != m_byUuid.end()) {
        const auto old = m_bySerial.find(it->serial);
        if (old != m_bySerial.end()) {
            old->removeOne(uuid);
            // An empty list must not stay: claim() would take it for the device's own serial and
            // return true with nothing held.
            if (old->isEmpty())
                m_bySerial.erase(old);
        }
        m_byUuid.erase(it);
    }
    if (!holds)
        return;
    m_byUuid.insert(uuid, {serial, state});
    m_bySerial[serial].append(uuid);
}

void RegisteredSerials::remove(const QUuid &uuid)
{
    set(uuid, QString(), State::None);
}

RegisteredSerials::Registration RegisteredSerials::find(const QString &serial) const
{
    QReadLocker lock(&m_lock);
    const auto it = m_bySerial.constFind(serial);
    if (it == m_bySerial.constEnd() || it->isEmpty())
        return {};
    Registration found{it->constFirst(), m_byUuid.value(it->constFirst()).state};
    // With A Loading and B Blank, found starts as A and becomes B; with A Late and B Loading it
    // stays A.
    for (const QUuid &uuid : *it) {
        if (isLoaded(found.state))
            break;
        if (const State state = m_byUuid.value(uuid).state; isLoaded(state))
            found = {uuid, state};
    }
    return found;
}

QString RegisteredSerials::serialOf(const QUuid &uuid) const
{
    QReadLocker lock(&m_lock);
    return m_byUuid.value(uuid).serial;
}

QString RegisteredSerials::describe(State state)
{
    switch (state) {
    case State::None:
        return QStringLiteral("not registered");
    case State::Loaded:
        return QStringLiteral("loaded");
    case State::Blank:
        return QStringLiteral("loaded with an empty tree, which its next data give it again");
    case State::Loading:
        return QStringLiteral("loading");
    case State::Late:
        return QStringLiteral("still loading after the start's deadline");
    case State::AwaitingRoom:
        return QStringLiteral("waiting for its store to open");
    case State::NoDescriptors:
        return QStringLiteral("left unloaded for want of file descriptors");
    case State::Adding:
        return QStringLiteral("being registered");
    }
    return {};
}
