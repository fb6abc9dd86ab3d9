#pragma once

#include "restrequest.h"

#include <QObject>

class AbstractAuthentication;
class QNetworkAccessManager;
class RestResponsePrivate;

// One request in flight; sends at construction and emits finished() once
// the reply is complete.
class RestResponse : public QObject
{
    Q_OBJECT
public:
    RestResponse(const RestRequest &request, const QString &baseUrl, AbstractAuthentication *authentication,
                 QNetworkAccessManager *manager, QObject *parent);
    ~RestResponse() override;

    QByteArray body() const;
    int statusCode() const;

Q_SIGNALS:
    void finished();

private:
    friend class RestResponsePrivate;
    RestResponsePrivate *d;
};
