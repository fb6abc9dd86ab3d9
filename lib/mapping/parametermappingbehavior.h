#pragma once

#include "mapping.h"
#include "propertymetainformation.h"

#include <QObject>
#include <QVariantMap>

// One stateless step of mapping a table item: meta, value, transaction,
// transaction state or read-back. The recipe passes its own Mapping, in which
// the resolved device property is recorded for the later steps, whose data
// need not carry the property list any more.
class ParameterMappingBehavior : public QObject
{
public:
    explicit ParameterMappingBehavior(QObject *parent = nullptr);

    virtual QVariantMap map(Mapping &mapping, const QVariantMap &data) = 0;
    // The item's first candidate the device reports, lower-cased; empty when none.
    virtual QString resolveProperty(const Mapping &mapping, const QVariantMap &data);
    // resolveProperty(), recorded in mapping when not empty.
    virtual QString property(Mapping &mapping, const QVariantMap &data);

    // The item's fixed meta string, else the property's own.
    PropertyMetaInformation metaInformation(const Mapping &mapping, const QString &property,
                                            const QVariantMap &data) const;

    static QStringList propertyListPath();
    static QStringList propertyPath(const QString &property);
    static QStringList propertyMetaPath(const QString &property);
    static QStringList propertyTransactionPath(const QString &property);
    // "deviceData.a.b" -> deviceData, children, a, children, b
    static QStringList itemPath(const QString &key);
    static QStringList itemTransactionPath(const QString &key);

    static QStringList propertyNames(const QVariantMap &data);
    // The "value" entry of the property's meta branch; invalid when missing.
    static QVariant metaValue(const QString &property, const QVariantMap &data);
};

class DefaultValueMappingBehavior : public ParameterMappingBehavior
{
public:
    using ParameterMappingBehavior::ParameterMappingBehavior;

    QVariantMap map(Mapping &mapping, const QVariantMap &data) override;
    // {"value": the property's current value}
    virtual QVariantMap value(QString property, const QVariantMap &data);
};

// Takes the first candidate that holds a usable serial number; devices
// report "SN_not_set" or blanks before their serial is programmed.
class SerialNumberValueMappingBehavior : public DefaultValueMappingBehavior
{
public:
    using DefaultValueMappingBehavior::DefaultValueMappingBehavior;

    QString property(Mapping &mapping, const QVariantMap &data) override;
};

// Hands a pending item transaction down to its device property, honouring
// the item's write redirection and fixed write value.
class DefaultTransactionBehavior : public ParameterMappingBehavior
{
public:
    using ParameterMappingBehavior::ParameterMappingBehavior;

    QVariantMap map(Mapping &mapping, const QVariantMap &data) override;
    virtual QVariantMap transaction(QString property, const QVariantMap &itemNode);
};

// Passes a successful item transaction on to the property to read back.
class DefaultTransactionReadBehavior : public ParameterMappingBehavior
{
public:
    using ParameterMappingBehavior::ParameterMappingBehavior;

    QVariantMap map(Mapping &mapping, const QVariantMap &data) override;
};

// Reports the outcome of the property's transaction back onto the item.
class DefaultTransactionResultBehavior : public ParameterMappingBehavior
{
public:
    using ParameterMappingBehavior::ParameterMappingBehavior;

    QVariantMap map(Mapping &mapping, const QVariantMap &data) override;
};
