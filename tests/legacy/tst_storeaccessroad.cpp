// The running connector, inside network and mount namespaces of its own,
// with stores it may not open: files of mode 000 or a directory in place of
// a lock file (the connector without the right to override file modes), a
// data folder that is read-only, the own device's store without its lock
// file on a full disk. Every registered device stays the one device of its
// serial, waits for its store, and loads once the cause is gone, without a
// restart; a registry that cannot be read holds up the start, never reads
// as empty.
#include "connectorprocess.h"
#include "logger.h"
#include "lumosoftsender.h"
#include "roaddata.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <sys/stat.h>

namespace {

const int kPort = 50481;
const qint64 kDiskBytes = 24 * 1024 * 1024;
const QString kListening = QStringLiteral("Start listening for LumoSoft data");
const QString kTotal = QStringLiteral("dashboard.statistic.totalimagecount");
const QString kMaking = QStringLiteral("Making a device for serial %1");

// A Software frame; with a list name, three message rows whose texts name it.
QByteArray frame(const QString &serial, int images, const QString &list = QString())
{
    return LumoSoftSender::frame(RoadData::threeRowsJson(serial, images, list, 200));
}

using RoadData::uuidIn;

bool setMode(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool remount(const QString &folder, const char *how)
{
    return TestProcess::execute(QStringLiteral("mount"),
                             {QStringLiteral("-o"), QStringLiteral("remount,%1").arg(QLatin1String(how)), folder})
        == 0;
}

} // namespace

class TestStoreAccessRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void ownDeviceWithoutLockFileOnFullDisk();
    void deviceStoreThatMayNotOpen_data();
    void deviceStoreThatMayNotOpen();
    void registryThatMayNotBeRead();
    void readOnlyDataFolder();

private:
    QString log() { return m_connector->lines(); }
    bool waitForLine(const QString &line, int timeoutMs) { return m_connector->waitForLine(line, timeoutMs); }
    QString ended() { return m_connector->ending(); }
    bool start();
    bool stop();
    bool send(const QString &serial, int images, const QString &list = QString());
    QJsonValue value(const QString &serial, const QString &path = kTotal);
    // The files of the devices' key/value stores.
    QStringList treeFiles();
    // A first run: the own device, and a device per serial holding the
    // count 2 with a list of message rows; their uuids by serial.
    QHash<QString, QString> firstRun(const QStringList &serials);
    // The message rows a device's SQL store holds, in key order.
    QStringList storedRows(const QString &uuid);

    std::unique_ptr<ConnectorProcess> m_connector;
    bool m_mounted = false;
};

void TestStoreAccessRoad::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    if (!TestSupport::insideOwnMountNamespace())
        QSKIP("needs a mount namespace of its own for a small file system");
}

void TestStoreAccessRoad::init()
{
    m_connector = std::make_unique<ConnectorProcess>();
    const QString problem = TestSupport::mountSmallFileSystem(m_connector->programData(), kDiskBytes);
    if (!problem.isEmpty())
        QSKIP(qPrintable(problem));
    m_mounted = true;
    m_connector->setEnvironment({
        {"ZVXHTTPPORT", QString::number(kPort)},
        {"ZVXNEWDEVICESPERMINUTE", QStringLiteral("1000")},
        {"JOURNAL_STREAM", QStringLiteral("0:0")},
        // Each attempt to make a device, also those the info lines leave out.
        {"QT_LOGGING_RULES", QStringLiteral("zvx.device.creator.debug=true")},
        // Stores that did not open, soon asked again.
        {"ZVXFULLDISKRETRY", QStringLiteral("250")},
    });
}

void TestStoreAccessRoad::cleanup()
{
    if (m_connector && m_connector->process().state() != QProcess::NotRunning) {
        m_connector->signal(SIGKILL);
        m_connector->waitForExit(10000);
    }
    if (m_mounted) {
        remount(m_connector->programData(), "rw");
        TestProcess::execute(QStringLiteral("umount"), {m_connector->programData()});
    }
    m_mounted = false;
    m_connector.reset();
}

bool TestStoreAccessRoad::start()
{
    return m_connector->start({QStringLiteral("-noservice")});
}

bool TestStoreAccessRoad::stop()
{
    m_connector->signal(SIGTERM);
    return m_connector->waitForExit(TestProcess::WaitMs) && m_connector->exitedCleanly();
}

bool TestStoreAccessRoad::send(const QString &serial, int images, const QString &list)
{
    return LumoSoftSender::sendOnce(m_connector->socketPath(QStringLiteral("zvxconnector")),
                                    frame(serial, images, list));
}

QJsonValue TestStoreAccessRoad::value(const QString &serial, const QString &path)
{
    return ConnectorProcess::deviceValue(kPort, serial, path);
}

QStringList TestStoreAccessRoad::treeFiles()
{
    return RoadData::treeFiles(m_connector->configurationDir());
}

QStringList TestStoreAccessRoad::storedRows(const QString &uuid)
{
    return RoadData::deviceRowsIn(m_connector->configurationDir(), uuid);
}

QHash<QString, QString> TestStoreAccessRoad::firstRun(const QStringList &serials)
{
    QHash<QString, QString> uuids;
    if (!start() || !waitForLine(kListening, TestProcess::WaitMs))
        return {};
    for (const QString &serial : serials) {
        const QStringList before = treeFiles();
        if (!QTest::qWaitFor([&] { return send(serial, 1) && value(serial) == QJsonValue(1); }, 30000))
            return {};
        // The count 2 comes with its rows.
        if (!send(serial, 2, serial) || !QTest::qWaitFor([&] { return value(serial) == QJsonValue(2); }, 20000))
            return {};
        QStringList made = treeFiles();
        for (const QString &file : before)
            made.removeOne(file);
        if (made.size() != 1)
            return {};
        uuids.insert(serial, uuidIn(made.first()));
        if (!QTest::qWaitFor([&] { return storedRows(uuids.value(serial)).size() == 3; }, 20000))
            return {};
    }
    if (!stop())
        return {};
    return uuids;
}

// The own device's store lost its lock file, and the disk is full at the
// start: the registered own device waits for room, and no second one is made
// meanwhile or after.
void TestStoreAccessRoad::ownDeviceWithoutLockFileOnFullDisk()
{
    const QString own = SystemHelper::machineId();
    QVERIFY2(start(), "no start");
    QVERIFY2(waitForLine(kListening, TestProcess::WaitMs), qPrintable(ended()));
    QTRY_COMPARE_WITH_TIMEOUT(value(own, QStringLiteral("info.sn")), QJsonValue(own), 20000);
    QVERIFY2(stop(), qPrintable(log().right(3000)));
    const QStringList stores = treeFiles();
    QCOMPARE(stores.size(), 1);
    const QString uuid = uuidIn(stores.first());

    QVERIFY(QFile::remove(stores.first() + QStringLiteral("-lock")));
    const QString filler = m_connector->programData() + QStringLiteral("/filler");
    QVERIFY(TestSupport::fillFileSystem(filler, m_connector->programData()));
    QVERIFY(start());
    QVERIFY2(waitForLine(QStringLiteral("Cached device %1 (serial %2) is not loaded").arg(uuid, own), TestProcess::WaitMs),
             qPrintable(ended() + log().right(3000)));
    // Rounds of attempts while the disk stays full.
    QTest::qWait(2000);
    QVERIFY2(ended().isEmpty(), qPrintable(ended()));
    QVERIFY(!log().contains(kListening));

    QVERIFY(QFile::remove(filler));
    QVERIFY2(waitForLine(kListening, TestProcess::WaitMs), qPrintable(ended() + log().right(3000)));
    QVERIFY2(log().contains(QStringLiteral("Stored ZvxconDevice info was updated")), qPrintable(log().right(3000)));
    QCOMPARE(log().count(QStringLiteral("A new ZvxconDevice was created")), 0);
    QCOMPARE(value(own, QStringLiteral("info.sn")), QJsonValue(own));

    QVERIFY2(stop(), qPrintable(log().right(3000)));
    QVERIFY(start());
    QVERIFY2(waitForLine(kListening, TestProcess::WaitMs), qPrintable(ended()));
    QCOMPARE(treeFiles(), stores);
    QCOMPARE(log().count(QStringLiteral("already contains a connection to")), 0);
    QCOMPARE(log().count(QStringLiteral("A new ZvxconDevice was created")), 0);
    QVERIFY2(stop(), qPrintable(log().right(3000)));
}

namespace {
enum class Break { FilesModeZero, LockFileADirectory };
} // namespace

void TestStoreAccessRoad::deviceStoreThatMayNotOpen_data()
{
    QTest::addColumn<int>("how");
    // The cause as the store's line gives it.
    QTest::addColumn<QString>("cause");
    QTest::newRow("store files mode 000") << int(Break::FilesModeZero) << QStringLiteral("Permission denied");
    QTest::newRow("lock file a directory") << int(Break::LockFileADirectory) << QStringLiteral("Is a directory");
}

// A registered device whose store may not be opened keeps its serial: its
// frame makes no second device and waits; once the cause is gone it loads,
// takes what waited, and keeps its earlier count and rows.
void TestStoreAccessRoad::deviceStoreThatMayNotOpen()
{
    QFETCH(int, how);
    QFETCH(QString, cause);
    const QString s1 = QStringLiteral("ACCESS1");
    const QString s2 = QStringLiteral("ACCESS2");
    const QHash<QString, QString> uuids = firstRun({s1, s2});
    QVERIFY2(uuids.size() == 2, qPrintable(ended() + log().right(3000)));
    const QString uuid = uuids.value(s1);
    const QString dir = m_connector->configurationDir();
    const QString trees = dir + QStringLiteral("/trees-%1.db").arg(uuid);
    const QString lock = trees + QStringLiteral("-lock");
    const QString cache = dir + QStringLiteral("/cache-%1.db").arg(uuid);
    if (Break(how) == Break::FilesModeZero) {
        for (const QString &file : {trees, lock, cache})
            QVERIFY(setMode(file, 0));
    } else {
        QVERIFY(QFile::remove(lock));
        QVERIFY(QDir().mkdir(lock));
    }

    m_connector->setWithoutModeOverride(true);
    QVERIFY(start());
    QVERIFY2(waitForLine(kListening, TestProcess::WaitMs), qPrintable(ended() + log().right(3000)));
    // The other device loads as ever.
    QCOMPARE(value(s2), QJsonValue(2));
    QVERIFY(send(s1, 3));
    QVERIFY(send(s2, 3));
    QTRY_COMPARE_WITH_TIMEOUT(value(s2), QJsonValue(3), 20000);
    // Rounds of attempts meanwhile: the cause said once, with the file.
    QTest::qWait(2000);
    QVERIFY2(ended().isEmpty(), qPrintable(ended()));
    QCOMPARE(value(s1), QJsonValue(QJsonValue::Undefined));
    QCOMPARE(log().count(kMaking.arg(s1)), 0);
    QVERIFY2(log().contains(QStringLiteral("Cached device %1 (serial %2) is not loaded").arg(uuid, s1)),
             qPrintable(log().right(3000)));
    const QRegularExpression causeLine(QStringLiteral("Cannot open (store file|database) [^\\n]*%1[^\\n]*%2")
                                           .arg(QRegularExpression::escape(uuid), QRegularExpression::escape(cause)));
    QVERIFY2(log().count(causeLine) == 1, qPrintable(log().right(3000)));

    // Repaired while it runs: the device loads and takes the frame that waited.
    if (Break(how) == Break::FilesModeZero) {
        for (const QString &file : {trees, lock, cache})
            QVERIFY(setMode(file, 0600));
    } else {
        QVERIFY(QDir().rmdir(lock));
    }
    QTRY_COMPARE_WITH_TIMEOUT(value(s1), QJsonValue(3), 30000);
    QVERIFY2(waitForLine(QStringLiteral("Cached device %1 (serial %2) is loaded").arg(uuid, s1), TestProcess::WaitMs),
             qPrintable(log().right(6000)));
    QVERIFY(send(s1, 4));
    QTRY_COMPARE_WITH_TIMEOUT(value(s1), QJsonValue(4), 10000);
    QCOMPARE(log().count(kMaking.arg(s1)), 0);
    QCOMPARE(storedRows(uuid).size(), 3);

    // One store per device after a restart.
    QVERIFY2(stop(), qPrintable(log().right(3000)));
    QCOMPARE(treeFiles().size(), 3);
    QVERIFY(start());
    QVERIFY2(waitForLine(kListening, TestProcess::WaitMs), qPrintable(ended()));
    QTRY_COMPARE_WITH_TIMEOUT(value(s1), QJsonValue(4), 20000);
    QCOMPARE(log().count(QStringLiteral("already contains a connection to")), 0);
    QVERIFY2(stop(), qPrintable(log().right(3000)));
}

// The registry "things" may not be read: the start waits for it, with one
// line for its cause, and no device is made for a known serial; once it can
// be read the cached devices load with their counts and rows, without a
// restart.
void TestStoreAccessRoad::registryThatMayNotBeRead()
{
    const QString s1 = QStringLiteral("REGISTRY1");
    const QString s2 = QStringLiteral("REGISTRY2");
    const QHash<QString, QString> uuids = firstRun({s1, s2});
    QVERIFY2(uuids.size() == 2, qPrintable(ended() + log().right(3000)));
    const QString things = m_connector->configurationDir() + QStringLiteral("/things.db");
    for (const QString &file : {things, things + QStringLiteral("-lock")})
        QVERIFY(setMode(file, 0));

    m_connector->setWithoutModeOverride(true);
    QVERIFY(start());
    QVERIFY2(waitForLine(QStringLiteral("The device registry cannot be read"), TestProcess::WaitMs),
             qPrintable(ended() + log().right(3000)));
    QVERIFY(ConnectorProcess::waitForHttpServer(kPort));
    QTest::qWait(250 * (Logger::WarningBurst + 5));
    QVERIFY2(ended().isEmpty(), qPrintable(ended()));
    QVERIFY(!log().contains(kListening));
    QCOMPARE(log().count(QStringLiteral("A new ZvxconDevice was created")), 0);
    QVERIFY2(log().count(QStringLiteral("The device registry cannot be read")) <= Logger::WarningBurst,
             qPrintable(log().right(3000)));
    QVERIFY2(log().count(QStringLiteral("things.db: Permission denied")) == 1, qPrintable(log().right(3000)));

    for (const QString &file : {things, things + QStringLiteral("-lock")})
        QVERIFY(setMode(file, 0600));
    QVERIFY2(waitForLine(kListening, TestProcess::WaitMs), qPrintable(ended() + log().right(3000)));
    QCOMPARE(log().count(QStringLiteral("A new ZvxconDevice was created")), 0);
    for (const QString &serial : {s1, s2}) {
        QCOMPARE(value(serial), QJsonValue(2));
        QVERIFY(send(serial, 3));
        QTRY_COMPARE_WITH_TIMEOUT(value(serial), QJsonValue(3), 20000);
        QCOMPARE(log().count(kMaking.arg(serial)), 0);
        QCOMPARE(storedRows(uuids.value(serial)).size(), 3);
    }
    QCOMPARE(treeFiles().size(), 3);
    QVERIFY2(stop(), qPrintable(log().right(3000)));
}

// The whole data folder read-only, as a file system is remounted after an
// error: the start waits, no store floods the log, and once it is writable
// again everything loads without a restart.
void TestStoreAccessRoad::readOnlyDataFolder()
{
    const QString s1 = QStringLiteral("READONLY1");
    const QHash<QString, QString> uuids = firstRun({s1});
    QVERIFY2(uuids.size() == 1, qPrintable(ended() + log().right(3000)));
    const QString data = m_connector->programData();
    QVERIFY(remount(data, "ro"));
    QVERIFY(start());
    QVERIFY2(waitForLine(QStringLiteral("The device registry cannot be read"), TestProcess::WaitMs),
             qPrintable(ended() + log().right(3000)));
    QTest::qWait(250 * (Logger::WarningBurst + 5));
    QVERIFY2(ended().isEmpty(), qPrintable(ended()));
    QVERIFY(!log().contains(kListening));
    QVERIFY2(log().count(QStringLiteral("Read-only file system")) >= 1, qPrintable(log().right(3000)));
    QCOMPARE(log().count(QStringLiteral("database not open")), 0);
    QCOMPARE(log().count(QStringLiteral("A new ZvxconDevice was created")), 0);

    QVERIFY(remount(data, "rw"));
    QVERIFY2(waitForLine(kListening, TestProcess::WaitMs), qPrintable(ended() + log().right(3000)));
    QCOMPARE(value(s1), QJsonValue(2));
    QVERIFY(send(s1, 3));
    QTRY_COMPARE_WITH_TIMEOUT(value(s1), QJsonValue(3), 20000);
    QCOMPARE(log().count(kMaking.arg(s1)), 0);
    QCOMPARE(storedRows(uuids.value(s1)).size(), 3);
    QCOMPARE(treeFiles().size(), 2);
    QCOMPARE(log().count(QStringLiteral("database not open")), 0);
    QVERIFY2(stop(), qPrintable(log().right(3000)));
}

QTEST_GUILESS_MAIN(TestStoreAccessRoad)
#include "tst_storeaccessroad.moc"
