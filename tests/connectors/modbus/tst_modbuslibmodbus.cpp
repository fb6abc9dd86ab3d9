// libmodbus, an independent client, against the device simulator: the
// simulator must speak plain Modbus TCP as well as the maker's codes.
#include "kalvomodbusdevice.h"
#include "simulatorthread.h"

#include <QTest>

#include <modbus.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <memory>

using namespace KalvoModbusDevice;

namespace {
// modbus_free() releases only the memory of the context, so the socket has to be closed first or
// its descriptor would stay open. unique_ptr skips the deleter for a null context.
struct ContextDeleter
{
    void operator()(modbus_t *context) const
    {
        modbus_close(context);
        modbus_free(context);
    }
};
using Context = std::unique_ptr<modbus_t, ContextDeleter>;
} // namespace

class TestModbusLibmodbus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void readRegisters();
    void writeRegisters();
    void refusals_data();
    void refusals();
    void makerCodesRaw();
    void iterator();

private:
    std::unique_ptr<SimulatorThread> m_sim;
    Context m_client;
};

// Qt Test calls this before each test function and each data row, so simulator and connection are
// new each time and a value written by one test does not reach the next.
void TestModbusLibmodbus::init()
{
    m_sim = std::make_unique<SimulatorThread>();
    QVERIFY(m_sim->isListening());
    m_client.reset(modbus_new_tcp("127.0.0.1", m_sim->port()));
    QVERIFY(m_client);
    QCOMPARE(modbus_set_slave(m_client.get(), UnitIdentifier), 0);
    QCOMPARE(modbus_set_response_timeout(m_client.get(), 2, 0), 0);
    QCOMPARE(modbus_connect(m_client.get()), 0);
}

void TestModbusLibmodbus::readRegisters()
{
    (*m_sim)->setValue(10, 0x00020003);
    uint16_t values[4] = {};
    // A 32-bit property takes two registers, low word first: 0x00020003 arrives as 3, then 2.
    QCOMPARE(modbus_read_registers(m_client.get(), registerOf(10), 2, values), 2);
    QCOMPARE(values[0], uint16_t(3));
    QCOMPARE(values[1], uint16_t(2));
    // Across two properties.
    QCOMPARE(modbus_read_registers(m_client.get(), registerOf(20), 4, values), 4);
    // Four registers hold two properties, so the high words are at index 1 and 3. 42.5f is
    // 0x422A0000: its low word, at index 0, is zero.
    QCOMPARE(values[1], uint16_t(0x422A)); // 42.5f, high word
    QCOMPARE(values[3], uint16_t(0x4190)); // 18.0f
}

void TestModbusLibmodbus::writeRegisters()
{
    const uint16_t values[2] = {0x0000, 0x4120}; // 10.0f
    QCOMPARE(modbus_write_registers(m_client.get(), registerOf(20), 2, values), 2);
    QCOMPARE((*m_sim)->value(20), quint32(0x41200000));
    // The token is one 16-bit register, while the properties above take two.
    const uint16_t token = 0x1357;
    QCOMPARE(modbus_write_registers(m_client.get(), MutexRegister, 1, &token), 1);
    QCOMPARE((*m_sim)->mutexToken(), quint16(0x1357));
}

void TestModbusLibmodbus::refusals_data()
{
    QTest::addColumn<bool>("write");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("error");
    QTest::newRow("read unknown register") << false << 500 << int(EMBXILADD);
    QTest::newRow("read string property") << false << int(registerOf(1)) << int(EMBXILADD);
    // This property exists and can be read, so the simulator refuses the value here and not the
    // address.
    QTest::newRow("write read-only property") << true << int(registerOf(3)) << int(EMBXILVAL);
    QTest::newRow("write unknown register") << true << 500 << int(EMBXILADD);
}

void TestModbusLibmodbus::refusals()
{
    QFETCH(bool, write);
    QFETCH(int, address);
    QFETCH(int, error);
    uint16_t values[2] = {1, 0};
    // libmodbus turns an exception answer into -1 with the reason in errno. Clearing errno first
    // keeps an older error from passing for this one.
    errno = 0;
    const int result = write ? modbus_write_registers(m_client.get(), address, 2, values)
                             : modbus_read_registers(m_client.get(), address, 2, values);
    QCOMPARE(result, -1);
    QCOMPARE(errno, error);
}

void TestModbusLibmodbus::makerCodesRaw()
{
    // Code 100 for property 4002: the number 8004 low byte first.
    const uint8_t request[] = {UnitIdentifier, ReadPropertyName, 0x44, 0x1F};
    // libmodbus puts the MBAP header in front itself, so the request holds only the unit, the
    // function code and the data.
    QVERIFY(modbus_send_raw_request(m_client.get(), request, sizeof request) > 0);
    uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
    const int size = modbus_receive_confirmation(m_client.get(), answer);
    // Seven bytes of MBAP header and the function code at index 7 make eight. An exception answer
    // would have the high bit of the code set and fail the next comparison.
    QVERIFY(size >= 8);
    QCOMPARE(answer[7], uint8_t(ReadPropertyName));
    // libmodbus does not know the length of the maker's answers: the rest,
    // as the MBAP length tells, is read from its socket.
    QByteArray text(reinterpret_cast<const char *>(answer) + 8, size - 8);
    // The MBAP length also counts the unit identifier and the function code, hence the name's
    // length plus 2 here and minus 2 in the loop.
    const int length = (answer[4] << 8) | answer[5];
    QCOMPARE(length, 2 + int(strlen(MutexName)));
    while (text.size() < length - 2) {
        char rest[256];
        const ssize_t n = recv(modbus_get_socket(m_client.get()), rest, sizeof rest, 0);
        QVERIFY(n > 0);
        text.append(rest, int(n));
    }
    QCOMPARE(text, QByteArray(MutexName));
}

void TestModbusLibmodbus::iterator()
{
    const uint16_t restart[2] = {0, 0};
    // The 32-bit start code is split like a property value, low word first.
    const uint16_t start[2] = {uint16_t(IteratorStartCode & 0xFFFF), uint16_t(IteratorStartCode >> 16)};
    QCOMPARE(modbus_write_registers(m_client.get(), IteratorRegister, 2, restart), 2);
    QCOMPARE(modbus_write_registers(m_client.get(), IteratorStartRegister, 2, start), 2);
    QList<quint16> numbers;
    // Each read hands out the next property number until IteratorEnd. The bound ends the loop even
    // if that marker never comes.
    for (int i = 0; i < 100; ++i) {
        uint16_t next[2] = {};
        QCOMPARE(modbus_read_registers(m_client.get(), IteratorRegister, 2, next), 2);
        if (next[0] == IteratorEnd)
            break;
        numbers.append(next[0]);
    }
    QList<quint16> expected;
    for (const auto &property : (*m_sim)->properties()) {
        // The iterator is expected to leave out the mutex property. Comparing the lists checks the
        // order of the numbers too.
        if (property.number != MutexProperty)
            expected.append(property.number);
    }
    QCOMPARE(numbers, expected);
}

QTEST_GUILESS_MAIN(TestModbusLibmodbus)
#include "tst_modbuslibmodbus.moc"
