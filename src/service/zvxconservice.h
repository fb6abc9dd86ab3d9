/*
 * Binds the service shell to Zvxcon and forwards start and stop to it.
 */
#pragma once

#include "servicebase.h"
#include "zvxcon.h"

// The connector's service "ZorvexConnector".
class ZvxconService : public Service<Zvxcon>
{
    Q_OBJECT
public:
    ZvxconService(int argc, char **argv)
        : Service<Zvxcon>(argc, argv, QStringLiteral("ZorvexConnector"))
    {
    }

public Q_SLOTS:
    // Valid only between createApplication() and destroyApplication(); outside them application()
    // is null.
    void start() override { application()->start(); }
    void stop() override { application()->stop(); }
};
