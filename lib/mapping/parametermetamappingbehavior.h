#pragma once

#include "parametermappingbehavior.h"

#include <QMap>

// Writes the meta node of a plain value item: its DeviceData type and how a
// user interface shows and protects it. The other kinds add their members.
class ValueParameterMetaMappingBehavior : public ParameterMappingBehavior
{
public:
    using ParameterMappingBehavior::ParameterMappingBehavior;

    // {"properties": template defaults updated by typeMeta(), "type": deviceDataType()}
    QVariantMap map(Mapping &mapping, const QVariantMap &data) override;

    virtual bool mapsWithoutProperty() const;
    virtual QString deviceDataType() const;
    // The computed members; invalid ones keep the template default.
    virtual QVariantMap typeMeta(Mapping &mapping, const QVariantMap &data);

    QVariant enabled(const Mapping &mapping, const QVariantMap &data);
    QVariant widget(const Mapping &mapping, const QVariantMap &data);
    QVariant readScope(const Mapping &mapping, const QVariantMap &data);
    QVariant writeScope(const Mapping &mapping, const QVariantMap &data);

    static QString widgetName(PropertyMetaInformation::WidgetType widget);
    // "User", "Administrator", "Technician" or "FactoryTechnician": the
    // first role whose access includes wanted; invalid when none.
    static QVariant scope(const PropertyMetaInformation &meta, PropertyMetaInformation::AccessLevel wanted);
};

class NumberParameterMetaMappingBehavior : public ValueParameterMetaMappingBehavior
{
public:
    using ValueParameterMetaMappingBehavior::ValueParameterMetaMappingBehavior;

    QString deviceDataType() const override;
    QVariantMap typeMeta(Mapping &mapping, const QVariantMap &data) override;

    // p_S, then with p's last "_" part dropped, and so on; empty when none.
    static QString companionProperty(const QString &property, const QString &suffix, const QVariantMap &data);
    QVariant precision(const Mapping &mapping, const QVariantMap &data);
    QVariant unit(const Mapping &mapping, const QVariantMap &data);
    QVariant step(const Mapping &mapping, const QVariantMap &data);
    QVariant ranges(const Mapping &mapping, const QVariantMap &data);
    // {"start", "end", "type"} of the kind (Set, Warn, Crit); empty when absent.
    static QVariantMap range(const QString &property, const QString &kind, const QString &colour,
                             const QVariantMap &data);
    static QVariant defaultStep(const PropertyMetaInformation &meta);
    static QString typeUnit(PropertyMetaInformation::PropertyType type);
};

class OptionParameterMetaMappingBehavior : public ValueParameterMetaMappingBehavior
{
public:
    using ValueParameterMetaMappingBehavior::ValueParameterMetaMappingBehavior;

    QString deviceDataType() const override;
    QVariantMap typeMeta(Mapping &mapping, const QVariantMap &data) override;

    // The meta-values of the enumeration properties, each followed by ",".
    static QString enumOptions(const QString &property, const QVariantMap &data);
    // "1=A,2=B" -> {1: "A", 2: "B"}; malformed pieces are skipped.
    static QMap<int, QString> parseOptions(const QString &text);
    static QVariantList optionList(const QMap<int, QString> &options);
};

// A group whose members are switched by one element; mapped when the device
// reports one of the group's "depends" properties.
class GroupToggleParameterMetaMappingBehavior : public ValueParameterMetaMappingBehavior
{
public:
    using ValueParameterMetaMappingBehavior::ValueParameterMetaMappingBehavior;

    QVariantMap map(Mapping &mapping, const QVariantMap &data) override;
    bool mapsWithoutProperty() const override;
    QString deviceDataType() const override;
    QVariantMap typeMeta(Mapping &mapping, const QVariantMap &data) override;
};
