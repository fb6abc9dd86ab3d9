/*
 * Keeps the latest state per connector type and registers both enumerations as meta-types at
 * start-up.
 */
#include "devicestate.h"
#include "devicestate_p.h"

namespace {
const int registeredConnectorTypes = [] {
    qRegisterMetaType<Types::DeviceConnectorType>("Types::DeviceConnectorType");
    qRegisterMetaType<Types::DeviceConnectionState>("Types::DeviceConnectionState");
    return 0;
}();
}

DeviceStatePrivate::DeviceStatePrivate(DeviceState *q)
    : QObject(q)
    , q(q)
{
}

DeviceState::DeviceState(QObject *parent)
    : QObject(parent)
    , d(new DeviceStatePrivate(this))
{
}

// The private object is a QObject child of this one, so the base destructor deletes it.
DeviceState::~DeviceState() = default;

QMap<Types::DeviceConnectorType, Types::DeviceConnectionState> DeviceState::states() const
{
    return d->states;
}

void DeviceState::connectionStateChanged(Types::DeviceConnectorType connector,
                                         Types::DeviceConnectionState state)
{
    // Replaces the connector's former state; one that never reported has no entry.
    d->states.insert(connector, state);
}
