#include "cloudsimulator.h"
#include "comingandgoinghost.h"
#include "discoveryadmission.h"
#include "logburst.h"
#include "logger.h"
#include "pavexmanager.h"
#include "pavexprotocol.h"
#include "testsupport.h"
#include "upnpcontrolpoint.h"
#include "upnpdeviceinterface.h"
#include "upnpmanager.h"
#include "zvxcon.h"
#include "zvxcon_p.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <memory>

namespace {

const QHostAddress Connector(QStringLiteral("192.0.2.1"));
const QHostAddress Host(QStringLiteral("192.0.2.2"));
const QByteArray Mac = "00:11:22:33:44:88";
// The most the log may grow by in one flood, whatever its size: the lines
// that pass, and what the running connector writes anyway meanwhile.
constexpr int MaxGrowth = 40;

enum class Flood { NewSerials, NoReference, NoName, SerialNotSet, SerialInProgress, UpnpDevices };

// answer: a number that gives the answer a hardware address of its own, as a
// host forging answers under ever new ones does; the connector takes the
// answers that come faster than it handles them as the latest of each
// address, and each of these is to reach it.
QByteArray getAnswer(const QByteArray &sn, bool withReference = true, bool withName = true, int answer = -1)
{
    const QByteArray mac = answer < 0 ? Mac
                                      : QString::asprintf("02:00:%02x:%02x:%02x:%02x", (answer >> 24) & 0xff,
                                                          (answer >> 16) & 0xff, (answer >> 8) & 0xff, answer & 0xff)
                                            .toLatin1();
    QByteArray text = "g " + mac + "\naddr1=" + Host.toString().toLatin1() + "\nDEV_SN=" + sn;
    if (withReference)
        text += "\nREF=REF100";
    if (withName)
        text += "\nREF_Name=Autoclave";
    return text;
}

// Runs the event loop until done, without the pauses of QTest::qWaitFor
// between turns: the flood's peers live in this thread.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer tick;
    tick.start(20);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// Every line of this program's log files, oldest first: a new day may start
// a new file meanwhile.
QStringList logLines()
{
    const QDir dir = QFileInfo(Logger::currentFilePath()).dir();
    const QString pattern = QStringLiteral("log_%1_*.txt").arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    QStringList lines;
    for (const QString &name : dir.entryList({pattern}, QDir::Files, QDir::Name))
        lines += TestSupport::readTextFile(dir.filePath(name)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines;
}

} // namespace

Q_DECLARE_METATYPE(Flood)

// Floods of discovery reports that a host on the network can send at will,
// from the test's own network to the main object: however many there are,
// the log grows by a bounded amount, and once the window has passed one
// line tells how many were left out.
class TestDiscoveryFloods : public QObject
{
    Q_OBJECT
public:
    explicit TestDiscoveryFloods(Zvxcon *application) : m_application(application) { }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void floodLeavesBoundedLog_data();
    void floodLeavesBoundedLog();

private:
    ZvxconPrivate *d() const { return m_application->privatePart(); }
    bool sendPavex(const QList<QByteArray> &answers);
    bool sendUpnp(int devices);
    bool flood(Flood kind, int count, const QString &batch);

    Zvxcon *m_application;
    CloudSimulator m_cloud;
    QDateTime m_logTime = QDateTime::currentDateTimeUtc();
    QUdpSocket m_pavex;
    // Every device it announces calls itself IMGFLOOD.
    ComingAndGoingHost m_upnp{Host, [](int) { return QByteArrayLiteral("IMGFLOOD"); }};
    int m_described = 0;
    int m_nextUsn = 0;
    int m_nextSerial = 0;
    int m_nextAnswer = 0;
    std::unique_ptr<QSignalSpy> m_answers;
};

void TestDiscoveryFloods::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("sends Pavex and SSDP datagrams: runs only inside a network namespace of its own");
    QVERIFY(m_cloud.listen() > 0);
    m_cloud.exportEnvironment();
    // No device is made: every report ends refused, as at a full site.
    DiscoveryAdmission::instance().reset(0, 0);
    LogBurst::setClock([this] { return m_logTime; });

    QSignalSpy looking(d(), &ZvxconPrivate::startedLookingForDevices);
    m_application->start();
    QVERIFY(looking.wait(20000) || !looking.isEmpty());
    QVERIFY(!Logger::currentFilePath().isEmpty());

    QVERIFY(m_pavex.bind(Host, 0));
    m_answers = std::make_unique<QSignalSpy>(d()->pavexManager, &PavexManager::deviceInformationReceived);
    // The Pavex peer binds its sockets on its own thread.
    QVERIFY(waitUntil(
        [this] {
            m_pavex.writeDatagram(getAnswer("PROBE"), Connector, PavexProtocol::DefaultResponsePort);
            return m_answers->wait(200);
        },
        20000));

    QVERIFY(m_upnp.start());
    connect(d()->upnpManager->controlPoint(), &UpnpControlPoint::discoveredDevice, this,
            [this](UpnpDeviceInterface *device) {
                connect(device, &UpnpDeviceInterface::descriptionUpdated, this, [this] { ++m_described; });
            });
}

void TestDiscoveryFloods::cleanupTestCase()
{
    LogBurst::setClock({});
}

// In batches that the receiving socket holds, each handled before the next.
bool TestDiscoveryFloods::sendPavex(const QList<QByteArray> &answers)
{
    constexpr int Batch = 200;
    for (qsizetype from = 0; from < answers.size(); from += Batch) {
        const qsizetype until = qMin(answers.size(), from + Batch);
        const qsizetype expected = m_answers->count() + (until - from);
        for (qsizetype i = from; i < until; ++i) {
            if (m_pavex.writeDatagram(answers.at(i), Connector, PavexProtocol::DefaultResponsePort)
                != answers.at(i).size())
                return false;
        }
        if (!waitUntil([&] { return m_answers->count() >= expected; }, 20000))
            return false;
    }
    return true;
}

// Each device announced, described and withdrawn again, as a host can do
// over and over under new names; in batches below the cap of held devices.
bool TestDiscoveryFloods::sendUpnp(int devices)
{
    constexpr int Batch = 50;
    UpnpControlPoint *controlPoint = d()->upnpManager->controlPoint();
    for (int done = 0; done < devices;) {
        const int count = qMin(Batch, devices - done);
        const int expected = m_described + count;
        const int first = m_nextUsn + 1;
        for (int i = 0; i < count; ++i) {
            if (!m_upnp.alive(++m_nextUsn))
                return false;
        }
        if (!waitUntil([&] { return m_described >= expected; }, 30000))
            return false;
        for (int n = first; n <= m_nextUsn; ++n) {
            if (!m_upnp.byeBye(n))
                return false;
        }
        if (!waitUntil([&] { return controlPoint->deviceCount() == 0; }, 10000))
            return false;
        done += count;
    }
    return true;
}

bool TestDiscoveryFloods::flood(Flood kind, int count, const QString &batch)
{
    QList<QByteArray> answers;
    for (int i = 0; i < count; ++i) {
        switch (kind) {
        case Flood::NewSerials:
            answers << getAnswer(QStringLiteral("%1-%2").arg(batch).arg(++m_nextSerial).toLatin1());
            break;
        case Flood::NoReference:
            answers << getAnswer(batch.toLatin1(), false, true, ++m_nextAnswer);
            break;
        case Flood::NoName:
            answers << getAnswer(batch.toLatin1(), true, false, ++m_nextAnswer);
            break;
        case Flood::SerialNotSet:
            answers << getAnswer("SN_not_set", true, true, ++m_nextAnswer);
            break;
        case Flood::SerialInProgress:
            answers << getAnswer(batch.toLatin1(), true, true, ++m_nextAnswer);
            break;
        case Flood::UpnpDevices:
            return sendUpnp(count);
        }
    }
    if (!sendPavex(answers))
        return false;
    // New serials are looked up in the registry before they are refused.
    return kind != Flood::NewSerials
        || waitUntil([this] { return d()->serialsInProgress.isEmpty(); }, 30000);
}

void TestDiscoveryFloods::floodLeavesBoundedLog_data()
{
    QTest::addColumn<Flood>("kind");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("line");
    const struct
    {
        const char *name;
        Flood kind;
        const char *line;
        int counts[2];
    } floods[] = {
        {"pavex, new serials", Flood::NewSerials, "Received a changed Get response", {1000, 10000}},
        {"pavex, no reference", Flood::NoReference, "because REF is empty", {1000, 10000}},
        {"pavex, no name", Flood::NoName, "because Name is empty", {1000, 10000}},
        {"pavex, serial not set", Flood::SerialNotSet, "serial number is invalid or empty", {1000, 10000}},
        {"pavex, serial in progress", Flood::SerialInProgress, "still in progress", {1000, 10000}},
        {"upnp, devices come and go", Flood::UpnpDevices, "Received decription for", {300, 3000}},
    };
    for (const auto &f : floods) {
        for (int count : f.counts)
            QTest::addRow("%s, %d", f.name, count) << f.kind << count << QString::fromLatin1(f.line);
    }
}

void TestDiscoveryFloods::floodLeavesBoundedLog()
{
    QFETCH(Flood, kind);
    QFETCH(int, count);
    QFETCH(QString, line);
    const QString batch = QStringLiteral("FLOOD%1-%2").arg(int(kind)).arg(count);
    if (kind == Flood::SerialInProgress) {
        // A serial whose device is still being looked up or written.
        d()->serialsInProgress.insert(batch, {QDeadlineTimer(std::chrono::minutes(10)), ++d()->lastSerialAttempt});
    }
    const auto release = qScopeGuard([this, batch] { d()->serialsInProgress.remove(batch); });
    // Every window starts afresh.
    m_logTime = m_logTime.addSecs(2 * Logger::WarningWindowSecs);

    const qsizetype before = logLines().size();
    QVERIFY(flood(kind, count, batch));
    const QStringList grown = logLines().mid(before);
    const qsizetype flooded = grown.filter(line).size();
    QVERIFY2(flooded > 0 && flooded <= Logger::WarningBurst, qPrintable(QString::number(flooded)));
    QVERIFY2(grown.size() <= MaxGrowth, qPrintable(QString::number(grown.size())));

    // The next one after the window says how many were left out.
    m_logTime = m_logTime.addSecs(Logger::WarningWindowSecs + 1);
    const qsizetype beforeNext = before + grown.size();
    QVERIFY(flood(kind, 1, batch));
    const QStringList next = logLines().mid(beforeNext);
    const QString note = QStringLiteral("(%1 more of the next line were suppressed").arg(count - Logger::WarningBurst);
    QCOMPARE(next.filter(line).size(), 1);
    // Other places the flood passed (a changed record's line) say their own
    // count before their own line.
    const qsizetype at = next.indexOf(next.filter(line).first());
    QVERIFY2(at > 0 && next.at(at - 1).contains(note), qPrintable(next.join(QLatin1Char('\n'))));
}

int main(int argc, char *argv[])
{
    // Plain (not time-multiplexed) Pavex detection: the peer listens all along.
    qputenv("ZVX_DISABLE_PAVEX_TIMEMULTIPLEXING", "");
    // The main object makes the Qt application itself.
    Zvxcon application(argc, argv);
    TestDiscoveryFloods test(&application);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_discoveryfloods.moc"
