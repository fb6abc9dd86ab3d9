#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class GraphQLValidator;
class QWebSocket;
class QWebSocketServer;

// The cloud's realtime endpoint on 127.0.0.1, speaking the AWS AppSync
// real-time protocol (subprotocol "graphql-ws") over a real WebSocket:
// connection_init -> connection_ack (+ ka), start -> start_ack / error,
// data, complete, stop. Switches make it misbehave the ways the client must
// survive. Every started subscription document is validated by graphql-js.
class RealtimeSimulator : public QObject
{
    Q_OBJECT
public:
    struct Handshake
    {
        QString path;
        QByteArray rawQuery;        // as it arrived, percent-encoding included
        QVariantMap header;         // decoded "header" item
        QByteArray payload;         // decoded "payload" item
        QByteArray subprotocol;     // Sec-WebSocket-Protocol asked for
    };
    struct Subscription
    {
        QString id;
        QString query;
        QVariantMap variables;
        QVariantMap authorization;
        // The connection it was started on: a server ends a connection's
        // subscriptions with it.
        const QWebSocket *connection = nullptr;
    };

    explicit RealtimeSimulator(GraphQLValidator *validator = nullptr, QObject *parent = nullptr);
    ~RealtimeSimulator() override;

    int listen();
    // ws://127.0.0.1:<port>/graphql/realtime (without the query template).
    QString url() const;

    // Switches.
    bool sendAck = true;
    int connectionTimeoutMs = 300000; // -1 leaves it out of the ack
    int kaIntervalMs = 0;              // 0: no "ka"
    int refuseNextStarts = 0;          // answered with "error" (with the id)
    QString requiredToken;             // when set, a handshake with another is closed

    // Actions.
    // Sends "data" to every active subscription whose document contains the text.
    int publish(const QString &documentContains, const QVariantMap &payload);
    // The same, only to subscriptions whose variables hold these values.
    int publish(const QString &documentContains, const QVariantMap &payload, const QVariantMap &variables);
    void complete(const QString &id);
    void dropConnections();
    // While refusing, the endpoint does not listen: every opening fails at
    // once (connection refused); afterwards it listens on the same port.
    bool setRefusing(bool refusing);
    void sendRaw(const QString &text);

    int connectionCount() const;
    QList<Handshake> handshakes;
    QList<QVariantMap> received;            // every client message, in order
    QList<Subscription> active;             // started and not stopped
    QList<Subscription> starts;             // every start, refused ones too
    QStringList invalidDocuments;           // schema complaints
    QList<int> closeCodes;                  // close codes the clients sent

Q_SIGNALS:
    void messageReceived(const QVariantMap &message);

private:
    void accept();
    void handle(QWebSocket *socket, const QString &text);
    void send(QWebSocket *socket, const QVariantMap &message);

    QWebSocketServer *m_server;
    quint16 m_port = 0;
    GraphQLValidator *m_validator;
    QList<QPointer<QWebSocket>> m_sockets;
    QHash<QWebSocket *, bool> m_initialized;
};
