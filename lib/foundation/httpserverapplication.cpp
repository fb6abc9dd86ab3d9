/*
 * Starts a loopback HTTP server as the last step of the application's init() and reports the
 * outcome by signal; port and server live in a private child object, which goes with the
 * application.
 */
#include "httpserverapplication.h"

#include "httpserverwrapper.h"

class HttpServerApplicationPrivate : public QObject
{
public:
    HttpServerApplicationPrivate(int port, HttpServerApplication *q)
        : QObject(q)
        , port(port)
        , server(new HttpServerWrapper(this))
        , q_ptr(q)
    {
    }

    int port;
    HttpServerWrapper *server;
    HttpServerApplication *q_ptr;
};

HttpServerApplication::HttpServerApplication(QObject *application, const QString &name, int port,
                                             QObject *parent)
    : ZvxApplication(application, name, parent)
    , d(new HttpServerApplicationPrivate(port, this))
{
}

HttpServerApplication::~HttpServerApplication() = default;

int HttpServerApplication::port() const
{
    return d->port;
}

HttpServerWrapper *HttpServerApplication::httpServer() const
{
    return d->server;
}

bool HttpServerApplication::init()
{
    if (!ZvxApplication::init())
        return false;
    // d->port is overwritten next, with 0 on failure, and failedToStart() must name the port asked
    // for.
    const int requested = d->port;
    d->port = d->server->listen(QHostAddress::LocalHost, requested);
    if (d->port != 0)
        Q_EMIT started(d->port);
    else
        Q_EMIT failedToStart(requested);
    // True even when listening failed; only the signal tells.
    return true;
}

void HttpServerApplication::onAboutToQuit()
{
    ZvxApplication::onAboutToQuit();
}
