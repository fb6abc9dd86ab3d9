/*
 * Checks how PropertyReaderWorker turns pending property values into register writes. Two table
 * tests call its static helpers directly: groupValues(), which sorts values into groups by name,
 * and rawValue(), which converts a value to the 32 bits a register pair holds. The transaction
 * test runs the whole path: a worker connects to a simulator, receives a tree of pending values
 * through writeTransaction, writes them group by group and emits one report per property. The
 * order of writes is taken from the simulator's request log, which is cleared after connecting
 * because discovery and the user identity leave requests of their own.
 */
#include "kalvomodbusdevice.h"
#include "propertyreaderharness.h"
#include "simulatorthread.h"

#include <QSignalSpy>
#include <QTest>

using namespace KalvoModbusDevice;

namespace {
// Nests each value as deviceData, children, properties, children, name, transaction, the shape
// writeTransaction expects. With a state other than Pending the same values must be left alone,
// which the end of transaction() uses.
QVariantMap pendingTree(const QVariantMap &values, const QString &state = QStringLiteral("Pending"))
{
    QVariantMap children;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        children.insert(it.key(), QVariantMap{{"transaction", QVariantMap{{"state", state}, {"value", it.value()}}}});
    return {{"deviceData",
             QVariantMap{{"children", QVariantMap{{"properties", QVariantMap{{"children", children}}}}}}}};
}

// Register addresses of the code 16 requests, in order.
QList<quint16> writtenRegisters(const SimulatorThread &sim)
{
    // The two write codes order their address bytes differently. Code 16 sends the high byte
    // first, so 00 3C is register 60; the property string write sends the low byte first, so 50 00
    // is register 80. Other requests, such as reads, are skipped.
    QList<quint16> registers;
    for (const auto &request : sim->requests()) {
        if (request.functionCode == WriteMultipleRegisters)
            registers.append(quint16((quint8(request.data.at(0)) << 8) | quint8(request.data.at(1))));
        else if (request.functionCode == WritePropertyString)
            registers.append(quint16(quint8(request.data.at(0)) | (quint8(request.data.at(1)) << 8)));
    }
    return registers;
}
} // namespace

class TestModbusWrites : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void groups_data();
    void groups();
    void rawValues_data();
    void rawValues();
    void transaction_data();
    void transaction();
};

void TestModbusWrites::initTestCase()
{
    // Set before the first worker exists, so that no test spends time pausing between mutex
    // attempts.
    qputenv("ZVXMODBUSMUTEXTIMEOUT", "0");
    LogCapture::install();
}

void TestModbusWrites::groups_data()
{
    QTest::addColumn<QStringList>("groupNames");
    QTest::addColumn<QStringList>("pending");
    QTest::addColumn<QVariantMap>("groups"); // group -> its property names
    // The expected names are in sorted order and not in the order given, because they come from
    // the keys of a QVariantMap.
    QTest::newRow("one group") << QStringList{"Pump"} << QStringList{"Pump_Speed", "Pump_Mode"}
                               << QVariantMap{{"Pump", QStringList{"Pump_Mode", "Pump_Speed"}}};
    // PumpA_Speed starts with both Pump and PumpA, yet belongs to PumpA alone.
    QTest::newRow("longest group wins") << QStringList{"Pump", "PumpA"} << QStringList{"PumpA_Speed", "Pump_Mode"}
                                        << QVariantMap{{"Pump", QStringList{"Pump_Mode"}},
                                                       {"PumpA", QStringList{"PumpA_Speed"}}};
    // The order of the group list makes no difference, and Pump, which has no pending value, gets
    // no entry in the result.
    QTest::newRow("longest group, listed first") << QStringList{"PumpA", "Pump"} << QStringList{"PumpA_Speed"}
                                                 << QVariantMap{{"PumpA", QStringList{"PumpA_Speed"}}};
    // Without a matching group a property forms a group of its own, under its full name.
    QTest::newRow("a prefix without _ is no group") << QStringList{"Pump"} << QStringList{"PumpA_Speed"}
                                                    << QVariantMap{{"PumpA_Speed", QStringList{"PumpA_Speed"}}};
    // The match ignores letter case. The group keeps the spelling of the group list and the
    // property keeps its own.
    QTest::newRow("letter case") << QStringList{"pump"} << QStringList{"PUMP_Speed"}
                                 << QVariantMap{{"pump", QStringList{"PUMP_Speed"}}};
    QTest::newRow("no group") << QStringList{"Temp"} << QStringList{"PwrButton"}
                              << QVariantMap{{"PwrButton", QStringList{"PwrButton"}}};
    QTest::newRow("group name alone") << QStringList{"Temp"} << QStringList{"Temp"}
                                      << QVariantMap{{"Temp", QStringList{"Temp"}}};
}

void TestModbusWrites::groups()
{
    QFETCH(QStringList, groupNames);
    QFETCH(QStringList, pending);
    QFETCH(QVariantMap, groups);
    // Each value is derived from its name, so a value that ended up under another property would
    // be noticed.
    QVariantMap values;
    for (const QString &name : pending)
        values.insert(name, name + QStringLiteral("-value"));
    const QMap<QString, QVariantMap> result = PropertyReaderWorker::groupValues(groupNames, values);
    // Both maps return their keys sorted, so the lists can be compared directly.
    QCOMPARE(result.keys(), groups.keys());
    for (auto it = result.cbegin(); it != result.cend(); ++it) {
        QCOMPARE(QStringList(it.value().keys()), groups.value(it.key()).toStringList());
        for (auto v = it.value().cbegin(); v != it.value().cend(); ++v)
            QCOMPARE(v.value().toString(), v.key() + QStringLiteral("-value"));
    }
}

void TestModbusWrites::rawValues_data()
{
    QTest::addColumn<QString>("letter");
    QTest::addColumn<QVariant>("value");
    // False means that rawValue() returns no value; the raw column then holds a filler that is not
    // compared.
    QTest::addColumn<bool>("converts");
    QTest::addColumn<quint32>("raw");
    // Floats travel as their IEEE 754 bits: 1.5 has sign 0, exponent 127 and the top fraction bit
    // set, which gives 0x3FC00000.
    QTest::newRow("f 1.5") << "f" << QVariant("1.5") << true << quint32(0x3FC00000);
    QTest::newRow("F negative") << "F" << QVariant(-2.0) << true << quint32(0xC0000000);
    QTest::newRow("C not a number") << "C" << QVariant("warm") << false << quint32(0);
    // Two's complement: -1 sets all 32 bits.
    QTest::newRow("d text") << "d" << QVariant("-1") << true << quint32(0xFFFFFFFF);
    // Truth texts count as 1 and 0 for integers, whatever their letter case; other words, such as
    // abc below, do not convert.
    QTest::newRow("d TRUE") << "d" << QVariant("TRUE") << true << quint32(1);
    QTest::newRow("E false") << "E" << QVariant("false") << true << quint32(0);
    QTest::newRow("p abc") << "p" << QVariant("abc") << false << quint32(0);
    // A fraction is rejected and not cut to 1.
    QTest::newRow("t 1.5 is no integer") << "t" << QVariant("1.5") << false << quint32(0);
    // The first octet goes into the lowest byte: 192, 168, 0, 10 are C0, A8, 00, 0A, which makes
    // 0x0A00A8C0.
    QTest::newRow("I") << "I" << QVariant("192.168.0.10") << true << quint32(0x0A00A8C0);
    QTest::newRow("I empty") << "I" << QVariant("") << false << quint32(0);
    QTest::newRow("I with port") << "I" << QVariant("192.168.0.10:80") << false << quint32(0);
    QTest::newRow("I IPv6") << "I" << QVariant("::1") << false << quint32(0);
    // 4294967297 is 2^32 + 1, so 1 remains after the upper bits are dropped. Too large a number is
    // no failure here.
    QTest::newRow("T low 32 bits") << "T" << QVariant("4294967297") << true << quint32(1);
    QTest::newRow("u") << "u" << QVariant(7) << true << quint32(7);
    QTest::newRow("b true") << "b" << QVariant(true) << true << quint32(1);
    QTest::newRow("b text false") << "b" << QVariant("false") << true << quint32(0);
    QTest::newRow("c first character") << "c" << QVariant("AZ") << true << quint32(0x41);
    QTest::newRow("x empty") << "x" << QVariant("") << false << quint32(0);
    // The text is a well-formed hardware address; the type alone rules it out.
    QTest::newRow("M is not writable") << "M" << QVariant("02:4B:6D:00:00:00") << false << quint32(0);
}

void TestModbusWrites::rawValues()
{
    QFETCH(QString, letter);
    QFETCH(QVariant, value);
    QFETCH(bool, converts);
    QFETCH(quint32, raw);
    // The optional keeps a valid 0, as from the text false, apart from a value that cannot be
    // converted.
    const std::optional<quint32> result = PropertyReaderWorker::rawValue(letter.at(0), value);
    QCOMPARE(result.has_value(), converts);
    if (converts)
        QCOMPARE(*result, raw);
}

void TestModbusWrites::transaction_data()
{
    QTest::addColumn<QVariantMap>("pending");
    QTest::addColumn<bool>("applyWritable");
    QTest::addColumn<int>("refusedCode"); // a function code the device refuses, 0: none
    QTest::addColumn<QVariantMap>("report");
    QTest::addColumn<QList<quint16>>("registers");

    const quint16 pwr = registerOf(30), mode = registerOf(23), setH = registerOf(20), apply = registerOf(22);
    const quint16 user = registerOf(40);
    // The map is sorted by name, and the expected writes follow that order: PwrButton, Temp_Mode,
    // Temp_SetH. Temp_Apply is not pending; the worker adds it after the last member of its group.
    const QVariantMap values{{"Temp_SetH", "21.5"}, {"Temp_Mode", "2"}, {"PwrButton", "1"}};
    QTest::newRow("group with apply last") << values << true << 0
                                           << QVariantMap{{"PwrButton", true}, {"Temp_Mode", true},
                                                          {"Temp_SetH", true}, {"Temp_Apply", true}}
                                           << QList<quint16>{pwr, mode, setH, apply};
    // Temp_Mode and Temp_SetH do reach the device, but count as failed because their group could
    // not be applied. PwrButton is outside that group and keeps its success.
    QTest::newRow("failed apply fails its group") << values << false << 0
                                                  << QVariantMap{{"PwrButton", true}, {"Temp_Mode", false},
                                                                 {"Temp_SetH", false}, {"Temp_Apply", false}}
                                                  << QList<quint16>{pwr, mode, setH};
    // The refused write still appears in the request log, so it is expected among the registers
    // although the report says false.
    QTest::newRow("refused string write") << QVariantMap{{"IP_UserName", "anna"}} << true
                                          << int(WritePropertyString) << QVariantMap{{"IP_UserName", false}}
                                          << QList<quint16>{user};
    // Both are turned down before any request is sent, hence the empty register list.
    QTest::newRow("unknown and read-only properties") << QVariantMap{{"Nope", "1"}, {"version", "8"}} << true << 0
                                                      << QVariantMap{{"Nope", false}, {"version", false}}
                                                      << QList<quint16>{};
}

void TestModbusWrites::transaction()
{
    QFETCH(QVariantMap, pending);
    QFETCH(bool, applyWritable);
    QFETCH(int, refusedCode);
    QFETCH(QVariantMap, report);
    QFETCH(QList<quint16>, registers);

    SimulatorThread sim;
    // Must happen before the worker connects, since it learns the meta strings during discovery.
    // d-r-- lacks the w that makes a property writable.
    if (!applyWritable) {
        auto properties = ModbusDeviceSimulator::defaultProperties(QStringLiteral("MB000001"));
        for (auto &property : properties) {
            if (property.name == QLatin1String("Temp_Apply"))
                property.meta = QStringLiteral("d-r--");
        }
        sim->setProperties(properties);
    }
    // Declared after the simulator and therefore destroyed before it, so the device outlives the
    // worker that talks to it.
    WorkerHarness harness;
    QSignalSpy written(harness.worker, &PropertyReaderWorker::propertiesWritten);
    harness.initialize(QStringLiteral("MB000001"), sim.port());
    // Stops on success or on an error, so a failed connection shows at once in the next check
    // instead of using up the 10 seconds.
    QVERIFY(QTest::qWaitFor([&] { return !harness.initialized.isEmpty() || harness.errors > 0; }, 10000));
    QCOMPARE(harness.lastState(), Types::Connected);
    // Connecting also writes the user identity to property 40, which would otherwise be counted
    // with the writes under test.
    sim->clearRequests();
    // Set after connecting, so the refusal does not hit the identity write that belongs to
    // connecting.
    if (refusedCode)
        sim->setException(quint8(refusedCode), IllegalDataValue);

    // The worker lives in another thread. The blocking call returns once the slot has finished
    // there, so the writes are done by the time the checks run.
    QMetaObject::invokeMethod(harness.worker, "writeTransaction", Qt::BlockingQueuedConnection,
                              Q_ARG(QVariantMap, pendingTree(pending)));
    QTRY_COMPARE(written.size(), 1);
    QCOMPARE(written.at(0).at(0).toMap(), report);
    QCOMPARE(writtenRegisters(sim), registers);
    // Only rows whose group succeeded have this value to check. The raw bits are copied back into
    // a float, and 21.5 has an exact binary form, so comparing for equality is sound.
    if (report.value(QStringLiteral("Temp_SetH")).toBool()) {
        float setH;
        const quint32 raw = sim->value(20);
        memcpy(&setH, &raw, 4);
        QCOMPARE(setH, 21.5f);
        QCOMPARE(sim->value(22), quint32(1));
    }

    // Nothing pending: nothing written, no report.
    QMetaObject::invokeMethod(harness.worker, "writeTransaction", Qt::BlockingQueuedConnection,
                              Q_ARG(QVariantMap, pendingTree(pending, QStringLiteral("Success"))));
    // Leaves time for an unwanted report to arrive; the count must still be 1 from the first
    // transaction.
    QTest::qWait(20);
    QCOMPARE(written.size(), 1);
}

QTEST_GUILESS_MAIN(TestModbusWrites)
#include "tst_modbuswrites.moc"
