#pragma once

#include "lumosoftdataframe.h"
#include "lumosoftframecache.h"
#include "lumosoftframehandler.h"

#include "logburst.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>

#include <functional>

class Device;
class DeviceConnectorLumoSoft;
class LumoSoftConnection;
class QTimer;

// The LumoSoft connection's entry point into the connector: owns the local
// socket on which the imaging software delivers its frames, hands each frame
// to the handler of its data format, keeps the LumoSoft connectors by device
// serial and announces the devices made for serials nobody knew.
//
// A serial gets at most one device request at a time: none while one is
// being created or waits for its connector, and none while the receiver of
// newDeviceDiscovered() refuses the serial's device (refuseSerial(), until
// releaseSerial()). Every new device passes the discovery admission (total
// cap, rate, descriptor reserve) like those of the network's discovery.
//
// Frames of a serial without connector wait in one cache for all data
// formats, bounded in count, bytes and age. A frame asks only for its own
// serial's device; the serials not admitted for now are asked for again,
// oldest first, when the admission may have room (a creation ended, the
// registry shrank, a connector registered) and when the rate window
// reopens.
class LumoSoftManager : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultFrameCacheCount = 1000;
    // Of frame text (JSON); a parsed frame held takes somewhat more memory.
    static constexpr qsizetype defaultFrameCacheBytes = 4 * 1024 * 1024;
    static constexpr qint64 defaultFrameCacheAgeMs = 10 * 60 * 1000;
    // A request that never led to a registered connector may be repeated
    // after this long.
    static constexpr qint64 deviceRequestRetryMs = 10 * 60 * 1000;

    explicit LumoSoftManager(QObject *parent);
    ~LumoSoftManager() override;

    // Called by a connector once it knows its device's serial.
    void registerDeviceConnector(QString serial, DeviceConnectorLumoSoft *connector);

    QList<LumoSoftConnection *> connections() const { return m_connections; }
    // The live connector registered for the serial; null when none is.
    DeviceConnectorLumoSoft *connectorFor(const QString &serial) const;
    // Frames held back: at most count, none older than ageMs.
    void setFrameCacheLimits(int count, qint64 ageMs);
    // Frames held back: at most this many bytes of frame text together.
    void setFrameCacheByteLimit(qsizetype bytes);
    int frameCacheCountLimit() const { return m_cache.countLimit(); }
    qsizetype frameCacheByteLimit() const { return m_cache.byteLimit(); }
    qint64 frameCacheAgeLimitMs() const { return m_cacheAgeMs; }
    // Monotonic milliseconds; tests move time on instead of waiting.
    void setClock(std::function<qint64()> clock);
    qint64 now() const { return m_clock(); }
    int cachedFrameCount() const { return m_cache.count(); }
    qsizetype cachedFrameBytes() const { return m_cache.bytes(); }

    // For the handlers: a usable frame of the serial goes to the serial's
    // live connector, or waits in the cache and asks for its device.
    void takeFrame(LumoSoftFrameHandler *handler, const QString &serial, const LumoSoftDataFrame &frame,
                   const LumoSoftConnectorMap &connectors);
    // Creates a device for the serial unless one is under way; the device is
    // announced by newDeviceDiscovered(). A serial not admitted now (cap,
    // rate, descriptors) keeps its frames waiting: its device may exist and
    // its connector not have registered yet.
    LumoSoftDeviceRequest requestDevice(const QString &source, const QString &serial, const QString &ref,
                                        const QString &name, const QString &description);
    bool isRefused(const QString &serial) const;
    // Frames wait for a device that is being made or was announced a short
    // while ago: a stop lets it come and take them first.
    bool hasFramesForDevicesUnderWay() const;
    // A creation or announcement older than this is taken as stuck at a stop.
    static constexpr qint64 underWayAtStopMs = 30 * 1000;

    // Where the frames that still wait for their device at a clean stop are
    // kept (see keepWaitingFrames()); start() hands them on first. Without
    // it they are dropped at a stop.
    void keepFramesIn(const QString &path);
    // At a clean stop, after the frames read were handed on: the frames that
    // wait for a device that could not load (its store locked by another
    // process, no room, no access) or is still being made are written to
    // the file, in their order, with those of the last stop not handed on
    // yet; a line says what was kept. False when they could not be (a
    // critical line counts them): they are lost.
    bool keepWaitingFrames();

Q_SIGNALS:
    // A device created from a frame of a serial nobody knew.
    void newDeviceDiscovered(Device *device);

public Q_SLOTS:
    // Makes every connection listen.
    void start();
    // At a clean stop: every connection takes no more clients and hands on
    // what its clients had sent (LumoSoftConnection::finishRound()).
    void finishReading();
    // The device announced for this serial was not taken (the serial has a
    // device without LumoSoft connector): its frames create no more devices.
    // Ignored while a live connector is registered for the serial.
    void refuseSerial(const QString &serial);
    // The device that held the serial is gone: a refusal of it ends.
    void releaseSerial(const QString &serial);

protected Q_SLOTS:
    void processFrame(LumoSoftDataFrame frame);
    void distributeCachedFrames();

private:
    void removeStaleConnectors();
    void deliver(const QString &serial, DeviceConnectorLumoSoft *connector);
    // Follows up a request for the serial's device: drops its frames when it
    // is refused, logs it once when it must wait. False when no serial after
    // it can be admitted now either.
    bool followUp(const QString &serial, LumoSoftDeviceRequest request);
    // Asks, oldest first, for the devices of the serials whose frames wait.
    void retryWaitingSerials();
    void dropExpiredFrames();
    void scheduleExpiry();
    // Drops the failed requests of serials without waiting frames once the
    // table has grown enough.
    void forgetFailedRequests();
    // Hands on the frames the last stop kept, as though they came now.
    void takeKeptFrames();
    // Removes the file of kept frames once none of them waits any more.
    void settleKeptFrames();

    // Failed: the device could not be made; asked for again at the serial's
    // next frame, which marks it Again until then.
    enum class Request { Creating, Announced, Refused, Failed, Again };
    struct RequestState
    {
        Request state;
        qint64 since;
    };

    QList<LumoSoftConnection *> m_connections;
    LumoSoftConnectorMap m_connectors;
    QMap<QString, LumoSoftFrameHandler *> m_handlers;
    QHash<QString, RequestState> m_requests;
    static constexpr qsizetype kMinRequestsPruneAt = 4096;
    qsizetype m_requestsPruneAt = kMinRequestsPruneAt;
    LumoSoftFrameCache m_cache;
    qint64 m_cacheAgeMs = defaultFrameCacheAgeMs;
    bool m_overflowReported = false;
    // Serials whose waiting was logged; bounded, forgotten on admission.
    QSet<QString> m_reportedWaiting;
    // Any local user can name new serials by the thousand, and on a full
    // disk each of their frames asks for a device again.
    LogBurst m_waitingLines;
    QTimer *m_expiryTimer;
    QTimer *m_retryTimer; // coalesces the admission's room notices
    QTimer *m_rateTimer;
    int m_roomListener = 0;
    QString m_keptPath;
    // The file holds frames that wait in the cache.
    bool m_keptFileHeld = false;
    // The file could not be read at the start, nor set aside: it holds what
    // a later start may read, and is neither written over nor removed.
    bool m_keptFileUnread = false;
    // Frames handed on from the file go into the cache as kept.
    bool m_handingOnKept = false;
    QElapsedTimer m_monotonic;
    std::function<qint64()> m_clock;
};
