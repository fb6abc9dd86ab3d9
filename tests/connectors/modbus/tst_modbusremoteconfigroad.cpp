// The road of a remote configuration change to a Modbus device through the
// running connector, inside a network namespace of its own: sign-in through
// the notifier's socket and the browser's return to "/", the Modbus device
// (announced by Pavex at the Modbus simulator's address) registered as a
// thing, then configuration requests on the realtime socket of the cloud
// simulator, written to the device over Modbus, read back, and answered with
// their outcome.
#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "modbussimprocess.h"
#include "pavexsimprocess.h"
#include "realtimesimulator.h"
#include "remoteconfigcloud.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

#include <memory>

namespace {
const int kHttpPort = 50445;
const QString kDeviceAddress = QStringLiteral("192.0.2.2");
// Given to the simulator and, as ZVXMODBUSPORT, to the connector; both have to use the same port.
const QString kModbusPort = QStringLiteral("1502");
const QString kSerial = QStringLiteral("MB000043");
const QString kCloudId = QStringLiteral("thing-MB000043");
// The order counts, as the lists are compared whole: the write is reported first, the result of
// reading back second.
const QStringList kSentAndConfirmed{QStringLiteral("SEND_TO_DEVICE_OK"), QStringLiteral("CONFIRM_SUCCESS")};
} // namespace

// Cloud, connector and both device simulators are started once and shared by all tests, so a value
// written to the device stays there for the tests that follow.
class TestModbusRemoteConfigRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void setPointsAreWrittenAndConfirmed_data();
    void setPointsAreWrittenAndConfirmed();
    void refusedValueEndsInConfirmError();

private:
    void request(const QString &transactionId, const QString &name, const QVariant &value);
    QStringList outcomes(const QString &transactionId) const;
    QVariant deviceValue(const QString &path);

    std::unique_ptr<CloudSimulator> m_cloud;
    std::unique_ptr<ConnectorProcess> m_connector;
    PavexSimProcess m_pavex;
    ModbusSimProcess m_modbus{kDeviceAddress, kModbusPort, kSerial};
    QNetworkAccessManager m_http;
};

void TestModbusRemoteConfigRoad::initTestCase()
{
    // A skip in initTestCase() leaves out all test functions, so none of them runs without the
    // connector.
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    m_cloud = RemoteConfigCloud::acceptingCloud();
    QVERIFY(m_cloud);

    // The Modbus simulator runs before Pavex announces its address, so the connector finds it
    // listening at the first attempt.
    QVERIFY(m_modbus.start());
    QVERIFY(m_pavex.start({QStringLiteral("--address"), kDeviceAddress, QStringLiteral("--mac"),
                           QStringLiteral("02:00:00:00:00:43"), QStringLiteral("--sn"), kSerial,
                           QStringLiteral("--ref"), QStringLiteral("MB-100"), QStringLiteral("--name"),
                           QStringLiteral("Modbus Sim")}));
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment(RemoteConfigCloud::signInEnvironment(kHttpPort));
    m_connector->setEnvironment({
        {"ZVXMODBUSPORT", kModbusPort},
        {"ZVXMODBUSMUTEXTIMEOUT", QStringLiteral("0")},
        {"ZVXPAVEXDETECTIONINTERVALMIN", QStringLiteral("1")},
        {"ZVXPAVEXDETECTIONINTERVALMAX", QStringLiteral("2")},
        {"ZVXCOLLECTTIMEOUT", QStringLiteral("1000")},
        {"ZVXCOLLECTJITTER", QStringLiteral("0")},
    });
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QVERIFY(ConnectorProcess::waitForHttpServer(kHttpPort));
    // The HTTP server answering is not enough for the sign-in; the log line shows that the cloud
    // side of the connector is up as well.
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("CloudManager is ready")), TestProcess::WaitMs));

    // signIn() returns a description of what went wrong, empty on success, which becomes the
    // failure message.
    const QString problem = RemoteConfigCloud::signIn(*m_cloud, *m_connector, kHttpPort, QStringLiteral("modbus-remote"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // Registered as a thing, listening for its configuration requests, and
    // its properties read over Modbus.
    QTRY_VERIFY_WITH_TIMEOUT(
        RemoteConfigCloud::received(*m_cloud, QStringLiteral("register"), QStringLiteral("serialnum"), kSerial), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(RemoteConfigCloud::thingIsListening(*m_cloud, kCloudId), 60000);
    // Each try asks the connector again over HTTP. Once the mode is 1, the whole way from the
    // device to the web interface works, and the tests have a known start value.
    QTRY_COMPARE_WITH_TIMEOUT(deviceValue(QStringLiteral("properties.Temp_Mode")), QVariant(1), 60000);
}

void TestModbusRemoteConfigRoad::cleanupTestCase()
{
    RemoteConfigCloud::finishRoad(m_connector.get(), m_cloud.get());
}

// A failed comparison returns from this helper only. The calling test goes on and then fails while
// waiting for the outcomes.
void TestModbusRemoteConfigRoad::request(const QString &transactionId, const QString &name, const QVariant &value)
{
    QCOMPARE(m_cloud->realtime()->publish(QStringLiteral("onConfigurationChange"),
                                          RemoteConfigCloud::change(transactionId, name, value),
                                          {{QStringLiteral("cloudid"), kCloudId}}),
             1);
}

QStringList TestModbusRemoteConfigRoad::outcomes(const QString &transactionId) const
{
    return RemoteConfigCloud::outcomes(*m_cloud, kCloudId, transactionId);
}

QVariant TestModbusRemoteConfigRoad::deviceValue(const QString &path)
{
    // Asked without blocking: the cloud simulator answers from this event loop.
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/serial/%2?value=%3")
                                     .arg(kHttpPort)
                                     .arg(kSerial, path)));
    std::unique_ptr<QNetworkReply> reply(m_http.get(request));
    // A timeout or an HTTP error gives an invalid QVariant. In the QTRY macros that counts as not
    // there yet, so a connector that does not know the device yet is simply asked again.
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000) || reply->error() != QNetworkReply::NoError)
        return {};
    // The answer uses the whole dotted path as one key, "properties.Temp_Mode" for example, so no
    // nested objects are walked.
    return QJsonDocument::fromJson(reply->readAll()).object().value(path).toVariant();
}

// Each row has a transaction id of its own. The cloud simulator lives on between rows, and
// outcomes() picks out those of one transaction.
void TestModbusRemoteConfigRoad::setPointsAreWrittenAndConfirmed_data()
{
    QTest::addColumn<QString>("transactionId");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("integer") << "t-mode" << "Temp_Mode" << QVariant(3);
    // 21.3 and the 0.1 of the next row have no exact binary form, so they test whether the value
    // read back still counts as equal to the one requested.
    QTest::newRow("decimal") << "t-high" << "Temp_SetH" << QVariant(21.3);
    QTest::newRow("one tenth") << "t-low" << "Temp_SetL" << QVariant(0.1);
}

void TestModbusRemoteConfigRoad::setPointsAreWrittenAndConfirmed()
{
    QFETCH(QString, transactionId);
    QFETCH(QString, property);
    QFETCH(QVariant, value);
    request(transactionId, QStringLiteral("properties.") + property, value);
    // Written (sent to the device), then read back equal (confirmed).
    QTRY_COMPARE_WITH_TIMEOUT(outcomes(transactionId), kSentAndConfirmed, 30000);
    const QVariant held = deviceValue(QStringLiteral("properties.") + property);
    // Compared as float, since the value may have been rounded to 32 bits on the way: 0.1f widened
    // to double is about 0.10000000149, not 0.1.
    QCOMPARE(held.toFloat(), value.toFloat());
    // One more second, then the same comparison, shows that no late or repeated outcome follows
    // the two expected ones.
    QTest::qWait(1000);
    QCOMPARE(outcomes(transactionId), kSentAndConfirmed);
}

// Nothing here switches the keeping off again, so a later test could not change the mode. Qt Test
// runs the functions in the order of their declaration, which puts this one last.
void TestModbusRemoteConfigRoad::refusedValueEndsInConfirmError()
{
    // The device answers the write but keeps its mode.
    const QVariant before = deviceValue(QStringLiteral("properties.Temp_Mode"));
    // The old mode has to be known and differ from 7, or finding it unchanged at the end would
    // prove nothing.
    QVERIFY(before.isValid() && before != QVariant(7));
    QVERIFY(m_modbus.command({QStringLiteral("keep 23 on")}));
    request(QStringLiteral("t-refused"), QStringLiteral("properties.Temp_Mode"), 7);
    // Sending succeeds because the device answers the write. Reading back then gives the old mode
    // instead of 7, which ends in the confirm error.
    const QStringList sentNotConfirmed{QStringLiteral("SEND_TO_DEVICE_OK"), QStringLiteral("CONFIRM_ERROR")};
    QTRY_COMPARE_WITH_TIMEOUT(outcomes(QStringLiteral("t-refused")), sentNotConfirmed, 30000);
    QCOMPARE(deviceValue(QStringLiteral("properties.Temp_Mode")), before);
    QTest::qWait(1000);
    QCOMPARE(outcomes(QStringLiteral("t-refused")), sentNotConfirmed);
}

QTEST_GUILESS_MAIN(TestModbusRemoteConfigRoad)
#include "tst_modbusremoteconfigroad.moc"
