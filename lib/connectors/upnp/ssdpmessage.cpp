/*
 * Turns a received SSDP datagram into a type and a header map, and builds the datagrams to send. A
 * message is parsed once, in its constructor, and the accessors then read the stored result.
 * Callers have to check isValid() first, because a rejected message can still show a type and some
 * headers. The builders keep no state; they end each header line with CR LF and the whole block
 * with an empty line.
 */
#include "ssdpmessage.h"
#include "ssdpmessage_p.h"

#include <QStringList>

const QHostAddress ssdpMulticastAddress(QStringLiteral("239.255.255.250"));
const QString ssdpDateFormat(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"));

namespace {
const int registeredDiscovery = qRegisterMetaType<SsdpServiceDiscovery>("SsdpServiceDiscovery");

QString searchPortLine(quint16 port)
{
    // The line brings its own CR LF, so when it is left out the caller's closing CR LF still ends
    // the header block. Port 1900 gives an empty string, port 65001 gives
    // "SEARCHPORT.UPNP.ORG:65001" plus the line end.
    if (port == ssdpPort)
        return QString();
    return QStringLiteral("SEARCHPORT.UPNP.ORG:%1\r\n").arg(port);
}
} // namespace

bool SsdpServiceDiscovery::sameTexts(const SsdpServiceDiscovery &o) const
{
    return senderAddress == o.senderAddress && location == o.location
        && serviceType == o.serviceType && usn == o.usn && cacheControl == o.cacheControl
        && server == o.server;
}

bool SsdpServiceDiscovery::operator==(const SsdpServiceDiscovery &o) const
{
    // The same announcement heard twice usually differs in receivedAt and is then unequal here;
    // sameTexts() is the test for unchanged content.
    return sameTexts(o) && receivedAt == o.receivedAt && date == o.date;
}

SsdpMessagePrivate::SsdpMessagePrivate(SsdpMessage *owner)
    : QObject(owner)
    , owner(owner)
{
}

void SsdpMessagePrivate::parse()
{
    static const struct
    {
        const char *start;
        int type;
    } starts[] = {
        {"NOTIFY * HTTP/1.1", SsdpMessage::Notify},
        {"M-SEARCH * HTTP/1.1", SsdpMessage::MSearch},
        {"HTTP/1.1 200 OK", SsdpMessage::SearchResponse},
    };

    valid = false;
    type = SsdpMessage::Invalid;
    headers.clear();

    // Only CR LF ends a line; a datagram with bare LF is one line.
    const QStringList lines = text.trimmed().split(QStringLiteral("\r\n"));
    // Splitting yields at least one entry even for empty text, so first() always has something to
    // return.
    const QString &first = lines.first();
    for (const auto &s : starts) {
        // A prefix match: further text after the listed start is tolerated.
        if (first.startsWith(QLatin1String(s.start), Qt::CaseInsensitive)) {
            type = s.type;
            break;
        }
    }
    if (type == SsdpMessage::Invalid)
        return;

    for (int i = 1; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (line.isEmpty())
            break; // end of the header block; a body is ignored
        // Only the first colon separates, so "USN: uuid:1::x" gives the name "USN" and the value
        // "uuid:1::x".
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return;
        const QString name = line.left(colon).trimmed().toUpper();
        if (headers.contains(name))
            return; // a repeated header makes the message ambiguous
        headers.insert(name, line.mid(colon + 1).trimmed());
    }
    // Reached only when each line up to the first empty one had a colon and a name not seen
    // before.
    valid = true;
}

SsdpMessage::SsdpMessage(QObject *parent, const QString &text, const QString &senderAddress,
                         int senderPort, const QString &interfaceName)
    : QObject(parent)
    , d(new SsdpMessagePrivate(this))
{
    d->text = text;
    d->senderAddress = senderAddress;
    d->senderPort = senderPort;
    d->interfaceName = interfaceName;
    d->parse();
}

// The private object is a QObject child of this one and is deleted with it.
SsdpMessage::~SsdpMessage() = default;

bool SsdpMessage::isValid() const { return d->valid; }
int SsdpMessage::type() const { return d->type; }
QString SsdpMessage::senderAddress() const { return d->senderAddress; }
int SsdpMessage::senderPort() const { return d->senderPort; }
QString SsdpMessage::interfaceName() const { return d->interfaceName; }

QString SsdpMessage::header(const QString &name) const
{
    return d->headers.value(name.toUpper());
}

QByteArray SsdpText::searchRequest(const QString &target)
{
    // The target is filled in last, so a "%1" inside it is not taken for a placeholder.
    return QStringLiteral("M-SEARCH * HTTP/1.1\r\nHOST: %1:%2\r\nMAN: \"ssdp:discover\"\r\n"
                          "MX: %3\r\nST: %4\r\n\r\n")
        .arg(ssdpMulticastAddress.toString())
        .arg(ssdpPort)
        .arg(ssdpSearchWait)
        .arg(target)
        .toLatin1();
}

QByteArray SsdpText::alive(int maxAge, const QString &location, const QString &nt,
                           const QString &server, const QString &usn, quint16 searchPort)
{
    // Built by concatenation: values such as a USN may themselves contain "%".
    return (QStringLiteral("NOTIFY * HTTP/1.1\r\nHOST: ") + ssdpMulticastAddress.toString()
            + QLatin1Char(':') + QString::number(ssdpPort)
            + QStringLiteral("\r\nCACHE-CONTROL: max-age=") + QString::number(maxAge)
            + QStringLiteral("\r\nLOCATION: ") + location + QStringLiteral("\r\nNT: ") + nt
            + QStringLiteral("\r\nNTS: ssdp:alive\r\nSERVER: ") + server
            + QStringLiteral("\r\nUSN: ") + usn + QStringLiteral("\r\n")
            + searchPortLine(searchPort) + QStringLiteral("\r\n"))
        .toLatin1();
}

QByteArray SsdpText::byeBye(const QString &nt, const QString &usn)
{
    // Neither location nor lifetime is sent; SsdpClient passes on only the USN of such a message.
    return (QStringLiteral("NOTIFY * HTTP/1.1\r\nHOST: ") + ssdpMulticastAddress.toString()
            + QLatin1Char(':') + QString::number(ssdpPort) + QStringLiteral("\r\nNT: ") + nt
            + QStringLiteral("\r\nNTS: ssdp:byebye\r\nUSN: ") + usn + QStringLiteral("\r\n\r\n"))
        .toLatin1();
}

QByteArray SsdpText::searchResponse(int maxAge, const QDateTime &date, const QString &location,
                                    const QString &server, const QString &st, const QString &usn,
                                    quint16 searchPort)
{
    // Converted to UTC first, because the format carries no zone: 14:00 at UTC+2 goes out as
    // 12:00:00.000.
    return (QStringLiteral("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=") + QString::number(maxAge)
            + QStringLiteral("\r\nDATE: ") + date.toUTC().toString(ssdpDateFormat)
            + QStringLiteral("\r\nEXT: \r\nLOCATION: ") + location
            + QStringLiteral("\r\nSERVER: ") + server + QStringLiteral("\r\nST: ") + st
            + QStringLiteral("\r\nUSN: ") + usn + QStringLiteral("\r\n")
            + searchPortLine(searchPort) + QStringLiteral("\r\n"))
        .toLatin1();
}
