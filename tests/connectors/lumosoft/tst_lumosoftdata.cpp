#include "lumosoftdataframe.h"
#include "lumosoftdatanode.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

QJsonDocument json(const char *text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", text);
    return document;
}

QByteArray compact(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

} // namespace

class TestLumoSoftData : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void nodeReadsPathsIgnoringCase_data();
    void nodeReadsPathsIgnoringCase();
    void nodeBuildRules();
    void nodeSetValue();
    void isValueNode_data();
    void isValueNode();
    void frameTree_data();
    void frameTree();
    void defaultFrame();
};

void TestLumoSoftData::nodeReadsPathsIgnoringCase_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("key in other case") << QStringLiteral("dATAfORMAT") << QVariant(QStringLiteral("Software"));
    QTest::newRow("nested") << QStringLiteral("Info/SN/Value") << QVariant(QStringLiteral("SN-1"));
    QTest::newRow("plain value ends the walk") << QStringLiteral("plain/sn/value") << QVariant(QStringLiteral("SN-2"));
    QTest::newRow("missing first key") << QStringLiteral("nothing/sn") << QVariant();
    QTest::newRow("empty path") << QString() << QVariant();
    QTest::newRow("missing inner key") << QStringLiteral("info/ref") << QVariant();
    QTest::newRow("number") << QStringLiteral("count") << QVariant(7.0);
}

void TestLumoSoftData::nodeReadsPathsIgnoringCase()
{
    QFETCH(QString, path);
    QFETCH(QVariant, expected);
    const LumoSoftDataNode node(
        json(R"({"DataFormat":"Software","Info":{"Sn":{"VALUE":"SN-1"}},"Plain":{"sn":"SN-2"},"count":7})")
            .object()
            .toVariantMap());
    QCOMPARE(node.value(path), expected);
}

void TestLumoSoftData::nodeBuildRules()
{
    QTest::ignoreMessage(QtWarningMsg, "Path separator'/' found in key 'a/b'. This key will be skipped.");
    const LumoSoftDataNode node(
        json(R"({"Value":1,"value":2,"a/b":3,"Sibling":4,"List":[{"KeepCase":1}]})").object().toVariantMap());
    // "value" comes after "Value" in key order and wins.
    QCOMPARE(node.value(QStringLiteral("VALUE")).toInt(), 2);
    QVERIFY(!node.entries().contains(QStringLiteral("a/b")));
    QCOMPARE(node.value(QStringLiteral("sibling")).toInt(), 4);
    // Lists are not descended into: their objects keep their keys as sent,
    // and a path cannot reach into them.
    const QVariantList list = node.value(QStringLiteral("list")).toList();
    QCOMPARE(list.size(), 1);
    QVERIFY(list.first().toMap().contains(QStringLiteral("KeepCase")));
    QCOMPARE(node.value(QStringLiteral("list/keepcase")), node.value(QStringLiteral("list")));
    // Objects are held as nodes, which cast back; other values cast to empty nodes.
    const LumoSoftDataNode withChild(json(R"({"c":{"x":1}})").object().toVariantMap());
    QVERIFY(LumoSoftDataNode::holdsNode(withChild.entries().value(QStringLiteral("c"))));
    QCOMPARE(qvariant_cast<LumoSoftDataNode>(withChild.entries().value(QStringLiteral("c"))).value(QStringLiteral("X")),
             QVariant(1.0));
    QVERIFY(qvariant_cast<LumoSoftDataNode>(QVariant(5)).entries().isEmpty());
    QCOMPARE(compact(withChild.toVariantMap()), QByteArray(R"({"c":{"x":1}})"));
}

void TestLumoSoftData::nodeSetValue()
{
    LumoSoftDataNode node(json(R"({"info":"plain","keep":{"a":1}})").object().toVariantMap());
    node.setValue(QStringLiteral("Info/SN"), QStringLiteral("S1"));
    node.setValue(QStringLiteral("KEEP/B"), 2);
    node.setValue(QStringLiteral("new/deep/Path"), true);
    node.setValue(QStringLiteral("Top"), QStringLiteral("t"));
    QCOMPARE(compact(node.toVariantMap()),
             QByteArray(R"({"info":{"sn":"S1"},"keep":{"a":1,"b":2},"new":{"deep":{"path":true}},"top":"t"})"));
    QCOMPARE(node.value(QStringLiteral("iNfO/sN")).toString(), QStringLiteral("S1"));
}

void TestLumoSoftData::isValueNode_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<bool>("valueNode");
    QTest::newRow("value and properties") << QByteArray(R"({"Value":1,"Properties":{}})") << true;
    QTest::newRow("value alone") << QByteArray(R"({"value":1})") << false;
    QTest::newRow("a third key") << QByteArray(R"({"value":1,"properties":{},"x":0})") << false;
    QTest::newRow("empty") << QByteArray("{}") << false;
}

void TestLumoSoftData::isValueNode()
{
    QFETCH(QByteArray, object);
    QFETCH(bool, valueNode);
    QCOMPARE(LumoSoftDataNode(json(object.constData()).object().toVariantMap()).isValueNode(), valueNode);
}

void TestLumoSoftData::frameTree_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("tree");
    QTest::addColumn<QString>("serial");

    QTest::newRow("Software mapped")
        << QByteArray(R"({"DataFormat":"Software","DataVersion":"1.0",
             "DeviceInformation":{"SerialNumber":"SW-1","ProductName":"Lumo","ReferenceNumber":"5710100010",
                                  "GivenName":"Front desk","ScannedImagesCount":12},
             "DeviceStatistic":{"UpTimeHours":5,"FirmwareVersion":"2.1"},
             "DeviceWarningsAndErrors":[{"Code":"-10001","Text":"Cover"}]})")
        << QByteArray(R"({"dashboard":{"statistic":{"totalimagecount":12,"uptimehours":5}},"dataformat":"Software",)"
                      R"("dataversion":"1.0","deviceinformation":{"givenname":"Front desk","productname":"Lumo",)"
                      R"("referencenumber":"5710100010","scannedimagescount":12,"serialnumber":"SW-1"},)"
                      R"("devicestatistic":{"firmwareversion":"2.1","uptimehours":5},)"
                      R"("devicewarningsanderrors":[{"Code":"-10001","Text":"Cover"}],)"
                      R"("info":{"description":"Front desk","name":"Lumo","ref":"5710100010","sn":"SW-1",)"
                      R"("version":"2.1"},"messages":[{"Code":"-10001","Text":"Cover"}]})")
        << QStringLiteral("SW-1");
    QTest::newRow("version as number is not mapped")
        << QByteArray(R"({"DataFormat":"Software","DataVersion":1.0,"DeviceInformation":{"SerialNumber":"SW-1"}})")
        << QByteArray(R"({"dataformat":"Software","dataversion":1,"deviceinformation":{"serialnumber":"SW-1"}})")
        << QString();
    QTest::newRow("LumoScan value node copied, existing info kept")
        << QByteArray(R"({"DataFormat":"LumoScan","DataVersion":"1.0","Info":{"Keep":1},
             "DeviceData":{"Device":{"SerNo":{"Value":"LS-1","Properties":{"Unit":"x"}}}}})")
        << QByteArray(R"({"dataformat":"LumoScan","dataversion":"1.0","devicedata":{"device":{"serno":)"
                      R"({"properties":{"unit":"x"},"value":"LS-1"}}},"info":{"keep":1,"sn":{"properties":)"
                      R"({"unit":"x"},"value":"LS-1"}}})")
        << QStringLiteral("LS-1");
    QTest::newRow("unknown format left alone")
        << QByteArray(R"({"DataFormat":"Other","DataVersion":"1.0","DeviceInformation":{"SerialNumber":"X"}})")
        << QByteArray(R"({"dataformat":"Other","dataversion":"1.0","deviceinformation":{"serialnumber":"X"}})")
        << QString();
    QTest::newRow("LumoDevice version text in RefNo")
        << QByteArray(R"({"DataFormat":"LumoDevice","DeviceData":{"Device":{
             "RefNo":{"Value":"1.010.245 Aug 4 2021 15:41:19"},"SerNo":{"Value":"4410500010 SN B123456789"}}}})")
        << QByteArray(R"({"dataformat":"LumoDevice","devicedata":{"device":{"refno":{"value":"4410500010"},)"
                      R"("serno":{"value":"B123456789"}}}})")
        << QString();
    QTest::newRow("LumoDevice other RefNo untouched")
        << QByteArray(R"({"DataFormat":"LumoDevice","DeviceData":{"Device":{
             "RefNo":{"Value":"1.0"},"SerNo":{"Value":"4410500010 SN B123456789"}}}})")
        << QByteArray(R"({"dataformat":"LumoDevice","devicedata":{"device":{"refno":{"value":"1.0"},)"
                      R"("serno":{"value":"4410500010 SN B123456789"}}}})")
        << QString();
    QTest::newRow("LumoDevice joined identity split")
        << QByteArray(R"({"DataFormat":"LumoDevice","DeviceData":{"Device":{
             "RefNo":{"Value":"4410500010B123456789"},"SerNo":{"Value":"4410500010B123456789"}}}})")
        << QByteArray(R"({"dataformat":"LumoDevice","devicedata":{"device":{"refno":{"value":"4410500010"},)"
                      R"("serno":{"value":"B123456789"}}}})")
        << QString();
    QTest::newRow("LumoDevice different texts untouched")
        << QByteArray(R"({"DataFormat":"LumoDevice","DeviceData":{"Device":{
             "RefNo":{"Value":"4410500010"},"SerNo":{"Value":"4410500010B123456789"}}}})")
        << QByteArray(R"({"dataformat":"LumoDevice","devicedata":{"device":{"refno":{"value":"4410500010"},)"
                      R"("serno":{"value":"4410500010B123456789"}}}})")
        << QString();
    QTest::newRow("LumoDevice of another family untouched")
        << QByteArray(R"({"DataFormat":"LumoDevice","DeviceData":{"Device":{
             "RefNo":{"Value":"5710100010B123456789"},"SerNo":{"Value":"5710100010B123456789"}}}})")
        << QByteArray(R"({"dataformat":"LumoDevice","devicedata":{"device":{"refno":{"value":)"
                      R"("5710100010B123456789"},"serno":{"value":"5710100010B123456789"}}}})")
        << QString();
    QTest::newRow("lumodevice in lower case gets no repair")
        << QByteArray(R"({"DataFormat":"lumodevice","DeviceData":{"Device":{
             "RefNo":{"Value":"4410500010B123456789"},"SerNo":{"Value":"4410500010B123456789"}}}})")
        << QByteArray(R"({"dataformat":"lumodevice","devicedata":{"device":{"refno":{"value":)"
                      R"("4410500010B123456789"},"serno":{"value":"4410500010B123456789"}}}})")
        << QString();
    QTest::newRow("array document") << QByteArray("[1,2]") << QByteArray("{}") << QString();
}

void TestLumoSoftData::frameTree()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, tree);
    QFETCH(QString, serial);
    const LumoSoftDataFrame frame(QStringLiteral("conn"), json(input.constData()));
    QCOMPARE(compact(frame.toVariantMap()), tree);
    QCOMPARE(frame.serial(), serial);
    QCOMPARE(frame.connectionName(), QStringLiteral("conn"));
    // A frame travels through QVariant unchanged.
    const QVariant held = QVariant::fromValue(frame);
    QCOMPARE(compact(held.value<LumoSoftDataFrame>().toVariantMap()), tree);
}

void TestLumoSoftData::defaultFrame()
{
    const LumoSoftDataFrame frame;
    QVERIFY(frame.connectionName().isEmpty());
    QVERIFY(frame.toVariantMap().isEmpty());
    QVERIFY(frame.dataFormat().isEmpty());
    QVERIFY(frame.serial().isEmpty());
}

QTEST_GUILESS_MAIN(TestLumoSoftData)
#include "tst_lumosoftdata.moc"
