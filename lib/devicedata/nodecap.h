#pragma once

#include <QVariantMap>

class DeviceData;

// How far frames from outside may grow a device's tree: new nodes beyond a
// room are left out of the meta they come with.
namespace NodeCap {

// A meta entry that the tree applies: one with a type.
bool isTypedEntry(const QVariantMap &entry);

// The nodes of the tree below and including node.
int count(const DeviceData *node);

// meta without the new nodes past *room (taken from it as they are kept);
// *refused counts the nodes left out. root: the tree meta applies to, null
// or unnamed for one not built yet.
QVariantMap within(const DeviceData *root, const QVariantMap &meta, int *room, int *refused);

} // namespace NodeCap
