/*
 * Holds the state behind the Modbus connector and declares the steps of its parameter
 * transactions. A transaction tree enters through continueTransaction, which hands a pending one
 * to performTransaction and a succeeded one to readTransaction. Results return through
 * storeWriteResults and updateTransactionState, which put the new states into the device's stored
 * tree. Mapping is left to mapperQueue, and the exchange with the device to reader.
 */
#pragma once

#include "abstractdeviceconnector_p.h"
#include "deviceconnectormodbus.h"

#include <QList>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

class ConnectorParameterWriter;
class DeviceConnectorModbusWorker;
class DeviceConnectorStateMachine;
class KalvoModbusPropertyReader;
class MapperQueue;

class DeviceConnectorModbusPrivate : public AbstractDeviceConnectorPrivate
{
    Q_OBJECT

public:
    explicit DeviceConnectorModbusPrivate(DeviceConnectorModbus *q);
    ~DeviceConnectorModbusPrivate() override;

    void initParameterWriter();
    void initPropertyReader(const QVariantList &properties);
    // The connections that disconnect() cuts and connect() makes again.
    void linkReader();
    void unlinkReader();
    void checkAlarm(const QVariantMap &properties);
    void onConnectionStateChanged(Types::DeviceConnectionState state);
    void reconnect();
    // Connects once the device has an IPv4 address and a serial.
    void connectWhenAddressed();
    void awaitAddress();
    void alarmCheck(const QVariantMap &tree, const QVariantMap &currentMessage);
    QString readerName() const;

Q_SIGNALS:
    void initProperties(const QVariantMap &metaMap, const QVariantMap &valueMap);
    void updateProperties(const QVariantMap &valueMap, bool flush = false);
    void propertiesInitialized(const QVariantMap &properties);
    void propertiesMapped(const QVariantMap &properties);

public Q_SLOTS:
    void mappingCompleted(const QVariantMap &valueMap, bool flush = false);
    void initCompleted(const QVariantMap &metaMap, const QVariantMap &valueMap);
    // Taken by value because the boolean results are overwritten with state texts in place.
    void storeWriteResults(QVariantMap values);
    void continueTransaction(const QVariantMap &tree);
    // values maps a property name to its new state text, for example Alarm_Action to Failed.
    void updateTransactionState(const QVariantMap &values);
    void performTransaction(const QVariantMap &tree);
    void readTransaction(const QVariantMap &tree);
    void setupConnections();

public:
    // May be null: the transaction steps test it before use, and the delayed read back tests it
    // when the timer fires.
    KalvoModbusPropertyReader *reader = nullptr;
    DeviceConnectorStateMachine *stateMachine = nullptr;
    // The transaction steps use it without a null test, so it must be set before a transaction
    // tree arrives.
    MapperQueue *mapperQueue = nullptr;
    DeviceConnectorModbusWorker *worker = nullptr;
    QThread *workerThread = nullptr;
    ConnectorParameterWriter *writer = nullptr;
    QTimer reconnectTimer;
    int retryCount = 0;
    QList<QMetaObject::Connection> readerLinks;
    // Context of the subscription that waits for address and serial.
    QObject *addressWatch = nullptr;
    bool connecting = false;

private:
    Q_DECLARE_PUBLIC(DeviceConnectorModbus)
};
