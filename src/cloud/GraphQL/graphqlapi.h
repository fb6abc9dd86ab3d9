#pragma once

#include "abstractwebsocketapi.h"
#include "graphqlquery.h"

#include <QVariantList>
#include <QVariantMap>

#include <functional>

class AbstractAuthentication;
class ASWebSocketApi;
class GraphQLApiPrivate;
class QNetworkAccessManager;

// The connector's GraphQL client: queries and mutations as HTTPS POSTs,
// subscriptions over the realtime connection.
class GraphQLApi : public AbstractWebSocketApi
{
    Q_OBJECT
public:
    using Callback = std::function<void(int code, const QVariantMap &data)>;
    using SubscriptionCallback = std::function<void(const QVariantMap &payload)>;

    // graphQlUrl: the GraphQL endpoint; realtimeUrl: the realtime endpoint
    // followed by "?header=%1&payload=%2". Manager and authentication are
    // not owned.
    GraphQLApi(const QString &graphQlUrl, const QString &realtimeUrl, QNetworkAccessManager *manager,
               AbstractAuthentication *authentication, QObject *parent);
    ~GraphQLApi() override;

    // authorized: with the user's access token, and only while the realtime
    // connection is up; otherwise with the API key. The callback runs
    // exactly once: with the HTTP status and the answer, or at once with 401
    // (nobody signed in) or 0 (realtime connection down).
    void query(const GraphQLQuery &query, Callback callback, bool authorized);
    void subscribe(const GraphQLQuery &query, SubscriptionCallback callback);
    void unsubscribe(const QString &id);
    // Stops the subscription with this document and variables for good.
    void removeSubscription(const GraphQLQuery &query);
    void updateSubscriptionVariables(const QVariantMap &variables);

    bool isRealtimeConnected() const;
    ASWebSocketApi *realtime() const;

Q_SIGNALS:
    void subscribed(QString id);
    void unsubscribed(QString id);
    void error(QVariantList errors);

public Q_SLOTS:
    void connect() override;
    void disconnect() override;

private:
    friend class GraphQLApiPrivate;
    GraphQLApiPrivate *d;
};
