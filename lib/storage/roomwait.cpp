/*
 * Waits out a pause, but ends it early once the disk shows more room than at its start. start()
 * takes a fresh reading as the baseline and runs two timers; whichever ends the wait stops the
 * other and emits due(). Readings are cached under a mutex and shared by all instances.
 */
#include "roomwait.h"

#include "systemhelper.h"

#include <QElapsedTimer>
#include <QMutex>

#include <atomic>


namespace {

int defaultProbeMs()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("ZVX_ROOM_PROBE", &ok);
    return ok && value > 0 ? value : 500;
}

std::atomic<int> &probeMs()
{
    static std::atomic<int> ms{defaultProbeMs()};
    return ms;
}

} // namespace

RoomWait::RoomWait(QObject *parent)
    : QObject(parent)
{
    m_probe.setParent(this);
    m_pause.setParent(this);
    m_pause.setSingleShot(true);
    connect(&m_pause, &QTimer::timeout, this, [this] {
        m_probe.stop();
        emit due();
    });
    connect(&m_probe, &QTimer::timeout, this, &RoomWait::probe);
}

RoomWait::~RoomWait() = default;

void RoomWait::start(int pauseMs)
{
    // Read now: a reading from before the failure may show room that is
    // gone, and no later one would seem more.
    m_roomAtStart = room(true);
    m_pause.start(qMax(0, pauseMs));
    const int interval = probeInterval();
    // Without a valid baseline there is nothing to compare, and an interval of at least the pause
    // brings no earlier answer: the pause runs alone.
    if (m_roomAtStart.valid() && interval < pauseMs)
        m_probe.start(interval);
    else
        m_probe.stop();
}

void RoomWait::after(QObject *context, int pauseMs, std::function<void()> then)
{
    auto *wait = new RoomWait(context);
    // The waiter is a child of context, so then is dropped if context dies first.
    connect(wait, &RoomWait::due, wait, [wait, then = std::move(then)] {
        wait->deleteLater();
        then();
    });
    wait->start(pauseMs);
}

void RoomWait::stop()
{
    m_pause.stop();
    m_probe.stop();
}

bool RoomWait::isActive() const
{
    return m_pause.isActive();
}

void RoomWait::probe()
{
    if (!room().moreThan(m_roomAtStart))
        return;
    // Stopped before the signal, so that a slot may call start() again without its timers being
    // cancelled here.
    stop();
    emit due();
}

StoreFailure::Room RoomWait::room(bool fresh)
{
    static QMutex mutex;
    static QElapsedTimer readAt;
    static StoreFailure::Room last;
    QMutexLocker lock(&mutex);
    if (!fresh && readAt.isValid() && readAt.elapsed() < probeInterval())
        return last;
    last = StoreFailure::roomAt(SystemHelper::configurationBasePath());
    readAt.start();
    return last;
}

qint64 RoomWait::freeBytes()
{
    return room().bytes;
}

void RoomWait::setProbeInterval(int ms)
{
    probeMs() = ms > 0 ? ms : defaultProbeMs();
}

int RoomWait::probeInterval()
{
    return probeMs().load();
}
