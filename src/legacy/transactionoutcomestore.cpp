#include "transactionoutcomestore.h"

#include "logger.h"
#include "retrypause.h"
#include "roomwait.h"
#include "storageprovider.h"

#include <QDataStream>
#include <QFile>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>

Q_DECLARE_LOGGING_CATEGORY(lcZvxLegacyCloudManager)

const QString TransactionOutcomeStore::FormerKey = QStringLiteral("transactionOutcomes");
const QString TransactionOutcomeStore::RecordPrefix = QStringLiteral("transactionOutcomes/");

namespace {
// "ZVTO": the kind of the file that keeps what a stop could not store.
constexpr quint32 kKeptKind = 0x5a56544f;
// What a kept change takes beside its value: its kind, its sequence and the
// length of its value.
constexpr qsizetype kKeptRecordOverhead = 16;
// A kept sequence above this is no queue's: the numbers taken after it
// would run out.
constexpr quint64 kMaxKeptSequence = std::numeric_limits<quint64>::max() / 2;

// False when the outcome lacks what its delivery needs.
bool parseOutcome(const QJsonObject &object, TransactionOutcome *outcome)
{
    outcome->cloudId = object.value(QStringLiteral("cloudid")).toString();
    outcome->transactionId = object.value(QStringLiteral("transactionid")).toString();
    outcome->state = object.value(QStringLiteral("state")).toString();
    outcome->tsmod = object.value(QStringLiteral("tsmod")).toString();
    outcome->refusals = object.value(QStringLiteral("refusals")).toInt();
    return !outcome->cloudId.isEmpty() && !outcome->state.isEmpty();
}

bool parseOutcome(const QByteArray &value, TransactionOutcome *outcome)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(value, &error);
    return error.error == QJsonParseError::NoError && document.isObject() && parseOutcome(document.object(), outcome);
}

// False (logged) when the stored outcome lacks what its delivery needs.
bool readOutcome(const QJsonObject &object, TransactionOutcome *outcome)
{
    if (parseOutcome(object, outcome))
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
    if (m_store)
        m_keptPath = keptPathOf(m_store->name());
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
    // A clean stop: what is not yet committed goes to the store once more,
    // and is waited for (what was handed over goes again: writing a record
    // again or removing it again changes nothing), with what the store
    // refused for good, as a last try. What it does not take then is kept in
    // the file beside it.
    if (m_store && m_loaded && m_numbered) {
        for (const TransactionOutcome &outcome : std::as_const(m_outcomes)) {
            if (m_unwritten.contains(outcome.sequence) && !m_puts.contains(outcome.sequence)
                && !m_sentPuts.contains(outcome.sequence))
                m_puts.insert(outcome.sequence, recordValue(outcome));
        }
        m_removals.unite(m_givenUpRemovals);
        // Removals first, alone, where writes wait for room.
        if (m_roomShort) {
            takeAll(false);
            QList<UnqliteStorage::Change> removals = removalChanges(m_removals);
            if (!removals.isEmpty() && m_store->writeBatchNow(std::move(removals)) == 0) {
                m_removals.clear();
                m_givenUpRemovals.clear();
            }
        }
        QList<UnqliteStorage::Change> changes = takeAll(false);
        if (!changes.isEmpty() && m_store->writeBatchNow(std::move(changes)) == 0) {
            for (auto it = m_puts.cbegin(); it != m_puts.cend(); ++it)
                m_unwritten.remove(it.key());
            m_puts.clear();
            m_removals.clear();
            m_givenUpRemovals.clear();
            m_keyRemovals.clear();
        }
    }
    keepUnstored();
}

QString TransactionOutcomeStore::keptPathOf(const QString &storeName)
{
    return StorageProvider::filesOf(Types::Unqlite, storeName).constFirst() + QStringLiteral("-unstored");
}

KeptFile::Bounds TransactionOutcomeStore::keptBounds()
{
    return {2 * MaxCount, MaxBytes + 2 * qsizetype(MaxCount) * kKeptRecordOverhead};
}

QByteArray TransactionOutcomeStore::keptRecord(const KeptChange &change)
{
    QByteArray record;
    QDataStream out(&record, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << quint8(change.kind) << change.sequence << change.value;
    return record;
}

bool TransactionOutcomeStore::keptChange(const QByteArray &record, KeptChange *change)
{
    QDataStream in(record);
    in.setVersion(QDataStream::Qt_6_4);
    quint8 kind = 0;
    in >> kind >> change->sequence >> change->value;
    if (in.status() != QDataStream::Ok || !in.atEnd() || kind > KeptChange::Removal)
        return false;
    change->kind = KeptChange::Kind(kind);
    if (change->kind == KeptChange::Removal)
        return change->value.isEmpty() && change->sequence > 0 && change->sequence <= kMaxKeptSequence;
    TransactionOutcome outcome;
    return (change->kind == KeptChange::Unnumbered || (change->sequence > 0 && change->sequence <= kMaxKeptSequence))
        && parseOutcome(change->value, &outcome);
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
    readKept();
    readStored();
}

void TransactionOutcomeStore::readKept()
{
    if (m_keptPath.isEmpty() || m_keptRead)
        return;
    m_keptRead = true;
    const QString what = QStringLiteral("transaction outcomes");
    const KeptFile::Read read = KeptFile::load(m_keptPath, kKeptKind, keptBounds(), lcZvxLegacyCloudManager(), what);
    m_keptFileStays = read.stays;
    QList<KeptChange> changes;
    for (const QByteArray &record : read.records) {
        KeptChange change;
        if (!keptChange(record, &change)) {
            m_keptFileStays =
                !KeptFile::setAside(m_keptPath, lcZvxLegacyCloudManager(), what, QStringLiteral("a change in it is damaged"));
            return;
        }
        changes.append(change);
    }
    if (changes.isEmpty())
        return;
    const qsizetype removals = std::count_if(changes.cbegin(), changes.cend(),
                                             [](const KeptChange &change) { return change.kind == KeptChange::Removal; });
    qCInfo(lcZvxLegacyCloudManager).noquote()
        << QStringLiteral("%1 transaction outcome(s) and %2 removal(s) of delivered ones that the last stop kept in %3 "
                          "go to the store once its outcomes are read, the outcomes behind them")
               .arg(changes.size() - removals)
               .arg(removals)
               .arg(m_keptPath);
    m_untaken = std::move(changes);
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
                                  "kept in memory until delivered, and through a clean stop")
                       .arg(code);
            m_store = nullptr;
            restore({});
        });
}

void TransactionOutcomeStore::restore(const QVariantList &records)
{
    m_loading = false;
    m_lastSequence = 0;
    // Without a store that was read (none, or one that could not be) the
    // file a stop left is not taken: it names records of the store.
    const bool takesKept = m_store != nullptr;
    QList<TransactionOutcome> restored;
    QHash<quint64, QByteArray> storedValues;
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
        if (takesKept && !m_untaken.isEmpty())
            storedValues.insert(sequence, value);
    }
    // No new outcome takes a number the file names while it may still be
    // read again: a removal it keeps never meets another outcome's record.
    if (takesKept) {
        for (const KeptChange &change : std::as_const(m_untaken)) {
            if (change.kind != KeptChange::Unnumbered)
                m_lastSequence = std::max(m_lastSequence, change.sequence);
        }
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
    QList<std::pair<TransactionOutcome, QByteArray>> keptNumbered;
    QList<TransactionOutcome> rewritten;
    QList<quint64> keptRemovals;
    if (takesKept && !m_untaken.isEmpty()) {
        takeKept(&restored, storedValues, &keptNumbered, &rewritten, &keptRemovals);
        // Unnumbered ones came before the store was read: behind the
        // stored ones, in their order, before those of this start.
        for (const KeptChange &change : std::as_const(m_untaken)) {
            if (change.kind != KeptChange::Unnumbered)
                continue;
            TransactionOutcome outcome;
            parseOutcome(change.value, &outcome);
            outcome.sequence = ++m_lastSequence;
            QByteArray value = recordValue(outcome);
            outcome.storedBytes = recordKey(outcome.sequence).size() + value.size();
            restored.append(outcome);
            // The file says its number before the store is asked (the
            // flush writes it first): a start killed once the store took
            // it finds it there, and does not store it again as a new one.
            m_keptWaiting.append({{KeptChange::Numbered, outcome.sequence, value}, outcome.sequence});
            added.append({outcome, std::move(value)});
        }
        m_untaken.clear();
        m_keptChanged = true;
    }
    m_numbered = takesKept;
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
        for (const auto &[outcome, value] : std::as_const(keptNumbered)) {
            m_unwritten.insert(outcome.sequence);
            put(outcome.sequence, value);
        }
        for (const TransactionOutcome &outcome : std::as_const(rewritten))
            put(outcome.sequence, recordValue(outcome));
        for (const quint64 sequence : std::as_const(keptRemovals))
            removeRecord(sequence);
        for (const auto &[outcome, value] : std::as_const(added)) {
            m_unwritten.insert(outcome.sequence);
            put(outcome.sequence, value);
        }
        if (hasFormer)
            m_keyRemovals << FormerKey;
    }
    trim();
    if (!m_keyRemovals.isEmpty() || m_keptChanged)
        scheduleFlush();
    Q_EMIT loaded();
}

void TransactionOutcomeStore::takeKept(QList<TransactionOutcome> *restored,
                                       const QHash<quint64, QByteArray> &storedValues,
                                       QList<std::pair<TransactionOutcome, QByteArray>> *numbered,
                                       QList<TransactionOutcome> *rewritten, QList<quint64> *removals)
{
    QSet<quint64> removed;
    for (const KeptChange &change : std::as_const(m_untaken)) {
        if (change.kind == KeptChange::Removal)
            removed.insert(change.sequence);
    }
    QHash<quint64, qsizetype> at;
    for (qsizetype i = 0; i < restored->size(); ++i)
        at.insert(restored->at(i).sequence, i);
    bool added = false;
    for (const KeptChange &change : std::as_const(m_untaken)) {
        if (change.kind == KeptChange::Unnumbered)
            continue;
        const bool stored = at.contains(change.sequence);
        if (change.kind == KeptChange::Removal) {
            // A removal the last transaction of the stop made needs no more.
            if (stored) {
                removals->append(change.sequence);
                m_keptWaiting.append({change, change.sequence});
            }
            continue;
        }
        // Delivered after all: its removal is kept too.
        if (removed.contains(change.sequence))
            continue;
        // Written by the last transaction of the stop: it is there.
        if (stored && storedValues.value(change.sequence) == change.value)
            continue;
        TransactionOutcome outcome;
        parseOutcome(change.value, &outcome);
        outcome.sequence = change.sequence;
        outcome.storedBytes = recordKey(outcome.sequence).size() + change.value.size();
        if (stored) {
            // Its refusals changed after it was written.
            (*restored)[at.value(change.sequence)] = outcome;
            rewritten->append(outcome);
        } else {
            restored->append(outcome);
            numbered->append({outcome, change.value});
            added = true;
        }
        m_keptWaiting.append({change, change.sequence});
    }
    if (!removed.isEmpty()) {
        restored->removeIf([&removed](const TransactionOutcome &outcome) { return removed.contains(outcome.sequence); });
    }
    // In the order they came: a record the stop did not write sorts among
    // those written after it.
    if (added) {
        std::stable_sort(restored->begin(), restored->end(),
                         [](const TransactionOutcome &a, const TransactionOutcome &b) { return a.sequence < b.sequence; });
    }
}

void TransactionOutcomeStore::keptSettled(quint64 sequence)
{
    if (m_keptWaiting.removeIf([sequence](const auto &entry) { return entry.second == sequence; }) > 0)
        m_keptChanged = true;
}

void TransactionOutcomeStore::settleKept()
{
    if (!m_keptChanged || m_keptFileStays)
        return;
    m_keptChanged = false;
    if (m_keptWaiting.isEmpty()) {
        if (KeptFile::remove(m_keptPath, lcZvxLegacyCloudManager()))
            qCInfo(lcZvxLegacyCloudManager).noquote()
                << QStringLiteral("What the last stop kept in %1 is in the store; the file is removed").arg(m_keptPath);
        return;
    }
    // What is in the store leaves the file: a start after a kill does not
    // take back an outcome delivered meanwhile. What waits stays in it
    // under the number it has now.
    QList<QByteArray> records;
    records.reserve(m_keptWaiting.size());
    for (const auto &entry : std::as_const(m_keptWaiting))
        records.append(keptRecord(entry.first));
    QString error;
    if (KeptFile::save(m_keptPath, kKeptKind, records, &error) != 0)
        qCWarning(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("Cannot write %1 anew with what the store now holds and the numbers the outcomes it "
                              "kept got (%2); it stays as it was, and a start killed before it goes may store those "
                              "without a number once more")
                   .arg(m_keptPath, error);
}

void TransactionOutcomeStore::keepUnstored()
{
    if (m_keptPath.isEmpty())
        return;
    // A stop before load() has not read the file an earlier stop kept:
    // what it holds goes into the one written now, not lost with it.
    readKept();
    // Oldest first; past the queue's own bounds the oldest give way.
    QList<KeptChange> outcomes;
    QList<KeptChange> removals;
    const auto take = [&outcomes, &removals](const KeptChange &change) {
        (change.kind == KeptChange::Removal ? removals : outcomes).append(change);
    };
    if (!m_numbered) {
        // The store was not read: what the file held stays as it was, and
        // every outcome waits, unnumbered, behind it.
        for (const KeptChange &change : std::as_const(m_untaken))
            take(change);
        for (const TransactionOutcome &outcome : std::as_const(m_outcomes))
            take({KeptChange::Unnumbered, 0, recordValue(outcome)});
    } else {
        QSet<quint64> removed = m_removals;
        removed.unite(m_sentRemovals).unite(m_givenUpRemovals);
        QList<quint64> sequences(removed.cbegin(), removed.cend());
        std::sort(sequences.begin(), sequences.end());
        for (const quint64 sequence : std::as_const(sequences))
            take({KeptChange::Removal, sequence, {}});
        for (const TransactionOutcome &outcome : std::as_const(m_outcomes)) {
            if (m_unwritten.contains(outcome.sequence) || m_puts.contains(outcome.sequence)
                || m_sentPuts.contains(outcome.sequence))
                take({KeptChange::Numbered, outcome.sequence, recordValue(outcome)});
        }
    }
    qsizetype lost = 0;
    qsizetype bytes = 0;
    for (const KeptChange &change : std::as_const(outcomes))
        bytes += change.value.size() + recordKey(change.sequence).size();
    while (!outcomes.isEmpty() && (outcomes.size() > MaxCount || bytes > MaxBytes)) {
        const KeptChange gone = outcomes.takeFirst();
        bytes -= gone.value.size() + recordKey(gone.sequence).size();
        ++lost;
    }
    const qsizetype unmade = std::max<qsizetype>(0, removals.size() - MaxCount);
    removals.remove(0, unmade);
    if (m_keptFileStays) {
        if (!outcomes.isEmpty() || !removals.isEmpty())
            qCCritical(lcZvxLegacyCloudManager).noquote()
                << QStringLiteral("%1 transaction outcome(s) that the store has not taken are lost at the stop, and "
                                  "%2 delivered one(s) whose records stay may be sent once more: %3 of an earlier stop "
                                  "stays in their way")
                       .arg(outcomes.size() + lost)
                       .arg(removals.size() + unmade)
                       .arg(m_keptPath);
        return;
    }
    if (outcomes.isEmpty() && removals.isEmpty() && m_keptWaiting.isEmpty() && !QFile::exists(m_keptPath))
        return;
    QList<QByteArray> records;
    records.reserve(removals.size() + outcomes.size());
    for (const KeptChange &change : std::as_const(removals))
        records.append(keptRecord(change));
    for (const KeptChange &change : std::as_const(outcomes))
        records.append(keptRecord(change));
    QString error;
    if (KeptFile::save(m_keptPath, kKeptKind, records, &error) != 0) {
        const bool stays = QFile::exists(m_keptPath);
        qCCritical(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("%1 transaction outcome(s) that the store has not taken are lost at the stop, and %2 "
                              "delivered one(s) whose records stay may be sent once more: they cannot be kept in %3 "
                              "(%4)%5")
                   .arg(outcomes.size() + lost)
                   .arg(removals.size() + unmade)
                   .arg(m_keptPath, error,
                        stays ? QStringLiteral("; the file stays as it was, with what an earlier stop kept")
                              : QString());
        return;
    }
    if (records.isEmpty())
        return;
    qCWarning(lcZvxLegacyCloudManager).noquote()
        << QStringLiteral("%1 transaction outcome(s) that the store has not taken, and %2 removal(s) of delivered "
                          "ones, are kept in %3: the next start stores them behind the stored outcomes%4")
               .arg(outcomes.size())
               .arg(removals.size())
               .arg(m_keptPath,
                    lost + unmade > 0
                        ? QStringLiteral("; %1 older outcome(s) and %2 removal(s) are lost, beyond what a stop keeps")
                              .arg(lost)
                              .arg(unmade)
                        : QString());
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
        keptSettled(sequence);
        if (m_keptChanged)
            scheduleFlush();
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
    settleKept();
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
        for (auto it = m_sentPuts.cbegin(); it != m_sentPuts.cend(); ++it) {
            m_unwritten.remove(it.key());
            keptSettled(it.key());
        }
        for (const quint64 sequence : std::as_const(m_sentRemovals))
            keptSettled(sequence);
        settleKept();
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
            // The records stay: a stop keeps their removal.
            m_givenUpRemovals.unite(m_sentRemovals);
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
                                  "outcome(s) are kept in memory until delivered, and through a clean stop, and %3 "
                                  "removal(s) are not made; %4 change(s) given up so far")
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
