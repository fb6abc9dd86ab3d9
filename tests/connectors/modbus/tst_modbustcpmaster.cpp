/*
 * Exercises a ModbusTcpMaster over a real local TCP connection against a device simulator that
 * runs in its own thread. init() replaces the simulator before each test function and data row, so
 * recorded requests and injected faults do not carry over. A test connects through
 * connectMaster(), makes a blocking read or write, and then compares three views of the exchange:
 * the error flag passed by pointer, the error signal, and the requests the simulator recorded. The
 * fault table uses both function codes and ends each row with a clean read on the same master,
 * which shows that leftovers of a broken answer are not taken for the next one.
 */
#include "kalvomodbusdevice.h"
#include "modbustcpmaster.h"
#include "modbustcpmaster_p.h"
#include "modbustestutil.h"

#include <QElapsedTimer>
#include <QTcpServer>

#include <functional>
#include <thread>

using Fault = std::function<void(ModbusDeviceSimulator *)>;
// QTest keeps table cells as QVariant, so the function type has to be known to the meta type
// system before addColumn<Fault>() and QFETCH can use it.
Q_DECLARE_METATYPE(Fault)

namespace {
// Opens the private part for the tests that need its counter.
class InspectableMaster : public ModbusTcpMaster
{
public:
    // Lets a test start just below the end of the 16-bit range instead of sending 65536 requests
    // to get there.
    void setTransactionCounter(quint16 value) { d_ptr->transactionCounter = value; }
};

// Works out to register 20 (0x0014 on the wire), as a property takes two 16-bit registers.
constexpr quint16 AlarmRegister = KalvoModbusDevice::registerOf(10);
} // namespace

class TestModbusTcpMaster : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void requestsOnTheWire();
    void transactionIdentifierWraps();
    void faults_data();
    void faults();
    void interruptEndsTheWait();
    void connectFailureIsSignalled();
    void closedSocketFailsAtSend();
    void identifiersWhileOpen();

private:
    // Owned per test; (*m_sim)-> reaches the simulator inside the thread object.
    std::unique_ptr<SimulatorThread> m_sim;
};

void TestModbusTcpMaster::init()
{
    // The new simulator is built before the assignment destroys the old one. Exact checks such as
    // three recorded requests rely on this fresh start.
    m_sim = std::make_unique<SimulatorThread>();
    QVERIFY(m_sim->isListening());
}

void TestModbusTcpMaster::requestsOnTheWire()
{
    ModbusTcpMaster master;
    QVERIFY(connectMaster(master, m_sim->port()));
    (*m_sim)->setValue(10, 0x0001002A);

    // Starts as the opposite of the expected result, so a master that leaves the flag untouched
    // fails the check.
    bool error = true;
    // The low word comes first: 0x0001002A is answered as 0x002A = 42, then 0x0001 = 1.
    QCOMPARE(master.readHoldingRegisters(AlarmRegister, 2, &error), (QList<quint16>{42, 1}));
    QVERIFY(!error);
    error = true;
    master.writeMultipleRegisters(KalvoModbusDevice::MutexRegister, {0x1234}, &error);
    QVERIFY(!error);
    QCOMPARE((*m_sim)->mutexToken(), quint16(0x1234));
    // Asking for one register yields the low word alone.
    QCOMPARE(master.readHoldingRegisters(AlarmRegister, 1), (QList<quint16>{42}));

    const auto requests = (*m_sim)->requests();
    QCOMPARE(requests.size(), 3);
    // A new master numbers its requests from 0, so the index doubles as the expected identifier.
    for (int i = 0; i < requests.size(); ++i) {
        QCOMPARE(requests[i].transactionIdentifier, quint16(i));
        QCOMPARE(requests[i].protocolIdentifier, quint16(0));
        QCOMPARE(requests[i].unitIdentifier, quint8(255));
    }
    QCOMPARE(requests[0].functionCode, quint8(3));
    // Register 0x0014 followed by the count 0x0002, both high byte first.
    QCOMPARE(requests[0].data.toHex(), QByteArray("00140002"));
    QCOMPARE(requests[1].functionCode, quint8(16));
    // Register 1f44, count 0001, byte count 02, value 1234. The blank in the literal is removed
    // before comparing, since toHex() puts no separators in.
    QCOMPARE(requests[1].data.toHex(), QByteArray("1f4400010212 34").replace(' ', ""));
}

void TestModbusTcpMaster::transactionIdentifierWraps()
{
    InspectableMaster master;
    QVERIFY(connectMaster(master, m_sim->port()));
    // The next request carries 65535, and the quint16 counter then overflows to 0 for the one
    // after. Both answers must still be matched to their requests.
    master.setTransactionCounter(65535);
    bool error = true;
    master.readHoldingRegisters(AlarmRegister, 2, &error);
    QVERIFY(!error);
    master.readHoldingRegisters(AlarmRegister, 2, &error);
    QVERIFY(!error);
    const auto requests = (*m_sim)->requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[0].transactionIdentifier, quint16(65535));
    QCOMPARE(requests[1].transactionIdentifier, quint16(0));
}

void TestModbusTcpMaster::faults_data()
{
    using M = ModbusDeviceSimulator::Malformed;
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("functionCode");
    QTest::addColumn<bool>("succeeds");
    // Whether the error signal is expected. It is separate from the error flag: a refused or
    // malformed answer sets the flag without a signal.
    QTest::addColumn<bool>("signalled");
    // Marks rows that lose the connection, so that faults() connects again before its final read.
    QTest::addColumn<bool>("reconnect");

    const Fault split = [](ModbusDeviceSimulator *s) { s->setSplitAnswers(true); };
    const Fault coalesced = [](ModbusDeviceSimulator *s) { s->setCoalescedAnswers(true); };
    const Fault stale = [](ModbusDeviceSimulator *s) { s->setStaleAnswers(true); };
    // With -1 the silence outlasts the retries of the master; clearFaults() ends it.
    const Fault silence = [](ModbusDeviceSimulator *s) { s->setSilentRequests(-1); };
    const Fault drop = [](ModbusDeviceSimulator *s) { s->setDropConnection(true); };
    auto exception = [](quint8 code) {
        return Fault([code](ModbusDeviceSimulator *s) { s->setException(code, KalvoModbusDevice::IllegalDataAddress); });
    };
    auto malformed = [](quint8 code, M kind) {
        return Fault([code, kind](ModbusDeviceSimulator *s) { s->setMalformed(code, kind); });
    };
    // Code 3 reads registers and code 16 writes them, so both paths through the master meet the
    // same faults.
    for (int code : {3, 16}) {
        const QByteArray fc = QByteArray::number(code);
        QTest::newRow("split answer, " + fc) << split << code << true << false << false;
        QTest::newRow("stale answer and answer in one segment, " + fc) << coalesced << code << true << false << false;
        QTest::newRow("stale and foreign answers first, " + fc) << stale << code << true << false << false;
        QTest::newRow("silence, " + fc) << silence << code << false << true << false;
        QTest::newRow("exception, " + fc) << exception(quint8(code)) << code << false << false << false;
        QTest::newRow("function code only, " + fc) << malformed(quint8(code), M::ShortAnswer) << code << false << false
                                                   << false;
        QTest::newRow("length field 0, " + fc) << malformed(quint8(code), M::InvalidLength) << code << false << false
                                               << false;
        QTest::newRow("connection dropped, " + fc) << drop << code << false << true << true;
    }
    // These rows exist for code 3 alone, because they damage the byte count and register list that
    // a read answer has and a write answer lacks.
    QTest::newRow("odd byte count") << malformed(3, M::OddByteCount) << 3 << false << false << false;
    QTest::newRow("byte count beyond data") << malformed(3, M::ByteCountTooLarge) << 3 << false << false << false;
    QTest::newRow("register missing") << malformed(3, M::MissingRegister) << 3 << false << false << false;
}

void TestModbusTcpMaster::faults()
{
    QFETCH(Fault, fault);
    QFETCH(int, functionCode);
    QFETCH(bool, succeeds);
    QFETCH(bool, signalled);
    QFETCH(bool, reconnect);

    // Kept short because the silent rows wait 16 times: 16 * 50 ms = 800 ms.
    constexpr int waitMs = 50;
    ModbusTcpMaster master;
    QVERIFY(connectMaster(master, m_sim->port(), waitMs));
    (*m_sim)->setValue(10, 0x00070005);
    QSignalSpy errors(&master, &ModbusTcpMaster::error);
    // Applied after connecting, so the fault hits the exchange under test and not the set-up.
    fault(m_sim->simulator());

    // Returns whether the values were right. 0x00070005 reads as {5, 7}, low word first; a write
    // has no values to compare and returns true.
    auto exchange = [&](bool *error) {
        if (functionCode == 3)
            return master.readHoldingRegisters(AlarmRegister, 2, error) == QList<quint16>{5, 7};
        master.writeMultipleRegisters(KalvoModbusDevice::MutexRegister, {0}, error);
        return true;
    };
    QElapsedTimer timer;
    timer.start();
    bool error = !succeeds;
    const bool rightValues = exchange(&error);
    QCOMPARE(error, !succeeds);
    if (succeeds)
        QVERIFY(rightValues);
    else if (functionCode == 3)
        QVERIFY(!rightValues); // an empty list
    QCOMPARE(!errors.isEmpty(), signalled);
    // The dropped connection is left out of the timing, as it can end the wait early. For silence
    // the limit is 790 ms, 10 ms below the nominal sum to allow for timer rounding.
    if (signalled && !reconnect) {
        // Silence costs one wait and 15 retries, then one time-out signal.
        QVERIFY(timer.elapsed() >= 16 * waitMs - 10);
        // The retries stay quiet: sixteen waits add up to one signal.
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::SocketTimeoutError);
    }

    // Nothing of the broken exchange leaks into the next one.
    (*m_sim)->clearFaults();
    // The same master object is connected again, so state left over from the lost connection would
    // show in the read below.
    if (reconnect)
        QVERIFY(connectMaster(master, m_sim->port(), waitMs));
    QTRY_VERIFY(!QTest::currentTestFailed());
    QTest::qWait(2 * waitMs); // late pieces of the faulty answer arrive meanwhile
    error = true;
    // The values are still {5, 7} after the write rows too, because those wrote to the mutex
    // register and not to the alarm.
    QCOMPARE(master.readHoldingRegisters(AlarmRegister, 2, &error), (QList<quint16>{5, 7}));
    QVERIFY(!error);
}

void TestModbusTcpMaster::interruptEndsTheWait()
{
    ModbusTcpMaster master;
    // A wait this long makes the limit of 1000 ms below meaningful: with a silent device, only the
    // interrupt after 200 ms can end the read that soon.
    QVERIFY(connectMaster(master, m_sim->port(), 2000));
    (*m_sim)->setSilentRequests(-1);

    // The read blocks the test thread, so interrupt() has to come from another one.
    std::thread stopper([&master] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        master.interrupt();
    });
    QElapsedTimer timer;
    timer.start();
    bool error = false;
    QVERIFY(master.readHoldingRegisters(AlarmRegister, 2, &error).isEmpty());
    stopper.join();
    QVERIFY(error);
    QVERIFY2(timer.elapsed() < 1000, QByteArray::number(timer.elapsed()));

    // Later exchanges fail at once without traffic until the flag is cleared.
    const int sent = (*m_sim)->requests().size();
    error = false;
    master.writeMultipleRegisters(AlarmRegister, {1}, &error);
    QVERIFY(error);
    // An unchanged request count shows that the write failed before anything was sent.
    QCOMPARE((*m_sim)->requests().size(), sent);

    (*m_sim)->clearFaults();
    // The interruption outlasts the call it ended, so making the device answer again is not
    // enough; it has to be cleared as well.
    master.clearInterruption();
    QCOMPARE(master.readHoldingRegisters(AlarmRegister, 1, &error), QList<quint16>{0});
    QVERIFY(!error);
}

void TestModbusTcpMaster::connectFailureIsSignalled()
{
    // Listening and closing again yields a port that was just free and now has no listener, which
    // makes the system refuse the connection.
    QTcpServer unused;
    QVERIFY(unused.listen(QHostAddress::LocalHost));
    const quint16 port = unused.serverPort();
    unused.close();

    ModbusTcpMaster master;
    master.setWaitTimeout(500);
    QSignalSpy errors(&master, &ModbusTcpMaster::error);
    QSignalSpy connected(&master, &ModbusTcpMaster::connected);
    master.connectToHost(QStringLiteral("127.0.0.1"), port);
    // connectToHost() reports its result by signal, so the spy runs the event loop for up to 3
    // seconds.
    QVERIFY(errors.wait(3000));
    QCOMPARE(errors.at(0).at(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::ConnectionRefusedError);
    QVERIFY(connected.isEmpty());
    QVERIFY(!master.isConnected());
}

void TestModbusTcpMaster::closedSocketFailsAtSend()
{
    LogCapture log;
    ModbusTcpMaster master;
    // The name becomes part of the log line checked below, where it appears in quotes.
    master.setObjectName(QStringLiteral("ModbusMaster test"));
    QVERIFY(connectMaster(master, m_sim->port()));
    master.close();
    bool error = false;
    QVERIFY(master.readHoldingRegisters(AlarmRegister, 2, &error).isEmpty());
    QVERIFY(error);
    QCOMPARE(log.count(QStringLiteral("\"ModbusMaster test\" Error while sending detected, aborting.")), 1);
}

void TestModbusTcpMaster::identifiersWhileOpen()
{
    LogCapture log;
    ModbusTcpMaster master;
    QCOMPARE(master.protocolIdentifier(), quint16(0));
    QCOMPARE(master.unitIdentifier(), quint8(255));
    // Before connecting, a change is accepted without a log line; the same call on an open
    // connection logs one.
    master.setUnitIdentifier(1);
    QCOMPARE(log.messages().size(), 0);
    QVERIFY(connectMaster(master, m_sim->port()));
    master.setUnitIdentifier(255);
    // Sets the value it already has, and the line is logged all the same.
    master.setProtocolIdentifier(0);
    QCOMPARE(log.count(QStringLiteral("Changing the unit identifier during an open connection is not recommended.")),
             1);
    QCOMPARE(
        log.count(QStringLiteral("Changing the protocol identifier during an open connection is not recommended.")),
        1);
    bool error = true;
    master.readHoldingRegisters(AlarmRegister, 2, &error);
    QVERIFY(!error);
    // The logged advice does not block the change: the request carries 255 and no longer the 1 set
    // earlier.
    QCOMPARE((*m_sim)->requests().constLast().unitIdentifier, quint8(255));
}

// Runs the tests under a QCoreApplication, which supplies the event loop for sockets and signals
// without needing a display.
QTEST_GUILESS_MAIN(TestModbusTcpMaster)
#include "tst_modbustcpmaster.moc"
