/*
 * Stores data frames that are handed in, with no link of its own: connect() and disconnect()
 * merely switch the reported state. registerWith() enters the connector at a manager under the
 * device's serial number; handleFrame() then picks a handler by format, which converts the frame
 * into meta and value trees for a frame writer. Once that writer reports a write, signals go out
 * per frame and per write, the latter refreshing the time of the last value. The device must be
 * set before init() and registerWith().
 */
#include "deviceconnectorlumosoft.h"
#include "deviceconnectorlumosoft_p.h"
#include "lumosoftdevicedataconverter.h"
#include "lumosoftmanager.h"

#include "connectorparameterwriter.h"
#include "devicedatakeys.h"
#include "framewriter.h"
#include "systemhelper.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDeviceConnectorLumoSoft, "zvxcon.connector.lumosoft")

namespace {
int lumoSoftConnectorType()
{
    return Types::LumoSoft;
}
const ConnectorRegistration<DeviceConnectorLumoSoft> registerDeviceConnectorLumoSoft(lumoSoftConnectorType);

// Binds a selector to a plain function, so that the handlers can pass the choice of converter as a
// factory; each call creates a new converter.
template<typename Selector>
std::unique_ptr<LumoSoftDeviceDataConverter> converter()
{
    return LumoSoftDeviceDataConverter::create<Selector>();
}
} // namespace

DeviceConnectorLumoSoftPrivate::DeviceConnectorLumoSoftPrivate(DeviceConnectorLumoSoft *q)
    : AbstractDeviceConnectorPrivate(q)
{
}

DeviceConnectorLumoSoft::DeviceConnectorLumoSoft(QObject *parent)
    : AbstractDeviceConnector(*new DeviceConnectorLumoSoftPrivate(this), parent)
{
    Q_D(DeviceConnectorLumoSoft);
    // Passes the private object's signal on, so users of the connector need not know that object.
    QObject::connect(d, &DeviceConnectorLumoSoftPrivate::frameHandled, this, &DeviceConnectorLumoSoft::frameHandled);
}

DeviceConnectorLumoSoft::~DeviceConnectorLumoSoft() = default;

void DeviceConnectorLumoSoft::connect()
{
    updateConnectionState(Types::Connected);
}

void DeviceConnectorLumoSoft::disconnect()
{
    updateConnectionState(Types::Disconnected);
}

void DeviceConnectorLumoSoft::init()
{
    Q_D(DeviceConnectorLumoSoft);
    const QPointer<AbstractDevice> dev = device();
    if (dev) {
        // Its constructor also writes the item meta, a connection flag of false and this machine's
        // id; nothing in this connector sets the flag to true.
        auto *writer = new ConnectorParameterWriter(dev.data(), this);
        // Only the time of the last value: this connector has no connection
        // of its own to report. Once per write, however many frames it took.
        QObject::connect(d, &DeviceConnectorLumoSoftPrivate::framesWritten, writer,
                         &ConnectorParameterWriter::updateLastValueReceivedTimestamp);
    } else {
        qCWarning(lcDeviceConnectorLumoSoft) << "LumoSoft connector initialised without device; it writes nothing.";
    }
    // Reached without a device too, so initialized() is emitted in either case.
    AbstractDeviceConnector::init();
}

void DeviceConnectorLumoSoft::registerWith(LumoSoftManager *manager)
{
    const QPointer<AbstractDevice> dev = device();
    if (dev.isNull()) {
        qCWarning(lcDeviceConnectorLumoSoft).noquote() << "Trying to setup LumoSoftConnector, without device class.";
        return;
    }
    if (!manager)
        return;
    // The serial may arrive after the connector is deleted; the weak pointer lets the callback
    // notice that and leave the manager alone.
    const QPointer<DeviceConnectorLumoSoft> self(this);
    dev->value(QStringLiteral("info.sn"), manager, [self, manager](const QVariant &serial) {
        if (!self)
            return;
        // A node without value reads as null: no serial either.
        if (!serial.isValid() || serial.isNull()) {
            qCWarning(lcDeviceConnectorLumoSoft).noquote()
                << "Trying to setup LumoSoftConnector, but device has no serial.";
            return;
        }
        // The key is the serial as text, so a device that stores the number 4711 is registered as
        // "4711".
        manager->registerDeviceConnector(serial.toString(), self.data());
    });
}

// Formats are compared exactly, including case: a frame marked "lumoscan" would be logged as
// unknown and ignored.
void DeviceConnectorLumoSoft::handleFrame(LumoSoftDataFrame frame)
{
    Q_D(DeviceConnectorLumoSoft);
    const QString format = frame.dataFormat();
    if (format == QLatin1String("LumoScan"))
        d->handleLumoScanFrame(frame);
    else if (format == QLatin1String("Software"))
        d->handleSoftwareFrame(frame);
    else if (format == QLatin1String("LumoDevice"))
        d->handleLumoDeviceFrame(frame);
    else if (format == QLatin1String("LumoPlateScan"))
        d->handleLumoPlateScanFrame(frame);
    else
        qCInfo(lcDeviceConnectorLumoSoft)
            << QStringLiteral("%1 unknown scanner data format: %2, thus ignoring").arg(objectName(), format);
}

// Returns the writer for the current device, creating it on first use and replacing it once
// setDevice() has linked another device. The old writer is deleted at once, so whatever it had not
// yet reported brings no more signals.
FrameWriter *DeviceConnectorLumoSoftPrivate::frameWriter()
{
    AbstractDevice *dev = device.data();
    if (writer && writer->device() == dev)
        return writer;
    delete writer.data();
    const QString name = QStringLiteral("LumoSoft device %1").arg(dev ? dev->uuid().toString(QUuid::WithBraces) : QString());
    writer = new FrameWriter(dev, name, this);
    // One write may stand for several frames: a count of 3 emits frameHandled() three times but
    // framesWritten() once. A count of 0 marks a write that holds no reading and emits neither, so
    // the time of the last value stays as it was.
    QObject::connect(writer, &FrameWriter::written, this, [this](int frames) {
        if (frames == 0)
            return;
        for (int i = 0; i < frames; ++i)
            Q_EMIT frameHandled();
        Q_EMIT framesWritten();
    });
    return writer;
}

void DeviceConnectorLumoSoftPrivate::writeFrame(const QVariantMap &meta, const QVariantMap &values, int frames)
{
    // The null check comes first, so no writer is created for a device that is gone. A refusal by
    // write() ends in the same warning.
    if (device.isNull() || !frameWriter()->write(meta, values, frames))
        qCWarning(lcDeviceConnectorLumoSoft) << "LumoSoft frame dropped: the connector's device is gone.";
}

// Converts the same node twice, once per tree, with a converter of its own each time. Both
// conversions are arguments of one call, whose evaluation order C++ leaves open, so neither may
// rely on the other having run.
void DeviceConnectorLumoSoftPrivate::writeTrees(const LumoSoftDataNode &node, const ConverterFactory &meta,
                                                const ConverterFactory &value)
{
    // A client may send faster than the device stores: the frame writer
    // keeps one write in flight and the latest state of the rest, meta
    // before values, so that a later frame's values always land last.
    writeFrame(meta()->convert(node), value()->convert(node));
}

// The empty meta map marks a write of values alone.
void DeviceConnectorLumoSoftPrivate::writeValues(const LumoSoftDataNode &node, const ConverterFactory &value)
{
    writeFrame({}, value()->convert(node));
}

void DeviceConnectorLumoSoftPrivate::handleSoftwareFrame(LumoSoftDataFrame frame)
{
    writeTrees(frame.data(), converter<LumoSoftSoftwareFormatDataMetaSelector>,
               converter<LumoSoftSoftwareFormatDataValueSelector>);
}

void DeviceConnectorLumoSoftPrivate::handleLumoScanFrame(LumoSoftDataFrame frame)
{
    // A frame without this flag set updates only values, which spares the meta conversion for it.
    if (frame.value(QStringLiteral("ContainsMeta")).toBool()) {
        writeTrees(frame.data(), converter<LumoSoftLumoScanFormatDataMetaSelector>,
                   converter<LumoSoftLumoScanFormatDataValueSelector>);
    } else {
        writeValues(frame.data(), converter<LumoSoftLumoScanFormatDataValueSelector>);
    }
}

// Only the part under ScanData/Plate is converted, so the selectors see the plate as their root
// and nothing from the rest of the frame. Meta is written with each such frame.
void DeviceConnectorLumoSoftPrivate::handleLumoPlateScanFrame(LumoSoftDataFrame frame)
{
    writeTrees(LumoSoftDataNode::fromVariant(frame.value(QStringLiteral("ScanData/Plate"))),
               converter<LumoSoftLumoPlateScanFormatDataMetaSelector>,
               converter<LumoSoftLumoPlateScanFormatDataValueSelector>);
}

void DeviceConnectorLumoSoftPrivate::handleLumoDeviceFrame(LumoSoftDataFrame)
{
    // Through the frame writer like every frame, so that a flood of them
    // queues nothing either; it is no reading of values.
    const QVariantMap connector{
        {QStringLiteral("lastDiscovery"), QVariantMap{{QStringLiteral("value"), QDateTime::currentMSecsSinceEpoch()}}},
        {QStringLiteral("discoveredBy"), QVariantMap{{QStringLiteral("value"), SystemHelper::machineId()}}}};
    // Wraps children into a named group node. Nested twice below, it yields the path root,
    // dashboard, connector, and under that the two items lastDiscovery and discoveredBy.
    const auto group = [](const QString &name, const QVariantMap &children) {
        return QVariantMap{{name, QVariantMap{{DeviceDataKeys::Children, children}}}};
    };
    const QVariantMap values{
        {DeviceDataKeys::DeviceDataRoot,
         QVariantMap{{DeviceDataKeys::Children,
                      group(QStringLiteral("dashboard"), group(QStringLiteral("connector"), connector))}}}};
    // Counted as 0 frames, so the handler in frameWriter() emits nothing for it and the time of
    // the last value is not refreshed.
    writeFrame({}, values, 0);
}
