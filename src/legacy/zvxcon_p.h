#pragma once

#include "zvxcon.h"

#include "loginsequences.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class Device;
class DeviceConnectionManager;
class DeviceManager;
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
    explicit ZvxconPrivate(Zvxcon *owner);
    ~ZvxconPrivate() override;

    // Banner, stores, SSDP announcement and the control point that looks for
    // other connectors; the rest follows once both stores are initialised.
    void init();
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
    QString successRedirect;
    QString errorRedirect;
    // Sign-in state -> PKCE code verifier, as the notifier announced them;
    // each is taken by the browser's return of its sign-in.
    LoginSequences loginSequences;
    Zvxcon *owner;

Q_SIGNALS:
    void devicesLoadedFromCache();
    void zvxconDeviceInitialized();
    void startedLookingForDevices();
    void cloudManagerReady();

public Q_SLOTS:
    void deviceInit(Device *device);
    void startLookingForDevices();
    void startCloudManager();
    void initZvxconDevice();

private:
    using DeviceLookup = void (DeviceManager::*)(const QString &, QObject *, std::function<void(Device *)>);
    void handleDeviceRoute(HttpRequest *request, HttpResponse *response, const QString &prefix, DeviceLookup lookup);
    void setup();
    void setupCloudManager();
    void checkOtherInstance(UpnpDeviceInterface *device, const QString &ownUsn);
    void onCloudManagerReady();
};
