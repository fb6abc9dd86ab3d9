#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

// What one Pavex device told about itself.
class PavexInformation
{
public:
    QString hardwareAddress;
    QString ipAddress;
    QString name;
    QString description;
    QString ref;
    QString sn;
    QVariantMap additionalValues;

    QString additionalValue(const QString &key, const QString &defaultValue = QString()) const;
    // "addr1", "mask1" and "gateway" are present (values not looked at).
    bool hasValidNetworkConfiguration() const;
    // Same device: both carry a network configuration and name the same IP
    // address; otherwise only identical records are equal.
    bool operator==(const PavexInformation &other) const;
    bool operator!=(const PavexInformation &other) const { return !(*this == other); }
    // Takes what a newer answer adds or changes; never removes or empties.
    bool merge(const PavexInformation &other);
    QString toString() const;
};

Q_DECLARE_METATYPE(PavexInformation)
