// The server at the process's descriptor limit: it refuses and recovers,
// keeps a reserve free, and says so in few lines.

#include "testprocess.h"
#include "descriptorreserve.h"
#include "http/httpserver.h"
#include "logburstclock.h"
#include "logger.h"
#include "platform/descriptors.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>

#include <sys/resource.h>

using DescriptorReserve::openDescriptors;

class TestHttpServerDescriptors : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void runningOutOfDescriptorsRefusesAndRecovers();
    void descriptorReserveStaysFree();
    void clientAtTheReserveLogsBoundedLines_data();
    void clientAtTheReserveLogsBoundedLines();
};

void TestHttpServerDescriptors::initTestCase()
{
    // The sanitizer checks a type the first time a call meets it, with a pipe
    // of its own: at a lowered limit there is none, and the check fails. A
    // request served and a warning meet the server's types here first.
    HttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0,
                          [](HttpRequest *request, HttpResponse *response) { response->end("ok"); }));
    QTcpSocket client;
    QByteArray answer;
    connect(&client, &QTcpSocket::readyRead, &client, [&] { answer += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    client.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(QTest::qWaitFor([&] { return answer.endsWith("\r\n\r\nok"); }, 5000));
    QTest::ignoreMessage(QtWarningMsg, "descriptors: ready");
    qWarning() << "descriptors: ready";
}

// Lowered descriptor limit in this process: accepting fails, the server logs
// it and goes on, and serves the waiting clients once descriptors are free.
void TestHttpServerDescriptors::runningOutOfDescriptorsRefusesAndRecovers()
{
    HttpServer server;
    server.setMaxConnections(1000);
    // No reserve: this server runs out of descriptors on purpose.
    server.setDescriptorReserve(0);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0,
                          [](HttpRequest *request, HttpResponse *response) { response->end("ok"); }));
    // The clients live in another process, which keeps its own limit.
    TestProcess clients;
    clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    clients.start(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import socket, sys
sys.stdin.readline()
socks = []
for i in range(40):
    s = socket.create_connection(("127.0.0.1", %1))
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    socks.append(s)
ok = 0
for s in socks:
    s.settimeout(20)
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    ok += data.startswith(b"HTTP/1.1 200")
    s.close()
print(ok, flush=True)
)").arg(server.serverPort())});
    QVERIFY(clients.waitForStarted(TestProcess::WaitMs));

    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 10);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Cannot accept a connection"));
    clients.write("go\n");
    const bool done = QTest::qWaitFor([&] { return clients.canReadLine() || clients.state() != QProcess::Running; }, TestProcess::WaitMs);
    setrlimit(RLIMIT_NOFILE, &saved);
    QVERIFY(done);
    QCOMPARE(clients.readLine().trimmed(), QByteArray("40"));
    // waitForFinished() is false for a process that has already ended.
    QVERIFY(clients.waitForEnd(TestProcess::WaitMs));
}

// Clients by the dozen at a low descriptor limit: the server takes only as
// many as leave the reserve free, so that a new thread still finds its
// wake-up pipe; as clients go, the waiting ones are served.
void TestHttpServerDescriptors::descriptorReserveStaysFree()
{
    constexpr int kClients = 40;
    HttpServer server;
    server.setMaxConnections(1000);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0,
                          [](HttpRequest *request, HttpResponse *response) { response->end("ok"); }));
    // The clients live in another process, which keeps its own limit. Each
    // sends a request and holds its connection; told to, they read their
    // answers one after the other, each closing once answered.
    TestProcess clients;
    clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    clients.start(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import socket, sys
sys.stdin.readline()
socks = [socket.create_connection(("127.0.0.1", %1)) for i in range(%2)]
for s in socks:
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
print("connected", flush=True)
sys.stdin.readline()
ok = 0
for s in socks:
    s.settimeout(30)
    data = b""
    try:
        while not data.endswith(b"\r\n\r\nok"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    ok += data.startswith(b"HTTP/1.1 200")
    s.close()
print(ok, flush=True)
)").arg(server.serverPort()).arg(kClients)});
    QVERIFY(clients.waitForStarted(TestProcess::WaitMs));

    DescriptorReserve::expectKept(clients, kClients, [&server] { return server.connectionCount(); });
}

namespace {
// The server's lines about the reserve, kept from the test's output: a
// flood of them is what is tested.
QStringList g_reserveLines;
QtMessageHandler g_previousHandler = nullptr;

void keepReserveLines(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (QByteArray(context.category) == "zvx.http"
        && (text.contains(QLatin1String("file descriptors")) || text.contains(QLatin1String("were suppressed")))) {
        g_reserveLines << text;
        return;
    }
    g_previousHandler(type, context, text);
}
} // namespace

void TestHttpServerDescriptors::clientAtTheReserveLogsBoundedLines_data()
{
    QTest::addColumn<int>("connections");
    QTest::newRow("200") << 200;
#if defined(__SANITIZE_ADDRESS__)
    QTest::newRow("1000") << 1000; // a connection costs tens of ms there on a busy machine
#else
    QTest::newRow("2000") << 2000;
#endif
}

// A local client that opens and closes one connection after the other at
// the descriptor reserve starts and ends a pause each time: however often,
// the lines about it stay few, and after the window one line tells how many
// were left out. (The warning at the start of each pause is limited by the
// logger per place in the code.)
void TestHttpServerDescriptors::clientAtTheReserveLogsBoundedLines()
{
    QFETCH(int, connections);
    LogBurstClock clock;
    g_reserveLines.clear();
    g_previousHandler = qInstallMessageHandler(keepReserveLines);
    const auto restore = qScopeGuard([] { qInstallMessageHandler(g_previousHandler); });

    HttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0,
                          [](HttpRequest *request, HttpResponse *response) { response->end("ok"); }));
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Room for the client's socket and the server's: the one taken leaves
    // exactly the reserve.
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + Platform::DescriptorReserve + 2);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto restoreLimit = qScopeGuard([saved] { setrlimit(RLIMIT_NOFILE, &saved); });

    const auto count = [](const char *part) {
        return int(g_reserveLines.filter(QLatin1String(part)).size());
    };
    // One more than the flood: its pause shows that the last one ended.
    for (int i = 0; i <= connections; ++i) {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY2(QTest::qWaitFor([&] { return count("descriptors are free") == i + 1; }, 5000),
                 qPrintable(QString::number(i)));
        if (i == connections)
            clock.nextWindow();
        else
            QVERIFY2(count("sufficed again") <= Logger::WarningBurst, qPrintable(QString::number(i)));
        client.abort();
        QVERIFY(QTest::qWaitFor([&] { return server.connectionCount() == 0; }, 5000));
        // The server resumes from the event loop; only then may the next
        // client come, or it would find the server still paused.
        QCoreApplication::sendPostedEvents();
    }
    const QString note =
        QStringLiteral("(%1 more of the next line were suppressed").arg(connections - Logger::WarningBurst);
    QVERIFY2(QTest::qWaitFor([&] { return count(qPrintable(note)) == 1; }, 5000),
             qPrintable(g_reserveLines.filter(QLatin1String("suppressed")).join(QLatin1Char('\n'))));
    QCOMPARE(count("sufficed again"), Logger::WarningBurst + 1);
}

QTEST_MAIN(TestHttpServerDescriptors)
#include "tst_httpserverdescriptors.moc"
