/*
 * Turns connector status changes into small trees and hands them to the device. The constructor
 * first declares the meta of the five items, then resets the connection flag and enters this
 * machine's id; later calls each write the item they concern. The flag is the one item read back
 * before it is written, because a change to connected also records the time. Without a device
 * every operation returns early.
 */
#include "connectorparameterwriter.h"
#include "connectorparameterwriter_p.h"

#include "devicedatahelper.h"
#include "systemhelper.h"

#include <QTimeZone>

namespace {

// The ids are paths with underscores between the segments. Each segment needs an entry in
// segmentTypes(); one that is missing there would get an invalid variant as its type.
const QString kIsConnected = QStringLiteral("dashboard_connector_isConnected");
const QString kConnectedAt = QStringLiteral("dashboard_connector_connectedAt");
const QString kLastValueReceivedAt = QStringLiteral("dashboard_connector_lastValueReceivedAt");
const QString kConnectedTo = QStringLiteral("dashboard_connector_connectedTo");
const QString kDeviceState = QStringLiteral("info_deviceState");

// Item types of every path segment of the five status items.
const QVariantMap &segmentTypes()
{
    // Built once and keyed by segment name alone, so one name can't be a group in one item and a
    // value in another.
    static const QVariantMap types = [] {
        const QStringList group{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")};
        const QStringList value{QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")};
        QVariantMap map;
        for (const char *name : {"dashboard", "connector", "info"})
            map.insert(QLatin1String(name), group);
        for (const char *name : {"isConnected", "connectedAt", "lastValueReceivedAt", "connectedTo", "deviceState"})
            map.insert(QLatin1String(name), value);
        return map;
    }();
    return types;
}

// The type map restricted to the segments of one item id.
QVariantMap typesOf(const QString &itemId)
{
    // For info_deviceState the result holds two entries, info as a group and deviceState as a
    // value.
    QVariantMap types;
    for (const QString &segment : itemId.split(QLatin1Char('_')))
        types.insert(segment, segmentTypes().value(segment));
    return types;
}

// The data is keyed by the last segment only: for dashboard_connector_connectedTo the leaf is
// connectedTo, and createTree() gets the value under that name together with the full id and the
// types of its three segments.
QVariantMap valueTree(const QString &itemId, const QVariant &value)
{
    const QString leaf = itemId.section(QLatin1Char('_'), -1);
    return DeviceDataHelper::createTree(QStringLiteral("value"), {itemId}, typesOf(itemId),
                                        {{leaf, QVariantMap{{QStringLiteral("value"), value}}}}, 0);
}

} // namespace

ConnectorParameterWriterPrivate::ConnectorParameterWriterPrivate(AbstractDevice *device, ConnectorParameterWriter *q)
    : QObject(q)
    , device(device)
    , q(q)
{
    if (device)
        connect(device, &QObject::destroyed, this, [this] { this->device.clear(); });
}

void ConnectorParameterWriterPrivate::initParameterMeta()
{
    if (!device)
        return;
    // One tree carries all five items, so they are declared in a single call; no data is passed
    // because only the meta is wanted.
    const QVariantMap tree = DeviceDataHelper::createTree(
        QStringLiteral("meta"), {kIsConnected, kConnectedAt, kLastValueReceivedAt, kConnectedTo, kDeviceState},
        segmentTypes(), {}, 0);
    device->setMetaTree(tree, this, {});
}

// Writes only on a change, so connectedAt keeps the moment the connection came up: a second true
// while true is stored writes nothing. A change to true sends flag and time in one tree; a change
// to false leaves the old connectedAt in place.
void ConnectorParameterWriterPrivate::setIsConnected(bool isConnected)
{
    if (!device)
        return;
    // The device is asked with dots between the segments, whereas the trees are built from the
    // underscore ids.
    device->value(QStringLiteral("dashboard.connector.isConnected"), this, [this, isConnected](const QVariant &current) {
        // An item that holds no value yet may answer with a null variant.
        if (current.isValid() && !current.isNull() && current.toBool() == isConnected)
            return;
        // Checked again because the device may have gone between the question and its answer.
        if (!device)
            return;
        QVariantMap tree = valueTree(kIsConnected, isConnected);
        if (isConnected)
            tree = DeviceDataHelper::mergeMaps(tree, valueTree(kConnectedAt, QDateTime::currentDateTimeUtc()));
        device->setValueTree(tree, this, {});
    });
}

void ConnectorParameterWriterPrivate::setConnectedTo(const QString &serialNumber)
{
    writeValue(kConnectedTo, serialNumber);
}

void ConnectorParameterWriterPrivate::setDeviceState(const QString &state)
{
    writeValue(kDeviceState, state);
}

void ConnectorParameterWriterPrivate::setLastRead(const QDateTime &at)
{
    // Written as a number, milliseconds since the epoch, unlike connectedAt, which is written as a
    // date and time value.
    writeValue(kLastValueReceivedAt, at.toMSecsSinceEpoch());
}

// Writes without comparing with the stored value, so repeating the same text or time still causes
// a write.
void ConnectorParameterWriterPrivate::writeValue(const QString &itemId, const QVariant &value)
{
    if (!device)
        return;
    device->setValueTree(valueTree(itemId, value), this, {});
}

ConnectorParameterWriter::ConnectorParameterWriter(AbstractDevice *device, QObject *parent)
    : QObject(parent)
    , d(new ConnectorParameterWriterPrivate(device, this))
{
    // Meta goes first, so the items are declared before values are written to them. The reset to
    // false replaces a true still stored on the device, so that a later true counts as a change
    // and gets its own connectedAt.
    d->initParameterMeta();
    d->setIsConnected(false);
    d->setConnectedTo(SystemHelper::machineId());
}

ConnectorParameterWriter::~ConnectorParameterWriter() = default;

void ConnectorParameterWriter::updateLastValueReceivedTimestamp()
{
    d->setLastRead(QDateTime::currentDateTimeUtc());
}

void ConnectorParameterWriter::setConnectionState(bool isConnected)
{
    d->setIsConnected(isConnected);
}

void ConnectorParameterWriter::setDeviceState(QString state)
{
    d->setDeviceState(state);
}

void ConnectorParameterWriter::setConnectedTo(QString serialNumber)
{
    d->setConnectedTo(serialNumber);
}
