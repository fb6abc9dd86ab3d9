#include "../storage/startedstore.h"
#include "devicedata.h"
#include "deviceworkerstore.h"
#include "roomwait.h"
#include "systemhelper.h"
#include "tabledevicedata.h"
#include "unstoredrows.h"

#include "devicedatatestutil.h"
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

// A device's tree with a value "a" and a message table, on its two stores,
// written to them as a device's worker writes it.
struct Device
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
            "messages": {"type": "MessageDeviceData"}}}})");
        QVariantMap rootMeta = meta.value("deviceData").toMap();
        rootMeta.insert("id", id);
        meta.insert("deviceData", rootMeta);
        root->setTree(DeviceData::TreeMeta, meta);
        writer->setRoot(root.get());
        QObject::connect(root.get(), &DeviceData::treeChanged, writer.get(),
                         [this](DeviceData::Tree tree, const QVariantMap &) { writer->changed(tree); });
        return true;
    }
    ~Device()
    {
        if (writer)
            writer->setRoot(nullptr);
        writer.reset();
        root.reset();
    }
    // Value a and a list of rows, as a frame writes them.
    void write(int a, int rows)
    {
        QVariantList list;
        for (int i = 0; i < rows; ++i)
            list << QVariantMap{{"code", "1"}, {"msg", QStringLiteral("m%1-%2").arg(a).arg(i)}};
        root->setTree(DeviceData::TreeValue,
                      QVariantMap{{"deviceData", QVariantMap{{"children", QVariantMap{{"a", QVariantMap{{"value", a}}},
                                                                                       {"messages", QVariantMap{{"value", list}}}}}}}});
    }
    // What the stores hold now: a in the stored value tree, and the rows.
    int storedA() const
    {
        const QVariantMap stored = QJsonDocument::fromJson(trees->readSync("value-" + id).toByteArray()).object().toVariantMap();
        return stored.value("deviceData").toMap().value("children").toMap().value("a").toMap().value("value").toInt();
    }
    int storedRows() const
    {
        return sql->readSync(QString(), {}, QVariantMap{{"statement", "select"}, {"table", "messages"}}).toList().size();
    }
    bool sqlite(const QString &statement) const
    {
        (void)storedRows(); // after every request so far
        QProcess process;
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
        QProcess::execute(QStringLiteral("umount"), {m_mountPoint});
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
    Device withRows;
    Device treeOnly;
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
    Device device;
    QVERIFY(device.start(20));
    device.write(1, 2);
    QTRY_COMPARE_WITH_TIMEOUT(device.storedA(), 1, deadlineMs);
    QTRY_COMPARE_WITH_TIMEOUT(device.storedRows(), 2, deadlineMs);

    const QString journal = SystemHelper::configurationBasePath() + "/cache-" + device.id + ".db-journal";
    QVERIFY(TestSupport::mountReadOnlyFile(journal));
    auto unmount = qScopeGuard([journal] { QProcess::execute(QStringLiteral("umount"), {journal}); });
    g_lines.clear();
    device.write(2, 3);
    // Refused more than once: the tree's write, had it gone, went before.
    QTRY_VERIFY_WITH_TIMEOUT(linesWith("Failed to insert 3 of 3 rows") >= 2, deadlineMs);
    QCOMPARE(device.storedA(), 1);
    QCOMPARE(device.storedRows(), 2);

    unmount.dismiss();
    QCOMPARE(QProcess::execute(QStringLiteral("umount"), {journal}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(device.storedRows() == 5 && device.storedA() == 2, deadlineMs);
}

QTEST_GUILESS_MAIN(TestStoreRoom)
#include "tst_storeroom.moc"
