/*
 * Sends frames to one device, one write at a time, and folds those that arrive meanwhile into a
 * short list of waiting states. write() sends at once when idle; otherwise it merges into the last
 * waiting state or opens a new one. landed() handles the device's answer, sends the oldest waiting
 * state and then emits written(). Two tree shapes steer the merging: m_shape already includes the
 * write in flight, and m_lastBase adds the waiting states before the last. treeRead() rebuilds
 * both once the device's tree arrives.
 */
#include "framewriter.h"

#include "logger.h"
#include "nodecap.h"

#include <limits>

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFrameWriter, "zvx.device.frames")

FrameWriter::FrameWriter(AbstractDevice *device, const QString &name, QObject *parent)
    : QObject(parent)
    , m_device(device)
    , m_name(name)
{
    // Read before the first write is queued behind it.
    if (device)
        device->metaTree(this, [this](const QVariantMap &tree) { treeRead(tree); });
}

FrameWriter::~FrameWriter()
{
    // Queued behind the write in flight; the device's worker runs its queue
    // before it ends. No answer: this writer is gone by then.
    if (!m_device)
        return;
    // Oldest first, since each state was merged against the tree its predecessors leave.
    for (const State &state : std::as_const(m_waiting))
        m_device->writeFrame(state.meta, state.values, m_maxNodes, DefaultMaxTableRows, nullptr, {},
                             FrameMerge::tableListTrees(state));
}

int FrameWriter::waitingNewNodes() const
{
    int nodes = 0;
    for (const State &state : m_waiting)
        nodes += state.newNodes;
    return nodes;
}

int FrameWriter::waitingUnknownValues() const
{
    int entries = 0;
    for (const State &state : m_waiting)
        entries += state.unknownValues;
    return entries;
}

FrameMerge::Room FrameWriter::room() const
{
    // The tree's nodes include those of the write in flight.
    const int cap = m_maxNodes < 0 ? std::numeric_limits<int>::max() / 2 : m_maxNodes;
    // With a cap of 2000, 1200 nodes in the tree and 300 waiting, 500 new nodes still fit. Unknown
    // values have a budget of their own, which the tree's size does not reduce.
    return {qMax(0, cap - m_shape.nodes() - waitingNewNodes()), qMax(0, cap - waitingUnknownValues()),
            DefaultMaxTableRows};
}

void FrameWriter::treeRead(const QVariantMap &metaTree)
{
    m_shape.setTree(metaTree);
    for (const QVariantMap &meta : std::as_const(m_sentBeforeRead))
        m_shape.apply(meta, m_maxNodes);
    m_sentBeforeRead.clear();
    m_lastBase = m_shape;
    // Stops before the last state: with three waiting, only the first two go into the base.
    for (qsizetype i = 0; i + 1 < m_waiting.size(); ++i)
        m_lastBase.apply(m_waiting.at(i).meta, m_maxNodes);
}

// Returns true even if room ran out and parts of the frame were left out; those are only counted
// for the log.
bool FrameWriter::write(const QVariantMap &meta, const QVariantMap &values, int frames)
{
    if (!m_device)
        return false;
    if (!m_inFlight) {
        send(State{meta, values, frames, 0, 0, {}, {}});
        return true;
    }
    FrameMerge::Room left = room();
    int refused = 0;
    // Must run before m_lastBase moves on below, as it judges the frame against the current last
    // state.
    const bool exact = m_waiting.isEmpty() || FrameMerge::isExact(m_waiting.last(), meta, values, m_lastBase);
    if (m_waiting.isEmpty() || (!exact && m_waiting.size() < MaxWaitingStates)) {
        // Shared, not copied: the shape detaches only where it grows.
        if (m_waiting.isEmpty())
            m_lastBase = m_shape;
        else
            m_lastBase.apply(m_waiting.last().meta, m_maxNodes);
        // Appended only after the base took in the previous last state, which last() would no
        // longer return.
        m_waiting.append(State());
        FrameMerge::take(m_waiting.last(), meta, values, frames, m_lastBase, &left, &refused);
    } else {
        // All waiting states are taken, so the frame is merged despite the mismatch and the list
        // stays bounded.
        if (!exact)
            ++m_inexact;
        FrameMerge::take(m_waiting.last(), meta, values, frames, m_lastBase, &left, &refused);
        ++m_merged;
        ++m_mergedSinceLine;
    }
    m_refusedWaiting += quint64(refused);
    return true;
}

// The state must already be out of m_waiting, because clear() would destroy a reference into it.
void FrameWriter::send(const State &state)
{
    if (!m_device) {
        m_waiting.clear();
        return;
    }
    m_inFlight = true;
    if (m_shape.isKnown())
        m_shape.apply(state.meta, m_maxNodes);
    else if (!state.meta.isEmpty() && m_sentBeforeRead.size() < MaxWaitingStates)
        m_sentBeforeRead.append(state.meta); // one at most: the read answers before the first write
    // Copied for the callback, which may run after the state is gone.
    const int frames = state.frames;
    m_device->writeFrame(state.meta, state.values, m_maxNodes, DefaultMaxTableRows, this,
                         [this, frames](int refusedNodes) { landed(frames, refusedNodes); },
                         FrameMerge::tableListTrees(state));
}

void FrameWriter::landed(int frames, int refusedNodes)
{
    m_inFlight = false;
    if (refusedNodes > 0 && m_lines.admit("refused nodes", lcFrameWriter())) {
        qCWarning(lcFrameWriter).noquote()
            << QStringLiteral("%1: a frame would grow the device's tree past %2 nodes; %3 new nodes refused")
                   .arg(Logger::quoted(m_name))
                   .arg(m_maxNodes)
                   .arg(refusedNodes);
    }
    if (m_refusedWaiting > 0 && m_lines.admit("refused waiting", lcFrameWriter())) {
        qCWarning(lcFrameWriter).noquote()
            << QStringLiteral("%1: frames waiting for the device would grow its tree past %2 nodes; %3 new nodes "
                              "and values of unknown nodes left out")
                   .arg(Logger::quoted(m_name))
                   .arg(m_maxNodes)
                   .arg(m_refusedWaiting);
        // Reset only once a line was admitted, so counts held back add up for the next one.
        m_refusedWaiting = 0;
    }
    if (m_mergedSinceLine > 0 && m_lines.admit("merged frames", lcFrameWriter())) {
        qCInfo(lcFrameWriter).noquote()
            << QStringLiteral("%1: %2 frames merged into later ones while the device was writing, their values "
                              "replaced and their table rows kept (%3 in all, %4 merged inexactly)")
                   .arg(Logger::quoted(m_name))
                   .arg(m_mergedSinceLine)
                   .arg(m_merged)
                   .arg(m_inexact);
        m_mergedSinceLine = 0;
    }
    // The next write goes before the answer: a receiver that writes again
    // finds this one's successor in flight.
    if (!m_waiting.isEmpty())
        send(m_waiting.takeFirst());
    emit written(frames);
}
