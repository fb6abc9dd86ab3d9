#pragma once

#include "httpserverwrapper.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVariantMap>

// The cloud's sign-in side on 127.0.0.1, over real HTTP: the OpenID Connect
// token endpoint (authorization code with PKCE, refresh), the older issuer's
// token endpoint and the login API's "/user".
//
//   <base>/sso/protocol/openid-connect/token   ZVXAUTH, and the issuer <base>/sso
//   <base>/legacy/token                         ZVXAUTHOLD
//   <base>/rest/user                            ZVXREST = <base>/rest
class CloudSimulator : public QObject
{
    Q_OBJECT
public:
    struct TokenRequest
    {
        QString path;
        QByteArray contentType;
        QByteArray apiKey;
        QByteArray body;
        QList<QPair<QString, QString>> fields; // in the order sent
        QString field(const QString &name) const;
    };

    static const QByteArray ApiKey;

    explicit CloudSimulator(QObject *parent = nullptr);

    // Port on 127.0.0.1 (any free one for 0); 0 on failure.
    int listen(int port = 0);
    QString baseUrl() const;
    // Points the cloud variables at this simulator.
    void exportEnvironment() const;

    // An authorization code as the authorize endpoint would have issued it
    // for a PKCE challenge (S256).
    void issueCode(const QString &code, const QString &codeChallenge, const QString &redirectUri);
    static QString challengeFor(const QString &verifier);
    // A token of three parts whose payload holds the claims.
    static QString makeToken(const QVariantMap &claims);

    QList<TokenRequest> tokenRequests;
    int userRequests = 0;
    int probes = 0;
    QString lastAccessToken;
    QString lastRefreshToken;
    // Refresh tokens the endpoints take: every one issued, and the ones a
    // test adds (tokens of the older issuer are opaque texts).
    QSet<QString> acceptedRefreshTokens;
    // The next refreshes are answered with failStatus.
    int failNextRefreshes = 0;
    int failStatus = 500;
    int expiresIn = 3600;
    QVariantMap user{{QStringLiteral("name"), QStringLiteral("Dr. Test")}, {QStringLiteral("rorg"), QStringLiteral("org-1")}};

private:
    void handleToken(HttpRequest *request, HttpResponse *response);
    void handleUser(HttpRequest *request, HttpResponse *response);
    void answerJson(HttpResponse *response, int status, const QVariantMap &body);
    QVariantMap issueTokens();

    struct Code
    {
        QString challenge;
        QString redirectUri;
    };
    HttpServerWrapper m_server;
    int m_port = 0;
    int m_tokenCounter = 0;
    QHash<QString, Code> m_codes;
};
