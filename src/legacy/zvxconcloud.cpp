// The main object's side of the cloud bridge: when each device is read and
// sent, and where the cloud's answers, configurations and connection
// changes go.
#include "zvxcon_p.h"

#include "device.h"
#include "deviceconnectionmanager.h"
#include "devicedatahelper.h"
#include "devicedatamodset.h"
#include "devicemanager.h"
#include "legacycloudmanager.h"
#include "pavexmanager.h"
#include "thingstatemap.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QUuid>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcZvxcon)

void ZvxconPrivate::setupCloudManager()
{
    const CollectSettings settings = CollectSettings::fromEnvironment();
    // Both objects must exist before the connections below, since connect() takes the value the
    // pointer has at that moment as sender, receiver or context.
    cloudManager = new LegacyCloudManager(this, applicationId(), authStorage, settings);
    thingStateMap = new ThingStateMap(this);

    connect(cloudManager, &LegacyCloudManager::thingStateUpdated, thingStateMap, &ThingStateMap::updateThingState);
    connect(cloudManager, &LegacyCloudManager::initialThingStateListReceived, thingStateMap,
            [this](const QMap<QString, QString> &states) { thingStateMap->setThingStates(states); });
    // Qt::DirectConnection runs the lambda inside the emit, in the emitting thread, so the handler
    // has returned before the manager goes on; answers of the registry it asks may still come
    // later. With cloudManager as context the connection ends with that object. The direct
    // connections below follow the same pattern.
    connect(
        cloudManager, &LegacyCloudManager::deleteDevice, cloudManager,
        [this](const QString &cloudId) { onDeviceDeletedInCloud(cloudId); }, Qt::DirectConnection);
    connect(
        cloudManager, &LegacyCloudManager::collect, cloudManager,
        [this] { deviceManager->forEachDevices(this, [this](Device *device) { sendDeviceDataToCloud(device); }); },
        Qt::DirectConnection);
    connect(
        cloudManager, &CloudManager::establishedConnection, cloudManager,
        [this](bool orgChanged) { onEstablishedConnection(orgChanged); }, Qt::DirectConnection);
    connect(
        cloudManager, &CloudManager::connectionChanged, cloudManager, [this](bool) { sendCloudStateToNotifier(); },
        Qt::DirectConnection);
    connect(cloudManager, &CloudManager::authenticationStateChanged, this,
            &ZvxconPrivate::onAuthenticationStateChanged);
    connect(cloudManager, &CloudManager::authorizationError, this, &ZvxconPrivate::sendCloudStateToNotifier);

    // Shared by the two configuration signals, which differ only in the key they look the device
    // up by: serial or cloud id. A lookup that yields no device drops the configuration.
    const auto storeConfig = [this](Device *device, const QVariantMap &config) {
        if (device)
            device->setConfigTree(config, this, [] {});
    };
    connect(
        cloudManager, &LegacyCloudManager::genericConfigReceived, cloudManager,
        [this, storeConfig](const QString &sn, const QVariantMap &config) {
            deviceManager->getBySn(sn, this, [storeConfig, config](Device *device) { storeConfig(device, config); });
        },
        Qt::DirectConnection);
    connect(
        cloudManager, &LegacyCloudManager::configChanged, cloudManager,
        [this, storeConfig](const QString &cloudId, const QVariantMap &config) {
            deviceManager->getByCloudId(cloudId, this,
                                        [storeConfig, config](Device *device) { storeConfig(device, config); });
        },
        Qt::DirectConnection);
    connect(
        cloudManager, &LegacyCloudManager::written, cloudManager,
        [this](const QString &cloudId, const DeviceDataModSet &set) {
            deviceManager->getByCloudId(cloudId, this, [this, set](Device *device) { onDeviceWritten(device, set); });
        },
        Qt::DirectConnection);
    // A device without a cloud id can only be found again by its serial; from there the
    // confirmation takes the same path as written.
    connect(
        cloudManager, &LegacyCloudManager::writtenUnregisteredDevice, cloudManager,
        [this](const QString &serial, const DeviceDataModSet &set) {
            deviceManager->getBySn(serial, this, [this, set](Device *device) { onDeviceWritten(device, set); });
        },
        Qt::DirectConnection);
    connect(
        cloudManager, &LegacyCloudManager::newTransaction, cloudManager,
        [this](const QString &cloudId, const QVariantMap &data) { onNewTransaction(cloudId, data); },
        Qt::DirectConnection);
    // The device is read afresh instead of the old read being sent again, so the values and the
    // sign-in generation are the current ones.
    connect(
        cloudManager, &LegacyCloudManager::readOutdated, cloudManager,
        [this](const QString &serial) {
            deviceManager->getBySn(serial, this, [this](Device *device) { sendDeviceDataToCloud(device); });
        },
        Qt::DirectConnection);
    connect(cloudManager, &CloudManager::initalized, this, &ZvxconPrivate::cloudManagerReady);
}

void ZvxconPrivate::onDeviceWritten(Device *device, const DeviceDataModSet &updateTimestamps)
{
    // Only what the cloud confirmed moves on; an empty set writes nothing.
    if (!device || updateTimestamps.toMap().isEmpty())
        return;
    // The completion may run after the device is gone, so it holds a QPointer, which then reads
    // null, rather than the raw pointer.
    const QPointer<Device> guarded(device);
    // The invalid QVariant hands over no cloud id, only timestamps. onEstablishedConnection()
    // instead passes an empty string, which is a valid QVariant, to empty the id.
    device->setCloudId(
        this,
        [guarded] {
            if (guarded)
                qCDebug(lcZvxcon) << "Updated synchronisation timestamp for" << guarded.data();
        },
        QVariant(), updateTimestamps);
}

void ZvxconPrivate::onEstablishedConnection(bool orgChanged)
{
    if (!cloudManager->isAuth()) {
        qCWarning(lcZvxcon) << "Websocket connection was established, even though no authentication was done. This "
                               "shouldn't be possible to happen.";
        return;
    }
    // At sign-in the realtime connection is seldom up yet, and an authorized
    // query is dropped without it: the states are asked for again here.
    cloudManager->requestCurrentThingStatesForROrg();
    deviceManager->forEachDevices(this, [this, orgChanged](Device *device) {
        if (!device)
            return;
        // Within the same organisation the devices keep their cloud ids, so sending the meta tree
        // is enough; runMetaSend() registers a device that turns out to have none.
        if (!orgChanged) {
            sendMetaAndRequestConfig(device);
            return;
        }
        // Things of the former organisation are not ours any more.
        const QPointer<Device> guarded(device);
        // Asked for before the call below empties the id: afterwards the former id would no longer
        // be there to unsubscribe with.
        device->requestCloudId(this, [this](const QVariant &cloudId) {
            cloudManager->unsubscribeThingTransaction(cloudId.toString());
        });
        // Registration waits for the completion, so that it starts from a device whose id of the
        // former organisation has already been emptied.
        device->setCloudId(
            this,
            [this, guarded] {
                if (guarded)
                    deviceRegister(guarded);
            },
            QVariant(QString()), DeviceDataModSet());
    });
}

void ZvxconPrivate::onAuthenticationStateChanged(bool state)
{
    sendCloudStateToNotifier();
    // Another account: the next read of every device sends all values again.
    const quint64 generation = cloudManager->signInGeneration();
    deviceManager->forEachDevices(this, [this, generation](Device *device) {
        if (!device)
            return;
        const QPointer<Device> guarded(device);
        // Copied now because the completion needs the key even when the device no longer exists by
        // then.
        const QUuid uuid = device->uuid();
        device->setCloudId(
            this,
            [this, guarded, uuid, generation] {
                // A missing entry starts at 0. Taking the maximum keeps the number from falling:
                // if the reset for generation 4 is recorded first and the one for 3 reports later,
                // the entry stays 4.
                quint64 &taken = updateTimesGeneration[uuid];
                taken = std::max(taken, generation);
                // remove() is true only if a read was waiting, so a reset by itself sends nothing.
                // If the sign-in has changed again meanwhile, say entry 3 against generation 4,
                // sendDeviceDataToCloud() puts the device back among the waiting ones until the
                // next reset reports.
                if (readsAwaitingReset.remove(uuid) && guarded)
                    sendDeviceDataToCloud(guarded);
            },
            QVariant(), DeviceDataModSet::zero());
    });
    // After a sign-in the meta trees are not sent from here; onEstablishedConnection() does that
    // once the realtime connection is up.
    if (state) {
        cloudManager->requestCurrentThingStatesForROrg();
        return;
    }
    // Signed out, the known states no longer apply and are cleared. The meta sends that follow
    // take the branch of runMetaSend() that works without a cloud id, by serial and reference.
    thingStateMap->setThingStates({});
    deviceManager->forEachDevices(this, [this](Device *device) { sendMetaAndRequestConfig(device); });
}

void ZvxconPrivate::sendMetaAndRequestConfig(Device *device)
{
    if (!device || blankDevices.contains(device->uuid()))
        return;
    // Every change of the meta tree asks for a send. One runs per device;
    // the changes meanwhile make it read the tree again rather than queue
    // sends of their own, so the cloud gets the last meta once they stop.
    const auto running = metaSends.find(device->uuid());
    // Example: a send starts with requested at 1. A change during its reads makes it 2; the next
    // check finds 2 instead of 1 and starts over with 2. Ten changes between two checks still
    // cause a single restart.
    if (running != metaSends.end()) {
        ++running->requested;
        return;
    }
    // The entry has to be there before runMetaSend(), which takes its sequence number from it and
    // treats a missing entry as a send that has ended.
    metaSends.insert(device->uuid(), MetaSend{1});
    runMetaSend(device);
}

void ZvxconPrivate::runMetaSend(Device *device)
{
    const QUuid uuid = device->uuid();
    const quint64 sequence = metaSends.value(uuid).requested;
    const QPointer<Device> guarded(device);
    // Whether this send may go on: not when the device is gone, nor when a
    // newer change came, which starts it over. Every read is asynchronous:
    // the device's worker may be busy for long.
    const auto current = [this, guarded, uuid, sequence] {
        // A missing entry means this send was already finished or given up, so a late answer stops
        // here.
        const auto it = metaSends.find(uuid);
        if (it == metaSends.end())
            return false;
        // Without this the entry of a deleted device would stay in metaSends for good.
        if (!guarded) {
            metaSends.erase(it);
            return false;
        }
        // The entry stays in place during the restart, so further changes keep counting in it and
        // no second send begins beside this one.
        if (it->requested != sequence) {
            runMetaSend(guarded);
            return false;
        }
        return true;
    };
    // Each answer below calls current() before it uses anything. A false result means the chain
    // has ended or a new one has taken over, so the callback must return at once; a true one also
    // means that guarded is not null.
    device->metaTree(this, [this, guarded, uuid, current](const QVariantMap &tree) {
        if (!current())
            return;
        const QVariantMap meta = DeviceDataHelper::removeInvalidValues(tree);
        // Checked when the tree arrives, not when the send began, as the sign-in may change during
        // the read.
        if (cloudManager->isAuth()) {
            guarded->requestCloudId(this, [this, guarded, uuid, meta, current](const QVariant &cloudId) {
                if (!current())
                    return;
                // Removed before the cloud call: a change from here on finds no running send and
                // starts its own, instead of counting up an entry nobody checks any more.
                metaSends.remove(uuid);
                if (cloudId.isValid() && !cloudId.toString().isEmpty()) {
                    cloudManager->onMetaChanged(cloudId.toString(), meta);
                    return;
                }
                deviceRegister(guarded);
            });
            return;
        }
        // Without a sign-in the device is identified by reference and serial. The two are read one
        // after the other, each followed by the same check, so the request does not mix them with
        // an outdated meta tree.
        guarded->value(QStringLiteral("info.ref"), this, [this, guarded, uuid, meta, current](const QVariant &ref) {
            if (!current())
                return;
            guarded->value(QStringLiteral("info.sn"), this, [this, uuid, meta, ref, current](const QVariant &sn) {
                if (!current())
                    return;
                metaSends.remove(uuid);
                cloudManager->requestGenericConfig(sn.toString(), ref.toString(), meta);
            });
        });
    });
}

void ZvxconPrivate::flushDevice()
{
    // sender() yields an object only while a signal's slot runs, so this must be connected to a
    // Device's signal; a plain call, or a sender of another class, ends in the error branch.
    auto *device = qobject_cast<Device *>(sender());
    if (!device) {
        qCCritical(lcZvxcon) << Q_FUNC_INFO << "called with invalid device, thus cannot process it";
        return;
    }
    sendDeviceDataToCloud(device);
}

void ZvxconPrivate::sendDeviceDataToCloud(Device *device)
{
    if (!device || blankDevices.contains(device->uuid()))
        return;
    const quint64 generation = cloudManager->signInGeneration();
    const QUuid uuid = device->uuid();
    // A device without an entry falls back to the current generation and is not held back. With
    // entry 2 and generation 3 it waits, and the completion in onAuthenticationStateChanged()
    // calls this method again.
    if (updateTimesGeneration.value(uuid, generation) < generation) {
        // The update times of the former way are still in the device: the
        // read follows once they are set back.
        readsAwaitingReset.insert(uuid);
        return;
    }
    const QPointer<Device> guarded(device);
    device->requestDataRead(this, [this, guarded, generation](const DeviceRead &read) {
        // A read begun under one generation must not be sent under another. It is dropped and the
        // method starts from the top, where the check of the update times applies again.
        if (generation != cloudManager->signInGeneration()) {
            // The sign-in changed while the device was read.
            if (guarded)
                sendDeviceDataToCloud(guarded);
            return;
        }
        // Signed in, a read without a cloud id has nowhere to go, so the device is registered and
        // this read is dropped. Signed out, an empty id is accepted and the read goes on to the
        // cloud manager.
        if (read.id().isEmpty() && cloudManager->isAuth()) {
            qCInfo(lcZvxcon).noquote() << QStringLiteral("Unregistered device: %1(%2) registring...")
                                              .arg(guarded ? guarded->objectName() : QString(),
                                                   guarded ? guarded->uuid().toString(QUuid::WithBraces) : QString());
            deviceRegister(guarded);
            return;
        }
        // The generation goes along so that the manager knows which sign-in the read was made
        // under.
        cloudManager->writeDeviceRead(read, generation);
    });
}
