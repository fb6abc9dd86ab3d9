/*
 * Reads one entry of a mapping specification: its type, the candidate properties in order of
 * preference, and overrides for single names. Lookups never fail; they give an empty result or the
 * caller's fallback. Overrides are held apart from the specification, so setProperty() does not
 * change what specValue() returns.
 */
#include "mapping.h"

namespace {

const struct MappingRegistration
{
    MappingRegistration() { qRegisterMetaType<Mapping>(); }
} mappingRegistration;

const QString overrideKey = QStringLiteral("override");

// A JSON string and a JSON array of strings both name candidates.
QStringList textList(const QVariant &value)
{
    if (value.typeId() == QMetaType::QString)
        return {value.toString()};
    // A missing value or one of another kind converts to an empty list, hence no candidates.
    QStringList texts;
    const QVariantList list = value.toList();
    for (const QVariant &item : list)
        texts.append(item.toString());
    return texts;
}

bool isObject(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap;
}

} // namespace

Mapping::Mapping(const QString &key, const QVariantMap &spec, const QStringList &behaviours)
    : m_key(key)
    , m_type(spec.value(QStringLiteral("type")).toString())
    , m_override(spec.value(overrideKey).toMap())
    , m_behaviours(behaviours)
    , m_spec(spec)
{
    for (const QString &candidate : textList(spec.value(QStringLiteral("properties"))))
        m_properties.append(candidate.toLower());
}

QVariant Mapping::specValue(const QString &name) const
{
    return m_spec.value(name);
}

QString Mapping::resolveProperty(const QStringList &available) const
{
    // The candidates' order decides, not that of the available names. With candidates "foo", "bar"
    // and only "BAR" available the result is "bar": the lower-case form, not the spelling in the
    // list.
    for (const QString &candidate : m_properties) {
        if (available.contains(candidate, Qt::CaseInsensitive))
            return candidate;
    }
    return {};
}

QVariant Mapping::overrideMember(const QString &name, const QString &member) const
{
    const QVariant entry = m_override.value(name);
    // An entry that is no object, such as a bare number, counts as no override.
    if (!isObject(entry))
        return {};
    return entry.toMap().value(member);
}

QVariant Mapping::overrideValue(const QString &name, const QVariant &fallback) const
{
    const QVariant value = overrideMember(name, QStringLiteral("value"));
    // Only an absent member yields the fallback; an override of 0 or empty text still wins.
    return value.isValid() ? value : fallback;
}

QString Mapping::overrideProperty(const QString &name, const QString &fallback) const
{
    const QVariant property = overrideMember(name, QStringLiteral("property"));
    return property.isValid() ? property.toString() : fallback;
}

void Mapping::setProperty(const QString &name)
{
    // Replaces the whole "property" entry, including any "value" in it.
    // overrideProperty("property", ...) returns the name from then on.
    m_override.insert(QStringLiteral("property"),
                      QVariantMap{{QStringLiteral("property"), name}});
}
