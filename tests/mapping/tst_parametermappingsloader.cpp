/*
 * Checks the parameter mappings loader against the built-in table. One path starts from device
 * data: the reported DEV_TYPE becomes a fixed-width hexadecimal text that selects item tables, and
 * the resulting mappings are examined for keys, flags, candidates and overrides. The other path
 * asks for a category, with or without a version, and skips the device type. The last test
 * bypasses the loader and reads the JSON resource itself to check its structure. Expected lists
 * are compared in order, so they have to follow the ascending key order in which the loader
 * returns items.
 */
#include "mappingtestdata.h"
#include "parametermappingsloader.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace MappingTestData;

namespace {

// Item keys that apply to any device type, without the "deviceData." prefix. Keep them in
// ascending order: the comparison is on whole lists, so a new general item has to be inserted at
// its sorted place.
const QStringList generalKeys{
    "dashboard.connector.connectedat", "dashboard.connector.isconnected",
    "dashboard.connector.lastvaluereceivedat", "dashboard.stat.oncnt", "dashboard.stat.powercnt",
    "dashboard.stat.powertime", "info.description", "info.devicestate", "info.mac", "info.name",
    "info.ref", "info.sn", "info.type", "info.usedby", "info.version", "maintenance.interval",
    "settings.deletemessagehistory", "settings.network", "settings.network.dhcp",
    "settings.network.gateway", "settings.network.ip", "settings.network.netmask",
    "settings.network.wifi", "settings.syslog.addr", "settings.syslog.port", "settings.time",
    "settings.time.ntp", "settings.time.ntpaddr", "settings.time.setrtc", "settings.time.zone"};

// Must equal the logged warning exactly, since ignoreMessage compares a plain string in full.
const char noDeviceType[] = "No dev_type within the data, no data can be mapped to parameters";

} // namespace

class TestParameterMappingsLoader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void deviceTypeText_data();
    void deviceTypeText();
    void generalItemsForAnyDevice();
    void withoutDeviceType_data();
    void withoutDeviceType();
    void serialNumberFlag_data();
    void serialNumberFlag();
    void generalItemSpecs();
    void categories();
    void categoryAndVersion_data();
    void categoryAndVersion();
    void resolveProperty();
    void overrides();
    void tableIsWellFormed();
};

void TestParameterMappingsLoader::deviceTypeText_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("text");
    // The text is "0x" plus eight lower-case hexadecimal digits, so 42 becomes 0x0000002a. The
    // range is that of an unsigned 32-bit number: 4294967295 is the last value that fits, and one
    // more falls back to zero.
    QTest::newRow("zero") << "0" << "0x00000000";
    QTest::newRow("42") << "42" << "0x0000002a";
    QTest::newRow("largest") << "4294967295" << "0xffffffff";
    QTest::newRow("too large") << "4294967296" << "0x00000000";
    QTest::newRow("negative") << "-1" << "0x00000000";
    // Input is read as decimal only. Anything that fails to parse gives the same text as a real
    // type 0, so the two cannot be told apart afterwards.
    QTest::newRow("hexadecimal text") << "0x2a" << "0x00000000";
    QTest::newRow("letters") << "abc" << "0x00000000";
}

void TestParameterMappingsLoader::deviceTypeText()
{
    QFETCH(QString, raw);
    QFETCH(QString, text);
    QCOMPARE(ParameterMappingsLoader::deviceTypeText(raw), text);
}

void TestParameterMappingsLoader::generalItemsForAnyDevice()
{
    QStringList expected;
    for (const QString &key : generalKeys)
        expected.append(QStringLiteral("deviceData.") + key);

    ParameterMappingsLoader loader(nullptr);
    QCOMPARE(keysOf(loader.load(deviceData({"dev_type"}, "0"))), expected);
    // The property name is matched without regard to case, the type may be a number instead of
    // text, and reporting a further property does not change which items are returned.
    QCOMPARE(keysOf(loader.load(deviceData({"Dev_Type", "ip_addr"}, 17))), expected);
    // A type that is no number reads as 0x00000000; the general items still apply.
    QCOMPARE(keysOf(loader.load(deviceData({"DEV_TYPE"}, "vacuum"))), expected);
}

void TestParameterMappingsLoader::withoutDeviceType_data()
{
    QTest::addColumn<QVariantMap>("data");
    QTest::newRow("no properties") << QVariantMap{};
    QTest::newRow("no DEV_TYPE") << deviceData({"dev_sn", "ip_addr"});
    // An empty or absent value counts as having no device type and gives no mappings. That differs
    // from unreadable text such as "vacuum", which reads as zero and still selects the general
    // items.
    QTest::newRow("empty value") << deviceData({"DEV_TYPE"}, "");
    QTest::newRow("no value") << deviceData({"DEV_TYPE"});
}

void TestParameterMappingsLoader::withoutDeviceType()
{
    QFETCH(QVariantMap, data);
    // Has to be set before the load. It hides the expected warning and also demands it: the test
    // fails if the message never arrives.
    QTest::ignoreMessage(QtWarningMsg, noDeviceType);
    QVERIFY(ParameterMappingsLoader(nullptr).load(data).isEmpty());
}

void TestParameterMappingsLoader::serialNumberFlag_data()
{
    QTest::addColumn<QStringList>("reported");
    QTest::addColumn<QStringList>("flags");
    QTest::newRow("both candidates, flag once") << QStringList{"DEV_SN", "pcb_sn"}
                                                << QStringList{"DontMapValue", "SerialNumber"};
    // The reported "Pcb_Sn" matches the candidate "pcb_sn" despite its case, and a match on any
    // candidate is enough, not just the first.
    QTest::newRow("second candidate") << QStringList{"Pcb_Sn"}
                                      << QStringList{"DontMapValue", "SerialNumber"};
    // With neither candidate reported, DontMapValue from the table remains but SerialNumber is
    // missing. That flag therefore depends on what the device reports and is placed after the
    // table's own flags.
    QTest::newRow("no candidate") << QStringList{"ip_addr"} << QStringList{"DontMapValue"};
}

void TestParameterMappingsLoader::serialNumberFlag()
{
    QFETCH(QStringList, reported);
    QFETCH(QStringList, flags);

    // DEV_TYPE is added to each row's properties because the load returns nothing without it.
    const QList<Mapping> mappings =
        ParameterMappingsLoader(nullptr).load(deviceData(reported + QStringList{"DEV_TYPE"}, 3));
    const Mapping serial = find(mappings, QStringLiteral("deviceData.info.sn"));
    QCOMPARE(serial.behaviours(), flags);
    // The candidate list stays complete and in table order, whichever of the names the device
    // reported.
    QCOMPARE(serial.properties(), (QStringList{"dev_sn", "pcb_sn"}));
    // Only "_sn" candidates get the flag.
    QVERIFY(find(mappings, QStringLiteral("deviceData.info.type")).behaviours().isEmpty());
}

void TestParameterMappingsLoader::generalItemSpecs()
{
    const QList<Mapping> mappings = ParameterMappingsLoader(nullptr).load(deviceData({"DEV_TYPE"}, 1));

    // A group item has no property of its own: its type is GroupToggle, both mapping flags are
    // set, and it refers to other elements through "depends" and an override. specValue reads a
    // field of the spec itself, while overrideValue looks inside its "override" object.
    const Mapping network = find(mappings, QStringLiteral("deviceData.settings.network"));
    QCOMPARE(network.type(), QStringLiteral("GroupToggle"));
    QVERIFY(network.hasType());
    QVERIFY(network.properties().isEmpty());
    QCOMPARE(network.behaviours(), (QStringList{"DontMapValue", "DontMapTransactions"}));
    QCOMPARE(network.specValue(QStringLiteral("depends")).toString(), QStringLiteral("ip_dhcp"));
    QCOMPARE(network.overrideValue(QStringLiteral("toggleElementId")).toString(), QStringLiteral("dhcp"));

    const Mapping port = find(mappings, QStringLiteral("deviceData.settings.syslog.port"));
    QVERIFY(!port.hasType());
    // Fixed values keep their JSON type.
    QVERIFY(port.overrideValue(QStringLiteral("max")).typeId() != QMetaType::QString);
    // toInt() would also accept the text "65535", so the type check above is what proves that the
    // value is still a number.
    QCOMPARE(port.overrideValue(QStringLiteral("max")).toInt(), 65535);
    QCOMPARE(port.overrideValue(QStringLiteral("min")).toInt(), 0);
    QCOMPARE(port.overrideValue(QStringLiteral("readScope")).toString(), QStringLiteral("Technician"));

    const Mapping ntp = find(mappings, QStringLiteral("deviceData.settings.time.ntp"));
    QCOMPARE(ntp.overrideValue(QStringLiteral("widget")).toString(), QStringLiteral("SwitchSlider"));
    QCOMPARE(ntp.overrideValue(QStringLiteral("readScope")).toString(), QStringLiteral("User"));
    QCOMPARE(ntp.overrideValue(QStringLiteral("writeScope")).toString(), QStringLiteral("Technician"));

    const Mapping history = find(mappings, QStringLiteral("deviceData.settings.deletemessagehistory"));
    QCOMPARE(history.properties(), (QStringList{"deletemessagehistory", "delete_message_history"}));

    // An item whose spec is empty is still returned as a mapping, with no candidates. It must not
    // be dropped, as the general key list includes it.
    const Mapping state = find(mappings, QStringLiteral("deviceData.info.devicestate"));
    QVERIFY(state.spec().isEmpty());
    QVERIFY(state.properties().isEmpty());
}

void TestParameterMappingsLoader::categories()
{
    ParameterMappingsLoader loader(nullptr);
    // loadCategory returns the category's part of the table as plain maps. For this category the
    // items sit directly beneath the name, and property names keep their spelling, as in "CPU
    // version".
    const QVariantMap ax50 = loader.loadCategory(QStringLiteral("Ardenix50"));
    const QVariantMap expected{
        {"info.cpuversion", QVariantMap{{"properties", QVariantList{"CPU version"}}}},
        {"info.mbversion", QVariantMap{{"properties", QVariantList{"MB version"}}}},
        {"info.name", QVariantMap{{"properties", QVariantList{"name"}}}},
        {"info.ref", QVariantMap{{"properties", QVariantList{"ref"}}}},
        {"info.sn", QVariantMap{{"properties", QVariantList{"sn"}}}},
    };
    QCOMPARE(ax50, expected);

    // These categories have one more level than Ardenix50: the keys are versions for Software and
    // device type patterns for Equipment, with the items below them.
    QCOMPARE(loader.loadCategory(QStringLiteral("Software")).keys(), QStringList{"1.0"});
    QCOMPARE(loader.loadCategory(QStringLiteral("Equipment")).keys(), QStringList{".*"});
    // Category names compare exactly.
    QVERIFY(loader.loadCategory(QStringLiteral("ardenix50")).isEmpty());
    QVERIFY(loader.loadCategory(QStringLiteral("LumoDevice")).isEmpty());
}

void TestParameterMappingsLoader::categoryAndVersion_data()
{
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("firstCandidates");

    // The two lists run in parallel: the candidate at an index belongs to the key at the same
    // index, so "info.sn" pairs with "deviceinformation/serialnumber". Unlike mappings loaded from
    // device data, these keys carry no "deviceData." prefix.
    QTest::newRow("Software 1.0") << "Software" << "1.0"
        << QStringList{"dashboard.statistic.totalimagecount", "dashboard.statistic.uptimehours",
                       "info.description", "info.name", "info.ref", "info.sn", "info.version",
                       "messages"}
        << QStringList{"deviceinformation/scannedimagescount", "devicestatistic/uptimehours",
                       "deviceinformation/givenname", "deviceinformation/productname",
                       "deviceinformation/referencenumber", "deviceinformation/serialnumber",
                       "devicestatistic/firmwareversion", "devicewarningsanderrors"};
    QTest::newRow("LumoScan 1.0") << "LumoScan" << "1.0"
        << QStringList{"dashboard.statistic.imagecounts0", "dashboard.statistic.imagecounts1",
                       "dashboard.statistic.imagecounts2", "dashboard.statistic.imagecounts3",
                       "dashboard.statistic.imagecounts4", "dashboard.statistic.totalimagecount",
                       "info.description", "info.name", "info.ref", "info.sn", "info.version",
                       "maintenance.transportbelt.due", "messages"}
        << QStringList{"devicedata/statistic/imagecounts0", "devicedata/statistic/imagecounts1",
                       "devicedata/statistic/imagecounts2", "devicedata/statistic/imagecounts3",
                       "devicedata/statistic/imagecounts4", "devicedata/statistic/totalimagecount",
                       "devicedata/device/givenname", "devicedata/device/name",
                       "devicedata/device/refno", "devicedata/device/serno",
                       "devicedata/device/swversion", "devicedata/maintenance/transportbelt/due",
                       "devicedata/messages"};
    // There is no fallback to another version: Software has "1.0", yet asking for "2.0" gives an
    // empty list.
    QTest::newRow("unknown version") << "Software" << "2.0" << QStringList{} << QStringList{};
    QTest::newRow("unknown category") << "LumoPlateScan" << "1.0" << QStringList{} << QStringList{};
}

void TestParameterMappingsLoader::categoryAndVersion()
{
    QFETCH(QString, category);
    QFETCH(QString, version);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, firstCandidates);

    const QList<Mapping> mappings = ParameterMappingsLoader(nullptr).load(category, version);
    QCOMPARE(keysOf(mappings), keys);
    QStringList candidates;
    for (const Mapping &mapping : mappings) {
        // QCOMPARE leaves the test function on failure, so constFirst() below is never reached
        // with an empty list.
        QCOMPARE(mapping.properties().size(), 1);
        QVERIFY(mapping.behaviours().isEmpty());
        candidates.append(mapping.properties().constFirst());
    }
    QCOMPARE(candidates, firstCandidates);
}

void TestParameterMappingsLoader::resolveProperty()
{
    const Mapping serial = find(ParameterMappingsLoader(nullptr).load(deviceData({"DEV_TYPE"}, 1)),
                                QStringLiteral("deviceData.info.sn"));
    // Table order decides, not the order of reporting: PCB_SN comes first here, yet dev_sn wins
    // because it is the first candidate. The result has the candidate's spelling, not the
    // device's.
    QCOMPARE(serial.resolveProperty({"PCB_SN", "DEV_SN"}), QStringLiteral("dev_sn"));
    QCOMPARE(serial.resolveProperty({"PCB_SN"}), QStringLiteral("pcb_sn"));
    // An empty string is the answer when no candidate was reported, both for an empty list and for
    // a list of unrelated names.
    QCOMPARE(serial.resolveProperty({}), QString());
    QCOMPARE(serial.resolveProperty({"ip_addr"}), QString());
}

void TestParameterMappingsLoader::overrides()
{
    // Not const, because setProperty() below changes the mapping.
    Mapping interval = find(ParameterMappingsLoader(nullptr).load(deviceData({"DEV_TYPE"}, 1)),
                            QStringLiteral("deviceData.maintenance.interval"));
    // The table's "h" wins over the default "s". The next check asks for "min", which this item
    // does not override, so the default 5 comes back.
    QCOMPARE(interval.overrideValue(QStringLiteral("unit"), QStringLiteral("s")).toString(),
             QStringLiteral("h"));
    QCOMPARE(interval.overrideValue(QStringLiteral("min"), 5).toInt(), 5);
    // An entry can hold a fixed value, a property name or both. "unit" has a value but names no
    // property, so overrideProperty returns the fallback even though the entry exists.
    QCOMPARE(interval.overrideProperty(QStringLiteral("unit"), QStringLiteral("unit_prop")),
             QStringLiteral("unit_prop"));
    QCOMPARE(interval.overrideProperty(QStringLiteral("property")), QString());

    interval.setProperty(QStringLiteral("care_timenext"));
    // A second call replaces the recorded name rather than adding to it, so care_time is what
    // remains.
    interval.setProperty(QStringLiteral("care_time"));
    QCOMPARE(interval.overrideProperty(QStringLiteral("property")), QStringLiteral("care_time"));
    // Recording the property leaves the fixed values alone.
    QCOMPARE(interval.overrideValue(QStringLiteral("unit")).toString(), QStringLiteral("h"));
}

// The built-in table is data only; check its shape so that a bad edit shows
// here rather than as a silently unmapped item on a device.
void TestParameterMappingsLoader::tableIsWellFormed()
{
    QFile file(QStringLiteral(":/mapping/parameters.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    const QVariantMap table = document.object().toVariantMap();
    // QVariantMap sorts its keys, so this list is alphabetical. A new category has to be added
    // here and, if it has a version or pattern level, to the loop below as well.
    QCOMPARE(table.keys(), (QStringList{"Ardenix50", "Equipment", "LumoScan", "Software"}));

    // Ardenix50 has no level between category and items, so its table is entered directly; the
    // loop unpacks that extra level for the others.
    QList<QPair<QString, QVariantMap>> itemTables{{"Ardenix50", table.value("Ardenix50").toMap()}};
    for (const QString &category : QStringList{"Equipment", "Software", "LumoScan"}) {
        const QVariantMap byKey = table.value(category).toMap();
        QVERIFY2(!byKey.isEmpty(), qPrintable(category));
        for (auto it = byKey.cbegin(); it != byKey.cend(); ++it) {
            if (category == QLatin1String("Equipment")) {
                QVERIFY2(QRegularExpression(it.key()).isValid(), qPrintable(it.key()));
                // Stricter than a valid pattern: apart from ".*", a key must have the exact form
                // that deviceTypeText produces, such as 0x0000002a. Upper-case digits or a shorter
                // number are rejected, since they would not equal that text.
                QVERIFY2(it.key() == QLatin1String(".*")
                             || QRegularExpression("^0x[0-9a-f]{8}$").match(it.key()).hasMatch(),
                         qPrintable(it.key()));
            }
            itemTables.append({category + '/' + it.key(), it.value().toMap()});
        }
    }

    // A key starts with one of five sections, followed by any number of lower-case segments:
    // "messages" and "settings.network.ip" pass, "Info.sn" does not.
    static const QRegularExpression itemKey(
        QStringLiteral("^(info|settings|dashboard|maintenance|messages)(\\.[a-z0-9_]+)*$"));
    static const QStringList fields{"properties", "type", "behavior", "depends", "override"};
    static const QStringList flags{"DontMapValue", "DontMapTransactions", "SerialNumber"};
    for (const auto &[name, items] : itemTables) {
        QVERIFY2(!items.isEmpty(), qPrintable(name));
        for (auto item = items.cbegin(); item != items.cend(); ++item) {
            // Names the entry in failure messages, for example "Equipment/.* info.sn". The first
            // failed check ends the whole test, so several bad entries show up one run at a time.
            const QString where = name + QLatin1Char(' ') + item.key();
            QVERIFY2(itemKey.match(item.key()).hasMatch(), qPrintable(where));
            // This check has to precede toMap(), which turns anything that is not a map into an
            // empty one. The field checks below would then have nothing to look at and would pass.
            QCOMPARE(item.value().typeId(), int(QMetaType::QVariantMap));
            const QVariantMap spec = item.value().toMap();
            for (const QString &field : spec.keys())
                QVERIFY2(fields.contains(field), qPrintable(where + QLatin1Char(' ') + field));
            for (const QVariant &candidate : spec.value("properties").toList())
                QCOMPARE(candidate.typeId(), int(QMetaType::QString));
            for (const QString &flag : spec.value("behavior").toStringList())
                QVERIFY2(flags.contains(flag), qPrintable(where + QLatin1Char(' ') + flag));
            const QVariantMap overrides = spec.value("override").toMap();
            for (auto entry = overrides.cbegin(); entry != overrides.cend(); ++entry) {
                const QVariantMap members = entry.value().toMap();
                // An entry that is not an object also converts to an empty map, so this rejects a
                // bare value such as "unit": "h" along with an empty object. The value has to be
                // wrapped in a "value" or "property" member.
                QVERIFY2(!members.isEmpty(), qPrintable(where + QLatin1Char(' ') + entry.key()));
                for (const QString &member : members.keys())
                    QVERIFY2(member == QLatin1String("value") || member == QLatin1String("property"),
                             qPrintable(where + QLatin1Char(' ') + entry.key()));
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestParameterMappingsLoader)
#include "tst_parametermappingsloader.moc"
