#pragma once

#include "websocketapibase.h"

#include <QVariantList>
#include <QVariantMap>

#include <functional>

class ASWebSocketApiPrivate;

// GraphQL subscriptions over the cloud's realtime endpoint (subprotocol
// "graphql-ws"): connection handshake, keep-alive watch, start/stop of
// subscriptions. Subscriptions are kept for the client's lifetime and
// started again, under new ids, after every "connection_ack".
class ASWebSocketApi : public WebSocketApiBase
{
    Q_OBJECT
public:
    enum ConnectionState {
        Disconnected = 0,
        Disconnecting = 1,
        Initializing = 2,
        Initialized = 3,
    };
    Q_ENUM(ConnectionState)

    using Callback = std::function<void(const QVariantMap &payload)>;

    // realtimeUrl: the realtime endpoint followed by "?header=%1&payload=%2";
    // graphQlUrl gives the "host" of the authorization.
    ASWebSocketApi(const QString &graphQlUrl, const QString &realtimeUrl, AbstractAuthentication *authentication,
                   QObject *parent);
    ~ASWebSocketApi() override;

    void open();
    ConnectionState connectionState() const;

    // query holds "query" (the document) and "variables". An equal query
    // and variable set is kept once, with its first callback.
    void subscribe(const QVariantMap &query, Callback callback);
    void unsubscribe(const QString &id);
    // Forgets the subscription with this query: it is stopped on the wire
    // when started and is not started again after a reconnection.
    void removeSubscription(const QVariantMap &query);
    // Replaces the values of the variables that a subscription already has;
    // they go out with its next start.
    void updateSubscriptionVariables(const QVariantMap &variables);
    // The current id of the subscription with this query (empty when not
    // started).
    QString subscriptionId(const QVariantMap &query) const;

Q_SIGNALS:
    void subscribed(QString id);
    void unsubscribed(QString id);
    void error(QVariantList errors);

public Q_SLOTS:
    void close() override;

protected:
    void handleIncomingMessage(const QString &message) override;

private:
    friend class ASWebSocketApiPrivate;
    ASWebSocketApiPrivate *d;
};
