/*
 * Takes and releases a device's mutex by writing to one of its registers through the master.
 * lock() first asks whether the device has the mutex, then writes a random token until a write
 * succeeds, pausing after each failure; unlock() writes 0 if a token was accepted. The pause and
 * the number of attempts come from the environment when the locker is built. An interruption of
 * the master ends the attempts early.
 */
#include "modbusmutexlocker.h"

#include "kalvomodbusdevice.h"
#include "kalvomodbustcpmaster.h"
#include "modbuslogging.h"

#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QThread>

#include <limits>

Q_LOGGING_CATEGORY(lcModbusMutexLocker, "zvxcon.modbusMutexLocker")

namespace {
constexpr int PauseSliceMs = 50;

// An unsigned decimal setting; text that is not a number counts as 0, and
// values are clamped to [0, maximum].
int setting(const char *name, const char *defaultValue, int maximum)
{
    const QByteArray text = qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray(defaultValue);
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    if (!ok)
        return 0;
    return int(qMin<qulonglong>(value, qulonglong(maximum)));
}

// A token never equals 0, which would release the mutex instead of taking it.
quint16 drawToken()
{
    for (;;) {
        const quint64 r = QRandomGenerator::global()->generate();
        // r holds 32 random bits, so the product fits into 64. A result whose low 16 bits are zero
        // is drawn again.
        const quint16 token = quint16((r * 65559u) >> 32);
        if (token != 0)
            return token;
    }
}
} // namespace

// The maximum passed to setting() makes the narrowing casts lossless: a pause of 40000 becomes
// 32767, and 200 attempts become 127.
ModbusMutexLocker::ModbusMutexLocker(KalvoModbusTcpMaster *master)
    : m_master(master)
    , m_pause(qint16(setting("ZVXMODBUSMUTEXTIMEOUT", "3000", std::numeric_limits<qint16>::max())))
    , m_attempts(qint8(setting("ZVXMODBUSMUTEXRETRIES", "30", std::numeric_limits<qint8>::max())))
{
    m_locked = lock();
}

ModbusMutexLocker::~ModbusMutexLocker()
{
    unlock();
}

bool ModbusMutexLocker::isMutexSupported() const
{
    if (!m_master)
        return false;
    return m_master->readPropertyName(KalvoModbusDevice::MutexProperty)
           == QLatin1String(KalvoModbusDevice::MutexName);
}

bool ModbusMutexLocker::sleepPause() const
{
    QDeadlineTimer deadline(m_pause);
    while (!deadline.hasExpired()) {
        if (m_master->isInterrupted())
            return false;
        // A pause of 120 ms is slept as about 50, 50 and 20 ms, with the interruption checked
        // before each slice.
        QThread::msleep(quint64(qMin<qint64>(PauseSliceMs, deadline.remainingTime())));
    }
    // Catches an interruption that came during the last slice.
    return !m_master->isInterrupted();
}

bool ModbusMutexLocker::lock()
{
    if (!m_master)
        return false;
    // Without the mutex there is nothing to take, so the result depends on the interruption alone.
    if (!isMutexSupported())
        return !m_master->isInterrupted();

    // The loop tests its condition at the end, so one write is made even when the setting is 0.
    // The pause also follows the last failed attempt.
    int remaining = m_attempts;
    do {
        --remaining;
        bool failed = false;
        m_master->writeMultipleRegisters(KalvoModbusDevice::MutexRegister, {drawToken()}, &failed);
        if (!failed) {
            m_tokenAccepted = true;
            return true;
        }
        qCInfo(lcModbusMutexLocker).noquote()
            << QStringLiteral("Failed locking device mutex. I'll retry another %1 times.").arg(remaining);
        if (!sleepPause()) {
            qCInfo(lcModbusMutexLocker) << "Taking the device mutex was interrupted.";
            return false;
        }
    } while (remaining > 0);

    qCWarning(lcModbusMutexLocker)
        << "The device Mutex could not be locked after 30 retries. Assuming device bug, and pretend to lock. "
           "Contact service on this, if you have issues.";
    // m_tokenAccepted is still false here, and that is what keeps unlock() from writing.
    return true;
}

void ModbusMutexLocker::unlock()
{
    if (m_master && m_tokenAccepted && isMutexSupported()) {
        bool failed = false;
        m_master->writeMultipleRegisters(KalvoModbusDevice::MutexRegister, {0}, &failed);
        if (failed)
            qCInfo(lcModbusMutexLocker) << "Releasing the device mutex failed.";
    }
    // Cleared even when the release failed, so a second call, such as the destructor's after an
    // explicit unlock(), writes nothing.
    m_tokenAccepted = false;
    m_locked = false;
}
