/*
 * Builds the meta description of a parameter item: the node that states its type, widget, access,
 * limits, unit or options. The value class's map() is the common frame: it finds the device
 * property, collects members through typeMeta(), lays them over the schema defaults and inserts
 * the node. Number and option items add to the basic members, while the group toggle replaces
 * them. A fixed value in the table's override wins over a value derived from the device. An
 * invalid QVariant means "not known" and leaves the schema default in place.
 */
#include "parametermetamappingbehavior.h"

#include "devicedatahelper.h"
#include "mappinghelper.h"

#include <QRegularExpression>

#include <cmath>

namespace {

const QString kProperties = QStringLiteral("properties");
const QString kType = QStringLiteral("type");
const QString kProperty = QStringLiteral("property");

bool metaValueAsBool(const QVariant &value)
{
    const QString text = value.toString();
    // Any other text counts as true, so "1", "yes" and "0.0" all do.
    return !(text.isEmpty() || text == QLatin1String("0") || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
}

// Whole numbers only; anything else reads 0.
int metaValueAsInt(const QVariant &value, int missing)
{
    // The caller's default is for an absent entry only: with a default of 100, no entry gives 100
    // but the text "12.5" gives 0.
    if (!value.isValid())
        return missing;
    bool ok = false;
    const int number = value.toString().trimmed().toInt(&ok);
    return ok ? number : 0;
}

bool nodeExists(const QStringList &path, const QVariantMap &data)
{
    // A node without entries counts as missing, since an empty branch and an absent one both read
    // as an empty map.
    return !MappingHelper::subTree(data, path).isEmpty();
}

} // namespace

// ---- value -----------------------------------------------------------------

QVariantMap ValueParameterMetaMappingBehavior::map(Mapping &mapping, const QVariantMap &data)
{
    const QString type = deviceDataType();
    const QVariantMap defaults = DeviceDataHelper::schemaDefaults(QStringList{QStringLiteral("DeviceData"), type},
                                                                  QStringLiteral("meta"));
    // property() also records the name it finds in mapping, which the later steps depend on. The
    // test order matters: types that map without a property skip the lookup and record nothing.
    if (!mapsWithoutProperty() && property(mapping, data).isEmpty())
        return data;

    QVariantMap members = typeMeta(mapping, data);
    // Invalid members are taken out so that they do not overwrite the schema defaults. erase()
    // returns the next element, so the iterator moves on by itself only when an entry stays.
    for (auto it = members.begin(); it != members.end();) {
        if (it.value().isValid())
            ++it;
        else
            it = members.erase(it);
    }
    const QVariantMap properties =
        DeviceDataHelper::updateExisting(defaults.value(kProperties).toMap(), members, true);
    // The type is written next to the properties, so the node says which schema its members
    // follow.
    return MappingHelper::insertTree(data, itemPath(mapping.key()), {{kProperties, properties}, {kType, type}},
                                     QStringLiteral("GroupDeviceData"));
}

bool ValueParameterMetaMappingBehavior::mapsWithoutProperty() const
{
    return false;
}

QString ValueParameterMetaMappingBehavior::deviceDataType() const
{
    return QStringLiteral("ValueDeviceData");
}

QVariantMap ValueParameterMetaMappingBehavior::typeMeta(Mapping &mapping, const QVariantMap &data)
{
    return {{QStringLiteral("enabled"), enabled(mapping, data)},
            {QStringLiteral("widget"), widget(mapping, data)},
            {QStringLiteral("readScope"), readScope(mapping, data)},
            {QStringLiteral("writeScope"), writeScope(mapping, data)}};
}

QVariant ValueParameterMetaMappingBehavior::enabled(const Mapping &mapping, const QVariantMap &data)
{
    const QString p = resolveProperty(mapping, data);
    // By default the visibility comes from a companion property: for "temp" that is "temp_Vis".
    // The override can name another property or, through its "value", fix the result.
    const QString visibility = mapping.overrideProperty(QStringLiteral("enabled"), p + QStringLiteral("_Vis"));
    const QVariant value = metaValue(visibility, data);
    // Without a visibility value the result is invalid rather than false, so an item is not
    // disabled just because the device says nothing about it.
    return mapping.overrideValue(QStringLiteral("enabled"), value.isValid() ? QVariant(metaValueAsBool(value)) : QVariant());
}

QVariant ValueParameterMetaMappingBehavior::widget(const Mapping &mapping, const QVariantMap &data)
{
    const QString p = resolveProperty(mapping, data);
    // An unknown widget yields the text "Unknown", which is a valid value and therefore replaces
    // the schema default.
    return mapping.overrideValue(QStringLiteral("widget"), widgetName(metaInformation(mapping, p, data).widgetType()));
}

QVariant ValueParameterMetaMappingBehavior::readScope(const Mapping &mapping, const QVariantMap &data)
{
    const QString p = resolveProperty(mapping, data);
    return mapping.overrideValue(QStringLiteral("readScope"),
                                 scope(metaInformation(mapping, p, data), PropertyMetaInformation::Read));
}

QVariant ValueParameterMetaMappingBehavior::writeScope(const Mapping &mapping, const QVariantMap &data)
{
    const QString p = resolveProperty(mapping, data);
    // The write access is read from the property that is really written: the "write" redirection
    // first, then the recorded property, then p. If "temp" is redirected to "temp_set", readScope
    // follows "temp" and writeScope follows "temp_set".
    const QString target =
        mapping.overrideProperty(QStringLiteral("write"), mapping.overrideProperty(kProperty, p));
    return mapping.overrideValue(QStringLiteral("writeScope"),
                                 scope(metaInformation(mapping, target, data), PropertyMetaInformation::Write));
}

QString ValueParameterMetaMappingBehavior::widgetName(PropertyMetaInformation::WidgetType widget)
{
    // The texts differ from the enumerator names in places, such as "Spinbox", "Check" and
    // "SwitchSlider", so they can't be derived from them.
    switch (widget) {
    case PropertyMetaInformation::Label: return QStringLiteral("Label");
    case PropertyMetaInformation::Input: return QStringLiteral("Input");
    case PropertyMetaInformation::SpinBox: return QStringLiteral("Spinbox");
    case PropertyMetaInformation::Counter: return QStringLiteral("Counter");
    case PropertyMetaInformation::Temperature: return QStringLiteral("Temperature");
    case PropertyMetaInformation::Level: return QStringLiteral("Level");
    case PropertyMetaInformation::PowerIndicator: return QStringLiteral("PowerIndicator");
    case PropertyMetaInformation::Gauge: return QStringLiteral("Gauge");
    case PropertyMetaInformation::Pie: return QStringLiteral("Pie");
    case PropertyMetaInformation::Radio: return QStringLiteral("Radio");
    case PropertyMetaInformation::CheckBox: return QStringLiteral("Check");
    case PropertyMetaInformation::Button: return QStringLiteral("Button");
    case PropertyMetaInformation::OnOffStandby: return QStringLiteral("OnOffStandby");
    case PropertyMetaInformation::ConfirmButton: return QStringLiteral("ConfirmButton");
    case PropertyMetaInformation::Switch: return QStringLiteral("SwitchSlider");
    case PropertyMetaInformation::UnknownWidget: break;
    }
    return QStringLiteral("Unknown");
}

QVariant ValueParameterMetaMappingBehavior::scope(const PropertyMetaInformation &meta,
                                                  PropertyMetaInformation::AccessLevel wanted)
{
    // The order of the roles decides the result, because the first one with the wanted access is
    // returned. If User may only read and Administrator may read and write, Read gives "User" and
    // Write gives "Administrator".
    static const QList<QPair<PropertyMetaInformation::AccessType, QString>> roles{
        {PropertyMetaInformation::UserAccess, QStringLiteral("User")},
        {PropertyMetaInformation::AdministratorAccess, QStringLiteral("Administrator")},
        {PropertyMetaInformation::TechnicianAccess, QStringLiteral("Technician")},
        {PropertyMetaInformation::FactoryTechnicianAccess, QStringLiteral("FactoryTechnician")}};
    for (const auto &[role, name] : roles) {
        if (meta.accessLevel(role) & wanted)
            return name;
    }
    // No role has the access: the result is invalid and the schema default remains.
    return {};
}

// ---- number ----------------------------------------------------------------

QString NumberParameterMetaMappingBehavior::deviceDataType() const
{
    return QStringLiteral("NumberDeviceData");
}

QVariantMap NumberParameterMetaMappingBehavior::typeMeta(Mapping &mapping, const QVariantMap &data)
{
    const QString p = resolveProperty(mapping, data);
    // Starts from the basic members and adds the numeric ones, so a number item still has its
    // widget and scopes.
    QVariantMap members = ValueParameterMetaMappingBehavior::typeMeta(mapping, data);
    for (const char *limit : {"max", "min"}) {
        const QString name = QLatin1String(limit);
        // The table uses "max" while the device property ends in "Max", hence the upper-case first
        // letter.
        const QString suffix = name.at(0).toUpper() + name.mid(1);
        const QString source = mapping.overrideProperty(name, companionProperty(p, suffix, data));
        // Without a source property metaValue() is invalid, and the limit falls back to the schema
        // default.
        members.insert(name, mapping.overrideValue(name, metaValue(source, data)));
    }
    members.insert(QStringLiteral("precision"), precision(mapping, data));
    members.insert(QStringLiteral("unit"), unit(mapping, data));
    members.insert(QStringLiteral("ranges"), ranges(mapping, data));
    members.insert(QStringLiteral("step"), step(mapping, data));
    return members;
}

QString NumberParameterMetaMappingBehavior::companionProperty(const QString &property, const QString &suffix,
                                                              const QVariantMap &data)
{
    if (property.isEmpty())
        return {};
    // Looks for the companion closest to the property and then drops trailing name parts one at a
    // time. For "tank_1_level" and "Max" it tries "tank_1_level_Max", "tank_1_Max" and "tank_Max",
    // so members of a group can share one limit. The suffix alone is not tried.
    QStringList parts = property.split(QLatin1Char('_'));
    while (!parts.isEmpty()) {
        const QString candidate = parts.join(QLatin1Char('_')) + QLatin1Char('_') + suffix;
        if (nodeExists(propertyMetaPath(candidate), data))
            return candidate;
        parts.removeLast();
    }
    return {};
}

QVariant NumberParameterMetaMappingBehavior::precision(const Mapping &mapping, const QVariantMap &data)
{
    const QString p = resolveProperty(mapping, data);
    const QString source = mapping.overrideProperty(QStringLiteral("precision"), p);
    // The source property only counts while the table fixes no meta string, since
    // metaInformation() prefers that string for any property.
    return mapping.overrideValue(QStringLiteral("precision"), metaInformation(mapping, source, data).precision());
}

QVariant NumberParameterMetaMappingBehavior::unit(const Mapping &mapping, const QVariantMap &data)
{
    const QString p = resolveProperty(mapping, data);
    QString u = typeUnit(metaInformation(mapping, p, data).type());
    // A unit implied by the property type comes first; the "Unit" companion is consulted only when
    // the type has none.
    if (u.isEmpty()) {
        const QString source =
            mapping.overrideProperty(QStringLiteral("unit"), companionProperty(p, QStringLiteral("Unit"), data));
        u = metaValue(source, data).toString();
    }
    // An empty unit is still a valid string, so it is kept in map() and not treated as missing.
    return mapping.overrideValue(QStringLiteral("unit"), u);
}

QVariant NumberParameterMetaMappingBehavior::step(const Mapping &mapping, const QVariantMap &data)
{
    const QString p = resolveProperty(mapping, data);
    const QString source =
        mapping.overrideProperty(QStringLiteral("step"), companionProperty(p, QStringLiteral("Step"), data));
    QVariant value = metaValue(source, data);
    // The device's own step wins; the default derived from the meta string fills in when there is
    // none.
    if (!value.isValid())
        value = defaultStep(metaInformation(mapping, p, data));
    return mapping.overrideValue(QStringLiteral("step"), value);
}

QVariant NumberParameterMetaMappingBehavior::ranges(const Mapping &mapping, const QVariantMap &data)
{
    const QString p = resolveProperty(mapping, data);
    QVariantList list;
    static const QList<QPair<QString, QString>> kinds{{QStringLiteral("Set"), QStringLiteral("green")},
                                                      {QStringLiteral("Warn"), QStringLiteral("yellow")},
                                                      {QStringLiteral("Crit"), QStringLiteral("red")}};
    // The list keeps this order, green, yellow, red, and leaves out kinds for which the device has
    // no bounds.
    for (const auto &[kind, colour] : kinds) {
        const QVariantMap r = range(p, kind, colour, data);
        if (!r.isEmpty())
            list.append(r);
    }
    return mapping.overrideValue(QStringLiteral("ranges"), list);
}

QVariantMap NumberParameterMetaMappingBehavior::range(const QString &property, const QString &kind,
                                                      const QString &colour, const QVariantMap &data)
{
    if (property.isEmpty())
        return {};
    // The bounds are looked up under the full property name, as in "temp_WarnL" and "temp_WarnH";
    // name parts are not dropped as they are for the limits.
    const QString low = property + QLatin1Char('_') + kind + QLatin1Char('L');
    const QString high = property + QLatin1Char('_') + kind + QLatin1Char('H');
    // One bound is enough for a range.
    if (!nodeExists(propertyMetaPath(low), data) && !nodeExists(propertyMetaPath(high), data))
        return {};
    // The missing side falls back to 0 or 100: with only "temp_WarnL" at "20" the range runs from
    // 20 to 100, and with only "temp_WarnH" at "80" from 0 to 80. Fractional bounds read 0.
    return {{QStringLiteral("start"), metaValueAsInt(metaValue(low, data), 0)},
            {QStringLiteral("end"), metaValueAsInt(metaValue(high, data), 100)},
            {QStringLiteral("type"), colour}};
}

QVariant NumberParameterMetaMappingBehavior::defaultStep(const PropertyMetaInformation &meta)
{
    // Only a spin box gets a default step. The 0 is a valid value, so for other widgets it
    // replaces the schema default.
    if (!meta.isValid() || meta.widgetType() != PropertyMetaInformation::SpinBox)
        return 0;
    if (meta.isFloat()) {
        // One unit of the last shown decimal: precision 2 gives "0.01" and precision 0 gives "1".
        // A negative precision is raised to 0, as it can't serve as a number of decimals.
        const int decimals = qMax(0, meta.precision());
        return QString::number(std::pow(10.0, -decimals), 'f', decimals);
    }
    return QStringLiteral("1");
}

QString NumberParameterMetaMappingBehavior::typeUnit(PropertyMetaInformation::PropertyType type)
{
    switch (type) {
    case PropertyMetaInformation::Percentage: return QStringLiteral("%");
    case PropertyMetaInformation::HmsTime: return QStringLiteral("s");
    case PropertyMetaInformation::FloatFahrenheit: return QStringLiteral("°F");
    case PropertyMetaInformation::FloatCelsius: return QStringLiteral("°C");
    // The empty text is what makes unit() go on to the "Unit" companion.
    default: return {};
    }
}

// ---- option ----------------------------------------------------------------

QString OptionParameterMetaMappingBehavior::deviceDataType() const
{
    return QStringLiteral("OptionDeviceData");
}

QVariantMap OptionParameterMetaMappingBehavior::typeMeta(Mapping &mapping, const QVariantMap &data)
{
    QVariantMap members = ValueParameterMetaMappingBehavior::typeMeta(mapping, data);
    const QString source = mapping.overrideProperty(QStringLiteral("options"), resolveProperty(mapping, data));
    // A fixed options text uses the same "number=label" form as the device's enumeration and is
    // parsed the same way.
    const QString text = mapping.overrideValue(QStringLiteral("options"), enumOptions(source, data)).toString();
    // The list is set even when it is empty, so an item without enumeration has no options rather
    // than the schema's.
    members.insert(QStringLiteral("options"), optionList(parseOptions(text)));
    return members;
}

QString OptionParameterMetaMappingBehavior::enumOptions(const QString &property, const QVariantMap &data)
{
    if (property.isEmpty())
        return {};
    static const QRegularExpression state(QStringLiteral("_State"), QRegularExpression::CaseInsensitiveOption);
    // remove() changes the string in place, so it works on a copy. "pump_State" becomes
    // "pump_enums"; the match ignores case because resolved names are lower-cased.
    const QString base = QString(property).remove(state) + QStringLiteral("_enums");
    // Some devices number their first enumeration property, others do not.
    const bool unnumberedFirst = nodeExists(propertyPath(base), data);
    // With an unnumbered first property the names run "pump_enums", "pump_enums2", "pump_enums3";
    // without it they run "pump_enums1", "pump_enums2" and so on.
    const auto nameAt = [&](int index) {
        return index == 1 && unnumberedFirst ? base : base + QString::number(index);
    };
    QString text;
    // The enumeration ends at the first gap in the numbering. The comma after each part keeps the
    // last option of one property apart from the first of the next; parseOptions() skips the empty
    // pieces this leaves.
    for (int index = 1; nodeExists(propertyPath(nameAt(index)), data); ++index)
        text += metaValue(nameAt(index), data).toString() + QLatin1Char(',');
    return text;
}

QMap<int, QString> OptionParameterMetaMappingBehavior::parseOptions(const QString &text)
{
    QMap<int, QString> options;
    const QStringList pieces = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        const QStringList parts = piece.split(QLatin1Char('='), Qt::SkipEmptyParts);
        // A piece needs both a number and a label; "=Off" or "3" alone is skipped.
        if (parts.size() < 2)
            continue;
        // "0=Off, 1=On" gives 0 with "Off" and 1 with "On". A number that can't be read becomes 0,
        // and a repeated number keeps the last label.
        options.insert(parts.at(0).trimmed().toInt(), parts.at(1).trimmed());
    }
    return options;
}

QVariantList OptionParameterMetaMappingBehavior::optionList(const QMap<int, QString> &options)
{
    static const QStringList colours{QStringLiteral("Green"),  QStringLiteral("Red"),    QStringLiteral("Purple"),
                                     QStringLiteral("Orange"), QStringLiteral("Yellow"), QStringLiteral("Blue"),
                                     QStringLiteral("DarkBlue")};
    QVariantList list;
    // QMap iterates in ascending key order, so the options are sorted by value whatever order the
    // device lists them in.
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        // The value itself picks the colour: 0 is "Green", 1 is "Red" and 6 is "DarkBlue", while
        // -1 or 7 gives "NoColor".
        const QString colour = it.key() >= 0 && it.key() < colours.size() ? colours.at(it.key())
                                                                           : QStringLiteral("NoColor");
        list.append(QVariantMap{{QStringLiteral("value"), it.key()},
                                {QStringLiteral("label"), it.value()},
                                {QStringLiteral("color"), colour}});
    }
    return list;
}

// ---- group toggle ----------------------------------------------------------

QVariantMap GroupToggleParameterMetaMappingBehavior::map(Mapping &mapping, const QVariantMap &data)
{
    const QVariant depends = mapping.specValue(QStringLiteral("depends"));
    // The table may give one name or a list. Without "depends" the list is empty and the toggle is
    // not mapped.
    const QStringList wanted =
        depends.typeId() == QMetaType::QString ? QStringList{depends.toString()} : depends.toStringList();
    QStringList names = propertyNames(data);
    for (QString &name : names)
        name = name.toLower();
    // One reported property is enough to map the toggle. The device names were lower-cased above
    // but these were not, so the table has to write them in lower case.
    for (const QString &name : wanted) {
        if (names.contains(name))
            return ValueParameterMetaMappingBehavior::map(mapping, data);
    }
    return data;
}

bool GroupToggleParameterMetaMappingBehavior::mapsWithoutProperty() const
{
    // A toggle depends on other items' properties and need not have one itself, so the base map()
    // must not stop when no candidate is found.
    return true;
}

QString GroupToggleParameterMetaMappingBehavior::deviceDataType() const
{
    return QStringLiteral("GroupToggleDeviceData");
}

QVariantMap GroupToggleParameterMetaMappingBehavior::typeMeta(Mapping &mapping, const QVariantMap &data)
{
    Q_UNUSED(data);
    // The basic members are left out on purpose of the type: enabled, widget and scopes stay at
    // the schema defaults. The element id comes from the table alone and is empty when not given
    // there.
    return {{QStringLiteral("toggleElementId"), mapping.overrideValue(QStringLiteral("toggleElementId"), QString())}};
}
