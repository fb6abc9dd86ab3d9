#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QString>

class QUdpSocket;
class SsdpMessage;

// One UDP socket per multicast-capable IPv4 interface, joined to the SSDP
// group; valid messages go to the subclass.
class SsdpMulticastPeer : public QObject
{
    Q_OBJECT
public:
    // How a port of the range is taken: the SSDP port is shared by every
    // listener on the machine; a search port belongs to one socket alone, so
    // unicast answers reach the socket that asked (any free port when the
    // whole range is taken).
    enum class PortUse { Shared, Exclusive };

    explicit SsdpMulticastPeer(QObject *parent = nullptr);
    ~SsdpMulticastPeer() override;

    // Names of the interfaces with a socket, in name order.
    QStringList interfaceNames() const;
    // Local port of the socket that sends for an interface; 0 when none.
    quint16 localPort(const QString &interfaceName) const;

public Q_SLOTS:
    virtual void processDatagrams(QUdpSocket *socket);
    virtual void processMessage(SsdpMessage *message) = 0;
    virtual void send(const QString &interfaceName, const QByteArray &data,
                      const QHostAddress &address, quint16 port);
    virtual void send(const QByteArray &data, const QHostAddress &address, quint16 port);

protected:
    void bindInterfaces(quint16 firstPort, quint16 count, PortUse use = PortUse::Shared);
    QUdpSocket *socket(const QString &interfaceName) const;

protected Q_SLOTS:
    void processPendingDatagram();

private:
    QMap<QString, QUdpSocket *> sockets;
};
