#pragma once

#include <QStringList>
#include <QVariantMap>

#include <functional>

// Static functions over device data maps: nested QVariantMaps in the form of
// the device data tree, a node being its content keys plus "children".
class DeviceDataHelper
{
public:
    using Predicate = std::function<bool(const QVariantMap &)>;

    // Merged template defaults of the listed item types for one scope.
    static QVariantMap schemaDefaults(const QStringList &typeNames, const QString &scope);
    // Defaults of a single template, unmerged.
    static QVariantMap schemaDefaults(const QString &typeName, const QString &scope);

    // Deep merge; the overlay wins, only map-in-map merges recursively.
    static QVariantMap mergeMaps(const QVariantMap &base, const QVariantMap &overlay);
    // Overlay only onto the keys that base already has.
    static QVariantMap updateExisting(const QVariantMap &base, const QVariantMap &overlay, bool deep);
    // Drops null, invalid and empty values (empty maps after cleaning, empty lists).
    static QVariantMap removeInvalidValues(const QVariantMap &map);

    // {name: node}, node = the scope's template keys of typeNames filled from
    // content, plus "children".
    static QVariantMap createNode(const QString &name, const QVariantMap &children, const QStringList &typeNames,
                                  const QString &scope, const QVariantMap &content);
    // {"deviceData": root} built from item ids whose levels are joined by "_".
    // types is a string list for every node or a map from part name to type list.
    static QVariantMap createTree(const QString &scope, const QStringList &ids, const QVariant &types,
                                  const QVariantMap &values, int depth = 0);

    static bool containsMatchingSubtree(const QVariantMap &tree, const QString &key,
                                        const Predicate &predicate = {});
    static bool containsTransactionState(const QString &state, const QVariantMap &tree);
    static QVariantMap replaceMatchingSubtrees(const QVariantMap &tree, const QString &key,
                                               const QVariantMap &replacement, const Predicate &predicate = {});

    static bool isMap(const QVariant &value);
    static bool isList(const QVariant &value);
};
