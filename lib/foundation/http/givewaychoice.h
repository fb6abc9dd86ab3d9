#pragma once

#include <QtGlobal>

class HttpConnection;

// Picks the connection that is refused first when the requests all
// connections hold exceed their bound: the one that holds the most for the
// longest without its client's progress, weighed as held bytes times the
// milliseconds since that progress. Equal weights go by the order mark, the
// lowest first.
class GiveWayChoice
{
public:
    // held: what the connection holds; stalledMs: how long its client has
    // let it hold that without progress, the time the server itself paused
    // the connection left out.
    void offer(HttpConnection *connection, qint64 held, qint64 stalledMs, quint64 order = 0);

    // Null when nothing holding anything was offered.
    HttpConnection *connection() const { return m_connection; }
    qint64 held() const { return m_held; }
    qint64 stalledMs() const { return m_stalledMs; }

private:
    HttpConnection *m_connection = nullptr;
    double m_weight = 0;
    qint64 m_held = 0;
    qint64 m_stalledMs = 0;
    quint64 m_order = 0;
};
