#include "framemerge.h"

#include "devicedatahelper.h"
#include "devicedatakeys.h"
#include "nodecap.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace {

bool isMap(const QVariant &value)
{
    return DeviceDataHelper::isMap(value);
}

bool absent(const QVariant &value)
{
    return !value.isValid() || value.isNull();
}

QString typeOf(const QVariant &entry)
{
    return entry.toMap().value(DeviceDataKeys::Type).toString();
}

bool isTyped(const QVariant &entry)
{
    return isMap(entry) && NodeCap::isTypedEntry(entry.toMap());
}

// The map a variant holds, to change in place. Only this level is copied,
// and only when it is shared.
QVariantMap &mutableMap(QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        value = QVariant(value.toMap());
    return *static_cast<QVariantMap *>(value.data());
}

// The map at key, without a copy; null when key holds none.
const QVariantMap *mapAt(const QVariantMap *map, const QString &key)
{
    if (!map)
        return nullptr;
    const auto it = map->constFind(key);
    if (it == map->cend() || it->typeId() != QMetaType::QVariantMap)
        return nullptr;
    return static_cast<const QVariantMap *>(it->constData());
}

const QVariantMap *childrenOf(const QVariantMap *node)
{
    return mapAt(node, DeviceDataKeys::Children);
}

// Where a frame meets the tree: the tree's node there (null when the tree
// holds none of that type, or the tree is not known) and the state's.
struct Place
{
    const QVariantMap *shape = nullptr; // children of the tree's node
    const QVariantMap *meta = nullptr;  // children of the state's meta node
    const QVariantMap *values = nullptr; // children of the state's value node
};

// ---- exactness (reads only) ----

// DeviceDataHelper::mergeMaps merges a map value into the stored one.
bool mapsExact(const QVariantMap &earlier, const QVariantMap &later)
{
    for (auto it = later.cbegin(); it != later.cend(); ++it) {
        const auto existing = earlier.constFind(it.key());
        if (existing == earlier.cend())
            continue;
        if (existing->metaType() == it.value().metaType() && isMap(it.value())) {
            if (!mapsExact(existing->toMap(), it.value().toMap()))
                return false;
        } else if (isMap(it.value())) {
            return false; // in order it replaces; on the tree's own map it would merge
        }
    }
    return true;
}

bool nodeExact(const QVariantMap &earlier, const QVariantMap &later, bool meta);

bool childrenExact(const QVariantMap &earlier, const QVariantMap &later, bool meta)
{
    for (auto it = later.cbegin(); it != later.cend(); ++it) {
        if (!isMap(it.value()) || (meta && !isTyped(it.value())))
            continue;
        const auto before = earlier.constFind(it.key());
        if (before == earlier.cend() || !isMap(*before) || (meta && !isTyped(*before)))
            continue;
        if (meta && typeOf(*before) != typeOf(it.value()))
            return false; // in order the node of the earlier type stays beside
        if (!nodeExact(before->toMap(), it.value().toMap(), meta))
            return false;
    }
    return true;
}

bool nodeExact(const QVariantMap &earlier, const QVariantMap &later, bool meta)
{
    for (auto it = later.cbegin(); it != later.cend(); ++it) {
        if (absent(it.value()))
            continue;
        const auto existing = earlier.constFind(it.key());
        if (existing == earlier.cend() || absent(*existing))
            continue;
        if (it.key() == DeviceDataKeys::Children) {
            if (isMap(it.value()) && isMap(*existing)
                && !childrenExact(existing->toMap(), it.value().toMap(), meta))
                return false;
        } else if (isMap(*existing) && isMap(it.value())) {
            if (!mapsExact(existing->toMap(), it.value().toMap()))
                return false;
        } else if (isMap(it.value())) {
            return false;
        }
    }
    return true;
}

bool topExact(const QVariantMap &earlier, const QVariantMap &later, bool meta)
{
    for (auto it = later.cbegin(); it != later.cend(); ++it) {
        const auto before = earlier.constFind(it.key());
        if (isMap(it.value()) && before != earlier.cend() && isMap(*before)
            && !nodeExact(before->toMap(), it.value().toMap(), meta))
            return false;
    }
    return true;
}

// False where the frame's meta makes a node (one the tree does not hold with
// that type, and the state's meta does not type alike) at which the state's
// values write: in order they found no node there, or the old one.
bool madeNodesExact(const QVariantMap &laterChildren, Place place)
{
    for (auto it = laterChildren.cbegin(); it != laterChildren.cend(); ++it) {
        if (!isTyped(it.value()))
            continue;
        const QString type = typeOf(it.value());
        const QVariantMap *shapeNode = mapAt(place.shape, it.key());
        const QVariantMap *metaNode = mapAt(place.meta, it.key());
        const bool held = shapeNode && shapeNode->value(DeviceDataKeys::Type).toString() == type;
        const bool typedBefore = metaNode && NodeCap::isTypedEntry(*metaNode)
                                 && metaNode->value(DeviceDataKeys::Type).toString() == type;
        const QVariantMap *valueNode = mapAt(place.values, it.key());
        if (!held && !typedBefore && place.values && isMap(place.values->value(it.key())))
            return false;
        if (it.value().typeId() != QMetaType::QVariantMap || !valueNode)
            continue;
        const QVariantMap *children = childrenOf(static_cast<const QVariantMap *>(it.value().constData()));
        if (!children)
            continue;
        Place below{held ? childrenOf(shapeNode) : nullptr, typedBefore ? childrenOf(metaNode) : nullptr,
                    childrenOf(valueNode)};
        if (!madeNodesExact(*children, below))
            return false;
    }
    return true;
}

// ---- merging in place ----

struct Taking
{
    FrameState *state;
    FrameMerge::Room *room;
    int *refused;
    // Keys from the root to the value node being taken.
    QStringList path = {};
};

bool isAllClear(const QVariant &entry)
{
    return isMap(entry) && entry.toMap().value(QStringLiteral("code")).toString() == QLatin1String("0x0");
}

// The rows a list adds (an all-clear adds none); an empty list counts one,
// so that what is kept stays bounded by the table's cap.
int listWeight(const QVariant &rows)
{
    const QVariantList entries = rows.toList();
    return qMax<int>(1, int(entries.size() - std::count_if(entries.cbegin(), entries.cend(), isAllClear)));
}

// A table node's list that the frame's list replaces: in order both were
// written (a list equal to the one before adds no row), so the earlier one
// is kept to go in first. Lists that as many later rows follow as the
// table keeps would be pushed out at once and go, but an all-clear among
// them stays, as it clears rows stored before.
void keepReplacedList(const QVariantMap &before, const QVariantMap &later, Taking &taking)
{
    const auto earlier = before.constFind(DeviceDataKeys::Value);
    const auto next = later.constFind(DeviceDataKeys::Value);
    if (earlier == before.cend() || absent(*earlier) || next == later.cend() || absent(*next) || *earlier == *next)
        return;
    FrameState &state = *taking.state;
    int &rows = state.tableListRows[taking.path];
    state.tableLists.append(FrameTableList{taking.path, *earlier});
    rows += listWeight(*earlier);
    const int following = listWeight(*next);
    if (rows + following <= taking.room->tableRows)
        return;
    static const QVariant allClear = QVariantList{QVariantMap{{QStringLiteral("code"), QStringLiteral("0x0")}}};
    bool clearKept = false;
    for (qsizetype i = 0; i < state.tableLists.size();) {
        FrameTableList &list = state.tableLists[i];
        if (list.path != taking.path) {
            ++i;
            continue;
        }
        if (list.rows == allClear && !clearKept) {
            clearKept = true;
            ++i;
            continue;
        }
        const int weight = listWeight(list.rows);
        if (rows - weight + following < taking.room->tableRows)
            break; // some of its rows stay
        rows -= weight;
        const QVariantList entries = list.rows.toList();
        if (!clearKept && std::any_of(entries.cbegin(), entries.cend(), isAllClear)) {
            list.rows = allClear;
            rows += 1;
            clearKept = true;
            ++i;
            continue;
        }
        state.tableLists.removeAt(i);
    }
}

void mergeMapsInto(QVariantMap &into, const QVariantMap &later)
{
    for (auto it = later.cbegin(); it != later.cend(); ++it) {
        const auto existing = into.find(it.key());
        if (existing == into.end())
            into.insert(it.key(), it.value());
        else if (existing->metaType() == it.value().metaType() && isMap(it.value()))
            mergeMapsInto(mutableMap(*existing), it.value().toMap());
        else
            *existing = it.value();
    }
}

void metaChildrenInto(QVariantMap &into, const QVariantMap &later, const QVariantMap *shape, Taking &taking);

// later's content on top of into's; its children go to
// childrenInto(QVariantMap &into, const QVariantMap &later).
template<typename ChildrenInto>
void nodeInto(QVariantMap &into, const QVariantMap &later, const ChildrenInto &childrenInto)
{
    for (auto it = later.cbegin(); it != later.cend(); ++it) {
        if (absent(it.value()))
            continue;
        if (it.key() == DeviceDataKeys::Children) {
            if (!isMap(it.value()))
                continue;
            QVariant &children = into[DeviceDataKeys::Children];
            if (!isMap(children))
                children = QVariantMap();
            childrenInto(mutableMap(children), it.value().toMap());
            continue;
        }
        const auto existing = into.find(it.key());
        if (existing == into.end() || absent(*existing))
            into.insert(it.key(), it.value());
        else if (isMap(*existing) && isMap(it.value()))
            mergeMapsInto(mutableMap(*existing), it.value().toMap());
        else
            *existing = it.value();
    }
}

// later's content on top of into's, its children by metaChildrenInto.
void metaNodeInto(QVariantMap &into, const QVariantMap &later, const QVariantMap *shapeChildren, Taking &taking)
{
    nodeInto(into, later, [&](QVariantMap &children, const QVariantMap &laterChildren) {
        metaChildrenInto(children, laterChildren, shapeChildren, taking);
    });
}

void metaChildrenInto(QVariantMap &into, const QVariantMap &later, const QVariantMap *shape, Taking &taking)
{
    for (auto it = later.cbegin(); it != later.cend(); ++it) {
        // The tree skips these entries.
        if (!isTyped(it.value()))
            continue;
        const QVariantMap entry = it.value().toMap();
        const QString type = entry.value(DeviceDataKeys::Type).toString();
        const QVariantMap *shapeNode = mapAt(shape, it.key());
        const bool held = shapeNode && shapeNode->value(DeviceDataKeys::Type).toString() == type;
        const QVariantMap *shapeChildren = held ? childrenOf(shapeNode) : nullptr;
        const auto before = into.find(it.key());
        if (before != into.end() && isTyped(*before) && typeOf(*before) == type) {
            metaNodeInto(mutableMap(*before), entry, shapeChildren, taking);
            continue;
        }
        if (held && entry.contains(DeviceDataKeys::Children)) {
            // Its node exists; what is new below it takes room.
            QVariantMap fresh;
            metaNodeInto(fresh, entry, shapeChildren, taking);
            into.insert(it.key(), fresh);
            continue;
        }
        if (held) {
            into.insert(it.key(), it.value());
            continue;
        }
        const int nodes = FrameMerge::entryNodes(entry);
        if (nodes > taking.room->nodes) {
            *taking.refused += nodes;
            continue;
        }
        taking.room->nodes -= nodes;
        taking.state->newNodes += nodes;
        into.insert(it.key(), entry);
    }
}

// The node's type as the values meet it: the state's meta goes first.
bool isTable(const QVariantMap *shapeNode, const QVariantMap *metaNode)
{
    if (metaNode && NodeCap::isTypedEntry(*metaNode))
        return FrameMerge::isTableType(metaNode->value(DeviceDataKeys::Type).toString());
    return shapeNode && FrameMerge::isTableType(shapeNode->value(DeviceDataKeys::Type).toString());
}

// The frame's value entries below a node: those of nodes the tree or the
// state's meta holds merge; others are kept while room lasts (the tree
// drops them, but the meta of a later frame may make their node).
void valueChildrenInto(QVariantMap &into, const QVariantMap &later, const QVariantMap *shape,
                       const QVariantMap *meta, Taking &taking);

void valueNodeInto(QVariantMap &into, const QVariantMap &later, const QVariantMap *shape, const QVariantMap *meta,
                   Taking &taking)
{
    nodeInto(into, later, [&](QVariantMap &children, const QVariantMap &laterChildren) {
        valueChildrenInto(children, laterChildren, shape, meta, taking);
    });
}

void valueChildrenInto(QVariantMap &into, const QVariantMap &later, const QVariantMap *shape,
                       const QVariantMap *meta, Taking &taking)
{
    for (auto it = later.cbegin(); it != later.cend(); ++it) {
        if (!isMap(it.value()))
            continue;
        const QVariantMap *shapeNode = mapAt(shape, it.key());
        const QVariantMap *metaNode = mapAt(meta, it.key());
        const bool known = shapeNode || (metaNode && NodeCap::isTypedEntry(*metaNode));
        const auto before = into.find(it.key());
        if (before == into.end() || !isMap(*before)) {
            if (!known) {
                const int entries = FrameMerge::entryNodes(it.value().toMap());
                if (entries > taking.room->unknownValues) {
                    *taking.refused += entries;
                    continue;
                }
                taking.room->unknownValues -= entries;
                taking.state->unknownValues += entries;
                into.insert(it.key(), it.value());
                continue;
            }
            const QVariantMap entry = it.value().toMap();
            if (!entry.contains(DeviceDataKeys::Children)) {
                into.insert(it.key(), it.value());
                continue;
            }
            QVariantMap fresh;
            taking.path.append(it.key());
            valueNodeInto(fresh, entry, childrenOf(shapeNode), childrenOf(metaNode), taking);
            taking.path.removeLast();
            into.insert(it.key(), fresh);
            continue;
        }
        taking.path.append(it.key());
        if (isTable(shapeNode, metaNode))
            keepReplacedList(before->toMap(), it.value().toMap(), taking);
        valueNodeInto(mutableMap(*before), it.value().toMap(), childrenOf(shapeNode), childrenOf(metaNode), taking);
        taking.path.removeLast();
    }
}

// The tree's root node when the tree is known and the entry at key is its
// root; rootless: the tree is not known, or has no named root yet.
const QVariantMap *shapeRoot(const FrameTreeShape &tree, const QString &key, bool *applied)
{
    *applied = true;
    if (!tree.isKnown() || tree.tree().isEmpty())
        return nullptr;
    const QVariantMap *root = mapAt(&tree.tree(), key);
    *applied = root != nullptr;
    return root;
}

// A meta entry's types and children alone; *nodes counts them.
QVariantMap shapeOf(const QVariantMap &node, int *nodes)
{
    ++*nodes;
    QVariantMap children;
    if (const QVariantMap *entries = childrenOf(&node)) {
        for (auto it = entries->cbegin(); it != entries->cend(); ++it) {
            if (isMap(it.value()))
                children.insert(it.key(), shapeOf(it.value().toMap(), nodes));
        }
    }
    return QVariantMap{{DeviceDataKeys::Type, node.value(DeviceDataKeys::Type)}, {DeviceDataKeys::Children, children}};
}

} // namespace

bool FrameMerge::isTableType(const QString &type)
{
    return type == QLatin1String("MessageDeviceData") || type == QLatin1String("ReportDeviceData")
           || type == QLatin1String("TableDeviceData");
}

QList<QVariantMap> FrameMerge::tableListTrees(const FrameState &state)
{
    QList<QVariantMap> trees;
    trees.reserve(state.tableLists.size());
    for (const FrameTableList &list : state.tableLists) {
        QVariantMap node{{DeviceDataKeys::Value, list.rows}};
        for (qsizetype i = list.path.size() - 1; i > 0; --i)
            node = QVariantMap{{DeviceDataKeys::Children, QVariantMap{{list.path.at(i), node}}}};
        trees.append(QVariantMap{{list.path.constFirst(), node}});
    }
    return trees;
}

int FrameMerge::entryNodes(const QVariantMap &entry)
{
    int count = 1;
    const QVariantMap *children = childrenOf(&entry);
    if (!children)
        return count;
    for (auto it = children->cbegin(); it != children->cend(); ++it) {
        if (isMap(it.value()))
            count += entryNodes(it.value().toMap());
    }
    return count;
}

void FrameTreeShape::setTree(const QVariantMap &metaTree)
{
    m_tree.clear();
    m_nodes = 0;
    for (auto it = metaTree.cbegin(); it != metaTree.cend(); ++it) {
        if (isMap(it.value())) {
            m_tree.insert(it.key(), shapeOf(it.value().toMap(), &m_nodes));
            break; // one root
        }
    }
    // A tree not built yet is its unnamed root.
    m_nodes = qMax(m_nodes, 1);
    m_known = true;
}

void FrameTreeShape::apply(const QVariantMap &meta, int maxNodes)
{
    if (!m_known)
        return;
    int room = maxNodes < 0 ? std::numeric_limits<int>::max() : qMax(0, maxNodes - m_nodes);
    // As NodeCap::within and the tree take it: new nodes while room lasts;
    // a node of another type is new and takes the name.
    const std::function<void(QVariantMap &, const QVariantMap &)> applyChildren =
        [&](QVariantMap &node, const QVariantMap &entry) {
            const QVariantMap *entries = childrenOf(&entry);
            if (!entries)
                return;
            QVariant &childrenSlot = node[DeviceDataKeys::Children];
            if (!isMap(childrenSlot))
                childrenSlot = QVariantMap();
            QVariantMap &children = mutableMap(childrenSlot);
            for (auto it = entries->cbegin(); it != entries->cend(); ++it) {
                if (!isTyped(it.value()))
                    continue;
                const auto existing = children.find(it.key());
                if (existing != children.end() && typeOf(*existing) == typeOf(it.value())) {
                    applyChildren(mutableMap(*existing), it.value().toMap());
                    continue;
                }
                const int nodes = FrameMerge::entryNodes(it.value().toMap());
                if (nodes > room)
                    continue;
                room -= nodes;
                m_nodes += nodes;
                // A node of another type takes the name; the old one is
                // kept under a name of its own, which frames do not use.
                int made = 0;
                children.insert(it.key(), shapeOf(it.value().toMap(), &made));
            }
        };
    const QString rootName = m_tree.isEmpty() ? QString() : m_tree.firstKey();
    for (auto it = meta.cbegin(); it != meta.cend(); ++it) {
        if (!isMap(it.value()))
            continue;
        if (!rootName.isEmpty() && it.key() != rootName)
            continue;
        QVariant &root = m_tree[it.key()];
        if (!isMap(root))
            root = QVariantMap{{DeviceDataKeys::Type, it.value().toMap().value(DeviceDataKeys::Type)}};
        applyChildren(mutableMap(root), it.value().toMap());
        break;
    }
}

bool FrameMerge::isExact(const FrameState &state, const QVariantMap &meta, const QVariantMap &values,
                         const FrameTreeShape &tree)
{
    if (!topExact(state.meta, meta, true) || !topExact(state.values, values, false))
        return false;
    for (auto it = meta.cbegin(); it != meta.cend(); ++it) {
        if (it.value().typeId() != QMetaType::QVariantMap)
            continue;
        bool applied = true;
        const QVariantMap *root = shapeRoot(tree, it.key(), &applied);
        if (!applied)
            continue;
        const QVariantMap *children = childrenOf(static_cast<const QVariantMap *>(it.value().constData()));
        const QVariantMap *valueRoot = mapAt(&state.values, it.key());
        if (!children || !valueRoot)
            continue;
        const Place place{childrenOf(root), childrenOf(mapAt(&state.meta, it.key())), childrenOf(valueRoot)};
        if (!madeNodesExact(*children, place))
            return false;
    }
    return true;
}

void FrameMerge::take(FrameState &state, const QVariantMap &meta, const QVariantMap &values, int frames,
                      const FrameTreeShape &tree, Room *room, int *refused)
{
    Taking taking{&state, room, refused};
    for (auto it = meta.cbegin(); it != meta.cend(); ++it) {
        if (!isMap(it.value()))
            continue;
        bool applied = true;
        const QVariantMap *root = shapeRoot(tree, it.key(), &applied);
        if (!applied)
            continue; // the tree has a root of another name
        QVariant &slot = state.meta[it.key()];
        if (!isMap(slot)) {
            // A root the tree does not know yet takes room like any new node.
            if (!root) {
                if (room->nodes < 1) {
                    state.meta.remove(it.key());
                    *refused += FrameMerge::entryNodes(it.value().toMap());
                    continue;
                }
                room->nodes -= 1;
                state.newNodes += 1;
            }
            slot = QVariantMap();
        }
        metaNodeInto(mutableMap(slot), it.value().toMap(), childrenOf(root), taking);
    }
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (!isMap(it.value()))
            continue;
        bool applied = true;
        const QVariantMap *root = shapeRoot(tree, it.key(), &applied);
        const QVariantMap *metaRoot = mapAt(&state.meta, it.key());
        if (!applied && !metaRoot)
            continue; // the tree has a root of another name
        QVariant &slot = state.values[it.key()];
        if (!isMap(slot))
            slot = QVariantMap();
        taking.path = QStringList{it.key()};
        valueNodeInto(mutableMap(slot), it.value().toMap(), childrenOf(root), childrenOf(metaRoot), taking);
    }
    state.frames += frames;
}
