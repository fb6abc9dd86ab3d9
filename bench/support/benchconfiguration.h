#pragma once

#include "systemhelper.h"

#include <QTemporaryDir>

// The configuration directory of a benchmark run, set up while this lives:
// below PROGRAMDATA when it is set, else below a scratch directory of its own.
class BenchConfiguration
{
public:
    BenchConfiguration()
    {
        if (qEnvironmentVariableIsEmpty("PROGRAMDATA"))
            qputenv("PROGRAMDATA", m_scratch.path().toLocal8Bit());
        SystemHelper::initConfigurationBasePath();
    }
    Q_DISABLE_COPY_MOVE(BenchConfiguration)

private:
    QTemporaryDir m_scratch;
};
