/*
 * Turns each request into one callback, with a RestResponse object carrying the exchange from
 * sending to answer. A request that cannot be sent is answered before sendRequest() returns, the
 * others once their response emits finished().
 */
#include "restapi.h"

#include "abstractauthentication.h"
#include "cloudtls.h"
#include "restresponse.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcZvxRestApi, "zvx.rest.api")

class RestApiPrivate : public QObject
{
public:
    RestApiPrivate(const QString &baseUrl, QNetworkAccessManager *manager, AbstractAuthentication *authentication,
                   RestApi *q)
        : QObject(q)
        , manager(manager)
        , authentication(authentication)
        , baseUrl(baseUrl)
        , q(q)
    {
    }

    QNetworkAccessManager *manager;
    AbstractAuthentication *authentication;
    QString baseUrl;
    RestApi *q;
};

RestApi::RestApi(const QString &baseUrl, QNetworkAccessManager *manager, AbstractAuthentication *authentication,
                 QObject *parent)
    : QObject(parent)
    , d(new RestApiPrivate(baseUrl, manager, authentication, this))
{
    CloudTls::addConfiguredAuthorities();
}

RestApi::~RestApi() = default;

void RestApi::sendRequest(const RestRequest &request, Callback callback)
{
    if (request.authorized && !d->authentication->isAuth()) {
        qCDebug(lcZvxRestApi) << "rest can not be send because no authentification";
        callback(401, {});
        return;
    }
    auto *response = new RestResponse(request, d->baseUrl, d->authentication, d->manager, this);
    if (!response->wasSent()) {
        // Answered here, so that every callback runs exactly once.
        const int status = response->statusCode();
        delete response;
        callback(status, {});
        return;
    }
    // A body that is no JSON object, such as an array or an HTML page, gives an empty map beside
    // the real status. The response is still emitting its signal when this runs, so it is deleted
    // later from the event loop.
    connect(response, &RestResponse::finished, this, [response, callback]() {
        callback(response->statusCode(), QJsonDocument::fromJson(response->body()).object().toVariantMap());
        response->deleteLater();
    });
}
