/*
 * Exercises a LegacyCloudManager from outside: when it collects, how it picks its interval, and
 * what it logs or reports about device reads it cannot deliver. The tests build their own managers
 * and watch them through signal spies, a log scan and recorded reports. Those that need a cloud
 * start a simulator, export its settings to the environment, build the manager, call start() and
 * wait for initalized before going on. Environment variables and recorded reports are shared by
 * the whole process, so tests clear or unset what they would otherwise pass on.
 */
#include "cloudsimulator.h"
#include "cloudwritebuffer.h"
#include "legacycloudmanager.h"
#include "logscan.h"
#include "realtimesimulator.h"
#include "reportrecorder.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {
const QString kAppId = QStringLiteral("ZorvexConnector:2025.04.0.883");

// The map key is the thing id, empty here, and the device data is an empty tree, so the serial is
// the only thing that varies between these reads.
DeviceRead readOf(const QString &serial)
{
    return DeviceRead({serial, QStringLiteral("REF"), QStringLiteral("Device")}, QDateTime::currentDateTime(),
                      {{QString(), QVariantMap{{QStringLiteral("deviceData"), QVariantMap()}}}});
}
} // namespace

class TestLegacyCloudManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    // Qt Test calls a slot ending in _data first, then runs the test of the same name once for
    // each row it added.
    void fixedIntervalWithoutJitter_data();
    void fixedIntervalWithoutJitter();
    void collectTimerDrawsEachIntervalAnew();
    void collectSettingsFromEnvironment_data();
    void collectSettingsFromEnvironment();
    void establishedConnectionCollectsAtOnce();
    void readsWithoutGraphQlClientAreNotReportedWritten();
    void startsAsCloudManager();
    void collectsWhileRealtimeCannotOpen();
    void readWithoutSerialIsNotCalledReplaced();
    void droppedReadsAreReported_data();
    void droppedReadsAreReported();
};

void TestLegacyCloudManager::initTestCase()
{
    // Sockets without a proxy of their own use the application proxy. A proxy set on the machine
    // could otherwise stand between the manager and the simulator.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

void TestLegacyCloudManager::fixedIntervalWithoutJitter_data()
{
    QTest::addColumn<int>("jitter");
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -5;
}

void TestLegacyCloudManager::fixedIntervalWithoutJitter()
{
    QFETCH(int, jitter);
    LegacyCloudManager manager(nullptr, kAppId, nullptr, {120, jitter});
    QSignalSpy collect(&manager, &LegacyCloudManager::collect);
    QCOMPARE(manager.collectInterval(), 120);
    QVERIFY(collect.wait(2000));
    // Compared again after a collection, because the next interval is drawn then. A jitter of -5
    // that slipped into the draw could show up only in this second value.
    QCOMPARE(manager.collectInterval(), 120);

    // The defaults: 540000 ms, no extra delay.
    LegacyCloudManager defaults;
    // A manager built without settings uses 540000 ms. That differs from the 420000 ms that
    // replace an interval of zero, see collectSettingsFromEnvironment().
    QCOMPARE(defaults.collectInterval(), 540000);
}

void TestLegacyCloudManager::collectTimerDrawsEachIntervalAnew()
{
    const int timeout = 150;
    const int jitter = 100;
    LegacyCloudManager manager(nullptr, kAppId, nullptr, {timeout, jitter});
    QList<int> intervals{manager.collectInterval()};
    // Milliseconds from one collection to the next. The bound checked below is 150 * 95 / 100 =
    // 142 in integer arithmetic.
    QList<qint64> gaps;
    QElapsedTimer clock;
    clock.start();
    // Declared after the lists and the clock, so it is destroyed before them. That ends the
    // connection and any pending single shot while the captured references are still valid.
    QObject context;
    connect(&manager, &LegacyCloudManager::collect, &context, [&] {
        gaps << clock.restart();
        // The next interval is drawn right after this emission.
        QTimer::singleShot(0, &context, [&] { intervals << manager.collectInterval(); });
    });
    // Six values are the one read at the start plus one after each of five collections. Even at
    // the longest draw, 249 ms, that takes about 1.25 s.
    QTRY_VERIFY_WITH_TIMEOUT(intervals.size() >= 6, 5000);

    for (int interval : std::as_const(intervals)) {
        // The upper end is exclusive: 150 up to 249 are allowed, 250 is not.
        QVERIFY2(interval >= timeout && interval < timeout + jitter, qPrintable(QString::number(interval)));
    }
    // Five equal draws out of 100 values would be a fixed interval.
    QVERIFY(QSet<int>(intervals.cbegin(), intervals.cend()).size() > 1);
    // Each collection waits at least the base interval (coarse timers may
    // fire up to 5 % early).
    for (qint64 gap : std::as_const(gaps))
        QVERIFY2(gap >= timeout * 95 / 100, qPrintable(QString::number(gap)));
}

void TestLegacyCloudManager::establishedConnectionCollectsAtOnce()
{
    // With a minute between timer collections, one counted in this test comes from connected() and
    // not from the timer.
    LegacyCloudManager manager(nullptr, kAppId, nullptr, {60000, 0});
    QSignalSpy collect(&manager, &LegacyCloudManager::collect);
    manager.connected();
    // There is no wait before this check, so connected() has to emit collect before it returns.
    QCOMPARE(collect.size(), 1);
    manager.disconnected();
    QCOMPARE(collect.size(), 1);
}

void TestLegacyCloudManager::readsWithoutGraphQlClientAreNotReportedWritten()
{
    LegacyCloudManager manager(nullptr, kAppId, nullptr, {60000, 0});
    QSignalSpy written(&manager, &LegacyCloudManager::written);
    QSignalSpy writtenAnonymous(&manager, &LegacyCloudManager::writtenUnregisteredDevice);
    // Each serial is written three times, so repeated writes for one device are covered as well as
    // writes for different ones. The manager is not started.
    for (int i = 0; i < 3; ++i) {
        manager.writeDeviceRead(readOf(QStringLiteral("SN-1")), manager.signInGeneration());
        manager.writeDeviceRead(readOf(QStringLiteral("SN-2")), manager.signInGeneration());
    }
    // Lets the event loop run, so that a signal emitted late would be counted. Without it the
    // checks for zero could pass too early.
    QTest::qWait(50);
    QCOMPARE(written.size(), 0);
    QCOMPARE(writtenAnonymous.size(), 0);
}

void TestLegacyCloudManager::startsAsCloudManager()
{
    CloudSimulator cloud;
    QVERIFY(cloud.listen() > 0);
    cloud.exportEnvironment();
    LegacyCloudManager manager(nullptr, kAppId, nullptr, {60000, 0});
    // Started and watched through the base class, as by a caller that knows only CloudManager.
    CloudManager *base = &manager;
    QSignalSpy initalized(base, &CloudManager::initalized);
    base->start();
    QVERIFY(initalized.wait(5000));
    QCOMPARE(cloud.probes, 1);
    QVERIFY(!base->isAuth());
}

void TestLegacyCloudManager::collectsWhileRealtimeCannotOpen()
{
    const QString verifier = QStringLiteral("verifier-0123456789-0123456789-0123456789-xyz");
    const QString redirect = QStringLiteral("http://127.0.0.1:50321");
    const QString retry = QStringLiteral("retrying websocket connection after:");
    const QString lost = QStringLiteral("Disconnected from cloud.");
    // Made before the manager and kept to the end: the counts below cover the whole test, not just
    // the latest phase.
    LogScan log;
    CloudSimulator cloud;
    QVERIFY(cloud.listen() > 0);
    cloud.exportEnvironment();
    qputenv("ZVX_RECONNECT_DELAYS", "40");
    // Runs on an early return too, so a failed check does not leave the short delay to later
    // tests.
    const auto restore = qScopeGuard([] { qunsetenv("ZVX_RECONNECT_DELAYS"); });
    // Refusing starts before the sign-in, so no opening can succeed before the failures are
    // counted.
    QVERIFY(cloud.realtime()->setRefusing(true));
    const int interval = 300;
    LegacyCloudManager manager(nullptr, kAppId, nullptr, {interval, 0});
    QSignalSpy initalized(&manager, &CloudManager::initalized);
    manager.start();
    QVERIFY(initalized.wait(5000));
    QSignalSpy signedIn(&manager, &CloudManager::authenticationStateChanged);
    // The simulator gets only the challenge derived from the verifier; the manager presents the
    // verifier itself when it exchanges the code.
    cloud.issueCode(QStringLiteral("code-1"), CloudSimulator::challengeFor(verifier), redirect);
    manager.exchangeAuthorizationCode(verifier, QStringLiteral("code-1"), redirect);
    QVERIFY(signedIn.wait(5000));
    QVERIFY(manager.isAuth());

    // Signed in, every opening fails and is tried again after 40 ms; the
    // collect timer keeps its own pace all the same. A failed opening is no
    // loss of the connection.
    QSignalSpy collect(&manager, &LegacyCloudManager::collect);
    QTRY_VERIFY_WITH_TIMEOUT(collect.size() >= 3, 10000);
    QVERIFY(!manager.isConnected());
    // Three collections span at least two full intervals, about 600 ms. At 40 ms a try that leaves
    // room for up to 15 retries, so five allows for a slow machine.
    QVERIFY2(log.linesContaining({retry}).size() >= 5, "the openings were not tried again");
    QVERIFY(log.linesContaining({lost}).isEmpty());
    QVERIFY(log.linesContaining({QStringLiteral("Connected to cloud.")}).isEmpty());

    QVERIFY(cloud.realtime()->setRefusing(false));
    QTRY_VERIFY_WITH_TIMEOUT(manager.isConnected(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(log.linesContaining({QStringLiteral("Connected to cloud.")}).size(), 1, 5000);

    // One real loss, then failed openings again: one line for the loss,
    // and collecting goes on.
    const int retriesBefore = int(log.linesContaining({retry}).size());
    collect.clear();
    // Nothing else here ends the open connection: the wait below relies on this call closing it as
    // well as refusing new ones.
    QVERIFY(cloud.realtime()->setRefusing(true));
    QTRY_VERIFY_WITH_TIMEOUT(!manager.isConnected(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(collect.size() >= 3, 10000);
    QVERIFY2(log.linesContaining({retry}).size() >= retriesBefore + 5, "the openings were not tried again");
    // Counted since the start of the test, so neither the refused openings before the first
    // connection nor those after the loss may add a line.
    QCOMPARE(log.linesContaining({lost}).size(), 1);
}

void TestLegacyCloudManager::readWithoutSerialIsNotCalledReplaced()
{
    LogScan log;
    LegacyCloudManager manager(nullptr, kAppId, nullptr, {60000, 0});
    // The log is read straight after this call, so the refusal has to be logged before it returns.
    manager.writeDeviceRead(readOf(QString()), manager.signInGeneration());
    QVERIFY(!log.linesContaining({QStringLiteral("Refusing a cloud write without serial")}).isEmpty());
    QVERIFY2(log.linesContaining({QStringLiteral("replaced with a newer write")}).isEmpty(),
             "a refused read was reported as replaced");
}

void TestLegacyCloudManager::droppedReadsAreReported_data()
{
    QTest::addColumn<bool>("timedOut");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("weight");
    QTest::addColumn<QVariantMap>("context");
    QTest::newRow("replaced by a newer read")
        << false << QStringLiteral("Dropped a device read, because it was replaced with a newer write.") << 500
        << QVariantMap{{QStringLiteral("read.serial"), QStringLiteral("SN-1")},
                       {QStringLiteral("read.thingid"), QStringLiteral("thing-7")}};
    // The buffer's timedOut signal carries only the serial, so this context has no thing id, and
    // its key differs from the one in the row above.
    QTest::newRow("timed out")
        << true << QStringLiteral("Dropped a device read, because it was replaced with a newer write after a timeout.")
        << 10 << QVariantMap{{QStringLiteral("serial"), QStringLiteral("SN-1")}};
}

// Each read the bridge gives up reaches monitoring once, besides its warning.
void TestLegacyCloudManager::droppedReadsAreReported()
{
    QFETCH(bool, timedOut);
    QFETCH(QString, message);
    QFETCH(int, weight);
    QFETCH(QVariantMap, context);
    // The recorder is shared by all rows. A report left from the previous one would break the
    // count of one below.
    ReportRecorder::clear();
    CloudSimulator cloud;
    QVERIFY(cloud.listen() > 0);
    cloud.exportEnvironment();
    // The first read's mutation is never answered.
    cloud.graphQlHang = true;
    LegacyCloudManager manager(nullptr, kAppId, nullptr, {60000, 0});
    QSignalSpy initalized(&manager, &CloudManager::initalized);
    manager.start();
    QVERIFY(initalized.wait(5000));
    if (timedOut) {
        // The buffer's own clock is its test's matter; here only the bridge's
        // answer to a read given up.
        auto *buffer = manager.findChild<CloudWriteBuffer *>();
        // Found by type among the manager's child objects, so the buffer has to stay in the
        // manager's object tree.
        QVERIFY(buffer);
        Q_EMIT buffer->timedOut(QStringLiteral("SN-1"));
    } else {
        // The second read waits for the first one's answer, and the third
        // replaces it.
        const QVariantMap sn{{QStringLiteral("value"), QStringLiteral("SN-1")}, {QStringLiteral("ts-mod-value"), 1000}};
        const QVariantMap info{{QStringLiteral("children"), QVariantMap{{QStringLiteral("sn"), sn}}}};
        const QVariantMap root{{QStringLiteral("children"), QVariantMap{{QStringLiteral("info"), info}}}};
        // The key thing-7 is what the report must give back as read.thingid.
        const DeviceRead read({QStringLiteral("SN-1"), QStringLiteral("REF"), QStringLiteral("Device")},
                              QDateTime::currentDateTime(),
                              {{QStringLiteral("thing-7"), QVariantMap{{QStringLiteral("deviceData"), root}}}});
        for (int i = 0; i < 3; ++i)
            manager.writeDeviceRead(read, manager.signInGeneration());
    }
    const QList<ReportRecorder::Recorded> reports = ReportRecorder::reports();
    // Three writes make one report: the first is under way, the third is still waiting, and only
    // the second was given up.
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().message, message);
    QCOMPARE(reports.first().report.level, 2);
    QCOMPARE(reports.first().report.weight, weight);
    QCOMPARE(reports.first().report.context, context);
}

void TestLegacyCloudManager::collectSettingsFromEnvironment_data()
{
    QTest::addColumn<QByteArray>("timeout");
    QTest::addColumn<QByteArray>("jitter");
    QTest::addColumn<int>("expectedTimeout");
    QTest::addColumn<int>("expectedJitter");
    // A null value leaves the variable unset.
    QTest::newRow("unset") << QByteArray() << QByteArray() << 420000 << 120000;
    QTest::newRow("numbers") << QByteArray("1000") << QByteArray("0") << 1000 << 0;
    // The two variables are judged separately: the zero interval falls back to 420000 while the
    // jitter of 5 is kept.
    QTest::newRow("zero interval") << QByteArray("0") << QByteArray("5") << 420000 << 5;
    // A negative jitter from the environment becomes the default of 120000, whereas one passed to
    // the constructor means no jitter.
    QTest::newRow("negative") << QByteArray("-5") << QByteArray("-1") << 420000 << 120000;
    QTest::newRow("not numbers") << QByteArray("soon") << QByteArray("1.5") << 420000 << 120000;
    QTest::newRow("empty") << QByteArray("") << QByteArray("") << 420000 << 120000;
    // 99999999999 is larger than 2147483647, the most a 32-bit int holds.
    QTest::newRow("beyond a timer's range") << QByteArray("99999999999") << QByteArray("7") << 420000 << 7;
}

void TestLegacyCloudManager::collectSettingsFromEnvironment()
{
    QFETCH(QByteArray, timeout);
    QFETCH(QByteArray, jitter);
    QFETCH(int, expectedTimeout);
    QFETCH(int, expectedJitter);
    // Tests for null and not for empty: QByteArray("") is not null, so the "empty" row sets the
    // variable to an empty text instead of removing it.
    const auto set = [](const char *name, const QByteArray &value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("ZVXCOLLECTTIMEOUT", timeout);
    set("ZVXCOLLECTJITTER", jitter);
    const CollectSettings settings = CollectSettings::fromEnvironment();
    // Removed before the comparisons, because a failing QCOMPARE returns at once and would leave
    // the values to the next row.
    qunsetenv("ZVXCOLLECTTIMEOUT");
    qunsetenv("ZVXCOLLECTJITTER");
    QCOMPARE(settings.timeout, expectedTimeout);
    QCOMPARE(settings.jitter, expectedJitter);

    // Whatever arrives, the timer never runs with a zero interval.
    LegacyCloudManager manager(nullptr, QString(), nullptr, {0, 0});
    // A QTimer with interval zero fires on every pass of the event loop, so the constructor has to
    // replace a zero that did not come through fromEnvironment().
    QCOMPARE(manager.collectInterval(), 420000);
}

QTEST_GUILESS_MAIN(TestLegacyCloudManager)
#include "tst_legacycloudmanager.moc"
