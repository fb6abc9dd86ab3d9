#include "acceptgate.h"

#include <QLoggingCategory>
#include <QTimer>

AcceptGate::AcceptGate(const QLoggingCategory &category, std::function<void(bool)> setAccepting, QObject *parent)
    : QObject(parent)
    , m_category(category)
    , m_setAccepting(std::move(setAccepting))
{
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
        if (!m_retryPending)
            resume();
    }
}

void AcceptGate::opened()
{
    ++m_connections;
    if (m_connections >= m_maxConnections && !m_atCap) {
        m_atCap = true;
        m_setAccepting(false);
        qCWarning(m_category) << "Serving" << m_connections << "connections; no more are accepted until one closes";
    }
}

void AcceptGate::closed()
{
    m_connections = qMax(0, m_connections - 1);
    if (m_atCap && m_connections < m_maxConnections) {
        m_atCap = false;
        if (!m_retryPending)
            resume();
    }
}

void AcceptGate::acceptFailed(const QString &why)
{
    qCWarning(m_category).noquote() << "Cannot accept a connection:" << why << "- trying again in" << RetryMs << "ms";
    m_setAccepting(false);
    if (m_retryPending)
        return;
    m_retryPending = true;
    QTimer::singleShot(RetryMs, this, [this] {
        m_retryPending = false;
        if (!m_atCap)
            resume();
    });
}

void AcceptGate::resume()
{
    m_setAccepting(true);
    QMetaObject::invokeMethod(this, &AcceptGate::reopened, Qt::QueuedConnection);
}
