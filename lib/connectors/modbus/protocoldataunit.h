#pragma once

#include <QByteArray>
#include <QtGlobal>

// One Modbus protocol data unit: function code and the bytes after it.
class ProtocolDataUnit
{
public:
    ProtocolDataUnit() = default;
    ProtocolDataUnit(quint8 functionCode, const QByteArray &data);
    // The first byte is the function code, the rest the data.
    explicit ProtocolDataUnit(const QByteArray &raw);

    quint8 functionCode() const { return m_functionCode; }
    void setFunctionCode(quint8 functionCode) { m_functionCode = functionCode; }
    QByteArray data() const { return m_data; }
    void setData(const QByteArray &data) { m_data = data; }

    // Bit 7 of the function code marks an exception answer.
    bool isException() const;
    quint8 exceptionCode() const;

    QByteArray toByteArray() const;

    bool operator==(const ProtocolDataUnit &other) const;
    bool operator!=(const ProtocolDataUnit &other) const { return !(*this == other); }

private:
    quint8 m_functionCode = 0;
    QByteArray m_data;
};
