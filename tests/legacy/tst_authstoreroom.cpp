// The store "auth" on a small file system of its own that is full, its lock
// file gone so that it cannot open: what the store is asked meanwhile
// (the waiting transaction outcomes) is read and written once there is room,
// without a restart.
#include "storageprovider.h"
#include "systemhelper.h"
#include "testsupport.h"
#include "transactionoutcomestore.h"
#include "unqlitestorage.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <optional>

#include <sys/statvfs.h>

namespace {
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

qint64 freeBytes(const QString &folder)
{
    struct statvfs disk{};
    if (::statvfs(QFile::encodeName(folder).constData(), &disk) != 0)
        return -1;
    return qint64(disk.f_bavail) * qint64(disk.f_frsize);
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

class TestAuthStoreRoom : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void outcomesAreReadOnceThereIsRoom();
    void cleanupTestCase();

private:
    std::unique_ptr<StorageProvider> startStore();
    // The outcomes the store holds, read by a queue of their own.
    QStringList storedOutcomes();
    // The store's lock file gone and the disk full: the next store cannot
    // open until there is room.
    bool takeTheRoom();
    void dropFiles();
    QString filler() const { return m_mountPoint + QStringLiteral("/filler"); }
    QString storePath() const { return SystemHelper::configurationBasePath() + QStringLiteral("/auth.db"); }

    QString m_mountPoint;
    bool m_mounted = false;
};

void TestAuthStoreRoom::initTestCase()
{
    m_mountPoint = qEnvironmentVariable("PROGRAMDATA");
    if (m_mountPoint.isEmpty())
        QSKIP("needs a PROGRAMDATA of the test's own");
    const QString problem = TestSupport::mountSmallFileSystem(m_mountPoint, 16 * 1024 * 1024);
    if (!problem.isEmpty())
        QSKIP(qPrintable(problem));
    m_mounted = true;
    SystemHelper::initConfigurationBasePath();
    qputenv("ZVXFULLDISKRETRY", "100");
    g_previous = qInstallMessageHandler(capture);
}

void TestAuthStoreRoom::cleanupTestCase()
{
    qInstallMessageHandler(g_previous);
    QFile::remove(filler());
    if (m_mounted)
        QProcess::execute(QStringLiteral("umount"), {m_mountPoint});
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
    QFile::remove(filler());
    QFile::remove(storePath());
    QFile::remove(storePath() + QStringLiteral("-lock"));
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

bool TestAuthStoreRoom::takeTheRoom()
{
    if (!QFile::remove(storePath() + QStringLiteral("-lock")))
        return false;
    // dd ends when the disk is full.
    QProcess dd;
    dd.start(QStringLiteral("dd"), {QStringLiteral("if=/dev/zero"), QStringLiteral("of=%1").arg(filler()),
                                    QStringLiteral("bs=4096")});
    return dd.waitForFinished(30000) && freeBytes(m_mountPoint) == 0;
}

// The first read of the waiting outcomes finds no room: it is read again
// until there is, the outcomes that came meanwhile wait in memory behind the
// stored ones, and then all of them are stored.
void TestAuthStoreRoom::outcomesAreReadOnceThereIsRoom()
{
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
    QVERIFY(takeTheRoom());

    auto store = startStore();
    QVERIFY(store);
    QCOMPARE(store->openError(), int(UnqliteStorage::Full));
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
    QVERIFY2(waitLines().constFirst().contains(QLatin1String("no room")), qPrintable(waitLines().constFirst()));

    QVERIFY(QFile::remove(filler()));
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

QTEST_GUILESS_MAIN(TestAuthStoreRoom)
#include "tst_authstoreroom.moc"
