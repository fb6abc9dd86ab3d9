#pragma once

#include "http/httpserver.h"
#include "http/httpworkqueue.h"
#include "logburst.h"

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
    HttpServer *server() const { return m_server; }
    // Where the routes make their costly answers, a few at a time.
    HttpWorkQueue *workQueue() const { return m_workQueue; }

private:
    void dispatch(HttpRequest *request, HttpResponse *response);

    HttpServer *m_server;
    HttpWorkQueue *m_workQueue;
    QMap<QString, Handler> m_routes;
    LogBurst m_lines;
};
