#include "cloudsimulator.h"
#include "device.h"
#include "devicemanager.h"
#include "notifierinterface.h"
#include "ssdpclient.h"
#include "ssdpservice.h"
#include "storageprovider.h"
#include "systemhelper.h"
#include "testsupport.h"
#include "zvxcon.h"
#include "zvxcon_p.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

namespace {

const QString kServiceType = QStringLiteral("urn:kalvo-com:service:zvxcon:1");

// The main object's log lines and start-up signals, in the order they came.
QStringList g_events;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (QByteArray(context.category) == "zvxcon" && type == QtInfoMsg)
        g_events << text;
    if (QByteArray(context.category) == "zvxcon" && type == QtWarningMsg)
        g_events << QStringLiteral("warning: ") + text;
    if (g_previous)
        g_previous(type, context, text);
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
    void otherConnectorIsReported();

private:
    Zvxcon *m_application;
    CloudSimulator m_cloud;
    SsdpClient *m_ssdpClient = nullptr;
    QSignalSpy *m_alive = nullptr;
};

void TestZvxcon::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("announces itself by SSDP: runs only inside a network namespace of its own");
    QVERIFY(m_cloud.listen() > 0);
    m_cloud.exportEnvironment();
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
    d->deviceManager->getBySn(SystemHelper::machineId(), this, [&](Device *device) {
        own = device;
        answered = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(answered, 10000);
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
    notifier.connectToServer(QStringLiteral("ZorvexConnector"));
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

int main(int argc, char *argv[])
{
    // The main object makes the Qt application itself.
    Zvxcon application(argc, argv);
    TestZvxcon test(&application);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_zvxcon.moc"
