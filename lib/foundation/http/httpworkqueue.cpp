#include "httpworkqueue.h"

#include "httpserver.h"
#include "logburst.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcZvxHttp)

// The queue as the tickets see it: a ticket may go on another thread, or
// after the queue.
struct HttpWorkQueue::Shared
{
    QMutex mutex;
    HttpWorkQueue *queue = nullptr;
};

struct HttpWorkQueue::Ticket::Place
{
    // Held: a place among those running; Aside: given back while the work
    // waits; Resumed: the work took another (or goes on without one).
    enum class State { Held, Aside, Resumed };
    std::shared_ptr<Shared> shared;
    State state = State::Held; // under shared->mutex

    ~Place()
    {
        QMutexLocker lock(&shared->mutex);
        // Always from the event loop: the place frees outside whatever
        // callback dropped the ticket.
        HttpWorkQueue *queue = shared->queue;
        if (!queue || state == State::Resumed)
            return;
        if (state == State::Held)
            QMetaObject::invokeMethod(queue, [queue] { queue->released(); }, Qt::QueuedConnection);
        else
            QMetaObject::invokeMethod(queue, [queue] { queue->asideGone(); }, Qt::QueuedConnection);
    }
};

bool HttpWorkQueue::Ticket::giveBack()
{
    if (!m_place)
        return false;
    HttpWorkQueue *queue = nullptr;
    {
        QMutexLocker lock(&m_place->shared->mutex);
        queue = m_place->shared->queue;
        if (!queue || m_place->state != Place::State::Held || queue->m_aside >= queue->m_maxAside)
            return false;
        m_place->state = Place::State::Aside;
    }
    ++queue->m_aside;
    queue->released();
    return true;
}

void HttpWorkQueue::Ticket::resume(HttpResponse *response, Work next)
{
    if (!response || !next)
        return;
    if (!m_place) {
        next(response, Ticket());
        return;
    }
    HttpWorkQueue *queue = nullptr;
    {
        QMutexLocker lock(&m_place->shared->mutex);
        queue = m_place->shared->queue;
        if (m_place->state == Place::State::Held) {
            lock.unlock();
            next(response, *this);
            return;
        }
    }
    // No queue: no server that could send the answer.
    if (queue)
        queue->resume(m_place, response, std::move(next));
}

HttpWorkQueue::HttpWorkQueue(QObject *parent)
    : QObject(parent)
    , m_shared(std::make_shared<Shared>())
    , m_deadlineTimer(new QTimer(this))
    , m_logLines(std::make_unique<LogBurst>())
{
    m_shared->queue = this;
    m_deadlineTimer->setSingleShot(true);
    connect(m_deadlineTimer, &QTimer::timeout, this, &HttpWorkQueue::expire);
}

HttpWorkQueue::~HttpWorkQueue()
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->queue = nullptr;
}

qint64 HttpWorkQueue::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void HttpWorkQueue::setLimits(int running, int waiting)
{
    m_maxRunning = qMax(1, running);
    m_maxWaiting = qMax(0, waiting);
    startWaiting();
}

void HttpWorkQueue::setWaitDeadline(int ms)
{
    m_waitDeadlineMs = qMax(1, ms);
    m_deadlineTimer->stop();
    armDeadline();
}

void HttpWorkQueue::run(HttpResponse *response, Work work, const QByteArray &key)
{
    if (!response || !work)
        return;
    if (m_running < m_maxRunning && m_waitingCount == 0 && hasRoom()) {
        start(response, work);
        return;
    }
    // Its wait counts from when its request arrived: one pipelined behind
    // others waited with them before it was parsed.
    const qint64 now = qMin(nowMs(), response->requestArrivedMs());
    if (!key.isEmpty()) {
        if (const std::shared_ptr<Joined> joined = m_joinable.value(key).lock()) {
            joined->responses.append({response, now});
            return;
        }
    }
    const QObject *connection = response->parent();
    if (m_waitingCount >= m_maxWaiting) {
        qsizetype index = -1;
        const QObject *longest
            = m_maxWaiting > 0 ? deepestPipelineAbove(response->connectionPipeline(), &index) : nullptr;
        if (!longest) {
            refuse(response);
            return;
        }
        // The newest waiting request of the deepest pipeline that none
        // joined gives way; the rest of its line keeps its order.
        Line &line = m_lines[longest];
        Waiting last = line.takeAt(index);
        --m_waitingCount;
        disconnect(last.gone);
        if (line.isEmpty()) {
            m_lines.remove(longest);
            removeTurn(longest);
        }
        if (last.joined && m_joinable.value(last.joined->key).lock() == last.joined)
            m_joinable.remove(last.joined->key);
        if (last.response)
            refuse(last.response);
        else
            ++m_dropped;
    }
    Waiting waiting;
    waiting.response = response;
    waiting.sinceMs = now;
    waiting.work = std::move(work);
    if (!key.isEmpty()) {
        waiting.joined = std::make_shared<Joined>();
        waiting.joined->key = key;
        m_joinable.insert(key, waiting.joined);
    }
    // A client that leaves frees its place in the line at once.
    watch(&waiting);
    Line &line = m_lines[connection];
    if (line.isEmpty())
        m_turns.push_back(connection);
    line.append(std::move(waiting));
    ++m_waitingCount;
    armDeadline();
}

void HttpWorkQueue::watch(Waiting *waiting)
{
    HttpResponse *response = waiting->response.data();
    const QObject *connection = response->parent();
    waiting->gone = connect(response, &QObject::destroyed, this,
                            [this, connection, response] { forget(connection, response); });
}

void HttpWorkQueue::wait(Waiting waiting, const QObject *after)
{
    const QObject *connection = waiting.response->parent();
    watch(&waiting);
    Line &line = m_lines[connection];
    if (std::find(m_turns.begin(), m_turns.end(), connection) == m_turns.end()) {
        // Its turn comes where the one it took over from had its turn.
        auto at = std::find(m_turns.begin(), m_turns.end(), after);
        m_turns.insert(at == m_turns.end() ? m_turns.begin() : at, connection);
    }
    // Asked before the requests its connection has waiting, as its answers
    // go in order.
    line.prepend(std::move(waiting));
    ++m_waitingCount;
    armDeadline();
}

void HttpWorkQueue::refuse(HttpResponse *response, bool expired)
{
    ++m_refused;
    if (expired) {
        ++m_expired;
        if (m_logLines->admit("expired", lcZvxHttp()))
            qCWarning(lcZvxHttp).noquote()
                << QStringLiteral("A costly answer waited %1 ms to be made (%2 being made, %3 waiting, room for "
                                  "answers: %4): refused it with 503")
                       .arg(m_waitDeadlineMs)
                       .arg(m_running)
                       .arg(m_waitingCount)
                       .arg(hasRoom() ? QStringLiteral("yes") : QStringLiteral("no"));
    } else if (m_logLines->admit("refused", lcZvxHttp())) {
        qCWarning(lcZvxHttp).noquote()
            << QStringLiteral("%1 costly answers are being made and %2 wait: refused another with 503")
                   .arg(m_running)
                   .arg(m_waitingCount);
    }
    response->setStatusCode(503);
    response->addHeader(QByteArrayLiteral("Retry-After"), QByteArray::number(RetryAfterSeconds));
    response->end(QByteArrayLiteral("Busy: too many answers are being made; ask again shortly"));
}

const QObject *HttpWorkQueue::deepestPipelineAbove(int depth, qsizetype *index) const
{
    const QObject *deepest = nullptr;
    for (auto it = m_lines.constBegin(); it != m_lines.constEnd(); ++it) {
        const HttpResponse *newest = it->last().response.data();
        const int lineDepth = newest ? newest->connectionPipeline() : 0;
        if (lineDepth <= depth)
            continue;
        // Others that joined a request would lose their answer with it.
        for (qsizetype i = it->size() - 1; i >= 0; --i) {
            const Waiting &waiting = it->at(i);
            // One that gave its place back has waited long already.
            if (waiting.resumed)
                continue;
            const bool joinedByOthers = waiting.joined
                && std::any_of(waiting.joined->responses.cbegin(), waiting.joined->responses.cend(),
                               [](const Asked &asked) { return !asked.response.isNull(); });
            if (!joinedByOthers) {
                deepest = it.key();
                depth = lineDepth;
                *index = i;
                break;
            }
        }
    }
    return deepest;
}

void HttpWorkQueue::removeTurn(const QObject *connection)
{
    for (auto it = m_turns.begin(); it != m_turns.end(); ++it) {
        if (*it == connection) {
            m_turns.erase(it);
            return;
        }
    }
}

HttpWorkQueue::Asked HttpWorkQueue::takeJoined(Joined *joined)
{
    while (joined && !joined->responses.isEmpty()) {
        Asked asked = joined->responses.takeFirst();
        if (asked.response)
            return asked;
    }
    return {};
}

void HttpWorkQueue::resume(const std::shared_ptr<Ticket::Place> &place, HttpResponse *response, Work next)
{
    {
        QMutexLocker lock(&m_shared->mutex);
        if (place->state == Ticket::Place::State::Aside)
            --m_aside;
        place->state = Ticket::Place::State::Resumed;
    }
    // It asked before every request that waits.
    if (m_running < m_maxRunning && hasRoom()) {
        begin(response, next);
        return;
    }
    Waiting waiting;
    waiting.response = response;
    waiting.sinceMs = nowMs();
    waiting.work = std::move(next);
    waiting.resumed = true;
    const QObject *connection = response->parent();
    wait(std::move(waiting), nullptr);
    // Its connection's turn comes first, whatever else of it waits.
    removeTurn(connection);
    m_turns.push_front(connection);
}

void HttpWorkQueue::asideGone()
{
    m_aside = qMax(0, m_aside - 1);
}

void HttpWorkQueue::begin(HttpResponse *response, const Work &work)
{
    ++m_running;
    Ticket ticket;
    ticket.m_place = std::make_shared<Ticket::Place>();
    ticket.m_place->shared = m_shared;
    work(response, std::move(ticket));
}

void HttpWorkQueue::start(HttpResponse *response, const Work &work, std::shared_ptr<Joined> joined)
{
    ++m_started;
    if (joined) {
        // Joined no more: a later request asked after this answer is made.
        if (m_joinable.value(joined->key).lock() == joined)
            m_joinable.remove(joined->key);
        // The answer, once made, goes to all that joined it. Should its own
        // client go first, the first of the others still there takes its
        // place, first in its line: made under the same limits, as a place
        // and room allow, and within a deadline of its own from then on.
        connect(response, &HttpResponse::ended, this, [response, joined] {
            while (HttpResponse *other = takeJoined(joined.get()).response.data())
                other->endAs(*response);
        });
        const QObject *connection = response->parent();
        connect(response, &QObject::destroyed, this, [this, work, joined, connection] {
            Asked next = takeJoined(joined.get());
            if (!next.response)
                return;
            Waiting waiting;
            waiting.response = next.response;
            waiting.sinceMs = nowMs();
            waiting.work = work;
            waiting.joined = joined;
            wait(std::move(waiting), connection);
            // Not from within the destruction under way.
            QMetaObject::invokeMethod(this, [this] { startWaiting(); }, Qt::QueuedConnection);
        });
    }
    begin(response, work);
}

void HttpWorkQueue::released()
{
    m_running = qMax(0, m_running - 1);
    startWaiting();
}

void HttpWorkQueue::startWaiting()
{
    // One request per connection and turn; nothing is made while the
    // answers held leave no room.
    while (m_running < m_maxRunning && !m_turns.empty() && hasRoom()) {
        const QObject *connection = m_turns.front();
        m_turns.pop_front();
        const auto found = m_lines.find(connection);
        if (found == m_lines.end())
            continue;
        Waiting next = found->takeFirst();
        --m_waitingCount;
        if (found->isEmpty())
            m_lines.erase(found);
        else
            m_turns.push_back(connection);
        disconnect(next.gone);
        HttpResponse *response = next.response ? next.response.data() : takeJoined(next.joined.get()).response.data();
        if (!response) {
            ++m_dropped;
            if (next.joined && m_joinable.value(next.joined->key).lock() == next.joined)
                m_joinable.remove(next.joined->key);
            continue;
        }
        if (next.resumed)
            begin(response, next.work);
        else
            start(response, next.work, next.joined);
    }
}

void HttpWorkQueue::armDeadline()
{
    if (m_deadlineTimer->isActive() || m_waitingCount == 0)
        return;
    qint64 earliest = std::numeric_limits<qint64>::max();
    for (const Line &line : std::as_const(m_lines)) {
        for (const Waiting &waiting : line)
            earliest = qMin(earliest, waiting.sinceMs);
    }
    if (earliest == std::numeric_limits<qint64>::max())
        return;
    m_deadlineTimer->start(int(qBound<qint64>(0, earliest + m_waitDeadlineMs - nowMs(), qint64(m_waitDeadlineMs))));
}

void HttpWorkQueue::expire()
{
    const qint64 now = nowMs();
    const auto overdue = [this, now](qint64 sinceMs) { return now - sinceMs >= m_waitDeadlineMs; };
    // Refused only once the lines are as they stay: an answer's end may
    // reach back into the queue.
    QList<QPointer<HttpResponse>> refusals;
    std::vector<std::pair<Waiting, const QObject *>> moved;
    for (auto it = m_lines.begin(); it != m_lines.end();) {
        Line &line = *it;
        for (qsizetype i = 0; i < line.size();) {
            Waiting &waiting = line[i];
            if (!overdue(waiting.sinceMs)) {
                ++i;
                continue;
            }
            refusals.append(waiting.response);
            // It alone waited this long: the first that joined it and is
            // within its own deadline takes its place, in its own line; the
            // others past theirs are refused as well.
            Asked next;
            while ((next = takeJoined(waiting.joined.get())).response && overdue(next.sinceMs))
                refusals.append(next.response);
            disconnect(waiting.gone);
            Waiting taken = line.takeAt(i);
            --m_waitingCount;
            if (next.response) {
                Waiting successor;
                successor.response = next.response;
                successor.sinceMs = next.sinceMs;
                successor.work = taken.work;
                successor.joined = taken.joined;
                if (next.response->parent() == it.key()) {
                    watch(&successor);
                    line.insert(i, std::move(successor));
                    ++m_waitingCount;
                    ++i;
                } else {
                    moved.emplace_back(std::move(successor), it.key());
                }
            } else if (taken.joined && m_joinable.value(taken.joined->key).lock() == taken.joined) {
                m_joinable.remove(taken.joined->key);
            }
        }
        if (line.isEmpty()) {
            removeTurn(it.key());
            it = m_lines.erase(it);
        } else {
            ++it;
        }
    }
    m_deadlineTimer->stop();
    for (auto &[successor, after] : moved) {
        if (successor.response)
            wait(std::move(successor), after);
    }
    for (const QPointer<HttpResponse> &response : std::as_const(refusals)) {
        if (response && !response->isEnded())
            refuse(response, true);
    }
    m_deadlineTimer->stop();
    armDeadline();
}

void HttpWorkQueue::forget(const QObject *connection, HttpResponse *response)
{
    const auto found = m_lines.find(connection);
    if (found == m_lines.end())
        return;
    Line &line = *found;
    for (qsizetype i = 0; i < line.size(); ++i) {
        // The pointer is only compared: the object is being destroyed.
        if (!line.at(i).response.isNull() && line.at(i).response.data() != response)
            continue;
        Waiting gone = line.takeAt(i);
        --m_waitingCount;
        disconnect(gone.gone);
        const bool empty = line.isEmpty();
        if (empty)
            m_lines.erase(found);
        // One that joined it takes its place, in its own connection's line:
        // this one's goes with its connection.
        if (const Asked next = takeJoined(gone.joined.get()); next.response) {
            Waiting successor;
            successor.response = next.response;
            successor.sinceMs = next.sinceMs;
            successor.work = std::move(gone.work);
            successor.joined = gone.joined;
            wait(std::move(successor), connection);
        } else {
            if (gone.joined && m_joinable.value(gone.joined->key).lock() == gone.joined)
                m_joinable.remove(gone.joined->key);
            ++m_dropped;
        }
        if (empty && !m_lines.contains(connection))
            removeTurn(connection);
        return;
    }
}
