#include "connectorapplication.h"

ConnectorApplication::ConnectorApplication(int &argc, char **argv)
    : ServiceDetail::CoreApplicationOwner(argc, argv)
    , HttpServerApplication(core.get(), QStringLiteral("ZorvexConnector"), configuredHttpPort())
{
}

int ConnectorApplication::configuredHttpPort()
{
    return qEnvironmentVariable("ZVXHTTPPORT", QStringLiteral("50321")).toInt(nullptr, 10);
}

void ConnectorApplication::start()
{
    init();
}

void ConnectorApplication::stop()
{
    onAboutToQuit();
    QCoreApplication::quit();
}
