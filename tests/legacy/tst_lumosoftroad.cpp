#include "connectorprocess.h"
#include "lumosoftsender.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QSet>
#include <QTest>

#include <memory>

#include <unistd.h>

namespace {

const int kPort = 50431;
#if defined(__SANITIZE_ADDRESS__)
// Each new serial is a device with its thread and store, its value asked
// twice by curl: under the sanitizers fewer take the same path.
const int kBulkSerials = 40;
#else
const int kBulkSerials = 100;
#endif
const int kBulkFramesPerSerial = 10;
// Devices the earlier cases make: the own device, three named ones, one with
// a hostile serial and the bulk ones; the cap leaves room for a few more.
const int kDevicesBeforeFlood = 1 + 3 + 1 + kBulkSerials;
const int kMaxDevices = kDevicesBeforeFlood + 6;
const int kMaxClients = 8;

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

// A frame with meta whose statistic carries 300 values, each the frame's
// number; the device keeps six of them.
QByteArray wideLumoScanJson(const QString &serial, int number)
{
    // The lot in the meta changes with every frame too.
    QString statistic = QStringLiteral(R"("TotalImageCount":{"value":%1,"properties":{"lot":"%1"}})").arg(number);
    for (int s = 0; s < 5; ++s)
        statistic += QStringLiteral(R"(,"ImageCountS%1":{"value":%2,"properties":{"lot":"%2"}})").arg(s).arg(number);
    for (int i = 0; i < 294; ++i)
        statistic += QStringLiteral(R"(,"V%1":{"value":%2,"properties":{}})").arg(i, 3, 10, QLatin1Char('0')).arg(number);
    return QStringLiteral(R"({"DataFormat":"LumoScan","DataVersion":"1.0","ContainsMeta":true,"DeviceData":{)"
                          R"("Device":{"SerNo":{"value":"%1","properties":{}},"RefNo":{"value":"5710200010","properties":{}},)"
                          R"("Name":{"value":"LumoScan S","properties":{}}},"Statistic":{%2}}})")
        .arg(serial, statistic)
        .toUtf8();
}

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System).size());
}

// Threads of the process running a device's worker, by their names.
int deviceWorkers(qint64 pid)
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("DeviceWorker"))
            ++count;
    }
    return count;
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
    void frameTextCannotForgeLogLines();
    void idleClientsAreBounded();
    void floodOfSerialsStopsAtTheCap();
    void floodOfWaitingSerialsLeavesTheLogBounded();
    void cleanStopKeepsTheFramesRead_data();
    void cleanStopKeepsTheFramesRead();
    void cleanupTestCase();

private:
    bool send(const QList<QByteArray> &jsons);
    // The value at the dotted path of the device's value tree; invalid when
    // the device is unknown or the answer is no JSON.
    QJsonValue value(const QString &serial, const QString &path);
    int count(const QString &logText) const;
    // Sends the frame of a known device and waits until its data shows it:
    // frames are taken in order, so every frame sent before is taken too.
    bool allTaken();

    std::unique_ptr<ConnectorProcess> m_connector;
    QList<int> m_otherUsersSockets;
};

void TestLumoSoftRoad::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment(QStringLiteral("ZVXHTTPPORT"), QString::number(kPort));
    m_connector->setEnvironment(QStringLiteral("ZVXMAXDISCOVEREDDEVICES"), QString::number(kMaxDevices));
    m_connector->setEnvironment(QStringLiteral("ZVXNEWDEVICESPERMINUTE"), QStringLiteral("100000"));
    m_connector->setEnvironment(QStringLiteral("ZVXLUMOSOFTMAXCLIENTS"), QString::number(kMaxClients));
    // Another local user's live sockets under the connector's names in its
    // temporary directory change nothing: its sockets live in their own folder.
    for (const QString &name : {QStringLiteral("zvxconnector"), QStringLiteral("ZorvexConnector")}) {
        m_otherUsersSockets << TestSupport::listenLocalAsUser(m_connector->tmpDir() + QLatin1Char('/') + name,
                                                              TestSupport::OtherUser);
        QVERIFY(m_otherUsersSockets.last() >= 0);
    }
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QVERIFY(m_connector->waitForLog(
        QRegularExpression(QStringLiteral("Start listening for LumoSoft data via LocalLumoSoftConnection \\(zvxconnector\\)")),
        TestProcess::WaitMs));
    QVERIFY(ConnectorProcess::waitForHttpServer(kPort));
}

void TestLumoSoftRoad::cleanupTestCase()
{
    for (int descriptor : std::as_const(m_otherUsersSockets))
        if (descriptor >= 0)
            ::close(descriptor);
    if (!m_connector)
        return;
    m_connector->signal(SIGTERM);
    QVERIFY(m_connector->waitForExit(TestProcess::WaitMs));
    QVERIFY2(m_connector->exitedCleanly(),
             qPrintable(QStringLiteral("exit %1 (status %2): %3")
                            .arg(m_connector->process().exitCode())
                            .arg(int(m_connector->process().exitStatus()))
                            .arg(QString::fromUtf8(m_connector->process().readAllStandardError().right(3000)))));
}

bool TestLumoSoftRoad::send(const QList<QByteArray> &jsons)
{
    QByteArray bytes;
    for (const QByteArray &json : jsons)
        bytes += LumoSoftSender::frame(json);
    return LumoSoftSender::sendOnce(m_connector->socketPath(QStringLiteral("zvxconnector")), bytes);
}

QJsonValue TestLumoSoftRoad::value(const QString &serial, const QString &path)
{
    return ConnectorProcess::deviceValue(kPort, serial, path);
}

int TestLumoSoftRoad::count(const QString &logText) const
{
    return int(m_connector->logText().count(logText));
}

bool TestLumoSoftRoad::allTaken()
{
    static int marker = 1000;
    ++marker;
    if (!send({softwareJson(QStringLiteral("RD-SW-1"), marker)}))
        return false;
    return QTest::qWaitFor(
        [&] { return value(QStringLiteral("RD-SW-1"), QStringLiteral("dashboard.statistic.totalimagecount")) == QJsonValue(marker); },
        30000);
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
    const qint64 before = TestSupport::residentKiB(pid);
    // Every serial's frames spread over the whole stream, each round over a
    // client of its own opened right after the last, as the imaging software
    // does; the connector is busy making devices meanwhile.
    for (int round = 0; round < kBulkFramesPerSerial; ++round) {
        QList<QByteArray> frames;
        for (int i = 0; i < kBulkSerials; ++i)
            frames << softwareJson(QStringLiteral("BULK-%1").arg(i, 3, 10, QLatin1Char('0')), round);
        QVERIFY(send(frames));
    }
    const QString bulk = QStringLiteral("Creating a device for BULK-");
    QTRY_COMPARE_WITH_TIMEOUT(count(bulk), kBulkSerials, 60000);
    // Every device has its connector and the last frame of its serial: an
    // older one applied last would stay until the serial's next frame.
    for (int i = 0; i < kBulkSerials; ++i) {
        const QString serial = QStringLiteral("BULK-%1").arg(i, 3, 10, QLatin1Char('0'));
        QTRY_COMPARE_WITH_TIMEOUT(value(serial, QStringLiteral("dashboard.statistic.totalimagecount")),
                                  QJsonValue(kBulkFramesPerSerial - 1), 30000);
    }
    // Nothing older comes after.
    QVERIFY(allTaken());
    for (int i = 0; i < kBulkSerials; ++i) {
        const QString serial = QStringLiteral("BULK-%1").arg(i, 3, 10, QLatin1Char('0'));
        QCOMPARE(value(serial, QStringLiteral("dashboard.statistic.totalimagecount")), QJsonValue(kBulkFramesPerSerial - 1));
    }
    QCOMPARE(count(bulk), kBulkSerials);
    QCOMPARE(count(QStringLiteral("however such serial is already found")), 0);
    const qint64 after = TestSupport::residentKiB(pid);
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

// A serial with a line break and an escape byte (any local user can send
// one) stays on the one log line that names it.
void TestLumoSoftRoad::frameTextCannotForgeLogLines()
{
    const QByteArray json = QByteArrayLiteral(
        R"({"DataFormat":"Software","DataVersion":"1.0","DeviceInformation":{"SerialNumber":"EVIL\n2026-01-01T00:00:00.000Z zvxcon: forged\u001b]2;pwned\u0007",)"
        R"("ProductName":"LumoSoft Station","ReferenceNumber":"5710100010","ScannedImagesCount":1}})");
    QVERIFY(send({json}));
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("Creating a device for EVIL")), TestProcess::WaitMs));
    // Its meta data and values go their ways meanwhile, some of them logged.
    QTest::qWait(3000);
    const QString log = m_connector->logText();
    const QStringList lines = log.split(QLatin1Char('\n'));
    // The pattern's own colour codes aside, the frame's escape byte is not
    // in the file.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The line before tells which message wrote the frame's text raw.
        QVERIFY2(!lines.at(i).contains(QStringLiteral("\x1b]2;pwned")),
                 qPrintable((lines.value(i - 1) + QLatin1Char('\n') + lines.at(i)).toUtf8().toPercentEncoding(" :.()-_,{}\"")));
    }
    const QStringList forged = lines.filter(QStringLiteral("forged"));
    QVERIFY(!forged.isEmpty());
    for (const QString &line : forged)
        QVERIFY2(line.contains(QStringLiteral("EVIL\\n2026-01-01T00:00:00.000Z zvxcon: forged\\x1b]2;pwned\\x07")), qPrintable(line));
}

// Idle clients by the hundred: the socket serves a few at once, the rest
// wait; once they go, frames are taken again.
void TestLumoSoftRoad::idleClientsAreBounded()
{
    const qint64 pid = m_connector->process().processId();
    const int before = openDescriptors(pid);
    LumoSoftSender::Clients idle;
    QVERIFY(idle.connect(m_connector->socketPath(QStringLiteral("zvxconnector")), 100));
    QVERIFY(m_connector->waitForLog(
        QRegularExpression(QStringLiteral("Serving %1 connections; no more are accepted until one closes").arg(kMaxClients)),
        TestProcess::WaitMs));
    QTest::qWait(500);
    const int during = openDescriptors(pid);
    QVERIFY2(during - before < kMaxClients + 20, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(during)));
    idle.disconnect();

    QVERIFY(send({softwareJson(QStringLiteral("RD-SW-1"), 55)}));
    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("RD-SW-1"), QStringLiteral("dashboard.statistic.totalimagecount")),
                              QJsonValue(55), 20000);
}

// Frames for far more new serials than the cap allows, from one client and
// from many: the devices stop at the cap, the refusal is logged once, and
// the connector goes on serving the devices it has.
void TestLumoSoftRoad::floodOfSerialsStopsAtTheCap()
{
    const qint64 pid = m_connector->process().processId();
    QTRY_COMPARE_WITH_TIMEOUT(deviceWorkers(pid), kDevicesBeforeFlood, 20000);

    QList<QByteArray> frames;
    for (int i = 0; i < 1000; ++i)
        frames << softwareJson(QStringLiteral("FLOOD-%1").arg(i), i);
    QVERIFY(send(frames));
    for (int client = 0; client < 4; ++client) {
        LumoSoftSender::Clients many;
        QVERIFY(many.connect(m_connector->socketPath(QStringLiteral("zvxconnector")), kMaxClients));
        QList<LumoSoftSender::Step> steps;
        for (int c = 0; c < kMaxClients; ++c) {
            QByteArray bytes;
            for (int i = 0; i < 50; ++i)
                bytes += LumoSoftSender::frame(softwareJson(QStringLiteral("FLOOD-%1-%2-%3").arg(client).arg(c).arg(i), i));
            steps << LumoSoftSender::Step{c, bytes, 0};
        }
        QVERIFY(many.run(steps));
        many.disconnect();
    }

    // Still serving: a known device takes its frame.
    QVERIFY(send({softwareJson(QStringLiteral("RD-SW-1"), 66)}));
    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("RD-SW-1"), QStringLiteral("dashboard.statistic.totalimagecount")),
                              QJsonValue(66), 30000);
    QTest::qWait(1000);
    const int created = count(QStringLiteral("Creating a device for FLOOD-"));
    QVERIFY2(created <= kMaxDevices - kDevicesBeforeFlood, qPrintable(QString::number(created)));
    QVERIFY(created > 0);
    QVERIFY2(deviceWorkers(pid) <= kMaxDevices, qPrintable(QString::number(deviceWorkers(pid))));
    QCOMPARE(count(QStringLiteral("No new device from LocalLumoSoftConnection (zvxconnector): ")), 1);
    QCOMPARE(count(QStringLiteral("however such serial is already found")), 0);
}

// At the cap, frames of new serials wait. Any local user can send such
// frames by the thousand: the log grows by a bounded amount, however many
// frames and serials come, a serial is logged once at most, and no frame
// writes a line of its own.
void TestLumoSoftRoad::floodOfWaitingSerialsLeavesTheLogBounded()
{
    const QString perFrame = QStringLiteral("Incoming message of size");
    const int perFrameBefore = count(perFrame);
    QList<qsizetype> growth;
    for (const int serials : {1000, 10000}) {
        QByteArray bytes;
        for (int i = 0; i < serials; ++i)
            bytes += LumoSoftSender::frame(
                QStringLiteral(R"({"DataFormat":"Software","DeviceInformation":{"SerialNumber":"WAIT-%1-%2"}})")
                    .arg(serials)
                    .arg(i)
                    .toUtf8());
        const qsizetype before = m_connector->logText().toUtf8().size();
        LumoSoftSender::Clients client;
        QVERIFY(client.connect(m_connector->socketPath(QStringLiteral("zvxconnector")), 1));
        // Ten thousand frames are read at the connector's pace, which under
        // the sanitizers on a busy machine is well below a second's worth.
        QVERIFY(client.send(bytes, 60000));
        client.disconnect();
        QVERIFY(allTaken());
        growth << m_connector->logText().toUtf8().size() - before;
        QVERIFY2(growth.last() < 8 * 1024, qPrintable(QString::number(growth.last())));
    }
    qInfo("The log grew by %lld bytes under 1,000 frames of new serials and by %lld under 10,000",
          qint64(growth.first()), qint64(growth.last()));
    QStringList logged;
    QRegularExpressionMatchIterator it =
        QRegularExpression(QStringLiteral("No device may be made for serial (WAIT-\\d+-\\d+) now")).globalMatch(m_connector->logText());
    while (it.hasNext())
        logged << it.next().captured(1);
    QCOMPARE(QSet<QString>(logged.cbegin(), logged.cend()).size(), logged.size());
    QCOMPARE(count(QStringLiteral("Creating a device for WAIT-")), 0);
    QCOMPARE(count(perFrame), perFrameBefore);
}

void TestLumoSoftRoad::cleanStopKeepsTheFramesRead_data()
{
    QTest::addColumn<bool>("newSerials");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("maxDelayMs");
    QTest::addColumn<int>("tries");
    // A stop caught one in twelve to one in four of such bursts half
    // written before, depending on the machine: enough tries to see it. The
    // plain build makes them all; under the sanitizers, where each restart
    // takes seconds, fewer look for memory faults on the same path.
#if defined(__SANITIZE_ADDRESS__)
    const int madeDeviceTries = 6;
    const int newSerialTries = 4;
#else
    const int madeDeviceTries = 60;
    const int newSerialTries = 10;
#endif
    QTest::newRow("a made device, 40 frames of 300 values") << false << 40 << 8 << madeDeviceTries;
    // Their frames wait while the device is being made; it was missing or
    // behind after the restart in most tries.
    QTest::newRow("a new serial's burst") << true << 10 << 30 << newSerialTries;
}

// A burst of frames in one write, SIGINT a few milliseconds later, a start
// on the same data: the device is there with the burst's last frame. On a
// connector of its own, as it stops and starts again.
void TestLumoSoftRoad::cleanStopKeepsTheFramesRead()
{
    QFETCH(bool, newSerials);
    QFETCH(int, frames);
    QFETCH(int, maxDelayMs);
    QFETCH(int, tries);
    const int port = kPort + 1;
    ConnectorProcess connector;
    connector.setEnvironment(QStringLiteral("ZVXHTTPPORT"), QString::number(port));
    connector.setEnvironment(QStringLiteral("ZVXNEWDEVICESPERMINUTE"), QStringLiteral("100000"));
    const QString loaded = QStringLiteral("Finished loading cached devices.");
    // Why a start did not come up: the state of the process and the last
    // lines of its log.
    QString notStarted;
    const auto start = [&] {
        const qsizetype before = connector.logText().count(loaded);
        QElapsedTimer clock;
        clock.start();
        const bool started = connector.start({QStringLiteral("-noservice")})
            && QTest::qWaitFor([&] { return connector.logText().count(loaded) > before; }, TestProcess::WaitMs)
            && connector.waitForLog(QRegularExpression(QStringLiteral("Start listening for LumoSoft data")), TestProcess::WaitMs)
            && QTest::qWaitFor([&] { return ConnectorProcess::httpServerListening(port); }, 5000);
        if (!started)
            notStarted = QStringLiteral("not started after %1 ms (process state %2, exit %3); log:\n%4\nstderr:\n%5")
                             .arg(clock.elapsed())
                             .arg(int(connector.process().state()))
                             .arg(connector.process().exitCode())
                             .arg(connector.logText().right(4000),
                                  QString::fromUtf8(connector.process().readAllStandardError().right(2000)));
        return started;
    };
    // With the debug lines of frames and of the device's tree on, as when
    // the stop was first caught: each write of the device takes longer.
    const auto debugLines = [&] {
        TestProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("60"),
                    QStringLiteral("http://127.0.0.1:%1/debug/zvxcon.LumoSoft.debug=true;zvx.deviceData.debug=true")
                        .arg(port)});
        return curl.waitForFinished(TestProcess::WaitMs) && curl.exitCode() == 0;
    };
    QString burstFault;
    const auto burst = [&](const QString &serial, int first) {
        QByteArray bytes;
        for (int i = 0; i < frames; ++i)
            bytes += LumoSoftSender::frame(wideLumoScanJson(serial, first + i));
        LumoSoftSender::Clients client;
        if (!client.connect(connector.socketPath(QStringLiteral("zvxconnector")), 1))
            burstFault = QStringLiteral("not accepted in time");
        else if (!client.send(bytes))
            burstFault = QStringLiteral("the connector took nothing of %1 bytes for 20 s").arg(bytes.size());
        else
            return true;
        return false;
    };
    const QString count = QStringLiteral("dashboard.statistic.totalimagecount");
    const QString widest = QStringLiteral("dashboard.statistic.imagecounts0");
    QVERIFY2(start(), qPrintable(notStarted));
    QVERIFY(debugLines());
    if (!newSerials) {
        QVERIFY2(burst(QStringLiteral("STOP-1"), 1), qPrintable(burstFault));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectorProcess::deviceValue(port, QStringLiteral("STOP-1"), count), QJsonValue(frames), 20000);
    }
    // A stop that ran out of its time says so: what still waited in the
    // system's buffers was not read, and the stores owe the try only the
    // frames before it.
    const QString leftUnread = QStringLiteral("is not handed on");
    int outOfTime = 0;
    // The last frame of the serial the stores hold.
    int stored = frames;
    QStringList short_;
    int unread = 0;
    for (int t = 1; t <= tries; ++t) {
        const QString serial = newSerials ? QStringLiteral("STOP-NEW-%1").arg(t) : QStringLiteral("STOP-1");
        const int first = t * 1000;
        const int last = first + frames - 1;
        QVERIFY2(burst(serial, first), qPrintable(burstFault));
        const qsizetype leftBefore = connector.logText().count(leftUnread);
        const int delayMs = int(QRandomGenerator::global()->bounded(maxDelayMs + 1));
        QThread::msleep(delayMs);
        connector.signal(SIGINT);
        if (!connector.waitForExit(TestProcess::WaitMs)) {
            // Where it hangs: every thread's stack and the log's end.
            TestProcess gdb;
            gdb.start(QStringLiteral("gdb"), {QStringLiteral("-p"), QString::number(connector.process().processId()),
                                              QStringLiteral("-batch"), QStringLiteral("-ex"),
                                              QStringLiteral("thread apply all bt")});
            gdb.waitForFinished(60000);
            qWarning().noquote() << "STACKS" << gdb.readAllStandardOutput() << "LOG" << connector.logText().right(6000);
            QFAIL("the connector did not end within 20 s of SIGINT");
        }
        QVERIFY2(connector.exitedCleanly(), connector.process().readAllStandardError().right(2000).constData());
        // A stop that came before the serial's first frame was read owes it nothing.
        if (newSerials && !connector.logText().contains(QStringLiteral("Creating a device for %1 ").arg(serial))) {
            ++unread;
            QVERIFY2(start(), qPrintable(notStarted));
            QVERIFY(debugLines());
            continue;
        }
        QVERIFY2(start(), qPrintable(notStarted));
        QVERIFY(debugLines());
        // The devices are loaded: a device shows at once or not at all.
        QJsonValue shown = ConnectorProcess::deviceValue(port, serial, count);
        if (shown.isUndefined() && QTest::qWaitFor([&] { return !ConnectorProcess::deviceValue(port, serial, count).isUndefined(); }, 2000))
            shown = ConnectorProcess::deviceValue(port, serial, count);
        const QJsonValue kept = ConnectorProcess::deviceValue(port, serial, widest);
        if (connector.logText().count(leftUnread) > leftBefore) {
            ++outOfTime;
            const int at = shown.toInt(-1);
            if (kept != shown || at < (newSerials ? first : stored) || at > last)
                short_ << QStringLiteral("try %1 (SIGINT after %2 ms, out of time): %3 shows %4 (%5), not a frame "
                                         "up to %6")
                              .arg(t)
                              .arg(delayMs)
                              .arg(serial, shown.toVariant().toString(), kept.toVariant().toString())
                              .arg(last);
            stored = at;
            continue;
        }
        stored = last;
        if (shown != QJsonValue(last) || kept != QJsonValue(last))
            short_ << QStringLiteral("try %1 (SIGINT after %6 ms): %2 shows %3 (%4), not %5")
                          .arg(t)
                          .arg(serial, shown.isUndefined() ? QStringLiteral("no device") : shown.toVariant().toString(),
                               kept.toVariant().toString())
                          .arg(last)
                          .arg(delayMs);
    }
    QVERIFY2(outOfTime <= tries / 2, qPrintable(QStringLiteral("%1 of %2 stops ran out of time").arg(outOfTime).arg(tries)));
    QVERIFY2(unread <= tries / 2, qPrintable(QStringLiteral("%1 of %2 stops came before the frames were read")
                                                 .arg(unread)
                                                 .arg(tries)));
    qInfo("%lld of %d tries short after the restart (%d stopped before a frame was read)", qint64(short_.size()),
          tries, unread);
    connector.signal(SIGINT);
    QVERIFY(connector.waitForExit(TestProcess::WaitMs));
    QVERIFY2(short_.isEmpty(), qPrintable(short_.join(QStringLiteral("; "))));
}

QTEST_GUILESS_MAIN(TestLumoSoftRoad)
#include "tst_lumosoftroad.moc"
