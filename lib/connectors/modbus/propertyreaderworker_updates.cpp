// The periodic update cycle: due properties, the alarm first, and the
// confirmation of written values.
#include "propertyreaderworker.h"

#include "kalvomodbustcpmaster.h"
#include "logger.h"
#include "pendingconfirmations.h"
#include "propertyreaderlogging.h"
#include "propertyrecord.h"
#include "rawdataformatter.h"

#include <QScopeGuard>
#include <QSet>
#include <QTimer>

namespace {
const QString kAlarm = QStringLiteral("alarm");
const QString kConfirmed = QStringLiteral("Confirmed");
const QString kConfirmationFailed = QStringLiteral("ConfirmationFailed");
} // namespace

bool PropertyReaderWorker::awaitsConfirmation(const QVariantMap &record) const
{
    return pendingConfirmations->contains(record.value(PropertyRecord::Name).toString());
}

void PropertyReaderWorker::updateProperties()
{
    // Leaves before the timer is touched, so this path neither stops nor restarts it.
    if (connectionState == Types::ConnectionError) {
        qCInfo(lcPropertyReader).noquote()
            << logPrefix() << "Skipped property update, because of erroneous connection.";
        return;
    }
    updateTimer->stop();
    // Runs on every exit from here on. The timer stays stopped if the connection is no longer up
    // at the end of the cycle.
    const auto restart = qScopeGuard([this] {
        if (connectionState == Types::Connected)
            updateTimer->start();
    });

    const QDateTime cycleStart = now();
    // A negative interval means a property is never due by time; a raised alarm or an awaited
    // confirmation can still get it read. All comparisons use the same cycleStart, so slow reads
    // do not make further properties due midway.
    const auto isDue = [&](const QVariantMap &record) {
        return updateInterval(record.value(PropertyRecord::Name).toString()) >= 0
            && cycleStart >= record.value(PropertyRecord::NextRead).toDateTime();
    };
    QVariantList updatedList;
    // Names of awaited properties that were read successfully in this cycle.
    QSet<QString> freshlyRead;
    QSet<QString> failedReads;
    bool alarmRaised = false;

    // Reads one property and files its key under freshlyRead or failedReads. A key in neither set
    // was not tried in this cycle, and the confirmations below depend on that difference.
    const auto read = [&](const QString &key, const QVariantMap &record) {
        const std::optional<QVariantMap> result = updateProperty(record, cycleStart);
        if (!result) {
            failedReads.insert(key);
            return false;
        }
        properties.insert(key, *result);
        updatedList.append(*result);
        freshlyRead.insert(key);
        return true;
    };

    if (properties.contains(kAlarm)) {
        const QVariantMap alarm = properties.value(kAlarm);
        if (awaitsConfirmation(alarm) || isDue(alarm)) {
            const int oldValue = alarm.value(PropertyRecord::Value).toInt();
            // Only the change from 0 to non-zero counts: 0 to 3 raises the alarm, 3 to 5 does not.
            // A record without a value counts as 0, so a first reading of 3 raises it too.
            if (read(kAlarm, alarm))
                alarmRaised = oldValue == 0 && properties.value(kAlarm).value(PropertyRecord::Value).toInt() != 0;
        }
    }

    // The loop runs over a copy of the keys because read() writes to properties.
    const QStringList keys = properties.keys();
    for (const QString &key : keys) {
        const QVariantMap record = properties.value(key);
        if (record.value(PropertyRecord::Name).toString().toLower() == kAlarm)
            continue;
        if (!(alarmRaised || awaitsConfirmation(record) || isDue(record)))
            continue;
        // Checked before each read, since the state can change during the cycle. Properties
        // skipped here do not count as failed reads, so their expectations stay pending.
        if (connectionState != Types::Connected)
            continue;
        read(key, record);
    }

    // Only a value read in this cycle confirms or refutes a written one; a
    // failed read leaves the expectation pending until it has failed too often.
    QVariantMap confirmations;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        if (!awaitsConfirmation(it.value()))
            continue;
        const QString name = it.value().value(PropertyRecord::Name).toString();
        if (freshlyRead.contains(it.key())) {
            // confirmTransaction also drops the expectation, so later cycles do not report the
            // same write again.
            confirmations.insert(name, confirmTransaction(name, it.value().value(PropertyRecord::Value)));
        } else if (failedReads.contains(it.key()) && pendingConfirmations->countFailedRead(name)) {
            qCWarning(lcPropertyReader).noquote()
                << logPrefix()
                << QStringLiteral("Property %1 could not be read to confirm its written value.")
                       .arg(Logger::quoted(name));
            pendingConfirmations->remove(name);
            confirmations.insert(name, kConfirmationFailed);
        }
    }

    if (!updatedList.isEmpty()) {
        qCDebug(lcPropertyReader).noquote() << QStringLiteral("Updated %1 properties").arg(updatedList.size());
        // Confirmations force a flush. The flag is reset only when something was read, so a
        // requested flush survives a cycle without a successful read.
        const bool flush = flushNextUpdate || !confirmations.isEmpty();
        flushNextUpdate = false;
        emit updated(RawDataFormatter::mapValue(updatedList), flush);
    }
    // Comes after updated, so the new values go out before the report about them.
    if (!confirmations.isEmpty())
        emit transactionReportAvailable(confirmations);
}

// Works on a copy of the record. After a failed read the stored one keeps its old value and
// next_read, so a property that was due is due again in the next cycle.
std::optional<QVariantMap> PropertyReaderWorker::updateProperty(QVariantMap record, const QDateTime &now)
{
    const std::optional<QVariant> value = readPropertyValue(record);
    if (!value)
        return std::nullopt;
    record.insert(PropertyRecord::Value, *value);
    // Counts from the start of the cycle, not from the end of the read: a cycle begun at 12:00:00
    // with an interval of 5000 gives 12:00:05.
    record.insert(
        PropertyRecord::NextRead, now.addMSecs(updateInterval(record.value(PropertyRecord::Name).toString())));
    return record;
}

std::optional<QVariant> PropertyReaderWorker::readPropertyValue(const QVariantMap &record)
{
    const QString name = record.value(PropertyRecord::Name).toString();
    const QString number = record.value(PropertyRecord::Number).toString();
    bool failed = false;
    const QVariant value = master->readProperty(quint16(record.value(PropertyRecord::Number).toUInt()),
                                                record.value(PropertyRecord::Meta).toString(), &failed);
    qCDebug(lcPropertyReader).noquote()
        << logPrefix()
        << QStringLiteral("Property %1(#%2) read %3: %4")
               .arg(Logger::quoted(name), number, QString::fromLatin1(value.typeName()),
                    Logger::quoted(value.toString()));
    // Either sign of failure is enough, the flag or an invalid value. failureLines decides only
    // about the log line; the result is nullopt in both cases.
    if (failed || !value.isValid()) {
        if (failureLines.admit("property read", lcPropertyReader())) {
            qCInfo(lcPropertyReader).noquote()
                << logPrefix()
                << QStringLiteral("Property %1(#%2) could not be read from device!").arg(Logger::quoted(name), number);
        }
        return std::nullopt;
    }
    return value;
}

// Compares a fresh reading with the expected value and ends the wait whatever the outcome. Without
// a valid expectation the answer is Confirmed.
QString PropertyReaderWorker::confirmTransaction(const QString &name, const QVariant &read)
{
    const QVariant expected = pendingConfirmations->expectedValue(name);
    QString state = kConfirmed;
    if (pendingConfirmations->contains(name) && expected.isValid()) {
        qCDebug(lcPropertyReader).noquote() << logPrefix()
                                            << QStringLiteral("Try confirm transaction. Expected: %1 Read: %2")
                                                   .arg(Logger::quoted(expected.toString()), Logger::quoted(read.toString()));
        const QString meta = property(name).value(PropertyRecord::Meta).toString();
        state = holdsWrittenValue(meta, expected, read) ? kConfirmed : kConfirmationFailed;
    } else {
        qCDebug(lcPropertyReader).noquote()
            << logPrefix()
            << QStringLiteral("Property read but no need to confirm. Read: %1").arg(Logger::quoted(read.toString()));
    }
    pendingConfirmations->remove(name);
    return state;
}

// Reads nothing itself: it moves next_read to the current time for the next updateProperties call
// and asks that call to flush. Properties with a negative interval are still held back by isDue.
void PropertyReaderWorker::scheduleAllPropertiesForUpdate()
{
    const QDateTime current = now();
    for (QVariantMap &record : properties)
        record.insert(PropertyRecord::NextRead, current);
    flushNextUpdate = true;
}
