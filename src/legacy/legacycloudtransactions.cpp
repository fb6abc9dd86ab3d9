// Remote configuration requests from the cloud and the reports of their
// outcome.
#include "legacycloudmanager.h"
#include "legacycloudmanager_p.h"

#include "devicedatahelper.h"
#include "devicedatakeys.h"
#include "logger.h"
#include "mappinghelper.h"
#include "monitoring.h"
#include "retrypause.h"
#include "oauth2authentication.h"
#include "storageprovider.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcZvxLegacyCloudManager)

namespace {
// The variables are bound at subscribe time. The selection asks only for the status, the
// transaction and the values, not for the thing, so the receiver has to know from elsewhere which
// thing an event belongs to.
const QString kConfigurationChangeDocument = QStringLiteral(
    "subscription configurationChange($cloudid : ID!) { onConfigurationChange(thingId: $cloudid) { request_status "
    "transaction_id  request_values { name , value } } }");
const QString kTransactionUpdateDocument = QStringLiteral(
    "mutation transactionUpdate($tsmod: String! $transactionid : ID $cloudid : ID! $state : ConfigurationChangeStatus "
    "$request_values : [ValueInput!]!) { configurationChange(input: { ts_mod: $tsmod, transaction_id: $transactionid, "
    "thingId : $cloudid,  request_status: $state, request_values: $request_values } ) { ts_mod thingId transaction_id "
    "request_status request_values { name value } } } ");

// An outcome the cloud itself refuses this often is dropped. Failures of the
// way there (no answer, 5xx, ...) are no refusal and never count.
constexpr int kMaxOutcomeRefusals = 5;
constexpr int kDefaultOutcomeRetryMs = 60000;
constexpr int kDefaultOutcomeRetryMaxMs = 300000;

// Only a map, a hash or a list yields text; a bare scalar makes an empty document and so an empty
// string. The callers here pass maps.
QString compactJson(const QVariant &value)
{
    return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
}

// Subscribing and unsubscribing both build their query here, so document and variables are the
// same on both sides.
GraphQLQuery configurationChangeSubscription(const QString &cloudId)
{
    return {kConfigurationChangeDocument, {{QStringLiteral("cloudid"), cloudId}}};
}

// Unset, unparsable, zero and negative settings all give the fallback, so the result stays above
// zero as long as the fallback does.
int positiveSetting(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// The line feed keeps the two ids apart: without it "a" with "bc" and "ab" with "c" would share
// the key "abc", and one transaction would block the other in the queue.
QString transactionKey(const TransactionOutcome &outcome)
{
    return outcome.cloudId + QLatin1Char('\n') + outcome.transactionId;
}
} // namespace

// Turns the flat name/value list of a request into one nested map of pending changes. Entries that
// cannot be used are left out one by one, so a request with some good entries still goes through;
// an empty result means that none was usable.
QVariantMap LegacyCloudManager::transactionChildren(const QVariantList &requestValues, qint64 nowMs)
{
    QVariantMap accumulated;
    for (const QVariant &entry : requestValues) {
        const QVariantMap request = entry.toMap();
        QString name = request.value(QStringLiteral("name")).toString();
        // An entry without the key gets an invalid QVariant here, which the check further down
        // skips. That is why a key that is present must not stay invalid.
        QVariant value = request.contains(QStringLiteral("value")) ? request.value(QStringLiteral("value")) : QVariant();
        // JSON null is present: carried as a null value, not skipped.
        if (request.contains(QStringLiteral("value")) && !value.isValid())
            value = QVariant::fromValue(nullptr);
        // A confirmation is rewritten as a change of the "messages" property: a list with one
        // message that holds the confirmed id and the time as decimal text.
        if (name == QLatin1String("messages.confirm")) {
            name = QStringLiteral("messages");
            value = QVariantList{QVariantMap{
                {QStringLiteral("message"),
                 QVariantMap{{DeviceDataKeys::Id, value.toString()}, {QStringLiteral("tConf"), QString::number(nowMs)}}}}};
        }
        if (!value.isValid() || name.isEmpty())
            continue;
        const QVariantMap node{{DeviceDataKeys::Value, value}, {DeviceDataKeys::State, DeviceDataKeys::StatePending}};
        QString path = name;
        // Each dot steps down one level of children: "a.b" becomes "a.children.b" and, with the
        // suffix, "a.children.b.transaction". A name without a dot, such as "messages", gives
        // "messages.transaction".
        path.replace(QLatin1Char('.'), QStringLiteral(".children."));
        path += QStringLiteral(".transaction");
        const QVariantMap tree = MappingHelper::insertTree({}, path.split(QLatin1Char('.')), node);
        // Each name gets a tree of its own, built from an empty map; merging it in keeps the
        // entries handled before.
        accumulated = DeviceDataHelper::mergeMaps(accumulated, tree);
    }
    return accumulated;
}

void LegacyCloudManager::subscribeThingTransaction(QString cloudId)
{
    if (cloudId.isEmpty())
        return;
    // The handler takes the cloud id from the capture, because the payload does not name the
    // thing.
    d()->subscribe(configurationChangeSubscription(cloudId),
                   [this, cloudId](const QVariantMap &payload) { d()->handleConfigurationChange(cloudId, payload); });
}

void LegacyCloudManager::unsubscribeThingTransaction(QString cloudId)
{
    if (cloudId.isEmpty())
        return;
    qCInfo(lcZvxLegacyCloudManager).noquote() << "Stopping remote configuration requests of thing" << Logger::quoted(cloudId);
    d()->unsubscribe(configurationChangeSubscription(cloudId));
}

// Turns a subscription event into newTransaction(). Levels missing from the payload read as empty
// maps, so a malformed event fails the status test and is dropped without a log line, just like an
// event with another status.
void LegacyCloudManagerPrivate::handleConfigurationChange(const QString &cloudId, const QVariantMap &payload)
{
    const QVariantMap change = payload.value(QStringLiteral("data")).toMap().value(QStringLiteral("onConfigurationChange")).toMap();
    if (change.value(QStringLiteral("request_status")).toString() != QLatin1String("NEW_REQUEST"))
        return;
    const QVariantList values = change.value(QStringLiteral("request_values")).toList();
    if (values.isEmpty()) {
        qCWarning(lcZvxLegacyCloudManager) << "Received onConfigurationChange event, but no values for writing";
        return;
    }
    const QString transactionId = change.value(QStringLiteral("transaction_id")).toString();
    if (transactionId.isEmpty()) {
        qCWarning(lcZvxLegacyCloudManager) << "Received onConfigurationChange event, but transaction id is empty";
        return;
    }
    // The clock is read once, so all confirmations in one request carry the same time.
    const QVariantMap children =
        LegacyCloudManager::transactionChildren(values, QDateTime::currentDateTimeUtc().toMSecsSinceEpoch());
    if (children.isEmpty()) {
        qCWarning(lcZvxLegacyCloudManager).noquote()
            << "Received onConfigurationChange event, but no valid properties were found. These were requsted:"
            << compactJson(payload);
        return;
    }
    // The transaction id stands only at the root; the nodes below carry just their value and the
    // pending state.
    const QVariantMap root{
        {DeviceDataKeys::Children, children},
        {DeviceDataKeys::Transaction,
         QVariantMap{{DeviceDataKeys::Id, transactionId}, {DeviceDataKeys::State, DeviceDataKeys::StatePending}}}};
    Q_EMIT lq->newTransaction(cloudId, {{DeviceDataKeys::DeviceDataRoot, root}});
}

// Queues the outcome first and then tries to send it. It stays in the store until it is answered,
// so a call made offline or during another delivery loses nothing and needs no repeat by the
// caller.
void LegacyCloudManager::transactionUpdate(QString cloudId, QString transactionId, QString state)
{
    TransactionOutcome outcome;
    outcome.cloudId = cloudId;
    outcome.transactionId = transactionId;
    outcome.state = state;
    // The time of the outcome, not of its (perhaps much later) delivery.
    outcome.tsmod = QString::number(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch());
    d()->outcomeStore->append(outcome);
    d()->sendNextTransactionOutcome();
}

// Includes the outcome in flight, which leaves the store only after its answer.
int LegacyCloudManager::pendingTransactionUpdates() const
{
    return d()->outcomeStore->size();
}

// Sending is refused until the store is loaded, so outcomes added before that get their first
// attempt from here.
void LegacyCloudManagerPrivate::transactionOutcomesLoaded()
{
    if (const int waiting = outcomeStore->size(); waiting > 0)
        qCInfo(lcZvxLegacyCloudManager) << waiting << "transaction outcome(s) wait for the cloud";
    sendNextTransactionOutcome();
}

int LegacyCloudManagerPrivate::outcomeBackoffMs(int failures)
{
    // ZVX_TRANSACTION_UPDATE_RETRY (first wait) and ..._RETRY_MAX (cap), in ms.
    const qint64 first = positiveSetting("ZVX_TRANSACTION_UPDATE_RETRY", kDefaultOutcomeRetryMs);
    // A first wait longer than the cap lifts the cap: with the retry set to 400000 and no maximum
    // set, the cap is 400000 and not 300000.
    const qint64 cap = std::max<qint64>(first, positiveSetting("ZVX_TRANSACTION_UPDATE_RETRY_MAX", kDefaultOutcomeRetryMaxMs));
    return int(doublingRetryPauseMs(first, cap, failures));
}

// Decides who pays for a failure: true holds the whole queue, false counts as a refusal of this
// one outcome. A 200 with errors or without a record gives false, and so does a 403 when there is
// no auth object.
bool LegacyCloudManagerPrivate::isTransientFailure(int code) const
{
    // Not sent (realtime gate closed, no client), no answer, a time-out, a
    // redirect (a proxy or captive portal answered, not the cloud), the
    // cloud or a proxy failing, or a token on its way out: the outcome was
    // not judged at all. A 403 with a token that is not due for its refresh
    // is the cloud's refusal of this outcome.
    return code == 0 || (code >= 300 && code < 400) || code >= 500 || code == 401 || code == 408 || code == 429
        || (code == 403 && auth && auth->isRefreshDue());
}

// Sends at most one outcome, or arms the retry timer when none is due. The answer leads to
// transactionOutcomeAnswered(), which calls this again, so the queue drains step by step. The
// guards at the top let it be called at any time.
void LegacyCloudManagerPrivate::sendNextTransactionOutcome()
{
    // One at a time, so the cloud sees a transaction's outcomes in order.
    if (!outcomeStore->isLoaded() || transactionOutcomeInFlight || outcomeStore->size() == 0 || !realtimeConnected)
        return;
    // The removal of the outcome delivered last is committed first: after a
    // crash the cloud must not see it again behind a later one.
    if (outcomeStore->removalPending())
        return;
    // This hold stops the whole queue, unlike notBefore, which delays a single outcome.
    if (!transientOutcomeHold.hasExpired()) {
        retryTransactionOutcomes(transientOutcomeHold.remainingTime());
        return;
    }
    // The oldest outcome that is due and the first of its transaction in the
    // queue: a refused one waits without holding up other transactions.
    QSet<QString> seen;
    const TransactionOutcome *next = nullptr;
    qint64 soonest = -1;
    for (const TransactionOutcome &outcome : outcomeStore->outcomes()) {
        const QString key = transactionKey(outcome);
        if (seen.contains(key))
            continue;
        // Marked before the due test, so a waiting outcome also blocks the later ones of its
        // transaction. With A1 waiting, then A2 and B1, A2 is skipped and B1 is sent.
        seen.insert(key);
        if (outcome.notBefore.hasExpired()) {
            next = &outcome;
            break;
        }
        const qint64 remaining = outcome.notBefore.remainingTime();
        // Below zero means that no wait was seen yet; after waits of 40000 and 15000 the value is
        // 15000.
        soonest = soonest < 0 ? remaining : std::min(soonest, remaining);
    }
    if (!next) {
        retryTransactionOutcomes(soonest);
        return;
    }
    const TransactionOutcome &outcome = *next;
    // The mutation declares request_values as non-null, so a list with one blank entry goes along;
    // the outcome itself is in the state.
    const QVariantMap emptyValue{{QStringLiteral("name"), QString()},
                                 {QStringLiteral("value"), QString()},
                                 {QStringLiteral("tsmodvalue"), QString()}};
    const GraphQLQuery mutation{kTransactionUpdateDocument,
                                {{QStringLiteral("tsmod"), outcome.tsmod},
                                 {QStringLiteral("cloudid"), outcome.cloudId},
                                 {QStringLiteral("transactionid"), outcome.transactionId},
                                 {QStringLiteral("state"), outcome.state},
                                 {QStringLiteral("request_values"), QVariantList{emptyValue}}}};
    // Set before the query goes out: if the callback ran before query() returned, setting it
    // afterwards would undo the reset and block the queue.
    transactionOutcomeInFlight = true;
    // The callback keeps the number and not a pointer, since the store can change before the
    // answer comes.
    const quint64 sequence = outcome.sequence;
    query(
        mutation,
        [this, sequence](int code, const QVariantMap &response) { transactionOutcomeAnswered(sequence, code, response); },
        true);
}

// Settles the outcome in flight in one of three ways: delivered, held because the cloud did not
// judge it, or refused. Each path ends in sendNextTransactionOutcome(), which is why the flag has
// to be cleared first.
void LegacyCloudManagerPrivate::transactionOutcomeAnswered(quint64 sequence, int code, const QVariantMap &response)
{
    transactionOutcomeInFlight = false;
    TransactionOutcome *it = outcomeStore->find(sequence);
    // The outcome left the store while its answer was on the way; there is nothing to settle, and
    // the queue moves on.
    if (!it) {
        sendNextTransactionOutcome();
        return;
    }
    const QVariantMap result =
        response.value(QStringLiteral("data")).toMap().value(QStringLiteral("configurationChange")).toMap();
    const QVariantList errors = response.value(QStringLiteral("errors")).toList();
    // Only an answer that holds the changed record counts: "errors" or a null
    // result mean the cloud did not take the outcome.
    if (code == 200 && errors.isEmpty() && !result.isEmpty()) {
        qCInfo(lcZvxLegacyCloudManager).noquote()
            << "Transaction update complete for id: "
                   + Logger::quoted(result.value(QStringLiteral("transaction_id")).toString());
        transientOutcomeFailures = 0;
        // Copied because the pointer must not be used after the removal, while the signal still
        // needs the values.
        const TransactionOutcome delivered = *it;
        outcomeStore->remove(sequence);
        Q_EMIT lq->transactionUpdateDelivered(delivered.cloudId, delivered.transactionId, delivered.state);
        sendNextTransactionOutcome();
        return;
    }
    if (isTransientFailure(code)) {
        // The outcome stays first in line and everything waits: the cloud
        // did not judge it, and the next ones would fare no better.
        const int delay = outcomeBackoffMs(++transientOutcomeFailures);
        // Has to be set before the call below, which would otherwise send the same outcome again
        // at once.
        transientOutcomeHold = QDeadlineTimer(delay);
        qCInfo(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("Transaction update for id %1 did not reach the cloud (code %2); trying again in %3 ms")
                   .arg(Logger::quoted(it->transactionId))
                   .arg(code)
                   .arg(delay);
        sendNextTransactionOutcome();
        return;
    }
    // A refusal shows that the cloud was reached, so the run of transient failures is over and the
    // next one starts at the first wait again.
    transientOutcomeFailures = 0;
    Monitoring::report(QStringLiteral("Transaction update response is invalid"),
                       MonitoringReport(2, {{QStringLiteral("response.code"), code},
                                            {QStringLiteral("response.data"), compactJson(response)},
                                            {QStringLiteral("thingId"), it->cloudId}}));
    qCCritical(lcZvxLegacyCloudManager).noquote()
        << QStringLiteral("transaction update response is invalid status [code=%1,data=%2,thingid=%3]")
               .arg(code)
               .arg(compactJson(response), Logger::quoted(it->cloudId));
    if (!errors.isEmpty())
        lq->logGraphQlErrors(errors);
    // Counted before the comparison: refusals one to four lead to another try, the fifth drops the
    // outcome.
    if (++it->refusals >= kMaxOutcomeRefusals) {
        qCCritical(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("Transaction update %1 of transaction %2 for thing %3 was refused %4 times; dropped")
                   .arg(Logger::quoted(it->state), Logger::quoted(it->transactionId), Logger::quoted(it->cloudId))
                   .arg(it->refusals);
        // A dropped outcome emits no transactionUpdateDelivered(); the later ones of its
        // transaction can now move up.
        outcomeStore->remove(sequence);
    } else {
        it->notBefore = QDeadlineTimer(outcomeBackoffMs(it->refusals));
        // The count and the wait were changed in place through the pointer, so the store is told
        // which record is different.
        outcomeStore->rewrite(sequence);
    }
    sendNextTransactionOutcome();
}

void LegacyCloudManagerPrivate::retryTransactionOutcomes(qint64 delayMs)
{
    // One timer serves all waits. Starting it while it runs replaces the earlier delay, so the
    // latest call decides and wake-ups do not pile up.
    if (!transactionOutcomeRetry) {
        transactionOutcomeRetry = new QTimer(this);
        transactionOutcomeRetry->setSingleShot(true);
        connect(transactionOutcomeRetry, &QTimer::timeout, this, &LegacyCloudManagerPrivate::sendNextTransactionOutcome);
    }
    // The limit is the default maximum, even if the environment sets a higher one. A wait of
    // 600000 wakes after 300000, finds nothing due and arms the timer for the rest.
    transactionOutcomeRetry->start(int(std::clamp<qint64>(delayMs, 0, kDefaultOutcomeRetryMaxMs)));
}
