/*
 * Registers the parameter and property items and gives them a switchable value history. Both base
 * items pass writes to ValueHistory::record() and timed reads to ValueHistory::since(), and these
 * two share one gate, historyEnabled(), before they touch the node's volatile store. The history
 * is filed under the node's id branch, so writing and reading must build that key alike. The five
 * items derived from ParameterDeviceData differ here only in the content type they hand up.
 */
#include "parameterdevicedata.h"
#include "parameterdevicedata_p.h"

ZVX_REGISTER_DEVICE_DATA_ITEM(ParameterDeviceData)
ZVX_REGISTER_DEVICE_DATA_ITEM(NumberDeviceData)
ZVX_REGISTER_DEVICE_DATA_ITEM(OptionDeviceData)
ZVX_REGISTER_DEVICE_DATA_ITEM(ValueDeviceData)
ZVX_REGISTER_DEVICE_DATA_ITEM(GroupDeviceData)
ZVX_REGISTER_DEVICE_DATA_ITEM(GroupToggleDeviceData)
ZVX_REGISTER_DEVICE_DATA_ITEM(PropertyDeviceData)

namespace {

// The gate is read anew on every call: the configuration may switch "cache"
// on or off at any time.
bool historyEnabled(const DeviceData *node)
{
    // Must stay part of the gate: record() and since() use the store pointer with no null check of
    // their own.
    if (!ValueHistory::store(node))
        return false;
    const QVariant config = node->branch(DeviceData::BranchConfig, QDateTime());
    if (!config.canConvert<QVariantMap>())
        return false;
    const QVariantMap configMap = config.toMap();
    const auto cache = configMap.constFind(QStringLiteral("cache"));
    // A missing entry counts as off. Text follows QVariant's rule: "false", "0" and empty text are
    // off, while other text, even "no", is on.
    if (cache == configMap.constEnd() || !cache->canConvert<bool>() || !cache->toBool())
        return false;
    // The id is the key the values are stored under, so a node without one keeps no history.
    return !node->branch(DeviceData::BranchId, QDateTime()).toString().isEmpty();
}

} // namespace

namespace ValueHistory {

StorageProvider *store(const DeviceData *node)
{
    return node->storages().value(Types::Volatile, nullptr);
}

void record(const DeviceData *node, const QVariant &value)
{
    if (!historyEnabled(node))
        return;
    store(node)->write(node->branch(DeviceData::BranchId, QDateTime()).toString(), value, nullptr, {});
}

QVariant since(const DeviceData *node, const QDateTime &at)
{
    // With the gate closed the caller gets an invalid QVariant, not the current value.
    if (!historyEnabled(node))
        return {};
    return store(node)->readSync(node->branch(DeviceData::BranchId, QDateTime()).toString(), {},
                                 QVariant(at));
}

} // namespace ValueHistory

ParameterDeviceData::ParameterDeviceData(const QVariantMap &meta, DeviceData *parent, StoragesList storages,
                                         const QString &contentType)
    : DeviceData(meta, parent, storages, contentType)
    , pd(new ParameterDeviceDataPrivate(this))
{
}

ParameterDeviceData::~ParameterDeviceData() = default;

QVariant ParameterDeviceData::readValue(const QDateTime &at) const
{
    return ValueHistory::since(this, at);
}

// Does not call the base class's writeValue(); with the gate closed, this does nothing and reports
// nothing.
void ParameterDeviceData::writeValue(const QVariant &value)
{
    ValueHistory::record(this, value);
}

NumberDeviceData::NumberDeviceData(const QVariantMap &meta, DeviceData *parent, StoragesList storages)
    : ParameterDeviceData(meta, parent, storages, QStringLiteral("NumberDeviceData"))
{
}

OptionDeviceData::OptionDeviceData(const QVariantMap &meta, DeviceData *parent, StoragesList storages)
    : ParameterDeviceData(meta, parent, storages, QStringLiteral("OptionDeviceData"))
{
}

ValueDeviceData::ValueDeviceData(const QVariantMap &meta, DeviceData *parent, StoragesList storages)
    : ParameterDeviceData(meta, parent, storages, QStringLiteral("ValueDeviceData"))
{
}

GroupDeviceData::GroupDeviceData(const QVariantMap &meta, DeviceData *parent, StoragesList storages)
    : ParameterDeviceData(meta, parent, storages, QStringLiteral("GroupDeviceData"))
{
}

GroupToggleDeviceData::GroupToggleDeviceData(const QVariantMap &meta, DeviceData *parent, StoragesList storages)
    : ParameterDeviceData(meta, parent, storages, QStringLiteral("GroupToggleDeviceData"))
{
}

// Derives from DeviceData directly, not from ParameterDeviceData, hence its own pair of overrides
// below; a change to one pair's history handling is needed in the other too.
PropertyDeviceData::PropertyDeviceData(const QVariantMap &meta, DeviceData *parent, StoragesList storages)
    : DeviceData(meta, parent, storages, QStringLiteral("PropertyDeviceData"))
    , pd(new PropertyDeviceDataPrivate(this))
{
}

PropertyDeviceData::~PropertyDeviceData() = default;

QVariant PropertyDeviceData::readValue(const QDateTime &at) const
{
    return ValueHistory::since(this, at);
}

void PropertyDeviceData::writeValue(const QVariant &value)
{
    ValueHistory::record(this, value);
}
