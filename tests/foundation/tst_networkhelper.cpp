/*
 * Checks the NetworkHelper functions for hardware addresses, packing two integers into one,
 * listing usable IPv4 addresses and blocking socket transfer. The address listing is tested twice:
 * against fixed interfaces in a private network namespace, and by general rules on whatever the
 * machine offers. The socket tests connect a client to a local server within one thread. No event
 * loop runs there, so progress comes from the waitFor calls and from the helper functions
 * themselves.
 */
#include "networkhelper.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

class TestNetworkHelper : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void isValidHardwareAddress_data();
    void isValidHardwareAddress();
    void makeInt32_data();
    void makeInt32();

    void addressEntriesInNamespace();
    void addressEntriesFollowTheRules();

    void readAllGetsData();
    void readAllSilentPeer();
    void readAllClosedPeer();
    void invalidSockets();
};

void TestNetworkHelper::isValidHardwareAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    QTest::newRow("colons") << "00:1A:2B:3C:4D:5E" << true;
    QTest::newRow("dashes") << "00-1A-2B-3C-4D-5E" << true;
    QTest::newRow("bare") << "001A2B3C4D5E" << true;
    QTest::newRow("lower case") << "00:1a:2b:3c:4d:5e" << true;
    // A separator after the sixth group is tolerated, but a seventh group, as in a later row, is
    // not.
    QTest::newRow("trailing colon") << "00:1A:2B:3C:4D:5E:" << true;
    QTest::newRow("five groups") << "00:1A:2B:3C:4D" << false;
    // Six groups are not enough on their own: each needs two hex digits, so leading zeros may not
    // be left out.
    QTest::newRow("one char per group") << "0:1:2:3:4:5" << false;
    QTest::newRow("not hex") << "00:1G:2B:3C:4D:5E" << false;
    QTest::newRow("seven groups") << "00:1A:2B:3C:4D:5E:6F" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("spaces") << " 00:1A:2B:3C:4D:5E" << false;
}

void TestNetworkHelper::isValidHardwareAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(NetworkHelper::isValidHardwareAddress(text), valid);
}

void TestNetworkHelper::makeInt32_data()
{
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    QTest::addColumn<int>("expected");

    // The first argument fills the lower 16 bits and the second the upper 16, so 1 and 2 give 2 *
    // 65536 + 1 = 131073.
    QTest::newRow("1,2") << 1 << 2 << ((2 << 16) | 1);
    // Only the lower 16 bits of -1 are kept, 0xFFFF. Without that mask its sign bits would
    // overwrite the upper half.
    QTest::newRow("low -1") << -1 << 0 << 65535;
    QTest::newRow("high bits of low dropped") << 0x12345 << 0 << 0x2345;
    // Bit 16 of 0x1FFFF is shifted out of the 32-bit result, leaving 0xFFFF0000, which is -65536
    // as an int.
    QTest::newRow("high overflows") << 0 << 0x1FFFF << int(0xFFFF0000u);
    QTest::newRow("zero") << 0 << 0 << 0;
}

void TestNetworkHelper::makeInt32()
{
    QFETCH(int, low);
    QFETCH(int, high);
    QFETCH(int, expected);
    QCOMPARE(NetworkHelper::makeInt32(low, high), expected);
}

void TestNetworkHelper::addressEntriesInNamespace()
{
    // The namespace has loopback and the veth pair zvx0 (IPv4 and IPv6) and
    // zvx1 (IPv4): only the two IPv4 entries are usable.
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("needs the test's own network namespace");

    const auto entries = NetworkHelper::addressEntries({});
    QStringList ips;
    for (const auto &pair : entries) {
        ips.append(pair.first.ip().toString());
        QVERIFY(NetworkHelper::isValidHardwareAddress(pair.second));
    }
    // Sorted because the order in which interfaces are listed is not part of what is checked.
    ips.sort();
    QCOMPARE(ips, (QStringList{"192.0.2.1", "192.0.2.2"}));

    const QString mac0 = QNetworkInterface::interfaceFromName(QStringLiteral("zvx0")).hardwareAddress();
    // The map goes from interface name to whether it is enabled. False removes zvx0 and leaves one
    // entry, while true, or a name not in the map, keeps the interface.
    QCOMPARE(NetworkHelper::addressEntries({{QStringLiteral("zvx0"), false}}).size(), 1);
    QCOMPARE(NetworkHelper::addressEntries({{QStringLiteral("zvx0"), true}}).size(), 2);
    QCOMPARE(NetworkHelper::addressEntries({{QStringLiteral("zvx0"), false}, {QStringLiteral("zvx1"), false}}).size(),
             0);

    const auto enabled = NetworkHelper::enabledAddressEntries({{mac0, false}}, {});
    QCOMPARE(enabled.size(), 1);
    QCOMPARE(enabled.first().first.ip().toString(), QStringLiteral("192.0.2.2"));
    // The comparison is case-sensitive: the lower-case form matches no interface, so both entries
    // stay.
    QCOMPARE(NetworkHelper::enabledAddressEntries({{mac0.toLower(), false}}, {}).size(), 2);
    QCOMPARE(NetworkHelper::enabledAddressEntries({{mac0, true}}, {}).size(), 2);
}

void TestNetworkHelper::addressEntriesFollowTheRules()
{
    // Whatever this machine has: every entry is IPv4 of an up, running,
    // broadcast-capable interface with a hardware address.
    const auto entries = NetworkHelper::addressEntries({});
    // On a machine without a suitable interface the list is empty and the test passes without
    // checking anything.
    for (const auto &pair : entries) {
        QCOMPARE(pair.first.ip().protocol(), QAbstractSocket::IPv4Protocol);
        bool found = false;
        for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
            // An entry carries no interface name, so its origin is found by hardware address and
            // address entry together. The flags are checked on each interface that fits both.
            if (iface.hardwareAddress() != pair.second || !iface.addressEntries().contains(pair.first))
                continue;
            found = true;
            QVERIFY(iface.flags().testFlag(QNetworkInterface::IsUp));
            QVERIFY(iface.flags().testFlag(QNetworkInterface::IsRunning));
            QVERIFY(iface.flags().testFlag(QNetworkInterface::CanBroadcast));
            QVERIFY(!iface.flags().testFlag(QNetworkInterface::IsLoopBack));
        }
        // Fails when an entry belongs to no interface of the system, for instance if it were
        // paired with another interface's hardware address.
        QVERIFY(found);
    }
}

void TestNetworkHelper::readAllGetsData()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(server.serverAddress(), server.serverPort());
    QVERIFY(client.waitForConnected(2000));
    QVERIFY(server.waitForNewConnection(2000));
    // The server owns this socket and deletes it along with itself, so it must not be deleted
    // here.
    QTcpSocket *peer = server.nextPendingConnection();

    bool error = false;
    NetworkHelper::write(peer, "ping", &error);
    QVERIFY(!error);
    // Starts as true so that the check below proves readAll() clears the flag on success, rather
    // than leaving it alone.
    bool readError = true;
    QCOMPARE(NetworkHelper::readAll(&client, &readError, 0), QByteArray("ping"));
    QVERIFY(!readError);

    NetworkHelper::write(peer, "stale", &error);
    // Brings the bytes into the client's buffer first. Otherwise there might be nothing to discard
    // yet and the final check would prove nothing.
    QVERIFY(client.waitForReadyRead(2000));
    NetworkHelper::discardPendingData(&client);
    QCOMPARE(client.bytesAvailable(), 0);
}

void TestNetworkHelper::readAllSilentPeer()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(server.serverAddress(), server.serverPort());
    QVERIFY(client.waitForConnected(2000));

    // Debug output has to be switched on first: the expected messages would otherwise never be
    // emitted, and ignoreMessage() fails the test when its message is missing.
    QLoggingCategory::setFilterRules(QStringLiteral("zvxcon.networkhelper.debug=true"));
    QTest::ignoreMessage(QtDebugMsg, "Retry Reading data count:  1");
    QTest::ignoreMessage(QtDebugMsg, "Retry Reading data count:  0");
    bool error = false;
    QElapsedTimer timer;
    timer.start();
    // One retry means two waits, counted down as 1 and 0 in the messages. The server never accepts
    // the connection, but the system completes it anyway, so the client sees an open, silent peer.
    QCOMPARE(NetworkHelper::readAll(&client, &error, 1), QByteArray());
    QVERIFY(error);
    // Two waits of the fixed length, not fewer.
    QVERIFY(timer.elapsed() >= 2 * NetworkHelper::SocketWaitMs - 100);
    QLoggingCategory::setFilterRules(QString());
}

void TestNetworkHelper::readAllClosedPeer()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(server.serverAddress(), server.serverPort());
    QVERIFY(client.waitForConnected(2000));
    QVERIFY(server.waitForNewConnection(2000));
    QTcpSocket *peer = server.nextPendingConnection();
    peer->close();

    bool error = false;
    QElapsedTimer timer;
    timer.start();
    // Five retries would allow six waits on a silent peer. The limit of three waits below leaves
    // room for a slow machine and still tells an early end from the full wait.
    QCOMPARE(NetworkHelper::readAll(&client, &error, 5), QByteArray());
    QVERIFY(error);
    // The closed connection ends the waiting at once rather than after
    // six waits.
    QVERIFY(timer.elapsed() < 3 * NetworkHelper::SocketWaitMs);
}

void TestNetworkHelper::invalidSockets()
{
    bool error = false;
    QCOMPARE(NetworkHelper::readAll(nullptr, &error, 3), QByteArray());
    QVERIFY(error);
    QTcpSocket unopened;
    // Reset before each call, so that a flag left over from the call before cannot hide one that
    // fails to report its error.
    error = false;
    QCOMPARE(NetworkHelper::readAll(&unopened, &error), QByteArray());
    QVERIFY(error);
    error = false;
    NetworkHelper::write(nullptr, "x", &error);
    QVERIFY(error);
    error = false;
    NetworkHelper::write(&unopened, "x", &error);
    QVERIFY(error);
    NetworkHelper::discardPendingData(nullptr);
    NetworkHelper::readAll(nullptr); // no flag given: must not crash
}

QTEST_GUILESS_MAIN(TestNetworkHelper)
#include "tst_networkhelper.moc"
