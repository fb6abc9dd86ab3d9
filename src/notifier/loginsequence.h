#pragma once

#include <QString>
#include <QUrl>

// One browser sign-in: the state that ties the browser's return to it and the
// PKCE code verifier that only the connector and the notifier know.
struct LoginSequence
{
    QString state;    // a random UUID without braces (36 characters)
    QString verifier; // two random UUIDs without braces, joined (72 characters)

    static LoginSequence create();

    bool isEmpty() const { return state.isEmpty(); }
    bool matches(const QString &echoedState, const QString &echoedVerifier) const
    {
        return !isEmpty() && state == echoedState && verifier == echoedVerifier;
    }
};

// S256 code challenge: base64url of SHA-256 over the verifier, without padding.
QString codeChallenge(const QString &verifier);

// The authorize address: the login address with its own query items first,
// then the sign-in's items. redirectUri names the connector's loopback server.
QUrl authorizeUrl(const QString &loginUrl, const QString &state, const QString &challenge,
                  const QString &redirectUri);
