#pragma once

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QReadWriteLock>
#include <QString>
#include <QUuid>

// The serials of a device registry's devices, each with the state its device
// is in. A registered device keeps its serial whatever that state: no path
// that makes devices (the own device, frames, discovery) makes a second one
// for it. The registry's thread changes it; any thread asks, at the cost of
// one hash lookup whatever the number of devices.
class RegisteredSerials
{
public:
    enum class State {
        None, // no registered device has the serial
        Loaded, // in the registry's list; its tree may not name the serial yet
        // In the registry's list with a blank tree (Device::Identity): the
        // next path that would make a device for the serial gives this one
        // the tree a new device would get instead (DeviceCreator).
        Blank,
        Loading, // a cached device starting, within the load's deadline
        Late, // a cached device still starting after the load's deadline
        AwaitingRoom, // a cached device whose store did not open; tried again
        NoDescriptors, // a cached device left unloaded for want of descriptors
        Adding, // claimed by a device whose registration is on its way
    };
    struct Registration
    {
        QUuid uuid;
        State state = State::None;
    };

    // The device's serial and state, replacing what was kept for it; an
    // empty serial holds nothing.
    void set(const QUuid &uuid, const QString &serial, State state);
    void remove(const QUuid &uuid);
    // The check and the hold of a serial for a device being registered, in
    // one step: true, the serial held for uuid (Adding, unless it held it
    // already), when no other device holds it in any state; false, nothing
    // changed, when one does. Of paths on any threads claiming one serial for
    // different devices, exactly one wins.
    bool claim(const QUuid &uuid, const QString &serial);
    // The device registered under the serial: with several (left by an
    // earlier fault), a loaded one before one that is not, else the first
    // registered (a blank one counts as loaded).
    Registration find(const QString &serial) const;
    State stateOf(const QString &serial) const { return find(serial).state; }
    // Loaded or Blank: the registry answers lookups with the device.
    static bool isLoaded(State state) { return state == State::Loaded || state == State::Blank; }
    // The serial kept for a device; empty when none is.
    QString serialOf(const QUuid &uuid) const;

    // For lines: "loaded", "loading", ...
    static QString describe(State state);

private:
    void setLocked(const QUuid &uuid, const QString &serial, State state);

    struct Entry
    {
        QString serial;
        State state = State::None;
    };

    mutable QReadWriteLock m_lock;
    QHash<QUuid, Entry> m_byUuid;
    // In the order registered; more than one only for duplicates.
    QHash<QString, QList<QUuid>> m_bySerial;
};

Q_DECLARE_METATYPE(RegisteredSerials::State)
