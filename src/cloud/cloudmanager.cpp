#include "cloudmanager.h"
#include "cloudmanager_p.h"

#include "boundedreply.h"
#include "graphqlapi.h"
#include "logger.h"
#include "oauth2authentication.h"
#include "restapi.h"
#include "storageprovider.h"
#include "roomwait.h"
#include "unqlitestorage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcessEnvironment>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

Q_LOGGING_CATEGORY(lcZvxCloudManager, "zvx.cloudManager")

namespace {

// The production endpoints are deployment settings: each comes from its
// variable. The defaults use the reserved .invalid domain so that an
// unconfigured connector never sends tokens or keys to a host nobody chose.
const QString kDefaultRestApiUrl = QStringLiteral("https://login.zorvex.invalid");
const QString kDefaultSsoUrl = QStringLiteral("https://sso.zorvex.invalid");
const QString kDefaultGraphQlUrl = QStringLiteral("https://api.zorvex.invalid/graphql");
const QString kDefaultGraphQlSocketUrl = QStringLiteral("wss://realtime.zorvex.invalid/graphql/realtime");

const QString kRefreshTokenKey = QStringLiteral("refresh_token");
const QString kConnectedOrgKey = QStringLiteral("connected_org");
// The key/value store's answer for a key it does not hold.
constexpr int kNotFound = -6;

// The probe only needs to see that an answer starts.
constexpr qint64 kMaxProbeAnswerBytes = 64 * 1024;
constexpr int kMaxUserInformationRetryMs = 300000;

int positiveEnv(const QProcessEnvironment &env, const char *name, int fallback)
{
    bool ok = false;
    const int value = env.value(QLatin1String(name)).toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

const char kNoNetworkHint[] = " This might be due to a missing network connection.";

} // namespace

CloudManagerPrivate::CloudManagerPrivate(StorageProvider *storage, const QString &appId, CloudManager *q,
                                         QObject *parent)
    : QObject(parent)
    , storage(storage)
    , appId(appId)
    , q(q)
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    restApiUrl = env.value(QStringLiteral("ZVXREST"), kDefaultRestApiUrl);
    webSocketUrl = env.value(QStringLiteral("ZVXWEBSOCKET"), QStringLiteral("This is deprecated and will be removed soon"));
    legacyAuthUrl = env.value(QStringLiteral("ZVXAUTHOLD"), kDefaultRestApiUrl + QStringLiteral("/authorize"));
    authUrl = env.value(QStringLiteral("ZVXAUTH"), kDefaultSsoUrl + QStringLiteral("/realms/kalvo/protocol/openid-connect/token"));
    graphQlUrl = env.value(QStringLiteral("ZVXGRAPHQL"), kDefaultGraphQlUrl);
    graphQlSocketUrl = env.value(QStringLiteral("ZVXGRAPHQLSOCKET"), kDefaultGraphQlSocketUrl);

    reconnectResetTimer.setSingleShot(true);
    reconnectResetTimer.setInterval(
        static_cast<int>(env.value(QStringLiteral("ZVXRECONNECTIONINTERVALRESETTIMER"), QStringLiteral("30000")).toUInt()));
    connect(&reconnectResetTimer, &QTimer::timeout, this, &CloudManagerPrivate::resetReconnectTimeout);

    reconnectDelays = {5000, 5000, 5000, 30000, 30000, 30000, 60000};
    // A shorter table for tests and trials: comma-separated delays in ms.
    const QStringList delays = env.value(QStringLiteral("ZVX_RECONNECT_DELAYS")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    QList<int> parsed;
    for (const QString &delay : delays) {
        bool ok = false;
        const int ms = delay.trimmed().toInt(&ok);
        if (!ok || ms <= 0) {
            parsed.clear();
            qCWarning(lcZvxCloudManager) << "ZVX_RECONNECT_DELAYS is no list of positive numbers; the default applies.";
            break;
        }
        parsed << ms;
    }
    if (!parsed.isEmpty())
        reconnectDelays = parsed;
    userInformationRetryInitialMs = positiveEnv(env, "ZVX_USER_RETRY_INITIAL", 5000);
    probeTimeoutMs = positiveEnv(env, "ZVX_AUTH_PROBE_TIMEOUT", 10000);
    probeRetryMs = positiveEnv(env, "ZVX_AUTH_PROBE_RETRY", 5000);
    userInformationRetryTimer.setSingleShot(true);
    connect(&userInformationRetryTimer, &QTimer::timeout, this, [this] {
        if (auth && auth->isAuth())
            requestUserInformation();
    });

    qCDebug(lcZvxCloudManager).noquote() << "auth url:           " << legacyAuthUrl;
    qCDebug(lcZvxCloudManager).noquote() << "rest api url:       " << restApiUrl;
    qCDebug(lcZvxCloudManager).noquote() << "graphql query url:  " << graphQlUrl;
    qCDebug(lcZvxCloudManager).noquote() << "graphql socket url: " << graphQlSocketUrl;
}

CloudManagerPrivate::~CloudManagerPrivate() = default;

void CloudManagerPrivate::initNetworkAccess()
{
    networkAccessManager = new QNetworkAccessManager(this);
    networkAccessManager->setAutoDeleteReplies(true);
    // A server that accepts and never answers counts as unreachable; one
    // that trickles its answer is cut off at the deadline all the same.
    // A plain GET: a redirect of the token endpoint is followed, as long as
    // it does not lead from https to http, and the answer at its end counts.
    QNetworkRequest request = BoundedReply::request(QUrl(authUrl), probeTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = networkAccessManager->get(request);
    BoundedReply::bound(reply, kMaxProbeAnswerBytes, probeTimeoutMs);
    // Cutting a reply off discards what it had received: the bytes are
    // noted as they come.
    auto answered = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::readyRead, this, [answered] { *answered = true; });
    connect(reply, &QNetworkReply::finished, this, [this, reply, answered] {
        // Any answer, an error page included, shows that the server is there.
        if (*answered || reply->bytesAvailable() > 0 || BoundedReply::tooLarge(reply)
            || BoundedReply::unaskedEncoding(reply)) {
            if (!auth)
                init();
            return;
        }
        const QString limit = BoundedReply::limitReason(reply);
        qCWarning(lcZvxCloudManager).noquote()
            << QStringLiteral("Could not reach auth servers. Will retry in %1 ms. Reason:").arg(probeRetryMs)
            << (limit.isEmpty() ? reply->errorString() : limit);
        networkAccessManager->deleteLater();
        networkAccessManager = nullptr;
        QTimer::singleShot(probeRetryMs, this, &CloudManagerPrivate::initNetworkAccess);
        Q_EMIT q->authorizationError();
    });
}

void CloudManagerPrivate::init()
{
    auth = new (std::nothrow) OAuth2Authentication(legacyAuthUrl, authUrl, appId, networkAccessManager, this);
    restApi = auth ? new (std::nothrow) RestApi(restApiUrl, networkAccessManager, auth, this) : nullptr;
    graphQlSocketUrl.append(QStringLiteral("?header=%1&payload=%2"));
    graphQLApi = restApi ? new (std::nothrow) GraphQLApi(graphQlUrl, graphQlSocketUrl, networkAccessManager, auth, this)
                         : nullptr;
    if (!auth || !restApi || !graphQLApi)
        throw std::bad_alloc();

    connect(auth, &OAuth2Authentication::authenticationStateChanged, this, [this](bool authenticated) {
        if (authenticated) {
            userInformationFailures = 0;
            requestUserInformation();
        } else {
            ++userInformationGeneration;
            userInformationRetryTimer.stop();
            clearUserInformation();
        }
    });
    connect(this, &CloudManagerPrivate::userInformationChanged, graphQLApi, [this](const QVariantMap &information) {
        graphQLApi->updateSubscriptionVariables(
            {{QStringLiteral("xlcorg"), information.value(QStringLiteral("rorg")).toString()}});
        if (!information.isEmpty())
            graphQLApi->connect();
        else
            graphQLApi->disconnect();
    });
    connect(this, &CloudManagerPrivate::userInformationChanged, q,
            [this](const QVariantMap &information) { Q_EMIT q->authenticationStateChanged(!information.isEmpty()); });
    connect(auth, &OAuth2Authentication::authenticationStateChanged, auth, [this](bool) { storeRefreshToken(); });
    // A rotated refresh token is kept at once, so a restart does not bring
    // back one the issuer has already replaced.
    connect(auth, &OAuth2Authentication::refreshTokenChanged, this, &CloudManagerPrivate::storeRefreshToken);
    connect(graphQLApi, &AbstractWebSocketApi::connected, this, &CloudManagerPrivate::connected);
    connect(graphQLApi, &AbstractWebSocketApi::disconnected, this, &CloudManagerPrivate::disconnected);
    connect(this, &CloudManagerPrivate::connectedOrgChanged, this, &CloudManagerPrivate::storeConnectedOrg,
            Qt::DirectConnection);
    connect(auth, &OAuth2Authentication::accessTokenAboutToExpire, auth, [this] {
        qCDebug(lcZvxCloudManager) << "Refresh tokens, because they'll expire soon.";
        q->requestToken(q->refreshToken().token());
    }, Qt::DirectConnection);

    if (!storage) {
        qCCritical(lcZvxCloudManager)
            << "No storage object was initialized, which means there is no way to persist tokens or user info. "
               "Software might not function as expected, please notify support!";
        Q_EMIT initialized();
        return;
    }
    readStoredSignIn(auth->signInGeneration(), true);
}

void CloudManagerPrivate::readStoredSignIn(quint64 readIn, bool starting)
{
    // The stored sign-in belongs to the generation in which its reading
    // began: a code exchange or sign-out that comes before the store has
    // answered wins, and the old account is neither refreshed nor kept.
    storage->read(
        kRefreshTokenKey, this,
        [this, readIn, starting](const QVariant &value) {
            // The refresh starts once the stored organisation is known, so the
            // connection it leads to is compared with the right one.
            const QString refreshToken = QString::fromUtf8(value.toByteArray());
            const auto refresh = [this, refreshToken, readIn, starting] {
                if (auth->signInGeneration() == readIn) {
                    qCDebug(lcZvxCloudManager) << "Refresh token, because connected user org changed.";
                    auth->requestToken(refreshToken);
                } else if (!refreshToken.isEmpty()) {
                    qCInfo(lcZvxCloudManager)
                        << "The stored refresh token is not used: a newer sign-in or sign-out came first.";
                    // The store holds the newer one's token (none while its
                    // code exchange is on its way), so a restart does not
                    // bring the old account back either.
                    storeRefreshToken();
                }
                if (starting)
                    Q_EMIT initialized();
            };
            readStoredOrg(refresh);
        },
        [this, readIn, starting](const int &code) {
            if (!StorageProvider::mayHeal(code)) {
                if (starting) {
                    qCInfo(lcZvxCloudManager) << "No refresh token was read from storage, no user is logged in.";
                    Q_EMIT initialized();
                }
                return;
            }
            // The store could not open (no room, no access): the stored
            // sign-in is unknown, not absent. The start goes on signed out and reads it again
            // until the store opens, unless a sign-in or sign-out of its own
            // comes first.
            const auto retry = UnqliteStorage::fullRetryInterval();
            if (storeLines.admit("sign-in read", lcZvxCloudManager()))
                qCWarning(lcZvxCloudManager).noquote()
                    << QStringLiteral("The stored sign-in could not be read: %1. Reading it again in %2 ms")
                           .arg(StorageProvider::healingCause(code))
                           .arg(retry.count());
            RoomWait::after(this, int(retry.count()), [this, readIn] {
                if (auth->signInGeneration() == readIn)
                    readStoredSignIn(readIn, false);
            });
            if (starting)
                Q_EMIT initialized();
        });
}

void CloudManagerPrivate::readStoredOrg(const std::function<void()> &then)
{
    const quint64 told = orgTold;
    // What the store answers is older than what a connection told meanwhile.
    // A newer sign-in still compares its organisation with the stored one.
    const auto stale = [this, told] { return orgTold != told; };
    storage->read(
        kConnectedOrgKey, this,
        [this, stale, then](const QVariant &org) {
            if (!stale()) {
                connectedOrg = QString::fromUtf8(org.toByteArray());
                connectedOrgKnown = true;
            }
            if (then)
                then();
        },
        [this, stale, then](const int &code) {
            if (code == kNotFound) {
                qCWarning(lcZvxCloudManager)
                    << "No connected org id was read from storage. This might happen, if the previous execution "
                       "failed at a bad time. You may ignore this warning.";
                // None stored is known, also after a read that failed:
                // else the next connection counts as a change of
                // organisation.
                if (!stale()) {
                    connectedOrg.clear();
                    connectedOrgKnown = true;
                }
                if (then)
                    then();
                return;
            }
            if (!stale()) {
                // Not none: unknown. The next connection counts as a change
                // of organisation unless the organisation is read before it.
                connectedOrgKnown = false;
                const bool heals = StorageProvider::mayHeal(code);
                const auto retry = UnqliteStorage::fullRetryInterval();
                if (storeLines.admit("organisation read", lcZvxCloudManager()))
                    qCWarning(lcZvxCloudManager).noquote()
                        << QStringLiteral("The stored connected organisation could not be read: %1. It counts as "
                                          "unknown until %2")
                               .arg(StorageProvider::healingCause(code),
                                    heals ? QStringLiteral("it is read (again in %1 ms) or a connection tells it")
                                                .arg(retry.count())
                                          : QStringLiteral("a connection tells it"));
                if (heals && !std::exchange(orgReadDue, true)) {
                    RoomWait::after(this, int(retry.count()), [this] {
                        orgReadDue = false;
                        if (!connectedOrgKnown)
                            readStoredOrg({});
                    });
                }
            }
            if (then)
                then();
        });
}

void CloudManagerPrivate::storeRefreshToken()
{
    if (!storage)
        return;
    // The token as it is now: a sign-out stores the empty one, and a write
    // again after a failure takes the value of its own moment, so the store
    // never gets back a token that a later write replaced.
    storage->write(kRefreshTokenKey, auth->refreshToken().token().toUtf8(), this, [this](const int &code) {
        storeFailed("refresh token", code, &refreshTokenRetry, &CloudManagerPrivate::storeRefreshToken);
    });
}

void CloudManagerPrivate::storeConnectedOrg()
{
    if (!storage)
        return;
    storage->write(kConnectedOrgKey, connectedOrg, this, [this](const int &code) {
        storeFailed("connected organisation", code, &connectedOrgRetry, &CloudManagerPrivate::storeConnectedOrg);
    });
}

void CloudManagerPrivate::storeFailed(const char *what, int code, bool *retrying, void (CloudManagerPrivate::*again)())
{
    if (!StorageProvider::mayHeal(code)) {
        qCWarning(lcZvxCloudManager).noquote() << QStringLiteral("Could not store the %1, store error %2")
                                                      .arg(QLatin1String(what))
                                                      .arg(code);
        return;
    }
    // Lost, a restart would bring back the sign-in as it was before (or
    // none): written again once there may be room, one such write due at a
    // time.
    if (std::exchange(*retrying, true))
        return;
    const auto retry = UnqliteStorage::fullRetryInterval();
    if (storeLines.admit(what, lcZvxCloudManager()))
        qCWarning(lcZvxCloudManager).noquote()
            << QStringLiteral("Could not store the %1: %2; writing it again in %3 ms")
                   .arg(QLatin1String(what), StorageProvider::healingCause(code))
                   .arg(retry.count());
    RoomWait::after(this, int(retry.count()), [this, retrying, again] {
        *retrying = false;
        (this->*again)();
    });
}

void CloudManagerPrivate::scheduleUserInformationRetry()
{
    ++userInformationFailures;
    const qint64 delay = qint64(userInformationRetryInitialMs) << std::min(userInformationFailures - 1, 16);
    const int ms = int(std::min<qint64>(delay, kMaxUserInformationRetryMs));
    qCInfo(lcZvxCloudManager) << "Asking for the user information again in" << ms << "ms";
    userInformationRetryTimer.start(ms);
}

void CloudManagerPrivate::query(const GraphQLQuery &query, std::function<void(int, const QVariantMap &)> callback,
                                bool authorized)
{
    if (!graphQLApi) {
        qCDebug(lcZvxCloudManager) << "Skipping query, because webSocketManager is not ready yet.";
        callback(0, {});
        return;
    }
    // The GraphQL client answers an authorized query at once while the
    // realtime connection is down.
    graphQLApi->query(query, std::move(callback), authorized);
}

void CloudManagerPrivate::subscribe(const GraphQLQuery &query, std::function<void(const QVariantMap &)> callback)
{
    if (!graphQLApi) {
        qCDebug(lcZvxCloudManager) << "websocketmanager not initialized";
        return;
    }
    graphQLApi->subscribe(query, std::move(callback));
}

void CloudManagerPrivate::unsubscribe(const GraphQLQuery &query)
{
    if (graphQLApi)
        graphQLApi->removeSubscription(query);
}

void CloudManagerPrivate::requestUserInformation()
{
    qCDebug(lcZvxCloudManager) << "Requesting user information for authenticated account...";
    RestRequest request;
    request.method = GET;
    request.path = QStringLiteral("/user");
    request.authorized = true;
    const quint64 askedIn = userInformationGeneration;
    restApi->sendRequest(request, [this, askedIn](int code, const QVariantMap &data) {
        if (askedIn != userInformationGeneration) {
            qCInfo(lcZvxCloudManager) << "Dropped the user information asked for by an ended sign-in.";
            return;
        }
        if (code != 200) {
            qCWarning(lcZvxCloudManager)
                << "Failed requesting userdata for the current authentication. Request returned with status code" << code;
            if (auth->isAuth())
                scheduleUserInformationRetry();
            return;
        }
        userInformationFailures = 0;
        qCDebug(lcZvxCloudManager).noquote() << QStringLiteral("Received user data for %1, rorg: %2")
                                                    .arg(Logger::quoted(data.value(QStringLiteral("name")).toString()),
                                                         Logger::quoted(data.value(QStringLiteral("rorg")).toString()));
        userInformation = data;
        Q_EMIT userInformationChanged(userInformation);
    });
}

void CloudManagerPrivate::clearUserInformation()
{
    userInformation.clear();
    Q_EMIT userInformationChanged(userInformation);
}

void CloudManagerPrivate::sendRestRequest(const QString &path, const RestRequestMethod &method, const QVariantMap &body,
                                          std::function<void(int, const QVariantMap &)> callback)
{
    if (!restApi) {
        qCDebug(lcZvxCloudManager) << "RestApi is not initialized. This is likely a bug.";
        return;
    }
    RestRequest request;
    request.method = method;
    request.path = path;
    request.body = QJsonDocument(QJsonObject::fromVariantMap(body)).toJson(QJsonDocument::Compact);
    request.headers.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
    request.authorized = true;
    restApi->sendRequest(request, std::move(callback));
}

void CloudManagerPrivate::sendRestRequest(const QString &path, const QVariantMap &body,
                                          std::function<void(int, const QVariantMap &)> callback)
{
    sendRestRequest(path, POST, body, std::move(callback));
}

bool CloudManagerPrivate::authReady(const char *refusal) const
{
    if (auth)
        return true;
    qCDebug(lcZvxCloudManager).noquote() << QLatin1String(refusal) + QLatin1String(kNoNetworkHint);
    return false;
}

void CloudManagerPrivate::signOut()
{
    if (!authReady("Could not perform signout, auth has not been initialized."))
        return;
    auth->setTokens({{QStringLiteral("access_token"), QString()}, {QStringLiteral("refresh_token"), QString()}});
}

void CloudManagerPrivate::connected()
{
    const QString previousOrg = connectedOrg;
    // An organisation that could not be read may have been another one.
    const bool previousKnown = std::exchange(connectedOrgKnown, true);
    ++orgTold;
    if (auth)
        setConnectedOrg(userInformation.value(QStringLiteral("rorg")).toString());
    setConnected(true);
    const bool orgChanged = previousKnown ? !previousOrg.isEmpty() && previousOrg != connectedOrg
                                          : !connectedOrg.isEmpty();
    Q_EMIT q->establishedConnection(orgChanged);
    reconnectResetTimer.start();
    q->connected();
}

void CloudManagerPrivate::disconnected()
{
    // A failed opening ends here as well; only a connection that was up is
    // lost.
    const bool lost = realtimeConnected;
    setConnected(false);
    reconnectResetTimer.stop();
    if (auth && auth->isAuth())
        tryReconnectAfterTimeout();
    if (lost)
        q->disconnected();
}

void CloudManagerPrivate::resetReconnectTimeout()
{
    if (realtimeConnected)
        reconnectAttempts = 0;
}

int CloudManagerPrivate::reconnectTimeout() const
{
    return reconnectDelays.at(qBound(0, reconnectAttempts, int(reconnectDelays.size()) - 1));
}

void CloudManagerPrivate::tryReconnectAfterTimeout()
{
    const int delay = reconnectTimeout();
    qCDebug(lcZvxCloudManager) << "retrying websocket connection after:" << delay << "milliseconds";
    QTimer::singleShot(delay, graphQLApi, [this] {
        // Signed out meanwhile: the next sign-in opens the connection.
        if (auth->isAuth())
            QMetaObject::invokeMethod(graphQLApi, "connect");
    });
    ++reconnectAttempts;
}

void CloudManagerPrivate::setConnectedOrg(const QString &org)
{
    if (org == connectedOrg)
        return;
    connectedOrg = org;
    Q_EMIT connectedOrgChanged(connectedOrg);
}

void CloudManagerPrivate::setConnected(bool connected)
{
    if (connected == realtimeConnected)
        return;
    realtimeConnected = connected;
    Q_EMIT q->connectionChanged(connected);
}

CloudManager::CloudManager(QObject *parent, const QString &appId, StorageProvider *storage)
    : QObject(parent)
    , d_ptr(new CloudManagerPrivate(storage, appId, this, this))
{
    connect(d_ptr, &CloudManagerPrivate::initialized, this, &CloudManager::initalized);
}

CloudManager::CloudManager(QObject *parent, CloudManagerPrivate *d)
    : QObject(parent)
    , d_ptr(d)
{
    d_ptr->setParent(this);
    connect(d_ptr, &CloudManagerPrivate::initialized, this, &CloudManager::initalized);
}

CloudManager::~CloudManager() = default;

void CloudManager::start()
{
    d_ptr->initNetworkAccess();
}

void CloudManager::connected()
{
    qCDebug(lcZvxCloudManager) << "Unimplemented code.";
}

void CloudManager::disconnected()
{
    qCDebug(lcZvxCloudManager) << "Unimplemented code.";
}

bool CloudManager::isAuth() const
{
    if (!d_ptr->authReady("Authentication state was queried, but auth has not been initialized."))
        return false;
    return d_ptr->auth->isAuth();
}

bool CloudManager::isConnected() const
{
    return d_ptr->realtimeConnected;
}

JsonWebToken CloudManager::accessToken() const
{
    if (!d_ptr->authReady("Access token was requested, but auth has not been initialized."))
        return {};
    return d_ptr->auth->accessToken();
}

JsonWebToken CloudManager::refreshToken() const
{
    if (!d_ptr->authReady("Refresh token was requested, but auth has not been initialized."))
        return {};
    return d_ptr->auth->refreshToken();
}

void CloudManager::exchangeAuthorizationCode(const QString &codeVerifier, const QString &code, const QString &redirectUri)
{
    if (!d_ptr->auth) {
        // The user's sign-in fails: said, not only in a debug line. Any
        // local client may bring a code, so the line is bounded.
        if (d_ptr->storeLines.admit("code before auth", lcZvxCloudManager()))
            qCWarning(lcZvxCloudManager) << "A sign-in's code came before the connection to the cloud was set up "
                                            "(the start may still wait for its stores); it is dropped: sign in again.";
        return;
    }
    d_ptr->auth->exchangeAuthorizationCode(codeVerifier, code, redirectUri);
}

void CloudManager::requestToken(const QString &refreshToken)
{
    if (!d_ptr->authReady("Request token was requested, but auth has not been initialized."))
        return;
    d_ptr->auth->requestToken(refreshToken);
}

void CloudManager::setTokens(const QVariantMap &tokens)
{
    if (!d_ptr->authReady("Could not store tokens because auth has not been initialized."))
        return;
    d_ptr->auth->setTokens(tokens);
}

void CloudManager::signOut()
{
    d_ptr->signOut();
}
