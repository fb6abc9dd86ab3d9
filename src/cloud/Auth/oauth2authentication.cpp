#include "oauth2authentication.h"
#include "oauth2authentication_p.h"

#include "boundedreply.h"
#include "cloudapikey.h"
#include "cloudtls.h"
#include "logger.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

Q_LOGGING_CATEGORY(lcZvxOAuth, "oauth")

namespace {

const QString kAccessToken = QStringLiteral("access_token");
const QString kRefreshToken = QStringLiteral("refresh_token");
const QString kExpiresIn = QStringLiteral("expires_in");
const QString kOpenIdClientId = QStringLiteral("zvx");
const QString kTokenRoute = QStringLiteral("/protocol/openid-connect/token");
constexpr int kDefaultTokenTimeoutMs = 30000;
// A token answer is a few kilobytes; the whole request, answer included, has
// to be done within the deadline however slowly the bytes come.
constexpr qint64 kMaxTokenAnswerBytes = 256 * 1024;
constexpr int kDefaultTokenDeadlineMs = 60000;
// No issuer hands out access tokens for longer than a year; a larger
// "expires_in" is a broken answer, not a lifetime.
constexpr qint64 kMaxTokenLifetimeSeconds = 366LL * 24 * 3600;
// Without any usable lifetime: refreshed after half of it, soon enough for
// any real token.
constexpr qint64 kDefaultTokenLifetimeSeconds = 300;

int envInt(const QProcessEnvironment &env, const QString &name, const QString &fallback)
{
    return env.value(name, fallback).toInt();
}

// Form fields that must never reach the log.
bool isSecretField(const QString &name)
{
    return name == QLatin1String("code") || name == QLatin1String("code_verifier") || name == kRefreshToken
        || name == kAccessToken || name == QLatin1String("id_token");
}

// application/x-www-form-urlencoded: unlike QUrlQuery's text, '+' in a value
// is escaped, so a server never reads it as a blank.
QByteArray formBody(const QUrlQuery &query)
{
    QByteArray body;
    const auto items = query.queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        if (!body.isEmpty())
            body.append('&');
        body.append(QUrl::toPercentEncoding(item.first));
        body.append('=');
        body.append(QUrl::toPercentEncoding(item.second));
    }
    return body;
}

QString loggableForm(const QUrlQuery &query)
{
    QStringList parts;
    const auto items = query.queryItems(QUrl::FullyDecoded);
    for (const auto &item : items)
        parts << item.first + QLatin1Char('=')
                + (isSecretField(item.first) ? JsonWebToken::fingerprint(item.second) : item.second);
    return parts.join(QLatin1Char('&'));
}

QString loggableResponse(QJsonObject object)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (isSecretField(it.key()))
            it.value() = JsonWebToken::fingerprint(it.value().toString());
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// An error body is shown with any token members masked. Anything but a whole
// JSON object (a token answer cut short among them) is shown by its size only,
// since its tokens cannot be told from the rest.
QString loggableBody(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isObject())
        return loggableResponse(document.object());
    return QStringLiteral("<%1 bytes, no JSON object>").arg(bytes.size());
}

} // namespace

OAuth2AuthenticationPrivate::OAuth2AuthenticationPrivate(const QString &legacyAuthUrl, const QString &authUrl,
                                                         const QString &appId, QNetworkAccessManager *manager,
                                                         OAuth2Authentication *q)
    : QObject(q)
    , legacyAuthUrl(legacyAuthUrl)
    , authUrl(authUrl)
    , appId(appId)
    , networkAccessManager(manager)
    , q(q)
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    retryIntervalInitial =
        static_cast<int>(env.value(QStringLiteral("ZVX_OAUTH_RETRY_INTERVAL_INITIAL"), QStringLiteral("30")).toDouble());
    retryIntervalGrowth = envInt(env, QStringLiteral("ZVX_OAUTH_RETRY_INTERVAL_GROWTH"), QStringLiteral("4"));
    retryMaxCount = envInt(env, QStringLiteral("ZVX_OAUTH_RETRY_MAX_COUNT"), QStringLiteral("3"));
    transferTimeoutMs = envInt(env, QStringLiteral("ZVX_OAUTH_TRANSFER_TIMEOUT"), QString::number(kDefaultTokenTimeoutMs));
    if (transferTimeoutMs <= 0)
        transferTimeoutMs = kDefaultTokenTimeoutMs;
    deadlineMs = envInt(env, QStringLiteral("ZVX_OAUTH_DEADLINE"), QString::number(kDefaultTokenDeadlineMs));
    if (deadlineMs <= 0)
        deadlineMs = kDefaultTokenDeadlineMs;
    generationContext = new QObject(this);
    CloudTls::addConfiguredAuthorities();
}

void OAuth2AuthenticationPrivate::beginGeneration()
{
    ++generation;
    failedRequests = 0;
    delete generationContext.data();
    generationContext = new QObject(this);
    // An aborted reply finishes at once; its handler sees the old generation.
    const QList<QPointer<QNetworkReply>> replies = std::exchange(pendingReplies, {});
    for (const QPointer<QNetworkReply> &reply : replies) {
        if (reply)
            reply->abort();
    }
}

QString OAuth2AuthenticationPrivate::configuredIssuer() const
{
    return authUrl.endsWith(kTokenRoute) ? authUrl.chopped(kTokenRoute.size()) : QString();
}

qint64 OAuth2AuthenticationPrivate::refreshLeadSeconds(qint64 expiresIn, int spread)
{
    // A long-lived token is refreshed five minutes (less a spread) ahead;
    // a short-lived one at half its lifetime, never in a burst.
    if (expiresIn <= 330)
        return std::max<qint64>(1, expiresIn / 2);
    return std::max<qint64>(1, expiresIn - spread - 300);
}

qint64 OAuth2AuthenticationPrivate::tokenLifetimeSeconds(const QVariant &expiresIn, const JsonWebToken &accessToken,
                                                         qint64 nowSecs)
{
    const auto usable = [](double seconds) { return seconds >= 1 && seconds <= double(kMaxTokenLifetimeSeconds); };
    bool ok = false;
    const double given = expiresIn.isValid() ? expiresIn.toDouble(&ok) : 0;
    if (ok && usable(given))
        return qint64(given);
    const double exp = accessToken.claim(QStringLiteral("exp")).toDouble(&ok);
    if (ok && std::isfinite(exp) && usable(exp - double(nowSecs)))
        return qint64(exp) - nowSecs;
    return kDefaultTokenLifetimeSeconds;
}

void OAuth2AuthenticationPrivate::runAt(QObject *context, QDeadlineTimer deadline, std::function<void()> action)
{
    // A QTimer takes at most INT_MAX ms (about 24 days) and a coarse one may
    // fire a little early: longer or early waits are armed again.
    const qint64 remaining = std::max<qint64>(0, deadline.remainingTime());
    const int step = int(std::min<qint64>(remaining, std::numeric_limits<int>::max()));
    QTimer::singleShot(step, context, [this, context, deadline, action] {
        if (!deadline.hasExpired()) {
            runAt(context, deadline, action);
            return;
        }
        action();
    });
}

void OAuth2AuthenticationPrivate::armTokenTimers(const QVariant &expiresIn)
{
    // Each token replaces the timers of the one before, so a stale expiry
    // never clears a fresh token.
    delete timerContext.data();
    timerContext = new QObject(this);
    refreshDue = QDeadlineTimer(QDeadlineTimer::Forever);
    expiryDue = QDeadlineTimer(QDeadlineTimer::Forever);
    if (accessToken.isEmpty())
        return;
    const qint64 lifetime =
        tokenLifetimeSeconds(expiresIn, accessToken, QDateTime::currentSecsSinceEpoch());
    const int spread = static_cast<int>(QRandomGenerator::global()->bounded(30));
    refreshDue = QDeadlineTimer(refreshLeadSeconds(lifetime, spread) * 1000);
    expiryDue = QDeadlineTimer(lifetime * 1000);
    qCDebug(lcZvxOAuth) << "Access token lives" << lifetime << "s; refreshed in" << refreshDue.remainingTime() / 1000
                        << "s";
    runAt(timerContext, refreshDue, [this] { Q_EMIT q->accessTokenAboutToExpire(); });
    const QString armedFor = accessToken.token();
    runAt(timerContext, expiryDue, [this, armedFor] {
        if (accessToken != armedFor)
            return;
        qCWarning(lcZvxOAuth) << "Access token expired and will be cleared.";
        const bool wasAuth = q->isAuth();
        accessToken = JsonWebToken();
        if (wasAuth)
            Q_EMIT q->authenticationStateChanged(false);
    });
}

void OAuth2AuthenticationPrivate::requestToken(const QNetworkRequest &request, const QUrlQuery &query)
{
    Q_EMIT q->requestToken();
    qCInfo(lcZvxOAuth) << "Requesting access token from endpoint:" << request.url().toString();
    qCDebug(lcZvxOAuth) << "Requesting access token query data:" << loggableForm(query);

    if (!CloudTls::isAllowed(request.url())) {
        qCCritical(lcZvxOAuth).noquote() << "Refusing token request to" << request.url().toString()
                                         << "- https is required";
        QTimer::singleShot(0, generationContext, [this] { tokenRequestFailed(false); });
        return;
    }
    QNetworkRequest timed(request);
    timed.setTransferTimeout(transferTimeoutMs);
    QNetworkReply *reply = networkAccessManager->post(timed, formBody(query));
    BoundedReply::bound(reply, kMaxTokenAnswerBytes, deadlineMs);
    pendingReplies.append(reply);
    const quint64 startedIn = generation;

    // Only finished decides: a reply that fails after its status line (a body
    // cut by a time-out or a dropped connection) reports an error and then
    // finishes, and each request must end in exactly one outcome.
    connect(reply, &QNetworkReply::finished, this, [this, reply, startedIn]() {
        pendingReplies.removeIf([reply](const QPointer<QNetworkReply> &pending) { return pending == reply; });
        // Signed out or signed in anew since: no token, no signal, no retry.
        if (startedIn != generation) {
            qCInfo(lcZvxOAuth).noquote() << "Token request to" << reply->url().toString()
                                         << "belongs to an ended sign-in; its answer is dropped.";
            return;
        }
        const QByteArray bytes = reply->readAll();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QString url = reply->url().toString();
        if (reply->error() != QNetworkReply::NoError) {
            const QString errorName =
                QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error()));
            const QString limit = BoundedReply::limitReason(reply);
            qCCritical(lcZvxOAuth).noquote() << QStringLiteral("Failed access token request. Reason: %1(%2) Response Body: %3")
                                                    .arg(limit.isEmpty() ? reply->errorString() : limit, errorName,
                                                         loggableBody(bytes));
            if (status == 400) {
                qCCritical(lcZvxOAuth).noquote() << QStringLiteral("Token refresh not allowed. [status=%1, url=%2] %3")
                                                        .arg(QString::number(status), url, loggableBody(bytes));
            }
            tokenRequestFailed(status == 400);
            return;
        }
        if (status != 200) {
            qCCritical(lcZvxOAuth).noquote() << QStringLiteral("Failed access token request. [status=%1, url=%2] %3")
                                                    .arg(QString::number(status), url, loggableBody(bytes));
            tokenRequestFailed(false);
            return;
        }
        if (bytes.isEmpty()) {
            qCCritical(lcZvxOAuth).noquote()
                << QStringLiteral("No bytes received from %1 when requesting access token. Check your network and try relogin.")
                       .arg(url);
            tokenRequestFailed(false);
            return;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            qCCritical(lcZvxOAuth).noquote()
                << QStringLiteral("Token response from %1 is no JSON object (%2 bytes).").arg(url).arg(bytes.size());
            tokenRequestFailed(false);
            return;
        }
        failedRequests = 0;
        const QJsonObject object = document.object();
        qCDebug(lcZvxOAuth).noquote() << "Token request received response:" << loggableResponse(object);
        qCInfo(lcZvxOAuth).noquote() << "Token refresh request received response:" << object.keys().join(QLatin1Char(','));

        QVariantMap tokens;
        if (object.contains(kAccessToken))
            tokens.insert(kAccessToken, object.value(kAccessToken).toString());
        if (object.contains(kRefreshToken)) {
            const JsonWebToken fresh(object.value(kRefreshToken).toString());
            tokens.insert(kRefreshToken, fresh.token());
        }
        if (object.contains(kExpiresIn))
            tokens.insert(kExpiresIn, object.value(kExpiresIn).toVariant());
        setTokens(tokens);
    });
}

void OAuth2AuthenticationPrivate::tokenRequestFailed(bool refused)
{
    if (refused) {
        // The issuer no longer takes the refresh token: signed out for good.
        setTokens({{kAccessToken, QString()}, {kRefreshToken, QString()}, {kExpiresIn, 0}});
    }
    // Otherwise the tokens stay: a still-valid access token keeps working
    // until its own expiry, and the refresh is only retried.
    Q_EMIT q->requestTokenError();
    if (!refreshToken.isEmpty())
        scheduleTokenRetry();
}

void OAuth2AuthenticationPrivate::setTokens(const QVariantMap &tokens)
{
    // Clearing the refresh token ends the sign-in, whatever was held: an
    // answer to one of its requests must not bring it back.
    if (tokens.contains(kRefreshToken) && tokens.value(kRefreshToken).toString().isEmpty())
        beginGeneration();
    const bool wasAuth = q->isAuth();
    bool refreshTokenCleared = false;
    bool refreshTokenReplaced = false;

    bool accessTokenSet = false;
    if (tokens.contains(kAccessToken)) {
        const QString access = tokens.value(kAccessToken).toString();
        if (accessToken != access)
            accessToken = JsonWebToken(access);
        accessTokenSet = true;
    }
    if (tokens.contains(kRefreshToken)) {
        const QString refresh = tokens.value(kRefreshToken).toString();
        if (refreshToken != refresh) {
            refreshToken = JsonWebToken(refresh);
            refreshTokenCleared = refresh.isEmpty();
            refreshTokenReplaced = true;
        }
    }
    // Both timers always belong to the access token in hand, whatever the
    // answer said (or left out) about its lifetime.
    if (accessTokenSet || tokens.contains(kExpiresIn) || refreshTokenCleared)
        armTokenTimers(tokens.value(kExpiresIn));
    if (refreshTokenReplaced)
        Q_EMIT q->refreshTokenChanged();
    if (q->isAuth() != wasAuth || refreshTokenCleared)
        Q_EMIT q->authenticationStateChanged(q->isAuth());
}

int OAuth2AuthenticationPrivate::tokenRetryInterval() const
{
    const double factor = std::pow(double(retryIntervalGrowth), double(std::min(retryMaxCount, failedRequests)));
    return static_cast<int>(factor * retryIntervalInitial * 1000.0);
}

void OAuth2AuthenticationPrivate::scheduleTokenRetry()
{
    QTimer::singleShot(tokenRetryInterval(), generationContext, [this] { q->requestToken(refreshToken.token()); });
    ++failedRequests;
}

OAuth2Authentication::OAuth2Authentication(const QString &legacyAuthUrl, const QString &authUrl, const QString &appId,
                                           QNetworkAccessManager *manager, QObject *parent)
    : AbstractAuthentication(parent)
    , d(new OAuth2AuthenticationPrivate(legacyAuthUrl, authUrl, appId, manager, this))
{
}

OAuth2Authentication::~OAuth2Authentication() = default;

JsonWebToken OAuth2Authentication::accessToken() const
{
    return d->accessToken;
}

bool OAuth2Authentication::isAuth() const
{
    return !d->accessToken.isEmpty() && !d->refreshToken.isEmpty();
}

bool OAuth2Authentication::isRefreshDue() const
{
    return !d->accessToken.isEmpty() && d->refreshDue.hasExpired();
}

JsonWebToken OAuth2Authentication::refreshToken() const
{
    return d->refreshToken;
}

quint64 OAuth2Authentication::signInGeneration() const
{
    return d->generation;
}

static QNetworkRequest tokenRequest(const QUrl &url, bool withApiKey)
{
    // No redirect: the form carries secrets for this endpoint only.
    QNetworkRequest request = BoundedReply::request(url, kDefaultTokenTimeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (withApiKey) {
        const QByteArray key = CloudApiKey::value();
        if (!key.isEmpty())
            request.setRawHeader(QByteArrayLiteral("x-api-key"), key);
    }
    return request;
}

void OAuth2Authentication::exchangeAuthorizationCode(const QString &codeVerifier, const QString &code,
                                                     const QString &redirectUri)
{
    if (d->appId.isEmpty())
        return;
    d->setTokens({{kAccessToken, QString()}, {kRefreshToken, QString()}, {kExpiresIn, QString()}});

    QUrlQuery query;
    query.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("authorization_code"));
    query.addQueryItem(QStringLiteral("redirect_uri"), redirectUri);
    query.addQueryItem(QStringLiteral("code"), code);
    query.addQueryItem(QStringLiteral("client_id"), kOpenIdClientId);
    query.addQueryItem(QStringLiteral("code_verifier"), codeVerifier);
    d->requestToken(tokenRequest(QUrl(d->authUrl), true), query);
}

void OAuth2Authentication::requestToken(QString refreshToken)
{
    if (d->appId.isEmpty() || refreshToken.isEmpty())
        return;
    const JsonWebToken token(refreshToken);
    if (d->refreshToken != token)
        d->setTokens({{kAccessToken, QString()}, {kRefreshToken, refreshToken}, {kExpiresIn, 0}});

    const QVariant issuerClaim = token.claim(QStringLiteral("iss"));
    if (!issuerClaim.isValid())
        qCInfo(lcZvxOAuth) << "No issuer information in stored refresh token. Will assume old format.";
    // Its fingerprint only: the claims name the user and the session.
    qCDebug(lcZvxOAuth).noquote() << "Currently stored refresh token:" << token.fingerprint();

    // Only configured endpoints: the claim chooses between them, it never
    // becomes an address.
    const QString issuer = issuerClaim.toString();
    const QString configuredIssuer = d->configuredIssuer();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    query.addQueryItem(kRefreshToken, refreshToken);
    if (!configuredIssuer.isEmpty() && issuer == configuredIssuer) {
        query.addQueryItem(QStringLiteral("client_id"), kOpenIdClientId);
        d->requestToken(tokenRequest(QUrl(d->authUrl), false), query);
    } else {
        query.addQueryItem(QStringLiteral("client_id"), d->appId);
        d->requestToken(tokenRequest(QUrl(d->legacyAuthUrl), true), query);
    }
}

void OAuth2Authentication::setTokens(const QVariantMap &tokens)
{
    d->setTokens(tokens);
}
