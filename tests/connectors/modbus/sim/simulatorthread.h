#pragma once

#include "modbusdevicesimulator.h"

#include <QHostAddress>
#include <QThread>

// Runs a device simulator in a thread of its own so that a test can block
// its own thread in a master's exchange.
class SimulatorThread
{
public:
    explicit SimulatorThread(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0)
    {
        m_thread.setObjectName(QStringLiteral("ModbusDeviceSimulator"));
        m_simulator = new ModbusDeviceSimulator;
        m_simulator->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_simulator, &QObject::deleteLater);
        m_thread.start();
        QMetaObject::invokeMethod(
            m_simulator, [this, address, port] { m_listening = m_simulator->listen(address, port); },
            Qt::BlockingQueuedConnection);
    }
    ~SimulatorThread()
    {
        m_thread.quit();
        m_thread.wait();
    }
    Q_DISABLE_COPY_MOVE(SimulatorThread)

    bool isListening() const { return m_listening; }
    quint16 port() const { return m_simulator->serverPort(); }
    ModbusDeviceSimulator *operator->() const { return m_simulator; }
    ModbusDeviceSimulator *simulator() const { return m_simulator; }

    // Aborts every client connection, in the simulator's thread.
    void closeConnections()
    {
        QMetaObject::invokeMethod(m_simulator, [this] { m_simulator->closeConnections(); },
                                  Qt::BlockingQueuedConnection);
    }

private:
    QThread m_thread;
    ModbusDeviceSimulator *m_simulator = nullptr;
    bool m_listening = false;
};
