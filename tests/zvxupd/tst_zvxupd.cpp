#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"
#include "updatechecker.h"
#include "updatepolicy.h"
#include "updatertest.h"
#include "updateserver.h"
#include "zvxupd.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using UpdaterTest::posixMode;
using UpdaterTest::sha256;

namespace {

// A shell-script installer that records the path it was started as and
// its arguments, one a line.
QByteArray recordingInstaller(const QString &recordPath, const QByteArray &interpreter = "/bin/sh")
{
    return "#!" + interpreter + "\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
        + recordPath.toUtf8() + ".tmp' && mv '" + recordPath.toUtf8() + ".tmp' '" + recordPath.toUtf8() + "'\n";
}
} // namespace

// ZorvexUpdater as a program against a loopback HTTPS update server: the
// road from the check to the started installer, and how every failure ends.
// The transfer time-out and the deadlines of the check and of the download:
// short only where a server hangs on purpose, so a slow machine never turns a
// good answer into a retry.
struct Limits
{
    int transferTimeoutMs = 10000;
    int checkDeadlineMs = 60000;
    int downloadDeadlineMs = 60000;
};

class TestZvxupd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void installerStarted_data();
    void installerStarted();
    void exitCodes_data();
    void exitCodes();
    void stalledRequestsFail_data();
    void stalledRequestsFail();
    void lockOfAKilledUpdaterIsTakenOver_data();
    void lockOfAKilledUpdaterIsTakenOver();

private:
    struct Run
    {
        int exitCode = -1;
        QString log;
    };
    Run runUpdater(Limits limits = {});
    void startUpdater(QProcess &process, Limits limits);
    QString updaterLog() const;
    QString configDir() const { return m_programData->path() + QStringLiteral("/Kalvo/Zorvex"); }
    QString lockPath() const { return configDir() + QStringLiteral("/ZorvexUpdater.lock"); }
    QString recordPath() const { return m_programData->path() + QStringLiteral("/installer-ran.txt"); }
    QStringList recordedRun() const;

    UpdateServer *m_server = nullptr;
    QTemporaryDir *m_programData = nullptr;
};

void TestZvxupd::initTestCase()
{
    if (UpdateServer::tlsDir().isEmpty())
        QSKIP("needs the test CA (tests/zvxupd/with-test-ca.sh)");
    QVERIFY(QFile::exists(TestSupport::programPath(QStringLiteral("ZorvexUpdater"))));
}

void TestZvxupd::init()
{
    delete m_server;
    delete m_programData;
    m_programData = new QTemporaryDir;
    QVERIFY(m_programData->isValid());
    QVERIFY(QDir().mkpath(configDir()));
    m_server = new UpdateServer;
    QVERIFY(m_server->start());
}

void TestZvxupd::startUpdater(QProcess &process, Limits limits)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PROGRAMDATA"), m_programData->path());
    env.insert(QStringLiteral("ZVXUPDATE"), m_server->baseUrl() + QStringLiteral("/update?version=%1&id=%2"));
    // Short pauses (5 to 14 ms) and time limits, the same code paths.
    env.insert(QStringLiteral("ZVXUPDATERETRYPAUSE"), QStringLiteral("5"));
    env.insert(QStringLiteral("ZVXUPDATETIMEOUT"), QString::number(limits.transferTimeoutMs));
    env.insert(QStringLiteral("ZVXUPDATECHECKDEADLINE"), QString::number(limits.checkDeadlineMs));
    env.insert(QStringLiteral("ZVXUPDATEDOWNLOADDEADLINE"), QString::number(limits.downloadDeadlineMs));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(TestSupport::programPath(QStringLiteral("ZorvexUpdater")), {});
}

QString TestZvxupd::updaterLog() const
{
    QString text;
    const QStringList logs = QDir(configDir()).entryList({QStringLiteral("log_ZorvexUpdater_*.txt")}, QDir::Files);
    for (const QString &log : logs)
        text += TestSupport::readTextFile(configDir() + QLatin1Char('/') + log);
    return text;
}

TestZvxupd::Run TestZvxupd::runUpdater(Limits limits)
{
    TestProcess process;
    QSignalSpy finished(&process, &QProcess::finished);
    startUpdater(process, limits);
    Run run;
    if (!process.waitForStarted(TestProcess::WaitMs))
        return run;
    // The server lives on this thread's event loop: a running loop serves
    // each step of a request at once, where polling sleeps between turns.
    if (finished.isEmpty() && !finished.wait(TestProcess::WaitMs)) {
        process.kill();
        process.waitForFinished(5000);
        run.log = updaterLog();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.log = updaterLog();
    return run;
}

QStringList TestZvxupd::recordedRun() const
{
    QString text = TestSupport::readTextFile(recordPath());
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

void TestZvxupd::installerStarted_data()
{
    QTest::addColumn<QString>("installIni");
    QTest::addColumn<bool>("othersMayWrite");
    QTest::addColumn<QString>("urlPath");
    QTest::addColumn<QString>("savedName");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("umask"); // the updater's; -1 keeps the test's own

    const QStringList switches{QStringLiteral("/verysilent"), QStringLiteral("/suppressmsgboxes"),
                               QStringLiteral("/norestart")};
    // A blank in the directory stays inside its one argument: no shell.
    QTest::newRow("install directory known")
        << "/opt/Kalvo Zorvex, current" << false << "/files/Zorvex-Setup_2025.04.sh" << "Zorvex-Setup_2025.04.sh"
        << switches + QStringList{QStringLiteral("/dir=/opt/Kalvo Zorvex, current")} << -1;
    QTest::newRow("no install file") << QString() << false << "/files/setup.sh" << "setup.sh" << switches << -1;
    QTest::newRow("install file writable by others")
        << "/tmp/elsewhere" << true << "/files/setup.sh" << "setup.sh" << switches << -1;
    QTest::newRow("hostile file name")
        << QString() << false << "/files/..%2F..%2Fx" << QString::fromLatin1(UpdatePolicy::FallbackFileName) << switches
        << -1;
    // The folder of the download is the updater's own whatever the umask.
    QTest::newRow("umask 002") << QString() << false << "/files/setup.sh" << "setup.sh" << switches << 002;
    QTest::newRow("umask 077") << QString() << false << "/files/setup.sh" << "setup.sh" << switches << 077;
}

void TestZvxupd::installerStarted()
{
    QFETCH(QString, installIni);
    QFETCH(bool, othersMayWrite);
    QFETCH(QString, urlPath);
    QFETCH(QString, savedName);
    QFETCH(QStringList, arguments);
    QFETCH(int, umask);

    if (!installIni.isEmpty()) {
        const QString iniPath = configDir() + QStringLiteral("/install.ini");
        {
            QSettings ini(iniPath, QSettings::IniFormat);
            ini.setValue(QStringLiteral("InstallPath"), installIni);
        }
        if (othersMayWrite)
            QVERIFY(QFile::setPermissions(iniPath, QFile::permissions(iniPath) | QFileDevice::WriteOther));
    }
    const QByteArray installer = recordingInstaller(recordPath());
    const QString url = m_server->baseUrl() + urlPath;
    m_server->setResponse(QStringLiteral("/update"),
                          UpdateServer::json(QStringLiteral(R"({"update":true,"data":"%1","checksum":"%2"})")
                                                 .arg(url, sha256(installer))
                                                 .toUtf8()));
    m_server->setResponse(QStringLiteral("*"), UpdateServer::answer(200, installer));

    Run run;
    {
        // The updater inherits it.
        const mode_t previous = umask < 0 ? 0 : ::umask(mode_t(umask));
        const auto restore = qScopeGuard([&] {
            if (umask >= 0)
                ::umask(previous);
        });
        run = runUpdater();
    }
    if (run.exitCode != int(Zvxupd::Success))
        qWarning().noquote() << "Updater log:\n" + run.log;
    QCOMPARE(run.exitCode, int(Zvxupd::Success));
    const QString machineId = SystemHelper::machineId();
    QCOMPARE(m_server->requests().value(0),
             QStringLiteral("/update?version=2025.04.0.883&id=%1").arg(machineId));
    QCOMPARE(m_server->requests().size(), 2);

    // The installer runs detached and may finish after the updater ended.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordPath()), 10000);
    const QString saved = configDir() + QStringLiteral("/updates/") + savedName;
    QCOMPARE(recordedRun(), QStringList{saved} + arguments);
    QCOMPARE(posixMode(saved), 0700);
    QCOMPARE(posixMode(configDir() + QStringLiteral("/updates")), 0700);
    QVERIFY(!QFile::exists(m_programData->path() + QStringLiteral("/x")));
    QVERIFY(!QFile::exists(configDir() + QStringLiteral("/x")));
    QVERIFY2(run.log.contains(QStringLiteral("Download completed successfully, starting the setup: %1 with parameters: %2 ")
                                  .arg(saved, arguments.join(QLatin1Char(' ')))),
             qPrintable(run.log));
}

namespace {
void exitCodeColumns()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("checks");    // requests the server saw
    QTest::addColumn<int>("downloads"); // requests the server saw
    QTest::addColumn<int>("retries");
    QTest::addColumn<bool>("started");
}
} // namespace

void TestZvxupd::exitCodes_data()
{
    exitCodeColumns();
    QTest::newRow("no update") << "no-update" << int(Zvxupd::Success) << 1 << 0 << 0 << false;
    QTest::newRow("update without checksum") << "no-checksum" << int(Zvxupd::Success) << 1 << 0 << 0 << false;
    QTest::newRow("installer started") << "ok" << int(Zvxupd::Success) << 1 << 1 << 0 << true;
    // Trimmed before it is compared, so a stray blank does not block updates.
    QTest::newRow("checksum with blanks") << "blank-checksum" << int(Zvxupd::Success) << 1 << 1 << 0 << true;
    QTest::newRow("check fails") << "check-500" << int(Zvxupd::CheckFailed) << 4 << 0 << 3 << false;
    QTest::newRow("check answer too large") << "check-huge" << int(Zvxupd::CheckFailed) << 4 << 0 << 3 << false;
    QTest::newRow("check server untrusted") << "untrusted" << int(Zvxupd::CheckFailed) << 0 << 0 << 3 << false;
    QTest::newRow("download fails") << "download-404" << int(Zvxupd::DownloadFailed) << 1 << 4 << 3 << false;
    QTest::newRow("checksum mismatch") << "mismatch" << int(Zvxupd::ChecksumMismatch) << 1 << 4 << 3 << false;
    QTest::newRow("directory unwritable") << "unwritable" << int(Zvxupd::WriteFailed) << 1 << 4 << 3 << false;
    QTest::newRow("installer cannot start") << "no-interpreter" << int(Zvxupd::StartFailed) << 1 << 1 << 0 << false;
    QTest::newRow("non-https download address") << "ftp" << int(Zvxupd::OfferRefused) << 1 << 0 << 0 << false;
    QTest::newRow("download on another host") << "other-host" << int(Zvxupd::OfferRefused) << 1 << 0 << 0 << false;
    QTest::newRow("checksum not SHA-256") << "short-checksum" << int(Zvxupd::OfferRefused) << 1 << 0 << 0 << false;
    QTest::newRow("another updater running") << "locked" << int(Zvxupd::AlreadyRunning) << 0 << 0 << 0 << false;
}

// Servers that stall: each request waits out its limit, so these rows are
// the slowest (a part of their own). Checked as every other exit code.
void TestZvxupd::stalledRequestsFail_data()
{
    exitCodeColumns();
    QTest::newRow("check server hangs") << "check-hang" << int(Zvxupd::CheckFailed) << 4 << 0 << 3 << false;
    // A byte now and then never lets the transfer time-out strike; the
    // deadline of the whole request does.
    QTest::newRow("check server trickles") << "check-trickle" << int(Zvxupd::CheckFailed) << 4 << 0 << 3 << false;
    QTest::newRow("download server hangs") << "download-hang" << int(Zvxupd::DownloadFailed) << 1 << 4 << 3 << false;
    QTest::newRow("download server trickles")
        << "download-trickle" << int(Zvxupd::DownloadFailed) << 1 << 4 << 3 << false;
}

void TestZvxupd::stalledRequestsFail()
{
    exitCodes();
}

void TestZvxupd::exitCodes()
{
    QFETCH(QString, kind);
    QFETCH(int, exitCode);
    QFETCH(int, checks);
    QFETCH(int, downloads);
    QFETCH(int, retries);
    QFETCH(bool, started);

    QByteArray installer = recordingInstaller(recordPath());
    if (kind == QLatin1String("no-interpreter"))
        installer = recordingInstaller(recordPath(), "/nonexistent/interpreter");
    QString checksum = sha256(installer);
    QString url = m_server->baseUrl() + QStringLiteral("/files/setup.sh");
    if (kind == QLatin1String("mismatch"))
        checksum = sha256(installer + "tampered");
    if (kind == QLatin1String("blank-checksum"))
        checksum = QStringLiteral(" %1 ").arg(checksum.toUpper());
    if (kind == QLatin1String("short-checksum"))
        checksum.chop(1);
    if (kind == QLatin1String("no-checksum"))
        checksum.clear();
    if (kind == QLatin1String("ftp"))
        url = QStringLiteral("ftp://127.0.0.1:%1/files/setup.sh").arg(m_server->serverPort());
    if (kind == QLatin1String("other-host"))
        url = QStringLiteral("https://localhost:%1/files/setup.sh").arg(m_server->serverPort());

    UpdateServer::Response check = UpdateServer::json(
        QStringLiteral(R"({"update":%1,"data":"%2","checksum":"%3"})")
            .arg(kind == QLatin1String("no-update") ? QStringLiteral("false") : QStringLiteral("true"), url, checksum)
            .toUtf8());
    if (kind == QLatin1String("check-500"))
        check.status = 500;
    if (kind == QLatin1String("check-hang"))
        check.stall = UpdateServer::Response::BeforeAnswer;
    if (kind == QLatin1String("check-trickle")) {
        check.body = QByteArray(4 << 10, ' ') + check.body; // within the size cap
        check.stall = UpdateServer::Response::Trickle;
    }
    if (kind == QLatin1String("check-huge"))
        // Still valid JSON; four times the cap, not more: each of the four
        // requests makes the server encrypt all of it.
        check.body = QByteArray(4 * UpdateChecker::MaxAnswerBytes, ' ') + check.body;
    m_server->setResponse(QStringLiteral("/update"), check);
    UpdateServer::Response download = UpdateServer::answer(200, installer);
    if (kind == QLatin1String("download-404"))
        download.status = 404;
    if (kind == QLatin1String("download-hang"))
        download.stall = UpdateServer::Response::MidBody;
    if (kind == QLatin1String("download-trickle"))
        download.stall = UpdateServer::Response::Trickle;
    m_server->setResponse(QStringLiteral("/files/setup.sh"), download);

    if (kind == QLatin1String("untrusted")) {
        delete m_server;
        m_server = new UpdateServer(UpdateServer::Certificate::Untrusted);
        QVERIFY(m_server->start());
    }
    if (kind == QLatin1String("unwritable")) {
        QFile blocker(configDir() + QStringLiteral("/updates"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    QLockFile otherUpdater(lockPath());
    if (kind == QLatin1String("locked"))
        QVERIFY(otherUpdater.tryLock(0));

    // Only the request that stalls gets short limits (the transfer time-out
    // holds for the check too, so it must outlast a good check's handshake
    // on a loaded machine).
    const int stallLimitMs = 1000;
    Limits limits;
    if (kind.endsWith(QLatin1String("-hang")))
        limits.transferTimeoutMs = stallLimitMs;
    else if (kind == QLatin1String("check-trickle"))
        limits.checkDeadlineMs = stallLimitMs;
    else if (kind == QLatin1String("download-trickle"))
        limits.downloadDeadlineMs = stallLimitMs;
    const Run run = runUpdater(limits);
    if (run.exitCode != exitCode)
        qWarning().noquote() << "Updater log:\n" + run.log;
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(m_server->requestCount(QStringLiteral("/update")), checks);
    QCOMPARE(m_server->requestCount(QStringLiteral("/files/setup.sh")), downloads);

    // Every retry waited a fresh pause drawn from [base, 3 * base).
    static const QRegularExpression pauseLine(QStringLiteral("Next (check|download) in (\\d+) ms"));
    int pauses = 0;
    for (auto match = pauseLine.globalMatch(run.log); match.hasNext(); ++pauses) {
        const int pause = match.next().captured(2).toInt();
        QVERIFY2(pause >= 5 && pause < 15, qPrintable(QString::number(pause)));
    }
    QCOMPARE(pauses, retries);
    if (retries > 0)
        QVERIFY(run.log.contains(QStringLiteral("Max number of retries reached. No update will be done.")));
    if (kind.endsWith(QLatin1String("-trickle")))
        QVERIFY2(run.log.contains(QStringLiteral("no complete answer within %1 ms").arg(stallLimitMs)),
                 qPrintable(run.log));
    if (kind == QLatin1String("check-huge"))
        QVERIFY2(run.log.contains(QStringLiteral("answer larger than")), qPrintable(run.log));

    // However it ended, it let go of its lock (the other updater keeps its own).
    QCOMPARE(QFile::exists(lockPath()), kind == QLatin1String("locked"));

    if (started) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordPath()), 10000);
    } else {
        QVERIFY(!run.log.contains(QStringLiteral("The setup runs as process")));
        QVERIFY(!QFile::exists(recordPath()));
        const QDir updates(configDir() + QStringLiteral("/updates"));
        if (updates.exists() && kind != QLatin1String("no-interpreter"))
            QCOMPARE(updates.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
}

void TestZvxupd::lockOfAKilledUpdaterIsTakenOver_data()
{
    QTest::addColumn<bool>("hostRenamed");
    QTest::newRow("killed") << false;
    // What the file says about its holder (a lock file of the kind an
    // earlier updater wrote, naming the host as it was then) plays no part:
    // only a live holder keeps the lock.
    QTest::newRow("killed, host renamed since") << true;
}

// An updater killed while it waits for the server leaves its lock file; the
// next one sees that its holder is gone, takes it over and does its work.
void TestZvxupd::lockOfAKilledUpdaterIsTakenOver()
{
    QFETCH(bool, hostRenamed);
    UpdateServer::Response hang = UpdateServer::json(R"({"update":false})");
    hang.stall = UpdateServer::Response::BeforeAnswer;
    m_server->setResponses(QStringLiteral("/update"), {hang, UpdateServer::json(R"({"update":false})")});

    TestProcess first;
    startUpdater(first, {60000, 60000, 60000});
    QVERIFY(first.waitForStarted(TestProcess::WaitMs));
    QVERIFY(QTest::qWaitFor([&] { return m_server->requestCount(QStringLiteral("/update")) >= 1; },
                            TestProcess::WaitMs));
    QCOMPARE(m_server->requestCount(QStringLiteral("/update")), 1);
    QVERIFY(QFile::exists(lockPath()));
    // While it lives, it keeps the lock.
    QCOMPARE(runUpdater().exitCode, int(Zvxupd::AlreadyRunning));
    QVERIFY(QFile::exists(lockPath()));
    first.kill();
    QVERIFY(first.waitForEnd(TestProcess::WaitMs));
    QVERIFY(QFile::exists(lockPath()));
    if (hostRenamed) {
        QFile lockFile(lockPath());
        QVERIFY(lockFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lockFile.write(QByteArray::number(first.processId()) + "\nZorvexUpdater\nformer-host-name\n");
    }

    const Run run = runUpdater();
    if (run.exitCode != int(Zvxupd::Success))
        qWarning().noquote() << "Updater log:\n" + run.log;
    QCOMPARE(run.exitCode, int(Zvxupd::Success));
    QCOMPARE(m_server->requestCount(QStringLiteral("/update")), 2);
    QVERIFY(run.log.contains(QStringLiteral("No update to install, the software is up to date.")));
    QVERIFY(!QFile::exists(lockPath()));
}

QTEST_GUILESS_MAIN(TestZvxupd)
#include "tst_zvxupd.moc"
