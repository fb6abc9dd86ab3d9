/*
 * Caller-side state of the registry: the index and serial table are shared pointers, so either
 * thread's holder keeps them alive.
 */
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

class DeviceIndex;
class RegisteredSerials;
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

    std::shared_ptr<DeviceIndex> lookup;
    std::shared_ptr<RegisteredSerials> registered;
    /* Becomes null by itself once the worker is deleted. */
    QPointer<DeviceManagerWorker> worker;
    QThread *thread;
    DeviceManager *q_ptr;
};
