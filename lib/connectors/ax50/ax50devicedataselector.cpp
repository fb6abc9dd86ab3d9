/*
 * Supplies the node contents for the converter's tree in two variants with the same interface. The
 * meta variant ignores its arguments and answers with fixed types and table headers. The value
 * variant turns device data into text values and one-row tables, and returns an empty map where it
 * has nothing to add. Alarm and report times both pass through the same conversion to epoch
 * milliseconds.
 */
#include "ax50devicedataselector.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAX50ValueSelector, "zvxcon.connector.ax50.AX50DeviceValueSelector")

namespace {
const QString NoAlarmSignature = QStringLiteral("0x0000");

QVariantMap typed(const char *type)
{
    return {{QStringLiteral("type"), QString::fromLatin1(type)}};
}
} // namespace

// The result depends on the time zone of the machine: "19700101000010" gives "10000" where local
// time is UTC. Callers test for the empty text and then leave the time out.
QString AX50::deviceTimeToMsecsText(const QString &deviceTime)
{
    QDateTime time = QDateTime::fromString(deviceTime, QStringLiteral("yyyyMMddHHmmss"));
    if (!time.isValid())
        return QString();
    time.setTimeSpec(Qt::LocalTime);
    return QString::number(time.toMSecsSinceEpoch());
}

QVariantMap AX50DeviceDataMetaSelector::selectRoot()
{
    return typed("DeviceData");
}

QVariantMap AX50DeviceDataMetaSelector::selectValue(QVariant)
{
    return typed("ValueDeviceData");
}

QVariantMap AX50DeviceDataMetaSelector::selectProperty(QVariant)
{
    return typed("PropertyDeviceData");
}

QVariantMap AX50DeviceDataMetaSelector::selectGroup()
{
    return typed("GroupDeviceData");
}

// Does not look at the alarm, so the headers are there even for the empty map that the converter
// passes with device information.
QVariantMap AX50DeviceDataMetaSelector::selectMessages(QVariantMap)
{
    QVariantMap node = typed("MessageDeviceData");
    node.insert(QStringLiteral("properties"),
                QVariantMap{{QStringLiteral("headers"),
                             QStringList{"code", "level", "msg", "confirmable", "id", "tAdd", "tConf", "tRem"}}});
    return node;
}

QVariantMap AX50DeviceDataMetaSelector::selectReports(QVariantMap)
{
    QVariantMap node = typed("ReportDeviceData");
    node.insert(QStringLiteral("properties"),
                QVariantMap{{QStringLiteral("headers"), QStringList{"reportData", "id", "tAdd", "status"}}});
    return node;
}

QVariantMap AX50DeviceDataValueSelector::selectRoot()
{
    return {};
}

QVariantMap AX50DeviceDataValueSelector::selectValue(QVariant value)
{
    return {{QStringLiteral("value"), value.toString()}};
}

QVariantMap AX50DeviceDataValueSelector::selectProperty(QVariant value)
{
    return {{QStringLiteral("value"), value.toString()}};
}

QVariantMap AX50DeviceDataValueSelector::selectGroup()
{
    return {};
}

// An empty alarm gives an empty map, not an empty table, which lets the converter leave the node
// out of device information.
QVariantMap AX50DeviceDataValueSelector::selectMessages(QVariantMap alarm)
{
    if (alarm.isEmpty())
        return {};
    const QVariant signature = alarm.value(QStringLiteral("signature"));
    // The device reports "no alarm" as an alarm with this signature. It still becomes a row, with
    // code "0x0" and level "Info"; other signatures are kept as the code with level "Error".
    const bool noAlarm = signature.toString() == NoAlarmSignature;
    QVariantMap row;
    row.insert(QStringLiteral("code"), noAlarm ? QVariant(QStringLiteral("0x0")) : signature);
    row.insert(QStringLiteral("level"), noAlarm ? QStringLiteral("Info") : QStringLiteral("Error"));
    row.insert(QStringLiteral("msg"), alarm.value(QStringLiteral("msg")));
    row.insert(QStringLiteral("confirmable"), false);
    const QString creationTime = alarm.value(QStringLiteral("creationTime")).toString();
    const QString tAdd = creationTime.isEmpty() ? QString() : AX50::deviceTimeToMsecsText(creationTime);
    // The row is kept without a time when it is missing or unreadable. That is logged for real
    // alarms only.
    if (!tAdd.isEmpty())
        row.insert(QStringLiteral("tAdd"), tAdd);
    else if (!noAlarm)
        qCWarning(lcAX50ValueSelector) << "creation timestamp missing for alarm";
    return {{QStringLiteral("value"), QVariantList{row}}};
}

QVariantMap AX50DeviceDataValueSelector::selectReports(QVariantMap report)
{
    if (report.isEmpty())
        return {};
    // The lot becomes the row's id, so a report without one is dropped. A missing start time, by
    // contrast, only costs the row its "tAdd".
    if (!report.contains(QStringLiteral("lot"))) {
        qCWarning(lcAX50ValueSelector) << "report lot number timestamp missing in report data, thus excluding it"
                                       << report;
        return {};
    }
    QVariantMap row;
    row.insert(QStringLiteral("id"), report.value(QStringLiteral("lot")));
    const QString startTime = report.value(QStringLiteral("startTime")).toString();
    const QString tAdd = startTime.isEmpty() ? QString() : AX50::deviceTimeToMsecsText(startTime);
    if (!tAdd.isEmpty())
        row.insert(QStringLiteral("tAdd"), tAdd);
    else
        qCWarning(lcAX50ValueSelector) << "report start timestamp missing in report data" << report;
    // Stores the complete report as compact JSON text in one column, including the fields already
    // used for "id" and "tAdd".
    row.insert(QStringLiteral("reportData"),
               QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(report)).toJson(QJsonDocument::Compact)));
    row.insert(QStringLiteral("status"), 200);
    return {{QStringLiteral("value"), QVariantList{row}}};
}
