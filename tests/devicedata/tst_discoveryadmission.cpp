/*
 * Tests the shared object that decides whether an announced serial may become a new device. Each
 * test starts with reset(), which sets the device cap and the rate per minute, drops earlier
 * admissions and usually replaces the clock and the descriptor count with test values. An admitted
 * serial takes up room until release() or a time limit ends it, while setKnownDevices() gives the
 * number of devices that already exist; the two together are held against the cap. The tests watch
 * the outcome through return values, logged warnings and room listeners.
 */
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
    void roomNotices_data();
    void roomNotices();
    void aSerialBeingMadeIsRefusedToEveryPath();

private:
    // The clock lambdas read this at each call, so moving it forward is all that makes time pass.
    QDateTime m_now;
    long m_free = 100000;
};

void TestDiscoveryAdmission::init()
{
    // Runs before each test function and each data row, so time moved by one test does not reach
    // the next.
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
    // Seven known devices under a cap of 10 leave room for 3.
    QTest::newRow("known devices count") << 10 << 1000 << 7 << 100000L << 3;
    // The clock stands still during the loop, so all attempts fall within one minute and only 5
    // pass.
    QTest::newRow("rate") << 1000 << 5 << 0 << 100000L << 5;
    // One descriptor below the reserve is enough to refuse everything. The value must be a long,
    // as Qt Test checks it against the column's type.
    QTest::newRow("descriptor reserve") << 1000 << 1000 << 0 << DiscoveryAdmission::DescriptorReserve - 1 << 0;
    // A cap of 0 means no devices, not an unlimited number.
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
    // The descriptor count is captured by value because the shared object can keep the lambda
    // after this row's locals are gone.
    admission.reset(maxDevices, perMinute, [this] { return m_now; }, [freeDescriptors] { return freeDescriptors; });
    admission.setKnownDevices(known);
    int count = 0;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No new device from 192.0.2.*"));
    // Each serial is new, so no refusal here comes from a serial that is already being made.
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
    // decide() gives the reason for a refusal, where admit() only tells yes or no.
    QCOMPARE(admission.decide(QStringLiteral("192.0.2.1"), QStringLiteral("SN3")),
             DiscoveryAdmission::Verdict::RateLimited);
    // All three admissions happened at 08:00:00, so the first room comes at 08:01:00: 60000 ms
    // away now, 1000 ms after 59 seconds, and 0 at exactly one minute.
    QCOMPARE(admission.msUntilRateRoom(), qint64(60 * 1000));
    m_now = m_now.addSecs(59);
    QCOMPARE(admission.msUntilRateRoom(), qint64(1000));
    QVERIFY(!admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN3")));
    m_now = m_now.addSecs(1);
    QCOMPARE(admission.msUntilRateRoom(), qint64(0));
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN3")));
    // No rate at all never has room.
    admission.reset(100, 0, [this] { return m_now; }, [this] { return m_free; });
    // -1 sets "never" apart from 0, which means there is room now.
    QCOMPARE(admission.msUntilRateRoom(), qint64(-1));
}

void TestDiscoveryAdmission::refusalsAreLoggedOncePerSource()
{
    auto &admission = DiscoveryAdmission::instance();
    // With a cap of 0 all 100 requests below are refused, yet only one message per source may
    // appear.
    admission.reset(0, 10, [this] { return m_now; }, [this] { return m_free; });
    // Static because a lambda used as a message handler is a plain function pointer and cannot
    // capture a local.
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
        messages << text;
    });
    for (int i = 0; i < 50; ++i) {
        admission.admit(QStringLiteral("192.0.2.7"), QStringLiteral("SN%1").arg(i));
        admission.admit(QStringLiteral("192.0.2.8"), QStringLiteral("SN%1").arg(i));
    }
    // Put back before the checks: a failing QCOMPARE returns at once and would leave the handler
    // installed.
    qInstallMessageHandler(previous);
    QCOMPARE(messages.size(), 2);
    QVERIFY(messages.at(0).contains(QLatin1String("192.0.2.7")));
    QVERIFY(messages.at(1).contains(QLatin1String("192.0.2.8")));
}

// With a lowered limit in this process, the real descriptor count refuses.
void TestDiscoveryAdmission::realDescriptorShortageRefuses()
{
    auto &admission = DiscoveryAdmission::instance();
    // Without a fourth argument the object counts the real descriptors of this process.
    admission.reset(100, 100, [this] { return m_now; });
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN1")));
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the saved value can be
    // set again without extra rights.
    low.rlim_cur = 64;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("file descriptors are left"));
    // The result is kept and checked only after the limit is restored, since a failing QVERIFY
    // would leave the process at 64 descriptors.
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
    // One known device and two admitted creations make 3, which fills the cap, so SN3 is refused.
    admission.setKnownDevices(1);
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN1")));
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN2")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No new device from 192.0.2.1: 3 devices exist"));
    QVERIFY(!admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN3")));

    // Both registered: counted once, by the registry.
    admission.setKnownDevices(3);
    // Ending both creations leaves 3 known and none pending, so the cap is still full.
    admission.release(QStringLiteral("SN1"));
    admission.release(QStringLiteral("SN2"));
    QVERIFY(!admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN3")));
    // One deleted.
    admission.setKnownDevices(2);
    // Two known devices leave one place, which SN3 takes; SN4 then finds the cap full again.
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN3")));
    // A creation that never reports its end stops counting after a while.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No new device from 192.0.2.1: 3 devices exist"));
    QVERIFY(!admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN4")));
    // SN3 was never released. Once its time limit is reached it stops counting, and SN4 gets the
    // place.
    m_now = m_now.addSecs(DiscoveryAdmission::PendingLimitSecs);
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN4")));
}

void TestDiscoveryAdmission::roomNotices_data()
{
    // Each change is a command with an optional argument, applied to a start of 2 known devices,
    // SN8 held and SN1 admitted. Hence "known 1" frees room and "known 3" does not, and a bare
    // "held" clears the held set.
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("notices");
    QTest::newRow("admitted creation ended") << QStringLiteral("release SN1") << 1;
    QTest::newRow("release of a serial not admitted") << QStringLiteral("release SN9") << 0;
    QTest::newRow("registry shrank") << QStringLiteral("known 1") << 1;
    QTest::newRow("registry grew") << QStringLiteral("known 3") << 0;
    QTest::newRow("held serials changed") << QStringLiteral("held") << 1;
    QTest::newRow("held serials the same") << QStringLiteral("held SN8") << 0;
}

// Who waits for room is told when room may have come up, and only then.
void TestDiscoveryAdmission::roomNotices()
{
    QFETCH(QString, change);
    QFETCH(int, notices);
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(100, 100, [this] { return m_now; }, [this] { return m_free; });
    admission.setKnownDevices(2);
    admission.setHeldSerials({QStringLiteral("SN8")});
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN1")));
    int told = 0;
    // Added after the set-up, so that only the change under test is counted.
    const int listener = admission.addRoomListener([&told] { ++told; });
    const QString argument = change.section(QLatin1Char(' '), 1);
    if (change.startsWith(QLatin1String("release")))
        admission.release(argument);
    else if (change.startsWith(QLatin1String("known")))
        admission.setKnownDevices(argument.toInt());
    else
        admission.setHeldSerials(argument.isEmpty() ? QSet<QString>() : QSet<QString>{argument});
    // The callback refers to the local counter, so it is removed before any check can return early
    // and leave it behind in the shared object.
    admission.removeRoomListener(listener);
    QCOMPARE(told, notices);
    // Removed: told no more.
    admission.setKnownDevices(0);
    // Zero is below the known count in each row (1, 2 or 3), so a listener still registered would
    // have been told.
    QCOMPARE(told, notices);
}

// While a device of a serial is being made, no path (another source, the
// same one again) is admitted to make another; once it ended, one is.
void TestDiscoveryAdmission::aSerialBeingMadeIsRefusedToEveryPath()
{
    auto &admission = DiscoveryAdmission::instance();
    admission.reset(100, 100, [this] { return m_now; }, [this] { return m_free; });
    QVERIFY(admission.admit(QStringLiteral("192.0.2.1"), QStringLiteral("SN1")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No new device from 192.0.2.2: a device of serial SN1 is being "
                                                          "made"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No new device from 192.0.2.1: a device of serial SN1 is being "
                                                          "made"));
    // The source that was admitted for SN1 is refused as well: the serial decides, not who asks.
    for (const QString &source : {QStringLiteral("192.0.2.2"), QStringLiteral("192.0.2.1")})
        QCOMPARE(admission.decide(source, QStringLiteral("SN1")), DiscoveryAdmission::Verdict::HeldSerial);
    // Another serial is not held up by it.
    QVERIFY(admission.admit(QStringLiteral("192.0.2.2"), QStringLiteral("SN2")));
    // Releasing needs only the serial, and afterwards a different source may make the device.
    admission.release(QStringLiteral("SN1"));
    QCOMPARE(admission.decide(QStringLiteral("192.0.2.2"), QStringLiteral("SN1")), DiscoveryAdmission::Verdict::Admitted);
}

QTEST_GUILESS_MAIN(TestDiscoveryAdmission)
#include "tst_discoveryadmission.moc"
