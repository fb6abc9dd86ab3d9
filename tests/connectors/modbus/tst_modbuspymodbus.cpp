// The master, the maker's codes and the mutex against an independent Modbus
// stack: a pymodbus server with the maker's codes as custom functions.
#include "kalvomodbusdevice.h"
#include "modbusmutexlocker.h"
#include "modbustestutil.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QProcess>
#include <QTcpServer>

using namespace KalvoModbusDevice;

namespace {
// A fixed path, so that main() looks for pymodbus in the same interpreter that later runs the
// server, whatever PATH says.
const QString Python = QStringLiteral("/usr/bin/python3");
}

class TestModbusPymodbus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void registers();
    void makerCodes();
    void typedValues_data();
    void typedValues();
    void refusalsAreErrors();
    void mutex();

private:
    TestProcess m_server;
    quint16 m_port = 0;
    std::unique_ptr<KalvoModbusTcpMaster> m_master;
};

void TestModbusPymodbus::initTestCase()
{
    // Listening without a port number makes the system choose a free one. The probe is closed
    // before the server starts, since both cannot listen on the same port.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    m_port = probe.serverPort();
    probe.close();
    m_server.setProgram(Python);
    m_server.setArguments({TestSupport::sourceDir() + QStringLiteral("/tests/connectors/modbus/pymodbus-server.py"),
                           QString::number(m_port)});
    // Errors of the server appear in the test's own output, while its standard output stays
    // readable for the wait below.
    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server.start();
    QVERIFY(m_server.waitForStarted());
    QByteArray output;
    // The output is collected across calls, as "listening" may arrive in pieces. A server that
    // exits ends the wait at once instead of using up the timeout; the state check afterwards
    // tells the two apart.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return (output += m_server.readAllStandardOutput()).contains("listening")
                || m_server.state() == QProcess::NotRunning;
        },
        TestProcess::WaitMs));
    QCOMPARE(m_server.state(), QProcess::Running);
}

void TestModbusPymodbus::cleanupTestCase()
{
    m_master.reset();
    // The process is killed and then waited for, so that QProcess is not destroyed while its child
    // still runs.
    m_server.kill();
    m_server.waitForFinished();
}

// Only the master is new for each test. The server runs through all of them, so values written by
// one test are still there in the next.
void TestModbusPymodbus::init()
{
    qputenv("ZVXMODBUSMUTEXTIMEOUT", "1");
    m_master = std::make_unique<KalvoModbusTcpMaster>();
    QVERIFY(connectMaster(*m_master, m_port, 2000));
}

void TestModbusPymodbus::registers()
{
    bool error = true;
    // Low word first again: the value 4 arrives as 4, 0.
    QCOMPARE(m_master->readHoldingRegisters(registerOf(10), 2, &error), (QList<quint16>{4, 0}));
    QVERIFY(!error);
    m_master->writeMultipleRegisters(registerOf(23), {0x1234, 0x5678}, &error);
    QVERIFY(!error);
    QCOMPARE(m_master->readHoldingRegisters(registerOf(23), 2, &error), (QList<quint16>{0x1234, 0x5678}));
    QVERIFY(!error);
    // Many requests in a row keep matching their answers.
    for (int i = 0; i < 50; ++i) {
        // Each round writes another number, so an answer left over from the round before would not
        // match. A single register is written here, half a property.
        m_master->writeMultipleRegisters(registerOf(24), {quint16(i)}, &error);
        QVERIFY(!error);
        QCOMPARE(m_master->readHoldingRegisters(registerOf(24), 1, &error), QList<quint16>{quint16(i)});
    }
}

void TestModbusPymodbus::makerCodes()
{
    // Starts as true, so the checks below fail if a successful call leaves the flag untouched.
    bool error = true;
    QCOMPARE(m_master->readPropertyName(MutexProperty, &error), QString::fromLatin1(MutexName));
    QVERIFY(!error);
    QCOMPARE(m_master->readPropertyMeta(20, &error), QStringLiteral("f-rw-"));
    QCOMPARE(m_master->readPropertyType(3, &error), QStringLiteral("uint32"));
    QCOMPARE(m_master->readPropertyString(1, &error), QStringLiteral("PY000042"));
    m_master->writePropertyString(40, QStringLiteral("anna@desk"), &error);
    QVERIFY(!error);
    QCOMPARE(m_master->readPropertyString(40, &error), QStringLiteral("anna@desk"));
    QVERIFY(!error);
}

void TestModbusPymodbus::typedValues_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("d") << 3 << QVariant(11);
    QTest::newRow("f") << 20 << QVariant(1.0f);
    QTest::newRow("I") << 41 << QVariant(QStringLiteral("192.168.1.10"));
    QTest::newRow("s") << 1 << QVariant(QStringLiteral("PY000042"));
}

void TestModbusPymodbus::typedValues()
{
    QFETCH(int, number);
    QFETCH(QVariant, value);
    bool error = true;
    QCOMPARE(m_master->readProperty(quint16(number), QString(), &error), value);
    QVERIFY(!error);
}

void TestModbusPymodbus::refusalsAreErrors()
{
    // The error signal has to stay silent: a refusal by the device reaches the caller through the
    // flag and an empty result only.
    QSignalSpy errors(m_master.get(), &ModbusTcpMaster::error);
    // Here the flag starts as false and is reset before each call, so that each refusal has to set
    // it anew.
    bool error = false;
    QCOMPARE(m_master->readPropertyName(77, &error), QString());
    QVERIFY(error);
    error = false;
    m_master->writePropertyString(1, QStringLiteral("X"), &error);
    QVERIFY(error);
    error = false;
    QVERIFY(m_master->readHoldingRegisters(60000, 2, &error).isEmpty());
    QVERIFY(error);
    QVERIFY(errors.isEmpty());
    // The connection stays usable.
    QCOMPARE(m_master->readPropertyString(1, &error), QStringLiteral("PY000042"));
    QVERIFY(!error);
}

void TestModbusPymodbus::mutex()
{
    bool error = true;
    {
        ModbusMutexLocker locker(m_master.get());
        QVERIFY(locker.isLocked());
        // The locker's token is read back from the server while the lock is held. Its value is not
        // fixed, only that it is not zero; after the scope the register has to be zero again.
        const QList<quint16> token = m_master->readHoldingRegisters(MutexRegister, 1, &error);
        QVERIFY(!error);
        QCOMPARE(token.size(), 1);
        QVERIFY(token.at(0) != 0);
    }
    QCOMPARE(m_master->readHoldingRegisters(MutexRegister, 1, &error), QList<quint16>{0});
}

// Written out instead of using a QTEST macro, so that a missing pymodbus can end the program
// before a test object exists.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // A non-zero result covers both a failed import and an interpreter that does not start. Exit
    // code 77 is the usual sign for a skipped test.
    if (TestProcess::execute(Python, {QStringLiteral("-c"), QStringLiteral("import pymodbus.server")}) != 0) {
        fprintf(stderr, "pymodbus for Debian's python missing (python3-pymodbus), skipped\n");
        return 77;
    }
    TestModbusPymodbus test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_modbuspymodbus.moc"
