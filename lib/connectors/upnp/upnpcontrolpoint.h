#pragma once

#include "ssdpmessage.h"

#include <QMap>
#include <QObject>
#include <QRegularExpression>

class QNetworkAccessManager;
class SsdpClient;
class UpnpDeviceInterface;

// Keeps one device interface per USN whose service type matches a pattern,
// searching periodically.
class UpnpControlPoint : public QObject
{
    Q_OBJECT
public:
    UpnpControlPoint(const QString &serviceTypePattern, QNetworkAccessManager *networkAccessManager,
                     QObject *parent = nullptr);

    // The interface held for a USN; none when it is not held.
    UpnpDeviceInterface *device(const QString &usn) const;
    SsdpClient *client() const { return m_client; }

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
    QMap<QString, UpnpDeviceInterface *> m_devices;
    QNetworkAccessManager *m_networkAccessManager;
};
