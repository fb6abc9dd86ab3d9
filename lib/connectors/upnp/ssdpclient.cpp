#include "ssdpclient.h"

namespace {
// The clock time is UTC already. Read as UTC directly rather than as local
// time relabelled, which would lose times that fall into a local DST gap.
QDateTime parseSsdpDate(const QString &text)
{
    // "dd.MM.yyyy hh:mm:ss.zzz"
    if (text.size() != 23 || text.at(10) != QLatin1Char(' '))
        return QDateTime();
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("dd.MM.yyyy"));
    const QTime time = QTime::fromString(text.mid(11), QStringLiteral("hh:mm:ss.zzz"));
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, Qt::UTC);
}
} // namespace

SsdpClient::SsdpClient(QObject *parent)
    : SsdpMulticastPeer(parent)
{
}

void SsdpClient::startListening()
{
    // Port 1900 hears the notifications. The search socket replaces it for
    // sending and gets a port of its own, so the unicast answers to this
    // client's searches cannot land on another client's socket.
    bindInterfaces(ssdpPort, 1, PortUse::Shared);
    bindInterfaces(65000, 100, PortUse::Exclusive);
}

void SsdpClient::sendDiscoverAll(quint16 port)
{
    sendDiscover(QStringLiteral("ssdp:all"), port);
}

void SsdpClient::sendDiscover(const QString &target, quint16 port)
{
    send(SsdpText::searchRequest(target), ssdpMulticastAddress, port);
}

SsdpServiceDiscovery SsdpClient::discoveryFrom(const SsdpMessage &message)
{
    SsdpServiceDiscovery d;
    d.senderAddress = message.senderAddress();
    d.location = message.header(QStringLiteral("LOCATION"));
    d.serviceType = message.header(message.type() == SsdpMessage::SearchResponse
                                       ? QStringLiteral("ST")
                                       : QStringLiteral("NT"));
    d.usn = message.header(QStringLiteral("USN"));
    d.receivedAt = QDateTime::currentDateTimeUtc();
    d.date = parseSsdpDate(message.header(QStringLiteral("DATE")));
    d.cacheControl = message.header(QStringLiteral("CACHE-CONTROL"));
    d.server = message.header(QStringLiteral("SERVER"));
    return d;
}

void SsdpClient::processMessage(SsdpMessage *message)
{
    switch (message->type()) {
    case SsdpMessage::SearchResponse:
        Q_EMIT searchResponseReceived(discoveryFrom(*message));
        break;
    case SsdpMessage::Notify: {
        const QString nts = message->header(QStringLiteral("NTS"));
        if (nts == QLatin1String("ssdp:alive"))
            Q_EMIT serviceAlive(discoveryFrom(*message));
        else if (nts == QLatin1String("ssdp:byebye"))
            Q_EMIT serviceByeBye(message->header(QStringLiteral("USN")));
        break;
    }
    default:
        break;
    }
}
