#pragma once

#include "devicetypes.h"

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

class KalvoModbusPropertyReaderPrivate;

// Facade of one device's property reader: runs the PropertyReaderWorker in
// the device's reader thread, queues every call to it and relays its results
// as signals in the facade's thread. Callers never wait on the device.
class KalvoModbusPropertyReader : public QObject
{
    Q_OBJECT
public:
    explicit KalvoModbusPropertyReader(const QVariantList &propertyList, QObject *parent = nullptr);
    // Interrupts a device exchange under way, then joins the reader thread.
    ~KalvoModbusPropertyReader() override;

    void initialize(const QString &sn, const QString &remoteAddress, quint16 port);
    // Length of one wait of the device connection, a connection attempt's
    // among them (2000 ms unless a test changes it); queued like every call.
    void setRequestTimeout(int ms);

public Q_SLOTS:
    void setConfig(const QVariantMap &config);
    void writeTransaction(const QVariantMap &value);
    void readTransaction(const QVariantMap &value);
    // Wins over a connection of an earlier initialize() not yet made.
    void stop();

Q_SIGNALS:
    void deviceStateChanged(Types::DeviceConnectionState state);
    void updated(const QVariantMap &valuePropertyMap, bool flush = false);
    void propertiesFetched(const QVariantMap &metaMap, const QVariantMap &valuePropertyMap);
    void propertiesWritten(const QVariantMap &report);
    void transactionReportAvailable(const QVariantMap &report);
    void error();
    void configChanged(const QVariantMap &config);

private:
    KalvoModbusPropertyReaderPrivate *const d;
};
