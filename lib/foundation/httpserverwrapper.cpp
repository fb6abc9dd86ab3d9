#include "httpserverwrapper.h"

#include "logger.h"

#include <QDebug>
#include <QLoggingCategory>

HttpServerWrapper::HttpServerWrapper(QObject *parent)
    : QObject(parent)
    , m_server(new HttpServer(this))
    , m_workQueue(new HttpWorkQueue(this))
{
    // Costly answers are made only while the answers held leave room.
    HttpServer *server = m_server;
    m_workQueue->setOutputRoom([server] { return server->hasOutputRoom(); });
    connect(m_server, &HttpServer::outputRoomReturned, m_workQueue, &HttpWorkQueue::outputRoomReturned);
}

void HttpServerWrapper::addRoute(const QString &pathPrefix, Handler handler)
{
    m_routes.insert(pathPrefix, std::move(handler));
}

int HttpServerWrapper::listen(const QHostAddress &address, int port)
{
    if (port < 0 || port > 65535) {
        qWarning() << "Invalid HTTP port" << port;
        return 0;
    }
    const bool ok = m_server->listen(address, static_cast<quint16>(port),
                                     [this](HttpRequest *request, HttpResponse *response) {
                                         request->collectData();
                                         connect(request, &HttpRequest::end, this,
                                                 [this, request, response] { dispatch(request, response); });
                                     });
    return ok ? m_server->serverPort() : 0;
}

void HttpServerWrapper::dispatch(HttpRequest *request, HttpResponse *response)
{
    const QString path = request->url().path(QUrl::FullyDecoded);
    // Descending order: a prefix sorts before every longer text that begins
    // with it, so the first match is the longest registered prefix.
    for (auto it = m_routes.constEnd(); it != m_routes.constBegin();) {
        --it;
        if (path.startsWith(it.key())) {
            const Handler handler = it.value(); // the handler may replace its own route
            handler(request, response);
            return;
        }
    }
    // Any local client may ask for paths by the thousand.
    if (m_lines.admit("no route", *QLoggingCategory::defaultCategory()))
        qDebug().noquote() << "No route found for" << Logger::quoted(request->rawUrl(), 200);
    response->setStatusCode(404);
    response->end(QStringLiteral("No route for URL %1").arg(request->url().toString()).toUtf8());
}
