/*
 * Drives the sign-in return handler end to end: a local HTTP server passes each request to it, and
 * a cloud manager exchanges the code with the cloud simulator. A test announces a state and its
 * verifier, optionally lets the simulator issue the code, requests the return address and checks
 * status, redirect and number of token requests. The simulator, manager and server live for the
 * whole run, so token requests are compared with a count taken beforehand, while the login
 * sequences are new for each test. Codes, verifiers and tokens collect in one list, which the last
 * test looks for in the log.
 */
#include "cloudmanager.h"
#include "cloudsimulator.h"
#include "httpserverwrapper.h"
#include "logger.h"
#include "loginsequences.h"
#include "signinrequesthandler.h"
#include "systemhelper.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace {
const QString kAppId = QStringLiteral("ZorvexConnector:2025.04.0.883");
// The query part makes the redirect comparison cover a full address, not just host and path.
const QString kSuccess = QStringLiteral("https://app.example.test/welcome?x=1");
const QString kError = QStringLiteral("https://login.example.test/error?brand=kz");

struct Answer
{
    bool finished = false;
    // Stays 0 when no HTTP response arrived, as after an aborted request.
    int status = 0;
    QByteArray location;
    QByteArray cacheControl;
    QByteArray body;
    // Counted from sending the request, so it includes the delay before an abort.
    qint64 elapsedMs = 0;
};
} // namespace

// The sign-in return served by a real loopback HTTP server, exchanged by a
// real cloud manager against the cloud simulator.
class TestSignInRequestHandler : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void incompleteReturnIsRefused_data();
    void incompleteReturnIsRefused();
    void unknownStateIsRefused();
    void knownStateIsExchangedOnce();
    void expiredStateIsRefused();
    void redirectFollowsThisExchange_data();
    void redirectFollowsThisExchange();
    void clientGoneBeforeTheAnswer();
    void returnBeforeTheCloudSideExists();
    // Has to stay the last slot: Qt Test runs slots in declaration order, and this one checks the
    // secrets that the tests before it have gathered.
    void noSecretReachedTheLog();

private:
    Answer get(const QString &pathAndQuery, int abortAfterMs = -1);
    void announce(const QString &state, const QString &verifier, const QString &code, bool issue = true);
    bool signIn();

    Logger *m_logger = nullptr;
    CloudSimulator *m_cloud = nullptr;
    CloudManager *m_manager = nullptr;
    HttpServerWrapper *m_server = nullptr;
    QNetworkAccessManager *m_network = nullptr;
    // Replaced before each test, and by the expiry test with a short-lived one, so the route must
    // fetch the pointer anew for each request.
    std::unique_ptr<LoginSequences> m_sequences;
    // When false, the route hands the handler a null cloud manager.
    bool m_withCloudManager = true;
    int m_port = 0;
    // Numbers states, codes and verifiers so that no two sign-ins in the run share one.
    int m_counter = 0;
    // Grows over the whole run; init() must not clear it, or the log check would lose the earlier
    // tests' values.
    QStringList m_secrets;
};

void TestSignInRequestHandler::initTestCase()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    SystemHelper::initConfigurationBasePath();
    m_logger = new Logger(this);
    // Debug output is on for everything but Qt's own categories, so the search for secrets covers
    // the debug lines too.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\nqt.*.debug=false"));
    m_cloud = new CloudSimulator(this);
    QVERIFY(m_cloud->listen() > 0);
    m_cloud->exportEnvironment();

    m_manager = new CloudManager(this, kAppId, nullptr);
    // The spy is connected before start(), otherwise a signal sent during that call would be
    // missed.
    QSignalSpy initalized(m_manager, &CloudManager::initalized);
    m_manager->start();
    QVERIFY(initalized.wait(5000));

    m_server = new HttpServerWrapper(this);
    // The settings are built per request because their sources change: m_port is still 0 when the
    // route is added, and each test swaps m_sequences and may turn the cloud manager off. The
    // tests also expect this route to answer other paths, such as "/cb".
    m_server->addRoute(QStringLiteral("/"), [this](HttpRequest *request, HttpResponse *response) {
        SignInRequestHandler::Settings settings;
        settings.cloudManager = m_withCloudManager ? m_manager : nullptr;
        settings.loginSequences = m_sequences.get();
        settings.successRedirect = kSuccess;
        settings.errorRedirect = kError;
        settings.httpPort = m_port;
        SignInRequestHandler::handleSignInRequest(request, response, settings);
    });
    // Port 0 lets the system pick a free port; the redirect addresses are built from the number
    // returned.
    m_port = m_server->listen(QHostAddress::LocalHost, 0);
    QVERIFY(m_port > 0);
    m_network = new QNetworkAccessManager(this);
}

// Runs before each test and each data row, so a state left over from one row cannot be known in
// the next.
void TestSignInRequestHandler::init()
{
    m_sequences = std::make_unique<LoginSequences>();
    m_withCloudManager = true;
}

// Sends one request and waits for its end with the event loop running, which the client and server
// objects here need to make progress. A negative abortAfterMs means no abort; 200 drops the
// connection after about 200 ms.
Answer TestSignInRequestHandler::get(const QString &pathAndQuery, int abortAfterMs)
{
    // The path goes in last, so a percent escape in it such as "%2B" is not mistaken for a place
    // marker.
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(pathAndQuery)));
    // Without this the client would follow the 301 to the outside address and the redirect itself
    // could not be checked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = m_network->get(request);
    Answer answer;
    if (abortAfterMs >= 0) {
        QTest::qWait(abortAfterMs);
        reply->abort();
    }
    // Five seconds leave room for the handler's two-second limit on a failed exchange.
    answer.finished = QTest::qWaitFor([reply] { return reply->isFinished(); }, 5000);
    answer.elapsedMs = clock.elapsed();
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.location = reply->rawHeader("Location");
    answer.cacheControl = reply->rawHeader("Cache-Control");
    answer.body = reply->readAll();
    reply->deleteLater();
    return answer;
}

// Prepares a return: the state becomes known with its verifier, and the simulator gets the code
// with the matching challenge and redirect address. With issue false the state is known but the
// simulator has not been given the code, so an exchange of it is refused.
void TestSignInRequestHandler::announce(const QString &state, const QString &verifier, const QString &code, bool issue)
{
    m_sequences->insert(state, verifier);
    if (issue)
        m_cloud->issueCode(code, CloudSimulator::challengeFor(verifier), QStringLiteral("http://127.0.0.1:%1").arg(m_port));
    m_secrets << verifier << code;
}

// Brings the manager into the signed-in state through a complete return. The "pre-" names keep its
// state and code apart from those of the calling test.
bool TestSignInRequestHandler::signIn()
{
    const QString n = QString::number(++m_counter);
    announce(QStringLiteral("pre-state-") + n, QStringLiteral("pre-verifier-0123456789abcdefghijklmnopq-") + n,
             QStringLiteral("pre-code-") + n);
    const Answer answer = get(QStringLiteral("/?code=pre-code-%1&state=pre-state-%1").arg(n));
    m_secrets << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;
    return answer.status == 301 && answer.location == QUrl(kSuccess).toEncoded() && m_manager->isAuth();
}

void TestSignInRequestHandler::incompleteReturnIsRefused_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("neither") << QStringLiteral("/");
    QTest::newRow("code only") << QStringLiteral("/?code=secret-code-only");
    QTest::newRow("state only") << QStringLiteral("/?state=s1");
    QTest::newRow("other path") << QStringLiteral("/somewhere/else?x=1");
    QTest::newRow("log route without slash") << QStringLiteral("/debug");
}

void TestSignInRequestHandler::incompleteReturnIsRefused()
{
    QFETCH(QString, target);
    const int exchanges = m_cloud->tokenRequests.size();
    const Answer answer = get(target);
    QVERIFY(answer.finished);
    QCOMPARE(answer.status, 400);
    QVERIFY(answer.body.isEmpty());
    QCOMPARE(m_cloud->tokenRequests.size(), exchanges);
    QTRY_VERIFY(TestSupport::readTextFile(Logger::currentFilePath())
                    .contains(QLatin1String("missing code or state. Please contact support. Request Url:")));
    m_secrets << QStringLiteral("secret-code-only");
}

void TestSignInRequestHandler::unknownStateIsRefused()
{
    announce(QStringLiteral("known"), QStringLiteral("verifier-of-known-0123456789abcdefghijkl"),
             QStringLiteral("code-unknown-state"), false);
    // State and code are both present, so only the unknown state can cause the 400.
    const Answer answer = get(QStringLiteral("/cb?code=code-unknown-state&state=not-announced"));
    QCOMPARE(answer.status, 400);
    QVERIFY(answer.body.isEmpty());
    const QString log = TestSupport::readTextFile(Logger::currentFilePath());
    // The logged address ends at the path: the query with code and state is left out.
    QVERIFY(log.contains(QLatin1String("state is not known. Please contact support. Request Url: \"/cb\"")));
    // The announced state is still there for its own return.
    QVERIFY(m_sequences->contains(QStringLiteral("known")));
}

void TestSignInRequestHandler::knownStateIsExchangedOnce()
{
    const QString verifier = QStringLiteral("vErIfIeR-once-0123456789_abcdefghijklmnopqrstuvwxyz.~");
    // Characters with a meaning in a query show that the code is escaped and decoded exactly once:
    // it travels as "c0de%2Bwith%2Fodd%3Dchars%26more". Unescaped, the "&" would end the value at
    // "chars".
    const QString code = QStringLiteral("c0de+with/odd=chars&more");
    announce(QStringLiteral("st-once"), verifier, code);
    const int exchanges = m_cloud->tokenRequests.size();
    const QString target = QStringLiteral("/?code=%1&state=st-once").arg(QString::fromLatin1(QUrl::toPercentEncoding(code)));

    const Answer answer = get(target);
    QCOMPARE(answer.status, 301);
    QCOMPARE(answer.location, QUrl(kSuccess).toEncoded());
    QCOMPARE(answer.cacheControl, QByteArray("no-cache"));
    QVERIFY(answer.body.isEmpty());
    QVERIFY(m_manager->isAuth());
    QCOMPARE(m_cloud->tokenRequests.size(), exchanges + 1);
    // A reference into the simulator's list, so it is read before another exchange can add to that
    // list.
    const CloudSimulator::TokenRequest &exchange = m_cloud->tokenRequests.last();
    QCOMPARE(exchange.field(QStringLiteral("code")), code);
    QCOMPARE(exchange.field(QStringLiteral("code_verifier")), verifier);
    QCOMPARE(exchange.field(QStringLiteral("redirect_uri")), QStringLiteral("http://127.0.0.1:%1").arg(m_port));
    m_secrets << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;

    // The same return again: the state was used up.
    const Answer replay = get(target);
    QCOMPARE(replay.status, 400);
    QCOMPARE(m_cloud->tokenRequests.size(), exchanges + 1);
}

void TestSignInRequestHandler::expiredStateIsRefused()
{
    m_sequences = std::make_unique<LoginSequences>(100ms);
    // The code is issued, so the refusal below can only come from the state's age: 100 ms of life
    // against a wait of 150 ms.
    announce(QStringLiteral("st-old"), QStringLiteral("verifier-old-0123456789abcdefghijklmnopqr"),
             QStringLiteral("code-old"));
    QVERIFY(m_sequences->contains(QStringLiteral("st-old")));
    QTest::qWait(150);
    QVERIFY(!m_sequences->contains(QStringLiteral("st-old")));
    const int exchanges = m_cloud->tokenRequests.size();
    QCOMPARE(get(QStringLiteral("/?code=code-old&state=st-old")).status, 400);
    QCOMPARE(m_cloud->tokenRequests.size(), exchanges);
}

void TestSignInRequestHandler::redirectFollowsThisExchange_data()
{
    QTest::addColumn<bool>("signedInBefore");
    QTest::addColumn<bool>("codeIssued");
    QTest::addColumn<QString>("target");
    QTest::newRow("signed out, good code") << false << true << kSuccess;
    // A refused code still gets a 301, to the error address; 400 is kept for returns with a
    // missing or unknown state.
    QTest::newRow("signed out, refused code") << false << false << kError;
    QTest::newRow("signed in, good code") << true << true << kSuccess;
    // The old sign-in must not count as this exchange's success.
    QTest::newRow("signed in, refused code") << true << false << kError;
}

void TestSignInRequestHandler::redirectFollowsThisExchange()
{
    QFETCH(bool, signedInBefore);
    QFETCH(bool, codeIssued);
    QFETCH(QString, target);
    if (signedInBefore)
        QVERIFY(signIn());
    else
        m_manager->signOut();
    QCOMPARE(m_manager->isAuth(), signedInBefore);
    const QString oldToken = m_manager->accessToken().token();

    const QString n = QString::number(++m_counter);
    announce(QStringLiteral("st-") + n, QStringLiteral("verifier-0123456789abcdefghijklmnopqrst-") + n,
             QStringLiteral("code-") + n, codeIssued);
    const int exchanges = m_cloud->tokenRequests.size();
    QString answeredToken;
    // What the cloud manager holds at the moment the browser is answered.
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/?code=code-%2&state=st-%2").arg(m_port).arg(n)));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = m_network->get(request);
    // The reply outlives this wait if it runs out.
    QObject context;
    // The signal comes with the response headers, before the reply finishes. The context object
    // dies before answeredToken, which ends the connection before the captured reference can
    // dangle.
    connect(reply, &QNetworkReply::metaDataChanged, &context,
            [&] { answeredToken = m_manager->accessToken().token(); });
    QVERIFY(QTest::qWaitFor([reply] { return reply->isFinished(); }, 60000));
    const qint64 elapsed = clock.elapsed();
    // Deletion waits for the event loop, so the reply can still be read below as long as nothing
    // there runs the loop.
    reply->deleteLater();

    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 301);
    QCOMPARE(reply->rawHeader("Location"), QUrl(target).toEncoded());
    QCOMPARE(reply->rawHeader("Cache-Control"), QByteArray("no-cache"));
    QCOMPARE(m_cloud->tokenRequests.size(), exchanges + 1);
    if (target == kSuccess) {
        QVERIFY(m_manager->isAuth());
        QCOMPARE(answeredToken, m_cloud->lastAccessToken);
        // In the row that was already signed in, this shows that the redirect waited for the new
        // token instead of going by the old one.
        QVERIFY(answeredToken != oldToken);
        m_secrets << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;
    } else {
        QVERIFY(!m_manager->isAuth());
        // A refused exchange is answered only when the two-second limit runs out; 1900 allows 100
        // ms of timer slack.
        QVERIFY2(elapsed >= 1900, QByteArray::number(elapsed));
        QVERIFY(TestSupport::readTextFile(Logger::currentFilePath())
                    .contains(QLatin1String("failed to complete authentication within two seconds")));
    }
}

void TestSignInRequestHandler::clientGoneBeforeTheAnswer()
{
    m_manager->signOut();
    announce(QStringLiteral("st-gone"), QStringLiteral("verifier-gone-0123456789abcdefghijklmnop"),
             QStringLiteral("code-gone"), false);
    const int exchanges = m_cloud->tokenRequests.size();
    const Answer answer = get(QStringLiteral("/?code=code-gone&state=st-gone"), 200);
    QVERIFY(answer.finished);
    QCOMPARE(answer.status, 0);
    // The exchange goes on; the wait ends without anyone to answer.
    QTRY_COMPARE(m_cloud->tokenRequests.size(), exchanges + 1);
    // Outlasts the handler's two-second limit, so that it runs out within this test, with the
    // client gone.
    QTest::qWait(2100);
}

void TestSignInRequestHandler::returnBeforeTheCloudSideExists()
{
    m_withCloudManager = false;
    announce(QStringLiteral("st-early"), QStringLiteral("verifier-early-0123456789abcdefghijklmnop"),
             QStringLiteral("code-early"), false);
    const int exchanges = m_cloud->tokenRequests.size();
    const Answer answer = get(QStringLiteral("/?code=code-early&state=st-early"));
    QCOMPARE(answer.status, 301);
    QCOMPARE(answer.location, QUrl(kError).toEncoded());
    // Well under two seconds: with no cloud manager the error redirect comes without the wait for
    // an exchange.
    QVERIFY(answer.elapsedMs < 1500);
    QCOMPARE(m_cloud->tokenRequests.size(), exchanges);
}

void TestSignInRequestHandler::noSecretReachedTheLog()
{
    const QString log = TestSupport::readTextFile(Logger::currentFilePath());
    // Shows that the exchanges did write to this log, so that finding no secret in it means
    // something.
    QVERIFY(log.contains(QLatin1String("Requesting access token query data")));
    QVERIFY(!m_secrets.isEmpty());
    for (const QString &secret : std::as_const(m_secrets)) {
        QVERIFY2(!log.contains(secret), qPrintable(secret));
        // A code with special characters could also appear in its escaped form, as it does in the
        // request address.
        QVERIFY2(!log.contains(QString::fromLatin1(QUrl::toPercentEncoding(secret))), qPrintable(secret));
    }
}

QTEST_GUILESS_MAIN(TestSignInRequestHandler)
#include "tst_signinrequesthandler.moc"
