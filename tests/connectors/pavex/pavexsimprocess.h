#pragma once

#include "simprocess.h"

// The simulated Pavex device as a child process; collects the requests it
// saw (requests as "REQ <text>", LF written as "\n").
class PavexSimProcess : public SimProcess
{
public:
    PavexSimProcess() : SimProcess(QStringLiteral("pavex-device-sim")) {}
};
