/*
 * Plays the server side of a GraphQL subscription endpoint in the test's own event loop and
 * records what clients do. New sockets pass through accept(), which stores the handshake and wires
 * the socket to handle(); that answers protocol messages and keeps the list of active
 * subscriptions. Tests push traffic the other way with publish(), complete() and sendRaw(), or
 * break the link with dropConnections() and setRefusing(). The socket list keeps its entries after
 * a disconnect, so loops over it must skip null pointers. listen() has to succeed before url()
 * names a usable port.
 */
#include "realtimesimulator.h"

#include <algorithm>

#include "graphqlvalidator.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

RealtimeSimulator::RealtimeSimulator(GraphQLValidator *validator, QObject *parent)
    : QObject(parent)
    , m_server(new QWebSocketServer(QStringLiteral("realtime"), QWebSocketServer::NonSecureMode, this))
    , m_validator(validator)
{
    m_server->setSupportedSubprotocols({QStringLiteral("graphql-ws")});
    connect(m_server, &QWebSocketServer::newConnection, this, &RealtimeSimulator::accept);
}

RealtimeSimulator::~RealtimeSimulator()
{
    // Aborted here, in the destructor's body, while the lists that the disconnected handler
    // changes still exist.
    for (const auto &socket : std::as_const(m_sockets)) {
        if (socket)
            socket->abort();
    }
}

int RealtimeSimulator::listen()
{
    // Port 0 lets the system pick a free one; the result is 0 when listening failed, which callers
    // test for.
    m_port = m_server->listen(QHostAddress::LocalHost, 0) ? m_server->serverPort() : 0;
    return m_port;
}

bool RealtimeSimulator::setRefusing(bool refusing)
{
    if (refusing) {
        // Closing the server only stops new connections; those already accepted have to be dropped
        // separately.
        m_server->close();
        dropConnections();
        return true;
    }
    // Needs an earlier successful listen(), whose port is taken again so that url() stays valid.
    // False means the port could not be bound again.
    return m_server->isListening() || m_server->listen(QHostAddress::LocalHost, m_port);
}

QString RealtimeSimulator::url() const
{
    return QStringLiteral("ws://127.0.0.1:%1/graphql/realtime").arg(m_port);
}

int RealtimeSimulator::connectionCount() const
{
    // Entries of closed sockets may still be in the list, so the state is checked too; each
    // connected socket adds 1.
    int count = 0;
    for (const auto &socket : m_sockets)
        count += socket && socket->state() == QAbstractSocket::ConnectedState;
    return count;
}

void RealtimeSimulator::accept()
{
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        // The server would otherwise stay the socket's parent.
        socket->setParent(this);
        Handshake handshake;
        const QNetworkRequest request = socket->request();
        handshake.path = request.url().path();
        // Kept encoded, so a test can see how the client escaped base64 characters such as "+",
        // "/" and "=".
        handshake.rawQuery = request.url().query(QUrl::FullyEncoded).toLatin1();
        const QUrlQuery items(request.url());
        const QByteArray header = QByteArray::fromBase64(items.queryItemValue(QStringLiteral("header"), QUrl::FullyDecoded).toLatin1());
        // A missing or malformed item ends as an empty map, not as a failed handshake.
        handshake.header = QJsonDocument::fromJson(header).object().toVariantMap();
        handshake.payload = QByteArray::fromBase64(items.queryItemValue(QStringLiteral("payload"), QUrl::FullyDecoded).toLatin1());
        handshake.subprotocol = request.rawHeader("Sec-WebSocket-Protocol");
        handshakes.append(handshake);
        m_sockets.append(socket);
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) { handle(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            closeCodes.append(socket->closeCode());
            // The key is a raw pointer: left behind, it could mark a later socket at the same
            // address as initialised.
            m_initialized.remove(socket);
            active.removeIf([socket](const Subscription &subscription) { return subscription.connection == socket; });
            // Not deleted directly, because the socket is still emitting the signal handled here.
            socket->deleteLater();
        });
        // Checked after the wiring, so a rejected client is recorded as well. It sees the
        // WebSocket open and then close with code 1008.
        if (!requiredToken.isEmpty() && handshake.header.value(QStringLiteral("Authorization")).toString() != requiredToken)
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unauthorized"));
    }
}

void RealtimeSimulator::send(QWebSocket *socket, const QVariantMap &message)
{
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(message)).toJson(QJsonDocument::Compact)));
}

void RealtimeSimulator::handle(QWebSocket *socket, const QString &text)
{
    // Text that is not a JSON object gives an empty map: it is recorded and signalled, but gets no
    // answer.
    const QVariantMap message = QJsonDocument::fromJson(text.toUtf8()).object().toVariantMap();
    received.append(message);
    const QString type = message.value(QStringLiteral("type")).toString();
    const QString id = message.value(QStringLiteral("id")).toString();
    if (type == QLatin1String("connection_init")) {
        // Without the ack the connection is never marked initialised, so publish() and complete()
        // pass it by.
        if (!sendAck)
            return;
        QVariantMap payload;
        if (connectionTimeoutMs >= 0)
            payload.insert(QStringLiteral("connectionTimeoutMs"), connectionTimeoutMs);
        send(socket, {{QStringLiteral("type"), QStringLiteral("connection_ack")}, {QStringLiteral("payload"), payload}});
        m_initialized.insert(socket, true);
        if (kaIntervalMs > 0) {
            // As the socket's child the timer ends with it, so its handler cannot use a deleted
            // socket.
            auto *ka = new QTimer(socket);
            connect(ka, &QTimer::timeout, socket, [this, socket] { send(socket, {{QStringLiteral("type"), QStringLiteral("ka")}}); });
            ka->start(kaIntervalMs);
        }
    } else if (type == QLatin1String("start")) {
        const QVariantMap payload = message.value(QStringLiteral("payload")).toMap();
        // "data" is a string that itself holds JSON, so the document and its variables need a
        // second parse.
        const QVariantMap data = QJsonDocument::fromJson(payload.value(QStringLiteral("data")).toString().toUtf8()).object().toVariantMap();
        // Filled by position: the order must follow the fields of Subscription.
        Subscription subscription{id, data.value(QStringLiteral("query")).toString(), data.value(QStringLiteral("variables")).toMap(),
                                  payload.value(QStringLiteral("extensions")).toMap().value(QStringLiteral("authorization")).toMap(),
                                  socket};
        starts.append(subscription);
        // A schema complaint is only noted for the test; the subscription still goes on to its
        // normal answer.
        if (m_validator) {
            const QStringList errors = m_validator->validate(subscription.query, subscription.variables);
            if (!errors.isEmpty())
                invalidDocuments << subscription.query + QStringLiteral(": ") + errors.join(QStringLiteral("; "));
        }
        // Counts down per start: with 2, the first two are refused and the third becomes active.
        if (refuseNextStarts > 0) {
            --refuseNextStarts;
            send(socket, {{QStringLiteral("type"), QStringLiteral("error")}, {QStringLiteral("id"), id},
                          {QStringLiteral("payload"), QVariantMap{{QStringLiteral("errors"),
                              QVariantList{QVariantMap{{QStringLiteral("errorType"), QStringLiteral("UnauthorizedException")},
                                                       {QStringLiteral("message"), QStringLiteral("refused")}}}}}}});
            return;
        }
        active.append(subscription);
        send(socket, {{QStringLiteral("type"), QStringLiteral("start_ack")}, {QStringLiteral("id"), id}});
    } else if (type == QLatin1String("stop")) {
        // Backwards, so that a removal does not shift entries not yet looked at.
        for (int i = active.size() - 1; i >= 0; --i) {
            if (active.at(i).id == id)
                active.removeAt(i);
        }
        send(socket, {{QStringLiteral("type"), QStringLiteral("complete")}, {QStringLiteral("id"), id}});
    }
    // Emitted after the lists changed, so a slot sees the new state. The withheld ack and the
    // refused start return earlier and do not get here.
    Q_EMIT messageReceived(message);
}

int RealtimeSimulator::publish(const QString &documentContains, const QVariantMap &payload)
{
    return publish(documentContains, payload, {});
}

int RealtimeSimulator::publish(const QString &documentContains, const QVariantMap &payload, const QVariantMap &variables)
{
    // Counts messages sent; 0 means that no subscription matched or no connection is initialised.
    int sent = 0;
    for (const Subscription &subscription : std::as_const(active)) {
        if (!subscription.query.contains(documentContains))
            continue;
        // An empty map matches everything, which the shorter overload relies on. Otherwise each
        // given value must be equal; further variables of the subscription are ignored.
        const bool matches = std::all_of(variables.keyValueBegin(), variables.keyValueEnd(), [&](const auto &entry) {
            return subscription.variables.value(entry.first) == entry.second;
        });
        if (!matches)
            continue;
        for (const auto &socket : std::as_const(m_sockets)) {
            if (socket && m_initialized.value(socket)) {
                send(socket, {{QStringLiteral("type"), QStringLiteral("data")}, {QStringLiteral("id"), subscription.id},
                              {QStringLiteral("payload"), payload}});
                ++sent;
            }
        }
    }
    return sent;
}

// Ends a subscription from the server's side, without a "stop" from the client. The message goes
// out even when no active subscription has the id.
void RealtimeSimulator::complete(const QString &id)
{
    for (int i = active.size() - 1; i >= 0; --i) {
        if (active.at(i).id == id)
            active.removeAt(i);
    }
    for (const auto &socket : std::as_const(m_sockets)) {
        if (socket && m_initialized.value(socket))
            send(socket, {{QStringLiteral("type"), QStringLiteral("complete")}, {QStringLiteral("id"), id}});
    }
}

void RealtimeSimulator::sendRaw(const QString &text)
{
    for (const auto &socket : std::as_const(m_sockets)) {
        // Asks only for an open socket, not an initialised one, so text can be sent before the ack
        // or outside the protocol.
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            socket->sendTextMessage(text);
    }
}

void RealtimeSimulator::dropConnections()
{
    // Cleared first, so nothing can be published to the old subscriptions. abort() then cuts the
    // link without a closing handshake, as a lost network would.
    active.clear();
    for (const auto &socket : std::as_const(m_sockets)) {
        if (socket)
            socket->abort();
    }
}
