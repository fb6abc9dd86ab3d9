#pragma once

#include "ssdpmessage.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QRegularExpression>

#include <functional>

class QNetworkAccessManager;
class SsdpClient;
class UpnpDeviceInterface;

// Keeps one device interface per USN whose service type matches a pattern,
// searching periodically. A device that stops announcing is dropped when its
// max-age has passed, and the number held is capped: announcements are
// unauthenticated and anyone can send them with ever new USNs.
class UpnpControlPoint : public QObject
{
    Q_OBJECT
public:
    UpnpControlPoint(const QString &serviceTypePattern, QNetworkAccessManager *networkAccessManager,
                     QObject *parent = nullptr);

    // The interface held for a USN; none when it is not held.
    UpnpDeviceInterface *device(const QString &usn) const;
    SsdpClient *client() const { return m_client; }
    int deviceCount() const { return m_devices.size(); }

    static constexpr int MaxDevices = 256;
    // Used when an announcement gives no usable max-age, and the most any
    // announcement may claim.
    static constexpr int DefaultMaxAgeSecs = 1800;
    static constexpr int LongestMaxAgeSecs = 86400;
    // Reads the max-age of a CACHE-CONTROL header, within the bounds above.
    static int maxAgeSecs(const QString &cacheControl);

    // Tests: a clock in milliseconds instead of the monotonic one.
    using Clock = std::function<qint64()>;
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // Drops every device whose max-age has passed; runs on a timer too.
    void expireStale();

Q_SIGNALS:
    void discoveredDevice(UpnpDeviceInterface *device);

public Q_SLOTS:
    void discover(quint16 port = ssdpPort);
    void start(quint16 discoverIntervalinMs = 10000);

private:
    void processDiscovery(const SsdpServiceDiscovery &discovery);
    void processByeBye(const QString &usn);

    SsdpClient *m_client;
    QRegularExpression m_serviceTypePattern;
    qint64 now() const;

    QMap<QString, UpnpDeviceInterface *> m_devices;
    QHash<QString, qint64> m_expiry; // USN -> clock time after which it is dropped
    QNetworkAccessManager *m_networkAccessManager;
    Clock m_clock;
    bool m_fullReported = false;
};
