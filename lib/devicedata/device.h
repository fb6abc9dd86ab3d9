#pragma once

#include "abstractdevice.h"
#include "devicedatamodset.h"
#include "deviceread.h"

#include <QStringList>
#include <QUuid>

#include <chrono>

class DevicePrivate;

// A device as the rest of the system sees it: a light object in its owner's
// thread whose data work runs on a worker thread of its own
// ("DeviceWorker{uuid}"). Usable after initialized().
class Device : public AbstractDevice
{
    Q_OBJECT
public:
    Device(const QUuid &uuid, const QVariantMap &meta, QObject *parent = nullptr);
    ~Device() override;

    // Starts the worker thread; call once, after connecting to initialized().
    void start();

    QUuid uuid() const override;
    void setConfigTree(const QVariantMap &tree, QObject *context, Done done) override;
    void setMetaTree(const QVariantMap &tree, QObject *context, Done done) override;
    void setValueTree(const QVariantMap &tree, QObject *context, Done done) override;
    void storeValueTree(const QVariantMap &tree, QObject *context, Stored stored) override;
    void setTransactionTree(const QVariantMap &tree, QObject *context, Done done) override;
    void setValue(const QString &path, const QVariant &value, QObject *context, Done done) override;
    void writeFrame(const QVariantMap &meta, const QVariantMap &values, int maxNodes, int maxTableRows,
                    QObject *context, FrameDone done, const QList<QVariantMap> &tableLists = {}) override;
    // Writes handed to the worker that have not run yet; from any thread.
    int queuedWrites() const;
    // Given the current transaction tree, what to write into it; empty for
    // nothing.
    using TreeChange = std::function<QVariantMap(const QVariantMap &)>;
    // Read, decision and write in one job on the worker thread: no other
    // write lands in between. change runs on that thread; done gets what was
    // written (empty when nothing was), on the context's thread.
    void updateTransactionTree(TreeChange change, QObject *context, TreeCallback done);
    void configTree(const QString &path, QObject *context, TreeCallback callback) override;
    void configTree(QObject *context, TreeCallback callback) override;
    void transactionTree(const QString &path, QObject *context, TreeCallback callback) override;
    void transactionTree(QObject *context, TreeCallback callback) override;
    void value(const QString &path, QObject *context, ValueCallback callback) override;
    void value(const QString &path, QObject *context, ValueCallback callback, QDateTime at) override;
    void properties(const QString &path, QObject *context, ValueCallback callback) override;
    void metaTree(QObject *context, TreeCallback callback) override;
    void metaTree(const QString &path, QObject *context, TreeCallback callback) override;
    void valueTree(QObject *context, TreeCallback callback) override;
    void valueTree(const QString &path, QObject *context, TreeCallback callback) override;
    // Waits at most blockingReadTimeout() for the worker; an invalid value
    // (with a warning) when it does not answer in time, when the worker thread
    // is not running, or when called on the worker thread itself.
    QVariant value(const QString &name) override;
    void subscribeMetaTree(const QString &path, TreeCallback callback, QObject *context) override;
    void subscribeTransactionTree(const QString &path, TreeCallback callback, QObject *context) override;
    void subscribeValueTree(const QString &path, TreeCallback callback, QObject *context) override;
    void subscribeConfigTree(const QString &path, TreeCallback callback, QObject *context) override;
    bool hasConnector(const Types::DeviceConnectorType &type) override;
    void setDeviceConnectionState(const Types::DeviceConnectorType &type,
                                  Types::DeviceConnectionState state) override;
    // Answers once: the message table's outcome, or false when the device has
    // no tree or no "messages" node.
    void confirmMessage(const QVariantMap &message, ConfirmCallback callback, QObject *context) override;
    // The first message row changed since the messages' last value change, on
    // the context's thread; an empty map when there is none.
    void requestCurrentMessage(QObject *context, TreeCallback callback, ReadRefused refused = {}) override;

    // Whole value tree (or the tree below path) with the changes at or after at.
    // Relative to a time: see DeviceWorker::valueTree().
    using ReadWaits = std::function<void(int code)>;
    void valueTree(QObject *context, TreeCallback callback, QDateTime at, ReadRefused refused = {},
                   ReadWaits waits = {});
    void valueTree(const QString &path, QObject *context, TreeCallback callback, QDateTime at,
                   ReadRefused refused = {}, ReadWaits waits = {});
    // The whole value tree as an indented JSON document, on the context's thread.
    void valueTreeJson(QObject *context, std::function<void(const QByteArray &)> callback);
    // From any thread, without waiting for the worker: the document the last
    // valueTreeJson() answered, if the tree has not changed and no write is
    // queued since; false otherwise.
    bool currentValueTreeJson(QByteArray *json) const;
    // "deviceData.config.cloudid", or an invalid value.
    void requestCloudId(QObject *context, ValueCallback callback);
    // The read the cloud side sends: identity, read time and
    // {cloud id: value tree by update time}.
    // See DeviceWorker::dataRead().
    void requestDataRead(QObject *context, std::function<void(DeviceRead)> callback, ReadRefused refused = {},
                         ReadWaits waits = {});
    // Stores the cloud id (unless null) and the known section times; done
    // runs once also when there is nothing to store.
    void setCloudId(QObject *context, Done done, const QVariant &cloudId, const DeviceDataModSet &timestamps);

    // Serial ("info.sn" when it is text) and cloud id as the worker last saw
    // them; callable from any thread, never waits for the worker. blank: the
    // device started without a tree (its tree store held none: set aside as
    // damaged, or its file lost) and no meta tree was written since; it has
    // no name, no identity items and no table nodes until it is given them.
    struct Identity
    {
        QString serial;
        QString cloudId;
        bool blank = false;
    };
    Identity identity() const;

    // The files of the stores a device of that uuid keeps; they outlive the
    // device object and go only when removed.
    static QStringList storeFiles(const QUuid &uuid);

    static std::chrono::milliseconds blockingReadTimeout();
    static void setBlockingReadTimeout(std::chrono::milliseconds timeout);

signals:
    void initialized();
    // Instead of initialized(), from the worker thread: a store of the
    // device could not open its file (no room on the disk, no access, a
    // read-only file system, a directory in the file's place). The device is
    // unusable; its owner deletes it. code and files: as
    // DeviceWorker::initializationFailed() gives them.
    void initializationFailed(int code, const QStringList &files);
    // Emitted on the worker thread when identity() changes; connect queued.
    void identityChanged();

private:
    DevicePrivate *d;
};

