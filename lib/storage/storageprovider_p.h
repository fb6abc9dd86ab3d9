#pragma once

#include "storageprovider.h"

#include <QObject>
#include <QPointer>
#include <QThread>

class StorageProviderPrivate : public QObject
{
    Q_OBJECT
public:
    explicit StorageProviderPrivate(const QString &name) : name(name) {}

    StorageProvider *q_ptr = nullptr;
    QString name;
};

// Wraps a caller's callback so that the answer is posted to the context
// object's thread. Empty when there is nobody to answer (null context or
// empty callback). The context is held weakly: a context destroyed before
// delivery receives nothing.
template <typename Arg>
std::function<void(const Arg &)> deliverToContext(QObject *context,
                                                  std::function<void(const Arg &)> callback)
{
    if (!context || !callback)
        return {};
    QPointer<QObject> guard(context);
    return [guard, callback = std::move(callback)](const Arg &arg) {
        QObject *target = guard.data();
        if (!target)
            return;
        QMetaObject::invokeMethod(
            target,
            [guard, callback, arg] {
                if (guard)
                    callback(arg);
            },
            Qt::QueuedConnection);
    };
}

// Owns the thread of a file store and carries requests to its worker object.
// Requests run one at a time in arrival order.
class StorageWorkerHost
{
public:
    using Operation = std::function<void(const StorageResultCallback &, const StorageErrorCallback &)>;

    // worker: no parent; it is moved to the new thread (a child of
    // threadParent) and deleted when that thread finishes.
    StorageWorkerHost(QObject *threadParent, QObject *worker, const QString &threadName);
    ~StorageWorkerHost();

    QThread *thread() const { return m_thread; }

    void start();
    // Queues an operation on the worker thread; its answers go to context.
    void post(QObject *context, StorageResultCallback callback, StorageErrorCallback errorCallback,
              Operation operation) const;
    // Runs an operation on the worker thread and waits for it (bounded by
    // blockingReadTimeout()). Called on the worker thread itself, it runs at
    // once instead of deadlocking.
    QVariant runBlocking(const StorageErrorCallback &errorCallback, Operation operation) const;
    // Lets the worker finish every request queued so far, ends the thread and
    // waits for it.
    void stop();

    static int blockingReadTimeout();
    static void setBlockingReadTimeout(int ms);

private:
    QThread *m_thread;
    QObject *m_worker;
    bool m_started = false;
};
