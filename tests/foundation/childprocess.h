#pragma once

#include "testprocess.h"
#include "testsupport.h"

#include <QProcess>
#include <QStringList>
#include <QTest>

#include <signal.h>

// A program of ours run as a child; its standard output is read line by line.
class ChildProcess
{
public:
    explicit ChildProcess(const QString &program = TestSupport::programPath(QStringLiteral("zvx_testpeer")))
        : m_program(program)
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
    }
    ~ChildProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    TestProcess &process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }
    // Only to a running process: the id of an ended one is 0, and kill(0)
    // would reach the whole process group, the test runner with it.
    void signal(int signalNumber)
    {
        if (const qint64 id = m_process.processId(); id > 0)
            ::kill(pid_t(id), signalNumber);
    }
    const QStringList &lines() const { return m_lines; }

    bool start(const QStringList &args)
    {
        m_process.start(m_program, args);
        return m_process.waitForStarted(TestProcess::WaitMs);
    }
    // Waits, with the event loop running, until the line has been printed.
    bool waitForLine(const QString &line, int timeoutMs = TestProcess::WaitMs)
    {
        return QTest::qWaitFor([&] { readLines(); return m_lines.contains(line); }, timeoutMs);
    }
    bool waitForExit(int timeoutMs = TestProcess::WaitMs)
    {
        const bool ended = QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
        readLines();
        return ended;
    }

private:
    void readLines()
    {
        m_buffer += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            m_lines << QString::fromUtf8(m_buffer.left(end));
            m_buffer.remove(0, end + 1);
        }
    }

    QString m_program;
    TestProcess m_process;
    QByteArray m_buffer;
    QStringList m_lines;
};
