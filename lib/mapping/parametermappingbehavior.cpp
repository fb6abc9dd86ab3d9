/*
 * Moves values and transactions between the raw property list of a device and the parameter items
 * in the same data tree. The base class builds the tree paths and finds the device property for an
 * item; the derived classes each do one step. A write goes down from the item to its property
 * while pending, its outcome comes back up to the item, and a successful one is passed down again
 * for the read-back. A step that has nothing to do returns the data as it came.
 */
#include "parametermappingbehavior.h"

#include "mappinghelper.h"

namespace {
const QString kValue = QStringLiteral("value");
const QString kState = QStringLiteral("state");
const QString kId = QStringLiteral("id");
const QString kMeta = QStringLiteral("meta");
const QString kProperty = QStringLiteral("property");
const QString kTransaction = QStringLiteral("transaction");
const QString kChildren = QStringLiteral("children");
const QString kPending = QStringLiteral("Pending");
const QString kSuccess = QStringLiteral("Success");
} // namespace

ParameterMappingBehavior::ParameterMappingBehavior(QObject *parent)
    : QObject(parent)
{
}

QStringList ParameterMappingBehavior::propertyListPath()
{
    static const QStringList path{"deviceData", "children", "properties", "children"};
    return path;
}

QStringList ParameterMappingBehavior::propertyPath(const QString &property)
{
    // The path is returned by value, so appending here leaves the shared static list untouched.
    return propertyListPath() << property;
}

QStringList ParameterMappingBehavior::propertyMetaPath(const QString &property)
{
    return propertyPath(property) << QStringLiteral("properties");
}

QStringList ParameterMappingBehavior::propertyTransactionPath(const QString &property)
{
    return propertyPath(property) << kTransaction;
}

QStringList ParameterMappingBehavior::itemPath(const QString &key)
{
    QStringList path;
    const QStringList segments = key.split(QLatin1Char('.'));
    for (int i = 0; i < segments.size(); ++i) {
        if (i > 0)
            path.append(kChildren);
        // A key without a dot gives a path of one segment, with no "children" step in it.
        path.append(segments.at(i));
    }
    return path;
}

QStringList ParameterMappingBehavior::itemTransactionPath(const QString &key)
{
    return itemPath(key) << kTransaction;
}

QStringList ParameterMappingBehavior::propertyNames(const QVariantMap &data)
{
    return MappingHelper::subTree(data, propertyListPath()).keys();
}

QVariant ParameterMappingBehavior::metaValue(const QString &property, const QVariantMap &data)
{
    if (property.isEmpty())
        return {};
    return MappingHelper::subTree(data, propertyMetaPath(property)).value(kValue);
}

QString ParameterMappingBehavior::resolveProperty(const Mapping &mapping, const QVariantMap &data)
{
    return mapping.resolveProperty(propertyNames(data));
}

QString ParameterMappingBehavior::property(Mapping &mapping, const QVariantMap &data)
{
    const QString resolved = resolveProperty(mapping, data);
    // An empty result is not recorded, so a property found by an earlier step survives data that
    // no longer lists it.
    if (!resolved.isEmpty())
        mapping.setProperty(resolved);
    return resolved;
}

PropertyMetaInformation ParameterMappingBehavior::metaInformation(const Mapping &mapping, const QString &property,
                                                                  const QVariantMap &data) const
{
    const QVariant own = property.isEmpty()
        ? QVariant()
        : MappingHelper::subTree(data, propertyMetaPath(property)).value(kMeta);
    // The table's fixed string wins. With neither a fixed string nor a property, the information
    // is built from an empty text.
    return PropertyMetaInformation(mapping.overrideValue(kMeta, own).toString());
}

QVariantMap DefaultValueMappingBehavior::map(Mapping &mapping, const QVariantMap &data)
{
    const QString p = property(mapping, data);
    if (p.isEmpty())
        return data;
    return MappingHelper::insertTree(data, itemPath(mapping.key()), value(p, data));
}

QVariantMap DefaultValueMappingBehavior::value(QString property, const QVariantMap &data)
{
    // This is the "value" on the property node itself, whereas metaValue() reads the one inside
    // its "properties" branch.
    return {{kValue, MappingHelper::subTree(data, propertyPath(property)).value(kValue)}};
}

QString SerialNumberValueMappingBehavior::property(Mapping &mapping, const QVariantMap &data)
{
    // Filters the device's properties down to those with a usable serial before the candidates are
    // compared, so a preferred candidate that is still blank gives way to the next one. With
    // "a_sn" blank and "b_sn" set to "123", the result is "b_sn".
    const QVariantMap list = MappingHelper::subTree(data, propertyListPath());
    QStringList usable;
    for (auto it = list.cbegin(); it != list.cend(); ++it) {
        const QString serial = it.value().toMap().value(kValue).toString();
        if (!serial.trimmed().isEmpty() && serial.compare(QLatin1String("SN_not_set"), Qt::CaseInsensitive) != 0)
            usable.append(it.key());
    }
    return mapping.resolveProperty(usable);
}

QVariantMap DefaultTransactionBehavior::map(Mapping &mapping, const QVariantMap &data)
{
    const QString resolved = property(mapping, data);
    // When the data no longer lists the property, resolved is empty and the name recorded by an
    // earlier step is used instead.
    const QString recorded = mapping.overrideProperty(kProperty, resolved);
    // A "write" override redirects the write: an item that shows "temp" but names "temp_set" there
    // is written to "temp_set".
    const QString target = mapping.overrideProperty(QStringLiteral("write"), recorded);
    if (target.isEmpty())
        return data;

    const QVariantMap item = MappingHelper::subTree(data, itemPath(mapping.key()));
    // Only a pending transaction is handed down; one that already has an outcome would otherwise
    // be sent to the device again.
    if (item.value(kTransaction).toMap().value(kState).toString() != kPending)
        return data;

    QVariantMap t = transaction(target, item);
    // A fixed write value replaces the requested one; without it the transaction keeps its own
    // value. The other entries, such as the id, travel along unchanged, and the result step
    // compares that id later.
    t.insert(kValue, mapping.overrideValue(QStringLiteral("write"), t.value(kValue)));
    return MappingHelper::insertTree(data, propertyTransactionPath(target), t);
}

QVariantMap DefaultTransactionBehavior::transaction(QString property, const QVariantMap &itemNode)
{
    Q_UNUSED(property);
    return itemNode.value(kTransaction).toMap();
}

QVariantMap DefaultTransactionReadBehavior::map(Mapping &mapping, const QVariantMap &data)
{
    // property() runs as an argument, before the override is read, so a name it finds now is
    // already recorded.
    const QString p = mapping.overrideProperty(kProperty, property(mapping, data));
    if (p.isEmpty())
        return data;
    const QVariantMap t = MappingHelper::subTree(data, itemTransactionPath(mapping.key()));
    if (t.value(kState).toString() != kSuccess)
        return data;
    // The transaction goes to the property that is shown, not to a redirected write target,
    // because that is the one to read again.
    return MappingHelper::insertTree(data, propertyTransactionPath(p), t);
}

QVariantMap DefaultTransactionResultBehavior::map(Mapping &mapping, const QVariantMap &data)
{
    const QString p = property(mapping, data);
    const QString target = mapping.overrideProperty(QStringLiteral("write"), p);
    if (target.isEmpty())
        return data;
    QVariantMap t = MappingHelper::subTree(data, propertyTransactionPath(p));
    // A redirected write leaves its outcome on the write target, while the
    // read-back after it runs on p: p's transaction counts only once it
    // carries the item's own transaction.
    if (target != p) {
        // For example, if the item carries id 7 and p still holds a transaction with id 5, the
        // outcome is taken from the write target.
        const QString id = MappingHelper::subTree(data, itemTransactionPath(mapping.key())).value(kId).toString();
        if (p.isEmpty() || t.value(kId).toString() != id)
            t = MappingHelper::subTree(data, propertyTransactionPath(target));
    }
    // A property without transaction took no part in the write: its item
    // keeps whatever transaction it carries.
    if (t.isEmpty() || t.value(kState).toString() == kPending)
        return data;
    // Any state other than Pending gets here, so failures reach the item just as successes do.
    return MappingHelper::insertTree(data, itemTransactionPath(mapping.key()), t);
}
