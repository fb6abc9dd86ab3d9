#include "httpserverwrapper.h"
#include "httpclients.h"
#include "http/givewaychoice.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace HttpClients;

class TestHttpServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void routes_data();
    void routes();
    void bodyInSeveralPacketsIsDispatchedOnce();
    void chunkedBody();
    void routeRegisteredTwiceKeepsTheSecond();
    void withoutRoutesEveryRequestGets404();
    void pipelinedRequestsAnswerInOrder();
    void clientGoneBeforeLateAnswer();
    void oversizedBody_data();
    void oversizedBody();
    void refusedClientThatGoesOnSendingIsCutOff();
    void hostMustBeLoopback_data();
    void hostMustBeLoopback();
    void malformedRequestIsRefusedAndClosed_data();
    void malformedRequestIsRefusedAndClosed();
    void upgradeIsRefusedWithoutDispatch_data();
    void upgradeIsRefusedWithoutDispatch();
    void slowOrIdleClientsAreCut();
    void aSlowReaderKeepsItsConnection_data();
    void aSlowReaderKeepsItsConnection();
    void slowHeadIsCutWhileAnotherIsServed_data();
    void slowHeadIsCutWhileAnotherIsServed();
    void atTheCapTheLongestWaitingGivesWay_data();
    void atTheCapTheLongestWaitingGivesWay();
    void aConnectionThePortClosesTakesLaterInputWithoutAReset_data();
    void aConnectionThePortClosesTakesLaterInputWithoutAReset();
    void clientsThatStayAfterTheEndHoldNoPlace();
    void theInputBoundRefusesTheMostHeldTheLongest_data();
    void theInputBoundRefusesTheMostHeldTheLongest();
    void atTheCapHoldersGiveWayAsFastAsClientsCome_data();
    void atTheCapHoldersGiveWayAsFastAsClientsCome();
    void costlyAnswersTakeTurns_data();
    void costlyAnswersTakeTurns();
    void requestsForTheSameDataShareOneAnswer();
    void pipelineTakesTurnsWithOtherConnections();
    void portTakenGivesZero();
    void connectionCapPausesAccepting();
    void silentClientsLeaveRoomForANewOne_data();
    void silentClientsLeaveRoomForANewOne();

private:
    void addRoute(HttpServerWrapper &server, const QString &prefix);
    QList<Reply> exchange(const QList<QByteArray> &chunks, int expected, bool *closed = nullptr,
                          quint16 port = 0);
    // Status of a request to /serial/1 with the extra arguments.
    int curlStatus(const QStringList &args);
    QByteArray get(const QString &path) const;

    HttpServerWrapper m_server;
    quint16 m_port = 0;
    QStringList m_hits;
    QByteArray m_lastBody;
};

void TestHttpServer::addRoute(HttpServerWrapper &server, const QString &prefix)
{
    server.addRoute(prefix, [this, prefix](HttpRequest *request, HttpResponse *response) {
        m_hits << prefix;
        m_lastBody = request->collectedData();
        response->addHeader("X-Route", prefix.toUtf8());
        response->end(prefix.toUtf8() + ' ' + QByteArray::number(request->collectedData().size()));
    });
}

void TestHttpServer::initTestCase()
{
    for (const QString &prefix : {QStringLiteral("/debug/"), QStringLiteral("/serial/"), QStringLiteral("/cloudid/"),
                                  QStringLiteral("/description.xml"), QStringLiteral("/")})
        addRoute(m_server, prefix);
    // Answers after a delay, as the sign-in route does.
    m_server.addRoute(QStringLiteral("/later/"), [this](HttpRequest *request, HttpResponse *response) {
        m_hits << QStringLiteral("/later/");
        QPointer<HttpResponse> guard(response);
        QTimer::singleShot(100, this, [this, guard] {
            m_hits << QStringLiteral("late answer");
            if (guard)
                guard->end("late");
        });
    });
    m_port = static_cast<quint16>(m_server.listen(QHostAddress::LocalHost, 0));
    QVERIFY(m_port != 0);
}

QByteArray TestHttpServer::get(const QString &path) const
{
    return QStringLiteral("GET %1 HTTP/1.1\r\nHost: 127.0.0.1:%2\r\n\r\n").arg(path).arg(m_port).toUtf8();
}

QList<Reply> TestHttpServer::exchange(const QList<QByteArray> &chunks, int expected, bool *closed, quint16 port)
{
    return HttpClients::exchange(chunks, expected, closed, port ? port : m_port);
}


int TestHttpServer::curlStatus(const QStringList &args)
{
    return curl(QStringList{QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                            QStringLiteral("%{http_code}")}
                + args + QStringList{QStringLiteral("http://127.0.0.1:%1/serial/1").arg(m_port)})
        .toInt();
}

void TestHttpServer::routes_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("route");
    for (const QString &client : {QStringLiteral("curl"), QStringLiteral("qnam")}) {
        const QByteArray c = client.toUtf8();
        QTest::newRow(c + " serial with id") << client << "/serial/123" << "/serial/";
        QTest::newRow(c + " serial without slash") << client << "/serial" << "/";
        QTest::newRow(c + " query not part of the path") << client << "/description.xml?x=1" << "/description.xml";
        QTest::newRow(c + " longer path with prefix") << client << "/description.xmlx" << "/description.xml";
        QTest::newRow(c + " case-sensitive") << client << "/Debug/x" << "/";
        QTest::newRow(c + " percent-decoded before matching") << client << "/ser%69al/1" << "/serial/";
        QTest::newRow(c + " root") << client << "/" << "/";
    }
}

void TestHttpServer::routes()
{
    QFETCH(QString, client);
    QFETCH(QString, path);
    QFETCH(QString, route);
    m_hits.clear();
    const QString url = QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    QByteArray body;
    if (client == QLatin1String("curl")) {
        body = curl({QStringLiteral("--path-as-is"), url});
    } else {
        QNetworkAccessManager nam;
        nam.setProxy(QNetworkProxy::NoProxy);
        QNetworkReply *reply = nam.get(QNetworkRequest(QUrl::fromEncoded(url.toUtf8())));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QCOMPARE(reply->rawHeader("X-Route"), route.toUtf8());
        body = reply->readAll();
        reply->deleteLater();
    }
    QCOMPARE(body, route.toUtf8() + " 0");
    QCOMPARE(m_hits, QStringList{route});
}

void TestHttpServer::bodyInSeveralPacketsIsDispatchedOnce()
{
    m_hits.clear();
    const QByteArray head = QStringLiteral("POST /serial/7 HTTP/1.1\r\nHost: localhost:%1\r\nContent-Length: 12\r\n\r\n")
                                .arg(m_port)
                                .toUtf8();
    const QList<Reply> replies = exchange({head.left(20), head.mid(20), "hello ", "wor", "ld!"}, 1);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].status, 200);
    QCOMPARE(replies[0].body, QByteArray("/serial/ 12"));
    QCOMPARE(m_hits, QStringList{"/serial/"});
    QCOMPARE(m_lastBody, QByteArray("hello world!"));
}

void TestHttpServer::chunkedBody()
{
    m_hits.clear();
    const QByteArray head =
        QStringLiteral("POST /cloudid/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n").toUtf8();
    const QList<Reply> replies = exchange({head, "5\r\nhel", "lo\r\n", "6\r\n world\r\n0\r\n\r\n"}, 1);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].body, QByteArray("/cloudid/ 11"));
    QCOMPARE(m_lastBody, QByteArray("hello world"));

    // A real client sending chunked.
    m_hits.clear();
    const QByteArray body =
        curl({QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"), QStringLiteral("--data-binary"),
              QStringLiteral("chunky body"), QStringLiteral("http://127.0.0.1:%1/cloudid/x").arg(m_port)});
    QCOMPARE(body, QByteArray("/cloudid/ 11"));
    QCOMPARE(m_lastBody, QByteArray("chunky body"));
    QCOMPARE(m_hits, QStringList{"/cloudid/"});
}

void TestHttpServer::routeRegisteredTwiceKeepsTheSecond()
{
    HttpServerWrapper server;
    QStringList calls;
    server.addRoute(QStringLiteral("/debug/"), [&](HttpRequest *, HttpResponse *response) {
        calls << QStringLiteral("first");
        response->end("first");
    });
    server.addRoute(QStringLiteral("/debug/"), [&](HttpRequest *, HttpResponse *response) {
        calls << QStringLiteral("second");
        response->end("second");
    });
    const int port = server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port != 0);
    QCOMPARE(curl({QStringLiteral("http://127.0.0.1:%1/debug/x").arg(port)}), QByteArray("second"));
    QCOMPARE(calls, QStringList{"second"});
}

void TestHttpServer::withoutRoutesEveryRequestGets404()
{
    HttpServerWrapper server;
    const int port = server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port != 0);
    const QByteArray out = curl({QStringLiteral("-w"), QStringLiteral("|%{http_code}"),
                                 QStringLiteral("http://127.0.0.1:%1/any/where?y=1").arg(port)});
    QCOMPARE(out, QByteArray("No route for URL /any/where?y=1|404"));
    const QList<Reply> replies = exchange({"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, 1, nullptr,
                                          static_cast<quint16>(port));
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].status, 404);
    QCOMPARE(replies[0].body, QByteArray("No route for URL /x"));
}

void TestHttpServer::pipelinedRequestsAnswerInOrder()
{
    m_hits.clear();
    // The first answer comes late; the others must still follow it.
    const QByteArray pipeline = get(QStringLiteral("/later/1")) + get(QStringLiteral("/serial/2"))
        + "POST /debug/3 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc" + get(QStringLiteral("/x"));
    bool closed = false;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(socket.waitForConnected(5000));
    QByteArray stream;
    QObject context;
    connect(&socket, &QTcpSocket::readyRead, &context, [&] { stream += socket.readAll(); });
    socket.write(pipeline);
    QList<Reply> replies;
    QTRY_VERIFY_WITH_TIMEOUT(parseResponses(stream, &replies) && replies.size() == 4, 5000);
    QCOMPARE(replies[0].body, QByteArray("late"));
    QCOMPARE(replies[1].body, QByteArray("/serial/ 0"));
    QCOMPARE(replies[2].body, QByteArray("/debug/ 3"));
    QCOMPARE(replies[3].body, QByteArray("/ 0"));
    for (const Reply &reply : replies)
        QVERIFY(!reply.headers.contains("connection"));
    // The connection stays open for more.
    stream.clear();
    socket.write(get(QStringLiteral("/serial/9")));
    QTRY_VERIFY_WITH_TIMEOUT(parseResponses(stream, &replies) && replies.size() == 1, 5000);
    QCOMPARE(replies[0].body, QByteArray("/serial/ 0"));
    closed = socket.state() == QAbstractSocket::UnconnectedState;
    QVERIFY(!closed);

    // Many pipelined requests at once: more than the server queues.
    stream.clear();
    QByteArray many;
    for (int i = 0; i < 100; ++i)
        many += get(QStringLiteral("/serial/%1").arg(i));
    socket.write(many);
    QTRY_VERIFY_WITH_TIMEOUT(parseResponses(stream, &replies) && replies.size() == 100, 10000);

    // curl reuses one connection for two URLs.
    const QByteArray out = curl({QStringLiteral("-w"), QStringLiteral("|%{num_connects}\n"),
                                 QStringLiteral("http://127.0.0.1:%1/serial/a").arg(m_port),
                                 QStringLiteral("http://127.0.0.1:%1/serial/b").arg(m_port)});
    QCOMPARE(out, QByteArray("/serial/ 0|1\n/serial/ 0|0\n"));
}

void TestHttpServer::clientGoneBeforeLateAnswer()
{
    const qsizetype late = m_hits.count(QStringLiteral("late answer")) + 1;
    const qsizetype asked = m_hits.count(QStringLiteral("/later/")) + 1;
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(socket.waitForConnected(5000));
        socket.write(get(QStringLiteral("/later/gone")));
        QTRY_VERIFY(m_hits.count(QStringLiteral("/later/")) >= asked);
    }
    // The late answer finds its response gone.
    QTRY_VERIFY(m_hits.count(QStringLiteral("late answer")) >= late);
    QCOMPARE(curl({QStringLiteral("http://127.0.0.1:%1/serial/1").arg(m_port)}), QByteArray("/serial/ 0"));
}

void TestHttpServer::oversizedBody_data()
{
    QTest::addColumn<qint64>("maxBody");
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("status");
    const QByteArray mib(1024 * 1024, 'x');
    const qint64 most = HttpServer::MaxBodySize;
    QTest::newRow("declared length over 1 MiB")
        << most << QList<QByteArray>{"POST /serial/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n"}
        << 413;
    QTest::newRow("chunked body over 1 MiB")
        << most
        << QList<QByteArray>{"POST /serial/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                             "100000\r\n" + mib + "\r\n", "1\r\nx\r\n0\r\n\r\n"}
        << 413;
    QTest::newRow("exactly 1 MiB")
        << most << QList<QByteArray>{"POST /serial/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n", mib}
        << 200;
    // A server whose routes read no body refuses one from its head: the
    // client need not send it.
    const qint64 small = 64 * 1024;
    QTest::newRow("declared length over a smaller limit")
        << small << QList<QByteArray>{"POST /serial/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n"}
        << 413;
    QTest::newRow("chunked body over a smaller limit")
        << small
        << QList<QByteArray>{"POST /serial/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                             "10001\r\n" + QByteArray(small + 1, 'x') + "\r\n0\r\n\r\n"}
        << 413;
    QTest::newRow("exactly a smaller limit")
        << small
        << QList<QByteArray>{"POST /serial/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n",
                             QByteArray(small, 'x')}
        << 200;
}

void TestHttpServer::oversizedBody()
{
    QFETCH(qint64, maxBody);
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, status);
    m_server.server()->setMaxBodySize(maxBody);
    const auto restore = qScopeGuard([this] { m_server.server()->setMaxBodySize(HttpServer::MaxBodySize); });
    bool closed = false;
    const QList<Reply> replies = exchange(chunks, 1, status == 413 ? &closed : nullptr);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].status, status);
    if (status == 413) {
        QVERIFY(closed);
    } else {
        QCOMPARE(replies[0].body, "/serial/ " + QByteArray::number(maxBody));
    }
    // A real client with a large body.
    if (status == 413) {
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(QByteArray(1536 * 1024, 'y'));
        file.flush();
        QCOMPARE(curlStatus({QStringLiteral("--data-binary"), QStringLiteral("@") + file.fileName()}), 413);
    }
}

// A client refused for its body's size that goes on sending is read only
// as far as an honest one could have been under way (a body and one read),
// then cut off: not read and dropped until the request time-out.
void TestHttpServer::refusedClientThatGoesOnSendingIsCutOff()
{
    constexpr qint64 limit = 64 * 1024;
    constexpr qint64 mib = 1024 * 1024;
    m_server.server()->setMaxBodySize(limit);
    const auto restore = qScopeGuard([this] { m_server.server()->setMaxBodySize(HttpServer::MaxBodySize); });
    // A plain socket: it goes on sending after the answer and the server's
    // end of writing, as a hostile client does.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(client >= 0);
    auto closeClient = qScopeGuard([client] { ::close(client); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    const QByteArray head = "POST /serial/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n";
    QCOMPARE(::send(client, head.constData(), size_t(head.size()), MSG_NOSIGNAL), ssize_t(head.size()));
    const QByteArray chunk(64 * 1024, 'x');
    qint64 sent = 0;
    QByteArray answer;
    bool cut = false;
    QElapsedTimer clock;
    clock.start();
    while (!cut && sent < 512 * mib && clock.elapsed() < 20000) {
        const ssize_t n = ::send(client, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += n;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            cut = true;
        char buffer[4096];
        const ssize_t got = ::recv(client, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0)
            answer.append(buffer, got);
        else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            cut = true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QVERIFY2(answer.startsWith("HTTP/1.1 413"), answer.left(100).constData());
    QVERIFY2(cut, qPrintable(QStringLiteral("still sending after %1 bytes and %2 ms").arg(sent).arg(clock.elapsed())));
    // What the kernels on both sides hold besides what the server read.
    QVERIFY2(sent < 64 * mib, qPrintable(QStringLiteral("%1 bytes sent before the cut").arg(sent)));
}

void TestHttpServer::hostMustBeLoopback_data()
{
    QTest::addColumn<QByteArray>("hostLine");
    QTest::addColumn<int>("status");
    QTest::newRow("foreign name") << QByteArray("Host: attacker.example\r\n") << 403;
    QTest::newRow("rebinding lookalike") << QByteArray("Host: 127.0.0.1.attacker.example:80\r\n") << 403;
    QTest::newRow("no host") << QByteArray() << 403;
    QTest::newRow("bad port") << QByteArray("Host: localhost:8o\r\n") << 403;
    QTest::newRow("other address") << QByteArray("Host: 192.0.2.1\r\n") << 403;
    QTest::newRow("127.0.0.1 with port") << QByteArray("Host: 127.0.0.1:50321\r\n") << 200;
    QTest::newRow("localhost") << QByteArray("Host: localhost\r\n") << 200;
    QTest::newRow("LOCALHOST") << QByteArray("Host: LOCALHOST:1\r\n") << 200;
    QTest::newRow("[::1] with port") << QByteArray("Host: [::1]:50321\r\n") << 200;
}

void TestHttpServer::hostMustBeLoopback()
{
    QFETCH(QByteArray, hostLine);
    QFETCH(int, status);
    m_hits.clear();
    // A refused request leaves the connection usable: the second one passes.
    const QList<Reply> replies = exchange({"POST /serial/1 HTTP/1.1\r\n" + hostLine + "Content-Length: 2\r\n\r\nab"
                                               + get(QStringLiteral("/serial/2"))},
                                          2);
    QCOMPARE(replies.size(), 2);
    QCOMPARE(replies[0].status, status);
    QCOMPARE(replies[1].status, 200);
    QCOMPARE(m_hits.size(), status == 200 ? 2 : 1);

    if (status == 403 && !hostLine.isEmpty()) {
        QCOMPARE(curlStatus({QStringLiteral("-H"), QString::fromLatin1(hostLine.trimmed())}), 403);
    }
}

void TestHttpServer::malformedRequestIsRefusedAndClosed_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("answeredFirst");
    QTest::newRow("plain garbage") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n") << 0;
    QTest::newRow("no method") << QByteArray("HELLO\r\n\r\n") << 0;
    QTest::newRow("bad content length")
        << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n") << 0;
    QTest::newRow("bad chunk size")
        << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << 0;
    QTest::newRow("header too long")
        << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + QByteArray(100 * 1024, 'a') + "\r\n\r\n")
        << 0;
    QTest::newRow("garbage after a good request")
        << QByteArray("GET /serial/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n\x01\x02\x03 junk\r\n\r\n") << 1;
}

void TestHttpServer::malformedRequestIsRefusedAndClosed()
{
    QFETCH(QByteArray, request);
    QFETCH(int, answeredFirst);
    bool closed = false;
    const QList<Reply> replies = exchange({request}, answeredFirst + 1, &closed);
    QCOMPARE(replies.size(), answeredFirst + 1);
    if (answeredFirst)
        QCOMPARE(replies[0].status, 200);
    QCOMPARE(replies.last().status, 400);
    QCOMPARE(replies.last().headers.value("connection"), QByteArray("close"));
    QVERIFY(closed);
    // The server goes on serving.
    QCOMPARE(curl({QStringLiteral("http://127.0.0.1:%1/serial/1").arg(m_port)}), QByteArray("/serial/ 0"));
}

void TestHttpServer::upgradeIsRefusedWithoutDispatch_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("websocket upgrade")
        << QByteArray("GET /serial/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    QTest::newRow("CONNECT") << QByteArray("CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// A protocol switch is not offered: one refusal, and no handler runs for a
// request that is refused.
void TestHttpServer::upgradeIsRefusedWithoutDispatch()
{
    QFETCH(QByteArray, request);
    m_hits.clear();
    bool closed = false;
    QTest::ignoreMessage(QtWarningMsg, "Refused a protocol upgrade");
    const QList<Reply> replies = exchange({request}, 1, &closed);
    QVERIFY(closed);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].status, 400);
    QCOMPARE(m_hits, QStringList());
}

// A client that sends its request slowly, or opens a connection and sends
// nothing, cannot hold it for good; one waiting for a late answer can.
void TestHttpServer::slowOrIdleClientsAreCut()
{
    HttpServer server;
    server.setRequestTimeout(300);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [](HttpRequest *request, HttpResponse *response) {
        QPointer<HttpResponse> guard(response);
        const QString path = request->url().path();
        const int delay = path == QLatin1String("/later") ? 800 : 0;
        const QByteArray body = path == QLatin1String("/big") ? QByteArray(32 * 1024 * 1024, 'b') : "answer";
        connect(request, &HttpRequest::end, response, [guard, delay, body] {
            QTimer::singleShot(delay, guard, [guard, body] { guard->end(body); });
        });
    }));
    const auto connectedSocket = [&](QTcpSocket &socket, QByteArray *stream) {
        socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&socket, stream] { *stream += socket.readAll(); });
        return socket.waitForConnected(5000);
    };

    QTcpSocket idle, slow, waiting, notReading;
    QByteArray idleStream, slowStream, waitingStream;
    QVERIFY(connectedSocket(idle, &idleStream));
    // Asks for a large answer and never takes it.
    notReading.setReadBufferSize(1024);
    notReading.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(notReading.waitForConnected(5000));
    notReading.write("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(connectedSocket(slow, &slowStream));
    QVERIFY(connectedSocket(waiting, &waitingStream));
    waiting.write("GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not complete within"));
    QElapsedTimer timer;
    timer.start();
    // A header line now and then, never the end of the request.
    // Stops once the refusal has come: a line written after the server
    // closed would draw a reset that can discard the unread refusal.
    for (int i = 0; i < 40 && slow.state() == QAbstractSocket::ConnectedState && slowStream.isEmpty(); ++i) {
        slow.write(i == 0 ? QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n") : QByteArray("X-A: b\r\n"));
        QTest::qWait(100);
    }
    QTRY_COMPARE_WITH_TIMEOUT(slow.state(), QAbstractSocket::UnconnectedState, 5000);
    QList<Reply> replies;
    QVERIFY(parseResponses(slowStream, &replies));
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].status, 408);
    QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(idleStream.isEmpty());
    // The late answer still arrives, and the connection then idles out too.
    QTRY_VERIFY_WITH_TIMEOUT(parseResponses(waitingStream, &replies) && replies.size() == 1, 5000);
    QCOMPARE(replies[0].body, QByteArray("answer"));
    QVERIFY(timer.elapsed() >= 800);
    QTRY_COMPARE_WITH_TIMEOUT(waiting.state(), QAbstractSocket::UnconnectedState, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server.findChildren<QTcpSocket *>().size(), 0, 5000);
}

namespace {

// What a keep-alive client saw that took a large answer slowly and then
// asked for a small one on the same connection.
struct SlowReadSaw
{
    qint64 received = 0;
    bool largeWhole = false;
    bool smallWhole = false;
    // The server closed the connection once idle after the small answer.
    bool closedWhenIdle = false;
};

SlowReadSaw readSlowlyThenAgain(quint16 port, qint64 expected, int gulp, int pauseMs)
{
    SlowReadSaw saw;
    // The kernel holds little for it: its taking shows.
    const int descriptor = loopbackClient(port, 4096, true);
    if (descriptor < 0)
        return saw;
    const timeval wait{10, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const auto ask = [descriptor](const QByteArray &path) {
        const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    };
    std::vector<char> buffer(static_cast<size_t>(gulp));
    QByteArray stream;
    QList<Reply> replies;
    const auto readUntil = [&](int answers, bool slowly) {
        while (!parseResponses(stream, &replies) || replies.size() < answers) {
            for (qint64 taken = 0; taken < gulp;) {
                const ssize_t n = ::recv(descriptor, buffer.data(), size_t(gulp - taken), 0);
                if (n <= 0)
                    return false;
                stream.append(buffer.data(), qsizetype(n));
                taken += n;
                if (parseResponses(stream, &replies) && replies.size() >= answers)
                    return true;
            }
            if (slowly)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        return true;
    };
    ask("/large");
    saw.largeWhole = readUntil(1, true) && replies[0].body.size() == expected;
    saw.received = stream.size();
    if (saw.largeWhole) {
        ask("/small");
        saw.smallWhole = readUntil(2, false) && replies[1].body == "ok";
        char byte = 0;
        saw.closedWhenIdle = saw.smallWhole && ::recv(descriptor, &byte, 1, 0) == 0;
    }
    ::close(descriptor);
    return saw;
}

} // namespace

void TestHttpServer::aSlowReaderKeepsItsConnection_data()
{
    QTest::addColumn<int>("gulp");
    QTest::addColumn<int>("pauseMs");
    QTest::newRow("64 KiB gulps with pauses") << 64 * 1024 << 200;
    QTest::newRow("a steady trickle") << 16 * 1024 << 40;
}

// A client alone on the port takes a large answer slowly, for several idle
// time-outs in all, but something every moment: idle time counts from its
// last progress, so it gets the answer whole and the connection stays for
// its next request; once it takes and sends nothing, the connection closes.
void TestHttpServer::aSlowReaderKeepsItsConnection()
{
    QFETCH(int, gulp);
    QFETCH(int, pauseMs);
    HttpServer server;
    constexpr int timeoutMs = 800;
    server.setRequestTimeout(timeoutMs);
    const QByteArray large(768 * 1024, 'a'); // 12 gulps of 64 KiB: about 3 time-outs
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpRequest *request, HttpResponse *response) {
        response->end(request->rawUrl() == "/large" ? large : QByteArray("ok"));
    }));
    std::atomic<bool> done{false};
    SlowReadSaw saw;
    QElapsedTimer clock;
    clock.start();
    std::thread reader([&] {
        saw = readSlowlyThenAgain(server.serverPort(), large.size(), gulp, pauseMs);
        done = true;
    });
    const bool ended = QTest::qWaitFor([&] { return done.load(); }, 30000);
    reader.join();
    QVERIFY(ended);
    const QString figures = QStringLiteral("large answer whole %1 (%2 bytes), small answer %3, closed when idle %4, "
                                           "in %5 ms")
                                .arg(saw.largeWhole)
                                .arg(saw.received)
                                .arg(saw.smallWhole)
                                .arg(saw.closedWhenIdle)
                                .arg(clock.elapsed());
    qInfo().noquote() << figures;
    QVERIFY2(saw.largeWhole && saw.smallWhole && saw.closedWhenIdle, qPrintable(figures));
    QVERIFY2(clock.elapsed() > 2 * timeoutMs, qPrintable(figures)); // the reading was slow indeed
}

// A client that trickles the head of a request is cut at the head's
// deadline, while another client is served all along; one that connects and
// sends nothing is closed at the same deadline.
void TestHttpServer::slowHeadIsCutWhileAnotherIsServed_data()
{
    QTest::addColumn<QByteArray>("first");  // a whole request sent first
    QTest::addColumn<bool>("trickle");       // then a head line by line
    QTest::addColumn<int>("expected");       // the last status, 0 for none
    QTest::newRow("first head trickled") << QByteArray() << true << 408;
    QTest::newRow("nothing sent") << QByteArray() << false << 0;
    QTest::newRow("second head trickled on a kept connection")
        << QByteArray("GET /first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << true << 408;
}

void TestHttpServer::slowHeadIsCutWhileAnotherIsServed()
{
    QFETCH(QByteArray, first);
    QFETCH(bool, trickle);
    QFETCH(int, expected);
    HttpServer server;
    // The whole request may take long; its head may not.
    server.setHeadTimeout(300);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0,
                          [](HttpRequest *, HttpResponse *response) { response->end("answer"); }));
    QTcpSocket slow, other;
    QByteArray slowStream, otherStream;
    connect(&slow, &QTcpSocket::readyRead, &slow, [&] { slowStream += slow.readAll(); });
    connect(&other, &QTcpSocket::readyRead, &other, [&] { otherStream += other.readAll(); });
    slow.connectToHost(QHostAddress::LocalHost, server.serverPort());
    other.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(slow.waitForConnected(5000) && other.waitForConnected(5000));
    QList<Reply> replies;
    if (!first.isEmpty()) {
        slow.write(first);
        QTRY_VERIFY_WITH_TIMEOUT(parseResponses(slowStream, &replies) && replies.size() == 1, 5000);
    }
    if (trickle)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Request head not complete within 300 ms"));
    const QByteArray request = "GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const qsizetype answeredBefore = slowStream.size();
    const auto slowWaits = [&] {
        return slow.state() == QAbstractSocket::ConnectedState && slowStream.size() == answeredBefore;
    };
    int asked = 0;
    int servedMeanwhile = 0;
    // Stops once the refusal has come: a line written after the server
    // closed would draw a reset that can discard the unread refusal.
    for (int i = 0; i < 100 && slowWaits(); ++i) {
        if (trickle)
            slow.write(i == 0 ? QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n") : QByteArray("X-A: b\r\n"));
        // The other client asks and is answered meanwhile.
        other.write(request);
        ++asked;
        QVERIFY(QTest::qWaitFor([&] { return parseResponses(otherStream, &replies) && replies.size() == asked; }, 5000));
        if (slowWaits())
            servedMeanwhile = asked;
        QTest::qWait(50);
    }
    QTRY_COMPARE_WITH_TIMEOUT(slow.state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(servedMeanwhile > 0);
    QVERIFY(parseResponses(slowStream, &replies));
    if (expected == 0) {
        QVERIFY(slowStream.isEmpty());
    } else {
        QCOMPARE(replies.size(), first.isEmpty() ? 1 : 2);
        QCOMPARE(replies.last().status, expected);
    }
    // The other client's connection stayed.
    QCOMPARE(other.state(), QAbstractSocket::ConnectedState);
}

void TestHttpServer::atTheCapTheLongestWaitingGivesWay_data()
{
    // Steps on three clients before a fourth comes: oN connects client N,
    // gN asks and is answered, hN asks and its answer is held, pN sends half
    // a head, bN sends a head and part of its body, rN releases N's held
    // answer, cN closes client N, s lets some time pass (what the clients'
    // idleness is measured in), t lets a head begun become one slower than a
    // local client sends, w lets the server look at the waiting client a few
    // times and checks it is not taken.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after"); // steps once the fourth waits
    QTest::addColumn<int>("givesWay");
    // How long a client must have done nothing before it may give way: with
    // no answer yet, and having taken all its answers.
    QTest::addColumn<int>("quietMs");
    QTest::addColumn<int>("answeredMs");
    constexpr int never = 600000;
    QTest::newRow("idle longest") << "o0 o1 o2" << "" << 0 << 0 << 0;
    QTest::newRow("answered since waits anew") << "o0 o1 o2 g0" << "" << 1 << 0 << 0;
    QTest::newRow("a head begun is progress") << "o0 o1 g0 o2 s p1" << "" << 2 << 0 << never;
    QTest::newRow("a fresh head is not the longest") << "o0 o1 o2 p2" << "" << 0 << 0 << 0;
    QTest::newRow("answer in the making is passed over") << "o0 h0 o1 o2" << "" << 1 << 0 << 0;
    QTest::newRow("all busy until one is answered") << "o0 h0 o1 h1 o2 h2" << "r1" << 1 << 0 << 0;
    QTest::newRow("a body still coming before an answered keep-alive") << "o0 g0 o1 b1 o2 b2" << "" << 1 << 0 << never;
    QTest::newRow("a head still coming before an answered keep-alive") << "o0 g0 o1 p1 o2 g2" << "" << 1 << 0 << never;
    QTest::newRow("among answered keep-alives the idle longest") << "o0 g0 o1 g1 o2 g2" << "" << 0 << 0 << 0;
    QTest::newRow("keep-alives between requests give way within their span, the longest idle first")
        << "o0 g0 o1 g1 o2 g2" << "" << 0 << never << never;
    QTest::newRow("keep-alives whose heads come slower than a local client's give way")
        << "o0 g0 o1 g1 o2 g2 p0 p1 p2 t" << "" << 0 << never << never;
    QTest::newRow("a head slower than a local client's gives way before its span")
        << "o0 o1 o2 p1 t" << "" << 1 << never << never;
    QTest::newRow("answers in the making: the longest served closes after its answer")
        << "o0 h0 o1 h1 o2 h2" << "w r0" << 0 << never << never;
    QTest::newRow("quiet clients within their span stay until one closes") << "o0 o1 o2" << "w c2" << 2 << never << 0;
}

// At the cap, a client that waits to be accepted takes the place of the
// connection whose client has done nothing the longest, once that is past
// its span, else of a keep-alive between requests (a head slower than a
// local client's counts as none); connections whose answers are being made
// are kept, the longest served closing after its answer, taken whole.
void TestHttpServer::atTheCapTheLongestWaitingGivesWay()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(int, givesWay);
    QFETCH(int, quietMs);
    QFETCH(int, answeredMs);
    HttpServer server;
    server.setMaxConnections(3);
    server.setGiveWayAfter(quietMs, answeredMs);
    QMap<int, QPointer<HttpResponse>> held;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&held](HttpRequest *request, HttpResponse *response) {
        const QString path = request->url().path();
        if (path.startsWith(QLatin1String("/hold/")))
            held.insert(path.mid(6).toInt(), response);
        else
            response->end("ok");
    }));
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    QList<QByteArray> streams(4);
    const auto open = [&](int i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *socket = clients.back().get();
        QByteArray *stream = &streams[i];
        connect(socket, &QTcpSocket::readyRead, socket, [socket, stream] { *stream += socket->readAll(); });
        socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
        return socket->waitForConnected(5000);
    };
    QList<Reply> replies;
    const auto step = [&](const QString &token) {
        const QChar what = token.at(0);
        const int i = token.mid(1).toInt();
        if (what == QLatin1Char('o'))
            return open(i) && QTest::qWaitFor([&] { return server.connectionCount() == i + 1; }, 5000);
        QTcpSocket *socket = clients.at(size_t(i)).get();
        if (what == QLatin1Char('g')) {
            const qsizetype answered = parseResponses(streams[i], &replies) ? replies.size() : 0;
            socket->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            return QTest::qWaitFor([&] { return parseResponses(streams[i], &replies) && replies.size() == answered + 1; },
                                   5000);
        }
        if (what == QLatin1Char('h')) {
            socket->write(QStringLiteral("GET /hold/%1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").arg(i).toUtf8());
            return QTest::qWaitFor([&] { return held.contains(i); }, 5000);
        }
        if (what == QLatin1Char('p')) {
            socket->write("GET /half HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            socket->flush();
            return QTest::qWaitFor([&] { return serverHasRead(server, *socket); }, 5000);
        }
        if (what == QLatin1Char('b')) {
            socket->write("POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789");
            socket->flush();
            return QTest::qWaitFor([&] { return serverHasRead(server, *socket); }, 5000);
        }
        if (what == QLatin1Char('s')) {
            QTest::qWait(50);
            return true;
        }
        if (what == QLatin1Char('t')) {
            QTest::qWait(HttpServer::SlowHeadMs + 50);
            return true;
        }
        if (what == QLatin1Char('c')) {
            socket->abort();
            return true;
        }
        if (what == QLatin1Char('w')) {
            QTest::qWait(3 * HttpServer::MakeRoomRetryMs);
            return streams[3].isEmpty() && server.connectionCount() == 3;
        }
        if (what == QLatin1Char('r') && held.value(i)) {
            held.value(i)->end("released");
            return true;
        }
        return false;
    };
    for (const QString &token : before.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        QVERIFY2(step(token), qPrintable(token));
    QCOMPARE(server.connectionCount(), 3);

    const bool closedByItsClient = after.contains(QStringLiteral("c%1").arg(givesWay));
    // One whose answer was being made goes after it, not closed by the port.
    if (!closedByItsClient && !held.contains(givesWay))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("closing one whose client has done nothing"));
    QVERIFY(open(3)); // the kernel's backlog takes it
    clients.back()->write("GET /newcomer HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (const QString &token : after.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        QVERIFY2(step(token), qPrintable(token));
    QTRY_VERIFY_WITH_TIMEOUT(parseResponses(streams[3], &replies) && replies.size() == 1, 5000);
    QCOMPARE(replies[0].body, QByteArray("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(clients.at(size_t(givesWay))->state(), QAbstractSocket::UnconnectedState, 5000);
    if (held.contains(givesWay)) {
        // It gave way after its answer, which came whole.
        QVERIFY(parseResponses(streams[givesWay], &replies) && replies.size() == 1);
        QCOMPARE(replies[0].body, QByteArray("released"));
    }
    for (int i = 0; i < 3; ++i) {
        if (i != givesWay)
            QVERIFY2(clients.at(size_t(i))->state() == QAbstractSocket::ConnectedState, qPrintable(QString::number(i)));
    }
    QCOMPARE(server.connectionCount(), 3);
}

void TestHttpServer::aConnectionThePortClosesTakesLaterInputWithoutAReset_data()
{
    // What the client sends first, and how the port comes to close on it.
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QString>("why");
    const QByteArray ask = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QTest::newRow("idle after its answer") << ask << "idle";
    QTest::newRow("no head in time") << QByteArray() << "head";
    QTest::newRow("room made at the cap") << ask << "cap";
    QTest::newRow("an answer that says it closes")
        << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") << "close";
    QTest::newRow("a refusal") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999\r\n\r\n")
                               << "refusal";
}

// The port closes a connection by shutting its own side once every answer is
// out, and reads on until its client closes too: the client gets every
// answer and then the end, and what it sends after the end is dropped
// without a reset (a reset would cost it whatever it had yet to read). The
// place is free meanwhile.
void TestHttpServer::aConnectionThePortClosesTakesLaterInputWithoutAReset()
{
    QFETCH(QByteArray, first);
    QFETCH(QString, why);
    HttpServer server;
    server.setMaxConnections(1);
    if (why == QLatin1String("idle"))
        server.setRequestTimeout(300);
    if (why == QLatin1String("head"))
        server.setHeadTimeout(300);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0,
                          [](HttpRequest *, HttpResponse *response) { response->end("ok"); }));
    const quint16 port = server.serverPort();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no more are accepted until one closes"));
    const int client = loopbackClient(port, 0, true);
    QVERIFY(client >= 0);
    auto closeClient = qScopeGuard([client] { ::close(client); });
    if (!first.isEmpty())
        QCOMPARE(::send(client, first.constData(), size_t(first.size()), MSG_NOSIGNAL), ssize_t(first.size()));
    QByteArray stream;
    bool ended = false;
    const auto readSome = [&] {
        char chunk[4096];
        const ssize_t got = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0)
            stream.append(chunk, got);
        ended = ended || got == 0;
        return got;
    };
    QList<Reply> replies;
    int waiter = -1;
    const auto closeWaiter = qScopeGuard([&waiter] {
        if (waiter >= 0)
            ::close(waiter);
    });
    if (why == QLatin1String("cap")) {
        // Answered and between requests; then another client comes.
        QVERIFY(turnUntil(
            [&] {
                readSome();
                return parseResponses(stream, &replies) && replies.size() == 1;
            },
            5000));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("closing one whose client has done nothing"));
        waiter = loopbackClient(port, 0, true);
        QVERIFY(waiter >= 0);
        const QByteArray request = "GET /waiter HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        QCOMPARE(::send(waiter, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
    }
    // Every answer, then the end.
    QVERIFY(turnUntil(
        [&] {
            while (readSome() > 0) {
            }
            return ended;
        },
        10000));
    QVERIFY(parseResponses(stream, &replies));
    QCOMPARE(replies.size(), first.isEmpty() ? 0 : 1);
    if (why == QLatin1String("close") || why == QLatin1String("refusal"))
        QCOMPARE(replies[0].headers.value("connection"), QByteArray("close"));
    // Sent after the end: taken by the port's kernel and dropped, never met
    // with a reset.
    const QByteArray later = "GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QCOMPARE(::send(client, later.constData(), size_t(later.size()), MSG_NOSIGNAL), ssize_t(later.size()));
    QVERIFY(turnUntil(
        [&] {
            int unacknowledged = 0;
            return wasReset(client) || (::ioctl(client, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0);
        },
        5000));
    QVERIFY2(!wasReset(client), "the port reset a connection it had closed on");
    QCOMPARE(readSome(), ssize_t(0));
    // Its place was free while it lingered: the waiter, if any, holds it.
    const int served = why == QLatin1String("cap") ? 1 : 0;
    QCOMPARE(server.connectionCount(), served);
    if (waiter >= 0) {
        QByteArray answer;
        QList<Reply> answers;
        QVERIFY(turnUntil(
            [&] {
                char chunk[4096];
                const ssize_t got = ::recv(waiter, chunk, sizeof chunk, MSG_DONTWAIT);
                if (got > 0)
                    answer.append(chunk, got);
                return parseResponses(answer, &answers) && answers.size() == 1;
            },
            5000));
    }
    // The client's close ends it.
    closeClient.dismiss();
    ::close(client);
    QVERIFY(turnUntil([&] { return server.findChildren<QTcpSocket *>().size() == served; }, 10000));
}

// Clients that keep their connections open after the port's end (an answer
// that says it closes, read whole) hold no place: at a cap of one each is
// served in turn, and the connections left lingering stay within their
// bound beside the cap.
void TestHttpServer::clientsThatStayAfterTheEndHoldNoPlace()
{
    HttpServer server;
    server.setMaxConnections(1);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0,
                          [](HttpRequest *, HttpResponse *response) { response->end("ok"); }));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no more are accepted until one closes"));
    const QByteArray request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::vector<int> clients;
    const auto closeClients = qScopeGuard([&clients] {
        for (int client : clients)
            ::close(client);
    });
    int mostOpen = 0;
    for (int i = 0; i < HttpServer::MaxLingering + 8; ++i) {
        const int client = loopbackClient(server.serverPort(), 0, true);
        QVERIFY(client >= 0);
        clients.push_back(client);
        QCOMPARE(::send(client, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
        QByteArray stream;
        bool ended = false;
        QVERIFY2(turnUntil(
                     [&] {
                         mostOpen = qMax(mostOpen, int(server.findChildren<QTcpSocket *>().size()));
                         char chunk[4096];
                         ssize_t got = 0;
                         while ((got = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
                             stream.append(chunk, got);
                         ended = ended || got == 0;
                         return ended;
                     },
                     10000),
                 qPrintable(QString::number(i)));
        QList<Reply> replies;
        QVERIFY(parseResponses(stream, &replies) && replies.size() == 1);
        QCOMPARE(replies[0].body, QByteArray("ok"));
    }
    QVERIFY2(mostOpen <= 1 + HttpServer::MaxLingering, qPrintable(QString::number(mostOpen)));
    for (int client : clients)
        ::close(client);
    clients.clear();
    QVERIFY(turnUntil([&] { return server.findChildren<QTcpSocket *>().isEmpty(); }, 10000));
    QCOMPARE(server.connectionCount(), 0);
}

void TestHttpServer::theInputBoundRefusesTheMostHeldTheLongest_data()
{
    // Candidates as "held:stalledMs", offered in order; the index of the one
    // that must give way.
    QTest::addColumn<QStringList>("candidates");
    QTest::addColumn<int>("givesWay");
    QTest::newRow("equal pauses: the one holding more") << QStringList{"1000:500", "2000:500"} << 1;
    QTest::newRow("bytes times time") << QStringList{"1000:900", "600000:10", "2000:400"} << 1;
    QTest::newRow("a long pause over a large hold") << QStringList{"600000:10", "1000:9000"} << 1;
    QTest::newRow("equal weights: the first offered") << QStringList{"1000:99", "2000:49", "1000:99"} << 0;
    QTest::newRow("nothing held is never chosen") << QStringList{"0:9000", "10:0"} << 1;
}

// Whom the input bound refuses first: the one holding the most for the
// longest without its client's progress.
void TestHttpServer::theInputBoundRefusesTheMostHeldTheLongest()
{
    QFETCH(QStringList, candidates);
    QFETCH(int, givesWay);
    std::vector<int> tokens(size_t(candidates.size())); // stand-ins, never dereferenced
    GiveWayChoice choice;
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const QStringList parts = candidates[i].split(QLatin1Char(':'));
        choice.offer(reinterpret_cast<HttpConnection *>(&tokens[size_t(i)]), parts[0].toLongLong(),
                     parts[1].toLongLong(), quint64(i));
    }
    QCOMPARE(static_cast<void *>(choice.connection()), static_cast<void *>(&tokens[size_t(givesWay)]));
}

void TestHttpServer::atTheCapHoldersGiveWayAsFastAsClientsCome_data()
{
    QTest::addColumn<QByteArray>("held"); // what each holder sends
    QTest::newRow("holders that send nothing") << QByteArray();
    QTest::newRow("holders that send half a head") << QByteArray("GET /half HTTP/1.1\r\nHost: 127.0.0.1\r\n");
}

// At the cap, as many connections that hold a slot without progress give
// way as clients wait: a crowd of fresh clients is answered within a few
// turns of the event loop, not a turn or three apiece.
void TestHttpServer::atTheCapHoldersGiveWayAsFastAsClientsCome()
{
    QFETCH(QByteArray, held);
    constexpr int cap = 24;
    constexpr int fresh = 24;
    // Without room made for all at once, a turn or three a holder: far more.
    constexpr int turns = 20;
    HttpServer server;
    server.setMaxConnections(cap);
    // Holders give way as soon as clients wait: the turns are counted.
    server.setGiveWayAfter(0, 0);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [](HttpRequest *, HttpResponse *response) { response->end("ok"); }));
    std::vector<int> descriptors;
    const auto closeAll = qScopeGuard([&descriptors] {
        for (int descriptor : descriptors)
            ::close(descriptor);
    });
    for (int i = 0; i < cap; ++i) {
        descriptors.push_back(loopbackClient(server.serverPort(), 0, true));
        QVERIFY(descriptors.back() >= 0);
        if (!held.isEmpty())
            QCOMPARE(::write(descriptors.back(), held.constData(), size_t(held.size())), ssize_t(held.size()));
    }
    QVERIFY(turnUntil([&server] { return server.connectionCount() == cap; }, 10000));
    // In the backlog with their requests before the server turns again.
    const QByteArray request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::vector<int> clients;
    for (int i = 0; i < fresh; ++i) {
        clients.push_back(loopbackClient(server.serverPort(), 0, true));
        descriptors.push_back(clients.back());
        QVERIFY(clients.back() >= 0);
        QCOMPARE(::write(clients.back(), request.constData(), size_t(request.size())), ssize_t(request.size()));
    }
    QList<QByteArray> streams(fresh);
    int answered = 0;
    int turned = 0;
    QEventLoop loop;
    QTimer turn; // once a turn of the loop
    connect(&turn, &QTimer::timeout, &loop, [&] {
        ++turned;
        answered = 0;
        for (int i = 0; i < fresh; ++i) {
            char chunk[4096];
            const ssize_t got = ::recv(clients[size_t(i)], chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0)
                streams[i].append(chunk, got);
            QList<Reply> replies;
            answered += parseResponses(streams[i], &replies) && replies.size() == 1 && replies[0].body == "ok" ? 1 : 0;
        }
        if (answered == fresh || turned >= turns)
            loop.quit();
    });
    turn.start(0);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit); // only if the loop stalls
    loop.exec();
    QVERIFY2(answered == fresh, qPrintable(QStringLiteral("%1 of %2 answered in %3 turns").arg(answered).arg(fresh).arg(turned)));
}

namespace {
// A place in the work queue held by the test, dropped on a thread of its own
// when asked.
struct HeldWork
{
    int client = -1;
    QPointer<HttpResponse> response;
    HttpWorkQueue::Ticket ticket;
};

// A client, connecting to the port, whose answers gather in *stream; it
// lives in *sockets.
QTcpSocket *gatheringClient(std::vector<std::unique_ptr<QTcpSocket>> *sockets, QByteArray *stream, quint16 port)
{
    sockets->push_back(std::make_unique<QTcpSocket>());
    QTcpSocket *socket = sockets->back().get();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, stream] { *stream += socket->readAll(); });
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}
} // namespace

void TestHttpServer::costlyAnswersTakeTurns_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<int>("waiting");
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("leaves");      // a waiting client that goes, or -1
    QTest::addColumn<bool>("otherThread"); // tickets dropped on another thread
    QTest::newRow("two at once, three wait") << 2 << 3 << 8 << -1 << false;
    QTest::newRow("one at once, a waiting client leaves") << 1 << 4 << 5 << 2 << false;
    QTest::newRow("no room to wait") << 1 << 0 << 4 << -1 << false;
    QTest::newRow("places freed on another thread") << 2 << 2 << 6 << 3 << true;
}

// Many requests for a costly answer at once: no more than the bound are
// made at a time, the next ones wait their turn, the rest get 503 with
// Retry-After; each client gets exactly one answer, and a client that left
// while waiting has nothing made for it.
void TestHttpServer::costlyAnswersTakeTurns()
{
    QFETCH(int, running);
    QFETCH(int, waiting);
    QFETCH(int, clients);
    QFETCH(int, leaves);
    QFETCH(bool, otherThread);
    HttpServerWrapper server;
    server.workQueue()->setLimits(running, waiting);
    QList<HeldWork> held;
    QList<int> started;
    int mostAtOnce = 0;
    server.addRoute(QStringLiteral("/tree/"), [&](HttpRequest *request, HttpResponse *response) {
        const int client = request->url().path().mid(6).toInt();
        server.workQueue()->run(response, [&, client](HttpResponse *response, HttpWorkQueue::Ticket ticket) {
            started << client;
            held.append({client, response, std::move(ticket)});
            mostAtOnce = qMax(mostAtOnce, server.workQueue()->runningCount());
        });
    });
    const quint16 port = quint16(server.listen(QHostAddress::LocalHost, 0));
    QVERIFY(port != 0);
    QThread dropper;
    QObject dropperContext;
    dropperContext.moveToThread(&dropper);
    dropper.start();
    const auto stopDropper = qScopeGuard([&] {
        dropper.quit();
        dropper.wait();
    });

    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QList<QByteArray> streams(clients);
    for (int i = 0; i < clients; ++i) {
        QTcpSocket *socket = gatheringClient(&sockets, &streams[i], port);
        QVERIFY(socket->waitForConnected(5000));
        socket->write(QStringLiteral("GET /tree/%1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").arg(i).toUtf8());
        // In order: each request is in the queue before the next is sent.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return started.size() + server.workQueue()->waitingCount() + int(server.workQueue()->refusedCount())
                    == i + 1;
            },
            5000));
    }
    const int refused = qMax(0, clients - running - waiting);
    QCOMPARE(started.size(), running);
    QCOMPARE(server.workQueue()->waitingCount(), qMin(waiting, clients - running));
    QCOMPARE(int(server.workQueue()->refusedCount()), refused);
    QList<Reply> replies;
    for (int i = clients - refused; i < clients; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(parseResponses(streams[i], &replies) && replies.size() == 1, 5000);
        QCOMPARE(replies[0].status, 503);
        QCOMPARE(replies[0].headers.value("retry-after"), QByteArray::number(HttpWorkQueue::RetryAfterSeconds));
    }
    if (leaves >= 0) {
        sockets.at(size_t(leaves))->abort();
        QTRY_COMPARE_WITH_TIMEOUT(int(server.workQueue()->droppedCount()), 1, 5000);
    }
    // The works end one after the other; each frees a place for the next.
    const int made = clients - refused - (leaves >= 0 ? 1 : 0);
    for (int round = 0; round < made; ++round) {
        QVERIFY(QTest::qWaitFor([&] { return !held.isEmpty(); }, 5000));
        HeldWork work = held.takeFirst();
        QVERIFY(work.response);
        work.response->end("tree " + QByteArray::number(work.client));
        if (otherThread)
            QMetaObject::invokeMethod(&dropperContext, [ticket = std::move(work.ticket)] {}, Qt::QueuedConnection);
        work = HeldWork();
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.workQueue()->runningCount(), 0, 5000);
    QCOMPARE(server.workQueue()->waitingCount(), 0);
    QCOMPARE(mostAtOnce, running);
    QCOMPARE(int(server.workQueue()->startedCount()), made);
    QVERIFY2(leaves < 0 || !started.contains(leaves), "a work ran for a client that had gone");
    for (int i = 0; i < clients - refused; ++i) {
        if (i == leaves)
            continue;
        QTRY_VERIFY_WITH_TIMEOUT(parseResponses(streams[i], &replies) && replies.size() == 1, 5000);
        QCOMPARE(replies[0].status, 200);
        QCOMPARE(replies[0].body, "tree " + QByteArray::number(i));
    }
    // Nothing more comes: one answer each, once all the server wrote has
    // reached the clients.
    QVERIFY(turnUntil(
        [&] {
            for (const auto &socket : sockets) {
                int unread = 0;
                if (socket->state() == QAbstractSocket::ConnectedState
                    && (socket->bytesAvailable() > 0 || ::ioctl(int(socket->socketDescriptor()), FIONREAD, &unread) != 0
                        || unread > 0))
                    return false;
            }
            return server.server()->heldOutput() == 0;
        },
        5000));
    for (int i = 0; i < clients; ++i) {
        if (i != leaves)
            QVERIFY(parseResponses(streams[i], &replies) && replies.size() == 1);
    }
}

// Requests for the same data that wait together get one answer, made once
// after all of them asked, its body shared and counted once; one whose
// client left before its turn leaves its place to the others, and a
// request for other data gets its own.
void TestHttpServer::requestsForTheSameDataShareOneAnswer()
{
    HttpServerWrapper server;
    server.workQueue()->setLimits(1, 8);
    QList<HeldWork> held;
    int asked = 0;
    server.addRoute(QStringLiteral("/"), [&](HttpRequest *request, HttpResponse *response) {
        ++asked;
        const QByteArray key = request->rawUrl();
        server.workQueue()->run(
            response,
            [&held](HttpResponse *response, HttpWorkQueue::Ticket ticket) {
                held.append({-1, response, std::move(ticket)});
            },
            key);
    });
    const quint16 port = quint16(server.listen(QHostAddress::LocalHost, 0));
    QVERIFY(port > 0);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QList<QByteArray> streams(6);
    const QList<QByteArray> paths{"/block", "/same?x=1", "/same?x=1", "/same?x=1", "/same?x=1", "/same?x=2"};
    for (int i = 0; i < paths.size(); ++i) {
        QTcpSocket *socket = gatheringClient(&sockets, &streams[i], port);
        QVERIFY(socket->waitForConnected(5000));
        socket->write("GET " + paths[i] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // In this order: the first runs, the others wait.
        QVERIFY(turnUntil([&] { return asked == i + 1; }, 5000));
    }
    QCOMPARE(server.workQueue()->waitingCount(), 2); // x=1 once, x=2
    // The first to ask for x=1 leaves: the others keep its place.
    sockets[1]->abort();
    QVERIFY(turnUntil([&] { return server.server()->connectionCount() == 5; }, 5000));
    const QByteArray tree(512 * 1024, 't');
    QCOMPARE(held.size(), 1);
    held.takeFirst().response->end("blocked");
    QVERIFY(turnUntil([&] { return held.size() == 1; }, 5000));
    QVERIFY(held.first().response);
    held.takeFirst().response->end(tree);
    // Three clients hold one body: counted once.
    QVERIFY(server.server()->heldOutput() <= tree.size() + 3 * 1024);
    QVERIFY(turnUntil([&] { return held.size() == 1; }, 5000));
    held.takeFirst().response->end("other");
    QList<Reply> replies;
    for (int i : {2, 3, 4}) {
        QVERIFY2(turnUntil([&] { return parseResponses(streams[i], &replies) && replies.size() == 1; }, 10000),
                 qPrintable(QString::number(i)));
        QCOMPARE(replies[0].body, tree);
    }
    QVERIFY(turnUntil([&] { return parseResponses(streams[5], &replies) && replies.size() == 1; }, 5000));
    QCOMPARE(replies[0].body, QByteArray("other"));
    QCOMPARE(int(server.workQueue()->startedCount()), 3);
    QCOMPARE(int(server.workQueue()->refusedCount()), 0);
}

// One connection pipelines more costly requests than the queue holds. Its
// requests wait in their order; a request from another connection still gets
// a place (the pipeline's newest gives way with 503), and the connections
// take turns.
void TestHttpServer::pipelineTakesTurnsWithOtherConnections()
{
    HttpServerWrapper server;
    server.workQueue()->setLimits(1, 4);
    QList<HeldWork> held;
    QStringList started;
    server.addRoute(QStringLiteral("/tree/"), [&](HttpRequest *request, HttpResponse *response) {
        const QString name = request->url().path().mid(6);
        server.workQueue()->run(response, [&, name](HttpResponse *response, HttpWorkQueue::Ticket ticket) {
            started << name;
            held.append({0, response, std::move(ticket)});
        });
    });
    const quint16 port = quint16(server.listen(QHostAddress::LocalHost, 0));
    QVERIFY(port != 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("refused another with 503"));

    // Connection name, requests pipelined; each batch is in the queue before
    // the next connection sends.
    const QList<QPair<QString, int>> batches{{QStringLiteral("a"), 8}, {QStringLiteral("b"), 1},
                                             {QStringLiteral("c"), 2}};
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QList<QByteArray> streams(batches.size());
    int sent = 0;
    for (qsizetype i = 0; i < batches.size(); ++i) {
        QTcpSocket *socket = gatheringClient(&sockets, &streams[i], port);
        QVERIFY(socket->waitForConnected(5000));
        QByteArray pipeline;
        for (int n = 0; n < batches[i].second; ++n)
            pipeline += QStringLiteral("GET /tree/%1%2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                            .arg(batches[i].first)
                            .arg(n)
                            .toUtf8();
        socket->write(pipeline);
        sent += batches[i].second;
        // A request that takes another's place refuses that one: one more
        // refusal than the requests beyond the bound, never fewer.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return started.size() + server.workQueue()->waitingCount()
                             + int(server.workQueue()->refusedCount())
                             >= sent;
                     },
                     5000),
                 qPrintable(batches[i].first));
        QTest::qWait(20);
    }
    // a0 runs; a1..a4 waited and a5..a7 were refused; b0 took a4's place,
    // c0 a3's and c1 a2's (a pipelines deeper than c still).
    QCOMPARE(int(server.workQueue()->refusedCount()), 6);
    QCOMPARE(server.workQueue()->waitingCount(), 4);
    for (int round = 0; round < 5; ++round) {
        QVERIFY(QTest::qWaitFor([&] { return !held.isEmpty(); }, 5000));
        HeldWork work = held.takeFirst();
        QVERIFY(work.response);
        work.response->end("made");
        work = HeldWork();
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.workQueue()->runningCount(), 0, 5000);
    // Turns: a1 waited first, then b0 and c0; c's requests keep their order.
    QCOMPARE(started, QStringList({"a0", "a1", "b0", "c0", "c1"}));
    const QList<QList<int>> statuses{{200, 200, 503, 503, 503, 503, 503, 503}, {200}, {200, 200}};
    QList<Reply> replies;
    for (qsizetype i = 0; i < batches.size(); ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(parseResponses(streams[i], &replies) && replies.size() == statuses[i].size(), 5000);
        QList<int> got;
        for (const Reply &reply : std::as_const(replies))
            got << reply.status;
        QCOMPARE(got, statuses[i]);
    }
}

void TestHttpServer::portTakenGivesZero()
{
    HttpServerWrapper second;
    QCOMPARE(second.listen(QHostAddress::LocalHost, m_port), 0);
    QCOMPARE(second.listen(QHostAddress::LocalHost, 70000), 0);
}

void TestHttpServer::connectionCapPausesAccepting()
{
    HttpServer server;
    server.setMaxConnections(4);
    // The first four wait for their answers: none of them may give way.
    QList<QPointer<HttpResponse>> held;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&held](HttpRequest *request, HttpResponse *response) {
        if (request->url().path() == QLatin1String("/hold"))
            held << response;
        else
            response->end("ok");
    }));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no more are accepted until one closes"));
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    QList<QByteArray> streams(6);
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *socket = clients.back().get();
        QByteArray *stream = &streams[i];
        connect(socket, &QTcpSocket::readyRead, socket, [socket, stream] { *stream += socket->readAll(); });
        socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(socket->waitForConnected(5000)); // the kernel's backlog takes it
        socket->write(i < 4 ? "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" : "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    QList<Reply> replies;
    QTRY_COMPARE_WITH_TIMEOUT(held.size(), 4, 5000);
    QTest::qWait(200);
    QCOMPARE(server.connectionCount(), 4);
    QVERIFY(streams[4].isEmpty() && streams[5].isEmpty());
    // Two leave: the two waiting are served.
    clients[0]->disconnectFromHost();
    clients[1]->abort();
    QTRY_VERIFY_WITH_TIMEOUT(parseResponses(streams[5], &replies) && replies.size() == 1, 5000);
    QVERIFY(parseResponses(streams[4], &replies) && replies.size() == 1);
    QCOMPARE(replies[0].body, QByteArray("ok"));
    QCOMPARE(server.connectionCount(), 4);
}

namespace {
// A TCP connection to the port begun without waiting; -1 when none.
int connectWithoutWaiting(quint16 port)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (descriptor >= 0 && ::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0
        && errno != EINPROGRESS) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// The handshake is complete (the kernel holds it until it is accepted).
bool isConnected(int descriptor)
{
    pollfd entry{descriptor, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT)
        && ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}
} // namespace

void TestHttpServer::silentClientsLeaveRoomForANewOne_data()
{
    QTest::addColumn<bool>("whileBusy"); // all connect before the server's event loop turns again
    QTest::newRow("200 silent connections") << false;
    QTest::newRow("300 at once while the server is busy") << true;
}

// Clients that connect and send nothing: all waiting are taken at once, and
// a client that comes after them neither waits for one of them to be closed nor for a handshake dropped
// by a full backlog (its retry comes only a second later); it is answered,
// and the silent ones stay until their own head deadline.
void TestHttpServer::silentClientsLeaveRoomForANewOne()
{
    QFETCH(bool, whileBusy);
    const int silentCount = whileBusy ? 300 : 200;
    HttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [](HttpRequest *, HttpResponse *response) { response->end("ok"); }));
    std::vector<int> silent;
    const auto closeSilent = qScopeGuard([&silent] {
        for (int descriptor : silent)
            ::close(descriptor);
    });
    for (int i = 0; i < silentCount; ++i) {
        silent.push_back(connectWithoutWaiting(server.serverPort()));
        QVERIFY(silent.back() >= 0);
        if (!whileBusy)
            QCoreApplication::processEvents();
    }
    if (whileBusy) {
        // The handshakes finish in the kernel while this thread (the
        // server's) is held.
        QThread::msleep(200);
        int connected = 0;
        for (int descriptor : silent)
            connected += isConnected(descriptor) ? 1 : 0;
        QCOMPARE(connected, silentCount);
        // All are taken at the server's next turn: a client behind hundreds
        // in the backlog does not wait a turn for every few dozen of them.
        QCoreApplication::processEvents();
        QCOMPARE(server.connectionCount(), silentCount);
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), silentCount, 5000);
    const QList<Reply> replies = exchange({"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, 1, nullptr, server.serverPort());
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].body, QByteArray("ok"));
    int open = 0;
    for (int descriptor : silent) {
        char byte = 0;
        open += ::recv(descriptor, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN ? 1 : 0;
    }
    QCOMPARE(open, silentCount);
}

QTEST_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
