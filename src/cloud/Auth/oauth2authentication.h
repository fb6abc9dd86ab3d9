#pragma once

#include "abstractauthentication.h"

#include <QVariantMap>

class QNetworkAccessManager;
class OAuth2AuthenticationPrivate;

// The connector's OAuth2 sign-in: exchanges the browser's authorization code
// (PKCE) for tokens, refreshes them before the access token expires and
// retries failed token requests with growing delays.
class OAuth2Authentication : public AbstractAuthentication
{
    Q_OBJECT
public:
    // legacyAuthUrl: token endpoint of the older issuer; authUrl: token
    // endpoint of the OpenID Connect server. The manager is not owned.
    OAuth2Authentication(const QString &legacyAuthUrl, const QString &authUrl, const QString &appId,
                         QNetworkAccessManager *manager, QObject *parent);
    ~OAuth2Authentication() override;

    JsonWebToken accessToken() const override;
    // True exactly while both an access token and a refresh token are held.
    bool isAuth() const override;
    JsonWebToken refreshToken() const;
    // The held access token is past the time of its refresh, and no refresh
    // has brought a new one yet.
    bool isRefreshDue() const;

    // Clears both tokens, then asks the OpenID Connect server for new ones.
    // Of overlapping exchanges the later one wins.
    void exchangeAuthorizationCode(const QString &codeVerifier, const QString &code, const QString &redirectUri);
    // Keys "access_token", "refresh_token", "expires_in", each optional. An
    // empty "refresh_token" ends the sign-in (a sign-out): the answers to its
    // token requests still on their way are dropped.
    void setTokens(const QVariantMap &tokens);
    // Raised by every sign-out and code exchange: work begun for one sign-in
    // checks it before it acts, so it never outlives a newer one.
    quint64 signInGeneration() const;

Q_SIGNALS:
    void accessTokenAboutToExpire();
    void requestToken();
    void requestTokenError();
    // The stored refresh token was replaced (rotated, set or cleared).
    void refreshTokenChanged();

public Q_SLOTS:
    void requestToken(QString refreshToken);

private:
    friend class OAuth2AuthenticationPrivate;
    OAuth2AuthenticationPrivate *d;
};
