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
    // What the additional values of a record may hold together, keys and
    // values in characters: about what one answer can carry. Any host on
    // the network can answer with ever new keys or longer values.
    static constexpr qsizetype MaxAdditionalCharacters = 64 * 1024;
    // Takes what a newer answer adds or changes; never removes or empties.
    // A key or value that would take the additional values past
    // MaxAdditionalCharacters is not taken; *refused counts them.
    bool merge(const PavexInformation &other, int *refused = nullptr);
    QString toString() const;
};

Q_DECLARE_METATYPE(PavexInformation)
