/*
 * Talks to the connector over a local socket: requests go out through send(), and incoming notices
 * become signals in handleMessage(). A new connection first passes checkPeer(), which sets
 * peerChecked; until then isSocketConnected() is false, so the request methods return without
 * sending and arriving bytes stay in the socket. connected() and disconnected() are emitted only
 * for a checked peer, while a connection that fails earlier surfaces as errorOccured(). After a
 * loss or failure the owner must call connectToLC() again, and each new connection is checked
 * afresh.
 */
#include "legacyinterface.h"

#include "logger.h"
#include "platform/localpeer.h"
#include "platform/localsocketaddress.h"

#include <QLoggingCategory>

#include <utility>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcZvxNotifierLink, "zvx.notifier.lcInterface")

namespace {
const QString kState = QStringLiteral("state");
const QString kChallenge = QStringLiteral("challenge");
} // namespace

LegacyInterface::LegacyInterface(QObject *parent)
    : QObject(parent)
    , socket(new QLocalSocket(this))
{
    qRegisterMetaType<LegacyInterface::AuthState>();
    connect(socket, &QLocalSocket::readyRead, this, &LegacyInterface::handleMessage);
    // Queued: the socket is never disconnected from inside its own signal.
    connect(socket, &QLocalSocket::connected, this, &LegacyInterface::checkPeer, Qt::QueuedConnection);
    connect(socket, &QLocalSocket::errorOccurred, this, &LegacyInterface::handleError, Qt::QueuedConnection);
    // A connection refused for its peer never counted as the connector's.
    connect(socket, &QLocalSocket::disconnected, this, [this] {
        if (std::exchange(peerChecked, false))
            Q_EMIT disconnected();
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QLocalSocket::close);
}

QString LegacyInterface::serverName()
{
    return QStringLiteral("ZorvexConnector");
}

void LegacyInterface::checkPeer()
{
    if (peerChecked)
        return;
    // The queued call can run after the link has gone. The disconnected handler stayed silent
    // because peerChecked was still false, so without this error the owner might hear nothing and
    // never retry.
    if (socket->state() != QLocalSocket::ConnectedState) {
        // Gone before the check: tried again like any failed connection.
        Q_EMIT errorOccured(QLocalSocket::PeerClosedError);
        return;
    }
    // Only the service or this user's own connector gets the notifier's
    // requests, above all its sign-in sequence.
    uint uid = 0;
    const bool known = Platform::localPeerUser(socket->socketDescriptor(), &uid);
    if (!known || (uid != Platform::ServiceUser && uid != uint(::getuid()))) {
        const qint64 peer = known ? qint64(uid) : -1;
        // The owner may retry while the socket stays held, so the log is kept to changes: if user
        // 1001 is refused, refusedPeer becomes 1001 and later refusals of 1001 are silent until
        // another user appears or a peer passes and resets it to -1.
        if (peer != refusedPeer) {
            refusedPeer = peer;
            qCWarning(lcZvxNotifierLink).noquote()
                << QStringLiteral("The socket %1 is held by %2, neither the service's user nor this one; nothing is "
                                  "sent to it.")
                       .arg(Logger::quoted(socket->fullServerName()),
                            known ? QStringLiteral("user %1").arg(uid) : QStringLiteral("an unknown user"));
        }
        socket->abort();
        Q_EMIT errorOccured(QLocalSocket::ConnectionRefusedError);
        return;
    }
    refusedPeer = -1;
    // Must be set before connected() is emitted: receivers such as requestState() run inside the
    // emit and would otherwise return at isSocketConnected().
    peerChecked = true;
    Q_EMIT connected();
    // What the connector wrote meanwhile waited for the check.
    if (isSocketConnected() && socket->bytesAvailable() > 0)
        handleMessage();
}

void LegacyInterface::handleError()
{
    // A missing server is the ordinary result of trying while the connector is down, so it is not
    // logged on each attempt; the owner is told all the same.
    if (socket->error() != QLocalSocket::ServerNotFoundError) {
        qCWarning(lcZvxNotifierLink) << "Error while communicating with ZVXLegacy service:" << socket->errorString();
    }
    socket->disconnectFromServer();
    Q_EMIT errorOccured(socket->error());
}

bool LegacyInterface::isSocketConnected() const
{
    return peerChecked && socket->isOpen() && socket->state() == QLocalSocket::ConnectedState;
}

void LegacyInterface::connectToLC()
{
    if (isSocketConnected())
        return;
    // A connection attempt still under way, or one whose peer is being
    // checked, is left to finish.
    if (socket->state() == QLocalSocket::ConnectingState || socket->state() == QLocalSocket::ConnectedState)
        return;
    // A new connection may have a different peer, so an earlier approval must not carry over.
    peerChecked = false;
    socket->connectToServer(Platform::localServerAddress(serverName()), QIODevice::ReadWrite);
}

void LegacyInterface::requestState()
{
    if (!isSocketConnected())
        return;
    send(ZVXNotice(ZVXNotice::REQUEST_STATE));
    send(ZVXNotice(ZVXNotice::REQUEST_WORST_THINGSTATE));
}

void LegacyInterface::signOut()
{
    if (!isSocketConnected())
        return;
    send(ZVXNotice(ZVXNotice::REQUEST_SIGNOUT));
}

// The value passed as challenge is the plain verifier: ZvxNotifierPrivate::signIn() gives
// pendingLogin.verifier, and confirmLogin() later compares the echo with it. Hashing happens only
// in authorizeUrl().
void LegacyInterface::initLoginSequence(QString state, QString challenge)
{
    if (!isSocketConnected())
        return;
    send(ZVXNotice(ZVXNotice::INIT_LOGIN_SEQUENCE, {{kState, state}, {kChallenge, challenge}}));
}

// Callers test isSocketConnected() first, as nothing here does. A short write is logged and not
// repeated.
void LegacyInterface::send(const ZVXNotice &notice)
{
    // The notice's debug text shows a verifier by its length only.
    qCDebug(lcZvxNotifierLink).noquote() << "Sending notice to legacy:" << notice.debugText();
    const QByteArray line = notice.toByteArray();
    if (socket->write(line) != line.size())
        qCWarning(lcZvxNotifierLink) << "Failed to write a notice to the legacy service:" << socket->errorString();
}

void LegacyInterface::handleMessage()
{
    if (!isSocketConnected())
        return;
    while (socket->bytesAvailable() > 0) {
        const ZVXNotice notice = ZVXNotice::fromByteArray(socket->readLine());
        qCDebug(lcZvxNotifierLink).noquote() << "Received notice from legacy:" << notice.debugText();
        switch (notice.type) {
        case ZVXNotice::PROVIDE_STATE: {
            const QVariantMap state = notice.data.value(QStringLiteral("ZorvexConnector")).toMap();
            const QString isAuth = QStringLiteral("isAuth");
            const QString isConnected = QStringLiteral("isConnected");
            const QString isRefreshTokenEmpty = QStringLiteral("isRefreshTokenEmpty");
            // All three keys must be there, since a missing one would read as false: no isAuth and
            // no isRefreshTokenEmpty would look like AttemptingAuthorization instead of bad data.
            if (!state.contains(isAuth) || !state.contains(isConnected) || !state.contains(isRefreshTokenEmpty)) {
                qCWarning(lcZvxNotifierLink)
                    << "Received invalid state data from legacy. This might be a transmission error. Data:" << state;
                break;
            }
            AuthState authState;
            authState.isConnected = state.value(isConnected).toBool();
            authState.isAuth = state.value(isAuth).toBool();
            authState.isRefreshTokenEmpty = state.value(isRefreshTokenEmpty).toBool();
            Q_EMIT cloudConnectionStateChanged(authState);
            break;
        }
        case ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE: {
            bool ok = false;
            const int port = notice.data.value(QStringLiteral("port")).toInt(&ok);
            // The port goes first because the notifier stores it and uses it when the next signal
            // opens the browser. A port of 70000, or text that is not a number, becomes 0, which
            // redirectPort() takes as none named.
            Q_EMIT loopbackPortConfirmed(ok && port > 0 && port <= 65535 ? port : 0);
            Q_EMIT loginRequestConfirmed(notice.data.value(kState).toString(), notice.data.value(kChallenge).toString());
            break;
        }
        case ZVXNotice::PROVIDE_WORST_THINGSTATE:
            Q_EMIT worstThingStateChanged(notice.data.contains(kState) ? notice.data.value(kState).toString()
                                                                         : QStringLiteral("none"));
            break;
        default:
            qCWarning(lcZvxNotifierLink).noquote()
                << "Received unhandled notice from legacy. This might be a transmission error. Data:"
                << notice.debugText();
            break;
        }
        // A receiver may have closed the link meanwhile.
        if (!isSocketConnected())
            return;
    }
}
