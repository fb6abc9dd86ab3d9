// A synthetic device's property list through the whole mapper queue, as the
// Modbus connector assembles it: alarm mapper, then parameter config mapper.
// The program stands a table of its own in for the built-in one (the loader
// keeps the first table it reads, hence a program of its own), so that the
// expected trees do not move with the product's table.
#include "device.h"
#include "mapperqueue.h"
#include "mapperqueuefactory.h"
#include "mappinghelper.h"
#include "mappingrecipe.h"
#include "parameterconfigmapper.h"
#include "systemhelper.h"

#include "awaitanswer.h"
#include "mappertestutil.h"
#include "starteddevice.h"

#include <QFile>
#include <QTest>

#include <memory>

using namespace MapperTest;

// Stays outside the unnamed namespace because Qt's resource macros declare extern functions and
// don't work inside one. The swap must happen before a queue loads its table, since the first one
// read is kept; initTestCase() is therefore the caller.
static void usePipelineTable()
{
    Q_CLEANUP_RESOURCE(mappingtable);
    Q_INIT_RESOURCE(pipelinetable);
}

namespace {

// A missing fixture aborts the whole program through qFatal() instead of failing one test. Text
// that doesn't parse to a JSON object gives an empty map.
QVariantMap readFixture(const QString &name)
{
    QFile file(":/pipeline/" + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("Missing fixture %s", qPrintable(name));
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

// The synthetic device: its property descriptions (meta strings and
// meta-values) and its current values.
QVariantMap deviceSpec()
{
    // Parsed once and kept for the program's life. Callers get an implicitly shared copy, so
    // changing theirs leaves the fixture as it is.
    static const QVariantMap spec = readFixture("pipeline-device.json");
    return spec;
}

// Builds the input for mapMeta(): each property of the device with its meta string and meta-value,
// and an empty value. valueInput() uses the same property names with values only, so both trees
// describe one device.
QVariantMap metaInput()
{
    QVariantMap nodes;
    const QVariantMap spec = deviceSpec();
    for (auto it = spec.cbegin(); it != spec.cend(); ++it) {
        const QVariantMap p = it.value().toMap();
        nodes.insert(it.key(), rawProperty({}, p.value("meta"), p.value("metaValue")));
    }
    return device(nodes);
}

// Values in changes win over those of the fixture, for one call only. The loop runs over the
// fixture's names, so a name in changes that the device doesn't have is ignored.
QVariantMap valueInput(const QVariantMap &changes = {})
{
    QVariantMap nodes;
    const QVariantMap spec = deviceSpec();
    for (auto it = spec.cbegin(); it != spec.cend(); ++it)
        nodes.insert(it.key(), rawProperty(changes.value(it.key(), it.value().toMap().value("value"))));
    return device(nodes);
}

// The mapped part of a result: everything but the raw property list.
QVariantMap mapped(QVariantMap data)
{
    // toMap() returns copies, so each changed level has to be put back into its parent: children
    // into root, root into the result. A tree without children comes out with an empty children
    // map.
    QVariantMap root = data.value("deviceData").toMap();
    QVariantMap children = root.value("children").toMap();
    children.remove("properties");
    root.insert("children", children);
    return {{"deviceData", root}};
}

// Returns the whole properties node, not the list itself; the single properties sit one level
// further down, under its "children" key.
QVariantMap rawProperties(const QVariantMap &data)
{
    return MappingHelper::subTree(data, "deviceData.children.properties");
}

// Each call builds a new queue that the caller owns, so recipes and the alarm's held-back state
// never pass from one test to the next. The order of the addMapper() calls is the order described
// at the top.
std::unique_ptr<MapperQueue> modbusQueue()
{
    MapperQueueFactory factory;
    factory.addMapper(MapperQueueFactory::AlarmMapperType);
    factory.addMapper(MapperQueueFactory::ParameterConfigMapperType);
    return std::unique_ptr<MapperQueue>(factory.takeMapperQueue());
}

// Finds the mappers through QObject parentage, so it counts only those that are descendants of the
// queue.
int recipeCount(const MapperQueue &queue)
{
    int count = 0;
    for (const auto *mapper : queue.findChildren<ParameterConfigMapper *>())
        count += mapper->recipes().size();
    return count;
}

// Works for property paths and item paths alike. The tests take an empty result to mean that the
// node has no transaction.
QVariantMap transaction(const QVariantMap &data, const QStringList &path)
{
    return MappingHelper::subTree(data, path + QStringList{"transaction"});
}

// The first four segments are the path of the property list itself, which is what mid(0, 4) picks
// out further down.
QStringList propertyPath(const QString &name)
{
    return {"deviceData", "children", "properties", "children", name};
}

// Puts a "children" level before each segment: "settings.network.ip" becomes deviceData, children,
// settings, children, network, children, ip.
QStringList itemPath(const QString &dotted)
{
    QStringList path{"deviceData"};
    for (const QString &segment : dotted.split('.'))
        path << "children" << segment;
    return path;
}

// All items share the id T1, as parts of one request. The transaction of messages has no value of
// its own, yet a value is expected for it on the device's side.
const QVariantMap cloudRequest = json(R"({"deviceData": {"children": {
    "settings": {"children": {
        "mode": {"transaction": {"id": "T1", "state": "Pending", "value": 2}},
        "pwrbutton": {"transaction": {"id": "T1", "state": "Pending", "value": 0}},
        "temp": {"transaction": {"id": "T1", "state": "Pending", "value": 22.5}},
        "counter": {"transaction": {"id": "T1", "state": "Pending", "value": 0}},
        "network": {"children": {"ip": {"transaction": {"id": "T1", "state": "Pending", "value": "10.0.0.1"}}}}}},
    "messages": {"transaction": {"id": "T1", "state": "Pending"}}}}})");

} // namespace

// Every test builds its own queue; only the table registered at the start is common to all. QTest
// runs initTestCase() before the other slots and takes the rows for a test from the slot of the
// same name ending in _data.
class TestMappingPipeline : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void metaTree();
    void valueTreeAfterTheAlarmSettled();
    void transactionResultAndReadBack();
    void repeatedMappingIsStable();
    void otherDeviceTypeGetsOnlyGeneralItems();
    void malformedInputPassesThrough_data();
    void malformedInputPassesThrough();
    void throughARunningDevice();
};

void TestMappingPipeline::initTestCase()
{
    usePipelineTable();
}

void TestMappingPipeline::metaTree()
{
    auto queue = modbusQueue();
    const QVariantMap input = metaInput();
    const QVariantMap result = queue->mapMeta(input);
    // Mapping adds the items beside the property list and must leave the list itself untouched.
    QCOMPARE(rawProperties(result), rawProperties(input));
    QCOMPARE(compact(mapped(result)), compact(readFixture("pipeline-meta.json")));
    // One recipe per item of the general and the device type's table.
    QCOMPARE(recipeCount(*queue), 13);
}

void TestMappingPipeline::valueTreeAfterTheAlarmSettled()
{
    auto queue = modbusQueue();
    // The meta mapping comes first because it creates the recipes that the value mapping works
    // with.
    queue->mapMeta(metaInput());

    const QVariantMap first = queue->mapValue(valueInput());
    QVERIFY(!mapped(first).value("deviceData").toMap().value("children").toMap().contains("messages"));
    // The same alarm value in a second read in a row is what lets the message through.
    const QVariantMap second = queue->mapValue(valueInput());
    QCOMPARE(rawProperties(second), rawProperties(valueInput()));
    QCOMPARE(compact(mapped(second)), compact(readFixture("pipeline-values.json")));

    // A changed alarm is held back for one read, the parameters are not.
    const QVariantMap changed = queue->mapValue(valueInput({{"Alarm", 4}, {"mode_state", 2}}));
    // The earlier message isn't repeated while the new alarm value waits; the node is left out of
    // this read altogether.
    QVERIFY(MappingHelper::subTree(changed, "deviceData.children.messages").isEmpty());
    QCOMPARE(MappingHelper::subTree(changed, itemPath("settings.mode")).value("value"), QVariant(2));
}

void TestMappingPipeline::transactionResultAndReadBack()
{
    auto queue = modbusQueue();
    queue->mapMeta(metaInput());
    queue->mapValue(valueInput());

    // Toward the device: the cloud's tree carries no property list; the
    // recipes know their properties from the meta mapping.
    const QVariantMap toDevice = queue->mapTransaction(cloudRequest);
    QCOMPARE(compact(transaction(toDevice, propertyPath("mode_state"))),
             compact(json(R"({"id": "T1", "state": "Pending", "value": 2})")));
    // The value changes on the way: the request's 0 for the item arrives as 1 at the property,
    // while mode and temp keep their numbers.
    QCOMPARE(compact(transaction(toDevice, propertyPath("pwrbutton"))),
             compact(json(R"({"id": "T1", "state": "Pending", "value": 1})")));
    QCOMPARE(compact(transaction(toDevice, propertyPath("temp_set_1"))),
             compact(json(R"({"id": "T1", "state": "Pending", "value": 22.5})")));
    QCOMPARE(compact(transaction(toDevice, propertyPath("cnt"))),
             compact(json(R"({"id": "T1", "state": "Pending", "value": 0})")));
    // Comes from the transaction of messages; the 0 is added by the mapping, as the request gives
    // none.
    QCOMPARE(compact(transaction(toDevice, propertyPath("Alarm_Action"))),
             compact(json(R"({"id": "T1", "state": "Pending", "value": 0})")));
    // Network settings go through the Pavex connector, never through here.
    QVERIFY(transaction(toDevice, propertyPath("ip_addr")).isEmpty());
    // QVariantMap sorts its keys with capitals first, hence Alarm_Action at the head. Comparing
    // the full list also shows that no further property receives a transaction.
    QCOMPARE(rawProperties(toDevice).value("children").toMap().keys(),
             (QStringList{"Alarm_Action", "cnt", "mode_state", "pwrbutton", "temp_set_1"}));
    QCOMPARE(mapped(toDevice), mapped(cloudRequest));

    // The connector's outcome per property, with the full property list.
    QVariantMap written = MappingHelper::insertTree(toDevice, {"deviceData", "children", "properties"},
                                                    rawProperties(valueInput()));
    // Four of the five addressed properties get an outcome; cnt is left out and is checked
    // separately below.
    const QList<QPair<QString, QString>> outcomes{
        {"mode_state", "Success"}, {"temp_set_1", "Failed"}, {"pwrbutton", "Success"}, {"Alarm_Action", "Success"}};
    for (const auto &[name, state] : outcomes) {
        // Starts from the transaction sent to the device, so id and value stay and only the state
        // is replaced.
        QVariantMap t = transaction(toDevice, propertyPath(name));
        t.insert("state", state);
        written = MappingHelper::insertTree(written, propertyPath(name) << "transaction", t);
    }
    const QVariantMap states = queue->mapTransactionState(written);
    QCOMPARE(transaction(states, itemPath("settings.mode")).value("state"), QVariant("Success"));
    QCOMPARE(transaction(states, itemPath("settings.temp")).value("state"), QVariant("Failed"));
    // The alarm's outcome was set on Alarm_Action and has to come back to messages, the item the
    // request named.
    QCOMPARE(transaction(states, itemPath("messages")).value("state"), QVariant("Success"));
    // Written to pwrbutton, shown from pwrbutton_state.
    QCOMPARE(transaction(states, itemPath("settings.pwrbutton")).value("state"), QVariant("Success"));
    // The counter's property took no part in this answer: its item keeps its
    // transaction instead of losing it.
    QCOMPARE(compact(transaction(states, itemPath("settings.counter"))),
             compact(json(R"({"id": "T1", "state": "Pending", "value": 0})")));
    // No property carries a transaction for the address, so the item keeps the one from the
    // request.
    QCOMPARE(compact(transaction(states, itemPath("settings.network.ip"))),
             compact(json(R"({"id": "T1", "state": "Pending", "value": "10.0.0.1"})")));

    // Read back only what succeeded, from the property the item shows.
    const QVariantMap readBack = queue->mapTransactionRead(mapped(states));
    // mapped() has taken the property list out of the input, so a transaction found under a
    // property here was put there by this call.
    QCOMPARE(transaction(readBack, propertyPath("mode_state")).value("state"), QVariant("Success"));
    // temp ended as Failed and counter is still Pending, so neither is read back.
    QVERIFY(transaction(readBack, propertyPath("temp_set_1")).isEmpty());
    QVERIFY(transaction(readBack, propertyPath("cnt")).isEmpty());
}

void TestMappingPipeline::repeatedMappingIsStable()
{
    auto queue = modbusQueue();
    const QVariantMap meta = queue->mapMeta(metaInput());
    const int recipes = recipeCount(*queue);
    queue->mapValue(valueInput());
    // The second read has the settled alarm in it, which makes it the reference for the single
    // read after the loop.
    const QVariantMap values = queue->mapValue(valueInput());
    const QVariantMap toDevice = queue->mapTransaction(cloudRequest);

    for (int i = 0; i < 100; ++i) {
        QCOMPARE(queue->mapMeta(metaInput()), meta);
        // Recipes must be replaced, not added: with 13 per pass, appending would give 26 after the
        // first repeat.
        QCOMPARE(recipeCount(*queue), recipes);
    }
    // One read is enough for an equal result only if the repeated meta mapping hasn't reset the
    // settled alarm.
    QCOMPARE(queue->mapValue(valueInput()), values);
    QCOMPARE(queue->mapTransaction(cloudRequest), toDevice);
}

void TestMappingPipeline::otherDeviceTypeGetsOnlyGeneralItems()
{
    auto queue = modbusQueue();
    QVariantMap input = metaInput();
    input = MappingHelper::insertTree(input, propertyPath("DEV_TYPE") << "properties",
                                      {{"meta", "uxrrr____TL"}, {"value", "7"}});
    const QVariantMap result = queue->mapMeta(input);
    // With the other type 8 of the 13 recipes are left, so 5 belonged to the fixture's own device
    // type.
    QCOMPARE(recipeCount(*queue), 8);
    const QVariantMap settings = MappingHelper::subTree(result, itemPath("settings") << "children");
    QCOMPARE(settings.keys(), QStringList{"network"});

    // Without DEV_TYPE no parameter is mapped; the alarm still is.
    QVariantMap noType = metaInput();
    // The list is taken out, shortened and put back as a whole. This relies on insertTree()
    // replacing the node, since merging would bring DEV_TYPE back.
    QVariantMap list = MappingHelper::subTree(noType, propertyPath("DEV_TYPE").mid(0, 4));
    list.remove("DEV_TYPE");
    noType = MappingHelper::insertTree(noType, propertyPath("DEV_TYPE").mid(0, 4), list);
    // Has to be registered before the call that logs. QTest also fails the test if the expected
    // warning never appears.
    QTest::ignoreMessage(QtWarningMsg, "No dev_type within the data, no data can be mapped to parameters");
    const QVariantMap untyped = queue->mapMeta(noType);
    // The queue still held 8 recipes from the previous mapping; a list without a type must clear
    // them.
    QCOMPARE(recipeCount(*queue), 0);
    QCOMPARE(mapped(untyped).value("deviceData").toMap().value("children").toMap().keys(), QStringList{"messages"});
}

void TestMappingPipeline::malformedInputPassesThrough_data()
{
    // After the empty tree, the next four rows put something other than a map one level deeper
    // each time; the last does so at an item's transaction.
    QTest::addColumn<QVariantMap>("data");
    QTest::newRow("empty") << QVariantMap();
    QTest::newRow("root no map") << json(R"({"deviceData": "x"})");
    QTest::newRow("children no map") << json(R"({"deviceData": {"children": [1, 2]}})");
    QTest::newRow("properties no map") << json(R"({"deviceData": {"children": {"properties": 5}}})");
    QTest::newRow("property list no map")
        << json(R"({"deviceData": {"children": {"properties": {"children": "mode_state"}}}})");
    QTest::newRow("transaction no map")
        << json(R"({"deviceData": {"children": {"settings": {"children": {"mode": {"transaction": 7}}}}}})");
}

void TestMappingPipeline::malformedInputPassesThrough()
{
    QFETCH(QVariantMap, data);
    auto queue = modbusQueue();
    // Gives the queue a full set of recipes first, so that the malformed trees meet mappers that
    // have work to do.
    queue->mapMeta(metaInput());
    const int recipes = recipeCount(*queue);
    // Each result has to equal its input exactly: nothing lost, and no empty nodes added either.
    QCOMPARE(queue->mapValue(data), data);
    QCOMPARE(queue->mapTransaction(data), data);
    QCOMPARE(queue->mapTransactionState(data), data);
    QCOMPARE(queue->mapTransactionRead(data), data);
    QCOMPARE(recipeCount(*queue), recipes);
}

void TestMappingPipeline::throughARunningDevice()
{
    using TestSupport::awaitAnswer;
    using TestSupport::awaitDone;

    SystemHelper::initConfigurationBasePath();
    Device device(QUuid::createUuid(), QVariantMap());
    // Set up before start() is called, so that it can't miss the device's start.
    TestSupport::DeviceStart start(&device);
    device.start();
    QVERIFY(start.wait());

    // Turns one of the device's asynchronous tree setters into a blocking call whose result can be
    // verified. The setter is passed as a member pointer, so the meta, value and transaction trees
    // share this code.
    const auto write = [&](void (Device::*operation)(const QVariantMap &, QObject *, AbstractDevice::Done),
                           const QVariantMap &tree) {
        return awaitDone([&](QObject *context, auto done) { (device.*operation)(tree, context, done); });
    };
    const auto readValue = [&](const QString &path) {
        return awaitAnswer<QVariant>([&](QObject *context, auto cb) { device.value(path, context, cb); });
    };

    auto queue = modbusQueue();
    QVERIFY(write(&Device::setMetaTree, mapped(queue->mapMeta(metaInput()))));
    // Two reads, because the alarm is held back in the first; the message checked below needs the
    // second.
    for (int read = 0; read < 2; ++read)
        QVERIFY(write(&Device::setValueTree, mapped(queue->mapValue(valueInput()))));

    QCOMPARE(readValue("settings.mode").toInt(), 1);
    QCOMPARE(readValue("settings.temp").toDouble(), 21.5);
    QCOMPARE(readValue("info.serial").toString(), "PCB-0042");
    QCOMPARE(readValue("settings.network.ip").toString(), "192.168.1.20");

    const QByteArray message = compact(
        awaitAnswer<QVariantMap>([&](QObject *context, auto cb) { device.requestCurrentMessage(context, cb); }));
    QVERIFY2(message.contains("Water tank empty") && message.contains("0x1234") && message.contains("\"Error\""),
             message.constData());

    // The cloud's request stored in the device, read back and handed down.
    QVERIFY(write(&Device::setTransactionTree, cloudRequest));
    // The device was only given trees without the property list, so what it returns is addressed
    // by item and the queue's recipes have to find the properties.
    const QVariantMap stored =
        awaitAnswer<QVariantMap>([&](QObject *context, auto cb) { device.transactionTree(context, cb); });
    const QVariantMap toDevice = queue->mapTransaction(stored);
    QCOMPARE(transaction(toDevice, propertyPath("mode_state")).value("value").toInt(), 2);
    QCOMPARE(transaction(toDevice, propertyPath("pwrbutton")).value("value").toInt(), 1);
    QCOMPARE(transaction(toDevice, propertyPath("Alarm_Action")).value("state"), QVariant("Pending"));
}

// Runs the tests with a QCoreApplication, which gives them an event loop without needing a
// display. The moc include is required because a class with Q_OBJECT is defined in this source
// file.
QTEST_GUILESS_MAIN(TestMappingPipeline)
#include "tst_mappingpipeline.moc"
