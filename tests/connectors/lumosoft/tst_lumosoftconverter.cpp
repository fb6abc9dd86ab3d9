/*
 * Runs LumoSoft data trees through the meta and value converters and compares the resulting maps
 * with exact JSON text, then checks how the selectors turn messages into rows and how much they
 * log while doing so. In the table-driven conversion test a row names a converter, converterFor()
 * builds it, node() parses the input and compact() makes the result comparable. The logging tests
 * depend on shared state: the windows of the log limit, which a LogBurstClock must move on before
 * messages are sent, and the global warning list and conversion counter, which must be cleared
 * before anything is counted.
 */
#include "lumosoftdevicedataconverter.h"
#include "lumosoftdevicedataselector.h"

#include "framewriter.h"
#include "logburstclock.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// Text that counts how often it is turned into a string: what a log line
// built of its message costs.
struct CountedText
{
    // One counter for the whole program, raised by the QString converter that
    // messagesWithoutCodeGiveOneLinePerFrame() registers. It keeps its value between uses, so a
    // test has to set it to zero before it counts.
    static inline int conversions = 0;
};

// Warnings of the converters, as the log gets them.
QStringList g_warnings;
// The handler that was active before captureWarnings() was installed. It receives the messages
// that are not captured, and the test's scope guard puts it back.
QtMessageHandler g_previous = nullptr;

// Takes warnings of one category out of the log stream and passes everything else on, so that Qt
// Test still sees other output. A captured warning does not reach the previous handler, so
// QTest::ignoreMessage() cannot match it while this handler is installed.
void captureWarnings(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Wrapping the category in a QByteArray compares its text, not its address. A null category
    // becomes an empty array and simply does not match.
    if (type == QtWarningMsg && QByteArray(context.category) == "zvxcon.LumoSoft")
        g_warnings << text;
    else if (g_previous)
        g_previous(type, context, text);
}

// QJsonObject writes its keys in sorted order and the compact format has no white space, so equal
// maps give equal bytes. Expected strings must therefore list their keys sorted, and the JSON type
// counts: a code of 0 and a code of "0" are different results.
QByteArray compact(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// Text that does not parse gives an empty object, not an error. A typing mistake in a test's JSON
// thus shows up as a converted empty tree, so look at the input first when a row unexpectedly
// yields only defaults.
LumoSoftDataNode node(const QByteArray &json)
{
    return LumoSoftDataNode(QJsonDocument::fromJson(json).object().toVariantMap());
}

// Builds a fresh converter for each call, owned by the caller. The name must be one of the keys
// below: for any other, value() returns an empty std::function, and calling that throws
// std::bad_function_call.
std::unique_ptr<LumoSoftDeviceDataConverter> converterFor(const QString &name)
{
    using C = LumoSoftDeviceDataConverter;
    // Built once, on the first call, and shared by later ones. It holds factories, not converters,
    // so no converter state passes from one test row to the next.
    static const QMap<QString, std::function<std::unique_ptr<C>()>> factories{
        {QStringLiteral("Software meta"), C::create<LumoSoftSoftwareFormatDataMetaSelector>},
        {QStringLiteral("Software value"), C::create<LumoSoftSoftwareFormatDataValueSelector>},
        {QStringLiteral("LumoScan meta"), C::create<LumoSoftLumoScanFormatDataMetaSelector>},
        {QStringLiteral("LumoScan value"), C::create<LumoSoftLumoScanFormatDataValueSelector>},
        {QStringLiteral("LumoPlateScan meta"), C::create<LumoSoftLumoPlateScanFormatDataMetaSelector>},
        {QStringLiteral("LumoPlateScan value"), C::create<LumoSoftLumoPlateScanFormatDataValueSelector>}};
    return factories.value(name)();
}

// A fragment without outer braces or a trailing comma, to be spliced between sorted neighbours of
// an expected "children" object. The meta side describes the columns of the message table and does
// not depend on the messages in the input.
const QByteArray kMetaMessages =
    R"("messages":{"properties":{"headers":["code","level","msg","confirmable","id","tAdd","tConf","tRem"]},)"
    R"("type":"MessageDeviceData"})";
// The two rows expected from the LumoScan value converter when the input has no "messages" entry.
// Like the meta fragment, it needs its comma and braces from the text around it.
const QByteArray kDefaultMessages =
    R"("messages":{"value":[{"code":"0x0","confirmable":false,"level":"Info","msg":""},)"
    "{\"code\":\"ZVX\",\"confirmable\":false,\"level\":\"Info\",\"msg\":\"Everything\'s okay\"}]}";

} // namespace

// Qt Test finds the private slots through the meta-object. A slot whose name ends in _data fills
// the table for the slot without that ending, which then runs once per row.
class TestLumoSoftConverter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Most inputs are used for two rows, one for the meta converter and one for the value
    // converter, so a change of an input usually means changing both expected texts.
    void convert_data();
    void convert();
    void messageLevelName_data();
    void messageLevelName();
    void softwareMessageWithoutCodeWarns();
    void messagesWithoutCodeGiveOneLinePerFrame();
    void longMessageListConvertsItsNewestOnly_data();
    void longMessageListConvertsItsNewestOnly();
};

void TestLumoSoftConverter::convert_data()
{
    QTest::addColumn<QString>("converter");
    QTest::addColumn<QByteArray>("tree");
    QTest::addColumn<QByteArray>("expected");

    // A mapped Software frame: sections, properties, messages.
    const QByteArray software =
        R"({"DataFormat":"Software","DataVersion":"1.0","info":{"sn":"SW-1","name":"Lumo"},)"
        R"("dashboard":{"statistic":{"totalimagecount":12}},"DeviceStatistic":{"UpTimeHours":5,"Sub":{"x":1}},)"
        R"("messages":[{"Code":"-10001","Text":"Cover open"},{"Code":0,"Text":"Ready"},{"Code":"-13000"}]})";
    // Leaves under "info" and "dashboard" become ValueDeviceData, while DeviceStatistic, which is
    // not a section of its own, moves below "properties" with lower-case keys and
    // PropertyDeviceData leaves. DataFormat and DataVersion do not appear in the result. The +
    // operators bind tighter than <<, so the text is complete before it enters the row.
    QTest::newRow("Software meta") << QStringLiteral("Software meta") << software
                                   << QByteArray(R"({"deviceData":{"children":{"dashboard":{"children":{"statistic":)"
                                                 R"({"children":{"totalimagecount":{"type":"ValueDeviceData"}},)"
                                                 R"("type":"GroupDeviceData"}},"type":"GroupDeviceData"},"info":)"
                                                 R"({"children":{"name":{"type":"ValueDeviceData"},"sn":{"type":)"
                                                 R"("ValueDeviceData"}},"type":"GroupDeviceData"},)" + kMetaMessages
                                                 + R"(,"properties":{"children":{"devicestatistic":{"children":{"sub":)"
                                                   R"({"children":{"x":{"type":"PropertyDeviceData"}},"type":)"
                                                   R"("GroupDeviceData"},"uptimehours":{"type":"PropertyDeviceData"}},)"
                                                   R"("type":"GroupDeviceData"}},"type":"GroupDeviceData"}},"type":)"
                                                   R"("DeviceData"}})");
    // The level follows from the code: "-10001" gives Warning, 0 gives Info and "-13000" gives
    // Error. The code keeps its JSON type, so the strings stay quoted and 0 stays a number. The
    // last message has no Text and gets an empty msg.
    QTest::newRow("Software value") << QStringLiteral("Software value") << software
                                    << QByteArray(R"({"deviceData":{"children":{"dashboard":{"children":{"statistic":)"
                                                  R"({"children":{"totalimagecount":{"value":12}}}}},"info":)"
                                                  R"({"children":{"name":{"value":"Lumo"},"sn":{"value":"SW-1"}}},)"
                                                  R"("messages":{"value":[{"code":"-10001","confirmable":false,)"
                                                  R"("level":"Warning","msg":"Cover open"},{"code":0,"confirmable":)"
                                                  R"(false,"level":"Info","msg":"Ready"},{"code":"-13000",)"
                                                  R"("confirmable":false,"level":"Error","msg":""}]},"properties":)"
                                                  R"({"children":{"devicestatistic":{"children":{"sub":{"children":)"
                                                  R"({"x":{"value":1}}},"uptimehours":{"value":5}}}}}}}})");
    // LumoScan: value nodes carry their properties into the meta tree.
    const QByteArray lumoScan =
        R"({"DataFormat":"LumoScan","ContainsMeta":true,)"
        R"("info":{"sn":{"Value":"LS-1","Properties":{"Unit":"none","Type":"x"}},"version":{"value":"3","properties":"no node"}},)"
        R"("maintenance":{"transportbelt":{"due":{"value":100,"properties":{}}}},)"
        R"("DeviceData":{"Statistic":{"TotalImageCount":{"value":7,"properties":{"unit":"images"}},"plain":2,"messages":[1]}},)"
        R"("messages":[{"Signature":"E1","Severity":"warn","Text":"Belt"},{"Signature":2,"Severity":"WARN","Module":"M","Text":"T"},)"
        R"({"Severity":"notice"},{"Severity":"info","Text":"i"},{"Severity":"err"}]})";
    // Covers the odd shapes of a node. "Value" and "Properties" are accepted in either spelling,
    // the sender's Type "x" is replaced by ParameterValue, and "properties" that is a plain string
    // leaves just that type. Below "properties" no type is added, so the bare number "plain" has
    // an empty property map. A nested "messages" array is not a message list there but a group
    // without children.
    QTest::newRow("LumoScan meta") << QStringLiteral("LumoScan meta") << lumoScan
                                   << QByteArray(R"({"deviceData":{"children":{"info":{"children":{"sn":{"properties":)"
                                                 R"({"type":"ParameterValue","unit":"none"},"type":"ValueDeviceData"},)"
                                                 R"("version":{"properties":{"type":"ParameterValue"},"type":)"
                                                 R"("ValueDeviceData"}},"type":"GroupDeviceData"},"maintenance":)"
                                                 R"({"children":{"transportbelt":{"children":{"due":{"properties":)"
                                                 R"({"type":"ParameterValue"},"type":"ValueDeviceData"}},"type":)"
                                                 R"("GroupDeviceData"}},"type":"GroupDeviceData"},)" + kMetaMessages
                                                 + R"(,"properties":{"children":{"devicedata":{"children":{"statistic":)"
                                                   R"({"children":{"messages":{"children":{},"type":"GroupDeviceData"},)"
                                                   R"("plain":{"properties":{},"type":"PropertyDeviceData"},)"
                                                   R"("totalimagecount":{"properties":{"unit":"images"},"type":)"
                                                   R"("PropertyDeviceData"}},"type":"GroupDeviceData"}},"type":)"
                                                   R"("GroupDeviceData"}},"type":"GroupDeviceData"}},"type":"DeviceData"}})");
    // Here the level comes from Severity, and case matters: "warn" gives Warning while "WARN"
    // gives Error. A Module is put before the text, so M and T become "M - T". A message without a
    // Signature keeps its row, with a null code.
    QTest::newRow("LumoScan value") << QStringLiteral("LumoScan value") << lumoScan
                                    << QByteArray(R"({"deviceData":{"children":{"info":{"children":{"sn":{"value":"LS-1"},)"
                                                  R"("version":{"value":"3"}}},"maintenance":{"children":{"transportbelt":)"
                                                  R"({"children":{"due":{"value":100}}}}},"messages":{"value":[{"code":)"
                                                  R"("E1","confirmable":false,"level":"Warning","msg":"Belt"},{"code":2,)"
                                                  R"("confirmable":false,"level":"Error","msg":"M - T"},{"code":null,)"
                                                  R"("confirmable":false,"level":"Notice","msg":""},{"code":null,)"
                                                  R"("confirmable":false,"level":"Info","msg":"i"},{"code":null,)"
                                                  R"("confirmable":false,"level":"Error","msg":""}]},"properties":)"
                                                  R"({"children":{"devicedata":{"children":{"statistic":{"children":)"
                                                  R"({"messages":{"children":{}},"plain":{"value":2},"totalimagecount":)"
                                                  R"({"value":7}}}}}}}}}})");
    // No section, no messages: only "properties" and the default rows.
    const QByteArray bare = R"({"DataFormat":"LumoScan","DataVersion":"1.0","settings":"plain text"})";
    // "settings" is a known section even though its content is text, so it appears with empty
    // children and its text is dropped.
    QTest::newRow("no sections, value") << QStringLiteral("LumoScan value") << bare
                                        << QByteArray(R"({"deviceData":{"children":{)" + kDefaultMessages
                                                      + R"(,"properties":{"children":{}},"settings":{"children":{}}}}})");
    // The input says LumoScan but goes through a Software converter: the converter's name decides
    // which one runs, not the DataFormat entry in the tree.
    QTest::newRow("no sections, meta") << QStringLiteral("Software meta") << bare
                                       << QByteArray(R"({"deviceData":{"children":{)" + kMetaMessages
                                                     + R"(,"properties":{"children":{},"type":"GroupDeviceData"},)"
                                                       R"("settings":{"children":{},"type":"GroupDeviceData"}},"type":)"
                                                       R"("DeviceData"}})");
    // A plate's sub-tree; plates have no messages.
    const QByteArray plate = R"({"HIBC":{"value":"+A99912341/$+SN1Y","properties":{"kind":"code"}},"info":{"uses":3}})";
    // HIBC is a value node at the top level and not a section, so it lands below "properties" as
    // "hibc". "messages" is an empty object here, not the two default rows that the LumoScan
    // converter gives.
    QTest::newRow("LumoPlateScan value") << QStringLiteral("LumoPlateScan value") << plate
                                         << QByteArray(R"({"deviceData":{"children":{"info":{"children":{"uses":)"
                                                       R"({"value":3}}},"messages":{},"properties":{"children":{"hibc":)"
                                                       R"({"value":"+A99912341/$+SN1Y"}}}}}})");
    // The meta tree still describes the message table, although the value tree has no rows for it.
    // "uses" is a bare number without properties and gets the ParameterValue type all the same,
    // because it stands in the "info" section.
    QTest::newRow("LumoPlateScan meta") << QStringLiteral("LumoPlateScan meta") << plate
                                        << QByteArray(R"({"deviceData":{"children":{"info":{"children":{"uses":)"
                                                      R"({"properties":{"type":"ParameterValue"},"type":)"
                                                      R"("ValueDeviceData"}},"type":"GroupDeviceData"},)" + kMetaMessages
                                                      + R"(,"properties":{"children":{"hibc":{"properties":{"kind":)"
                                                        R"("code"},"type":"PropertyDeviceData"}},"type":)"
                                                        R"("GroupDeviceData"}},"type":"DeviceData"}})");
    // An object held as value reaches the device as a plain map.
    QTest::newRow("object as value") << QStringLiteral("LumoScan value")
                                     << QByteArray(R"({"info":{"sn":{"value":{"A":1},"properties":{}}}})")
                                     << QByteArray(R"({"deviceData":{"children":{"info":{"children":{"sn":{"value":)"
                                                   R"({"a":1}}}},)" + kDefaultMessages
                                                   + R"(,"properties":{"children":{}}}}})");
}

// Compares the whole tree at once, so an additional key, a missing one or a changed value type
// fails the row.
void TestLumoSoftConverter::convert()
{
    QFETCH(QString, converter);
    QFETCH(QByteArray, tree);
    QFETCH(QByteArray, expected);
    QCOMPARE(compact(converterFor(converter)->convert(node(tree))), expected);
}

// The codes sit on both sides of each limit: -12999 and -10000 are the ends of the Warning range,
// and their outer neighbours -13000 and -9999 are already Error. Only 0 is Info, and the positive
// code 1 is an Error.
void TestLumoSoftConverter::messageLevelName_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("level");
    QTest::newRow("0") << 0 << QStringLiteral("Info");
    QTest::newRow("-10000") << -10000 << QStringLiteral("Warning");
    QTest::newRow("-12999") << -12999 << QStringLiteral("Warning");
    QTest::newRow("-9999") << -9999 << QStringLiteral("Error");
    QTest::newRow("-13000") << -13000 << QStringLiteral("Error");
    QTest::newRow("1") << 1 << QStringLiteral("Error");
}

void TestLumoSoftConverter::messageLevelName()
{
    QFETCH(int, code);
    QFETCH(QString, level);
    // The leading :: is needed because the test slot has the same name and would otherwise hide
    // the free function.
    QCOMPARE(::messageLevelName(code), level);
}

// Calls the selectors directly, without a converter or a data node around them.
void TestLumoSoftConverter::softwareMessageWithoutCodeWarns()
{
    // Two ways to have no usable code: the first entry has the key "code", which is not taken for
    // "Code", and the second has the right key with an empty string. Both rows end up with code
    // "1", which is level Error.
    const QVariantList messages{QVariantMap{{QStringLiteral("code"), QStringLiteral("-10001")},
                                            {QStringLiteral("Text"), QStringLiteral("lower-case key")}},
                                QVariantMap{{QStringLiteral("Code"), QString()}}};
    LogBurstClock clock;
    // Must come before the selector runs. If earlier warnings had used up the current window, the
    // expected line would be dropped and the test would fail on the message that never came.
    clock.nextWindow();
    // One line for the list, with the count and the first of them.
    QTest::ignoreMessage(QtWarningMsg, R"(2 of 2 received scanner messages have an invalid message code; code 1 is used for them. The first: {"Text":"lower-case key","code":"-10001"})");
    const QVariantMap rows = LumoSoftSoftwareFormatDataValueSelector().selectMessages(messages);
    QCOMPARE(compact(rows), QByteArray(R"({"value":[{"code":"1","confirmable":false,"level":"Error","msg":)"
                                       R"("lower-case key"},{"code":"1","confirmable":false,"level":"Error","msg":""}]})"));
    // The meta side gives the same item whatever the list.
    QCOMPARE(LumoSoftSoftwareFormatDataMetaSelector().selectMessages(messages),
             LumoSoftSoftwareFormatDataMetaSelector().selectMessages({}));
}

// A frame of many messages without a code gives one line with their count,
// and a line that the limit drops is not built: its messages are not even
// turned into text.
void TestLumoSoftConverter::messagesWithoutCodeGiveOneLinePerFrame()
{
    // Lets a QVariant that holds a CountedText answer toString() through this lambda, which is how
    // a conversion gets counted. The registration holds for the rest of the process.
    QMetaType::registerConverter<CountedText, QString>([](const CountedText &) {
        ++CountedText::conversions;
        return QStringLiteral("counted");
    });
    // None of the 200 entries has a "Code", so every one of them counts as invalid and the frame
    // asks for a single warning.
    QVariantList messages;
    for (int i = 0; i < 200; ++i)
        messages << QVariantMap{{QStringLiteral("Text"), QVariant::fromValue(CountedText())}};
    LogBurstClock clock;
    // Past any window an earlier test opened.
    clock.advance(10 * Logger::WarningWindowSecs);
    // Both globals are cleared before the handler is installed, so that the counts below start
    // from this test's first frame.
    g_warnings.clear();
    CountedText::conversions = 0;
    g_previous = qInstallMessageHandler(captureWarnings);
    // A failing QCOMPARE or QVERIFY returns from the function at once. The guard restores the
    // handler on that path too, so later tests do not run with captureWarnings() still installed.
    const auto restore = qScopeGuard([] { qInstallMessageHandler(g_previous); });

    const QVariantList rows = LumoSoftSoftwareFormatDataValueSelector().selectMessages(messages)
                                  .value(QStringLiteral("value")).toList();
    // The log limit does not touch the data: all 200 messages become rows.
    QCOMPARE(rows.size(), 200);
    QCOMPARE(rows.last().toMap().value(QStringLiteral("code")).toString(), QStringLiteral("1"));
    QCOMPARE(g_warnings.size(), 1);
    QVERIFY2(g_warnings.first().startsWith(QLatin1String("200 of 200 received scanner messages")),
             qPrintable(g_warnings.first()));
    QVERIFY(g_warnings.first().contains(QLatin1String(R"({"Text":"counted"})")));
    // One conversion for 200 messages, namely the first message's text quoted in the log line. The
    // rows carry their text on without turning it into a string, so a selector that converts while
    // building rows fails here.
    QCOMPARE(CountedText::conversions, 1);

    // Frame after frame: the lines the limit lets through are built, the
    // rest cost no conversion at all.
    for (int frame = 1; frame < 3 * Logger::WarningBurst; ++frame)
        LumoSoftSoftwareFormatDataValueSelector().selectMessages(messages);
    // With the frame above, the loop brings the total to three times the burst. For a burst of 5
    // that would be 15 frames, 5 lines written and 10 dropped.
    QCOMPARE(g_warnings.size(), Logger::WarningBurst);
    // Equal to the number of lines written, so the dropped lines converted nothing. This holds
    // only while the limit is asked before the text is built.
    QCOMPARE(CountedText::conversions, Logger::WarningBurst);

    // The next window counts what it left out, and writes again.
    clock.nextWindow();
    LumoSoftSoftwareFormatDataValueSelector().selectMessages(messages);
    // Exactly one more captured warning: the count of what was left out does not arrive as a
    // second warning in this category.
    QCOMPARE(g_warnings.size(), Logger::WarningBurst + 1);
    QCOMPARE(CountedText::conversions, Logger::WarningBurst + 1);
}

// Runs the same check through the value converters of two formats. The format name gets " value"
// appended to form the key for converterFor().
void TestLumoSoftConverter::longMessageListConvertsItsNewestOnly_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("textKey");
    QTest::newRow("Software") << QStringLiteral("Software") << QStringLiteral("Text");
    QTest::newRow("LumoScan") << QStringLiteral("LumoScan") << QStringLiteral("Text");
}

// A list far longer than the device's message table keeps: only its newest
// entries become rows (the older ones would be removed at once), with one
// line that says how many were sent.
void TestLumoSoftConverter::longMessageListConvertsItsNewestOnly()
{
    QFETCH(QString, format);
    QFETCH(QString, textKey);
    constexpr int kSent = 100000;
    // Taken from the frame writer's own default, so the expected row count follows when that limit
    // changes.
    constexpr int kKept = FrameWriter::DefaultMaxTableRows;
    QVariantList messages;
    messages.reserve(kSent);
    // Each entry carries both keys because Software reads its code from "Code" and LumoScan from
    // "Signature". The running number in the text tells afterwards which entries were kept.
    for (int i = 0; i < kSent; ++i)
        messages << QVariantMap{{QStringLiteral("Code"), -1}, {QStringLiteral("Signature"), -1},
                                {textKey, QStringLiteral("m%1").arg(i)}};
    LogBurstClock clock;
    clock.advance(10 * Logger::WarningWindowSecs);
    // The text must match to the letter, and the test fails if the line does not come. It is an
    // info message, not a warning.
    QTest::ignoreMessage(QtInfoMsg, qPrintable(QStringLiteral("A message list of %1 entries: only its newest %2 are taken.")
                                                   .arg(kSent)
                                                   .arg(kKept)));
    // The tree is built from the variant map directly, so 100000 entries need not pass through
    // JSON text first.
    const LumoSoftDataNode tree(QVariantMap{{QStringLiteral("messages"), messages}});
    // Walks down to the rows of the message table. A missing key gives an empty map or list at
    // each step, so a wrong structure shows up as a row count of 0.
    const QVariantList rows = converterFor(format + QStringLiteral(" value"))
                                  ->convert(tree)
                                  .value(QStringLiteral("deviceData")).toMap()
                                  .value(QStringLiteral("children")).toMap()
                                  .value(QStringLiteral("messages")).toMap()
                                  .value(QStringLiteral("value")).toList();
    QCOMPARE(rows.size(), kKept);
    // The newest entries are those at the end of the list, and their order is kept. With a limit
    // of 1000, for example, the first row would be m99000 and the last m99999.
    QCOMPARE(rows.first().toMap().value(QStringLiteral("msg")).toString(), QStringLiteral("m%1").arg(kSent - kKept));
    QCOMPARE(rows.last().toMap().value(QStringLiteral("msg")).toString(), QStringLiteral("m%1").arg(kSent - 1));
}

// Runs the tests with a core application, without needing a display. The .moc include after it is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestLumoSoftConverter)
#include "tst_lumosoftconverter.moc"
