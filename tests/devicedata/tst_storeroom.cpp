#include "../storage/startedstore.h"
#include "device.h"
#include "devicedata.h"
#include "deviceworkerstore.h"
#include "roomwait.h"
#include "systemhelper.h"
#include "tabledevicedata.h"
#include "tablerowcap.h"
#include "testprocess.h"
#include "unstoredrows.h"

#include "devicedatatestutil.h"
#include "starteddevice.h"
#include "testsupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using DeviceDataTest::json;

namespace {

constexpr int deadlineMs = 10000;
// How many rows wait at most in the tables of aListWithALostRowIsNotTakenAsStored:
// a list longer than that costs a few rows, not hundreds.
constexpr int waitBound = 5;

QtMessageHandler g_previous = nullptr;
QStringList g_lines;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    g_lines << text;
    g_previous(type, context, text);
}

int linesWith(const QString &part)
{
    int n = 0;
    for (const QString &line : std::as_const(g_lines))
        n += line.contains(part) ? 1 : 0;
    return n;
}

// The rows the SQL store was asked to insert by the inserts it refused.
int rowsRefused()
{
    static const QRegularExpression insert(QStringLiteral("^Failed to insert \\d+ of (\\d+) rows"));
    int n = 0;
    for (const QString &line : std::as_const(g_lines)) {
        const QRegularExpressionMatch match = insert.match(line);
        if (match.hasMatch())
            n += match.captured(1).toInt();
    }
    return n;
}

// A device's tree with a value "a" and a message table, on its two stores,
// written to them as a device's worker writes it.
struct StoredDevice
{
    QString id = QUuid::createUuid().toString(QUuid::WithBraces);
    std::unique_ptr<StorageProvider> trees = startedStore(Types::Unqlite, "trees-" + id);
    std::unique_ptr<StorageProvider> sql = startedStore(Types::Sql, "cache-" + id);
    std::unique_ptr<DeviceData> root;
    std::unique_ptr<DeviceWorkerStore> writer;

    bool start(int firstRetryMs)
    {
        if (!trees || !sql)
            return false;
        root = std::make_unique<DeviceData>(QVariantMap(), nullptr,
                                            StoragesList{{Types::Unqlite, trees.get()}, {Types::Sql, sql.get()}});
        writer = std::make_unique<DeviceWorkerStore>(nullptr, firstRetryMs);
        QVariantMap meta = json(R"({"deviceData": {"children": {"a": {"type": "DeviceData"},
            "messages": {"type": "MessageDeviceData"}, "reports": {"type": "ReportDeviceData"}}}})");
        QVariantMap rootMeta = meta.value("deviceData").toMap();
        rootMeta.insert("id", id);
        meta.insert("deviceData", rootMeta);
        root->setTree(DeviceData::TreeMeta, meta);
        writer->setRoot(root.get());
        QObject::connect(root.get(), &DeviceData::treeChanged, writer.get(),
                         [this](DeviceData::Tree tree, const QVariantMap &) { writer->changed(tree); });
        return true;
    }
    ~StoredDevice()
    {
        if (writer)
            writer->setRoot(nullptr);
        writer.reset();
        root.reset();
    }
    // Value a and a list of rows, as a frame writes them; the rows' texts
    // are named after list.
    void write(int a, int rows, int list = -1)
    {
        QVariantList entries;
        for (int i = 0; i < rows; ++i)
            entries << QVariantMap{{"code", "1"}, {"msg", QStringLiteral("m%1-%2").arg(list < 0 ? a : list).arg(i)}};
        root->setTree(DeviceData::TreeValue,
                      QVariantMap{{"deviceData", QVariantMap{{"children", QVariantMap{{"a", QVariantMap{{"value", a}}},
                                                                                       {"messages", QVariantMap{{"value", entries}}}}}}}});
    }
    void writeReport(int id)
    {
        const QVariantList reports{QVariantMap{{"id", id}, {"reportData", "{}"}}};
        root->setTree(DeviceData::TreeValue,
                      QVariantMap{{"deviceData", QVariantMap{{"children", QVariantMap{{"reports", QVariantMap{{"value", reports}}}}}}}});
    }
    MessageDeviceData *messages() const { return qobject_cast<MessageDeviceData *>(root->child("messages")); }
    // The value tree in the store: the value of a child, invalid when it has none.
    QVariant storedValue(const QString &child) const
    {
        const QVariantMap stored = QJsonDocument::fromJson(trees->readSync("value-" + id).toByteArray()).object().toVariantMap();
        return stored.value("deviceData").toMap().value("children").toMap().value(child).toMap().value("value");
    }
    // What the stores hold now: a in the stored value tree, and the rows.
    int storedA() const
    {
        const QVariantMap stored = QJsonDocument::fromJson(trees->readSync("value-" + id).toByteArray()).object().toVariantMap();
        return stored.value("deviceData").toMap().value("children").toMap().value("a").toMap().value("value").toInt();
    }
    QVariantList rows(const QString &table = QStringLiteral("messages")) const
    {
        return sql->readSync(QString(), {}, QVariantMap{{"statement", "select"}, {"table", table}}).toList();
    }
    int storedRows() const { return rows().size(); }
    // Lets the stores' answers to every request so far reach the tree.
    void settle() const
    {
        (void)storedRows();
        (void)trees->readSync("value-" + id);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
    bool sqlite(const QString &statement) const
    {
        (void)storedRows(); // after every request so far
        TestProcess process;
        process.start("sqlite3", {"-cmd", ".timeout 5000", SystemHelper::configurationBasePath() + "/cache-" + id + ".db",
                                  statement});
        return process.waitForFinished(deadlineMs) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }
};

} // namespace

// The trees and rows of a device on a disk that fills and gets room again.
class TestStoreRoom : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void whatWaitedIsWrittenSoonAfterRoom();
    void theTreeNeverComesBeforeItsRows();
    void whileFullTheStoreIsAskedOnce_data();
    void whileFullTheStoreIsAskedOnce();
    void aListWithALostRowIsNotTakenAsStored_data();
    void aListWithALostRowIsNotTakenAsStored();
    void aStopKeepsTheRowsOfAListThatWaits();
    void aStopWithoutRoomNeverKeepsLessThanItSays_data();
    void aStopWithoutRoomNeverKeepsLessThanItSays();
    void framesFasterThanTheStoreCostItFewWrites_data();
    void framesFasterThanTheStoreCostItFewWrites();

private:
    QString filler() const { return m_mountPoint + QStringLiteral("/filler"); }

    QString m_mountPoint;
    bool m_mounted = false;
};

void TestStoreRoom::initTestCase()
{
    const QString problem = TestSupport::mountSmallProgramData(16 * 1024 * 1024, &m_mountPoint);
    if (!problem.isEmpty())
        QSKIP(qPrintable(problem));
    m_mounted = true;
    SystemHelper::initConfigurationBasePath();
    g_previous = qInstallMessageHandler(capture);
    RoomWait::setProbeInterval(100);
}

void TestStoreRoom::cleanupTestCase()
{
    if (g_previous)
        qInstallMessageHandler(g_previous);
    QFile::remove(filler());
    if (m_mounted)
        TestProcess::execute(QStringLiteral("umount"), {m_mountPoint});
}

void TestStoreRoom::cleanup()
{
    QFile::remove(filler());
}

// The tree and the rows of a frame that came while the disk was full are
// written within a few probes of room coming back, though the pauses after
// their failures are far longer (as after a long outage).
void TestStoreRoom::whatWaitedIsWrittenSoonAfterRoom()
{
    UnstoredRows::setRetryPauses(60000, 60000);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    // One device gets a list (its tree waits for the rows), the other only
    // a value (its tree write fails on its own).
    StoredDevice withRows;
    StoredDevice treeOnly;
    QVERIFY(withRows.start(60000));
    QVERIFY(treeOnly.start(60000));
    withRows.write(1, 2);
    treeOnly.write(1, 0);
    QTRY_COMPARE_WITH_TIMEOUT(withRows.storedA(), 1, deadlineMs);
    QTRY_COMPARE_WITH_TIMEOUT(treeOnly.storedA(), 1, deadlineMs);
    QCOMPARE(withRows.storedRows(), 2);

    g_lines.clear();
    QVERIFY(TestSupport::fillFileSystem(filler(), m_mountPoint));
    withRows.write(2, 3);
    treeOnly.write(2, 0);
    QTRY_VERIFY_WITH_TIMEOUT(linesWith("rows wait for the store") >= 1, deadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(linesWith("Storing the value tree") >= 1, deadlineMs);
    QCOMPARE(withRows.storedA(), 1);
    QCOMPARE(withRows.storedRows(), 2);
    QCOMPARE(treeOnly.storedA(), 1);

    QVERIFY(QFile::remove(filler()));
    QElapsedTimer sinceRoom;
    sinceRoom.start();
    QTRY_VERIFY_WITH_TIMEOUT(withRows.storedRows() == 5 && withRows.storedA() == 2 && treeOnly.storedA() == 2, 5000);
    qInfo() << "written" << sinceRoom.elapsed() << "ms after room";
}

// The list's rows cannot be stored (the table's journal lies on a read-only
// mount, which heals like a full disk) while the tree's store has room: the
// tree holding the list is not written before them, and follows them once
// they are.
void TestStoreRoom::theTreeNeverComesBeforeItsRows()
{
    UnstoredRows::setRetryPauses(20, 100);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    StoredDevice device;
    QVERIFY(device.start(20));
    device.write(1, 2);
    QTRY_COMPARE_WITH_TIMEOUT(device.storedA(), 1, deadlineMs);
    QTRY_COMPARE_WITH_TIMEOUT(device.storedRows(), 2, deadlineMs);

    const QString journal = SystemHelper::configurationBasePath() + "/cache-" + device.id + ".db-journal";
    QVERIFY(TestSupport::mountReadOnlyFile(journal));
    auto unmount = qScopeGuard([journal] { TestProcess::execute(QStringLiteral("umount"), {journal}); });
    g_lines.clear();
    device.write(2, 3);
    // Refused more than once: the tree's write, had it gone, went before.
    QTRY_VERIFY_WITH_TIMEOUT(linesWith("Failed to insert 3 of 3 rows") >= 2, deadlineMs);
    QCOMPARE(device.storedA(), 1);
    QCOMPARE(device.storedRows(), 2);

    unmount.dismiss();
    QCOMPARE(TestProcess::execute(QStringLiteral("umount"), {journal}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(device.storedRows() == 5 && device.storedA() == 2, deadlineMs);
}

namespace {
enum class Sender { Frames, Reports, Confirmations };
} // namespace
Q_DECLARE_METATYPE(Sender)

void TestStoreRoom::whileFullTheStoreIsAskedOnce_data()
{
    QTest::addColumn<Sender>("sender");
    QTest::addColumn<int>("items");
    QTest::newRow("frames, each with a new message, 10") << Sender::Frames << 10;
    QTest::newRow("frames, each with a new message, 60") << Sender::Frames << 60;
    QTest::newRow("reports, 60") << Sender::Reports << 60;
    QTest::newRow("confirmations, 60") << Sender::Confirmations << 60;
}

// Items come one after another while the disk is full, each answered before
// the next: the store is asked once, when the first comes; the others join
// what waits, however many wait. Once there is room every item is stored,
// the rows in their order.
void TestStoreRoom::whileFullTheStoreIsAskedOnce()
{
    QFETCH(Sender, sender);
    QFETCH(int, items);
    UnstoredRows::setRetryPauses(60000, 60000);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    StoredDevice device;
    QVERIFY(device.start(60000));
    QStringList ids;
    if (sender == Sender::Confirmations) {
        device.write(0, items);
        QTRY_COMPARE_WITH_TIMEOUT(device.storedRows(), items, deadlineMs);
        for (const QVariant &row : device.rows())
            ids << row.toMap().value("messages").toMap().value("id").toString();
    }
    QList<bool> answers;
    QObject context;
    const auto item = [&](int i) {
        switch (sender) {
        case Sender::Frames: {
            const TableRowCap::Scope frame(UnstoredRows::DefaultMaxRows);
            device.write(i, 1);
            break;
        }
        case Sender::Reports:
            device.writeReport(i);
            break;
        case Sender::Confirmations:
            device.messages()->confirm(&context, [&answers](QVariant &answer) { answers << answer.toBool(); },
                                       QVariantMap{{"id", ids.at(i)}, {"tConf", QString::number(i)}});
            break;
        }
    };
    const QString refused = sender == Sender::Confirmations ? QStringLiteral("Failed to update")
                                                            : QStringLiteral("Failed to insert");

    g_lines.clear();
    QVERIFY(TestSupport::fillFileSystem(filler(), m_mountPoint));
    // The waits compare with the room they begin with, as read at most a
    // probe interval before.
    QTRY_COMPARE(RoomWait::freeBytes(), 0);
    item(0);
    // Refused, and the answer taken: a wait for room is on.
    QTRY_COMPARE_WITH_TIMEOUT(linesWith(sender == Sender::Confirmations ? "a confirmation waits for the store"
                                                                        : "rows wait for the store"),
                              1, deadlineMs);
    for (int i = 1; i < items; ++i) {
        item(i);
        device.settle();
    }
    QCOMPARE(linesWith(refused), 1);
    if (sender != Sender::Confirmations)
        QCOMPARE(rowsRefused(), 1);
    QVERIFY(answers.isEmpty());

    QVERIFY(QFile::remove(filler()));
    QStringList stored;
    const auto storedNow = [&] {
        stored.clear();
        QMap<qint64, QString> byKey;
        const bool reports = sender == Sender::Reports;
        for (const QVariant &row : device.rows(reports ? "reports" : "messages")) {
            const QVariantMap fields = row.toMap().value(reports ? "reports" : "messages").toMap();
            byKey.insert(fields.value("insertTimestamp").toLongLong(),
                         fields.value(reports ? "id" : sender == Sender::Frames ? "msg" : "tConf").toString());
        }
        stored = byKey.values();
        return stored.size() == items && !stored.contains(QString());
    };
    QTRY_VERIFY2_WITH_TIMEOUT(storedNow(), qPrintable(stored.join(',')), deadlineMs);
    if (sender == Sender::Confirmations) {
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), items, deadlineMs);
        QVERIFY(!answers.contains(false));
    } else {
        QStringList expected;
        for (int i = 0; i < items; ++i)
            expected << (sender == Sender::Frames ? QStringLiteral("m%1-0").arg(i) : QString::number(i));
        QCOMPARE(stored, expected);
    }
    QCOMPARE(linesWith(refused), 1);
}

void TestStoreRoom::aListWithALostRowIsNotTakenAsStored_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("cap");
    QTest::addColumn<int>("rows");
    // Whether a row of the list is lost: the tree must not take the list as
    // stored, and the list comes again with the next frame.
    QTest::addColumn<bool>("lost");
    QTest::newRow("refused for a cause that does not heal") << "refused for a test" << 0 << 3 << true;
    QTest::newRow("pushed out of the wait by the list's newer rows")
        << "database or disk is full" << 0 << waitBound + 2 << true;
    // The cap removes such rows anyway: the list counts as stored.
    QTest::newRow("below the table's cap while it waits") << "database or disk is full" << 3 << 3 << false;
}

// A list comes whose rows the table refuses: for a cause that does not heal
// they are lost, and so are rows pushed out of a full wait; the tree is
// written without that list, not as if it were stored, and the same list in
// the next frame is stored. Rows the table's cap gives up while they wait
// are no loss: the tree holds the newer list, and the same list adds none.
void TestStoreRoom::aListWithALostRowIsNotTakenAsStored()
{
    QFETCH(QString, cause);
    QFETCH(int, cap);
    QFETCH(int, rows);
    QFETCH(bool, lost);
    UnstoredRows::setRetryPauses(50, 100);
    UnstoredRows::setDefaultMaxRows(waitBound);
    const auto restore = qScopeGuard([] {
        UnstoredRows::setRetryPauses(0, 0);
        UnstoredRows::setDefaultMaxRows(0);
    });
    StoredDevice device;
    QVERIFY(device.start(20));
    const auto frame = [&](int a, int list) {
        const TableRowCap::Scope scope(cap);
        device.write(a, rows, list);
    };
    frame(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(device.storedA(), 1, deadlineMs);
    QTRY_COMPARE_WITH_TIMEOUT(device.storedRows(), rows, deadlineMs);

    g_lines.clear();
    QVERIFY(device.sqlite(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON messages "
                                         "BEGIN SELECT RAISE(ABORT, '%1'); END;")
                              .arg(cause)));
    frame(2, 2);
    if (cap > 0) {
        // A newer list while the older one waits: the older one's rows fall
        // below the cap.
        QTRY_VERIFY_WITH_TIMEOUT(linesWith("rows wait for the store") >= 1, deadlineMs);
        frame(3, 3);
    }
    if (lost) {
        QTRY_VERIFY_WITH_TIMEOUT(linesWith("rows are lost") + linesWith("were given up") >= 1, deadlineMs);
        if (cap == 0 && cause.contains("full")) {
            // What was not pushed out still waits: the tree waits for it.
            QCOMPARE(device.storedA(), 1);
            QVERIFY(device.sqlite("DROP TRIGGER refuse;"));
        }
        // The tree is written, without the list.
        QTRY_COMPARE_WITH_TIMEOUT(device.storedA(), 2, deadlineMs);
        QVERIFY(device.storedValue("messages").toList().isEmpty());
        if (!cause.contains("full"))
            QVERIFY(device.sqlite("DROP TRIGGER refuse;"));
        const int before = device.storedRows();
        frame(2, 2);
        QTRY_COMPARE_WITH_TIMEOUT(device.storedRows(), before + rows, deadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(device.storedValue("messages").toList().size(), rows, deadlineMs);
        return;
    }
    QVERIFY(device.sqlite("DROP TRIGGER refuse;"));
    QTRY_COMPARE_WITH_TIMEOUT(device.storedA(), 3, deadlineMs);
    QTRY_COMPARE_WITH_TIMEOUT(device.storedValue("messages").toList().size(), rows, deadlineMs);
    QTRY_COMPARE_WITH_TIMEOUT(device.storedRows(), cap, deadlineMs);
    frame(3, 3);
    device.settle();
    QCOMPARE(device.storedRows(), cap);
    QCOMPARE(device.rows().value(0).toMap().value("messages").toMap().value("msg").toString(), QString("m3-0"));
}

// A device stops while its list's rows wait (the table's journal on a
// read-only mount, the tree's store and the folder with room): the rows are
// kept beside the table and the tree written at the stop holds their list;
// the next start stores them, once (the same list after it adds none).
void TestStoreRoom::aStopKeepsTheRowsOfAListThatWaits()
{
    const QUuid uuid = QUuid::createUuid();
    const QString id = uuid.toString(QUuid::WithBraces);
    QVariantMap meta = json(R"({"deviceData": {"children": {"count": {"type": "ValueDeviceData"},
        "messages": {"type": "MessageDeviceData"}}}})");
    QVariantMap rootMeta = meta.value("deviceData").toMap();
    rootMeta.insert("id", id);
    meta.insert("deviceData", rootMeta);
    QVariantList list;
    for (int i = 0; i < 3; ++i)
        list << QVariantMap{{"code", "0x1"}, {"msg", QStringLiteral("stopped %1").arg(i)}};
    const auto frame = [&list](int count) {
        return QVariantMap{{"deviceData", QVariantMap{{"children", QVariantMap{{"count", QVariantMap{{"value", count}}},
                                                                             {"messages", QVariantMap{{"value", list}}}}}}}};
    };
    const auto write = [&frame](Device *device, int count) {
        QObject context;
        bool answered = false;
        device->writeFrame({}, frame(count), -1, 500, &context, [&answered](int) { answered = true; });
        return QTest::qWaitFor([&answered] { return answered; }, deadlineMs);
    };
    const QString journal = SystemHelper::configurationBasePath() + "/cache-" + id + ".db-journal";
    {
        // As a device is made: its meta written once it runs.
        auto device = TestSupport::startedDevice({}, deadlineMs, uuid);
        QVERIFY(device);
        QObject context;
        bool made = false;
        device->setMetaTree(meta, &context, [&made] { made = true; });
        QTRY_VERIFY_WITH_TIMEOUT(made, deadlineMs);
        QVERIFY(TestSupport::mountReadOnlyFile(journal));
        g_lines.clear();
        QVERIFY(write(device.get(), 1));
        QTRY_VERIFY_WITH_TIMEOUT(linesWith("rows wait for the store") >= 1, deadlineMs);
    }
    QCOMPARE(TestProcess::execute(QStringLiteral("umount"), {journal}), 0);
    {
        auto trees = startedStore(Types::Unqlite, "trees-" + id);
        QVERIFY(trees);
        const QVariantMap stored =
            QJsonDocument::fromJson(trees->readSync("value-" + id).toByteArray()).object().toVariantMap();
        const QVariantMap children = stored.value("deviceData").toMap().value("children").toMap();
        // The rest of what was read is written.
        QCOMPARE(children.value("count").toMap().value("value").toInt(), 1);
        QCOMPARE(children.value("messages").toMap().value("value").toList().size(), 3);
        QVERIFY(QFile::exists(SystemHelper::configurationBasePath() + "/cache-" + id + ".db-unstored"));
    }
    auto device = TestSupport::startedDevice({}, deadlineMs, uuid);
    QVERIFY(device);
    QVERIFY(write(device.get(), 2));
    auto sql = startedStore(Types::Sql, "cache-" + id);
    QTRY_COMPARE_WITH_TIMEOUT(
        sql->readSync(QString(), {}, QVariantMap{{"statement", "select"}, {"table", "messages"}}).toList().size(), 3,
        deadlineMs);
}

void TestStoreRoom::aStopWithoutRoomNeverKeepsLessThanItSays_data()
{
    // Whether an earlier stop kept the rows in a file (with room) before
    // the disk filled and a start's replay found no room for them.
    QTest::addColumn<bool>("earlierFile");
    QTest::newRow("no earlier file") << false;
    QTest::newRow("an earlier file, replayed without room") << true;
}

// A device stops while its list's rows wait (the table's journal on a
// read-only mount) and the disk is full. The file of kept rows is never
// said to keep them unless it holds every byte: without an earlier file the
// rows are counted as lost and the tree leaves their list out, so that it
// is stored when it comes again; an earlier file, which a start could not
// replay for want of room, stays as it was and its rows are stored once
// there is room.
void TestStoreRoom::aStopWithoutRoomNeverKeepsLessThanItSays()
{
    QFETCH(bool, earlierFile);
    const QUuid uuid = QUuid::createUuid();
    const QString id = uuid.toString(QUuid::WithBraces);
    QVariantMap meta = json(R"({"deviceData": {"children": {"count": {"type": "ValueDeviceData"},
        "messages": {"type": "MessageDeviceData"}}}})");
    QVariantMap rootMeta = meta.value("deviceData").toMap();
    rootMeta.insert("id", id);
    meta.insert("deviceData", rootMeta);
    QVariantList list;
    for (int i = 0; i < 3; ++i)
        list << QVariantMap{{"code", "0x1"}, {"msg", QStringLiteral("stopped %1").arg(i)}};
    const auto write = [&list](Device *device, int count) {
        const QVariantMap frame{
            {"deviceData", QVariantMap{{"children", QVariantMap{{"count", QVariantMap{{"value", count}}},
                                                                {"messages", QVariantMap{{"value", list}}}}}}}};
        QObject context;
        bool answered = false;
        device->writeFrame({}, frame, -1, 500, &context, [&answered](int) { answered = true; });
        return QTest::qWaitFor([&answered] { return answered; }, deadlineMs);
    };
    const QString base = SystemHelper::configurationBasePath() + "/cache-" + id;
    const QString journal = base + ".db-journal";
    const QString keptPath = base + ".db-unstored";
    const auto keptBytes = [&keptPath] {
        QFile file(keptPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    auto unmount = qScopeGuard([journal] { TestProcess::execute(QStringLiteral("umount"), {journal}); });
    {
        auto device = TestSupport::startedDevice({}, deadlineMs, uuid);
        QVERIFY(device);
        QObject context;
        bool made = false;
        device->setMetaTree(meta, &context, [&made] { made = true; });
        QTRY_VERIFY_WITH_TIMEOUT(made, deadlineMs);
        QVERIFY(TestSupport::mountReadOnlyFile(journal));
        g_lines.clear();
        QVERIFY(write(device.get(), 1));
        QTRY_VERIFY_WITH_TIMEOUT(linesWith("rows wait for the store") >= 1, deadlineMs);
        if (!earlierFile) {
            QVERIFY(TestSupport::fillFileSystem(filler(), m_mountPoint));
            g_lines.clear();
        }
    }
    QByteArray kept;
    if (earlierFile) {
        kept = keptBytes();
        QVERIFY(!kept.isEmpty());
        unmount.dismiss();
        QCOMPARE(TestProcess::execute(QStringLiteral("umount"), {journal}), 0);
        QVERIFY(TestSupport::fillFileSystem(filler(), m_mountPoint));
        QTRY_COMPARE(RoomWait::freeBytes(), 0);
        g_lines.clear();
        auto device = TestSupport::startedDevice({}, deadlineMs, uuid);
        QVERIFY(device);
        // The replay is refused for want of room.
        QTRY_VERIFY_WITH_TIMEOUT(linesWith("rows wait for the store") >= 1, deadlineMs);
    }
    QCOMPARE(linesWith("are kept in"), 0);
    if (earlierFile) {
        QCOMPARE(keptBytes(), kept);
        QCOMPARE(linesWith("are lost"), 0);
    } else {
        QVERIFY(!QFile::exists(keptPath));
        QCOMPARE(linesWith("3 rows that a table did not take before the stop are lost"), 1);
        unmount.dismiss();
        QCOMPARE(TestProcess::execute(QStringLiteral("umount"), {journal}), 0);
    }

    QVERIFY(QFile::remove(filler()));
    auto device = TestSupport::startedDevice({}, deadlineMs, uuid);
    QVERIFY(device);
    // The same list again: it adds what is not stored, and nothing twice.
    QVERIFY(write(device.get(), 2));
    auto sql = startedStore(Types::Sql, "cache-" + id);
    QStringList stored;
    const auto storedNow = [&] {
        stored.clear();
        QMap<qint64, QString> byKey;
        const QVariantList rows =
            sql->readSync(QString(), {}, QVariantMap{{"statement", "select"}, {"table", "messages"}}).toList();
        for (const QVariant &row : rows) {
            const QVariantMap fields = row.toMap().value("messages").toMap();
            byKey.insert(fields.value("insertTimestamp").toLongLong(), fields.value("msg").toString());
        }
        stored = byKey.values();
        return stored.size() >= 3;
    };
    QTRY_VERIFY_WITH_TIMEOUT(storedNow(), deadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(keptPath), deadlineMs);
    storedNow();
    QCOMPARE(stored, (QStringList{"stopped 0", "stopped 1", "stopped 2"}));
}

QTEST_GUILESS_MAIN(TestStoreRoom)
namespace {
// How many write transactions the SQLite file has committed: its header's
// file change counter (rollback journal), read from the file itself.
qint64 committedWrites(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(24))
        return -1;
    const QByteArray counter = file.read(4);
    if (counter.size() != 4)
        return -1;
    return (qint64(quint8(counter[0])) << 24) | (quint8(counter[1]) << 16) | (quint8(counter[2]) << 8)
        | quint8(counter[3]);
}
} // namespace

void TestStoreRoom::framesFasterThanTheStoreCostItFewWrites_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("rowsPerFrame");
    QTest::addColumn<int>("cap");
    QTest::newRow("300 frames of 5 messages, 10 kept") << 300 << 5 << 10;
    QTest::newRow("100 frames of 200 messages, 500 kept") << 100 << 200 << 500;
}

// Frames come faster than the store takes their rows (here all of them
// before the store's answer to the first can come): the store holds one
// insert of the table at a time, and what comes meanwhile waits beside it,
// pruned by the table's cap. The store is not left a queue of an insert per
// frame, which it would work off whole before a stop ends. Every row the
// cap keeps is stored, in order.
void TestStoreRoom::framesFasterThanTheStoreCostItFewWrites()
{
    QFETCH(int, frames);
    QFETCH(int, rowsPerFrame);
    QFETCH(int, cap);
    StoredDevice device;
    QVERIFY(device.start(60000));
    {
        const TableRowCap::Scope frame(cap);
        device.write(-1, 1, -1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(device.storedRows(), 1, deadlineMs);
    device.settle();
    const QString file = SystemHelper::configurationBasePath() + "/cache-" + device.id + ".db";
    const qint64 before = committedWrites(file);
    QVERIFY(before >= 0);

    for (int i = 0; i < frames; ++i) {
        const TableRowCap::Scope frame(cap);
        device.write(i, rowsPerFrame, i);
    }
    QStringList expected;
    for (int i = frames * rowsPerFrame - cap; i < frames * rowsPerFrame; ++i)
        expected << QStringLiteral("m%1-%2").arg(i / rowsPerFrame).arg(i % rowsPerFrame);
    QStringList stored;
    const auto storedNow = [&] {
        QMap<qint64, QString> byKey;
        for (const QVariant &row : device.rows()) {
            const QVariantMap fields = row.toMap().value("messages").toMap();
            if (fields.value("tRem").isNull())
                byKey.insert(fields.value("insertTimestamp").toLongLong(), fields.value("msg").toString());
        }
        stored = byKey.values();
        return stored == expected;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(storedNow(), qPrintable(stored.mid(0, 20).join(',')), deadlineMs);
    QTRY_COMPARE_WITH_TIMEOUT(device.storedA(), frames - 1, deadlineMs);
    const qint64 writes = committedWrites(file) - before;
    qInfo() << frames << "frames cost the store" << writes << "committed writes";
    // The first frame's insert, what waited meanwhile, and the removal of
    // the rows beyond the cap, each once at most.
    QVERIFY2(writes <= 4, qPrintable(QStringLiteral("%1 writes for %2 frames").arg(writes).arg(frames)));
}

#include "tst_storeroom.moc"
