#include "singleapplication.h"

#include "localserver.h"
#include "localsocketclient.h"

class SingleApplicationPrivate : public QObject
{
public:
    SingleApplicationPrivate(const QString &name, SingleApplication *q)
        : QObject(q)
        , localServer(new LocalServer(name, this))
        , q_ptr(q)
    {
    }
    ~SingleApplicationPrivate() override
    {
        localServer->close();
        delete localServer;
    }

    LocalServer *localServer;
    SingleApplication *q_ptr;
};

SingleApplication::SingleApplication(const QString &name, QObject *parent)
    : QObject(parent)
    , d(new SingleApplicationPrivate(name, this))
{
    if (!isRunning(name, 1000))
        d->localServer->listen();
}

SingleApplication::~SingleApplication() = default;

bool SingleApplication::isRunning(const QString &name, int timeoutMs)
{
    return isLocalServerRunning(name, timeoutMs);
}

LocalServer *SingleApplication::localServer() const
{
    return d->localServer;
}
