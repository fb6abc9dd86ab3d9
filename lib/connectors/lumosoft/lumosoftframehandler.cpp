/*
 * Turns a frame into a device serial and, when asked, into a request for a device. The shared
 * handle() gets the serial from the subclass: an empty one ends in a report, any other sends the
 * frame to the manager. The manager calls createDevice() back on the same handler, at once or
 * later with a held frame, so the handlers read what they need from the frame and keep no state
 * between calls.
 */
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
    // A value that cannot become text, such as a nested map, gives an empty string; for a serial
    // that makes the frame unusable.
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
    // The cast holds because the constructor takes only a LumoSoftManager as parent; giving a
    // handler another parent later would break it.
    return static_cast<LumoSoftManager *>(parent());
}

void LumoSoftFrameHandler::handle(LumoSoftDataFrame frame, LumoSoftConnectorMap connectors)
{
    const QString serial = serialOf(frame);
    if (serial.isEmpty()) {
        reportUnusable(frame);
        return;
    }
    // The handler passes itself along because a held frame is stored with it, for createDevice()
    // on a later retry.
    manager()->takeFrame(this, serial, frame, connectors);
}

// Overridden so that the frame is logged by its format; the base version would find the empty
// serial and drop it silently, as reportUnusable() does nothing here.
void UnknownProtocolFrameHandler::handle(LumoSoftDataFrame frame, LumoSoftConnectorMap)
{
    qCWarning(lcLumoSoft) << QStringLiteral("ZVX received unknown LumoSoft data format: %1, thus ignoring")
                                 .arg(frame.dataFormat());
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

LumoSoftDeviceRequest LumoDeviceFrameHandler::createDevice(const LumoSoftDataFrame &frame)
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

LumoSoftDeviceRequest LumoScanFrameHandler::createDevice(const LumoSoftDataFrame &frame)
{
    // The connection name goes in twice: as the source the admission decides on and as the
    // device's description.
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

LumoSoftDeviceRequest LumoPlateScanFrameHandler::createDevice(const LumoSoftDataFrame &frame)
{
    // Needs no validity check: only frames whose serialOf() was not empty reach the manager, and
    // that implies a valid code.
    const HibcCode code = hibcOf(frame);
    return manager()->requestDevice(frame.connectionName(), code.parse().value(QStringLiteral("serial")).toString(),
                                    code.itemCode(), code.code(), QStringLiteral("Image Plate"));
}
