#pragma once

#include "httpserverapplication.h"

#include <QCoreApplication>

#include <memory>

namespace ServiceDetail {
// Creates the Qt application object before the application base, which
// needs it, and deletes it after the base is gone.
struct CoreApplicationOwner
{
    CoreApplicationOwner(int &argc, char **argv) : core(new QCoreApplication(argc, argv)) { }
    std::unique_ptr<QCoreApplication> core;
};
} // namespace ServiceDetail

// The connector's application object: the application base with the loopback
// HTTP server on ZVXHTTPPORT (default 50321), listening on the local socket
// "ZorvexConnector". The connector's components are added by its main object.
class ConnectorApplication : private ServiceDetail::CoreApplicationOwner, public HttpServerApplication
{
public:
    ConnectorApplication(int &argc, char **argv);

    // HTTP port from the environment; text that is not a number reads 0.
    static int configuredHttpPort();

    void start();
    void stop();
};
