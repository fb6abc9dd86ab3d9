#pragma once

#include "testsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>

// The simulated Ardenix50 as a child process; collects the requests it saw
// ("REQ <path and query>") and takes setting changes while it runs.
class AX50SimProcess
{
public:
    ~AX50SimProcess() { stop(); }

    bool start(const QStringList &arguments)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(TestSupport::programPath(QStringLiteral("ax50-device-sim")), arguments);
        if (!process.waitForStarted(5000))
            return false;
        return waitFor(QStringLiteral("READY"), 5000);
    }
    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
        seen.clear();
    }

    // Changes one setting; true once the simulator took it.
    bool set(const QString &name, const QString &value)
    {
        const int before = count(QStringLiteral("SET ") + name);
        process.write(QStringLiteral("set %1 %2\n").arg(name, value).toUtf8());
        return waitFor(QStringLiteral("SET ") + name, 3000, before + 1);
    }

    QStringList lines()
    {
        while (process.canReadLine())
            seen.append(QString::fromUtf8(process.readLine()).trimmed());
        return seen;
    }

    // Requests seen so far whose path and query start with prefix.
    QStringList requests(const QString &prefix = QString())
    {
        QStringList result;
        for (const QString &line : lines()) {
            if (line.startsWith(QStringLiteral("REQ ") + prefix))
                result.append(line.mid(4));
        }
        return result;
    }
    void forgetRequests()
    {
        lines();
        seen.clear();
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

    QProcess process;
    QStringList seen;
};
