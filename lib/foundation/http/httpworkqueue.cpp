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
    , m_lines(std::make_unique<LogBurst>())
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

void HttpWorkQueue::run(HttpResponse *response, Work work)
{
    if (!response || !work)
        return;
    if (m_running < m_maxRunning && m_waiting.isEmpty()) {
        start(response, work);
        return;
    }
    if (m_waiting.size() >= m_maxWaiting) {
        ++m_refused;
        if (m_lines->admit("refused", lcZvxHttp()))
            qCWarning(lcZvxHttp).noquote()
                << QStringLiteral("%1 costly answers are being made and %2 wait: refused another with 503")
                       .arg(m_running)
                       .arg(m_waiting.size());
        response->setStatusCode(503);
        response->addHeader(QByteArrayLiteral("Retry-After"), QByteArray::number(RetryAfterSeconds));
        response->end(QByteArrayLiteral("Busy: too many answers are being made; ask again shortly"));
        return;
    }
    Waiting waiting;
    waiting.response = response;
    waiting.work = std::move(work);
    // A client that leaves frees its place in the line at once.
    waiting.gone = connect(response, &QObject::destroyed, this, [this, response] { forget(response); });
    m_waiting.append(std::move(waiting));
}

void HttpWorkQueue::start(HttpResponse *response, const Work &work)
{
    ++m_running;
    ++m_started;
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
    while (m_running < m_maxRunning && !m_waiting.isEmpty()) {
        Waiting next = m_waiting.takeFirst();
        disconnect(next.gone);
        if (!next.response) {
            ++m_dropped;
            continue;
        }
        start(next.response, next.work);
    }
}

void HttpWorkQueue::forget(HttpResponse *response)
{
    for (qsizetype i = 0; i < m_waiting.size(); ++i) {
        // The pointer is only compared: the object is being destroyed.
        if (m_waiting.at(i).response.isNull() || m_waiting.at(i).response.data() == response) {
            disconnect(m_waiting.at(i).gone);
            m_waiting.removeAt(i);
            ++m_dropped;
            return;
        }
    }
}
