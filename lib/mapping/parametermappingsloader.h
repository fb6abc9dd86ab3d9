#pragma once

#include "mapping.h"

#include <QList>
#include <QObject>
#include <QVariantMap>

// Answers queries on the built-in mapping table ":/mapping/parameters.json".
// The table is read once per process and shared read-only by all loaders;
// while it cannot be read, every query tries again and answers empty.
class ParameterMappingsLoader : public QObject
{
    Q_OBJECT

public:
    explicit ParameterMappingsLoader(QObject *parent = nullptr);

    // "Equipment" items for a device data map (root "deviceData"), chosen by
    // the device's DEV_TYPE property: the general items first, then those of
    // every device-type pattern found in the type text "0x%08x". Keys carry
    // the prefix "deviceData.".
    QList<Mapping> load(const QVariantMap &data) const;

    // The items of category -> version, keys as written, no behaviour flags.
    QList<Mapping> load(const QString &category, const QString &version) const;

    // The category's object exactly as read; empty when missing.
    QVariantMap loadCategory(const QString &category) const;

    // "0x" and the decimal text as eight lower-case hexadecimal digits;
    // text that is no unsigned 32-bit decimal number reads 0.
    static QString deviceTypeText(const QString &rawValue);
};
