#pragma once

#include "logburst.h"

#include <QObject>
#include <QString>

#include <functional>

class QLoggingCategory;
class QTimer;

// When a listening server takes new connections. It pauses at a cap of
// connections served at once until one closes (the rest wait in the kernel's
// backlog); while taking one more would leave fewer free descriptors than
// the reserve (a new thread without its wake-up pipe ends the process); and
// after a failed accept (out of descriptors or memory). The latter two try
// again when a connection closes or a retry interval has passed, instead of
// giving up listening. The server tells it how to pause and resume, asks
// mayAccept() before every accept and reports every connection it takes and
// every one that ends.
class AcceptGate : public QObject
{
    Q_OBJECT
public:
    static constexpr int RetryMs = 1000;
    // Counting the free descriptors reads the process's descriptor table,
    // which grows with the connections: while far above the reserve, it is
    // counted anew only after this many accepts...
    static constexpr int CountEvery = 32;
    // ...and "far" is this many above the reserve (room for what other
    // threads open meanwhile).
    static constexpr long CountMargin = 256;

    // setAccepting(false) pauses the server's accepting, true resumes it.
    AcceptGate(const QLoggingCategory &category, std::function<void(bool)> setAccepting, QObject *parent);

    // Takes effect at once: a cap at or below the connections served pauses
    // accepting, one above them resumes it.
    void setMaxConnections(int count);
    int maxConnections() const { return m_maxConnections; }
    int connectionCount() const { return m_connections; }
    // Free descriptors an accept must leave (Platform::DescriptorReserve;
    // 0 lets accepting go on until the process is out of them).
    void setDescriptorReserve(long count);
    // Below the cap and not waiting to retry.
    bool isOpen() const { return m_connections < m_maxConnections && !m_retryPending; }
    // Every slot taken: a client that comes waits until one closes.
    bool isFull() const { return m_connections >= m_maxConnections; }
    bool isRetryPending() const { return m_retryPending; }
    // Open, and the descriptors leave room for one more connection above
    // the reserve; otherwise accepting pauses and is tried again later.
    bool mayAccept();

    // A connection was taken; at the cap accepting pauses.
    void opened();
    // A connection ended; below the cap accepting resumes, and a pause for
    // want of descriptors is tried again at once.
    void closed();
    // Accepting failed for want of resources: paused, tried again later.
    void acceptFailed(const QString &why);
    // No connection waits any more: a pause for the reserve logs anew.
    void backlogEmpty();
    // At the cap the server may watch its listening socket for a client
    // that waits (to make room for it, or to report it), once until
    // accepting resumes.
    void setWatchAtCap(bool on) { m_watchAtCap = on; }
    // Whether the listening socket's notifier is to be on: while accepting,
    // and at the cap (not in a pause for want of resources) until a waiting
    // client has been seen.
    bool watchesListener(bool accepting);
    // The listening socket was readable at the cap: whether a client waits
    // now (a readiness seen before the last accept may come late). One that
    // does ends the watch until accepting resumes or watchAgain().
    bool clientWaitsAtCap(int listening);
    bool waitSeen() const { return m_waitSeen; }
    // The client seen waiting has gone: watch for the next one.
    void watchAgain() { m_waitSeen = false; }
    // A client waits in the listening socket's backlog now.
    static bool clientWaits(int listening);

    // Takes the next waiting connection through accept (which returns a
    // descriptor, or -1 with the errno in *error) when the gate allows it.
    // -1 when none is taken: closed gate, empty backlog, or a failure that
    // paused accepting.
    int acceptNext(const std::function<int(int *error)> &accept);

Q_SIGNALS:
    // Accepting goes on after a pause: connections that waited meanwhile may
    // be taken now (from the event loop).
    void reopened();

private:
    void pauseForRetry();
    void retry();
    void resume();

    const QLoggingCategory &m_category;
    std::function<void(bool)> m_setAccepting;
    QTimer *m_retryTimer;
    int m_maxConnections = 64;
    int m_connections = 0;
    long m_reserve;
    bool m_atCap = false;
    bool m_retryPending = false;
    bool m_watchAtCap = false;
    bool m_waitSeen = false;
    // Free descriptors when last counted, less the connections taken since
    // (closed ones are not added back); -1 when to be counted.
    long m_freeEstimate = -1;
    int m_takenSinceCount = 0;
    // Paused for the reserve; logged once until the backlog is empty.
    bool m_short = false;
    // A client that opens and closes one connection at the reserve starts
    // and ends such a pause each time.
    LogBurst m_lines;
};
