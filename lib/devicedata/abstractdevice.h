#pragma once

#include "devicetypes.h"

#include <QDateTime>
#include <QObject>
#include <QUuid>
#include <QVariant>
#include <QVariantMap>

#include <functional>

// The one interface through which other components read and write a device.
// Answers arrive as callbacks on the thread of the caller's context object.
// Writes and reads take the context before the callback; subscriptions and
// confirmMessage take the callback first; reads at a time take the time last.
class AbstractDevice : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void()>;
    using TreeCallback = std::function<void(const QVariantMap &)>;
    using ValueCallback = std::function<void(const QVariant &)>;
    using ConfirmCallback = std::function<void(QVariant &)>;
    // Whether every row a write gave the device's tables is in them.
    using Stored = std::function<void(bool stored)>;

    explicit AbstractDevice(QObject *parent = nullptr) : QObject(parent) {}

    virtual QUuid uuid() const = 0;
    virtual void setConfigTree(const QVariantMap &tree, QObject *context, Done done) = 0;
    virtual void setMetaTree(const QVariantMap &tree, QObject *context, Done done) = 0;
    // done runs once the rows the write gives the device's tables are
    // stored or given up.
    virtual void setValueTree(const QVariantMap &tree, QObject *context, Done done) = 0;
    // The same, answered with whether every one of those rows is stored:
    // false when one was given up (refused for a cause that does not heal,
    // or pushed out while it waited for room). The write then does not count
    // as stored: the same values written again are stored anew.
    virtual void storeValueTree(const QVariantMap &tree, QObject *context, Stored stored) = 0;
    virtual void setTransactionTree(const QVariantMap &tree, QObject *context, Done done) = 0;
    virtual void setValue(const QString &path, const QVariant &value, QObject *context, Done done) = 0;
    // Answer of writeFrame(): how many new nodes of its meta tree were refused.
    using FrameDone = std::function<void(int refusedNodes)>;
    // A frame from outside in one write: its meta tree (may be empty), then
    // its value tree. New nodes that would take the tree past maxNodes nodes
    // are left out; the message tables it adds rows to keep their newest
    // maxTableRows rows from then on (<= 0: no cap). tableLists: value trees
    // of table lists written between meta and values, in order (lists of
    // earlier frames that values replaced).
    virtual void writeFrame(const QVariantMap &meta, const QVariantMap &values, int maxNodes, int maxTableRows,
                            QObject *context, FrameDone done, const QList<QVariantMap> &tableLists = {}) = 0;
    virtual void configTree(const QString &path, QObject *context, TreeCallback callback) = 0;
    virtual void configTree(QObject *context, TreeCallback callback) = 0;
    virtual void transactionTree(const QString &path, QObject *context, TreeCallback callback) = 0;
    virtual void transactionTree(QObject *context, TreeCallback callback) = 0;
    virtual void value(const QString &path, QObject *context, ValueCallback callback) = 0;
    virtual void value(const QString &path, QObject *context, ValueCallback callback, QDateTime at) = 0;
    virtual void properties(const QString &path, QObject *context, ValueCallback callback) = 0;
    virtual void metaTree(QObject *context, TreeCallback callback) = 0;
    virtual void metaTree(const QString &path, QObject *context, TreeCallback callback) = 0;
    virtual void valueTree(QObject *context, TreeCallback callback) = 0;
    virtual void valueTree(const QString &path, QObject *context, TreeCallback callback) = 0;
    // Blocking read of the current value; never call it on the device's own thread.
    virtual QVariant value(const QString &name) = 0;
    virtual void subscribeMetaTree(const QString &path, TreeCallback callback, QObject *context) = 0;
    virtual void subscribeTransactionTree(const QString &path, TreeCallback callback, QObject *context) = 0;
    virtual void subscribeValueTree(const QString &path, TreeCallback callback, QObject *context) = 0;
    virtual void subscribeConfigTree(const QString &path, TreeCallback callback, QObject *context) = 0;
    virtual bool hasConnector(const Types::DeviceConnectorType &type) = 0;
    virtual void setDeviceConnectionState(const Types::DeviceConnectorType &type,
                                          Types::DeviceConnectionState state) = 0;
    virtual void confirmMessage(const QVariantMap &message, ConfirmCallback callback, QObject *context) = 0;
    // Told instead of an answer when a table's rows could not be read (the
    // store's code; see DeviceWorker::valueTree()).
    using ReadRefused = std::function<void(int code)>;
    virtual void requestCurrentMessage(QObject *context, TreeCallback callback, ReadRefused refused = {}) = 0;

signals:
    void flush();
};
