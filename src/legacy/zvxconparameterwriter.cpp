/*
 * Builds the meta and value trees of the connector's own device as nested QVariantMaps, hands them
 * to the device, and turns a tree of interface switches into a filter. Entries are named by their
 * path, joined with underscores; together with a table from component name to type list they
 * become trees that are merged into one. A new device gets its meta tree, then its values, then an
 * empty configuration, each step started by the completion of the one before. The time of repeated
 * answers is written separately and throttled through a table guarded by a mutex.
 */
#include "zvxconparameterwriter.h"

#include "device.h"
#include "deviceconnectionmanager.h"
#include "devicecreator.h"
#include "devicedatahelper.h"
#include "systemhelper.h"
#include "zvxapplication.h"

#include <QHash>
#include <QMutex>
#include <QPointer>

namespace {

const QStringList kGroupTypes{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")};
const QStringList kValueTypes{QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")};

// Components that end a path and carry a value. The tables go by the bare name, so one entry such
// as "name" serves both info_name and info_os_name.
const QStringList kValueComponents{QStringLiteral("ip"),      QStringLiteral("mac"),        QStringLiteral("ref"),
                                   QStringLiteral("sn"),      QStringLiteral("name"),       QStringLiteral("version"),
                                   QStringLiteral("interfaces"),
                                   QStringLiteral("multipleLegaciesDetectedAtTimestamp")};

QVariantMap typeTable(const QStringList &groups, const QStringList &values)
{
    QVariantMap types;
    // Groups go in first: a name in both lists would end up with the value types, because insert()
    // replaces an existing key.
    for (const QString &group : groups)
        types.insert(group, kGroupTypes);
    for (const QString &value : values)
        types.insert(value, kValueTypes);
    return types;
}

QVariantMap metaTypes()
{
    return typeTable({QStringLiteral("network"), QStringLiteral("os"), QStringLiteral("pavex")}, kValueComponents);
}

QVariantMap valueTypes()
{
    return typeTable({QStringLiteral("settings"), QStringLiteral("network"), QStringLiteral("info"), QStringLiteral("os"),
                      QStringLiteral("pavex")},
                     kValueComponents);
}

// An underscore separates the levels, so settings_network_ip is ip within network within settings.
// A component must therefore not contain an underscore itself.
const QStringList kItemEntries{QStringLiteral("settings_network_ip"),
                               QStringLiteral("settings_network_mac"),
                               QStringLiteral("info_ref"),
                               QStringLiteral("info_sn"),
                               QStringLiteral("info_name"),
                               QStringLiteral("info_version"),
                               QStringLiteral("info_user"),
                               QStringLiteral("info_os_name"),
                               QStringLiteral("info_os_version"),
                               QStringLiteral("settings_pavex_interfaces"),
                               QStringLiteral("dashboard_connector_multipleLegaciesDetectedAtTimestamp")};

QString programVersion()
{
    // The application base keeps the version with its quotes.
    QString version = QString::fromLatin1(ZvxApplication::ApplicationVersion);
    version.remove(QLatin1Char('"'));
    return version;
}

} // namespace

QVariantMap ZvxconParameterWriter::ownDeviceMetaTree(const QString &uuidWithBraces)
{
    QVariantMap meta = defaultDeviceMetaTree();
    // Merged onto the default tree rather than replacing it, so the own device keeps the default
    // nodes and gains the entries listed above.
    meta = DeviceDataHelper::mergeMaps(meta, DeviceDataHelper::createTree(QStringLiteral("meta"), kItemEntries,
                                                                          metaTypes(), {}));
    const QVariantMap rootValues{
        {QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("id"), uuidWithBraces}}}};
    meta = DeviceDataHelper::mergeMaps(
        meta, DeviceDataHelper::createTree(QStringLiteral("meta"), {QStringLiteral("messages")},
                                           QStringList{QStringLiteral("DeviceData"), QStringLiteral("MessageDeviceData")},
                                           rootValues));
    return meta;
}

QVariantMap ZvxconParameterWriter::ownDeviceValueTree()
{
    // Placeholders that stay when no network address is found, so both values are present in the
    // tree either way.
    QString ip = QStringLiteral("127.0.0.1");
    QString mac = QStringLiteral("00:00:00:00:00:00");
    const auto entries = NetworkHelper::addressEntries(StringFilter());
    // Address and MAC come from the same first entry, so they describe one interface; further
    // entries are not used.
    if (!entries.isEmpty()) {
        ip = entries.first().first.ip().toString();
        mac = entries.first().second;
    }
    const QList<QPair<QString, QString>> items{
        {QStringLiteral("settings_network_mac"), mac},
        {QStringLiteral("settings_network_ip"), ip},
        {QStringLiteral("info_sn"), SystemHelper::machineId()},
        {QStringLiteral("info_ref"), DeviceConnectionManager::ownDeviceReference()},
        {QStringLiteral("info_name"), QStringLiteral("ZorvexConnector")},
        {QStringLiteral("info_version"), programVersion()},
        {QStringLiteral("info_user"), SystemHelper::userIdentity()},
        {QStringLiteral("info_os_name"), SystemHelper::productType()},
        {QStringLiteral("info_os_version"), SystemHelper::productVersion()},
    };
    const QVariantMap types = valueTypes();
    QVariantMap tree;
    // One tree per item, merged afterwards, because the values are keyed by the last component
    // alone. In a single map info_name and info_os_name would both use the key "name", and one
    // would overwrite the other.
    for (const auto &item : items) {
        // Section -1 is the part after the last underscore: settings_network_mac gives "mac",
        // info_os_version gives "version".
        const QString component = item.first.section(QLatin1Char('_'), -1);
        const QVariantMap values{{component, QVariantMap{{QStringLiteral("value"), item.second}}}};
        tree = DeviceDataHelper::mergeMaps(
            tree, DeviceDataHelper::createTree(QStringLiteral("value"), {item.first}, types, values));
    }
    return tree;
}

void ZvxconParameterWriter::initDevice(Device *device, std::function<void()> done)
{
    // With no device, done is not called; the same holds when the device is deleted between the
    // steps.
    if (!device)
        return;
    QPointer<Device> guarded(device);
    device->setMetaTree(ownDeviceMetaTree(device->uuid().toString(QUuid::WithBraces)), device,
                        [guarded, done] {
                            if (guarded)
                                updateDeviceInformation(guarded, done);
                        });
}

void ZvxconParameterWriter::updateDeviceInformation(Device *device, std::function<void()> done)
{
    if (!device)
        return;
    QPointer<Device> guarded(device);
    device->setValueTree(ownDeviceValueTree(), device, [guarded, done] {
        // The empty configuration goes in after the values, and done is handed to this last write.
        // An empty std::function would throw when called, so a lambda that does nothing takes its
        // place.
        if (guarded)
            guarded->setConfigTree(QVariantMap(), guarded, done ? done : [] {});
    });
}

void ZvxconParameterWriter::updateMultipleLegaciesDetectedTimestamp(Device *device, QDateTime timestamp)
{
    if (!device)
        return;
    {
        // By uuid: one entry per own device, which are few.
        static QMutex mutex;
        // Static, so the times are shared by all calls in the process; the mutex covers both the
        // lookup and the insert, so of two simultaneous calls with the same time just one goes on
        // to write.
        static QHash<QUuid, QDateTime> written;
        QMutexLocker lock(&mutex);
        const QDateTime last = written.value(device->uuid());
        // With 12:00:00 written last, 12:00:59 is dropped, while 12:01:00 and 11:59:59 go through.
        // A dropped time does not move the stored one, so steady repeats still get written once a
        // minute. The first call for a device finds an invalid time and passes.
        if (last.isValid() && last <= timestamp && timestamp < last.addSecs(MultipleLegaciesWriteIntervalSecs))
            return;
        written.insert(device->uuid(), timestamp);
    }
    // A table of its own, since dashboard and connector are not among the groups of valueTypes().
    const QVariantMap types{{QStringLiteral("dashboard"), kGroupTypes},
                            {QStringLiteral("connector"), kGroupTypes},
                            {QStringLiteral("multipleLegaciesDetectedAtTimestamp"), kValueTypes}};
    const QVariantMap values{{QStringLiteral("multipleLegaciesDetectedAtTimestamp"),
                              QVariantMap{{QStringLiteral("value"), timestamp.toMSecsSinceEpoch()}}}};
    device->setValueTree(DeviceDataHelper::createTree(QStringLiteral("value"),
                                                      {QStringLiteral("dashboard_connector_multipleLegaciesDetectedAtTimestamp")},
                                                      types, values),
                         device, {});
}

StringFilter ZvxconParameterWriter::interfaceFilter(const QVariantMap &interfacesTree)
{
    const QString childrenKey = QStringLiteral("children");
    // Tree subscriptions hand over the node's view under its own name.
    QVariantMap node = interfacesTree;
    // A map {"interfaces": {"children": ...}} is unwrapped by one level; one that has "children"
    // itself is taken as it is. The size is tested before first(), which must not be called on an
    // empty map.
    if (!node.contains(childrenKey) && node.size() == 1 && node.first().toMap().contains(childrenKey))
        node = node.first().toMap();
    StringFilter filter;
    // If there is no "children" entry this is an empty map, and the filter comes back empty.
    const QVariantMap children = node.value(childrenKey).toMap();
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        const QVariantMap entry = it.value().toMap();
        // A child without a "value" is entered as false rather than left out, since an invalid
        // QVariant converts to false.
        filter.insert(it.key(), entry.value(QStringLiteral("value")).toBool());
    }
    return filter;
}
