// The road of a Modbus device through the running connector, inside a
// network namespace of its own: Pavex discovery reports a device whose
// address hosts the Modbus device simulator; the connector reads and maps its
// properties, shows its alarm state, and reconnects after the device was gone.
#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "modbussimprocess.h"
#include "pavexsimprocess.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

#include <memory>

namespace {
const int kHttpPort = 50437;
const QString kDeviceAddress = QStringLiteral("192.0.2.2");
const QString kModbusPort = QStringLiteral("1502");
const QString kSerial = QStringLiteral("MB000042");
} // namespace

class TestModbusRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void deviceIsReadAndMapped();
    void alarmStatesAndReconnects();

private:
    QVariant deviceValue(const QString &path);
    bool waitForValue(const QString &path, const QVariant &expected, int timeoutMs);

    std::unique_ptr<CloudSimulator> m_cloud;
    std::unique_ptr<ConnectorProcess> m_connector;
    PavexSimProcess m_pavex;
    ModbusSimProcess m_modbus{kDeviceAddress, kModbusPort, kSerial};
    QNetworkAccessManager m_http;
};

void TestModbusRoad::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    m_cloud = std::make_unique<CloudSimulator>();
    QVERIFY(m_cloud->listen() > 0);
    m_cloud->exportEnvironment();
    QVERIFY(m_modbus.start());
    QVERIFY(m_pavex.start({QStringLiteral("--address"), kDeviceAddress, QStringLiteral("--mac"),
                           QStringLiteral("02:00:00:00:00:42"), QStringLiteral("--sn"), kSerial,
                           QStringLiteral("--ref"), QStringLiteral("MB-100"), QStringLiteral("--name"),
                           QStringLiteral("Modbus Sim")}));
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment({
        {"ZVXHTTPPORT", QString::number(kHttpPort)},
        {"ZVXMODBUSPORT", kModbusPort},
        {"ZVXMODBUSRECONNECTDELAY", QStringLiteral("300")},
        {"ZVXMODBUSMUTEXTIMEOUT", QStringLiteral("0")},
        {"ZVXPAVEXDETECTIONINTERVALMIN", QStringLiteral("1")},
        {"ZVXPAVEXDETECTIONINTERVALMAX", QStringLiteral("2")},
    });
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QVERIFY(ConnectorProcess::waitForHttpServer(kHttpPort));
}

void TestModbusRoad::cleanupTestCase()
{
    if (m_connector) {
        m_connector->signal(SIGTERM);
        QVERIFY(m_connector->waitForExit(TestProcess::WaitMs));
        QVERIFY(m_connector->exitedCleanly());
    }
}

QVariant TestModbusRoad::deviceValue(const QString &path)
{
    // Asked without blocking: the cloud simulator answers from this event loop.
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/serial/%2?value=%3")
                                     .arg(kHttpPort)
                                     .arg(kSerial, path)));
    std::unique_ptr<QNetworkReply> reply(m_http.get(request));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000) || reply->error() != QNetworkReply::NoError)
        return {};
    return QJsonDocument::fromJson(reply->readAll()).object().value(path).toVariant();
}

bool TestModbusRoad::waitForValue(const QString &path, const QVariant &expected, int timeoutMs)
{
    QVariant last;
    const bool reached = QTest::qWaitFor(
        [&] {
            last = deviceValue(path);
            if (last == expected)
                return true;
            QTest::qWait(200);
            return false;
        },
        timeoutMs);
    if (!reached)
        qWarning() << path << "is" << last << "instead of" << expected;
    return reached;
}

void TestModbusRoad::deviceIsReadAndMapped()
{
    // Found by Pavex, connected by its Modbus connector, every property mapped.
    QVERIFY(waitForValue(QStringLiteral("properties.Temp_Mode"), 1, 60000));
    QCOMPARE(deviceValue(QStringLiteral("properties.PCB_SN")).toString(), kSerial);
    QCOMPARE(deviceValue(QStringLiteral("properties.IP_Address")).toString(), QStringLiteral("192.168.1.10"));
    QVERIFY(waitForValue(QStringLiteral("info.deviceState"), QStringLiteral("Green"), 10000));
    QVERIFY(waitForValue(QStringLiteral("dashboard.connector.isConnected"), true, 10000));
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("ModbusWorker - 192\\.0\\.2\\.2\\(MB000042\\)")),
                                    TestProcess::WaitMs));
}

void TestModbusRoad::alarmStatesAndReconnects()
{
    // The device goes away: Gray and disconnected. It returns with another
    // firmware version and an alarm: the connector reconnects, reads it anew
    // and shows the alarm; then a warning the same way.
    const std::pair<int, const char *> returns[] = {{3, "Red"}, {4, "Yellow"}, {0, "Green"}};
    int version = 8;
    for (const auto &[alarm, state] : returns) {
        m_modbus.stop();
        QVERIFY(waitForValue(QStringLiteral("info.deviceState"), QStringLiteral("Gray"), 40000));
        QVERIFY(waitForValue(QStringLiteral("dashboard.connector.isConnected"), false, 10000));
        // Its new state is set before it listens: the connector retries
        // quickly and may well be its first client, which must not find the
        // factory values of a device that never was.
        QVERIFY(m_modbus.start({QStringLiteral("value 3 %1").arg(version++), QStringLiteral("value 10 %1").arg(alarm)}));
        // Generous: a loaded machine under the sanitizers has taken over 30 s.
        QVERIFY(waitForValue(QStringLiteral("properties.Alarm"), alarm, 90000));
        QVERIFY(waitForValue(QStringLiteral("info.deviceState"), QString::fromLatin1(state), 10000));
        QVERIFY(waitForValue(QStringLiteral("dashboard.connector.isConnected"), true, 10000));
    }
}

QTEST_GUILESS_MAIN(TestModbusRoad)
#include "tst_modbusroad.moc"
