/*
 * Reads the built-in mapping table and turns its entries into Mapping objects. For a device, the
 * DEV_TYPE value is rewritten as a hexadecimal text, and every "Equipment" pattern found in that
 * text contributes its items. All queries go through one cached copy of the document, guarded by a
 * mutex and filled on the first successful read. A missing or unreadable part of the table yields
 * an empty answer.
 */
#include "parametermappingsloader.h"

#include "mappinghelper.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcParameterMappingsLoader, "zvx.parameter.mapping.loader")

namespace {

const QString equipmentCategory = QStringLiteral("Equipment");
const QString deviceTypeProperty = QStringLiteral("DEV_TYPE");
const QString serialNumberFlag = QStringLiteral("SerialNumber");

QMutex tableMutex;
QVariantMap table; // the whole document once read; guarded by tableMutex

QVariantMap objectOf(const QVariant &value)
{
    // An entry that is no object counts as empty, so a malformed part of the table adds no items.
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

QString tablePath()
{
    return QStringLiteral("%1/%2.json").arg(QStringLiteral(":/mapping"), QStringLiteral("parameters"));
}

// Fills the cache on first success and returns the category's object.
QVariantMap categoryFromTable(const QString &category)
{
    // The lock is held while the file is read and parsed, so threads that arrive together do not
    // load it twice. It also covers the lookup at the end, whose result is a copy that needs no
    // lock.
    QMutexLocker locker(&tableMutex);
    if (table.isEmpty()) {
        QFile file(tablePath());
        if (!file.open(QIODevice::ReadOnly)) {
            qCCritical(lcParameterMappingsLoader).noquote()
                << "Could not open parameters.json:" << file.errorString();
            // The cache stays empty on failure, and that is what makes the next query try again.
            return {};
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        // A parse error gives a null document, which is no object either, so this one test covers
        // both broken JSON and a top-level array.
        if (!document.isObject()) {
            qCCritical(lcParameterMappingsLoader).noquote()
                << "parameters.json is no JSON object:" << error.errorString();
            return {};
        }
        table = document.object().toVariantMap();
    }
    return objectOf(table.value(category));
}

QStringList withoutRepeats(const QStringList &flags)
{
    QStringList unique;
    for (const QString &flag : flags) {
        // Keeps the first occurrence of each flag and with it the order of the list.
        if (!unique.contains(flag))
            unique.append(flag);
    }
    return unique;
}

} // namespace

ParameterMappingsLoader::ParameterMappingsLoader(QObject *parent)
    : QObject(parent)
{
}

QString ParameterMappingsLoader::deviceTypeText(const QString &rawValue)
{
    bool ok = false;
    quint32 code = rawValue.toUInt(&ok, 10);
    if (!ok)
        code = 0;
    // For example, "4660" becomes "0x00001234". The fixed width lets patterns rely on the position
    // of a digit.
    return QStringLiteral("0x%1").arg(code, 8, 16, QLatin1Char('0'));
}

QList<Mapping> ParameterMappingsLoader::load(const QVariantMap &data) const
{
    const QVariantMap properties =
        MappingHelper::subTree(data, QStringLiteral("deviceData.children.properties.children"));
    const QStringList names = properties.keys();

    QString rawType;
    for (const QString &name : names) {
        if (name.compare(deviceTypeProperty, Qt::CaseInsensitive) == 0) {
            const QVariantMap meta =
                MappingHelper::subTree(properties, QStringList{name, QStringLiteral("properties")});
            rawType = MappingHelper::valueOf(meta, QStringLiteral("value")).toString();
            break;
        }
    }
    // A missing property and an empty value both end here. A text that is present but not numeric
    // goes on as code 0.
    if (rawType.isEmpty()) {
        qCWarning(lcParameterMappingsLoader)
            << "No dev_type within the data, no data can be mapped to parameters";
        return {};
    }
    const QString typeText = deviceTypeText(rawType);

    QList<Mapping> mappings;
    const QVariantMap patterns = categoryFromTable(equipmentCategory);
    // QVariantMap iterates in ascending key order, which fixes the order of the mappings and thus
    // the order in which their recipes run.
    for (auto pattern = patterns.cbegin(); pattern != patterns.cend(); ++pattern) {
        const QRegularExpression expression(pattern.key());
        // The match is a search, not a full comparison: the pattern "12" hits "0x00001234" unless
        // it is anchored. An invalid pattern is skipped.
        if (!expression.isValid() || !expression.match(typeText).hasMatch())
            continue;
        const QVariantMap items = objectOf(pattern.value());
        for (auto item = items.cbegin(); item != items.cend(); ++item) {
            const QVariantMap spec = objectOf(item.value());
            QStringList flags = spec.value(QStringLiteral("behavior")).toStringList();
            // A temporary Mapping, built just to get the candidate list in the lower-cased form
            // that the "_sn" test needs.
            const Mapping candidates(item.key(), spec, {});
            for (const QString &candidate : candidates.properties()) {
                if (candidate.endsWith(QLatin1String("_sn"))
                    && names.contains(candidate, Qt::CaseInsensitive))
                    flags.append(serialNumberFlag);
            }
            // Several "_sn" candidates, or a flag already in the table, would otherwise leave
            // SerialNumber in the list more than once. An item listed under two matching patterns
            // still yields two mappings.
            mappings.append(Mapping(QStringLiteral("deviceData.") + item.key(), spec,
                                    withoutRepeats(flags)));
        }
    }
    return mappings;
}

QList<Mapping> ParameterMappingsLoader::load(const QString &category, const QString &version) const
{
    QList<Mapping> mappings;
    const QVariantMap items = objectOf(categoryFromTable(category).value(version));
    for (auto item = items.cbegin(); item != items.cend(); ++item)
        mappings.append(Mapping(item.key(), objectOf(item.value()), {}));
    return mappings;
}

QVariantMap ParameterMappingsLoader::loadCategory(const QString &category) const
{
    return categoryFromTable(category);
}
