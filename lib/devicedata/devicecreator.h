#pragma once

#include "device.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class PavexInformation;

// Makes one new device: a fresh uuid, its worker started, the default meta
// tree with the identity items and the identity values stored, then
// created(). A creator serves one device; the receiver of created() takes
// the device over (it has no parent then) and deletes the creator. A creator
// deleted before created() deletes its unfinished device.
//
// A serial whose registered device has a blank tree (its tree store was set
// aside as damaged, or its file lost) gets no new device: that device is
// given the trees a new one would get, under its own uuid, and is announced
// by created() as well. It stays the registry's: the receiver finds it
// registered (DeviceManager::deviceByUuid()) and takes nothing over.
class DeviceCreator : public QObject
{
    Q_OBJECT
public:
    // The three identity texts, as distinct types so that they cannot be
    // passed in the wrong order.
    struct Serial
    {
        explicit Serial(const QString &text) : value(text) { }
        QString value;
    };
    struct Ref
    {
        explicit Ref(const QString &text) : value(text) { }
        QString value;
    };
    struct Name
    {
        explicit Name(const QString &text) : value(text) { }
        QString value;
    };

    explicit DeviceCreator(QObject *parent = nullptr);

    // The registered device of a serial when its tree is blank, else null.
    // The registry sets it while it runs and takes it back, by the same
    // owner, when it ends; asked on the creator's thread, where the
    // registry's devices live.
    using BlankDevices = std::function<Device *(const QString &serial)>;
    static void setBlankDevices(const void *owner, BlankDevices lookup);
    static void unsetBlankDevices(const void *owner);

    // origin says how the device was found; it only goes into the object name.
    void createDevice(const Serial &serial, const Ref &ref, const Name &name, const QString &origin);
    // A device from what Pavex discovery reported: the Pavex items in its
    // meta tree, the record's values in its value tree. Defined by the Pavex
    // library (zvx_connectors_pavex), which owns the record and its items;
    // callers link that library.
    void createDeviceFromPavexInfo(const PavexInformation &info);

Q_SIGNALS:
    // device is null when it could not be made (a store of it could not
    // open): nothing of it is left, and it may be asked for again. A
    // registered device given its tree is announced here too.
    void created(Device *device, QString sn);

private:
    // Writes the device's values; runs done once they are stored.
    using ValueWriter = std::function<void(Device *device, std::function<void()> done)>;

    // A new device with a fresh uuid, named "Device {uuid}, name, origin".
    static Device *newDevice(const QString &name, const QString &origin);
    // The serial's registered device with a blank tree; null when it has
    // none, or when it is not blank.
    static Device *blankDevice(const QString &serial);
    // Starts the device; once it is initialised stores meta, then the values,
    // then announces it with created(device, sn).
    void setUp(Device *device, const QVariantMap &meta, ValueWriter writeValues, const QString &sn);
    // The same for a registered device with a blank tree, which runs: meta,
    // values, then created(device, sn); created(nullptr, sn) when the
    // device went meanwhile.
    void fill(Device *device, const QVariantMap &meta, ValueWriter writeValues, const QString &sn);
};

// The meta tree every device starts with; built anew on every call.
QVariantMap defaultDeviceMetaTree();
