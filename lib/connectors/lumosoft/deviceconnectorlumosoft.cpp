#include "deviceconnectorlumosoft.h"
#include "deviceconnectorlumosoft_p.h"
#include "lumosoftdevicedataconverter.h"
#include "lumosoftmanager.h"

#include "connectorparameterwriter.h"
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
        auto *writer = new ConnectorParameterWriter(dev.data(), this);
        // Only the time of the last value: this connector has no connection
        // of its own to report.
        QObject::connect(d, &DeviceConnectorLumoSoftPrivate::frameHandled, writer,
                         &ConnectorParameterWriter::updateLastValueReceivedTimestamp);
    } else {
        qCWarning(lcDeviceConnectorLumoSoft) << "LumoSoft connector initialised without device; it writes nothing.";
    }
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
        manager->registerDeviceConnector(serial.toString(), self.data());
    });
}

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

void DeviceConnectorLumoSoftPrivate::writeTrees(const LumoSoftDataNode &node, const ConverterFactory &meta,
                                                const ConverterFactory &value)
{
    const QPointer<AbstractDevice> dev = device;
    if (dev.isNull()) {
        qCWarning(lcDeviceConnectorLumoSoft) << "LumoSoft frame dropped: the connector's device is gone.";
        return;
    }
    // Both writes go to the device worker back to back, which applies them
    // in the order given: a later frame's values, with or without meta,
    // always land after this one's.
    dev->setMetaTree(meta()->convert(node), this, {});
    writeValues(node, value);
}

void DeviceConnectorLumoSoftPrivate::writeValues(const LumoSoftDataNode &node, const ConverterFactory &value)
{
    const QPointer<AbstractDevice> dev = device;
    if (dev.isNull()) {
        qCWarning(lcDeviceConnectorLumoSoft) << "LumoSoft frame dropped: the connector's device is gone.";
        return;
    }
    dev->setValueTree(value()->convert(node), this, [this] { Q_EMIT frameHandled(); });
}

void DeviceConnectorLumoSoftPrivate::handleSoftwareFrame(LumoSoftDataFrame frame)
{
    writeTrees(frame.data(), converter<LumoSoftSoftwareFormatDataMetaSelector>,
               converter<LumoSoftSoftwareFormatDataValueSelector>);
}

void DeviceConnectorLumoSoftPrivate::handleLumoScanFrame(LumoSoftDataFrame frame)
{
    if (frame.value(QStringLiteral("ContainsMeta")).toBool()) {
        writeTrees(frame.data(), converter<LumoSoftLumoScanFormatDataMetaSelector>,
                   converter<LumoSoftLumoScanFormatDataValueSelector>);
    } else {
        writeValues(frame.data(), converter<LumoSoftLumoScanFormatDataValueSelector>);
    }
}

void DeviceConnectorLumoSoftPrivate::handleLumoPlateScanFrame(LumoSoftDataFrame frame)
{
    writeTrees(LumoSoftDataNode::fromVariant(frame.value(QStringLiteral("ScanData/Plate"))),
               converter<LumoSoftLumoPlateScanFormatDataMetaSelector>,
               converter<LumoSoftLumoPlateScanFormatDataValueSelector>);
}

void DeviceConnectorLumoSoftPrivate::handleLumoDeviceFrame(LumoSoftDataFrame)
{
    const QPointer<AbstractDevice> dev = device;
    if (dev.isNull()) {
        qCWarning(lcDeviceConnectorLumoSoft) << "LumoSoft frame dropped: the connector's device is gone.";
        return;
    }
    dev->setValue(QStringLiteral("dashboard.connector.lastDiscovery"), QDateTime::currentMSecsSinceEpoch(), nullptr, {});
    dev->setValue(QStringLiteral("dashboard.connector.discoveredBy"), SystemHelper::machineId(), nullptr, {});
}
