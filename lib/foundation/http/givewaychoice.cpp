#include "givewaychoice.h"

void GiveWayChoice::offer(HttpConnection *connection, qint64 held, qint64 stalledMs, quint64 order,
                          Standing standing)
{
    if (!connection || held <= 0)
        return;
    // +1: what was just offered still ranks by what it holds. Among clients
    // that read, the time alone: one that reads a large answer in gulps is
    // not closed, mid-pause, for clients that take less at longer pauses.
    const bool reads = standing >= ReadingBehind;
    const double weight = reads ? double(qMax<qint64>(0, stalledMs)) * double(1LL << 40) + double(held)
                                : double(held) * double(qMax<qint64>(0, stalledMs) + 1);
    if (m_connection
        && (standing > m_standing
            || (standing == m_standing && (weight < m_weight || (weight == m_weight && order >= m_order)))))
        return;
    m_connection = connection;
    m_standing = standing;
    m_weight = weight;
    m_held = held;
    m_stalledMs = stalledMs;
    m_order = order;
}
