/*
 * Runs ServiceBase inside the test process, with TestService counting the calls it gets and the
 * test's own QCoreApplication as the application. A test sets NOTIFY_SOCKET, builds the service
 * and calls exec(), which blocks until the event loop ends or the start is refused; hooks set
 * beforehand therefore have to end the loop from within. What happened is then read from the
 * counters, from the messages a NotifyListener received and from the log that a message handler
 * gathers in g_messages. The unit file test stands apart and checks the systemd template.
 */
#include "notifylistener.h"
#include "servicebase.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <functional>

namespace {

// One log message, copied whole, because the strings in QMessageLogContext need not outlive the
// handler call.
struct Message
{
    QtMsgType type;
    QString category;
    QString text;
    QString thread;
};
QList<Message> g_messages;
// The handler that was active before init(); cleanup() puts it back.
QtMessageHandler g_previous = nullptr;

// Records the name of the thread that logs, which is empty for a thread without an object name.
// Nothing is passed on to g_previous, so messages do not reach the test output while this is
// installed.
void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    g_messages.append({type, QString::fromLatin1(context.category), text,
                       QThread::currentThread()->objectName()});
}

// Finds the first message of the category zvx.service that contains part. *thread is written only
// on a match and otherwise keeps its old value.
bool logged(const QString &part, QString *thread = nullptr)
{
    for (const Message &m : std::as_const(g_messages)) {
        if (m.category == QLatin1String("zvx.service") && m.text.contains(part)) {
            if (thread)
                *thread = m.thread;
            return true;
        }
    }
    return false;
}

// Argument storage that outlives the shell.
struct Arguments
{
    explicit Arguments(const QStringList &list)
    {
        for (const QString &a : list)
            bytes << a.toUtf8();
        // A second pass over the filled list: data() on a non-const QByteArray gives a writable
        // buffer of its own, which bytes keeps alive.
        for (QByteArray &b : bytes)
            pointers.push_back(b.data());
        // argv[argc] must be null, as in main(): "prog" and "-noservice" give argc 2 and three
        // pointers.
        pointers.push_back(nullptr);
    }
    int argc() const { return int(bytes.size()); }
    char **argv() { return pointers.data(); }

    QByteArrayList bytes;
    std::vector<char *> pointers;
};

// A shell whose application is the test's own event loop.
class TestService : public ServiceBase
{
    Q_OBJECT
public:
    // The base class gets pointers into args, so args has to be declared before the service and
    // destroyed after it. canCreate false plays the case of an instance that is running already.
    TestService(Arguments &args, bool canCreate)
        : ServiceBase(args.argc(), args.argv(), QStringLiteral("ZvxTestService"))
        , m_canCreate(canCreate)
    {
    }

    int created = 0;
    int execs = 0;
    int destroyed = 0;
    int starts = 0;
    int stops = 0;
    bool startedOnMainThread = false;
    std::function<void()> onStart;
    std::function<void()> onStop;

protected:
    // Creates nothing, since the test's main function owns the QCoreApplication; the result alone
    // decides whether exec() goes on.
    bool createApplication() override
    {
        ++created;
        return m_canCreate;
    }
    int execApplication() override
    {
        ++execs;
        return QCoreApplication::exec();
    }
    void destroyApplication() override { ++destroyed; }

public Q_SLOTS:
    void start() override
    {
        ++starts;
        startedOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        if (onStart)
            onStart();
    }
    void stop() override
    {
        ++stops;
        // Runs before quit(), so the hook sees the messages sent before the loop is told to end.
        if (onStop)
            onStop();
        QCoreApplication::quit();
    }

private:
    bool m_canCreate;
};

} // namespace

class TestServiceBase : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void modeSelection_data();
    void modeSelection();
    void runningInstanceCreatesNothing_data();
    void runningInstanceCreatesNothing();
    void serviceManagerStartsAndStops();
    void quitInServiceModeReportsStopped();
    void unreachableServiceManagerEndsWithError();
    void unitFileIsValid();

private:
    // Shared by all tests of the class, so each listener has a file name of its own, and "nobody"
    // must stay unused.
    QTemporaryDir m_dir;
};

void TestServiceBase::init()
{
    g_messages.clear();
    g_previous = qInstallMessageHandler(capture);
    // The variable may come from the environment the test was started in; left set, the tests
    // without a manager would try to contact that one.
    qunsetenv("NOTIFY_SOCKET");
}

void TestServiceBase::cleanup()
{
    qInstallMessageHandler(g_previous);
    qunsetenv("NOTIFY_SOCKET");
}

void TestServiceBase::modeSelection_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("serviceMode");
    QTest::newRow("switch after program") << QStringList{"prog", "-noservice"} << false;
    QTest::newRow("switch among others") << QStringList{"prog", "-x", "-noservice", "y"} << false;
    // The search covers argv[0] as well, not just the arguments after the program name.
    QTest::newRow("switch as argv[0]") << QStringList{"-noservice"} << false;
    QTest::newRow("no switch") << QStringList{"prog"} << true;
    QTest::newRow("upper case") << QStringList{"prog", "-NOSERVICE"} << true;
    // The whole argument has to match; a longer one that begins with the switch does not count.
    QTest::newRow("prefix only") << QStringList{"prog", "-noservice2"} << true;
}

void TestServiceBase::modeSelection()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, serviceMode);
    Arguments args(arguments);
    TestService service(args, true);
    // The timer makes exit() run from inside the event loop; called before the loop runs, it would
    // have no effect. The 7 shows that exec() hands on the loop's own result, as it differs from
    // the 0, 1 and -1 expected elsewhere.
    service.onStart = [] { QTimer::singleShot(0, [] { QCoreApplication::exit(7); }); };

    QCOMPARE(service.exec(), 7);

    QCOMPARE(service.created, 1);
    QCOMPARE(service.execs, 1);
    QCOMPARE(service.destroyed, 1);
    QCOMPARE(service.starts, 1);
    QVERIFY(service.startedOnMainThread);
    // Without a service manager the service mode starts like the console mode.
    QString thread;
    QCOMPARE(logged(QStringLiteral("starts in no service mode"), &thread), serviceMode);
    if (serviceMode) {
        QVERIFY(logged(QStringLiteral("\"ZvxTestService\"")));
        QCOMPARE(thread, QString()); // the main thread, where the log file is open by then
        QVERIFY(logged(QStringLiteral("Stopping service thread now.")));
    }
}

void TestServiceBase::runningInstanceCreatesNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("console mode") << QStringList{"prog", "-noservice"};
    QTest::newRow("service mode") << QStringList{"prog"};
}

void TestServiceBase::runningInstanceCreatesNothing()
{
    QFETCH(QStringList, arguments);
    NotifyListener manager(m_dir.filePath(QStringLiteral("notify-refused")));
    QVERIFY(manager.isBound());
    qputenv("NOTIFY_SOCKET", manager.path());
    Arguments args(arguments);
    TestService service(args, false);

    QCOMPARE(service.exec(), -1);

    QCOMPARE(service.execs, 0);
    QCOMPARE(service.starts, 0);
    // Nothing was created, so there is nothing to destroy, unlike when the service manager is
    // unreachable.
    QCOMPARE(service.destroyed, 0);
    // The service manager is never contacted.
    QVERIFY(manager.next(100).isEmpty());
    // Looks at the raw list, not through logged(), so a message of another category fails the test
    // too.
    QVERIFY(g_messages.isEmpty());
}

void TestServiceBase::serviceManagerStartsAndStops()
{
    NotifyListener manager(m_dir.filePath(QStringLiteral("notify-run")));
    QVERIFY(manager.isBound());
    qputenv("NOTIFY_SOCKET", manager.path());
    Arguments args({"prog"});
    TestService service(args, true);
    // SIGTERM is the service manager's stop control, sent once it runs.
    QList<QByteArray> seenAtStart;
    service.onStart = [&] {
        // Both messages must arrive while start() is still running, so the ready report cannot
        // wait for its return. The left next() is evaluated first, which keeps the order of
        // arrival.
        seenAtStart << manager.next() << manager.next();
        QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    };
    QList<QByteArray> seenAtStop;
    service.onStop = [&] {
        // A timeout of 0 takes what has already arrived and does not wait, so a stopped report
        // sent later stays in the queue for the check after exec().
        for (QByteArray m = manager.next(0); !m.isEmpty(); m = manager.next(0))
            seenAtStop << m;
    };

    QCOMPARE(service.exec(), 0);

    QCOMPARE(service.starts, 1);
    QCOMPARE(service.stops, 1);
    QVERIFY(service.startedOnMainThread);
    QCOMPARE(seenAtStart, (QList<QByteArray>{"STATUS=Starting ZvxTestService",
                                             "READY=1\nSTATUS=Running ZvxTestService"}));
    // STOP_PENDING at once, STOPPED only after the event loop has returned.
    QCOMPARE(seenAtStop, (QList<QByteArray>{"STOPPING=1\nSTATUS=Stopping ZvxTestService"}));
    QCOMPARE(manager.next(), QByteArray("STATUS=Stopped ZvxTestService"));
    QString thread;
    QVERIFY(logged(QStringLiteral(" starting ..."), &thread));
    // Overwrites the name from the line above, so the comparison is about the thread that logged
    // the stop.
    QVERIFY(logged(QStringLiteral(" stoping ... "), &thread));
    QCOMPARE(thread, QStringLiteral("ServiceWorkerThread"));
    QVERIFY(!logged(QStringLiteral("no service mode")));
}

void TestServiceBase::quitInServiceModeReportsStopped()
{
    NotifyListener manager(m_dir.filePath(QStringLiteral("notify-quit")));
    QVERIFY(manager.isBound());
    qputenv("NOTIFY_SOCKET", manager.path());
    Arguments args({"prog"});
    TestService service(args, true);
    // A console signal quits the event loop without the service manager.
    service.onStart = [] { QTimer::singleShot(0, [] { QCoreApplication::quit(); }); };

    QCOMPARE(service.exec(), 0);

    QCOMPARE(service.stops, 0);
    // The quit may come before the running state is reported; then that
    // report is dropped: nothing follows the stop.
    QList<QByteArray> messages;
    // The first call waits the default time, the later ones 200 ms; the first empty result ends
    // the collection.
    for (QByteArray m = manager.next(); !m.isEmpty(); m = manager.next(200))
        messages << m;
    // Starting, Running, Stopped becomes Starting, Stopped once the middle one is taken out, so
    // both outcomes meet the same comparison below.
    if (messages.size() == 3)
        QCOMPARE(messages.takeAt(1), QByteArray("READY=1\nSTATUS=Running ZvxTestService"));
    QCOMPARE(messages, (QList<QByteArray>{"STATUS=Starting ZvxTestService", "STATUS=Stopped ZvxTestService"}));
}

void TestServiceBase::unreachableServiceManagerEndsWithError()
{
    qputenv("NOTIFY_SOCKET", m_dir.filePath(QStringLiteral("nobody")).toUtf8());
    Arguments args({"prog"});
    TestService service(args, true);

    QCOMPARE(service.exec(), 1);

    QCOMPARE(service.starts, 0);
    // createApplication() had succeeded before the manager proved unreachable, so its counterpart
    // has to run although start() never did.
    QCOMPARE(service.destroyed, 1);
    QVERIFY(logged(QStringLiteral("cannot run under the service manager")));
}

void TestServiceBase::unitFileIsValid()
{
    QString unit = TestSupport::readTextFile(QStringLiteral(ZVX_UNIT_TEMPLATE));
    // The line breaks on both sides make the whole line match, so a commented-out entry or a
    // longer value does not pass.
    QVERIFY(unit.contains(QLatin1String("\nType=notify\n")));
    QVERIFY(unit.contains(QLatin1String("\nKillSignal=SIGTERM\n")));
    // The local sockets' folder, made by the service manager, writable by the
    // service only and entered by everyone; the temporary directory is private.
    for (const char *line : {"RuntimeDirectory=zorvex", "RuntimeDirectoryMode=0755", "PrivateTmp=true"})
        QVERIFY2(unit.contains(QLatin1Char('\n') + QLatin1String(line) + QLatin1Char('\n')), line);
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    // The text checks above run on any machine; just the check by systemd needs the tool.
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed");
    // The verification also looks for the program to be started, so the placeholder has to become
    // the path of a real executable.
    unit.replace(QLatin1String("@ZVX_CONNECTOR_PATH@"), TestSupport::programPath(QStringLiteral("ZorvexConnector")));
    const QString path = m_dir.filePath(QStringLiteral("ZorvexConnector.service"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(unit.toUtf8());
    // Closing writes out the buffered text before the other process reads the file.
    file.close();
    TestProcess verify;
    verify.start(analyze, {QStringLiteral("verify"), path});
    QVERIFY(verify.waitForEnd(TestProcess::WaitMs));
    QVERIFY2(verify.exitCode() == 0, verify.readAllStandardError().constData());
}

QTEST_GUILESS_MAIN(TestServiceBase)
#include "tst_servicebase.moc"
