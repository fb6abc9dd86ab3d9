#include "lumosoftframehandler.h"
#include "deviceconnectorlumosoft.h"
#include "lumosoftlogging.h"
#include "lumosoftmanager.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kLumoDeviceSerialPath = QStringLiteral("DeviceData/Device/SerNo/Value");
const QString kLumoDeviceRefPath = QStringLiteral("DeviceData/Device/RefNo/Value");
const QString kHibcPath = QStringLiteral("ScanData/Plate/HIBC/value");

QString textAt(const LumoSoftDataFrame &frame, const QString &path)
{
    const QVariant value = frame.value(path);
    return value.canConvert<QString>() ? value.toString() : QString();
}

} // namespace

LumoSoftFrameHandler::LumoSoftFrameHandler(LumoSoftManager *manager)
    : QObject(manager)
{
}

LumoSoftManager *LumoSoftFrameHandler::manager() const
{
    return static_cast<LumoSoftManager *>(parent());
}

void LumoSoftFrameHandler::handle(LumoSoftDataFrame frame, LumoSoftConnectorMap connectors)
{
    const QString serial = serialOf(frame);
    if (serial.isEmpty()) {
        reportUnusable(frame);
        return;
    }
    if (manager()->isRefused(serial) && connectors.value(serial).isNull()) {
        qCDebug(lcLumoSoft) << "Frame of refused serial" << serial << "dropped";
        return;
    }
    m_cachedFrames.append({QVariant::fromValue(frame), manager()->now()});
    const int limit = manager()->frameCacheCountLimit();
    if (m_cachedFrames.size() > limit) {
        // One line per episode: a stream of frames for serials that never get
        // a connector would otherwise write one per frame.
        if (!m_overflowReported) {
            qCWarning(lcLumoSoft).noquote()
                << QStringLiteral("The LumoSoft frame cache holds %1 frames; the oldest are dropped.").arg(limit);
            m_overflowReported = true;
        }
        m_cachedFrames.erase(m_cachedFrames.begin(), m_cachedFrames.begin() + (m_cachedFrames.size() - limit));
    } else if (m_cachedFrames.size() < limit) {
        m_overflowReported = false;
    }
    dispatch(connectors);
}

void LumoSoftFrameHandler::dispatch(LumoSoftConnectorMap connectors)
{
    const qint64 oldestKept = manager()->now() - manager()->frameCacheAgeLimitMs();
    int expired = 0;
    QList<CachedFrame> kept;
    // Taken out first: a connector's handleFrame may reach this handler again.
    const QList<CachedFrame> cached = std::exchange(m_cachedFrames, {});
    for (const CachedFrame &entry : cached) {
        const LumoSoftDataFrame frame = entry.frame.value<LumoSoftDataFrame>();
        const QString serial = serialOf(frame);
        const QPointer<DeviceConnectorLumoSoft> connector = connectors.value(serial);
        if (!connector.isNull()) {
            QMetaObject::invokeMethod(connector.data(), "handleFrame", Qt::AutoConnection,
                                      Q_ARG(LumoSoftDataFrame, frame));
            continue;
        }
        if (entry.arrivedAt < oldestKept) {
            ++expired;
            continue;
        }
        if (manager()->isRefused(serial) || !createDevice(frame))
            continue;
        kept.append(entry);
    }
    if (expired > 0) {
        qCWarning(lcLumoSoft).noquote()
            << QStringLiteral("%1 LumoSoft frames waited too long for their device and were dropped.").arg(expired);
    }
    m_cachedFrames = kept + m_cachedFrames;
}

void UnknownProtocolFrameHandler::handle(LumoSoftDataFrame frame, LumoSoftConnectorMap)
{
    qCWarning(lcLumoSoft) << QStringLiteral("ZVX received unknown LumoSoft data format: %1, thus ignoring")
                                 .arg(frame.dataFormat());
}

void UnknownProtocolFrameHandler::dispatch(LumoSoftConnectorMap)
{
}

QString LumoDeviceFrameHandler::serialOf(const LumoSoftDataFrame &frame) const
{
    return textAt(frame, kLumoDeviceSerialPath);
}

void LumoDeviceFrameHandler::reportUnusable(const LumoSoftDataFrame &frame) const
{
    qCWarning(lcLumoSoft).noquote()
        << "Received a frame that has no - or an empty serial, thus ignoring:"
        << QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(frame.toVariantMap())).toJson(QJsonDocument::Compact));
}

bool LumoDeviceFrameHandler::createDevice(const LumoSoftDataFrame &frame)
{
    return manager()->requestDevice(frame.connectionName(), serialOf(frame), textAt(frame, kLumoDeviceRefPath),
                                    QString(), QStringLiteral("LumoScan discovered device"));
}

QString LumoScanFrameHandler::serialOf(const LumoSoftDataFrame &frame) const
{
    return frame.serial();
}

void LumoScanFrameHandler::reportUnusable(const LumoSoftDataFrame &frame) const
{
    qCWarning(lcLumoSoft) << QStringLiteral("Received a frame that has no target device, software data format: %1 ; "
                                            "version: %2 . Frame not properly handled")
                                 .arg(frame.dataFormat(), frame.dataVersion());
}

bool LumoScanFrameHandler::createDevice(const LumoSoftDataFrame &frame)
{
    return manager()->requestDevice(frame.connectionName(), frame.serial(),
                                    textAt(frame, QStringLiteral("info/ref/value")),
                                    textAt(frame, QStringLiteral("info/name/value")), frame.connectionName());
}

HibcCode LumoPlateScanFrameHandler::hibcOf(const LumoSoftDataFrame &frame)
{
    return HibcCode(textAt(frame, kHibcPath));
}

// A plate is known by the serial of its code; an empty serial names none.
QString LumoPlateScanFrameHandler::serialOf(const LumoSoftDataFrame &frame) const
{
    const HibcCode code = hibcOf(frame);
    return code.isValid() ? code.parse().value(QStringLiteral("serial")).toString() : QString();
}

void LumoPlateScanFrameHandler::reportUnusable(const LumoSoftDataFrame &frame) const
{
    qCWarning(lcLumoSoft) << QStringLiteral("Received a frame that has an empty or invalid HIBC, thus ignoring: %1")
                                 .arg(hibcOf(frame).code());
}

bool LumoPlateScanFrameHandler::createDevice(const LumoSoftDataFrame &frame)
{
    const HibcCode code = hibcOf(frame);
    return manager()->requestDevice(frame.connectionName(), code.parse().value(QStringLiteral("serial")).toString(),
                                    code.itemCode(), code.code(), QStringLiteral("Image Plate"));
}
