#pragma once

#include <QMetaType>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

// One item of the mapping table: which device data item (key) is fed from
// which source candidates, with its kind, behaviour flags and fixed overrides.
// A copy is owned by each mapping recipe; only the override entry "property"
// changes after construction, to record the resolved device property.
class Mapping
{
    Q_GADGET
    Q_PROPERTY(QString key READ key)
    Q_PROPERTY(QString type READ type)
    Q_PROPERTY(QStringList properties READ properties)
    Q_PROPERTY(QStringList behaviours READ behaviours)

public:
    Mapping() = default;
    Mapping(const QString &key, const QVariantMap &spec, const QStringList &behaviours);

    QString key() const { return m_key; }
    QString type() const { return m_type; }
    bool hasType() const { return !m_type.isEmpty(); }
    // The candidate sources, lower-cased, in order of preference.
    QStringList properties() const { return m_properties; }
    QStringList behaviours() const { return m_behaviours; }
    QVariantMap overrides() const { return m_override; }
    QVariantMap spec() const { return m_spec; }

    // The spec's entry of that name; invalid when absent.
    QVariant specValue(const QString &name) const;

    // The first candidate (lower-cased) that available holds, compared
    // ignoring case; empty when none does.
    QString resolveProperty(const QStringList &available) const;

    // "value" / "property" member of an override entry, or the fallback when
    // the entry is no object or lacks the member.
    QVariant overrideValue(const QString &name, const QVariant &fallback = {}) const;
    QString overrideProperty(const QString &name, const QString &fallback = {}) const;

    // Records the device property the behaviours resolved.
    void setProperty(const QString &name);

private:
    QVariant overrideMember(const QString &name, const QString &member) const;

    QStringList m_properties;
    QString m_key;
    QString m_type;
    QVariantMap m_override;
    QStringList m_behaviours;
    QVariantMap m_spec;
};

Q_DECLARE_METATYPE(Mapping)
