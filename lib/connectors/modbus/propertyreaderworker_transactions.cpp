// Write transactions: pending values grouped by the device's apply
// properties, each group written with its apply property last.
#include "propertyreaderworker.h"

#include "kalvomodbustcpmaster.h"
#include "logger.h"
#include "propertyreaderlogging.h"

namespace {
const QString kName = QStringLiteral("name");
const QString kApply = QStringLiteral("_Apply");
} // namespace

void PropertyReaderWorker::interrupt()
{
    master->interrupt();
}

// Puts each value into exactly one group. With the single group Pump, Pump_Speed goes to Pump,
// while Mode matches nothing and forms a group Mode that holds just itself.
QMap<QString, QVariantMap> PropertyReaderWorker::groupValues(const QStringList &groupNames, const QVariantMap &values)
{
    QMap<QString, QVariantMap> groups;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // The longest name wins: "PumpA_Speed" belongs to PumpA, not to Pump.
        QString group;
        for (const QString &candidate : groupNames) {
            // The key must be longer than the candidate before at(candidate.size()) may look for
            // the underscore; otherwise the index would be out of range.
            if (candidate.size() > group.size() && it.key().size() > candidate.size()
                && it.key().startsWith(candidate, Qt::CaseInsensitive)
                && it.key().at(candidate.size()) == QLatin1Char('_')) {
                group = candidate;
            }
        }
        groups[group.isEmpty() ? it.key() : group].insert(it.key(), it.value());
    }
    return groups;
}

// The name is taken from the stored record and so has the record's spelling. It is empty when
// property() yields no name, which writeGroup treats as a group without an apply step.
QString PropertyReaderWorker::applyPropertyName(const QString &groupName) const
{
    return property(groupName + kApply).value(kName).toString();
}

// Only transactions in state Pending are written. With none, it returns before writeGroups, so
// propertiesWritten is not emitted.
void PropertyReaderWorker::writeTransaction(const QVariantMap &tree)
{
    const QVariantMap pending = transactionValues(tree, QStringLiteral("Pending"));
    if (pending.isEmpty())
        return;
    QStringList groupNames;
    for (const QVariantMap &record : std::as_const(properties)) {
        const QString name = record.value(kName).toString();
        // Group names are derived from the known apply properties: Pump_Apply yields Pump.
        if (name.endsWith(kApply, Qt::CaseInsensitive))
            groupNames.append(QString(name).remove(kApply, Qt::CaseInsensitive));
    }
    writeGroups(groupValues(groupNames, pending));
}

// Writes the groups one after another and emits a single merged report, property name to success,
// after the last one.
void PropertyReaderWorker::writeGroups(const QMap<QString, QVariantMap> &groups)
{
    QVariantMap report;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        report.insert(writeGroup(it.key(), it.value()));
    emit propertiesWritten(report);
}

QVariantMap PropertyReaderWorker::writeGroup(const QString &groupName, QVariantMap properties)
{
    const QString apply = applyPropertyName(groupName);
    // The device takes over a group's values when its apply property is set,
    // so that goes last, after every value of the group.
    QVariantMap applyValue;
    if (!apply.isEmpty()) {
        // A pending value for the apply property itself is dropped. Written in key order it could
        // come before other values of the group, and the property is set to 1 below anyway.
        for (auto it = properties.begin(); it != properties.end();) {
            if (it.key().compare(apply, Qt::CaseInsensitive) == 0)
                it = properties.erase(it);
            else
                ++it;
        }
        applyValue.insert(apply, 1);
    }
    QVariantMap report = writeProperties(properties);
    if (apply.isEmpty())
        return report;
    report.insert(writeProperties(applyValue));
    // Without the apply write the device has not taken over the group, so values that were written
    // successfully are reported as false too.
    if (!report.value(apply).toBool()) {
        qCInfo(lcPropertyReader).noquote()
            << logPrefix() << "Writing the apply property for " << Logger::quoted(groupName)
            << " failed. Therefor all properties of this group will be reported as failure.";
        for (auto it = report.begin(); it != report.end(); ++it)
            it.value() = false;
    }
    return report;
}

QVariantMap PropertyReaderWorker::writeProperties(QVariantMap &properties)
{
    QVariantMap report;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        report.insert(it.key(), writeProperty(it.key(), it.value()));
    return report;
}
