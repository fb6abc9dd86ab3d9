// Parameter transactions of the Modbus connector: mapped onto device
// properties, written by the reader, their results recorded as states, read
// back, and alarm confirmations checked against the current message.
#include "deviceconnectormodbus_p.h"

#include "kalvomodbuspropertyreader.h"
#include "mapperqueue.h"
#include "mappinghelper.h"
#include "logburst.h"
#include "modbusconnectorlogging.h"
#include "storageprovider.h"

#include <QPointer>
#include <QTimer>

namespace {
const QString kState = QStringLiteral("state");
const QString kValue = QStringLiteral("value");
const QString kRootTransaction = QStringLiteral("deviceData.transaction");
const QString kAlarmActionTransaction = QStringLiteral("deviceData.children.properties.children.Alarm_Action.transaction");
const QStringList kMessageTransaction{QStringLiteral("deviceData"), QStringLiteral("children"),
                                      QStringLiteral("messages"), QStringLiteral("transaction")};

// For Alarm_Action this lists the same keys that kAlarmActionTransaction spells as one dotted
// string.
QStringList propertyTransactionPath(const QString &name)
{
    return {QStringLiteral("deviceData"), QStringLiteral("children"), QStringLiteral("properties"),
            QStringLiteral("children"), name, QStringLiteral("transaction")};
}

constexpr int ReadBackDelayMs = 1000;
} // namespace

// Looks at the state of the root transaction alone: Success leads to the read back, Pending to the
// write. Any other state, an empty one included, does nothing, so a failed transaction ends here.
void DeviceConnectorModbusPrivate::continueTransaction(const QVariantMap &tree)
{
    const QString state = MappingHelper::subTree(tree, kRootTransaction).value(kState).toString();
    if (state == QLatin1String("Success")) {
        qCDebug(lcModbusConnector) << readerName() << "Read succeeded Transaction";
        readTransaction(tree);
    } else if (state == QLatin1String("Pending")) {
        qCDebug(lcModbusConnector) << readerName() << "Perform pending Transaction";
        performTransaction(tree);
    }
}

void DeviceConnectorModbusPrivate::performTransaction(const QVariantMap &tree)
{
    if (!device || !reader)
        return;
    const QVariantMap mapped = mapperQueue->mapTransaction(tree);
    // A tree that the mapping changes is only stored here; it is written on a later call, once
    // mapping the stored tree leaves it unchanged. mapTransaction must therefore settle: if it
    // kept altering its own result, the tree would be stored again and again and never reach the
    // reader.
    if (mapped != tree) {
        // The device's change notification brings the mapped tree back.
        device->setTransactionTree(mapped, this, {});
        return;
    }
    // A pending alarm action is written only after alarmCheck has compared it with the current
    // message; other transactions go straight to the reader.
    if (MappingHelper::subTree(tree, kAlarmActionTransaction).value(kState).toString() == QLatin1String("Pending")) {
        // A current message that cannot be read is no answer to compare
        // with: the action fails, said so, and may be asked again.
        device->requestCurrentMessage(
            this, [this, tree](const QVariantMap &message) { alarmCheck(tree, message); },
            [this](int code) {
                // Static, so all connectors share one limiter. It holds back only the log line;
                // the Failed state is set either way.
                static SharedLogBurst lines;
                if (lines.admit("current message unread", lcModbusConnector()))
                    qCWarning(lcModbusConnector).noquote()
                        << QStringLiteral("The alarm action fails: the device's current message cannot be read "
                                          "(%1)")
                               .arg(StorageProvider::healingCause(code));
                updateTransactionState({{QStringLiteral("Alarm_Action"), QStringLiteral("Failed")}});
            });
        return;
    }
    reader->writeTransaction(tree);
}

// Writes only if the request lists exactly one message and its id equals the current one. A
// request for id 7 while id 9 is current fails, and so does a request listing both 7 and 9.
void DeviceConnectorModbusPrivate::alarmCheck(const QVariantMap &tree, const QVariantMap &currentMessage)
{
    const QVariantList messages = MappingHelper::subTree(tree, kMessageTransaction).value(kValue).toList();
    const QString currentId = currentMessage.value(QStringLiteral("id")).toString();
    // Without a current message (none yet, or the all-clear) there is nothing
    // to confirm, whatever id the request names.
    if (messages.size() == 1 && reader && !currentId.isEmpty()
        && messages.first().toMap().value(QStringLiteral("message")).toMap().value(QStringLiteral("id")).toString()
            == currentId) {
        reader->writeTransaction(tree);
        return;
    }
    qCDebug(lcModbusConnector) << "message transaction failed because transaction id are not the same as the current alarm";
    updateTransactionState({{QStringLiteral("Alarm_Action"), QStringLiteral("Failed")}});
}

void DeviceConnectorModbusPrivate::storeWriteResults(QVariantMap values)
{
    // Alarm_Action with true becomes Success, with false Failed. A value that does not convert to
    // a boolean reads as false and so counts as Failed.
    for (auto it = values.begin(); it != values.end(); ++it)
        it.value() = it.value().toBool() ? QStringLiteral("Success") : QStringLiteral("Failed");
    updateTransactionState(values);
}

void DeviceConnectorModbusPrivate::updateTransactionState(const QVariantMap &values)
{
    if (!device)
        return;
    // The tree arrives in a callback, by which time the device may be destroyed; the guarded
    // pointer is then null and the update is dropped.
    const QPointer<AbstractDevice> guarded(device);
    device->transactionTree(this, [this, guarded, values](const QVariantMap &current) {
        if (!guarded)
            return;
        // Taken from the tree before the new states go in, so that messages are confirmed only by
        // the update that moves their transaction from Pending to Success. Without it, a later
        // update of an already succeeded transaction would confirm the same messages again.
        const bool messagePending =
            MappingHelper::subTree(current, kMessageTransaction).value(kState).toString() == QLatin1String("Pending");
        QVariantMap tree = current;
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            const QStringList path = propertyTransactionPath(it.key());
            // Only the state is replaced and the rest of the node is kept. Each round works on the
            // tree of the round before, so several results end up in one tree.
            QVariantMap node = MappingHelper::subTree(tree, path);
            node.insert(kState, it.value().toString());
            tree = MappingHelper::insertTree(tree, path, node, QString());
        }
        // Has to follow the loop, as it works on the new property states. The loop touches
        // property nodes only, so a change of the message transaction to Success, tested below,
        // can come only from this call.
        tree = mapperQueue->mapTransactionState(tree);
        guarded->setTransactionTree(tree, this, [this, guarded, tree, messagePending] {
            const QVariantMap messageTransaction = MappingHelper::subTree(tree, kMessageTransaction);
            if (!guarded || !messagePending || messageTransaction.value(kState).toString() != QLatin1String("Success"))
                return;
            // The device has confirmed the alarm: the transaction's success
            // stands whatever the store does. The stored row follows, and on
            // a full disk waits for room (MessageDeviceData::confirm).
            const QVariantList messages = messageTransaction.value(kValue).toList();
            for (const QVariant &element : messages) {
                guarded->confirmMessage(
                    element.toMap().value(QStringLiteral("message")).toMap(),
                    [](QVariant &answer) { qCDebug(lcModbusConnector) << "confirm alarm state: " << answer.toBool(); },
                    this);
            }
        });
    });
}

void DeviceConnectorModbusPrivate::readTransaction(const QVariantMap &tree)
{
    // The tree is mapped at once but handed over a second later. The reader is tested only then,
    // since it may be gone by that time, and with this as the timer's context nothing runs after
    // the connector's private object is destroyed.
    const QVariantMap mapped = mapperQueue->mapTransactionRead(tree);
    QTimer::singleShot(ReadBackDelayMs, this, [this, mapped] {
        if (reader)
            reader->readTransaction(mapped);
    });
}
