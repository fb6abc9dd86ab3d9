#include "devicemanager.h"
#include "devicemanager_p.h"
#include "devicemanagerworker.h"
#include "devicemanagerworker_p.h"
#include "devicesawaitingroom.h"
#include "devicestorefolder.h"

#include "device.h"
#include "devicecreator.h"
#include "devicedatakeys.h"
#include "deviceworker.h"
#include "discoveryadmission.h"
#include "logger.h"
#include "platform/descriptors.h"
#include "roomwait.h"
#include "storageprovider.h"
#include "systemhelper.h"
#include "unqlitestorage.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonObject>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <utility>

Q_LOGGING_CATEGORY(lcDeviceManager, "zvxcon.deviceManager")

namespace {

const QString kCacheKey = QStringLiteral("devices");
// {uuid: serial} of the registered devices, beside the list: a device whose
// store cannot be read at a start still holds its serial.
const QString kSerialsKey = QStringLiteral("serials");
// {uuid: cloud id} beside them: a device whose tree store is set aside keeps
// its thing in the cloud.
const QString kCloudIdsKey = QStringLiteral("cloudids");
// The key/value store's answer for a key it does not hold.
constexpr int kNotFound = -6;

std::atomic<long long> g_deviceInitTimeoutMs{30000};
// 0: the stores' own pause after finding no room.
std::atomic<long long> g_roomRetryIntervalMs{0};

const int kDeviceCallbackType = qRegisterMetaType<deviceCallback>("deviceCallback");
const int kDeviceCountCallbackType = qRegisterMetaType<deviceCountCallback>("deviceCountCallback");
const int kRegisteredDeviceCallbackType = qRegisterMetaType<registeredDeviceCallback>("registeredDeviceCallback");
const int kDeviceType = qRegisterMetaType<Device *>("Device*");

} // namespace

// --- facade ---------------------------------------------------------------

DeviceManagerPrivate::DeviceManagerPrivate(StorageProvider *store, DeviceManager *q)
    : QObject(q)
    , lookup(std::make_shared<DeviceIndex>())
    , registered(std::make_shared<RegisteredSerials>())
    , worker(new DeviceManagerWorker(store, lookup, registered))
    , thread(new QThread(this))
    , q_ptr(q)
{
    thread->setObjectName(QStringLiteral("DeviceManagerWorker"));
    worker->moveToThread(thread);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::started, worker, &DeviceManagerWorker::start);
    connect(worker, &DeviceManagerWorker::initialized, q, &DeviceManager::initialized);
    connect(worker, &DeviceManagerWorker::deviceAdded, q, &DeviceManager::deviceAdded);
    connect(worker, &DeviceManagerWorker::deviceRemoved, q, &DeviceManager::deviceRemoved);
}

DeviceManagerPrivate::~DeviceManagerPrivate()
{
    DiscoveryAdmission::instance().unsetRegisteredSerials(registered.get());
    DeviceCreator::unsetBlankDevices(this);
    thread->quit();
    thread->wait();
    // Never started: the thread's end did not take the worker with it.
    delete worker.data();
}

DeviceManager::DeviceManager(QObject *parent, StorageProvider *store)
    : QObject(parent)
    , d(new DeviceManagerPrivate(store, this))
{
    Q_UNUSED(kDeviceCallbackType)
    Q_UNUSED(kDeviceCountCallbackType)
    Q_UNUSED(kRegisteredDeviceCallbackType)
    Q_UNUSED(kDeviceType)
}

DeviceManager::~DeviceManager() = default;

void DeviceManager::start()
{
    // Discovery makes no device for a serial this registry has; a device of
    // it with a blank tree is given its tree instead.
    DiscoveryAdmission::instance().setRegisteredSerials(d->registered);
    DeviceCreator::setBlankDevices(d, [lookup = d->lookup, registered = d->registered](const QString &serial) {
        const RegisteredSerials::Registration registration = registered->find(serial);
        return registration.state == RegisteredSerials::State::Blank ? lookup->byUuid(registration.uuid) : nullptr;
    });
    d->thread->start(QThread::InheritPriority);
}

bool DeviceManager::addDevice(Device *device, const QString &serial)
{
    if (!device)
        return false;
    const QString sn = serial.isEmpty() ? device->identity().serial : serial;
    if (!sn.isEmpty() && !d->registered->claim(device->uuid(), sn)) {
        qCWarning(lcDeviceManager).noquote()
            << QStringLiteral("Device %1 is not registered: serial %2 belongs to another registered device (%3)")
                   .arg(device->uuid().toString(QUuid::WithBraces), Logger::quoted(sn),
                        RegisteredSerials::describe(d->registered->stateOf(sn)));
        return false;
    }
    QMetaObject::invokeMethod(d->worker, "addDevice", Qt::QueuedConnection, Q_ARG(Device *, device),
                              Q_ARG(bool, true));
    return true;
}

void DeviceManager::removeDevice(Device *device)
{
    QMetaObject::invokeMethod(d->worker, "removeDevice", Qt::QueuedConnection, Q_ARG(Device *, device),
                              Q_ARG(bool, true));
}

void DeviceManager::devicesCount(QObject *context, deviceCountCallback callback)
{
    QMetaObject::invokeMethod(d->worker, "devicesCount", Qt::QueuedConnection, Q_ARG(QObject *, context),
                              Q_ARG(deviceCountCallback, callback));
}

void DeviceManager::forEachDevices(QObject *context, deviceCallback callback)
{
    QMetaObject::invokeMethod(d->worker, "forEachDevices", Qt::QueuedConnection, Q_ARG(QObject *, context),
                              Q_ARG(deviceCallback, callback));
}

void DeviceManager::getBySn(const QString &sn, QObject *context, deviceCallback callback)
{
    QMetaObject::invokeMethod(d->worker, "getBySn", Qt::QueuedConnection, Q_ARG(QString, sn),
                              Q_ARG(QObject *, context), Q_ARG(deviceCallback, callback));
}

void DeviceManager::getLoadedBySn(const QString &sn, QObject *context, registeredDeviceCallback callback)
{
    QMetaObject::invokeMethod(d->worker, "getLoadedBySn", Qt::QueuedConnection, Q_ARG(QString, sn),
                              Q_ARG(QObject *, context), Q_ARG(registeredDeviceCallback, callback));
}

void DeviceManager::getByCloudId(const QString &cloudId, QObject *context, deviceCallback callback)
{
    QMetaObject::invokeMethod(d->worker, "getByCloudId", Qt::QueuedConnection, Q_ARG(QString, cloudId),
                              Q_ARG(QObject *, context), Q_ARG(deviceCallback, callback));
}

void DeviceManager::getByUuid(const QUuid &uuid, QObject *context, deviceCallback callback)
{
    QMetaObject::invokeMethod(d->worker, "getByUuid", Qt::QueuedConnection, Q_ARG(QUuid, uuid),
                              Q_ARG(QObject *, context), Q_ARG(deviceCallback, callback));
}

Device *DeviceManager::deviceBySn(const QString &sn) const
{
    if (Device *device = d->lookup->bySerial(sn))
        return device;
    // A loaded device whose tree does not name its serial (yet).
    const RegisteredSerials::Registration registration = d->registered->find(sn);
    return RegisteredSerials::isLoaded(registration.state) ? d->lookup->byUuid(registration.uuid) : nullptr;
}

Device *DeviceManager::deviceByUuid(const QUuid &uuid) const
{
    return d->lookup->byUuid(uuid);
}

void DeviceManager::keptCloudId(const QUuid &uuid, QObject *context, std::function<void(const QString &)> callback)
{
    DeviceManagerWorker *worker = d->worker;
    QMetaObject::invokeMethod(
        worker, [worker, uuid, context, callback = std::move(callback)] { worker->keptCloudId(uuid, context, callback); },
        Qt::QueuedConnection);
}

RegisteredSerials::State DeviceManager::registrationOf(const QString &sn) const
{
    return d->registered->stateOf(sn);
}

Device *DeviceManager::deviceByCloudId(const QString &cloudId) const
{
    return d->lookup->byCloudId(cloudId);
}

std::chrono::milliseconds DeviceManager::deviceInitTimeout()
{
    return std::chrono::milliseconds(g_deviceInitTimeoutMs.load());
}

void DeviceManager::setDeviceInitTimeout(std::chrono::milliseconds timeout)
{
    g_deviceInitTimeoutMs.store(timeout.count());
}

std::chrono::milliseconds DeviceManager::roomRetryInterval()
{
    const long long ms = g_roomRetryIntervalMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : UnqliteStorage::fullRetryInterval();
}

void DeviceManager::setRoomRetryInterval(std::chrono::milliseconds interval)
{
    g_roomRetryIntervalMs.store(interval.count());
}

// --- worker ---------------------------------------------------------------

DeviceManagerWorkerPrivate::DeviceManagerWorkerPrivate(StorageProvider *store, std::shared_ptr<DeviceIndex> lookup,
                                                       std::shared_ptr<RegisteredSerials> registered,
                                                       DeviceManagerWorker *q)
    : QObject(q)
    , store(store)
    , awaitingRoom(new DevicesAwaitingRoom(
          [this](Device *device) {
              if (!takesItsSerial(device))
                  return;
              device->moveToThread(target);
              q_ptr->addDevice(device, false);
              answerWaiters(device);
          },
          this))
    , lookup(std::move(lookup))
    , registered(std::move(registered))
    , q_ptr(q)
{
}

DeviceManagerWorkerPrivate::~DeviceManagerWorkerPrivate()
{
    // Every device the registry holds goes with it, the cached ones still
    // loading too: each joins its worker thread as it is deleted, so none
    // runs on past the process's end. Unlike a lookup, this waits, also for
    // a device whose store is still opening.
    const QList<Device *> owned = devices + loaded + loading;
    devices.clear();
    loaded.clear();
    loading.clear();
    qDeleteAll(owned);
}

void DeviceManagerWorkerPrivate::post(QObject *context, const deviceCallback &callback, Device *device)
{
    if (!context || !callback)
        return;
    QMetaObject::invokeMethod(context, [callback, device] { callback(device); }, Qt::QueuedConnection);
}

void DeviceManagerWorkerPrivate::loadCache(const QVariant &value, const QVariant &serials, const QVariant &cloudIds,
                                           const QHash<QUuid, StoredTree> &judged)
{
    const auto readKept = [](const QVariant &json, QHash<QUuid, QString> *into) {
        const QJsonObject kept = QJsonDocument::fromJson(json.toByteArray()).object();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            const QUuid uuid(it.key());
            if (!uuid.isNull() && it.value().isString() && !it.value().toString().isEmpty())
                into->insert(uuid, it.value().toString());
        }
    };
    readKept(serials, &knownSerials);
    readKept(cloudIds, &knownCloudIds);
    const QJsonDocument document = QJsonDocument::fromJson(value.toByteArray());
    if (!document.isArray()) {
        // A registry that cannot be read names nothing for sure: its
        // devices are found again from their files, which stay.
        qCWarning(lcDeviceManager) << "The device registry cannot be read; its devices are found from their stores";
        rebuildRegistry(QStringLiteral("The device registry holds no list of devices that can be read"), true);
        return;
    }
    QList<QUuid> uuids;
    for (const QJsonValue &element : document.array()) {
        const QUuid uuid(element.toString());
        // The registry never writes a uuid twice; a damaged cache that does
        // must not give two devices on the same stores.
        if (uuid.isNull() || uuids.contains(uuid))
            continue;
        uuids << uuid;
    }
    DeviceStoreFolder::removeOrphans(uuids, judged);
    // A rebuild read each store already.
    const auto serialOfCached = [&](const QUuid &uuid) {
        return judged.contains(uuid) ? judged.value(uuid).serial : cachedSerialOf(uuid);
    };
    // Every device opens store files, sockets and wake-up pipes on its own
    // thread; a registry larger than the descriptors allow would end the
    // process at each start. The devices beyond what fits above the reserve
    // stay in the cache, with their files, for a start with more room.
    const long fit = DiscoveryAdmission::devicesThatFit(Platform::freeDescriptors());
    if (uuids.size() > fit) {
        left = uuids.mid(fit);
        uuids = uuids.first(fit);
        QStringList names;
        for (const QUuid &uuid : std::as_const(left))
            names << uuid.toString(QUuid::WithBraces);
        qCWarning(lcDeviceManager).noquote()
            << QStringLiteral("%1 of %2 cached devices are not loaded: the free file descriptors leave room for %3 "
                              "above the reserve of %4. They stay registered for a later start: %5")
                   .arg(left.size())
                   .arg(left.size() + uuids.size())
                   .arg(fit)
                   .arg(DiscoveryAdmission::DescriptorReserve)
                   .arg(names.join(QLatin1Char(' ')));
        // Nobody finds them meanwhile: no path may make a second device
        // for one of their serials (the next start would load both).
        for (const QUuid &uuid : std::as_const(left))
            hold(uuid, serialOfCached(uuid), RegisteredSerials::State::NoDescriptors);
    }
    if (uuids.isEmpty()) {
        qCDebug(lcDeviceManager).noquote() << QStringLiteral("Loaded %1 devices from cache").arg(0);
        finishLoad();
        return;
    }
    for (const QUuid &uuid : std::as_const(uuids)) {
        // Its serial is taken from here on, read before it opens its store.
        hold(uuid, serialOfCached(uuid), RegisteredSerials::State::Loading);
        // Held in the loading list from its creation on, so that the
        // registry's end stops and deletes it whatever state it is in. It
        // moves to the owner's thread once loaded: one whose store finds no
        // room is deleted on the thread it lives in.
        auto *device = new Device(uuid, QVariantMap());
        loading << device;
        pendingUuids << uuid;
        connect(device, &Device::initialized, this, [this, device] { deviceInitialized(device); },
                Qt::QueuedConnection);
        connect(device, &Device::initializationFailed, this, [this, device] { deviceFoundNoRoom(device); },
                Qt::QueuedConnection);
        device->start();
    }
    qCDebug(lcDeviceManager).noquote() << QStringLiteral("Loaded %1 devices from cache").arg(uuids.size());
    loadDeadline = new QTimer(this);
    loadDeadline->setSingleShot(true);
    connect(loadDeadline, &QTimer::timeout, this, &DeviceManagerWorkerPrivate::loadTimedOut);
    loadDeadline->start(DeviceManager::deviceInitTimeout());
}

void DeviceManagerWorkerPrivate::rebuildRegistry(const QString &why, bool keepUnnamed)
{
    const DeviceStoreFolder::Rebuilt rebuilt = DeviceStoreFolder::rebuild(why, keepUnnamed);
    if (rebuilt.uuids.isEmpty()) {
        // Without unnamed stores kept, only orphans: a first start, or one
        // killed before its first device was added. No device file belongs
        // to anyone.
        if (!keepUnnamed)
            DeviceStoreFolder::removeOrphans({}, rebuilt.judged);
        finishLoad();
        return;
    }
    QJsonArray uuids;
    QJsonObject serials;
    for (const QUuid &uuid : rebuilt.uuids) {
        const QString id = uuid.toString(QUuid::WithBraces);
        uuids.append(id);
        if (rebuilt.serials.contains(uuid))
            serials.insert(id, rebuilt.serials.value(uuid));
    }
    loadCache(QJsonDocument(uuids).toJson(QJsonDocument::Compact),
              QJsonDocument(serials).toJson(QJsonDocument::Compact), QVariant(), rebuilt.judged);
    // Written at once: the next start must not find an empty registry and
    // take the devices' files for orphans.
    q_ptr->store();
}

void DeviceManagerWorkerPrivate::deviceInitialized(Device *device)
{
    if (!loading.removeOne(device))
        return;
    pendingUuids.removeOne(device->uuid());
    if (loadFinished && !takesItsSerial(device))
        return;
    device->moveToThread(target);
    if (loadFinished) {
        qCInfo(lcDeviceManager).noquote()
            << QStringLiteral("Cached device %1 initialised late; added now").arg(device->uuid().toString());
        q_ptr->addDevice(device, false);
        answerWaiters(device);
        return;
    }
    loaded << device;
    if (loading.isEmpty())
        finishLoad();
}

bool DeviceManagerWorkerPrivate::takesItsSerial(Device *device)
{
    const QString serial = device->identity().serial;
    const QUuid uuid = device->uuid();
    if (serial.isEmpty() || registered->claim(uuid, serial))
        return true;
    const QUuid holder = registered->find(serial).uuid;
    registered->remove(uuid);
    // Joins its worker: its files are closed before they move.
    delete device;
    DeviceStoreFolder::sayAside(uuid, {StoredTree::Kind::Named, serial},
                                DeviceStoreFolder::setAside(uuid, QStringLiteral("unregistered")),
                                QStringLiteral("device %1 was registered for its serial while it waited for its "
                                               "store, and is kept")
                                    .arg(holder.toString(QUuid::WithBraces)));
    // The registry names it no more.
    q_ptr->store();
    return false;
}

void DeviceManagerWorkerPrivate::deviceFoundNoRoom(Device *device)
{
    if (!loading.removeOne(device))
        return;
    const QUuid uuid = device->uuid();
    pendingUuids.removeOne(uuid);
    delete device;
    // It answered: its load is done, and start-up need not wait for it.
    const QString known = registered->serialOf(uuid);
    awaitingRoom->add(uuid, known);
    const QString serial = awaitingRoom->serialOf(uuid);
    hold(uuid, serial.isEmpty() ? known : serial, RegisteredSerials::State::AwaitingRoom);
    if (!loadFinished && loading.isEmpty())
        finishLoad();
}

void DeviceManagerWorkerPrivate::loadTimedOut()
{
    for (Device *device : std::as_const(loading)) {
        hold(device->uuid(), registered->serialOf(device->uuid()), RegisteredSerials::State::Late);
        qCWarning(lcDeviceManager).noquote()
            << QStringLiteral("Cached device %1 did not initialise within %2 ms; start-up goes on without it")
                   .arg(device->uuid().toString())
                   .arg(DeviceManager::deviceInitTimeout().count());
    }
    finishLoad();
}

void DeviceManagerWorkerPrivate::finishLoad()
{
    if (loadFinished)
        return;
    loadFinished = true;
    delete loadDeadline;
    loadDeadline = nullptr;
    QList<Device *> result = loaded;
    loaded.clear();
    // One device per serial: a registry written while a serial could get two
    // devices may name both. The one whose tree was written last is kept.
    QHash<QString, Device *> bySerial;
    QList<Device *> surplus;
    for (Device *device : std::as_const(result)) {
        const QString serial = device->identity().serial;
        if (serial.isEmpty())
            continue;
        Device *&kept = bySerial[serial];
        if (!kept)
            kept = device;
        else if (DeviceStoreFolder::treeWritten(device->uuid()) > DeviceStoreFolder::treeWritten(kept->uuid()))
            surplus << std::exchange(kept, device);
        else
            surplus << device;
    }
    for (Device *device : std::as_const(surplus)) {
        result.removeOne(device);
        const QUuid uuid = device->uuid();
        const QString serial = device->identity().serial;
        const QUuid keeper = bySerial.value(serial)->uuid();
        registered->remove(uuid);
        // Those who asked for it get the one kept.
        for (Waiter &waiter : waiters) {
            if (waiter.uuid == uuid)
                waiter.uuid = keeper;
        }
        // Joins its worker: its files are closed before they move.
        delete device;
        DeviceStoreFolder::sayAside(uuid, {StoredTree::Kind::Named, serial},
                                    DeviceStoreFolder::setAside(uuid, QStringLiteral("unregistered")),
                                    QStringLiteral("device %1 has the same serial and is kept")
                                        .arg(keeper.toString(QUuid::WithBraces)));
    }
    bool unkept = !surplus.isEmpty();
    for (Device *device : std::as_const(result)) {
        q_ptr->addDevice(device, false);
        // Asked for while it loaded.
        answerWaiters(device);
        const QString serial = device->identity().serial;
        const QString cloudId = cloudIdOf(device);
        unkept |= (!serial.isEmpty() && knownSerials.value(device->uuid()) != serial)
            || knownCloudIds.value(device->uuid()) != cloudId;
    }
    // A registry from before it kept serials and cloud ids learns them now.
    if (unkept)
        q_ptr->store();
    Q_EMIT q_ptr->initialized();
}

void DeviceManagerWorkerPrivate::readAgainLater(int code)
{
    if (!StorageProvider::mayHeal(code)) {
        // Waiting would never read it: its devices are found again from
        // their stores, as for a registry that was lost, and none of their
        // files goes.
        qCCritical(lcDeviceManager).noquote()
            << QStringLiteral("The device registry cannot be read from its store %1: %2, which waiting does not "
                              "mend")
                   .arg(store->name(), StorageProvider::healingCause(code));
        rebuildRegistry(QStringLiteral("The device registry cannot be read"), true);
        return;
    }
    const auto retry = UnqliteStorage::fullRetryInterval();
    if (waitLines.admit("registry closed", lcDeviceManager()))
        qCWarning(lcDeviceManager).noquote()
            << QStringLiteral("The device registry cannot be read: %1 (the store %2's line says more). No device is "
                              "loaded and the start waits for it; asking again in %3 ms")
                   .arg(StorageProvider::healingCause(code), store->name())
                   .arg(retry.count());
    RoomWait::after(q_ptr, int(retry.count()), [this] { q_ptr->start(); });
}

void DeviceManagerWorkerPrivate::storeAgainLater(int code)
{
    if (!StorageProvider::mayHeal(code)) {
        // Written again with the next change of the list, not waited for.
        ++registryRefusals;
        if (waitLines.admit("registry refused", lcDeviceManager()))
            qCCritical(lcDeviceManager).noquote()
                << QStringLiteral("The device registry was not written: %1, which waiting does not mend; it is "
                                  "written again at its next change (%2 writes refused so far)")
                       .arg(StorageProvider::healingCause(code))
                       .arg(registryRefusals);
        return;
    }
    if (storeRetry)
        return;
    storeRetry = true;
    const auto retry = UnqliteStorage::fullRetryInterval();
    if (waitLines.admit("registry not written", lcDeviceManager()))
        qCWarning(lcDeviceManager).noquote()
            << QStringLiteral("The device registry was not written: %1; writing it again in %2 ms")
                   .arg(StorageProvider::healingCause(code))
                   .arg(retry.count());
    RoomWait::after(q_ptr, int(retry.count()), [this] {
        storeRetry = false;
        q_ptr->store();
    });
}

QString DeviceManagerWorkerPrivate::serialOf(const Device *device) const
{
    const QString serial = device->identity().serial;
    return serial.isEmpty() ? knownSerials.value(device->uuid()) : serial;
}

QString DeviceManagerWorkerPrivate::cloudIdOf(const Device *device) const
{
    const auto restore = cloudIdsToRestore.constFind(device->uuid());
    return restore != cloudIdsToRestore.cend() ? *restore : device->identity().cloudId;
}

RegisteredSerials::State DeviceManagerWorkerPrivate::loadedState(const Device *device)
{
    return device->identity().blank ? RegisteredSerials::State::Blank : RegisteredSerials::State::Loaded;
}

QString DeviceManagerWorkerPrivate::knownSerialOf(const QUuid &uuid) const
{
    const QString serial = knownSerials.value(uuid);
    return serial.isEmpty() ? registered->serialOf(uuid) : serial;
}

QString DeviceManagerWorkerPrivate::cachedSerialOf(const QUuid &uuid) const
{
    const QString serial = knownSerials.value(uuid);
    return serial.isEmpty() ? storedDeviceSerial(uuid) : serial;
}

void DeviceManagerWorkerPrivate::hold(const QUuid &uuid, const QString &serial, RegisteredSerials::State state)
{
    registered->set(uuid, serial, state);
    // A serial free again may get a device; its waiting frames ask again.
    if (state == RegisteredSerials::State::None)
        DiscoveryAdmission::instance().registrationsChanged();
}

void DeviceManagerWorkerPrivate::answerWaiters(Device *device)
{
    for (qsizetype i = 0; i < waiters.size();) {
        if (waiters.at(i).uuid != device->uuid()) {
            ++i;
            continue;
        }
        const Waiter waiter = waiters.takeAt(i);
        if (waiter.context && waiter.callback) {
            QMetaObject::invokeMethod(
                waiter.context,
                [callback = waiter.callback, device] { callback(device, RegisteredSerials::State::Loaded); },
                Qt::QueuedConnection);
        }
    }
}

void DeviceManagerWorkerPrivate::index(Device *device)
{
    lookup->add(device);
    // The snapshot changes on the device's thread; the index follows here,
    // and the registry keeps a new serial.
    connect(
        device, &Device::identityChanged, this,
        [this, device] {
            lookup->update(device);
            const Device::Identity identity = device->identity();
            if (lookup->byUuid(device->uuid()) == device) {
                const QString was = registered->serialOf(device->uuid());
                const QString now = serialOf(device);
                registered->set(device->uuid(), now, loadedState(device));
                // The serial it had may get a device now.
                if (now != was)
                    DiscoveryAdmission::instance().registrationsChanged();
            }
            // A tree given its cloud id again has its own from now on.
            if (!identity.cloudId.isEmpty())
                cloudIdsToRestore.remove(device->uuid());
            if ((!identity.serial.isEmpty() && knownSerials.value(device->uuid()) != identity.serial)
                || knownCloudIds.value(device->uuid()) != cloudIdOf(device))
                q_ptr->store();
        },
        Qt::QueuedConnection);
}

void DeviceManagerWorkerPrivate::unindex(Device *device)
{
    disconnect(device, &Device::identityChanged, this, nullptr);
    lookup->remove(device);
}

DeviceManagerWorker::DeviceManagerWorker(StorageProvider *store, std::shared_ptr<DeviceIndex> lookup,
                                         std::shared_ptr<RegisteredSerials> registered)
    : QObject(nullptr)
    , d(new DeviceManagerWorkerPrivate(store, std::move(lookup), std::move(registered), this))
{
}

DeviceManagerWorker::~DeviceManagerWorker()
{
    delete d;
    d = nullptr;
}

void DeviceManagerWorker::start()
{
    QObject *owner = thread() ? thread()->parent() : nullptr;
    d->target = owner ? owner->thread() : nullptr;
    if (!d->target) {
        qCWarning(lcDeviceManager) << "Cannot load devices because of threading error";
        return;
    }
    if (!d->store) {
        d->finishLoad();
        return;
    }
    // A registry that cannot be read (no room to open its file, no access,
    // a read-only disk) names devices that are unknown, not absent: loaded
    // as none, the first device added would take their place in it, and
    // discovery would make second devices for their serials. The start
    // waits for it. The serials and cloud ids kept beside the list are each
    // absent from a registry written before it kept them.
    const auto readCloudIds = [this](const QVariant &value, const QVariant &serials) {
        d->store->read(
            kCloudIdsKey, this,
            [this, value, serials](const QVariant &cloudIds) { d->loadCache(value, serials, cloudIds); },
            [this, value, serials](const int &code) {
                if (code == kNotFound)
                    d->loadCache(value, serials, QVariant());
                else
                    d->readAgainLater(code);
            },
            QVariant());
    };
    d->store->read(
        kCacheKey, this,
        [this, readCloudIds](const QVariant &value) {
            d->store->read(
                kSerialsKey, this, [readCloudIds, value](const QVariant &serials) { readCloudIds(value, serials); },
                [this, readCloudIds, value](const int &code) {
                    if (code == kNotFound)
                        readCloudIds(value, QVariant());
                    else
                        d->readAgainLater(code);
                },
                QVariant());
        },
        [this](const int &code) {
            if (code != kNotFound) {
                d->readAgainLater(code);
                return;
            }
            // A registry set aside as damaged names nothing, but its devices
            // are all still there: found again from their stores. So are
            // those of a registry that is missing or empty (a copy cut
            // short, a file lost).
            if (d->store->setAside()) {
                d->rebuildRegistry(QStringLiteral("The device registry was damaged and is set aside (the store's "
                                                  "line names the file)"),
                                   true);
                return;
            }
            // Device stores that name their serial belong to devices; those
            // that do not are what a start killed while it made a device
            // left, and go.
            d->rebuildRegistry(QStringLiteral("The device registry is missing or empty, but the folder holds stores "
                                              "of devices"),
                               false);
        },
        QVariant());
}

void DeviceManagerWorker::addDevice(Device *dev, bool store)
{
    if (!dev || d->devices.contains(dev))
        return;
    d->devices.append(dev);
    d->index(dev);
    const Device::Identity identity = dev->identity();
    // Its tree store was set aside: what the registry kept of it waits for
    // its tree.
    if (identity.blank && identity.cloudId.isEmpty() && !d->knownCloudIds.value(dev->uuid()).isEmpty())
        d->cloudIdsToRestore.insert(dev->uuid(), d->knownCloudIds.value(dev->uuid()));
    QString serial = d->serialOf(dev);
    // Claimed for it when it was added, before its tree named it.
    if (serial.isEmpty())
        serial = d->registered->serialOf(dev->uuid());
    d->registered->set(dev->uuid(), serial, DeviceManagerWorkerPrivate::loadedState(dev));
    if (store)
        this->store();
    // Announced before anybody who asked for it while its registration was
    // on its way gets it: an answer never gives a device its registry's
    // receivers have not been told of (both go queued to their threads, in
    // this order).
    Q_EMIT deviceAdded(dev);
    d->answerWaiters(dev);
}

void DeviceManagerWorker::addDevice(Device *dev)
{
    addDevice(dev, true);
}

void DeviceManagerWorker::removeDevice(Device *dev, bool store)
{
    if (d->devices.removeOne(dev))
        d->hold(dev->uuid(), d->serialOf(dev), RegisteredSerials::State::None);
    d->cloudIdsToRestore.remove(dev->uuid());
    d->unindex(dev);
    if (store)
        this->store();
    Q_EMIT deviceRemoved(dev);
}

void DeviceManagerWorker::removeDevice(Device *dev)
{
    removeDevice(dev, true);
}

void DeviceManagerWorker::store()
{
    if (!d->store)
        return;
    QJsonArray uuids;
    QHash<QUuid, QString> serials;
    QHash<QUuid, QString> cloudIds;
    const auto keep = [&](const QUuid &uuid, const QString &serial, const QString &cloudId) {
        uuids.append(uuid.toString(QUuid::WithBraces));
        if (!serial.isEmpty())
            serials.insert(uuid, serial);
        if (!cloudId.isEmpty())
            cloudIds.insert(uuid, cloudId);
    };
    for (const Device *device : std::as_const(d->devices))
        keep(device->uuid(), d->serialOf(device), d->cloudIdOf(device));
    // Cached devices still initialising, and those left unloaded, stay in
    // the cache for the next start.
    for (const QUuid &uuid : std::as_const(d->pendingUuids))
        keep(uuid, d->knownSerialOf(uuid), d->knownCloudIds.value(uuid));
    for (const QUuid &uuid : std::as_const(d->left))
        keep(uuid, d->knownSerialOf(uuid), d->knownCloudIds.value(uuid));
    for (const QUuid &uuid : d->awaitingRoom->uuids()) {
        const QString serial = d->awaitingRoom->serialOf(uuid);
        keep(uuid, serial.isEmpty() ? d->knownSerialOf(uuid) : serial, d->knownCloudIds.value(uuid));
    }
    d->knownSerials = serials;
    d->knownCloudIds = cloudIds;
    const auto toJson = [](const QHash<QUuid, QString> &kept) {
        QJsonObject object;
        for (auto it = kept.cbegin(); it != kept.cend(); ++it)
            object.insert(it.key().toString(QUuid::WithBraces), it.value());
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    };
    // Lost, the registry would forget the device (and the next start remove
    // its files): written again, the list as it is then.
    const auto again = [this](const int &code) { d->storeAgainLater(code); };
    d->store->write(kCacheKey, QJsonDocument(uuids).toJson(QJsonDocument::Compact), this, again);
    d->store->write(kSerialsKey, toJson(serials), this, again);
    d->store->write(kCloudIdsKey, toJson(cloudIds), this, again);
}

void DeviceManagerWorker::getBySn(QString sn, QObject *context, deviceCallback callBack)
{
    Device *device = d->lookup->bySerial(sn);
    if (!device) {
        // A loaded device whose tree does not name its serial (yet).
        const RegisteredSerials::Registration registration = d->registered->find(sn);
        if (RegisteredSerials::isLoaded(registration.state))
            device = d->lookup->byUuid(registration.uuid);
    }
    DeviceManagerWorkerPrivate::post(context, callBack, device);
}

void DeviceManagerWorker::getLoadedBySn(QString sn, QObject *context, registeredDeviceCallback callBack)
{
    if (!context || !callBack)
        return;
    const auto answer = [&](Device *device, RegisteredSerials::State state) {
        QMetaObject::invokeMethod(context, [callBack, device, state] { callBack(device, state); },
                                  Qt::QueuedConnection);
    };
    const RegisteredSerials::Registration registration = d->registered->find(sn);
    switch (registration.state) {
    case RegisteredSerials::State::None:
        return answer(nullptr, registration.state);
    case RegisteredSerials::State::Loaded:
    case RegisteredSerials::State::Blank:
        return answer(d->lookup->byUuid(registration.uuid), registration.state);
    case RegisteredSerials::State::NoDescriptors:
        // Nothing loads it before the next start: the caller makes none.
        return answer(nullptr, registration.state);
    case RegisteredSerials::State::Loading:
    case RegisteredSerials::State::Late:
    case RegisteredSerials::State::AwaitingRoom:
    case RegisteredSerials::State::Adding:
        break;
    }
    qCInfo(lcDeviceManager).noquote()
        << QStringLiteral("The device of serial %1 is registered and not loaded yet (%2); it is answered once it "
                          "loads")
               .arg(Logger::quoted(sn), RegisteredSerials::describe(registration.state));
    // Asked by the program itself, not from outside: no cap needed.
    d->waiters.append({registration.uuid, context, std::move(callBack)});
}

void DeviceManagerWorker::getByCloudId(QString cloudId, QObject *context, deviceCallback callBack)
{
    DeviceManagerWorkerPrivate::post(context, callBack, d->lookup->byCloudId(cloudId));
}

void DeviceManagerWorker::getByUuid(QUuid uuid, QObject *context, deviceCallback callBack)
{
    DeviceManagerWorkerPrivate::post(context, callBack, d->lookup->byUuid(uuid));
}

void DeviceManagerWorker::keptCloudId(QUuid uuid, QObject *context, std::function<void(const QString &)> callBack)
{
    if (!context || !callBack)
        return;
    const QString cloudId = d->cloudIdsToRestore.value(uuid);
    QMetaObject::invokeMethod(context, [callBack, cloudId] { callBack(cloudId); }, Qt::QueuedConnection);
}

void DeviceManagerWorker::forEachDevices(QObject *context, deviceCallback callBack)
{
    for (Device *device : std::as_const(d->devices))
        DeviceManagerWorkerPrivate::post(context, callBack, device);
}

void DeviceManagerWorker::devicesCount(QObject *context, deviceCountCallback callBack)
{
    if (!context || !callBack)
        return;
    // The devices not loaded (still loading, left unloaded, waiting for
    // their stores) are registered too, and count against the cap of
    // discovered devices.
    const int count = int(d->devices.size() + d->loading.size() + d->loaded.size() + d->left.size()
                          + d->awaitingRoom->size());
    QMetaObject::invokeMethod(context, [callBack, count] { callBack(count); }, Qt::QueuedConnection);
}
