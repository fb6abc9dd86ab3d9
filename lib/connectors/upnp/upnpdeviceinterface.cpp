#include "upnpdeviceinterface.h"

#include "boundedreply.h"
#include "logburst.h"
#include "logger.h"

#include <QDomDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QUrl>

Q_LOGGING_CATEGORY(lcUpnpDeviceInterface, "zvx.upnp.deviceInterface")

UpnpDeviceInterface::UpnpDeviceInterface(const SsdpServiceDiscovery &information,
                                         QNetworkAccessManager *networkAccessManager,
                                         QObject *parent)
    : QObject(parent)
    , m_serviceInformation(information)
    , m_networkAccessManager(networkAccessManager)
{
}

void UpnpDeviceInterface::setFetchLimits(qint64 maxBytes, int timeoutMs)
{
    m_maxBytes = maxBytes;
    m_timeoutMs = timeoutMs;
}

void UpnpDeviceInterface::updateServiceInformation(const SsdpServiceDiscovery &information)
{
    if (information == m_serviceInformation)
        return;
    if (information.usn != m_serviceInformation.usn) {
        qCWarning(lcUpnpDeviceInterface).noquote()
            << QStringLiteral("Trying to change unchangeable service information (%1 to %2). "
                              "Refusing change.")
                   .arg(Logger::quoted(m_serviceInformation.usn), Logger::quoted(information.usn));
        return;
    }
    const bool textChanged = !information.sameTexts(m_serviceInformation);
    m_serviceInformation = information;
    if (textChanged)
        Q_EMIT serviceInformationChanged(information);
    Q_EMIT deviceSeen();
}

void UpnpDeviceInterface::fetchDeviceDescription()
{
    if (!m_networkAccessManager)
        return;
    const QString &usn = m_serviceInformation.usn;
    const QString &location = m_serviceInformation.location;

    // One fetch at a time; a device that failed is asked again only after
    // its back-off, not at every message it sends.
    if (fetchInProgress()) {
        qCDebug(lcUpnpDeviceInterface) << "Description fetch for" << usn << "still running";
        return;
    }
    if (m_retryDelayMs > 0 && m_sinceFailure.isValid()
        && m_sinceFailure.elapsed() < m_retryDelayMs) {
        qCDebug(lcUpnpDeviceInterface) << "Description fetch for" << usn << "waits"
                                       << m_retryDelayMs - m_sinceFailure.elapsed()
                                       << "ms after a failure";
        return;
    }

    QUrl url = QUrl(location, QUrl::TolerantMode);
    if (url.scheme().isEmpty() && !location.contains(QLatin1String("://")))
        url = QUrl(QStringLiteral("http://") + location, QUrl::TolerantMode);
    if (!url.isValid()) {
        qCWarning(lcUpnpDeviceInterface).noquote()
            << QStringLiteral("Cannot fetch description for %1, url is invalid: %2")
                   .arg(Logger::quoted(usn), Logger::quoted(location));
        fetchFailed();
        return;
    }

    // The address comes from an unauthenticated datagram: fetch it only
    // from the host that sent it and only over plain HTTP, so a forged
    // message cannot point us at other hosts or other schemes.
    const QHostAddress sender(m_serviceInformation.senderAddress);
    const QHostAddress host(url.host());
    if (url.scheme() != QLatin1String("http") || sender.isNull() || host.isNull()
        || !host.isEqual(sender, QHostAddress::ConvertV4MappedToIPv4)) {
        qCWarning(lcUpnpDeviceInterface).noquote()
            << QStringLiteral("Refusing to fetch description for %1 from %2: only http from the "
                              "sending host %3 is fetched")
                   .arg(Logger::quoted(usn), Logger::quoted(location), m_serviceInformation.senderAddress);
        fetchFailed();
        return;
    }

    // No application proxy for the local network. The time limit holds for
    // silence and for the whole fetch: a peer that trickles its answer byte
    // by byte is cut off too.
    m_networkAccessManager->setProxy(QNetworkProxy::NoProxy);
    QNetworkReply *reply = m_networkAccessManager->get(BoundedReply::request(url, m_timeoutMs));
    // An unfinished fetch ends with the interface, or with the access
    // manager if that goes first: the manager ends the HTTP thread the
    // transfer runs on, waiting only so long. A reply left over would post
    // into that thread as it ends, or keep it waiting past the wait for
    // this thread's answer (credentials).
    reply->setParent(this);
    connect(m_networkAccessManager, &QObject::destroyed, reply, [reply] { delete reply; });
    m_reply = reply;
    BoundedReply::bound(reply, m_maxBytes, m_timeoutMs);
    connect(reply, &QNetworkReply::finished, this, &UpnpDeviceInterface::parseDescription);
}

void UpnpDeviceInterface::fetchFailed()
{
    m_retryDelayMs = m_retryDelayMs == 0 ? firstRetryDelayMs
                                         : qMin(m_retryDelayMs * 2, maxRetryDelayMs);
    m_sinceFailure.start();
}

UpnpDeviceDescription UpnpDeviceInterface::parseDescriptionDocument(const QByteArray &xml,
                                                                    bool *parsed)
{
    QDomDocument document;
    const bool ok = bool(document.setContent(xml));
    if (!ok)
        document = QDomDocument();
    if (parsed)
        *parsed = ok;

    const auto first = [&document](const char *name) {
        const QDomNodeList nodes = document.elementsByTagName(QLatin1String(name));
        const QString value = nodes.isEmpty() ? QString() : nodes.at(0).toElement().text();
        qCDebug(lcUpnpDeviceInterface).noquote()
            << QStringLiteral("  %1: %2").arg(QLatin1String(name), 15).arg(Logger::quoted(value));
        return value;
    };
    UpnpDeviceDescription d;
    d.deviceType = first("deviceType");
    d.friendlyName = first("friendlyName");
    d.manufacturer = first("manufacturer");
    d.manufacturerURL = first("manufacturerURL");
    d.modelName = first("modelName");
    d.modelDescription = first("modelDescription");
    d.modelNumber = first("modelNumber");
    d.serialNumber = first("serialNumber");
    d.UDN = first("UDN");
    return d;
}

void UpnpDeviceInterface::parseDescription()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    if (reply != m_reply)
        return;
    m_reply.clear();

    const int status = BoundedReply::httpStatus(reply);
    const bool tooLarge = BoundedReply::tooLarge(reply) || reply->bytesAvailable() > m_maxBytes;
    // Without following redirects a 3xx arrives as a reply without error.
    if (reply->error() != QNetworkReply::NoError || tooLarge || status < 200 || status > 299) {
        const QString reason = tooLarge
            ? QStringLiteral("description larger than %1 bytes").arg(m_maxBytes)
            : BoundedReply::tooSlow(reply)
            ? QStringLiteral("no complete description within %1 ms").arg(m_timeoutMs)
            : BoundedReply::unaskedEncoding(reply) ? BoundedReply::limitReason(reply)
            : reply->error() != QNetworkReply::NoError ? reply->errorString()
                                                       : QStringLiteral("unexpected HTTP status");
        qCWarning(lcUpnpDeviceInterface).noquote()
            << QStringLiteral("Error %1 fetching description for %2(%3; %4): %5")
                   .arg(status)
                   .arg(Logger::quoted(m_serviceInformation.usn), m_serviceInformation.senderAddress,
                        Logger::quoted(m_serviceInformation.location), reason);
        fetchFailed();
        return;
    }

    // A host can announce, serve and withdraw ever new devices: their lines
    // share one window.
    static SharedLogBurst descriptionLines;
    if (descriptionLines.admit("description received", lcUpnpDeviceInterface()))
        qCInfo(lcUpnpDeviceInterface) << "Received decription for" << m_serviceInformation.senderAddress << ":";
    bool parsed = false;
    m_description = parseDescriptionDocument(reply->readAll(), &parsed);
    // A document that is no description counts as failed for the back-off.
    if (!parsed || m_description.serialNumber.isEmpty())
        fetchFailed();
    else
        m_retryDelayMs = 0;
    Q_EMIT descriptionUpdated();
}
