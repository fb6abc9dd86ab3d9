/*
 * Maps one device answer to a tree below "deviceData", choosing the branch by the answer's "name".
 * Device information passes through two steps: the mapping table first turns device fields into
 * parameters grouped by section, then these become section nodes and one "properties" node. Alarms
 * and reports go straight to the selector. What a node contains is left to the selector, so the
 * same walk yields either a description of the tree or its values.
 */
#include "ax50devicedataconverter.h"

#include "parametermappingsloader.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAX50Converter, "zvxcon.connector.ax50.AX50DeviceDataConverter")

namespace {
// Written in lower case because insertParameter() lowers the first part of a key before it is
// compared with these. Parameters under other names end up in "properties".
const QStringList Sections{QStringLiteral("dashboard"), QStringLiteral("maintenance"), QStringLiteral("info"),
                           QStringLiteral("settings")};
const QString Children = QStringLiteral("children");
} // namespace

AX50DeviceDataConverter::AX50DeviceDataConverter(AX50DeviceDataSelector *selector) : m_selector(selector)
{
    ParameterMappingsLoader loader;
    m_parameterMappings = loader.loadCategory(QStringLiteral("Ardenix50"));
}

AX50DeviceDataConverter::~AX50DeviceDataConverter() = default;

QVariantMap AX50DeviceDataConverter::convert(QVariantMap response)
{
    const QString name = response.value(QStringLiteral("name")).toString();
    const QVariantMap object = response.value(QStringLiteral("object")).toMap();
    QVariantMap root = m_selector->selectRoot();
    if (name == QLatin1String("DeviceInfo")) {
        const QVariantMap parameters = collectParameters(object);
        QVariantMap children = buildSections(parameters);
        children.insert(QStringLiteral("properties"), buildProperties(parameters));
        // The empty argument asks for the node without a row. The meta selector still answers with
        // the table headers, while the value selector returns an empty map and the node is left
        // out.
        const QVariantMap messages = m_selector->selectMessages({});
        if (!messages.isEmpty())
            children.insert(QStringLiteral("messages"), messages);
        const QVariantMap reports = m_selector->selectReports({});
        if (!reports.isEmpty())
            children.insert(QStringLiteral("reports"), reports);
        root.insert(Children, children);
    } else if (name == QLatin1String("Alarm")) {
        root.insert(Children, QVariantMap{{QStringLiteral("messages"), m_selector->selectMessages(object)}});
    } else if (name == QLatin1String("Report")) {
        root.insert(Children, QVariantMap{{QStringLiteral("reports"), m_selector->selectReports(object)}});
    } else {
        qCDebug(lcAX50Converter) << "unknown device response type while converting ax50 device data" << response;
    }
    return {{QStringLiteral("deviceData"), root}};
}

// Walks the mapping table, not the answer, so device fields without a mapping are dropped. Of a
// mapping's "properties" list just the first name is used; an empty list gives an empty name and
// is skipped.
QVariantMap AX50DeviceDataConverter::collectParameters(const QVariantMap &object) const
{
    QVariantMap parameters;
    for (auto it = m_parameterMappings.cbegin(); it != m_parameterMappings.cend(); ++it) {
        const QString property =
            it.value().toMap().value(QStringLiteral("properties")).toStringList().value(0);
        if (!property.isEmpty() && object.contains(property))
            insertParameter(parameters, it.key(), object.value(property));
    }
    return parameters;
}

// Splits at the first dot and lowers only the part before it: "Info.Pump.Speed" becomes
// "Pump.Speed" inside "info". Without a dot, left(-1) returns the whole key.
void AX50DeviceDataConverter::insertParameter(QVariantMap &parameters, const QString &key, const QVariant &value)
{
    const qsizetype dot = key.indexOf(QLatin1Char('.'));
    const QString first = key.left(dot).toLower();
    if (dot < 0) {
        parameters.insert(first, value);
        return;
    }
    // toMap() returns a copy, so the extended section has to be stored back.
    QVariantMap section = parameters.value(first).toMap();
    section.insert(key.mid(dot + 1), value);
    parameters.insert(first, section);
}

// Sections without any parameter get no node.
QVariantMap AX50DeviceDataConverter::buildSections(const QVariantMap &parameters)
{
    QVariantMap result;
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        if (!Sections.contains(it.key()))
            continue;
        QVariantMap node = m_selector->selectGroup();
        QVariantMap children;
        const QVariantMap values = it.value().toMap();
        for (auto value = values.cbegin(); value != values.cend(); ++value)
            children.insert(value.key(), m_selector->selectValue(value.value()));
        node.insert(Children, children);
        result.insert(it.key(), node);
    }
    return result;
}

QVariantMap AX50DeviceDataConverter::buildProperties(const QVariantMap &parameters)
{
    QVariantMap node = m_selector->selectGroup();
    QVariantMap children;
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        if (!Sections.contains(it.key()))
            children.insert(it.key(), m_selector->selectProperty(it.value()));
    }
    node.insert(Children, children);
    return node;
}
