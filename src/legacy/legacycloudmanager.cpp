/*
 * Paces the collection of device reads and carries each read from the caller to the cloud write.
 * The collect timer emits collect() at an interval drawn anew after every expiry, and connected()
 * and disconnected() restart it. A read enters through writeDeviceRead(), which notes its sign-in
 * generation and pushes it into the write buffer; the buffer's ready signal brings it to
 * writeThingData(), which either asks for a fresh read or writes this one as registered or generic
 * data. A change of the sign-in clears the confirmed times and raises signInEpoch, which outdates
 * the reads still waiting.
 */
#include "legacycloudmanager.h"
#include "logger.h"
#include "legacycloudmanager_p.h"
#include "monitoring.h"

#include <QLoggingCategory>
#include <QRandomGenerator>

#include <limits>

Q_LOGGING_CATEGORY(lcZvxLegacyCloudManager, "zvx.LegacyCloudManager")

namespace {
constexpr qint64 kDeadReadTimeoutMs = 840000;
constexpr qint32 kDefaultCollectTimeoutMs = 420000;
constexpr qint32 kDefaultCollectJitterMs = 120000;

// Returns the fallback silently when the variable is unset, and with a warning when its text is no
// whole number or lies outside lowest to the qint32 maximum. Surrounding blanks are accepted: "
// 60000 " gives 60000, while "1.5" and an empty text give the fallback.
qint32 collectSetting(const char *name, qint32 fallback, qint32 lowest)
{
    if (!qEnvironmentVariableIsSet(name))
        return fallback;
    const QString text = qEnvironmentVariable(name);
    bool ok = false;
    // Parsed in 64 bits so that a value too large for qint32 is still seen as such: 3000000000
    // parses, fails the range check below and never reaches the narrowing cast.
    const qint64 value = text.trimmed().toLongLong(&ok);
    if (!ok || value < lowest || value > std::numeric_limits<qint32>::max()) {
        qCWarning(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("%1=\"%2\" is not a usable number of ms; using %3.").arg(QLatin1String(name), text).arg(fallback);
        return fallback;
    }
    return qint32(value);
}
} // namespace

CollectSettings CollectSettings::fromEnvironment()
{
    // With neither variable set, the drawn intervals run from 420000 to 539999 ms.
    return {collectSetting("ZVXCOLLECTTIMEOUT", kDefaultCollectTimeoutMs, 1),
            collectSetting("ZVXCOLLECTJITTER", kDefaultCollectJitterMs, 0)};
}

LegacyCloudManagerPrivate::LegacyCloudManagerPrivate(StorageProvider *storage, const QString &appId,
                                                     CollectSettings settings, LegacyCloudManager *q)
    : CloudManagerPrivate(storage, appId, q, nullptr)
    , settings(settings)
    , writeBuffer(new CloudWriteBuffer(this, kDeadReadTimeoutMs))
    , collectTimer(new QTimer(this))
    , lq(q)
{
    outcomeStore = new TransactionOutcomeStore(storage, this);
    connect(outcomeStore, &TransactionOutcomeStore::loaded, this, &LegacyCloudManagerPrivate::transactionOutcomesLoaded);
    connect(outcomeStore, &TransactionOutcomeStore::settled, this,
            &LegacyCloudManagerPrivate::sendNextTransactionOutcome);
    connect(writeBuffer, &CloudWriteBuffer::ready, this, &LegacyCloudManagerPrivate::writeThingData);
    connect(writeBuffer, &CloudWriteBuffer::dropped, this, [](const DeviceRead &read) {
        // A read without serial was refused, not replaced; the buffer said so.
        if (read.identity().serial.isEmpty())
            return;
        Monitoring::report(QStringLiteral("Dropped a device read, because it was replaced with a newer write."),
                           MonitoringReport(2,
                                            {{QStringLiteral("read.serial"), read.identity().serial},
                                             {QStringLiteral("read.thingid"), read.id()}},
                                            500));
        // Both values go in with one arg() call, so a "%2" inside a serial is not taken for a
        // placeholder.
        qCWarning(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("Dropped read for device [sn:%1, cId:%2], because it was replaced with a newer write. "
                              "This may indicate an overloaded system or unstable device. Check your devices "
                              "connection and state, as well as network connectivity.")
                   .arg(Logger::quoted(read.identity().serial), Logger::quoted(read.id()));
    });
    connect(writeBuffer, &CloudWriteBuffer::timedOut, this, [](const QString &serial) {
        Monitoring::report(
            QStringLiteral("Dropped a device read, because it was replaced with a newer write after a timeout."),
            MonitoringReport(2, {{QStringLiteral("serial"), serial}}, 10));
        qCWarning(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("Dropped read for device [sn:%1], because it was replaced with a newer write after a "
                              "timeout. This may indicate an unstable network. Check your devices connection and "
                              "state, as well as network connectivity.")
                   .arg(Logger::quoted(serial));
    });

    // The constructor also takes settings that did not come through fromEnvironment(), so the
    // timeout is checked again here. The member is named with this-> because the parameter of the
    // same name hides it; drawCollectInterval() reads the member. A jitter of 0 or less needs no
    // correction, as the draw ignores it.
    if (this->settings.timeout <= 0) {
        qCWarning(lcZvxLegacyCloudManager) << "Collect interval" << this->settings.timeout << "is not positive; using"
                                           << kDefaultCollectTimeoutMs;
        this->settings.timeout = kDefaultCollectTimeoutMs;
    }
    collectTimer->setSingleShot(false);
    collectTimer->setInterval(drawCollectInterval());
    // Slots run in the order they were connected: collect() comes first, and the new interval is
    // drawn and counted after it has returned.
    connect(collectTimer, &QTimer::timeout, this, &LegacyCloudManagerPrivate::collect);
    // Setting the interval restarts the timer, so the next expiry follows
    // the freshly drawn interval.
    connect(collectTimer, &QTimer::timeout, this, [this] { collectTimer->setInterval(drawCollectInterval()); });
    collectTimer->start();
}

LegacyCloudManagerPrivate::~LegacyCloudManagerPrivate() = default;

// Scales a random 32-bit number to the range 0 to jitter - 1 by multiplying and keeping the upper
// half. With a timeout of 420000, a jitter of 120000 and r = 2147483648 (half the range), extra is
// 60000 and the interval 480000.
int LegacyCloudManagerPrivate::drawCollectInterval() const
{
    // This must come before the scaling: a negative jitter would turn into a huge number in the
    // cast to quint64.
    if (settings.jitter <= 0)
        return settings.timeout;
    // Held in 64 bits, because the product of a 32-bit number and a positive qint32 needs up to
    // 63.
    const quint64 r = QRandomGenerator::global()->generate();
    const qint64 extra = static_cast<qint64>((r * quint64(settings.jitter)) >> 32);
    // Timeout and jitter may each be as large as qint32 allows, so they are added in 64 bits and
    // the sum is capped at what the timer's int can take.
    return static_cast<int>(qMin<qint64>(qint64(settings.timeout) + extra, std::numeric_limits<int>::max()));
}

void LegacyCloudManagerPrivate::collect()
{
    Q_EMIT lq->collect();
}

void LegacyCloudManagerPrivate::writeThingData(DeviceRead read)
{
    const QString serial = read.identity().serial;
    // A serial without a noted generation counts as current. A read pushed in generation 3 and
    // released in generation 4 is given up here, before writingPath is touched.
    if (readGenerations.value(serial, signInEpoch) != signInEpoch) {
        // Taken against the update times of the way before the sign-in
        // changed: it lacks what the new way has not had yet, and its
        // confirmation would move the new way's times past it.
        qCInfo(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("Read for device [sn:%1] was taken before the sign-in changed; it is taken again.")
                   .arg(Logger::quoted(serial));
        // The note goes before readOutdated is emitted: a directly connected slot may push a fresh
        // read at once, and removing the note afterwards would lose the new read's generation.
        readGenerations.remove(serial);
        writeBuffer->markDispatched(read);
        Q_EMIT lq->readOutdated(serial);
        return;
    }
    // The sign-in state counts when the buffer releases the read. A device
    // without cloud id has no thing to write to: it goes anonymously.
    const bool signedIn = lq->isAuth() && !read.id().isEmpty();
    // The path and the branch below use the same signedIn value, so the confirmed times looked up
    // always belong to the way the read is then written.
    writingPath = pathOf(read, signedIn);
    read = withoutConfirmed(read, writingPath);
    if (signedIn)
        writeRegisteredData(read);
    else
        writeGenericData(read);
}

// The private object is built before the CloudManager base, so its constructor may keep the
// pointer to this manager but must not emit through it.
LegacyCloudManager::LegacyCloudManager(QObject *parent, const QString &appId, StorageProvider *storage,
                                       CollectSettings settings)
    : CloudManager(parent, new LegacyCloudManagerPrivate(storage, appId, settings, this))
{
    connect(d(), &CloudManagerPrivate::initialized, this, [this] { d()->subscribeOrganisation(); },
            Qt::DirectConnection);
    // The organisation known at start may be none (first sign-in) or another
    // one: deletions and states of the signed-in organisation must arrive
    // without a restart.
    connect(
        d(), &CloudManagerPrivate::connectedOrgChanged, this,
        [this](const QString &org) {
            if (!org.isEmpty())
                d()->subscribeOrganisation();
        },
        Qt::DirectConnection);
    connect(d(), &CloudManagerPrivate::initialized, d()->outcomeStore, &TransactionOutcomeStore::load);
    // The connector core sets every update time back to 0 then.
    connect(this, &CloudManager::authenticationStateChanged, this, [this] {
        // Clearing the times is not enough on its own: reads still in the buffer and writes still
        // unanswered belong to the former sign-in, and only the raised epoch tells them apart.
        d()->confirmedTimes.clear();
        ++d()->signInEpoch;
    });
}

LegacyCloudManager::~LegacyCloudManager() = default;

LegacyCloudManagerPrivate *LegacyCloudManager::d() const
{
    return static_cast<LegacyCloudManagerPrivate *>(d_ptr);
}

// The interval drawn last, random delay included; not the time left until the next expiry.
int LegacyCloudManager::collectInterval() const
{
    return d()->collectTimer->interval();
}

void LegacyCloudManager::writeDeviceRead(DeviceRead read, quint64 signInGeneration)
{
    // Noted before the push, so that writeThingData() finds it even if the buffer releases the
    // read during push(). A later read of the same serial overwrites the note.
    if (!read.identity().serial.isEmpty())
        d()->readGenerations.insert(read.identity().serial, signInGeneration);
    d()->writeBuffer->push(read);
}

// To be asked for when a read is started and handed back with it; asked for only at the push, it
// would hide a change of the sign-in during the read.
quint64 LegacyCloudManager::signInGeneration() const
{
    return d()->signInEpoch;
}

void LegacyCloudManager::logGraphQlErrors(const QVariantList &errors)
{
    qCWarning(lcZvxLegacyCloudManager).noquote()
        << QStringLiteral("Cloud response contains %1 GraphQL error(s):").arg(errors.size());
    for (const QVariant &entry : errors) {
        const QVariantMap error = entry.toMap();
        // The steps of the path are joined with dots, so ["getThingConfig", "configs"] is logged
        // as getThingConfig.configs. The placeholder stands in only when the error has no path
        // entry at all.
        const QStringList path = error.value(QStringLiteral("path"), QStringList{QStringLiteral("emptyPath")}).toStringList();
        qCWarning(lcZvxLegacyCloudManager).noquote()
            << QStringLiteral("%1 at %2: %3")
                   .arg(Logger::quoted(error.value(QStringLiteral("errorType")).toString()),
                        Logger::quoted(path.join(QLatin1Char('.'))),
                        Logger::quoted(error.value(QStringLiteral("message")).toString()));
    }
}

void LegacyCloudManager::connected()
{
    qCInfo(lcZvxLegacyCloudManager) << "Connected to cloud.";
    // A new connection is followed by a collection at once; the timed one
    // waits a full interval again.
    Q_EMIT collect();
    d()->collectTimer->start();
    // Outcomes that waited for the connection go at once.
    d()->transientOutcomeHold = QDeadlineTimer();
    // A default QDeadlineTimer has already expired. Hold and failure count are reset before the
    // send below, which would otherwise still meet the old wait; the next failure starts the
    // doubling afresh.
    d()->transientOutcomeFailures = 0;
    d()->sendNextTransactionOutcome();
}

// Unlike connected(), this emits no collect(), and it leaves the hold and failure count of the
// outcomes for the next connection to reset.
void LegacyCloudManager::disconnected()
{
    qCInfo(lcZvxLegacyCloudManager) << "Disconnected from cloud.";
    // Collecting goes on while the connection is down, a full interval on.
    d()->collectTimer->start();
}
