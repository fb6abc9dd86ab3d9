#pragma once

#include "jsonwebtoken.h"

#include <QObject>
#include <QVariantMap>

class CloudManagerPrivate;
class StorageProvider;

// The connector's single entry point to the cloud: probes the OpenID Connect
// server, restores the sign-in from the store "auth", fetches the signed-in
// user and reports the sign-in and connection state.
class CloudManager : public QObject
{
    Q_OBJECT
public:
    // storage: the key/value store "auth" (not owned, may be null).
    CloudManager(QObject *parent, const QString &appId, StorageProvider *storage);
    ~CloudManager() override;

    bool isAuth() const;
    bool isConnected() const;
    JsonWebToken accessToken() const;
    JsonWebToken refreshToken() const;

    // Returns at once; the outcome shows in the authentication state.
    void exchangeAuthorizationCode(const QString &codeVerifier, const QString &code, const QString &redirectUri);
    void requestToken(const QString &refreshToken);
    void setTokens(const QVariantMap &tokens);
    // Forgets the access token and the refresh token.
    void signOut();

public Q_SLOTS:
    virtual void start();
    virtual void connected();
    // Called when a realtime connection that was up is lost, not for a
    // failed opening.
    virtual void disconnected();

Q_SIGNALS:
    void connectionChanged(bool state);
    void establishedConnection(bool orgChanged);
    void authenticationStateChanged(bool state);
    void authorizationError();
    // Spelled so: the stored sign-in has been read and the manager is ready.
    void initalized();

protected:
    CloudManager(QObject *parent, CloudManagerPrivate *d);
    CloudManagerPrivate *const d_ptr;

private:
    friend class CloudManagerPrivate;
};
