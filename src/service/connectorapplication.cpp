/*
 * Gives the server base class the connector's name and the port taken from the environment, logs
 * whether the HTTP server came up, and passes start and stop on to the base's set-up and quit
 * handling.
 */
#include "connectorapplication.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcConnectorApplication, "zvxcon")

ConnectorApplication::ConnectorApplication(int &argc, char **argv)
    : ServiceDetail::CoreApplicationOwner(argc, argv)
    , HttpServerApplication(core.get(), QStringLiteral("ZorvexConnector"), configuredHttpPort())
{
    connect(this, &HttpServerApplication::failedToStart, this, [](int port) {
        qCInfo(lcConnectorApplication).noquote()
            << QStringLiteral("Failed to start HTTP server on port %1. SSDP discovery may not work.").arg(port);
    });
    connect(this, &HttpServerApplication::started, this, [](int port) {
        qCInfo(lcConnectorApplication) << "ZVXCON HTTP server accessible on: "
                                       << QStringLiteral("http://localhost:%1").arg(port);
    });
}

int ConnectorApplication::configuredHttpPort()
{
    // The default applies just when the variable is unset; one that is set but empty gives 0.
    return qEnvironmentVariable("ZVXHTTPPORT", QStringLiteral("50321")).toInt(nullptr, 10);
}

void ConnectorApplication::start()
{
    init();
}

void ConnectorApplication::stop()
{
    // Runs while the event loop is still alive; quit() then asks that loop to return.
    onAboutToQuit();
    QCoreApplication::quit();
}
