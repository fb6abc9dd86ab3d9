#include "givewaychoice.h"

void GiveWayChoice::offer(HttpConnection *connection, qint64 held, qint64 stalledMs, quint64 order)
{
    if (!connection || held <= 0)
        return;
    // +1: what was just offered still ranks by what it holds.
    const double weight = double(held) * double(qMax<qint64>(0, stalledMs) + 1);
    if (m_connection && (weight < m_weight || (weight == m_weight && order >= m_order)))
        return;
    m_connection = connection;
    m_weight = weight;
    m_held = held;
    m_stalledMs = stalledMs;
    m_order = order;
}
