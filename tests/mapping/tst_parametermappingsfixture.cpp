// Device-type selection needs device-type tables whose content the test
// controls, and the failure paths need a table that is absent. The built-in
// table is therefore unregistered and replaced by this program's own table at
// the same resource path. The loader keeps the first table it reads for the
// rest of the process, so this runs as a program of its own.
#include "mappingtestdata.h"
#include "parametermappingsloader.h"

#include <QRegularExpression>
#include <QTest>

using namespace MappingTestData;

namespace {

const QRegularExpression cannotOpen(QStringLiteral("^Could not open parameters\\.json: "));

} // namespace

// Resource functions are global symbols; they cannot be named from inside an
// anonymous namespace.
static void useNoTable()
{
    Q_CLEANUP_RESOURCE(mappingtable);
    Q_CLEANUP_RESOURCE(fixturetable);
}

static void useFixtureTable()
{
    Q_INIT_RESOURCE(fixturetable);
}

static void dropFixtureTable()
{
    Q_CLEANUP_RESOURCE(fixturetable);
}

class TestParameterMappingsFixture : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void missingTableAnswersEmptyAndRetries();
    void patternsSelectDeviceTypeTables_data();
    void patternsSelectDeviceTypeTables();
    void deviceTypeItems();
    void flagsOfRepeatedItems();
    void malformedEntries();
};

void TestParameterMappingsFixture::initTestCase()
{
    useNoTable();
    QVERIFY(!QFile::exists(QStringLiteral(":/mapping/parameters.json")));
}

void TestParameterMappingsFixture::missingTableAnswersEmptyAndRetries()
{
    ParameterMappingsLoader loader(nullptr);
    // One critical message per query, and every query tries again.
    QTest::ignoreMessage(QtCriticalMsg, cannotOpen);
    QVERIFY(loader.load(deviceData({"DEV_TYPE"}, 42)).isEmpty());
    QTest::ignoreMessage(QtCriticalMsg, cannotOpen);
    QVERIFY(loader.loadCategory(QStringLiteral("Ardenix50")).isEmpty());
    QTest::ignoreMessage(QtCriticalMsg, cannotOpen);
    QVERIFY(loader.load(QStringLiteral("Software"), QStringLiteral("1.0")).isEmpty());

    useFixtureTable();
    QVERIFY(!loader.load(deviceData({"DEV_TYPE"}, 42)).isEmpty());
    // Once read, the table stays even when the resource goes away.
    dropFixtureTable();
    QVERIFY(!loader.load(deviceData({"DEV_TYPE"}, 42)).isEmpty());
    useFixtureTable();
}

void TestParameterMappingsFixture::patternsSelectDeviceTypeTables_data()
{
    QTest::addColumn<QVariant>("type");
    QTest::addColumn<QStringList>("keys");

    const QStringList general{"deviceData.info.sn", "deviceData.settings.shared"};
    const QStringList twoAOrB{"deviceData.settings.machinetype"};
    // Item keys ascending within each pattern.
    const QStringList twoA{"deviceData.dashboard.leakage.state",
                           "deviceData.settings.compr.comprpressure.seth",
                           "deviceData.settings.configlocation", "deviceData.settings.odd",
                           "deviceData.settings.pwrbutton", "deviceData.settings.shared",
                           "deviceData.settings.vac.quickstart"};

    // Patterns in text order: ".*", "0x(" (invalid, matches nothing),
    // "0x0000002[ab]", "0x0000002a", "0x0000002b" (no table), "2a0".
    QTest::newRow("42 selects both patterns") << QVariant(42) << general + twoAOrB + twoA;
    QTest::newRow("42 as text") << QVariant("42") << general + twoAOrB + twoA;
    QTest::newRow("43 selects the class only") << QVariant(43) << general + twoAOrB;
    QTest::newRow("0 general only") << QVariant(0) << general;
    QTest::newRow("no number general only") << QVariant("2a") << general;
    // Patterns are searched anywhere in the text: "2a0" is found in 0x000002a0.
    QTest::newRow("672 inner match") << QVariant(672)
                                     << general + QStringList{"deviceData.settings.embedded"};
}

void TestParameterMappingsFixture::patternsSelectDeviceTypeTables()
{
    QFETCH(QVariant, type);
    QFETCH(QStringList, keys);
    QCOMPARE(keysOf(ParameterMappingsLoader(nullptr).load(deviceData({"dev_type"}, type))), keys);
}

void TestParameterMappingsFixture::deviceTypeItems()
{
    const QList<Mapping> mappings =
        ParameterMappingsLoader(nullptr).load(deviceData({"DEV_TYPE", "PwrButton_State"}, 42));

    const Mapping power = find(mappings, QStringLiteral("deviceData.settings.pwrbutton"));
    QCOMPARE(power.type(), QStringLiteral("Option"));
    QCOMPARE(power.overrideProperty(QStringLiteral("write")), QStringLiteral("pwrbutton"));
    QCOMPARE(power.overrideValue(QStringLiteral("write")).toInt(), 1);
    QCOMPARE(power.overrideValue(QStringLiteral("widget")).toString(), QStringLiteral("OnOffStandby"));
    QCOMPARE(power.resolveProperty({"DEV_TYPE", "PwrButton_State"}), QStringLiteral("pwrbutton_state"));

    const Mapping pressure =
        find(mappings, QStringLiteral("deviceData.settings.compr.comprpressure.seth"));
    QCOMPARE(pressure.overrideValue(QStringLiteral("max")), QVariant(QStringLiteral("9.0")));
    QCOMPARE(pressure.overrideValue(QStringLiteral("unit")), QVariant(QStringLiteral("bar")));
    QVERIFY(!pressure.hasType());

    const Mapping leakage = find(mappings, QStringLiteral("deviceData.dashboard.leakage.state"));
    QVERIFY(!leakage.hasType());
    QCOMPARE(leakage.overrideValue(QStringLiteral("options")).toString(),
             QStringLiteral("0=NOTACTIVE, 1=ACTIVE, 2=CHECKOK, 3=MEDIUM, 4=HIGH"));

    const Mapping quickstart = find(mappings, QStringLiteral("deviceData.settings.vac.quickstart"));
    QCOMPARE(quickstart.overrideValue(QStringLiteral("meta")).toString(), QStringLiteral("bxxx_1___DS"));
    QCOMPARE(quickstart.properties(), (QStringList{"vac_quickstart", "vacquickstart"}));
}

void TestParameterMappingsFixture::flagsOfRepeatedItems()
{
    const QList<Mapping> mappings =
        ParameterMappingsLoader(nullptr).load(deviceData({"DEV_TYPE", "shared_sn", "DEV_SN"}, 42));
    QList<Mapping> shared;
    for (const Mapping &mapping : mappings) {
        if (mapping.key() == QLatin1String("deviceData.settings.shared"))
            shared.append(mapping);
    }
    // Listed under two matching patterns: returned twice, general first.
    QCOMPARE(shared.size(), 2);
    QVERIFY(shared.at(0).behaviours().isEmpty());
    QCOMPARE(shared.at(1).behaviours(), (QStringList{"DontMapTransactions", "SerialNumber"}));
    QCOMPARE(find(mappings, QStringLiteral("deviceData.info.sn")).behaviours(),
             (QStringList{"DontMapValue", "SerialNumber"}));
}

void TestParameterMappingsFixture::malformedEntries()
{
    ParameterMappingsLoader loader(nullptr);
    const Mapping odd = find(loader.load(deviceData({"DEV_TYPE"}, 42)),
                             QStringLiteral("deviceData.settings.odd"));
    // A single string names one candidate; override entries that are no
    // object count as absent.
    QCOMPARE(odd.properties(), QStringList{"odd_name"});
    QCOMPARE(odd.overrideValue(QStringLiteral("unit"), QStringLiteral("s")).toString(), QStringLiteral("s"));
    QCOMPARE(odd.overrideProperty(QStringLiteral("min"), QStringLiteral("fallback")),
             QStringLiteral("fallback"));

    QVERIFY(loader.load(QStringLiteral("Junk"), QStringLiteral("1.0")).isEmpty());
    QVERIFY(loader.load(QStringLiteral("Equipment"), QStringLiteral("0x0000002b")).isEmpty());
    QCOMPARE(loader.loadCategory(QStringLiteral("Junk")).keys(), QStringList{"1.0"});
}

QTEST_GUILESS_MAIN(TestParameterMappingsFixture)
#include "tst_parametermappingsfixture.moc"
