#pragma once

#include "storageprovider.h"

#include <QDateTime>
#include <QObject>
#include <QVariantMap>

#include <atomic>
#include <functional>

class DeviceDataPrivate;

// One node of a device's data tree. Its content keys and the tree each key
// belongs to come from the item templates of its type; the four trees
// (config, value, meta, transaction) are projections of the same nodes.
// A tree lives on its device's worker thread; only child() and the
// subscriptions may be called from other threads.
class DeviceData : public QObject
{
    Q_OBJECT
public:
    enum Tree {
        TreeConfig = 0,
        TreeValue = 1,
        TreeMeta = 2,
        TreeTransaction = 3,
    };
    Q_ENUM(Tree)

    enum Branch {
        BranchConfig = 0,
        BranchValue = 1,
        BranchProperties = 2,
        BranchId = 3,
        BranchType = 4,
        BranchTransaction = 5,
    };
    Q_ENUM(Branch)

    Q_INVOKABLE explicit DeviceData(const QVariantMap &meta = QVariantMap(), DeviceData *parent = nullptr,
                                    StoragesList storages = StoragesList(),
                                    const QString &contentType = QStringLiteral("DeviceData"));
    ~DeviceData() override;

    // Reads; an invalid `at` means now, a valid one selects the changes since `at`.
    QVariantMap tree(DeviceData::Tree tree, const QDateTime &at = QDateTime()) const;
    QVariantMap tree(DeviceData::Tree tree, const QString &path, const QDateTime &at = QDateTime()) const;
    QVariant branch(DeviceData::Branch branch, const QDateTime &at = QDateTime()) const;
    QVariant branch(const QString &path, DeviceData::Branch branch, const QDateTime &at = QDateTime()) const;
    // Each section read relative to the update time in its own "config".
    QVariantMap treeByUpdateTime(DeviceData::Tree tree) const;

    // Path lookup ("a.b", a leading name of this node optional). Safe from any thread.
    DeviceData *child(const QString &path) const;
    // The first child of this name, which may hold dots. Safe from any thread.
    DeviceData *childNamed(const QString &name) const;
    QList<DeviceData *> childNodes() const;
    // The node's name; safe from any thread.
    QString name() const;
    StoragesList storages() const;

    // Writes. replace = false merges map values into the old ones.
    void setTree(DeviceData::Tree tree, const QVariant &treeMap, bool replace = false);
    void setTree(const QString &path, DeviceData::Tree tree, const QVariant &treeMap, bool replace = false);
    void setBranch(DeviceData::Branch branch, const QVariant &value, bool replace = false);
    void setBranch(const QString &path, DeviceData::Branch branch, const QVariant &value, bool replace = false);

    // Subscriptions: callbacks run queued on the context's thread. Safe from any thread.
    bool subscribeTree(const QString &path, DeviceData::Tree tree, QObject *context,
                       std::function<void(DeviceData::Tree, const QVariantMap &)> callback);
    bool subscribeBranch(const QString &path, DeviceData::Branch branch, QObject *context,
                         std::function<void(DeviceData::Branch, const QVariant &)> callback);
    bool unsubscribeTree(const QString &path, QObject *context);
    bool unsubscribeBranch(const QString &path, QObject *context);

    // Adds one to counter on the worker thread whenever a view of this node
    // may have changed (anything in its subtree did), so that another thread
    // can tell whether a copy of a view it holds is still the current one.
    // Null stops counting; the counter must outlive the node or be unset.
    void setChangeCounter(std::atomic<quint64> *counter);

    // Deletes the node at path with its subtree; the node itself cannot be removed.
    bool removeChild(const QString &path);

    virtual QString typeName() const;
    // Writes the tree to the node's key/value store and forgets about it.
    virtual void storeTree(DeviceData::Tree tree);
    // The same as one committed write whose outcome answered gets on
    // context's thread: 0 once on disk, else the store's error code. False
    // (and no answer) when there is nothing to write to or the store cannot
    // tell when a write has landed.
    using StoreAnswer = std::function<void(int code)>;
    virtual bool storeTreeAnswered(DeviceData::Tree tree, QObject *context, StoreAnswer answered);
    // The tree as it is written to the store now, and the same write of a
    // form taken earlier (a write that waits for the rows it saw).
    QByteArray storedForm(DeviceData::Tree tree) const;
    bool storeTreeText(DeviceData::Tree tree, const QByteArray &json, QObject *context, StoreAnswer answered);
    // Takes the tree stored for the node (id, else its own). 0 once it is
    // taken or none is stored; else the store's code (StorageProvider::
    // mayHeal() tells whether reading again may take it): the node is left
    // as it was, a stored tree that could not be read is never taken for
    // none.
    virtual int loadTree(DeviceData::Tree tree, const QString &id);
    // The value for a read relative to `at`; invalid makes the read use the
    // content, unless readsStoredValue(). Must answer alike for every `at`
    // after the node's last value change, since unchanged subtrees are
    // served from a cached view.
    virtual QVariant readValue(const QDateTime &at) const;
    // Whether readValue() reads the value from a store: then an invalid one
    // means it could not be read, and a read relative to a time answers it
    // as unknown (never the value last written, which is no answer of the
    // store's).
    virtual bool readsStoredValue() const { return false; }
    // Called after the value branch changed outside loading.
    virtual void writeValue(const QVariant &value);

    static QString treeName(DeviceData::Tree tree);
    // True while the calling thread applies a stored tree.
    static bool isLoading();

Q_SIGNALS:
    void treeChanged(DeviceData::Tree tree, QVariantMap content);
    void treeChangeCompleted(DeviceData::Tree tree);
    void branchChanged(DeviceData::Branch branch, QVariant content);
    void branchChangeCompleted(DeviceData::Branch branch);
    void flush();

protected Q_SLOTS:
    void notifyParentOfTreeChange(DeviceData::Tree tree);
    void notifyParentOfBranchChange(DeviceData::Branch branch);

protected:
    DeviceDataPrivate *const d;

private:
    friend class DeviceDataPrivate;
};

// Registers an item class's pointer type ("NumberDeviceData*") during static
// initialisation, so that meta trees can create its nodes by type name. The
// class needs a Q_INVOKABLE constructor (const QVariantMap&, DeviceData*, StoragesList).
#define ZVX_REGISTER_DEVICE_DATA_ITEM(Class)                                                      \
    namespace {                                                                                   \
    const int zvxDeviceDataItemType_##Class = qRegisterMetaType<Class *>(#Class "*");             \
    }
