#include "kalvomodbuspropertyreader.h"
#include "simulatorthread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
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
    void stopWinsOverAConnectionNotYetMade_data();
    void stopWinsOverAConnectionNotYetMade();
    void stopWinsOverAConnectionBeingMade();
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

namespace {
// Holds the reader thread in a queued call until released, so that the test
// decides what is queued behind it.
class ThreadGate
{
public:
    explicit ThreadGate(QThread *thread)
        : m_context(new QObject)
    {
        m_context->moveToThread(thread);
    }
    ~ThreadGate()
    {
        m_release.release(100);
        m_context->deleteLater();
    }
    Q_DISABLE_COPY_MOVE(ThreadGate)

    // Queues a hold behind what is queued now, without waiting for it.
    void closeLater()
    {
        QMetaObject::invokeMethod(
            m_context,
            [this] {
                m_held.release();
                m_release.acquire();
            },
            Qt::QueuedConnection);
    }
    // Whether the thread now stands at a hold.
    bool awaitHeld() { return m_held.tryAcquire(1, 10000); }
    bool close()
    {
        closeLater();
        return awaitHeld();
    }
    void open() { m_release.release(); }
    // Everything queued to the thread so far, and what that queued in turn, has run.
    void drain()
    {
        for (int i = 0; i < 3; ++i)
            QMetaObject::invokeMethod(m_context, [] {}, Qt::BlockingQueuedConnection);
    }

private:
    QObject *m_context;
    QSemaphore m_held;
    QSemaphore m_release;
};
} // namespace

void TestKalvoModbusPropertyReader::stopWinsOverAConnectionNotYetMade_data()
{
    QTest::addColumn<bool>("attemptQueued");
    QTest::newRow("stop queued before the reader thread took initialize") << false;
    QTest::newRow("stop while the connection attempt waits in the queue") << true;
}

void TestKalvoModbusPropertyReader::stopWinsOverAConnectionNotYetMade()
{
    QFETCH(bool, attemptQueued);
    SimulatorThread sim;
    KalvoModbusPropertyReader reader({});
    QSignalSpy states(&reader, &KalvoModbusPropertyReader::deviceStateChanged);
    QSignalSpy fetched(&reader, &KalvoModbusPropertyReader::propertiesFetched);
    {
        ThreadGate gate(reader.findChild<QThread *>());
        QVERIFY(gate.close());
        reader.initialize(QStringLiteral("MB000001"), QStringLiteral("127.0.0.1"), sim.port());
        if (attemptQueued) {
            // initialize runs and queues the attempt behind the next hold.
            gate.closeLater();
            gate.open();
            QVERIFY(gate.awaitHeld());
        }
        reader.stop();
        gate.open();
        gate.drain();
    }
    QCoreApplication::processEvents();
    QCOMPARE(sim->connectionCount(), 0);
    QVERIFY(fetched.isEmpty());
    QCOMPARE(states.size(), 1); // the facade's own Connecting

    // A later initialize connects as usual.
    reader.initialize(QStringLiteral("MB000001"), QStringLiteral("127.0.0.1"), sim.port());
    QTRY_COMPARE_WITH_TIMEOUT(fetched.size(), 1, 10000);
    QCOMPARE(sim->connectionCount(), 1);
    QCOMPARE(states.constLast().at(0).value<Types::DeviceConnectionState>(), Types::Connected);
}

namespace {
// Generous for a loaded machine; the waits end with their event (no QTRY,
// whose failure waits twice the time again, past CTest's limit).
constexpr int kAttemptMs = 60000;

// Whether a connection to this loopback port waits for the peer's answer to
// its SYN (state SYN_SENT).
bool connectionWaiting(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray remote = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields.at(2) == remote && fields.at(3) == "02")
            return true;
    }
    return false;
}
} // namespace

void TestKalvoModbusPropertyReader::stopWinsOverAConnectionBeingMade()
{
    // The old address answers no SYN while its accept queue (one place) is
    // full: the reader thread waits in its attempt until the test makes room.
    QTcpServer old;
    old.setListenBacklogSize(0);
    QVERIFY(old.listen(QHostAddress::LocalHost));
    old.pauseAccepting();
    QTcpSocket filler;
    filler.connectToHost(QHostAddress::LocalHost, old.serverPort());
    QVERIFY(filler.waitForConnected(5000));
    QByteArray oldReceived;
    bool oldConnected = false;
    connect(&old, &QTcpServer::newConnection, &old, [&] {
        while (QTcpSocket *socket = old.nextPendingConnection()) {
            if (socket->peerPort() == filler.localPort())
                continue;
            oldConnected = true;
            connect(socket, &QTcpSocket::readyRead, socket, [&oldReceived, socket] {
                oldReceived += socket->readAll();
                socket->abort();
            });
        }
    });

    SimulatorThread sim;
    KalvoModbusPropertyReader reader({});
    QSignalSpy fetched(&reader, &KalvoModbusPropertyReader::propertiesFetched);
    // The attempt waits until the test has seen it and made room, however
    // late a loaded machine lets the test look: its usual 2 s would end it
    // unseen, or before the SYN sent again after the room (1, 3, 7, 15 s
    // after the first) is answered.
    reader.setRequestTimeout(kAttemptMs);
    reader.initialize(QStringLiteral("MB000001"), QStringLiteral("127.0.0.1"), old.serverPort());
    QVERIFY(QTest::qWaitFor([&] { return connectionWaiting(old.serverPort()); }, kAttemptMs));
    // The address changes while the attempt waits; then the old one answers
    // the attempt's next SYN.
    reader.stop();
    reader.initialize(QStringLiteral("MB000001"), QStringLiteral("127.0.0.1"), sim.port());
    old.resumeAccepting();

    QVERIFY(QTest::qWaitFor([&] { return !fetched.isEmpty(); }, kAttemptMs));
    QCOMPARE(fetched.size(), 1);
    QVERIFY2(oldConnected, "the attempt to the old address did not complete; nothing was shown");
    QCOMPARE(oldReceived.toHex(' '), QByteArray());
    QCOMPARE(sim->connectionCount(), 1);
}

QTEST_GUILESS_MAIN(TestKalvoModbusPropertyReader)
#include "tst_kalvomodbuspropertyreader.moc"
