#pragma once

#include "devicetypes.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

class AbstractDevice;
class AX50DeviceAlarmsEndpoint;
class AX50DeviceInfoEndpoint;
class AX50DeviceReportsReaderWorker;
class ConnectorParameterWriter;
class QNetworkAccessManager;
class QTimer;

// Polls one Ardenix50: its information every 30 s and, once it has answered,
// its current alarm every 15 s; runs the reports reader. Everything lives in
// the main thread. All requests go through a network access manager of its
// own that uses no proxy.
class DeviceConnectorAX50Worker : public QObject
{
    Q_OBJECT

public:
    static constexpr int InfoIntervalMs = 30000;
    static constexpr int AlarmsIntervalMs = 15000;
    static constexpr int ReportsIntervalMs = 15000;

    explicit DeviceConnectorAX50Worker(QObject *parent = nullptr);

    void setDevice(AbstractDevice *device);
    void start();
    void stop();

    AX50DeviceInfoEndpoint *infoEndpoint() const { return m_infoEndpoint; }
    AX50DeviceAlarmsEndpoint *alarmsEndpoint() const { return m_alarmsEndpoint; }
    AX50DeviceReportsReaderWorker *reportsReader() const { return m_reportsReader; }
    QNetworkAccessManager *networkAccessManager() const { return m_manager; }
    QUrl deviceUrl() const { return m_deviceUrl; }
    bool isPolling() const;
    bool alarmsPolling() const;
    // Tests shorten the poll intervals.
    void setIntervals(int infoMs, int alarmsMs);

signals:
    void deviceStateChanged(Types::DeviceConnectionState state);
    void deviceDataReceived();

public slots:
    void fetchDeviceInfo();
    void fetchDeviceAlarms();
    void onDeviceInfoResponse(QVariantMap deviceInfo);
    void onDeviceAlarmsResponse(QVariantMap deviceAlarms);
    void setReportPDFStorageOptionWorker(bool downloadPDFOption);
    void onDeviceInfoResponseError();

private:
    void writeDeviceInformation(const QVariantMap &deviceInfo);

    AX50DeviceInfoEndpoint *m_infoEndpoint;
    AX50DeviceAlarmsEndpoint *m_alarmsEndpoint;
    AX50DeviceReportsReaderWorker *m_reportsReader;
    QPointer<AbstractDevice> m_device;
    QTimer *m_infoTimer;
    QTimer *m_alarmsTimer;
    QUrl m_deviceUrl;
    QNetworkAccessManager *m_manager;
    ConnectorParameterWriter *m_writer = nullptr;
    // Counts stops: what an answer started before the last stop finishes is dropped.
    quint64 m_generation = 0;
};
