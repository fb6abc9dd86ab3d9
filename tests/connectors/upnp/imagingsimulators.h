#pragma once

#include "testsupport.h"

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
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(TestSupport::programPath(QStringLiteral("upnp-imaging-sim")),
                       {QStringLiteral("192.0.2.2"), serial, modelNumber, deviceType});
        QProcess *p = process.get();
        m_processes.push_back(std::move(process));
        if (!p->waitForStarted(5000))
            return QString();
        for (int i = 0; i < 50 && !p->canReadLine(); ++i)
            p->waitForReadyRead(100);
        const QString line = QString::fromUtf8(p->readLine()).trimmed();
        if (!line.startsWith(QLatin1String("READY ")))
            return QString();
        return line.section(QLatin1Char(' '), 2);
    }

    void stopAll()
    {
        for (const auto &p : m_processes) {
            p->terminate();
            if (!p->waitForFinished(3000))
                p->kill();
            p->waitForFinished(1000);
        }
        m_processes.clear();
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};
