/*
 * Sends SSDP NOTIFY datagrams for numbered imaging devices over UDP and answers HTTP requests for
 * their XML descriptions. The number n ties the parts together: it is in the USN, in the path of
 * the LOCATION and in the argument that yields the serial. A receiver of an alive message fetches
 * that LOCATION, and serve() works n back out of the path. start() has to succeed first, since the
 * LOCATION normally carries the port on which m_http listens.
 */
#pragma once

#include "networkinterface.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <functional>

// A host on the network that announces imaging devices under ever new USNs,
// serves their descriptions and says goodbye for them again.
class ComingAndGoingHost : public QObject
{
public:
    // serialOf: the serial device n describes itself with.
    explicit ComingAndGoingHost(const QHostAddress &address,
                                std::function<QByteArray(int n)> serialOf = [](int n) {
                                    return "FLOOD-" + QByteArray::number(n);
                                })
        : m_address(address)
        , m_serialOf(std::move(serialOf))
    {
    }

    bool start()
    {
        // Port 0 lets the system choose free ports, so several hosts can share one address.
        if (!m_ssdp.bind(m_address, 0) || !m_http.listen(m_address, 0))
            return false;
        // Without this the system's routing would choose the interface on which the multicast
        // leaves, not the address given.
        m_ssdp.setMulticastInterface(TestSupport::interfaceOf(m_address));
        m_ssdp.setSocketOption(QAbstractSocket::MulticastTtlOption, 1);
        connect(&m_http, &QTcpServer::newConnection, this, &ComingAndGoingHost::serve);
        return true;
    }

    // The descriptions are served by another server of the same address.
    void setDescriptionPort(quint16 port) { m_descriptionPort = port; }

    // Announces the device n, or says goodbye for it.
    bool alive(int n) { return notify(n, "ssdp:alive"); }
    bool byeBye(int n) { return notify(n, "ssdp:byebye"); }

private:
    // Depends on n alone, so the goodbye names the same USN as the announcement before it.
    static QString usn(int n) { return QStringLiteral("uuid:flood-%1::urn:kalvo-com:device:imaging:1").arg(n); }

    bool notify(int n, const char *nts)
    {
        QByteArray text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: urn:kalvo-com:device:imaging:1\r\n"
                          "NTS: " + QByteArray(nts) + "\r\nUSN: " + usn(n).toLatin1() + "\r\n";
        // Only an announcement has a lifetime and a LOCATION; a goodbye is identified by its USN.
        if (qstrcmp(nts, "ssdp:alive") == 0)
            text += "CACHE-CONTROL: max-age=1800\r\nLOCATION: http://" + m_address.toString().toLatin1() + ":"
                + QByteArray::number(m_descriptionPort ? m_descriptionPort : m_http.serverPort()) + "/" + QByteArray::number(n) + ".xml\r\n";
        text += "\r\n";
        // True means the whole datagram was handed to the system, not that anyone received it.
        return m_ssdp.writeDatagram(text, QHostAddress(QStringLiteral("239.255.255.250")), 1900) == text.size();
    }

    void serve()
    {
        while (QTcpSocket *c = m_http.nextPendingConnection()) {
            connect(c, &QTcpSocket::disconnected, c, &QObject::deleteLater);
            connect(c, &QTcpSocket::readyRead, c, [this, c] {
                // TCP may deliver the request in pieces, so what has arrived is kept on the socket
                // until the blank line ends the headers.
                const QByteArray request = c->property("request").toByteArray() + c->readAll();
                c->setProperty("request", request);
                if (!request.contains("\r\n\r\n"))
                    return;
                const QByteArray path = request.split(' ').value(1); // /n.xml
                // Drops the leading slash and the four characters of ".xml": "/12.xml" has 7
                // characters, so mid(1, 2) gives "12".
                const int n = path.mid(1, path.size() - 5).toInt();
                const QByteArray description =
                    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
                    "urn:kalvo-com:device:imaging:1</deviceType><modelName>Imaging unit</modelName>"
                    "<modelNumber>7654321</modelNumber><serialNumber>" + m_serialOf(n) + "</serialNumber></device></root>";
                c->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: "
                         + QByteArray::number(description.size()) + "\r\n\r\n" + description);
                // Closes only after the pending reply is written; the disconnected signal then
                // deletes the socket.
                c->disconnectFromHost();
            });
        }
    }

    const QHostAddress m_address;
    const std::function<QByteArray(int n)> m_serialOf;
    QUdpSocket m_ssdp;
    QTcpServer m_http;
    // 0 means that m_http serves the descriptions itself.
    quint16 m_descriptionPort = 0;
};
