/*
 * Runs a PropertyReaderWorker in its own thread against a simulated device and follows a
 * connection through its life: identity check, discovery of the properties, reading cycles,
 * confirmation of writes, loss of contact and stop. WorkerHarness starts the worker, collects its
 * signals in lists and runs cycles on demand with a clock the test moves, so most tests need no
 * real waiting for intervals. What the worker did is judged from those lists, from the requests
 * the simulator logged and from captured log lines. Faults are mostly injected after
 * connectFresh(), because discovery uses the same function codes as the cycles.
 */
#include "kalvomodbusdevice.h"
#include "logburstclock.h"
#include "logger.h"
#include "propertyreaderharness.h"
#include "simulatorthread.h"
#include "systemhelper.h"

#include <QtTest>

#include <atomic>
#include <cstring>

using SimProperty = ModbusDeviceSimulator::Property;
// Needed so that the enumeration can be a table column, as QTest stores cells in a QVariant.
Q_DECLARE_METATYPE(ModbusDeviceSimulator::IteratorTail)

namespace {

// An upper limit for conditions that normally come true much sooner; a passing test does not use
// it up.
constexpr int WaitMs = 15000;
const QString Serial = QStringLiteral("MB1");

// Has the form of the records a worker keeps in its property list, so a test can present a known
// device without an earlier connection.
QVariantMap cachedRecord(const QString &name, int number, const QString &meta, const QVariant &value)
{
    return {{"name", name}, {"number", number}, {"meta", meta}, {"type", "string"}, {"value", value}};
}

// A null text or a negative version leaves the record out altogether, which is different from a
// record with an empty value.
QVariantList cachedIdentity(const QString &pcb, const QString &dev, int version)
{
    QVariantList list;
    if (!pcb.isNull())
        list.append(cachedRecord("PCB_SN", 1, "s-r--", pcb));
    if (!dev.isNull())
        list.append(cachedRecord("DEV_SN", 2, "s-r--", dev));
    if (version >= 0)
        list.append(cachedRecord("version", 3, "d-r--", version));
    return list;
}

// The simulator's default device with other serial texts, version and serial numbers.
QList<SimProperty> device(const QString &pcb, const QString &dev, quint32 version, bool serialsMoved = false)
{
    QList<SimProperty> out;
    for (SimProperty p : ModbusDeviceSimulator::defaultProperties(Serial)) {
        if (p.name == QLatin1String("PCB_SN")) {
            // A null text removes the property from the device; an empty one would keep it with no
            // content.
            if (pcb.isNull())
                continue;
            p.text = pcb;
            // With serialsMoved the serials sit at 5 and 6, while cachedIdentity() still points to
            // 1 and 2. A worker relying on the cached numbers alone no longer finds them there.
            p.number = serialsMoved ? 5 : p.number;
        } else if (p.name == QLatin1String("DEV_SN")) {
            if (dev.isNull())
                continue;
            p.text = dev;
            p.number = serialsMoved ? 6 : p.number;
        } else if (p.name == QLatin1String("version")) {
            p.value = version;
        }
        out.append(p);
    }
    return out;
}

// Names of the properties in a tree, sorted because they are map keys. A missing level gives an
// empty map and so an empty list, not an error.
QStringList names(const QVariantMap &tree)
{
    return tree.value("deviceData").toMap().value("children").toMap().value("properties").toMap()
        .value("children").toMap().keys();
}

// Iterator traffic marks a full discovery. Both codes count, as the iterator is written to as well
// as read; the address is in the first two data bytes, high byte first.
bool isIteratorRequest(const ModbusDeviceSimulator::Request &request)
{
    if (request.data.size() < 2)
        return false;
    const quint16 address = quint16((quint8(request.data.at(0)) << 8) | quint8(request.data.at(1)));
    return (request.functionCode == KalvoModbusDevice::ReadHoldingRegisters
            || request.functionCode == KalvoModbusDevice::WriteMultipleRegisters)
        && (address == KalvoModbusDevice::IteratorRegister || address == KalvoModbusDevice::IteratorStartRegister);
}

// Holding-register reads in the order the device saw them, as property numbers.
QList<int> registerReads(const QList<ModbusDeviceSimulator::Request> &requests)
{
    QList<int> out;
    for (const auto &request : requests) {
        // Two registers hold one property, so half the address is its number: 0x0014 is 20, which
        // is property 10.
        if (request.functionCode == KalvoModbusDevice::ReadHoldingRegisters && request.data.size() >= 2)
            out.append(((quint8(request.data.at(0)) << 8) | quint8(request.data.at(1))) / 2);
    }
    return out;
}

// A tree with one write that the device has accepted. Handed to readTransaction, it makes the
// worker read the property back and compare it with this value.
QVariantMap successTree(const QString &name, const QString &value)
{
    const QVariantMap node{{"transaction", QVariantMap{{"state", "Success"}, {"value", value}}}};
    return {{"deviceData",
        QVariantMap{{"children", QVariantMap{{"properties", QVariantMap{{"children", QVariantMap{{name, node}}}}}}}}}};
}

// A worker that has discovered the simulator's device (properties cached from a first run).
bool connectFresh(WorkerHarness &harness, SimulatorThread &sim)
{
    // Returns false on a time-out as well as on an error, since the state must be Connected at the
    // end.
    harness.initialize(Serial, sim.port());
    return QTest::qWaitFor([&] { return !harness.initialized.isEmpty() || harness.errors > 0; }, WaitMs)
        && harness.lastState() == Types::Connected;
}

} // namespace

class TestPropertyReaderDevice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void identityCheck_data();
    void identityCheck();
    void discoveryReadsEveryProperty();
    void failedDiscoveryIsNotAnnounced_data();
    void failedDiscoveryIsNotAnnounced();
    void reconnect_data();
    void reconnect();
    void periodicReadsFollowTheClock();
    void raisedAlarmForcesAFullRead();
    void deviceStopsAnsweringMidCycle();
    void timerRunsCyclesOnlyWhileConnected();
    void confirmationsNeedFreshReads_data();
    void confirmationsNeedFreshReads();
    void confirmationComparesByPropertyType_data();
    void confirmationComparesByPropertyType();
    void stopClearsTheUserIdentity();
    void brokenIteratorsEndTheConnection_data();
    void brokenIteratorsEndTheConnection();
    void unansweredTextWritesKeepTheConnection();
    void failedReadLinesStayInBounds();
};

void TestPropertyReaderDevice::initTestCase()
{
    // Lets the state be carried in signals that cross from the worker's thread to the test's.
    qRegisterMetaType<Types::DeviceConnectionState>();
    // No pauses between refused mutex tokens.
    qputenv("ZVXMODBUSMUTEXTIMEOUT", "0");
    // An identity with umlauts and more than 32 printable characters.
    qputenv("USERNAME", QString::fromUtf8("J\u00f6rg.M\u00fcller-Schwarzenberg").toUtf8());
    qputenv("CLIENTNAME", "");
    // Without its umlauts the user part has 23 characters. With the @ and the first 8 characters
    // of this name the identity fills 32, so the cut falls inside the computer name.
    qputenv("COMPUTERNAME", "RECEPTION-PC-0042");
    LogCapture::install();
}

void TestPropertyReaderDevice::init()
{
    // The checks search all captured lines, so a line from an earlier row could otherwise satisfy
    // them.
    LogCapture::clear();
}

void TestPropertyReaderDevice::identityCheck_data()
{
    QTest::addColumn<QVariantList>("cached");
    QTest::addColumn<QList<SimProperty>>("peer");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<bool>("accepted");
    // Part of the log line that names the reason. Several rows share the same outcome, and this
    // shows that the intended branch led to it.
    QTest::addColumn<QString>("why");

    const QString none; // absent property
    const QVariantList known = cachedIdentity(Serial, Serial, 7);
    QTest::newRow("new device, both serials match")
        << QVariantList() << device(Serial, Serial, 7) << Serial << true << "Peer identified as same device";
    QTest::newRow("known device, serials match")
        << known << device(Serial, Serial, 7) << Serial << true << "Peer identified as reconnecting device";
    // The cached version 6 differs from the device's 7, and the serials have moved from 1 and 2 to
    // 5 and 6. They have to be found again by name before the device is accepted.
    QTest::newRow("known device, serials moved by an update")
        << cachedIdentity(Serial, Serial, 6) << device(Serial, Serial, 7, true) << Serial << true
        << "after updating their location";
    QTest::newRow("new device, serial with trailing blank")
        << QVariantList() << device("MB1 ", "MB1 ", 7) << Serial << true
        << "Serials match the expected value after trimming";
    QTest::newRow("known device, serial with trailing blank")
        << known << device("MB1 ", "MB1 ", 7) << Serial << true << "Serials match the expected value after trimming";
    // PCB_SN is absent, so DEV_SN alone decides.
    QTest::newRow("new device with DEV_SN only") << QVariantList() << device(none, Serial, 7) << Serial << true
                                                 << "Serials match the expected value after trimming";
    QTest::newRow("new device, other serial")
        << QVariantList() << device("MB2", "MB2", 7) << Serial << false << "Refusing to connect to device";
    // The device matches the requested serial, but the cached one does not, and that alone is
    // enough to refuse.
    QTest::newRow("cache of another device")
        << cachedIdentity("XX", none, -1) << device(Serial, Serial, 7) << Serial << false
        << "Reusing connection instance with a different serial number";
    // This row and the next differ in the version alone: an unchanged 7 leads to one message and a
    // changed 8 to the other, both ending in refusal.
    QTest::newRow("other device, same version")
        << known << device("MB2", "MB2", 7) << Serial << false << "Peer identified as different device";
    QTest::newRow("other device, other version")
        << known << device("MB2", "MB2", 8) << Serial << false << "Refusing to connect to device";
    QTest::newRow("serial not set") << QVariantList() << device(Serial, Serial, 7) << "Sn_Not_Set" << false
                                    << "invalid serial number";
    QTest::newRow("blank serial") << QVariantList() << device(Serial, Serial, 7) << "  " << false
                                  << "invalid serial number";
}

void TestPropertyReaderDevice::identityCheck()
{
    QFETCH(QVariantList, cached);
    QFETCH(QList<SimProperty>, peer);
    QFETCH(QString, serial);
    QFETCH(bool, accepted);
    QFETCH(QString, why);

    SimulatorThread sim;
    QVERIFY(sim.isListening());
    sim->setProperties(peer);
    WorkerHarness harness(cached);
    harness.initialize(serial, sim.port());
    // Either outcome ends the wait, as the rows include refusals.
    QVERIFY(QTest::qWaitFor([&] { return !harness.initialized.isEmpty() || harness.errors > 0; }, WaitMs));
    // The counts below are exact, so signals still on their way are given time to arrive first.
    harness.settle();

    QVERIFY2(LogCapture::contains(why), qPrintable(why));
    if (accepted) {
        QCOMPARE(harness.lastState(), Types::Connected);
        QCOMPARE(harness.errors, 0);
        QCOMPARE(harness.initialized.size(), 1);
    } else {
        QCOMPARE(harness.lastState(), Types::ConnectionError);
        QCOMPARE(harness.errors, 1);
        QVERIFY(harness.initialized.isEmpty());
    }
    // A connection that was opened and closed again would show in the count even without a
    // request.
    if (why.contains("invalid serial")) {
        // Refused before anything reached the device.
        QCOMPARE(sim->connectionCount(), 0);
        QVERIFY(sim->requests().isEmpty());
    }
}

void TestPropertyReaderDevice::discoveryReadsEveryProperty()
{
    SimulatorThread sim;
    sim->setProperties(ModbusDeviceSimulator::defaultProperties(Serial));
    WorkerHarness harness;
    QVERIFY(connectFresh(harness, sim));
    // Comparing the whole list also rules out a passing error state before Connected.
    QCOMPARE(harness.states, (QList<Types::DeviceConnectionState>{Types::Connected}));

    QStringList expected;
    // The mutex register is a property on the device but is not part of what the worker publishes.
    for (const SimProperty &p : sim->properties()) {
        if (p.number != KalvoModbusDevice::MutexProperty)
            expected.append(p.name);
    }
    // The signal carries two trees over the same names: the full records and the values alone.
    const auto [meta, value] = harness.initialized.first();
    QStringList got = names(meta);
    // The device lists its properties in its own order, the trees by name; sorting both leaves
    // just the sets to compare.
    expected.sort();
    got.sort();
    QCOMPARE(got, expected);
    QCOMPARE(names(value).size(), expected.size());

    const QVariantMap mode = meta.value("deviceData").toMap().value("children").toMap().value("properties").toMap()
        .value("children").toMap().value("Temp_Mode").toMap().value("properties").toMap();
    // Number, meta string and value come from the device. The type int32 is no text on the wire
    // here but the published form for a property whose meta starts with E.
    QCOMPARE(mode.value("number").toInt(), 23);
    QCOMPARE(mode.value("meta").toString(), QStringLiteral("E-rw-"));
    QCOMPARE(mode.value("type").toString(), QStringLiteral("int32"));
    QCOMPARE(mode.value("value").toInt(), 1);
    QVERIFY(LogCapture::contains(QStringLiteral("fetched %1 properties from device.").arg(expected.size())));

    // The user identity went to the device, printable and cut to 32 characters.
    QCOMPARE(sim->text(40), QStringLiteral("Jrg.Mller-Schwarzenberg@RECEPTIO"));
}

void TestPropertyReaderDevice::failedDiscoveryIsNotAnnounced_data()
{
    QTest::addColumn<bool>("iteratorBroken");
    QTest::addColumn<QString>("why");
    QTest::newRow("iterator answers one register") << true << "Reading the devices iterator returned invalid result";
    QTest::newRow("type text of the third property unanswered") << false << "Could not Read Property: 3";
}

void TestPropertyReaderDevice::failedDiscoveryIsNotAnnounced()
{
    QFETCH(bool, iteratorBroken);
    QFETCH(QString, why);

    // A known device whose version differs: the identity passes, the discovery fails.
    SimulatorThread sim;
    sim->setProperties(ModbusDeviceSimulator::defaultProperties(Serial));
    WorkerHarness harness(cachedIdentity(Serial, Serial, 6));
    if (iteratorBroken) {
        // Cuts a register from read answers, so the iterator yields too little to go on.
        sim->setMalformed(KalvoModbusDevice::ReadHoldingRegisters, ModbusDeviceSimulator::Malformed::MissingRegister);
    } else {
        // Silence the request that follows the name request of property 3: its type text.
        QObject::connect(sim.simulator(), &ModbusDeviceSimulator::requestReceived, sim.simulator(),
                         [&](quint8 code) {
                             // Name requests carry the register low byte first, and 06 00 is
                             // register 6, which is property 3. The direct connection runs this in
                             // the simulator's thread as the request comes in, so the silence is
                             // in place before the worker can send the next one.
                             if (code == KalvoModbusDevice::ReadPropertyName
                                 && sim->requests().last().data == QByteArray("\x06\x00", 2))
                                 sim->setSilentRequests(1);
                         },
                         Qt::DirectConnection);
    }
    harness.initialize(Serial, sim.port());
    // Error and state are separate signals, so the wait asks for both.
    QVERIFY(QTest::qWaitFor([&] { return harness.errors > 0 && harness.lastState() == Types::ConnectionError; },
                            WaitMs));
    harness.settle();

    QVERIFY2(LogCapture::contains(why), qPrintable(why));
    QVERIFY(LogCapture::contains("Peer identified as reconnecting device"));
    // This line may follow the state change, so it is awaited and not checked at once.
    QVERIFY(QTest::qWaitFor([&] { return LogCapture::contains("unable to read its properties"); }, WaitMs));
    harness.settle();
    QCOMPARE(harness.lastState(), Types::ConnectionError);
    QVERIFY(harness.initialized.isEmpty());
    QVERIFY(harness.propertyList().isEmpty());
    // The user identity is written after a successful discovery, so property 40 must still be
    // empty here.
    QVERIFY(sim->text(40).isEmpty());
}

void TestPropertyReaderDevice::reconnect_data()
{
    QTest::addColumn<int>("deviceVersion");
    QTest::addColumn<bool>("fast");
    QTest::newRow("same version") << 7 << true;
    QTest::newRow("firmware updated") << 8 << false;
}

void TestPropertyReaderDevice::reconnect()
{
    QFETCH(int, deviceVersion);
    QFETCH(bool, fast);

    SimulatorThread sim;
    sim->setProperties(ModbusDeviceSimulator::defaultProperties(Serial));
    QVariantList cached;
    {
        // The inner scope ends the first worker before the second one starts. Its property list,
        // with Temp_Mode at 1, is the cache the second begins with.
        WorkerHarness first;
        QVERIFY(connectFresh(first, sim));
        cached = first.propertyList();
    }
    // Property 3 is the version, and comparing it with the cached one decides between the fast
    // path and a full discovery.
    sim->setValue(3, quint32(deviceVersion));
    sim->setValue(23, 9); // Temp_Mode changed while we were away
    sim->clearRequests();
    LogCapture::clear();

    WorkerHarness harness(cached, intervalConfig({{"Temp_Mode", 1000}}));
    QVERIFY(connectFresh(harness, sim));
    const auto requests = sim->requests();
    // The log line alone could mislead; the absence of iterator requests proves that the property
    // list was not fetched again.
    const bool iterated = std::any_of(requests.cbegin(), requests.cend(), isIteratorRequest);
    QCOMPARE(iterated, !fast);
    QCOMPARE(LogCapture::contains("Fast-tracking device reconnect"), fast);
    QCOMPARE(harness.initialized.first().first.value("deviceData").toMap().isEmpty(), false);

    const QVariantMap initialValue = harness.initialized.first().second.value("deviceData").toMap().value("children")
        .toMap().value("properties").toMap().value("children").toMap().value("Temp_Mode").toMap();
    // The fast path reports the cached values until the first cycle has read them.
    QCOMPARE(initialValue.value("value").toInt(), fast ? 1 : 9);

    // The first cycle after the connection is where both paths differ: the fast one still owes
    // fresh values, the full one has just read them.
    harness.cycle();
    if (fast) {
        QCOMPARE(harness.updated.size(), 1);
        QVERIFY(harness.updated.first().flush);
        // Properties with an interval, and version, are due at once; the others are not read.
        QCOMPARE(names(harness.updated.first().values), (QStringList{"Temp_Mode", "version"}));
    } else {
        // Discovery scheduled them by their intervals: nothing is due yet.
        QVERIFY(harness.updated.isEmpty());
    }
}

void TestPropertyReaderDevice::periodicReadsFollowTheClock()
{
    SimulatorThread sim;
    sim->setProperties(ModbusDeviceSimulator::defaultProperties(Serial));
    // An interval of 0 makes a property due in every cycle. Temp_Mode is due once a second, and
    // version is read without an entry here.
    WorkerHarness harness({}, intervalConfig({{"Temp_Mode", 1000}, {"Alarm", 0}, {"MAC", 0}}));
    QVERIFY(connectFresh(harness, sim));

    struct Step
    {
        qint64 advanceMs;
        QStringList read;
    };
    // The steps add up to 0, 999, 1000, 1500 and 25000 ms. Temp_Mode is not yet due at 999, is
    // read at 1000 and waits for 2000, so 1500 leaves it out. At 25000 it is due again, once and
    // not once per missed second, together with version.
    const QList<Step> steps{
        {0, {"Alarm", "MAC"}},
        {999, {"Alarm", "MAC"}},
        {1, {"Alarm", "MAC", "Temp_Mode"}},
        {500, {"Alarm", "MAC"}},
        {23500, {"Alarm", "MAC", "Temp_Mode", "version"}},
    };
    for (const Step &step : steps) {
        harness.advance(step.advanceMs);
        // Emptied for each step so that the log and the updates belong to a single cycle.
        sim->clearRequests();
        harness.updated.clear();
        harness.cycle();
        QCOMPARE(harness.updated.size(), 1);
        QCOMPARE(names(harness.updated.first().values), step.read);
        QVERIFY(!harness.updated.first().flush);
        // The alarm comes first in every cycle.
        QCOMPARE(registerReads(sim->requests()).value(0), 10);
        // One request per property: a property that is due is not read twice in a cycle.
        QCOMPARE(registerReads(sim->requests()).size(), step.read.size());
    }
}

void TestPropertyReaderDevice::raisedAlarmForcesAFullRead()
{
    SimulatorThread sim;
    sim->setProperties(ModbusDeviceSimulator::defaultProperties(Serial));
    WorkerHarness harness({}, intervalConfig({{"Alarm", 0}}));
    QVERIFY(connectFresh(harness, sim));
    // The size of a full read, taken from the discovery of the same device.
    const int all = names(harness.initialized.first().first).size();

    struct Step
    {
        quint32 alarm;
        bool fullRead;
    };
    // The full read is tied to the change from 0 to another value: 0 to 3 triggers it, 3 staying 3
    // does not, nor does 3 to 4, as the alarm was already raised. Going back to 0 arms it again,
    // so the last 4 triggers it.
    const QList<Step> steps{{0, false}, {3, true}, {3, false}, {4, false}, {0, false}, {4, true}};
    for (const Step &step : steps) {
        sim->setValue(10, step.alarm);
        harness.updated.clear();
        harness.cycle();
        QCOMPARE(harness.updated.size(), 1);
        const QStringList read = names(harness.updated.first().values);
        QCOMPARE(read.size(), step.fullRead ? all : 1);
        QVERIFY(read.contains("Alarm"));
    }
}

void TestPropertyReaderDevice::deviceStopsAnsweringMidCycle()
{
    SimulatorThread sim;
    sim->setProperties(ModbusDeviceSimulator::defaultProperties(Serial));
    WorkerHarness harness({}, intervalConfig({{"Alarm", 0}, {"Clock", 0}, {"MAC", 0}, {"Temp_Mode", 0}}));
    QVERIFY(connectFresh(harness, sim));

    // The device answers the alarm and the next read, then falls silent.
    std::atomic<int> seen{0};
    // The lambda stays connected after the cycle. Clearing this flag keeps it from counting later
    // requests; it is atomic because the simulator's thread reads it.
    std::atomic<bool> armed{true};
    QObject::connect(sim.simulator(), &ModbusDeviceSimulator::requestReceived, sim.simulator(),
                     [&](quint8) {
                         // The second request is the last to be answered, and silence starts with
                         // the third. Because of the && the counter moves only while armed.
                         if (armed && ++seen == 2)
                             sim->setSilentRequests(-1);
                     },
                     Qt::DirectConnection);
    harness.cycle();
    armed = false;

    QCOMPARE(harness.lastState(), Types::ConnectionError);
    QCOMPARE(harness.errors, 1);
    QCOMPARE(harness.updated.size(), 1);
    // Values read before the contact was lost are still delivered, in one update; MAC and
    // Temp_Mode are missing.
    QCOMPARE(names(harness.updated.first().values), (QStringList{"Alarm", "Clock"}));
    QVERIFY(LogCapture::contains("Lost connection to device"));

    // Later cycles only note the broken connection.
    const int requests = sim->requests().size();
    // The connection is already known to be broken, so this cycle must send nothing and must not
    // report the error again.
    harness.cycle();
    QVERIFY(LogCapture::contains("Skipped property update, because of erroneous connection."));
    QCOMPARE(sim->requests().size(), requests);
    QCOMPARE(harness.errors, 1);
}

void TestPropertyReaderDevice::timerRunsCyclesOnlyWhileConnected()
{
    SimulatorThread sim;
    sim->setProperties(ModbusDeviceSimulator::defaultProperties(Serial));
    WorkerHarness harness({}, intervalConfig({{"Alarm", 0}}));
    // Run in the worker's thread, because a QTimer may be started and changed only in the thread
    // it lives in.
    QMetaObject::invokeMethod(harness.worker, [&] { harness.worker->setCycleInterval(5); },
                              Qt::BlockingQueuedConnection);
    QVERIFY(connectFresh(harness, sim));
    // The test calls no cycle itself, so the updates can come only from the timer.
    QVERIFY(QTest::qWaitFor([&] { return harness.updated.size() >= 3; }, WaitMs));

    // A broken connection stops the timer: no cycle runs any more.
    sim.closeConnections();
    QVERIFY(QTest::qWaitFor([&] { return harness.errors > 0; }, WaitMs));
    harness.settle();
    // Taken after the error has settled, so a cycle that was under way is not mistaken for a new
    // one. The 50 ms that follow would hold about ten cycles of 5 ms.
    const int requests = sim->requests().size();
    const int cycles = harness.updated.size();
    harness.settle();
    QTest::qWait(50);
    QCOMPARE(sim->requests().size(), requests);
    QCOMPARE(harness.updated.size(), cycles);
    QCOMPARE(harness.lastState(), Types::ConnectionError);
}

void TestPropertyReaderDevice::confirmationsNeedFreshReads_data()
{
    QTest::addColumn<QString>("written");
    // How many cycles in a row are refused, counted from the first.
    QTest::addColumn<int>("failedReads");
    QTest::addColumn<quint32>("deviceValue");
    // The cycle that must bring the one report; the cycles before it must bring none.
    QTest::addColumn<int>("reportCycle");
    QTest::addColumn<QString>("state");

    QTest::newRow("read at once") << "5" << 0 << 5u << 1 << "Confirmed";
    QTest::newRow("other value at once") << "5" << 0 << 6u << 1 << "ConfirmationFailed";
    // The text TRUE is matched with the number 1.
    QTest::newRow("truth text against a number") << "TRUE" << 0 << 1u << 1 << "Confirmed";
    QTest::newRow("text against a number") << "abc" << 0 << 5u << 1 << "ConfirmationFailed";
    QTest::newRow("read after two failures") << "5" << 2 << 5u << 3 << "Confirmed";
    // The device does hold 5, but the third failed read ends the attempts, so the write counts as
    // not confirmed.
    QTest::newRow("never read") << "5" << 3 << 5u << 3 << "ConfirmationFailed";
}

void TestPropertyReaderDevice::confirmationsNeedFreshReads()
{
    QFETCH(QString, written);
    QFETCH(int, failedReads);
    QFETCH(quint32, deviceValue);
    QFETCH(int, reportCycle);
    QFETCH(QString, state);

    SimulatorThread sim;
    sim->setProperties(ModbusDeviceSimulator::defaultProperties(Serial));
    WorkerHarness harness;
    QVERIFY(connectFresh(harness, sim));
    // Changed behind the worker's back, so a comparison with the value cached at discovery would
    // give the wrong state.
    sim->setValue(23, deviceValue);
    harness.readTransaction(successTree("Temp_Mode", written));

    // With failedReads 2 and reportCycle 3, cycles 1 and 2 are refused, and in cycle 3 the code 0
    // lifts the refusal and the value is read.
    for (int cycle = 1; cycle <= reportCycle; ++cycle) {
        // An exception answer: the read fails, the connection stays.
        sim->setException(KalvoModbusDevice::ReadHoldingRegisters,
                          cycle <= failedReads ? KalvoModbusDevice::ServerDeviceBusy : 0);
        harness.cycle();
        QCOMPARE(harness.lastState(), Types::Connected);
        QCOMPARE(harness.reports.size(), cycle == reportCycle ? 1 : 0);
    }
    QCOMPARE(harness.reports.first(), (QVariantMap{{"Temp_Mode", state}}));
    // False only for the row that is never read (3 < 3): it gets a report but no update, as there
    // is no new value to deliver.
    const bool readLastCycle = failedReads < reportCycle;
    QCOMPARE(harness.updated.size(), readLastCycle ? 1 : 0);
    if (readLastCycle)
        QVERIFY(harness.updated.first().flush);

    // Settled: the next cycle reads and reports nothing.
    sim->setException(KalvoModbusDevice::ReadHoldingRegisters, 0);
    // The read would now succeed, so a confirmation left pending would show up as a second report.
    harness.cycle();
    QCOMPARE(harness.reports.size(), 1);
}

namespace {
// The bits of a float as the device stores them in a register pair. Copying the bytes avoids
// reading a float through an integer pointer, which C++ leaves undefined.
quint32 floatBits(float value)
{
    quint32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
} // namespace

void TestPropertyReaderDevice::confirmationComparesByPropertyType_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("meta");
    QTest::addColumn<QString>("written");
    // The raw 32 bits for numeric types. Text properties use the next column instead, and the
    // unused one stays 0 or empty.
    QTest::addColumn<quint32>("deviceValue");
    QTest::addColumn<QString>("deviceText");
    QTest::addColumn<QString>("state");

    const QString confirmed = QStringLiteral("Confirmed");
    const QString failed = QStringLiteral("ConfirmationFailed");
    // Temp_SetH (20): a float set point; its meta string decides the decimals shown.
    QTest::newRow("decimal set point") << 20 << "f-rw-" << "21.3" << floatBits(21.3f) << "" << confirmed;
    // 0.1 has no exact binary form and differs between float and double, so a plain comparison of
    // the two would fail.
    QTest::newRow("one tenth") << 20 << "f-rw-" << "0.1" << floatBits(0.1f) << "" << confirmed;
    QTest::newRow("binary fraction") << 20 << "f-rw-" << "1.5" << floatBits(1.5f) << "" << confirmed;
    QTest::newRow("negative celsius") << 20 << "C-rw-3.1_" << "-4.2" << floatBits(-4.2f) << "" << confirmed;
    // One decimal is shown, and 21.3 and 21.4 are a full step apart.
    QTest::newRow("other decimal") << 20 << "f-rw-3.1_" << "21.3" << floatBits(21.4f) << "" << failed;
    // 21.34 appears as 21.3 with one decimal, which is what the device kept.
    QTest::newRow("kept at the decimals shown") << 20 << "f-rw-3.1_" << "21.34" << floatBits(21.3f) << ""
                                                << confirmed;
    QTest::newRow("other whole value") << 20 << "f-rw-" << "21.3" << floatBits(22.0f) << "" << failed;
    // Half a step between two shown values: 0.45 is stored as 0.4499999, the
    // device may still keep 0.5; a device rounding to even keeps 2.2 for 2.25.
    QTest::newRow("half step kept above") << 20 << "f-rw-3.1_" << "0.45" << floatBits(0.5f) << "" << confirmed;
    QTest::newRow("half step kept below") << 20 << "f-rw-3.1_" << "0.45" << floatBits(0.4f) << "" << confirmed;
    QTest::newRow("half step kept even") << 20 << "f-rw-3.1_" << "2.25" << floatBits(2.2f) << "" << confirmed;
    // Off by 0.06, while half a step of one decimal is 0.05.
    QTest::newRow("more than half a step") << 20 << "f-rw-3.1_" << "0.45" << floatBits(0.51f) << "" << failed;
    QTest::newRow("float text") << 20 << "f-rw-" << "warm" << floatBits(0.0f) << "" << failed;
    // Temp_Mode (23): a signed integer.
    QTest::newRow("whole number") << 23 << "E-rw-" << "3" << 3u << "" << confirmed;
    // -2 in two's complement; read as unsigned it would be 4294967294 and would not match.
    QTest::newRow("negative whole number") << 23 << "E-rw-" << "-2" << 0xFFFFFFFEu << "" << confirmed;
    QTest::newRow("other whole number") << 23 << "E-rw-" << "3" << 4u << "" << failed;
    // A single character is compared by its code: A is 65.
    QTest::newRow("char code") << 23 << "x-rw-" << "A" << 65u << "" << confirmed;
    // IP_Address (41), MAC (42), Clock (43) and IP_UserName (40).
    QTest::newRow("IPv4 address") << 41 << "I-r--" << "192.168.1.10" << 0x0A01A8C0u << "" << confirmed;
    QTest::newRow("other IPv4 address") << 41 << "I-r--" << "192.168.1.11" << 0x0A01A8C0u << "" << failed;
    // The last three octets match the upper three bytes of the raw value, 12, 78 and 56 from low
    // to high. Hex digits are compared without regard to case.
    QTest::newRow("hardware address in capitals") << 42 << "M-r--" << "02:4B:6D:12:78:56" << 0x56781234u << ""
                                                  << confirmed;
    QTest::newRow("other hardware address") << 42 << "M-r--" << "02:4b:6d:12:78:57" << 0x56781234u << "" << failed;
    QTest::newRow("time") << 43 << "T-r--" << "1700000000" << 1700000000u << "" << confirmed;
    QTest::newRow("text") << 40 << "s-rw-" << "Filter 2" << 0u << "Filter 2" << confirmed;
    // Unlike hardware addresses, plain text has to match in letter case too.
    QTest::newRow("text in another case") << 40 << "s-rw-" << "filter 2" << 0u << "Filter 2" << failed;
    // For a text property 1.50 and 1.5 are different strings, even though they are equal as
    // numbers.
    QTest::newRow("number text") << 40 << "s-rw-" << "1.50" << 0u << "1.5" << failed;
}

void TestPropertyReaderDevice::confirmationComparesByPropertyType()
{
    QFETCH(int, number);
    QFETCH(QString, meta);
    QFETCH(QString, written);
    QFETCH(quint32, deviceValue);
    QFETCH(QString, deviceText);
    QFETCH(QString, state);

    SimulatorThread sim;
    QList<SimProperty> properties = ModbusDeviceSimulator::defaultProperties(Serial);
    QString name;
    // Swaps the meta string of the chosen property before the worker connects, since discovery
    // takes the type from it. The name is kept because trees and reports are keyed by name and not
    // by number.
    for (SimProperty &property : properties) {
        if (property.number == number) {
            property.meta = meta;
            name = property.name;
        }
    }
    sim->setProperties(properties);
    WorkerHarness harness;
    QVERIFY(connectFresh(harness, sim));
    // What the device holds after the write.
    sim->setValue(quint16(number), deviceValue);
    // Value and text are both set, and the type decides which one is read. For property 40 this
    // also replaces the user identity written while connecting.
    sim->setText(quint16(number), deviceText);
    harness.readTransaction(successTree(name, written));
    harness.cycle();
    QCOMPARE(harness.reports.size(), 1);
    QCOMPARE(harness.reports.first().value(name).toString(), state);
}

void TestPropertyReaderDevice::stopClearsTheUserIdentity()
{
    SimulatorThread sim;
    sim->setProperties(ModbusDeviceSimulator::defaultProperties(Serial));
    WorkerHarness harness;
    QVERIFY(connectFresh(harness, sim));
    // Makes sure there is something to clear; otherwise the check after stop would pass without
    // proving anything.
    QVERIFY(!sim->text(40).isEmpty());
    // Blocks until the slot has returned, so the write that empties the text is complete when it
    // is checked.
    QMetaObject::invokeMethod(harness.worker, "stop", Qt::BlockingQueuedConnection);
    QVERIFY(sim->text(40).isEmpty());
    QVERIFY(LogCapture::contains("Stopping ModbusWorker - test"));
    // Stopping is no connection error, and the last reported state stays as it was.
    QCOMPARE(harness.lastState(), Types::Connected);
}

void TestPropertyReaderDevice::brokenIteratorsEndTheConnection_data()
{
    QTest::addColumn<ModbusDeviceSimulator::IteratorTail>("tail");
    // The number the iterator keeps returning with Tail::Repeat; the endless rows pass 0.
    QTest::addColumn<int>("repeated");
    QTest::addColumn<bool>("withPcbSn");
    QTest::addColumn<QString>("why");
    using Tail = ModbusDeviceSimulator::IteratorTail;
    const QString endless =
        QStringLiteral("did not end after %1 properties").arg(PropertyReaderWorker::MaxPropertyCount);
    QTest::newRow("iterator without end marker") << Tail::Endless << 0 << true << endless;
    // 23 exists on the device and 99 below does not. A repeated number has to be noticed in both
    // cases, so the check cannot depend on finding a property behind it.
    QTest::newRow("iterator repeating a property") << Tail::Repeat << 23 << true
                                                   << "returned property 23 a second time";
    QTest::newRow("iterator repeating a missing property")
        << Tail::Repeat << 99 << true << "returned property 99 a second time";
    // Without PCB_SN the identity check itself runs through the whole list,
    // reading the name of every number.
    QTest::newRow("identity check, iterator without end marker") << Tail::Endless << 0 << false << endless;
    QTest::newRow("identity check, iterator repeating a missing property")
        << Tail::Repeat << 99 << false << "returned property 99 a second time";
}

void TestPropertyReaderDevice::brokenIteratorsEndTheConnection()
{
    QFETCH(ModbusDeviceSimulator::IteratorTail, tail);
    QFETCH(int, repeated);
    QFETCH(bool, withPcbSn);
    QFETCH(QString, why);

    // The identity check passes (with PCB_SN it stops at the serial numbers,
    // without it accepts DEV_SN once the list is cut); the discovery then runs
    // into the broken tail.
    SimulatorThread sim;
    sim->setProperties(device(withPcbSn ? Serial : QString(), Serial, 7));
    sim->setIteratorTail(tail, quint16(repeated));
    WorkerHarness harness;
    harness.initialize(Serial, sim.port());
    // Four times the usual limit, as a row may run through the longest allowed list twice and ask
    // for a name at every number.
    QVERIFY(QTest::qWaitFor([&] { return harness.errors > 0; }, 4 * WaitMs));
    harness.settle();

    QVERIFY2(LogCapture::contains(why), qPrintable(why));
    QVERIFY(LogCapture::contains("unable to read its properties"));
    // Connected must not appear at all, not even before the error, because the state is announced
    // after discovery.
    QCOMPARE(harness.states, (QList<Types::DeviceConnectionState>{Types::ConnectionError}));
    QCOMPARE(harness.errors, 1);
    QVERIFY(harness.initialized.isEmpty());
    QVERIFY(harness.propertyList().isEmpty());
    const auto requests = sim->requests();
    // isIteratorRequest() also accepts writes, so the function code narrows the count to reads.
    const qsizetype iteratorReads = std::count_if(requests.cbegin(), requests.cend(), [](const auto &request) {
        return request.functionCode == KalvoModbusDevice::ReadHoldingRegisters && isIteratorRequest(request);
    });
    // With PCB_SN one full pass and a few extra reads are allowed. Without it, identity check and
    // discovery each make a pass of up to MaxPropertyCount + 1 reads.
    const qsizetype bound = withPcbSn ? PropertyReaderWorker::MaxPropertyCount + 3
                                      : 2 * (PropertyReaderWorker::MaxPropertyCount + 1);
    QVERIFY2(iteratorReads <= bound, QByteArray::number(iteratorReads));
    // Each pass that meets the broken tail logs it once: discovery alone, or the identity check
    // before it as well.
    QCOMPARE(LogCapture::count(why), withPcbSn ? 1 : 2);
}

void TestPropertyReaderDevice::unansweredTextWritesKeepTheConnection()
{
    SimulatorThread sim;
    sim->setProperties(ModbusDeviceSimulator::defaultProperties(Serial));
    // In force before connecting, because the first text write is the user identity sent at the
    // end of discovery.
    sim->setUnanswered(KalvoModbusDevice::WritePropertyString, true);
    WorkerHarness harness({}, intervalConfig({{"Alarm", 0}}));
    QVERIFY(connectFresh(harness, sim));
    // The user identity was sent and never answered: the connection stays.
    QCOMPARE(sim->text(40).isEmpty(), false);
    QCOMPARE(harness.states, (QList<Types::DeviceConnectionState>{Types::Connected}));
    QCOMPARE(harness.errors, 0);
    QCOMPARE(harness.initialized.size(), 1);

    // An ordinary cycle after the unanswered write shows that the connection is still usable and
    // not merely reported as such.
    harness.cycle();
    QCOMPARE(harness.updated.size(), 1);
    QMetaObject::invokeMethod(harness.worker, "stop", Qt::BlockingQueuedConnection);
    // The clearing write is carried out by the device although its answer is missing, so stop()
    // has to send it and go on without an error.
    QCOMPARE(sim->text(40), QString());
    QCOMPARE(harness.errors, 0);
    QCOMPARE(harness.lastState(), Types::Connected);
}

void TestPropertyReaderDevice::failedReadLinesStayInBounds()
{
    // Puts the time window of the log limit under the test's control, so moving to the next window
    // takes no real waiting.
    LogBurstClock clock;

    SimulatorThread sim;
    sim->setProperties(ModbusDeviceSimulator::defaultProperties(Serial));
    WorkerHarness harness({}, intervalConfig({{"Alarm", 0}}));
    QVERIFY(connectFresh(harness, sim));
    // Every read of the alarm is refused; the connection stays.
    sim->setException(KalvoModbusDevice::ReadHoldingRegisters, KalvoModbusDevice::ServerDeviceBusy);
    sim->clearRequests();
    const QString line = QStringLiteral("Property Alarm(#10) could not be read from device!");
    // Must be larger than Logger::WarningBurst, or no line would be dropped and the note about
    // dropped lines would not appear.
    constexpr int Cycles = 30;
    for (int i = 0; i < Cycles; ++i)
        harness.cycle();
    QCOMPARE(harness.lastState(), Types::Connected);
    // One request per cycle: a refused read is not repeated within the cycle, and the limit on log
    // lines does not hold back the reads.
    QCOMPARE(registerReads(sim->requests()).size(), Cycles);
    // The first WarningBurst lines pass and the remaining Cycles - WarningBurst are only counted;
    // that number returns in the note below.
    QCOMPARE(LogCapture::count(line), Logger::WarningBurst);

    // A window later the next line passes, after the number of those dropped.
    clock.nextWindow();
    harness.cycle();
    // Grows by one: the new window lets the line through again but does not deliver the dropped
    // ones afterwards.
    QCOMPARE(LogCapture::count(line), Logger::WarningBurst + 1);
    QVERIFY(LogCapture::contains(
        QStringLiteral("(%1 more of the next line were suppressed in the last %2 s)")
            .arg(Cycles - Logger::WarningBurst)
            .arg(Logger::WarningWindowSecs)));
}

// A QCoreApplication is enough, as the worker, its timer and the sockets need an event loop but no
// display.
QTEST_GUILESS_MAIN(TestPropertyReaderDevice)
#include "tst_propertyreaderdevice.moc"
