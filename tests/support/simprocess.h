#pragma once

#include "testprocess.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>

#include <algorithm>

// A device simulator as a child process that reports on stdout, one line
// each ("READY" once it serves, "REQ <request>" per request it saw).
class SimProcess
{
public:
    explicit SimProcess(const QString &program) : m_program(program) {}
    ~SimProcess() { stop(); }

    // The deadlines are generous: a sanitizer build on a busy machine takes
    // seconds to start a simulator or to see one killed, and the next start
    // binds the same address.
    bool start(const QStringList &arguments)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(TestSupport::programPath(m_program), arguments);
        if (!process.waitForStarted(StartMs))
            return false;
        return waitFor(QStringLiteral("READY"), StartMs);
    }
    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(StartMs);
        }
    }
    static constexpr int StartMs = 30000;

    // Lines read so far.
    QStringList lines()
    {
        while (process.canReadLine())
            seen.append(QString::fromUtf8(process.readLine()).trimmed());
        return seen;
    }

    // Requests seen so far that start with prefix.
    QStringList requests(const QString &prefix = QString())
    {
        QStringList result;
        for (const QString &line : lines()) {
            if (line.startsWith(QStringLiteral("REQ ") + prefix))
                result.append(line.mid(4));
        }
        return result;
    }

    int count(const QString &prefix)
    {
        const QStringList all = lines();
        return int(std::count_if(all.cbegin(), all.cend(), [&](const QString &l) { return l.startsWith(prefix); }));
    }

    bool waitFor(const QString &prefix, int timeoutMs, int atLeast = 1)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            if (count(prefix) >= atLeast)
                return true;
            process.waitForReadyRead(20);
            QCoreApplication::processEvents();
        }
        return false;
    }

    TestProcess process;
    QStringList seen;

private:
    QString m_program;
};
