/*
 * Runs GraphQL subscriptions over one WebSocket as a state machine. A connected socket leads to
 * Initializing and the connection_init message, the server's connection_ack leads to Initialized,
 * and there each stored subscription is sent as a start. Closing passes through Disconnecting,
 * which stops the acknowledged subscriptions before the socket goes, to Disconnected, which clears
 * their per-connection state. The subscription list outlives the connection, so the next one
 * starts the same entries again under new ids. A timer restarted by the server's keep-alive
 * messages closes a connection that has gone silent.
 */
#include "aswebsocketapi.h"
#include "aswebsocketapi_p.h"

#include "abstractauthentication.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QUrl>
#include <QUuid>

#include <algorithm>

Q_LOGGING_CATEGORY(lcZvxAppSync, "zvxcon.appsync.websocket")

namespace {
// AppSync's own keep-alive time-out, used when the acknowledgement names none.
constexpr int kDefaultKeepAliveMs = 300000;
constexpr int kDefaultStartRetryMs = 1000;
// Upper bound of the growing delay between refused starts.
constexpr int kMaxStartRetryMs = 60000;

const QString kType = QStringLiteral("type");
const QString kId = QStringLiteral("id");
const QString kPayload = QStringLiteral("payload");

QString stateName(ASWebSocketApi::ConnectionState state)
{
    return QString::fromLatin1(QMetaEnum::fromType<ASWebSocketApi::ConnectionState>().valueToKey(state));
}

QByteArray compactJson(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// Gives the variable's value in milliseconds, or the fallback when it is missing, not a number,
// zero or negative.
int envMs(const char *name, int fallback)
{
    bool ok = false;
    const int value = QProcessEnvironment::systemEnvironment().value(QLatin1String(name)).toInt(&ok);
    return ok && value > 0 ? value : fallback;
}
} // namespace

ASWebSocketApiPrivate::ASWebSocketApiPrivate(const QString &graphQlUrl, ASWebSocketApi *q)
    : QObject(q)
    , graphQlUrl(graphQlUrl)
    , q(q)
    , defaultKeepAliveMs(envMs("ZVX_REALTIME_KEEPALIVE_TIMEOUT", kDefaultKeepAliveMs))
    , startRetryInitialMs(envMs("ZVX_REALTIME_START_RETRY", kDefaultStartRetryMs))
{
    // Each "ka" message restarts the timer, so it fires only after a whole interval without one.
    connectionTimer.setSingleShot(false);
    connect(&connectionTimer, &QTimer::timeout, this, [this] {
        qCDebug(lcZvxAppSync) << "connection timer timeout, close current conneciton and trigger a new connection";
        this->q->close();
    });
    // The work belonging to each state is done here, so setConnectionState() is the one place that
    // triggers it. The new state is already stored when this runs.
    connect(this, &ASWebSocketApiPrivate::connectionStateChanged, this, [this] {
        qCDebug(lcZvxAppSync) << " connection state changed";
        switch (state) {
        case ASWebSocketApi::Initializing:
            sendMessage({{kType, QStringLiteral("connection_init")}});
            break;
        case ASWebSocketApi::Initialized:
            // Goes by index because the list may grow during the loop, which would invalidate an
            // iterator.
            for (std::size_t i = 0; i < subscriptions.size(); ++i)
                registerSubscription(subscriptions[i].get());
            break;
        case ASWebSocketApi::Disconnecting:
            // Stops have to be sent while the socket is still usable, so closeConnection follows
            // the loop. A start that was not acknowledged gets no stop.
            for (std::size_t i = 0; i < subscriptions.size(); ++i) {
                if (subscriptions[i]->ack)
                    unregisterSubscription(subscriptions[i].get());
            }
            Q_EMIT closeConnection();
            break;
        case ASWebSocketApi::Disconnected:
            // Without this, registerSubscription() would take the old ack for a running
            // subscription and skip it on the next connection.
            for (auto &subscription : subscriptions)
                resetSubscription(subscription.get());
            break;
        }
    });
}

// Setting the current state again does nothing, so a repeated close() sends no second round of
// stops.
void ASWebSocketApiPrivate::setConnectionState(ASWebSocketApi::ConnectionState newState)
{
    if (newState == state)
        return;
    qCInfo(lcZvxAppSync).noquote() << "ConnectionState changed from " + stateName(state) + " to: " + stateName(newState);
    state = newState;
    Q_EMIT connectionStateChanged();
}

// Reads the token at each call, so every opening and every start carries the one held at that
// moment. The host is that of the GraphQL address, not of the realtime address the socket connects
// to.
QVariantMap ASWebSocketApiPrivate::authorizationHeader() const
{
    const AbstractAuthentication *authentication = q->authentication();
    return {{QStringLiteral("Authorization"), authentication ? authentication->accessToken().token() : QString()},
            {QStringLiteral("host"), QUrl(graphQlUrl).host(QUrl::FullyDecoded)}};
}

void ASWebSocketApiPrivate::sendMessage(const QVariantMap &message)
{
    q->sendMessage(QString::fromUtf8(compactJson(message)));
}

// Compares document and variables by value. The result points into the list and is valid until
// that entry is removed.
ASWebSocketApiPrivate::Subscription *ASWebSocketApiPrivate::subscriptionByQuery(const QVariantMap &query) const
{
    for (const auto &subscription : subscriptions) {
        if (subscription->query.value(QStringLiteral("variables")) == query.value(QStringLiteral("variables"))
            && subscription->query.value(QStringLiteral("query")) == query.value(QStringLiteral("query")))
            return subscription.get();
    }
    return nullptr;
}

ASWebSocketApiPrivate::Subscription *ASWebSocketApiPrivate::subscriptionById(const QString &id) const
{
    // Entries that are not started have an empty id, so a message without an id would otherwise
    // match the first of them.
    if (id.isEmpty())
        return nullptr;
    for (const auto &subscription : subscriptions) {
        if (subscription->id == id)
            return subscription.get();
    }
    return nullptr;
}

// Sends the start and returns; the server's start_ack or error decides later whether the
// subscription runs.
void ASWebSocketApiPrivate::registerSubscription(Subscription *subscription)
{
    if (subscription->ack) {
        qCDebug(lcZvxAppSync).noquote() << "subscription " + subscription->id + " is already acked";
        return;
    }
    subscription->retry.reset();
    // A fresh id for each attempt keeps late messages for an earlier one from matching this entry.
    subscription->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    subscription->stop = false;
    // The query travels as a string of JSON inside the JSON message, hence the separate
    // conversion.
    const QVariantMap payload{
        {QStringLiteral("data"), QString::fromUtf8(compactJson(subscription->query))},
        {QStringLiteral("extensions"), QVariantMap{{QStringLiteral("authorization"), authorizationHeader()}}}};
    sendMessage({{kId, subscription->id}, {kType, QStringLiteral("start")}, {kPayload, payload}});
}

// The entry stays in the list with its ack set until the server's "complete" arrives; the stop
// flag keeps data that comes in between from the callback.
void ASWebSocketApiPrivate::unregisterSubscription(Subscription *subscription)
{
    if (!subscription) {
        qCDebug(lcZvxAppSync) << " unsubscribe failed because sub is nullptr";
        return;
    }
    subscription->retry.reset();
    subscription->stop = true;
    sendMessage({{kId, subscription->id}, {kType, QStringLiteral("stop")}});
}

// Leaves query, callback and failedStarts alone: the entry can be started again, and the retry
// delay goes on growing across connections until a start is acknowledged.
void ASWebSocketApiPrivate::resetSubscription(Subscription *subscription)
{
    subscription->retry.reset();
    subscription->id.clear();
    subscription->ack = false;
    subscription->stop = false;
}

// Doubles the delay with each refusal and expects failedStarts to be at least 1. With the default
// of 1000 ms the first refusal gives 1000, the second 2000 and the sixth 32000; the seventh would
// give 64000 and is cut to 60000. Limiting the shift to 16 keeps the 64-bit product from
// overflowing for any int start value.
int ASWebSocketApiPrivate::startRetryDelay(int failedStarts) const
{
    const qint64 delay = qint64(startRetryInitialMs) << std::min(failedStarts - 1, 16);
    return int(std::min<qint64>(delay, kMaxStartRetryMs));
}

void ASWebSocketApiPrivate::startFailed(Subscription *subscription)
{
    // The server refused this start; it is tried again later under a new id
    // unless the connection ends or the subscription is stopped first.
    ++subscription->failedStarts;
    const int delay = startRetryDelay(subscription->failedStarts);
    qCWarning(lcZvxAppSync).noquote()
        << QStringLiteral("Start of subscription %1 was refused, retrying in %2 ms").arg(subscription->id).arg(delay);
    // The refused id is dropped so that nothing arriving for it matches; the log line above still
    // needed it.
    subscription->id.clear();
    subscription->retry = std::make_unique<QTimer>();
    subscription->retry->setSingleShot(true);
    // The raw pointer is sound because the subscription owns the timer: removing the entry
    // destroys both, and the list growing does not move the object.
    QObject::connect(subscription->retry.get(), &QTimer::timeout, this, [this, subscription] {
        if (state == ASWebSocketApi::Initialized && !subscription->ack)
            registerSubscription(subscription);
    });
    subscription->retry->start(delay);
}

void ASWebSocketApiPrivate::setConnectionTimeout(int ms)
{
    if (ms <= 0) {
        // No keep-alive interval acknowledged: watch with the default one, so
        // a silent server never leaves a dead connection open.
        ms = defaultKeepAliveMs;
    }
    qCDebug(lcZvxAppSync) << "Set connection timeout to" << ms;
    connectionTimer.setInterval(ms);
    startConnectionTimer();
}

void ASWebSocketApiPrivate::startConnectionTimer()
{
    qCDebug(lcZvxAppSync) << "Start connection timer";
    connectionTimer.start();
}

void ASWebSocketApiPrivate::stopConnectionTimer()
{
    qCDebug(lcZvxAppSync) << "stop connection timer";
    connectionTimer.stop();
}

// Errors are handled in every state and connection_ack only while Initializing; the remaining
// types count only once Initialized.
void ASWebSocketApiPrivate::handleIncomingMessage(const QString &text)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        qCWarning(lcZvxAppSync).noquote() << "Ignoring realtime message that is no JSON object, length" << text.size();
        return;
    }
    const QVariantMap message = document.object().toVariantMap();
    const QString type = message.value(kType).toString();
    const QString id = message.value(kId).toString();

    if (type == QLatin1String("error")) {
        const QVariantList errors = message.value(kPayload).toMap().value(QStringLiteral("errors")).toList();
        qCDebug(lcZvxAppSync) << "realtime error" << id << errors;
        Subscription *subscription = subscriptionById(id);
        // Only an error for a start still awaiting its answer leads to a retry. Errors for a
        // running subscription, or without a known id, are just reported through the signal.
        if (subscription && !subscription->ack && state == ASWebSocketApi::Initialized)
            startFailed(subscription);
        Q_EMIT q->error(errors);
        return;
    }
    if (state == ASWebSocketApi::Initializing && type == QLatin1String("connection_ack")) {
        const QVariant timeout = message.value(kPayload).toMap().value(QStringLiteral("connectionTimeoutMs"));
        // A missing value becomes -1 and a non-numeric one 0; both select the default interval.
        // The timer runs before the state change sends the first starts.
        setConnectionTimeout(timeout.isValid() ? timeout.toInt() : -1);
        setConnectionState(ASWebSocketApi::Initialized);
        return;
    }
    // During Disconnecting this also drops a late "complete"; the reset on Disconnected clears the
    // entry instead.
    if (state != ASWebSocketApi::Initialized)
        return;
    if (type == QLatin1String("ka")) {
        startConnectionTimer();
    } else if (type == QLatin1String("start_ack")) {
        if (Subscription *subscription = subscriptionById(id)) {
            qCDebug(lcZvxAppSync).noquote() << "subscription with id " + id + " ack";
            subscription->ack = true;
            // The next refusal begins again at the initial delay.
            subscription->failedStarts = 0;
            Q_EMIT q->subscribed(id);
        }
    } else if (type == QLatin1String("data")) {
        if (Subscription *subscription = subscriptionById(id)) {
            if (subscription->ack && !subscription->stop) {
                // Copied: the callback may subscribe and so grow the list.
                const ASWebSocketApi::Callback callback = subscription->callback;
                callback(message.value(kPayload).toMap());
            } else {
                qCDebug(lcZvxAppSync).noquote() << "subscription with id " + id + " failed to call ack: "
                        << subscription->ack << " stop: " << subscription->stop;
            }
        }
    } else if (type == QLatin1String("complete")) {
        if (Subscription *subscription = subscriptionById(id)) {
            qCDebug(lcZvxAppSync).noquote() << "subscription with id  " + id + " is unsubscribed";
            Q_EMIT q->unsubscribed(id);
            resetSubscription(subscription);
        }
    }
}

ASWebSocketApi::ASWebSocketApi(const QString &graphQlUrl, const QString &realtimeUrl,
                               AbstractAuthentication *authentication, QObject *parent)
    : WebSocketApiBase(realtimeUrl, authentication, parent)
    , d(new ASWebSocketApiPrivate(graphQlUrl, this))
{
    connect(this, &WebSocketApiBase::connected, d, [this] { d->setConnectionState(Initializing); });
    connect(this, &WebSocketApiBase::disconnected, d, [this] {
        d->setConnectionState(Disconnected);
        d->stopConnectionTimer();
    });
    // Calls the base class by name, because this class's close() would only ask for the
    // Disconnecting state that is already set and leave the socket open.
    connect(d, &ASWebSocketApiPrivate::closeConnection, this, [this] {
        qCDebug(lcZvxAppSync) << "closing websocket";
        WebSocketApiBase::close();
    });
}

ASWebSocketApi::~ASWebSocketApi()
{
    // The base class closes its socket as it goes and reports that; by then
    // this object's part is gone, so nothing of it may react any more.
    disconnect(this, nullptr, d, nullptr);
}

// The address template takes the header for %1 and the payload for %2. Both go into a single arg()
// call: an encoded '+' reads "%2B", and a second call would take its "%2" for a placeholder.
void ASWebSocketApi::open()
{
    const QByteArray header = compactJson(d->authorizationHeader()).toBase64();
    const QByteArray payload = QByteArrayLiteral("{}").toBase64();
    // Base64 may hold '+', '/' and '='; percent-encoded they reach the
    // server as the same bytes, where raw they could be read as a blank.
    const QString address = url().arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(header))),
                                      QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(payload))));
    QNetworkRequest request(QUrl(address, QUrl::TolerantMode));
    request.setRawHeader(QByteArrayLiteral("Sec-WebSocket-Protocol"), QByteArrayLiteral("graphql-ws"));
    WebSocketApiBase::open(request);
}

ASWebSocketApi::ConnectionState ASWebSocketApi::connectionState() const
{
    return d->state;
}

void ASWebSocketApi::close()
{
    // Also while a close is under way already: an opening asked for since
    // must not follow it.
    dropPendingOpening();
    if (!isOpen()) {
        // Nothing to stop in order; an opening under way is ended.
        WebSocketApiBase::close();
        return;
    }
    // The handler for this state sends the stops and then has the socket closed.
    d->setConnectionState(Disconnecting);
}

// May be called before the connection is up: the entry is stored and started on reaching
// Initialized. A query that is already listed keeps its first callback, and the new one is not
// used.
void ASWebSocketApi::subscribe(const QVariantMap &query, Callback callback)
{
    ASWebSocketApiPrivate::Subscription *subscription = d->subscriptionByQuery(query);
    if (!subscription) {
        auto created = std::make_unique<ASWebSocketApiPrivate::Subscription>();
        created->callback = std::move(callback);
        created->query = query;
        subscription = created.get();
        d->subscriptions.push_back(std::move(created));
    }
    if (d->state == Initialized)
        d->registerSubscription(subscription);
}

// Stops the subscription on this connection only. Its entry remains and is started again on the
// next one, unlike after removeSubscription().
void ASWebSocketApi::unsubscribe(const QString &id)
{
    d->unregisterSubscription(d->subscriptionById(id));
}

void ASWebSocketApi::removeSubscription(const QVariantMap &query)
{
    ASWebSocketApiPrivate::Subscription *subscription = d->subscriptionByQuery(query);
    if (!subscription)
        return;
    // The stop needs the id, so it is sent before the entry is erased. While a refused start waits
    // for its retry the id is empty and there is nothing to stop; erasing the entry also destroys
    // the retry timer.
    if (!subscription->id.isEmpty() && d->state == Initialized)
        d->unregisterSubscription(subscription);
    const auto it = std::find_if(d->subscriptions.begin(), d->subscriptions.end(),
                                 [subscription](const auto &entry) { return entry.get() == subscription; });
    d->subscriptions.erase(it);
}

// Sends nothing: a running subscription keeps its old variables at the server until it is started
// again. Lookups by query must use the new values from here on.
void ASWebSocketApi::updateSubscriptionVariables(const QVariantMap &variables)
{
    for (auto &subscription : d->subscriptions) {
        QVariantMap own = subscription->query.value(QStringLiteral("variables")).toMap();
        for (auto it = variables.cbegin(); it != variables.cend(); ++it) {
            // Only variables the subscription already has are replaced. Stored {a: 1} with {a: 2,
            // b: 3} passed in becomes {a: 2}.
            if (own.contains(it.key()))
                own.insert(it.key(), it.value());
        }
        subscription->query.insert(QStringLiteral("variables"), own);
    }
}

// Empty for an unknown query and for one that is not started, including one waiting for a retry.
QString ASWebSocketApi::subscriptionId(const QVariantMap &query) const
{
    const auto *subscription = d->subscriptionByQuery(query);
    return subscription ? subscription->id : QString();
}

void ASWebSocketApi::handleIncomingMessage(const QString &message)
{
    d->handleIncomingMessage(message);
}
