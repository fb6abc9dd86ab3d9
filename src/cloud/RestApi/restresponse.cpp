/*
 * Carries out one cloud request. The RestResponse constructor runs tryRequest(), which checks the
 * address, adds the credential and the caller's headers, and hands the request to the network
 * manager. A refusal on the way leaves sent false and a local status in statusCode, and no signal
 * follows. Otherwise finished() later stores body and status and emits the public signal, after
 * which the accessors hold the answer.
 */
#include "restresponse.h"
#include "restresponse_p.h"

#include "abstractauthentication.h"
#include "boundedreply.h"
#include "cloudapikey.h"
#include "cloudtls.h"
#include "logger.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

Q_LOGGING_CATEGORY(lcZvxRestResponse, "zvx.rest")

namespace {
// Qt applies this limit to time without progress. It is longer than the default deadline of 120000
// ms, so it matters only when a longer deadline is configured.
constexpr int kTransferTimeoutMs = 300000;
// Cloud answers are small JSON documents; the whole exchange, upload and
// answer, must end within the deadline (ZVX_CLOUD_REQUEST_DEADLINE, ms).
constexpr qint64 kMaxAnswerBytes = 16 * 1024 * 1024;
constexpr int kDefaultDeadlineMs = 120000;
// Enough of an answer to see what it is.
constexpr int kLoggedAnswerChars = 4000;

// Read anew for each request. A missing, non-numeric, zero or negative value gives the default;
// "5000" gives five seconds.
int requestDeadlineMs()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("ZVX_CLOUD_REQUEST_DEADLINE", &ok);
    return ok && value > 0 ? value : kDefaultDeadlineMs;
}
} // namespace

RestResponsePrivate::RestResponsePrivate(const RestRequest &request, const QString &baseUrl,
                                         AbstractAuthentication *authentication, QNetworkAccessManager *manager,
                                         RestResponse *q)
    : QObject(q)
    , request(request)
    , authentication(authentication)
    , manager(manager)
    , baseUrl(baseUrl)
    , q(q)
{
}

bool RestResponsePrivate::tryRequest()
{
    // Base and path are joined as plain text with no slash added between them; an empty path
    // leaves the base address as it is.
    const QUrl url(baseUrl + request.path, QUrl::TolerantMode);
    if (!CloudTls::isAllowed(url)) {
        qCWarning(lcZvxRestResponse).noquote()
            << "Refusing cloud request to" << url.toString(QUrl::RemoveQuery) << "- https is required";
        statusCode = 0;
        return false;
    }
    QNetworkRequest networkRequest(url);
    if (!extendRequest(&networkRequest, &statusCode))
        return false;
    // These follow the credential, so an entry of the same name replaces what extendRequest() set.
    for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it)
        networkRequest.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    QNetworkReply *reply = sendRequest(request.method, networkRequest, request.body);
    if (!reply) {
        qCWarning(lcZvxRestResponse) << "Refusing cloud request with unknown method" << int(request.method);
        statusCode = 0;
        return false;
    }
    BoundedReply::bound(reply, kMaxAnswerBytes, requestDeadlineMs());
    connect(reply, &QNetworkReply::finished, this, &RestResponsePrivate::finished);
    // Set only after every refusal has been ruled out: RestApi waits for finished() when this is
    // true and answers at once when it is not.
    sent = true;
    return true;
}

// Adds the one credential the request asks for. RestApi has already asked isAuth(), but the access
// token itself may still be empty, and that case ends here with 401.
bool RestResponsePrivate::extendRequest(QNetworkRequest *networkRequest, int *refusal)
{
    if (request.authorized) {
        const JsonWebToken token = authentication ? authentication->accessToken() : JsonWebToken();
        if (token.isEmpty()) {
            qCDebug(lcZvxRestResponse) << "missing auth or token for adapt the header of the request";
            *refusal = 401;
            return false;
        }
        networkRequest->setRawHeader(QByteArrayLiteral("Authorization"), token.token().toLatin1());
        return true;
    }
    networkRequest->setRawHeader(QByteArrayLiteral("x-api-key"), CloudApiKey::value());
    return true;
}

// Takes the request by value, so the settings made here stay out of the caller's copy. The body is
// passed on for POST, PUT, PATCH and OPTIONS; for GET, HEAD and DELETE it is ignored.
QNetworkReply *RestResponsePrivate::sendRequest(RestRequestMethod method, QNetworkRequest networkRequest,
                                                const QByteArray &body)
{
    networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // A redirect is not followed: its 3xx status becomes the answer, and the token or API key is
    // not carried on to another address.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setTransferTimeout(kTransferTimeoutMs);
    BoundedReply::askIdentity(&networkRequest);
    qCDebug(lcZvxRestResponse).noquote() << "Sent cloud request:" << QString::fromUtf8(body);
    switch (method) {
    case GET:
        return manager->get(networkRequest);
    case POST:
    case PUT: {
        // The known header replaces a raw one of any letter case.
        const auto raw = networkRequest.rawHeaderList();
        // Setting a null value removes the header. GraphQLApi, for one, passes its own lower-case
        // content-type.
        for (const QByteArray &name : raw) {
            if (name.compare("content-type", Qt::CaseInsensitive) == 0)
                networkRequest.setRawHeader(name, QByteArray());
        }
        networkRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        return method == POST ? manager->post(networkRequest, body) : manager->put(networkRequest, body);
    }
    case HEAD:
        return manager->head(networkRequest);
    case DELETE:
        return manager->deleteResource(networkRequest);
    case PATCH:
        return manager->sendCustomRequest(networkRequest, QByteArrayLiteral("PATCH"), body);
    case OPTIONS:
        return manager->sendCustomRequest(networkRequest, QByteArrayLiteral("OPTIONS"), body);
    }
    // Reached for a value outside the enum; tryRequest() turns the null reply into a refusal.
    return nullptr;
}

void RestResponsePrivate::finished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    body = reply->readAll();
    statusCode = BoundedReply::httpStatus(reply);
    // Qt numbers connection and proxy errors below ContentAccessDenied (201) and errors drawn from
    // an HTTP answer from there on. A 404 gives ContentNotFoundError (203) and keeps its status
    // and body, while RemoteHostClosedError (2) ends as status 0 with an empty body.
    const QNetworkReply::NetworkError error = reply->error();
    // An answer cut off on the way (connection lost, time-out, a bound hit)
    // may carry the status of its first line: it was never whole, so it is
    // no answer at all.
    if (error != QNetworkReply::NoError && (error < QNetworkReply::ContentAccessDenied || !BoundedReply::limitReason(reply).isEmpty())) {
        statusCode = 0;
        body.clear();
    }
    if (error != QNetworkReply::NoError) {
        const QString limit = BoundedReply::limitReason(reply);
        qCWarning(lcZvxRestResponse).noquote() << "Cloud request failed:" << (limit.isEmpty() ? reply->errorString() : limit);
    } else
        qCDebug(lcZvxRestResponse).noquote() << "Received cloud response:" << Logger::quoted(body, kLoggedAnswerChars);
    // Comes last because receivers read body and status while handling it.
    Q_EMIT q->finished();
}

RestResponse::RestResponse(const RestRequest &request, const QString &baseUrl, AbstractAuthentication *authentication,
                           QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , d(new RestResponsePrivate(request, baseUrl, authentication, manager, this))
{
    d->tryRequest();
}

RestResponse::~RestResponse() = default;

QByteArray RestResponse::body() const
{
    return d->body;
}

int RestResponse::statusCode() const
{
    return d->statusCode;
}

bool RestResponse::wasSent() const
{
    return d->sent;
}
