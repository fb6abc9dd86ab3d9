#pragma once

#include "devicedatamodset.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <functional>

class Device;
class LegacyCloudManager;

// Makes one device a thing in the cloud: register mutation, cloud id and
// section times stored, meta sent, the cloud's configuration stored, the
// first read handed to the cloud bridge. A child of its device; it deletes
// itself once it reports finished() and no cloud id of it is being stored.
class DeviceRegistrator : public QObject
{
    Q_OBJECT
public:
    DeviceRegistrator(LegacyCloudManager *cloudManager, Device *device);

    // Seconds since the epoch; the wall clock unless a test sets another.
    void setClock(std::function<qint64()> secondsSinceEpoch);

    // How long a started registration may take before it gives up with
    // finished(false): ZVXDEVICEREGISTRATIONLIMIT in ms, default 120000.
    int registrationLimit() const { return m_limit.interval(); }

public Q_SLOTS:
    void registerThing();
    void connectAndSendMeta(QString uuid, QString cloudId, DeviceDataModSet timestamps);
    void storeConfigAndwriteData(QString cloudid, QVariantMap config);

Q_SIGNALS:
    void finished(Device *dev, bool state = false);
    // The cloud id is stored in the device; the registration goes on.
    void cloudIdStored(Device *dev, QString cloudId);

private:
    void finish(bool state);

    QPointer<LegacyCloudManager> m_cloudManager;
    QPointer<Device> m_device;
    qint64 m_lastAttempt = 0;
    qint64 m_throttle = 5;
    std::function<qint64()> m_now;
    QTimer m_limit;
    bool m_finished = false;
    int m_storingCloudIds = 0;
};
