/*
 * Runs the simulator program as a child and hides its start-up handshake. start() launches it and
 * returns true once the child has printed its "listening" line, so a test may connect right after
 * that; command() then changes the running device through the child's standard input. The
 * destructor calls stop(), so the child does not outlive the object.
 */
#pragma once

#include "testprocess.h"
#include "testsupport.h"

#include <QProcess>
#include <QTest>

// The Modbus device simulator as a child process; commands go to its
// standard input (see sim/modbusdevicesim.cpp).
class ModbusSimProcess
{
public:
    ModbusSimProcess(const QString &address, const QString &port, const QString &serial)
        : m_arguments{QStringLiteral("--address"), address, QStringLiteral("--port"), port, QStringLiteral("--serial"),
                      serial}
    {
    }
    ~ModbusSimProcess() { stop(); }
    Q_DISABLE_COPY_MOVE(ModbusSimProcess)

    // state: commands applied before the simulator listens, so that its
    // first client already finds the device in that state.
    bool start(const QStringList &state = {})
    {
        // Works on a copy, so state lines of one start do not carry over to the next.
        QStringList arguments = m_arguments;
        for (const QString &line : state)
            arguments << QStringLiteral("--state") << line;
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(TestSupport::programPath(QStringLiteral("modbus-device-sim")), arguments);
        if (!m_process.waitForStarted(TestProcess::WaitMs))
            return false;
        // Output is accumulated because the line may arrive in pieces. The wait also ends when the
        // child exits, hence the second check for the word.
        QByteArray output;
        if (!QTest::qWaitFor(
                [&] {
                    m_process.waitForReadyRead(20);
                    output += m_process.readAllStandardOutput();
                    return output.contains("listening") || m_process.state() == QProcess::NotRunning;
                },
                TestProcess::WaitMs)
            || !output.contains("listening")) {
            return false;
        }
        return true;
    }
    bool command(const QStringList &commands)
    {
        for (const QString &line : commands)
            m_process.write(line.toUtf8() + '\n');
        // waitForBytesWritten() returns false when nothing is pending, so an empty list counts as
        // success without asking it.
        return commands.isEmpty() || m_process.waitForBytesWritten(2000);
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(3000);
    }

private:
    const QStringList m_arguments;
    TestProcess m_process;
};
