#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "device.h"
#include "devicecreator.h"
#include "devicemanager.h"
#include "notifierclient.h"
#include "storageprovider.h"
#include "systemhelper.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kPort = 50417;
const QString kSuccess = QStringLiteral("https://app.example.test/");
const QString kError = QStringLiteral("https://login.example.test/error?brand=kz");
const QString kSeededSerial = QStringLiteral("SEEDED-SN-1");
const QString kSeededCloudId = QStringLiteral("cloud-id-seeded-1");

struct CurlAnswer
{
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

} // namespace

// The loopback HTTP routes and the notifier link of the real connector,
// which signs in at the cloud simulator of this process.
class TestLoopbackRoutes : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void descriptionIsServed();
    void logFilterRoute();
    void deviceRoutes_data();
    void deviceRoutes();
    void deviceByCloudId_data();
    void deviceByCloudId();
    void unknownDevicesAreNotFound_data();
    void unknownDevicesAreNotFound();
    void httpLayerRefusalsCoverTheRoutes();
    void notifierStatesAndSignIn();
    void signOutFromTheNotifier();
    void anotherUsersSignInRequestsNameThem();
    void noSecretInAnyLogFile();
    void cleanupTestCase();

private:
    bool seedDeviceWithCloudId();
    CurlAnswer curl(const QString &pathAndQuery, const QStringList &extra = {});
    QString url(const QString &pathAndQuery) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(kPort).arg(pathAndQuery);
    }
    QJsonObject json(const CurlAnswer &answer) const { return QJsonDocument::fromJson(answer.body).object(); }

    std::unique_ptr<CloudSimulator> m_cloud;
    // Holds the socket folder: another local user reaches it, as /run/zorvex.
    std::unique_ptr<QTemporaryDir> m_shared;
    std::unique_ptr<ConnectorProcess> m_connector;
    std::unique_ptr<NotifierClient> m_notifier;
    QString m_serial;
    QStringList m_secrets;
};

void TestLoopbackRoutes::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    m_cloud = std::make_unique<CloudSimulator>();
    QVERIFY(m_cloud->listen() > 0);
    m_cloud->exportEnvironment(); // taken over by the connector's environment
    m_shared = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/zvxloopback-XXXXXX"));
    QVERIFY(m_shared->isValid());
    QCOMPARE(::chmod(QFile::encodeName(m_shared->path()).constData(), 0755), 0);
    m_connector = std::make_unique<ConnectorProcess>(m_shared->filePath(QStringLiteral("sockets")));
    QCOMPARE(::chmod(QFile::encodeName(m_connector->socketDir()).constData(), 0755), 0);
    m_connector->setEnvironment(QStringLiteral("ZVXHTTPPORT"), QString::number(kPort));
    m_connector->setEnvironment(QStringLiteral("ZVXREDIRECT"), kSuccess);
    m_connector->setEnvironment(QStringLiteral("ZVXREDIRECTERROR"), kError);
    QVERIFY(seedDeviceWithCloudId());
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QTRY_VERIFY_WITH_TIMEOUT(ConnectorProcess::httpServerListening(kPort), 5000);
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("CloudManager is ready")), 15000));
    // The connector's own device has the machine id as serial.
    m_serial = SystemHelper::machineId();
    QVERIFY(!m_serial.isEmpty());
}

// A device with a cloud id in the connector's device cache, as a cloud
// registration in an earlier run would have left it.
bool TestLoopbackRoutes::seedDeviceWithCloudId()
{
    qputenv("PROGRAMDATA", m_connector->programData().toUtf8());
    SystemHelper::initConfigurationBasePath();
    std::unique_ptr<StorageProvider> things(
        StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("things"), nullptr));
    QSignalSpy storeReady(things.get(), &StorageProvider::initialized);
    things->start();
    if (storeReady.isEmpty() && !storeReady.wait(5000))
        return false;
    DeviceManager manager(nullptr, things.get());
    QSignalSpy loaded(&manager, &DeviceManager::initialized);
    manager.start();
    if (!loaded.wait(5000))
        return false;
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.createDevice(DeviceCreator::Serial(kSeededSerial), DeviceCreator::Ref(QStringLiteral("SEED")),
                         DeviceCreator::Name(QStringLiteral("Seeded")), QStringLiteral("test"));
    if (!created.wait(10000))
        return false;
    Device *device = created.first().at(0).value<Device *>();
    bool stored = false;
    device->setCloudId(this, [&] { stored = true; }, kSeededCloudId, DeviceDataModSet());
    if (!QTest::qWaitFor([&] { return stored; }, 5000))
        return false;
    manager.addDevice(device);
    const QString uuid = device->uuid().toString(QUuid::WithBraces);
    return QTest::qWaitFor(
        [&] { return things->readSync(QStringLiteral("devices")).toString().contains(uuid); }, 5000);
}

void TestLoopbackRoutes::cleanupTestCase()
{
    m_notifier.reset();
    if (m_connector) {
        m_connector->signal(SIGTERM);
        QVERIFY(m_connector->waitForExit());
    }
}

CurlAnswer TestLoopbackRoutes::curl(const QString &pathAndQuery, const QStringList &extra)
{
    // Waits without blocking: the cloud simulator answers from this event loop.
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"),
                                                      QStringLiteral("8")}
                                              + extra + QStringList{url(pathAndQuery)});
    CurlAnswer answer;
    if (!process.waitForStarted(3000)
        || !QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 10000))
        return answer;
    const QByteArray out = process.readAllStandardOutput();
    const qsizetype split = out.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = out.left(split).split('\n');
    if (lines.isEmpty())
        return answer;
    answer.status = lines.first().split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        if (colon > 0)
            answer.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    answer.body = split < 0 ? QByteArray() : out.mid(split + 4);
    return answer;
}

void TestLoopbackRoutes::descriptionIsServed()
{
    const CurlAnswer answer = curl(QStringLiteral("/description.xml"));
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.headers.value("content-type"), QByteArray("application/xml"));
    QVERIFY(answer.body.contains("<root"));
    QVERIFY(answer.body.contains(m_serial.toUtf8()));
}

void TestLoopbackRoutes::logFilterRoute()
{
    // Rules add to the base ones: two AX50 categories switched on leave every
    // other category's debug lines off, the route's own among them.
    const QString narrow = QStringLiteral("zvxcon.connector.ax50.debug=true;zvxcon.connector.ax50.worker.debug=true");
    QCOMPARE(curl(QStringLiteral("/debug/") + narrow).status, 200);
    QCOMPARE(curl(QStringLiteral("/debug/") + narrow + QStringLiteral(";x.narrow.debug=false")).status, 200);
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("Requested loglevel:.*x\\.narrow\\.debug=false"))));
    QVERIFY2(!m_connector->logText().contains(QRegularExpression(QStringLiteral("Receive http request .*x\\.narrow"))),
             "a category the rules do not name printed its debug line");

    // Debug lines on for what follows: they must not carry any secret either.
    const QString rules = QStringLiteral("*.debug=true;qt.*.debug=false");
    const CurlAnswer answer = curl(QStringLiteral("/debug/") + rules);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.headers.value("content-type"), QByteArray("text/plain"));
    QCOMPARE(answer.headers.value("cache-control"), QByteArray("no-cache"));
    QCOMPARE(answer.body, QByteArray("*.debug=true\nqt.*.debug=false"));
    // The rules hold: the next request shows in a debug line.
    QCOMPARE(curl(QStringLiteral("/debug/*.debug=true;qt.*.debug=false;x.y.debug=false")).status, 200);
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("Receive http request .*x\\.y\\.debug=false"))));
    // Without its final slash it is no log route.
    QCOMPARE(curl(QStringLiteral("/debug")).status, 400);
}

void TestLoopbackRoutes::deviceRoutes_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("check");
    QTest::newRow("whole value tree") << QString() << QStringLiteral("tree");
    QTest::newRow("value") << QStringLiteral("?value=info.sn") << QStringLiteral("serial");
    QTest::newRow("missing value") << QStringLiteral("?value=info.nothing") << QStringLiteral("null");
    QTest::newRow("config") << QStringLiteral("?config=deviceData") << QStringLiteral("object");
    QTest::newRow("update time 0") << QStringLiteral("?updatetime=0") << QStringLiteral("tree");
    QTest::newRow("update time after every change") << QStringLiteral("?updatetime=4102444800000") << QStringLiteral("nothing");
    QTest::newRow("update time not a number") << QStringLiteral("?updatetime=abc") << QStringLiteral("tree");
    QTest::newRow("cloud diff") << QStringLiteral("?clouddiff") << QStringLiteral("object");
    QTest::newRow("update time wins over value") << QStringLiteral("?value=info.sn&updatetime=0") << QStringLiteral("tree");
}

void TestLoopbackRoutes::deviceRoutes()
{
    QFETCH(QString, query);
    QFETCH(QString, check);
    // The own device exists once the start-up chain has passed it.
    CurlAnswer answer;
    QTRY_VERIFY_WITH_TIMEOUT((answer = curl(QStringLiteral("/serial/") + m_serial + query)).status == 200, 10000);
    QCOMPARE(answer.headers.value("content-type"), QByteArray("application/json"));
    QVERIFY2(answer.body.contains('\n'), "indented JSON");
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(answer.body, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    const QJsonObject object = document.object();
    if (check == QLatin1String("tree")) {
        QVERIFY2(QString::fromUtf8(answer.body).contains(m_serial), answer.body.constData());
        QVERIFY(!object.contains(QLatin1String("info.sn")));
    } else if (check == QLatin1String("serial")) {
        QCOMPARE(object, (QJsonObject{{QStringLiteral("info.sn"), m_serial}}));
    } else if (check == QLatin1String("nothing")) {
        QVERIFY2(!QString::fromUtf8(answer.body).contains(m_serial), answer.body.constData());
    } else if (check == QLatin1String("null")) {
        QCOMPARE(object, (QJsonObject{{QStringLiteral("info.nothing"), QJsonValue::Null}}));
    }
}

void TestLoopbackRoutes::deviceByCloudId_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::newRow("by cloud id") << QStringLiteral("/cloudid/") + kSeededCloudId << QStringLiteral("?value=info.sn");
    QTest::newRow("by serial") << QStringLiteral("/serial/") + kSeededSerial << QStringLiteral("?value=info.sn");
}

void TestLoopbackRoutes::deviceByCloudId()
{
    QFETCH(QString, path);
    QFETCH(QString, query);
    CurlAnswer answer;
    QTRY_VERIFY_WITH_TIMEOUT((answer = curl(path + query)).status == 200, 10000);
    QCOMPARE(json(answer), (QJsonObject{{QStringLiteral("info.sn"), kSeededSerial}}));
    // The whole value tree of the same device.
    answer = curl(path);
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.body.contains(kSeededSerial.toUtf8()));
    // The seeded device, not the connector's own (whose serial is the machine
    // id; the machine id also stands in the seeded device as "connectedTo").
    const QJsonObject info = json(answer)
                                 .value(QStringLiteral("deviceData")).toObject()
                                 .value(QStringLiteral("children")).toObject()
                                 .value(QStringLiteral("info")).toObject()
                                 .value(QStringLiteral("children")).toObject();
    QCOMPARE(info.value(QStringLiteral("sn")).toObject().value(QStringLiteral("value")).toString(), kSeededSerial);
    QVERIFY(info.value(QStringLiteral("sn")).toObject().value(QStringLiteral("value")).toString() != m_serial);
}

void TestLoopbackRoutes::unknownDevicesAreNotFound_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("serial") << QStringLiteral("/serial/NO-SUCH-SERIAL");
    QTest::newRow("serial with query") << QStringLiteral("/serial/NO-SUCH-SERIAL?value=info.sn");
    QTest::newRow("cloud id") << QStringLiteral("/cloudid/no-such-cloud-id");
    QTest::newRow("cloud id with query") << QStringLiteral("/cloudid/no-such-cloud-id?clouddiff");
}

void TestLoopbackRoutes::unknownDevicesAreNotFound()
{
    QFETCH(QString, path);
    const CurlAnswer answer = curl(path);
    QCOMPARE(answer.status, 404);
    QVERIFY(answer.body.isEmpty());
}

void TestLoopbackRoutes::httpLayerRefusalsCoverTheRoutes()
{
    // Against DNS rebinding: a page's own host name is refused on every route.
    for (const QString &path : {QStringLiteral("/debug/*.debug=false"), QStringLiteral("/serial/") + m_serial,
                                QStringLiteral("/description.xml"), QStringLiteral("/?code=a&state=b")}) {
        QCOMPARE(curl(path, {QStringLiteral("-H"), QStringLiteral("Host: rebound.example")}).status, 403);
    }
    // The refused rules were not installed.
    QVERIFY(!m_connector->logText().contains(QLatin1String("Requested loglevel: \"*.debug=false\"")));
    const QString big = m_connector->programData() + QStringLiteral("/big.bin");
    QFile file(big);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1024 * 1024 + 1, 'x'));
    file.close();
    QCOMPARE(curl(QStringLiteral("/debug/x"), {QStringLiteral("--data-binary"), QLatin1Char('@') + big}).status, 413);
    QCOMPARE(curl(QStringLiteral("/"), {QStringLiteral("--data-binary"), QLatin1Char('@') + big}).status, 413);
}

void TestLoopbackRoutes::notifierStatesAndSignIn()
{
    m_notifier = std::make_unique<NotifierClient>(m_connector->socketPath(QStringLiteral("ZorvexConnector")));
    QVERIFY(m_notifier->isConnected());
    const auto before = m_notifier->askCloudState();
    QVERIFY(before);
    QCOMPARE(before->value(QStringLiteral("isAuth")).toBool(), false);
    QVERIFY(before->contains(QStringLiteral("isConnected")));
    QCOMPARE(before->value(QStringLiteral("isRefreshTokenEmpty")).toBool(), true);
    m_notifier->send(ZVXNotice(ZVXNotice::REQUEST_WORST_THINGSTATE));
    const auto worst = m_notifier->next(ZVXNotice::PROVIDE_WORST_THINGSTATE);
    QVERIFY(worst);
    QCOMPARE(worst->data, (QVariantMap{{QStringLiteral("state"), QStringLiteral("none")}}));

    // The login sequence arrives in three writes.
    const QString state = QStringLiteral("state-7d2e91");
    const QString verifier = QStringLiteral("Verifier_4t9KqPzR2mXw8LcJ0bHn5VyTgD6sFaE1uQiO3kM7-xY.~");
    const QString code = QStringLiteral("code-5b8f0c2a9e7d");
    m_secrets << verifier << code;
    const QVariantMap data{{QStringLiteral("state"), state}, {QStringLiteral("challenge"), verifier}};
    const QByteArray line = ZVXNotice(ZVXNotice::INIT_LOGIN_SEQUENCE, data).toByteArray();
    m_notifier->write(line.left(15));
    QTest::qWait(80);
    m_notifier->write(line.mid(15, 25));
    QTest::qWait(80);
    m_notifier->write(line.mid(40));
    const auto confirmed = m_notifier->next(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE);
    QVERIFY(confirmed);
    // The echo, with the port the browser must come back to.
    QVariantMap echoed = data;
    echoed.insert(QStringLiteral("port"), kPort);
    QCOMPARE(confirmed->data, echoed);

    // The browser comes back; the exchange carries this connector's port.
    m_cloud->issueCode(code, CloudSimulator::challengeFor(verifier), QStringLiteral("http://127.0.0.1:%1").arg(kPort));
    QCOMPARE(curl(QStringLiteral("/?code=%1").arg(code)).status, 400);
    QCOMPARE(curl(QStringLiteral("/?code=%1&state=unknown").arg(code)).status, 400);
    const CurlAnswer answer = curl(QStringLiteral("/?code=%1&state=%2").arg(code, state));
    QCOMPARE(answer.status, 301);
    QCOMPARE(answer.headers.value("location"), QUrl(kSuccess).toEncoded());
    QCOMPARE(answer.headers.value("cache-control"), QByteArray("no-cache"));
    QVERIFY(answer.body.isEmpty());
    m_secrets << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;
    const auto after = m_notifier->askCloudState();
    QVERIFY(after);
    QCOMPARE(after->value(QStringLiteral("isAuth")).toBool(), true);
    QCOMPARE(after->value(QStringLiteral("isRefreshTokenEmpty")).toBool(), false);

    // The same return again finds its state used up.
    QCOMPARE(curl(QStringLiteral("/?code=%1&state=%2").arg(code, state)).status, 400);

    // Signed in already: a refused code sends the browser to the error page.
    const QString secondVerifier = QStringLiteral("Second_verifier_0123456789abcdefghijklmnopqrstuvw");
    m_secrets << secondVerifier;
    m_notifier->write(ZVXNotice(ZVXNotice::INIT_LOGIN_SEQUENCE,
                                {{QStringLiteral("state"), QStringLiteral("state-2")},
                                 {QStringLiteral("challenge"), secondVerifier}})
                          .toByteArray());
    QVERIFY(m_notifier->next(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE));
    const CurlAnswer refused = curl(QStringLiteral("/?code=never-issued-code&state=state-2"));
    QCOMPARE(refused.status, 301);
    QCOMPARE(refused.headers.value("location"), QUrl(kError).toEncoded());
    QVERIFY(m_connector->logText().contains(QLatin1String("failed to complete authentication within two seconds")));
}

void TestLoopbackRoutes::signOutFromTheNotifier()
{
    QVERIFY(m_notifier);
    // Signed in again, then out by the notifier.
    const QString verifier = QStringLiteral("Third_verifier_0123456789abcdefghijklmnopqrstuvwxyz");
    m_secrets << verifier << QStringLiteral("third-code-42");
    m_notifier->write(ZVXNotice(ZVXNotice::INIT_LOGIN_SEQUENCE,
                                {{QStringLiteral("state"), QStringLiteral("state-3")},
                                 {QStringLiteral("challenge"), verifier}})
                          .toByteArray());
    QVERIFY(m_notifier->next(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE));
    m_cloud->issueCode(QStringLiteral("third-code-42"), CloudSimulator::challengeFor(verifier),
                       QStringLiteral("http://127.0.0.1:%1").arg(kPort));
    QCOMPARE(curl(QStringLiteral("/?code=third-code-42&state=state-3")).headers.value("location"), QUrl(kSuccess).toEncoded());
    m_secrets << m_cloud->lastAccessToken << m_cloud->lastRefreshToken;
    QCOMPARE(m_notifier->askCloudState()->value(QStringLiteral("isAuth")).toBool(), true);

    m_notifier->send(ZVXNotice(ZVXNotice::REQUEST_SIGNOUT));
    std::optional<QVariantMap> state;
    QTRY_VERIFY_WITH_TIMEOUT((state = m_notifier->askCloudState()) && !state->value(QStringLiteral("isAuth")).toBool(),
                             5000);
    QCOMPARE(state->value(QStringLiteral("isRefreshTokenEmpty")).toBool(), true);
}

void TestLoopbackRoutes::anotherUsersSignInRequestsNameThem()
{
    if (::getuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv to run a client as a second user");
    // Any local user's tray may sign the connector out or in; the log tells
    // afterwards which user asked.
    const auto sendAsOtherUser = [this](const ZVXNotice &notice) {
        const QJsonDocument data(QJsonObject::fromVariantMap(notice.data));
        QProcess client;
        client.start(QStringLiteral("setpriv"),
                     {QStringLiteral("--reuid=%1").arg(TestSupport::OtherUser),
                      QStringLiteral("--regid=%1").arg(TestSupport::OtherUser), QStringLiteral("--clear-groups"),
                      TestSupport::programPath(QStringLiteral("zvx_testpeer")), QStringLiteral("send"),
                      m_connector->socketPath(QStringLiteral("ZorvexConnector")), QString::number(int(notice.type)),
                      QString::fromUtf8(data.toJson(QJsonDocument::Compact))});
        const bool ended = client.waitForStarted(5000)
            && QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 10000);
        const QByteArray errors = client.readAllStandardError();
        if (!ended || client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0
            || errors.contains("Unable to connect")) {
            qWarning("client as uid %u: %s", TestSupport::OtherUser, errors.constData());
            return false;
        }
        return true;
    };
    const QString verifier = QStringLiteral("Other_users_verifier_0123456789abcdefghijklmnopqrstu");
    const QString state = QStringLiteral("state-of-another-user-3f9a");
    m_secrets << verifier;
    QVERIFY(sendAsOtherUser(ZVXNotice(ZVXNotice::REQUEST_SIGNOUT)));
    QVERIFY(sendAsOtherUser(ZVXNotice(ZVXNotice::INIT_LOGIN_SEQUENCE, {{QStringLiteral("state"), state},
                                                                       {QStringLiteral("challenge"), verifier}})));
    // Whole lines at info level (no level mark between category and text):
    // neither the state nor the verifier in them.
    const QString who = QStringLiteral(" on the notifier socket by uid %1$").arg(TestSupport::OtherUser);
    for (const QString &asked : {QStringLiteral("Sign-out requested"), QStringLiteral("Login sequence started")}) {
        const QRegularExpression line(QStringLiteral(" zvx\\.legacy\\.notifierInterface: \033\\[0m ") + asked + who,
                                      QRegularExpression::MultilineOption);
        QVERIFY2(m_connector->waitForLog(line, 10000), qPrintable(m_connector->logText().right(3000)));
    }
}

void TestLoopbackRoutes::noSecretInAnyLogFile()
{
    const QString log = m_connector->logText();
    // The debug lines were on: the notices and the token requests are there.
    QVERIFY(log.contains(QLatin1String("INIT_LOGIN_SEQUENCE")));
    QVERIFY(log.contains(QLatin1String("Requesting access token query data")));
    QVERIFY(!m_secrets.isEmpty());
    for (const QString &secret : std::as_const(m_secrets)) {
        QVERIFY(!secret.isEmpty());
        QVERIFY2(!log.contains(secret), qPrintable(secret));
    }
    // Nor the claims of any token, which the simulator's tokens all carry.
    QVERIFY2(!log.contains(QLatin1String("\"jti\"")), "a token's claims are in the log");
}

QTEST_GUILESS_MAIN(TestLoopbackRoutes)
#include "tst_loopbackroutes.moc"
