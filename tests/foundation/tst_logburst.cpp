#include "logburst.h"
#include "logburstclock.h"
#include "logger.h"

#include <QLoggingCategory>
#include <QTest>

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
};

QTEST_GUILESS_MAIN(TestLogBurst)
#include "tst_logburst.moc"
