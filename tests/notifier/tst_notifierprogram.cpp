/*
 * Runs the notifier as a separate process and judges it from outside, by its exit code, log,
 * standard error and socket file. Tests talk to a running instance by sending ZVXNotice bytes to
 * its socket with writeTo(), usually a shutdown request that also ends the test. Two instances
 * meet only if they arrive at the same socket path, so tests that need this hand the first one's
 * runtime directory to the second. Before a test writes to a notifier or starts a rival, it waits
 * until the first one is running.
 */
#include "notifierprocess.h"
#include "zvxnotice.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

// Connects, writes and leaves, with up to two seconds for each wait. True means the bytes were
// handed over, not that the notifier has acted on them, so callers wait for a log line or an exit
// afterwards.
bool writeTo(const QString &address, const QByteArray &bytes)
{
    QLocalSocket socket;
    socket.connectToServer(address);
    if (!socket.waitForConnected(2000))
        return false;
    socket.write(bytes);
    const bool written = socket.waitForBytesWritten(2000);
    socket.disconnectFromServer();
    return written;
}

// No access for group or others, and a socket.
bool isOwnerOnlySocket(const QString &path)
{
    struct stat info;
    // lstat() does not follow a symbolic link, so a link placed at the path fails the socket test
    // below.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // 077 masks the group and other bits: mode 0700 leaves 0 and passes, 0755 leaves 055 and
    // fails.
    return S_ISSOCK(info.st_mode) && (info.st_mode & 077) == 0 && info.st_uid == ::getuid();
}

} // namespace

// The notifier program: the newest instance wins, its own socket is per
// user, and its command line.
class TestNotifierProgram : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void newestNotifierWins();
    void olderNotifierThatNeverQuits();
    void noticesOnTheNotifierSocket();
    void socketIsPerUser_data();
    void socketIsPerUser();
    void anotherUsersNotifierIsLeftAlone();
    void unknownOptionEndsAfterTheOlderOneQuit();
    void noConfigurationFolderEndsWithFailure();
};

void TestNotifierProgram::newestNotifierWins()
{
    NotifierProcess older;
    QVERIFY(older.start());
    QVERIFY(older.waitUntilRunning());
    // Sharing the runtime directory makes both instances use the same socket path.
    NotifierProcess newer(older.runtimeDir());
    // "-s" only skips the automatic sign-in.
    QVERIFY(newer.start({QStringLiteral("-s")}));
    // Nothing but the newer instance's start has asked the older one to quit.
    QVERIFY(older.waitForExit());
    QCOMPARE(older.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(older.process().exitCode(), 0);
    QVERIFY(older.logText().contains(QLatin1String("Shutting down notifer due to shutdown request.")));
    QVERIFY(newer.waitUntilRunning());
    QVERIFY(newer.isRunning());
    // The newer one serves the socket now: it is the one a third one stops.
    QTRY_VERIFY(isOwnerOnlySocket(older.runtimeDir() + QStringLiteral("/ZorvexNotifier")));
    QVERIFY(writeTo(older.runtimeDir() + QStringLiteral("/ZorvexNotifier"),
                    ZVXNotice(ZVXNotice::REQUEST_SHUTDOWN).toByteArray()));
    QVERIFY(newer.waitForExit());
    QCOMPARE(newer.process().exitCode(), 0);
}

void TestNotifierProgram::olderNotifierThatNeverQuits()
{
    NotifierProcess notifier;
    // Something that answers on the notifier's socket and never quits.
    QLocalServer stubborn;
    // The path is taken before the notifier starts, so it finds what looks like a running
    // instance.
    QVERIFY(stubborn.listen(notifier.runtimeDir() + QStringLiteral("/ZorvexNotifier")));
    QList<QByteArray> received;
    QList<QLocalSocket *> clients;
    // Declared after the lists that the lambdas capture by reference, so it is destroyed first and
    // cuts the connections while those lists still exist.
    QObject context;
    connect(&stubborn, &QLocalServer::newConnection, &context, [&] {
        while (QLocalSocket *client = stubborn.nextPendingConnection()) {
            clients << client;
            connect(client, &QLocalSocket::readyRead, &context, [&received, client] {
                // Only whole lines are taken; a partial one stays buffered until more data
                // arrives.
                while (client->canReadLine())
                    received << client->readLine();
            });
        }
    });
    QVERIFY(notifier.start());
    QVERIFY(notifier.waitForExit(TestProcess::WaitMs));
    // Only the low eight bits of an exit status reach the parent, so -1 is seen as 255.
    QCOMPARE(notifier.process().exitCode(), 255); // -1
    // The notifier asks four times, with the same request, before it gives up.
    QCOMPARE(received, QList<QByteArray>(4, ZVXNotice(ZVXNotice::REQUEST_SHUTDOWN).toByteArray()));
    QVERIFY(notifier.process().readAllStandardError().contains(
        "Tried to shutdown running instance of notifier - but failed"));
    // No application object was made: no log file either.
    QVERIFY(notifier.logText().isEmpty());
}

void TestNotifierProgram::noticesOnTheNotifierSocket()
{
    NotifierProcess notifier;
    QVERIFY(notifier.start());
    QVERIFY(notifier.waitUntilRunning());
    const QString address = notifier.runtimeDir() + QStringLiteral("/ZorvexNotifier");
    // A valid notice, but not one this socket acts on: it is logged and the program carries on.
    QVERIFY(writeTo(address, ZVXNotice(ZVXNotice::REQUEST_STATE).toByteArray()));
    QVERIFY(notifier.waitForLog(QStringLiteral(
        "Received unhandled notice via localsocket. This might be a transmission error. Data: REQUEST_STATE:{}")));
    QTest::qWait(200);
    QVERIFY(notifier.isRunning());
    // Two lines in one write: both handled, in order.
    QVERIFY(writeTo(address, "garbage\n" + ZVXNotice(ZVXNotice::REQUEST_SHUTDOWN).toByteArray()));
    QVERIFY(notifier.waitForExit());
    QCOMPARE(notifier.process().exitCode(), 0);
    const QString log = notifier.logText();
    const qsizetype invalid = log.indexOf(QLatin1String("This might be a transmission error. Data: INVALID:{}"));
    QVERIFY(invalid > 0);
    // indexOf() gives -1 for missing text, so this check fails both when the shutdown line is
    // absent and when it comes before the invalid one.
    QVERIFY(log.indexOf(QLatin1String("Shutting down notifer due to shutdown request.")) > invalid);
}

void TestNotifierProgram::socketIsPerUser_data()
{
    QTest::addColumn<QString>("runtimeDir"); // "own", "none" or "missing"
    QTest::addColumn<QString>("expected");   // "runtime" or "tmp"
    QTest::newRow("runtime directory") << "own" << "runtime";
    QTest::newRow("no runtime directory") << "none" << "tmp";
    QTest::newRow("runtime directory missing") << "missing" << "tmp";
    // A relative path is treated like a missing directory, and the socket goes to the temporary
    // directory.
    QTest::newRow("relative runtime directory") << "relative" << "tmp";
}

void TestNotifierProgram::socketIsPerUser()
{
    QFETCH(QString, runtimeDir);
    QFETCH(QString, expected);
    NotifierProcess notifier;
    // The "own" row matches no branch and keeps the environment as NotifierProcess prepared it.
    if (runtimeDir == QLatin1String("none"))
        notifier.unsetEnvironment(QStringLiteral("XDG_RUNTIME_DIR"));
    else if (runtimeDir == QLatin1String("missing"))
        notifier.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), notifier.runtimeDir() + QStringLiteral("/gone"));
    else if (runtimeDir == QLatin1String("relative"))
        notifier.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("run"));
    QVERIFY(notifier.start());
    QVERIFY(notifier.waitUntilRunning());
    // In the temporary directory the name carries the user id, for example ZorvexNotifier-1000 for
    // user 1000, so that users sharing the directory do not collide.
    const QString path = expected == QLatin1String("runtime")
        ? notifier.runtimeDir() + QStringLiteral("/ZorvexNotifier")
        : notifier.tmpDir() + QStringLiteral("/ZorvexNotifier-%1").arg(::getuid());
    QTRY_VERIFY2(isOwnerOnlySocket(path), qPrintable(path));
    // Nothing under the shared name.
    QVERIFY(!QFileInfo::exists(notifier.tmpDir() + QStringLiteral("/ZorvexNotifier")));
    // The shutdown also proves that the notifier itself is listening at this path.
    QVERIFY(writeTo(path, ZVXNotice(ZVXNotice::REQUEST_SHUTDOWN).toByteArray()));
    QVERIFY(notifier.waitForExit());
}

void TestNotifierProgram::anotherUsersNotifierIsLeftAlone()
{
    if (::getuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv to run a notifier as a second user");
    // A temporary directory both users reach, as /tmp is.
    char pattern[] = "/tmp/zvxnotifier-users.XXXXXX";
    // mkdtemp() fills in the pattern in place and makes the directory accessible to its owner
    // alone, hence the chmod() that opens it to the second user.
    QVERIFY(::mkdtemp(pattern));
    const QString shared = QString::fromLocal8Bit(pattern);
    // Declared before both processes, so the directory is removed only after their objects are
    // gone, also when a check fails early.
    const auto removeShared = qScopeGuard([&] { QDir(shared).removeRecursively(); });
    ::chmod(pattern, 01777);

    NotifierProcess mine(QString(), shared);
    // Without a runtime directory both instances fall back to the shared temporary one, where only
    // the user id in the name keeps them apart.
    mine.unsetEnvironment(QStringLiteral("XDG_RUNTIME_DIR"));
    QVERIFY(mine.start());
    QVERIFY(mine.waitUntilRunning());

    const QString othersData = shared + QStringLiteral("/programdata-nobody");
    // The second user cannot write to root's folders, so it gets a data folder of its own, open to
    // everyone.
    QDir().mkpath(othersData);
    ::chmod(QFile::encodeName(othersData).constData(), 0777);
    NotifierProcess others(QString(), shared);
    others.unsetEnvironment(QStringLiteral("XDG_RUNTIME_DIR"));
    others.setEnvironment(QStringLiteral("PROGRAMDATA"), othersData);
    // setpriv switches to user and group 65534 and then runs the notifier in its place.
    QVERIFY(others.start({QStringLiteral("-s")}, QStringLiteral("setpriv"),
                         {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                          QStringLiteral("--clear-groups")}));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(shared + QStringLiteral("/ZorvexNotifier-65534")), 10000);
    // Both sockets exist by now; this leaves time for a wrongly sent shutdown request to take
    // effect.
    QTest::qWait(1500);
    QVERIFY(mine.isRunning());
    QVERIFY(others.isRunning());
    QVERIFY(!mine.logText().contains(QLatin1String("Shutting down notifer")));
    others.signal(SIGTERM);
    mine.signal(SIGTERM);
    QVERIFY(others.waitForExit());
    QVERIFY(mine.waitForExit());
}

void TestNotifierProgram::unknownOptionEndsAfterTheOlderOneQuit()
{
    NotifierProcess older;
    QVERIFY(older.start());
    QVERIFY(older.waitUntilRunning());
    NotifierProcess newer(older.runtimeDir());
    QVERIFY(newer.start({QStringLiteral("--bogus")}));
    QVERIFY(newer.waitForExit());
    QCOMPARE(newer.process().exitCode(), 1);
    QVERIFY(newer.process().readAllStandardError().contains("Unknown option 'bogus'"));
    // The older instance is gone although the newer one never got to run: the request to quit goes
    // out even when the command line is bad.
    QVERIFY(older.waitForExit());
    QCOMPARE(older.process().exitCode(), 0);
}

// Not an abort from the event loop: a failure exit that says which folder.
void TestNotifierProgram::noConfigurationFolderEndsWithFailure()
{
    NotifierProcess notifier;
    const QString file = notifier.tmpDir() + QStringLiteral("/file");
    // An ordinary file stands where the data folder should be, so no folder can be made beneath it
    // and the attempt fails with ENOTDIR.
    QFile blocker(file);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    notifier.setEnvironment(QStringLiteral("PROGRAMDATA"), file);
    QVERIFY(notifier.start());
    QVERIFY(notifier.waitForExit());
    // Kept in a variable because reading standard error empties it, and the text is needed more
    // than once.
    const QString errors = QString::fromLocal8Bit(notifier.process().readAllStandardError());
    QCOMPARE(notifier.process().exitStatus(), QProcess::NormalExit);
    QVERIFY2(notifier.process().exitCode() == 73, qPrintable(errors));
    // The message names the folder that was wanted and then the path in the way: with /x/file it
    // speaks of a folder below /x/file, followed by /x/file itself and the system's error text.
    QVERIFY2(errors.contains(QStringLiteral("The configuration folder %1/Kalvo/Zorvex cannot be made: %1: %2")
                                 .arg(file, QString::fromLocal8Bit(std::strerror(ENOTDIR)))),
             qPrintable(errors));
}

QTEST_MAIN(TestNotifierProgram)
#include "tst_notifierprogram.moc"
