#pragma once

#include "httpserverapplication.h"

#include <QCoreApplication>

#include <memory>

class ZvxconPrivate;

namespace ZvxconDetail {
// Creates the Qt application object before the application base, which
// needs it, and deletes it after the base is gone.
struct CoreApplicationOwner
{
    CoreApplicationOwner(int &argc, char **argv) : core(new QCoreApplication(argc, argv)) { }
    std::unique_ptr<QCoreApplication> core;
};
} // namespace ZvxconDetail

// The connector's application object. It owns every long-lived component:
// the stores "things" and "auth", the SSDP announcement, the connection
// manager, the device registry, the Pavex, UPnP and LumoSoft managers, the
// cloud bridge and the notifier link, and starts them in their fixed order.
class Zvxcon : private ZvxconDetail::CoreApplicationOwner, public HttpServerApplication
{
public:
    // The local socket "ZorvexConnector" listens from here on; the HTTP
    // server (ZVXHTTPPORT, default 50321) only from start().
    Zvxcon(int &argc, char **argv);
    ~Zvxcon() override;

    // HTTP port from the environment; text that is not a number reads 0.
    static int configuredHttpPort();

    void start();
    void stop();

    ZvxconPrivate *privatePart() const { return d; }

private:
    ZvxconPrivate *d;
};
