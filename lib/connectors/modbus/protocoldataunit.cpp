/*
 * Splits raw bytes into function code and data and joins them again; empty input leaves function
 * code 0 and no data.
 */
#include "protocoldataunit.h"

#include "kalvomodbusdevice.h"

ProtocolDataUnit::ProtocolDataUnit(quint8 functionCode, const QByteArray &data)
    : m_functionCode(functionCode)
    , m_data(data)
{
}

ProtocolDataUnit::ProtocolDataUnit(const QByteArray &raw)
{
    if (raw.isEmpty())
        return;
    m_functionCode = quint8(raw.at(0));
    m_data = raw.mid(1);
}

bool ProtocolDataUnit::isException() const
{
    return (m_functionCode & KalvoModbusDevice::ExceptionBit) != 0;
}

// 0 stands both for a normal answer and for an exception without data, so isException() is needed
// to tell them apart.
quint8 ProtocolDataUnit::exceptionCode() const
{
    return isException() && !m_data.isEmpty() ? quint8(m_data.at(0)) : 0;
}

QByteArray ProtocolDataUnit::toByteArray() const
{
    QByteArray bytes;
    bytes.reserve(1 + m_data.size());
    bytes.append(char(m_functionCode));
    bytes.append(m_data);
    return bytes;
}

bool ProtocolDataUnit::operator==(const ProtocolDataUnit &other) const
{
    return m_functionCode == other.m_functionCode && m_data == other.m_data;
}
