#pragma once

#include <QHostAddress>
#include <QNetworkInterface>

// Header only: the device simulators use it too, without the test library.
namespace TestSupport {

// The interface that holds address, as a multicast socket is bound to it; an
// invalid one when no interface holds it.
inline QNetworkInterface interfaceOf(const QHostAddress &address)
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            if (entry.ip() == address)
                return iface;
        }
    }
    return QNetworkInterface();
}

} // namespace TestSupport
