/*
 * Runs a control point against live simulators and checks what it reports: a discovered device
 * with its SSDP data, then its fetched description, then repeated sightings of the same device
 * object. Each test starts its simulators, connects to the control point's signals and only then
 * calls start(), so no discovery is missed. The simulators are shared by the tests, so cleanup()
 * has to stop them after each one.
 */
#include "imagingsimulators.h"
#include "testsupport.h"
#include "upnpcontrolpoint.h"
#include "upnpdeviceinterface.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

// The control point against the imaging device simulator, a separate
// process speaking SSDP and HTTP on zvx1 inside the test's namespace.
class TestUpnpImaging : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void findsDeviceWithSerialAndSeesItAgain();
    void secondDeviceIsFoundToo();

private:
    ImagingSimulators simulators;
};

void TestUpnpImaging::initTestCase()
{
    // A skip in initTestCase() makes Qt Test skip all test functions, so no simulator is started
    // outside the namespace.
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("multicast only inside an own network namespace");
    qputenv("ZVXUPNPDETECTIONINTERVAL", "300");
}

void TestUpnpImaging::cleanup()
{
    // A failed QVERIFY or QCOMPARE returns from the test function at once, so the simulators are
    // stopped here and not at the end of each test.
    simulators.stopAll();
}

void TestUpnpImaging::findsDeviceWithSerialAndSeesItAgain()
{
    const QString usn = simulators.start(QStringLiteral("IMG0042"));
    QVERIFY(!usn.isEmpty());

    QNetworkAccessManager nam;
    UpnpControlPoint controlPoint(QStringLiteral("urn:kalvo-com:device:imaging:.*"), &nam);
    QSignalSpy discovered(&controlPoint, &UpnpControlPoint::discoveredDevice);
    controlPoint.start(10000);
    QTRY_COMPARE_WITH_TIMEOUT(discovered.count(), 1, 5000);
    auto *device = discovered.at(0).at(0).value<UpnpDeviceInterface *>();
    QVERIFY(device);
    QCOMPARE(device->serviceInformation().usn, usn);
    QCOMPARE(device->serviceInformation().senderAddress, QStringLiteral("192.0.2.2"));
    QVERIFY(device->serviceInformation().date.isValid());

    QSignalSpy updated(device, &UpnpDeviceInterface::descriptionUpdated);
    device->fetchDeviceDescription();
    QVERIFY(updated.wait(5000));
    // The simulator puts the serial into an embedded device, so this also checks that nested
    // devices are read.
    QCOMPARE(device->description().serialNumber, QStringLiteral("IMG0042"));
    QCOMPARE(device->description().modelNumber, QStringLiteral("7654321"));
    QCOMPARE(device->description().deviceType, QStringLiteral("urn:kalvo-com:device:imaging:1"));

    // Every later answer to the periodic search is a sighting.
    QSignalSpy seen(device, &UpnpDeviceInterface::deviceSeen);
    QTRY_VERIFY_WITH_TIMEOUT(seen.count() >= 3, 5000);
    QCOMPARE(discovered.count(), 1);
}

void TestUpnpImaging::secondDeviceIsFoundToo()
{
    QVERIFY(!simulators.start(QStringLiteral("IMG0001")).isEmpty());
    QVERIFY(!simulators.start(QStringLiteral("IMG0002")).isEmpty());

    QNetworkAccessManager nam;
    UpnpControlPoint controlPoint(QStringLiteral("urn:kalvo-com:device:imaging:.*"), &nam);
    QStringList serials;
    connect(&controlPoint, &UpnpControlPoint::discoveredDevice, this, [&serials](UpnpDeviceInterface *d) {
        // With the device as context, the connection ends when the device does. It is made before
        // the fetch so that the update cannot be missed.
        connect(d, &UpnpDeviceInterface::descriptionUpdated, d,
                [d, &serials] { serials << d->description().serialNumber; });
        d->fetchDeviceDescription();
    });
    controlPoint.start(10000);
    QTRY_COMPARE_WITH_TIMEOUT(serials.size(), 2, 5000);
    // The descriptions may arrive in either order.
    serials.sort();
    QCOMPARE(serials, (QStringList{QStringLiteral("IMG0001"), QStringLiteral("IMG0002")}));
}

QTEST_GUILESS_MAIN(TestUpnpImaging)
#include "tst_upnpimaging.moc"
