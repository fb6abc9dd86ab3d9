#pragma once

#include "iapplicationdataunit.h"

// A Modbus TCP frame: the MBAP header (transaction, protocol, length, unit)
// in front of the PDU, every multi-byte field big-endian.
class TcpApplicationDataUnit : public IApplicationDataUnit
{
public:
    // Bytes up to and including the unit identifier.
    static constexpr int HeaderSize = 7;
    // Largest length field: unit identifier plus a PDU of at most 253 bytes.
    static constexpr int MaxLength = 254;

    TcpApplicationDataUnit() = default;
    TcpApplicationDataUnit(quint16 transactionIdentifier, quint16 protocolIdentifier, quint8 unitIdentifier,
                           const ProtocolDataUnit &pdu);

    quint16 transactionIdentifier() const { return m_transactionIdentifier; }
    void setTransactionIdentifier(quint16 value) { m_transactionIdentifier = value; }
    quint16 protocolIdentifier() const { return m_protocolIdentifier; }
    void setProtocolIdentifier(quint16 value) { m_protocolIdentifier = value; }
    quint8 unitIdentifier() const { return m_unitIdentifier; }
    void setUnitIdentifier(quint8 value) { m_unitIdentifier = value; }

    void setPdu(const ProtocolDataUnit &pdu) override { m_pdu = pdu; }
    ProtocolDataUnit pdu() const override { return m_pdu; }
    QByteArray encode() const override;

    // Identifiers from the header and every byte from offset 7 on as the PDU;
    // the length field is not consulted. A buffer shorter than the header
    // gives a default unit, one without a function code an empty PDU.
    static TcpApplicationDataUnit decode(const QByteArray &received);

    // Size of the frame that starts at the front of buffer, as its length
    // field tells: 0 while fewer than HeaderSize bytes are there, -1 when the
    // length field cannot belong to a Modbus frame (below 2 or above MaxLength).
    static int frameSize(const QByteArray &buffer);

private:
    quint16 m_transactionIdentifier = 0;
    quint16 m_protocolIdentifier = 0;
    quint8 m_unitIdentifier = 0;
    ProtocolDataUnit m_pdu;
};
