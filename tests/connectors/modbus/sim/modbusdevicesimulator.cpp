/*
 * Answers Modbus TCP requests from a table of properties in memory and can distort the answers on
 * demand. Bytes collect in a buffer per client; onReadyRead() cuts out whole frames, handleFrame()
 * logs the request, applies the faults and gets a PDU from answer(), and send() writes it.
 * Property n occupies registers 2n (low word) and 2n + 1 (high word). Properties, faults, log,
 * iterator and token are guarded by m_mutex, so another thread may set and read them; sockets and
 * buffers are used without it and belong to the simulator's own thread.
 */
#include "modbusdevicesimulator.h"

#include "kalvomodbusdevice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

using namespace KalvoModbusDevice;

namespace {
// Transaction, protocol and length take two bytes each, the unit one.
constexpr int HeaderSize = 7;
// An endless iterator goes on with numbers from here, past every property.
constexpr int EndlessNumbersFrom = 10000;

// Does no bounds check: the caller makes sure that offset + 2 bytes exist.
quint16 bigWord(const QByteArray &bytes, int offset)
{
    return qFromBigEndian<quint16>(bytes.constData() + offset);
}

QByteArray word(quint16 value)
{
    QByteArray bytes(2, Qt::Uninitialized);
    qToBigEndian<quint16>(value, bytes.data());
    return bytes;
}

QByteArray exception(quint8 functionCode, quint8 code)
{
    QByteArray pdu;
    pdu.append(char(functionCode | ExceptionBit));
    pdu.append(char(code));
    return pdu;
}

// Takes the length as given, which lets the InvalidLength fault announce a wrong one.
QByteArray header(quint16 transaction, quint16 protocol, quint16 length, quint8 unit)
{
    QByteArray bytes = word(transaction) + word(protocol) + word(length);
    bytes.append(char(unit));
    return bytes;
}

// The length field counts the unit byte and the PDU: a PDU of 5 bytes gives length 6 and a frame
// of 12 bytes.
QByteArray frame(quint16 transaction, quint16 protocol, quint8 unit, const QByteArray &pdu)
{
    return header(transaction, protocol, quint16(pdu.size() + 1), unit) + pdu;
}
} // namespace

bool ModbusDeviceSimulator::Property::isWritable() const
{
    // Skips the first character, which is not a flag: "x-r--" yields "-r--" and is read-only in
    // spite of its x, while "d-rw-" yields "-rw-" and is writable.
    const QString flags = meta.mid(1, 4);
    return flags.contains(QLatin1Char('w')) || flags.contains(QLatin1Char('x'));
}

ModbusDeviceSimulator::ModbusDeviceSimulator(QObject *parent)
    : QObject(parent)
{
    setProperties(defaultProperties(QStringLiteral("MB000001")));
}

ModbusDeviceSimulator::~ModbusDeviceSimulator() = default;

QList<ModbusDeviceSimulator::Property> ModbusDeviceSimulator::defaultProperties(const QString &serial)
{
    auto number = [](quint16 n, const char *name, const char *type, const char *meta, quint32 value) {
        return Property{n, QString::fromLatin1(name), QString::fromLatin1(type), QString::fromLatin1(meta), value, {}};
    };
    auto text = [](quint16 n, const char *name, const char *meta, const QString &value) {
        return Property{n, QString::fromLatin1(name), QStringLiteral("string"), QString::fromLatin1(meta), 0, value};
    };
    float setHigh = 42.5f;
    float setLow = 18.0f;
    quint32 highBits;
    quint32 lowBits;
    // A float travels as its bit pattern, so the bits are copied, not converted: 42.5 becomes
    // 0x422A0000, and register 40 then reads 0x0000 and register 41 reads 0x422A.
    memcpy(&highBits, &setHigh, 4);
    memcpy(&lowBits, &setLow, 4);
    return {
        text(1, "PCB_SN", "s-r--", serial),
        text(2, "DEV_SN", "s-r--", serial),
        number(3, "version", "uint32", "d-r--", 7),
        number(10, "Alarm", "uint32", "d-r--", 0),
        number(11, "Alarm_Signature", "uint32", "x-r--", 0),
        text(12, "Alarm_Msg", "s-r--", QString()),
        number(13, "Alarm_Id", "uint32", "d-r--", 0),
        number(14, "Alarm_Action", "handler", "d-rw-", 0),
        number(20, "Temp_SetH", "float", "f-rw-", highBits),
        number(21, "Temp_SetL", "float", "f-rw-", lowBits),
        number(22, "Temp_Apply", "handler", "d-rw-", 0),
        number(23, "Temp_Mode", "int32", "E-rw-", 1),
        number(30, "PwrButton", "handler", "d-rw-", 0),
        number(31, "PwrButton_State", "uint32", "b-r--", 1),
        text(40, "IP_UserName", "s-rw-", QString()),
        number(41, "IP_Address", "uint32", "I-r--", 0x0A01A8C0), // 192.168.1.10
        number(42, "MAC", "uint32", "M-r--", 0x56781234),
        number(43, "Clock", "uint32", "T-r--", 1700000000),
        number(MutexProperty, MutexName, "uint32", "d-rw-", 0),
    };
}

// error must not be null; it is written only when the document is no array. Absent fields become 0
// or empty text, and an entry that is no object still adds a property with number 0.
QList<ModbusDeviceSimulator::Property> ModbusDeviceSimulator::propertiesFromJson(const QByteArray &json,
                                                                                QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (!document.isArray()) {
        *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                              : QStringLiteral("not a JSON array");
        return {};
    }
    QList<Property> result;
    for (const QJsonValue &entry : document.array()) {
        const QJsonObject object = entry.toObject();
        Property property;
        property.number = quint16(object.value(QLatin1String("number")).toInt());
        property.name = object.value(QLatin1String("name")).toString();
        property.type = object.value(QLatin1String("type")).toString();
        property.meta = object.value(QLatin1String("meta")).toString();
        // Goes through qint64 because converting a negative double straight to an unsigned type is
        // undefined; -1 becomes 0xFFFFFFFF. A double holds any 32-bit integer exactly.
        property.value = quint32(qint64(object.value(QLatin1String("value")).toDouble()));
        property.text = object.value(QLatin1String("text")).toString();
        result.append(property);
    }
    return result;
}

bool ModbusDeviceSimulator::listen(const QHostAddress &address, quint16 port)
{
    // Created once, so that newConnection is connected a single time however often listen() is
    // called.
    if (!m_server) {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &ModbusDeviceSimulator::onNewConnection);
    }
    return m_server->listen(address, port);
}

quint16 ModbusDeviceSimulator::serverPort() const
{
    return m_server ? m_server->serverPort() : 0;
}

void ModbusDeviceSimulator::closeConnections()
{
    // Works on a copy of the keys: abort() emits disconnected at once, and that slot removes the
    // client from m_buffers.
    const auto clients = m_buffers.keys();
    for (QTcpSocket *client : clients)
        client->abort();
}

void ModbusDeviceSimulator::setProperties(const QList<Property> &properties)
{
    QMutexLocker lock(&m_mutex);
    m_properties.clear();
    // Of two entries with the same number the later one wins. Iterator, token and faults stay as
    // they are.
    for (const Property &property : properties)
        m_properties.insert(property.number, property);
}

QList<ModbusDeviceSimulator::Property> ModbusDeviceSimulator::properties() const
{
    QMutexLocker lock(&m_mutex);
    return m_properties.values();
}

bool ModbusDeviceSimulator::hasProperty(quint16 number) const
{
    QMutexLocker lock(&m_mutex);
    return m_properties.contains(number);
}

ModbusDeviceSimulator::Property ModbusDeviceSimulator::property(quint16 number) const
{
    QMutexLocker lock(&m_mutex);
    return m_properties.value(number);
}

// Sets the value directly, past the write flags and the kept-value fault. An unknown number gets a
// new entry.
void ModbusDeviceSimulator::setValue(quint16 number, quint32 value)
{
    QMutexLocker lock(&m_mutex);
    m_properties[number].value = value;
}

void ModbusDeviceSimulator::setText(quint16 number, const QString &text)
{
    QMutexLocker lock(&m_mutex);
    m_properties[number].text = text;
}

quint32 ModbusDeviceSimulator::value(quint16 number) const
{
    QMutexLocker lock(&m_mutex);
    return m_properties.value(number).value;
}

QString ModbusDeviceSimulator::text(quint16 number) const
{
    QMutexLocker lock(&m_mutex);
    return m_properties.value(number).text;
}

quint16 ModbusDeviceSimulator::mutexToken() const
{
    QMutexLocker lock(&m_mutex);
    return m_mutexToken;
}

void ModbusDeviceSimulator::setMutexSupported(bool supported)
{
    QMutexLocker lock(&m_mutex);
    m_properties[MutexProperty].number = MutexProperty;
    // The property is renamed, not removed: writeRegister() hands out tokens only while it carries
    // the mutex name.
    m_properties[MutexProperty].name = supported ? QString::fromLatin1(MutexName) : QStringLiteral("MGM_Reserved");
    m_properties[MutexProperty].meta = QStringLiteral("d-rw-");
}

void ModbusDeviceSimulator::setSplitAnswers(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_faults.split = on;
}

void ModbusDeviceSimulator::setCoalescedAnswers(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_faults.coalesced = on;
}

void ModbusDeviceSimulator::setStaleAnswers(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_faults.stale = on;
}

// A positive count is used up by the requests that follow; a negative one is not counted down and
// silences the device until it is changed.
void ModbusDeviceSimulator::setSilentRequests(int count)
{
    QMutexLocker lock(&m_mutex);
    m_faults.silent = count;
}

void ModbusDeviceSimulator::setDropConnection(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_faults.drop = on;
}

// Exception code 0 removes the entry, so the function is answered normally again. While an
// exception is set the request is not carried out.
void ModbusDeviceSimulator::setException(quint8 functionCode, quint8 exceptionCode)
{
    QMutexLocker lock(&m_mutex);
    if (exceptionCode)
        m_faults.exceptions.insert(functionCode, exceptionCode);
    else
        m_faults.exceptions.remove(functionCode);
}

// Counts like the silent requests: positive runs out, negative refuses until changed.
void ModbusDeviceSimulator::setRefusedMutexTokens(int count)
{
    QMutexLocker lock(&m_mutex);
    m_faults.refusedTokens = count;
}

// Replaces an earlier kind for the same function; Malformed::None restores the normal answer.
void ModbusDeviceSimulator::setMalformed(quint8 functionCode, Malformed kind)
{
    QMutexLocker lock(&m_mutex);
    m_faults.malformed.insert(functionCode, kind);
}

void ModbusDeviceSimulator::setAnswerDelay(int milliseconds)
{
    QMutexLocker lock(&m_mutex);
    m_faults.delayMs = milliseconds;
}

void ModbusDeviceSimulator::setIteratorTail(IteratorTail tail, quint16 repeated)
{
    QMutexLocker lock(&m_mutex);
    m_faults.iteratorTail = tail;
    m_faults.repeatedNumber = repeated;
}

void ModbusDeviceSimulator::setUnanswered(quint8 functionCode, bool on)
{
    QMutexLocker lock(&m_mutex);
    if (on)
        m_faults.unanswered.insert(functionCode);
    else
        m_faults.unanswered.remove(functionCode);
}

void ModbusDeviceSimulator::setKeepValue(quint16 number, bool on)
{
    QMutexLocker lock(&m_mutex);
    if (on)
        m_faults.keptValues.insert(number);
    else
        m_faults.keptValues.remove(number);
}

// Properties, token, iterator and request log are kept. An answer already waiting for its delay
// still goes out with the faults it was given.
void ModbusDeviceSimulator::clearFaults()
{
    QMutexLocker lock(&m_mutex);
    m_faults = Faults();
}

QList<ModbusDeviceSimulator::Request> ModbusDeviceSimulator::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

void ModbusDeviceSimulator::clearRequests()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
}

int ModbusDeviceSimulator::connectionCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_connections;
}

void ModbusDeviceSimulator::onNewConnection()
{
    // One signal may stand for several waiting connections, so all of them are taken.
    while (QTcpSocket *client = m_server->nextPendingConnection()) {
        {
            QMutexLocker lock(&m_mutex);
            // Counts connections ever accepted; a disconnect does not lower it.
            ++m_connections;
        }
        m_buffers.insert(client, {});
        connect(client, &QTcpSocket::readyRead, this, [this, client] { onReadyRead(client); });
        connect(client, &QTcpSocket::disconnected, this, [this, client] {
            m_buffers.remove(client);
            // Deletion is deferred because disconnected can be emitted from abort() inside
            // onReadyRead() or handleFrame(), which are still running for this client.
            client->deleteLater();
        });
    }
}

void ModbusDeviceSimulator::onReadyRead(QTcpSocket *client)
{
    QByteArray &buffer = m_buffers[client];
    buffer.append(client->readAll());
    while (buffer.size() >= HeaderSize) {
        const int length = bigWord(buffer, 4);
        // At least the unit and a function code must be there, which handleFrame() relies on when
        // it reads byte 7. The upper bound is the unit plus a PDU of 253 bytes.
        if (length < 2 || length > 254) {
            // A server cannot find the next frame after a broken one.
            client->abort();
            // The abort has removed the map entry that buffer refers to, so it must not be touched
            // again.
            return;
        }
        // The six bytes up to the end of the length field are not counted in it: length 6 needs 12
        // bytes. An incomplete frame waits in the buffer for the next read.
        if (buffer.size() < 6 + length)
            return;
        const QByteArray request = buffer.left(6 + length);
        // Removed before the frame is handled, since handling may drop the client and with it this
        // buffer.
        buffer.remove(0, 6 + length);
        handleFrame(client, request);
        // If the client was dropped, the reference is dangling and the loop may not look at it
        // again.
        if (!m_buffers.contains(client))
            return;
    }
}

void ModbusDeviceSimulator::handleFrame(QTcpSocket *client, const QByteArray &frame)
{
    Request request;
    request.transactionIdentifier = bigWord(frame, 0);
    request.protocolIdentifier = bigWord(frame, 2);
    request.unitIdentifier = quint8(frame.at(6));
    request.functionCode = quint8(frame.at(7));
    request.data = frame.mid(8);

    Faults faults;
    {
        QMutexLocker lock(&m_mutex);
        m_requests.append(request);
        // The copy gives this request one consistent set of faults. It is taken before the
        // countdown: with silent at 1, this request sees 1 and stays unanswered, and the next one
        // sees 0.
        faults = m_faults;
        if (m_faults.silent > 0)
            --m_faults.silent;
    }
    // Emitted without the lock, because a directly connected slot that calls requests() would
    // otherwise block on the same mutex.
    Q_EMIT requestReceived(request.functionCode);
    // Modbus servers ignore other protocols.
    if (request.protocolIdentifier != ProtocolIdentifier)
        return;
    // The request is logged but not carried out, so a write lost this way leaves the property
    // unchanged. The same holds for silent requests.
    if (faults.drop) {
        client->abort();
        return;
    }
    if (faults.silent != 0)
        return;

    QByteArray pdu;
    // 0 stands for no exception. With one set, answer() is not called and a write has no effect.
    const quint8 code = faults.exceptions.value(request.functionCode);
    if (code)
        pdu = exception(request.functionCode, code);
    else
        pdu = answer(request.functionCode, request.data);
    // Done, but never confirmed.
    if (faults.unanswered.contains(request.functionCode))
        return;

    // In a register answer byte 1 is the byte count. An exception PDU has just two bytes, so the
    // size checks leave it alone.
    switch (faults.malformed.value(request.functionCode, Malformed::None)) {
    case Malformed::None:
        break;
    case Malformed::OddByteCount:
        // Two registers announce 3 bytes instead of 4.
        if (pdu.size() > 2)
            pdu[1] = char(quint8(pdu.at(1)) - 1);
        break;
    case Malformed::ByteCountTooLarge:
        // Two registers announce 6 bytes while 4 follow.
        if (pdu.size() > 2)
            pdu[1] = char(quint8(pdu.at(1)) + 2);
        break;
    case Malformed::MissingRegister:
        // Count and content still agree afterwards, 2 bytes for one register, so a client notices
        // only by comparing with the number it asked for.
        if (pdu.size() > 3) {
            pdu.chop(2);
            pdu[1] = char(quint8(pdu.at(1)) - 2);
        }
        break;
    case Malformed::ShortAnswer:
        pdu.truncate(1);
        break;
    case Malformed::InvalidLength: {
        // Written directly, so delay, stale, split and coalesced do not apply to it.
        const QByteArray bad = header(request.transactionIdentifier, request.protocolIdentifier, 0,
                                      request.unitIdentifier)
                               + pdu;
        client->write(bad);
        return;
    }
    }
    // The length is taken after the PDU was altered, so the frame itself stays well formed.
    const QByteArray head = header(request.transactionIdentifier, request.protocolIdentifier,
                                   quint16(pdu.size() + 1), request.unitIdentifier);
    if (faults.delayMs > 0) {
        // The client may disconnect and be deleted during the delay; the guarded pointer is then
        // null and the answer is dropped. The PDU was made on arrival, so it shows the values of
        // that moment.
        QPointer<QTcpSocket> guarded(client);
        QTimer::singleShot(faults.delayMs, this, [this, guarded, head, pdu, faults] {
            if (guarded)
                send(guarded, head, pdu, faults);
        });
        return;
    }
    send(client, head, pdu, faults);
}

void ModbusDeviceSimulator::send(QTcpSocket *client, const QByteArray &head, const QByteArray &pdu,
                                 const Faults &faults)
{
    const quint16 transaction = bigWord(head, 0);
    const quint16 protocol = bigWord(head, 2);
    const quint8 unit = quint8(head.at(6));
    const QByteArray answerFrame = head + pdu;
    // A late answer to the previous request, and answers meant for another
    // unit and another protocol, all with the same function code.
    const QByteArray staleFrame = frame(quint16(transaction - 1), protocol, unit, pdu);
    // For transaction 5, answers come first with transaction 4, then with the unit one lower, then
    // with the protocol one higher; the right answer follows last. This combines with the modes
    // below.
    if (faults.stale) {
        client->write(staleFrame);
        client->flush();
        client->write(frame(transaction, protocol, quint8(unit - 1), pdu));
        client->flush();
        client->write(frame(transaction, quint16(protocol + 1), unit, pdu));
        client->flush();
    }
    // Both frames go out in one write, so the client has to separate them by length. This mode
    // takes precedence over split.
    if (faults.coalesced) {
        client->write(staleFrame + answerFrame);
        return;
    }
    // Five bytes end between the two bytes of the length field, so the first part does not even
    // tell the frame's size.
    if (faults.split) {
        // Header and PDU in separate segments, a little apart.
        client->write(answerFrame.left(5));
        client->flush();
        QPointer<QTcpSocket> guarded(client);
        const QByteArray rest = answerFrame.mid(5);
        QTimer::singleShot(20, this, [guarded, rest] {
            if (guarded)
                guarded->write(rest);
        });
        return;
    }
    client->write(answerFrame);
}

// Call without m_mutex held: the methods it passes on to lock it themselves. A function code
// outside the list gets an IllegalFunction exception.
QByteArray ModbusDeviceSimulator::answer(quint8 functionCode, const QByteArray &data)
{
    switch (functionCode) {
    case ReadHoldingRegisters:
        return readRegisters(data);
    case WriteMultipleRegisters:
        return writeRegisters(data);
    case ReadPropertyName:
    case ReadPropertyMeta:
    case ReadPropertyType:
    case ReadPropertyString:
        return readText(functionCode, data);
    case WritePropertyString:
        return writeText(data);
    default:
        return exception(functionCode, IllegalFunction);
    }
}

// Writes *result only when it returns true. The special registers are tested before the property
// table and so take priority over it.
bool ModbusDeviceSimulator::readRegister(quint16 address, quint16 *result) const
{
    // Called with m_mutex held.
    if (address == IteratorRegister || address == IteratorRegister + 1) {
        *result = 0;
        return true;
    }
    if (address == IteratorStartRegister || address == IteratorStartRegister + 1) {
        *result = address == IteratorStartRegister ? quint16(m_iteratorCode) : quint16(m_iteratorCode >> 16);
        return true;
    }
    if (address == MutexRegister || address == MutexRegister + 1) {
        *result = address == MutexRegister ? m_mutexToken : 0;
        return true;
    }
    // Registers 84 and 85 both lead to property 42; with 0x56781234 they read 0x1234 and 0x5678.
    // Strings have no registers and are reached through the text functions.
    const auto it = m_properties.constFind(quint16(address / 2));
    if (it == m_properties.constEnd() || it->isString())
        return false;
    *result = address % 2 == 0 ? quint16(it->value) : quint16(it->value >> 16);
    return true;
}

QByteArray ModbusDeviceSimulator::readRegisters(const QByteArray &data)
{
    if (data.size() != 4)
        return exception(ReadHoldingRegisters, IllegalDataValue);
    const quint16 address = bigWord(data, 0);
    const quint16 count = bigWord(data, 2);
    // 125 registers make 250 bytes, which still fit the one-byte count.
    if (count == 0 || count > 125)
        return exception(ReadHoldingRegisters, IllegalDataValue);

    // Held for the whole answer, so that both words of a value come from the same moment.
    QMutexLocker lock(&m_mutex);
    QByteArray pdu;
    pdu.append(char(ReadHoldingRegisters));
    pdu.append(char(count * 2));
    if (address == IteratorRegister && count == 2) {
        // Each read of the iterator yields the next property number.
        QList<quint16> numbers;
        for (quint16 number : m_properties.keys()) {
            // The iterator's own properties and the mutex are not listed.
            if (number != IteratorStartProperty && number != IteratorProperty && number != MutexProperty)
                numbers.append(number);
        }
        quint16 next = IteratorEnd;
        // Without the start code, or with a negative position, the iterator reports its end at
        // once.
        if (m_iteratorCode == IteratorStartCode && m_iteratorPosition >= 0) {
            // With 3 numbers, position 1 gives -2 and yields the second number; position 3 gives 0
            // and is past the list. There the tail decides: end, the repeated number, or 10000 and
            // up, where the remainder keeps the result below the end mark.
            const int beyond = m_iteratorPosition - int(numbers.size());
            if (beyond < 0)
                next = numbers.at(m_iteratorPosition);
            else if (m_faults.iteratorTail == IteratorTail::Repeat)
                next = m_faults.repeatedNumber;
            else if (m_faults.iteratorTail == IteratorTail::Endless)
                next = quint16(EndlessNumbersFrom + beyond % (IteratorEnd - EndlessNumbersFrom));
            // The position stays put at the end, so further reads report the end again until the
            // iterator is rewound.
            if (next != IteratorEnd)
                ++m_iteratorPosition;
        }
        return pdu + word(next) + word(0);
    }
    for (int i = 0; i < count; ++i) {
        quint16 value = 0;
        // One unreadable register turns the whole answer into an exception; the words gathered so
        // far are discarded.
        if (!readRegister(quint16(address + i), &value))
            return exception(ReadHoldingRegisters, IllegalDataAddress);
        pdu.append(word(value));
    }
    return pdu;
}

// Returns 0 when the write is accepted, otherwise the exception code for the answer.
quint8 ModbusDeviceSimulator::writeRegister(quint16 address, quint16 value)
{
    // Called with m_mutex held.
    if (address == IteratorStartRegister) {
        // The start code is 32 bits wide and arrives as two words; each write replaces its half
        // and keeps the other.
        m_iteratorCode = (m_iteratorCode & 0xFFFF0000u) | value;
        return 0;
    }
    if (address == IteratorStartRegister + 1) {
        m_iteratorCode = (m_iteratorCode & 0xFFFFu) | (quint32(value) << 16);
        return 0;
    }
    if (address == IteratorRegister || address == IteratorRegister + 1) {
        // Zero in either word rewinds to the first number; other values are accepted without
        // effect.
        if (value == 0)
            m_iteratorPosition = 0;
        return 0;
    }
    if (address == MutexRegister && m_properties.value(MutexProperty).name == QLatin1String(MutexName)) {
        // Tested before the refusals, so a release is accepted even while tokens are being
        // refused, and whoever sends it.
        if (value == 0) {
            m_mutexToken = 0;
            return 0;
        }
        if (m_faults.refusedTokens != 0) {
            if (m_faults.refusedTokens > 0)
                --m_faults.refusedTokens;
            return ServerDeviceBusy;
        }
        // With token 5 held, 7 gets a busy answer while 5 is accepted again.
        if (m_mutexToken != 0 && m_mutexToken != value)
            return ServerDeviceBusy;
        m_mutexToken = value;
        return 0;
    }
    if (address == MutexRegister + 1)
        return 0;
    auto it = m_properties.find(quint16(address / 2));
    if (it == m_properties.end() || it->isString())
        return IllegalDataAddress;
    // A read-only property answers with a different code than a missing one.
    if (!it->isWritable())
        return IllegalDataValue;
    // Confirmed like a normal write, so only reading back shows that the value did not change.
    if (m_faults.keptValues.contains(it->number))
        return 0;
    // Each word replaces its half: 0x1234 written to the odd register of a property holding 1
    // gives 0x12340001.
    if (address % 2 == 0)
        it->value = (it->value & 0xFFFF0000u) | value;
    else
        it->value = (it->value & 0xFFFFu) | (quint32(value) << 16);
    return 0;
}

QByteArray ModbusDeviceSimulator::writeRegisters(const QByteArray &data)
{
    if (data.size() < 5)
        return exception(WriteMultipleRegisters, IllegalDataValue);
    const quint16 address = bigWord(data, 0);
    const quint16 count = bigWord(data, 2);
    const int byteCount = quint8(data.at(4));
    // Address, count and byte count take 5 bytes before the values. Writing one property means
    // count 2, byte count 4 and 9 bytes in all; any disagreement is refused before something is
    // written.
    if (count == 0 || count > 123 || byteCount != count * 2 || data.size() != 5 + byteCount)
        return exception(WriteMultipleRegisters, IllegalDataValue);
    QMutexLocker lock(&m_mutex);
    // Registers are written in ascending order. A refused one ends the loop, and those before it
    // keep their new values.
    for (int i = 0; i < count; ++i) {
        const quint8 code = writeRegister(quint16(address + i), bigWord(data, 5 + 2 * i));
        if (code)
            return exception(WriteMultipleRegisters, code);
    }
    QByteArray pdu;
    pdu.append(char(WriteMultipleRegisters));
    return pdu + word(address) + word(count);
}

QByteArray ModbusDeviceSimulator::readText(quint8 functionCode, const QByteArray &data)
{
    if (data.size() != 2)
        return exception(functionCode, IllegalDataValue);
    // Text functions carry the address low byte first, unlike the register functions: property 20
    // has address 40, sent as 28 00 in hex.
    const quint16 address = qFromLittleEndian<quint16>(data.constData());
    QMutexLocker lock(&m_mutex);
    const auto it = m_properties.constFind(quint16(address / 2));
    // A text belongs to the whole property, so only its even address is valid.
    if (address % 2 != 0 || it == m_properties.constEnd())
        return exception(functionCode, IllegalDataAddress);
    QString text;
    switch (functionCode) {
    case ReadPropertyName:
        text = it->name;
        break;
    case ReadPropertyMeta:
        text = it->meta;
        break;
    case ReadPropertyType:
        text = it->type;
        break;
    // answer() passes four function codes here, so this is ReadPropertyString. Name, meta and type
    // exist for any property, the text only for strings.
    default:
        if (!it->isString())
            return exception(functionCode, IllegalDataAddress);
        text = it->text;
        break;
    }
    QByteArray pdu;
    pdu.append(char(functionCode));
    // 252 bytes plus the function code make a PDU of 253, the largest allowed. The limit counts
    // UTF-8 bytes, not characters.
    return pdu + text.toUtf8().left(252);
}

QByteArray ModbusDeviceSimulator::writeText(const QByteArray &data)
{
    // Two address bytes and the closing NUL are the minimum and write an empty text.
    if (data.size() < 3 || !data.endsWith('\0'))
        return exception(WritePropertyString, IllegalDataValue);
    const quint16 address = qFromLittleEndian<quint16>(data.constData());
    QMutexLocker lock(&m_mutex);
    auto it = m_properties.find(quint16(address / 2));
    if (address % 2 != 0 || it == m_properties.end() || !it->isString())
        return exception(WritePropertyString, IllegalDataAddress);
    if (!it->isWritable())
        return exception(WritePropertyString, IllegalDataValue);
    // Leaves out the address and the NUL: for "ab" the data has 5 bytes and 2 are taken from
    // offset 2.
    it->text = QString::fromUtf8(data.mid(2, data.size() - 3));
    QByteArray pdu;
    pdu.append(char(WritePropertyString));
    // The confirmation repeats the address bytes as received, without the text.
    return pdu + data.left(2);
}
