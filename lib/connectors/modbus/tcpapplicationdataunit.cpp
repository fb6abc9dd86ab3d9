/*
 * Packs a PDU behind the Modbus TCP header and unpacks it again, with the header's 16-bit fields
 * in big-endian order. frameSize() tells where the first frame in a buffer ends. decode() takes
 * everything behind the header as the PDU, so it must be given exactly one frame.
 */
#include "tcpapplicationdataunit.h"

#include <QtEndian>

namespace {
quint16 word(const QByteArray &bytes, int offset)
{
    return qFromBigEndian<quint16>(bytes.constData() + offset);
}
} // namespace

TcpApplicationDataUnit::TcpApplicationDataUnit(quint16 transactionIdentifier, quint16 protocolIdentifier,
                                               quint8 unitIdentifier, const ProtocolDataUnit &pdu)
    : m_transactionIdentifier(transactionIdentifier)
    , m_protocolIdentifier(protocolIdentifier)
    , m_unitIdentifier(unitIdentifier)
    , m_pdu(pdu)
{
}

QByteArray TcpApplicationDataUnit::encode() const
{
    const QByteArray pduBytes = m_pdu.toByteArray();
    QByteArray bytes(HeaderSize + pduBytes.size(), Qt::Uninitialized);
    char *out = bytes.data();
    qToBigEndian<quint16>(m_transactionIdentifier, out);
    qToBigEndian<quint16>(m_protocolIdentifier, out + 2);
    // The length field counts the unit identifier too: a PDU of 5 bytes gives 6.
    qToBigEndian<quint16>(quint16(pduBytes.size() + 1), out + 4);
    out[6] = char(m_unitIdentifier);
    memcpy(out + HeaderSize, pduBytes.constData(), size_t(pduBytes.size()));
    return bytes;
}

TcpApplicationDataUnit TcpApplicationDataUnit::decode(const QByteArray &received)
{
    TcpApplicationDataUnit unit;
    if (received.size() < HeaderSize)
        return unit;
    unit.m_transactionIdentifier = word(received, 0);
    unit.m_protocolIdentifier = word(received, 2);
    unit.m_unitIdentifier = quint8(received.at(6));
    unit.m_pdu = ProtocolDataUnit(received.mid(HeaderSize));
    return unit;
}

// 0 means the header is still incomplete, -1 that the length field is out of range. A length of 6
// gives 12 bytes in total, which can be more than the buffer holds so far.
int TcpApplicationDataUnit::frameSize(const QByteArray &buffer)
{
    if (buffer.size() < HeaderSize)
        return 0;
    const int length = word(buffer, 4);
    if (length < 2 || length > MaxLength)
        return -1;
    return 6 + length;
}
