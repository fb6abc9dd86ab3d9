/*
 * Plays the cloud servers for tests on loopback ports: token issuer, user data, GraphQL over HTTP,
 * a realtime socket and a raw TCP port. A test calls listen(), then exportEnvironment() so that
 * clients find the addresses, and steers the answers through public switches and counters. Token
 * and GraphQL requests are recorded before they are judged, so refused ones can be inspected too.
 * Token and user answers can be held back and released later, which lets a test choose the order
 * in which they arrive.
 */
#include "cloudsimulator.h"

#include "graphqlvalidator.h"
#include "realtimesimulator.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QUrlQuery>

#include <utility>

const QByteArray CloudSimulator::ApiKey = QByteArrayLiteral("tst-0123456789abcdefghijklmnop");

QString CloudSimulator::TokenRequest::field(const QString &name) const
{
    // The first field of that name wins. A missing field and an empty one both give an empty text.
    for (const auto &f : fields) {
        if (f.first == name)
            return f.second;
    }
    return {};
}

CloudSimulator::CloudSimulator(QObject *parent)
    : QObject(parent)
{
    // Both issuers share one handler, which tells them apart by the path: refreshing under
    // /legacy/ needs the API key.
    m_server.addRoute(QStringLiteral("/sso/"), [this](HttpRequest *rq, HttpResponse *rs) { handleToken(rq, rs); });
    m_server.addRoute(QStringLiteral("/legacy/"), [this](HttpRequest *rq, HttpResponse *rs) { handleToken(rq, rs); });
    m_server.addRoute(QStringLiteral("/rest/user"), [this](HttpRequest *rq, HttpResponse *rs) { handleUser(rq, rs); });
    m_server.addRoute(QStringLiteral("/graphql"), [this](HttpRequest *rq, HttpResponse *rs) { handleGraphQl(rq, rs); });
    // The shared validator is preferred, and one of our own is made only when there is none.
    // Without an available validator the pointer stays null and GraphQL documents are accepted
    // unchecked.
    if (GraphQLValidator::available()) {
        m_validator = GraphQLValidator::shared();
        if (!m_validator) {
            m_ownValidator = std::make_unique<GraphQLValidator>();
            m_validator = m_ownValidator.get();
        }
    }
    m_realtime = new RealtimeSimulator(m_validator, this);
    m_raw = new QTcpServer(this);
    connect(m_raw, &QTcpServer::newConnection, this, &CloudSimulator::acceptRaw);
}

CloudSimulator::~CloudSimulator()
{
    // Deleted by hand although it is a child: the QObject base would delete it only after the
    // members are gone, among them the validator it was given.
    delete m_realtime;
    m_realtime = nullptr;
}

QStringList CloudSimulator::invalidDocuments() const
{
    // Documents refused over HTTP come first, then those of the realtime socket, whatever order
    // they arrived in.
    return m_invalidHttpDocuments + m_realtime->invalidDocuments;
}

int CloudSimulator::listen(int port)
{
    // All three listeners must work, otherwise the port is not above 0 and the caller knows that
    // the start failed. The raw server asks for port 0, which lets the system pick a free one.
    m_port = m_server.listen(QHostAddress::LocalHost, port);
    if (m_port > 0 && m_realtime->listen() <= 0)
        m_port = 0;
    if (m_port > 0 && !m_raw->listen(QHostAddress::LocalHost, 0))
        m_port = 0;
    // Warm the validator up: node's start must not fall into a client's
    // time-out later, since the check blocks this thread.
    if (m_validator && m_validate && !m_validator->validate(QStringLiteral("query { __typename }"), {}).isEmpty())
        qWarning("graphql validator does not work");
    return m_port;
}

QString CloudSimulator::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString CloudSimulator::rawBaseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_raw->serverPort());
}

void CloudSimulator::exportEnvironment() const
{
    // Call this after listen(), since the addresses contain ports that are known only then.
    // Clients started later inherit these variables.
    qputenv("ZVXAUTH", (baseUrl() + QStringLiteral("/sso/protocol/openid-connect/token")).toUtf8());
    qputenv("ZVXAUTHOLD", (baseUrl() + QStringLiteral("/legacy/token")).toUtf8());
    qputenv("ZVXREST", (baseUrl() + QStringLiteral("/rest")).toUtf8());
    qputenv("ZVXAPIKEY", ApiKey);
    qputenv("ZVXGRAPHQL", (baseUrl() + QStringLiteral("/graphql")).toUtf8());
    qputenv("ZVXGRAPHQLSOCKET", m_realtime->url().toUtf8());
}

void CloudSimulator::issueCode(const QString &code, const QString &codeChallenge, const QString &redirectUri)
{
    m_codes.insert(code, {codeChallenge, redirectUri});
}

QString CloudSimulator::challengeFor(const QString &verifier)
{
    // The S256 method of PKCE: the SHA-256 of the verifier in URL-safe base64 without padding, so
    // 32 bytes become 43 characters.
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString CloudSimulator::makeToken(const QVariantMap &claims)
{
    const auto part = [](const QByteArray &bytes) {
        return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray payload = QJsonDocument(QJsonObject::fromVariantMap(claims)).toJson(QJsonDocument::Compact);
    // Has the three parts of a JWT, but the last is just an encoded word and no real signature. A
    // client can read the claims; checking the signature would fail.
    return QString::fromLatin1(part(R"({"alg":"RS256","typ":"JWT"})") + '.' + part(payload) + '.' + part("signature"));
}

QVariantMap CloudSimulator::issueTokens(const QString &keepRefreshToken)
{
    // The counter goes into the "jti" claim, so two tokens issued within the same second still
    // differ.
    ++m_tokenCounter;
    const QVariantMap claims{{QStringLiteral("iss"), baseUrl() + QStringLiteral("/sso")},
                             {QStringLiteral("sub"), QStringLiteral("user-1")},
                             {QStringLiteral("jti"), QStringLiteral("t%1").arg(m_tokenCounter)}};
    QVariantMap accessClaims = claims;
    accessClaims.insert(QStringLiteral("typ"), QStringLiteral("Bearer"));
    // Zero leaves the "exp" claim out, and a negative value makes a token that is already expired:
    // -60 gives an expiry one minute ago.
    if (accessTokenExpSeconds != 0)
        accessClaims.insert(QStringLiteral("exp"), QDateTime::currentSecsSinceEpoch() + accessTokenExpSeconds);
    QVariantMap refreshClaims = claims;
    refreshClaims.insert(QStringLiteral("typ"), QStringLiteral("Refresh"));
    if (refreshTokenPadding > 0)
        refreshClaims.insert(QStringLiteral("pad"), QString(refreshTokenPadding, QLatin1Char('p')));
    lastAccessToken = makeToken(accessClaims);
    // An empty argument means a new refresh token; otherwise the given one is handed out again, as
    // a server without rotation does.
    lastRefreshToken = keepRefreshToken.isEmpty() ? makeToken(refreshClaims) : keepRefreshToken;
    // Tokens are only added here, so after a rotation the older refresh token is still accepted
    // unless the test takes it out.
    acceptedRefreshTokens.insert(lastRefreshToken);
    QVariantMap answer{{QStringLiteral("access_token"), lastAccessToken},
                       {QStringLiteral("refresh_token"), lastRefreshToken},
                       {QStringLiteral("token_type"), QStringLiteral("Bearer")}};
    // Left out of the answer when unset, and independent of the token's own "exp" claim, so a test
    // can let the two disagree. The value keeps its type, be it number or text.
    if (expiresIn.isValid())
        answer.insert(QStringLiteral("expires_in"), expiresIn);
    return answer;
}

void CloudSimulator::answerJson(HttpResponse *response, int status, const QVariantMap &body)
{
    response->setStatusCode(status);
    response->addHeader("Content-Type", "application/json");
    response->end(QJsonDocument(QJsonObject::fromVariantMap(body)).toJson(QJsonDocument::Compact));
}

void CloudSimulator::handleToken(HttpRequest *request, HttpResponse *response)
{
    if (request->method() != "POST") {
        // The reachability probe: any answer with bytes will do.
        ++probes;
        if (probeAnswer == ProbeAnswer::Hang)
            return; // held open until the client gives up
        if (probeAnswer == ProbeAnswer::Empty) {
            response->setStatusCode(200);
            response->end();
            return;
        }
        // The new address carries "moved" in its query, so the request that follows the redirect
        // gets the plain answer below and not another redirect.
        if (probeAnswer == ProbeAnswer::Redirect && !request->url().query().contains(QLatin1String("moved"))) {
            response->setStatusCode(302);
            response->addHeader("Location", request->url().path().toUtf8() + "?moved=1");
            response->end();
            return;
        }
        answerJson(response, 405, {{QStringLiteral("error"), QStringLiteral("method_not_allowed")}});
        return;
    }
    TokenRequest recorded;
    recorded.path = request->url().path();
    recorded.contentType = request->header("content-type");
    recorded.apiKey = request->header("x-api-key");
    recorded.body = request->collectedData();
    int status = 200;
    QByteArray body;
    // The answer is worked out before any holding: codes are used up and tokens issued when the
    // request arrives, not when its answer is released.
    if (!tokenAnswer(recorded, &status, &body))
        return; // held open until the client gives up
    if (holdTokenAnswers) {
        // Held through a QPointer, because the client may give up and the response may be gone
        // before the release.
        m_held.append({QPointer<HttpResponse>(response), recorded, status, body});
        return;
    }
    response->setStatusCode(status);
    response->addHeader("Content-Type", "application/json");
    response->end(body);
}

QList<CloudSimulator::TokenRequest> CloudSimulator::heldTokenRequests() const
{
    QList<TokenRequest> requests;
    for (const HeldAnswer &held : m_held)
        requests << held.request;
    return requests;
}

bool CloudSimulator::releaseTokenAnswer(int index)
{
    if (index < 0 || index >= m_held.size())
        return false;
    // Later entries move down: once index 0 is released, the former index 1 is the new 0. The
    // entry is removed even when its response is gone and the result is false.
    const HeldAnswer held = m_held.takeAt(index);
    if (!held.response)
        return false;
    held.response->setStatusCode(held.status);
    held.response->addHeader("Content-Type", "application/json");
    held.response->end(held.body);
    return true;
}

bool CloudSimulator::tokenAnswer(TokenRequest &recorded, int *status, QByteArray *body)
{
    // Fills in the answer and returns true, meaning "send it", so that each case below can return
    // it directly. False from tokenAnswer() means that no answer is sent at all.
    const auto json = [status, body](int code, const QVariantMap &map) {
        *status = code;
        *body = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
        return true;
    };
    // Form decoding: '+' is a blank, everything else percent-encoded.
    QByteArray form = recorded.body;
    // Must happen before the percent-decoding, as QUrlQuery leaves '+' alone and a real plus
    // arrives as %2B: "a+b%2Bc" becomes "a b+c". The other way round the real plus would be lost
    // too.
    form.replace('+', ' ');
    const auto items = QUrlQuery(QString::fromLatin1(form)).queryItems(QUrl::FullyDecoded);
    for (const auto &item : items)
        recorded.fields.append(item);
    tokenRequests.append(recorded);

    if (recorded.contentType != "application/x-www-form-urlencoded")
        return json(400, {{QStringLiteral("error"), QStringLiteral("invalid_request")}});
    const QString grant = recorded.field(QStringLiteral("grant_type"));
    if (grant == QLatin1String("authorization_code")) {
        // Taken out, not looked up: a code works once, and a failed attempt uses it up as well. An
        // unknown code yields an entry with an empty challenge, which the next test refuses.
        const auto code = m_codes.take(recorded.field(QStringLiteral("code")));
        const bool valid = !code.challenge.isEmpty() && recorded.apiKey == ApiKey
            && recorded.field(QStringLiteral("client_id")) == QLatin1String("zvx")
            && recorded.field(QStringLiteral("redirect_uri")) == code.redirectUri
            && challengeFor(recorded.field(QStringLiteral("code_verifier"))) == code.challenge;
        if (!valid)
            return json(400, {{QStringLiteral("error"), QStringLiteral("invalid_grant")}});
        return json(200, issueTokens());
    }
    if (grant == QLatin1String("refresh_token")) {
        // Comes before the token is looked at, so the refresh token stays accepted and a later
        // attempt can succeed. A hanging attempt counts as one of the failures too.
        if (failNextRefreshes > 0) {
            --failNextRefreshes;
            if (hangFailedRefreshes)
                return false;
            *status = failStatus;
            *body = failBody;
            return true;
        }
        // The older issuer wants the API key; the OpenID Connect server does not.
        const bool legacy = recorded.path.startsWith(QLatin1String("/legacy/"));
        const QString given = recorded.field(QStringLiteral("refresh_token"));
        // The key must be present exactly when the path is the older one: /legacy/ without it is
        // refused, and so is /sso/ with it.
        if (acceptedRefreshTokens.contains(given) && (recorded.apiKey == ApiKey) == legacy)
            return json(200, issueTokens(rotateRefreshTokens ? QString() : given));
    }
    return json(400, {{QStringLiteral("error"), QStringLiteral("invalid_grant")}});
}

void CloudSimulator::handleUser(HttpRequest *request, HttpResponse *response)
{
    ++userRequests;
    int status = 200;
    QVariantMap body = user;
    const QByteArray authorization = request->header("authorization");
    // Normally only the newest access token is known, compared as the bare header value without a
    // "Bearer" prefix; an empty one never matches. With foreign tokens allowed, any header that is
    // not empty will do.
    const bool known = userAcceptsForeignTokens ? !authorization.isEmpty()
                                                : !lastAccessToken.isEmpty() && authorization == lastAccessToken.toLatin1();
    // Planned failures come first, so even a request with a good token gets 503 until the counter
    // reaches zero.
    if (failUserRequests > 0) {
        --failUserRequests;
        status = 503;
        body = {{QStringLiteral("message"), QStringLiteral("try later")}};
    } else if (request->method() != "GET" || !known) {
        status = 401;
        body = {{QStringLiteral("message"), QStringLiteral("Unauthorized")}};
    }
    if (holdUserAnswers) {
        // Status and body are fixed now: a token issued while the answer is held does not change
        // it. The empty TokenRequest only fills its place in the shared struct.
        m_heldUser.append({QPointer<HttpResponse>(response), TokenRequest(), status,
                           QJsonDocument(QJsonObject::fromVariantMap(body)).toJson(QJsonDocument::Compact)});
        return;
    }
    answerJson(response, status, body);
}

int CloudSimulator::releaseUserAnswers()
{
    int released = 0;
    // The list is emptied before the first answer goes out, so requests held from then on land in
    // a fresh list and do not disturb the loop.
    for (const HeldAnswer &held : std::exchange(m_heldUser, {})) {
        if (!held.response)
            continue;
        held.response->setStatusCode(held.status);
        held.response->addHeader("Content-Type", "application/json");
        held.response->end(held.body);
        ++released;
    }
    return released;
}

void CloudSimulator::handleGraphQl(HttpRequest *request, HttpResponse *response)
{
    GraphQLRequest recorded;
    recorded.authorization = request->header("authorization");
    recorded.apiKey = request->header("x-api-key");
    recorded.charset = request->header("charset");
    recorded.contentType = request->header("content-type");
    recorded.body = request->collectedData();
    // A body that is not a JSON object gives an empty query and no variables; the request is
    // recorded all the same.
    const QJsonObject body = QJsonDocument::fromJson(recorded.body).object();
    recorded.query = body.value(QLatin1String("query")).toString();
    recorded.variables = body.value(QLatin1String("variables")).toObject().toVariantMap();
    graphQlRequests.append(recorded);

    QStringList errors;
    if (request->method() != "POST" || recorded.contentType != "application/json")
        errors << QStringLiteral("not a JSON POST");
    if (m_validator && m_validate)
        errors << m_validator->validate(recorded.query, recorded.variables);
    // Comes before graphQlHang, so an invalid document is answered with 400 even when valid ones
    // are left hanging. The text is kept for invalidDocuments(), where a test finds it even if the
    // client hides the error.
    if (!errors.isEmpty()) {
        m_invalidHttpDocuments << recorded.query + QStringLiteral(": ") + errors.join(QStringLiteral("; "));
        QVariantList list;
        for (const QString &error : std::as_const(errors))
            list << QVariantMap{{QStringLiteral("message"), error}};
        answerJson(response, 400, {{QStringLiteral("errors"), list}});
        return;
    }
    if (graphQlHang)
        return; // held open until the client gives up
    int status = 200;
    // The handler may change the status through the pointer; if it does not, its answer goes out
    // with 200. Without a handler the answer is an empty "data" object.
    const QVariantMap answer = graphQlHandler ? graphQlHandler(recorded, &status)
                                              : QVariantMap{{QStringLiteral("data"), QVariantMap()}};
    answerJson(response, status, answer);
}
