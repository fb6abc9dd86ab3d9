#include "cloudmanager.h"
#include "cloudsimulator.h"
#include "jsonwebtoken.h"
#include "kvengine.h"
#include "logger.h"
#include "storageprovider.h"
#include "storageprovider_p.h"
#include "systemhelper.h"
#include "testsupport.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

namespace {
const QString kAppId = QStringLiteral("ZorvexConnector:2025.04.0.883");
const QString kRedirect = QStringLiteral("http://127.0.0.1:50321");
const QString kVerifier = QStringLiteral("vErIfIeR-0123456789_abcdefghijklmnopqrstuvwxyz.~ABC");
const QString kCode = QStringLiteral("c0de+with/odd=chars&more");

// A real key/value store whose read answers wait, while held, until the test
// lets them go, as a store that is slow at start-up would answer. Every
// value written is recorded.
class HeldReadStore : public StorageProvider
{
public:
    explicit HeldReadStore(StorageProvider *store)
        : StorageProvider(new StorageProviderPrivate(store->name()), nullptr)
        , m_store(store)
    {
    }

    void start() override { m_store->start(); }
    void write(const QString &key, const QVariant &value, QObject *context, StorageErrorCallback errorCallback) override
    {
        writes << qMakePair(key, value);
        m_store->write(key, value, context, std::move(errorCallback));
    }
    void read(const QString &key, QObject *context, StorageResultCallback callback, StorageErrorCallback errorCallback,
              const QVariant &param = {}) const override
    {
        reads << key;
        if (!refusals.value(key).isEmpty()) {
            // Answered later, as the store's thread would.
            const int code = refusals[key].takeFirst();
            QMetaObject::invokeMethod(
                context, [errorCallback, code] { errorCallback(code); }, Qt::QueuedConnection);
            return;
        }
        m_store->read(
            key, context,
            [this, key, callback](const QVariant &value) { answer(key, [callback, value] { callback(value); }); },
            [this, key, errorCallback](const int &code) {
                answer(key, [errorCallback, code] { errorCallback(code); });
            },
            param);
    }
    QVariant readSync(const QString &key, StorageErrorCallback errorCallback = {},
                      const QVariant &param = {}) const override
    {
        return m_store->readSync(key, std::move(errorCallback), param);
    }

    // The keys of the reads whose answers wait, in the order they came.
    QStringList heldKeys() const
    {
        QStringList keys;
        for (const auto &held : m_held)
            keys << held.first;
        return keys;
    }
    // Sends the first held answer; false when none waits.
    bool release()
    {
        if (m_held.isEmpty())
            return false;
        m_held.takeFirst().second();
        return true;
    }

    bool hold = true;
    QList<QPair<QString, QVariant>> writes;
    // The keys read, in order; the codes the next reads of a key fail with
    // (a cause the store met), one per read.
    mutable QStringList reads;
    mutable QHash<QString, QList<int>> refusals;

private:
    void answer(const QString &key, std::function<void()> deliver) const
    {
        if (hold)
            m_held.append({key, std::move(deliver)});
        else
            deliver();
    }

    StorageProvider *m_store;
    mutable QList<QPair<QString, std::function<void()>>> m_held;
};
} // namespace

class TestCloudManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void tokenPayload_data();
    void tokenPayload();
    void beforeStartNothingIsSent();
    void startReachesInitalized();
    void unreachableServerIsProbedAgain();
    void tricklingProbeEndsAtItsDeadline();
    void compressedProbeAnswerShowsTheServer();
    void codeExchangeSignsIn();
    void refusedCodeExchangeStaysSignedOut();
    void storedSignInIsRefreshedAtTheIssuer();
    void signOutForgetsTheTokens();
    void signOutDropsTheUserInformationOnItsWay();
    void startUpReadLosesToANewerSignInOrSignOut_data();
    void startUpReadLosesToANewerSignInOrSignOut();
    void anOrganisationThatCannotBeReadIsUnknownNotNone_data();
    void anOrganisationThatCannotBeReadIsUnknownNotNone();
    void noSecretInTheLog();
    void cleanupTestCase();

private:
    // The logger owns the message handler, so lines are checked in its file.
    static bool logContains(const QString &text)
    {
        return TestSupport::readTextFile(Logger::currentFilePath()).contains(text);
    }
    StorageProvider *startStore(const QString &name);
    CloudManager *startedManager(StorageProvider *store);

    Logger *m_logger = nullptr;
    CloudSimulator *m_cloud = nullptr;
    StorageProvider *m_auth = nullptr;
    QStringList m_secrets;
};

void TestCloudManager::initTestCase()
{
    // A store's failed read is asked again soon.
    qputenv("ZVXFULLDISKRETRY", "100");
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    SystemHelper::initConfigurationBasePath();
    m_logger = new Logger(this);
    // Debug lines too: they are the ones that would carry request bodies.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\nqt.*.debug=false"));
    m_cloud = new CloudSimulator(this);
    QVERIFY(m_cloud->listen() > 0);
    m_cloud->exportEnvironment();
    m_auth = startStore(QStringLiteral("auth"));
    QVERIFY(m_auth);
}

StorageProvider *TestCloudManager::startStore(const QString &name)
{
    StorageProvider *store = StorageProvider::createStorageProvider(Types::Unqlite, name, this);
    if (!store)
        return nullptr;
    QSignalSpy ready(store, &StorageProvider::initialized);
    store->start();
    if (ready.isEmpty() && !ready.wait(5000))
        return nullptr;
    return store;
}

CloudManager *TestCloudManager::startedManager(StorageProvider *store)
{
    auto *manager = new CloudManager(this, kAppId, store);
    QSignalSpy initalized(manager, &CloudManager::initalized);
    manager->start();
    if (!initalized.wait(5000)) {
        delete manager;
        return nullptr;
    }
    return manager;
}

void TestCloudManager::tokenPayload_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QVariantMap>("payload");

    const QVariantMap claims{{QStringLiteral("iss"), QStringLiteral("https://x/sso")}, {QStringLiteral("n"), 1}};
    const QString valid = CloudSimulator::makeToken(claims);
    const QStringList parts = valid.split(QLatin1Char('.'));
    const auto b64 = [](const QByteArray &b) {
        return QString::fromLatin1(b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };

    QTest::newRow("three parts") << valid << claims;
    // "?>" encodes to "Pz4", "~~~" to "fn5-": the url-safe alphabet counts.
    QTest::newRow("url-safe alphabet") << QStringLiteral("a.%1.c").arg(b64(R"({"k":"?>~~~"})"))
                                       << QVariantMap{{QStringLiteral("k"), QStringLiteral("?>~~~")}};
    QTest::newRow("padded") << QStringLiteral("a.%1.c").arg(QString::fromLatin1(QByteArray(R"({"a":1})").toBase64()))
                            << QVariantMap{{QStringLiteral("a"), 1}};
    QTest::newRow("two parts") << parts[0] + QLatin1Char('.') + parts[1] << QVariantMap();
    QTest::newRow("four parts") << valid + QStringLiteral(".x") << QVariantMap();
    QTest::newRow("empty middle") << QStringLiteral("a..c") << QVariantMap();
    QTest::newRow("not base64") << QStringLiteral("a.!!!!.c") << QVariantMap();
    QTest::newRow("not JSON") << QStringLiteral("a.%1.c").arg(b64("hello")) << QVariantMap();
    QTest::newRow("JSON array") << QStringLiteral("a.%1.c").arg(b64("[1,2]")) << QVariantMap();
    QTest::newRow("opaque older token") << QStringLiteral("d41d8cd98f00b204e9800998ecf8427e") << QVariantMap();
    QTest::newRow("empty") << QString() << QVariantMap();
}

void TestCloudManager::tokenPayload()
{
    QFETCH(QString, token);
    QFETCH(QVariantMap, payload);
    QCOMPARE(JsonWebToken(token).payload(), payload);
}

void TestCloudManager::beforeStartNothingIsSent()
{
    CloudManager manager(nullptr, kAppId, m_auth);
    QSignalSpy authChanged(&manager, &CloudManager::authenticationStateChanged);
    const int requestsBefore = m_cloud->tokenRequests.size();

    QVERIFY(!manager.isAuth());
    QVERIFY(!manager.isConnected());
    QVERIFY(manager.refreshToken().isEmpty());
    QVERIFY(manager.refreshToken().payload().isEmpty());
    manager.exchangeAuthorizationCode(kVerifier, kCode, kRedirect);
    QVERIFY(logContains(QStringLiteral("A sign-in's code came before the connection to the cloud was set up")));
    manager.signOut();
    QTest::qWait(100);
    QCOMPARE(m_cloud->tokenRequests.size(), requestsBefore);
    QCOMPARE(authChanged.size(), 0);
}

void TestCloudManager::startReachesInitalized()
{
    const int probesBefore = m_cloud->probes;
    // Without a store the manager is ready once the server answered.
    std::unique_ptr<CloudManager> manager(startedManager(nullptr));
    QVERIFY(manager);
    QCOMPARE(m_cloud->probes, probesBefore + 1);
    QVERIFY(!manager->isAuth());
    QVERIFY(!manager->isConnected());
}

void TestCloudManager::unreachableServerIsProbedAgain()
{
    // A port nobody listens on, then a simulator that appears there.
    QTcpServer placeholder;
    QVERIFY(placeholder.listen(QHostAddress::LocalHost));
    const int port = placeholder.serverPort();
    placeholder.close();

    const QByteArray savedAuth = qgetenv("ZVXAUTH");
    qputenv("ZVXAUTH", QStringLiteral("http://127.0.0.1:%1/sso/protocol/openid-connect/token").arg(port).toUtf8());
    // Probed again soon: the wait for the next probe follows it, however
    // long a busy machine takes.
    qputenv("ZVX_AUTH_PROBE_RETRY", "200");
    CloudManager manager(nullptr, kAppId, nullptr);
    qputenv("ZVXAUTH", savedAuth);
    qunsetenv("ZVX_AUTH_PROBE_RETRY");

    QSignalSpy errors(&manager, &CloudManager::authorizationError);
    QSignalSpy initalized(&manager, &CloudManager::initalized);
    manager.start();
    QVERIFY(errors.wait(30000));
    QCOMPARE(initalized.size(), 0);
    QVERIFY(logContains(QStringLiteral("Could not reach auth servers. Will retry in 200 ms")));

    CloudSimulator late;
    QCOMPARE(late.listen(port), port);
    QVERIFY(initalized.wait(30000));
    QCOMPARE(late.probes, 1);
    QCOMPARE(initalized.size(), 1);
}

void TestCloudManager::tricklingProbeEndsAtItsDeadline()
{
    // A byte every 50 ms never lets the transfer time-out fire; the answer
    // would take minutes. The whole probe still ends at its deadline, and a
    // server that answered at all is there.
    m_cloud->rawAnswer = CloudSimulator::RawAnswer::Trickle;
    const auto restore = qScopeGuard([this] { m_cloud->rawAnswer = CloudSimulator::RawAnswer::Normal; });
    const QByteArray savedAuth = qgetenv("ZVXAUTH");
    qputenv("ZVXAUTH", (m_cloud->rawBaseUrl() + QStringLiteral("/sso/protocol/openid-connect/token")).toUtf8());
    qputenv("ZVX_AUTH_PROBE_TIMEOUT", "1000");
    CloudManager manager(nullptr, kAppId, nullptr);
    qputenv("ZVXAUTH", savedAuth);
    qunsetenv("ZVX_AUTH_PROBE_TIMEOUT");
    QSignalSpy initalized(&manager, &CloudManager::initalized);
    manager.start();
    QVERIFY(initalized.wait(10000));
    QCOMPARE(m_cloud->rawRequests, 1);
}

void TestCloudManager::compressedProbeAnswerShowsTheServer()
{
    // The probe asks for the answer as it is; one that comes compressed
    // anyway is refused uninflated, yet the server that sent it is there.
    m_cloud->rawAnswer = CloudSimulator::RawAnswer::Compressed;
    const auto restore = qScopeGuard([this] { m_cloud->rawAnswer = CloudSimulator::RawAnswer::Normal; });
    const int requestsBefore = m_cloud->rawRequests;
    const QByteArray savedAuth = qgetenv("ZVXAUTH");
    qputenv("ZVXAUTH", (m_cloud->rawBaseUrl() + QStringLiteral("/sso/protocol/openid-connect/token")).toUtf8());
    CloudManager manager(nullptr, kAppId, nullptr);
    qputenv("ZVXAUTH", savedAuth);
    QSignalSpy initalized(&manager, &CloudManager::initalized);
    QSignalSpy errors(&manager, &CloudManager::authorizationError);
    manager.start();
    QVERIFY(initalized.wait(10000));
    QCOMPARE(errors.size(), 0);
    QCOMPARE(m_cloud->rawRequests, requestsBefore + 1);
    QCOMPARE(m_cloud->rawAcceptEncodings.mid(requestsBefore), QList<QByteArray>{"identity"});
}

void TestCloudManager::codeExchangeSignsIn()
{
    std::unique_ptr<CloudManager> manager(startedManager(m_auth));
    QVERIFY(manager);
    QSignalSpy authChanged(manager.get(), &CloudManager::authenticationStateChanged);

    m_cloud->issueCode(kCode, CloudSimulator::challengeFor(kVerifier), kRedirect);
    const int requestsBefore = m_cloud->tokenRequests.size();
    manager->exchangeAuthorizationCode(kVerifier, kCode, kRedirect);
    QVERIFY(!manager->isAuth());
    QTRY_VERIFY_WITH_TIMEOUT(manager->isAuth(), 5000);
    // The user information follows the tokens.
    QTRY_COMPARE_WITH_TIMEOUT(authChanged.size(), 1, 5000);
    QCOMPARE(authChanged.first().first().toBool(), true);

    QCOMPARE(m_cloud->tokenRequests.size(), requestsBefore + 1);
    const CloudSimulator::TokenRequest request = m_cloud->tokenRequests.last();
    QCOMPARE(request.path, QStringLiteral("/sso/protocol/openid-connect/token"));
    QCOMPARE(request.contentType, QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(request.apiKey, CloudSimulator::ApiKey);
    const QList<QPair<QString, QString>> expected{{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                                                  {QStringLiteral("redirect_uri"), kRedirect},
                                                  {QStringLiteral("code"), kCode},
                                                  {QStringLiteral("client_id"), QStringLiteral("zvx")},
                                                  {QStringLiteral("code_verifier"), kVerifier}};
    QCOMPARE(request.fields, expected);

    QCOMPARE(manager->accessToken().token(), m_cloud->lastAccessToken);
    QCOMPARE(manager->refreshToken().token(), m_cloud->lastRefreshToken);
    QVERIFY(!manager->refreshToken().payload().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(m_auth->readSync(QStringLiteral("refresh_token")).toByteArray(),
                              m_cloud->lastRefreshToken.toUtf8(), 5000);

    // The sign-in data is the owner's alone.
    const QFileInfo file(QStringLiteral("%1/auth.db").arg(SystemHelper::configurationBasePath()));
    QVERIFY(file.exists());
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
    QCOMPARE(file.permissions() & others, QFile::Permissions());

    m_secrets << kVerifier << kCode << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;
}

void TestCloudManager::refusedCodeExchangeStaysSignedOut()
{
    std::unique_ptr<CloudManager> manager(startedManager(nullptr));
    QVERIFY(manager);
    const QString wrongVerifier = QStringLiteral("not-the-verifier-of-this-code-0123456789abcdef");
    const QString code = QStringLiteral("second-code");
    m_cloud->issueCode(code, CloudSimulator::challengeFor(kVerifier), kRedirect);
    const int requestsBefore = m_cloud->tokenRequests.size();

    manager->exchangeAuthorizationCode(wrongVerifier, code, kRedirect);
    QTRY_COMPARE_WITH_TIMEOUT(m_cloud->tokenRequests.size(), requestsBefore + 1, 5000);
    // The refusal is said once its answer is handled.
    QTRY_VERIFY_WITH_TIMEOUT(logContains(QStringLiteral("Token refresh not allowed. [status=400")), 5000);
    QVERIFY(logContains(QStringLiteral("Failed access token request. Reason:")));
    QVERIFY(!manager->isAuth());
    QVERIFY(manager->refreshToken().isEmpty());
    m_secrets << wrongVerifier << code;
}

void TestCloudManager::storedSignInIsRefreshedAtTheIssuer()
{
    // The store still holds the refresh token of the sign-in above.
    const QString stored = QString::fromUtf8(m_auth->readSync(QStringLiteral("refresh_token")).toByteArray());
    QCOMPARE(stored, m_cloud->lastRefreshToken);
    const int requestsBefore = m_cloud->tokenRequests.size();

    std::unique_ptr<CloudManager> manager(startedManager(m_auth));
    QVERIFY(manager);
    QTRY_VERIFY_WITH_TIMEOUT(manager->isAuth(), 5000);
    QCOMPARE(m_cloud->tokenRequests.size(), requestsBefore + 1);
    const CloudSimulator::TokenRequest request = m_cloud->tokenRequests.last();
    // The token's issuer names the OpenID Connect server, which takes no API key.
    QCOMPARE(request.path, QStringLiteral("/sso/protocol/openid-connect/token"));
    QVERIFY(request.apiKey.isEmpty());
    const QList<QPair<QString, QString>> expected{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                                  {QStringLiteral("refresh_token"), stored},
                                                  {QStringLiteral("client_id"), QStringLiteral("zvx")}};
    QCOMPARE(request.fields, expected);
    m_secrets << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;
}

void TestCloudManager::signOutForgetsTheTokens()
{
    // Watched from the start: the sign-in may complete before initalized().
    std::unique_ptr<CloudManager> manager(new CloudManager(this, kAppId, m_auth));
    QSignalSpy authChanged(manager.get(), &CloudManager::authenticationStateChanged);
    QSignalSpy initalized(manager.get(), &CloudManager::initalized);
    manager->start();
    QVERIFY(initalized.wait(5000));
    QTRY_COMPARE_WITH_TIMEOUT(authChanged.size(), 1, 5000);
    QVERIFY(manager->isAuth());
    m_secrets << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;

    manager->signOut();
    QVERIFY(!manager->isAuth());
    QVERIFY(manager->accessToken().isEmpty());
    QVERIFY(manager->refreshToken().isEmpty());
    QCOMPARE(authChanged.size(), 2);
    QCOMPARE(authChanged.last().first().toBool(), false);
    QTRY_VERIFY_WITH_TIMEOUT(m_auth->readSync(QStringLiteral("refresh_token")).toByteArray().isEmpty(), 5000);

    // The next start finds the empty token: no refresh, still ready.
    const int requestsBefore = m_cloud->tokenRequests.size();
    std::unique_ptr<CloudManager> next(startedManager(m_auth));
    QVERIFY(next);
    QTest::qWait(200);
    QCOMPARE(m_cloud->tokenRequests.size(), requestsBefore);
    QVERIFY(!next->isAuth());
}

void TestCloudManager::signOutDropsTheUserInformationOnItsWay()
{
    std::unique_ptr<CloudManager> manager(startedManager(nullptr));
    QVERIFY(manager);
    m_cloud->holdUserAnswers = true;
    const auto restore = qScopeGuard([this] {
        m_cloud->holdUserAnswers = false;
        m_cloud->releaseUserAnswers();
    });
    const QString code = QStringLiteral("code-user-held");
    m_cloud->issueCode(code, CloudSimulator::challengeFor(kVerifier), kRedirect);
    manager->exchangeAuthorizationCode(kVerifier, code, kRedirect);
    QTRY_COMPARE_WITH_TIMEOUT(m_cloud->heldUserAnswers(), 1, 5000);
    m_secrets << code << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;

    // Signed out while "/user" is on its way; then the answer comes.
    manager->signOut();
    QVERIFY(!manager->isAuth());
    QSignalSpy authChanged(manager.get(), &CloudManager::authenticationStateChanged);
    QSignalSpy connectionChanged(manager.get(), &CloudManager::connectionChanged);
    QCOMPARE(m_cloud->releaseUserAnswers(), 1);
    const QString dropped = QStringLiteral("Dropped the user information asked for by an ended sign-in.");
    QTRY_VERIFY_WITH_TIMEOUT(logContains(dropped) || !authChanged.isEmpty(), 5000);
    QCOMPARE(authChanged.size(), 0);
    QCOMPARE(connectionChanged.size(), 0);
}

void TestCloudManager::startUpReadLosesToANewerSignInOrSignOut_data()
{
    QTest::addColumn<bool>("exchange");  // else a sign-out
    QTest::addColumn<QString>("heldRead"); // the read under way when it comes
    QTest::addColumn<bool>("answeredLate"); // the exchange's answer comes after the reads

    QTest::newRow("code exchange while the token is read") << true << QStringLiteral("refresh_token") << false;
    QTest::newRow("code exchange while the organisation is read, answered later")
        << true << QStringLiteral("connected_org") << true;
    QTest::newRow("sign-out while the token is read") << false << QStringLiteral("refresh_token") << false;
    QTest::newRow("sign-out while the organisation is read") << false << QStringLiteral("connected_org") << false;
}

void TestCloudManager::startUpReadLosesToANewerSignInOrSignOut()
{
    QFETCH(bool, exchange);
    QFETCH(QString, heldRead);
    QFETCH(bool, answeredLate);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));

    // The old account's sign-in in the store; its issuer would refresh it.
    const QString old = CloudSimulator::makeToken({{QStringLiteral("iss"), m_cloud->baseUrl() + QStringLiteral("/sso")},
                                                   {QStringLiteral("sub"), QStringLiteral("old-account")},
                                                   {QStringLiteral("jti"), QStringLiteral("old-") + tag}});
    m_cloud->acceptedRefreshTokens.insert(old);
    m_auth->write(QStringLiteral("refresh_token"), old.toUtf8(), this, {});
    m_auth->write(QStringLiteral("connected_org"), QStringLiteral("org-old"), this, {});
    QTRY_COMPARE_WITH_TIMEOUT(m_auth->readSync(QStringLiteral("refresh_token")).toByteArray(), old.toUtf8(), 5000);
    m_secrets << old;

    HeldReadStore store(m_auth);
    const QString notUsed =
        QStringLiteral("The stored refresh token is not used: a newer sign-in or sign-out came first.");
    const int notUsedBefore = int(TestSupport::readTextFile(Logger::currentFilePath()).count(notUsed));
    const int requestsBefore = int(m_cloud->tokenRequests.size());
    const auto restore = qScopeGuard([this] {
        m_cloud->holdTokenAnswers = false;
        while (!m_cloud->heldTokenRequests().isEmpty())
            m_cloud->releaseTokenAnswer();
    });
    CloudManager manager(nullptr, kAppId, &store);
    QSignalSpy initalized(&manager, &CloudManager::initalized);
    manager.start();
    QTRY_VERIFY_WITH_TIMEOUT(!store.heldKeys().isEmpty(), 5000);
    if (heldRead == QLatin1String("connected_org")) {
        QCOMPARE(store.heldKeys(), QStringList{QStringLiteral("refresh_token")});
        QVERIFY(store.release());
    }
    QTRY_COMPARE_WITH_TIMEOUT(store.heldKeys(), QStringList{heldRead}, 5000);

    // The newer sign-in or sign-out comes before the store has answered.
    QString code;
    if (exchange) {
        code = QStringLiteral("code-meanwhile-") + tag;
        m_cloud->issueCode(code, CloudSimulator::challengeFor(kVerifier), kRedirect);
        m_cloud->holdTokenAnswers = answeredLate;
        manager.exchangeAuthorizationCode(kVerifier, code, kRedirect);
        m_secrets << code;
        if (answeredLate)
            QTRY_COMPARE_WITH_TIMEOUT(m_cloud->heldTokenRequests().size(), 1, 5000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(manager.isAuth(), 5000);
    } else {
        manager.signOut();
    }

    store.hold = false;
    while (store.release()) {
    }
    QTRY_COMPARE_WITH_TIMEOUT(initalized.size(), 1, 5000);
    if (answeredLate) {
        m_cloud->holdTokenAnswers = false;
        QVERIFY(m_cloud->releaseTokenAnswer());
        QTRY_VERIFY_WITH_TIMEOUT(manager.isAuth(), 5000);
    }
    // A refresh would have been sent at once; it had time to arrive.
    QTest::qWait(300);

    // The old token never went to the issuer, nor into the store again.
    for (const auto &request : m_cloud->tokenRequests.mid(requestsBefore)) {
        QCOMPARE(request.field(QStringLiteral("grant_type")), QStringLiteral("authorization_code"));
        QVERIFY(request.field(QStringLiteral("refresh_token")) != old);
    }
    QCOMPARE(int(m_cloud->tokenRequests.size()), requestsBefore + (exchange ? 1 : 0));
    for (const auto &write : std::as_const(store.writes)) {
        if (write.first == QLatin1String("refresh_token"))
            QVERIFY2(write.second.toByteArray() != old.toUtf8(), "the old account's token was stored again");
    }
    // The newer one holds, in memory and in the store.
    const QString kept = exchange ? m_cloud->lastRefreshToken : QString();
    QCOMPARE(manager.refreshToken().token(), kept);
    QCOMPARE(manager.isAuth(), exchange);
    QTRY_COMPARE_WITH_TIMEOUT(m_auth->readSync(QStringLiteral("refresh_token")).toByteArray(), kept.toUtf8(), 5000);
    if (exchange)
        m_secrets << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;
    QCOMPARE(int(TestSupport::readTextFile(Logger::currentFilePath()).count(notUsed)), notUsedBefore + 1);
}

void TestCloudManager::anOrganisationThatCannotBeReadIsUnknownNotNone_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("readAgain");
    // The read again finds no organisation stored (the store's answer for a
    // key it does not hold): none, known.
    QTest::addColumn<bool>("thenNone");
    QTest::newRow("a cause that goes away") << int(StorageProvider::Locked) << true << false;
    QTest::newRow("a time-out") << int(StorageProvider::TimedOut) << true << false;
    QTest::newRow("a final cause") << int(StorageProvider::Failed) << false << false;
    QTest::newRow("a cause that goes away, then none stored") << int(StorageProvider::Locked) << true << true;
}

// The organisation of the stored sign-in cannot be read at a start: it is
// unknown, not none. A cause that goes away has it read again; either way a
// connection to another organisation is seen as the change it is (so the
// devices become things of the new one). One read again and found to be
// none is known: a connection is no change (no device registers anew).
void TestCloudManager::anOrganisationThatCannotBeReadIsUnknownNotNone()
{
    QFETCH(int, code);
    QFETCH(bool, readAgain);
    QFETCH(bool, thenNone);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const QString old = CloudSimulator::makeToken({{QStringLiteral("iss"), m_cloud->baseUrl() + QStringLiteral("/sso")},
                                                   {QStringLiteral("sub"), QStringLiteral("unread-org")},
                                                   {QStringLiteral("jti"), QStringLiteral("unread-") + tag}});
    m_cloud->acceptedRefreshTokens.insert(old);
    m_auth->write(QStringLiteral("refresh_token"), old.toUtf8(), this, {});
    m_auth->write(QStringLiteral("connected_org"), QStringLiteral("org-before"), this, {});
    QTRY_COMPARE_WITH_TIMEOUT(m_auth->readSync(QStringLiteral("connected_org")).toByteArray(), QByteArray("org-before"),
                              5000);
    m_secrets << old;
    QCOMPARE(m_cloud->user.value(QStringLiteral("rorg")).toString(), QStringLiteral("org-1"));

    HeldReadStore store(m_auth);
    store.hold = false;
    store.refusals.insert(QStringLiteral("connected_org"),
                          thenNone ? QList<int>{code, int(KvEngine::NotFound)} : QList<int>{code});
    // The refresh is answered once the store has been asked what it may tell.
    m_cloud->holdTokenAnswers = true;
    const auto restore = qScopeGuard([this] {
        m_cloud->holdTokenAnswers = false;
        while (!m_cloud->heldTokenRequests().isEmpty())
            m_cloud->releaseTokenAnswer();
    });
    CloudManager manager(nullptr, kAppId, &store);
    QSignalSpy established(&manager, &CloudManager::establishedConnection);
    manager.start();
    QTRY_COMPARE_WITH_TIMEOUT(m_cloud->heldTokenRequests().size(), 1, 5000);
    const auto orgReads = [&store] { return int(store.reads.count(QStringLiteral("connected_org"))); };
    if (readAgain) {
        QTRY_COMPARE_WITH_TIMEOUT(orgReads(), 2, 5000);
    } else {
        // Past several of the retry pauses (100 ms): no read comes.
        QTest::qWait(500);
        QCOMPARE(orgReads(), 1);
    }
    m_cloud->holdTokenAnswers = false;
    QVERIFY(m_cloud->releaseTokenAnswer());
    QTRY_COMPARE_WITH_TIMEOUT(established.size(), 1, 10000);
    QCOMPARE(established.first().at(0).toBool(), !thenNone);
    // The organisation the connection told is stored, and no read follows.
    QTRY_COMPARE_WITH_TIMEOUT(m_auth->readSync(QStringLiteral("connected_org")).toByteArray(), QByteArray("org-1"), 5000);
    const int readsThen = orgReads();
    QTest::qWait(300);
    QCOMPARE(orgReads(), readsThen);
    m_secrets << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;
    manager.signOut();
}

void TestCloudManager::noSecretInTheLog()
{
    QVERIFY(!m_secrets.isEmpty());
    m_secrets << QString::fromLatin1(CloudSimulator::ApiKey);
    const QString log = TestSupport::readTextFile(Logger::currentFilePath());
    // The log was written: the exchange and the refresh are in it.
    QVERIFY(log.contains(QStringLiteral("Requesting access token query data:")));
    QVERIFY(log.contains(QStringLiteral("grant_type=authorization_code")));
    for (const QString &secret : std::as_const(m_secrets)) {
        QVERIFY2(!log.contains(secret), qPrintable(JsonWebToken::fingerprint(secret)));
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(secret));
        QVERIFY2(!log.contains(encoded), qPrintable(JsonWebToken::fingerprint(secret)));
    }
    // Nor the claims of a token: the simulator's tokens all carry "jti".
    QVERIFY2(!log.contains(QLatin1String("\"jti\"")), "a token's claims are in the log");
}

void TestCloudManager::cleanupTestCase()
{
    QLoggingCategory::setFilterRules(QString());
}

QTEST_GUILESS_MAIN(TestCloudManager)
#include "tst_cloudmanager.moc"
