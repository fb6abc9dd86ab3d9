#include "nodecap.h"

#include "devicedata.h"
#include "devicedatahelper.h"
#include "devicedatakeys.h"

namespace {

// The nodes a meta entry would make: itself and every entry below it.
int entryNodes(const QVariantMap &entry)
{
    int count = 1;
    const QVariant children = entry.value(DeviceDataKeys::Children);
    if (!DeviceDataHelper::isMap(children))
        return count;
    const QVariantMap entries = children.toMap();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (DeviceDataHelper::isMap(it.value()))
            count += entryNodes(it.value().toMap());
    }
    return count;
}

// nodeMap without the entries below node that would be new and find no room.
// An entry of another type than its node makes a new node too.
QVariantMap capChildren(const DeviceData *node, const QVariantMap &nodeMap, int *room, int *refused)
{
    const QVariant children = nodeMap.value(DeviceDataKeys::Children);
    if (!DeviceDataHelper::isMap(children))
        return nodeMap;
    QVariantMap kept;
    const QVariantMap entries = children.toMap();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!DeviceDataHelper::isMap(it.value()) || !NodeCap::isTypedEntry(it.value().toMap())) {
            // A meta entry without type is not applied at all.
            kept.insert(it.key(), it.value());
            continue;
        }
        const QVariantMap entry = it.value().toMap();
        // By name alone: a name may hold dots, which child() reads as a path.
        DeviceData *existing = node ? node->childNamed(it.key()) : nullptr;
        if (existing && entry.value(DeviceDataKeys::Type).toString() == existing->typeName()) {
            kept.insert(it.key(), capChildren(existing, entry, room, refused));
            continue;
        }
        const int nodes = entryNodes(entry);
        if (nodes > *room) {
            *refused += nodes;
            continue;
        }
        *room -= nodes;
        kept.insert(it.key(), entry);
    }
    QVariantMap result = nodeMap;
    result.insert(DeviceDataKeys::Children, kept);
    return result;
}

} // namespace

bool NodeCap::isTypedEntry(const QVariantMap &entry)
{
    const QVariant type = entry.value(DeviceDataKeys::Type);
    return type.isValid() && !type.isNull() && type.canConvert<QString>();
}

int NodeCap::count(const DeviceData *node)
{
    int nodes = 1;
    for (const DeviceData *child : node->childNodes())
        nodes += count(child);
    return nodes;
}

QVariantMap NodeCap::within(const DeviceData *root, const QVariantMap &meta, int *room, int *refused)
{
    QVariantMap result = meta;
    const QString rootName = root ? root->name() : QString();
    for (auto it = meta.cbegin(); it != meta.cend(); ++it) {
        if (!DeviceDataHelper::isMap(it.value()))
            continue;
        if (!rootName.isEmpty() && it.key() != rootName)
            continue; // not applied
        result.insert(it.key(), capChildren(rootName.isEmpty() ? nullptr : root, it.value().toMap(), room, refused));
        if (rootName.isEmpty())
            break; // the first names a root not yet named
    }
    return result;
}
