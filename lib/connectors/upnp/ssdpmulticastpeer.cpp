#include "ssdpmulticastpeer.h"
#include "ssdpmessage.h"

#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QUdpSocket>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <sys/socket.h>
#endif

Q_LOGGING_CATEGORY(lcSsdpPeer, "zvx.ssdp.peer")

namespace {

bool qualifies(const QNetworkInterface &iface)
{
    const auto entries = iface.addressEntries();
    for (const QNetworkAddressEntry &entry : entries) {
        if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        // Decided at the first IPv4 entry.
        return iface.isValid() && iface.flags().testFlag(QNetworkInterface::IsUp)
            && iface.flags().testFlag(QNetworkInterface::CanMulticast)
            && !iface.hardwareAddress().isEmpty();
    }
    return false;
}

// Linux hands a socket the multicast datagrams of every group that any
// socket joined on any interface; each interface socket must see only its
// own interface's, or every message is handled once per interface.
void restrictToOwnMemberships(QUdpSocket *socket)
{
#if defined(Q_OS_LINUX) && defined(IP_MULTICAST_ALL)
    const int off = 0;
    if (::setsockopt(int(socket->socketDescriptor()), IPPROTO_IP, IP_MULTICAST_ALL, &off,
                     sizeof(off))
        != 0)
        qCWarning(lcSsdpPeer) << "Cannot restrict SSDP socket to its own interface";
#else
    Q_UNUSED(socket)
#endif
}

// Sends through the interface itself rather than through the address it
// had when bound: after the interface is renumbered the old address is no
// longer local and every multicast send through it would fail.
void sendThroughInterface(QUdpSocket *socket, const QNetworkInterface &iface)
{
#if defined(Q_OS_LINUX)
    ip_mreqn request = {};
    request.imr_ifindex = iface.index();
    if (::setsockopt(int(socket->socketDescriptor()), IPPROTO_IP, IP_MULTICAST_IF, &request,
                     sizeof(request))
        != 0)
        qCWarning(lcSsdpPeer) << "Cannot bind SSDP sends to interface" << iface.name();
#else
    Q_UNUSED(socket)
    Q_UNUSED(iface)
#endif
}

// The interface a socket was bound for. Asking the socket instead goes by
// the interface's address, which names no interface once it has changed.
const char interfaceProperty[] = "zvxSsdpInterface";

constexpr int maxDatagramsPerCall = 256;

} // namespace

SsdpMulticastPeer::SsdpMulticastPeer(QObject *parent)
    : QObject(parent)
{
}

SsdpMulticastPeer::~SsdpMulticastPeer() = default;

QStringList SsdpMulticastPeer::interfaceNames() const
{
    return sockets.keys();
}

quint16 SsdpMulticastPeer::localPort(const QString &interfaceName) const
{
    const QUdpSocket *s = sockets.value(interfaceName);
    return s ? s->localPort() : 0;
}

QUdpSocket *SsdpMulticastPeer::socket(const QString &interfaceName) const
{
    return sockets.value(interfaceName);
}

void SsdpMulticastPeer::bindInterfaces(quint16 firstPort, quint16 count, PortUse use)
{
    const QAbstractSocket::BindMode mode = use == PortUse::Shared
        ? (QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)
        : QAbstractSocket::DontShareAddress;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        if (!qualifies(iface))
            continue;

        auto *s = new QUdpSocket(this);
        s->setProxy(QNetworkProxy::NoProxy);
        bool bound = false;
        const int lastPort = int(firstPort) + int(count) - 1;
        for (int port = firstPort; port <= lastPort && port <= 0xffff; ++port) {
            if (s->bind(QHostAddress::AnyIPv4, quint16(port), mode)) {
                bound = true;
                break;
            }
        }
        // An own search port is what matters, not its number: when the
        // whole range is taken, any free port will do.
        if (!bound && use == PortUse::Exclusive)
            bound = s->bind(QHostAddress::AnyIPv4, 0, mode);
        if (!bound) {
            qCCritical(lcSsdpPeer).noquote()
                << QStringLiteral("Failed binding SSDP interface. None of the ports tried "
                                  "succeeded [first port:%1, last port:%2, last error:%3]")
                       .arg(firstPort)
                       .arg(lastPort)
                       .arg(int(s->error()));
            delete s;
            continue;
        }

        restrictToOwnMemberships(s);
        s->joinMulticastGroup(ssdpMulticastAddress, iface);
        connect(s, &QUdpSocket::readyRead, this, &SsdpMulticastPeer::processPendingDatagram);
        s->setSocketOption(QAbstractSocket::MulticastTtlOption, 1);
        s->setSocketOption(QAbstractSocket::MulticastLoopbackOption, 1);
        s->setMulticastInterface(iface);
        sendThroughInterface(s, iface);
        s->setProperty(interfaceProperty, iface.name());
        qCDebug(lcSsdpPeer) << "Setup SSDP listen on" << s->localAddress() << s->localPort()
                            << "for" << iface.name();
        // A socket replaced here keeps receiving; only sending moves.
        sockets.insert(iface.name(), s);
        processDatagrams(s);
    }
}

void SsdpMulticastPeer::processPendingDatagram()
{
    auto *s = qobject_cast<QUdpSocket *>(sender());
    if (!s)
        return;
    s->setProxy(QNetworkProxy::NoProxy);
    processDatagrams(s);
}

void SsdpMulticastPeer::processDatagrams(QUdpSocket *s)
{
    const QString interfaceName = s->property(interfaceProperty).toString();
    // Bounded per call so a flood cannot hold the event loop; what is left
    // raises readyRead again.
    for (int i = 0; i < maxDatagramsPerCall && s->hasPendingDatagrams(); ++i) {
        const QNetworkDatagram datagram = s->receiveDatagram(s->pendingDatagramSize());
        if (!datagram.isValid() || datagram.data().isEmpty())
            continue;
        SsdpMessage message(this, QString::fromUtf8(datagram.data()),
                            datagram.senderAddress().toString(), datagram.senderPort(),
                            interfaceName);
        if (message.isValid())
            processMessage(&message);
        else
            qCDebug(lcSsdpPeer) << "Dropping datagram because it's invalid: "
                                << QString::fromUtf8(datagram.data());
    }
}

void SsdpMulticastPeer::send(const QString &interfaceName, const QByteArray &data,
                             const QHostAddress &address, quint16 port)
{
    if (QUdpSocket *s = sockets.value(interfaceName))
        s->writeDatagram(data, address, port);
}

void SsdpMulticastPeer::send(const QByteArray &data, const QHostAddress &address, quint16 port)
{
    for (QUdpSocket *s : std::as_const(sockets))
        s->writeDatagram(data, address, port);
}
