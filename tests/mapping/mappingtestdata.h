#pragma once

#include "mapping.h"

#include <QList>
#include <QStringList>
#include <QVariantMap>

// Device data maps and result helpers shared by the mapping table tests.
namespace MappingTestData {

// A device data map whose properties are the given names; a DEV_TYPE-like
// name carries typeValue as its meta-value (none when typeValue is invalid).
inline QVariantMap deviceData(const QStringList &names, const QVariant &typeValue = {})
{
    QVariantMap children;
    for (const QString &name : names) {
        QVariantMap meta{{QStringLiteral("meta"), QStringLiteral("uxxxr____TL")}};
        if (typeValue.isValid() && name.compare(QLatin1String("DEV_TYPE"), Qt::CaseInsensitive) == 0)
            meta.insert(QStringLiteral("value"), typeValue);
        children.insert(name, QVariantMap{{QStringLiteral("properties"), meta}});
    }
    const QVariantMap properties{{QStringLiteral("children"), children}};
    const QVariantMap root{
        {QStringLiteral("children"), QVariantMap{{QStringLiteral("properties"), properties}}}};
    return {{QStringLiteral("deviceData"), root}};
}

inline QStringList keysOf(const QList<Mapping> &mappings)
{
    QStringList keys;
    for (const Mapping &mapping : mappings)
        keys.append(mapping.key());
    return keys;
}

// The first mapping of that key; a default one when there is none.
inline Mapping find(const QList<Mapping> &mappings, const QString &key)
{
    for (const Mapping &mapping : mappings) {
        if (mapping.key() == key)
            return mapping;
    }
    return {};
}

} // namespace MappingTestData
