#include "deviceworker.h"
#include "deviceworker_p.h"

#include "devicedatakeys.h"
#include "keptrows.h"
#include "logger.h"
#include "nodecap.h"
#include "rowcommits.h"
#include "sqlstorage.h"
#include "tabledevicedata.h"
#include "tablerowcap.h"
#include "unqlitestorage.h"
#include "unstoredrows.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include <limits>
#include <memory>
#include <optional>

Q_LOGGING_CATEGORY(lcDeviceWorker, "zvx.device.worker")

namespace {

const QString messagesNode = QStringLiteral("messages");

// Hands a result to the caller's context thread; dropped there when the
// context is gone.
template <typename Callback, typename Value>
void answer(const AnswerPath &path, const Callback &callback, const Value &value)
{
    path.send([callback, value] { callback(value); });
}

std::atomic<int> readWaitLimitMs{0};
constexpr int kDefaultReadWaitMs = 30000;
// Reads of one device that wait for its tables at once; one more is
// answered at its first failure (refused), as one whose time is over.
constexpr size_t kMaxWaitingRowsReads = 64;
// How long a read's first try waits for a lock another process holds: its
// caller hears soon that it waits (an HTTP request gives its place back
// meanwhile). The tries after wait SQLite's busy time, within the read's.
constexpr int kFirstTryLockWaitMs = 250;

// A read whose answer is made by make(), on the worker thread; see
// DeviceWorkerPrivate::readRows().
template <typename Result, typename Callback>
DeviceWorkerPrivate::RowsAttempt rowsAttempt(std::function<Result()> make, const AnswerPath &reply,
                                             Callback callback, DeviceWorker::ReadRefused refused)
{
    return [make = std::move(make), reply, callback = std::move(callback),
            refused = std::move(refused)](int failed) -> int {
        if (failed != 0) {
            if (refused)
                reply.send([refused, failed] { refused(failed); });
            else
                answer(reply, callback, make()); // outside a scope: what cannot be read is unknown
            return 0;
        }
        Result result;
        int failure = 0;
        {
            const TableDeviceData::ReadScope reads;
            result = make();
            failure = reads.failure();
        }
        if (failure == 0)
            answer(reply, callback, result);
        return failure;
    };
}

} // namespace

int DeviceWorker::readWaitMs()
{
    const int ms = readWaitLimitMs.load();
    return ms > 0 ? ms : kDefaultReadWaitMs;
}

void DeviceWorker::setReadWaitMs(int ms)
{
    readWaitLimitMs.store(qMax(0, ms));
}

void DeviceWorkerPrivate::readRows(RowsAttempt make, QDeadlineTimer deadline, std::function<void(int code)> waits)
{
    auto read = std::make_shared<RowsRead>();
    read->make = std::move(make);
    read->waits = std::move(waits);
    read->deadline = deadline;
    tryRows(read);
}

void DeviceWorkerPrivate::tryRows(const std::shared_ptr<RowsRead> &read)
{
    const auto waiting = std::find(rowsReads.begin(), rowsReads.end(), read);
    if (waiting != rowsReads.end())
        rowsReads.erase(waiting);
    int failure = 0;
    {
        // Each try ends within the read's time, not only the tries after it.
        TableDeviceData::ReadScope bounds;
        bounds.bound(read->deadline,
                     read->failures == 0 ? kFirstTryLockWaitMs : std::numeric_limits<int>::max());
        failure = read->make(0);
    }
    if (failure == 0)
        return;
    read->failure = failure;
    ++read->failures;
    const QString device = Logger::quoted(root ? root->name() : QString());
    if (StorageProvider::mayHeal(failure) && !read->deadline.hasExpired()
        && rowsReads.size() < kMaxWaitingRowsReads) {
        const int pause =
            int(qBound(qint64(1), qint64(UnstoredRows::pauseAfter(read->failures)), read->deadline.remainingTime()));
        rowsReads.push_back(read);
        if (read->failures == 1 && read->waits)
            read->waits(failure);
        QTimer::singleShot(pause, this, [this, weak = std::weak_ptr<RowsRead>(read)] {
            // Answered meanwhile (the worker ends) when gone from the list.
            const std::shared_ptr<RowsRead> due = weak.lock();
            if (due && std::find(rowsReads.cbegin(), rowsReads.cend(), due) != rowsReads.cend())
                tryRows(due);
        });
        static SharedLogBurst lines;
        if (lines.admit("rows read waits", lcDeviceWorker()))
            qCWarning(lcDeviceWorker).noquote()
                << QStringLiteral("The rows of %1 cannot be read: %2 (%3 tries); read again in %4 ms")
                       .arg(device, StorageProvider::healingCause(failure))
                       .arg(read->failures)
                       .arg(pause);
        return;
    }
    static SharedLogBurst lines;
    if (lines.admit("rows read refused", lcDeviceWorker()))
        qCWarning(lcDeviceWorker).noquote()
            << QStringLiteral("The rows of %1 cannot be read (code %2, %3 tries): the read is answered so")
                   .arg(device)
                   .arg(failure)
                   .arg(read->failures);
    read->make(failure);
}

DeviceWorkerPrivate::DeviceWorkerPrivate(const QUuid &uuid, DeviceWorker *q)
    : QObject(q)
    , uuid(uuid)
    , treeStore(new DeviceWorkerStore(this))
    , q(q)
{
}

DeviceWorkerPrivate::~DeviceWorkerPrivate()
{
    // What the tables' stores hold queued is their last work: a table
    // another process holds locked keeps the stop waiting once, not once
    // per request queued behind the lock.
    {
        QMutexLocker lock(&sqlStoresMutex);
        for (SqlStorage *store : sqlStores)
            store->stopping();
        sqlStores.clear();
    }
    // Reads for the cloud that wait are answered with what can be read.
    if (!cloudReads.empty())
        answerCloudReads(true);
    // Other reads that wait get their refusal (or the read as it is).
    std::vector<std::shared_ptr<RowsRead>> waitingRows;
    waitingRows.swap(rowsReads);
    for (const std::shared_ptr<RowsRead> &read : waitingRows)
        read->make(read->failure);
    // The last state of every tree reaches its store, which works off all it
    // holds before it closes. The tree goes before the stores it writes to
    // (children of this object). Lists whose rows are not known to be stored
    // are not in it.
    if (root) {
        // Rows the tables did not take by now are kept beside the store
        // (see KeptRows) before the tree that holds their lists is written;
        // where they cannot be, the tree leaves those lists out.
        const QList<TableDeviceData *> tables = root->findChildren<TableDeviceData *>();
        KeptRows *kept = KeptRows::of(root->storages().value(Types::Sql, nullptr));
        for (TableDeviceData *table : tables)
            table->stopping(kept);
        if (kept && !kept->save()) {
            for (TableDeviceData *table : tables)
                table->notKept();
        }
    }
    treeStore->flushDirty();
    treeStore->setRoot(nullptr);
    delete root;
    root = nullptr;
}

void DeviceWorkerPrivate::post(std::function<void()> work)
{
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

QList<QPair<Types::StorageProviderType, QString>> DeviceWorker::storesOf(const QUuid &uuid)
{
    const QString id = uuid.toString(QUuid::WithBraces);
    return {{Types::Unqlite, QStringLiteral("trees-%1").arg(id)},
            {Types::Sql, QStringLiteral("cache-%1").arg(id)},
            {Types::Volatile, QStringLiteral("vcache-%1").arg(id)}};
}

void DeviceWorkerPrivate::postWrite(std::function<void()> apply, std::function<void()> answer)
{
    ++queuedWrites;
    post([this, apply = std::move(apply), answer = std::move(answer)] {
        apply();
        // Its changes are counted now; and a caller that got the answer
        // finds the write no longer queued.
        --queuedWrites;
        if (answer)
            answer();
    });
}

void DeviceWorkerPrivate::initStorages(const QVariantMap &meta)
{
    const QString id = uuid.toString(QUuid::WithBraces);
    StoragesList stores;
    QHash<StorageProvider *, QStringList> files;
    for (const auto &store : DeviceWorker::storesOf(uuid)) {
        if (StorageProvider *provider = StorageProvider::createStorageProvider(store.first, store.second, this)) {
            stores.insert(store.first, provider);
            files.insert(provider, StorageProvider::filesOf(store.first, store.second));
        }
    }
    {
        QMutexLocker lock(&sqlStoresMutex);
        for (StorageProvider *store : std::as_const(stores)) {
            if (auto *sql = qobject_cast<SqlStorage *>(store))
                sqlStores.append(sql);
        }
    }
    if (stores.isEmpty()) {
        qCWarning(lcDeviceWorker) << "No valid storage providers available for device" << id
                                  << "- the device cannot be initialized";
        return;
    }

    // The stores start one after the other in ascending type; the tree is
    // built once the last one is ready.
    const QList<StorageProvider *> chain = stores.values();
    for (int i = 0; i < chain.size(); ++i) {
        StorageProvider *next = i + 1 < chain.size() ? chain.at(i + 1) : nullptr;
        StorageProvider *store = chain.at(i);
        connect(store, &StorageProvider::initialized, this, [this, store, next, meta, stores,
                                                             files = files.value(store),
                                                             treeFiles = files.value(stores.value(Types::Unqlite))] {
            // A store that cannot open (no room, no access, a read-only
            // disk) would lose all the device is given: it is made once the
            // store opens.
            if (const int code = store->openError(); code != 0) {
                emit q->initializationFailed(code, files);
                return;
            }
            if (next) {
                next->start();
                return;
            }
            buildDeviceData(meta, stores, treeFiles);
        });
    }
    chain.first()->start();
}

void DeviceWorkerPrivate::buildDeviceData(const QVariantMap &meta, const StoragesList &stores,
                                          const QStringList &treeFiles)
{
    delete root;
    root = new DeviceData(meta, nullptr, stores, QStringLiteral("DeviceData"));
    ++treeChanges;
    root->setChangeCounter(&treeChanges);
    loadStage = 0;
    loadFailures = 0;
    loadDeadline = QDeadlineTimer(DeviceWorker::readWaitMs());
    loadTrees(treeFiles);
}

void DeviceWorkerPrivate::loadTrees(const QStringList &treeFiles)
{
    static constexpr DeviceData::Tree order[] = {DeviceData::TreeMeta, DeviceData::TreeConfig,
                                                 DeviceData::TreeValue, DeviceData::TreeTransaction};
    for (; loadStage < int(std::size(order)); ++loadStage) {
        // A tree reads empty exactly while its root has no name; asking that
        // spares rendering the whole meta tree twice per device. A root
        // named by its meta loads nothing; one the stored meta did not name
        // nothing more.
        if (!root->name().isEmpty() == (loadStage == 0))
            break;
        const int failure =
            root->loadTree(order[loadStage], loadStage == 0 ? uuid.toString(QUuid::WithBraces) : QString());
        if (failure == 0)
            continue;
        ++loadFailures;
        const QString tree = DeviceData::treeName(order[loadStage]);
        if (StorageProvider::mayHeal(failure) && !loadDeadline.hasExpired()) {
            const int pause =
                int(qBound(qint64(1), qint64(UnstoredRows::pauseAfter(loadFailures)), loadDeadline.remainingTime()));
            QTimer::singleShot(pause, this, [this, treeFiles] { loadTrees(treeFiles); });
            static SharedLogBurst lines;
            if (lines.admit("tree load waits", lcDeviceWorker()))
                qCWarning(lcDeviceWorker).noquote()
                    << QStringLiteral("The stored %1 tree of device %2 cannot be read: %3 (%4 tries); read again in "
                                      "%5 ms before the device starts")
                           .arg(tree, uuid.toString(QUuid::WithBraces), StorageProvider::healingCause(failure))
                           .arg(loadFailures)
                           .arg(pause);
            return;
        }
        static SharedLogBurst lines;
        if (lines.admit("tree load fails", lcDeviceWorker()))
            qCWarning(lcDeviceWorker).noquote()
                << QStringLiteral("The stored %1 tree of device %2 cannot be read (%3, %4 tries): the device does not "
                                  "start without it, which would write a tree in its place; it is made again later")
                       .arg(tree, uuid.toString(QUuid::WithBraces), StorageProvider::healingCause(failure))
                       .arg(loadFailures);
        emit q->initializationFailed(failure, treeFiles);
        return;
    }

    treeStore->setRoot(root);
    connect(root, &DeviceData::treeChanged, this, [this](DeviceData::Tree changed, const QVariantMap &) {
        treeStore->changed(changed);
        // A blank tree ends with its first meta write: told at once, so that
        // nobody takes the device for blank while it is given its tree.
        if (changed == DeviceData::TreeValue || changed == DeviceData::TreeConfig
            || (changed == DeviceData::TreeMeta && publishedBlank))
            publishIdentity();
    });
    connect(root, &DeviceData::flush, q, &DeviceWorker::flush);
    publishIdentity();
    emit q->initialized();
}

void DeviceWorkerPrivate::readIdentity(QString *serial, QVariant *cloudId) const
{
    if (!root)
        return;
    const QVariant config = root->branch(DeviceDataKeys::DeviceDataRoot, DeviceData::BranchConfig, {});
    *cloudId = config.toMap().value(QStringLiteral("cloudid"));
    const QVariant sn = root->branch(QStringLiteral("info.sn"), DeviceData::BranchValue, {});
    *serial = sn.typeId() == QMetaType::QString ? sn.toString() : QString();
}

void DeviceWorkerPrivate::publishIdentity()
{
    QString serial;
    QVariant cloudId;
    readIdentity(&serial, &cloudId);
    const QString cloudIdText = cloudId.isValid() ? cloudId.toString() : QString();
    // A tree reads empty exactly while its root has no name.
    const bool blank = root && root->name().isEmpty();
    if (serial == publishedSerial && cloudIdText == publishedCloudId && blank == publishedBlank)
        return;
    publishedSerial = serial;
    publishedCloudId = cloudIdText;
    publishedBlank = blank;
    emit q->identityChanged(serial, cloudIdText, blank);
}

void DeviceWorkerPrivate::readTree(DeviceData::Tree tree, const QString *path, QObject *context,
                                   DeviceWorker::TreeCallback callback, const QDateTime &at,
                                   DeviceWorker::ReadRefused refused, DeviceWorker::ReadWaits waits)
{
    if (!callback)
        return;
    const AnswerPath reply = answers.path(context);
    const bool wholeTree = !path;
    const QString nodePath = path ? *path : QString();
    const QDeadlineTimer deadline(DeviceWorker::readWaitMs());
    post([this, tree, wholeTree, nodePath, reply, callback, at, refused, waits, deadline] {
        std::function<QVariantMap()> view = [this, tree, wholeTree, nodePath, at] {
            if (!root)
                return QVariantMap();
            return wholeTree ? root->tree(tree, at) : root->tree(tree, nodePath, at);
        };
        // Without a time only what was written is read: no table.
        if (!at.isValid()) {
            answer(reply, callback, view());
            return;
        }
        std::function<void(int)> told;
        if (waits)
            told = [reply, waits](int code) { reply.send([waits, code] { waits(code); }); };
        readRows(rowsAttempt(std::move(view), reply, callback, refused), deadline, std::move(told));
    });
}

void DeviceWorkerPrivate::readValue(const QString &path, DeviceData::Branch branch, QObject *context,
                                    DeviceWorker::ValueCallback callback, const QDateTime &at,
                                    DeviceWorker::ReadRefused refused)
{
    if (!callback || !context)
        return;
    const AnswerPath reply = answers.path(context);
    const QDeadlineTimer deadline(DeviceWorker::readWaitMs());
    post([this, path, branch, reply, callback, at, refused, deadline] {
        std::function<QVariant()> value = [this, path, branch, at] {
            return root ? root->branch(path, branch, at) : QVariant();
        };
        if (!at.isValid() || branch != DeviceData::BranchValue) {
            answer(reply, callback, value());
            return;
        }
        readRows(rowsAttempt(std::move(value), reply, callback, refused), deadline);
    });
}

void DeviceWorkerPrivate::writeTree(DeviceData::Tree tree, const QVariantMap &treeMap, QObject *context,
                                    DeviceWorker::Done done)
{
    std::function<void()> answer = doneAnswer(context, std::move(done));
    if (!answer) {
        writeTree(tree, treeMap, {});
        return;
    }
    writeTree(tree, treeMap, [answer = std::move(answer)](bool) { answer(); });
}

void DeviceWorkerPrivate::writeTree(DeviceData::Tree tree, const QVariantMap &treeMap,
                                    std::function<void(bool stored)> answer)
{
    // Answered once the rows the write gives its tables are stored (a report
    // counts as collected only then), which may be after a full disk, or
    // once one of them is given up.
    auto rows = std::make_shared<RowCommits>();
    postWrite(
        [this, tree, treeMap, rows] {
            const RowCommits::Scope scope(*rows);
            if (root)
                root->setTree(tree, QVariant(treeMap), false);
        },
        [rows, answer] {
            if (answer)
                rows->whenStored(answer);
        });
}

void DeviceWorkerPrivate::registerForTreeChanges(DeviceData::Tree tree, const QString &path,
                                                 DeviceWorker::TreeCallback callback, QObject *context)
{
    if (!callback || !context)
        return;
    // The node is looked up on the worker thread, where the tree changes, so
    // the lookup never races with nodes being added or removed. Requests of
    // one caller keep their order, so a subscription made after a write sees
    // the nodes that write created.
    const AnswerPath relay(context, thread(), AnswerPath::Relay);
    // The context's destruction reaches the worker after this request, and
    // deletes the relay there (unless its node went first, taking it along).
    relay.sender()->contextGone = connect(
        context, &QObject::destroyed, this, [sender = QPointer<AnswerSender>(relay.sender())] { delete sender.data(); },
        Qt::QueuedConnection);
    post([this, tree, path, relay, callback] {
        DeviceData *node = root ? root->child(path) : nullptr;
        if (!node)
            return;
        AnswerSender *sender = relay.take();
        sender->setParent(node);
        connect(node, &DeviceData::treeChanged, sender,
                [sender, tree, callback](DeviceData::Tree changed, const QVariantMap &content) {
                    if (changed == tree)
                        emit sender->answered(AnswerCall{[callback, content] { callback(content); }});
                });
    });
}

std::function<void()> DeviceWorkerPrivate::doneAnswer(QObject *context, DeviceWorker::Done done) const
{
    if (!done)
        return {};
    const AnswerPath reply = answers.path(context);
    return [reply, done = std::move(done)] { reply.send(done); };
}

DeviceWorker::DeviceWorker(const QUuid &uuid, QObject *parent)
    : QObject(parent)
    , d(new DeviceWorkerPrivate(uuid, this))
{
}

DeviceWorker::~DeviceWorker() = default;

void DeviceWorker::stopping()
{
    QMutexLocker lock(&d->sqlStoresMutex);
    for (SqlStorage *store : std::as_const(d->sqlStores))
        store->stopping();
}

void DeviceWorker::start(QVariantMap meta)
{
    d->initStorages(meta);
}

QVariant DeviceWorker::value(QString name)
{
    if (!d->root)
        return QVariant(QVariantMap());
    return d->root->branch(name, DeviceData::BranchValue, QDateTime());
}

void DeviceWorker::configTree(const QString &path, QObject *context, TreeCallback callback)
{
    d->readTree(DeviceData::TreeConfig, &path, context, std::move(callback), {});
}

void DeviceWorker::configTree(QObject *context, TreeCallback callback)
{
    d->readTree(DeviceData::TreeConfig, nullptr, context, std::move(callback), {});
}

void DeviceWorker::metaTree(const QString &path, QObject *context, TreeCallback callback)
{
    d->readTree(DeviceData::TreeMeta, &path, context, std::move(callback), {});
}

void DeviceWorker::metaTree(QObject *context, TreeCallback callback)
{
    d->readTree(DeviceData::TreeMeta, nullptr, context, std::move(callback), {});
}

void DeviceWorker::transactionTree(const QString &path, QObject *context, TreeCallback callback)
{
    d->readTree(DeviceData::TreeTransaction, &path, context, std::move(callback), {});
}

void DeviceWorker::transactionTree(QObject *context, TreeCallback callback)
{
    d->readTree(DeviceData::TreeTransaction, nullptr, context, std::move(callback), {});
}

void DeviceWorker::valueTree(const QString &path, QObject *context, TreeCallback callback, QDateTime at,
                             ReadRefused refused, ReadWaits waits)
{
    d->readTree(DeviceData::TreeValue, &path, context, std::move(callback), at, std::move(refused), std::move(waits));
}

void DeviceWorker::valueTree(QObject *context, TreeCallback callback, QDateTime at, ReadRefused refused,
                             ReadWaits waits)
{
    d->readTree(DeviceData::TreeValue, nullptr, context, std::move(callback), at, std::move(refused),
                std::move(waits));
}

void DeviceWorker::valueTreeByUpdateTime(QObject *context, TreeCallback callback, ReadRefused refused)
{
    if (!callback)
        return;
    const AnswerPath reply = d->answers.path(context);
    const QDeadlineTimer deadline(readWaitMs());
    d->post([this, reply, callback, refused, deadline] {
        std::function<QVariantMap()> view = [this] {
            return d->root ? d->root->treeByUpdateTime(DeviceData::TreeValue) : QVariantMap();
        };
        d->readRows(rowsAttempt(std::move(view), reply, callback, refused), deadline);
    });
}

void DeviceWorker::valueTreeJson(QObject *context, std::function<void(const QByteArray &)> callback)
{
    if (!callback)
        return;
    const AnswerPath reply = d->answers.path(context);
    d->post([this, reply, callback] {
        // Nothing else runs on this thread meanwhile: the count read first
        // belongs to the tree read next.
        const quint64 changes = d->treeChanges.load();
        const QVariantMap tree = d->root ? d->root->tree(DeviceData::TreeValue, QDateTime()) : QVariantMap();
        const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(tree)).toJson(QJsonDocument::Indented);
        {
            QMutexLocker lock(&d->renderedMutex);
            d->renderedValueTree = json;
            d->renderedAtChange = changes;
            d->rendered = true;
        }
        answer(reply, callback, json);
    });
}

bool DeviceWorker::currentValueTreeJson(QByteArray *json) const
{
    // A write that has run has counted its changes before it stopped
    // counting as queued, so reading in this order misses neither.
    if (d->queuedWrites.load() != 0)
        return false;
    const quint64 changes = d->treeChanges.load();
    QMutexLocker lock(&d->renderedMutex);
    if (!d->rendered || d->renderedAtChange != changes)
        return false;
    *json = d->renderedValueTree;
    return true;
}

void DeviceWorker::value(const QString &path, QObject *context, ValueCallback callback, QDateTime at,
                         ReadRefused refused)
{
    d->readValue(path, DeviceData::BranchValue, context, std::move(callback), at, std::move(refused));
}

void DeviceWorker::properties(const QString &path, QObject *context, ValueCallback callback)
{
    d->readValue(path, DeviceData::BranchProperties, context, std::move(callback), {});
}

void DeviceWorker::setConfigTree(const QVariantMap &tree, QObject *context, Done done)
{
    d->writeTree(DeviceData::TreeConfig, tree, context, std::move(done));
}

void DeviceWorker::setValueTree(const QVariantMap &tree, QObject *context, Done done)
{
    d->writeTree(DeviceData::TreeValue, tree, context, std::move(done));
}

void DeviceWorker::storeValueTree(const QVariantMap &tree, QObject *context, std::function<void(bool stored)> stored)
{
    if (!stored) {
        d->writeTree(DeviceData::TreeValue, tree, context, {});
        return;
    }
    const AnswerPath reply = d->answers.path(context);
    d->writeTree(DeviceData::TreeValue, tree, [reply, stored = std::move(stored)](bool allStored) {
        reply.send([stored, allStored] { stored(allStored); });
    });
}

void DeviceWorker::setMetaTree(const QVariantMap &tree, QObject *context, Done done)
{
    d->writeTree(DeviceData::TreeMeta, tree, context, std::move(done));
}

void DeviceWorker::setTransactionTree(const QVariantMap &tree, QObject *context, Done done)
{
    d->writeTree(DeviceData::TreeTransaction, tree, context, std::move(done));
}

void DeviceWorker::setValue(const QString &path, const QVariant &value, QObject *context, Done done)
{
    d->postWrite(
        [this, path, value] {
            if (d->root)
                d->root->setBranch(path, DeviceData::BranchValue, value, false);
        },
        d->doneAnswer(context, std::move(done)));
}

void DeviceWorker::writeFrame(const QVariantMap &meta, const QVariantMap &values, int maxNodes, int maxTableRows,
                              QObject *context, FrameDone done, const QList<QVariantMap> &tableLists)
{
    const AnswerPath reply = d->answers.path(done ? context : nullptr);
    auto refused = std::make_shared<int>(0);
    d->postWrite(
        [this, meta, values, tableLists, maxNodes, maxTableRows, refused] {
            if (!d->root)
                return;
            const TableRowCap::Scope rows(maxTableRows);
            if (!meta.isEmpty()) {
                int room = maxNodes < 0 ? std::numeric_limits<int>::max() : qMax(0, maxNodes - NodeCap::count(d->root));
                d->root->setTree(DeviceData::TreeMeta, QVariant(NodeCap::within(d->root, meta, &room, refused.get())),
                                 false);
            }
            // Each as its frame wrote it: a list equal to the table's last
            // adds no row.
            for (const QVariantMap &lists : tableLists)
                d->root->setTree(DeviceData::TreeValue, QVariant(lists), false);
            if (!values.isEmpty())
                d->root->setTree(DeviceData::TreeValue, QVariant(values), false);
        },
        [reply, done, refused] { answer(reply, done, *refused); });
}

int DeviceWorker::queuedWrites() const
{
    return d->queuedWrites.load();
}

void DeviceWorker::updateTransactionTree(TreeChange change, QObject *context, TreeCallback done)
{
    if (!change)
        return;
    const AnswerPath reply = d->answers.path(done ? context : nullptr);
    d->postWrite(
        [this, change, reply, done] {
            QVariantMap written;
            if (d->root) {
                written = change(d->root->tree(DeviceData::TreeTransaction, QDateTime()));
                if (!written.isEmpty())
                    d->root->setTree(DeviceData::TreeTransaction, QVariant(written), false);
            }
            answer(reply, done, written);
        },
        {});
}

void DeviceWorker::subscribeConfigTree(const QString &path, TreeCallback callback, QObject *context)
{
    d->registerForTreeChanges(DeviceData::TreeConfig, path, std::move(callback), context);
}

void DeviceWorker::subscribeValueTree(const QString &path, TreeCallback callback, QObject *context)
{
    d->registerForTreeChanges(DeviceData::TreeValue, path, std::move(callback), context);
}

void DeviceWorker::subscribeMetaTree(const QString &path, TreeCallback callback, QObject *context)
{
    d->registerForTreeChanges(DeviceData::TreeMeta, path, std::move(callback), context);
}

void DeviceWorker::subscribeTransactionTree(const QString &path, TreeCallback callback, QObject *context)
{
    d->registerForTreeChanges(DeviceData::TreeTransaction, path, std::move(callback), context);
}

void DeviceWorker::confirmMessage(const QVariantMap &message, ConfirmCallback callback, QObject *context)
{
    if (!callback || !context)
        return;
    const AnswerPath reply = d->answers.path(context);
    // The table answers on the worker's own thread, to an object of it that
    // outlives the table; from there the outcome goes the caller's way.
    const ConfirmCallback onWorker = [reply, callback](QVariant &result) {
        const bool confirmed = result.toBool();
        reply.send([callback, confirmed] {
            QVariant outcome(confirmed);
            callback(outcome);
        });
    };
    d->postWrite([this, message, onWorker] {
        DeviceData *node = d->root ? d->root->child(messagesNode) : nullptr;
        // Without a tree or a message table nothing can be confirmed; the
        // caller still gets its one answer.
        if (!node || !QMetaObject::invokeMethod(node, "confirm", Qt::DirectConnection, Q_ARG(QObject *, static_cast<QObject *>(d)),
                                                Q_ARG(std::function<void(QVariant &)>, onWorker),
                                                Q_ARG(QVariantMap, message))) {
            QVariant refused(false);
            onWorker(refused);
        }
    }, {});
}

void DeviceWorker::currentMessage(QObject *context, TreeCallback callback, ReadRefused refused)
{
    if (!callback || !context)
        return;
    const AnswerPath reply = d->answers.path(context);
    const QDeadlineTimer deadline(readWaitMs());
    d->post([this, reply, callback, refused, deadline] {
        std::function<QVariantMap()> read = [this] {
            QVariantMap message;
            if (!d->root)
                return message;
            const QVariantMap node =
                d->root->tree(DeviceData::TreeValue, messagesNode, QDateTime()).value(messagesNode).toMap();
            const qint64 changed = node.value(DeviceDataKeys::TsModValue).toLongLong();
            // The table's rows only: a read that fails is no list of them.
            const QVariantList rows =
                d->root
                    ->branch(messagesNode, DeviceData::BranchValue, QDateTime::fromMSecsSinceEpoch(changed, Qt::UTC))
                    .toList();
            if (!rows.isEmpty())
                message = rows.first().toMap().value(QStringLiteral("message")).toMap();
            return message;
        };
        d->readRows(rowsAttempt(std::move(read), reply, callback, refused), deadline);
    });
}

void DeviceWorker::dataRead(QObject *context, std::function<void(DeviceRead)> callback, ReadRefused refused,
                            ReadWaits waits)
{
    if (!callback || !context)
        return;
    const AnswerPath reply = d->answers.path(context);
    const QDeadlineTimer deadline(refused ? QDeadlineTimer(readWaitMs()) : QDeadlineTimer(QDeadlineTimer::Forever));
    d->post([this, reply, callback, refused, waits, deadline] {
        d->readForCloud(reply, callback, refused, waits, deadline);
    });
}

DeviceRead DeviceWorkerPrivate::cloudRead(int *failure) const
{
    const qint64 now = TableDeviceData::clockMs();
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(now, Qt::UTC);
    QVariant cloudId;
    QVariantMap tree;
    DeviceRead::Identity identity;
    if (root) {
        const QVariant config = root->branch(DeviceDataKeys::DeviceDataRoot, DeviceData::BranchConfig, {});
        cloudId = config.toMap().value(QStringLiteral("cloudid"));
        identity.serial = root->branch(QStringLiteral("info.sn"), DeviceData::BranchValue, {}).toString();
        identity.referenceNumber = root->branch(QStringLiteral("info.ref"), DeviceData::BranchValue, {}).toString();
        identity.name = root->branch(QStringLiteral("info.name"), DeviceData::BranchValue, {}).toString();
        // The next read asks for rows changed since this one's time: rows
        // changed within its own millisecond go with that one, not with both.
        TableDeviceData::ReadScope reads(now);
        // As a viewer's read: those who wait for it hear soon that it waits.
        reads.bound(QDeadlineTimer(QDeadlineTimer::Forever),
                    cloudReadFailures == 0 ? kFirstTryLockWaitMs : std::numeric_limits<int>::max());
        tree = root->treeByUpdateTime(DeviceData::TreeValue);
        *failure = reads.failure();
    }
    return DeviceRead(identity, time, {{cloudId.toString(), tree}});
}

void DeviceWorkerPrivate::readForCloud(const AnswerPath &reply, const std::function<void(DeviceRead)> &callback,
                                       DeviceWorker::ReadRefused refused, DeviceWorker::ReadWaits waits,
                                       QDeadlineTimer deadline)
{
    const bool waiting = cloudReadWait && cloudReadWait->isActive();
    // Callers that may be refused ask from outside: a bounded number wait.
    if (refused && waiting
        && size_t(std::count_if(cloudReads.cbegin(), cloudReads.cend(), [](const CloudRead &entry) {
               return bool(entry.refused);
           })) >= kMaxWaitingRowsReads) {
        reply.send([refused, failure = cloudReadFailure] { refused(failure); });
        return;
    }
    cloudReads.push_back({reply, callback, std::move(refused), std::move(waits), deadline});
    // A read asked while others wait for a table's store joins them.
    if (waiting) {
        tellCloudReadsWait(cloudReadFailure);
        return;
    }
    answerCloudReads();
}

void DeviceWorkerPrivate::tellCloudReadsWait(int failure)
{
    std::optional<qint64> next;
    for (auto it = cloudReads.begin(); it != cloudReads.end();) {
        if (it->refused && it->deadline.hasExpired()) {
            it->reply.send([refused = it->refused, failure] { refused(failure); });
            it = cloudReads.erase(it);
            continue;
        }
        if (it->waits) {
            it->reply.send([waits = it->waits, failure] { waits(failure); });
            it->waits = {};
        }
        if (it->refused)
            next = qMin(next.value_or(std::numeric_limits<qint64>::max()), it->deadline.remainingTime());
        ++it;
    }
    if (!next) {
        if (cloudReadRefusal)
            cloudReadRefusal->stop();
        return;
    }
    if (!cloudReadRefusal) {
        cloudReadRefusal = new QTimer(this);
        cloudReadRefusal->setSingleShot(true);
        connect(cloudReadRefusal, &QTimer::timeout, this, [this] {
            if (cloudReadWait && cloudReadWait->isActive())
                tellCloudReadsWait(cloudReadFailure);
        });
    }
    cloudReadRefusal->start(int(qBound(qint64(0), qint64(*next), qint64(std::numeric_limits<int>::max()))));
}

void DeviceWorkerPrivate::answerCloudReads(bool last)
{
    int failure = 0;
    const DeviceRead read = cloudRead(&failure);
    // Rows that could not be read are unknown, not unchanged: sent without
    // them, the cloud would take the time of this read as theirs too.
    if (failure != 0 && !last && StorageProvider::mayHeal(failure)) {
        if (!cloudReadWait) {
            cloudReadWait = new RoomWait(this);
            connect(cloudReadWait, &RoomWait::due, this, [this] { answerCloudReads(); });
        }
        ++cloudReadFailures;
        const int pause = UnstoredRows::pauseAfter(cloudReadFailures);
        cloudReadWait->start(pause);
        cloudReadFailure = failure;
        tellCloudReadsWait(failure);
        static SharedLogBurst lines;
        if (lines.admit("cloud read waits", lcDeviceWorker()))
            qCWarning(lcDeviceWorker).noquote()
                << QStringLiteral("The rows of %1 cannot be read for the cloud: %2 (%3 tries); read again in %4 ms at "
                                  "the latest")
                       .arg(Logger::quoted(root ? root->name() : QString()), StorageProvider::healingCause(failure))
                       .arg(cloudReadFailures)
                       .arg(pause);
        return;
    }
    if (failure != 0) {
        static SharedLogBurst lines;
        if (lines.admit("cloud read without rows", lcDeviceWorker()))
            qCWarning(lcDeviceWorker).noquote()
                << QStringLiteral("The rows of %1 cannot be read for the cloud (code %2): it is read without them")
                       .arg(Logger::quoted(root ? root->name() : QString()))
                       .arg(failure);
    }
    cloudReadFailures = 0;
    cloudReadFailure = 0;
    if (cloudReadRefusal)
        cloudReadRefusal->stop();
    std::vector<CloudRead> waiting;
    waiting.swap(cloudReads);
    for (const CloudRead &entry : waiting) {
        // A caller that may be refused never gets a read without rows.
        if (failure != 0 && entry.refused)
            entry.reply.send([refused = entry.refused, failure] { refused(failure); });
        else
            answer(entry.reply, entry.callback, read);
    }
}
