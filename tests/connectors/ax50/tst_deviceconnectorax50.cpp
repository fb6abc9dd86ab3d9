/*
 * Runs the connector with a real device object against one or two simulated devices, and compares
 * the device's values, the connection state and the requests the simulators saw. startConnector()
 * sets up the chain in a fixed order: device with its identity, connector, short intervals,
 * init(), connect(). Information is requested first, and alarms and reports follow once the device
 * has answered properly. Writing a new address into the device moves the polling there. Much of
 * this happens asynchronously, so the tests wait for values with a timeout and then leave a quiet
 * period to show that something did not happen.
 */
#include "abstractdeviceconnector.h"
#include "ax50devicefixture.h"
#include "ax50deviceendpoints.h"
#include "ax50devicereportsreaderworker.h"
#include "ax50simprocess.h"
#include "deviceconnectorax50.h"
#include "deviceconnectorax50worker.h"
#include "localrestrequesthandler.h"
#include "logcapture.h"
#include "testsupport.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace AX50DeviceFixture;

namespace {
// The two addresses the simulators serve on. Tests that change the address run one simulator on
// each and tell them apart by the CPU version they report.
const QString SimAddress = QStringLiteral("192.0.2.2");
const QString OtherAddress = QStringLiteral("127.0.0.1");

QVariantMap identity(const QString &ip)
{
    QVariantMap tree = fromJson(R"({"deviceData": {"children": {
        "info": {"children": {"sn": {"value": "AX50-0001"}}},
        "internal": {"children": {"pavex": {"children": {"ip": {"value": ""}}}}}}}})");
    return MappingHelper::setValue(tree, QStringLiteral("deviceData.children.internal.children.pavex.children.ip.value"), ip);
}
} // namespace

// The Ardenix50 connector with a real device against the simulated one:
// what it writes, when it counts as connected, how it follows the address.
class TestDeviceConnectorAX50 : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void createdByType();
    void connectWritesInformationAlarmAndReports();
    void failedInformationIsAnErrorUntilTheDeviceAnswers();
    void answersThatAreNotTheDeviceNeverConnect_data();
    void answersThatAreNotTheDeviceNeverConnect();
    void followsTheAddress();
    void invalidAddressDoesNotPoll_data();
    void invalidAddressDoesNotPoll();
    void requestsBypassTheApplicationProxy();
    void pdfOptionGivenBeforeConnecting();
    void deviceGoneStopsPolling();
    void stopDropsInformationUnderWay();
    void addressChangeDropsReportAnswers();

private:
    bool startConnector(const QString &ip);

    AX50SimProcess m_sim;
    std::unique_ptr<Device> m_device;
    // Declared after m_device, so it is destroyed before the device it points to, the same order
    // that cleanup() uses.
    std::unique_ptr<DeviceConnectorAX50> m_connector;
    std::unique_ptr<QTemporaryDir> m_documents;
};

void TestDeviceConnectorAX50::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("serves on port 80 of test addresses: runs only inside a network namespace of its own");
    // Set before any test creates a connector.
    qputenv("ZVXAX50REPORTINTERVAL", "200");
    LogCapture::install();
}

void TestDeviceConnectorAX50::init()
{
    LogCapture::clear();
    // A fresh directory for each test or data row, so the files counted with filesBelow() come
    // from that test. Replacing the old object also deletes its directory.
    m_documents = std::make_unique<QTemporaryDir>();
    qputenv("ZVXDOCUMENTSDIR", m_documents->path().toUtf8());
}

// Runs after failed tests too, so a later test does not inherit a running simulator or the
// application proxy set by requestsBypassTheApplicationProxy(). The connector goes first because
// it was given a plain pointer to the device.
void TestDeviceConnectorAX50::cleanup()
{
    m_connector.reset();
    m_device.reset();
    m_sim.stop();
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

// Returns false instead of using QVERIFY, which can't be used in a function that returns a value.
// True means that connect() was called, not that the device answered: callers wait for the state
// or the values they need.
bool TestDeviceConnectorAX50::startConnector(const QString &ip)
{
    m_device = startedDevice();
    if (!m_device || !setValues(m_device.get(), identity(ip)))
        return false;
    m_connector = std::make_unique<DeviceConnectorAX50>();
    m_connector->setDevice(m_device.get());
    // Polls this close together let several rounds fit into the timeouts and quiet periods of the
    // tests.
    m_connector->worker()->setIntervals(200, 200);
    QSignalSpy initialized(m_connector.get(), &AbstractDeviceConnector::initialized);
    m_connector->init();
    // Checked without running the event loop in between, so init() has to emit initialized exactly
    // once before it returns.
    if (initialized.size() != 1)
        return false;
    m_connector->connect();
    return true;
}

void TestDeviceConnectorAX50::createdByType()
{
    auto device = startedDevice();
    QVERIFY(device);
    // Declared after device, so it and whatever it owns are destroyed while the device still
    // exists.
    QObject parent;
    const QList<AbstractDeviceConnector *> connectors =
        AbstractDeviceConnector::createConnectors({Types::Ardenix50}, device.get(), &parent);
    QCOMPARE(connectors.size(), 1);
    QVERIFY(qobject_cast<DeviceConnectorAX50 *>(connectors.first()));
    // Checks the mapping the other way round, from the connector object back to its type.
    QCOMPARE(AbstractDeviceConnector::connectorType(connectors.first()), int(Types::Ardenix50));
}

// Follows one connection from start to end: values written on the first answer, no further writes
// while polling goes on, and silence after disconnect().
void TestDeviceConnectorAX50::connectWritesInformationAlarmAndReports()
{
    QVERIFY(m_sim.start({"--alarm-signature", "0x0102", "--alarm-msg", "Door open", "--alarm-time", "20240305143000",
                         "--reports", "1-2", "--cpu", "9.9"}));
    QVERIFY(startConnector(SimAddress));
    // Both spies are attached before the wait for Connected, so the counts of 1 compared further
    // down cover the connecting as well as the polls after it.
    QSignalSpy flushed(m_device.get(), &AbstractDevice::flush);
    QSignalSpy states(m_connector.get(), &AbstractDeviceConnector::connectionStateChanged);
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->connectionState(), Types::Connected, 10000);

    Device *device = m_device.get();
    QTRY_COMPARE_WITH_TIMEOUT(device->value(QStringLiteral("info.cpuversion")).toString(), QStringLiteral("9.9"), 5000);
    QCOMPARE(device->value(QStringLiteral("info.mbversion")).toString(), QStringLiteral("4.5"));
    QCOMPARE(device->value(QStringLiteral("dashboard.connector.isConnected")).toBool(), true);
    QCOMPARE(device->value(QStringLiteral("info.deviceState")).toString(), QStringLiteral("Green"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(device, QStringLiteral("messages")).size(), 1, 5000);
    const QVariantMap message = rows(device, QStringLiteral("messages")).first().toMap();
    QCOMPARE(message.value("code").toString(), QStringLiteral("0x0102"));
    QCOMPARE(message.value("msg").toString(), QStringLiteral("Door open"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(device, QStringLiteral("reports")).size(), 2, 10000);

    // Later answers refresh only the time of the last value: no second write, no second flush.
    const int infoBefore = m_sim.requests(QStringLiteral("/api/json/deviceinfo")).size();
    // Three more polls than at the time of counting. If two requests had been seen, this waits for
    // the fifth, which gives a repeated write or flush several chances to show.
    QTRY_VERIFY_WITH_TIMEOUT(m_sim.requests(QStringLiteral("/api/json/deviceinfo")).size() >= infoBefore + 3, 5000);
    QCOMPARE(flushed.size(), 1);
    QCOMPARE(states.size(), 1);
    QVERIFY(device->value(QStringLiteral("dashboard.connector.lastValueReceivedAt")).isValid());
    QCOMPARE(filesBelow(m_documents->path()), QStringList{}); // PDFs never allowed here

    m_connector->disconnect();
    QCOMPARE(m_connector->connectionState(), Types::Disconnected);
    // The connection state changes within disconnect(), while the device's own value follows later
    // and has to be waited for.
    QTRY_COMPARE_WITH_TIMEOUT(device->value(QStringLiteral("info.deviceState")).toString(), QStringLiteral("Gray"), 5000);
    QTest::qWait(200); // a request sent before the stop may still arrive
    m_sim.forgetRequests();
    // Three polling intervals of 200 ms: a timer still running would leave a request in the
    // emptied list.
    QTest::qWait(600);
    QCOMPARE(m_sim.requests(), QStringList{});
}

// An HTTP error counts as a connection error but does not end the polling, so the connector
// recovers by itself once the device answers.
void TestDeviceConnectorAX50::failedInformationIsAnErrorUntilTheDeviceAnswers()
{
    QVERIFY(m_sim.start({"--info-status", "500", "--reports", "1"}));
    QVERIFY(startConnector(SimAddress));
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->connectionState(), Types::ConnectionError, 10000);
    // The message carries the address and the serial number that identity() wrote.
    QVERIFY(LogCapture::count(QStringLiteral("Device connection error at: DeviceConnectorAX50Worker - 192.0.2.2(AX50-0001)")) >= 1);
    QCOMPARE(m_device->value(QStringLiteral("dashboard.connector.isConnected")).toBool(), false);
    QCOMPARE(m_device->value(QStringLiteral("info.deviceState")).toString(), QStringLiteral("Gray"));
    // Polling goes on; a device that never answered is asked for nothing else.
    QTRY_VERIFY_WITH_TIMEOUT(m_sim.requests(QStringLiteral("/api/json/deviceinfo")).size() >= 3, 5000);
    // Checked after at least three information requests, so the empty lists mean that alarms and
    // reports were held back and not merely late.
    QCOMPARE(m_sim.requests(QStringLiteral("/api/json/alarms")), QStringList{});
    QCOMPARE(m_sim.requests(QStringLiteral("/api/json/report")), QStringList{});

    // Puts the normal answer back while the simulator keeps running. No call to the connector
    // follows: the next poll has to find it.
    QVERIFY(m_sim.set(QStringLiteral("info-status"), QStringLiteral("0")));
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->connectionState(), Types::Connected, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_sim.requests(QStringLiteral("/api/json/alarms")).isEmpty(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_sim.requests(QStringLiteral("/api/json/reportlist")).isEmpty(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m_device->value(QStringLiteral("info.sn")).toString(), QStringLiteral("AX50-0001"), 5000);
}

void TestDeviceConnectorAX50::answersThatAreNotTheDeviceNeverConnect_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("other kind") << QStringLiteral("wrong-name");
    QTest::newRow("web page") << QStringLiteral("html");
    QTest::newRow("empty array") << QStringLiteral("array");
}

// The device answers here, but with something that is not its information. That must count as an
// error just like no answer, with nothing written to the device.
void TestDeviceConnectorAX50::answersThatAreNotTheDeviceNeverConnect()
{
    QFETCH(QString, mode);
    QVERIFY(m_sim.start({"--info-mode", mode}));
    QVERIFY(startConnector(SimAddress));
    QSignalSpy states(m_connector.get(), &AbstractDeviceConnector::connectionStateChanged);
    QTRY_VERIFY_WITH_TIMEOUT(m_sim.requests(QStringLiteral("/api/json/deviceinfo")).size() >= 3, 5000);
    QCOMPARE(m_connector->connectionState(), Types::ConnectionError);
    // Goes through the recorded changes because a brief Connected between two polls would not show
    // in the state read above.
    for (const QList<QVariant> &state : std::as_const(states))
        QVERIFY(state.first().value<Types::DeviceConnectionState>() != Types::Connected);
    QCOMPARE(m_device->value(QStringLiteral("dashboard.connector.isConnected")).toBool(), false);
    QCOMPARE(m_sim.requests(QStringLiteral("/api/json/alarms")), QStringList{});
    // No CPU version exists at all, so no part of a refused answer was stored.
    QVERIFY(!m_device->value(QStringLiteral("info.cpuversion")).isValid());
}

void TestDeviceConnectorAX50::followsTheAddress()
{
    // Slow answers: a request to the old address is in flight when it changes.
    QVERIFY(m_sim.start({"--cpu", "1.0", "--slow", "300"}));
    // A second device on the loopback address. Its CPU version 2.0 shows which of the two the
    // stored information came from.
    AX50SimProcess other;
    QVERIFY(other.start({"--address", OtherAddress, "--cpu", "2.0"}));
    QVERIFY(startConnector(SimAddress));
    QTRY_COMPARE_WITH_TIMEOUT(m_device->value(QStringLiteral("info.cpuversion")).toString(), QStringLiteral("1.0"), 10000);

    // A new address: stop, start again against it, and write the information
    // anew; the old address's late answer is not taken for the device's.
    QTRY_VERIFY_WITH_TIMEOUT(m_connector->worker()->infoEndpoint()->handler()->isBusy(), 5000);
    // The information request to the old address is still open at this point, since its answer
    // takes 300 ms. Were that answer accepted, it would bring version 1.0 back.
    QVERIFY(setValues(m_device.get(), identity(OtherAddress)));
    QTRY_COMPARE_WITH_TIMEOUT(m_device->value(QStringLiteral("info.cpuversion")).toString(), QStringLiteral("2.0"), 10000);
    QCOMPARE(m_connector->worker()->deviceUrl().toString(), QStringLiteral("http://127.0.0.1"));
    // A request the old address took before the change may reach the
    // simulator's log late on a busy machine: the first window lets it go; a
    // connector still polling there shows in the second.
    m_sim.forgetRequests();
    QTest::qWait(500);
    m_sim.forgetRequests();
    QTest::qWait(500);
    QCOMPARE(m_sim.requests(), QStringList{});

    // After a disconnect the next address change starts polling again.
    m_connector->disconnect();
    QCOMPARE(m_connector->connectionState(), Types::Disconnected);
    // Moves from the second address back to the first. connect() is not called again, so the
    // change of address alone has to restart the polling.
    QVERIFY(setValues(m_device.get(), identity(SimAddress)));
    QTRY_COMPARE_WITH_TIMEOUT(m_device->value(QStringLiteral("info.cpuversion")).toString(), QStringLiteral("1.0"), 10000);
    QCOMPARE(m_connector->connectionState(), Types::Connected);
}

// None of these is a bare IP address. The first two start with the address the simulator serves
// on, so a request built from them by trimming could reach it and would be noticed.
void TestDeviceConnectorAX50::invalidAddressDoesNotPoll_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("host and port") << QStringLiteral("192.0.2.2:80");
    QTest::newRow("path") << QStringLiteral("192.0.2.2/api/../x");
    QTest::newRow("host name") << QStringLiteral("device.example");
}

void TestDeviceConnectorAX50::invalidAddressDoesNotPoll()
{
    QFETCH(QString, address);
    QVERIFY(m_sim.start({}));
    // Still succeeds: init() and connect() go through, and the address is turned down when the
    // polling is about to start.
    QVERIFY(startConnector(address));
    const QString refused = QStringLiteral("Cannot start worker thread, device ip address is invalid");
    QTRY_COMPARE_WITH_TIMEOUT(LogCapture::count(refused), 1, 10000);
    // Said once, and nothing asked of the device meanwhile.
    QTest::qWait(500);
    QCOMPARE(LogCapture::count(refused), 1);
    QCOMPARE(m_sim.requests(), QStringList{});
    QVERIFY(!m_connector->worker()->isPolling());
}

void TestDeviceConnectorAX50::requestsBypassTheApplicationProxy()
{
    QVERIFY(m_sim.start({}));
    // A proxy that answers nobody: a request sent through it would fail.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("192.0.2.1"), 9));
    // The proxy has to be in place before this, so that the connector is created and sends its
    // first request with it set.
    QVERIFY(startConnector(SimAddress));
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->connectionState(), Types::Connected, 10000);
    // Connected proves the direct route for the information request. The alarm request comes from
    // another endpoint and is checked separately.
    QTRY_VERIFY_WITH_TIMEOUT(!m_sim.requests(QStringLiteral("/api/json/alarms")).isEmpty(), 5000);
}

// Repeats the steps of startConnector() because the option has to be given between init() and
// connect(). It checks that a permission given that early still applies to the first report.
void TestDeviceConnectorAX50::pdfOptionGivenBeforeConnecting()
{
    QVERIFY(m_sim.start({"--reports", "1", "--device-sn", "SN9"}));
    m_device = startedDevice();
    QVERIFY(m_device);
    QVERIFY(setValues(m_device.get(), identity(SimAddress)));
    m_connector = std::make_unique<DeviceConnectorAX50>();
    m_connector->setDevice(m_device.get());
    m_connector->worker()->setIntervals(200, 200);
    m_connector->init();
    emit m_connector->changePDFStorageOption(true);
    m_connector->connect();
    // Report 1 becomes 000001 in the file name, and the folder SN9 comes from the --device-sn
    // argument, not from the serial number in identity().
    QTRY_COMPARE_WITH_TIMEOUT(filesBelow(m_documents->path()), QStringList{"Kalvo/SN9/2024/03/000001-P1-03-05-2024.pdf"}, 10000);

    // Forbidden again: the next report comes without its file.
    emit m_connector->changePDFStorageOption(false);
    QVERIFY(m_sim.set(QStringLiteral("reports"), QStringLiteral("1-2")));
    // Waiting for the second row shows that report 2 was processed, so the unchanged file count
    // below is not just a matter of timing.
    QTRY_COMPARE_WITH_TIMEOUT(rows(m_device.get(), QStringLiteral("reports")).size(), 2, 10000);
    QCOMPARE(filesBelow(m_documents->path()).size(), 1);
}

void TestDeviceConnectorAX50::deviceGoneStopsPolling()
{
    QVERIFY(m_sim.start({}));
    QVERIFY(startConnector(SimAddress));
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->connectionState(), Types::Connected, 10000);
    // Destroys the device while the connector still points to it and is polling. The connector has
    // to notice this by itself and stop both the information and the alarm polling.
    m_device.reset();
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->connectionState(), Types::Disconnected, 5000);
    QVERIFY(LogCapture::count(QStringLiteral("device pointer is null")) >= 1);
    QVERIFY(!m_connector->worker()->isPolling());
    QVERIFY(!m_connector->worker()->alarmsPolling());
}

void TestDeviceConnectorAX50::stopDropsInformationUnderWay()
{
    // An information answer is still being looked at (the device's connection
    // flag is read asynchronously) when the worker stops.
    m_device = startedDevice();
    QVERIFY(m_device);
    QVERIFY(setValues(m_device.get(), identity(SimAddress)));
    m_connector = std::make_unique<DeviceConnectorAX50>();
    m_connector->setDevice(m_device.get());
    m_connector->init();
    // The flag is written asynchronously after init(). An unset value would also read as false, so
    // waiting for a real bool makes the comparison at the end mean something.
    QTRY_COMPARE_WITH_TIMEOUT(m_device->value(QStringLiteral("dashboard.connector.isConnected")).typeId(), int(QMetaType::Bool), 5000);
    QSignalSpy states(m_connector.get(), &AbstractDeviceConnector::connectionStateChanged);
    DeviceConnectorAX50Worker *worker = m_connector->worker();
    // Hands the answer straight to the worker, so neither a simulator nor connect() is needed.
    worker->onDeviceInfoResponse(fromJson(R"({"name": "DeviceInfo", "object": {"CPU version": "7.7", "sn": "AX50-0001"}})"));
    // The test does not return to the event loop between the two calls, so the worker is stopped
    // while the flag is still being read.
    worker->stop();
    // Time for the late result to arrive. It must then change neither the state nor the values,
    // and must not start the alarm or report polling.
    QTest::qWait(500);

    QCOMPARE(m_connector->connectionState(), Types::Disconnected);
    for (const QList<QVariant> &state : std::as_const(states))
        QVERIFY(state.first().value<Types::DeviceConnectionState>() != Types::Connected);
    QVERIFY(!m_device->value(QStringLiteral("info.cpuversion")).isValid());
    QCOMPARE(m_device->value(QStringLiteral("dashboard.connector.isConnected")).toBool(), false);
    QVERIFY(!worker->alarmsPolling());
    QVERIFY(!worker->reportsReader()->isTimerActive());
}

void TestDeviceConnectorAX50::addressChangeDropsReportAnswers()
{
    QVERIFY(m_sim.start({}));
    AX50SimProcess other;
    QVERIFY(other.start({"--address", OtherAddress, "--cpu", "2.0"}));
    QVERIFY(startConnector(SimAddress));
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->connectionState(), Types::Connected, 10000);

    // The old address gets a report and answers slowly; the address changes
    // while that report (and its list) is under way, long before the answer
    // is due.
    constexpr int AnswerDelay = 3000;
    // Set after the connection is up, so the long delay does not slow down the connecting itself.
    QVERIFY(m_sim.set(QStringLiteral("slow"), QString::number(AnswerDelay)));
    QVERIFY(m_sim.set(QStringLiteral("reports"), QStringLiteral("1")));
    // Makes sure the old address has taken the report request before the address changes. Changing
    // it earlier would leave no answer to drop.
    QVERIFY(m_sim.waitFor(QStringLiteral("REQ /api/json/report?id=1"), 15000));
    QElapsedTimer sinceRequest;
    // Measures how much of the delay the address change uses up. If it took 600 ms, the wait below
    // is 3000 + 1000 - 600 = 3400 ms; after more than 4000 ms it is 0.
    sinceRequest.start();
    QVERIFY(setValues(m_device.get(), identity(OtherAddress)));
    QTRY_COMPARE_WITH_TIMEOUT(m_device->value(QStringLiteral("info.cpuversion")).toString(), QStringLiteral("2.0"), 10000);
    // Past the time the old answer arrives.
    QTest::qWait(int(qMax<qint64>(0, AnswerDelay + 1000 - sinceRequest.elapsed())));
    QCOMPARE(rows(m_device.get(), QStringLiteral("reports")), QVariantList{});
    // The report number must be forgotten as well as its answer, or the reader would go on with a
    // report of the old address.
    QVERIFY(m_connector->worker()->reportsReader()->pendingReportIds().isEmpty());
}

QTEST_GUILESS_MAIN(TestDeviceConnectorAX50)
#include "tst_deviceconnectorax50.moc"
