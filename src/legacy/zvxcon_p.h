#pragma once

#include "zvxcon.h"

#include "logburst.h"
#include "loginsequences.h"
#include "pavexinformation.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>

#include <chrono>
#include <functional>

class AbstractDeviceConnector;
class Device;
class DeviceConnectionManager;
class DeviceCreator;
class DeviceDataModSet;
class DeviceManager;
class DeviceRegistrator;
class HttpRequest;
class HttpResponse;
class LegacyCloudManager;
class LumoSoftManager;
class NotifierInterface;
class PavexManager;
class QNetworkAccessManager;
class SsdpService;
class StorageProvider;
class ThingStateMap;
class UpnpControlPoint;
class UpnpDeviceInterface;
class UpnpManager;

class ZvxconPrivate : public QObject
{
    Q_OBJECT
public:
    // The largest request body the loopback port takes.
    static constexpr qint64 MaxRequestBody = 64 * 1024;

    explicit ZvxconPrivate(Zvxcon *owner);
    ~ZvxconPrivate() override;

    // Banner, stores, SSDP announcement and the control point that looks for
    // other connectors; the rest follows once both stores are initialised.
    void init();
    // At a stop, before the components go: devices being made for frames
    // that were read are finished and take them, within a deadline.
    void settleReadFrames();
    void waitForDevicesUnderWay();
    void sendCloudStateToNotifier();
    void setupZvxconDeviceListeners(Device *device);
    // The loopback HTTP routes, registered at construction.
    void registerHttpRoutes();

    NotifierInterface *notifier = nullptr;
    LegacyCloudManager *cloudManager = nullptr;
    DeviceManager *deviceManager = nullptr;
    DeviceConnectionManager *connectionManager = nullptr;
    PavexManager *pavexManager = nullptr;
    UpnpManager *upnpManager = nullptr;
    LumoSoftManager *lumoSoftManager = nullptr;
    StorageProvider *thingsStorage = nullptr;
    StorageProvider *authStorage = nullptr;
    ThingStateMap *thingStateMap = nullptr;
    SsdpService *ssdpService = nullptr;
    QNetworkAccessManager *networkAccessManager = nullptr;
    UpnpControlPoint *controlPoint = nullptr;
    // A new own device until the registry owns it.
    QPointer<Device> pendingOwnDevice;
    // Creators of devices for Pavex reports, each until its device is handed
    // over; one left at shutdown takes its unfinished device with it.
    QList<QPointer<DeviceCreator>> pendingCreators;
    // New devices waiting for the registry's answer whether their serial is
    // known; nobody else owns them meanwhile.
    QList<QPointer<Device>> devicesAwaitingLookup;
    // Serials whose created device is being checked against the registry.
    QSet<QString> serialsBeingAdded;
    // Registered devices that joined with a blank tree (their tree store set
    // aside): they get no connector and go nowhere in the cloud until they
    // have their tree again.
    QSet<QUuid> blankDevices;
    QString successRedirect;
    QString errorRedirect;
    // Sign-in state -> PKCE code verifier, as the notifier announced them;
    // each is taken by the browser's return of its sign-in.
    LoginSequences loginSequences;
    Zvxcon *owner;

    // A Pavex serial whose lookup, write or creation has not finished. An
    // attempt that never reports back is given up once expiry has passed;
    // attempt tells a late answer of a given-up attempt from the current one.
    struct SerialInProgress
    {
        QDeadlineTimer expiry;
        quint64 attempt = 0;
    };
    // Keyed by the trimmed serial.
    QHash<QString, SerialInProgress> serialsInProgress;
    // Lines a peer can cause again and again: reports that are ignored (any
    // host on the segment can send them), requests the cloud sends again.
    LogBurst peerLines;
    // The start's lines while it waits for room on the disk, one per attempt.
    LogBurst waitLines;
    // At most one registration per device, from its first deviceRegister
    // until the registrator reports finished.
    QMap<Device *, DeviceRegistrator *> registrators;
    quint64 lastSerialAttempt = 0;

    // Per device, the sign-in generation whose resetting of the update times
    // the device has taken; a read is taken only once it has, so that it is
    // made against the current way's times.
    QHash<QUuid, quint64> updateTimesGeneration;
    // Devices whose read waits for that reset.
    QSet<QUuid> readsAwaitingReset;

    // Remote configuration requests accepted and not yet in their device.
    QStringList transactionIdsInProgress;
    // Per device uuid, the last outcome reported ("id\nstate").
    QHash<QUuid, QString> reportedTransactionStates;
    // Per device, the last request that a newer one replaced.
    QHash<QUuid, QString> replacedTransactions;

    // The one state of a request from its items' states; empty when no item
    // takes part.
    static QString combinedTransactionState(const QVariantMap &children);
    // The cloud's status text of a combined state; empty for "Pending".
    static QString transactionStatus(const QString &state);
    // Dotted names of the request's items that the device's tree lacks.
    static QStringList unknownRequestItems(const QVariantMap &deviceTree, const QVariantMap &request);

    // Devices whose meta send runs now; for tests.
    int metaSendsRunning() const { return int(metaSends.size()); }

    // How long a Pavex serial may stay in progress before a new report of it
    // is processed again.
    static std::chrono::milliseconds serialInProgressLimit();
    static void setSerialInProgressLimit(std::chrono::milliseconds limit);

Q_SIGNALS:
    void devicesLoadedFromCache();
    void zvxconDeviceInitialized();
    void startedLookingForDevices();
    void cloudManagerReady();

public Q_SLOTS:
    void processDiscovery(PavexInformation info);
    void deviceInit(Device *device);
    void sendMetaAndRequestConfig(Device *device);
    void flushDevice();
    void sendDeviceDataToCloud(Device *device);
    void startLookingForDevices();
    void startCloudManager();
    void initZvxconDevice();
    // A new own device; asked for again while the disk has no room for it.
    void makeZvxconDevice();

private:
    enum class Announcer { Upnp, LumoSoft };

    using DeviceLookup = Device *(DeviceManager::*)(const QString &) const;
    void handleDeviceRoute(HttpRequest *request, HttpResponse *response, const QString &prefix, DeviceLookup lookup);
    void setup();
    void setupUpnpManager();
    void setupLumoSoftManager();
    void takeAnnouncedDevice(Device *device, Announcer announcer);
    // The registry's answer whether the announced device's serial is known.
    void lookUpAnnouncedDevice(const QPointer<Device> &guarded, const QString &sn, Announcer announcer);
    void reportSurplusLumoSoftDevice(const QString &sn, const QString &ref, const QString &name);
    void finishSerial(const QString &sn, quint64 attempt);
    void addCreatedDevice(Device *device, const QString &sn, quint64 attempt);
    // Registers a device that discovery was admitted to create.
    // False, nothing registered, when another device holds the serial by now.
    bool registerAdmitted(Device *device, const QString &sn);
    // A registered device whose tree was blank has been given it again: it
    // gets the cloud id the registry kept for it, then what every device
    // gets as it joins (deviceInit()).
    void deviceFilled(Device *device);
    // Whether a device announced or created is a registered one given its
    // tree (DeviceCreator), not a new one.
    bool isRegistered(Device *device) const;
    void deviceCloudManagerConnect(Device *device);
    // One meta send of the device: reads, then the cloud request.
    void runMetaSend(Device *device);
    void linkConnector(AbstractDeviceConnector *connector);
    void setupCloudManager();
    void watchMultipleLegacies(Device *device);
    // Write results, configurations, deletions and connection changes of
    // the cloud bridge.
    void onDeviceWritten(Device *device, const DeviceDataModSet &updateTimestamps);
    void onDeviceDeletedInCloud(const QString &cloudId);
    void onEstablishedConnection(bool orgChanged);
    void onAuthenticationStateChanged(bool state);
    void deviceRegister(Device *device);
    void onRegistrationFinished(Device *device, bool state);
    // Takes a device deleted in the cloud out of the connector for good.
    void retireDevice(Device *device, const QString &sn);
    static QString applicationId();
    void checkOtherInstance(UpnpDeviceInterface *device, const QString &ownUsn);
    void onCloudManagerReady();
    // Remote configuration.
    void deviceSubscribeTransaction(Device *device);
    void subscribeTransactionStates(Device *device);
    void onNewTransaction(const QString &cloudId, const QVariantMap &data);
    void takeTransaction(Device *device, const QString &cloudId, const QVariantMap &current, const QVariantMap &data);
    void combineTransactionStates(Device *device, const QVariantMap &tree);
    void reportTransactionState(Device *device, const QString &transactionId, const QString &state);
    // A request still pending after the limit (ZVX_TRANSACTION_TIMEOUT, ms)
    // fails: its pending items are marked failed.
    static int transactionLimitMs();
    void expireTransaction(Device *device, const QString &transactionId);

    // The meta send of each device while one runs: a change meanwhile counts
    // up requested, and the running send, when it finds that, starts over
    // with the current tree instead of sending the one it read.
    struct MetaSend
    {
        quint64 requested = 0;
    };
    QHash<QUuid, MetaSend> metaSends;

    friend class TestZvxconTransactions;
};
