#include "kvengine.h"
#include "kvlockfolder.h"
#include "logburstclock.h"
#include "logger.h"
#include "startedstore.h"
#include "storageprovider.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"
#include "unqlitestorage.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QMutex>
#include <QTest>

#include <QCryptographicHash>

#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Outcome
{
    QList<QVariant> results;
    QList<int> errors;
};

std::unique_ptr<StorageProvider> startedStore(const QString &name)
{
    return startedStore(Types::Unqlite, name);
}

// The outcome of the store helper run on a small file system of its own
// (256 KiB, in a mount namespace of its own, at PROGRAMDATA), after setUp
// (shell commands; "$1" is the file system) ran there.
struct SmallDiskRun
{
    bool possible = true;
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    QByteArray output;
    QByteArray errors;
};

// The file system's place, outside the namespace an empty folder.
QString smallDisk()
{
    return QDir::tempPath() + QStringLiteral("/small-disk");
}

SmallDiskRun runOnSmallDisk(const QString &setUp, const QStringList &helperArguments)
{
    const QString mountPoint = smallDisk();
    QDir().mkpath(mountPoint);
    const QString script = QStringLiteral("mount -t tmpfs -o size=256k zvx-small-disk \"$1\" || exit 77\n") + setUp
        + QStringLiteral("\nshift\nPROGRAMDATA=\"$0\" exec \"$@\"");
    TestProcess helper;
    helper.start(QStringLiteral("unshare"),
                 QStringList{QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"),
                             QStringLiteral("sh"), QStringLiteral("-c"), script, mountPoint, mountPoint,
                             TestSupport::programPath(QStringLiteral("zvx_kvstore_helper"))}
                     + helperArguments);
    SmallDiskRun run;
    if (!helper.waitForStarted(TestProcess::WaitMs)) {
        run.possible = false;
        return run;
    }
    if (!helper.waitForFinished(60000))
        helper.kill();
    helper.waitForFinished(5000);
    run.exitCode = helper.exitCode();
    run.exitStatus = helper.exitStatus();
    run.output = helper.readAllStandardOutput();
    run.errors = helper.readAllStandardError();
    run.possible = !(run.exitStatus == QProcess::NormalExit && run.exitCode == 77) && !run.errors.contains("unshare:");
    return run;
}

QByteArray streamValue(int n)
{
    return QStringLiteral("value-%1").arg(n).toUtf8().repeated(1 + n % 50);
}

} // namespace

class TestUnqliteStorage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void fileInConfigurationDirectory();
    void valueFromEarlierProcess();
    void roundTrip_data();
    void roundTrip();
    void missingAndEmptyKeys_data();
    void missingAndEmptyKeys();
    void overlongKeyRefusedAndStoreStillWorks();
    void unopenableFile();
    void killedWriterLosesNoConfirmedWrite();
    void batchIsAllOrNothing();
    void prefixReadsItsRecordsInKeyOrder();
    void fullStoreIsReportedWithoutAnyoneWaiting();
    void fullDiskIsReportedAsFull();
    void newStoreOnFullDiskOpensOnceThereIsRoom();
    void mapSizeBelowMinimumIsSaidOnce();
    void failedWritesAreSaidWithinTheLinesLimit();
    void aFileCutShortWhileOpenIsSetAside_data();
    void aFileCutShortWhileOpenIsSetAside();
    void aFileDamagedBelowTheFileSystemIsSetAsideAtTheStart();
};

void TestUnqliteStorage::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
    QVERIFY(!SystemHelper::configurationBasePath().isEmpty());
}

void TestUnqliteStorage::fileInConfigurationDirectory()
{
    auto store = startedStore(QStringLiteral("things"));
    QVERIFY(store);
    QVERIFY(qobject_cast<UnqliteStorage *>(store.get()));
    store->write(QStringLiteral("devices"), QByteArray("[]"), nullptr, {});
    QCOMPARE(store->readSync(QStringLiteral("devices")), QVariant(QByteArray("[]")));
    const QFileInfo file(SystemHelper::configurationBasePath() + QStringLiteral("/things.db"));
    QVERIFY(file.isFile());
    // The file may hold sign-in data: nobody but the owner reads it.
    QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

void TestUnqliteStorage::valueFromEarlierProcess()
{
    const QString key = QStringLiteral("Grüße-ключ-鍵");
    const QString value = QStringLiteral("{\"name\":\"Zahnärztin\"}");
    TestProcess writer;
    writer.start(TestSupport::programPath(QStringLiteral("zvx_kvstore_helper")),
                 {QStringLiteral("write"), QStringLiteral("auth"), key, value});
    QVERIFY(writer.waitForEnd(TestProcess::WaitMs));
    QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(writer.exitCode(), 0);

    auto store = startedStore(QStringLiteral("auth"));
    QVERIFY(store);
    QList<int> errors;
    const QVariant back = store->readSync(key, [&errors](const int &code) { errors << code; });
    QVERIFY(errors.isEmpty());
    QCOMPARE(back.metaType(), QMetaType::fromType<QByteArray>());
    QCOMPARE(back.toByteArray(), value.toUtf8());
}

void TestUnqliteStorage::roundTrip_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("stored");

    QTest::newRow("bytes") << "value-{0f8e}" << QVariant(QByteArray("{\"a\":1}")) << QByteArray("{\"a\":1}");
    QTest::newRow("text as utf-8") << "text" << QVariant(QStringLiteral("Bohrer ÄÖÜ €")) << QStringLiteral("Bohrer ÄÖÜ €").toUtf8();
    QTest::newRow("number as decimal text") << "number" << QVariant(4711) << QByteArray("4711");
    QTest::newRow("empty value") << "empty" << QVariant(QByteArray()) << QByteArray();
    QTest::newRow("binary with zero bytes") << "binary" << QVariant(QByteArray("a\0b\0", 4)) << QByteArray("a\0b\0", 4);
    QTest::newRow("non-ascii key") << "Prüfgerät-Ω" << QVariant(QByteArray("x")) << QByteArray("x");
    QTest::newRow("large value") << "large" << QVariant(QByteArray(3 << 20, 'z')) << QByteArray(3 << 20, 'z');
}

void TestUnqliteStorage::roundTrip()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QByteArray, stored);

    auto store = startedStore(QStringLiteral("trees-{roundtrip}"));
    QVERIFY(store);
    QList<int> writeErrors;
    QObject context;
    store->write(key, QByteArray("earlier"), &context, [&writeErrors](const int &c) { writeErrors << c; });
    store->write(key, value, &context, [&writeErrors](const int &c) { writeErrors << c; });

    QList<int> readErrors;
    const QVariant back = store->readSync(key, [&readErrors](const int &c) { readErrors << c; });
    QVERIFY(readErrors.isEmpty());
    QCOMPARE(back.metaType(), QMetaType::fromType<QByteArray>());
    QCOMPARE(back.toByteArray(), stored);

    QVariant asynchronous;
    store->read(key, &context, [&asynchronous](const QVariant &v) { asynchronous = v; }, {});
    QTRY_VERIFY_WITH_TIMEOUT(asynchronous.isValid(), 5000);
    QCOMPARE(asynchronous.toByteArray(), stored);
    QVERIFY(writeErrors.isEmpty());
}

void TestUnqliteStorage::missingAndEmptyKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("code");
    QTest::newRow("missing") << "never-written" << -6;
    QTest::newRow("empty key") << "" << -3;
}

void TestUnqliteStorage::missingAndEmptyKeys()
{
    QFETCH(QString, key);
    QFETCH(int, code);

    auto store = startedStore(QStringLiteral("things"));
    QVERIFY(store);
    QObject context;
    Outcome read;
    store->read(key, &context, [&read](const QVariant &v) { read.results << v; },
                [&read](const int &c) { read.errors << c; });
    QTRY_COMPARE_WITH_TIMEOUT(read.errors, QList<int>{code}, 5000);
    QVERIFY(read.results.isEmpty());

    Outcome sync;
    const QVariant back = store->readSync(key, [&sync](const int &c) { sync.errors << c; });
    QVERIFY(!back.isValid());
    QCOMPARE(sync.errors, QList<int>{code});

    if (key.isEmpty()) {
        QList<int> writeErrors;
        store->write(key, QByteArray("x"), &context, [&writeErrors](const int &c) { writeErrors << c; });
        QTRY_COMPARE_WITH_TIMEOUT(writeErrors, QList<int>{code}, 5000);
    }
}

void TestUnqliteStorage::overlongKeyRefusedAndStoreStillWorks()
{
    auto store = startedStore(QStringLiteral("things"));
    QVERIFY(store);
    QObject context;
    QList<int> errors;
    const QString longKey(4000, QLatin1Char('k'));
    store->write(longKey, QByteArray("x"), &context, [&errors](const int &c) { errors << c; });
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 5000);
    QVERIFY(errors.first() < 0);
    // The failed write left no transaction behind.
    store->write(QStringLiteral("after"), QByteArray("ok"), &context, [&errors](const int &c) { errors << c; });
    QCOMPARE(store->readSync(QStringLiteral("after")).toByteArray(), QByteArray("ok"));
    QCOMPARE(errors.size(), 1);
}

void TestUnqliteStorage::unopenableFile()
{
    // A regular file where the store's directory should be.
    const QString base = SystemHelper::configurationBasePath();
    const QString moved = base + QStringLiteral(".away");
    QVERIFY(QDir().rename(base, moved));
    {
        QFile blocker(base);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    const auto restore = qScopeGuard([&] {
        QFile::remove(base);
        QDir().rename(moved, base);
    });

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Cannot open store file .*/things\\.db: .+")));
    auto store = startedStore(QStringLiteral("things"));
    QVERIFY(store); // initialized was emitted all the same

    QObject context;
    Outcome outcome;
    store->write(QStringLiteral("devices"), QByteArray("[]"), &context,
                 [&outcome](const int &c) { outcome.errors << c; });
    store->read(QStringLiteral("devices"), &context, [&outcome](const QVariant &v) { outcome.results << v; },
                [&outcome](const int &c) { outcome.errors << c; });
    // Waiting does not mend it: the code of no cause that goes away.
    const int failed = StorageProvider::Failed;
    QVERIFY(!StorageProvider::mayHeal(failed));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.errors, (QList<int>{failed, failed}), 5000);
    QList<int> syncErrors;
    QVERIFY(!store->readSync(QStringLiteral("devices"), [&syncErrors](const int &c) { syncErrors << c; }).isValid());
    QCOMPARE(syncErrors, QList<int>{failed});
    QVERIFY(outcome.results.isEmpty());
    auto *kv = qobject_cast<UnqliteStorage *>(store.get());
    QVERIFY(kv);
    kv->writeBatch({{QStringLiteral("devices"), QByteArray("[]")}}, &context,
                   [&outcome](const QVariant &v) { outcome.results << v; },
                   [&outcome](const int &c) { outcome.errors << c; });
    kv->readPrefix(QStringLiteral("dev"), &context, [&outcome](const QVariant &v) { outcome.results << v; },
                   [&outcome](const int &c) { outcome.errors << c; });
    QTRY_COMPARE_WITH_TIMEOUT(outcome.errors, (QList<int>{failed, failed, failed, failed}), 5000);
    QVERIFY(outcome.results.isEmpty());
}

void TestUnqliteStorage::killedWriterLosesNoConfirmedWrite()
{
    TestProcess writer;
    writer.start(TestSupport::programPath(QStringLiteral("zvx_kvstore_helper")),
                 {QStringLiteral("stream"), QStringLiteral("crash"), QStringLiteral("100000")});
    QVERIFY(writer.waitForStarted(TestProcess::WaitMs));
    QByteArray printed;
    QElapsedTimer timer;
    timer.start();
    while (printed.count("\nkey-") < 60 && timer.elapsed() < TestProcess::WaitMs && writer.state() == QProcess::Running) {
        writer.waitForReadyRead(1000);
        printed += writer.readAllStandardOutput();
    }
    QVERIFY2(printed.count("\nkey-") >= 60, printed.right(200).constData());
    writer.kill(); // SIGKILL, in the middle of the stream
    QVERIFY(writer.waitForEnd(TestProcess::WaitMs));
    QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
    printed += writer.readAllStandardOutput();

    QStringList keys;
    for (const QByteArray &line : printed.split('\n')) {
        if (line.startsWith("key-"))
            keys << QString::fromUtf8(line);
    }
    QVERIFY(keys.size() >= 60);

    auto store = startedStore(QStringLiteral("crash"));
    QVERIFY(store);
    for (const QString &key : std::as_const(keys)) {
        QList<int> errors;
        const QVariant value = store->readSync(key, [&errors](const int &c) { errors << c; });
        QVERIFY2(errors.isEmpty(), qPrintable(key));
        QCOMPARE(value.toByteArray(), streamValue(key.mid(4).toInt()));
    }
    // The file is usable for writing again.
    QObject context;
    QList<int> errors;
    store->write(QStringLiteral("after-crash"), QByteArray("fine"), &context, [&errors](const int &c) { errors << c; });
    QCOMPARE(store->readSync(QStringLiteral("after-crash")).toByteArray(), QByteArray("fine"));
    QVERIFY(errors.isEmpty());
}

// Puts and removals as one transaction: committed together, or, when one
// fails, none of them.
void TestUnqliteStorage::batchIsAllOrNothing()
{
    auto store = startedStore(QStringLiteral("batch"));
    QVERIFY(store);
    auto *kv = qobject_cast<UnqliteStorage *>(store.get());
    QVERIFY(kv);
    QObject context;
    kv->write(QStringLiteral("a"), QByteArray("1"), &context, {});
    kv->write(QStringLiteral("b"), QByteArray("2"), &context, {});

    int committed = 0;
    QList<int> errors;
    const auto onCommitted = [&committed](const QVariant &) { ++committed; };
    const auto onError = [&errors](const int &code) { errors << code; };
    kv->writeBatch({{QStringLiteral("c"), QByteArray("3")},
                    {QStringLiteral("a"), QByteArray(), true},
                    {QStringLiteral("never-written"), QByteArray(), true},
                    {QStringLiteral("b"), QByteArray("22")}},
                   &context, onCommitted, onError);
    QTRY_COMPARE_WITH_TIMEOUT(committed, 1, 5000);
    QVERIFY(errors.isEmpty());
    QList<int> missing;
    QVERIFY(!store->readSync(QStringLiteral("a"), [&missing](const int &code) { missing << code; }).isValid());
    QCOMPARE(missing, QList<int>{-6});
    QCOMPARE(store->readSync(QStringLiteral("b")).toByteArray(), QByteArray("22"));
    QCOMPARE(store->readSync(QStringLiteral("c")).toByteArray(), QByteArray("3"));

    // The empty key fails the batch: the removal and the put before it are
    // undone with it.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Failed to write key  to store batch: code -3")));
    kv->writeBatch({{QStringLiteral("d"), QByteArray("4")},
                    {QStringLiteral("b"), QByteArray(), true},
                    {QString(), QByteArray("x")}},
                   &context, onCommitted, onError);
    QTRY_COMPARE_WITH_TIMEOUT(errors, QList<int>{-3}, 5000);
    QCOMPARE(committed, 1);
    QCOMPARE(store->readSync(QStringLiteral("b")).toByteArray(), QByteArray("22"));
    QVERIFY(!store->readSync(QStringLiteral("d")).isValid());
    // The store goes on after the failed batch.
    kv->writeBatch({{QStringLiteral("e"), QByteArray("5")}}, &context, onCommitted, onError);
    QTRY_COMPARE_WITH_TIMEOUT(committed, 2, 5000);
    QCOMPARE(store->readSync(QStringLiteral("e")).toByteArray(), QByteArray("5"));
}

void TestUnqliteStorage::prefixReadsItsRecordsInKeyOrder()
{
    const QStringList keys{QStringLiteral("rec/0010"), QStringLiteral("rec"), QStringLiteral("rec/0002"),
                           QStringLiteral("red/0001"), QStringLiteral("rec/0001"), QStringLiteral("re"),
                           QStringLiteral("rec/\u00e4")};
    {
        auto store = startedStore(QStringLiteral("prefix"));
        QVERIFY(store);
        for (const QString &key : keys)
            store->write(key, QByteArray("value of ") + key.toUtf8(), nullptr, {});
        store->readSync(QStringLiteral("rec"));
    }
    // Read back after a restart of the store.
    auto store = startedStore(QStringLiteral("prefix"));
    QVERIFY(store);
    auto *kv = qobject_cast<UnqliteStorage *>(store.get());
    QVERIFY(kv);
    QObject context;
    const auto readPrefix = [&](const QString &prefix) {
        std::optional<QStringList> found;
        kv->readPrefix(
            prefix, &context,
            [&found](const QVariant &records) {
                QStringList list;
                for (const QVariant &entry : records.toList()) {
                    const QVariantList record = entry.toList();
                    const QString key = record.value(0).toString();
                    // Each key with its own value, as bytes.
                    if (record.value(1).typeId() != QMetaType::QByteArray
                        || record.value(1).toByteArray() != QByteArray("value of ") + key.toUtf8())
                        list << QStringLiteral("wrong value for ") + key;
                    list << key;
                }
                found = list;
            },
            [&found](const int &code) { found = QStringList{QStringLiteral("error %1").arg(code)}; });
        return QTest::qWaitFor([&found] { return found.has_value(); }, 5000) ? *found : QStringList{"no answer"};
    };
    QCOMPARE(readPrefix(QStringLiteral("rec/")),
             (QStringList{"rec/0001", "rec/0002", "rec/0010", QStringLiteral("rec/\u00e4")}));
    QCOMPARE(readPrefix(QStringLiteral("rec")),
             (QStringList{"rec", "rec/0001", "rec/0002", "rec/0010", QStringLiteral("rec/\u00e4")}));
    QCOMPARE(readPrefix(QStringLiteral("nothing/")), QStringList());
    QCOMPARE(readPrefix(QString()).size(), keys.size());
}

// Writes that nobody waits for (the device trees) into a store that fills
// up: every failure is logged with store, key and code, and the full store
// is reported once as a critical line.
void TestUnqliteStorage::fullStoreIsReportedWithoutAnyoneWaiting()
{
    // Its lines in a window of their own.
    LogBurstClock clock;
    clock.nextWindow();
    qputenv("ZVXKVMAPSIZE", QByteArray::number(256 * 1024));
    auto store = startedStore(QStringLiteral("trees-{full}"));
    qunsetenv("ZVXKVMAPSIZE");
    QVERIFY(store);
    // Its map's size, not the disk's room: said as what it is, with the
    // setting that sizes it, and counted.
    QTest::ignoreMessage(QtCriticalMsg, "Store trees-{full} refused a write: it is at its size limit of 262144 bytes "
                                        "(ZVXKVMAPSIZE sets it), whatever room the disk has; 1 write(s) refused so far");
    QTest::failOnWarning(QRegularExpression(QStringLiteral("is full: its writes fail until it has room again")));
    for (int i = 0; i < 12; ++i) {
        if (i >= 5) // a value each time: the first few still fit
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                "Failed to write key tree-%1 to store trees-\\{full\\}: code -79").arg(i)));
        store->write(QStringLiteral("tree-%1").arg(i), QByteArray(60 * 1024, 'x'), nullptr, {});
    }
    store->readSync(QStringLiteral("tree-0"));
}

// A disk without room fails the writes as a full map does (-73, and the line
// that calls the store full), not as an I/O error: the writer runs on a small
// file system of its own, in a mount namespace of its own.
void TestUnqliteStorage::fullDiskIsReportedAsFull()
{
    const SmallDiskRun writer = runOnSmallDisk(QString(), {QStringLiteral("stream"), QStringLiteral("disk"),
                                                           QStringLiteral("100000")});
    if (!writer.possible)
        QSKIP("no mount namespace with a file system of its own can be made here");
    // Keys were written, then the disk was full.
    QVERIFY2(writer.output.count("key-") > 10, writer.errors.constData());
    QCOMPARE(writer.exitCode, 1);
    QVERIFY2(writer.errors.contains("to store disk: code -73"), writer.errors.constData());
    QVERIFY2(writer.errors.contains("Store disk is full: its writes fail until it has room again"),
             writer.errors.constData());
}

// A new store on a disk without room: LMDB would write its new lock file
// through a shared map and die on the page the disk cannot give (SIGBUS).
// The open fails as full instead and leaves no file behind; a started store
// answers full, and both open and work once a file made room.
void TestUnqliteStorage::newStoreOnFullDiskOpensOnceThereIsRoom()
{
    const SmallDiskRun run = runOnSmallDisk(QStringLiteral("dd if=/dev/zero of=\"$1/filler\" bs=4096 2>/dev/null"),
                                            {QStringLiteral("fulldisk"), QStringLiteral("trees-{new}"),
                                             smallDisk() + QStringLiteral("/filler")});
    if (!run.possible)
        QSKIP("no mount namespace with a file system of its own can be made here");
    QVERIFY2(run.exitStatus == QProcess::NormalExit && run.exitCode == 0,
             qPrintable(QStringLiteral("exit %1 (crashed: %2): %3")
                            .arg(run.exitCode)
                            .arg(run.exitStatus == QProcess::CrashExit)
                            .arg(QString::fromUtf8(run.output + run.errors))));
    QStringList steps = QString::fromUtf8(run.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    steps.removeIf([](const QString &line) { return line.startsWith(QLatin1String("Configuration base path")); });
    QCOMPARE(steps, (QStringList{"open -73", "left 0", "started -73", "read -73 ", "room", "read 0 provider",
                                 "started 0", "open 0", "store 0 fetch 0 engine"}));
    // One line for the store that could not open, however often it was tried.
    QCOMPARE(run.errors.count("Store trees-{new} is full: the disk has no room to open its file"), 1);
}

// A map size below the least the engine takes is said, once for all the
// stores that read it.
void TestUnqliteStorage::mapSizeBelowMinimumIsSaidOnce()
{
    qputenv("ZVXKVMAPSIZE", "65535");
    const auto unset = qScopeGuard([] { qunsetenv("ZVXKVMAPSIZE"); });
    const QRegularExpression line(QStringLiteral("^ZVXKVMAPSIZE=65535 is ignored: it must be a number of bytes of at "
                                                 "least 65536; stores take the default map size of 4294967296 bytes$"));
    QTest::ignoreMessage(QtWarningMsg, line);
    QTest::failOnWarning(line);
    for (const QString &name : {QStringLiteral("small-map-1"), QStringLiteral("small-map-2")}) {
        auto store = startedStore(name);
        QVERIFY(store);
        QCOMPARE(qobject_cast<UnqliteStorage *>(store.get())->mapSize(), qint64(4) << 30);
    }
}

namespace {
// Every store's thread logs: the lines are kept under a lock.
QMutex g_linesMutex;
QStringList g_kept;
QtMessageHandler g_before = nullptr;
void keepLine(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker lock(&g_linesMutex);
    g_kept << text;
}
QStringList keptLines()
{
    QMutexLocker lock(&g_linesMutex);
    return g_kept;
}
} // namespace

// A disk that another user fills fails every write of every store: the line
// for each is written at most Logger::WarningBurst times a window, in all
// stores together; the rest are counted in a note, and the next window's
// lines are written again.
void TestUnqliteStorage::failedWritesAreSaidWithinTheLinesLimit()
{
    LogBurstClock clock;
    // Past any window an earlier test opened, on the system's clock or one
    // window ahead of it.
    clock.advance(3 * Logger::WarningWindowSecs);
    qputenv("ZVXKVMAPSIZE", QByteArray::number(256 * 1024));
    auto first = startedStore(QStringLiteral("trees-{bounded1}"));
    auto second = startedStore(QStringLiteral("trees-{bounded2}"));
    qunsetenv("ZVXKVMAPSIZE");
    QVERIFY(first && second);
    {
        QMutexLocker lock(&g_linesMutex);
        g_kept.clear();
    }
    g_before = qInstallMessageHandler(keepLine);
    const auto restore = qScopeGuard([] { qInstallMessageHandler(g_before); });
    const int writes = 3 * Logger::WarningBurst;
    for (int i = 0; i < writes; ++i) {
        for (StorageProvider *store : {first.get(), second.get()})
            store->write(QStringLiteral("tree-%1").arg(i), QByteArray(60 * 1024, 'x'), nullptr, {});
    }
    int refused = 0;
    for (int i = 0; i < writes; ++i) {
        for (StorageProvider *store : {first.get(), second.get()}) {
            if (!store->readSync(QStringLiteral("tree-%1").arg(i)).isValid())
                ++refused;
        }
    }
    QVERIFY2(refused > 2 * Logger::WarningBurst, qPrintable(QString::number(refused)));
    const QString failed = QStringLiteral("Failed to write key tree-");
    QCOMPARE(keptLines().filter(failed).size(), Logger::WarningBurst);

    // The next window: the note of those left out, then the line.
    clock.nextWindow();
    first->write(QStringLiteral("tree-next"), QByteArray(60 * 1024, 'x'), nullptr, {});
    QVERIFY(!first->readSync(QStringLiteral("tree-next")).isValid());
    const QStringList lines = keptLines();
    QCOMPARE(lines.filter(failed).size(), Logger::WarningBurst + 1);
    const QString note = QStringLiteral("(%1 more of the next line were suppressed in the last 60 s)")
                             .arg(refused - Logger::WarningBurst);
    QVERIFY2(lines.contains(note), qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY(lines.indexOf(note) < lines.indexOf(lines.filter(QStringLiteral("key tree-next")).value(0)));
}

namespace {

// A store with many small records and, written last, a large one whose
// bytes are easy to find in its file.
const QByteArray LargeValue = QByteArray("large-value|").repeated(2048);

QString fileOf(const QString &name)
{
    return StorageProvider::filesOf(Types::Unqlite, name).constFirst();
}

void removeFilesOf(const QString &name)
{
    const QDir folder(SystemHelper::configurationBasePath());
    for (const QString &left : folder.entryList({name + QStringLiteral(".db*")}, QDir::Files | QDir::System))
        QFile::remove(folder.filePath(left));
}

bool fill(StorageProvider *store)
{
    for (int i = 0; i < 100; ++i)
        store->write(QStringLiteral("key-%1").arg(i), QByteArray(300, char('a' + i % 26)), nullptr, {});
    store->write(QStringLiteral("large"), LargeValue, nullptr, {});
    return store->readSync(QStringLiteral("large")).toByteArray() == LargeValue;
}

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The files name's store set aside.
QStringList setAsideFilesOf(const QString &name)
{
    return QDir(SystemHelper::configurationBasePath())
        .entryList({name + QStringLiteral(".db.damaged-*")}, QDir::Files);
}

} // namespace

void TestUnqliteStorage::aFileCutShortWhileOpenIsSetAside_data()
{
    // The request that meets the cut first.
    QTest::addColumn<QString>("request");
    // Where the file is cut: "nothing", "headers" (the engine's two header
    // pages left), "first page" (and one page of records), "inside" (the
    // large value).
    QTest::addColumn<QString>("cut");
    for (const char *cut : {"nothing", "headers", "first page"}) {
        for (const char *request : {"write", "batch", "read", "read at once", "prefix"})
            QTest::newRow(qPrintable(QStringLiteral("%1, cut to %2").arg(QLatin1String(request), QLatin1String(cut))))
                << QString::fromLatin1(request) << QString::fromLatin1(cut);
    }
    // The records before it whole: the value itself reads past the end.
    for (const char *request : {"read", "read at once", "prefix"})
        QTest::newRow(qPrintable(QStringLiteral("%1, cut inside a value").arg(QLatin1String(request))))
            << QString::fromLatin1(request) << QStringLiteral("inside");
}

// A store's file cut short while it is open (by a tool, a restore, a disk
// fault): a read past its end faults instead of failing. The first request
// that meets it gets its answer from a new file, the file cut short is set
// aside as it is (a file cut to nothing holds nothing: the store goes on in
// it), the process lives and lines say it.
void TestUnqliteStorage::aFileCutShortWhileOpenIsSetAside()
{
    QFETCH(QString, request);
    QFETCH(QString, cut);
    const QString name = QStringLiteral("cutshort");
    removeFilesOf(name);
    const QString path = fileOf(name);
    auto store = startedStore(name);
    QVERIFY(store);
    QVERIFY(fill(store.get()));
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    qint64 cutTo = 0;
    if (cut == QLatin1String("headers")) {
        cutTo = 2 * page;
    } else if (cut == QLatin1String("first page")) {
        cutTo = 3 * page;
    } else if (cut == QLatin1String("inside")) {
        const qint64 at = contentsOf(path).indexOf(LargeValue.left(64));
        QVERIFY(at > 0);
        cutTo = (at / page + 2) * page;
        QVERIFY(cutTo < at + LargeValue.size());
    }
    const bool setAside = cutTo > 0;
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Store file .*/cutshort\\.db failed under its open handle")));
    if (setAside)
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("Store file .*/cutshort\\.db is damaged .* It is set aside as "
                                                               ".*/cutshort\\.db\\.damaged-")));
    QCOMPARE(::truncate(QFile::encodeName(path).constData(), cutTo), 0);

    auto *keyValue = static_cast<UnqliteStorage *>(store.get());
    const QString key = cut == QLatin1String("inside") ? QStringLiteral("large") : QStringLiteral("key-1");
    QObject context;
    Outcome outcome;
    const auto result = [&outcome](const QVariant &v) { outcome.results << v; };
    const auto error = [&outcome](const int &code) { outcome.errors << code; };
    if (request == QLatin1String("write")) {
        store->write(QStringLiteral("new"), QByteArray("value"), &context, error);
        store->readSync(QStringLiteral("new"));
    } else if (request == QLatin1String("batch")) {
        keyValue->writeBatch({UnqliteStorage::Change{QStringLiteral("new"), QByteArray("value")},
                              UnqliteStorage::Change{QStringLiteral("key-1"), QByteArray("changed")}},
                             &context, result, error);
        QTRY_COMPARE_WITH_TIMEOUT(outcome.results.size() + outcome.errors.size(), 1, 5000);
        QCOMPARE(outcome.results.size(), 1);
    } else if (request == QLatin1String("read")) {
        store->read(key, &context, result, error);
        QTRY_COMPARE_WITH_TIMEOUT(outcome.errors, QList<int>{KvEngine::NotFound}, 5000);
    } else if (request == QLatin1String("read at once")) {
        QCOMPARE(store->readSync(key, error), QVariant());
        QCOMPARE(outcome.errors, QList<int>{KvEngine::NotFound});
    } else {
        keyValue->readPrefix(QString(), &context, result, error);
        QTRY_COMPARE_WITH_TIMEOUT(outcome.results.size() + outcome.errors.size(), 1, 5000);
        QCOMPARE(outcome.results, QList<QVariant>{QVariant(QVariantList())});
    }
    QCOMPARE(outcome.errors.isEmpty(), request != QLatin1String("read") && request != QLatin1String("read at once"));
    QCOMPARE(store->setAside(), setAside);
    const QStringList kept = setAsideFilesOf(name);
    QCOMPARE(kept.size(), setAside ? 1 : 0);
    if (setAside)
        QCOMPARE(QFileInfo(SystemHelper::configurationBasePath() + QLatin1Char('/') + kept.constFirst()).size(), cutTo);

    // What was written went to the new file, which takes what follows.
    const bool wrote = request == QLatin1String("write") || request == QLatin1String("batch");
    QCOMPARE(store->readSync(QStringLiteral("new")).toByteArray(), wrote ? QByteArray("value") : QByteArray());
    store->write(QStringLiteral("after"), QByteArray("value"), &context, error);
    QCOMPARE(store->readSync(QStringLiteral("after")).toByteArray(), QByteArray("value"));
    QCOMPARE(store->timesSetAside(), setAside ? 1 : 0);
    store.reset();
    removeFilesOf(name);
}

// A file damaged below the file system after a clean close: its size and
// times are as the close left them, so the note of that close spares the
// next open its walk; a record's size now reaches past the end of the
// file. The first read of it at the start sets the file aside instead of
// ending the process.
void TestUnqliteStorage::aFileDamagedBelowTheFileSystemIsSetAsideAtTheStart()
{
    const QString name = QStringLiteral("belowthefs");
    removeFilesOf(name);
    const QString path = fileOf(name);
    const QByteArray file = QFile::encodeName(path);
    {
        auto store = startedStore(name);
        QVERIFY(store);
        QVERIFY(fill(store.get()));
    }
    QString why;
    const QByteArray notes = KvLockFolder::find(&why);
    if (notes.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no folder in memory for the notes: %1").arg(why)));
    struct stat before{};
    QCOMPARE(::stat(file.constData(), &before), 0);
    const QByteArray note = notes + '/'
                            + QCryptographicHash::hash("whole:" + QByteArray::number(qulonglong(before.st_dev)) + ':'
                                                           + QByteArray::number(qulonglong(before.st_ino)),
                                                       QCryptographicHash::Sha256)
                                  .toHex()
                                  .left(32)
                            + ".whole";
    // A close within the clock tick of the last change leaves no note:
    // opened and closed until one does (an open that may write removes any
    // note, one of an earlier file with the same inode too).
    QDeadlineTimer deadline(20000);
    do {
        KvEngine::Database *db = nullptr;
        QCOMPARE(KvEngine::open(&db, path, KvEngine::OpenReadWrite), int(KvEngine::Ok));
        QVERIFY(!QFileInfo::exists(QFile::decodeName(note)));
        KvEngine::close(db);
    } while (!QFileInfo::exists(QFile::decodeName(note)) && !deadline.hasExpired());
    QVERIFY(QFileInfo::exists(QFile::decodeName(note)));
    QCOMPARE(::stat(file.constData(), &before), 0);

    // The large value's node: its size (two 16-bit halves) before its flags
    // and its key's length, the key after them.
    QByteArray bytes = contentsOf(path);
    const qsizetype keyAt = bytes.indexOf(QByteArray("\x01\x00\x05\x00large", 9));
    QVERIFY(keyAt >= 4);
    const qsizetype nodeAt = keyAt - 4;
    const quint32 size = quint8(bytes[nodeAt]) | quint8(bytes[nodeAt + 1]) << 8 | quint8(bytes[nodeAt + 2]) << 16
                         | quint8(bytes[nodeAt + 3]) << 24;
    QCOMPARE(size, quint32(LargeValue.size()));
    const qsizetype valueAt = bytes.indexOf(LargeValue.left(64));
    QVERIFY(valueAt > 0);
    const quint32 reaching = quint32(before.st_size - valueAt + 4 * ::sysconf(_SC_PAGESIZE));
    for (int i = 0; i < 4; ++i)
        bytes[nodeAt + i] = char((reaching >> (8 * i)) & 0xff);
    const int fd = ::open(file.constData(), O_WRONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(::pwrite(fd, bytes.constData() + nodeAt, 4, nodeAt), ssize_t(4));
    // Its times as before; the note says the change time the close saw
    // (which no call sets back).
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    QCOMPARE(::futimens(fd, times), 0);
    ::close(fd);
    struct stat after{};
    QCOMPARE(::stat(file.constData(), &after), 0);
    QCOMPARE(after.st_size, before.st_size);
    {
        QFile noted(QFile::decodeName(note));
        QVERIFY(noted.open(QIODevice::ReadWrite));
        QByteArray text = noted.readAll();
        const qint64 was = qint64(before.st_ctim.tv_sec) * 1000000000 + before.st_ctim.tv_nsec;
        const qint64 now = qint64(after.st_ctim.tv_sec) * 1000000000 + after.st_ctim.tv_nsec;
        const qsizetype changedAt = text.indexOf(QByteArray(reinterpret_cast<const char *>(&was), sizeof was));
        QVERIFY(changedAt > 0);
        text.replace(changedAt, sizeof now, QByteArray(reinterpret_cast<const char *>(&now), sizeof now));
        QVERIFY(noted.seek(0));
        QCOMPARE(noted.write(text), text.size());
    }

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Store file .*/belowthefs\\.db failed under its open handle")));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral(
                                            "Store file .*/belowthefs\\.db is damaged .* It is set aside as")));
    auto store = startedStore(name);
    QVERIFY(store);
    QCOMPARE(store->openError(), int(KvEngine::Ok));
    QList<int> errors;
    QCOMPARE(store->readSync(QStringLiteral("large"), [&errors](const int &code) { errors << code; }), QVariant());
    QCOMPARE(errors, QList<int>{KvEngine::NotFound});
    QVERIFY(store->setAside());
    const QStringList kept = setAsideFilesOf(name);
    QCOMPARE(kept.size(), 1);
    QCOMPARE(contentsOf(SystemHelper::configurationBasePath() + QLatin1Char('/') + kept.constFirst()), bytes);
    store->write(QStringLiteral("after"), QByteArray("value"), nullptr, {});
    QCOMPARE(store->readSync(QStringLiteral("after")).toByteArray(), QByteArray("value"));
    store.reset();
    removeFilesOf(name);
}

QTEST_GUILESS_MAIN(TestUnqliteStorage)
#include "tst_unqlitestorage.moc"
