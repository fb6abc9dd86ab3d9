#include "discoveryadmission.h"

#include <QRegularExpression>
#include <QTest>

#include <sys/resource.h>

class TestDiscoveryAdmission : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void limits_data();
    void limits();
    void rateRecoversAfterAMinute();
    void refusalsAreLoggedOncePerSource();
    void realDescriptorShortageRefuses();
    void capEndsWhenDevicesGo();

private:
    QDateTime m_now;
    long m_free = 100000;
};

void TestDiscoveryAdmission::init()
{
    m_now = QDateTime(QDate(2025, 4, 15), QTime(8, 0), Qt::UTC);
    m_free = 100000;
}

void TestDiscoveryAdmission::limits_data()
{
    QTest::addColumn<int>("maxDevices");
    QTest::addColumn<int>("perMinute");
    QTest::addColumn<int>("known");
    QTest::addColumn<long>("freeDescriptors");
    QTest::addColumn<int>("admitted");
    QTest::newRow("total cap") << 10 << 1000 << 0 << 100000L << 10;
    QTest::newRow("known devices count") << 10 << 1000 << 7 << 100000L << 3;
    QTest::newRow("rate") << 1000 << 5 << 0 << 100000L << 5;
    QTest::newRow("descriptor reserve") << 1000 << 1000 << 0 << DiscoveryAdmission::DescriptorReserve - 1 << 0;
    QTest::newRow("nothing at a cap of 0") << 0 << 1000 << 0 << 100000L << 0;
}

// 140 forged announcements within a second, each from its own source.
void TestDiscoveryAdmission::limits()
{
    QFETCH(int, maxDevices);
    QFETCH(int, perMinute);
    QFETCH(int, known);
    QFETCH(long, freeDescriptors);
    QFETCH(int, admitted);
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(maxDevices, perMinute, [this] { return m_now; }, [freeDescriptors] { return freeDescriptors; });
    admission.setKnownDevices(known);
    int count = 0;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No new device from 192.0.2.*"));
    for (int i = 0; i < 140; ++i)
        count += admission.admit(QStringLiteral("192.0.2.%1").arg(i), QStringLiteral("SN%1").arg(i)) ? 1 : 0;
    QCOMPARE(count, admitted);
}

void TestDiscoveryAdmission::rateRecoversAfterAMinute()
{
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(100, 3, [this] { return m_now; }, [this] { return m_free; });
    for (int i = 0; i < 3; ++i)
        QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN%1").arg(i)));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("within the last minute"));
    QVERIFY(!admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN3")));
    m_now = m_now.addSecs(59);
    QVERIFY(!admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN3")));
    m_now = m_now.addSecs(1);
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN3")));
}

void TestDiscoveryAdmission::refusalsAreLoggedOncePerSource()
{
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(0, 10, [this] { return m_now; }, [this] { return m_free; });
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
        messages << text;
    });
    for (int i = 0; i < 50; ++i) {
        admission.admit(QStringLiteral("192.0.2.7"), QStringLiteral("SN%1").arg(i));
        admission.admit(QStringLiteral("192.0.2.8"), QStringLiteral("SN%1").arg(i));
    }
    qInstallMessageHandler(previous);
    QCOMPARE(messages.size(), 2);
    QVERIFY(messages.at(0).contains(QLatin1String("192.0.2.7")));
    QVERIFY(messages.at(1).contains(QLatin1String("192.0.2.8")));
}

// With a lowered limit in this process, the real descriptor count refuses.
void TestDiscoveryAdmission::realDescriptorShortageRefuses()
{
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(100, 100, [this] { return m_now; });
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN1")));
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("file descriptors are left"));
    const bool admitted = admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN2"));
    setrlimit(RLIMIT_NOFILE, &saved);
    QVERIFY(!admitted);
}

// Admitted creations count until they end; then the registry's count
// holds them, and a device deleted there makes room again.
void TestDiscoveryAdmission::capEndsWhenDevicesGo()
{
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(3, 100, [this] { return m_now; }, [this] { return m_free; });
    admission.setKnownDevices(1);
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN1")));
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN2")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No new device from 192.0.2.1: 3 devices exist"));
    QVERIFY(!admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN3")));

    // Both registered: counted once, by the registry.
    admission.setKnownDevices(3);
    admission.release(QStringLiteral("SN1"));
    admission.release(QStringLiteral("SN2"));
    QVERIFY(!admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN3")));
    // One deleted.
    admission.setKnownDevices(2);
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN3")));
    // A creation that never reports its end stops counting after a while.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No new device from 192.0.2.1: 3 devices exist"));
    QVERIFY(!admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN4")));
    m_now = m_now.addSecs(DiscoveryAdmission::PendingLimitSecs);
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN4")));
}

QTEST_GUILESS_MAIN(TestDiscoveryAdmission)
#include "tst_discoveryadmission.moc"
