/*
 * Runs the notifier against a fake connector socket and a captured browser. For each test init()
 * has the connector listening before startNotifier() creates the application; the test then pushes
 * states and reads the tray, the notices received and the addresses opened. The central exchange
 * is the sign-in: the notifier sends a login sequence with a state and a verifier, and opens the
 * authorize page only when the connector echoes both. The notifier's settings come from
 * environment variables set once for the whole run.
 */
#include "fakeconnector.h"
#include "logger.h"
#include "notifierinprocess.h"
#include "notifiersystemtrayicon.h"
#include "systemtray_p.h"
#include "zvxnotifier.h"
#include "zvxnotifier_p.h"

#include <QAction>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <memory>

namespace {

// Has a query item of its own, so the sign-in test can see that it survives when the sign-in
// parameters are added.
const QString kLogin = QStringLiteral("https://login.example.test/realms/kalvo/protocol/openid-connect/auth?kc_idp_hint=zvx");
const QString kRedirect = QStringLiteral("https://app.example.test/home");
// The port expected in redirect_uri as long as the connector's confirmation names none.
const int kHttpPort = 50977;

// Works out the expected code challenge without the notifier's codeChallenge(): the SHA-256 of the
// verifier in URL-safe base64 without padding. The 32 byte digest would take 44 characters with
// its one "=", so 43 remain.
QString s256(const QString &verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Reads the whole file again on each call, so it can be polled. A file that cannot be opened gives
// an empty text; the tests that want a verifier absent therefore first find a line that must be
// present.
QString logText()
{
    QFile file(Logger::currentFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

// The notifier application in this process, linked to a connector socket
// that speaks the connector's side of the wire; the browser is caught by
// URL handlers.
class TestZvxNotifier : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void codeChallengeIsS256();
    void redirectPortFollowsTheConnector_data();
    void redirectPortFollowsTheConnector();
    void cloudStateToTray_data();
    void cloudStateToTray();
    void firstStateOpensTheBrowser_data();
    void firstStateOpensTheBrowser();
    void signInOpensExactlyTheAuthorizeUrl();
    void onlyTheMatchingEchoOpensTheBrowser_data();
    void onlyTheMatchingEchoOpensTheBrowser();
    void menuReachesTheConnector();
    void reconnectsEverySecond();
    void stillLookingWarningAtMostEveryTenMinutes();

private:
    // The default "-s" keeps the first state from opening the browser, for tests that are about
    // something else. The leading colons reach the free function, which this member hides.
    ZvxNotifierPrivate *startNotifier(const QStringList &arguments = {QStringLiteral("-s")})
    {
        return ::startNotifier(m_notifier, arguments);
    }
    SystemTrayPrivate *trayOf(ZvxNotifierPrivate *d) { return d->tray->findChild<SystemTrayPrivate *>(); }
    QVariantMap awaitLoginSequence();

    // Lives as long as the test object, so the addresses collected have to be cleared before each
    // test.
    CapturedBrowser m_browser;
    std::unique_ptr<FakeConnector> m_connector;
    std::unique_ptr<ZvxNotifier> m_notifier;
};

void TestZvxNotifier::initTestCase()
{
    // Set before any notifier exists. The environment belongs to the whole process, so a test that
    // changes a value has to put it back.
    qputenv("ZVXLOGIN", kLogin.toUtf8());
    qputenv("ZVXREDIRECT", kRedirect.toUtf8());
    qputenv("ZVXHTTPPORT", QByteArray::number(kHttpPort));
}

void TestZvxNotifier::init()
{
    m_browser.urls.clear();
    m_connector = std::make_unique<FakeConnector>();
    // Listening before the notifier starts lets its first attempt succeed; otherwise a test would
    // begin with a failed connection and a retry.
    QVERIFY(m_connector->listen());
}

void TestZvxNotifier::cleanup()
{
    // The notifier goes first. In the other order it would see its link drop and begin to
    // reconnect while the test is being torn down.
    m_notifier.reset();
    m_connector.reset();
}

// Returns the data of the first login sequence the connector has received in this test, or an
// empty map when none comes within five seconds. Once a second sequence has been sent, this still
// gives the older one.
QVariantMap TestZvxNotifier::awaitLoginSequence()
{
    if (!QTest::qWaitFor([&] { return m_connector->types().contains(ZVXNotice::INIT_LOGIN_SEQUENCE); }, 5000))
        return {};
    for (const ZVXNotice &notice : m_connector->notices())
        if (notice.type == ZVXNotice::INIT_LOGIN_SEQUENCE)
            return notice.data;
    return {};
}

void TestZvxNotifier::codeChallengeIsS256()
{
    // The example of RFC 7636, appendix B.
    QCOMPARE(codeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
             QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    const LoginSequence sequence = LoginSequence::create();
    // The length of a UUID written with its hyphens. The 72 characters of the verifier lie within
    // the 43 to 128 that RFC 7636 allows.
    QCOMPARE(sequence.state.size(), 36);
    QCOMPARE(sequence.verifier.size(), 72);
    QCOMPARE(codeChallenge(sequence.verifier).size(), 43);
    // Each sequence needs a state of its own, since the state is part of what tells a current echo
    // from an older one.
    QVERIFY(LoginSequence::create().state != sequence.state);
}

// The order of precedence for the loopback port: a usable port named by the connector, then a
// usable setting, then 50321. A confirmed value of 0 stands for a connector that named none.
void TestZvxNotifier::redirectPortFollowsTheConnector_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<int>("confirmed");
    QTest::addColumn<int>("port");
    // A null byte array marks the variable as unset, which the test tells apart by isNull().
    QTest::newRow("unset") << QByteArray() << 0 << 50321;
    QTest::newRow("set") << QByteArray("50999") << 0 << 50999;
    QTest::newRow("not a number") << QByteArray("port") << 0 << 50321;
    QTest::newRow("zero") << QByteArray("0") << 0 << 50321;
    QTest::newRow("beyond the port range") << QByteArray("70000") << 0 << 50321;
    QTest::newRow("named by the connector") << QByteArray("50999") << 41234 << 41234;
    QTest::newRow("named by the connector, unset") << QByteArray() << 41234 << 41234;
    // 70000 is above 65535, the highest port, so it is passed over and the setting 50999 applies.
    QTest::newRow("connector's beyond the range") << QByteArray("50999") << 70000 << 50999;
}

void TestZvxNotifier::redirectPortFollowsTheConnector()
{
    QFETCH(QByteArray, setting);
    QFETCH(int, confirmed);
    QFETCH(int, port);
    // Kept and put back at the end, because the sign-in test later expects the run's own port in
    // redirect_uri.
    const QByteArray before = qgetenv("ZVXHTTPPORT");
    if (setting.isNull())
        qunsetenv("ZVXHTTPPORT");
    else
        qputenv("ZVXHTTPPORT", setting);
    QCOMPARE(ZvxNotifierPrivate::redirectPort(confirmed), port);
    qputenv("ZVXHTTPPORT", before);
}

// While signed in, the cloud link decides between states 3 and 2. While not signed in the link
// does not matter: an empty refresh token gives 1, a held one gives 4. Sign-out follows the
// refresh token alone.
void TestZvxNotifier::cloudStateToTray_data()
{
    QTest::addColumn<bool>("isConnected");
    QTest::addColumn<bool>("isAuth");
    QTest::addColumn<bool>("isRefreshTokenEmpty");
    QTest::addColumn<int>("productState");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<bool>("signOutEnabled");

    QTest::newRow("signed in, connected") << true << true << false << 3 << "Cloud connected" << true;
    // The tray shows a normal connection, yet sign-out stays off because there is no refresh
    // token.
    QTest::newRow("signed in, connected, no token") << true << true << true << 3 << "Cloud connected" << false;
    QTest::newRow("signed in, cloud down") << false << true << false << 2 << "Cloud disconnected" << true;
    QTest::newRow("signed out") << true << false << true << 1 << "Not authorised" << false;
    QTest::newRow("signed out, cloud down") << false << false << true << 1 << "Not authorised" << false;
    QTest::newRow("refreshing") << true << false << false << 4 << "Trying to refresh authorisation" << true;
    QTest::newRow("refreshing, cloud down") << false << false << false << 4 << "Trying to refresh authorisation"
                                            << true;
}

void TestZvxNotifier::cloudStateToTray()
{
    QFETCH(bool, isConnected);
    QFETCH(bool, isAuth);
    QFETCH(bool, isRefreshTokenEmpty);
    QFETCH(int, productState);
    QFETCH(QString, tooltip);
    QFETCH(bool, signOutEnabled);

    ZvxNotifierPrivate *d = startNotifier();
    QVERIFY(d);
    QVERIFY(m_connector->waitForClient());
    // On connecting it asks for both states.
    QVERIFY(m_connector->waitForLines(2));
    // The order counts as well: the product state is asked for before the worst thing state.
    QCOMPARE(m_connector->types().mid(0, 2), (QList<int>{ZVXNotice::REQUEST_STATE, ZVXNotice::REQUEST_WORST_THINGSTATE}));
    m_connector->sendState(isConnected, isAuth, isRefreshTokenEmpty);
    QTRY_COMPARE(int(d->productState), productState);
    SystemTrayPrivate *tray = trayOf(d);
    QCOMPARE(tray->trayIcon->toolTip(), tooltip);
    QCOMPARE(tray->signOutAction->isEnabled(), signOutEnabled);
    QVERIFY(m_browser.urls.isEmpty()); // "-s"

    // The link lost: unknown, sign-out off, until the connector is back.
    m_connector->client()->disconnectFromServer();
    QTRY_COMPARE(int(d->productState), int(SystemTray::Unknown));
    QCOMPARE(tray->trayIcon->toolTip(), QStringLiteral("Service not running"));
    QVERIFY(!tray->signOutAction->isEnabled());
}

// Rows for the first state after the start. Being signed out means neither authorised nor holding
// a refresh token; either one is enough to open the web application. With "-s" nothing is opened
// or sent.
void TestZvxNotifier::firstStateOpensTheBrowser_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("isAuth");
    QTest::addColumn<bool>("isRefreshTokenEmpty");
    QTest::addColumn<QString>("expected"); // "sign-in", "web application" or "nothing"

    QTest::newRow("signed out") << QStringList{} << false << true << "sign-in";
    QTest::newRow("signed in") << QStringList{} << true << false << "web application";
    QTest::newRow("refresh token held") << QStringList{} << false << false << "web application";
    QTest::newRow("signed out, -s") << QStringList{"-s"} << false << true << "nothing";
    QTest::newRow("signed in, -s") << QStringList{"-s"} << true << false << "nothing";
    QTest::newRow("positional arguments are ignored") << QStringList{"extra"} << true << false << "web application";
}

void TestZvxNotifier::firstStateOpensTheBrowser()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, isAuth);
    QFETCH(bool, isRefreshTokenEmpty);
    QFETCH(QString, expected);

    ZvxNotifierPrivate *d = startNotifier(arguments);
    QVERIFY(d);
    QVERIFY(m_connector->waitForLines(2));
    // Three states go out in a row, the last with the cloud link down, so neither a repeat nor a
    // changed state may open anything more.
    m_connector->sendState(true, isAuth, isRefreshTokenEmpty);
    // Only the first state after start does it; later ones never again.
    m_connector->sendState(true, isAuth, isRefreshTokenEmpty);
    m_connector->sendState(false, isAuth, isRefreshTokenEmpty);
    QTRY_VERIFY(!d->firstStateUpdate);
    const int sequences = expected == QLatin1String("sign-in") ? 1 : 0;
    QTRY_COMPARE(m_connector->types().count(ZVXNotice::INIT_LOGIN_SEQUENCE), sequences);
    // A second sequence, or one where none belongs, would have come by now.
    QTest::qWait(200);
    const bool sequenceSent = m_connector->types().contains(ZVXNotice::INIT_LOGIN_SEQUENCE);
    // Counted again after the pause: the wait above ends at the first match, which for an expected
    // 0 is at once, before a stray sequence could arrive.
    QCOMPARE(m_connector->types().count(ZVXNotice::INIT_LOGIN_SEQUENCE), sequences);
    QCOMPARE(sequenceSent, expected == QLatin1String("sign-in"));
    // Comparing the whole list also proves that the three states opened the page once only.
    if (expected == QLatin1String("web application"))
        QCOMPARE(m_browser.urls, (QList<QUrl>{QUrl(kRedirect)}));
    else
        QVERIFY(m_browser.urls.isEmpty()); // the sign-in page waits for the echo
}

void TestZvxNotifier::signInOpensExactlyTheAuthorizeUrl()
{
    // No "-s" here, so the first signed-out state starts the sign-in by itself.
    ZvxNotifierPrivate *d = startNotifier({});
    QVERIFY(d);
    QVERIFY(m_connector->waitForLines(2));
    // Debug lines on: the sign-in must leave no verifier or challenge in them.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\nqt.*.debug=false"));
    m_connector->sendState(true, false, true);
    const QVariantMap sequence = awaitLoginSequence();
    const QString state = sequence.value(QStringLiteral("state")).toString();
    // The field is called "challenge" but carries the verifier itself; the hash made from it
    // appears only in the browser's address.
    const QString verifier = sequence.value(QStringLiteral("challenge")).toString();
    QCOMPARE(sequence.size(), 2);
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                 .match(state)
                 .hasMatch(),
             qPrintable(state));
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f-]{72}$")).match(verifier).hasMatch(), qPrintable(verifier));
    // The sequence has been sent but not confirmed, so the browser must still be waiting.
    QVERIFY(m_browser.urls.isEmpty());

    // The sequence goes back unchanged and without a port, so redirect_uri falls back to the port
    // from the environment.
    m_connector->send(ZVXNotice(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE, sequence));
    QTRY_COMPARE(m_browser.urls.size(), 1);
    const QUrl url = m_browser.urls.first();
    QCOMPARE(url.toString(QUrl::RemoveQuery), QStringLiteral("https://login.example.test/realms/kalvo/protocol/openid-connect/auth"));
    const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    // A list, so the order is checked too: the item already in the login address comes first and
    // the sign-in parameters follow.
    const QList<QPair<QString, QString>> expected{
        {"kc_idp_hint", "zvx"},
        {"state", state},
        {"response_type", "code"},
        {"redirect_uri", QStringLiteral("http://127.0.0.1:%1").arg(kHttpPort)},
        {"client_id", "zvx"},
        {"scope", "openid email profile offline_access"},
        {"code_challenge", s256(verifier)},
        {"code_challenge_method", "S256"},
    };
    QCOMPARE(items, expected);
    QCOMPARE(s256(verifier).size(), 43);

    // The echo is good once: a replay opens nothing.
    m_connector->send(ZVXNotice(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE, sequence));
    // A fixed pause, because there is no event to wait for when nothing should happen.
    QTest::qWait(200);
    QCOMPARE(m_browser.urls.size(), 1);

    const QString log = logText();
    // Shows that the sign-in did reach the log; without this line the two absence checks below
    // would prove nothing.
    QVERIFY(log.contains(QLatin1String("Opening signin page:")));
    QVERIFY(!log.contains(verifier));
    QVERIFY(!log.contains(s256(verifier)));
    // Filter rules hold for the whole process, so debug lines are switched off again before the
    // following tests.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    // Each "Sign in" makes a new sequence; the older one is no longer good.
    trayOf(d)->signInAction->trigger();
    QTRY_COMPARE(m_connector->types().count(ZVXNotice::INIT_LOGIN_SEQUENCE), 2);
    // The first sequence again, while the second is pending. It must open nothing and must not use
    // up the pending one, which is confirmed further down.
    m_connector->send(ZVXNotice(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE, sequence));
    QTest::qWait(200);
    QCOMPARE(m_browser.urls.size(), 1);

    // A confirmation naming the connector's port sends the browser back there.
    QVariantMap second;
    // Runs through all notices and keeps the last match, the newest sequence; awaitLoginSequence()
    // would return the first.
    for (const ZVXNotice &notice : m_connector->notices())
        if (notice.type == ZVXNotice::INIT_LOGIN_SEQUENCE)
            second = notice.data;
    QVERIFY(second.value(QStringLiteral("state")) != state);
    // The port is an addition to the echo: state and verifier still match, so the confirmation
    // counts and 41234 takes the place of the port from the environment.
    second.insert(QStringLiteral("port"), 41234);
    m_connector->send(ZVXNotice(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE, second));
    QTRY_COMPARE(m_browser.urls.size(), 2);
    QCOMPARE(QUrlQuery(m_browser.urls.last()).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded),
             QStringLiteral("http://127.0.0.1:41234"));
}

void TestZvxNotifier::onlyTheMatchingEchoOpensTheBrowser_data()
{
    // Names what is done to the echo; the test turns the word into the actual change.
    QTest::addColumn<QString>("change");
    QTest::newRow("other verifier") << "verifier";
    QTest::newRow("other state") << "state";
    QTest::newRow("verifier missing") << "no verifier";
    QTest::newRow("empty echo") << "empty";
    QTest::newRow("echo without a sign-in") << "unasked";
}

void TestZvxNotifier::onlyTheMatchingEchoOpensTheBrowser()
{
    QFETCH(QString, change);
    // With "-s" the signed-out state starts no sequence, so the only one there can be comes from
    // the menu, and in the "unasked" row there is none.
    ZvxNotifierPrivate *d = startNotifier({QStringLiteral("-s")});
    QVERIFY(d);
    QVERIFY(m_connector->waitForLines(2));
    m_connector->sendState(true, false, true);
    // Waits for the signed-out state before using the menu, because what "Sign in" does depends on
    // it: a signed-in notifier opens the web application instead.
    QTRY_COMPARE(int(d->productState), int(SystemTray::NotAuthorizedAndNotConnectedToCloud));

    const QString foreignVerifier = QStringLiteral("foreign-verifier-0123456789abcdef0123456789abcdef01234567");
    // Sent as it stands only in the "unasked" row; the other rows replace it with the notifier's
    // real sequence.
    QVariantMap echo{{QStringLiteral("state"), QStringLiteral("foreign-state")},
                     {QStringLiteral("challenge"), foreignVerifier}};
    QString verifier;
    if (change != QLatin1String("unasked")) {
        trayOf(d)->signInAction->trigger();
        const QVariantMap sequence = awaitLoginSequence();
        QVERIFY(!sequence.isEmpty());
        verifier = sequence.value(QStringLiteral("challenge")).toString();
        // Starts from the correct echo and spoils one thing, so in the rows with a foreign or
        // missing value the rest still matches and that value alone must cause the refusal.
        echo = sequence;
        if (change == QLatin1String("verifier"))
            echo[QStringLiteral("challenge")] = foreignVerifier;
        else if (change == QLatin1String("state"))
            echo[QStringLiteral("state")] = QStringLiteral("foreign-state");
        else if (change == QLatin1String("no verifier"))
            echo.remove(QStringLiteral("challenge"));
        else if (change == QLatin1String("empty"))
            echo.clear();
    }
    m_connector->send(ZVXNotice(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE, echo));
    // Waiting for this line shows that the echo has been handled; only then does an unopened
    // browser mean that it was refused.
    QTRY_VERIFY(logText().contains(QLatin1String("Ignoring a login confirmation that does not match")));
    QVERIFY(m_browser.urls.isEmpty());
    const QString log = logText();
    QVERIFY(!log.contains(foreignVerifier));
    // The "unasked" row has no verifier of its own, and a search for an empty text would always
    // succeed.
    if (!verifier.isEmpty())
        QVERIFY(!log.contains(verifier));
}

void TestZvxNotifier::menuReachesTheConnector()
{
    ZvxNotifierPrivate *d = startNotifier();
    QVERIFY(d);
    QVERIFY(m_connector->waitForLines(2));
    m_connector->sendState(true, true, false);
    // The device state is sent after the connected state has arrived, since it shows in the
    // tooltip only while connected.
    QTRY_COMPARE(int(d->productState), int(SystemTray::AuthorizedAndConnectedToCloud));
    m_connector->send(ZVXNotice(ZVXNotice::PROVIDE_WORST_THINGSTATE, {{QStringLiteral("state"), QStringLiteral("yellow")}}));
    SystemTrayPrivate *tray = trayOf(d);
    // The shipped en_GB catalogue words the event (the system locale here is not German).
    QTRY_COMPARE(tray->trayIcon->toolTip(), QStringLiteral("A device reports a warning"));

    tray->signOutAction->trigger();
    QTRY_COMPARE(m_connector->types().last(), int(ZVXNotice::REQUEST_SIGNOUT));
    // Signed in: "Sign in" opens the web application, no sequence.
    tray->signInAction->trigger();
    // The fake connector does not answer the sign-out with a new state, so the notifier still
    // counts as signed in. The page is opened within trigger(), so no wait is needed.
    QCOMPARE(m_browser.urls, (QList<QUrl>{QUrl(kRedirect)}));
    // Licences open a fixed https page.
    tray->licensesAction->trigger();
    QCOMPARE(m_browser.urls.size(), 2);
    QCOMPARE(m_browser.urls.last().scheme(), QStringLiteral("https"));
    // Gives a login sequence sent by mistake time to reach the connector before its absence is
    // checked.
    QTest::qWait(100);
    QVERIFY(!m_connector->types().contains(ZVXNotice::INIT_LOGIN_SEQUENCE));
}

void TestZvxNotifier::reconnectsEverySecond()
{
    // A connector that drops every connection at once.
    m_connector->closeNewClients = true;
    ZvxNotifierPrivate *d = startNotifier();
    QVERIFY(d);
    // Four connections give the three gaps measured below.
    QTRY_VERIFY_WITH_TIMEOUT(m_connector->connectionTimes.size() >= 4, 8000);
    // A copy, since the connector goes on adding times while it drops connections.
    const QList<qint64> times = m_connector->connectionTimes;
    for (int i = 1; i < 4; ++i) {
        const qint64 gap = times.at(i) - times.at(i - 1);
        // Milliseconds. The lower limit catches retries without a pause; the upper one leaves room
        // for a slow machine around the one second interval.
        QVERIFY2(gap >= 950 && gap < 1500, qPrintable(QString::number(gap)));
    }
    QCOMPARE(int(d->productState), int(SystemTray::Unknown));
    // At least three: the fourth connection may have been counted before the notifier has handled
    // its loss.
    QVERIFY(logText().count(QLatin1String("Legacy service lost connection. Starting to retry connection.")) >= 3);

    // Then a connector that keeps the link: one more attempt and it holds.
    m_connector->closeNewClients = false;
    QVERIFY(m_connector->waitForClient(3000));
    const int connections = m_connector->connectionTimes.size();
    QVERIFY(m_connector->waitForLines(2));
    // Longer than the one second interval, so a notifier that kept on retrying would have added a
    // connection by now.
    QTest::qWait(1300);
    QCOMPARE(m_connector->connectionTimes.size(), connections);
}

void TestZvxNotifier::stillLookingWarningAtMostEveryTenMinutes()
{
    m_connector->stop();
    ZvxNotifierPrivate *d = startNotifier();
    QVERIFY(d);
    // The fake clock starts at the notifier's own last warning time, so the ten minutes are
    // counted from a known point. It is captured by reference, so changing the variable moves the
    // notifier's time.
    QDateTime now = d->lastStillLookingWarning;
    d->clock = [&now] { return now; };
    const QString warning = QStringLiteral("Still looking for legacy service...");
    // Reports a failed connection straight from the notifier's link object, so the test does not
    // depend on the pace of the real retries.
    auto failedAttempt = [d] { Q_EMIT d->legacyInterface->errorOccured(QLocalSocket::ServerNotFoundError); };

    // Exactly 600 seconds is still too early; the warning comes at 601.
    now = now.addSecs(600);
    failedAttempt();
    QCOMPARE(logText().count(warning), 0);
    now = now.addSecs(1);
    failedAttempt();
    // A second failure at the same moment stays silent, because the first has just reset the time
    // of the last warning.
    failedAttempt();
    QCOMPARE(logText().count(warning), 1);
    // Counted from the last warning and not from the start: 601 + 600 = 1201 seconds stays silent,
    // and 1202 brings the second warning.
    now = now.addSecs(600);
    failedAttempt();
    QCOMPARE(logText().count(warning), 1);
    now = now.addSecs(1);
    failedAttempt();
    QCOMPARE(logText().count(warning), 2);
    // A failed attempt also shows the tray as unknown and tries again.
    QCOMPARE(int(d->productState), int(SystemTray::Unknown));
    QVERIFY(d->reconnectTimer->isActive());
}

QTEST_MAIN(TestZvxNotifier)
#include "tst_zvxnotifier.moc"
