#pragma once

#include "protocoldataunit.h"

#include <QList>
#include <QString>
#include <QVariant>

// Checks of a matched answer PDU against its request. Every function gives
// an empty fault text for a usable answer and otherwise says what is wrong;
// none reads outside the answer's bytes.
namespace ModbusAnswer {

// Code 3: exactly count registers, byte count 2 × count and equal to the data.
QList<quint16> registers(const ProtocolDataUnit &answer, quint16 count, QString *fault);

// Code 16: the echo of start address and register count.
void writeConfirmation(const ProtocolDataUnit &answer, quint16 address, quint16 count, QString *fault);

// Codes 100 to 103: the whole data as UTF-8 text.
QString text(const ProtocolDataUnit &answer, QString *fault);

// Code 104: an answer that is not an exception.
void stringWriteConfirmation(const ProtocolDataUnit &answer, QString *fault);

// The value of a property from its two registers (lo = register 2n,
// hi = 2n + 1) by the first letter of meta; invalid for string properties
// and unknown letters.
QVariant propertyValue(quint16 lo, quint16 hi, const QString &meta);

// The fault text of an exception answer, empty for any other.
QString exceptionFault(const ProtocolDataUnit &answer);

} // namespace ModbusAnswer
