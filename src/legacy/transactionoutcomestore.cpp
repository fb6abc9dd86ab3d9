#include "transactionoutcomestore.h"

#include "logger.h"
#include "retrypause.h"
#include "roomwait.h"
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

int positiveSetting(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}
} // namespace

TransactionOutcomeStore::TransactionOutcomeStore(StorageProvider *storage, QObject *parent)
    : QObject(parent)
    , m_store(qobject_cast<UnqliteStorage *>(storage))
    , m_retryTimer(new RoomWait(this))
    , m_dropNoteTimer(new QTimer(this))
{
    if (storage && !m_store)
        qCWarning(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("Store %1 is no key/value store: transaction outcomes are kept in memory only")
                   .arg(storage->name());
    // Soon after the disk has room again, or once the pause is over.
    connect(m_retryTimer, &RoomWait::due, this, &TransactionOutcomeStore::flush);
    m_dropNoteTimer->setSingleShot(true);
    connect(m_dropNoteTimer, &QTimer::timeout, this, &TransactionOutcomeStore::reportUnnamedDrops);
}

TransactionOutcomeStore::~TransactionOutcomeStore()
{
    reportUnnamedDrops();
    // A change not yet committed is not lost with the object: what was
    // handed over goes once more (writing a record again or removing it
    // again changes nothing), with what came since.
    if (!m_store)
        return;
    // Removals first, alone, where writes wait for room.
    if (m_roomShort) {
        takeAll(false);
        QList<UnqliteStorage::Change> removals = removalChanges(std::exchange(m_removals, {}));
        if (!removals.isEmpty())
            m_store->writeBatch(std::move(removals), nullptr, {}, {});
    }
    QList<UnqliteStorage::Change> changes = takeAll(false);
    if (!changes.isEmpty())
        m_store->writeBatch(std::move(changes), nullptr, {}, {});
}

qint64 TransactionOutcomeStore::byteBoundFor(qint64 mapBytes)
{
    if (mapBytes <= 0)
        return MaxBytes;
    return std::clamp((mapBytes - MapReserve) / MapShareDivisor, qint64(0), MaxBytes);
}

qint64 TransactionOutcomeStore::byteBound() const
{
    return byteBoundFor(m_store ? m_store->mapSize() : 0);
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
    readStored();
}

void TransactionOutcomeStore::readStored()
{
    if (!m_store) {
        restore({});
        return;
    }
    // The former key is the prefix of the records: one read sees both, as
    // they were at one moment.
    m_store->readPrefix(
        FormerKey, this,
        [this](const QVariant &records) {
            if (m_readFailures > 0)
                qCInfo(lcZvxLegacyCloudManager) << "The stored transaction outcomes are read after"
                                                << std::exchange(m_readFailures, 0) << "attempt(s) that could not open the store";
            restore(records.toList());
        },
        [this](const int &code) {
            // Records that were not read must not be overwritten by new
            // ones of the same numbers: those that come meanwhile wait in
            // memory, and the store is read again once it may have room.
            if (StorageProvider::mayHeal(code)) {
                ++m_readFailures;
                const auto retry = UnqliteStorage::fullRetryInterval();
                if (m_lines.admit("read full", lcZvxLegacyCloudManager()))
                    qCWarning(lcZvxLegacyCloudManager).noquote()
                        << QStringLiteral("Could not read the stored transaction outcomes: %1. %2 new outcome(s) "
                                          "wait in memory and are not sent before the stored ones; reading again in "
                                          "%3 ms")
                               .arg(StorageProvider::healingCause(code))
                               .arg(m_outcomes.size())
                               .arg(retry.count());
                RoomWait::after(this, int(retry.count()), [this] { readStored(); });
                return;
            }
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
            m_keyRemovals << key;
            continue;
        }
        if (!readOutcome(document.object(), &outcome)) {
            m_keyRemovals << key;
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
    // Every outcome of the former list is carried over, even where its
    // record (the key counts now) takes the queue past its bytes: the bounds
    // apply to what comes after, and come down again as outcomes leave.
    for (auto &[outcome, value] : added) {
        outcome.sequence = ++m_lastSequence;
        value = recordValue(outcome);
        outcome.storedBytes = recordKey(outcome.sequence).size() + value.size();
        restored.append(outcome);
    }
    qint64 restoredBytes = 0;
    for (const TransactionOutcome &outcome : std::as_const(restored))
        restoredBytes += outcome.storedBytes;
    m_countLimit = int(std::max<qsizetype>(MaxCount, restored.size()));
    m_byteLimit = restoredBytes;
    // Outcomes of before the restart go first; those that came meanwhile
    // follow, numbered after them.
    for (TransactionOutcome outcome : std::as_const(m_outcomes)) {
        outcome.sequence = ++m_lastSequence;
        QByteArray value = recordValue(outcome);
        outcome.storedBytes = recordKey(outcome.sequence).size() + value.size();
        restored.append(outcome);
        added.append({outcome, std::move(value)});
    }
    m_outcomes = std::move(restored);
    m_bytes = 0;
    for (const TransactionOutcome &outcome : std::as_const(m_outcomes))
        m_bytes += outcome.storedBytes;
    m_loaded = true;
    if (m_store) {
        for (const auto &[outcome, value] : std::as_const(added)) {
            m_unwritten.insert(outcome.sequence);
            put(outcome.sequence, value);
        }
        if (hasFormer)
            m_keyRemovals << FormerKey;
    }
    trim();
    if (!m_keyRemovals.isEmpty())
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
    if (m_loaded && m_store) {
        m_unwritten.insert(outcome.sequence);
        put(outcome.sequence, value);
    }
    trim();
}

void TransactionOutcomeStore::remove(quint64 sequence)
{
    const auto it = position(sequence);
    if (it == m_outcomes.end())
        return;
    m_bytes -= it->storedBytes;
    m_outcomes.erase(it);
    if (m_loaded)
        removeRecord(sequence);
    lowerLimits();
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
        put(sequence, value);
}

void TransactionOutcomeStore::lowerLimits()
{
    m_countLimit = int(std::max<qsizetype>(MaxCount, std::min<qsizetype>(m_countLimit, m_outcomes.size())));
    m_byteLimit = std::min(m_byteLimit, m_bytes);
}

void TransactionOutcomeStore::trim()
{
    const qint64 byteLimit = std::max(byteBound(), m_byteLimit);
    while (!m_outcomes.isEmpty() && (m_outcomes.size() > m_countLimit || m_bytes > byteLimit)) {
        const TransactionOutcome gone = m_outcomes.takeFirst();
        m_bytes -= gone.storedBytes;
        if (m_loaded)
            removeRecord(gone.sequence);
        dropped(gone);
    }
    lowerLimits();
}

void TransactionOutcomeStore::dropped(const TransactionOutcome &outcome)
{
    // The log keeps at most Logger::WarningBurst lines a window from one
    // place; the drops past that are counted here, as the log counts them.
    const QDateTime at = LogBurst::now();
    if (!m_dropWindowStart.isValid() || m_dropWindowStart > at
        || m_dropWindowStart.secsTo(at) >= Logger::WarningWindowSecs) {
        reportUnnamedDrops();
        m_dropWindowStart = at;
        m_dropsInWindow = 0;
    }
    if (++m_dropsInWindow > Logger::WarningBurst) {
        ++m_unnamedDrops;
        if (!m_dropNoteTimer->isActive())
            m_dropNoteTimer->start(int(std::clamp<qint64>(
                qint64(Logger::WarningWindowSecs) * 1000 - m_dropWindowStart.msecsTo(at), 0,
                qint64(Logger::WarningWindowSecs) * 1000)));
    }
    qCCritical(lcZvxLegacyCloudManager).noquote()
        << QStringLiteral("Transaction outcome queue is full (at most %1 outcomes, %2 bytes); dropped %3 of "
                          "transaction %4 for thing %5")
               .arg(MaxCount)
               .arg(byteBound())
               .arg(Logger::quoted(outcome.state), Logger::quoted(outcome.transactionId),
                    Logger::quoted(outcome.cloudId));
}

void TransactionOutcomeStore::reportUnnamedDrops()
{
    m_dropNoteTimer->stop();
    if (m_unnamedDrops == 0)
        return;
    qCCritical(lcZvxLegacyCloudManager).noquote()
        << QStringLiteral("Transaction outcomes dropped for the full queue: %1 more within %2 s than the log "
                          "names one by one")
               .arg(std::exchange(m_unnamedDrops, 0))
               .arg(Logger::WarningWindowSecs);
}

void TransactionOutcomeStore::put(quint64 sequence, const QByteArray &value)
{
    if (!m_store)
        return;
    m_puts.insert(sequence, value);
    scheduleFlush();
}

void TransactionOutcomeStore::removeRecord(quint64 sequence)
{
    if (!m_store)
        return;
    m_puts.remove(sequence);
    // Never written and not on its way: there is nothing to remove.
    if (m_unwritten.contains(sequence) && !m_sentPuts.contains(sequence)) {
        m_unwritten.remove(sequence);
        return;
    }
    m_removals.insert(sequence);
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

QList<UnqliteStorage::Change> TransactionOutcomeStore::takeAll(bool sentFailed)
{
    // What was handed over goes back in front: a later change of the same
    // record wins, and, once the write is known to have failed, a record
    // never written that is to be removed drops out on both sides.
    for (auto it = m_sentPuts.cbegin(); it != m_sentPuts.cend(); ++it) {
        if (m_puts.contains(it.key()))
            continue;
        if (m_removals.contains(it.key())) {
            if (sentFailed && m_unwritten.remove(it.key()))
                m_removals.remove(it.key());
            continue;
        }
        m_puts.insert(it.key(), it.value());
    }
    for (const quint64 sequence : std::as_const(m_sentRemovals)) {
        if (!m_puts.contains(sequence))
            m_removals.insert(sequence);
    }
    for (const QString &key : std::as_const(m_sentKeyRemovals)) {
        if (!m_keyRemovals.contains(key))
            m_keyRemovals << key;
    }
    m_sentPuts.clear();
    m_sentRemovals.clear();
    m_sentKeyRemovals.clear();
    m_batchSent = false;

    QList<UnqliteStorage::Change> changes;
    changes.reserve(m_keyRemovals.size() + m_removals.size() + m_puts.size());
    for (const QString &key : std::as_const(m_keyRemovals))
        changes << UnqliteStorage::Change{key, QByteArray(), true};
    changes << removalChanges(m_removals);
    QList<quint64> puts = m_puts.keys();
    std::sort(puts.begin(), puts.end());
    for (const quint64 sequence : std::as_const(puts))
        changes << UnqliteStorage::Change{recordKey(sequence), m_puts.value(sequence), false};
    return changes;
}

QList<UnqliteStorage::Change> TransactionOutcomeStore::removalChanges(const QSet<quint64> &removals) const
{
    QList<quint64> sequences(removals.cbegin(), removals.cend());
    std::sort(sequences.begin(), sequences.end());
    QList<UnqliteStorage::Change> changes;
    changes.reserve(sequences.size());
    for (const quint64 sequence : std::as_const(sequences))
        changes << UnqliteStorage::Change{recordKey(sequence), QByteArray(), true};
    return changes;
}

void TransactionOutcomeStore::flush()
{
    m_flushQueued = false;
    if (!m_store) {
        const bool waited = removalPending();
        m_puts.clear();
        m_removals.clear();
        m_keyRemovals.clear();
        m_unwritten.clear();
        m_sentPuts.clear();
        m_sentRemovals.clear();
        m_sentKeyRemovals.clear();
        m_batchSent = false;
        if (waited)
            Q_EMIT settled();
        return;
    }
    // One transaction at a time, so that one that fails can go again before
    // anything that came after it; after a failure the pause runs out first,
    // except for removals that go alone past writes that wait for room.
    if (m_batchSent)
        return;
    if (m_puts.isEmpty() && m_removals.isEmpty() && m_keyRemovals.isEmpty())
        return;
    const bool removalsAlone = m_roomShort && !m_removals.isEmpty();
    if (m_retryTimer->isActive() && (!removalsAlone || m_removalsHeld))
        return;
    if (removalsAlone) {
        m_sentRemovals = std::exchange(m_removals, {});
        send(removalChanges(m_sentRemovals));
        return;
    }
    QList<UnqliteStorage::Change> changes = takeAll(false);
    m_sentPuts = std::exchange(m_puts, {});
    m_sentRemovals = std::exchange(m_removals, {});
    m_sentKeyRemovals = std::exchange(m_keyRemovals, {});
    send(std::move(changes));
}

void TransactionOutcomeStore::send(QList<UnqliteStorage::Change> changes)
{
    m_batchSent = true;
    m_store->writeBatch(
        std::move(changes), this, [this](const QVariant &) { batchAnswered(0); },
        [this](const int &code) { batchAnswered(code); });
}

void TransactionOutcomeStore::batchAnswered(int code)
{
    const bool removalsOnly = m_sentPuts.isEmpty() && m_sentKeyRemovals.isEmpty();
    const bool heldRemovals = !m_sentRemovals.isEmpty();
    if (code == 0) {
        for (auto it = m_sentPuts.cbegin(); it != m_sentPuts.cend(); ++it)
            m_unwritten.remove(it.key());
        m_sentPuts.clear();
        m_sentRemovals.clear();
        m_sentKeyRemovals.clear();
        m_batchSent = false;
        m_removalsHeld = false;
        // Removals alone say nothing of the writes that wait for room.
        if (!removalsOnly || !m_roomShort) {
            m_roomShort = false;
            if (m_failures > 0)
                qCInfo(lcZvxLegacyCloudManager) << "The transaction outcomes are stored again after"
                                                << std::exchange(m_failures, 0) << "failed attempt(s)";
        }
        if (!m_puts.isEmpty() || !m_removals.isEmpty() || !m_keyRemovals.isEmpty())
            scheduleFlush();
        if (!removalPending())
            Q_EMIT settled();
        return;
    }
    if (!StorageProvider::mayHeal(code)) {
        // Asked again, the store would refuse the writes alike: the
        // outcomes stay in memory until delivered. Removals that went with
        // them go again, first and alone, where they free what the store
        // lacks (its map full); alone and refused, they are given up too,
        // and a record not removed is delivered once more after a start.
        const qsizetype puts = m_sentPuts.size();
        m_sentPuts.clear();
        qsizetype removals = 0;
        if (removalsOnly) {
            removals = m_sentRemovals.size() + m_sentKeyRemovals.size();
            m_sentRemovals.clear();
            m_sentKeyRemovals.clear();
        }
        takeAll(true);
        m_removalsHeld = false;
        if (!removalsOnly && StorageProvider::wantsRoom(code))
            m_roomShort = true;
        m_givenUp += puts + removals;
        if (m_lines.admit("store refusal", lcZvxLegacyCloudManager()))
            qCCritical(lcZvxLegacyCloudManager).noquote()
                << QStringLiteral("Could not store the transaction outcomes: %1, which waiting does not mend. %2 "
                                  "outcome(s) are kept in memory only until the next start and %3 removal(s) are "
                                  "not made; %4 change(s) given up so far")
                       .arg(StorageProvider::healingCause(code))
                       .arg(puts)
                       .arg(removals)
                       .arg(m_givenUp);
        if (!m_puts.isEmpty() || !m_removals.isEmpty() || !m_keyRemovals.isEmpty())
            scheduleFlush();
        if (!removalPending())
            Q_EMIT settled();
        return;
    }
    takeAll(true); // back in front of what came since
    // Writes that found no room: the removals that went with them go again
    // at once, alone.
    const bool removalsGoAlone = StorageProvider::wantsRoom(code) && !removalsOnly;
    if (removalsGoAlone)
        m_roomShort = true;
    m_removalsHeld = heldRemovals && !removalsGoAlone;
    const bool alone = m_roomShort && !m_removalsHeld;
    const qint64 first = positiveSetting("ZVX_OUTCOME_STORE_RETRY", RetryMs);
    const qint64 cap = std::max<qint64>(first, positiveSetting("ZVX_OUTCOME_STORE_RETRY_MAX", RetryMaxMs));
    const int delay = int(doublingRetryPauseMs(first, cap, ++m_failures));
    if (m_lines.admit("store failure", lcZvxLegacyCloudManager()))
        qCCritical(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("Could not store the transaction outcomes (%1): %2 outcome(s) wait on the store, %3 "
                              "to be written and %4 to be removed%5; trying again in %6 ms")
                   .arg(StorageProvider::healingCause(code))
                   .arg(m_puts.size() + m_removals.size())
                   .arg(m_puts.size())
                   .arg(m_removals.size())
                   .arg(m_removals.isEmpty() ? QString()
                        : alone              ? QStringLiteral(" (the removals go alone at once)")
                                             : QStringLiteral(" (deliveries wait for the removals)"))
                   .arg(delay);
    m_retryTimer->start(delay);
    if (alone && !m_removals.isEmpty())
        scheduleFlush();
    // A removal of a record that the failed transaction was to write first
    // went with it: nothing is left for the deliveries to wait for.
    if (!removalPending())
        Q_EMIT settled();
}
