#include "http/httpserver.h"
#include "httpclients.h"

#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace HttpClients;

// The connection cap beside crowds whose clients never pause: a fresh
// client is still served, no answer being taken is cut, and a connection
// closed to make room meets what its client sent meanwhile without a reset.
// Empty lines sent without end begin no request: such a client is as idle
// as one that sends nothing.
class TestHttpServerCap : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void aFreshClientIsServedBesideACrowdThatNeverPauses_data();
    void aFreshClientIsServedBesideACrowdThatNeverPauses();
    void pipelinedBatchesAtTheCapAreAnsweredOrClosedOnCleanly();
};

void TestHttpServerCap::aFreshClientIsServedBesideACrowdThatNeverPauses_data()
{
    // Clients of the crowd whose head comes in one piece, in two a gap
    // apart (slower than a local client sends one), and that send an empty
    // line every 0.3 s; more than the cap, so that some of them wait in the
    // backlog too.
    QTest::addColumn<int>("whole");
    QTest::addColumn<int>("slow");
    QTest::addColumn<int>("emptyLines");
    QTest::newRow("keep-alives that ask again at once") << 24 << 0 << 0;
    QTest::newRow("heads in two pieces") << 0 << 24 << 0;
    QTest::newRow("both") << 12 << 12 << 0;
    QTest::newRow("empty lines every 0.3 s") << 0 << 0 << 24;
    QTest::newRow("empty lines beside keep-alives") << 8 << 0 << 16;
}

void TestHttpServerCap::aFreshClientIsServedBesideACrowdThatNeverPauses()
{
    QFETCH(int, whole);
    QFETCH(int, slow);
    QFETCH(int, emptyLines);
    constexpr int cap = 16;
    int crowdAnswered = 0;
    HttpServer server;
    server.setMaxConnections(cap);
    // No client of the crowd goes for want of a head while the fresh one
    // waits: room is made by the rules at the cap alone.
    server.setHeadTimeout(120000);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&crowdAnswered](HttpRequest *request, HttpResponse *response) {
        if (request->url().path() == QLatin1String("/crowd"))
            ++crowdAnswered;
        response->end(QByteArray(2048, 'a'));
    }));
    const quint16 port = server.serverPort();
    std::atomic<bool> stop{false};
    std::vector<CrowdSaw> saw(size_t(whole + slow));
    std::vector<std::thread> crowd;
    const auto stopCrowd = qScopeGuard([&] {
        stop = true;
        for (std::thread &client : crowd)
            client.join();
    });
    for (int i = 0; i < whole + slow; ++i) {
        crowd.emplace_back([&, i] {
            saw[size_t(i)] = askWithoutPause(port, "/crowd", i < whole ? 0 : 2 * HttpServer::SlowHeadMs, stop);
        });
    }
    for (int i = 0; i < emptyLines; ++i)
        crowd.emplace_back([&] { sendEmptyLines(port, 300, stop); });
    // The crowd holds every place, and is being answered, before the fresh
    // client comes (on a busy machine its first heads come late).
    const int answeredFirst = whole + slow > 0 ? cap : 0;
    QVERIFY(turnUntil([&] { return server.connectionCount() == cap && crowdAnswered >= answeredFirst; }, 60000));

    const int fresh = loopbackClient(port, 0, true);
    QVERIFY(fresh >= 0);
    const auto closeFresh = qScopeGuard([fresh] { ::close(fresh); });
    const QByteArray request("GET /fresh HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QCOMPARE(::send(fresh, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
    QByteArray stream;
    QList<Reply> replies;
    // Generous: without room made it never comes while the crowd runs.
    const bool answered = turnUntil(
        [&] {
            char chunk[4096];
            const ssize_t got = ::recv(fresh, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0)
                stream.append(chunk, got);
            return parseResponses(stream, &replies) && replies.size() == 1;
        },
        20000);
    // Each client looks at stop at least every 50 ms.
    stop = true;
    for (std::thread &client : crowd)
        client.join();
    crowd.clear();
    QVERIFY2(answered, "the fresh client was not answered while the crowd ran");
    QCOMPARE(replies[0].status, 200);
    CrowdSaw all;
    for (const CrowdSaw &client : saw) {
        all.whole += client.whole;
        all.cut += client.cut;
        all.closedAfterAnswer += client.closedAfterAnswer;
        all.closedBetween += client.closedBetween;
    }
    qInfo("crowd: %d answers, %d closed after an answer, %d between requests, %d cut", all.whole,
          all.closedAfterAnswer, all.closedBetween, all.cut);
    QCOMPARE(all.cut, 0);
    QVERIFY(all.whole > 0 || whole + slow == 0);
}

namespace {

// What keep-alive clients pipelining batches saw of them: answered whole;
// the connection closed on after an answer that said so, or with none of the
// batch answered; and batches a connection was reset under, or closed in the
// midst of without a word.
struct BatchesSaw
{
    std::atomic<int> whole{0};
    std::atomic<int> closedAfterSaying{0};
    std::atomic<int> closedUnanswered{0};
    std::atomic<int> reset{0};
    std::atomic<int> dropped{0};
};

// A keep-alive client that sends batch pipelined at once, again as soon as
// each is answered whole; a connection the server closes is opened anew.
// Runs until stop.
void pipelineBatches(quint16 port, const QByteArray &batch, int requests, BatchesSaw *saw,
                     const std::atomic<bool> &stop)
{
    // Bounded by stop: every wait below looks at it at least every 50 ms.
    while (!stop) {
        const int descriptor = loopbackClient(port, 0, true);
        if (descriptor < 0)
            continue;
        bool open = true;
        while (open && !stop) {
            if (::send(descriptor, batch.constData(), size_t(batch.size()), MSG_NOSIGNAL) != ssize_t(batch.size())) {
                // Closed on before the batch went: a reset if it was not
                // the server's FIN.
                if (wasReset(descriptor))
                    ++saw->reset;
                break;
            }
            QByteArray stream;
            QList<Reply> replies;
            while (!stop) {
                pollfd ready{descriptor, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0)
                    continue;
                char chunk[16384];
                const ssize_t got = ::recv(descriptor, chunk, sizeof chunk, MSG_DONTWAIT);
                if (got > 0) {
                    stream.append(chunk, got);
                    if (parseResponses(stream, &replies) && replies.size() == requests) {
                        ++saw->whole;
                        break;
                    }
                    continue;
                }
                if (got < 0 && errno == EAGAIN)
                    continue;
                open = false;
                const bool whole = parseResponses(stream, &replies);
                if (got < 0 || wasReset(descriptor))
                    ++saw->reset;
                else if (whole && replies.isEmpty())
                    ++saw->closedUnanswered;
                else if (whole && replies.last().headers.value("connection").compare("close", Qt::CaseInsensitive) == 0)
                    ++saw->closedAfterSaying;
                else
                    ++saw->dropped; // an answer cut, or the rest of the batch left without a word
                break;
            }
        }
        ::close(descriptor);
    }
}

} // namespace

// Keep-alives that pipeline a batch at once beside clients that wait at the
// cap, so that room is made again and again: every batch is answered whole,
// or its connection is closed on cleanly (the server's FIN after every
// answer it began, the last saying the connection closes), never reset under
// answers on their way.
void TestHttpServerCap::pipelinedBatchesAtTheCapAreAnsweredOrClosedOnCleanly()
{
    constexpr int cap = 8;
    constexpr int requests = 12;
    constexpr int batches = 2000;
    HttpServer server;
    server.setMaxConnections(cap);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0,
                          [](HttpRequest *, HttpResponse *response) { response->end(QByteArray(512, 'a')); }));
    const quint16 port = server.serverPort();
    std::atomic<bool> stop{false};
    BatchesSaw saw;
    std::vector<std::thread> crowd;
    const auto stopCrowd = qScopeGuard([&] {
        stop = true;
        for (std::thread &client : crowd)
            client.join();
    });
    QByteArray batch;
    for (int i = 0; i < requests; ++i)
        batch += "GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < cap; ++i)
        crowd.emplace_back([&] { pipelineBatches(port, batch, requests, &saw, stop); });
    // Clients that wait at the cap all along: each sends an empty line as it
    // connects and nothing more, so that its place is free to take.
    for (int i = 0; i < cap; ++i)
        crowd.emplace_back([&] { sendEmptyLines(port, 60000, stop); });
    const auto ended = [&] {
        return saw.whole + saw.closedAfterSaying + saw.closedUnanswered + saw.reset + saw.dropped;
    };
    // A busy machine runs fewer rounds in the time; each is a chance of a
    // close crossing a batch.
    turnUntil([&] { return ended() >= batches || saw.reset + saw.dropped > 0; }, 30000);
    stop = true;
    for (std::thread &client : crowd)
        client.join();
    crowd.clear();
    qInfo("batches: %d whole, %d closed on after an answer that said so, %d closed on unanswered, %d reset, "
          "%d dropped",
          saw.whole.load(), saw.closedAfterSaying.load(), saw.closedUnanswered.load(), saw.reset.load(),
          saw.dropped.load());
    QCOMPARE(saw.reset.load(), 0);
    QCOMPARE(saw.dropped.load(), 0);
    // Answered, whole or up to the close (on a busy machine a client waits
    // at nearly every turn, and most batches end at a close); and closed on.
    QVERIFY(saw.whole + saw.closedAfterSaying > 0);
    QVERIFY(saw.closedAfterSaying + saw.closedUnanswered > 0);
}

QTEST_MAIN(TestHttpServerCap)
#include "tst_httpservercap.moc"
