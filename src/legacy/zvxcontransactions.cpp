// Remote configuration in the main object: a request from the cloud becomes
// the transaction tree of its device, and the states the connectors give its
// items become the one state reported back.
#include "zvxcon_p.h"

#include "device.h"
#include "devicedatahelper.h"
#include "devicedatakeys.h"
#include "devicemanager.h"
#include "legacycloudmanager.h"
#include "logger.h"

#include <QLoggingCategory>
#include <QTimer>
#include <QPointer>
#include <QUuid>

Q_DECLARE_LOGGING_CATEGORY(lcZvxcon)

using namespace DeviceDataKeys;

namespace {
QVariantMap rootOf(const QVariantMap &tree)
{
    // Trees come as {"deviceData": root}; a bare root is taken as it is.
    return tree.contains(DeviceDataRoot) ? tree.value(DeviceDataRoot).toMap() : tree;
}

QVariantMap rootTransaction(const QVariantMap &tree)
{
    return rootOf(tree).value(Transaction).toMap();
}

void collectUnknownItems(const QVariantMap &requested, const QVariantMap &existing, const QString &prefix,
                         QStringList *unknown)
{
    for (auto it = requested.cbegin(); it != requested.cend(); ++it) {
        const QString name = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('.') + it.key();
        const auto node = existing.constFind(it.key());
        if (it.key().isEmpty() || node == existing.cend() || !DeviceDataHelper::isMap(*node)) {
            unknown->append(name);
            continue;
        }
        const QVariantMap request = it.value().toMap();
        if (request.contains(Children))
            collectUnknownItems(request.value(Children).toMap(), node->toMap().value(Children).toMap(), name, unknown);
    }
}

// The state Failed for every item whose request is still pending, in the
// shape of the children; nothing else of the items, so a write of it
// changes no other item and no value.
QVariantMap failPendingItems(const QVariantMap &children)
{
    QVariantMap out;
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        const QVariantMap node = it.value().toMap();
        QVariantMap write;
        if (node.value(Transaction).toMap().value(State).toString() == StatePending)
            write.insert(Transaction, QVariantMap{{State, StateFailed}});
        const QVariantMap below = failPendingItems(node.value(Children).toMap());
        if (!below.isEmpty())
            write.insert(Children, below);
        if (!write.isEmpty())
            out.insert(it.key(), write);
    }
    return out;
}

constexpr int kDefaultTransactionLimitMs = 300000;

bool isSettled(const QString &state)
{
    return state == StateSuccess || state == StateFailed || state == StateConfirmed || state == StateConfirmationFailed;
}
} // namespace

QString ZvxconPrivate::combinedTransactionState(const QVariantMap &children)
{
    const auto any = [&children](const QString &state) { return DeviceDataHelper::containsTransactionState(state, children); };
    if (any(StateFailed))
        return StateFailed;
    if (any(StateConfirmationFailed))
        return StateConfirmationFailed;
    const bool pending = any(StatePending);
    const bool success = any(StateSuccess);
    if (!pending && success)
        return StateSuccess;
    if (!pending && any(StateConfirmed))
        return StateConfirmed;
    if (pending)
        return StatePending;
    // No item takes part (a reset tree, or one without any request): there
    // is no outcome to tell.
    return QString();
}

QString ZvxconPrivate::transactionStatus(const QString &state)
{
    if (state == StateFailed)
        return QStringLiteral("SEND_TO_DEVICE_ERROR");
    if (state == StateSuccess)
        return QStringLiteral("SEND_TO_DEVICE_OK");
    if (state == StateConfirmed)
        return QStringLiteral("CONFIRM_SUCCESS");
    if (state == StateConfirmationFailed)
        return QStringLiteral("CONFIRM_ERROR");
    return QString();
}

QStringList ZvxconPrivate::unknownRequestItems(const QVariantMap &deviceTree, const QVariantMap &request)
{
    QStringList unknown;
    collectUnknownItems(rootOf(request).value(Children).toMap(), rootOf(deviceTree).value(Children).toMap(), QString(),
                        &unknown);
    return unknown;
}

void ZvxconPrivate::deviceSubscribeTransaction(Device *device)
{
    if (!device)
        return;
    device->requestCloudId(this, [this](const QVariant &cloudId) {
        if (cloudId.isValid() && !cloudId.toString().isEmpty())
            cloudManager->subscribeThingTransaction(cloudId.toString());
    });
}

void ZvxconPrivate::subscribeTransactionStates(Device *device)
{
    const QPointer<Device> guarded(device);
    device->subscribeTransactionTree(
        DeviceDataRoot,
        [this, guarded](const QVariantMap &tree) {
            if (guarded)
                combineTransactionStates(guarded, tree);
        },
        this);
}

void ZvxconPrivate::onNewTransaction(const QString &cloudId, const QVariantMap &data)
{
    deviceManager->getByCloudId(cloudId, this, [this, cloudId, data](Device *device) {
        if (!device) {
            qCWarning(lcZvxcon) << "Incoming remote configuration request, but no device with cloud id" << cloudId
                                << "was found.";
            return;
        }
        const QPointer<Device> guarded(device);
        device->transactionTree(this, [this, guarded, cloudId, data](const QVariantMap &current) {
            if (guarded)
                takeTransaction(guarded, cloudId, current, data);
        });
    });
}

void ZvxconPrivate::takeTransaction(Device *device, const QString &cloudId, const QVariantMap &current,
                                    const QVariantMap &data)
{
    const QVariantMap active = rootTransaction(current);
    const QString activeId = active.value(Id).toString();
    const QString newId = rootTransaction(data).value(Id).toString();
    if (newId.isEmpty()) {
        qCWarning(lcZvxcon) << "Incoming remote configuration request does not contain a transaction id. Request is "
                               "ignored.";
        return;
    }
    if (transactionIdsInProgress.contains(newId)) {
        if (peerLines.admit("request in progress", lcZvxcon()))
            qCInfo(lcZvxcon) << "Incoming remote configuration request is already in progress. This is a dupe, it "
                                "will be ignored.";
        return;
    }
    if (!activeId.isEmpty() && activeId == newId) {
        if (peerLines.admit("request active", lcZvxcon()))
            qCInfo(lcZvxcon).noquote() << "Active remote configuration request" << Logger::quoted(activeId)
                                       << " and new request " << Logger::quoted(newId)
                                       << " are identical, so there is nothing to do. This might happen if this is a "
                                          "resend and the current configuration proces just finished.";
        return;
    }
    // Only items the device has may be written; anything else could plant
    // keys in its tree that no connector ever answers.
    const QStringList unknown = unknownRequestItems(current, data);
    if (!unknown.isEmpty()) {
        qCWarning(lcZvxcon).noquote() << QStringLiteral("Remote configuration request %1 names items the device %2 "
                                                        "does not have (%3); it is refused.")
                                             .arg(Logger::quoted(newId), device->uuid().toString(QUuid::WithBraces),
                                                  Logger::quoted(unknown.join(QStringLiteral(", "))));
        cloudManager->transactionUpdate(cloudId, newId, transactionStatus(StateFailed));
        return;
    }

    QVariantMap tree = data;
    if (activeId.isEmpty()) {
        qCInfo(lcZvxcon).noquote() << "Device has no active remote configuration, therefor the request" << Logger::quoted(newId)
                                   << "will be commited.";
    } else {
        qCWarning(lcZvxcon).noquote() << "Device still has active remote configuration request" << Logger::quoted(activeId)
                                      << ", but a new request " << Logger::quoted(newId)
                                      << " was sent, so the current request will be canceled and replaced.";
        const QVariant null = QVariant::fromValue(nullptr);
        const QVariantMap reset = DeviceDataHelper::replaceMatchingSubtrees(
            current, Transaction, {{Id, null}, {State, null}, {Value, null}});
        tree = DeviceDataHelper::mergeMaps(reset, data);
        // The replaced request gets its one answer: it did not reach the
        // device. One that had already ended was answered before.
        if (!isSettled(active.value(State).toString()))
            reportTransactionState(device, activeId, StateFailed);
        // A state of the replaced request whose write was under way when it
        // was replaced must not follow that answer.
        replacedTransactions.insert(device->uuid(), activeId);
    }
    if (replacedTransactions.value(device->uuid()) == newId)
        replacedTransactions.remove(device->uuid());
    transactionIdsInProgress.append(newId);
    device->setTransactionTree(tree, this, [this, newId] { transactionIdsInProgress.removeAll(newId); });
    // Not every item a device has is written by one of its connectors: a
    // request that nobody carries out still gets its answer.
    const QPointer<Device> guarded(device);
    QTimer::singleShot(transactionLimitMs(), this, [this, guarded, newId] {
        if (guarded)
            expireTransaction(guarded, newId);
    });
}

int ZvxconPrivate::transactionLimitMs()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("ZVX_TRANSACTION_TIMEOUT", &ok);
    return ok && value > 0 ? value : kDefaultTransactionLimitMs;
}

void ZvxconPrivate::expireTransaction(Device *device, const QString &transactionId)
{
    // A new request has replaced this one: its tree is on its way to the
    // device, and the replaced request had its answer.
    if (replacedTransactions.value(device->uuid()) == transactionId)
        return;
    const QPointer<Device> guarded(device);
    // Read, check and write in one job on the device's worker: an item that
    // reaches its state while the expiry is under way is never set back.
    device->updateTransactionTree(
        [transactionId](const QVariantMap &tree) -> QVariantMap {
            const QVariantMap root = rootOf(tree);
            const QVariantMap transaction = root.value(Transaction).toMap();
            if (transaction.value(Id).toString() != transactionId || isSettled(transaction.value(State).toString()))
                return {};
            const QVariantMap failed = failPendingItems(root.value(Children).toMap());
            if (failed.isEmpty())
                return {};
            // The combined state follows from the items and is reported as usual.
            return {{DeviceDataRoot, QVariantMap{{Children, failed}}}};
        },
        this,
        [this, guarded, transactionId](const QVariantMap &written) {
            if (!guarded || written.isEmpty())
                return;
            qCWarning(lcZvxcon).noquote() << QStringLiteral("Remote configuration request %1 of device %2 was not "
                                                            "carried out within %3 ms; it failed.")
                                                 .arg(Logger::quoted(transactionId), guarded->uuid().toString(QUuid::WithBraces))
                                                 .arg(transactionLimitMs());
        });
}

void ZvxconPrivate::combineTransactionStates(Device *device, const QVariantMap &tree)
{
    const QVariantMap root = rootOf(tree);
    const QVariantMap transaction = root.value(Transaction).toMap();
    const QString id = transaction.value(Id).toString();
    // Item states without a request of the cloud have nobody to report to.
    if (id.isEmpty())
        return;
    const QString combined = combinedTransactionState(root.value(Children).toMap());
    if (combined.isEmpty() || transaction.value(State).toString() == combined)
        return;
    const QVariantMap write{{DeviceDataRoot, QVariantMap{{Transaction, QVariantMap{{State, combined}}}}}};
    const QPointer<Device> guarded(device);
    device->setTransactionTree(write, this, [this, guarded, id, combined] {
        if (guarded && combined != StatePending)
            reportTransactionState(guarded, id, combined);
    });
}

void ZvxconPrivate::reportTransactionState(Device *device, const QString &transactionId, const QString &state)
{
    // Notifications carry the tree as it was when it changed; two of them
    // may find the same new state before its write lands.
    const QString report = transactionId + QLatin1Char('\n') + state;
    const QUuid uuid = device->uuid();
    if (reportedTransactionStates.value(uuid) == report || replacedTransactions.value(uuid) == transactionId)
        return;
    reportedTransactionStates.insert(uuid, report);
    device->requestCloudId(this, [this, transactionId, state](const QVariant &cloudId) {
        if (!cloudId.isValid() || cloudId.toString().isEmpty()) {
            qCWarning(lcZvxcon).noquote() << "Outcome" << state << "of remote configuration request"
                                          << Logger::quoted(transactionId)
                                          << "has no thing to go to: the device has no cloud id";
            return;
        }
        cloudManager->transactionUpdate(cloudId.toString(), transactionId, transactionStatus(state));
    });
}
