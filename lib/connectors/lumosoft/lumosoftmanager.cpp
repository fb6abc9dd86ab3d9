#include "lumosoftmanager.h"
#include "deviceconnectorlumosoft.h"
#include "lumosoftconnection.h"
#include "lumosoftlogging.h"

#include "device.h"
#include "devicecreator.h"
#include "discoveryadmission.h"
#include "keptfile.h"
#include "logger.h"

#include <QDataStream>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <limits>

namespace {

// Bounds the memory of the once-per-serial logging of waiting serials under
// a flood of forged serials; after a clear a serial may be logged once more.
constexpr int kMaxReportedWaiting = 4096;
// The rate window runs on the admission's clock, not the timer's: a window
// found not quite open yet is tried again after this, not in a busy loop.
constexpr qint64 kMinRateRetryMs = 10;

// "LSFR": the kind of the file of kept frames.
constexpr quint32 kKeptFramesKind = 0x4c534652;
// A kept frame is its tree after the mapping as compact JSON, which is
// larger than the text it came as by the copies the mapping made.
constexpr qsizetype kKeptBytesPerTextByte = 4;
constexpr qsizetype kKeptBytesPerFrame = 1024;
// Serials named in a line about kept frames.
constexpr int kSerialsNamed = 5;

QByteArray keptRecord(const LumoSoftDataFrame &frame)
{
    QByteArray record;
    QDataStream out(&record, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << frame.connectionName() << qint64(frame.textBytes())
        << QJsonDocument(QJsonObject::fromVariantMap(frame.toVariantMap())).toJson(QJsonDocument::Compact);
    return record;
}

// False when the record is not one of keptRecord().
bool keptFrame(const QByteArray &record, LumoSoftDataFrame *frame)
{
    QDataStream in(record);
    in.setVersion(QDataStream::Qt_6_4);
    QString connection;
    qint64 textBytes = -1;
    QByteArray json;
    in >> connection >> textBytes >> json;
    if (in.status() != QDataStream::Ok || !in.atEnd() || textBytes < 0 || textBytes > record.size() * 16)
        return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *frame = LumoSoftDataFrame::held(connection, document.object().toVariantMap(), qsizetype(textBytes));
    return true;
}

QString namedSerials(const QStringList &serials)
{
    QStringList named;
    for (const QString &serial : serials.mid(0, kSerialsNamed))
        named << Logger::quoted(serial);
    return named.join(QStringLiteral(", "))
        + (serials.size() > kSerialsNamed ? QStringLiteral(" and %1 more").arg(serials.size() - kSerialsNamed)
                                          : QString());
}

int timerInterval(qint64 ms)
{
    return int(qBound(qint64(0), ms, qint64(std::numeric_limits<int>::max())));
}

} // namespace

LumoSoftManager::LumoSoftManager(QObject *parent)
    : QObject(parent)
    , m_expiryTimer(new QTimer(this))
    , m_retryTimer(new QTimer(this))
    , m_rateTimer(new QTimer(this))
{
    m_monotonic.start();
    m_clock = [this] { return m_monotonic.elapsed(); };
    m_cache.setLimits(defaultFrameCacheCount, defaultFrameCacheBytes);

    // Frames expire on their own, not only when the next frame comes.
    m_expiryTimer->setSingleShot(true);
    connect(m_expiryTimer, &QTimer::timeout, this, &LumoSoftManager::dropExpiredFrames);
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(0);
    connect(m_retryTimer, &QTimer::timeout, this, &LumoSoftManager::retryWaitingSerials);
    // Not earlier than asked: a coarse timer may fire a little early.
    m_rateTimer->setSingleShot(true);
    m_rateTimer->setTimerType(Qt::PreciseTimer);
    connect(m_rateTimer, &QTimer::timeout, this, &LumoSoftManager::retryWaitingSerials);
    // The admission may tell from any thread; the retry runs here.
    m_roomListener = DiscoveryAdmission::instance().addRoomListener([this] {
        QMetaObject::invokeMethod(this, [this] { m_retryTimer->start(); }, Qt::QueuedConnection);
    });

    m_handlers.insert(QString(), new UnknownProtocolFrameHandler(this));
    // "Software" and "LumoScan" frames are read by handlers of their own.
    m_handlers.insert(QStringLiteral("Software"), new LumoScanFrameHandler(this));
    m_handlers.insert(QStringLiteral("LumoDevice"), new LumoDeviceFrameHandler(this));
    m_handlers.insert(QStringLiteral("LumoScan"), new LumoScanFrameHandler(this));
    m_handlers.insert(QStringLiteral("LumoPlateScan"), new LumoPlateScanFrameHandler(this));

    auto *connection = new LocalLumoSoftConnection(QStringLiteral("zvxconnector"), this);
    m_connections.append(connection);
    connect(connection, &LumoSoftConnection::packageReceived, this, &LumoSoftManager::processFrame);
}

LumoSoftManager::~LumoSoftManager()
{
    DiscoveryAdmission::instance().removeRoomListener(m_roomListener);
}

void LumoSoftManager::start()
{
    takeKeptFrames();
    for (LumoSoftConnection *connection : std::as_const(m_connections))
        connection->startListening();
}

void LumoSoftManager::finishReading()
{
    for (LumoSoftConnection *connection : std::as_const(m_connections))
        connection->finishRound();
}

void LumoSoftManager::keepFramesIn(const QString &path)
{
    m_keptPath = path;
}

void LumoSoftManager::takeKeptFrames()
{
    if (m_keptPath.isEmpty())
        return;
    const KeptFile::Bounds bounds{m_cache.countLimit(),
                                  m_cache.byteLimit() * kKeptBytesPerTextByte
                                      + qsizetype(m_cache.countLimit()) * kKeptBytesPerFrame};
    const QString what = QStringLiteral("LumoSoft frames");
    const KeptFile::Read read = KeptFile::load(m_keptPath, kKeptFramesKind, bounds, lcLumoSoft(), what);
    if (read.records.isEmpty()) {
        m_keptFileUnread = read.stays;
        return;
    }
    QList<LumoSoftDataFrame> frames;
    for (const QByteArray &record : read.records) {
        LumoSoftDataFrame frame;
        if (!keptFrame(record, &frame)) {
            frames.clear();
            break;
        }
        frames.append(frame);
    }
    if (frames.isEmpty()) {
        m_keptFileUnread = !KeptFile::setAside(m_keptPath, lcLumoSoft(), what, QStringLiteral("a frame in it is damaged"));
        return;
    }
    qCInfo(lcLumoSoft).noquote() << QStringLiteral("%1 LumoSoft frames that the last stop kept in %2 are handed on "
                                                   "before new ones")
                                        .arg(frames.size())
                                        .arg(m_keptPath);
    // In their order, each as though it came now: to its device once it
    // takes frames, meanwhile waiting as any frame does. Until the last of
    // them is handed on, the file keeps them against a kill.
    m_keptFileHeld = true;
    m_handingOnKept = true;
    for (const LumoSoftDataFrame &frame : std::as_const(frames))
        processFrame(frame);
    m_handingOnKept = false;
    settleKeptFrames();
}

void LumoSoftManager::settleKeptFrames()
{
    if (!m_keptFileHeld || m_keptFileUnread || m_handingOnKept || m_cache.keptCount() > 0)
        return;
    if (KeptFile::remove(m_keptPath, lcLumoSoft())) {
        m_keptFileHeld = false;
        qCInfo(lcLumoSoft).noquote() << QStringLiteral("The LumoSoft frames kept in %1 are handed on").arg(m_keptPath);
    }
}

bool LumoSoftManager::keepWaitingFrames()
{
    if (m_keptPath.isEmpty())
        return m_cache.isEmpty();
    // Kept in their order, newest last; no more than a start reads.
    const qsizetype byteBound = m_cache.byteLimit() * kKeptBytesPerTextByte
        + qsizetype(m_cache.countLimit()) * kKeptBytesPerFrame;
    const QList<const LumoSoftFrameCache::Entry *> entries = m_cache.entries();
    QList<QByteArray> records;
    QStringList serials;
    QSet<QString> seen;
    qsizetype bytes = 0;
    int newFrames = 0;
    for (auto it = entries.crbegin(); it != entries.crend() && records.size() < m_cache.countLimit(); ++it) {
        const QByteArray record = keptRecord((*it)->frame);
        if (bytes + record.size() > byteBound)
            break;
        bytes += record.size();
        records.prepend(record);
        newFrames += (*it)->kept ? 0 : 1;
        if (!seen.contains((*it)->serial)) {
            seen.insert((*it)->serial);
            serials.prepend((*it)->serial);
        }
    }
    const qsizetype left = entries.size() - records.size();
    if (records.isEmpty() && !m_keptFileHeld)
        return left == 0;
    if (m_keptFileUnread) {
        if (entries.isEmpty())
            return true;
        qCCritical(lcLumoSoft).noquote()
            << QStringLiteral("%1 LumoSoft frames that wait for their devices are lost at the stop: they cannot be "
                              "kept in %2, which could not be read at the start and is not written over")
                   .arg(entries.size())
                   .arg(m_keptPath);
        return false;
    }
    QString error;
    if (KeptFile::save(m_keptPath, kKeptFramesKind, records, &error) != 0) {
        qCCritical(lcLumoSoft).noquote()
            << QStringLiteral("%1 LumoSoft frames that wait for their devices are lost at the stop: they cannot be "
                              "kept in %2 (%3)%4")
                   .arg(newFrames + left)
                   .arg(m_keptPath, error,
                        m_keptFileHeld ? QStringLiteral("; the file stays as it was, with the frames the last stop kept")
                                       : QString());
        return false;
    }
    m_keptFileHeld = !records.isEmpty();
    if (records.isEmpty())
        return true;
    qCWarning(lcLumoSoft).noquote()
        << QStringLiteral("%1 LumoSoft frames of %2 serials that wait for their devices (%3) are kept in %4: the next "
                          "start hands them on first%5")
               .arg(records.size())
               .arg(serials.size())
               .arg(namedSerials(serials), m_keptPath,
                    left > 0 ? QStringLiteral("; %1 older ones are lost, beyond what a stop keeps").arg(left)
                             : QString());
    return left == 0;
}

void LumoSoftManager::setFrameCacheLimits(int count, qint64 ageMs)
{
    m_cache.setLimits(count, m_cache.byteLimit());
    m_cacheAgeMs = ageMs;
    scheduleExpiry();
}

void LumoSoftManager::setFrameCacheByteLimit(qsizetype bytes)
{
    m_cache.setLimits(m_cache.countLimit(), bytes);
}

void LumoSoftManager::setClock(std::function<qint64()> clock)
{
    m_clock = std::move(clock);
}

DeviceConnectorLumoSoft *LumoSoftManager::connectorFor(const QString &serial) const
{
    return m_connectors.value(serial).data();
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

void LumoSoftManager::takeFrame(LumoSoftFrameHandler *handler, const QString &serial, const LumoSoftDataFrame &frame,
                                const LumoSoftConnectorMap &connectors)
{
    const QPointer<DeviceConnectorLumoSoft> connector = connectors.value(serial);
    if (!connector.isNull()) {
        // Frames held back for it go first.
        deliver(serial, connector);
        if (connector)
            QMetaObject::invokeMethod(connector.data(), "handleFrame", Qt::AutoConnection,
                                      Q_ARG(LumoSoftDataFrame, frame));
        return;
    }
    if (isRefused(serial)) {
        qCDebug(lcLumoSoft) << "Frame of refused serial" << serial << "dropped";
        return;
    }
    const LumoSoftFrameCache::Evicted evicted = m_cache.add({handler, serial, frame, now(), m_handingOnKept});
    if (evicted.overCount > 0 || evicted.overBytes > 0) {
        // One line per episode: a stream of frames for serials that never
        // get a connector would otherwise write one per frame.
        if (!m_overflowReported) {
            qCWarning(lcLumoSoft).noquote()
                << (evicted.overCount > 0
                        ? QStringLiteral("The LumoSoft frame cache holds %1 frames; the oldest are dropped.")
                              .arg(m_cache.countLimit())
                        : QStringLiteral("The LumoSoft frame cache holds %1 bytes of frames; the oldest are dropped.")
                              .arg(m_cache.byteLimit()));
            m_overflowReported = true;
        }
    } else if (m_cache.count() <= m_cache.countLimit() / 2 && m_cache.bytes() <= m_cache.byteLimit() / 2) {
        m_overflowReported = false;
    }
    dropExpiredFrames();
    // A device that could not be made is asked for again with each frame of
    // its serial, no more often: the admission's rate bounds the attempts.
    if (const auto failed = m_requests.find(serial); failed != m_requests.end() && failed->state == Request::Failed)
        failed->state = Request::Again;
    // Only its own serial: the waiting ones are asked for when room may
    // have come up, not at every frame.
    if (m_cache.contains(serial))
        followUp(serial, handler->createDevice(frame));
    settleKeptFrames();
}

void LumoSoftManager::deliver(const QString &serial, DeviceConnectorLumoSoft *connector)
{
    m_reportedWaiting.remove(serial);
    // Taken out first: a connector's handleFrame may reach the manager again.
    const QList<LumoSoftFrameCache::Entry> frames = m_cache.take(serial);
    settleKeptFrames();
    const QPointer<DeviceConnectorLumoSoft> guarded(connector);
    for (const LumoSoftFrameCache::Entry &entry : frames) {
        if (!guarded)
            return;
        QMetaObject::invokeMethod(guarded.data(), "handleFrame", Qt::AutoConnection,
                                  Q_ARG(LumoSoftDataFrame, entry.frame));
    }
}

bool LumoSoftManager::followUp(const QString &serial, LumoSoftDeviceRequest request)
{
    switch (request) {
    case LumoSoftDeviceRequest::UnderWay:
        m_reportedWaiting.remove(serial);
        return true;
    case LumoSoftDeviceRequest::Refused:
        m_reportedWaiting.remove(serial);
        m_cache.take(serial);
        settleKeptFrames();
        return true;
    case LumoSoftDeviceRequest::HeldSerial:
    case LumoSoftDeviceRequest::NoRoom:
    case LumoSoftDeviceRequest::RateLimited:
        break;
    }
    if (!m_reportedWaiting.contains(serial)) {
        if (m_reportedWaiting.size() >= kMaxReportedWaiting)
            m_reportedWaiting.clear();
        m_reportedWaiting.insert(serial);
        if (m_waitingLines.admit("waiting serial", lcLumoSoft()))
            qCInfo(lcLumoSoft).noquote()
                << (request == LumoSoftDeviceRequest::HeldSerial
                        ? QStringLiteral("Serial %1 has a registered device that takes no LumoSoft frames now (it is "
                                         "not loaded, or has no LumoSoft connector yet); no second device is made, "
                                         "and its frames wait for it.")
                        : QStringLiteral("No device may be made for serial %1 now; its LumoSoft frames wait for room."))
                       .arg(Logger::quoted(serial));
    }
    if (request == LumoSoftDeviceRequest::RateLimited && !m_rateTimer->isActive()) {
        const qint64 wait = DiscoveryAdmission::instance().msUntilRateRoom();
        if (wait >= 0)
            m_rateTimer->start(timerInterval(qMax(wait, kMinRateRetryMs)));
    }
    // Only a refusal of this very serial leaves room for the next.
    return request == LumoSoftDeviceRequest::HeldSerial;
}

void LumoSoftManager::retryWaitingSerials()
{
    const QStringList serials = m_cache.serials();
    for (const QString &serial : serials) {
        const LumoSoftFrameCache::Entry *oldest = m_cache.oldestOf(serial);
        if (!oldest)
            continue;
        LumoSoftFrameHandler *handler = oldest->handler;
        const LumoSoftDataFrame frame = oldest->frame;
        if (!followUp(serial, handler->createDevice(frame)))
            break;
    }
}

void LumoSoftManager::dropExpiredFrames()
{
    const int expired = m_cache.dropArrivedBefore(now() - m_cacheAgeMs);
    if (expired > 0 && m_waitingLines.admit("frames expired", lcLumoSoft())) {
        qCWarning(lcLumoSoft).noquote()
            << QStringLiteral("%1 LumoSoft frames waited too long for their device and were dropped.").arg(expired);
    }
    scheduleExpiry();
    settleKeptFrames();
}

void LumoSoftManager::scheduleExpiry()
{
    if (m_cache.isEmpty()) {
        m_expiryTimer->stop();
        return;
    }
    // A frame is dropped once it is older than the age limit.
    m_expiryTimer->start(timerInterval(m_cache.oldestArrival() + m_cacheAgeMs + 1 - now()));
}

void LumoSoftManager::distributeCachedFrames()
{
    removeStaleConnectors();
    QList<QString> ready;
    for (auto it = m_connectors.cbegin(); it != m_connectors.cend() && !m_cache.isEmpty(); ++it) {
        if (m_cache.contains(it.key()))
            ready.append(it.key());
    }
    for (const QString &serial : std::as_const(ready)) {
        if (DeviceConnectorLumoSoft *connector = m_connectors.value(serial).data())
            deliver(serial, connector);
    }
    // A registration is a change of the registry: the waiting serials may
    // have room.
    retryWaitingSerials();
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

bool LumoSoftManager::hasFramesForDevicesUnderWay() const
{
    if (m_cache.isEmpty())
        return false;
    for (auto it = m_requests.cbegin(); it != m_requests.cend(); ++it) {
        if ((it->state == Request::Creating || it->state == Request::Announced) && now() - it->since < underWayAtStopMs
            && m_cache.contains(it.key()))
            return true;
    }
    return false;
}

bool LumoSoftManager::isRefused(const QString &serial) const
{
    const auto it = m_requests.constFind(serial);
    return it != m_requests.cend() && it->state == Request::Refused;
}

LumoSoftDeviceRequest LumoSoftManager::requestDevice(const QString &source, const QString &serial,
                                                     const QString &ref, const QString &name,
                                                     const QString &description)
{
    const auto it = m_requests.constFind(serial);
    if (it != m_requests.cend() && it->state == Request::Refused)
        return LumoSoftDeviceRequest::Refused;
    const bool again = it != m_requests.cend() && it->state == Request::Again;
    // A failed one waits for the serial's next frame (takeFrame()).
    if (it != m_requests.cend() && !again
        && (it->state == Request::Failed || now() - it->since < deviceRequestRetryMs))
        return LumoSoftDeviceRequest::UnderWay;
    // Any local user can write frames: each new serial costs a device with
    // its threads, descriptors and stores, so the network's limits hold here.
    switch (DiscoveryAdmission::instance().decide(source, serial)) {
    case DiscoveryAdmission::Verdict::Admitted:
        break;
    case DiscoveryAdmission::Verdict::HeldSerial:
        return LumoSoftDeviceRequest::HeldSerial;
    case DiscoveryAdmission::Verdict::Full:
        return LumoSoftDeviceRequest::NoRoom;
    case DiscoveryAdmission::Verdict::RateLimited:
        return LumoSoftDeviceRequest::RateLimited;
    }
    m_requests.insert(serial, {Request::Creating, now()});
    // The first request of a serial is bounded by the admission's rate; on
    // a full disk every frame of the serial asks again.
    if (!again || m_waitingLines.admit("creating device again", lcLumoSoft()))
        qCInfo(lcLumoSoft).noquote() << QStringLiteral("Creating a device for %1 (REF %2, %3)")
                                            .arg(Logger::quoted(serial), Logger::quoted(ref),
                                                 Logger::quoted(description));
    // A child: one still at work when the manager goes takes its device along.
    auto *creator = new DeviceCreator(this);
    connect(creator, &DeviceCreator::created, this, [this, serial](Device *device, const QString &) {
        const auto request = m_requests.find(serial);
        const bool current = request != m_requests.end() && request->state == Request::Creating;
        if (!device) {
            // Not made (its store found no room): the serial's next frame
            // asks again; its frames wait meanwhile. Marked before the
            // admission's room notice retries the waiting serials.
            if (current) {
                *request = {Request::Failed, now()};
                forgetFailedRequests();
            }
            DiscoveryAdmission::instance().release(serial);
            return;
        }
        // Announced: the receiver registers it (its connector then registers
        // here) or refuses it.
        if (current)
            *request = {Request::Announced, now()};
        Q_EMIT newDeviceDiscovered(device);
    });
    connect(creator, &DeviceCreator::created, creator, &QObject::deleteLater);
    creator->createDevice(DeviceCreator::Serial(serial), DeviceCreator::Ref(ref), DeviceCreator::Name(name),
                          description);
    return LumoSoftDeviceRequest::UnderWay;
}

void LumoSoftManager::forgetFailedRequests()
{
    // Each failure an outsider causes with a new serial leaves one: those
    // whose frames are gone ask for nothing any more. Done when the table
    // has doubled since, so that it costs each request little.
    if (m_requests.size() < m_requestsPruneAt)
        return;
    m_requests.removeIf([this](const auto &it) {
        return (it.value().state == Request::Failed || it.value().state == Request::Again)
            && !m_cache.contains(it.key());
    });
    m_requestsPruneAt = qMax(kMinRequestsPruneAt, 2 * m_requests.size());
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
    m_reportedWaiting.remove(serial);
    m_cache.take(serial);
    settleKeptFrames();
}
