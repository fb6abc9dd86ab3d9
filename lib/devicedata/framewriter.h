#pragma once

#include "abstractdevice.h"
#include "framemerge.h"
#include "logburst.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

// Writes the frames an outside source sends for one device, with one write
// in flight at a time. Frames that come meanwhile wait as one state in which
// a later frame replaces an earlier one per key, as applying them one after
// the other would leave the tree; their meta goes before their values. A
// table's list is new rows, not a value: one that a later list replaces is
// kept and written before the state's values, so no row is lost. So a
// client faster than the device's stores fills no queue, and its last frame
// is always written. The waiting states hold no more new nodes than the
// tree may still take (it knows the tree's node types: read once, then
// grown by what it writes), and merging a frame costs what the frame holds.
// Lives in its caller's thread.
class FrameWriter : public QObject
{
    Q_OBJECT
public:
    // The nodes a device's tree may grow to by frames; new nodes past it are
    // refused. A device of the imaging software has some hundred.
    static constexpr int DefaultMaxNodes = 2000;
    // The rows a message table that frames write keeps (each new message
    // text adds one); the oldest go first.
    static constexpr int DefaultMaxTableRows = 500;
    // Waiting states at most. A frame that cannot be merged exactly into the
    // last one (see FrameMerge::isExact()) waits as a state of its own while there is
    // room, else it is merged anyway.
    static constexpr int MaxWaitingStates = 4;

    FrameWriter(AbstractDevice *device, const QString &name, QObject *parent = nullptr);
    // Hands what waits to the device, which writes it before its worker
    // ends: a stop or a change of device loses no frame that was read.
    ~FrameWriter() override;

    // False when the device is gone. frames: what the write counts for in
    // written() (0 for a frame that is no reading).
    bool write(const QVariantMap &meta, const QVariantMap &values, int frames = 1);

    AbstractDevice *device() const { return m_device.data(); }
    void setMaxNodes(int nodes) { m_maxNodes = nodes; }
    int maxNodes() const { return m_maxNodes; }
    // Writes handed to the device and not answered yet: 0 or 1.
    int writesInFlight() const { return m_inFlight ? 1 : 0; }
    int waitingStates() const { return int(m_waiting.size()); }
    // Frames merged into a later frame's state, since the start.
    quint64 mergedFrames() const { return m_merged; }

    // The node types of the device's tree as this writer knows them.
    const FrameTreeShape &treeShape() const { return m_shape; }
    // New nodes and value entries for unknown nodes that the waiting states hold.
    int waitingNewNodes() const;
    int waitingUnknownValues() const;

signals:
    // A write landed: the number of frames it carried, as write() counted them.
    void written(int frames);

private:
    using State = FrameState;

    void send(const State &state);
    void landed(int frames, int refusedNodes);
    // What the waiting states may still take.
    FrameMerge::Room room() const;
    void treeRead(const QVariantMap &metaTree);

    QPointer<AbstractDevice> m_device;
    QString m_name;
    int m_maxNodes = DefaultMaxNodes;
    bool m_inFlight = false;
    QList<State> m_waiting;
    // The tree after the write in flight.
    FrameTreeShape m_shape;
    // The tree the last waiting state applies to: m_shape with the meta of
    // every waiting state before the last. A frame is judged and taken
    // against it, so a node retyped by an earlier waiting state counts as
    // retyped.
    FrameTreeShape m_lastBase;
    // Metas handed over before the tree was read, applied to it once read.
    QList<QVariantMap> m_sentBeforeRead;
    quint64 m_refusedWaiting = 0;
    quint64 m_merged = 0;
    quint64 m_mergedSinceLine = 0;
    quint64 m_inexact = 0;
    LogBurst m_lines;
};
