/*
 * Checks how a UPnP device object fetches its description over HTTP and how it takes in new
 * discovery records. A small server on the loopback address plays the device: a test stores a raw
 * response for a path, hands the matching location to the object through record(), starts a fetch
 * and then looks at the signals, the parsed fields and the requests the server has seen. The tests
 * cover refused addresses, bad or oversized answers, time limits, the pause after a failure and
 * destruction during a fetch. Server and network manager are created anew for each run, and
 * replies are counted to show that none is left behind.
 */
#include "gzipsample.h"
#include "upnpdeviceinterface.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

namespace {

// Loopback HTTP peer: answers each path with a fixed raw response, or
// never when the path is not set, and counts the requests it saw.
class DescriptionServer : public QObject
{
public:
    DescriptionServer()
    {
        // Port 0 takes any free port, so parallel runs do not collide; url() reads the real number
        // back from the server.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting clients, so the loop takes
            // them until none is left. Each socket is also the context of its own connection,
            // which ends with it.
            while (QTcpSocket *c = server.nextPendingConnection())
                connect(c, &QTcpSocket::readyRead, c, [this, c] { serve(c); });
        });
    }

    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path);
    }

    static QByteArray ok(const QByteArray &body)
    {
        // The length is computed from the body, so the client can tell the end of the answer even
        // before the connection is closed.
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

    // Sent as a server that compresses whatever it was asked would send it.
    static QByteArray gzipped(const QByteArray &body)
    {
        // Expects a body that is already compressed; the length given is that of the compressed
        // bytes.
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Encoding: gzip\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

    QTcpServer server;
    // Looked up when a request is complete, so a test can exchange an answer between two fetches.
    // A path that is not in here is the way to get a server that stays silent.
    QHash<QString, QByteArray> responses;
    QStringList requests;
    // Whole request heads in the order of requests, for tests that check the headers sent.
    QList<QByteArray> heads;

private:
    void serve(QTcpSocket *c)
    {
        // A request may arrive in several pieces. What has come so far is kept in a property of
        // the socket, so each connection has its own buffer, and nothing is answered before the
        // blank line that ends the head.
        const QByteArray head = c->property("head").toByteArray() + c->readAll();
        c->setProperty("head", head);
        if (!head.contains("\r\n\r\n"))
            return;
        // The path is the second word of the request line: "GET /d.xml HTTP/1.1" gives "/d.xml".
        // If there is no space, value(1) returns an empty array and the index is not overrun.
        const QString path = QString::fromLatin1(head.split(' ').value(1));
        requests << path;
        heads << head;
        // Without an entry the connection is left open and unanswered, though the request has
        // already been counted above.
        if (responses.contains(path)) {
            c->write(responses.value(path));
            // Closes only after the written data has gone out, so the answer is not cut short.
            c->disconnectFromHost();
        }
    }
};

// The model name, model number and serial number are compared literally in
// fetchesAndReleasesReply.
const QByteArray description = "<?xml version=\"1.0\"?><root><device><deviceType>urn:kalvo-com:device:imaging:1"
                               "</deviceType><modelName>Imager</modelName><modelNumber>1234</modelNumber>"
                               "<serialNumber>SN42</serialNumber><UDN>uuid:1</UDN></device></root>";

// A valid description padded by a comment to about size bytes that gzip
// compresses about ratio to one, in the gzip format.
QByteArray gzipDescription(qsizetype size, int ratio)
{
    const qsizetype end = description.indexOf("</root>");
    // The 7 are the characters of the comment marks, 4 to open and 3 to close. For 32768 bytes the
    // padding is thus 32768 less the description and 7; a size below that gives no padding, not a
    // negative length.
    const QByteArray pad = GzipSample::text(qMax<qsizetype>(0, size - description.size() - 7), ratio);
    // The padding goes in right before the closing root tag, so the inflated document would still
    // parse and the fetch can fail only because of the encoding.
    return GzipSample::gzip(description.left(end) + "<!--" + pad + "-->" + description.mid(end));
}

// The default sender equals the host that the test server's addresses use, because the object
// refuses a location on any other host than the sender. refusesAddress passes other senders on
// purpose.
SsdpServiceDiscovery record(const QString &location, const QString &sender = QStringLiteral("127.0.0.1"))
{
    SsdpServiceDiscovery d;
    d.senderAddress = sender;
    d.location = location;
    d.serviceType = QStringLiteral("urn:kalvo-com:device:imaging:1");
    d.usn = QStringLiteral("uuid:1::urn:kalvo-com:device:imaging:1");
    d.receivedAt = QDateTime::currentDateTimeUtc();
    return d;
}

int pendingReplies(const QObject *o)
{
    // Replies released with deleteLater() stay children until the event loop gets to them.
    // Carrying out these deletions first means that only replies really kept are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return o->findChildren<QNetworkReply *>().size();
}

} // namespace

// init() and cleanup() surround every single run, including each row of a data table, so request
// counts always start at zero.
class TestUpnpDeviceInterface : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void fetchesAndReleasesReply_data();
    void fetchesAndReleasesReply();
    void refusesAddress_data();
    void refusesAddress();
    void failedFetch_data();
    void failedFetch();
    void timeLimit();
    void oneFetchAtATime();
    void backOffAfterFailure();
    void notXmlStillUpdates();
    void noClientNoFetch();
    void destroyedWhileFetching();
    void timeLimitForTricklingAnswer();

    void updateServiceInformation();

private:
    // Both are valid only between init() and cleanup(). The devices under test live on the stack
    // of the test functions and are gone before these are deleted.
    DescriptionServer *server = nullptr;
    QNetworkAccessManager *nam = nullptr;
};

void TestUpnpDeviceInterface::init()
{
    server = new DescriptionServer;
    QVERIFY(server->server.isListening());
    nam = new QNetworkAccessManager;
}

void TestUpnpDeviceInterface::cleanup()
{
    delete nam;
    delete server;
}

void TestUpnpDeviceInterface::fetchesAndReleasesReply_data()
{
    QTest::addColumn<bool>("withScheme");
    QTest::newRow("http address") << true;
    QTest::newRow("address without scheme") << false;
}

void TestUpnpDeviceInterface::fetchesAndReleasesReply()
{
    QFETCH(bool, withScheme);
    server->responses.insert(QStringLiteral("/d.xml"), DescriptionServer::ok(description));
    QString location = server->url(QStringLiteral("/d.xml"));
    if (!withScheme)
        location.remove(QStringLiteral("http://"));
    UpnpDeviceInterface device(record(location), nam);
    QSignalSpy updated(&device, &UpnpDeviceInterface::descriptionUpdated);
    device.fetchDeviceDescription();
    // The state changes within the call itself, before any network traffic, which is what lets a
    // second call recognise a running fetch.
    QVERIFY(device.fetchInProgress());
    QVERIFY(updated.wait(5000));
    QCOMPARE(device.description().serialNumber, QStringLiteral("SN42"));
    QCOMPARE(device.description().modelNumber, QStringLiteral("1234"));
    QCOMPARE(device.description().modelName, QStringLiteral("Imager"));
    QVERIFY(!device.fetchInProgress());
    // A reply could be a child of the device or of the manager, so both are searched for
    // leftovers.
    QCOMPARE(pendingReplies(&device), 0);
    QCOMPARE(pendingReplies(nam), 0);
}

void TestUpnpDeviceInterface::refusesAddress_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("warning");

    // One wording covers the addresses that parse but are not allowed. The last row never gets
    // that far, since its bracket is not closed, and has a warning of its own.
    const QString refused = QStringLiteral("Refusing to fetch description");
    QTest::newRow("https") << "https://127.0.0.1:%1/d.xml" << "127.0.0.1" << refused;
    QTest::newRow("file") << "file:///etc/passwd" << "127.0.0.1" << refused;
    QTest::newRow("ftp") << "ftp://127.0.0.1:%1/d.xml" << "127.0.0.1" << refused;
    QTest::newRow("other host") << "http://127.0.0.2:%1/d.xml" << "127.0.0.1" << refused;
    // A name is refused although it usually leads to the same machine; the host has to be the
    // sender's address itself.
    QTest::newRow("host name") << "http://localhost:%1/d.xml" << "127.0.0.1" << refused;
    QTest::newRow("no sender") << "http://127.0.0.1:%1/d.xml" << "" << refused;
    QTest::newRow("invalid url") << "http://[::1/d.xml" << "127.0.0.1" << "url is invalid";
}

void TestUpnpDeviceInterface::refusesAddress()
{
    QFETCH(QString, location);
    QFETCH(QString, sender);
    QFETCH(QString, warning);
    server->responses.insert(QStringLiteral("/d.xml"), DescriptionServer::ok(description));

    // replace() leaves a row without the placeholder as it is, where arg() would print a warning
    // of its own.
    UpnpDeviceInterface device(record(location.replace(QStringLiteral("%1"), QString::number(server->server.serverPort())), sender), nam);
    QSignalSpy updated(&device, &UpnpDeviceInterface::descriptionUpdated);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    device.fetchDeviceDescription();
    QVERIFY(!device.fetchInProgress());
    // A request sent in spite of the refusal would need the event loop to arrive, so it gets a
    // moment before the server's list is checked.
    QTest::qWait(50);
    QCOMPARE(updated.count(), 0);
    QVERIFY(server->requests.isEmpty());
}

void TestUpnpDeviceInterface::failedFetch_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QString>("warning");

    QTest::newRow("not found") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                               << "Error 404 fetching description";
    QTest::newRow("redirect not followed")
        << QByteArray("HTTP/1.1 302 Found\r\nLocation: /other.xml\r\nContent-Length: 0\r\n\r\n")
        << "Error 302 fetching description";
    // 102400 bytes against a cap of 65536. Here the header already gives the size away; in the
    // next row there is no length, so the excess shows only while the body is being read.
    QTest::newRow("too large by length")
        << DescriptionServer::ok(QByteArray(100 * 1024, 'x')) << "larger than 65536 bytes";
    QTest::newRow("too large without length")
        << (QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") + QByteArray(100 * 1024, 'x'))
        << "larger than 65536 bytes";
    QTest::newRow("not http") << QByteArray("garbage\r\n\r\n") << "fetching description";
    // Compressed descriptions are refused as they are, never inflated: the
    // cap counts the bytes on the wire. Each of these is under the cap there.
    const QString compressed = QStringLiteral("answer in content encoding gzip, which was not asked for");
    // About 2 KB on the wire and 32 KB inflated, so neither size breaks the cap and the encoding
    // alone must cause the refusal. The next two come to roughly 35 KB and 30 KB on the wire but
    // 512 KB and 1 MB inflated.
    QTest::newRow("gzip 15:1, small inflated") << DescriptionServer::gzipped(gzipDescription(32 * 1024, 15)) << compressed;
    QTest::newRow("gzip 15:1, over the cap inflated")
        << DescriptionServer::gzipped(gzipDescription(512 * 1024, 15)) << compressed;
    QTest::newRow("gzip 35:1, over the cap inflated")
        << DescriptionServer::gzipped(gzipDescription(1024 * 1024, 35)) << compressed;
}

void TestUpnpDeviceInterface::failedFetch()
{
    QFETCH(QByteArray, response);
    QFETCH(QString, warning);
    server->responses.insert(QStringLiteral("/d.xml"), response);
    // A good description waits at the target of the redirect, so following it would show both as
    // an update and as a request.
    server->responses.insert(QStringLiteral("/other.xml"), DescriptionServer::ok(description));

    UpnpDeviceInterface device(record(server->url(QStringLiteral("/d.xml"))), nam);
    QSignalSpy updated(&device, &UpnpDeviceInterface::descriptionUpdated);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    device.fetchDeviceDescription();
    // No signal tells of a failure here, so the test watches the state and then makes sure that no
    // update was reported.
    QTRY_VERIFY_WITH_TIMEOUT(!device.fetchInProgress(), 5000);
    QCOMPARE(updated.count(), 0);
    // Redirects are not followed (Qt itself may retry a garbled answer).
    QVERIFY(!server->requests.isEmpty());
    QCOMPARE(server->requests.first(), QStringLiteral("/d.xml"));
    QVERIFY(!server->requests.contains(QStringLiteral("/other.xml")));
    // Each request must ask for an uncompressed answer, which is why a gzip one can be turned down
    // as not asked for. Header names may come in any case, hence the lower-casing.
    for (const QByteArray &head : std::as_const(server->heads))
        QVERIFY2(head.toLower().contains("\r\naccept-encoding: identity\r\n"), head.constData());
    QCOMPARE(device.description().serialNumber, QString());
    QCOMPARE(pendingReplies(&device), 0);
}

void TestUpnpDeviceInterface::timeLimit()
{
    // The server never answers this path.
    UpnpDeviceInterface device(record(server->url(QStringLiteral("/silent.xml"))), nam);
    // The size cap stays as it is and the time limit drops to 300 ms, so the test need not sit
    // through the normal one.
    device.setFetchLimits(UpnpDeviceInterface::maxDescriptionBytes, 300);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("fetching description")));
    device.fetchDeviceDescription();
    QTRY_VERIFY_WITH_TIMEOUT(!device.fetchInProgress(), 5000);
    QCOMPARE(pendingReplies(&device), 0);
}

void TestUpnpDeviceInterface::oneFetchAtATime()
{
    UpnpDeviceInterface device(record(server->url(QStringLiteral("/silent.xml"))), nam);
    device.fetchDeviceDescription();
    // Waits until the first request has reached the server, so that the later calls meet a fetch
    // that is truly under way. The silent path keeps it open.
    QTRY_COMPARE_WITH_TIMEOUT(server->requests.size(), 1, 5000);
    device.fetchDeviceDescription();
    device.fetchDeviceDescription();
    QTest::qWait(100);
    QCOMPARE(server->requests.size(), 1);
    // The server's count alone could miss a request that is queued but not sent; a second reply
    // object would show here.
    QCOMPARE(device.findChildren<QNetworkReply *>().size(), 1);
}

void TestUpnpDeviceInterface::backOffAfterFailure()
{
    server->responses.insert(QStringLiteral("/d.xml"),
                             QByteArray("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"));
    UpnpDeviceInterface device(record(server->url(QStringLiteral("/d.xml"))), nam);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Error 500")));
    device.fetchDeviceDescription();
    QTRY_VERIFY_WITH_TIMEOUT(!device.fetchInProgress(), 5000);

    // Every sighting asks again; within the back-off nothing goes out.
    server->responses.insert(QStringLiteral("/d.xml"), DescriptionServer::ok(description));
    // The server would now answer properly, so if one of these calls went out it would succeed and
    // add a second request.
    for (int i = 0; i < 5; ++i)
        device.fetchDeviceDescription();
    QVERIFY(!device.fetchInProgress());
    QTest::qWait(50);
    QCOMPARE(server->requests.size(), 1);
}

void TestUpnpDeviceInterface::notXmlStillUpdates()
{
    // Breaks off inside an element. The fetch itself succeeds, so the update is still signalled,
    // but the "1" read before the error must not end up in the description.
    server->responses.insert(QStringLiteral("/d.xml"), DescriptionServer::ok("<root><serialNumber>1"));
    UpnpDeviceInterface device(record(server->url(QStringLiteral("/d.xml"))), nam);
    QSignalSpy updated(&device, &UpnpDeviceInterface::descriptionUpdated);
    device.fetchDeviceDescription();
    QVERIFY(updated.wait(5000));
    QCOMPARE(device.description().serialNumber, QString());
    QCOMPARE(device.description().deviceType, QString());
    // Such a device is not asked again at once either.
    device.fetchDeviceDescription();
    QVERIFY(!device.fetchInProgress());
}

void TestUpnpDeviceInterface::noClientNoFetch()
{
    // Without a network manager a fetch request simply does nothing, and the object is not left in
    // the fetching state.
    UpnpDeviceInterface device(record(server->url(QStringLiteral("/d.xml"))), nullptr);
    device.fetchDeviceDescription();
    QVERIFY(!device.fetchInProgress());
}

void TestUpnpDeviceInterface::destroyedWhileFetching()
{
    auto *device = new UpnpDeviceInterface(record(server->url(QStringLiteral("/silent.xml"))), nam);
    device->fetchDeviceDescription();
    QTRY_COMPARE_WITH_TIMEOUT(server->requests.size(), 1, 5000);
    // Deleting the device must end its running request as well. The manager lives on, so a reply
    // left behind would be found among its children.
    delete device;
    QTest::qWait(50);
    QCOMPARE(pendingReplies(nam), 0);
}

void TestUpnpDeviceInterface::timeLimitForTricklingAnswer()
{
    // Headers at once, then one byte of body every 100 ms: never silent long
    // enough for a transfer timeout, yet never done.
    QTcpServer slow;
    QVERIFY(slow.listen(QHostAddress::LocalHost, 0));
    QTimer drip;
    QList<QTcpSocket *> clients;
    // Declared after the list and the timer and so destroyed before them, which cuts both
    // connections while the things their lambdas refer to still exist.
    QObject context;
    connect(&slow, &QTcpServer::newConnection, &context, [&] {
        while (QTcpSocket *c = slow.nextPendingConnection()) {
            clients << c;
            // At one byte every 100 ms the promised 1000 bytes would take 100 seconds.
            c->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        }
    });
    connect(&drip, &QTimer::timeout, &context, [&] {
        for (QTcpSocket *c : std::as_const(clients))
            c->write("x");
    });
    drip.start(100);
    UpnpDeviceInterface device(record(QStringLiteral("http://127.0.0.1:%1/d.xml").arg(slow.serverPort())), nam);
    // The limit covers the fetch as a whole. About three bytes arrive within 300 ms, and they must
    // not start the time afresh.
    device.setFetchLimits(UpnpDeviceInterface::maxDescriptionBytes, 300);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no complete description within 300 ms")));
    device.fetchDeviceDescription();
    QTRY_VERIFY_WITH_TIMEOUT(!device.fetchInProgress(), 2000);
    QCOMPARE(device.description().serialNumber, QString());
}

void TestUpnpDeviceInterface::updateServiceInformation()
{
    const SsdpServiceDiscovery first = record(QStringLiteral("http://127.0.0.1:1/a.xml"));
    UpnpDeviceInterface device(first, nam);
    QSignalSpy changed(&device, &UpnpDeviceInterface::serviceInformationChanged);
    QSignalSpy seen(&device, &UpnpDeviceInterface::deviceSeen);

    // The same record again has the same time of receipt, so it does not count as a new sighting.
    device.updateServiceInformation(first);
    QCOMPARE(seen.count(), 0);

    SsdpServiceDiscovery later = first;
    // A fixed step forward instead of a new look at the clock, which might return the same
    // millisecond.
    later.receivedAt = first.receivedAt.addMSecs(5);
    device.updateServiceInformation(later);
    QCOMPARE(seen.count(), 1);
    // A sighting that differs only in its time is reported as seen but not as changed.
    QCOMPARE(changed.count(), 0);

    SsdpServiceDiscovery moved = later;
    // A new location for the same USN is accepted and counts as both a sighting and a change.
    moved.location = QStringLiteral("http://127.0.0.1:2/b.xml");
    device.updateServiceInformation(moved);
    QCOMPARE(seen.count(), 2);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(device.serviceInformation().location, moved.location);

    SsdpServiceDiscovery other = moved;
    // The USN is the identity of the device object. A record with another one is refused as a
    // whole: no sighting is reported and the old USN stays.
    other.usn = QStringLiteral("uuid:2");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Refusing change")));
    device.updateServiceInformation(other);
    QCOMPARE(seen.count(), 2);
    QCOMPARE(device.serviceInformation().usn, first.usn);
}

QTEST_GUILESS_MAIN(TestUpnpDeviceInterface)
#include "tst_upnpdeviceinterface.moc"
