/*
 * Runs a Modbus TCP master against a simulated device and checks both ends: what a call returns,
 * and what the simulator received or stored. A fresh simulator and a newly connected master are
 * made before each test, so request counts start at zero and faults set on the device end with the
 * test. Tests set a text, value or fault on the simulator, call the master, then compare the
 * result, the error flag and the recorded requests. A refusal sets the flag alone, while a read
 * that gets no answer also raises the master's error signal.
 */
#include "kalvomodbusdevice.h"
#include "kalvomodbustcpmaster.h"
#include "logburstclock.h"
#include "logger.h"
#include "modbustestutil.h"

#include <QDateTime>

using namespace KalvoModbusDevice;

class TestKalvoModbusMaster : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void requestBytes();
    void texts();
    void readProperty_data();
    void readProperty();
    void exceptionsAreErrors_data();
    void exceptionsAreErrors();
    void stringWrites();
    void silentDeviceFailsTextRequests();
    void failureLinesStayInBounds();

private:
    // Declared before m_master and so destroyed after it: the client goes before the device it is
    // connected to.
    std::unique_ptr<SimulatorThread> m_sim;
    std::unique_ptr<KalvoModbusTcpMaster> m_master;
};

// QtTest calls this before each test function and each data row, and skips the test if a check
// here fails, so tests use both pointers unchecked. The 50 is the wait in ms on which the time
// bounds in silentDeviceFailsTextRequests rest; change them together.
void TestKalvoModbusMaster::init()
{
    m_sim = std::make_unique<SimulatorThread>();
    QVERIFY(m_sim->isListening());
    m_master = std::make_unique<KalvoModbusTcpMaster>();
    QVERIFY(connectMaster(*m_master, m_sim->port(), 50));
}

void TestKalvoModbusMaster::requestBytes()
{
    m_master->readPropertyName(4002);
    m_master->writePropertyString(10, QStringLiteral("AB"));
    m_master->readPropertyMeta(40000); // 80000 wraps to 14464
    const auto requests = (*m_sim)->requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests[0].functionCode, quint8(100));
    // A request carries twice the property number, low byte first: 4002 * 2 = 8004 = 0x1F44, sent
    // as 44 1f.
    QCOMPARE(requests[0].data.toHex(), QByteArray("441f"));
    QCOMPARE(requests[1].functionCode, quint8(104));
    // 10 * 2 = 20 gives 14 00, then "AB" as 41 42, then a closing zero byte.
    QCOMPARE(requests[1].data.toHex(), QByteArray("1400414200"));
    // 14464 is 0x3880. Doubling in 16 bits means that property 40000 goes out with the same number
    // as property 7232.
    QCOMPARE(requests[2].data.toHex(), QByteArray("8038"));
}

void TestKalvoModbusMaster::texts()
{
    // Starts true, so a call that leaves the flag untouched fails the check.
    bool error = true;
    QCOMPARE(m_master->readPropertyName(MutexProperty, &error), QString::fromLatin1(MutexName));
    QVERIFY(!error);
    QCOMPARE(m_master->readPropertyMeta(20, &error), QStringLiteral("f-rw-"));
    QCOMPARE(m_master->readPropertyType(30, &error), QStringLiteral("handler"));
    (*m_sim)->setText(12, QStringLiteral("Filter \u00fcberpr\u00fcfen"));
    QCOMPARE(m_master->readPropertyString(12, &error), QStringLiteral("Filter \u00fcberpr\u00fcfen"));
    QCOMPARE(m_master->readPropertyString(12, &error), QStringLiteral("Filter \u00fcberpr\u00fcfen"));
    QVERIFY(!error);
}

void TestKalvoModbusMaster::readProperty_data()
{
    QTest::addColumn<QString>("meta");
    QTest::addColumn<quint32>("registers");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("registerReads");
    // The upper register holds the high word: 0xFFFF0000 read as a signed 32-bit number is -65536.
    QTest::newRow("d") << "d-r--" << quint32(0xFFFF0000) << QVariant(-65536) << false << 1;
    QTest::newRow("f") << "f-rw-" << quint32(0x3F800000) << QVariant(1.0f) << false << 1;
    QTest::newRow("I") << "I-r--" << quint32(0x0A01A8C0) << QVariant(QStringLiteral("192.168.1.10")) << false << 1;
    QTest::newRow("M") << "M-r--" << quint32(0x56781234) << QVariant(QStringLiteral("02:4B:6D:12:78:56")) << false
                       << 1;
    QTest::newRow("T") << "T-r--" << quint32(1700000000)
                       << QVariant(QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC).toLocalTime()) << false << 1;
    // The registers are read before the letter is found to be unknown, hence one read together
    // with an error.
    QTest::newRow("unknown letter") << "q-r--" << quint32(1) << QVariant() << true << 1;
    // With no meta given the master asks the device for it, gets "d" and decodes 7 as an integer.
    QTest::newRow("meta fetched first") << "" << quint32(7) << QVariant(7) << false << 1;
    // A string property is fetched by a text request, so its registers are not read at all.
    QTest::newRow("string") << "s12" << quint32(0) << QVariant(QStringLiteral("MB000001")) << false << 0;
}

void TestKalvoModbusMaster::readProperty()
{
    QFETCH(QString, meta);
    QFETCH(quint32, registers);
    QFETCH(QVariant, value);
    QFETCH(bool, error);
    QFETCH(int, registerReads);
    // Property 3 reads "d" from the device; property 1 is the serial text.
    const quint16 number = meta.startsWith(QLatin1Char('s')) ? 1 : 3;
    (*m_sim)->setValue(3, registers);
    // Starts as the opposite of what is expected, so the call has to set it in both cases.
    bool failed = !error;
    const QVariant read = m_master->readProperty(number, meta, &failed);
    QCOMPARE(failed, error);
    QCOMPARE(read, value);
    // QVariant can call numbers of different types equal, such as int 1 and float 1.0, so the type
    // is compared too.
    QCOMPARE(read.metaType(), value.metaType());
    QCOMPARE(requestsWith(*m_sim, ReadHoldingRegisters).size(), registerReads);
    QCOMPARE(requestsWith(*m_sim, ReadPropertyMeta).size(), meta.isEmpty() ? 1 : 0);
}

void TestKalvoModbusMaster::exceptionsAreErrors_data()
{
    QTest::addColumn<int>("functionCode");
    // The five text function codes, and 3 for the register read behind readProperty.
    for (int code : {100, 101, 102, 103, 104, 3})
        QTest::newRow(QByteArray::number(code)) << code;
}

void TestKalvoModbusMaster::exceptionsAreErrors()
{
    QFETCH(int, functionCode);
    (*m_sim)->setException(quint8(functionCode), ServerDeviceFailure);
    QSignalSpy errors(m_master.get(), &ModbusTcpMaster::error);
    bool error = false;
    QVariant result;
    switch (functionCode) {
    case 100:
        result = m_master->readPropertyName(1, &error);
        break;
    case 101:
        result = m_master->readPropertyMeta(1, &error);
        break;
    case 102:
        result = m_master->readPropertyType(1, &error);
        break;
    case 103:
        result = m_master->readPropertyString(1, &error);
        break;
    case 104:
        m_master->writePropertyString(40, QStringLiteral("user"), &error);
        // A write returns nothing to compare, so the device's text shows that the refusal left it
        // unset; result stays invalid and passes the text check below.
        QCOMPARE((*m_sim)->text(40), QString());
        break;
    default:
        // The meta is passed in, so the register read is the request that meets the exception.
        result = m_master->readProperty(3, QStringLiteral("d"), &error);
        QVERIFY(!result.isValid());
        break;
    }
    QVERIFY(error);
    // Never the exception code as text.
    QVERIFY(result.toString().isEmpty());
    // A refusal is still an answer: the connection works, so the error signal stays quiet.
    QVERIFY(errors.isEmpty());
}

void TestKalvoModbusMaster::stringWrites()
{
    bool error = true;
    m_master->writePropertyString(40, QStringLiteral("anna@desk"), &error);
    QVERIFY(!error);
    QCOMPARE((*m_sim)->text(40), QStringLiteral("anna@desk"));
    // An empty string is a valid text and clears the property.
    m_master->writePropertyString(40, QString(), &error);
    QVERIFY(!error);
    QCOMPARE((*m_sim)->text(40), QString());

    // The device refuses read-only and unknown properties.
    m_master->writePropertyString(1, QStringLiteral("X"), &error);
    QVERIFY(error);
    QCOMPARE((*m_sim)->text(1), QStringLiteral("MB000001"));
    // The refusal before left the flag true; without this reset the next check would prove
    // nothing.
    error = false;
    m_master->writePropertyString(77, QStringLiteral("X"), &error);
    QVERIFY(error);

    // Too long for one frame: refused before sending.
    const int sent = (*m_sim)->requests().size();
    m_master->writePropertyString(40, QString(300, QLatin1Char('x')), &error);
    QVERIFY(error);
    QCOMPARE((*m_sim)->requests().size(), sent);

    // A missing answer leaves the write unconfirmed, but the connection is
    // not taken as broken: devices exist that never answer text writes.
    (*m_sim)->setUnanswered(WritePropertyString, true);
    QSignalSpy errors(m_master.get(), &ModbusTcpMaster::error);
    error = false;
    m_master->writePropertyString(40, QStringLiteral("late"), &error);
    QVERIFY(error);
    // The simulator stored the text and kept back only its answer. After such an error a caller
    // must not assume that the old text is still there.
    QCOMPARE((*m_sim)->text(40), QStringLiteral("late"));
    QVERIFY(errors.isEmpty());
    QVERIFY(m_master->isConnected());
    // The next request is answered as usual; the late answer never mixes in.
    (*m_sim)->setUnanswered(WritePropertyString, false);
    QCOMPARE(m_master->readPropertyString(40, &error), QStringLiteral("late"));
    QVERIFY(!error);
}

void TestKalvoModbusMaster::failureLinesStayInBounds()
{
    LogBurstClock clock;
    LogCapture log;

    // A device that refuses every request: one failure line per request at first.
    (*m_sim)->setException(ReadHoldingRegisters, ServerDeviceBusy);
    (*m_sim)->setException(ReadPropertyName, IllegalDataAddress);
    // Must stay above Logger::WarningBurst, or no line is dropped and the count of suppressed
    // lines below has nothing to show.
    constexpr int Requests = 25;
    bool error = false;
    for (int i = 0; i < Requests; ++i) {
        m_master->readHoldingRegisters(20, 2, &error);
        m_master->readPropertyName(99, &error);
    }
    // 25 rounds of two calls make exactly 50 requests: a refused request is not sent again.
    QCOMPARE((*m_sim)->requests().size(), 2 * Requests);
    QCOMPARE(log.count(QStringLiteral("registers at 20 failed")), Logger::WarningBurst);
    // Each of the two messages has its own allowance; one does not use up the other's.
    QCOMPARE(log.count(QStringLiteral("for property 99 failed")), Logger::WarningBurst);

    // A window later: the count of those dropped, then the line.
    clock.nextWindow();
    m_master->readHoldingRegisters(20, 2, &error);
    QCOMPARE(log.count(QStringLiteral("registers at 20 failed")), Logger::WarningBurst + 1);
    // Only the register line is logged again, so only its dropped lines are summed up: 25 less the
    // burst.
    QCOMPARE(log.count(QStringLiteral("(%1 more of the next line were suppressed in the last %2 s)")
                           .arg(Requests - Logger::WarningBurst)
                           .arg(Logger::WarningWindowSecs)),
             1);
}

void TestKalvoModbusMaster::silentDeviceFailsTextRequests()
{
    (*m_sim)->setSilentRequests(-1);
    QSignalSpy errors(m_master.get(), &ModbusTcpMaster::error);
    QElapsedTimer timer;
    timer.start();
    bool error = false;
    QCOMPARE(m_master->readPropertyName(1, &error), QString());
    QVERIFY(error);
    // One wait and five retries of 50 ms.
    QVERIFY(timer.elapsed() >= 6 * 50 - 10);
    QVERIFY(timer.elapsed() < 16 * 50);
    // One signal for the whole request, not one for each retry.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::SocketTimeoutError);

    // A pretended value would hide the failure.
    error = false;
    QVERIFY(!m_master->readProperty(3, QString(), &error).isValid());
    QVERIFY(error);
}

QTEST_GUILESS_MAIN(TestKalvoModbusMaster)
#include "tst_kalvomodbusmaster.moc"
