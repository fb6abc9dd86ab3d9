#pragma once

#include "restrequest.h"

#include <QObject>
#include <QVariantMap>

#include <functional>

class AbstractAuthentication;
class QNetworkAccessManager;
class RestApiPrivate;

// Sends cloud requests relative to one base address and answers each with
// its HTTP status (0 without one) and the reply's top-level JSON object.
class RestApi : public QObject
{
    Q_OBJECT
public:
    using Callback = std::function<void(int code, const QVariantMap &data)>;

    // Neither the manager nor the authentication object is owned.
    RestApi(const QString &baseUrl, QNetworkAccessManager *manager, AbstractAuthentication *authentication,
            QObject *parent);
    ~RestApi() override;

    // The callback runs exactly once. A request that is not sent answers at
    // once: 401 without a signed-in user or access token, 0 for an address
    // that is not https (loopback excepted) or an unknown method.
    void sendRequest(const RestRequest &request, Callback callback);

private:
    RestApiPrivate *d;
};
