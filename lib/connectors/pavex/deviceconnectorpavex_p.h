#pragma once

#include "abstractdeviceconnector_p.h"
#include "deviceconnectorpavex.h"

#include <QMap>
#include <functional>
#include <QPointer>
#include <QStringList>
#include <QVariant>

class DeviceConnectorPavexPrivate : public AbstractDeviceConnectorPrivate
{
    Q_OBJECT

public:
    explicit DeviceConnectorPavexPrivate(DeviceConnectorPavex *q);

    // A transaction whose value went out; the answer applies to it only while
    // the item still holds this very transaction.
    struct SentItem
    {
        QString path;
        QVariant id;
        QVariant value;
    };

    // Dotted paths (whole transaction tree) of the items this connector
    // answers, and which of them feed each key of the settings.
    static const QStringList &answeredItems();
    static const QList<QPair<QString, QStringList>> &sendableItems();

    void subscribe(AbstractDevice *device);
    // Reads the hardware address and the whole transaction tree, then hands
    // out what is pending. Repeated calls while a read runs fold into one.
    void triggerNetworkConfigurationUpdates(AbstractDevice *device);
    void handOut(AbstractDevice *device, const QVariantMap &tree, const QVariant &mac);
    void updatePendingTransactionState(const QObject *identifier, const QString &state);
    // The items handed out went to the device: "Pending" becomes "Success"
    // until the device confirms or fails them.
    void markSent(const QObject *identifier);
    // Writes only the given item states (path -> state); done runs after the write.
    void writeStates(AbstractDevice *device, const QMap<QString, QString> &states,
                     std::function<void()> done = {});

    QPointer<QObject> subscription;
    QPointer<AbstractDevice> subscribedDevice;
    QList<SentItem> inFlight;
    bool reading = false;
    bool readAgain = false;
    // Changes with every state write and every change of inFlight; a tree read
    // that began before such a change is stale and is read again.
    quint64 generation = 0;
    // While the "Success" states are being written, an answer of the manager
    // waits for them, so it never lands before them and gets overwritten.
    bool markingSent = false;
    QString deferredState;

private:
    Q_DECLARE_PUBLIC(DeviceConnectorPavex)
};
