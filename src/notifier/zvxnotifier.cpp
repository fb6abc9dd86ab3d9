/*
 * Runs the notifier: it follows the connector through LegacyInterface, mirrors its state in the
 * tray and opens the browser for sign-in. ZvxNotifier's constructor parses the arguments and
 * queues the start, which sets up language, tray and local connections before it contacts the
 * connector. Each cloud state passes through productStateFor() into productState, which drives the
 * tray and signIn(). A sign-in goes to the connector, comes back as a confirmation, and only then
 * does confirmLogin() open the page. A lost or failed connection leads to scheduleReconnect().
 */
#include "zvxnotifier.h"
#include "zvxnotifier_p.h"

#include "languagemanager.h"
#include "localserver.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QTimer>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcZvxNotifier, "zvx.notifier")

namespace {

// Built-in addresses lie in the reserved .invalid domain: a deployment sets
// ZVXREDIRECT and ZVXLOGIN.
const char kDefaultRedirectUrl[] = "https://app.zorvex.invalid/";
const char kDefaultLoginUrl[] = "https://sso.zorvex.invalid/realms/kalvo/protocol/openid-connect/auth";
const char kLicensesUrl[] = "https://help.zorvex.invalid/licenses";
constexpr int kDefaultHttpPort = 50321;

QString environment(const char *name, const char *fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

// The desktop may have no browser: said in the log, without the query (it
// may carry the code challenge).
void openInBrowser(const QUrl &url)
{
    if (!QDesktopServices::openUrl(url))
        qCWarning(lcZvxNotifier) << "Could not open the browser at" << url.toString(QUrl::RemoveQuery);
}

// isConnected counts only with isAuth. Without it the refresh token decides: if one is left the
// state is AttemptingAuthorization, whether connected or not. Unknown is never returned.
SystemTray::State productStateFor(const LegacyInterface::AuthState &lc)
{
    if (lc.isAuth)
        return lc.isConnected ? SystemTray::AuthorizedAndConnectedToCloud : SystemTray::AuthorizedAndNotConnectedToCloud;
    return lc.isRefreshTokenEmpty ? SystemTray::NotAuthorizedAndNotConnectedToCloud
                                  : SystemTray::AttemptingAuthorization;
}

QObject *guiApplication(int &argc, char **argv)
{
    // An application that already exists is reused, since Qt allows one per process.
    if (QCoreApplication::instance())
        return QCoreApplication::instance();
    return new QApplication(argc, argv);
}

QStringList argumentList(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

} // namespace

ZvxNotifierPrivate::ZvxNotifierPrivate(ZvxNotifier *q)
    : QObject(q)
    , noSignInOption(QStringLiteral("s"), QStringLiteral("Don't open signin page upon start"))
    , legacyInterface(new LegacyInterface(this))
    , reconnectTimer(new QTimer(this))
    , clock([] { return QDateTime::currentDateTime(); })
    , q(q)
{
    // Debug output is off by default; QT_LOGGING_RULES takes precedence and can turn a category
    // such as zvx.tray back on.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    reconnectTimer->setSingleShot(true);
    reconnectTimer->setInterval(ReconnectIntervalMs);
    // Counts from the start, so the first "Still looking" warning waits a full interval.
    lastStillLookingWarning = clock();

    connect(reconnectTimer, &QTimer::timeout, legacyInterface, &LegacyInterface::connectToLC);
    connect(legacyInterface, &LegacyInterface::connected, legacyInterface, &LegacyInterface::requestState);
    connect(legacyInterface, &LegacyInterface::connected, this,
            [] { qCInfo(lcZvxNotifier) << "Connected to legacy service."; });
    connect(legacyInterface, &LegacyInterface::cloudConnectionStateChanged, this,
            &ZvxNotifierPrivate::applyCloudStateUpdateAndSignIn);
    // Arrives before loginRequestConfirmed, so confirmedPort is current when confirmLogin() opens
    // the page.
    connect(legacyInterface, &LegacyInterface::loopbackPortConfirmed, this,
            [this](int port) { confirmedPort = port; });
    connect(legacyInterface, &LegacyInterface::loginRequestConfirmed, this, &ZvxNotifierPrivate::confirmLogin);
    connect(legacyInterface, &LegacyInterface::disconnected, reconnectTimer, [this] {
        qCWarning(lcZvxNotifier) << "Legacy service lost connection. Starting to retry connection.";
        scheduleReconnect();
    });
    connect(legacyInterface, &LegacyInterface::errorOccured, reconnectTimer, [this] {
        warnStillLooking();
        scheduleReconnect();
    });

    redirectUrl = environment("ZVXREDIRECT", kDefaultRedirectUrl);
    loginUrl = environment("ZVXLOGIN", kDefaultLoginUrl);
}

void ZvxNotifierPrivate::init()
{
    qCInfo(lcZvxNotifier).noquote() << QStringLiteral("%1 - %2 version %3")
                                           .arg(QStringLiteral("Kalvo"), QStringLiteral("Zorvex"),
                                                QStringLiteral("2025.04.0.883"));
    qCInfo(lcZvxNotifier) << "Redirect url:" << redirectUrl;
    qCInfo(lcZvxNotifier) << "Login url:   " << loginUrl;
    // The language comes first, because the tray's menu texts are translated while it is
    // constructed.
    setupLanguage();
    setupTray();
    connect(q->localServer(), &LocalServer::newConnection, this, &ZvxNotifierPrivate::handleLocalConnection);
    legacyInterface->connectToLC();
}

void ZvxNotifierPrivate::setupLanguage()
{
    const QString directory = LanguageManager::locateTranslationDirectory(QCoreApplication::applicationDirPath());
    languageManager = new LanguageManager(QStringLiteral("%1/%2/").arg(directory, QLatin1String(ZvxNotifier::Name)),
                                          this);
}

void ZvxNotifierPrivate::setupTray()
{
    tray = new SystemTray(this);
    connect(legacyInterface, &LegacyInterface::worstThingStateChanged, tray, &SystemTray::setThingState);
    connect(tray, &SystemTray::quitRequested, QCoreApplication::instance(), &QCoreApplication::quit);
    connect(tray, &SystemTray::signOutRequested, legacyInterface, &LegacyInterface::signOut);
    connect(tray, &SystemTray::openRequested, this, &ZvxNotifierPrivate::signIn);
    connect(tray, &SystemTray::showLicensesRequested, tray,
            [] { openInBrowser(QUrl(QString::fromLatin1(kLicensesUrl))); });
}

void ZvxNotifierPrivate::scheduleReconnect()
{
    // productStateFor() never gives Unknown, so the first state after reconnecting always counts
    // as a change and refreshes the tray.
    productState = SystemTray::Unknown;
    if (tray) {
        tray->setSignOutEnabled(false);
        tray->setProductState(SystemTray::Unknown);
    }
    // start() on a running timer restarts it, so an error and a disconnect from the same loss lead
    // to one attempt.
    reconnectTimer->start();
}

void ZvxNotifierPrivate::warnStillLooking()
{
    const QDateTime now = clock();
    if (lastStillLookingWarning.secsTo(now) > StillLookingIntervalSecs) {
        qCWarning(lcZvxNotifier) << "Still looking for legacy service...";
        lastStillLookingWarning = now;
    }
}

void ZvxNotifierPrivate::applyCloudStateUpdateAndSignIn(LegacyInterface::AuthState lc)
{
    const SystemTray::State state = productStateFor(lc);
    if (state != productState) {
        productState = state;
        if (tray) {
            tray->setSignOutEnabled(!lc.isRefreshTokenEmpty);
            tray->setProductState(state);
        }
    }
    // Only the first state in the process can open the browser unasked; later reconnects do not.
    // productState is already updated, so signIn() starts a login when not authorised and opens
    // redirectUrl when signed in.
    if (firstStateUpdate) {
        firstStateUpdate = false;
        if (!parser.isSet(noSignInOption))
            signIn();
    }
}

void ZvxNotifierPrivate::signIn()
{
    if (productState == SystemTray::Unknown || productState == SystemTray::NotAuthorizedAndNotConnectedToCloud) {
        // A newer sign-in replaces one the connector never confirmed.
        pendingLogin = LoginSequence::create();
        // Without a checked link the request is not sent, and pendingLogin simply waits to be
        // replaced.
        legacyInterface->initLoginSequence(pendingLogin.state, pendingLogin.verifier);
        return;
    }
    openInBrowser(QUrl(redirectUrl));
}

void ZvxNotifierPrivate::confirmLogin(const QString &state, const QString &challenge)
{
    // Only the echo of the sign-in this notifier started opens the browser:
    // anything else on the link must not choose what the browser signs in to.
    if (!pendingLogin.matches(state, challenge)) {
        qCWarning(lcZvxNotifier) << "Ignoring a login confirmation that does not match the pending sign-in. State:"
                                 << state;
        return;
    }
    // Cleared before the page opens: an empty sequence matches nothing, so a repeated confirmation
    // opens no second page.
    pendingLogin = LoginSequence();
    openSignInPage(state, challenge);
}

int ZvxNotifierPrivate::redirectPort(int namedPort)
{
    // The port the connector named wins, then ZVXHTTPPORT, then the default. With namedPort 0 and
    // ZVXHTTPPORT at 8080 the result is 8080; with 70000 or plain text there it is 50321.
    if (namedPort > 0 && namedPort <= 65535)
        return namedPort;
    bool ok = false;
    const int port = qEnvironmentVariable("ZVXHTTPPORT").toInt(&ok);
    return ok && port > 0 && port <= 65535 ? port : kDefaultHttpPort;
}

// The challenge argument is the echoed verifier; authorizeUrl() hashes it, so the verifier itself
// is not in the address.
void ZvxNotifierPrivate::openSignInPage(const QString state, const QString challenge)
{
    const QString redirectUri = QStringLiteral("http://127.0.0.1:%1").arg(redirectPort(confirmedPort));
    const QUrl url = authorizeUrl(loginUrl, state, challenge, redirectUri);
    // The code challenge stays out of the log.
    QUrl loggable = url;
    QUrlQuery query(loggable);
    query.removeAllQueryItems(QStringLiteral("code_challenge"));
    loggable.setQuery(query);
    qCDebug(lcZvxNotifier) << "Opening signin page:" << loggable;
    openInBrowser(url);
}

void ZvxNotifierPrivate::handleLocalConnection(QLocalSocket *client)
{
    auto read = [client] {
        while (client->bytesAvailable() > 0) {
            const ZVXNotice notice = ZVXNotice::fromByteArray(client->readLine());
            if (notice.type == ZVXNotice::REQUEST_SHUTDOWN) {
                qCInfo(lcZvxNotifier) << "Shutting down notifer due to shutdown request.";
                QCoreApplication::quit();
                // quit() only asks the event loop to end, so the rest of the client's notices are
                // still read.
                continue;
            }
            qCWarning(lcZvxNotifier).noquote()
                << "Received unhandled notice via localsocket. This might be a transmission error. Data:"
                << notice.debugText();
        }
    };
    // The client is the context object, so the handler ends with it.
    connect(client, &QLocalSocket::readyRead, client, read);
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    // Reads what arrived before the handler was connected, for which no further readyRead may
    // come.
    read();
}

ZvxNotifier::ZvxNotifier(int &argc, char **argv)
    : ZvxApplication(guiApplication(argc, argv), QLatin1String(Name))
    , d(new ZvxNotifierPrivate(this))
{
    d->parser.setApplicationDescription(QStringLiteral("Zorvex Notifier"));
    d->parser.addOption(d->noSignInOption);
    // A QApplication created above has already taken Qt's own options out of argc and argv.
    // process() ends the program on an option it does not know, and has to run before a state
    // update asks for noSignInOption.
    d->parser.process(argumentList(argc, argv));
    QMetaObject::invokeMethod(
        application(),
        [this] {
            // Runs once the event loop starts; if this init() returns false, no tray is made and
            // no connection tried.
            if (init())
                d->init();
        },
        Qt::QueuedConnection);
}

ZvxNotifier::~ZvxNotifier() = default;
