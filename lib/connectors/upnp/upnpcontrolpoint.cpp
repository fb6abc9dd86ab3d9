#include "upnpcontrolpoint.h"
#include "ssdpclient.h"
#include "upnpdeviceinterface.h"

#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcUpnpControlPoint, "zvx.upnp.controlpoint")

UpnpControlPoint::UpnpControlPoint(const QString &serviceTypePattern,
                                   QNetworkAccessManager *networkAccessManager, QObject *parent)
    : QObject(parent)
    , m_client(new SsdpClient(this))
    , m_serviceTypePattern(serviceTypePattern)
    , m_networkAccessManager(networkAccessManager)
{
    qRegisterMetaType<UpnpDeviceInterface *>();
    connect(m_client, &SsdpClient::searchResponseReceived, this,
            &UpnpControlPoint::processDiscovery);
    connect(m_client, &SsdpClient::serviceAlive, this, &UpnpControlPoint::processDiscovery);
    connect(m_client, &SsdpClient::serviceByeBye, this, &UpnpControlPoint::processByeBye);
}

UpnpDeviceInterface *UpnpControlPoint::device(const QString &usn) const
{
    return m_devices.value(usn);
}

void UpnpControlPoint::discover(quint16 port)
{
    m_client->sendDiscoverAll(port);
}

void UpnpControlPoint::start(quint16 discoverIntervalinMs)
{
    m_client->startListening();
    int interval =
        qEnvironmentVariable("ZVXUPNPDETECTIONINTERVAL", QString::number(discoverIntervalinMs))
            .toInt();
    // A zero timer would multicast a search at every event loop turn.
    if (interval <= 0) {
        qCWarning(lcUpnpControlPoint) << "Discovery interval" << interval
                                      << "ms is not usable, searching every"
                                      << discoverIntervalinMs << "ms";
        interval = discoverIntervalinMs > 0 ? discoverIntervalinMs : 10000;
    }
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { discover(); });
    timer->start(interval);
    qCInfo(lcUpnpControlPoint) << "Starting discoveries every" << interval << "ms";
}

void UpnpControlPoint::processDiscovery(const SsdpServiceDiscovery &discovery)
{
    if (!m_serviceTypePattern.match(discovery.serviceType).hasMatch())
        return;
    if (UpnpDeviceInterface *known = m_devices.value(discovery.usn)) {
        known->updateServiceInformation(discovery);
        return;
    }
    auto *device = new UpnpDeviceInterface(discovery, m_networkAccessManager, this);
    m_devices.insert(discovery.usn, device);
    Q_EMIT discoveredDevice(device);
}

void UpnpControlPoint::processByeBye(const QString &usn)
{
    if (UpnpDeviceInterface *device = m_devices.take(usn))
        device->deleteLater();
}
