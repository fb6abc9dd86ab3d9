#include "transactionoutcomestore.h"

#include "logger.h"
#include "storageprovider.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <utility>

Q_DECLARE_LOGGING_CATEGORY(lcZvxLegacyCloudManager)

const QString TransactionOutcomeStore::FormerKey = QStringLiteral("transactionOutcomes");
const QString TransactionOutcomeStore::RecordPrefix = QStringLiteral("transactionOutcomes/");

namespace {
// False (logged) when the stored outcome lacks what its delivery needs.
bool readOutcome(const QJsonObject &object, TransactionOutcome *outcome)
{
    outcome->cloudId = object.value(QStringLiteral("cloudid")).toString();
    outcome->transactionId = object.value(QStringLiteral("transactionid")).toString();
    outcome->state = object.value(QStringLiteral("state")).toString();
    outcome->tsmod = object.value(QStringLiteral("tsmod")).toString();
    outcome->refusals = object.value(QStringLiteral("refusals")).toInt();
    if (!outcome->cloudId.isEmpty() && !outcome->state.isEmpty())
        return true;
    qCCritical(lcZvxLegacyCloudManager).noquote()
        << QStringLiteral("Stored outcome of transaction %1 names no thing or state; dropped")
               .arg(Logger::quoted(outcome->transactionId));
    return false;
}

UnqliteStorage::Change removal(const QString &key)
{
    return {key, QByteArray(), true};
}
} // namespace

TransactionOutcomeStore::TransactionOutcomeStore(StorageProvider *storage, QObject *parent)
    : QObject(parent)
    , m_store(qobject_cast<UnqliteStorage *>(storage))
    , m_settleTimer(new QTimer(this))
{
    if (storage && !m_store)
        qCWarning(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("Store %1 is no key/value store: transaction outcomes are kept in memory only")
                   .arg(storage->name());
    m_settleTimer->setSingleShot(true);
    m_settleTimer->setInterval(SettleTimeoutMs);
    connect(m_settleTimer, &QTimer::timeout, this, [this] {
        qCWarning(lcZvxLegacyCloudManager) << "The store did not confirm the removal of a delivered transaction outcome"
                                           << "within" << SettleTimeoutMs << "ms; deliveries go on";
        settle();
    });
}

TransactionOutcomeStore::~TransactionOutcomeStore()
{
    // A change not yet written is not lost with the object.
    if (m_store && !m_pending.isEmpty())
        m_store->writeBatch(std::exchange(m_pending, {}), nullptr, {}, {});
}

QString TransactionOutcomeStore::recordKey(quint64 sequence)
{
    return RecordPrefix + QStringLiteral("%1").arg(sequence, 16, 16, QLatin1Char('0'));
}

QByteArray TransactionOutcomeStore::recordValue(const TransactionOutcome &outcome)
{
    const QJsonObject object{{QStringLiteral("cloudid"), outcome.cloudId},
                             {QStringLiteral("transactionid"), outcome.transactionId},
                             {QStringLiteral("state"), outcome.state},
                             {QStringLiteral("tsmod"), outcome.tsmod},
                             {QStringLiteral("refusals"), outcome.refusals}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void TransactionOutcomeStore::load()
{
    if (m_loaded || m_loading)
        return;
    if (!m_store) {
        restore({});
        return;
    }
    m_loading = true;
    // The former key is the prefix of the records: one read sees both, as
    // they were at one moment.
    m_store->readPrefix(
        FormerKey, this, [this](const QVariant &records) { restore(records.toList()); },
        [this](const int &code) {
            // Records that were not read must not be overwritten by new
            // ones of the same numbers.
            qCCritical(lcZvxLegacyCloudManager).noquote()
                << QStringLiteral("Could not read the stored transaction outcomes (store error %1); outcomes are "
                                  "kept in memory only until the next start")
                       .arg(code);
            m_store = nullptr;
            restore({});
        });
}

void TransactionOutcomeStore::restore(const QVariantList &records)
{
    m_loading = false;
    m_lastSequence = 0;
    QList<TransactionOutcome> restored;
    QByteArray former;
    bool hasFormer = false;
    for (const QVariant &entry : records) {
        const QVariantList record = entry.toList();
        const QString key = record.value(0).toString();
        const QByteArray value = record.value(1).toByteArray();
        if (key == FormerKey) {
            former = value;
            hasFormer = true;
            continue;
        }
        if (!key.startsWith(RecordPrefix))
            continue;
        bool numbered = false;
        const quint64 sequence = QStringView(key).mid(RecordPrefix.size()).toULongLong(&numbered, 16);
        const QJsonDocument document = QJsonDocument::fromJson(value);
        TransactionOutcome outcome;
        if (!numbered || !document.isObject()) {
            qCCritical(lcZvxLegacyCloudManager).noquote()
                << QStringLiteral("Stored transaction outcome %1 is unreadable; dropped").arg(Logger::quoted(key));
            m_pending << removal(key);
            continue;
        }
        if (!readOutcome(document.object(), &outcome)) {
            m_pending << removal(key);
            continue;
        }
        outcome.sequence = sequence;
        outcome.storedBytes = key.size() + value.size();
        m_lastSequence = std::max(m_lastSequence, sequence);
        restored.append(outcome);
    }
    // The former list becomes records and its key goes in the same
    // transaction: a crash before the commit leaves the list, one after it
    // the records, never both or neither.
    QList<std::pair<TransactionOutcome, QByteArray>> added;
    if (hasFormer) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(former, &error);
        if (error.error != QJsonParseError::NoError || !document.isArray()) {
            qCCritical(lcZvxLegacyCloudManager) << "Stored transaction outcomes are unreadable; they are dropped:"
                                                << error.errorString();
        } else {
            const QJsonArray list = document.array();
            for (const QJsonValue &entry : list) {
                TransactionOutcome outcome;
                if (readOutcome(entry.toObject(), &outcome))
                    added.append({outcome, QByteArray()});
            }
            qCInfo(lcZvxLegacyCloudManager) << "Carrying" << added.size()
                                            << "stored transaction outcome(s) over into records of their own";
        }
    }
    // Outcomes of before the restart go first; those that came meanwhile
    // follow, numbered after them.
    for (const TransactionOutcome &outcome : std::as_const(m_outcomes))
        added.append({outcome, QByteArray()});
    for (auto &[outcome, value] : added) {
        outcome.sequence = ++m_lastSequence;
        value = recordValue(outcome);
        outcome.storedBytes = recordKey(outcome.sequence).size() + value.size();
        restored.append(outcome);
    }
    m_outcomes = std::move(restored);
    m_bytes = 0;
    for (const TransactionOutcome &outcome : std::as_const(m_outcomes))
        m_bytes += outcome.storedBytes;
    m_loaded = true;
    for (const auto &[outcome, value] : std::as_const(added))
        put(outcome, value);
    if (hasFormer && m_store)
        m_pending << removal(FormerKey);
    trim();
    if (!m_pending.isEmpty())
        scheduleFlush();
    Q_EMIT loaded();
}

QList<TransactionOutcome>::iterator TransactionOutcomeStore::position(quint64 sequence)
{
    // The queue is in the order of its sequences.
    const auto it = std::lower_bound(
        m_outcomes.begin(), m_outcomes.end(), sequence,
        [](const TransactionOutcome &outcome, quint64 wanted) { return outcome.sequence < wanted; });
    return it != m_outcomes.end() && it->sequence == sequence ? it : m_outcomes.end();
}

TransactionOutcome *TransactionOutcomeStore::find(quint64 sequence)
{
    const auto it = position(sequence);
    return it == m_outcomes.end() ? nullptr : &*it;
}

void TransactionOutcomeStore::append(TransactionOutcome outcome)
{
    outcome.sequence = ++m_lastSequence;
    const QByteArray value = recordValue(outcome);
    outcome.storedBytes = recordKey(outcome.sequence).size() + value.size();
    m_bytes += outcome.storedBytes;
    m_outcomes.append(outcome);
    // Until the stored ones are read, the numbers are not final: load()
    // writes these.
    if (m_loaded)
        put(outcome, value);
    trim();
}

void TransactionOutcomeStore::remove(quint64 sequence)
{
    const auto it = position(sequence);
    if (it == m_outcomes.end())
        return;
    m_bytes -= it->storedBytes;
    m_outcomes.erase(it);
    if (m_loaded && m_store) {
        m_pending << removal(recordKey(sequence));
        m_removalQueued = true;
        scheduleFlush();
    }
}

void TransactionOutcomeStore::rewrite(quint64 sequence)
{
    TransactionOutcome *outcome = find(sequence);
    if (!outcome)
        return;
    const QByteArray value = recordValue(*outcome);
    const qint64 bytes = recordKey(sequence).size() + value.size();
    m_bytes += bytes - outcome->storedBytes;
    outcome->storedBytes = bytes;
    if (m_loaded)
        put(*outcome, value);
}

void TransactionOutcomeStore::trim()
{
    while (!m_outcomes.isEmpty() && (m_outcomes.size() > MaxCount || m_bytes > MaxBytes)) {
        const TransactionOutcome dropped = m_outcomes.takeFirst();
        m_bytes -= dropped.storedBytes;
        if (m_loaded && m_store) {
            m_pending << removal(recordKey(dropped.sequence));
            m_removalQueued = true;
            scheduleFlush();
        }
        qCCritical(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("Transaction outcome queue is full (at most %1 outcomes, %2 bytes); dropped %3 of "
                              "transaction %4 for thing %5")
                   .arg(MaxCount)
                   .arg(MaxBytes)
                   .arg(Logger::quoted(dropped.state), Logger::quoted(dropped.transactionId),
                        Logger::quoted(dropped.cloudId));
    }
}

void TransactionOutcomeStore::put(const TransactionOutcome &outcome, const QByteArray &value)
{
    if (!m_store)
        return;
    m_pending << UnqliteStorage::Change{recordKey(outcome.sequence), value, false};
    scheduleFlush();
}

void TransactionOutcomeStore::scheduleFlush()
{
    // A burst of changes (a full queue giving way, a restart) goes as one
    // transaction once control returns to the event loop.
    if (m_flushQueued)
        return;
    m_flushQueued = true;
    QMetaObject::invokeMethod(this, &TransactionOutcomeStore::flush, Qt::QueuedConnection);
}

void TransactionOutcomeStore::flush()
{
    m_flushQueued = false;
    const bool removal = std::exchange(m_removalQueued, false);
    if (m_pending.isEmpty() || !m_store) {
        m_pending.clear();
        if (removal && m_unsettledBatch == 0)
            Q_EMIT settled();
        return;
    }
    const quint64 batch = ++m_lastBatch;
    if (removal) {
        m_unsettledBatch = batch;
        m_settleTimer->start();
    }
    m_store->writeBatch(
        std::exchange(m_pending, {}), this, [this, batch](const QVariant &) { batchAnswered(batch, 0); },
        [this, batch](const int &code) { batchAnswered(batch, code); });
}

void TransactionOutcomeStore::batchAnswered(quint64 batch, int code)
{
    if (code != 0)
        qCCritical(lcZvxLegacyCloudManager) << "Could not store the transaction outcomes, store error" << code;
    // The store answers in order: this one settles every batch before it.
    if (m_unsettledBatch != 0 && batch >= m_unsettledBatch)
        settle();
}

void TransactionOutcomeStore::settle()
{
    m_unsettledBatch = 0;
    m_settleTimer->stop();
    Q_EMIT settled();
}
