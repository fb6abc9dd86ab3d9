#include "heldsqlitelock.h"
#include "device.h"
#include "devicecreator.h"
#include "devicemanager.h"
#include "devicestorefolder.h"
#include "kvengine.h"
#include "storageprovider.h"
#include "systemhelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

QStringList g_messages;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (QByteArray(context.category) == "zvxcon.deviceManager")
        g_messages << text;
    if (type != QtDebugMsg && g_previous)
        g_previous(type, context, text);
}

QString braced(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithBraces);
}

// What a start finds of a device that its registry does not name.
enum class Registry {
    OldCopy,  // a copy from before the device: names another one only
    Lost,     // no registry at all: made anew from the stores
    SetAside, // damaged, set aside: made anew, keeping stores that name no serial
};
enum class Tree {
    Named,      // names the device's serial
    None,       // opens and names none (as after a tree was set aside)
    Damaged,    // junk over the file
    Gone,       // no file
    Unreadable, // a directory where the file belongs: cannot be read now
};
enum class Table {
    NoRows,  // as a device is made: tables without rows
    Rows,    // three rows
    Damaged, // junk over the file
    Locked,  // held in an exclusive transaction by another process
    Kept,    // no rows, but rows a stop could not store kept beside it
};
// What becomes of the device's files.
enum class Outcome {
    Removed,    // they held nothing: deleted, each said
    Aside,      // every file set aside, said once
    InPlace,    // kept where they are, said
    Registered, // the registry names the device again
};

Outcome expected(Registry registry, Tree tree, Table table)
{
    switch (tree) {
    case Tree::Named:
        return registry == Registry::OldCopy ? Outcome::Aside : Outcome::Registered;
    case Tree::Unreadable:
        return registry == Registry::OldCopy ? Outcome::InPlace : Outcome::Registered;
    case Tree::Damaged:
    case Tree::Gone:
        return Outcome::Aside;
    case Tree::None:
        break;
    }
    if (registry == Registry::SetAside)
        return Outcome::Registered;
    // Only a table known to hold no row is nothing.
    return table == Table::NoRows ? Outcome::Removed : Outcome::Aside;
}

// Runs statements on a table file; false when one fails.
bool execute(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    const bool done = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr)
            == SQLITE_OK
        && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return done;
}

// The rows of every table in a table file; -1 when it cannot be read.
int rowsIn(const QString &path)
{
    sqlite3 *db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        QStringList tables;
        sqlite3_stmt *list = nullptr;
        int step = SQLITE_ERROR;
        if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table'", -1, &list, nullptr)
            == SQLITE_OK) {
            while ((step = sqlite3_step(list)) == SQLITE_ROW)
                tables << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(list, 0)));
        }
        sqlite3_finalize(list);
        rows = step == SQLITE_DONE ? 0 : -1;
        for (const QString &table : std::as_const(tables)) {
            const QByteArray count = QStringLiteral("SELECT count(*) FROM \"%1\"").arg(table).toUtf8();
            sqlite3_stmt *statement = nullptr;
            if (sqlite3_prepare_v2(db, count.constData(), -1, &statement, nullptr) != SQLITE_OK
                || sqlite3_step(statement) != SQLITE_ROW) {
                rows = -1;
            } else if (rows >= 0) {
                rows += sqlite3_column_int(statement, 0);
            }
            sqlite3_finalize(statement);
        }
    }
    sqlite3_close_v2(db);
    return rows;
}

bool junk(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || file.size() == 0)
        return false;
    const QByteArray noise = QByteArray("no store ").repeated(int(file.size() / 9 + 1)).left(file.size());
    return file.write(noise) == noise.size();
}

} // namespace

Q_DECLARE_METATYPE(Registry)
Q_DECLARE_METATYPE(Tree)
Q_DECLARE_METATYPE(Table)
Q_DECLARE_METATYPE(Outcome)

class TestDeviceStoreFolder : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void noFileThatHoldsDataIsDeleted_data();
    void noFileThatHoldsDataIsDeleted();
    void aSetAsideNeverTakesTheNameOfAnother();

private:
    std::unique_ptr<StorageProvider> openStore(const QString &name);
    Device *createDevice(const QString &serial);
};

void TestDeviceStoreFolder::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
    QLoggingCategory::setFilterRules(QStringLiteral("zvxcon.deviceManager.debug=true"));
}

void TestDeviceStoreFolder::init()
{
    g_messages.clear();
    g_previous = qInstallMessageHandler(capture);
}

void TestDeviceStoreFolder::cleanup()
{
    qInstallMessageHandler(g_previous);
    // A start without a registry takes the device stores it finds for its
    // own: each test begins with none.
    QDir base(SystemHelper::configurationBasePath());
    for (const QString &name : base.entryList({QStringLiteral("trees-*"), QStringLiteral("cache-*")},
                                              QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs
                                                  | QDir::NoDotAndDotDot)) {
        if (!base.remove(name))
            base.rmdir(name);
    }
}

std::unique_ptr<StorageProvider> TestDeviceStoreFolder::openStore(const QString &name)
{
    std::unique_ptr<StorageProvider> store(StorageProvider::createStorageProvider(Types::Unqlite, name));
    if (!store)
        return nullptr;
    QSignalSpy initialized(store.get(), &StorageProvider::initialized);
    store->start();
    if (!initialized.wait(30000))
        return nullptr;
    return store;
}

Device *TestDeviceStoreFolder::createDevice(const QString &serial)
{
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.createDevice(DeviceCreator::Serial(serial), DeviceCreator::Ref(QStringLiteral("R")),
                         DeviceCreator::Name(QStringLiteral("N")), QStringLiteral("test"));
    if (!created.wait(30000))
        return nullptr;
    return created.first().at(0).value<Device *>();
}

void TestDeviceStoreFolder::noFileThatHoldsDataIsDeleted_data()
{
    QTest::addColumn<Registry>("registry");
    QTest::addColumn<Tree>("tree");
    QTest::addColumn<Table>("table");
    QTest::addColumn<Outcome>("outcome");
    const QList<std::pair<Registry, const char *>> registries{
        {Registry::OldCopy, "old registry"}, {Registry::Lost, "registry lost"}, {Registry::SetAside, "registry set aside"}};
    const QList<std::pair<Tree, const char *>> trees{{Tree::Named, "tree named"},
                                                     {Tree::None, "tree names none"},
                                                     {Tree::Damaged, "tree damaged"},
                                                     {Tree::Gone, "tree gone"},
                                                     {Tree::Unreadable, "tree unreadable"}};
    const QList<std::pair<Table, const char *>> tables{{Table::NoRows, "table without rows"},
                                                       {Table::Rows, "table with rows"},
                                                       {Table::Damaged, "table damaged"},
                                                       {Table::Locked, "table locked"},
                                                       {Table::Kept, "table with rows kept beside it"}};
    for (const auto &registry : registries) {
        for (const auto &tree : trees) {
            for (const auto &table : tables) {
                // A tree that names a serial, is damaged or cannot be read
                // decides alone: the table beside it is its rows.
                const bool treeDecides = tree.first == Tree::Named || tree.first == Tree::Damaged
                    || tree.first == Tree::Unreadable;
                if (treeDecides && table.first != Table::Rows)
                    continue;
                QTest::addRow("%s, %s, %s", registry.second, tree.second, table.second)
                    << registry.first << tree.first << table.first
                    << expected(registry.first, tree.first, table.first);
            }
        }
    }
}

// A start whose registry does not name a device judges its files: whatever
// the registry, its tree and its table, a file that holds data (a tree that
// names a serial or cannot be read, a table with rows or one that cannot be
// read to tell) is never deleted: the device is registered again, or its
// files are set aside with every file of it, or kept where they are, and
// said. Only a device none of whose files holds anything goes.
void TestDeviceStoreFolder::noFileThatHoldsDataIsDeleted()
{
    QFETCH(Registry, registry);
    QFETCH(Tree, tree);
    QFETCH(Table, table);
    QFETCH(Outcome, outcome);
    const QString base = SystemHelper::configurationBasePath();
    DeviceManager::setRoomRetryInterval(100ms);
    DeviceManager::setDeviceInitTimeout(300ms);
    QUuid uuid;
    {
        std::unique_ptr<Device> device(createDevice(
            QStringLiteral("FOLDER-%1-%2-%3").arg(int(registry)).arg(int(tree)).arg(int(table))));
        QVERIFY(device);
        uuid = device->uuid();
    }
    const QString trees = base + QStringLiteral("/trees-%1.db").arg(braced(uuid));
    const QString cache = base + QStringLiteral("/cache-%1.db").arg(braced(uuid));
    const auto cleanUp = qScopeGuard([&] {
        if (QFileInfo(trees).isDir())
            QDir().rmdir(trees);
    });
    // As a device is made, its table holds no row.
    QCOMPARE(rowsIn(cache), 0);
    switch (tree) {
    case Tree::Named:
        break;
    case Tree::None: {
        QVERIFY(QFile::remove(trees));
        QFile::remove(trees + QStringLiteral("-lock"));
        KvEngine::Database *db = nullptr;
        QCOMPARE(KvEngine::open(&db, trees, KvEngine::OpenCreate), int(KvEngine::Ok));
        KvEngine::close(db);
        break;
    }
    case Tree::Damaged:
        QVERIFY(junk(trees));
        break;
    case Tree::Gone:
        QVERIFY(QFile::remove(trees));
        QFile::remove(trees + QStringLiteral("-lock"));
        break;
    case Tree::Unreadable:
        QVERIFY(QFile::remove(trees));
        QVERIFY(QDir().mkdir(trees));
        break;
    }
    std::unique_ptr<TestSupport::HeldSqliteLock> lock;
    switch (table) {
    case Table::NoRows:
        break;
    case Table::Rows:
        QVERIFY(execute(cache, "CREATE TABLE kept (msg TEXT); INSERT INTO kept VALUES ('row 0'), ('row 1'), ('row 2');"));
        QCOMPARE(rowsIn(cache), 3);
        break;
    case Table::Damaged:
        QVERIFY(junk(cache));
        QCOMPARE(rowsIn(cache), -1);
        break;
    case Table::Locked:
        lock = std::make_unique<TestSupport::HeldSqliteLock>(cache);
        QVERIFY(lock->held());
        break;
    case Table::Kept: {
        QFile kept(cache + QStringLiteral("-unstored"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        QVERIFY(kept.write("rows a stop kept") > 0);
        break;
    }
    }
    // Every file of the device that holds bytes, with their size.
    QHash<QString, qint64> before;
    for (const QString &file : Device::storeFiles(uuid)) {
        const QFileInfo info(file);
        if (info.isFile() && info.size() > 0 && !file.endsWith(QLatin1String("-lock")))
            before.insert(file, info.size());
    }
    QVERIFY(before.contains(cache));

    const QString name = QStringLiteral("things-folder-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    if (registry == Registry::SetAside) {
        {
            auto store = openStore(name);
            QVERIFY(store);
            store->write(QStringLiteral("devices"),
                         QJsonDocument(QJsonArray{braced(QUuid::createUuid())}).toJson(QJsonDocument::Compact), this,
                         {});
            QVERIFY(!store->readSync(QStringLiteral("devices")).toByteArray().isEmpty());
        }
        QVERIFY(junk(StorageProvider::filesOf(Types::Unqlite, name).constFirst()));
    }
    auto store = openStore(name);
    QVERIFY(store);
    QCOMPARE(store->setAside(), registry == Registry::SetAside);
    if (registry == Registry::OldCopy) {
        const QByteArray other = QJsonDocument(QJsonArray{braced(QUuid::createUuid())}).toJson(QJsonDocument::Compact);
        store->write(QStringLiteral("devices"), other, this, {});
        QCOMPARE(store->readSync(QStringLiteral("devices")).toByteArray(), other);
    }
    {
        auto manager = std::make_unique<DeviceManager>(nullptr, store.get());
        QSignalSpy initialized(manager.get(), &DeviceManager::initialized);
        manager->start();
        QVERIFY(initialized.wait(30000));
        if (outcome == Outcome::Registered)
            QTRY_VERIFY(store->readSync(QStringLiteral("devices")).toByteArray().contains(braced(uuid).toUtf8()));
        // A device that waits for its table gives up at the registry's end.
        if (lock)
            lock->letGo();
    }
    const QStringList lines = g_messages.filter(braced(uuid));
    const QString said = lines.join(QLatin1Char('\n'));

    // What held bytes is in its place, or set aside whole.
    QStringList setAside;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const QFileInfo file(it.key());
        const QStringList copies = QDir(base).entryList({file.fileName() + QStringLiteral(".*")}, QDir::Files);
        if (outcome == Outcome::Removed) {
            QVERIFY2(!file.exists() && copies.isEmpty(), qPrintable(it.key()));
            continue;
        }
        if (outcome != Outcome::Aside) {
            // A registered device may set a damaged table aside itself.
            QVERIFY2(file.exists() || copies.size() == 1, qPrintable(it.key()));
            continue;
        }
        QVERIFY2(!file.exists(), qPrintable(it.key()));
        QCOMPARE(copies.size(), 1);
        QCOMPARE(QFileInfo(base + QLatin1Char('/') + copies.first()).size(), it.value());
        QVERIFY2(copies.first().contains(tree == Tree::Damaged ? QLatin1String(".damaged-")
                                                               : QLatin1String(".unregistered-")),
                 qPrintable(copies.first()));
        setAside << copies.first();
    }
    // Rows are where the table is.
    if (table == Table::Rows && outcome != Outcome::Removed) {
        const QStringList copies =
            QDir(base).entryList({QStringLiteral("cache-%1.db*").arg(braced(uuid))}, QDir::Files);
        int rows = 0;
        for (const QString &copy : copies) {
            if (!copy.contains(QLatin1String("-journal")) && !copy.contains(QLatin1String("-wal"))
                && !copy.contains(QLatin1String("-shm")))
                rows = qMax(rows, rowsIn(base + QLatin1Char('/') + copy));
        }
        QCOMPARE(rows, 3);
    }
    switch (outcome) {
    case Outcome::Removed:
        QVERIFY2(lines.filter(QStringLiteral("Removed the store file")).size() >= 2, qPrintable(said));
        break;
    case Outcome::Aside:
        QVERIFY2(!said.contains(QStringLiteral("Removed the store file")), qPrintable(said));
        QVERIFY2(lines.filter(QStringLiteral("are set aside as")).size() == 1, qPrintable(said));
        break;
    case Outcome::InPlace:
        QVERIFY2(!said.contains(QStringLiteral("Removed the store file")), qPrintable(said));
        QVERIFY2(lines.filter(QStringLiteral("are kept where they are")).size() == 1, qPrintable(said));
        break;
    case Outcome::Registered:
        QVERIFY2(!said.contains(QStringLiteral("Removed the store file")), qPrintable(said));
        QVERIFY(store->readSync(QStringLiteral("devices")).toByteArray().contains(braced(uuid).toUtf8()));
        break;
    }
    for (const QString &file : QDir(base).entryList({QStringLiteral("*-%1.db*").arg(braced(uuid))}, QDir::Files))
        QFile::remove(base + QLatin1Char('/') + file);
}

namespace {

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// A device set aside in the same second as another set-aside of its files
// (the store's own, say, which uses the same suffix) never takes the name
// the other took meanwhile: both are kept. Here the other one takes its
// name at any moment of the device's set-aside, over many rounds.
void TestDeviceStoreFolder::aSetAsideNeverTakesTheNameOfAnother()
{
    const QUuid uuid = QUuid::createUuid();
    const QString tree = Device::storeFiles(uuid).first();
    const QString base = SystemHelper::configurationBasePath();
    const QString other = base + QStringLiteral("/other-set-aside");
    std::mt19937 random(20240607);
    std::chrono::nanoseconds took(100000);
    for (int round = 0; round < 300; ++round) {
        const QByteArray mine = "device-" + QByteArray::number(round);
        const QByteArray theirs = "other-" + QByteArray::number(round);
        {
            QFile file(tree);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(mine), qint64(mine.size()));
            QFile taker(other);
            QVERIFY(taker.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(taker.write(theirs), qint64(theirs.size()));
        }
        const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
        const QString taken = tree + QStringLiteral(".damaged-") + stamp;
        std::atomic<bool> go{false};
        // Anywhere within the time a set-aside took last.
        const auto delay = std::chrono::nanoseconds(random() % (took.count() + 1));
        // The other set-aside: its file takes the name as one step (link
        // fails on a name that is there).
        std::atomic<bool> linked{false};
        std::thread taker([&] {
            while (!go.load()) {
            }
            const auto until = std::chrono::steady_clock::now() + delay;
            while (std::chrono::steady_clock::now() < until) {
            }
            linked = ::link(QFile::encodeName(other).constData(), QFile::encodeName(taken).constData()) == 0;
        });
        go.store(true);
        const auto began = std::chrono::steady_clock::now();
        const QString suffix = DeviceStoreFolder::setAside(uuid, QStringLiteral("damaged"));
        took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began);
        taker.join();
        QVERIFY(!suffix.isEmpty());
        QVERIFY(!QFileInfo::exists(tree));
        // Each content is where its set-aside put it.
        QCOMPARE(contentOf(tree + suffix), mine);
        if (linked.load())
            QCOMPARE(contentOf(taken), theirs);
        for (const QString &name : QDir(base).entryList({QFileInfo(tree).fileName() + QStringLiteral(".*")}, QDir::Files))
            QVERIFY(QFile::remove(base + QLatin1Char('/') + name));
        QVERIFY(QFile::remove(other));
    }
}

QTEST_GUILESS_MAIN(TestDeviceStoreFolder)
#include "tst_devicestorefolder.moc"
