#pragma once

#include "platform/localsocketaddress.h"
#include "testprocess.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QLocalSocket>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

// Clients of the imaging software's local socket, writing frames the way the
// imaging software does. The event loop keeps running while they write, so
// a server in the same thread reads along.
namespace LumoSoftSender {

// "M;<bytes>;<json>;\n", the size counted in bytes.
inline QByteArray frame(const QByteArray &json)
{
    return "M;" + QByteArray::number(json.size()) + ';' + json + ";\n";
}

// A blocking client socket connected to the server, usable from any thread;
// connecting to a full backlog and each write into a full buffer wait at most
// waitSecs. -1 when it cannot connect.
inline int connectedDescriptor(const QString &serverName, int waitSecs = 5)
{
    const QByteArray path = QFile::encodeName(Platform::localServerAddress(serverName));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    const timeval deadline{waitSecs, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof(deadline));
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// A client as the imaging software opens one per frame: it connects, writes
// and closes without giving the caller's event loop a turn, so a server in
// the same thread finds it waiting with its bytes. False when a step fails.
inline bool writeAndClose(const QString &serverName, const QByteArray &bytes)
{
    const int descriptor = connectedDescriptor(serverName);
    if (descriptor < 0)
        return false;
    bool written = true;
    for (qsizetype done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(descriptor, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        done += n > 0 ? n : 0;
    }
    ::close(descriptor);
    return written;
}

// One write of one client, then a pause.
struct Step
{
    int client = 0;
    QByteArray bytes;
    int pauseMs = 0;
};

class Clients
{
public:
    // False when a client was not accepted in time (a busy machine's server
    // may take long to make room in its backlog). serverName: a name in the
    // socket folder or a path.
    bool connect(const QString &serverName, int count)
    {
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_unique<QLocalSocket>();
            socket->connectToServer(Platform::localServerAddress(serverName), QIODevice::WriteOnly);
            if (!socket->waitForConnected(TestProcess::WaitMs))
                return false;
            m_sockets.push_back(std::move(socket));
        }
        return true;
    }

    // False when the server took nothing of a write for takenMs (a server
    // that holds back a client while it makes devices may pause that long
    // on a busy machine): a server that reads, however slowly, is waited
    // for up to ten times that in all.
    bool run(const QList<Step> &steps, int takenMs = 20000)
    {
        for (const Step &step : steps) {
            QLocalSocket *socket = m_sockets.at(size_t(step.client)).get();
            socket->write(step.bytes);
            if (!flush(socket, takenMs))
                return false;
            if (step.pauseMs > 0)
                QTest::qWait(step.pauseMs);
        }
        return true;
    }

    bool send(const QByteArray &bytes, int takenMs = 20000) { return run({Step{0, bytes, 0}}, takenMs); }

    void disconnect()
    {
        for (auto &socket : m_sockets)
            socket->disconnectFromServer();
        m_sockets.clear();
    }

    QLocalSocket *socket(int index) const { return m_sockets.at(size_t(index)).get(); }

private:
    static bool flush(QLocalSocket *socket, int takenMs)
    {
        QElapsedTimer clock;
        clock.start();
        // A server that takes a byte now and then is not waited for ever.
        QElapsedTimer whole;
        whole.start();
        qint64 left = socket->bytesToWrite();
        // A client the server closed has nothing left to deliver.
        while (socket->bytesToWrite() > 0 && socket->state() == QLocalSocket::ConnectedState
               && clock.elapsed() < takenMs && whole.elapsed() < 10 * qint64(takenMs)) {
            socket->waitForBytesWritten(10);
            QTest::qWait(1);
            if (socket->bytesToWrite() < left) {
                left = socket->bytesToWrite();
                clock.restart();
            }
        }
        return socket->bytesToWrite() == 0 || socket->state() != QLocalSocket::ConnectedState;
    }

    std::vector<std::unique_ptr<QLocalSocket>> m_sockets;
};

// Sends the bytes on a connection of their own, then closes it.
inline bool sendOnce(const QString &serverName, const QByteArray &bytes)
{
    Clients client;
    if (!client.connect(serverName, 1))
        return false;
    const bool sent = client.send(bytes);
    client.disconnect();
    return sent;
}

} // namespace LumoSoftSender
