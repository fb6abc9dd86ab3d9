/*
 * Ties a Device to its worker and the worker's thread: creates both, keeps the last reported
 * identity under a lock, and stops them in order.
 */
#pragma once

#include "device.h"
#include "devicestate.h"
#include "deviceworker.h"

#include <QMutex>
#include <QThread>

class DevicePrivate : public QObject
{
    Q_OBJECT
public:
    DevicePrivate(const QUuid &uuid, const QVariantMap &meta, Device *q);
    ~DevicePrivate() override;

    QUuid uuid;
    DeviceState *state;
    QThread *thread;
    DeviceWorker *worker;
    Device *q;

    mutable QMutex identityMutex;
    Device::Identity identity;

public slots:
    void stopWorker();
    void deleteWorker();
};
