/*
 * Polls a device for its information and alarms and writes the converted answers into the device's
 * data. setDevice() must come before start(), which begins with the device information alone. When
 * an answer finds the device marked as not connected, the meta tree is written, then the values,
 * and only then do alarm polling and the reports reader start. stop() ends all of it and raises
 * m_generation, which the callbacks compare with the value they captured, so that late ones do
 * nothing.
 */
#include "deviceconnectorax50worker.h"

#include "abstractdevice.h"
#include "ax50deviceaddress.h"
#include "ax50devicedataconverter.h"
#include "ax50deviceendpoints.h"
#include "ax50devicereportsreaderworker.h"
#include "connectorparameterwriter.h"
#include "localrestrequesthandler.h"
#include "logger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTimer>

Q_LOGGING_CATEGORY(lcAX50Worker, "zvxcon.connector.ax50.worker")

namespace {
QString compact(const QVariantMap &map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

// The reports reader's cycle; ZVXAX50REPORTINTERVAL (ms) shortens it for tests.
int reportsInterval()
{
    // An unset, non-numeric, zero or negative value falls back to ReportsIntervalMs.
    bool ok = false;
    const int fromEnv = qEnvironmentVariableIntValue("ZVXAX50REPORTINTERVAL", &ok);
    return ok && fromEnv > 0 ? fromEnv : DeviceConnectorAX50Worker::ReportsIntervalMs;
}
} // namespace

DeviceConnectorAX50Worker::DeviceConnectorAX50Worker(QObject *parent)
    : QObject(parent),
      m_infoEndpoint(nullptr),
      m_alarmsEndpoint(nullptr),
      m_reportsReader(nullptr),
      m_infoTimer(new QTimer(this)),
      m_alarmsTimer(new QTimer(this)),
      m_manager(new QNetworkAccessManager(this))
{
    m_infoTimer->setInterval(InfoIntervalMs);
    m_alarmsTimer->setInterval(AlarmsIntervalMs);
    // The device is on the practice network: never through the application's proxy.
    m_manager->setProxy(QNetworkProxy::NoProxy);
    m_infoEndpoint = new AX50DeviceInfoEndpoint(m_manager, this);
    m_alarmsEndpoint = new AX50DeviceAlarmsEndpoint(m_manager, this);
    m_reportsReader = new AX50DeviceReportsReaderWorker(m_manager, reportsInterval(), this);

    connect(m_infoEndpoint, &AX50DeviceInfoEndpoint::responseReturned, this,
            &DeviceConnectorAX50Worker::onDeviceInfoResponse);
    connect(m_infoEndpoint, &AX50DeviceInfoEndpoint::requestError, this,
            &DeviceConnectorAX50Worker::onDeviceInfoResponseError);
    connect(m_alarmsEndpoint, &AX50DeviceAlarmsEndpoint::responseReturned, this,
            &DeviceConnectorAX50Worker::onDeviceAlarmsResponse);
    connect(m_alarmsEndpoint, &AX50DeviceAlarmsEndpoint::requestError, this, [this] {
        qCWarning(lcAX50Worker).noquote()
            << QStringLiteral("error at %1 while fetching device alarms, will be retried again in %2 milliseconds")
                   .arg(objectName())
                   .arg(m_alarmsTimer->interval());
    });
    connect(m_infoTimer, &QTimer::timeout, this, &DeviceConnectorAX50Worker::fetchDeviceInfo);
    connect(m_alarmsTimer, &QTimer::timeout, this, &DeviceConnectorAX50Worker::fetchDeviceAlarms);
}

void DeviceConnectorAX50Worker::setIntervals(int infoMs, int alarmsMs)
{
    m_infoTimer->setInterval(infoMs);
    m_alarmsTimer->setInterval(alarmsMs);
}

bool DeviceConnectorAX50Worker::isPolling() const
{
    // Follows the information timer, which runs from start() on; the alarms timer joins later,
    // once the device's values are written.
    return m_infoTimer->isActive();
}

bool DeviceConnectorAX50Worker::alarmsPolling() const
{
    return m_alarmsTimer->isActive();
}

void DeviceConnectorAX50Worker::setDevice(AbstractDevice *device)
{
    m_device = device;
    // Deleting the previous writer also removes its connections, so a repeated setDevice() does
    // not leave two writers reacting to one signal.
    delete m_writer;
    m_writer = new ConnectorParameterWriter(device, this);
    connect(this, &DeviceConnectorAX50Worker::deviceDataReceived, m_writer,
            &ConnectorParameterWriter::updateLastValueReceivedTimestamp);
    // Both ends of this connection outlive a change of writer, so Qt::UniqueConnection is what
    // prevents a duplicate.
    connect(m_reportsReader, &AX50DeviceReportsReaderWorker::deviceReportListResponseReceived, this,
            &DeviceConnectorAX50Worker::deviceDataReceived, Qt::UniqueConnection);
    ConnectorParameterWriter *writer = m_writer;
    // With the writer as context, the connection ends when the writer is deleted and the captured
    // pointer is never used after that.
    connect(this, &DeviceConnectorAX50Worker::deviceStateChanged, writer, [writer](Types::DeviceConnectionState state) {
        writer->setConnectionState(state == Types::Connected);
        // Every state other than Connected shows as Gray, ConnectionError included.
        writer->setDeviceState(state == Types::Connected ? QStringLiteral("Green") : QStringLiteral("Gray"));
    });
}

void DeviceConnectorAX50Worker::start()
{
    if (m_device.isNull()) {
        qCWarning(lcAX50Worker) << "Cannot start worker thread, no device is set";
        return;
    }
    const QVariant ip = m_device->value(QStringLiteral("internal.pavex.ip"));
    const QVariant sn = m_device->value(QStringLiteral("info.sn"));
    const QUrl url = AX50::deviceUrl(ip);
    // Nothing has been started or changed yet at this point, so a failed start leaves the worker
    // as it was.
    if (!ip.isValid() || !url.isValid()) {
        qCWarning(lcAX50Worker) << "Cannot start worker thread, device ip address is invalid" << ip.toString().left(64);
        return;
    }
    if (!sn.isValid()) {
        qCWarning(lcAX50Worker) << "Cannot start worker thread, device sn address is invalid";
        return;
    }
    // The name identifies the device in the log messages about failed requests.
    setObjectName(QStringLiteral("DeviceConnectorAX50Worker - %1(%2)").arg(url.host(), Logger::quoted(sn.toString())));
    m_deviceUrl = url;
    m_infoTimer->start();
    // Only hands over the device and address; the reader starts after the values are written.
    m_reportsReader->setDevice(m_device, m_deviceUrl);
    // Asks at once, as the timer's first tick comes only after a whole interval.
    fetchDeviceInfo();
}

void DeviceConnectorAX50Worker::stop()
{
    m_infoTimer->stop();
    m_alarmsTimer->stop();
    // Callbacks already waiting on the device's data cannot be cancelled like requests; the new
    // number makes them return early.
    ++m_generation;
    // After an address change the old address may belong to another device:
    // none of its answers may be taken for this one's.
    m_infoEndpoint->handler()->cancel();
    m_alarmsEndpoint->handler()->cancel();
    m_reportsReader->stop();
    emit deviceStateChanged(Types::Disconnected);
}

void DeviceConnectorAX50Worker::fetchDeviceInfo()
{
    m_infoEndpoint->get(m_deviceUrl);
}

void DeviceConnectorAX50Worker::fetchDeviceAlarms()
{
    m_alarmsEndpoint->get(m_deviceUrl);
}

// Looks up the stored connection state first, because the trees are written only on the change
// from not connected to connected. Later answers just report that data was received.
void DeviceConnectorAX50Worker::onDeviceInfoResponse(QVariantMap deviceInfo)
{
    if (m_device.isNull()) {
        qCCritical(lcAX50Worker) << "cannot update device data on info response, device pointer is null";
        stop();
        return;
    }
    const QPointer<AbstractDevice> device = m_device;
    const quint64 generation = m_generation;
    device->value(QStringLiteral("dashboard.connector.isConnected"), this,
                  [this, device, deviceInfo, generation](const QVariant &connected) {
        // stop() ran while the value was being looked up, so the answer belongs to an ended run.
        if (generation != m_generation)
            return;
        // Only a stored false leads to writing; a missing or null value is not taken as not
        // connected.
        if (device && connected.isValid() && !connected.isNull() && !connected.toBool())
            writeDeviceInformation(deviceInfo);
        emit deviceDataReceived();
    });
}

void DeviceConnectorAX50Worker::writeDeviceInformation(const QVariantMap &deviceInfo)
{
    emit deviceStateChanged(Types::Connected);
    const QVariantMap meta = AX50DeviceDataConverter(new AX50DeviceDataMetaSelector).convert(deviceInfo);
    qCDebug(lcAX50Worker).noquote() << "meta tree created: " + compact(meta);
    const QPointer<AbstractDevice> device = m_device;
    const quint64 generation = m_generation;
    // The steps are nested callbacks because each may finish later: the values wait for the meta
    // tree, and polling waits for the values. The device and the generation are checked again at
    // each step, since either can change in between.
    device->setMetaTree(meta, this, [this, device, deviceInfo, generation] {
        if (!device || generation != m_generation)
            return;
        const QVariantMap values = AX50DeviceDataConverter(new AX50DeviceDataValueSelector).convert(deviceInfo);
        device->setValueTree(values, this, [this, device, generation] {
            // A stop meanwhile: polling must not start again.
            if (!device || generation != m_generation)
                return;
            m_alarmsTimer->start();
            // Gets the first alarms now instead of after one timer interval.
            fetchDeviceAlarms();
            m_reportsReader->start();
            emit device->flush();
        });
    });
}

void DeviceConnectorAX50Worker::onDeviceAlarmsResponse(QVariantMap deviceAlarms)
{
    qCDebug(lcAX50Worker).noquote() << "device alarm response received: " + compact(deviceAlarms);
    const QVariantMap values = AX50DeviceDataConverter(new AX50DeviceDataValueSelector).convert(deviceAlarms);
    if (m_device.isNull()) {
        qCCritical(lcAX50Worker) << "cannot update device data on alarm response, device pointer is null";
        stop();
        return;
    }
    // The device is the context here, so the callback can outlive the worker; the guarded pointer
    // covers that case.
    m_device->setValueTree(values, m_device.data(), [guard = QPointer<DeviceConnectorAX50Worker>(this)] {
        if (guard)
            emit guard->deviceDataReceived();
    });
}

void DeviceConnectorAX50Worker::setReportPDFStorageOptionWorker(bool downloadPDFOption)
{
    m_reportsReader->setPDFStorageOption(downloadPDFOption);
}

// The information timer keeps running, so the next tick tries again without a new start().
void DeviceConnectorAX50Worker::onDeviceInfoResponseError()
{
    qCWarning(lcAX50Worker).noquote()
        << QStringLiteral("Device connection error at: %1 from device info endpoint").arg(objectName());
    emit deviceStateChanged(Types::ConnectionError);
}
