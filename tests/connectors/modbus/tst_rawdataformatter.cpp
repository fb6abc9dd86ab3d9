/*
 * Checks how RawDataFormatter turns a flat list of property maps into nested device trees.
 * mapMeta's tree describes each property with a type and template keys, while mapValue's tree
 * carries the current value. In both, a property sits under deviceData, children, properties,
 * children and then its own name, and the two helpers walk down that path for the tests. The tests
 * share one constant property and are otherwise independent of each other.
 */
#include "rawdataformatter.h"

#include <QtTest>

namespace {

// A missing level reads as an empty map, so a tree with the wrong shape fails a later comparison
// instead of crashing here.
QVariantMap propertiesGroup(const QVariantMap &tree)
{
    return tree.value("deviceData").toMap().value("children").toMap().value("properties").toMap();
}

QVariantMap propertyNode(const QVariantMap &tree, const QString &name)
{
    return propertiesGroup(tree).value("children").toMap().value(name).toMap();
}

// "extra" is not a template key; it is there to show that unknown input keys are left out.
const QVariantMap alarm{{"name", "Alarm"}, {"number", 12}, {"meta", "d"}, {"type", "int"},
                        {"value", 3}, {"extra", "dropped"}};

} // namespace

class TestRawDataFormatter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyListGivesTheGroupAlone_data();
    void emptyListGivesTheGroupAlone();
    void metaNodeKeepsOnlyTemplateKeys();
    void valueNodeCarriesTheValue();
    void unusableElementsAreSkipped();
    void laterPropertyOfTheSameNameWins();
};

void TestRawDataFormatter::emptyListGivesTheGroupAlone_data()
{
    QTest::addColumn<bool>("meta");
    QTest::newRow("meta") << true;
    QTest::newRow("value") << false;
}

void TestRawDataFormatter::emptyListGivesTheGroupAlone()
{
    QFETCH(bool, meta);
    const QVariantMap tree = meta ? RawDataFormatter::mapMeta({}) : RawDataFormatter::mapValue({});
    QCOMPARE(tree.keys(), QStringList{"deviceData"});
    QVERIFY(tree.value("deviceData").toMap().contains("children"));
    const QVariantMap group = propertiesGroup(tree);
    // Without this check a missing group would pass the next line too, because its children would
    // also read as empty.
    QVERIFY(!group.isEmpty());
    QVERIFY(group.value("children").toMap().isEmpty());
    if (meta) {
        // The meta tree types its nodes so that the device can create them.
        QCOMPARE(group.value("type").toString(), QStringLiteral("GroupDeviceData"));
        QCOMPARE(tree.value("deviceData").toMap().value("type").toString(), QStringLiteral("DeviceData"));
    } else {
        QVERIFY(!group.contains("type"));
    }
}

void TestRawDataFormatter::metaNodeKeepsOnlyTemplateKeys()
{
    const QVariantMap node = propertyNode(RawDataFormatter::mapMeta({alarm, QVariantMap{{"name", "Bare"}}}), "Alarm");
    QCOMPARE(node.value("type").toString(), QStringLiteral("PropertyDeviceData"));
    const QVariantMap properties = node.value("properties").toMap();
    // The whole map is compared, so "name" must be absent as well: it becomes the key of the node.
    // The numbers 12 and 3 stay numbers.
    QCOMPARE(properties, (QVariantMap{{"number", 12}, {"meta", "d"}, {"type", "int"}, {"value", 3}}));
    QVERIFY(!node.contains("extra"));

    // Missing keys get the template's empty text.
    const QVariantMap bare = propertyNode(RawDataFormatter::mapMeta({alarm, QVariantMap{{"name", "Bare"}}}), "Bare");
    QCOMPARE(bare.value("properties").toMap(),
             (QVariantMap{{"number", ""}, {"meta", ""}, {"type", ""}, {"value", ""}}));
}

void TestRawDataFormatter::valueNodeCarriesTheValue()
{
    const QVariantMap tree = RawDataFormatter::mapValue({alarm, QVariantMap{{"name", "Bare"}}});
    const QVariantMap node = propertyNode(tree, "Alarm");
    QCOMPARE(node.value("value"), QVariant(3));
    QCOMPARE(QSet<QString>(node.keyBegin(), node.keyEnd()), (QSet<QString>{"value", "ts-mod-value"}));
    // isNull() is also true for a missing key; the comparison of the key set above proves that the
    // key exists.
    QVERIFY(node.value("ts-mod-value").isNull());
    QVERIFY(propertyNode(tree, "Bare").value("value").isNull());
}

void TestRawDataFormatter::unusableElementsAreSkipped()
{
    // Expected messages must be registered before the call, and each registration covers one
    // message, hence the same text twice.
    QTest::ignoreMessage(QtWarningMsg,
                         "Property Input contained a property that cannot be converted to map. Check your input!");
    QTest::ignoreMessage(QtWarningMsg, "Trying to reformat property with no valid name. Check your input!");
    QTest::ignoreMessage(QtWarningMsg, "Trying to reformat property with no valid name. Check your input!");
    // In order: 42 is no map, the second element has no name, the third has a list as its name,
    // and only the last is usable.
    const QVariantList input{42, QVariantMap{{"number", 1}}, QVariantMap{{"name", QVariantList{1}}}, alarm};
    const QVariantMap children = propertiesGroup(RawDataFormatter::mapValue(input)).value("children").toMap();
    QCOMPARE(children.keys(), QStringList{"Alarm"});
}

void TestRawDataFormatter::laterPropertyOfTheSameNameWins()
{
    QVariantMap later = alarm;
    later.insert("value", 4);
    const QVariantMap tree = RawDataFormatter::mapValue({alarm, later});
    // Size 1 shows that the second map replaces the first node instead of adding another.
    QCOMPARE(propertiesGroup(tree).value("children").toMap().size(), 1);
    QCOMPARE(propertyNode(tree, "Alarm").value("value"), QVariant(4));
}

QTEST_GUILESS_MAIN(TestRawDataFormatter)
#include "tst_rawdataformatter.moc"
