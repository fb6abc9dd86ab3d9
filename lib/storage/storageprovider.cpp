#include "storageprovider.h"
#include "storageprovider_p.h"

#include "storefailure.h"
#include "systemhelper.h"

#include <QLoggingCategory>
#include <QHash>
#include <QMap>
#include <QMetaType>
#include <QMutex>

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

// Every attempt at a new device opens files of its own: the oldest causes
// give way, and a file beyond them is said again within the callers' bounds.
constexpr int kOpenCausesKept = 256;
QMutex openCausesMutex;
QHash<QString, QString> openCauses;
QList<QString> openCauseOrder;

} // namespace

bool StoreOpenLog::failed(const QString &path, const QString &cause)
{
    QMutexLocker lock(&openCausesMutex);
    auto it = openCauses.find(path);
    if (it != openCauses.end()) {
        if (it.value() == cause)
            return false;
        it.value() = cause;
        return true;
    }
    if (openCauseOrder.size() >= kOpenCausesKept)
        openCauses.remove(openCauseOrder.takeFirst());
    openCauses.insert(path, cause);
    openCauseOrder << path;
    return true;
}

bool StoreOpenLog::opened(const QString &path)
{
    QMutexLocker lock(&openCausesMutex);
    if (openCauses.remove(path) == 0)
        return false;
    openCauseOrder.removeOne(path);
    return true;
}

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

QStringList StorageProvider::filesOf(Types::StorageProviderType type, const QString &name)
{
    const QString path = QStringLiteral("%1/%2.db").arg(SystemHelper::configurationBasePath(), name);
    switch (type) {
    case Types::Unqlite:
        // The key/value engine keeps its lock file beside the data file.
        return {path, path + QStringLiteral("-lock")};
    case Types::Sql:
        // SQLite keeps its journal beside the database; the device's tables
        // keep there the rows a stop could not store (see KeptRows).
        return {path, path + QStringLiteral("-journal"), path + QStringLiteral("-wal"), path + QStringLiteral("-shm"),
                path + QStringLiteral("-unstored")};
    case Types::Volatile:
        break;
    }
    return {};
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

void StorageWorkerHost::refuseNotStarted(BlockingAnswer &answer) const
{
    // Nobody would ever take the request.
    qCWarning(lcStorageProvider) << "Blocking read on a store that was not started, thread"
                                 << m_thread->objectName();
    answer.failed = true;
}

bool StorageWorkerHost::waitFor(BlockingAnswer &answer, QDeadlineTimer within) const
{
    const qint64 limit = blockingTimeoutMs.load();
    const qint64 left = within.isForever() ? limit : qBound<qint64>(0, within.remainingTime(), limit);
    if (answer.done.tryAcquire(1, int(left)))
        return true;
    // The caller's own time ran out first: no fault of the store's to tell.
    if (left < limit)
        return false;
    qCWarning(lcStorageProvider) << "Blocking read timed out after" << blockingTimeoutMs.load()
                                 << "ms, thread" << m_thread->objectName();
    return false;
}

StorageReply::StorageReply(QObject *context, StorageResultCallback callback, StorageErrorCallback errorCallback,
                           QThread *worker)
{
    if (!context || (!callback && !errorCallback))
        return;
    m_result = std::move(callback);
    m_error = std::move(errorCallback);
    m_path = AnswerPath(context, worker);
}

StorageReply::StorageReply(std::shared_ptr<BlockingAnswer> answer) : m_blocking(std::move(answer))
{
}

StorageReply::StorageReply(const StorageWorkerHost *batchHost, QObject *context, StorageResultCallback callback,
                           StorageErrorCallback errorCallback)
{
    if (!context || (!callback && !errorCallback))
        return;
    m_result = std::move(callback);
    m_error = std::move(errorCallback);
    if (context->thread() == QThread::currentThread()) {
        m_context = context;
        m_batchHost = batchHost;
    } else {
        m_path = AnswerPath(context, QThread::currentThread());
    }
}

void StorageReply::leaveFor(QThread *worker)
{
    if (QObject *context = m_context.data(); context && !m_path.sender())
        m_path = AnswerPath(context, worker);
    m_batchHost = nullptr;
}

// Dropped when there is no callback or the context is gone, now or by the
// time the answer arrives.
template <typename Arg>
void StorageReply::deliver(std::function<void(const Arg &)> &callback, const Arg &arg)
{
    if (!callback)
        return;
    if (m_batchHost) {
        // Still on the context's own thread, where it may be asked about.
        if (QObject *target = m_context.data())
            m_batchHost->deliverBatched(target, [callback = std::move(callback), arg] { callback(arg); });
        return;
    }
    m_path.send([callback = std::move(callback), arg] { callback(arg); });
}

void StorageReply::result(const QVariant &value)
{
    if (m_blocking)
        m_blocking->result = value;
    else
        deliver(m_result, value);
}

void StorageReply::error(int code)
{
    if (m_blocking) {
        m_blocking->code = code;
        m_blocking->failed = true;
    } else {
        deliver(m_error, code);
    }
}

namespace {
struct BatchedAnswer
{
    QPointer<QObject> context;
    std::function<void()> call;
};
using AnswerBurst = std::vector<BatchedAnswer>;

// The burst now being collected on this thread, and whose it is.
struct OpenBurst
{
    const StorageWorkerHost *host = nullptr;
    quint64 generation = 0;
    std::shared_ptr<AnswerBurst> answers;
};
} // namespace

void StorageWorkerHost::deliverBatched(QObject *context, std::function<void()> call) const
{
    // Receives the bursts' events: lives exactly as long as this thread.
    thread_local QObject poster;
    thread_local OpenBurst open;
    const quint64 generation = m_generation.load(std::memory_order_relaxed);
    if (!open.answers || open.host != this || open.generation != generation) {
        auto answers = std::make_shared<AnswerBurst>();
        answers->reserve(16);
        open = {this, generation, answers};
        QMetaObject::invokeMethod(
            &poster,
            [answers] {
                // Closed before delivery: an answer made by a callback below
                // starts the next burst.
                if (open.answers == answers)
                    open.answers.reset();
                for (BatchedAnswer &answer : *answers) {
                    if (answer.context)
                        answer.call();
                }
            },
            Qt::QueuedConnection);
    }
    open.answers->push_back({QPointer<QObject>(context), std::move(call)});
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

int StorageWorkerHost::timedOutCode()
{
    return StoreFailure::timedOutCode();
}

bool StorageProvider::mayHeal(int code)
{
    return StoreFailure::heals(StoreFailure::ofCode(code));
}

bool StorageProvider::wantsRoom(int code)
{
    const StoreFailure::Cause cause = StoreFailure::ofCode(code);
    return cause == StoreFailure::Cause::NoRoom || cause == StoreFailure::Cause::MapFull;
}

QString StorageProvider::healingCause(int code)
{
    const StoreFailure::Cause cause = StoreFailure::ofCode(code);
    if (cause == StoreFailure::Cause::NoRoom)
        return StoreFailure::describe(cause);
    return QStringLiteral("%1 (store error %2)").arg(StoreFailure::describe(cause)).arg(code);
}

bool StorageProvider::setAside() const
{
    return timesSetAside() > 0;
}

int StorageProvider::timesSetAside() const
{
    return d_ptr->setAside.load(std::memory_order_acquire);
}
