#include "connectorprocess.h"
#include "lumosoftsender.h"
#include "testsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <memory>

namespace {

const int kPort = 50431;
const int kBulkSerials = 100;
const int kBulkFramesPerSerial = 10;

QByteArray softwareJson(const QString &serial, int images)
{
    return QStringLiteral(R"({"DataFormat":"Software","DataVersion":"1.0","DeviceInformation":{"SerialNumber":"%1",)"
                          R"("ProductName":"LumoSoft Station","ReferenceNumber":"5710100010","ScannedImagesCount":%2},)"
                          R"("DeviceStatistic":{"UpTimeHours":17,"FirmwareVersion":"4.2.1"},)"
                          R"("DeviceWarningsAndErrors":[{"Code":"-10001","Text":"Lid open"},{"Code":"0","Text":"Ready"}]})")
        .arg(serial)
        .arg(images)
        .toUtf8();
}

QByteArray lumoScanJson(const QString &serial)
{
    return QStringLiteral(R"({"DataFormat":"LumoScan","DataVersion":"1.0","ContainsMeta":true,"DeviceData":{)"
                          R"("Device":{"SerNo":{"value":"%1","properties":{}},"RefNo":{"value":"5710200010","properties":{}},)"
                          R"("Name":{"value":"LumoScan S","properties":{}},"SWVersion":{"value":"7.1","properties":{}}},)"
                          R"("Statistic":{"TotalImageCount":{"value":321,"properties":{"unit":"images"}},)"
                          R"("ImageCountS0":{"value":300,"properties":{}}},)"
                          R"("Messages":[{"Signature":"E7","Severity":"warn","Module":"Belt","Text":"worn"},)"
                          R"({"Signature":"E9","Severity":"err","Text":"Jam"}]}})")
        .arg(serial)
        .toUtf8();
}

QByteArray plateJson(const QString &hibc)
{
    return QStringLiteral(R"({"DataFormat":"LumoPlateScan","DataVersion":"1.0","ScanData":{"Plate":{)"
                          R"("HIBC":{"value":"%1","properties":{}},"info":{"scans":41}}}})")
        .arg(hibc)
        .toUtf8();
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QString text = QString::fromLatin1(status.readAll());
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(text);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

} // namespace

// Frames of the imaging software through the running connector's socket
// become devices whose data the loopback routes show.
class TestLumoSoftRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void framesCreateAndUpdateDevices();
    void plateScanReachesItsDevice();
    void manyFramesForManySerials();
    void cleanupTestCase();

private:
    bool send(const QList<QByteArray> &jsons);
    // The value at the dotted path of the device's value tree; invalid when
    // the device is unknown or the answer is no JSON.
    QJsonValue value(const QString &serial, const QString &path);
    int count(const QString &logText) const;

    std::unique_ptr<ConnectorProcess> m_connector;
};

void TestLumoSoftRoad::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment(QStringLiteral("ZVXHTTPPORT"), QString::number(kPort));
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QVERIFY(m_connector->waitForLog(
        QRegularExpression(QStringLiteral("Start listening for LumoSoft data via LocalLumoSoftConnection \\(zvxconnector\\)")),
        20000));
    QTRY_VERIFY_WITH_TIMEOUT(ConnectorProcess::httpServerListening(kPort), 5000);
}

void TestLumoSoftRoad::cleanupTestCase()
{
    if (!m_connector)
        return;
    m_connector->signal(SIGTERM);
    QVERIFY(m_connector->waitForExit(20000));
    QVERIFY(m_connector->exitedCleanly());
}

bool TestLumoSoftRoad::send(const QList<QByteArray> &jsons)
{
    QByteArray bytes;
    for (const QByteArray &json : jsons)
        bytes += LumoSoftSender::frame(json);
    LumoSoftSender::Clients client;
    if (!client.connect(m_connector->tmpDir() + QStringLiteral("/zvxconnector"), 1))
        return false;
    const bool sent = client.send(bytes);
    client.disconnect();
    return sent;
}

QJsonValue TestLumoSoftRoad::value(const QString &serial, const QString &path)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("8"),
                                        QStringLiteral("http://127.0.0.1:%1/serial/%2?value=%3").arg(kPort).arg(serial, path)});
    if (!curl.waitForFinished(10000) || curl.exitCode() != 0)
        return QJsonValue(QJsonValue::Undefined);
    const QJsonDocument answer = QJsonDocument::fromJson(curl.readAllStandardOutput());
    return answer.isObject() ? answer.object().value(path) : QJsonValue(QJsonValue::Undefined);
}

int TestLumoSoftRoad::count(const QString &logText) const
{
    return int(m_connector->logText().count(logText));
}

void TestLumoSoftRoad::framesCreateAndUpdateDevices()
{
    QVERIFY(send({softwareJson(QStringLiteral("RD-SW-1"), 12), lumoScanJson(QStringLiteral("RD-LS-1"))}));

    // Identity, statistics and messages with their levels.
    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("RD-SW-1"), QStringLiteral("dashboard.statistic.totalimagecount")),
                              QJsonValue(12), 20000);
    QCOMPARE(value(QStringLiteral("RD-SW-1"), QStringLiteral("info.ref")), QJsonValue(QStringLiteral("5710100010")));
    QCOMPARE(value(QStringLiteral("RD-SW-1"), QStringLiteral("info.name")), QJsonValue(QStringLiteral("LumoSoft Station")));
    QCOMPARE(value(QStringLiteral("RD-SW-1"), QStringLiteral("info.version")), QJsonValue(QStringLiteral("4.2.1")));
    QCOMPARE(value(QStringLiteral("RD-SW-1"), QStringLiteral("dashboard.statistic.uptimehours")), QJsonValue(17));
    const QJsonArray softwareMessages = value(QStringLiteral("RD-SW-1"), QStringLiteral("messages")).toArray();
    QCOMPARE(softwareMessages.size(), 2);
    QCOMPARE(softwareMessages.at(0)[QStringLiteral("level")], QJsonValue(QStringLiteral("Warning")));
    QCOMPARE(softwareMessages.at(0)[QStringLiteral("msg")], QJsonValue(QStringLiteral("Lid open")));
    QCOMPARE(softwareMessages.at(1)[QStringLiteral("level")], QJsonValue(QStringLiteral("Info")));

    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("RD-LS-1"), QStringLiteral("dashboard.statistic.totalimagecount")),
                              QJsonValue(321), 20000);
    QCOMPARE(value(QStringLiteral("RD-LS-1"), QStringLiteral("info.name")), QJsonValue(QStringLiteral("LumoScan S")));
    QCOMPARE(value(QStringLiteral("RD-LS-1"), QStringLiteral("dashboard.statistic.imagecounts0")), QJsonValue(300));
    const QJsonArray scanMessages = value(QStringLiteral("RD-LS-1"), QStringLiteral("messages")).toArray();
    QCOMPARE(scanMessages.size(), 2);
    QCOMPARE(scanMessages.at(0)[QStringLiteral("msg")], QJsonValue(QStringLiteral("Belt - worn")));
    QCOMPARE(scanMessages.at(0)[QStringLiteral("level")], QJsonValue(QStringLiteral("Warning")));
    QCOMPARE(scanMessages.at(1)[QStringLiteral("level")], QJsonValue(QStringLiteral("Error")));

    // A second frame updates the same device.
    QVERIFY(send({softwareJson(QStringLiteral("RD-SW-1"), 13)}));
    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("RD-SW-1"), QStringLiteral("dashboard.statistic.totalimagecount")),
                              QJsonValue(13), 20000);
    QCOMPARE(count(QStringLiteral("Creating a device for RD-SW-1 ")), 1);
    QCOMPARE(count(QStringLiteral("Creating a device for RD-LS-1 ")), 1);
    QCOMPARE(count(QStringLiteral("however such serial is already found")), 0);
}

void TestLumoSoftRoad::plateScanReachesItsDevice()
{
    // Lot numbers name no plate: refused, nothing created.
    QVERIFY(send({plateJson(QStringLiteral("+A99957101000101/$$52005112345K"))}));
    QVERIFY(m_connector->waitForLog(QRegularExpression(
        QStringLiteral("Received a frame that has an empty or invalid HIBC, thus ignoring: \\+A99957101000101/\\$\\$52005112345K"))));

    QVERIFY(send({plateJson(QStringLiteral("+A99957101000101/$$+52005112345N"))}));
    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("12345"), QStringLiteral("info.scans")), QJsonValue(41), 20000);
    QCOMPARE(value(QStringLiteral("12345"), QStringLiteral("info.ref")), QJsonValue(QStringLiteral("5710100010")));
    QCOMPARE(value(QStringLiteral("12345"), QStringLiteral("info.name")),
             QJsonValue(QStringLiteral("+A99957101000101/$$+52005112345N")));
    QCOMPARE(count(QStringLiteral("Creating a device for 12345 ")), 1);
}

void TestLumoSoftRoad::manyFramesForManySerials()
{
    const qint64 pid = m_connector->process().processId();
    const qint64 before = residentKiB(pid);
    // Every serial's frames spread over the whole stream, in a few writes.
    for (int round = 0; round < kBulkFramesPerSerial; ++round) {
        QList<QByteArray> frames;
        for (int i = 0; i < kBulkSerials; ++i)
            frames << softwareJson(QStringLiteral("BULK-%1").arg(i, 3, 10, QLatin1Char('0')), round);
        QVERIFY(send(frames));
    }
    const QString bulk = QStringLiteral("Creating a device for BULK-");
    QTRY_COMPARE_WITH_TIMEOUT(count(bulk), kBulkSerials, 60000);
    // Every device has its connector and the last frame of its serial.
    for (int i = 0; i < kBulkSerials; i += 9) {
        const QString serial = QStringLiteral("BULK-%1").arg(i, 3, 10, QLatin1Char('0'));
        QTRY_COMPARE_WITH_TIMEOUT(value(serial, QStringLiteral("dashboard.statistic.totalimagecount")),
                                  QJsonValue(kBulkFramesPerSerial - 1), 30000);
    }
    QCOMPARE(count(bulk), kBulkSerials);
    QCOMPARE(count(QStringLiteral("however such serial is already found")), 0);
    const qint64 after = residentKiB(pid);
    qInfo("Connector resident memory: %lld KiB before, %lld KiB after %d frames for %d new serials",
          before, after, kBulkSerials * kBulkFramesPerSerial, kBulkSerials);
    // A hundred devices with their threads and stores, not a copy per frame.
    // AddressSanitizer's shadow memory and quarantine take several times more.
#if defined(__SANITIZE_ADDRESS__)
    const qint64 boundKiB = 4 * 300 * 1024;
#else
    const qint64 boundKiB = 300 * 1024;
#endif
    QVERIFY2(after - before < boundKiB, qPrintable(QString::number(after - before)));
}

QTEST_GUILESS_MAIN(TestLumoSoftRoad)
#include "tst_lumosoftroad.moc"
