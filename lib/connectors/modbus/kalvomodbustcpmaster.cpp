/*
 * Adds the maker's text codes and typed property reads to the Modbus TCP master. The four text
 * reads share readText, which sends the property address through exchange and has ModbusAnswer
 * decode the reply. writePropertyString runs its own exchange, because it treats a missing answer
 * apart from other failures. readProperty lets the meta choose between a text read and a read of
 * two holding registers. Failures reach the caller through the optional error flag.
 */
#include "kalvomodbustcpmaster.h"
#include "kalvomodbustcpmaster_p.h"

#include "kalvomodbusdevice.h"
#include "logger.h"
#include "modbusanswer.h"
#include "modbuslogging.h"

#include <QtEndian>

namespace {
constexpr int TextRetries = 5;
constexpr int StringWriteRetries = 0;

// The maker's codes carry 2n low byte first, unlike every other Modbus field.
QByteArray propertyAddress(quint16 number)
{
    QByteArray bytes(2, Qt::Uninitialized);
    // Property 300 has register 600, which is 0x0258, and is sent as the bytes 0x58 0x02.
    qToLittleEndian<quint16>(KalvoModbusDevice::registerOf(number), bytes.data());
    return bytes;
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
    // An answer can arrive and still hold no valid text. The flag set here lets the caller tell
    // that from a text that is truly empty.
    if (!fault.isEmpty()) {
        Q_D(KalvoModbusTcpMaster);
        if (d->admitFailureLine("text read")) {
            qCInfo(lcModbus) << objectName() << "Function code" << functionCode << "for property" << number
                             << "failed:" << fault;
        }
        setErrorFlag(error, true);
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
    // The limit counts UTF-8 bytes, not characters. A text of 10 bytes makes 13 bytes of data,
    // with two for the address and one for the terminator, and 14 with the function code. The log
    // line subtracts the same 3 to give the text's own length.
    if (data.size() + 1 > TcpApplicationDataUnit::MaxLength - 1) {
        qCInfo(lcModbus) << objectName() << "Text for property" << number << "is too long for one request:"
                         << data.size() - 3 << "bytes";
        setErrorFlag(error, true);
        return;
    }
    Q_D(KalvoModbusTcpMaster);
    bool timedOut = false;
    const auto answer = exchange(ProtocolDataUnit(KalvoModbusDevice::WritePropertyString, data), StringWriteRetries,
                                 error, &timedOut);
    // Tested before the general case of no answer, so that the log can tell an unanswered write
    // from other failures.
    if (timedOut) {
        // Devices that never confirm a text write exist: the write stays
        // unconfirmed, the connection is not taken as broken.
        if (d->admitFailureLine("text write unanswered")) {
            qCInfo(lcModbus) << objectName() << "The text write of property" << number
                             << "was not answered; going on.";
        }
        return;
    }
    if (!answer)
        return;
    // An answer alone does not prove the write; the confirmation is decoded only for the fault it
    // may report.
    QString fault;
    ModbusAnswer::stringWriteConfirmation(*answer, &fault);
    if (!fault.isEmpty()) {
        if (d->admitFailureLine("text write"))
            qCInfo(lcModbus) << objectName() << "Writing the text of property" << number << "failed:" << fault;
        setErrorFlag(error, true);
    }
}

QVariant KalvoModbusTcpMaster::readProperty(quint16 number, QString meta, bool *error)
{
    // A failure of this fetch is not reported here: meta stays empty and the register read below
    // still takes place.
    if (meta.isEmpty())
        meta = readPropertyMeta(number);
    // Only a lower-case s as the first letter selects the text code; any other meta is read from
    // the registers.
    if (meta.startsWith(QLatin1Char('s')))
        return readPropertyString(number, error);

    // A local flag, because error may be null and the outcome has to be known here.
    bool readFailed = false;
    // Property 300 is read from registers 600 and 601, low word first, and propertyValue gets them
    // in that order.
    const QList<quint16> registers = readHoldingRegisters(KalvoModbusDevice::registerOf(number), 2, &readFailed);
    if (readFailed || registers.size() != 2) {
        setErrorFlag(error, true);
        return {};
    }
    const QVariant value = ModbusAnswer::propertyValue(registers.at(0), registers.at(1), meta);
    if (!value.isValid()) {
        Q_D(KalvoModbusTcpMaster);
        if (d->admitFailureLine("unknown meta"))
            qCInfo(lcModbus) << objectName() << "Property" << number << "has the unknown meta" << Logger::quoted(meta);
        setErrorFlag(error, true);
        return {};
    }
    // Clears a flag that the caller may still hold as true from an earlier call.
    setErrorFlag(error, false);
    return value;
}
