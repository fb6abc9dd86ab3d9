#include "oauth2authentication.h"
#include "oauth2authentication_p.h"

#include "cloudapikey.h"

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
#include <memory>

Q_LOGGING_CATEGORY(lcZvxOAuth, "oauth")

namespace {

const QString kAccessToken = QStringLiteral("access_token");
const QString kRefreshToken = QStringLiteral("refresh_token");
const QString kExpiresIn = QStringLiteral("expires_in");
const QString kOpenIdClientId = QStringLiteral("zvx");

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

QString indentedPayload(const JsonWebToken &token)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(token.payload())).toJson(QJsonDocument::Indented));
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
}

void OAuth2AuthenticationPrivate::requestToken(const QNetworkRequest &request, const QUrlQuery &query)
{
    Q_EMIT q->requestToken();
    qCInfo(lcZvxOAuth) << "Requesting access token from endpoint:" << request.url().toString();
    qCDebug(lcZvxOAuth) << "Requesting access token query data:" << loggableForm(query);

    QNetworkReply *reply = networkAccessManager->post(request, formBody(query));

    // Both handlers run for a failed reply; the body is read by the first.
    struct ReplyBody
    {
        bool read = false;
        QByteArray bytes;
    };
    auto body = std::make_shared<ReplyBody>();
    auto readBody = [reply, body]() -> QByteArray {
        if (!body->read) {
            body->bytes = reply->readAll();
            body->read = true;
        }
        return body->bytes;
    };

    connect(reply, &QNetworkReply::errorOccurred, this,
            [this, reply, readBody](QNetworkReply::NetworkError code) {
                const QByteArray bytes = readBody();
                const QString errorName =
                    QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code));
                qCCritical(lcZvxOAuth).noquote() << QStringLiteral("Failed access token request. Reason: %1(%2) Response Body: %3")
                                                        .arg(reply->errorString(), errorName, QString::fromUtf8(bytes));
                QVariantMap tokens{{kAccessToken, QString()},
                                   {kRefreshToken, refreshToken.token()},
                                   {kExpiresIn, 0}};
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                if (status == 400) {
                    qCCritical(lcZvxOAuth).noquote()
                        << QStringLiteral("Token refresh not allowed. [status=%1, url=%2] %3")
                               .arg(QString::number(status), reply->url().toString(), QString::fromUtf8(bytes));
                    tokens.insert(kRefreshToken, QString());
                }
                setTokens(tokens);
                Q_EMIT q->requestTokenError();
                if (!refreshToken.isEmpty())
                    scheduleTokenRetry();
            }, Qt::DirectConnection);

    connect(reply, &QNetworkReply::finished, this, [this, reply, readBody]() {
        const QByteArray bytes = readBody();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QString url = reply->url().toString();
        if (status != 200) {
            qCCritical(lcZvxOAuth).noquote() << QStringLiteral("Failed access token request. [status=%1, url=%2] %3")
                                                    .arg(QString::number(status), url, QString::fromUtf8(bytes));
            return;
        }
        if (bytes.isEmpty()) {
            qCCritical(lcZvxOAuth).noquote()
                << QStringLiteral("No bytes received from %1 when requesting access token. Check your network and try relogin.")
                       .arg(url);
            Q_EMIT q->requestTokenError();
            return;
        }
        failedRequests = 0;
        const QJsonObject object = QJsonDocument::fromJson(bytes).object();
        qCDebug(lcZvxOAuth).noquote() << "Token request received response:" << loggableResponse(object);
        qCInfo(lcZvxOAuth).noquote() << "Token refresh request received response:" << object.keys().join(QLatin1Char(','));

        QVariantMap tokens;
        if (object.contains(kAccessToken))
            tokens.insert(kAccessToken, object.value(kAccessToken).toString());
        if (object.contains(kRefreshToken)) {
            const JsonWebToken fresh(object.value(kRefreshToken).toString());
            qCDebug(lcZvxOAuth).noquote() << "Freshly received refresh_token payload:" << indentedPayload(fresh);
            tokens.insert(kRefreshToken, fresh.token());
        }
        if (object.contains(kExpiresIn))
            tokens.insert(kExpiresIn, object.value(kExpiresIn).toInt());
        setTokens(tokens);
    });
}

void OAuth2AuthenticationPrivate::setTokens(const QVariantMap &tokens)
{
    const bool wasAuth = q->isAuth();
    bool refreshTokenCleared = false;

    if (tokens.contains(kAccessToken)) {
        const QString access = tokens.value(kAccessToken).toString();
        if (accessToken != access)
            accessToken = JsonWebToken(access);
    }
    if (tokens.contains(kRefreshToken)) {
        const QString refresh = tokens.value(kRefreshToken).toString();
        if (refreshToken != refresh) {
            delete timerContext.data();
            timerContext = new QObject(this);
            refreshToken = JsonWebToken(refresh);
            refreshTokenCleared = refresh.isEmpty();
        }
    }
    if (tokens.contains(kExpiresIn)) {
        expiresIn = tokens.value(kExpiresIn).toInt();
        if (expiresIn > 0) {
            const int spread = static_cast<int>(QRandomGenerator::global()->bounded(30));
            const int lead = std::max(1, expiresIn - spread - 300);
            if (!timerContext)
                timerContext = new QObject(this);
            QTimer::singleShot(lead * 1000, timerContext.data(), [this] { Q_EMIT q->accessTokenAboutToExpire(); });
            QTimer::singleShot(expiresIn * 1000, timerContext.data(), [this] {
                qCWarning(lcZvxOAuth) << "Access token expired and will be cleared.";
                accessToken = JsonWebToken();
            });
        }
    }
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
    QTimer::singleShot(tokenRetryInterval(), this, [this] { q->requestToken(refreshToken.token()); });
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

JsonWebToken OAuth2Authentication::refreshToken() const
{
    return d->refreshToken;
}

static QNetworkRequest tokenRequest(const QUrl &url, bool withApiKey)
{
    QNetworkRequest request(url);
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
    qCDebug(lcZvxOAuth).noquote() << "Currently stored refresh token:" << token.fingerprint();
    qCDebug(lcZvxOAuth).noquote() << "Currently stored payload:" << indentedPayload(token);

    const QString issuer = issuerClaim.toString();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    query.addQueryItem(kRefreshToken, refreshToken);
    if (issuer.contains(QLatin1String("sso"))) {
        query.addQueryItem(QStringLiteral("client_id"), kOpenIdClientId);
        d->requestToken(tokenRequest(QUrl(issuer + QStringLiteral("/protocol/openid-connect/token")), false), query);
    } else {
        query.addQueryItem(QStringLiteral("client_id"), d->appId);
        d->requestToken(tokenRequest(QUrl(d->legacyAuthUrl), true), query);
    }
}

void OAuth2Authentication::setTokens(const QVariantMap &tokens)
{
    d->setTokens(tokens);
}
