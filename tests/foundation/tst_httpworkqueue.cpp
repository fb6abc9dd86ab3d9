#include "httpserverwrapper.h"
#include "httpclients.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace HttpClients;

// Costly answers that wait: for a place among those made at once, for room
// in the answers the port holds, or for an answer others share.
class TestHttpWorkQueue : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void requestsWaitingForRoomAreAnsweredOrRefusedByTheirDeadline();
    void aRequestThatJoinedOutlivesTheDeadlineOfTheOneItJoined();
    void whenTheOwnerOfASharedAnswerGoesTheNextWaitsForAPlace();
    void atTheBoundARequestOthersJoinedKeepsItsPlace();
    void aWorkThatGivesItsPlaceBackTakesOneAgainFirst();

private:
    struct HeldWork
    {
        QPointer<HttpResponse> response;
        HttpWorkQueue::Ticket ticket;
    };
    struct Client
    {
        std::unique_ptr<QTcpSocket> socket;
        QByteArray stream;
    };
    // A client that sends the requests for paths at once; its answers
    // gather in its stream.
    Client *ask(const QList<QByteArray> &paths);
    // Its replies once count came whole.
    QList<Reply> repliesOf(Client *client, int count);
    // A client that asks for an answer larger than the bound and reads
    // none of it: the port holds it, and has no room, until it goes.
    int holdTheBound();
    int asked() const { return m_asked; }

    std::unique_ptr<HttpServerWrapper> m_server;
    quint16 m_port = 0;
    // Works made at once, or held until the test ends them.
    bool m_holdWorks = false;
    QList<HeldWork> m_held;
    int m_asked = 0;
    int m_mostAtOnce = 0;
    std::vector<std::unique_ptr<Client>> m_clients;
};

void TestHttpWorkQueue::init()
{
    m_server = std::make_unique<HttpServerWrapper>();
    m_server->server()->setMaxTotalOutput(256 * 1024);
    m_holdWorks = false;
    m_held.clear();
    m_asked = 0;
    m_mostAtOnce = 0;
    m_server->addRoute(QStringLiteral("/big"), [](HttpRequest *, HttpResponse *response) {
        response->end(QByteArray(2 * 1024 * 1024, 'b'));
    });
    m_server->addRoute(QStringLiteral("/device/"), [this](HttpRequest *request, HttpResponse *response) {
        ++m_asked;
        m_server->workQueue()->run(
            response,
            [this](HttpResponse *response, HttpWorkQueue::Ticket ticket) {
                m_mostAtOnce = qMax(m_mostAtOnce, m_server->workQueue()->runningCount());
                if (m_holdWorks)
                    m_held.append({response, std::move(ticket)});
                else
                    response->end("made " + response->parent()->objectName().toUtf8());
            },
            request->rawUrl());
    });
    m_port = quint16(m_server->listen(QHostAddress::LocalHost, 0));
    QVERIFY(m_port != 0);
}

void TestHttpWorkQueue::cleanup()
{
    m_held.clear();
    m_clients.clear();
    m_server.reset();
}

TestHttpWorkQueue::Client *TestHttpWorkQueue::ask(const QList<QByteArray> &paths)
{
    m_clients.push_back(std::make_unique<Client>());
    Client *client = m_clients.back().get();
    client->socket = std::make_unique<QTcpSocket>();
    QTcpSocket *socket = client->socket.get();
    connect(socket, &QTcpSocket::readyRead, socket, [client] { client->stream += client->socket->readAll(); });
    socket->connectToHost(QHostAddress::LocalHost, m_port);
    QByteArray requests;
    for (const QByteArray &path : paths)
        requests += "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    socket->write(requests);
    return client;
}

QList<Reply> TestHttpWorkQueue::repliesOf(Client *client, int count)
{
    QList<Reply> replies;
    if (!turnUntil([&] { return parseResponses(client->stream, &replies) && replies.size() >= count; }, 15000))
        return {};
    return replies;
}

int TestHttpWorkQueue::holdTheBound()
{
    const int descriptor = loopbackClient(m_port, 4096, true);
    if (descriptor < 0)
        return -1;
    const QByteArray request("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != ssize_t(request.size())
        || !turnUntil([this] { return !m_server->server()->hasOutputRoom(); }, 10000)) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// The port holds all the answers it may while requests for costly answers
// come, some for the same data: each gets one answer, refused with 503 and
// Retry-After once it waited its deadline, and one that comes once there is
// room again is made.
void TestHttpWorkQueue::requestsWaitingForRoomAreAnsweredOrRefusedByTheirDeadline()
{
    m_server->workQueue()->setWaitDeadline(300);
    int holder = holdTheBound();
    QVERIFY(holder >= 0);
    const auto closeHolder = qScopeGuard([&holder] {
        if (holder >= 0)
            ::close(holder);
    });
    const QList<QByteArray> paths{"/device/a", "/device/b", "/device/a", "/device/c?value=x", "/device/a",
                                  "/device/b"};
    QList<Client *> clients;
    for (const QByteArray &path : paths)
        clients << ask({path});
    QVERIFY(turnUntil([&] { return asked() == paths.size(); }, 10000));
    for (qsizetype i = 0; i < clients.size(); ++i) {
        const QList<Reply> replies = repliesOf(clients[i], 1);
        QVERIFY2(replies.size() == 1, paths[i].constData());
        QCOMPARE(replies[0].status, 503);
        QCOMPARE(replies[0].headers.value("retry-after"), QByteArray::number(HttpWorkQueue::RetryAfterSeconds));
    }
    QCOMPARE(m_server->workQueue()->startedCount(), quint64(0));
    QCOMPARE(m_server->workQueue()->waitingCount(), 0);
    // Room again: made.
    ::close(holder);
    holder = -1;
    QVERIFY(turnUntil([this] { return m_server->server()->hasOutputRoom(); }, 10000));
    const QList<Reply> replies = repliesOf(ask({"/device/a"}), 1);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].status, 200);
}

// Only the request that waited its deadline is refused: one that joined it
// later waits on within its own, and is made once there is room.
void TestHttpWorkQueue::aRequestThatJoinedOutlivesTheDeadlineOfTheOneItJoined()
{
    constexpr int deadline = 3000;
    m_server->workQueue()->setWaitDeadline(deadline);
    int holder = holdTheBound();
    QVERIFY(holder >= 0);
    const auto closeHolder = qScopeGuard([&holder] {
        if (holder >= 0)
            ::close(holder);
    });
    QElapsedTimer since;
    since.start();
    Client *first = ask({"/device/shared"});
    QVERIFY(turnUntil([&] { return asked() == 1; }, 10000));
    // A third of the deadline later, another asks for the same.
    QVERIFY(turnUntil([&] { return since.elapsed() >= deadline / 3; }, 2 * deadline));
    Client *joined = ask({"/device/shared"});
    QVERIFY(turnUntil([&] { return asked() == 2; }, 10000));
    QCOMPARE(m_server->workQueue()->waitingCount(), 1);
    const QList<Reply> refused = repliesOf(first, 1);
    QCOMPARE(refused.size(), 1);
    QCOMPARE(refused[0].status, 503);
    QCOMPARE(refused[0].headers.value("retry-after"), QByteArray::number(HttpWorkQueue::RetryAfterSeconds));
    QVERIFY(joined->stream.isEmpty());
    // Room again within the joined one's deadline: made for it.
    ::close(holder);
    holder = -1;
    const QList<Reply> made = repliesOf(joined, 1);
    QCOMPARE(made.size(), 1);
    QCOMPARE(made[0].status, 200);
    QCOMPARE(m_server->workQueue()->startedCount(), quint64(1));
    QCOMPARE(m_server->workQueue()->expiredCount(), quint64(1));
}

// The owner of a shared answer goes while it is being made: the one that
// joined it takes over, made only once a place is free.
void TestHttpWorkQueue::whenTheOwnerOfASharedAnswerGoesTheNextWaitsForAPlace()
{
    m_holdWorks = true;
    m_server->workQueue()->setLimits(1, 8);
    Client *blocker = ask({"/device/block"});
    QVERIFY(turnUntil([&] { return m_held.size() == 1; }, 10000));
    Client *owner = ask({"/device/shared"});
    QVERIFY(turnUntil([&] { return asked() == 2; }, 10000));
    Client *joined = ask({"/device/shared"});
    QVERIFY(turnUntil([&] { return asked() == 3; }, 10000));
    QCOMPARE(m_server->workQueue()->waitingCount(), 1);
    // The blocker is made: the owner's answer is made next.
    HeldWork block = m_held.takeFirst();
    block.response->end("block");
    block = HeldWork();
    QVERIFY(turnUntil([&] { return m_held.size() == 1; }, 10000));
    QCOMPARE(repliesOf(blocker, 1).size(), 1);
    // Its client goes; its work still holds its place.
    const int connections = m_server->server()->connectionCount();
    owner->socket->abort();
    QVERIFY(turnUntil([&] { return m_server->server()->connectionCount() == connections - 1; }, 10000));
    QVERIFY(!m_held.first().response);
    QCOMPARE(m_server->workQueue()->runningCount(), 1);
    // The work ends unanswered: the joined one is made in its place.
    m_held.clear();
    QVERIFY(turnUntil([&] { return m_held.size() == 1; }, 10000));
    m_held.takeFirst().response->end("shared");
    const QList<Reply> replies = repliesOf(joined, 1);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].body, QByteArray("shared"));
    QCOMPARE(m_mostAtOnce, 1);
    QCOMPARE(m_server->workQueue()->startedCount(), quint64(3));
}

// At the bound of waiting requests, one that others joined is not the one
// that gives way: their answer goes on waiting, and none of them is refused.
void TestHttpWorkQueue::atTheBoundARequestOthersJoinedKeepsItsPlace()
{
    m_holdWorks = true;
    m_server->workQueue()->setLimits(1, 2);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("refused another with 503"));
    Client *blocker = ask({"/device/block"});
    QVERIFY(turnUntil([&] { return m_held.size() == 1; }, 10000));
    // Pipelines two: both wait, the bound reached.
    Client *deep = ask({"/device/a", "/device/b"});
    QVERIFY(turnUntil([&] { return asked() == 3; }, 10000));
    Client *joined = ask({"/device/b"});
    QVERIFY(turnUntil([&] { return asked() == 4; }, 10000));
    QCOMPARE(m_server->workQueue()->waitingCount(), 2);
    // One more, from a connection that pipelines less: the deep one's
    // newest that none joined gives way.
    Client *late = ask({"/device/c"});
    QVERIFY(turnUntil([&] { return asked() == 5; }, 10000));
    QCOMPARE(m_server->workQueue()->refusedCount(), quint64(1));
    for (int made = 0; made < 3; ++made) {
        QVERIFY(turnUntil([&] { return !m_held.isEmpty(); }, 10000));
        HeldWork work = m_held.takeFirst();
        QVERIFY(work.response);
        work.response->end("made");
    }
    QCOMPARE(repliesOf(blocker, 1).size(), 1);
    const QList<Reply> deepReplies = repliesOf(deep, 2);
    QCOMPARE(deepReplies.size(), 2);
    QCOMPARE(deepReplies[0].status, 503);
    QCOMPARE(deepReplies[1].status, 200);
    const QList<Reply> joinedReplies = repliesOf(joined, 1);
    QCOMPARE(joinedReplies.size(), 1);
    QCOMPARE(joinedReplies[0].status, 200);
    const QList<Reply> lateReplies = repliesOf(late, 1);
    QCOMPARE(lateReplies.size(), 1);
    QCOMPARE(lateReplies[0].status, 200);
}

QTEST_MAIN(TestHttpWorkQueue)
// A work that waits for something slow of its own gives its place back:
// others are made meanwhile. Its answer takes a place again before the
// requests that wait; as many as the queue bounds wait so at once, and a
// place given back that goes unresumed is counted no more.
void TestHttpWorkQueue::aWorkThatGivesItsPlaceBackTakesOneAgainFirst()
{
    m_holdWorks = true;
    HttpWorkQueue *queue = m_server->workQueue();
    queue->setLimits(1, 8);
    queue->setMaxAside(1);
    Client *slow = ask({"/device/slow"});
    QVERIFY(turnUntil([&] { return m_held.size() == 1; }, 10000));
    HeldWork waiting = m_held.takeFirst();
    QVERIFY(waiting.ticket.giveBack());
    QVERIFY(!waiting.ticket.giveBack());
    QCOMPARE(queue->runningCount(), 0);
    QCOMPARE(queue->asideCount(), 1);
    // Made in the place given back.
    Client *other = ask({"/device/other"});
    QVERIFY(turnUntil([&] { return m_held.size() == 1; }, 10000));
    HeldWork made = m_held.takeFirst();
    // None more gives its place back while one does.
    QVERIFY(!made.ticket.giveBack());
    Client *later = ask({"/device/later"});
    QVERIFY(turnUntil([&] { return queue->waitingCount() == 1; }, 10000));
    // The slow one's answer is there: it waits for the place, before the
    // later request.
    waiting.ticket.resume(waiting.response, [](HttpResponse *response, HttpWorkQueue::Ticket) {
        response->end("slow, at last");
    });
    QCOMPARE(queue->asideCount(), 0);
    QCOMPARE(queue->waitingCount(), 2);
    QVERIFY(slow->stream.isEmpty());
    made.response->end("other");
    made = HeldWork();
    QList<Reply> replies = repliesOf(slow, 1);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].body, QByteArray("slow, at last"));
    QCOMPARE(repliesOf(other, 1).size(), 1);
    QVERIFY(turnUntil([&] { return m_held.size() == 1; }, 10000));
    QVERIFY(later->stream.isEmpty());
    // A place given back whose work ends unresumed (its client went, say).
    HeldWork gone = m_held.takeFirst();
    QVERIFY(gone.ticket.giveBack());
    QCOMPARE(queue->asideCount(), 1);
    gone.response->end("later");
    gone = HeldWork();
    QVERIFY(turnUntil([&] { return queue->asideCount() == 0; }, 10000));
    QCOMPARE(queue->runningCount(), 0);
    waiting = HeldWork();
    QCOMPARE(repliesOf(later, 1).size(), 1);
    QCOMPARE(queue->startedCount(), quint64(3));
}

#include "tst_httpworkqueue.moc"
