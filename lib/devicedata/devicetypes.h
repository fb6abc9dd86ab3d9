#pragma once

#include <QMetaType>

// Connector kinds and connection states as a device records them. Plain
// enumerations so that they travel through queued connections as meta-types.
namespace Types {

// 1 and 3 are asked for by the connection manager but have no connector class.
// A fixed underlying type: values without a name (asked for, refused) are
// still valid values of the type.
enum DeviceConnectorType : int {
    Pavex = 0,
    Modbus = 2,
    Upnp = 4,
    LumoSoft = 5,
    AX50 = 6,
    // Earlier spellings, kept until every branch uses the names above.
    UPnP = Upnp,
    Ardenix50 = AX50,
};

enum DeviceConnectionState {
    Connecting = 0,
    Connected = 1,
    Disconnected = 2,
    ConnectionError = 3,
};

} // namespace Types

Q_DECLARE_METATYPE(Types::DeviceConnectorType)
Q_DECLARE_METATYPE(Types::DeviceConnectionState)
