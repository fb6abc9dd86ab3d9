/*
 * Runs UpdateChecker against a local server and checks whether a check ends in finished or failed,
 * and with which values. Most tests go through runCheck(), which makes a checker for one check,
 * lets the event loop run until a signal comes and returns the counts of both signals. A test sets
 * the server's responses before that call and afterwards also asks the server which requests it
 * saw, which shows whether a refusal came before or after the network was used. The tests for
 * replaced checks and for a null access manager drive the checker directly.
 */
#include "gzipsample.h"
#include "updatechecker.h"
#include "updateserver.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

// The update check against a loopback HTTPS server whose certificate comes
// from the test CA in the system store of this test's mount namespace.
class TestUpdateChecker : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void answers_data();
    void answers();
    void serversAndRedirects_data();
    void serversAndRedirects();
    void hungServerTimesOut();
    void boundedAnswer_data();
    void boundedAnswer();
    void onlyItsLatestReplyCounts();
    void noAccessManager();

private:
    // Both signals are counted rather than reduced to a yes or no, so that a check answering
    // twice, or with both signals, fails the comparison. The arguments are those of the first
    // finished and stay empty when there was none.
    struct Outcome
    {
        int finished = 0;
        int failed = 0;
        QVariantList arguments;
    };
    // Runs one check and waits until the checker has answered.
    Outcome runCheck(const QString &url, QNetworkAccessManager *manager, int timeoutMs = 0, int deadlineMs = 0);
};

void TestUpdateChecker::initTestCase()
{
    if (UpdateServer::tlsDir().isEmpty())
        QSKIP("needs the test CA (tests/zvxupd/with-test-ca.sh)");
}

// A limit of 0 leaves the checker's own default in place. The checker lives only in this call, so
// the counts are final on return.
TestUpdateChecker::Outcome TestUpdateChecker::runCheck(const QString &url, QNetworkAccessManager *manager,
                                                       int timeoutMs, int deadlineMs)
{
    UpdateChecker checker(url, manager);
    if (timeoutMs > 0)
        checker.setTransferTimeout(timeoutMs);
    if (deadlineMs > 0)
        checker.setDeadline(deadlineMs);
    // The spies must be connected before check(), or a signal sent during the call would be
    // missed.
    QSignalSpy finished(&checker, &UpdateChecker::finished);
    QSignalSpy failed(&checker, &UpdateChecker::failed);
    checker.check();
    // The checker's own deadline ends every check; this wait only stops a
    // checker that would not keep it.
    const int deadline = deadlineMs > 0 ? deadlineMs : UpdateChecker::DefaultDeadlineMs;
    (void)QTest::qWaitFor([&] { return finished.size() + failed.size() > 0; }, deadline + 30000);
    // Nothing more may follow for the same check.
    QTest::qWait(50);
    Outcome outcome{int(finished.size()), int(failed.size()), {}};
    if (!finished.isEmpty())
        outcome.arguments = finished.first();
    return outcome;
}

void TestUpdateChecker::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // True when the check must end in failed. The three columns after it are then not read.
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("doUpdate");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("checksum");

    // "ab" 32 times gives 64 hex digits, the length of a SHA-256 sum.
    const QString sum = QStringLiteral("ab").repeated(32);
    const QString address = QStringLiteral("https://127.0.0.1/files/setup.exe");
    QTest::newRow("update offered")
        << 200 << QByteArray(R"({"update":true,"data":"https://127.0.0.1/files/setup.exe","checksum":")" + sum.toLatin1() + R"("})")
        << false << true << address << sum;
    // The checker passes texts on as they came: the blanks and the upper case must survive, and
    // the unknown member "other" is ignored.
    QTest::newRow("texts unchanged")
        << 200 << QByteArray(R"({"update":true,"data":" x ","checksum":" AB ","other":1})")
        << false << true << " x " << " AB ";
    // An answer without the expected members is not an error: it ends in finished with false and
    // two empty texts. The same holds for the HTML page and the JSON array below, which are no
    // objects at all.
    QTest::newRow("empty object") << 200 << QByteArray("{}") << false << false << QString() << QString();
    QTest::newRow("html page") << 200 << QByteArray("<html><body>Maintenance</body></html>") << false << false
                               << QString() << QString();
    QTest::newRow("json array") << 200 << QByteArray("[1,2]") << false << false << QString() << QString();
    // A missing checksum does not turn the offer down here. The update is still reported, with an
    // empty checksum for the receiver to judge.
    QTest::newRow("no checksum") << 200 << QByteArray(R"({"update":true,"data":"https://127.0.0.1/files/setup.exe"})")
                                 << false << true << address << QString();
    QTest::newRow("no update") << 200 << QByteArray(R"({"update":false})") << false << false << QString() << QString();
    QTest::newRow("404") << 404 << QByteArray("{}") << true << false << QString() << QString();
    // The body offers an update, but the status decides: nothing of it may be reported.
    QTest::newRow("500") << 500 << QByteArray(R"({"update":true})") << true << false << QString() << QString();
}

void TestUpdateChecker::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, fails);

    UpdateServer server;
    QVERIFY(server.start());
    UpdateServer::Response response = UpdateServer::json(body);
    response.status = status;
    server.setResponse(QStringLiteral("/update"), response);

    QNetworkAccessManager manager;
    const Outcome outcome = runCheck(server.baseUrl() + "/update?version=1&id=abc", &manager);
    // Exactly one request, with path and query as they were given.
    QCOMPARE(server.requests(), QStringList{QStringLiteral("/update?version=1&id=abc")});
    QCOMPARE(outcome.failed, fails ? 1 : 0);
    QCOMPARE(outcome.finished, fails ? 0 : 1);
    if (!fails) {
        QFETCH(bool, doUpdate);
        QFETCH(QString, url);
        QFETCH(QString, checksum);
        // Compares order and values of the signal's arguments: whether to update, the address, the
        // checksum.
        QCOMPARE(outcome.arguments, (QVariantList{doUpdate, url, checksum}));
    }
}

void TestUpdateChecker::serversAndRedirects_data()
{
    QTest::addColumn<QString>("kind");
    // Requests the server sees in total. A refused redirect counts 1, for /update alone; a
    // followed one counts 2, with /target.
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("refused");
    // Verification stays on: a certificate outside the store is refused.
    QTest::newRow("untrusted certificate") << "untrusted" << 0 << true;
    QTest::newRow("plain http off loopback") << "http" << 0 << true;
    QTest::newRow("redirect to http") << "redirect-http" << 1 << true;
    QTest::newRow("redirect to other host") << "redirect-host" << 1 << true;
    QTest::newRow("redirect on the same host") << "redirect-same" << 2 << false;
}

// The server answers /update with a redirect whose target depends on kind. Whether the target was
// fetched tells a refused redirect from a followed one.
void TestUpdateChecker::serversAndRedirects()
{
    QFETCH(QString, kind);
    QFETCH(int, requests);
    QFETCH(bool, refused);

    UpdateServer server(kind == QLatin1String("untrusted") ? UpdateServer::Certificate::Untrusted
                                                           : UpdateServer::Certificate::Trusted);
    QVERIFY(server.start());
    // The target holds a valid answer, so a redirect followed against the rules would end in
    // finished and not fail for some other reason.
    server.setResponse(QStringLiteral("/target"), UpdateServer::json(R"({"update":true})"));
    UpdateServer::Response redirect;
    redirect.status = 302;
    // The last branch also serves the kinds "untrusted" and "http", which never get as far as
    // reading a redirect: the expected request count there is 0.
    if (kind == QLatin1String("redirect-same"))
        redirect.location = "/target";
    else if (kind == QLatin1String("redirect-http"))
        redirect.location = QStringLiteral("http://127.0.0.1:%1/target").arg(server.serverPort()).toLatin1();
    else
        redirect.location = QStringLiteral("https://localhost:%1/target").arg(server.serverPort()).toLatin1();
    server.setResponse(QStringLiteral("/update"), redirect);

    const QString url = kind == QLatin1String("http") ? QStringLiteral("http://192.0.2.1:9/update")
                                                      : server.baseUrl() + QStringLiteral("/update");
    QNetworkAccessManager manager;
    const Outcome outcome = runCheck(url, &manager);
    QCOMPARE(outcome.failed, refused ? 1 : 0);
    QCOMPARE(outcome.finished, refused ? 0 : 1);
    QCOMPARE(server.requests().size(), requests);
    // Counted apart from the total, so that two requests for /update could not pass for a followed
    // redirect.
    QCOMPARE(server.requestCount(QStringLiteral("/target")), refused ? 0 : 1);
}

// The server takes the request and sends nothing, so only the transfer time-out of 1000 ms can end
// the check this early.
void TestUpdateChecker::hungServerTimesOut()
{
    UpdateServer server;
    QVERIFY(server.start());
    UpdateServer::Response hang;
    hang.stall = UpdateServer::Response::BeforeAnswer;
    server.setResponse(QStringLiteral("/update"), hang);

    QNetworkAccessManager manager;
    QElapsedTimer timer;
    timer.start();
    const Outcome outcome = runCheck(server.baseUrl() + QStringLiteral("/update"), &manager, 1000);
    QCOMPARE(outcome.failed, 1);
    QCOMPARE(outcome.finished, 0);
    // The time includes the 50 ms that runCheck() waits after the answer, so about 1050 ms are
    // expected. The rest is room for a slow machine.
    QVERIFY2(timer.elapsed() < 5000, "the time limit ends the request");
}

void TestUpdateChecker::boundedAnswer_data()
{
    QTest::addColumn<QString>("kind");
    // The text the checker must log. It tells the rows apart, as each of them ends in the same
    // failed signal.
    QTest::addColumn<QString>("reason");
    // As in runCheck(), 0 stands for the checker's default.
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("deadlineMs");
    // A byte now and then keeps the transfer time-out from striking: its
    // gaps stay far below the time-out even when the machine is busy.
    QTest::newRow("answer trickles") << "trickle" << "no complete answer within 6000 ms" << 3000 << 6000;
    // The refusals below come with the answer's first bytes: the checker's
    // own limits, so a slow machine does not meet a time-out first.
    // Still a valid object, only far too large for the answer it stands for.
    QTest::newRow("answer too large") << "large"
                                      << QStringLiteral("answer larger than %1 bytes").arg(UpdateChecker::MaxAnswerBytes)
                                      << 0 << 0;
    // Under the cap on the wire, four times over it inflated: refused as it is.
    QTest::newRow("answer compressed") << "gzip" << QStringLiteral("answer in content encoding gzip, which was not asked for")
                                       << 0 << 0;
}

// Each answer is valid JSON in itself, since blanks before the object are allowed. What must be
// refused is its pace, its size or its encoding, and the logged reason shows which of them struck.
void TestUpdateChecker::boundedAnswer()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QFETCH(int, timeoutMs);
    QFETCH(int, deadlineMs);
    UpdateServer server;
    QVERIFY(server.start());
    const QByteArray answer = R"({"update":true,"data":"https://127.0.0.1/files/setup.exe","checksum":")"
        + QByteArray("ab").repeated(32) + R"("})";
    // The trickle announces a size within the cap; the other one does not.
    UpdateServer::Response response = UpdateServer::json(QByteArray(4 << 10, ' ') + answer);
    if (kind == QLatin1String("trickle")) {
        response.stall = UpdateServer::Response::Trickle;
    } else if (kind == QLatin1String("gzip")) {
        // The padding counts before compression: the inflated answer is four times the cap, while
        // the blanks shrink to little on the wire.
        response.body = GzipSample::padded(answer, 4 * UpdateChecker::MaxAnswerBytes, 15);
        response.contentEncoding = "gzip";
        // Holds up the premise of this row. A body at or over the cap could be refused for its
        // size, and the encoding would not be tested.
        QVERIFY(response.body.size() < UpdateChecker::MaxAnswerBytes);
    } else {
        // Adds 1048576 blanks to the 4096 already there.
        response.body.prepend(QByteArray(1 << 20, ' '));
    }
    server.setResponse(QStringLiteral("/update"), response);

    const QString url = server.baseUrl() + QStringLiteral("/update");
    // Both messages must be registered before the check runs. A message that never comes, or comes
    // with another reason, fails the test; the outcome itself holds only counts.
    QTest::ignoreMessage(QtInfoMsg, qPrintable(QStringLiteral("Checking %1 for update").arg(url)));
    QTest::ignoreMessage(QtInfoMsg,
                         qPrintable(QStringLiteral("An error has occured while checking %1 for updates: %2").arg(url, reason)));
    QNetworkAccessManager manager;
    const Outcome outcome = runCheck(url, &manager, timeoutMs, deadlineMs);
    QCOMPARE(outcome.failed, 1);
    QCOMPARE(outcome.finished, 0);
    // One request, and it asked for an uncompressed answer. That is why the gzip answer may be
    // refused without being inflated.
    QCOMPARE(server.acceptEncodings(), QList<QByteArray>{"identity"});
}

// Three replies are open on one access manager, and only the last check's may lead to a signal.
void TestUpdateChecker::onlyItsLatestReplyCounts()
{
    UpdateServer server;
    QVERIFY(server.start());
    server.setResponses(QStringLiteral("/update"), {UpdateServer::json(R"({"update":true,"data":"first"})"),
                                                    UpdateServer::json(R"({"update":true,"data":"second"})")});
    // A valid offer as well: if the checker took the foreign reply for its own, it would show as a
    // finished too many.
    server.setResponse(QStringLiteral("/other"), UpdateServer::json(R"({"update":true,"data":"other"})"));

    QNetworkAccessManager manager;
    UpdateChecker checker(server.baseUrl() + QStringLiteral("/update"), &manager);
    QSignalSpy finished(&checker, &UpdateChecker::finished);
    QSignalSpy failed(&checker, &UpdateChecker::failed);
    // Another user of the same access manager, and a check replaced by a
    // second one before its answer came.
    QNetworkReply *foreign = manager.get(QNetworkRequest(QUrl(server.baseUrl() + QStringLiteral("/other"))));
    checker.check();
    // Replaces the check just started. The one given up must end silently, with neither finished
    // nor failed.
    checker.check();
    // Waits until both checks and the foreign request have reached the server. Otherwise a first
    // check that was never sent would leave nothing to ignore.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 3, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(foreign->isFinished() && finished.size() >= 1, 10000);
    // Time for a signal from the replaced check to turn up before the counts are compared.
    QTest::qWait(200);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(finished.size(), 1);
    delete foreign;
}

// Without an access manager check() logs a warning and returns. No signal follows, so a caller
// must not wait for one in this case.
void TestUpdateChecker::noAccessManager()
{
    UpdateChecker checker(QStringLiteral("https://127.0.0.1/update"), nullptr);
    QSignalSpy finished(&checker, &UpdateChecker::finished);
    QSignalSpy failed(&checker, &UpdateChecker::failed);
    // The blank at the end belongs to the message: QtTest compares the whole text.
    QTest::ignoreMessage(QtWarningMsg, "no access manager is available ");
    checker.check();
    QTest::qWait(50);
    QCOMPARE(finished.size() + failed.size(), 0);
}

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"
