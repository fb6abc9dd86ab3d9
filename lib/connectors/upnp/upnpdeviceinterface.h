#pragma once

#include "ssdpmessage.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

class QNetworkAccessManager;
class QNetworkReply;

// The texts read from a UPnP device description.
struct UpnpDeviceDescription
{
    QString deviceType;
    QString friendlyName;
    QString manufacturer;
    QString manufacturerURL;
    QString modelName;
    QString modelDescription;
    QString modelNumber;
    QString serialNumber;
    QString UDN;
};

// What SSDP reported about one device (one USN), and its description.
class UpnpDeviceInterface : public QObject
{
    Q_OBJECT
public:
    // Limits of one description fetch.
    static constexpr qint64 maxDescriptionBytes = 64 * 1024;
    static constexpr int fetchTimeoutMs = 10000;
    // A failed fetch is not repeated before this delay, doubled with each
    // further failure up to the maximum.
    static constexpr int firstRetryDelayMs = 5000;
    static constexpr int maxRetryDelayMs = 300000;

    UpnpDeviceInterface(const SsdpServiceDiscovery &information,
                        QNetworkAccessManager *networkAccessManager, QObject *parent = nullptr);

    SsdpServiceDiscovery serviceInformation() const { return m_serviceInformation; }
    UpnpDeviceDescription description() const { return m_description; }

    // Tighter limits for owners that know their devices; the defaults above
    // otherwise.
    void setFetchLimits(qint64 maxBytes, int timeoutMs);

    // True while a fetch is under way.
    bool fetchInProgress() const { return !m_reply.isNull(); }

    // Parses a description document; missing elements give empty texts.
    static UpnpDeviceDescription parseDescriptionDocument(const QByteArray &xml, bool *parsed = nullptr);

Q_SIGNALS:
    void serviceInformationChanged(const SsdpServiceDiscovery &information);
    void descriptionUpdated();
    void deviceSeen();

public Q_SLOTS:
    void updateServiceInformation(const SsdpServiceDiscovery &information);
    void fetchDeviceDescription();

protected Q_SLOTS:
    void parseDescription();

private:
    void fetchFailed();

    SsdpServiceDiscovery m_serviceInformation;
    UpnpDeviceDescription m_description;
    QPointer<QNetworkAccessManager> m_networkAccessManager; // may go first
    QPointer<QNetworkReply> m_reply;
    qint64 m_maxBytes = maxDescriptionBytes;
    int m_timeoutMs = fetchTimeoutMs;
    QElapsedTimer m_sinceFailure;
    int m_retryDelayMs = 0;
};
