#include "zvxcon_p.h"

#include "debugserverrequesthandler.h"
#include "devicemanager.h"
#include "httpserverwrapper.h"
#include "legacycloudmanager.h"
#include "signinrequesthandler.h"
#include "ssdpservice.h"

#include <QPointer>

namespace {

// A registered device that is not in the index now and will be in this run.
bool waitsToLoad(RegisteredSerials::State state)
{
    switch (state) {
    case RegisteredSerials::State::Loaded:
    case RegisteredSerials::State::Blank:
    case RegisteredSerials::State::Loading:
    case RegisteredSerials::State::Late:
    case RegisteredSerials::State::AwaitingRoom:
    case RegisteredSerials::State::Adding:
        return true;
    case RegisteredSerials::State::None:
    case RegisteredSerials::State::NoDescriptors:
        return false;
    }
    return false;
}

} // namespace

// The loopback HTTP routes; the server dispatches to the longest matching
// prefix, so "/" takes every path that no other route takes.
void ZvxconPrivate::registerHttpRoutes()
{
    HttpServerWrapper *server = owner->httpServer();
    // No route reads a body: one that is announced larger than a form is
    // refused from its head, before the port spends a read on it, so that
    // clients sending bodies cannot keep the port from its other clients.
    server->server()->setMaxBodySize(ZvxconPrivate::MaxRequestBody);
    server->addRoute(QStringLiteral("/debug/"), [](HttpRequest *request, HttpResponse *response) {
        DebugServerRequestHandler::handleLogLevelRequest(request, response);
    });
    server->addRoute(QStringLiteral("/serial/"), [this](HttpRequest *request, HttpResponse *response) {
        handleDeviceRoute(request, response, QStringLiteral("/serial/"), &DeviceManager::deviceBySn);
    });
    server->addRoute(QStringLiteral("/cloudid/"), [this](HttpRequest *request, HttpResponse *response) {
        handleDeviceRoute(request, response, QStringLiteral("/cloudid/"), &DeviceManager::deviceByCloudId);
    });
    server->addRoute(QStringLiteral("/description.xml"), [this](HttpRequest *, HttpResponse *response) {
        const QString description = ssdpService ? ssdpService->description() : QString();
        if (description.isEmpty()) {
            response->setStatusCode(500);
            response->end();
            return;
        }
        response->setStatusCode(200);
        response->addHeader(QByteArrayLiteral("content-type"), QByteArrayLiteral("application/xml"));
        response->write(description.toUtf8());
        response->end();
    });
    server->addRoute(QStringLiteral("/"), [this](HttpRequest *request, HttpResponse *response) {
        SignInRequestHandler::Settings settings;
        settings.cloudManager = cloudManager;
        settings.loginSequences = &loginSequences;
        settings.successRedirect = successRedirect;
        settings.errorRedirect = errorRedirect;
        settings.httpPort = owner->port();
        SignInRequestHandler::handleSignInRequest(request, response, settings);
    });
}

void ZvxconPrivate::handleDeviceRoute(HttpRequest *request, HttpResponse *response, const QString &prefix,
                                      DeviceLookup lookup)
{
    if (!deviceManager) {
        response->setStatusCode(404);
        response->end();
        return;
    }
    const QString key = request->url().path(QUrl::FullyDecoded).remove(prefix);
    // From the registry's index on this thread: no round trip to the
    // registry's thread per request.
    Device *device = (deviceManager->*lookup)(key);
    if (!device && lookup == &DeviceManager::deviceBySn && waitsToLoad(deviceManager->registrationOf(key))) {
        // Registered, its data kept for it: it is answered once it loads.
        DebugServerRequestHandler::refuseForNow(response);
        return;
    }
    DebugServerRequestHandler::handleDeviceDataRequest(request, response, device, owner->httpServer()->workQueue());
}
