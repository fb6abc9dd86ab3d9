#include "keptrows.h"
#include "parameterdevicedata.h"
#include "rowcommits.h"
#include "storageprovider_p.h"
#include "systemhelper.h"
#include "tabledevicedata.h"
#include "tablerowcap.h"
#include "testprocess.h"
#include "unstoredrows.h"

#include "devicedatatestutil.h"
#include "heldsqlitelock.h"
#include "logburstclock.h"

#include <QtTest>

#include <QDataStream>
#include <QDir>
#include <QScopeGuard>
#include <QUuid>

#include <memory>
#include <optional>

#include <sys/stat.h>

using DeviceDataTest::json;

// The typed items on real stores: value history in a volatile store, rows in
// an SQL store, both in the test's own configuration directory.
class TestDeviceItems : public QObject
{
    Q_OBJECT

private:
    StorageProvider *startStore(Types::StorageProviderType type, const QString &name);
    StoragesList stores;

private slots:
    void initTestCase();
    void kindsTakeTheirOwnTemplate_data();
    void kindsTakeTheirOwnTemplate();
    void propertyNeedsMeta();
    void historyOnlyWithCacheAndId();
    void rowsWrittenInOneMillisecondAreKept();
    void tableWithoutHeadersHasNoTable();
    void tablesAreIndexedByChangeTime();
    void confirmWithoutSqlStoreAnswersFalse();
    void messageTableKeepsItsNewestRows();
    void listRowsTakeKeysOfTheirOwn_data();
    void listRowsTakeKeysOfTheirOwn();
    void failedInsertRemovesNoRow();
    void failedRowsGoInOnceThereIsRoom_data();
    void failedRowsGoInOnceThereIsRoom();
    void listsEndingInAnAllClearKeepTheCap();
    void allClearOnAFullDiskClearsOnceThereIsRoom();
    void keysStayAboveAnEarlierRunsAfterTheClockStepsBack_data();
    void keysStayAboveAnEarlierRunsAfterTheClockStepsBack();
    void keysStayAboveAnEarlierRunsWhenTheFirstReadFails();
    void rowsWaitForTheKeysOfAnEarlierRun_data();
    void rowsWaitForTheKeysOfAnEarlierRun();
    void rowsKeptWhileTheKeysCouldNotBeReadGoAboveThem_data();
    void rowsKeptWhileTheKeysCouldNotBeReadGoAboveThem();
    void onlyAFullDiskIsWaitedFor_data();
    void onlyAFullDiskIsWaitedFor();
    void aListIsAnsweredRowByRow_data();
    void aListIsAnsweredRowByRow();
    void aCapWhoseKeysCannotBeReadAsksAgain();
    void capLinesAreBoundedForAllTablesTogether();
    void confirmationOnAFullDiskIsStoredOnceThereIsRoom();
    void confirmationIsAnsweredOnceItIsStored_data();
    void confirmationIsAnsweredOnceItIsStored();
    void untoldCountsAreToldOnceTheirWindowEnds_data();
    void untoldCountsAreToldOnceTheirWindowEnds();
    void aStopMakesALastTryAtWhatWaits_data();
    void aStopMakesALastTryAtWhatWaits();
    void aTableThatGoesSendsWhatWaitsBesideAnInsert_data();
    void aTableThatGoesSendsWhatWaitsBesideAnInsert();
    void aSnapshotReadSeesWhatWaitedBesideAnInsert_data();
    void aSnapshotReadSeesWhatWaitedBesideAnInsert();
    void rowsAStopKeptCountTowardTheCap_data();
    void rowsAStopKeptCountTowardTheCap();
    void aStopKeepsNoMoreThanAStartReads();
    void tablesTakenAndNotStoredCountTowardWhatAStopKeeps();
    void aPathOfKeptRowsThatIsNoFileIsSetAside_data();
    void aPathOfKeptRowsThatIsNoFileIsSetAside();

private:
    bool sqlite(const QString &statement);
    // Makes the table's inserts fail as on a full disk, or go in again.
    bool setDiskFull(const QString &table, bool full);
    // Makes the table's inserts fail with that message.
    bool setRefusal(const QString &table, const QString &message);
    // Lets the store's answers to every request so far reach the tables.
    void takeAnswers();
};

StorageProvider *TestDeviceItems::startStore(Types::StorageProviderType type, const QString &name)
{
    StorageProvider *store = StorageProvider::createStorageProvider(type, name, this);
    if (!store)
        return nullptr;
    QSignalSpy initialized(store, &StorageProvider::initialized);
    store->start();
    if (initialized.isEmpty() && !initialized.wait(10000))
        return nullptr;
    return store;
}

void TestDeviceItems::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
    StorageProvider *volatileStore = startStore(Types::Volatile, "vcache-items");
    StorageProvider *sqlStore = startStore(Types::Sql, "cache-items");
    QVERIFY(volatileStore);
    QVERIFY(sqlStore);
    stores.insert(Types::Volatile, volatileStore);
    stores.insert(Types::Sql, sqlStore);
}

void TestDeviceItems::kindsTakeTheirOwnTemplate_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("propertyType");
    QTest::addColumn<QStringList>("ownKeys");
    QTest::newRow("number") << "NumberDeviceData" << "ParameterNumber"
                            << QStringList{"precision", "unit", "ranges", "widget", "min", "max", "step"};
    QTest::newRow("option") << "OptionDeviceData" << "ParameterOption" << QStringList{"options", "widget"};
    QTest::newRow("value") << "ValueDeviceData" << "ParameterValue" << QStringList{"widget"};
    QTest::newRow("group") << "GroupDeviceData" << "Group" << QStringList{};
    QTest::newRow("toggle") << "GroupToggleDeviceData" << "GroupToggle" << QStringList{"toggleElementId"};
    QTest::newRow("parameter") << "ParameterDeviceData" << "" << QStringList{};
}

void TestDeviceItems::kindsTakeTheirOwnTemplate()
{
    QFETCH(QString, type);
    QFETCH(QString, propertyType);
    QFETCH(QStringList, ownKeys);

    // Created by type name, as the meta tree does.
    const QMetaType metaType = QMetaType::fromName((type + "*").toUtf8());
    QVERIFY(metaType.isValid());
    QVERIFY(metaType.metaObject());
    DeviceData parent(json(R"({"deviceData": {}})"));
    QObject *created = metaType.metaObject()->newInstance(
        Q_ARG(QVariantMap, json(R"({"item": {}})")), Q_ARG(DeviceData *, &parent), Q_ARG(StoragesList, stores));
    QVERIFY(created);
    auto *node = qobject_cast<DeviceData *>(created);
    QVERIFY(node);
    QCOMPARE(node->typeName(), type);
    QCOMPARE(node->branch(DeviceData::BranchType).toString(), type);
    const QVariantMap properties = node->branch(DeviceData::BranchProperties).toMap();
    QCOMPARE(properties.value("type").toString(), propertyType);
    QCOMPARE(properties.value("enabled"), QVariant(true));
    for (const QString &key : ownKeys)
        QVERIFY2(properties.contains(key), qPrintable(key));
    if (type == "NumberDeviceData") {
        QCOMPARE(properties.value("precision").toInt(), 0);
        QCOMPARE(properties.value("unit"), QVariant(""));
        QCOMPARE(properties.value("widget"), QVariant("Unknown"));
    }
}

void TestDeviceItems::propertyNeedsMeta()
{
    QVERIFY(!PropertyDeviceData::staticMetaObject.newInstance());
    PropertyDeviceData node(json(R"({"p7": {"properties": {"number": "7", "meta": "rw"}}})"), nullptr, stores);
    QCOMPARE(node.typeName(), QString("PropertyDeviceData"));
    QCOMPARE(node.branch(DeviceData::BranchProperties).toMap().value("meta"), QVariant("rw"));
    QVERIFY(node.branch(DeviceData::BranchConfig).toMap().contains("interval"));
}

void TestDeviceItems::historyOnlyWithCacheAndId()
{
    NumberDeviceData node(json(R"({"temp": {}})"), nullptr, stores);
    const QDateTime start = QDateTime::currentDateTimeUtc().addMSecs(-1);

    // No "cache": nothing recorded, the read falls back to the content.
    node.setBranch(DeviceData::BranchValue, "1");
    QVERIFY(!node.readValue(start).isValid());

    node.setBranch(DeviceData::BranchConfig, QVariantMap{{"cache", false}});
    node.setBranch(DeviceData::BranchValue, "2");
    QVERIFY(!node.readValue(start).isValid());

    node.setBranch(DeviceData::BranchConfig, QVariantMap{{"cache", true}});
    // Nothing recorded yet under this id: invalid, so the base rule answers.
    QVERIFY(!node.readValue(start).isValid());
    for (const char *value : {"3", "4", "5"})
        node.setBranch(DeviceData::BranchValue, value);
    const QVariantList history = node.readValue(start).toList();
    QCOMPARE(history.size(), 3);
    QCOMPARE(history.at(0).toMap().first(), QVariant("3"));
    QCOMPARE(history.at(2).toMap().first(), QVariant("5"));
    const QVariant later = node.readValue(QDateTime::currentDateTimeUtc().addSecs(60));
    QVERIFY(later.isValid());
    QVERIFY(later.toList().isEmpty());
    // The branch read at a time answers from the history.
    QCOMPARE(node.branch(DeviceData::BranchValue, start).toList().size(), 3);

    // A node without id records nothing, even with "cache".
    ValueDeviceData unnamed({}, nullptr, stores);
    unnamed.setBranch(DeviceData::BranchConfig, QVariantMap{{"cache", true}});
    unnamed.writeValue("x");
    QVERIFY(!unnamed.readValue(start).isValid());
}

void TestDeviceItems::rowsWrittenInOneMillisecondAreKept()
{
    MessageDeviceData messages(json(R"({"burst": {"properties": {"headers": ["code", "msg", "id", "tAdd", "tConf", "tRem"]}}})"),
                               nullptr, stores);
    QCOMPARE(messages.tableName(), QString("burst"));
    for (int i = 0; i < 5; ++i)
        messages.writeValue(QVariantMap{{"code", QString::number(i + 1)}});
    ReportDeviceData reports(json(R"({"burstReports": {}})"), nullptr, stores);
    for (int i = 0; i < 5; ++i)
        reports.writeValue(QVariantMap{{"id", QString::number(i)}});
    const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    const QVariantList rows = messages.readValue(epoch).toList();
    QCOMPARE(rows.size(), 5);
    QVERIFY(rows.first().toMap().contains("message"));
    QCOMPARE(reports.readValue(epoch).toList().size(), 5);
    // A later read sees nothing older.
    QVERIFY(messages.readValue(QDateTime::currentDateTimeUtc().addSecs(60)).toList().isEmpty());
}

void TestDeviceItems::tablesAreIndexedByChangeTime()
{
    // A table made by an earlier version, without the index.
    StorageProvider *sql = stores.value(Types::Sql);
    sql->write(QString(),
               QVariantMap{{"statement", "create"},
                           {"table", "olderTable"},
                           {"olderTable", QVariantMap{{"code", QVariantMap{{"type", "TEXT"}}},
                                                      {"insertTimestamp", QVariantMap{{"type", "INTEGER"}, {"key", true}}},
                                                      {"modifierTimestamp", QVariantMap{{"type", "INTEGER"}}}}}},
               nullptr, {});
    const auto indexes = [sql](const QString &table) {
        const QString path = SystemHelper::configurationBasePath() + QStringLiteral("/cache-items.db");
        sql->readSync(QString(), {}, QVariantMap{{"statement", "select"}, {"table", table}}); // after the writes
        TestProcess process;
        process.start("sqlite3", {"-readonly", path,
                                  QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '%1'")
                                      .arg(table)});
        process.waitForFinished(TestProcess::WaitMs);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    };
    QCOMPARE(indexes("olderTable"), QString());

    MessageDeviceData fresh(json(R"({"freshTable": {"properties": {"headers": ["code", "id"]}}})"), nullptr, stores);
    MessageDeviceData older(json(R"({"olderTable": {"properties": {"headers": ["code", "id"]}}})"), nullptr, stores);
    QCOMPARE(indexes("freshTable"), QString("freshTable_modifierTimestamp_idx"));
    QCOMPARE(indexes("olderTable"), QString("olderTable_modifierTimestamp_idx"));
}

void TestDeviceItems::tableWithoutHeadersHasNoTable()
{
    MessageDeviceData messages(json(R"({"noHeaders": {"properties": {"headers": []}}})"), nullptr, stores);
    QVERIFY(messages.tableName().isEmpty());
    messages.writeValue(QVariantMap{{"code", "1"}});
    QVERIFY(!messages.readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).isValid());
}

void TestDeviceItems::confirmWithoutSqlStoreAnswersFalse()
{
    MessageDeviceData messages(json(R"({"messages": {}})"), nullptr, {});
    QObject context;
    int answers = 0;
    QVariant outcome;
    messages.confirm(&context, [&](QVariant &result) {
        outcome = result;
        ++answers;
    }, QVariantMap{{"id", "a"}, {"tConf", "1"}});
    QTRY_COMPARE(answers, 1);
    QCOMPARE(outcome, QVariant(false));
}

namespace {

QVariantMap messageTableMeta(const QString &name)
{
    return json(qPrintable(QStringLiteral(R"({"%1": {"properties": {"headers": ["code", "msg", "id", "tAdd", "tConf", "tRem"]}}})")
                               .arg(name)));
}

QVariantList messageRows(const QString &prefix, int count)
{
    QVariantList rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i)
        rows << QVariantMap{{"code", "1"}, {"msg", QStringLiteral("%1%2").arg(prefix).arg(i, 6, 10, QLatin1Char('0'))}};
    return rows;
}

// The rows of a table changed since at, read as a reader of the device
// does: a read that fails for a cause that goes away (on a busy machine,
// one that timed out behind thousands of queued inserts) answers that, not
// rows, and is made again; invalid when it cannot be read.
QVariant rowsSince(const TableDeviceData &table, const QDateTime &at)
{
    const QDeadlineTimer deadline(4 * TestProcess::WaitMs);
    for (int tries = 1;; ++tries) {
        QVariant rows;
        int failure = 0;
        {
            const TableDeviceData::ReadScope reads;
            rows = table.readValue(at);
            failure = reads.failure();
        }
        if (failure == 0)
            return rows;
        if (!StorageProvider::mayHeal(failure) || deadline.hasExpired()) {
            qWarning("The rows of %s cannot be read: code %d after %d tries", qPrintable(table.tableName()), failure,
                     tries);
            return {};
        }
    }
}

// The rows of a table as text -> insert key, by text.
QMap<QString, qint64> keysByText(const TableDeviceData &table)
{
    QMap<QString, qint64> keys;
    for (const QVariant &row : rowsSince(table, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList()) {
        const QVariantMap message = row.toMap().value("message").toMap();
        keys.insert(message.value("msg").toString(), message.value("insertTimestamp").toLongLong());
    }
    return keys;
}

} // namespace

// Every new message text a frame carries adds a row: a table that frames
// write keeps its newest rows, the oldest go first, and a line tells how many
// went. A table written otherwise keeps every row. A table that an earlier
// run left larger is cut when a frame first writes it, not at the start.
void TestDeviceItems::messageTableKeepsItsNewestRows()
{
    constexpr int kMax = 100;
    const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    const auto texts = [epoch](MessageDeviceData &table) {
        QStringList list;
        for (const QVariant &row : table.readValue(epoch).toList())
            list << row.toMap().value("message").toMap().value("msg").toString();
        list.sort();
        return list;
    };
    const auto expected = [](const char *prefix, int from, int to) {
        QStringList list;
        for (int i = from; i < to; ++i)
            list << QStringLiteral("%1%2").arg(prefix).arg(i, 4, 10, QLatin1Char('0'));
        list.sort();
        return list;
    };
    const auto rowsOf = [](const char *prefix, int from, int to) {
        QVariantList rows;
        for (int i = from; i < to; ++i)
            rows << QVariantMap{{"code", "1"}, {"msg", QStringLiteral("%1%2").arg(prefix).arg(i, 4, 10, QLatin1Char('0'))}};
        return rows;
    };
    {
        MessageDeviceData messages(messageTableMeta("capped"), nullptr, stores);
        // Lists as frames bring them, each row a new text, under the cap a
        // frame's write carries.
        for (int list = 0; list < 5; ++list) {
            const TableRowCap::Scope frame(kMax);
            messages.writeValue(rowsOf("m", list * kMax / 5, (list + 1) * kMax / 5));
        }
        QCOMPARE(texts(messages).size(), kMax);
        QTest::ignoreMessage(QtInfoMsg, QStringLiteral("Table capped keeps its newest %1 rows: 30 older rows were removed.")
                                            .arg(kMax).toUtf8());
        {
            const TableRowCap::Scope frame(kMax);
            messages.writeValue(rowsOf("m", kMax, kMax + 30));
        }
        QCOMPARE(texts(messages), expected("m", 30, kMax + 30));
        // Told once the insert that removed them has committed.
        takeAnswers();
        // The all-clear adds no row; rows written later without a frame are
        // held to the cap the table was given.
        messages.writeValue(QVariantMap{{"code", "0x0"}});
        QCOMPARE(texts(messages).size(), kMax);
        QTest::ignoreMessage(QtInfoMsg, QStringLiteral("Table capped keeps its newest %1 rows: 5 older rows were removed.")
                                            .arg(kMax).toUtf8());
        messages.writeValue(rowsOf("m", kMax + 30, kMax + 35));
        QCOMPARE(texts(messages), expected("m", 35, kMax + 35));
        takeAnswers();
    }

    // A device's own history (written other than by frames) keeps every row.
    {
        MessageDeviceData history(messageTableMeta("history"), nullptr, stores);
        history.writeValue(rowsOf("h", 0, kMax + 30));
        history.writeValue(QVariantMap{{"code", "1"}, {"msg", "one more"}});
        QCOMPARE(texts(history).size(), kMax + 31);
    }

    // An earlier run left more rows than the cap (with keys from a clock
    // ahead of this one's): they stay until a frame writes the table; then
    // the oldest go, and new rows come after the kept ones.
    { MessageDeviceData earlierRun(messageTableMeta("left"), nullptr, stores); }
    StorageProvider *sql = stores.value(Types::Sql);
    const qint64 ahead = QDateTime::currentMSecsSinceEpoch() + 3600 * 1000;
    for (int i = 0; i < kMax + 20; ++i) {
        sql->write(QString(),
                   QVariantMap{{"statement", "insert"},
                               {"table", "left"},
                               {"left", QVariantMap{{"code", "1"},
                                                    {"msg", QStringLiteral("n%1").arg(i, 4, 10, QLatin1Char('0'))},
                                                    {"insertTimestamp", ahead + i},
                                                    {"modifierTimestamp", ahead + i}}}},
                   nullptr, {});
    }
    MessageDeviceData again(messageTableMeta("left"), nullptr, stores);
    QCOMPARE(texts(again).size(), kMax + 20);
    QTest::ignoreMessage(QtInfoMsg, QStringLiteral("Table left keeps its newest %1 rows; the older ones were removed.")
                                        .arg(kMax).toUtf8());
    QTest::ignoreMessage(QtInfoMsg, QStringLiteral("Table left keeps its newest %1 rows: 1 older rows were removed.")
                                        .arg(kMax).toUtf8());
    {
        const TableRowCap::Scope frame(kMax);
        again.writeValue(QVariantMap{{"code", "1"}, {"msg", "newest"}});
    }
    takeAnswers();
    const QStringList kept = texts(again);
    QCOMPARE(kept.size(), kMax);
    QCOMPARE(kept.first(), QStringLiteral("n0021"));
    QVERIFY(kept.contains("newest"));
}

bool TestDeviceItems::sqlite(const QString &statement)
{
    // After every request sent so far.
    stores.value(Types::Sql)->readSync(QString(), {}, QVariantMap{{"statement", "select"}, {"table", "sqlite_master"}});
    TestProcess process;
    process.start("sqlite3", {"-cmd", ".timeout 5000", SystemHelper::configurationBasePath() + "/cache-items.db", statement});
    return process.waitForFinished(TestProcess::WaitMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void TestDeviceItems::listRowsTakeKeysOfTheirOwn_data()
{
    QTest::addColumn<int>("cap");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("kept");
    QTest::newRow("a device's own history, kept whole") << 0 << 2000 << 2000;
#if defined(__SANITIZE_ADDRESS__)
    // Every entry is a map of its own: under the sanitizers fewer, still
    // forty times the cap.
    QTest::newRow("a frame's table, 20,000 entries over a cap of 500") << 500 << 20000 << 500;
#else
    QTest::newRow("a frame's table, 100,000 entries over a cap of 500") << 500 << 100000 << 500;
#endif
}

// The rows of one list, written in one millisecond, take keys of their own
// in the list's order. A capped table keys only the entries it keeps, the
// newest, and counts the others in its line: what a list costs the device
// does not grow past the cap.
void TestDeviceItems::listRowsTakeKeysOfTheirOwn()
{
    QFETCH(int, cap);
    QFETCH(int, sent);
    QFETCH(int, kept);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    TableDeviceData::setClock([now] { return now; });
    const auto restore = qScopeGuard([] { TableDeviceData::setClock({}); });
    const QString name = QStringLiteral("list%1").arg(cap);
    MessageDeviceData table(messageTableMeta(name), nullptr, stores);
    if (cap > 0) {
        QTest::ignoreMessage(QtInfoMsg, qPrintable(QStringLiteral("Table %1 keeps its newest %2 rows: 0 older rows were "
                                                                  "removed, and %3 older entries of message lists were "
                                                                  "not written.")
                                                       .arg(name)
                                                       .arg(cap)
                                                       .arg(sent - kept)));
    }
    {
        const TableRowCap::Scope frame(cap);
        table.writeValue(messageRows("e", sent));
    }
    const QMap<QString, qint64> keys = keysByText(table);
    QCOMPARE(keys.size(), kept);
    // By text is by list order: the newest entries, keyed one after another.
    qint64 expected = now;
    for (auto it = keys.cbegin(); it != keys.cend(); ++it, ++expected) {
        QCOMPARE(it.key(), QStringLiteral("e%1").arg(sent - kept + (expected - now), 6, 10, QLatin1Char('0')));
        QCOMPARE(it.value(), expected);
    }
    // Their change time is the clock's: a reader that asks for what changed
    // after it (the cloud, after a confirmed send) is not handed them again.
    const QVariant later = rowsSince(table, QDateTime::fromMSecsSinceEpoch(now + 1, Qt::UTC));
    QVERIFY(later.isValid());
    QVERIFY(later.toList().isEmpty());
}

bool TestDeviceItems::setDiskFull(const QString &table, bool full)
{
    return sqlite(full ? QStringLiteral("CREATE TRIGGER %1Full BEFORE INSERT ON %1 "
                                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END; "
                                        "CREATE TRIGGER %1FullUpdate BEFORE UPDATE ON %1 "
                                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;")
                             .arg(table)
                       : QStringLiteral("DROP TRIGGER %1Full; DROP TRIGGER %1FullUpdate;").arg(table));
}

bool TestDeviceItems::setRefusal(const QString &table, const QString &message)
{
    return sqlite(QStringLiteral("CREATE TRIGGER %1Refuse BEFORE INSERT ON %1 BEGIN SELECT RAISE(ABORT, '%2'); END;")
                      .arg(table, message));
}

void TestDeviceItems::takeAnswers()
{
    stores.value(Types::Sql)->readSync(QString(), {}, QVariantMap{{"statement", "select"}, {"table", "sqlite_master"}});
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

// The oldest rows of a capped table go only once the rows that push them
// out are stored: an insert that fails (a full disk) removes none. The rows
// it could not store, and those that came while they waited, go in with the
// next insert, which commits and cuts the table to the cap, and the line
// tells what that removed.
void TestDeviceItems::failedInsertRemovesNoRow()
{
    constexpr int kMax = 5;
    UnstoredRows::setRetryPauses(100, 200);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    MessageDeviceData table(messageTableMeta("fullDisk"), nullptr, stores);
    const auto write = [&table](const QVariant &rows) {
        const TableRowCap::Scope frame(kMax);
        table.writeValue(rows);
    };
    write(messageRows("a", kMax));
    QCOMPARE(keysByText(table).keys().size(), kMax);

    QVERIFY(setDiskFull("fullDisk", true));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to insert 3 of 3 rows in store cache-items \\(table fullDisk\\)"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Table fullDisk: 3 rows wait for the store"));
    write(messageRows("b", 3));
    const QStringList older = keysByText(table).keys();
    QCOMPARE(older, QStringList({"a000000", "a000001", "a000002", "a000003", "a000004"}));
    // The store's answer reaches the table before the next frame does.
    takeAnswers();

    QVERIFY(setDiskFull("fullDisk", false));
    QTest::ignoreMessage(QtInfoMsg, QStringLiteral("Table fullDisk keeps its newest 5 rows: 4 older rows were removed.").toUtf8());
    QTest::ignoreMessage(QtInfoMsg, QStringLiteral("Table fullDisk: 3 rows that had waited for the store are stored.").toUtf8());
    write(QVariantList{QVariantMap{{"code", "1"}, {"msg", "c000000"}}});
    QTRY_COMPARE(keysByText(table).keys(), QStringList({"a000004", "b000000", "b000001", "b000002", "c000000"}));
    takeAnswers();
}

void TestDeviceItems::failedRowsGoInOnceThereIsRoom_data()
{
    QTest::addColumn<int>("cap");
    QTest::addColumn<bool>("nextList");
    QTest::newRow("two lists of 20 on a full disk, room again, the next try") << 500 << false;
    QTest::newRow("two lists of 20 on a full disk, room again, the next list") << 500 << true;
    QTest::newRow("the same within a cap of 30, the next try") << 30 << false;
    QTest::newRow("the same within a cap of 30, the next list") << 30 << true;
    QTest::newRow("a device's own history, the next try") << 0 << false;
}

// Lists whose insert failed (a full disk) are kept and go in once there is
// room: by the next try after a pause, or ahead of the next list's rows.
// They keep their order before the newer rows, each goes in once, the
// table keeps its cap, and a reader that asks what changed since before
// room came back (the cloud) is handed each of them once.
void TestDeviceItems::failedRowsGoInOnceThereIsRoom()
{
    QFETCH(int, cap);
    QFETCH(bool, nextList);
    UnstoredRows::setRetryPauses(20, 200);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    const QString name = QStringLiteral("room%1%2").arg(cap).arg(nextList ? "n" : "t");
    MessageDeviceData table(messageTableMeta(name), nullptr, stores);
    const auto write = [&table, cap](const QVariant &rows) {
        const TableRowCap::Scope frame(cap);
        table.writeValue(rows);
    };
    const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    // The texts of the rows in the order of their keys.
    const auto inKeyOrder = [&table, epoch] {
        QMap<qint64, QString> byKey;
        for (const QVariant &row : table.readValue(epoch).toList()) {
            const QVariantMap message = row.toMap().value("message").toMap();
            byKey.insert(message.value("insertTimestamp").toLongLong(), message.value("msg").toString());
        }
        return byKey.values();
    };
    QStringList sent;
    const auto list = [&sent](const QString &prefix, int count) {
        const QVariantList rows = messageRows(prefix, count);
        for (const QVariant &row : rows)
            sent << row.toMap().value("msg").toString();
        return rows;
    };

    write(list("a", 5));
    QCOMPARE(inKeyOrder(), sent);
    QTest::qWait(2);
    const QDateTime beforeRoom = QDateTime::currentDateTimeUtc();
    QVERIFY(setDiskFull(name, true));
    write(list("b", 20));
    takeAnswers();
    write(list("c", 20));
    takeAnswers();
    QCOMPARE(inKeyOrder(), sent.mid(0, 5));

    QVERIFY(setDiskFull(name, false));
    if (nextList)
        write(list("d", 3));
    const QStringList expected = cap > 0 ? sent.mid(qMax(0, int(sent.size()) - cap)) : sent;
    QTRY_COMPARE(inKeyOrder(), expected);
    // Each once, and handed once to a reader of what changed since.
    QCOMPARE(table.readValue(epoch).toList().size(), expected.size());
    QStringList changed;
    for (const QVariant &row : table.readValue(beforeRoom).toList())
        changed << row.toMap().value("message").toMap().value("msg").toString();
    changed.sort();
    QCOMPARE(changed, expected.mid(expected.indexOf(sent.at(5)) < 0 ? 0 : expected.indexOf(sent.at(5))));
    QTest::qWait(2);
    const QDateTime afterRoom = QDateTime::currentDateTimeUtc();
    QTest::qWait(100);
    takeAnswers();
    QVERIFY(table.readValue(afterRoom).toList().isEmpty());
    QCOMPARE(table.readValue(epoch).toList().size(), expected.size());
}

// One message and the all-clear in each list, frame after frame: the table
// keeps its cap, and the lines tell only what was removed.
void TestDeviceItems::listsEndingInAnAllClearKeepTheCap()
{
    // More removals than the lines' bound and the removals held in memory.
    constexpr int kMax = 50;
    constexpr int kFrames = 150;
    LogBurstClock clock;
    static QStringList lines;
    static QtMessageHandler previous = nullptr;
    lines.clear();
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (context.category && qstrcmp(context.category, "zvx.device.table") == 0)
            lines << text;
        previous(type, context, text);
    });
    const auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });
    MessageDeviceData table(messageTableMeta("allClear"), nullptr, stores);
    const auto frame = [&table](int i) {
        const TableRowCap::Scope rows(kMax);
        table.writeValue(QVariantList{QVariantMap{{"code", "1"}, {"msg", QStringLiteral("m%1").arg(i, 6, 10, QLatin1Char('0'))}},
                                      QVariantMap{{"code", "0x0"}}});
    };
    for (int i = 0; i < kFrames; ++i) {
        frame(i);
        takeAnswers();
    }
    // A later window of the lines' bound, and one frame more: every row
    // removed is told by now.
    clock.nextWindow();
    frame(kFrames);
    takeAnswers();

    const QMap<QString, qint64> keys = keysByText(table);
    QCOMPARE(keys.size(), kMax);
    QCOMPARE(keys.firstKey(), QStringLiteral("m%1").arg(kFrames + 1 - kMax, 6, 10, QLatin1Char('0')));
    // Every row cleared: the all-clear after it reached the stored rows and
    // those on their way.
    for (const QVariant &row : table.readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList())
        QVERIFY(!row.toMap().value("message").toMap().value("tRem").toString().isEmpty());
    const QRegularExpression told(
        QStringLiteral("^Table allClear keeps its newest %1 rows: (\\d+) older rows were removed").arg(kMax));
    qint64 removed = 0;
    for (const QString &line : std::as_const(lines)) {
        const QRegularExpressionMatch match = told.match(line);
        if (match.hasMatch())
            removed += match.captured(1).toLongLong();
    }
    QCOMPARE(removed, qint64(kFrames + 1 - kMax));
}

// An all-clear while the disk is full reaches the stored rows once there is
// room, and not the rows that came after it; readers of what changed since
// then see it.
void TestDeviceItems::allClearOnAFullDiskClearsOnceThereIsRoom()
{
    UnstoredRows::setRetryPauses(20, 200);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    MessageDeviceData table(messageTableMeta("fullClear"), nullptr, stores);
    const auto write = [this, &table](const QVariant &rows) {
        const TableRowCap::Scope frame(500);
        table.writeValue(rows);
        takeAnswers();
    };
    const auto removedAt = [&table] {
        QMap<QString, QString> removed;
        for (const QVariant &row : table.readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList()) {
            const QVariantMap message = row.toMap().value("message").toMap();
            removed.insert(message.value("msg").toString(), message.value("tRem").toString());
        }
        return removed;
    };
    write(messageRows("a", 2));
    QTest::qWait(2);
    const QDateTime beforeClear = QDateTime::currentDateTimeUtc();
    QVERIFY(setDiskFull("fullClear", true));
    write(QVariantList{QVariantMap{{"code", "0x0"}}});
    write(messageRows("b", 1));
    QCOMPARE(removedAt(), (QMap<QString, QString>{{"a000000", QString()}, {"a000001", QString()}}));

    QVERIFY(setDiskFull("fullClear", false));
    QTRY_COMPARE(removedAt().size(), 3);
    const QMap<QString, QString> removed = removedAt();
    QVERIFY(!removed.value("a000000").isEmpty());
    QCOMPARE(removed.value("a000001"), removed.value("a000000"));
    QVERIFY(removed.value("a000001").toLongLong() >= beforeClear.toMSecsSinceEpoch());
    QCOMPARE(removed.value("b000000"), QString());
    QCOMPARE(table.readValue(beforeClear).toList().size(), 3);
}

void TestDeviceItems::keysStayAboveAnEarlierRunsAfterTheClockStepsBack_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("a device's own message history") << "MessageDeviceData";
    QTest::newRow("reports") << "ReportDeviceData";
}

// A table without a cap, written by a run whose clock was ahead of the
// next run's: the next run's rows take keys above the stored ones, so none
// collides with them and every row is stored.
void TestDeviceItems::keysStayAboveAnEarlierRunsAfterTheClockStepsBack()
{
    QFETCH(QString, type);
    const QString name = QStringLiteral("back%1").arg(type.left(6));
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    TableDeviceData::setClock([&now] { return now; });
    const auto restore = qScopeGuard([] { TableDeviceData::setClock({}); });
    const auto newTable = [&]() -> std::unique_ptr<TableDeviceData> {
        if (type == "ReportDeviceData")
            return std::make_unique<ReportDeviceData>(json(qPrintable(QStringLiteral(R"({"%1": {}})").arg(name))), nullptr,
                                                      stores);
        return std::make_unique<MessageDeviceData>(messageTableMeta(name), nullptr, stores);
    };
    const auto write = [type](TableDeviceData &table, const QString &prefix) {
        QVariantList rows;
        for (int i = 0; i < 3; ++i)
            rows << (type == "ReportDeviceData"
                         ? QVariantMap{{"id", QStringLiteral("%1%2").arg(prefix).arg(i)}}
                         : QVariantMap{{"code", "1"}, {"msg", QStringLiteral("%1%2").arg(prefix).arg(i)}});
        table.writeValue(rows);
    };
    const auto count = [](TableDeviceData &table) {
        return table.readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList().size();
    };
    {
        auto earlier = newTable();
        write(*earlier, "a");
        QCOMPARE(count(*earlier), 3);
    }
    now -= 1; // the clock stepped back
    auto table = newTable();
    write(*table, "b");
    takeAnswers();
    QTRY_COMPARE(count(*table), 6);
}

// The same after a clock step back, when the table's newest keys cannot be
// read as the table starts (another process holds the file locked, and the
// read gives up): no empty table is assumed, the keys are read again with
// a later value, and every row is stored.
void TestDeviceItems::keysStayAboveAnEarlierRunsWhenTheFirstReadFails()
{
    const QString name = QStringLiteral("backLocked");
    // The keys are asked for again after a pause: a short one here.
    UnstoredRows::setRetryPauses(1, 1);
    const auto pauses = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    TableDeviceData::setClock([&now] { return now; });
    const auto restore = qScopeGuard([] { TableDeviceData::setClock({}); });
    const auto count = [](TableDeviceData &table) {
        return table.readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList().size();
    };
    {
        MessageDeviceData earlier(messageTableMeta(name), nullptr, stores);
        earlier.writeValue(messageRows("a", 3));
        takeAnswers();
        QCOMPARE(count(earlier), 3);
    }
    now -= 1; // the clock stepped back
    std::unique_ptr<MessageDeviceData> table;
    {
        TestSupport::HeldSqliteLock lock(SystemHelper::configurationBasePath() + "/cache-items.db");
        QVERIFY(lock.held());
        const int timeout = StorageWorkerHost::blockingReadTimeout();
        StorageWorkerHost::setBlockingReadTimeout(100);
        const auto back = qScopeGuard([timeout] { StorageWorkerHost::setBlockingReadTimeout(timeout); });
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Table backLocked: its newest rows cannot be read"));
        table = std::make_unique<MessageDeviceData>(messageTableMeta(name), nullptr, stores);
    }
    // The first value after the pause that began with the failed read asks
    // again; one sooner would take its keys from the clock. Letting go of
    // the lock may take less than the pause: it is waited out (a deadline
    // of the same length, begun later, ends later).
    const QDeadlineTimer pauseOver(UnstoredRows::pauseAfter(1));
    QTRY_VERIFY(pauseOver.hasExpired());
    table->writeValue(messageRows("b", 3));
    takeAnswers();
    QTRY_COMPARE(count(*table), 6);
}

void TestDeviceItems::rowsWaitForTheKeysOfAnEarlierRun_data()
{
    QTest::addColumn<QString>("type");
    // How far the clock lies below the earlier run's first key.
    QTest::addColumn<qint64>("back");
    // Whether a value comes while the lock still holds too, not only once
    // it is let go.
    QTest::addColumn<bool>("whileHeld");
    // Whether the device stops before the pause is over.
    QTest::addColumn<bool>("stops");
    QTest::newRow("messages, the same ms") << "MessageDeviceData" << qint64(0) << false << false;
    QTest::newRow("messages, 1 ms back, also while locked") << "MessageDeviceData" << qint64(1) << true << false;
    QTest::newRow("messages, an hour back, also while locked")
        << "MessageDeviceData" << qint64(3600000) << true << false;
    QTest::newRow("messages, the same ms, a stop") << "MessageDeviceData" << qint64(0) << true << true;
    QTest::newRow("reports, the same ms, also while locked") << "ReportDeviceData" << qint64(0) << true << false;
    QTest::newRow("reports, 1 ms back") << "ReportDeviceData" << qint64(1) << false << false;
    QTest::newRow("reports, 1 ms back, a stop") << "ReportDeviceData" << qint64(1) << false << true;
}

// An earlier run's rows lie at or above the clock, and the table's newest
// keys cannot be read as it starts (another process holds the file locked).
// The values that come before they can be read, while the lock holds and
// once it is let go but before the read is made again, wait for them: their
// rows go in above the earlier run's, in the order written, each once, and
// none is lost. A stop meanwhile reads the keys once more and stores them.
void TestDeviceItems::rowsWaitForTheKeysOfAnEarlierRun()
{
    QFETCH(QString, type);
    QFETCH(qint64, back);
    QFETCH(bool, whileHeld);
    QFETCH(bool, stops);
    static int tables = 0;
    const QString name = QStringLiteral("floorWait%1").arg(++tables);
    // The keys are read again after this pause: the values below come
    // within it.
    UnstoredRows::setRetryPauses(2000, 2000);
    const auto pauses = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    qint64 now = start;
    TableDeviceData::setClock([&now] { return now; });
    const auto restore = qScopeGuard([] { TableDeviceData::setClock({}); });
    const auto newTable = [&]() -> std::unique_ptr<TableDeviceData> {
        if (type == "ReportDeviceData")
            return std::make_unique<ReportDeviceData>(json(qPrintable(QStringLiteral(R"({"%1": {}})").arg(name))),
                                                      nullptr, stores);
        return std::make_unique<MessageDeviceData>(messageTableMeta(name), nullptr, stores);
    };
    const QString column = type == "ReportDeviceData" ? "id" : "msg";
    // Every list is stored whole: a lost row says so, and a report's write
    // hears whether its rows are in the table.
    QTest::failOnWarning(QRegularExpression("rows are lost|were given up|rows .* lost"));
    RowCommits commits;
    const auto write = [&](TableDeviceData &table, const QString &prefix) {
        QVariantList rows;
        for (const QVariant &row : messageRows(prefix, 3))
            rows << (type == "ReportDeviceData" ? QVariant(QVariantMap{{"id", row.toMap().value("msg")}}) : row);
        const RowCommits::Scope scope(commits);
        table.writeValue(rows);
    };
    // The texts in the table in key order, and the keys.
    QList<qint64> keys;
    const auto inKeyOrder = [&](TableDeviceData &table) {
        QMap<qint64, QString> byKey;
        for (const QVariant &row : table.readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList()) {
            const QVariantMap fields = row.toMap().value(table.rowName()).toMap();
            byKey.insert(fields.value("insertTimestamp").toLongLong(), fields.value(column).toString());
        }
        keys = byKey.keys();
        return byKey.values();
    };
    QStringList expected;
    {
        auto earlier = newTable();
        write(*earlier, "a");
        // Its inserts answered before it goes: a table gone tells no one.
        bool earlierStored = false;
        commits.whenStored([&earlierStored](bool allStored) { earlierStored = allStored; });
        QTRY_VERIFY(earlierStored);
        QCOMPARE(inKeyOrder(*earlier).size(), 3);
    }
    expected << "a000000" << "a000001" << "a000002";
    QVERIFY(keys.constFirst() >= start);
    const qint64 earlierNewest = keys.constLast();
    now = start - back;

    std::unique_ptr<TableDeviceData> table;
    {
        TestSupport::HeldSqliteLock lock(SystemHelper::configurationBasePath() + "/cache-items.db");
        QVERIFY(lock.held());
        const int timeout = StorageWorkerHost::blockingReadTimeout();
        StorageWorkerHost::setBlockingReadTimeout(100);
        const auto readsBack = qScopeGuard([timeout] { StorageWorkerHost::setBlockingReadTimeout(timeout); });
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Table %1: its newest rows cannot be read").arg(name)));
        table = newTable();
        if (whileHeld) {
            write(*table, "b");
            expected << "b000000" << "b000001" << "b000002";
        }
    }
    write(*table, "c");
    expected << "c000000" << "c000001" << "c000002";
    std::optional<bool> stored;
    commits.whenStored([&stored](bool allStored) { stored = allStored; });
    if (stops) {
        // The stop tries what waits once more, answered before it returns:
        // nothing is left to keep.
        table->stopping(KeptRows::of(stores.value(Types::Sql)));
        QCOMPARE(inKeyOrder(*table), expected);
    }
    QTRY_VERIFY_WITH_TIMEOUT(inKeyOrder(*table).size() >= expected.size(), 30000);
    QCOMPARE(inKeyOrder(*table), expected);
    QVERIFY(keys.at(3) > earlierNewest);
    if (type == "ReportDeviceData") {
        QTRY_VERIFY(stored.has_value());
        QVERIFY(*stored);
    }
}

namespace {
// The run after the one that kept rows under keys the table may hold.
enum class NextRun { Free, LockedThenFree, LockedThroughout, KilledBeforeStored, KilledAfterStored };
} // namespace

void TestDeviceItems::rowsKeptWhileTheKeysCouldNotBeReadGoAboveThem_data()
{
    QTest::addColumn<int>("next");
    // Whether the file held rows of an earlier stop already, under keys of
    // their own.
    QTest::addColumn<bool>("keptBefore");
    QTest::newRow("the lock let go before the next start") << int(NextRun::Free) << false;
    QTest::newRow("the lock held at the next start, let go later") << int(NextRun::LockedThenFree) << false;
    QTest::newRow("rows of an earlier stop too, the lock held at the next start")
        << int(NextRun::LockedThenFree) << true;
    QTest::newRow("the lock held through the next run too") << int(NextRun::LockedThroughout) << false;
    QTest::newRow("rows of an earlier stop too, the lock held through the next run")
        << int(NextRun::LockedThroughout) << true;
    QTest::newRow("the next start killed once it keyed them, before they are stored")
        << int(NextRun::KilledBeforeStored) << false;
    QTest::newRow("the next start killed once they are stored, before the file goes")
        << int(NextRun::KilledAfterStored) << false;
    QTest::newRow("rows of an earlier stop too, killed once they are stored")
        << int(NextRun::KilledAfterStored) << true;
}

// Another process holds the table locked for a whole run: its rows take
// keys from the clock, which lies at the earlier run's keys, and the stop
// keeps them in the file. They are not the table's keys: a later start puts
// them above the table's newest once it can read them (not at once where the
// lock still holds), after the rows an earlier stop kept, in their order,
// before its own. A start killed after it keyed them stores none of them
// twice, whether before or after they went in; none is lost.
void TestDeviceItems::rowsKeptWhileTheKeysCouldNotBeReadGoAboveThem()
{
    QFETCH(int, next);
    QFETCH(bool, keptBefore);
    const NextRun run = NextRun(next);
    UnstoredRows::setRetryPauses(200, 200);
    const auto pauses = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    // Every run keys from the same time: the held rows take the earlier
    // run's keys.
    TableDeviceData::setClock([start] { return start; });
    const auto restoreClock = qScopeGuard([] { TableDeviceData::setClock({}); });
    QTest::failOnWarning(QRegularExpression("rows are lost|were given up"));

    const QString storeName = QStringLiteral("cache-rekey-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString database = StorageProvider::filesOf(Types::Sql, storeName).constFirst();
    const QString keptPath = KeptRows::pathOf(storeName);
    const auto execute = [&database](const QString &statement) {
        TestProcess process;
        process.start("sqlite3", {"-cmd", ".timeout 5000", database, statement});
        return process.waitForFinished(TestProcess::WaitMs) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    };
    StorageProvider *sql = nullptr;
    StoragesList own;
    const auto removeStore = qScopeGuard([&sql] { delete sql; });
    const auto startRun = [&] {
        sql = startStore(Types::Sql, storeName);
        own = StoragesList{{Types::Sql, sql}};
        return sql != nullptr;
    };
    const auto endRun = [&] {
        delete sql;
        sql = nullptr;
    };
    const auto answers = [&] {
        sql->readSync(QString(), {}, QVariantMap{{"statement", "select"}, {"table", "sqlite_master"}});
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    };
    std::unique_ptr<MessageDeviceData> table;
    const auto newTable = [&] { table = std::make_unique<MessageDeviceData>(messageTableMeta("rekey"), nullptr, own); };
    QStringList expected;
    const auto write = [&](const QString &prefix) {
        table->writeValue(messageRows(prefix, 3));
        for (int i = 0; i < 3; ++i)
            expected << QStringLiteral("%1%2").arg(prefix).arg(i, 6, 10, QLatin1Char('0'));
    };
    const auto stop = [&] {
        KeptRows *kept = KeptRows::of(sql);
        table->stopping(kept);
        QVERIFY(kept->save());
        table.reset();
    };
    // The texts in the table in key order, and the keys.
    QList<qint64> keys;
    const auto inKeyOrder = [&] {
        QMap<qint64, QString> byKey;
        for (const QVariant &row : table->readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList()) {
            const QVariantMap fields = row.toMap().value(table->rowName()).toMap();
            byKey.insert(fields.value("insertTimestamp").toLongLong(), fields.value("msg").toString());
        }
        keys = byKey.keys();
        return byKey.values();
    };
    // Another process holds the table locked; the keys are read with a
    // short wait meanwhile.
    struct Locked
    {
        explicit Locked(const QString &database) : lock(database) { StorageWorkerHost::setBlockingReadTimeout(100); }
        ~Locked() { StorageWorkerHost::setBlockingReadTimeout(timeout); }
        const int timeout = StorageWorkerHost::blockingReadTimeout();
        TestSupport::HeldSqliteLock lock;
    };
    std::optional<Locked> locked;

    // The earlier run: rows stored, and with an earlier stop rows kept too.
    QVERIFY(startRun());
    newTable();
    write("a");
    QTRY_VERIFY_WITH_TIMEOUT((answers(), inKeyOrder().size() == 3), 30000);
    const qint64 earlierNewest = keys.constLast();
    if (keptBefore) {
        QVERIFY(execute("CREATE TRIGGER rekeyFull BEFORE INSERT ON rekey "
                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
        write("k");
        answers();
        stop();
        QVERIFY(execute("DROP TRIGGER rekeyFull;"));
    }
    table.reset();
    endRun();

    // The run held locked: its rows wait for keys until the stop keeps them.
    QVERIFY(startRun());
    locked.emplace(database);
    QVERIFY(locked->lock.held());
    newTable();
    write("b");
    stop();
    locked.reset();
    endRun();
    QVERIFY(QFile::exists(keptPath));

    // The next run.
    QVERIFY(startRun());
    if (run == NextRun::LockedThenFree || run == NextRun::LockedThroughout) {
        locked.emplace(database);
        QVERIFY(locked->lock.held());
    }
    if (run == NextRun::KilledBeforeStored)
        QVERIFY(execute("CREATE TRIGGER rekeyFull BEFORE INSERT ON rekey "
                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
    newTable();
    // The file as a kill right after the start leaves it.
    QByteArray keptAtStart;
    if (run == NextRun::KilledAfterStored) {
        QFile file(keptPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        keptAtStart = file.readAll();
    }
    write("c");
    switch (run) {
    case NextRun::LockedThroughout:
        stop();
        locked.reset();
        break;
    case NextRun::KilledBeforeStored:
        // Killed: nothing is kept at a stop; the rows of the run's own list
        // are lost with it (its frame comes again).
        answers();
        table.reset();
        expected.erase(expected.cend() - 3, expected.cend());
        break;
    case NextRun::Free:
    case NextRun::LockedThenFree:
    case NextRun::KilledAfterStored:
        locked.reset();
        QTRY_VERIFY_WITH_TIMEOUT((answers(), inKeyOrder().size() >= expected.size() && !QFile::exists(keptPath)),
                                 30000);
        QCOMPARE(inKeyOrder(), expected);
        table.reset();
        break;
    }
    endRun();
    if (run == NextRun::KilledBeforeStored)
        QVERIFY(execute("DROP TRIGGER rekeyFull;"));
    if (run == NextRun::KilledAfterStored) {
        QFile file(keptPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(keptAtStart), keptAtStart.size());
    }

    // The run after it: every row in the table once, in the order written.
    QVERIFY(startRun());
    newTable();
    write("d");
    QTRY_VERIFY_WITH_TIMEOUT((answers(), inKeyOrder().size() >= expected.size() && !QFile::exists(keptPath)), 30000);
    QCOMPARE(inKeyOrder(), expected);
    QVERIFY(keys.at(expected.indexOf("b000000")) > earlierNewest);
    const QDir folder(QFileInfo(keptPath).absolutePath());
    QVERIFY(folder.entryList({QFileInfo(keptPath).fileName() + ".*"}, QDir::Files).isEmpty());
    table.reset();
}

void TestDeviceItems::onlyAFullDiskIsWaitedFor_data()
{
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("waits");
    QTest::newRow("a full disk") << "database or disk is full" << true;
    QTest::newRow("another refusal") << "refused for a test" << false;
}

// Rows the store refused for want of room wait and go in once there is
// room; rows refused for another reason would be refused again: a warning
// counts them as lost, and they are not sent again.
void TestDeviceItems::onlyAFullDiskIsWaitedFor()
{
    QFETCH(QString, refusal);
    QFETCH(bool, waits);
    UnstoredRows::setRetryPauses(20, 200);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    const QString name = QStringLiteral("refused%1").arg(waits ? "Full" : "Other");
    MessageDeviceData table(messageTableMeta(name), nullptr, stores);
    const auto texts = [&table] {
        QStringList list;
        for (const QVariant &row : table.readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList())
            list << row.toMap().value("message").toMap().value("msg").toString();
        list.sort();
        return list;
    };
    table.writeValue(messageRows("a", 1));
    // Stored before the refusal: a list that comes while an insert is on
    // its way goes once that is answered.
    takeAnswers();
    QVERIFY(setRefusal(name, refusal));
    if (!waits)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Table %1: 3 rows are lost: the store refused them with "
                                                                     "code 1, which is not a full disk, so they are not "
                                                                     "sent again.")
                                                          .arg(name)));
    table.writeValue(messageRows("b", 3));
    takeAnswers();
    QVERIFY(sqlite(QStringLiteral("DROP TRIGGER %1Refuse;").arg(name)));
    if (waits) {
        QTRY_COMPARE(texts(), (QStringList{"a000000", "b000000", "b000001", "b000002"}));
        return;
    }
    // Rows that wait would go ahead of the next one, in its insert.
    table.writeValue(messageRows("c", 1));
    QTRY_COMPARE(texts(), (QStringList{"a000000", "c000000"}));
}

void TestDeviceItems::aListIsAnsweredRowByRow_data()
{
    QTest::addColumn<QString>("refusal");
    // The line that counts the rows of the list that did not go in.
    QTest::addColumn<QString>("told");
    // The list's rows in the table at once, and in the end.
    QTest::addColumn<QStringList>("atOnce");
    QTest::addColumn<QStringList>("atLast");
    QTest::newRow("one row refused for a cause of its own")
        << "refused for a test" << "^Table \\w+: 1 rows are lost: the store refused them"
        << QStringList{"b000000", "b000002"} << QStringList{"b000000", "b000002"};
    QTest::newRow("one row refused for want of room")
        << "database or disk is full"
        << "^Table \\w+: 2 rows wait for the store, which did not take them \\(1 tries in a row\\), as the disk has no room"
        << QStringList{"b000000"} << QStringList{"b000000", "b000001", "b000002"};
}

// The store answers a list row by row: the rows that went in count as
// stored, never as lost or waiting, and only the others are said; the rows
// after one that waits for room wait with it, in their order, and go in
// once, without copies.
void TestDeviceItems::aListIsAnsweredRowByRow()
{
    QFETCH(QString, refusal);
    QFETCH(QString, told);
    QFETCH(QStringList, atOnce);
    QFETCH(QStringList, atLast);
    UnstoredRows::setRetryPauses(20, 200);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    const QString name = QStringLiteral("rowByRow%1").arg(QTest::currentDataTag()).remove(QRegularExpression("[^a-zA-Z]"));
    MessageDeviceData table(messageTableMeta(name), nullptr, stores);
    const auto texts = [&table] {
        QStringList list;
        for (const QVariant &row : table.readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList())
            list << row.toMap().value("message").toMap().value("msg").toString();
        list.sort();
        return list;
    };
    QVERIFY(sqlite(QStringLiteral("CREATE TRIGGER %1Second BEFORE INSERT ON %1 WHEN NEW.msg = 'b000001' "
                                  "BEGIN SELECT RAISE(ABORT, '%2'); END;")
                       .arg(name, refusal)));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(told));
    table.writeValue(messageRows("b", 3));
    takeAnswers();
    QCOMPARE(texts(), atOnce);
    QVERIFY(sqlite(QStringLiteral("DROP TRIGGER %1Second;").arg(name)));
    QTRY_COMPARE(texts(), atLast);
    // Nothing waits that is in the table: the next list goes alone.
    table.writeValue(messageRows("c", 1));
    takeAnswers();
    QTRY_COMPARE(texts(), atLast + QStringList{"c000000"});
}

// A capped table's keys are read when the first frame caps it; a read that
// fails while another process holds the file locked is no empty table: the
// keys are asked for again with the next frame, and the rows an earlier run
// left beyond the cap go then.
void TestDeviceItems::aCapWhoseKeysCannotBeReadAsksAgain()
{
    constexpr int kMax = 3;
    UnstoredRows::setRetryPauses(20, 200);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    const QString name = QStringLiteral("capLocked");
    const auto count = [&] {
        return MessageDeviceData(messageTableMeta(name), nullptr, stores)
            .readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC))
            .toList()
            .size();
    };
    {
        // An earlier run without a cap.
        MessageDeviceData earlier(messageTableMeta(name), nullptr, stores);
        earlier.writeValue(messageRows("a", kMax));
        takeAnswers();
    }
    QCOMPARE(count(), kMax);
    MessageDeviceData table(messageTableMeta(name), nullptr, stores);
    const auto frame = [&](const QString &prefix) {
        const TableRowCap::Scope rows(kMax);
        table.writeValue(messageRows(prefix, 1));
        takeAnswers();
    };
    // The row of the frame whose keys could not be read still waits for the
    // store when they are read: it counts with them all the same.
    QVERIFY(setDiskFull(name, true));
    {
        TestSupport::HeldSqliteLock lock(SystemHelper::configurationBasePath() + "/cache-items.db");
        QVERIFY(lock.held());
        const int timeout = StorageWorkerHost::blockingReadTimeout();
        StorageWorkerHost::setBlockingReadTimeout(100);
        const auto back = qScopeGuard([timeout] { StorageWorkerHost::setBlockingReadTimeout(timeout); });
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Table capLocked: the keys it holds cannot be read"));
        frame("b");
    }
    // Past the pause after the failed read (20 ms): the next frame asks again.
    QTest::qWait(60);
    frame("c");
    QCOMPARE(count(), kMax);
    QVERIFY(setDiskFull(name, false));
    // One transaction stores the waiting rows and removes the oldest.
    const auto texts = [&] {
        QStringList list;
        for (const QVariant &row : MessageDeviceData(messageTableMeta(name), nullptr, stores)
                                       .readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC))
                                       .toList())
            list << row.toMap().value("message").toMap().value("msg").toString();
        list.sort();
        return list;
    };
    QTRY_VERIFY(texts().contains("c000000"));
    QCOMPARE(texts(), QStringList({"a000002", "b000000", "c000000"}));
}

// Three capped tables (three devices) that each lose rows to the cap at
// every frame: the lines that tell it stay within one bound for all.
void TestDeviceItems::capLinesAreBoundedForAllTablesTogether()
{
    LogBurstClock clock;
    clock.nextWindow();
    static int lines = 0;
    static QtMessageHandler previous = nullptr;
    lines = 0;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (context.category && qstrcmp(context.category, "zvx.device.table") == 0 && text.contains("keeps its newest"))
            ++lines;
        previous(type, context, text);
    });
    const auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });
    std::vector<std::unique_ptr<MessageDeviceData>> tables;
    for (int i = 0; i < 3; ++i)
        tables.push_back(std::make_unique<MessageDeviceData>(messageTableMeta(QStringLiteral("capLines%1").arg(i)), nullptr, stores));
    for (int frame = 0; frame < 20; ++frame) {
        for (auto &table : tables) {
            const TableRowCap::Scope rows(2);
            table->writeValue(messageRows(QStringLiteral("f%1-").arg(frame), 1));
        }
        takeAnswers();
    }
    QVERIFY2(lines > 0, "no line told what the cap removed");
    QVERIFY2(lines <= Logger::WarningBurst, qPrintable(QString::number(lines)));
}

// A confirmation whose update finds the disk full is written once there is
// room, answered then, and handed to readers of what changed since.
void TestDeviceItems::confirmationOnAFullDiskIsStoredOnceThereIsRoom()
{
    UnstoredRows::setRetryPauses(20, 100);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    MessageDeviceData table(messageTableMeta("fullConfirm"), nullptr, stores);
    table.writeValue(QVariantMap{{"code", "1"}, {"msg", "alarm"}});
    const auto stored = [&table] {
        return table.readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList().value(0).toMap().value("message").toMap();
    };
    const QString id = stored().value("id").toString();
    QVERIFY(!id.isEmpty());
    QVERIFY(setDiskFull("fullConfirm", true));
    QObject context;
    QList<bool> answers;
    QTest::qWait(2);
    const QDateTime beforeRoom = QDateTime::currentDateTimeUtc();
    table.confirm(&context, [&answers](QVariant &answer) { answers << answer.toBool(); },
                  QVariantMap{{"id", id}, {"tConf", "1234"}});
    // Refused for want of room: it waits, unanswered.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Table fullConfirm: a confirmation waits for the store"));
    takeAnswers();
    QVERIFY(answers.isEmpty());
    QVERIFY(stored().value("tConf").toString().isEmpty());

    QVERIFY(setDiskFull("fullConfirm", false));
    QTRY_COMPARE(answers, QList<bool>{true});
    QCOMPARE(stored().value("tConf").toString(), QString("1234"));
    QCOMPARE(table.readValue(beforeRoom).toList().size(), 1);
}

void TestDeviceItems::confirmationIsAnsweredOnceItIsStored_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("in the table") << "stored" << true;
    QTest::newRow("in the table, its insert not answered yet") << "unanswered" << true;
    // Its list's insert failed for want of room after it went in: the list
    // goes again, and rows the table holds are left as they are.
    QTest::newRow("in the table, its list to be sent again") << "again" << true;
    QTest::newRow("in the table, its list given up when sent again") << "given up" << true;
    QTest::newRow("no such row") << "unknown" << false;
}

// A message is confirmed while its row is in one state or another: the
// answer comes once the table holds the confirmation, and says so; never
// true while the table holds the row unconfirmed.
void TestDeviceItems::confirmationIsAnsweredOnceItIsStored()
{
    QFETCH(QString, state);
    QFETCH(bool, confirmed);
    UnstoredRows::setRetryPauses(100, 100);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    const QString name = QStringLiteral("confirm%1").arg(QTest::currentDataTag()).remove(QRegularExpression("[^a-zA-Z]"));
    MessageDeviceData table(messageTableMeta(name), nullptr, stores);
    const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    const auto row = [&](const QString &text) {
        for (const QVariant &entry : table.readValue(epoch).toList()) {
            const QVariantMap message = entry.toMap().value("message").toMap();
            if (message.value("msg").toString() == text)
                return message;
        }
        return QVariantMap();
    };
    const auto refuseSecond = [&](const QString &message) {
        return sqlite(QStringLiteral("DROP TRIGGER IF EXISTS %1Second; CREATE TRIGGER %1Second BEFORE INSERT ON %1 "
                                     "WHEN NEW.msg = 'b000001' BEGIN SELECT RAISE(ABORT, '%2'); END;")
                          .arg(name, message));
    };
    if (state == "again" || state == "given up") {
        // Of the list only its second row is refused, for want of room:
        // the first goes in, the third waits with the second, untried.
        QVERIFY(refuseSecond("database or disk is full"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to insert 2 of 3 rows"));
    }
    table.writeValue(messageRows("b", 3));
    if (state != "unanswered")
        takeAnswers();
    const QString id = state == "unknown" ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                          : row("b000000").value("id").toString();
    QVERIFY(!id.isEmpty());

    QObject context;
    QList<std::pair<bool, QString>> answers; // the answer, and what the table held then
    table.confirm(&context, [&](QVariant &answer) { answers.append({answer.toBool(), row("b000000").value("tConf").toString()}); },
                  QVariantMap{{"id", id}, {"tConf", "42"}});
    if (state == "again")
        QVERIFY(sqlite(QStringLiteral("DROP TRIGGER %1Second;").arg(name)));
    if (state == "given up")
        QVERIFY(refuseSecond("refused for a test"));
    QTRY_COMPARE(answers.size(), 1);
    QCOMPARE(answers.first().first, confirmed);
    if (confirmed)
        QCOMPARE(answers.first().second, QString("42"));
    takeAnswers();
    QCOMPARE(answers.size(), 1);
    QCOMPARE(row("b000000").value("tConf").toString(), confirmed ? QString("42") : QString());
}

namespace {
enum class Untold { Refused, PushedOut, Cap };
} // namespace
Q_DECLARE_METATYPE(Untold)

void TestDeviceItems::untoldCountsAreToldOnceTheirWindowEnds_data()
{
    QTest::addColumn<Untold>("kind");
    QTest::addColumn<QString>("line");
    QTest::newRow("rows refused for a cause that does not heal")
        << Untold::Refused << "^Table \\w+: (\\d+) rows are lost: the store refused them";
    QTest::newRow("rows pushed out of the wait for room")
        << Untold::PushedOut << "^Table \\w+: (\\d+) rows that the store did not take were given up";
    QTest::newRow("rows removed for the table's cap") << Untold::Cap << "^Table \\w+ keeps its newest 2 rows: (\\d+) older";
}

// Lines that count rows are bounded to 10 a minute: what the ones left out
// would have counted comes out once the window ends, though no further
// line follows, and the lines together count every row.
void TestDeviceItems::untoldCountsAreToldOnceTheirWindowEnds()
{
    QFETCH(Untold, kind);
    QFETCH(QString, line);
    LogBurstClock clock;
    // Past the windows earlier tests opened.
    clock.advance(10 * Logger::WarningWindowSecs);
    static QStringList lines;
    static QtMessageHandler previous = nullptr;
    lines.clear();
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (context.category && qstrcmp(context.category, "zvx.device.table") == 0)
            lines << text;
        previous(type, context, text);
    });
    const auto restoreHandler = qScopeGuard([] { qInstallMessageHandler(previous); });
    UnstoredRows::setRetryPauses(60000, 60000);
    const auto restorePauses = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    const QString name = QStringLiteral("untold%1").arg(int(kind));
    MessageDeviceData table(messageTableMeta(name), nullptr, stores);
    int sent = 0;
    const auto one = [&] {
        const TableRowCap::Scope frame(kind == Untold::Cap ? 2 : 0);
        table.writeValue(messageRows(QStringLiteral("r%1-").arg(sent++), 1));
        takeAnswers();
    };
    // Each later row costs one more of them.
    int lost = 0;
    if (kind == Untold::Refused) {
        QVERIFY(setRefusal(name, "refused for a test"));
    } else if (kind == Untold::PushedOut) {
        QVERIFY(setDiskFull(name, true));
        while (sent < UnstoredRows::DefaultMaxRows)
            one();
    } else {
        one();
        one();
    }
    const QRegularExpression counted(line);
    const auto told = [&] {
        int n = 0;
        int total = 0;
        for (const QString &text : std::as_const(lines)) {
            const QRegularExpressionMatch match = counted.match(text);
            if (match.hasMatch()) {
                ++n;
                total += match.captured(1).toInt();
            }
        }
        return std::pair(n, total);
    };
    for (int i = 0; i < Logger::WarningBurst; ++i, ++lost)
        one();
    QCOMPARE(told(), std::pair(Logger::WarningBurst, lost));
    clock.advance(Logger::WarningWindowSecs - 1);
    for (int i = 0; i < 5; ++i, ++lost)
        one();
    QCOMPARE(told(), std::pair(Logger::WarningBurst, lost - 5));
    // The window ends; nothing more comes.
    clock.advance(1);
    QTRY_COMPARE(told(), std::pair(Logger::WarningBurst + 1, lost));
}

void TestDeviceItems::aStopMakesALastTryAtWhatWaits_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("a message table") << "MessageDeviceData";
    QTest::newRow("reports") << "ReportDeviceData";
}

// Rows wait for room, more come and join them; room comes back and the
// table goes (a stop) before the wait ends: it tries them once more, all of
// them.
void TestDeviceItems::aStopMakesALastTryAtWhatWaits()
{
    QFETCH(QString, type);
    UnstoredRows::setRetryPauses(60000, 60000);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    const QString name = QStringLiteral("lastTry%1").arg(type.left(6));
    const auto newTable = [&]() -> std::unique_ptr<TableDeviceData> {
        if (type == "ReportDeviceData")
            return std::make_unique<ReportDeviceData>(json(qPrintable(QStringLiteral(R"({"%1": {}})").arg(name))), nullptr,
                                                      stores);
        return std::make_unique<MessageDeviceData>(messageTableMeta(name), nullptr, stores);
    };
    const auto count = [](TableDeviceData &table) {
        return table.readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList().size();
    };
    auto table = newTable();
    QVERIFY(setDiskFull(name, true));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Table %1: 1 rows wait for the store").arg(name)));
    for (int i = 0; i < 3; ++i) {
        table->writeValue(type == "ReportDeviceData" ? QVariant(QVariantMap{{"id", i}}) : QVariant(messageRows("w", i + 1)));
        takeAnswers();
    }
    QCOMPARE(count(*table), 0);
    QVERIFY(setDiskFull(name, false));
    table.reset();
    auto again = newTable();
    QCOMPARE(count(*again), type == "ReportDeviceData" ? 3 : 1 + 2 + 3);
}

void TestDeviceItems::aTableThatGoesSendsWhatWaitsBesideAnInsert_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("a message table") << "MessageDeviceData";
    QTest::newRow("reports") << "ReportDeviceData";
    QTest::newRow("a plain table") << "TableDeviceData";
}

// Rows that come while an insert of the table is on its way wait for its
// answer; the table goes before it comes (outside a stop, which hands them
// over): they have their last try all the same, none is left behind.
void TestDeviceItems::aTableThatGoesSendsWhatWaitsBesideAnInsert()
{
    QFETCH(QString, type);
    const QString name = QStringLiteral("goesBeside%1").arg(type.left(6));
    const auto newTable = [&]() -> std::unique_ptr<TableDeviceData> {
        const QVariantMap meta = messageTableMeta(name);
        if (type == "ReportDeviceData")
            return std::make_unique<ReportDeviceData>(meta, nullptr, stores);
        if (type == "TableDeviceData")
            return std::make_unique<TableDeviceData>(meta, nullptr, stores);
        return std::make_unique<MessageDeviceData>(meta, nullptr, stores);
    };
    const auto texts = [](TableDeviceData &table) {
        QStringList list;
        for (const QVariant &row : table.readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList())
            list << row.toMap().value(table.rowName()).toMap().value("msg").toString();
        list.sort();
        return list;
    };
    auto table = newTable();
    QStringList expected;
    // No event is taken in between: the first insert is not answered yet
    // when the others come and when the table goes.
    for (int i = 0; i < 3; ++i) {
        const QVariantList rows = messageRows(QStringLiteral("r%1-").arg(i), 2);
        table->writeValue(type == "TableDeviceData" ? rows.constFirst() : QVariant(rows));
        for (const QVariant &row : type == "TableDeviceData" ? rows.mid(0, 1) : rows)
            expected << row.toMap().value("msg").toString();
    }
    table.reset();
    takeAnswers();
    auto again = newTable();
    QCOMPARE(texts(*again), expected);
}

void TestDeviceItems::aSnapshotReadSeesWhatWaitedBesideAnInsert_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("allClear");
    QTest::newRow("a message table, rows") << "MessageDeviceData" << false;
    QTest::newRow("a message table, an all-clear") << "MessageDeviceData" << true;
    QTest::newRow("reports") << "ReportDeviceData" << false;
}

// A read up to its own time (the cloud's: what changed since its last one,
// up to now) while rows or an all-clear wait beside an insert on its way:
// they go ahead of it and it sees them, as it would have had they gone
// when they came; the next read, since this one's time, gets none of them
// again.
void TestDeviceItems::aSnapshotReadSeesWhatWaitedBesideAnInsert()
{
    QFETCH(QString, type);
    QFETCH(bool, allClear);
    static int tables = 0;
    const QString name = QStringLiteral("snapshot%1").arg(++tables);
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    TableDeviceData::setClock([&now] { return now; });
    const auto restore = qScopeGuard([] { TableDeviceData::setClock({}); });
    std::unique_ptr<TableDeviceData> table;
    if (type == "ReportDeviceData")
        table = std::make_unique<ReportDeviceData>(messageTableMeta(name), nullptr, stores);
    else
        table = std::make_unique<MessageDeviceData>(messageTableMeta(name), nullptr, stores);
    // Text -> whether it is removed, of the rows changed since at, up to
    // before as the cloud's read leaves them.
    const auto read = [&](qint64 at, qint64 before) {
        QMap<QString, bool> rows;
        const TableDeviceData::ReadScope reads(before);
        for (const QVariant &row : table->readValue(QDateTime::fromMSecsSinceEpoch(at, Qt::UTC)).toList()) {
            const QVariantMap fields = row.toMap().value(table->rowName()).toMap();
            rows.insert(fields.value("msg").toString(), !fields.value("tRem").isNull());
        }
        return rows;
    };
    table->writeValue(messageRows("a", 2));
    QCOMPARE(read(0, now + 1).size(), 2);
    takeAnswers();
    QCOMPARE(read(0, now + 1).size(), 2);

    // No event is taken from here on: the first insert is not answered.
    now += 5;
    table->writeValue(messageRows("b", 2));
    now += 1;
    table->writeValue(allClear ? QVariant(QVariantMap{{"code", "0x0"}}) : QVariant(messageRows("c", 2)));
    now += 5;
    const qint64 readAt = now;
    QMap<QString, bool> expected{{"a000000", allClear}, {"a000001", allClear}, {"b000000", allClear},
                                 {"b000001", allClear}};
    if (!allClear)
        expected = {{"a000000", false}, {"a000001", false}, {"b000000", false}, {"b000001", false},
                    {"c000000", false}, {"c000001", false}};
    QCOMPARE(read(0, readAt), expected);
    takeAnswers();
    now += 5;
    QCOMPARE(read(readAt, now), (QMap<QString, bool>()));
}

namespace {
enum class Start { StoredFirst, FullDisk, StoreSetAside };
enum class KeptFile {
    AsAStopWritesIt,
    MoreRowsThanAStopKeeps,
    AKeyTwice,
    ARowNestedTooDeep,
    ARowClaimingAHugeList,
    AMarkThatIsNoKey
};
} // namespace

void TestDeviceItems::rowsAStopKeptCountTowardTheCap_data()
{
    QTest::addColumn<int>("cap");
    QTest::addColumn<int>("earlier");
    QTest::addColumn<int>("kept");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("file");
    QTest::newRow("stored before the first frame")
        << 10 << 6 << 4 << int(Start::StoredFirst) << int(KeptFile::AsAStopWritesIt);
    // The first frame reads the keys the table holds without them.
    QTest::newRow("waiting for room when the first frame caps the table")
        << 10 << 6 << 4 << int(Start::FullDisk) << int(KeptFile::AsAStopWritesIt);
    QTest::newRow("more than the cap, waiting for room")
        << 5 << 2 << 6 << int(Start::FullDisk) << int(KeptFile::AsAStopWritesIt);
    QTest::newRow("the store's file set aside at the start, the new one full")
        << 5 << 0 << 6 << int(Start::StoreSetAside) << int(KeptFile::AsAStopWritesIt);
    QTest::newRow("a device's own history, kept whole")
        << 0 << 6 << 4 << int(Start::FullDisk) << int(KeptFile::AsAStopWritesIt);
    QTest::newRow("a file claiming more rows than a stop keeps")
        << 10 << 6 << UnstoredRows::DefaultMaxRows + 1 << int(Start::StoredFirst)
        << int(KeptFile::MoreRowsThanAStopKeeps);
    QTest::newRow("a file holding a key twice") << 10 << 6 << 4 << int(Start::StoredFirst) << int(KeptFile::AKeyTwice);
    // Qt's own reading recurses once per list, past any stack, and
    // reserves what a list claims.
    QTest::newRow("a row holding a list nested 100000 deep")
        << 10 << 6 << 4 << int(Start::StoredFirst) << int(KeptFile::ARowNestedTooDeep);
    QTest::newRow("a row holding a list claiming 4294967295 elements")
        << 10 << 6 << 4 << int(Start::StoredFirst) << int(KeptFile::ARowClaimingAHugeList);
    // Rows that wait for keys are marked from a key on.
    QTest::newRow("a file marking rows as waiting for keys from no key")
        << 10 << 6 << 4 << int(Start::StoredFirst) << int(KeptFile::AMarkThatIsNoKey);
}

// The rows a stop kept beside the table are stored at the next start before
// newer ones, and count toward the cap as new rows do once a frame writes
// the table: it keeps its newest rows, the oldest go first (kept ones
// among them, those not yet written never are), and the cap's lines count
// every row that went; however late the kept rows reach the table. A file
// holding more than a stop keeps, or a row beyond what a frame brings, is
// set aside as it is, said with the reason, and none of its rows is stored;
// the table goes on.
void TestDeviceItems::rowsAStopKeptCountTowardTheCap()
{
    QFETCH(int, cap);
    QFETCH(int, earlier);
    QFETCH(int, kept);
    QFETCH(int, start);
    QFETCH(int, file);
    const bool refused = KeptFile(file) != KeptFile::AsAStopWritesIt;
    constexpr int kNew = 2;
    UnstoredRows::setRetryPauses(20, 200);
    const auto restorePauses = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    // Past the windows of the lines earlier functions used up.
    LogBurstClock clock;
    clock.advance(3600);
    static qint64 toldGone = 0;
    static int setAsideLines = 0;
    static QString setAsideLine;
    static QtMessageHandler previous = nullptr;
    toldGone = 0;
    setAsideLines = 0;
    setAsideLine.clear();
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        static const QRegularExpression told(
            "^Table kept keeps its newest \\d+ rows: (\\d+) older rows were removed(?:, and (\\d+) older entries)?");
        if (const QRegularExpressionMatch match = told.match(text); match.hasMatch())
            toldGone += match.captured(1).toLongLong() + match.captured(2).toLongLong();
        if (text.contains("the rows a stop kept for the table, cannot be read (") && text.contains("set aside as")) {
            ++setAsideLines;
            setAsideLine = text;
        }
        previous(type, context, text);
    });
    const auto restoreHandler = qScopeGuard([] { qInstallMessageHandler(previous); });

    const QString storeName = QStringLiteral("cache-kept-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString database = StorageProvider::filesOf(Types::Sql, storeName).constFirst();
    const QString keptPath = KeptRows::pathOf(storeName);
    const auto execute = [&database](const QString &statement) {
        TestProcess process;
        process.start("sqlite3", {"-cmd", ".timeout 5000", database, statement});
        return process.waitForFinished(TestProcess::WaitMs) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    };
    const auto text = [](char prefix, int i) { return QStringLiteral("%1%2").arg(prefix).arg(i, 6, 10, QLatin1Char('0')); };
    // Keys of an earlier run, below the clock's: its stored rows, then
    // those it kept.
    const qint64 base = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
    const auto row = [&](char prefix, int i, qint64 key) {
        return QVariantMap{{"code", "1"}, {"msg", text(prefix, i)}, {"id", text(prefix, i)},
                           {"insertTimestamp", key}, {"modifierTimestamp", key}};
    };
    {
        QFile out(keptPath);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QDataStream stream(&out);
        stream.setVersion(QDataStream::Qt_6_4);
        // The earlier version, without marks; but for a mark.
        const bool marks = KeptFile(file) == KeptFile::AMarkThatIsNoKey;
        stream << quint32(0x5a564b52) << quint32(marks ? 2 : 1) << quint32(1) << QStringLiteral("kept");
        if (marks)
            stream << qint64(-1);
        stream << quint32(kept);
        for (int i = 0; i < kept; ++i) {
            const qint64 key = base + earlier + (KeptFile(file) == KeptFile::AKeyTwice && i == 1 ? 0 : i);
            const bool hostile = i == 1
                && (KeptFile(file) == KeptFile::ARowNestedTooDeep || KeptFile(file) == KeptFile::ARowClaimingAHugeList);
            if (!hostile) {
                stream << key << row('k', i, key);
                continue;
            }
            // {"msg": [[[…]]]}, written by hand: Qt's writer recurses too.
            stream << key << quint32(1) << QStringLiteral("msg");
            const int depth = KeptFile(file) == KeptFile::ARowNestedTooDeep ? 100000 : 1;
            for (int level = 0; level < depth; ++level)
                stream << quint32(QMetaType::QVariantList) << qint8(0)
                       << quint32(level < depth - 1 ? 1 : depth == 1 ? 0xffffffff : 0);
        }
        stream << quint32(0);
        QCOMPARE(stream.status(), QDataStream::Ok);
    }
    if (Start(start) == Start::StoreSetAside) {
        QFile junk(database);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        QVERIFY(junk.write(QByteArray(3 * 4096, 'j')) > 0);
    }
    StorageProvider *sql = startStore(Types::Sql, storeName);
    QVERIFY(sql);
    const auto removeStore = qScopeGuard([sql] { delete sql; });
    StoragesList own{{Types::Sql, sql}};

    std::unique_ptr<MessageDeviceData> table = std::make_unique<MessageDeviceData>(messageTableMeta("kept"), nullptr, own);
    for (int i = 0; i < earlier; ++i)
        sql->write(QString(), QVariantMap{{"statement", "insert"}, {"table", "kept"}, {"kept", row('e', i, base + i)}},
                   nullptr, {});
    // After every request so far.
    sql->readSync(QString(), {}, QVariantMap{{"statement", "select"}, {"table", "sqlite_master"}});
    const bool full = Start(start) != Start::StoredFirst;
    if (full)
        QVERIFY(execute("CREATE TRIGGER keptFull BEFORE INSERT ON kept "
                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
    // The kept rows are sent: they go in, or wait for room.
    takeAnswers();
    {
        const TableRowCap::Scope frame(cap);
        QVariantList list;
        for (int i = 0; i < kNew; ++i)
            list << QVariantMap{{"code", "1"}, {"msg", text('n', i)}};
        table->writeValue(list);
    }
    takeAnswers();
    if (full)
        QVERIFY(execute("DROP TRIGGER keptFull;"));

    // Every row in key order; the table holds the newest as many as it keeps.
    QStringList all;
    for (int i = 0; i < earlier; ++i)
        all << text('e', i);
    for (int i = 0; !refused && i < kept; ++i)
        all << text('k', i);
    for (int i = 0; i < kNew; ++i)
        all << text('n', i);
    const qsizetype over = cap > 0 ? qMax<qsizetype>(0, all.size() - cap) : 0;
    const QStringList expected = all.mid(over);
    const auto inKeyOrder = [&table] {
        QMap<qint64, QString> byKey;
        for (const QVariant &stored : table->readValue(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)).toList()) {
            const QVariantMap message = stored.toMap().value("message").toMap();
            byKey.insert(message.value("insertTimestamp").toLongLong(), message.value("msg").toString());
        }
        return byKey.values();
    };
    QTRY_COMPARE_WITH_TIMEOUT(inKeyOrder(), expected, 30000);
    // Told once the insert that removed them has committed.
    QTRY_COMPARE_WITH_TIMEOUT((takeAnswers(), toldGone), qint64(over), 30000);

    const QDir folder(QFileInfo(keptPath).absolutePath());
    const QStringList setAside = folder.entryList({QFileInfo(keptPath).fileName() + ".*"}, QDir::Files);
    if (refused) {
        QCOMPARE(setAsideLines, 1);
        QVERIFY2(setAsideLine.startsWith(keptPath + ", "), qPrintable(setAsideLine));
        if (KeptFile(file) == KeptFile::ARowNestedTooDeep)
            QVERIFY2(setAsideLine.contains("(a row of table kept nests deeper than 1024 lists and maps)"),
                     qPrintable(setAsideLine));
        if (KeptFile(file) == KeptFile::AMarkThatIsNoKey)
            QVERIFY2(setAsideLine.contains("(it marks keys of table kept from -1 on as waiting for keys of their own)"),
                     qPrintable(setAsideLine));
        QCOMPARE(setAside.size(), 1);
        QVERIFY2(setAside.constFirst().startsWith(QFileInfo(keptPath).fileName() + ".damaged-"),
                 qPrintable(setAside.constFirst()));
        QVERIFY(!QFile::exists(keptPath));
    } else {
        QCOMPARE(setAsideLines, 0);
        QVERIFY(setAside.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT((takeAnswers(), !QFile::exists(keptPath)), 30000);
    }
    table.reset();
}

// A stop keeps no more than a start reads: a table's rows beyond the file's
// bound (more than wait for a table, or a table too many) are refused and
// said lost, and the file it writes is read whole at the next start.
void TestDeviceItems::aStopKeepsNoMoreThanAStartReads()
{
    const QString storeName = QStringLiteral("cache-bound-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    StorageProvider *sql = startStore(Types::Sql, storeName);
    QVERIFY(sql);
    KeptRows *kept = KeptRows::of(sql);
    const qint64 key = QDateTime::currentMSecsSinceEpoch();
    KeptRows::Table one;
    one.rows = {{key, QVariantMap{{"msg", "one"}}}};
    constexpr int kTables = 70;
    int refused = 0;
    for (int t = 0; t < kTables; ++t)
        refused += kept->keep(QStringLiteral("t%1").arg(t), one) ? 0 : 1;
    QCOMPARE(refused, kTables - 64);
    KeptRows::Table tooMany;
    for (int r = 0; r <= UnstoredRows::DefaultMaxRows; ++r)
        tooMany.rows.append({key + r, QVariantMap{{"msg", "many"}}});
    QVERIFY(!kept->keep(QStringLiteral("t0"), tooMany));
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^%1 rows of %2 tables that did not take them before the "
                                                           "stop are lost")
                                                .arg(refused + UnstoredRows::DefaultMaxRows + 1)
                                                .arg(refused + 1)));
    QVERIFY(kept->save());
    delete sql;

    sql = startStore(Types::Sql, storeName);
    QVERIFY(sql);
    const auto removeStore = qScopeGuard([sql] { delete sql; });
    KeptRows *read = KeptRows::of(sql);
    for (int t = 0; t < 64; ++t)
        QCOMPARE(read->take(QStringLiteral("t%1").arg(t)).rows, one.rows);
    QVERIFY(read->take(QStringLiteral("t64")).isEmpty());
    const QString path = KeptRows::pathOf(storeName);
    QVERIFY(QFileInfo(path).dir().entryList({QFileInfo(path).fileName() + ".*"}, QDir::Files).isEmpty());
}

// Tables that took their rows from the file and have not stored them yet go
// into the next file too: a new table beyond the bound is refused, so that
// the file stays one the next start reads, not one it sets aside whole.
void TestDeviceItems::tablesTakenAndNotStoredCountTowardWhatAStopKeeps()
{
    const QString storeName = QStringLiteral("cache-taken-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    constexpr int kTables = 64;
    const qint64 key = QDateTime::currentMSecsSinceEpoch();
    KeptRows::Table one;
    one.rows = {{key, QVariantMap{{"msg", "one"}}}};
    StorageProvider *sql = startStore(Types::Sql, storeName);
    QVERIFY(sql);
    KeptRows *kept = KeptRows::of(sql);
    for (int t = 0; t < kTables; ++t)
        QVERIFY(kept->keep(QStringLiteral("t%1").arg(t), one));
    QVERIFY(kept->save());
    delete sql;

    sql = startStore(Types::Sql, storeName);
    QVERIFY(sql);
    kept = KeptRows::of(sql);
    for (int t = 0; t < kTables; ++t)
        QCOMPARE(kept->take(QStringLiteral("t%1").arg(t)).rows, one.rows);
    KeptRows::Table other;
    other.rows = {{key + 1, QVariantMap{{"msg", "other"}}}};
    QVERIFY(!kept->keep(QStringLiteral("t%1").arg(kTables), other));
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^1 rows of 1 tables that did not take them before the "
                                                           "stop are lost")));
    QVERIFY(kept->save());
    delete sql;

    sql = startStore(Types::Sql, storeName);
    QVERIFY(sql);
    const auto removeStore = qScopeGuard([sql] { delete sql; });
    KeptRows *read = KeptRows::of(sql);
    for (int t = 0; t < kTables; ++t)
        QCOMPARE(read->take(QStringLiteral("t%1").arg(t)).rows, one.rows);
    const QString path = KeptRows::pathOf(storeName);
    QVERIFY(QFileInfo(path).dir().entryList({QFileInfo(path).fileName() + ".*"}, QDir::Files).isEmpty());
}

void TestDeviceItems::aPathOfKeptRowsThatIsNoFileIsSetAside_data()
{
    QTest::addColumn<bool>("fifo");
    // Without a writer a plain open of a FIFO never returns: the device's
    // load hangs.
    QTest::newRow("a FIFO") << true;
    QTest::newRow("a folder") << false;
}

// What stands at the path of the rows a stop keeps and is no file holds no
// rows: it is set aside unread, and the stop's rows take its place.
void TestDeviceItems::aPathOfKeptRowsThatIsNoFileIsSetAside()
{
    QFETCH(bool, fifo);
    const QString storeName = QStringLiteral("cache-nofile-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString path = KeptRows::pathOf(storeName);
    if (fifo)
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QDir().mkdir(path));
    StorageProvider *sql = startStore(Types::Sql, storeName);
    QVERIFY(sql);
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^%1, the rows a stop kept for the table, cannot be read "
                                                           "\\(it is a %2\\): it is set aside as ")
                                                .arg(QRegularExpression::escape(path), fifo ? "FIFO" : "folder")));
    KeptRows *kept = KeptRows::of(sql);
    const QStringList aside = QFileInfo(path).dir().entryList({QFileInfo(path).fileName() + ".damaged-*"},
                                                               QDir::AllEntries | QDir::System);
    QCOMPARE(aside.size(), 1);
    QVERIFY(!QFileInfo::exists(path));
    KeptRows::Table one;
    one.rows = {{QDateTime::currentMSecsSinceEpoch(), QVariantMap{{"msg", "one"}}}};
    QVERIFY(kept->keep(QStringLiteral("t"), one));
    QVERIFY(kept->save());
    delete sql;

    sql = startStore(Types::Sql, storeName);
    QVERIFY(sql);
    const auto removeStore = qScopeGuard([sql] { delete sql; });
    QCOMPARE(KeptRows::of(sql)->take(QStringLiteral("t")).rows, one.rows);
    const QString setAside = QFileInfo(path).dir().filePath(aside.constFirst());
    if (fifo)
        QFile::remove(setAside);
    else
        QDir(setAside).removeRecursively();
}

QTEST_GUILESS_MAIN(TestDeviceItems)
#include "tst_deviceitems.moc"
