/*
 * Tests how the programs start, run and stop. Most tests drive a child process through
 * ChildProcess: they start it in a mode named by its arguments, wait for lines it prints, send
 * signals, and judge it by exit status, exit code and the order of its output. The single-instance
 * and shutdown-detector tests run inside the test process itself. Children report through text
 * lines, so the exact wording of those lines is a contract between the test and the program it
 * starts.
 */
#include "childprocess.h"
#include "localsocketclient.h"
#include "shutdowndetector.h"
#include "singleapplication.h"
#include "localserver.h"
#include "testprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// Slots ending in _data feed the slot of the same name: Qt Test runs that one once for each row. A
// failed QVERIFY or QCOMPARE returns from the current slot only, so the remaining rows still run.
class TestApplication : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void consoleSignalQuitsEventLoop_data();
    void consoleSignalQuitsEventLoop();
    void signalDuringStartUpStopsInOrder();
    void secondSignalEndsProcessAtOnce_data();
    void secondSignalEndsProcessAtOnce();
    void proxySettings_data();
    void proxySettings();
    void secondInstanceDoesNotListen();
    void httpServerApplicationListensOnLoopback();
    void httpPortTakenFailsToStart();
    void shutdownDetectorIsOneObject();
    void connectorRunsAndStopsOnSignal_data();
    void connectorRunsAndStopsOnSignal();
};

void TestApplication::consoleSignalQuitsEventLoop_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
    QTest::newRow("SIGQUIT") << SIGQUIT;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void TestApplication::consoleSignalQuitsEventLoop()
{
    QFETCH(int, signalNumber);
    ChildProcess child;
    QVERIFY(child.start({"signals"}));
    // Without this wait the signal could arrive during start-up, which is a different case with a
    // test of its own below.
    QVERIFY(child.waitForLine("ready"));
    child.signal(signalNumber);
    QVERIFY(child.waitForExit());
    // The status is compared before the code because the exit code means something only after a
    // normal exit; a child killed by the signal would show CrashExit here.
    QCOMPARE(child.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.process().exitCode(), 0);
    const QStringList lines = child.lines();
    const qsizetype killed = lines.indexOf("aboutToBeKilled");
    const qsizetype quitting = lines.indexOf("aboutToQuit");
    const qsizetype exited = lines.indexOf("exit 0");
    // indexOf gives -1 for an absent line. Only killed is compared with 0, since the two strict
    // comparisons then rule out -1 for the others: positions 1, 2, 3 pass, while quitting = -1
    // fails against killed = 1. On failure the whole output is shown.
    QVERIFY2(killed >= 0 && quitting > killed && exited > quitting, qPrintable(lines.join('|')));
}

// A signal before the application base exists is kept and stops the
// program in order once it runs, instead of ending it on the spot.
void TestApplication::signalDuringStartUpStopsInOrder()
{
    ChildProcess child;
    // The test sends no signal here; the child has to come to its end by itself.
    QVERIFY(child.start({"early-signal"}));
    QVERIFY(child.waitForExit());
    QCOMPARE(child.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.process().exitCode(), 0);
    const QStringList lines = child.lines();
    QVERIFY2(lines.contains("aboutToQuit") && lines.contains("exit 0"), qPrintable(lines.join('|')));
}

void TestApplication::secondSignalEndsProcessAtOnce_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void TestApplication::secondSignalEndsProcessAtOnce()
{
    QFETCH(int, signalNumber);
    ChildProcess child;
    QVERIFY(child.start({"signals", "slow"}));
    QVERIFY(child.waitForLine("ready"));
    child.signal(signalNumber);
    // The orderly shutdown now takes its time...
    QVERIFY(child.waitForLine("aboutToQuit"));
    // Were the child already gone, the second signal would prove nothing.
    QVERIFY(child.process().state() != QProcess::NotRunning);
    // ...until the user insists.
    child.signal(signalNumber);
    QVERIFY(child.waitForExit(5000));
    // On Unix QProcess reports CrashExit for a process ended by a signal, which tells death by the
    // second signal from an orderly return. The absent "exit 0" line confirms that the normal path
    // was not finished.
    QCOMPARE(child.process().exitStatus(), QProcess::CrashExit);
    QVERIFY(!child.lines().contains("exit 0"));
}

// An empty proxy column means that the settings must be refused as a whole. Otherwise it holds
// type, host, port, user and password with single spaces between them, which the test compares
// whole and also takes apart by field.
void TestApplication::proxySettings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("proxy");
    // The quotes belong to the file only: the password expected from it is se,cret without them.
    const QByteArray good = "[proxy-config]\nIP=10.1.2.3\nPORT=8080\nUSERNAME=user\nPASSWORD=\"se,cret\"\n";
    QTest::newRow("four keys") << good << "http 10.1.2.3 8080 user se,cret";
    // The comma must not split the value: a,b is expected, not just a part of it.
    QTest::newRow("unquoted comma in password")
        << QByteArray("[proxy-config]\nIP=10.1.2.3\nPORT=3128\nUSERNAME=u\nPASSWORD=a,b\n") << "http 10.1.2.3 3128 u a,b";
    // Built from the good text, so the additional key is the only difference from the first row.
    QTest::newRow("fifth key") << good + "EXTRA=1\n" << QString();
    QTest::newRow("lower-case keys")
        << QByteArray("[proxy-config]\nip=10.1.2.3\nport=8080\nusername=user\npassword=pw\n") << QString();
    QTest::newRow("port not a number")
        << QByteArray("[proxy-config]\nIP=10.1.2.3\nPORT=abc\nUSERNAME=user\nPASSWORD=pw\n") << QString();
    QTest::newRow("port 0") << QByteArray("[proxy-config]\nIP=10.1.2.3\nPORT=0\nUSERNAME=user\nPASSWORD=pw\n")
                            << QString();
    // 70000 lies above 65535, the largest TCP port.
    QTest::newRow("port out of range")
        << QByteArray("[proxy-config]\nIP=10.1.2.3\nPORT=70000\nUSERNAME=user\nPASSWORD=pw\n") << QString();
    QTest::newRow("empty IP") << QByteArray("[proxy-config]\nIP=\nPORT=8080\nUSERNAME=user\nPASSWORD=pw\n")
                              << QString();
    QTest::newRow("key missing") << QByteArray("[proxy-config]\nIP=10.1.2.3\nPORT=8080\nUSERNAME=user\n")
                                 << QString();
    // For an empty ini the test creates no file at all, rather than an empty one.
    QTest::newRow("no file") << QByteArray() << QString();
}

void TestApplication::proxySettings()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, proxy);
    // The file lies next to the executable: run a copy of the peer.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.filePath(QStringLiteral("zvx_testpeer"));
    QVERIFY(QFile::copy(TestSupport::programPath(QStringLiteral("zvx_testpeer")), program));
    // The owner needs the execute bit to start the copy; the other permission bits stay as they
    // are.
    QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);
    if (!ini.isEmpty()) {
        QFile file(dir.filePath(QStringLiteral("proxy-config.ini")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The text may sit in the file's buffer until the destructor closes it at the end of this
        // block, which comes before the child starts.
        file.write(ini);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The log is looked for under this directory below. It is new for each row, which is why
    // exactly one log file is expected.
    env.insert(QStringLiteral("PROGRAMDATA"), dir.filePath(QStringLiteral("data")));
    ChildProcess child(program);
    child.process().setProcessEnvironment(env);
    QVERIFY(child.start({"proxy"}));
    QVERIFY(child.waitForExit());
    QCOMPARE(child.process().exitCode(), 0);
    const QString reported = child.lines().last();

    const QStringList logs = QDir(dir.filePath(QStringLiteral("data/Kalvo/Zorvex")))
                                 .entryList({QStringLiteral("log_zvx_testpeer_*.txt")}, QDir::Files);
    // Also guards the call of first() below, which needs a list that is not empty.
    QCOMPARE(logs.size(), 1);
    const QString log = TestSupport::readTextFile(dir.filePath(QStringLiteral("data/Kalvo/Zorvex/")) + logs.first());
    if (proxy.isEmpty()) {
        // Refused settings must show neither in the reported proxy nor in the log.
        QVERIFY2(!reported.startsWith(QLatin1String("http")), qPrintable(reported));
        QVERIFY(!log.contains(QLatin1String("Proxy")));
    } else {
        QCOMPARE(reported, proxy);
        QVERIFY(log.contains(QLatin1String("Proxy settings applied")));
        QVERIFY(log.contains(QLatin1String("Proxy IP: 10.1.2.3")));
        QVERIFY(log.contains(QLatin1String("Proxy Port: ") + proxy.section(' ', 2, 2)));
        // Field 4 to the end is the password, se,cret in the first row. Host and port may be
        // logged, this may not.
        QVERIFY(!log.contains(proxy.section(' ', 4)));
    }
}

void TestApplication::secondInstanceDoesNotListen()
{
    SingleApplication first(QStringLiteral("ZvxSingle"));
    QVERIFY(first.localServer()->isListening());
    QVERIFY(SingleApplication::isRunning(QStringLiteral("ZvxSingle"), 1000));
    // Created while first is still alive and holds the name; both objects live in this process, so
    // no child is needed.
    SingleApplication second(QStringLiteral("ZvxSingle"));
    QVERIFY(!second.localServer()->isListening());
    // The first keeps serving its socket.
    QVERIFY(first.localServer()->isListening());
    QVERIFY(isLocalServerRunning(QStringLiteral("ZvxSingle"), 1000));
}

void TestApplication::httpServerApplicationListensOnLoopback()
{
    ChildProcess child;
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    QVERIFY(child.start({"http", "0"}));
    // The port is not known beforehand, so there is no fixed line to wait for; any line containing
    // "started " counts, and there must be exactly one.
    QVERIFY(QTest::qWaitFor([&] { return child.lines().filter(QStringLiteral("started ")).size() == 1; },
                            TestProcess::WaitMs));
    // From "started 40123" this takes "40123". Text that is no number gives 0 in toInt(), so the
    // next check catches that too.
    const QString port = child.lines().filter(QStringLiteral("started ")).first().section(' ', 1);
    QVERIFY(port.toInt() > 0);
    // Told after the start, in a line of its own that may come a moment later.
    QVERIFY(child.waitForLine(QStringLiteral("port ") + port));
    TestProcess curl;
    // Without --noproxy a proxy set in the environment could get the request instead of the child.
    curl.start(QStringLiteral("curl"), {"-s", "--noproxy", "*", "--max-time", "60", "http://127.0.0.1:" + port + "/x"});
    QVERIFY(curl.waitForEnd(TestProcess::WaitMs));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("ok"));
    child.signal(SIGTERM);
    QVERIFY(child.waitForExit());
    QCOMPARE(child.process().exitCode(), 0);
}

void TestApplication::httpPortTakenFailsToStart()
{
    // Keeps the port occupied until the slot ends, so the child cannot bind it.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(taken.serverPort());
    ChildProcess child;
    QVERIFY(child.start({"http", port}));
    // Waited for first because the port is told after the outcome of the start: the failedToStart
    // line must then be there already and is checked without waiting.
    QVERIFY(child.waitForLine(QStringLiteral("port 0")));
    QVERIFY(child.lines().contains(QStringLiteral("failedToStart ") + port));
    QVERIFY(child.lines().filter(QStringLiteral("started ")).isEmpty());
    child.signal(SIGINT);
    QVERIFY(child.waitForExit());
}

void TestApplication::shutdownDetectorIsOneObject()
{
    const QSharedPointer<ShutdownDetector> a = ShutdownDetector::instance();
    // Asked for while a still holds the object, so this covers sharing during its life, not
    // creation anew after the last reference is gone.
    const QSharedPointer<ShutdownDetector> b = ShutdownDetector::instance();
    QVERIFY(a);
    QCOMPARE(a.data(), b.data());
    // Thread affinity decides which event loop delivers an object's queued calls, so the detector
    // has to belong to the application's thread.
    QCOMPARE(a->thread(), QCoreApplication::instance()->thread());
}

void TestApplication::connectorRunsAndStopsOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void TestApplication::connectorRunsAndStopsOnSignal()
{
    QFETCH(int, signalNumber);
    // The connector discovers devices by broadcast and multicast.
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("the connector runs only in the test's own network namespace");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZVXHTTPPORT"), QStringLiteral("0"));
    ChildProcess connector(TestSupport::programPath(QStringLiteral("ZorvexConnector")));
    connector.process().setProcessEnvironment(env);
    QVERIFY(connector.start({"-noservice"}));
    // A start of the whole program under the sanitizers takes seconds on a
    // busy machine.
    const int startMs = 20000;
    // The connector's local socket answering is the sign that it is up; short attempts are
    // repeated until startMs has passed.
    QVERIFY(QTest::qWaitFor([] { return isLocalServerRunning(QStringLiteral("ZorvexConnector"), 100); }, startMs));

    // A second connector refuses to start.
    ChildProcess second(TestSupport::programPath(QStringLiteral("ZorvexConnector")));
    second.process().setProcessEnvironment(env);
    QVERIFY(second.start({"-noservice"}));
    QVERIFY(second.waitForExit(startMs));
    QCOMPARE(second.process().exitCode(), 255);

    connector.signal(signalNumber);
    QVERIFY(connector.waitForExit(startMs));
    QCOMPARE(connector.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(connector.process().exitCode(), 0);
    // The next row uses the same socket name: a connector left over would answer in place of the
    // new one.
    QVERIFY(!isLocalServerRunning(QStringLiteral("ZorvexConnector"), 100));
}

// Creates the application object before any slot runs; the in-process tests above need it.
QTEST_MAIN(TestApplication)
#include "tst_application.moc"
