/*
 * Keeps a device's data as a tree of nodes and serves the content map of each node as four trees:
 * config, value, meta and transaction. Meta has to come first, as it names a node and creates its
 * children; the other trees only fill nodes that exist. A write runs from the public setters down
 * to setContent(), and the Change results gathered on the way back decide whether a completion
 * signal climbs through the parents. Reads come from views cached per node, which stay valid until
 * something in that subtree changes, and subtreeStamp lets a read since some time skip untouched
 * parts. One lock shared by the whole tree guards names and child lists; content and views are
 * used without it. loadTree() and storeTree() keep a tree as JSON under the node's Id.
 */
#include "devicedata.h"

#include "devicedata_p.h"
#include "devicedatahelper.h"
#include "devicedatakeys.h"
#include "jsontext.h"
#include "logger.h"
#include "storageprovider.h"
#include "kvengine.h"
#include "unqlitestorage.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QMetaType>
#include <QUuid>

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

Q_LOGGING_CATEGORY(lcDeviceDataTree, "zvx.deviceData")

ZVX_REGISTER_DEVICE_DATA_ITEM(DeviceData)

namespace {

// The two constants exist for their initialisers: registering the enums at start-up lets them
// travel as arguments of the queued connections that subscribeNode() makes.
const int treeMetaType = qRegisterMetaType<DeviceData::Tree>("DeviceData::Tree");
const int branchMetaType = qRegisterMetaType<DeviceData::Branch>("DeviceData::Branch");

// Loading belongs to the thread that applies a stored tree.
thread_local int loadingDepth = 0;

// Marks the current thread as loading for as long as it lives. A depth instead of a flag lets
// scopes nest: the inner one ending does not end the outer one. While it holds, setContent()
// accepts a stored value stamp, makes no new stamps and does not call writeValue().
struct LoadingScope
{
    LoadingScope() { ++loadingDepth; }
    ~LoadingScope() { --loadingDepth; }
};

// Set by createChild() for the constructor of the child it builds: that
// child is attached to its parent only once fully constructed.
thread_local DeviceData *parentAttachingNext = nullptr;

// The constructor compares against this so that a plain node lists its type once, while a node
// with another content type lists both and gets the schema defaults of both.
const QString plainType = QStringLiteral("DeviceData");

// Text for the merge log line: maps and lists as compact JSON, other values as
// QVariant::toString() gives them.
QString jsonText(const QVariant &value)
{
    const QJsonValue json = QJsonValue::fromVariant(value);
    if (json.isObject())
        return QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    if (json.isArray())
        return QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    return value.toString();
}

// setTree() skips values for which this holds, so a null inside a given tree leaves the node's
// present value alone instead of clearing it.
bool isNullOrInvalid(const QVariant &value)
{
    return !value.isValid() || value.isNull();
}

// Used for the delta test, where maps and lists must not count as numbers. *number means something
// only when the result is true: a refused value leaves it untouched, a failed conversion
// overwrites it.
bool toNumber(const QVariant &value, double *number)
{
    if (isNullOrInvalid(value) || DeviceDataHelper::isMap(value) || DeviceDataHelper::isList(value))
        return false;
    bool ok = false;
    *number = value.toDouble(&ok);
    return ok;
}

// The item class registered for a type name with the index of its invokable
// constructor (const QVariantMap&, DeviceData*, StoragesList; -1 if it has
// none), or a null class. Known classes are remembered per thread: every
// node of every tree asks, types never go away, and newInstance() would
// build and look up the constructor's signature anew for each node.
struct ItemClass
{
    const QMetaObject *metaObject = nullptr;
    int constructor = -1;
};

ItemClass itemClass(const QString &type)
{
    // One table per thread, so lookups need no lock.
    thread_local QHash<QString, ItemClass> known;
    if (const auto found = known.constFind(type); found != known.cend())
        return *found;
    // Item classes are found through their pointer type: for a type "Foo" the name looked up is
    // "Foo*".
    const QByteArray pointerType = QMetaObject::normalizedType(QStringLiteral("%1 *").arg(type).toUtf8().constData());
    const QMetaType metaType = QMetaType::fromName(pointerType);
    const QMetaObject *metaObject = metaType.isValid() ? metaType.metaObject() : nullptr;
    // A failed lookup is returned without being remembered, so a type registered later is still
    // found by a later call. The inherits() test keeps a meta tree from naming some other QObject
    // class.
    if (!metaObject || !metaObject->inherits(&DeviceData::staticMetaObject))
        return {};
    // The argument order here must match the arguments array in createChild(), which calls the
    // constructor by this index without further checks of the types.
    const QByteArray constructor = QMetaObject::normalizedSignature(
            QByteArray(metaObject->className()).append("(QVariantMap,DeviceData*,StoragesList)").constData());
    const ItemClass item{metaObject, metaObject->indexOfConstructor(constructor.constData())};
    known.insert(type, item);
    return item;
}

} // namespace

// The root makes the lock and every descendant shares it, so one lock covers the structure of the
// whole tree. Shared ownership keeps it alive for whichever node goes last. parentNode is set
// here, before the parent lists the node; `listed` tells the two states apart.
DeviceDataPrivate::DeviceDataPrivate(DeviceData *node, DeviceData *parent, const StoragesList &storages)
    : QObject(node)
    , storages(storages)
    , q(node)
    , structureLock(parent ? parent->d->structureLock : std::make_shared<std::shared_mutex>())
    , parentNode(parent)
{
}

DeviceData::DeviceData(const QVariantMap &meta, DeviceData *parent, StoragesList storages,
                       const QString &contentType)
    : QObject(parent)
    , d(new DeviceDataPrivate(this, parent, storages))
{
    // Read and cleared at once, because applying the meta below can create children of this node,
    // and createChild() sets the variable anew for each of them.
    const bool attachedByCreator = parent && parentAttachingNext == parent;
    parentAttachingNext = nullptr;

    d->types = (contentType.isEmpty() || contentType == plainType) ? QStringList{plainType}
                                                                    : QStringList{plainType, contentType};
    // These defaults fix which keys the node can hold: setContent() refuses a key that is not in
    // content. They therefore have to be in place before the meta is applied.
    d->content = DeviceDataHelper::schemaDefaults(d->types, DeviceDataKeys::Content);
    d->content.insert(DeviceDataKeys::Type, contentType);

    // Names the node and builds its children recursively. Nothing can be connected to this node
    // yet, so its own announcements reach nobody.
    d->setTree(TreeMeta, meta, false);

    if (parent) {
        // A child made by createChild() is attached there after its constructor has finished; one
        // constructed directly with a parent has to attach itself here.
        if (!attachedByCreator)
            parent->d->attachChild(this);
        // These three connections carry a change upwards one level at a time: each parent passes
        // the completion on as its own, and a flush request reaches the root.
        connect(this, &DeviceData::treeChangeCompleted, parent, &DeviceData::notifyParentOfTreeChange);
        connect(this, &DeviceData::branchChangeCompleted, parent, &DeviceData::notifyParentOfBranchChange);
        connect(this, &DeviceData::flush, parent, &DeviceData::flush);
    }
}

DeviceData::~DeviceData()
{
    // The list is emptied under the lock but the children are deleted after it is released,
    // because each child's destructor takes the same lock, which is not recursive.
    QList<DeviceData *> ownChildren;
    {
        std::unique_lock<std::shared_mutex> locker(*d->structureLock);
        ownChildren.swap(d->children);
        d->childByName.clear();
        if (d->parentNode)
            d->parentNode->d->unlistChild(this);
    }
    // The parent's cached views still contain this node and must not be served again.
    if (d->parentNode)
        d->parentNode->d->invalidateViews();
    // Children first, while this node's private part still exists.
    for (DeviceData *node : std::as_const(ownChildren)) {
        // With no parent set, the child's destructor leaves this half-destroyed node alone.
        node->d->parentNode = nullptr;
        delete node;
    }
}

QString DeviceData::treeName(Tree tree)
{
    // Besides naming the tree in a view, the lower-cased name starts the key under which
    // loadTree() and storeTreeText() keep it. Changing a name would make trees stored earlier
    // unreachable.
    switch (tree) {
    case TreeConfig:
        return DeviceDataKeys::Config;
    case TreeValue:
        return DeviceDataKeys::Value;
    case TreeMeta:
        return DeviceDataKeys::Meta;
    case TreeTransaction:
        return DeviceDataKeys::Transaction;
    }
    return QString();
}

bool DeviceData::isLoading()
{
    return loadingDepth > 0;
}

QString DeviceData::typeName() const
{
    // setChildren() compares this class name with the type in new meta to find out whether a child
    // has changed its type.
    return QString::fromLatin1(metaObject()->className());
}

QString DeviceData::name() const
{
    // Locked because setId() may rename the node while another thread reads.
    std::shared_lock<std::shared_mutex> locker(*d->structureLock);
    return d->name;
}

StoragesList DeviceData::storages() const
{
    return d->storages;
}

QList<DeviceData *> DeviceData::childNodes() const
{
    // The returned list is a copy, so it can be walked after the lock is released. It does not
    // keep the nodes alive: a node removed meanwhile leaves a dangling pointer in it.
    std::shared_lock<std::shared_mutex> locker(*d->structureLock);
    return d->children;
}

DeviceData *DeviceData::child(const QString &path) const
{
    // The lock protects the search only. The caller has to make sure by other means that the node
    // is not deleted while the pointer is in use; subscribeNode() does so by holding the lock
    // throughout.
    std::shared_lock<std::shared_mutex> locker(*d->structureLock);
    return d->childUnlocked(path);
}

DeviceData *DeviceData::childNamed(const QString &name) const
{
    // Takes the name whole, so a name containing a dot can be found here but not by child(). Among
    // children of the same name the first listed is returned.
    std::shared_lock<std::shared_mutex> locker(*d->structureLock);
    return d->childByName.value(name, nullptr);
}

DeviceData *DeviceDataPrivate::childUnlocked(const QString &path) const
{
    // The caller must hold structureLock. A path may begin with this node's own name or leave it
    // out: on node "dev", both "dev.a.b" and "a.b" become the rest "a.b", which child "a"
    // receives; it drops its own name and passes "b" on, and node "b" matches as a whole.
    QStringList parts = path.split(QLatin1Char('.'));
    if (parts.size() == 1 && name == path)
        return q;
    if (parts.first() == name)
        parts.removeFirst();
    if (parts.isEmpty())
        return nullptr;
    const QString rest = parts.join(QLatin1Char('.'));
    // While no two children share a name, one index lookup decides. Once a duplicate has appeared,
    // each child of that name is tried in list order, because the first one's subtree may lack the
    // rest of the path.
    if (!sameNamedChildren) {
        const DeviceData *node = childByName.value(parts.first(), nullptr);
        return node ? node->d->childUnlocked(rest) : nullptr;
    }
    for (DeviceData *node : children) {
        if (node->d->name != parts.first())
            continue;
        if (DeviceData *found = node->d->childUnlocked(rest))
            return found;
    }
    return nullptr;
}

void DeviceDataPrivate::attachChild(DeviceData *child)
{
    {
        std::unique_lock<std::shared_mutex> locker(*structureLock);
        children.append(child);
        child->d->listed = true;
        // Appended last: it is the first of its name only if none had it.
        if (childByName.contains(child->d->name))
            sameNamedChildren = true;
        else
            childByName.insert(child->d->name, child);
    }
    // Both steps follow the unlocking as they concern views and stamps, which the lock does not
    // cover. The cached views lack the new child, and an ancestor's stamp must not be lower than a
    // descendant's, or nodeView() would take the subtree for unchanged.
    invalidateViews();
    raiseStamp(child->d->subtreeStamp);
}

void DeviceDataPrivate::detachChild(DeviceData *child)
{
    // Only the listing ends here: the child keeps its parentNode, through which its destructor
    // still clears the parent's views.
    std::unique_lock<std::shared_mutex> locker(*structureLock);
    unlistChild(child);
}

void DeviceDataPrivate::unlistChild(DeviceData *child)
{
    // The caller holds the lock exclusively. A second call for the same child changes nothing,
    // which matters because removeChild() detaches a node before its destructor unlists it again.
    children.removeOne(child);
    child->d->listed = false;
    // If another child of that name is the indexed one, the index is already right. Otherwise the
    // next child of the name takes the place: with two children "x", removing the first makes the
    // second the one found.
    if (childByName.value(child->d->name, nullptr) == child)
        indexChildName(child->d->name);
}

void DeviceDataPrivate::indexChildName(const QString &childName)
{
    // Works from the children list, so that list and the names in it must be up to date before the
    // call.
    const auto first = std::find_if(children.cbegin(), children.cend(),
                                    [&childName](const DeviceData *node) { return node->d->name == childName; });
    if (first == children.cend())
        childByName.remove(childName);
    else
        childByName.insert(childName, *first);
}

// ---- reads ---------------------------------------------------------------

QVariant DeviceData::readValue(const QDateTime &at) const
{
    // An invalid result means that there is no value from a store; contentSince() and branch()
    // then use the one in content, unless readsStoredValue() is true.
    return QVariant();
}

// Hook for item classes that keep their values elsewhere. setContent() calls it after content and
// stamp are updated, and leaves it out while a stored tree is loading.
void DeviceData::writeValue(const QVariant &value) {}

QVariant DeviceDataPrivate::contentAt(const QString &key, const QString &stamp, const QDateTime &at) const
{
    if (!content.contains(key))
        return QVariant();
    // A value counts as unchanged only if its stamp lies strictly before `at`: for at = 1000,
    // stamp 999 gives an invalid result and stamp 1000 gives the value. A missing, zero or
    // unreadable stamp cannot prove the value old, so it is reported.
    if (content.contains(stamp)) {
        bool ok = false;
        const qlonglong modified = content.value(stamp).toLongLong(&ok);
        if (ok && modified > 0 && modified < at.toMSecsSinceEpoch())
            return QVariant();
    }
    return content.value(key);
}

QVariantMap DeviceDataPrivate::nodeView(DeviceData::Tree tree, const QDateTime &at) const
{
    // Config and meta views hold no stamped keys: a time changes nothing there.
    const bool timed = tree == DeviceData::TreeValue || tree == DeviceData::TreeTransaction;
    // Nothing in the subtree is as new as `at`, so the cached view with all stamped values
    // unchanged is the answer and no child needs a visit.
    const bool unchangedSince = at.isValid() && subtreeStamp < at.toMSecsSinceEpoch();
    if (!at.isValid() || !timed || unchangedSince)
        return cachedView(tree, unchangedSince);

    // Start from the children as they read when unchanged and replace only
    // those changed since `at`.
    const qint64 since = at.toMSecsSinceEpoch();
    // For at = 1000, a child with subtree stamp 700 keeps its cached unchanged view, while one
    // with 1200 is read again with the time. The comparison includes equality, in step with
    // contentAt().
    QVariantMap childViews = cachedView(tree, true).value(DeviceDataKeys::Children).toMap();
    for (DeviceData *node : children) {
        if (!node->d->name.isEmpty() && node->d->subtreeStamp >= since)
            childViews.insert(node->d->name, node->d->nodeView(tree, at));
    }
    // createNode() returns the node wrapped under its name; the parent inserts it under that name
    // itself, so the wrapping is taken off.
    return DeviceDataHelper::createNode(name, childViews, types, DeviceData::treeName(tree), contentSince(at))
            .value(name)
            .toMap();
}

QVariantMap DeviceDataPrivate::contentSince(const QDateTime &at) const
{
    QVariantMap c = content;
    if (c.contains(DeviceDataKeys::Value)) {
        // An item class may answer from its own store. Without such an answer the value in content
        // is used if its stamp is recent enough.
        QVariant v = q->readValue(at);
        // Rows that could not be read are unknown here: never the list last
        // written, whose entries are no rows of the table.
        if (!v.isValid() && !q->readsStoredValue())
            v = contentAt(DeviceDataKeys::Value, DeviceDataKeys::TsModValue, at);
        c.insert(DeviceDataKeys::Value, v);
        // Without a value to report, the stamp is blanked too, so that the reader does not see a
        // change time with no change. The key itself stays in the view.
        const bool emptyList = DeviceDataHelper::isList(v) && v.toList().isEmpty();
        if ((!v.isValid() || emptyList) && c.contains(DeviceDataKeys::TsModValue))
            c.insert(DeviceDataKeys::TsModValue, QVariant());
    }
    if (c.contains(DeviceDataKeys::Transaction)) {
        const QVariant t = contentAt(DeviceDataKeys::Transaction, DeviceDataKeys::TsModTransaction, at);
        c.insert(DeviceDataKeys::Transaction, t);
        if (!t.isValid() && c.contains(DeviceDataKeys::TsModTransaction))
            c.insert(DeviceDataKeys::TsModTransaction, QVariant());
    }
    return c;
}

// The view of this node now, or with every stamped value reported as
// unchanged. Both stay valid until something in the subtree changes.
QVariantMap DeviceDataPrivate::cachedView(DeviceData::Tree tree, bool unchanged) const
{
    const bool timed = tree == DeviceData::TreeValue || tree == DeviceData::TreeTransaction;
    // Slot 1 holds the view with stamped values unchanged, slot 0 the current one. Config and meta
    // have no such difference and share slot 0.
    const int mode = (unchanged && timed) ? 1 : 0;
    if (viewValid[tree][mode])
        return views[tree][mode];

    // Any time after the last change in the subtree reads the same.
    const quint64 failedBefore = failedStoredReads;
    // One millisecond past the newest stamp makes every stamped value old: with a subtree stamp of
    // 1000 the time is 1001, and 1000 < 1001 drops the value.
    const QVariantMap c =
            mode == 1 ? contentSince(QDateTime::fromMSecsSinceEpoch(subtreeStamp + 1, Qt::UTC)) : content;
    QVariantMap childViews;
    for (DeviceData *node : children) {
        if (!node->d->name.isEmpty())
            childViews.insert(node->d->name, node->d->cachedView(tree, unchanged));
    }
    const QVariantMap view =
            DeviceDataHelper::createNode(name, childViews, types, DeviceData::treeName(tree), c).value(name).toMap();
    // A view that lacks what a store did not answer is this read's only.
    if (failedStoredReads != failedBefore)
        return view;
    views[tree][mode] = view;
    viewValid[tree][mode] = true;
    return view;
}

void DeviceData::setChangeCounter(std::atomic<quint64> *counter)
{
    // The counter stays the caller's and must outlive its use here; null switches counting off. It
    // tells that a copied view has gone stale, not how many changes there were, since a walk from
    // below can end before it gets here.
    d->changeCounter = counter;
}

void DeviceDataPrivate::invalidateViews()
{
    // Climbs from the changed node towards the root. The starting node never ends the walk: a
    // child without a name, or not yet attached, may have no valid view although its parent does.
    for (DeviceDataPrivate *node = this; node; node = node->parentNode ? node->parentNode->d : nullptr) {
        // A copy of this node's view taken while it was valid is stale from
        // here on. The walk below reaches every node with a valid view.
        if (node->changeCounter)
            node->changeCounter->fetch_add(1);
        bool anyValid = false;
        for (auto &modes : node->viewValid) {
            for (bool &valid : modes) {
                anyValid |= valid;
                valid = false;
            }
        }
        // A cached view is built from its children's views, so an invalid
        // node has no valid ancestor left to clear.
        if (!anyValid && node != this)
            break;
    }
}

void DeviceDataPrivate::raiseStamp(qint64 stamp)
{
    // Stamps only grow, and the walk ends at the first node already as new, since its ancestors
    // are at least as new. Raising to 8 with stamps 5, 9 and 12 from node to root changes the 5
    // and stops at the 9.
    for (DeviceDataPrivate *node = this; node && node->subtreeStamp < stamp;
         node = node->parentNode ? node->parentNode->d : nullptr)
        node->subtreeStamp = stamp;
}

QVariantMap DeviceData::tree(Tree tree, const QDateTime &at) const
{
    // The name is the key of the returned map, so an unnamed node has no tree to show.
    if (d->name.isEmpty())
        return QVariantMap();
    return {{d->name, d->nodeView(tree, at)}};
}

QVariantMap DeviceData::tree(Tree tree, const QString &path, const QDateTime &at) const
{
    const DeviceData *node = child(path);
    return node ? node->tree(tree, at) : QVariantMap();
}

QVariant DeviceData::branch(Branch branch, const QDateTime &at) const
{
    const QString key = DeviceDataPrivate::branchKey(branch);
    if (!d->content.contains(key))
        return QVariant();
    // Follows the same rule as contentSince(): a node that reads its value from a store returns
    // that answer even if it is invalid, others fall back to content. Without a time the value in
    // content is returned directly.
    if (at.isValid() && branch == BranchValue) {
        const QVariant v = readValue(at);
        return v.isValid() || readsStoredValue() ? v : d->contentAt(key, DeviceDataKeys::TsModValue, at);
    }
    if (at.isValid() && branch == BranchTransaction)
        return d->contentAt(key, DeviceDataKeys::TsModTransaction, at);
    return d->content.value(key);
}

QVariant DeviceData::branch(const QString &path, Branch branch, const QDateTime &at) const
{
    const DeviceData *node = child(path);
    return node ? node->branch(branch, at) : QVariant();
}

QDateTime DeviceDataPrivate::updateTime() const
{
    const QVariantMap config = content.value(DeviceDataKeys::Config).toMap();
    // An invalid time tells the caller that the config holds none; treeByUpdateTime() then falls
    // back to the parent's time or the epoch.
    if (!config.contains(DeviceDataKeys::UpdateTime))
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(config.value(DeviceDataKeys::UpdateTime).toLongLong(), Qt::UTC);
}

QVariantMap DeviceData::treeByUpdateTime(Tree tree) const
{
    // Each direct child is read since its own update time, or else since this node's. With 5000
    // here, a child at 7000 shows values stamped from 7000 on and a child without a time those
    // from 5000 on. With no time at all the epoch is used, which leaves no value out as too old.
    QDateTime t0 = d->updateTime();
    if (!t0.isValid())
        t0 = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    QVariantMap childViews;
    for (DeviceData *node : childNodes()) {
        QDateTime tc = node->d->updateTime();
        if (tc.isNull() || !tc.isValid())
            tc = t0;
        const QVariantMap view = node->tree(tree, tc);
        if (!view.isEmpty())
            childViews.insert(node->d->name, view.value(node->d->name));
    }
    // This node's own content is left out: the result carries the children only.
    return DeviceDataHelper::createNode(d->name, childViews, d->types, DeviceData::treeName(tree), {});
}

// ---- notifications and subscriptions ------------------------------------

QString DeviceDataPrivate::branchKey(DeviceData::Branch branch)
{
    switch (branch) {
    case DeviceData::BranchConfig:
        return DeviceDataKeys::Config;
    case DeviceData::BranchValue:
        return DeviceDataKeys::Value;
    case DeviceData::BranchProperties:
        return DeviceDataKeys::Properties;
    case DeviceData::BranchId:
        return DeviceDataKeys::Id;
    case DeviceData::BranchType:
        return DeviceDataKeys::Type;
    case DeviceData::BranchTransaction:
        return DeviceDataKeys::Transaction;
    }
    // The empty key for an unknown branch makes setBranch() return without a change.
    return QString();
}

void DeviceDataPrivate::announceTree(DeviceData::Tree tree)
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&DeviceData::treeChanged);
    // Building the tree can mean visiting the whole subtree, so it is done only when somebody
    // listens.
    if (q->isSignalConnected(signal))
        Q_EMIT q->treeChanged(tree, q->tree(tree, QDateTime()));
}

void DeviceDataPrivate::announceBranch(DeviceData::Branch branch)
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&DeviceData::branchChanged);
    // A changed branch also changes the tree that shows it, so both are announced, the branch
    // first.
    DeviceData::Tree tree = DeviceData::TreeConfig;
    switch (branch) {
    case DeviceData::BranchConfig:
    case DeviceData::BranchId:
    case DeviceData::BranchType:
        tree = DeviceData::TreeConfig;
        break;
    case DeviceData::BranchValue:
        tree = DeviceData::TreeValue;
        break;
    case DeviceData::BranchProperties:
        tree = DeviceData::TreeMeta;
        break;
    case DeviceData::BranchTransaction:
        tree = DeviceData::TreeTransaction;
        break;
    default:
        return;
    }
    if (q->isSignalConnected(signal))
        Q_EMIT q->branchChanged(branch, q->branch(branch, QDateTime()));
    announceTree(tree);
}

void DeviceData::notifyParentOfTreeChange(Tree tree)
{
    // The completion is passed on before this node announces its tree, so over direct connections
    // the root announces first and the changed node's parent last. notifyParentOfBranchChange()
    // works the other way round, from the parent up to the root.
    Q_EMIT treeChangeCompleted(tree);
    d->announceTree(tree);
}

void DeviceData::notifyParentOfBranchChange(Branch branch)
{
    d->announceBranch(branch);
    Q_EMIT branchChangeCompleted(branch);
}

namespace {

// Connects a change signal of the node at path, queued to context, to a
// callback that sees only changes of `which`. Looked up and connected under
// the lock: the worker can neither detach nor delete the node in between.
template <typename Which, typename Content>
bool subscribeNode(const DeviceDataPrivate *d, const QString &path, void (DeviceData::*signal)(Which, Content),
                   Which which, QObject *context, std::function<void(Which, const Content &)> callback)
{
    if (!context || !callback)
        return false;
    std::shared_lock<std::shared_mutex> locker(*d->structureLock);
    DeviceData *node = d->childUnlocked(path);
    if (!node)
        return false;
    // The signal reports all trees or branches of the node, so the callback filters for the one
    // asked for. The call is queued and runs in the context's thread; the connection ends when the
    // node or the context is destroyed.
    QObject::connect(
            node, signal, context,
            [which, callback](Which changed, const Content &content) {
                if (changed == which)
                    callback(changed, content);
            },
            Qt::QueuedConnection);
    return true;
}

} // namespace

// False means that no node has this path yet, or that context or callback is missing. Every
// successful call adds a connection, so subscribing twice calls back twice per change.
bool DeviceData::subscribeTree(const QString &path, Tree tree, QObject *context,
                               std::function<void(Tree, const QVariantMap &)> callback)
{
    return subscribeNode(d, path, &DeviceData::treeChanged, tree, context, std::move(callback));
}

bool DeviceData::subscribeBranch(const QString &path, Branch branch, QObject *context,
                                 std::function<void(Branch, const QVariant &)> callback)
{
    return subscribeNode(d, path, &DeviceData::branchChanged, branch, context, std::move(callback));
}

// Ends all tree subscriptions of the context at this node, whichever tree each was made for. The
// node must still be found under the path given.
bool DeviceData::unsubscribeTree(const QString &path, QObject *context)
{
    std::shared_lock<std::shared_mutex> locker(*d->structureLock);
    DeviceData *node = d->childUnlocked(path);
    return node && context && disconnect(node, &DeviceData::treeChanged, context, nullptr);
}

bool DeviceData::unsubscribeBranch(const QString &path, QObject *context)
{
    std::shared_lock<std::shared_mutex> locker(*d->structureLock);
    DeviceData *node = d->childUnlocked(path);
    return node && context && disconnect(node, &DeviceData::branchChanged, context, nullptr);
}

bool DeviceData::removeChild(const QString &path)
{
    DeviceData *node = child(path);
    // A path can also name this node itself, which must not delete itself here.
    if (!node || node == this)
        return false;
    // Unreachable for lookups before any of its destructors runs.
    if (node->d->parentNode)
        node->d->parentNode->d->detachChild(node);
    // Runs without the lock, which the destructor takes. The destructor also clears the cached
    // views above the node, so the trees announced next no longer contain it.
    delete node;
    for (Tree tree : {TreeConfig, TreeValue, TreeMeta, TreeTransaction})
        d->announceTree(tree);
    return true;
}

// ---- writes --------------------------------------------------------------

DeviceDataPrivate::Change DeviceDataPrivate::setContent(const QString &key, const QVariant &value, bool replace)
{
    // Applies one key and reports whether it changed and whether a flush is due; the callers do
    // the announcing. A refused or equal value returns an empty Change, so no stamp, store write
    // or signal follows.
    Change result;
    if (!content.contains(key)) {
        qCDebug(lcDeviceDataTree) << name << " doesn't contain " << key;
        return result;
    }
    const bool loading = DeviceData::isLoading();
    // The value stamp is made below, at the moment of the change; only a tree being loaded may
    // bring its own.
    if (!loading && key == DeviceDataKeys::TsModValue) {
        qCDebug(lcDeviceDataTree) << name << " cannot change " << key << " from outside";
        return result;
    }
    const QVariant old = content.value(key);
    if (old == value)
        return result;

    if (DeviceDataHelper::isMap(old) && DeviceDataHelper::isMap(value) && !replace) {
        qCDebug(lcDeviceDataTree).noquote()
                << QStringLiteral("%1[%2]: Merge %3 <- %4")
                           .arg(Logger::quoted(name), Logger::quoted(key), jsonText(old), jsonText(value));
        // Without replace, a given map is merged into the present one, and a merge that alters
        // nothing counts as no change.
        const QVariantMap merged = DeviceDataHelper::mergeMaps(old.toMap(), value.toMap());
        if (merged == old.toMap())
            return result;
        content.insert(key, merged);
    } else {
        const QVariantMap config = content.value(DeviceDataKeys::Config).toMap();
        double delta = 0;
        double oldNumber = 0;
        double newNumber = 0;
        if (key == DeviceDataKeys::Value && config.contains(DeviceDataKeys::Delta)
                && toNumber(config.value(DeviceDataKeys::Delta), &delta) && toNumber(old, &oldNumber)
                && toNumber(value, &newNumber)) {
            // Drops changes smaller than the configured delta. With delta 0.5 and 20.0 held, 20.3
            // is ignored but 20.5 is stored, as the difference must be below the delta. The
            // comparison is with the value held, not the last one offered, so a slow drift gets
            // through once it adds up.
            const double max = qMax(oldNumber, newNumber);
            const double min = qMin(oldNumber, newNumber);
            if (delta > max - min) {
                qCDebug(lcDeviceDataTree) << name << " didn't change because the diff is smaller than the delta "
                                          << delta << " max " << max << " min " << min;
                return result;
            }
        }
        if (key != DeviceDataKeys::Id) {
            qCDebug(lcDeviceDataTree).noquote()
                    << QStringLiteral("%1[%2]: %3 -> %4 (%5->%6)")
                               .arg(Logger::quoted(name), Logger::quoted(key), Logger::quoted(old.toString()),
                                    Logger::quoted(value.toString()),
                                    QString::fromLatin1(old.typeName()), QString::fromLatin1(value.typeName()));
        }
        content.insert(key, value);
    }
    invalidateViews();

    // A stamp that arrives as data, as when loading, has to reach the ancestors too, or reads
    // since a time would pass over this subtree.
    if (key == DeviceDataKeys::TsModValue || key == DeviceDataKeys::TsModTransaction)
        raiseStamp(value.toLongLong());
    if (!loading) {
        // The stamp goes in before writeValue(), so an item class finds both value and time in
        // place. Nodes whose schema has no stamp key stay unstamped. During loading all this is
        // skipped, which keeps the stored times and does not write a value back to where it came
        // from.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (key == DeviceDataKeys::Value) {
            if (content.contains(DeviceDataKeys::TsModValue)) {
                content.insert(DeviceDataKeys::TsModValue, QVariant::fromValue<qint64>(now));
                raiseStamp(now);
            }
            q->writeValue(value);
        } else if (key == DeviceDataKeys::Transaction && content.contains(DeviceDataKeys::TsModTransaction)) {
            content.insert(DeviceDataKeys::TsModTransaction, QVariant::fromValue<qint64>(now));
            raiseStamp(now);
        }
    }

    if (key == DeviceDataKeys::Value) {
        // Only a change of the value can ask for a flush, and only if the node's config sets it.
        // The request travels in the Change, and the public setter emits it after the completion
        // signal.
        const QVariant flush = content.value(DeviceDataKeys::Config).toMap().value(DeviceDataKeys::Flush);
        if (!isNullOrInvalid(flush) && flush.canConvert<bool>()) {
            result.flush = flush.toBool();
            if (result.flush)
                qCDebug(lcDeviceDataTree) << name << " shall be flushed";
        }
    }
    result.changed = true;
    return result;
}

DeviceDataPrivate::Change DeviceDataPrivate::setBranch(DeviceData::Branch branch, const QVariant &value,
                                                       bool replace)
{
    const QString key = branchKey(branch);
    if (key.isEmpty())
        return Change();
    const Change result = setContent(key, value, replace);
    if (result.changed)
        announceBranch(branch);
    return result;
}

bool DeviceDataPrivate::setId(const QString &newName)
{
    {
        // Sets the node's name, by which paths and the parent find it, not the Id in content. Name
        // and index change under one lock, so no lookup sees one without the other.
        std::unique_lock<std::shared_mutex> locker(*structureLock);
        if (name == newName)
            return false;
        const QString oldName = std::exchange(name, newName);
        // A node not listed yet is indexed by attachChild() under the name it has then.
        if (listed && parentNode) {
            DeviceDataPrivate *parent = parentNode->d;
            if (parent->childByName.value(oldName, nullptr) == q)
                parent->indexChildName(oldName);
            // With the name already in use, the index goes to whichever of the nodes comes first
            // in the list, which may be this one.
            if (parent->childByName.contains(newName)) {
                parent->sameNamedChildren = true;
                parent->indexChildName(newName);
            } else {
                parent->childByName.insert(newName, q);
            }
        }
    }
    // Done after unlocking, because setObjectName() emits a signal whose receivers may look up
    // nodes and need the lock.
    q->setObjectName(newName);
    invalidateViews();
    return true;
}

DeviceDataPrivate::Change DeviceDataPrivate::setTree(DeviceData::Tree tree, const QVariant &treeMap, bool replace)
{
    Change result;
    const bool isMeta = tree == DeviceData::TreeMeta;
    const bool mapGiven = DeviceDataHelper::isMap(treeMap);
    const QVariantMap map = mapGiven ? treeMap.toMap() : QVariantMap();
    // An unnamed node takes its name from the first key of its meta. A node that has a name keeps
    // it, and a map without an entry for that name is ignored below.
    if (isMeta && mapGiven && name.isEmpty() && !map.isEmpty())
        result.changed |= setId(map.firstKey());

    if (mapGiven && map.contains(name) && DeviceDataHelper::isMap(map.value(name))) {
        const QVariantMap node = map.value(name).toMap();
        for (auto it = node.constBegin(); it != node.constEnd(); ++it) {
            if (isNullOrInvalid(it.value()))
                continue;
            if (it.key() == DeviceDataKeys::Children)
                result |= setChildren(tree, it.value(), replace);
            else
                result |= setContent(it.key(), it.value(), replace);
        }
        // Checked after the given keys are applied, so an Id in the meta wins. Without one a fresh
        // uuid is made, since the Id forms the key under which the node's trees are stored.
        if (isMeta && content.value(DeviceDataKeys::Id).toString().isEmpty())
            result |= setBranch(DeviceData::BranchId, QUuid::createUuid().toString(QUuid::WithBraces), replace);
    }

    // Each level announces its own tree as the recursion returns, children before parents. The
    // completion signal is left to the public setTree(), so a nested update sends it once from the
    // node where it began.
    if (result.changed)
        announceTree(tree);
    return result;
}

QString DeviceDataPrivate::unusedChildName(const QString &base) const
{
    // Takes the lock itself, so the caller must not hold it exclusively. If "x" is taken the
    // result is "x_2", then "x_3", and so on.
    std::shared_lock<std::shared_mutex> locker(*structureLock);
    const auto taken = [this](const QString &candidate) { return childByName.contains(candidate); };
    QString candidate = base;
    for (int n = 2; taken(candidate); ++n)
        candidate = QStringLiteral("%1_%2").arg(base).arg(n);
    return candidate;
}

DeviceDataPrivate::Change DeviceDataPrivate::setChildren(DeviceData::Tree tree, const QVariant &childMaps,
                                                         bool replace)
{
    Change result;
    if (!DeviceDataHelper::isMap(childMaps))
        return result;
    const bool isMeta = tree == DeviceData::TreeMeta;
    const QVariantMap entries = childMaps.toMap();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QString &key = it.key();
        const QVariant &entry = it.value();
        if (!entry.isValid() || !DeviceDataHelper::isMap(entry))
            continue;
        const QVariantMap entryMap = entry.toMap();
        if (isMeta) {
            // A child can be created only from a type name, so a meta entry without one is passed
            // over, even if the child exists already.
            const QVariant type = entryMap.value(DeviceDataKeys::Type);
            if (!entryMap.contains(DeviceDataKeys::Type) || isNullOrInvalid(type) || !type.canConvert<QString>())
                continue;
        }
        // setTree() and createChild() both expect the node wrapped under its name.
        const QVariantMap single{{key, entryMap}};

        DeviceData *existing = childByName.value(key, nullptr);

        if (existing && isMeta && entryMap.value(DeviceDataKeys::Type).toString() != existing->typeName()) {
            qCWarning(lcDeviceDataTree).noquote()
                    << QStringLiteral("Updated meta structure contains information for %1's child %2 with a different "
                                      "type. This is an Error that may occur if a devices firmware was updated. The "
                                      "existing child will be moved to %2_override_by_type_change. Stop ZVX, clear "
                                      "the local cache and restart to fix this. (Types: %3->%4)")
                               .arg(Logger::quoted(name), Logger::quoted(key), existing->typeName(),
                                    Logger::quoted(entryMap.value(DeviceDataKeys::Type).toString()));
            // A node retyped before already holds the override name: number
            // the next one so that every child stays reachable by its own name.
            existing->d->setId(unusedChildName(QStringLiteral("%1_override_by_type_change").arg(key)));
            result.changed = true;
            result.changed |= createChild(single);
        } else if (existing) {
            result |= existing->d->setTree(tree, single, replace);
        } else if (isMeta) {
            result.changed |= createChild(single);
        } else {
            // Only meta creates children; data for an unknown child is dropped with this warning,
            // while the remaining entries are still applied.
            qCWarning(lcDeviceDataTree).noquote()
                    << QStringLiteral("Failed to update data, as %1 has no child named %2. Make sure that its meta "
                                      "information has been set before.")
                               .arg(Logger::quoted(name), Logger::quoted(key));
        }
    }
    return result;
}

bool DeviceDataPrivate::createChild(const QVariantMap &meta)
{
    if (meta.size() != 1)
        return false;
    const QVariant entry = meta.first();
    if (!entry.isValid() || !DeviceDataHelper::isMap(entry))
        return false;
    const QVariant typeValue = entry.toMap().value(DeviceDataKeys::Type);
    if (isNullOrInvalid(typeValue) || !typeValue.canConvert<QString>())
        return false;
    const QString type = typeValue.toString();

    // Without a registered item class nothing is created, and the caller sees no change.
    const ItemClass item = itemClass(type);
    if (!item.metaObject)
        return false;

    QObject *created = nullptr;
    try {
        parentAttachingNext = q;
        DeviceData *parent = q;
        // The layout a CreateInstance call expects: first the place for the result, then a pointer
        // to each argument in the order of the signature that itemClass() looked up.
        void *arguments[] = {&created, const_cast<QVariantMap *>(&meta), &parent, &storages};
        if (item.constructor >= 0)
            item.metaObject->static_metacall(QMetaObject::CreateInstance, item.constructor, arguments);
    } catch (const std::bad_alloc &) {
        created = nullptr;
    }
    // Cleared here as well because a missing constructor or an early exception leaves it set, and
    // the next child constructed directly with this parent would then not attach itself.
    parentAttachingNext = nullptr;
    // Runs on the device's worker thread: report the failure, never throw.
    auto *node = qobject_cast<DeviceData *>(created);
    if (!node) {
        delete created;
        qCWarning(lcDeviceDataTree).noquote()
                << QStringLiteral("Failed to create the child %1 of %2 with the type %3")
                           .arg(Logger::quoted(meta.firstKey()), Logger::quoted(name), Logger::quoted(type));
        return false;
    }
    // Attached only now, so that other threads never find a partly constructed node.
    attachChild(node);
    return true;
}

void DeviceData::setTree(Tree tree, const QVariant &treeMap, bool replace)
{
    // The signals follow when the whole tree is applied: one completion however many keys changed,
    // then the flush, which a receiver can answer by storing the finished state.
    const DeviceDataPrivate::Change result = d->setTree(tree, treeMap, replace);
    if (result.changed)
        Q_EMIT treeChangeCompleted(tree);
    if (result.flush)
        Q_EMIT flush();
}

void DeviceData::setTree(const QString &path, Tree tree, const QVariant &treeMap, bool replace)
{
    // A path that leads to no node is silently ignored.
    if (DeviceData *node = child(path))
        node->setTree(tree, treeMap, replace);
}

void DeviceData::setBranch(Branch branch, const QVariant &value, bool replace)
{
    const DeviceDataPrivate::Change result = d->setBranch(branch, value, replace);
    if (result.changed)
        Q_EMIT branchChangeCompleted(branch);
    if (result.flush)
        Q_EMIT flush();
}

void DeviceData::setBranch(const QString &path, Branch branch, const QVariant &value, bool replace)
{
    if (DeviceData *node = child(path))
        node->setBranch(branch, value, replace);
}

// ---- persistence ---------------------------------------------------------

int DeviceData::loadTree(Tree tree, const QString &id)
{
    // Returns 0 when the tree was loaded and also when there was nothing to load: no store, no Id
    // or no entry. Any other result is the store's failure code. Without a given id the node's own
    // is used, so its meta must be set before.
    const QString key = id.isEmpty() ? d->content.value(DeviceDataKeys::Id).toString() : id;
    StorageProvider *store = d->storages.value(Types::Unqlite, nullptr);
    if (d->storages.isEmpty() || key.isEmpty() || !store)
        return 0;
    int failure = 0;
    // The callback writes to a local variable, which relies on readSync() reporting before it
    // returns.
    const QVariant stored = store->readSync(QStringLiteral("%1-%2").arg(treeName(tree).toLower(), key),
                                            [&failure](const int &code) { failure = code; });
    // None stored is no failure; a file found damaged was set aside by the
    // store, which reads as an empty one then (its line says so).
    if (failure == KvEngine::NotFound)
        return 0;
    if (failure != 0)
        return failure;
    bool isObject = false;
    // Stored text that is not a JSON object leaves the node as it is and is not reported as a
    // failure.
    const QVariantMap storedTree = JsonText::object(stored.toByteArray(), &isObject);
    if (!isObject)
        return 0;
    // Must cover the setTree() call: it lets the stored stamps in and keeps the loaded values from
    // being stamped as new or written back.
    LoadingScope loading;
    setTree(tree, storedTree, false);
    return 0;
}

void DeviceData::storeTree(Tree tree)
{
    // For callers that do not need the outcome; without context and callback the write goes out
    // unanswered.
    storeTreeAnswered(tree, nullptr, {});
}

bool DeviceData::storeTreeAnswered(Tree tree, QObject *context, StoreAnswer answered)
{
    return storeTreeText(tree, storedForm(tree), context, std::move(answered));
}

QByteArray DeviceData::storedForm(Tree tree) const
{
    // The invalid time asks for the complete current tree, stamps included, which loadTree() can
    // read back.
    return JsonText::compact(this->tree(tree, QDateTime()));
}

bool DeviceData::storeTreeText(Tree tree, const QByteArray &json, QObject *context, StoreAnswer answered)
{
    const QString id = d->content.value(DeviceDataKeys::Id).toString();
    StorageProvider *store = d->storages.value(Types::Unqlite, nullptr);
    if (d->storages.isEmpty() || id.isEmpty() || !store)
        return false;
    // The same key as in loadTree(); the two must stay in step.
    const QString key = QStringLiteral("%1-%2").arg(treeName(tree).toLower(), id);
    auto *keyValue = qobject_cast<UnqliteStorage *>(store);
    // False means that no answer will come, not that nothing was written: here the write has still
    // been handed to the store. A caller waiting for the answer must wait only after true.
    if (!keyValue || !context || !answered) {
        store->write(key, json, nullptr, {});
        return false;
    }
    // A batch of one is the same single committed write, and it also tells
    // when it has landed.
    keyValue->writeBatch({UnqliteStorage::Change{key, json}}, context,
                         [answered](const QVariant &) { answered(0); },
                         [answered](const int &code) { answered(code); });
    return true;
}
