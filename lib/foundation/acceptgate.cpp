/*
 * Two independent causes stop a server's accepting, and both meet in the m_setAccepting callback:
 * m_atCap for the connection cap, m_retryPending for a lack of descriptors or memory. Accepting
 * resumes only when neither holds, so each path that ends one cause checks the other first.
 * acceptNext() drives the accept loop but doesn't count what it takes: its caller reports the
 * connection through opened(), and later its end through closed().
 */
#include "acceptgate.h"

#include "platform/descriptors.h"

#include <QLoggingCategory>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <poll.h>

AcceptGate::AcceptGate(const QLoggingCategory &category, std::function<void(bool)> setAccepting, QObject *parent)
    : QObject(parent)
    , m_category(category)
    , m_setAccepting(std::move(setAccepting))
    , m_retryTimer(new QTimer(this))
    , m_reserve(Platform::DescriptorReserve)
{
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(RetryMs);
    connect(m_retryTimer, &QTimer::timeout, this, &AcceptGate::retry);
}

void AcceptGate::setDescriptorReserve(long count)
{
    m_reserve = qMax(0L, count);
    m_freeEstimate = -1;
}

void AcceptGate::setMaxConnections(int count)
{
    m_maxConnections = qMax(1, count);
    const bool full = m_connections >= m_maxConnections;
    if (full && !m_atCap) {
        m_atCap = true;
        m_setAccepting(false);
    } else if (!full && m_atCap) {
        m_atCap = false;
        // With a retry pending, only the cap's mark goes: retry() or closed() resumes later.
        if (!m_retryPending)
            resume();
    }
}

bool AcceptGate::mayAccept()
{
    if (!isOpen())
        return false;
    if (m_reserve == 0)
        return true;
    // Skips the count while the last one is recent and ample. With a reserve of 100, an estimate
    // of 357 leaves 257 and passes, 356 leads to a new count; so does an estimate of -1.
    if (m_freeEstimate - m_reserve > CountMargin && m_takenSinceCount < CountEvery)
        return true;
    // The connection takes one descriptor; the reserve stays free after it.
    const long free = Platform::freeDescriptors();
    m_freeEstimate = free;
    m_takenSinceCount = 0;
    // A negative count means unknown and lets the accept itself find out. With a reserve of 100,
    // 101 free passes and leaves exactly 100; 100 free pauses.
    if (free < 0 || free > m_reserve)
        return true;
    if (!m_short) {
        m_short = true;
        qCWarning(m_category) << "Only" << free << "file descriptors are free and" << m_reserve
                              << "are kept for new threads, stores and devices; no connection is accepted until more "
                                 "are free";
    }
    pauseForRetry();
    return false;
}

void AcceptGate::backlogEmpty()
{
    if (!m_short)
        return;
    m_short = false;
    if (m_lines.admit("reserve sufficed", m_category))
        qCInfo(m_category) << "Every waiting connection was taken; the file descriptors sufficed again";
}

bool AcceptGate::watchesListener(bool accepting)
{
    if (accepting)
        m_waitSeen = false;
    return accepting || (m_watchAtCap && !m_waitSeen && isFull() && !m_retryPending);
}

bool AcceptGate::clientWaitsAtCap(int listening)
{
    if (!clientWaits(listening))
        return false;
    if (m_watchAtCap)
        m_waitSeen = true;
    return true;
}

bool AcceptGate::clientWaits(int listening)
{
    pollfd entry{listening, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

int AcceptGate::acceptNext(const std::function<int(int *error)> &accept)
{
    while (mayAccept()) {
        int error = 0;
        const int descriptor = accept(&error);
        if (descriptor >= 0)
            return descriptor;
        // These errors concern one attempt or one connection, not the listener, so the next is
        // tried, after asking the gate again.
        if (error == EINTR || error == ECONNABORTED)
            continue;
        // Out of descriptors or memory: pause and try again, rather than
        // stop listening for good.
        if (error != EAGAIN && error != EWOULDBLOCK)
            acceptFailed(QString::fromLocal8Bit(std::strerror(error)));
        else
            backlogEmpty();
        return -1;
    }
    return -1;
}

void AcceptGate::opened()
{
    ++m_connections;
    // The test keeps -1 as "to be counted" and the estimate from falling below zero.
    if (m_freeEstimate > 0)
        --m_freeEstimate;
    ++m_takenSinceCount;
    if (m_connections >= m_maxConnections && !m_atCap) {
        m_atCap = true;
        m_setAccepting(false);
        qCWarning(m_category) << "Serving" << m_connections << "connections; no more are accepted until one closes";
    }
}

void AcceptGate::closed()
{
    m_connections = qMax(0, m_connections - 1);
    // Its descriptor is free again: a pause for want of them ends now.
    if (m_retryPending) {
        m_retryTimer->stop();
        m_retryPending = false;
        // Still full, for instance after the cap was lowered: the retry is off, but m_atCap stays
        // set so that a later close resumes.
        if (m_atCap && m_connections >= m_maxConnections)
            return;
        m_atCap = false;
        resume();
        return;
    }
    if (m_atCap && m_connections < m_maxConnections) {
        m_atCap = false;
        resume();
    }
}

void AcceptGate::acceptFailed(const QString &why)
{
    m_freeEstimate = -1;
    qCWarning(m_category).noquote() << "Cannot accept a connection:" << why << "- trying again in" << RetryMs << "ms";
    pauseForRetry();
}

void AcceptGate::pauseForRetry()
{
    m_freeEstimate = -1;
    if (!m_retryPending) {
        m_retryPending = true;
        m_retryTimer->start();
    }
    m_setAccepting(false);
}

void AcceptGate::retry()
{
    m_retryPending = false;
    // At the cap nothing resumes here; closed() or a higher cap does it.
    if (!m_atCap)
        resume();
}

void AcceptGate::resume()
{
    m_setAccepting(true);
    // Queued, so that receivers run from the event loop and not inside closed() or
    // setMaxConnections(). The gate may have shut again by then, so they still have to ask
    // mayAccept().
    QMetaObject::invokeMethod(this, &AcceptGate::reopened, Qt::QueuedConnection);
}
