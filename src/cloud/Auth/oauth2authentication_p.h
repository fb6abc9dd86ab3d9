#pragma once

#include "jsonwebtoken.h"

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrlQuery>
#include <QVariantMap>

#include <functional>

class OAuth2Authentication;
class QNetworkAccessManager;
class QNetworkReply;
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
    static qint64 refreshLeadSeconds(qint64 expiresIn, int spread);
    // The access token's lifetime in seconds: "expires_in" when it is a
    // usable number, else what the token's "exp" claim leaves of it at
    // nowSecs, else a short default that gets a fresh token soon.
    static qint64 tokenLifetimeSeconds(const QVariant &expiresIn, const JsonWebToken &accessToken, qint64 nowSecs);
    // Replaces the refresh and expiry timers by ones for the access token
    // held now (none without one).
    void armTokenTimers(const QVariant &expiresIn);
    // Runs action on context once deadline has passed, in steps a QTimer
    // can take.
    void runAt(QObject *context, QDeadlineTimer deadline, std::function<void()> action);
    // Ends the current sign-in's requests: those in flight are aborted, its
    // retry is cancelled, and an answer still on its way is dropped.
    void beginGeneration();

    // Every token request belongs to the sign-in generation it was started
    // in; a sign-out and every code exchange start a new one.
    quint64 generation = 0;
    // Token requests of the current generation that have not finished yet.
    QList<QPointer<QNetworkReply>> pendingReplies;
    // The current generation's retry is bound to it; replacing it cancels it.
    QPointer<QObject> generationContext;

    int failedRequests = 0;
    // When the held access token is refreshed and when it expires.
    QDeadlineTimer refreshDue{QDeadlineTimer::Forever};
    QDeadlineTimer expiryDue{QDeadlineTimer::Forever};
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
    int deadlineMs;
};
