#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkAddressEntry>
#include <QPair>
#include <QString>

class QAbstractSocket;
class QIODevice;

// A name (interface name or hardware address) mapped to false is excluded;
// any other name, or a missing one, is allowed.
using StringFilter = QHash<QString, bool>;

namespace NetworkHelper {

// An IPv4 address entry with its interface's hardware address (Qt's text form).
using AddressEntry = QPair<QNetworkAddressEntry, QString>;

// IPv4 entries of every valid, up, running, broadcast-capable interface with a
// hardware address and at least one IPv4 address, not excluded by name.
QList<AddressEntry> addressEntries(const StringFilter &interfaceFilter);
// addressEntries() less the entries whose hardware address is disabled.
QList<AddressEntry> enabledAddressEntries(const StringFilter &enabledHardwareAddresses,
                                          const StringFilter &interfaceFilter);

bool isValidHardwareAddress(const QString &text);

// Blocking helpers for worker threads: each wait lasts at most 2000 ms.
QByteArray readAll(QAbstractSocket *socket, bool *error = nullptr, int retries = 0);
void write(QAbstractSocket *socket, const QByteArray &data, bool *error = nullptr);
void discardPendingData(QIODevice *device);

// high in the upper, low in the lower 16 bits.
int makeInt32(int low, int high);

constexpr int SocketWaitMs = 2000;

} // namespace NetworkHelper
