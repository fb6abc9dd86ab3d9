/*
 * Holds the state map for DeviceState, which owns it as parent.
 */
#pragma once

#include "devicestate.h"

class DeviceStatePrivate : public QObject
{
    Q_OBJECT
public:
    explicit DeviceStatePrivate(DeviceState *q);

    QMap<Types::DeviceConnectorType, Types::DeviceConnectionState> states;
    DeviceState *q;
};
