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

    // origin says how the device was found; it only goes into the object name.
    void createDevice(const Serial &serial, const Ref &ref, const Name &name, const QString &origin);
    // A device from what Pavex discovery reported: the Pavex items in its
    // meta tree, the record's values in its value tree. Defined by the Pavex
    // library (zvx_connectors_pavex), which owns the record and its items;
    // callers link that library.
    void createDeviceFromPavexInfo(const PavexInformation &info);

Q_SIGNALS:
    // device is null when it could not be made (a store of it could not
    // open): nothing of it is left, and it may be asked for again.
    void created(Device *device, QString sn);

private:
    // Writes the device's values; runs done once they are stored.
    using ValueWriter = std::function<void(Device *device, std::function<void()> done)>;

    // A new device with a fresh uuid, named "Device {uuid}, name, origin".
    static Device *newDevice(const QString &name, const QString &origin);
    // Starts the device; once it is initialised stores meta, then the values,
    // then announces it with created(device, sn).
    void setUp(Device *device, const QVariantMap &meta, ValueWriter writeValues, const QString &sn);
};

// The meta tree every device starts with; built anew on every call.
QVariantMap defaultDeviceMetaTree();
