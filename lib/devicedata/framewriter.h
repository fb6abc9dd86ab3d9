#pragma once

#include "abstractdevice.h"
#include "logburst.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

// Writes the frames an outside source sends for one device, with one write
// in flight at a time. Frames that come meanwhile wait as one state in which
// a later frame replaces an earlier one per key, as applying them one after
// the other would leave the tree; their meta goes before their values. So a
// client faster than the device's stores fills no queue, and its last frame
// is always written. Lives in its caller's thread.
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
    // last one (see merged()) waits as a state of its own while there is
    // room, else it is merged anyway.
    static constexpr int MaxWaitingStates = 4;

    FrameWriter(AbstractDevice *device, const QString &name, QObject *parent = nullptr);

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

    // later on top of earlier (meta or value trees), so that applying the
    // result leaves a tree as applying both in order does: what the tree
    // does not apply (null content, entries that are not maps, meta entries
    // without type) does not replace what came before. *exact turns false
    // where that cannot hold: a map following a value of another type at the
    // same key (in order it replaces the value, merged it would merge into
    // the tree's), or a meta entry whose type changes (in order the node
    // with the earlier type is kept beside the new one).
    static QVariantMap merged(const QVariantMap &earlier, const QVariantMap &later, bool meta, bool *exact);

signals:
    // A write landed: the number of frames it carried, as write() counted them.
    void written(int frames);

private:
    struct State
    {
        QVariantMap meta;
        QVariantMap values;
        int frames = 0;
    };

    void send(const State &state);
    void landed(int frames, int refusedNodes);

    QPointer<AbstractDevice> m_device;
    QString m_name;
    int m_maxNodes = DefaultMaxNodes;
    bool m_inFlight = false;
    QList<State> m_waiting;
    quint64 m_merged = 0;
    quint64 m_mergedSinceLine = 0;
    quint64 m_inexact = 0;
    LogBurst m_lines;
};
