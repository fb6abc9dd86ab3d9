/*
 * Converts section modification times between the cloud's key names, the object's fields and a
 * configuration patch. One table ties each section name and cloud key to its field; the
 * constructor, both map builders and the comparison loop over it, so a new row reaches them all,
 * while zero() spells out its own keys. A field at -1 stays out of both maps, whereas 0 counts as
 * a known time.
 */
#include "devicedatamodset.h"

#include "mappinghelper.h"

namespace {

const int registeredModSet = [] {
    qRegisterMetaType<DeviceDataModSet>("DeviceDataModSet");
    return 0;
}();

struct Section
{
    const char *name;
    const char *key;
    qint64 DeviceDataModSet::*field;
};

// The order in which the section patch is built.
const Section sections[] = {
    {"settings", "ts_settings_mod", &DeviceDataModSet::settings},
    {"info", "ts_info_mod", &DeviceDataModSet::info},
    {"messages", "ts_messages_mod", &DeviceDataModSet::messages},
    {"properties", "ts_properties_mod", &DeviceDataModSet::properties},
    {"maintenance", "ts_maintenance_mod", &DeviceDataModSet::maintenance},
    {"dashboard", "ts_dashboard_mod", &DeviceDataModSet::dashboard},
    {"reports", "ts_reports_mod", &DeviceDataModSet::reports},
};

} // namespace

DeviceDataModSet::DeviceDataModSet(const QVariantMap &map)
{
    for (const Section &section : sections) {
        const auto it = map.constFind(QLatin1String(section.key));
        // A missing key leaves the field at -1, but a value that is no number becomes 0, because
        // toULongLong() returns 0 when it cannot convert.
        if (it != map.constEnd())
            this->*section.field = static_cast<qint64>(it->toULongLong());
    }
}

DeviceDataModSet DeviceDataModSet::zero()
{
    return DeviceDataModSet({{"ts_settings_mod", 0},
                             {"ts_info_mod", 0},
                             {"ts_messages_mod", 0},
                             {"ts_properties_mod", 0},
                             {"ts_maintenance_mod", 0},
                             {"ts_dashboard_mod", 0}});
}

QVariantMap DeviceDataModSet::toSectionMap() const
{
    QVariantMap patch;
    for (const Section &section : sections) {
        const qint64 time = this->*section.field;
        if (time == -1)
            continue;
        // With settings at 5 this sets deviceData.children.settings.config.updateTime to 5; each
        // call gets the patch built so far, so the sections add up.
        patch = MappingHelper::setValue(
            patch, QStringLiteral("deviceData.children.%1.config.updateTime").arg(QLatin1String(section.name)),
            QVariant::fromValue<qint64>(time));
    }
    return patch;
}

QVariantMap DeviceDataModSet::toMap() const
{
    QVariantMap map;
    for (const Section &section : sections) {
        if (this->*section.field != -1)
            map.insert(QLatin1String(section.key), QVariant::fromValue<qint64>(this->*section.field));
    }
    return map;
}

bool DeviceDataModSet::operator==(const DeviceDataModSet &other) const
{
    for (const Section &section : sections) {
        if (this->*section.field != other.*section.field)
            return false;
    }
    return true;
}
