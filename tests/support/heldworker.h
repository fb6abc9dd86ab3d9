#pragma once

#include "device.h"

#include <QSemaphore>
#include <QVariantMap>

#include <memory>

namespace TestSupport {

// Holds a device's worker with a job that waits until release() (at the
// latest after 10 s, or once this goes): what the device is asked meanwhile
// queues behind it, as behind a slow disk. The job keeps its own hold on the
// semaphore, so a test that ends early leaves it nothing dangling.
class HeldWorker
{
public:
    explicit HeldWorker(Device *device)
    {
        device->updateTransactionTree(
            [gate = m_gate](const QVariantMap &) {
                gate->tryAcquire(1, 10000);
                return QVariantMap();
            },
            nullptr, {});
    }
    ~HeldWorker() { release(); }
    HeldWorker(const HeldWorker &) = delete;
    HeldWorker &operator=(const HeldWorker &) = delete;

    void release()
    {
        if (!m_released) {
            m_released = true;
            m_gate->release();
        }
    }

private:
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    bool m_released = false;
};

} // namespace TestSupport
