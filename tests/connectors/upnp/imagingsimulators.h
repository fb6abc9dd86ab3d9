/*
 * Runs simulator programs as child processes and controls them through their pipes. start() waits
 * for a READY line on standard output and takes the USN from it, and byeBye() uses that USN to
 * find the process and write a command to its standard input. m_processes owns the processes while
 * m_byUsn only borrows them, so both are emptied together.
 */
#pragma once

#include "testprocess.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QProcess>
#include <QStringList>

#include <memory>
#include <vector>

// Imaging device simulators (upnp-imaging-sim) on 192.0.2.2 inside the
// test's namespace; all of them end when this object does.
class ImagingSimulators
{
public:
    ~ImagingSimulators() { stopAll(); }

    // Starts one simulator; returns its USN, empty on failure.
    QString start(const QString &serial, const QString &modelNumber = QStringLiteral("7654321"),
                  const QString &deviceType = QStringLiteral("urn:kalvo-com:device:imaging:1"))
    {
        auto process = std::make_unique<TestProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(TestSupport::programPath(QStringLiteral("upnp-imaging-sim")),
                       {QStringLiteral("192.0.2.2"), serial, modelNumber, deviceType});
        QProcess *p = process.get();
        // Stored before the waits below, so a simulator that fails to get ready is still ended by
        // stopAll().
        m_processes.push_back(std::move(process));
        if (!p->waitForStarted(TestProcess::WaitMs))
            return QString();
        QDeadlineTimer ready(TestProcess::WaitMs);
        // Waits in slices of 100 ms, so that an early exit or the deadline ends the loop too.
        while (!p->canReadLine() && !ready.hasExpired() && p->state() == QProcess::Running)
            p->waitForReadyRead(100);
        const QString line = QString::fromUtf8(p->readLine()).trimmed();
        if (!line.startsWith(QLatin1String("READY ")))
            return QString();
        // Takes everything from the third word on: "READY a b" gives "b".
        const QString usn = line.section(QLatin1Char(' '), 2);
        m_byUsn.insert(usn, p);
        return usn;
    }

    // Makes the simulator of usn send ssdp:byebye; it goes on answering.
    bool byeBye(const QString &usn)
    {
        // An unknown USN gives a null pointer and so false.
        QProcess *p = m_byUsn.value(usn);
        return p && p->write("byebye\n") > 0 && p->waitForBytesWritten(3000);
    }

    void stopAll()
    {
        for (const auto &p : m_processes) {
            p->terminate();
            // A simulator that ignores the polite request for 3 seconds is killed, then waited for
            // once more.
            if (!p->waitForFinished(3000))
                p->kill();
            p->waitForFinished(1000);
        }
        m_processes.clear();
        m_byUsn.clear();
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
    QHash<QString, QProcess *> m_byUsn;
};
