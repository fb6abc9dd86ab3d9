/*
 * Checks the MappingHelper functions that search and change nested QVariantMap trees through
 * dotted paths. Each table-driven slot gets its rows from the _data slot of the same name, with
 * trees written as JSON and turned into maps by json(). Lookups by path ignore case but keep the
 * spelling stored in the tree, whereas findKeyPaths() compares case exactly. The changing
 * functions are checked through the tree they return, so a row states the whole expected tree and
 * not just the changed part.
 */
#include "mappinghelper.h"

#include <QJsonDocument>
#include <QTest>

namespace {
// Text that does not parse, or whose top level is not an object, gives an empty map without any
// message. A typo in a row's JSON therefore shows up as a missing key or an empty tree, not as a
// parse error.
QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(text).toVariant().toMap();
}
} // namespace

class TestMappingHelper : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keyLookup_data();
    void keyLookup();
    void subTree_data();
    void subTree();
    void insertTree_data();
    void insertTree();
    void setValue_data();
    void setValue();
    void findKeyPaths_data();
    void findKeyPaths();
    void splitPathKeepsEmptyParts();
};

void TestMappingHelper::keyLookup_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("contains");
    QTest::addColumn<QString>("matching");
    QTest::addColumn<QVariant>("value");

    QTest::newRow("exact") << json(R"({"name": 1})") << "name" << true << "name" << QVariant(1);
    QTest::newRow("other case keeps stored case") << json(R"({"Name": 2})") << "NAME" << true << "Name" << QVariant(2);
    // Both keys match VALUE when case is ignored. QVariantMap is ordered by key and 'V' comes
    // before 'v', so the first match is "Value" with 1, not "value" with 2.
    QTest::newRow("capitals sort first") << json(R"({"Value": 1, "value": 2})") << "VALUE" << true << "Value"
                                         << QVariant(1);
    QTest::newRow("missing gives key and default") << json(R"({"a": 1})") << "b" << false << "b" << QVariant(-7);
    // ß and SS do not match each other even with case ignored, so this lookup misses: the
    // requested key comes back as given, along with the default -7. Ä and ä in the next row do
    // match.
    QTest::newRow("non-ascii folds") << json(R"({"Größe": 3})") << "GRÖSSE" << false << "GRÖSSE" << QVariant(-7);
    QTest::newRow("non-ascii same letters") << json(R"({"ÄRGER": 4})") << "ärger" << true << "ÄRGER" << QVariant(4);
}

void TestMappingHelper::keyLookup()
{
    QFETCH(QVariantMap, map);
    QFETCH(QString, key);
    QFETCH(bool, contains);
    QFETCH(QString, matching);
    QFETCH(QVariant, value);

    QCOMPARE(MappingHelper::containsKey(map, key), contains);
    QCOMPARE(MappingHelper::matchingKey(map, key), matching);
    QCOMPARE(MappingHelper::valueOf(map, key, -7).toInt(), value.toInt());
}

void TestMappingHelper::subTree_data()
{
    QTest::addColumn<QVariantMap>("tree");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QVariantMap>("expected");
    QTest::addColumn<QString>("warning");

    const QVariantMap config = json(R"({"Config": {"a": 1, "b": {"c": true}}})");
    QTest::newRow("case-insensitive") << config << "config" << json(R"({"a": 1, "b": {"c": true}})") << "";
    QTest::newRow("nested") << config << "CONFIG.B" << json(R"({"c": true})") << "";
    // The path goes on to a, which holds the number 1 and not a map. That yields an empty map plus
    // a warning, while a key that is simply absent, as in the next row, yields an empty map
    // silently.
    QTest::newRow("through a value") << config << "config.a" << QVariantMap()
                                     << "Cannot convert a to QVariantMap. Check your input!";
    QTest::newRow("missing") << config << "missing" << QVariantMap() << "";
    QTest::newRow("empty path text") << config << "" << QVariantMap() << "";
    QTest::newRow("empty key exists") << json(R"({"": {"x": 1}})") << "" << json(R"({"x": 1})") << "";
    // The two dots enclose an empty key, so the walk goes a, then "", then b. Dropping empty parts
    // would look for b directly under a and find nothing.
    QTest::newRow("double dot") << json(R"({"a": {"": {"b": {"z": 0}}}})") << "a..b" << json(R"({"z": 0})")
                                << "";
}

void TestMappingHelper::subTree()
{
    QFETCH(QVariantMap, tree);
    QFETCH(QString, path);
    QFETCH(QVariantMap, expected);
    QFETCH(QString, warning);

    // The expectation has to be set before the call, and the row also fails if the warning never
    // arrives.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
    QCOMPARE(MappingHelper::subTree(tree, path), expected);
    // The overload taking a ready-made list must agree with the one that splits the text itself.
    QCOMPARE(MappingHelper::subTree(tree, MappingHelper::splitPath(path)), expected);
}

void TestMappingHelper::insertTree_data()
{
    QTest::addColumn<QVariantMap>("tree");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QVariantMap>("node");
    QTest::addColumn<QString>("typeName");
    QTest::addColumn<QVariantMap>("expected");
    QTest::addColumn<QString>("warning");

    // Maps made on the way get the type name, here a, but one stored under the key "children" does
    // not. The inserted node b is left as given.
    QTest::newRow("creates maps, types all but children")
        << QVariantMap() << "a.children.b" << json(R"({"x": 1})") << "group"
        << json(R"({"a": {"type": "group", "children": {"b": {"x": 1}}}})") << "";
    // The path's a finds the stored A, so no second key appears, and the type "t" already there
    // wins over "group".
    QTest::newRow("existing key keeps case and type")
        << json(R"({"A": {"type": "t"}})") << "a.b" << json(R"({"x": 1})") << "group"
        << json(R"({"A": {"type": "t", "b": {"x": 1}}})") << "";
    // The old content of b is replaced, not merged: "old" is gone afterwards. The existing map a
    // had no type, so it gets "g" on the way through.
    QTest::newRow("node replaces and stays untyped")
        << json(R"({"a": {"b": {"old": 1}}})") << "a.b" << json(R"({"new": 2})") << "g"
        << json(R"({"a": {"type": "g", "b": {"new": 2}}})") << "";
    QTest::newRow("no type name adds none")
        << QVariantMap() << "x.y" << json(R"({"v": 1})") << ""
        << json(R"({"x": {"y": {"v": 1}}})") << "";
    // A number in the middle of the path stops the insertion, and the tree comes back unchanged
    // instead of losing the 5.
    QTest::newRow("through a value")
        << json(R"({"a": 5})") << "a.b" << json(R"({"x": 1})") << "group" << json(R"({"a": 5})")
        << "Tree already contains a, which cannot be converted to QVariantMap. Check your input!";
}

void TestMappingHelper::insertTree()
{
    QFETCH(QVariantMap, tree);
    QFETCH(QString, path);
    QFETCH(QVariantMap, node);
    QFETCH(QString, typeName);
    QFETCH(QVariantMap, expected);
    QFETCH(QString, warning);

    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
    QCOMPARE(MappingHelper::insertTree(tree, path, node, typeName), expected);
}

void TestMappingHelper::setValue_data()
{
    QTest::addColumn<QVariantMap>("tree");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariantMap>("expected");

    const QVariantMap info = json(R"({"Info": {"name": "x"}})");
    QTest::newRow("replaces in stored case") << info << "info.NAME" << QVariant("y")
                                             << json(R"({"Info": {"name": "y"}})");
    QTest::newRow("adds key") << info << "info.new" << QVariant(3)
                              << json(R"({"Info": {"name": "x", "new": 3}})");
    // Unlike insertTree() with a type name, the map made for "other" holds nothing but the new
    // value.
    QTest::newRow("creates path without type") << info << "other.v" << QVariant(1)
                                               << json(R"({"Info": {"name": "x"}, "other": {"v": 1}})");
    QTest::newRow("top level") << info << "top" << QVariant(true) << json(R"({"Info": {"name": "x"}, "top": true})");
    QTest::newRow("deep path") << QVariantMap() << "deviceData.children.info.config.updateTime"
                               << QVariant(12)
                               << json(R"({"deviceData": {"children": {"info": {"config": {"updateTime": 12}}}}})");
}

void TestMappingHelper::setValue()
{
    QFETCH(QVariantMap, tree);
    QFETCH(QString, path);
    QFETCH(QVariant, value);
    QFETCH(QVariantMap, expected);

    QCOMPARE(MappingHelper::setValue(tree, path, value), expected);
}

void TestMappingHelper::findKeyPaths_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("paths");

    // Results come depth first in key order: within a, b sorts before value, so a/b/value precedes
    // a/value.
    QTest::newRow("value") << "value" << QStringList{"a/b/value", "a/value", "value"};
    QTest::newRow("case-sensitive") << "Value" << QStringList{};
    // An empty key matches each node, with a parent listed before its children. The search also
    // goes on inside a node that matched, which is how value/c is reached.
    QTest::newRow("every node") << "" << QStringList{"a", "a/b", "a/b/value", "a/value", "value", "value/c"};
    QTest::newRow("inner only") << "b" << QStringList{"a/b"};
}

void TestMappingHelper::findKeyPaths()
{
    QFETCH(QString, key);
    QFETCH(QStringList, paths);

    const QVariantMap tree = json(R"({"a": {"value": 1, "b": {"value": 2}}, "value": {"c": 3}})");
    QStringList found;
    for (const QStringList &path : MappingHelper::findKeyPaths(tree, key))
        found.append(path.join(QLatin1Char('/')));
    QCOMPARE(found, paths);
}

void TestMappingHelper::splitPathKeepsEmptyParts()
{
    // subTree() relies on these empty parts to reach values stored under an empty key, as its
    // "double dot" row shows.
    QCOMPARE(MappingHelper::splitPath("a..b"), (QStringList{"a", "", "b"}));
    QCOMPARE(MappingHelper::splitPath(""), QStringList{""});
}

QTEST_GUILESS_MAIN(TestMappingHelper)
#include "tst_mappinghelper.moc"
