/*
 * Collects a device's pending network transactions into one settings map, emits it, and writes the
 * receiver's answer back as transaction states. connect() subscribes to the "settings" tree and
 * starts a first read; a read fetches the mac, then the whole tree, asynchronously, and passes
 * both to handOut(). Items that went out stay in inFlight and hold back the next hand-out until
 * confirmTransaction() or failTransaction() is called for this connector, with
 * markTransactionSent() optionally in between. The generation counter moves with state writes and
 * changes of inFlight, so a read that began earlier is repeated instead of used.
 */
#include "deviceconnectorpavex.h"
#include "deviceconnectorpavex_p.h"

#include "devicedatakeys.h"
#include "mappinghelper.h"
#include "pavexprotocol.h"

#include <QLoggingCategory>
#include <QMetaMethod>

#include <utility>

Q_LOGGING_CATEGORY(lcDeviceConnectorPavex, "zvxcon.connector.pavex")

namespace {

int pavexConnectorType()
{
    return Types::Pavex;
}

const ConnectorRegistration<DeviceConnectorPavex> registerDeviceConnectorPavex(pavexConnectorType);

// Registering the type by name lets the settings travel through queued signal connections, where
// Qt has to copy the argument.
const int devicePavexSettingsMetaType = qRegisterMetaType<DevicePavexSettings>("DevicePavexSettings");

// Both prefixes end in a dot so that an item name can be appended directly. WifiPath is built from
// NetworkPath, so it must stay below it: these constants are initialized in the order written.
const QString NetworkPath = QStringLiteral("deviceData.children.settings.children.network.children.");
const QString WifiPath = NetworkPath + QStringLiteral("wifi.children.");
// handOut() fills each of these keys with an empty string first, so a receiver finds all six even
// when only one setting changed.
const QStringList SettingsKeys{QStringLiteral("mac"),     QStringLiteral("addr1"),    QStringLiteral("dhcp"),
                               QStringLiteral("gateway"), QStringLiteral("location"), QStringLiteral("mask1")};

QVariantMap transactionAt(const QVariantMap &tree, const QString &path)
{
    return MappingHelper::subTree(tree, path + QLatin1Char('.') + DeviceDataKeys::Transaction);
}

// The text that goes into the request, or empty when the value cannot go.
QString sendableText(const QString &key, const QVariant &value, QString *reason)
{
    const QString text = value.toString();
    // A null value also converts to empty text and ends here. reason is written without a check,
    // so callers must pass a valid pointer even when they ignore the text.
    if (text.isEmpty()) {
        *reason = QStringLiteral("%1 has no value that can be sent").arg(key);
        return {};
    }
    if (!PavexProtocol::isValidNetworkSetting(key, text, reason))
        return {};
    // dhcp goes out as the protocol's flag, not as the stored text, so two differently written
    // values can give the same result.
    return key == QLatin1String("dhcp") ? PavexProtocol::dhcpFlag(text) : text;
}

} // namespace

DeviceConnectorPavexPrivate::DeviceConnectorPavexPrivate(DeviceConnectorPavex *q)
    : AbstractDeviceConnectorPrivate(q)
{
    Q_UNUSED(devicePavexSettingsMetaType);
}

// Maps each settings key to the items that can supply it, in order of preference. handOut() walks
// the candidates from the front, so reordering a list changes which value wins.
const QList<QPair<QString, QStringList>> &DeviceConnectorPavexPrivate::sendableItems()
{
    // A wired value wins over the wifi one; the location has no wifi item.
    static const QList<QPair<QString, QStringList>> items{
        {QStringLiteral("addr1"), {NetworkPath + QStringLiteral("ip"), WifiPath + QStringLiteral("ip")}},
        {QStringLiteral("dhcp"), {NetworkPath + QStringLiteral("dhcp"), WifiPath + QStringLiteral("dhcp")}},
        {QStringLiteral("gateway"), {NetworkPath + QStringLiteral("gateway"), WifiPath + QStringLiteral("gateway")}},
        {QStringLiteral("location"), {NetworkPath + QStringLiteral("location")}},
        {QStringLiteral("mask1"), {NetworkPath + QStringLiteral("netmask"), WifiPath + QStringLiteral("netmask")}},
    };
    return items;
}

// Covers more than sendableItems(): the description and the two mac items feed no settings key.
// They are listed so that handOut() still sees them when pending and fails them, instead of
// leaving them pending for good.
const QStringList &DeviceConnectorPavexPrivate::answeredItems()
{
    static const QStringList items{
        NetworkPath + QStringLiteral("ip"),          NetworkPath + QStringLiteral("dhcp"),
        NetworkPath + QStringLiteral("netmask"),     NetworkPath + QStringLiteral("gateway"),
        NetworkPath + QStringLiteral("description"), NetworkPath + QStringLiteral("mac"),
        WifiPath + QStringLiteral("ip"),             WifiPath + QStringLiteral("mac"),
        WifiPath + QStringLiteral("dhcp"),           WifiPath + QStringLiteral("netmask"),
        WifiPath + QStringLiteral("gateway"),        NetworkPath + QStringLiteral("location"),
    };
    return items;
}

void DeviceConnectorPavexPrivate::subscribe(AbstractDevice *device)
{
    Q_Q(DeviceConnectorPavex);
    // A reconnect to the same device keeps its subscription: one is enough,
    // and deleting its context here could meet the device thread still
    // connecting it, which leaves the device posting to a dead object.
    if (subscription && subscribedDevice == device)
        return;
    // Another device: the previous subscription ends with its context.
    delete subscription;
    // The context object is the handle for ending the subscription: deleting it later drops the
    // callback without touching this object.
    subscription = new QObject(this);
    subscribedDevice = device;
    // The changed subtree passed to the callback is ignored. It only triggers a full read, which
    // uses the connector's device at that moment.
    device->subscribeTransactionTree(
        QStringLiteral("settings"),
        [this, q](const QVariantMap &) { triggerNetworkConfigurationUpdates(q->device()); }, subscription);
}

void DeviceConnectorPavexPrivate::triggerNetworkConfigurationUpdates(AbstractDevice *device)
{
    if (!device)
        return;
    // A change reported during a read may be missing from the tree being fetched, so it is
    // remembered and causes one more read, however many such calls arrive.
    if (reading) {
        readAgain = true;
        return;
    }
    reading = true;
    // Remembered to detect a stale tree: if this is 4 and a state write raises generation to 5
    // before the tree arrives, the tree is discarded and read again.
    const quint64 startedAt = generation;
    const QPointer<AbstractDevice> guard(device);
    device->value(QStringLiteral("internal.pavex.mac"), this, [this, guard, startedAt](const QVariant &mac) {
        if (!guard) {
            // Without this reset, later calls would see a read still running and only set
            // readAgain.
            reading = false;
            return;
        }
        guard->transactionTree(this, [this, guard, startedAt, mac](const QVariantMap &tree) {
            // Must be cleared before the repeated call below, which would otherwise take itself
            // for a concurrent read and return.
            reading = false;
            if (guard && (startedAt != generation || readAgain)) {
                readAgain = false;
                triggerNetworkConfigurationUpdates(guard);
                return;
            }
            if (guard)
                handOut(guard, tree, mac);
        });
    });
}

void DeviceConnectorPavexPrivate::handOut(AbstractDevice *device, const QVariantMap &tree, const QVariant &mac)
{
    Q_Q(DeviceConnectorPavex);
    // Items left in this map after the loop over the settings keys are those that no key can
    // carry.
    QMap<QString, QVariantMap> pending;
    for (const QString &path : answeredItems()) {
        const QVariantMap transaction = transactionAt(tree, path);
        if (transaction.value(DeviceDataKeys::State).toString() == DeviceDataKeys::StatePending)
            pending.insert(path, transaction);
    }
    // Items of settings already handed out wait for the manager's answer;
    // whatever became pending meanwhile goes out after it.
    if (pending.isEmpty() || !inFlight.isEmpty())
        return;

    QMap<QString, QString> states;
    // Used when the hardware address is unusable: without it nothing can be addressed, so the
    // pending items get the same state together.
    const auto failAll = [&](const QString &state) {
        for (auto it = pending.cbegin(); it != pending.cend(); ++it)
            states.insert(it.key(), state);
        writeStates(device, states);
    };
    // An item without value reads as null: no address either.
    const QString hardwareAddress = mac.toString();
    if (!mac.isValid() || hardwareAddress.isEmpty()) {
        qCWarning(lcDeviceConnectorPavex) << "Failed to perform transaction, could not get mac address";
        failAll(DeviceDataKeys::StateConfirmationFailed);
        return;
    }
    if (!PavexProtocol::isSendableHardwareAddress(hardwareAddress)) {
        qCWarning(lcDeviceConnectorPavex) << "Failed to perform transaction, invalid mac address" << hardwareAddress;
        failAll(DeviceDataKeys::StateConfirmationFailed);
        return;
    }

    DevicePavexSettings settings;
    for (const QString &key : SettingsKeys)
        settings.insert(key, QString());
    settings.insert(QStringLiteral("mac"), hardwareAddress);
    QList<SentItem> sent;
    for (const auto &[key, candidates] : sendableItems()) {
        QStringList waiting;
        for (const QString &path : candidates) {
            if (pending.contains(path))
                waiting.append(path);
        }
        if (waiting.isEmpty())
            continue;
        // The first item with a value decides; an empty pending value counts
        // as none, as long as another item gives one.
        QString chosen = waiting.first();
        // Example: if the wired netmask is pending but empty and the wifi netmask has a value, the
        // wifi item is chosen. If both are empty, the first stays chosen and sendableText()
        // supplies the reason for the log.
        for (const QString &path : waiting) {
            if (!pending.value(path).value(DeviceDataKeys::Value).toString().isEmpty()) {
                chosen = path;
                break;
            }
        }
        QString reason;
        const QString text = sendableText(key, pending.value(chosen).value(DeviceDataKeys::Value), &reason);
        if (text.isEmpty())
            qCWarning(lcDeviceConnectorPavex).noquote() << "Not sending" << chosen << "for" << hardwareAddress << ":"
                                                        << reason;
        else
            settings.insert(key, text);
        for (const QString &path : waiting) {
            const QVariantMap &transaction = pending[path];
            QString ignored;
            // Compares the converted texts, not the raw values, so a wired and a wifi item that
            // lead to the same request are both answered by it. An item with a different value
            // fails, because its value does not go out.
            const bool same = !text.isEmpty()
                              && sendableText(key, transaction.value(DeviceDataKeys::Value), &ignored) == text;
            if (same) {
                // Keeps the raw value and id, since the answer is later matched against the tree
                // and not against the converted text.
                sent.append({path, transaction.value(DeviceDataKeys::Id), transaction.value(DeviceDataKeys::Value)});
            } else {
                if (!text.isEmpty())
                    qCWarning(lcDeviceConnectorPavex).noquote()
                        << "Not sending" << path << "for" << hardwareAddress << ": another value of" << key
                        << "goes out";
                states.insert(path, DeviceDataKeys::StateFailed);
            }
            // Has to follow the last use of transaction, which refers into this map.
            pending.remove(path);
        }
    }
    for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
        qCWarning(lcDeviceConnectorPavex).noquote()
            << "Not sending" << it.key() << "for" << hardwareAddress << ": Pavex cannot set it";
        states.insert(it.key(), DeviceDataKeys::StateFailed);
    }
    // Failures are written even when nothing can be sent; they do not wait for the manager.
    writeStates(device, states);
    if (sent.isEmpty())
        return;

    // Set before the signal: the manager may answer within the emission.
    inFlight = sent;
    ++generation;
    static const QMetaMethod changedSignal = QMetaMethod::fromSignal(&DeviceConnectorPavex::pavexConfigurationChanged);
    // With no receiver, no answer would come and inFlight would block later hand-outs. The
    // connector therefore answers itself, passing q to satisfy the identifier check.
    if (!q->isSignalConnected(changedSignal)) {
        qCWarning(lcDeviceConnectorPavex) << "No Pavex manager takes the network configuration of" << hardwareAddress;
        updatePendingTransactionState(q, DeviceDataKeys::StateConfirmationFailed);
        return;
    }
    qCInfo(lcDeviceConnectorPavex) << "Applying network configuration to" << hardwareAddress;
    Q_EMIT q->pavexConfigurationChanged(settings);
}

void DeviceConnectorPavexPrivate::updatePendingTransactionState(const QObject *identifier, const QString &state)
{
    Q_Q(DeviceConnectorPavex);
    // An answer meant for another connector must not settle the items waiting here.
    if (identifier != q)
        return;
    if (inFlight.isEmpty()) {
        qCDebug(lcDeviceConnectorPavex) << "No network configuration awaits an answer; ignoring" << state;
        return;
    }
    // finish() in markSent() replays this state once the "Success" write is done. A second answer
    // in the meantime replaces the first.
    if (markingSent) {
        deferredState = state;
        return;
    }
    const QPointer<AbstractDevice> device = q->device();
    if (!device) {
        // There is no tree left to write to, but the items must still be released, or a device set
        // later would never get its settings handed out.
        inFlight.clear();
        ++generation;
        return;
    }
    // inFlight stays set until the states are written, so no read of the
    // tree from before the write hands the same values out again.
    ++generation;
    device->transactionTree(this, [this, device, state](const QVariantMap &tree) {
        // Taking the list empties inFlight, which lets the read triggered at the end hand out new
        // values.
        const QList<SentItem> answered = std::exchange(inFlight, {});
        ++generation;
        if (!device)
            return;
        QMap<QString, QString> states;
        for (const SentItem &item : answered) {
            const QVariantMap transaction = transactionAt(tree, item.path);
            const QString current = transaction.value(DeviceDataKeys::State).toString();
            // "Success" is accepted as well because markSent() may have run before the answer. The
            // id and value must still match: an item the user changed meanwhile keeps its
            // "Pending" state and goes out with the next read.
            if ((current == DeviceDataKeys::StatePending || current == DeviceDataKeys::StateSuccess)
                && transaction.value(DeviceDataKeys::Id) == item.id
                && transaction.value(DeviceDataKeys::Value) == item.value)
                states.insert(item.path, state);
        }
        writeStates(device, states);
        // Values that became pending while these were out go now.
        triggerNetworkConfigurationUpdates(device);
    });
}

void DeviceConnectorPavexPrivate::markSent(const QObject *identifier)
{
    Q_Q(DeviceConnectorPavex);
    if (identifier != q || inFlight.isEmpty() || markingSent)
        return;
    const QPointer<AbstractDevice> device = q->device();
    if (!device)
        return;
    markingSent = true;
    ++generation;
    // The asynchronous callback works on its own copy of the items as they were at this call.
    const QList<SentItem> sentItems = inFlight;
    // markingSent is cleared first, since updatePendingTransactionState() would otherwise defer
    // the replayed answer again. Each way out of the callback below has to run this.
    const auto finish = [this] {
        markingSent = false;
        if (!deferredState.isEmpty())
            updatePendingTransactionState(q_func(), std::exchange(deferredState, QString()));
    };
    device->transactionTree(this, [this, device, sentItems, finish](const QVariantMap &tree) {
        if (!device) {
            finish();
            return;
        }
        QMap<QString, QString> states;
        for (const SentItem &item : sentItems) {
            const QVariantMap transaction = transactionAt(tree, item.path);
            // Only "Pending" moves to "Success", so an item that already has another state is not
            // set back.
            if (transaction.value(DeviceDataKeys::State).toString() == DeviceDataKeys::StatePending
                && transaction.value(DeviceDataKeys::Id) == item.id
                && transaction.value(DeviceDataKeys::Value) == item.value)
                states.insert(item.path, DeviceDataKeys::StateSuccess);
        }
        // writeStates() returns without calling done when there is nothing to write, so finish has
        // to be called here.
        if (states.isEmpty()) {
            finish();
            return;
        }
        writeStates(device, states, finish);
    });
}

void DeviceConnectorPavexPrivate::writeStates(AbstractDevice *device, const QMap<QString, QString> &states,
                                              std::function<void()> done)
{
    if (states.isEmpty())
        return;
    // Collects the states into one partial tree holding just the state entries, so a single write
    // covers the items and leaves their ids and values out.
    QVariantMap tree;
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        tree = MappingHelper::setValue(tree, it.key() + QStringLiteral(".transaction.state"), it.value());
    // Raised before the write starts, so a read already under way counts as stale.
    ++generation;
    device->setTransactionTree(tree, this, std::move(done));
}

DeviceConnectorPavex::DeviceConnectorPavex(QObject *parent)
    : AbstractDeviceConnector(*new DeviceConnectorPavexPrivate(this), parent)
{
}

DeviceConnectorPavex::~DeviceConnectorPavex() = default;

void DeviceConnectorPavex::connect()
{
    Q_D(DeviceConnectorPavex);
    AbstractDevice *target = device();
    if (!target) {
        qCWarning(lcDeviceConnectorPavex) << "No device set for connector";
        return;
    }
    // Subscribing before the first read leaves no gap in which a change could go unnoticed.
    d->subscribe(target);
    updateConnectionState(Types::Connected);
    // Transactions left pending before this connection (a restart) are
    // answered too, not only those that change from now on.
    d->triggerNetworkConfigurationUpdates(target);
}

void DeviceConnectorPavex::disconnect()
{
    // The subscription and inFlight are left as they are; connecting to the same device again
    // reuses the subscription.
    updateConnectionState(Types::Disconnected);
}

void DeviceConnectorPavex::confirmTransaction(const QObject *identifier)
{
    Q_D(DeviceConnectorPavex);
    d->updatePendingTransactionState(identifier, DeviceDataKeys::StateConfirmed);
}

void DeviceConnectorPavex::markTransactionSent(const QObject *identifier)
{
    Q_D(DeviceConnectorPavex);
    d->markSent(identifier);
}

void DeviceConnectorPavex::failTransaction(const QObject *identifier)
{
    Q_D(DeviceConnectorPavex);
    // Differs from the plain "Failed" state that handOut() gives to items that never went out.
    d->updatePendingTransactionState(identifier, DeviceDataKeys::StateConfirmationFailed);
}
