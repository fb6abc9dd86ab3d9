#pragma once

#include "http/httpserver.h"

#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>

// The loopback HTTP server: a table of routes keyed by path prefix. Each
// request goes, once its body is complete, to the route with the longest
// prefix of its decoded path.
class HttpServerWrapper : public QObject
{
    Q_OBJECT
public:
    // The handler must end the response, at once or later (then holding it
    // in a QPointer: it is gone when the client disconnects first).
    using Handler = std::function<void(HttpRequest *, HttpResponse *)>;

    explicit HttpServerWrapper(QObject *parent = nullptr);

    // Replaces a handler already registered under the same prefix.
    void addRoute(const QString &pathPrefix, Handler handler);
    // The port listened on (the one chosen when port is 0), 0 on failure.
    int listen(const QHostAddress &address, int port);

private:
    void dispatch(HttpRequest *request, HttpResponse *response);

    HttpServer *m_server;
    QMap<QString, Handler> m_routes;
};
