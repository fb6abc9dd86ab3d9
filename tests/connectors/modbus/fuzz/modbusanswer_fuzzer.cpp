// Feeds arbitrary received bytes through the framing and answer checks that
// the Modbus master applies: frames by their length field, then every check
// and value conversion on each frame's PDU.
#include "modbusanswer.h"
#include "tcpapplicationdataunit.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray buffer(reinterpret_cast<const char *>(data), int(size));
    for (int frames = 0; frames < 64; ++frames) {
        const int frameSize = TcpApplicationDataUnit::frameSize(buffer);
        if (frameSize <= 0 || buffer.size() < frameSize)
            break;
        const TcpApplicationDataUnit unit = TcpApplicationDataUnit::decode(buffer.left(frameSize));
        buffer.remove(0, frameSize);
        const ProtocolDataUnit pdu = unit.pdu();
        QString fault;
        const quint16 count = quint16(unit.transactionIdentifier() % 126);
        const QList<quint16> registers = ModbusAnswer::registers(pdu, count, &fault);
        if (fault.isEmpty() && registers.size() != count)
            __builtin_trap();
        ModbusAnswer::writeConfirmation(pdu, unit.protocolIdentifier(), count, &fault);
        ModbusAnswer::text(pdu, &fault);
        ModbusAnswer::stringWriteConfirmation(pdu, &fault);
        if (registers.size() >= 2) {
            const QString meta = QString::fromUtf8(pdu.data().right(2));
            ModbusAnswer::propertyValue(registers.at(0), registers.at(1), meta).toString();
        }
    }
    // Whatever is left over decodes without reading beyond it.
    TcpApplicationDataUnit::decode(buffer);
    return 0;
}
