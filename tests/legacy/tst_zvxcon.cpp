#include "cloudsimulator.h"
#include "realtimesimulator.h"
#include "device.h"
#include "devicecreator.h"
#include "devicemanager.h"
#include "deviceregistrator.h"
#include "discoveryadmission.h"
#include "legacycloudmanager.h"
#include "lumosoftmanager.h"
#include "upnpmanager.h"
#include "notifierinterface.h"
#include "platform/localsocketaddress.h"
#include "ssdpclient.h"
#include "ssdpservice.h"
#include "heldsqlitelock.h"
#include "storageprovider.h"
#include "storageprovider_p.h"
#include "systemhelper.h"
#include "testsupport.h"
#include "thingstatemap.h"
#include "zvxcon.h"
#include "zvxcon_p.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

namespace {

const QString kServiceType = QStringLiteral("urn:kalvo-com:service:zvxcon:1");
// The thing the cloud makes of the own device, listed in the organisation.
const QString kOwnThing = QStringLiteral("thing-own");

// The main object's log lines and start-up signals, in the order they came.
QStringList g_events;
QtMessageHandler g_previous = nullptr;

// Cloud reads that met a table they could not read, on any thread.
std::atomic<int> g_unreadCloudReads{0};

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (text.contains(QLatin1String("cannot be read for the cloud")))
        ++g_unreadCloudReads;
    if (QByteArray(context.category) == "zvxcon" && type == QtInfoMsg)
        g_events << text;
    if (QByteArray(context.category) == "zvxcon" && type == QtWarningMsg)
        g_events << QStringLiteral("warning: ") + text;
    if (QByteArray(context.category) == "zvxcon" && type == QtCriticalMsg)
        g_events << QStringLiteral("critical: ") + text;
    if (g_previous)
        g_previous(type, context, text);
}

// The cloud id a device answers; invalid when it is gone or does not answer.
// The answer goes to a context of this call's own, so one later than the
// wait is dropped.
QVariant cloudIdOf(const QPointer<Device> &device)
{
    QVariant id;
    bool answered = false;
    if (!device)
        return id;
    QObject context;
    device->requestCloudId(&context, [&](const QVariant &value) {
        id = value;
        answered = true;
    });
    (void)QTest::qWaitFor([&] { return answered; }, 60000);
    return id;
}

} // namespace

// The connector's main object in this process: its start-up chain from the
// stores to the ready cloud manager. It announces itself by SSDP, so it runs
// only inside a network namespace of its own.
class TestZvxcon : public QObject
{
    Q_OBJECT
public:
    explicit TestZvxcon(Zvxcon *application) : m_application(application) { }

private Q_SLOTS:
    void initTestCase();
    void startUpChainRunsInOrder();
    void notifierGetsTheCloudState();
    void ownDeviceGoesToTheCloudOnTheCollectTimer();
    void metaSendsAreCoalescedAndNeverBlock();
    void signInAndOutSendEveryValueAgain();
    void outageLosesNoMessageOrValue_data();
    void outageLosesNoMessageOrValue();
    void aReadBehindALockedTableLosesNoMessage();
    void otherConnectorIsReported();
    void organisationChangeRegistersDevicesAgain();
    void ownDeviceBecomesAThingAndLeavesWithIt();
    void announcedDeviceWithoutReadableSerialFreesItsAdmission();
    void announcedDevicesAreTakenWithoutBlocking();

private:
    // Signs in through the authorization code; true once the realtime
    // connection is established.
    bool signIn(const QString &code, const QString &verifier);
    Device *ownDevice();
    qint64 updateTime(Device *device, const QString &section);
    QList<CloudSimulator::GraphQLRequest> ownAnonymousWrites(const QString &operation) const;
    void addOwnMessages(Device *own, const QString &tag, int from, int count);

    // While set, every mutation is refused: the status, and the body it gets.
    int m_outageStatus = 0;
    QVariantMap m_outageBody;
    // Mutations the cloud took, in the order they arrived.
    QList<CloudSimulator::GraphQLRequest> m_taken;

    Zvxcon *m_application;
    CloudSimulator m_cloud;
    SsdpClient *m_ssdpClient = nullptr;
    QSignalSpy *m_alive = nullptr;
    // Once set, the cloud registers things under this id.
    QString m_thingId;
};

void TestZvxcon::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("announces itself by SSDP: runs only inside a network namespace of its own");
    QVERIFY(m_cloud.listen() > 0);
    m_cloud.exportEnvironment();
    // Every answered write confirms the time it was sent with.
    m_cloud.graphQlHandler = [this](const CloudSimulator::GraphQLRequest &request, int *status) -> QVariantMap {
        static const QRegularExpression name(QStringLiteral("^mutation (\\w+)"));
        const QString operation = name.match(request.query).captured(1);
        if (!m_thingId.isEmpty()) {
            if (operation == QLatin1String("register")) {
                return {{QStringLiteral("data"),
                         QVariantMap{{QStringLiteral("registerThing"),
                                      QVariantMap{{QStringLiteral("id"), m_thingId},
                                                  {QStringLiteral("ts_info_mod"), QStringLiteral("1000")}}}}}};
            }
            if (operation == QLatin1String("meta"))
                return {{QStringLiteral("data"), QVariantMap{{QStringLiteral("meta"), QStringLiteral("{}")}}}};
        }
        if (request.query.startsWith(QLatin1String("query OrgThingsQuery"))) {
            const QVariantList things{QVariantMap{{"id", kOwnThing}, {"state", "YELLOW"}},
                                      QVariantMap{{"id", "thing-other"}, {"state", "green"}}};
            return {{QStringLiteral("data"),
                     QVariantMap{{QStringLiteral("getRootOrg"), QVariantMap{{QStringLiteral("things"), things}}}}}};
        }
        if (operation.isEmpty())
            return {{QStringLiteral("data"), QVariantMap()}};
        if (m_outageStatus) {
            *status = m_outageStatus;
            return m_outageBody;
        }
        m_taken << request;
        return {{QStringLiteral("data"),
                 QVariantMap{{operation, QVariantMap{{QStringLiteral("ts_mod_latest"), request.variables.value(QStringLiteral("ts_mod_latest"))},
                                                     {QStringLiteral("sn"), request.variables.value(QStringLiteral("sn"))}}}}}};
    };
    // A short collect interval without extra delay.
    qputenv("ZVXCOLLECTTIMEOUT", "300");
    qputenv("ZVXCOLLECTJITTER", "0");
    // Registration attempts one second apart at most.
    qputenv("ZVXDEVICEREGISTRATIORTIMEOUT", "1");
    qputenv("ZVXDEVICEREGISTRATIONLIMIT", "800");
}

bool TestZvxcon::signIn(const QString &code, const QString &verifier)
{
    ZvxconPrivate *d = m_application->privatePart();
    const QString redirect = QStringLiteral("http://127.0.0.1/signin");
    QSignalSpy established(d->cloudManager, &CloudManager::establishedConnection);
    m_cloud.issueCode(code, CloudSimulator::challengeFor(verifier), redirect);
    d->cloudManager->exchangeAuthorizationCode(verifier, code, redirect);
    // A step of the sign-in (token, user information, realtime opening) that
    // meets a slow moment is tried again on the manager's own schedule
    // (seconds apart): the wait follows the connection, its deadline only ends
    // a sign-in that never comes.
    return established.wait(60000);
}

Device *TestZvxcon::ownDevice()
{
    Device *own = nullptr;
    bool answered = false;
    // Goes before what the answer writes to: an answer later than the wait
    // is dropped.
    QObject context;
    m_application->privatePart()->deviceManager->getBySn(SystemHelper::machineId(), &context, [&](Device *device) {
        own = device;
        answered = true;
    });
    if (!QTest::qWaitFor([&] { return answered; }, 10000))
        return nullptr;
    return own;
}

qint64 TestZvxcon::updateTime(Device *device, const QString &section)
{
    QVariantMap tree;
    bool answered = false;
    // Goes before what the answer writes to: an answer later than the wait
    // is dropped.
    QObject context;
    device->configTree(&context, [&](const QVariantMap &config) {
        tree = config;
        answered = true;
    });
    if (!QTest::qWaitFor([&] { return answered; }, 5000))
        return -2;
    QVariant node = tree;
    for (const QString &key : {QStringLiteral("deviceData"), QStringLiteral("children"), section,
                               QStringLiteral("config"), QStringLiteral("updateTime")})
        node = node.toMap().value(key);
    return node.isValid() ? node.toLongLong() : -1;
}

QList<CloudSimulator::GraphQLRequest> TestZvxcon::ownAnonymousWrites(const QString &operation) const
{
    QList<CloudSimulator::GraphQLRequest> writes;
    for (const auto &request : m_cloud.graphQlRequests) {
        if (request.query.startsWith(QStringLiteral("mutation ") + operation + QLatin1Char('('))
            && request.variables.value(QStringLiteral("sn")).toString() == SystemHelper::machineId())
            writes << request;
    }
    return writes;
}

void TestZvxcon::startUpChainRunsInOrder()
{
    ZvxconPrivate *d = m_application->privatePart();
    const auto record = [](const char *name) { return [name] { g_events << QString::fromLatin1(name); }; };
    connect(d, &ZvxconPrivate::devicesLoadedFromCache, this, record("signal devicesLoadedFromCache"));
    connect(d, &ZvxconPrivate::zvxconDeviceInitialized, this, record("signal zvxconDeviceInitialized"));
    connect(d, &ZvxconPrivate::startedLookingForDevices, this, record("signal startedLookingForDevices"));
    connect(d, &ZvxconPrivate::cloudManagerReady, this, record("signal cloudManagerReady"));
    // The control point searches often, so that other connectors show soon.
    qputenv("ZVXUPNPDETECTIONINTERVAL", "200");
    m_ssdpClient = new SsdpClient(this);
    m_ssdpClient->startListening();
    m_alive = new QSignalSpy(m_ssdpClient, &SsdpClient::serviceAlive);

    m_application->start();
    // After start(): the application base installs the log file's handler there.
    g_previous = qInstallMessageHandler(capture);
    QCOMPARE(QThread::currentThread()->objectName(), QStringLiteral("MainThread"));
    QVERIFY(d->authStorage && d->thingsStorage);
    QCOMPARE(d->authStorage->name(), QStringLiteral("auth"));
    QCOMPARE(d->thingsStorage->name(), QStringLiteral("things"));
    // Nothing of the set-up runs inside start(): it waits for both stores.
    QVERIFY(!d->connectionManager);
    connect(d->authStorage, &StorageProvider::initialized, this, record("store auth initialized"));
    connect(d->thingsStorage, &StorageProvider::initialized, this, record("store things initialized"));

    QTRY_VERIFY_WITH_TIMEOUT(g_events.contains(QStringLiteral("CloudManager is ready...")), 20000);
    const QStringList expected{
        QStringLiteral("store auth initialized"),
        QStringLiteral("store things initialized"),
        QStringLiteral("Created the connection manager"),
        QStringLiteral("Created the device registry"),
        QStringLiteral("Created the Pavex manager"),
        QStringLiteral("Created the UPnP manager"),
        QStringLiteral("Created the LumoSoft manager"),
        QStringLiteral("Created the cloud bridge"),
        QStringLiteral("Created the notifier interface"),
        QStringLiteral("signal devicesLoadedFromCache"),
        QStringLiteral("Finished loading cached devices. A new ZvxconDevice was created."),
        QStringLiteral("signal zvxconDeviceInitialized"),
        QStringLiteral("Started looking for devices..."),
        QStringLiteral("signal startedLookingForDevices"),
        QStringLiteral("Start trying to connect to cloud..."),
        QStringLiteral("signal cloudManagerReady"),
        QStringLiteral("CloudManager is ready..."),
    };
    QStringList seen;
    for (const QString &event : std::as_const(g_events)) {
        if (expected.contains(event))
            seen << event;
    }
    QCOMPARE(seen, expected);
    QCOMPARE(g_events.filter(QStringLiteral("Initializing ZvxconDevice")).size(), 1);
    QVERIFY(m_cloud.probes > 0);

    // The own device is registered, found by the machine id.
    Device *own = nullptr;
    bool answered = false;
    QObject context;
    d->deviceManager->getBySn(SystemHelper::machineId(), &context, [&](Device *device) {
        own = device;
        answered = true;
    });
    QVERIFY(QTest::qWaitFor([&] { return answered; }, 60000));
    QVERIFY(own);
    QCOMPARE(own->objectName(), QStringLiteral("Virtual QX Device"));

    // Three announcements at start, each on both interfaces of the namespace.
    const QString ownUsn = QStringLiteral("uuid:") + SystemHelper::machineId() + QStringLiteral("::") + kServiceType;
    const auto ownAnnouncements = [&] {
        int count = 0;
        for (const QList<QVariant> &args : std::as_const(*m_alive))
            count += args.at(0).value<SsdpServiceDiscovery>().usn == ownUsn ? 1 : 0;
        return count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(ownAnnouncements(), 6, 3000);
    QTest::qWait(300);
    QCOMPARE(ownAnnouncements(), 6);
}

void TestZvxcon::notifierGetsTheCloudState()
{
    if (!m_application->privatePart()->notifier)
        QSKIP("needs the started connector");
    QLocalSocket notifier;
    notifier.connectToServer(Platform::localServerAddress(QStringLiteral("ZorvexConnector")));
    QVERIFY(notifier.waitForConnected(2000));
    notifier.write(ZVXNotice(ZVXNotice::REQUEST_STATE).toByteArray());
    notifier.flush();
    QTRY_VERIFY_WITH_TIMEOUT(notifier.canReadLine(), 5000);
    const ZVXNotice answer = ZVXNotice::fromByteArray(notifier.readLine());
    QCOMPARE(answer.type, ZVXNotice::PROVIDE_STATE);
    const QVariantMap state = answer.data.value(QStringLiteral("ZorvexConnector")).toMap();
    QCOMPARE(state.value(QStringLiteral("isAuth")), QVariant(false));
    QCOMPARE(state.value(QStringLiteral("isRefreshTokenEmpty")), QVariant(true));
    QVERIFY(state.contains(QStringLiteral("isConnected")));
}

void TestZvxcon::ownDeviceGoesToTheCloudOnTheCollectTimer()
{
    if (!m_application->privatePart()->cloudManager)
        QSKIP("needs the started connector");
    // Signed out, the own device's values go anonymously, keyed by its serial.
    const QString operation = QStringLiteral("addAnonParameters");
    QTRY_VERIFY_WITH_TIMEOUT(!ownAnonymousWrites(operation).isEmpty(), 10000);
    const CloudSimulator::GraphQLRequest first = ownAnonymousWrites(operation).first();
    QCOMPARE(first.apiKey, CloudSimulator::ApiKey);
    QVERIFY(first.authorization.isEmpty());
    const QVariantList parameters = first.variables.value(QStringLiteral("parameters")).toList();
    QVERIFY(!parameters.isEmpty());
    const QString section = parameters.first().toMap().value(QStringLiteral("name")).toString().section(QLatin1Char('.'), 0, 0);
    const qint64 sent = first.variables.value(QStringLiteral("ts_mod_latest")).toString().toLongLong();
    QVERIFY(sent > 0);

    // The confirmed time becomes the section's update time, so the next
    // reads send only what changed after it.
    Device *own = ownDevice();
    QVERIFY(own);
    QTRY_VERIFY_WITH_TIMEOUT(updateTime(own, section) >= sent, 5000);
    QVERIFY2(m_cloud.invalidDocuments().isEmpty(), qPrintable(m_cloud.invalidDocuments().join('\n')));
}

// Signed out, a meta send reads the device's serial and reference and asks
// the cloud for the generic configuration. Its reads never block the main
// thread, however long the device's worker is busy; and changes that come
// while one runs make it send once, with the last meta.
void TestZvxcon::metaSendsAreCoalescedAndNeverBlock()
{
    ZvxconPrivate *d = m_application->privatePart();
    if (!d->cloudManager || d->cloudManager->isAuth())
        QSKIP("needs the started connector, signed out");
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.createDevice(DeviceCreator::Serial(QStringLiteral("META-1")), DeviceCreator::Ref(QStringLiteral("5710200010")),
                         DeviceCreator::Name(QStringLiteral("test")), QStringLiteral("test"));
    // A device opens its stores on threads of its own: a busy machine takes
    // seconds.
    QVERIFY(created.wait(60000));
    std::unique_ptr<Device> device(created.first().at(0).value<Device *>());
    const auto configRequests = [this] {
        QList<CloudSimulator::GraphQLRequest> requests;
        for (const auto &request : m_cloud.graphQlRequests) {
            if (request.query.startsWith(QLatin1String("query getThingConfig"))
                && request.variables.value(QStringLiteral("sn")).toString() == QLatin1String("META-1"))
                requests << request;
        }
        return requests;
    };

    // The worker is held right after the send's first read is answered,
    // until this thread runs again: a blocking read would wait for it up to
    // the limit and read no serial.
    const auto limit = Device::blockingReadTimeout();
    Device::setBlockingReadTimeout(std::chrono::milliseconds(300));
    const auto restore = qScopeGuard([limit] { Device::setBlockingReadTimeout(limit); });
    // Shared with the worker, which may still wait on it after a failed check.
    const auto held = std::make_shared<QSemaphore>();
    const auto release = qScopeGuard([held] { held->release(); });
    QObject context;
    d->sendMetaAndRequestConfig(device.get());
    // Answered on this thread after the send's read: frees the worker.
    device->metaTree(&context, [held](const QVariantMap &) { held->release(); });
    device->updateTransactionTree(
        [held](const QVariantMap &) {
            held->tryAcquire(1, 10000);
            return QVariantMap();
        },
        nullptr, {});
    QTRY_COMPARE_WITH_TIMEOUT(configRequests().size(), 1, 10000);
    QCOMPARE(configRequests().first().variables.value(QStringLiteral("model")).toString(), QStringLiteral("5710200010"));
    QTRY_COMPARE_WITH_TIMEOUT(d->metaSendsRunning(), 0, 10000);

    // Fifty changes, each asking for a send, while the first runs.
    for (int i = 1; i <= 50; ++i) {
        device->setMetaTree({{QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("properties"), QVariantMap{{QStringLiteral("rev"), i}}}}}},
                            this, {});
        d->sendMetaAndRequestConfig(device.get());
    }
    QTRY_COMPARE_WITH_TIMEOUT(d->metaSendsRunning(), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(configRequests().size(), 2, 10000);
    QVERIFY(configRequests().last().variables.value(QStringLiteral("params")).toString().contains(QLatin1String("\"rev\":50")));
    // Sends that would still come have left by now.
    QTest::qWait(500);
    QCOMPARE(configRequests().size(), 2);
}

void TestZvxcon::signInAndOutSendEveryValueAgain()
{
    ZvxconPrivate *d = m_application->privatePart();
    if (!d->cloudManager || ownAnonymousWrites(QStringLiteral("addAnonParameters")).isEmpty())
        QSKIP("needs the connector's first anonymous writes");
    Device *own = ownDevice();
    QVERIFY(own);

    // Sign-in: the own device has no cloud id, so its reads are no longer
    // written anonymously; it is due for registration instead.
    QVERIFY(signIn(QStringLiteral("code-1"), QStringLiteral("verifier-0123456789-0123456789-0123456789-0123")));
    const auto registering = [] { return g_events.filter(QStringLiteral("Unregistered device: Virtual QX Device(")).size(); };
    const int before = registering();
    QTRY_VERIFY_WITH_TIMEOUT(registering() >= before + 2, 5000);
    const int anonymousSignedIn = ownAnonymousWrites(QStringLiteral("addAnonParameters")).size();
    QTest::qWait(700);
    QCOMPARE(ownAnonymousWrites(QStringLiteral("addAnonParameters")).size(), anonymousSignedIn);

    // Sign-out: no thing states are left, and the first anonymous write
    // carries every value of its section again, as the very first did.
    d->thingStateMap->updateThingState(QStringLiteral("thing-1"), QStringLiteral("RED"));
    QCOMPARE(d->thingStateMap->worstThingState(), QStringLiteral("red"));
    QSignalSpy signedOut(d->cloudManager, &CloudManager::authenticationStateChanged);
    d->cloudManager->signOut();
    QTRY_VERIFY_WITH_TIMEOUT(!signedOut.isEmpty(), 5000);
    QCOMPARE(signedOut.last().at(0).toBool(), false);
    QCOMPARE(d->thingStateMap->worstThingState(), QStringLiteral("none"));
    QTRY_VERIFY_WITH_TIMEOUT(ownAnonymousWrites(QStringLiteral("addAnonParameters")).size() > anonymousSignedIn, 5000);
    const auto names = [](const CloudSimulator::GraphQLRequest &request) {
        QStringList list;
        for (const QVariant &parameter : request.variables.value(QStringLiteral("parameters")).toList())
            list << parameter.toMap().value(QStringLiteral("name")).toString();
        return list;
    };
    // The sections of one read go out side by side, so they may arrive in
    // any order: the write after sign-out is compared with the first ever
    // of its own section.
    const auto sectionOf = [&names](const CloudSimulator::GraphQLRequest &request) {
        return names(request).value(0).section(QLatin1Char('.'), 0, 0);
    };
    const QList<CloudSimulator::GraphQLRequest> writes = ownAnonymousWrites(QStringLiteral("addAnonParameters"));
    const CloudSimulator::GraphQLRequest again = writes.at(anonymousSignedIn);
    const auto firstEver = std::find_if(writes.cbegin(), writes.cend(), [&](const CloudSimulator::GraphQLRequest &request) {
        return sectionOf(request) == sectionOf(again);
    });
    QVERIFY(firstEver != writes.cend() && firstEver - writes.cbegin() < anonymousSignedIn);
    QCOMPARE(names(again), names(*firstEver));
    QVERIFY2(m_cloud.invalidDocuments().isEmpty(), qPrintable(m_cloud.invalidDocuments().join('\n')));
}

void TestZvxcon::addOwnMessages(Device *own, const QString &tag, int from, int count)
{
    QVariantList rows;
    for (int i = from; i < from + count; ++i)
        rows << QVariantMap{{QStringLiteral("code"), QStringLiteral("0x%1").arg(i + 16, 0, 16)},
                            {QStringLiteral("level"), QStringLiteral("warning")},
                            {QStringLiteral("msg"), QStringLiteral("%1 %2").arg(tag).arg(i)}};
    bool done = false;
    QObject context;
    own->setValue(QStringLiteral("messages"), rows, &context, [&] { done = true; });
    // The device's thread answers when it gets to it: on a busy machine,
    // beside the cloud's reads, that takes seconds.
    QVERIFY(QTest::qWaitFor([&] { return done; }, 60000));
}

void TestZvxcon::outageLosesNoMessageOrValue_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QVariantMap>("body");
    QTest::newRow("service unavailable") << 503 << QVariantMap{{QStringLiteral("message"), QStringLiteral("unavailable")}};
    QTest::newRow("bad gateway, no JSON") << 502 << QVariantMap();
    // Answered, but the write was refused: no result for the mutation.
    QTest::newRow("GraphQL error") << 200
                                   << QVariantMap{{QStringLiteral("data"), QVariant()},
                                                  {QStringLiteral("errors"), QVariantList{QVariantMap{{QStringLiteral("message"), QStringLiteral("DynamoDB throttled")}}}}};
}

void TestZvxcon::outageLosesNoMessageOrValue()
{
    QFETCH(int, status);
    QFETCH(QVariantMap, body);
    ZvxconPrivate *d = m_application->privatePart();
    if (!d->cloudManager)
        QSKIP("needs the started connector");
    QVERIFY(!d->cloudManager->isAuth());
    Device *own = ownDevice();
    QVERIFY(own);
    const QString tag = QStringLiteral("Outage-%1").arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    const QString ip = QStringLiteral("10.%1.0.7").arg(status);

    // The cloud refuses every mutation for several collect rounds, while the
    // device gathers messages and a value changes.
    m_outageStatus = status;
    m_outageBody = body;
    const auto endOutage = qScopeGuard([this] { m_outageStatus = 0; });
    const int refusedBefore = int(m_cloud.graphQlRequests.size());
    addOwnMessages(own, tag, 0, 40);
    bool done = false;
    QObject context;
    own->setValue(QStringLiteral("settings.network.ip"), ip, &context, [&] { done = true; });
    QVERIFY(QTest::qWaitFor([&] { return done; }, 60000));
    addOwnMessages(own, tag, 40, 40);
    const auto refusedRounds = [&] {
        int rounds = 0;
        for (qsizetype i = refusedBefore; i < m_cloud.graphQlRequests.size(); ++i)
            rounds += m_cloud.graphQlRequests.at(i).query.startsWith(QLatin1String("mutation addAnonMessages(")) ? 1 : 0;
        return rounds;
    };
    QTRY_VERIFY_WITH_TIMEOUT(refusedRounds() >= 6, 10000);
    addOwnMessages(own, tag, 80, 40);

    // The cloud answers again; more messages come while it catches up.
    const int takenBefore = int(m_taken.size());
    m_outageStatus = 0;
    QTest::qWait(150);
    addOwnMessages(own, tag, 120, 10);

    // Every row arrives once, in the order the device recorded them, and the
    // changed value arrives.
    const auto delivered = [&] {
        QList<int> numbers;
        for (qsizetype i = takenBefore; i < m_taken.size(); ++i) {
            for (const QVariant &row : m_taken.at(i).variables.value(QStringLiteral("messages")).toList()) {
                const QString msg = row.toMap().value(QStringLiteral("msg")).toString();
                if (msg.startsWith(tag + QLatin1Char(' ')))
                    numbers << msg.section(QLatin1Char(' '), 1).toInt();
            }
        }
        return numbers;
    };
    QTRY_VERIFY_WITH_TIMEOUT(delivered().size() >= 130, 30000);
    // A few more rounds: nothing comes twice.
    QTest::qWait(1000);
    QList<int> expected;
    for (int i = 0; i < 130; ++i)
        expected << i;
    QCOMPARE(delivered(), expected);
    bool ipSent = false;
    for (qsizetype i = takenBefore; i < m_taken.size(); ++i)
        for (const QVariant &parameter : m_taken.at(i).variables.value(QStringLiteral("parameters")).toList())
            ipSent = ipSent || (parameter.toMap().value(QStringLiteral("name")) == QLatin1String("settings.network.ip")
                                && parameter.toMap().value(QStringLiteral("value")) == ip);
    QVERIFY(ipSent);
    QVERIFY2(m_cloud.invalidDocuments().isEmpty(), qPrintable(m_cloud.invalidDocuments().join('\n')));
}

// Signed in, the own device's table is held locked by another process (a
// tool, a backup) while messages come: their inserts wait out SQLite's busy
// wait one after the other, and a cloud read's blocking read of the table,
// queued behind them, gives up first. The read waits and is made again: the
// thing gets every message once, none without text, and the messages' time
// never passes rows not yet read.
void TestZvxcon::aReadBehindALockedTableLosesNoMessage()
{
    ZvxconPrivate *d = m_application->privatePart();
    if (!d->cloudManager)
        QSKIP("needs the started connector");
    Device *own = ownDevice();
    QVERIFY(own);
    const QPointer<Device> guarded(own);
    const auto cloudId = [guarded] { return cloudIdOf(guarded).toString(); };
    m_thingId = QStringLiteral("thing-locked-table");
    QVERIFY(signIn(QStringLiteral("code-locked"), QStringLiteral("verifier-0123456789-0123456789-0123456789-lock")));
    QTRY_COMPARE_WITH_TIMEOUT(cloudId(), m_thingId, 10000);

    const QString tag = QStringLiteral("Locked");
    const qsizetype takenBefore = m_taken.size();
    // The messages the thing got, in the order they came.
    const auto sentToThing = [&] {
        QVariantList messages;
        for (qsizetype i = takenBefore; i < m_taken.size(); ++i) {
            if (m_taken.at(i).query.startsWith(QLatin1String("mutation addMessages("))
                && m_taken.at(i).variables.value(QStringLiteral("thingid")).toString() == m_thingId)
                messages << m_taken.at(i).variables.value(QStringLiteral("messages")).toList();
        }
        return messages;
    };
    const auto delivered = [&] {
        QList<int> numbers;
        for (const QVariant &message : sentToThing()) {
            const QString msg = message.toMap().value(QStringLiteral("msg")).toString();
            if (msg.startsWith(tag + QLatin1Char(' ')))
                numbers << msg.section(QLatin1Char(' '), 1).toInt();
        }
        return numbers;
    };
    addOwnMessages(own, tag, 0, 20);
    QTRY_COMPARE_WITH_TIMEOUT(delivered().size(), 20, 10000);

    // Far below SQLite's busy wait, which each insert waits out.
    const int limit = StorageWorkerHost::blockingReadTimeout();
    StorageWorkerHost::setBlockingReadTimeout(200);
    const auto restore = qScopeGuard([limit] { StorageWorkerHost::setBlockingReadTimeout(limit); });
    const int unreadBefore = g_unreadCloudReads.load();
    {
        TestSupport::HeldSqliteLock lock(SystemHelper::configurationBasePath() + QStringLiteral("/cache-")
                                         + own->uuid().toString(QUuid::WithBraces) + QStringLiteral(".db"));
        QVERIFY(lock.held());
        addOwnMessages(own, tag, 20, 20);
        // The collect timer's next read meets the lock, however late a busy
        // machine lets it run (rows refused meanwhile wait and are stored).
        QVERIFY(QTest::qWaitFor([&] { return g_unreadCloudReads.load() > unreadBefore; }, 60000));
        // Let go within the busy wait of the insert under way.
    }
    StorageWorkerHost::setBlockingReadTimeout(limit);
    addOwnMessages(own, tag, 40, 20);
    QTRY_VERIFY_WITH_TIMEOUT(delivered().size() >= 60, 30000);
    // A few more rounds: nothing comes twice.
    QTest::qWait(1000);
    QList<int> expected;
    for (int i = 0; i < 60; ++i)
        expected << i;
    QCOMPARE(delivered(), expected);
    for (const QVariant &message : sentToThing())
        QVERIFY2(!message.toMap().value(QStringLiteral("msg")).toString().isEmpty(),
                 qPrintable(QString::fromUtf8(QJsonDocument::fromVariant(message).toJson(QJsonDocument::Compact))));
    QVERIFY2(m_cloud.invalidDocuments().isEmpty(), qPrintable(m_cloud.invalidDocuments().join('\n')));

    // Leaves the own device as the next cases expect it: signed out, no
    // cloud id, and a cloud that registers no thing.
    m_thingId.clear();
    QSignalSpy signedOut(d->cloudManager, &CloudManager::authenticationStateChanged);
    d->cloudManager->signOut();
    QTRY_VERIFY_WITH_TIMEOUT(!signedOut.isEmpty(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(d->registrators.isEmpty(), 5000);
    bool cleared = false;
    QObject context;
    own->setCloudId(&context, [&] { cleared = true; }, QVariant(QString()), DeviceDataModSet());
    QVERIFY(QTest::qWaitFor([&] { return cleared; }, 5000));
}

void TestZvxcon::otherConnectorIsReported()
{
    if (!m_application->privatePart()->controlPoint)
        QSKIP("needs the started connector");
    const auto warnings = [](const QString &text) { return g_events.filter(QStringLiteral("warning: ") + text); };
    const QString first = QStringLiteral("Another Zorvex has been discovered in the network.");
    const QString again = QStringLiteral("Another instance of ZVX was discovered running in the network (again).");
    // The connector's own announcement, seen by its own control point, is no other instance.
    QTest::qWait(500);
    QVERIFY(warnings(first).isEmpty());
    QVERIFY(warnings(again).isEmpty());

    const QString otherUsn = QStringLiteral("uuid:other-machine::") + kServiceType;
    SsdpService other(nullptr, 50322, QStringLiteral("/description.xml"), kServiceType, otherUsn,
                      QStringLiteral("OS/version UPnP/1.1 QX/0.1"), 1900);
    other.alive();
    QTRY_COMPARE_WITH_TIMEOUT(warnings(first).size(), 1, 5000);
    QVERIFY(warnings(first).first().contains(QLatin1String("This instance runs at: 192.0.2.")));
    QVERIFY(warnings(first).first().contains(QLatin1String("Please uninstall other instances of ZVX")));
    // Every further sighting, at the control point's searches, warns again.
    QTRY_VERIFY_WITH_TIMEOUT(warnings(again).size() >= 2, 5000);
    QCOMPARE(warnings(first).size(), 1);
}

void TestZvxcon::organisationChangeRegistersDevicesAgain()
{
    ZvxconPrivate *d = m_application->privatePart();
    if (!d->cloudManager)
        QSKIP("needs the started connector");
    Device *own = ownDevice();
    QVERIFY(own);
    const QPointer<Device> guarded(own);
    const auto cloudId = [guarded] { return cloudIdOf(guarded).toString(); };
    const auto configurationThings = [this] {
        QStringList things;
        for (const auto &subscription : std::as_const(m_cloud.realtime()->active)) {
            if (subscription.query.contains(QLatin1String("onConfigurationChange")))
                things << subscription.variables.value(QStringLiteral("cloudid")).toString();
        }
        return things;
    };

    // Signed in to the first organisation, the own device becomes its thing
    // and takes its remote configuration requests.
    m_cloud.user.insert(QStringLiteral("rorg"), QStringLiteral("org-1"));
    m_thingId = QStringLiteral("thing-org-1");
    QVERIFY(signIn(QStringLiteral("code-org-1"), QStringLiteral("verifier-0123456789-0123456789-0123456789-org1")));
    QTRY_COMPARE_WITH_TIMEOUT(cloudId(), QStringLiteral("thing-org-1"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(configurationThings().contains(QStringLiteral("thing-org-1")), 5000);

    // The same connector signed in to another organisation: the thing of the
    // first is not ours any more. Its requests stop, the cloud id goes, and
    // the device is registered again, as a thing of the new organisation.
    m_cloud.user.insert(QStringLiteral("rorg"), QStringLiteral("org-2"));
    m_thingId = QStringLiteral("thing-org-2");
    QSignalSpy established(d->cloudManager, &CloudManager::establishedConnection);
    QVERIFY(signIn(QStringLiteral("code-org-2"), QStringLiteral("verifier-0123456789-0123456789-0123456789-org2")));
    QVERIFY(!established.isEmpty());
    QCOMPARE(established.last().at(0).toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(cloudId(), QStringLiteral("thing-org-2"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(configurationThings().contains(QStringLiteral("thing-org-2")), 5000);
    // The old connection's subscriptions end when the cloud has seen it go.
    QTRY_VERIFY_WITH_TIMEOUT(!configurationThings().contains(QStringLiteral("thing-org-1")), 5000);
    // Organisation subscriptions follow the new organisation.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(m_cloud.realtime()->active.cbegin(), m_cloud.realtime()->active.cend(),
                                         [](const RealtimeSimulator::Subscription &subscription) {
                                             return subscription.query.contains(QLatin1String("onDeleteThing"))
                                                 && subscription.variables.value(QStringLiteral("xlcorg")) == QStringLiteral("org-2");
                                         }),
                             5000);

    // Leaves the own device as the next case expects it: signed out, no
    // cloud id, and a cloud that registers no thing.
    m_thingId.clear();
    QSignalSpy signedOut(d->cloudManager, &CloudManager::authenticationStateChanged);
    d->cloudManager->signOut();
    QTRY_VERIFY_WITH_TIMEOUT(!signedOut.isEmpty(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(d->registrators.isEmpty(), 5000);
    bool cleared = false;
    QObject context;
    own->setCloudId(&context, [&] { cleared = true; }, QVariant(QString()), DeviceDataModSet());
    QVERIFY(QTest::qWaitFor([&] { return cleared; }, 60000));
    QVERIFY2(m_cloud.invalidDocuments().isEmpty(), qPrintable(m_cloud.invalidDocuments().join('\n')));
}

void TestZvxcon::ownDeviceBecomesAThingAndLeavesWithIt()
{
    ZvxconPrivate *d = m_application->privatePart();
    if (!d->cloudManager)
        QSKIP("needs the started connector");
    Device *own = ownDevice();
    QVERIFY(own);
    const QPointer<Device> guarded(own);
    const QUuid uuid = own->uuid();

    // Signed in, a registration the cloud does not answer with an id ends at
    // its time limit, and a fresh one takes its place.
    QVERIFY(signIn(QStringLiteral("code-2"), QStringLiteral("verifier-0123456789-0123456789-0123456789-4567")));
    QTRY_VERIFY_WITH_TIMEOUT(d->registrators.value(own), 5000);
    const QPointer<DeviceRegistrator> first(d->registrators.value(own));
    QTRY_VERIFY_WITH_TIMEOUT(!first, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(d->registrators.value(own), 5000);

    // Then the unregistered device becomes the thing the cloud names.
    m_thingId = kOwnThing;
    const auto cloudId = [guarded] { return cloudIdOf(guarded); };
    QTRY_COMPARE_WITH_TIMEOUT(cloudId().toString(), m_thingId, 10000);
    // The first read goes to the thing.
    const auto writtenToThing = [this] {
        return std::any_of(m_cloud.graphQlRequests.cbegin(), m_cloud.graphQlRequests.cend(),
                           [this](const CloudSimulator::GraphQLRequest &request) {
                               return request.variables.value(QStringLiteral("thingid")).toString() == m_thingId;
                           });
    };
    QTRY_VERIFY_WITH_TIMEOUT(writtenToThing(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(d->registrators.isEmpty(), 5000);
    // The organisation's states came with the sign-in.
    QTRY_COMPARE_WITH_TIMEOUT(d->thingStateMap->worstThingState(), QStringLiteral("yellow"), 5000);

    // A state change on the realtime connection feeds the worst state.
    QVERIFY(m_cloud.realtime()->publish(QStringLiteral("onUpdateThing"),
                                        {{QStringLiteral("data"),
                                          QVariantMap{{QStringLiteral("onUpdateThing"),
                                                       QVariantMap{{QStringLiteral("id"), m_thingId},
                                                                   {QStringLiteral("state"), QStringLiteral("RED")}}}}}})
            >= 1);
    QTRY_COMPARE_WITH_TIMEOUT(d->thingStateMap->worstThingState(), QStringLiteral("red"), 5000);

    const QStringList files = Device::storeFiles(uuid);
    QVERIFY(QFile::exists(files.first()));
    // Whatever the stores keep on disk beside their files (the key/value
    // store's lock file) is named after the device too.
    const auto onDisk = [uuid] {
        return QDir(SystemHelper::configurationBasePath())
            .entryList({QStringLiteral("*%1*").arg(uuid.toString(QUuid::WithBraces))}, QDir::Files | QDir::Hidden);
    };
    QVERIFY(onDisk().size() > 1);

    // Frames of the imaging software for this serial are refused while the
    // serial has a device without LumoSoft connector.
    d->lumoSoftManager->refuseSerial(SystemHelper::machineId());
    QVERIFY(d->lumoSoftManager->isRefused(SystemHelper::machineId()));

    // Deleted in the cloud: the thing's state goes at once, the device with
    // its threads and store files, and the registry forgets it.
    QSignalSpy worst(d->thingStateMap, &ThingStateMap::worstThingStateChanged);
    QVERIFY(m_cloud.realtime()->publish(QStringLiteral("onDeleteThing"),
                                        {{QStringLiteral("data"),
                                          QVariantMap{{QStringLiteral("onDeleteThing"), QVariantMap{{QStringLiteral("id"), m_thingId}}}}}})
            >= 1);
    QTRY_VERIFY_WITH_TIMEOUT(!worst.isEmpty(), 5000);
    QCOMPARE(worst.first().at(0).toString(), QStringLiteral("green"));
    QTRY_VERIFY_WITH_TIMEOUT(!guarded, 10000);
    for (const QString &file : files)
        QVERIFY2(!QFile::exists(file), qPrintable(file));
    QVERIFY2(onDisk().isEmpty(), qPrintable(onDisk().join(QLatin1Char(' '))));
    QCOMPARE(ownDevice(), nullptr);
    const QString cache = QString::fromUtf8(d->thingsStorage->readSync(QStringLiteral("devices")).toByteArray());
    QVERIFY2(!cache.contains(uuid.toString(QUuid::WithBraces)), qPrintable(cache));
    QVERIFY(g_events.contains(QStringLiteral("Device %1 (sn: %2) was deleted in the cloud and is removed.")
                                  .arg(uuid.toString(QUuid::WithBraces), SystemHelper::machineId())));
    // With the device its refusal has gone.
    QVERIFY(!d->lumoSoftManager->isRefused(SystemHelper::machineId()));
    QVERIFY2(m_cloud.invalidDocuments().isEmpty(), qPrintable(m_cloud.invalidDocuments().join('\n')));
}

// An announced device whose serial reads empty (a UPnP description without
// one; a LumoSoft device whose read timed out takes the same path) is not
// registered; the slot its admission took is freed.
void TestZvxcon::announcedDeviceWithoutReadableSerialFreesItsAdmission()
{
    ZvxconPrivate *d = m_application->privatePart();
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(1, 1000);
    QVERIFY(admission.admit(QStringLiteral("192.0.2.7"), QString()));
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.createDevice(DeviceCreator::Serial(QString()), DeviceCreator::Ref(QStringLiteral("5710100010")),
                         DeviceCreator::Name(QStringLiteral("test")), QStringLiteral("192.0.2.7"));
    QVERIFY(created.wait(10000));
    QPointer<Device> device(created.first().at(0).value<Device *>());

    Q_EMIT d->upnpManager->newDeviceDiscovered(device);
    QTRY_VERIFY_WITH_TIMEOUT(!device, 10000);
    QVERIFY(!g_events.filter(QStringLiteral("without a readable serial; it is not registered")).isEmpty());
    QVERIFY(admission.admit(QStringLiteral("192.0.2.7"), QStringLiteral("UPNP-NEXT")));
    admission.reset(DiscoveryAdmission::DefaultMaxDevices, DiscoveryAdmission::DefaultDevicesPerMinute);
}

// A device announced for a new serial is looked up, registered or dropped
// without a blocking read: its worker may be busy for long. Here the worker
// is held until this thread runs again, so a blocking read would give up and
// find no serial.
void TestZvxcon::announcedDevicesAreTakenWithoutBlocking()
{
    ZvxconPrivate *d = m_application->privatePart();
    if (!d->lumoSoftManager || !d->deviceManager)
        QSKIP("needs the started connector");
    const auto limit = Device::blockingReadTimeout();
    Device::setBlockingReadTimeout(std::chrono::milliseconds(300));
    const auto restore = qScopeGuard([limit] { Device::setBlockingReadTimeout(limit); });
    const QString source = QStringLiteral("zvxconnector");
    const QString serial = QStringLiteral("HELD-SERIAL-1");
    // Admitted: a new serial; not: one made before its serial was
    // registered, as a path that asked just before the registration makes.
    const auto announceHeld = [this, d, &source, &serial](bool admitted) -> QPointer<Device> {
        if (DiscoveryAdmission::instance().decide(source, serial)
            != (admitted ? DiscoveryAdmission::Verdict::Admitted : DiscoveryAdmission::Verdict::HeldSerial))
            return {};
        DeviceCreator creator;
        QSignalSpy created(&creator, &DeviceCreator::created);
        creator.createDevice(DeviceCreator::Serial(serial), DeviceCreator::Ref(QStringLiteral("5710200010")),
                             DeviceCreator::Name(QStringLiteral("held")), source);
        if (!created.wait(10000))
            return {};
        auto *device = created.first().at(0).value<Device *>();
        auto held = std::make_shared<QSemaphore>();
        // Answered on this thread: frees the worker.
        device->metaTree(this, [held](const QVariantMap &) { held->release(); });
        device->updateTransactionTree(
            [held](const QVariantMap &) {
                held->tryAcquire(1, 10000);
                return QVariantMap();
            },
            nullptr, {});
        Q_EMIT d->lumoSoftManager->newDeviceDiscovered(device);
        return device;
    };
    const auto registered = [this, d, &serial] {
        Device *found = nullptr;
        bool answered = false;
        QObject context;
        d->deviceManager->getBySn(serial, &context, [&](Device *device) {
            found = device;
            answered = true;
        });
        return QTest::qWaitFor([&] { return answered; }, 60000) ? found : nullptr;
    };
    const qsizetype eventsBefore = g_events.size();
    const auto eventsSince = [eventsBefore](const QString &text) {
        return g_events.mid(eventsBefore).filter(text).size();
    };

    // A new serial: registered with the serial it was made for.
    const QPointer<Device> first = announceHeld(true);
    QVERIFY(first);
    QTRY_VERIFY_WITH_TIMEOUT(registered() == first.data(), 10000);
    QCOMPARE(eventsSince(QStringLiteral("without a readable serial")), 0);

    // The same serial again: no path is admitted to make a device for it;
    // one made all the same goes, reported with the reference it was made
    // with.
    const QPointer<Device> second = announceHeld(false);
    QVERIFY(second);
    QTRY_VERIFY_WITH_TIMEOUT(!second, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(eventsSince(QStringLiteral("serial number HELD-SERIAL-1 and REF 5710200010")), 1,
                              5000);
    QCOMPARE(registered(), first.data());
    QCOMPARE(eventsSince(QStringLiteral("without a readable serial")), 0);
}

int main(int argc, char *argv[])
{
    // The main object makes the Qt application itself.
    Zvxcon application(argc, argv);
    TestZvxcon test(&application);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_zvxcon.moc"
