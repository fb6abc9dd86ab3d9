/*
 * Finds the host's usable IPv4 addresses and wraps blocking socket input and output for worker
 * threads. Both address queries rest on one walk over Qt's interface list; the second then drops
 * entries by hardware address. The socket functions share no state between calls and report
 * failure through an optional flag.
 */
#include "networkhelper.h"

#include <QAbstractSocket>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcNetworkHelper, "zvxcon.networkhelper")

namespace {
// Looks the name up with constFind because value() would return false for a missing key, and a
// name nobody listed would then count as excluded.
bool isExcluded(const StringFilter &filter, const QString &name)
{
    const auto it = filter.constFind(name);
    return it != filter.constEnd() && !it.value();
}

bool isIPv4(const QNetworkAddressEntry &entry)
{
    return entry.ip().protocol() == QAbstractSocket::IPv4Protocol;
}

bool isUsable(const QNetworkInterface &iface, const StringFilter &filter)
{
    constexpr auto required = QNetworkInterface::IsUp | QNetworkInterface::IsRunning
                              | QNetworkInterface::CanBroadcast;
    if (!iface.isValid() || isExcluded(filter, iface.name()))
        return false;
    if ((iface.flags() & required) != required)
        return false;
    if (iface.hardwareAddress().isEmpty())
        return false;
    const auto entries = iface.addressEntries();
    return std::any_of(entries.cbegin(), entries.cend(), isIPv4);
}

void setFlag(bool *flag, bool value)
{
    if (flag)
        *flag = value;
}
} // namespace

QList<NetworkHelper::AddressEntry> NetworkHelper::addressEntries(const StringFilter &interfaceFilter)
{
    QList<AddressEntry> result;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        if (!isUsable(iface, interfaceFilter))
            continue;
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            // Checked again for each entry, since an interface that passed for one IPv4 address
            // may carry IPv6 addresses too.
            if (isIPv4(entry))
                result.append({entry, iface.hardwareAddress()});
        }
    }
    return result;
}

QList<NetworkHelper::AddressEntry> NetworkHelper::enabledAddressEntries(const StringFilter &enabledHardwareAddresses,
                                                                       const StringFilter &interfaceFilter)
{
    QList<AddressEntry> result = addressEntries(interfaceFilter);
    // An interface with two IPv4 addresses has two entries with the same hardware address, so
    // disabling that address removes both.
    result.removeIf([&](const AddressEntry &pair) { return isExcluded(enabledHardwareAddresses, pair.second); });
    return result;
}

bool NetworkHelper::isValidHardwareAddress(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("((?:(\\d{1,2}|[a-fA-F]{1,2}){2})(?::|-*)){6}"));
    const QRegularExpressionMatch match = pattern.match(text);
    // The pattern is not anchored and may match just a part of the text; the comparison refuses
    // anything left over before or after it.
    return match.hasMatch() && match.captured(0) == text;
}

QByteArray NetworkHelper::readAll(QAbstractSocket *socket, bool *error, int retries)
{
    if (!socket || !socket->isOpen()) {
        setFlag(error, true);
        return {};
    }
    // Bytes already buffered must be checked first: waitForReadyRead() waits for new data and
    // could time out although there is something to read.
    bool ready = socket->bytesAvailable() > 0 || socket->waitForReadyRead(SocketWaitMs);
    while (!ready) {
        qCDebug(lcNetworkHelper) << "Retry Reading data count: " << retries;
        // Only a timeout is worth another wait; any other socket error ends the loop at once. With
        // retries = 2 a silent peer costs three waits, about 6 seconds, before the error is set.
        if (socket->error() != QAbstractSocket::SocketTimeoutError || retries <= 0) {
            setFlag(error, true);
            return {};
        }
        ready = socket->waitForReadyRead(SocketWaitMs);
        --retries;
    }
    setFlag(error, false);
    return socket->readAll();
}

void NetworkHelper::write(QAbstractSocket *socket, const QByteArray &data, bool *error)
{
    if (!socket || !socket->isWritable()) {
        setFlag(error, true);
        return;
    }
    socket->write(data);
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        setFlag(error, false);
        return;
    }
    setFlag(error, !socket->waitForBytesWritten(SocketWaitMs));
}

void NetworkHelper::discardPendingData(QIODevice *device)
{
    if (device && device->isOpen())
        device->readAll();
}

int NetworkHelper::makeInt32(int low, int high)
{
    // Masking keeps the sign bits of a negative low out of the upper half: low = -1 and high = 1
    // give 0x1FFFF, 131071.
    return int((quint32(high) << 16) | (quint32(low) & 0xFFFFu));
}
