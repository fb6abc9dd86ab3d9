#pragma once

#include "device.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

// Makes one new device: a fresh uuid, its worker started, the default meta
// tree with the identity items and the identity values stored, then
// created(). A creator serves one device; the receiver of created() takes
// the device over and deletes the creator.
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

Q_SIGNALS:
    void created(Device *device, QString sn);
};

// The meta tree every device starts with; built anew on every call.
QVariantMap defaultDeviceMetaTree();
