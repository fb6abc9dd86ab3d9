/*
 * Drives a peer worker directly and checks its request queue, its ports, its choice of network
 * interfaces and the receipt of broadcast answers. Two tests only queue requests and look at the
 * queue. The others start the worker, reach into its private part for the devices kept per
 * hardware address, and change interfaces with the ip command or the worker's own settings before
 * calling the interface check by hand. Test functions share the interfaces of one network
 * namespace, so an address changed by one remains changed for the next.
 */
#include "pavexpeerworker.h"
#include "pavexpeerworker_p.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

namespace {
const QString Mac = QStringLiteral("00:11:22:33:44:55");

bool ip(const QStringList &arguments)
{
    // An exit code of 0 counts as success, so callers wrap this in QVERIFY and stop before
    // checking a state that was never set up.
    return TestProcess::execute(QStringLiteral("ip"), arguments) == 0;
}

// Compares the address as text, in the notation QNetworkInterface uses, and returns an empty
// string when no interface has it.
QString interfaceName(const QString &hardwareAddress)
{
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        if (iface.hardwareAddress() == hardwareAddress)
            return iface.name();
    }
    return {};
}
} // namespace

// The worker in the test's own thread, on the namespace's veth pair.
class TestPavexPeerWorker : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void queueKeepsNewestRequestPerDevice();
    void refusesRequestsThatCouldBeReadOtherwise();
    void startTwiceKeepsTheFirstPorts();
    void interfaceChecks();
    void broadcastAnswersStillArriveWhenTheFirstInterfaceGoes();
};

// QSKIP in initTestCase skips the whole class, so the tests that run ip or bind sockets cannot
// touch the host's own network.
void TestPavexPeerWorker::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("Binds and changes interfaces only inside a network namespace of the test's own");
}

void TestPavexPeerWorker::queueKeepsNewestRequestPerDevice()
{
    PavexPeerWorker worker;
    worker.stop(); // never started: nothing happens
    // Both forms of apply, the single property and the map, write to the same entry: location=B
    // replaces location=A.
    worker.apply(Mac, "location", "A");
    worker.apply(Mac, StringMap{{"location", "B"}});
    // The entry belongs to the device and not to the kind of request, so the later apply replaces
    // this put and C is never sent.
    worker.put("66:77:88:99:aa:bb", "location", "C");
    worker.apply("66:77:88:99:aa:bb", "location", "D");
    // A get does not displace a pending apply: the entry for this device is still "A ...
    // location=B" below. Were it replaced, the setting would be lost.
    worker.get(Mac);
    worker.discover();
    worker.discover();
    const auto queue = worker.writeQueue();
    // Seven calls leave three entries, since both discover calls share one key that is not tied to
    // a device.
    QCOMPARE(queue.keys(), (QStringList{Mac, "66:77:88:99:aa:bb", "discover"}));
    QCOMPARE(queue.value(Mac), "A " + Mac + " location=B");
    QCOMPARE(queue.value("66:77:88:99:aa:bb"), QString("A 66:77:88:99:aa:bb location=D"));
}

void TestPavexPeerWorker::refusesRequestsThatCouldBeReadOtherwise()
{
    PavexPeerWorker worker;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Refusing pavex request"));
    // Properties are separated by line breaks, so this value would reach the device as two
    // settings, location=x and addr1=10.0.0.1.
    worker.apply(Mac, "location", "x\naddr1=10.0.0.1");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Refusing pavex request"));
    // A blank ends the hardware address in a request, so the second address would be read as part
    // of the properties.
    worker.put(Mac + " " + Mac, "location", "x");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Refusing pavex request"));
    // The line would read "a=b=c", which leaves open where the key ends.
    worker.put(Mac, StringMap{{"a=b", "c"}});
    QVERIFY(worker.writeQueue().isEmpty());
}

void TestPavexPeerWorker::startTwiceKeepsTheFirstPorts()
{
    PavexPeerWorker worker;
    QSignalSpy connected(&worker, &PavexPeerWorker::connected);
    // Only the request port is given; the response port then keeps its default, checked as 45124
    // below.
    worker.start(46100);
    QVERIFY(worker.isRunning());
    QCOMPARE(connected.count(), 1);
    QTest::ignoreMessage(QtWarningMsg, "PavexPeer seems to be running already.");
    worker.start(46200, 46201);
    // The second start changes neither port, not even the response port it names explicitly.
    QCOMPARE(worker.privatePart()->requestPort, quint16(46100));
    QCOMPARE(worker.privatePart()->responsePort, quint16(45124));
    worker.stop();
    QVERIFY(!worker.isRunning());
    QVERIFY(worker.privatePart()->networkDevices.isEmpty());
}

void TestPavexPeerWorker::interfaceChecks()
{
    PavexPeerWorker worker;
    PavexPeerWorkerPrivate *d = worker.privatePart();
    QSignalSpy connected(&worker, &PavexPeerWorker::connected);
    QSignalSpy failed(&worker, &PavexPeerWorker::connectionFailed);
    worker.start();
    QCOMPARE(connected.count(), 1);

    // One device on the any-address for the first interface, one per further interface.
    QCOMPARE(d->networkDevices.size(), 2);
    // The map is keyed by hardware address and does not tell which entry is on the any-address, so
    // the bound address of each device decides.
    QString anyMac;
    QString ownMac;
    for (auto it = d->networkDevices.cbegin(); it != d->networkDevices.cend(); ++it) {
        if (it.value()->entry().ip() == QHostAddress(QHostAddress::AnyIPv4))
            anyMac = it.key();
        else
            ownMac = it.key();
    }
    QVERIFY(!anyMac.isEmpty() && !ownMac.isEmpty());
    const QHostAddress first = d->networkDevices.value(ownMac)->entry().ip();
    const QString ownName = interfaceName(ownMac);
    QVERIFY(!ownName.isEmpty());

    // A second address (of another subnet) on the interface: it stays bound to the one it has.
    QVERIFY(ip({"addr", "add", "198.51.100.3/24", "dev", ownName}));
    // Repeated checks show that the choice is stable: a worker that took whichever address is
    // listed first could switch between the two and rebind each time.
    for (int check = 0; check < 3; ++check) {
        d->checkForInterfaces();
        QVERIFY(d->networkDevices.contains(ownMac));
        QCOMPARE(d->networkDevices.value(ownMac)->entry().ip(), first);
        QVERIFY(d->networkDevices.value(ownMac)->isBound());
    }

    // Its address gone: rebound to the remaining one.
    QVERIFY(ip({"addr", "del", first.toString() + "/24", "dev", ownName}));
    // The message has to be announced before the check that logs it; a rebind that does not happen
    // fails the test through the missing message.
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("Rebind because of ip change from"));
    d->checkForInterfaces();
    QVERIFY(d->networkDevices.contains(ownMac));
    QCOMPARE(d->networkDevices.value(ownMac)->entry().ip(), QHostAddress("198.51.100.3"));

    // Filtered by name while running: rebuilt at once without it.
    worker.setInterfaceFilter({{ownName, false}});
    QCOMPARE(d->networkDevices.keys(), QStringList{anyMac});

    // Nothing usable left: connectionFailed, and requests stay queued meanwhile.
    worker.setNetworkAddressState(anyMac, false);
    // Drops signals counted so far, so that the single failure below belongs to this check alone.
    failed.clear();
    d->checkForInterfaces();
    QCOMPARE(failed.count(), 1);
    QVERIFY(d->networkDevices.isEmpty());
    // Losing the last interface does not stop the worker; it stays running without devices, and
    // only stop ends that state.
    QVERIFY(worker.isRunning());

    worker.stop();
    // Requests are accepted even after stop and wait in the queue.
    worker.discover();
    QCOMPARE(worker.writeQueue().keys(), QStringList{"discover"});
}

void TestPavexPeerWorker::broadcastAnswersStillArriveWhenTheFirstInterfaceGoes()
{
    PavexPeerWorker worker;
    PavexPeerWorkerPrivate *d = worker.privatePart();
    QSignalSpy discovered(&worker, &PavexPeerWorker::deviceDiscovered);
    worker.start();
    QCOMPARE(d->networkDevices.size(), 2);
    QString anyMac;
    QString ownMac;
    for (auto it = d->networkDevices.cbegin(); it != d->networkDevices.cend(); ++it)
        (it.value()->entry().ip() == QHostAddress(QHostAddress::AnyIPv4) ? anyMac : ownMac) = it.key();
    QVERIFY(!anyMac.isEmpty() && !ownMac.isEmpty());
    const QHostAddress own = d->networkDevices.value(ownMac)->entry().ip();

    // Devices answer by broadcast, which only sockets on the any-address
    // receive: once the interface that had them is disabled (or unplugged),
    // the remaining one must take them over.
    worker.setNetworkAddressState(anyMac, false);
    // Calling the check directly makes the takeover happen now instead of at some later time.
    d->checkForInterfaces();
    QCOMPARE(d->networkDevices.keys(), QStringList{ownMac});

    QUdpSocket device;
    // Bound to the address the answer names, because a discovery answer whose address differs from
    // its sender is dropped.
    QVERIFY(device.bind(own, 0));
    const QByteArray answer = QStringLiteral("d %1\t%2").arg(Mac, own.toString()).toUtf8();
    // Sent to the default response port, which matches the worker as it was started without ports.
    QCOMPARE(device.writeDatagram(answer, QHostAddress::Broadcast, PavexProtocol::DefaultResponsePort),
             qint64(answer.size()));
    // Runs the event loop until the signal comes, which the worker's sockets need to deliver the
    // datagram in this same thread.
    QVERIFY(discovered.wait(3000));
    QCOMPARE(discovered.first().first().value<PavexInformation>().hardwareAddress, Mac);
    worker.stop();
}

QTEST_GUILESS_MAIN(TestPavexPeerWorker)
#include "tst_pavexpeerworker.moc"
