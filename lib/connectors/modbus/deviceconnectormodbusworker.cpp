/*
 * Joins a device's stored meta and value trees into one flat property list. loadPropertyList moves
 * the work into the worker's thread, asks for the meta tree, then for the value tree, and gives
 * both to buildPropertyList. The list goes back through answer, which queues the callback into the
 * thread of the caller's context. An empty list also stands for a device that is gone or has no
 * property nodes.
 */
#include "deviceconnectormodbusworker.h"

#include "abstractdevice.h"

#include <QPointer>

namespace {
const QString kProperties = QStringLiteral("properties");
const QString kChildren = QStringLiteral("children");
const QString kValue = QStringLiteral("value");
const QString kName = QStringLiteral("name");

// Compares the exact stored type: a QVariantHash is refused although it holds keys and values too.
bool isMap(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap;
}

// The "properties"."children" map of a tree; false when either level is missing.
bool propertyNodes(const QVariantMap &tree, QVariantMap *nodes)
{
    const QVariant properties = tree.value(kProperties);
    if (!isMap(properties))
        return false;
    const QVariant children = properties.toMap().value(kChildren);
    if (!isMap(children))
        return false;
    *nodes = children.toMap();
    return true;
}

void answer(QObject *context, const DeviceConnectorModbusWorker::ListCallback &callback, const QVariantList &list)
{
    // Tested here because invokeMethod needs a live target, and again inside the queued call
    // because the context may be destroyed in between.
    const QPointer<QObject> guard(context);
    if (!guard)
        return;
    QMetaObject::invokeMethod(
        context,
        [guard, callback, list] {
            if (guard)
                callback(list);
        },
        Qt::QueuedConnection);
}
} // namespace

DeviceConnectorModbusWorker::DeviceConnectorModbusWorker(QObject *parent)
    : QObject(parent)
{
}

void DeviceConnectorModbusWorker::start()
{
}

void DeviceConnectorModbusWorker::loadPropertyList(AbstractDevice *device, QObject *context, ListCallback callback)
{
    // Both objects may be destroyed while the call waits in the queue; guarded pointers turn null
    // then, where plain ones would dangle.
    const QPointer<AbstractDevice> guardedDevice(device);
    const QPointer<QObject> guardedContext(context);
    QMetaObject::invokeMethod(
        this,
        [this, guardedDevice, guardedContext, callback] {
            if (!guardedDevice) {
                answer(guardedContext, callback, {});
                return;
            }
            guardedDevice->metaTree(kProperties, this, [this, guardedDevice, guardedContext,
                                                        callback](const QVariantMap &metaTree) {
                QVariantMap nodes;
                // The device is tested again because it may have gone while the meta tree was
                // being fetched. Without property nodes the value tree is not asked for.
                if (!guardedDevice || !propertyNodes(metaTree, &nodes) || nodes.isEmpty()) {
                    answer(guardedContext, callback, {});
                    return;
                }
                // The inner callback keeps its own copy of metaTree, which is only a reference
                // parameter of the outer one.
                guardedDevice->valueTree(kProperties, this,
                                         [metaTree, guardedContext, callback](const QVariantMap &valueTree) {
                                             answer(guardedContext, callback, buildPropertyList(metaTree, valueTree));
                                         });
            });
        },
        Qt::QueuedConnection);
}

QVariantList DeviceConnectorModbusWorker::buildPropertyList(const QVariantMap &metaTree, const QVariantMap &valueTree)
{
    QVariantMap metaNodes;
    QVariantMap valueNodes;
    if (!propertyNodes(metaTree, &metaNodes) || !propertyNodes(valueTree, &valueNodes))
        return {};
    QVariantList list;
    for (auto it = metaNodes.cbegin(); it != metaNodes.cend(); ++it) {
        if (!isMap(it.value()))
            continue;
        const QVariant description = it.value().toMap().value(kProperties);
        const QVariant valueNode = valueNodes.value(it.key());
        // contains tests for the key, not its content: a value node with a null value still gives
        // an entry, one without the key gives none.
        if (!isMap(description) || !isMap(valueNode) || !valueNode.toMap().contains(kValue))
            continue;
        QVariantMap entry = description.toMap();
        // Set after the description is copied, so the node's key and the stored value replace
        // entries of the same names in it.
        entry.insert(kName, it.key());
        entry.insert(kValue, valueNode.toMap().value(kValue));
        list.append(entry);
    }
    return list;
}
