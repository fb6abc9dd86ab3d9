#include "httpworkqueue.h"

#include "httpserver.h"
#include "logburst.h"

#include <QLoggingCategory>
#include <QMutex>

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
    std::shared_ptr<Shared> shared;

    ~Place()
    {
        QMutexLocker lock(&shared->mutex);
        // Always from the event loop: the place frees outside whatever
        // callback dropped the ticket.
        if (HttpWorkQueue *queue = shared->queue)
            QMetaObject::invokeMethod(queue, [queue] { queue->released(); }, Qt::QueuedConnection);
    }
};

HttpWorkQueue::HttpWorkQueue(QObject *parent)
    : QObject(parent)
    , m_shared(std::make_shared<Shared>())
    , m_logLines(std::make_unique<LogBurst>())
{
    m_shared->queue = this;
}

HttpWorkQueue::~HttpWorkQueue()
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->queue = nullptr;
}

void HttpWorkQueue::setLimits(int running, int waiting)
{
    m_maxRunning = qMax(1, running);
    m_maxWaiting = qMax(0, waiting);
    startWaiting();
}

void HttpWorkQueue::run(HttpResponse *response, Work work, const QByteArray &key)
{
    if (!response || !work)
        return;
    if (m_running < m_maxRunning && m_waitingCount == 0 && hasRoom()) {
        start(response, work);
        return;
    }
    if (!key.isEmpty()) {
        if (const std::shared_ptr<Joined> joined = m_joinable.value(key).lock()) {
            joined->responses.append(response);
            return;
        }
    }
    const QObject *connection = response->parent();
    if (m_waitingCount >= m_maxWaiting) {
        const QObject *longest = m_maxWaiting > 0 ? deepestPipelineAbove(response->connectionPipeline()) : nullptr;
        if (!longest) {
            refuse(response);
            return;
        }
        // The newest waiting request of the deepest pipeline gives way; the
        // rest of its line keeps its order.
        Line &line = m_lines[longest];
        Waiting last = line.takeLast();
        --m_waitingCount;
        disconnect(last.gone);
        if (line.isEmpty()) {
            m_lines.remove(longest);
            removeTurn(longest);
        }
        if (last.response)
            refuse(last.response);
        else
            ++m_dropped;
        refuseJoined(last.joined);
    }
    Waiting waiting;
    waiting.response = response;
    waiting.work = std::move(work);
    if (!key.isEmpty()) {
        waiting.joined = std::make_shared<Joined>();
        waiting.joined->key = key;
        m_joinable.insert(key, waiting.joined);
    }
    // A client that leaves frees its place in the line at once.
    waiting.gone = connect(response, &QObject::destroyed, this,
                           [this, connection, response] { forget(connection, response); });
    Line &line = m_lines[connection];
    if (line.isEmpty())
        m_turns.push_back(connection);
    line.append(std::move(waiting));
    ++m_waitingCount;
}

void HttpWorkQueue::refuse(HttpResponse *response)
{
    ++m_refused;
    if (m_logLines->admit("refused", lcZvxHttp()))
        qCWarning(lcZvxHttp).noquote()
            << QStringLiteral("%1 costly answers are being made and %2 wait: refused another with 503")
                   .arg(m_running)
                   .arg(m_waitingCount);
    response->setStatusCode(503);
    response->addHeader(QByteArrayLiteral("Retry-After"), QByteArray::number(RetryAfterSeconds));
    response->end(QByteArrayLiteral("Busy: too many answers are being made; ask again shortly"));
}

const QObject *HttpWorkQueue::deepestPipelineAbove(int depth) const
{
    const QObject *deepest = nullptr;
    for (auto it = m_lines.constBegin(); it != m_lines.constEnd(); ++it) {
        const HttpResponse *newest = it->last().response.data();
        const int lineDepth = newest ? newest->connectionPipeline() : 0;
        if (lineDepth > depth) {
            deepest = it.key();
            depth = lineDepth;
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

void HttpWorkQueue::refuseJoined(const std::shared_ptr<Joined> &joined)
{
    if (!joined)
        return;
    m_joinable.remove(joined->key);
    while (HttpResponse *response = takeJoined(joined.get()))
        refuse(response);
}

HttpResponse *HttpWorkQueue::takeJoined(Joined *joined)
{
    while (joined && !joined->responses.isEmpty()) {
        if (HttpResponse *response = joined->responses.takeFirst().data())
            return response;
    }
    return nullptr;
}

void HttpWorkQueue::start(HttpResponse *response, const Work &work, std::shared_ptr<Joined> joined)
{
    ++m_running;
    ++m_started;
    if (joined) {
        // Joined no more: a later request asked after this answer is made.
        if (m_joinable.value(joined->key).lock() == joined)
            m_joinable.remove(joined->key);
        // The answer, once made, goes to all that joined it. Should its own
        // client go first, the work is run again for the first of the
        // others that is still there.
        connect(response, &HttpResponse::ended, this, [response, joined] {
            while (HttpResponse *other = takeJoined(joined.get()))
                other->endAs(*response);
        });
        connect(response, &QObject::destroyed, this, [this, work, joined] {
            if (HttpResponse *next = takeJoined(joined.get()))
                start(next, work, joined);
        });
    }
    Ticket ticket;
    ticket.m_place = std::make_shared<Ticket::Place>();
    ticket.m_place->shared = m_shared;
    work(response, std::move(ticket));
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
        HttpResponse *response = next.response ? next.response.data() : takeJoined(next.joined.get());
        if (!response) {
            ++m_dropped;
            if (next.joined && m_joinable.value(next.joined->key).lock() == next.joined)
                m_joinable.remove(next.joined->key);
            continue;
        }
        start(response, next.work, next.joined);
    }
}

void HttpWorkQueue::forget(const QObject *connection, HttpResponse *response)
{
    const auto found = m_lines.find(connection);
    if (found == m_lines.end())
        return;
    Line &line = *found;
    for (qsizetype i = 0; i < line.size(); ++i) {
        // The pointer is only compared: the object is being destroyed.
        if (line.at(i).response.isNull() || line.at(i).response.data() == response) {
            Waiting &gone = line[i];
            disconnect(gone.gone);
            // One that joined it takes its place, in the same turn.
            if (HttpResponse *next = takeJoined(gone.joined.get())) {
                gone.response = next;
                gone.gone = connect(next, &QObject::destroyed, this,
                                    [this, connection, next] { forget(connection, next); });
                return;
            }
            if (gone.joined && m_joinable.value(gone.joined->key).lock() == gone.joined)
                m_joinable.remove(gone.joined->key);
            line.removeAt(i);
            --m_waitingCount;
            ++m_dropped;
            break;
        }
    }
    if (line.isEmpty()) {
        m_lines.erase(found);
        removeTurn(connection);
    }
}
