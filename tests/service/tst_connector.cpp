/*
 * Runs the real connector as a child process and judges it from outside: by its local socket and
 * HTTP port, its log files, standard error and exit code, and the messages it sends to a
 * NotifyListener in the service manager's place. A test builds a ConnectorProcess with fresh
 * folders, changes its environment if needed, starts it and waits for the servers or the exit. The
 * environment has to be set before start(), since a child gets its copy when it starts.
 */
#include "connectorprocess.h"
#include "notifylistener.h"

#include <QRegularExpression>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {
// One test waits for this line, two others check that it is absent. The quotes are optional and
// runs of spaces are allowed, so padding in the log does not matter.
const QRegularExpression kNoServiceMode(QStringLiteral("Service: +\"?ZorvexConnector\"? +starts in no service mode"));
}

class TestConnector : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void consoleModeStopsOnSigint_data();
    void consoleModeStopsOnSigint();
    void withoutServiceManagerRunsInNoServiceMode_data();
    void withoutServiceManagerRunsInNoServiceMode();
    void serviceManagerSeesReadyAndStopping();
    void unreachableServiceManagerEndsWithError();
    void noConfigurationFolderEndsWithFailure_data();
    void noConfigurationFolderEndsWithFailure();
};

void TestConnector::initTestCase()
{
    // Skipping here skips all test functions. The probes use port 50321, so outside a namespace a
    // connector already running on the machine could answer in place of the child.
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
}

void TestConnector::consoleModeStopsOnSigint_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("switch alone") << QStringList{"-noservice"};
    QTest::newRow("switch after another argument") << QStringList{"--verbose", "-noservice"};
}

void TestConnector::consoleModeStopsOnSigint()
{
    QFETCH(QStringList, arguments);
    ConnectorProcess connector;
    QVERIFY(connector.start(arguments));
    // The signal goes out after both servers answer, so this covers the stop of a running
    // connector, not of one caught halfway through its start.
    QVERIFY(connector.waitForLocalServer());
    QVERIFY(ConnectorProcess::waitForHttpServer());

    connector.signal(SIGINT);
    QVERIFY(connector.waitForExit());
    QVERIFY2(connector.exitedCleanly(), connector.process().readAllStandardError().constData());
    QCOMPARE(connector.logFiles().size(), 1);
    QVERIFY(connector.logText().contains(QLatin1String("ZVXCON HTTP server accessible on:  \"http://localhost:50321\"")));
    QVERIFY(!kNoServiceMode.match(connector.logText()).hasMatch());
    QVERIFY(!connector.localServerListening());
}

void TestConnector::withoutServiceManagerRunsInNoServiceMode_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no arguments") << QStringList();
    // The switch is matched with its case: -NOSERVICE leaves the connector in service mode, as no
    // arguments do. ConnectorProcess removes NOTIFY_SOCKET, so that mode finds no manager and runs
    // without one.
    QTest::newRow("switch in upper case") << QStringList{"-NOSERVICE"};
}

void TestConnector::withoutServiceManagerRunsInNoServiceMode()
{
    QFETCH(QStringList, arguments);
    ConnectorProcess connector;
    QVERIFY(connector.start(arguments));
    QVERIFY(connector.waitForLog(kNoServiceMode));
    // The local socket is probed once, without a wait, right after this. That relies on the
    // connector opening it before the HTTP server.
    QVERIFY(ConnectorProcess::waitForHttpServer());
    QVERIFY(connector.localServerListening());

    connector.signal(SIGTERM);
    QVERIFY(connector.waitForExit());
    QVERIFY2(connector.exitedCleanly(), connector.process().readAllStandardError().constData());
    QVERIFY(connector.logText().contains(QLatin1String("Stopping service thread now.")));
}

void TestConnector::serviceManagerSeesReadyAndStopping()
{
    ConnectorProcess connector;
    // Bound before the connector starts, because a manager that cannot be reached ends the start
    // with exit code 1.
    NotifyListener manager(connector.tmpDir() + QStringLiteral("/notify"));
    QVERIFY(manager.isBound());
    connector.setEnvironment(QStringLiteral("NOTIFY_SOCKET"), QString::fromUtf8(manager.path()));
    QVERIFY(connector.start({}));
    QCOMPARE(manager.next(), QByteArray("STATUS=Starting ZorvexConnector"));
    QCOMPARE(manager.next(), QByteArray("READY=1\nSTATUS=Running ZorvexConnector"));
    QVERIFY(ConnectorProcess::waitForHttpServer());

    // A second start sees the first on the same local socket and ends at once,
    // without contacting the service manager.
    ConnectorProcess second(connector.socketDir());
    // The second connector gets the same manager, so a message from it would show up in next()
    // below. Its PROGRAMDATA is its own, so an empty logFiles() speaks for it alone.
    second.setEnvironment(QStringLiteral("NOTIFY_SOCKET"), QString::fromUtf8(manager.path()));
    QVERIFY(second.start({}));
    QVERIFY(second.waitForExit());
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    // An exit status keeps the low 8 bits, so -1 arrives as 255.
    QCOMPARE(second.process().exitCode(), 255);
    // Never silently.
    QVERIFY(second.process().readAllStandardError().contains("ZorvexConnector is running already"));
    QVERIFY(second.logFiles().isEmpty());
    QVERIFY(manager.next(200).isEmpty());
    QVERIFY(connector.process().state() == QProcess::Running);
    QVERIFY(connector.localServerListening());

    // SIGTERM is the service manager's stop control.
    connector.signal(SIGTERM);
    QCOMPARE(manager.next(), QByteArray("STOPPING=1\nSTATUS=Stopping ZorvexConnector"));
    QCOMPARE(manager.next(), QByteArray("STATUS=Stopped ZorvexConnector"));
    QVERIFY(connector.waitForExit());
    QVERIFY2(connector.exitedCleanly(), connector.process().readAllStandardError().constData());
    const QString log = connector.logText();
    QVERIFY(log.contains(QRegularExpression(QStringLiteral("\"ZorvexConnector\" +stoping \\.\\.\\."))));
    // indexOf() gives -1 for missing text, which would pass as the smaller side; the match above
    // rules that out.
    QVERIFY(log.indexOf(QLatin1String("stoping")) < log.indexOf(QLatin1String("Stopping service thread now.")));
    QVERIFY(!kNoServiceMode.match(log).hasMatch());
}

void TestConnector::unreachableServiceManagerEndsWithError()
{
    ConnectorProcess connector;
    connector.setEnvironment(QStringLiteral("NOTIFY_SOCKET"), connector.tmpDir() + QStringLiteral("/nobody"));
    QVERIFY(connector.start({}));
    QVERIFY(connector.waitForExit());
    QCOMPARE(connector.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(connector.process().exitCode(), 1);
    QVERIFY(connector.process().readAllStandardError().contains("cannot run under the service manager"));
    QVERIFY(!connector.localServerListening());
}

void TestConnector::noConfigurationFolderEndsWithFailure_data()
{
    // PROGRAMDATA below the scratch folder, where a regular file "file"
    // stands; the folder that fails, below the same; its errno.
    QTest::addColumn<QString>("programData");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("underServiceManager");
    // Longer than the 255 bytes that common Linux file systems allow for one name.
    const QString tooLong(300, QLatin1Char('n'));
    // With PROGRAMDATA at file/data, the path breaks at the regular file, so the message has to
    // name "file" as the folder that fails, not "file/data".
    QTest::newRow("below a regular file") << "file/data" << "file" << ENOTDIR << false;
    QTest::newRow("below a regular file, service") << "file/data" << "file" << ENOTDIR << true;
    QTest::newRow("name too long, service") << tooLong << tooLong << ENAMETOOLONG << true;
}

// The service manager starts it again after a failure exit; an abort would
// be a crash, with a core, and no word of the folder.
void TestConnector::noConfigurationFolderEndsWithFailure()
{
    QFETCH(QString, programData);
    QFETCH(QString, failing);
    QFETCH(int, error);
    QFETCH(bool, underServiceManager);
    ConnectorProcess connector;
    QFile file(connector.tmpDir() + QStringLiteral("/file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString base = connector.tmpDir() + QLatin1Char('/');
    // Replaces the folder that the constructor made. programData() and logFiles() still point to
    // the old one, so the checks below use standard error instead.
    connector.setEnvironment(QStringLiteral("PROGRAMDATA"), base + programData);
    std::unique_ptr<NotifyListener> manager;
    if (underServiceManager) {
        manager = std::make_unique<NotifyListener>(connector.tmpDir() + QStringLiteral("/notify"));
        QVERIFY(manager->isBound());
        connector.setEnvironment(QStringLiteral("NOTIFY_SOCKET"), QString::fromUtf8(manager->path()));
    }
    QVERIFY(connector.start(underServiceManager ? QStringList() : QStringList{QStringLiteral("-noservice")}));
    QVERIFY(connector.waitForExit());
    const QString errors = QString::fromLocal8Bit(connector.process().readAllStandardError());
    QCOMPARE(connector.process().exitStatus(), QProcess::NormalExit);
    QVERIFY2(connector.process().exitCode() == 73, qPrintable(errors));
    // The three-string arg() fills all places in one pass, so a percent sign in a path is not
    // taken for a placeholder.
    QVERIFY2(errors.contains(QStringLiteral("ZorvexConnector cannot start: The configuration folder %1/Kalvo/Zorvex "
                                            "cannot be made: %2: %3")
                                 .arg(base + programData, base + failing,
                                      QString::fromLocal8Bit(std::strerror(error)))),
             qPrintable(errors));
    QVERIFY(!ConnectorProcess::httpServerListening());
}

QTEST_GUILESS_MAIN(TestConnector)
#include "tst_connector.moc"
