// A Pavex device on the wire: answers discovery, get, put and apply requests
// broadcast to its request port, with switches for misbehaving devices.
// Every request it receives is echoed on stdout as "REQ <text>" (LF as "\n").
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QMap>
#include <QNetworkDatagram>
#include <QTextStream>
#include <QUdpSocket>

#include <cstdio>

namespace {
using Settings = QMap<QString, QString>;

// Splits each line at its first "=", so "a=b=c" gives the key "a" with the value "b=c". Lines
// without "=" or with nothing before it are dropped, and a repeated key keeps its last value.
Settings parseBlock(const QString &block)
{
    Settings settings;
    for (const QString &line : block.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            settings.insert(line.left(eq), line.mid(eq + 1));
    }
    return settings;
}

// Escaping line feeds keeps one message on one line for whoever reads the output. The flush is
// needed because stdout is usually buffered in blocks when it goes to a pipe.
void say(const QString &text)
{
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption address("address", "Device IPv4 address (addr1).", "ip", "192.0.2.2");
    const QCommandLineOption sendFrom("send-from", "Address to send answers from (default: --address).", "ip");
    const QCommandLineOption mac("mac", "Hardware address.", "mac", "00:11:22:33:44:55");
    const QCommandLineOption requestPort("request-port", "Port requests arrive on.", "port", "45123");
    const QCommandLineOption responsePort("response-port", "Port answers go to.", "port", "45124");
    const QCommandLineOption mode("mode", "normal, silent, garbage, duplicate, ignore-apply.", "mode", "normal");
    const QCommandLineOption layout("layout", "Discovery answer layout: tab or blank.", "layout", "tab");
    const QCommandLineOption name("name", "REF_Name.", "text", "Sim Device");
    const QCommandLineOption ref("ref", "REF.", "text", "REF100");
    const QCommandLineOption sn("sn", "DEV_SN.", "text", "SN0001");
    parser.addOptions({address, sendFrom, mac, requestPort, responsePort, mode, layout, name, ref, sn});
    parser.process(app);

    const QString ip = parser.value(address);
    const QString hw = parser.value(mac);
    const QString how = parser.value(mode);
    const quint16 answerPort = parser.value(responsePort).toUShort();
    // Apply requests write into this map, so later get answers show the changes. Discovery answers
    // take the address from ip instead and keep reporting the one given at start.
    Settings settings = {
        {"addr1", ip},
        {"mask1", "255.255.255.0"},
        {"gateway", "192.0.2.254"},
        {"dhcp", "off"},
        {"location", "Lab"},
        {"REF_Name", parser.value(name)},
        {"REF", parser.value(ref)},
        {"DEV_SN", parser.value(sn)},
        {"PCB_SN", "PCB" + parser.value(sn)},
        {"syslog", ""},
    };

    QUdpSocket requests;
    // Sharing the port lets other sockets on the same host bind it too, for example a second
    // simulator.
    if (!requests.bind(QHostAddress::AnyIPv4, parser.value(requestPort).toUShort(),
                       QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        say("ERR bind requests " + requests.errorString());
        return 1;
    }
    QUdpSocket answers;
    const QString from = parser.isSet(sendFrom) ? parser.value(sendFrom) : ip;
    // The bound address becomes the sender address of the answers, so it must belong to this host
    // or the bind fails. With --send-from it differs from the address stated inside the answer.
    // Port 0 lets the system choose a free port.
    if (!answers.bind(QHostAddress(from), 0)) {
        say("ERR bind answers " + answers.errorString());
        return 1;
    }
    const auto send = [&](const QByteArray &data) {
        if (answers.writeDatagram(data, QHostAddress::Broadcast, answerPort) != data.size())
            say("ERR send " + answers.errorString());
    };
    const auto sendGarbage = [&] {
        // The explicit lengths matter where a plain string literal would not do: a zero byte would
        // end it early. The two filled entries are 1400 and 3001 bytes long.
        static const QList<QByteArray> garbage = {
            "d",          "g",           "d \t",         "d 00:11:22:33:44:55",  "d 00:11:22:33:44:55 1.2.3.4",
            "dzzzz\t\t\t", "g short",    "g 00:11:22:33:44:55\n=\n==\nkey", QByteArray(1, '\0'),
            QByteArray("d\xff\xfe\t\xc3\x28", 6), QByteArray(1400, 'g'), QByteArray(3000, '\t').prepend('d'),
            "D 00:11:22:33:44:55\t192.0.2.2", "d 00:11:22:33:44:55\t0.0.0.0"};
        for (const QByteArray &g : garbage)
            send(g);
    };

    QObject::connect(&requests, &QUdpSocket::readyRead, [&] {
        // All waiting datagrams must be read, since readyRead is not emitted again for new ones
        // while an old one is still unread.
        while (requests.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = requests.receiveDatagram();
            const QString text = QString::fromUtf8(datagram.data());
            say("REQ " + text);
            // The request was echoed above, so silent mode still shows what arrived. The size
            // check protects the at(0) below.
            if (how == QLatin1String("silent") || text.size() < 2)
                continue;
            // There is no continue here: the regular answer follows the garbage, so a receiver has
            // to find the good one after the bad ones.
            if (how == QLatin1String("garbage"))
                sendGarbage();
            const QChar kind = text.at(0);
            const QString rest = text.mid(2);
            // Only the first blank after the kind separates target and body, so values may contain
            // blanks. "A 00:11:22:33:44:55 location=Room 2" gives the target "00:11:22:33:44:55"
            // and the body "location=Room 2". Without that blank the whole rest is the target and
            // the body is empty.
            const int blank = rest.indexOf(QLatin1Char(' '));
            const QString target = blank < 0 ? rest : rest.left(blank);
            const QString body = blank < 0 ? QString() : rest.mid(blank + 1);
            // Discovery is answered whatever the target says, while the other kinds need the
            // hardware address, in either case. The blank layout puts two blanks before the
            // address and adds the name after a tab; the tab layout has no name.
            if (kind == QLatin1Char('D')) {
                const QByteArray answer = parser.value(layout) == QLatin1String("blank")
                                              ? QString("d %1  %2\t%3").arg(hw, ip, settings.value("REF_Name")).toUtf8()
                                              : QString("d %1\t%2").arg(hw, ip).toUtf8();
                send(answer);
                if (how == QLatin1String("duplicate"))
                    send(answer);
            } else if (kind == QLatin1Char('G') && target.compare(hw, Qt::CaseInsensitive) == 0) {
                QString answer = "g " + hw;
                for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
                    answer += "\n" + it.key() + "=" + it.value();
                send(answer.toUtf8());
            } else if ((kind == QLatin1Char('A') || kind == QLatin1Char('P'))
                       && target.compare(hw, Qt::CaseInsensitive) == 0) {
                // Neither kind gets a datagram back. A "P" request changes nothing, and an "A"
                // request changes nothing in ignore-apply mode, so a later get answer shows the
                // old values.
                if (kind == QLatin1Char('A') && how != QLatin1String("ignore-apply")) {
                    const Settings changes = parseBlock(body);
                    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
                        settings.insert(it.key(), it.value());
                    // Counts the settings in the request, including those that already had the
                    // same value.
                    say("APPLIED " + QString::number(changes.size()));
                }
            }
        }
    });
    // Printed only after both sockets are bound and the handler is connected, so a parent that
    // waits for this line can send at once.
    say("READY");
    return app.exec();
}
