/*
 * Holds the worker, parented to this private object, and the flags that limit init() and connect()
 * to one connection each.
 */
#pragma once

#include "abstractdeviceconnector_p.h"
#include "deviceconnectorax50.h"
#include "deviceconnectorax50worker.h"

class DeviceConnectorAX50Private : public AbstractDeviceConnectorPrivate
{
public:
    explicit DeviceConnectorAX50Private(DeviceConnectorAX50 *q)
        : AbstractDeviceConnectorPrivate(q), worker(new DeviceConnectorAX50Worker(this))
    {
    }

    DeviceConnectorAX50Worker *worker;
    bool initialised = false;
    bool subscribed = false;
};
