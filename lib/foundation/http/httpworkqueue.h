#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

class QTimer;

#include <deque>
#include <functional>
#include <memory>

class HttpResponse;
class LogBurst;

// Answers that are costly to make (a device's whole tree: its worker renders
// it, this thread turns it into JSON) are made a few at a time. Requests
// wait in one line per connection, in their order, and the connections take
// turns; all lines together are bounded. At the bound a request takes the
// place of the newest waiting request of the connection that pipelines
// deepest (most requests arrived and not yet answered), when that is deeper
// than its own, so that clients that pipeline cannot shut out one that asks
// one thing at a time; the request that gives way, or one that finds no
// deeper pipeline, gets 503 with Retry-After at once; a request that others
// joined never gives way so. One whose client has gone by its turn is
// dropped unmade. A request for the same data (the same key) as one that
// waits joins it: the answer is made once, after all of them asked, and
// each gets it, its body shared; should the request it joined go, the first
// one left takes its place, under the same limits. While the answers the
// port holds leave no room (setOutputRoom()), nothing more is made. No
// request waits longer than the deadline (setWaitDeadline()) for a place or
// for room: then it gets 503 with Retry-After, it alone; those that joined
// it keep waiting, each within its own deadline from when it asked.
// A work that waits for something slow of its own (a table another process
// holds locked) gives its place back meanwhile (Ticket::giveBack(), a
// bounded number at once) and takes one again to end, before every request
// that waits (Ticket::resume()): one slow source holds no place others need.
class HttpWorkQueue : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultRunning = 2;
    static constexpr int DefaultWaiting = 32;
    // What a refused client is told to wait before it asks again.
    static constexpr int RetryAfterSeconds = 1;
    // How long a request waits for a place or for room before it is refused.
    static constexpr int DefaultWaitDeadlineMs = 3000;
    // Works that gave their place back while they wait, at once: each may
    // end with an answer made meanwhile (a device's tree), held until it
    // has a place again.
    static constexpr int DefaultAside = 8;

    class Ticket;
    // Starts the answer to response; it holds ticket until the answer is
    // made (or given up).
    using Work = std::function<void(HttpResponse *response, Ticket ticket)>;

    // Held by a work while it runs, copied into its callbacks: its place
    // frees when the last copy goes, on whatever thread, whether the
    // callback ran or was dropped unrun.
    class Ticket
    {
    public:
        Ticket() = default;
        // On the queue's thread. The work waits for something of its own
        // (rows behind another process's lock): its place goes to others
        // meanwhile. False, the place kept, when maxAside() works wait so
        // already (the caller refuses its request for later), or when the
        // ticket holds no place.
        bool giveBack();
        // On the queue's thread. The work goes on with next(response): at
        // once while the place is held; given back, as soon as a place and
        // room allow, before every request that waits, and within the wait
        // deadline from now (then 503 with Retry-After).
        void resume(HttpResponse *response, Work next);

    private:
        friend class HttpWorkQueue;
        struct Place;
        std::shared_ptr<Place> m_place;
    };
    explicit HttpWorkQueue(QObject *parent = nullptr);
    ~HttpWorkQueue() override;

    // Works running at once (at least one), and waiting beyond them.
    void setLimits(int running, int waiting);
    int maxRunning() const { return m_maxRunning; }
    int maxWaiting() const { return m_maxWaiting; }
    // How long a request may wait to be made (for a place among those made
    // at once, or for room), from when it asked; at least 1 ms.
    void setWaitDeadline(int ms);
    int waitDeadline() const { return m_waitDeadlineMs; }
    // Works that may have given their place back at once (at least none).
    void setMaxAside(int aside) { m_maxAside = qMax(0, aside); }
    int maxAside() const { return m_maxAside; }

    // Runs work now when a place is free, else once one frees. Given a key,
    // a request that waits with the same key takes response along: work
    // runs once for both.
    void run(HttpResponse *response, Work work, const QByteArray &key = QByteArray());
    // Whether the answers held leave room for another; nothing is made
    // while they do not, until outputRoomReturned().
    void setOutputRoom(std::function<bool()> hasRoom) { m_hasRoom = std::move(hasRoom); }
    void outputRoomReturned() { startWaiting(); }

    int runningCount() const { return m_running; }
    int waitingCount() const { return m_waitingCount; }
    // Works that gave their place back and have not taken one again.
    int asideCount() const { return m_aside; }
    // Since the start: works run, works dropped because their client had
    // gone, requests refused for want of room (at the bound or past their
    // deadline), and of these past their deadline.
    quint64 startedCount() const { return m_started; }
    quint64 droppedCount() const { return m_dropped; }
    quint64 refusedCount() const { return m_refused; }
    quint64 expiredCount() const { return m_expired; }

private:
    struct Shared;
    // Requests that take the answer of another: joined while it waits, told
    // once it ends.
    struct Asked
    {
        QPointer<HttpResponse> response;
        qint64 sinceMs = 0; // when it asked, or took the place of another
    };
    struct Joined
    {
        QByteArray key;
        QList<Asked> responses;
    };
    struct Waiting
    {
        QPointer<HttpResponse> response;
        qint64 sinceMs = 0;
        Work work;
        QMetaObject::Connection gone;
        std::shared_ptr<Joined> joined;
        bool resumed = false; // a work that gave its place back
    };

    // The requests of one connection, in their order.
    using Line = QList<Waiting>;

    void start(HttpResponse *response, const Work &work, std::shared_ptr<Joined> joined = {});
    // Runs work in a place of its own.
    void begin(HttpResponse *response, const Work &work);
    void resume(const std::shared_ptr<Ticket::Place> &place, HttpResponse *response, Work next);
    void asideGone();
    bool hasRoom() const { return !m_hasRoom || m_hasRoom(); }
    // The first of joined still there, taken out; null when none is.
    static Asked takeJoined(Joined *joined);
    // Puts waiting (a request that took the place of another) first in its
    // own connection's line, its connection's turn where after's was.
    void wait(Waiting waiting, const QObject *after);
    // Watches for waiting's client going.
    void watch(Waiting *waiting);
    // Refuses what waited past its deadline; arms the timer for the next.
    void expire();
    void armDeadline();
    static qint64 nowMs();
    void released();
    void startWaiting();
    void forget(const QObject *connection, HttpResponse *response);
    void refuse(HttpResponse *response, bool expired = false);
    // The line that gives way at the bound: the one whose connection
    // pipelines deepest, if deeper than depth (the asking connection's), so
    // that clients alike do not trade places; of it the newest request that
    // none joined (*index).
    const QObject *deepestPipelineAbove(int depth, qsizetype *index) const;
    void removeTurn(const QObject *connection);

    std::shared_ptr<Shared> m_shared;
    std::function<bool()> m_hasRoom;
    // The requests that wait and may be joined, by key.
    QHash<QByteArray, std::weak_ptr<Joined>> m_joinable;
    // Keyed by the connection (the responses' parent), only compared: a line
    // holds only its own connection's requests, and goes with the last of
    // them, so no line outlives its connection.
    QHash<const QObject *, Line> m_lines;
    // Connections with a line, in turn order.
    std::deque<const QObject *> m_turns;
    int m_waitingCount = 0;
    int m_maxRunning = DefaultRunning;
    int m_maxWaiting = DefaultWaiting;
    int m_running = 0;
    int m_maxAside = DefaultAside;
    int m_aside = 0;
    quint64 m_started = 0;
    quint64 m_dropped = 0;
    quint64 m_refused = 0;
    quint64 m_expired = 0;
    int m_waitDeadlineMs = DefaultWaitDeadlineMs;
    QTimer *m_deadlineTimer;
    // Any client can draw refusals by the thousand.
    std::unique_ptr<LogBurst> m_logLines;
};
