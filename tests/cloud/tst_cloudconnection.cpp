/*
 * Runs a real cloud manager against local simulators and checks its signals, its stored values and
 * its timing. Each test gets a fresh simulator and store from init(); startManager() then brings a
 * manager up to readiness, and signIn() starts a code exchange whose result arrives later through
 * signals. Settings travel through environment variables, so they are put in place before the
 * manager is built. Spies are likewise attached before the action they watch. cleanup() removes
 * the store's files, so a sign-in lasts across managers within one test but not into the next.
 */
#include "cloudmanager.h"
#include "cloudsimulator.h"
#include "logscan.h"
#include "realtimesimulator.h"
#include "storageprovider.h"
#include "systemhelper.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

namespace {
const QString kAppId = QStringLiteral("ZorvexConnector:2025.04.0.883");
const QString kRedirect = QStringLiteral("http://127.0.0.1:50321");
// 45 characters long, within the 43 to 128 that PKCE asks of a verifier.
const QString kVerifier = QStringLiteral("verifier-0123456789-0123456789-0123456789-xyz");
} // namespace

// The cloud manager against the simulator: the probe, the sign-in kept in
// the store "auth", the realtime connection it opens and its reconnects.
class TestCloudConnection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void probe_data();
    void probe();
    void signInOpensRealtimeAndRemembersTheOrganisation();
    void rotatedRefreshTokenIsStoredAtOnce();
    void failedUserRequestIsRetried();
    void reconnectDelays_data();
    void reconnectDelays();

private:
    StorageProvider *startStore();
    // A caller that passes authChanged owns the spy put there, even when the returned manager is
    // null.
    std::unique_ptr<CloudManager> startManager(QSignalSpy **authChanged = nullptr);
    void signIn(CloudManager *manager);

    CloudSimulator *m_cloud = nullptr;
    StorageProvider *m_store = nullptr;
    // Never reset, so codes stay distinct across all tests of the run.
    int m_codes = 0;
};

void TestCloudConnection::initTestCase()
{
    // A proxy set up on the machine must not get between the manager and 127.0.0.1.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    // Has to come before the first store is opened; cleanup() looks for the store's files under
    // the same path.
    SystemHelper::initConfigurationBasePath();
    // Short times keep the failing cases quick: the hung probe ends after 300 ms, and a failed
    // user request is first repeated after 100 ms.
    qputenv("ZVX_AUTH_PROBE_TIMEOUT", "300");
    qputenv("ZVX_USER_RETRY_INITIAL", "100");
}

void TestCloudConnection::init()
{
    m_cloud = new CloudSimulator(this);
    QVERIFY(m_cloud->listen() > 0);
    // Only after listen(), since the exported addresses contain the port chosen there.
    m_cloud->exportEnvironment();
    m_store = startStore();
    QVERIFY(m_store);
}

void TestCloudConnection::cleanup()
{
    // Each test starts without a stored sign-in.
    delete m_store;
    m_store = nullptr;
    // The store is deleted before this point, so its files are no longer in use when they are
    // removed.
    const QString base = SystemHelper::configurationBasePath() + QStringLiteral("/auth.db");
    QFile::remove(base);
    QFile::remove(base + QStringLiteral("-lock"));
    // Applies to every test: a subscription document the schema rejects fails it even if its own
    // checks passed. Read before the simulator goes away.
    QVERIFY2(m_cloud->invalidDocuments().isEmpty(), qPrintable(m_cloud->invalidDocuments().join('\n')));
    delete m_cloud;
    // Set by reconnectDelays() only; left in place they would change the timing of whatever runs
    // next.
    qunsetenv("ZVX_RECONNECT_DELAYS");
    qunsetenv("ZVXRECONNECTIONINTERVALRESETTIMER");
}

StorageProvider *TestCloudConnection::startStore()
{
    // Created without a parent: the caller owns the store, and cleanup() deletes it.
    StorageProvider *store = StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("auth"), nullptr);
    if (!store)
        return nullptr;
    QSignalSpy ready(store, &StorageProvider::initialized);
    store->start();
    // The signal may already have come during start(), and wait() would not see that one, so the
    // spy is looked at first.
    if (ready.isEmpty() && !ready.wait(5000)) {
        delete store;
        return nullptr;
    }
    return store;
}

std::unique_ptr<CloudManager> TestCloudConnection::startManager(QSignalSpy **authChanged)
{
    auto manager = std::make_unique<CloudManager>(nullptr, kAppId, m_store);
    // Attached before start(), so a change of state during start-up is counted too.
    if (authChanged)
        *authChanged = new QSignalSpy(manager.get(), &CloudManager::authenticationStateChanged);
    QSignalSpy initalized(manager.get(), &CloudManager::initalized);
    manager->start();
    // On a time-out the manager is destroyed here and the caller gets null, which each test checks
    // with QVERIFY.
    if (!initalized.wait(5000))
        return nullptr;
    return manager;
}

void TestCloudConnection::signIn(CloudManager *manager)
{
    const QString code = QStringLiteral("code-%1").arg(++m_codes);
    // The simulator has to know the code before the manager presents it, with the same redirect
    // address and the challenge that belongs to the verifier.
    m_cloud->issueCode(code, CloudSimulator::challengeFor(kVerifier), kRedirect);
    manager->exchangeAuthorizationCode(kVerifier, code, kRedirect);
}

void TestCloudConnection::probe_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<bool>("reachable");
    // Any bytes count, an error page included.
    QTest::newRow("body") << int(CloudSimulator::ProbeAnswer::Body) << false << true;
    // The server accepts the request here but sends no bytes, and that counts as unreachable.
    QTest::newRow("empty") << int(CloudSimulator::ProbeAnswer::Empty) << false << false;
    // A redirect is followed to the answer at its end.
    QTest::newRow("redirect") << int(CloudSimulator::ProbeAnswer::Redirect) << false << true;
    // The answer's kind plays no part in this row: the manager is pointed at a port where nothing
    // listens.
    QTest::newRow("refused") << int(CloudSimulator::ProbeAnswer::Body) << true << false;
    // Ends at the probe's transfer time-out (300 ms here).
    QTest::newRow("hung") << int(CloudSimulator::ProbeAnswer::Hang) << false << false;
}

void TestCloudConnection::probe()
{
    QFETCH(int, answer);
    QFETCH(bool, refuse);
    QFETCH(bool, reachable);
    m_cloud->probeAnswer = CloudSimulator::ProbeAnswer(answer);
    if (refuse) {
        // Only borrows a free port number: the server closes at the end of this block, so the
        // later probe is refused.
        QTcpServer placeholder;
        QVERIFY(placeholder.listen(QHostAddress::LocalHost));
        qputenv("ZVXAUTH", QStringLiteral("http://127.0.0.1:%1/sso/protocol/openid-connect/token")
                               .arg(placeholder.serverPort()).toUtf8());
    }
    // Built while ZVXAUTH still names the closed port; the export after it puts the simulator's
    // addresses back.
    CloudManager manager(nullptr, kAppId, m_store);
    m_cloud->exportEnvironment();
    QSignalSpy errors(&manager, &CloudManager::authorizationError);
    QSignalSpy initalized(&manager, &CloudManager::initalized);
    manager.start();
    // Waits for whichever signal comes first. The counts below then show that it was the expected
    // one and that the other stayed away.
    QTRY_VERIFY_WITH_TIMEOUT(errors.size() + initalized.size() > 0, 5000);
    QCOMPARE(initalized.size(), reachable ? 1 : 0);
    QCOMPARE(errors.size(), reachable ? 0 : 1);
}

void TestCloudConnection::signInOpensRealtimeAndRemembersTheOrganisation()
{
    RealtimeSimulator *realtime = m_cloud->realtime();
    {
        // Lives in its own block, so it is gone before the next manager opens the same stored
        // sign-in.
        std::unique_ptr<CloudManager> manager = startManager();
        QVERIFY(manager);
        QSignalSpy established(manager.get(), &CloudManager::establishedConnection);
        QSignalSpy connection(manager.get(), &CloudManager::connectionChanged);
        signIn(manager.get());
        QVERIFY(established.wait(5000));
        // The first organisation after an installation is no change.
        QCOMPARE(established.first().first().toBool(), false);
        QCOMPARE(connection.first().first().toBool(), true);
        QVERIFY(manager->isConnected());
        // The realtime handshake must carry the access token that this sign-in just obtained.
        QCOMPARE(realtime->handshakes.last().header.value(QStringLiteral("Authorization")).toString(),
                 m_cloud->lastAccessToken);
        // Polled, because the writes may finish after the signal. Both values must be stored
        // before the block ends, since the restarts below depend on them.
        QTRY_COMPARE_WITH_TIMEOUT(m_store->readSync(QStringLiteral("connected_org")).toByteArray(), QByteArray("org-1"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(m_store->readSync(QStringLiteral("refresh_token")).toByteArray(),
                                  m_cloud->lastRefreshToken.toUtf8(), 5000);
    }
    // A restart in the same organisation, then one signed into another.
    for (const QString &org : {QStringLiteral("org-1"), QStringLiteral("org-2")}) {
        // No signIn() here: the stored refresh token is enough. "org-1" equals the stored
        // organisation, so the flag is false; "org-2" differs from what the first turn left, so it
        // is true.
        m_cloud->user.insert(QStringLiteral("rorg"), org);
        // Watched from the start: the stored sign-in may connect before
        // initalized() is seen.
        CloudManager manager(nullptr, kAppId, m_store);
        QSignalSpy established(&manager, &CloudManager::establishedConnection);
        manager.start();
        QVERIFY(established.wait(5000));
        QCOMPARE(established.first().first().toBool(), org == QLatin1String("org-2"));
        QTRY_COMPARE_WITH_TIMEOUT(m_store->readSync(QStringLiteral("connected_org")).toByteArray(), org.toUtf8(), 5000);
    }
}

void TestCloudConnection::rotatedRefreshTokenIsStoredAtOnce()
{
    QSignalSpy *authChanged = nullptr;
    std::unique_ptr<CloudManager> manager = startManager(&authChanged);
    // Takes the spy over before a failing QVERIFY can return. Declared after the manager, it is
    // also destroyed before it.
    std::unique_ptr<QSignalSpy> owner(authChanged);
    QVERIFY(manager);
    signIn(manager.get());
    QTRY_COMPARE_WITH_TIMEOUT(authChanged->size(), 1, 5000);
    const QString first = manager->refreshToken().token();

    // A refresh that keeps the user signed in but rotates the token.
    manager->requestToken(first);
    // The new token replaces the old one in memory first; the store is checked separately below.
    QTRY_VERIFY_WITH_TIMEOUT(manager->refreshToken().token() != first, 5000);
    QVERIFY(manager->isAuth());
    QTRY_COMPARE_WITH_TIMEOUT(m_store->readSync(QStringLiteral("refresh_token")).toByteArray(),
                              manager->refreshToken().token().toUtf8(), 5000);
    // Still the one change from the sign-in: a rotated token must not be announced as a new state.
    QCOMPARE(authChanged->size(), 1);
}

void TestCloudConnection::failedUserRequestIsRetried()
{
    // Set before the sign-in, because the user request follows the token exchange by itself.
    m_cloud->failUserRequests = 2;
    std::unique_ptr<CloudManager> manager = startManager();
    QVERIFY(manager);
    QSignalSpy authChanged(manager.get(), &CloudManager::authenticationStateChanged);
    QSignalSpy established(manager.get(), &CloudManager::establishedConnection);
    signIn(manager.get());
    // 100 ms, then 200 ms later the third request succeeds.
    QTRY_COMPARE_WITH_TIMEOUT(established.size(), 1, 5000);
    // Two failures and one success. The failures must not show outside: a single change is
    // announced, and it says signed in.
    QCOMPARE(m_cloud->userRequests, 3);
    QCOMPARE(authChanged.size(), 1);
    QCOMPARE(authChanged.first().first().toBool(), true);
}

void TestCloudConnection::reconnectDelays_data()
{
    QTest::addColumn<QByteArray>("resetMs");
    // One delay per drop, so the length of the list also sets the number of drops.
    QTest::addColumn<QList<int>>("expected");
    // The connection lasts about 400 ms between drops.
    QTest::newRow("drops continue the table") << QByteArray("100000") << QList<int>{150, 600, 600};
    // 400 ms of connection outlasts the 200 ms reset time, so each drop starts at 150 again. With
    // 100000 above the reset never comes: 150, then 600, then the last entry repeated.
    QTest::newRow("a lasting connection starts it again") << QByteArray("200") << QList<int>{150, 150, 150};
}

void TestCloudConnection::reconnectDelays()
{
    QFETCH(QByteArray, resetMs);
    QFETCH(QList<int>, expected);
    // Both are set before startManager() builds the manager that is to use them.
    qputenv("ZVX_RECONNECT_DELAYS", "150,600");
    qputenv("ZVXRECONNECTIONINTERVALRESETTIMER", resetMs);
    RealtimeSimulator *realtime = m_cloud->realtime();
    std::unique_ptr<CloudManager> manager = startManager();
    QVERIFY(manager);
    QSignalSpy established(manager.get(), &CloudManager::establishedConnection);
    signIn(manager.get());
    QVERIFY(established.wait(5000));

    // The delay the manager chose is what it says; the clock only shows
    // that it did not come back sooner (a busy machine makes any wait
    // longer, never shorter).
    const QString retrying = QStringLiteral("retrying websocket connection after:");
    LogScan log;
    for (int i = 0; i < expected.size(); ++i) {
        // Gives the connection the lifetime the rows count on: longer than 200 ms, far shorter
        // than 100000 ms.
        QTest::qWait(400);
        // Both counts are taken before the drop, so what is found later can only come from this
        // turn.
        const auto handshakes = realtime->handshakes.size();
        const auto said = log.linesContaining({retrying}).size();
        QElapsedTimer clock;
        clock.start();
        realtime->dropConnections();
        // A new handshake marks the moment of return. The long limit only ends a hopeless wait and
        // says nothing about the delay.
        QTRY_VERIFY_WITH_TIMEOUT(realtime->handshakes.size() > handshakes, 60000);
        const qint64 waited = clock.elapsed();
        const int want = expected.at(i);
        const QStringList chosen = log.linesContaining({retrying});
        // Exactly one more line: a drop must schedule one retry, not several.
        QCOMPARE(chosen.size(), said + 1);
        QCOMPARE(chosen.constLast(), QStringLiteral("%1 %2 milliseconds").arg(retrying).arg(want));
        // 20 ms of tolerance for timers that fire a little early: a delay of 150 passes from 130
        // ms on.
        QVERIFY2(waited >= want - 20,
                 qPrintable(QStringLiteral("drop %1: waited %2 ms, expected %3").arg(i).arg(waited).arg(want)));
        // The next turn's 400 ms must begin with an established connection, or its lifetime would
        // be shorter than the table assumes.
        QTRY_VERIFY_WITH_TIMEOUT(manager->isConnected(), 60000);
    }
}

QTEST_GUILESS_MAIN(TestCloudConnection)
#include "tst_cloudconnection.moc"
