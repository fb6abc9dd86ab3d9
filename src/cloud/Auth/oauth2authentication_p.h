#pragma once

#include "jsonwebtoken.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrlQuery>
#include <QVariantMap>

class OAuth2Authentication;
class QNetworkAccessManager;
class QNetworkRequest;

class OAuth2AuthenticationPrivate : public QObject
{
    Q_OBJECT
public:
    OAuth2AuthenticationPrivate(const QString &legacyAuthUrl, const QString &authUrl, const QString &appId,
                                QNetworkAccessManager *manager, OAuth2Authentication *q);

    void requestToken(const QNetworkRequest &request, const QUrlQuery &query);
    void setTokens(const QVariantMap &tokens);
    void scheduleTokenRetry();
    int tokenRetryInterval() const;
    // refused: the issuer answered 400, the sign-in is over.
    void tokenRequestFailed(bool refused);
    // The issuer claim of tokens the configured OpenID Connect server issues.
    QString configuredIssuer() const;
    // Seconds from a token response to the refresh ahead of expiry.
    static int refreshLeadSeconds(int expiresIn, int spread);

    int failedRequests = 0;
    int expiresIn = 0;
    JsonWebToken refreshToken;
    // Token timers are bound to it; replacing it cancels them.
    QPointer<QObject> timerContext;
    JsonWebToken accessToken;
    QString legacyAuthUrl;
    QString authUrl;
    QString appId;
    QNetworkAccessManager *networkAccessManager;
    OAuth2Authentication *q;
    int retryIntervalInitial;
    int retryIntervalGrowth;
    int retryMaxCount;
    int transferTimeoutMs;
};
