#include "childprocess.h"
#include "localserver.h"
#include "localsocketclient.h"
#include "noticereader.h"
#include "descriptorreserve.h"
#include "platform/descriptors.h"
#include "platform/localsocketaddress.h"
#include "testprocess.h"
#include "zvxnotice.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QPointer>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/locallistener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

class TestLocalSocket : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void lineForm_data();
    void lineForm();
    void reading_data();
    void reading();
    void debugText();
    void verifierStaysOutOfLogLines();
    void noticeTravelsInQueuedConnections();
    void probeOfMissingServer();
    void secondServerOfSameNameFailsToListen();
    void readerSplitsChunksAndDropsBadLines();
    void twoProcessesExchangeNotices();
    void socatAsPeer();
    void staleNameOfDeadServerIsTakenOver();
    void busyServerIsNotReplaced();
    void outOfDescriptorsPausesAccepting();
    void descriptorReserveStaysFree();
    void clientCapPausesAccepting();
    void capHoldsForLoweredCapAndNewSocket();
    void clientsReplacingTheLastAreTakenInPasses();
    void clientCountsUntilDeletedWhenAsked();
};

void TestLocalSocket::initTestCase()
{
    // These cases meet the servers' sockets by their paths in the temporary
    // directory: the test's own one serves as the socket folder.
    qputenv("ZVXSOCKETDIR", QFile::encodeName(QDir::tempPath()));
}

void TestLocalSocket::lineForm_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariantMap>("data");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("empty data") << 4 << QVariantMap() << QByteArray("{\"data\":{},\"type\":4}\n");
    QTest::newRow("sorted keys, typed values")
        << 10 << QVariantMap{{"state", "red"}, {"b", true}, {"a", QVariantMap{{"z", 1}, {"y", "x"}}}}
        << QByteArray("{\"data\":{\"a\":{\"y\":\"x\",\"z\":1},\"b\":true,\"state\":\"red\"},\"type\":10}\n");
    QTest::newRow("invalid") << 0 << QVariantMap() << QByteArray("{\"data\":{},\"type\":0}\n");
}

void TestLocalSocket::lineForm()
{
    QFETCH(int, type);
    QFETCH(QVariantMap, data);
    QFETCH(QByteArray, line);
    const ZVXNotice notice(static_cast<ZVXNotice::NoticeType>(type), data);
    QCOMPARE(notice.toByteArray(), line);
    const ZVXNotice back = ZVXNotice::fromByteArray(line);
    QCOMPARE(static_cast<int>(back.type), type);
    QCOMPARE(back.data.keys(), data.keys());
}

void TestLocalSocket::reading_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("dataSize");
    QTest::newRow("unnamed type stays") << QByteArray("{\"data\":{},\"type\":42}") << 42 << 0;
    QTest::newRow("type as string") << QByteArray("{\"data\":{\"a\":1},\"type\":\"7\"}\n") << 7 << 1;
    QTest::newRow("plain word") << QByteArray("hello\n") << 0 << 0;
    QTest::newRow("array") << QByteArray("[1,2]\n") << 0 << 0;
    QTest::newRow("without type") << QByteArray("{\"data\":{\"a\":1}}\n") << 0 << 1;
    QTest::newRow("type not a number") << QByteArray("{\"type\":\"abc\"}\n") << 0 << 0;
    QTest::newRow("data not an object") << QByteArray("{\"data\":5,\"type\":3}\n") << 3 << 0;
}

void TestLocalSocket::reading()
{
    QFETCH(QByteArray, line);
    QFETCH(int, type);
    QFETCH(int, dataSize);
    const ZVXNotice notice = ZVXNotice::fromByteArray(line);
    QCOMPARE(static_cast<int>(notice.type), type);
    QCOMPARE(notice.data.size(), dataSize);
}

void TestLocalSocket::debugText()
{
    QCOMPARE(ZVXNotice(ZVXNotice::PROVIDE_WORST_THINGSTATE, {{"state", "red"}}).debugText(),
             QStringLiteral("PROVIDE_WORST_THINGSTATE:{\"state\":\"red\"}"));
    QCOMPARE(ZVXNotice::fromByteArray("{\"type\":42}").debugText(), QStringLiteral(":{}"));
    QCOMPARE(ZVXNotice(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE).debugText(), QStringLiteral("CONFIRM_INIT_LOGN_SEQUENCE:{}"));
    QString text;
    QDebug(&text) << ZVXNotice(ZVXNotice::REQUEST_STATE);
    QCOMPARE(text.trimmed(), QStringLiteral("REQUEST_STATE:{}"));
}

namespace {
QStringList g_messages;
void collectMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages << message;
}
} // namespace

// The login sequence's "challenge" is the PKCE code verifier: it travels on
// the link unchanged but is never written into a log line.
void TestLocalSocket::verifierStaysOutOfLogLines()
{
    const QString verifier = QStringLiteral("0f8e4c1a-7d2b-4c55-9e61-3a9b8c7d6e5f1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d");
    const ZVXNotice notice(ZVXNotice::INIT_LOGIN_SEQUENCE, {{"state", "st"}, {"challenge", verifier}});

    const QString name = QStringLiteral("ZvxVerifier%1").arg(QCoreApplication::applicationPid());
    LocalServer server(name);
    server.listen();
    QVERIFY(server.isListening());
    QList<ZVXNotice> got;
    QObject context;
    connect(&server, &LocalServer::newConnection, &context, [&](QLocalSocket *client) {
        auto *reader = new NoticeReader(client);
        connect(reader, &NoticeReader::noticeReceived, &context, [&](const ZVXNotice &n) { got << n; });
    });
    g_messages.clear();
    QLoggingCategory::setFilterRules(QStringLiteral("zvxs.localSocket.debug=true"));
    const QtMessageHandler previous = qInstallMessageHandler(collectMessage);
    sendLocalNotice(name, notice, 1000);
    QDebug(QtDebugMsg) << "received" << notice;
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    QTRY_COMPARE(got.size(), 1);
    QCOMPARE(got[0].data.value("challenge").toString(), verifier);
    QVERIFY(!g_messages.isEmpty());
    for (const QString &message : std::as_const(g_messages))
        QVERIFY2(!message.contains(verifier), qPrintable(message));
    // Its length still shows.
    QCOMPARE(notice.debugText(), QStringLiteral("INIT_LOGIN_SEQUENCE:{\"challenge\":\"(72 characters)\",\"state\":\"st\"}"));
}

void TestLocalSocket::noticeTravelsInQueuedConnections()
{
    QVariant v = QVariant::fromValue(ZVXNotice(ZVXNotice::REQUEST_SIGNOUT, {{"k", 1}}));
    QCOMPARE(v.value<ZVXNotice>().type, ZVXNotice::REQUEST_SIGNOUT);
    QVERIFY(QMetaType::fromName("ZVXNotice").isValid());
}

void TestLocalSocket::probeOfMissingServer()
{
    QTest::ignoreMessage(QtDebugMsg, "Localsocket ZvxNobodyHere is not started yet.");
    QLoggingCategory::setFilterRules(QStringLiteral("zvxs.localSocket.debug=true"));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!isLocalServerRunning(QStringLiteral("ZvxNobodyHere"), 300));
    QVERIFY(timer.elapsed() < 3000);
    QTest::ignoreMessage(QtWarningMsg,
                         "Unable to connect to LocalSocket ZvxNobodyHere. Maybe the remote application wasn't started yet?");
    sendLocalNotice(QStringLiteral("ZvxNobodyHere"), ZVXNotice(ZVXNotice::REQUEST_SHUTDOWN), 300);
    QLoggingCategory::setFilterRules(QString());
}

void TestLocalSocket::secondServerOfSameNameFailsToListen()
{
    LocalServer first(QStringLiteral("ZvxTwice"));
    QSignalSpy listening(&first, &LocalServer::startListening);
    int clients = 0;
    QObject context;
    connect(&first, &LocalServer::newConnection, &context, [&] { ++clients; });
    first.listen();
    QCOMPARE(listening.size(), 1);

    LocalServer second(QStringLiteral("ZvxTwice"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ErrorCode: \\d+$"));
    second.listen();
    QVERIFY(!second.isListening());

    // The first still serves; the probe is a client that connects and goes.
    QVERIFY(isLocalServerRunning(QStringLiteral("ZvxTwice"), 1000));
    QTRY_COMPARE(clients, 2);
    first.close();
    QTRY_VERIFY(!first.isListening());
    QVERIFY(!isLocalServerRunning(QStringLiteral("ZvxTwice"), 300));
}

void TestLocalSocket::readerSplitsChunksAndDropsBadLines()
{
    QLocalServer server;
    QVERIFY(server.listen(QStringLiteral("ZvxReader")));
    QLocalSocket writer;
    writer.connectToServer(QStringLiteral("ZvxReader"));
    QVERIFY(writer.waitForConnected(1000));
    QVERIFY(server.waitForNewConnection(1000));
    QLocalSocket *readSide = server.nextPendingConnection();
    NoticeReader reader(readSide);
    QList<ZVXNotice> got;
    QObject context;
    connect(&reader, &NoticeReader::noticeReceived, &context, [&](const ZVXNotice &n) { got << n; });

    const QByteArray a = ZVXNotice(ZVXNotice::REQUEST_STATE).toByteArray();
    const QByteArray b = ZVXNotice(ZVXNotice::INIT_LOGIN_SEQUENCE, {{"state", "s"}}).toByteArray();
    // Two notices in one chunk.
    writer.write(a + b);
    writer.flush();
    QTRY_COMPARE(got.size(), 2);
    QCOMPARE(got[1].data.value("state").toString(), QStringLiteral("s"));
    // One notice in three chunks, delivered once complete.
    writer.write(b.left(5));
    writer.flush();
    QTest::qWait(50);
    writer.write(b.mid(5, 10));
    writer.flush();
    QTest::qWait(50);
    QCOMPARE(got.size(), 2);
    writer.write(b.mid(15));
    writer.flush();
    QTRY_COMPARE(got.size(), 3);
    // Bad lines are dropped, the link goes on.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not a notice"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("longer than"));
    writer.write("not json\n");
    writer.write(QByteArray(NoticeReader::MaxLineLength + 100, 'x'));
    writer.write("tail of the long line\n" + a);
    writer.flush();
    QTRY_COMPARE(got.size(), 4);
    QTest::qWait(50);
    QCOMPARE(got.size(), 4);
    QCOMPARE(got[3].type, ZVXNotice::REQUEST_STATE);
}

void TestLocalSocket::twoProcessesExchangeNotices()
{
    const QString name = QStringLiteral("ZvxLinkPeer");
    ChildProcess first;
    QVERIFY(first.start({"local", name}));
    QVERIFY(first.waitForLine("listening"));

    // A second instance finds the first and does not listen.
    ChildProcess second;
    QVERIFY(second.start({"local", name}));
    QVERIFY(second.waitForExit());
    QVERIFY(second.lines().contains(QStringLiteral("not-listening")));
    QVERIFY(!second.lines().contains(QStringLiteral("listening")));
    QCOMPARE(second.process().exitCode(), 3);

    // The first still serves.
    QLocalSocket socket;
    socket.connectToServer(name);
    QVERIFY(socket.waitForConnected(1000));
    NoticeReader reader(&socket);
    QList<ZVXNotice> replies;
    QObject context;
    connect(&reader, &NoticeReader::noticeReceived, &context, [&](const ZVXNotice &n) { replies << n; });
    const QByteArray one = ZVXNotice(ZVXNotice::REQUEST_STATE, {{"n", 1}}).toByteArray();
    const QByteArray two = ZVXNotice(ZVXNotice::REQUEST_WORST_THINGSTATE, {{"n", 2}}).toByteArray();
    const QByteArray three = ZVXNotice(ZVXNotice::INIT_LOGIN_SEQUENCE, {{"n", 3}, {"state", "abc"}}).toByteArray();
    socket.write(one + "garbage line\n" + two);
    socket.flush();
    QTest::qWait(30);
    socket.write(three.left(7));
    socket.flush();
    QTest::qWait(30);
    socket.write(three.mid(7));
    socket.flush();
    QTRY_COMPARE(replies.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(replies[i].type, ZVXNotice::PROVIDE_STATE);
        QCOMPARE(replies[i].data.value("n").toInt(), i + 1);
    }
    QCOMPARE(replies[2].data.value("echo").toInt(), int(ZVXNotice::INIT_LOGIN_SEQUENCE));
    QVERIFY(first.lines().contains(QStringLiteral("notice REQUEST_WORST_THINGSTATE:{\"n\":2}")));

    // A notice from a third process asks the first to quit.
    ChildProcess sender;
    QVERIFY(sender.start({"send", name, QString::number(ZVXNotice::REQUEST_SHUTDOWN), "{}"}));
    QVERIFY(sender.waitForExit());
    QVERIFY(first.waitForExit());
    QVERIFY(first.lines().contains(QStringLiteral("notice REQUEST_SHUTDOWN:{}")));
    QCOMPARE(first.process().exitCode(), 0);
    QVERIFY(!isLocalServerRunning(name, 300));
}

void TestLocalSocket::socatAsPeer()
{
    const QString name = QStringLiteral("ZvxSocatPeer");
    ChildProcess server;
    QVERIFY(server.start({"local", name}));
    QVERIFY(server.waitForLine("listening"));
    ChildProcess socat(QStringLiteral("socat"));
    const QString path = QDir::tempPath() + QLatin1Char('/') + name;
    QVERIFY(socat.start({"-t", "2", "-", "UNIX-CONNECT:" + path}));
    socat.process().write("{\"data\":{\"x\":\"y\"},\"type\":9}\n");
    QVERIFY(socat.waitForLine(QStringLiteral("{\"data\":{\"echo\":9,\"x\":\"y\"},\"type\":6}")));
    socat.process().closeWriteChannel();
    QVERIFY(socat.waitForExit());
}

void TestLocalSocket::staleNameOfDeadServerIsTakenOver()
{
    const QString name = QStringLiteral("ZvxStalePeer");
    {
        ChildProcess dead;
        QVERIFY(dead.start({"local", name}));
        QVERIFY(dead.waitForLine("listening"));
        dead.signal(SIGKILL);
        QVERIFY(dead.waitForExit());
    }
    QVERIFY(QFile::exists(QDir::tempPath() + QLatin1Char('/') + name));
    QVERIFY(!isLocalServerRunning(name, 300));
    ChildProcess next;
    QVERIFY(next.start({"local", name}));
    QVERIFY(next.waitForLine("listening"));
    QVERIFY(isLocalServerRunning(name, 1000));
}

namespace {

ino_t inodeOf(const QByteArray &path)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0 ? info.st_ino : 0;
}

} // namespace

// A live server that does not answer the probe in time (its backlog is
// full: any local user can fill it) keeps its name; so does a socket that
// appears between the probe and the new one being put in place.
void TestLocalSocket::busyServerIsNotReplaced()
{
    const QString name = QStringLiteral("ZvxBusyPeer");
    const QByteArray path = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + name);
    ::unlink(path.constData());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
    const int busy = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(busy >= 0);
    QCOMPARE(::bind(busy, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    QCOMPARE(::listen(busy, 0), 0);
    QList<int> waiting;
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        waiting << fd;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 && errno == EAGAIN)
            break;
    }
    const ino_t inode = inodeOf(path);
    QVERIFY(inode != 0);

    LocalServer second(name);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Address in use ErrorCode: \\d+$"));
    second.listen();
    QVERIFY(!second.isListening());
    QCOMPARE(inodeOf(path), inode);

    Platform::LocalListener listener;
    QString why;
    QVERIFY(!Platform::listenLocal(QString::fromLocal8Bit(path), true, &listener, &why));
    QVERIFY2(why.startsWith(QLatin1String("link")), qPrintable(why));
    QCOMPARE(inodeOf(path), inode);

    for (const int fd : std::as_const(waiting))
        ::close(fd);
    ::close(busy);
    ::unlink(path.constData());
}

namespace {

using DescriptorReserve::openDescriptors;

// A child that connects count clients to the socket at path once it reads a
// line, and prints how many of them were answered "ok" within 20 s. Each
// client holds its connection until all are done.
QString answeredClients(const QString &path, int count)
{
    return QStringLiteral(R"(
import socket, sys
sys.stdin.readline()
socks = []
for i in range(%2):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("%1")
    socks.append(s)
ok = 0
for s in socks:
    s.settimeout(20)
    try:
        ok += s.recv(3) == b"ok\n"
    except OSError:
        pass
print(ok, flush=True)
for s in socks:
    s.close()
)").arg(path).arg(count);
}

// Like answeredClients, but told a second line the clients read their
// answers one after the other, each closing once answered; "connected"
// comes when all are connected.
QString clientsClosingOneByOne(const QString &path, int count)
{
    return QStringLiteral(R"(
import socket, sys
sys.stdin.readline()
socks = []
for i in range(%2):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("%1")
    socks.append(s)
print("connected", flush=True)
sys.stdin.readline()
ok = 0
for s in socks:
    s.settimeout(30)
    try:
        ok += s.recv(3) == b"ok\n"
    except OSError:
        pass
    s.close()
print(ok, flush=True)
)").arg(path).arg(count);
}

} // namespace

// Out of descriptors, the server cannot take a client: it pauses and tries
// again, and the clients waiting meanwhile are served once descriptors are
// free again.
void TestLocalSocket::outOfDescriptorsPausesAccepting()
{
    LocalServer server(QStringLiteral("ZvxEmfile"));
    // No reserve: this server runs out of descriptors on purpose.
    server.setDescriptorReserve(0);
    QList<QLocalSocket *> served;
    QObject context;
    connect(&server, &LocalServer::newConnection, &context, [&served](QLocalSocket *client) {
        client->write("ok\n");
        served << client;
    });
    server.listen();
    QVERIFY(server.isListening());
    // A pause and resume at a cap of one first: the sanitizers' checks of
    // the paths taken are then cached and need no descriptors of their own
    // (they would take a pipe).
    server.setMaxConnections(1);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Serving 1 connections"));
    QLocalSocket first;
    QLocalSocket second;
    first.connectToServer(QStringLiteral("ZvxEmfile"));
    second.connectToServer(QStringLiteral("ZvxEmfile"));
    QTRY_COMPARE(served.size(), 1);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Serving 1 connections"));
    delete served.takeFirst();
    QTRY_COMPARE(served.size(), 1);
    server.setMaxConnections(64);
    delete served.takeFirst();
    TestProcess clients;
    clients.start(QStringLiteral("python3"),
                  {QStringLiteral("-c"), answeredClients(QDir::tempPath() + QStringLiteral("/ZvxEmfile"), 12)});
    QVERIFY(clients.waitForStarted(TestProcess::WaitMs));

    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // A few clients are taken, the rest find no descriptor.
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 3);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Cannot accept a connection: .* - trying again in 1000 ms"));
    static bool refused;
    static QtMessageHandler previous;
    refused = false;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        refused = refused || text.startsWith(QLatin1String("Cannot accept a connection"));
        previous(type, context, text);
    });
    clients.write("go\n");
    // Past the first refusal, so that the retry has come too.
    const bool wasRefused = QTest::qWaitFor([] { return refused; }, 20000);
    QTest::qWait(1500);
    qInstallMessageHandler(previous);
    const bool stillListening = server.isListening();
    setrlimit(RLIMIT_NOFILE, &saved);
    QVERIFY(wasRefused);
    QVERIFY(stillListening);
    QVERIFY(QTest::qWaitFor([&] { return clients.canReadLine() || clients.state() != QProcess::Running; }, TestProcess::WaitMs));
    QCOMPARE(clients.readLine().trimmed(), QByteArray("12"));
    QVERIFY(clients.waitForEnd(TestProcess::WaitMs));
}

// Clients by the dozen at a low descriptor limit: the server takes only as
// many as leave the reserve free, so that a new thread still finds its
// wake-up pipe; as clients go, the waiting ones are served.
void TestLocalSocket::descriptorReserveStaysFree()
{
    constexpr int kClients = 40;
    LocalServer server(QStringLiteral("ZvxReserve"));
    server.setMaxConnections(1000);
    connect(&server, &LocalServer::newConnection, this, [](QLocalSocket *client) { client->write("ok\n"); });
    server.listen();
    QVERIFY(server.isListening());
    TestProcess clients;
    clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    clients.start(QStringLiteral("python3"),
                  {QStringLiteral("-c"), clientsClosingOneByOne(QDir::tempPath() + QStringLiteral("/ZvxReserve"), kClients)});
    QVERIFY(clients.waitForStarted(TestProcess::WaitMs));

    DescriptorReserve::expectKept(clients, kClients, [&server] { return server.connectionCount(); });
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE(server.connectionCount(), 0);
}

// At the cap the clients wait until one of those served goes.
void TestLocalSocket::clientCapPausesAccepting()
{
    LocalServer server(QStringLiteral("ZvxCapped"));
    server.setMaxConnections(3);
    QList<QLocalSocket *> served;
    QObject context;
    connect(&server, &LocalServer::newConnection, &context, [&served](QLocalSocket *client) {
        client->write("ok\n");
        served << client;
    });
    server.listen();
    TestProcess clients;
    clients.start(QStringLiteral("python3"),
                  {QStringLiteral("-c"), answeredClients(QDir::tempPath() + QStringLiteral("/ZvxCapped"), 8)});
    QVERIFY(clients.waitForStarted(TestProcess::WaitMs));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Serving 3 connections; no more are accepted until one closes"));
    clients.write("go\n");
    // The clients' interpreter may take seconds to start on a busy machine.
    QTRY_COMPARE_WITH_TIMEOUT(served.size(), 3, 30000);
    QTest::qWait(300);
    QCOMPARE(served.size(), 3);
    QCOMPARE(server.connectionCount(), 3);
    // Each one that goes lets one more in.
    for (int i = 0; i < 5; ++i) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Serving 3 connections"));
        delete served.takeFirst();
        QTRY_COMPARE(served.size(), 3);
    }
    QVERIFY(QTest::qWaitFor([&] { return clients.canReadLine() || clients.state() != QProcess::Running; }, TestProcess::WaitMs));
    QCOMPARE(clients.readLine().trimmed(), QByteArray("8"));
    QVERIFY(clients.waitForEnd(TestProcess::WaitMs));
}

// A cap lowered below the clients served, and a socket listening anew
// while clients taken over from the last one fill the cap, keep a waiting
// client waiting without the listening socket's readiness firing on and on.
void TestLocalSocket::capHoldsForLoweredCapAndNewSocket()
{
    const QString name = QStringLiteral("ZvxCapLowered");
    LocalServer server(name);
    QList<QLocalSocket *> served;
    QObject context;
    connect(&server, &LocalServer::newConnection, &context, [&served](QLocalSocket *client) {
        client->setParent(nullptr);
        served << client;
    });
    server.listen();
    QLocalSocket first;
    QLocalSocket second;
    first.connectToServer(name);
    second.connectToServer(name);
    QTRY_COMPARE(served.size(), 2);

    const auto notifierOf = [&server] { return server.findChild<QSocketNotifier *>(); };
    const auto firings = [](QSocketNotifier *notifier) {
        QSignalSpy activated(notifier, &QSocketNotifier::activated);
        QTest::qWait(300);
        return activated.size();
    };
    server.setMaxConnections(1);
    QLocalSocket waiting;
    waiting.connectToServer(name);
    QVERIFY(!notifierOf()->isEnabled());
    QCOMPARE(firings(notifierOf()), 0);
    QCOMPARE(served.size(), 2);

    server.close();
    QTRY_VERIFY(!server.isListening());
    server.listen();
    QVERIFY(server.isListening());
    QLocalSocket later;
    later.connectToServer(name);
    QVERIFY(!notifierOf()->isEnabled());
    QCOMPARE(firings(notifierOf()), 0);
    QCOMPARE(served.size(), 2);

    // Below the cap again, the one waiting is taken.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Serving 1 connections"));
    delete served.takeFirst();
    delete served.takeFirst();
    QTRY_COMPARE(served.size(), 1);
    qDeleteAll(served);
}

namespace {
// Connects count clients to the server's socket and closes them, all before
// the caller's event loop turns: they wait in the backlog.
bool connectAndClose(const QString &name, int count)
{
    const QByteArray path = QFile::encodeName(Platform::localServerAddress(name));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const bool connected =
            fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!connected)
            return false;
    }
    return true;
}
} // namespace

// The notifier link keeps one client and lets the last one go for a new
// one, which frees its slot at once: clients that connect and close in a
// loop would keep one accepting pass going, with no timer served and no
// socket let go meanwhile. A pass takes a few; the event loop turns between.
void TestLocalSocket::clientsReplacingTheLastAreTakenInPasses()
{
    constexpr int kClients = 40;
    const QString name = QStringLiteral("ZvxChurn");
    LocalServer server(name);
    QPointer<QLocalSocket> current;
    int accepted = 0;
    int deleted = 0;
    int ticks = 0;
    int ticksAtFirst = -1;
    int ticksAtLast = -1;
    int deletedAtLast = -1;
    QObject context;
    connect(&server, &LocalServer::newConnection, &context, [&](QLocalSocket *client) {
        connect(client, &QObject::destroyed, &context, [&deleted] { ++deleted; });
        if (current) {
            current->close();
            current->deleteLater();
        }
        current = client;
        if (++accepted == 1)
            ticksAtFirst = ticks;
        if (accepted == kClients) {
            ticksAtLast = ticks;
            deletedAtLast = deleted;
        }
    });
    server.listen();
    QVERIFY(server.isListening());
    QTimer ticker;
    ticker.setInterval(0);
    connect(&ticker, &QTimer::timeout, &context, [&ticks] { ++ticks; });
    ticker.start();
    QVERIFY(connectAndClose(name, kClients));
    QTRY_COMPARE(accepted, kClients);
    QVERIFY2(ticksAtLast > ticksAtFirst, qPrintable(QStringLiteral("%1 %2").arg(ticksAtFirst).arg(ticksAtLast)));
    QVERIFY2(deletedAtLast > 0, qPrintable(QString::number(deletedAtLast)));
    QTRY_COMPARE(deleted, kClients - 1);
    QTRY_COMPARE(server.connectionCount(), 0);
}

// An owner that still reads what a client left after it went keeps it in
// the count until it deletes it; by default it counts until it disconnects.
void TestLocalSocket::clientCountsUntilDeletedWhenAsked()
{
    for (const bool untilDeleted : {false, true}) {
        const QString name = QStringLiteral("ZvxCounted");
        LocalServer server(name);
        server.setCountUntilDeleted(untilDeleted);
        QList<QLocalSocket *> served;
        QObject context;
        connect(&server, &LocalServer::newConnection, &context, [&served](QLocalSocket *client) { served << client; });
        server.listen();
        QVERIFY(server.isListening());
        QVERIFY(connectAndClose(name, 1));
        QTRY_COMPARE(served.size(), 1);
        QTRY_COMPARE(served.first()->state(), QLocalSocket::UnconnectedState);
        QCOMPARE(server.connectionCount(), untilDeleted ? 1 : 0);
        delete served.takeFirst();
        QCOMPARE(server.connectionCount(), 0);
    }
}

QTEST_MAIN(TestLocalSocket)
#include "tst_localsocket.moc"
