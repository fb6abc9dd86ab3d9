/*
 * Sends requests through RestApi and GraphQLApi to servers on the local host and checks the
 * request as received, the status and map given to the callback, and how often the callback runs.
 * init() builds a signed-in simulator and a recording HTTP server for each data row; its route
 * handler answers from m_answerStatus and m_answerBody and stores what came in m_seen. The tests
 * for refused answers use the simulator's raw address instead, and the TLS test starts its own
 * server. Environment variables and certificates are set up once in initTestCase(), before a
 * client exists, and the log gathered in m_log is shared by the whole run.
 */
#include "abstractauthentication.h"
#include "cloudsimulator.h"
#include "graphqlapi.h"
#include "signedincloud.h"
#include "httpserverwrapper.h"
#include "logscan.h"
#include "oauth2authentication.h"
#include "restapi.h"
#include "testprocess.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

// One HTTPS answer per connection, from a certificate of the given files.
class TlsAnswerServer : public QSslServer
{
public:
    // The files must be PEM with an RSA key. The TLS configuration is set here, so it is in place
    // before the caller can call listen().
    TlsAnswerServer(const QString &certFile, const QString &keyFile)
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        QFile cert(certFile), key(keyFile);
        cert.open(QIODevice::ReadOnly);
        key.open(QIODevice::ReadOnly);
        configuration.setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
        configuration.setPrivateKey(QSslKey(&key, QSsl::Rsa, QSsl::Pem));
        setSslConfiguration(configuration);
        connect(this, &QTcpServer::pendingConnectionAvailable, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied until
            // nextPendingConnection() returns null.
            while (auto *socket = qobject_cast<QSslSocket *>(nextPendingConnection())) {
                connect(socket, &QSslSocket::readyRead, socket, [socket] {
                    // The blank line ends the request header. The test sends a GET, so there is no
                    // body to wait for.
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    // Content-Length has to match the body: {"tls":true} is 1 + 5 + 1 + 4 + 1 = 12
                    // bytes. Change both together, or the client waits for more bytes or cuts the
                    // JSON short.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
                                  "Connection: close\r\n\r\n{\"tls\":true}");
                    // Closes only after the written bytes have gone out; the disconnected signal
                    // then deletes the socket.
                    socket->disconnectFromHost();
                });
                connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
};
} // namespace

// The REST client against real HTTP servers: what goes on the wire, what the
// callback gets, and that it gets it exactly once.
class TestRestApi : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void requestOnTheWire_data();
    void requestOnTheWire();
    void answers_data();
    void answers();
    void unsentRequestsAnswerAtOnce_data();
    void unsentRequestsAnswerAtOnce();
    void boundedAnswers_data();
    void boundedAnswers();
    void compressedGraphQlAnswerIsRefused_data();
    void compressedGraphQlAnswerIsRefused();
    void tlsTrustsOnlyKnownAuthorities();
    void noSecretReachesTheLog();

private:
    bool makeCertificates();

    // Created once and kept over all tests, so a line found in it may come from an earlier row.
    // Tests that need a line of their own compare counts.
    LogScan *m_log = nullptr;
    QTemporaryDir m_certs;
    // Stays false without a TLS backend or when an openssl call fails; the TLS test then skips
    // itself instead of failing.
    bool m_haveCertificates = false;
    CloudSimulator *m_cloud = nullptr;
    QNetworkAccessManager *m_nam = nullptr;
    OAuth2Authentication *m_auth = nullptr;
    HttpServerWrapper *m_server = nullptr;
    int m_port = 0;
    // One request as the route handler in init() saw it. That handler fills it by position, so a
    // change in the order of these fields must be made there too.
    struct Seen
    {
        QByteArray method, path, body, authorization, apiKey, contentType, custom;
    };
    QList<Seen> m_seen;
    // Read by the handler when a request arrives, so a test can set status and body after init()
    // has already started the server.
    int m_answerStatus = 200;
    QByteArray m_answerBody;
};

// Leaves NAME-ca.pem, NAME-server.pem and NAME-server.key in m_certs for the names trusted and
// unknown. Returns false at the first step that fails, and files written up to then stay in the
// directory.
bool TestRestApi::makeCertificates()
{
    // A test CA the client trusts through ZVXCAFILE, a second one it does
    // not know, and a server certificate for 127.0.0.1 from each.
    const QString dir = m_certs.path();
    // Runs openssl inside the temporary directory, which is why the file names in the arguments
    // can be relative. A time-out, a crash and a non-zero exit code all count as failure.
    const auto run = [&](const QStringList &args) {
        TestProcess openssl;
        openssl.setWorkingDirectory(dir);
        openssl.start(QStringLiteral("openssl"), args);
        return openssl.waitForFinished(TestProcess::WaitMs) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
    };
    QFile ext(dir + QStringLiteral("/san.ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    // The client connects by IP address, so the certificate needs an IP entry among its
    // alternative names; without it the host check would refuse the trusted server as well.
    ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    // Closing flushes the text to disk before the openssl processes read it.
    ext.close();
    for (const QString &name : {QStringLiteral("trusted"), QStringLiteral("unknown")}) {
        // Three steps that build on each other: a self-signed CA, a server key with its signing
        // request, and the server certificate signed by that CA. -nodes leaves the keys without a
        // passphrase, so openssl and the TLS server can read them without asking.
        if (!run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                  QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                  QStringLiteral("/CN=Zorvex test CA %1").arg(name), QStringLiteral("-keyout"), name + QStringLiteral("-ca.key"),
                  QStringLiteral("-out"), name + QStringLiteral("-ca.pem")})
            || !run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                     QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"),
                     name + QStringLiteral("-server.key"), QStringLiteral("-out"), name + QStringLiteral("-server.csr")})
            || !run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), name + QStringLiteral("-server.csr"),
                     QStringLiteral("-CA"), name + QStringLiteral("-ca.pem"), QStringLiteral("-CAkey"), name + QStringLiteral("-ca.key"),
                     QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                     QStringLiteral("san.ext"), QStringLiteral("-out"), name + QStringLiteral("-server.pem")}))
            return false;
    }
    return true;
}

void TestRestApi::initTestCase()
{
    m_log = new LogScan;
    // Keeps a proxy configured on the machine from getting between the client and the local
    // servers.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    // Before the first client exists: the trusted CA joins the default
    // configuration; verification stays on for everything.
    qputenv("ZVX_CLOUD_REQUEST_DEADLINE", "1500");
    // The backend is asked first, so openssl is not run where TLS could not be used anyway.
    m_haveCertificates = QSslSocket::supportsSsl() && makeCertificates();
    if (m_haveCertificates)
        qputenv("ZVXCAFILE", (m_certs.path() + QStringLiteral("/trusted-ca.pem")).toUtf8());
}

void TestRestApi::init()
{
    SignedInCloud fixture;
    const bool signedIn = fixture.start(this);
    // The fixture object ends with this function. The members take over its pointers, and
    // cleanup() deletes what they point to.
    m_cloud = fixture.cloud;
    m_nam = fixture.nam;
    m_auth = fixture.auth;
    QVERIFY(signedIn);

    m_seen.clear();
    m_answerStatus = 200;
    m_answerBody = QByteArrayLiteral("{\"ok\":true}");
    m_server = new HttpServerWrapper(this);
    // This one route serves the different paths the tests use, such as /base/user and /a. It
    // records before it answers, so a request is in m_seen by the time its callback runs.
    m_server->addRoute(QStringLiteral("/"), [this](HttpRequest *request, HttpResponse *response) {
        m_seen.append({request->method(), request->url().path().toUtf8(), request->collectedData(),
                       request->header("authorization"), request->header("x-api-key"), request->header("content-type"),
                       request->header("x-custom")});
        response->setStatusCode(m_answerStatus);
        response->addHeader("Content-Type", "application/json");
        response->end(m_answerBody);
    });
    // Port 0 lets the system pick a free port, which keeps parallel runs apart. The chosen port is
    // returned and goes into the base URLs of the tests.
    m_port = m_server->listen(QHostAddress::LocalHost, 0);
    QVERIFY(m_port > 0);
}

// The simulator is deleted last, so it still exists while the authentication and the network
// manager are torn down.
void TestRestApi::cleanup()
{
    delete m_server;
    delete m_auth;
    m_auth = nullptr;
    delete m_nam;
    delete m_cloud;
}

// The method travels as an int and is cast back in the test; verb is the text expected on the wire
// for it.
void TestRestApi::requestOnTheWire_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("authorized");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("GET with token") << int(GET) << true << QStringLiteral("/user") << QByteArray("GET") << QByteArray();
    // With an empty path the request must go to the base itself, /base, with no slash added.
    QTest::newRow("POST with API key, empty path") << int(POST) << false << QString() << QByteArray("POST")
                                                   << QByteArray("{\"a\":1}");
    QTest::newRow("PUT") << int(PUT) << true << QStringLiteral("/x") << QByteArray("PUT") << QByteArray("{\"b\":2}");
    QTest::newRow("DELETE") << int(DELETE) << true << QStringLiteral("/x") << QByteArray("DELETE") << QByteArray();
    // Custom verbs carry their body.
    QTest::newRow("PATCH") << int(PATCH) << true << QStringLiteral("/x") << QByteArray("PATCH") << QByteArray("{\"c\":3}");
}

void TestRestApi::requestOnTheWire()
{
    QFETCH(int, method);
    QFETCH(bool, authorized);
    QFETCH(QString, path);
    QFETCH(QByteArray, verb);
    QFETCH(QByteArray, body);
    // The base has a path of its own, so the test also shows that the request path is appended to
    // it: /base and /user give /base/user.
    RestApi api(QStringLiteral("http://127.0.0.1:%1/base").arg(m_port), m_nam, m_auth, nullptr);
    RestRequest request;
    request.method = RestRequestMethod(method);
    request.path = path;
    request.body = body;
    request.authorized = authorized;
    request.headers.insert(QStringLiteral("x-custom"), QStringLiteral("yes"));
    int calls = 0;
    // The count goes up before the comparisons, because a failing QCOMPARE returns from the
    // lambda; the wait below still ends and the failure is still recorded.
    api.sendRequest(request, [&](int code, const QVariantMap &data) {
        ++calls;
        QCOMPARE(code, 200);
        QCOMPARE(data, (QVariantMap{{QStringLiteral("ok"), true}}));
    });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
    QCOMPARE(m_seen.size(), 1);
    const Seen seen = m_seen.first();
    QCOMPARE(seen.method, verb);
    QCOMPARE(seen.path, QByteArray("/base") + path.toUtf8());
    QCOMPARE(seen.body, body);
    QCOMPARE(seen.custom, QByteArray("yes"));
    // The token is sent bare, with no scheme word in front. Token and API key exclude each other:
    // an authorized request has no x-api-key header, and an unauthorized one has no authorization
    // header.
    QCOMPARE(seen.authorization, authorized ? m_auth->accessToken().token().toLatin1() : QByteArray());
    QCOMPARE(seen.apiKey, authorized ? QByteArray() : CloudSimulator::ApiKey);
    if (method == POST || method == PUT)
        QCOMPARE(seen.contentType, QByteArray("application/json"));
}

// The status is passed on unchanged whatever the body is, but the map is filled only from a JSON
// object. [1,2] is valid JSON and still gives an empty map with code 200.
void TestRestApi::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QVariantMap>("data");
    QTest::newRow("500 with errors") << 500 << QByteArray(R"({"errors":[{"message":"boom"}]})")
                                     << QVariantMap{{QStringLiteral("errors"), QVariantList{QVariantMap{{QStringLiteral("message"), QStringLiteral("boom")}}}}};
    QTest::newRow("array body") << 200 << QByteArray("[1,2]") << QVariantMap();
    QTest::newRow("no JSON") << 200 << QByteArray("<html>") << QVariantMap();
    QTest::newRow("404 empty") << 404 << QByteArray() << QVariantMap();
}

void TestRestApi::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QVariantMap, data);
    m_answerStatus = status;
    m_answerBody = body;
    RestApi api(QStringLiteral("http://127.0.0.1:%1").arg(m_port), m_nam, m_auth, nullptr);
    int calls = 0;
    // Starts at -1, since 0 is a code the client itself reports when a request fails without an
    // HTTP status.
    int code = -1;
    QVariantMap answer;
    api.sendRequest(RestRequest{GET, QStringLiteral("/a"), {}, {}, false}, [&](int c, const QVariantMap &d) {
        ++calls;
        code = c;
        answer = d;
    });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
    QCOMPARE(code, status);
    QCOMPARE(answer, data);
}

// An empty base stands for the recording server. Code 401 is expected when the access token is
// missing, and 0 when the request fails for a reason that has no HTTP status.
void TestRestApi::unsentRequestsAnswerAtOnce_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("accessToken");
    QTest::addColumn<int>("code");
    QTest::newRow("nobody signed in") << QString() << int(GET) << false << false << 401;
    // Signed in by refresh token, access token expired meanwhile.
    QTest::newRow("access token empty") << QString() << int(GET) << true << false << 401;
    // Both tokens are present here and in the rows below, so the 0 cannot come from a missing
    // sign-in.
    QTest::newRow("unknown method") << QString() << 9 << true << true << 0;
    // The address belongs to a block reserved for documentation, so no real host would be reached
    // even if the request went out.
    QTest::newRow("plain http off this host") << QStringLiteral("http://192.0.2.55") << int(GET) << true << true << 0;
    QTest::newRow("nobody listening") << QStringLiteral("http://127.0.0.1:1") << int(GET) << true << true << 0;
}

void TestRestApi::unsentRequestsAnswerAtOnce()
{
    QFETCH(QString, base);
    QFETCH(int, method);
    QFETCH(bool, signedIn);
    QFETCH(bool, accessToken);
    QFETCH(int, code);
    // The first case clears both tokens. The second names only the access token, so that the
    // refresh token keeps the user signed in.
    if (!signedIn)
        m_auth->setTokens({{QStringLiteral("access_token"), QString()}, {QStringLiteral("refresh_token"), QString()}});
    else if (!accessToken)
        m_auth->setTokens({{QStringLiteral("access_token"), QString()}});
    RestApi api(base.isEmpty() ? QStringLiteral("http://127.0.0.1:%1").arg(m_port) : base, m_nam, m_auth, nullptr);
    RestRequest request;
    request.method = RestRequestMethod(method);
    request.authorized = true;
    int calls = 0;
    int answered = -1;
    api.sendRequest(request, [&](int c, const QVariantMap &) {
        ++calls;
        answered = c;
    });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
    // The wait above ends as soon as the count is 1. This extra time gives a second, wrong
    // callback the chance to show up.
    QTest::qWait(100);
    QCOMPARE(calls, 1);
    QCOMPARE(answered, code);
    // For rows that use the recording server this proves that the request was stopped before it
    // was sent.
    QCOMPARE(m_seen.size(), 0);
}

// The 1500 in the expected text is the deadline set in initTestCase(); the two must change
// together.
void TestRestApi::boundedAnswers_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("reason");
    // Each byte restarts the transfer time-out; the deadline holds.
    QTest::newRow("trickled") << int(CloudSimulator::RawAnswer::Trickle) << QStringLiteral("no complete answer within 1500 ms");
    QTest::newRow("oversized") << int(CloudSimulator::RawAnswer::Oversized) << QStringLiteral("answer larger than");
}

void TestRestApi::boundedAnswers()
{
    QFETCH(int, answer);
    QFETCH(QString, reason);
    m_cloud->rawAnswer = CloudSimulator::RawAnswer(answer);
    RestApi api(m_cloud->rawBaseUrl() + QStringLiteral("/graphql"), m_nam, m_auth, nullptr);
    RestRequest request;
    request.method = POST;
    request.body = QByteArrayLiteral("{\"query\":\"query { __typename }\"}");
    int calls = 0;
    int code = -1;
    // The map starts with an entry so that the comparison with an empty map proves the callback
    // has overwritten it.
    QVariantMap data{{QStringLiteral("unset"), true}};
    api.sendRequest(request, [&](int status, const QVariantMap &answer) {
        ++calls;
        code = status;
        data = answer;
    });
    // Ten seconds leave ample room for the 1500 ms deadline, so a slow machine does not fail the
    // test.
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    // Cut off: no status and no body, whatever the first line said.
    QCOMPARE(code, 0);
    QCOMPARE(data, QVariantMap());
    // Code 0 is shared by several kinds of failure; the log line shows that this one was cut off
    // for the expected reason.
    QVERIFY(!m_log->linesContaining({reason}).isEmpty());
    QTest::qWait(200);
    QCOMPARE(calls, 1);
}

void TestRestApi::compressedGraphQlAnswerIsRefused_data()
{
    QTest::addColumn<int>("ratio");
    QTest::addColumn<int>("size");
    // Far under the 16 MiB cap on the wire and inflated alike: only the
    // encoding refuses them.
    QTest::newRow("gzip 15:1") << 15 << 1024 * 1024;
    QTest::newRow("gzip 35:1") << 35 << 1024 * 1024;
}

void TestRestApi::compressedGraphQlAnswerIsRefused()
{
    QFETCH(int, ratio);
    QFETCH(int, size);
    m_cloud->rawAnswer = CloudSimulator::RawAnswer::Compressed;
    m_cloud->rawGzipRatio = ratio;
    m_cloud->rawGzipSize = size;
    const QString reason = QStringLiteral("Cloud request failed: answer in content encoding gzip, which was not asked for");
    // Both rows log the same text into the same log, so only the increase counts: if the first row
    // takes it from 0 to 1, the second must take it from 1 to 2.
    const qsizetype before = m_log->linesContaining({reason}).size();
    GraphQLApi api(m_cloud->rawBaseUrl() + QStringLiteral("/graphql"), QStringLiteral("ws://127.0.0.1:1/?header=%1&payload=%2"),
                   m_nam, m_auth, nullptr);
    int calls = 0;
    int code = -1;
    QVariantMap data{{QStringLiteral("unset"), true}};
    api.query({QStringLiteral("query { __typename }"), {}}, [&](int status, const QVariantMap &answer) {
        ++calls;
        code = status;
        data = answer;
    }, false);
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    QCOMPARE(code, 0);
    QCOMPARE(data, QVariantMap());
    // A single entry means that one request was sent and not repeated after the refusal. It asked
    // for identity, which makes the gzip answer one the client did not request.
    QCOMPARE(m_cloud->rawAcceptEncodings, QList<QByteArray>{"identity"});
    QCOMPARE(m_log->linesContaining({reason}).size(), before + 1);
    QTest::qWait(200);
    QCOMPARE(calls, 1);
}

// Both servers are built alike and differ only in the CA that signed them. The trusted one has to
// succeed, as otherwise the refusal of the other could have some unrelated cause.
void TestRestApi::tlsTrustsOnlyKnownAuthorities()
{
    if (!m_haveCertificates)
        QSKIP("no TLS backend or openssl here");
    const QString dir = m_certs.path();
    for (const QString &name : {QStringLiteral("trusted"), QStringLiteral("unknown")}) {
        // Declared before the client, so it is destroyed after it in each round.
        TlsAnswerServer server(dir + QStringLiteral("/%1-server.pem").arg(name), dir + QStringLiteral("/%1-server.key").arg(name));
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        RestApi api(QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort()), m_nam, m_auth, nullptr);
        int calls = 0;
        int code = -1;
        QVariantMap answer;
        api.sendRequest(RestRequest{GET, QStringLiteral("/tls"), {}, {}, true}, [&](int c, const QVariantMap &d) {
            ++calls;
            code = c;
            answer = d;
        });
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
        if (name == QLatin1String("trusted")) {
            QCOMPARE(code, 200);
            QCOMPARE(answer.value(QStringLiteral("tls")).toBool(), true);
        } else {
            // Refused by verification: no status, nothing read.
            QCOMPARE(code, 0);
            QVERIFY(answer.isEmpty());
        }
    }
}

void TestRestApi::noSecretReachesTheLog()
{
    // An empty log would pass the search below without proving anything. Qt Test runs the slots in
    // the order of their declaration, so this one has to stay last to cover the output of the
    // others.
    QVERIFY(m_log->lineCount() > 10);
    const QStringList leaks = m_log->linesContaining({SignedInCloud::RefreshToken, QString::fromLatin1(CloudSimulator::ApiKey)});
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join('\n')));
}

// The tests need an event loop but no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestRestApi)
#include "tst_restapi.moc"
