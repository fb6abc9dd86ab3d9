/*
 * Checks when the connection schedulers ask for devices and when the time-multiplexed one lets the
 * peer run. Calculations are tested on their own from tables: the random detection interval, the
 * next slot time after a given moment, and the slots read from an environment variable. The
 * remaining tests replace the scheduler's clock and call its slot and failure handlers directly,
 * then read the timers' state and intervals, so they need not wait for real slots to come round.
 */
#include "pavexconnectionscheduler_p.h"
#include "pavexpeer.h"
#include "testsupport.h"

#include <QSignalSpy>
#include <QTest>

#include <limits>

namespace {
using TMPrivate = PavexTimeMultiplexedConnectionSchedulerPrivate;

// Always in the hour from 12:00 and in UTC, so no change to or from summer time can shift an
// expected value. Minute and second must stay below 60, or the time is invalid.
QDateTime at(int minute, int second, int ms = 0)
{
    return QDateTime(QDate(2026, 1, 1), QTime(12, minute, second, ms), Qt::UTC);
}

// The cast is unchecked: it holds only for a time-multiplexed scheduler, not for the plain one
// used in intervalChoice.
TMPrivate *privateOf(PavexConnectionScheduler *scheduler)
{
    return static_cast<TMPrivate *>(scheduler->privatePart());
}
} // namespace

class TestPavexScheduler : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void intervalChoice_data();
    void intervalChoice();
    void nextTimeFromList_data();
    void nextTimeFromList();
    void slotEnvironment_data();
    void slotEnvironment();
    void slotTimersFollowTheClock();
    void stopCancelsTheSlotTimers();
    void failedStartBacksOff();
};

void TestPavexScheduler::initTestCase()
{
    // Schedulers start the peer, which binds to every usable interface.
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("The peer binds only inside a network namespace of the test's own");
}

// Runs after each data row too, so the slots of one row do not reach a scheduler constructed
// later.
void TestPavexScheduler::cleanup()
{
    qunsetenv("ZVX_ENABLE_PAVEX_MULTIPLEXINGINTERVALS");
}

void TestPavexScheduler::intervalChoice_data()
{
    QTest::addColumn<int>("min");
    QTest::addColumn<int>("max");
    QTest::addColumn<int>("lowest");
    QTest::addColumn<int>("highest");
    QTest::addColumn<QString>("warning");
    // The upper bound is exclusive: 20 to 30 gives 20 to 29. Equal bounds, as in the next row,
    // give just that value.
    QTest::newRow("range") << 20 << 30 << 20 << 29 << QString();
    QTest::newRow("fixed") << 25 << 25 << 25 << 25 << QString();
    // Reversed bounds are swapped with a warning and then behave like the first row.
    QTest::newRow("reversed") << 30 << 20 << 20 << 29 << "wrong order";
    // The interval is raised to one second; a timer with interval 0 would fire on every turn of
    // the event loop.
    QTest::newRow("zero") << 0 << 0 << 1 << 1 << "too short";
    QTest::newRow("negative") << -5 << -5 << 1 << 1 << "too short";
    // Longer than a timer can count in milliseconds.
    QTest::newRow("too long") << 3000000 << 3000000 << 2147483 << 2147483 << "too long";
    // The limit of 2147483 seconds is 2147483000 ms and still fits an int, whose maximum is
    // 2147483647; one second more would not. The width of this range does not fit an int either,
    // so the choice must not compute it as one.
    QTest::newRow("int range") << std::numeric_limits<int>::min() << std::numeric_limits<int>::max() << 1 << 2147483
                               << QString();
}

void TestPavexScheduler::intervalChoice()
{
    QFETCH(int, min);
    QFETCH(int, max);
    QFETCH(int, lowest);
    QFETCH(int, highest);
    QFETCH(QString, warning);
    PavexPeer peer;
    auto *scheduler = new PavexConnectionScheduler(&peer);
    // The interval is drawn at random, so one start proves little. Starting again without stop
    // also has to replace the running timer's interval.
    for (int i = 0; i < 20; ++i) {
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        scheduler->start(min, max);
        QVERIFY(scheduler->detectionInterval() >= lowest);
        QVERIFY(scheduler->detectionInterval() <= highest);
        // Intervals are given in seconds, while the timer counts milliseconds.
        QCOMPARE(scheduler->privatePart()->detectionTimer.interval(), scheduler->detectionInterval() * 1000);
        QVERIFY(scheduler->privatePart()->detectionTimer.isActive());
    }
    scheduler->stop();
}

void TestPavexScheduler::nextTimeFromList_data()
{
    QTest::addColumn<QList<int>>("list");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("expected");
    const QList<int> begins = TMPrivate::DefaultBegins;
    // The next begin after second 7 is 18, with the milliseconds set to zero.
    QTest::newRow("second 7") << begins << at(0, 7, 300) << at(0, 18);
    // No begin is left in this minute, so the first one of the next minute, second 6, is taken.
    QTest::newRow("second 55") << begins << at(0, 55) << at(1, 6);
    // The search compares whole seconds and wants a later one: at 54.999 the begin at 54 has
    // passed. Returning it would give a time that is already over.
    QTest::newRow("second 54 exactly") << begins << at(0, 54, 999) << at(1, 6);
    QTest::newRow("end after begin at 54") << TMPrivate::DefaultEnds << at(0, 54, 10) << at(0, 59);
    // With a single entry the search comes back to the same second one minute later.
    QTest::newRow("one slot") << QList<int>{30} << at(0, 30, 1) << at(1, 30);
    // The result is 13:00:06, beyond what at() can express, hence the addition of 8 seconds.
    QTest::newRow("last minute of the hour") << begins << at(59, 58) << at(59, 58).addSecs(8);
}

void TestPavexScheduler::nextTimeFromList()
{
    QFETCH(QList<int>, list);
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, expected);
    QCOMPARE(TMPrivate::getNextTimeFromList(list, now), expected);
}

void TestPavexScheduler::slotEnvironment_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QList<int>>("begins");
    QTest::addColumn<QList<int>>("ends");
    QTest::addColumn<bool>("warns");
    const QList<int> none;
    QTest::newRow("one slot") << QByteArray("30-35") << QList<int>{30} << QList<int>{35} << false;
    // Begins and ends are sorted, which the search for the next time can then rely on.
    QTest::newRow("order does not matter") << QByteArray("30-35,6-11") << QList<int>{6, 30} << QList<int>{11, 35}
                                           << false;
    // An end below the begin is valid: the slot runs from second 10 to second 5 of the next
    // minute.
    QTest::newRow("across the minute") << QByteArray("10-5") << QList<int>{10} << QList<int>{5} << false;
    // An empty value is treated as not set and gives no warning.
    QTest::newRow("empty") << QByteArray("") << none << none << false;
    // One malformed entry discards the whole list, the valid 6-11 included, so the scheduler never
    // runs with half of the intended slots.
    QTest::newRow("no hyphen") << QByteArray("6-11,18") << none << none << true;
    QTest::newRow("not a number") << QByteArray("6-x") << none << none << true;
    QTest::newRow("three pieces") << QByteArray("1-2-3") << none << none << true;
    QTest::newRow("trailing comma") << QByteArray("6-11,") << none << none << true;
    QTest::newRow("outside the minute") << QByteArray("6-75") << none << none << true;
}

void TestPavexScheduler::slotEnvironment()
{
    QFETCH(QByteArray, value);
    QFETCH(QList<int>, begins);
    QFETCH(QList<int>, ends);
    QFETCH(bool, warns);
    // Set before the scheduler is created, because its constructor reads the variable.
    qputenv("ZVX_ENABLE_PAVEX_MULTIPLEXINGINTERVALS", value);
    if (warns)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("uses invalid format"));
    PavexPeer peer;
    auto *d = privateOf(new PavexTimeMultiplexedConnectionScheduler(&peer));
    QCOMPARE(d->begins, begins);
    QCOMPARE(d->ends, ends);
    // The parsed lists stay empty when nothing usable was given; the defaults come in only through
    // effectiveBegins.
    QCOMPARE(d->effectiveBegins(), begins.isEmpty() ? TMPrivate::DefaultBegins : begins);
}

void TestPavexScheduler::slotTimersFollowTheClock()
{
    PavexPeer peer;
    auto *scheduler = new PavexTimeMultiplexedConnectionScheduler(&peer);
    TMPrivate *d = privateOf(scheduler);
    QDateTime now = at(0, 7);
    // Captures by reference, so assigning to now moves the scheduler's clock.
    d->clock = [&now] { return now; };

    scheduler->start(20, 20);
    QCOMPARE(d->nextBegin, at(0, 18));
    // From 12:00:07 to 12:00:18 are 11 seconds. No slot has begun yet, so the end timer rests.
    QCOMPARE(d->beginTimer.interval(), 11000);
    QVERIFY(d->beginTimer.isActive());
    QVERIFY(!d->endTimer.isActive());

    // A quarter second into the slot that begins at 54: 59 - 54.25 leaves 4750 ms. The timer has
    // to count from the actual time and not from the planned begin, or the slot would end late.
    now = at(0, 54, 250);
    QSignalSpy connected(&peer, &PavexPeer::connected);
    d->beginTimeSlot();
    QCOMPARE(d->nextEnd, at(0, 59));
    QCOMPARE(d->endTimer.interval(), 4750);
    // The following begin is already planned while the slot runs, so the chain of slots does not
    // depend on the end being handled.
    QCOMPARE(d->nextBegin, at(1, 6));
    QVERIFY(connected.wait(5000)); // the peer runs inside the slot
    scheduler->stop();
}

void TestPavexScheduler::stopCancelsTheSlotTimers()
{
    PavexPeer peer;
    auto *scheduler = new PavexTimeMultiplexedConnectionScheduler(&peer);
    TMPrivate *d = privateOf(scheduler);
    d->clock = [] { return at(0, 7); };
    scheduler->start(20, 20);
    // Opens a slot by hand, so that all three timers run and stop has something to cancel.
    d->beginTimeSlot();
    QVERIFY(d->beginTimer.isActive() && d->endTimer.isActive() && d->detectionTimer.isActive());
    scheduler->stop();
    QVERIFY(!d->beginTimer.isActive());
    QVERIFY(!d->endTimer.isActive());
    QVERIFY(!d->detectionTimer.isActive());
    // A failure reported after stop does not start the peer again.
    d->onConnectionFailed();
    // An active retry timer here would bring the peer back up after the user of the scheduler had
    // stopped it.
    QVERIFY(!d->retryTimer.isActive());
}

void TestPavexScheduler::failedStartBacksOff()
{
    PavexPeer peer;
    auto *scheduler = new PavexTimeMultiplexedConnectionScheduler(&peer);
    TMPrivate *d = privateOf(scheduler);
    d->clock = [] { return at(0, 7); };
    scheduler->start(20, 20);

    QList<int> delays;
    for (int i = 0; i < 12; ++i) {
        // The handler is called without running the event loop, so no retry fires in between and
        // each call counts as one more failure in a row.
        d->onConnectionFailed();
        QVERIFY(d->retryTimer.isActive());
        delays.append(d->retryTimer.interval());
    }
    QCOMPARE(delays.mid(0, 4), (QList<int>{100, 200, 400, 800}));
    // Twelve doublings from 100 would reach 204800 ms; the delay stops at the maximum instead.
    QCOMPARE(delays.last(), int(TMPrivate::MaxRetryDelayMs));
    QVERIFY(d->detectionTimer.isActive()); // discovery requests keep being queued

    // The slot end drops the pending retry; the next slot starts afresh.
    d->endTimeSlot();
    QVERIFY(!d->retryTimer.isActive());
    d->onConnected();
    d->onConnectionFailed();
    // After the slot end and a successful connection the delay is back at its first step, not at
    // the maximum reached before.
    QCOMPARE(d->retryTimer.interval(), 100);
    scheduler->stop();
}

QTEST_GUILESS_MAIN(TestPavexScheduler)
#include "tst_pavexscheduler.moc"
