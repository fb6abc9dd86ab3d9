// Simulated UPnP imaging device: answers SSDP searches for its type (and
// ssdp:all) and serves its device description over HTTP.
//
// usage: upnp-imaging-sim ADDRESS SERIAL [MODEL_NUMBER] [DEVICE_TYPE]
// Binds the HTTP server and the answering socket to ADDRESS, listens on
// 1900 on the interface of ADDRESS, prints "READY <http port> <usn>".
// A line "byebye" on standard input makes it say goodbye by NOTIFY
// ssdp:byebye, as the device does when it shuts down; it goes on answering
// searches, as the device does once it is back.
#include "networkinterface.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>
#include <QUdpSocket>

#include <unistd.h>

namespace {

// The four values are filled in by a single arg() call, which replaces all markers in one pass, so
// a value containing something like %3 is not expanded again. The type and the serial each appear
// twice.
QString descriptionFor(const QString &type, const QString &serial, const QString &model,
                       const QString &uuid)
{
    // The serial number sits in an embedded device, as on the real device.
    return QStringLiteral(R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>%1</deviceType>
    <friendlyName>Imaging unit %2</friendlyName>
    <manufacturer>Kalvo</manufacturer>
    <modelName>Imaging unit</modelName>
    <modelNumber>%3</modelNumber>
    <UDN>uuid:%4</UDN>
    <deviceList>
      <device>
        <deviceType>%1</deviceType>
        <serialNumber>%2</serialNumber>
      </device>
    </deviceList>
  </device>
</root>
)")
        .arg(type, serial, model, uuid);
}

} // namespace

// Sets up the sockets, reports READY and then serves everything from one event loop. The handlers
// capture locals of main() by reference, which works because these live until exec() returns.
// Returns 2 for missing arguments and 1 when the HTTP, listening or answering socket cannot be set
// up.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        QTextStream(stderr) << "usage: upnp-imaging-sim ADDRESS SERIAL [MODEL] [TYPE]\n";
        return 2;
    }
    const QHostAddress address(args.at(1));
    const QString serial = args.at(2);
    const QString model = args.value(3, QStringLiteral("1234567"));
    const QString type = args.value(4, QStringLiteral("urn:kalvo-com:device:imaging:1"));
    // The last uuid group is the serial, padded with zeros to 12 characters or cut to its last 12:
    // IMG0042 becomes 00000IMG0042. Simulators with the same serial thus share a uuid, and their
    // USNs differ only by type.
    const QString uuid = QStringLiteral("5f0c1a2e-0000-4000-8000-") + serial.rightJustified(12, QLatin1Char('0')).right(12);
    const QString usn = QStringLiteral("uuid:") + uuid + QStringLiteral("::") + type;
    const QByteArray description = descriptionFor(type, serial, model, uuid).toUtf8();

    QTcpServer http;
    // Port 0 lets the system pick a free port, so several simulators can share one address.
    if (!http.listen(address, 0)) {
        QTextStream(stderr) << "cannot listen on " << address.toString() << "\n";
        return 1;
    }
    QObject::connect(&http, &QTcpServer::newConnection, &http, [&] {
        // One signal may stand for several waiting connections, so all of them are taken.
        while (QTcpSocket *c = http.nextPendingConnection()) {
            QObject::connect(c, &QTcpSocket::disconnected, c, &QObject::deleteLater);
            QObject::connect(c, &QTcpSocket::readyRead, c, [c, &description] {
                // A request may arrive in pieces, so they are collected in a property of the
                // socket until the blank line that ends the header. Method and path are not looked
                // at: any request gets the description.
                const QByteArray request = c->property("request").toByteArray() + c->readAll();
                c->setProperty("request", request);
                if (!request.contains("\r\n\r\n"))
                    return;
                c->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                         "Content-Length: "
                         + QByteArray::number(description.size()) + "\r\n\r\n" + description);
                // Closes only after the pending bytes have been written.
                c->disconnectFromHost();
            });
        }
    });
    const QString location = QStringLiteral("http://%1:%2/description.xml")
                                 .arg(address.toString())
                                 .arg(http.serverPort());

    const QNetworkInterface iface = TestSupport::interfaceOf(address);
    QUdpSocket listener;
    // Sharing the port lets several simulators listen on 1900 side by side. The socket is bound to
    // any address because on Linux one bound to the device's own address would not receive
    // datagrams sent to the multicast group.
    if (!listener.bind(QHostAddress::AnyIPv4, 1900,
                       QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)
        || !listener.joinMulticastGroup(QHostAddress(QStringLiteral("239.255.255.250")), iface)) {
        QTextStream(stderr) << "cannot listen for SSDP\n";
        return 1;
    }
    // Answers leave from the device's own address.
    QUdpSocket answerer;
    if (!answerer.bind(address, 0)) {
        QTextStream(stderr) << "cannot bind the answering socket\n";
        return 1;
    }
    // Replies by unicast to the searcher. ST names the device's own type even if the search was
    // for ssdp:all. DATE is UTC with milliseconds in a day-first format, such as 31.12.2024
    // 23:59:59.123, not the usual HTTP date.
    const auto answer = [&](const QHostAddress &to, quint16 port) {
        const QString date = QDateTime::currentDateTimeUtc().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"));
        const QString text = QStringLiteral("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\n"
                                            "DATE: %1\r\nEXT: \r\nLOCATION: %2\r\nSERVER: Sim/1 "
                                            "UPnP/1.1 Imaging/1\r\nST: %3\r\nUSN: %4\r\n\r\n")
                                 .arg(date, location, type, usn);
        answerer.writeDatagram(text.toLatin1(), to, port);
    };
    QObject::connect(&listener, &QUdpSocket::readyRead, &listener, [&] {
        // Read until empty, since readyRead is not emitted again while a datagram is left unread.
        while (listener.hasPendingDatagrams()) {
            const QNetworkDatagram d = listener.receiveDatagram();
            const QString text = QString::fromUtf8(d.data());
            if (!text.startsWith(QLatin1String("M-SEARCH * HTTP/1.1")))
                continue;
            // The line ends are part of the match, so a search for a type ending in :10 does not
            // match one ending in :1.
            const bool wanted = text.contains(QLatin1String("\r\nST: ssdp:all\r\n"))
                || text.contains(QStringLiteral("\r\nST: %1\r\n").arg(type));
            if (wanted)
                answer(d.senderAddress(), quint16(d.senderPort()));
        }
    });

    QUdpSocket notifier;
    notifier.bind(address, 0);
    // Takes effect only on a bound socket, hence after bind().
    notifier.setMulticastInterface(iface);
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
        char line[64] = {};
        const qint64 n = ::read(0, line, sizeof line - 1);
        if (n <= 0) {
            // At end of input the descriptor stays readable, so the notifier would fire without
            // pause if left enabled. The simulator itself runs on.
            input.setEnabled(false);
            return;
        }
        // What one read returns is compared as a whole, with the line end trimmed off, so each
        // command has to arrive in a read of its own.
        if (QByteArray(line, int(n)).trimmed() != "byebye")
            return;
        const QString text = QStringLiteral("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: %1\r\n"
                                            "NTS: ssdp:byebye\r\nUSN: %2\r\n\r\n")
                                 .arg(type, usn);
        notifier.writeDatagram(text.toLatin1(), QHostAddress(QStringLiteral("239.255.255.250")), 1900);
    });

    // Printed once all sockets are set up, so a search sent after this line reaches the listener.
    // Qt::endl flushes, without which a process waiting on a pipe might not see the line.
    QTextStream(stdout) << "READY " << http.serverPort() << " " << usn << Qt::endl;
    return app.exec();
}
