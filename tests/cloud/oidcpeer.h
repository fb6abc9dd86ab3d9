#pragma once

#include "testprocess.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QUrl>

// The OpenID Connect server of tests/cloud/peers (npm "oidc-provider") as a
// child process, and its scripted login driven over HTTP:
//
//   OidcPeer oidc;
//   QVERIFY(oidc.start({QStringLiteral("http://127.0.0.1:50321")}));
//   const QUrl redirect = oidc.login(oidc.authorizeUrl(state, challenge, redirectUri));
//   // redirect carries "code" and "state"; ZVXAUTH = oidc.tokenUrl()
//
// Needs the npm peers installed by the build (target zvx_cloud_peers).
class OidcPeer : public QObject
{
    Q_OBJECT
public:
    explicit OidcPeer(QObject *parent = nullptr);
    ~OidcPeer() override;

    // The peers' directory in the build tree; empty when not installed.
    static QString peersDir();
    static bool available();

    // Starts the server on 127.0.0.1 (any free port) for the given redirect
    // addresses; false when it did not come up within 20 s.
    bool start(const QStringList &redirectUris, int accessTokenTtlSeconds = 3600);
    void stop();
    int port() const { return m_port; }
    QString issuer() const { return m_issuer; }
    QString tokenUrl() const;
    QUrl authorizeUrl(const QString &state, const QString &codeChallenge, const QString &redirectUri) const;

    // Authorize, log in, return to the authorize route: the last redirect,
    // the one to the client's redirect address (with "code" and "state"),
    // or an empty URL when a step failed (wrong password, refused request).
    QUrl login(const QUrl &authorizeUrl, const QString &user = QStringLiteral("dr.test"),
               const QString &password = QStringLiteral("secret"));
    QString lastError() const { return m_error; }

    // PKCE helpers: S256 challenge of a verifier.
    static QString challengeFor(const QString &verifier);

private:
    struct Answer
    {
        int status = 0;
        QUrl location;
    };
    Answer send(const QUrl &url, const QByteArray &form = {});

    TestProcess m_process;
    QNetworkAccessManager m_nam;
    int m_port = 0;
    QString m_issuer;
    QString m_error;
};
