// Clients that read keep their answers beside clients that never read.
// Each scenario here was made against an earlier rule that closed
// connections to keep the total output bound, in time units ("graces") of
// that rule; nobody is closed for the bound now, and every scenario still
// holds: the readers get every answer whole.

#include "httpclients.h"
#include "http/httpserver.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QPointer>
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

class TestHttpServerReaders : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void readersKeepTheirAnswersBesideNonReaders_data();
    void readersKeepTheirAnswersBesideNonReaders();
    void readersOfOneAnswerCountItOnce();
    void aKeepAliveReaderKeepsItsNextAnswerBesideNonReaders_data();
    void aKeepAliveReaderKeepsItsNextAnswerBesideNonReaders();
    void aPauseOfTheServersIsNoStallOfItsReaders();
    void aReaderThatDrainedSinceTheLastLookIsSeenSo();
    void aReaderTakingItsAnswerKeepsItsSlotAtTheCap();
    void aReaderKeepsItsAnswersBesideSlowPipeliners_data();
    void aReaderKeepsItsAnswersBesideSlowPipeliners();
};

namespace {

// Asks for path once on a connection of its own with a small receive buffer
// and takes the answer in gulps with a pause after each.
ReaderSaw readSlowly(quint16 port, const QByteArray &path, qint64 expected, int gulp, int pauseMs)
{
    ReaderSaw saw;
    saw.asked = 1;
    const int descriptor = loopbackClient(port, 16 * 1024, true);
    if (descriptor < 0)
        return saw;
    const timeval wait{10, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    QByteArray received;
    std::vector<char> buffer(static_cast<size_t>(gulp));
    for (bool ended = false; !ended && received.size() < expected + 4096;) {
        for (qint64 taken = 0; taken < gulp;) {
            const ssize_t n = ::recv(descriptor, buffer.data(), size_t(gulp - taken), 0);
            if (n <= 0) {
                ended = true;
                break;
            }
            received.append(buffer.data(), qsizetype(n));
            taken += n;
        }
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    ::close(descriptor);
    saw.received = received.size();
    QList<Reply> replies;
    if (parseResponses(received, &replies) && replies.size() == 1 && replies[0].body.size() == expected)
        saw.whole = 1;
    else
        saw.closed = 1;
    return saw;
}

// A keep-alive client that sends 4 to 8 small requests at once every 50 ms
// and reads every answer before the next batch; a connection closed before
// all its answers came is counted and opened anew.
ReaderSaw pipelineFew(quint16 port, const QByteArray &path, const std::atomic<bool> &stop)
{
    ReaderSaw saw;
    int descriptor = -1;
    for (int batch = 0; batch < 1000 && !stop; ++batch) {
        if (descriptor < 0 && (descriptor = loopbackClient(port, 0, true)) < 0)
            break;
        const timeval wait{5, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        const int depth = 4 + batch % 5;
        const QByteArray requests = QByteArray("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").repeated(depth);
        saw.asked += depth;
        ::send(descriptor, requests.constData(), size_t(requests.size()), MSG_NOSIGNAL);
        QByteArray received;
        QList<Reply> replies;
        char buffer[16384];
        while (!parseResponses(received, &replies) || replies.size() < depth) {
            const ssize_t n = ::recv(descriptor, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            received.append(buffer, qsizetype(n));
        }
        parseResponses(received, &replies);
        saw.whole += int(replies.size());
        if (replies.size() < depth) {
            ++saw.closed;
            ::close(descriptor);
            descriptor = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (descriptor >= 0)
        ::close(descriptor);
    return saw;
}

} // namespace

// The connections the bounds close are closed once: nothing reads from a
// closed socket afterwards (a line for each, outside the port's own bounds).
void TestHttpServerReaders::init()
{
    QTest::failOnWarning(QRegularExpression("device not open"));
}

void TestHttpServerReaders::readersKeepTheirAnswersBesideNonReaders_data()
{
    QTest::addColumn<bool>("slowReader");
    QTest::newRow("a pipeliner of a few small requests") << false;
    QTest::newRow("a reader of 64 KiB gulps with pauses, the non-readers younger") << true;
}

// Clients that never read ask for answers that together go far over the
// total output bound, and are replaced by new ones as they are closed. A
// client that reads beside them, a keep-alive pipeliner of a few small
// requests, or a reader that takes a large answer in gulps with pauses
// longer than the grace (it was there first: every non-reader is younger),
// gets every answer whole and is never closed.
void TestHttpServerReaders::readersKeepTheirAnswersBesideNonReaders()
{
    QFETCH(bool, slowReader);
    HttpServer server;
    constexpr qint64 bound = 1024 * 1024;
    constexpr int graceMs = 100;
    server.setMaxTotalOutput(bound);
    const QByteArray large(768 * 1024, 'a'); // the reader's, within the bound alone
    const QByteArray huge(4 * bound, 'h');   // each non-reader's
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *request, HttpResponse *response) {
        const QByteArray path = request->rawUrl();
        response->end(path == "/large" ? large : path == "/huge" ? huge : QByteArray("ok"));
    }));
    const quint16 port = server.serverPort();
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    ReaderSaw saw;
    std::thread reader([&] {
        // Its first gulps are taken before the first non-reader comes, each
        // later one after a pause of three graces.
        saw = slowReader ? readSlowly(port, "/large", large.size(), 64 * 1024, 3 * graceMs)
                         : pipelineFew(port, "/small", stop);
        done = true;
    });
    std::atomic<int> opened{0};
    std::thread nonReaders([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(slowReader ? 5 * graceMs : 0));
        opened = nonReadersUntil(port, "/huge", 4, 3 * graceMs, stop);
    });
    QElapsedTimer clock;
    clock.start();
    qint64 mostHeld = 0;
    while (!done && clock.elapsed() < 20000) {
        QTest::qWait(10);
        mostHeld = qMax(mostHeld, server.heldOutput());
        if (!slowReader && clock.elapsed() > 3000)
            stop = true;
    }
    stop = true;
    // Their last connections close; the reader's blocking read ends within its time-out.
    while (!done)
        QTest::qWait(10);
    reader.join();
    nonReaders.join();
    const QString figures = QStringLiteral("%1 of %2 answers whole, closed %3 times (%4 bytes), beside %5 non-readers; at most %6 bytes held")
                                .arg(saw.whole)
                                .arg(saw.asked)
                                .arg(saw.closed)
                                .arg(saw.received)
                                .arg(opened.load())
                                .arg(mostHeld);
    qInfo().noquote() << figures;
    QVERIFY2(saw.asked > 0 && saw.whole == saw.asked && saw.closed == 0, qPrintable(figures));
    QTRY_VERIFY_WITH_TIMEOUT(server.heldOutput() <= bound, 5000);
}

// Many clients read the same large answer slowly at once: it is one buffer
// they share, counted once against the total bound, so none of them is
// closed though together they have far more of it left to take than the
// bound.
void TestHttpServerReaders::readersOfOneAnswerCountItOnce()
{
    HttpServer server;
    constexpr qint64 bound = 2 * 1024 * 1024;
    constexpr int graceMs = 100;
    server.setMaxTotalOutput(bound);
    const QByteArray large(768 * 1024, 'a'); // one buffer, handed to each
    QVERIFY(server.listen(QHostAddress::LocalHost, 0,
                          [&](HttpRequest *, HttpResponse *response) { response->end(large); }));
    const quint16 port = server.serverPort();
    constexpr int readers = 12; // 9 MiB to take in all
    std::vector<ReaderSaw> saw(readers);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] {
            saw[size_t(i)] = readSlowly(port, "/large", large.size(), 64 * 1024, 2 * graceMs);
            ++done;
        });
    }
    qint64 mostHeld = 0;
    const bool ended = QTest::qWaitFor(
        [&] {
            mostHeld = qMax(mostHeld, server.heldOutput());
            return done == readers;
        },
        30000);
    for (std::thread &thread : threads)
        thread.join();
    QVERIFY(ended);
    int whole = 0;
    for (const ReaderSaw &one : saw)
        whole += one.whole;
    const QString figures = QStringLiteral("%1 of %2 answers whole; at most %3 bytes held").arg(whole).arg(readers).arg(mostHeld);
    qInfo().noquote() << figures;
    QVERIFY2(whole == readers, qPrintable(figures));
    QVERIFY2(mostHeld <= large.size() + readers * 1024, qPrintable(figures));
    QCOMPARE(server.heldOutput(), qint64(0));
}

void TestHttpServerReaders::aKeepAliveReaderKeepsItsNextAnswerBesideNonReaders_data()
{
    QTest::addColumn<bool>("firstLarge"); // else small: the kernel's buffers swallow it whole
    // When the reader begins to read its second answer, in graces after it asked.
    QTest::addColumn<int>("lateGraces");
    QTest::addColumn<bool>("whole");
    QTest::newRow("took its first answer in gulps, reads the next four graces in") << true << 4 << true;
    QTest::newRow("its first answer swallowed whole, reads the next four graces in") << false << 4 << true;
    // Once a rule closed it here, ranked against the non-readers: now only
    // its own client's lack of progress for the request time-out does.
    QTest::newRow("took its first answer in gulps, reads the next only eleven seconds in")
        << true << 36 << true;
}

// A keep-alive client takes one answer and, a while later, asks for a large
// one beside clients that never read and come and go; it begins to read only
// some graces in (its process busy), while the kernel's first gulp still
// hides whether it reads, and every non-reader is younger. Whether it took
// its first answer of its own or the kernel swallowed it whole, it keeps the
// next one whole: nobody is closed to make room for others.
void TestHttpServerReaders::aKeepAliveReaderKeepsItsNextAnswerBesideNonReaders()
{
    QFETCH(bool, firstLarge);
    QFETCH(int, lateGraces);
    QFETCH(bool, whole);
    HttpServer server;
    constexpr qint64 bound = 2 * 1024 * 1024;
    constexpr int graceMs = 300;
    constexpr qint64 gulp = 64 * 1024;
    server.setMaxTotalOutput(bound);
    // The reader's: within the bound alone, several times what the kernel's
    // buffers take; it holds more than any non-reader.
    const QByteArray large(bound, 'a');
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *request, HttpResponse *response) {
        const QByteArray path = request->rawUrl();
        // Each non-reader's a buffer of its own, as an answer made for it.
        response->end(path == "/large" ? large : path == "/huge" ? QByteArray(384 * 1024, 'h') : QByteArray("ok"));
    }));
    const quint16 port = server.serverPort();

    // Read by the test alone: nothing takes from its kernel buffers but the
    // gulps below. They are small, as the non-readers' are, so that none of
    // what they hold reaches them late enough to count as a take of its own.
    const int descriptor = loopbackClient(port, 4096, false);
    QVERIFY(descriptor >= 0);
    const auto closeReader = qScopeGuard([descriptor] { ::close(descriptor); });
    pollfd connected{descriptor, POLLOUT, 0};
    QCOMPARE(::poll(&connected, 1, 5000), 1);
    const auto turnFor = [](int ms) { turnUntil([] { return false; }, ms); };
    // Asks for path, waits lateMs, then takes a gulp every quarter grace
    // until the answer is whole (true) or the server closed the connection.
    const auto ask = [&](const QByteArray &path, int lateMs) {
        const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
            return false;
        turnFor(lateMs);
        QByteArray stream;
        QList<Reply> replies;
        std::vector<char> buffer(gulp);
        // Bounded by the answer's own progress, not by a total: on a busy
        // machine a whole answer at this pace takes longer than any fixed
        // time, and only a close by the server is a cut.
        QElapsedTimer sinceProgress;
        sinceProgress.start();
        while (sinceProgress.elapsed() < 60000) {
            // A gulp, or what the kernel has: its buffers refill from the
            // server's as they are read.
            qint64 taken = 0;
            for (int i = 0; i < 64 && taken < gulp; ++i) {
                const ssize_t n = ::recv(descriptor, buffer.data(), size_t(gulp - taken), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    return false;
                pollfd more{descriptor, POLLIN, 0};
                if (n < 0 && ::poll(&more, 1, 5) == 1)
                    continue;
                if (n < 0)
                    break;
                stream.append(buffer.data(), qsizetype(n));
                taken += n;
                sinceProgress.restart();
            }
            if (parseResponses(stream, &replies) && replies.size() == 1)
                return true;
            turnFor(graceMs / 4);
        }
        return false;
    };
    QVERIFY(ask(firstLarge ? "/large" : "/small", 0));

    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    // They live five graces, so that their rounds go stale while the late
    // reader does not read. Eight of them are enough for the bound; more, or
    // shorter lives, make a busy machine's server fall behind their closes
    // until the connection cap, where a keep-alive between requests (the
    // reader) gives way by rule.
    std::thread nonReaders([&] { opened = nonReadersUntil(port, "/huge", 8, 5 * graceMs, stop); });
    auto joinNonReaders = qScopeGuard([&] {
        stop = true;
        nonReaders.join();
    });
    // It asks again once its own takes are past the window, and the
    // non-readers' answers wait unread.
    turnFor(7 * graceMs);
    QVERIFY(turnUntil([&] { return server.heldOutput() > bound / 2; }, 30000));
    const bool got = ask("/large", lateGraces * graceMs);
    stop = true;
    nonReaders.join();
    joinNonReaders.dismiss();
    qInfo().noquote() << QStringLiteral("The second answer %1, beside %2 non-readers")
                             .arg(got ? QStringLiteral("whole") : QStringLiteral("cut"))
                             .arg(opened.load());
    QCOMPARE(got, whole);
}

namespace {

// Asks for path on a blocking connection of its own (Connection: close) and
// reads to the end: slowly (64 KiB every 10 ms) while slow is set, then at
// once; once nothing more came for 50 ms at its own pace, sets drained when
// given. The body of the answer, or "cut" when the server closed the
// connection before it was whole.
QByteArray readAnswer(quint16 port, const QByteArray &path, const std::atomic<bool> &slow,
                      std::atomic<qint64> *taken, std::atomic<bool> *drained)
{
    const int descriptor = loopbackClient(port, 0, true);
    if (descriptor < 0)
        return "cut";
    const auto closeIt = qScopeGuard([descriptor] { ::close(descriptor); });
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return "cut";
    QByteArray stream;
    std::vector<char> buffer(256 * 1024);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        pollfd more{descriptor, POLLIN, 0};
        if (::poll(&more, 1, 50) == 0) {
            if (drained && !slow)
                *drained = true;
            continue;
        }
        const ssize_t n = ::recv(descriptor, buffer.data(), slow ? 64 * 1024 : buffer.size(), 0);
        if (n <= 0)
            break;
        stream.append(buffer.data(), qsizetype(n));
        if (taken)
            *taken += n;
        if (slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QList<Reply> replies;
    return parseResponses(stream, &replies) && replies.size() == 1 ? replies[0].body : QByteArray("cut");
}

// Once response is handed over, right after the ranking its hand-over
// brings: the readers then take their answers at once, several beyond the
// room the bound leaves answers on their way, which is not what is looked
// at here.
void raiseBoundOnceHandedOver(HttpServer &server, HttpResponse *response)
{
    QObject::connect(response, &HttpResponse::done, &server,
                     [&server] { server.setMaxTotalOutput(64 * 1024 * 1024); });
}

} // namespace

// A client that took all that reached its socket waits for the server, not
// the server for it: when the server's thread is held up past the grace (a
// slow handler, a busy machine), none of its readers is closed for it, not
// one whose large answer began long before, nor one whose answer was handed
// over at the start of the pause.
void TestHttpServerReaders::aPauseOfTheServersIsNoStallOfItsReaders()
{
    HttpServer server;
    constexpr qint64 bound = 1024 * 1024;
    // Longer than the production grace: on a loaded machine the readers'
    // own threads may go unscheduled for half a second, which the grace
    // rightly counts against them.
    constexpr int graceMs = 1000;
    server.setMaxTotalOutput(bound);
    const QByteArray large(32 * bound, 'a');
    // Two buffers: a buffer that several answers share counts once.
    const QByteArray part(2 * bound, 'b');
    const QByteArray otherPart(part.size(), 'c');
    std::atomic<bool> slow{true};
    std::atomic<bool> drained{false};
    QPointer<HttpResponse> deferred;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *request, HttpResponse *response) {
        const QByteArray path = request->rawUrl();
        if (path == "/large") {
            response->end(large);
        } else if (path == "/deferred") {
            deferred = response;
        } else {
            // Held up: from when the first reader took all the kernel held
            // for it. Each answer handed over is a rise over the bound, so
            // the readers are ranked at once, before and after the pause.
            QElapsedTimer held;
            held.start();
            while (!drained && held.elapsed() < 10000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Past the server's last look at what it took (a tenth of a
            // grace apart at most), so that the rankings below look anew.
            std::this_thread::sleep_for(std::chrono::milliseconds(graceMs / 5));
            if (deferred)
                deferred->end(otherPart);
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * graceMs));
            raiseBoundOnceHandedOver(server, response);
            response->end(part);
        }
    }));
    const quint16 port = server.serverPort();
    std::atomic<qint64> taken{0};
    QByteArray first, second, third;
    std::atomic<int> done{0};
    std::vector<std::thread> readers;
    const auto joinReaders = qScopeGuard([&] {
        slow = false;
        for (auto &reader : readers)
            reader.join();
    });
    readers.emplace_back([&] {
        first = readAnswer(port, "/large", slow, &taken, &drained);
        ++done;
    });
    // Its answer is older than the grace, and it has taken some of its own.
    QVERIFY(turnUntil([&] { return taken > 0; }, 10000));
    turnUntil([] { return false; }, 3 * graceMs / 2);
    readers.emplace_back([&] {
        second = readAnswer(port, "/deferred", slow, nullptr, nullptr);
        ++done;
    });
    QVERIFY(turnUntil([&] { return !deferred.isNull(); }, 10000));
    slow = false;
    readers.emplace_back([&] {
        third = readAnswer(port, "/paused", slow, nullptr, nullptr);
        ++done;
    });
    QVERIFY(turnUntil([&] { return done == 3; }, 60000));
    QVERIFY(drained);
    QCOMPARE(first.size(), large.size());
    QCOMPARE(second.size(), part.size());
    QCOMPARE(third.size(), part.size());
}

// A client that begins to read its large answer near the end of the grace
// and takes all its socket had just before a ranking is not closed on what
// an earlier look saw: rankings look at a connection a tenth of a grace
// apart at most, and the one that would close it looks again.
void TestHttpServerReaders::aReaderThatDrainedSinceTheLastLookIsSeenSo()
{
    HttpServer server;
    constexpr qint64 bound = 1024 * 1024;
    constexpr int graceMs = 2000;
    constexpr int lookApartMs = graceMs / 10;
    server.setMaxTotalOutput(bound);
    const QByteArray large(32 * bound, 'a');
    // Distinct buffers: each hand-over is a rise over the bound of its own.
    const QByteArray part(2 * bound, 'b');
    const QByteArray otherPart(part.size(), 'c');
    std::atomic<bool> go{false};
    std::atomic<bool> drained{false};
    QElapsedTimer handedOver;
    QPointer<HttpResponse> deferred;
    qint64 rankedApartMs = -1;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *request, HttpResponse *response) {
        const QByteArray path = request->rawUrl();
        if (path == "/large") {
            handedOver.start();
            response->end(large);
        } else if (path == "/deferred") {
            deferred = response;
        } else {
            // The server's thread is held from here: only the rankings of
            // the two hand-overs below look at the reader.
            const auto until = [&](qint64 ms) {
                while (handedOver.elapsed() < ms)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
            until(graceMs - lookApartMs / 2);
            QElapsedTimer sinceFirst;
            sinceFirst.start();
            if (deferred)
                deferred->end(otherPart); // ranked: the reader's answer is new, and looked at
            go = true;
            QElapsedTimer waited;
            waited.start();
            while (!drained && waited.elapsed() < 10000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            until(graceMs + 10);
            rankedApartMs = sinceFirst.elapsed();
            raiseBoundOnceHandedOver(server, response);
            response->end(part); // ranked again: its answer is past the grace
        }
    }));
    const quint16 port = server.serverPort();
    QByteArray first, second, third;
    std::atomic<int> done{0};
    std::vector<std::thread> readers;
    const auto joinReaders = qScopeGuard([&] {
        go = true;
        for (auto &reader : readers)
            reader.join();
    });
    const auto ask = [port](const QByteArray &path) {
        const int descriptor = loopbackClient(port, 0, true);
        const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (descriptor >= 0)
            ::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        return descriptor;
    };
    // Takes the whole answer; from go on at once, draining first what waits.
    const auto take = [](int descriptor, std::atomic<bool> *go, std::atomic<bool> *drained) {
        if (descriptor < 0)
            return QByteArray("cut");
        const auto closeIt = qScopeGuard([descriptor] { ::close(descriptor); });
        QByteArray stream;
        std::vector<char> buffer(256 * 1024);
        for (int wait = 0; go && !*go && wait < 30000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (drained) {
            for (int empty = 0; empty < 2;) {
                const ssize_t n = ::recv(descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    stream.append(buffer.data(), qsizetype(n));
                    empty = 0;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    ++empty;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                } else {
                    break;
                }
            }
            *drained = true;
        }
        const timeval patience{30, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        for (ssize_t n; (n = ::recv(descriptor, buffer.data(), buffer.size(), 0)) > 0;)
            stream.append(buffer.data(), qsizetype(n));
        QList<Reply> replies;
        return parseResponses(stream, &replies) && replies.size() == 1 ? replies[0].body : QByteArray("cut");
    };
    const int late = ask("/large");
    QVERIFY(turnUntil([&] { return handedOver.isValid(); }, 10000));
    readers.emplace_back([&, late] {
        first = take(late, &go, &drained);
        ++done;
    });
    const int waiting = ask("/deferred");
    QVERIFY(turnUntil([&] { return !deferred.isNull(); }, 10000));
    readers.emplace_back([&, waiting] {
        second = take(waiting, nullptr, nullptr);
        ++done;
    });
    const int holding = ask("/paused");
    readers.emplace_back([&, holding] {
        third = take(holding, nullptr, nullptr);
        ++done;
    });
    QVERIFY(turnUntil([&] { return done == 3; }, 60000));
    qInfo().noquote() << QStringLiteral("The two rankings %1 ms apart").arg(rankedApartMs);
    QCOMPARE(first.size(), large.size());
    QCOMPARE(second.size(), part.size());
    QCOMPARE(third.size(), part.size());
}

// At the cap, a client that waits to be accepted takes the place of a
// connection whose request is still coming and whose client has sent nothing
// more for a while, not of a client taking a large answer in gulps whose
// answer was handed over long before.
void TestHttpServerReaders::aReaderTakingItsAnswerKeepsItsSlotAtTheCap()
{
    HttpServer server;
    server.setMaxConnections(3);
    const QByteArray large(3 * 1024 * 1024, 'a');
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *request, HttpResponse *response) {
        response->end(request->rawUrl() == "/large" ? large : QByteArray("ok"));
    }));
    const quint16 port = server.serverPort();
    std::atomic<qint64> taken{0};
    QByteArray body;
    // At most 64 KiB every 50 ms on a keep-alive connection, to the end.
    std::thread reader([&] {
        const int descriptor = loopbackClient(port, 64 * 1024, true);
        if (descriptor < 0)
            return;
        const auto closeIt = qScopeGuard([descriptor] { ::close(descriptor); });
        const timeval patience{10, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        const QByteArray request = "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        QByteArray stream;
        std::vector<char> buffer(64 * 1024);
        QList<Reply> replies;
        for (int gulp = 0; gulp < 1000 && !(parseResponses(stream, &replies) && replies.size() == 1); ++gulp) {
            const ssize_t n = ::recv(descriptor, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            stream.append(buffer.data(), qsizetype(n));
            taken += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (parseResponses(stream, &replies) && replies.size() == 1)
            body = replies[0].body;
    });
    auto joinReader = qScopeGuard([&] { reader.join(); });
    // Well past the grace, and past the kernel's first gulp.
    QVERIFY(turnUntil([&] { return taken > 1024 * 1024; }, 20000));
    // Two that hold a request body half sent, younger than the reader's answer.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no more are accepted until one closes"));
    std::vector<std::unique_ptr<QTcpSocket>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *holder = holders.back().get();
        holder->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(holder->waitForConnected(5000));
        holder->write("POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789");
        holder->flush();
        QVERIFY(turnUntil([&] { return server.connectionCount() == i + 2 && serverHasRead(server, *holder); }, 5000));
    }
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("closing one whose client has done nothing"));
    const QList<Reply> replies = exchange({"GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, 1, nullptr, port);
    QCOMPARE(replies.size(), 1);
    QVERIFY(turnUntil([&] { return holders[0]->state() == QAbstractSocket::UnconnectedState; }, 5000));
    QVERIFY(turnUntil([&] { return body.size() == large.size() || taken >= large.size(); }, 30000));
    joinReader.dismiss();
    reader.join();
    QCOMPARE(body.size(), large.size());
}

void TestHttpServerReaders::aReaderKeepsItsAnswersBesideSlowPipeliners_data()
{
    // The reader's gulps and the pauses after them, in graces: the pace the
    // server promises is 64 KiB every four.
    QTest::addColumn<int>("gulp");
    QTest::addColumn<int>("shortestPauseGraces10"); // tenths of a grace
    QTest::addColumn<int>("longestPauseGraces10");
    QTest::newRow("64 KiB gulps, pauses of 1.2 to 4 graces") << 64 * 1024 << 12 << 40;
    QTest::newRow("64 KiB gulps, every 4 graces") << 64 * 1024 << 40 << 40;
    QTest::newRow("steady, 1700 bytes every tenth of a grace") << 1700 << 1 << 1;
}

// Clients that pipeline small requests and take a gulp of their answers
// every five graces (slower than the pace the server promises) hold
// together far more than the total output bound, and connect again when
// closed. A client that takes a large answer at the promised pace or faster
// on a keep-alive connection of its own beside them gets every answer whole:
// on its new connection the kernel's first gulp hides its takes for a while,
// in which it is not judged; then it keeps pace, they do not.
void TestHttpServerReaders::aReaderKeepsItsAnswersBesideSlowPipeliners()
{
    QFETCH(int, gulp);
    QFETCH(int, shortestPauseGraces10);
    QFETCH(int, longestPauseGraces10);
    HttpServer server;
    constexpr qint64 bound = 8 * 1024 * 1024;
    constexpr int graceMs = 100;
    constexpr int crowd = 16; // some 1.1 MB of answers each
    server.setMaxTotalOutput(bound);
    const QByteArray large(1024 * 1024, 'a'); // the reader's: sixteen gulps of 64 KiB
    const QByteArray small(100 * 1000, 's');
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *request, HttpResponse *response) {
        response->end(request->rawUrl() == "/large" ? large : small);
    }));
    const quint16 port = server.serverPort();
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread pipeliners([&] {
        opened = pipelineSlowly(port, "/small", crowd, 64 * 1024, 16, 64 * 1024, 5 * graceMs, stop);
    });
    std::atomic<bool> readerDone{false};
    std::atomic<bool> readerStop{false};
    ReaderSaw saw;
    std::thread reader;
    auto joinAll = qScopeGuard([&] {
        stop = true;
        readerStop = true;
        pipeliners.join();
        if (reader.joinable())
            reader.join();
    });
    // They hold past the bound before the reader comes: every one of them
    // is older than it.
    QVERIFY(turnUntil([&] { return server.heldOutput() > bound; }, 20000));
    reader = std::thread([&] {
        saw = readInGulps(port, "/large", large.size(), 0, gulp, shortestPauseGraces10 * graceMs / 10,
                          longestPauseGraces10 * graceMs / 10, 2, readerStop);
        readerDone = true;
    });
    qint64 mostHeld = 0;
    const bool ended = turnUntil(
        [&] {
            mostHeld = qMax(mostHeld, server.heldOutput());
            return readerDone.load();
        },
        60000);
    joinAll.dismiss();
    stop = true;
    readerStop = true;
    pipeliners.join();
    reader.join();
    const QString figures =
        QStringLiteral("%1 of %2 answers whole, closed %3 times (at most %4 bytes taken), beside %5 connections; "
                       "at most %6 bytes held")
            .arg(saw.whole)
            .arg(saw.asked)
            .arg(saw.closed)
            .arg(saw.received)
            .arg(opened.load())
            .arg(mostHeld);
    qInfo().noquote() << figures;
    QVERIFY(ended);
    QVERIFY2(saw.whole == 2 && saw.closed == 0, qPrintable(figures));
    // Within the bound, the allowance of answers on their way and an
    // eighth of the bound over it within a turn.
    QVERIFY2(mostHeld <= 2 * bound + bound / 8 + 2 * large.size(), qPrintable(figures));
}

QTEST_MAIN(TestHttpServerReaders)
#include "tst_httpserverreaders.moc"
