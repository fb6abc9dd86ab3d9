/*
 * Checks what ConnectorParameterWriter stores in a device, by calling its setters and reading the
 * values back from the device. Writes do not show up at once, so the tests poll with QTRY macros
 * until the expected value appears, for up to ten seconds. Reads go through the device's callback
 * interface, which readValue() and readMeta() turn into plain return values. Each test function
 * starts its own device and hands the writer a raw pointer to it; the last one covers a writer
 * whose device is gone or was null.
 */
#include "starteddevice.h"
#include "connectorparameterwriter.h"
#include "device.h"
#include "systemhelper.h"

#include "awaitanswer.h"

#include <QtTest>

#include <memory>

// The status writer against a real device with its worker thread and stores
// in the test's own configuration directory.
class TestConnectorParameterWriter : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Device> startDevice();
    QVariant readValue(Device *device, const QString &path);
    QVariantMap readMeta(Device *device, const QString &path);

private slots:
    void initTestCase();
    void constructorDeclaresItemsAndWritesDefaults();
    void connectionStateStampsOnlyChangesToConnected();
    void lastValueIsMillisecondsAndStateIsText();
    void quietOnceTheDeviceIsGone();
};

void TestConnectorParameterWriter::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
}

std::unique_ptr<Device> TestConnectorParameterWriter::startDevice()
{
    return TestSupport::startedDevice();
}

// The answer arrives through a callback, and awaitAnswer() hands it back as a return value. The
// lambda captures device and path by reference, so it may be used only while this call is running.
QVariant TestConnectorParameterWriter::readValue(Device *device, const QString &path)
{
    return TestSupport::awaitAnswer<QVariant>(
        [&](QObject *context, auto callback) { device->value(path, context, callback); });
}

QVariantMap TestConnectorParameterWriter::readMeta(Device *device, const QString &path)
{
    return TestSupport::awaitAnswer<QVariantMap>(
        [&](QObject *context, auto callback) { device->metaTree(path, context, callback); });
}

void TestConnectorParameterWriter::constructorDeclaresItemsAndWritesDefaults()
{
    auto device = startDevice();
    QVERIFY(device);
    ConnectorParameterWriter writer(device.get());

    QTRY_COMPARE_WITH_TIMEOUT(readValue(device.get(), "dashboard.connector.isConnected"), QVariant(false), 10000);
    // No setter has been called, so this machine's id can only come from the constructor.
    QTRY_COMPARE_WITH_TIMEOUT(readValue(device.get(), "dashboard.connector.connectedTo").toString(),
                              SystemHelper::machineId(), 10000);
    // Never connected: no stamp (the device answers null for an item without value).
    QVERIFY(readValue(device.get(), "dashboard.connector.connectedAt").isNull());

    const QVariantMap dashboard = readMeta(device.get(), "dashboard");
    QVERIFY2(!dashboard.isEmpty(), "no meta for dashboard");
    // Searching the serialized text finds the item names at any depth, without tying the test to
    // the layout of the meta tree.
    const QByteArray metaText = QJsonDocument::fromVariant(dashboard).toJson(QJsonDocument::Compact);
    for (const char *item : {"isConnected", "connectedAt", "lastValueReceivedAt", "connectedTo"})
        QVERIFY2(metaText.contains(item), metaText.constData());
    QVERIFY(!readMeta(device.get(), "info").isEmpty());
}

void TestConnectorParameterWriter::connectionStateStampsOnlyChangesToConnected()
{
    auto device = startDevice();
    QVERIFY(device);
    Device *dev = device.get();
    ConnectorParameterWriter writer(dev);
    // Waits for the constructor's default to land first; otherwise a late false could not be told
    // from the result of the calls below.
    QTRY_COMPARE_WITH_TIMEOUT(readValue(dev, "dashboard.connector.isConnected"), QVariant(false), 10000);

    const QDateTime before = QDateTime::currentDateTimeUtc();
    writer.setConnectionState(true);
    QTRY_COMPARE_WITH_TIMEOUT(readValue(dev, "dashboard.connector.isConnected"), QVariant(true), 10000);
    const QDateTime stamp = readValue(dev, "dashboard.connector.connectedAt").toDateTime();
    QVERIFY(stamp.isValid());
    QCOMPARE(stamp.timeSpec(), Qt::UTC);
    // The stamp must lie between the moment before the call, less one millisecond, and now.
    QVERIFY(stamp >= before.addMSecs(-1) && stamp <= QDateTime::currentDateTimeUtc());

    // Already connected: the writer's own read sees true and writes nothing.
    // Two reads of ours behind it make sure its answer and any write landed.
    QTest::qWait(5);
    writer.setConnectionState(true);
    readValue(dev, "dashboard.connector.isConnected");
    readValue(dev, "dashboard.connector.isConnected");
    // At least 5 ms have passed, so a newly written stamp would differ from the first one.
    QCOMPARE(readValue(dev, "dashboard.connector.connectedAt").toDateTime(), stamp);

    // Disconnecting keeps the stamp of the last connection.
    writer.setConnectionState(false);
    QTRY_COMPARE_WITH_TIMEOUT(readValue(dev, "dashboard.connector.isConnected"), QVariant(false), 10000);
    QCOMPARE(readValue(dev, "dashboard.connector.connectedAt").toDateTime(), stamp);

    writer.setConnectedTo("other-installation");
    QTRY_COMPARE_WITH_TIMEOUT(readValue(dev, "dashboard.connector.connectedTo"), QVariant("other-installation"),
                              10000);
}

void TestConnectorParameterWriter::lastValueIsMillisecondsAndStateIsText()
{
    auto device = startDevice();
    QVERIFY(device);
    Device *dev = device.get();
    ConnectorParameterWriter writer(dev);

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    writer.updateLastValueReceivedTimestamp();
    QTRY_VERIFY_WITH_TIMEOUT(readValue(dev, "dashboard.connector.lastValueReceivedAt").isValid(), 10000);
    const QVariant last = readValue(dev, "dashboard.connector.lastValueReceivedAt");
    // An integer, not a date-time value.
    QVERIFY2(last.typeId() == QMetaType::LongLong || last.typeId() == QMetaType::Int
                 || last.typeId() == QMetaType::Double,
             last.typeName());
    QVERIFY(last.toLongLong() >= before && last.toLongLong() <= QDateTime::currentMSecsSinceEpoch());

    // Unknown occurs twice to show that repeating a state leaves the value in place.
    for (const char *state : {"Green", "Unknown", "Unknown", "Red"}) {
        writer.setDeviceState(state);
        QTRY_COMPARE_WITH_TIMEOUT(readValue(dev, "info.deviceState"), QVariant(state), 10000);
    }
}

void TestConnectorParameterWriter::quietOnceTheDeviceIsGone()
{
    auto device = startDevice();
    QVERIFY(device);
    ConnectorParameterWriter writer(device.get());
    // A read of the constructor's is still on its way when the device goes.
    writer.setConnectionState(true);
    // The writer outlives its device from here on. The calls below have no value to compare; the
    // test passes if they and the events handled during the wait run through without a crash.
    device.reset();

    writer.setConnectionState(true);
    writer.setConnectionState(false);
    writer.updateLastValueReceivedTimestamp();
    writer.setDeviceState("Red");
    writer.setConnectedTo("x");
    QTest::qWait(50);

    // A writer made for a device that is already gone writes nothing either.
    ConnectorParameterWriter orphan(nullptr);
    orphan.setConnectionState(true);
    orphan.setDeviceState("Green");
}

QTEST_GUILESS_MAIN(TestConnectorParameterWriter)
#include "tst_connectorparameterwriter.moc"
