#include "cloudsimulator.h"
#include "device.h"
#include "devicemanager.h"
#include "notifierinterface.h"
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

// The main object's log lines and start-up signals, in the order they came.
QStringList g_events;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (QByteArray(context.category) == "zvxcon" && type == QtInfoMsg)
        g_events << text;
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

private:
    Zvxcon *m_application;
    CloudSimulator m_cloud;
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

int main(int argc, char *argv[])
{
    // The main object makes the Qt application itself.
    Zvxcon application(argc, argv);
    TestZvxcon test(&application);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_zvxcon.moc"
