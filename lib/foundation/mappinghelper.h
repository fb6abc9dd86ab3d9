#pragma once

#include <QStringList>
#include <QVariantMap>

// Reading and changing nested QVariantMap trees along dotted paths. Keys match
// without regard to case, except in findKeyPaths(). Nothing changes in place.
namespace MappingHelper {

bool containsKey(const QVariantMap &map, const QString &key);
// The map's own spelling of the first case-insensitive match (in key order);
// key itself when nothing matches.
QString matchingKey(const QVariantMap &map, const QString &key);
QVariant valueOf(const QVariantMap &map, const QString &key, const QVariant &defaultValue = {});

// "a..b" is the three keys a, "" and b; "" is the single empty key.
QStringList splitPath(const QString &dottedPath);

QVariantMap subTree(const QVariantMap &tree, const QStringList &path);
QVariantMap subTree(const QVariantMap &tree, const QString &dottedPath);

// Places node at path, creating missing maps; maps on the way (never the ones
// named "children") that have no "type" get typeName when it is not empty.
QVariantMap insertTree(const QVariantMap &tree, const QStringList &path, const QVariantMap &node,
                       const QString &typeName = {});
QVariantMap insertTree(const QVariantMap &tree, const QString &dottedPath, const QVariantMap &node,
                       const QString &typeName = {});

QVariantMap setValue(const QVariantMap &tree, const QStringList &path, const QVariant &value);
QVariantMap setValue(const QVariantMap &tree, const QString &dottedPath, const QVariant &value);

// Paths (depth-first, keys ascending) of every node whose key equals key
// exactly; every node's path when key is empty.
QList<QStringList> findKeyPaths(const QVariantMap &tree, const QString &key);

} // namespace MappingHelper
