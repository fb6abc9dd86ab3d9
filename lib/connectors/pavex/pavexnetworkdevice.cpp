/*
 * Wraps two UDP sockets bound to one interface address: requests leave as broadcasts through one,
 * answers arrive on the other and are emitted as a signal with their sender. The outer object
 * forwards to a private child that owns the sockets and the current address entry. A bind must
 * succeed before broadcasts or answers can flow, and a rebind reuses the same sockets and signal
 * connections.
 */
#include "pavexnetworkdevice.h"
#include "pavexnetworkdevice_p.h"
#include "pavexlogging.h"

#include <QNetworkDatagram>
#include <QNetworkProxy>

namespace {
// Any host of the LAN can send answers without pause: one pass takes this
// many, the next ones the rest.
constexpr int kDatagramsPerPass = 16;
} // namespace

PavexNetworkDevicePrivate::PavexNetworkDevicePrivate(const QNetworkAddressEntry &entry, PavexNetworkDevice *q)
    : QObject(q)
    , requestSocket(new QUdpSocket(this))
    , responseSocket(new QUdpSocket(this))
    , entry(entry)
    , q(q)
{
    // Qt may otherwise apply an application-wide proxy, which would take this LAN traffic off the
    // local segment.
    requestSocket->setProxy(QNetworkProxy::NoProxy);
    responseSocket->setProxy(QNetworkProxy::NoProxy);
    connect(responseSocket, &QUdpSocket::readyRead, this, &PavexNetworkDevicePrivate::processResponse);
}

PavexNetworkDevicePrivate::~PavexNetworkDevicePrivate()
{
    requestSocket->close();
    responseSocket->close();
    delete requestSocket;
    delete responseSocket;
}

bool PavexNetworkDevicePrivate::bindSocket(QUdpSocket *socket, quint16 port, const char *boundText,
                                           const char *failedText)
{
    // The share and reuse flags let another socket on this host hold the same address and port.
    if (socket->bind(entry.ip(), port, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        qCInfo(lcPavex) << boundText << entry.ip() << "to port" << port;
        return true;
    }
    // The error text is read before close(), because closing resets it. After close() the socket
    // no longer counts as bound in isBound().
    qCCritical(lcPavex) << failedText << entry.ip() << "to port" << port << socket->errorString();
    socket->close();
    return false;
}

void PavexNetworkDevicePrivate::processResponse()
{
    QUdpSocket *socket = responseSocket;
    // With 40 datagrams waiting, three passes take 16, 16 and 8.
    for (int taken = 0; taken < kDatagramsPerPass && socket->hasPendingDatagrams(); ++taken) {
        QByteArray buffer;
        // pendingDatagramSize() gives -1 when nothing can be read, and a buffer can't have a
        // negative size.
        buffer.resize(qMax<qint64>(0, socket->pendingDatagramSize()));
        QHostAddress from;
        quint16 fromPort = 0;
        const qint64 read = socket->readDatagram(buffer.data(), buffer.size(), &from, &fromPort);
        // Empty datagrams (0) and read errors (-1) are skipped, yet they use up one of the pass's
        // turns, so a flood of them can't prolong it.
        if (read <= 0)
            continue;
        buffer.truncate(read);
        Q_EMIT q->response({from, fromPort, buffer});
    }
    // Reading a datagram lets Qt's notifier fire again for the ones left,
    // on the event loop's next turn. No pass of our own: Qt's notice of
    // datagrams that such a pass read already would find none, and Qt
    // stops noticing datagrams until one is read.
}

PavexNetworkDevice::PavexNetworkDevice(const QNetworkAddressEntry &entry, QObject *parent)
    : QObject(parent)
    , d(new PavexNetworkDevicePrivate(entry, this))
{
}

PavexNetworkDevice::~PavexNetworkDevice() = default;

bool PavexNetworkDevice::bind(quint16 requestPort, quint16 responsePort)
{
    // Both binds are tried even if the first fails, so the log names each socket that failed. On
    // false, one socket may still be bound.
    const bool request = d->bindSocket(d->requestSocket, requestPort, "Bound request socket",
                                       "Failed binding request socket");
    const bool response = d->bindSocket(d->responseSocket, responsePort, "Bound response socket",
                                        "Failed binding response socket");
    return request && response;
}

QNetworkAddressEntry PavexNetworkDevice::entry() const
{
    return d->entry;
}

bool PavexNetworkDevice::isBound() const
{
    return d->requestSocket->state() == QAbstractSocket::BoundState
           && d->responseSocket->state() == QAbstractSocket::BoundState;
}

bool PavexNetworkDevice::rebind(const QNetworkAddressEntry &entry, quint16 requestPort, quint16 responsePort)
{
    // The entry changes first because bindSocket() takes the address from it; the sockets must be
    // closed before they can bind again.
    d->entry = entry;
    d->requestSocket->close();
    d->responseSocket->close();
    return bind(requestPort, responsePort);
}

void PavexNetworkDevice::broadcast(const QByteArray &data)
{
    // The destination port is the request socket's own local port, so sender and receivers use the
    // same number.
    const qint64 written = d->requestSocket->writeDatagram(data, QHostAddress::Broadcast, d->requestSocket->localPort());
    if (written != data.size()) {
        qCCritical(lcPavex).noquote() << QStringLiteral("Pavex broadcast to %1 failed. Reason: %2")
                                             .arg(d->entry.broadcast().toString(), d->requestSocket->errorString());
    }
}
