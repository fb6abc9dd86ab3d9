#include "connectorprocess.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// A child that prints its process id and then waits, unless killed, longer
// than any test runs.
const QStringList kSleeper{QStringLiteral("-c"), QStringLiteral("echo CHILD $$; exec sleep 600")};

// The holder: this program started with ZVX_HOLDER set. It starts one child
// the way ZVX_HOLDER names, prints "CHILD <pid>" (the child or the holder's
// helper class prints it), then ends as ZVX_HOLDER_END says: "killed" waits
// for the test's SIGKILL, "aborted" aborts as a sanitizer's report does.
int runHolder(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString kind = qEnvironmentVariable("ZVX_HOLDER");
    const auto printChild = [](qint64 pid) {
        std::printf("CHILD %lld\n", static_cast<long long>(pid));
        std::fflush(stdout);
    };
    const auto end = [] {
        if (qEnvironmentVariable("ZVX_HOLDER_END") == QLatin1String("aborted"))
            std::abort();
        QThread::sleep(600);
        return 1;
    };
    if (kind == QLatin1String("executed")) {
        // Killed while execute() waits for the child.
        TestProcess::execute(QStringLiteral("sh"), kSleeper);
        return 1;
    }
    if (kind == QLatin1String("connector")) {
        ConnectorProcess connector;
        if (!connector.start({QStringLiteral("-noservice")}))
            return 2;
        printChild(connector.process().processId());
        return end();
    }
    TestProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (kind == QLatin1String("own setup")) {
        // A setup of its own that moves the child to a process group of its
        // own keeps the tie.
        child.setChildProcessModifier([] { ::setpgid(0, 0); });
    }
    child.start(QStringLiteral("sh"), kSleeper);
    if (!child.waitForStarted(TestProcess::WaitMs))
        return 2;
    // Passed on once the child has told it: an abort before would take the
    // child along untold.
    QDeadlineTimer told(TestProcess::WaitMs);
    while (!child.canReadLine() && !told.hasExpired() && child.state() == QProcess::Running)
        child.waitForReadyRead(100);
    const QByteArray line = child.readLine();
    if (!line.startsWith("CHILD "))
        return 2;
    std::fputs(line.constData(), stdout);
    std::fflush(stdout);
    return end();
}

// The status of an orphan this process took in once it has ended; nothing
// when it runs on past the deadline.
std::optional<int> endOf(pid_t pid, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        int status = 0;
        // Not this process's child (ECHILD) until the processes between
        // have ended.
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return status;
        if (deadline.hasExpired())
            return std::nullopt;
        QThread::msleep(20);
    }
}
} // namespace

class TestTestProcess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void childEndsWithTheTest_data();
    void childEndsWithTheTest();
};

void TestTestProcess::initTestCase()
{
    // Orphans of the holder come to this process, which can then tell how
    // they ended (and end those that run on).
    QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
}

void TestTestProcess::childEndsWithTheTest_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("underRunner");
    QTest::newRow("started, test killed") << "started" << "killed" << false;
    QTest::newRow("started, test aborts") << "started" << "aborted" << false;
    QTest::newRow("executed, test killed") << "executed" << "killed" << false;
    QTest::newRow("own child setup, test killed") << "own setup" << "killed" << false;
    QTest::newRow("connector, test killed") << "connector" << "killed" << false;
    QTest::newRow("connector, test aborts") << "connector" << "aborted" << false;
    // CTest's time-out kills the runner script, not the test.
    QTest::newRow("connector, test runner killed") << "connector" << "killed" << true;
}

// A test that ends while a process it started runs takes that process
// with it, however it ends: nothing of a failed test runs on beside the
// tests after it.
void TestTestProcess::childEndsWithTheTest()
{
    QFETCH(QString, kind);
    QFETCH(QString, ending);
    QFETCH(bool, underRunner);
    if (kind == QLatin1String("connector") && !TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");

    TestProcess holder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZVX_HOLDER"), kind);
    env.insert(QStringLiteral("ZVX_HOLDER_END"), ending);
    holder.setProcessEnvironment(env);
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // An abort writes no core file.
    holder.setChildProcessModifier([] {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
    });
    const QString self = QCoreApplication::applicationFilePath();
    if (underRunner)
        holder.start(TestSupport::sourceDir() + QStringLiteral("/tests/support/run-isolated.sh"), {self});
    else
        holder.start(self, {});
    QVERIFY(holder.waitForStarted(TestProcess::WaitMs));

    QByteArray line;
    QVERIFY(QTest::qWaitFor([&] {
        if (holder.canReadLine())
            line = holder.readLine().trimmed();
        return !line.isEmpty() || holder.state() == QProcess::NotRunning;
    }, TestProcess::WaitMs));
    QVERIFY2(line.startsWith("CHILD "), line.constData());
    bool ok = false;
    const pid_t child = pid_t(line.mid(6).toLongLong(&ok));
    QVERIFY(ok && child > 0);
    // Ends the child when the check below fails: it is this process's now.
    auto cleanup = qScopeGuard([child] {
        if (::waitpid(child, nullptr, WNOHANG) == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    });

    if (ending == QLatin1String("killed"))
        ::kill(pid_t(holder.processId()), SIGKILL);
    // A holder that aborts may have ended while its line was read.
    QVERIFY(holder.waitForEnd(TestProcess::WaitMs));
    QCOMPARE(holder.exitStatus(), QProcess::CrashExit);

    const std::optional<int> status = endOf(child, TestProcess::WaitMs);
    QVERIFY2(status.has_value(), "the child runs on after its test ended");
    QVERIFY2(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL, QByteArray::number(*status).constData());
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("ZVX_HOLDER"))
        return runHolder(argc, argv);
    QCoreApplication app(argc, argv);
    TestTestProcess test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_testprocess.moc"
