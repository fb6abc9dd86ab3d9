#include "kalvomodbuspropertyreader.h"
#include "simulatorthread.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

namespace {
QVariantMap pendingTree(const QString &name, const QVariant &value)
{
    const QVariantMap node{{"transaction", QVariantMap{{"state", "Pending"}, {"value", value}}}};
    return {{"deviceData",
             QVariantMap{{"children", QVariantMap{{"properties", QVariantMap{{"children", QVariantMap{{name, node}}}}}}}}}};
}
} // namespace

class TestKalvoModbusPropertyReader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void namesAndRelays();
    void destructionDoesNotWaitForASilentDevice();
};

void TestKalvoModbusPropertyReader::initTestCase()
{
    qputenv("ZVXMODBUSMUTEXTIMEOUT", "0");
}

void TestKalvoModbusPropertyReader::namesAndRelays()
{
    SimulatorThread sim;
    KalvoModbusPropertyReader reader({});
    auto *thread = reader.findChild<QThread *>();
    QVERIFY(thread);
    QCOMPARE(thread->objectName(), QStringLiteral("PropReader"));
    QVERIFY(thread->isRunning());

    QSignalSpy states(&reader, &KalvoModbusPropertyReader::deviceStateChanged);
    QSignalSpy fetched(&reader, &KalvoModbusPropertyReader::propertiesFetched);
    QSignalSpy written(&reader, &KalvoModbusPropertyReader::propertiesWritten);
    QSignalSpy configs(&reader, &KalvoModbusPropertyReader::configChanged);
    // Queued before initialize and run in order in the reader thread.
    reader.setConfig({{"properties", QVariantMap{{"children", QVariantMap{{"Alarm", QVariantMap{}}}}}}});
    reader.initialize(QStringLiteral("MB000001"), QStringLiteral("127.0.0.1"), sim.port());
    // The first state comes from the facade itself, at once.
    QCOMPARE(states.size(), 1);
    QCOMPARE(states.at(0).at(0).value<Types::DeviceConnectionState>(), Types::Connecting);
    QCOMPARE(reader.objectName(), QStringLiteral("ModbusReader - 127.0.0.1(MB000001)"));
    QCOMPARE(thread->objectName(), QStringLiteral("ModbusThread - 127.0.0.1(MB000001)"));

    QTRY_COMPARE_WITH_TIMEOUT(fetched.size(), 1, 10000);
    QCOMPARE(configs.size(), 1);
    QCOMPARE(states.constLast().at(0).value<Types::DeviceConnectionState>(), Types::Connected);
    const QVariantMap meta = fetched.at(0).at(0).toMap();
    QVERIFY(meta.contains(QStringLiteral("deviceData")));

    reader.writeTransaction(pendingTree(QStringLiteral("Temp_Mode"), 3));
    QTRY_COMPARE(written.size(), 1);
    QCOMPARE(written.at(0).at(0).toMap(), (QVariantMap{{"Temp_Mode", true}, {"Temp_Apply", true}}));
    QCOMPARE(sim->value(23), quint32(3));
}

void TestKalvoModbusPropertyReader::destructionDoesNotWaitForASilentDevice()
{
    SimulatorThread sim;
    sim->setSilentRequests(-1);
    auto reader = std::make_unique<KalvoModbusPropertyReader>(QVariantList{});
    reader->initialize(QStringLiteral("MB000001"), QStringLiteral("127.0.0.1"), sim.port());
    // The worker is now blocked in its first exchange (32 s of waits).
    QTRY_VERIFY(!sim->requests().isEmpty());
    QElapsedTimer timer;
    timer.start();
    reader.reset();
    QVERIFY2(timer.elapsed() < 1500, QByteArray::number(timer.elapsed()));
}

QTEST_GUILESS_MAIN(TestKalvoModbusPropertyReader)
#include "tst_kalvomodbuspropertyreader.moc"
