/*
 * Checks and decodes the data of Modbus answers. The functions that take an answer first store the
 * result of exceptionFault(), which also clears an old text in fault, and stop there for an
 * exception; where a fixed layout is expected, sizes are compared before any register is read. The
 * caller has to look at the fault text, because an empty result alone does not tell what happened.
 * propertyValue() is a separate step that turns two registers already read into a typed value.
 */
#include "modbusanswer.h"

#include <QDateTime>
#include <QtEndian>

#include <cstring>

namespace {
void setFault(QString *fault, const QString &text)
{
    if (fault)
        *fault = text;
}

QString hexByte(int value)
{
    return QStringLiteral("%1").arg(value & 0xFF, 2, 16, QLatin1Char('0'));
}
} // namespace

QString ModbusAnswer::exceptionFault(const ProtocolDataUnit &answer)
{
    if (!answer.isException())
        return {};
    if (answer.data().isEmpty())
        return QStringLiteral("exception answer without exception code");
    return QStringLiteral("exception code %1").arg(answer.exceptionCode());
}

QList<quint16> ModbusAnswer::registers(const ProtocolDataUnit &answer, quint16 count, QString *fault)
{
    setFault(fault, exceptionFault(answer));
    if (answer.isException())
        return {};
    const QByteArray data = answer.data();
    if (data.isEmpty()) {
        setFault(fault, QStringLiteral("answer without byte count"));
        return {};
    }
    // Without the cast, a count above 127 would turn negative where char is signed.
    const int byteCount = quint8(data.at(0));
    if (byteCount % 2 != 0) {
        setFault(fault, QStringLiteral("odd byte count %1").arg(byteCount));
        return {};
    }
    // This keeps the loop below inside the data. For count 2 the bytes 04 00 0A 01 02 pass and
    // give the values 10 and 258.
    if (byteCount != data.size() - 1) {
        setFault(fault, QStringLiteral("byte count %1 with %2 data bytes").arg(byteCount).arg(data.size() - 1));
        return {};
    }
    if (byteCount != 2 * count) {
        setFault(fault, QStringLiteral("%1 registers instead of %2").arg(byteCount / 2).arg(count));
        return {};
    }
    QList<quint16> values;
    values.reserve(count);
    for (int offset = 1; offset < data.size(); offset += 2)
        values.append(qFromBigEndian<quint16>(data.constData() + offset));
    return values;
}

void ModbusAnswer::writeConfirmation(const ProtocolDataUnit &answer, quint16 address, quint16 count, QString *fault)
{
    setFault(fault, exceptionFault(answer));
    if (answer.isException())
        return;
    const QByteArray data = answer.data();
    // The size is checked first because the two reads below take bytes 0 to 3.
    if (data.size() != 4) {
        setFault(fault, QStringLiteral("write answer of %1 data bytes").arg(data.size()));
        return;
    }
    const quint16 echoedAddress = qFromBigEndian<quint16>(data.constData());
    const quint16 echoedCount = qFromBigEndian<quint16>(data.constData() + 2);
    if (echoedAddress != address || echoedCount != count)
        setFault(fault, QStringLiteral("write answer for %1 registers at %2").arg(echoedCount).arg(echoedAddress));
}

QString ModbusAnswer::text(const ProtocolDataUnit &answer, QString *fault)
{
    setFault(fault, exceptionFault(answer));
    if (answer.isException())
        return {};
    return QString::fromUtf8(answer.data());
}

void ModbusAnswer::stringWriteConfirmation(const ProtocolDataUnit &answer, QString *fault)
{
    setFault(fault, exceptionFault(answer));
}

QVariant ModbusAnswer::propertyValue(quint16 lo, quint16 hi, const QString &meta)
{
    // The second register holds the upper half: lo 0x0000 and hi 0x3F80 give 0x3F800000, which is
    // 1.0 when read as a float. With both at 0xFFFF the signed cases give -1.
    const quint32 raw = (quint32(hi) << 16) | lo;
    const QChar letter = meta.isEmpty() ? QChar() : meta.at(0);
    switch (letter.unicode()) {
    case 'd':
    case 'x':
    case 'b':
    case 'p':
    case 'E':
    case 't':
        return QVariant(qint32(raw));
    case 'T':
        return QDateTime::fromSecsSinceEpoch(qint32(raw), Qt::UTC).toLocalTime();
    case 'f':
    case 'F':
    case 'C': {
        float value;
        static_assert(sizeof(value) == sizeof(raw));
        // Copies the bit pattern; a cast would convert the integer's numeric value instead.
        std::memcpy(&value, &raw, sizeof(value));
        return QVariant(value);
    }
    case 'I':
        // The low byte of each register comes first: lo 0xA8C0 and hi 0x0A01 give 192.168.1.10.
        return QStringLiteral("%1.%2.%3.%4").arg(lo & 0xFF).arg(lo >> 8).arg(hi & 0xFF).arg(hi >> 8);
    case 'M':
        return QStringLiteral("02:4B:6D:%1:%2:%3").arg(hexByte(lo >> 8), hexByte(hi & 0xFF), hexByte(hi >> 8));
    default:
        return {};
    }
}
