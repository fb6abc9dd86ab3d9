#include "httpclients.h"

#include "http/httpserver.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace HttpClients {

bool parseResponses(const QByteArray &stream, QList<Reply> *out)
{
    out->clear();
    qsizetype pos = 0;
    while (pos < stream.size()) {
        const qsizetype headEnd = stream.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            return false;
        const QList<QByteArray> lines = stream.mid(pos, headEnd - pos).split('\n');
        Reply reply;
        reply.status = lines.first().split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            reply.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = reply.headers.value("content-length", "0").toLongLong();
        if (stream.size() < headEnd + 4 + length)
            return false;
        reply.body = stream.mid(headEnd + 4, length);
        pos = headEnd + 4 + length;
        if (reply.status != 100)
            out->append(reply);
    }
    return true;
}

int loopbackClient(quint16 port, int receiveBuffer, bool blocking)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (descriptor < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0
        && errno != EINPROGRESS) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

QList<Reply> exchange(const QList<QByteArray> &chunks, int expected, bool *closed, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    QByteArray stream;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { stream += socket.readAll(); });
    for (const QByteArray &chunk : chunks) {
        socket.write(chunk);
        socket.flush();
        QTest::qWait(30); // separate packets
    }
    QList<Reply> replies;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        if (parseResponses(stream, &replies) && replies.size() >= expected && !closed)
            break;
        if (socket.state() == QAbstractSocket::UnconnectedState)
            break;
        QTest::qWait(10);
    }
    stream += socket.readAll();
    parseResponses(stream, &replies);
    if (closed) {
        (void)QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000);
        *closed = socket.state() == QAbstractSocket::UnconnectedState;
    }
    return replies;
}

QByteArray curl(const QStringList &args, int *exitCode)
{
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("--noproxy"),
                                                      QStringLiteral("*"), QStringLiteral("--max-time"),
                                                      QStringLiteral("10")}
                                              + args);
    if (!process.waitForStarted(5000))
        return {};
    // The server lives on this thread: keep the event loop turning.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 15000))
        return {};
    if (exitCode)
        *exitCode = process.exitCode();
    return process.readAllStandardOutput();
}

bool serverHasRead(const HttpServer &server, const QTcpSocket &client)
{
    for (const QTcpSocket *socket : server.findChildren<QTcpSocket *>()) {
        if (socket->peerPort() != client.localPort())
            continue;
        int unread = 0;
        return socket->bytesAvailable() == 0 && ::ioctl(int(socket->socketDescriptor()), FIONREAD, &unread) == 0
            && unread == 0;
    }
    return false;
}

} // namespace HttpClients
