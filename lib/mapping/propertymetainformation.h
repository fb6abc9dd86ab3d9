#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

// A device property's meta string, decoded on demand.
//
// Layout by character position: 0 data type letter; 1..4 access of the
// factory technician, technician, administrator and user; 5..8 number format
// of float types ("3.1_" = one decimal); 9..10 widget code; 12 display hint
// flags as one hexadecimal digit. Short strings simply lack the later fields.
class PropertyMetaInformation
{
    Q_GADGET
    Q_PROPERTY(QString meta READ meta)

public:
    enum PropertyType {
        UnknownType = 0,
        SignedDecimal = 1,
        UnsignedDecimal = 2,
        Percentage = 3,
        UnsignedHexadecimal = 4,
        BitField = 5,
        Multichar = 6,
        String = 7,
        UnixTime = 8,
        HmsTime = 9,
        IpAddress = 10,
        Float = 11,
        FloatFahrenheit = 12,
        FloatCelsius = 13,
        MacAddress = 14,
    };
    Q_ENUM(PropertyType)

    // Flags: 1 grants reading, 2 writing.
    enum AccessLevel {
        UnknownAccess = 0,
        Read = 1,
        Write = 2,
        ReadWrite = 3,
    };
    Q_ENUM(AccessLevel)

    enum AccessType {
        UserAccess = 0,
        AdministratorAccess = 1,
        TechnicianAccess = 2,
        FactoryTechnicianAccess = 3,
    };
    Q_ENUM(AccessType)

    enum UiHint {
        InvalidUiHints = -1,
        NoUiHints = 0,
        DoNotShowNumber = 1,
        DoNotShowUnit = 2,
        DetailsViewOnly = 4,
    };
    Q_ENUM(UiHint)

    enum WidgetType {
        Label = 0,
        Input = 1,
        SpinBox = 2,
        Counter = 3,
        Temperature = 4,
        Level = 5,
        PowerIndicator = 6,
        Gauge = 7,
        Pie = 8,
        Radio = 9,
        CheckBox = 10,
        Button = 11,
        OnOffStandby = 12,
        ConfirmButton = 13,
        Switch = 14,
        UnknownWidget = 15,
    };
    Q_ENUM(WidgetType)

    PropertyMetaInformation() = default;
    explicit PropertyMetaInformation(const QString &meta);

    QString meta() const { return m_meta; }

    PropertyType type() const;
    AccessLevel accessLevel(AccessType role) const;
    int precision() const;
    WidgetType widgetType() const;
    int uiHints() const;

    bool isFloat() const;
    bool isInteger() const;
    bool isNumber() const;
    bool isValid() const { return !m_meta.isEmpty(); }

    // {"meta": meta string}; also registered as QVariant conversions.
    QVariantMap toMap() const;
    static PropertyMetaInformation fromMap(const QVariantMap &map);

    friend bool operator==(const PropertyMetaInformation &a, const PropertyMetaInformation &b)
    {
        return a.m_meta == b.m_meta;
    }
    friend bool operator!=(const PropertyMetaInformation &a, const PropertyMetaInformation &b)
    {
        return !(a == b);
    }

private:
    QString m_meta;
};

Q_DECLARE_METATYPE(PropertyMetaInformation)
