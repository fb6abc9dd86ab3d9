/*
 * Checks how ModbusMutexLocker takes and gives back the device's mutex, mostly by counting what
 * reaches the simulator's mutex register. Tests with a device let the locker live in a scope of
 * its own: the constructor sends the tokens, the destructor the release, and the recorded requests
 * are counted afterwards. Pause and attempts come from two environment variables, which have to be
 * set before the locker is constructed. As the environment belongs to the whole process, init()
 * resets both before each row. Tests of the settings alone pass no master and cause no Modbus
 * traffic.
 */
#include "kalvomodbusdevice.h"
#include "modbusmutexlocker.h"
#include "modbustestutil.h"

#include <QElapsedTimer>

#include <thread>

using namespace KalvoModbusDevice;

namespace {
struct TokenWrites
{
    int tokens = 0;   // non-zero values written to the mutex register
    int releases = 0; // zeros written there
};

// Sorts the recorded writes to the mutex register by their value. The data of such a request is
// address (2 bytes), register count (2), byte count (1), then the values, which therefore start at
// offset 5.
TokenWrites mutexWrites(const SimulatorThread &sim)
{
    TokenWrites writes;
    for (const auto &request : requestsWith(sim, WriteMultipleRegisters)) {
        // The register address travels high byte first: 0x1f44 is 8004. Writes to other registers
        // do not count.
        if (request.data.left(2) != QByteArray::fromHex("1f44"))
            continue;
        if (request.data.mid(5) == QByteArray(2, '\0'))
            ++writes.releases;
        else
            ++writes.tokens;
    }
    return writes;
}
} // namespace

class TestModbusMutexLocker : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void locking_data();
    void locking();
    void settingsAreClamped_data();
    void settingsAreClamped();
    void noMaster();
    void interruptEndsThePause();

private:
    std::unique_ptr<SimulatorThread> m_sim;
    std::unique_ptr<KalvoModbusTcpMaster> m_master;
};

void TestModbusMutexLocker::init()
{
    // A pause of 1 keeps the retries from slowing the tests. With the retries unset, the locker
    // falls back to 30 attempts.
    qputenv("ZVXMODBUSMUTEXTIMEOUT", "1");
    qunsetenv("ZVXMODBUSMUTEXRETRIES");
    m_sim = std::make_unique<SimulatorThread>();
    QVERIFY(m_sim->isListening());
    m_master = std::make_unique<KalvoModbusTcpMaster>();
    QVERIFY(connectMaster(*m_master, m_sim->port(), 50));
}

void TestModbusMutexLocker::cleanup()
{
    // The master goes before the simulator it is connected to. Otherwise the next init() would
    // replace the simulator under a master that still exists.
    m_master.reset();
    m_sim.reset();
}

void TestModbusMutexLocker::locking_data()
{
    QTest::addColumn<bool>("supported");
    QTest::addColumn<int>("refused");       // tokens the device refuses (-1: all)
    QTest::addColumn<quint16>("heldBy");    // token of another client, 0: free
    QTest::addColumn<QByteArray>("retries"); // ZVXMODBUSMUTEXRETRIES, empty: unset
    QTest::addColumn<int>("tokens");
    QTest::addColumn<QStringList>("counts"); // retry counts in the info messages
    QTest::addColumn<bool>("gaveUp");
    QTest::addColumn<int>("releases");

    QTest::newRow("no mutex") << false << 0 << quint16(0) << QByteArray() << 0 << QStringList() << false << 0;
    QTest::newRow("first token accepted") << true << 0 << quint16(0) << QByteArray() << 1 << QStringList() << false
                                          << 1;
    // The count in the message is what remains after a refusal: 30 attempts by default, one used,
    // leaves 29.
    QTest::newRow("second token accepted") << true << 1 << quint16(0) << QByteArray() << 2 << QStringList{"29"}
                                           << false << 1;
    QTest::newRow("every token refused") << true << -1 << quint16(0) << QByteArray("3") << 3
                                         << QStringList{"2", "1", "0"} << true << 0;
    QTest::newRow("held by another client") << true << 0 << quint16(777) << QByteArray("2") << 2
                                            << QStringList{"1", "0"} << true << 0;
    QTest::newRow("one attempt") << true << -1 << quint16(0) << QByteArray("1") << 1 << QStringList{"0"} << true << 0;
    // One token is sent even with zero attempts, and the count then falls to -1. Text that is no
    // number, as in the next row, behaves like 0.
    QTest::newRow("zero attempts") << true << -1 << quint16(0) << QByteArray("0") << 1 << QStringList{"-1"} << true
                                   << 0;
    QTest::newRow("not a number") << true << -1 << quint16(0) << QByteArray("many") << 1 << QStringList{"-1"} << true
                                  << 0;
}

void TestModbusMutexLocker::locking()
{
    QFETCH(bool, supported);
    QFETCH(int, refused);
    QFETCH(quint16, heldBy);
    QFETCH(QByteArray, retries);
    QFETCH(int, tokens);
    QFETCH(QStringList, counts);
    QFETCH(bool, gaveUp);
    QFETCH(int, releases);

    if (!retries.isEmpty())
        qputenv("ZVXMODBUSMUTEXRETRIES", retries);
    (*m_sim)->setMutexSupported(supported);
    (*m_sim)->setRefusedMutexTokens(refused);
    // The foreign token is written through the same master, so the recorded requests are cleared
    // afterwards; otherwise it would count as a token of the locker.
    if (heldBy) {
        bool error = true;
        m_master->writeMultipleRegisters(MutexRegister, {heldBy}, &error);
        QVERIFY(!error);
        (*m_sim)->clearRequests();
    }

    // Capturing starts before the locker exists, because its constructor already does the locking
    // and logs the retries.
    LogCapture log;
    {
        ModbusMutexLocker locker(m_master.get());
        // Expected in all rows, also without a mutex and after giving up; only the token counts
        // and the log tell these cases apart.
        QVERIFY(locker.isLocked());
        QCOMPARE(mutexWrites(*m_sim).tokens, tokens);
        if (tokens && !gaveUp)
            QVERIFY((*m_sim)->mutexToken() != 0);
    }
    // Counted again after the destructor, which must not send another token.
    QCOMPARE(mutexWrites(*m_sim).tokens, tokens);
    // Only a token of our own is released; another client's stays.
    QCOMPARE(mutexWrites(*m_sim).releases, releases);
    // heldBy is 0 where no other client holds the mutex, so this also shows that a token of our
    // own was cleared.
    QCOMPARE((*m_sim)->mutexToken(), heldBy);

    QStringList seen;
    for (const QString &message : log.messages()) {
        static const QRegularExpression retry(QStringLiteral("I'll retry another (-?\\d+) times\\."));
        const auto match = retry.match(message);
        if (match.hasMatch())
            seen.append(match.captured(1));
    }
    QCOMPARE(seen, counts);
    QCOMPARE(log.count(QStringLiteral("The device Mutex could not be locked after 30 retries.")), gaveUp ? 1 : 0);
}

void TestModbusMutexLocker::settingsAreClamped_data()
{
    QTest::addColumn<QByteArray>("timeout");
    QTest::addColumn<QByteArray>("retries");
    QTest::addColumn<int>("pause");
    QTest::addColumn<int>("attempts");
    QTest::newRow("defaults") << QByteArray() << QByteArray() << 3000 << 30;
    QTest::newRow("in range") << QByteArray("250") << QByteArray("5") << 250 << 5;
    QTest::newRow("largest that fit") << QByteArray("32767") << QByteArray("127") << 32767 << 127;
    // The limits are the largest signed 16-bit and 8-bit numbers. Stored unclamped, 40000 would
    // turn into -25536 and 128 into -128.
    QTest::newRow("beyond the fields") << QByteArray("40000") << QByteArray("128") << 32767 << 127;
    // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits; it has to end at the limit
    // instead.
    QTest::newRow("beyond 32 bits") << QByteArray("99999999999") << QByteArray("4294967297") << 32767 << 127;
    QTest::newRow("negative") << QByteArray("-5") << QByteArray("-1") << 0 << 0;
    // The whole text has to be a number: "3x" gives 0, not 3.
    QTest::newRow("not numbers") << QByteArray("soon") << QByteArray("3x") << 0 << 0;
}

void TestModbusMutexLocker::settingsAreClamped()
{
    QFETCH(QByteArray, timeout);
    QFETCH(QByteArray, retries);
    QFETCH(int, pause);
    QFETCH(int, attempts);
    // A null QByteArray stands for an unset variable, which gives the default; an empty one would
    // set the variable to an empty text.
    timeout.isNull() ? qunsetenv("ZVXMODBUSMUTEXTIMEOUT") : qputenv("ZVXMODBUSMUTEXTIMEOUT", timeout);
    retries.isNull() ? qunsetenv("ZVXMODBUSMUTEXRETRIES") : qputenv("ZVXMODBUSMUTEXRETRIES", retries);
    const ModbusMutexLocker locker(nullptr);
    QCOMPARE(int(locker.pause()), pause);
    QCOMPARE(int(locker.attempts()), attempts);
}

void TestModbusMutexLocker::noMaster()
{
    ModbusMutexLocker locker(nullptr);
    QVERIFY(!locker.isLocked());
    QVERIFY(!locker.lock());
    QVERIFY(!locker.isMutexSupported());
}

void TestModbusMutexLocker::interruptEndsThePause()
{
    // With a pause this long and all tokens refused, only the interrupt can end the locker within
    // the two seconds allowed below.
    qputenv("ZVXMODBUSMUTEXTIMEOUT", "30000");
    (*m_sim)->setRefusedMutexTokens(-1);
    // The locker's constructor blocks the test's own thread during the pause, so the interrupt has
    // to come from another one.
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_master->interrupt();
    });
    QElapsedTimer timer;
    timer.start();
    {
        ModbusMutexLocker locker(m_master.get());
        // Unlike a locker that ran out of attempts, an interrupted one does not count as locked.
        QVERIFY(!locker.isLocked());
    }
    stopper.join();
    QVERIFY2(timer.elapsed() < 2000, QByteArray::number(timer.elapsed()));
    // The interrupt ends the retries as well as the pause: no second token follows, and as none
    // was accepted, none is released.
    QCOMPARE(mutexWrites(*m_sim).tokens, 1);
    QCOMPARE(mutexWrites(*m_sim).releases, 0);
}

QTEST_GUILESS_MAIN(TestModbusMutexLocker)
#include "tst_modbusmutexlocker.moc"
