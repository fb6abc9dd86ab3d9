#include "connectorprocess.h"
#include "lumosoftsender.h"
#include "platform/descriptors.h"
#include "testsupport.h"

#include <QDir>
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
    QVERIFY(connector.waitForLog(QRegularExpression(QStringLiteral("Start listening for LumoSoft data")), 20000));
    QVERIFY(connector.waitForLog(QRegularExpression(QStringLiteral("HTTP server accessible on")), 20000));
    // The cloud bridge starts after the local ports and its first probe
    // leaves threads and their descriptors behind: counted before that, a
    // loaded machine's slow start would pass for descriptors taken.
    QVERIFY(connector.waitForLog(QRegularExpression(QStringLiteral("Could not reach auth servers")), 30000));
    const qint64 pid = connector.process().processId();
    const int before = openDescriptors(pid);
    // Where the connector's sockets live: its socket folder when it is given
    // one, else its temporary directory.
    const QString sockets =
        connector.process().processEnvironment().value(QStringLiteral("ZVXSOCKETDIR"), connector.tmpDir());
    const auto alive = [&connector] { return connector.process().state() == QProcess::Running; };

    QProcess clients;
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
    QVERIFY(clients.waitForStarted(5000));
    clients.write("go\n");
    QVERIFY(QTest::qWaitFor([&] { return clients.canReadLine() || clients.state() != QProcess::Running; }, 30000));
    QVERIFY(clients.readLine().startsWith("connected"));
    // The connector takes what it may meanwhile.
    QVERIFY(!QTest::qWaitFor([&] { return !alive(); }, 2000));
    const int held = openDescriptors(pid);
    // Discovery and cloud retries open and close a few sockets of their own
    // meanwhile.
    constexpr int kOwnActivity = 8;
    QVERIFY2(held <= qMax<long>(before, limit - Platform::DescriptorReserve) + kOwnActivity,
             qPrintable(QStringLiteral("%1 -> %2 of %3").arg(before).arg(held).arg(limit)));
    QVERIFY(connector.waitForLog(QRegularExpression(QStringLiteral("are kept for new threads, stores and devices")), 10000));

    clients.write("closed\n");
    QVERIFY(QTest::qWaitFor([&] { return clients.canReadLine() || clients.state() != QProcess::Running; }, 30000));
    QCOMPARE(clients.readLine().trimmed(), QByteArray("closed"));
    QVERIFY(clients.state() == QProcess::NotRunning || clients.waitForFinished(15000));
    if (before + Platform::DescriptorReserve < limit) {
        LumoSoftSender::Clients client;
        QVERIFY(client.connect(sockets + QStringLiteral("/zvxconnector"), 1));
        QVERIFY(client.send(LumoSoftSender::frame(kSoftwareFrame)));
        client.disconnect();
        const auto imageCount = [port] {
            QProcess curl;
            curl.start(QStringLiteral("curl"),
                       {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("8"),
                        QStringLiteral("http://127.0.0.1:%1/serial/RD-LOW-1?value=dashboard.statistic.totalimagecount")
                            .arg(port)});
            if (!curl.waitForFinished(10000))
                return QJsonValue(QJsonValue::Undefined);
            return QJsonDocument::fromJson(curl.readAllStandardOutput())
                .object()
                .value(QStringLiteral("dashboard.statistic.totalimagecount"));
        };
        QTRY_COMPARE_WITH_TIMEOUT(imageCount(), QJsonValue(7), 20000);
    }
    QVERIFY(alive());
    connector.signal(SIGTERM);
    QVERIFY(connector.waitForExit(20000));
    QVERIFY2(connector.exitedCleanly(), connector.process().readAllStandardError().right(3000).constData());
}

QTEST_GUILESS_MAIN(TestLowDescriptorRoad)
#include "tst_lowdescriptorroad.moc"
