/*
 * Checks how AlarmMapper turns five raw alarm properties into one message under
 * deviceData.children.messages, and how it carries an acknowledgement of that message down to
 * Alarm_Action and the outcome back up. The mapper remembers the previous alarm between mapValue
 * calls, and a message appears once two reads in a row agree, so a test that wants a message reads
 * twice through the same mapper. The table-driven cases work on plain maps, while the last test
 * runs the whole cycle against a started Device that keeps the message and its transaction between
 * the steps.
 */
#include "alarmmapper.h"
#include "device.h"
#include "mappinghelper.h"
#include "systemhelper.h"

#include "awaitanswer.h"
#include "mappertestutil.h"
#include "starteddevice.h"

#include <QTest>

using namespace MapperTest;

namespace {

// The defaults form a complete error alarm: signature 4660 is 0x1234 and id 26 is 1a in hex, the
// forms expected in the mapped message. Action 1 makes the message confirmable.
QVariantMap alarmProperties(int level, int signature = 4660, int action = 1, const QString &msg = "Water low",
                            int id = 26)
{
    return properties({{"Alarm", level},
                       {"Alarm_Signature", signature},
                       {"Alarm_Action", action},
                       {"Alarm_Msg", msg},
                       {"Alarm_Id", id}});
}

// An empty result means that no message was written, which is how the tests tell a suppressed read
// from a mapped one.
QVariantMap messageOf(const QVariantMap &data)
{
    return MappingHelper::subTree(data, "deviceData.children.messages");
}

QVariantMap withProperty(QVariantMap data, const QString &name, const QVariantMap &node)
{
    return MappingHelper::insertTree(data, {"deviceData", "children", "properties", "children", name}, node);
}

} // namespace

// Each test builds its own AlarmMapper, as the remembered alarm would otherwise leak from one case
// into the next.
class TestAlarmMapper : public QObject
{
    Q_OBJECT
private slots:
    void fields_data();
    void fields();
    void debounceOfTwoEqualReads();
    void incompleteAlarm_data();
    void incompleteAlarm();
    void metaOfTheMessage();
    void acknowledgeTransaction_data();
    void acknowledgeTransaction();
    void acknowledgeOutcome_data();
    void acknowledgeOutcome();
    void readBackPassesThrough();
    void readsThroughDebounceIntoARunningDevice();
};

void TestAlarmMapper::fields_data()
{
    QTest::addColumn<QVariantMap>("data");
    QTest::addColumn<QVariantMap>("expected");

    QTest::newRow("error") << alarmProperties(3)
                           << QVariantMap{{"code", "0x1234"}, {"level", "Error"}, {"confirmable", "true"},
                                          {"msg", "Water low"}, {"alarm_id", "1a"}};
    // Of the levels tried, 1, 2, 7 and -1 have no name of their own and end up as
    // UnknownImportance. Signature, action and id are 0 here, which gives code 0x0, confirmable
    // false and alarm_id 0.
    const QList<QPair<int, QString>> levels{{0, "NoAlarm"}, {1, "UnknownImportance"}, {2, "UnknownImportance"},
                                            {4, "Warning"}, {5, "Notice"}, {6, "Info"},
                                            {7, "UnknownImportance"}, {-1, "UnknownImportance"}};
    for (const auto &[level, name] : levels)
        QTest::addRow("level %d", level) << alarmProperties(level, 0, 0, "m", 0)
                                         << QVariantMap{{"code", "0x0"}, {"level", name}, {"confirmable", "false"},
                                                        {"msg", "m"}, {"alarm_id", "0"}};
    // The sign stays in front of the hex digits: signature -1 becomes 0x-1 and id -26 becomes -1a,
    // not a two's complement pattern. Action 2 is not confirmable, so being non-zero is not
    // enough.
    QTest::newRow("negative numbers") << alarmProperties(4, -1, 2, "x", -26)
                                      << QVariantMap{{"code", "0x-1"}, {"level", "Warning"}, {"confirmable", "false"},
                                                     {"msg", "x"}, {"alarm_id", "-1a"}};
    // Present but without "value": the defaults.
    QVariantMap empty = alarmProperties(3);
    // Replaces each node by one with a meta branch and no value. The properties still count as
    // present, so a message is due, but its fields fall back; the level becomes UnknownImportance,
    // not the NoAlarm that a real 0 gives.
    for (const char *name : {"Alarm", "Alarm_Signature", "Alarm_Action", "Alarm_Msg", "Alarm_Id"})
        empty = withProperty(empty, name, {{"properties", QVariantMap{{"meta", "u"}}}});
    QTest::newRow("no values") << empty
                               << QVariantMap{{"code", "0x0"}, {"level", "UnknownImportance"}, {"confirmable", "false"},
                                              {"msg", "Internal Mapping Error - unable to read message!"},
                                              {"alarm_id", "0"}};
    // Numbers may arrive as text and the text as a number: "255" is read as decimal and gives
    // 0xff, "16" gives 10, and 42 becomes a string.
    QTest::newRow("texts") << properties({{"Alarm", "3"}, {"Alarm_Signature", "255"}, {"Alarm_Action", "1"},
                                          {"Alarm_Msg", 42}, {"Alarm_Id", "16"}})
                           << QVariantMap{{"code", "0xff"}, {"level", "Error"}, {"confirmable", "true"},
                                          {"msg", "42"}, {"alarm_id", "10"}};
}

void TestAlarmMapper::fields()
{
    QFETCH(QVariantMap, data);
    QFETCH(QVariantMap, expected);
    AlarmMapper mapper;
    // The first read of a fresh mapper is just remembered and comes back unchanged; the second,
    // equal read yields the message.
    QCOMPARE(mapper.mapValue(data), data);
    const QVariantMap message = messageOf(mapper.mapValue(data));
    QCOMPARE(message.keys(), QStringList{"value"});
    QCOMPARE(compact(message.value("value").toMap()), compact(expected));
}

void TestAlarmMapper::debounceOfTwoEqualReads()
{
    AlarmMapper mapper;
    const QVariantMap error = alarmProperties(3);
    const QVariantMap warning = alarmProperties(4);

    struct Step
    {
        QVariantMap input;
        QString level; // empty: the read writes nothing
    };
    // A repeated alarm is written again at each read from the second on. A change starts over: the
    // single error in sixth place also silences the warning after it, since that warning differs
    // from the read before it, and the eighth read is the first to match again.
    const QList<Step> run{{error, {}},       {error, "Error"},   {error, "Error"}, {warning, {}},
                          {warning, "Warning"}, {error, {}},     {warning, {}},    {warning, "Warning"}};
    for (int i = 0; i < run.size(); ++i) {
        const QVariantMap result = mapper.mapValue(run[i].input);
        if (run[i].level.isEmpty()) {
            QVERIFY2(result == run[i].input, qPrintable(QString("read %1").arg(i)));
        } else {
            QCOMPARE(messageOf(result).value("value").toMap().value("level").toString(), run[i].level);
            // The properties themselves stay as they were.
            QCOMPARE(MappingHelper::subTree(result, "deviceData.children.properties"),
                     MappingHelper::subTree(run[i].input, "deviceData.children.properties"));
        }
    }

    // A read without alarm leaves the remembered alarm alone.
    const QVariantMap noAlarm = properties({{"Alarm", 3}});
    // Alarm alone is not a complete alarm, so the map passes through. The last complete read was a
    // warning, so the warning below counts as the second in a row and is written at once; that
    // would fail if the incomplete read had cleared the memory.
    QCOMPARE(mapper.mapValue(noAlarm), noAlarm);
    QVERIFY(!messageOf(mapper.mapValue(warning)).isEmpty());
}

void TestAlarmMapper::incompleteAlarm_data()
{
    QTest::addColumn<QVariantMap>("data");
    QVariantMap values{{"Alarm", 3}, {"Alarm_Signature", 1}, {"Alarm_Action", 1}, {"Alarm_Msg", "m"}, {"Alarm_Id", 2}};
    for (const QString &name : values.keys()) {
        QVariantMap four = values;
        four.remove(name);
        QTest::addRow("without %s", qPrintable(name)) << properties(four);
    }
    // The property names are matched in their exact case, so a set with "alarm" in place of
    // "Alarm" counts as incomplete.
    QVariantMap lower = values;
    lower.insert("alarm", lower.take("Alarm"));
    QTest::newRow("alarm in lower case") << properties(lower);
    QTest::newRow("no properties") << json(R"({"deviceData": {"children": {}}})");
}

void TestAlarmMapper::incompleteAlarm()
{
    QFETCH(QVariantMap, data);
    AlarmMapper mapper;
    // Three rounds go beyond the two equal reads that would produce a message, so it is the
    // incomplete set and not the debounce that leaves the data unchanged.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(mapper.mapMeta(data), data);
        QCOMPARE(mapper.mapValue(data), data);
    }
}

void TestAlarmMapper::metaOfTheMessage()
{
    AlarmMapper mapper;
    QVariantMap data = alarmProperties(3);
    // The stale node shows that mapMeta replaces the messages node instead of merging into it:
    // neither the old type nor "extra" survives.
    data = MappingHelper::insertTree(data, "deviceData.children.messages", {{"type", "Stale"}, {"extra", 1}});
    const QVariantMap result = mapper.mapMeta(data);
    QCOMPARE(compact(messageOf(result)),
             compact(json(R"({"type": "MessageDeviceData", "properties": {"headers":
                 ["code", "level", "msg", "confirmable", "alarm_id", "id", "tAdd", "tConf", "tRem"]}})")));
    QCOMPARE(MappingHelper::subTree(result, "deviceData").value("type").toString(), "GroupDeviceData");
    // The children map is a container, not a node; a "type" in it would look like a child of that
    // name.
    QVERIFY(!MappingHelper::subTree(result, "deviceData.children").contains("type"));
}

void TestAlarmMapper::acknowledgeTransaction_data()
{
    QTest::addColumn<QVariantMap>("transaction");
    QTest::addColumn<QVariantMap>("expected"); // empty: nothing added

    // The requested value true is not passed on: acknowledging is a write of 0 to Alarm_Action,
    // with id and state copied from the message.
    QTest::newRow("pending") << QVariantMap{{"id", 17}, {"state", "Pending"}, {"value", true}}
                             << QVariantMap{{"id", 17}, {"state", "Pending"}, {"value", 0}};
    // A missing id is carried as an explicit null instead of being left out.
    QTest::newRow("pending without id") << QVariantMap{{"state", "Pending"}}
                                        << QVariantMap{{"id", QVariant::fromValue(nullptr)},
                                                       {"state", "Pending"}, {"value", 0}};
    QTest::newRow("success") << QVariantMap{{"id", 17}, {"state", "Success"}} << QVariantMap{};
    QTest::newRow("pending in lower case") << QVariantMap{{"id", 17}, {"state", "pending"}} << QVariantMap{};
    QTest::newRow("none") << QVariantMap{} << QVariantMap{};
}

void TestAlarmMapper::acknowledgeTransaction()
{
    QFETCH(QVariantMap, transaction);
    QFETCH(QVariantMap, expected);

    AlarmMapper mapper;
    // Independent of the alarm properties.
    QVariantMap data = json(R"({"deviceData": {"children": {"messages": {}}}})");
    if (!transaction.isEmpty())
        data = MappingHelper::insertTree(data, "deviceData.children.messages.transaction", transaction);
    const QVariantMap result = mapper.mapTransaction(data);
    if (expected.isEmpty()) {
        QCOMPARE(result, data);
        return;
    }
    const QVariantMap acknowledge =
        MappingHelper::subTree(result, "deviceData.children.properties.children.Alarm_Action.transaction");
    QCOMPARE(compact(acknowledge), compact(expected));
    // compact() prints 0 for an integer and a double alike, so the type needs a check of its own.
    QCOMPARE(acknowledge.value("value").typeId(), QMetaType::Int);
    QCOMPARE(MappingHelper::subTree(result, "deviceData.children.messages.transaction"), transaction);
}

void TestAlarmMapper::acknowledgeOutcome_data()
{
    QTest::addColumn<QVariantMap>("data");
    QTest::addColumn<QVariantMap>("expected"); // empty: data unchanged

    const char *withMessage = R"({"deviceData": {"children": {
        "messages": {"transaction": {"id": 17, "state": "Pending"}},
        "properties": {"children": {"Alarm_Action": {"transaction": {"id": 17, "state": "%1", "value": 0}}}}}}})";
    // The three states are copied alike, so this direction does not wait for a final one. The
    // message keeps its id, and the written value 0 stays behind on Alarm_Action.
    for (const char *state : {"Success", "Failed", "Pending"})
        QTest::newRow(state) << json(QByteArray(withMessage).replace("%1", state).constData())
                             << QVariantMap{{"id", 17}, {"state", state}};
    // Without a messages node one is created that holds the state alone; the id 3 is not taken
    // over.
    QTest::newRow("creates the message transaction")
        << json(R"({"deviceData": {"children": {"properties": {"children": {
                "Alarm_Action": {"transaction": {"id": 3, "state": "Failed"}}}}}}})")
        << QVariantMap{{"state", "Failed"}};
    // An acknowledge without a state still touches the message and gives it an empty state.
    QTest::newRow("state missing")
        << json(R"({"deviceData": {"children": {"properties": {"children": {
                "Alarm_Action": {"transaction": {"id": 3}}}}}}})")
        << QVariantMap{{"state", ""}};
    QTest::newRow("no acknowledge")
        << json(R"({"deviceData": {"children": {"messages": {"transaction": {"id": 17, "state": "Pending"}}}}})")
        << QVariantMap{};
}

void TestAlarmMapper::acknowledgeOutcome()
{
    QFETCH(QVariantMap, data);
    QFETCH(QVariantMap, expected);
    AlarmMapper mapper;
    const QVariantMap result = mapper.mapTransactionState(data);
    if (expected.isEmpty()) {
        QCOMPARE(result, data);
        return;
    }
    QCOMPARE(compact(MappingHelper::subTree(result, "deviceData.children.messages.transaction")), compact(expected));
}

// Even a successful message transaction adds nothing in the read-back step.
void TestAlarmMapper::readBackPassesThrough()
{
    AlarmMapper mapper;
    const QVariantMap data = json(R"({"deviceData": {"children": {
        "messages": {"transaction": {"id": 1, "state": "Success"}}}}})");
    QCOMPARE(mapper.mapTransactionRead(data), data);
}

// Takes one mapper and one running Device through alarm reads, the acknowledgement and its
// outcome. The order matters, as the later steps work on the transaction that the earlier ones
// stored in the device.
void TestAlarmMapper::readsThroughDebounceIntoARunningDevice()
{
    using TestSupport::awaitAnswer;
    using TestSupport::awaitDone;

    SystemHelper::initConfigurationBasePath();
    Device device(QUuid::createUuid(), QVariantMap());
    TestSupport::DeviceStart start(&device);
    device.start();
    QVERIFY(start.wait());

    // Only the mapped message goes to the device; the raw alarm properties
    // belong to the connector.
    const auto messagesOnly = [](const QVariantMap &data) {
        return MappingHelper::insertTree(QVariantMap(), "deviceData.children.messages", messageOf(data));
    };
    // Takes the setter as a member pointer, so that meta, value and transaction writes share one
    // path that waits for the device to finish.
    const auto write = [&](void (Device::*operation)(const QVariantMap &, QObject *, AbstractDevice::Done),
                           const QVariantMap &tree) {
        return awaitDone([&](QObject *context, auto done) { (device.*operation)(tree, context, done); });
    };
    const auto transactionTree = [&] {
        return awaitAnswer<QVariantMap>([&](QObject *context, auto cb) { device.transactionTree(context, cb); });
    };

    AlarmMapper mapper;
    QVERIFY(write(&Device::setMetaTree, messagesOnly(mapper.mapMeta(alarmProperties(3)))));

    // Reads as the connector takes them; a message reaches the device only
    // once two reads in a row agree.
    const QList<QPair<int, QString>> run{{3, {}}, {4, {}}, {4, "Warning"}, {3, {}}, {3, "Error"}, {3, "Error"}};
    // Collects the levels that reached the device. The levels 3, 4, 4, 3, 3, 3 give a warning at
    // the third read and an error at the fifth and sixth; the first read and both changes stay
    // silent.
    QStringList written;
    for (const auto &[level, expected] : run) {
        // The text carries the level, so the check on the device's current message tells a fresh
        // message from one left by an earlier write.
        const QVariantMap mapped = mapper.mapValue(alarmProperties(level, 4660, 1, QString("Alarm %1").arg(level)));
        const QVariantMap message = messageOf(mapped);
        QCOMPARE(message.isEmpty(), expected.isEmpty());
        if (message.isEmpty())
            continue;
        QCOMPARE(message.value("value").toMap().value("level").toString(), expected);
        QVERIFY(write(&Device::setValueTree, messagesOnly(mapped)));
        const QByteArray current = compact(awaitAnswer<QVariantMap>(
            [&](QObject *context, auto cb) { device.requestCurrentMessage(context, cb); }));
        QVERIFY2(current.contains(QString("Alarm %1").arg(level).toUtf8()), current.constData());
        written.append(expected);
    }
    QCOMPARE(written, (QStringList{"Warning", "Error", "Error"}));

    // The cloud acknowledges the message: the pending transaction stored in
    // the device becomes a write of 0 to Alarm_Action ...
    QVERIFY(write(&Device::setTransactionTree, json(R"({"deviceData": {"children": {
                      "messages": {"transaction": {"id": "ack-1", "state": "Pending"}}}}})")));
    QVariantMap toDevice = mapper.mapTransaction(transactionTree());
    const QVariantMap acknowledge =
        MappingHelper::subTree(toDevice, "deviceData.children.properties.children.Alarm_Action.transaction");
    QCOMPARE(compact(acknowledge), compact(json(R"({"id": "ack-1", "state": "Pending", "value": 0})")));

    // ... whose outcome goes back onto the message's transaction in the device.
    toDevice = MappingHelper::setValue(toDevice, "deviceData.children.properties.children.Alarm_Action.transaction.state",
                                       "Success");
    const QVariantMap outcome = mapper.mapTransactionState(toDevice);
    const QVariantMap messageTransaction = MappingHelper::subTree(outcome, "deviceData.children.messages.transaction");
    QCOMPARE(messageTransaction.value("state").toString(), "Success");
    // Sends the message's transaction alone; like the raw alarm properties, the write to
    // Alarm_Action stays out of the device.
    QVERIFY(write(&Device::setTransactionTree,
                  MappingHelper::insertTree(QVariantMap(), "deviceData.children.messages.transaction",
                                            messageTransaction)));
    QCOMPARE(MappingHelper::subTree(transactionTree(), "deviceData.children.messages.transaction")
                 .value("state")
                 .toString(),
             "Success");
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include has to follow
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestAlarmMapper)
#include "tst_alarmmapper.moc"
