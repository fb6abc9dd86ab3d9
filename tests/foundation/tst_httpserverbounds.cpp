// What the server holds for its connections stays within its bounds,
// and the client that does not read or send at pace is the one cut.

#include "httpclients.h"
#include "http/httpserver.h"
#include "http/httpworkqueue.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace HttpClients;

class TestHttpServerBounds : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void answersForAClientThatDoesNotReadStayBounded();
    void answersHeldForAllConnectionsStayBounded();
    void aReaderGetsAnswersOverTheTotalBound_data();
    void aReaderGetsAnswersOverTheTotalBound();
    void aLargeAnswerNobodyTakesGivesWay();
    void whatAClientLeavesUnreadStaysCounted();
    void requestsHeldForAllConnectionsStayBounded();
    void aPipelinerTheServerPausedIsNotRefusedFirst();
    void theCountsReturnToZeroAfterAMix();
    void pipelinedCostlyRequestsWaitFromTheirArrival();
};

// The connections the bounds close are closed once: nothing reads from a
// closed socket afterwards (a line for each, outside the port's own bounds).
void TestHttpServerBounds::init()
{
    QTest::failOnWarning(QRegularExpression("device not open"));
}

// A client that pipelines requests and never reads: the server stops reading
// its requests once its answers fill the output allowance.
void TestHttpServerBounds::answersForAClientThatDoesNotReadStayBounded()
{
    HttpServer server;
    int handled = 0;
    const QByteArray body(64 * 1024, 'a');
    const auto pending = [&server] {
        qint64 total = 0;
        for (QTcpSocket *socket : server.findChildren<QTcpSocket *>())
            total += socket->bytesToWrite();
        return total;
    };
    // What the connection held whenever it read a request.
    qint64 most = 0;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *, HttpResponse *response) {
        ++handled;
        most = qMax(most, pending());
        response->end(body);
    }));
    QTcpSocket client;
    client.setReadBufferSize(1024);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(5000));
    QByteArray many;
#if defined(__SANITIZE_ADDRESS__)
    constexpr int requests = 200; // 12.5 MiB of answers if all were made, six times what may be read while paused
#else
    constexpr int requests = 2000; // 128 MiB of answers if all were made
#endif
    for (int i = 0; i < requests; ++i)
        many += "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    client.write(many);
    // Until its answers are past half the allowance: reading stops once
    // they are past all of it, and goes on only once the client took them
    // below half, which a client that reads nothing never does. Every
    // request read came within the allowance, as the handler saw.
    QVERIFY(turnUntil([&] { return pending() > HttpServer::MaxPendingOutput / 2; }, 20000));
    // The allowance, plus what the queue held when it was reached.
    QVERIFY2(most <= HttpServer::MaxPendingOutput + 17 * (body.size() + 256), qPrintable(QString::number(most)));
    QVERIFY2(handled < 200 && handled < requests / 2, qPrintable(QString::number(handled)));

    // Reading again, the client gets every answer. Read as it comes: taken
    // only at each look of the wait, it would come at a buffer a look.
    client.setReadBufferSize(0);
    qint64 received = 0;
    const qint64 expected = qint64(requests) * body.size();
    connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll().size(); });
    received += client.readAll().size();
    // Until all came, or nothing more for a while: a busy machine takes
    // longer than any fixed time for all of it.
    for (qint64 before = -1; received < expected && received > before;) {
        before = received;
        turnUntil([&] { return received >= expected || received > before; }, 30000);
    }
    QVERIFY2(received >= expected, qPrintable(QStringLiteral("%1 of %2 bytes").arg(received).arg(expected)));
    QCOMPARE(handled, requests);
}

// Several clients pipeline requests and never read: together their
// connections hold no more than the total bound, as their further requests
// wait unread for room; none is closed for it, and a client that reads is
// still served at once.
void TestHttpServerBounds::answersHeldForAllConnectionsStayBounded()
{
    HttpServer server;
    constexpr qint64 bound = 3 * 1024 * 1024;
    server.setMaxTotalOutput(bound);
    const QByteArray body(64 * 1024, 'a');
    // Every answer is written as it is made: the most held shows there.
    qint64 most = 0;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *request, HttpResponse *response) {
        response->end(request->url().path() == QLatin1String("/small") ? QByteArray("ok") : body);
        most = qMax(most, server.heldOutput());
    }));
    QByteArray many;
    for (int i = 0; i < 200; ++i) // 12.5 MiB of answers each if all were made
        many += "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    constexpr int clients = 6;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < clients; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->setReadBufferSize(1024);
        sockets.back()->connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(sockets.back()->waitForConnected(5000));
        sockets.back()->write(many);
    }
    const auto pending = [&server] {
        qint64 total = 0;
        for (QTcpSocket *socket : server.findChildren<QTcpSocket *>())
            total += socket->bytesToWrite();
        return total;
    };
    // Until they crowd the bound.
    QVERIFY(turnUntil([&] { return server.heldOutput() >= bound; }, 20000));
    // The bound, plus the answers of one parse that crossed it, and one for
    // each client as it holds none at first.
    QVERIFY2(most <= bound + (8 + clients) * (body.size() + 256), qPrintable(QString::number(most)));
    QCOMPARE(server.heldOutput(), pending());
    int closed = 0;
    for (const auto &socket : sockets)
        closed += socket->state() == QAbstractSocket::UnconnectedState ? 1 : 0;
    QCOMPARE(closed, 0);
    QList<Reply> replies;
    const QList<Reply> served = exchange({"GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, 1, nullptr,
                                         server.serverPort());
    QCOMPARE(served.size(), 1);
    QCOMPARE(served[0].body, QByteArray("ok"));
}

// An answer far over the total bound reaches a client that reads it at once,
// alone and beside clients that pipeline the same and never read (new ones
// before each request): they hold one answer each, shared, and the rest of
// their requests wait unread.
void TestHttpServerBounds::aReaderGetsAnswersOverTheTotalBound_data()
{
    QTest::addColumn<int>("nonReaders");
    // The reader begins to read this long after it asked, and the
    // non-readers ask after it.
    QTest::addColumn<int>("lateMs");
    QTest::newRow("alone") << 0 << 0;
    QTest::newRow("beside six that do not read") << 6 << 0;
    QTest::newRow("beside six younger that do not read, the reader not scheduled at once") << 6 << 100;
}

namespace {

// Asks for path on a connection of its own (and sets asked), waits lateMs
// (a reader whose process was not scheduled for a moment) and then reads all
// at once. The bytes of the answer received, or -1 once cut; what a cut
// left is told in *took: the bytes taken, and when the first came after the
// request, in ms.
qint64 readLate(quint16 port, const QByteArray &path, int lateMs, std::atomic<bool> *asked, QString *took,
                std::atomic<qint64> *taken)
{
    const int descriptor = loopbackClient(port, 0, true);
    if (descriptor < 0)
        return -1;
    const timeval wait{10, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    *asked = true;
    QElapsedTimer clock;
    clock.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
    QByteArray stream;
    std::vector<char> buffer(256 * 1024);
    ssize_t n = 0;
    qint64 firstMs = -1;
    while ((n = ::recv(descriptor, buffer.data(), buffer.size(), 0)) > 0) {
        if (firstMs < 0)
            firstMs = clock.elapsed();
        stream.append(buffer.data(), qsizetype(n));
        *taken += n;
    }
    ::close(descriptor);
    *took = QStringLiteral("%1 bytes taken, the first %2 ms after the request").arg(stream.size()).arg(firstMs);
    QList<Reply> replies;
    return n == 0 && parseResponses(stream, &replies) && replies.size() == 1 ? replies[0].body.size() : -1;
}

} // namespace

void TestHttpServerBounds::aReaderGetsAnswersOverTheTotalBound()
{
    QFETCH(int, nonReaders);
    QFETCH(int, lateMs);
    HttpServer server;
    constexpr qint64 bound = 1024 * 1024;
    server.setMaxTotalOutput(bound);
    const QByteArray large(16 * bound, 'a'); // far more than the kernel takes at once
    int handled = 0;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *, HttpResponse *response) {
        ++handled;
        response->end(large);
    }));
    QByteArray pipelined;
    for (int i = 0; i < 8; ++i)
        pipelined += "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    const QString url = QStringLiteral("http://127.0.0.1:%1/large").arg(server.serverPort());
    const auto addNonReaders = [&] {
        for (int j = 0; j < nonReaders; ++j) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->setReadBufferSize(1024);
            sockets.back()->connectToHost(QHostAddress::LocalHost, server.serverPort());
            sockets.back()->write(pipelined);
        }
    };
    // A late reader shows in every round: two are enough. Each round's
    // non-readers crowd the bound alone, so three rounds show the rest where
    // 16 MiB a reader costs many times more.
#if defined(__SANITIZE_ADDRESS__)
    const int rounds = lateMs > 0 ? 2 : 3;
#else
    const int rounds = lateMs > 0 ? 2 : 5;
#endif
    for (int i = 0; i < rounds; ++i) {
        if (lateMs > 0) {
            std::atomic<qint64> got{0};
            std::atomic<bool> asked{false};
            std::atomic<bool> done{false};
            std::atomic<qint64> taken{0};
            QString took;
            std::thread reader([&] {
                got = readLate(server.serverPort(), "/large", lateMs, &asked, &took, &taken);
                done = true;
            });
            // Its answer is handed over, then theirs.
            const qint64 before = server.heldOutput();
            const bool answered = QTest::qWaitFor([&] { return done || (asked && server.heldOutput() > before); }, 5000);
            addNonReaders();
            // Until it ends, or nothing more came for a while: on a busy
            // machine the whole answer takes longer than any fixed time.
            bool ended = false;
            for (qint64 before = -1; !ended && taken > before;) {
                before = taken;
                ended = QTest::qWaitFor([&] { return done || taken > before; }, 20000) && done;
            }
            reader.join();
            Q_UNUSED(answered); // else theirs came first: the row shows less, and still holds
            QVERIFY(ended);
            QVERIFY2(got.load() == large.size(), qPrintable(QStringLiteral("cut: ") + took));
            continue;
        }
        const int before = handled;
        addNonReaders();
        // Their answers are made and wait unread.
        QVERIFY(turnUntil([&] { return handled >= before + nonReaders; }, 5000));
        int exitCode = -1;
        const QByteArray got = curl({QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                     QStringLiteral("%{http_code} %{size_download}"), url},
                                    &exitCode);
        QCOMPARE(exitCode, 0);
        QCOMPARE(got, "200 " + QByteArray::number(large.size()));
    }
    // The non-readers hold their first answers, one body counted once, and
    // none is closed for it.
    QVERIFY2(server.heldOutput() <= bound + large.size(), qPrintable(QString::number(server.heldOutput())));
    for (const auto &socket : sockets)
        QVERIFY(socket->state() != QAbstractSocket::UnconnectedState);
}

// A client that asks for one answer over the bound and takes none of it is
// closed once it has taken nothing for the request time-out (counted from
// the kernel's first gulp, which shows at the first look).
void TestHttpServerBounds::aLargeAnswerNobodyTakesGivesWay()
{
    HttpServer server;
    constexpr qint64 bound = 1024 * 1024;
    server.setMaxTotalOutput(bound);
    server.setRequestTimeout(400);
    const QByteArray large(8 * bound, 'a');
    QVERIFY(server.listen(QHostAddress::LocalHost, 0,
                          [&](HttpRequest *, HttpResponse *response) { response->end(large); }));
    QElapsedTimer clock;
    clock.start();
    QTcpSocket client;
    client.setReadBufferSize(1024);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(5000));
    client.write("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(server.heldOutput() > bound, 5000);
    QVERIFY(turnUntil([&] { return server.connectionCount() == 0; }, 10000));
    QVERIFY2(clock.elapsed() >= 400, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(server.heldOutput(), qint64(0));
}

// A client that reads nothing takes no more of its answer than the kernel's
// fixed buffers: the rest stays in the server's own count of held output,
// where the total bound sees it (a send buffer the kernel grows itself took
// 4 MiB of it).
void TestHttpServerBounds::whatAClientLeavesUnreadStaysCounted()
{
    HttpServer server;
    const QByteArray large(8 * 1024 * 1024, 'a');
    QVERIFY(server.listen(QHostAddress::LocalHost, 0,
                          [&](HttpRequest *, HttpResponse *response) { response->end(large); }));
    QTcpSocket client;
    client.setReadBufferSize(1024);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(5000));
    client.write("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Until the kernel took what it will: the socket is not writable.
    const auto kernelFull = [&server] {
        const QList<QTcpSocket *> sockets = server.findChildren<QTcpSocket *>();
        if (sockets.size() != 1 || sockets[0]->bytesToWrite() == 0)
            return false;
        pollfd writable{int(sockets[0]->socketDescriptor()), POLLOUT, 0};
        return ::poll(&writable, 1, 0) == 0;
    };
    QVERIFY(turnUntil(kernelFull, 10000));
    QVERIFY2(server.heldOutput() >= large.size() - 1024 * 1024, qPrintable(QString::number(server.heldOutput())));
}

// Many clients each send all of a request's body but its last bytes and
// wait: together their connections hold no more than the total bound (the
// one that has held the most the longest is refused with 503 and
// Retry-After), and a client that sends its request at once is answered.
void TestHttpServerBounds::requestsHeldForAllConnectionsStayBounded()
{
    HttpServer server;
    constexpr qint64 bound = 1024 * 1024;
    server.setMaxTotalInput(bound);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *request, HttpResponse *response) {
        request->collectData();
        connect(request, &HttpRequest::end, response,
                [request, response] { response->end(QByteArray::number(request->collectedData().size())); });
    }));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("refusing the one that has held the most the longest"));
    constexpr int clients = 20;
    constexpr int bodySize = 256 * 1024; // 5 MiB of bodies in all
    const QByteArray head = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(bodySize)
        + "\r\n\r\n";
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < clients; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(sockets.back()->waitForConnected(5000));
        sockets.back()->write(head + QByteArray(bodySize - 100, 'b'));
    }
    // Watched until as many were refused as the bound leaves no room for.
    qint64 most = 0;
    std::vector<QByteArray> streams(sockets.size());
    int refused = 0;
    const auto refusedNow = [&] {
        most = qMax(most, server.heldInput());
        refused = 0;
        for (size_t i = 0; i < sockets.size(); ++i) {
            streams[i] += sockets[i]->readAll();
            QList<Reply> replies;
            refused += parseResponses(streams[i], &replies) && !replies.isEmpty() ? 1 : 0;
        }
        return refused >= clients - int(bound / bodySize);
    };
    QVERIFY2(QTest::qWaitFor(refusedNow, 15000), qPrintable(QString::number(refused)));
    QVERIFY2(most <= bound, qPrintable(QString::number(most)));
    for (const QByteArray &stream : streams) {
        QList<Reply> replies;
        if (!parseResponses(stream, &replies) || replies.isEmpty())
            continue;
        QCOMPARE(replies[0].status, 503);
        QCOMPARE(replies[0].headers.value("retry-after"), QByteArray("1"));
    }
    QVERIFY2(refused < clients, qPrintable(QString::number(refused)));
    const QList<Reply> served = exchange({"POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"}, 1,
                                         nullptr, server.serverPort());
    QCOMPARE(served.size(), 1);
    QCOMPARE(served[0].status, 200);
    QCOMPARE(served[0].body, QByteArray("5"));
}

// A client pipelines 20 requests whose answers take a while: the server
// reads 16 and leaves the rest unread until they are answered. Beside it six
// clients trickle large bodies over the total input bound: they are refused,
// not the pipeliner, whose few bytes wait because the server paused reading
// them (counted as the bytes they are, and not aging meanwhile).
void TestHttpServerBounds::aPipelinerTheServerPausedIsNotRefusedFirst()
{
    HttpServer server;
    constexpr qint64 bound = 1024 * 1024;
    server.setMaxTotalInput(bound);
    int slow = 0;
    bool released = false;
    QList<QPointer<HttpResponse>> held;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *request, HttpResponse *response) {
        if (request->method() == "POST") {
            request->collectData();
            connect(request, &HttpRequest::end, response,
                    [request, response] { response->end(QByteArray::number(request->collectedData().size())); });
            return;
        }
        ++slow;
        // Answered once the tricklers were refused (the rule looked at):
        // a fixed while would end before them on a busy machine.
        if (released)
            response->end("slow");
        else
            held.append(response);
    }));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("refusing the one that has held the most the longest"));
    QTcpSocket pipeliner;
    QByteArray answers;
    connect(&pipeliner, &QTcpSocket::readyRead, &pipeliner, [&] { answers += pipeliner.readAll(); });
    pipeliner.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(pipeliner.waitForConnected(5000));
    pipeliner.write(QByteArray("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").repeated(20));
    // The server read 16 and leaves the rest unread.
    QVERIFY(turnUntil([&] { return slow == 16; }, 5000));

    constexpr int bodySize = 512 * 1024;
    const QByteArray head = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(bodySize)
        + "\r\n\r\n";
    std::vector<std::unique_ptr<QTcpSocket>> tricklers;
    for (int i = 0; i < 6; ++i) {
        tricklers.push_back(std::make_unique<QTcpSocket>());
        tricklers.back()->connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(tricklers.back()->waitForConnected(5000));
        // Near the bound together: a few rounds cross it however busy the machine.
        tricklers.back()->write(head + QByteArray(160 * 1024, 'b'));
    }
    // A KiB each in turn, until one of them is answered (refused) or the
    // pipeliner is; then the pipeliner's answers are made.
    const auto someAnswered = [&] {
        for (const auto &trickler : tricklers) {
            if (trickler->bytesAvailable() > 0 || trickler->state() != QAbstractSocket::ConnectedState)
                return true;
        }
        return !answers.isEmpty();
    };
    for (int round = 0; round < 1000 && !someAnswered(); ++round) {
        for (const auto &trickler : tricklers) {
            if (trickler->state() == QAbstractSocket::ConnectedState)
                trickler->write(QByteArray(1024, 'b'));
        }
        QTest::qWait(30);
    }
    released = true;
    for (const QPointer<HttpResponse> &response : std::as_const(held)) {
        if (response)
            response->end("slow");
    }
    QList<Reply> replies;
    QTRY_VERIFY_WITH_TIMEOUT(parseResponses(answers, &replies) && replies.size() == 20, 30000);
    for (const Reply &reply : std::as_const(replies))
        QCOMPARE(reply.status, 200);
    int refused = 0;
    for (const auto &trickler : tricklers) {
        QList<Reply> theirs;
        refused += parseResponses(trickler->readAll(), &theirs) && !theirs.isEmpty() && theirs[0].status == 503 ? 1 : 0;
    }
    QVERIFY2(refused >= 1, qPrintable(QString::number(refused)));
}

// Clients that read, clients that never read (their requests then wait for
// room in the output bound) and clients that reset their connection while
// its answer is being written (closed on the write error) ask for large
// answers, each made anew at a size of its own, so that a body freed by one
// connection may be made at the same address for another. The mix runs
// until each kind has done its part several times and the bound was
// reached; once all are gone the server's counts of what its connections
// hold are back at zero, and never went below it.
void TestHttpServerBounds::theCountsReturnToZeroAfterAMix()
{
    HttpServer server;
    constexpr qint64 bound = 1024 * 1024; // the four non-readers' first answers alone reach it
    server.setMaxTotalOutput(bound);
    // A connection whose client went while the server read none of it goes
    // at its next write, or with its time-outs.
    server.setRequestTimeout(2000);
    server.setHeadTimeout(2000);
    // The total was at the bound and has room again.
    bool reached = false;
    connect(&server, &HttpServer::outputRoomReturned, &server, [&reached] { reached = true; });
    int made = 0;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *, HttpResponse *response) {
        // Shared bodies (from 256 KiB on), each of another size.
        ++made;
        response->end(QByteArray(256 * 1024 + (made * 7919) % (512 * 1024), 'm'));
    }));
    const quint16 port = server.serverPort();
    const QByteArray request = "GET /m HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::atomic<bool> stop{false};
    std::atomic<int> whole{0};
    std::atomic<int> resets{0};
    std::atomic<int> left{0};
    std::vector<std::thread> clients;
    const auto joinClients = qScopeGuard([&] {
        stop = true;
        for (std::thread &client : clients)
            client.join();
    });
    // Readers: three answers in a row on a connection, then a new one.
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            std::vector<char> buffer(256 * 1024);
            for (int round = 0; round < 1000 && !stop; ++round) {
                const int descriptor = loopbackClient(port, 0, true);
                if (descriptor < 0)
                    return;
                const timeval wait{5, 0};
                ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
                for (int answer = 0; answer < 3; ++answer) {
                    ::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
                    QByteArray stream;
                    QList<Reply> replies;
                    ssize_t n = 0;
                    while (!(parseResponses(stream, &replies) && !replies.isEmpty())
                           && (n = ::recv(descriptor, buffer.data(), buffer.size(), 0)) > 0)
                        stream.append(buffer.data(), qsizetype(n));
                    if (n <= 0)
                        break;
                    ++whole;
                }
                ::close(descriptor);
            }
        });
    }
    // Resetters: each asks twice and resets its connection as the first
    // bytes of the answers come, a small receive buffer keeping the rest in
    // the server's hands; non-readers: each asks twice and never reads, and
    // goes a while after its answers began to come.
    for (int i = 0; i < 8; ++i) {
        const bool resetting = i % 2 == 0;
        clients.emplace_back([&, resetting] {
            for (int round = 0; round < 10000 && !stop; ++round) {
                const int descriptor = loopbackClient(port, 4096, true);
                if (descriptor < 0)
                    return;
                ::send(descriptor, (request + request).constData(), size_t(2 * request.size()), MSG_NOSIGNAL);
                if (resetting) {
                    pollfd answered{descriptor, POLLIN, 0};
                    ::poll(&answered, 1, 1000);
                    const linger reset{1, 0};
                    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                    ++resets;
                } else {
                    // Gone only once its answers came, and a while after.
                    pollfd answered{descriptor, POLLIN, 0};
                    ::poll(&answered, 1, 1000);
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    ++left;
                }
                ::close(descriptor);
            }
        });
    }
    qint64 least = 0;
    const bool mixed = turnUntil(
        [&] {
            least = qMin(least, server.heldOutput());
            return reached && whole >= 8 && resets >= 8 && left >= 8;
        },
        60000);
    stop = true;
    for (std::thread &client : clients)
        client.join();
    clients.clear();
    const bool gone = turnUntil([&] { return server.connectionCount() == 0; }, 30000);
    const QString figures = QStringLiteral("%1 answers made, %2 taken whole, %3 resets, %4 left unread; the bound "
                                           "%5; held at least %6, at the end %7 of output and %8 of input")
                                .arg(made)
                                .arg(whole.load())
                                .arg(resets.load())
                                .arg(left.load())
                                .arg(reached ? QStringLiteral("reached") : QStringLiteral("not reached"))
                                .arg(least)
                                .arg(server.heldOutput())
                                .arg(server.heldInput());
    qInfo().noquote() << figures;
    QVERIFY2(mixed, qPrintable(figures));
    QVERIFY2(gone, qPrintable(QString::number(server.connectionCount()) + QStringLiteral(" connections left; ") + figures));
    QVERIFY2(least == 0 && server.heldOutput() == 0 && server.heldInput() == 0, qPrintable(figures));
}

// Costly requests pipelined while the answers held leave no room wait,
// each its deadline from when it arrived, not from the answer before it:
// the client that sent them at once has all its refusals within about one
// deadline (else one deadline after the other).
void TestHttpServerBounds::pipelinedCostlyRequestsWaitFromTheirArrival()
{
    HttpServer server;
    constexpr qint64 bound = 64 * 1024;
    constexpr int deadlineMs = 2000;
    server.setMaxTotalOutput(bound);
    HttpWorkQueue queue;
    queue.setOutputRoom([&server] { return server.hasOutputRoom(); });
    queue.setWaitDeadline(deadlineMs);
    connect(&server, &HttpServer::outputRoomReturned, &queue, &HttpWorkQueue::outputRoomReturned);
    const QByteArray large(8 * 1024 * 1024, 'a');
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *request, HttpResponse *response) {
        if (request->url().path() == QLatin1String("/large"))
            response->end(large);
        else
            queue.run(response, [](HttpResponse *made, HttpWorkQueue::Ticket) { made->end("made"); });
    }));
    const quint16 port = server.serverPort();
    // A client that reads nothing fills the total.
    const int holder = loopbackClient(port, 4096, false);
    QVERIFY(holder >= 0);
    const auto closeHolder = qScopeGuard([holder] { ::close(holder); });
    const QByteArray largeRequest("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QCOMPARE(::send(holder, largeRequest.constData(), size_t(largeRequest.size()), MSG_NOSIGNAL), ssize_t(largeRequest.size()));
    QVERIFY(turnUntil([&] { return !server.hasOutputRoom(); }, 20000));

    const int client = loopbackClient(port, 0, false);
    QVERIFY(client >= 0);
    const auto closeClient = qScopeGuard([client] { ::close(client); });
    const QByteArray one("GET /serial/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const QByteArray three = one + one + one;
    QElapsedTimer sent;
    sent.start();
    QCOMPARE(::send(client, three.constData(), size_t(three.size()), MSG_NOSIGNAL), ssize_t(three.size()));
    QByteArray stream;
    QList<Reply> replies;
    QList<qint64> arrivedMs;
    // Bounded: one deadline after the other would bring the last at three.
    QVERIFY(turnUntil(
        [&] {
            char chunk[4096];
            const ssize_t got = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) {
                stream.append(chunk, got);
                replies.clear();
                parseResponses(stream, &replies);
                while (arrivedMs.size() < replies.size())
                    arrivedMs.append(sent.elapsed());
            }
            return replies.size() == 3;
        },
        5 * deadlineMs));
    for (const Reply &reply : std::as_const(replies)) {
        QCOMPARE(reply.status, 503);
        QCOMPARE(reply.headers.value("retry-after"), QByteArray::number(HttpWorkQueue::RetryAfterSeconds));
    }
    qInfo("refused after %lld, %lld and %lld ms", arrivedMs[0], arrivedMs[1], arrivedMs[2]);
    // Generous for a busy machine: the third's own deadline ran from its
    // arrival with the others, not from the second's refusal.
    QVERIFY2(arrivedMs[2] < 2 * deadlineMs, qPrintable(QString::number(arrivedMs[2])));
}

QTEST_MAIN(TestHttpServerBounds)
#include "tst_httpserverbounds.moc"
