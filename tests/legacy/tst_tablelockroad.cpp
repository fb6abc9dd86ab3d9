// The running connector while another process (the sqlite3 shell) holds a
// device's table in an exclusive transaction, as a tool or a backup does:
// frames bring new messages, the connector stops while the lock holds, the
// lock goes and the connector starts. The stop ends within SQLite's busy
// wait and a few seconds, and every row the table owed is stored at the
// start, in order, before the rows of the next frame; the device's tree
// shows nothing the table lacks.
#include "heldsqlitelock.h"
#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "lumosoftsender.h"
#include "roaddata.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

const int kPort = 50493;
const QString kListening = QStringLiteral("Start listening for LumoSoft data");
const QString kTotal = QStringLiteral("dashboard.statistic.totalimagecount");
const QString kS1 = QStringLiteral("LOCKED1");
// The service unit's TimeoutStopSec: the stop's own deadline.
const int kStopDeadlineMs = 60000;

// The texts threeRowsJson() gives a list's rows.
QStringList rowsOf(const QString &list)
{
    return {QStringLiteral("row %1 0").arg(list), QStringLiteral("row %1 1").arg(list),
            QStringLiteral("row %1 2").arg(list)};
}

} // namespace

class TestTableLockRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void aStopWhileATableIsLockedEndsAndKeepsItsRows();
    void framesForADeviceThatCannotLoadAreKeptThroughStops();

private:
    QString log() { return m_connector->lines(); }
    QString ended() { return m_connector->ending(); }
    bool start() { return m_connector->start({QStringLiteral("-noservice")}); }
    bool send(int images, const QString &list = QString())
    {
        return LumoSoftSender::sendOnce(m_connector->socketPath(QStringLiteral("zvxconnector")),
                                        LumoSoftSender::frame(RoadData::threeRowsJson(kS1, images, list, 300)));
    }
    // The status line and headers of the answer to a GET; empty when none
    // came within the deadline.
    static QByteArray head(const QByteArray &target, int timeoutMs = 8000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(kPort));
        if (!socket.waitForConnected(int(deadline.remainingTime())))
            return {};
        socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray data;
        while (!data.contains("\r\n\r\n") && data.size() < 65536 && !deadline.hasExpired()) {
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))
                && socket.bytesAvailable() == 0)
                return {};
            data += socket.readAll();
        }
        const qsizetype end = data.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : data.left(end);
    }
    QJsonValue value(const QString &path = kTotal) { return ConnectorProcess::deviceValue(kPort, kS1, path); }
    QStringList storedRows(const QString &uuid)
    {
        return RoadData::deviceRowsIn(m_connector->configurationDir(), uuid);
    }

    std::unique_ptr<CloudSimulator> m_cloud;
    std::unique_ptr<ConnectorProcess> m_connector;
};

void TestTableLockRoad::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    // Signed out, the connector sends the device's data anonymously: its
    // reads for the cloud meet the lock too, as in the field.
    m_cloud = std::make_unique<CloudSimulator>();
    QVERIFY(m_cloud->listen() > 0);
    m_cloud->exportEnvironment();
    m_cloud->graphQlHandler = [](const CloudSimulator::GraphQLRequest &, int *) -> QVariantMap {
        return {{QStringLiteral("data"), QVariantMap()}};
    };
}

void TestTableLockRoad::cleanup()
{
    if (m_connector && m_connector->process().state() != QProcess::NotRunning) {
        m_connector->signal(SIGKILL);
        m_connector->waitForExit(30000);
    }
    m_connector.reset();
}

// Frames each bring a new list of messages while the table is held; every
// insert and every read for the cloud queued behind the lock would wait
// SQLite's busy time (5 s) for it, and a read of the device's thread waited
// 30 s. The stop ends within the service manager's time, and no row is lost
// to it: those the table could not take are stored at the next start, in
// their order and once, before the rows of the first frame after it.
void TestTableLockRoad::aStopWhileATableIsLockedEndsAndKeepsItsRows()
{
    const int frames = 12;
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment({
        {"ZVXHTTPPORT", QString::number(kPort)},
        {"ZVXNEWDEVICESPERMINUTE", QStringLiteral("1000")},
        {"JOURNAL_STREAM", QStringLiteral("0:0")},
        {"ZVXCOLLECTTIMEOUT", QStringLiteral("2000")},
        {"ZVXCOLLECTJITTER", QStringLiteral("0")},
    });
    const QString dir = m_connector->configurationDir();
    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, TestProcess::WaitMs), qPrintable(ended() + log().right(4000)));
    QVERIFY2(QTest::qWaitFor([&] { return send(1) && value() == QJsonValue(1); }, 60000),
             qPrintable(ended() + log().right(4000)));
    const QStringList trees = QDir(dir).entryList({QStringLiteral("trees-*.db")}, QDir::Files);
    QVERIFY(send(2, QStringLiteral("first")));
    QVERIFY2(QTest::qWaitFor([&] { return value() == QJsonValue(2); }, 60000), qPrintable(log().right(4000)));
    // The device's uuid: that of the one tree store besides the own device's
    // that holds its rows.
    QString uuid;
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const QString &file : trees) {
                if (storedRows(RoadData::uuidIn(file)) == rowsOf(QStringLiteral("first")))
                    uuid = RoadData::uuidIn(file);
            }
            return !uuid.isEmpty();
        },
        60000));

    TestSupport::HeldSqliteLock lock(dir + QStringLiteral("/cache-%1.db").arg(uuid));
    QVERIFY(lock.held());
    // Frames each with a new list, each shown by the device before the next
    // (as in the field) for a few seconds: while the first insert waits for
    // the lock, the next frames' rows go to the store in requests of their
    // own, queued behind it, and the next read for the cloud (every 2 s)
    // queues behind those, on the device's thread. The stop comes while they
    // wait; a frame not shown yet is handed to the device at the stop.
    QStringList owed;
    QElapsedTimer sending;
    sending.start();
    for (int i = 0; i < frames && (i < 2 || sending.elapsed() < 3000); ++i) {
        const QString list = QStringLiteral("held%1").arg(i, 2, 10, QLatin1Char('0'));
        QVERIFY(send(100 + i, list));
        owed << rowsOf(list);
        (void)QTest::qWaitFor([&] { return value() == QJsonValue(100 + i); }, 1000);
    }
    const int last = 100 + int(owed.size() / 3) - 1;
    // The device's whole tree asked for, as a viewer does: its read of the
    // table waits on the device's thread behind the queued inserts. Asked
    // until the device shows nothing else meanwhile.
    QTcpSocket viewer;
    viewer.connectToHost(QHostAddress::LocalHost, quint16(kPort));
    QVERIFY(viewer.waitForConnected(30000));
    viewer.write(QStringLiteral("GET /serial/%1 HTTP/1.1\r\nHost: 127.0.0.1:%2\r\nConnection: close\r\n\r\n")
                     .arg(kS1)
                     .arg(kPort)
                     .toUtf8());
    QVERIFY(viewer.waitForBytesWritten(30000));
    const bool treeReadWaits = QTest::qWaitFor(
        [&] {
            bool answered = false;
            ConnectorProcess::httpGetBody(kPort, QStringLiteral("/serial/%1?value=%2").arg(kS1, kTotal).toUtf8(), 1000,
                                          &answered);
            return !answered;
        },
        30000);
    qInfo("The device's thread %s behind the lock as the stop comes", treeReadWaits ? "waits" : "does not wait");

    const qsizetype linesBefore = log().size();
    QElapsedTimer stopping;
    stopping.start();
    m_connector->signal(SIGTERM);
    QVERIFY2(m_connector->waitForExit(kStopDeadlineMs), qPrintable(log().right(6000)));
    const qint64 stopMs = stopping.elapsed();
    QVERIFY2(m_connector->exitedCleanly(), qPrintable(ended()));
    const QString stopLines = log().mid(linesBefore);
    qInfo("Stopped in %lld ms with the table locked", stopMs);
    // No read on the stop's way waited out its time for the lock.
    QVERIFY2(!stopLines.contains(QStringLiteral("Blocking read timed out")), qPrintable(stopLines.right(6000)));
    lock.letGo();
    // Ended while the lock held: nothing the lock kept out went in.
    QCOMPARE(storedRows(uuid), rowsOf(QStringLiteral("first")));

    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, TestProcess::WaitMs), qPrintable(ended() + log().right(4000)));
    // The tree is not ahead of the table: the rows of what it shows are
    // those stored now, before the next frame's.
    QVERIFY2(QTest::qWaitFor([&] { return value() == QJsonValue(last); }, 60000),
             qPrintable(ended() + log().right(4000)));
    QVERIFY(send(200, QStringLiteral("after")));
    const QStringList expected = rowsOf(QStringLiteral("first")) + owed + rowsOf(QStringLiteral("after"));
    QVERIFY2(QTest::qWaitFor([&] { return storedRows(uuid).size() >= expected.size(); }, 60000),
             qPrintable(storedRows(uuid).join(QLatin1Char('\n')) + log().right(6000)));
    const QStringList stored = storedRows(uuid);
    qInfo("%lld rows owed at the stop, %lld of them stored after the start", qint64(owed.size()),
          qint64(stored.filter(QStringLiteral("row held")).size()));
    QCOMPARE(stored, expected);
    QCOMPARE(value(), QJsonValue(200));
    m_connector->signal(SIGTERM);
    QVERIFY2(m_connector->waitForExit(kStopDeadlineMs) && m_connector->exitedCleanly(), qPrintable(ended()));
    QVERIFY(!QFile::exists(dir + QStringLiteral("/cache-%1.db-unstored").arg(uuid)));
}

// Another process holds the device's table before a start, so its store
// cannot open and it is not loaded: frames for it wait for it. A clean stop
// keeps them, a second run under the same lock keeps the first stop's with
// its own, and once the lock goes the start stores every frame's rows, in
// the order sent. Meanwhile a request for the device is refused for later,
// never answered as for a serial nobody knows.
void TestTableLockRoad::framesForADeviceThatCannotLoadAreKeptThroughStops()
{
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment({
        {"ZVXHTTPPORT", QString::number(kPort)},
        {"ZVXNEWDEVICESPERMINUTE", QStringLiteral("1000")},
        {"JOURNAL_STREAM", QStringLiteral("0:0")},
    });
    const QString dir = m_connector->configurationDir();
    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, TestProcess::WaitMs), qPrintable(ended() + log().right(4000)));
    QVERIFY2(QTest::qWaitFor([&] { return send(1, QStringLiteral("first")) && value() == QJsonValue(1); }, 60000),
             qPrintable(ended() + log().right(4000)));
    const QStringList trees = QDir(dir).entryList({QStringLiteral("trees-*.db")}, QDir::Files);
    QString uuid;
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const QString &file : trees) {
                if (storedRows(RoadData::uuidIn(file)) == rowsOf(QStringLiteral("first")))
                    uuid = RoadData::uuidIn(file);
            }
            return !uuid.isEmpty();
        },
        60000));
    m_connector->signal(SIGTERM);
    QVERIFY2(m_connector->waitForExit(kStopDeadlineMs) && m_connector->exitedCleanly(), qPrintable(ended()));

    TestSupport::HeldSqliteLock lock(dir + QStringLiteral("/cache-%1.db").arg(uuid));
    QVERIFY(lock.held());
    QStringList owed;
    int images = 100;
    // Two runs under the lock, each with frames of new lists and a clean
    // stop.
    for (int run = 1; run <= 2; ++run) {
        QVERIFY(start());
        QVERIFY2(m_connector->waitForLine(kListening, TestProcess::WaitMs), qPrintable(ended() + log().right(4000)));
        for (int i = 0; i < 3; ++i) {
            const QString list = QStringLiteral("run%1 %2").arg(run).arg(i);
            QVERIFY(send(++images, list));
            owed << rowsOf(list);
        }
        QVERIFY2(m_connector->waitForLine(QStringLiteral("its frames wait for it"), TestProcess::WaitMs),
                 qPrintable(ended() + log().right(4000)));
        const QByteArray refused = head(QStringLiteral("/serial/%1").arg(kS1).toUtf8());
        QVERIFY2(refused.startsWith("HTTP/1.1 503") && refused.toLower().contains("\r\nretry-after: 1"),
                 refused.constData());
        const qsizetype linesBefore = log().size();
        m_connector->signal(SIGTERM);
        QVERIFY2(m_connector->waitForExit(kStopDeadlineMs) && m_connector->exitedCleanly(), qPrintable(ended()));
        const QString stopLines = log().mid(linesBefore);
        QVERIFY2(stopLines.contains(QStringLiteral("%1 LumoSoft frames of 1 serials that wait for their devices")
                                        .arg(3 * run)),
                 qPrintable(stopLines.right(4000)));
    }
    lock.letGo();

    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, TestProcess::WaitMs), qPrintable(ended() + log().right(4000)));
    const QStringList expected = rowsOf(QStringLiteral("first")) + owed;
    QVERIFY2(QTest::qWaitFor([&] { return storedRows(uuid).size() >= expected.size(); }, 60000),
             qPrintable(storedRows(uuid).join(QLatin1Char('\n')) + log().right(6000)));
    QVERIFY2(QTest::qWaitFor([&] { return value() == QJsonValue(images); }, 60000), qPrintable(log().right(4000)));
    QCOMPARE(storedRows(uuid), expected);
    QVERIFY2(QTest::qWaitFor([&] { return !QFile::exists(dir + QStringLiteral("/lumosoft-frames-unstored")); }, 60000),
             qPrintable(log().right(4000)));
    m_connector->signal(SIGTERM);
    QVERIFY2(m_connector->waitForExit(kStopDeadlineMs) && m_connector->exitedCleanly(), qPrintable(ended()));
}

QTEST_GUILESS_MAIN(TestTableLockRoad)
#include "tst_tablelockroad.moc"
