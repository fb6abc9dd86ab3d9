// The simulator's token endpoints over a bare socket: the answers the HTTP
// server cannot give (a body cut short, trickled or far too large).
#include "cloudsimulator.h"
#include "gzipsample.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>

// Drains the whole queue, because one signal from the server can stand for several waiting
// connections. Each socket is moved from the server's ownership to the simulator's and deletes
// itself after disconnecting.
void CloudSimulator::acceptRaw()
{
    while (QTcpSocket *socket = m_raw->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleRaw(socket); });
    }
}

// Runs on each readyRead, so a request may arrive in pieces: the bytes so far are kept in the
// socket's "buffered" property, and the early returns below wait for the next call. Once the
// request is whole it is parsed, counted and answered according to rawAnswer, with tokenAnswer
// deciding the normal token answers.
void CloudSimulator::handleRaw(QTcpSocket *socket)
{
    // One request per connection: the head up to the blank line, then a body
    // of Content-Length bytes.
    QByteArray buffered = socket->property("buffered").toByteArray() + socket->readAll();
    socket->setProperty("buffered", buffered);
    // The limit covers head and body together; beyond it the connection is dropped without an
    // answer.
    if (buffered.size() > 65536) {
        socket->abort();
        return;
    }
    const int headEnd = buffered.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    // Splitting at the line feed leaves a carriage return on each line, which the trimmed() calls
    // below remove.
    const QList<QByteArray> lines = buffered.left(headEnd).split('\n');
    TokenRequest recorded;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QByteArray method = requestLine.value(0);
    recorded.path = QUrl(QString::fromLatin1(requestLine.value(1))).path();
    qsizetype length = 0;
    QByteArray acceptEncoding;
    for (const QByteArray &line : lines.mid(1)) {
        const int colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length")
            length = value.toLongLong();
        else if (name == "content-type")
            recorded.contentType = value;
        else if (name == "x-api-key")
            recorded.apiKey = value;
        else if (name == "accept-encoding")
            acceptEncoding = value;
    }
    // The 4 is the blank line's CR LF CR LF. With headEnd 100 and a length of 20, the request is
    // complete at 124 bytes. Without a Content-Length the length stays 0, so a GET is complete at
    // its blank line.
    if (buffered.size() < headEnd + 4 + length)
        return;
    recorded.body = buffered.mid(headEnd + 4, length);
    socket->setProperty("buffered", QByteArray());
    ++rawRequests;
    rawAcceptEncodings.append(acceptEncoding);
    if (rawAnswer == RawAnswer::Trickle) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50000\r\n\r\n{");
        // The timer belongs to the socket and ends with it. At 20 bytes a second the announced
        // 50000 would take over 40 minutes, so the client's own time limit decides when this ends.
        auto *drip = new QTimer(socket);
        connect(drip, &QTimer::timeout, socket, [socket] { socket->write(" "); });
        drip->start(50);
        return;
    }
    if (rawAnswer == RawAnswer::Oversized) {
        const QByteArray chunk(64 * 1024, ' ');
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 67108864\r\n\r\n{");
        // Written as the client takes it, so the sender's buffer stays small.
        auto sent = std::make_shared<qint64>(0);
        // Refills when less than 256 KiB waits to be sent, and stops after 1024 chunks of 64 KiB.
        // The count is shared because the lambda is copied into the connection and also called
        // once directly to start the flow.
        const auto more = [socket, chunk, sent] {
            if (socket->bytesToWrite() < 4 * chunk.size() && *sent < 67108864) {
                socket->write(chunk);
                *sent += chunk.size();
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
        return;
    }
    if (rawAnswer == RawAnswer::Compressed) {
        const QByteArray body = GzipSample::padded(QByteArrayLiteral("{\"data\":{}}"), rawGzipSize, rawGzipRatio);
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        // Closes only after the pending bytes are written, so the body still goes out whole.
        socket->disconnectFromHost();
        return;
    }
    if (method != "POST" || !recorded.path.contains(QLatin1String("/token"))) {
        const QByteArray body = method == "POST" ? QByteArrayLiteral("{\"data\":{}}") : QByteArrayLiteral("{\"error\":\"method_not_allowed\"}");
        socket->write((method == "POST" ? "HTTP/1.1 200 OK" : "HTTP/1.1 405 Method Not Allowed")
                      + QByteArray("\r\nContent-Type: application/json\r\nContent-Length: ") + QByteArray::number(body.size())
                      + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
        return;
    }
    // Only refreshes are cut; a code exchange in between gets its full answer and leaves the
    // counter alone.
    const bool cut = cutNextRefreshes > 0 && recorded.body.contains("grant_type=refresh_token");
    int status = 200;
    QByteArray body;
    // No answer is due now: the socket stays open and the client keeps waiting. A pending cut is
    // not used up by such a request.
    if (!tokenAnswer(recorded, &status, &body))
        return;
    if (cut) {
        --cutNextRefreshes;
        // The length announces the full body but half is sent: for 101 bytes the client gets 50.
        // The endpoint has already decided the request by then, while the client cannot read the
        // result.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(body.size() / 2));
        if (!hangCutAnswers)
            socket->disconnectFromHost();
        return;
    }
    socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
                  + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}
