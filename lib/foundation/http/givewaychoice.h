#pragma once

#include <QtGlobal>

class HttpConnection;

// Picks the connection that gives way first when the port must close one.
// Connections go by how their clients stand, in the order of Standing; among
// those that do not read (or have not shown yet whether they do), the one
// that holds the most for the longest without its client's progress, weighed
// as held units times the milliseconds since that progress; among those that
// read, the longest without progress (or, keeping pace, the one least ahead
// of it), what it holds counting only between equal times. Equal weights go
// by the order mark, the lowest first. The server's three closings (room for
// a waiting client, answers left unread, requests held) offer their
// candidates here with what each of them counts.
class GiveWayChoice
{
public:
    // How a connection's client stands, in the order they give way.
    enum Standing {
        // Takes nothing of its own (the only standing where reading is not
        // weighed).
        NotReading,
        // Its takes could not have shown yet.
        Unjudged,
        // Takes some, slower than the pace the server promises.
        ReadingBehind,
        Reading,
    };

    // held: what the connection holds that counts here (bytes, or 1 where
    // only the time counts); stalledMs: how long its client has let it hold
    // that without progress, the time the server itself paused the
    // connection left out (for a client keeping pace, how much of its
    // allowance it used).
    void offer(HttpConnection *connection, qint64 held, qint64 stalledMs, quint64 order = 0,
               Standing standing = NotReading);

    // Null when nothing holding anything was offered.
    HttpConnection *connection() const { return m_connection; }
    qint64 held() const { return m_held; }
    qint64 stalledMs() const { return m_stalledMs; }

private:
    HttpConnection *m_connection = nullptr;
    Standing m_standing = NotReading;
    double m_weight = 0;
    qint64 m_held = 0;
    qint64 m_stalledMs = 0;
    quint64 m_order = 0;
};
