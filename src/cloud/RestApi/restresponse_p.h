/*
 * Holds the state of one cloud request together with the steps that send it and take in its reply;
 * the RestResponse that owns it reads the results straight from the public fields.
 */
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
    // False when nothing was sent; refusal then holds the local status.
    bool tryRequest();
    void finished();

private:
    // On false, refusal holds the status to report and the request must not be sent.
    bool extendRequest(QNetworkRequest *request, int *refusal);
    QNetworkReply *sendRequest(RestRequestMethod method, QNetworkRequest request, const QByteArray &body);

public:
    RestRequest request;
    AbstractAuthentication *authentication;
    QNetworkAccessManager *manager;
    QString baseUrl;
    QByteArray body;
    // Stays 0 until an answer or a local refusal sets it.
    int statusCode = 0;
    bool sent = false;
    RestResponse *q;
};
