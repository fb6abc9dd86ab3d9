#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "notifierclient.h"
#include "realtimesimulator.h"
#include "systemhelper.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>

namespace {

const int HttpPort = 50431;
const QString CollectLine = QStringLiteral("Send parameter data for ");
const QString OwnThing = QStringLiteral("thing-own-device");

QString operationOf(const CloudSimulator::GraphQLRequest &request)
{
    static const QRegularExpression name(QStringLiteral("^mutation (\\w+)"));
    return name.match(request.query).captured(1);
}

} // namespace

// The road of the own device's data to the cloud through a real
// ZorvexConnector process, on a collect timer shortened by its environment:
// anonymously while signed out, then as the organisation's thing once
// signed in. Always inside a network namespace of its own.
class TestCloudRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void ownDeviceGoesAnonymouslyOnTheCollectTimer();
    void nothingGoesTwice();
    void signedInAfterASignIn();
    void signOutOutlastsARefreshOnItsWay();

private:
    // Signs in as the notifier and the browser do: the login sequence, then
    // the browser's redirect with the code. The code exchange follows.
    void signIn(NotifierClient &notifier, const QString &state, const QString &code);
    // The own device's writes of that operation, in the order they came.
    QList<CloudSimulator::GraphQLRequest> ownWrites(const QString &operation) const;
    int collectRounds(bool anonymous) const;

    std::unique_ptr<CloudSimulator> m_cloud;
    std::unique_ptr<ConnectorProcess> m_connector;
    QString m_machineId;
};

void TestCloudRoad::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    m_machineId = SystemHelper::machineId();
    QVERIFY(!m_machineId.isEmpty());
    m_cloud = std::make_unique<CloudSimulator>();
    QVERIFY(m_cloud->listen() > 0);
    m_cloud->exportEnvironment();
    // Every write is confirmed with the time it was sent with.
    // A registration makes the device the thing OwnThing.
    m_cloud->graphQlHandler = [](const CloudSimulator::GraphQLRequest &request, int *) -> QVariantMap {
        const QString operation = operationOf(request);
        if (operation == QLatin1String("register"))
            return {{QStringLiteral("data"),
                     QVariantMap{{QStringLiteral("registerThing"), QVariantMap{{QStringLiteral("id"), OwnThing}}}}}};
        if (operation == QLatin1String("meta"))
            return {{QStringLiteral("data"), QVariantMap{{QStringLiteral("meta"), QStringLiteral("{}")}}}};
        if (operation.isEmpty())
            return {{QStringLiteral("data"), QVariantMap()}};
        return {{QStringLiteral("data"),
                 QVariantMap{{operation, QVariantMap{{QStringLiteral("ts_mod_latest"), request.variables.value(QStringLiteral("ts_mod_latest"))},
                                                     {QStringLiteral("sn"), request.variables.value(QStringLiteral("sn"))}}}}}};
    };
    // The environment is taken over when the process object is made.
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment(QStringLiteral("ZVXHTTPPORT"), QString::number(HttpPort));
    m_connector->setEnvironment(QStringLiteral("ZVXCOLLECTTIMEOUT"), QStringLiteral("300"));
    m_connector->setEnvironment(QStringLiteral("ZVXCOLLECTJITTER"), QStringLiteral("0"));
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QVERIFY2(m_connector->waitForLog(QRegularExpression(QStringLiteral("CloudManager is ready")), TestProcess::WaitMs),
             qPrintable(m_connector->logText().right(4000)));
}

void TestCloudRoad::cleanupTestCase()
{
    if (!m_connector)
        return;
    m_connector->signal(SIGINT);
    QVERIFY(m_connector->waitForExit());
    QVERIFY2(m_connector->exitedCleanly(), m_connector->process().readAllStandardError().constData());
    QVERIFY2(m_cloud->invalidDocuments().isEmpty(), qPrintable(m_cloud->invalidDocuments().join('\n')));
}

QList<CloudSimulator::GraphQLRequest> TestCloudRoad::ownWrites(const QString &operation) const
{
    QList<CloudSimulator::GraphQLRequest> writes;
    for (const auto &request : std::as_const(m_cloud->graphQlRequests)) {
        if (operationOf(request) == operation
            && (request.variables.value(QStringLiteral("sn")).toString() == m_machineId
                || request.variables.value(QStringLiteral("serialnum")).toString() == m_machineId
                || request.variables.value(QStringLiteral("thingid")).toString() == OwnThing))
            writes << request;
    }
    return writes;
}

int TestCloudRoad::collectRounds(bool anonymous) const
{
    int rounds = 0;
    const QStringList lines = m_connector->logText().split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.contains(CollectLine) && line.contains(m_machineId)
            && line.contains(QLatin1String(";no authentication)")) == anonymous)
            ++rounds;
    }
    return rounds;
}

void TestCloudRoad::ownDeviceGoesAnonymouslyOnTheCollectTimer()
{
    // Signed out: the own device goes with the API key, keyed by its serial.
    QTRY_VERIFY_WITH_TIMEOUT(!ownWrites(QStringLiteral("addAnonParameters")).isEmpty(), 10000);
    const CloudSimulator::GraphQLRequest first = ownWrites(QStringLiteral("addAnonParameters")).first();
    QCOMPARE(first.apiKey, CloudSimulator::ApiKey);
    QVERIFY(first.authorization.isEmpty());
    QVERIFY(!first.variables.value(QStringLiteral("model")).toString().isEmpty());
    QVERIFY(!first.variables.value(QStringLiteral("parameters")).toList().isEmpty());

    // Reads come every 300 ms: the default interval would be seven minutes.
    const int rounds = collectRounds(true);
    QTRY_VERIFY_WITH_TIMEOUT(collectRounds(true) >= rounds + 4, 20000);
}

void TestCloudRoad::nothingGoesTwice()
{
    if (ownWrites(QStringLiteral("addAnonParameters")).isEmpty())
        QSKIP("needs the anonymous writes");
    // The confirmed times are stored in the device, so its later reads
    // carry only what changed since: no value goes twice with the same time.
    QSet<QString> seen;
    for (const auto &request : ownWrites(QStringLiteral("addAnonParameters"))) {
        for (const QVariant &entry : request.variables.value(QStringLiteral("parameters")).toList()) {
            const QVariantMap value = entry.toMap();
            const QString name = value.value(QStringLiteral("name")).toString();
            // "parameters" has no update time of its own: it goes in full.
            if (name.startsWith(QLatin1String("parameters.")))
                continue;
            const QString key = name + QLatin1Char('@') + value.value(QStringLiteral("tsmodvalue")).toString();
            QVERIFY2(!seen.contains(key), qPrintable(key));
            seen.insert(key);
        }
    }
}

void TestCloudRoad::signIn(NotifierClient &notifier, const QString &state, const QString &code)
{
    const QString verifier = QStringLiteral("Verifier_road_0123456789abcdefghijklmnopqrstuvwxyz");
    QVERIFY(notifier.announceSignIn(state, verifier));
    m_cloud->issueCode(code, CloudSimulator::challengeFor(verifier), QStringLiteral("http://127.0.0.1:%1").arg(HttpPort));
    QNetworkAccessManager http;
    QNetworkRequest back(QUrl(QStringLiteral("http://127.0.0.1:%1/?code=%2&state=%3").arg(HttpPort).arg(code, state)));
    back.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(http.get(back));
    QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 301);
}

void TestCloudRoad::signedInAfterASignIn()
{
    NotifierClient notifier(m_connector->socketPath(QStringLiteral("ZorvexConnector")));
    QVERIFY(notifier.isConnected());
    signIn(notifier, QStringLiteral("state-road"), QStringLiteral("code-road-1"));
    if (QTest::currentTestFailed())
        return;
    const auto cloudState = notifier.askCloudState();
    QVERIFY(cloudState);
    QCOMPARE(cloudState->value(QStringLiteral("isAuth")).toBool(), true);

    // Signed in, the device without cloud id is registered, not written
    // anonymously any more.
    QTRY_VERIFY_WITH_TIMEOUT(m_connector->logText().contains(QStringLiteral("Unregistered device: ")), 20000);
    const int anonymous = int(ownWrites(QStringLiteral("addAnonParameters")).size());
    QTRY_VERIFY_WITH_TIMEOUT(!ownWrites(QStringLiteral("register")).isEmpty(), 10000);
    const CloudSimulator::GraphQLRequest registration = ownWrites(QStringLiteral("register")).first();
    QCOMPARE(registration.authorization, m_cloud->lastAccessToken.toLatin1());

    // As the thing, on the collect timer, with the user's token: every value
    // of the info section again, as its first anonymous write had them.
    QTRY_VERIFY_WITH_TIMEOUT(!ownWrites(QStringLiteral("addInfo")).isEmpty(), 10000);
    const CloudSimulator::GraphQLRequest info = ownWrites(QStringLiteral("addInfo")).first();
    QCOMPARE(info.variables.value(QStringLiteral("thingid")).toString(), OwnThing);
    QCOMPARE(info.authorization, m_cloud->lastAccessToken.toLatin1());
    QVERIFY(info.apiKey.isEmpty());
    const auto names = [](const CloudSimulator::GraphQLRequest &request, const QString &section) {
        QStringList list;
        for (const QVariant &entry : request.variables.value(QStringLiteral("parameters")).toList()) {
            const QString name = entry.toMap().value(QStringLiteral("name")).toString();
            if (name.startsWith(section + QLatin1Char('.')))
                list << name;
        }
        return list;
    };
    QStringList anonymousInfo;
    for (const auto &request : ownWrites(QStringLiteral("addAnonParameters")))
        anonymousInfo += names(request, QStringLiteral("info"));
    anonymousInfo.removeDuplicates();
    anonymousInfo.sort();
    QVERIFY(!anonymousInfo.isEmpty());
    QCOMPARE(names(info, QStringLiteral("info")), anonymousInfo);
    const int rounds = collectRounds(false);
    QTRY_VERIFY_WITH_TIMEOUT(collectRounds(false) >= rounds + 3, 20000);
    QCOMPARE(int(ownWrites(QStringLiteral("addAnonParameters")).size()), anonymous);
}

void TestCloudRoad::signOutOutlastsARefreshOnItsWay()
{
    // Short-lived tokens bring the timer's refresh half a lifetime after the
    // sign-in; every token answer waits until the test lets it go.
    m_cloud->expiresIn = 8;
    m_cloud->holdTokenAnswers = true;
    const auto restore = qScopeGuard([this] {
        m_cloud->holdTokenAnswers = false;
        m_cloud->expiresIn = 3600;
        while (!m_cloud->heldTokenRequests().isEmpty())
            m_cloud->releaseTokenAnswer();
    });
    const auto grantOfHeld = [this] {
        return m_cloud->heldTokenRequests().value(0).field(QStringLiteral("grant_type"));
    };
    NotifierClient notifier(m_connector->socketPath(QStringLiteral("ZorvexConnector")));
    QVERIFY(notifier.isConnected());
    signIn(notifier, QStringLiteral("state-road-2"), QStringLiteral("code-road-2"));
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(grantOfHeld(), QStringLiteral("authorization_code"), 10000);
    QVERIFY(m_cloud->releaseTokenAnswer());
    const QString signedInAccess = m_cloud->lastAccessToken;
    const auto realtimeWith = [this](const QString &token) {
        return std::count_if(m_cloud->realtime()->handshakes.cbegin(), m_cloud->realtime()->handshakes.cend(),
                             [&token](const RealtimeSimulator::Handshake &handshake) {
                                 return handshake.header.value(QStringLiteral("Authorization")).toString() == token;
                             });
    };
    QTRY_VERIFY_WITH_TIMEOUT(realtimeWith(signedInAccess) > 0, 20000);

    // The timer's refresh is held; tokens are issued as a request comes, so
    // these are the ones its answer carries.
    QTRY_COMPARE_WITH_TIMEOUT(grantOfHeld(), QStringLiteral("refresh_token"), 20000);
    const QString lateAccess = m_cloud->lastAccessToken;
    const int userRequests = m_cloud->userRequests;

    // The user signs out meanwhile; then the answer comes.
    notifier.send(ZVXNotice(ZVXNotice::REQUEST_SIGNOUT));
    QTRY_VERIFY_WITH_TIMEOUT(notifier.askCloudState().value_or(QVariantMap()).value(QStringLiteral("isAuth"))
                                 == QVariant(false),
                             10000);
    m_cloud->releaseTokenAnswer();
    const bool dropped = m_connector->waitForLog(QRegularExpression(QStringLiteral("belongs to an ended sign-in")), TestProcess::WaitMs);
    const auto cloudState = notifier.askCloudState();
    QVERIFY(cloudState);
    QCOMPARE(cloudState->value(QStringLiteral("isAuth")).toBool(), false);
    QCOMPARE(cloudState->value(QStringLiteral("isRefreshTokenEmpty")).toBool(), true);
    QVERIFY2(dropped, qPrintable(m_connector->logText().right(4000)));
    QCOMPARE(m_cloud->userRequests, userRequests);
    QCOMPARE(realtimeWith(lateAccess), 0);

    // Nothing was stored for a restart to bring back.
    const auto readyLines = [this] { return m_connector->logText().count(QStringLiteral("CloudManager is ready")); };
    const auto ready = readyLines();
    const auto tokenRequests = m_cloud->tokenRequests.size();
    m_connector->signal(SIGINT);
    QVERIFY(m_connector->waitForExit());
    QVERIFY(m_connector->exitedCleanly());
    m_cloud->holdTokenAnswers = false;
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QTRY_VERIFY_WITH_TIMEOUT(readyLines() > ready, 20000);
    NotifierClient restarted(m_connector->socketPath(QStringLiteral("ZorvexConnector")));
    QVERIFY(restarted.isConnected());
    const auto restartedState = restarted.askCloudState();
    QVERIFY(restartedState);
    QCOMPARE(restartedState->value(QStringLiteral("isRefreshTokenEmpty")).toBool(), true);
    QCOMPARE(m_cloud->tokenRequests.size(), tokenRequests);
}

QTEST_GUILESS_MAIN(TestCloudRoad)
#include "tst_cloudroad.moc"
