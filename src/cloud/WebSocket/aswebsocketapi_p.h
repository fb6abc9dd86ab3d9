/*
 * Holds the state behind the realtime GraphQL client: the connection state, a connection timer and
 * the list of subscriptions, which owns its entries. The methods pass plain pointers to those
 * entries and look them up either by query or by current id.
 */
#pragma once

#include "aswebsocketapi.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <memory>

class ASWebSocketApiPrivate : public QObject
{
    Q_OBJECT
public:
    struct Subscription
    {
        // Every new start brings a new id, so code that must find a subscription again after a
        // reconnection has to go by its query.
        QString id;
        ASWebSocketApi::Callback callback;
        QVariantMap query;
        bool ack = false;
        bool stop = false;
        // Starts refused with "error" in a row; drives the back-off.
        int failedStarts = 0;
        // Cancels a pending restart when the connection or the id changes.
        std::unique_ptr<QTimer> retry;
    };

    ASWebSocketApiPrivate(const QString &graphQlUrl, ASWebSocketApi *q);

    void handleIncomingMessage(const QString &message);
    void registerSubscription(Subscription *subscription);
    void unregisterSubscription(Subscription *subscription);
    void resetSubscription(Subscription *subscription);
    void setConnectionState(ASWebSocketApi::ConnectionState state);
    void setConnectionTimeout(int ms);
    void startConnectionTimer();
    void stopConnectionTimer();
    QVariantMap authorizationHeader() const;
    void sendMessage(const QVariantMap &message);
    Subscription *subscriptionByQuery(const QVariantMap &query) const;
    Subscription *subscriptionById(const QString &id) const;
    void startFailed(Subscription *subscription);
    int startRetryDelay(int failedStarts) const;

Q_SIGNALS:
    void connectionStateChanged();
    void closeConnection();

public:
    ASWebSocketApi::ConnectionState state = ASWebSocketApi::Disconnected;
    QString graphQlUrl;
    QTimer connectionTimer;
    // Each entry is its own heap object, so a Subscription pointer survives growth of the vector
    // but dangles once its entry is erased.
    std::vector<std::unique_ptr<Subscription>> subscriptions;
    ASWebSocketApi *q;
    int defaultKeepAliveMs;
    int startRetryInitialMs;
};
