/*
 * Presents five raw alarm properties as one message item and carries its acknowledgement back.
 * mapMeta() describes the item, and mapValue() fills it once two successive alarm reads agree. For
 * an acknowledgement, mapTransaction() turns a pending message transaction into a write on the
 * action property, and mapTransactionState() later copies the outcome of that write back to the
 * message. The last alarm is the only state kept between calls, so one mapper instance must serve
 * one device: reads of two devices would be compared with each other.
 */
#include "alarmmapper.h"
#include "alarmmapper_p.h"

#include "mappinghelper.h"

namespace {

const QString kValue = QStringLiteral("value");
const QString kState = QStringLiteral("state");
const QString kId = QStringLiteral("id");
const QString kPending = QStringLiteral("Pending");

const QString kAlarm = QStringLiteral("Alarm");
const QString kSignature = QStringLiteral("Alarm_Signature");
const QString kAction = QStringLiteral("Alarm_Action");
const QString kMessage = QStringLiteral("Alarm_Msg");
const QString kAlarmId = QStringLiteral("Alarm_Id");

const QStringList &propertiesPath()
{
    static const QStringList path{"deviceData", "children", "properties", "children"};
    return path;
}

const QStringList &messagePath()
{
    static const QStringList path{"deviceData", "children", "messages"};
    return path;
}

const QStringList &messageTransactionPath()
{
    static const QStringList path{"deviceData", "children", "messages", "transaction"};
    return path;
}

// Shared by mapTransaction(), which writes here, and mapTransactionState(), which reads the result
// from the same place.
const QStringList &acknowledgePath()
{
    static const QStringList path{"deviceData", "children", "properties", "children", "Alarm_Action", "transaction"};
    return path;
}

const QVariantMap &messageMeta()
{
    static const QVariantMap meta{
        {QStringLiteral("type"), QStringLiteral("MessageDeviceData")},
        {QStringLiteral("properties"),
         QVariantMap{{QStringLiteral("headers"),
                      QStringList{"code", "level", "msg", "confirmable", "alarm_id", "id", "tAdd", "tConf", "tRem"}}}}};
    return meta;
}

// The property's current value; invalid when the property has none.
QVariant propertyValue(const QVariantMap &properties, const QString &name)
{
    const QVariantMap node = properties.value(name).toMap();
    return node.contains(kValue) ? node.value(kValue) : QVariant();
}

} // namespace

AlarmMapperPrivate::AlarmMapperPrivate(AlarmMapper *q)
    : QObject(q)
    , q(q)
{
}

// Checks only that the five nodes exist. A node may still lack a value, for which alarmOf() has
// defaults.
bool AlarmMapperPrivate::holdsAlarm(const QVariantMap &properties)
{
    for (const QString &name : {kAlarm, kSignature, kAction, kMessage, kAlarmId}) {
        if (!properties.contains(name))
            return false;
    }
    return true;
}

QString AlarmMapperPrivate::levelName(int level)
{
    switch (level) {
    case 0:
        return QStringLiteral("NoAlarm");
    case 3:
        return QStringLiteral("Error");
    case 4:
        return QStringLiteral("Warning");
    case 5:
        return QStringLiteral("Notice");
    case 6:
        return QStringLiteral("Info");
    default:
        return QStringLiteral("UnknownImportance");
    }
}

// Each field gets text even when its property has no value, so the result is never empty. For
// example signature 291, alarm 4, action 1 and id 26 give code "0x123", level "Warning",
// confirmable "true" and alarm_id "1a", the last without a prefix.
QVariantMap AlarmMapperPrivate::alarmOf(const QVariantMap &properties)
{
    const QVariant signature = propertyValue(properties, kSignature);
    const QVariant level = propertyValue(properties, kAlarm);
    const QVariant action = propertyValue(properties, kAction);
    const QVariant message = propertyValue(properties, kMessage);
    const QVariant alarmId = propertyValue(properties, kAlarmId);

    QVariantMap alarm;
    alarm.insert(QStringLiteral("code"),
                 signature.isValid() ? QStringLiteral("0x") + QString::number(signature.toInt(), 16)
                                     : QStringLiteral("0x0"));
    alarm.insert(QStringLiteral("level"),
                 level.isValid() ? levelName(level.toInt()) : QStringLiteral("UnknownImportance"));
    alarm.insert(QStringLiteral("confirmable"),
                 action.isValid() && action.toInt() == 1 ? QStringLiteral("true") : QStringLiteral("false"));
    alarm.insert(QStringLiteral("msg"), message.isValid()
                     ? message.toString()
                     : QStringLiteral("Internal Mapping Error - unable to read message!"));
    alarm.insert(QStringLiteral("alarm_id"),
                 alarmId.isValid() ? QString::number(alarmId.toInt(), 16) : QStringLiteral("0"));
    // Wrapped under "value" here so that the map compared in mapValue() is the very one inserted
    // into the tree.
    return {{kValue, alarm}};
}

AlarmMapper::AlarmMapper(QObject *parent)
    : AbstractMapper(parent)
    , d(new AlarmMapperPrivate(this))
{
}

AlarmMapper::~AlarmMapper() = default;

QVariantMap AlarmMapper::mapMeta(QVariantMap data)
{
    if (!AlarmMapperPrivate::holdsAlarm(MappingHelper::subTree(data, propertiesPath())))
        return data;
    return MappingHelper::insertTree(data, messagePath(), messageMeta(), QStringLiteral("GroupDeviceData"));
}

QVariantMap AlarmMapper::mapValue(QVariantMap data)
{
    const QVariantMap properties = MappingHelper::subTree(data, propertiesPath());
    // Returns before the remembered alarm is touched: a read lacking one of the properties neither
    // confirms nor forgets the previous alarm.
    if (!AlarmMapperPrivate::holdsAlarm(properties))
        return data;

    const QVariantMap alarm = AlarmMapperPrivate::alarmOf(properties);
    // The remembered alarm starts empty and alarmOf() never returns an empty map, so the first
    // read is always held back. Reads A, A, B, B insert nothing, A, nothing, B. All five fields
    // take part: a change in the message text alone starts the wait again.
    const bool confirmed = alarm == d->lastAlarm;
    // Must be stored before the early return, or a new alarm could never match on the next read.
    d->lastAlarm = alarm;
    if (!confirmed)
        return data;
    return MappingHelper::insertTree(data, messagePath(), alarm);
}

QVariantMap AlarmMapper::mapTransaction(QVariantMap data)
{
    const QVariantMap messageTransaction = MappingHelper::subTree(data, messageTransactionPath());
    // Any other state, or no transaction at all, causes no write, so a transaction already dealt
    // with is not sent to the device again.
    if (messageTransaction.value(kState).toString() != kPending)
        return data;

    // The write takes over id and state of the message transaction; a missing id becomes an
    // explicit null, so the key is there in any case.
    const QVariantMap acknowledge{
        {kId, messageTransaction.contains(kId) ? messageTransaction.value(kId) : QVariant::fromValue(nullptr)},
        {kState, messageTransaction.value(kState)},
        {kValue, 0}};
    return MappingHelper::insertTree(data, acknowledgePath(), acknowledge);
}

QVariantMap AlarmMapper::mapTransactionState(QVariantMap data)
{
    const QVariantMap acknowledge = MappingHelper::subTree(data, acknowledgePath());
    // Without a write on the action property there is no outcome to report, and the message
    // transaction stays as it is.
    if (acknowledge.isEmpty())
        return data;

    // Starts from the existing transaction so that its id and other fields survive; only the state
    // is replaced.
    QVariantMap messageTransaction = MappingHelper::subTree(data, messageTransactionPath());
    messageTransaction.insert(kState, acknowledge.value(kState).toString());
    return MappingHelper::insertTree(data, messageTransactionPath(), messageTransaction);
}
