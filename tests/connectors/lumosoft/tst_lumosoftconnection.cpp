#include "localserver.h"
#include "logcapture.h"
#include "logger.h"
#include "lumosoftconnection.h"
#include "lumosoftsender.h"
#include "servicedispatcher.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

using LumoSoftSender::frame;
using LumoSoftSender::Step;

Q_DECLARE_METATYPE(QList<Step>)

namespace {

const QString kServer = QStringLiteral("zvxconnector");
// Shortened frame wait of these tests; "slow" pauses exceed it.
constexpr int kFrameWaitMs = 200;
constexpr int kSlowMs = kFrameWaitMs + 150;
// The default frame wait, for cases whose pauses must stay within it: on a
// busy machine the sender's short pauses stretch past the shortened one.
constexpr int kLongWaitMs = 5000;

QByteArray compact(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// For a flood, while it lives: no debug line for each frame.
class QuietFrames
{
public:
    QuietFrames() { QLoggingCategory::setFilterRules(QStringLiteral("zvxcon.LumoSoft.debug=false")); }
    ~QuietFrames() { QLoggingCategory::setFilterRules(QString()); }
    Q_DISABLE_COPY_MOVE(QuietFrames)
};

// Counts the turns of the event loop once started: a timer of no interval
// fires once a turn.
class TurnCounter
{
public:
    TurnCounter()
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { ++m_turns; });
    }
    Q_DISABLE_COPY_MOVE(TurnCounter)

    void start() { m_timer.start(); }
    int turns() const { return m_turns; }

private:
    QTimer m_timer;
    int m_turns = 0;
};

} // namespace

class TestLumoSoftConnection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void frames_data();
    void frames();
    void listenRetriesWhileTheNameIsTaken();
    void idlestClientGivesWayAtTheCap_data();
    void idlestClientGivesWayAtTheCap();
    void successiveClientsKeepTheirOrder_data();
    void successiveClientsKeepTheirOrder();
    void badFramesAreLoggedInBursts();
    void debugLinesQuoteFramesShort();
    void readPassesAreBounded();
    void aTurnHandsOnOneBoundedPass_data();
    void aTurnHandsOnOneBoundedPass();
    void aClientWritingWithoutPauseHoldsNoOther();
    void aStopHandsOnWhatTheClientsSent_data();
    void aStopHandsOnWhatTheClientsSent();
    void aStopOutOfTimeHandsOnWhatItTook();
};

void TestLumoSoftConnection::initTestCase()
{
    // Once: a second handler of its own would call itself.
    LogCapture::install();
}

void TestLumoSoftConnection::frames_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<QByteArrayList>("expected"); // trees of the frames, in order
    QTest::addColumn<int>("dropped");
    QTest::addColumn<int>("frameWaitMs");

    const QByteArray multiLine = "{\n  \"Serial\": \"S1\",\n  \"Count\": 3\n}";
    const QByteArray multiLineTree = R"({"count":3,"serial":"S1"})";
    const QByteArray utf8 = QStringLiteral("{\"Text\":\"Zähler € \U0001F600\"}").toUtf8();
    const QByteArray utf8Tree = QStringLiteral("{\"text\":\"Zähler € \U0001F600\"}").toUtf8();
    const QByteArray a = frame(R"({"Client":"A","Lines":"1"})");
    const QByteArray b = frame("{\"Client\":\n\"B\"}");
    const QByteArray big = frame("{\"x\":\"" + QByteArray(1024 * 1024, 'x') + "\"}");

    QTest::newRow("empty object") << 1 << QList<Step>{{0, "M;2;{};\n"}} << QByteArrayList{"{}"} << 0 << kFrameWaitMs;
    QTest::newRow("multi-line JSON") << 1 << QList<Step>{{0, frame(multiLine)}} << QByteArrayList{multiLineTree} << 0 << kFrameWaitMs;
    QTest::newRow("split writes within the wait")
        << 1 << QList<Step>{{0, frame(multiLine).left(3), 40}, {0, frame(multiLine).mid(3, 12), 40}, {0, frame(multiLine).mid(15)}}
        << QByteArrayList{multiLineTree} << 0 << kLongWaitMs;
    // The first piece goes at the end of the wait, the rest forms no frame.
    QTest::newRow("slow writes over the wait")
        << 1 << QList<Step>{{0, frame(multiLine).left(10), kSlowMs}, {0, frame(multiLine).mid(10), kSlowMs}}
        << QByteArrayList{} << 2 << kFrameWaitMs;
    QTest::newRow("wrong size") << 1 << QList<Step>{{0, "M;5;{};\n"}, {0, "M;2;{};\n"}} << QByteArrayList{"{}"} << 1 << kFrameWaitMs;
    QTest::newRow("invalid JSON") << 1 << QList<Step>{{0, "M;5;{a:1};\n"}, {0, "M;2;{};\n"}} << QByteArrayList{"{}"}
                                  << 1 << kFrameWaitMs;
    QTest::newRow("CRLF") << 1 << QList<Step>{{0, "M;2;{};\r\n", kSlowMs}, {0, "M;2;{};\n"}} << QByteArrayList{"{}"}
                          << 1 << kFrameWaitMs;
    QTest::newRow("multi-byte UTF-8 counted in bytes") << 1 << QList<Step>{{0, frame(utf8)}}
                                                       << QByteArrayList{utf8Tree} << 0 << kFrameWaitMs;
    QTest::newRow("multi-byte UTF-8 counted in characters")
        << 1 << QList<Step>{{0, "M;" + QByteArray::number(QString::fromUtf8(utf8).size()) + ';' + utf8 + ";\n"}}
        << QByteArrayList{} << 1 << kFrameWaitMs;
    QTest::newRow("leading zeros in the size") << 1 << QList<Step>{{0, "M;0002;{};\n"}} << QByteArrayList{"{}"} << 0 << kFrameWaitMs;
    QTest::newRow("size beyond 32 bits") << 1 << QList<Step>{{0, "M;4294967298;{};\n"}, {0, "M;2;{};\n"}}
                                         << QByteArrayList{"{}"} << 1 << kFrameWaitMs;
    QTest::newRow("two frames in one write")
        << 1 << QList<Step>{{0, frame(R"({"n":1})") + frame(R"({"n":2})")}} << QByteArrayList{R"({"n":1})", R"({"n":2})"}
        << 0 << kFrameWaitMs;
    QTest::newRow("array document") << 1 << QList<Step>{{0, "M;5;[1,2];\n"}} << QByteArrayList{"{}"} << 0 << kFrameWaitMs;
    QTest::newRow("text before the frame") << 1 << QList<Step>{{0, "xM;2;{};\n", kSlowMs}} << QByteArrayList{} << 1 << kFrameWaitMs;
    QTest::newRow("NUL byte cuts the line") << 1 << QList<Step>{{0, QByteArray("M;3;{}\0;\n", 9), kSlowMs}}
                                            << QByteArrayList{} << 1 << kFrameWaitMs;
    // A line ending in ";" inside the JSON ends the frame there.
    QTest::newRow("inner line ending in ;")
        << 1 << QList<Step>{{0, frame("{\"a\":\"x;\n\",\"b\":1}"), kSlowMs}} << QByteArrayList{} << 2 << kFrameWaitMs;
    QTest::newRow("two clients interleaved")
        << 2
        << QList<Step>{{0, a.left(7), 20}, {1, b.left(12), 20}, {0, a.mid(7), 20}, {1, b.mid(12)}}
        << QByteArrayList{R"({"client":"A","lines":"1"})", R"({"client":"B"})"} << 0 << kLongWaitMs;
    QTest::newRow("one client's garbage spoils nothing of another")
        << 2 << QList<Step>{{0, "garbage\n", 20}, {1, a}} << QByteArrayList{R"({"client":"A","lines":"1"})"} << 1 << kFrameWaitMs;
    QTest::newRow("frame over the limit, other client unharmed")
        << 2 << QList<Step>{{1, a.left(9), 20}, {0, big, 50}, {1, a.mid(9)}}
        << QByteArrayList{R"({"client":"A","lines":"1"})"} << 1 << kLongWaitMs;
}

void TestLumoSoftConnection::frames()
{
    QFETCH(int, clients);
    QFETCH(QList<Step>, steps);
    QFETCH(QByteArrayList, expected);
    QFETCH(int, dropped);
    QFETCH(int, frameWaitMs);

    LocalLumoSoftConnection connection(kServer);
    connection.setFrameWaitTimeoutInterval(frameWaitMs);
    QCOMPARE(connection.objectName(), QStringLiteral("LocalLumoSoftConnection (zvxconnector)"));
    QSignalSpy received(&connection, &LumoSoftConnection::packageReceived);
    QSignalSpy drops(&connection, &LumoSoftConnection::bufferDropped);
    connection.startListening();
    QVERIFY(connection.isListening());

    LumoSoftSender::Clients senders;
    QVERIFY(senders.connect(kServer, clients));
    for (const Step &step : std::as_const(steps)) {
        // A pause over the wait lasts until the wait is over where it is
        // measured, in the connection: it starts when a pass reads the bytes,
        // which on a busy machine comes well after the write.
        const bool overTheWait = step.pauseMs > frameWaitMs;
        const qsizetype dropsBefore = drops.size();
        QVERIFY(senders.run({Step{step.client, step.bytes, overTheWait ? 0 : step.pauseMs}}));
        if (overTheWait)
            QTRY_VERIFY_WITH_TIMEOUT(drops.size() > dropsBefore, 10000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), expected.size(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(drops.size(), dropped, 3000);
    // Nothing more turns up once every frame wait is over.
    QTest::qWait(kSlowMs);
    QCOMPARE(received.size(), expected.size());
    QCOMPARE(drops.size(), dropped);
    for (int i = 0; i < expected.size(); ++i) {
        const auto frame = received.at(i).at(0).value<LumoSoftDataFrame>();
        QCOMPARE(compact(frame.toVariantMap()), expected.at(i));
        QCOMPARE(frame.connectionName(), connection.objectName());
    }
    // Only a client that wrote more than a frame may hold is cut off.
    for (int i = 0; i < clients; ++i) {
        const bool oversized = std::any_of(steps.cbegin(), steps.cend(), [i](const Step &step) {
            return step.client == i && step.bytes.size() > LumoSoftFrameParser::defaultMaximumBytes;
        });
        QTRY_COMPARE_WITH_TIMEOUT(senders.socket(i)->state() == QLocalSocket::UnconnectedState, oversized, 3000);
    }
    // The connection takes the next client as before.
    senders.disconnect();
    LumoSoftSender::Clients next;
    QVERIFY(next.connect(kServer, 1));
    QVERIFY(next.send("M;2;{};\n"));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), expected.size() + 1, 3000);
}

void TestLumoSoftConnection::listenRetriesWhileTheNameIsTaken()
{
    LocalLumoSoftConnection first(kServer);
    first.startListening();
    QVERIFY(first.isListening());
    LocalLumoSoftConnection second(kServer);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^Failed to start LocalLumoSoftConnection \\(zvxconnector\\): .* \\(ErrCode: \\d+\\), I'll retry in five seconds\\.$")));
    second.startListening();
    QVERIFY(!second.isListening());
    // The live server keeps its socket.
    LumoSoftSender::Clients client;
    QSignalSpy received(&first, &LumoSoftConnection::packageReceived);
    QVERIFY(client.connect(kServer, 1));
    QVERIFY(client.send("M;2;{};\n"));
    QTRY_COMPARE(received.size(), 1);
}

void TestLumoSoftConnection::idlestClientGivesWayAtTheCap_data()
{
    QTest::addColumn<QList<int>>("sending");
    // Writes a frame just before the new client comes, unread by then.
    QTest::addColumn<int>("lateSender");
    QTest::addColumn<int>("closed");
    QTest::newRow("none sent: the first taken") << QList<int>{} << -1 << 0;
    QTest::newRow("the first sent: the second") << QList<int>{0} << -1 << 1;
    QTest::newRow("all sent: the one that sent first") << QList<int>{2, 0, 1} << -1 << 2;
    QTest::newRow("the idlest sent a frame not read yet: the next") << QList<int>{} << 0 << 1;
}

// At the client cap a new client is taken in place of the one that sent
// nothing for the longest time; the others stay.
void TestLumoSoftConnection::idlestClientGivesWayAtTheCap()
{
    QFETCH(QList<int>, sending);
    QFETCH(int, lateSender);
    QFETCH(int, closed);
    constexpr int kCap = 3;
    qputenv("ZVXLUMOSOFTMAXCLIENTS", QByteArray::number(kCap));
    LocalLumoSoftConnection connection(kServer);
    qunsetenv("ZVXLUMOSOFTMAXCLIENTS");
    connection.startListening();
    QVERIFY(connection.isListening());
    QSignalSpy received(&connection, &LumoSoftConnection::packageReceived);
    LumoSoftSender::Clients held;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Serving 3 connections"));
    for (int i = 0; i < kCap; ++i) {
        QVERIFY(held.connect(kServer, 1));
        // Taken one after the other, in this order.
        QTRY_COMPARE(connection.findChildren<QLocalSocket *>().size(), i + 1);
    }
    for (const int client : std::as_const(sending)) {
        QVERIFY(held.run({Step{client, frame("{}"), 0}}));
        QTRY_COMPARE(received.size(), sending.indexOf(client) + 1);
    }

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("serves its most clients \\(3\\) and another one waits: closing the client idle for \\d+ ms"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Serving 3 connections"));
    // No event loop pass between the late frame and the new client.
    if (lateSender >= 0) {
        const QByteArray late = frame("{\"late\":1}");
        const auto descriptor = int(held.socket(lateSender)->socketDescriptor());
        QCOMPARE(::write(descriptor, late.constData(), size_t(late.size())), ssize_t(late.size()));
    }
    LumoSoftSender::Clients newcomer;
    QVERIFY(newcomer.connect(kServer, 1));
    // The server's report of the new client, before any event loop pass
    // could read the late frame.
    if (lateSender >= 0)
        Q_EMIT connection.findChild<LocalServer *>()->clientWaiting();
    QVERIFY(newcomer.send(frame("{\"new\":1}")));
    const qsizetype expected = sending.size() + (lateSender >= 0 ? 2 : 1);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), expected, 5000);
    QByteArrayList last;
    for (qsizetype i = sending.size(); i < expected; ++i)
        last << compact(received.at(i).first().value<LumoSoftDataFrame>().toVariantMap());
    QVERIFY(last.contains(R"({"new":1})"));
    QCOMPARE(last.contains(R"({"late":1})"), lateSender >= 0);
    QTRY_COMPARE(held.socket(closed)->state(), QLocalSocket::UnconnectedState);
    for (int i = 0; i < kCap; ++i) {
        if (i != closed)
            QVERIFY2(held.socket(i)->state() == QLocalSocket::ConnectedState, qPrintable(QString::number(i)));
    }
    QTRY_COMPARE(connection.findChildren<QLocalSocket *>().size(), kCap);
}

void TestLumoSoftConnection::successiveClientsKeepTheirOrder_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("framesPerClient");
    QTest::addColumn<int>("maxClients");
    QTest::newRow("10 clients, a frame each") << 10 << 1 << 16;
    QTest::newRow("10 clients, 100 frames each") << 10 << 100 << 16;
    QTest::newRow("more clients than are served at once") << 40 << 5 << 4;
}

// The imaging software opens a client per frame. Clients that pile up while
// the connector is busy are all readable at once, and their frames go on
// in the order the clients came, each client's in the order written: an
// older frame applied last would leave its device with outdated data.
void TestLumoSoftConnection::successiveClientsKeepTheirOrder()
{
    QFETCH(int, clients);
    QFETCH(int, framesPerClient);
    QFETCH(int, maxClients);
    qputenv("ZVXLUMOSOFTMAXCLIENTS", QByteArray::number(maxClients));
    LocalLumoSoftConnection connection(kServer);
    qunsetenv("ZVXLUMOSOFTMAXCLIENTS");
    connection.startListening();
    QVERIFY(connection.isListening());
    QSignalSpy received(&connection, &LumoSoftConnection::packageReceived);

    // All of them connect, write and close before the server's first turn.
    QByteArrayList sent;
    for (int client = 0; client < clients; ++client) {
        QByteArray bytes;
        for (int i = 0; i < framesPerClient; ++i) {
            sent << R"({"client":)" + QByteArray::number(client) + R"(,"frame":)" + QByteArray::number(i) + '}';
            bytes += frame(sent.last());
        }
        QVERIFY(LumoSoftSender::writeAndClose(kServer, bytes));
    }
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), sent.size(), 10000);
    QByteArrayList handedOn;
    for (const QList<QVariant> &arguments : std::as_const(received))
        handedOn << compact(arguments.first().value<LumoSoftDataFrame>().toVariantMap());
    QCOMPARE(handedOn, sent);
}

// Any local user can write bad frames by the thousand: the lines each of
// them writes are bounded, and the frames after them still come through.
void TestLumoSoftConnection::badFramesAreLoggedInBursts()
{
    LocalLumoSoftConnection connection(kServer);
    connection.startListening();
    QVERIFY(connection.isListening());
    QSignalSpy received(&connection, &LumoSoftConnection::packageReceived);
    QSignalSpy drops(&connection, &LumoSoftConnection::bufferDropped);
    constexpr int kBadFrames = 2000;
    QByteArray bytes;
    for (int i = 0; i < kBadFrames / 2; ++i)
        bytes += "M;5;{};\n" + frame("{a:1}");
    LogCapture::clear();
    QVERIFY(LumoSoftSender::writeAndClose(kServer, bytes));
    QTRY_COMPARE_WITH_TIMEOUT(drops.size(), kBadFrames, 10000);
    QCOMPARE(LogCapture::count(QStringLiteral("Incoming message of size")), Logger::WarningBurst);
    // Still serving.
    QVERIFY(LumoSoftSender::writeAndClose(kServer, frame("{}")));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
}

// Anyone may switch debug lines on and send large frames: a debug line
// shows a short excerpt of each, whatever its size.
void TestLumoSoftConnection::debugLinesQuoteFramesShort()
{
    QLoggingCategory::setFilterRules(QStringLiteral("zvxcon.LumoSoft.debug=true"));
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LocalLumoSoftConnection connection(kServer);
    connection.startListening();
    QVERIFY(connection.isListening());
    QSignalSpy received(&connection, &LumoSoftConnection::packageReceived);
    const QByteArray json = R"({"x":")" + QByteArray(12 * 1024, 'x') + R"("})";
    LogCapture::clear();
    QVERIFY(LumoSoftSender::writeAndClose(kServer, frame(json)));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
    QStringList lines;
    {
        QMutexLocker lock(&LogCapture::mutex());
        for (const QString &line : std::as_const(LogCapture::lines())) {
            if (line.contains(QLatin1String("Incoming  Json on")))
                lines << line;
        }
    }
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().size() < Logger::MaxQuotedLength + 200, qPrintable(QString::number(lines.first().size())));
    QVERIFY(lines.first().contains(QStringLiteral("(%1 bytes in all)").arg(json.size())));
}

// A client whose frames wait by the thousand is read in passes of a few:
// the event loop serves its timers in between, and the frames still go on
// in order, the next client's after them.
void TestLumoSoftConnection::readPassesAreBounded()
{
    constexpr int kFrames = 1000;
    const QuietFrames quiet;
    LocalLumoSoftConnection connection(kServer);
    connection.startListening();
    QVERIFY(connection.isListening());
    TurnCounter ticker;
    QByteArrayList handedOn;
    QList<int> ticksAt;
    QObject context;
    connect(&connection, &LumoSoftConnection::packageReceived, &context, [&](const LumoSoftDataFrame &frame) {
        handedOn << compact(frame.toVariantMap());
        ticksAt << ticker.turns();
    });
    QByteArrayList sent;
    QByteArray bytes;
    for (int i = 0; i < kFrames; ++i) {
        sent << R"({"a":)" + QByteArray::number(i) + '}';
        bytes += frame(sent.last());
    }
    // Both wait with their bytes before the server's first turn.
    QVERIFY(LumoSoftSender::writeAndClose(kServer, bytes));
    sent << R"({"b":1})";
    QVERIFY(LumoSoftSender::writeAndClose(kServer, frame(sent.last())));
    ticker.start();
    QTRY_COMPARE_WITH_TIMEOUT(handedOn.size(), sent.size(), 10000);
    QCOMPARE(handedOn, sent);
    // Many turns of the event loop while the first client's frames went on.
    QVERIFY2(ticksAt.at(kFrames - 1) - ticksAt.first() >= kFrames / 100,
             qPrintable(QStringLiteral("%1 to %2").arg(ticksAt.first()).arg(ticksAt.at(kFrames - 1))));
}

// However many clients report input in one turn of the event loop, and
// whatever the frames' receivers do with them, a turn hands on one pass:
// at most 64 frames, and no more once the pass has taken 50 ms.
void TestLumoSoftConnection::aTurnHandsOnOneBoundedPass_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("framesEach");
    QTest::addColumn<int>("costUs");
    QTest::addColumn<int>("maxPerTurn");
    QTest::newRow("eight clients") << 8 << 300 << 0 << 64;
    QTest::newRow("frames that cost 5 ms") << 2 << 40 << 5000 << 10;
}

void TestLumoSoftConnection::aTurnHandsOnOneBoundedPass()
{
    QFETCH(int, clients);
    QFETCH(int, framesEach);
    QFETCH(int, costUs);
    QFETCH(int, maxPerTurn);
    const QuietFrames quiet;
    LocalLumoSoftConnection connection(kServer);
    connection.startListening();
    QVERIFY(connection.isListening());
    TurnCounter ticker;
    QHash<int, int> perTurn;
    QByteArrayList handedOn;
    QObject context;
    connect(&connection, &LumoSoftConnection::packageReceived, &context, [&](const LumoSoftDataFrame &frame) {
        handedOn << compact(frame.toVariantMap());
        ++perTurn[ticker.turns()];
        QElapsedTimer applying;
        applying.start();
        while (applying.nsecsElapsed() < qint64(costUs) * 1000) {
        }
    });
    QByteArrayList sent;
    // All of them wait with their bytes before the server's first turn.
    for (int client = 0; client < clients; ++client) {
        QByteArray bytes;
        for (int i = 0; i < framesEach; ++i) {
            sent << QByteArray(R"({"c":)") + QByteArray::number(client) + R"(,"i":)" + QByteArray::number(i) + '}';
            bytes += frame(sent.last());
        }
        QVERIFY(LumoSoftSender::writeAndClose(kServer, bytes));
    }
    ticker.start();
    QTRY_COMPARE_WITH_TIMEOUT(handedOn.size(), sent.size(), 20000);
    QCOMPARE(handedOn, sent);
    const int most = *std::max_element(perTurn.cbegin(), perTurn.cend());
    QVERIFY2(most <= maxPerTurn, qPrintable(QStringLiteral("%1 frames in one turn").arg(most)));
}

// A client that writes frames without pause never leaves the system's
// buffer empty: it does not hold the connector, and a client that comes
// after it is served while it still writes. Its frames are large, so that
// a few hundred of them fill the buffers: what holds the connector is a
// buffer that never empties, however many frames it takes.
void TestLumoSoftConnection::aClientWritingWithoutPauseHoldsNoOther()
{
    const QuietFrames quiet;
    LocalLumoSoftConnection connection(kServer);
    connection.startListening();
    QVERIFY(connection.isListening());
    TurnCounter ticker;
    ticker.start();

    std::atomic<bool> stop{false};
    std::atomic<bool> writing{true};
    std::atomic<int> written{0};
    // A write of it found the buffers full: Qt's and the system's.
    std::atomic<bool> heldBack{false};
    int floodFrames = 0;
    int ticksAtFirstFrame = -1;
    bool floodInOrder = true;
    bool otherServedWhileWriting = false;
    int ticksAtOther = -1;
    int floodFramesAtOther = -1;
    QObject context;
    connect(&connection, &LumoSoftConnection::packageReceived, &context, [&](const LumoSoftDataFrame &frame) {
        const QVariantMap map = frame.toVariantMap();
        if (map.contains(QStringLiteral("a"))) {
            floodInOrder = floodInOrder && map.value(QStringLiteral("a")).toInt() == floodFrames;
            if (++floodFrames == 1)
                ticksAtFirstFrame = ticker.turns();
            // Applying a frame takes its time: the client writes faster
            // than its frames are taken.
            QElapsedTimer applying;
            applying.start();
            while (applying.nsecsElapsed() < 20 * 1000) {
            }
            return;
        }
        otherServedWhileWriting = writing;
        ticksAtOther = ticker.turns();
        floodFramesAtOther = floodFrames;
    });

    const QByteArray path = QFile::encodeName(Platform::localServerAddress(kServer));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QVERIFY(size_t(path.size()) < sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(descriptor >= 0);
    QCOMPARE(::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    // Blocked writes come back now and then to look at the stop.
    const timeval wait{0, 200 * 1000};
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    // It writes until the stop, which the test's end sets whichever way it
    // ends: its own deadline, the test's time limit, comes later, so that
    // it still writes when the second client comes however slowly a busy
    // machine takes the flood.
    std::atomic<qint64> wroteForMs{-1};
    std::thread writer([&stop, &writing, &written, &heldBack, &wroteForMs, descriptor] {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::seconds(120);
        const QByteArray padding = R"(,"p":")" + QByteArray(1000, 'p') + '"';
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            QByteArray batch;
            for (int i = 0; i < 100; ++i)
                batch += frame(R"({"a":)" + QByteArray::number(written + i) + padding + '}');
            // A batch goes whole, so no frame is cut off at the stop.
            qsizetype done = 0;
            while (done < batch.size() && std::chrono::steady_clock::now() < deadline) {
                // Tried without waiting first: no room is a full buffer.
                ssize_t n = ::send(descriptor, batch.constData() + done, size_t(batch.size() - done),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    heldBack = true;
                    n = ::send(descriptor, batch.constData() + done, size_t(batch.size() - done), MSG_NOSIGNAL);
                }
                if (n > 0)
                    done += n;
                else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                    break;
            }
            if (done < batch.size())
                break;
            written += 100;
        }
        wroteForMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        writing = false;
    });
    bool joined = false;
    const auto finish = qScopeGuard([&] {
        // A write that waits for the event loop fails at once.
        stop = true;
        if (!joined) {
            ::shutdown(descriptor, SHUT_RDWR);
            writer.join();
        }
        ::close(descriptor);
    });

    // Past what Qt's buffer and the system's hold at once: the second
    // client comes behind all of it. Waited for as it happens, not as a
    // count of frames, which a busy machine takes slowly.
    QTRY_VERIFY_WITH_TIMEOUT(heldBack && floodFrames > 0, 20000);
    QVERIFY(LumoSoftSender::writeAndClose(kServer, frame(R"({"b":1})")));
    QTRY_VERIFY_WITH_TIMEOUT(ticksAtOther >= 0, 20000);
    QVERIFY2(otherServedWhileWriting,
             qPrintable(QStringLiteral("the second client was served only after the first stopped writing "
                                       "(%1 frames in %2 ms, %3 taken)")
                            .arg(written.load())
                            .arg(wroteForMs.load())
                            .arg(floodFrames)));
    // The timer was served all along: a turn of the event loop for every
    // pass of at most 64 frames. The full buffers came first: more than a
    // few passes' worth.
    QVERIFY2(floodFramesAtOther > 2 * 64, qPrintable(QString::number(floodFramesAtOther)));
    QVERIFY2(ticksAtOther - ticksAtFirstFrame >= (floodFramesAtOther - 1) / 64,
             qPrintable(QStringLiteral("turns %1 to %2 for %3 frames")
                            .arg(ticksAtFirstFrame)
                            .arg(ticksAtOther)
                            .arg(floodFramesAtOther)));

    // Once it ends, every frame it wrote goes on, in order, and the client
    // goes with the last of them.
    // It finishes the batch it writes while the event loop reads on.
    stop = true;
    QTRY_VERIFY_WITH_TIMEOUT(!writing, 20000);
    writer.join();
    joined = true;
    QCOMPARE(::shutdown(descriptor, SHUT_WR), 0);
    QTRY_COMPARE_WITH_TIMEOUT(floodFrames, written.load(), 20000);
    QVERIFY(floodInOrder);
    QTRY_COMPARE_WITH_TIMEOUT(connection.findChildren<QLocalSocket *>().size(), 0, 5000);
    QCOMPARE(connection.findChild<LocalServer *>()->connectionCount(), 0);
}

// A clean stop writes what was read: a burst cut by a pass's bounds is
// handed on at the stop, with no further turn of the event loop, in order
// and the next client's after it; nothing is read after the stop.
void TestLumoSoftConnection::aStopHandsOnWhatTheClientsSent_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("padding");
    QTest::addColumn<int>("costUs");
    // Past the frames of a pass, and past Qt's buffer into the system's.
    QTest::newRow("more frames than a pass") << 250 << 400 << 0;
    // Past the time of a pass.
    QTest::newRow("a slow receiver") << 40 << 0 << 5000;
}

void TestLumoSoftConnection::aStopHandsOnWhatTheClientsSent()
{
    QFETCH(int, frames);
    QFETCH(int, padding);
    QFETCH(int, costUs);
    const QuietFrames quiet;
    LocalLumoSoftConnection connection(kServer);
    connection.startListening();
    QVERIFY(connection.isListening());
    QEventLoop firstPass;
    QByteArrayList handedOn;
    QObject context;
    connect(&connection, &LumoSoftConnection::packageReceived, &context, [&](const LumoSoftDataFrame &frame) {
        handedOn << compact(frame.toVariantMap());
        // The stop comes in the turn after the first pass.
        firstPass.quit();
        QElapsedTimer applying;
        applying.start();
        while (applying.nsecsElapsed() < qint64(costUs) * 1000) {
        }
    });
    QByteArrayList sent;
    QByteArray bytes;
    for (int i = 0; i < frames; ++i) {
        sent << QByteArray(R"({"i":)") + QByteArray::number(i) + R"(,"p":")" + QByteArray(padding, 'x') + "\"}";
        bytes += frame(sent.last());
    }
    QVERIFY(LumoSoftSender::writeAndClose(kServer, bytes));
    sent << R"({"b":1})";
    QVERIFY(LumoSoftSender::writeAndClose(kServer, frame(sent.last())));
    QTimer::singleShot(10000, &firstPass, &QEventLoop::quit);
    firstPass.exec();
    QVERIFY2(!handedOn.isEmpty() && handedOn.size() < frames,
             qPrintable(QStringLiteral("%1 frames in the first pass").arg(handedOn.size())));

    // Its time is not what this case is about: a busy machine takes long.
    connection.finishRound(60000);
    QCOMPARE(handedOn.size(), sent.size());
    QCOMPARE(handedOn, sent);

    // Nothing is taken after the stop.
    const qsizetype atStop = handedOn.size();
    LumoSoftSender::writeAndClose(kServer, frame(R"({"late":1})"));
    QTest::qWait(100);
    QCOMPARE(handedOn.size(), atStop);
}

// A stop whose time has run out reads nothing more, but what it had taken
// from a client (the rest of a chunk a pass cut, Qt's buffer) is handed on,
// in order.
void TestLumoSoftConnection::aStopOutOfTimeHandsOnWhatItTook()
{
    const QuietFrames quiet;
    LocalLumoSoftConnection connection(kServer);
    connection.startListening();
    QVERIFY(connection.isListening());
    QEventLoop firstPass;
    QByteArrayList handedOn;
    QObject context;
    connect(&connection, &LumoSoftConnection::packageReceived, &context, [&](const LumoSoftDataFrame &frame) {
        handedOn << compact(frame.toVariantMap());
        firstPass.quit();
    });
    // A chunk holds more frames than a pass hands on; all of them fit in
    // the system's buffer.
    QByteArrayList sent;
    QByteArray bytes;
    for (int i = 0; i < 300; ++i) {
        sent << QByteArray(R"({"i":)") + QByteArray::number(i) + R"(,"p":")" + QByteArray(400, 'x') + "\"}";
        bytes += frame(sent.last());
    }
    QVERIFY(LumoSoftSender::writeAndClose(kServer, bytes));
    QTimer::singleShot(10000, &firstPass, &QEventLoop::quit);
    firstPass.exec();
    const qsizetype firstPassFrames = handedOn.size();
    QVERIFY2(firstPassFrames > 0 && firstPassFrames < 100, qPrintable(QString::number(firstPassFrames)));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("took more than 0 ms; what waits beyond")));
    connection.finishRound(0);
    // The first chunk alone holds over a hundred frames.
    QVERIFY2(handedOn.size() > 100, qPrintable(QStringLiteral("%1 of %2").arg(handedOn.size()).arg(firstPassFrames)));
    QCOMPARE(handedOn, sent.mid(0, handedOn.size()));
}

ZVX_TEST_MAIN_WITH_SERVICE_DISPATCHER(TestLumoSoftConnection)
#include "tst_lumosoftconnection.moc"
