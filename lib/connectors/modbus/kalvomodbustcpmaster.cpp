#include "kalvomodbustcpmaster.h"
#include "kalvomodbustcpmaster_p.h"

#include "kalvomodbusdevice.h"
#include "modbusanswer.h"
#include "modbuslogging.h"

#include <QDateTime>
#include <QHostAddress>
#include <QtEndian>

#include <cstring>

namespace {
constexpr int TextRetries = 5;
constexpr int StringWriteRetries = 0;

void setFlag(bool *flag, bool value)
{
    if (flag)
        *flag = value;
}

// The maker's codes carry 2n low byte first, unlike every other Modbus field.
QByteArray propertyAddress(quint16 number)
{
    QByteArray bytes(2, Qt::Uninitialized);
    qToLittleEndian<quint16>(KalvoModbusDevice::registerOf(number), bytes.data());
    return bytes;
}

QString hexByte(int value)
{
    return QStringLiteral("%1").arg(value & 0xFF, 2, 16, QLatin1Char('0'));
}
} // namespace

KalvoModbusTcpMaster::KalvoModbusTcpMaster(QObject *parent)
    : ModbusTcpMaster(*new KalvoModbusTcpMasterPrivate(this), parent)
{
}

QString KalvoModbusTcpMaster::readText(quint8 functionCode, quint16 number, bool *error)
{
    const auto answer = exchange(ProtocolDataUnit(functionCode, propertyAddress(number)), TextRetries, error);
    if (!answer)
        return {};
    QString fault;
    const QString text = ModbusAnswer::text(*answer, &fault);
    if (!fault.isEmpty()) {
        qCInfo(lcModbus) << objectName() << "Function code" << functionCode << "for property" << number
                         << "failed:" << fault;
        setFlag(error, true);
        return {};
    }
    return text;
}

QString KalvoModbusTcpMaster::readPropertyName(quint16 number, bool *error)
{
    return readText(KalvoModbusDevice::ReadPropertyName, number, error);
}

QString KalvoModbusTcpMaster::readPropertyMeta(quint16 number, bool *error)
{
    return readText(KalvoModbusDevice::ReadPropertyMeta, number, error);
}

QString KalvoModbusTcpMaster::readPropertyType(quint16 number, bool *error)
{
    return readText(KalvoModbusDevice::ReadPropertyType, number, error);
}

QString KalvoModbusTcpMaster::readPropertyString(quint16 number, bool *error)
{
    return readText(KalvoModbusDevice::ReadPropertyString, number, error);
}

void KalvoModbusTcpMaster::writePropertyString(quint16 number, const QString &text, bool *error)
{
    QByteArray data = propertyAddress(number);
    data.append(text.toUtf8());
    data.append('\0');
    if (data.size() + 1 > TcpApplicationDataUnit::MaxLength - 1) {
        qCInfo(lcModbus) << objectName() << "Text for property" << number << "is too long for one request:"
                         << data.size() - 3 << "bytes";
        setFlag(error, true);
        return;
    }
    const auto answer = exchange(ProtocolDataUnit(KalvoModbusDevice::WritePropertyString, data), StringWriteRetries,
                                 error);
    if (!answer)
        return;
    QString fault;
    ModbusAnswer::stringWriteConfirmation(*answer, &fault);
    if (!fault.isEmpty()) {
        qCInfo(lcModbus) << objectName() << "Writing the text of property" << number << "failed:" << fault;
        setFlag(error, true);
    }
}

QVariant KalvoModbusTcpMaster::decodeRegisters(quint16 lo, quint16 hi, const QString &meta)
{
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
        std::memcpy(&value, &raw, sizeof(value));
        return QVariant(value);
    }
    case 'I':
        return QStringLiteral("%1.%2.%3.%4").arg(lo & 0xFF).arg(lo >> 8).arg(hi & 0xFF).arg(hi >> 8);
    case 'M':
        return QStringLiteral("02:4B:6D:%1:%2:%3").arg(hexByte(lo >> 8), hexByte(hi & 0xFF), hexByte(hi >> 8));
    default:
        return {};
    }
}

QVariant KalvoModbusTcpMaster::readProperty(quint16 number, QString meta, bool *error)
{
    if (meta.isEmpty())
        meta = readPropertyMeta(number);
    if (meta.startsWith(QLatin1Char('s')))
        return readPropertyString(number, error);

    bool readFailed = false;
    const QList<quint16> registers = readHoldingRegisters(KalvoModbusDevice::registerOf(number), 2, &readFailed);
    if (readFailed || registers.size() != 2) {
        setFlag(error, true);
        return {};
    }
    const QVariant value = decodeRegisters(registers.at(0), registers.at(1), meta);
    if (!value.isValid()) {
        qCInfo(lcModbus) << objectName() << "Property" << number << "has the unknown meta" << meta;
        setFlag(error, true);
        return {};
    }
    setFlag(error, false);
    return value;
}
