/*
 * Splits GraphQL traffic over two transports: single operations leave as JSON POSTs through a
 * RestApi, while subscriptions and connection control go to an ASWebSocketApi. Both use the same
 * GraphQL address and authentication object, and the private object that creates them is a child
 * of the GraphQLApi. The two sides meet in query(), which sends signed-in operations only while
 * the realtime connection is open. Signals of the realtime side are passed on as the GraphQLApi's
 * own.
 */
#include "graphqlapi.h"

#include "aswebsocketapi.h"
#include "restapi.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcZvxGraphQl, "zvxcon.graphql")

class GraphQLApiPrivate : public QObject
{
public:
    GraphQLApiPrivate(const QString &graphQlUrl, const QString &realtimeUrl, QNetworkAccessManager *manager,
                      AbstractAuthentication *authentication, GraphQLApi *q)
        : QObject(q)
        , rest(new RestApi(graphQlUrl, manager, authentication, this))
        , realtime(new ASWebSocketApi(graphQlUrl, realtimeUrl, authentication, this))
        , q(q)
    {
    }

    // The RestApi's base address is already the full endpoint, so the request's path is left
    // empty.
    void sendRequest(const QByteArray &body, GraphQLApi::Callback callback, bool authorized)
    {
        if (!rest) {
            qCDebug(lcZvxGraphQl) << "rest http connection is not initialized";
            callback(0, {});
            return;
        }
        RestRequest request;
        request.method = POST;
        request.body = body;
        request.headers.insert(QStringLiteral("charset"), QStringLiteral("UTF-8"));
        request.headers.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
        request.authorized = authorized;
        rest->sendRequest(request, std::move(callback));
    }

    RestApi *rest;
    ASWebSocketApi *realtime;
    GraphQLApi *q;
};

GraphQLApi::GraphQLApi(const QString &graphQlUrl, const QString &realtimeUrl, QNetworkAccessManager *manager,
                       AbstractAuthentication *authentication, QObject *parent)
    : AbstractWebSocketApi(parent)
    , d(new GraphQLApiPrivate(graphQlUrl, realtimeUrl, manager, authentication, this))
{
    // Named with QObject:: because the class's own connect() slot hides the inherited function.
    QObject::connect(d->realtime, &WebSocketApiBase::connected, this, &AbstractWebSocketApi::connected);
    QObject::connect(d->realtime, &WebSocketApiBase::disconnected, this, &AbstractWebSocketApi::disconnected);
    QObject::connect(d->realtime, &ASWebSocketApi::subscribed, this, &GraphQLApi::subscribed);
    QObject::connect(d->realtime, &ASWebSocketApi::unsubscribed, this, &GraphQLApi::unsubscribed);
    QObject::connect(d->realtime, &ASWebSocketApi::error, this, &GraphQLApi::error);
}

GraphQLApi::~GraphQLApi() = default;

void GraphQLApi::query(const GraphQLQuery &query, Callback callback, bool authorized)
{
    if (authorized && !isRealtimeConnected()) {
        // Signed-in operations follow the realtime connection; the caller
        // learns at once that this one was not sent.
        qCDebug(lcZvxGraphQl) << "Skipping query, because websocket is not connected.";
        callback(0, {});
        return;
    }
    // An empty variable map is still sent, as an empty JSON object.
    const QVariantMap body{{QStringLiteral("query"), query.query}, {QStringLiteral("variables"), query.variables}};
    d->sendRequest(QJsonDocument(QJsonObject::fromVariantMap(body)).toJson(QJsonDocument::Compact),
                   std::move(callback), authorized);
}

void GraphQLApi::subscribe(const GraphQLQuery &query, SubscriptionCallback callback)
{
    // Document and variables together identify a subscription, so removeSubscription() finds this
    // entry only with equal values for both.
    d->realtime->subscribe({{QStringLiteral("query"), query.query}, {QStringLiteral("variables"), query.variables}},
                           std::move(callback));
}

void GraphQLApi::unsubscribe(const QString &id)
{
    d->realtime->unsubscribe(id);
}

void GraphQLApi::removeSubscription(const GraphQLQuery &query)
{
    d->realtime->removeSubscription({{QStringLiteral("query"), query.query}, {QStringLiteral("variables"), query.variables}});
}

void GraphQLApi::updateSubscriptionVariables(const QVariantMap &variables)
{
    // This changes the stored variables as well, so a later removeSubscription() has to pass the
    // updated ones.
    d->realtime->updateSubscriptionVariables(variables);
}

bool GraphQLApi::isRealtimeConnected() const
{
    return d->realtime->isOpen();
}

ASWebSocketApi *GraphQLApi::realtime() const
{
    return d->realtime;
}

void GraphQLApi::connect()
{
    d->realtime->open();
}

void GraphQLApi::disconnect()
{
    // With an open connection, the acknowledged subscriptions are stopped before the socket is
    // closed.
    d->realtime->close();
}
