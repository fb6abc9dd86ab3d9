/*
 * Runs the service manager functions inside the test process, with a NotifyListener in the role of
 * the manager that receives state messages on NOTIFY_SOCKET. dispatchAsync() starts the dispatcher
 * on a thread of its own, which calls a service main function on yet another thread. That function
 * registers controlHandler() and reports states, and the tests read the resulting messages in
 * order. SIGTERM stands for the stop control. As the callbacks are plain functions, they share
 * their findings with the tests through globals that init() resets.
 */
#include "notifylistener.h"
#include "platform/servicemanager.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

using namespace Platform;

namespace {

// The name is part of the status texts, so the literal messages expected in the tests must change
// with it.
const QString kName = QStringLiteral("ZorvexConnector");

// What the service's functions saw; they are plain functions as the service
// manager calls them.
std::atomic<int> g_mainCalls{0};
std::atomic<bool> g_mainOnOwnThread{false};
std::thread::id g_dispatcherThread;
std::atomic<bool> g_stopOnDispatcherThread{false};
std::atomic<int> g_stopControls{0};
// Set by serviceMain() before it reports its first state. The test bodies use it after receiving a
// message, so by then it is filled in.
ServiceStatusHandle g_handle = nullptr;
std::atomic<bool> g_releaseMain{false};

// Stop is accepted in each state, even while starting. That is why a stop may reach
// controlHandler() before the running state has been reported.
ServiceStatus statusOf(ServiceDword state)
{
    ServiceStatus status;
    status.serviceType = ServiceWin32OwnProcess | ServiceInteractiveProcess;
    status.controlsAccepted = ServiceAcceptStop;
    status.currentState = state;
    return status;
}

void controlHandler(ServiceDword control)
{
    if (control != ServiceControlStop)
        return;
    // Both findings are stored before the state is reported. The tests wait for the stopping
    // message and then read them at once, so reporting first would let them see old values.
    g_stopOnDispatcherThread = std::this_thread::get_id() == g_dispatcherThread;
    ++g_stopControls;
    setServiceStatus(g_handle, statusOf(ServiceStopPending));
}

// Returns right after reporting the running state. The service is still considered running then:
// what ends the dispatcher is the stopped state, which the tests report themselves.
void serviceMain()
{
    ++g_mainCalls;
    g_mainOnOwnThread = std::this_thread::get_id() != g_dispatcherThread;
    g_handle = registerServiceCtrlHandler(kName, controlHandler);
    setServiceStatus(g_handle, statusOf(ServiceStartPending));
    setServiceStatus(g_handle, statusOf(ServiceRunning));
}

void mainWithoutHandler()
{
    ++g_mainCalls;
}

// The error is read straight after the call on the dispatcher's own thread, so that both values
// belong to the same call.
struct DispatchResult
{
    bool ok;
    ServiceDword error;
};

std::future<DispatchResult> dispatchAsync(ServiceMainFunction main)
{
    std::promise<std::thread::id> started;
    auto startedFuture = started.get_future();
    // The async policy forces a real thread; a deferred task would not run until somebody asked
    // for the result. The destructor of such a future blocks until the task ends, hence the guards
    // in the tests.
    auto result = std::async(std::launch::async, [main, &started] {
        started.set_value(std::this_thread::get_id());
        const bool ok = startServiceCtrlDispatcher(kName, main);
        return DispatchResult{ok, lastServiceError()};
    });
    // The promise lives in this function and the task holds a reference to it, so the function
    // must not return before the task has delivered its thread id.
    g_dispatcherThread = startedFuture.get();
    return result;
}

} // namespace

class TestServiceManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void withoutNotifySocketNotStartedByServiceManager();
    void unusableNotifySocket_data();
    void unusableNotifySocket();
    void fullServiceRun();
    void earlyStopDeliveredOnceAccepted();
    void secondDispatcherRefused();
    void mainWithoutHandlerEndsDispatcher();
    void noDispatcherNoHandle();

private:
    // Shared by all tests of the run, so each listener gets a socket name of its own.
    QTemporaryDir m_dir;
};

void TestServiceManager::init()
{
    g_mainCalls = 0;
    g_mainOnOwnThread = false;
    g_stopOnDispatcherThread = false;
    g_stopControls = 0;
    g_handle = nullptr;
    qunsetenv("NOTIFY_SOCKET");
}

// Restoring the default disposition matters beyond tidiness: earlyStopDeliveredOnceAccepted()
// recognises the installed handler by its differing from SIG_DFL.
void TestServiceManager::cleanup()
{
    qunsetenv("NOTIFY_SOCKET");
    ::signal(SIGTERM, SIG_DFL);
}

void TestServiceManager::withoutNotifySocketNotStartedByServiceManager()
{
    QVERIFY(!startServiceCtrlDispatcher(kName, serviceMain));
    QCOMPARE(lastServiceError(), ServiceDword(ServiceErrorNotStartedByServiceManager));
    QCOMPARE(g_mainCalls.load(), 0);
}

void TestServiceManager::unusableNotifySocket_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<uint>("error");
    QTest::newRow("relative path") << QByteArray("run/notify") << uint(ServiceErrorInvalidParameter);
    // At 201 bytes the path does not fit into a Unix socket address, which holds about a hundred.
    // It is refused as a bad parameter, whereas a well-formed path without a listener is a general
    // failure.
    QTest::newRow("too long") << QByteArray("/" + QByteArray(200, 'a')) << uint(ServiceErrorInvalidParameter);
    QTest::newRow("nobody listens")
        << QDir(m_dir.path()).filePath(QStringLiteral("absent")).toUtf8() << uint(ServiceErrorGeneralFailure);
}

void TestServiceManager::unusableNotifySocket()
{
    QFETCH(QByteArray, address);
    QFETCH(uint, error);
    qputenv("NOTIFY_SOCKET", address);
    // The pattern accepts any text, but a warning has to come: the test fails without one.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".")));
    QVERIFY(!startServiceCtrlDispatcher(kName, serviceMain));
    QCOMPARE(lastServiceError(), ServiceDword(error));
    QCOMPARE(g_mainCalls.load(), 0);
}

void TestServiceManager::fullServiceRun()
{
    NotifyListener manager(m_dir.filePath(QStringLiteral("notify")));
    QVERIFY(manager.isBound());
    qputenv("NOTIFY_SOCKET", manager.path());
    ::signal(SIGTERM, SIG_IGN);

    // The guard is declared after the future and so is destroyed first. It reports the stopped
    // state, which lets the dispatcher end before the future's destructor waits for it.
    auto result = dispatchAsync(serviceMain);
    // A failed check must not leave the dispatcher blocking the future.
    auto release = qScopeGuard([] { g_releaseMain = true; if (g_handle) setServiceStatus(g_handle, statusOf(ServiceStopped)); });
    QCOMPARE(manager.next(), QByteArray("STATUS=Starting ZorvexConnector"));
    QCOMPARE(manager.next(), QByteArray("READY=1\nSTATUS=Running ZorvexConnector"));
    QCOMPARE(g_mainCalls.load(), 1);
    QVERIFY(g_mainOnOwnThread);

    // SIGTERM is the stop control, delivered on the dispatcher's thread.
    ::raise(SIGTERM);
    // raise() signals the calling thread, which is the test's. The check on the thread below
    // therefore shows that the stop was handed over to the dispatcher.
    QCOMPARE(manager.next(), QByteArray("STOPPING=1\nSTATUS=Stopping ZorvexConnector"));
    QCOMPARE(g_stopControls.load(), 1);
    QVERIFY(g_stopOnDispatcherThread);

    // The dispatcher runs until the stopped state is reported.
    QCOMPARE(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    QVERIFY(setServiceStatus(g_handle, statusOf(ServiceStopped)));
    QCOMPARE(manager.next(), QByteArray("STATUS=Stopped ZorvexConnector"));
    QCOMPARE(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    QVERIFY(result.get().ok);

    // The previous SIGTERM disposition is back and the handle is stale.
    struct sigaction current;
    ::sigaction(SIGTERM, nullptr, &current);
    // SIGTERM was set to ignored before the start, not left at its default, so this can tell
    // restoring the old disposition from merely resetting it.
    QVERIFY(current.sa_handler == SIG_IGN);
    QVERIFY(!setServiceStatus(g_handle, statusOf(ServiceRunning)));
    QVERIFY(manager.next(100).isEmpty());
}

namespace {
// Holds back registration until the test releases it, but for 5 seconds at most (500 times 10 ms),
// so that a failed test cannot hang.
void slowServiceMain()
{
    for (int i = 0; i < 500 && !g_releaseMain; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    serviceMain();
}
} // namespace

void TestServiceManager::earlyStopDeliveredOnceAccepted()
{
    NotifyListener manager(m_dir.filePath(QStringLiteral("notify-early")));
    QVERIFY(manager.isBound());
    qputenv("NOTIFY_SOCKET", manager.path());
    // The guards of other tests leave this true and init() does not reset it. Without this line
    // the service main would not wait at all.
    g_releaseMain = false;

    auto result = dispatchAsync(slowServiceMain);
    // A failed check must not leave the dispatcher blocking the future.
    auto release = qScopeGuard([] { g_releaseMain = true; if (g_handle) setServiceStatus(g_handle, statusOf(ServiceStopped)); });
    // Wait until the dispatcher has its stop signal handler in place.
    struct sigaction current;
    for (int i = 0; i < 500; ++i) {
        ::sigaction(SIGTERM, nullptr, &current);
        if (current.sa_handler != SIG_DFL)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QVERIFY(current.sa_handler != SIG_DFL);
    ::raise(SIGTERM);
    // Gives a wrongly early delivery time to show up before the counter is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QCOMPARE(g_stopControls.load(), 0);
    g_releaseMain = true;

    // The stop reaches the handler once the service has reported a state
    // that accepts it, possibly before the running state.
    QList<QByteArray> messages;
    for (int i = 0; i < 3; ++i)
        messages.append(manager.next());
    // The stopping and running messages come from different threads and may arrive either way
    // round. Sorting gives a fixed order: READY, STATUS, STOPPING.
    std::sort(messages.begin(), messages.end());
    QCOMPARE(messages, (QList<QByteArray>{"READY=1\nSTATUS=Running ZorvexConnector",
                                          "STATUS=Starting ZorvexConnector",
                                          "STOPPING=1\nSTATUS=Stopping ZorvexConnector"}));
    QCOMPARE(g_stopControls.load(), 1);
    QVERIFY(setServiceStatus(g_handle, statusOf(ServiceStopped)));
    QCOMPARE(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    QVERIFY(result.get().ok);
}

void TestServiceManager::secondDispatcherRefused()
{
    NotifyListener manager(m_dir.filePath(QStringLiteral("notify-second")));
    QVERIFY(manager.isBound());
    qputenv("NOTIFY_SOCKET", manager.path());

    auto result = dispatchAsync(serviceMain);
    // A failed check must not leave the dispatcher blocking the future.
    auto release = qScopeGuard([] { g_releaseMain = true; if (g_handle) setServiceStatus(g_handle, statusOf(ServiceStopped)); });
    QCOMPARE(manager.next(), QByteArray("STATUS=Starting ZorvexConnector"));
    // The message just received shows that the first dispatcher is at work. The second call
    // returns at once instead of blocking, and does not run its main function, as the final count
    // of 1 confirms.
    QVERIFY(!startServiceCtrlDispatcher(kName, serviceMain));
    QCOMPARE(lastServiceError(), ServiceDword(ServiceErrorAlreadyRunning));

    QVERIFY(setServiceStatus(g_handle, statusOf(ServiceStopped)));
    QCOMPARE(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    QVERIFY(result.get().ok);
    QCOMPARE(g_mainCalls.load(), 1);
}

void TestServiceManager::mainWithoutHandlerEndsDispatcher()
{
    NotifyListener manager(m_dir.filePath(QStringLiteral("notify-nohandler")));
    QVERIFY(manager.isBound());
    qputenv("NOTIFY_SOCKET", manager.path());

    // No guard is needed, since the dispatcher ends by itself once the main function returns
    // without having registered a handler.
    auto result = dispatchAsync(mainWithoutHandler);
    QCOMPARE(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A future gives up its result only once, so it is kept for both checks.
    const DispatchResult r = result.get();
    QVERIFY(!r.ok);
    QCOMPARE(r.error, ServiceDword(ServiceErrorNotStarted));
    QVERIFY(manager.next(100).isEmpty());
}

void TestServiceManager::noDispatcherNoHandle()
{
    QVERIFY(!registerServiceCtrlHandler(kName, controlHandler));
    QCOMPARE(lastServiceError(), ServiceDword(ServiceErrorNoSuchService));
    QVERIFY(!setServiceStatus(nullptr, statusOf(ServiceRunning)));
}

QTEST_GUILESS_MAIN(TestServiceManager)
#include "tst_servicemanager.moc"
