#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "notifierinprocess.h"
#include "notifiersystemtrayicon.h"
#include "oidcpeer.h"
#include "systemtray_p.h"
#include "testsupport.h"
#include "zvxnotifier.h"
#include "zvxnotifier_p.h"

#include <QAction>
#include <QDesktopServices>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>

#include <memory>

#include <unistd.h>

namespace {

const int kHttpPort = 50433;
const QString kWebApplication = QStringLiteral("https://app.example.test/signed-in");
const QString kErrorPage = QStringLiteral("https://app.example.test/error");

} // namespace

// The sign-in road through the running programs: the real connector (with
// the cloud simulator and the OpenID Connect server "oidc-provider"), and
// the notifier's application object in this process, whose browser is an
// HTTP client that logs in at the OpenID Connect server.
class TestNotifierSignIn : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void signInThroughTheBrowserAndOutFromTheMenu();

private:
    // Waits for the product state the connector reports. A state it has not
    // pushed within a few seconds is asked for again: a fresh link (another
    // client taking over the connector's notifier link) makes the notifier
    // reconnect and request it.
    bool awaitProductState(ZvxNotifierPrivate *d, const QList<SystemTray::State> &states);
    // GET without following redirects; the status and Location.
    std::pair<int, QUrl> get(const QUrl &url);

    CapturedBrowser m_browser;
    std::unique_ptr<CloudSimulator> m_cloud;
    std::unique_ptr<OidcPeer> m_oidc;
    std::unique_ptr<ConnectorProcess> m_connector;
    std::unique_ptr<ZvxNotifier> m_notifier;
    QNetworkAccessManager m_nam;
    QList<int> m_otherUsersSockets;
};

void TestNotifierSignIn::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    if (!OidcPeer::available())
        QSKIP("npm peers not installed");

    const QString redirectUri = QStringLiteral("http://127.0.0.1:%1").arg(kHttpPort);
    m_oidc = std::make_unique<OidcPeer>();
    QVERIFY(m_oidc->start({redirectUri}));
    m_cloud = std::make_unique<CloudSimulator>();
    QVERIFY(m_cloud->listen() > 0);
    m_cloud->exportEnvironment();
    // The code exchange goes to the OpenID Connect server.
    qputenv("ZVXAUTH", m_oidc->tokenUrl().toUtf8());

    // The notifier finds the connector's socket in this test's socket folder.
    m_connector = std::make_unique<ConnectorProcess>(qEnvironmentVariable("ZVXSOCKETDIR"));
    // Another local user's live sockets under the connector's names in the
    // temporary directories, the notifier's and the connector's, change
    // nothing: the sockets live in their own folder.
    for (const QString &path : {QDir::tempPath() + QStringLiteral("/ZorvexConnector"),
                                m_connector->tmpDir() + QStringLiteral("/ZorvexConnector"),
                                m_connector->tmpDir() + QStringLiteral("/zvxconnector")}) {
        m_otherUsersSockets << TestSupport::listenLocalAsUser(path, TestSupport::OtherUser);
        QVERIFY2(m_otherUsersSockets.last() >= 0, qPrintable(path));
    }
    m_connector->setEnvironment(QStringLiteral("ZVXHTTPPORT"), QString::number(kHttpPort));
    m_connector->setEnvironment(QStringLiteral("ZVXREDIRECT"), kWebApplication);
    m_connector->setEnvironment(QStringLiteral("ZVXREDIRECTERROR"), kErrorPage);
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QVERIFY(ConnectorProcess::waitForHttpServer(kHttpPort));
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("CloudManager is ready")), TestProcess::WaitMs));

    qputenv("ZVXLOGIN", (m_oidc->issuer() + QStringLiteral("/protocol/openid-connect/auth")).toUtf8());
    qputenv("ZVXREDIRECT", QByteArrayLiteral("https://app.example.test/"));
    // The desktop session does not share the service's settings: the
    // notifier learns the loopback port from the connector's confirmation.
    qunsetenv("ZVXHTTPPORT");
}

void TestNotifierSignIn::cleanupTestCase()
{
    m_notifier.reset();
    if (m_connector) {
        m_connector->signal(SIGTERM);
        QVERIFY(m_connector->waitForExit());
    }
    for (int descriptor : std::as_const(m_otherUsersSockets))
        if (descriptor >= 0)
            ::close(descriptor);
}

bool TestNotifierSignIn::awaitProductState(ZvxNotifierPrivate *d, const QList<SystemTray::State> &states)
{
    if (QTest::qWaitFor([&] { return states.contains(d->productState); }, 3000))
        return true;
    QLocalSocket other;
    other.connectToServer(m_connector->socketPath(QStringLiteral("ZorvexConnector")));
    if (!other.waitForConnected(2000))
        return false;
    return QTest::qWaitFor([&] { return states.contains(d->productState); }, 10000);
}

std::pair<int, QUrl> TestNotifierSignIn::get(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(m_nam.get(request));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 15000))
        return {0, QUrl()};
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            QUrl::fromEncoded(reply->rawHeader("Location"))};
}

void TestNotifierSignIn::signInThroughTheBrowserAndOutFromTheMenu()
{
    ZvxNotifierPrivate *d = startNotifier(m_notifier, {});
    QVERIFY(d);
    // Not signed in: the first state starts the sign-in; after the
    // connector's echo the browser gets the authorize address.
    QTRY_COMPARE_WITH_TIMEOUT(int(d->productState), int(SystemTray::NotAuthorizedAndNotConnectedToCloud), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_browser.urls.size(), 1, 10000);
    const QUrl authorize = m_browser.urls.first();
    QCOMPARE(QUrlQuery(authorize).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded),
             QStringLiteral("http://127.0.0.1:%1").arg(kHttpPort));

    // The browser: log in, then follow the redirect to the connector's "/".
    const QUrl back = m_oidc->login(authorize);
    QVERIFY2(back.isValid(), qPrintable(m_oidc->lastError()));
    QCOMPARE(back.port(), kHttpPort);
    QVERIFY(QUrlQuery(back).hasQueryItem(QStringLiteral("code")));
    const auto [status, location] = get(back);
    QCOMPARE(status, 301);
    QCOMPARE(location.toString(QUrl::RemoveQuery), kWebApplication);

    // The connector tells the notifier: signed in.
    QVERIFY(awaitProductState(
        d, {SystemTray::AuthorizedAndConnectedToCloud, SystemTray::AuthorizedAndNotConnectedToCloud}));
    SystemTrayPrivate *tray = d->tray->findChild<SystemTrayPrivate *>();
    QVERIFY(tray->trayIcon->toolTip().startsWith(QLatin1String("Cloud ")));

    // "Sign out" from the menu signs the connector out. oidc-provider's
    // refresh tokens are opaque, and the connector counts a token without a
    // readable payload as none: the entry may be greyed out here, so it is
    // enabled before it is chosen.
    tray->signOutAction->setEnabled(true);
    tray->signOutAction->trigger();
    QVERIFY(awaitProductState(d, {SystemTray::NotAuthorizedAndNotConnectedToCloud}));
    QVERIFY(!tray->signOutAction->isEnabled());
    QCOMPARE(tray->trayIcon->toolTip(), QStringLiteral("Not authorised"));
    // The authorization code reached no log line of the connector.
    QVERIFY(!m_connector->logText().contains(QUrlQuery(back).queryItemValue(QStringLiteral("code"))));
}

QTEST_MAIN(TestNotifierSignIn)
#include "tst_notifiersignin.moc"
