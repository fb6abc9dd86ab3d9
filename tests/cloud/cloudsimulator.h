#pragma once

#include "httpserverwrapper.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class GraphQLValidator;
class QTcpServer;
class QTcpSocket;
class RealtimeSimulator;

// The cloud's sign-in side on 127.0.0.1, over real HTTP: the OpenID Connect
// token endpoint (authorization code with PKCE, refresh), the older issuer's
// token endpoint and the login API's "/user".
//
//   <base>/sso/protocol/openid-connect/token   ZVXAUTH, and the issuer <base>/sso
//   <base>/legacy/token                         ZVXAUTHOLD
//   <base>/rest/user                            ZVXREST = <base>/rest
//   <base>/graphql                              ZVXGRAPHQL (queries and mutations)
//   realtime->url()                             ZVXGRAPHQLSOCKET (subscriptions)
//
// Every GraphQL document it receives, over HTTP or as a subscription start,
// is validated by graphql-js against tests/cloud/schema.graphql; the
// complaints collect in invalidDocuments() for the test to check.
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

    struct GraphQLRequest
    {
        QByteArray authorization;
        QByteArray apiKey;
        QByteArray charset;
        QByteArray contentType;
        QByteArray body;
        QString query;
        QVariantMap variables;
    };
    // Answers a GraphQL request: the body, status in *status (200 unless set).
    using GraphQLHandler = std::function<QVariantMap(const GraphQLRequest &request, int *status)>;

    static const QByteArray ApiKey;

    explicit CloudSimulator(QObject *parent = nullptr);
    ~CloudSimulator() override;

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

    // How the token endpoint answers the reachability probe (a GET).
    // Redirect: 302 without body to the same endpoint, which then answers
    // with a body.
    enum class ProbeAnswer { Body, Empty, Hang, Redirect };
    ProbeAnswer probeAnswer = ProbeAnswer::Body;
    // The next "/user" requests are answered 503.
    int failUserRequests = 0;
    // While set, "/user" answers wait until the test releases them; they are
    // decided when the request comes.
    bool holdUserAnswers = false;
    int heldUserAnswers() const { return int(m_heldUser.size()); }
    // Sends the held answers in the order their requests came; returns how
    // many clients still waited for theirs.
    int releaseUserAnswers();
    // "/user" takes any bearer, not only the last token issued here: for
    // sign-ins at another token endpoint (the OpenID Connect peer).
    bool userAcceptsForeignTokens = false;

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
    // With failStatus 200: the body of those answers (empty, or no object).
    QByteArray failBody = QByteArrayLiteral("{\"error\":\"try_again\"}");
    // Those refreshes get no answer at all.
    bool hangFailedRefreshes = false;
    // While set, the answers of the token endpoint (to a POST) wait until
    // the test releases them; they are decided when the request comes.
    bool holdTokenAnswers = false;
    // The requests whose answers are held and not released, in the order
    // they came.
    QList<TokenRequest> heldTokenRequests() const;
    // Sends the held answer at that position and forgets it; false when its
    // client has gone meanwhile (nothing is sent then).
    bool releaseTokenAnswer(int index = 0);
    // False: a refresh hands back the refresh token it was given.
    bool rotateRefreshTokens = true;
    // "expires_in" of token answers; an invalid QVariant leaves it out.
    QVariant expiresIn = 3600;
    // Seconds from issue to the access token's "exp" claim; 0: no claim.
    qint64 accessTokenExpSeconds = 0;
    // A claim of that many characters in the refresh tokens issued from now
    // on: a token that takes room in the store that keeps it.
    int refreshTokenPadding = 0;

    // The same token endpoints spoken over a bare socket, for answers the
    // HTTP server cannot give: <rawBaseUrl>/legacy/token and
    // <rawBaseUrl>/sso/protocol/openid-connect/token.
    QString rawBaseUrl() const;
    // The next refreshes there are answered 200 with a Content-Length longer
    // than the half body that follows; then the connection is closed, or held
    // open (hangCutAnswers) until the client gives up.
    int cutNextRefreshes = 0;
    bool hangCutAnswers = false;
    // How the bare socket answers every request (a GET there is the probe;
    // a path outside the token endpoints gets {"data":{}}):
    //   Normal     the whole answer at once
    //   Trickle    200 with a long Content-Length, then a byte every 50 ms
    //   Oversized  200 announcing and sending far more than any cloud answer
    //   Compressed 200 with {"data":{}} padded to rawGzipSize bytes of text
    //              that gzip shrinks about rawGzipRatio to one, sent gzip-
    //              compressed whatever the request asked for
    enum class RawAnswer { Normal, Trickle, Oversized, Compressed };
    RawAnswer rawAnswer = RawAnswer::Normal;
    int rawGzipRatio = 15;
    qsizetype rawGzipSize = 1024 * 1024;
    int rawRequests = 0;
    // The Accept-Encoding of every request there, in order.
    QList<QByteArray> rawAcceptEncodings;
    QList<GraphQLRequest> graphQlRequests;
    GraphQLHandler graphQlHandler;
    // Requests to "/graphql" are held without an answer while set.
    bool graphQlHang = false;
    RealtimeSimulator *realtime() const { return m_realtime; }
    GraphQLValidator *validator() const { return m_validator; }
    // Schema complaints about documents received over HTTP and realtime.
    QStringList invalidDocuments() const;
    // Off for benchmarks: graphql-js would dominate the timing.
    void setValidation(bool on) { m_validate = on; }

    QVariantMap user{{QStringLiteral("name"), QStringLiteral("Dr. Test")}, {QStringLiteral("rorg"), QStringLiteral("org-1")}};

private:
    void handleToken(HttpRequest *request, HttpResponse *response);
    // The token endpoint's answer to a recorded request: false when it holds
    // the request without answer.
    bool tokenAnswer(TokenRequest &recorded, int *status, QByteArray *body);
    void acceptRaw();
    void handleRaw(QTcpSocket *socket);
    void handleUser(HttpRequest *request, HttpResponse *response);
    void handleGraphQl(HttpRequest *request, HttpResponse *response);
    void answerJson(HttpResponse *response, int status, const QVariantMap &body);
    QVariantMap issueTokens(const QString &keepRefreshToken = QString());

    struct HeldAnswer
    {
        QPointer<HttpResponse> response;
        TokenRequest request;
        int status = 200;
        QByteArray body;
    };
    QList<HeldAnswer> m_held;
    QList<HeldAnswer> m_heldUser;
    struct Code
    {
        QString challenge;
        QString redirectUri;
    };
    HttpServerWrapper m_server;
    QTcpServer *m_raw = nullptr;
    int m_port = 0;
    int m_tokenCounter = 0;
    QHash<QString, Code> m_codes;
    std::unique_ptr<GraphQLValidator> m_ownValidator;
    GraphQLValidator *m_validator = nullptr;
    RealtimeSimulator *m_realtime = nullptr;
    QStringList m_invalidHttpDocuments;
    bool m_validate = true;
};
