/*
 * Runs an OpenID Connect server as a node child process and plays the browser's part in signing in
 * to it. start() must succeed first, since the port and issuer it reads from the server's output
 * are the base of the URLs built here. login() then walks from the authorize URL through the login
 * form to the final redirect, one send() per step, with cookies kept in the network manager
 * between them. Waiting for the server's output and replies keeps the event loop running, while
 * starting and stopping the process block.
 */
#include "oidcpeer.h"

#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QTest>
#include <QUrlQuery>

OidcPeer::OidcPeer(QObject *parent)
    : QObject(parent)
{
    m_nam.setCookieJar(new QNetworkCookieJar(&m_nam));
    // Redirects are not followed, because send() hands each Location to its caller. The last one
    // points at the client's redirect URI, which must be returned and not fetched.
    m_nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // Standard output carries the line that start() parses; error output stays apart and is shown
    // when the start fails.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
}

OidcPeer::~OidcPeer()
{
    stop();
}

QString OidcPeer::peersDir()
{
    return TestSupport::buildDir() + QStringLiteral("/tests/cloud/peers");
}

bool OidcPeer::available()
{
    return QFileInfo::exists(peersDir() + QStringLiteral("/node_modules/oidc-provider/package.json"));
}

// Port 0 lets the system choose a free port, which the server reports in one line of three words:
// "listening", the port and the issuer. With "listening 41234" and an issuer, m_port becomes
// 41234.
bool OidcPeer::start(const QStringList &redirectUris, int accessTokenTtlSeconds)
{
    QStringList args{peersDir() + QStringLiteral("/oidc-server.mjs"), QStringLiteral("--port"), QStringLiteral("0"),
                     QStringLiteral("--ttl"), QString::number(accessTokenTtlSeconds)};
    for (const QString &uri : redirectUris)
        args << QStringLiteral("--redirect") << uri;
    m_process.start(QStringLiteral("node"), args);
    if (!m_process.waitForStarted(TestProcess::WaitMs))
        return false;
    QByteArray out;
    const bool up = QTest::qWaitFor(
        [&] {
            out += m_process.readAllStandardOutput();
            // Output can come in pieces, so it is gathered up to a line end. A process that has
            // ended also stops the wait, and the word check below then turns that into a failure.
            return out.contains('\n') || m_process.state() == QProcess::NotRunning;
        },
        TestProcess::WaitMs);
    const QList<QByteArray> words = out.trimmed().split(' ');
    if (!up || words.size() != 3 || words.at(0) != "listening") {
        qWarning() << "oidc server did not start:" << out << m_process.readAllStandardError();
        return false;
    }
    m_port = words.at(1).toInt();
    m_issuer = QString::fromUtf8(words.at(2));
    return m_port > 0;
}

// Asks the server to end and kills it if it has not done so within 5 seconds. Does nothing when it
// is not running, so it may be called again, as the destructor does.
void OidcPeer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString OidcPeer::tokenUrl() const
{
    return m_issuer + QStringLiteral("/protocol/openid-connect/token");
}

QUrl OidcPeer::authorizeUrl(const QString &state, const QString &codeChallenge, const QString &redirectUri) const
{
    QUrl url(m_issuer + QStringLiteral("/protocol/openid-connect/auth"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("state"), state);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("redirect_uri"), redirectUri);
    query.addQueryItem(QStringLiteral("client_id"), QStringLiteral("zvx"));
    // offline_access is the scope that asks for a refresh token.
    query.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid email profile offline_access"));
    query.addQueryItem(QStringLiteral("code_challenge"), codeChallenge);
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    url.setQuery(query);
    return url;
}

// A null form means GET, anything else a POST; an empty but non-null form is still posted. Answers
// other than 302 and 303 leave a description in m_error, even when the caller goes on.
OidcPeer::Answer OidcPeer::send(const QUrl &url, const QByteArray &form)
{
    QNetworkRequest request(url);
    QNetworkReply *reply;
    if (form.isNull()) {
        reply = m_nam.get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        reply = m_nam.post(request, form);
    }
    reply->setParent(nullptr);
    // After 10 seconds the request is aborted. If no response head had come by then, the status is
    // 0 and the location empty.
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000))
        reply->abort();
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
    // A relative Location is resolved against the URL just requested, so the caller can pass it
    // straight to the next send().
    answer.location = location.isValid() ? url.resolved(location) : QUrl();
    if (answer.status != 303 && answer.status != 302)
        m_error = QStringLiteral("%1 answered %2: %3")
                      .arg(url.path())
                      .arg(answer.status)
                      .arg(QString::fromUtf8(reply->readAll().left(300)));
    delete reply;
    return answer;
}

// Three steps: authorize redirects to the login page, the posted form redirects back, and that
// address redirects to the client. Returns this last target, unfetched, or an empty URL when a
// step gives none.
QUrl OidcPeer::login(const QUrl &authorizeUrl, const QString &user, const QString &password)
{
    m_error.clear();
    const Answer toLogin = send(authorizeUrl);
    // A refused authorize request can also redirect, but to somewhere other than an interaction
    // page. send() sees no error in that, so the target is put in m_error here.
    if (!toLogin.location.path().contains(QLatin1String("/interaction/"))) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("authorize led to %1").arg(toLogin.location.toString());
        return {};
    }
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("username"), user);
    form.addQueryItem(QStringLiteral("password"), password);
    const Answer resume = send(toLogin.location, form.toString(QUrl::FullyEncoded).toUtf8());
    if (!resume.location.isValid()) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("login led nowhere");
        return {};
    }
    const Answer done = send(resume.location);
    return done.location;
}

// The S256 method of PKCE: the SHA-256 of the verifier in URL-safe base64. The 32 bytes of the
// hash give 43 characters once the padding is left out.
QString OidcPeer::challengeFor(const QString &verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}
