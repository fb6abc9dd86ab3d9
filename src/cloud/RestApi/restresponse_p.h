#pragma once

#include "restrequest.h"

#include <QObject>
#include <QPointer>

class AbstractAuthentication;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class RestResponse;

class RestResponsePrivate : public QObject
{
    Q_OBJECT
public:
    RestResponsePrivate(const RestRequest &request, const QString &baseUrl, AbstractAuthentication *authentication,
                        QNetworkAccessManager *manager, RestResponse *q);

public Q_SLOTS:
    void tryRequest();
    void finished();

private:
    bool extendRequest(QNetworkRequest *request);
    QNetworkReply *sendRequest(RestRequestMethod method, QNetworkRequest request, const QByteArray &body);

public:
    RestRequest request;
    AbstractAuthentication *authentication;
    QNetworkAccessManager *manager;
    QString baseUrl;
    QByteArray body;
    int statusCode = 0;
    RestResponse *q;
};
