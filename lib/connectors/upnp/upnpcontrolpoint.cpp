/*
 * Turns SSDP announcements and search responses into device interfaces, one per USN, and removes
 * them again. processDiscovery() creates or refreshes a device; processByeBye() and expireStale()
 * drop it. m_devices and m_expiry hold the same USNs, so a change that adds or removes one has to
 * touch both. The expiry sweep runs from construction on, while listening and periodic searches
 * begin with start().
 */
#include "upnpcontrolpoint.h"
#include "ssdpclient.h"
#include "upnpdeviceinterface.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTimer>

namespace {
// How often devices past their max-age are looked for.
constexpr int kExpirySweepMs = 30 * 1000;

qint64 monotonicMs()
{
    // Started by the first call, so values count from then and only their differences mean
    // anything. Changes to the wall clock do not move them.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}
} // namespace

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
    // Between sweeps a device can outlive its max-age by up to 30 seconds.
    auto *sweep = new QTimer(this);
    connect(sweep, &QTimer::timeout, this, &UpnpControlPoint::expireStale);
    sweep->start(kExpirySweepMs);
}

qint64 UpnpControlPoint::now() const
{
    // Expiry times are stored in the time of the clock in use, so a test clock has to be set
    // before the first device arrives.
    return m_clock ? m_clock() : monotonicMs();
}

int UpnpControlPoint::maxAgeSecs(const QString &cacheControl)
{
    // At most nine digits are read, so toInt() cannot overflow: "max-age=99999999999" gives
    // 999999999, which is then cut to 86400. "max-age=0" gives the default of 1800.
    static const QRegularExpression pattern(QStringLiteral("max-age\\s*=\\s*\"?(\\d{1,9})"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(cacheControl);
    if (!match.hasMatch())
        return DefaultMaxAgeSecs;
    const int secs = match.captured(1).toInt();
    return secs <= 0 ? DefaultMaxAgeSecs : qMin(secs, LongestMaxAgeSecs);
}

void UpnpControlPoint::expireStale()
{
    const qint64 at = now();
    for (auto it = m_expiry.begin(); it != m_expiry.end();) {
        if (it.value() > at) {
            ++it;
            continue;
        }
        qCDebug(lcUpnpControlPoint) << "No announcement within its max-age from" << it.key().left(200);
        // device() stops finding it at once, but the object lives on until the event loop deletes
        // it, so code still using it up the call stack is not cut off.
        if (UpnpDeviceInterface *device = m_devices.take(it.key()))
            device->deleteLater();
        it = m_expiry.erase(it);
    }
    // With room again, the next time the limit is hit is worth a new warning.
    if (m_devices.size() < MaxDevices)
        m_fullReported = false;
}

UpnpDeviceInterface *UpnpControlPoint::device(const QString &usn) const
{
    return m_devices.value(usn);
}

void UpnpControlPoint::discover(quint16 port)
{
    m_client->sendDiscoverAll(port);
}

// Call it once, as each call adds a search timer of its own. That timer first fires after a full
// interval.
void UpnpControlPoint::start(quint16 discoverIntervalinMs)
{
    m_client->startListening();
    // Text that is not a number becomes 0 and is handled as unusable below.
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
    // The lambda is needed for the default port, which a direct connection to the slot could not
    // supply.
    connect(timer, &QTimer::timeout, this, [this] { discover(); });
    timer->start(interval);
    qCInfo(lcUpnpControlPoint) << "Starting discoveries every" << interval << "ms";
}

void UpnpControlPoint::processDiscovery(const SsdpServiceDiscovery &discovery)
{
    // The pattern may match anywhere in the service type unless it carries its own anchors.
    if (!m_serviceTypePattern.match(discovery.serviceType).hasMatch())
        return;
    const qint64 expiry = now() + qint64(maxAgeSecs(discovery.cacheControl)) * 1000;
    // Handled before the limit, so devices already held are still renewed when the map is full.
    if (UpnpDeviceInterface *known = m_devices.value(discovery.usn)) {
        m_expiry.insert(discovery.usn, expiry);
        known->updateServiceInformation(discovery);
        return;
    }
    if (m_devices.size() >= MaxDevices) {
        // The timer may not have run yet, so expired devices make room first.
        expireStale();
        if (m_devices.size() >= MaxDevices) {
            if (!m_fullReported)
                qCWarning(lcUpnpControlPoint) << "Holding" << m_devices.size()
                                              << "UPnP devices; announcements of further ones are ignored";
            m_fullReported = true;
            return;
        }
    }
    auto *device = new UpnpDeviceInterface(discovery, m_networkAccessManager, this);
    // Both maps are filled before the signal, so a receiver that calls device() finds the new
    // entry.
    m_devices.insert(discovery.usn, device);
    m_expiry.insert(discovery.usn, expiry);
    Q_EMIT discoveredDevice(device);
}

void UpnpControlPoint::processByeBye(const QString &usn)
{
    // An unknown USN changes nothing.
    m_expiry.remove(usn);
    if (UpnpDeviceInterface *device = m_devices.take(usn))
        device->deleteLater();
}
