#pragma once

#include "pavexinformation.h"

#include <QVariantMap>

#include <functional>

class AbstractDevice;

// The value tree of one Pavex item: id is the item's path with levels joined
// by "_", key its last level.
QVariantMap pavexValuePatch(const QString &id, const QString &key, const QVariant &value);

// The meta tree of every item a Pavex device carries, the root carrying the
// device's uuid; empty for a null device.
QVariantMap pavexDeviceMeta(AbstractDevice *device, PavexInformation information);

// Writes what a record tells into the device's value tree (identity, Pavex
// address, discovery stamp and syslog target). done runs on the device's
// thread once the values are written; nothing happens for a null device.
void writePavexInformation(AbstractDevice *device, PavexInformation information, std::function<void()> done);
