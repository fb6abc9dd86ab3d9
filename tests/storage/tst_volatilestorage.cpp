/*
 * Checks a volatile storage provider and the time-based cache through a hand-driven clock, so
 * timestamps and expiry are exact and no test has to sleep. Before each test a fresh provider is
 * created and the clock returns to a fixed instant; tests then write values, move the clock
 * forward and compare what comes back. Results are lists of one-entry maps from a millisecond
 * timestamp, as a string, to the value.
 */
#include "storageprovider.h"
#include "timebasedcache.h"
#include "volatilestorage.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

class TestVolatileStorage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void startAnnouncesAtOnce();
    void sameMillisecondKeepsEveryValue();
    void windowKeepsTwentyMinutes();
    void readSince_data();
    void readSince();
    void unknownKey();
    void setWindowDropsEntries();

private:
    void setNow(qint64 ms) { m_now = ms; }
    std::unique_ptr<StorageProvider> m_store;
    // Read by the installed clock on every call, so assigning it moves time for the cache at once.
    qint64 m_now = 0;
};

void TestVolatileStorage::init()
{
    m_now = 1'700'000'000'000;
    // The clock is shared by all caches and captures this, so cleanup() has to replace it.
    TimeBasedCache::setClock([this] { return QDateTime::fromMSecsSinceEpoch(m_now, Qt::UTC); });
    m_store.reset(StorageProvider::createStorageProvider(Types::Volatile, QStringLiteral("vcache-{x}")));
    QVERIFY(qobject_cast<VolatileStorage *>(m_store.get()));
}

void TestVolatileStorage::cleanup()
{
    m_store.reset();
    TimeBasedCache::setClock({});
}

void TestVolatileStorage::startAnnouncesAtOnce()
{
    // The spy must be connected before start(), as the signal is expected during that call and no
    // event loop runs here.
    QSignalSpy spy(m_store.get(), &StorageProvider::initialized);
    m_store->start();
    QCOMPARE(spy.count(), 1);
}

void TestVolatileStorage::sameMillisecondKeepsEveryValue()
{
    // The clock stands still, so the expected keys show later writes being moved on by 1 ms each
    // instead of overwriting the first.
    for (int n = 0; n < 3; ++n)
        m_store->write(QStringLiteral("temp"), n, nullptr, {});
    const QVariantList all = m_store->readSync(QStringLiteral("temp"), {}, QDateTime()).toList();
    const QVariantList expected = {
        QVariantMap{{QString::number(m_now), 0}},
        QVariantMap{{QString::number(m_now + 1), 1}},
        QVariantMap{{QString::number(m_now + 2), 2}},
    };
    QCOMPARE(all, expected);
}

void TestVolatileStorage::windowKeepsTwentyMinutes()
{
    const qint64 start = m_now;
    for (int minute = 0; minute <= 25; ++minute) {
        setNow(start + minute * 60'000);
        m_store->write(QStringLiteral("temp"), minute, nullptr, {});
    }
    const QVariantList kept = m_store->readSync(QStringLiteral("temp"), {}, QDateTime()).toList();
    // Minutes 5 to 25: a span of exactly the window stays whole.
    QCOMPARE(kept.size(), 21);
    QCOMPARE(kept.first().toMap().first().toInt(), 5);
    QCOMPARE(kept.last().toMap().first().toInt(), 25);

    // A series that stops receiving values keeps its last ones.
    setNow(start + 3'600'000);
    // Expiry happens on writing, not on reading: an hour after the start, all 21 entries are still
    // returned.
    QCOMPARE(m_store->readSync(QStringLiteral("temp"), {}, QDateTime()).toList().size(), 21);
}

void TestVolatileStorage::readSince_data()
{
    QTest::addColumn<QVariant>("param");
    QTest::addColumn<QList<int>>("values");
    // Must equal the start time in init(); m_now can't be used because Qt Test calls the data
    // function before init().
    const qint64 t = 1'700'000'000'000;
    QTest::newRow("between entries") << QVariant(QDateTime::fromMSecsSinceEpoch(t + 1500, Qt::UTC)) << QList<int>{2, 3};
    QTest::newRow("exactly at an entry") << QVariant(QDateTime::fromMSecsSinceEpoch(t + 1000, Qt::UTC)) << QList<int>{1, 2, 3};
    QTest::newRow("invalid time: all") << QVariant(QDateTime()) << QList<int>{0, 1, 2, 3};
    // The clock rests at t + 3000 after the last write, so reading from now still matches the
    // entry stamped with that very moment.
    QTest::newRow("no time: from now") << QVariant() << QList<int>{3};
    QTest::newRow("not a time: from now") << QVariant(QVariantMap()) << QList<int>{3};
}

void TestVolatileStorage::readSince()
{
    QFETCH(QVariant, param);
    QFETCH(QList<int>, values);
    const qint64 start = m_now;
    for (int n = 0; n < 4; ++n) {
        setNow(start + n * 1000);
        m_store->write(QStringLiteral("temp"), n, nullptr, {});
    }
    QList<int> got;
    int calls = 0;
    m_store->read(QStringLiteral("temp"), nullptr, [&](const QVariant &result) {
        ++calls;
        for (const QVariant &entry : result.toList())
            got << entry.toMap().first().toInt();
    }, {}, param);
    QCOMPARE(calls, 1); // synchronously, without a context
    QCOMPARE(got, values);
}

void TestVolatileStorage::unknownKey()
{
    QList<int> errors;
    int results = 0;
    m_store->read(QStringLiteral("never"), nullptr, [&results](const QVariant &) { ++results; },
                  [&errors](const int &c) { errors << c; });
    QCOMPARE(errors, QList<int>{-1});
    QCOMPARE(results, 0);
    QVERIFY(!m_store->readSync(QStringLiteral("never"), [&errors](const int &c) { errors << c; }).isValid());
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    QCOMPARE(errors, (QList<int>{-1, -1}));
}

void TestVolatileStorage::setWindowDropsEntries()
{
    TimeBasedCache cache;
    cache.addValue(1);
    // Setting the window it already has leaves the entries alone; a different length empties the
    // cache, even of an entry just added.
    cache.setWindow(TimeBasedCache::DefaultWindowMs);
    QCOMPARE(cache.valuesSince(QDateTime()).size(), 1);
    cache.setWindow(1000);
    QVERIFY(cache.valuesSince(QDateTime()).isEmpty());
    cache.addValue(2);
    // Value 2 is now 1001 ms old, 1 ms beyond the window, so adding 3 pushes it out.
    setNow(m_now + 1001);
    cache.addValue(3);
    QCOMPARE(cache.valuesSince(QDateTime()), (QVariantList{QVariantMap{{QString::number(m_now), 3}}}));
}

QTEST_GUILESS_MAIN(TestVolatileStorage)
#include "tst_volatilestorage.moc"
