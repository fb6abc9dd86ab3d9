#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "debugserverrequesthandler.h"
#include "device.h"
#include "devicecreator.h"
#include "devicedatahelper.h"
#include "devicemanager.h"
#include "deviceworker.h"
#include "heldsqlitelock.h"
#include "httpserverwrapper.h"
#include "notifierclient.h"
#include "starteddevice.h"
#include "storageprovider.h"
#include "storageprovider_p.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kPort = 50417;
const QString kSuccess = QStringLiteral("https://app.example.test/");
const QString kError = QStringLiteral("https://login.example.test/error?brand=kz");
const QString kSeededSerial = QStringLiteral("SEEDED-SN-1");
const QString kSeededCloudId = QStringLiteral("cloud-id-seeded-1");
// A device whose tree is large: each whole-tree answer costs the connector
// some megabytes while it is made.
const QString kLargeSerial = QStringLiteral("LARGE-SN-1");
#if defined(__SANITIZE_ADDRESS__)
// Some thirty trees are made in turn: at full size that took minutes under
// the sanitizers on a busy machine. The peak and the memory bound below
// scale with it.
constexpr int kLargeKeys = 5000;
#else
constexpr int kLargeKeys = 20000;
#endif

// A process's memory figure from /proc/<pid>/status in KiB, -1 when unknown.
qint64 memoryKiB(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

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
    void manyLargeTreeRequestsTakeTurns();
    void readsWhoseClientLeftAreNotMade();
    void aReadWhoseRowsCannotBeReadIsRefusedForLater();
    void aReadWaitingForALockHoldsNoPlaceOthersNeed_data();
    void aReadWaitingForALockHoldsNoPlaceOthersNeed();
    void notifierStatesAndSignIn();
    void signOutFromTheNotifier();
    void anotherUsersSignInRequestsNameThem();
    void noSecretInAnyLogFile();
    void cleanupTestCase();

private:
    bool seedDevice(const QString &programData, const QString &serial, const QString &ref,
                    const std::function<bool(Device *)> &prepare);
    bool seedDeviceWithCloudId();
    bool seedLargeDevice(const QString &programData);
    // A started device whose messages table holds one row, text.
    std::unique_ptr<Device> deviceWithARow(const QString &text);
    CurlAnswer curl(const QString &pathAndQuery, const QStringList &extra = {}, int port = kPort);
    QString url(const QString &pathAndQuery, int port = kPort) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery);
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
    // The large device's seeding would print a line per key.
    QLoggingCategory::setFilterRules(QStringLiteral("zvx.deviceData.debug=false"));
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
    QVERIFY(ConnectorProcess::waitForHttpServer(kPort));
    QVERIFY(m_connector->waitForLog(QRegularExpression(QStringLiteral("CloudManager is ready")), TestProcess::WaitMs));
    // The connector's own device has the machine id as serial.
    m_serial = SystemHelper::machineId();
    QVERIFY(!m_serial.isEmpty());
}

// A device made in the connector's device cache below programData, as an
// earlier run would have left it; prepare writes what it holds first.
bool TestLoopbackRoutes::seedDevice(const QString &programData, const QString &serial, const QString &ref,
                                    const std::function<bool(Device *)> &prepare)
{
    // The test's own folder comes back after: programData may go with its
    // connector, and a device made later must not find its folder gone.
    const QByteArray before = qgetenv("PROGRAMDATA");
    const auto restore = qScopeGuard([before] {
        qputenv("PROGRAMDATA", before);
        SystemHelper::initConfigurationBasePath();
    });
    qputenv("PROGRAMDATA", programData.toUtf8());
    SystemHelper::initConfigurationBasePath();
    std::unique_ptr<StorageProvider> things(
        StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("things"), nullptr));
    QSignalSpy storeReady(things.get(), &StorageProvider::initialized);
    things->start();
    // A new store's first commit is synced to disk: on a busy disk that has
    // taken over 5 s, and so may the writes below.
    if (storeReady.isEmpty() && !storeReady.wait(30000))
        return false;
    DeviceManager manager(nullptr, things.get());
    QSignalSpy loaded(&manager, &DeviceManager::initialized);
    manager.start();
    if (!loaded.wait(30000))
        return false;
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.createDevice(DeviceCreator::Serial(serial), DeviceCreator::Ref(ref), DeviceCreator::Name(ref.toLower()),
                         QStringLiteral("test"));
    if (!created.wait(30000))
        return false;
    Device *device = created.first().at(0).value<Device *>();
    if (!prepare(device))
        return false;
    manager.addDevice(device);
    const QString uuid = device->uuid().toString(QUuid::WithBraces);
    return QTest::qWaitFor(
        [&] { return things->readSync(QStringLiteral("devices")).toString().contains(uuid); }, 30000);
}

// A device with a cloud id, as a cloud registration would have left it.
bool TestLoopbackRoutes::seedDeviceWithCloudId()
{
    return seedDevice(m_connector->programData(), kSeededSerial, QStringLiteral("SEED"), [this](Device *device) {
        bool stored = false;
        QObject context;
        device->setCloudId(&context, [&] { stored = true; }, kSeededCloudId, DeviceDataModSet());
        return QTest::qWaitFor([&] { return stored; }, 60000);
    });
}

// The large device alone in the device cache below programData.
bool TestLoopbackRoutes::seedLargeDevice(const QString &programData)
{
    return seedDevice(programData, kLargeSerial, QStringLiteral("LARGE"), [this](Device *device) {
        // One branch with many leaves, made from one leaf of each scope
        // (building every leaf from the templates would take minutes).
        const QStringList types{QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")};
        const QVariantMap metaLeaf = DeviceDataHelper::createNode(QStringLiteral("k"), {}, types, QStringLiteral("meta"), {})
                                         .value(QStringLiteral("k")).toMap();
        const QVariantMap valueLeaf = DeviceDataHelper::createNode(QStringLiteral("k"), {}, types, QStringLiteral("value"),
                                                                   {{QStringLiteral("value"), 0}})
                                          .value(QStringLiteral("k")).toMap();
        QVariantMap metaLeaves;
        QVariantMap valueLeaves;
        for (int i = 0; i < kLargeKeys; ++i) {
            const QString name = QStringLiteral("k%1").arg(i, 5, 10, QLatin1Char('0'));
            metaLeaves.insert(name, metaLeaf);
            QVariantMap leaf = valueLeaf;
            leaf.insert(QStringLiteral("value"), i);
            valueLeaves.insert(name, leaf);
        }
        const auto tree = [](const QString &scope, const QVariantMap &leaves) {
            const QStringList plain{QStringLiteral("DeviceData")};
            return DeviceDataHelper::createNode(QStringLiteral("deviceData"),
                                                DeviceDataHelper::createNode(QStringLiteral("large"), leaves, plain, scope, {}),
                                                plain, scope, {});
        };
        int largeStored = 0;
        QObject context;
        device->setMetaTree(tree(QStringLiteral("meta"), metaLeaves), &context, [&] { ++largeStored; });
        device->setValueTree(tree(QStringLiteral("value"), valueLeaves), &context, [&] { ++largeStored; });
        return QTest::qWaitFor([&] { return largeStored == 2; }, 60000);
    });
}

void TestLoopbackRoutes::cleanupTestCase()
{
    m_notifier.reset();
    if (m_connector) {
        m_connector->signal(SIGTERM);
        QVERIFY(m_connector->waitForExit());
    }
}

CurlAnswer TestLoopbackRoutes::curl(const QString &pathAndQuery, const QStringList &extra, int port)
{
    // Waits without blocking: the cloud simulator answers from this event loop.
    TestProcess process;
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"),
                                                      QStringLiteral("8")}
                                              + extra + QStringList{url(pathAndQuery, port)});
    CurlAnswer answer;
    if (!process.waitForStarted(TestProcess::WaitMs)
        || !QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, TestProcess::WaitMs))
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
    QTRY_VERIFY_WITH_TIMEOUT((answer = curl(QStringLiteral("/serial/") + m_serial + query)).status == 200, TestProcess::WaitMs);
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
    QTRY_VERIFY_WITH_TIMEOUT((answer = curl(path + query)).status == 200, TestProcess::WaitMs);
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

// Many clients ask for a large tree at once: the connector makes a few of
// these answers at a time, so its memory stays near where it was; every
// client gets exactly one answer, the whole tree or 503 with Retry-After.
// A connector of its own, not signed in: the large device burdens no other
// test.
void TestLoopbackRoutes::manyLargeTreeRequestsTakeTurns()
{
    const int port = kPort + 1;
    ConnectorProcess connector(m_shared->filePath(QStringLiteral("large-sockets")));
    QCOMPARE(::chmod(QFile::encodeName(connector.socketDir()).constData(), 0755), 0);
    connector.setEnvironment(QStringLiteral("ZVXHTTPPORT"), QString::number(port));
#if defined(__SANITIZE_ADDRESS__)
    // Freed trees wait in AddressSanitizer's quarantine (256 MiB unless
    // set): at that size the peak below would measure the quarantine, not
    // what the connector holds.
    connector.setEnvironment(QStringLiteral("ASAN_OPTIONS"),
                             qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":quarantine_size_mb=16"));
#endif
    QVERIFY(seedLargeDevice(connector.programData()));
    QVERIFY(connector.start({QStringLiteral("-noservice")}));
    const auto stop = qScopeGuard([&connector] {
        connector.signal(SIGTERM);
        if (!connector.waitForExit(30000))
            qWarning("the connector with the large device did not stop within 30 s");
    });
    const QString path = QStringLiteral("/serial/") + kLargeSerial;
    // It loads the large device first.
    QTRY_VERIFY_WITH_TIMEOUT(curl(path + QStringLiteral("?value=info.sn"), {}, port).status == 200, 60000);
    const qint64 pid = connector.process().processId();
    // The peak from here on ("5" resets it to the present size).
    QFile clearRefs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (!clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1)
        QSKIP("cannot reset the connector's peak memory figure");
    clearRefs.close();
    const qint64 before = memoryKiB(pid, "VmRSS:");
    QVERIFY(before > 0);

#if defined(__SANITIZE_ADDRESS__)
    // Still far more than the few made at a time; each costs seconds of a
    // busy machine under the sanitizers.
    constexpr int kClients = 30;
#else
    constexpr int kClients = 60;
#endif
    const QByteArray request = QStringLiteral("GET %1?updatetime=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                                   .arg(path)
                                   .toUtf8();
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    QList<QByteArray> streams(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *socket = clients.back().get();
        QByteArray *stream = &streams[i];
        connect(socket, &QTcpSocket::readyRead, socket, [socket, stream] { *stream += socket->readAll(); });
        socket->connectToHost(QHostAddress::LocalHost, quint16(port));
        QVERIFY(socket->waitForConnected(5000));
    }
    for (const auto &socket : clients)
        socket->write(request);
    // Each answer ends its connection. Waited for as long as answers keep
    // coming: a busy machine makes each tree slowly, but one at least every
    // minute.
    const auto ended = [&clients] {
        return int(std::count_if(clients.cbegin(), clients.cend(), [](const std::unique_ptr<QTcpSocket> &socket) {
            return socket->state() == QAbstractSocket::UnconnectedState;
        }));
    };
    for (int seen = ended(); seen < kClients;) {
        QVERIFY2(QTest::qWaitFor([&] { return ended() > seen; }, TestProcess::WaitMs),
                 qPrintable(QStringLiteral("%1 of %2 answered, no other within a minute").arg(seen).arg(kClients)));
        seen = ended();
    }
    const qint64 peak = memoryKiB(pid, "VmHWM:");
    int whole = 0;
    int busy = 0;
    for (int i = 0; i < kClients; ++i) {
        const QByteArray &stream = streams.at(i);
        QVERIFY2(stream.count("HTTP/1.1 ") == 1, qPrintable(QString::number(i)));
        const qsizetype split = stream.indexOf("\r\n\r\n");
        QVERIFY(split > 0);
        const QByteArray head = stream.left(split);
        const QByteArray body = stream.mid(split + 4);
        if (head.startsWith("HTTP/1.1 503")) {
            QVERIFY2(head.contains("\r\nRetry-After: 1"), head.constData());
            ++busy;
            continue;
        }
        QVERIFY2(head.startsWith("HTTP/1.1 200"), head.constData());
        const QJsonObject leaves = QJsonDocument::fromJson(body)
                                       .object()
                                       .value(QStringLiteral("deviceData")).toObject()
                                       .value(QStringLiteral("children")).toObject()
                                       .value(QStringLiteral("large")).toObject()
                                       .value(QStringLiteral("children")).toObject();
        QCOMPARE(leaves.size(), kLargeKeys);
        ++whole;
    }
    QVERIFY(whole > 0);
    qInfo("%d whole trees, %d refused; connector memory %lld KiB before, peak %lld KiB", whole, busy, before, peak);
    // Made all at once, these trees took the connector some 200 MiB more
    // (about 4 MiB each); a few at a time, some tens. AddressSanitizer's
    // shadow memory and redzones take about as much again (its quarantine
    // is kept small above).
#if defined(__SANITIZE_ADDRESS__)
    const qint64 boundKiB = qint64(2 * 120 * 1024) * kLargeKeys / 20000;
#else
    const qint64 boundKiB = 120 * 1024;
#endif
    QVERIFY2(peak - before < boundKiB, qPrintable(QString::number(peak - before)));
}

// Through the HTTP layer in this process, on a device whose worker the test
// holds: a read whose client has left before its turn is not made; the
// device does not even render the tree.
void TestLoopbackRoutes::readsWhoseClientLeftAreNotMade()
{
    const auto device = TestSupport::startedDevice();
    QVERIFY(device);
    HttpServerWrapper server;
    server.workQueue()->setLimits(1, 8);
    server.addRoute(QStringLiteral("/serial/"), [&](HttpRequest *request, HttpResponse *response) {
        DebugServerRequestHandler::handleDeviceDataRequest(request, response, device.get(), server.workQueue());
    });
    const int port = server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port > 0);
    // The worker waits until released (at most 10 s).
    QSemaphore release;
    std::atomic<bool> holding{false};
    QObject context;
    device->updateTransactionTree(
        [&](const QVariantMap &) {
            holding = true;
            release.tryAcquire(1, 10000);
            return QVariantMap();
        },
        &context, [](const QVariantMap &) {});
    QTRY_VERIFY_WITH_TIMEOUT(holding.load(), 5000);
    const auto ask = [port](QTcpSocket &socket, QByteArray *stream, const QByteArray &query) {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&socket, stream] { *stream += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (!socket.waitForConnected(5000))
            return false;
        socket.write("GET /serial/x" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return true;
    };
    QTcpSocket staying;
    QByteArray stayingStream;
    QVERIFY(ask(staying, &stayingStream, "?updatetime=0"));
    QTRY_COMPARE_WITH_TIMEOUT(int(server.workQueue()->startedCount()), 1, 5000);
    // These wait their turn behind the first, then leave.
    {
        QTcpSocket whole, config, value;
        QByteArray unused[3];
        QVERIFY(ask(whole, &unused[0], ""));
        QVERIFY(ask(config, &unused[1], "?config=deviceData"));
        QVERIFY(ask(value, &unused[2], "?value=info"));
        QTRY_COMPARE_WITH_TIMEOUT(server.workQueue()->waitingCount(), 3, 5000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(int(server.workQueue()->droppedCount()), 3, 5000);
    release.release();
    QTRY_VERIFY_WITH_TIMEOUT(stayingStream.contains("\r\n\r\n{"), 10000);
    QVERIFY(stayingStream.startsWith("HTTP/1.1 200"));
    // Whatever was asked of the worker is done once a later read answers.
    bool read = false;
    device->metaTree(&context, [&read](const QVariantMap &) { read = true; });
    QTRY_VERIFY_WITH_TIMEOUT(read, 10000);
    QCOMPARE(int(server.workQueue()->startedCount()), 1);
    QCOMPARE(server.workQueue()->runningCount(), 0);
    QByteArray json;
    QVERIFY2(!device->currentValueTreeJson(&json), "the whole tree was rendered for a client that had left");
}

// A request for the rows changed since a time while another process holds
// the device's table locked: the device reads again while it waits, and past
// its time the request gets 503 with Retry-After, never a tree without the
// rows (or with the list last written to the node).
void TestLoopbackRoutes::aReadWhoseRowsCannotBeReadIsRefusedForLater()
{
    const auto device = TestSupport::startedDevice();
    QVERIFY(device);
    const QString id = device->uuid().toString(QUuid::WithBraces);
    QObject context;
    bool written = false;
    device->setMetaTree(QVariantMap{{"deviceData", QVariantMap{{"id", id}, {"children", QVariantMap{{"messages",
                            QVariantMap{{"type", "MessageDeviceData"}}}}}}}},
                        &context, [&] {
                            device->setValue("messages", QVariantList{QVariantMap{{"code", "0x60"}, {"msg", "stored"}}},
                                             &context, [&] { written = true; });
                        });
    QTRY_VERIFY_WITH_TIMEOUT(written, TestProcess::WaitMs);
    // Stored once a read since the start finds it.
    const auto rows = [&] {
        std::optional<QVariantMap> tree;
        device->valueTree("messages", &context, [&tree](const QVariantMap &answer) { tree = answer; },
                          QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
        if (!QTest::qWaitFor([&] { return tree.has_value(); }, TestProcess::WaitMs))
            return -1;
        return int(tree->value("messages").toMap().value("value").toList().size());
    };
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 1, TestProcess::WaitMs);

    HttpServerWrapper server;
    server.addRoute(QStringLiteral("/serial/"), [&](HttpRequest *request, HttpResponse *response) {
        DebugServerRequestHandler::handleDeviceDataRequest(request, response, device.get(), server.workQueue());
    });
    const int port = server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port > 0);
    const int readTime = StorageWorkerHost::blockingReadTimeout();
    StorageWorkerHost::setBlockingReadTimeout(100);
    DeviceWorker::setReadWaitMs(500);
    const auto restore = qScopeGuard([readTime] {
        StorageWorkerHost::setBlockingReadTimeout(readTime);
        DeviceWorker::setReadWaitMs(0);
    });
    TestSupport::HeldSqliteLock lock(SystemHelper::configurationBasePath() + "/cache-" + id + ".db");
    QVERIFY(lock.held());

    QTcpSocket socket;
    QByteArray stream;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&socket, &stream] { stream += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    QVERIFY(socket.waitForConnected(TestProcess::WaitMs));
    socket.write("GET /serial/x?updatetime=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(stream.contains("\r\n\r\n"), 2 * TestProcess::WaitMs);
    QVERIFY2(stream.startsWith("HTTP/1.1 503"), stream.left(200).constData());
    QVERIFY2(stream.toLower().contains("\r\nretry-after: 1\r\n"), stream.constData());
    QVERIFY(!stream.contains("stored"));
}

std::unique_ptr<Device> TestLoopbackRoutes::deviceWithARow(const QString &text)
{
    auto device = TestSupport::startedDevice();
    if (!device)
        return nullptr;
    const QString id = device->uuid().toString(QUuid::WithBraces);
    QObject context;
    bool written = false;
    device->setMetaTree(QVariantMap{{"deviceData", QVariantMap{{"id", id}, {"children", QVariantMap{{"messages",
                            QVariantMap{{"type", "MessageDeviceData"}}}}}}}},
                        &context, [&] {
                            device->setValue("messages", QVariantList{QVariantMap{{"code", "0x60"}, {"msg", text}}},
                                             &context, [&] { written = true; });
                        });
    if (!QTest::qWaitFor([&] { return written; }, TestProcess::WaitMs))
        return nullptr;
    // Stored once a read since the start finds it.
    const auto rows = [&] {
        std::optional<QVariantMap> tree;
        device->valueTree("messages", &context, [&tree](const QVariantMap &answer) { tree = answer; },
                          QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
        if (!QTest::qWaitFor([&] { return tree.has_value(); }, TestProcess::WaitMs))
            return -1;
        return int(tree->value("messages").toMap().value("value").toList().size());
    };
    if (!QTest::qWaitFor([&] { return rows() == 1; }, TestProcess::WaitMs))
        return nullptr;
    return device;
}

void TestLoopbackRoutes::aReadWaitingForALockHoldsNoPlaceOthersNeed_data()
{
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<bool>("threadHeld");
    QTest::newRow("rows since a time") << QByteArray("updatetime=") << false;
    // As by a read for the cloud that waits behind the same lock.
    QTest::newRow("rows since a time, the device's thread held up past the read's time")
        << QByteArray("updatetime=") << true;
    QTest::newRow("the cloud's difference") << QByteArray("clouddiff=") << false;
}

// Two clients ask for the rows of a device whose table another process holds
// locked, while a third asks another device, whose table is free, again and
// again. The locked device's reads wait without a place of the queue, so
// every request for the free device is answered with its rows meanwhile;
// and each try of the locked table ends with what is left of the read's
// time (SQLite's busy wait is 5 s a statement), so the waiting reads are
// refused for later within that time, even while other work holds up the
// device's thread.
void TestLoopbackRoutes::aReadWaitingForALockHoldsNoPlaceOthersNeed()
{
    QFETCH(QByteArray, read);
    QFETCH(bool, threadHeld);
    const auto lockedDevice = deviceWithARow(QStringLiteral("locked row"));
    QVERIFY(lockedDevice);
    const auto freeDevice = deviceWithARow(QStringLiteral("free row"));
    QVERIFY(freeDevice);

    HttpServerWrapper server;
    server.addRoute(QStringLiteral("/serial/"), [&](HttpRequest *request, HttpResponse *response) {
        Device *device = request->url().path().endsWith(QLatin1String("/locked")) ? lockedDevice.get() : freeDevice.get();
        DebugServerRequestHandler::handleDeviceDataRequest(request, response, device, server.workQueue());
    });
    const int port = server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port > 0);
    // The read's time, shorter than one busy wait of SQLite's.
    const int readWaitMs = 1500;
    DeviceWorker::setReadWaitMs(readWaitMs);
    const auto restore = qScopeGuard([] { DeviceWorker::setReadWaitMs(0); });
    TestSupport::HeldSqliteLock lock(SystemHelper::configurationBasePath() + "/cache-"
                                     + lockedDevice->uuid().toString(QUuid::WithBraces) + ".db");
    QVERIFY(lock.held());

    // One request on a connection of its own; its answer whole once the
    // server closes.
    struct Asked
    {
        std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
        QByteArray stream;
        QElapsedTimer since;
        qint64 answeredMs = -1;
        bool answered() const { return answeredMs >= 0; }
    };
    const auto ask = [port](Asked *asked, const QByteArray &pathAndQuery) {
        QTcpSocket *socket = asked->socket.get();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, asked] { asked->stream += socket->readAll(); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, asked] {
            asked->stream += socket->readAll();
            if (!asked->answered())
                asked->answeredMs = asked->since.elapsed();
        });
        asked->since.start();
        socket->connectToHost(QHostAddress::LocalHost, quint16(port));
        socket->write("GET " + pathAndQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    };
    Asked first, second;
    ask(&first, "/serial/locked?" + read + "0");
    ask(&second, "/serial/locked?" + read + "1");
    // Held until both are answered, or for twice their time.
    const auto release = std::make_shared<QSemaphore>();
    const auto letGo = qScopeGuard([release] { release->release(); });
    if (threadHeld) {
        // Both reads made, and waiting without a place.
        QTRY_VERIFY_WITH_TIMEOUT(server.workQueue()->startedCount() == 2 && server.workQueue()->runningCount() == 0,
                                 TestProcess::WaitMs);
        auto holding = std::make_shared<std::atomic<bool>>(false);
        QObject context;
        lockedDevice->updateTransactionTree(
            [release, holding, readWaitMs](const QVariantMap &) {
                *holding = true;
                release->tryAcquire(1, 2 * readWaitMs + TestProcess::WaitMs);
                return QVariantMap();
            },
            &context, [](const QVariantMap &) {});
        QTRY_VERIFY_WITH_TIMEOUT(holding->load(), TestProcess::WaitMs);
    }
    // The free device is asked one request after the other until both
    // reads of the locked one are answered.
    std::vector<std::unique_ptr<Asked>> others;
    const auto lockedAnswered = [&] { return first.answered() && second.answered(); };
    QVERIFY(QTest::qWaitFor(
        [&] {
            if (others.empty() || others.back()->answered()) {
                if (lockedAnswered())
                    return true;
                others.push_back(std::make_unique<Asked>());
                ask(others.back().get(), "/serial/free?updatetime=0");
            }
            return false;
        },
        2 * TestProcess::WaitMs));

    release->release();
    qInfo("The locked device's reads were answered after %lld and %lld ms, the free device's %d times meanwhile",
          first.answeredMs, second.answeredMs, int(others.size()));
    for (Asked *asked : {&first, &second}) {
        QVERIFY2(asked->stream.startsWith("HTTP/1.1 503"), asked->stream.left(300).constData());
        QVERIFY2(asked->stream.toLower().contains("\r\nretry-after: 1\r\n"), asked->stream.constData());
        QVERIFY(!asked->stream.contains("locked row"));
        // The read's time, and room for a busy machine to answer after it;
        // far less than one busy wait of SQLite's on top.
        QVERIFY2(asked->answeredMs < readWaitMs + 3000,
                 qPrintable(QStringLiteral("answered after %1 ms").arg(asked->answeredMs)));
    }
    // Asked while the locked device's reads waited, and answered each.
    QVERIFY(others.size() >= 2);
    for (const auto &asked : others) {
        QVERIFY2(asked->stream.startsWith("HTTP/1.1 200"), asked->stream.left(300).constData());
        QVERIFY(asked->stream.contains("free row"));
    }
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
        TestProcess client;
        client.start(QStringLiteral("setpriv"),
                     {QStringLiteral("--reuid=%1").arg(TestSupport::OtherUser),
                      QStringLiteral("--regid=%1").arg(TestSupport::OtherUser), QStringLiteral("--clear-groups"),
                      TestSupport::programPath(QStringLiteral("zvx_testpeer")), QStringLiteral("send"),
                      m_connector->socketPath(QStringLiteral("ZorvexConnector")), QString::number(int(notice.type)),
                      QString::fromUtf8(data.toJson(QJsonDocument::Compact))});
        const bool ended = client.waitForStarted(TestProcess::WaitMs)
            && QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, TestProcess::WaitMs);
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
        QVERIFY2(m_connector->waitForLog(line, TestProcess::WaitMs), qPrintable(m_connector->logText().right(3000)));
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
