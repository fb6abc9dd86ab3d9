#include "ax50simprocess.h"
#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "notifierclient.h"
#include "pavexsimprocess.h"
#include "testsupport.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {
const int HttpPort = 50419;
const QString Serial = QStringLiteral("AX50-ROAD-1");
const QString Reference = QStringLiteral("6120000001");
const QString DeviceAddress = QStringLiteral("192.0.2.2");
} // namespace

// The whole road of an Ardenix50: the Pavex simulator announces it at the
// address where the Ardenix50 simulator serves, the running connector gives
// it an Ardenix50 connector (and no Modbus connector), and the device's data
// route shows its information, alarm and reports.
class TestAX50Road : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void deviceDataReachesTheDeviceRoute();
    void noModbusConnector();
    void reportPdfsStoredOnceSignedIn();
    void cleanupTestCase();

private:
    QJsonObject deviceRoute(const QString &query = QString());

    std::unique_ptr<CloudSimulator> m_cloud;
    std::unique_ptr<ConnectorProcess> m_connector;
    AX50SimProcess m_ax50;
    PavexSimProcess m_pavex;
    QTcpServer m_modbusPort;
    int m_modbusConnections = 0;
    QTemporaryDir m_documents;
    QNetworkAccessManager m_http;
};

void TestAX50Road::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    m_http.setProxy(QNetworkProxy::NoProxy);
    // Whoever would speak Modbus to the device would knock here.
    QVERIFY(m_modbusPort.listen(QHostAddress(DeviceAddress), 502));
    connect(&m_modbusPort, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_modbusPort.nextPendingConnection()) {
            ++m_modbusConnections;
            socket->deleteLater();
        }
    });

    QVERIFY(m_ax50.start({"--address", DeviceAddress, "--sn", Serial, "--ref", Reference, "--cpu", "3.1.4",
                          "--alarm-signature", "0x0102", "--alarm-msg", "Door open", "--alarm-time",
                          "20240305143000", "--reports", "1-3", "--device-sn", Serial}));
    QVERIFY(m_pavex.start({"--address", DeviceAddress, "--sn", Serial, "--ref", Reference, "--name", "Ardenix50"}));

    m_cloud = std::make_unique<CloudSimulator>();
    QVERIFY(m_cloud->listen() > 0);
    m_cloud->exportEnvironment();
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment(QStringLiteral("ZVXHTTPPORT"), QString::number(HttpPort));
    m_connector->setEnvironment(QStringLiteral("ZVXAX50REPORTINTERVAL"), QStringLiteral("300"));
    // Discovery every second or two, not every 20 to 29 s.
    m_connector->setEnvironment(QStringLiteral("ZVXPAVEXDETECTIONINTERVALMIN"), QStringLiteral("1"));
    m_connector->setEnvironment(QStringLiteral("ZVXPAVEXDETECTIONINTERVALMAX"), QStringLiteral("2"));
    m_connector->setEnvironment(QStringLiteral("ZVXDOCUMENTSDIR"), m_documents.path());
    m_connector->setEnvironment(QStringLiteral("QT_LOGGING_RULES"),
                                QStringLiteral("zvxcon.connector.ax50*.debug=true;zvxcon.modbus*.debug=true"));
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QVERIFY(ConnectorProcess::waitForHttpServer(HttpPort));
}

void TestAX50Road::cleanupTestCase()
{
    if (m_connector) {
        m_connector->signal(SIGTERM);
        QVERIFY(m_connector->waitForExit());
    }
}

QJsonObject TestAX50Road::deviceRoute(const QString &query)
{
    QNetworkReply *reply = m_http.get(QNetworkRequest(
        QUrl(QStringLiteral("http://127.0.0.1:%1/serial/%2%3").arg(HttpPort).arg(Serial, query))));
    (void)QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000);
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError)
        return {};
    return QJsonDocument::fromJson(reply->readAll()).object();
}

void TestAX50Road::deviceDataReachesTheDeviceRoute()
{
    // Pavex discovery creates the device; its Ardenix50 connector fills it.
    QJsonObject info;
    QTRY_COMPARE_WITH_TIMEOUT((info = deviceRoute(QStringLiteral("?value=info.cpuversion")))
                                  .value(QStringLiteral("info.cpuversion")).toString(),
                              QStringLiteral("3.1.4"), 30000);
    QCOMPARE(deviceRoute(QStringLiteral("?value=dashboard.connector.isConnected"))
                 .value(QStringLiteral("dashboard.connector.isConnected")).toVariant().toBool(), true);
    QCOMPARE(deviceRoute(QStringLiteral("?value=internal.pavex.ip")).value(QStringLiteral("internal.pavex.ip")).toString(),
             DeviceAddress);
    QVERIFY(!m_ax50.requests(QStringLiteral("/api/json/deviceinfo")).isEmpty());

    // The alarm and the newest of the three reports, fetched oldest first.
    QString tree;
    QTRY_VERIFY_WITH_TIMEOUT((tree = QString::fromUtf8(QJsonDocument(deviceRoute()).toJson(QJsonDocument::Compact)))
                                 .contains(QStringLiteral("\\\"lot\\\":3")), 30000);
    QVERIFY2(tree.contains(QStringLiteral("0x0102")) && tree.contains(QStringLiteral("Door open")), qPrintable(tree.left(4000)));
    // Each report was stored in turn; the saved range ends at the newest,
    // written once its row is in the table, which may come after the tree
    // shows it.
    QString config;
    QTRY_VERIFY2_WITH_TIMEOUT((config = QString::fromUtf8(QJsonDocument(deviceRoute(QStringLiteral("?config=deviceData")))
                                                               .toJson(QJsonDocument::Compact)))
                                  .contains(QStringLiteral("\"highestReportId\":3")),
                              qPrintable(config.left(4000)), 30000);
    QCOMPARE(m_ax50.requests(QStringLiteral("/api/json/report?")),
             (QStringList{"/api/json/report?id=1", "/api/json/report?id=2", "/api/json/report?id=3"}));
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("zvxcon.connector.ax50.worker.*meta tree created"))));
    // Not signed in: no report PDFs.
    QCOMPARE(m_ax50.requests(QStringLiteral("/api/json/reportpdf")), QStringList{});
}

void TestAX50Road::noModbusConnector()
{
    QTest::qWait(500);
    QCOMPARE(m_modbusConnections, 0);
    const QString log = m_connector->logText();
    QVERIFY(!log.contains(QStringLiteral("zvxcon.modbus")));
    // Repeated Pavex reports of the same address do not restart the connector:
    // the device information was written once.
    QCOMPARE(log.count(QStringLiteral("meta tree created")), 1);
}

void TestAX50Road::reportPdfsStoredOnceSignedIn()
{
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("CloudManager is ready")), TestProcess::WaitMs));
    // Sign in as the notifier and the browser would.
    NotifierClient notifier(m_connector->socketPath(QStringLiteral("ZorvexConnector")));
    QVERIFY(notifier.isConnected());
    const QString state = QStringLiteral("state-ax50");
    const QString verifier = QStringLiteral("Verifier_ax50_0123456789abcdefghijklmnopqrstuvwxyz");
    const QString code = QStringLiteral("code-ax50-1");
    QVERIFY(notifier.announceSignIn(state, verifier));
    m_cloud->issueCode(code, CloudSimulator::challengeFor(verifier), QStringLiteral("http://127.0.0.1:%1").arg(HttpPort));
    QNetworkRequest back(QUrl(QStringLiteral("http://127.0.0.1:%1/?code=%2&state=%3").arg(HttpPort).arg(code, state)));
    back.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = m_http.get(back);
    QVERIFY(QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 301);
    reply->deleteLater();
    const auto cloudState = notifier.askCloudState();
    QVERIFY(cloudState);
    QCOMPARE(cloudState->value(QStringLiteral("isAuth")).toBool(), true);

    // A new report on the device now comes with its PDF file.
    QVERIFY(m_ax50.set(QStringLiteral("reports"), QStringLiteral("1-4")));
    const QString pdf = QStringLiteral("Kalvo/%1/2024/03/000004-P1-03-05-2024.pdf").arg(Serial);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_documents.filePath(pdf)), 30000);
    // The simulator reports its requests on its own output, which may come
    // after the file it served.
    QTRY_COMPARE_WITH_TIMEOUT(m_ax50.requests(QStringLiteral("/api/json/reportpdf")),
                              QStringList{"/api/json/reportpdf?id=4"}, 10000);
}

QTEST_GUILESS_MAIN(TestAX50Road)
#include "tst_ax50road.moc"
