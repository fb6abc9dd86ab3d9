#include "lumosoftmanager.h"
#include "platform/localsocketaddress.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

namespace {

const QString kName = QStringLiteral("zvxconnector");

// Connects and writes while the event loop runs, so that the server in
// this thread reads along; false when no server took the connection or the
// bytes were not taken within 5 s.
bool sendTo(const QByteArray &bytes)
{
    QLocalSocket socket;
    socket.connectToServer(Platform::localServerAddress(kName));
    if (!socket.waitForConnected(1000))
        return false;
    socket.write(bytes);
    QElapsedTimer clock;
    clock.start();
    while (socket.bytesToWrite() > 0 && clock.elapsed() < 5000)
        QTest::qWait(5);
    const bool written = socket.bytesToWrite() == 0;
    socket.disconnectFromServer();
    return written;
}

} // namespace

class TestLumoSoftManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void listensOnlyAfterStart();
    void survivesAnyInput_data();
    void survivesAnyInput();
    void severalClientsAtOnce();
    void liveServerOfTheNameIsNotTakenOver();
};

void TestLumoSoftManager::listensOnlyAfterStart()
{
    QObject owner;
    auto *manager = new LumoSoftManager(&owner);
    QVERIFY(!sendTo("x"));
    manager->start();
    QVERIFY(sendTo("M;2;{};\n"));
    // Starting again keeps the one server.
    manager->start();
    QVERIFY(sendTo("M;2;{};\n"));
}

void TestLumoSoftManager::survivesAnyInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QByteArray noise(1024 * 1024, '\0');
    QRandomGenerator generator(42);
    for (char &c : noise)
        c = char(generator.bounded(256));

    QTest::newRow("frame") << QByteArray("M;2;{};\n");
    QTest::newRow("two frames") << QByteArray("M;2;{};\nM;7;{\"a\":1};\n");
    QTest::newRow("size mismatch") << QByteArray("M;5;{};\n");
    QTest::newRow("huge announced size") << QByteArray("M;99999999999999999999999;{};\n");
    QTest::newRow("no JSON") << QByteArray("M;5;hello;\n");
    QTest::newRow("carriage return") << QByteArray("M;2;{};\r\n");
    QTest::newRow("unfinished") << QByteArray("M;40;{\"serial\":");
    QTest::newRow("NUL bytes") << QByteArray("M;2;{\0};\n", 10);
    QTest::newRow("text before frame") << QByteArray("garbage M;2;{};\n");
    QTest::newRow("1 MiB noise") << noise;
    QTest::newRow("empty") << QByteArray();
}

void TestLumoSoftManager::survivesAnyInput()
{
    QFETCH(QByteArray, bytes);
    LumoSoftManager manager(nullptr);
    QSignalSpy discovered(&manager, &LumoSoftManager::newDeviceDiscovered);
    manager.start();

    QVERIFY(sendTo(bytes));
    QTest::qWait(50);
    // Still there for the next client, nothing made of the input.
    QVERIFY(sendTo("M;2;{};\n"));
    QCOMPARE(discovered.size(), 0);
}

void TestLumoSoftManager::severalClientsAtOnce()
{
    LumoSoftManager manager(nullptr);
    manager.start();
    QList<QLocalSocket *> clients;
    for (int i = 0; i < 5; ++i) {
        auto *client = new QLocalSocket(this);
        client->connectToServer(Platform::localServerAddress(kName));
        QVERIFY(client->waitForConnected(1000));
        client->write(QByteArray("M;2;{};\n").repeated(i + 1));
        clients << client;
    }
    for (QLocalSocket *client : std::as_const(clients)) {
        QTRY_COMPARE_WITH_TIMEOUT(client->bytesToWrite(), 0, 2000);
        // The connector takes what arrives and never answers.
        QCOMPARE(client->bytesAvailable(), 0);
        client->disconnectFromServer();
        delete client;
    }
    QVERIFY(sendTo("M;2;{};\n"));
}

void TestLumoSoftManager::liveServerOfTheNameIsNotTakenOver()
{
    auto *other = new QLocalServer(this);
    QVERIFY(other->listen(Platform::localServerAddress(kName)));
    QSignalSpy otherClients(other, &QLocalServer::newConnection);

    LumoSoftManager manager(nullptr);
    manager.start();
    // The manager's probe of the name reached the other server.
    QTRY_COMPARE_WITH_TIMEOUT(otherClients.size(), 1, 2000);
    QVERIFY(sendTo("to the other"));
    QTRY_COMPARE_WITH_TIMEOUT(otherClients.size(), 2, 2000);

    // Once the name is free the manager listens on its retry.
    delete other;
    QTRY_VERIFY_WITH_TIMEOUT(sendTo("M;2;{};\n"), 8000);
}

QTEST_GUILESS_MAIN(TestLumoSoftManager)
#include "tst_lumosoftmanager.moc"
