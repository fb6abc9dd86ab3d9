#include "childprocess.h"
#include "localserver.h"
#include "localsocketclient.h"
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
    void userWithoutTheSystemFolderUsesOneOfItsOwn_data();
    void userWithoutTheSystemFolderUsesOneOfItsOwn();

private:
    QString folder() const { return m_dir->filePath(QStringLiteral("sockets")); }

    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_socketDir;
};

namespace {

int modeOf(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

} // namespace

void TestLocalSocketAddress::init()
{
    m_socketDir = qgetenv("ZVXSOCKETDIR");
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("ZVXSOCKETDIR", QFile::encodeName(folder()));
}

void TestLocalSocketAddress::cleanup()
{
    qputenv("ZVXSOCKETDIR", m_socketDir);
    m_dir.reset();
}

void TestLocalSocketAddress::serverChecksItsFolder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("mode"); // the folder's mode once the server listens
    QTest::addColumn<QString>("fault"); // empty: the server listens

    QTest::newRow("missing: made, open to enter whatever the umask") << "missing" << 0755 << QString();
    QTest::newRow("own, owner only") << "0700" << 0700 << QString();
    QTest::newRow("group may write") << "0775" << 0 << "other users can write it (mode 0775)";
    QTest::newRow("everyone may write, sticky as /tmp") << "1777" << 0 << "other users can write it (mode 1777)";
    QTest::newRow("symbolic link to a sound folder") << "symlink" << 0 << "it is a symbolic link";
    QTest::newRow("a file") << "file" << 0 << "it is not a directory";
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
        QVERIFY(QDir().mkdir(sound));
        QVERIFY(QFile::link(sound, folder()));
    } else if (kind == QLatin1String("file")) {
        QFile file(folder());
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (kind != QLatin1String("missing")) {
        QVERIFY(QDir().mkdir(folder()));
        QCOMPARE(::chmod(path.constData(), kind == QLatin1String("other") ? 0755 : kind.toUInt(nullptr, 8)), 0);
        if (kind == QLatin1String("other"))
            QCOMPARE(::chown(path.constData(), TestSupport::OtherUser, TestSupport::OtherUser), 0);
    }
    const mode_t umask = ::umask(027);
    const auto restoreUmask = qScopeGuard([umask] { ::umask(umask); });

    LocalServer server(QStringLiteral("ZvxChecked"));
    if (!fault.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("The socket folder .*/sockets \\(ZVXSOCKETDIR\\) "
                                                                             "cannot be used: %1 ErrorCode: \\d+$")
                                                                  .arg(QRegularExpression::escape(fault))));
    server.listen();
    if (fault.isEmpty()) {
        QVERIFY(server.isListening());
        QCOMPARE(modeOf(folder()), mode);
        QCOMPARE(modeOf(folder() + QStringLiteral("/ZvxChecked")), 0777);
        QVERIFY(isLocalServerRunning(QStringLiteral("ZvxChecked"), 2000));
        return;
    }
    QVERIFY(!server.isListening());
    QCOMPARE(server.serverError(), int(QAbstractSocket::SocketAccessError));
    // Nothing was made, neither there nor in the temporary directory.
    QVERIFY(QDir(sound).isEmpty());
    QVERIFY(!QFileInfo::exists(folder() + QStringLiteral("/ZvxChecked")));
    QVERIFY(!QFileInfo::exists(QDir::tempPath() + QStringLiteral("/ZvxChecked")));
    QVERIFY(!isLocalServerRunning(QStringLiteral("ZvxChecked"), 300));
}

void TestLocalSocketAddress::nameThatCannotBeTakenIsTriedAgain()
{
    QVERIFY(QDir().mkdir(folder()));
    const QString taken = folder() + QStringLiteral("/ZvxRetry");
    QVERIFY(QDir().mkdir(taken));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QLocalServer::listen: link: File exists")));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^The local socket ZvxRetry cannot be taken: .*link: File "
                                                           "exists.*; trying again in 5000 ms\\.$")));
    SingleApplication application(QStringLiteral("ZvxRetry"));
    QVERIFY(!application.localServer()->isListening());
    application.setListenRetryInterval(50);
    // Tried again until the name is free; then it listens.
    QTest::qWait(200);
    QVERIFY(!application.localServer()->isListening());
    QVERIFY(QDir().rmdir(taken));
    QTRY_VERIFY_WITH_TIMEOUT(application.localServer()->isListening(), 10000);
    QVERIFY(isLocalServerRunning(QStringLiteral("ZvxRetry"), 2000));
}

void TestLocalSocketAddress::userWithoutTheSystemFolderUsesOneOfItsOwn_data()
{
    QTest::addColumn<int>("premade"); // mode of a folder root made before, -1: none
    QTest::addColumn<bool>("listens");

    QTest::newRow("made by itself") << -1 << true;
    QTest::newRow("made before by another user, open to all") << 0777 << false;
}

void TestLocalSocketAddress::userWithoutTheSystemFolderUsesOneOfItsOwn()
{
    QFETCH(int, premade);
    QFETCH(bool, listens);
    if (::getuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv to run a server as a second user");
    // A temporary directory both users reach, as /tmp is.
    char pattern[] = "/tmp/zvxsockets-users.XXXXXX";
    QVERIFY(::mkdtemp(pattern));
    const QString shared = QString::fromLocal8Bit(pattern);
    const auto removeShared = qScopeGuard([&] { QDir(shared).removeRecursively(); });
    QCOMPARE(::chmod(pattern, 01777), 0);
    const QString own = shared + QStringLiteral("/zorvex-65534");
    if (premade >= 0) {
        QVERIFY(QDir().mkdir(own));
        QCOMPARE(::chmod(QFile::encodeName(own).constData(), mode_t(premade)), 0);
    }
    const QString programData = shared + QStringLiteral("/programdata");
    QVERIFY(QDir().mkdir(programData));
    QCOMPARE(::chmod(QFile::encodeName(programData).constData(), 0777), 0);

    ChildProcess peer(QStringLiteral("setpriv"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("ZVXSOCKETDIR"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("TMPDIR"), shared);
    env.insert(QStringLiteral("PROGRAMDATA"), programData);
    peer.process().setProcessEnvironment(env);
    QVERIFY(peer.start({QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                        QStringLiteral("--clear-groups"), TestSupport::programPath(QStringLiteral("zvx_testpeer")),
                        QStringLiteral("local"), QStringLiteral("ZvxOwnFolder")}));
    if (!listens) {
        QVERIFY(peer.waitForLine(QStringLiteral("not-listening"), 20000));
        QVERIFY(peer.waitForExit(20000));
        const QByteArray errors = peer.process().readAllStandardError();
        QVERIFY2(errors.contains(QStringLiteral("zorvex-65534 (other users can write it (mode 0777))").toUtf8()),
                 errors.constData());
        QVERIFY(!QFileInfo::exists(own + QStringLiteral("/ZvxOwnFolder")));
        return;
    }
    QVERIFY(peer.waitForLine(QStringLiteral("listening"), 20000));
    struct stat info;
    QCOMPARE(::lstat(QFile::encodeName(own).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(uint(info.st_uid), TestSupport::OtherUser);
    QCOMPARE(int(info.st_mode & 07777), 0755);
    QVERIFY(isLocalServerRunning(own + QStringLiteral("/ZvxOwnFolder"), 2000));
    QVERIFY(!QFileInfo::exists(shared + QStringLiteral("/ZvxOwnFolder")));
    QVERIFY(peer.pid() > 0);
    peer.signal(SIGTERM);
    QVERIFY(peer.waitForExit(20000));
    // Where it listened is in the log.
    const QByteArray errors = peer.process().readAllStandardError();
    QVERIFY2(errors.contains(QStringLiteral("the local socket ZvxOwnFolder lives in a folder of this user's own: %1/"
                                            "ZvxOwnFolder")
                                 .arg(own)
                                 .toUtf8()),
             errors.constData());
}

QTEST_MAIN(TestLocalSocketAddress)
#include "tst_localsocketaddress.moc"
