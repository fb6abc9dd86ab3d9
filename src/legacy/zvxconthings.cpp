// The main object's things in the cloud: registering a device as a thing,
// and taking a device out of the connector when its thing is deleted.
#include "zvxcon_p.h"

#include "device.h"
#include "deviceconnectionmanager.h"
#include "devicemanager.h"
#include "deviceregistrator.h"
#include "legacycloudmanager.h"
#include "logger.h"
#include "lumosoftmanager.h"
#include "pavexmanager.h"
#include "thingstatemap.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QUuid>

#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcZvxcon)

void ZvxconPrivate::deviceRegister(Device *device)
{
    // A blank tree names no identity to register.
    if (!device || blankDevices.contains(device->uuid()))
        return;
    DeviceRegistrator *registrator = registrators.value(device);
    if (!registrator) {
        registrator = new DeviceRegistrator(cloudManager, device);
        registrators.insert(device, registrator);
        connect(
            registrator, &DeviceRegistrator::finished, registrator,
            [this](Device *dev, bool state) { onRegistrationFinished(dev, state); }, Qt::DirectConnection);
        // Remote configuration can reach the thing from the moment it has
        // its cloud id, not only once the first read has gone out.
        connect(
            registrator, &DeviceRegistrator::cloudIdStored, registrator,
            [this](Device *dev, const QString &) { deviceSubscribeTransaction(dev); }, Qt::DirectConnection);
        // A registrator that goes with its device leaves no entry under an
        // address that a later device may get.
        connect(registrator, &QObject::destroyed, this, [this, device, registrator] {
            if (registrators.value(device) == registrator)
                registrators.remove(device);
        });
    }
    if (cloudManager->isConnected()) {
        registrator->registerThing();
        return;
    }
    qCDebug(lcZvxcon) << "device manager is not connected so the registration will be started if the connection is "
                         "established";
}

void ZvxconPrivate::onRegistrationFinished(Device *device, bool state)
{
    if (state && device) {
        qCDebug(lcZvxcon).noquote() << QStringLiteral("Finished registration for %1 with id %2")
                                           .arg(device->objectName(), device->uuid().toString(QUuid::WithBraces));
    }
    registrators.remove(device);
}

void ZvxconPrivate::onDeviceDeletedInCloud(const QString &cloudId)
{
    // The thing is gone whether or not a device of ours still holds it.
    thingStateMap->removeThing(cloudId);
    cloudManager->unsubscribeThingTransaction(cloudId);
    deviceManager->getByCloudId(cloudId, this, [this](Device *device) {
        if (!device)
            return;
        connectionManager->remove(device);
        const QPointer<Device> guarded(device);
        device->value(QStringLiteral("info.sn"), this, [this, guarded](const QVariant &sn) {
            if (!guarded)
                return;
            pavexManager->removeDevice(sn.toString());
            retireDevice(guarded, sn.toString());
        });
    });
}

void ZvxconPrivate::retireDevice(Device *device, const QString &sn)
{
    registrators.remove(device);
    const QPointer<Device> guarded(device);
    // The device object goes only once the registry has let go of it.
    auto removal = std::make_shared<QMetaObject::Connection>();
    *removal = connect(deviceManager, &DeviceManager::deviceRemoved, this, [this, guarded, removal, sn](Device *removed) {
        if (!guarded) {
            // Retired already, by an earlier notice of the same deletion.
            disconnect(*removal);
            return;
        }
        if (removed != guarded.data())
            return;
        disconnect(*removal);
        const QUuid uuid = guarded->uuid();
        // Ends the worker thread after its queued requests, and with it the
        // stores and their threads, so the files are closed below.
        delete guarded.data();
        for (const QString &file : Device::storeFiles(uuid)) {
            // A lock file kept in memory leaves a link without target.
            const QFileInfo info(file);
            if ((info.exists() || info.isSymLink()) && !QFile::remove(file))
                qCWarning(lcZvxcon).noquote() << QStringLiteral("Cannot remove store file %1 of deleted device %2")
                                                     .arg(file, uuid.toString(QUuid::WithBraces));
        }
        qCInfo(lcZvxcon).noquote() << QStringLiteral("Device %1 (sn: %2) was deleted in the cloud and is removed.")
                                          .arg(uuid.toString(QUuid::WithBraces), Logger::quoted(sn));
        // Frames of its serial refused for its sake may make a device again.
        if (lumoSoftManager)
            lumoSoftManager->releaseSerial(sn);
    });
    deviceManager->removeDevice(device);
}
