#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// A fixed underlying type: a caller's unknown method is a value to refuse,
// not undefined behaviour.
enum RestRequestMethod : int {
    GET = 1,
    POST = 2,
    PUT = 3,
    HEAD = 4,
    DELETE = 5,
    PATCH = 6,
    OPTIONS = 7,
};

// One cloud HTTP request. authorized chooses between the user's access token
// ("Authorization") and the cloud API key ("x-api-key").
struct RestRequest
{
    RestRequestMethod method = GET;
    QString path;
    QByteArray body;
    QMap<QString, QString> headers;
    bool authorized = true;
};
