/*
 * Builds small device records from literal input and compares what they report back. The set of
 * update times is checked row by row: each row gives a map, the seven numbers it must parse to and
 * the nested JSON it must produce. The device read is built from JSON with surplus keys and nulls,
 * then from no data. The connection state is driven through its slot, first directly and then by
 * name. Each test builds its own objects, so none depends on another having run.
 */
#include "devicedatamodset.h"
#include "deviceread.h"
#include "devicestate.h"

#include "devicedatatestutil.h"

#include <QtTest>

using DeviceDataTest::compact;
using DeviceDataTest::json;

// DeviceDataModSet, DeviceRead and DeviceState: the plain records a device
// exchanges with the cloud side and the connection manager.
class TestDeviceRecords : public QObject
{
    Q_OBJECT

private slots:
    void modSetFromMap_data();
    void modSetFromMap();
    void modSetZero();
    void modSetRoundTripsThroughMetaType();
    void readKeepsFirstKeyAndCleansData();
    void readWithoutData();
    void stateRecordsOneEntryPerType();
};

// Qt Test runs this first, by its _data suffix, and then runs modSetFromMap once per row. A key
// missing from the map reads as -1 and its section is left out; a key that is present gets a
// section even when its number is 0.
void TestDeviceRecords::modSetFromMap_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QList<qint64>>("fields"); // settings, messages, info, properties, maintenance, dashboard, reports
    QTest::addColumn<QByteArray>("sectionMap");

    QTest::newRow("empty") << QVariantMap() << QList<qint64>{-1, -1, -1, -1, -1, -1, -1} << compact("{}");
    QTest::newRow("reports only") << QVariantMap{{"ts_reports_mod", 5}}
                                  << QList<qint64>{-1, -1, -1, -1, -1, -1, 5}
                                  << compact(R"({"deviceData":{"children":{"reports":{"config":{"updateTime":5}}}}})");
    // The text "1" must read as the number 1, and 1765699200000 is above the 32-bit maximum of
    // 2147483647, so it survives only if the value stays 64 bits wide throughout.
    QTest::newRow("all keys, text values")
        << QVariantMap{{"ts_settings_mod", "1"}, {"ts_messages_mod", 2}, {"ts_info_mod", 3},
                       {"ts_properties_mod", 4}, {"ts_maintenance_mod", 5}, {"ts_dashboard_mod", 6},
                       {"ts_reports_mod", 1765699200000LL}}
        << QList<qint64>{1, 2, 3, 4, 5, 6, 1765699200000LL}
        << compact(R"({"deviceData":{"children":{"settings":{"config":{"updateTime":1}},
                     "messages":{"config":{"updateTime":2}},"info":{"config":{"updateTime":3}},
                     "properties":{"config":{"updateTime":4}},"maintenance":{"config":{"updateTime":5}},
                     "dashboard":{"config":{"updateTime":6}},"reports":{"config":{"updateTime":1765699200000}}}}})");
    // Text that does not convert becomes 0 and not -1: the key was there, so the info section is
    // still written, with an updateTime of 0.
    QTest::newRow("not a number") << QVariantMap{{"ts_info_mod", "soon"}}
                                  << QList<qint64>{-1, -1, 0, -1, -1, -1, -1}
                                  << compact(R"({"deviceData":{"children":{"info":{"config":{"updateTime":0}}}}})");
}

void TestDeviceRecords::modSetFromMap()
{
    QFETCH(QVariantMap, map);
    QFETCH(QList<qint64>, fields);
    QFETCH(QByteArray, sectionMap);

    const DeviceDataModSet set(map);
    // The order must match the "fields" column. The outer parentheses keep the macro from
    // splitting the braced list at its commas.
    QCOMPARE((QList<qint64>{set.settings, set.messages, set.info, set.properties, set.maintenance, set.dashboard,
                            set.reports}),
             fields);
    QCOMPARE(compact(set.toSectionMap()), sectionMap);
    // The map form reads back into the same set.
    QCOMPARE(DeviceDataModSet(set.toMap()), set);
}

void TestDeviceRecords::modSetZero()
{
    // Unlike a set made from an empty map, this one holds 0 in six fields and leaves only reports
    // at -1, so six sections appear.
    const DeviceDataModSet zero = DeviceDataModSet::zero();
    QCOMPARE(zero.reports, -1);
    const QVariantMap children = zero.toSectionMap().value("deviceData").toMap().value("children").toMap();
    QCOMPARE(children.keys(), (QStringList{"dashboard", "info", "maintenance", "messages", "properties", "settings"}));
    for (const QVariant &section : children)
        QCOMPARE(section.toMap().value("config").toMap().value("updateTime").toLongLong(), 0);
    // toLongLong() would also turn a missing value into 0, so the type check shows that settings
    // really stores a 64-bit integer.
    const QVariant updateTime = children.value("settings").toMap().value("config").toMap().value("updateTime");
    QCOMPARE(updateTime.typeId(), QMetaType::LongLong);
}

void TestDeviceRecords::modSetRoundTripsThroughMetaType()
{
    QVERIFY(QMetaType::fromName("DeviceDataModSet").isValid());
    QVERIFY(QMetaType::fromName("DeviceRead").isValid());
    DeviceDataModSet set({{"ts_settings_mod", 7}});
    const QVariant carried = QVariant::fromValue(set);
    QCOMPARE(carried.value<DeviceDataModSet>(), set);
}

void TestDeviceRecords::readKeepsFirstKeyAndCleansData()
{
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC);
    // Has to come before the constructor, which logs the warning; the test fails if the message
    // never arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("more than one device"));
    // "b" is written first, but the map sorts its keys, so "a" comes first and supplies both id
    // and data.
    const DeviceRead read({"SN1", "REF", "Name"}, time,
                          json(R"({"b": {"deviceData": {}},
                                   "a": {"deviceData": {"value": null, "children": {
                                         "info": {"value": null, "children": {"sn": {"value": "1234", "ts-mod-value": 9}}}}}}})"));
    QCOMPARE(read.id(), QString("a"));
    QCOMPARE(read.identity().serial, QString("SN1"));
    QCOMPARE(read.identity().referenceNumber, QString("REF"));
    QCOMPARE(read.identity().name, QString("Name"));
    QCOMPARE(read.time(), time);
    // The null values are gone at both levels, while the text "1234" and its ts-mod-value are
    // kept.
    QCOMPARE(compact(read.data()),
             compact(R"({"deviceData": {"children": {"info": {"children": {"sn": {"value": "1234", "ts-mod-value": 9}}}}}})"));
}

void TestDeviceRecords::readWithoutData()
{
    QTest::ignoreMessage(QtWarningMsg, "Trying to create DeviceRead without data!");
    const DeviceRead read({"SN1", "REF", "Name"}, QDateTime::currentDateTimeUtc(), {});
    QVERIFY(read.id().isEmpty());
    QVERIFY(read.data().isEmpty());
}

void TestDeviceRecords::stateRecordsOneEntryPerType()
{
    DeviceState state;
    QVERIFY(state.states().isEmpty());
    state.connectionStateChanged(Types::Pavex, Types::Disconnected);
    QVERIFY(state.states().contains(Types::Pavex));
    QVERIFY(!state.states().contains(Types::Modbus));
    state.connectionStateChanged(Types::Pavex, Types::Connected);
    // The second change for the same type replaces the first, so the size stays 1.
    QCOMPARE(state.states().size(), 1);
    QCOMPARE(state.states().value(Types::Pavex), Types::Connected);
    // The slot is reachable by name for queued connections.
    QVERIFY(QMetaObject::invokeMethod(&state, "connectionStateChanged", Qt::DirectConnection,
                                      Q_ARG(Types::DeviceConnectorType, Types::Modbus),
                                      Q_ARG(Types::DeviceConnectionState, Types::ConnectionError)));
    // A direct connection runs the slot before invokeMethod() returns, so the entry can be read at
    // once.
    QCOMPARE(state.states().value(Types::Modbus), Types::ConnectionError);
}

QTEST_GUILESS_MAIN(TestDeviceRecords)
#include "tst_devicerecords.moc"
