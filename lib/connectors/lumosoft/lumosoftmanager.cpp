#include "lumosoftmanager.h"
#include "deviceconnectorlumosoft.h"
#include "lumosoftconnection.h"
#include "lumosoftlogging.h"

#include "device.h"
#include "devicecreator.h"
#include "discoveryadmission.h"
#include "logger.h"

LumoSoftManager::LumoSoftManager(QObject *parent)
    : QObject(parent)
{
    m_monotonic.start();
    m_clock = [this] { return m_monotonic.elapsed(); };

    m_handlers.insert(QString(), new UnknownProtocolFrameHandler(this));
    // "Software" and "LumoScan" frames of one serial wait in separate caches.
    m_handlers.insert(QStringLiteral("Software"), new LumoScanFrameHandler(this));
    m_handlers.insert(QStringLiteral("LumoDevice"), new LumoDeviceFrameHandler(this));
    m_handlers.insert(QStringLiteral("LumoScan"), new LumoScanFrameHandler(this));
    m_handlers.insert(QStringLiteral("LumoPlateScan"), new LumoPlateScanFrameHandler(this));

    auto *connection = new LocalLumoSoftConnection(QStringLiteral("zvxconnector"), this);
    m_connections.append(connection);
    connect(connection, &LumoSoftConnection::packageReceived, this, &LumoSoftManager::processFrame);
}

LumoSoftManager::~LumoSoftManager() = default;

void LumoSoftManager::start()
{
    for (LumoSoftConnection *connection : std::as_const(m_connections))
        connection->startListening();
}

void LumoSoftManager::setFrameCacheLimits(int count, qint64 ageMs)
{
    m_cacheCount = qMax(1, count);
    m_cacheAgeMs = ageMs;
}

void LumoSoftManager::setClock(std::function<qint64()> clock)
{
    m_clock = std::move(clock);
}

DeviceConnectorLumoSoft *LumoSoftManager::connectorFor(const QString &serial) const
{
    return m_connectors.value(serial).data();
}

int LumoSoftManager::cachedFrameCount() const
{
    int count = 0;
    for (const LumoSoftFrameHandler *handler : m_handlers)
        count += handler->cachedFrameCount();
    return count;
}

void LumoSoftManager::processFrame(LumoSoftDataFrame frame)
{
    LumoSoftFrameHandler *handler = m_handlers.value(frame.dataFormat());
    if (!handler)
        handler = m_handlers.value(QString());
    handler->handle(frame, m_connectors);
}

void LumoSoftManager::registerDeviceConnector(QString serial, DeviceConnectorLumoSoft *connector)
{
    if (m_connectors.contains(serial)) {
        qCWarning(lcLumoSoft).noquote()
            << QStringLiteral("LumoSoftManager already contains a connection to %1. This connection will be replaced.")
                   .arg(Logger::quoted(serial));
    }
    m_connectors.insert(serial, connector);
    m_requests.remove(serial);
    distributeCachedFrames();
}

void LumoSoftManager::distributeCachedFrames()
{
    removeStaleConnectors();
    for (LumoSoftFrameHandler *handler : std::as_const(m_handlers))
        handler->dispatch(m_connectors);
}

void LumoSoftManager::removeStaleConnectors()
{
    for (auto it = m_connectors.begin(); it != m_connectors.end();) {
        if (it.value().isNull()) {
            qCWarning(lcLumoSoft)
                << QStringLiteral("LumoSoftManager holds a connector for %1 which was deleted. I'm removing this "
                                  "reference.")
                       .arg(it.key());
            it = m_connectors.erase(it);
        } else {
            ++it;
        }
    }
}

bool LumoSoftManager::isRefused(const QString &serial) const
{
    const auto it = m_requests.constFind(serial);
    return it != m_requests.cend() && it->state == Request::Refused;
}

bool LumoSoftManager::requestDevice(const QString &source, const QString &serial, const QString &ref,
                                    const QString &name, const QString &description)
{
    const auto it = m_requests.constFind(serial);
    if (it != m_requests.cend() && it->state == Request::Refused)
        return false;
    if (it != m_requests.cend() && now() - it->since < deviceRequestRetryMs)
        return true;
    // Any local user can write frames: each new serial costs a device with
    // its threads, descriptors and stores, so the network's limits hold here.
    if (!DiscoveryAdmission::instance().admit(source, serial))
        return true;
    m_requests.insert(serial, {Request::Creating, now()});
    qCInfo(lcLumoSoft).noquote() << QStringLiteral("Creating a device for %1 (REF %2, %3)")
                                        .arg(Logger::quoted(serial), Logger::quoted(ref), Logger::quoted(description));
    // A child: one still at work when the manager goes takes its device along.
    auto *creator = new DeviceCreator(this);
    connect(creator, &DeviceCreator::created, this, [this, serial](Device *device, const QString &) {
        // Announced: the receiver registers it (its connector then registers
        // here) or refuses it.
        const auto request = m_requests.find(serial);
        if (request != m_requests.end() && request->state == Request::Creating)
            *request = {Request::Announced, now()};
        Q_EMIT newDeviceDiscovered(device);
    });
    connect(creator, &DeviceCreator::created, creator, &QObject::deleteLater);
    creator->createDevice(DeviceCreator::Serial(serial), DeviceCreator::Ref(ref), DeviceCreator::Name(name),
                          description);
    return true;
}

void LumoSoftManager::releaseSerial(const QString &serial)
{
    if (!isRefused(serial))
        return;
    m_requests.remove(serial);
    qCInfo(lcLumoSoft).noquote()
        << QStringLiteral("The device of serial %1 is gone; LumoSoft frames of this serial are taken again.")
               .arg(Logger::quoted(serial));
}

void LumoSoftManager::refuseSerial(const QString &serial)
{
    if (isRefused(serial))
        return;
    // The serial's own device registered its connector while the surplus
    // device was being made: its frames have their place, nothing to stop.
    if (!m_connectors.value(serial).isNull()) {
        qCDebug(lcLumoSoft) << "Surplus device of" << serial << "dropped; its registered connector takes the frames";
        return;
    }
    qCWarning(lcLumoSoft).noquote()
        << QStringLiteral("The device made for serial %1 was not taken; LumoSoft frames of this serial are dropped "
                          "from now on.")
               .arg(Logger::quoted(serial));
    m_requests.insert(serial, {Request::Refused, now()});
    // The frames it holds go now.
    for (LumoSoftFrameHandler *handler : std::as_const(m_handlers))
        handler->dispatch(m_connectors);
}
