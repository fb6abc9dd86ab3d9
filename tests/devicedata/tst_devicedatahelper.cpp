/*
 * Checks the static functions of DeviceDataHelper that merge, update, clean, build, search and
 * rewrite nested QVariantMap trees. Most checks are table driven: a function ending in _data fills
 * rows, and the test of the same name fetches the columns and makes a single comparison per row.
 * Trees are written as JSON text, parsed with json() and compared in the form compact() gives, so
 * the layout of the literals does not affect the result. The tests share no state and need no set
 * order.
 */
#include "devicedatahelper.h"
#include "devicedatatestutil.h"

#include <QTest>

using namespace DeviceDataTest;

// Qt Test finds the tests through the private slots. A slot named like another plus _data is not
// run as a test itself but called first to supply its rows, so both names must change together,
// and the column names and types must match the QFETCH lines.
class TestDeviceDataHelper : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void mergeMaps_data();
    void mergeMaps();
    void updateExisting_data();
    void updateExisting();
    void removeInvalidValues_data();
    void removeInvalidValues();
    void createNode();
    void createTree_data();
    void createTree();
    void transactionState_data();
    void transactionState();
    void containsMatchingSubtree();
    void replaceMatchingSubtrees();
};

// Only a map meeting a map is merged, key by key; in the other cases the overlay's value takes the
// place of the base's.
void TestDeviceDataHelper::mergeMaps_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QByteArray>("overlay");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("maps merge") << QByteArray(R"({"a": {"x": 1}})") << QByteArray(R"({"a": {"y": 2}})")
                                << compact(R"({"a": {"x": 1, "y": 2}})");
    QTest::newRow("lists replace") << QByteArray(R"({"a": [1]})") << QByteArray(R"({"a": [2]})")
                                   << compact(R"({"a": [2]})");
    // A null in the overlay counts as a value and overwrites the 1; it does not mean "leave
    // unchanged".
    QTest::newRow("null replaces") << QByteArray(R"({"a": 1})") << QByteArray(R"({"a": null})")
                                   << compact(R"({"a": null})");
    QTest::newRow("other type replaces") << QByteArray(R"({"a": 1})") << QByteArray(R"({"a": {"y": 2}})")
                                         << compact(R"({"a": {"y": 2}})");
    // One level down, c goes from 1 to 3 while its sibling d stays 2. At the top, k is kept from
    // the base and n is added from the overlay.
    QTest::newRow("deep and new keys") << QByteArray(R"({"a": {"b": {"c": 1, "d": 2}}, "k": 0})")
                                       << QByteArray(R"({"a": {"b": {"c": 3}}, "n": true})")
                                       << compact(R"({"a": {"b": {"c": 3, "d": 2}}, "k": 0, "n": true})");
}

void TestDeviceDataHelper::mergeMaps()
{
    QFETCH(QByteArray, base);
    QFETCH(QByteArray, overlay);
    QFETCH(QByteArray, expected);
    QCOMPARE(compact(DeviceDataHelper::mergeMaps(json(base), json(overlay))), expected);
}

// Unlike mergeMaps, the overlay cannot add keys here. The deep flag decides whether that rule also
// holds inside nested maps.
void TestDeviceDataHelper::updateExisting_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QByteArray>("overlay");
    QTest::addColumn<bool>("deep");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("only existing keys") << QByteArray(R"({"a": 1})") << QByteArray(R"({"a": 2, "b": 3})") << false
                                        << compact(R"({"a": 2})");
    // Without deep, only the top level is matched: m exists in the base, so its whole value is
    // swapped, x is lost and y comes in.
    QTest::newRow("flat replaces map") << QByteArray(R"({"m": {"x": 1}})") << QByteArray(R"({"m": {"y": 2}})")
                                       << false << compact(R"({"m": {"y": 2}})");
    // With the same input but deep set, the rule applies inside m: y is unknown there and dropped,
    // and x keeps its 1.
    QTest::newRow("deep keeps base keys") << QByteArray(R"({"m": {"x": 1}})") << QByteArray(R"({"m": {"y": 2}})")
                                          << true << compact(R"({"m": {"x": 1}})");
    QTest::newRow("deep updates nested") << QByteArray(R"({"m": {"x": 1, "z": 0}})")
                                         << QByteArray(R"({"m": {"x": 5}})") << true
                                         << compact(R"({"m": {"x": 5, "z": 0}})");
}

void TestDeviceDataHelper::updateExisting()
{
    QFETCH(QByteArray, base);
    QFETCH(QByteArray, overlay);
    QFETCH(bool, deep);
    QFETCH(QByteArray, expected);
    QCOMPARE(compact(DeviceDataHelper::updateExisting(json(base), json(overlay), deep)), expected);
}

void TestDeviceDataHelper::removeInvalidValues_data()
{
    QTest::addColumn<QVariantMap>("input");
    QTest::addColumn<QByteArray>("expected");

    // Nulls, empty lists and empty maps go. b goes as well, because it is empty once its null c is
    // removed. An empty string stays, and so does [null], since lists are not cleaned inside.
    QTest::newRow("json example") << json(R"({"a": null, "b": {"c": null}, "d": [], "e": "", "f": [null]})")
                                  << compact(R"({"e": "", "f": [null]})");
    // Built as a map directly because JSON has no way to write an invalid QVariant, which is also
    // why the input column is a QVariantMap. Zero and false are real values and must survive.
    QTest::newRow("invalid and zero") << QVariantMap{{"i", QVariant()}, {"z", 0}, {"f", false}}
                                      << compact(R"({"f": false, "z": 0})");
    QTest::newRow("nested cleaning keeps rest")
            << json(R"({"children": {"info": {"children": {}, "value": null, "sn": {"value": "1"}}}})")
            << compact(R"({"children": {"info": {"sn": {"value": "1"}}}})");
}

void TestDeviceDataHelper::removeInvalidValues()
{
    QFETCH(QVariantMap, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(compact(DeviceDataHelper::removeInvalidValues(input)), expected);
}

void TestDeviceDataHelper::createNode()
{
    // The values are filtered by the scope: "value" and "ts-mod-value" are kept, "unknown" is
    // dropped, and the children passed among the values do not reach the node, whose own children
    // map is empty.
    const QVariantMap node = DeviceDataHelper::createNode(
            "sn", {}, {"DeviceData", "ValueDeviceData"}, "value",
            json(R"({"value": "1234", "ts-mod-value": 17, "unknown": 1, "children": {"x": {}}})"));
    QCOMPARE(compact(node), compact(R"({"sn": {"children": {}, "ts-mod-value": 17, "value": "1234"}})"));
}

// Each id is a path whose parts are split at underscores, and ids with a common start share the
// nodes of that start.
void TestDeviceDataHelper::createTree_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QStringList>("ids");
    // A QVariant, since the types come in three forms: a map from node name to type list, one
    // plain list, or nothing.
    QTest::addColumn<QVariant>("types");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<int>("depth");
    QTest::addColumn<QByteArray>("expected");

    const char *valueMeta = R"({"children": {}, "id": null, "properties": {"enabled": true, "readScope": "Unknown",
        "type": "ParameterValue", "widget": "Unknown", "writeScope": "Unknown"}, "type": "ValueDeviceData"})";
    // The expected tree is joined from pieces because ref and sn have identical content. Only the
    // joined text is valid JSON, so it is compacted once complete.
    QByteArray example = R"({"deviceData": {"children": {"info": {"children": {"ref": )";
    example += valueMeta;
    example += R"(, "sn": )";
    example += valueMeta;
    example += R"(}, "id": null, "properties": {"enabled": true, "readScope": "Unknown", "type": "Group",
        "writeScope": "Unknown"}, "type": "GroupDeviceData"}}, "id": "{u}", "properties": null, "type": "DeviceData"}})";

    // Both ids start with info, so one info node holds ref and sn. The values are keyed by node
    // name, so only deviceData gets the id "{u}" and the others keep null. A node's type is the
    // last entry of its list.
    QTest::newRow("meta example")
            << "meta" << QStringList{"info_ref", "info_sn"}
            << QVariant(json(R"({"info": ["DeviceData", "GroupDeviceData"], "ref": ["DeviceData", "ValueDeviceData"],
                "sn": ["DeviceData", "ValueDeviceData"]})"))
            << json(R"({"deviceData": {"id": "{u}"}})") << 0 << compact(example.constData());
    // The root is created even without ids, with the fields of the scope set to null.
    QTest::newRow("no ids") << "value" << QStringList{} << QVariant() << QVariantMap{} << 0
                            << compact(R"({"deviceData": {"children": {}, "ts-mod-value": null, "value": null}})");
    QTest::newRow("one level and values by name")
            << "value" << QStringList{"sn"} << QVariant() << json(R"({"sn": {"value": "7"}})") << 0
            << compact(R"({"deviceData": {"children": {"sn": {"children": {}, "ts-mod-value": null, "value": "7"}},
                "ts-mod-value": null, "value": null}})");
    // Empty parts are not skipped: "a__b" splits into "a", "" and "b", giving three levels with an
    // empty key in the middle.
    QTest::newRow("double underscore gives empty key")
            << "config" << QStringList{"a__b"} << QVariant() << QVariantMap{} << 0
            << compact(R"({"deviceData": {"children": {"a": {"children": {"": {"children": {"b": {"children": {},
                "config": {"flush": null}}}, "config": {"flush": null}}}, "config": {"flush": null}}},
                "config": {"flush": null}}})");
    QTest::newRow("type list for every node but the root")
            << "type" << QStringList{"g"} << QVariant(QStringList{"GroupDeviceData"}) << QVariantMap{} << 0
            << compact(R"({"deviceData": {"children": {"g": {"children": {}, "type": "GroupDeviceData"}},
                "type": "DeviceData"}})");
    // Depth 1 allows a single split, so "a_b_c" becomes a with the child b_c. The rows with depth
    // 0 split at every underscore.
    QTest::newRow("depth joins the rest")
            << "type" << QStringList{"a_b_c"} << QVariant() << QVariantMap{} << 1
            << compact(R"({"deviceData": {"children": {"a": {"children": {"b_c": {"children": {},
                "type": "DeviceData"}}, "type": "DeviceData"}}, "type": "DeviceData"}})");
}

void TestDeviceDataHelper::createTree()
{
    QFETCH(QString, scope);
    QFETCH(QStringList, ids);
    QFETCH(QVariant, types);
    QFETCH(QVariantMap, values);
    QFETCH(int, depth);
    QFETCH(QByteArray, expected);
    QCOMPARE(compact(DeviceDataHelper::createTree(scope, ids, types, values, depth)), expected);
}

void TestDeviceDataHelper::transactionState_data()
{
    QTest::addColumn<QByteArray>("tree");
    QTest::addColumn<bool>("failed");

    QTest::newRow("no transaction") << QByteArray(R"({"deviceData": {"children": {}}})") << false;
    QTest::newRow("all pending")
            << QByteArray(R"({"deviceData": {"children": {"a": {"transaction": {"state": "Pending"}}},
                "transaction": {"state": "Pending"}}})")
            << false;
    // One match anywhere in the tree is enough, even beside a pending sibling.
    QTest::newRow("one failed")
            << QByteArray(R"({"deviceData": {"children": {"a": {"transaction": {"state": "Failed"}},
                "b": {"transaction": {"state": "Pending"}}}}})")
            << true;
    QTest::newRow("case matters") << QByteArray(R"({"x": {"transaction": {"state": "failed"}}})") << false;
}

void TestDeviceDataHelper::transactionState()
{
    QFETCH(QByteArray, tree);
    QFETCH(bool, failed);
    QCOMPARE(DeviceDataHelper::containsTransactionState("Failed", json(tree)), failed);
}

void TestDeviceDataHelper::containsMatchingSubtree()
{
    const QVariantMap tree = json(R"({"a": {"b": {"needle": {"v": 1}}}})");
    QVERIFY(DeviceDataHelper::containsMatchingSubtree(tree, "needle"));
    QVERIFY(!DeviceDataHelper::containsMatchingSubtree(tree, "hay"));
    // The predicate gets the map stored under the matching key. The key is found, but v is 1 and
    // not 2, so the subtree does not count.
    QVERIFY(!DeviceDataHelper::containsMatchingSubtree(tree, "needle",
                                                       [](const QVariantMap &m) { return m.value("v") == 2; }));
}

void TestDeviceDataHelper::replaceMatchingSubtrees()
{
    const QVariantMap tree = json(R"({"deviceData": {"children": {"a": {"transaction": {"id": "t", "state": "Failed",
        "value": 3}}}, "transaction": {"id": "t", "state": "Pending", "value": null}}})");
    const QVariantMap reset = json(R"({"id": null, "state": null, "value": null})");
    // Without a predicate, every transaction map is replaced, at the root as well as in child a.
    QCOMPARE(compact(DeviceDataHelper::replaceMatchingSubtrees(tree, "transaction", reset)),
             compact(R"({"deviceData": {"children": {"a": {"transaction": {"id": null, "state": null, "value": null}}},
                 "transaction": {"id": null, "state": null, "value": null}}})"));

    // Now only the failed transaction of a is reset, while the pending one at the root keeps its
    // id "t". The second call works on the same tree, which the first must have left unchanged.
    const auto onlyFailed = [](const QVariantMap &m) { return m.value("state") == QVariant("Failed"); };
    QCOMPARE(compact(DeviceDataHelper::replaceMatchingSubtrees(tree, "transaction", reset, onlyFailed)),
             compact(R"({"deviceData": {"children": {"a": {"transaction": {"id": null, "state": null, "value": null}}},
                 "transaction": {"id": "t", "state": "Pending", "value": null}}})"));
}

// Generates a main() with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestDeviceDataHelper)
#include "tst_devicedatahelper.moc"
