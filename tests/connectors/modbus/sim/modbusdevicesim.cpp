// A Modbus device of the maker for tests: listens on --address:--port and
// prints "listening <port>" once ready. Lines on standard input change it,
// and so do --state options (the same lines), applied before it listens:
//   value <number> <uint32>   text <number> <text>   silent <count>
//   exception <code> <exception code>   refuse <count>
//   split|coalesced|stale|drop on|off   close   quit
//   keep <number> on|off   (writes answered, value unchanged)
#include "modbusdevicesimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

namespace {
// Any other word means off, including a missing one and "On", since the comparison is
// case-sensitive.
bool isOn(const QString &word)
{
    return word == QLatin1String("on") || word == QLatin1String("1");
}

// Applies one command line, both for --state options and for standard input. Missing or unreadable
// numbers become 0, because value() gives an empty string past the end and the conversions give 0
// for it. An unknown verb is reported on standard error and changes nothing.
void command(ModbusDeviceSimulator &sim, const QString &line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return;
    const QString &verb = words.at(0);
    const QString arg1 = words.value(1);
    const QString arg2 = words.value(2);
    // Numbers are read as signed 64-bit and then cut to 32 bits, so "value 23 -1" stores
    // 0xFFFFFFFF. Text is taken from the line instead of from the words, so "text 40 two words"
    // keeps its inner space.
    if (verb == QLatin1String("value"))
        sim.setValue(quint16(arg1.toUInt()), quint32(arg2.toLongLong()));
    else if (verb == QLatin1String("text"))
        sim.setText(quint16(arg1.toUInt()), line.section(QLatin1Char(' '), 2));
    else if (verb == QLatin1String("silent"))
        sim.setSilentRequests(arg1.toInt());
    else if (verb == QLatin1String("exception"))
        sim.setException(quint8(arg1.toUInt()), quint8(arg2.toUInt()));
    else if (verb == QLatin1String("refuse"))
        sim.setRefusedMutexTokens(arg1.toInt());
    else if (verb == QLatin1String("split"))
        sim.setSplitAnswers(isOn(arg1));
    else if (verb == QLatin1String("coalesced"))
        sim.setCoalescedAnswers(isOn(arg1));
    else if (verb == QLatin1String("stale"))
        sim.setStaleAnswers(isOn(arg1));
    else if (verb == QLatin1String("drop"))
        sim.setDropConnection(isOn(arg1));
    else if (verb == QLatin1String("close"))
        sim.closeConnections();
    else if (verb == QLatin1String("quit"))
        QCoreApplication::quit();
    else if (verb == QLatin1String("keep"))
        sim.setKeepValue(quint16(arg1.toUInt()), isOn(arg2));
    else
        fprintf(stderr, "modbus-device-sim: unknown command %s\n", qPrintable(line));
}
} // namespace

// Builds the device in a fixed order: default properties, then a property file, then the --state
// commands, then listening. Exit code 2 means an unusable property file, 1 that the address or
// port could not be taken.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("address"), QStringLiteral("Address to listen on."), QStringLiteral("ip"),
                      QStringLiteral("127.0.0.1")});
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port (0: any free one)."), QStringLiteral("port"),
                      QStringLiteral("0")});
    parser.addOption({QStringLiteral("serial"), QStringLiteral("Serial number of the default properties."),
                      QStringLiteral("sn"), QStringLiteral("MB000001")});
    parser.addOption({QStringLiteral("properties"), QStringLiteral("JSON file with the property set."),
                      QStringLiteral("file")});
    // The device as it comes up: its first client already sees it so.
    parser.addOption({QStringLiteral("state"), QStringLiteral("A command applied before listening (repeatable)."),
                      QStringLiteral("command")});
    parser.process(app);

    ModbusDeviceSimulator sim;
    sim.setProperties(ModbusDeviceSimulator::defaultProperties(parser.value(QStringLiteral("serial"))));
    if (parser.isSet(QStringLiteral("properties"))) {
        QFile file(parser.value(QStringLiteral("properties")));
        QString error;
        const auto properties = file.open(QIODevice::ReadOnly)
                                    ? ModbusDeviceSimulator::propertiesFromJson(file.readAll(), &error)
                                    : QList<ModbusDeviceSimulator::Property>();
        // A file that cannot be opened, a parse error and an empty array all end up here as an
        // empty list.
        if (properties.isEmpty()) {
            fprintf(stderr, "modbus-device-sim: cannot use %s: %s\n", qPrintable(file.fileName()),
                    qPrintable(error.isEmpty() ? file.errorString() : error));
            return 2;
        }
        // Replaces the whole default set, so --serial has no effect together with --properties.
        sim.setProperties(properties);
    }
    // Applied in the order given, so a later command for the same property wins. They come after
    // the property file, which would otherwise overwrite their values.
    const QStringList state = parser.values(QStringLiteral("state"));
    for (const QString &line : state)
        command(sim, line.trimmed());
    if (!sim.listen(QHostAddress(parser.value(QStringLiteral("address"))),
                    quint16(parser.value(QStringLiteral("port")).toUInt()))) {
        fprintf(stderr, "modbus-device-sim: cannot listen\n");
        return 1;
    }
    // The port is asked from the server, because with --port 0 the system has chosen it.
    printf("listening %u\n", unsigned(sim.serverPort()));
    // Standard output into a pipe is block buffered; without the flush the waiting parent would
    // not see the line.
    fflush(stdout);

    // Holds the start of a line whose end has not arrived yet; it must outlive a single
    // notification, as a 512-byte read may stop anywhere.
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[512];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // A closed input stays readable for the notifier, which would fire without pause if it
        // were left enabled.
        if (n <= 0) {
            input.setEnabled(false); // standard input closed: run on until killed
            return;
        }
        pending.append(chunk, int(n));
        int end;
        // One read may carry several lines. From "value 3 9\nclose\nval" two commands run and
        // "val" stays for the next read. Decoding waits for the full line, so a UTF-8 character
        // split between reads is put together first.
        while ((end = pending.indexOf('\n')) >= 0) {
            command(sim, QString::fromUtf8(pending.left(end)).trimmed());
            pending.remove(0, end + 1);
        }
    });
    return app.exec();
}
