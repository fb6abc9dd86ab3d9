/*
 * Runs ZvxconParameterWriter against a started Device and checks what ends up in it: identity
 * values, meta trees, a rate-limited timestamp and the reduction of an interface tree to a
 * StringFilter. The device answers through callbacks, so a test turns a read or write into a
 * blocking step with awaitAnswer or awaitDone, or polls with the QTRY macros while the event loop
 * runs. Each test that uses a device starts its own and lets initDevice finish before it goes on.
 * The filter table calls a static function on plain maps and needs no device.
 */
#include "starteddevice.h"
#include "awaitanswer.h"
#include "device.h"
#include "deviceconnectionmanager.h"
#include "devicedatahelper.h"
#include "mappinghelper.h"
#include "systemhelper.h"
#include "zvxconparameterwriter.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using TestSupport::awaitAnswer;

class TestZvxconParameterWriter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initDeviceWritesMetaValuesAndConfig();
    void updateRewritesIdentity();
    void multipleLegaciesTimestamp();
    void multipleLegaciesTimestampOncePerInterval_data();
    void multipleLegaciesTimestampOncePerInterval();
    void nullDeviceCallsNothing();
    void interfaceFilter_data();
    void interfaceFilter();
    void interfaceFilterFromSubscription();

private:
    std::unique_ptr<Device> startedDevice();
    QVariant valueOf(Device *device, const QString &path);
};

// The null check is left to the callers: QVERIFY returns from the function it stands in, so only
// in the test itself does it end the test.
std::unique_ptr<Device> TestZvxconParameterWriter::startedDevice()
{
    return TestSupport::startedDevice();
}

// Hands the context and callback that awaitAnswer supplies to the device's asynchronous read and
// returns the answer as a plain value, so that a test can compare it inline.
QVariant TestZvxconParameterWriter::valueOf(Device *device, const QString &path)
{
    return awaitAnswer<QVariant>([&](QObject *context, auto callback) { device->value(path, context, callback); });
}

void TestZvxconParameterWriter::initDeviceWritesMetaValuesAndConfig()
{
    auto device = startedDevice();
    QVERIFY(device);
    bool done = false;
    // Completion is reported only through the callback, so the flag is polled; the polling also
    // runs the event loop that the answers need.
    ZvxconParameterWriter::initDevice(device.get(), [&] { done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);

    QCOMPARE(valueOf(device.get(), QStringLiteral("info.sn")).toString(), SystemHelper::machineId());
    QCOMPARE(valueOf(device.get(), QStringLiteral("info.ref")).toString(), DeviceConnectionManager::ownDeviceReference());
    QCOMPARE(valueOf(device.get(), QStringLiteral("info.name")).toString(), QStringLiteral("ZorvexConnector"));
    QCOMPARE(valueOf(device.get(), QStringLiteral("info.version")).toString(), QStringLiteral("2025.04.0.883"));
    QCOMPARE(valueOf(device.get(), QStringLiteral("info.os.name")).toString(), SystemHelper::productType());
    QCOMPARE(valueOf(device.get(), QStringLiteral("info.os.version")).toString(), SystemHelper::productVersion());
    // The address depends on the machine, so only its form is checked: QHostAddress is null for
    // text it cannot parse.
    const QString ip = valueOf(device.get(), QStringLiteral("settings.network.ip")).toString();
    QVERIFY(!QHostAddress(ip).isNull());
    // The second alternative matters where isValidHardwareAddress rejects the all-zero address;
    // without it such a result would fail the test.
    QVERIFY(NetworkHelper::isValidHardwareAddress(valueOf(device.get(), QStringLiteral("settings.network.mac")).toString())
            || valueOf(device.get(), QStringLiteral("settings.network.mac")).toString() == QLatin1String("00:00:00:00:00:00"));

    const QVariantMap meta = awaitAnswer<QVariantMap>(
        [&](QObject *context, auto callback) { device->metaTree(context, callback); });
    // The root id is compared with the braces; the same uuid written without them would not match.
    QCOMPARE(meta.value(QStringLiteral("deviceData")).toMap().value(QStringLiteral("id")).toString(),
             device->uuid().toString(QUuid::WithBraces));
    const QVariantMap interfaces = awaitAnswer<QVariantMap>([&](QObject *context, auto callback) {
        device->metaTree(QStringLiteral("settings.pavex.interfaces"), context, callback);
    });
    QVERIFY(!interfaces.isEmpty());
    const QVariantMap messages = awaitAnswer<QVariantMap>([&](QObject *context, auto callback) {
        device->metaTree(QStringLiteral("messages"), context, callback);
    });
    QVERIFY(!messages.isEmpty());
}

void TestZvxconParameterWriter::updateRewritesIdentity()
{
    auto device = startedDevice();
    QVERIFY(device);
    // The stale name may be written only after initDevice is done; otherwise one of its own writes
    // could restore the name and hide a missing update.
    QVERIFY(TestSupport::awaitDone([&](QObject *, auto done) { ZvxconParameterWriter::initDevice(device.get(), done); }));
    QVERIFY(TestSupport::awaitDone([&](QObject *context, auto done) {
        device->setValue(QStringLiteral("info.name"), QStringLiteral("stale"), context, done);
    }));
    // Shows that the stale name really was stored, so the last comparison can succeed only if
    // updateDeviceInformation wrote the name again.
    QCOMPARE(valueOf(device.get(), QStringLiteral("info.name")).toString(), QStringLiteral("stale"));
    QVERIFY(TestSupport::awaitDone(
        [&](QObject *, auto done) { ZvxconParameterWriter::updateDeviceInformation(device.get(), done); }));
    QCOMPARE(valueOf(device.get(), QStringLiteral("info.name")).toString(), QStringLiteral("ZorvexConnector"));
}

void TestZvxconParameterWriter::multipleLegaciesTimestamp()
{
    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(TestSupport::awaitDone([&](QObject *, auto done) { ZvxconParameterWriter::initDevice(device.get(), done); }));
    // The odd 123 milliseconds check the resolution: a time cut to whole seconds would be stored
    // as 1765000000000 and fail.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1765000000123, Qt::UTC);
    ZvxconParameterWriter::updateMultipleLegaciesDetectedTimestamp(device.get(), at);
    const QString path = QStringLiteral("dashboard.connector.multipleLegaciesDetectedAtTimestamp");
    // The update takes no callback, so the value is read again and again until it matches or ten
    // seconds have passed.
    QTRY_COMPARE_WITH_TIMEOUT(valueOf(device.get(), path).toLongLong(), at.toMSecsSinceEpoch(), 10000);
}

void TestZvxconParameterWriter::multipleLegaciesTimestampOncePerInterval_data()
{
    QTest::addColumn<QList<qint64>>("offsets"); // seconds after the first, in call order
    QTest::addColumn<QList<qint64>>("expected"); // the stored offset after each call
    // Taken from the class, so the rows keep testing the edge if the constant changes: interval -
    // 1 is the last second without a write, interval the first with one. The rows need an interval
    // of more than five seconds.
    const qint64 interval = ZvxconParameterWriter::MultipleLegaciesWriteIntervalSecs;
    QTest::newRow("repeats within the interval")
        << QList<qint64>{0, 0, 1, interval - 1} << QList<qint64>{0, 0, 0, 0};
    // The interval counts from the last stored time. After the write at interval, interval + 5 is
    // skipped, and 2 * interval is written because a full interval has passed again.
    QTest::newRow("the next interval") << QList<qint64>{0, 5, interval, interval + 5, 2 * interval}
                                       << QList<qint64>{0, 0, interval, interval, 2 * interval};
    // A time before the stored one is written at once and becomes the new reference: -5 lies five
    // seconds after -10, within the interval, so -10 stays.
    QTest::newRow("the clock went back") << QList<qint64>{0, -10, -5} << QList<qint64>{0, -10, -10};
}

// A repeated Pavex answer can come at every datagram: the time is written
// once per interval; in between no write is queued to the device.
void TestZvxconParameterWriter::multipleLegaciesTimestampOncePerInterval()
{
    QFETCH(QList<qint64>, offsets);
    QFETCH(QList<qint64>, expected);
    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(TestSupport::awaitDone([&](QObject *, auto done) { ZvxconParameterWriter::initDevice(device.get(), done); }));
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1765000000000, Qt::UTC);
    const QString path = QStringLiteral("dashboard.connector.multipleLegaciesDetectedAtTimestamp");
    // Each row expects 0 after its first call, which equals this start value although that call
    // does write; the i > 0 condition below keeps it out of the queue check.
    qint64 stored = 0;
    for (int i = 0; i < offsets.size(); ++i) {
        // The queue has to be empty before the call, or the check after it would count an earlier
        // write.
        QTRY_COMPARE_WITH_TIMEOUT(device->queuedWrites(), 0, 10000);
        ZvxconParameterWriter::updateMultipleLegaciesDetectedTimestamp(device.get(), start.addSecs(offsets.at(i)));
        // Nothing queued when nothing is to be written; a write may have run already.
        if (i > 0 && expected.at(i) == stored)
            QCOMPARE(device->queuedWrites(), 0);
        stored = expected.at(i);
        // Read behind the write, if there is one.
        QCOMPARE(valueOf(device.get(), path).toLongLong(), start.addSecs(stored).toMSecsSinceEpoch());
    }
}

void TestZvxconParameterWriter::nullDeviceCallsNothing()
{
    bool called = false;
    ZvxconParameterWriter::initDevice(nullptr, [&] { called = true; });
    ZvxconParameterWriter::updateDeviceInformation(nullptr, [&] { called = true; });
    ZvxconParameterWriter::updateMultipleLegaciesDetectedTimestamp(nullptr, QDateTime::currentDateTimeUtc());
    // Runs the event loop for a moment, so that a callback that was merely deferred is noticed
    // too.
    QTest::qWait(50);
    QVERIFY(!called);
}

void TestZvxconParameterWriter::interfaceFilter_data()
{
    QTest::addColumn<QVariantMap>("tree");
    QTest::addColumn<StringFilter>("expected");
    const QVariantMap oneOff{{"children", QVariantMap{{"eth0", QVariantMap{{"value", false}}}}}};
    QTest::newRow("one interface off") << oneOff << StringFilter{{"eth0", false}};
    // The same node wrapped in its own name has to give the same filter as the bare node.
    QTest::newRow("as a subscription delivers it") << QVariantMap{{"interfaces", oneOff}} << StringFilter{{"eth0", false}};
    QTest::newRow("on and off") << QVariantMap{{"children", QVariantMap{{"eth0", QVariantMap{{"value", true}}},
                                                                      {"eth1", QVariantMap{{"value", false}}}}}}
                                << StringFilter{{"eth0", true}, {"eth1", false}};
    // A child without a usable value is not dropped but entered as false; the next row expects the
    // same for a child that is the number 5.
    QTest::newRow("child without value") << QVariantMap{{"children", QVariantMap{{"eth0", QVariantMap()}}}}
                                         << StringFilter{{"eth0", false}};
    QTest::newRow("child that is no map") << QVariantMap{{"children", QVariantMap{{"eth0", 5}}}}
                                          << StringFilter{{"eth0", false}};
    QTest::newRow("no children") << QVariantMap{{"value", QVariant()}} << StringFilter{};
    QTest::newRow("empty") << QVariantMap{} << StringFilter{};
}

void TestZvxconParameterWriter::interfaceFilter()
{
    QFETCH(QVariantMap, tree);
    QFETCH(StringFilter, expected);
    QCOMPARE(ZvxconParameterWriter::interfaceFilter(tree), expected);
}

void TestZvxconParameterWriter::interfaceFilterFromSubscription()
{
    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(TestSupport::awaitDone([&](QObject *, auto done) { ZvxconParameterWriter::initDevice(device.get(), done); }));
    // The cloud adds the interfaces as children of "settings.pavex.interfaces".
    const QStringList valueTypes{QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")};
    // The entries name the item by its full path with underscores, while types and values are
    // keyed by the last segment, eth7, alone.
    const QVariantMap types{{QStringLiteral("eth7"), valueTypes}};
    const QStringList entries{QStringLiteral("settings_pavex_interfaces_eth7")};
    QVERIFY(TestSupport::awaitDone([&](QObject *context, auto done) {
        device->setMetaTree(DeviceDataHelper::createTree(QStringLiteral("meta"), entries, types, {}), context, done);
    }));

    QObject context;
    QList<StringFilter> filters;
    device->subscribeValueTree(
        QStringLiteral("settings.pavex.interfaces"),
        [&](const QVariantMap &tree) { filters << ZvxconParameterWriter::interfaceFilter(tree); }, &context);
    const QVariantMap values{{QStringLiteral("eth7"), QVariantMap{{QStringLiteral("value"), false}}}};
    // The context in this lambda is the one from awaitDone and hides the QObject that the
    // subscription is bound to.
    QVERIFY(TestSupport::awaitDone([&](QObject *context, auto done) {
        device->setValueTree(DeviceDataHelper::createTree(QStringLiteral("value"), entries, types, values), context,
                             done);
    }));
    QTRY_VERIFY_WITH_TIMEOUT(!filters.isEmpty(), 10000);
    // The inner parentheses keep the commas of the braced filter from splitting the macro's
    // arguments.
    QCOMPARE(filters.last(), (StringFilter{{QStringLiteral("eth7"), false}}));
}

QTEST_GUILESS_MAIN(TestZvxconParameterWriter)
#include "tst_zvxconparameterwriter.moc"
