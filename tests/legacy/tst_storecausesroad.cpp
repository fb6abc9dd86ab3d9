// Every cause that keeps the connector from writing a store and goes away
// by itself, against every store, through the running connector with its
// data folder on a file system made for each row, inside network and mount
// namespaces of its own. The causes: no room in bytes, no free inode, a
// quota, a read-only file system, no access, a disk full into root's
// reserve that gets room back only there, and a table another process holds
// locked past SQLite's busy wait. The stores: the device registry,
// a device's tree store and its table, the sign-in and the transaction
// outcomes. While the cause holds nothing is given up and the connector
// lives on; a write the cause refuses waits, and is written within seconds
// of the cause going, whatever pause it waits for; a write the cause leaves
// alone is written at once. A table locked across a start, and a key/value
// map at its size limit (refused and counted, never waited for) have roads
// of their own.
#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "kvengine.h"
#include "lumosoftsender.h"
#include "realtimesimulator.h"
#include "remoteconfigcloud.h"
#include "roaddata.h"
#include "storecauses.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <memory>

#include <sys/stat.h>

namespace {

const int kPort = 50491;
const QString kListening = QStringLiteral("Start listening for LumoSoft data");
const QString kTotal = QStringLiteral("dashboard.statistic.totalimagecount");
const QString kDescription = QStringLiteral("info.description");

enum class Cause { Bytes, Inodes, Quota, ReadOnly, NoAccess, Reserve, Locked };
enum class Store { Registry, DeviceTree, DeviceTable, SignIn, Outcome };
// What becomes of the store's write while the cause holds.
enum class Wanted { Waits, AtOnce };

// Pauses after a refused write that no row waits out: what waited is
// written within kWrittenWithinMs only because the wait looks for room
// (every kProbeMs). A cause the room does not show (file modes) ends with
// a pause: short ones then.
const QString kLongPauseMs = QStringLiteral("120000");
const QString kProbeMs = QStringLiteral("250");
const int kWrittenWithinMs = 10000;
// A write the cause does not touch: written as soon as a busy machine gets
// to it, well before the long pause a write that waited would sit out.
const int kAtOnceWithinMs = 60000;
// A tree's write that failed that often in a row is tried again after
// 16 s (1 s doubled with each failure), unless room comes first.
const int kTreeFailuresBeforeLongPause = 5;

// What the imaging software and the cloud send that takes room: a tree, a
// refresh token, a transaction outcome larger than the free pages of a
// store that never held one so large.
const int kLargeValueChars = 48 * 1024;
// A key/value map at its smallest: the stores a start makes fit.
const int kSmallMap = 64 * 1024;

QString causeName(Cause cause)
{
    switch (cause) {
    case Cause::Bytes:
        return QStringLiteral("no room in bytes");
    case Cause::Inodes:
        return QStringLiteral("no free inode");
    case Cause::Quota:
        return QStringLiteral("a quota");
    case Cause::ReadOnly:
        return QStringLiteral("a read-only file system");
    case Cause::NoAccess:
        return QStringLiteral("no access");
    case Cause::Reserve:
        return QStringLiteral("room only in root's reserve");
    case Cause::Locked:
        return QStringLiteral("a table another process holds locked");
    }
    return QString();
}

Wanted wantedFor(Cause cause, Store store)
{
    // A new device needs new files, and SQLite a journal for every write
    // (a new inode, opened by path): every cause refuses those.
    if (store == Store::Registry || store == Store::DeviceTable)
        return Wanted::Waits;
    // LMDB writes to the file it holds open: only room counts.
    switch (cause) {
    case Cause::Bytes:
    case Cause::Quota:
    case Cause::Reserve:
        return Wanted::Waits;
    case Cause::Inodes:
    case Cause::ReadOnly:
    case Cause::NoAccess:
    case Cause::Locked:
        break;
    }
    return Wanted::AtOnce;
}

// An SQLite file held in an exclusive transaction by another process (the
// sqlite3 tool), as a backup or a look at the file would, for as long as
// the test wants.
class TableLock
{
public:
    ~TableLock() { release(); }

    bool hold(const QString &file)
    {
        m_tool.start(QStringLiteral("sqlite3"), {file});
        if (!m_tool.waitForStarted(TestProcess::WaitMs))
            return false;
        m_tool.write(".timeout 20000\nBEGIN EXCLUSIVE;\nSELECT 'held';\n");
        QByteArray said;
        return QTest::qWaitFor(
            [&] {
                said += m_tool.readAllStandardOutput();
                return said.contains("held\n") || m_tool.state() == QProcess::NotRunning;
            },
            30000)
            && said.contains("held\n");
    }
    bool release()
    {
        if (m_tool.state() == QProcess::NotRunning)
            return false;
        m_tool.write("COMMIT;\n.quit\n");
        m_tool.closeWriteChannel();
        if (!m_tool.waitForFinished(TestProcess::WaitMs)) {
            m_tool.kill();
            m_tool.waitForFinished(TestProcess::WaitMs);
            return false;
        }
        return m_tool.exitCode() == 0;
    }

private:
    TestProcess m_tool;
};

struct KvRecord
{
    QString key;
    QByteArray value;
};

int collectRecord(const void *key, int keyLength, const void *data, qint64 length, void *target)
{
    static_cast<QList<KvRecord> *>(target)->append(
        {QString::fromUtf8(static_cast<const char *>(key), keyLength),
         QByteArray(static_cast<const char *>(data), qsizetype(length))});
    return KvEngine::Ok;
}

// The records under prefix in a key/value store file, as a handle of this
// process reads them while the connector has the file open; none when the
// file does not open.
QList<KvRecord> kvRecords(const QString &file, const QString &prefix)
{
    KvEngine::Database *db = nullptr;
    QList<KvRecord> records;
    if (KvEngine::open(&db, file, KvEngine::OpenReadOnly) != KvEngine::Ok)
        return records;
    const QByteArray bytes = prefix.toUtf8();
    KvEngine::walkPrefix(db, bytes.constData(), int(bytes.size()), collectRecord, &records);
    KvEngine::close(db);
    return records;
}

// The file's bytes past its first `keep` zeroed in place, as a fault of the
// disk or another program would leave them: the same file, its size kept.
bool zeroPast(const QString &path, qint64 keep)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || file.size() <= keep || !file.seek(keep))
        return false;
    const QByteArray zeros(file.size() - keep, '\0');
    return file.write(zeros) == zeros.size() && file.flush();
}

// A Software frame with a message list and a given name.
QByteArray namedMessagesJson(const QString &serial, int images, const QString &list, const QString &givenName)
{
    QByteArray json = RoadData::messagesJson(serial, images, list);
    return json.replace("\"ProductName\"",
                        QStringLiteral(R"("GivenName":"%1","ProductName")").arg(givenName).toUtf8());
}

// The value of the node at a dotted path in a stored tree; undefined where
// the tree has no such node.
QJsonValue nodeValue(const QJsonObject &tree, const QString &path)
{
    QJsonObject node = tree.value(QStringLiteral("deviceData")).toObject();
    for (const QString &name : path.split(QLatin1Char('.'))) {
        const QJsonValue child = node.value(QStringLiteral("children")).toObject().value(name);
        if (!child.isObject())
            return QJsonValue(QJsonValue::Undefined);
        node = child.toObject();
    }
    return node.value(QStringLiteral("value"));
}

QByteArray kvValue(const QString &file, const QString &key)
{
    for (const KvRecord &record : kvRecords(file, key)) {
        if (record.key == key)
            return record.value;
    }
    return QByteArray();
}

// One cause on a connector's data folder: the file system it needs,
// mounted before the connector starts, and the cause imposed and lifted
// while it runs. What it mounted goes with it.
class CauseOnDisk
{
public:
    CauseOnDisk(Cause cause, const ConnectorProcess &connector)
        : m_cause(cause)
        , m_data(connector.programData())
        , m_stores(connector.configurationDir())
        , m_image(connector.tmpDir() + QStringLiteral("/disk.img"))
    {
    }
    ~CauseOnDisk()
    {
        if (m_imposed)
            lift();
        if (m_mounted)
            StoreCauses::run(QStringLiteral("umount"), {m_data});
        QFile::remove(m_image);
    }

    // Empty, or why the file system cannot be made here.
    QString mount()
    {
        QString problem;
        switch (m_cause) {
        case Cause::Bytes:
        case Cause::ReadOnly:
        case Cause::NoAccess:
            problem = TestSupport::mountSmallFileSystem(m_data, 24 * 1024 * 1024);
            break;
        case Cause::Inodes:
            // Bytes to spare, few inodes.
            problem = StoreCauses::mountTmpfs(m_data, 24 * 1024 * 1024, 512);
            break;
        case Cause::Quota:
            problem = StoreCauses::mountBtrfsWithQuota(m_image, 128 * 1024 * 1024, m_data, 32 * 1024 * 1024);
            break;
        case Cause::Reserve:
            // Root's reserve of 12.8 MiB, more than the row frees in it.
            problem = StoreCauses::mountExt4WithReserve(m_image, 64 * 1024 * 1024, m_data, 20);
            break;
        case Cause::Locked:
            break; // any file system
        }
        m_mounted = problem.isEmpty() && m_cause != Cause::Locked;
        return problem;
    }
    // The table file a lock holds.
    void setTable(const QString &file) { m_table = file; }

    bool impose()
    {
        m_imposed = true;
        switch (m_cause) {
        case Cause::Bytes:
        case Cause::Reserve:
            // Root fills the reserve too.
            return TestSupport::fillFileSystem(filler(), m_data);
        case Cause::Inodes:
            return StoreCauses::takeInodes(inodes());
        case Cause::Quota:
            return StoreCauses::fillQuota(filler(), m_data);
        case Cause::ReadOnly:
            return StoreCauses::bindReadOnly(m_stores);
        case Cause::NoAccess:
            return ::chmod(QFile::encodeName(m_stores).constData(), 0500) == 0;
        case Cause::Locked:
            return m_lock.hold(m_table);
        }
        return false;
    }

    bool lift()
    {
        m_imposed = false;
        switch (m_cause) {
        case Cause::Bytes:
            return QFile::remove(filler());
        case Cause::Inodes:
            return QDir(inodes()).removeRecursively();
        case Cause::Quota:
            return StoreCauses::emptyQuota(filler(), m_data);
        case Cause::ReadOnly:
            return StoreCauses::run(QStringLiteral("umount"), {m_stores});
        case Cause::NoAccess:
            return ::chmod(QFile::encodeName(m_stores).constData(), 0700) == 0;
        case Cause::Reserve:
            // Room that only root may take: an unprivileged writer still
            // sees none.
            return StoreCauses::run(QStringLiteral("truncate"), {QStringLiteral("-s"), QStringLiteral("-2M"), filler()})
                && StoreCauses::run(QStringLiteral("sync"), {QStringLiteral("-f"), m_data})
                && TestSupport::freeBytes(m_data) == 0;
        case Cause::Locked:
            return m_lock.release();
        }
        return false;
    }

private:
    QString filler() const { return m_data + QStringLiteral("/filler"); }
    QString inodes() const { return m_data + QStringLiteral("/inodes"); }

    const Cause m_cause;
    const QString m_data;
    const QString m_stores;
    const QString m_image;
    bool m_mounted = false;
    bool m_imposed = false;
    QString m_table;
    TableLock m_lock;
};

} // namespace

Q_DECLARE_METATYPE(Cause)
Q_DECLARE_METATYPE(Wanted)

class TestStoreCausesRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void registry_data() { rows(Store::Registry); }
    void registry() { road(Store::Registry); }
    void deviceTree_data() { rows(Store::DeviceTree); }
    void deviceTree() { road(Store::DeviceTree); }
    void deviceTable_data() { rows(Store::DeviceTable); }
    void deviceTable() { road(Store::DeviceTable); }
    void signIn_data() { rows(Store::SignIn); }
    void signIn() { road(Store::SignIn); }
    void outcome_data() { rows(Store::Outcome); }
    void outcome() { road(Store::Outcome); }
    void tableLockedAcrossAStart();
    void framesWaitingAcrossALockedStartLoseNoRow();
    void fullMapIsRefusedAndCounted();
    void deviceTreeDamagedWhileOpen();

private:
    // Starts the connector with the roads' settings and waits until it
    // listens.
    void startConnector(ConnectorProcess &connector, const QList<std::pair<const char *, QString>> &extra = {});
    void rows(Store store);
    void road(Store store);

    // The steps of a row, by store: what it needs before the cause, the
    // write asked for while the cause holds, the line that says it waits,
    // whether the store's file holds it, and what follows once it does.
    void prepare(Store store);
    void ask(Store store);
    QString waitLine(Store store) const;
    bool written(Store store);
    // The device's value tree as its tree store holds it; empty before it
    // is written.
    QJsonObject storedValueTree() const;
    // While it waits: the tries that follow fail too.
    void keepsWaiting(Store store);
    // What asks for it again (the imaging software's next frame).
    void askAgain(Store store);
    void finish(Store store);

    // The connector lives on and has given nothing up.
    void holdsEverything();
    QString log() { return m_connector->lines(); }
    QString tail() { return m_connector->ending() + log().right(4000); }
    bool send(const QByteArray &json);
    // Sends it unless a frame went less than half a second ago.
    void sendPaced(const QByteArray &json);
    QJsonValue value(const QString &serial, const QString &path) const;
    QString stores() const { return m_connector->configurationDir(); }
    QString ownThing() const { return QStringLiteral("thing-") + SystemHelper::machineId(); }

    std::unique_ptr<CloudSimulator> m_cloud;
    // The row's.
    ConnectorProcess *m_connector = nullptr;
    Cause m_cause = Cause::Bytes;
    QString m_serial;
    QString m_uuid;
    QString m_marker;
    QString m_transaction;
    QElapsedTimer m_lastFrame;
    // The cloud answers outcomes 503 while set; the ones it took.
    bool m_outage = false;
    QStringList m_confirmed;
};

void TestStoreCausesRoad::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    if (!TestSupport::insideOwnMountNamespace())
        QSKIP("needs a mount namespace of its own for the file systems of its causes");
    if (::geteuid() != 0)
        QSKIP("imposes its causes as root");
    m_cloud = RemoteConfigCloud::acceptingCloud();
    QVERIFY(m_cloud);
    const CloudSimulator::GraphQLHandler everything = m_cloud->graphQlHandler;
    m_cloud->graphQlHandler = [this, everything](const CloudSimulator::GraphQLRequest &request, int *code) {
        if (RemoteConfigCloud::operationOf(request) == QLatin1String("transactionUpdate")) {
            if (m_outage) {
                *code = 503;
                return QVariantMap{{QStringLiteral("message"), QStringLiteral("Service Unavailable")}};
            }
            m_confirmed << request.variables.value(QStringLiteral("transactionid")).toString();
        }
        return everything(request, code);
    };
}

void TestStoreCausesRoad::cleanupTestCase()
{
    if (m_cloud)
        QVERIFY2(m_cloud->invalidDocuments().isEmpty(), qPrintable(m_cloud->invalidDocuments().join('\n')));
}

void TestStoreCausesRoad::rows(Store store)
{
    QTest::addColumn<Cause>("cause");
    QTest::addColumn<Wanted>("wanted");
    for (const Cause cause : {Cause::Bytes, Cause::Inodes, Cause::Quota, Cause::ReadOnly, Cause::NoAccess,
                              Cause::Reserve, Cause::Locked}) {
        // Only SQLite's tables wait for another process's lock: LMDB's
        // writers queue for it.
        if (cause == Cause::Locked && store != Store::DeviceTable)
            continue;
        const Wanted wanted = wantedFor(cause, store);
        QTest::addRow("%s, %s", qPrintable(causeName(cause)),
                      wanted == Wanted::Waits ? "waits" : "written at once")
            << cause << wanted;
    }
}

bool TestStoreCausesRoad::send(const QByteArray &json)
{
    return LumoSoftSender::sendOnce(m_connector->socketPath(QStringLiteral("zvxconnector")),
                                    LumoSoftSender::frame(json));
}

QJsonValue TestStoreCausesRoad::value(const QString &serial, const QString &path) const
{
    return ConnectorProcess::deviceValue(kPort, serial, path);
}

void TestStoreCausesRoad::holdsEverything()
{
    QVERIFY2(m_connector->ending().isEmpty(), qPrintable(m_connector->ending()));
    for (const char *givenUp : {"are lost", "not sent again", "given up", "in memory only", "; dropped"})
        QVERIFY2(!log().contains(QLatin1String(givenUp)),
                 qPrintable(givenUp + QStringLiteral(": ") + log().right(4000)));
}

void TestStoreCausesRoad::road(Store store)
{
    QFETCH(Cause, cause);
    QFETCH(Wanted, wanted);
    m_cause = cause;
    m_outage = false;
    m_confirmed.clear();
    m_cloud->refreshTokenPadding = 0;
    m_lastFrame.invalidate();
    ConnectorProcess connector;
    m_connector = &connector;
    CauseOnDisk disk(cause, connector);
    if (const QString problem = disk.mount(); !problem.isEmpty())
        QSKIP(qPrintable(problem));
    // Before the file system goes.
    const auto stop = qScopeGuard([this, &connector] {
        connector.signal(SIGKILL);
        connector.waitForExit(10000);
        m_connector = nullptr;
    });
    const bool pausesShowIt = cause == Cause::NoAccess || cause == Cause::Locked;
    const QString first = pausesShowIt ? QStringLiteral("200") : kLongPauseMs;
    const QString longest = pausesShowIt ? QStringLiteral("1000") : kLongPauseMs;
    connector.setEnvironment(RemoteConfigCloud::signInEnvironment(kPort));
    connector.setEnvironment({
        {"JOURNAL_STREAM", QStringLiteral("0:0")},
        {"ZVXNEWDEVICESPERMINUTE", QStringLiteral("1000")},
        // Each attempt to make a device, also those the info lines leave out.
        {"QT_LOGGING_RULES", QStringLiteral("zvx.device.creator.debug=true")},
        {"ZVX_ROOM_PROBE", kProbeMs},
        {"ZVXFULLDISKRETRY", pausesShowIt ? QStringLiteral("500") : kLongPauseMs},
        {"ZVX_TABLE_ROWS_RETRY", first},
        {"ZVX_TABLE_ROWS_RETRY_MAX", longest},
        {"ZVX_OUTCOME_STORE_RETRY", first},
        {"ZVX_OUTCOME_STORE_RETRY_MAX", longest},
        // Deliveries soon after the cloud is back.
        {"ZVX_TRANSACTION_UPDATE_RETRY", QStringLiteral("200")},
        {"ZVX_TRANSACTION_UPDATE_RETRY_MAX", QStringLiteral("1000")},
    });
    // File modes bind it, as a service of root they may.
    connector.setWithoutModeOverride(cause == Cause::NoAccess);
    QVERIFY(connector.start({QStringLiteral("-noservice")}));
    QVERIFY2(connector.waitForLine(kListening, TestProcess::WaitMs), qPrintable(tail()));
    // A sign-in is taken once the cloud side has read the stored one.
    QVERIFY2(connector.waitForLine(QStringLiteral("CloudManager is ready"), TestProcess::WaitMs), qPrintable(tail()));
    QVERIFY(ConnectorProcess::waitForHttpServer(kPort));

    prepare(store);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(!written(store), "written before it was asked for");
    disk.setTable(stores() + QStringLiteral("/cache-%1.db").arg(m_uuid));
    QVERIFY2(disk.impose(), qPrintable(causeName(cause)));
    ask(store);
    if (QTest::currentTestFailed())
        return;
    if (wanted == Wanted::AtOnce) {
        QVERIFY2(QTest::qWaitFor([&] { return written(store); }, kAtOnceWithinMs), qPrintable(tail()));
        QVERIFY2(!log().contains(waitLine(store)), qPrintable(log().right(4000)));
    } else {
        QVERIFY2(connector.waitForLine(waitLine(store), TestProcess::WaitMs), qPrintable(tail()));
        keepsWaiting(store);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(!written(store), qPrintable(log().right(4000)));
    }
    holdsEverything();
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(disk.lift(), qPrintable(causeName(cause)));
    QElapsedTimer room;
    room.start();
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            if (written(store))
                return true;
            askAgain(store);
            return false;
        }(),
        qPrintable(tail()), kWrittenWithinMs);
    qInfo("Written %lld ms after the cause went", room.elapsed());
    finish(store);
    if (QTest::currentTestFailed())
        return;
    holdsEverything();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(log().count(QStringLiteral("however such serial is already found")), 0);
    connector.signal(SIGTERM);
    QVERIFY(connector.waitForExit(TestProcess::WaitMs));
    QVERIFY2(connector.exitedCleanly(), qPrintable(tail()));
}

void TestStoreCausesRoad::prepare(Store store)
{
    switch (store) {
    case Store::Registry:
        m_serial = QStringLiteral("NEWDEVICE");
        return;
    case Store::DeviceTree:
    case Store::DeviceTable: {
        // A device of the imaging software, its count stored.
        m_serial = QStringLiteral("CAUSES1");
        const QStringList before = RoadData::treeFiles(stores());
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         if (value(m_serial, kTotal) == QJsonValue(1))
                             return true;
                         sendPaced(RoadData::softwareJson(m_serial, 1));
                         return false;
                     },
                     30000),
                 qPrintable(tail()));
        QStringList made = RoadData::treeFiles(stores());
        for (const QString &file : before)
            made.removeOne(file);
        QCOMPARE(made.size(), 1);
        m_uuid = RoadData::uuidIn(made.constFirst());
        QVERIFY(!m_uuid.isEmpty());
        // On disk too: the value tree is written only once the rows of the
        // lists it saw are stored (the frame's message list), and rows the
        // cause then refuses would hold back every later write of the tree.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QJsonObject stored = storedValueTree();
                         return nodeValue(stored, kTotal) == QJsonValue(1)
                             && !nodeValue(stored, QStringLiteral("messages")).toArray().isEmpty();
                     },
                     30000),
                 qPrintable(tail()));
        m_marker = QStringLiteral("given-") + QString(kLargeValueChars, QLatin1Char('g'));
        return;
    }
    case Store::SignIn:
        m_cloud->refreshTokenPadding = kLargeValueChars;
        return;
    case Store::Outcome: {
        // Signed in, the own device a thing that takes requests; the cloud
        // then fails the outcomes, so that they wait in the store.
        const QString problem = RemoteConfigCloud::signIn(*m_cloud, *m_connector, kPort, QStringLiteral("causes"));
        if (!problem.isEmpty())
            qWarning().noquote() << tail();
        QVERIFY2(problem.isEmpty(), qPrintable(problem.left(200)));
        QTRY_VERIFY2_WITH_TIMEOUT(RemoteConfigCloud::thingIsListening(*m_cloud, ownThing()), qPrintable(tail()), 60000);
        m_outage = true;
        m_transaction = QStringLiteral("t-causes-") + QString(kLargeValueChars, QLatin1Char('t'));
        return;
    }
    }
}

void TestStoreCausesRoad::ask(Store store)
{
    switch (store) {
    case Store::Registry:
        QVERIFY(send(RoadData::softwareJson(m_serial, 1)));
        return;
    case Store::DeviceTree:
        QVERIFY(send(RoadData::softwareJson(m_serial, 2, m_marker)));
        QTRY_VERIFY2_WITH_TIMEOUT(value(m_serial, kDescription) == QJsonValue(m_marker), qPrintable(tail()), 20000);
        return;
    case Store::DeviceTable:
        QVERIFY(send(RoadData::messagesJson(m_serial, 2, QStringLiteral("A"))));
        QTRY_VERIFY2_WITH_TIMEOUT(value(m_serial, kTotal) == QJsonValue(2), qPrintable(tail()), 20000);
        return;
    case Store::SignIn: {
        const QString problem = RemoteConfigCloud::signIn(*m_cloud, *m_connector, kPort, QStringLiteral("causes"));
        if (!problem.isEmpty())
            qWarning().noquote() << tail();
        QVERIFY2(problem.isEmpty(), qPrintable(problem.left(200)));
        return;
    }
    case Store::Outcome: {
        // An item the device does not have: refused at once, with one
        // outcome, which the cloud does not take yet.
        QVERIFY(m_cloud->realtime()->publish(QStringLiteral("onConfigurationChange"),
                                             RemoteConfigCloud::change(m_transaction, QStringLiteral("nosuch.item"), 1),
                                             {{QStringLiteral("cloudid"), ownThing()}})
                >= 1);
        QTRY_VERIFY2_WITH_TIMEOUT(!RemoteConfigCloud::outcomes(*m_cloud, ownThing(), m_transaction).isEmpty(),
                                  qPrintable(tail()), 20000);
        return;
    }
    }
}

QString TestStoreCausesRoad::waitLine(Store store) const
{
    switch (store) {
    case Store::Registry:
        return QStringLiteral("No device was made for serial %1").arg(m_serial);
    case Store::DeviceTree:
        return QStringLiteral("Storing the value tree of");
    case Store::DeviceTable:
        return QStringLiteral("wait for the store, which did not take them");
    case Store::SignIn:
        return QStringLiteral("Could not store the refresh token");
    case Store::Outcome:
        return QStringLiteral("Could not store the transaction outcomes");
    }
    return QString();
}

QJsonObject TestStoreCausesRoad::storedValueTree() const
{
    const QString key = QStringLiteral("value-") + m_uuid;
    return QJsonDocument::fromJson(kvValue(stores() + QStringLiteral("/trees-%1.db").arg(m_uuid), key)).object();
}

bool TestStoreCausesRoad::written(Store store)
{
    switch (store) {
    case Store::Registry: {
        // Made, and named in the registry.
        if (value(m_serial, kTotal) != QJsonValue(1))
            return false;
        const QByteArray registered = kvValue(stores() + QStringLiteral("/things.db"), QStringLiteral("serials"));
        const QJsonObject serials = QJsonDocument::fromJson(registered).object();
        for (auto it = serials.constBegin(); it != serials.constEnd(); ++it) {
            if (it.value() == QJsonValue(m_serial))
                return true;
        }
        return false;
    }
    case Store::DeviceTree:
        for (const KvRecord &record :
             kvRecords(stores() + QStringLiteral("/trees-%1.db").arg(m_uuid), QStringLiteral("value-"))) {
            if (record.value.contains(m_marker.toUtf8()))
                return true;
        }
        return false;
    case Store::DeviceTable:
        return RoadData::waitRowsIn(stores(), QStringLiteral("cache-%1.db").arg(m_uuid))
            == RoadData::messageTexts(QStringLiteral("A"));
    case Store::SignIn:
        return !m_cloud->lastRefreshToken.isEmpty()
            && kvValue(stores() + QStringLiteral("/auth.db"), QStringLiteral("refresh_token"))
                   == m_cloud->lastRefreshToken.toUtf8();
    case Store::Outcome:
        for (const KvRecord &record : kvRecords(stores() + QStringLiteral("/auth.db"),
                                                QStringLiteral("transactionOutcomes/"))) {
            if (QJsonDocument::fromJson(record.value).object().value(QStringLiteral("transactionid")).toString()
                == m_transaction)
                return true;
        }
        return false;
    }
    return false;
}

void TestStoreCausesRoad::keepsWaiting(Store store)
{
    switch (store) {
    case Store::Registry: {
        // The imaging software sends its frames again and again, and each
        // asks for the device once more: those attempts fail too.
        const QString making = QStringLiteral("Making a device for serial %1").arg(m_serial);
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         askAgain(store);
                         return log().count(making) >= 3 || !m_connector->ending().isEmpty();
                     },
                     TestProcess::WaitMs)
                     && m_connector->ending().isEmpty(),
                 qPrintable(tail()));
        return;
    }
    case Store::DeviceTable:
        // Its pause over, a try that fails again.
        if (m_cause == Cause::NoAccess || m_cause == Cause::Locked)
            QVERIFY2(m_connector->waitForLine(QStringLiteral("(2 tries in a row)"), TestProcess::WaitMs), qPrintable(tail()));
        return;
    case Store::DeviceTree: {
        // Its pause doubles from a second with each try that fails, and
        // takes no setting: held until it is longer than the row waits for
        // the write once the cause is gone, so that only the look for room
        // can end it in time.
        static const QRegularExpression longPause(
            QStringLiteral("Storing the value tree of [^\\n]* failed with code [^\\n]*\\(%1 in a row\\)")
                .arg(kTreeFailuresBeforeLongPause));
        QVERIFY2(QTest::qWaitFor([&] { return longPause.match(log()).hasMatch() || !m_connector->ending().isEmpty(); },
                                 60000),
                 qPrintable(tail()));
        return;
    }
    case Store::SignIn:
    case Store::Outcome:
        return;
    }
}

void TestStoreCausesRoad::askAgain(Store store)
{
    if (store == Store::Registry)
        sendPaced(RoadData::softwareJson(m_serial, 1));
}

void TestStoreCausesRoad::sendPaced(const QByteArray &json)
{
    // As the imaging software sends its frames again: one every half second.
    if (m_lastFrame.isValid() && m_lastFrame.elapsed() < 500)
        return;
    send(json);
    m_lastFrame.start();
}

void TestStoreCausesRoad::finish(Store store)
{
    switch (store) {
    case Store::Registry:
        // One device for the serial, beside the own one.
        QCOMPARE(RoadData::treeFiles(stores()).size(), 2);
        return;
    case Store::DeviceTree:
    case Store::SignIn:
        return;
    case Store::DeviceTable:
        // Each row once.
        QCOMPARE(RoadData::waitRowsIn(stores()), RoadData::messageTexts(QStringLiteral("A")));
        return;
    case Store::Outcome:
        // Delivered once the cloud is back, once, and then no longer kept.
        m_outage = false;
        QTRY_COMPARE_WITH_TIMEOUT(m_confirmed, QStringList(m_transaction), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!written(store), 20000);
        QCOMPARE(m_confirmed, QStringList(m_transaction));
        return;
    }
}

void TestStoreCausesRoad::startConnector(ConnectorProcess &connector,
                                         const QList<std::pair<const char *, QString>> &extra)
{
    connector.setEnvironment(RemoteConfigCloud::signInEnvironment(kPort));
    connector.setEnvironment({
        {"JOURNAL_STREAM", QStringLiteral("0:0")},
        {"ZVXNEWDEVICESPERMINUTE", QStringLiteral("1000")},
        {"QT_LOGGING_RULES", QStringLiteral("zvx.device.creator.debug=true")},
        {"ZVX_ROOM_PROBE", kProbeMs},
        {"ZVXFULLDISKRETRY", QStringLiteral("500")},
        {"ZVX_TABLE_ROWS_RETRY", QStringLiteral("200")},
        {"ZVX_TABLE_ROWS_RETRY_MAX", QStringLiteral("1000")},
    });
    connector.setEnvironment(extra);
    QVERIFY(connector.start({QStringLiteral("-noservice")}));
    QVERIFY2(connector.waitForLine(kListening, TestProcess::WaitMs), qPrintable(tail()));
    QVERIFY(ConnectorProcess::waitForHttpServer(kPort));
}

// A device's table held locked by another process while the connector
// starts: its store waits for the lock to go, nothing it held is lost, and
// soon after the lock ends the device loads and takes rows again.
void TestStoreCausesRoad::tableLockedAcrossAStart()
{
    ConnectorProcess connector;
    m_connector = &connector;
    const auto stop = qScopeGuard([this, &connector] {
        connector.signal(SIGKILL);
        connector.waitForExit(10000);
        m_connector = nullptr;
    });
    m_serial = QStringLiteral("LOCKED1");
    startConnector(connector);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     if (RoadData::waitRowsIn(stores()) == RoadData::messageTexts(QStringLiteral("A")))
                         return true;
                     sendPaced(RoadData::messagesJson(m_serial, 1, QStringLiteral("A")));
                     return false;
                 },
                 30000),
             qPrintable(tail()));
    const QStringList trees = RoadData::treeFiles(stores());
    QString uuid;
    for (const QString &file : trees) {
        if (QFileInfo::exists(stores() + QStringLiteral("/cache-%1.db").arg(RoadData::uuidIn(file)))
            && RoadData::waitRowsIn(stores(), QStringLiteral("cache-%1.db").arg(RoadData::uuidIn(file))).size() > 0)
            uuid = RoadData::uuidIn(file);
    }
    QVERIFY(!uuid.isEmpty());
    connector.signal(SIGTERM);
    QVERIFY(connector.waitForExit(TestProcess::WaitMs));
    QVERIFY2(connector.exitedCleanly(), qPrintable(tail()));

    TableLock lock;
    QVERIFY(lock.hold(stores() + QStringLiteral("/cache-%1.db").arg(uuid)));
    startConnector(connector);
    if (QTest::currentTestFailed())
        return;
    // Its store says why it waits: the lock, a cause that goes away.
    QVERIFY2(connector.waitForLine(QStringLiteral("another process holds the store"), TestProcess::WaitMs), qPrintable(tail()));
    QVERIFY2(connector.waitForLine(QStringLiteral("it is tried again"), TestProcess::WaitMs), qPrintable(tail()));
    QVERIFY2(!log().contains(QStringLiteral("Waiting does not mend")), qPrintable(log().right(4000)));
    holdsEverything();
    if (QTest::currentTestFailed())
        return;

    QVERIFY(lock.release());
    QElapsedTimer free;
    free.start();
    QTRY_VERIFY2_WITH_TIMEOUT(value(m_serial, kTotal) == QJsonValue(1), qPrintable(tail()), kWrittenWithinMs);
    qInfo("Loaded %lld ms after the lock went", free.elapsed());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     if (RoadData::waitRowsIn(stores(), QStringLiteral("cache-%1.db").arg(uuid)).size() == 40)
                         return true;
                     sendPaced(RoadData::messagesJson(m_serial, 2, QStringLiteral("B")));
                     return false;
                 },
                 kWrittenWithinMs),
             qPrintable(tail()));
    QCOMPARE(RoadData::waitRowsIn(stores(), QStringLiteral("cache-%1.db").arg(uuid)),
             RoadData::messageTexts(QStringLiteral("A")) + RoadData::messageTexts(QStringLiteral("B")));
    holdsEverything();
    if (QTest::currentTestFailed())
        return;
    connector.signal(SIGTERM);
    QVERIFY(connector.waitForExit(TestProcess::WaitMs));
    QVERIFY2(connector.exitedCleanly(), qPrintable(tail()));
}

// As the imaging software goes on while a device's table is held locked
// across a start: every frame brings new messages. The frames wait for the
// device, reach it in a burst once the lock goes, and every row of every
// frame is stored, in the order sent.
void TestStoreCausesRoad::framesWaitingAcrossALockedStartLoseNoRow()
{
    ConnectorProcess connector;
    m_connector = &connector;
    const auto stop = qScopeGuard([this, &connector] {
        connector.signal(SIGKILL);
        connector.waitForExit(10000);
        m_connector = nullptr;
    });
    m_serial = QStringLiteral("LOCKED2");
    startConnector(connector);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     if (RoadData::waitRowsIn(stores()) == RoadData::messageTexts(QStringLiteral("A")))
                         return true;
                     sendPaced(RoadData::messagesJson(m_serial, 1, QStringLiteral("A")));
                     return false;
                 },
                 30000),
             qPrintable(tail()));
    QString uuid;
    for (const QString &file : RoadData::treeFiles(stores())) {
        if (RoadData::waitRowsIn(stores(), QStringLiteral("cache-%1.db").arg(RoadData::uuidIn(file))).size() > 0)
            uuid = RoadData::uuidIn(file);
    }
    QVERIFY(!uuid.isEmpty());
    connector.signal(SIGTERM);
    QVERIFY(connector.waitForExit(TestProcess::WaitMs));
    QVERIFY2(connector.exitedCleanly(), qPrintable(tail()));

    TableLock lock;
    QVERIFY(lock.hold(stores() + QStringLiteral("/cache-%1.db").arg(uuid)));
    startConnector(connector);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(connector.waitForLine(QStringLiteral("another process holds the store"), TestProcess::WaitMs), qPrintable(tail()));
    const int frames = 12;
    QStringList sent;
    for (int i = 0; i < frames; ++i) {
        const QString list = QStringLiteral("n%1").arg(i, 2, 10, QLatin1Char('0'));
        QVERIFY(send(RoadData::threeRowsJson(m_serial, 2 + i, list, 200 + 3 * i)));
        for (int k = 0; k < 3; ++k)
            sent << QStringLiteral("row %1 %2").arg(list).arg(k);
    }
    // The frames wait for the device that waits for its store.
    QVERIFY2(connector.waitForLine(QStringLiteral("takes no LumoSoft frames now"), TestProcess::WaitMs), qPrintable(tail()));
    QVERIFY(lock.release());
    QTRY_VERIFY2_WITH_TIMEOUT(RoadData::deviceRowsIn(stores(), uuid) == sent,
                              qPrintable(RoadData::deviceRowsIn(stores(), uuid).join(QLatin1Char(',')) + tail()),
                              kWrittenWithinMs);
    QCOMPARE(RoadData::waitRowsIn(stores(), QStringLiteral("cache-%1.db").arg(uuid)),
             RoadData::messageTexts(QStringLiteral("A")));
    connector.signal(SIGTERM);
    QVERIFY(connector.waitForExit(TestProcess::WaitMs));
    QVERIFY2(connector.exitedCleanly(), qPrintable(tail()));
}

// Key/value stores whose map is at its size limit (ZVXKVMAPSIZE), whatever
// room the disk has: a device's tree that does not fit is refused, said as
// what it is with the setting that sizes it, and counted; it is never
// waited for as a full disk would be. The connector goes on.
void TestStoreCausesRoad::fullMapIsRefusedAndCounted()
{
    ConnectorProcess connector;
    m_connector = &connector;
    const auto stop = qScopeGuard([this, &connector] {
        connector.signal(SIGKILL);
        connector.waitForExit(10000);
        m_connector = nullptr;
    });
    startConnector(connector, {{"ZVXKVMAPSIZE", QString::number(kSmallMap)},
                               // A wait would show within the road.
                               {"ZVXFULLDISKRETRY", QStringLiteral("200")}});
    if (QTest::currentTestFailed())
        return;
    m_serial = QStringLiteral("FULLMAP1");
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     if (value(m_serial, kTotal) == QJsonValue(1))
                         return true;
                     sendPaced(RoadData::softwareJson(m_serial, 1));
                     return false;
                 },
                 30000),
             qPrintable(tail()));
    // Larger than the map.
    const QString marker = QStringLiteral("given-") + QString(2 * kSmallMap, QLatin1Char('m'));
    QVERIFY(send(RoadData::softwareJson(m_serial, 2, marker)));
    QTRY_VERIFY2_WITH_TIMEOUT(value(m_serial, kDescription) == QJsonValue(marker), qPrintable(tail()), 20000);
    QVERIFY2(connector.waitForLine(QStringLiteral("1 refused so far"), TestProcess::WaitMs), qPrintable(tail()));
    const QString sizeLine = QStringLiteral("at its size limit of %1 bytes (ZVXKVMAPSIZE sets it)").arg(kSmallMap);
    QVERIFY2(log().contains(sizeLine), qPrintable(log().right(4000)));
    // Counted with each change that asks for it again.
    QVERIFY(send(RoadData::softwareJson(m_serial, 3, marker)));
    QTRY_VERIFY2_WITH_TIMEOUT(value(m_serial, kTotal) == QJsonValue(3), qPrintable(tail()), 20000);
    QVERIFY2(connector.waitForLine(QStringLiteral("2 refused so far"), TestProcess::WaitMs), qPrintable(tail()));
    // Never taken for a full disk, never waited for.
    for (const char *waits : {"failed with code", "tried again once the disk", "the disk has no room",
                              "is full: its writes fail"})
        QVERIFY2(!log().contains(QLatin1String(waits)), qPrintable(waits + QStringLiteral(": ") + log().right(4000)));
    QVERIFY2(connector.ending().isEmpty(), qPrintable(connector.ending()));
    // A tree that fits again is stored.
    QVERIFY(send(RoadData::softwareJson(m_serial, 4, QStringLiteral("small"))));
    QTRY_VERIFY2_WITH_TIMEOUT(value(m_serial, kDescription) == QJsonValue(QStringLiteral("small")), qPrintable(tail()),
                              20000);
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            for (const QString &file : RoadData::treeFiles(stores())) {
                for (const KvRecord &record : kvRecords(file, QStringLiteral("value-"))) {
                    if (record.value.contains("\"small\""))
                        return true;
                }
            }
            return false;
        }(),
        qPrintable(tail()), kWrittenWithinMs);
    connector.signal(SIGTERM);
    QVERIFY(connector.waitForExit(TestProcess::WaitMs));
    QVERIFY2(connector.exitedCleanly(), qPrintable(tail()));
}

// A device's tree store zeroed past its header (LMDB's two meta pages)
// while the connector has it open, and the imaging software goes on
// sending: the file is set aside at its first failure, kept beside under a
// new name and said once, in a critical line; the device's trees are
// written anew to a new file, so that nothing the device got is lost, and
// a restart finds the device whole: its value, its meta and its rows.
void TestStoreCausesRoad::deviceTreeDamagedWhileOpen()
{
    ConnectorProcess connector;
    m_connector = &connector;
    const auto stop = qScopeGuard([this, &connector] {
        connector.signal(SIGKILL);
        connector.waitForExit(10000);
        m_connector = nullptr;
    });
    m_serial = QStringLiteral("DAMAGED1");
    startConnector(connector);
    if (QTest::currentTestFailed())
        return;
    const QStringList rowsA = RoadData::messageTexts(QStringLiteral("A"));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     if (value(m_serial, kTotal) == QJsonValue(1) && RoadData::waitRowsIn(stores()) == rowsA)
                         return true;
                     sendPaced(RoadData::messagesJson(m_serial, 1, QStringLiteral("A")));
                     return false;
                 },
                 30000),
             qPrintable(tail()));
    QString uuid;
    for (const QString &file : RoadData::treeFiles(stores())) {
        if (RoadData::waitRowsIn(stores(), QStringLiteral("cache-%1.db").arg(RoadData::uuidIn(file))) == rowsA)
            uuid = RoadData::uuidIn(file);
    }
    QVERIFY(!uuid.isEmpty());
    const QString name = QStringLiteral("trees-%1.db").arg(uuid);
    const QString path = stores() + QLatin1Char('/') + name;
    const QStringList treesBefore = RoadData::treeFiles(stores());
    // Its meta written before the damage, so that the new file's comes
    // only from what the device holds.
    QTRY_VERIFY2_WITH_TIMEOUT(!kvRecords(path, QStringLiteral("meta")).isEmpty(), qPrintable(tail()), 20000);
    const auto setAside = [&] { return QDir(stores()).entryList({name + QStringLiteral(".damaged-*")}, QDir::Files); };

    QVERIFY(zeroPast(path, 2 * 4096));
    // The frames that follow: the second changes the tree, and its write is
    // the first to meet the damage.
    const QString marker = QStringLiteral("after-the-damage");
    QVERIFY(send(namedMessagesJson(m_serial, 2, QStringLiteral("B"), marker)));
    QTRY_VERIFY2_WITH_TIMEOUT(setAside().size() == 1, qPrintable(tail()), 20000);
    QVERIFY(send(RoadData::messagesJson(m_serial, 3, QStringLiteral("C"))));
    QTRY_VERIFY2_WITH_TIMEOUT(value(m_serial, kTotal) == QJsonValue(3), qPrintable(tail()), 20000);
    QCOMPARE(value(m_serial, kDescription), QJsonValue(marker));
    const QStringList rowsAll = rowsA + RoadData::messageTexts(QStringLiteral("B"))
        + RoadData::messageTexts(QStringLiteral("C"));
    QTRY_COMPARE_WITH_TIMEOUT(RoadData::waitRowsIn(stores(), QStringLiteral("cache-%1.db").arg(uuid)), rowsAll, 20000);
    // The new file holds the device's trees, the last change too.
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            for (const KvRecord &record : kvRecords(path, QStringLiteral("value-"))) {
                if (record.value.contains(marker.toUtf8()))
                    return !kvRecords(path, QStringLiteral("meta")).isEmpty();
            }
            return false;
        }(),
        qPrintable(tail()), kWrittenWithinMs);
    // Set aside once, said once, in a critical line.
    QCOMPARE(setAside().size(), 1);
    QStringList said;
    for (const QString &line : log().split(QLatin1Char('\n'))) {
        if (line.contains(path) && line.contains(QStringLiteral("is damaged")))
            said << line;
    }
    QVERIFY2(said.size() == 1, qPrintable(said.join(QLatin1Char('\n')) + log().right(3000)));
    QVERIFY2(said.constFirst().contains(QStringLiteral("\033[31m")), qPrintable(said.constFirst()));
    holdsEverything();
    if (QTest::currentTestFailed())
        return;
    connector.signal(SIGTERM);
    QVERIFY(connector.waitForExit(TestProcess::WaitMs));
    QVERIFY2(connector.exitedCleanly(), qPrintable(tail()));

    // Started again: the same device, whole, from its new file.
    startConnector(connector);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(value(m_serial, kTotal), QJsonValue(3), 20000);
    QCOMPARE(value(m_serial, kDescription), QJsonValue(marker));
    QCOMPARE(value(m_serial, QStringLiteral("info.sn")), QJsonValue(m_serial));
    QCOMPARE(RoadData::waitRowsIn(stores(), QStringLiteral("cache-%1.db").arg(uuid)), rowsAll);
    QCOMPARE(RoadData::treeFiles(stores()), treesBefore);
    QCOMPARE(setAside().size(), 1);
    QCOMPARE(log().count(QStringLiteral("Making a device for serial")), 0);
    QVERIFY2(!log().contains(QStringLiteral("is damaged")), qPrintable(log().right(4000)));
    holdsEverything();
    if (QTest::currentTestFailed())
        return;
    connector.signal(SIGTERM);
    QVERIFY(connector.waitForExit(TestProcess::WaitMs));
    QVERIFY2(connector.exitedCleanly(), qPrintable(tail()));
}

QTEST_GUILESS_MAIN(TestStoreCausesRoad)
#include "tst_storecausesroad.moc"
