/*
 * Builds a tree with one node per usable property record. mapMeta and mapValue both go through
 * format(), which creates the base tree, fetches the schema defaults once and then inserts node
 * after node. The two differ in the scopes they pass and in the NodeMaker that shapes a node.
 */
#include "rawdataformatter.h"

#include "devicedatahelper.h"
#include "mappinghelper.h"
#include "propertyrecord.h"

#include <QLoggingCategory>

#include <functional>

Q_LOGGING_CATEGORY(lcRawDataFormatter, "zvx.rawDataFormatter")

namespace {

const QString kProperties = QStringLiteral("properties");
const QString kChildren = QStringLiteral("children");
const QString kDeviceData = QStringLiteral("deviceData");

using NodeMaker = std::function<QVariantMap(const QVariantMap &property)>;

QVariantMap format(const QVariantList &properties, const QString &treeScope, const QString &nodeScope,
                   const NodeMaker &makeNode)
{
    QVariantMap tree = DeviceDataHelper::createTree(
        treeScope, {kProperties}, QStringList{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")},
        QVariantMap(), 0);
    const QVariantMap defaults = DeviceDataHelper::schemaDefaults(
        QStringList{QStringLiteral("DeviceData"), QStringLiteral("PropertyDeviceData")}, nodeScope);

    // A bad element costs only itself: it is logged and left out, and the loop goes on.
    for (const QVariant &element : properties) {
        if (!DeviceDataHelper::isMap(element)) {
            qCWarning(lcRawDataFormatter).noquote()
                << "Property Input contained a property that cannot be converted to map. Check your input!";
            continue;
        }
        const QVariantMap property = element.toMap();
        const QVariant name = property.value(PropertyRecord::Name);
        // The name becomes the last key of the node's path, so it has to be a plain value; maps
        // and lists are refused explicitly.
        if (!name.isValid() || !name.canConvert<QString>() || DeviceDataHelper::isMap(name)
            || DeviceDataHelper::isList(name)) {
            qCWarning(lcRawDataFormatter).noquote()
                << "Trying to reformat property with no valid name. Check your input!";
            continue;
        }
        const QVariantMap node = DeviceDataHelper::updateExisting(defaults, makeNode(property), true);
        // A record named Speed is placed under deviceData, children, properties, children, Speed,
        // the same path on which transactionValues looks for transactions.
        tree = MappingHelper::insertTree(tree, QStringList{kDeviceData, kChildren, kProperties, kChildren,
                                                           name.toString()},
                                         node, QString());
    }
    return tree;
}

} // namespace

QVariantMap RawDataFormatter::mapMeta(const QVariantList &properties)
{
    // The record is wrapped under the key properties here, while mapValue hands it over as it is.
    return format(properties, QStringLiteral("type"), QStringLiteral("meta-value"),
                  [](const QVariantMap &property) { return QVariantMap{{kProperties, property}}; });
}

QVariantMap RawDataFormatter::mapValue(const QVariantList &properties)
{
    return format(properties, QStringLiteral("unknown"), QStringLiteral("value"),
                  [](const QVariantMap &property) { return property; });
}
