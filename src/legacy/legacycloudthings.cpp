// What the cloud tells the connector about its things, and the configuration
// it keeps for them: deletions and state changes of the organisation's
// things, the organisation's thing states, the meta mutation of a registered
// thing and the configuration of an unregistered device.
//
// An answer counts only when it carries what was asked for: a GraphQL answer
// with "errors", or whose result is null, is a failure and is logged as one;
// it never turns into an empty configuration or an empty state list.
#include "legacycloudmanager.h"
#include "legacycloudmanager_p.h"
#include "logger.h"

#include "mappinghelper.h"
#include "jsontext.h"
#include "monitoring.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPair>

// The category is defined in legacycloudmanager.cpp, so one filter rule governs the messages of
// both.
Q_DECLARE_LOGGING_CATEGORY(lcZvxLegacyCloudManager)

namespace {

// The field after the brace, onDeleteThing, is also the key under "data" where the handler looks
// for the result. The same holds for the other texts here: renaming a field or a $variable means
// changing the code that reads or fills it.
const QString kDeleteThing = QStringLiteral("subscription deleteThing($xlcorg: ID!) {  onDeleteThing(rorg: $xlcorg) { id } }");
const QString kUpdateThing =
    QStringLiteral("subscription updateThing($xlcorg: ID!) {  onUpdateThing(rorg: $xlcorg) { id , state } }");
// Both the parameter and the result of meta are JSON carried as text, so the caller packs the map
// with compact() and unpacks the answer with parseConfiguration().
const QString kMeta =
    QStringLiteral("mutation meta($cloudid : ID! $meta : AWSJSON!) { meta(input: {id: $cloudid, params : $meta }) }");
const QString kOrgThings = QStringLiteral("query OrgThingsQuery { getRootOrg { things { id state } } }");
const QString kThingConfig = QStringLiteral(
    "query getThingConfig ($model: String! $sn: String! $params : AWSJSON!) { getThingConfig(input: {model : $model, "
    "sn : $sn, params: $params}) { model, sn, configs } }");
// The answered object is handed whole to DeviceDataModSet, so a ts_ field left out of this
// selection could not reach it.
const QString kRegister = QStringLiteral(
    "mutation register($serialnum: String! $ref : String! $ref_name: String!) { registerThing(input: {model: $ref, "
    "sn : $serialnum, name: $ref_name}) { id rorg org model sn name category state image ts_last_seen "
    "ts_settings_mod ts_messages_mod ts_info_mod ts_properties_mod ts_maintenance_mod ts_dashboard_mod } }");
const QString kIntervalPath = QStringLiteral("deviceData.children.properties.children.%1.config");

QString compact(const QVariantMap &map)
{
    return QString::fromUtf8(JsonText::compact(map));
}

// A missing key, a null or a value that is no object gives an empty map. Calls can therefore be
// nested without checks in between; a gap at any level shows up only as a missing value at the
// end.
QVariantMap member(const QVariantMap &map, const QString &key)
{
    return map.value(key).toMap();
}

// The configuration held as AWSJSON text; false when the text is missing or
// not a JSON object.
bool parseConfiguration(const QVariant &text, QVariantMap *config)
{
    // On every failure *config is left as it was. "{}" is accepted and gives an empty map, while
    // "[1]" is refused because it is no object.
    if (text.isNull() || !text.isValid())
        return false;
    QJsonParseError error{};
    // Only text is understood: an object nested directly in the answer has no string form, gives
    // an empty text and fails to parse.
    const QJsonDocument document = QJsonDocument::fromJson(text.toString().toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *config = document.object().toVariantMap();
    return true;
}

// A failed answer: reported to monitoring and logged as critical, with what
// it concerns (the serial or the thing id), quoted: either may come from a
// device or the cloud.
void reportInvalidAnswer(const QString &report, const QString &logFormat, int code, const QVariantMap &response,
                         const QPair<QString, QString> &about)
{
    Monitoring::report(report, {2, {{QStringLiteral("response.code"), code},
                                    {QStringLiteral("response.data"), compact(response)},
                                    {about.first, about.second}}});
    // The code goes in first, then data and subject in a single arg() call, so a "%3" within the
    // response data is not replaced. The formats passed in must therefore number code, data and
    // subject as %1, %2 and %3.
    qCCritical(lcZvxLegacyCloudManager).noquote() << logFormat.arg(code).arg(compact(response), Logger::quoted(about.second));
}

// For PCB_SN this reads "interval" below deviceData.children.properties.children.PCB_SN.config. A
// missing interval comes back as an invalid QVariant, which intervalsConsistent() takes as not
// given.
QVariant intervalOf(const QVariantMap &config, const QString &key)
{
    return MappingHelper::subTree(config, kIntervalPath.arg(key)).value(QStringLiteral("interval"));
}

} // namespace

bool LegacyCloudManagerPrivate::intervalsConsistent(const QVariantMap &config)
{
    // A configuration that sets only one of the two intervals has nothing to
    // contradict; only two given values must agree.
    const QVariant pcb = intervalOf(config, QStringLiteral("PCB_SN"));
    const QVariant dev = intervalOf(config, QStringLiteral("DEV_SN"));
    if (!pcb.isValid() || !dev.isValid())
        return true;
    // Intervals of 60 and 60 pass, 60 and 30 do not; 60 with the other one absent has already
    // passed above.
    return pcb == dev;
}

bool LegacyCloudManagerPrivate::hasGraphQlErrors(const QVariantMap &response)
{
    const QVariant errors = response.value(QStringLiteral("errors"));
    // A JSON null arrives as a valid but null QVariant, so "errors": null counts as no error. An
    // empty list is not null and does count as one.
    return errors.isValid() && !errors.isNull();
}

// connectedOrg is read at the time of the call, so it must be set before; a later change takes
// effect only through another call, which the manager makes on connectedOrgChanged.
void LegacyCloudManagerPrivate::subscribeOrganisation()
{
    const QVariantMap variables{{QStringLiteral("xlcorg"), connectedOrg}};
    subscribe({kDeleteThing, variables}, [this](const QVariantMap &payload) {
        const QString id = member(member(payload, QStringLiteral("data")), QStringLiteral("onDeleteThing"))
                               .value(QStringLiteral("id"))
                               .toString();
        // Without an id there is no thing to delete, so the message is logged and deleteDevice is
        // not emitted.
        if (id.isEmpty()) {
            qCWarning(lcZvxLegacyCloudManager).noquote()
                << QStringLiteral("onDeleteThing subscription failed due to missing ID:") << compact(payload);
            return;
        }
        Q_EMIT lq->deleteDevice(id);
    });
    subscribe({kUpdateThing, variables}, [this](const QVariantMap &payload) {
        const QVariantMap thing = member(member(payload, QStringLiteral("data")), QStringLiteral("onUpdateThing"));
        // Lowered in the same way as in requestCurrentThingStatesForROrg(), so "ACTIVE" becomes
        // "active" whether it comes from the first list or from a later update.
        const QString state = thing.value(QStringLiteral("state")).toString().toLower();
        const QString id = thing.value(QStringLiteral("id")).toString();
        if (!id.isEmpty() && !state.isEmpty())
            Q_EMIT lq->thingStateUpdated(id, state);
    });
}

// The uuid is not sent to the cloud. It is kept in the callback and returned with registered(),
// which lets the receiver match the new cloud id to its device.
void LegacyCloudManager::registerThing(const QString &uuid, const QString &serialnum, const QString &ref,
                                       const QString &refName)
{
    const QVariantMap variables{{QStringLiteral("serialnum"), serialnum},
                                {QStringLiteral("ref"), ref},
                                {QStringLiteral("ref_name"), refName}};
    d()->query(
        {kRegister, variables},
        [this, uuid, serialnum](int code, const QVariantMap &response) {
            const QVariantMap thing = member(member(response, QStringLiteral("data")), QStringLiteral("registerThing"));
            // With a code other than 200 the id is left empty on purpose, so that a single test
            // below covers a failed request and an answer without an id.
            const QString id = code == 200 ? thing.value(QStringLiteral("id")).toString() : QString();
            // A GraphQL answer may carry data and errors together; an id that comes with errors is
            // not accepted either.
            if (id.isEmpty() || LegacyCloudManagerPrivate::hasGraphQlErrors(response)) {
                reportInvalidAnswer(QStringLiteral("thing.register response is invalid."),
                                    QStringLiteral("thing.register response is invalid status [code=%1,data=%2,serial=%3]"),
                                    code, response, {QStringLiteral("serial"), serialnum});
                return;
            }
            Q_EMIT registered(uuid, id, DeviceDataModSet(thing));
        },
        true);
}

void LegacyCloudManager::onMetaChanged(QString cloudid, QVariantMap meta)
{
    const QVariantMap variables{{QStringLiteral("cloudid"), cloudid}, {QStringLiteral("meta"), compact(meta)}};
    d()->query(
        {kMeta, variables},
        [this, cloudid](int code, const QVariantMap &response) {
            QVariantMap config;
            // The order matters: the text is parsed only once code and errors have been checked,
            // so config is filled only from an answer that counts.
            const bool answered = code == 200 && !LegacyCloudManagerPrivate::hasGraphQlErrors(response)
                && parseConfiguration(member(response, QStringLiteral("data")).value(QStringLiteral("meta")), &config);
            if (!answered) {
                reportInvalidAnswer(QStringLiteral("thing.meta response is invalid."),
                                    QStringLiteral("thing.meta response is invalid. [code=%1,data=%2,thingid=%3]"),
                                    code, response, {QStringLiteral("thingId"), cloudid});
                return;
            }
            // Contradicting intervals discard the whole configuration, not just the two values:
            // configChanged is not emitted.
            if (!LegacyCloudManagerPrivate::intervalsConsistent(config)) {
                const QString text = QStringLiteral("failed sanity check. PCB_SN and DEV_SN have different interval values!");
                Monitoring::report(text, {2, {{QStringLiteral("config"), compact(config)},
                                              {QStringLiteral("thingId"), cloudid}}});
                qCCritical(lcZvxLegacyCloudManager).noquote() << text;
                return;
            }
            Q_EMIT configChanged(cloudid, config);
        },
        true);
}

void LegacyCloudManager::requestCurrentThingStatesForROrg()
{
    d()->query(
        {kOrgThings, {}},
        [this](int code, const QVariantMap &response) {
            // Both values stay QVariants instead of going through member(), because the check
            // below needs their types. Converted, a null organisation or list would look like an
            // empty one, whereas "things": [] is a real answer and leads to an empty state map
            // being emitted.
            const QVariant org = member(response, QStringLiteral("data")).value(QStringLiteral("getRootOrg"));
            const QVariant list = org.toMap().value(QStringLiteral("things"));
            // Without the organisation and its list of things the states are
            // unknown, not empty: the map keeps what it has.
            if (code != 200 || LegacyCloudManagerPrivate::hasGraphQlErrors(response)
                || org.typeId() != QMetaType::QVariantMap || list.typeId() != QMetaType::QVariantList) {
                qCDebug(lcZvxLegacyCloudManager)
                    << "Failed to fetch initial thing states for root org. Status:" << code << "Data:" << response;
                return;
            }
            QMap<QString, QString> states;
            const QVariantList things = list.toList();
            for (const QVariant &entry : things) {
                const QVariantMap thing = entry.toMap();
                const QString id = thing.value(QStringLiteral("id")).toString();
                const QString state = thing.value(QStringLiteral("state")).toString().toLower();
                // An entry lacking its id or state is skipped without discarding the others.
                // Should an id occur twice, the later state wins.
                if (!id.isEmpty() && !state.isEmpty())
                    states.insert(id, state);
            }
            Q_EMIT initialThingStateListReceived(states);
        },
        true);
}

// The answer passes five checks in turn: errors, readable configuration, matching intervals, model
// and serial. Each failure is logged and ends the request without a signal. The callback keeps its
// own copies of serial and reference, so with several requests under way each answer is compared
// with what that request asked for.
void LegacyCloudManager::requestGenericConfig(QString serial, QString reference, QVariantMap meta)
{
    qCInfo(lcZvxLegacyCloudManager).noquote() << QStringLiteral("Request generic config for device sn: ") + Logger::quoted(serial);
    const QVariantMap variables{{QStringLiteral("model"), reference},
                                {QStringLiteral("sn"), serial},
                                {QStringLiteral("params"), compact(meta)}};
    d()->query(
        {kThingConfig, variables},
        [this, serial, reference](int code, const QVariantMap &response) {
            // Handled ahead of the general failure so that each error is logged with its path and
            // message. Those do not say which device was concerned, hence the extra line with
            // serial and ref.
            if (code == 200 && response.contains(QStringLiteral("errors"))) {
                logGraphQlErrors(response.value(QStringLiteral("errors")).toList());
                qCWarning(lcZvxLegacyCloudManager).noquote()
                    << QStringLiteral("Additional context: serial: %1; ref: %2")
                           .arg(Logger::quoted(serial), Logger::quoted(reference));
                return;
            }
            QVariantMap config;
            const bool answered = code == 200
                && parseConfiguration(member(member(response, QStringLiteral("data")), QStringLiteral("getThingConfig"))
                                          .value(QStringLiteral("configs")),
                                      &config);
            if (!answered) {
                reportInvalidAnswer(
                    QStringLiteral("Generic config request got response with invalid status."),
                    QStringLiteral("Generic config request got response with invalid status [code=%1,data=%2,serial=%3]"),
                    code, response, {QStringLiteral("serial"), serial});
                return;
            }
            if (!LegacyCloudManagerPrivate::intervalsConsistent(config)) {
                qCWarning(lcZvxLegacyCloudManager).noquote()
                    << QStringLiteral("Failed sanity check. PCB_SN and DEV_SN have different interval values!");
                return;
            }
            // The model is taken from inside the configuration text, not from the model field next
            // to it in the answer. If it is missing it reads as an empty string and fails the
            // comparison with any non-empty reference.
            const QString model = config.value(QStringLiteral("model")).toString();
            if (model != reference) {
                qCWarning(lcZvxLegacyCloudManager).noquote()
                    << QStringLiteral("failed ref check! Expected config for %1, received %2.")
                           .arg(Logger::quoted(reference), Logger::quoted(model));
                return;
            }
            const QString sn = config.value(QStringLiteral("sn")).toString();
            // Compared exactly, including case: a configuration that names "ab1" is not passed on
            // for a device with the serial "AB1".
            if (sn != serial) {
                qCWarning(lcZvxLegacyCloudManager).noquote()
                    << QStringLiteral("failed sn check! Expected config for %1, received %2.")
                           .arg(Logger::quoted(serial), Logger::quoted(sn));
                return;
            }
            // Serial and sn are equal by now, so the receiver gets the configuration under the
            // very serial it asked with.
            Q_EMIT genericConfigReceived(serial, config);
        },
        false);
}
