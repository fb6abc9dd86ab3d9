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

void UnqliteStorageWorker::read(const QString &key, const StorageResultCallback &callback,
                                const StorageErrorCallback &errorCallback)
{
    const auto fail = [&errorCallback](int code) {
        if (errorCallback)
            errorCallback(code);
    };
    if (!d->opened)
        return fail(UnqliteStorage::NotOpen);
    const QByteArray k = key.toUtf8();
    qint64 size = 0;
    int rc = KvEngine::fetch(d->database, k.constData(), int(k.size()), nullptr, &size);
    if (rc != KvEngine::Ok)
        return fail(rc);
    QByteArray value(qsizetype(size), '\0');
    rc = KvEngine::fetch(d->database, k.constData(), int(k.size()), value.data(), &size);
    if (rc != KvEngine::Ok)
        return fail(rc);
    if (callback)
        callback(QVariant(value));
}

void UnqliteStorageWorker::write(const QString &key, const QByteArray &value,
                                 const StorageErrorCallback &errorCallback)
{
    const auto fail = [&errorCallback](int code) {
        if (errorCallback)
            errorCallback(code);
    };
    if (!d->opened)
        return fail(UnqliteStorage::NotOpen);
    const QByteArray k = key.toUtf8();
    int rc = KvEngine::begin(d->database);
    if (rc != KvEngine::Ok)
        return fail(rc);
    rc = KvEngine::store(d->database, k.constData(), int(k.size()), value.constData(), value.size());
    if (rc != KvEngine::Ok) {
        KvEngine::rollback(d->database);
        return fail(rc);
    }
    rc = KvEngine::commit(d->database);
    if (rc != KvEngine::Ok)
        fail(rc);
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
                   [worker, key, bytes = value.toByteArray()](const StorageResultCallback &,
                                                              const StorageErrorCallback &error) {
                       worker->write(key, bytes, error);
                   });
}

void UnqliteStorage::read(const QString &key, QObject *context, StorageResultCallback callback,
                          StorageErrorCallback errorCallback, const QVariant &) const
{
    UnqliteStorageWorker *worker = d()->worker;
    d()->host.post(context, std::move(callback), std::move(errorCallback),
                   [worker, key](const StorageResultCallback &result, const StorageErrorCallback &error) {
                       worker->read(key, result, error);
                   });
}

QVariant UnqliteStorage::readSync(const QString &key, StorageErrorCallback errorCallback,
                                  const QVariant &) const
{
    UnqliteStorageWorker *worker = d()->worker;
    return d()->host.runBlocking(errorCallback,
                                 [worker, key](const StorageResultCallback &result,
                                               const StorageErrorCallback &error) {
                                     worker->read(key, result, error);
                                 });
}
