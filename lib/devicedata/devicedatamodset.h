#pragma once

#include <QMetaType>
#include <QVariantMap>

// Modification times (ms since the epoch, -1 = unknown) the cloud reported
// for the seven sections of a device.
class DeviceDataModSet
{
public:
    DeviceDataModSet(const QVariantMap &map = {});

    // Every section but the reports at 0, so that the next read sends them again.
    static DeviceDataModSet zero();

    // The configuration tree patch that stores the known times as the
    // sections' "updateTime".
    QVariantMap toSectionMap() const;
    // The map form with the cloud's key names; unknown times are left out.
    QVariantMap toMap() const;

    bool operator==(const DeviceDataModSet &other) const;
    bool operator!=(const DeviceDataModSet &other) const { return !(*this == other); }

    qint64 settings = -1;
    qint64 messages = -1;
    qint64 info = -1;
    qint64 properties = -1;
    qint64 maintenance = -1;
    qint64 dashboard = -1;
    qint64 reports = -1;
};

Q_DECLARE_METATYPE(DeviceDataModSet)
