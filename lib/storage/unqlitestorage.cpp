#include "unqlitestorage.h"
#include "unqlitestorage_p.h"

#include "kvengine.h"
#include "systemhelper.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcUnqliteStorage, "zvx.storage.kv")

namespace {
const StorageProviderRegistrar registrar(&UnqliteStorage::staticMetaObject,
                                         [] { return Types::Unqlite; });
} // namespace

UnqliteStorageWorkerPrivate::UnqliteStorageWorkerPrivate(const QString &name, UnqliteStorageWorker *q)
    : QObject(q),
      name(name),
      path(QStringLiteral("%1/%2.db").arg(SystemHelper::configurationBasePath(), name)),
      q_ptr(q)
{
}

UnqliteStorageWorkerPrivate::~UnqliteStorageWorkerPrivate()
{
    if (opened)
        KvEngine::close(database);
}

UnqliteStorageWorker::UnqliteStorageWorker(const QString &name)
    : d(new UnqliteStorageWorkerPrivate(name, this))
{
}

UnqliteStorageWorker::~UnqliteStorageWorker() = default;

void UnqliteStorageWorker::start()
{
    QString reason;
    if (KvEngine::open(&d->database, d->path, KvEngine::OpenCreate, &reason) == KvEngine::Ok)
        d->opened = true;
    else
        qCWarning(lcUnqliteStorage).noquote()
            << QStringLiteral("Cannot open store file %1: %2").arg(d->path, reason);
    Q_EMIT initialized();
}

void UnqliteStorageWorker::read(const QString &key, StorageReply &reply)
{
    if (!d->opened)
        return reply.error(UnqliteStorage::NotOpen);
    const QByteArray k = key.toUtf8();
    QByteArray value;
    const int rc = KvEngine::fetchCallback(
        d->database, k.constData(), int(k.size()),
        [](const void *data, qint64 length, void *target) {
            static_cast<QByteArray *>(target)->append(static_cast<const char *>(data), qsizetype(length));
            return int(KvEngine::Ok);
        },
        &value);
    if (rc != KvEngine::Ok)
        return reply.error(rc);
    if (value.isNull())
        value = QByteArray(""); // an empty value is an empty byte array, not a null one
    reply.result(QVariant(value));
}

void UnqliteStorageWorker::write(const QString &key, const QByteArray &value, StorageReply &reply)
{
    if (!d->opened)
        return reply.error(UnqliteStorage::NotOpen);
    const QByteArray k = key.toUtf8();
    int rc = KvEngine::begin(d->database);
    if (rc != KvEngine::Ok)
        return reply.error(rc);
    rc = KvEngine::store(d->database, k.constData(), int(k.size()), value.constData(), value.size());
    if (rc != KvEngine::Ok) {
        KvEngine::rollback(d->database);
        return reply.error(rc);
    }
    rc = KvEngine::commit(d->database);
    if (rc != KvEngine::Ok)
        reply.error(rc);
}

UnqliteStoragePrivate::UnqliteStoragePrivate(const QString &name)
    : StorageProviderPrivate(name),
      worker(new UnqliteStorageWorker(name)),
      host(this, worker, QStringLiteral("Storage %1").arg(name))
{
    connect(host.thread(), &QThread::started, worker, &UnqliteStorageWorker::start);
}

UnqliteStoragePrivate::~UnqliteStoragePrivate()
{
    host.stop();
}

UnqliteStorage::UnqliteStorage(const QString &name, QObject *parent)
    : StorageProvider(new UnqliteStoragePrivate(name), parent)
{
    connect(d()->worker, &UnqliteStorageWorker::initialized, this, &StorageProvider::initialized);
}

UnqliteStorage::~UnqliteStorage() = default;

UnqliteStoragePrivate *UnqliteStorage::d() const
{
    return static_cast<UnqliteStoragePrivate *>(d_ptr);
}

void UnqliteStorage::start()
{
    d()->host.start();
}

void UnqliteStorage::write(const QString &key, const QVariant &value, QObject *context,
                           StorageErrorCallback errorCallback)
{
    UnqliteStorageWorker *worker = d()->worker;
    d()->host.post(context, {}, std::move(errorCallback),
                   [worker, key, bytes = value.toByteArray()](StorageReply &reply) {
                       worker->write(key, bytes, reply);
                   });
}

void UnqliteStorage::read(const QString &key, QObject *context, StorageResultCallback callback,
                          StorageErrorCallback errorCallback, const QVariant &) const
{
    UnqliteStorageWorker *worker = d()->worker;
    d()->host.post(context, std::move(callback), std::move(errorCallback),
                   [worker, key](StorageReply &reply) { worker->read(key, reply); });
}

QVariant UnqliteStorage::readSync(const QString &key, StorageErrorCallback errorCallback,
                                  const QVariant &) const
{
    UnqliteStorageWorker *worker = d()->worker;
    return d()->host.runBlocking(errorCallback, [worker, key](StorageReply &reply) { worker->read(key, reply); });
}
