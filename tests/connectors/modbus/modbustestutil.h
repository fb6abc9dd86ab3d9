/*
 * Gives the master tests log capture, a connection helper and a filter over the simulator's
 * request log. While a LogCapture lives, its static handler finds it through s_current and stores
 * each message under m_mutex, because messages may come from other threads.
 */
#pragma once

#include "kalvomodbustcpmaster.h"
#include "simulatorthread.h"

#include <QMutex>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

// Collects the log messages of the program while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        // The old handler goes back in first, so that handler() is no longer installed when
        // s_current is cleared.
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList messages() const
    {
        QMutexLocker lock(&m_mutex);
        return m_messages;
    }
    int count(const QString &fragment) const
    {
        // Counts on a copy, without holding the lock. A message containing the fragment twice
        // counts once.
        const QStringList all = messages();
        return int(std::count_if(all.cbegin(), all.cend(), [&](const QString &m) { return m.contains(fragment); }));
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (LogCapture *self = s_current) {
            QMutexLocker lock(&self->m_mutex);
            self->m_messages.append(message);
        }
        // Passes the text to standard error itself; the previous handler is not called meanwhile.
        Q_UNUSED(type)
        Q_UNUSED(context)
        fprintf(stderr, "%s\n", qPrintable(message));
    }
    static inline LogCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_messages;
};

// A master connected to the simulator, with short waits.
inline bool connectMaster(ModbusTcpMaster &master, quint16 port, int waitMs = 100)
{
    // waitMs is the master's own wait setting; the connection gets up to 5 s regardless.
    master.setWaitTimeout(waitMs);
    QSignalSpy connected(&master, &ModbusTcpMaster::connected);
    master.connectToHost(QStringLiteral("127.0.0.1"), port);
    return connected.wait(5000);
}

// The requests that the simulator received with a function code.
inline QList<ModbusDeviceSimulator::Request> requestsWith(const SimulatorThread &sim, quint8 functionCode)
{
    QList<ModbusDeviceSimulator::Request> result;
    for (const auto &request : sim->requests()) {
        if (request.functionCode == functionCode)
            result.append(request);
    }
    return result;
}
