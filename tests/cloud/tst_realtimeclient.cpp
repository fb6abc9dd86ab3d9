/*
 * Checks how the client opens, watches, closes and reopens its WebSocket connection, carries
 * subscriptions from one connection to the next, and answers plain queries. init() signs in to a
 * fresh simulator, makeApi() builds the client under test, openAndAck() brings it to the
 * Initialized state, and cleanup() takes it all down. Client and simulator share one thread, so
 * messages move only while a wait runs the event loop. The log and the list of secrets outlive
 * single tests: init() adds to the list, and the last test searches the log for its entries.
 */
#include "aswebsocketapi.h"
#include "cloudsimulator.h"
#include "signedincloud.h"
#include "graphqlapi.h"
#include "graphqlvalidator.h"
#include "logscan.h"
#include "oauth2authentication.h"
#include "realtimesimulator.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QUuid>
#include <QWebSocketProtocol>

namespace {
// Appended to the realtime address by makeApi(). The opening test expects the client to put
// percent-encoded Base64 in both places: the authorization object in %1 and "{}" in %2.
const QString kTemplate = QStringLiteral("?header=%1&payload=%2");
const GraphQLQuery kConfigurationChange{
    QStringLiteral("subscription configurationChange($cloudid : ID!) { onConfigurationChange(thingId: $cloudid) { "
                   "request_status transaction_id  request_values { name , value } } }"),
    {{QStringLiteral("cloudid"), QStringLiteral("thing-1")}}};
// The variable name matters: updateSubscriptionVariables() is given a new value for "xlcorg", and
// the test expects the next start to carry "org-2" in place of "org-1".
const GraphQLQuery kDeleteThing{QStringLiteral("subscription deleteThing($xlcorg: ID!) {  onDeleteThing(rorg: $xlcorg) { id } }"),
                                {{QStringLiteral("xlcorg"), QStringLiteral("org-1")}}};
} // namespace

// The realtime and GraphQL clients against the cloud simulator's WebSocket
// and HTTP endpoints, signed in through the simulator's token endpoint.
class TestRealtimeClient : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void openingCarriesTheAuthorizationInTheAddress();
    void subscriptionsAreKeptOnceAndRestartedAfterEveryAck();
    void dataIsDeliveredOnlyBetweenAckAndStop();
    void completedSubscriptionWaitsForTheNextConnection();
    void keepAliveWatchClosesASilentConnection_data();
    void keepAliveWatchClosesASilentConnection();
    void refusedStartIsRetriedWithBackOff();
    void openingWhileClosingFollowsTheClose_data();
    void openingWhileClosingFollowsTheClose();
    void failedOpeningEndsInDisconnected_data();
    void failedOpeningEndsInDisconnected();
    void queriesAnswerExactlyOnce_data();
    void queriesAnswerExactlyOnce();
    void documentTheSchemaRejectsIsFlagged();
    // Qt Test runs the slots in the order they are declared, so a new test belongs above this one.
    // Declared below it, its log lines would not be searched.
    void noSecretReachesTheLog();

private:
    GraphQLApi *makeApi(const QString &realtimeUrl = QString());
    // False when no acknowledgement comes within 5 seconds, so callers wrap it in QVERIFY to stop
    // there.
    bool openAndAck(GraphQLApi *api);

    // Created once in initTestCase() and not per test, so it gathers the output of the whole run.
    LogScan *m_log = nullptr;
    CloudSimulator *m_cloud = nullptr;
    QNetworkAccessManager *m_nam = nullptr;
    OAuth2Authentication *m_auth = nullptr;
    // Set by makeApi() and deleted by cleanup().
    GraphQLApi *m_api = nullptr;
    QStringList m_secrets;
};

void TestRealtimeClient::initTestCase()
{
    m_log = new LogScan;
    // Keeps a proxy configured on the machine from standing between the client and the servers on
    // the loopback address.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    // These three are in milliseconds and shorten the client's waits so that the time-out cases
    // finish quickly. They are set before a client exists. The tests count on the values: the
    // retry test expects pauses of 100 and 200 ms, and one keep-alive row relies on the 400 ms
    // default.
    qputenv("ZVX_REALTIME_START_RETRY", "100");
    qputenv("ZVX_REALTIME_KEEPALIVE_TIMEOUT", "400");
    qputenv("ZVX_REALTIME_HANDSHAKE_TIMEOUT", "500");
    // A skip in initTestCase() skips all the tests, because the simulator's check of documents
    // against the schema needs these packages.
    if (!GraphQLValidator::available())
        QSKIP("npm peers not installed");
}

void TestRealtimeClient::init()
{
    SignedInCloud fixture;
    // The pointers are taken over before the result is checked, because QVERIFY leaves the
    // function on failure and the members would otherwise still hold the previous test's values.
    const bool signedIn = fixture.start(this);
    m_cloud = fixture.cloud;
    m_nam = fixture.nam;
    m_auth = fixture.auth;
    QVERIFY(signedIn);
    // Appends rather than replaces, so the list grows with the tokens of each test and the final
    // search covers them all.
    m_secrets << SignedInCloud::RefreshToken << m_cloud->lastAccessToken << m_cloud->lastRefreshToken
              << QString::fromLatin1(CloudSimulator::ApiKey);
}

void TestRealtimeClient::cleanup()
{
    // The client goes first, since it was built with pointers to the authentication object and the
    // network manager.
    delete m_api;
    m_api = nullptr;
    delete m_auth;
    m_auth = nullptr;
    // Makes a test fail when the client sent a document the schema rejects, even if the test's own
    // checks passed. The pointer is null after documentTheSchemaRejectsIsFlagged(), which deletes
    // the simulator itself.
    if (m_cloud)
        QVERIFY2(m_cloud->invalidDocuments().isEmpty(), qPrintable(m_cloud->invalidDocuments().join('\n')));
    delete m_cloud;
    m_cloud = nullptr;
    delete m_nam;
}

// An empty address selects the simulator's own endpoint; the query template is added in both
// cases. The client has no parent and is held in m_api for cleanup() to delete, so call this once
// per test: a second call would lose the first pointer.
GraphQLApi *TestRealtimeClient::makeApi(const QString &realtimeUrl)
{
    m_api = new GraphQLApi(m_cloud->baseUrl() + QStringLiteral("/graphql"),
                           (realtimeUrl.isEmpty() ? m_cloud->realtime()->url() : realtimeUrl) + kTemplate, m_nam,
                           m_auth, nullptr);
    return m_api;
}

// Initialized is the state after the acknowledgement, not merely after the socket opens. The wait
// runs the event loop, which also lets the simulator answer. It can be called again on the same
// client after a dropped connection, as several tests do.
bool TestRealtimeClient::openAndAck(GraphQLApi *api)
{
    api->connect();
    return QTest::qWaitFor([api] { return api->realtime()->connectionState() == ASWebSocketApi::Initialized; }, 5000);
}

void TestRealtimeClient::openingCarriesTheAuthorizationInTheAddress()
{
    RealtimeSimulator *sim = m_cloud->realtime();
    // Without an acknowledgement the client stays in Initializing, so the test can look at the
    // state between the open socket and the finished set-up.
    sim->sendAck = false;
    GraphQLApi *api = makeApi();
    QSignalSpy connected(api, &AbstractWebSocketApi::connected);
    api->connect();
    // connected() comes with the open socket, before any acknowledgement.
    QVERIFY(connected.wait(5000));
    QCOMPARE(api->realtime()->connectionState(), ASWebSocketApi::Initializing);
    QTRY_COMPARE_WITH_TIMEOUT(sim->received.size(), 1, 5000);
    QCOMPARE(sim->received.first(), (QVariantMap{{QStringLiteral("type"), QStringLiteral("connection_init")}}));

    QCOMPARE(sim->handshakes.size(), 1);
    const RealtimeSimulator::Handshake handshake = sim->handshakes.first();
    QCOMPARE(handshake.path, QStringLiteral("/graphql/realtime"));
    QCOMPARE(handshake.subprotocol, QByteArray("graphql-ws"));
    // The token stands in the header as it is, with no scheme word before it, and the host is
    // expected without a port.
    QCOMPARE(handshake.header, (QVariantMap{{QStringLiteral("Authorization"), m_cloud->lastAccessToken},
                                            {QStringLiteral("host"), QStringLiteral("127.0.0.1")}}));
    QCOMPARE(handshake.payload, QByteArray("{}"));
    // Base64 travels percent-encoded: no raw '+', '/' or '=' in the items.
    const QList<QByteArray> items = handshake.rawQuery.split('&');
    QCOMPARE(items.size(), 2);
    for (const QByteArray &item : items) {
        // The first '=' separates name from value, so another one found after it would be
        // unencoded Base64 padding.
        const QByteArray value = item.mid(item.indexOf('=') + 1);
        QVERIFY2(!value.contains('+') && !value.contains('/') && !value.contains('='), item.constData());
    }
    // "{}" is "e30=" in Base64. The padding must travel percent-encoded, so the comparison ends
    // before it.
    QVERIFY(items.at(1).startsWith("payload=e30"));
}

void TestRealtimeClient::subscriptionsAreKeptOnceAndRestartedAfterEveryAck()
{
    RealtimeSimulator *sim = m_cloud->realtime();
    GraphQLApi *api = makeApi();
    QVariantList changes;
    int secondCallback = 0;
    // Registered before the connection: started with the first ack.
    api->subscribe(kConfigurationChange, [&](const QVariantMap &payload) { changes << payload; });
    api->subscribe(kDeleteThing, [](const QVariantMap &) {});
    // Same query as the first call, so it must neither add a start nor replace the callback:
    // secondCallback has to stay 0 while the first callback gets the data.
    api->subscribe(kConfigurationChange, [&](const QVariantMap &) { ++secondCallback; });
    QSignalSpy subscribed(api, &GraphQLApi::subscribed);
    QVERIFY(openAndAck(api));
    // Three calls to subscribe() but two distinct queries, hence two starts.
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.size(), 2, 5000);
    QCOMPARE(sim->starts.size(), 2);
    QVERIFY(sim->starts.at(0).query.contains(QLatin1String("onConfigurationChange")));
    QVERIFY(sim->starts.at(1).query.contains(QLatin1String("onDeleteThing")));
    QCOMPARE(sim->starts.at(0).variables, kConfigurationChange.variables);
    QCOMPARE(sim->starts.at(0).authorization.value(QStringLiteral("Authorization")).toString(), m_cloud->lastAccessToken);
    const QString firstId = sim->starts.at(0).id;
    QVERIFY(QUuid::fromString(firstId).isNull() == false);

    // Subscribing again while acknowledged sends nothing.
    api->subscribe(kConfigurationChange, [&](const QVariantMap &) { ++secondCallback; });
    // Gives an unwanted start the time to arrive; without the wait the count would be unchanged in
    // any case.
    QTest::qWait(50);
    QCOMPARE(sim->starts.size(), 2);

    const QVariantMap payload{{QStringLiteral("data"), QVariantMap{{QStringLiteral("onConfigurationChange"),
                                                                    QVariantMap{{QStringLiteral("request_status"), QStringLiteral("NEW_REQUEST")}}}}}};
    QCOMPARE(sim->publish(QStringLiteral("onConfigurationChange"), payload), 1);
    QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 1, 5000);
    // The callback gets the payload whole, with its outer "data" object.
    QCOMPARE(changes.first().toMap(), payload);
    QCOMPARE(secondCallback, 0);

    // A dropped connection resets them; the next ack starts both again,
    // under new ids, in the order of first subscription.
    QSignalSpy disconnected(api, &AbstractWebSocketApi::disconnected);
    sim->dropConnections();
    QVERIFY(disconnected.wait(5000));
    QCOMPARE(api->realtime()->connectionState(), ASWebSocketApi::Disconnected);
    QVERIFY(openAndAck(api));
    // The simulator's list runs on across connections: entries 0 and 1 belong to the first, 2 and
    // 3 to the second, and 4 and 5 to the third one below.
    QTRY_COMPARE_WITH_TIMEOUT(sim->starts.size(), 4, 5000);
    QVERIFY(sim->starts.at(2).query.contains(QLatin1String("onConfigurationChange")));
    QVERIFY(sim->starts.at(3).query.contains(QLatin1String("onDeleteThing")));
    QVERIFY(sim->starts.at(2).id != firstId);
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.size(), 4, 5000);

    // New variable values go out with the next start.
    api->updateSubscriptionVariables({{QStringLiteral("xlcorg"), QStringLiteral("org-2")}, {QStringLiteral("other"), 1}});
    sim->dropConnections();
    QTRY_COMPARE_WITH_TIMEOUT(api->realtime()->connectionState(), ASWebSocketApi::Disconnected, 5000);
    QVERIFY(openAndAck(api));
    QTRY_COMPARE_WITH_TIMEOUT(sim->starts.size(), 6, 5000);
    QCOMPARE(sim->starts.at(5).variables, (QVariantMap{{QStringLiteral("xlcorg"), QStringLiteral("org-2")}}));
}

void TestRealtimeClient::dataIsDeliveredOnlyBetweenAckAndStop()
{
    RealtimeSimulator *sim = m_cloud->realtime();
    GraphQLApi *api = makeApi();
    int calls = 0;
    QVERIFY(openAndAck(api));
    // Subscribing on a connection that is already acknowledged sends the start without waiting for
    // another one.
    api->subscribe(kConfigurationChange, [&](const QVariantMap &) { ++calls; });
    // Created after subscribe(), which works because the confirmation needs a round trip through
    // the event loop and cannot arrive before the wait.
    QSignalSpy subscribed(api, &GraphQLApi::subscribed);
    QVERIFY(subscribed.wait(5000));
    const QString id = subscribed.first().first().toString();

    api->unsubscribe(id);
    // Waits until the simulator has handled the stop, so the data sent next is certain to come
    // after it.
    QTRY_VERIFY_WITH_TIMEOUT(sim->active.isEmpty(), 5000);
    // Data that crosses the stop is dropped.
    sim->sendRaw(QStringLiteral(R"({"type":"data","id":"%1","payload":{"data":{}}})").arg(id));
    // Unknown ids, unknown types and broken messages are ignored.
    sim->sendRaw(QStringLiteral(R"({"type":"data","id":"nobody","payload":{}})"));
    sim->sendRaw(QStringLiteral(R"({"type":"surprise"})"));
    sim->sendRaw(QStringLiteral("{not json"));
    // Lets the four messages reach the client. Afterwards no callback may have run, and the
    // connection must still be up: a bad message is no reason to close it.
    QTest::qWait(200);
    QCOMPARE(calls, 0);
    QCOMPARE(api->realtime()->connectionState(), ASWebSocketApi::Initialized);
}

void TestRealtimeClient::completedSubscriptionWaitsForTheNextConnection()
{
    RealtimeSimulator *sim = m_cloud->realtime();
    GraphQLApi *api = makeApi();
    api->subscribe(kDeleteThing, [](const QVariantMap &) {});
    QSignalSpy subscribed(api, &GraphQLApi::subscribed);
    QSignalSpy unsubscribed(api, &GraphQLApi::unsubscribed);
    QVERIFY(openAndAck(api));
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.size(), 1, 5000);
    // Here the server ends the subscription, not the client. The client reports it with
    // unsubscribed() but keeps the query for later.
    sim->complete(subscribed.first().first().toString());
    QVERIFY(unsubscribed.wait(5000));
    // A start sent again on the same connection would show up in this time. The second one may
    // come only after the drop and the new acknowledgement below.
    QTest::qWait(200);
    QCOMPARE(sim->starts.size(), 1);

    sim->dropConnections();
    QTRY_COMPARE_WITH_TIMEOUT(api->realtime()->connectionState(), ASWebSocketApi::Disconnected, 5000);
    QVERIFY(openAndAck(api));
    QTRY_COMPARE_WITH_TIMEOUT(sim->starts.size(), 2, 5000);
}

void TestRealtimeClient::keepAliveWatchClosesASilentConnection_data()
{
    QTest::addColumn<int>("connectionTimeoutMs");
    QTest::addColumn<int>("kaIntervalMs");
    QTest::addColumn<bool>("closes");
    // An interval of 0 stands for no keep-alive messages at all.
    QTest::newRow("no ka within the acknowledged time-out") << 300 << 0 << true;
    // Without "connectionTimeoutMs" the default watch applies (400 ms here).
    QTest::newRow("no time-out acknowledged, no ka") << -1 << 0 << true;
    QTest::newRow("ka keeps it open") << 300 << 100 << false;
}

void TestRealtimeClient::keepAliveWatchClosesASilentConnection()
{
    QFETCH(int, connectionTimeoutMs);
    QFETCH(int, kaIntervalMs);
    QFETCH(bool, closes);
    RealtimeSimulator *sim = m_cloud->realtime();
    sim->connectionTimeoutMs = connectionTimeoutMs;
    sim->kaIntervalMs = kaIntervalMs;
    GraphQLApi *api = makeApi();
    api->subscribe(kDeleteThing, [](const QVariantMap &) {});
    QSignalSpy subscribed(api, &GraphQLApi::subscribed);
    QSignalSpy disconnected(api, &AbstractWebSocketApi::disconnected);
    QVERIFY(openAndAck(api));
    // The subscription has to be confirmed before the silence is noticed, as the closing sequence
    // checked below sends a "stop" for it.
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.size(), 1, 5000);
    const QString id = subscribed.first().first().toString();

    if (!closes) {
        // Four times the 300 ms time-out, with a keep-alive every 100 ms. A watch that was not
        // restarted by these messages would have closed the connection well before the end.
        QTest::qWait(1200);
        QCOMPARE(disconnected.size(), 0);
        QCOMPARE(api->realtime()->connectionState(), ASWebSocketApi::Initialized);
        return;
    }
    QVERIFY(disconnected.wait(3000));
    // The simulator may record the close later than the client reports it, so this needs its own
    // wait.
    QTRY_COMPARE_WITH_TIMEOUT(sim->closeCodes.size(), 1, 3000);
    // In order: "stop" for the acknowledged subscription, then close 1000.
    const QVariantMap last = sim->received.last();
    QCOMPARE(last.value(QStringLiteral("type")).toString(), QStringLiteral("stop"));
    QCOMPARE(last.value(QStringLiteral("id")).toString(), id);
    QCOMPARE(sim->closeCodes.first(), int(QWebSocketProtocol::CloseCodeNormal));
}

void TestRealtimeClient::openingWhileClosingFollowsTheClose_data()
{
    QTest::addColumn<bool>("closedAgain");
    // A sign-in to another organisation closes the connection and asks for a
    // new one before the server has answered the close.
    QTest::newRow("opened again") << false;
    // A sign-out right after it: the waiting opening goes with it.
    QTest::newRow("closed again before the close is done") << true;
}

void TestRealtimeClient::openingWhileClosingFollowsTheClose()
{
    QFETCH(bool, closedAgain);
    RealtimeSimulator *sim = m_cloud->realtime();
    // The simulator shares this thread and reads the padding below before it
    // answers the next handshake: the short watch of the other cases is no
    // measure here.
    qputenv("ZVX_REALTIME_HANDSHAKE_TIMEOUT", "30000");
    // Puts the short time-out back however the function ends, including an early return from a
    // failed check. The value must match the one in initTestCase().
    const auto restore = qScopeGuard([] { qputenv("ZVX_REALTIME_HANDSHAKE_TIMEOUT", "500"); });
    GraphQLApi *api = makeApi();
    QVERIFY(openAndAck(api));
    QSignalSpy disconnected(api, &AbstractWebSocketApi::disconnected);
    // Created after the first opening, so it counts only a second one.
    QSignalSpy connected(api, &AbstractWebSocketApi::connected);
    // More than the socket's buffers take at once keeps the close waiting
    // for the data before it, as a busy machine or a slow network does.
    api->realtime()->sendMessage(QStringLiteral("{\"type\":\"pad\",\"pad\":\"%1\"}")
                                     .arg(QString(16 * 1024 * 1024, QLatin1Char('x'))));
    api->disconnect();
    // Shows that the close is still under way. Had it finished already, the connect() below would
    // be an ordinary opening and the test would prove nothing.
    QCOMPARE(disconnected.size(), 0);
    api->connect();
    if (closedAgain)
        api->disconnect();
    QVERIFY(disconnected.wait(20000));
    QTRY_COMPARE_WITH_TIMEOUT(sim->closeCodes.size(), 1, 5000);
    if (closedAgain) {
        // Whatever is still queued has had its turn.
        QTest::qWait(300);
        QCOMPARE(connected.size(), 0);
        // One handshake is the first opening; the cancelled request must not have produced
        // another.
        QCOMPARE(sim->handshakes.size(), 1);
        return;
    }
    // At once, not at a reconnection attempt that nobody makes here.
    QTRY_COMPARE_WITH_TIMEOUT(api->realtime()->connectionState(), ASWebSocketApi::Initialized, 30000);
    QCOMPARE(connected.size(), 1);
    QCOMPARE(sim->handshakes.size(), 2);
}

void TestRealtimeClient::refusedStartIsRetriedWithBackOff()
{
    RealtimeSimulator *sim = m_cloud->realtime();
    // The first two starts are refused and the third is accepted, which gives two errors, three
    // starts and one confirmation.
    sim->refuseNextStarts = 2;
    GraphQLApi *api = makeApi();
    api->subscribe(kConfigurationChange, [](const QVariantMap &) {});
    QSignalSpy errors(api, &GraphQLApi::error);
    QSignalSpy subscribed(api, &GraphQLApi::subscribed);
    QElapsedTimer clock;
    QVERIFY(openAndAck(api));
    clock.start();
    QVERIFY(subscribed.wait(5000));
    QCOMPARE(errors.size(), 2);
    QCOMPARE(sim->starts.size(), 3);
    // 100 ms, then 200 ms: each retry under a new id.
    QVERIFY2(clock.elapsed() >= 280, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(sim->starts.at(0).id != sim->starts.at(1).id);
    QVERIFY(sim->starts.at(1).id != sim->starts.at(2).id);
    // The refused attempts leave nothing behind; only the accepted start counts as active.
    QCOMPARE(sim->active.size(), 1);
}

void TestRealtimeClient::failedOpeningEndsInDisconnected_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("silentServer");
    QTest::newRow("nobody listening") << QStringLiteral("ws://127.0.0.1:1/graphql/realtime") << false;
    // The address stays empty here because the port is known only once the test has opened its
    // silent server.
    QTest::newRow("handshake never answered") << QString() << true;
    // Refused before any connection: a plain ws:// address off this host.
    QTest::newRow("unencrypted remote address") << QStringLiteral("ws://192.0.2.77/graphql/realtime") << false;
}

void TestRealtimeClient::failedOpeningEndsInDisconnected()
{
    QFETCH(QString, address);
    QFETCH(bool, silentServer);
    QTcpServer silent;
    if (silentServer) {
        // The system completes the TCP connection for a listening socket, but nothing here answers
        // the upgrade request. Only the client's 500 ms handshake time-out can end the attempt.
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        address = QStringLiteral("ws://127.0.0.1:%1/graphql/realtime").arg(silent.serverPort());
    }
    GraphQLApi *api = makeApi(address);
    QSignalSpy connected(api, &AbstractWebSocketApi::connected);
    QSignalSpy disconnected(api, &AbstractWebSocketApi::disconnected);
    api->connect();
    // wait() counts only signals emitted while it runs. An address refused outright must therefore
    // also be reported from the event loop, not from inside connect().
    QVERIFY(disconnected.wait(3000));
    // Leaves time for a second disconnected(), which the exact count below would reveal.
    QTest::qWait(100);
    QCOMPARE(disconnected.size(), 1);
    QCOMPARE(connected.size(), 0);
    QCOMPARE(api->realtime()->connectionState(), ASWebSocketApi::Disconnected);
    // The next attempt starts afresh.
    api->connect();
    QVERIFY(disconnected.wait(3000));
}

void TestRealtimeClient::queriesAnswerExactlyOnce_data()
{
    QTest::addColumn<bool>("authorized");
    QTest::addColumn<bool>("realtimeUp");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("sent");
    // The code is the status given to the callback, and "sent" tells whether a request reaches the
    // simulator. Anonymous queries do not depend on the realtime connection. Authorized ones need
    // it and a token: without the connection the answer is 0, without a token 401, both with no
    // request made.
    QTest::newRow("anonymous, realtime down") << false << false << true << 200 << true;
    QTest::newRow("authorized, realtime up") << true << true << true << 200 << true;
    QTest::newRow("authorized, realtime down") << true << false << true << 0 << false;
    QTest::newRow("authorized, nobody signed in") << true << true << false << 401 << false;
}

void TestRealtimeClient::queriesAnswerExactlyOnce()
{
    QFETCH(bool, authorized);
    QFETCH(bool, realtimeUp);
    QFETCH(bool, signedIn);
    QFETCH(int, code);
    QFETCH(bool, sent);
    // Returns the variable "text" as the field "echo", so the "hi" in the answer proves that the
    // variables made the full trip.
    m_cloud->graphQlHandler = [](const CloudSimulator::GraphQLRequest &request, int *) {
        return QVariantMap{{QStringLiteral("data"), QVariantMap{{QStringLiteral("echo"),
                                                                request.variables.value(QStringLiteral("text"))}}}};
    };
    GraphQLApi *api = makeApi();
    if (realtimeUp)
        QVERIFY(openAndAck(api));
    // Emptied only after the connection is up, since the opening itself carries the token. This
    // leaves the row with a working connection and no signed-in user.
    if (!signedIn)
        m_auth->setTokens({{QStringLiteral("access_token"), QString()}, {QStringLiteral("refresh_token"), QString()}});
    const QString accessToken = m_auth->accessToken().token();

    int calls = 0;
    int answered = -1;
    QVariantMap answer;
    api->query({QStringLiteral("query echo($text: String) { echo(text: $text) }"), {{QStringLiteral("text"), QStringLiteral("hi")}}},
               [&](int status, const QVariantMap &data) {
                   ++calls;
                   answered = status;
                   answer = data;
               },
               authorized);
    // Checked before the event loop runs again: a query that is not sent must call back from
    // within query() itself.
    if (!sent)
        QCOMPARE(calls, 1); // at once
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
    // A second callback would arrive in this time and break the exact count that follows.
    QTest::qWait(100);
    QCOMPARE(calls, 1);
    QCOMPARE(answered, code);
    QCOMPARE(m_cloud->graphQlRequests.size(), sent ? 1 : 0);
    if (!sent) {
        QVERIFY(answer.isEmpty());
        return;
    }
    QCOMPARE(answer.value(QStringLiteral("data")).toMap().value(QStringLiteral("echo")).toString(), QStringLiteral("hi"));
    const CloudSimulator::GraphQLRequest request = m_cloud->graphQlRequests.first();
    // Compared byte by byte, so compact JSON with "query" before "variables" is part of what the
    // test fixes.
    QCOMPARE(request.body, QByteArray(R"({"query":"query echo($text: String) { echo(text: $text) }","variables":{"text":"hi"}})"));
    QCOMPARE(request.charset, QByteArray("UTF-8"));
    QCOMPARE(request.contentType, QByteArray("application/json"));
    // The two credentials exclude each other: an authorized query carries the access token and no
    // API key, an anonymous one the API key and no token.
    QCOMPARE(request.authorization, authorized ? accessToken.toLatin1() : QByteArray());
    QCOMPARE(request.apiKey, authorized ? QByteArray() : CloudSimulator::ApiKey);
}

void TestRealtimeClient::documentTheSchemaRejectsIsFlagged()
{
    GraphQLApi *api = makeApi();
    int status = -1;
    // Sent as an anonymous query, so it needs no realtime connection to reach the schema check.
    api->query({QStringLiteral("query { noSuchField }"), {}}, [&](int code, const QVariantMap &) { status = code; }, false);
    QTRY_COMPARE_WITH_TIMEOUT(status, 400, 5000);
    QCOMPARE(m_cloud->invalidDocuments().size(), 1);
    QVERIFY(m_cloud->invalidDocuments().first().contains(QLatin1String("noSuchField")));
    // Expected here; cleanup checks the list for the other tests.
    delete m_cloud;
    m_cloud = nullptr;
}

void TestRealtimeClient::noSecretReachesTheLog()
{
    // Runs last: the log of every test before it, debug included.
    QVERIFY(m_log->lineCount() > 50);
    const QStringList leaks = m_log->linesContaining(m_secrets);
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join('\n')));
}

// Provides an application object with an event loop but no GUI, which the sockets, timers and
// signal waits need. The include after it brings in the meta-object code, required because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestRealtimeClient)
#include "tst_realtimeclient.moc"
