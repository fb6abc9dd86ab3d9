#pragma once

#include <QString>

class CloudManager;
class HttpRequest;
class HttpResponse;
class LoginSequences;

// The browser's return from the cloud sign-in (route "/"): the
// authorization code is exchanged for the state's PKCE verifier, and the
// browser is sent on once this exchange has signed the connector in, or
// to the error page when it has not within two seconds.
class SignInRequestHandler
{
public:
    struct Settings
    {
        CloudManager *cloudManager = nullptr;   // null before the cloud side exists
        LoginSequences *loginSequences = nullptr;
        QString successRedirect;
        QString errorRedirect;
        int httpPort = 0;                       // for the redirect address of the exchange
    };

    static constexpr int MaxChecks = 20;
    static constexpr int CheckIntervalMs = 100;

    static void handleSignInRequest(const HttpRequest *request, HttpResponse *response, const Settings &settings);
};
