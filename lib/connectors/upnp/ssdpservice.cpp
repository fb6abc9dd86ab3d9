/*
 * Makes a service known on the local network by SSDP and fills the description document it points
 * to. The constructor binds the sockets; after that alive() and byeBye() multicast to the group,
 * while a matching search that reaches processMessage() is answered to its sender alone.
 * Announcements and answers take their address from location(), worked out anew for each message
 * and interface. editAndSaveDiscoverXML() works apart from the sending and leaves its result in
 * m_description, so the application and organization names have to be set before it runs.
 */
#include "ssdpservice.h"
#include "ssdpmessage.h"
#include "systemhelper.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QUdpSocket>

Q_LOGGING_CATEGORY(lcSsdpService, "zvxcon.ssdpservice")

namespace {

bool isGlobalIPv4(const QHostAddress &a)
{
    if (a.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    if (a.isLoopback() || a.isLinkLocal() || a.isMulticast() || a.isBroadcast() || a.isNull())
        return false;
    const quint32 v = a.toIPv4Address();
    // 0.0.0.0/8 and 240.0.0.0/4 are reserved; private ranges count as global.
    return (v >> 24) != 0 && (v >> 28) != 0xF;
}

} // namespace

SsdpService::SsdpService(QObject *parent, quint16 httpPort, const QString &descriptionPath,
                         const QString &nt, const QString &usn, const QString &server,
                         quint16 listenPort)
    : SsdpMulticastPeer(parent)
    , m_httpPort(httpPort)
    , m_descriptionPath(descriptionPath)
    , m_nt(nt)
    , m_usn(usn)
    , m_server(server)
{
    // Bound last, when the members that answers are built from are already set.
    bindInterfaces(listenPort, 1, PortUse::Shared);
}

QString SsdpService::location(const QString &interfaceName) const
{
    // Each interface names its own first global IPv4 address, so a peer
    // gets an address it can reach; loopback when there is none.
    QString host = QStringLiteral("127.0.0.1");
    const QNetworkInterface iface = QNetworkInterface::interfaceFromName(interfaceName);
    const auto entries = iface.addressEntries();
    for (const QNetworkAddressEntry &entry : entries) {
        if (isGlobalIPv4(entry.ip())) {
            host = entry.ip().toString();
            break;
        }
    }
    // The path is appended, not passed to arg(), so percent signs in it are not taken as place
    // markers. No slash is added after the port; the path has to bring its own.
    return QStringLiteral("http://%1:%2").arg(host).arg(m_httpPort) + m_descriptionPath;
}

// No timer here repeats the announcement: the caller has to send it again within m_maxAge seconds,
// or peers may drop the service.
void SsdpService::alive()
{
    const QStringList names = interfaceNames();
    for (const QString &name : names) {
        send(name,
             SsdpText::alive(m_maxAge, location(name), m_nt, m_server, m_usn, localPort(name)),
             ssdpMulticastAddress, ssdpPort);
    }
    qCDebug(lcSsdpService) << "ssdp::alive sent";
}

void SsdpService::byeBye()
{
    // A goodbye is built without location or port, so the same bytes serve all interfaces.
    send(SsdpText::byeBye(m_nt, m_usn), ssdpMulticastAddress, ssdpPort);
}

void SsdpService::processMessage(SsdpMessage *message)
{
    if (message->type() != SsdpMessage::MSearch || message->senderAddress().isEmpty())
        return;
    const QString st = message->header(QStringLiteral("ST"));
    if (st != QLatin1String("ssdp:all") && st != QLatin1String("upnp:rootdevice") && st != m_nt
        && st != m_usn)
        return;

    const QString name = message->interfaceName();
    // The answer leaves through the interface the search came in on, because the location it
    // carries is that interface's address.
    if (!socket(name))
        return;
    const QHostAddress to(message->senderAddress());
    // Checked as an int before the cast below, which would turn 70000 into 4464.
    const int port = message->senderPort();
    if (to.isNull() || port <= 0 || port > 0xffff)
        return;
    send(name,
         SsdpText::searchResponse(m_maxAge, QDateTime::currentDateTimeUtc(), location(name),
                                  m_server, m_nt, m_usn, localPort(name)),
         to, quint16(port));
}

void SsdpService::editAndSaveDiscoverXML(const QString &filename)
{
    QFile file(filename);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcSsdpService)
            << "Failed to open SSDP Description.xml template, detection of additional ZVX "
               "instances in your network might not work. Reason:"
            << file.errorString();
        // A description filled by an earlier call stays in place.
        return;
    }

    // For "uuid:1234::urn:a:device:b:1" this captures "1234". Without a match the id stays empty,
    // and the document is still filled.
    static const QRegularExpression uuidPattern(QStringLiteral("uuid:(.+)::urn:.+:.+:.+:.+"));
    QString uniqueId;
    const QRegularExpressionMatch match = uuidPattern.match(m_usn);
    if (match.hasMatch()) {
        uniqueId = match.captured(1);
    } else {
        qCWarning(lcSsdpService)
            << "Given service name does not contain UUID. This is a malconfiguration on your "
               "machine, and may lead to unexpected behaviour with SSDP services.";
    }

    // Values are escaped so that a host name with markup characters cannot
    // break the document.
    const auto esc = [](const QString &v) { return v.toHtmlEscaped(); };
    QString text = QString::fromUtf8(file.readAll());
    // Escaped once here, since it goes into two fields; escaping it again there would show the
    // markup codes as text.
    const QString applicationName = esc(QCoreApplication::applicationName());
    text.replace(QStringLiteral("%deviceType"), esc(m_nt));
    text.replace(QStringLiteral("%friendlyName"),
                 QStringLiteral("%1 running on %2").arg(applicationName, esc(SystemHelper::hostName())));
    text.replace(QStringLiteral("%manufacturer"), esc(QCoreApplication::organizationName()));
    text.replace(QStringLiteral("%modelName"), applicationName);
    text.replace(QStringLiteral("%url"), esc(QCoreApplication::organizationDomain()));
    text.replace(QStringLiteral("%UDN"), esc(uniqueId));
    text.replace(QStringLiteral("%serialNumber"), esc(uniqueId));
    m_description = text;
}
