/*
 * Runs OAuth2Authentication against a local CloudSimulator, and for one test against a separate
 * OpenID server, checking where token requests go, when tokens are refreshed or expire, and what a
 * failed answer leads to. init() builds a simulator and a network manager for each test row, the
 * test then builds its authentication on top of them, and cleanup() notes the tokens and deletes
 * all three. Time-outs and the retry schedule come from environment variables, which are set
 * before any authentication is made. Log and secrets are gathered over the whole run, and the
 * final test searches the one for the other.
 */
#include "cloudsimulator.h"
#include "oidcpeer.h"
#include "logscan.h"
#include "oauth2authentication.h"
#include "oauth2authentication_p.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdlib>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

namespace {
// Expected as client_id at the older endpoint; the OpenID endpoint gets "zvx" instead, see
// refreshGoesOnlyToConfiguredEndpoints().
const QString kAppId = QStringLiteral("ZorvexConnector:2025.04.0.883");
const QString kRedirect = QStringLiteral("http://127.0.0.1:50321");
// Has no dots, so it is no JSON web token and names no issuer; a refresh with it goes to the older
// endpoint. Tests that want such a refresh to succeed insert it in acceptedRefreshTokens first.
const QString kOpaque = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kVerifier = QStringLiteral("verifier-verifier-verifier-verifier-verifier");

// Both values are milliseconds. The deadline has to be the longer one: an answer that trickles in
// keeps a transfer busy, and the "trickled" row expects the deadline to end it. That row also
// spells out 1500 in its log text, so the two change together.
const QByteArray kTransferTimeout = QByteArrayLiteral("500");
const QByteArray kDeadline = QByteArrayLiteral("1500");

// The ways a token request starts.
enum class TokenPath { RefreshTimer, StartUpRefresh, Retry, CodeExchange };

// For an authentication made meanwhile: the short time-outs of the other
// cases would end a request whose answer the test holds on a loaded machine.
struct LongTokenTimeouts
{
    // A minute is far above the 5 s the tests wait, so a held request cannot time out before the
    // test releases it.
    LongTokenTimeouts()
    {
        qputenv("ZVX_OAUTH_TRANSFER_TIMEOUT", "60000");
        qputenv("ZVX_OAUTH_DEADLINE", "60000");
    }
    // Puts back the suite's fixed values, not whatever was set before, so that later tests get the
    // short time-outs again.
    ~LongTokenTimeouts()
    {
        qputenv("ZVX_OAUTH_TRANSFER_TIMEOUT", kTransferTimeout);
        qputenv("ZVX_OAUTH_DEADLINE", kDeadline);
    }
};
} // namespace

// Qt Test runs the private slots in the order they are declared, not the order they are defined
// below. A slot ending in _data fills the rows for the test of the same name, and init() and
// cleanup() run around each row.
class TestOAuth2Authentication : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void opaqueTokenIsRefreshedAtTheOlderIssuer();
    void refreshRefusedWith400SignsOut();
    void failedRefreshIsRetriedAfterTheTruncatedInterval();
    void refreshLeadTime_data();
    void refreshLeadTime();
    void shortLivedAccessTokenIsRefreshedAtHalfItsLifetime();
    void refreshIsDueUntilANewTokenArrives();
    void freshTokenResponseCancelsTheStaleExpiry();
    void transientRefreshFailureKeepsTheAccessToken();
    void tokenAnswerCutAfterItsStatusFailsOnce_data();
    void tokenAnswerCutAfterItsStatusFailsOnce();
    void tokenAnswerIsBounded_data();
    void tokenAnswerIsBounded();
    void everyLifetimeArmsBothTimers_data();
    void everyLifetimeArmsBothTimers();
    void lifetimeFromTheExpClaimRefreshesInTime();
    void unusableTokenAnswerIsRetried_data();
    void unusableTokenAnswerIsRetried();
    void refreshGoesOnlyToConfiguredEndpoints_data();
    void refreshGoesOnlyToConfiguredEndpoints();
    void codeExchangeWhileSignedInSignsOutFirst();
    void withoutAppIdNothingIsSent();
    void codeExchangeAtOpenIdServer_data();
    void codeExchangeAtOpenIdServer();
    void signOutDropsTheAnswerOnItsWay_data();
    void signOutDropsTheAnswerOnItsWay();
    void laterOfTwoOverlappingCodeExchangesWins();
    // Has to stay the last slot: it judges the log lines and secrets that the tests before it have
    // left.
    void noSecretReachesTheLog();

private:
    // Stores the result in m_auth for cleanup() to delete. Call it once per test: a second call
    // would overwrite the pointer, and the first object has no parent to delete it.
    OAuth2Authentication *make(const QString &appId = kAppId);

    // Made once in initTestCase() and kept for the whole run, unlike the simulator.
    LogScan *m_log = nullptr;
    // Started by the first row that needs it and shared by the later ones; null until then.
    OidcPeer *m_oidc = nullptr;
    // Grows through the whole run. A test adds tokens here itself when they will have been
    // replaced or cleared by the time cleanup() looks.
    QStringList m_secrets;
    // New for each row, so request lists, counters and failure settings begin afresh and need no
    // resetting in the tests.
    CloudSimulator *m_cloud = nullptr;
    QNetworkAccessManager *m_nam = nullptr;
    // Null between tests, and throughout a test that makes no authentication, which is why
    // cleanup() checks it.
    OAuth2Authentication *m_auth = nullptr;
};

void TestOAuth2Authentication::initTestCase()
{
    m_log = new LogScan;
    // The simulator listens on this machine; a proxy set up for the system must not get in
    // between.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    qputenv("ZVX_OAUTH_TRANSFER_TIMEOUT", kTransferTimeout);
    qputenv("ZVX_OAUTH_DEADLINE", kDeadline);
    // Read as a number of seconds and truncated: a first retry after 1 s.
    qputenv("ZVX_OAUTH_RETRY_INTERVAL_INITIAL", "1.9");
    // Each wait is twice the one before: 1 s, then 2 s. tokenAnswerCutAfterItsStatusFailsOnce()
    // counts on the 2 s to notice a failure that was handled twice.
    qputenv("ZVX_OAUTH_RETRY_INTERVAL_GROWTH", "2");
    qputenv("ZVX_OAUTH_RETRY_MAX_COUNT", "3");
}

// The simulator has to be listening before a test asks for baseUrl(), and its environment is
// exported before any authentication is made. A failed QVERIFY here makes Qt Test skip the test
// body.
void TestOAuth2Authentication::init()
{
    m_cloud = new CloudSimulator(this);
    QVERIFY(m_cloud->listen() > 0);
    m_cloud->exportEnvironment();
    m_nam = new QNetworkAccessManager(this);
    // Replies are deleted after their finished signal. Spies on that signal therefore hold
    // pointers to deleted replies; count their entries, but do not follow them.
    m_nam->setAutoDeleteReplies(true);
}

// Notes the tokens first, since they go away with the objects. It sees just the pair held now and
// the pair issued last, so earlier ones are missed unless the test added them. The authentication
// is deleted before the network manager it was given.
void TestOAuth2Authentication::cleanup()
{
    if (m_auth)
        m_secrets << m_auth->accessToken().token() << m_auth->refreshToken().token();
    m_secrets << m_cloud->lastAccessToken << m_cloud->lastRefreshToken << kOpaque;
    delete m_auth;
    m_auth = nullptr;
    delete m_nam;
    delete m_cloud;
}

// The first address is the older token endpoint, the second the OpenID one. Which of them a
// refresh uses depends on the token's issuer.
OAuth2Authentication *TestOAuth2Authentication::make(const QString &appId)
{
    m_auth = new OAuth2Authentication(m_cloud->baseUrl() + QStringLiteral("/legacy/token"),
                                      m_cloud->baseUrl() + QStringLiteral("/sso/protocol/openid-connect/token"), appId,
                                      m_nam, nullptr);
    return m_auth;
}

void TestOAuth2Authentication::opaqueTokenIsRefreshedAtTheOlderIssuer()
{
    OAuth2Authentication *auth = make();
    QSignalSpy stateChanged(auth, &AbstractAuthentication::authenticationStateChanged);
    m_cloud->acceptedRefreshTokens.insert(kOpaque);

    auth->requestToken(kOpaque);
    // The token is stored at once, before any answer; isAuth() turns true when the access token
    // arrives.
    QCOMPARE(auth->refreshToken().token(), kOpaque);
    QVERIFY(!auth->isAuth());
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);
    QCOMPARE(stateChanged.size(), 1);

    QCOMPARE(m_cloud->tokenRequests.size(), 1);
    const CloudSimulator::TokenRequest request = m_cloud->tokenRequests.first();
    QCOMPARE(request.path, QStringLiteral("/legacy/token"));
    QCOMPARE(request.apiKey, CloudSimulator::ApiKey);
    // A list of pairs rather than a map, so the comparison also fixes the order of the form
    // fields.
    const QList<QPair<QString, QString>> expected{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                                  {QStringLiteral("refresh_token"), kOpaque},
                                                  {QStringLiteral("client_id"), kAppId}};
    QCOMPARE(request.fields, expected);
    // The refresh token from the answer has replaced the one that was sent.
    QCOMPARE(auth->refreshToken().token(), m_cloud->lastRefreshToken);
}

// A 400 means the refresh token itself is refused, so both tokens are dropped and the state
// changes to signed out. Compare transientRefreshFailureKeepsTheAccessToken(), where a 503 leaves
// both in place.
void TestOAuth2Authentication::refreshRefusedWith400SignsOut()
{
    OAuth2Authentication *auth = make();
    m_cloud->acceptedRefreshTokens.insert(kOpaque);
    auth->requestToken(kOpaque);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);

    // Created after the sign-in, so that the one change counted below is the sign-out.
    QSignalSpy stateChanged(auth, &AbstractAuthentication::authenticationStateChanged);
    QSignalSpy errors(auth, &OAuth2Authentication::requestTokenError);
    m_cloud->failNextRefreshes = 1;
    m_cloud->failStatus = 400;
    auth->requestToken(auth->refreshToken().token());
    QVERIFY(errors.wait(5000));
    QVERIFY(auth->accessToken().isEmpty());
    QVERIFY(auth->refreshToken().isEmpty());
    QCOMPARE(stateChanged.size(), 1);
    QCOMPARE(stateChanged.first().first().toBool(), false);
    // No retry without a refresh token.
    QTest::qWait(1300);
    // The sign-in and the refused refresh. The 1300 ms wait outlasts the first retry interval of 1
    // s, so a retry would have shown up as a third request.
    QCOMPARE(m_cloud->tokenRequests.size(), 2);
}

// Uses a 503 as the passing failure: the first request fails, the retry timer sends the same
// refresh token again, and the second answer signs in.
void TestOAuth2Authentication::failedRefreshIsRetriedAfterTheTruncatedInterval()
{
    OAuth2Authentication *auth = make();
    m_cloud->acceptedRefreshTokens.insert(kOpaque);
    m_cloud->failNextRefreshes = 1;
    m_cloud->failStatus = 503;
    QSignalSpy errors(auth, &OAuth2Authentication::requestTokenError);
    // requestToken is overloaded: the form without arguments is a signal that marks a request, the
    // one with a token is the call that starts it. Here it has to come twice, for the first try
    // and for the retry.
    QSignalSpy requests(auth, qOverload<>(&OAuth2Authentication::requestToken));

    QElapsedTimer clock;
    clock.start();
    auth->requestToken(kOpaque);
    QVERIFY(errors.wait(5000));
    // The refresh token is kept for the retry.
    QCOMPARE(auth->refreshToken().token(), kOpaque);
    QVERIFY(!auth->isAuth());

    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);
    QCOMPARE(requests.size(), 2);
    // Slightly less than the 1 s interval, as a timer may fire a little early.
    QVERIFY2(clock.elapsed() >= 950, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_cloud->tokenRequests.size(), 2);
}

// Despite its name, "lead" counts the seconds from the token's arrival to its refresh, not from
// the refresh to the expiry. "spread" is a number of seconds by which a long-lived token is
// refreshed earlier still.
void TestOAuth2Authentication::refreshLeadTime_data()
{
    QTest::addColumn<int>("expiresIn");
    QTest::addColumn<int>("spread");
    QTest::addColumn<int>("lead");
    // 3600 less 300 less the spread of 29 gives 3271.
    QTest::newRow("an hour") << 3600 << 29 << 3271;
    // One second above the limit the subtraction still applies: 331 - 300 - 0 = 31. At 330 the
    // rule changes to half the lifetime, and the spread of 29 in that row has no effect.
    QTest::newRow("just above the short limit") << 331 << 0 << 31;
    // Short-lived: half the lifetime, never a refresh every second.
    QTest::newRow("330 s") << 330 << 29 << 165;
    QTest::newRow("300 s") << 300 << 0 << 150;
    QTest::newRow("2 s") << 2 << 0 << 1;
    // Half of 1 s is 0 in whole seconds; the result is raised to 1, so that the refresh does not
    // fall due at once.
    QTest::newRow("1 s") << 1 << 0 << 1;
}

void TestOAuth2Authentication::refreshLeadTime()
{
    QFETCH(int, expiresIn);
    QFETCH(int, spread);
    QFETCH(int, lead);
    QCOMPARE(OAuth2AuthenticationPrivate::refreshLeadSeconds(expiresIn, spread), lead);
}

// With a lifetime of 2 s the refresh signal is due after about 1 s and the expiry after about 2 s.
// Nothing here answers the signal with a refresh, so the token really runs out.
void TestOAuth2Authentication::shortLivedAccessTokenIsRefreshedAtHalfItsLifetime()
{
    OAuth2Authentication *auth = make();
    m_cloud->acceptedRefreshTokens.insert(kOpaque);
    m_cloud->expiresIn = 2;
    QSignalSpy aboutToExpire(auth, &OAuth2Authentication::accessTokenAboutToExpire);
    auth->requestToken(kOpaque);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);
    // Starts after the sign-in, so its first entry is the expiry.
    QSignalSpy stateChanged(auth, &AbstractAuthentication::authenticationStateChanged);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(aboutToExpire.wait(3000));
    // Falling due for a refresh does not sign out: the token still has half its lifetime left.
    QVERIFY(auth->isAuth());
    // Expiry clears the access token and says so.
    QVERIFY(stateChanged.wait(3000));
    QVERIFY2(clock.elapsed() >= 800, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(stateChanged.first().first().toBool(), false);
    QVERIFY(!auth->isAuth());
    QCOMPARE(aboutToExpire.size(), 1);
}

// isRefreshDue() is a state, not a moment: false without a token and with a fresh one, true from
// accessTokenAboutToExpire on, and false again when the next answer is taken over.
void TestOAuth2Authentication::refreshIsDueUntilANewTokenArrives()
{
    OAuth2Authentication *auth = make();
    m_cloud->acceptedRefreshTokens.insert(kOpaque);
    m_cloud->expiresIn = 2;
    QVERIFY(!auth->isRefreshDue());
    QSignalSpy aboutToExpire(auth, &OAuth2Authentication::accessTokenAboutToExpire);
    auth->requestToken(kOpaque);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);
    QVERIFY(!auth->isRefreshDue());
    QVERIFY(aboutToExpire.wait(3000));
    QVERIFY(auth->isRefreshDue());
    // A long lifetime keeps the new token from falling due itself while the test is still looking.
    m_cloud->expiresIn = 3600;
    auth->requestToken(auth->refreshToken().token());
    QTRY_VERIFY_WITH_TIMEOUT(!auth->isRefreshDue(), 5000);
    QVERIFY(auth->isAuth());
}

// Reuses one refresh token for both answers, so the timers must be set anew by each answer and not
// merely when the refresh token changes.
void TestOAuth2Authentication::freshTokenResponseCancelsTheStaleExpiry()
{
    OAuth2Authentication *auth = make();
    m_cloud->acceptedRefreshTokens.insert(kOpaque);
    m_cloud->rotateRefreshTokens = false;
    m_cloud->expiresIn = 1;
    auth->requestToken(kOpaque);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);
    // Same refresh token, long-lived access token: the 1 s expiry is gone.
    m_cloud->expiresIn = 3600;
    auth->requestToken(kOpaque);
    // Wait for the second request first. The simulator issues tokens as a request comes in, so
    // until then lastAccessToken is still the old token and the next comparison would pass too
    // early.
    QTRY_COMPARE_WITH_TIMEOUT(m_cloud->tokenRequests.size(), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(auth->accessToken().token(), m_cloud->lastAccessToken, 5000);
    // Longer than the first token's 1 s, so its expiry would have struck by now if it were still
    // pending.
    QTest::qWait(1500);
    QVERIFY(auth->isAuth());
    QCOMPARE(auth->refreshToken().token(), kOpaque);
}

// A 503 says nothing against the tokens, so the access token stays in use, no state change is
// signalled, and the retry replaces it later.
void TestOAuth2Authentication::transientRefreshFailureKeepsTheAccessToken()
{
    OAuth2Authentication *auth = make();
    m_cloud->acceptedRefreshTokens.insert(kOpaque);
    auth->requestToken(kOpaque);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);
    const QString stillValid = auth->accessToken().token();

    QSignalSpy stateChanged(auth, &AbstractAuthentication::authenticationStateChanged);
    QSignalSpy errors(auth, &OAuth2Authentication::requestTokenError);
    m_cloud->failNextRefreshes = 1;
    m_cloud->failStatus = 503;
    auth->requestToken(auth->refreshToken().token());
    QVERIFY(errors.wait(5000));
    QCOMPARE(auth->accessToken().token(), stillValid);
    QVERIFY(auth->isAuth());
    QCOMPARE(stateChanged.size(), 0);
    // The retry (1 s here) brings fresh tokens.
    QTRY_VERIFY_WITH_TIMEOUT(auth->accessToken().token() != stillValid, 5000);
    // The sign-in, the 503 and the retry.
    QCOMPARE(m_cloud->tokenRequests.size(), 3);
    QCOMPARE(errors.size(), 1);
}

void TestOAuth2Authentication::tokenAnswerCutAfterItsStatusFailsOnce_data()
{
    // Chooses how the answer breaks off: the connection closes, or it stays open and the client's
    // own time-out has to end the request.
    QTest::addColumn<bool>("hang");
    QTest::newRow("connection dropped") << false;
    QTest::newRow("body never completes") << true;
}

// The status alone looks like success, yet the body is incomplete. However the request ends, it
// must count as one failure, with one error signal and one retry.
void TestOAuth2Authentication::tokenAnswerCutAfterItsStatusFailsOnce()
{
    QFETCH(bool, hang);
    // Built without make(), because the endpoints lie at rawBaseUrl(). Assigning m_auth still
    // leaves the deletion to cleanup().
    m_auth = new OAuth2Authentication(m_cloud->rawBaseUrl() + QStringLiteral("/legacy/token"),
                                      m_cloud->rawBaseUrl() + QStringLiteral("/sso/protocol/openid-connect/token"),
                                      kAppId, m_nam, nullptr);
    OAuth2Authentication *auth = m_auth;
    m_cloud->acceptedRefreshTokens.insert(kOpaque);
    m_cloud->cutNextRefreshes = 1;
    m_cloud->hangCutAnswers = hang;
    QSignalSpy errors(auth, &OAuth2Authentication::requestTokenError);
    QSignalSpy requests(auth, qOverload<>(&OAuth2Authentication::requestToken));
    QElapsedTimer clock;
    clock.start();
    auth->requestToken(kOpaque);
    QVERIFY(errors.wait(5000));
    QVERIFY(!auth->isAuth());
    // The cut answer carried tokens: no part of them may be logged.
    m_secrets << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;
    // One retry after 1 s brings the tokens; a second outcome of the cut
    // answer would have set a second retry timer (2 s) and counted twice.
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);
    // Waits until 3.5 s after the start, however long the sign-in took: if it came at 1600 ms,
    // this waits 1900 ms more. max() keeps the wait from turning negative on a slow machine.
    QTest::qWait(int(std::max<qint64>(0, 3500 - clock.elapsed())));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(m_cloud->tokenRequests.size(), 2);
}

void TestOAuth2Authentication::tokenAnswerIsBounded_data()
{
    // The enum travels through the table as an int and is cast back in the test, which spares
    // declaring it as a meta type.
    QTest::addColumn<int>("answer");
    // Part of the log line that names the cause; the requestTokenError signal alone would not tell
    // the rows apart.
    QTest::addColumn<QString>("reason");
    QTest::newRow("trickled") << int(CloudSimulator::RawAnswer::Trickle) << QStringLiteral("no complete answer within 1500 ms");
    QTest::newRow("oversized") << int(CloudSimulator::RawAnswer::Oversized) << QStringLiteral("answer larger than");
    QTest::newRow("gzip 15:1") << int(CloudSimulator::RawAnswer::Compressed)
                               << QStringLiteral("answer in content encoding gzip, which was not asked for");
}

// Each answer has to be given up for its own reason: too slow, too large, or in an encoding the
// request did not offer. The token is not registered as accepted, as no row is meant to sign in.
void TestOAuth2Authentication::tokenAnswerIsBounded()
{
    QFETCH(int, answer);
    QFETCH(QString, reason);
    m_auth = new OAuth2Authentication(m_cloud->rawBaseUrl() + QStringLiteral("/legacy/token"),
                                      m_cloud->rawBaseUrl() + QStringLiteral("/sso/protocol/openid-connect/token"),
                                      kAppId, m_nam, nullptr);
    m_cloud->rawAnswer = CloudSimulator::RawAnswer(answer);
    QSignalSpy errors(m_auth, &OAuth2Authentication::requestTokenError);
    m_auth->requestToken(kOpaque);
    QVERIFY(errors.wait(10000));
    QCOMPARE(errors.size(), 1);
    QVERIFY(!m_auth->isAuth());
    // Checked right after the error, before the retry falls due 1 s later.
    QCOMPARE(m_cloud->rawRequests, 1);
    // The request asks for an unencoded answer. That is why the gzip row is refused for its
    // encoding.
    QCOMPARE(m_cloud->rawAcceptEncodings, QList<QByteArray>{"identity"});
    QVERIFY(!m_log->linesContaining({reason}).isEmpty());
}

// An invalid QVariant leaves expires_in out of the answer, and an expClaim of 0 stands for a token
// without the claim. "lifetime" is the number of seconds the client should settle on: a usable
// expires_in first, then the claim, then 300.
void TestOAuth2Authentication::everyLifetimeArmsBothTimers_data()
{
    QTest::addColumn<QVariant>("expiresIn");
    QTest::addColumn<qint64>("expClaim");
    QTest::addColumn<qint64>("lifetime");
    // In milliseconds this is 4294968000, which is 704 above 2^32. Cut to 32 bits it would expire
    // after 704 ms, within the test's final wait.
    QTest::newRow("about 50 days") << QVariant(4294968) << qint64(0) << qint64(4294968);
    // 2147484000 ms is 353 above the largest signed 32-bit number, so an int would turn negative.
    QTest::newRow("beyond a timer's reach") << QVariant(2147484) << qint64(0) << qint64(2147484);
    QTest::newRow("zero: exp claim") << QVariant(0) << qint64(3600) << qint64(3600);
    QTest::newRow("negative: exp claim") << QVariant(-5) << qint64(3600) << qint64(3600);
    QTest::newRow("absurd: exp claim") << QVariant(1e12) << qint64(3600) << qint64(3600);
    QTest::newRow("missing: exp claim") << QVariant() << qint64(3600) << qint64(3600);
    QTest::newRow("missing, no claim: default") << QVariant() << qint64(0) << qint64(300);
}

void TestOAuth2Authentication::everyLifetimeArmsBothTimers()
{
    QFETCH(QVariant, expiresIn);
    QFETCH(qint64, expClaim);
    QFETCH(qint64, lifetime);
    OAuth2Authentication *auth = make();
    // The private object is a QObject child of the authentication. Reading its two timers directly
    // is the way to check lifetimes of weeks without waiting for them.
    auto *d = auth->findChild<OAuth2AuthenticationPrivate *>();
    QVERIFY(d);
    m_cloud->acceptedRefreshTokens.insert(kOpaque);
    // A short-lived token first: its expiry must not outlive the next answer.
    m_cloud->expiresIn = 1;
    auth->requestToken(kOpaque);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);

    m_cloud->expiresIn = expiresIn;
    m_cloud->accessTokenExpSeconds = expClaim;
    const QString shortLived = auth->accessToken().token();
    auth->requestToken(auth->refreshToken().token());
    // Checks for an empty token too: the 1 s token may expire before the new one arrives, and an
    // empty string also differs from shortLived.
    QTRY_VERIFY_WITH_TIMEOUT(!auth->accessToken().isEmpty() && auth->accessToken().token() != shortLived, 5000);
    const qint64 expiry = d->expiryDue.remainingTime();
    const qint64 refresh = d->refreshDue.remainingTime();
    // The 2 s of tolerance cover the time since the answer and the whole seconds of the claim. For
    // the default of 300 s, values from 298000 to 302000 ms pass.
    QVERIFY2(std::abs(expiry - lifetime * 1000) <= 2000, qPrintable(QString::number(expiry)));
    // The refresh must still lie ahead and come before the expiry, or the token would run out
    // unrenewed.
    QVERIFY2(refresh > 0 && refresh < expiry, qPrintable(QString::number(refresh)));
    QSignalSpy stateChanged(auth, &AbstractAuthentication::authenticationStateChanged);
    // Outlasts the 1 s of the first token, whose expiry would otherwise sign out here.
    QTest::qWait(1500);
    QVERIFY(auth->isAuth());
    QCOMPARE(stateChanged.size(), 0);
}

// Without expires_in the lifetime is taken from the token's own exp claim, an absolute time in
// seconds since the epoch.
void TestOAuth2Authentication::lifetimeFromTheExpClaimRefreshesInTime()
{
    OAuth2Authentication *auth = make();
    m_cloud->acceptedRefreshTokens.insert(kOpaque);
    m_cloud->expiresIn = QVariant();
    m_cloud->accessTokenExpSeconds = 10;
    QSignalSpy aboutToExpire(auth, &OAuth2Authentication::accessTokenAboutToExpire);
    auth->requestToken(kOpaque);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);
    const qint64 exp = JsonWebToken(auth->accessToken()).claim(QStringLiteral("exp")).toLongLong();
    // Half the lifetime the claim leaves: about 5 s.
    QVERIFY(aboutToExpire.wait(12000));
    // The wait above is longer than the 10 s lifetime, so a signal that comes too late fails here.
    QVERIFY(QDateTime::currentSecsSinceEpoch() < exp);
    QVERIFY(auth->isAuth());
}

// The 200 and 204 rows report success but bring no token object; the last row brings no answer at
// all, and the client has to end it by time-out.
void TestOAuth2Authentication::unusableTokenAnswerIsRetried_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("hang");
    QTest::newRow("200 without body") << 200 << QByteArray() << false;
    QTest::newRow("200 with a JSON array") << 200 << QByteArray("[1,2]") << false;
    QTest::newRow("200 with text") << 200 << QByteArray("maintenance") << false;
    QTest::newRow("204") << 204 << QByteArray() << false;
    QTest::newRow("hung endpoint") << 200 << QByteArray() << true;
}

// Such an answer is treated like a passing server failure: the refresh token is kept and sent
// again, unlike after a 400.
void TestOAuth2Authentication::unusableTokenAnswerIsRetried()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, hang);
    OAuth2Authentication *auth = make();
    m_cloud->acceptedRefreshTokens.insert(kOpaque);
    m_cloud->failNextRefreshes = 1;
    m_cloud->failStatus = status;
    m_cloud->failBody = body;
    m_cloud->hangFailedRefreshes = hang;
    QSignalSpy errors(auth, &OAuth2Authentication::requestTokenError);
    auth->requestToken(kOpaque);
    QVERIFY(errors.wait(5000));
    QCOMPARE(auth->refreshToken().token(), kOpaque);
    QVERIFY(!auth->isAuth());
    // One failure, one retry on the schedule, then signed in.
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(m_cloud->tokenRequests.size(), 2);
}

void TestOAuth2Authentication::refreshGoesOnlyToConfiguredEndpoints_data()
{
    // Appended to the simulator's base URL to form the issuer, unless foreignIssuer is set. The
    // base URL is not yet written into the table, because each row has its own simulator.
    QTest::addColumn<QString>("issuerSuffix");
    QTest::addColumn<QString>("foreignIssuer");
    QTest::addColumn<QString>("path");
    QTest::newRow("configured issuer") << QStringLiteral("/sso") << QString()
                                       << QStringLiteral("/sso/protocol/openid-connect/token");
    // A claim is never an address: an unknown "sso" issuer goes to the
    // older endpoint, which is configured.
    QTest::newRow("foreign issuer with sso") << QString() << QStringLiteral("https://sso.attacker.example/realms/x")
                                             << QStringLiteral("/legacy/token");
    // Begins with the configured issuer but goes on differently, so sharing a prefix is not enough
    // for the OpenID endpoint.
    QTest::newRow("issuer path differs") << QStringLiteral("/sso/other") << QString() << QStringLiteral("/legacy/token");
}

// The issuer claim merely selects one of the two configured endpoints. The client id and API key
// that go with each are checked as well, since mixing them up would send the key to the wrong
// server.
void TestOAuth2Authentication::refreshGoesOnlyToConfiguredEndpoints()
{
    QFETCH(QString, issuerSuffix);
    QFETCH(QString, foreignIssuer);
    QFETCH(QString, path);
    OAuth2Authentication *auth = make();
    const QString issuer = foreignIssuer.isEmpty() ? m_cloud->baseUrl() + issuerSuffix : foreignIssuer;
    const QString token = CloudSimulator::makeToken({{QStringLiteral("iss"), issuer}, {QStringLiteral("sub"), QStringLiteral("u")}});
    m_cloud->acceptedRefreshTokens.insert(token);
    auth->requestToken(token);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);
    QCOMPARE(m_cloud->tokenRequests.size(), 1);
    const CloudSimulator::TokenRequest request = m_cloud->tokenRequests.first();
    QCOMPARE(request.path, path);
    // The expectations follow from the path: the OpenID endpoint gets client id "zvx" and no API
    // key, the older one the app id and the key.
    const bool openId = path.startsWith(QLatin1String("/sso/"));
    QCOMPARE(request.field(QStringLiteral("client_id")), openId ? QStringLiteral("zvx") : kAppId);
    QCOMPARE(request.apiKey, openId ? QByteArray() : CloudSimulator::ApiKey);
    // The answer replaces this token, so cleanup() would no longer find it.
    m_secrets << token;
}

void TestOAuth2Authentication::signOutDropsTheAnswerOnItsWay_data()
{
    QTest::addColumn<int>("path");
    QTest::newRow("refresh timer") << int(TokenPath::RefreshTimer);
    QTest::newRow("start-up refresh") << int(TokenPath::StartUpRefresh);
    QTest::newRow("retry") << int(TokenPath::Retry);
    QTest::newRow("code exchange") << int(TokenPath::CodeExchange);
}

// Brings the client to the point where one token request is held, by each of the four ways, then
// signs out and lets the answer go. Neither tokens nor signals may come of it.
void TestOAuth2Authentication::signOutDropsTheAnswerOnItsWay()
{
    QFETCH(int, path);
    // Has to stand before make() and live to the end of the test, so that the authentication is
    // made with the long time-outs.
    const LongTokenTimeouts timeouts;
    OAuth2Authentication *auth = make();
    // The cloud manager refreshes on the timer so.
    connect(auth, &OAuth2Authentication::accessTokenAboutToExpire, auth,
            [auth] { auth->requestToken(auth->refreshToken().token()); });
    QSignalSpy finished(m_nam, &QNetworkAccessManager::finished);
    m_cloud->acceptedRefreshTokens.insert(kOpaque);
    m_cloud->holdTokenAnswers = true;
    // Waits up to 5 s until the simulator holds exactly one token request.
    const auto oneHeld = [this] {
        return QTest::qWaitFor([this] { return m_cloud->heldTokenRequests().size() == 1; }, 5000);
    };
    switch (TokenPath(path)) {
    case TokenPath::RefreshTimer:
        // Short-lived tokens: the timer's refresh follows after 1 s.
        m_cloud->expiresIn = 2;
        auth->requestToken(kOpaque);
        QVERIFY(oneHeld());
        QVERIFY(m_cloud->releaseTokenAnswer());
        QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);
        // The sign-out below clears this first pair and the held request issues another, so
        // cleanup() would miss it.
        m_secrets << auth->accessToken().token() << auth->refreshToken().token();
        QVERIFY(oneHeld());
        break;
    case TokenPath::StartUpRefresh:
        auth->requestToken(kOpaque);
        QVERIFY(oneHeld());
        break;
    case TokenPath::Retry:
        // The first refresh fails; its retry follows after 1 s.
        m_cloud->failNextRefreshes = 1;
        m_cloud->failStatus = 503;
        auth->requestToken(kOpaque);
        QVERIFY(oneHeld());
        QVERIFY(m_cloud->releaseTokenAnswer());
        QVERIFY(oneHeld());
        break;
    case TokenPath::CodeExchange:
        m_cloud->issueCode(QStringLiteral("code-held"), CloudSimulator::challengeFor(kVerifier), kRedirect);
        auth->exchangeAuthorizationCode(kVerifier, QStringLiteral("code-held"), kRedirect);
        QVERIFY(oneHeld());
        break;
    }
    const CloudSimulator::TokenRequest held = m_cloud->heldTokenRequests().first();
    // Makes sure the held request is the kind this row is about, before anything is concluded from
    // it.
    QCOMPARE(held.field(QStringLiteral("grant_type")),
             TokenPath(path) == TokenPath::CodeExchange ? QStringLiteral("authorization_code")
                                                        : QStringLiteral("refresh_token"));

    // Signed out as the cloud manager does it, while the answer is held.
    auth->setTokens({{QStringLiteral("access_token"), QString()}, {QStringLiteral("refresh_token"), QString()}});
    QVERIFY(!auth->isAuth());
    // All four spies start after the sign-out, so whatever they record was caused by the late
    // answer.
    QSignalSpy stateChanged(auth, &AbstractAuthentication::authenticationStateChanged);
    QSignalSpy refreshTokenChanged(auth, &OAuth2Authentication::refreshTokenChanged);
    QSignalSpy errors(auth, &OAuth2Authentication::requestTokenError);
    QSignalSpy requests(auth, qOverload<>(&OAuth2Authentication::requestToken));

    // The answer comes now, if its client still waits for it; once every
    // request has finished, its answer has been dealt with.
    m_cloud->releaseTokenAnswer();
    // Counts aborted requests too, since they also finish. The timer and retry rows expect two,
    // the start-up and code exchange rows one.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), m_cloud->tokenRequests.size(), 5000);
    QVERIFY(auth->accessToken().isEmpty());
    QVERIFY(auth->refreshToken().isEmpty());
    QCOMPARE(stateChanged.size(), 0);
    QCOMPARE(refreshTokenChanged.size(), 0);
    QCOMPARE(errors.size(), 0);
    QCOMPARE(requests.size(), 0);
}

// Two exchanges are under way at once, and the later answer is delivered first. The earlier one,
// arriving last, must not replace the tokens of the later.
void TestOAuth2Authentication::laterOfTwoOverlappingCodeExchangesWins()
{
    const LongTokenTimeouts timeouts;
    OAuth2Authentication *auth = make();
    QSignalSpy finished(m_nam, &QNetworkAccessManager::finished);
    QSignalSpy stateChanged(auth, &AbstractAuthentication::authenticationStateChanged);
    m_cloud->holdTokenAnswers = true;
    m_cloud->issueCode(QStringLiteral("code-earlier"), CloudSimulator::challengeFor(kVerifier), kRedirect);
    m_cloud->issueCode(QStringLiteral("code-later"), CloudSimulator::challengeFor(kVerifier), kRedirect);
    auth->exchangeAuthorizationCode(kVerifier, QStringLiteral("code-earlier"), kRedirect);
    QTRY_COMPARE_WITH_TIMEOUT(m_cloud->heldTokenRequests().size(), 1, 5000);
    // The next request overwrites both fields, so the earlier pair is noted now.
    m_secrets << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;
    auth->exchangeAuthorizationCode(kVerifier, QStringLiteral("code-later"), kRedirect);
    QTRY_COMPARE_WITH_TIMEOUT(m_cloud->heldTokenRequests().size(), 2, 5000);
    QCOMPARE(m_cloud->heldTokenRequests().at(1).field(QStringLiteral("code")), QStringLiteral("code-later"));
    // Tokens are issued as a request comes: these are the later exchange's.
    const QString laterAccess = m_cloud->lastAccessToken;
    const QString laterRefresh = m_cloud->lastRefreshToken;

    // The answers come in the opposite order.
    QVERIFY(m_cloud->releaseTokenAnswer(1));
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);
    // The result is not checked, as the client may already have given up this request.
    m_cloud->releaseTokenAnswer(0);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 5000);
    QCOMPARE(auth->accessToken().token(), laterAccess);
    QCOMPARE(auth->refreshToken().token(), laterRefresh);
    // One change, to signed in: the superseded exchange neither signs out nor signs in again.
    QCOMPARE(stateChanged.size(), 1);
    QCOMPARE(stateChanged.first().first().toBool(), true);
}

void TestOAuth2Authentication::noSecretReachesTheLog()
{
    // Guards against an empty success: with hardly anything logged, finding no secret would prove
    // nothing.
    QVERIFY(m_log->lineCount() > 20);
    // The fixed secrets: the API key and the verifiers of the code exchanges. Tokens and codes
    // were added while the tests ran.
    m_secrets << QString::fromLatin1(CloudSimulator::ApiKey) << QStringLiteral("verifier-verifier-verifier-verifier-verifier")
              << QStringLiteral("v-0123456789-0123456789-0123456789-0123456789");
    const QStringList leaks = m_log->linesContaining(m_secrets);
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join('\n')));
}

// The old session ends inside the call to exchangeAuthorizationCode(), before the new answer can
// arrive. A failed exchange thus leaves the user signed out and not in the previous session.
void TestOAuth2Authentication::codeExchangeWhileSignedInSignsOutFirst()
{
    OAuth2Authentication *auth = make();
    m_cloud->acceptedRefreshTokens.insert(kOpaque);
    auth->requestToken(kOpaque);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuth(), 5000);

    QSignalSpy stateChanged(auth, &AbstractAuthentication::authenticationStateChanged);
    const QString verifier = QStringLiteral("verifier-verifier-verifier-verifier-verifier");
    m_cloud->issueCode(QStringLiteral("code-1"), CloudSimulator::challengeFor(verifier), kRedirect);
    auth->exchangeAuthorizationCode(verifier, QStringLiteral("code-1"), kRedirect);
    // Checked without returning to the event loop, which shows that the sign-out is immediate.
    QCOMPARE(stateChanged.size(), 1);
    QCOMPARE(stateChanged.first().first().toBool(), false);
    QVERIFY(auth->refreshToken().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(stateChanged.size(), 2, 5000);
    QCOMPARE(stateChanged.last().first().toBool(), true);
}

// With an empty app id both calls return without effect. The refresh token is not even stored,
// whereas opaqueTokenIsRefreshedAtTheOlderIssuer() sees it stored at once.
void TestOAuth2Authentication::withoutAppIdNothingIsSent()
{
    OAuth2Authentication *auth = make(QString());
    auth->requestToken(kOpaque);
    auth->exchangeAuthorizationCode(QStringLiteral("v"), QStringLiteral("c"), kRedirect);
    // Gives a request that was sent after all the time to reach the simulator.
    QTest::qWait(100);
    QCOMPARE(m_cloud->tokenRequests.size(), 0);
    QVERIFY(auth->refreshToken().isEmpty());
}

void TestOAuth2Authentication::codeExchangeAtOpenIdServer_data()
{
    QTest::addColumn<bool>("rightVerifier");
    QTest::addColumn<int>("exchanges");
    // The state after the last exchange. In the "code used twice" row the first exchange signs in,
    // then the second signs out and is refused.
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("verifier matches the challenge") << true << 1 << true;
    QTest::newRow("wrong verifier") << false << 1 << false;
    // One-time codes: a second exchange of the same code is refused.
    QTest::newRow("code used twice") << true << 2 << false;
}

// Repeats the code exchange against a separate OpenID server, which checks verifier and challenge
// itself. Skipped where that server is not installed.
void TestOAuth2Authentication::codeExchangeAtOpenIdServer()
{
    QFETCH(bool, rightVerifier);
    QFETCH(int, exchanges);
    QFETCH(bool, signedIn);
    if (!OidcPeer::available())
        QSKIP("npm peers not installed");
    // One server for every row; each row signs in afresh.
    if (!m_oidc) {
        m_oidc = new OidcPeer(this);
        QVERIFY(m_oidc->start({kRedirect}));
    }
    OidcPeer &oidc = *m_oidc;

    const QString verifier = QStringLiteral("v-0123456789-0123456789-0123456789-0123456789");
    const QUrl redirect = oidc.login(oidc.authorizeUrl(QStringLiteral("st-1"), OidcPeer::challengeFor(verifier), kRedirect));
    QVERIFY2(redirect.isValid(), qPrintable(oidc.lastError()));
    // Compares host and port alone, so a difference in the path does not matter.
    QCOMPARE(redirect.authority(), QUrl(kRedirect).authority());
    const QUrlQuery items(redirect);
    QCOMPARE(items.queryItemValue(QStringLiteral("state")), QStringLiteral("st-1"));
    const QString code = items.queryItemValue(QStringLiteral("code"));
    QVERIFY(!code.isEmpty());
    m_secrets << code;

    // The OpenID endpoint is the separate server here; the older one still points at the
    // simulator.
    m_auth = new OAuth2Authentication(m_cloud->baseUrl() + QStringLiteral("/legacy/token"), oidc.tokenUrl(), kAppId,
                                      m_nam, nullptr);
    QSignalSpy errors(m_auth, &OAuth2Authentication::requestTokenError);
    QSignalSpy stateChanged(m_auth, &AbstractAuthentication::authenticationStateChanged);
    const QString sent = rightVerifier ? verifier : verifier + QStringLiteral("-wrong");
    // An outcome is a sign-in or a failed request.
    const auto outcomes = [&] {
        return errors.size() + std::count_if(stateChanged.cbegin(), stateChanged.cend(),
                                             [](const QList<QVariant> &args) { return args.first().toBool(); });
    };
    // Each exchange has to be settled before the next starts, or the later would supersede the
    // earlier. Sign-outs do not count as outcomes, as the second exchange begins with one: the
    // count goes from 0 to 1, then from 1 to 2.
    for (int i = 0; i < exchanges; ++i) {
        const auto before = outcomes();
        m_auth->exchangeAuthorizationCode(sent, code, kRedirect);
        QTRY_VERIFY_WITH_TIMEOUT(outcomes() > before, 10000);
    }
    QCOMPARE(m_auth->isAuth(), signedIn);
    // A row that ends signed out has exactly one failure: with the code used twice, the first
    // exchange succeeds and the second is refused.
    QCOMPARE(errors.size(), signedIn ? 0 : 1);
    if (signedIn) {
        QVERIFY(!m_auth->accessToken().isEmpty());
        QVERIFY(!m_auth->refreshToken().isEmpty());
    } else {
        QVERIFY(m_auth->refreshToken().isEmpty());
    }
}

// Provides an event loop without a GUI, which is enough for timers, network and signals. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestOAuth2Authentication)
#include "tst_oauth2authentication.moc"
