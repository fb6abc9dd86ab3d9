/*
 * Private part of the UPnP connector, which adds no state to its base.
 */
#pragma once

#include "abstractdeviceconnector_p.h"
#include "deviceconnectorupnp.h"

class DeviceConnectorUpnpPrivate : public AbstractDeviceConnectorPrivate
{
public:
    explicit DeviceConnectorUpnpPrivate(DeviceConnectorUpnp *q) : AbstractDeviceConnectorPrivate(q) {}
};
