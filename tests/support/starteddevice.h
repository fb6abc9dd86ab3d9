#pragma once

#include "device.h"

#include <QSignalSpy>
#include <QUuid>

#include <memory>

namespace TestSupport {

// A new device with its worker thread and stores, once it reports that it
// is initialised; null when it does not within the time limit.
inline std::unique_ptr<Device> startedDevice(const QVariantMap &meta = {}, int timeoutMs = 10000)
{
    auto device = std::make_unique<Device>(QUuid::createUuid(), meta);
    QSignalSpy initialized(device.get(), &Device::initialized);
    device->start();
    if (!initialized.wait(timeoutMs))
        return nullptr;
    return device;
}

} // namespace TestSupport
