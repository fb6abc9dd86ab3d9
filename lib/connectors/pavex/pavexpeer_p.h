#pragma once

#include "logburst.h"
#include "pavexinformation.h"
#include "pavexpeer.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>

#include <map>

class PavexPeerWorker;
class QThread;

// What the worker heard, waiting for the main thread. Any host on the LAN can
// answer faster than the main thread handles answers, so nothing here is one
// event per datagram: per device waits its latest discovery answer with the
// count of its repeats, and its get answers merged into one. An answer that
// comes again moves behind the others, so what one host sent keeps its
// order. The worker schedules one delivery at a time; the main thread takes
// a batch per turn of its event loop. Used by both threads.
class PavexPeerInbox
{
public:
    enum class Kind { Discovery, Get, DiscoverySent };
    struct Entry
    {
        Kind kind = Kind::Discovery;
        QString key;
        PavexInformation information;
        // Discovery: answers that came after the first while it waited;
        // DiscoverySent: requests after the first.
        int repeats = 0;
    };

    // Devices whose answers may wait at once; answers of more are refused.
    static constexpr int MaxWaiting = 256;
    // Entries the main thread handles per turn of its event loop.
    static constexpr int BatchSize = 32;

    // Worker thread. Each returns whether a delivery is to be scheduled
    // (none was since the main thread took the last entries).
    bool addDiscovery(const PavexInformation &information);
    bool addGet(const PavexInformation &information);
    // Answers after this belong to the new request: never merged with earlier ones.
    bool addDiscoverySent();

    // Main thread: the next entries in order, at most BatchSize. *more tells
    // whether others wait; the delivery then stays scheduled.
    QList<Entry> take(bool *more);

    int waiting() const;
    qint64 refused() const;

private:
    bool add(Kind kind, const QString &key, const PavexInformation &information);
    bool scheduleLocked();

    mutable QMutex m_mutex;
    // By arrival of their latest answer.
    std::map<quint64, Entry> m_entries;
    // Key of a device's answer -> its place in m_entries, for the answers
    // since the last discovery request.
    QHash<QString, quint64> m_placeOf;
    quint64 m_next = 0;
    int m_answers = 0;
    bool m_scheduled = false;
    qint64 m_refused = 0;
    // Worker thread only.
    LogBurst m_lines;
};

class PavexPeerPrivate : public QObject
{
public:
    explicit PavexPeerPrivate(PavexPeer *q);

    template<typename Call>
    void post(Call &&call)
    {
        QMetaObject::invokeMethod(worker, [w = worker, call = std::forward<Call>(call)]() { call(w); },
                                  Qt::QueuedConnection);
    }

    // Worker thread: queues one delivery when the inbox asks for one.
    void schedule(bool needed);
    // Main thread: one batch out of the inbox.
    void deliver();

    PavexPeer *q;
    PavexPeerWorker *worker;
    QThread *thread;
    PavexPeerInbox inbox;
};
