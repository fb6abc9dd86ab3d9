#pragma once

#include <limits>

#include <QHash>
#include <QList>
#include <QStringList>
#include <QVariantMap>

// The nodes a device's tree holds, by name and type from the root, as a
// writer of frames knows them: read from the device once, then grown by the
// meta the writer hands over, as the tree applies it within its node cap.
// Kept as a meta tree of types alone ({name: {"type", "children"}}).
class FrameTreeShape
{
public:
    bool isKnown() const { return m_known; }
    // The device's meta tree as read; maxNodes: its node cap (< 0 for none).
    void setTree(const QVariantMap &metaTree);
    // A meta tree the device applies, after what was set or applied before.
    void apply(const QVariantMap &meta, int maxNodes);
    int nodes() const { return m_nodes; }
    const QVariantMap &tree() const { return m_tree; }

private:
    QVariantMap m_tree;
    int m_nodes = 0;
    bool m_known = false;
};

// A table's list (its new rows) that a later frame's list replaced in a
// waiting state. In order it was written, so its rows go in as well.
struct FrameTableList
{
    QStringList path; // node keys from the root
    QVariant rows;
};

// Frames waiting at a frame writer, merged into one state in place: a frame
// costs what it holds, never what has waited.
struct FrameState
{
    QVariantMap meta;
    QVariantMap values;
    int frames = 0;
    // Nodes its meta would add to the tree.
    int newNodes = 0;
    // Value entries for nodes that neither the tree nor its meta holds.
    int unknownValues = 0;
    // The lists of table nodes that later frames replaced in values, in the
    // order sent; written after meta, before values.
    QList<FrameTableList> tableLists;
    // Rows (an empty list counts one) those lists hold, per table.
    QHash<QStringList, int> tableListRows;
};

namespace FrameMerge {

// The room a frame may take in a state: new nodes (beyond the tree and the
// state's meta) and value entries for unknown nodes.
struct Room
{
    int nodes = 0;
    int unknownValues = 0;
    // Rows of replaced lists a state keeps per table beside its last list:
    // older ones the table would push out at once (its row cap).
    int tableRows = std::numeric_limits<int>::max();
};

// Whether taking the frame into state leaves the tree that applying state,
// then the frame, leaves: later on top of earlier per key, meta before
// values. False where that cannot hold or cannot be told:
// - a map following a value of another type at the same key (in order it
//   replaces the value; merged it would merge into the tree's);
// - a meta entry whose type differs from the state's (in order the node of
//   the earlier type is kept beside the new one);
// - a meta entry that makes a node (new, or beside one of another type)
//   where the state's values write: in order those values found no node or
//   the old one. Without a known tree every node not typed alike by the
//   state's meta counts as made.
bool isExact(const FrameState &state, const QVariantMap &meta, const QVariantMap &values,
             const FrameTreeShape &tree);

// Takes the frame into state, as applying it after the state would leave
// the tree; what the tree does not apply (null content, entries that are
// not maps, meta entries without type) does not replace what came before.
// New nodes and unknown value entries past room are left out and counted in
// *refused; room shrinks by what is taken.
void take(FrameState &state, const QVariantMap &meta, const QVariantMap &values, int frames,
          const FrameTreeShape &tree, Room *room, int *refused);

// The nodes a meta entry makes: itself and every typed entry below it.
int entryNodes(const QVariantMap &entry);

// The state's replaced table lists as value trees, in the order to write.
QList<QVariantMap> tableListTrees(const FrameState &state);

// Whether nodes of the type hold rows: each list written adds its entries
// as new rows, rather than standing for the node's current value.
bool isTableType(const QString &type);

} // namespace FrameMerge
