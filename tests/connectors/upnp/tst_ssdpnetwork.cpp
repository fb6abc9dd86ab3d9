/*
 * Runs the SSDP service, the client and the control point against each other over real multicast
 * on the two interfaces zvx0 and zvx1, so it needs a network namespace prepared with them and is
 * skipped elsewhere. A Probe plays a foreign participant that sends raw datagrams and collects the
 * replies, while signal spies record what the client and the control point report. Since datagrams
 * travel through the event loop, the tests wait for an expected count and then often wait a little
 * longer to catch surplus messages. Listeners are set up before anything is announced, because
 * multicast is not repeated for late joiners. The last tests fill the device description from a
 * template and parse it back.
 */
#include "ssdpclient.h"
#include "ssdpmessage.h"
#include "ssdpservice.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"
#include "upnpcontrolpoint.h"
#include "upnpdeviceinterface.h"

#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

#include <memory>
#include <vector>

namespace {

const QString serviceType = QStringLiteral("urn:kalvo-com:service:zvxcon:1");
const QString server = QStringLiteral("OS/version UPnP/1.1 QX/0.1");

// Builds the unique service name out of a device part and the service type: "a" gives "uuid:a::"
// followed by serviceType. descriptionFromTemplate relies on the part between "uuid:" and "::"
// being the plain id.
QString usnFor(const QString &id)
{
    return QStringLiteral("uuid:") + id + QStringLiteral("::") + serviceType;
}

// A foreign SSDP participant: sends raw datagrams into the group through
// one interface and collects what comes back to its own port.
class Probe
{
public:
    explicit Probe(const QString &interfaceName)
    {
        // Port 0 lets the system pick a free port. Replies are sent back to that source port, so
        // they reach this probe and not the sockets that listen on the SSDP port.
        socket.bind(QHostAddress::AnyIPv4, 0);
        // Without this the routing table would choose the outgoing interface, and the tests depend
        // on which one a search comes in on.
        socket.setMulticastInterface(QNetworkInterface::interfaceFromName(interfaceName));
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            // Drains the whole queue, since QUdpSocket does not emit readyRead again while a
            // datagram is left unread.
            while (socket.hasPendingDatagrams())
                received << socket.receiveDatagram();
        });
    }
    void send(const QByteArray &data) { socket.writeDatagram(data, ssdpMulticastAddress, ssdpPort); }
    // Parses the raw datagrams anew at each call and keeps just the valid search responses. The
    // result can therefore be shorter than received, which is why tests check both sizes.
    QList<SsdpServiceDiscovery> answers() const
    {
        QList<SsdpServiceDiscovery> result;
        for (const QNetworkDatagram &d : received) {
            SsdpMessage m(nullptr, QString::fromUtf8(d.data()), d.senderAddress().toString(),
                          d.senderPort(), QString());
            if (m.isValid() && m.type() == SsdpMessage::SearchResponse)
                result << SsdpClient::discoveryFrom(m);
        }
        return result;
    }

    QUdpSocket socket;
    // Raw and unfiltered, so that a test for silence also notices a reply that would not parse.
    QList<QNetworkDatagram> received;
};

QByteArray search(const QString &st)
{
    return SsdpText::searchRequest(st);
}

} // namespace

// Qt Test runs these slots in the order of declaration. A slot named with _data fills the table
// for the slot of the same name without it, which then runs once for each row.
class TestSsdpNetwork : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void bindsEveryMulticastInterface();
    void answersSearches_data();
    void answersSearches();
    void ignoresMalformedDatagrams();
    void aliveAndByeByeReachClientOncePerInterface();
    void searchPortsAreNotShared();
    void searchPortWhenRangeIsTaken();
    void controlPointNoticesSecondConnector();
    void controlPointIgnoresOtherTypes();
    void forgedAnnouncementsStayBoundedAndExpire();
    void maxAgeIsReadWithinBounds_data();
    void maxAgeIsReadWithinBounds();
    void interfaceGetsNewAddress();

    void descriptionFromTemplate();
    void descriptionTemplateFailures();
};

void TestSsdpNetwork::initTestCase()
{
    // A skip in initTestCase skips the whole class, including the tests that use no multicast,
    // such as maxAgeIsReadWithinBounds.
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("multicast only inside an own network namespace");
    // descriptionFromTemplate expects these three values again in the friendly name, the
    // manufacturer and the manufacturer's URL, so a change here must be made there too.
    QCoreApplication::setApplicationName(QStringLiteral("ZorvexConnector"));
    QCoreApplication::setOrganizationName(QStringLiteral("Kalvo"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("kalvo.com"));
}

void TestSsdpNetwork::bindsEveryMulticastInterface()
{
    SsdpService service(nullptr, 50321, QStringLiteral("/description.xml"), serviceType,
                        usnFor(QStringLiteral("a")), server, 1900);
    // lo has no hardware address and is not bound.
    QCOMPARE(service.interfaceNames(), (QStringList{QStringLiteral("zvx0"), QStringLiteral("zvx1")}));
    // The service is bound to the port passed as its last argument, unlike the client, which takes
    // its ports from a range of its own.
    QCOMPARE(service.localPort(QStringLiteral("zvx0")), quint16(1900));
    QCOMPARE(service.location(QStringLiteral("zvx0")),
             QStringLiteral("http://192.0.2.1:50321/description.xml"));
    QCOMPARE(service.location(QStringLiteral("zvx1")),
             QStringLiteral("http://192.0.2.2:50321/description.xml"));
    // location() gives an address even for an interface that is not among the bound ones; being
    // listed in interfaceNames() is a separate matter.
    QCOMPARE(service.location(QStringLiteral("lo")),
             QStringLiteral("http://127.0.0.1:50321/description.xml"));
}

void TestSsdpNetwork::answersSearches_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("answered");

    QTest::newRow("ssdp:all") << search("ssdp:all") << true;
    QTest::newRow("upnp:rootdevice") << search("upnp:rootdevice") << true;
    QTest::newRow("service type") << search(serviceType) << true;
    QTest::newRow("usn") << search(usnFor(QStringLiteral("a"))) << true;
    // Search targets are compared with regard to case, so this row must stay without an answer.
    QTest::newRow("upper case ssdp:all") << search("SSDP:ALL") << false;
    QTest::newRow("other type") << search("urn:kalvo-com:device:imaging:1") << false;
    // Names ssdp:all as its type but is a NOTIFY, so it shows that the kind of message counts and
    // not merely the target found in it. The response in the next row does the same with an ST
    // header.
    QTest::newRow("notify") << SsdpText::alive(900, "L", "ssdp:all", "S", "U", 1900) << false;
    QTest::newRow("response") << QByteArray("HTTP/1.1 200 OK\r\nST: ssdp:all\r\n\r\n") << false;
}

void TestSsdpNetwork::answersSearches()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, answered);

    SsdpService service(nullptr, 50321, QStringLiteral("/description.xml"), serviceType,
                        usnFor(QStringLiteral("a")), server, 1900);
    Probe probe(QStringLiteral("zvx1"));
    probe.send(datagram);
    if (!answered) {
        // Silence can only be shown by letting time pass. An answer that took longer than these
        // 300 ms would go unnoticed.
        QTest::qWait(300);
        QCOMPARE(probe.received.size(), 0);
        return;
    }
    // The search loops back on zvx1 only (the namespace drops what crosses
    // the veth pair with a local source address). Exactly the zvx1 socket
    // answers: the zvx0 socket must not handle zvx1's datagrams.
    QTRY_COMPARE_WITH_TIMEOUT(probe.received.size(), 1, 3000);
    // The wait above ends at the first answer; these 200 ms give a second one, from the wrong
    // socket, the time to arrive and fail the next checks.
    QTest::qWait(200);
    const QList<SsdpServiceDiscovery> answers = probe.answers();
    QCOMPARE(answers.size(), 1);
    for (const SsdpServiceDiscovery &a : answers) {
        QCOMPARE(a.serviceType, serviceType);
        QCOMPARE(a.usn, usnFor(QStringLiteral("a")));
        QCOMPARE(a.cacheControl, QStringLiteral("max-age=900"));
        QCOMPARE(a.server, server);
        QVERIFY(a.date.isValid());
        // Checks that the date is written in UTC and taken at the time of the answer; 5 seconds
        // leave room for a slow machine.
        QVERIFY(qAbs(a.date.secsTo(QDateTime::currentDateTimeUtc())) < 5);
        // The address of the interface the search came in on.
        QCOMPARE(a.location, QStringLiteral("http://192.0.2.2:50321/description.xml"));
    }
    // Looks at the raw bytes, because the parsed record used above has no field checked here that
    // would show such a header.
    for (const QNetworkDatagram &d : std::as_const(probe.received))
        QVERIFY(!d.data().contains("SEARCHPORT"));
}

void TestSsdpNetwork::ignoresMalformedDatagrams()
{
    // One service lives through the whole series, so a datagram that upset its state would show in
    // the valid search at the end.
    SsdpService service(nullptr, 50321, QStringLiteral("/description.xml"), serviceType,
                        usnFor(QStringLiteral("a")), server, 1900);
    Probe probe(QStringLiteral("zvx1"));
    // In order: a lone NUL, binary bytes before the method, a header without a colon, the same
    // header twice in different case, bare line feeds as line ends, and two very long header
    // lines. The second needs its length of 13 spelled out (4 bytes, a space, 8 letters), as the
    // NUL inside would otherwise end it after 2. The long ones come to 60021 bytes, still below
    // the 65507 that fit into one UDP datagram over IPv4.
    const QByteArray bad[] = {
        QByteArray(1, '\0'),
        QByteArray("\xff\xfe\x00\x01 M-SEARCH", 13),
        QByteArray("M-SEARCH * HTTP/1.1\r\nST ssdp:all\r\n\r\n"),
        QByteArray("M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nst: ssdp:all\r\n\r\n"),
        QByteArray("M-SEARCH * HTTP/1.1\nST: ssdp:all\n\n"),
        QByteArray("M-SEARCH * HTTP/1.1\r\n") + QByteArray(60000, ':'),
        QByteArray("M-SEARCH * HTTP/1.1\r\n") + QByteArray(60000, 'x'),
    };
    for (const QByteArray &d : bad)
        probe.send(d);
    // UDP allows a datagram without any payload, which a receiver must tell apart from having
    // nothing to read.
    probe.send(QByteArray());
    QTest::qWait(300);
    QCOMPARE(probe.received.size(), 0);
    // Still answering afterwards.
    probe.send(search("ssdp:all"));
    // Exactly one answer in total: the service still works, and none of the bad datagrams was
    // answered late.
    QTRY_COMPARE_WITH_TIMEOUT(probe.received.size(), 1, 3000);
}

void TestSsdpNetwork::aliveAndByeByeReachClientOncePerInterface()
{
    SsdpClient client;
    // Listening has to start before alive() is called. A multicast datagram sent before the
    // client's sockets have joined the group is lost for it.
    client.startListening();
    SsdpService service(nullptr, 50321, QStringLiteral("/description.xml"), serviceType,
                        usnFor(QStringLiteral("b")), server, 1900);
    QSignalSpy alive(&client, &SsdpClient::serviceAlive);
    QSignalSpy byeBye(&client, &SsdpClient::serviceByeBye);

    service.alive();
    // Each interface's announcement loops back to the client's socket of
    // that interface alone: 2 in all, none twice.
    QTRY_COMPARE_WITH_TIMEOUT(alive.count(), 2, 3000);
    // Leaves time for duplicates. If each socket also took the other interface's datagrams, the
    // count would rise from 2 to 4.
    QTest::qWait(200);
    QCOMPARE(alive.count(), 2);
    QStringList locations;
    for (const QList<QVariant> &args : std::as_const(alive)) {
        const auto d = args.at(0).value<SsdpServiceDiscovery>();
        QCOMPARE(d.serviceType, serviceType);
        QCOMPARE(d.usn, usnFor(QStringLiteral("b")));
        QCOMPARE(d.cacheControl, QStringLiteral("max-age=900"));
        locations << d.location;
    }
    // The two interfaces deliver in no fixed order, so the locations are sorted before they are
    // compared.
    locations.sort();
    QCOMPARE(locations, (QStringList{QStringLiteral("http://192.0.2.1:50321/description.xml"),
                                     QStringLiteral("http://192.0.2.2:50321/description.xml")}));

    service.byeBye();
    QTRY_COMPARE_WITH_TIMEOUT(byeBye.count(), 2, 3000);
    // The goodbye signal carries the USN as its first argument, which is what a receiver needs to
    // find the device again.
    QCOMPARE(byeBye.at(0).at(0).toString(), usnFor(QStringLiteral("b")));
}

void TestSsdpNetwork::searchPortsAreNotShared()
{
    SsdpClient first;
    SsdpClient second;
    first.startListening();
    second.startListening();
    // A set drops duplicates, so two clients on two interfaces give 4 entries only if no port is
    // used twice.
    QSet<quint16> ports;
    for (const SsdpClient *c : {&first, &second}) {
        QCOMPARE(c->interfaceNames().size(), 2);
        for (const QString &name : c->interfaceNames()) {
            const quint16 port = c->localPort(name);
            // The client's own range has 100 ports, from 65000 to 65099.
            // searchPortWhenRangeIsTaken occupies the same numbers and must follow if the range
            // changes.
            QVERIFY(port >= 65000 && port <= 65099);
            ports.insert(port);
        }
    }
    QCOMPARE(ports.size(), 4);

    // Both get the answers to their own searches.
    SsdpService service(nullptr, 50321, QStringLiteral("/description.xml"), serviceType,
                        usnFor(QStringLiteral("c")), server, 1900);
    QSignalSpy firstAnswers(&first, &SsdpClient::searchResponseReceived);
    QSignalSpy secondAnswers(&second, &SsdpClient::searchResponseReceived);
    // One client asks for everything and the other for the service type, so both kinds of search
    // are covered at the same time.
    first.sendDiscoverAll();
    second.sendDiscover(serviceType);
    // Each search leaves through both interfaces and is answered once per
    // interface, always to the client that asked.
    QTRY_COMPARE_WITH_TIMEOUT(firstAnswers.count(), 2, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(secondAnswers.count(), 2, 3000);
    // An answer that went to both clients would bring the counts from 2 to 4; the pause gives such
    // extra ones time to show.
    QTest::qWait(200);
    QCOMPARE(firstAnswers.count(), 2);
    QCOMPARE(secondAnswers.count(), 2);
}

void TestSsdpNetwork::searchPortWhenRangeIsTaken()
{
    // QUdpSocket can be neither copied nor moved, hence the pointers. The vector is declared
    // before the client and so keeps the ports occupied for the client's whole life.
    std::vector<std::unique_ptr<QUdpSocket>> holders;
    for (quint16 port = 65000; port <= 65099; ++port) {
        holders.push_back(std::make_unique<QUdpSocket>());
        // DontShareAddress makes a second bind to the port fail, even one that asks for sharing.
        // The port numbers belong to the namespace, so programs outside it do not get in the way.
        QVERIFY(holders.back()->bind(QHostAddress::AnyIPv4, port, QUdpSocket::DontShareAddress));
    }
    SsdpClient client;
    client.startListening();
    QCOMPARE(client.interfaceNames().size(), 2);
    const quint16 a = client.localPort(QStringLiteral("zvx0"));
    const quint16 b = client.localPort(QStringLiteral("zvx1"));
    // With the range used up the client must still get a working port on each interface: not 0,
    // which would mean unbound, not the SSDP port, and not the same one twice.
    QVERIFY(a != ssdpPort && a != 0 && (a < 65000 || a > 65099));
    QVERIFY(b != ssdpPort && b != 0 && a != b);
}

void TestSsdpNetwork::controlPointNoticesSecondConnector()
{
    // Takes precedence over the 10000 passed to start(), with which no periodic search would come
    // within the waits below. It is removed right after start() so that later tests in this
    // process get the interval they ask for.
    qputenv("ZVXUPNPDETECTIONINTERVAL", "200");
    // Declared before the control point, which is given its address, and therefore destroyed after
    // it.
    QNetworkAccessManager nam;
    UpnpControlPoint controlPoint(serviceType, &nam);
    QSignalSpy discovered(&controlPoint, &UpnpControlPoint::discoveredDevice);
    controlPoint.start(10000);
    qunsetenv("ZVXUPNPDETECTIONINTERVAL");

    const QString own = usnFor(QStringLiteral("own"));
    const QString other = usnFor(QStringLiteral("other"));
    SsdpService ownService(nullptr, 50321, QStringLiteral("/description.xml"), serviceType, own, server, 1900);
    // No search is sent by hand: the environment's interval drives them.
    QTRY_COMPARE_WITH_TIMEOUT(discovered.count(), 1, 3000);
    auto *ownDevice = discovered.at(0).at(0).value<UpnpDeviceInterface *>();
    QCOMPARE(ownDevice->serviceInformation().usn, own);

    // Runs next to ownService on the same interfaces and port, so from here on the control point
    // hears two services that differ in nothing but their USN.
    SsdpService otherService(nullptr, 50321, QStringLiteral("/description.xml"), serviceType, other, server, 1900);
    otherService.alive();
    QTRY_COMPARE_WITH_TIMEOUT(discovered.count(), 2, 3000);
    auto *otherDevice = discovered.at(1).at(0).value<UpnpDeviceInterface *>();
    QCOMPARE(otherDevice->serviceInformation().usn, other);
    QVERIFY(otherDevice->serviceInformation().senderAddress.startsWith(QLatin1String("192.0.2.")));
    QCOMPARE(controlPoint.device(other), otherDevice);

    // Seen again at later searches, never discovered twice.
    QSignalSpy seen(otherDevice, &UpnpDeviceInterface::deviceSeen);
    // deviceSeen is emitted when a known device is heard again, here through one of the periodic
    // searches.
    QVERIFY(seen.wait(3000));
    QCOMPARE(discovered.count(), 2);

    // A goodbye removes it; a later answer makes it new again.
    QPointer<UpnpDeviceInterface> gone(otherDevice);
    otherService.byeBye();
    QTRY_VERIFY_WITH_TIMEOUT(gone.isNull(), 3000);
    // A periodic search may already have found the service again by now, so both outcomes are
    // accepted: no device, or a new object in place of the old.
    QVERIFY(!controlPoint.device(other) || controlPoint.device(other) != otherDevice);
    // byeBye() only announces the farewell; otherService goes on answering, so the next search
    // brings a third discovery with the same USN.
    QTRY_COMPARE_WITH_TIMEOUT(discovered.count(), 3, 3000);
    QCOMPARE(discovered.at(2).at(0).value<UpnpDeviceInterface *>()->serviceInformation().usn, other);
}

void TestSsdpNetwork::controlPointIgnoresOtherTypes()
{
    QNetworkAccessManager nam;
    // Asks for imaging devices while the service below offers another type, so nothing it sends
    // may lead to a discovery.
    UpnpControlPoint controlPoint(QStringLiteral("urn:kalvo-com:device:imaging:.*"), &nam);
    QSignalSpy discovered(&controlPoint, &UpnpControlPoint::discoveredDevice);
    controlPoint.start(10000);
    SsdpService service(nullptr, 50321, QStringLiteral("/description.xml"), serviceType,
                        usnFor(QStringLiteral("d")), server, 1900);
    service.alive();
    // Both ways of becoming known are tried: the announcement nobody asked for, and a search.
    controlPoint.discover();
    QTest::qWait(400);
    QCOMPARE(discovered.count(), 0);
}

// Announcements with ever new USNs and a location that answers nobody, as an
// attacker on the LAN sends them: the control point holds at most its cap,
// and drops each once its max-age has passed without another announcement.
void TestSsdpNetwork::forgedAnnouncementsStayBoundedAndExpire()
{
    QNetworkAccessManager nam;
    UpnpControlPoint controlPoint(serviceType, &nam);
    // The control point reads its time, in milliseconds, from this variable. Time moves only when
    // the test raises it, which lets half an hour of expiry run without waiting.
    qint64 now = 1000;
    controlPoint.setClock([&now] { return now; });
    controlPoint.start(10000);
    // A message announced here must really appear or the test fails, so this also checks that the
    // control point says when it starts to ignore devices.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("announcements of further ones are ignored"));
    Probe probe(QStringLiteral("zvx1"));
    // 100 more than the cap, so the limit is exceeded even if a few datagrams get lost.
    const int forged = UpnpControlPoint::MaxDevices + 100;
    for (int i = 0; i < forged; ++i) {
        // Odd numbers announce a max-age of 60 seconds, even ones 0, which is not usable and is
        // replaced by the default. The two groups thus expire at different times.
        probe.send(SsdpText::alive(i % 2 ? 60 : 0, QStringLiteral("http://192.0.2.250:9/d%1.xml").arg(i), serviceType,
                                   server, usnFor(QStringLiteral("forged-%1").arg(i)), 1900));
        if (i % 50 == 49)
            QTest::qWait(20); // let the receiver keep up
    }
    QTRY_COMPARE_WITH_TIMEOUT(controlPoint.deviceCount(), UpnpControlPoint::MaxDevices, 5000);
    // Datagrams beyond the cap may still be on their way when the count first reaches it; it must
    // not rise afterwards.
    QTest::qWait(200);
    QCOMPARE(controlPoint.deviceCount(), UpnpControlPoint::MaxDevices);

    // One of them keeps announcing itself; the rest fall silent.
    const QString kept = usnFor(QStringLiteral("forged-1"));
    // Time goes from 1000 to 51000, short of 61000, where the odd ones run out. The new
    // announcement moves the end of forged-1 to 51000 + 60000 = 111000.
    now += 50 * 1000;
    probe.send(SsdpText::alive(60, QStringLiteral("http://192.0.2.250:9/d1.xml"), serviceType, server, kept, 1900));
    // A farewell of a silent one behind it shows when the announcement was
    // taken; that one would expire below anyway.
    probe.send(SsdpText::byeBye(serviceType, usnFor(QStringLiteral("forged-3"))));
    QTRY_COMPARE_WITH_TIMEOUT(controlPoint.deviceCount(), UpnpControlPoint::MaxDevices - 1, 5000);
    now += 15 * 1000; // past 60 s for the silent ones announced with max-age 60
    // Time is now 66000, past 61000 but before 111000. Of the devices held, half are even and keep
    // the default, and of the odd half only forged-1 is left, which makes MaxDevices / 2 + 1.
    controlPoint.expireStale();
    QCOMPARE(controlPoint.deviceCount(), UpnpControlPoint::MaxDevices / 2 + 1); // the silent ones of max-age 1800 and the kept one
    // The even ones count from 1000 and forged-1 from 51000 with a mere 60 seconds, so adding a
    // full default period to 66000 takes both past their end.
    now += UpnpControlPoint::DefaultMaxAgeSecs * 1000; // no usable max-age: the default
    controlPoint.expireStale();
    QCOMPARE(controlPoint.deviceCount(), 0);
    QVERIFY(!controlPoint.device(kept));
}

void TestSsdpNetwork::maxAgeIsReadWithinBounds_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<int>("secs");
    QTest::newRow("plain") << "max-age=900" << 900;
    // The directive is found behind another one, in any case, and with spaces around the equals
    // sign.
    QTest::newRow("spaces and case") << "no-cache, MAX-AGE = 120" << 120;
    QTest::newRow("quoted") << "max-age=\"30\"" << 30;
    QTest::newRow("missing") << "" << int(UpnpControlPoint::DefaultMaxAgeSecs);
    // Zero is treated like a missing value and not as expiry at once;
    // forgedAnnouncementsStayBoundedAndExpire builds on this for its even devices.
    QTest::newRow("zero") << "max-age=0" << int(UpnpControlPoint::DefaultMaxAgeSecs);
    // A value above the upper limit is cut down to that limit, not replaced by the default.
    QTest::newRow("huge") << "max-age=999999999" << int(UpnpControlPoint::LongestMaxAgeSecs);
    QTest::newRow("garbage") << "max-age=abc" << int(UpnpControlPoint::DefaultMaxAgeSecs);
}

void TestSsdpNetwork::maxAgeIsReadWithinBounds()
{
    QFETCH(QString, header);
    QFETCH(int, secs);
    QCOMPARE(UpnpControlPoint::maxAgeSecs(header), secs);
}

namespace {
bool ip(const QString &args)
{
    // Arguments are split at single spaces, so none may contain one. The result is true only if
    // the program ended within the time limit, did not crash and returned 0; a missing program
    // counts as failure.
    TestProcess p;
    p.start(QStringLiteral("ip"), args.split(QLatin1Char(' ')));
    return p.waitForFinished(TestProcess::WaitMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
} // namespace

void TestSsdpNetwork::interfaceGetsNewAddress()
{
    SsdpClient client;
    client.startListening();
    SsdpService service(nullptr, 50321, QStringLiteral("/description.xml"), serviceType,
                        usnFor(QStringLiteral("e")), server, 1900);

    // zvx1 is renumbered after the sockets were bound, as when a lease
    // changes; it gets its old address back whatever the outcome.
    QVERIFY(ip(QStringLiteral("addr del 192.0.2.2/24 dev zvx1")));
    // The check macros return from the function when they fail, so the address is put back by a
    // destructor. It is created after the first change, as there is nothing to undo before that.
    // If the new address was never added, its removal fails, and the old one is added all the same
    // because the results are not looked at.
    struct Restore
    {
        ~Restore()
        {
            ip(QStringLiteral("addr del 192.0.2.3/24 dev zvx1"));
            ip(QStringLiteral("addr add 192.0.2.2/24 dev zvx1"));
        }
    } restore;
    QVERIFY(ip(QStringLiteral("addr add 192.0.2.3/24 dev zvx1")));

    // A search on zvx1 is still answered, naming the new address.
    Probe probe(QStringLiteral("zvx1"));
    probe.send(search("ssdp:all"));
    QTRY_COMPARE_WITH_TIMEOUT(probe.received.size(), 1, 3000);
    // value(0) yields an empty record if no answer could be parsed, so the comparison fails
    // instead of reading past the end of the list.
    QCOMPARE(probe.answers().value(0).location, QStringLiteral("http://192.0.2.3:50321/description.xml"));

    // Announcements and searches still leave through zvx1.
    QSignalSpy alive(&client, &SsdpClient::serviceAlive);
    service.alive();
    QTRY_COMPARE_WITH_TIMEOUT(alive.count(), 2, 3000);
    QStringList locations;
    for (const QList<QVariant> &args : std::as_const(alive))
        locations << args.at(0).value<SsdpServiceDiscovery>().location;
    // The other location belongs to zvx0 and comes in no fixed order, so the test looks for the
    // new address anywhere and prints both if it is absent.
    QVERIFY2(locations.contains(QStringLiteral("http://192.0.2.3:50321/description.xml")),
             qPrintable(locations.join(QLatin1Char(' '))));

    QSignalSpy answers(&client, &SsdpClient::searchResponseReceived);
    client.sendDiscoverAll();
    // One answer per interface; had the client's search socket on zvx1 stopped working with the
    // old address, there would be just one.
    QTRY_COMPARE_WITH_TIMEOUT(answers.count(), 2, 3000);
}

void TestSsdpNetwork::descriptionFromTemplate()
{
    const QString id = SystemHelper::machineId();
    SsdpService service(nullptr, 50321, QStringLiteral("/description.xml"), serviceType,
                        usnFor(id), server, 1900);
    // There is no description until a template has been loaded, so the text below can only come
    // from the next call.
    QVERIFY(service.description().isEmpty());
    service.editAndSaveDiscoverXML(QStringLiteral(":/template/description.xml"));
    const QString text = service.description();
    QVERIFY(text.startsWith(QLatin1String("<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n  <specVersion>")));
    // A percent sign left in the text would be a placeholder that was not filled in.
    QVERIFY(!text.contains(QLatin1Char('%')));

    bool parsed = false;
    const UpnpDeviceDescription d = UpnpDeviceInterface::parseDescriptionDocument(text.toUtf8(), &parsed);
    QVERIFY(parsed);
    QCOMPARE(d.deviceType, serviceType);
    QCOMPARE(d.friendlyName, QStringLiteral("ZorvexConnector running on ") + SystemHelper::hostName());
    QCOMPARE(d.manufacturer, QStringLiteral("Kalvo"));
    QCOMPARE(d.manufacturerURL, QStringLiteral("kalvo.com"));
    QCOMPARE(d.modelName, QStringLiteral("ZorvexConnector"));
    QCOMPARE(d.modelDescription, QStringLiteral("A connector to the dental devices for Zorvex"));
    // Both values come out of the USN: the UDN keeps the "uuid:" prefix, the serial number is the
    // bare id.
    QCOMPARE(d.UDN, QStringLiteral("uuid:") + id);
    QCOMPARE(d.serialNumber, id);
}

void TestSsdpNetwork::descriptionTemplateFailures()
{
    SsdpService service(nullptr, 50321, QStringLiteral("/description.xml"), serviceType,
                        QStringLiteral("no-uuid-here"), server, 1900);
    // Has to be registered before the call that triggers it. The text comes from the missing
    // template, after which the description stays empty.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Failed to open SSDP Description.xml template")));
    service.editAndSaveDiscoverXML(QStringLiteral(":/template/missing.xml"));
    QVERIFY(service.description().isEmpty());

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("does not contain UUID")));
    // Uses the same service again, so a failed load does not stand in the way of a later one. A
    // USN without a UUID gives a warning, yet the document is still produced, with the id left
    // empty.
    service.editAndSaveDiscoverXML(QStringLiteral(":/template/description.xml"));
    const UpnpDeviceDescription d = UpnpDeviceInterface::parseDescriptionDocument(service.description().toUtf8());
    QCOMPARE(d.UDN, QStringLiteral("uuid:"));
    QCOMPARE(d.serialNumber, QString());
}

// Provides main() with a QCoreApplication, so no display is needed. The include after it brings in
// the meta-object code that a Q_OBJECT class inside a .cpp file needs.
QTEST_GUILESS_MAIN(TestSsdpNetwork)
#include "tst_ssdpnetwork.moc"
