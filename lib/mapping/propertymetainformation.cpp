/*
 * Decodes a device property's meta string by character position, with each accessor reading its
 * own slice of the one stored string at every call. Nothing is parsed or checked on construction,
 * so a string too short for a field gives that accessor's fallback value and no error. The number
 * checks build on the type letter alone, while access, precision, widget and hints are independent
 * of each other. Static registration lets QVariant convert the class to a map and back.
 */
#include "propertymetainformation.h"

#include <QDebug>
#include <QHash>
#include <QRegularExpression>
#include <QVariantMap>

namespace {

// The meta type, its equality and the map conversions exist before main() so
// that variants carrying meta information compare and convert anywhere.
const struct PropertyMetaInformationRegistration
{
    PropertyMetaInformationRegistration()
    {
        qRegisterMetaType<PropertyMetaInformation>();
        QMetaType::registerConverter<PropertyMetaInformation, QVariantMap>(
            &PropertyMetaInformation::toMap);
        // A map without a "meta" entry converts to an object whose isValid() is false; the
        // conversion itself does not fail.
        QMetaType::registerConverter<QVariantMap, PropertyMetaInformation>(
            &PropertyMetaInformation::fromMap);
    }
} propertyMetaInformationRegistration;

// Zero-based positions in the meta string. The fields have fixed places, so a field cannot be left
// out without shifting those after it.
constexpr int widgetCodePosition = 9;
constexpr int uiHintPosition = 12;
constexpr int numberFormatPosition = 5;
constexpr int numberFormatLength = 4;

// The results are flags: 'x' gives 3, which is Read (1) combined with Write (2), while 'w' alone
// does not include reading.
PropertyMetaInformation::AccessLevel accessFromLetter(QChar letter)
{
    switch (letter.unicode()) {
    case 'x':
        return PropertyMetaInformation::ReadWrite;
    case 'w':
        return PropertyMetaInformation::Write;
    case 'r':
        return PropertyMetaInformation::Read;
    default:
        return PropertyMetaInformation::UnknownAccess;
    }
}

// Several codes may share one widget, as DR, IM and IR do for Radio, so a widget cannot be turned
// back into its code. The table is built once, on the first call, and the returned reference stays
// valid afterwards.
const QHash<QString, PropertyMetaInformation::WidgetType> &widgetCodes()
{
    static const QHash<QString, PropertyMetaInformation::WidgetType> codes = {
        {QStringLiteral("TL"), PropertyMetaInformation::Label},
        {QStringLiteral("TI"), PropertyMetaInformation::Input},
        {QStringLiteral("TS"), PropertyMetaInformation::SpinBox},
        {QStringLiteral("TC"), PropertyMetaInformation::Counter},
        {QStringLiteral("LT"), PropertyMetaInformation::Temperature},
        {QStringLiteral("LL"), PropertyMetaInformation::Level},
        {QStringLiteral("LP"), PropertyMetaInformation::PowerIndicator},
        {QStringLiteral("RG"), PropertyMetaInformation::Gauge},
        {QStringLiteral("RP"), PropertyMetaInformation::Pie},
        {QStringLiteral("DR"), PropertyMetaInformation::Radio},
        {QStringLiteral("IM"), PropertyMetaInformation::Radio},
        {QStringLiteral("IR"), PropertyMetaInformation::Radio},
        {QStringLiteral("DX"), PropertyMetaInformation::CheckBox},
        {QStringLiteral("DB"), PropertyMetaInformation::Button},
        {QStringLiteral("DO"), PropertyMetaInformation::OnOffStandby},
        {QStringLiteral("DC"), PropertyMetaInformation::ConfirmButton},
        {QStringLiteral("DS"), PropertyMetaInformation::Switch},
    };
    return codes;
}

} // namespace

PropertyMetaInformation::PropertyMetaInformation(const QString &meta)
    : m_meta(meta)
{
}

PropertyMetaInformation::PropertyType PropertyMetaInformation::type() const
{
    if (m_meta.isEmpty())
        return UnknownType;
    // Case matters: 'T' is a Unix time but 't' an hours-minutes-seconds time, and 'C' is a Celsius
    // float but 'c' a Multichar.
    switch (m_meta.at(0).toLatin1()) {
    case 'd': return SignedDecimal;
    case 'u': return UnsignedDecimal;
    case 'p': return Percentage;
    case 'x': return UnsignedHexadecimal;
    case 'b': return BitField;
    case 'c': return Multichar;
    case 's': return String;
    case 'T': return UnixTime;
    case 't': return HmsTime;
    case 'I': return IpAddress;
    case 'f': return Float;
    case 'F': return FloatFahrenheit;
    case 'C': return FloatCelsius;
    case 'M': return MacAddress;
    default: return UnknownType;
    }
}

PropertyMetaInformation::AccessLevel PropertyMetaInformation::accessLevel(AccessType role) const
{
    // All four access letters must be present, even when the role asked for has an earlier one;
    // this also keeps at() below within range.
    if (m_meta.size() <= 4)
        return UnknownAccess;
    int position = -1;
    switch (role) {
    case UserAccess: position = 4; break;
    case AdministratorAccess: position = 3; break;
    case TechnicianAccess: position = 2; break;
    case FactoryTechnicianAccess: position = 1; break;
    }
    // Reached with -1 only for a role value outside the enumeration.
    if (position < 0)
        return UnknownAccess;
    return accessFromLetter(m_meta.at(position));
}

int PropertyMetaInformation::precision() const
{
    if (!(m_meta.startsWith(QLatin1Char('f')) || m_meta.startsWith(QLatin1Char('F'))
          || m_meta.startsWith(QLatin1Char('C'))))
        return 0;
    static const QRegularExpression numberFormat(
        QStringLiteral("^(\\d{0,2})(\\.?)(\\d?)[a-zA-Z _]*$"));
    // With "frrrr3.1_TL" the slice is "3.1_", giving 1. A slice without a dot, such as "3", or an
    // empty one from a short string gives 0.
    const QRegularExpressionMatch match =
        numberFormat.match(m_meta.mid(numberFormatPosition, numberFormatLength));
    if (!match.hasMatch() || match.captured(2).isEmpty())
        return 0;
    return match.captured(3).toInt(); // an empty group reads 0
}

PropertyMetaInformation::WidgetType PropertyMetaInformation::widgetType() const
{
    // Both characters of the code must exist, so at least 11 characters are needed.
    if (m_meta.size() <= widgetCodePosition + 1)
        return UnknownWidget;
    const QString code = m_meta.mid(widgetCodePosition, 2);
    const auto &codes = widgetCodes();
    const auto it = codes.constFind(code);
    if (it == codes.constEnd()) {
        qInfo().noquote().nospace() << "Unknown widget type recognized: '" << code << "'.";
        return UnknownWidget;
    }
    return it.value();
}

int PropertyMetaInformation::uiHints() const
{
    // The fallback is -1, which has every bit set: callers must compare with InvalidUiHints before
    // testing single flags.
    if (m_meta.size() <= uiHintPosition)
        return InvalidUiHints;
    bool ok = false;
    // For example '6' reads as 6, DoNotShowUnit (2) plus DetailsViewOnly (4). A character that is
    // no hexadecimal digit counts as no hints.
    const int hints = QString(m_meta.at(uiHintPosition)).toInt(&ok, 16);
    return ok ? hints : NoUiHints;
}

bool PropertyMetaInformation::isFloat() const
{
    const PropertyType t = type();
    return t == Float || t == FloatCelsius || t == FloatFahrenheit;
}

bool PropertyMetaInformation::isInteger() const
{
    const PropertyType t = type();
    // Hexadecimal, bit field and Unix time values are left out, so isNumber() is false for them
    // too.
    return t == HmsTime || t == UnsignedDecimal || t == SignedDecimal || t == Percentage;
}

bool PropertyMetaInformation::isNumber() const
{
    return isFloat() || isInteger();
}

QVariantMap PropertyMetaInformation::toMap() const
{
    return {{QStringLiteral("meta"), m_meta}};
}

PropertyMetaInformation PropertyMetaInformation::fromMap(const QVariantMap &map)
{
    return PropertyMetaInformation(map.value(QStringLiteral("meta")).toString());
}
