#include "http/httpserver.h"
#include "httpclients.h"

#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace HttpClients;

// The connection cap beside crowds whose clients never pause: a fresh
// client is still served, and no answer being taken is cut. Empty lines
// sent without end begin no request: such a client is as idle as one that
// sends nothing.
class TestHttpServerCap : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void aFreshClientIsServedBesideACrowdThatNeverPauses_data();
    void aFreshClientIsServedBesideACrowdThatNeverPauses();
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

QTEST_MAIN(TestHttpServerCap)
#include "tst_httpservercap.moc"
