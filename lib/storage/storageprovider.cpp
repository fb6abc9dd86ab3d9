#include "storageprovider.h"
#include "storageprovider_p.h"

#include <QLoggingCategory>
#include <QMap>
#include <QMetaType>
#include <QSemaphore>

#include <atomic>
#include <memory>

Q_LOGGING_CATEGORY(lcStorageProvider, "zvx.storage")

namespace {

using Registry = QMap<const QMetaObject *, StorageProvider::TypeFunction>;

// Created on first use and never freed: registrations run during static
// initialisation in whatever order the source files come.
Registry &registry()
{
    static Registry *instance = new Registry;
    return *instance;
}

const int storagesListTypeId = qRegisterMetaType<StoragesList>("StoragesList");

std::atomic<int> blockingTimeoutMs{30000};

} // namespace

StorageProvider::StorageProvider(StorageProviderPrivate *d, QObject *parent)
    : QObject(parent), d_ptr(d)
{
    d->setParent(this);
    d->q_ptr = this;
}

StorageProvider::~StorageProvider() = default;

QString StorageProvider::name() const
{
    return d_ptr->name;
}

void StorageProvider::registerStorageProvider(const QMetaObject *metaObject, TypeFunction typeFunction)
{
    registry().insert(metaObject, typeFunction);
}

StorageProvider *StorageProvider::createStorageProvider(const Types::StorageProviderType &type,
                                                        const QString &name, QObject *parent)
{
    Q_UNUSED(storagesListTypeId);
    const Registry &entries = registry();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!it.value() || it.value()() != type)
            continue;
        QObject *object = it.key()->newInstance(Q_ARG(QString, name), Q_ARG(QObject *, parent));
        if (!object)
            return nullptr;
        if (auto *provider = qobject_cast<StorageProvider *>(object))
            return provider;
        delete object;
    }
    return nullptr;
}

StorageProviderRegistrar::StorageProviderRegistrar(const QMetaObject *metaObject,
                                                   StorageProvider::TypeFunction typeFunction)
{
    StorageProvider::registerStorageProvider(metaObject, typeFunction);
}

StorageWorkerHost::StorageWorkerHost(QObject *threadParent, QObject *worker, const QString &threadName)
    : m_thread(new QThread(threadParent)), m_worker(worker)
{
    m_thread->setObjectName(threadName);
    QObject::connect(m_thread, &QThread::finished, worker, &QObject::deleteLater);
    worker->moveToThread(m_thread);
}

StorageWorkerHost::~StorageWorkerHost()
{
    stop();
}

void StorageWorkerHost::start()
{
    if (m_started)
        return;
    m_started = true;
    m_thread->start(QThread::InheritPriority);
}

void StorageWorkerHost::post(QObject *context, StorageResultCallback callback,
                             StorageErrorCallback errorCallback, Operation operation) const
{
    QMetaObject::invokeMethod(
        m_worker,
        [operation = std::move(operation),
         result = deliverToContext<QVariant>(context, std::move(callback)),
         error = deliverToContext<int>(context, std::move(errorCallback))] { operation(result, error); },
        Qt::QueuedConnection);
}

QVariant StorageWorkerHost::runBlocking(const StorageErrorCallback &errorCallback, Operation operation) const
{
    struct Answer
    {
        QSemaphore done;
        QVariant result;
        int code = -1;
        bool failed = false;
    };
    auto answer = std::make_shared<Answer>();
    const auto keepResult = [answer](const QVariant &value) { answer->result = value; };
    const auto keepError = [answer](const int &code) {
        answer->code = code;
        answer->failed = true;
    };

    if (QThread::currentThread() == m_thread) {
        operation(keepResult, keepError);
    } else if (!m_started) {
        // Nobody would ever take the request.
        qCWarning(lcStorageProvider) << "Blocking read on a store that was not started, thread"
                                     << m_thread->objectName();
        answer->failed = true;
    } else {
        QMetaObject::invokeMethod(
            m_worker,
            [answer, operation = std::move(operation), keepResult, keepError] {
                operation(keepResult, keepError);
                answer->done.release();
            },
            Qt::QueuedConnection);
        if (!answer->done.tryAcquire(1, blockingTimeoutMs.load())) {
            // The worker still owns the answer; report the time-out only.
            qCWarning(lcStorageProvider) << "Blocking read timed out after" << blockingTimeoutMs.load()
                                         << "ms, thread" << m_thread->objectName();
            if (errorCallback)
                errorCallback(-1);
            return {};
        }
    }
    if (answer->failed) {
        if (errorCallback)
            errorCallback(answer->code);
        return {};
    }
    return answer->result;
}

void StorageWorkerHost::stop()
{
    if (!m_started) {
        // The thread never ran, so its finished signal will not delete the worker.
        delete m_worker;
        m_worker = nullptr;
        return;
    }
    if (m_thread->isRunning()) {
        // Queued behind every request already posted, so none of them is lost.
        QThread *thread = m_thread;
        QMetaObject::invokeMethod(m_worker, [thread] { thread->quit(); }, Qt::QueuedConnection);
        m_thread->wait();
    }
    m_started = false;
    m_worker = nullptr;
}

int StorageWorkerHost::blockingReadTimeout()
{
    return blockingTimeoutMs.load();
}

void StorageWorkerHost::setBlockingReadTimeout(int ms)
{
    blockingTimeoutMs.store(ms);
}
