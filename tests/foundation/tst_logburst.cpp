#include "logburst.h"
#include "logburstclock.h"
#include "logger.h"

#include <QLoggingCategory>
#include <QTest>
#include <QThread>

#include <memory>

namespace {
Q_LOGGING_CATEGORY(lcBurstTest, "zvx.test.burst")

QStringList g_lines;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType, const QMessageLogContext &, const QString &text)
{
    g_lines << text;
}

// How many of count lines for key the burst lets through.
int admitted(KeyedLogBurst &burst, qint64 key, int count)
{
    int passed = 0;
    for (int i = 0; i < count; ++i)
        passed += burst.admit("request", key, lcBurstTest()) ? 1 : 0;
    return passed;
}

enum class Kind { Burst, Keyed, Shared };

// A burst of one kind, its lines from one place (and key).
class AnyBurst
{
public:
    AnyBurst(Kind kind, qint64 key)
        : m_kind(kind)
        , m_key(key)
    {
    }

    int admitted(int count)
    {
        int passed = 0;
        for (int i = 0; i < count; ++i) {
            switch (m_kind) {
            case Kind::Burst:
                passed += m_burst.admit("request", lcBurstTest()) ? 1 : 0;
                break;
            case Kind::Keyed:
                passed += m_keyed.admit("request", m_key, lcBurstTest()) ? 1 : 0;
                break;
            case Kind::Shared:
                passed += m_shared.admit("request", lcBurstTest()) ? 1 : 0;
                break;
            }
        }
        return passed;
    }

private:
    const Kind m_kind;
    const qint64 m_key;
    LogBurst m_burst;
    KeyedLogBurst m_keyed;
    SharedLogBurst m_shared;
};
} // namespace

// The keyed form of the bounds on log lines that outsiders cause: each key
// has its window, and the windows a flood of keys opens are bounded.
class TestLogBurst : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        g_lines.clear();
        g_previous = qInstallMessageHandler(capture);
    }
    void cleanup() { qInstallMessageHandler(g_previous); }

    void eachKeyHasItsWindow()
    {
        LogBurstClock clock;
        KeyedLogBurst burst;
        QCOMPARE(admitted(burst, 1000, 25), Logger::WarningBurst);
        QCOMPARE(admitted(burst, 1001, 1), 1);
        clock.nextWindow();
        QCOMPARE(admitted(burst, 1000, 1), 1);
        QCOMPARE(g_lines, QStringList{QStringLiteral("(15 more of the next line were suppressed in the last 60 s)")});
    }

    void keysBeyondTheCapShareOneWindow()
    {
        LogBurstClock clock;
        KeyedLogBurst burst;
        for (int key = 0; key < KeyedLogBurst::MaxKeys; ++key)
            QCOMPARE(admitted(burst, key, 1), 1);
        // Every window is still open: the newcomers share one.
        QCOMPARE(admitted(burst, 5000, Logger::WarningBurst), Logger::WarningBurst);
        QCOMPARE(admitted(burst, 5001, 3), 0);
        QCOMPARE(admitted(burst, 0, 1), 1);

        // Once the windows are over they make room, and those that cut
        // lines say how many.
        clock.nextWindow();
        QCOMPARE(admitted(burst, 5001, 1), 1);
        QCOMPARE(g_lines.filter(QStringLiteral("suppressed")),
                 QStringList{QStringLiteral("(3 more request line(s) for the other keys were suppressed in the last 60 s)")});
        QCOMPARE(admitted(burst, 5001, 20), Logger::WarningBurst - 1);
    }

    // A burst that goes before its window ends writes the count of what it
    // left out as it goes, once; the window's end brings no second note,
    // while a burst that stays writes its own then.
    void goneBurstWritesItsNote_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("goneNote");
        QTest::addColumn<QString>("keptNote");
        QTest::newRow("burst") << Kind::Burst
                               << QStringLiteral("(4 more of the next line were suppressed in the last 0 s)")
                               << QStringLiteral("(6 more of the next line were suppressed in the last 60 s)");
        QTest::newRow("keyed burst")
            << Kind::Keyed << QStringLiteral("(4 more request line(s) for 7 were suppressed in the last 0 s)")
            << QStringLiteral("(6 more request line(s) for 8 were suppressed in the last 60 s)");
        QTest::newRow("shared burst") << Kind::Shared
                                      << QStringLiteral("(4 more of the next line were suppressed in the last 0 s)")
                                      << QStringLiteral("(6 more of the next line were suppressed in the last 60 s)");
    }

    void goneBurstWritesItsNote()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, goneNote);
        QFETCH(QString, keptNote);
        LogBurstClock clock;
        AnyBurst kept(kind, 8);
        QCOMPARE(kept.admitted(Logger::WarningBurst + 6), Logger::WarningBurst);

        // Made, flooded and gone on a thread without an event loop.
        int passed = 0;
        std::unique_ptr<QThread> worker(QThread::create([kind, &passed] {
            AnyBurst gone(kind, 7);
            passed = gone.admitted(Logger::WarningBurst + 4);
        }));
        worker->start();
        QVERIFY(worker->wait(10000));
        QCOMPARE(passed, Logger::WarningBurst);
        QCOMPARE(g_lines.filter(QStringLiteral("suppressed")), QStringList{goneNote});

        clock.nextWindow();
        clock.wakeNotes();
        QTRY_COMPARE(g_lines.count(keptNote), 1);
        QCOMPARE(g_lines.filter(QStringLiteral("suppressed")), (QStringList{goneNote, keptNote}));
    }
};

QTEST_GUILESS_MAIN(TestLogBurst)
#include "tst_logburst.moc"
