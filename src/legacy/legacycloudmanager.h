#pragma once

#include "cloudmanager.h"
#include "devicedatamodset.h"
#include "deviceread.h"

#include <QMap>
#include <QVariantList>
#include <QVariantMap>

class LegacyCloudManagerPrivate;
class StorageProvider;

// Collect interval and the range of its random extra delay, both in ms; a
// jitter of 0 or less adds nothing.
struct CollectSettings
{
    qint32 timeout = 540000;
    qint32 jitter = 0;

    // ZVXCOLLECTTIMEOUT (a positive number, default 420000) and
    // ZVXCOLLECTJITTER (0 or more, default 120000); a value outside that
    // falls back to its default with a warning, so the timer never spins.
    static CollectSettings fromEnvironment();
};

// The cloud bridge: paces the connector's reads of its devices with the
// collect timer and takes their reads for the cloud, keeping one write per
// device in flight.
class LegacyCloudManager : public CloudManager
{
    Q_OBJECT
public:
    explicit LegacyCloudManager(QObject *parent = nullptr, const QString &appId = QString(),
                                StorageProvider *storage = nullptr, CollectSettings settings = {540000, 0});
    ~LegacyCloudManager() override;

    // A read taken in the given sign-in generation: one released for writing
    // after the sign-in changed again is not written but asked for anew
    // (readOutdated), since it was taken against the former way's update times.
    void writeDeviceRead(DeviceRead read, quint64 signInGeneration);
    // Counts the changes of the sign-in state.
    quint64 signInGeneration() const;
    void registerThing(const QString &uuid, const QString &serialnum, const QString &ref, const QString &refName);
    void requestGenericConfig(QString serial, QString reference, QVariantMap meta);
    void requestCurrentThingStatesForROrg();
    void subscribeThingTransaction(QString cloudId);
    // Stops the remote configuration requests of a thing that is no longer
    // ours (cloud id cleared or thing deleted).
    void unsubscribeThingTransaction(QString cloudId);
    // Queues the outcome; queued outcomes survive a restart and go out, in
    // order, while the realtime connection is up.
    void transactionUpdate(QString cloudId, QString transactionId, QString state);
    // Outcomes not yet taken by the cloud.
    int pendingTransactionUpdates() const;

    // The item tree of a remote configuration request: each usable request
    // value {"name", "value"} as name.children.….transaction = {value, "Pending"}.
    static QVariantMap transactionChildren(const QVariantList &requestValues, qint64 nowMs);
    void logGraphQlErrors(const QVariantList &errors);

    // The interval the collect timer runs with now.
    int collectInterval() const;

public Q_SLOTS:
    void connected() override;
    void disconnected() override;
    void onMetaChanged(QString cloudid, QVariantMap meta);

Q_SIGNALS:
    void collect();
    void genericConfigReceived(QString sn, QVariantMap config);
    void configChanged(QString cloudid, QVariantMap config);
    void registered(QString uuid, QString cloudId, DeviceDataModSet timestamps);
    void written(QString cloudId, DeviceDataModSet updateTimestamps);
    void writtenUnregisteredDevice(QString serial, DeviceDataModSet updateTimestamps);
    void newTransaction(QString cloudid, QVariantMap data);
    void deleteDevice(QString cloudid);
    void initialThingStateListReceived(QMap<QString, QString> states);
    void thingStateUpdated(QString cloudid, QString state);
    // An outcome was taken by the cloud and left the queue.
    void transactionUpdateDelivered(QString cloudId, QString transactionId, QString state);
    // The device's read was taken before the last change of the sign-in; a
    // fresh one is wanted.
    void readOutdated(QString serial);

private:
    LegacyCloudManagerPrivate *d() const;
};
