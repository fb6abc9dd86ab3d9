#pragma once

#include "ax50devicedataselector.h"

#include <QVariantMap>

#include <memory>

// Turns one answer of the device ("DeviceInfo", "Alarm" or "Report") into a
// tree rooted at "deviceData". The tree's shape is fixed here; its content
// comes from the selector, and the device information fields from the
// mapping table's category "Ardenix50".
class AX50DeviceDataConverter
{
public:
    // Takes ownership of the selector.
    explicit AX50DeviceDataConverter(AX50DeviceDataSelector *selector);
    ~AX50DeviceDataConverter();

    QVariantMap convert(QVariantMap response);

private:
    QVariantMap collectParameters(const QVariantMap &object) const;
    static void insertParameter(QVariantMap &parameters, const QString &key, const QVariant &value);
    QVariantMap buildSections(const QVariantMap &parameters);
    QVariantMap buildProperties(const QVariantMap &parameters);

    QVariantMap m_parameterMappings;
    std::unique_ptr<AX50DeviceDataSelector> m_selector;
};
