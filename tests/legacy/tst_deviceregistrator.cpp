/*
 * Runs device registrations against a local cloud simulator and checks what is sent, stored,
 * logged and announced. Each test gets a new simulator and manager from init(), and the
 * simulator's GraphQL handler answers from m_registerAnswer, m_registerStatus and m_metaAnswer, so
 * a test changes these before it starts a registration. Tests then create a device, build a
 * registrator on the manager and the device, and drive it through registerThing() or, to enter
 * halfway, through connectAndSendMeta() or storeConfigAndwriteData(). Answers arrive through the
 * event loop, so results are awaited with signal spies, the QTRY macros or awaitAnswer. cleanup()
 * takes down devices, manager and simulator in that order.
 */
#include "awaitanswer.h"
#include "cloudsimulator.h"
#include "device.h"
#include "devicecreator.h"
#include "deviceregistrator.h"
#include "legacycloudmanager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <memory>

namespace {
const QString kAppId = QStringLiteral("ZorvexConnector:2025.04.0.883");
const QString kRedirect = QStringLiteral("http://127.0.0.1:50321");
// 45 characters long, as a PKCE verifier needs at least 43. Keep to that minimum when changing it.
const QString kVerifier = QStringLiteral("verifier-0123456789-0123456789-0123456789-xyz");
const QString kThingId = QStringLiteral("thing-42");
// Compared with whole captured log lines in throttle(), so it must equal the registrator's message
// to the last full stop.
const QString kIgnored = QStringLiteral("ignore multiple registration attempts within timeout.");

QStringList g_lines;
QtMessageHandler g_previous = nullptr;

// Keeps every line for the tests to count, but passes on only what is not debug output. QTest's
// own handler is the previous one here, and without the forwarding QTest::ignoreMessage() would
// never see the expected warnings and criticals.
void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    g_lines << text;
    if (type != QtDebugMsg && g_previous)
        g_previous(type, context, text);
}

QString json(const QVariantMap &map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

// Takes the first word after the operation type: a query starting "mutation register(" gives
// "register". A document without a named operation gives an empty string, as captured(1) is empty
// when nothing matches.
QString operationOf(const QString &query)
{
    static const QRegularExpression name(QStringLiteral("^(?:mutation|query) *(\\w+)"));
    return name.match(query).captured(1);
}

// What the cloud keeps for the thing, and what the registrator must store.
const QVariantMap kCloudConfig{
    {QStringLiteral("deviceData"),
     QVariantMap{{QStringLiteral("children"),
                  QVariantMap{{QStringLiteral("info"),
                               QVariantMap{{QStringLiteral("children"),
                                            QVariantMap{{QStringLiteral("sn"),
                                                         QVariantMap{{QStringLiteral("config"),
                                                                      QVariantMap{{QStringLiteral("interval"), 90}}}}}}}}}}}}}};

// Becomes a JSON null in an answer, which differs from leaving the key out: the failure rows use
// it for a field that is there without a value.
const QVariant kNull = QVariant::fromValue(nullptr);
} // namespace

// The registration of a real device as a thing at the cloud simulator,
// signed in, every document validated by graphql-js.
class TestDeviceRegistrator : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void registrationRunsInOrder();
    void throttle_data();
    void throttle();
    void failedAnswersEndAtTheTimeLimit_data();
    void failedAnswersEndAtTheTimeLimit();
    void idStoredAfterTheTimeLimitIsStillAnnounced();
    void answersForOtherDevicesAreIgnored_data();
    void answersForOtherDevicesAreIgnored();
    void readWithoutCloudIdFinishesFalse();
    void readTakenBeforeSignInChangeIsTakenAgain();

private:
    Device *createDevice(const QString &name = QStringLiteral("Autoclave"));
    QVariant cloudIdOf(Device *device);
    QVariantMap configOf(Device *device);
    QStringList operations() const;
    void signIn();

    CloudSimulator *m_cloud = nullptr;
    LegacyCloudManager *m_manager = nullptr;
    QList<Device *> m_devices;
    // The handler reads this and the two answer members below when a request arrives, not when it
    // is installed, so a test may still replace them after init().
    QVariantMap m_registerAnswer;
    int m_registerStatus = 200;
    QVariantMap m_metaAnswer;
    // One list for two sources, the operations reaching the cloud and the signals of the
    // registrator, so that their order relative to each other can be compared.
    QStringList m_events;
};

void TestDeviceRegistrator::initTestCase()
{
    // The simulator runs on this machine, so a proxy configured on the system must not get between
    // it and the manager.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    // The count of ignored attempts rests on captured log lines, so the debug output of this
    // category has to be switched on.
    QLoggingCategory::setFilterRules(QStringLiteral("zvx.device.register.debug=true"));
    g_previous = qInstallMessageHandler(capture);
}

void TestDeviceRegistrator::init()
{
    g_lines.clear();
    m_events.clear();
    // Tests set these variables for the whole process. Clearing them here lets the next test or
    // data row start from the defaults, even if the one before ended early.
    qunsetenv("ZVXDEVICEREGISTRATIORTIMEOUT");
    qunsetenv("ZVXDEVICEREGISTRATIONLIMIT");
    m_registerStatus = 200;
    // A good answer with the thing's id and two section times. The times are strings, and the
    // settings time of "1000" is looked for again as the number 1000 in the device's
    // configuration.
    m_registerAnswer = {{QStringLiteral("data"),
                         QVariantMap{{QStringLiteral("registerThing"),
                                      QVariantMap{{QStringLiteral("id"), kThingId},
                                                  {QStringLiteral("ts_settings_mod"), QStringLiteral("1000")},
                                                  {QStringLiteral("ts_info_mod"), QStringLiteral("2000")}}}}}};
    // The configuration travels as JSON text inside a string field, not as a nested object, hence
    // the call to json().
    m_metaAnswer = {{QStringLiteral("data"), QVariantMap{{QStringLiteral("meta"), json(kCloudConfig)}}}};
    m_cloud = new CloudSimulator(this);
    QVERIFY(m_cloud->listen() > 0);
    // The simulator is listening and its environment is exported before the manager is constructed
    // and started, so keep this ahead of the manager.
    m_cloud->exportEnvironment();
    m_cloud->graphQlHandler = [this](const CloudSimulator::GraphQLRequest &request, int *status) -> QVariantMap {
        const QString operation = operationOf(request.query);
        m_events << operation;
        if (operation == QLatin1String("register")) {
            *status = m_registerStatus;
            return m_registerAnswer;
        }
        if (operation == QLatin1String("meta"))
            return m_metaAnswer;
        // Any other operation gets its own ts_mod_latest back under its own name. A request named
        // "x" with ts_mod_latest 5 is answered with {"data":{"x":{"ts_mod_latest":5}}}.
        return {{QStringLiteral("data"),
                 QVariantMap{{operation, QVariantMap{{QStringLiteral("ts_mod_latest"),
                                                      request.variables.value(QStringLiteral("ts_mod_latest"))}}}}}};
    };
    m_manager = new LegacyCloudManager(nullptr, kAppId, nullptr, {600000, 0});
    // The spy is set up before start(), so a signal sent during that call is not missed.
    QSignalSpy initalized(m_manager, &CloudManager::initalized);
    m_manager->start();
    QVERIFY(initalized.wait(5000));
}

void TestDeviceRegistrator::cleanup()
{
    qDeleteAll(m_devices);
    m_devices.clear();
    delete m_manager;
    m_manager = nullptr;
    // Runs after each test, so a malformed GraphQL document fails the test that sent it even if
    // the test's own comparisons passed. The manager is already gone by then and can send nothing
    // more.
    QVERIFY2(m_cloud->invalidDocuments().isEmpty(), qPrintable(m_cloud->invalidDocuments().join('\n')));
    delete m_cloud;
}

void TestDeviceRegistrator::signIn()
{
    QSignalSpy established(m_manager, &CloudManager::establishedConnection);
    // The code is issued for the challenge of kVerifier and for kRedirect, and the exchange below
    // hands in the same code, verifier and redirect. Change them in both calls together.
    m_cloud->issueCode(QStringLiteral("code-1"), CloudSimulator::challengeFor(kVerifier), kRedirect);
    m_manager->exchangeAuthorizationCode(kVerifier, QStringLiteral("code-1"), kRedirect);
    QVERIFY(established.wait(5000));
}

// Waits up to ten seconds for the creator and returns null if no device came, which callers check
// with QVERIFY. The device outlives the local creator, and m_devices holds it until cleanup()
// deletes it.
Device *TestDeviceRegistrator::createDevice(const QString &name)
{
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    // Serials count from the devices made so far in this test, so the first is SN-1, the value
    // that the tests compare with. cleanup() empties the list and the count starts again.
    creator.createDevice(DeviceCreator::Serial(QStringLiteral("SN-%1").arg(m_devices.size() + 1)),
                         DeviceCreator::Ref(QStringLiteral("REF-7")), DeviceCreator::Name(name), QStringLiteral("test"));
    if (!created.wait(10000))
        return nullptr;
    auto *device = created.first().at(0).value<Device *>();
    m_devices << device;
    return device;
}

// Turns the device's callback into a return value by waiting for the answer. The variant is
// invalid when no id was ever stored, and valid but empty when an empty id was.
QVariant TestDeviceRegistrator::cloudIdOf(Device *device)
{
    return TestSupport::awaitAnswer<QVariant>([device](QObject *context, auto answer) {
        device->requestCloudId(context, answer);
    });
}

QVariantMap TestDeviceRegistrator::configOf(Device *device)
{
    return TestSupport::awaitAnswer<QVariantMap>([device](QObject *context, auto answer) {
        device->configTree(context, answer);
    });
}

// Reads the simulator's own record instead of m_events. That record also holds a request left
// without an answer, which the test with the hanging register mutation relies on.
QStringList TestDeviceRegistrator::operations() const
{
    QStringList names;
    for (const auto &request : m_cloud->graphQlRequests)
        names << operationOf(request.query);
    return names;
}

void TestDeviceRegistrator::registrationRunsInOrder()
{
    signIn();
    Device *device = createDevice();
    QVERIFY(device);
    auto *registrator = new DeviceRegistrator(m_manager, device);
    QPointer<DeviceRegistrator> guarded(registrator);
    QSignalSpy registered(m_manager, &LegacyCloudManager::registered);
    QSignalSpy finished(registrator, &DeviceRegistrator::finished);
    connect(registrator, &DeviceRegistrator::cloudIdStored, this, [this](Device *, const QString &id) {
        m_events << QStringLiteral("cloud id stored: ") + id;
    });
    connect(registrator, &DeviceRegistrator::finished, this, [this](Device *, bool state) {
        // The bool is formatted as a number, so success reads "finished: 1".
        m_events << QStringLiteral("finished: %1").arg(state);
    });

    registrator->registerThing();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(0).value<Device *>(), device);
    QCOMPARE(finished.first().at(1).toBool(), true);

    // register -> cloud id stored -> meta -> configuration stored -> first
    // read written -> finished(true).
    QCOMPARE(registered.size(), 1);
    QCOMPARE(registered.first().at(0).toString(), device->uuid().toString(QUuid::WithBraces));
    QCOMPARE(registered.first().at(1).toString(), kThingId);
    const QStringList order{QStringLiteral("register"), QStringLiteral("cloud id stored: ") + kThingId,
                            QStringLiteral("meta"), QStringLiteral("finished: 1")};
    // Only the first four entries are compared, because the write of the first read may reach the
    // cloud later and add to the list. That request is waited for separately below.
    QCOMPARE(m_events.mid(0, 4), order);
    // The order just checked makes request 0 the register mutation and request 1 the meta query.
    // The reference is used before events run again, since new requests can make the list grow and
    // move its elements.
    const CloudSimulator::GraphQLRequest &request = m_cloud->graphQlRequests.first();
    QCOMPARE(request.variables.value(QStringLiteral("serialnum")).toString(), QStringLiteral("SN-1"));
    QCOMPARE(request.variables.value(QStringLiteral("ref")).toString(), QStringLiteral("REF-7"));
    QCOMPARE(request.variables.value(QStringLiteral("ref_name")).toString(), QStringLiteral("Autoclave"));
    QCOMPARE(m_cloud->graphQlRequests.at(1).variables.value(QStringLiteral("cloudid")).toString(), kThingId);

    QCOMPARE(cloudIdOf(device).toString(), kThingId);
    const QVariantMap config = configOf(device);
    const QVariantMap root = config.value(QStringLiteral("deviceData")).toMap();
    const QVariantMap children = root.value(QStringLiteral("children")).toMap();
    QCOMPARE(children.value("info").toMap().value("children").toMap().value("sn").toMap().value("config").toMap().value("interval"),
             QVariant(90));
    // The section times that the register answer gave.
    QCOMPARE(children.value("settings").toMap().value("config").toMap().value("updateTime").toLongLong(), 1000);

    // The first read goes to the thing, signed in.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(m_cloud->graphQlRequests.cbegin(), m_cloud->graphQlRequests.cend(),
                                         [](const CloudSimulator::GraphQLRequest &r) {
                                             return r.variables.value(QStringLiteral("thingid")).toString() == kThingId;
                                         }),
                             5000);
    // Nothing in the test deletes the registrator. It has to delete itself once finished, which
    // the guarded pointer shows by turning null.
    QTRY_VERIFY_WITH_TIMEOUT(!guarded, 2000);
}

// An ignored call leaves the window where it was. With 2 s and calls at 0, 1, 2, 3 and 4, those at
// 0, 2 and 4 are sent and those at 1 and 3 ignored. In the row without a name, the call at 0 opens
// the window, 4 is ignored, 5 opens it anew, and 9 is only four seconds later and so ignored too.
// Had 5 not moved the window, 9 would have been let through.
void TestDeviceRegistrator::throttle_data()
{
    QTest::addColumn<QByteArray>("setting"); // empty: not set
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<int>>("calls");   // seconds after the first call
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("ignored");

    // This row and the next pin the default to five seconds and its edge: a call exactly five
    // seconds later is already outside the window.
    QTest::newRow("default: 4 s later ignored") << QByteArray() << "Autoclave" << QList<int>{0, 4} << 1 << 1;
    QTest::newRow("default: 5 s later sent") << QByteArray() << "Autoclave" << QList<int>{0, 5} << 2 << 0;
    QTest::newRow("2 s") << QByteArray("2") << "Autoclave" << QList<int>{0, 1, 2, 3, 4} << 3 << 2;
    QTest::newRow("0: off") << QByteArray("0") << "Autoclave" << QList<int>{0, 0, 0} << 3 << 0;
    QTest::newRow("negative: off") << QByteArray("-3") << "Autoclave" << QList<int>{0, 0} << 2 << 0;
    QTest::newRow("no number: off") << QByteArray("soon") << "Autoclave" << QList<int>{0, 0} << 2 << 0;
    // Without a name nothing is sent, yet each attempt moves the window.
    QTest::newRow("no name") << QByteArray() << "" << QList<int>{0, 4, 5, 9} << 0 << 2;
}

void TestDeviceRegistrator::throttle()
{
    QFETCH(QByteArray, setting);
    QFETCH(QString, name);
    QFETCH(QList<int>, calls);
    QFETCH(int, sent);
    QFETCH(int, ignored);

    // An empty setting leaves the variable unset, which tests the default and not an empty value.
    if (!setting.isEmpty())
        qputenv("ZVXDEVICEREGISTRATIORTIMEOUT", setting);
    // Every register answer fails, so each sent attempt stays visible.
    m_registerStatus = 500;
    signIn();
    Device *device = createDevice(name);
    QVERIFY(device);
    DeviceRegistrator registrator(m_manager, device);
    qint64 now = 1700000000;
    // The clock reads the local variable by reference, so the loop moves time in whole seconds
    // without waiting.
    registrator.setClock([&now] { return now; });
    const QRegularExpression failedAnswer(QStringLiteral("^thing.register response is invalid status \\[code=500,"));
    // QTest fails a test whose expected message never comes. One expectation is set per call, so
    // this fits only the rows in which every call is sent and answered with an error.
    const bool answersExpected = !name.isEmpty() && ignored == 0;
    for (int offset : calls) {
        now = 1700000000 + offset;
        if (answersExpected)
            QTest::ignoreMessage(QtCriticalMsg, failedAnswer);
        registrator.registerThing();
    }
    QTRY_COMPARE_WITH_TIMEOUT(operations().count(QStringLiteral("register")), sent, 60000);
    // The cloud has the requests before the registrator has its answers:
    // the expected lines are waited for until the last has come.
    if (answersExpected)
        QTRY_COMPARE_WITH_TIMEOUT(g_lines.filter(failedAnswer).size(), sent, 60000);
    // The awaited count can be right for a moment while one request too many is still on its way.
    // The pause and the second comparison catch it.
    QTest::qWait(100);
    QCOMPARE(operations().count(QStringLiteral("register")), sent);
    QCOMPARE(g_lines.count(kIgnored), ignored);
}

void TestDeviceRegistrator::failedAnswersEndAtTheTimeLimit_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QVariantMap>("registerAnswer");
    QTest::addColumn<QVariantMap>("metaAnswer");
    QTest::addColumn<bool>("cloudIdStored");
    QTest::addColumn<QString>("critical");

    const QString registerInvalid = QStringLiteral("thing.register response is invalid status");
    const QString metaInvalid = QStringLiteral("thing.meta response is invalid.");
    // Wraps a value as the result of the register mutation, so that each row shows only the part
    // that is wrong.
    const auto thing = [](const QVariant &value) {
        return QVariantMap{{QStringLiteral("data"), QVariantMap{{QStringLiteral("registerThing"), value}}}};
    };
    // Takes the body by value and adds an error beside its data, as a GraphQL answer may carry
    // both.
    const auto withErrors = [](QVariantMap body) {
        body.insert(QStringLiteral("errors"), QVariantList{QVariantMap{{"message", "denied"}}});
        return body;
    };
    // A valid but empty configuration for the rows in which registering fails, so that the meta
    // answer cannot be the cause.
    const QVariantMap okMeta{{QStringLiteral("data"), QVariantMap{{QStringLiteral("meta"), QStringLiteral("{}")}}}};
    QTest::newRow("register 500") << 500 << QVariantMap() << okMeta << false << registerInvalid;
    QTest::newRow("register null with errors") << 200 << withErrors(thing(kNull)) << okMeta << false << registerInvalid;
    QTest::newRow("register empty id") << 200 << thing(QVariantMap{{"id", ""}}) << okMeta << false << registerInvalid;
    QTest::newRow("register without id") << 200 << thing(QVariantMap{{"sn", "SN-1"}}) << okMeta << false
                                         << registerInvalid;
    // From here on registering succeeds and the meta answer fails. The id is stored before meta is
    // asked for, so cloudIdStored is true in these rows.
    QTest::newRow("meta with errors") << 200 << thing(QVariantMap{{"id", kThingId}})
                                      << withErrors({{QStringLiteral("data"), QVariantMap{{QStringLiteral("meta"), kNull}}}})
                                      << true << metaInvalid;
    // The text parses and comes without errors, yet its content is refused, which gives a
    // different critical message from the row above.
    QTest::newRow("meta sanity check") << 200 << thing(QVariantMap{{"id", kThingId}})
                                       << QVariantMap{{QStringLiteral("data"),
                                                       QVariantMap{{QStringLiteral("meta"),
                                                                    QStringLiteral("{\"deviceData\":{\"children\":{\"properties\":{\"children\":"
                                                                                   "{\"PCB_SN\":{\"config\":{\"interval\":1}},"
                                                                                   "\"DEV_SN\":{\"config\":{\"interval\":2}}}}}}}")}}}}
                                       << true << QStringLiteral("failed sanity check.");
}

void TestDeviceRegistrator::failedAnswersEndAtTheTimeLimit()
{
    QFETCH(int, status);
    QFETCH(QVariantMap, registerAnswer);
    QFETCH(QVariantMap, metaAnswer);
    QFETCH(bool, cloudIdStored);
    QFETCH(QString, critical);

    // Short enough for a quick test, yet it leaves room to look halfway, at 300 ms, and find that
    // nothing has finished. It is set before the registrator is built, and registrationLimit()
    // confirms that it was taken up.
    qputenv("ZVXDEVICEREGISTRATIONLIMIT", "600");
    m_registerStatus = status;
    m_registerAnswer = registerAnswer;
    m_metaAnswer = metaAnswer;
    signIn();
    Device *device = createDevice();
    QVERIFY(device);
    auto *registrator = new DeviceRegistrator(m_manager, device);
    QCOMPARE(registrator->registrationLimit(), 600);
    QSignalSpy finished(registrator, &DeviceRegistrator::finished);
    QSignalSpy stored(registrator, &DeviceRegistrator::cloudIdStored);
    // The critical message is matched at its start and the warning below at its end, so the
    // changing parts of both lines do not matter. Both must appear or the test fails.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(critical)));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not finish within 600 ms; giving up.$")));
    registrator->registerThing();

    // No failure passes for success: nothing finishes before the limit.
    QTest::qWait(300);
    QCOMPARE(finished.size(), 0);
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(1).toBool(), false);
    QCOMPARE(stored.size(), cloudIdStored ? 1 : 0);
    // An id that was never stored comes back as an invalid variant, whose string is empty and so
    // equals QString().
    QCOMPARE(cloudIdOf(device).toString(), cloudIdStored ? kThingId : QString());
}

// The time limit ends the registration while the device is storing the
// thing's cloud id: the id lands all the same, so it is announced (its
// configuration requests hang on that), and the registration goes no
// further.
void TestDeviceRegistrator::idStoredAfterTheTimeLimitIsStillAnnounced()
{
    qputenv("ZVXDEVICEREGISTRATIONLIMIT", "300");
    // The register mutation gets no answer; the test hands over the id.
    m_cloud->graphQlHang = true;
    signIn();
    Device *device = createDevice();
    QVERIFY(device);
    auto *registrator = new DeviceRegistrator(m_manager, device);
    const QPointer<DeviceRegistrator> guarded(registrator);
    QSignalSpy finished(registrator, &DeviceRegistrator::finished);
    QStringList announced;
    // Declared after the list, so it is destroyed first and ends the connection before the list
    // that the lambda writes to is gone.
    QObject context;
    connect(registrator, &DeviceRegistrator::cloudIdStored, &context,
            [&announced](Device *, const QString &id) { announced << id; });
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not finish within 300 ms; giving up.$")));

    // No event is handled from the start of the time limit until the id is
    // on its way to the device, whose worker is held busy meanwhile: the
    // limit ends the registration before the store can answer.
    registrator->registerThing();
    // The worker thread is found by its object name, "DeviceWorker" followed by the uuid in
    // braces.
    QThread *worker = device->findChild<QThread *>(QStringLiteral("DeviceWorker") + device->uuid().toString(QUuid::WithBraces));
    QVERIFY(worker);
    // The device runs a callback in the thread of its context object. An object living in the
    // worker therefore makes the callback below block the worker itself.
    auto *holder = new QObject;
    holder->moveToThread(worker);
    // Both semaphores are shared, because the callback may still be using them after a failed
    // check has left this function.
    const auto held = std::make_shared<QSemaphore>();
    const auto release = std::make_shared<QSemaphore>();
    // Frees the worker on every way out, including a failed check. After a normal run this is a
    // second release, which only adds an unused permit.
    const auto releaseWorker = qScopeGuard([holder, release] {
        release->release();
        holder->deleteLater();
    });
    // The first semaphore reports that the worker is now occupied, the second keeps it so. The 30
    // second bound ends the hold even if no release comes.
    device->requestCloudId(holder, [held, release](const QVariant &) {
        held->release();
        (void)release->tryAcquire(1, 30000);
    });
    QVERIFY(held->tryAcquire(1, 10000));
    // Takes the place of the missing register answer. The store of the id queues up behind the
    // held callback and cannot complete before the release.
    registrator->connectAndSendMeta(device->uuid().toString(QUuid::WithBraces), kThingId, DeviceDataModSet());
    // Only here do events run again, so the time limit fires and ends the registration with false
    // while the store is still waiting.
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(1).toBool(), false);
    release->release();

    QTRY_COMPARE_WITH_TIMEOUT(announced, QStringList{kThingId}, 10000);
    QCOMPARE(cloudIdOf(device).toString(), kThingId);
    QTRY_VERIFY_WITH_TIMEOUT(!guarded, 5000);
    // The late id causes the announcement but no second finished signal, and the operations below
    // show that no meta query followed it.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(operations(), QStringList{QStringLiteral("register")});
}

void TestDeviceRegistrator::answersForOtherDevicesAreIgnored_data()
{
    QTest::addColumn<int>("form"); // how the uuid of the answer differs
    QTest::newRow("other device") << 0;
    QTest::newRow("upper case") << 2;
    QTest::newRow("no braces") << 3;
}

void TestDeviceRegistrator::answersForOtherDevicesAreIgnored()
{
    QFETCH(int, form);
    Device *device = createDevice();
    QVERIFY(device);
    auto *registrator = new DeviceRegistrator(m_manager, device);
    QSignalSpy stored(registrator, &DeviceRegistrator::cloudIdStored);
    QSignalSpy finished(registrator, &DeviceRegistrator::finished);
    const QString own = device->uuid().toString(QUuid::WithBraces);
    // The uuid is compared as text, so the same uuid in upper case or without braces must count as
    // foreign, just like a random one.
    const QString uuid = form == 0 ? QUuid::createUuid().toString(QUuid::WithBraces)
        : form == 2                ? own.toUpper()
                                   : device->uuid().toString(QUuid::WithoutBraces);
    // A uuid made of digits alone would be unchanged by toUpper(), and the row would then test the
    // device's own uuid.
    QVERIFY(uuid != own);
    registrator->connectAndSendMeta(uuid, kThingId, DeviceDataModSet());
    // The cloud's configuration for a thing this device is not.
    registrator->storeConfigAndwriteData(kThingId, kCloudConfig);
    QTest::qWait(200);
    QCOMPARE(stored.size(), 0);
    QCOMPARE(finished.size(), 0);
    // No id was ever stored, so the variant must be invalid and not merely empty.
    QVERIFY(!cloudIdOf(device).isValid());
    // A missing level yields an empty map, so the chain also holds when the device has no such
    // section. Only the key that kCloudConfig would have brought is looked for.
    QVERIFY(!configOf(device).value(QStringLiteral("deviceData")).toMap().value(QStringLiteral("children")).toMap()
                 .value(QStringLiteral("info")).toMap().value(QStringLiteral("children")).toMap()
                 .value(QStringLiteral("sn")).toMap().value(QStringLiteral("config")).toMap().contains(QStringLiteral("interval")));
    QCOMPARE(operations().count(QStringLiteral("meta")), 0);
}

void TestDeviceRegistrator::readWithoutCloudIdFinishesFalse()
{
    Device *device = createDevice();
    QVERIFY(device);
    // The cloud id emptied, as after a change of organisation.
    bool cleared = false;
    QObject context;
    // Stores a valid variant with an empty string, which is not the same as a device that never
    // had an id.
    device->setCloudId(&context, [&] { cleared = true; }, QVariant(QString()), DeviceDataModSet());
    QVERIFY(QTest::qWaitFor([&] { return cleared; }, 60000));
    auto *registrator = new DeviceRegistrator(m_manager, device);
    QSignalSpy finished(registrator, &DeviceRegistrator::finished);
    // A plain string must match the whole message. It ends in a space because the id printed after
    // it is empty.
    QTest::ignoreMessage(QtWarningMsg, "Failed to register device with cloud id ");
    // The id given equals the stored one, both being empty, so this is not the mismatch of the
    // test above. It has to end in finished(false) and not in silence.
    registrator->storeConfigAndwriteData(QString(), kCloudConfig);
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.first().at(1).toBool(), false);
}

// The sign-in changes while the registration's first read is taken: the
// read belongs to the former sign-in and is asked for anew, not written.
void TestDeviceRegistrator::readTakenBeforeSignInChangeIsTakenAgain()
{
    signIn();
    Device *device = createDevice();
    QVERIFY(device);
    bool stored = false;
    QObject context;
    // The registrator takes a configuration only for the id that the device holds, so the id is
    // stored first.
    device->setCloudId(&context, [&] { stored = true; }, QVariant(kThingId), DeviceDataModSet());
    QVERIFY(QTest::qWaitFor([&] { return stored; }, 60000));
    auto *registrator = new DeviceRegistrator(m_manager, device);
    QSignalSpy finished(registrator, &DeviceRegistrator::finished);
    QSignalSpy outdated(m_manager, &LegacyCloudManager::readOutdated);
    const int requestsBefore = int(m_cloud->graphQlRequests.size());
    registrator->storeConfigAndwriteData(kThingId, kCloudConfig);
    // The device answers in the order it was asked: the registrator asks for
    // the cloud id, then stores the configuration and then asks for the
    // read, each after the answer before. Two requests queued behind the
    // first let the sign-out land after the read was asked for and before
    // its answer.
    device->requestCloudId(this, [this, device](const QVariant &) {
        // The device's queue becomes: the registrator's id request, this test's first, the
        // configuration store, this test's second, the read. The answer to the second request
        // signs out just ahead of the read's answer. With one request less, the sign-out would
        // come before the read is asked for.
        device->requestCloudId(this, [this](const QVariant &) { m_manager->signOut(); });
    });
    QVERIFY(finished.wait(5000));
    QTRY_COMPARE_WITH_TIMEOUT(outdated.size(), 1, 5000);
    QCOMPARE(outdated.first().at(0).toString(), QStringLiteral("SN-1"));
    // Leaves time for a wrongly sent write to arrive before the requests are counted again.
    QTest::qWait(200);
    QCOMPARE(int(m_cloud->graphQlRequests.size()), requestsBefore);
}

// Provides a main() with a core application only, enough for the event loop that signals, timers
// and network need. The moc include after it is required because the test class is declared in a
// source file.
QTEST_GUILESS_MAIN(TestDeviceRegistrator)
#include "tst_deviceregistrator.moc"
