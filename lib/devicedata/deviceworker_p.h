#pragma once

#include "answerpath.h"
#include "devicedata.h"
#include "deviceworker.h"
#include "deviceworkerstore.h"
#include "roomwait.h"
#include "sqlstorage.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <vector>

class DeviceWorkerPrivate : public QObject
{
    Q_OBJECT
public:
    DeviceWorkerPrivate(const QUuid &uuid, DeviceWorker *q);
    ~DeviceWorkerPrivate() override;

    void initStorages(const QVariantMap &meta);
    // Makes the tree from meta and the stored trees, then tells initialized()
    // (treeFiles: the tree store's files, for initializationFailed()).
    void buildDeviceData(const QVariantMap &meta, const StoragesList &stores, const QStringList &treeFiles);
    // Takes the stored trees from loadStage on. A stored tree that cannot be
    // read is never taken for none (the device would come up blank, or
    // without its values, and its next write would put that in place of
    // what is stored): read again after a pause while the cause may go away,
    // for DeviceWorker::readWaitMs(); then the device tells
    // initializationFailed() and is made again later.
    void loadTrees(const QStringList &treeFiles);

    // Runs work on the worker thread after every request made before it.
    void post(std::function<void()> work);
    void readTree(DeviceData::Tree tree, const QString *path, QObject *context,
                  DeviceWorker::TreeCallback callback, const QDateTime &at, DeviceWorker::ReadRefused refused = {},
                  DeviceWorker::ReadWaits waits = {});
    void readValue(const QString &path, DeviceData::Branch branch, QObject *context,
                   DeviceWorker::ValueCallback callback, const QDateTime &at,
                   DeviceWorker::ReadRefused refused = {});
    // A read that may meet tables (see DeviceWorker::valueTree()): make(0)
    // reads within a TableDeviceData::ReadScope, answers only when every
    // table could be read and gives the failure it met, or 0; make(code)
    // answers the read's last failure (a refusal, or the read as it is).
    // deadline: the read's time, counted from when it was asked; waits:
    // told on the caller's thread when the read first waits.
    using RowsAttempt = std::function<int(int failed)>;
    void readRows(RowsAttempt make, QDeadlineTimer deadline, std::function<void(int code)> waits = {});
    struct RowsRead
    {
        RowsAttempt make;
        std::function<void(int code)> waits;
        QDeadlineTimer deadline;
        int failures = 0;
        int failure = 0;
    };
    void tryRows(const std::shared_ptr<RowsRead> &read);
    void writeTree(DeviceData::Tree tree, const QVariantMap &treeMap, QObject *context, DeviceWorker::Done done);
    // The same; answer runs on the worker thread, with whether every row the
    // write gave the tables is stored.
    void writeTree(DeviceData::Tree tree, const QVariantMap &treeMap, std::function<void(bool stored)> answer);
    // Runs a write on the worker thread, then answer; until it has run, no
    // copy of the tree taken earlier counts as current.
    void postWrite(std::function<void()> apply, std::function<void()> answer);
    // What answers a write's done on the caller's thread; empty without done.
    std::function<void()> doneAnswer(QObject *context, DeviceWorker::Done done) const;
    void registerForTreeChanges(DeviceData::Tree tree, const QString &path,
                                DeviceWorker::TreeCallback callback, QObject *context);
    // Serial ("info.sn" when it is text) and cloud id as the tree holds them now.
    void readIdentity(QString *serial, QVariant *cloudId) const;
    // Tells the device when its serial, cloud id or blankness differs from
    // the last one told.
    void publishIdentity();
    // Answers a read for the cloud once every table's rows changed since
    // its time could be read: while a table's store fails for a cause that
    // goes away, the read waits (reads asked meanwhile join it) and is made
    // again after a pause that grows, or soon after the disk has room.
    // A read with refused (told, on the caller's thread) gives up at
    // deadline; one with waits hears when it waits.
    void readForCloud(const AnswerPath &reply, const std::function<void(DeviceRead)> &callback,
                      DeviceWorker::ReadRefused refused = {}, DeviceWorker::ReadWaits waits = {},
                      QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    void answerCloudReads(bool last = false);
    // Tells the reads for the cloud that wait and may hear so; refuses
    // those whose time is over, and looks again at the next one's.
    void tellCloudReadsWait(int failure);
    DeviceRead cloudRead(int *failure) const;

    QUuid uuid;
    // The SQL stores, for DeviceWorker::stopping() from another thread:
    // cleared, under the mutex, before they go.
    QMutex sqlStoresMutex;
    QList<SqlStorage *> sqlStores;
    // Requests' ways back to their callers, one per caller's context.
    AnswerPaths answers;
    DeviceData *root = nullptr;
    DeviceWorkerStore *treeStore;
    DeviceWorker *q;
    // Reads for the cloud that wait for a table's store (readForCloud()).
    struct CloudRead
    {
        AnswerPath reply;
        std::function<void(DeviceRead)> callback;
        DeviceWorker::ReadRefused refused;
        DeviceWorker::ReadWaits waits;
        QDeadlineTimer deadline{QDeadlineTimer::Forever};
    };
    std::vector<CloudRead> cloudReads;
    // When the next read for the cloud with a time limit is refused.
    QTimer *cloudReadRefusal = nullptr;
    int cloudReadFailure = 0;
    // Reads that wait for a table's store (readRows()), answered at the end
    // whatever they meet.
    std::vector<std::shared_ptr<RowsRead>> rowsReads;
    RoomWait *cloudReadWait = nullptr;
    int cloudReadFailures = 0;
    int loadStage = 0;
    int loadFailures = 0;
    QDeadlineTimer loadDeadline;
    QString publishedSerial;
    QString publishedCloudId;
    bool publishedBlank = false;

    // Readers on other threads use the last rendered value tree while both
    // tell that it is current: every change of the tree adds to treeChanges
    // (on the worker), every queued write is counted until it has run.
    std::atomic<quint64> treeChanges{0};
    std::atomic<int> queuedWrites{0};
    mutable QMutex renderedMutex;
    QByteArray renderedValueTree; // guarded by renderedMutex
    quint64 renderedAtChange = 0; // treeChanges when it was rendered
    bool rendered = false;
};
