/*
 * Drives the request handler through the information and alarm endpoints and checks the outcome
 * from both ends. A test starts the simulator with arguments that set its behaviour, calls get()
 * on an endpoint and waits on signal spies for an answer or an error. It then compares the
 * signals, the captured warnings and the list of requests the simulator saw. Those counts depend
 * on init(), which stops the simulator and empties the log beforehand. Short waits after the first
 * signal give a surplus request or signal time to show up.
 */
#include "ax50deviceaddress.h"
#include "ax50deviceendpoints.h"
#include "ax50simprocess.h"
#include "localrestrequesthandler.h"
#include "logcapture.h"
#include "testsupport.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

namespace {
// Counting this text gives the number of retries: a request that uses up its five attempts logs it
// four times, then logs FinalWarning once.
const QString RetryWarning = QStringLiteral("retrying...");
// The address at the end is the one m_device is built from, so the two must change together.
const QString FinalWarning = QStringLiteral("request failed: LocalRestRequestHandler - 192.0.2.2");
} // namespace

// The request handler and the information and alarm endpoints against the
// simulated device: which failures are retried, which answers are refused.
class TestAX50Requests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void retriesAndFailures_data();
    void retriesAndFailures();
    void requestWhileInFlightIsDropped();
    void requestWhileRetryPendingIsDropped();
    void cancelledRequestsReportNothing();
    void tricklingAnswerHitsTheDeadline();
    void compressedAnswerIsRefused_data();
    void compressedAnswerIsRefused();
    void answersThatAreNotTheDevice_data();
    void answersThatAreNotTheDevice();
    void alarmAnswerKeepsTheWholeEnvelope();

private:
    bool startSim(const QStringList &arguments);

    // Shared by the endpoints of the tests, which are locals and so are gone before it.
    QNetworkAccessManager m_manager;
    AX50SimProcess m_sim;
    // Filled in by initTestCase(). The endpoints put their own path on it, so it needs to name
    // just the device's address.
    QUrl m_device;
};

// A skip here makes Qt Test skip the test functions too, so none of them tries to serve on the
// test address. The log capture has to be installed before init() and the tests clear and count
// it.
void TestAX50Requests::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("serves on port 80 of a test address: runs only inside a network namespace of its own");
    LogCapture::install();
    m_manager.setProxy(QNetworkProxy::NoProxy);
    m_device = AX50::deviceUrl(QStringLiteral("192.0.2.2"));
    QVERIFY(m_device.isValid());
}

// Qt Test calls this before each test function and again before each data row. Simulator arguments
// and log lines from one row therefore don't leak into the counts of the next.
void TestAX50Requests::init()
{
    m_sim.stop();
    LogCapture::clear();
}

bool TestAX50Requests::startSim(const QStringList &arguments)
{
    return m_sim.start(arguments);
}

// A value of 0 or more in openAfterRetries is the number of retry warnings to wait for before the
// port is opened. The rows show the rule under test: a refused connection is retried, while an
// HTTP answer of whatever status ends the request at once.
void TestAX50Requests::retriesAndFailures_data()
{
    QTest::addColumn<QStringList>("simArguments");
    QTest::addColumn<int>("openAfterRetries"); // -1: the port stays as started
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("retryWarnings");

    QTest::newRow("answer at once") << QStringList{} << -1 << true << 0;
    // Attempts one and two are refused and log a warning each. The port opens after the second
    // warning, so the third attempt is answered and the count stays at 2.
    QTest::newRow("answer at the third attempt") << QStringList{"--listen", "0"} << 2 << true << 2;
    // The fifth refusal has no retry after it: four retry warnings, then the final one.
    QTest::newRow("five refused connections") << QStringList{"--listen", "0"} << -1 << false << 4;
    QTest::newRow("404 is not retried") << QStringList{"--info-status", "404"} << -1 << false << 0;
    QTest::newRow("500 is not retried") << QStringList{"--info-status", "500"} << -1 << false << 0;
    QTest::newRow("redirect is not followed") << QStringList{"--info-status", "302"} << -1 << false << 0;
    QTest::newRow("answer over the size limit") << QStringList{"--info-mode", "huge"} << -1 << false << 0;
}

// Runs one request to its end, counts what it left behind, then sends a second one through the
// same handler to a closed port. The second run shows that neither the busy state nor the attempt
// count is carried over.
void TestAX50Requests::retriesAndFailures()
{
    QFETCH(QStringList, simArguments);
    QFETCH(int, openAfterRetries);
    QFETCH(bool, answered);
    QFETCH(int, retryWarnings);
    QVERIFY(startSim(simArguments));

    AX50DeviceInfoEndpoint endpoint(&m_manager, nullptr);
    // Rows that open the port halfway need the long delay: the test has to see the warning and
    // open the port before the next attempt. The others use 20 ms to finish quickly.
    endpoint.handler()->setRetryDelay(openAfterRetries >= 0 ? 300 : 20);
    QSignalSpy response(&endpoint, &AX50DeviceInfoEndpoint::responseReturned);
    QSignalSpy error(&endpoint, &AX50DeviceInfoEndpoint::requestError);
    endpoint.get(m_device);
    if (openAfterRetries >= 0) {
        // Waiting for the exact count ties the opening of the port to a known attempt. With
        // openAfterRetries at 2, the port is still closed for the second attempt and open for the
        // third.
        QTRY_COMPARE_WITH_TIMEOUT(LogCapture::count(RetryWarning), openAfterRetries, 10000);
        QVERIFY(m_sim.set(QStringLiteral("listen"), QStringLiteral("1")));
    }
    // Either signal ends the wait, so a wrong outcome fails at the comparisons below instead of
    // running into the timeout.
    QTRY_COMPARE_WITH_TIMEOUT(response.size() + error.size(), 1, 10000);
    QTest::qWait(100); // nothing further may follow
    QCOMPARE(response.size(), answered ? 1 : 0);
    QCOMPARE(error.size(), answered ? 0 : 1);
    QCOMPARE(LogCapture::count(RetryWarning), retryWarnings);
    QCOMPARE(LogCapture::count(FinalWarning), answered ? 0 : 1);
    // Whatever reached the device reached it once: an HTTP answer is never retried.
    QCOMPARE(m_sim.requests(QStringLiteral("/api/json/deviceinfo")).size(), simArguments.contains("--listen") && !answered ? 0 : 1);
    QVERIFY(!endpoint.handler()->isBusy());

    // The next request starts again with all its attempts.
    LogCapture::clear();
    // Closing the port makes the next request fail whatever the row's arguments were. Rows that
    // were answered then see their first error, the others their second.
    QVERIFY(m_sim.set(QStringLiteral("listen"), QStringLiteral("0")));
    endpoint.get(m_device);
    QTRY_COMPARE_WITH_TIMEOUT(error.size(), answered ? 1 : 2, 10000);
    // In the row answered at the third attempt, two retries were already used. An attempt count
    // that was not reset would give fewer than four warnings here.
    QCOMPARE(LogCapture::count(RetryWarning), 4);
}

void TestAX50Requests::requestWhileInFlightIsDropped()
{
    // The answer is held back for 300 ms, so the second get() meets a request that is still open.
    QVERIFY(startSim({"--slow", "300"}));
    AX50DeviceInfoEndpoint endpoint(&m_manager, nullptr);
    QSignalSpy response(&endpoint, &AX50DeviceInfoEndpoint::responseReturned);
    endpoint.get(m_device);
    endpoint.get(m_device);
    QVERIFY(endpoint.handler()->isBusy());
    QTRY_COMPARE_WITH_TIMEOUT(response.size(), 1, 5000);
    // Longer than the 300 ms delay, so the answer to a second request would have arrived by now
    // and raised the count.
    QTest::qWait(400);
    QCOMPARE(response.size(), 1);
    QCOMPARE(m_sim.requests().size(), 1);
}

void TestAX50Requests::requestWhileRetryPendingIsDropped()
{
    QVERIFY(startSim({"--listen", "0"}));
    AX50DeviceAlarmsEndpoint endpoint(&m_manager, nullptr);
    // Leaves time between the warning and the retry to open the port and call get() again.
    endpoint.handler()->setRetryDelay(300);
    QSignalSpy response(&endpoint, &AX50DeviceAlarmsEndpoint::responseReturned);
    endpoint.get(m_device);
    QTRY_COMPARE_WITH_TIMEOUT(LogCapture::count(RetryWarning), 1, 5000);
    QVERIFY(m_sim.set(QStringLiteral("listen"), QStringLiteral("1")));
    endpoint.get(m_device); // dropped: the retry is pending
    QTRY_COMPARE_WITH_TIMEOUT(response.size(), 1, 5000);
    QTest::qWait(100);
    // The one request is the retry. Had the second get() been accepted as well, the device would
    // have seen two.
    QCOMPARE(m_sim.requests(QStringLiteral("/api/json/alarms")).size(), 1);
    QCOMPARE(response.size(), 1);
}

void TestAX50Requests::cancelledRequestsReportNothing()
{
    // The closed port serves the first half, where a retry is pending. The slow answer serves the
    // second half, where the port is open and the request has reached the device.
    QVERIFY(startSim({"--slow", "300", "--listen", "0"}));
    AX50DeviceInfoEndpoint endpoint(&m_manager, nullptr);
    endpoint.handler()->setRetryDelay(100);
    QSignalSpy response(&endpoint, &AX50DeviceInfoEndpoint::responseReturned);
    QSignalSpy error(&endpoint, &AX50DeviceInfoEndpoint::requestError);
    // A pending retry is dropped...
    endpoint.get(m_device);
    QTRY_COMPARE_WITH_TIMEOUT(LogCapture::count(RetryWarning), 1, 5000);
    endpoint.handler()->cancel();
    QVERIFY(!endpoint.handler()->isBusy());
    QVERIFY(m_sim.set(QStringLiteral("listen"), QStringLiteral("1")));
    // Three times the retry delay: a retry that survived cancel() would have reached the open port
    // by now.
    QTest::qWait(300);
    QCOMPARE(m_sim.requests(), QStringList{});
    // ...and so is an answer under way; the next request is served.
    endpoint.get(m_device);
    // No request has arrived so far, so this line can only belong to the get() above. Cancelling
    // before it appeared might stop the request before it was sent.
    QVERIFY(m_sim.waitFor(QStringLiteral("REQ "), 5000));
    endpoint.handler()->cancel();
    QTest::qWait(500);
    // The spies have been attached since the start, so the zero covers both cancelled requests.
    QCOMPARE(response.size() + error.size(), 0);
    endpoint.get(m_device);
    QTRY_COMPARE_WITH_TIMEOUT(response.size(), 1, 5000);
    QCOMPARE(error.size(), 0);
}

void TestAX50Requests::tricklingAnswerHitsTheDeadline()
{
    // One byte every 50 ms: the transfer never falls silent, the whole answer
    // would take seconds.
    QVERIFY(startSim({"--trickle", "50"}));
    AX50DeviceInfoEndpoint endpoint(&m_manager, nullptr);
    // Far below the 5 s the test waits, so the error seen comes from the handler's own limit.
    endpoint.handler()->setDeadline(800);
    QSignalSpy response(&endpoint, &AX50DeviceInfoEndpoint::responseReturned);
    QSignalSpy error(&endpoint, &AX50DeviceInfoEndpoint::requestError);
    endpoint.get(m_device);
    QTRY_COMPARE_WITH_TIMEOUT(error.size(), 1, 5000);
    QCOMPARE(response.size(), 0);
    QCOMPARE(LogCapture::count(FinalWarning, QStringLiteral("no complete answer within 800 ms")), 1);
    QCOMPARE(LogCapture::count(RetryWarning), 0); // slowness is not retried at once
    QVERIFY(!endpoint.handler()->isBusy());

    // The handler is free again: the next poll is served.
    QVERIFY(m_sim.set(QStringLiteral("trickle"), QStringLiteral("0")));
    endpoint.get(m_device);
    QTRY_COMPARE_WITH_TIMEOUT(response.size(), 1, 5000);
    // One request was cut off by the deadline and one was served. A retry of the first would make
    // it three.
    QCOMPARE(m_sim.requests(QStringLiteral("/api/json/deviceinfo")).size(), 2);
}

void TestAX50Requests::compressedAnswerIsRefused_data()
{
    QTest::addColumn<QString>("ratio");
    QTest::addColumn<QString>("size");
    // Both under the size cap on the wire; the second far over it inflated.
    QTest::newRow("gzip 15:1") << QStringLiteral("15") << QString::number(256 * 1024);
    // Four times the limit at 35:1 is about 4/35, or 11%, of the limit on the wire. Counting the
    // received bytes alone would let it pass.
    QTest::newRow("gzip 35:1") << QStringLiteral("35") << QString::number(4 * LocalRestRequestHandler::SizeLimit);
}

// The refusal has to come from the content encoding named in the final warning, not from the size,
// so the same message is expected for both rows.
void TestAX50Requests::compressedAnswerIsRefused()
{
    QFETCH(QString, ratio);
    QFETCH(QString, size);
    QVERIFY(startSim({"--gzip-ratio", ratio, "--gzip-size", size}));
    AX50DeviceInfoEndpoint endpoint(&m_manager, nullptr);
    endpoint.handler()->setRetryDelay(20);
    QSignalSpy response(&endpoint, &AX50DeviceInfoEndpoint::responseReturned);
    QSignalSpy error(&endpoint, &AX50DeviceInfoEndpoint::requestError);
    endpoint.get(m_device);
    QTRY_COMPARE_WITH_TIMEOUT(error.size(), 1, 10000);
    QTest::qWait(100); // nothing further may follow
    QCOMPARE(response.size(), 0);
    QCOMPARE(LogCapture::count(FinalWarning, QStringLiteral("answer in content encoding gzip, which was not asked for")), 1);
    // Bad input, not a transient failure: asked once.
    QCOMPARE(LogCapture::count(RetryWarning), 0);
    QCOMPARE(m_sim.requests(QStringLiteral("/api/json/deviceinfo")).size(), 1);
    // The simulator notes the encoding the request asked for. Identity means uncompressed, which
    // is why gzip counts as not asked for.
    QCOMPARE(m_sim.count(QStringLiteral("ENC identity")), 1);
    QVERIFY(!endpoint.handler()->isBusy());
}

// The rows mix JSON of the wrong shape or name with text that does not parse as JSON at all. Both
// kinds must end in the same refusal.
void TestAX50Requests::answersThatAreNotTheDevice_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("other kind of answer") << QStringLiteral("wrong-name");
    QTest::newRow("web page") << QStringLiteral("html");
    QTest::newRow("empty array") << QStringLiteral("array");
    QTest::newRow("null") << QStringLiteral("null");
    QTest::newRow("cut-off JSON") << QStringLiteral("garbage");
}

void TestAX50Requests::answersThatAreNotTheDevice()
{
    QFETCH(QString, mode);
    QVERIFY(startSim({"--info-mode", mode}));
    AX50DeviceInfoEndpoint endpoint(&m_manager, nullptr);
    QSignalSpy response(&endpoint, &AX50DeviceInfoEndpoint::responseReturned);
    QSignalSpy error(&endpoint, &AX50DeviceInfoEndpoint::requestError);
    endpoint.get(m_device);
    QTRY_COMPARE_WITH_TIMEOUT(error.size(), 1, 5000);
    QCOMPARE(response.size(), 0);
    QCOMPARE(m_sim.requests().size(), 1); // a 200 is never retried
    // The warning names the full address, made of m_device and the path of the information
    // endpoint.
    QCOMPARE(LogCapture::count(QStringLiteral("refused answer from http://192.0.2.2/api/json/deviceinfo")), 1);
}

void TestAX50Requests::alarmAnswerKeepsTheWholeEnvelope()
{
    QVERIFY(startSim({"--alarm-signature", "0x1234", "--alarm-msg", "Door open", "--alarm-time", "20240305143000"}));
    AX50DeviceAlarmsEndpoint endpoint(&m_manager, nullptr);
    QSignalSpy response(&endpoint, &AX50DeviceAlarmsEndpoint::responseReturned);
    // Only the path is replaced: the request goes to the device's address.
    QUrl url = m_device;
    url.setPath(QStringLiteral("/somewhere/else"));
    endpoint.get(url);
    QTRY_COMPARE_WITH_TIMEOUT(response.size(), 1, 5000);
    // The first argument of the first emission. Finding both the name and the nested object in it
    // shows that the endpoint passes on the outer map and not just its object part.
    const QVariantMap answer = response.first().first().toMap();
    QCOMPARE(answer.value("name").toString(), QStringLiteral("Alarm"));
    QCOMPARE(answer.value("object").toMap().value("signature").toString(), QStringLiteral("0x1234"));
    // Comparing the whole list also shows that the path set above was not requested.
    QCOMPARE(m_sim.requests(), QStringList{QStringLiteral("/api/json/alarms")});
}

QTEST_GUILESS_MAIN(TestAX50Requests)
#include "tst_ax50requests.moc"
