/*
 * Serves canned HTTPS answers on the loopback interface and records what clients asked for.
 * start() loads the certificate and key and binds a port, and it has to succeed before baseUrl()
 * is of use. Each accepted connection becomes a TLS socket whose incoming data goes to
 * onReadyRead(), which collects the request, logs it, picks an answer and writes it. The answer
 * lists and the per-key counters of answers already used are shared between setResponses() and
 * onReadyRead().
 */
#include "updateserver.h"

#include <QFile>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

UpdateServer::UpdateServer(Certificate certificate, QObject *parent)
    : QTcpServer(parent)
    , m_certificate(certificate)
{
}

QString UpdateServer::tlsDir()
{
    return qEnvironmentVariable("ZVX_TEST_TLS_DIR");
}

bool UpdateServer::start()
{
    const QString base = m_certificate == Certificate::Trusted ? QStringLiteral("server") : QStringLiteral("untrusted");
    QFile cert(tlsDir() + QLatin1Char('/') + base + QStringLiteral(".pem"));
    QFile key(tlsDir() + QLatin1Char('/') + base + QStringLiteral(".key"));
    // With no directory set the paths would point at the file system root, so that case is refused
    // before either file is opened.
    if (tlsDir().isEmpty() || !cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return false;
    m_localCertificate = QSslCertificate(&cert, QSsl::Pem);
    // The key has to be an elliptic-curve one; another kind gives a null key and start() returns
    // false.
    m_key = QSslKey(&key, QSsl::Ec, QSsl::Pem);
    if (m_localCertificate.isNull() || m_key.isNull())
        return false;
    // No port is given, so the system picks a free one, which baseUrl() then reads back.
    return listen(QHostAddress::LocalHost);
}

QString UpdateServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(serverPort());
}

void UpdateServer::setResponses(const QString &path, const QList<Response> &responses)
{
    m_responses.insert(path, responses);
    // Forgetting the count makes a replaced list start again at its first answer.
    m_served.remove(path);
}

int UpdateServer::requestCount(const QString &path) const
{
    int count = 0;
    for (const QString &target : m_requests) {
        // The query is ignored here, so "/a?x=1" and "/a" both count for "/a". Requests answered
        // with 404 count too.
        if (QUrl(target).path() == path)
            ++count;
    }
    return count;
}

UpdateServer::Response UpdateServer::answer(int status, const QByteArray &body)
{
    Response response;
    response.status = status;
    response.body = body;
    return response;
}

UpdateServer::Response UpdateServer::json(const QByteArray &body)
{
    Response response;
    response.body = body;
    response.contentType = "application/json";
    return response;
}

void UpdateServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Certificate and key have to be in place before the handshake starts below.
    socket->setLocalCertificate(m_localCertificate);
    socket->setPrivateKey(m_key);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    // A client that refuses our certificate just goes away.
    connect(socket, &QSslSocket::errorOccurred, socket, [socket] { socket->close(); socket->deleteLater(); });
    socket->startServerEncryption();
}

namespace {
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}
} // namespace

void UpdateServer::onReadyRead(QSslSocket *socket)
{
    // A request may arrive in several pieces, so the unfinished part is kept on the socket until
    // the blank line that ends the headers shows up.
    QByteArray buffer = socket->property("request").toByteArray() + socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        socket->setProperty("request", buffer);
        return;
    }
    socket->setProperty("request", QByteArray());
    const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
    const QString target = requestLine.size() == 3 ? QString::fromLatin1(requestLine.at(1)) : QString();
    m_requests << target;
    QByteArray acceptEncoding;
    for (const QByteArray &line : buffer.left(end).split('\n')) {
        // The prefix is 16 characters long, hence mid(16); trimming also drops the "\r" left by
        // splitting at "\n".
        if (line.toLower().startsWith("accept-encoding:"))
            acceptEncoding = line.mid(16).trimmed();
    }
    // Appended even when the header is absent, so that index i here matches index i in m_requests.
    m_acceptEncodings << acceptEncoding;
    const QString path = QUrl(target).path();

    Response response;
    // All paths that fall back to "*" share one counter. A path set to an empty list still counts
    // as known and gets 404, not the "*" answers.
    const QString key = m_responses.contains(path) ? path : QStringLiteral("*");
    const QList<Response> answers = m_responses.value(key);
    if (requestLine.value(0) != "GET" || answers.isEmpty()) {
        response.status = 404;
    } else {
        const int served = m_served.value(key);
        // With two answers, successive requests get index 0, 1, 1 and so on.
        response = answers.at(qMin<qsizetype>(served, answers.size() - 1));
        m_served[key] = served + 1;
    }
    // The request is already logged and its answer used up; the socket stays open in silence.
    if (response.stall == Response::BeforeAnswer)
        return;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    if (!response.location.isEmpty())
        head += "Location: " + response.location + "\r\n";
    if (!response.contentEncoding.isEmpty())
        head += "Content-Encoding: " + response.contentEncoding + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (response.stall == Response::Trickle) {
        // Never idle long enough for a transfer time-out.
        socket->write(head);
        auto *timer = new QTimer(socket);
        // The counter lives in the lambda, which is why it is mutable. A 3-byte body goes out on
        // ticks 1 to 3 and the connection closes on tick 4.
        connect(timer, &QTimer::timeout, socket, [socket, timer, body = response.body, sent = qsizetype(0)]() mutable {
            if (sent >= body.size()) {
                timer->stop();
                socket->disconnectFromHost();
                return;
            }
            socket->write(body.mid(sent++, 1));
        });
        timer->start(TrickleIntervalMs);
        return;
    }
    if (response.stall == Response::MidBody) {
        // Content-Length announced the full size, so the client keeps waiting: of 5 bytes it gets
        // 2.
        socket->write(head + response.body.left(response.body.size() / 2));
        return;
    }
    socket->write(head + response.body);
    // Closes only after the pending data has been written.
    socket->disconnectFromHost();
}
