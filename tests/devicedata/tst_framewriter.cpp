#include "device.h"
#include "framewriter.h"
#include "systemhelper.h"

#include "awaitanswer.h"
#include "devicedatatestutil.h"
#include "heldworker.h"
#include "starteddevice.h"

#include <QtTest>

#include <memory>

using DeviceDataTest::compact;
using DeviceDataTest::json;

namespace {

const char *baseMeta = R"({"deviceData": {"children": {
    "a": {"type": "DeviceData"}, "b": {"type": "DeviceData"},
    "g": {"type": "GroupDeviceData", "children": {"c": {"type": "DeviceData"}}}}}})";

// A tree without what differs between two devices fed alike: node ids and
// the times of changes.
QVariant withoutIdsAndTimes(const QVariant &node)
{
    if (node.typeId() != QMetaType::QVariantMap)
        return node;
    QVariantMap map = node.toMap();
    for (const char *key : {"id", "ts-mod-value", "ts-mod-transaction"})
        map.remove(QLatin1String(key));
    for (auto it = map.begin(); it != map.end(); ++it)
        *it = withoutIdsAndTimes(*it);
    return map;
}

bool written(const std::function<void(QObject *, AbstractDevice::Done)> &write)
{
    return TestSupport::awaitDone(write);
}

QVariantMap metaTree(Device *device)
{
    return TestSupport::awaitAnswer<QVariantMap>([device](QObject *c, auto cb) { device->metaTree(c, cb); });
}

QVariantMap valueTree(Device *device)
{
    return TestSupport::awaitAnswer<QVariantMap>([device](QObject *c, auto cb) { device->valueTree(c, cb); });
}

int nodes(const QVariantMap &node)
{
    int count = 1;
    const QVariantMap children = node.value("children").toMap();
    for (const QVariant &child : children)
        count += nodes(child.toMap());
    return count;
}

// A started device with the base meta tree, its root named as the device
// creator names it.
std::unique_ptr<Device> baseDevice(const QVariantMap &values = {})
{
    auto device = TestSupport::startedDevice();
    if (!device)
        return nullptr;
    QVariantMap meta = json(baseMeta);
    QVariantMap root = meta.value("deviceData").toMap();
    root.insert("id", device->uuid().toString(QUuid::WithBraces));
    meta.insert("deviceData", root);
    Device *d = device.get();
    if (!written([&](QObject *c, auto done) { d->setMetaTree(meta, c, done); }))
        return nullptr;
    if (!values.isEmpty() && !written([&](QObject *c, auto done) { d->setValueTree(values, c, done); }))
        return nullptr;
    return device;
}

// Values of a, b and c by name: {"a": 1} -> the value tree setting a to 1.
QVariantMap valuesOf(const char *text)
{
    const QVariantMap flat = json(text);
    QVariantMap children;
    QVariantMap group;
    for (auto it = flat.cbegin(); it != flat.cend(); ++it) {
        const QVariant entry = it.key() == "skip" ? it.value() : QVariant(QVariantMap{{"value", it.value()}});
        if (it.key() == "c")
            group.insert("c", entry);
        else
            children.insert(it.key() == "skip" ? QStringLiteral("a") : it.key(), entry);
    }
    if (!group.isEmpty())
        children.insert("g", QVariantMap{{"children", group}});
    return {{"deviceData", QVariantMap{{"children", children}}}};
}

// A meta tree of the root's children.
QVariantMap metaOf(const char *childrenText)
{
    return {{"deviceData", QVariantMap{{"children", json(childrenText)}}}};
}

} // namespace

class TestFrameWriter : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void mergedAppliesAsInOrder_data();
    void mergedAppliesAsInOrder();
    void floodKeepsOneWriteInFlightAndEndsWithTheLast();
    void framesGrowTheTreeUpToTheCap();
};

void TestFrameWriter::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
}

void TestFrameWriter::mergedAppliesAsInOrder_data()
{
    QTest::addColumn<QVariantMap>("baseValues");
    QTest::addColumn<QVariantMap>("firstMeta");
    QTest::addColumn<QVariantMap>("firstValues");
    QTest::addColumn<QVariantMap>("laterMeta");
    QTest::addColumn<QVariantMap>("laterValues");
    QTest::addColumn<bool>("exact");

    const QVariantMap none;
    QTest::newRow("a later value replaces, others stay")
        << valuesOf(R"({"a": 0, "b": 0})") << none << valuesOf(R"({"a": 1, "b": 2, "c": 3})") << none
        << valuesOf(R"({"a": 4})") << true;
    QTest::newRow("null is not applied")
        << valuesOf(R"({"a": 0})") << none << valuesOf(R"({"a": 1, "c": 3})") << none
        << valuesOf(R"({"a": null, "c": null})") << true;
    QTest::newRow("maps merge into the stored map")
        << valuesOf(R"({"a": {"s": 0}})") << none << valuesOf(R"({"a": {"x": 1, "n": {"p": 1}}})") << none
        << valuesOf(R"({"a": {"y": 2, "n": {"q": 2}}})") << true;
    QTest::newRow("a value after a map") << valuesOf(R"({"a": {"s": 0}})") << none
                                         << valuesOf(R"({"a": {"x": 1}})") << none << valuesOf(R"({"a": 5})")
                                         << true;
    QTest::newRow("entries that are not maps are skipped")
        << valuesOf(R"({"a": 0})") << none << valuesOf(R"({"a": 1})") << none << valuesOf(R"({"skip": 7})")
        << true;
    QTest::newRow("nodes made by meta, values after")
        << valuesOf(R"({"a": 0})") << metaOf(R"({"d": {"type": "DeviceData"}})")
        << json(R"({"deviceData": {"children": {"d": {"value": 1}, "a": {"value": 1}}}})")
        << metaOf(R"({"e": {"type": "DeviceData", "properties": {"unit": "s"}}})")
        << json(R"({"deviceData": {"children": {"e": {"value": 2}, "d": {"value": 3}}}})") << true;
    QTest::newRow("meta entry without type is not applied")
        << none << metaOf(R"({"a": {"type": "DeviceData", "properties": {"u": 1}}})") << none
        << metaOf(R"({"a": {"properties": {"u": 2}}, "f": {"properties": {"u": 3}}})") << none << true;
    QTest::newRow("properties merge")
        << none << metaOf(R"({"a": {"type": "DeviceData", "properties": {"u": 1}}})") << none
        << metaOf(R"({"a": {"type": "DeviceData", "properties": {"w": 2}}})") << none << true;
    // Cannot be merged exactly: told so, the frames then wait apart.
    QTest::newRow("a map after a value") << valuesOf(R"({"a": {"s": 0}})") << none << valuesOf(R"({"a": 5})")
                                         << none << valuesOf(R"({"a": {"y": 2}})") << false;
    QTest::newRow("a node's type changes")
        << none << metaOf(R"({"a": {"type": "GroupDeviceData"}})") << none
        << metaOf(R"({"a": {"type": "DeviceData"}})") << none << false;
}

// Two frames merged and applied leave the tree that applying them one after
// the other leaves.
void TestFrameWriter::mergedAppliesAsInOrder()
{
    QFETCH(QVariantMap, baseValues);
    QFETCH(QVariantMap, firstMeta);
    QFETCH(QVariantMap, firstValues);
    QFETCH(QVariantMap, laterMeta);
    QFETCH(QVariantMap, laterValues);
    QFETCH(bool, exact);

    bool mergedExactly = true;
    const QVariantMap meta = FrameWriter::merged(firstMeta, laterMeta, true, &mergedExactly);
    const QVariantMap values = FrameWriter::merged(firstValues, laterValues, false, &mergedExactly);
    QCOMPARE(mergedExactly, exact);
    if (!exact)
        return;

    auto inOrder = baseDevice(baseValues);
    auto merged = baseDevice(baseValues);
    QVERIFY(inOrder && merged);
    Device *d = inOrder.get();
    for (const auto &[m, v] : {std::pair(firstMeta, firstValues), std::pair(laterMeta, laterValues)}) {
        if (!m.isEmpty())
            QVERIFY(written([&](QObject *c, auto done) { d->setMetaTree(m, c, done); }));
        if (!v.isEmpty())
            QVERIFY(written([&](QObject *c, auto done) { d->setValueTree(v, c, done); }));
    }
    bool answered = false;
    QObject context;
    merged->writeFrame(meta, values, -1, &context, [&](int refused) {
        QCOMPARE(refused, 0);
        answered = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(answered, 10000);

    QCOMPARE(compact(withoutIdsAndTimes(metaTree(merged.get())).toMap()),
             compact(withoutIdsAndTimes(metaTree(inOrder.get())).toMap()));
    QCOMPARE(compact(withoutIdsAndTimes(valueTree(merged.get())).toMap()),
             compact(withoutIdsAndTimes(valueTree(inOrder.get())).toMap()));
}

// A client sends faster than the device writes (here: its worker is held):
// one write is in flight, the rest wait merged, and once the worker is free
// the device ends with the last frame, every frame accounted for.
void TestFrameWriter::floodKeepsOneWriteInFlightAndEndsWithTheLast()
{
    auto device = baseDevice();
    QVERIFY(device);
    FrameWriter writer(device.get(), QStringLiteral("flood"));
    QList<int> landed;
    connect(&writer, &FrameWriter::written, this, [&](int frames) { landed << frames; });

    TestSupport::HeldWorker held(device.get());
    const int frames = 500;
    int most = 0;
    for (int i = 1; i <= frames; ++i) {
        const QVariantMap meta = metaOf(qPrintable(QStringLiteral(R"({"b": {"type": "DeviceData", "properties": {"n": %1}}})").arg(i)));
        QVERIFY(writer.write(i % 3 == 0 ? meta : QVariantMap(),
                             valuesOf(qPrintable(QStringLiteral(R"({"a": %1, "c": %2})").arg(i).arg(-i)))));
        most = qMax(most, device->queuedWrites());
        QVERIFY(writer.writesInFlight() <= 1);
        QVERIFY(writer.waitingStates() <= FrameWriter::MaxWaitingStates);
    }
    // The held job and one write of frames.
    QCOMPARE(most, 2);
    QCOMPARE(writer.mergedFrames(), quint64(frames - 2));
    held.release();

    QTRY_COMPARE_WITH_TIMEOUT(std::accumulate(landed.cbegin(), landed.cend(), 0), frames, 10000);
    QCOMPARE(landed.size(), 2);
    QCOMPARE(device->queuedWrites(), 0);
    const QVariantMap children = valueTree(device.get()).value("deviceData").toMap().value("children").toMap();
    QCOMPARE(children.value("a").toMap().value("value").toInt(), frames);
    QCOMPARE(children.value("g").toMap().value("children").toMap().value("c").toMap().value("value").toInt(), -frames);
    const QVariantMap metaChildren = metaTree(device.get()).value("deviceData").toMap().value("children").toMap();
    QCOMPARE(metaChildren.value("b").toMap().value("properties").toMap().value("n").toInt(), frames - frames % 3);
}

void TestFrameWriter::framesGrowTheTreeUpToTheCap()
{
    auto device = baseDevice();
    QVERIFY(device);
    const int base = nodes(metaTree(device.get()).value("deviceData").toMap());
    QCOMPARE(base, 5);
    const auto frame = [&](const QVariantMap &meta, int maxNodes) {
        int refused = -1;
        QObject context;
        device->writeFrame(meta, {}, maxNodes, &context, [&](int count) { refused = count; });
        if (!QTest::qWaitFor([&] { return refused >= 0; }, 10000))
            qWarning("frame not answered");
        return refused;
    };
    const auto children = [&] {
        return metaTree(device.get()).value("deviceData").toMap().value("children").toMap().keys();
    };
    // Room for three of ten new nodes, taken in key order.
    QString ten;
    for (int i = 0; i < 10; ++i)
        ten += QStringLiteral(R"(%1"n%2": {"type": "DeviceData"})").arg(i ? "," : "").arg(i);
    QCOMPARE(frame(metaOf(qPrintable("{" + ten + "}")), base + 3), 7);
    QCOMPARE(children(), QStringList({"a", "b", "g", "n0", "n1", "n2"}));
    // What exists is still written; a group with its children counts whole.
    QCOMPARE(frame(metaOf(R"({"a": {"type": "DeviceData", "properties": {"u": 1}},
                              "h": {"type": "GroupDeviceData", "children": {"x": {"type": "DeviceData"}}}})"),
                   base + 4),
             2);
    QCOMPARE(metaTree(device.get()).value("deviceData").toMap().value("children").toMap().value("a").toMap()
                 .value("properties").toMap().value("u").toInt(),
             1);
    QCOMPARE(frame(metaOf(R"({"h": {"type": "GroupDeviceData", "children": {"x": {"type": "DeviceData"}}}})"),
                   base + 5),
             0);
    // A changed type makes a node beside the old one: it counts as new.
    QCOMPARE(frame(metaOf(R"({"n0": {"type": "GroupDeviceData"}})"), base + 5), 1);
    QCOMPARE(nodes(metaTree(device.get()).value("deviceData").toMap()), base + 5);
}

QTEST_GUILESS_MAIN(TestFrameWriter)
#include "tst_framewriter.moc"
