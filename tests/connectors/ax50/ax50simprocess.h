#pragma once

#include "simprocess.h"

// The simulated Ardenix50 as a child process; collects the requests it saw
// ("REQ <path and query>") and takes setting changes while it runs.
class AX50SimProcess : public SimProcess
{
public:
    AX50SimProcess() : SimProcess(QStringLiteral("ax50-device-sim")) {}

    void stop()
    {
        SimProcess::stop();
        seen.clear();
    }

    // Changes one setting; true once the simulator took it. It may be busy
    // with a large answer meanwhile.
    bool set(const QString &name, const QString &value)
    {
        const int before = count(QStringLiteral("SET ") + name);
        process.write(QStringLiteral("set %1 %2\n").arg(name, value).toUtf8());
        return waitFor(QStringLiteral("SET ") + name, StartMs, before + 1);
    }

    // Forgets the requests seen so far, those the simulator has written but
    // this side has not read yet among them.
    void forgetRequests()
    {
        for (int i = 0; i < 1000 && process.waitForReadyRead(0); ++i) {
        }
        lines();
        seen.clear();
    }
};
