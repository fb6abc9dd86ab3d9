#pragma once

#include "restrequest.h"

#include <QObject>

class AbstractAuthentication;
class QNetworkAccessManager;
class RestResponsePrivate;

// One request in flight; sends at construction and emits finished() once
// the reply is complete. A request that cannot be sent never finishes:
// wasSent() is false at once.
class RestResponse : public QObject
{
    Q_OBJECT
public:
    RestResponse(const RestRequest &request, const QString &baseUrl, AbstractAuthentication *authentication,
                 QNetworkAccessManager *manager, QObject *parent);
    ~RestResponse() override;

    QByteArray body() const;
    // The HTTP status; for a request that was not sent, the local one
    // (401 without access token, 0 for a refused address or method).
    int statusCode() const;
    bool wasSent() const;

Q_SIGNALS:
    void finished();

private:
    friend class RestResponsePrivate;
    RestResponsePrivate *d;
};
