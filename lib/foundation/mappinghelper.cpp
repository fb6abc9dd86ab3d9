/*
 * Reads and rebuilds nested QVariantMap trees. Lookups by path go through findMatching(), and the
 * changing functions work on copies, so a caller must keep the returned tree. setValue() fetches
 * the parent map with subTree(), changes it and passes it to insertTree(), which rebuilds every
 * level up to the root. The overloads with a dotted path split it and call their list
 * counterparts.
 */
#include "mappinghelper.h"
#include "logger.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMappingHelper, "zvxcon.helpers.mapping")

namespace {
const QString kType = QStringLiteral("type");
const QString kChildren = QStringLiteral("children");

bool isMapLike(const QVariant &value)
{
    return value.canConvert<QVariantMap>() && value.typeId() != QMetaType::QString
        && value.typeId() != QMetaType::QByteArray;
}

// Returns the iterator of the first key matching case-insensitively.
QVariantMap::const_iterator findMatching(const QVariantMap &map, const QString &key)
{
    // An exact spelling gets no preference: in a map with "Name" and "name", both spellings find
    // "Name", which sorts first.
    const QString wanted = key.toLower();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.key().toLower() == wanted)
            return it;
    }
    return map.cend();
}

void collectKeyPaths(const QVariantMap &tree, const QString &key, QStringList &prefix,
                     QList<QStringList> &out)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        prefix.append(it.key());
        // A match does not end the descent: key "a" in {a: {a: 1}} gives [a] and [a, a].
        if (key.isEmpty() || it.key() == key)
            out.append(prefix);
        if (isMapLike(it.value()))
            collectKeyPaths(it.value().toMap(), key, prefix, out);
        // The recursion shares one prefix, so each key must come off again before its sibling is
        // visited.
        prefix.removeLast();
    }
}
} // namespace

bool MappingHelper::containsKey(const QVariantMap &map, const QString &key)
{
    return findMatching(map, key) != map.cend();
}

QString MappingHelper::matchingKey(const QVariantMap &map, const QString &key)
{
    const auto it = findMatching(map, key);
    return it == map.cend() ? key : it.key();
}

QVariant MappingHelper::valueOf(const QVariantMap &map, const QString &key, const QVariant &defaultValue)
{
    const auto it = findMatching(map, key);
    return it == map.cend() ? defaultValue : it.value();
}

QStringList MappingHelper::splitPath(const QString &dottedPath)
{
    return dottedPath.split(QLatin1Char('.'), Qt::KeepEmptyParts);
}

QVariantMap MappingHelper::subTree(const QVariantMap &tree, const QStringList &path)
{
    // An empty path returns the whole tree. A missing key gives an empty map silently, a value
    // that is no map gives one with a warning.
    QVariantMap current = tree;
    for (const QString &key : path) {
        const auto it = findMatching(current, key);
        if (it == current.cend())
            return {};
        if (!isMapLike(it.value())) {
            qCWarning(lcMappingHelper).noquote()
                << QStringLiteral("Cannot convert %1 to QVariantMap. Check your input!").arg(Logger::quoted(key));
            return {};
        }
        current = it.value().toMap();
    }
    return current;
}

QVariantMap MappingHelper::subTree(const QVariantMap &tree, const QString &dottedPath)
{
    return subTree(tree, splitPath(dottedPath));
}

QVariantMap MappingHelper::insertTree(const QVariantMap &tree, const QStringList &path,
                                      const QVariantMap &node, const QString &typeName)
{
    // The path is used up: node replaces what stood here, nothing is merged.
    if (path.isEmpty())
        return node;

    const QString &key = path.first();
    const auto it = findMatching(tree, key);
    const QVariant child = it == tree.cend() ? QVariant(QVariantMap()) : it.value();
    if (!isMapLike(child)) {
        qCWarning(lcMappingHelper).noquote()
            << QStringLiteral("Tree already contains %1, which cannot be converted to QVariantMap. Check your input!")
                   .arg(Logger::quoted(key));
        return tree;
    }

    QVariantMap childMap = child.toMap();
    // Path a.b with type T on an empty tree gives {a: {type: T, b: node}}. The map made for the
    // last key is discarded for node, so node itself gets no type.
    if (!childMap.contains(kType) && key != kChildren && !typeName.isEmpty())
        childMap.insert(kType, typeName);

    QVariantMap result = tree;
    // Using the tree's own spelling overwrites the existing entry instead of adding a second one
    // that differs in case.
    result.insert(matchingKey(tree, key), insertTree(childMap, path.mid(1), node, typeName));
    return result;
}

QVariantMap MappingHelper::insertTree(const QVariantMap &tree, const QString &dottedPath,
                                      const QVariantMap &node, const QString &typeName)
{
    return insertTree(tree, splitPath(dottedPath), node, typeName);
}

QVariantMap MappingHelper::setValue(const QVariantMap &tree, const QStringList &path, const QVariant &value)
{
    if (path.isEmpty())
        return tree;
    const QStringList parentPath = path.mid(0, path.size() - 1);
    // Starts from the existing parent because insertTree() replaces it whole; otherwise the
    // siblings of the last key would be lost.
    QVariantMap parent = subTree(tree, parentPath);
    parent.insert(matchingKey(parent, path.last()), value);
    return insertTree(tree, parentPath, parent, QString());
}

QVariantMap MappingHelper::setValue(const QVariantMap &tree, const QString &dottedPath, const QVariant &value)
{
    // An empty dottedPath sets the key "", whereas an empty list leaves the tree unchanged.
    return setValue(tree, splitPath(dottedPath), value);
}

QList<QStringList> MappingHelper::findKeyPaths(const QVariantMap &tree, const QString &key)
{
    QList<QStringList> out;
    QStringList prefix;
    collectKeyPaths(tree, key, prefix, out);
    return out;
}
