#pragma once

#include "testsupport.h"

#include <QProcess>
#include <QStringList>
#include <QTest>

// The simulated Pavex device as a child process; collects the requests it saw.
class PavexSimProcess
{
public:
    ~PavexSimProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    bool start(const QStringList &arguments)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(TestSupport::programPath(QStringLiteral("pavex-device-sim")), arguments);
        if (!process.waitForStarted(5000))
            return false;
        return waitFor(QStringLiteral("READY"), 5000);
    }

    // Lines read so far (requests as "REQ <text>", LF written as "\n").
    QStringList lines()
    {
        while (process.canReadLine())
            seen.append(QString::fromUtf8(process.readLine()).trimmed());
        return seen;
    }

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
            process.waitForReadyRead(50);
            QCoreApplication::processEvents();
        }
        return false;
    }

    QProcess process;
    QStringList seen;
};
