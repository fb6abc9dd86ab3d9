#pragma once

#include <QtGlobal>

class HttpConnection;

// Picks the connection that gives way first when the port must close one:
// the one that holds the most for the longest without its client's
// progress, weighed as held units times the milliseconds since that
// progress. A connection whose client reads (it took output of its own
// lately) gives way after every one whose client does not, whatever their
// weights; among those the longest without progress goes first, what it
// holds counting only between equal times. Equal weights go by the order mark, the lowest first. The
// server's three closings (room for a waiting client, answers left unread,
// requests held) offer their candidates here with what each of them counts.
class GiveWayChoice
{
public:
    // held: what the connection holds that counts here (bytes, or 1 where
    // only the time counts); stalledMs: how long its client has let it hold
    // that without progress, the time the server itself paused the
    // connection left out.
    void offer(HttpConnection *connection, qint64 held, qint64 stalledMs, quint64 order = 0, bool reads = false);

    // Null when nothing holding anything was offered.
    HttpConnection *connection() const { return m_connection; }
    qint64 held() const { return m_held; }
    qint64 stalledMs() const { return m_stalledMs; }

private:
    HttpConnection *m_connection = nullptr;
    bool m_reads = false;
    double m_weight = 0;
    qint64 m_held = 0;
    qint64 m_stalledMs = 0;
    quint64 m_order = 0;
};
