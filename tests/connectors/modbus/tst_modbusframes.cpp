/*
 * Checks the byte level of Modbus TCP without a connection: building and splitting frames, then
 * reading the answers inside them. TcpApplicationDataUnit wraps a ProtocolDataUnit in a 7 byte
 * header, and frameSize tells from the first bytes how long a frame is. ModbusAnswer turns the
 * inner unit into registers, text or a confirmation and reports a fault as a non-empty reason;
 * propertyValue then makes a typed value from two registers. The tests share no state, and their
 * inputs are written as hex strings in wire order.
 */
#include "kalvomodbusdevice.h"
#include "modbusanswer.h"
#include "tcpapplicationdataunit.h"

#include <QDateTime>
#include <QTest>

namespace {
// fromHex skips characters that are not hex digits, so a typing slip in a row shortens or shifts
// the bytes without any error.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// The first byte becomes the function code and the rest the data.
ProtocolDataUnit pdu(const char *text)
{
    return ProtocolDataUnit(hex(text));
}
} // namespace

class TestModbusFrames : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void encode_data();
    void encode();
    void decodeRoundTrip();
    void decodeIgnoresLength();
    void frameSize_data();
    void frameSize();
    void registers_data();
    void registers();
    void writeConfirmation_data();
    void writeConfirmation();
    void textAnswers();
    void propertyValue_data();
    void propertyValue();
};

void TestModbusFrames::encode_data()
{
    QTest::addColumn<quint16>("transaction");
    QTest::addColumn<quint16>("protocol");
    QTest::addColumn<quint8>("unit");
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<QByteArray>("wire");
    // Header numbers go high byte first. The length counts the unit byte and the PDU: 1 + 5 = 6
    // here.
    QTest::newRow("read two registers") << quint16(0x1234) << quint16(0) << quint8(255) << hex("03000a0002")
                                        << hex("123400000006ff03000a0002");
    QTest::newRow("function code only") << quint16(1) << quint16(0) << quint8(255) << hex("64")
                                        << hex("000100000002ff64");
    QTest::newRow("high identifiers") << quint16(0xFFFF) << quint16(0xABCD) << quint8(7) << hex("10")
                                      << hex("ffffabcd00020710");
}

void TestModbusFrames::encode()
{
    QFETCH(quint16, transaction);
    QFETCH(quint16, protocol);
    QFETCH(quint8, unit);
    QFETCH(QByteArray, pdu);
    QFETCH(QByteArray, wire);
    const TcpApplicationDataUnit adu(transaction, protocol, unit, ProtocolDataUnit(pdu));
    QCOMPARE(adu.encode().toHex(), wire.toHex());
    // Two bytes each for transaction, protocol and length, plus one for the unit.
    QCOMPARE(adu.encode().size(), 7 + pdu.size());
    QCOMPARE(ProtocolDataUnit(pdu).toByteArray(), pdu);
}

void TestModbusFrames::decodeRoundTrip()
{
    const TcpApplicationDataUnit sent(0xBEEF, 3, 255, ProtocolDataUnit(0x67, hex("414243")));
    const TcpApplicationDataUnit received = TcpApplicationDataUnit::decode(sent.encode());
    QCOMPARE(received.transactionIdentifier(), quint16(0xBEEF));
    QCOMPARE(received.protocolIdentifier(), quint16(3));
    QCOMPARE(received.unitIdentifier(), quint8(255));
    QCOMPARE(received.pdu(), sent.pdu());

    // Too short for a function code: identifiers where present, empty PDU.
    const TcpApplicationDataUnit headerOnly = TcpApplicationDataUnit::decode(hex("00070000000105"));
    // Seven bytes are a full header, so the transaction is read although no function code follows.
    QCOMPARE(headerOnly.transactionIdentifier(), quint16(7));
    QCOMPARE(headerOnly.pdu(), ProtocolDataUnit());
    // With less than a full header nothing is taken over: the two bytes hold 7, yet the result is
    // 0.
    QCOMPARE(TcpApplicationDataUnit::decode(hex("0007")).transactionIdentifier(), quint16(0));
}

void TestModbusFrames::decodeIgnoresLength()
{
    // decode takes every byte after the header as the PDU; framing by the
    // length field is frameSize's job.
    const TcpApplicationDataUnit adu = TcpApplicationDataUnit::decode(hex("000100000099ff0302002a"));
    // The length field claims 0x99 = 153 bytes, but only five follow it: the unit and these four.
    QCOMPARE(adu.pdu().functionCode(), quint8(3));
    QCOMPARE(adu.pdu().data(), hex("02002a"));
}

// A positive size is 6 plus the length field, 0 means that more bytes are needed, and -1 that the
// length cannot belong to a valid frame.
void TestModbusFrames::frameSize_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << QByteArray() << 0;
    // The length field is already complete here, but the size is given only once all seven header
    // bytes are in.
    QTest::newRow("partial header") << hex("000100000006") << 0;
    // The size is known before the frame is: 12 is returned with 7 bytes in the buffer, so a
    // caller must compare it with what has arrived.
    QTest::newRow("header of a 12 byte frame") << hex("000100000006ff") << 12;
    // Only the first frame counts: 6 + 3 = 9, whatever follows it.
    QTest::newRow("two frames") << hex("000100000003ff8302000200000003ff8302") << 9;
    QTest::newRow("length 0") << hex("000100000000ff") << -1;
    // A frame needs at least a unit and a function code, so the smallest valid length is 2.
    QTest::newRow("length 1") << hex("000100000001ff") << -1;
    // 0xFE = 254 gives 260, the upper limit; one more in the next row is refused.
    QTest::newRow("largest") << hex("0001000000feff") << 260;
    QTest::newRow("too long") << hex("0001000000ffff") << -1;
    QTest::newRow("length 65535") << hex("00010000ffffff") << -1;
}

void TestModbusFrames::frameSize()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, size);
    QCOMPARE(TcpApplicationDataUnit::frameSize(buffer), size);
}

void TestModbusFrames::registers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<quint16>>("values");
    QTest::addColumn<bool>("fault");
    // The byte count 4 fits both the data and the two registers asked for: 0x002A = 42, then 1.
    QTest::newRow("two registers") << hex("0304002a0001") << 2 << QList<quint16>{42, 1} << false;
    QTest::newRow("one register") << hex("0302ffff") << 1 << QList<quint16>{0xFFFF} << false;
    // An exception answer has the top bit of the function code set: 0x03 becomes 0x83.
    QTest::newRow("exception") << hex("8302") << 2 << QList<quint16>{} << true;
    QTest::newRow("exception without code") << hex("83") << 2 << QList<quint16>{} << true;
    QTest::newRow("no byte count") << hex("03") << 2 << QList<quint16>{} << true;
    // A byte count of 3 is a fault both with three data bytes, as here, and with the four that two
    // registers need, as in the next row.
    QTest::newRow("odd byte count") << hex("0303002a00") << 2 << QList<quint16>{} << true;
    QTest::newRow("odd byte count, data to match") << hex("0303002a0001") << 2 << QList<quint16>{} << true;
    QTest::newRow("byte count beyond data") << hex("0306002a0001") << 2 << QList<quint16>{} << true;
    // The byte count agrees with the one register asked for; the two surplus bytes alone make the
    // fault.
    QTest::newRow("data beyond byte count") << hex("0302002a0001") << 1 << QList<quint16>{} << true;
    // Consistent in itself, but one register where two were asked for: a short answer must not
    // pass as a full one.
    QTest::newRow("fewer registers than asked") << hex("0302002a") << 2 << QList<quint16>{} << true;
    QTest::newRow("more registers than asked") << hex("0306002a00010002") << 2 << QList<quint16>{} << true;
    QTest::newRow("byte count 255") << hex("03ff") << 2 << QList<quint16>{} << true;
}

void TestModbusFrames::registers()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, count);
    QFETCH(QList<quint16>, values);
    QFETCH(bool, fault);
    QString why;
    QCOMPARE(ModbusAnswer::registers(ProtocolDataUnit(answer), quint16(count), &why), values);
    // A reason is given exactly when a fault is expected, and every faulty row expects an empty
    // list, not the part that could be read.
    QCOMPARE(!why.isEmpty(), fault);
}

void TestModbusFrames::writeConfirmation_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("fault");
    // Function code 16, address 0x1F44 = 8004 and count 1: a good confirmation repeats what was
    // written.
    QTest::newRow("echo") << hex("101f440001") << false;
    QTest::newRow("exception") << hex("9002") << true;
    QTest::newRow("short") << hex("101f44") << true;
    QTest::newRow("function code only") << hex("10") << true;
    QTest::newRow("other address") << hex("101f460001") << true;
    QTest::newRow("other count") << hex("101f440002") << true;
}

void TestModbusFrames::writeConfirmation()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, fault);
    QString why;
    ModbusAnswer::writeConfirmation(ProtocolDataUnit(answer), 8004, 1, &why);
    QCOMPARE(!why.isEmpty(), fault);
}

void TestModbusFrames::textAnswers()
{
    QString why;
    QCOMPARE(ModbusAnswer::text(pdu("644d474d"), &why), QStringLiteral("MGM"));
    QVERIFY(why.isEmpty());
    QCOMPARE(ModbusAnswer::text(pdu("64c3a4"), &why), QStringLiteral("\u00e4"));
    // No bytes after the function code is a valid empty text, so only the reason tells it from a
    // failure.
    QCOMPARE(ModbusAnswer::text(pdu("64"), &why), QString());
    QVERIFY(why.isEmpty());
    // The exception code never comes back as text.
    QCOMPARE(ModbusAnswer::text(pdu("e402"), &why), QString());
    QCOMPARE(why, QStringLiteral("exception code 2"));
    ModbusAnswer::stringWriteConfirmation(pdu("e803"), &why);
    QCOMPARE(why, QStringLiteral("exception code 3"));
    ModbusAnswer::stringWriteConfirmation(pdu("681400"), &why);
    // The reason still held "exception code 3" from the call before, so this also shows that a
    // good answer clears it.
    QVERIFY(why.isEmpty());
}

void TestModbusFrames::propertyValue_data()
{
    QTest::addColumn<quint16>("lo");
    QTest::addColumn<quint16>("hi");
    QTest::addColumn<QString>("meta");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("d one") << quint16(1) << quint16(0) << "d-r--" << QVariant(1);
    // hi is the upper half: 0xFFFF0000 as a signed number is -65536.
    QTest::newRow("d negative") << quint16(0) << quint16(0xFFFF) << "d" << QVariant(-65536);
    // These letters all decode as signed integers, so all bits set gives -1.
    for (const char *letter : {"x", "b", "p", "E", "t"})
        QTest::newRow(letter) << quint16(0xFFFF) << quint16(0xFFFF) << letter << QVariant(-1);
    QTest::newRow("f one") << quint16(0) << quint16(0x3F80) << "f-rw-" << QVariant(1.0f);
    QTest::newRow("F") << quint16(0) << quint16(0xC000) << "F" << QVariant(-2.0f);
    // The two registers form the bits of a 32-bit float: 0x42280000 is 42.0.
    QTest::newRow("C") << quint16(0) << quint16(0x4228) << "C" << QVariant(42.0f);
    // Read from the lowest byte up: C0 = 192, A8 = 168, 01 = 1, 0A = 10.
    QTest::newRow("I") << quint16(0xA8C0) << quint16(0x0A01) << "I" << QVariant(QStringLiteral("192.168.1.10"));
    // Three fixed bytes come first, then the high byte of lo (12), the low byte of hi (78) and its
    // high byte (56). The low byte of lo, 34, is not used.
    QTest::newRow("M") << quint16(0x1234) << quint16(0x5678) << "M" << QVariant(QStringLiteral("02:4B:6D:12:78:56"));
    QTest::newRow("M leading zeros") << quint16(0x0100) << quint16(0x0a0b) << "M"
                                     << QVariant(QStringLiteral("02:4B:6D:01:0b:0a"));
    QTest::newRow("T epoch") << quint16(0) << quint16(0) << "T"
                             << QVariant(QDateTime::fromSecsSinceEpoch(0, Qt::UTC).toLocalTime());
    // The seconds are signed: all bits set is one second before 1970, not a date in 2106.
    QTest::newRow("T before 1970") << quint16(0xFFFF) << quint16(0xFFFF) << "T"
                                   << QVariant(QDateTime::fromSecsSinceEpoch(-1, Qt::UTC).toLocalTime());
    QTest::newRow("unknown letter") << quint16(1) << quint16(0) << "q" << QVariant();
    QTest::newRow("letter case matters") << quint16(1) << quint16(0) << "D" << QVariant();
    // Two registers cannot hold the text, so a string meta gives an invalid value here.
    QTest::newRow("string") << quint16(1) << quint16(0) << "s12" << QVariant();
    QTest::newRow("empty meta") << quint16(1) << quint16(0) << "" << QVariant();
}

void TestModbusFrames::propertyValue()
{
    QFETCH(quint16, lo);
    QFETCH(quint16, hi);
    QFETCH(QString, meta);
    QFETCH(QVariant, value);
    const QVariant decoded = ModbusAnswer::propertyValue(lo, hi, meta);
    // Compared first because QVariant may convert between number types when it compares values.
    QCOMPARE(decoded.metaType(), value.metaType());
    QCOMPARE(decoded, value);
    // QDateTime compares moments, so a UTC value would pass the check above; the time spec is
    // checked on its own.
    if (value.metaType().id() == QMetaType::QDateTime)
        QCOMPARE(decoded.toDateTime().timeSpec(), Qt::LocalTime);
}

QTEST_GUILESS_MAIN(TestModbusFrames)
#include "tst_modbusframes.moc"
