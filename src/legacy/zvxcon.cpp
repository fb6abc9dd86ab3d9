#include "zvxcon.h"
#include "zvxcon_p.h"
#include "zvxversion.h"

#include "abstractdeviceconnector.h"
#include "device.h"
#include "deviceconnectionmanager.h"
#include "deviceconnectorlumosoft.h"
#include "deviceconnectorax50.h"
#include "deviceconnectorpavex.h"
#include "deviceconnectorupnp.h"
#include "devicecreator.h"
#include "devicedatahelper.h"
#include "devicedatamodset.h"
#include "discoveryadmission.h"
#include "devicemanager.h"
#include "jsonwebtoken.h"
#include "legacycloudmanager.h"
#include "localserver.h"
#include "logger.h"
#include "lumosoftmanager.h"
#include "monitoring.h"
#include "notifierinterface.h"
#include "pavexdevicedata.h"
#include "pavexmanager.h"
#include "ssdpservice.h"
#include "roomwait.h"
#include "unqlitestorage.h"
#include "storageprovider.h"
#include "systemhelper.h"
#include "thingstatemap.h"
#include "upnpcontrolpoint.h"
#include "upnpdeviceinterface.h"
#include "upnpmanager.h"
#include "zvxconparameterwriter.h"


#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <new>

Q_LOGGING_CATEGORY(lcZvxcon, "zvxcon")

namespace {

const QString kServiceType = QStringLiteral("urn:kalvo-com:service:zvxcon:1");
const QString kApplicationName = QStringLiteral("ZorvexConnector");
const QString kVersion = QStringLiteral(ZVX_VERSION);
const QString kDefaultRedirect = QStringLiteral("https://app.zorvex.kalvo.com/");
const QString kDefaultRedirectError = QStringLiteral("https://login.zorvex.kalvo.com/error?brand=kz");
// A stop waits this long at most for devices being made from frames read.
constexpr int kSettleReadFramesMs = 5000;

// Longer than any lookup, write or creation that is still going somewhere
// (a registry lookup waits at most a few seconds per device).
std::atomic<qint64> serialInProgressLimitMs{120000};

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
    d->settleReadFrames();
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
    if (!HttpServerApplication::init())
        return;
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
    for (const QPointer<DeviceCreator> &creator : std::as_const(pendingCreators))
        delete creator.data();
    for (const QPointer<Device> &device : std::as_const(devicesAwaitingLookup))
        delete device.data();
    release(deviceManager);
    release(controlPoint);
    release(networkAccessManager);
    release(ssdpService);
    release(authStorage);
    release(thingsStorage);
}

void ZvxconPrivate::settleReadFrames()
{
    if (!lumoSoftManager)
        return;
    // A clean stop writes what was read: the frames the clients had sent are
    // handed on first, then those waiting for a device being made are waited
    // for; what still waits for a device (one that could not load, or is
    // still being made) is kept for the next start.
    lumoSoftManager->finishReading();
    waitForDevicesUnderWay();
    lumoSoftManager->keepWaitingFrames();
}

void ZvxconPrivate::waitForDevicesUnderWay()
{
    if (!lumoSoftManager->hasFramesForDevicesUnderWay())
        return;
    // The device is made, registered and handed its frames on this thread's
    // events; its connector's writer hands them to it as it goes.
    qCInfo(lcZvxcon) << "Stopping: LumoSoft frames wait for devices being made; waiting for them at most"
                     << kSettleReadFramesMs << "ms.";
    const QDeadlineTimer deadline(kSettleReadFramesMs);
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, &loop, [this, &loop, &deadline] {
        if (!lumoSoftManager->hasFramesForDevicesUnderWay() || deadline.hasExpired())
            loop.quit();
    });
    tick.start();
    loop.exec();
    if (lumoSoftManager->hasFramesForDevicesUnderWay())
        qCWarning(lcZvxcon) << "Stopping: LumoSoft frames still wait for their devices; they are kept.";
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
    // The registered devices count against what discovery may still create,
    // as they come and go: a cap reached ends when devices are deleted.
    const auto countKnownDevices = [this] {
        deviceManager->devicesCount(this, [](int count) { DiscoveryAdmission::instance().setKnownDevices(count); });
    };
    connect(deviceManager, &DeviceManager::initialized, this, countKnownDevices);
    connect(deviceManager, &DeviceManager::deviceAdded, this, countKnownDevices);
    connect(deviceManager, &DeviceManager::deviceRemoved, this, countKnownDevices);
    qCInfo(lcZvxcon) << "Created the device registry";

    pavexManager = checked(new (std::nothrow) PavexManager(this));
    connect(pavexManager, &PavexManager::deviceInformationReceived, this, &ZvxconPrivate::processDiscovery);
    qCInfo(lcZvxcon) << "Created the Pavex manager";

    setupUpnpManager();
    qCInfo(lcZvxcon) << "Created the UPnP manager";

    setupLumoSoftManager();
    qCInfo(lcZvxcon) << "Created the LumoSoft manager";

    setupCloudManager();
    qCInfo(lcZvxcon) << "Created the cloud bridge";

    notifier = new NotifierInterface(this);
    notifier->setLoopbackPort(owner->port());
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

QString ZvxconPrivate::applicationId()
{
    return kApplicationName + QLatin1Char(':') + kVersion;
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
    deviceManager->forEachDevices(this, [this](Device *device) { deviceSubscribeTransaction(device); });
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
// Devices coming in: Pavex reports, devices announced by the UPnP and
// LumoSoft managers, and the wiring of every registered device.

std::chrono::milliseconds ZvxconPrivate::serialInProgressLimit()
{
    return std::chrono::milliseconds(serialInProgressLimitMs.load());
}

void ZvxconPrivate::setSerialInProgressLimit(std::chrono::milliseconds limit)
{
    serialInProgressLimitMs.store(limit.count());
}

void ZvxconPrivate::processDiscovery(PavexInformation info)
{
    // Trimmed once: the checks, the bookkeeping, the registry lookup and the
    // device all see the same serial, so " SN1" and "SN1" are one device.
    info.sn = info.sn.trimmed();
    const QString sn = info.sn;
    if (info.ref.trimmed().isEmpty()) {
        if (peerLines.admit("no reference", lcZvxcon()))
            qCInfo(lcZvxcon) << "Discovered device ignored because REF is empty. Please contanct a technician."
                             << info.toString();
        return;
    }
    if (info.name.trimmed().isEmpty()) {
        if (peerLines.admit("no name", lcZvxcon()))
            qCInfo(lcZvxcon) << "Discovered device ignored because Name is empty. Please contanct a technician."
                             << info.toString();
        return;
    }
    if (sn.isEmpty() || sn.compare(QLatin1String("SN_not_set"), Qt::CaseInsensitive) == 0) {
        if (peerLines.admit("no serial", lcZvxcon()))
            qCInfo(lcZvxcon) << "Discovered device ignored because serial number is invalid or empty. Please connect "
                                "to device via telnet and update serial."
                             << info.toString();
        return;
    }
    const auto running = serialsInProgress.constFind(sn);
    if (running != serialsInProgress.constEnd()) {
        if (!running->expiry.hasExpired()) {
            if (peerLines.admit("serial in progress", lcZvxcon()))
                qCInfo(lcZvxcon) << "Discovered device ignored because an update for this device is still in "
                                    "progress. You can safely ignore this warning. If this issue persists, contact "
                                    "support."
                                 << info.toString();
            return;
        }
        // The earlier attempt never reported back (a device that went away or
        // stalled); without giving it up the serial would be ignored forever.
        qCWarning(lcZvxcon).noquote()
            << QStringLiteral("The update of device %1 did not finish within %2 ms; the report is processed again.")
                   .arg(Logger::quoted(sn))
                   .arg(serialInProgressLimit().count())
            << Logger::quoted(info.toString());
    }
    const quint64 attempt = ++lastSerialAttempt;
    serialsInProgress.insert(sn, {QDeadlineTimer(serialInProgressLimit()), attempt});

    deviceManager->getBySn(sn, this, [this, info, sn, attempt](Device *device) {
        // A registered device with a blank tree is given its tree as a new
        // device would be (the admission lets one path do that at a time).
        if (device && !device->identity().blank) {
            const QPointer<ZvxconPrivate> self(this);
            writePavexInformation(device, info, [self, sn, attempt] {
                if (self)
                    self->finishSerial(sn, attempt);
            });
            return;
        }
        if (!DiscoveryAdmission::instance().admit(info.ipAddress, sn)) {
            finishSerial(sn, attempt);
            return;
        }
        // While the disk is full every detection round asks again.
        if (!device && peerLines.admit("new device", lcZvxcon()))
            qCInfo(lcZvxcon).noquote() << QStringLiteral("The discovered device information is new. A new device will "
                                                         "be created. (Sn:%1, Ref:%2, Name:%3)")
                                              .arg(Logger::quoted(sn), Logger::quoted(info.ref),
                                                   Logger::quoted(info.name));
        auto *creator = new DeviceCreator(nullptr);
        pendingCreators.append(creator);
        connect(creator, &DeviceCreator::created, this, [this, creator, attempt](Device *created, const QString &serial) {
            pendingCreators.removeAll(creator);
            creator->deleteLater();
            addCreatedDevice(created, serial, attempt);
        });
        creator->createDeviceFromPavexInfo(info);
    });
}

void ZvxconPrivate::finishSerial(const QString &sn, quint64 attempt)
{
    // A given-up attempt that answers late leaves the current one alone.
    const auto it = serialsInProgress.find(sn);
    if (it != serialsInProgress.end() && it->attempt == attempt)
        serialsInProgress.erase(it);
}

bool ZvxconPrivate::registerAdmitted(Device *device, const QString &sn)
{
    // The registry checks and holds the serial in one step: another path
    // may have registered it since the lookup.
    if (!deviceManager->addDevice(device, sn))
        return false;
    // Answered after the registration (the registry takes requests in
    // order): the count holds the device when its admission stops counting.
    deviceManager->devicesCount(this, [sn](int count) {
        DiscoveryAdmission::instance().setKnownDevices(count);
        DiscoveryAdmission::instance().release(sn);
    });
    return true;
}

bool ZvxconPrivate::isRegistered(Device *device) const
{
    return device && deviceManager->deviceByUuid(device->uuid()) == device;
}

void ZvxconPrivate::deviceFilled(Device *device)
{
    const QPointer<Device> guarded(device);
    deviceManager->keptCloudId(device->uuid(), this, [this, guarded](const QString &cloudId) {
        if (!guarded)
            return;
        const auto join = [this, guarded] {
            if (guarded && blankDevices.remove(guarded->uuid()))
                deviceInit(guarded);
        };
        if (cloudId.isEmpty() || !guarded->identity().cloudId.isEmpty()) {
            join();
            return;
        }
        qCInfo(lcZvxcon).noquote() << QStringLiteral("Device %1 keeps its cloud id %2, which the registry kept")
                                          .arg(guarded->uuid().toString(QUuid::WithBraces), Logger::quoted(cloudId));
        guarded->setCloudId(this, join, QVariant(cloudId), DeviceDataModSet());
    });
}

void ZvxconPrivate::addCreatedDevice(Device *device, const QString &sn, quint64 attempt)
{
    if (!device) {
        DiscoveryAdmission::instance().release(sn);
        finishSerial(sn, attempt);
        return;
    }
    if (isRegistered(device)) {
        DiscoveryAdmission::instance().release(sn);
        deviceFilled(device);
        finishSerial(sn, attempt);
        return;
    }
    // An attempt given up earlier may have created a device for this serial
    // too: the one whose check is under way, or the registered one, wins.
    const auto drop = [sn](Device *surplus) {
        qCWarning(lcZvxcon).noquote()
            << QStringLiteral("The device created for serial %1 is dropped; the serial has a device already.")
                   .arg(Logger::quoted(sn));
        DiscoveryAdmission::instance().release(sn);
        surplus->deleteLater();
    };
    if (serialsBeingAdded.contains(sn)) {
        drop(device);
        finishSerial(sn, attempt);
        return;
    }
    serialsBeingAdded.insert(sn);
    const QPointer<Device> guarded(device);
    devicesAwaitingLookup.append(guarded);
    deviceManager->getBySn(sn, this, [this, guarded, sn, attempt, drop](Device *known) {
        devicesAwaitingLookup.removeAll(guarded);
        // A registered device that is not loaded holds its serial too.
        if (!guarded)
            DiscoveryAdmission::instance().release(sn);
        else if (known || !registerAdmitted(guarded, sn))
            drop(guarded);
        // Lookups queued from now on find the device: the registry takes
        // requests in order.
        serialsBeingAdded.remove(sn);
        finishSerial(sn, attempt);
    });
}

void ZvxconPrivate::setupUpnpManager()
{
    upnpManager = new UpnpManager(this);
    connect(upnpManager, &UpnpManager::newDeviceDiscovered, this,
            [this](Device *device) { takeAnnouncedDevice(device, Announcer::Upnp); });
}

void ZvxconPrivate::setupLumoSoftManager()
{
    lumoSoftManager = new LumoSoftManager(this);
    lumoSoftManager->keepFramesIn(SystemHelper::configurationBasePath() + QStringLiteral("/lumosoft-frames-unstored"));
    connect(lumoSoftManager, &LumoSoftManager::newDeviceDiscovered, this,
            [this](Device *device) { takeAnnouncedDevice(device, Announcer::LumoSoft); });
}

void ZvxconPrivate::takeAnnouncedDevice(Device *device, Announcer announcer)
{
    if (!device)
        return;
    // A registered device given its tree: the serial is its own.
    if (isRegistered(device)) {
        DiscoveryAdmission::instance().release(device->identity().serial);
        deviceFilled(device);
        return;
    }
    // Nobody else owns the device until the registry's answer. Every read is
    // asynchronous: a new device comes with every new serial an outsider
    // names, and its worker may be busy for long.
    const QPointer<Device> guarded(device);
    devicesAwaitingLookup.append(guarded);
    device->value(QStringLiteral("info.sn"), this, [this, guarded, announcer](const QVariant &serialValue) {
        const QString sn = serialValue.toString();
        if (!guarded) {
            devicesAwaitingLookup.removeAll(guarded);
            DiscoveryAdmission::instance().release(sn);
            return;
        }
        if (!serialValue.isValid() || sn.isEmpty()) {
            devicesAwaitingLookup.removeAll(guarded);
            // Registered without a serial, it could duplicate a known one.
            qCWarning(lcZvxcon).noquote()
                << QStringLiteral("%1 announced device %2 without a readable serial; it is not registered.")
                       .arg(announcer == Announcer::Upnp ? QStringLiteral("UpnpManager")
                                                         : QStringLiteral("LumoSoftManager"),
                            guarded->uuid().toString(QUuid::WithBraces));
            // Its admission counts under the serial it was made for.
            DiscoveryAdmission::instance().release(sn);
            guarded->deleteLater();
            return;
        }
        lookUpAnnouncedDevice(guarded, sn, announcer);
    });
}

void ZvxconPrivate::lookUpAnnouncedDevice(const QPointer<Device> &guarded, const QString &sn, Announcer announcer)
{
    deviceManager->getBySn(sn, this, [this, guarded, sn, announcer](Device *known) {
        if (!guarded) {
            devicesAwaitingLookup.removeAll(guarded);
            DiscoveryAdmission::instance().release(sn);
            return;
        }
        if (!known && registerAdmitted(guarded, sn)) {
            devicesAwaitingLookup.removeAll(guarded);
            return;
        }
        // Held by a device that is not loaded, or registered by another path
        // since the lookup.
        const RegisteredSerials::State registration = deviceManager->registrationOf(sn);
        DiscoveryAdmission::instance().release(sn);
        if (!known) {
            // Its registered device is not loaded: the serial's frames wait
            // for it, and this one goes.
            devicesAwaitingLookup.removeAll(guarded);
            if (peerLines.admit("surplus of unloaded", lcZvxcon()))
                qCWarning(lcZvxcon).noquote()
                    << QStringLiteral("The device made for serial %1 is dropped: the serial's registered device is "
                                      "%2.")
                           .arg(Logger::quoted(sn), RegisteredSerials::describe(registration));
            guarded->deleteLater();
            return;
        }
        if (announcer == Announcer::Upnp) {
            devicesAwaitingLookup.removeAll(guarded);
            qCWarning(lcZvxcon).noquote() << QStringLiteral("UpnpManager created a new device with serial number %1, "
                                                            "however such serial is already found in device manager")
                                                 .arg(Logger::quoted(sn));
            // Nobody else holds the surplus device; its worker thread goes with it.
            guarded->deleteLater();
            return;
        }
        // Its frames would otherwise ask for such a device again and again.
        lumoSoftManager->refuseSerial(sn);
        // The report names the device by what it was made of; the surplus
        // device stays in the list until read, so that a stop takes it along.
        guarded->value(QStringLiteral("info.ref"), this, [this, guarded, sn](const QVariant &ref) {
            if (!guarded) {
                devicesAwaitingLookup.removeAll(guarded);
                return;
            }
            guarded->value(QStringLiteral("info.name"), this, [this, guarded, sn, ref](const QVariant &name) {
                devicesAwaitingLookup.removeAll(guarded);
                reportSurplusLumoSoftDevice(sn, ref.toString(), name.toString());
                if (guarded)
                    guarded->deleteLater();
            });
        });
    });
}

void ZvxconPrivate::reportSurplusLumoSoftDevice(const QString &sn, const QString &ref, const QString &name)
{
    Monitoring::report(
        QStringLiteral("LumoSoftManager created a new device, however such serial is already found in device "
                       "manager"),
        MonitoringReport(2,
                         {{QStringLiteral("device.sn"), sn},
                          {QStringLiteral("device.ref"), ref},
                          {QStringLiteral("device.name"), name}},
                         1));
    qCCritical(lcZvxcon).noquote() << QStringLiteral("LumoSoftManager created a new device with serial number "
                                                     "%1 and REF %2, however such serial is already found in "
                                                     "device manager")
                                          .arg(Logger::quoted(sn), Logger::quoted(ref));
}

void ZvxconPrivate::deviceInit(Device *device)
{
    if (!device)
        return;
    // Without its tree it has no reference to choose its connectors by, no
    // identity to register and nothing to send: it joins once its next
    // data, or the own device's start, have given it its tree again.
    if (device->identity().blank) {
        blankDevices.insert(device->uuid());
        qCWarning(lcZvxcon).noquote()
            << QStringLiteral("Device %1 has an empty tree (its tree store was set aside as damaged, or its file is "
                              "gone). It keeps its uuid, registration and table; it gets no connector and sends "
                              "nothing until its next data give it its tree again.")
                   .arg(device->uuid().toString(QUuid::WithBraces));
        return;
    }
    subscribeTransactionStates(device);
    // A device that joins now has not been written in any former sign-in.
    if (cloudManager)
        updateTimesGeneration.insert(device->uuid(), cloudManager->signInGeneration());
    deviceCloudManagerConnect(device);
    sendMetaAndRequestConfig(device);
    connectionManager->connect(device, [this](AbstractDeviceConnector *connector) { linkConnector(connector); });
}

void ZvxconPrivate::deviceCloudManagerConnect(Device *device)
{
    const QString uuid = device->uuid().toString(QUuid::WithBraces);
    // The identity is read (blocking) only when the line is written.
    if (lcZvxcon().isDebugEnabled()) {
        qCDebug(lcZvxcon).noquote() << QStringLiteral("Connect events for %1(%2 %3)")
                                           .arg(Logger::quoted(device->value(QStringLiteral("info.sn")).toString()),
                                                Logger::quoted(device->value(QStringLiteral("info.name")).toString()), uuid);
    }
    if (!connect(device, &AbstractDevice::flush, this, &ZvxconPrivate::flushDevice, Qt::UniqueConnection)) {
        qCDebug(lcZvxcon) << "device flush already connected to the cloudmanager, this happen at user changes " << uuid;
        return;
    }
    const QPointer<Device> guarded(device);
    device->subscribeMetaTree(
        QStringLiteral("deviceData"),
        [this, guarded](const QVariantMap &) {
            if (guarded)
                sendMetaAndRequestConfig(guarded);
        },
        this);
}

void ZvxconPrivate::linkConnector(AbstractDeviceConnector *connector)
{
    if (!connector) {
        qCWarning(lcZvxcon) << "connector is nullable";
        return;
    }
    // Each connector type with a counterpart here is linked to it.
    switch (AbstractDeviceConnector::connectorType(connector)) {
    case Types::Pavex:
        if (auto *pavex = qobject_cast<DeviceConnectorPavex *>(connector)) {
            // Every Pavex connector hears every result; it acts only on its own.
            connect(pavex, &DeviceConnectorPavex::pavexConfigurationChanged, pavexManager,
                    &PavexManager::applyNetworkConfig);
            connect(pavexManager, &PavexManager::networkConfigSent, pavex, &DeviceConnectorPavex::markTransactionSent);
            connect(pavexManager, &PavexManager::networkConfigApplied, pavex, &DeviceConnectorPavex::confirmTransaction);
            connect(pavexManager, &PavexManager::networkConfigApplicationFailed, pavex,
                    &DeviceConnectorPavex::failTransaction);
        }
        break;
    case Types::AX50:
        if (auto *ax50 = qobject_cast<DeviceConnectorAX50 *>(connector)) {
            // Report PDFs are stored exactly while signed in.
            emit ax50->changePDFStorageOption(cloudManager->isAuth());
            connect(cloudManager, &CloudManager::authenticationStateChanged, ax50,
                    &DeviceConnectorAX50::changePDFStorageOption);
        }
        break;
    case Types::Upnp:
        if (auto *upnp = qobject_cast<DeviceConnectorUpnp *>(connector))
            upnp->registerWith(upnpManager);
        break;
    case Types::LumoSoft:
        if (auto *lumoSoft = qobject_cast<DeviceConnectorLumoSoft *>(connector))
            lumoSoft->registerWith(lumoSoftManager);
        break;
    case Types::Modbus:
        // A device's first complete read goes to the cloud at once. Linked
        // by signature: the connector class comes with the program's modules.
        if (AbstractDevice *device = connector->device().data()) {
            if (connector->metaObject()->indexOfSignal("initialReadCompleted()") >= 0)
                connect(connector, SIGNAL(initialReadCompleted()), device, SIGNAL(flush()));
        }
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// The connector's own device

void ZvxconPrivate::initZvxconDevice()
{
    const QString machineId = SystemHelper::machineId();
    // The own device registered before may wait for its store: it is the
    // machine's one device, never made anew meanwhile.
    deviceManager->getLoadedBySn(machineId, this, [this, machineId](Device *found, RegisteredSerials::State state) {
        qCInfo(lcZvxcon) << "Initializing ZvxconDevice" << machineId;
        if (!found && state == RegisteredSerials::State::None) {
            makeZvxconDevice();
            return;
        }
        if (!found) {
            // Registered, and not loaded in this run: a second one would be
            // loaded beside it at every later start. One line per start.
            qCWarning(lcZvxcon).noquote()
                << QStringLiteral("The connector's own device (serial %1) is registered and %2; none is made in its "
                                  "place. The start goes on without it: its data are not updated or sent until a "
                                  "start that loads it.")
                       .arg(Logger::quoted(machineId), RegisteredSerials::describe(state));
            Q_EMIT zvxconDeviceInitialized();
            return;
        }
        watchMultipleLegacies(found);
        QPointer<Device> guarded(found);
        if (found->identity().blank) {
            // Its tree store was set aside: the same device, uuid and table,
            // is given the trees a new own device gets.
            ZvxconParameterWriter::initDevice(found, [this, guarded] {
                if (guarded) {
                    deviceFilled(guarded);
                    setupZvxconDeviceListeners(guarded);
                }
                qCInfo(lcZvxcon) << "Finished loading cached devices. The ZvxconDevice's empty tree was made anew.";
                Q_EMIT zvxconDeviceInitialized();
            });
            return;
        }
        ZvxconParameterWriter::updateDeviceInformation(found, [this, guarded] {
            if (guarded)
                setupZvxconDeviceListeners(guarded);
            qCInfo(lcZvxcon) << "Finished loading cached devices. Stored ZvxconDevice info was updated.";
            Q_EMIT zvxconDeviceInitialized();
        });
    });
}

void ZvxconPrivate::makeZvxconDevice()
{
    auto *device = new Device(QUuid::createUuid(), QVariantMap());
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
                pendingOwnDevice.clear();
                if (!deviceManager->addDevice(guarded, SystemHelper::machineId())) {
                    // Registered by another path meanwhile: that device is the
                    // own one.
                    guarded->deleteLater();
                    initZvxconDevice();
                    return;
                }
                watchMultipleLegacies(guarded);
                setupZvxconDeviceListeners(guarded);
                qCInfo(lcZvxcon) << "Finished loading cached devices. A new ZvxconDevice was created.";
                Q_EMIT zvxconDeviceInitialized();
            });
        },
        Qt::QueuedConnection);
    // Everything else of the start (the imaging software's socket,
    // discovery, the cloud) hangs off the own device: without room for its
    // store, or access to it, it is asked for again until it is made, each
    // time by the machine's serial first.
    connect(
        device, &Device::initializationFailed, this,
        [this, guarded] {
            delete guarded.data();
            const auto retry = UnqliteStorage::fullRetryInterval();
            if (waitLines.admit("own device waits", lcZvxcon()))
                qCWarning(lcZvxcon).noquote()
                    << QStringLiteral("The connector waits for room on the disk: its own device has no room for its "
                                      "store, or its store may not be opened (the store's line says why), and the "
                                      "imaging software's socket, device discovery and the cloud connection start "
                                      "once it is made. Asking again in %1 ms")
                           .arg(retry.count());
            RoomWait::after(this, int(retry.count()), [this] { initZvxconDevice(); });
        },
        Qt::QueuedConnection);
    device->start();
}

void ZvxconPrivate::watchMultipleLegacies(Device *device)
{
    QPointer<Device> guarded(device);
    connect(pavexManager, &PavexManager::multipleLegaciesDetected, pavexManager, [guarded] {
        ZvxconParameterWriter::updateMultipleLegaciesDetectedTimestamp(guarded, QDateTime::currentDateTimeUtc());
    }, Qt::DirectConnection);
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
