#include "localserver.h"
#include "localserver_p.h"
#include "localsocketclient.h"
#include "platform/localsocketaddress.h"
#include "platform/unreadinput.h"

#include "acceptgate.h"
#include "logger.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcZvxLocalServer, "zvx.localSocket")
Q_LOGGING_CATEGORY(lcZvxLocalClient, "zvxs.localSocket")

namespace {
// A server that runs accepts at once; the probe only has to tell a live
// socket from one left behind.
constexpr int kStaleProbeMs = 200;
// Why no folder fits names up to two folders and one above each: the line
// keeps all of it.
constexpr int kFolderFaultLength = 2000;
// Clients taken in one pass. An owner that replaces its last client with
// a new one frees a slot at every client, so the cap alone would not end
// the pass while clients keep coming; the listening socket's readiness
// brings the rest on the event loop's next turn.
constexpr int kAcceptsPerPass = 8;

enum class NameState { Free, Stale, Live };

NameState probeName(const QString &address, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(address, QIODevice::ReadOnly);
    if (socket.waitForConnected(timeoutMs))
        return NameState::Live;
    switch (socket.error()) {
    case QLocalSocket::ServerNotFoundError:
        return NameState::Free;
    case QLocalSocket::ConnectionRefusedError:
        return NameState::Stale;
    default:
        // Timed out or not allowed: somebody may be serving there.
        return NameState::Live;
    }
}

} // namespace

LocalListeningSocket::LocalListeningSocket(const Platform::LocalListener &listener, QObject *parent)
    : QObject(parent)
    , listener(listener)
    , notifier(new QSocketNotifier(qintptr(listener.descriptor), QSocketNotifier::Read, this))
{
}

LocalListeningSocket::~LocalListeningSocket()
{
    // The clients go first, then the socket stops listening.
    qDeleteAll(findChildren<QLocalSocket *>(Qt::FindDirectChildrenOnly));
    notifier->setEnabled(false);
    Platform::closeLocal(&listener);
}

LocalServerPrivate::LocalServerPrivate(const QString &name, LocalServer *q)
    : QObject(q)
    , name(name)
    , gate(new AcceptGate(lcZvxLocalServer(), [this](bool accepting) { updateNotifier(accepting); }, this))
    , q_ptr(q)
{
    gate->setMaxConnections(LocalServer::DefaultMaxConnections);
    connect(gate, &AcceptGate::reopened, this, &LocalServerPrivate::acceptNewConnections);
}

void LocalServerPrivate::updateNotifier(bool accepting)
{
    const bool watched = gate->watchesListener(accepting);
    if (server && !server->closing)
        server->notifier->setEnabled(watched);
}

void LocalServerPrivate::listenerReadable()
{
    if (!server || server->closing)
        return;
    if (gate->isFull() && !gate->isRetryPending()) {
        // Watched only to tell the owner; the client stays in the backlog.
        const bool reported = gate->waitSeen();
        if (!gate->clientWaitsAtCap(server->listener.descriptor))
            return;
        server->notifier->setEnabled(false);
        if (reportWaiting && !reported)
            Q_EMIT q_ptr->clientWaiting();
        return;
    }
    acceptNewConnections();
}

void LocalServerPrivate::acceptNewConnections()
{
    const QPointer<LocalListeningSocket> listening(server);
    for (int taken = 0; taken < kAcceptsPerPass && listening && !listening->closing; ++taken) {
        const int descriptor =
            gate->acceptNext([&listening](int *error) { return Platform::acceptLocal(listening->listener, error); });
        if (descriptor < 0)
            return;
        auto *client = new QLocalSocket(listening.data());
        if (!client->setSocketDescriptor(descriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            ::close(descriptor);
            delete client;
            continue;
        }
        gate->opened();
        // Counted until it ends or goes, whichever comes first.
        auto counted = std::make_shared<bool>(true);
        const auto release = [this, counted] {
            if (std::exchange(*counted, false))
                gate->closed();
        };
        if (!countUntilDeleted)
            connect(client, &QLocalSocket::disconnected, gate, release);
        connect(client, &QObject::destroyed, gate, release);
        Q_EMIT q_ptr->newConnection(client);
    }
}

LocalServer::LocalServer(const QString &name, QObject *parent)
    : QObject(parent)
    , d(new LocalServerPrivate(name, this))
{
}

LocalServer::~LocalServer() = default;

void LocalServer::setMaxConnections(int count)
{
    d->gate->setMaxConnections(count);
}

int LocalServer::maxConnections() const
{
    return d->gate->maxConnections();
}

int LocalServer::connectionCount() const
{
    return d->gate->connectionCount();
}

void LocalServer::setDescriptorReserve(long count)
{
    d->gate->setDescriptorReserve(count);
}

void LocalServer::setCountUntilDeleted(bool on)
{
    d->countUntilDeleted = on;
}

void LocalServer::setReportWaitingClients(bool on)
{
    d->reportWaiting = on;
    d->gate->setWatchAtCap(on);
    d->updateNotifier(d->gate->isOpen());
}

bool LocalServer::hasWaitingClient() const
{
    return d->server && !d->server->closing && AcceptGate::clientWaits(d->server->listener.descriptor);
}

bool LocalServer::hasUnreadInput(const QLocalSocket *client)
{
    return client->bytesAvailable() > 0 || Platform::unreadInput(client->socketDescriptor()) > 0;
}

void LocalServer::listen()
{
    if (d->server)
        return;
    // Only a name that refuses connections is left behind by a dead server
    // and taken over; one that does not answer in time may be a live server
    // with a full backlog.
    QString why;
    QString fallback;
    const QString address = Platform::localServerListenPath(d->name, &why, &fallback);
    if (address.isEmpty()) {
        d->errorString = QStringLiteral("QLocalServer::listen: %1").arg(Logger::quoted(why, kFolderFaultLength));
        d->error = static_cast<int>(QAbstractSocket::SocketAccessError);
        qCWarning(lcZvxLocalServer).noquote() << d->errorString << "ErrorCode:" << d->error;
        return;
    }
    if (!fallback.isEmpty())
        qCWarning(lcZvxLocalServer).noquote()
            << QStringLiteral("%1; the local socket %2 lives in a folder of this user's own: %3")
                   .arg(fallback, d->name, Logger::quoted(address));
    const NameState state = probeName(address, kStaleProbeMs);
    if (state == NameState::Live) {
        d->errorString = QStringLiteral("QLocalServer::listen: Address in use");
        d->error = static_cast<int>(QAbstractSocket::AddressInUseError);
        qCWarning(lcZvxLocalServer).noquote() << d->errorString << "ErrorCode:" << d->error;
        return;
    }
    if (state == NameState::Stale)
        QLocalServer::removeServer(address);
    // The connector runs as a service account, its clients as the desktop
    // user; a per-user server admits its own user only.
    Platform::LocalListener listener;
    if (Platform::listenLocal(address, !Platform::isPerUserLocalServer(d->name), &listener, &why)) {
        d->server = new LocalListeningSocket(listener, d);
        // Clients taken over from an earlier socket may still fill the cap,
        // or a failed accept may be waiting for its retry.
        d->updateNotifier(d->gate->isOpen());
        // Clients are handed out from the event loop, never from inside listen().
        connect(d->server->notifier, &QSocketNotifier::activated, d, &LocalServerPrivate::listenerReadable);
        d->errorString.clear();
        d->error = 0;
        Q_EMIT startListening();
        return;
    }
    d->errorString = QStringLiteral("QLocalServer::listen: %1 (%2)").arg(why, Logger::quoted(address));
    d->error = static_cast<int>(QAbstractSocket::SocketResourceError);
    qCWarning(lcZvxLocalServer).noquote() << d->errorString << "ErrorCode:" << d->error;
}

void LocalServer::close()
{
    if (!d->server)
        return;
    // No client is taken from now on; the socket stops listening when the
    // event loop deletes it.
    d->server->closing = true;
    d->server->notifier->setEnabled(false);
    d->server->deleteLater();
}

bool LocalServer::isListening() const
{
    return d->server && d->server->listener.descriptor >= 0;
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
