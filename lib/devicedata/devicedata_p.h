#pragma once

#include "devicedata.h"

#include <QHash>
#include <QMap>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <shared_mutex>

class DeviceDataPrivate : public QObject
{
    Q_OBJECT
public:
    struct Change
    {
        bool changed = false;
        bool flush = false;
        Change &operator|=(const Change &other)
        {
            changed |= other.changed;
            flush |= other.flush;
            return *this;
        }
    };

    DeviceDataPrivate(DeviceData *node, DeviceData *parentNode, const StoragesList &storages);

    // Reads of a stored value (readsStoredValue()) that failed on this
    // thread so far: a view made while one failed is not kept, as the next
    // read may find what this one could not.
    static inline thread_local quint64 failedStoredReads = 0;

    QStringList types;
    QVariantMap content;
    StoragesList storages;
    DeviceData *q;

    // Guards every node's name and child list of one tree: the worker changes
    // them, subscribers on other threads look nodes up through them.
    std::shared_ptr<std::shared_mutex> structureLock;
    DeviceData *parentNode;
    QString name;
    QList<DeviceData *> children;
    // The first child of each name, as a walk of the list finds it: a branch
    // may hold many thousands of leaves, and finding each of them by a walk
    // would make a write of the whole branch cost the square of its size.
    // Kept with the list, under the same lock.
    QHash<QString, DeviceData *> childByName;
    // Set once two children have shared a name: a path lookup then tries
    // each of them, as the walk does.
    bool sameNamedChildren = false;
    // In its parent's list of children.
    bool listed = false;

    // Latest modification stamp anywhere in the subtree (an upper bound); a
    // read relative to a later time can use the cached unchanged view.
    qint64 subtreeStamp = 0;
    // Cached views per tree: [tree][0] now, [tree][1] with every stamped
    // value unchanged. Cleared on any change in the subtree.
    mutable std::array<std::array<QVariantMap, 2>, 4> views;
    mutable std::array<std::array<bool, 2>, 4> viewValid{};
    std::atomic<quint64> *changeCounter = nullptr;

    // The content key of a branch; empty for none.
    static QString branchKey(DeviceData::Branch branch);
    // Announce a change of this node's tree or branch (a branch change is
    // also one of the tree it shows in). The view is built only for a
    // listener: while a stored tree is applied, usually nobody listens.
    void announceTree(DeviceData::Tree tree);
    void announceBranch(DeviceData::Branch branch);

    Change setContent(const QString &key, const QVariant &value, bool replace);
    Change setBranch(DeviceData::Branch branch, const QVariant &value, bool replace);
    Change setTree(DeviceData::Tree tree, const QVariant &treeMap, bool replace);
    Change setChildren(DeviceData::Tree tree, const QVariant &children, bool replace);
    bool setId(const QString &name);
    bool createChild(const QVariantMap &meta);

    DeviceData *childUnlocked(const QString &path) const;
    QString unusedChildName(const QString &base) const;
    void attachChild(DeviceData *child);
    void detachChild(DeviceData *child);
    // With the structure lock held for writing.
    void unlistChild(DeviceData *child);
    void indexChildName(const QString &childName);

    QVariantMap nodeView(DeviceData::Tree tree, const QDateTime &at) const;
    QVariantMap cachedView(DeviceData::Tree tree, bool unchanged) const;
    QVariantMap contentSince(const QDateTime &at) const;
    QVariant contentAt(const QString &key, const QString &stamp, const QDateTime &at) const;
    QDateTime updateTime() const;
    void invalidateViews();
    void raiseStamp(qint64 stamp);
};
