#pragma once

#include <QtGlobal>

// What a Modbus device of the maker answers, shared by the connector and the
// device simulator of the tests so that both use the same numbers.
namespace KalvoModbusDevice {

constexpr quint16 DefaultPort = 502;
constexpr quint16 ProtocolIdentifier = 0;
constexpr quint8 UnitIdentifier = 255;

enum FunctionCode : quint8 {
    ReadHoldingRegisters = 3,
    WriteMultipleRegisters = 16,
    ReadPropertyName = 100,
    ReadPropertyMeta = 101,
    ReadPropertyType = 102,
    ReadPropertyString = 103,
    WritePropertyString = 104,
};

// An exception answer carries the request's function code with this bit set
// and one data byte, the exception code.
constexpr quint8 ExceptionBit = 0x80;

enum ExceptionCode : quint8 {
    IllegalFunction = 1,
    IllegalDataAddress = 2,
    IllegalDataValue = 3,
    ServerDeviceFailure = 4,
    ServerDeviceBusy = 6,
};

// The value of property n lives in the holding registers 2n (low word) and
// 2n + 1 (high word); the maker's codes address property n by 2n as well.
// Numbers of 32768 and more wrap at 16 bits.
constexpr quint16 registerOf(quint16 propertyNumber)
{
    return quint16(propertyNumber * 2u);
}

// Property iterator: the start code goes to 8000 (low word) and 8001, a
// restart writes 0, 0 to 8002 and 8003, then every read of 8002 and 8003
// yields the next property number in 8002, IteratorEnd after the last.
constexpr quint16 IteratorStartProperty = 4000;
constexpr quint16 IteratorStartRegister = 8000;
constexpr quint32 IteratorStartCode = 0x4B5A4954u;
constexpr quint16 IteratorProperty = 4001;
constexpr quint16 IteratorRegister = 8002;
constexpr quint16 IteratorEnd = 0xFFFF;

// Device mutex: property 4002 carries this name on devices that have one; a
// token written to its register takes the mutex, 0 releases it.
constexpr quint16 MutexProperty = 4002;
constexpr quint16 MutexRegister = 8004;
constexpr char MutexName[] = "MGM_ITER_Mutex";

} // namespace KalvoModbusDevice
