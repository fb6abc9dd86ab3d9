#include "httpclients.h"

#include "http/httpserver.h"
#include "testprocess.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace HttpClients {

// Parses from the start on each call, so callers can pass the same growing stream again. When it
// returns false, out still holds the complete answers before the unfinished one. An empty stream
// gives true and no replies, which is why callers also check the list. A body is measured by
// Content-Length alone; without that header it counts as empty.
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
        // "HTTP/1.1 200 OK" splits into three parts and part 1 gives 200; a line without a second
        // part gives 0.
        reply.status = lines.first().split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Splitting at the line feed leaves a carriage return on each line, which trimmed()
            // takes off. Names are stored in lower case, so lookups must use lower case too; of a
            // repeated header the last value stays.
            reply.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = reply.headers.value("content-length", "0").toLongLong();
        // The 4 is the blank line's CRLFCRLF. With headEnd at 40 and a length of 5, the stream
        // must hold 49 bytes, and the next answer starts at 49.
        if (stream.size() < headEnd + 4 + length)
            return false;
        reply.body = stream.mid(headEnd + 4, length);
        pos = headEnd + 4 + length;
        // 100 Continue is an interim answer: its bytes are skipped but it is not counted, so the
        // list holds one entry for each final answer.
        if (reply.status != 100)
            out->append(reply);
    }
    return true;
}

// The caller owns the descriptor and must close it. A non-blocking one may still be connecting on
// return, so callers poll for POLLOUT before they send.
int loopbackClient(quint16 port, int receiveBuffer, bool blocking)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (descriptor < 0)
        return -1;
    // Set before connect, because TCP settles the window scale in the handshake.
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

// With closed given, enough replies do not end the wait: it goes on until the socket is
// disconnected or the time runs out. If no connection is made, the list is empty and *closed is
// left as it was.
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
    // Parsed once more, because the last bytes may have come after the loop's last look.
    parseResponses(stream, &replies);
    if (closed) {
        (void)QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000);
        *closed = socket.state() == QAbstractSocket::UnconnectedState;
    }
    return replies;
}

QByteArray curl(const QStringList &args, int *exitCode)
{
    TestProcess process;
    // Any proxy set in the environment is bypassed for all hosts. curl's own limit of 60 s lies
    // below the 90 s wait, so a stuck transfer normally ends with curl's exit code. args come last
    // and can override these defaults.
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("--noproxy"),
                                                      QStringLiteral("*"), QStringLiteral("--max-time"),
                                                      QStringLiteral("60")}
                                              + args);
    if (!process.waitForStarted(TestProcess::WaitMs))
        return {};
    // The server lives on this thread: keep the event loop turning. Another
    // process on a busy machine: a generous deadline.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 90000))
        return {};
    if (exitCode)
        *exitCode = process.exitCode();
    return process.readAllStandardOutput();
}

// Each request asked ends as either whole or closed, so asked is the sum of the two. stop is
// looked at only between answers, so an answer under way is first read to its end or cut.
ReaderSaw readInGulps(quint16 port, const QByteArray &path, qint64 expected, int receiveBuffer, int gulp,
                      int shortestMs, int longestMs, int answers, const std::atomic<bool> &stop)
{
    ReaderSaw saw;
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<char> buffer(static_cast<size_t>(gulp));
    quint32 draw = 12345;
    // A fixed seed gives the same pauses in each run. The first draw is 3554416254; shifted by 8
    // it is 13884438, and for 5 to 14 ms the remainder by 10 is 8, so the pause is 13 ms. The
    // shift drops the low bits, which repeat soonest in such a generator. longestMs must not be
    // below shortestMs.
    const auto pauseMs = [&] {
        draw = draw * 1103515245u + 12345u;
        return shortestMs + int((draw >> 8) % quint32(longestMs - shortestMs + 1));
    };
    int descriptor = -1;
    for (int round = 0; round < answers && !stop; ++round) {
        if (descriptor < 0) {
            descriptor = loopbackClient(port, receiveBuffer, true);
            if (descriptor < 0)
                break;
            // A server silent for 10 s makes recv fail, which counts as a cut connection instead
            // of blocking for good.
            const timeval wait{10, 0};
            ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        }
        ++saw.asked;
        QByteArray stream;
        QList<Reply> replies;
        bool cut = ::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size();
        while (!cut && !(parseResponses(stream, &replies) && !replies.isEmpty())) {
            // One gulp may take several reads, since recv returns what is there. The check after
            // each read ends the gulp once the answer is whole; on a kept-alive connection another
            // recv would wait for bytes that do not come.
            for (qint64 taken = 0; taken < gulp;) {
                const ssize_t n = ::recv(descriptor, buffer.data(), size_t(gulp - taken), 0);
                if (n <= 0) {
                    cut = true;
                    break;
                }
                stream.append(buffer.data(), qsizetype(n));
                taken += n;
                if (parseResponses(stream, &replies) && !replies.isEmpty())
                    break;
            }
            if (!cut)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs()));
        }
        // An answer with a body of another size than expected is counted as closed too, and its
        // connection is given up.
        if (!cut && replies.size() == 1 && replies[0].body.size() == expected) {
            ++saw.whole;
            continue;
        }
        ++saw.closed;
        // Counts the raw stream, heads included, and keeps the largest value, not the sum.
        saw.received = qMax(saw.received, qint64(stream.size()));
        ::close(descriptor);
        descriptor = -1;
    }
    if (descriptor >= 0)
        ::close(descriptor);
    return saw;
}

// One thread serves all clients in turn, so their reads and sends must not block. Besides stop,
// the number of rounds bounds the run.
int pipelineSlowly(quint16 port, const QByteArray &path, int count, int receiveBuffer, int depth, int gulp,
                   int pauseMs, const std::atomic<bool> &stop)
{
    const QByteArray requests = QByteArray("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").repeated(depth);
    using Clock = std::chrono::steady_clock;
    struct Client
    {
        int descriptor = -1;
        Clock::time_point nextGulp;
    };
    std::vector<Client> clients(static_cast<size_t>(count));
    std::vector<char> buffer(static_cast<size_t>(gulp));
    int opened = 0;
    for (int round = 0; round < 100000 && !stop; ++round) {
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < clients.size(); ++i) {
            Client &client = clients[i];
            if (client.descriptor < 0) {
                client.descriptor = loopbackClient(port, receiveBuffer, false);
                if (client.descriptor < 0)
                    continue;
                // The first ones spread over a pause, so that their gulps do
                // not come at once.
                client.nextGulp = now + std::chrono::milliseconds(opened < count ? pauseMs * int(i) / count : pauseMs);
                ++opened;
                pollfd writable{client.descriptor, POLLOUT, 0};
                ::poll(&writable, 1, 1000);
            }
            int unsent = 0;
            // The queue is measured before the send, so it can pass 256 KiB by up to one batch of
            // requests.
            if (::ioctl(client.descriptor, SIOCOUTQ, &unsent) == 0 && unsent < 256 * 1024)
                ::send(client.descriptor, requests.constData(), size_t(requests.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            // A close is seen at the next gulp.
            if (now < client.nextGulp)
                continue;
            client.nextGulp = now + std::chrono::milliseconds(pauseMs);
            const ssize_t n = ::recv(client.descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // EAGAIN only means that nothing has arrived yet. An end of stream or another error
            // frees the slot, and the next round connects it anew.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ::close(client.descriptor);
                client.descriptor = -1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const Client &client : clients) {
        if (client.descriptor >= 0)
            ::close(client.descriptor);
    }
    return opened;
}

// Finds the server's end of the connection by matching its peer port with the client's local port.
// A connection the server has not yet accepted has no such socket, so the answer is false.
bool serverHasRead(const HttpServer &server, const QTcpSocket &client)
{
    for (const QTcpSocket *socket : server.findChildren<QTcpSocket *>()) {
        if (socket->peerPort() != client.localPort())
            continue;
        // Unread bytes can sit in two places, Qt's buffer and the kernel's; both must be empty.
        int unread = 0;
        return socket->bytesAvailable() == 0 && ::ioctl(int(socket->socketDescriptor()), FIONREAD, &unread) == 0
            && unread == 0;
    }
    return false;
}

// Expects a descriptor that was connected. Reading SO_ERROR also clears it, so a second call
// depends on the TCP state, which stays closed after a reset.
bool wasReset(int descriptor)
{
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0)
        return true;
    tcp_info info{};
    size = sizeof info;
    // After the peer's FIN the connection waits for our own close; a reset
    // closes it at once.
    return ::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
}

int nonReadersUntil(quint16 port, const QByteArray &path, int count, int lifeMs, const std::atomic<bool> &stop)
{
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    using Clock = std::chrono::steady_clock;
    struct Client
    {
        int descriptor = -1;
        Clock::time_point since;
    };
    std::vector<Client> clients(static_cast<size_t>(count));
    int opened = 0;
    for (int round = 0; round < 100000 && !stop; ++round) {
        for (Client &client : clients) {
            if (client.descriptor >= 0) {
                pollfd state{client.descriptor, POLLRDHUP, 0};
                // The client never reads, so the server's close has to be noticed through poll,
                // which reports it even with unread data waiting.
                const bool gone = ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR));
                if (!gone && Clock::now() - client.since < std::chrono::milliseconds(lifeMs))
                    continue;
                ::close(client.descriptor);
            }
            // Overwrites the descriptor just closed. After a failed connect it is -1, and the slot
            // is tried again in the next round.
            client.descriptor = loopbackClient(port, 4096, false);
            client.since = Clock::now();
            if (client.descriptor < 0)
                continue;
            ++opened;
            pollfd writable{client.descriptor, POLLOUT, 0};
            ::poll(&writable, 1, 1000);
            ::send(client.descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const Client &client : clients) {
        if (client.descriptor >= 0)
            ::close(client.descriptor);
    }
    return opened;
}

// The inner loop sends one request after another on the same connection; leaving it closes the
// descriptor, and the outer loop connects again.
CrowdSaw askWithoutPause(quint16 port, const QByteArray &path, int pieceGapMs, const std::atomic<bool> &stop)
{
    CrowdSaw saw;
    // Lacks the final empty line, so the server cannot take the request as complete until end has
    // followed.
    const QByteArray head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const QByteArray end = "\r\n";
    const auto sendAll = [](int descriptor, const QByteArray &bytes) {
        return ::send(descriptor, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == ssize_t(bytes.size());
    };
    // Bounded by stop: every wait below looks at it at least every 50 ms.
    while (!stop) {
        const int descriptor = loopbackClient(port, 0, true);
        if (descriptor < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        bool open = true;
        while (open && !stop) {
            // Asks at once; a slow head in two pieces.
            bool sent = false;
            if (pieceGapMs <= 0) {
                sent = sendAll(descriptor, head + end);
            } else if (sendAll(descriptor, head)) {
                QElapsedTimer gap;
                gap.start();
                while (!stop && gap.elapsed() < pieceGapMs)
                    std::this_thread::sleep_for(std::chrono::milliseconds(qMin<qint64>(50, pieceGapMs - gap.elapsed())));
                sent = !stop && sendAll(descriptor, end);
            }
            if (!sent) {
                // A send that fails because the server has gone counts as a close between answers;
                // one given up because of stop counts as nothing.
                if (!stop)
                    ++saw.closedBetween;
                break;
            }
            QByteArray stream;
            QList<Reply> replies;
            while (!stop) {
                pollfd ready{descriptor, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0)
                    continue;
                char chunk[4096];
                const ssize_t got = ::recv(descriptor, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    // Closed before the answer was whole, or with none begun.
                    ++(stream.isEmpty() ? saw.closedBetween : saw.cut);
                    open = false;
                    break;
                }
                stream.append(chunk, got);
                if (parseResponses(stream, &replies) && !replies.isEmpty()) {
                    ++saw.whole;
                    // The client leaves as well when the answer announces the close, so the
                    // server's close is not counted a second time as closedBetween.
                    if (replies.last().headers.value("connection").compare("close", Qt::CaseInsensitive) == 0) {
                        ++saw.closedAfterAnswer;
                        open = false;
                    }
                    break;
                }
            }
        }
        ::close(descriptor);
    }
    return saw;
}

int sendEmptyLines(quint16 port, int everyMs, const std::atomic<bool> &stop)
{
    int opened = 0;
    // Bounded by stop: every wait below looks at it at least every 50 ms.
    while (!stop) {
        const int descriptor = loopbackClient(port, 0, true);
        if (descriptor < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        ++opened;
        QElapsedTimer since;
        since.start();
        bool open = ::send(descriptor, "\r\n", 2, MSG_NOSIGNAL) == 2;
        while (open && !stop) {
            pollfd closed{descriptor, POLLRDHUP, 0};
            // Sleeps until the next line is due, within 0 to 50 ms: with everyMs 200, 20 ms after
            // the last line it waits 50, and after 170 ms it waits 30. Any event here means the
            // connection is ending.
            if (::poll(&closed, 1, int(qBound<qint64>(qint64(0), qint64(everyMs) - since.elapsed(), qint64(50)))) > 0)
                break;
            if (since.elapsed() >= everyMs) {
                since.restart();
                open = ::send(descriptor, "\r\n", 2, MSG_NOSIGNAL) == 2;
            }
        }
        ::close(descriptor);
    }
    return opened;
}

} // namespace HttpClients
