#include "roomwait.h"

#include "systemhelper.h"

#include <QElapsedTimer>
#include <QMutex>

#include <atomic>

#include <sys/statvfs.h>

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
    m_freeAtStart = freeBytes();
    m_pause.start(qMax(0, pauseMs));
    const int interval = probeInterval();
    if (m_freeAtStart >= 0 && interval < pauseMs)
        m_probe.start(interval);
    else
        m_probe.stop();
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
    const qint64 now = freeBytes();
    if (now < 0 || now <= m_freeAtStart)
        return;
    stop();
    emit due();
}

qint64 RoomWait::freeBytes()
{
    static QMutex mutex;
    static QElapsedTimer readAt;
    static qint64 last = -1;
    QMutexLocker lock(&mutex);
    if (readAt.isValid() && readAt.elapsed() < probeInterval())
        return last;
    struct statvfs info {};
    const QByteArray path = SystemHelper::configurationBasePath().toLocal8Bit();
    last = ::statvfs(path.constData(), &info) == 0 ? qint64(info.f_bavail) * qint64(info.f_frsize) : -1;
    readAt.start();
    return last;
}

void RoomWait::setProbeInterval(int ms)
{
    probeMs() = ms > 0 ? ms : defaultProbeMs();
}

int RoomWait::probeInterval()
{
    return probeMs().load();
}
