// The road of a remote configuration change through the running connector,
// inside a network namespace of its own: sign-in at the OpenID Connect server
// ("oidc-provider") through the connector's "/", a simulated Pavex device
// discovered and registered as a thing, then configuration requests on the
// realtime socket of the cloud simulator, carried to the device by Pavex
// apply datagrams and answered with the request's outcome.
#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "notifierclient.h"
#include "oidcpeer.h"
#include "pavexsimprocess.h"
#include "realtimesimulator.h"
#include "remoteconfigcloud.h"
#include "testsupport.h"
#include "zvxnotice.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>

#include <memory>

namespace {
const int kHttpPort = 50441;
const QString kMac = QStringLiteral("02:00:00:00:18:01");
const QString kSerial = QStringLiteral("SNREMOTE18");
const QString kCloudId = QStringLiteral("thing-SNREMOTE18");
const QString kLocation = QStringLiteral("settings.network.location");
// The connector waits this long (ms) for the device to show applied settings.
const QString kConfirmTimeout = QStringLiteral("2500");
} // namespace

class TestRemoteConfigRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void appliedLocationIsConfirmed();
    void unknownItemIsRefusedWithoutDatagram();
    void ignoredApplyEndsInConfirmError();

private:
    bool startSim(const QString &mode);
    void signIn();
    void request(const QString &transactionId, const QString &name, const QVariant &value);
    // The outcome states the cloud was sent for a transaction of the thing.
    QStringList outcomes(const QString &transactionId) const;
    bool received(const QString &operation, const QString &variable, const QString &value) const;

    std::unique_ptr<CloudSimulator> m_cloud;
    std::unique_ptr<OidcPeer> m_oidc;
    std::unique_ptr<ConnectorProcess> m_connector;
    std::unique_ptr<PavexSimProcess> m_sim;
    QNetworkAccessManager m_nam;
};

void TestRemoteConfigRoad::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    if (!OidcPeer::available())
        QSKIP("npm peers not installed");

    const QString redirectUri = QStringLiteral("http://127.0.0.1:%1").arg(kHttpPort);
    m_oidc = std::make_unique<OidcPeer>();
    QVERIFY(m_oidc->start({redirectUri}));
    m_cloud = RemoteConfigCloud::acceptingCloud();
    QVERIFY(m_cloud);
    m_cloud->userAcceptsForeignTokens = true;
    qputenv("ZVXAUTH", m_oidc->tokenUrl().toUtf8());

    QVERIFY(startSim(QStringLiteral("normal")));
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment(RemoteConfigCloud::signInEnvironment(kHttpPort));
    m_connector->setEnvironment({
        {"ZVX_DISABLE_PAVEX_TIMEMULTIPLEXING", QString()},
        {"ZVXPAVEXDETECTIONINTERVALMIN", QStringLiteral("1")},
        {"ZVXPAVEXDETECTIONINTERVALMAX", QStringLiteral("2")},
        {"ZVXPAVEXCONFIRMTIMEOUT", kConfirmTimeout},
        {"ZVXCOLLECTTIMEOUT", QStringLiteral("1000")},
        {"ZVXCOLLECTJITTER", QStringLiteral("0")},
    });
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QVERIFY(ConnectorProcess::waitForHttpServer(kHttpPort));
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("CloudManager is ready")), TestProcess::WaitMs));

    signIn();
    if (QTest::currentTestFailed())
        return;

    // Discovered, registered, its meta and first data written, and
    // listening for its configuration requests.
    QTRY_VERIFY_WITH_TIMEOUT(received(QStringLiteral("register"), QStringLiteral("serialnum"), kSerial), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(RemoteConfigCloud::thingIsListening(*m_cloud, kCloudId), 60000);
}

void TestRemoteConfigRoad::cleanupTestCase()
{
    RemoteConfigCloud::finishRoad(m_connector.get(), m_cloud.get());
}

bool TestRemoteConfigRoad::startSim(const QString &mode)
{
    m_sim = std::make_unique<PavexSimProcess>();
    return m_sim->start({QStringLiteral("--mac"), kMac, QStringLiteral("--sn"), kSerial, QStringLiteral("--ref"),
                         QStringLiteral("REF100"), QStringLiteral("--name"), QStringLiteral("Remote Sim"),
                         QStringLiteral("--mode"), mode});
}

void TestRemoteConfigRoad::signIn()
{
    // The notifier's part: announce the login sequence, then the browser's:
    // log in and come back to the connector's "/".
    NotifierClient notifier(m_connector->socketPath(QStringLiteral("ZorvexConnector")));
    QVERIFY(notifier.isConnected());
    const QString state = QStringLiteral("state-remote18");
    const QString verifier = QStringLiteral("Road_verifier_0123456789abcdefghijklmnopqrstuvwxyz");
    QVERIFY(notifier.announceSignIn(state, verifier));
    const QUrl back = m_oidc->login(m_oidc->authorizeUrl(state, OidcPeer::challengeFor(verifier),
                                                         QStringLiteral("http://127.0.0.1:%1").arg(kHttpPort)));
    QVERIFY2(back.isValid(), qPrintable(m_oidc->lastError()));
    QCOMPARE(back.port(), kHttpPort);
    const QString problem = RemoteConfigCloud::browserReturns(m_nam, back, notifier);
    if (!problem.isEmpty())
        qWarning().noquote() << m_connector->logText().right(6000);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestRemoteConfigRoad::request(const QString &transactionId, const QString &name, const QVariant &value)
{
    QCOMPARE(m_cloud->realtime()->publish(QStringLiteral("onConfigurationChange"),
                                          RemoteConfigCloud::change(transactionId, name, value),
                                          {{QStringLiteral("cloudid"), kCloudId}}),
             1);
}

QStringList TestRemoteConfigRoad::outcomes(const QString &transactionId) const
{
    return RemoteConfigCloud::outcomes(*m_cloud, kCloudId, transactionId);
}

bool TestRemoteConfigRoad::received(const QString &operation, const QString &variable, const QString &value) const
{
    return RemoteConfigCloud::received(*m_cloud, operation, variable, value);
}

void TestRemoteConfigRoad::appliedLocationIsConfirmed()
{
    // Delivered twice in a row: the second is a duplicate (or, once the
    // first is in the device, the same request again) and changes nothing.
    request(QStringLiteral("t-1"), kLocation, QStringLiteral("Room 7"));
    request(QStringLiteral("t-1"), kLocation, QStringLiteral("Room 7"));
    // The apply datagram goes out (reported as sent to the device), then the
    // device's answer shows the new value (reported as confirmed).
    QVERIFY(m_sim->waitFor(QStringLiteral("APPLIED"), 15000));
    QCOMPARE(m_sim->requests(QStringLiteral("A")), QStringList(QStringLiteral("A ") + kMac + QStringLiteral(" location=Room 7")));
    QTRY_COMPARE_WITH_TIMEOUT(outcomes(QStringLiteral("t-1")), (QStringList{QStringLiteral("SEND_TO_DEVICE_OK"), QStringLiteral("CONFIRM_SUCCESS")}), 15000);
    const QStringList gets = m_sim->requests(QStringLiteral("G"));
    QVERIFY(!gets.isEmpty());
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("Network configuration confirmed by device")),
                                    TestProcess::WaitMs));
    QVERIFY(m_connector->waitForLog(
        QRegularExpression(QStringLiteral("This is a dupe, it will be ignored|t-1  and new request  t-1  are identical")),
        TestProcess::WaitMs));
    // A resend after the end: nothing to do.
    request(QStringLiteral("t-1"), kLocation, QStringLiteral("Room 7"));
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("t-1  and new request  t-1  are identical")), TestProcess::WaitMs));
    // Applied and reported once.
    QTest::qWait(1500);
    QCOMPARE(m_sim->requests(QStringLiteral("A")).size(), 1);
    QCOMPARE(outcomes(QStringLiteral("t-1")), (QStringList{QStringLiteral("SEND_TO_DEVICE_OK"), QStringLiteral("CONFIRM_SUCCESS")}));
}

void TestRemoteConfigRoad::unknownItemIsRefusedWithoutDatagram()
{
    const int appliesBefore = m_sim->requests(QStringLiteral("A")).size();
    request(QStringLiteral("t-2"), QStringLiteral("settings.network.hostname"), QStringLiteral("evil"));
    QTRY_COMPARE_WITH_TIMEOUT(outcomes(QStringLiteral("t-2")), QStringList(QStringLiteral("SEND_TO_DEVICE_ERROR")), 15000);
    QVERIFY(m_connector->waitForLog(
        QRegularExpression(QStringLiteral("request t-2 names items the device .* does not have \\(settings\\.network\\.hostname\\)")),
        TestProcess::WaitMs));
    QTest::qWait(1500);
    QCOMPARE(m_sim->requests(QStringLiteral("A")).size(), appliesBefore);
    QCOMPARE(outcomes(QStringLiteral("t-2")), QStringList(QStringLiteral("SEND_TO_DEVICE_ERROR")));
}

void TestRemoteConfigRoad::ignoredApplyEndsInConfirmError()
{
    // The same device, now one that takes no apply request.
    m_sim.reset();
    QVERIFY(startSim(QStringLiteral("ignore-apply")));
    request(QStringLiteral("t-3"), kLocation, QStringLiteral("Room 8"));
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->requests(QStringLiteral("A")).contains(QStringLiteral("A ") + kMac
                                                                            + QStringLiteral(" location=Room 8")),
                             15000);
    QTRY_COMPARE_WITH_TIMEOUT(outcomes(QStringLiteral("t-3")), QStringList(QStringLiteral("SEND_TO_DEVICE_OK")), 15000);
    // A newer request while t-3 waits for the device: t-3 has had its answer
    // (sent to the device) and gets no other.
    request(QStringLiteral("t-4"), kLocation, QStringLiteral("Room 9"));
    // t-4 goes out once the device has let t-3's confirmation time run out,
    // and ends the same way.
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->requests(QStringLiteral("A")).contains(QStringLiteral("A ") + kMac
                                                                            + QStringLiteral(" location=Room 9")),
                             20000);
    const QStringList sentThenNotConfirmed{QStringLiteral("SEND_TO_DEVICE_OK"), QStringLiteral("CONFIRM_ERROR")};
    QTRY_COMPARE_WITH_TIMEOUT(outcomes(QStringLiteral("t-4")), sentThenNotConfirmed, 20000);
    QTest::qWait(1500);
    QCOMPARE(outcomes(QStringLiteral("t-3")), QStringList(QStringLiteral("SEND_TO_DEVICE_OK")));
    QCOMPARE(outcomes(QStringLiteral("t-4")), sentThenNotConfirmed);
}

QTEST_MAIN(TestRemoteConfigRoad)
#include "tst_remoteconfigroad.moc"
