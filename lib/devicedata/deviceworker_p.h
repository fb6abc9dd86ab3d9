#pragma once

#include "devicedata.h"
#include "deviceworker.h"

#include <QPointer>

class DeviceWorkerPrivate : public QObject
{
    Q_OBJECT
public:
    DeviceWorkerPrivate(const QUuid &uuid, DeviceWorker *q);
    ~DeviceWorkerPrivate() override;

    void initStorages(const QVariantMap &meta);
    void buildDeviceData(const QVariantMap &meta, const StoragesList &stores);

    // Runs work on the worker thread after every request made before it.
    void post(std::function<void()> work);
    void readTree(DeviceData::Tree tree, const QString *path, QObject *context,
                  DeviceWorker::TreeCallback callback, const QDateTime &at);
    void readValue(const QString &path, DeviceData::Branch branch, QObject *context,
                   DeviceWorker::ValueCallback callback, const QDateTime &at);
    void writeTree(DeviceData::Tree tree, const QVariantMap &treeMap, QObject *context, DeviceWorker::Done done);
    void registerForTreeChanges(DeviceData::Tree tree, const QString &path,
                                DeviceWorker::TreeCallback callback, QObject *context);
    // Serial ("info.sn" when it is text) and cloud id as the tree holds them now.
    void readIdentity(QString *serial, QVariant *cloudId) const;
    // Tells the device when its serial or cloud id differs from the last one told.
    void publishIdentity();

    QUuid uuid;
    DeviceData *root = nullptr;
    DeviceWorker *q;
    QString publishedSerial;
    QString publishedCloudId;
};
