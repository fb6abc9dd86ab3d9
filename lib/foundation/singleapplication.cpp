/*
 * Takes the program's local socket name and holds it while the object lives. The constructor first
 * asks whether another instance answers; if none does, listen() tries to take the name, and a
 * single-shot timer calls it again after each failure until it succeeds. These retries need a
 * running event loop.
 */
#include "singleapplication.h"

#include "localserver.h"
#include "localsocketclient.h"

#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcZvxSingleApplication, "zvx.singleApplication")

class SingleApplicationPrivate : public QObject
{
public:
    SingleApplicationPrivate(const QString &name, SingleApplication *q)
        : QObject(q)
        , localServer(new LocalServer(name, this))
        , retryTimer(new QTimer(this))
        , q_ptr(q)
    {
        retryTimer->setSingleShot(true);
        retryTimer->setInterval(SingleApplication::DefaultListenRetryMs);
        connect(retryTimer, &QTimer::timeout, this, &SingleApplicationPrivate::listen);
    }
    ~SingleApplicationPrivate() override
    {
        localServer->close();
        // A deleted child leaves its parent's list, so ~QObject() does not delete it again.
        delete localServer;
    }

    // A name that cannot be taken now (its folder unusable, something else
    // at it) is tried again: the program's clients need it for its life.
    void listen()
    {
        localServer->listen();
        if (localServer->isListening())
            return;
        qCWarning(lcZvxSingleApplication).noquote()
            << QStringLiteral("The local socket %1 cannot be taken: %2; trying again in %3 ms.")
                   .arg(localServer->name(), localServer->errorString())
                   .arg(retryTimer->interval());
        retryTimer->start();
    }

    LocalServer *localServer;
    QTimer *retryTimer;
    SingleApplication *q_ptr;
};

SingleApplication::SingleApplication(const QString &name, QObject *parent)
    : QObject(parent)
    , d(new SingleApplicationPrivate(name, this))
{
    // Can block for the time limit of 1000 ms. When another instance answers, neither listening
    // nor retries start, and localServer() returns a server that was not told to listen.
    if (!isRunning(name, 1000))
        d->listen();
}

// The private object is a child of this one, so ~QObject() deletes it.
SingleApplication::~SingleApplication() = default;

bool SingleApplication::isRunning(const QString &name, int timeoutMs)
{
    return isLocalServerRunning(name, timeoutMs);
}

LocalServer *SingleApplication::localServer() const
{
    return d->localServer;
}

void SingleApplication::setListenRetryInterval(int ms)
{
    d->retryTimer->setInterval(ms);
}
