/*
 * Gives a device's data work a thread of its own, behind a front object that callers use from
 * outside. DevicePrivate builds the worker, moves it to the thread and relays its signals;
 * Device::start() runs the thread, which then sets the worker going with the meta tree given at
 * construction. Requests with a context and a callback are passed on to the worker, while
 * value(name) blocks its caller on a shared answer slot. The last identity and the blocking limit
 * are shared between threads, one under a mutex, the other as an atomic. Deleting the Device lets
 * queued requests run, then ends the thread.
 */
#include "device.h"
#include "device_p.h"

#include "devicedatahelper.h"
#include "deviceworker.h"
#include "storageprovider.h"

#include <QDebug>
#include <QMutex>
#include <QWaitCondition>

#include <atomic>

namespace {

// Registered during static initialization, so that queued connections can carry a Device pointer
// under this name.
const int registeredDevice = [] {
    qRegisterMetaType<Device *>("Device*");
    return 0;
}();

// One limit for the blocking reads of all devices in the process; atomic because the thread that
// sets it and the threads that read may differ.
std::atomic<qint64> blockingTimeoutMs{5000};

// Result slot of one blocking read; outlives the wait when the worker answers late.
struct BlockingAnswer
{
    QMutex mutex;
    QWaitCondition ready;
    // Set together with value under the mutex. The waiting side tests this flag, since a condition
    // may wake without an answer and an invalid value can be a real answer.
    bool answered = false;
    QVariant value;
};

} // namespace

// The worker gets no parent, because moveToThread() refuses an object that has one; state and
// thread are children of this object. Nothing runs until Device::start().
DevicePrivate::DevicePrivate(const QUuid &uuid, const QVariantMap &meta, Device *q)
    : QObject(q)
    , uuid(uuid)
    , state(new DeviceState(this))
    , thread(new QThread(this))
    , worker(new DeviceWorker(uuid))
    , q(q)
{
    const QString id = uuid.toString(QUuid::WithBraces);
    worker->setObjectName(QStringLiteral("DeviceWorker %1").arg(id));
    thread->setObjectName(QStringLiteral("DeviceWorker%1").arg(id));
    worker->moveToThread(thread);

    // Deletes the worker in its own thread: QThread still carries out deferred deletions after
    // finished(), when the event loop has ended.
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    // Direct, with q only as the context: the signal is passed on in the thread that emits it, and
    // receivers living elsewhere get it queued through their own connection.
    connect(worker, &DeviceWorker::initialized, q, [q] { emit q->initialized(); }, Qt::DirectConnection);
    connect(worker, &DeviceWorker::initializationFailed, q,
            [q](int code, const QStringList &files) { emit q->initializationFailed(code, files); },
            Qt::DirectConnection);
    connect(
        worker, &DeviceWorker::identityChanged, q,
        [this](const QString &serial, const QString &cloudId, bool blank) {
            {
                // Stored before the signal goes out, so that a receiver asking identity() finds
                // the new state. The lock ends with the inner block, because a slot run directly
                // by identityChanged() may call identity(), which takes the same non-recursive
                // mutex.
                QMutexLocker lock(&identityMutex);
                identity = {serial, cloudId, blank};
            }
            emit this->q->identityChanged();
        },
        Qt::DirectConnection);
    // started() is emitted in the new thread before its event loop runs; queued, start(meta)
    // becomes a job of that loop. The copy w keeps the lambda off the member, which stopWorker()
    // clears.
    DeviceWorker *w = worker;
    connect(thread, &QThread::started, w, [w, meta] { w->start(meta); }, Qt::QueuedConnection);
}

DevicePrivate::~DevicePrivate()
{
    // Done in the destructor's body, while identityMutex and identity still exist: jobs the worker
    // finishes during the stop may still write them directly.
    stopWorker();
    deleteWorker();
}

void DevicePrivate::stopWorker()
{
    // After deleteWorker() there is no thread left, and a further call does nothing.
    if (!thread)
        return;
    if (thread->isRunning()) {
        // The worker may be waiting for a table another process holds
        // locked: from now on that lock holds up the stop once.
        worker->stopping();
        // Quit behind the requests already queued, so that each of them still
        // gets its answer.
        QThread *t = thread;
        QMetaObject::invokeMethod(worker, [t] { t->quit(); }, Qt::QueuedConnection);
        // Blocks the caller until the queue has drained, so it must not be called in the worker
        // thread. By then finished() has had the worker deleted.
        thread->wait();
    } else if (!thread->isFinished()) {
        // Never started: the worker's thread will not run to delete it.
        delete worker;
    }
    // The worker is gone in each case above. With the pointer cleared, a second call deletes
    // nothing and queuedWrites() answers 0.
    worker = nullptr;
}

void DevicePrivate::deleteWorker()
{
    if (!thread)
        return;
    // When the destructor calls this, the thread is still a child, so ~QObject() deletes it at
    // once and the posted deletion is dropped. A QThread must not be destroyed while it runs,
    // hence stopWorker() first.
    thread->deleteLater();
    thread = nullptr;
}

Device::Device(const QUuid &uuid, const QVariantMap &meta, QObject *parent)
    : AbstractDevice(parent)
    , d(new DevicePrivate(uuid, meta, this))
{
    // An automatic connection, unlike the direct ones in DevicePrivate: a flush emitted in the
    // worker thread reaches this object's thread through its event loop.
    connect(d->worker, &DeviceWorker::flush, this, &AbstractDevice::flush);
}

Device::~Device()
{
    // The worker must be gone before the members of this object are.
    delete d;
    d = nullptr;
}

// Works from the uuid alone, without a Device object: each pair that storesOf() gives adds its
// files to one flat list.
QStringList Device::storeFiles(const QUuid &uuid)
{
    QStringList files;
    for (const auto &store : DeviceWorker::storesOf(uuid))
        files << StorageProvider::filesOf(store.first, store.second);
    return files;
}

void Device::start()
{
    d->thread->start(QThread::InheritPriority);
}

QUuid Device::uuid() const
{
    return d->uuid;
}

Device::Identity Device::identity() const
{
    // The copy is made under the lock, so serial, cloud id and blank come from the same update.
    QMutexLocker lock(&d->identityMutex);
    return d->identity;
}

// Like the other forwarding calls, this goes straight to the worker from the calling thread and
// needs one that has not been stopped.
void Device::setConfigTree(const QVariantMap &tree, QObject *context, Done done)
{
    d->worker->setConfigTree(tree, context, std::move(done));
}

void Device::setMetaTree(const QVariantMap &tree, QObject *context, Done done)
{
    d->worker->setMetaTree(tree, context, std::move(done));
}

void Device::setValueTree(const QVariantMap &tree, QObject *context, Done done)
{
    d->worker->setValueTree(tree, context, std::move(done));
}

void Device::storeValueTree(const QVariantMap &tree, QObject *context, Stored stored)
{
    d->worker->storeValueTree(tree, context, std::move(stored));
}

void Device::setTransactionTree(const QVariantMap &tree, QObject *context, Done done)
{
    d->worker->setTransactionTree(tree, context, std::move(done));
}

void Device::setValue(const QString &path, const QVariant &value, QObject *context, Done done)
{
    d->worker->setValue(path, value, context, std::move(done));
}

void Device::writeFrame(const QVariantMap &meta, const QVariantMap &values, int maxNodes, int maxTableRows,
                        QObject *context, FrameDone done, const QList<QVariantMap> &tableLists)
{
    d->worker->writeFrame(meta, values, maxNodes, maxTableRows, context, std::move(done), tableLists);
}

int Device::queuedWrites() const
{
    // The worker is null once stopWorker() has run; no write is waiting then.
    return d->worker ? d->worker->queuedWrites() : 0;
}

void Device::updateTransactionTree(TreeChange change, QObject *context, TreeCallback done)
{
    d->worker->updateTransactionTree(std::move(change), context, std::move(done));
}

void Device::configTree(const QString &path, QObject *context, TreeCallback callback)
{
    d->worker->configTree(path, context, std::move(callback));
}

void Device::configTree(QObject *context, TreeCallback callback)
{
    d->worker->configTree(context, std::move(callback));
}

void Device::transactionTree(const QString &path, QObject *context, TreeCallback callback)
{
    d->worker->transactionTree(path, context, std::move(callback));
}

void Device::transactionTree(QObject *context, TreeCallback callback)
{
    d->worker->transactionTree(context, std::move(callback));
}

void Device::value(const QString &path, QObject *context, ValueCallback callback)
{
    d->worker->value(path, context, std::move(callback));
}

void Device::value(const QString &path, QObject *context, ValueCallback callback, QDateTime at)
{
    d->worker->value(path, context, std::move(callback), at);
}

void Device::properties(const QString &path, QObject *context, ValueCallback callback)
{
    d->worker->properties(path, context, std::move(callback));
}

void Device::metaTree(QObject *context, TreeCallback callback)
{
    d->worker->metaTree(context, std::move(callback));
}

void Device::metaTree(const QString &path, QObject *context, TreeCallback callback)
{
    d->worker->metaTree(path, context, std::move(callback));
}

void Device::valueTree(QObject *context, TreeCallback callback)
{
    d->worker->valueTree(context, std::move(callback));
}

void Device::valueTree(const QString &path, QObject *context, TreeCallback callback)
{
    d->worker->valueTree(path, context, std::move(callback));
}

void Device::valueTree(QObject *context, TreeCallback callback, QDateTime at, ReadRefused refused,
                       ReadWaits waits)
{
    d->worker->valueTree(context, std::move(callback), at, std::move(refused), std::move(waits));
}

void Device::valueTree(const QString &path, QObject *context, TreeCallback callback, QDateTime at,
                       ReadRefused refused, ReadWaits waits)
{
    d->worker->valueTree(path, context, std::move(callback), at, std::move(refused), std::move(waits));
}

void Device::valueTreeJson(QObject *context, std::function<void(const QByteArray &)> callback)
{
    d->worker->valueTreeJson(context, std::move(callback));
}

bool Device::currentValueTreeJson(QByteArray *json) const
{
    return d->worker->currentValueTreeJson(json);
}

QVariant Device::value(const QString &name)
{
    const QString workerName = d->worker->objectName();
    // In the worker thread the job below could not run, as the waiting call would hold up the very
    // loop that has to run it. Without a running thread there is no loop at all.
    if (QThread::currentThread() == d->thread || !d->thread->isRunning()) {
        qWarning().noquote() << QStringLiteral("Failed to fetch %1 from %2").arg(name, workerName)
                   << "- the worker thread cannot answer now";
        return {};
    }

    // Shared by this call and the job: when the wait gives up, the job still holds the slot and
    // writes its late answer there, not into a stack frame that is gone.
    auto answer = std::make_shared<BlockingAnswer>();
    DeviceWorker *worker = d->worker;
    QMetaObject::invokeMethod(
        worker,
        [worker, name, answer] {
            // Read before the lock is taken: the waiting side needs the mutex back to give up, so
            // a slow read under the lock would stretch its time limit.
            const QVariant value = worker->value(name);
            QMutexLocker lock(&answer->mutex);
            answer->value = value;
            answer->answered = true;
            answer->ready.wakeAll();
        },
        Qt::QueuedConnection);

    // Fixed once for the whole wait: with 5000 ms, a wake-up without an answer after 3000 ms
    // leaves 2000 ms, not another 5000.
    QDeadlineTimer deadline(blockingTimeoutMs.load());
    QMutexLocker lock(&answer->mutex);
    // An answer given before the lock was taken is seen here without waiting. If the thread ends
    // before it reaches the job, the deadline ends the wait.
    while (!answer->answered) {
        if (!answer->ready.wait(&answer->mutex, deadline)) {
            qWarning().noquote() << QStringLiteral("Failed to fetch %1 from %2").arg(name, workerName) << "- no answer within"
                       << blockingTimeoutMs.load() << "ms";
            return {};
        }
    }
    return answer->value;
}

void Device::subscribeMetaTree(const QString &path, TreeCallback callback, QObject *context)
{
    d->worker->subscribeMetaTree(path, std::move(callback), context);
}

void Device::subscribeTransactionTree(const QString &path, TreeCallback callback, QObject *context)
{
    d->worker->subscribeTransactionTree(path, std::move(callback), context);
}

void Device::subscribeValueTree(const QString &path, TreeCallback callback, QObject *context)
{
    d->worker->subscribeValueTree(path, std::move(callback), context);
}

void Device::subscribeConfigTree(const QString &path, TreeCallback callback, QObject *context)
{
    d->worker->subscribeConfigTree(path, std::move(callback), context);
}

bool Device::hasConnector(const Types::DeviceConnectorType &type)
{
    // Looks at whether the state object has an entry for the type, not at the state held there.
    // The worker is not asked, so its queue does not delay the answer.
    return d->state->states().contains(type);
}

void Device::setDeviceConnectionState(const Types::DeviceConnectorType &type, Types::DeviceConnectionState state)
{
    d->state->connectionStateChanged(type, state);
}

void Device::confirmMessage(const QVariantMap &message, ConfirmCallback callback, QObject *context)
{
    d->worker->confirmMessage(message, std::move(callback), context);
}

void Device::requestCurrentMessage(QObject *context, TreeCallback callback, ReadRefused refused)
{
    d->worker->currentMessage(context, std::move(callback), std::move(refused));
}

void Device::requestCloudId(QObject *context, ValueCallback callback)
{
    if (!callback)
        return;
    // The tree is read from its root name down: {deviceData: {config: {cloudid: "c7"}}} gives
    // "c7". A level that is missing or not a map leaves cloudId invalid, and the callback runs all
    // the same.
    configTree(QStringLiteral("deviceData"), context, [callback](const QVariantMap &tree) {
        QVariant cloudId;
        const QVariant root = tree.value(QStringLiteral("deviceData"));
        if (DeviceDataHelper::isMap(root)) {
            const QVariant config = root.toMap().value(QStringLiteral("config"));
            if (DeviceDataHelper::isMap(config))
                cloudId = config.toMap().value(QStringLiteral("cloudid"));
        }
        callback(cloudId);
    });
}

void Device::requestDataRead(QObject *context, std::function<void(DeviceRead)> callback, ReadRefused refused,
                             ReadWaits waits)
{
    d->worker->dataRead(context, std::move(callback), std::move(refused), std::move(waits));
}

void Device::setCloudId(QObject *context, Done done, const QVariant &cloudId, const DeviceDataModSet &timestamps)
{
    // A null cloud id adds no entry, so the stored id stays and cannot be erased this way. Null
    // with section times writes the times alone; null without times gives an empty patch.
    QVariantMap patch = timestamps.toSectionMap();
    if (!cloudId.isNull()) {
        // Merged with the section times, so that one config write stores both and done answers for
        // the two together.
        patch = DeviceDataHelper::mergeMaps(
            patch, {{QStringLiteral("deviceData"),
                     QVariantMap{{QStringLiteral("config"), QVariantMap{{QStringLiteral("cloudid"), cloudId}}}}}});
    }
    // The queued call keeps done from running inside setCloudId() and brings it to the context's
    // thread.
    if (patch.isEmpty()) {
        // Nothing to store; the caller still learns that the call is over.
        if (context && done)
            QMetaObject::invokeMethod(context, done, Qt::QueuedConnection);
        return;
    }
    setConfigTree(patch, context, std::move(done));
}

std::chrono::milliseconds Device::blockingReadTimeout()
{
    return std::chrono::milliseconds(blockingTimeoutMs.load());
}

// Counts for reads that begin afterwards, since a waiting one has already fixed its deadline.
// QDeadlineTimer takes -1 as no limit and 0 as already expired.
void Device::setBlockingReadTimeout(std::chrono::milliseconds timeout)
{
    blockingTimeoutMs.store(timeout.count());
}
