#include "unqlitestorage.h"
#include "unqlitestorage_p.h"

#include "kvengine.h"
#include "logburst.h"
#include "storefailure.h"
#include "systemhelper.h"

#include <QLoggingCategory>
#include <QScopeGuard>
#include <QThread>

Q_LOGGING_CATEGORY(lcUnqliteStorage, "zvx.storage.kv")

namespace {
const StorageProviderRegistrar registrar(&UnqliteStorage::staticMetaObject,
                                         [] { return Types::Unqlite; });
// A store is opened for every new device an outsider names: on a full disk
// each of them fails the same way.
SharedLogBurst openLines;
// A store at its size limit refuses every write an outsider's data asks for.
SharedLogBurst mapFullLines;
// Every write a full disk (another user filling it, say) refuses, in every
// store.
SharedLogBurst writeLines;
} // namespace

UnqliteStorageWorkerPrivate::UnqliteStorageWorkerPrivate(const QString &name, UnqliteStorageWorker *q)
    : QObject(q),
      name(name),
      path(StorageProvider::filesOf(Types::Unqlite, name).constFirst()),
      q_ptr(q)
{
}

UnqliteStorageWorkerPrivate::~UnqliteStorageWorkerPrivate()
{
    if (opened)
        KvEngine::close(database);
}

UnqliteStorageWorker::UnqliteStorageWorker(const QString &name, std::atomic<int> *setAside)
    : setAsideFlag(setAside)
    , d(new UnqliteStorageWorkerPrivate(name, this))
{
}

UnqliteStorageWorker::~UnqliteStorageWorker() = default;

void UnqliteStorageWorker::start()
{
    open();
    Q_EMIT initialized();
}

void UnqliteStorageWorker::open()
{
    QString reason;
    int rc = KvEngine::open(&d->database, d->path, KvEngine::OpenCreate, &reason);
    if (rc == KvEngine::Corrupt) {
        // Waiting would never help: the file is kept aside and the store
        // goes on with a new one.
        QString why;
        const QString keptAs = StoreFailure::setAside(d->path, {d->path + QStringLiteral("-lock")}, &why);
        if (keptAs.isEmpty()) {
            // Still damaged: waiting does not mend it.
            reason = QStringLiteral("%1, and it cannot be set aside: %2").arg(reason, why);
        } else {
            qCCritical(lcUnqliteStorage).noquote()
                << QStringLiteral("Store file %1 is damaged (%2). It is set aside as %3, kept as it is, and store %4 "
                                  "starts anew on an empty file: what it held is lost to the connector unless the "
                                  "file is brought back (stop the connector, put it back in place of %1).")
                       .arg(d->path, reason, keptAs, d->name);
            if (setAsideFlag)
                setAsideFlag->fetch_add(1, std::memory_order_acq_rel);
            rc = KvEngine::open(&d->database, d->path, KvEngine::OpenCreate, &reason);
        }
    }
    if (rc == KvEngine::Ok) {
        d->opened = true;
        d->mapSize.store(KvEngine::mapSize(d->database), std::memory_order_release);
        d->shared.store(d->database, std::memory_order_release);
        if (StoreOpenLog::opened(d->path))
            qCInfo(lcUnqliteStorage).noquote() << QStringLiteral("Store %1 opened its file %2").arg(d->name, d->path);
    } else if (StoreOpenLog::failed(d->path, reason)
               && openLines.admit(rc == KvEngine::Full ? "store full" : "store closed", lcUnqliteStorage())) {
        // Once per file and cause, not at every request or device that
        // tries again.
        qCWarning(lcUnqliteStorage).noquote()
            << (rc == KvEngine::Full
                    ? QStringLiteral("Store %1 is full: the disk has no room to open its file %2 (%3)")
                          .arg(d->name, d->path, reason)
                : StorageProvider::mayHeal(rc)
                    ? QStringLiteral("Cannot open store file %1: %2 (%3); it is tried again")
                          .arg(d->path, reason, StorageProvider::healingCause(rc))
                    : QStringLiteral("Cannot open store file %1: %2 (%3). Waiting does not mend this: every request "
                                     "is refused until the file is mended, and each tries it once more")
                          .arg(d->path, reason, StorageProvider::healingCause(rc)));
    }
    d->openResult.store(rc, std::memory_order_release);
}

int UnqliteStorageWorker::closedCode()
{
    if (d->opened)
        return KvEngine::Ok;
    // No room, no access and a read-only file system are no final answer:
    // the file opens once the cause is gone. Neither is a file mended from
    // outside, though nobody waits for that.
    open();
    if (d->opened)
        return KvEngine::Ok;
    return d->openResult.load(std::memory_order_relaxed);
}

namespace {
int appendTo(const void *data, qint64 length, void *target)
{
    static_cast<QByteArray *>(target)->append(static_cast<const char *>(data), qsizetype(length));
    return int(KvEngine::Ok);
}

void answerRead(int rc, QByteArray &value, StorageReply &reply)
{
    if (rc != KvEngine::Ok)
        return reply.error(rc);
    if (value.isNull())
        value = QByteArray(""); // an empty value is an empty byte array, not a null one
    reply.result(QVariant(value));
}
} // namespace

qint64 UnqliteStorageWorker::mapSize() const
{
    return d->mapSize.load(std::memory_order_acquire);
}

int UnqliteStorageWorker::openResult() const
{
    return d->openResult.load(std::memory_order_acquire);
}

bool UnqliteStorageWorker::readNow(const QString &key, StorageReply &reply) const
{
    // Counted before the handle is taken: the worker closes it only once no
    // such read holds it (see reopen()).
    d->nowReaders.fetch_add(1);
    const auto done = qScopeGuard([this] { d->nowReaders.fetch_sub(1); });
    KvEngine::Database *database = d->shared.load();
    if (!database)
        return false;
    const QByteArray k = key.toUtf8();
    QByteArray value;
    const int rc = KvEngine::fetchConcurrent(database, k.constData(), int(k.size()), appendTo, &value);
    // A failure is the worker's to answer: the file may have been damaged
    // under the handle, which only the worker may open anew.
    if (rc != KvEngine::Ok && rc != KvEngine::NotFound)
        return false;
    answerRead(rc, value, reply);
    return true;
}

bool UnqliteStorageWorker::reopen(int rc)
{
    // Broken: a write of the file's header failed (no room, on a file system
    // that copies on write, say). The others: the file may have been
    // damaged under the open handle (overwritten, a disk fault); opened
    // anew, it is checked and set aside when it is.
    if ((rc != KvEngine::Broken && rc != KvEngine::Corrupt && rc != KvEngine::Failed) || !d->opened)
        return false;
    qCWarning(lcUnqliteStorage).noquote()
        << QStringLiteral("Store %1 failed with code %2; the file is opened anew").arg(d->name).arg(rc);
    d->shared.store(nullptr);
    while (d->nowReaders.load() > 0)
        QThread::yieldCurrentThread();
    KvEngine::retire(d->database);
    KvEngine::close(d->database);
    d->database = nullptr;
    d->opened = false;
    return closedCode() == KvEngine::Ok;
}

int UnqliteStorageWorker::answerAfterReopen(int rc) const
{
    // A file that did not open again answers why.
    return d->opened ? rc : d->openResult.load(std::memory_order_relaxed);
}

void UnqliteStorageWorker::read(const QString &key, StorageReply &reply)
{
    if (const int closed = closedCode(); closed != KvEngine::Ok)
        return reply.error(closed);
    const QByteArray k = key.toUtf8();
    QByteArray value;
    int rc = KvEngine::fetchCallback(d->database, k.constData(), int(k.size()), appendTo, &value);
    if (reopen(rc)) {
        value.clear();
        rc = KvEngine::fetchCallback(d->database, k.constData(), int(k.size()), appendTo, &value);
    }
    rc = answerAfterReopen(rc);
    answerRead(rc, value, reply);
}

void UnqliteStorageWorker::write(const QString &key, const QByteArray &value, StorageReply &reply)
{
    const int rc = writeNow(key, value);
    noteWriteResult(key, rc);
    if (rc != KvEngine::Ok)
        reply.error(rc);
}

void UnqliteStorageWorker::noteWriteResult(const QString &key, int rc)
{
    if (rc == KvEngine::Ok) {
        d->fullReported = false;
        return;
    }
    // Logged here, whoever waits: many writers do not wait for the outcome.
    if (writeLines.admit("write failed", lcUnqliteStorage()))
        qCWarning(lcUnqliteStorage).noquote()
            << QStringLiteral("Failed to write key %1 to store %2: code %3").arg(key.left(200), d->name).arg(rc);
    if (rc == KvEngine::MapFull) {
        // Not the disk's room: the map's size, which only a setting mends.
        ++d->mapFullRefused;
        if (mapFullLines.admit("map full", lcUnqliteStorage()))
            qCCritical(lcUnqliteStorage).noquote()
                << QStringLiteral("Store %1 refused a write: it is at its size limit of %2 bytes (ZVXKVMAPSIZE "
                                  "sets it), whatever room the disk has; %3 write(s) refused so far")
                       .arg(d->name)
                       .arg(d->mapSize.load(std::memory_order_relaxed))
                       .arg(d->mapFullRefused);
    }
    if (rc == KvEngine::Full && !d->fullReported) {
        d->fullReported = true;
        qCCritical(lcUnqliteStorage).noquote()
            << QStringLiteral("Store %1 is full: its writes fail until it has room again").arg(d->name);
    }
}

int UnqliteStorageWorker::writeNow(const QString &key, const QByteArray &value)
{
    if (const int closed = closedCode(); closed != KvEngine::Ok)
        return closed;
    const QByteArray k = key.toUtf8();
    const auto attempt = [&] {
        int rc = KvEngine::begin(d->database);
        if (rc != KvEngine::Ok)
            return rc;
        rc = KvEngine::store(d->database, k.constData(), int(k.size()), value.constData(), value.size());
        if (rc != KvEngine::Ok) {
            KvEngine::rollback(d->database);
            return rc;
        }
        return KvEngine::commit(d->database);
    };
    const int rc = attempt();
    return reopen(rc) ? attempt() : answerAfterReopen(rc);
}

void UnqliteStorageWorker::writeBatch(const QList<UnqliteStorage::Change> &changes, StorageReply &reply)
{
    if (const int closed = closedCode(); closed != KvEngine::Ok)
        return reply.error(closed);
    const UnqliteStorage::Change *failed = nullptr;
    const auto attempt = [&] {
        failed = nullptr;
        int rc = KvEngine::begin(d->database);
        for (const UnqliteStorage::Change &change : changes) {
            if (rc != KvEngine::Ok)
                break;
            const QByteArray k = change.key.toUtf8();
            if (change.remove) {
                rc = KvEngine::remove(d->database, k.constData(), int(k.size()));
                if (rc == KvEngine::NotFound)
                    rc = KvEngine::Ok;
            } else {
                rc = KvEngine::store(d->database, k.constData(), int(k.size()), change.value.constData(),
                                     change.value.size());
            }
            if (rc != KvEngine::Ok)
                failed = &change;
        }
        if (rc == KvEngine::Ok)
            return KvEngine::commit(d->database);
        KvEngine::rollback(d->database);
        return rc;
    };
    // A failure at any step (a page that does not hold together is found by
    // the change that reads it, not by begin()) may be a file damaged under
    // the handle: opened anew, it is set aside then, and the batch goes to
    // the new file.
    int rc = attempt();
    if (rc != KvEngine::Ok && reopen(rc))
        rc = attempt();
    rc = answerAfterReopen(rc);
    if (rc != KvEngine::Ok) {
        noteWriteResult(failed ? failed->key : QStringLiteral("(batch of %1 changes)").arg(changes.size()), rc);
        return reply.error(rc);
    }
    noteWriteResult(QString(), rc);
    reply.result(QVariant());
}

namespace {
int appendRecord(const void *key, int keyLength, const void *data, qint64 length, void *target)
{
    static_cast<QVariantList *>(target)->append(QVariant(QVariantList{
        QString::fromUtf8(static_cast<const char *>(key), keyLength),
        QByteArray(static_cast<const char *>(data), qsizetype(length))}));
    return int(KvEngine::Ok);
}
} // namespace

void UnqliteStorageWorker::readPrefix(const QString &prefix, StorageReply &reply)
{
    if (const int closed = closedCode(); closed != KvEngine::Ok)
        return reply.error(closed);
    const QByteArray p = prefix.toUtf8();
    QVariantList records;
    int rc = KvEngine::walkPrefix(d->database, p.constData(), int(p.size()), appendRecord, &records);
    if (reopen(rc)) {
        records.clear();
        rc = KvEngine::walkPrefix(d->database, p.constData(), int(p.size()), appendRecord, &records);
    }
    rc = answerAfterReopen(rc);
    if (rc != KvEngine::Ok)
        return reply.error(rc);
    reply.result(QVariant(records));
}

UnqliteStoragePrivate::UnqliteStoragePrivate(const QString &name)
    : StorageProviderPrivate(name),
      worker(new UnqliteStorageWorker(name, &setAside)),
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

int UnqliteStorage::queuedRequests() const
{
    return d()->host.pending();
}

qint64 UnqliteStorage::mapSize() const
{
    return d()->worker->mapSize();
}

std::chrono::milliseconds UnqliteStorage::fullRetryInterval()
{
    static const std::chrono::milliseconds interval = [] {
        bool ok = false;
        const int ms = qEnvironmentVariableIntValue("ZVXFULLDISKRETRY", &ok);
        return std::chrono::milliseconds(ok && ms > 0 ? ms : 15000);
    }();
    return interval;
}

int UnqliteStorage::openError() const
{
    return d()->worker->openResult();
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
    if (d()->host.idle() && context) {
        // Nothing queued could change the answer: look it up here; it is still
        // delivered later, on the context's thread.
        StorageReply reply(&d()->host, context, std::move(callback), std::move(errorCallback));
        if (worker->readNow(key, reply))
            return;
        reply.leaveFor(d()->host.thread());
        return d()->host.post(context, {}, {}, [worker, key, reply](StorageReply &) mutable {
            worker->read(key, reply);
        });
    }
    d()->host.post(context, std::move(callback), std::move(errorCallback),
                   [worker, key](StorageReply &reply) { worker->read(key, reply); });
}

QVariant UnqliteStorage::readSync(const QString &key, StorageErrorCallback errorCallback,
                                  const QVariant &) const
{
    UnqliteStorageWorker *worker = d()->worker;
    if (d()->host.idle() && !d()->host.onWorkerThread()) {
        // Every earlier request has been worked on, so a lookup in this
        // thread answers exactly what the worker would, without two thread
        // switches.
        auto answer = std::make_shared<BlockingAnswer>();
        StorageReply reply(answer);
        if (worker->readNow(key, reply)) {
            if (!answer->failed)
                return std::move(answer->result);
            if (errorCallback)
                errorCallback(answer->code);
            return {};
        }
    }
    return d()->host.runBlocking(errorCallback, [worker, key](StorageReply &reply) { worker->read(key, reply); });
}

void UnqliteStorage::writeBatch(QList<Change> changes, QObject *context, StorageResultCallback committed,
                                StorageErrorCallback errorCallback)
{
    UnqliteStorageWorker *worker = d()->worker;
    d()->host.post(context, std::move(committed), std::move(errorCallback),
                   [worker, changes = std::move(changes)](StorageReply &reply) { worker->writeBatch(changes, reply); });
}

int UnqliteStorage::writeBatchNow(QList<Change> changes)
{
    UnqliteStorageWorker *worker = d()->worker;
    int code = 0;
    d()->host.runBlocking([&code](const int &failure) { code = failure; },
                          [worker, changes = std::move(changes)](StorageReply &reply) { worker->writeBatch(changes, reply); });
    return code;
}

void UnqliteStorage::readPrefix(const QString &prefix, QObject *context, StorageResultCallback callback,
                                StorageErrorCallback errorCallback) const
{
    UnqliteStorageWorker *worker = d()->worker;
    d()->host.post(context, std::move(callback), std::move(errorCallback),
                   [worker, prefix](StorageReply &reply) { worker->readPrefix(prefix, reply); });
}
