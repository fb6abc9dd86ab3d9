// The running connector with its folder (PROGRAMDATA) on a small file system
// that is full, inside network and mount namespaces of its own: a new
// serial's LumoSoft frame and a new Pavex device on the test's network ask
// for devices whose stores find no room. The connector lives on, says so in
// bounded lines, and makes both devices once there is room again.
#include "connectorprocess.h"
#include "logger.h"
#include "lumosoftsender.h"
#include "pavexsimprocess.h"
#include "roaddata.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <memory>

namespace {

const int kPort = 50473;
const QString kLumoSerial = QStringLiteral("NEW1");
const QString kPavexSerial = QStringLiteral("PVXNEW1");
// Room for what the connector writes at its start (its own stores, its own
// device), and little more.
const qint64 kDiskBytes = 24 * 1024 * 1024;

using RoadData::messagesJson;
using RoadData::softwareJson;
using RoadData::waitRowsIn;

// Takes every block left.
bool fillFolder(const QString &folder)
{
    return TestSupport::fillFileSystem(folder + QStringLiteral("/filler"), folder);
}

// The HTTP status of a GET on the loopback port; 0 without an answer.
int httpStatus(int port, const QString &path)
{
    TestProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                        QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                                        QStringLiteral("--max-time"), QStringLiteral("8"),
                                        QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)});
    if (!curl.waitForFinished(TestProcess::WaitMs))
        return 0;
    return curl.readAllStandardOutput().toInt();
}

// A connector of a test function's own, with its lines (standard error).
struct RoadConnector
{
    ConnectorProcess connector;
    QString lines;

    QString log()
    {
        lines += QString::fromUtf8(connector.process().readAllStandardError());
        return lines;
    }
    // How it ended, with its last lines; empty while it runs.
    QString ended()
    {
        const QProcess &process = connector.process();
        if (process.state() != QProcess::NotRunning)
            return QString();
        return QStringLiteral("the connector ended: %1 %2; last lines: %3")
            .arg(process.exitStatus() == QProcess::CrashExit ? QStringLiteral("by signal")
                                                             : QStringLiteral("with code"))
            .arg(process.exitCode())
            .arg(log().right(1500));
    }
    // Waits for the line; false at once when the connector ended.
    bool waitForLine(const QString &line, int timeoutMs)
    {
        return QTest::qWaitFor([&] { return log().contains(line) || !ended().isEmpty(); }, timeoutMs)
            && ended().isEmpty();
    }
    bool sendFrame(const QString &serial, int images)
    {
        return LumoSoftSender::sendOnce(connector.socketPath(QStringLiteral("zvxconnector")),
                                        LumoSoftSender::frame(softwareJson(serial, images)));
    }
    // Sends the frame again every half second (as the imaging software
    // does) until the serial's device holds its count.
    bool sendFrameUntilStored(int port, const QString &serial, int images, int timeoutMs)
    {
        const QJsonValue stored(images);
        return QTest::qWaitFor(
            [&] {
                if (ConnectorProcess::deviceValue(port, serial, QStringLiteral("dashboard.statistic.totalimagecount"))
                    == stored)
                    return true;
                sendFrame(serial, images);
                QTest::qWait(500);
                return false;
            },
            timeoutMs);
    }
    bool stop()
    {
        connector.signal(SIGTERM);
        return connector.waitForExit(TestProcess::WaitMs) && connector.exitedCleanly();
    }
};

} // namespace

class TestFullDiskRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void newDevicesWaitForRoom();
    void messageRowsWaitForRoom();
    void cachedDeviceWithoutLockFileWaitsForRoom();
    void startOnFullDiskWaitsForRoom_data();
    void startOnFullDiskWaitsForRoom();
    void killAfterRoomKeepsTreeAndRowsTogether_data();
    void killAfterRoomKeepsTreeAndRowsTogether();
    void cleanupTestCase();

private:
    // Every log line so far: the log files are on the full disk, the lines
    // come on standard error as well (as for the journal).
    QString log();
    bool sendFrame(const QString &serial, int images);
    QJsonValue value(const QString &serial, const QString &path);
    bool fill();
    // The texts of the message rows that the devices' stores hold, "wait "
    // ones only, in the order of their keys.
    QStringList storedWaitRows();
    // Waits for the line; false at once when the connector ended.
    bool waitForLine(const QString &line, int timeoutMs);
    // How the connector ended, with its last lines; empty while it runs.
    QString ended();
    // Stops the connector (cleanly) and gives the next one an empty folder
    // on a small file system of its own; not started.
    bool startAfresh();
    // The key/value store files of devices, by file name.
    QStringList treeFiles();

    std::unique_ptr<ConnectorProcess> m_connector;
    std::unique_ptr<PavexSimProcess> m_sim;
    QString m_log;
    bool m_mounted = false;
};

void TestFullDiskRoad::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    if (!TestSupport::insideOwnMountNamespace())
        QSKIP("needs a mount namespace of its own for a small file system");
    m_connector = std::make_unique<ConnectorProcess>();
    const QString problem = TestSupport::mountSmallFileSystem(m_connector->programData(), kDiskBytes);
    if (!problem.isEmpty())
        QSKIP(qPrintable(problem));
    m_mounted = true;
    m_connector->setEnvironment({
        {"ZVXHTTPPORT", QString::number(kPort)},
        // Attempts more often than the log's bound, within the rate of new
        // devices.
        {"ZVXNEWDEVICESPERMINUTE", QStringLiteral("1000")},
        {"JOURNAL_STREAM", QStringLiteral("0:0")},
        {"ZVX_DISABLE_PAVEX_TIMEMULTIPLEXING", QString()},
        {"ZVXPAVEXDETECTIONINTERVALMIN", QStringLiteral("1")},
        {"ZVXPAVEXDETECTIONINTERVALMAX", QStringLiteral("2")},
        // Each attempt to make a device, also those the info lines leave out.
        {"QT_LOGGING_RULES", QStringLiteral("zvx.device.creator.debug=true")},
        // Stores that found no room, soon asked again.
        {"ZVXFULLDISKRETRY", QStringLiteral("1000")},
        // Message rows the store did not take are tried again soon.
        {"ZVX_TABLE_ROWS_RETRY", QStringLiteral("200")},
        {"ZVX_TABLE_ROWS_RETRY_MAX", QStringLiteral("1000")},
    });
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QVERIFY(QTest::qWaitFor([&] { return log().contains(QStringLiteral("Start listening for LumoSoft data")); },
                            TestProcess::WaitMs));
    QVERIFY(ConnectorProcess::waitForHttpServer(kPort));
}

void TestFullDiskRoad::cleanupTestCase()
{
    if (m_sim)
        m_sim->stop();
    if (m_connector && m_connector->process().state() != QProcess::NotRunning) {
        m_connector->signal(SIGTERM);
        QVERIFY(m_connector->waitForExit(TestProcess::WaitMs));
        QVERIFY2(m_connector->exitedCleanly(), qPrintable(log().right(3000)));
    }
    // The scratch folder goes with the connector object; its file system first.
    if (m_mounted)
        TestProcess::execute(QStringLiteral("umount"), {m_connector->programData()});
}

QString TestFullDiskRoad::log()
{
    m_log += QString::fromUtf8(m_connector->process().readAllStandardError());
    return m_log;
}

bool TestFullDiskRoad::sendFrame(const QString &serial, int images)
{
    return LumoSoftSender::sendOnce(m_connector->socketPath(QStringLiteral("zvxconnector")),
                                    LumoSoftSender::frame(softwareJson(serial, images)));
}

QJsonValue TestFullDiskRoad::value(const QString &serial, const QString &path)
{
    return ConnectorProcess::deviceValue(kPort, serial, path);
}

bool TestFullDiskRoad::waitForLine(const QString &line, int timeoutMs)
{
    return QTest::qWaitFor([&] { return log().contains(line) || !ended().isEmpty(); }, timeoutMs)
        && ended().isEmpty();
}

QString TestFullDiskRoad::ended()
{
    const QProcess &process = m_connector->process();
    if (process.state() != QProcess::NotRunning)
        return QString();
    return QStringLiteral("the connector ended: %1 %2; last lines: %3")
        .arg(process.exitStatus() == QProcess::CrashExit ? QStringLiteral("by signal") : QStringLiteral("with code"))
        .arg(process.exitCode())
        .arg(log().right(1500));
}

bool TestFullDiskRoad::fill()
{
    return fillFolder(m_connector->programData());
}

void TestFullDiskRoad::newDevicesWaitForRoom()
{
    QVERIFY(fill());
    const QString storeFull = QStringLiteral("is full: the disk has no room to open its file");
    const QString notMade = QStringLiteral("No device was made for serial %1: the disk has no room for its store");

    // A new serial's frame, and a new Pavex device on the network.
    QVERIFY(sendFrame(kLumoSerial, 1));
    m_sim = std::make_unique<PavexSimProcess>();
    QVERIFY(m_sim->start({QStringLiteral("--mac"), QStringLiteral("02:00:00:00:55:01"), QStringLiteral("--sn"),
                          kPavexSerial, QStringLiteral("--ref"), QStringLiteral("REF55"), QStringLiteral("--name"),
                          QStringLiteral("Full Disk Sim")}));
    QVERIFY2(waitForLine(notMade.arg(kLumoSerial), TestProcess::WaitMs), qPrintable(ended()));
    QVERIFY2(waitForLine(notMade.arg(kPavexSerial), TestProcess::WaitMs), qPrintable(ended()));
    QVERIFY(log().contains(storeFull));

    // Detection rounds and frames go on asking while the disk stays full,
    // more often than the log takes lines from one place. A frame that comes
    // while the serial's device is being made asks for nothing: another one
    // follows soon.
    const QString creating = QStringLiteral("Making a device for serial %1").arg(kLumoSerial);
    const int attempts = Logger::WarningBurst + 5;
    int frames = 1;
    for (int round = 0; round < 40 * attempts && log().count(creating) < attempts; ++round) {
        const qsizetype before = log().count(creating);
        QVERIFY(sendFrame(kLumoSerial, ++frames));
        if (!QTest::qWaitFor([&] { return log().count(creating) > before || !ended().isEmpty(); }, 250))
            continue; // it came while the last attempt was under way
    }
    QVERIFY2(log().count(creating) >= attempts, qPrintable(ended()));
    const QString pavexAttempt = QStringLiteral("Making a device for serial %1").arg(kPavexSerial);
    const int pavexTries = int(log().count(pavexAttempt));
    QTRY_VERIFY_WITH_TIMEOUT(log().count(pavexAttempt) >= pavexTries + 2, 20000);
    QVERIFY2(ended().isEmpty(), qPrintable(ended()));
    QVERIFY(ConnectorProcess::httpServerListening(kPort));
    // Not registered half-made.
    QCOMPARE(value(kLumoSerial, QStringLiteral("info.sn")), QJsonValue(QJsonValue::Undefined));
    QCOMPARE(value(kPavexSerial, QStringLiteral("info.sn")), QJsonValue(QJsonValue::Undefined));
    // Bounded lines, however often it was tried.
    QVERIFY2(log().count(storeFull) <= Logger::WarningBurst, qPrintable(log().right(3000)));
    QVERIFY2(log().count(QStringLiteral("No device was made for serial")) <= Logger::WarningBurst,
             qPrintable(log().right(3000)));

    // Room again: the next frame and the next detection round make them.
    QVERIFY(QFile::remove(m_connector->programData() + QStringLiteral("/filler")));
    QVERIFY(sendFrame(kLumoSerial, frames + 1));
    QTRY_COMPARE_WITH_TIMEOUT(value(kLumoSerial, QStringLiteral("dashboard.statistic.totalimagecount")),
                              QJsonValue(frames + 1), 30000);
    QCOMPARE(value(kLumoSerial, QStringLiteral("info.sn")), QJsonValue(kLumoSerial));
    QTRY_COMPARE_WITH_TIMEOUT(value(kPavexSerial, QStringLiteral("info.sn")), QJsonValue(kPavexSerial), 30000);
    QCOMPARE(log().count(QStringLiteral("however such serial is already found")), 0);
}

bool TestFullDiskRoad::startAfresh()
{
    if (m_sim) {
        m_sim->stop();
        m_sim.reset();
    }
    if (m_connector->process().state() != QProcess::NotRunning) {
        m_connector->signal(SIGTERM);
        if (!m_connector->waitForExit(TestProcess::WaitMs) || !m_connector->exitedCleanly())
            return false;
    }
    if (m_mounted)
        TestProcess::execute(QStringLiteral("umount"), {m_connector->programData()});
    m_mounted = false;
    m_log.clear();
    m_connector = std::make_unique<ConnectorProcess>();
    if (!TestSupport::mountSmallFileSystem(m_connector->programData(), kDiskBytes).isEmpty())
        return false;
    m_mounted = true;
    return true;
}

QStringList TestFullDiskRoad::treeFiles()
{
    QStringList names;
    QDirIterator it(m_connector->programData(), {QStringLiteral("trees-*.db")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << it.next();
    return names;
}

// A device registered by an earlier run whose key/value lock file is gone,
// started on a full disk: its store cannot open. Start-up does not wait for
// it, it stays the serial's one device, and it takes the serial's frames
// once there is room. A new serial's attempts meanwhile log in bounds.
void TestFullDiskRoad::cachedDeviceWithoutLockFileWaitsForRoom()
{
    const QString serial = QStringLiteral("CACHED1");
    const QString newSerial = QStringLiteral("NEW2");
    const QString listening = QStringLiteral("Start listening for LumoSoft data");
    const QString total = QStringLiteral("dashboard.statistic.totalimagecount");
    const QString making = QStringLiteral("Making a device for serial %1");
    QVERIFY(startAfresh());
    m_connector->setEnvironment({
        {"ZVXHTTPPORT", QString::number(kPort)},
        {"ZVXNEWDEVICESPERMINUTE", QStringLiteral("1000")},
        {"JOURNAL_STREAM", QStringLiteral("0:0")},
        // Each attempt to make a device, also those the info lines leave out.
        {"QT_LOGGING_RULES", QStringLiteral("zvx.device.creator.debug=true")},
    });

    // A first run makes the serial's device and stops cleanly.
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QVERIFY2(waitForLine(listening, TestProcess::WaitMs), qPrintable(ended()));
    QVERIFY(ConnectorProcess::waitForHttpServer(kPort));
    const QStringList before = treeFiles();
    QVERIFY(sendFrame(serial, 1));
    QTRY_COMPARE_WITH_TIMEOUT(value(serial, total), QJsonValue(1), 30000);
    QStringList made = treeFiles();
    for (const QString &file : before)
        made.removeOne(file);
    QCOMPARE(made.size(), 1);
    const QString store = made.first();
    const QString uuid = QRegularExpression(QStringLiteral("\\{[-0-9a-fA-F]{36}\\}")).match(store).captured(0);
    QVERIFY(!uuid.isEmpty());
    m_connector->signal(SIGTERM);
    QVERIFY(m_connector->waitForExit(TestProcess::WaitMs));
    QVERIFY2(m_connector->exitedCleanly(), qPrintable(log().right(3000)));

    // Its lock file gone, the disk full, a second start.
    QVERIFY(QFile::remove(store + QStringLiteral("-lock")));
    QVERIFY(fill());
    m_log.clear();
    QElapsedTimer startUp;
    startUp.start();
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    // The device answered "full" at once: no wait for the load deadline
    // (30 s).
    QVERIFY2(waitForLine(listening, TestProcess::WaitMs), qPrintable(ended() + log().right(3000)));
    qInfo("Start-up on the full disk took %lld ms", startUp.elapsed());
    QVERIFY2(log().contains(QStringLiteral("Cached device %1 (serial %2) is not loaded").arg(uuid, serial)),
             qPrintable(log().right(3000)));
    QCOMPARE(log().count(QStringLiteral("did not initialise within")), 0);
    QVERIFY(ConnectorProcess::waitForHttpServer(kPort));

    // Frames of both serials while the disk stays full: the cached one's
    // wait for it, the new one's ask for a device again and again, more
    // often than its info line is written.
    const int attempts = Logger::WarningBurst + 5;
    const auto tries = [&] { return log().count(making.arg(newSerial)); };
    int frames = 1;
    for (int round = 0; round < 40 * attempts && tries() < attempts; ++round) {
        const qsizetype earlier = tries();
        QVERIFY(sendFrame(serial, ++frames));
        QVERIFY(sendFrame(newSerial, frames));
        if (!QTest::qWaitFor([&] { return tries() > earlier || !ended().isEmpty(); }, 250))
            continue; // it came while the last attempt was under way
    }
    QVERIFY2(tries() >= attempts, qPrintable(ended() + log().right(3000)));
    QVERIFY2(ended().isEmpty(), qPrintable(ended()));
    // Its first request, and at most ten more a minute.
    QVERIFY2(log().count(QStringLiteral("Creating a device for %1 ").arg(newSerial)) <= Logger::WarningBurst + 1,
             qPrintable(QString::number(log().count(QStringLiteral("Creating a device for %1 ").arg(newSerial)))));
    QCOMPARE(value(serial, total), QJsonValue(QJsonValue::Undefined));

    // Room again: the cached device loads and takes the serial's frames.
    QVERIFY(QFile::remove(m_connector->programData() + QStringLiteral("/filler")));
    QVERIFY(sendFrame(serial, ++frames));
    QTRY_COMPARE_WITH_TIMEOUT(value(serial, total), QJsonValue(frames), 30000);
    QVERIFY(sendFrame(serial, ++frames));
    QTRY_COMPARE_WITH_TIMEOUT(value(serial, total), QJsonValue(frames), 10000);
    QVERIFY(log().contains(QStringLiteral("Cached device %1 (serial %2) is loaded").arg(uuid, serial)));
    // Never a second device for it.
    QCOMPARE(log().count(making.arg(serial)), 0);
    QCOMPARE(log().count(QStringLiteral("however such serial is already found")), 0);

    // After a restart the serial's one store shows the frames written after
    // room.
    m_connector->signal(SIGTERM);
    QVERIFY(m_connector->waitForExit(TestProcess::WaitMs));
    QVERIFY2(m_connector->exitedCleanly(), qPrintable(log().right(3000)));
    m_log.clear();
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QVERIFY2(waitForLine(listening, TestProcess::WaitMs), qPrintable(ended()));
    QTRY_COMPARE_WITH_TIMEOUT(value(serial, total), QJsonValue(frames), 30000);
    QCOMPARE(log().count(QStringLiteral("already contains a connection to")), 0);
    QCOMPARE(log().count(making.arg(serial)), 0);
}

QStringList TestFullDiskRoad::storedWaitRows()
{
    return waitRowsIn(m_connector->configurationDir());
}

// Two new message lists of 20 while the disk is full: their inserts fail,
// and a later frame with the same list adds none. Once there is room the
// 40 rows are in the device's message table, each once, in the lists'
// order, without a restart; the waiting is told in bounded lines.
void TestFullDiskRoad::messageRowsWaitForRoom()
{
    const QString serial = QStringLiteral("MSG1");
    const QString count = QStringLiteral("dashboard.statistic.totalimagecount");
    QVERIFY(sendFrame(serial, 1));
    QTRY_COMPARE_WITH_TIMEOUT(value(serial, count), QJsonValue(1), 30000);
    QVERIFY(fill());
    const auto send = [this, &serial](int images, const QString &list) {
        return LumoSoftSender::sendOnce(m_connector->socketPath(QStringLiteral("zvxconnector")),
                                        LumoSoftSender::frame(messagesJson(serial, images, list)));
    };
    const QString waiting = QStringLiteral("rows wait for the store");
    QVERIFY(send(2, QStringLiteral("A")));
    QTRY_COMPARE_WITH_TIMEOUT(value(serial, count), QJsonValue(2), 20000);
    QVERIFY2(waitForLine(waiting, TestProcess::WaitMs), qPrintable(ended()));
    QVERIFY(send(3, QStringLiteral("B")));
    QTRY_COMPARE_WITH_TIMEOUT(value(serial, count), QJsonValue(3), 20000);
    // The same list again: no new row, and the list is not taken as stored.
    QVERIFY(send(4, QStringLiteral("B")));
    QTRY_COMPARE_WITH_TIMEOUT(value(serial, count), QJsonValue(4), 20000);
    // Tries go on while the disk stays full.
    QTest::qWait(3000);
    QVERIFY2(ended().isEmpty(), qPrintable(ended()));
    QCOMPARE(storedWaitRows(), QStringList());

    QStringList expected;
    for (const char *list : {"A", "B"}) {
        for (int i = 0; i < 20; ++i)
            expected << QStringLiteral("wait %1 %2").arg(list).arg(i, 2, 10, QLatin1Char('0'));
    }
    QVERIFY(QFile::remove(m_connector->programData() + QStringLiteral("/filler")));
    QElapsedTimer room;
    room.start();
    QTRY_COMPARE_WITH_TIMEOUT(storedWaitRows(), expected, 30000);
    qInfo().noquote() << QStringLiteral("Message rows: %1 stored within %2 ms of room; %3 lines said they wait")
                             .arg(expected.size())
                             .arg(room.elapsed())
                             .arg(log().count(waiting));
    QVERIFY2(log().count(waiting) <= Logger::WarningBurst, qPrintable(log().right(3000)));
    QVERIFY2(waitForLine(QStringLiteral("rows that had waited for the store are stored"), TestProcess::WaitMs), qPrintable(ended()));
    // Stored once: later tries add nothing.
    QTest::qWait(1500);
    QCOMPARE(storedWaitRows(), expected);
}

namespace {
// What the data folder holds before the start on the full disk.
enum class Before { Nothing, RegistryWithoutOwnDevice, RegistryLockGone };
} // namespace

void TestFullDiskRoad::startOnFullDiskWaitsForRoom_data()
{
    QTest::addColumn<int>("before");
    // The line that says why the start waits.
    QTest::addColumn<QString>("waiting");
    const QString registry = QStringLiteral("The device registry cannot be read: the disk has no room");
    QTest::newRow("empty data folder") << int(Before::Nothing) << registry;
    // The registry opens; the own device's new store does not.
    QTest::newRow("registry without the own device")
        << int(Before::RegistryWithoutOwnDevice) << QStringLiteral("The connector waits for room on the disk");
    // The registry names devices that cannot be known before it opens.
    QTest::newRow("registry's lock file gone") << int(Before::RegistryLockGone) << registry;
}

// A start on a full disk: the port answers, the log says why the rest
// waits, and once there is room the own device, a new serial's device and a
// Pavex device are made, and cached devices are loaded, without a restart.
void TestFullDiskRoad::startOnFullDiskWaitsForRoom()
{
    QFETCH(int, before);
    QFETCH(QString, waiting);
    const int port = kPort + 1;
    const int retryMs = 250;
    RoadConnector run;
    const QString data = run.connector.programData();
    const QString problem = TestSupport::mountSmallFileSystem(data, kDiskBytes);
    if (!problem.isEmpty())
        QSKIP(qPrintable(problem));
    PavexSimProcess sim;
    const auto unmount = qScopeGuard([&] {
        sim.stop();
        run.connector.signal(SIGKILL);
        run.connector.waitForExit(10000);
        TestProcess::execute(QStringLiteral("umount"), {data});
    });
    run.connector.setEnvironment({
        {"ZVXHTTPPORT", QString::number(port)},
        {"ZVXFULLDISKRETRY", QString::number(retryMs)},
        {"ZVXNEWDEVICESPERMINUTE", QStringLiteral("1000")},
        {"JOURNAL_STREAM", QStringLiteral("0:0")},
        {"ZVX_DISABLE_PAVEX_TIMEMULTIPLEXING", QString()},
        {"ZVXPAVEXDETECTIONINTERVALMIN", QStringLiteral("1")},
        {"ZVXPAVEXDETECTIONINTERVALMAX", QStringLiteral("2")},
    });
    const QString row = QString::number(before);
    const QString cachedSerial = QStringLiteral("CACHED") + row;
    const int cachedImages = 7;
    if (Before(before) == Before::RegistryWithoutOwnDevice) {
        TestProcess helper;
        QProcessEnvironment env = run.connector.process().processEnvironment();
        helper.setProcessEnvironment(env);
        helper.start(TestSupport::programPath(QStringLiteral("zvx_kvstore_helper")),
                     {QStringLiteral("write"), QStringLiteral("things"), QStringLiteral("devices"),
                      QStringLiteral("[]")});
        QVERIFY(helper.waitForEnd(TestProcess::WaitMs));
        QVERIFY2(helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 0,
                 helper.readAllStandardError().constData());
    } else if (Before(before) == Before::RegistryLockGone) {
        // A first run with room leaves the own device and a LumoSoft device.
        QVERIFY(run.connector.start({QStringLiteral("-noservice")}));
        QVERIFY2(run.waitForLine(QStringLiteral("Start listening for LumoSoft data"), TestProcess::WaitMs), qPrintable(run.ended()));
        QVERIFY2(run.sendFrameUntilStored(port, cachedSerial, cachedImages, 30000), qPrintable(run.log().right(3000)));
        QVERIFY2(run.stop(), qPrintable(run.log().right(3000)));
        QVERIFY(QFile::remove(run.connector.configurationDir() + QStringLiteral("/things.db-lock")));
        run.lines.clear();
    }

    QVERIFY(fillFolder(data));
    QVERIFY(run.connector.start({QStringLiteral("-noservice")}));
    QVERIFY2(run.waitForLine(waiting, TestProcess::WaitMs), qPrintable(run.ended()));
    QVERIFY(ConnectorProcess::waitForHttpServer(port));
    QCOMPARE(httpStatus(port, QStringLiteral("/description.xml")), 200);
    // More attempts than the log takes lines from one place in its window:
    // the start waits, and says so in bounded lines.
    QTest::qWait(retryMs * (Logger::WarningBurst + 5));
    QVERIFY2(run.ended().isEmpty(), qPrintable(run.ended()));
    QVERIFY2(run.log().count(waiting) <= Logger::WarningBurst, qPrintable(run.log().right(3000)));
    QVERIFY(!run.log().contains(QStringLiteral("Start listening for LumoSoft data")));
    QCOMPARE(httpStatus(port, QStringLiteral("/description.xml")), 200);

    // Room again.
    QVERIFY(QFile::remove(data + QStringLiteral("/filler")));
    const QString own = SystemHelper::machineId();
    QTRY_COMPARE_WITH_TIMEOUT(ConnectorProcess::deviceValue(port, own, QStringLiteral("info.sn")), QJsonValue(own),
                              30000);
    QVERIFY2(run.waitForLine(QStringLiteral("Start listening for LumoSoft data"), TestProcess::WaitMs), qPrintable(run.ended()));
    const QString newSerial = QStringLiteral("NEWSTART") + row;
    QVERIFY2(run.sendFrameUntilStored(port, newSerial, 3, 30000), qPrintable(run.log().right(3000)));
    const QString pavexSerial = QStringLiteral("PVXSTART") + row;
    QVERIFY(sim.start({QStringLiteral("--mac"), QStringLiteral("02:00:00:00:56:0%1").arg(row),
                       QStringLiteral("--sn"), pavexSerial, QStringLiteral("--ref"), QStringLiteral("REF56"),
                       QStringLiteral("--name"), QStringLiteral("Start Sim")}));
    QTRY_COMPARE_WITH_TIMEOUT(ConnectorProcess::deviceValue(port, pavexSerial, QStringLiteral("info.sn")),
                              QJsonValue(pavexSerial), 30000);
    if (Before(before) == Before::RegistryLockGone) {
        // The cached device is loaded, not replaced, and takes its frames.
        QCOMPARE(ConnectorProcess::deviceValue(port, cachedSerial, QStringLiteral("dashboard.statistic.totalimagecount")),
                 QJsonValue(cachedImages));
        QVERIFY2(run.sendFrameUntilStored(port, cachedSerial, cachedImages + 1, 30000),
                 qPrintable(run.log().right(3000)));
    }
    QCOMPARE(run.log().count(QStringLiteral("however such serial is already found")), 0);
    QCOMPARE(run.log().count(QStringLiteral("already contains a connection")), 0);
    QVERIFY2(run.stop(), qPrintable(run.log().right(3000)));
}

void TestFullDiskRoad::killAfterRoomKeepsTreeAndRowsTogether_data()
{
    QTest::addColumn<int>("killAfterMs");
    QTest::addColumn<int>("devices");
    QTest::addColumn<bool>("written");
    QTest::newRow("killed as room comes back") << 0 << 1 << false;
    QTest::newRow("killed 3 s after room") << 3000 << 1 << true;
    // Devices of an earlier run, loaded from the cache.
    QTest::newRow("five cached devices, killed 1 s after room") << 1000 << 5 << false;
}

// A message list comes while the disk is full, after pauses that had grown
// long (as in a long outage); room comes back and the connector is killed
// (kill -9) soon after. After a restart the device holds the list's frame
// and its rows together, or neither: never the tree without its rows, whose
// list would then count as stored and never be written. A few seconds after
// room both are written.
void TestFullDiskRoad::killAfterRoomKeepsTreeAndRowsTogether()
{
    QFETCH(int, killAfterMs);
    QFETCH(int, devices);
    QFETCH(bool, written);
    const int port = kPort + 2;
    QStringList serials;
    for (int i = 1; i <= devices; ++i)
        serials << QStringLiteral("KILL%1").arg(i);
    const QString count = QStringLiteral("dashboard.statistic.totalimagecount");
    const QString listening = QStringLiteral("Start listening for LumoSoft data");
    RoadConnector run;
    const QString data = run.connector.programData();
    const QString problem = TestSupport::mountSmallFileSystem(data, kDiskBytes);
    if (!problem.isEmpty())
        QSKIP(qPrintable(problem));
    const auto unmount = qScopeGuard([&] {
        run.connector.signal(SIGKILL);
        run.connector.waitForExit(10000);
        TestProcess::execute(QStringLiteral("umount"), {data});
    });
    run.connector.setEnvironment({
        {"ZVXHTTPPORT", QString::number(port)},
        {"JOURNAL_STREAM", QStringLiteral("0:0")},
        // Pauses as long as after a long outage; room is looked for often.
        {"ZVX_TABLE_ROWS_RETRY", QStringLiteral("60000")},
        {"ZVX_TABLE_ROWS_RETRY_MAX", QStringLiteral("60000")},
        {"ZVX_ROOM_PROBE", QStringLiteral("250")},
    });
    const auto start = [&] {
        run.lines.clear();
        return run.connector.start({QStringLiteral("-noservice")}) && run.waitForLine(listening, TestProcess::WaitMs);
    };
    QVERIFY2(start(), qPrintable(run.ended()));
    QVERIFY(ConnectorProcess::waitForHttpServer(port));
    for (const QString &serial : std::as_const(serials)) {
        QVERIFY(run.sendFrame(serial, 1));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectorProcess::deviceValue(port, serial, count), QJsonValue(1), 30000);
    }
    if (devices > 1) {
        QVERIFY2(run.stop(), qPrintable(run.log().right(3000)));
        QVERIFY2(start(), qPrintable(run.ended()));
        for (const QString &serial : std::as_const(serials))
            QTRY_COMPARE_WITH_TIMEOUT(ConnectorProcess::deviceValue(port, serial, count), QJsonValue(1), 30000);
    }

    QVERIFY(fillFolder(data));
    for (const QString &serial : std::as_const(serials)) {
        QVERIFY(LumoSoftSender::sendOnce(run.connector.socketPath(QStringLiteral("zvxconnector")),
                                         LumoSoftSender::frame(messagesJson(serial, 2, serial))));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectorProcess::deviceValue(port, serial, count), QJsonValue(2), 20000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(run.log().count(QStringLiteral("rows wait for the store")) >= qMin(devices, 10), 20000);
    QCOMPARE(waitRowsIn(run.connector.configurationDir()), QStringList());

    QVERIFY(QFile::remove(data + QStringLiteral("/filler")));
    if (killAfterMs > 0)
        QTest::qWait(killAfterMs);
    run.connector.signal(SIGKILL);
    QVERIFY(run.connector.waitForExit(TestProcess::WaitMs));

    const QStringList rows = waitRowsIn(run.connector.configurationDir());
    QVERIFY2(start(), qPrintable(run.ended()));
    for (const QString &serial : std::as_const(serials)) {
        QTRY_VERIFY_WITH_TIMEOUT(ConnectorProcess::deviceValue(port, serial, count).isDouble(), 30000);
        const int frame = ConnectorProcess::deviceValue(port, serial, count).toInt();
        const int stored = int(rows.filter(QStringLiteral("wait %1 ").arg(serial)).size());
        qInfo("Killed %d ms after room: %s's tree holds frame %d, its table %d of 20 rows", killAfterMs,
              qPrintable(serial), frame, stored);
        QVERIFY2(frame == 1 || frame == 2, qPrintable(QString::number(frame)));
        if (frame == 2)
            QCOMPARE(stored, 20);
        if (written) {
            QCOMPARE(frame, 2);
            QCOMPARE(stored, 20);
        }
    }
    QVERIFY2(run.stop(), qPrintable(run.log().right(3000)));
}

QTEST_GUILESS_MAIN(TestFullDiskRoad)
#include "tst_fulldiskroad.moc"
