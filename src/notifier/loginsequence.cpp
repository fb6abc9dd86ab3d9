/*
 * Makes a sign-in's random values and builds the browser address from them; create() supplies the
 * verifier that authorizeUrl() later hashes through codeChallenge().
 */
#include "loginsequence.h"

#include <QCryptographicHash>
#include <QUrlQuery>
#include <QUuid>

LoginSequence LoginSequence::create()
{
    LoginSequence sequence;
    sequence.state = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // PKCE asks for a verifier of 43 to 128 characters: one UUID has 36, two have 72.
    sequence.verifier = QUuid::createUuid().toString(QUuid::WithoutBraces)
        + QUuid::createUuid().toString(QUuid::WithoutBraces);
    return sequence;
}

QString codeChallenge(const QString &verifier)
{
    const QByteArray digest = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    // The 32 digest bytes give 44 base64 characters, 43 without the closing padding.
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QUrl authorizeUrl(const QString &loginUrl, const QString &state, const QString &challenge,
                  const QString &redirectUri)
{
    QUrl url(loginUrl, QUrl::TolerantMode);
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("state"), state);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("redirect_uri"), redirectUri);
    query.addQueryItem(QStringLiteral("client_id"), QStringLiteral("zvx"));
    query.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid email profile offline_access"));
    // Here challenge is still the plain verifier; only its hash enters the address.
    query.addQueryItem(QStringLiteral("code_challenge"), codeChallenge(challenge));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    url.setQuery(query);
    return url;
}
