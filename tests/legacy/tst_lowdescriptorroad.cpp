#include "connectorprocess.h"
#include "lumosoftsender.h"
#include "platform/descriptors.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <sys/resource.h>

namespace {

const quint16 kPort = 50433;
const QByteArray kSoftwareFrame = R"({"DataFormat":"Software","DataVersion":"1.0","DeviceInformation":)"
                                  R"({"SerialNumber":"RD-LOW-1","ProductName":"LumoSoft Station",)"
                                  R"("ReferenceNumber":"5710100010","ScannedImagesCount":7}})";

// A Software frame of the serial with that image count.
QByteArray softwareFrame(const QString &serial, int images)
{
    return LumoSoftSender::frame(QStringLiteral(R"({"DataFormat":"Software","DataVersion":"1.0","DeviceInformation":)"
                                                R"({"SerialNumber":"%1","ProductName":"LumoSoft Station",)"
                                                R"("ReferenceNumber":"5710100010","ScannedImagesCount":%2}})")
                                     .arg(serial)
                                     .arg(images)
                                     .toUtf8());
}

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System).size());
}

} // namespace

// The running connector at a low limit of open files, its local ports
// flooded with clients.
class TestLowDescriptorRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void lowDescriptorLimitNeitherAbortsNorStops_data();
    void lowDescriptorLimitNeitherAbortsNorStops();
    void registeredOwnDeviceLeftForDescriptorsIsNotMadeAgain();
};

void TestLowDescriptorRoad::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
}

void TestLowDescriptorRoad::lowDescriptorLimitNeitherAbortsNorStops_data()
{
    QTest::addColumn<int>("limit");
    // Below the reserve from the start: nothing is taken, the process lives on.
    QTest::newRow("90 descriptors") << 90;
    QTest::newRow("256 descriptors") << 256;
}

// A connector with a low descriptor limit and clients by the hundred on the
// loopback HTTP port, the imaging software's socket and its own socket: the
// reserve stays free while they hold on, nothing aborts, and once they go a
// frame makes its device and the HTTP port answers (when the limit leaves
// room above the reserve at all).
void TestLowDescriptorRoad::lowDescriptorLimitNeitherAbortsNorStops()
{
    QFETCH(int, limit);
    constexpr int kPerTarget = 100;
    const quint16 port = kPort;
    ConnectorProcess connector;
    connector.setEnvironment(QStringLiteral("ZVXHTTPPORT"), QString::number(port));
    // The cap of the imaging software's socket stays out of the way.
    connector.setEnvironment(QStringLiteral("ZVXLUMOSOFTMAXCLIENTS"), QStringLiteral("1000"));
    connector.process().setChildProcessModifier([limit] {
        const rlimit low{rlim_t(limit), rlim_t(limit)};
        ::setrlimit(RLIMIT_NOFILE, &low);
    });
    QVERIFY(connector.start({QStringLiteral("-noservice")}));
    QVERIFY(connector.waitForLog(QRegularExpression(QStringLiteral("Start listening for LumoSoft data")), TestProcess::WaitMs));
    QVERIFY(connector.waitForLog(QRegularExpression(QStringLiteral("HTTP server accessible on")), TestProcess::WaitMs));
    // The cloud bridge starts after the local ports and its first probe
    // leaves threads and their descriptors behind: counted before that, a
    // loaded machine's slow start would pass for descriptors taken.
    QVERIFY(connector.waitForLog(QRegularExpression(QStringLiteral("Could not reach auth servers")), TestProcess::WaitMs));
    const qint64 pid = connector.process().processId();
    const int before = openDescriptors(pid);
    // Where the connector's sockets live: its socket folder when it is given
    // one, else its temporary directory.
    const QString sockets =
        connector.process().processEnvironment().value(QStringLiteral("ZVXSOCKETDIR"), connector.tmpDir());
    const auto alive = [&connector] { return connector.process().state() == QProcess::Running; };

    TestProcess clients;
    clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    clients.start(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import errno, socket, sys
sys.stdin.readline()
targets = [(socket.AF_INET, ("127.0.0.1", %1)), (socket.AF_UNIX, "%2/zvxconnector"),
           (socket.AF_UNIX, "%2/ZorvexConnector")]
socks = []
for i in range(%3):
    for family, address in targets:
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setblocking(False)
        if s.connect_ex(address) in (0, errno.EINPROGRESS):
            socks.append(s)
        else:
            s.close()
print("connected", len(socks), flush=True)
sys.stdin.readline()
for s in socks:
    s.close()
print("closed", flush=True)
)").arg(port).arg(sockets).arg(kPerTarget)});
    QVERIFY(clients.waitForStarted(TestProcess::WaitMs));
    clients.write("go\n");
    QVERIFY(QTest::qWaitFor([&] { return clients.canReadLine() || clients.state() != QProcess::Running; }, 30000));
    QVERIFY(clients.readLine().startsWith("connected"));
    // The connector takes what it may, up to its reserve, and says so; the
    // other listeners reach it meanwhile.
    QVERIFY(connector.waitForLog(QRegularExpression(QStringLiteral("are kept for new threads, stores and devices")), TestProcess::WaitMs));
    QVERIFY(!QTest::qWaitFor([&] { return !alive(); }, 2000));
    const int held = openDescriptors(pid);
    // Discovery and cloud retries open and close a few sockets of their own
    // meanwhile.
    constexpr int kOwnActivity = 8;
    QVERIFY2(held <= qMax<long>(before, limit - Platform::DescriptorReserve) + kOwnActivity,
             qPrintable(QStringLiteral("%1 -> %2 of %3").arg(before).arg(held).arg(limit)));

    clients.write("closed\n");
    QVERIFY(QTest::qWaitFor([&] { return clients.canReadLine() || clients.state() != QProcess::Running; }, 30000));
    QCOMPARE(clients.readLine().trimmed(), QByteArray("closed"));
    QVERIFY(clients.waitForEnd(TestProcess::WaitMs));
    if (before + Platform::DescriptorReserve < limit) {
        LumoSoftSender::Clients client;
        QVERIFY(client.connect(sockets + QStringLiteral("/zvxconnector"), 1));
        QVERIFY(client.send(LumoSoftSender::frame(kSoftwareFrame)));
        client.disconnect();
        const auto imageCount = [port] {
            TestProcess curl;
            curl.start(QStringLiteral("curl"),
                       {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("8"),
                        QStringLiteral("http://127.0.0.1:%1/serial/RD-LOW-1?value=dashboard.statistic.totalimagecount")
                            .arg(port)});
            if (!curl.waitForFinished(TestProcess::WaitMs))
                return QJsonValue(QJsonValue::Undefined);
            return QJsonDocument::fromJson(curl.readAllStandardOutput())
                .object()
                .value(QStringLiteral("dashboard.statistic.totalimagecount"));
        };
        QTRY_COMPARE_WITH_TIMEOUT(imageCount(), QJsonValue(7), 20000);
    }
    QVERIFY(alive());
    connector.signal(SIGTERM);
    QVERIFY(connector.waitForExit(TestProcess::WaitMs));
    QVERIFY2(connector.exitedCleanly(), connector.process().readAllStandardError().right(3000).constData());
}

// Three registered devices, the own one among them, and a start at a limit
// that leaves room for none of them: none is made again, the start goes on,
// and a start with the usual limit loads them all, the own device the one
// device of the machine's serial.
void TestLowDescriptorRoad::registeredOwnDeviceLeftForDescriptorsIsNotMadeAgain()
{
    const quint16 port = kPort + 1;
    const QString own = SystemHelper::machineId();
    const QString listening = QStringLiteral("Start listening for LumoSoft data");
    const QString newOwn = QStringLiteral("A new ZvxconDevice was created");
    ConnectorProcess connector;
    connector.setEnvironment({
        {"ZVXHTTPPORT", QString::number(port)},
        {"ZVXNEWDEVICESPERMINUTE", QStringLiteral("1000")},
        // The log on standard error, where lines() reads it.
        {"JOURNAL_STREAM", QStringLiteral("0:0")},
    });
    const auto value = [port](const QString &serial, const QString &path) {
        return ConnectorProcess::deviceValue(port, serial, path);
    };
    const QString total = QStringLiteral("dashboard.statistic.totalimagecount");
    const QStringList serials{QStringLiteral("RD-LEFT-1"), QStringLiteral("RD-LEFT-2")};
    const auto stop = [&connector] {
        connector.signal(SIGTERM);
        return connector.waitForExit(TestProcess::WaitMs) && connector.exitedCleanly();
    };
    // The devices' key/value files, and those whose tree has the serial as
    // its own (other trees name the machine as the one they are connected
    // to).
    const auto treeFiles = [&connector](const QString &serial = QString()) {
        const QRegularExpression own(
            QStringLiteral(R"("sn":\{"children":\{\},"ts-mod-value":(\d+|null),"value":"%1")")
                .arg(QRegularExpression::escape(serial)));
        QStringList files;
        QDirIterator it(connector.configurationDir(), {QStringLiteral("trees-*.db")}, QDir::Files);
        while (it.hasNext()) {
            const QString file = it.next();
            QFile bytes(file);
            if (serial.isEmpty()
                || (bytes.open(QIODevice::ReadOnly) && own.match(QString::fromLatin1(bytes.readAll())).hasMatch()))
                files << file;
        }
        return files;
    };

    // A first run with the usual limit registers the own device and two of
    // the imaging software's.
    QVERIFY(connector.start({QStringLiteral("-noservice")}));
    QVERIFY2(connector.waitForLine(listening, TestProcess::WaitMs), qPrintable(connector.ending()));
    QTRY_COMPARE_WITH_TIMEOUT(value(own, QStringLiteral("info.sn")), QJsonValue(own), 20000);
    for (const QString &serial : serials) {
        QVERIFY(QTest::qWaitFor(
            [&] {
                return LumoSoftSender::sendOnce(connector.socketPath(QStringLiteral("zvxconnector")),
                                                softwareFrame(serial, 5))
                    && value(serial, total) == QJsonValue(5);
            },
            30000));
    }
    QVERIFY2(stop(), qPrintable(connector.lines().right(3000)));
    const QStringList stores = treeFiles();
    QCOMPARE(stores.size(), 3);
    QCOMPARE(treeFiles(own).size(), 1);

    // Too few descriptors for any of them: they stay registered, unloaded,
    // and the start goes on without a device made in their place.
    connector.process().setChildProcessModifier([] {
        const rlimit low{rlim_t(140), rlim_t(140)};
        ::setrlimit(RLIMIT_NOFILE, &low);
    });
    QVERIFY(connector.start({QStringLiteral("-noservice")}));
    QVERIFY2(connector.waitForLine(listening, TestProcess::WaitMs), qPrintable(connector.ending() + connector.lines().right(3000)));
    QVERIFY2(connector.lines().contains(QStringLiteral("3 of 3 cached devices are not loaded")),
             qPrintable(connector.lines().right(3000)));
    QVERIFY2(connector.lines().contains(QStringLiteral("own device (serial %1) is registered").arg(own)),
             qPrintable(connector.lines().right(3000)));
    QCOMPARE(connector.lines().count(newOwn), 0);
    QVERIFY2(stop(), qPrintable(connector.lines().right(3000)));
    QCOMPARE(treeFiles(), stores);

    // The usual limit again: the same three, with what they held.
    connector.process().setChildProcessModifier({});
    QVERIFY(connector.start({QStringLiteral("-noservice")}));
    QVERIFY2(connector.waitForLine(listening, TestProcess::WaitMs), qPrintable(connector.ending() + connector.lines().right(3000)));
    QCOMPARE(connector.lines().count(newOwn), 0);
    QVERIFY(connector.lines().contains(QStringLiteral("Stored ZvxconDevice info was updated")));
    QCOMPARE(value(own, QStringLiteral("info.sn")), QJsonValue(own));
    for (const QString &serial : serials)
        QCOMPARE(value(serial, total), QJsonValue(5));
    QVERIFY2(stop(), qPrintable(connector.lines().right(3000)));
    QCOMPARE(treeFiles(), stores);
    QCOMPARE(treeFiles(own).size(), 1);
}

QTEST_GUILESS_MAIN(TestLowDescriptorRoad)
#include "tst_lowdescriptorroad.moc"
