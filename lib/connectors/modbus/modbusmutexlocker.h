#pragma once

#include <QtGlobal>

class KalvoModbusTcpMaster;

// Scoped lock over a device's mutex: construction takes it (retrying with
// pauses), destruction releases it. Used in the device's reader thread only.
class ModbusMutexLocker
{
    Q_DISABLE_COPY_MOVE(ModbusMutexLocker)
public:
    explicit ModbusMutexLocker(KalvoModbusTcpMaster *master);
    ~ModbusMutexLocker();

    // True when the mutex is taken, the device has none, or every attempt
    // failed and the lock is assumed; false without a master or when the
    // master was interrupted meanwhile.
    bool lock();
    // Writes 0 to the mutex register, but only when this locker's token was
    // accepted: a pretended lock must not release another client's mutex.
    void unlock();
    bool isLocked() const { return m_locked; }
    bool isMutexSupported() const;

    // The settings as read from the environment, clamped to what fits.
    qint16 pause() const { return m_pause; }
    qint8 attempts() const { return m_attempts; }

private:
    // Sleeps in slices so that an interruption of the master ends the pause.
    bool sleepPause() const;

    KalvoModbusTcpMaster *m_master;
    qint16 m_pause;
    qint8 m_attempts;
    bool m_tokenAccepted = false;
    bool m_locked = false;
};
