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

// Holds the device's worker on a transaction until release is given (ten
// seconds at most): frames written meanwhile wait behind it.
void holdWorker(Device *device, QSemaphore *release)
{
    device->updateTransactionTree(
        [release](const QVariantMap &) {
            release->tryAcquire(1, 10000);
            return QVariantMap();
        },
        nullptr, {});
}

const char *messagesMeta = R"({"messages": {"type": "MessageDeviceData",
    "properties": {"headers": ["code", "msg", "id", "tAdd", "tConf", "tRem"]}}})";

// Message lists by their texts: "A B" -> [{code 1, msg A}, {code 1, msg B}];
// "0x0" is an all-clear; "-" is the empty list.
QVariantList messageList(const QString &texts)
{
    QVariantList list;
    if (texts == QLatin1String("-"))
        return list;
    for (const QString &text : texts.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (text == QLatin1String("0x0"))
            list << QVariantMap{{"code", "0x0"}, {"msg", QString()}};
        else
            list << QVariantMap{{"code", "1"}, {"msg", text}};
    }
    return list;
}

QVariantMap messagesValue(const QVariantList &list)
{
    return {{"deviceData", QVariantMap{{"children", QVariantMap{{"messages", QVariantMap{{"value", list}}}}}}}};
}

// The rows of the device's message table in key order: their texts, "+"
// for a row that an all-clear cleared.
QStringList messageRows(Device *device)
{
    QStringList rows;
    const QVariantList list = TestSupport::awaitAnswer<QVariant>([&](QObject *c, auto cb) {
                                  device->value("messages", c, cb, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
                              }).toList();
    for (const QVariant &entry : list) {
        const QVariantMap row = entry.toMap().value("message").toMap();
        const QVariant removed = row.value("tRem");
        rows << row.value("msg").toString() + (removed.isNull() || removed.toString().isEmpty() ? "" : "+");
    }
    return rows;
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
    void waitingFramesReachTheStoreWhenTheWriterGoes_data();
    void waitingFramesReachTheStoreWhenTheWriterGoes();
    void waitingStatesStayWithinTheNodeRoom();
    void aMergeTakesTheFrameInPlace();
    void framesKeepTheirMessageTableAtTheCap();
    void mergedTableListsKeepEveryRow_data();
    void mergedTableListsKeepEveryRow();
    void replacedTableListsStayWithinTheRowCap();
};

void TestFrameWriter::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
}

void TestFrameWriter::mergedAppliesAsInOrder_data()
{
    QTest::addColumn<QVariantMap>("baseValues");
    // A frame waiting as a state of its own before the first.
    QTest::addColumn<QVariantMap>("earlierMeta");
    QTest::addColumn<QVariantMap>("earlierValues");
    QTest::addColumn<QVariantMap>("firstMeta");
    QTest::addColumn<QVariantMap>("firstValues");
    QTest::addColumn<QVariantMap>("laterMeta");
    QTest::addColumn<QVariantMap>("laterValues");
    QTest::addColumn<bool>("exact");

    const QVariantMap none;
    QTest::newRow("a later value replaces, others stay")
        << valuesOf(R"({"a": 0, "b": 0})") << none << none << none << valuesOf(R"({"a": 1, "b": 2, "c": 3})") << none
        << valuesOf(R"({"a": 4})") << true;
    QTest::newRow("null is not applied")
        << valuesOf(R"({"a": 0})") << none << none << none << valuesOf(R"({"a": 1, "c": 3})") << none
        << valuesOf(R"({"a": null, "c": null})") << true;
    QTest::newRow("maps merge into the stored map")
        << valuesOf(R"({"a": {"s": 0}})") << none << none << none << valuesOf(R"({"a": {"x": 1, "n": {"p": 1}}})") << none
        << valuesOf(R"({"a": {"y": 2, "n": {"q": 2}}})") << true;
    QTest::newRow("a value after a map") << valuesOf(R"({"a": {"s": 0}})") << none << none << none
                                         << valuesOf(R"({"a": {"x": 1}})") << none << valuesOf(R"({"a": 5})")
                                         << true;
    QTest::newRow("entries that are not maps are skipped")
        << valuesOf(R"({"a": 0})") << none << none << none << valuesOf(R"({"a": 1})") << none << valuesOf(R"({"skip": 7})")
        << true;
    QTest::newRow("nodes made by meta, values after")
        << valuesOf(R"({"a": 0})") << none << none << metaOf(R"({"d": {"type": "DeviceData"}})")
        << json(R"({"deviceData": {"children": {"d": {"value": 1}, "a": {"value": 1}}}})")
        << metaOf(R"({"e": {"type": "DeviceData", "properties": {"unit": "s"}}})")
        << json(R"({"deviceData": {"children": {"e": {"value": 2}, "d": {"value": 3}}}})") << true;
    QTest::newRow("meta entry without type is not applied")
        << none << none << none << metaOf(R"({"a": {"type": "DeviceData", "properties": {"u": 1}}})") << none
        << metaOf(R"({"a": {"properties": {"u": 2}}, "f": {"properties": {"u": 3}}})") << none << true;
    QTest::newRow("properties merge")
        << none << none << none << metaOf(R"({"a": {"type": "DeviceData", "properties": {"u": 1}}})") << none
        << metaOf(R"({"a": {"type": "DeviceData", "properties": {"w": 2}}})") << none << true;
    // Cannot be merged exactly: told so, the frames then wait apart.
    QTest::newRow("a map after a value") << valuesOf(R"({"a": {"s": 0}})") << none << none << none << valuesOf(R"({"a": 5})")
                                         << none << valuesOf(R"({"a": {"y": 2}})") << false;
    QTest::newRow("a node's type changes")
        << none << none << none << metaOf(R"({"a": {"type": "GroupDeviceData"}})") << none
        << metaOf(R"({"a": {"type": "DeviceData"}})") << none << false;
    // In order the earlier value finds no node; merged, the later meta would
    // make it first.
    QTest::newRow("a value for a node only a later meta makes")
        << none << none << none << none << json(R"({"deviceData": {"children": {"d": {"value": 1}}}})")
        << metaOf(R"({"d": {"type": "DeviceData"}})")
        << json(R"({"deviceData": {"children": {"a": {"value": 2}}}})") << false;
    // In order the earlier value lands in the node the tree holds; merged,
    // the node of the new type would be made first.
    QTest::newRow("a later meta retypes a node the tree holds")
        << valuesOf(R"({"a": 0})") << none << none << none << valuesOf(R"({"a": 1})")
        << metaOf(R"({"a": {"type": "GroupDeviceData", "children": {"x": {"type": "DeviceData"}}}})")
        << json(R"({"deviceData": {"children": {"b": {"value": 2}}}})") << false;
    // The tree holds the node with that type: the earlier value lands either way.
    QTest::newRow("a later meta types a node the tree holds alike")
        << valuesOf(R"({"a": 0})") << none << none << none << valuesOf(R"({"a": 1, "c": 2})")
        << metaOf(R"({"a": {"type": "DeviceData", "properties": {"u": 1}}})") << valuesOf(R"({"b": 3})") << true;
    // g becomes a value node, gets a map (a state of its own: a map after a
    // value), then turns a group again: in order the map went to the value
    // node that the group replaced. The tree before the write in flight
    // still holds the group, the last state's tree does not.
    QTest::newRow("a node retyped back while states wait")
        << none << metaOf(R"({"g": {"type": "DeviceData"}})") << json(R"({"deviceData": {"children": {"g": {"value": 5}}}})")
        << none << json(R"({"deviceData": {"children": {"g": {"value": {"x": 1}}}}})")
        << metaOf(R"({"g": {"type": "GroupDeviceData"}})") << none << false;
}

// Frames written through a writer while the device is busy leave the tree
// that applying them one after the other leaves, whether the later frame is
// merged into the state before it (exact) or waits apart.
void TestFrameWriter::mergedAppliesAsInOrder()
{
    QFETCH(QVariantMap, baseValues);
    QFETCH(QVariantMap, earlierMeta);
    QFETCH(QVariantMap, earlierValues);
    QFETCH(QVariantMap, firstMeta);
    QFETCH(QVariantMap, firstValues);
    QFETCH(QVariantMap, laterMeta);
    QFETCH(QVariantMap, laterValues);
    QFETCH(bool, exact);

    auto inOrder = baseDevice(baseValues);
    auto merged = baseDevice(baseValues);
    QVERIFY(inOrder && merged);
    FrameWriter writer(merged.get(), QStringLiteral("merge"));
    // The writer judges against the tree it knows.
    QTRY_VERIFY_WITH_TIMEOUT(writer.treeShape().isKnown(), 10000);
    TestSupport::HeldWorker held(merged.get());
    QVERIFY(writer.write({}, {}, 0)); // in flight behind the held worker
    if (!earlierMeta.isEmpty() || !earlierValues.isEmpty())
        QVERIFY(writer.write(earlierMeta, earlierValues));
    QVERIFY(writer.write(firstMeta, firstValues));
    const int states = writer.waitingStates();
    QVERIFY(writer.write(laterMeta, laterValues));
    QCOMPARE(writer.waitingStates() == states, exact);
    held.release();
    QTRY_VERIFY_WITH_TIMEOUT(writer.writesInFlight() == 0 && writer.waitingStates() == 0, 10000);

    Device *d = inOrder.get();
    for (const auto &[m, v] : {std::pair(earlierMeta, earlierValues), std::pair(firstMeta, firstValues),
                               std::pair(laterMeta, laterValues)}) {
        if (!m.isEmpty())
            QVERIFY(written([&](QObject *c, auto done) { d->setMetaTree(m, c, done); }));
        if (!v.isEmpty())
            QVERIFY(written([&](QObject *c, auto done) { d->setValueTree(v, c, done); }));
    }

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
    QObject context;
    connect(&writer, &FrameWriter::written, &context, [&](int frames) { landed << frames; });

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
        device->writeFrame(meta, {}, maxNodes, -1, &context, [&](int count) { refused = count; });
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

void TestFrameWriter::waitingFramesReachTheStoreWhenTheWriterGoes_data()
{
    QTest::addColumn<bool>("deviceStays");
    // The connector goes first at a stop, then the device's worker ends.
    QTest::newRow("stop") << false;
    // The connector's device changed: the writer goes, the old device stays.
    QTest::newRow("device change") << true;
}

// A writer goes while frames wait behind the write in flight: they reach
// the device and its store, and a device opened again on the same files
// shows the last frame.
void TestFrameWriter::waitingFramesReachTheStoreWhenTheWriterGoes()
{
    QFETCH(bool, deviceStays);
    auto device = baseDevice();
    QVERIFY(device);
    const QUuid uuid = device->uuid();
    auto *writer = new FrameWriter(device.get(), QStringLiteral("going"));
    QSemaphore release;
    holdWorker(device.get(), &release);
    const int frames = 40;
    for (int i = 1; i <= frames; ++i) {
        const QVariantMap meta = metaOf(
            qPrintable(QStringLiteral(R"({"b": {"type": "DeviceData", "properties": {"n": %1}}})").arg(i)));
        QVERIFY(writer->write(meta, valuesOf(qPrintable(QStringLiteral(R"({"a": %1, "c": %2})").arg(i).arg(-i)))));
    }
    QCOMPARE(writer->waitingStates(), 1);
    delete writer;
    release.release();
    if (deviceStays) {
        const auto a = [&] {
            return valueTree(device.get()).value("deviceData").toMap().value("children").toMap().value("a").toMap()
                .value("value").toInt();
        };
        QTRY_COMPARE_WITH_TIMEOUT(a(), frames, 10000);
    }
    device.reset();

    Device reopened(uuid, {});
    TestSupport::DeviceStart start(&reopened);
    reopened.start();
    QVERIFY(start.wait());
    const QVariantMap children = valueTree(&reopened).value("deviceData").toMap().value("children").toMap();
    QCOMPARE(children.value("a").toMap().value("value").toInt(), frames);
    QCOMPARE(children.value("g").toMap().value("children").toMap().value("c").toMap().value("value").toInt(), -frames);
    const QVariantMap metaChildren = metaTree(&reopened).value("deviceData").toMap().value("children").toMap();
    QCOMPARE(metaChildren.value("b").toMap().value("properties").toMap().value("n").toInt(), frames);
}

// Frames with new keys each, faster than the device writes: what waits
// never holds more new nodes than the tree may still take, nor more values
// of unknown nodes than the cap, and the tree ends within its cap.
void TestFrameWriter::waitingStatesStayWithinTheNodeRoom()
{
    auto device = baseDevice();
    QVERIFY(device);
    FrameWriter writer(device.get(), QStringLiteral("wide"));
    const int cap = 5 + 60;
    writer.setMaxNodes(cap);
    // The tree is read before the first write is answered.
    QTRY_VERIFY_WITH_TIMEOUT(writer.treeShape().isKnown(), 10000);
    QCOMPARE(writer.treeShape().nodes(), 5);
    QSemaphore release;
    holdWorker(device.get(), &release);
    const auto frame = [](int i, QVariantMap *values) {
        QVariantMap meta;
        QVariantMap valueChildren;
        for (int k = 0; k < 20; ++k) {
            const QString key = QStringLiteral("k%1_%2").arg(i).arg(k);
            meta.insert(key, QVariantMap{{"type", "DeviceData"}});
            valueChildren.insert(key, QVariantMap{{"value", i}});
        }
        valueChildren.insert("a", QVariantMap{{"value", i}});
        *values = {{"deviceData", QVariantMap{{"children", valueChildren}}}};
        return QVariantMap{{"deviceData", QVariantMap{{"children", meta}}}};
    };
    const int frames = 200;
    for (int i = 1; i <= frames; ++i) {
        QVariantMap values;
        const QVariantMap meta = frame(i, &values);
        QVERIFY(writer.write(meta, values));
        // The write in flight took 20 nodes of the room.
        QVERIFY2(writer.waitingNewNodes() <= cap - 5 - 20, qPrintable(QString::number(writer.waitingNewNodes())));
        QVERIFY(writer.waitingUnknownValues() <= cap);
    }
    release.release();
    QTRY_COMPARE_WITH_TIMEOUT(device->queuedWrites() + writer.writesInFlight() + writer.waitingStates(), 0, 10000);
    const QVariantMap tree = metaTree(device.get()).value("deviceData").toMap();
    QVERIFY(nodes(tree) <= cap);
    QCOMPARE(nodes(tree), cap);
    QCOMPARE(valueTree(device.get()).value("deviceData").toMap().value("children").toMap().value("a").toMap()
                 .value("value").toInt(),
             frames);
}

// Taking a frame into a waiting state changes the state in place: no level
// of what waited is copied, so a merge costs what the frame holds.
void TestFrameWriter::aMergeTakesTheFrameInPlace()
{
    FrameTreeShape tree;
    tree.setTree(json(baseMeta));
    FrameState state;
    FrameMerge::Room room{100000, 100000};
    int refused = 0;
    const auto frame = [](int i, QVariantMap *values) {
        QVariantMap meta;
        QVariantMap valueChildren;
        for (int k = 0; k < 200; ++k) {
            const QString key = QStringLiteral("k%1_%2").arg(i, 4, 10, QLatin1Char('0')).arg(k, 3, 10, QLatin1Char('0'));
            meta.insert(key, QVariantMap{{"type", "DeviceData"}});
            valueChildren.insert(key, QVariantMap{{"value", i}});
        }
        *values = {{"deviceData", QVariantMap{{"children", valueChildren}}}};
        return QVariantMap{{"deviceData", QVariantMap{{"children", meta}}}};
    };
    // The address of an entry that waits, looked up without a copy.
    const auto entryAddress = [&state](const QVariantMap &part, const char *key) {
        const QVariantMap *root = static_cast<const QVariantMap *>(part.constFind("deviceData")->constData());
        const QVariantMap *children = static_cast<const QVariantMap *>(root->constFind("children")->constData());
        const auto it = children->constFind(QLatin1String(key));
        return it == children->cend() ? nullptr : &*it;
    };
    for (int i = 0; i < 20; ++i) {
        QVariantMap values;
        const QVariantMap meta = frame(i, &values);
        FrameMerge::take(state, meta, values, 1, tree, &room, &refused);
    }
    const QVariant *metaEntry = entryAddress(state.meta, "k0000_000");
    const QVariant *valueEntry = entryAddress(state.values, "k0000_000");
    QVERIFY(metaEntry && valueEntry);
    for (int i = 20; i < 40; ++i) {
        QVariantMap values;
        const QVariantMap meta = frame(i, &values);
        FrameMerge::take(state, meta, values, 1, tree, &room, &refused);
        QCOMPARE(entryAddress(state.meta, "k0000_000"), metaEntry);
        QCOMPARE(entryAddress(state.values, "k0000_000"), valueEntry);
    }
    QCOMPARE(refused, 0);
    QCOMPARE(state.newNodes, 40 * 200);
    QCOMPARE(state.frames, 40);
}

// A frame's message list, each row a new text, as the imaging software's
// frames bring them: the table the writer's frames fill stays at the cap.
void TestFrameWriter::framesKeepTheirMessageTableAtTheCap()
{
    auto device = baseDevice();
    QVERIFY(device);
    FrameWriter writer(device.get(), QStringLiteral("messages"));
    int landed = 0;
    QObject context;
    connect(&writer, &FrameWriter::written, &context, [&](int frames) { landed += frames; });
    const QVariantMap meta = metaOf(R"({"messages": {"type": "MessageDeviceData",
        "properties": {"headers": ["code", "msg", "id", "tAdd", "tConf", "tRem"]}}})");
    const int rows = FrameWriter::DefaultMaxTableRows + 10;
    QVariantList list;
    for (int i = 0; i < rows; ++i)
        list << QVariantMap{{"code", "1"}, {"msg", QStringLiteral("text %1").arg(i)}};
    QVERIFY(writer.write(meta, {{"deviceData", QVariantMap{{"children", QVariantMap{{"messages", QVariantMap{{"value", list}}}}}}}}));
    QTRY_COMPARE_WITH_TIMEOUT(landed, 1, 10000);
    const auto kept = [&] {
        return TestSupport::awaitAnswer<QVariant>([&](QObject *c, auto cb) {
                   device->value("messages", c, cb, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
               }).toList();
    };
    QTRY_COMPARE_WITH_TIMEOUT(kept().size(), FrameWriter::DefaultMaxTableRows, 10000);
    const QStringList texts = [&] {
        QStringList list;
        for (const QVariant &row : kept())
            list << row.toMap().value("message").toMap().value("msg").toString();
        return list;
    }();
    QVERIFY(texts.contains(QStringLiteral("text %1").arg(rows - 1)));
    QVERIFY(!texts.contains(QStringLiteral("text 9")));
}

void TestFrameWriter::mergedTableListsKeepEveryRow_data()
{
    // The list the device's table holds before ("" for none).
    QTest::addColumn<QString>("held");
    // One message list per frame.
    QTest::addColumn<QStringList>("frames");
    // The rows applying them in order leaves, when told here.
    QTest::addColumn<QStringList>("rows");

    QStringList each;
    QStringList eachRows;
    for (int i = 0; i < 12; ++i) {
        each << QStringLiteral("m%1").arg(i);
        eachRows << QStringLiteral("m%1").arg(i);
    }
    QTest::newRow("a new message each frame") << QString() << each << eachRows;
    QTest::newRow("a list that grows") << QString() << QStringList{"a", "a b", "a b c"}
                                       << QStringList{"a", "a", "b", "a", "b", "c"};
    QTest::newRow("a list sent again adds none")
        << QString() << QStringList{"a", "a", "b", "b", "b", "a"} << QStringList{"a", "b", "a"};
    QTest::newRow("the device's own list first")
        << QStringLiteral("a") << QStringList{"a", "b"} << QStringList{"a", "b"};
    QTest::newRow("an all-clear between")
        << QStringLiteral("h") << QStringList{"a", "0x0 ok", "b"} << QStringList{"h+", "a+", "ok", "b"};
    QTest::newRow("empty lists between") << QString() << QStringList{"a", "-", "a", "-", "b"}
                                         << QStringList{"a", "a", "b"};
    // More rows than the table keeps: the newest stay, as in order.
    QStringList many;
    for (int i = 0; i < 30; ++i) {
        QStringList texts;
        for (int k = 0; k < 20; ++k)
            texts << QStringLiteral("r%1_%2").arg(i, 2, 10, QLatin1Char('0')).arg(k, 2, 10, QLatin1Char('0'));
        many << (i == 3 ? QStringLiteral("0x0 ") : QString()) + texts.join(QLatin1Char(' '));
    }
    QTest::newRow("more rows than the table keeps") << QStringLiteral("h") << many << QStringList();
}

// Frames that wait while the device writes bring message lists: each list
// a frame brought is stored as applying the frames in order stores it, the
// lists a later one replaced in the waiting state as well, in the order
// sent; the node's value is the last list, as in order.
void TestFrameWriter::mergedTableListsKeepEveryRow()
{
    QFETCH(QString, held);
    QFETCH(QStringList, frames);
    QFETCH(QStringList, rows);

    auto inOrder = baseDevice();
    auto merged = baseDevice();
    QVERIFY(inOrder && merged);
    for (Device *d : {inOrder.get(), merged.get()}) {
        QVERIFY(written([&](QObject *c, auto done) { d->setMetaTree(metaOf(messagesMeta), c, done); }));
        if (!held.isEmpty()) {
            bool landed = false;
            QObject context;
            d->writeFrame({}, messagesValue(messageList(held)), -1, FrameWriter::DefaultMaxTableRows, &context,
                          [&](int) { landed = true; });
            QTRY_VERIFY_WITH_TIMEOUT(landed, 10000);
        }
    }

    FrameWriter writer(merged.get(), QStringLiteral("lists"));
    QTRY_VERIFY_WITH_TIMEOUT(writer.treeShape().isKnown(), 10000);
    {
        TestSupport::HeldWorker hold(merged.get());
        QVERIFY(writer.write({}, {}, 0)); // in flight behind the held worker
        for (const QString &frame : frames)
            QVERIFY(writer.write({}, messagesValue(messageList(frame))));
        QCOMPARE(writer.waitingStates(), 1);
    }
    QTRY_VERIFY_WITH_TIMEOUT(writer.writesInFlight() == 0 && writer.waitingStates() == 0, 10000);
    QCOMPARE(writer.mergedFrames(), quint64(frames.size() - 1));

    for (const QString &frame : frames) {
        bool landed = false;
        QObject context;
        inOrder->writeFrame({}, messagesValue(messageList(frame)), -1, FrameWriter::DefaultMaxTableRows, &context,
                            [&](int) { landed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(landed, 10000);
    }

    const QStringList expected = messageRows(inOrder.get());
    if (!rows.isEmpty())
        QCOMPARE(expected, rows);
    else
        QCOMPARE(expected.size(), FrameWriter::DefaultMaxTableRows);
    QTRY_COMPARE_WITH_TIMEOUT(messageRows(merged.get()), expected, 10000);
    QCOMPARE(compact(withoutIdsAndTimes(valueTree(merged.get())).toMap()),
             compact(withoutIdsAndTimes(valueTree(inOrder.get())).toMap()));
}

// A client that sends new rows in every frame while the device cannot
// write: what waits of the lists later ones replaced stays within what the
// table keeps (and an all-clear among the lists that went), whatever waits.
void TestFrameWriter::replacedTableListsStayWithinTheRowCap()
{
    FrameTreeShape tree;
    tree.setTree(metaOf(messagesMeta));
    FrameState state;
    FrameMerge::Room room{100000, 100000, 50};
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        const QString texts = QStringLiteral("%1r%2a r%2b r%2c").arg(i == 10 ? "0x0 " : "").arg(i);
        FrameMerge::take(state, {}, messagesValue(messageList(texts)), 1, tree, &room, &refused);
        int kept = 0;
        for (const FrameTableList &list : state.tableLists)
            kept += int(list.rows.toList().size());
        QVERIFY2(kept <= 50 + 3, qPrintable(QString::number(kept)));
    }
    QCOMPARE(refused, 0);
    QCOMPARE(state.frames, 1000);
    // The oldest kept is the all-clear of the lists that went.
    QVERIFY(!state.tableLists.isEmpty());
    const QVariantList first = state.tableLists.first().rows.toList();
    QCOMPARE(first.size(), 1);
    QCOMPARE(first.first().toMap().value("code").toString(), QStringLiteral("0x0"));
    QCOMPARE(state.tableLists.last().rows, QVariant(messageList(QStringLiteral("r998a r998b r998c"))));
}

QTEST_GUILESS_MAIN(TestFrameWriter)
#include "tst_framewriter.moc"
