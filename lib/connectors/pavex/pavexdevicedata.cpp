/*
 * Turns what a Pavex device reported into the trees an AbstractDevice stores. The meta tree
 * describes the fixed set of items and depends on the device's uuid alone. The value tree is built
 * from one small patch per item, and the patches are merged so that the device receives them in
 * one write. Both go through DeviceDataHelper::createTree, each with its own map from path level
 * to type names, and both accept a null device by doing nothing.
 */
#include "pavexdevicedata.h"

#include "abstractdevice.h"
#include "devicedatahelper.h"
#include "systemhelper.h"

#include <QDateTime>
#include <QUuid>

namespace {

QStringList groupTypes()
{
    return {QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")};
}

QStringList valueTypes()
{
    return {QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")};
}

// Value trees type the syslog port as a value item; the dashboard items are
// left to the plain type, as the default meta template declares them.
const QVariantMap &valuePatchTypes()
{
    // Built by the lambda on the first call and shared by later ones; C++ makes this
    // initialisation thread-safe.
    static const QVariantMap types = [] {
        QVariantMap map;
        for (const char *group : {"internal", "pavex", "info", "settings", "syslog"})
            map.insert(QString::fromLatin1(group), groupTypes());
        for (const char *item : {"ip", "mac", "ref", "sn", "name", "addr", "port"})
            map.insert(QString::fromLatin1(item), valueTypes());
        return map;
    }();
    return types;
}

const QVariantMap &metaTypes()
{
    // The keys are single path levels, not whole ids, so the one "ip" entry stands for both
    // internal_pavex_ip and settings_network_ip.
    static const QVariantMap types = [] {
        QVariantMap map;
        for (const char *group : {"internal", "pavex", "info", "dashboard", "connector", "settings", "syslog", "network"})
            map.insert(QString::fromLatin1(group), groupTypes());
        for (const char *item : {"ip", "mac", "ref", "sn", "name", "lastDiscovery", "discoveredBy", "addr", "dhcp",
                                 "netmask", "gateway", "location"})
            map.insert(QString::fromLatin1(item), valueTypes());
        // Port is a number item here but a plain value item in valuePatchTypes(), so the two maps
        // cannot be folded into one.
        map.insert(QStringLiteral("port"),
                   QStringList{QStringLiteral("DeviceData"), QStringLiteral("NumberDeviceData")});
        return map;
    }();
    return types;
}

} // namespace

QVariantMap pavexValuePatch(const QString &id, const QString &key, const QVariant &value)
{
    const QVariantMap content{{key, QVariantMap{{QStringLiteral("value"), value}}}};
    return DeviceDataHelper::createTree(QStringLiteral("value"), {id}, valuePatchTypes(), content, 0);
}

QVariantMap pavexDeviceMeta(AbstractDevice *device, PavexInformation information)
{
    Q_UNUSED(information);
    if (!device)
        return {};
    // Each level in these ids has an entry in metaTypes(); an id that brings a new level needs one
    // there too to get its type from that map.
    static const QStringList ids{QStringLiteral("dashboard_connector_lastDiscovery"),
                                 QStringLiteral("dashboard_connector_discoveredBy"),
                                 QStringLiteral("internal_pavex_ip"),
                                 QStringLiteral("internal_pavex_mac"),
                                 QStringLiteral("info_ref"),
                                 QStringLiteral("info_sn"),
                                 QStringLiteral("info_name"),
                                 QStringLiteral("settings_syslog_addr"),
                                 QStringLiteral("settings_syslog_port"),
                                 // The network settings the Pavex connector can
                                 // carry out; remote configuration may only name
                                 // items the device has.
                                 QStringLiteral("settings_network_ip"),
                                 QStringLiteral("settings_network_dhcp"),
                                 QStringLiteral("settings_network_netmask"),
                                 QStringLiteral("settings_network_gateway"),
                                 QStringLiteral("settings_network_location")};
    // The uuid is written with its surrounding braces, so code that compares this id has to use
    // the same form.
    const QVariantMap content{{QStringLiteral("deviceData"),
                               QVariantMap{{QStringLiteral("id"), device->uuid().toString(QUuid::WithBraces)}}}};
    return DeviceDataHelper::createTree(QStringLiteral("meta"), ids, metaTypes(), content, 0);
}

void writePavexInformation(AbstractDevice *device, PavexInformation information, std::function<void()> done)
{
    // done is dropped uncalled here, so a caller that waits for it has to check the device first.
    if (!device)
        return;
    // These seven are passed on whatever they hold, an empty name or serial included, whereas the
    // syslog items further down are added only when the record has a text for them.
    const std::pair<QString, QVariant> items[] = {
        {QStringLiteral("internal_pavex_mac"), information.hardwareAddress},
        {QStringLiteral("internal_pavex_ip"), information.ipAddress},
        {QStringLiteral("info_sn"), information.sn},
        {QStringLiteral("info_ref"), information.ref},
        {QStringLiteral("info_name"), information.name},
        {QStringLiteral("dashboard_connector_lastDiscovery"), QDateTime::currentMSecsSinceEpoch()},
        {QStringLiteral("dashboard_connector_discoveredBy"), SystemHelper::machineId()},
    };
    QVariantMap tree;
    const auto add = [&tree](const QString &id, const QVariant &value) {
        // The last "_" section is the key: "internal_pavex_mac" gives "mac".
        const QString key = id.section(QLatin1Char('_'), -1);
        // Collecting the patches in one tree lets the device be written once, so done is handed
        // over once for the whole record.
        tree = DeviceDataHelper::mergeMaps(tree, pavexValuePatch(id, key, value));
    };
    for (const auto &[id, value] : items)
        add(id, value);
    const QString syslog = information.additionalValue(QStringLiteral("syslog"));
    if (!syslog.isEmpty())
        add(QStringLiteral("settings_syslog_addr"), syslog);
    const QString syslogPort = information.additionalValue(QStringLiteral("syslog_port"));
    if (!syslogPort.isEmpty())
        add(QStringLiteral("settings_syslog_port"), syslogPort);
    device->setValueTree(tree, device, std::move(done));
}
