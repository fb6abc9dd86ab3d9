#pragma once

#include "networkhelper.h"

#include <QDateTime>
#include <QVariantMap>

#include <functional>

class Device;

// Writes the trees of the connector's own virtual device: its identity, the
// computer's network address and the time of the last repeated Pavex answer.
class ZvxconParameterWriter
{
public:
    // Meta tree of a new own device, then its values, then done.
    static void initDevice(Device *device, std::function<void()> done);
    // Identity values, then an empty configuration tree, then done.
    static void updateDeviceInformation(Device *device, std::function<void()> done);
    // A device on the segment can repeat its answer at every datagram: the
    // time is written at most once per interval and device, the first
    // within it; one earlier than the last written (the clock went back)
    // goes through.
    static constexpr qint64 MultipleLegaciesWriteIntervalSecs = 60;
    static void updateMultipleLegaciesDetectedTimestamp(Device *device, QDateTime timestamp);

    // The interface filter that a value tree of "settings.pavex.interfaces"
    // asks for: each child's name mapped to its value as a boolean.
    static StringFilter interfaceFilter(const QVariantMap &interfacesTree);

    // Meta tree written by initDevice(); exposed for tests.
    static QVariantMap ownDeviceMetaTree(const QString &uuidWithBraces);
    // Value tree written by updateDeviceInformation(); exposed for tests.
    static QVariantMap ownDeviceValueTree();
};
