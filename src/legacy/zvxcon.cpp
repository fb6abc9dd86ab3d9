#include "zvxcon.h"
#include "zvxcon_p.h"

#include "device.h"
#include "deviceconnectionmanager.h"
#include "devicemanager.h"
#include "jsonwebtoken.h"
#include "legacycloudmanager.h"
#include "localserver.h"
#include "lumosoftmanager.h"
#include "monitoring.h"
#include "notifierinterface.h"
#include "pavexmanager.h"
#include "ssdpservice.h"
#include "storageprovider.h"
#include "systemhelper.h"
#include "thingstatemap.h"
#include "upnpcontrolpoint.h"
#include "upnpdeviceinterface.h"
#include "upnpmanager.h"
#include "zvxconparameterwriter.h"


#include <QDateTime>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <new>

Q_LOGGING_CATEGORY(lcZvxcon, "zvxcon")

namespace {

const QString kServiceType = QStringLiteral("urn:kalvo-com:service:zvxcon:1");
const QString kApplicationName = QStringLiteral("ZorvexConnector");
const QString kVersion = QStringLiteral("2025.04.0.883");
const QString kDefaultRedirect = QStringLiteral("https://app.zorvex.kalvo.com/");
const QString kDefaultRedirectError = QStringLiteral("https://login.zorvex.kalvo.com/error?brand=kz");

int environmentNumber(const char *name, const QString &fallback)
{
    return qEnvironmentVariable(name, fallback).toInt(nullptr, 10);
}

template<typename T>
T *checked(T *object)
{
    if (!object)
        qBadAlloc();
    return object;
}

} // namespace

// ---------------------------------------------------------------------------

Zvxcon::Zvxcon(int &argc, char **argv)
    : ZvxconDetail::CoreApplicationOwner(argc, argv)
    , HttpServerApplication(core.get(), kApplicationName, configuredHttpPort())
    , d(new ZvxconPrivate(this))
{
    connect(this, &HttpServerApplication::failedToStart, this, [](int port) {
        qCInfo(lcZvxcon).noquote()
            << QStringLiteral("Failed to start HTTP server on port %1. SSDP discovery may not work.").arg(port);
    });
    connect(this, &HttpServerApplication::started, this, [](int port) {
        qCInfo(lcZvxcon) << "ZVXCON HTTP server accessible on: " << QStringLiteral("http://localhost:%1").arg(port);
    });
    d->registerHttpRoutes();
}

Zvxcon::~Zvxcon()
{
    stop();
    // The components stop and join their threads here, while the Qt
    // application object still exists.
    delete d;
    d = nullptr;
    qCInfo(lcZvxcon) << "Connector stopped: every component has ended its threads.";
}

int Zvxcon::configuredHttpPort()
{
    return environmentNumber("ZVXHTTPPORT", QStringLiteral("50321"));
}

void Zvxcon::start()
{
    HttpServerApplication::init();
    d->init();
}

void Zvxcon::stop()
{
    onAboutToQuit();
    QCoreApplication::quit();
}

// ---------------------------------------------------------------------------

ZvxconPrivate::ZvxconPrivate(Zvxcon *owner)
    : QObject(owner)
    , successRedirect(qEnvironmentVariable("ZVXREDIRECT", kDefaultRedirect))
    , errorRedirect(qEnvironmentVariable("ZVXREDIRECTERROR", kDefaultRedirectError))
    , owner(owner)
{
}

ZvxconPrivate::~ZvxconPrivate()
{
    // Users before what they use: children would go in the order of their
    // creation, the stores first, while the registry's thread still reads
    // "things" and the cloud manager still writes "auth".
    const auto release = [](auto *&object) {
        delete object;
        object = nullptr;
    };
    release(notifier);
    release(cloudManager);
    release(thingStateMap);
    release(lumoSoftManager);
    release(upnpManager);
    release(connectionManager);
    release(pavexManager);
    delete pendingOwnDevice.data();
    release(deviceManager);
    release(controlPoint);
    release(networkAccessManager);
    release(ssdpService);
    release(authStorage);
    release(thingsStorage);
}

void ZvxconPrivate::init()
{
    qCInfo(lcZvxcon).noquote() << QStringLiteral("%1 - %2 version %3.").arg(QStringLiteral("Kalvo"),
                                                                          QStringLiteral("Zorvex"), kVersion);
    QThread::currentThread()->setObjectName(QStringLiteral("MainThread"));

    thingsStorage = checked(StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("things"), this));
    authStorage = checked(StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("auth"), this));

    const QString usn = QStringLiteral("uuid:") + SystemHelper::machineId() + QStringLiteral("::") + kServiceType;
    ssdpService = new SsdpService(this, quint16(owner->port()), QStringLiteral("/description.xml"), kServiceType, usn,
                                  QStringLiteral("OS/version UPnP/1.1 QX/0.1"), 1900);
    ssdpService->editAndSaveDiscoverXML(QStringLiteral(":/template/description.xml"));

    // Three announcements spread over the first 200 ms, so that a lost
    // datagram is made good at once.
    const int r1 = int(QRandomGenerator::global()->bounded(100u));
    const int r2 = int(QRandomGenerator::global()->bounded(100u));
    ssdpService->alive();
    QTimer::singleShot(r1, ssdpService, &SsdpService::alive);
    QTimer::singleShot(r1 + r2, ssdpService, &SsdpService::alive);

    networkAccessManager = new QNetworkAccessManager(this);
    controlPoint = new UpnpControlPoint(kServiceType, networkAccessManager, this);
    controlPoint->start(10000);
    connect(controlPoint, &UpnpControlPoint::discoveredDevice, this,
            [this, usn](UpnpDeviceInterface *device) { checkOtherInstance(device, usn); });
    controlPoint->discover(1900);

    connect(authStorage, &StorageProvider::initialized, thingsStorage, &StorageProvider::start);
    connect(thingsStorage, &StorageProvider::initialized, this, &ZvxconPrivate::setup, Qt::QueuedConnection);
    authStorage->start();
}

void ZvxconPrivate::checkOtherInstance(UpnpDeviceInterface *device, const QString &ownUsn)
{
    connect(device, &UpnpDeviceInterface::deviceSeen, this, [device, ownUsn] {
        const auto information = device->serviceInformation();
        if (information.usn != ownUsn) {
            qCWarning(lcZvxcon).noquote()
                << "Another instance of ZVX was discovered running in the network (again). This instance runs at:"
                       + information.senderAddress + " . Please uninstall other instances of ZVX";
        }
    });
    const auto information = device->serviceInformation();
    if (information.usn == ownUsn)
        return;
    Monitoring::report(QStringLiteral("Discovered an additional instance of ZVX in the network."),
                       MonitoringReport(QVariantMap{{QStringLiteral("runningAt"), information.senderAddress}}));
    qCWarning(lcZvxcon).noquote() << "Another Zorvex has been discovered in the network. This instance runs at: "
                                         + information.senderAddress + " . Please uninstall other instances of ZVX";
}

void ZvxconPrivate::setup()
{
    connectionManager = checked(new (std::nothrow) DeviceConnectionManager(this));
    qCInfo(lcZvxcon) << "Created the connection manager";

    deviceManager = checked(new (std::nothrow) DeviceManager(this, thingsStorage));
    connect(deviceManager, &DeviceManager::deviceAdded, this, &ZvxconPrivate::deviceInit);
    connect(deviceManager, &DeviceManager::initialized, this, &ZvxconPrivate::devicesLoadedFromCache);
    qCInfo(lcZvxcon) << "Created the device registry";

    pavexManager = checked(new (std::nothrow) PavexManager(this));
    qCInfo(lcZvxcon) << "Created the Pavex manager";

    upnpManager = new UpnpManager(this);
    qCInfo(lcZvxcon) << "Created the UPnP manager";

    lumoSoftManager = new LumoSoftManager(this);
    qCInfo(lcZvxcon) << "Created the LumoSoft manager";

    setupCloudManager();
    qCInfo(lcZvxcon) << "Created the cloud bridge";

    notifier = new NotifierInterface(this);
    connect(notifier, &NotifierInterface::signOutRequested, cloudManager, &CloudManager::signOut);
    connect(notifier, &NotifierInterface::cloudStateRequested, this, &ZvxconPrivate::sendCloudStateToNotifier);
    connect(notifier, &NotifierInterface::worstThingStateRequested, this,
            [this] { notifier->sendWorstThingState(thingStateMap->worstThingState()); });
    connect(notifier, &NotifierInterface::loginSequenceStarted, this,
            [this](const QString &state, const QString &challenge) { loginSequences.insert(state, challenge); });
    connect(thingStateMap, &ThingStateMap::worstThingStateChanged, notifier, &NotifierInterface::sendWorstThingState);
    connect(owner->localServer(), &LocalServer::newConnection, notifier, &NotifierInterface::setNotifierConnection);
    qCInfo(lcZvxcon) << "Created the notifier interface";

    connect(this, &ZvxconPrivate::devicesLoadedFromCache, this, &ZvxconPrivate::initZvxconDevice);
    connect(this, &ZvxconPrivate::zvxconDeviceInitialized, this, &ZvxconPrivate::startLookingForDevices);
    connect(this, &ZvxconPrivate::startedLookingForDevices, this, &ZvxconPrivate::startCloudManager);
    connect(this, &ZvxconPrivate::cloudManagerReady, this, &ZvxconPrivate::onCloudManagerReady);

    deviceManager->start();
}

void ZvxconPrivate::setupCloudManager()
{
    CollectSettings settings;
    settings.timeout = environmentNumber("ZVXCOLLECTTIMEOUT", QStringLiteral("420000"));
    settings.jitter = environmentNumber("ZVXCOLLECTJITTER", QStringLiteral("120000"));
    cloudManager = new LegacyCloudManager(this, kApplicationName + QLatin1Char(':') + kVersion, authStorage, settings);
    thingStateMap = new ThingStateMap(this);
    connect(cloudManager, &CloudManager::initalized, this, &ZvxconPrivate::cloudManagerReady);
}

void ZvxconPrivate::deviceInit(Device *device)
{
    if (!device)
        return;
    connectionManager->connect(device);
}

void ZvxconPrivate::startLookingForDevices()
{
    const int max = environmentNumber("ZVXPAVEXDETECTIONINTERVALMAX", QStringLiteral("30"));
    const int min = environmentNumber("ZVXPAVEXDETECTIONINTERVALMIN", QStringLiteral("20"));
    pavexManager->start(min, max);
    lumoSoftManager->start();
    upnpManager->start();
    qCInfo(lcZvxcon) << "Started looking for devices...";
    Q_EMIT startedLookingForDevices();
}

void ZvxconPrivate::startCloudManager()
{
    qCInfo(lcZvxcon) << "Start trying to connect to cloud...";
    cloudManager->start();
}

void ZvxconPrivate::onCloudManagerReady()
{
    qCInfo(lcZvxcon) << "CloudManager is ready...";
    sendCloudStateToNotifier();
}

void ZvxconPrivate::sendCloudStateToNotifier()
{
    if (!cloudManager || !notifier)
        return;
    const bool isConnected = cloudManager->isConnected();
    const bool isAuth = cloudManager->isAuth();
    const bool isRefreshTokenEmpty = cloudManager->refreshToken().payload().isEmpty();
    notifier->sendCloudState(isConnected, isAuth, isRefreshTokenEmpty);
}

// ---------------------------------------------------------------------------
// The connector's own device

void ZvxconPrivate::initZvxconDevice()
{
    const QString machineId = SystemHelper::machineId();
    deviceManager->getBySn(machineId, this, [this, machineId](Device *found) {
        qCInfo(lcZvxcon) << "Initializing ZvxconDevice" << machineId;
        Device *device = found;
        if (found) {
            QPointer<Device> guarded(found);
            ZvxconParameterWriter::updateDeviceInformation(found, [this, guarded] {
                if (guarded)
                    setupZvxconDeviceListeners(guarded);
                qCInfo(lcZvxcon) << "Finished loading cached devices. Stored ZvxconDevice info was updated.";
                Q_EMIT zvxconDeviceInitialized();
            });
        } else {
            device = new Device(QUuid::createUuid(), QVariantMap());
            device->setObjectName(QStringLiteral("Virtual QX Device"));
            pendingOwnDevice = device;
            QPointer<Device> guarded(device);
            connect(
                device, &Device::initialized, this,
                [this, guarded] {
                    if (!guarded)
                        return;
                    ZvxconParameterWriter::initDevice(guarded, [this, guarded] {
                        if (!guarded)
                            return;
                        deviceManager->addDevice(guarded);
                        pendingOwnDevice.clear();
                        setupZvxconDeviceListeners(guarded);
                        qCInfo(lcZvxcon) << "Finished loading cached devices. A new ZvxconDevice was created.";
                        Q_EMIT zvxconDeviceInitialized();
                    });
                },
                Qt::QueuedConnection);
            device->start();
        }
        QPointer<Device> guarded(device);
        connect(pavexManager, &PavexManager::multipleLegaciesDetected, pavexManager, [guarded] {
            ZvxconParameterWriter::updateMultipleLegaciesDetectedTimestamp(guarded, QDateTime::currentDateTimeUtc());
        }, Qt::DirectConnection);
    });
}

void ZvxconPrivate::setupZvxconDeviceListeners(Device *device)
{
    if (!device) {
        qCWarning(lcZvxcon) << "setupZvxconDeviceListeners called with invalid device";
        return;
    }
    QPointer<PavexManager> pavex(pavexManager);
    device->subscribeValueTree(
        QStringLiteral("settings.pavex.interfaces"),
        [pavex](const QVariantMap &tree) {
            if (pavex)
                pavex->setInterfaceFilter(ZvxconParameterWriter::interfaceFilter(tree));
        },
        pavexManager);
}
