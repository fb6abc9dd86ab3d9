#include "logburst.h"
#include "logger.h"
#include "pavexconnectionscheduler_p.h"
#include "pavexmanager.h"
#include "pavexmanager_p.h"
#include "pavexpeer.h"
#include "pavexpeer_p.h"
#include "pavexpeerworker.h"
#include "pavexsimprocess.h"

#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUdpSocket>

#include <atomic>
#include <functional>
#include <memory>

namespace {
const QString DeviceMac = QStringLiteral("00:11:22:33:44:55");
const QString DeviceIp = QStringLiteral("192.0.2.2");
const QString DiscoveryPrefix = QStringLiteral("REQ D");
const QHostAddress Connector(QStringLiteral("192.0.2.1"));
// Floods go in batches that the receiving socket holds.
constexpr int FloodBatch = 100;
#if defined(__SANITIZE_ADDRESS__)
// Every datagram crosses two threads under the sanitizers' checks: three
// thousand still go well past each bound of 1024.
constexpr int LargeFlood = 3000;
#else
constexpr int LargeFlood = 10000;
#endif

QByteArray getAnswerDatagram(const QString &mac, const QString &sn, const QByteArray &values = {})
{
    return "g " + mac.toLatin1() + "\naddr1=" + DeviceIp.toLatin1() + "\nDEV_SN=" + sn.toLatin1() + values;
}

QString forgedSerial(int i)
{
    return QStringLiteral("FORGED-%1").arg(i);
}

// Hardware addresses the answer parser takes, one per i below 10^6.
QString forgedHardwareAddress(int i)
{
    return QStringLiteral("02:00:00:%1:%2:%3")
        .arg(i / 10000, 2, 10, QLatin1Char('0'))
        .arg(i / 100 % 100, 2, 10, QLatin1Char('0'))
        .arg(i % 100, 2, 10, QLatin1Char('0'));
}

// Runs the event loop until done or the time is up.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return done();
}

// Counts the log lines that contain a text while it lives; every line goes
// on to the test's own handler.
class LineCounter
{
public:
    explicit LineCounter(const QString &text)
    {
        s_text = text;
        s_count = 0;
        s_previous = qInstallMessageHandler(&LineCounter::handle);
    }
    ~LineCounter() { qInstallMessageHandler(s_previous); }
    int count() const { return s_count; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (message.contains(s_text))
            ++s_count;
        s_previous(type, context, message);
    }
    static inline QString s_text;
    static inline int s_count = 0;
    static inline QtMessageHandler s_previous = nullptr;
};

// For a flood, while it lives: the log's clock stands still, so one burst
// window spans the whole flood, and the manager's debug line per datagram
// stays out of the log.
class FloodLogging
{
public:
    FloodLogging()
    {
        const QDateTime logTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);
        LogBurst::setClock([logTime] { return logTime; });
        QLoggingCategory::setFilterRules(QStringLiteral("zvxcon.pavex.debug=false"));
    }
    ~FloodLogging()
    {
        LogBurst::setClock({});
        QLoggingCategory::setFilterRules(QString());
    }
    Q_DISABLE_COPY_MOVE(FloodLogging)
};

// Counts the queued calls that reach an object of the main thread or one of
// its children while it lives.
class QueuedCallCounter : public QObject
{
public:
    explicit QueuedCallCounter(QObject *target)
        : m_target(target)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~QueuedCallCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int count() const { return m_count; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall && (watched == m_target || watched->parent() == m_target))
            ++m_count;
        return false;
    }

private:
    QObject *m_target;
    int m_count = 0;
};

// Counts the answers the peer's worker takes, on the worker's thread.
void countTakenAnswers(PavexPeer *peer, std::atomic<int> &taken)
{
    PavexPeerWorker *worker = peer->privatePart()->worker;
    QObject::connect(worker, &PavexPeerWorker::deviceDiscovered, worker, [&taken] { ++taken; },
                     Qt::DirectConnection);
    QObject::connect(worker, &PavexPeerWorker::getResponseReceived, worker, [&taken] { ++taken; },
                     Qt::DirectConnection);
}

// Sends the datagrams while this thread handles no events, as when the main
// thread is busy: each batch taken by the worker before the next is sent.
bool sendWhileHeld(QUdpSocket &host, const QList<QByteArray> &datagrams, const std::atomic<int> &taken)
{
    for (qsizetype from = 0; from < datagrams.size(); from += FloodBatch) {
        const qsizetype expected = taken + qMin(datagrams.size() - from, qsizetype(FloodBatch));
        for (qsizetype i = from; i < qMin(datagrams.size(), from + FloodBatch); ++i) {
            if (host.writeDatagram(datagrams.at(i), Connector, PavexProtocol::DefaultResponsePort)
                != datagrams.at(i).size())
                return false;
        }
        const QDeadlineTimer deadline(20000);
        while (taken < expected && !deadline.hasExpired())
            QThread::msleep(1);
        if (taken < expected)
            return false;
    }
    return true;
}

// Emits the settings a Pavex connector would hand in.
class SettingsSource : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void pavexConfigurationChanged(DevicePavexSettings conf);
};
} // namespace

class TestPavexNetwork : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void discoveryReportsIdentityAndNetwork_data();
    void discoveryReportsIdentityAndNetwork();
    void answersFromAForeignSenderAreDropped();
    void ownConsecutiveRequestsAreNotASecondDevice();
    void repeatInsideTheWindowIsASecondDevice();
    void stoppedPeerHoldsRequestsUntilStart();
    void timeSlotsHoldDiscoveryBetweenSlots();
    void applyConfirmedByTheDevice();
    void applyIgnoredByTheDeviceFails();
    void silentDeviceFailsApply();
    void maliciousValueIsNeverSent_data();
    void maliciousValueIsNeverSent();
    void forgedSerialsLeaveTheRecordsBounded_data();
    void forgedSerialsLeaveTheRecordsBounded();
    void forgedAddressesLeaveTheDeadlinesBounded_data();
    void forgedAddressesLeaveTheDeadlinesBounded();
    void busyMainThreadGetsTheLatestAnswerPerDevice();
    void answersOfTooManyDevicesWaitingAreRefused();

private:
    std::unique_ptr<PavexManager> startManager(int detectionInterval = 1);
    PavexInformation discoverDevice(PavexManager &manager);
    // A host at the device's address, once the manager's peer hears it.
    bool bindHost(QUdpSocket &host, PavexManager &manager);
    // Sends the datagrams in batches, each handled (handled() reaching its
    // count) before the next; beforeBatch runs before each batch is sent.
    static bool flood(QUdpSocket &host, const QList<QByteArray> &datagrams, const std::function<qsizetype()> &handled,
                      const std::function<void(QUdpSocket &)> &beforeBatch = {});

    std::unique_ptr<PavexSimProcess> sim;
};

void TestPavexNetwork::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("Broadcasts only inside a network namespace of the test's own");
    qRegisterMetaType<PavexInformation>("PavexInformation");
    qputenv("ZVX_DISABLE_PAVEX_TIMEMULTIPLEXING", "");
}

void TestPavexNetwork::init()
{
    sim = std::make_unique<PavexSimProcess>();
}

void TestPavexNetwork::cleanup()
{
    sim.reset();
    qunsetenv("ZVXPAVEXREQUESTPORT");
}

std::unique_ptr<PavexManager> TestPavexNetwork::startManager(int detectionInterval)
{
    auto manager = std::make_unique<PavexManager>();
    manager->start(detectionInterval, detectionInterval);
    return manager;
}

PavexInformation TestPavexNetwork::discoverDevice(PavexManager &manager)
{
    // A get answer without "addr1" from the device's own address counts as
    // its answer too (the garbage mode sends an empty one): the report that
    // names the device is the one wanted.
    QSignalSpy received(&manager, &PavexManager::deviceInformationReceived);
    PavexInformation found;
    (void)QTest::qWaitFor(
        [&] {
            for (const QList<QVariant> &args : std::as_const(received)) {
                const auto info = args.first().value<PavexInformation>();
                if (!info.name.isEmpty()) {
                    found = info;
                    return true;
                }
            }
            return false;
        },
        8000);
    return found;
}

void TestPavexNetwork::discoveryReportsIdentityAndNetwork_data()
{
    QTest::addColumn<QStringList>("simArguments");
    QTest::addColumn<QByteArray>("requestPort");
    QTest::newRow("tab layout") << QStringList() << QByteArray();
    QTest::newRow("blank layout") << QStringList{"--layout", "blank"} << QByteArray();
    QTest::newRow("garbage around the answers") << QStringList{"--mode", "garbage"} << QByteArray();
    QTest::newRow("request port from environment") << QStringList{"--request-port", "46000"} << QByteArray("46000");
}

void TestPavexNetwork::discoveryReportsIdentityAndNetwork()
{
    QFETCH(QStringList, simArguments);
    QFETCH(QByteArray, requestPort);
    if (!requestPort.isEmpty())
        qputenv("ZVXPAVEXREQUESTPORT", requestPort);
    QVERIFY(sim->start(simArguments));
    auto manager = startManager();
    QSignalSpy legacies(manager.get(), &PavexManager::multipleLegaciesDetected);

    const PavexInformation info = discoverDevice(*manager);
    QCOMPARE(info.hardwareAddress, DeviceMac);
    QCOMPARE(info.ipAddress, DeviceIp);
    QCOMPARE(info.name, QString("Sim Device"));
    QCOMPARE(info.ref, QString("REF100"));
    QCOMPARE(info.sn, QString("SN0001"));
    QCOMPARE(info.description, QString("Lab"));
    QCOMPARE(info.additionalValue("mask1"), QString("255.255.255.0"));
    QCOMPARE(info.additionalValue("gateway"), QString("192.0.2.254"));
    QCOMPARE(info.additionalValue("dhcp"), QString("off"));
    QVERIFY(info.hasValidNetworkConfiguration());
    QVERIFY(manager->devices().contains("SN0001"));
    QVERIFY(sim->count("REQ G " + DeviceMac) >= 1);
    QCOMPARE(legacies.count(), 0);
}

void TestPavexNetwork::answersFromAForeignSenderAreDropped()
{
    QVERIFY(sim->start({"--send-from", "192.0.2.1"}));
    auto manager = startManager();
    QSignalSpy received(manager.get(), &PavexManager::deviceInformationReceived);
    QVERIFY(sim->waitFor(DiscoveryPrefix, 8000, 2));
    // Two rounds answered by the device, none accepted.
    QTest::qWait(300);
    QCOMPARE(received.count(), 0);
    QCOMPARE(sim->count("REQ G"), 0);
}

void TestPavexNetwork::ownConsecutiveRequestsAreNotASecondDevice()
{
    QVERIFY(sim->start({}));
    auto manager = startManager(10); // a repeat window of 9 s
    QSignalSpy received(manager.get(), &PavexManager::deviceInformationReceived);
    QSignalSpy legacies(manager.get(), &PavexManager::multipleLegaciesDetected);
    PavexPeer *peer = manager->privatePart()->peer;
    QTRY_VERIFY_WITH_TIMEOUT(manager->privatePart()->discoveryRound == 0, 100);
    for (int round = 1; round <= 3; ++round) {
        peer->discover();
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), round, 5000);
    }
    QCOMPARE(legacies.count(), 0);
}

void TestPavexNetwork::repeatInsideTheWindowIsASecondDevice()
{
    QVERIFY(sim->start({"--mode", "duplicate"}));
    auto manager = startManager(10);
    QSignalSpy received(manager.get(), &PavexManager::deviceInformationReceived);
    QSignalSpy legacies(manager.get(), &PavexManager::multipleLegaciesDetected);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("filtered out due to very short time interval"));
    manager->privatePart()->peer->discover();
    QTRY_COMPARE_WITH_TIMEOUT(legacies.count(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
    // Only the first answer asks the device for its data.
    QCOMPARE(sim->count("REQ G"), 1);
}

void TestPavexNetwork::stoppedPeerHoldsRequestsUntilStart()
{
    QVERIFY(sim->start({}));
    PavexPeer peer;
    QSignalSpy connected(&peer, &PavexPeer::connected);
    peer.discover();
    peer.put(DeviceMac, "location", "A");
    peer.apply(DeviceMac, StringMap{{"location", "B"}});
    peer.get(DeviceMac);
    QTest::qWait(200);
    QCOMPARE(sim->count("REQ"), 0);

    peer.start();
    QVERIFY(connected.wait(5000));
    QVERIFY(sim->waitFor(DiscoveryPrefix, 5000));
    QTest::qWait(200);
    // The newest request per device, then the discovery; the get is gone.
    const QStringList requests = sim->requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0), "A " + DeviceMac + " location=B");
    QVERIFY(requests.at(1).startsWith("D "));

    // While running, requests go out at once.
    peer.get(DeviceMac);
    QVERIFY(sim->waitFor("REQ G", 5000));
}

void TestPavexNetwork::timeSlotsHoldDiscoveryBetweenSlots()
{
    QVERIFY(sim->start({}));
    PavexPeer peer;
    auto *scheduler = new PavexTimeMultiplexedConnectionScheduler(&peer);
    auto *d = static_cast<PavexTimeMultiplexedConnectionSchedulerPrivate *>(scheduler->privatePart());
    // Far from any slot, so only the calls below open and close them.
    d->clock = [] { return QDateTime(QDate(2026, 1, 1), QTime(12, 0, 12), Qt::UTC); };
    scheduler->start(1, 1);
    QCOMPARE(d->nextBegin, QDateTime(QDate(2026, 1, 1), QTime(12, 0, 18), Qt::UTC));

    QSignalSpy connected(&peer, &PavexPeer::connected);
    QSignalSpy ticks(&d->detectionTimer, &QTimer::timeout);
    // Detection timeouts between slots are held.
    QTRY_VERIFY_WITH_TIMEOUT(ticks.size() >= 2, 20000);
    QVERIFY(sim->waitFor("NEVER", 500) == false);
    QCOMPARE(sim->count(DiscoveryPrefix), 0);

    // No tick within the slot: what goes out is only what was held. Under
    // load a tick of the running timer would send a discovery of its own.
    d->detectionTimer.stop();
    d->beginTimeSlot();
    QVERIFY(connected.wait(5000));
    QVERIFY(sim->waitFor(DiscoveryPrefix, 3000));
    QVERIFY(sim->waitFor("NEVER", 500) == false);
    const int inSlot = sim->count(DiscoveryPrefix);
    QCOMPARE(inSlot, 1); // held requests collapse into one discovery

    d->endTimeSlot();
    d->detectionTimer.start();
    ticks.clear();
    QTRY_VERIFY_WITH_TIMEOUT(ticks.size() >= 2, 20000);
    QVERIFY(sim->waitFor("NEVER", 500) == false);
    QCOMPARE(sim->count(DiscoveryPrefix), inSlot);
    d->beginTimeSlot();
    QVERIFY(sim->waitFor(DiscoveryPrefix, 3000, inSlot + 1));
    scheduler->stop();
    QVERIFY(!d->beginTimer.isActive());
    QVERIFY(!d->endTimer.isActive());
}

void TestPavexNetwork::applyConfirmedByTheDevice()
{
    QVERIFY(sim->start({}));
    auto manager = startManager(2);
    QCOMPARE(discoverDevice(*manager).sn, QString("SN0001"));

    SettingsSource source;
    connect(&source, &SettingsSource::pavexConfigurationChanged, manager.get(), &PavexManager::applyNetworkConfig);
    QSignalSpy applied(manager.get(), &PavexManager::networkConfigApplied);
    QSignalSpy failed(manager.get(), &PavexManager::networkConfigApplicationFailed);
    Q_EMIT source.pavexConfigurationChanged({{"mac", DeviceMac},
                                             {"dhcp", "1"},
                                             {"location", "Room 2"},
                                             {"mask1", "255.255.0.0"},
                                             {"addr1", ""}});
    QVERIFY(applied.wait(8000));
    QCOMPARE(applied.first().first().value<QObject *>(), &source);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(sim->requests("A"), QStringList("A " + DeviceMac + " dhcp=on\\nlocation=Room 2\\nmask1=255.255.0.0"));
    QTRY_COMPARE_WITH_TIMEOUT(manager->devices().value("SN0001").description, QString("Room 2"), 5000);
}

void TestPavexNetwork::applyIgnoredByTheDeviceFails()
{
    QVERIFY(sim->start({"--mode", "ignore-apply"}));
    auto manager = startManager(1);
    manager->privatePart()->setConfirmationTimeout(2500);
    QCOMPARE(discoverDevice(*manager).sn, QString("SN0001"));
    QSignalSpy applied(manager.get(), &PavexManager::networkConfigApplied);
    QSignalSpy failed(manager.get(), &PavexManager::networkConfigApplicationFailed);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("did not confirm its network configuration"));
    manager->applyNetworkConfig({{"mac", DeviceMac}, {"location", "Room 3"}});
    QVERIFY(failed.wait(6000));
    QCOMPARE(failed.first().first().value<QObject *>(), nullptr);
    QCOMPARE(applied.count(), 0);
    // The device did see the request and answered gets meanwhile.
    QCOMPARE(sim->requests("A").size(), 1);
}

void TestPavexNetwork::silentDeviceFailsApply()
{
    QVERIFY(sim->start({"--mode", "silent"}));
    auto manager = startManager(1);
    manager->privatePart()->setConfirmationTimeout(1500);
    QSignalSpy failed(manager.get(), &PavexManager::networkConfigApplicationFailed);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("did not confirm its network configuration"));
    QTRY_VERIFY_WITH_TIMEOUT(sim->count(DiscoveryPrefix) > 0, 5000);
    manager->applyNetworkConfig({{"mac", DeviceMac}, {"gateway", "192.0.2.1"}});
    QVERIFY(failed.wait(5000));
    QVERIFY(sim->waitFor("REQ A " + DeviceMac + " gateway=192.0.2.1", 3000));
}

void TestPavexNetwork::maliciousValueIsNeverSent_data()
{
    QTest::addColumn<QVariantMap>("conf");
    QTest::addColumn<QString>("warning");
    QTest::newRow("location with a new line")
        << QVariantMap{{"mac", DeviceMac}, {"location", "Lab\naddr1=10.9.9.9"}} << "line break";
    QTest::newRow("address with a second setting")
        << QVariantMap{{"mac", DeviceMac}, {"addr1", "192.0.2.9 syslog=10.0.0.1"}} << "not an IPv4 address";
    QTest::newRow("dhcp not a flag") << QVariantMap{{"mac", DeviceMac}, {"dhcp", "maybe"}} << "not a boolean";
    QTest::newRow("mac with a second target")
        << QVariantMap{{"mac", DeviceMac + " " + DeviceMac}, {"location", "x"}} << "invalid mac address";
    QTest::newRow("no mac") << QVariantMap{{"location", "x"}} << "missing the mac address";
}

void TestPavexNetwork::maliciousValueIsNeverSent()
{
    QFETCH(QVariantMap, conf);
    QFETCH(QString, warning);
    QVERIFY(sim->start({}));
    auto manager = startManager(1);
    QSignalSpy failed(manager.get(), &PavexManager::networkConfigApplicationFailed);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    manager->applyNetworkConfig(conf);
    QCOMPARE(failed.count(), 1);
    QVERIFY(sim->waitFor(DiscoveryPrefix, 5000));
    QTest::qWait(300);
    QCOMPARE(sim->count("REQ A"), 0);
    QCOMPARE(sim->count("REQ P"), 0);
}

bool TestPavexNetwork::bindHost(QUdpSocket &host, PavexManager &manager)
{
    if (!host.bind(QHostAddress(DeviceIp), 0))
        return false;
    // The peer binds its sockets on its own thread.
    QSignalSpy received(&manager, &PavexManager::deviceInformationReceived);
    return waitUntil(
        [&] {
            host.writeDatagram(getAnswerDatagram(DeviceMac, "PROBE"), Connector, PavexProtocol::DefaultResponsePort);
            return received.wait(200);
        },
        10000);
}

bool TestPavexNetwork::flood(QUdpSocket &host, const QList<QByteArray> &datagrams,
                             const std::function<qsizetype()> &handled,
                             const std::function<void(QUdpSocket &)> &beforeBatch)
{
    for (qsizetype from = 0; from < datagrams.size(); from += FloodBatch) {
        if (beforeBatch)
            beforeBatch(host);
        const qsizetype expected = handled() + qMin(datagrams.size() - from, qsizetype(FloodBatch));
        for (qsizetype i = from; i < qMin(datagrams.size(), from + FloodBatch); ++i) {
            if (host.writeDatagram(datagrams.at(i), Connector, PavexProtocol::DefaultResponsePort)
                != datagrams.at(i).size())
                return false;
        }
        if (!waitUntil([&] { return handled() >= expected; }, 20000))
            return false;
    }
    return true;
}

void TestPavexNetwork::forgedSerialsLeaveTheRecordsBounded_data()
{
    QTest::addColumn<int>("forged");
    QTest::newRow("1000 serials") << 1000;
    QTest::addRow("%d serials", LargeFlood) << LargeFlood;
}

void TestPavexNetwork::forgedSerialsLeaveTheRecordsBounded()
{
    QFETCH(int, forged);
    const FloodLogging logging;
    auto manager = startManager(3600); // no discovery of its own meanwhile
    QUdpSocket host;
    QVERIFY(bindHost(host, *manager));
    QObject context;
    qsizetype forgedHeard = 0;
    PavexInformation reported; // the device's latest report
    connect(manager.get(), &PavexManager::deviceInformationReceived, &context, [&](const PavexInformation &info) {
        if (info.sn == QLatin1String("SN0001"))
            reported = info;
        else if (info.sn.startsWith(QLatin1String("FORGED-")))
            ++forgedHeard;
    });

    // A real device tells everything in its first answer, then answers with
    // part of it, once per batch of the flood from another host.
    const QByteArray full = getAnswerDatagram(DeviceMac, "SN0001", "\nREF=REF100\nREF_Name=Sim Device\nlocation=Lab");
    QCOMPARE(host.writeDatagram(full, Connector, PavexProtocol::DefaultResponsePort), full.size());
    QTRY_COMPARE_WITH_TIMEOUT(reported.name, QString("Sim Device"), 5000);
    QList<QByteArray> answers;
    for (int i = 1; i <= forged; ++i)
        answers << getAnswerDatagram("02:00:00:00:00:99", forgedSerial(i), "\nREF=X\nREF_Name=Y");
    int heard = 0;
    const auto partial = [&heard](QUdpSocket &socket) {
        const QByteArray answer = getAnswerDatagram(DeviceMac, "SN0001", "\nuptime=" + QByteArray::number(++heard));
        socket.writeDatagram(answer, Connector, PavexProtocol::DefaultResponsePort);
    };
    const LineCounter forgotten("heard from least recently");
    QVERIFY(flood(host, answers, [&] { return forgedHeard; }, partial));
    partial(host);
    // Answers from one host are handled in the order sent.
    QTRY_COMPARE_WITH_TIMEOUT(reported.additionalValue("uptime"), QString::number(heard), 5000);
    QCOMPARE(forgedHeard, forged);
    // Reported as merged: what only the first answer told is there.
    QCOMPARE(reported.ref, QString("REF100"));
    QCOMPARE(reported.description, QString("Lab"));

    const QMap<QString, PavexInformation> records = manager->devices();
    const int evicted = qMax(0, 2 + forged - PavexManagerPrivate::MaxRecords); // with PROBE and SN0001
    QCOMPARE(records.size(), 2 + forged - evicted);
    // The device's merged record lived through the flood.
    const PavexInformation device = records.value("SN0001");
    QCOMPARE(device.name, QString("Sim Device"));
    QCOMPARE(device.description, QString("Lab"));
    QCOMPARE(device.additionalValue("uptime"), QString::number(heard));
    // The least recently heard went first, each through one window of lines.
    QCOMPARE(records.contains("PROBE"), evicted == 0);
    QCOMPARE(records.contains(forgedSerial(1)), evicted <= 1);
    QVERIFY(records.contains(forgedSerial(forged)));
    QCOMPARE(forgotten.count(), qMin(evicted, Logger::WarningBurst));
}

void TestPavexNetwork::forgedAddressesLeaveTheDeadlinesBounded_data()
{
    QTest::addColumn<int>("forged");
    QTest::addColumn<bool>("windowPerBatch");
    QTest::addColumn<int>("held");
    QTest::newRow("1000 addresses, a window apart per batch") << 1000 << true << FloodBatch;
    QTest::addRow("%d addresses, a window apart per batch", LargeFlood) << LargeFlood << true << FloodBatch;
    QTest::newRow("1000 addresses within one window") << 1000 << false << 1000;
    QTest::addRow("%d addresses within one window", LargeFlood)
        << LargeFlood << false << int(PavexManagerPrivate::MaxDeadlines);
}

void TestPavexNetwork::forgedAddressesLeaveTheDeadlinesBounded()
{
    QFETCH(int, forged);
    QFETCH(bool, windowPerBatch);
    QFETCH(int, held);
    const FloodLogging logging;
    auto manager = startManager(3600); // a window of 3599 s, no discovery of its own meanwhile
    PavexManagerPrivate *d = manager->privatePart();
    QDateTime now(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);
    d->clock = [&now] { return now; };
    QUdpSocket host;
    QVERIFY(bindHost(host, *manager));
    QSignalSpy discovered(d->peer, &PavexPeer::deviceDiscovered);
    QSignalSpy legacies(manager.get(), &PavexManager::multipleLegaciesDetected);

    QList<QByteArray> answers;
    for (int i = 1; i <= forged; ++i)
        answers << "d " + forgedHardwareAddress(i).toLatin1() + "\t" + DeviceIp.toLatin1();
    // Each batch after the deadlines of the one before have passed.
    const auto nextWindow = [&](QUdpSocket &) {
        if (windowPerBatch)
            now = now.addSecs(d->repeatFilterLength + 1);
    };
    qsizetype most = 0;
    const LineCounter forgotten("deadlines; forgetting the earliest");
    QVERIFY(flood(
        host, answers,
        [&] {
            most = qMax(most, d->responseDeadlines.size());
            return discovered.count();
        },
        nextWindow));
    QCOMPARE(d->responseDeadlines.size(), held);
    QVERIFY2(most <= PavexManagerPrivate::MaxDeadlines, qPrintable(QString::number(most)));
    QCOMPARE(d->deadlineOrder.size(), size_t(held));
    QCOMPARE(legacies.count(), 0);
    const int evicted = windowPerBatch ? 0 : qMax(0, forged - PavexManagerPrivate::MaxDeadlines);
    QCOMPARE(forgotten.count(), qMin(evicted, Logger::WarningBurst));

    // A live deadline filters as before: the device answering twice within
    // its window is a second device.
    const QByteArray answer = "d " + DeviceMac.toLatin1() + "\t" + DeviceIp.toLatin1();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("filtered out due to very short time interval"));
    for (int i = 0; i < 2; ++i)
        QCOMPARE(host.writeDatagram(answer, Connector, PavexProtocol::DefaultResponsePort), answer.size());
    QTRY_COMPARE_WITH_TIMEOUT(legacies.count(), 1, 5000);
    QCOMPARE(d->discoveryRound, quint64(0));
    QVERIFY(d->responseDeadlines.size() <= PavexManagerPrivate::MaxDeadlines);
}

// A host repeating its answers while the main thread is busy: the main
// thread gets a few queued calls for the lot, not one per datagram, and then
// the latest answer of each device; the repeats still tell of a second
// device behind one hardware address.
void TestPavexNetwork::busyMainThreadGetsTheLatestAnswerPerDevice()
{
    constexpr int Devices = 40;
    constexpr int Rounds = 25;
    const FloodLogging logging;
    std::atomic<int> taken{0};
    auto manager = startManager(3600); // no discovery of its own meanwhile
    PavexPeer *peer = manager->privatePart()->peer;
    QUdpSocket host;
    QVERIFY(bindHost(host, *manager));
    countTakenAnswers(peer, taken);
    QSignalSpy discovered(peer, &PavexPeer::deviceDiscovered);
    QSignalSpy legacies(manager.get(), &PavexManager::multipleLegaciesDetected);
    const LineCounter filtered("filtered out due to very short time interval");

    QList<QByteArray> answers;
    for (int round = 1; round <= Rounds; ++round) {
        for (int i = 0; i < Devices; ++i) {
            answers << "d " + forgedHardwareAddress(i).toLatin1() + "\t" + DeviceIp.toLatin1();
            answers << getAnswerDatagram(forgedHardwareAddress(i), forgedSerial(i),
                                         "\nuptime=" + QByteArray::number(round));
        }
    }
    const QueuedCallCounter calls(peer);
    QVERIFY(sendWhileHeld(host, answers, taken));
    const auto allLatest = [&] {
        const QMap<QString, PavexInformation> records = manager->devices();
        for (int i = 0; i < Devices; ++i) {
            if (records.value(forgedSerial(i)).additionalValue("uptime") != QString::number(Rounds))
                return false;
        }
        return true;
    };
    QVERIFY(waitUntil(allLatest, 10000));

    const int batches = (2 * Devices + PavexPeerInbox::BatchSize - 1) / PavexPeerInbox::BatchSize;
    QVERIFY2(calls.count() <= batches + 1, qPrintable(QStringLiteral("%1 queued calls for %2 datagrams")
                                                          .arg(calls.count())
                                                          .arg(answers.size())));
    QCOMPARE(discovered.count(), Devices);
    QCOMPARE(legacies.count(), 1); // once per interval
    QVERIFY(filtered.count() >= 1 && filtered.count() <= Logger::WarningBurst);
    QCOMPARE(peer->privatePart()->inbox.waiting(), 0);
}

// Answers of more devices than may wait at once, while the main thread is
// busy: the rest are refused with a count in a bounded number of lines, and
// answers are taken again once the main thread has caught up.
void TestPavexNetwork::answersOfTooManyDevicesWaitingAreRefused()
{
    constexpr int Over = 50;
    const FloodLogging logging;
    std::atomic<int> taken{0};
    auto manager = startManager(3600);
    PavexPeer *peer = manager->privatePart()->peer;
    QUdpSocket host;
    QVERIFY(bindHost(host, *manager));
    QVERIFY(waitUntil([&] { return peer->privatePart()->inbox.waiting() == 0; }, 5000));
    countTakenAnswers(peer, taken);
    QSignalSpy discovered(peer, &PavexPeer::deviceDiscovered);
    const LineCounter refusedLines("refused so far");

    QList<QByteArray> answers;
    for (int i = 0; i < PavexPeerInbox::MaxWaiting + Over; ++i)
        answers << "d " + forgedHardwareAddress(i).toLatin1() + "\t" + DeviceIp.toLatin1();
    QVERIFY(sendWhileHeld(host, answers, taken));
    QCOMPARE(peer->privatePart()->inbox.waiting(), PavexPeerInbox::MaxWaiting);
    QCOMPARE(peer->privatePart()->inbox.refused(), qint64(Over));
    QCOMPARE(refusedLines.count(), Logger::WarningBurst);

    QVERIFY(waitUntil([&] { return discovered.count() >= PavexPeerInbox::MaxWaiting; }, 10000));
    const QByteArray late = "d " + forgedHardwareAddress(999999).toLatin1() + "\t" + DeviceIp.toLatin1();
    QCOMPARE(host.writeDatagram(late, Connector, PavexProtocol::DefaultResponsePort), late.size());
    QVERIFY(waitUntil([&] { return discovered.count() > PavexPeerInbox::MaxWaiting; }, 10000));
    QCOMPARE(discovered.count(), PavexPeerInbox::MaxWaiting + 1);
    QCOMPARE(discovered.last().first().value<PavexInformation>().hardwareAddress, forgedHardwareAddress(999999));
}

QTEST_GUILESS_MAIN(TestPavexNetwork)
#include "tst_pavexnetwork.moc"
