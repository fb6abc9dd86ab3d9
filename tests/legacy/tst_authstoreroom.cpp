// The store "auth" that cannot open, its lock file gone on a small file
// system of its own that is full, or in the way of a directory: what the
// store is asked meanwhile (the waiting transaction outcomes, the sign-in) is
// read and written once the cause is gone, without a restart.
#include "cloudmanager.h"
#include "cloudsimulator.h"
#include "logburstclock.h"
#include "logger.h"
#include "storageprovider.h"
#include "storecauses.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"
#include "transactionoutcomestore.h"
#include "unqlitestorage.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include <cerrno>
#include <unistd.h>
#include <optional>

namespace {
const QString kAppId = QStringLiteral("ZorvexConnector:2025.04.0.883");
const QString kRedirect = QStringLiteral("http://127.0.0.1:50321");
const QString kVerifier = QStringLiteral("verifier-0123456789-0123456789-0123456789-xyz");
const QString kRefreshTokenKey = QStringLiteral("refresh_token");
const QString kConnectedOrgKey = QStringLiteral("connected_org");

QStringList g_messages;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QByteArray category(context.category);
    if (category == "zvx.cloudManager" || category == "zvx.LegacyCloudManager" || category == "zvx.storage.kv")
        g_messages << text;
    if (type != QtDebugMsg && g_previous)
        g_previous(type, context, text);
}

QStringList transactionIds(const QList<TransactionOutcome> &outcomes)
{
    QStringList ids;
    for (const TransactionOutcome &outcome : outcomes)
        ids << outcome.transactionId;
    return ids;
}

TransactionOutcome outcome(const QString &transactionId)
{
    TransactionOutcome made;
    made.cloudId = QStringLiteral("thing-1");
    made.transactionId = transactionId;
    made.state = QStringLiteral("SEND_TO_DEVICE_OK");
    made.tsmod = QStringLiteral("1700000000000");
    return made;
}
} // namespace

enum class SignOut { Never, WhileFull, OnceThereIsRoom };
Q_DECLARE_METATYPE(SignOut)
// Why the store cannot open: no room for its lock file, or a folder that may
// not be written (mounted read-only, which binds root too), or its lock file
// alone read-only, the folder writable.
enum class Shut { NoRoom, NoAccess, LockReadOnly };
Q_DECLARE_METATYPE(Shut)

class TestAuthStoreRoom : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void outcomesAreReadOnceThereIsRoom_data();
    void outcomesAreReadOnceThereIsRoom();
    void outcomesWaitingForTheReadOutlastACleanStop_data();
    void outcomesWaitingForTheReadOutlastACleanStop();
    void signInIsStoredOnceThereIsRoom_data();
    void signInIsStoredOnceThereIsRoom();
    void storedSignInIsReadOnceThereIsRoom_data();
    void storedSignInIsReadOnceThereIsRoom();
    void cleanupTestCase();

private:
    std::unique_ptr<StorageProvider> startStore();
    // The outcomes the store holds, read by a queue of their own.
    QStringList storedOutcomes();
    // The store's lock file gone and the disk full, or its folder read-only:
    // the next store cannot open until open() takes the cause away.
    bool shut(Shut cause);
    bool open(Shut cause);
    static int code(Shut cause) { return cause == Shut::NoRoom ? UnqliteStorage::Full : UnqliteStorage::Blocked; }
    static QLatin1String said(Shut cause)
    {
        return cause == Shut::NoRoom ? QLatin1String("no room") : QLatin1String("may not be written");
    }
    void dropFiles();
    QString filler() const { return m_mountPoint + QStringLiteral("/filler"); }
    QString storePath() const { return SystemHelper::configurationBasePath() + QStringLiteral("/auth.db"); }
    QString lockPath() const { return storePath() + QStringLiteral("-lock"); }
    QString keptPath() const { return storePath() + QStringLiteral("-unstored"); }

    QString m_mountPoint;
    bool m_mounted = false;
    CloudSimulator *m_cloud = nullptr;
};

void TestAuthStoreRoom::initTestCase()
{
    const QString problem = TestSupport::mountSmallProgramData(16 * 1024 * 1024, &m_mountPoint);
    if (!problem.isEmpty())
        QSKIP(qPrintable(problem));
    m_mounted = true;
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    SystemHelper::initConfigurationBasePath();
    qputenv("ZVXFULLDISKRETRY", "100");
    g_previous = qInstallMessageHandler(capture);
    m_cloud = new CloudSimulator(this);
    QVERIFY(m_cloud->listen() > 0);
    m_cloud->exportEnvironment();
}

void TestAuthStoreRoom::cleanupTestCase()
{
    qInstallMessageHandler(g_previous);
    QFile::remove(filler());
    if (m_mounted)
        TestProcess::execute(QStringLiteral("umount"), {m_mountPoint});
}

void TestAuthStoreRoom::init()
{
    dropFiles();
    g_messages.clear();
}

void TestAuthStoreRoom::cleanup()
{
    dropFiles();
}

void TestAuthStoreRoom::dropFiles()
{
    // A read-only bind that a failed row left.
    if (::access(QFile::encodeName(SystemHelper::configurationBasePath()).constData(), W_OK) != 0 && errno == EROFS)
        StoreCauses::run(QStringLiteral("umount"), {SystemHelper::configurationBasePath()});
    if (::access(QFile::encodeName(lockPath()).constData(), W_OK) != 0 && errno == EROFS)
        StoreCauses::run(QStringLiteral("umount"), {lockPath()});
    QFile::remove(filler());
    QFile::remove(keptPath());
    QFile::remove(storePath());
    QFile::remove(lockPath());
    QDir().rmdir(lockPath());
}

std::unique_ptr<StorageProvider> TestAuthStoreRoom::startStore()
{
    std::unique_ptr<StorageProvider> store(StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("auth")));
    if (!store)
        return nullptr;
    QSignalSpy initialized(store.get(), &StorageProvider::initialized);
    store->start();
    if (initialized.isEmpty() && !initialized.wait(10000))
        return nullptr;
    return store;
}

QStringList TestAuthStoreRoom::storedOutcomes()
{
    auto store = startStore();
    if (!store)
        return {QStringLiteral("no store")};
    TransactionOutcomeStore queue(store.get());
    QSignalSpy loaded(&queue, &TransactionOutcomeStore::loaded);
    queue.load();
    if (loaded.isEmpty() && !loaded.wait(10000))
        return {QStringLiteral("not loaded")};
    return transactionIds(queue.outcomes());
}

bool TestAuthStoreRoom::shut(Shut cause)
{
    if (cause == Shut::LockReadOnly)
        return StoreCauses::bindReadOnly(lockPath());
    if (!QFile::remove(lockPath()))
        return false;
    return cause == Shut::NoRoom ? TestSupport::fillFileSystem(filler(), m_mountPoint)
                                 : StoreCauses::bindReadOnly(SystemHelper::configurationBasePath());
}

bool TestAuthStoreRoom::open(Shut cause)
{
    if (cause == Shut::LockReadOnly)
        return StoreCauses::run(QStringLiteral("umount"), {lockPath()});
    return cause == Shut::NoRoom ? QFile::remove(filler())
                                 : StoreCauses::run(QStringLiteral("umount"), {SystemHelper::configurationBasePath()});
}

void TestAuthStoreRoom::outcomesAreReadOnceThereIsRoom_data()
{
    QTest::addColumn<Shut>("cause");
    QTest::newRow("no room") << Shut::NoRoom;
    QTest::newRow("no access") << Shut::NoAccess;
}

// The first read of the waiting outcomes finds no room: it is read again
// until there is, the outcomes that came meanwhile wait in memory behind the
// stored ones, and then all of them are stored.
void TestAuthStoreRoom::outcomesAreReadOnceThereIsRoom()
{
    QFETCH(Shut, cause);
    {
        auto store = startStore();
        QVERIFY(store);
        TransactionOutcomeStore queue(store.get());
        QSignalSpy loaded(&queue, &TransactionOutcomeStore::loaded);
        queue.load();
        QVERIFY(loaded.wait(10000));
        for (const char *id : {"t-1", "t-2", "t-3"})
            queue.append(outcome(QString::fromLatin1(id)));
        QTRY_VERIFY_WITH_TIMEOUT(!queue.removalPending(), 5000);
        QCoreApplication::processEvents();
        store->readSync(QStringLiteral("settled"));
    }
    QCOMPARE(storedOutcomes(), (QStringList{"t-1", "t-2", "t-3"}));
    QVERIFY(shut(cause));

    auto store = startStore();
    QVERIFY(store);
    QCOMPARE(store->openError(), code(cause));
    TransactionOutcomeStore queue(store.get());
    QSignalSpy loaded(&queue, &TransactionOutcomeStore::loaded);
    queue.load();
    queue.append(outcome(QStringLiteral("t-4")));
    // Read again and again meanwhile, in vain; the lines stay in bounds.
    const auto waitLines = [] { return g_messages.filter(QStringLiteral("Could not read the stored transaction outcomes")); };
    QVERIFY(QTest::qWaitFor([&] { return waitLines().size() >= 10; }, 10000));
    QTest::qWait(500);
    QVERIFY(!queue.isLoaded());
    QVERIFY(loaded.isEmpty());
    QCOMPARE(waitLines().size(), 10);
    QVERIFY2(waitLines().constFirst().contains(said(cause)), qPrintable(waitLines().constFirst()));

    QVERIFY(open(cause));
    QVERIFY(loaded.wait(10000));
    QCOMPARE(transactionIds(queue.outcomes()), (QStringList{"t-1", "t-2", "t-3", "t-4"}));
    queue.append(outcome(QStringLiteral("t-5")));
    QTRY_VERIFY_WITH_TIMEOUT(!queue.removalPending(), 5000);
    QCoreApplication::processEvents();
    store->readSync(QStringLiteral("settled"));
    const QStringList readAfter = g_messages.filter(QStringLiteral("The stored transaction outcomes are read after"));
    QCOMPARE(readAfter.size(), 1);
    // More attempts than lines.
    static const QRegularExpression attempts(QStringLiteral("read after (\\d+) attempt"));
    QVERIFY2(attempts.match(readAfter.constFirst()).captured(1).toInt() > 10, qPrintable(readAfter.constFirst()));
    QVERIFY(g_messages.filter(QStringLiteral("in memory only")).isEmpty());
    store.reset();

    // Reopened: the stored ones and those that came while there was no room.
    QCOMPARE(storedOutcomes(), (QStringList{"t-1", "t-2", "t-3", "t-4", "t-5"}));
}

void TestAuthStoreRoom::outcomesWaitingForTheReadOutlastACleanStop_data()
{
    QTest::addColumn<Shut>("cause");
    QTest::addColumn<bool>("kept"); // else the folder takes no file either
    QTest::newRow("lock file read-only") << Shut::LockReadOnly << true;
    QTest::newRow("no room") << Shut::NoRoom << false;
    QTest::newRow("no access") << Shut::NoAccess << false;
}

// Outcomes that wait in memory for the first read of the store: a clean stop
// keeps them in the file beside the store where the folder takes it, and the
// next start that reads the store puts them behind the stored ones. With no
// room for the file either, a critical line counts them.
void TestAuthStoreRoom::outcomesWaitingForTheReadOutlastACleanStop()
{
    QFETCH(Shut, cause);
    QFETCH(bool, kept);
    {
        auto store = startStore();
        QVERIFY(store);
        TransactionOutcomeStore queue(store.get());
        QSignalSpy loaded(&queue, &TransactionOutcomeStore::loaded);
        queue.load();
        QVERIFY(loaded.wait(10000));
        for (const char *id : {"t-1", "t-2", "t-3"})
            queue.append(outcome(QString::fromLatin1(id)));
        QTRY_VERIFY_WITH_TIMEOUT(!queue.removalPending(), 5000);
        QCoreApplication::processEvents();
        store->readSync(QStringLiteral("settled"));
    }
    QVERIFY(shut(cause));
    {
        auto store = startStore();
        QVERIFY(store);
        QCOMPARE(store->openError(), code(cause));
        TransactionOutcomeStore queue(store.get());
        queue.load();
        queue.append(outcome(QStringLiteral("t-4")));
        queue.append(outcome(QStringLiteral("t-5")));
        QTRY_VERIFY_WITH_TIMEOUT(!g_messages.filter(QStringLiteral("Could not read the stored transaction outcomes")).isEmpty(),
                                 10000);
        QVERIFY(!queue.isLoaded());
    }
    const QStringList said = g_messages.filter(QStringLiteral("2 transaction outcome(s) that the store has not taken"));
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.constFirst().contains(kept ? QLatin1String("are kept in") : QLatin1String("are lost at the stop")),
             qPrintable(said.constFirst()));
    QCOMPARE(QFile::exists(keptPath()), kept);

    QVERIFY(open(cause));
    const QStringList stored{"t-1", "t-2", "t-3"};
    const QStringList expected = kept ? stored + QStringList{"t-4", "t-5"} : stored;
    QCOMPARE(storedOutcomes(), expected);
    // Stored, once: the file is gone.
    QVERIFY(!QFile::exists(keptPath()));
    QCOMPARE(storedOutcomes(), expected);
}

void TestAuthStoreRoom::signInIsStoredOnceThereIsRoom_data()
{
    QTest::addColumn<SignOut>("signOut");
    QTest::addColumn<Shut>("cause");
    for (const Shut cause : {Shut::NoRoom, Shut::NoAccess}) {
        const char *why = cause == Shut::NoRoom ? ", no room" : ", no access";
        QTest::addRow("signed in%s", why) << SignOut::Never << cause;
        QTest::addRow("signed out while the store is shut%s", why) << SignOut::WhileFull << cause;
        // The sign-out's write commits first: the token's next write must
        // not bring it back.
        QTest::addRow("signed out once it opens%s", why) << SignOut::OnceThereIsRoom << cause;
    }
}

// The store holds the token of an earlier sign-in, then has no room: a
// sign-in writes its token and organisation again until there is room, and
// a sign-out meanwhile wins, so that no token is left for the next start.
void TestAuthStoreRoom::signInIsStoredOnceThereIsRoom()
{
    // Held still, past the windows earlier rows moved on to (a few each):
    // the lines' windows move only where the test moves them.
    static int rows = 0;
    LogBurstClock clock;
    clock.advance(qint64(++rows) * 100 * Logger::WarningWindowSecs);
    QFETCH(SignOut, signOut);
    QFETCH(Shut, cause);
    const QByteArray earlier = "earlier-refresh-token";
    {
        auto store = startStore();
        QVERIFY(store);
        store->write(kRefreshTokenKey, earlier, nullptr, {});
        store->write(kConnectedOrgKey, QByteArray("org-0"), nullptr, {});
        QCOMPARE(store->readSync(kRefreshTokenKey).toByteArray(), earlier);
    }
    QVERIFY(shut(cause));

    auto store = startStore();
    QVERIFY(store);
    QCOMPARE(store->openError(), code(cause));
    CloudManager manager(nullptr, kAppId, store.get());
    QSignalSpy initalized(&manager, &CloudManager::initalized);
    QSignalSpy established(&manager, &CloudManager::establishedConnection);
    manager.start();
    QVERIFY(initalized.wait(10000));
    m_cloud->issueCode(QStringLiteral("code-room"), CloudSimulator::challengeFor(kVerifier), kRedirect);
    manager.exchangeAuthorizationCode(kVerifier, QStringLiteral("code-room"), kRedirect);
    QTRY_VERIFY_WITH_TIMEOUT(manager.isAuth(), 10000);
    const QString token = manager.refreshToken().token();
    QVERIFY(!token.isEmpty());
    const auto tokenLines = [] { return g_messages.filter(QStringLiteral("Could not store the refresh token")); };
    const auto tokenWrites = [] { return g_messages.filter(QStringLiteral("Failed to write key refresh_token")).size(); };
    QVERIFY(QTest::qWaitFor([&] { return !tokenLines().isEmpty(); }, 10000));
    switch (signOut) {
    case SignOut::Never:
        QVERIFY(QTest::qWaitFor([&] { return !established.isEmpty(); }, 10000));
        QVERIFY(QTest::qWaitFor(
            [] { return !g_messages.filter(QStringLiteral("Could not store the connected organisation")).isEmpty(); },
            10000));
        break;
    case SignOut::WhileFull:
        manager.signOut();
        QVERIFY(!manager.isAuth());
        break;
    case SignOut::OnceThereIsRoom:
        // Before the token's next write.
        QVERIFY(open(cause));
        manager.signOut();
        QVERIFY(!manager.isAuth());
        break;
    }
    if (signOut != SignOut::OnceThereIsRoom) {
        // Tried again and again, the lines in bounds. The failed writes'
        // lines have a limit of their own, shared by every key: within one
        // window they reach it, and the token's own lines stay in theirs;
        // window after window the token is written again.
        const auto failedWrites = [] { return g_messages.filter(QStringLiteral("Failed to write key")).size(); };
        QVERIFY(QTest::qWaitFor([&] { return failedWrites() >= Logger::WarningBurst && tokenWrites() > 0; }, 10000));
        QCOMPARE(failedWrites(), Logger::WarningBurst);
        QVERIFY2(tokenLines().size() <= 10, qPrintable(tokenLines().join(QLatin1Char('\n'))));
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (failedWrites() % Logger::WarningBurst == 0)
                    clock.nextWindow();
                return tokenWrites() > 12;
            },
            30000));
        QVERIFY2(tokenLines().constFirst().contains(said(cause)), qPrintable(tokenLines().constFirst()));
        QVERIFY(open(cause));
    }

    const QByteArray expected = signOut == SignOut::Never ? token.toUtf8() : QByteArray();
    QTRY_COMPARE_WITH_TIMEOUT(store->readSync(kRefreshTokenKey).toByteArray(), expected, 10000);
    if (signOut == SignOut::Never)
        QTRY_COMPARE_WITH_TIMEOUT(store->readSync(kConnectedOrgKey).toByteArray(), QByteArray("org-1"), 10000);
    // What is stored stays: no write of an older value follows.
    QTest::qWait(500);
    QCOMPARE(store->readSync(kRefreshTokenKey).toByteArray(), expected);
    for (const QString &line : std::as_const(g_messages))
        QVERIFY2(!line.contains(token) && !line.contains(QString::fromLatin1(earlier)), "a token is in the log");
}

void TestAuthStoreRoom::storedSignInIsReadOnceThereIsRoom_data()
{
    QTest::addColumn<bool>("signInMeanwhile");
    QTest::addColumn<Shut>("cause");
    for (const Shut cause : {Shut::NoRoom, Shut::NoAccess}) {
        const char *why = cause == Shut::NoRoom ? ", no room" : ", no access";
        QTest::addRow("stored sign-in%s", why) << false << cause;
        // A sign-in of this run comes first: the stored one is not read
        // again.
        QTest::addRow("new sign-in while the store is shut%s", why) << true << cause;
    }
}

// A start whose store has no room to open goes on signed out and reads the
// stored sign-in again until there is room.
void TestAuthStoreRoom::storedSignInIsReadOnceThereIsRoom()
{
    QFETCH(bool, signInMeanwhile);
    QFETCH(Shut, cause);
    {
        auto store = startStore();
        QVERIFY(store);
        CloudManager manager(nullptr, kAppId, store.get());
        QSignalSpy initalized(&manager, &CloudManager::initalized);
        manager.start();
        QVERIFY(initalized.wait(10000));
        m_cloud->issueCode(QStringLiteral("code-first"), CloudSimulator::challengeFor(kVerifier), kRedirect);
        manager.exchangeAuthorizationCode(kVerifier, QStringLiteral("code-first"), kRedirect);
        QTRY_VERIFY_WITH_TIMEOUT(manager.isAuth(), 10000);
        const QByteArray token = manager.refreshToken().token().toUtf8();
        QTRY_COMPARE_WITH_TIMEOUT(store->readSync(kRefreshTokenKey).toByteArray(), token, 10000);
    }
    const QString stored = m_cloud->lastRefreshToken;
    QVERIFY(shut(cause));

    auto store = startStore();
    QVERIFY(store);
    QCOMPARE(store->openError(), code(cause));
    CloudManager manager(nullptr, kAppId, store.get());
    QSignalSpy initalized(&manager, &CloudManager::initalized);
    manager.start();
    // The start does not wait for room.
    QVERIFY(initalized.wait(10000));
    QVERIFY(!manager.isAuth());
    const auto readLines = [] { return g_messages.filter(QStringLiteral("The stored sign-in could not be read")); };
    QVERIFY(QTest::qWaitFor([&] { return readLines().size() >= 10; }, 10000));
    QTest::qWait(500);
    QCOMPARE(readLines().size(), 10);
    QVERIFY(!manager.isAuth());
    if (signInMeanwhile) {
        m_cloud->issueCode(QStringLiteral("code-room"), CloudSimulator::challengeFor(kVerifier), kRedirect);
        manager.exchangeAuthorizationCode(kVerifier, QStringLiteral("code-room"), kRedirect);
        QTRY_VERIFY_WITH_TIMEOUT(manager.isAuth(), 10000);
    }
    const QString current = manager.refreshToken().token();
    QVERIFY(open(cause));
    if (signInMeanwhile) {
        // The new sign-in's token is stored and stays; the stored one is
        // not refreshed.
        QTRY_COMPARE_WITH_TIMEOUT(store->readSync(kRefreshTokenKey).toByteArray(), current.toUtf8(), 10000);
        QTest::qWait(500);
        QCOMPARE(manager.refreshToken().token(), current);
        QCOMPARE(store->readSync(kRefreshTokenKey).toByteArray(), current.toUtf8());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(manager.isAuth(), 10000);
        // Signed in with the stored token, whose successor is stored.
        QTRY_COMPARE_WITH_TIMEOUT(store->readSync(kRefreshTokenKey).toByteArray(),
                                  manager.refreshToken().token().toUtf8(), 10000);
        QVERIFY(manager.refreshToken().token() != stored);
    }
    for (const QString &line : std::as_const(g_messages))
        QVERIFY2(!line.contains(stored), "a token is in the log");
}

QTEST_GUILESS_MAIN(TestAuthStoreRoom)
#include "tst_authstoreroom.moc"
