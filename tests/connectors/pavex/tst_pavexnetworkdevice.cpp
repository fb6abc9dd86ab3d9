#include "pavexnetworkdevice.h"
#include "pavexnetworkdevice_p.h"
#include "servicedispatcher.h"

#include <QTest>
#include <QTimer>
#include <QUdpSocket>

class TestPavexNetworkDevice : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answersAreReadInPasses();
};

// Any host of the LAN may send answers without pause: they are read a few
// at a time, the event loop serving its timers in between, and the ones a
// pass leaves are read without another datagram coming.
void TestPavexNetworkDevice::answersAreReadInPasses()
{
    constexpr int kDatagrams = 64;
    QNetworkAddressEntry entry;
    entry.setIp(QHostAddress(QHostAddress::LocalHost));
    entry.setPrefixLength(8);
    PavexNetworkDevice device(entry);
    QVERIFY(device.bind(0, 0));
    auto *d = device.findChild<PavexNetworkDevicePrivate *>();
    QVERIFY(d);
    const quint16 responsePort = d->responseSocket->localPort();
    QVERIFY(responsePort != 0);

    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(0);
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    QByteArrayList received;
    QList<int> ticksAt;
    QObject context;
    connect(&device, &PavexNetworkDevice::response, &context, [&](const PavexNetworkDevice::PavexInfo &info) {
        received << info.datagram;
        ticksAt << ticks;
    });

    // All of them wait before the device's first turn.
    QUdpSocket host;
    QByteArrayList sent;
    for (int i = 0; i < kDatagrams; ++i) {
        sent << "g 02:00:00:00:00:01\naddr1=127.0.0.1\nDEV_SN=" + QByteArray::number(i);
        QCOMPARE(host.writeDatagram(sent.last(), QHostAddress(QHostAddress::LocalHost), responsePort),
                 qint64(sent.last().size()));
    }
    ticker.start();
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), kDatagrams, 5000);
    QCOMPARE(received, sent);
    QVERIFY2(ticksAt.last() > ticksAt.first(), qPrintable(QStringLiteral("%1 to %2").arg(ticksAt.first()).arg(ticksAt.last())));
    // No more than a pass's worth between two turns of the event loop.
    QVERIFY(ticksAt.count(ticksAt.first()) < kDatagrams / 2);
}

ZVX_TEST_MAIN_WITH_SERVICE_DISPATCHER(TestPavexNetworkDevice)
#include "tst_pavexnetworkdevice.moc"
