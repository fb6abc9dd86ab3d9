#pragma once

#include <QObject>
#include <QPointer>

class DeviceManager;
class DeviceManagerWorker;
class QThread;
class StorageProvider;

class DeviceManagerPrivate : public QObject
{
    Q_OBJECT
public:
    DeviceManagerPrivate(StorageProvider *store, DeviceManager *q);
    ~DeviceManagerPrivate() override;

    QPointer<DeviceManagerWorker> worker;
    QThread *thread;
    DeviceManager *q_ptr;
};
