#pragma once

#include "connectorapplication.h"
#include "servicebase.h"

// The connector's service "ZorvexConnector".
class ZvxconService : public Service<ConnectorApplication>
{
    Q_OBJECT
public:
    ZvxconService(int argc, char **argv)
        : Service<ConnectorApplication>(argc, argv, QStringLiteral("ZorvexConnector"))
    {
    }

public Q_SLOTS:
    void start() override { application()->start(); }
    void stop() override { application()->stop(); }
};
