#include "localserver.h"
#include "localserver_p.h"
#include "localsocketclient.h"
#include "platform/localsocketaddress.h"

#include <QLocalSocket>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcZvxLocalServer, "zvx.localSocket")
Q_LOGGING_CATEGORY(lcZvxLocalClient, "zvxs.localSocket")

namespace {
// A server that runs accepts at once; the probe only has to tell a live
// socket from one left behind.
constexpr int kStaleProbeMs = 200;
}

LocalServerPrivate::LocalServerPrivate(const QString &name, LocalServer *q)
    : QObject(q)
    , name(name)
    , q_ptr(q)
{
}

void LocalServerPrivate::acceptNewConnections()
{
    while (server && server->hasPendingConnections()) {
        QLocalSocket *client = server->nextPendingConnection();
        if (!client)
            break;
        Q_EMIT q_ptr->newConnection(client);
    }
}

LocalServer::LocalServer(const QString &name, QObject *parent)
    : QObject(parent)
    , d(new LocalServerPrivate(name, this))
{
}

LocalServer::~LocalServer() = default;

void LocalServer::listen()
{
    if (d->server)
        return;
    // Removing the name, and listening with world access (which renames its
    // socket into place), would both replace a live server's socket: only a
    // name that nobody answers on is taken over.
    if (isLocalServerRunning(d->name, kStaleProbeMs)) {
        d->errorString = QStringLiteral("QLocalServer::listen: Address in use");
        d->error = static_cast<int>(QAbstractSocket::AddressInUseError);
        qCWarning(lcZvxLocalServer).noquote() << d->errorString << "ErrorCode:" << d->error;
        return;
    }
    const QString address = Platform::localServerAddress(d->name);
    QLocalServer::removeServer(address);
    d->server = new QLocalServer(d);
    // The connector runs as a service account, its clients as the desktop
    // user; a per-user server admits its own user only.
    d->server->setSocketOptions(Platform::isPerUserLocalServer(d->name) ? QLocalServer::UserAccessOption
                                                                        : QLocalServer::WorldAccessOption);
    connect(d->server, &QLocalServer::newConnection, d, &LocalServerPrivate::acceptNewConnections,
            Qt::QueuedConnection);
    if (d->server->listen(address)) {
        d->errorString.clear();
        d->error = 0;
        Q_EMIT startListening();
        return;
    }
    d->errorString = d->server->errorString();
    d->error = static_cast<int>(d->server->serverError());
    qCWarning(lcZvxLocalServer).noquote() << d->errorString << "ErrorCode:" << d->error;
    delete d->server;
}

void LocalServer::close()
{
    if (d->server)
        d->server->deleteLater();
}

bool LocalServer::isListening() const
{
    return d->server && d->server->isListening();
}

QString LocalServer::name() const
{
    return d->name;
}

QString LocalServer::errorString() const
{
    return d->errorString;
}

int LocalServer::serverError() const
{
    return d->error;
}

bool isLocalServerRunning(const QString &name, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(Platform::localServerAddress(name), QIODevice::ReadOnly);
    if (socket.waitForConnected(timeoutMs))
        return true;
    qCDebug(lcZvxLocalClient).noquote() << QStringLiteral("Localsocket %1 is not started yet.").arg(name);
    return false;
}

void sendLocalNotice(const QString &name, const ZVXNotice &notice, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(Platform::localServerAddress(name), QIODevice::WriteOnly);
    if (!socket.waitForConnected(timeoutMs)) {
        qCWarning(lcZvxLocalClient).noquote()
            << QStringLiteral("Unable to connect to LocalSocket %1. Maybe the remote application wasn't started yet?")
                   .arg(name);
        return;
    }
    qCDebug(lcZvxLocalClient).noquote()
        << QStringLiteral("Writing to %1 (connected:%2):").arg(name, socket.isOpen() ? QStringLiteral("Open")
                                                                                       : QStringLiteral("Closed"))
        << notice;
    socket.write(notice.toByteArray());
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
}
