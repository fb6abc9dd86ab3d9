/*
 * Answers the browser's return from a sign-in. The handler swaps the state for its stored code
 * verifier, queues the exchange of the code on the cloud manager, and leaves the answer to a
 * SignInWait. That object polls the cloud manager and redirects to the success or the error
 * address. Returns that fail the checks before the exchange are answered at once.
 */
#include "signinrequesthandler.h"

#include "cloudmanager.h"
#include "http/httpserver.h"
#include "loginsequences.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcZvxconSignIn, "zvxcon")

namespace {

// The query holds the code: the log gets the path alone.
QString loggableUrl(const HttpRequest *request)
{
    return request->url().toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
}

void redirect(HttpResponse *response, const QString &target)
{
    // Browsers may cache a 301; no-cache makes them ask again, so a later return is not served
    // from an old redirect.
    response->setStatusCode(301);
    response->addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
    response->addHeader(QByteArrayLiteral("Location"), QUrl(target).toEncoded(QUrl::FullyEncoded));
    response->end();
}

void refuse(HttpResponse *response)
{
    response->setStatusCode(400);
    response->end();
}

// Checks on the main thread, without blocking it, whether the exchange of
// this return has signed the connector in. A sign-in held from before does
// not count: the exchange has to have brought a new access token. Lives as
// a child of the response, so nothing is answered once the client is gone.
class SignInWait : public QObject
{
public:
    SignInWait(HttpResponse *response, CloudManager *cloudManager, const SignInRequestHandler::Settings &settings,
               const JsonWebToken &tokenBefore)
        : QObject(response)
        , m_response(response)
        , m_cloudManager(cloudManager)
        , m_successRedirect(settings.successRedirect)
        , m_errorRedirect(settings.errorRedirect)
        , m_tokenBefore(tokenBefore)
    {
        m_timer.setInterval(SignInRequestHandler::CheckIntervalMs);
        connect(&m_timer, &QTimer::timeout, this, &SignInWait::tick);
    }

    void start()
    {
        // Checks once right away; the timer runs only if that did not settle it.
        if (check())
            return;
        m_timer.start();
    }

private:
    bool signedInByThisExchange() const
    {
        // The guarded pointer turns null if the cloud manager is destroyed during the wait, which
        // then ends in the error redirect.
        return m_cloudManager && m_cloudManager->isAuth() && m_cloudManager->accessToken() != m_tokenBefore;
    }

    bool check()
    {
        ++m_checks;
        if (!signedInByThisExchange())
            return false;
        finish(m_successRedirect);
        return true;
    }

    void tick()
    {
        // The check in start() counts too. With a limit of 4, checks run at the start and on ticks
        // 1 to 3, and tick 4 gives up without another check.
        if (m_checks < SignInRequestHandler::MaxChecks) {
            check();
            return;
        }
        qCWarning(lcZvxconSignIn) << "Received authorization code, but failed to complete authentication within two "
                                     "seconds. Please check log for network errors.";
        finish(m_errorRedirect);
    }

    void finish(const QString &target)
    {
        // Stopped at once, because the object lives on until the event loop deletes it and another
        // tick would answer a second time.
        m_timer.stop();
        redirect(m_response, target);
        // Deferred because this runs inside the object's own timer slot or inside start(), with
        // its members still in use.
        deleteLater();
    }

    HttpResponse *m_response;
    QPointer<CloudManager> m_cloudManager;
    QString m_successRedirect;
    QString m_errorRedirect;
    JsonWebToken m_tokenBefore;
    QTimer m_timer;
    int m_checks = 0;
};

} // namespace

void SignInRequestHandler::handleSignInRequest(const HttpRequest *request, HttpResponse *response,
                                               const Settings &settings)
{
    const QUrlQuery query(request->url());
    if (!query.hasQueryItem(QStringLiteral("code")) || !query.hasQueryItem(QStringLiteral("state"))) {
        qCWarning(lcZvxconSignIn) << "Cloud login response received, but http response is missing code or state. "
                                     "Please contact support. Request Url:"
                                  << loggableUrl(request);
        refuse(response);
        return;
    }
    // Fully decoded, because the lookup needs the exact text under which the state was stored.
    const QString state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);

    // A state is good for one return: a replayed address finds it gone.
    const std::optional<QString> codeVerifier =
        settings.loginSequences ? settings.loginSequences->take(state) : std::nullopt;
    if (!codeVerifier) {
        qCWarning(lcZvxconSignIn) << "Received authorization code, but state is not known. Please contact support. "
                                     "Request Url:"
                                  << loggableUrl(request);
        refuse(response);
        return;
    }
    // Tested only after take(), so the state is used up even when no cloud manager is there, and
    // the user has to start a new sign-in.
    CloudManager *cloudManager = settings.cloudManager;
    if (!cloudManager) {
        qCWarning(lcZvxconSignIn) << "Received authorization code before the cloud connection was set up.";
        redirect(response, settings.errorRedirect);
        return;
    }

    const QString redirectUri = QStringLiteral("http://%1:%2").arg(QStringLiteral("127.0.0.1")).arg(settings.httpPort);
    // Runs from the event loop once this handler has returned.
    QMetaObject::invokeMethod(
        cloudManager,
        [cloudManager, verifier = *codeVerifier, code, redirectUri] {
            // The cloud manager is also the context object, so the queued call is discarded if it
            // is destroyed first. The strings are captured by value because the handler's locals
            // are gone by then.
            cloudManager->exchangeAuthorizationCode(verifier, code, redirectUri);
        },
        Qt::QueuedConnection);

    // The token is read while the exchange is still queued, so it is surely the one from before.
    auto *wait = new SignInWait(response, cloudManager, settings, cloudManager->accessToken());
    wait->start();
}
