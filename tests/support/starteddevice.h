#pragma once

#include "device.h"

#include <QObject>
#include <QTest>
#include <QUuid>

#include <memory>

namespace TestSupport {

// Waits for the end of a device's start. Made before start(): the worker
// thread emits initialized() or initializationFailed(), often before this
// thread gets to wait. Both are noted on this thread in its event loop, so an
// early signal is never lost (a QSignalSpy, whose wait() counts only signals
// after it began, would let the wait run out with the device up).
class DeviceStart
{
public:
    explicit DeviceStart(Device *device)
    {
        QObject::connect(device, &Device::initialized, &m_receiver, [this] { m_state = State::Initialized; },
                         Qt::QueuedConnection);
        QObject::connect(device, &Device::initializationFailed, &m_receiver, [this] { m_state = State::Failed; },
                         Qt::QueuedConnection);
    }
    DeviceStart(const DeviceStart &) = delete;
    DeviceStart &operator=(const DeviceStart &) = delete;

    // True once the device reported itself initialised; false with a warning
    // when it failed or said nothing within timeoutMs.
    bool wait(int timeoutMs = 10000)
    {
        if (!QTest::qWaitFor([this] { return m_state != State::Starting; }, timeoutMs))
            qWarning("The device did not finish its start within %d ms", timeoutMs);
        else if (m_state == State::Failed)
            qWarning("The device failed to initialise");
        return m_state == State::Initialized;
    }

private:
    enum class State { Starting, Initialized, Failed };
    QObject m_receiver;
    State m_state = State::Starting;
};

// A new device with its worker thread and stores, once it reports that it
// is initialised; null when it does not within the time limit.
inline std::unique_ptr<Device> startedDevice(const QVariantMap &meta = {}, int timeoutMs = 10000,
                                             const QUuid &uuid = QUuid::createUuid())
{
    auto device = std::make_unique<Device>(uuid, meta);
    DeviceStart start(device.get());
    device->start();
    if (!start.wait(timeoutMs))
        return nullptr;
    return device;
}

} // namespace TestSupport
