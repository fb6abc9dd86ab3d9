#pragma once

#include "answerpath.h"
#include "storageprovider.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <memory>

class StorageProviderPrivate : public QObject
{
    Q_OBJECT
public:
    explicit StorageProviderPrivate(const QString &name) : name(name) {}

    StorageProvider *q_ptr = nullptr;
    QString name;
    // Files set aside so far (see StorageProvider::setAside()).
    std::atomic<int> setAside{0};
};

// What a blocking caller waits for.
struct BlockingAnswer
{
    QSemaphore done;
    QVariant result;
    int code = -1;
    bool failed = false;
};

// The answer channel of one request, used once on the worker thread. For an
// asynchronous call the answer goes to the context object's thread through
// an answer path made on the caller's thread; nothing is delivered when the
// context is null, the callback is empty or the context has been destroyed
// before delivery.
class StorageWorkerHost;

class StorageReply
{
public:
    // Made on the caller's thread, answered on worker's.
    StorageReply(QObject *context, StorageResultCallback callback, StorageErrorCallback errorCallback,
                 QThread *worker);
    explicit StorageReply(std::shared_ptr<BlockingAnswer> answer);
    // An answer looked up on the context's own thread, delivered together
    // with the other answers of the same burst (see
    // StorageWorkerHost::deliverBatched); leaveFor() before it goes to the
    // worker instead.
    StorageReply(const StorageWorkerHost *batchHost, QObject *context, StorageResultCallback callback,
                 StorageErrorCallback errorCallback);
    // On the caller's thread: the reply is to be answered on worker.
    void leaveFor(QThread *worker);

    void result(const QVariant &value);
    void error(int code);

private:
    template <typename Arg>
    void deliver(std::function<void(const Arg &)> &callback, const Arg &arg);

    // Only for an answer looked up on the context's thread.
    QPointer<QObject> m_context;
    AnswerPath m_path;
    StorageResultCallback m_result;
    StorageErrorCallback m_error;
    std::shared_ptr<BlockingAnswer> m_blocking;
    const StorageWorkerHost *m_batchHost = nullptr;
};

// Owns the thread of a file store and carries requests to its worker object.
// Requests run one at a time in arrival order.
class StorageWorkerHost
{
public:
    // worker: no parent; it is moved to the new thread (a child of
    // threadParent) and deleted when that thread finishes.
    StorageWorkerHost(QObject *threadParent, QObject *worker, const QString &threadName);
    ~StorageWorkerHost();

    QThread *thread() const { return m_thread; }

    void start();

    // Queues operation(StorageReply &) on the worker thread; its answers go
    // to context.
    template <typename Operation>
    void post(QObject *context, StorageResultCallback callback, StorageErrorCallback errorCallback,
              Operation operation) const
    {
        m_pending.fetch_add(1, std::memory_order_relaxed);
        m_generation.fetch_add(1, std::memory_order_relaxed);
        QMetaObject::invokeMethod(
            m_worker,
            [operation = std::move(operation), pending = &m_pending,
             reply = StorageReply(context, std::move(callback), std::move(errorCallback), m_thread)]() mutable {
                operation(reply);
                pending->fetch_sub(1, std::memory_order_release);
            },
            Qt::QueuedConnection);
    }

    // True when no request of any caller is queued or running, so every
    // request made so far (from this thread too) has been worked on.
    bool idle() const { return m_pending.load(std::memory_order_acquire) == 0; }
    // Requests of every caller queued or running.
    int pending() const { return m_pending.load(std::memory_order_acquire); }
    bool onWorkerThread() const { return QThread::currentThread() == m_thread; }

    // Runs operation(StorageReply &) on the worker thread and waits for it
    // (bounded by blockingReadTimeout() and by within, the caller's own
    // time; past either the code of the cause TimedOut); errorCallback then
    // gets the code in the calling thread. On the worker thread itself it
    // runs at once instead of deadlocking.
    template <typename Operation>
    QVariant runBlocking(const StorageErrorCallback &errorCallback, Operation operation,
                         QDeadlineTimer within = QDeadlineTimer(QDeadlineTimer::Forever)) const
    {
        auto answer = std::make_shared<BlockingAnswer>();
        if (QThread::currentThread() == m_thread) {
            StorageReply reply(answer);
            operation(reply);
        } else if (!m_started) {
            refuseNotStarted(*answer);
        } else {
            m_pending.fetch_add(1, std::memory_order_relaxed);
            m_generation.fetch_add(1, std::memory_order_relaxed);
            QMetaObject::invokeMethod(
                m_worker,
                [answer, operation = std::move(operation), pending = &m_pending]() mutable {
                    StorageReply reply(answer);
                    operation(reply);
                    pending->fetch_sub(1, std::memory_order_release);
                    answer->done.release();
                },
                Qt::QueuedConnection);
            if (!waitFor(*answer, within)) {
                // The worker still owns the answer; report the time-out only,
                // as the cause it is: one that goes away.
                if (errorCallback)
                    errorCallback(timedOutCode());
                return {};
            }
        }
        if (answer->failed) {
            if (errorCallback)
                errorCallback(answer->code);
            return {};
        }
        return std::move(answer->result);
    }

    // Runs call later on the current thread, which is context's. Answers
    // looked up on the caller's thread in one burst share one posted event
    // instead of one each; a request that goes to the worker in between
    // starts a new burst, so answers keep the order of their requests.
    void deliverBatched(QObject *context, std::function<void()> call) const;

    // Lets the worker finish every request queued so far, ends the thread and
    // waits for it.
    void stop();

    // How long a blocking read waits (ms, default 30000); tests shorten it.
    static int blockingReadTimeout();
    static void setBlockingReadTimeout(int ms);

private:
    static int timedOutCode();
    void refuseNotStarted(BlockingAnswer &answer) const;
    bool waitFor(BlockingAnswer &answer, QDeadlineTimer within) const;

    QThread *m_thread;
    QObject *m_worker;
    bool m_started = false;
    mutable std::atomic<int> m_pending{0};
    mutable std::atomic<quint64> m_generation{0};
};
