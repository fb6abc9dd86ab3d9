/*
 * Runs a notifier link over a real local socket, with both ends living in the one test process. A
 * fresh LocalServer hands incoming sockets to a NotifierInterface, and NotifierClient objects, or
 * bare QLocalSockets where a test needs more control, play the notifier. Results are read at three
 * places: the signals the link emits, the notices the client gets back, and the log text that a
 * message handler gathers in g_messages. Both ends share one event loop, so a test has to wait for
 * an effect before it looks at it. Clients, link and server are built anew for each test row and
 * taken down in that order.
 */
#include "localserver.h"
#include "logburstclock.h"
#include "logger.h"
#include "notifierclient.h"
#include "notifierinterface.h"
#include "platform/localsocketaddress.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include <unistd.h>

namespace {

// Filled by capture() for the whole run and emptied in init(), so a test finds only the lines
// logged since its own start.
QStringList g_messages;
QtMessageHandler g_previous = nullptr;

// Stores a message as "category text", which lets tests check the category along with the words. A
// message without a category is stored with an empty one, so its text starts after a single space.
void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    g_messages << QString::fromLatin1(context.category ? context.category : "") + QLatin1Char(' ') + text;
    // Debug lines are recorded but not passed on, which keeps the test output readable. The null
    // check covers messages that come before initTestCase() has stored the earlier handler.
    if (type != QtDebugMsg && g_previous)
        g_previous(type, context, text);
}

} // namespace

class TestNotifierInterface : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void requestsBecomeSignals_data();
    void requestsBecomeSignals();
    void twoNoticesInOneWriteAreHandledInOrder();
    void loginSequenceSplitOverWritesIsReadOnceAndConfirmed();
    void unservedAndBrokenLinesAreRefusedAndTheLinkGoesOn();
    void statesReachTheNotifier();
    void nothingIsSentWithoutConnection();
    void newClientTakesTheLinkOver();
    void notifierLeavingClearsTheLink();
    void oversizedNoticesAreRefused_data();
    void oversizedNoticesAreRefused();
    void answersPileUpOnlyToALimit();
    void signInRequestsNameTheUserInBoundedLines_data();
    void signInRequestsNameTheUserInBoundedLines();
    void oneUsersFloodHidesNoOtherUsersRequest();

private:
    NotifierClient *connectClient();

    // The sockets of accepted connections are children of the server, so the server has to outlive
    // the link that uses them.
    std::unique_ptr<LocalServer> m_server;
    std::unique_ptr<NotifierInterface> m_link;
    // Owns the clients; the raw pointers that connectClient() returns are valid only until this
    // list is cleared.
    QList<std::shared_ptr<NotifierClient>> m_clients;
    int m_run = 0;
};

void TestNotifierInterface::initTestCase()
{
    g_previous = qInstallMessageHandler(capture);
    // The debug lines count too: no secret may reach any of them.
    QLoggingCategory::setFilterRules(QStringLiteral("zvx.*.debug=true"));
}

// Runs before each data row as well as before each plain test, so no connection or log line
// carries over from one row to the next.
void TestNotifierInterface::init()
{
    g_messages.clear();
    // The counter gives each row a socket name of its own: tst-notifier-1, then tst-notifier-2 and
    // so on. A name left over from the row before can't get in the way.
    m_server = std::make_unique<LocalServer>(QStringLiteral("tst-notifier-%1").arg(++m_run));
    m_server->listen();
    QVERIFY(m_server->isListening());
    m_link = std::make_unique<NotifierInterface>(nullptr);
    // From here on an accepted connection reaches the link without any call by the test, but only
    // once the event loop runs.
    connect(m_server.get(), &LocalServer::newConnection, m_link.get(), &NotifierInterface::setNotifierConnection);
}

void TestNotifierInterface::cleanup()
{
    // The order matters: clients hang up first, then the link goes while the server's sockets
    // still exist, and the server goes last.
    m_clients.clear();
    m_link.reset();
    m_server.reset();
}

// Returns null if the connection failed, which is why callers check the pointer first. Success
// tells only about the client's end; the link may not have its socket yet.
NotifierClient *TestNotifierInterface::connectClient()
{
    auto client = std::make_shared<NotifierClient>(m_server->name());
    m_clients << client;
    return client->isConnected() ? client.get() : nullptr;
}

void TestNotifierInterface::requestsBecomeSignals_data()
{
    QTest::addColumn<int>("type");
    // The signal is kept as the string made by SIGNAL(), because a data column can hold that and
    // QSignalSpy accepts it.
    QTest::addColumn<QByteArray>("signal");
    QTest::newRow("sign-out") << int(ZVXNotice::REQUEST_SIGNOUT) << QByteArray(SIGNAL(signOutRequested()));
    QTest::newRow("cloud state") << int(ZVXNotice::REQUEST_STATE) << QByteArray(SIGNAL(cloudStateRequested()));
    QTest::newRow("worst thing state") << int(ZVXNotice::REQUEST_WORST_THINGSTATE)
                                       << QByteArray(SIGNAL(worstThingStateRequested()));
}

void TestNotifierInterface::requestsBecomeSignals()
{
    QFETCH(int, type);
    QFETCH(QByteArray, signal);
    // Watches the same signal as one of the three spies below. Together they show that the wanted
    // signal came and the other two did not.
    QSignalSpy wanted(m_link.get(), signal.constData());
    QSignalSpy signOut(m_link.get(), &NotifierInterface::signOutRequested);
    QSignalSpy state(m_link.get(), &NotifierInterface::cloudStateRequested);
    QSignalSpy worst(m_link.get(), &NotifierInterface::worstThingStateRequested);
    NotifierClient *client = connectClient();
    QVERIFY(client);
    client->send(ZVXNotice(ZVXNotice::NoticeType(type)));
    QTRY_COMPARE(wanted.size(), 1);
    // QTRY_COMPARE returns at the first signal, so this pause gives a wrong second one time to
    // show up in the sum.
    QTest::qWait(50);
    QCOMPARE(signOut.size() + state.size() + worst.size(), 1);
}

void TestNotifierInterface::twoNoticesInOneWriteAreHandledInOrder()
{
    QStringList order;
    // Declared after the list, so it is destroyed first and takes the connections with it. The
    // lambdas can then not write to a list that is gone.
    QObject context;
    connect(m_link.get(), &NotifierInterface::cloudStateRequested, &context, [&] { order << "state"; });
    connect(m_link.get(), &NotifierInterface::worstThingStateRequested, &context, [&] { order << "worst"; });
    NotifierClient *client = connectClient();
    QVERIFY(client);
    client->write(ZVXNotice(ZVXNotice::REQUEST_STATE).toByteArray()
                  + ZVXNotice(ZVXNotice::REQUEST_WORST_THINGSTATE).toByteArray());
    QTRY_COMPARE(order, (QStringList{"state", "worst"}));
}

void TestNotifierInterface::loginSequenceSplitOverWritesIsReadOnceAndConfirmed()
{
    const QString state = QStringLiteral("st-4f1c9a");
    const QString verifier = QStringLiteral("vErIfIeR-1234567890abcdefghijklmnopqrstuvwxyzABCDEFG");
    QSignalSpy started(m_link.get(), &NotifierInterface::loginSequenceStarted);
    NotifierClient *client = connectClient();
    QVERIFY(client);
    const QVariantMap data{{QStringLiteral("state"), state}, {QStringLiteral("challenge"), verifier}};
    const QByteArray line = ZVXNotice(ZVXNotice::INIT_LOGIN_SEQUENCE, data).toByteArray();

    // Three writes, each given time to arrive on its own.
    client->write(line.left(10));
    // The line arrives as bytes 0 to 9, then 10 to 39, then the rest. Without the pauses the
    // pieces could be read together and the test would show nothing about partial lines.
    QTest::qWait(60);
    client->write(line.mid(10, 30));
    QTest::qWait(60);
    // Forty bytes without the end of the line must not start anything.
    QCOMPARE(started.size(), 0);
    client->write(line.mid(40));

    QTRY_COMPARE(started.size(), 1);
    QCOMPARE(started.at(0).at(0).toString(), state);
    QCOMPARE(started.at(0).at(1).toString(), verifier);
    QVERIFY(client->waitForNotices(1));
    QCOMPARE(client->received.size(), 1);
    QCOMPARE(client->received.at(0).type, ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE);
    // The confirmation carries the same state and challenge back, unchanged.
    QCOMPARE(client->received.at(0).data, data);

    const QString joined = g_messages.join(QLatin1Char('\n'));
    QVERIFY(!joined.contains(QLatin1String("unhandled notice")));
    // Shows that debug logging is on and did report this notice; without it, the checks below for
    // a missing verifier would pass on an empty log.
    QVERIFY2(joined.contains(QLatin1String("INIT_LOGIN_SEQUENCE")), "the notice is logged at debug level");
    QVERIFY2(!joined.contains(verifier), qPrintable(joined));
    // Looks for the first 20 characters too, so a shortened verifier in the log is also caught.
    QVERIFY(!joined.contains(verifier.left(20)));
}

void TestNotifierInterface::unservedAndBrokenLinesAreRefusedAndTheLinkGoesOn()
{
    QSignalSpy state(m_link.get(), &NotifierInterface::cloudStateRequested);
    QSignalSpy signOut(m_link.get(), &NotifierInterface::signOutRequested);
    NotifierClient *client = connectClient();
    QVERIFY(client);
    // Five refused lines go out in one write, followed by a valid state request. Lines are handled
    // in order, so the signal for the last one tells that the five before it are done.
    client->write(ZVXNotice(ZVXNotice::REQUEST_SHUTDOWN).toByteArray() + "{\"type\": 3, \"data\": [\n"
                  + "not json at all\n{\"type\":\"x\"}\n" + ZVXNotice(ZVXNotice::PROVIDE_REFRESH_TOKEN,
                                                    {{QStringLiteral("refresh_token"), QStringLiteral("rt-secret-9876")}})
                                                 .toByteArray()
                  + ZVXNotice(ZVXNotice::REQUEST_STATE).toByteArray());
    QTRY_COMPARE(state.size(), 1);
    QCOMPARE(signOut.size(), 0);
    const QString joined = g_messages.join(QLatin1Char('\n'));
    // Two unserved notices and three lines that are no notice at all, all in
    // the link's own category.
    QCOMPARE(joined.count(QLatin1String("zvx.legacy.notifierInterface Received unhandled notice from notifier")), 5);
    QVERIFY(!joined.contains(QLatin1String("rt-secret-9876")));
    QVERIFY(client->received.isEmpty());
}

void TestNotifierInterface::statesReachTheNotifier()
{
    NotifierClient *client = connectClient();
    QVERIFY(client);
    // The client can be connected before the server side has handled the new connection. A state
    // sent in that gap would go nowhere, and the wait for two notices would fail.
    QTRY_VERIFY(m_link->isConnected());
    // The single false is the second argument and must come out as isAuth, so swapping it with
    // either neighbour would show.
    m_link->sendCloudState(true, false, true);
    m_link->sendWorstThingState(QStringLiteral("warning"));
    QVERIFY(client->waitForNotices(2));
    QCOMPARE(client->received.at(0).type, ZVXNotice::PROVIDE_STATE);
    const QVariantMap expected{{QStringLiteral("isAuth"), false},
                               {QStringLiteral("isConnected"), true},
                               {QStringLiteral("isRefreshTokenEmpty"), true}};
    QCOMPARE(client->received.at(0).data, (QVariantMap{{QStringLiteral("ZorvexConnector"), expected}}));
    QCOMPARE(client->received.at(1).type, ZVXNotice::PROVIDE_WORST_THINGSTATE);
    QCOMPARE(client->received.at(1).data, (QVariantMap{{QStringLiteral("state"), QStringLiteral("warning")}}));
}

void TestNotifierInterface::nothingIsSentWithoutConnection()
{
    // No client connects in this test. It passes when the calls return and the link still reports
    // no connection, also after being given a null socket.
    QVERIFY(!m_link->isConnected());
    m_link->sendCloudState(true, true, false);
    m_link->sendWorstThingState(QStringLiteral("error"));
    m_link->send(ZVXNotice(ZVXNotice::PROVIDE_STATE));
    m_link->setNotifierConnection(nullptr);
    QVERIFY(!m_link->isConnected());
}

void TestNotifierInterface::newClientTakesTheLinkOver()
{
    QSignalSpy state(m_link.get(), &NotifierInterface::cloudStateRequested);
    NotifierClient *first = connectClient();
    QVERIFY(first);
    QTRY_VERIFY(m_link->isConnected());
    NotifierClient *second = connectClient();
    QVERIFY(second);
    // The link serves one notifier at a time: the arrival of the second makes the connector's side
    // hang up on the first.
    QTRY_COMPARE(first->socket().state(), QLocalSocket::UnconnectedState);

    m_link->sendWorstThingState(QStringLiteral("ok"));
    QVERIFY(second->waitForNotices(1));
    QVERIFY(first->received.isEmpty());
    second->send(ZVXNotice(ZVXNotice::REQUEST_STATE));
    QTRY_COMPARE(state.size(), 1);

    // The second leaving leaves the link without connection.
    second->socket().disconnectFromServer();
    QTRY_VERIFY(!m_link->isConnected());
    // Sending after the notifier has left must simply return, as it does before the first one
    // came.
    m_link->sendWorstThingState(QStringLiteral("error"));
}

void TestNotifierInterface::notifierLeavingClearsTheLink()
{
    NotifierClient *client = connectClient();
    QVERIFY(client);
    QTRY_VERIFY(m_link->isConnected());
    // The pointer in client dangles after this line.
    m_clients.clear(); // the notifier's process goes away
    QTRY_VERIFY(!m_link->isConnected());
    // The next notifier is served again.
    NotifierClient *next = connectClient();
    QVERIFY(next);
    QTRY_VERIFY(m_link->isConnected());
    m_link->sendCloudState(false, false, true);
    QVERIFY(next->waitForNotices(1));
}

void TestNotifierInterface::oversizedNoticesAreRefused_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("warning");
    // Builds a login notice whose two values have exactly the given lengths, so a row can go one
    // character over a single limit while the other value stays short.
    const auto login = [](int stateLength, int verifierLength) {
        return ZVXNotice(ZVXNotice::INIT_LOGIN_SEQUENCE,
                         {{QStringLiteral("state"), QString(stateLength, QLatin1Char('s'))},
                          {QStringLiteral("challenge"), QString(verifierLength, QLatin1Char('v'))}})
            .toByteArray();
    };
    QTest::newRow("long state") << login(NotifierInterface::MaxLoginStateLength + 1, 64)
                                << QStringLiteral("Refused a login sequence");
    QTest::newRow("long verifier") << login(16, NotifierInterface::MaxCodeVerifierLength + 1)
                                   << QStringLiteral("Refused a login sequence");
    // Expects a different warning from the rows above: a line this long is turned down as a whole,
    // before its values are looked at as a login sequence.
    QTest::newRow("500 KB state") << login(500 * 1000, 64) << QStringLiteral("Received unhandled notice");
    // A state request is served at its usual length, so only the 8000 characters of padding can be
    // the reason for refusing this one.
    QTest::newRow("long line of another type")
        << ZVXNotice(ZVXNotice::REQUEST_STATE, {{QStringLiteral("pad"), QString(8000, QLatin1Char('p'))}}).toByteArray()
        << QStringLiteral("Received unhandled notice");
}

// The notifier's notices are short; a long one is refused unread and the
// link serves the next.
void TestNotifierInterface::oversizedNoticesAreRefused()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, warning);
    QSignalSpy started(m_link.get(), &NotifierInterface::loginSequenceStarted);
    QSignalSpy state(m_link.get(), &NotifierInterface::cloudStateRequested);
    NotifierClient *client = connectClient();
    QVERIFY(client);
    client->write(line);
    // Follows the long line on the same connection; its signal shows that the long line has been
    // dealt with and the link still reads properly.
    client->send(ZVXNotice(ZVXNotice::REQUEST_STATE));
    QTRY_COMPARE(state.size(), 1);
    QCOMPARE(started.size(), 0);
    QVERIFY(client->received.isEmpty()); // no confirmation
    const QString joined = g_messages.join(QLatin1Char('\n'));
    QVERIFY2(joined.contains(warning), qPrintable(joined.left(2000)));
    // Bounds all the text captured in this test, well under the 8000 and 500000 characters that
    // the two longest rows would add.
    QVERIFY2(joined.size() < 4000, "the refused text stays out of the log");

    // A well-sized sign-in start is still confirmed.
    client->send(ZVXNotice(ZVXNotice::INIT_LOGIN_SEQUENCE,
                           {{QStringLiteral("state"), QStringLiteral("s1")},
                            {QStringLiteral("challenge"), QString(NotifierInterface::MaxCodeVerifierLength, 'v')}}));
    // The verifier here has exactly the greatest allowed length, the counterpart of the row that
    // is one character longer and refused.
    QTRY_COMPARE(started.size(), 1);
    QVERIFY(client->next(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE).has_value());
}

// A notifier that asks and never reads: the connector keeps a bounded
// amount of answers for it and drops the rest with a warning.
void TestNotifierInterface::answersPileUpOnlyToALimit()
{
    QLocalSocket client;
    // The client takes in at most 1024 bytes and reads none of them out, so further answers have
    // to wait on the connector's side.
    client.setReadBufferSize(1024);
    client.connectToServer(Platform::localServerAddress(m_server->name()));
    QVERIFY(client.waitForConnected(2000));
    QTRY_VERIFY(m_link->isConnected());
    // The connector's end of the connection, found as a child of the server, where the unsent
    // answers can be counted.
    QLocalSocket *held = m_server->findChild<QLocalSocket *>();
    QVERIFY(held);
    const ZVXNotice start(ZVXNotice::INIT_LOGIN_SEQUENCE,
                          {{QStringLiteral("state"), QString(200, 's')},
                           {QStringLiteral("challenge"), QString(120, 'v')}});
    QByteArray burst;
    for (int i = 0; i < 4000; ++i) // about 1.4 MB of confirmations
        burst += start.toByteArray();
    client.write(burst);
    // Generous: under a sanitizer on a loaded machine the 4000 notices take long.
    QVERIFY(QTest::qWaitFor([&] { return client.bytesToWrite() == 0; }, 60000));
    // The answers pass the limit while the connector reads the rest.
    QTRY_VERIFY_WITH_TIMEOUT(g_messages.join(QLatin1Char('\n')).contains(QLatin1String("does not read its answers")),
                             60000);
    // One confirmation is about 350 bytes, so the margin of 1024 leaves room for an answer that
    // starts just below the limit and ends above it.
    QVERIFY2(held->bytesToWrite() <= NotifierInterface::MaxPendingOutput + 1024,
             qPrintable(QString::number(held->bytesToWrite())));
}

void TestNotifierInterface::signInRequestsNameTheUserInBoundedLines_data()
{
    QTest::addColumn<bool>("floodSignOut"); // else a flood of login sequences
    QTest::newRow("sign-outs") << true;
    QTest::newRow("login sequences") << false;
}

// Every local user may sign the connector out or start a sign-in: each says
// in an info line who asked, and one user's flood of them does not flood the
// log nor hide the other request's lines.
void TestNotifierInterface::signInRequestsNameTheUserInBoundedLines()
{
    QFETCH(bool, floodSignOut);
    // Lets the test step to the next logging window with a call instead of waiting out
    // WarningWindowSecs.
    LogBurstClock clock;

    const QString state = QStringLiteral("st-burst-7c1e03");
    const QString verifier = QStringLiteral("Verifier_burst_0123456789abcdefghijklmnopqrstuvwxyzABC");
    const ZVXNotice signOut(ZVXNotice::REQUEST_SIGNOUT);
    const ZVXNotice login(ZVXNotice::INIT_LOGIN_SEQUENCE,
                          {{QStringLiteral("state"), state}, {QStringLiteral("challenge"), verifier}});
    // The client runs inside this process, so the user named in the log is the one running the
    // test.
    const QString who = QStringLiteral(" on the notifier socket by uid %1").arg(::getuid());
    const QString signOutLine = QStringLiteral("zvx.legacy.notifierInterface Sign-out requested") + who;
    const QString loginLine = QStringLiteral("zvx.legacy.notifierInterface Login sequence started") + who;
    const ZVXNotice &flood = floodSignOut ? signOut : login;
    const ZVXNotice &other = floodSignOut ? login : signOut;
    const QString &floodLine = floodSignOut ? signOutLine : loginLine;
    const QString &otherLine = floodSignOut ? loginLine : signOutLine;

    QSignalSpy signOuts(m_link.get(), &NotifierInterface::signOutRequested);
    QSignalSpy starts(m_link.get(), &NotifierInterface::loginSequenceStarted);
    const auto requests = [&] { return signOuts.size() + starts.size(); };
    NotifierClient *client = connectClient();
    QVERIFY(client);
    // Has to be greater than Logger::WarningBurst, or nothing would be suppressed and the counts
    // below would not hold.
    constexpr int Flood = 25;
    QByteArray burst;
    for (int i = 0; i < Flood; ++i)
        burst += flood.toByteArray();
    client->write(burst + other.toByteArray());
    // All 26 requests must still become signals; only their log lines are limited.
    QTRY_COMPARE(requests(), Flood + 1);
    // Counting on the list compares whole messages, so category, text and uid must all match.
    QCOMPARE(g_messages.count(floodLine), Logger::WarningBurst);
    // The other request came after the flood had used up its burst, yet its line is there: the two
    // kinds are counted apart.
    QCOMPARE(g_messages.count(otherLine), 1);

    // A window later the next one passes, after the number left out.
    clock.nextWindow();
    client->send(flood);
    QTRY_COMPARE(requests(), Flood + 2);
    QCOMPARE(g_messages.count(floodLine), Logger::WarningBurst + 1);
    // Of the 25 requests, WarningBurst were logged and the remainder left out. That remainder is
    // reported when the first request of the new window is logged, just ahead of its own line.
    QVERIFY(g_messages.contains(QStringLiteral("zvx.legacy.notifierInterface (%1 more of the next line were "
                                               "suppressed in the last %2 s)")
                                    .arg(Flood - Logger::WarningBurst)
                                    .arg(Logger::WarningWindowSecs)));
    // The lines name the user, never the sign-in's state or verifier.
    for (const QString &message : std::as_const(g_messages)) {
        // Only the two exact lines may name a user; the loop checks that no other message, debug
        // lines included, contains a uid.
        if (message == signOutLine || message == loginLine)
            continue;
        QVERIFY2(!message.contains(QLatin1String("by uid")), qPrintable(message));
    }
    const QString joined = g_messages.join(QLatin1Char('\n'));
    QVERIFY(!joined.contains(verifier));
}

// The lines of each user are bounded apart: after one user's flood of
// sign-outs, another user's sign-out still shows whom it came from.
void TestNotifierInterface::oneUsersFloodHidesNoOtherUsersRequest()
{
    LogBurstClock clock;
    const ZVXNotice signOut(ZVXNotice::REQUEST_SIGNOUT);
    const QString line = QStringLiteral("zvx.legacy.notifierInterface Sign-out requested on the notifier socket by uid %1");
    QSignalSpy signOuts(m_link.get(), &NotifierInterface::signOutRequested);
    NotifierClient *client = connectClient();
    QVERIFY(client);
    constexpr int Flood = 25;
    QByteArray burst;
    for (int i = 0; i < Flood; ++i)
        burst += signOut.toByteArray();
    client->write(burst);
    QTRY_COMPARE(signOuts.size(), Flood);
    QCOMPARE(g_messages.count(line.arg(::geteuid())), Logger::WarningBurst);

    // Another user's notifier takes the link over and signs out.
    const int descriptor = TestSupport::connectLocalAsUser(Platform::localServerAddress(m_server->name()),
                                                           TestSupport::OtherUser);
    // A negative descriptor means the process may not act as another user, so the rest is skipped
    // rather than failed.
    if (descriptor < 0)
        QSKIP("connecting as another local user needs root");
    QLocalSocket other;
    // The socket takes over the open descriptor and closes it when it is destroyed.
    QVERIFY(other.setSocketDescriptor(descriptor));
    other.write(signOut.toByteArray());
    QTRY_COMPARE(signOuts.size(), Flood + 1);
    // The clock has not been moved on, so this request falls into the same window as the flood.
    // Its line appears because the count is kept per user.
    QCOMPARE(g_messages.count(line.arg(TestSupport::OtherUser)), 1);
}

// Sets up a QCoreApplication, which gives the sockets their event loop without needing a display.
QTEST_GUILESS_MAIN(TestNotifierInterface)
#include "tst_notifierinterface.moc"
