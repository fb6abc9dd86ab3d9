#include "modbusanswer.h"

#include <QtEndian>

namespace {
void setFault(QString *fault, const QString &text)
{
    if (fault)
        *fault = text;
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
    const int byteCount = quint8(data.at(0));
    if (byteCount % 2 != 0) {
        setFault(fault, QStringLiteral("odd byte count %1").arg(byteCount));
        return {};
    }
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
