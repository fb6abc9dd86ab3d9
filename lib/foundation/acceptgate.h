#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLoggingCategory;

// When a listening server takes new connections. It pauses at a cap of
// connections served at once until one closes (the rest wait in the kernel's
// backlog), and after a failed accept (the process is out of descriptors)
// until a retry interval has passed, instead of giving up listening. The
// server tells it how to pause and resume, and reports every connection it
// takes and every one that ends.
class AcceptGate : public QObject
{
    Q_OBJECT
public:
    static constexpr int RetryMs = 1000;

    // setAccepting(false) pauses the server's accepting, true resumes it.
    AcceptGate(const QLoggingCategory &category, std::function<void(bool)> setAccepting, QObject *parent);

    // Takes effect at once: a cap at or below the connections served pauses
    // accepting, one above them resumes it.
    void setMaxConnections(int count);
    int maxConnections() const { return m_maxConnections; }
    int connectionCount() const { return m_connections; }
    // Below the cap and not waiting to retry: the server may take another.
    bool isOpen() const { return m_connections < m_maxConnections && !m_retryPending; }

    // A connection was taken; at the cap accepting pauses.
    void opened();
    // A connection ended; below the cap accepting resumes.
    void closed();
    // Accepting failed for want of resources: paused, tried again later.
    void acceptFailed(const QString &why);

Q_SIGNALS:
    // Accepting goes on after a pause: connections that waited meanwhile may
    // be taken now (from the event loop).
    void reopened();

private:
    void resume();

    const QLoggingCategory &m_category;
    std::function<void(bool)> m_setAccepting;
    int m_maxConnections = 64;
    int m_connections = 0;
    bool m_atCap = false;
    bool m_retryPending = false;
};
