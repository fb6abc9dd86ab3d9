/*
 * Tests the DeviceData node tree, in which every write to a node shows up in one of four
 * projections: value, meta, config or transaction. Nodes are mostly created from meta maps written
 * as JSON, then addressed by dotted paths such as info.sn and written either one branch at a time
 * or as a whole tree. The tests compare the resulting projections, the order of the change signals
 * and what reaches queued subscribers. A meta write must come before values, as only meta creates
 * nodes. Each test builds its own tree, and the last one keeps the tree in a worker thread while
 * the main thread reads it.
 */
#include "devicedata.h"
#include "devicedatatestutil.h"
#include "testitems.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

using namespace DeviceDataTest;

namespace {

// Only the root is given an id, and it is deliberately no real uuid. The nodes info, sn and ref
// get generated ones, which differ on each run.
const char *smallMeta = R"({"deviceData": {"id": "{u}", "children": {"info": {"type": "TestGroupDeviceData",
    "children": {"sn": {"type": "TestValueDeviceData"}, "ref": {"type": "TestValueDeviceData"}}}}}})";

// Node ids and change stamps differ per run: compare them as placeholders.
QByteArray placeheld(const QVariantMap &map)
{
    // The replacements work on the compact JSON text, so they find ids and stamps at every depth
    // without walking the tree.
    QString text = QString::fromUtf8(compact(map));
    // Matches only a braced lower-case uuid of 36 characters, so the fixed root id {u} stays in
    // the text and is still compared.
    text.replace(QRegularExpression(R"("id":"\{[0-9a-f-]{36}\}")"), R"("id":"NODE_ID")");
    // Matches digits only. A null stamp is left as it is, so the comparison still tells a node
    // that was never stamped from one that was.
    text.replace(QRegularExpression(R"x("(ts-mod-value|ts-mod-transaction)":\d+)x"), R"x("\1":"TIME")x");
    return text.toUtf8();
}

// Expected texts go through the same parsing and replacement as real trees, so key order and
// spacing in the literals do not matter, and a stamp written as 1 becomes the same placeholder as
// a real time.
QByteArray placeheld(const char *text)
{
    return placeheld(json(text));
}

std::unique_ptr<DeviceData> smallTree()
{
    return std::make_unique<DeviceData>(json(smallMeta));
}

// Records, in order, which node emitted which change signal.
struct SignalLog
{
    QStringList entries;
    // Connects this node first and then its descendants. Children added afterwards are not
    // watched, and the handlers keep the address of this log, so it must stay in place while the
    // tree changes.
    void watch(DeviceData *node)
    {
        // The name is copied when watching starts, so entries keep it even if the node is renamed
        // later.
        const QString name = node->name();
        QObject::connect(node, &DeviceData::branchChanged, [this, name](DeviceData::Branch b, const QVariant &) {
            entries << QStringLiteral("%1 branch %2").arg(name).arg(int(b));
        });
        QObject::connect(node, &DeviceData::treeChanged, [this, name](DeviceData::Tree t, const QVariantMap &) {
            entries << QStringLiteral("%1 tree %2").arg(name).arg(int(t));
        });
        QObject::connect(node, &DeviceData::treeChangeCompleted, [this, name](DeviceData::Tree t) {
            entries << QStringLiteral("%1 completed %2").arg(name).arg(int(t));
        });
        QObject::connect(node, &DeviceData::flush, [this, name] { entries << QStringLiteral("%1 flush").arg(name); });
        for (DeviceData *child : node->childNodes())
            watch(child);
    }
};

} // namespace

class TestDeviceData : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void views_data();
    void views();
    void lookup_data();
    void lookup();
    void valueAtTime();
    void readsSinceTimeFollowLaterChanges();
    void treeByUpdateTime();
    void metaCreatesNamesAndIds();
    void deltaAndFlush_data();
    void deltaAndFlush();
    void contentRules();
    void valueTreeNeedsExistingNodes();
    void retyping();
    void uncreatableTypeIsReportedNotThrown();
    void branchChangeOrder();
    void treeChangeOrder();
    void idAndTypeNotifyConfigTree();
    void changesReachListenersOnly_data();
    void changesReachListenersOnly();
    void subscriptions();
    void removeChild();
    void lookupsFollowSharedAndLateNames();
    void lookupWhileWorkerChangesTree();
};

void TestDeviceData::views_data()
{
    QTest::addColumn<int>("tree");
    QTest::addColumn<QByteArray>("expected");

    // The default properties of a TestValueDeviceData, shared by sn and ref in the expected meta
    // tree.
    const char *valueProps = R"({"enabled": true, "readScope": "Unknown", "type": "ParameterValue",
        "widget": "Unknown", "writeScope": "Unknown"})";
    // The text is joined from pieces so that the shared properties can be inserted twice. The
    // plain DeviceData root has null properties, while the group and value types bring defaults of
    // their own.
    QByteArray meta = R"({"deviceData": {"children": {"info": {"children": {"ref": {"children": {}, "id": "NODE_ID",
        "properties": )";
    meta += valueProps;
    meta += R"(, "type": "TestValueDeviceData"}, "sn": {"children": {}, "id": "NODE_ID", "properties": )";
    meta += valueProps;
    meta += R"(, "type": "TestValueDeviceData"}}, "id": "NODE_ID", "properties": {"enabled": true,
        "readScope": "Unknown", "type": "Group", "writeScope": "Unknown"}, "type": "TestGroupDeviceData"}},
        "id": "{u}", "properties": null, "type": "DeviceData"}})";

    // Every node shows its keys even when nothing was written: ref and info report null, and only
    // sn has a value and a stamp.
    QTest::newRow("value") << int(DeviceData::TreeValue)
                           << placeheld(R"({"deviceData": {"children": {"info": {"children": {
                                  "ref": {"children": {}, "ts-mod-value": null, "value": null},
                                  "sn": {"children": {}, "ts-mod-value": 1, "value": "1234"}},
                                  "ts-mod-value": null, "value": null}}, "ts-mod-value": null, "value": null}})");
    QTest::newRow("meta") << int(DeviceData::TreeMeta) << placeheld(meta.constData());
    // The flush key appears as null on each node although nobody set it, while cloudid shows only
    // on the root, where it was written.
    QTest::newRow("config") << int(DeviceData::TreeConfig)
                            << placeheld(R"({"deviceData": {"children": {"info": {"children": {
                                   "ref": {"children": {}, "config": {"flush": null}},
                                   "sn": {"children": {}, "config": {"flush": null}}}, "config": {"flush": null}}},
                                   "config": {"cloudid": "c-1", "flush": null}}})");
    // Writing the transaction without a stamp still stamps sn; the 1 stands for whatever time that
    // was.
    QTest::newRow("transaction")
            << int(DeviceData::TreeTransaction)
            << placeheld(R"({"deviceData": {"children": {"info": {"children": {
                   "ref": {"children": {}, "transaction": {"id": null, "state": null, "value": null}, "ts-mod-transaction": null},
                   "sn": {"children": {}, "transaction": {"id": "t1", "state": "Pending", "value": "9"}, "ts-mod-transaction": 1}},
                   "transaction": {"id": null, "state": null, "value": null}, "ts-mod-transaction": null}},
                   "transaction": {"id": null, "state": null, "value": null}, "ts-mod-transaction": null}})");
}

void TestDeviceData::views()
{
    QFETCH(int, tree);
    QFETCH(QByteArray, expected);

    auto root = smallTree();
    // One write for each of the value, config and transaction trees, so that each projection has
    // one node that differs from its defaults. All rows use the same tree, which also shows that a
    // write does not leak into another projection.
    root->setBranch("info.sn", DeviceData::BranchValue, "1234");
    root->setBranch(DeviceData::BranchConfig, json(R"({"cloudid": "c-1"})"));
    root->setTree(DeviceData::TreeTransaction,
                  json(R"({"deviceData": {"children": {"info": {"children": {"sn": {"transaction":
                      {"id": "t1", "state": "Pending", "value": "9"}}}}}}})"));
    QCOMPARE(placeheld(root->tree(DeviceData::Tree(tree))), expected);
    // A read by path projects the same subtree.
    const QVariantMap info = root->tree(DeviceData::Tree(tree), "info");
    // Cuts the info part out of the full tree. A read by path returns the node under its own name
    // as the single top key, so the part is wrapped the same way before comparing.
    const QVariant infoPart =
            root->tree(DeviceData::Tree(tree)).value("deviceData").toMap().value("children").toMap().value("info");
    QCOMPARE(compact(info), compact(QVariantMap{{"info", infoPart}}));
}

// An empty entry in found means that the lookup must return null. The start node may be named as
// the first part of the path or left out: from info, both info.sn and sn lead to the same node.
void TestDeviceData::lookup_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("found");

    QTest::newRow("empty path") << "deviceData" << "" << "";
    QTest::newRow("root by name") << "deviceData" << "deviceData" << "deviceData";
    QTest::newRow("relative") << "deviceData" << "info.sn" << "sn";
    QTest::newRow("with root name") << "deviceData" << "deviceData.info.sn" << "sn";
    QTest::newRow("case matters") << "deviceData" << "info.SN" << "";
    QTest::newRow("from info with own name") << "info" << "info.sn" << "sn";
    QTest::newRow("from info") << "info" << "sn" << "sn";
    // A path never climbs: the name of an ancestor is not accepted as its first part.
    QTest::newRow("from info with root name") << "info" << "deviceData.info.sn" << "";
    QTest::newRow("missing") << "deviceData" << "info.nothing" << "";
}

void TestDeviceData::lookup()
{
    QFETCH(QString, from);
    QFETCH(QString, path);
    QFETCH(QString, found);

    auto root = smallTree();
    // For the rows that start at the root this relies on a node finding itself by its own name.
    DeviceData *start = root->child(from);
    QVERIFY(start);
    DeviceData *node = start->child(path);
    QCOMPARE(node ? node->name() : QString(), found);
}

// A read relative to a time shows values stamped after that time and hides the older ones.
void TestDeviceData::valueAtTime()
{
    auto root = smallTree();
    // Ten seconds on either side of the write keep the result independent of the clock's
    // resolution and of how an equal time is treated.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-10);
    root->setBranch("info.sn", DeviceData::BranchValue, "1234");
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(10);

    const auto snValue = [&](const QDateTime &at) {
        return root->tree(DeviceData::TreeValue, at).value("deviceData").toMap().value("children").toMap()
                .value("info").toMap().value("children").toMap().value("sn").toMap();
    };
    QCOMPARE(snValue(before).value("value"), QVariant("1234"));
    QVERIFY(snValue(before).value("ts-mod-value").toLongLong() > 0);
    // A hidden value reads as an invalid variant, and its stamp is hidden along with it. The node
    // itself stays in the tree.
    QVERIFY(!snValue(after).value("value").isValid());
    QVERIFY(!snValue(after).value("ts-mod-value").isValid());
    // Reading a single branch follows the same rule as reading the tree.
    QVERIFY(!root->branch("info.sn", DeviceData::BranchValue, after).isValid());
    QCOMPARE(root->branch("info.sn", DeviceData::BranchValue, before), QVariant("1234"));

    // A stamp of 0 never hides: such a transaction is always reported.
    root->setTree(DeviceData::TreeTransaction, json(R"({"deviceData": {"transaction": {"id": "t", "state": "Pending"},
        "ts-mod-transaction": 0}})"));
    const QVariantMap rootAfter = root->tree(DeviceData::TreeTransaction, after).value("deviceData").toMap();
    QCOMPARE(rootAfter.value("transaction").toMap().value("id"), QVariant("t"));
    // So is one that never had a stamp.
    QVERIFY(root->tree(DeviceData::TreeTransaction, after).value("deviceData").toMap().value("children").toMap()
                    .value("info").toMap().value("transaction").isValid());
}

void TestDeviceData::readsSinceTimeFollowLaterChanges()
{
    // Reads relative to a time are served from cached views of unchanged
    // subtrees; every later change must show in the next read.
    auto root = std::make_unique<DeviceData>(json(R"({"deviceData": {"id": "{u}", "children": {
        "a": {"type": "DeviceData", "children": {"x": {"type": "DeviceData"}, "y": {"type": "DeviceData"}}},
        "b": {"type": "DeviceData", "children": {"z": {"type": "DeviceData"}}}}}})"));
    // Lists the values visible since the given time as name=value for the nodes two levels below
    // the root. Maps are sorted, so the items of a come before those of b and the result can be
    // compared as one text.
    const auto changed = [&](const QDateTime &at) {
        QStringList names;
        const QVariantMap sections = root->tree(DeviceData::TreeValue, at).value("deviceData").toMap()
                .value("children").toMap();
        for (auto s = sections.constBegin(); s != sections.constEnd(); ++s) {
            const QVariantMap items = s.value().toMap().value("children").toMap();
            for (auto i = items.constBegin(); i != items.constEnd(); ++i) {
                const QVariant value = i.value().toMap().value("value");
                // Hidden and unset values are both left out, so an empty result means that nothing
                // changed since the time asked for.
                if (value.isValid() && !value.isNull())
                    names << i.key() + "=" + i.value().toMap().value("value").toString();
            }
        }
        return names.join(',');
    };

    // One millisecond back, so that a write in the current millisecond still counts as later than
    // t0.
    const QDateTime t0 = QDateTime::currentDateTimeUtc().addMSecs(-1);
    QCOMPARE(changed(t0), QString());
    root->setBranch("a.x", DeviceData::BranchValue, 1);
    QCOMPARE(changed(t0), QString("x=1"));
    // Stamps are in milliseconds. Waiting on both sides of t1 puts it strictly after the stamp of
    // x and before that of z.
    QTest::qWait(3);
    const QDateTime t1 = QDateTime::currentDateTimeUtc();
    QTest::qWait(3);
    QCOMPARE(changed(t1), QString());
    root->setBranch("b.z", DeviceData::BranchValue, 2);
    // Only z is newer than t1, while t0 still shows both. A view cached for one time must not be
    // served for another.
    QCOMPARE(changed(t1), QString("z=2"));
    QCOMPARE(changed(t0), QString("x=1,z=2"));
    // The subtree a had nothing to show since t1 and may be cached as such; the new write must
    // replace that view.
    root->setBranch("a.x", DeviceData::BranchValue, 3);
    QCOMPARE(changed(t1), QString("x=3,z=2"));
    // Adding a node changes the subtree as well, so w has to show up beside x, whose value is
    // kept.
    root->setTree(DeviceData::TreeMeta, json(R"({"deviceData": {"children": {"a": {"type": "DeviceData",
        "children": {"w": {"type": "DeviceData"}}}}}})"));
    root->setBranch("a.w", DeviceData::BranchValue, 4);
    QCOMPARE(changed(t1), QString("w=4,x=3,z=2"));
    // A null time sets no limit, so every value shows.
    QCOMPARE(changed(QDateTime()), QString("w=4,x=3,z=2"));
}

// Here each section below the root is read relative to the updateTime in its own config, instead
// of one time for the whole tree.
void TestDeviceData::treeByUpdateTime()
{
    auto root = smallTree();
    root->setTree(DeviceData::TreeMeta, json(R"({"deviceData": {"children": {"misc": {"type": "DeviceData",
        "children": {"m": {"type": "DeviceData"}}}}}})"));
    root->setBranch("info.sn", DeviceData::BranchValue, "1");
    root->setBranch("misc.m", DeviceData::BranchValue, "2");
    // One minute ahead of the clock, so the value written to m is older than the update time of
    // misc and must be hidden.
    const qint64 later = QDateTime::currentMSecsSinceEpoch() + 60000;
    root->setBranch("misc", DeviceData::BranchConfig, QVariantMap{{"updateTime", later}});

    const QVariantMap byTime = root->treeByUpdateTime(DeviceData::TreeValue).value("deviceData").toMap();
    const QVariantMap sections = byTime.value("children").toMap();
    // No update time: read relative to the epoch, so every stamped value shows.
    QCOMPARE(sections.value("info").toMap().value("children").toMap().value("sn").toMap().value("value"),
             QVariant("1"));
    QVERIFY(!sections.value("misc").toMap().value("children").toMap().value("m").toMap().value("value").isValid());
    // The root contributes only its template defaults.
    QVERIFY(byTime.value("value").isNull());
}

void TestDeviceData::metaCreatesNamesAndIds()
{
    // The node starts without a name or type; the top key of the first meta map names it.
    DeviceData node;
    QSignalSpy completed(&node, &DeviceData::treeChangeCompleted);
    const QVariantMap meta = json(R"({"deviceData": {"id": "{U}", "children": {"info": {"type": "TestGroupDeviceData",
        "children": {"sn": {"type": "TestValueDeviceData"}}}}}})");
    node.setTree(DeviceData::TreeMeta, meta);
    QCOMPARE(node.name(), QString("deviceData"));
    // An id that is given is kept exactly as written, capital letter included. Only nodes without
    // one get a generated lower-case uuid.
    QCOMPARE(node.branch(DeviceData::BranchId), QVariant("{U}"));
    QCOMPARE(completed.count(), 1);
    const QRegularExpression uuid(R"(^\{[0-9a-f-]{36}\}$)");
    QVERIFY(uuid.match(node.branch("info", DeviceData::BranchId).toString()).hasMatch());
    QVERIFY(uuid.match(node.branch("info.sn", DeviceData::BranchId).toString()).hasMatch());
    QCOMPARE(node.child("info.sn")->typeName(), QString("TestValueDeviceData"));

    const QVariantMap metaTree = node.tree(DeviceData::TreeMeta);
    QSignalSpy changed(&node, &DeviceData::treeChanged);
    // Applying the same meta again must do nothing: completed stays at 1, no tree change is sent,
    // and equal meta trees mean that the generated ids were not drawn anew.
    node.setTree(DeviceData::TreeMeta, meta);
    QCOMPARE(completed.count(), 1);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(node.tree(DeviceData::TreeMeta), metaTree);
}

// Each row gives the config of sn, the values written to it in turn, those it must accept and how
// many flush signals the root must send.
void TestDeviceData::deltaAndFlush_data()
{
    QTest::addColumn<QVariantMap>("config");
    QTest::addColumn<QVariantList>("writes");
    QTest::addColumn<QVariantList>("taken");
    QTest::addColumn<int>("flushes");

    const QVariantMap delta{{"delta", 0.5}};
    // The step from 10.0 to 10.4 is 0.4, less than the delta of 0.5, so the second write is
    // dropped.
    QTest::newRow("below delta refused") << delta << QVariantList{10.0, 10.4} << QVariantList{10.0} << 0;
    // A step of exactly 0.5 is accepted; the limit itself counts as a change.
    QTest::newRow("equal to delta taken") << delta << QVariantList{10.0, 10.5} << QVariantList{10.0, 10.5} << 0;
    QTest::newRow("downwards taken") << delta << QVariantList{10.0, 9.5} << QVariantList{10.0, 9.5} << 0;
    // Text is compared as numbers but stored as text. 10.2 is 0.2 away from 10 and refused; 11 is
    // then measured against the stored 10, a step of 1.
    QTest::newRow("text numbers compare") << delta << QVariantList{"10", "10.2", "11"} << QVariantList{"10", "11"}
                                          << 0;
    // The delta does not apply to text that is no number, so any difference is enough, here a
    // trailing space.
    QTest::newRow("non-numbers pass") << delta << QVariantList{"a", "a "} << QVariantList{"a", "a "} << 0;
    // The second 2 equals the stored value and is no change, so three writes give two accepted
    // values and two flushes.
    QTest::newRow("flush on each change") << QVariantMap{{"flush", true}} << QVariantList{1, 2, 2}
                                          << QVariantList{1, 2} << 2;
    QTest::newRow("flush false") << QVariantMap{{"flush", false}} << QVariantList{1, 2} << QVariantList{1, 2} << 0;
}

void TestDeviceData::deltaAndFlush()
{
    QFETCH(QVariantMap, config);
    QFETCH(QVariantList, writes);
    QFETCH(QVariantList, taken);
    QFETCH(int, flushes);

    // Both ways of writing must follow the same rules. Each pass builds a new tree, so the
    // recorded values and the flush count start from nothing.
    for (bool throughTree : {false, true}) {
        auto root = smallTree();
        root->setBranch("info.sn", DeviceData::BranchConfig, config);
        // The test type records each value it accepts in written, which shows refused writes that
        // reading the final value would miss.
        auto *sn = qobject_cast<TestValueDeviceData *>(root->child("info.sn"));
        QVERIFY(sn);
        // The flush option is set on sn, but the signal is counted on the root: it has to travel
        // up the tree.
        QSignalSpy rootFlush(root.get(), &DeviceData::flush);
        for (const QVariant &value : writes) {
            if (throughTree) {
                // The same write as a nested map from the root down to sn, which names only the
                // nodes on the way.
                root->setTree(DeviceData::TreeValue,
                              QVariantMap{{"deviceData", QVariantMap{{"children", QVariantMap{{"info", QVariantMap{
                                  {"children", QVariantMap{{"sn", QVariantMap{{"value", value}}}}}}}}}}}});
            } else {
                root->setBranch("info.sn", DeviceData::BranchValue, value);
            }
        }
        QCOMPARE(sn->written, taken);
        QCOMPARE(rootFlush.count(), flushes);
    }
}

void TestDeviceData::contentRules()
{
    auto root = smallTree();
    DeviceData *sn = root->child("info.sn");

    // Stamps: the value stamp is the node's own, the transaction stamp may be written.
    root->setBranch("info.sn", DeviceData::BranchValue, "1");
    const QVariant stamp = sn->tree(DeviceData::TreeValue).value("sn").toMap().value("ts-mod-value");
    // A tree written to a node directly starts with that node's own name, not with the root's.
    sn->setTree(DeviceData::TreeValue, json(R"({"sn": {"ts-mod-value": 5}})"));
    QCOMPARE(sn->tree(DeviceData::TreeValue).value("sn").toMap().value("ts-mod-value"), stamp);
    sn->setTree(DeviceData::TreeTransaction, json(R"({"sn": {"ts-mod-transaction": 5}})"));
    QCOMPARE(sn->tree(DeviceData::TreeTransaction).value("sn").toMap().value("ts-mod-transaction").toLongLong(), 5);

    // Maps merge; nulls at the top of a node map leave the content alone.
    root->setBranch(DeviceData::BranchConfig, json(R"({"flush": true, "updateTime": 7})"));
    // Only cloudid is named in this write; flush and updateTime from the earlier one must survive.
    root->setTree(DeviceData::TreeConfig, json(R"({"deviceData": {"config": {"cloudid": "c"}}})"));
    QCOMPARE(compact(root->branch(DeviceData::BranchConfig).toMap()),
             compact(R"({"cloudid": "c", "flush": true, "updateTime": 7})"));
    root->setTree(DeviceData::TreeConfig, json(R"({"deviceData": {"config": null}})"));
    QCOMPARE(root->branch(DeviceData::BranchConfig).toMap().value("cloudid"), QVariant("c"));

    // Keys unknown to the templates are refused.
    root->setTree(DeviceData::TreeValue, json(R"({"deviceData": {"bogus": 1}})"));
    QVERIFY(!root->tree(DeviceData::TreeValue).value("deviceData").toMap().contains("bogus"));

    // A value change stamps and records; the same change applied by a load keeps the loaded stamp.
    auto *ref = qobject_cast<TestValueDeviceData *>(root->child("info.ref"));
    QVERIFY(ref);
    // One change must be recorded exactly once.
    ref->setBranch(DeviceData::BranchValue, "x");
    QCOMPARE(ref->written.size(), 1);
}

// Unlike a meta tree, a value tree creates nothing: a child it names must already exist.
void TestDeviceData::valueTreeNeedsExistingNodes()
{
    DeviceData root(json(R"({"deviceData": {"id": "{u}"}})"));
    QSignalSpy completed(&root, &DeviceData::treeChangeCompleted);
    // The test also fails if this warning does not appear.
    QTest::ignoreMessage(QtWarningMsg, "Failed to update data, as deviceData has no child named info. Make sure "
                                       "that its meta information has been set before.");
    root.setTree(DeviceData::TreeValue, json(R"({"deviceData": {"children": {"info": {"value": 1}}}})"));
    // The refused write neither reports completion nor leaves a half-made child behind.
    QCOMPARE(completed.count(), 0);
    QVERIFY(root.childNodes().isEmpty());
}

// When the meta gives an existing child another type, a new node takes over the name and the old
// one is kept under a name with a suffix, together with its value.
void TestDeviceData::retyping()
{
    auto root = smallTree();
    root->setBranch("info.sn", DeviceData::BranchValue, "old");
    const QRegularExpression warning("Updated meta structure contains information for info's child sn with a "
                                     "different type.*\\(Types: TestValueDeviceData->TestNumberDeviceData\\)");
    QTest::ignoreMessage(QtWarningMsg, warning);
    root->setTree(DeviceData::TreeMeta, json(R"({"deviceData": {"children": {"info": {"type": "TestGroupDeviceData",
        "children": {"sn": {"type": "TestNumberDeviceData"}}}}}})"));

    QCOMPARE(root->child("info.sn")->typeName(), QString("TestNumberDeviceData"));
    QCOMPARE(root->child("info.sn_override_by_type_change")->typeName(), QString("TestValueDeviceData"));
    // The renamed node is the old one, not a copy without content, so its value can still be read.
    QCOMPARE(root->branch("info.sn_override_by_type_change", DeviceData::BranchValue), QVariant("old"));

    // A second type change must not give two children the same name.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Types: TestNumberDeviceData->TestValueDeviceData"));
    // The suffixed name is already in use now, so the node displaced this time gets _2 added to
    // it.
    root->setTree(DeviceData::TreeMeta, json(R"({"deviceData": {"children": {"info": {"type": "TestGroupDeviceData",
        "children": {"sn": {"type": "TestValueDeviceData"}}}}}})"));
    QStringList names;
    for (DeviceData *node : root->child("info")->childNodes())
        names << node->name();
    // Sorted because only the set of names matters here, not the order of the children.
    names.sort();
    QCOMPARE(names, (QStringList{"ref", "sn", "sn_override_by_type_change", "sn_override_by_type_change_2"}));
    // The node displaced first keeps its name; it is the second one that has to give way.
    QCOMPARE(root->child("info.sn_override_by_type_change")->typeName(), QString("TestValueDeviceData"));
    QCOMPARE(root->child("info.sn_override_by_type_change_2")->typeName(), QString("TestNumberDeviceData"));
    const QVariantMap infoChildren = root->tree(DeviceData::TreeMeta).value("deviceData").toMap().value("children")
            .toMap().value("info").toMap().value("children").toMap();
    // The projection is a map keyed by name, so two children with one name would leave fewer than
    // four entries.
    QCOMPARE(infoChildren.size(), 4);
}

void TestDeviceData::uncreatableTypeIsReportedNotThrown()
{
    DeviceData root(json(R"({"deviceData": {"id": "{u}"}})"));
    QSignalSpy completed(&root, &DeviceData::treeChangeCompleted);
    QTest::ignoreMessage(QtWarningMsg, "Failed to create the child bad of deviceData with the type "
                                       "TestBrokenDeviceData");
    // One type fails on creation and another does not exist. Both children are left out, but their
    // sibling is still created and the write completes once.
    root.setTree(DeviceData::TreeMeta, json(R"({"deviceData": {"children": {"bad": {"type": "TestBrokenDeviceData"},
        "good": {"type": "DeviceData"}, "unknown": {"type": "NoSuchDeviceData"}}}})"));
    QCOMPARE(root.childNodes().size(), 1);
    QCOMPARE(root.childNodes().first()->name(), QString("good"));
    QCOMPARE(completed.count(), 1);
}

void TestDeviceData::branchChangeOrder()
{
    // Config may be given together with the meta, here to switch flush on for c.
    auto root = std::make_unique<DeviceData>(json(R"({"deviceData": {"id": "{u}", "children": {"a": {"type": "DeviceData",
        "children": {"b": {"type": "DeviceData", "children": {"c": {"type": "DeviceData",
        "config": {"flush": true}}}}}}}}})"));
    // The log is attached after the tree is built, so the signals of its construction are not
    // recorded.
    SignalLog log;
    log.watch(root.get());
    root->setBranch("a.b.c", DeviceData::BranchValue, 1);
    // One change of c gives four flush signals on a path of four nodes, exactly one of them from
    // the root.
    const QStringList flushes = log.entries.filter("flush");
    QCOMPARE(flushes.size(), 4);
    QCOMPARE(flushes.filter("deviceData").size(), 1);
    // Flush entries are taken out because only the order of the other signals is fixed here.
    log.entries.removeIf([](const QString &entry) { return entry.endsWith("flush"); });
    // Child first, root last, each node's branch before its tree.
    QCOMPARE(log.entries, (QStringList{"c branch 1", "c tree 1", "b branch 1", "b tree 1", "a branch 1", "a tree 1",
                                       "deviceData branch 1", "deviceData tree 1"}));
    log.entries.clear();
    // Writing the stored value again is no change and must stay silent on every level.
    root->setBranch("a.b.c", DeviceData::BranchValue, 1);
    QVERIFY(log.entries.isEmpty());
}

// A tree write reports through treeChanged and treeChangeCompleted. The exact list below holds no
// branch entry, unlike the list for a single branch write.
void TestDeviceData::treeChangeOrder()
{
    auto root = std::make_unique<DeviceData>(json(R"({"deviceData": {"id": "{u}", "children": {"a": {"type": "DeviceData",
        "children": {"b": {"type": "DeviceData", "config": {"flush": true}}}}}}})"));
    SignalLog log;
    log.watch(root.get());
    // Written on the root: deepest node first, the root reports completion and flushes.
    root->setTree(DeviceData::TreeValue, json(R"({"deviceData": {"children": {"a": {"children": {"b": {"value": 1}}}}}})"));
    QCOMPARE(log.entries, (QStringList{"b tree 1", "a tree 1", "deviceData tree 1", "deviceData completed 1",
                                       "deviceData flush"}));

    // Written on a node: its ancestors report their trees from the root downwards.
    log.entries.clear();
    // Starting at b, the node reports itself first, then the root, then a. This differs from the
    // write on the root, where the order runs from the deepest node upwards.
    root->child("a.b")->setTree(DeviceData::TreeValue, json(R"({"b": {"value": 2}})"));
    QCOMPARE(log.entries.filter(" tree "), (QStringList{"b tree 1", "deviceData tree 1", "a tree 1"}));
    // Three nodes are involved and three completions are logged, but the root flushes only once.
    QCOMPARE(log.entries.filter("completed").size(), 3);
    QCOMPARE(log.entries.filter("deviceData flush").size(), 1);
}

void TestDeviceData::changesReachListenersOnly_data()
{
    QTest::addColumn<QString>("listener");
    // Nodes without a listener build no view; the ones listening still see
    // the change, also through silent nodes in between.
    QTest::newRow("root") << "deviceData";
    QTest::newRow("changed node") << "a.b";
    QTest::newRow("middle node") << "a";
}

void TestDeviceData::changesReachListenersOnly()
{
    QFETCH(QString, listener);
    auto root = std::make_unique<DeviceData>(json(R"({"deviceData": {"id": "{u}", "children": {"a": {"type": "DeviceData",
        "children": {"b": {"type": "ValueDeviceData"}}}}}})"));
    // The name of the root finds the root itself, so one row format covers all three positions.
    DeviceData *node = root->child(listener);
    QVERIFY(node);
    // The spies are the listeners here: connecting them is what makes this node build a view,
    // while the other nodes have none.
    QSignalSpy trees(node, &DeviceData::treeChanged);
    QSignalSpy branches(node, &DeviceData::branchChanged);
    root->setBranch("a.b", DeviceData::BranchValue, 7);
    QCOMPARE(trees.count(), 1);
    QCOMPARE(branches.count(), 1);
    QCOMPARE(trees.at(0).at(0).value<DeviceData::Tree>(), DeviceData::TreeValue);
    // The view sent is the node's tree as it reads now.
    const QVariantMap sent = trees.at(0).at(1).toMap();
    // The map sent must equal a fresh read, so a listener may use it without asking the node
    // again.
    QCOMPARE(sent, node->tree(DeviceData::TreeValue));
    const QByteArray text = compact(sent);
    QVERIFY2(text.contains("\"value\":7"), text.constData());

    // A listener added later sees the next change in full.
    QSignalSpy late(root.get(), &DeviceData::treeChanged);
    root->setBranch("a.b", DeviceData::BranchValue, 8);
    QCOMPARE(late.count(), 1);
    QVERIFY(compact(late.at(0).at(1).toMap()).contains("\"value\":8"));
}

// A new id or type is announced as a change of the config tree, while new properties are announced
// as a change of the meta tree. The signals arrive in the order of the writes, one for each.
void TestDeviceData::idAndTypeNotifyConfigTree()
{
    auto root = smallTree();
    QSignalSpy trees(root->child("info.sn"), &DeviceData::treeChanged);
    root->setBranch("info.sn", DeviceData::BranchId, "{other}");
    root->setBranch("info.sn", DeviceData::BranchType, "Whatever");
    root->setBranch("info.sn", DeviceData::BranchProperties, QVariantMap{{"enabled", false}});
    QCOMPARE(trees.count(), 3);
    QCOMPARE(trees.at(0).at(0).value<DeviceData::Tree>(), DeviceData::TreeConfig);
    QCOMPARE(trees.at(1).at(0).value<DeviceData::Tree>(), DeviceData::TreeConfig);
    QCOMPARE(trees.at(2).at(0).value<DeviceData::Tree>(), DeviceData::TreeMeta);
}

void TestDeviceData::subscriptions()
{
    auto root = smallTree();
    QObject context;
    QList<QVariant> seen;
    QVERIFY(root->subscribeTree("info.sn", DeviceData::TreeValue, &context,
                                [&](DeviceData::Tree, const QVariantMap &tree) {
                                    seen << tree.value("sn").toMap().value("value");
                                }));
    // Subscribing to a node that does not exist is refused and not remembered: the node is created
    // and written further down, yet its callback must stay silent.
    QVERIFY(!root->subscribeTree("info.later", DeviceData::TreeValue, &context,
                                 [&](DeviceData::Tree, const QVariantMap &) { seen << "later"; }));
    QVariantList branches;
    // A subscription on info also hears of value changes below it. The writes of 1, 2 and 3 give
    // the three calls counted later; the config write gives none.
    QVERIFY(root->subscribeBranch("info", DeviceData::BranchValue, &context,
                                  [&](DeviceData::Branch, const QVariant &v) { branches << v; }));

    // Changes the config tree only, so the subscriber to the value tree must not be called.
    root->setBranch("info.sn", DeviceData::BranchConfig, QVariantMap{{"cloudid", "x"}});
    root->setBranch("info.sn", DeviceData::BranchValue, "1");
    root->setBranch("info.sn", DeviceData::BranchValue, "2");
    root->setTree(DeviceData::TreeMeta, json(R"({"deviceData": {"children": {"info": {"type": "TestGroupDeviceData",
        "children": {"later": {"type": "DeviceData"}}}}}})"));
    root->setBranch("info.later", DeviceData::BranchValue, "3");
    // Delivered queued, in the order of the changes, and only for the subscribed tree.
    QVERIFY(seen.isEmpty());
    // The callbacks run once the event loop does. Each call carries the tree as it was at its own
    // change, so 1 is still seen after 2 was written.
    QTRY_COMPARE_WITH_TIMEOUT(seen, (QVariantList{"1", "2"}), 5000);
    QCOMPARE(branches.size(), 3);

    QVERIFY(root->unsubscribeTree("info.sn", &context));
    // The first call removed the subscription, so the second finds nothing and says so, as does a
    // path without a node.
    QVERIFY(!root->unsubscribeTree("info.sn", &context));
    QVERIFY(!root->unsubscribeTree("info.none", &context));
    root->setBranch("info.sn", DeviceData::BranchValue, "4");
    // Long enough for a queued call to arrive if the subscription were still there.
    QTest::qWait(20);
    QCOMPARE(seen.size(), 2);
}

void TestDeviceData::removeChild()
{
    auto root = smallTree();
    QSignalSpy trees(root.get(), &DeviceData::treeChanged);
    // A node cannot remove itself by its own name, and a path that leads nowhere is refused as
    // well.
    QVERIFY(!root->removeChild("deviceData"));
    QVERIFY(!root->removeChild("info.none"));
    QVERIFY(root->removeChild("info.sn"));
    QVERIFY(!root->child("info.sn"));
    // The removal changes all four projections, so the root sends one signal for each, in the
    // order of the Tree values 0 to 3. The two refused calls add none.
    QCOMPARE(trees.count(), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(trees.at(i).at(0).value<DeviceData::Tree>(), DeviceData::Tree(i));
    QVERIFY(!root->tree(DeviceData::TreeMeta).value("deviceData").toMap().value("children").toMap().value("info")
                     .toMap().value("children").toMap().contains("sn"));
}

// Children made beside the meta tree may share a name or get theirs late:
// the first of a name in the list is the one found, and a path goes on
// through each of them.
void TestDeviceData::lookupsFollowSharedAndLateNames()
{
    auto root = smallTree();
    DeviceData *info = root->child("info");
    DeviceData *first = root->child("info.sn");
    QVERIFY(first);
    // Created with info as its parent instead of through a meta tree on the root, which would have
    // reused the existing sn.
    auto *second = new DeviceData(json(R"({"sn": {"type": "DeviceData", "children": {
        "x": {"type": "TestValueDeviceData"}}}})"), info);
    QCOMPARE(second->name(), QString("sn"));
    QCOMPARE(root->child("info.sn"), first);
    QCOMPARE(info->childNamed("sn"), first);
    // The first sn has no child x. The search must not stop there but go on to the second sn,
    // which has one.
    QVERIFY(root->child("info.sn.x"));
    QCOMPARE(root->child("info.sn.x")->parent(), second);
    root->setTree(DeviceData::TreeValue, json(R"({"deviceData": {"children": {"info": {"children": {
        "sn": {"value": "to the first"}}}}}})"));
    // A tree write picks its target as a lookup does: the first of the name gets the value, the
    // other is left alone.
    QCOMPARE(first->branch(DeviceData::BranchValue), QVariant("to the first"));
    QVERIFY(second->branch(DeviceData::BranchValue) != QVariant("to the first"));

    // Gone, the first leaves its name to the next.
    QVERIFY(root->removeChild("info.sn"));
    QCOMPARE(root->child("info.sn"), second);
    QCOMPARE(info->childNamed("sn"), second);

    // Nameless when made, named by its meta later.
    auto *late = new DeviceData(QVariantMap(), root.get());
    QVERIFY(!root->child("late"));
    late->setTree(DeviceData::TreeMeta, json(R"({"late": {"type": "DeviceData"}})"));
    QCOMPARE(root->child("late"), late);
    QCOMPARE(root->childNamed("late"), late);
    // Named late as an earlier child is, it stays behind that one.
    auto *again = new DeviceData(QVariantMap(), root.get());
    again->setTree(DeviceData::TreeMeta, json(R"({"info": {"type": "DeviceData"}})"));
    QCOMPARE(again->name(), QString("info"));
    QCOMPARE(root->child("info"), info);
    QCOMPARE(root->childNamed("info"), info);
    QCOMPARE(root->child("info.sn.x")->parent(), second);
    // Deleting the later namesake must take only that node out of the lookup, leaving the first
    // one to be found under the name.
    delete again;
    QCOMPARE(root->childNamed("info"), info);
    QCOMPARE(root->child("late"), late);
    QVERIFY(!info->childNamed("none"));
}

void TestDeviceData::lookupWhileWorkerChangesTree()
{
    // The worker thread creates, retypes and removes nodes while another
    // thread looks them up and subscribes, as device subscribers do.
    QThread worker;
    worker.start();
    QObject anchor;
    // Calls invoked on this object now run in the worker thread, which allows the tree to be
    // created there.
    anchor.moveToThread(&worker);
    // Handed over through an atomic so that race checkers see the hand-over.
    std::atomic<DeviceData *> created{nullptr};
    // The root must belong to the worker thread, so it is created in it. The blocking call returns
    // only when the pointer has been stored.
    QMetaObject::invokeMethod(
            &anchor, [&] { created.store(new DeviceData(json(R"({"deviceData": {"id": "{u}"}})"))); },
            Qt::BlockingQueuedConnection);
    DeviceData *root = created.load();
    QVERIFY(root);

    std::atomic<bool> done{false};
    // The worker's loop uses this frame's locals: it ends before they do,
    // however the checks below end.
    const auto joined = qScopeGuard([&worker] {
        worker.quit();
        worker.wait();
    });
    // The root lives in the worker thread, so this call is queued and returns at once; the loop
    // then runs while this thread does its lookups.
    QMetaObject::invokeMethod(root, [&] {
        // Retyping warns each time. The handler applies to the whole process, so it is put back
        // before done is set and the checks go on.
        QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        for (int round = 0; round < 2000; ++round) {
            // The type alternates with each round, so n is retyped every time unless s was just
            // removed.
            const QString type = round % 2 ? "TestValueDeviceData" : "TestNumberDeviceData";
            root->setTree(DeviceData::TreeMeta,
                          QVariantMap{{"deviceData", QVariantMap{{"children", QVariantMap{
                              {"s", QVariantMap{{"type", "DeviceData"}, {"children", QVariantMap{
                                  {"n", QVariantMap{{"type", type}}}}}}}}}}}});
            root->setBranch("s.n", DeviceData::BranchValue, round);
            // Each retyping leaves a displaced node behind. Removing s in rounds 9, 19 and so on
            // clears them, and the next round creates s and n again, so lookups also meet nodes
            // that come and go.
            if (round % 10 == 9)
                root->removeChild("s");
        }
        qInstallMessageHandler(previous);
        done = true;
    });

    QObject context;
    int lookups = 0;
    // Ends with the worker's loop; the fixed limit keeps the test from running on if that loop
    // hangs.
    for (int i = 0; i < 1000000 && !done; ++i) {
        // The result is only tested for null. The worker may delete the node right afterwards, so
        // it must not be used.
        if (root->child("s.n"))
            ++lookups;
        // Whether this succeeds depends on the moment, so the result is ignored; the point is that
        // it runs beside the changes.
        root->subscribeTree("s.n", DeviceData::TreeValue, &context, [](DeviceData::Tree, const QVariantMap &) {});
        root->childNodes();
    }
    // The lookups may reach their limit first, so the worker gets time to finish its rounds before
    // the tree is deleted.
    QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    // Deleted in the thread it lives in, and blocking, so it is gone before that thread is told to
    // stop.
    QMetaObject::invokeMethod(root, [root] { delete root; }, Qt::BlockingQueuedConnection);
    worker.quit();
    // Stopping here lets the test check that the thread really ends. The guard then repeats the
    // calls on a finished thread, where they have no effect.
    QVERIFY(worker.wait(10000));
    // Only printed: the number depends on how the two threads were scheduled, so no value can be
    // required.
    qDebug() << "lookups that found the node:" << lookups;
}

QTEST_MAIN(TestDeviceData)
#include "tst_devicedata.moc"
