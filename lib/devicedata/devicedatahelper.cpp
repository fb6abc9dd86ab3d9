/*
 * Builds and edits nested QVariantMaps shaped like the device data tree, without touching live
 * DeviceData nodes. createTree() splits item ids into levels and has createNode() wrap each level,
 * combining content with template defaults through updateExisting() and mergeMaps(). The other
 * functions clean a tree, or test and replace the subtrees at paths that MappingHelper finds.
 * Arguments are left as they were: results are built in copies, and no state is kept here between
 * calls.
 */
#include "devicedatahelper.h"

#include "devicedatakeys.h"
#include "devicedatatemplateloader.h"
#include "mappinghelper.h"

namespace {
const QString templateDirectory = QStringLiteral(":/DeviceData");
const QString treeTemplate = QStringLiteral("Tree");
} // namespace

bool DeviceDataHelper::isMap(const QVariant &value)
{
    const int id = value.typeId();
    return id == QMetaType::QVariantMap || id == QMetaType::QVariantHash;
}

// A bare QString does not count as a list, so createTree() given one as types falls back to the
// plain type.
bool DeviceDataHelper::isList(const QVariant &value)
{
    const int id = value.typeId();
    return id == QMetaType::QVariantList || id == QMetaType::QStringList;
}

QVariantMap DeviceDataHelper::schemaDefaults(const QStringList &typeNames, const QString &scope)
{
    return DeviceDataTemplateLoader::chainDefaults(templateDirectory, typeNames, scope);
}

QVariantMap DeviceDataHelper::schemaDefaults(const QString &typeName, const QString &scope)
{
    return DeviceDataTemplateLoader::load(templateDirectory, typeName, scope);
}

QVariantMap DeviceDataHelper::mergeMaps(const QVariantMap &base, const QVariantMap &overlay)
{
    QVariantMap result = base;
    for (auto it = overlay.constBegin(); it != overlay.constEnd(); ++it) {
        const auto existing = result.find(it.key());
        // Both sides need the same meta type, so a hash laid over a map replaces it whole.
        // {a:{x:1,y:2}} under {a:{y:3}} gives {a:{x:1,y:3}}; a null or scalar in the overlay
        // replaces the map.
        if (existing != result.end() && existing->metaType() == it.value().metaType() && isMap(it.value()))
            *existing = mergeMaps(existing->toMap(), it.value().toMap());
        else
            result.insert(it.key(), it.value());
    }
    return result;
}

QVariantMap DeviceDataHelper::updateExisting(const QVariantMap &base, const QVariantMap &overlay, bool deep)
{
    QVariantMap result = base;
    for (auto it = overlay.constBegin(); it != overlay.constEnd(); ++it) {
        const auto existing = result.find(it.key());
        // Keys that base lacks are dropped, which is how createNode() confines content to the
        // template's keys.
        if (existing == result.end())
            continue;
        // For base {a:{x:1}} and overlay {a:{y:2}}, deep keeps {a:{x:1}} because y is unknown
        // there, while a shallow update yields {a:{y:2}}.
        if (deep && isMap(it.value()) && isMap(*existing))
            *existing = updateExisting(existing->toMap(), it.value().toMap(), deep);
        else
            *existing = it.value();
    }
    return result;
}

QVariantMap DeviceDataHelper::removeInvalidValues(const QVariantMap &map)
{
    QVariantMap result = map;
    // Walks the original while editing the copy, so removals cannot invalidate the iterator.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QVariant &value = it.value();
        if (!value.isValid() || value.isNull()) {
            result.remove(it.key());
        } else if (isMap(value)) {
            const QVariantMap inner = value.toMap();
            // Cleaning comes before the emptiness test, so nested maps that hold only nulls vanish
            // as well: {a:{b:{c:null}}} becomes {}.
            const QVariantMap cleaned = removeInvalidValues(inner);
            if (cleaned.isEmpty())
                result.remove(it.key());
            // A map that lost nothing stays shared rather than copied.
            else if (value.typeId() != QMetaType::QVariantMap || !cleaned.isSharedWith(inner))
                result.insert(it.key(), cleaned);
        } else if (isList(value)) {
            // Only the list's length matters; null elements inside a non-empty list stay.
            if (value.toList().isEmpty())
                result.remove(it.key());
        }
    }
    return result;
}

QVariantMap DeviceDataHelper::createNode(const QString &name, const QVariantMap &children,
                                         const QStringList &typeNames, const QString &scope,
                                         const QVariantMap &content)
{
    // The node's own content over the tree frame (the tree template's
    // defaults with these children), as mergeMaps(frame, own) gives it, but
    // adding the frame's few members to the node's rather than the reverse.
    QVariantMap node = updateExisting(schemaDefaults(typeNames, scope), content, false);
    const QVariantMap frame = schemaDefaults(treeTemplate, QString());
    for (auto it = frame.cbegin(); it != frame.cend(); ++it) {
        // The passed children take the place of the template's own value for that key.
        const QVariant frameValue = it.key() == DeviceDataKeys::Children ? QVariant(children) : it.value();
        const auto own = node.constFind(it.key());
        // Missing members come from the frame, maps on both sides are merged with the node's
        // values winning, and in any other case the node's value stands.
        if (own == node.cend())
            node.insert(it.key(), frameValue);
        else if (own->metaType() == frameValue.metaType() && isMap(*own))
            node.insert(it.key(), mergeMaps(frameValue.toMap(), own->toMap()));
    }
    return {{name, node}};
}

QVariantMap DeviceDataHelper::createTree(const QString &scope, const QStringList &ids, const QVariant &types,
                                         const QVariantMap &values, int depth)
{
    const QStringList plainType{QStringLiteral("DeviceData")};
    const auto typesOf = [&](const QString &part) -> QStringList {
        if (isList(types))
            return types.toStringList();
        // A part absent from the map gets the plain type, as does every part when types is neither
        // list nor map.
        if (isMap(types)) {
            const QVariantMap typeMap = types.toMap();
            return typeMap.contains(part) ? typeMap.value(part).toStringList() : plainType;
        }
        return plainType;
    };

    QVariantMap acc;
    for (const QString &id : ids) {
        QStringList parts = id.split(QLatin1Char('_'));
        // Levels beyond depth stay joined in one last part: "a_b_c_d" with depth 2 gives "a", "b",
        // "c_d". Zero or a negative depth splits fully.
        if (depth > 0 && depth < parts.size()) {
            const QString rest = parts.mid(depth).join(QLatin1Char('_'));
            parts = parts.mid(0, depth);
            parts.append(rest);
        }
        QVariantMap child;
        // Runs from the last part to the first, since a node needs its finished children when it
        // is created.
        for (auto part = parts.crbegin(); part != parts.crend(); ++part) {
            // Content is looked up by part name alone, so equally named parts share it wherever
            // they stand in the tree.
            const QVariantMap content = values.contains(*part) ? values.value(*part).toMap() : QVariantMap();
            child = createNode(*part, child, typesOf(*part), scope, content);
        }
        // Ids with a common prefix meet here: "a_b" and "a_c" end as one "a" with children "b" and
        // "c".
        acc = mergeMaps(acc, child);
    }
    const QVariantMap rootContent = values.contains(DeviceDataKeys::DeviceDataRoot)
            ? values.value(DeviceDataKeys::DeviceDataRoot).toMap()
            : QVariantMap();
    return createNode(DeviceDataKeys::DeviceDataRoot, acc, plainType, scope, rootContent);
}

bool DeviceDataHelper::containsMatchingSubtree(const QVariantMap &tree, const QString &key,
                                               const Predicate &predicate)
{
    const QList<QStringList> paths = MappingHelper::findKeyPaths(tree, key);
    for (const QStringList &path : paths) {
        // Without a predicate, the first path found is enough.
        if (!predicate || predicate(MappingHelper::subTree(tree, path)))
            return true;
    }
    return false;
}

bool DeviceDataHelper::containsTransactionState(const QString &state, const QVariantMap &tree)
{
    return containsMatchingSubtree(tree, DeviceDataKeys::Transaction, [&state](const QVariantMap &node) {
        return node.contains(DeviceDataKeys::State) && node.value(DeviceDataKeys::State) == QVariant(state);
    });
}

QVariantMap DeviceDataHelper::replaceMatchingSubtrees(const QVariantMap &tree, const QString &key,
                                                      const QVariantMap &replacement, const Predicate &predicate)
{
    QVariantMap result = tree;
    // Paths are collected once from the original tree, but the predicate below sees the result so
    // far, including earlier replacements.
    const QList<QStringList> paths = MappingHelper::findKeyPaths(tree, key);
    const QString typeName = replacement.value(DeviceDataKeys::Type).toString();
    for (const QStringList &path : paths) {
        if (!predicate || predicate(MappingHelper::subTree(result, path)))
            result = MappingHelper::insertTree(result, path, replacement, typeName);
    }
    return result;
}
