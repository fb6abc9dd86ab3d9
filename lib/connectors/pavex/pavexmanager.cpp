/*
 * Drives Pavex device discovery and network configuration on top of a peer and a scheduler. A
 * discovery answer passes a repeat filter, and an accepted one triggers a get request; the get
 * answer is merged into the record kept for its serial number and then announced. Applying
 * settings sends them, asks for the device's data and leaves a pending entry, which ends when a
 * get answer shows the values or when its timer runs out. Records and filter deadlines each live
 * in a lookup table paired with an ordered index, and the two must be changed together.
 */
#include "pavexmanager.h"
#include "pavexconnectionscheduler.h"
#include "pavexlogging.h"
#include "logger.h"
#include "pavexmanager_p.h"
#include "pavexpeer.h"

#include <QHostAddress>

#include <limits>
#include <new>

namespace {
const QStringList AddressKeys = {QStringLiteral("addr1"), QStringLiteral("mask1"), QStringLiteral("gateway")};

// How a get answer shows a text we sent: its lines are read with the white
// space at both ends trimmed, so blanks at the end of a value never come back.
QString readBack(const QString &key, const QString &value)
{
    // For key "location" and value "Hall " the line "location=Hall " is trimmed to
    // "location=Hall", and mid(9) gives "Hall". Blanks at the start of the value survive because
    // the key stands before them.
    return QString(key + QLatin1Char('=') + value).trimmed().mid(key.size() + 1);
}

bool sameHardwareAddress(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}
} // namespace

PavexManagerPrivate::PavexManagerPrivate(PavexManager *q)
    : QObject(q)
    , q(q)
{
    // Queued connections can carry a PavexInformation only once its type is registered.
    qRegisterMetaType<PavexInformation>("PavexInformation");
    peer = new PavexPeer(this);
    // Only the presence of the variable counts, not its value, and the choice holds for the life
    // of the manager.
    if (qEnvironmentVariableIsSet("ZVX_DISABLE_PAVEX_TIMEMULTIPLEXING"))
        scheduler = new PavexConnectionScheduler(peer);
    else
        scheduler = new PavexTimeMultiplexedConnectionScheduler(peer);
    connect(peer, &PavexPeer::deviceDiscovered, this, &PavexManagerPrivate::onDiscovered);
    connect(peer, &PavexPeer::discoveryRepeated, this, &PavexManagerPrivate::onDiscoveryRepeated);
    connect(peer, &PavexPeer::getResponseReceived, this, &PavexManagerPrivate::onGet);
    // isRepeat() compares this count, so it has to advance with each request sent; otherwise an
    // answer to a new request inside the window would look like a second device.
    connect(peer, &PavexPeer::discoverySent, this, [this] { ++discoveryRound; });
    // How long a device may take to show applied network settings (ms); set
    // for tests and slow sites, otherwise derived from the detection interval.
    bool ok = false;
    // A value that is not a number or not above zero is ignored, and start() then derives the
    // limit.
    const int fixedTimeout = qEnvironmentVariableIntValue("ZVXPAVEXCONFIRMTIMEOUT", &ok);
    if (ok && fixedTimeout > 0)
        setConfirmationTimeout(fixedTimeout);
}

void PavexManagerPrivate::onDiscovered(PavexInformation information)
{
    takeDiscovery(information, 1);
}

void PavexManagerPrivate::onDiscoveryRepeated(PavexInformation information, int repeats)
{
    takeDiscovery(information, repeats);
}

// Both conditions must hold. With a 19 second window, an answer 5 seconds after the first is a
// repeat if no request went out in between, and a fresh answer if one did.
bool PavexManagerPrivate::isRepeat(const QString &hardwareAddress, const QDateTime &now) const
{
    const auto it = responseDeadlines.constFind(hardwareAddress);
    // Answers to a newer request of our own are never a second device.
    return it != responseDeadlines.constEnd() && now < it->until && it->discoveryRound == discoveryRound;
}

// Accepts at most one of the given answers and treats the rest as repeats. An accepted answer sets
// the address's deadline and asks the device for its data; a repeat is only logged and may raise
// multipleLegaciesDetected.
void PavexManagerPrivate::takeDiscovery(const PavexInformation &information, int answers)
{
    // Any host can send these as fast as it can: lines are built only when
    // they are written.
    if (sameHardwareAddress(information.hardwareAddress, defaultHardwareAddress)) {
        if (answerLines.admit("default hardware address", lcPavex()))
            qCWarning(lcPavex) << "Ignoring device with default hardware address. Please contact a technician."
                               << information.toString();
        return;
    }
    const QDateTime now = clock();
    forgetPassedDeadlines(now);
    if (!isRepeat(information.hardwareAddress, now)) {
        setDeadline(information.hardwareAddress, {now.addSecs(repeatFilterLength), discoveryRound});
        peer->get(information.hardwareAddress);
        // One answer is used up by the acceptance: with answers at 3, 2 remain and are reported as
        // repeats below. With a window of zero seconds the new deadline has already passed, so
        // isRepeat() is false and nothing is reported.
        qCDebug(lcPavex) << "Discovered device" << information.toString();
        // The others of the same answers are repeats of this one.
        if (--answers <= 0 || !isRepeat(information.hardwareAddress, now))
            return;
    }
    if (answerLines.admit("filtered discovery answer", lcPavex()))
        qCWarning(lcPavex).noquote() << "Discovery responses from device with info "
                                                + Logger::quoted(information.toString(), 1000)
                                            + " filtered out due to very short time interval between responses "
                                              "received"
                                            + (answers > 1 ? QStringLiteral(" (%1 answers).").arg(answers)
                                                           : QStringLiteral("."));
    // Emits the first time and again once 10 seconds have passed: after a signal at 12:00:00 it is
    // silent at 12:00:09 and emits at 12:00:10. The middle test covers a clock set back, which
    // would otherwise keep the signal silent until the old time is reached again.
    if (!multipleLegaciesSignalled.isValid() || now < multipleLegaciesSignalled
        || !(now < multipleLegaciesSignalled.addSecs(MultipleLegaciesSignalIntervalSecs))) {
        multipleLegaciesSignalled = now;
        Q_EMIT q->multipleLegaciesDetected();
    }
}

// Merges the answer into the record of its serial, settles pending configurations, then announces
// the merged record. Devices that still have the default hardware address get no record.
void PavexManagerPrivate::onGet(PavexInformation information)
{
    if (sameHardwareAddress(information.hardwareAddress, defaultHardwareAddress)) {
        qCDebug(lcPavex) << "Ignoring device with default hardware address" << information.toString();
        return;
    }
    PavexInformation &merged = heardFrom(information.sn);
    int refused = 0;
    // merge() has to stand first: behind admit() it would be skipped whenever the log line is
    // turned down, and the answer would be lost.
    if (merged.merge(information, &refused) && answerLines.admit("changed get answer", lcPavex()))
        qCInfo(lcPavex) << "Received a changed Get response from device" << merged.toString();
    if (refused > 0 && answerLines.admit("refused values", lcPavex()))
        qCWarning(lcPavex).noquote()
            << QStringLiteral("Device %1 sent more than its record keeps (%2 characters of values); %3 of them "
                              "not kept")
                   .arg(Logger::quoted(information.sn))
                   .arg(PavexInformation::MaxAdditionalCharacters)
                   .arg(refused);
    // Copied before confirmPending() emits, because a slot may call removeDevice() and leave
    // merged dangling.
    const PavexInformation copy = merged;
    // Takes this answer and not the merged record, which can still show values from earlier
    // answers.
    confirmPending(information);
    Q_EMIT q->deviceInformationReceived(copy);
}

// Ticks grow with each call, so they are unique and order the serials by last answer. With A heard
// at 1, B at 2 and A again at 3, heardOrder is {2: B, 3: A} and B would go first. The returned
// reference is valid only while the record stays in devices.
PavexInformation &PavexManagerPrivate::heardFrom(const QString &sn)
{
    const auto heard = heardAt.find(sn);
    if (heard != heardAt.end()) {
        heardOrder.erase(heard.value());
        heard.value() = ++heardTick;
    } else {
        if (devices.size() >= MaxRecords) {
            // A device that answers at every detection round stays: only
            // floods of serials heard from less lately push records out.
            const QString oldest = heardOrder.begin()->second;
            // oldest has to be a copy: removeRecord() erases the heardOrder entry that holds the
            // text before it uses the serial again.
            removeRecord(oldest);
            if (answerLines.admit("forgotten record", lcPavex()))
                qCInfo(lcPavex).noquote() << QStringLiteral("Holding %1 device records; forgetting the one heard "
                                                            "from least recently, serial %2")
                                                 .arg(MaxRecords)
                                                 .arg(Logger::quoted(oldest, 100));
        }
        heardAt.insert(sn, ++heardTick);
    }
    heardOrder.emplace(heardTick, sn);
    return devices[sn];
}

// Keeps devices, heardAt and heardOrder holding the same serials. An unknown serial changes
// nothing.
void PavexManagerPrivate::removeRecord(const QString &sn)
{
    const auto heard = heardAt.constFind(sn);
    if (heard == heardAt.constEnd())
        return;
    heardOrder.erase(heard.value());
    heardAt.erase(heard);
    devices.remove(sn);
}

// The index is sorted by time, so the loop ends at the first deadline still to come. A deadline
// equal to now counts as passed, as it does in isRepeat().
void PavexManagerPrivate::forgetPassedDeadlines(const QDateTime &now)
{
    // A passed deadline filters nothing.
    while (!deadlineOrder.empty() && !(now < deadlineOrder.begin()->first)) {
        responseDeadlines.remove(deadlineOrder.begin()->second);
        deadlineOrder.erase(deadlineOrder.begin());
    }
}

// Replaces the deadline of a known address without pushing another out; only a new address at the
// cap does that.
void PavexManagerPrivate::setDeadline(const QString &hardwareAddress, const ResponseDeadline &deadline)
{
    const auto known = responseDeadlines.constFind(hardwareAddress);
    if (known != responseDeadlines.constEnd()) {
        deadlineOrder.erase(known->order);
    } else if (responseDeadlines.size() >= MaxDeadlines) {
        const auto earliest = deadlineOrder.begin();
        if (answerLines.admit("forgotten deadline", lcPavex()))
            qCInfo(lcPavex).noquote() << QStringLiteral("Holding %1 discovery answer deadlines; forgetting the "
                                                        "earliest, of hardware address %2")
                                             .arg(MaxDeadlines)
                                             .arg(Logger::quoted(earliest->second, 100));
        responseDeadlines.remove(earliest->second);
        deadlineOrder.erase(earliest);
    }
    ResponseDeadline entry = deadline;
    // Multimap iterators stay valid while other entries come and go, so the stored one can later
    // erase exactly this entry, even if several addresses share the same time.
    entry.order = deadlineOrder.emplace(deadline.until, hardwareAddress);
    responseDeadlines.insert(hardwareAddress, entry);
}

bool PavexManagerPrivate::showsRequestedValues(const PavexInformation &information, const StringMap &expected)
{
    const bool dhcpOn = expected.value(QStringLiteral("dhcp")) == QLatin1String("on");
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        const QString shown = information.additionalValue(it.key());
        if (AddressKeys.contains(it.key())) {
            // With DHCP on the addresses are the DHCP server's choice.
            if (dhcpOn)
                continue;
            // Compared as parsed addresses, so two spellings of one address match; a missing key
            // gives a null address and fails against a real one.
            if (QHostAddress(shown) != QHostAddress(it.value()))
                return false;
        } else if (it.key() == QLatin1String("dhcp")) {
            if (PavexProtocol::dhcpFlag(shown) != it.value())
                return false;
        } else if (shown != readBack(it.key(), it.value())) {
            return false;
        }
    }
    return true;
}

// One answer can settle several requests for the same device if it shows the values of each.
void PavexManagerPrivate::confirmPending(const PavexInformation &information)
{
    for (auto it = pending.begin(); it != pending.end();) {
        if (!sameHardwareAddress(it->hardwareAddress, information.hardwareAddress)
            || !showsRequestedValues(information, it->expected)) {
            ++it;
            continue;
        }
        // The entry is erased before the signal goes out, so a slot that calls
        // applyNetworkConfig() finds it gone, and its push_back leaves the list iterator valid.
        // origin is null if the requesting object has been destroyed meanwhile.
        QObject *origin = it->origin;
        delete it->timer;
        it = pending.erase(it);
        qCInfo(lcPavex) << "Network configuration confirmed by device" << information.hardwareAddress;
        Q_EMIT q->networkConfigApplied(origin);
    }
}

void PavexManagerPrivate::failPending(QTimer *timer)
{
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->timer != timer)
            continue;
        QObject *origin = it->origin;
        qCWarning(lcPavex) << "Device" << it->hardwareAddress << "did not confirm its network configuration within"
                           << confirmationTimeoutMs << "ms";
        // This runs inside the timer's own timeout signal, so the timer must outlive the call;
        // confirmPending() is not called from it and can delete at once.
        it->timer->deleteLater();
        pending.erase(it);
        Q_EMIT q->networkConfigApplicationFailed(origin);
        return;
    }
}

PavexManager::PavexManager(QObject *parent)
    : QObject(parent)
    , d(new PavexManagerPrivate(this))
{
}

// The private part is a child QObject of the manager and is deleted with it.
PavexManager::~PavexManager() = default;

void PavexManager::start(int detectionIntervalMin, int detectionIntervalMax)
{
    // One second less than the shortest interval: 20 gives a 19 second window, while 1 or less
    // gives 0, which filters nothing.
    d->repeatFilterLength = qMax<qint64>(0, qint64(detectionIntervalMin) - 1);
    if (!d->confirmationTimeoutFixed) {
        // Long enough for a regular discovery round to bring a get answer when
        // the peer was between time slots and dropped ours; no longer than a
        // timer can count.
        const qint64 longest = qMax(detectionIntervalMin, detectionIntervalMax);
        // Intervals of at most 20 seconds give 52, raised to 60; a longest interval of 60 gives
        // 132 seconds. The upper bound keeps the product with 1000 within an int.
        const qint64 seconds = qBound(qint64(60), 2 * longest + 12, qint64(std::numeric_limits<int>::max() / 1000));
        d->confirmationTimeoutMs = int(seconds * 1000);
    }
    d->scheduler->start(detectionIntervalMin, detectionIntervalMax);
}

void PavexManager::stop()
{
    d->scheduler->stop();
}

void PavexManager::removeDevice(const QString &sn)
{
    d->removeRecord(sn);
}

int PavexManager::detectionInterval() const
{
    return d->scheduler->detectionInterval();
}

QMap<QString, PavexInformation> PavexManager::devices() const
{
    // Returns a map by value, so later answers do not change what the caller holds.
    return d->devices;
}

void PavexManager::setInterfaceFilter(StringFilter interfaceFilter)
{
    d->peer->setInterfaceFilter(interfaceFilter);
}

void PavexManager::applyNetworkConfig(DevicePavexSettings conf)
{
    // sender() names the object whose signal invoked this slot and is null after a direct call;
    // the result signals pass it back so that requesters can tell their own results apart.
    QObject *origin = sender();
    const QString mac = conf.value(QStringLiteral("mac")).toString();
    if (mac.isEmpty()) {
        qCWarning(lcPavex) << "Cannot apply network configuration, because it is missing the mac address info";
        Q_EMIT networkConfigApplicationFailed(origin);
        return;
    }
    if (!PavexProtocol::isSendableHardwareAddress(mac)) {
        qCWarning(lcPavex) << "Cannot apply network configuration, invalid mac address" << mac;
        Q_EMIT networkConfigApplicationFailed(origin);
        return;
    }

    // All settings are checked before anything is sent, so one invalid value fails the whole
    // request and the device never gets half of it. Empty values are left out and not checked.
    StringMap settings;
    for (const QString &key : {QStringLiteral("addr1"), QStringLiteral("dhcp"), QStringLiteral("gateway"),
                               QStringLiteral("location"), QStringLiteral("mask1")}) {
        QString value = conf.value(key).toString();
        if (value.isEmpty())
            continue;
        QString reason;
        if (!PavexProtocol::isValidNetworkSetting(key, value, &reason)) {
            qCWarning(lcPavex) << "Cannot apply network configuration for" << mac << ":" << reason;
            Q_EMIT networkConfigApplicationFailed(origin);
            return;
        }
        // Stored in the form dhcpFlag() returns, because showsRequestedValues() compares it with
        // the flag of the device's answer.
        if (key == QLatin1String("dhcp"))
            value = PavexProtocol::dhcpFlag(value);
        settings.insert(key, value);
    }
    // Keeps empty requests out of pending, where any answer from the device would confirm them.
    if (settings.isEmpty())
        return;

    d->peer->apply(mac, settings);
    // The answer to this request is what can confirm the settings, so it has to follow apply().
    d->peer->get(mac);
    auto *timer = new QTimer(d);
    timer->setSingleShot(true);
    // The timer identifies its entry in failPending(), so two requests for one device time out
    // separately.
    connect(timer, &QTimer::timeout, d, [this, timer] { d->failPending(timer); });
    d->pending.push_back({origin, mac, settings, timer});
    timer->start(d->confirmationTimeoutMs);
    Q_EMIT networkConfigSent(origin);
}
