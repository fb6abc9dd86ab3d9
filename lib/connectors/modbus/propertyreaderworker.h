#pragma once

#include "devicetypes.h"
#include "logburst.h"
#include "property.h"

#include <QAbstractSocket>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class KalvoModbusTcpMaster;
class PendingConfirmations;
class QTimer;

// All Modbus traffic with one device of the maker: connects, checks that the
// peer is the expected device, discovers its properties and reads them
// periodically. Lives in the device's reader thread; every request blocks it.
class PropertyReaderWorker : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    // The device fills the list of property numbers: an iterator that runs
    // longer than this (or names a property twice) is taken as broken.
    static constexpr int MaxPropertyCount = 4096;

    // cachedProperties: the property records known for the device.
    explicit PropertyReaderWorker(const QVariantList &cachedProperties = {});
    ~PropertyReaderWorker() override;

    Types::DeviceConnectionState state() const { return connectionState; }
    // The record stored under the lower-case name; empty when there is none.
    QVariantMap property(const QString &name) const;
    bool hasProperty(const QString &name) const;
    // Update interval of a property in ms; -1 when it has no periodic reads.
    int updateInterval(const QString &name) const;
    // The records in key order.
    QVariantList propertyList() const;

    // Replaces the time source (local time); an empty function restores it.
    void setClock(Clock clock);
    // Pause between two update cycles (150 ms unless a test changes it).
    void setCycleInterval(int ms);
    // Length of one wait of the device connection (2000 ms unless a test shortens it).
    void setRequestTimeout(int ms);

    // Thread-safe: ends the device exchange under way and fails every later
    // one, so that a stop never waits for the device.
    void interrupt();

    // Thread-safe, called before stop() is queued: from now on no connection
    // is made and none that is being made is used, until that stop() has run.
    void requestStop();

    // The group of each pending property: the longest group name that, with
    // "_" after it, begins the property's name (without regard to case); a
    // property without group forms one of its own. Pure.
    static QMap<QString, QVariantMap> groupValues(const QStringList &groupNames, const QVariantMap &values);
    // The raw 32-bit register value of value for a numeric property of this
    // type letter; nothing when the value does not convert. Pure.
    static std::optional<quint32> rawValue(QChar typeLetter, const QVariant &value);
    // Whether the value read from a property of this meta string is the value
    // written to it: floats as single-precision numbers, equal at the
    // decimals the meta string shows; whole numbers, date and time, IPv4 and
    // hardware addresses by their value; texts exactly. Pure.
    static bool holdsWrittenValue(const QString &meta, const QVariant &written, const QVariant &read);

public Q_SLOTS:
    void initialize(const QString &sn, const QString &remoteAddress, ushort port);
    void setConfig(const QVariantMap &config);
    void readTransaction(const QVariantMap &tree);
    bool writeProperty(const QString &propertyName, const QVariant &value);
    void writeTransaction(const QVariantMap &tree);
    void writeGroups(const QMap<QString, QVariantMap> &groups);
    QVariantMap writeGroup(const QString &groupName, QVariantMap properties);
    QVariantMap writeProperties(QVariantMap &properties);

Q_SIGNALS:
    void deviceStateChanged(Types::DeviceConnectionState state);
    void updated(const QVariantMap &valueMap, bool flush = false);
    void initialized(const QVariantMap &metaMap, const QVariantMap &valueMap);
    void error();
    void configChanged(const QVariantMap &config);
    void transactionReportAvailable(const QVariantMap &report);
    // Property name -> whether its write succeeded.
    void propertiesWritten(const QVariantMap &report);

private Q_SLOTS:
    void initializeProperties();
    void initIPUserNameProperty();
    void updateProperties();
    void scheduleAllPropertiesForUpdate();
    void stop();
    QString filterPrintableAscii(const QString &str);
    void handleConnectionError(QAbstractSocket::SocketError error);

private:
    void setConnectionState(Types::DeviceConnectionState state);
    void startPropertyUpdates();
    void stopPropertyUpdates();
    QDateTime now() const;
    QString logPrefix() const;
    void storeProperty(const QVariantMap &record);

    // Identity check and the device's property iterator.
    void onConnected();
    bool isSameDeviceConnected();
    bool fetchPropertyNumbers(QVariantList &numbers, const std::function<bool(quint16)> &stop = {});

    // Discovery.
    bool canFastInitialize();
    bool fetchProperties();
    bool readPropertyDetails(const QVariantList &numbers);

    // Periodic reads.
    std::optional<QVariantMap> updateProperty(QVariantMap record, const QDateTime &now);
    std::optional<QVariant> readPropertyValue(const QVariantMap &record);
    bool awaitsConfirmation(const QVariantMap &record) const;
    static QVariantMap transactionValues(const QVariantMap &tree, const QString &state);
    QString applyPropertyName(const QString &groupName) const;
    QString confirmTransaction(const QString &name, const QVariant &read);

    KalvoModbusTcpMaster *master = nullptr;
    QTimer *updateTimer = nullptr;
    Types::DeviceConnectionState connectionState = Types::Connecting;
    QMap<QString, QVariantMap> properties;
    QVariantMap propertyConfig;
    QString serialNumber;
    Property::Validator serialValidator;
    std::unique_ptr<PendingConfirmations> pendingConfirmations;
    bool flushNextUpdate = false;
    Clock clock;
    std::atomic<bool> stopRequested{false};
    LogBurst failureLines;
};
