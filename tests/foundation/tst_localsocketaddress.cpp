/*
 * Runs LocalServer, SingleApplication and the Platform socket functions against real folders with
 * chosen modes, owners and links, and checks both the outcome and the reason given for a refusal.
 * init() points ZVXSOCKETDIR at a path inside a fresh temporary directory, and each test then puts
 * there what its row needs. The tests change the environment and the umask of the whole process,
 * so cleanup() and scope guards have to undo that between rows. Where a second user is needed, the
 * test peer is started through setpriv and followed by the lines it prints; those tests are
 * skipped without root or setpriv.
 */
#include "childprocess.h"
#include "localserver.h"
#include "localsocketclient.h"
#include "platform/locallistener.h"
#include "platform/localsocketaddress.h"
#include "platform/socketfolder.h"
#include "singleapplication.h"
#include "testsupport.h"

#include <QAbstractSocket>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

// Where the shared local servers listen: a folder no other user can write,
// checked before a socket is made in it.
class TestLocalSocketAddress : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void serverChecksItsFolder_data();
    void serverChecksItsFolder();
    void nameThatCannotBeTakenIsTriedAgain();
    void foldersAboveAreChecked_data();
    void foldersAboveAreChecked();
    void userWithoutTheSystemFolderUsesOneOfItsOwn_data();
    void userWithoutTheSystemFolderUsesOneOfItsOwn();
    void swappedFolderNeverGetsTheSocket_data();
    void swappedFolderNeverGetsTheSocket();

private:
    // Only a path: init() does not create it, so the "missing" row can see the server make it.
    QString folder() const { return m_dir->filePath(QStringLiteral("sockets")); }

    // Made anew for each data row, as QTest runs init() and cleanup() around every row.
    std::unique_ptr<QTemporaryDir> m_dir;
    // This and m_tmpDir hold the environment values found by init(), for cleanup() to write back.
    QByteArray m_socketDir;
    QByteArray m_tmpDir;
};

namespace {

// A user other than root and the other user: the one whose folder the other
// user tries to swap.
constexpr uint ServerUser = 65533;

// Uses lstat, so a symbolic link is not followed. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits: st_mode 041777 gives 01777. A path that cannot be
// read gives -1, which no mode equals.
int modeOf(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// Made with its mode whatever the umask, and given to owner.
bool makeFolder(const QString &path, int mode, uint owner = 0)
{
    // The folder starts closed at 0700 and gets its real mode last, since chmod ignores the umask
    // while mkdir does not. chown is skipped when the owner is already the effective user; giving
    // a folder to anyone else needs root.
    const QByteArray encoded = QFile::encodeName(path);
    return ::mkdir(encoded.constData(), 0700) == 0
        && (owner == ::geteuid() || ::chown(encoded.constData(), owner, owner) == 0)
        && ::chmod(encoded.constData(), mode_t(mode)) == 0;
}

// Everything in a folder, sockets and hidden names too.
QStringList entriesOf(const QString &path)
{
    // Without QDir::System the list would leave sockets out, and a check that a folder is empty
    // would pass with a socket in it.
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// A folder under /tmp that every user reaches, as a temporary directory;
// empty when none can be made.
QString makeSharedScratch(const char *tag)
{
    // mkdtemp writes the final name over the X characters in this buffer, which is why the name is
    // read back from it. It makes the folder with mode 0700, so the chmod to 0755 is what lets
    // other users pass through.
    QByteArray pattern = QByteArrayLiteral("/tmp/zvxsockets-") + tag + ".XXXXXX";
    if (!::mkdtemp(pattern.data()) || ::chmod(pattern.constData(), 0755) != 0)
        return QString();
    return QFile::decodeName(pattern);
}

// The test peer as another user run in the foreground: neither ZVXSOCKETDIR
// nor a runtime directory, tmpDir as its temporary directory.
bool startAsUser(ChildProcess &peer, uint uid, const QString &tmpDir, const QString &programData,
                 const QStringList &args)
{
    // Starts from the test's own environment, where init() has set ZVXSOCKETDIR; left in, it would
    // lead the peer to that folder instead of one under tmpDir.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("ZVXSOCKETDIR"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("TMPDIR"), tmpDir);
    env.insert(QStringLiteral("PROGRAMDATA"), programData);
    peer.process().setProcessEnvironment(env);
    const QString id = QString::number(uid);
    // setpriv changes the ids and then executes the peer in its own place, so the child's pid is
    // the peer's and a signal reaches it directly. Clearing the groups keeps the supplementary
    // groups of the test's user from granting the peer any access.
    return peer.start(QStringList{QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                                  QStringLiteral("--clear-groups"),
                                  TestSupport::programPath(QStringLiteral("zvx_testpeer"))}
                      + args);
}

// Only root may switch to arbitrary ids. Callers have to do the QSKIP themselves, because it
// returns only from the function it stands in.
bool canRunAsOtherUsers()
{
    return ::getuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty();
}

} // namespace

void TestLocalSocketAddress::init()
{
    m_socketDir = qgetenv("ZVXSOCKETDIR");
    m_tmpDir = qgetenv("TMPDIR");
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("ZVXSOCKETDIR", QFile::encodeName(folder()));
}

void TestLocalSocketAddress::cleanup()
{
    qputenv("ZVXSOCKETDIR", m_socketDir);
    qputenv("TMPDIR", m_tmpDir);
    // Deletes the directory with all the row left in it, so no socket or folder carries over to
    // the next row.
    m_dir.reset();
}

void TestLocalSocketAddress::serverChecksItsFolder_data()
{
    // Either a word the test has a branch for, or an octal mode as text, which is parsed in base
    // 8: "0775" becomes 0775. In the refused rows the mode column is 0 and is not compared.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("mode"); // the folder's mode once the server listens
    QTest::addColumn<QString>("fault"); // empty: the server listens

    QTest::newRow("missing: made, open to enter whatever the umask") << "missing" << 0755 << QString();
    QTest::newRow("own, owner only") << "0700" << 0700 << QString();
    QTest::newRow("group may write") << "0775" << 0 << "other users can write it (mode 0775)";
    // The sticky bit does not help the socket folder itself, since others could still create names
    // in it. The same mode is accepted for a folder above, as foldersAboveAreChecked() expects.
    QTest::newRow("everyone may write, sticky as /tmp") << "1777" << 0 << "other users can write it (mode 1777)";
    QTest::newRow("symbolic link to a sound folder") << "symlink" << 0 << "it is a symbolic link";
    QTest::newRow("a file") << "file" << 0 << "it is not a directory";
    // The number is written out here, so it has to stay equal to TestSupport::OtherUser, which the
    // test passes to chown. That chown needs root.
    QTest::newRow("another user's") << "other" << 0 << "it belongs to user 65534";
}

void TestLocalSocketAddress::serverChecksItsFolder()
{
    QFETCH(QString, kind);
    QFETCH(int, mode);
    QFETCH(QString, fault);

    const QByteArray path = QFile::encodeName(folder());
    const QString sound = m_dir->filePath(QStringLiteral("sound"));
    if (kind == QLatin1String("symlink")) {
        // The target is an ordinary folder of the test's own user, so the link is the only thing
        // left to refuse.
        QVERIFY(QDir().mkdir(sound));
        QVERIFY(QFile::link(sound, folder()));
    } else if (kind == QLatin1String("file")) {
        QFile file(folder());
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (kind != QLatin1String("missing")) {
        QVERIFY(QDir().mkdir(folder()));
        // Set by chmod because mkdir is subject to the umask: 0775 under umask 022 would end up as
        // 0755 and the row would test nothing. The "other" row gets a sound 0755, which leaves the
        // owner as its only fault.
        QCOMPARE(::chmod(path.constData(), kind == QLatin1String("other") ? 0755 : kind.toUInt(nullptr, 8)), 0);
        if (kind == QLatin1String("other"))
            QCOMPARE(::chown(path.constData(), TestSupport::OtherUser, TestSupport::OtherUser), 0);
    }
    // Under this umask a plain mkdir with 0755 gives 0750, so finding 0755 and a 0777 socket below
    // shows that the server does not depend on it. It is set after the folders above are made, and
    // the guard restores it on early returns too.
    const mode_t umask = ::umask(027);
    const auto restoreUmask = qScopeGuard([umask] { ::umask(umask); });

    LocalServer server(QStringLiteral("ZvxChecked"));
    // Has to be registered before listen(). It is also a check: QTest fails the row if the
    // expected message never comes. The fault is escaped because its parentheses would otherwise
    // form a regular expression group.
    if (!fault.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("The socket folder .*/sockets \\(ZVXSOCKETDIR\\) "
                                                                             "cannot be used: %1 ErrorCode: \\d+$")
                                                                  .arg(QRegularExpression::escape(fault))));
    server.listen();
    if (fault.isEmpty()) {
        QVERIFY(server.isListening());
        QCOMPARE(modeOf(folder()), mode);
        // Connecting to a local socket needs write permission on it, so this mode lets every user
        // connect, while the folder's 0755 keeps them from replacing the socket.
        QCOMPARE(modeOf(folder() + QStringLiteral("/ZvxChecked")), 0777);
        // Only the name is passed, so the client side has to arrive at the same folder by itself.
        QVERIFY(isLocalServerRunning(QStringLiteral("ZvxChecked"), 2000));
        return;
    }
    QVERIFY(!server.isListening());
    QCOMPARE(server.serverError(), int(QAbstractSocket::SocketAccessError));
    // Nothing was made, neither there nor in the temporary directory.
    QVERIFY(QDir(sound).isEmpty());
    QVERIFY(!QFileInfo::exists(folder() + QStringLiteral("/ZvxChecked")));
    // QLocalServer puts a bare name into the temporary directory, so a fall back to that would
    // show up here.
    QVERIFY(!QFileInfo::exists(QDir::tempPath() + QStringLiteral("/ZvxChecked")));
    QVERIFY(!isLocalServerRunning(QStringLiteral("ZvxChecked"), 300));
}

void TestLocalSocketAddress::nameThatCannotBeTakenIsTriedAgain()
{
    QVERIFY(QDir().mkdir(folder()));
    const QString taken = folder() + QStringLiteral("/ZvxRetry");
    // A directory holds the socket's name. Unlike a socket file left by an ended process it cannot
    // be unlinked, so the name stays taken until the test removes it.
    QVERIFY(QDir().mkdir(taken));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QLocalServer::listen: link: File exists")));
    // The 5000 ms is the interval in force during construction. The first try has to happen there,
    // before setListenRetryInterval() below, or the text would not match.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^The local socket ZvxRetry cannot be taken: .*link: File "
                                                           "exists.*; trying again in 5000 ms\\.$")));
    SingleApplication application(QStringLiteral("ZvxRetry"));
    QVERIFY(!application.localServer()->isListening());
    // The 200 ms wait below spans four such intervals, and the 10000 ms limit after it would still
    // cover one of the initial 5000 ms.
    application.setListenRetryInterval(50);
    // Tried again until the name is free; then it listens.
    QTest::qWait(200);
    QVERIFY(!application.localServer()->isListening());
    QVERIFY(QDir().rmdir(taken));
    QTRY_VERIFY_WITH_TIMEOUT(application.localServer()->isListening(), 10000);
    QVERIFY(isLocalServerRunning(QStringLiteral("ZvxRetry"), 2000));
}

void TestLocalSocketAddress::foldersAboveAreChecked_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("faulty"); // the folder above that is refused, under the test's folder
    QTest::addColumn<QString>("fault"); // %1: its path; empty: the folder is used

    QTest::newRow("parent open to all without sticky bit")
        << "open" << "parent" << "other users can write %1 above it (mode 0777, no sticky bit)";
    QTest::newRow("parent writable by its group") << "group" << "parent"
                                                  << "other users can write %1 above it (mode 0775, no sticky bit)";
    // In a sticky folder users can add names but rename or remove only their own, so the socket
    // folder below cannot be swapped by another user.
    QTest::newRow("parent open to all, sticky as /tmp") << "sticky" << QString() << QString();
    QTest::newRow("ancestor open to all without sticky bit")
        << "open ancestor" << "ancestor" << "other users can write %1 above it (mode 0777, no sticky bit)";
    // A folder's owner can rename what lies in it and change its mode at will, so this one is
    // refused although its mode is a sound 0755.
    QTest::newRow("ancestor of another user") << "other ancestor" << "ancestor"
                                              << "%1 above it belongs to user 65534";
    QTest::newRow("parent through a symbolic link: its real path") << "link" << QString() << QString();
}

// The folders above a user's own socket folder (the temporary directory
// and up) are checked from "/" down and the real path is used, by the
// server and by a client looking for a user's own folder.
void TestLocalSocketAddress::foldersAboveAreChecked()
{
    QFETCH(QString, layout);
    QFETCH(QString, faulty);
    QFETCH(QString, fault);

    // The expected reasons and addresses contain real paths, so a link on the way to the temporary
    // directory must be resolved first or the comparisons would fail.
    const QString base = QFileInfo(m_dir->path()).canonicalFilePath();
    QString parent = base + QStringLiteral("/parent");
    // Where parent leads in the end. The two differ only in the "link" layout, where parent is
    // base/link and real is base/real.
    QString real = parent;
    if (layout == QLatin1String("open") || layout == QLatin1String("group") || layout == QLatin1String("sticky")) {
        const int mode = layout == QLatin1String("open") ? 0777 : layout == QLatin1String("group") ? 0775 : 01777;
        QVERIFY(makeFolder(parent, mode));
    } else if (layout == QLatin1String("link")) {
        real = base + QStringLiteral("/real");
        QVERIFY(makeFolder(real, 0755));
        parent = base + QStringLiteral("/link");
        QVERIFY(QFile::link(real, parent));
    } else {
        const QString ancestor = base + QStringLiteral("/ancestor");
        // Each ancestor layout has one fault: "open ancestor" has the mode 0777 but the default
        // owner, "other ancestor" has 0755 but another owner. The parent below is sound, so the
        // fault is found only by looking further up.
        QVERIFY(makeFolder(ancestor, layout == QLatin1String("open ancestor") ? 0777 : 0755,
                           layout == QLatin1String("open ancestor") ? 0 : TestSupport::OtherUser));
        parent = real = ancestor + QStringLiteral("/parent");
        QVERIFY(makeFolder(parent, 0755));
    }
    // With the base /tmp/x and faulty "parent", %1 becomes /tmp/x/parent.
    const QString reason = fault.isEmpty() ? QString() : fault.arg(base + QLatin1Char('/') + faulty);

    // The folder a server makes for itself there.
    const QString own = QStringLiteral("/zorvex-%1").arg(::geteuid());
    QString resolved;
    // The result is the reason for a refusal and is empty when the folder can be used. Only then
    // does resolved receive a path, the real one: the link layout asks for base/link/... and
    // expects base/real/...
    QCOMPARE(Platform::checkSocketFolder(parent + own, Platform::FoldersAbove::Checked, true, &resolved), reason);
    QCOMPARE(resolved, reason.isEmpty() ? real + own : QString());
    // Nothing was made below the unsound folder.
    QCOMPARE(QFileInfo::exists(real + own), reason.isEmpty());
    // makeFolder() below makes the same folder again in every layout, and its mkdir fails on a
    // name that exists.
    if (reason.isEmpty())
        QVERIFY(QDir().rmdir(real + own));

    // A client looking for a server that runs in a user's own folder.
    qunsetenv("ZVXSOCKETDIR");
    qputenv("TMPDIR", QFile::encodeName(parent));
    // This folder is sound and a listener really runs in it, even in the refused layouts, so only
    // the folders above can turn the client away.
    QVERIFY(makeFolder(real + own, 0755));
    Platform::LocalListener listener;
    QString why;
    QVERIFY2(Platform::listenLocal(real + own + QStringLiteral("/ZvxAbove"), true, &listener, &why), qPrintable(why));
    const auto closeListener = qScopeGuard([&] { Platform::closeLocal(&listener); });
    // When the user's own folder is refused, the client gets the address in the system folder
    // instead, although a live socket waits in the other.
    QCOMPARE(Platform::localServerAddress(QStringLiteral("ZvxAbove")),
             reason.isEmpty() ? real + own + QStringLiteral("/ZvxAbove") : QStringLiteral("/run/zorvex/ZvxAbove"));
}

void TestLocalSocketAddress::userWithoutTheSystemFolderUsesOneOfItsOwn_data()
{
    QTest::addColumn<QString>("temp"); // the temporary directory: sticky, open (0777) or a link to a sticky one
    QTest::addColumn<int>("premade"); // mode of a folder root made before, -1: none
    QTest::addColumn<QString>("fault"); // %1: the temporary directory; empty: the server listens

    QTest::newRow("made by itself") << "sticky" << -1 << QString();
    // Root makes this folder and the server runs as 65534, yet the reason expected is the mode.
    QTest::newRow("made before by another user, open to all")
        << "sticky" << 0777 << "zorvex-65534 (other users can write it (mode 0777))";
    QTest::newRow("temporary directory open to all without sticky bit")
        << "open" << -1 << "zorvex-65534 (other users can write %1 above it (mode 0777, no sticky bit))";
    QTest::newRow("temporary directory through a symbolic link: its real path") << "link" << -1 << QString();
}

void TestLocalSocketAddress::userWithoutTheSystemFolderUsesOneOfItsOwn()
{
    QFETCH(QString, temp);
    QFETCH(int, premade);
    QFETCH(QString, fault);
    if (!canRunAsOtherUsers())
        QSKIP("needs root and setpriv to run a server as a second user");
    // m_dir would not do here: QTemporaryDir makes a folder only its owner can enter, and the peer
    // runs as another user.
    const QString scratch = makeSharedScratch("users");
    QVERIFY(!scratch.isEmpty());
    // Declared before the child processes, so it runs after they are destroyed.
    const auto removeScratch = qScopeGuard([&] { QDir(scratch).removeRecursively(); });
    // A temporary directory both users reach, as /tmp is.
    const QString shared = scratch + QStringLiteral("/tmp");
    QVERIFY(makeFolder(shared, temp == QLatin1String("open") ? 0777 : 01777));
    QString tmpDir = shared;
    if (temp == QLatin1String("link")) {
        tmpDir = scratch + QStringLiteral("/link");
        QVERIFY(QFile::link(shared, tmpDir));
    }
    const QString own = shared + QStringLiteral("/zorvex-65534");
    if (premade >= 0)
        QVERIFY(makeFolder(own, premade));
    // Made by root, so it has to be open to all for the peer's user to write there.
    const QString programData = scratch + QStringLiteral("/programdata");
    QVERIFY(makeFolder(programData, 0777));

    ChildProcess peer(QStringLiteral("setpriv"));
    QVERIFY(startAsUser(peer, TestSupport::OtherUser, tmpDir, programData,
                        {QStringLiteral("local"), QStringLiteral("ZvxOwnFolder")}));
    if (!fault.isEmpty()) {
        QVERIFY(peer.waitForLine(QStringLiteral("not-listening"), TestProcess::WaitMs));
        // A peer that cannot listen ends by itself. Its error output is read only after the exit,
        // when it is complete.
        QVERIFY(peer.waitForExit(TestProcess::WaitMs));
        const QByteArray errors = peer.process().readAllStandardError();
        // arg() is applied only to texts with a %1, as QString::arg() warns when there is no place
        // marker to fill.
        QVERIFY2(errors.contains(fault.contains(QLatin1String("%1")) ? fault.arg(shared).toUtf8() : fault.toUtf8()),
                 errors.constData());
        QVERIFY(!QFileInfo::exists(own + QStringLiteral("/ZvxOwnFolder")));
        return;
    }
    QVERIFY(peer.waitForLine(QStringLiteral("listening"), TestProcess::WaitMs));
    struct stat info;
    QCOMPARE(::lstat(QFile::encodeName(own).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(uint(info.st_uid), TestSupport::OtherUser);
    QCOMPARE(int(info.st_mode & 07777), 0755);
    // The full path is needed because this process runs as root and still has ZVXSOCKETDIR from
    // init(), so the bare name would be looked up elsewhere.
    QVERIFY(isLocalServerRunning(own + QStringLiteral("/ZvxOwnFolder"), 2000));
    QVERIFY(!QFileInfo::exists(shared + QStringLiteral("/ZvxOwnFolder")));
    // A client of the same user finds it by the same rule.
    ChildProcess client(QStringLiteral("setpriv"));
    QVERIFY(startAsUser(client, TestSupport::OtherUser, tmpDir, programData,
                        {QStringLiteral("send"), QStringLiteral("ZvxOwnFolder"),
                         QString::number(int(ZVXNotice::REQUEST_STATE)), QStringLiteral("{}")}));
    QVERIFY(client.waitForExit(TestProcess::WaitMs));
    QVERIFY(peer.waitForLine(QStringLiteral("notice REQUEST_STATE:{}"), TestProcess::WaitMs));
    // kill() takes 0 and -1 as groups of processes, the test's own among them, so the pid is
    // checked before the signal.
    QVERIFY(peer.pid() > 0);
    peer.signal(SIGTERM);
    QVERIFY(peer.waitForExit(TestProcess::WaitMs));
    // Where it listened is in the log, by its real path.
    const QByteArray errors = peer.process().readAllStandardError();
    // own is built from shared and not from tmpDir, so in the link row this fails if the log names
    // the path through the link.
    QVERIFY2(errors.contains(QStringLiteral("the local socket ZvxOwnFolder lives in a folder of this user's own: %1/"
                                            "ZvxOwnFolder")
                                 .arg(own)
                                 .toUtf8()),
             errors.constData());
}

void TestLocalSocketAddress::swappedFolderNeverGetsTheSocket_data()
{
    QTest::addColumn<bool>("sticky"); // the temporary directory's sticky bit, open to all either way
    // Each start is another chance for a swap to fall between the server's check and the making of
    // its socket.
    QTest::addColumn<int>("starts");

    QTest::newRow("without sticky bit: refused, whatever the swapper does") << false << 10;
    QTest::newRow("sticky: the folder cannot be moved, the server listens where it checked") << true << 3;
}

// Another user who can write the temporary directory moves the folder of the
// server's user aside and puts a link to a folder of its own in its place,
// over and over, while the server starts.
void TestLocalSocketAddress::swappedFolderNeverGetsTheSocket()
{
    QFETCH(bool, sticky);
    QFETCH(int, starts);
    if (!canRunAsOtherUsers())
        QSKIP("needs root and setpriv to run a server and a swapper as two other users");
    const QString scratch = makeSharedScratch("swap");
    QVERIFY(!scratch.isEmpty());
    const auto removeScratch = qScopeGuard([&] { QDir(scratch).removeRecursively(); });
    const QString shared = scratch + QStringLiteral("/tmp");
    // Root owns this folder. With the sticky bit, only root or the owner of an entry can rename
    // it, so the swapper cannot move a folder that belongs to ServerUser.
    QVERIFY(makeFolder(shared, sticky ? 01777 : 0777));
    // Left from an earlier run, so the swapper has something to move at once.
    const QString own = shared + QStringLiteral("/zorvex-%1").arg(ServerUser);
    QVERIFY(makeFolder(own, 0755, ServerUser));
    // The other user's folder, open for a socket to land in.
    const QString others = scratch + QStringLiteral("/others");
    // Were this folder closed to the server's user, a socket could never be made in it and the
    // check that it stays empty would prove nothing.
    QVERIFY(makeFolder(others, 0777, TestSupport::OtherUser));
    const QString programData = scratch + QStringLiteral("/programdata");
    QVERIFY(makeFolder(programData, 0777));

    ChildProcess swapper(QStringLiteral("setpriv"));
    QVERIFY(startAsUser(swapper, TestSupport::OtherUser, shared, programData,
                        {QStringLiteral("swap"), own, others, QStringLiteral("60000")}));
    // The first server starts only once the swapper is at work.
    QVERIFY(swapper.waitForLine(QStringLiteral("swapping"), TestProcess::WaitMs));

    for (int start = 0; start < starts; ++start) {
        ChildProcess server(QStringLiteral("setpriv"));
        QVERIFY(startAsUser(server, ServerUser, shared, programData,
                            {QStringLiteral("local"), QStringLiteral("ZvxSwap")}));
        // Either line ends the wait, since which one is right depends on the row; that is judged
        // below.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return server.lines().contains(QStringLiteral("listening"))
                    || server.lines().contains(QStringLiteral("not-listening"));
            },
            TestProcess::WaitMs));
        const bool listening = server.lines().contains(QStringLiteral("listening"));
        // Checked in both rows and before anything else: whatever the server reports, nothing may
        // have landed in the swapper's folder.
        QVERIFY2(entriesOf(others).isEmpty(),
                 qPrintable(QStringLiteral("start %1 made %2 in the other user's folder")
                                .arg(start)
                                .arg(entriesOf(others).join(QLatin1Char(' ')))));
        if (!sticky) {
            // The fault lies in the shared folder, whose mode does not change, so each start gives
            // the same reason whether own is a folder, a link or absent at that moment.
            QVERIFY2(!listening, qPrintable(QStringLiteral("start %1 listens").arg(start)));
            QVERIFY(server.waitForExit(TestProcess::WaitMs));
            const QByteArray errors = server.process().readAllStandardError();
            QVERIFY2(errors.contains(QStringLiteral("other users can write %1 above it (mode 0777, no sticky bit)")
                                         .arg(shared)
                                         .toUtf8()),
                     errors.constData());
            continue;
        }
        QVERIFY(listening);
        struct stat info;
        // lstat sees the name itself, so a link put there by the swapper would fail the directory
        // check.
        QCOMPARE(::lstat(QFile::encodeName(own).constData(), &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        QCOMPARE(uint(info.st_uid), ServerUser);
        QVERIFY(isLocalServerRunning(own + QStringLiteral("/ZvxSwap"), 2000));
        server.signal(SIGTERM);
        // The next start takes the same name in the same folder, so this server has to be gone
        // first.
        QVERIFY(server.waitForExit(TestProcess::WaitMs));
        const QByteArray errors = server.process().readAllStandardError();
        QVERIFY2(errors.contains(
                     QStringLiteral("lives in a folder of this user's own: %1/ZvxSwap").arg(own).toUtf8()),
                 errors.constData());
    }

    // The swapper's totals are looked for only after it has ended, for instance "moved 0 refused
    // 812", which gives 0 and 812 as the two captures.
    swapper.signal(SIGTERM);
    QVERIFY(swapper.waitForExit(TestProcess::WaitMs));
    const QRegularExpression counts(QStringLiteral("^moved (\\d+) refused (\\d+)$"));
    QRegularExpressionMatch match;
    for (const QString &line : swapper.lines())
        if (const QRegularExpressionMatch m = counts.match(line); m.hasMatch())
            match = m;
    QVERIFY2(match.hasMatch(), qPrintable(swapper.lines().join(QLatin1Char('\n'))));
    // Shows that the swapper was a real opponent. With the sticky bit it must have tried and
    // failed each time; a count of no attempts at all would make the passes above worthless.
    if (sticky) {
        QCOMPARE(match.captured(1).toLong(), 0L);
        QVERIFY(match.captured(2).toLong() > 0);
    } else {
        // Without the sticky bit at least one move must have succeeded, or the refusals above
        // happened with no swap taking place.
        QVERIFY(match.captured(1).toLong() > 0);
    }
}

// Supplies main() with an application object, whose event loop the sockets, timers and child
// processes depend on.
QTEST_MAIN(TestLocalSocketAddress)
#include "tst_localsocketaddress.moc"
