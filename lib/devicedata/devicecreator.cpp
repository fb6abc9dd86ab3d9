/*
 * Makes the device for a serial and writes its first trees, or refills a registered device whose
 * tree is blank. createDevice() asks a process-wide lookup for such a device; fill() writes into
 * it, while setUp() starts a new one and waits for its store to open. Both write the meta tree
 * before the values, each step begun by the callback of the one before, and then emit created(),
 * with a null device on failure. The creator has to live until that signal, since it owns a new
 * device up to then.
 */
#include "devicecreator.h"

#include "devicedatahelper.h"
#include "logburst.h"
#include "logger.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <QUuid>

Q_LOGGING_CATEGORY(lcDeviceCreator, "zvx.device.creator")

namespace {

// Every new serial an outsider names makes a creator; on a full disk each
// of them fails alike.
SharedLogBurst failureLines;

const QStringList kGroupTypes{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")};
const QStringList kValueTypes{QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")};

// The parts between underscores are the nodes on the way down: info_sn is the node sn below info,
// and each part has its own entry in identityTypes().
const QStringList kIdentityEntries{QStringLiteral("info_ref"), QStringLiteral("info_sn"), QStringLiteral("info_name")};

// Used for the meta and the value patch alike, so that both trees describe the same nodes with the
// same types.
QVariantMap identityTypes()
{
    return {{QStringLiteral("info"), kGroupTypes},
            {QStringLiteral("ref"), kValueTypes},
            {QStringLiteral("sn"), kValueTypes},
            {QStringLiteral("name"), kValueTypes}};
}

// Puts the uuid, in braces, into the id of the root node. For a refilled device this is the uuid
// it is already registered under.
QVariantMap identityMetaPatch(const QUuid &uuid)
{
    const QVariantMap values{
        {QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("id"), uuid.toString(QUuid::WithBraces)}}}};
    return DeviceDataHelper::createTree(QStringLiteral("meta"), kIdentityEntries, identityTypes(), values);
}

QVariantMap identityValuePatch(const QString &serial, const QString &ref, const QString &name)
{
    // A node's text sits under its own "value" key: the serial "A12" becomes {sn: {value: "A12"}}.
    const auto valueOf = [](const QString &text) { return QVariantMap{{QStringLiteral("value"), text}}; };
    const QVariantMap values{{QStringLiteral("ref"), valueOf(ref)},
                             {QStringLiteral("sn"), valueOf(serial)},
                             {QStringLiteral("name"), valueOf(name)}};
    return DeviceDataHelper::createTree(QStringLiteral("value"), kIdentityEntries, identityTypes(), values);
}

const int kDeviceTypeId = qRegisterMetaType<Device *>("Device*");

// Shared by the whole process. The owner is only compared, never used as an object, so any address
// that tells registrants apart will do.
struct BlankDeviceLookup
{
    QMutex mutex;
    const void *owner = nullptr;
    DeviceCreator::BlankDevices lookup;
};

BlankDeviceLookup &blankDevices()
{
    // Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
    // static objects are set up.
    static BlankDeviceLookup instance;
    return instance;
}

} // namespace

// The nodes a new device starts with. No values are passed, so just the structure is described;
// ref, sn and name below info come from identityMetaPatch(), which createDevice() merges in.
QVariantMap defaultDeviceMetaTree()
{
    const QStringList entries{QStringLiteral("settings"),
                              QStringLiteral("info"),
                              QStringLiteral("messages"),
                              QStringLiteral("properties"),
                              QStringLiteral("maintenance"),
                              QStringLiteral("dashboard"),
                              QStringLiteral("dashboard_connector_lastDiscovery"),
                              QStringLiteral("dashboard_connector_discoveredBy")};
    QVariantMap types;
    for (const char *group : {"settings", "info", "properties", "maintenance", "dashboard", "connector"})
        types.insert(QString::fromLatin1(group), kGroupTypes);
    types.insert(QStringLiteral("messages"), QStringList{QStringLiteral("DeviceData"), QStringLiteral("MessageDeviceData")});
    types.insert(QStringLiteral("lastDiscovery"), kValueTypes);
    types.insert(QStringLiteral("discoveredBy"), kValueTypes);
    return DeviceDataHelper::createTree(QStringLiteral("meta"), entries, types, {});
}

DeviceCreator::DeviceCreator(QObject *parent)
    : QObject(parent)
{
    Q_UNUSED(kDeviceTypeId)
}

// The latest registration wins and replaces the lookup before it.
void DeviceCreator::setBlankDevices(const void *owner, BlankDevices lookup)
{
    BlankDeviceLookup &registry = blankDevices();
    QMutexLocker lock(&registry.mutex);
    registry.owner = owner;
    registry.lookup = std::move(lookup);
}

void DeviceCreator::unsetBlankDevices(const void *owner)
{
    BlankDeviceLookup &registry = blankDevices();
    QMutexLocker lock(&registry.mutex);
    // An owner that was replaced must not remove its successor: after A sets, B sets and A unsets,
    // the lookup of B stays.
    if (registry.owner != owner)
        return;
    registry.owner = nullptr;
    registry.lookup = {};
}

Device *DeviceCreator::blankDevice(const QString &serial)
{
    BlankDeviceLookup &registry = blankDevices();
    QMutexLocker lock(&registry.mutex);
    // The lookup runs with the mutex held, so once unsetBlankDevices() has returned, the removed
    // lookup is no longer running. It must not set or unset a lookup itself, as that would
    // deadlock.
    Device *device = registry.lookup ? registry.lookup(serial) : nullptr;
    return device && device->identity().blank ? device : nullptr;
}

Device *DeviceCreator::newDevice(const QString &name, const QString &origin)
{
    const QUuid uuid = QUuid::createUuid();
    // Begins with an empty meta tree; setUp() writes the real one once the store is open.
    auto *device = new Device(uuid, QVariantMap());
    // The name comes from the device, and the object's name goes into log lines.
    device->setObjectName(
        QStringLiteral("Device %1, %2, %3").arg(uuid.toString(QUuid::WithBraces), Logger::quoted(name), origin));
    return device;
}

void DeviceCreator::setUp(Device *device, const QVariantMap &meta, ValueWriter writeValues, const QString &sn)
{
    // Every attempt, also those whose info lines the askers bound.
    qCDebug(lcDeviceCreator).noquote() << QStringLiteral("Making a device for serial %1").arg(Logger::quoted(sn));
    // Until it is handed over the device is the creator's: a creator deleted
    // before created() takes its device (and the device's thread) with it.
    device->setParent(this);
    // Queued, so the steps begin in the creator's thread: store open, meta tree written, values
    // written, device handed over.
    connect(
        device, &Device::initialized, this,
        [this, device, meta, writeValues, sn] {
            device->setMetaTree(meta, this, [this, device, writeValues, sn] {
                // The values answer on the device's side: the creator may be
                // gone by then.
                writeValues(device, [self = QPointer<DeviceCreator>(this), device, sn] {
                    if (!self)
                        return;
                    // Released before the signal, because a slot may delete the creator, which
                    // would otherwise take the device with it.
                    device->setParent(nullptr);
                    Q_EMIT self->created(device, sn);
                });
            });
        },
        Qt::QueuedConnection);
    // Not handed over half-made: the asker tries again later.
    connect(
        device, &Device::initializationFailed, this,
        [this, device, sn] {
            if (failureLines.admit("not made", lcDeviceCreator()))
                qCWarning(lcDeviceCreator).noquote()
                    << QStringLiteral("No device was made for serial %1: the disk has no room for its store, or "
                                      "the store may not be opened (the store's line says why); it is made when "
                                      "asked again")
                           .arg(Logger::quoted(sn));
            // Deleting the device waits for its worker thread to end, so it must not happen in
            // that thread; the queued connection brings it to the creator's.
            delete device;
            Q_EMIT created(nullptr, sn);
        },
        Qt::QueuedConnection);
    // Comes last, so that both connections exist before the store can report success or failure.
    device->start();
}

void DeviceCreator::fill(Device *device, const QVariantMap &meta, ValueWriter writeValues, const QString &sn)
{
    // At most once per registered device and start: a filled tree is not
    // blank any more.
    qCInfo(lcDeviceCreator).noquote()
        << QStringLiteral("Serial %1 has a registered device, %2, whose tree is empty (its tree store was set aside "
                          "as damaged, or its file is gone): it is given the trees a new device gets, and keeps its "
                          "uuid, registration and table")
               .arg(Logger::quoted(sn), device->uuid().toString(QUuid::WithBraces));
    // The device has another owner and may go between two steps, so it is held by a guarded
    // pointer and its parent is left alone.
    const QPointer<Device> guarded(device);
    // A device counts as blank only after its worker has reported so; it is therefore already
    // started and can be written to at once.
    device->setMetaTree(meta, this, [this, guarded, writeValues, sn] {
        if (!guarded) {
            Q_EMIT created(nullptr, sn);
            return;
        }
        writeValues(guarded, [self = QPointer<DeviceCreator>(this), guarded, sn] {
            // If the device went during the value write, data() gives null and the asker gets the
            // same answer as for a failure.
            if (self)
                Q_EMIT self->created(guarded.data(), sn);
        });
    });
}

void DeviceCreator::createDevice(const Serial &serial, const Ref &ref, const Name &name, const QString &origin)
{
    // A blank registered device is preferred to a new one. Its uuid then goes into the meta tree
    // below.
    Device *registered = blankDevice(serial.value);
    Device *device = registered ? registered : newDevice(name.value, origin);
    const QVariantMap meta = DeviceDataHelper::mergeMaps(defaultDeviceMetaTree(), identityMetaPatch(device->uuid()));
    const QVariantMap values = identityValuePatch(serial.value, ref.value, name.value);
    // Holds its own copy of the values, because it runs after createDevice() has returned. The
    // device written to is also the context of the write.
    const ValueWriter writeValues = [values](Device *target, std::function<void()> done) {
        target->setValueTree(values, target, std::move(done));
    };
    if (registered)
        fill(device, meta, writeValues, serial.value);
    else
        setUp(device, meta, writeValues, serial.value);
}
