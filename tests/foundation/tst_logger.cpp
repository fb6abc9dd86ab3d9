#include "logburst.h"
#include "logger.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <ctime>
#include <functional>
#include <memory>

Q_LOGGING_CATEGORY(lcTestZvxcon, "zvxcon")

namespace {
// Local time is UTC+1 without daylight saving (set in main), so local and UTC
// dates differ around midnight and both are checked.
QDateTime localTime(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

QDateTime g_now;

QString stampOf(const QDateTime &local)
{
    return local.toString(QStringLiteral("yyyy-MM-dd-Thh_mm_ss_zzz"));
}

// The bounds on lines that outsiders can cause.
enum class Bound { Burst, KeyedBurst, SharedBurst, Warnings, DebugBudget };

// What the log file got after offset.
QString logSince(const QString &path, qint64 offset)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Runs count calls of line on a thread of its own (without an event loop),
// or on this one.
void runLines(const std::function<void()> &line, int count, bool onWorker)
{
    if (!onWorker) {
        for (int i = 0; i < count; ++i)
            line();
        return;
    }
    std::unique_ptr<QThread> worker(QThread::create([&line, count] {
        for (int i = 0; i < count; ++i)
            line();
    }));
    worker->start();
    QVERIFY(worker->wait(30000));
}
} // namespace

class TestLogger : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void deletesOnlyOwnOldFilesAtStart();
    void lineFormat();
    void filterRules();
    void newFileOnNewLocalDay();
    void linesFromManyThreadsStayWhole();
    void logFileNotWorldReadable();
    void messagesWhileTheProcessExits();
    void quotedPayloadsAreCut_data();
    void quotedPayloadsAreCut();
    void repeatedWarningsAreRateLimited();
    void debugLinesHaveOneBudget();
    void leftOutLinesAreNotedAtTheWindowsEnd_data();
    void leftOutLinesAreNotedAtTheWindowsEnd();
    void fileRollsOverAtItsSizeCap();
    void zoneIsLookedUpOncePerMinute();

private:
    QString fileFor(const QDateTime &local) const;
    void touch(const QString &path, bool readOnly = false);
    QString m_base;
    Logger *m_logger = nullptr;
};

QString TestLogger::fileFor(const QDateTime &local) const
{
    return QStringLiteral("%1/log_tst_logger_%2.txt").arg(m_base, stampOf(local));
}

void TestLogger::touch(const QString &path, bool readOnly)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("old\n");
    f.close();
    if (readOnly)
        QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
}

void TestLogger::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
    m_base = SystemHelper::configurationBasePath();
    QVERIFY(m_base.startsWith(qEnvironmentVariable("PROGRAMDATA")));

    g_now = localTime(QStringLiteral("2025-04-15T07:15:02.031"));
    Logger::setClock([] { return g_now; });

    // Old files of this program (one read-only), a young one and another
    // program's old file.
    touch(fileFor(localTime(QStringLiteral("2025-04-01T23:50:00.000"))), true); // 14 calendar days
    touch(fileFor(localTime(QStringLiteral("2025-04-02T00:00:00.000"))));       // 13 calendar days
    touch(QStringLiteral("%1/log_ZorvexNotifier_2025-01-01-T10_00_00_000.txt").arg(m_base));

    m_logger = new Logger(this);
    QCOMPARE(Logger::currentFilePath(), fileFor(g_now));
}

void TestLogger::deletesOnlyOwnOldFilesAtStart()
{
    QVERIFY(!QFile::exists(fileFor(localTime(QStringLiteral("2025-04-01T23:50:00.000")))));
    QVERIFY(QFile::exists(fileFor(localTime(QStringLiteral("2025-04-02T00:00:00.000")))));
    QVERIFY(QFile::exists(QStringLiteral("%1/log_ZorvexNotifier_2025-01-01-T10_00_00_000.txt").arg(m_base)));
}

void TestLogger::lineFormat()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
    qCInfo(lcTestZvxcon) << "hello world";

    const QString content = TestSupport::readTextFile(Logger::currentFilePath());
    static const QRegularExpression line(
        QStringLiteral("(^|\n)2025-04-15T06:15:02 \033\\[1m\\d+ \033\\[32m zvxcon: \033\\[0m hello world\n$"));
    QVERIFY2(line.match(content).hasMatch(), qPrintable(content));

    qCWarning(lcTestZvxcon) << "careful";
    const QString warned = TestSupport::readTextFile(Logger::currentFilePath());
    QVERIFY2(warned.contains(QStringLiteral("\033[32m zvxcon: \033[33m- ")), qPrintable(warned));
    QVERIFY(warned.contains(QStringLiteral("lineFormat")));
    QVERIFY(warned.endsWith(QStringLiteral("\033[0m careful\n")));
}

void TestLogger::filterRules()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
    const qint64 before = QFileInfo(Logger::currentFilePath()).size();
    qCDebug(lcTestZvxcon) << "invisible";
    qDebug() << "invisible too";
    QCOMPARE(QFileInfo(Logger::currentFilePath()).size(), before);

    QLoggingCategory::setFilterRules(QStringLiteral("zvxcon.debug=true"));
    qCDebug(lcTestZvxcon) << "visible";
    const QString content = TestSupport::readTextFile(Logger::currentFilePath());
    QVERIFY(content.contains(QStringLiteral("\033[34m> ")));
    QVERIFY(content.endsWith(QStringLiteral(" visible\n")));
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
}

void TestLogger::newFileOnNewLocalDay()
{
    // Seeded now so that the change of day deletes them.
    const QDateTime day1Late = localTime(QStringLiteral("2025-04-15T23:59:59.900"));
    const QDateTime day2Early = localTime(QStringLiteral("2025-04-16T00:00:00.100"));
    touch(fileFor(localTime(QStringLiteral("2025-04-02T00:00:00.000"))), false); // 14 days on the 16th
    touch(fileFor(localTime(QStringLiteral("2025-04-03T12:00:00.000"))), false); // 13 days on the 16th

    const QString firstFile = Logger::currentFilePath();
    g_now = day1Late;
    qInfo() << "last of the day";
    QCOMPARE(Logger::currentFilePath(), firstFile);

    g_now = day2Early;
    qInfo() << "first of the next";
    QCOMPARE(Logger::currentFilePath(), fileFor(day2Early));

    const QString oldContent = TestSupport::readTextFile(firstFile);
    const QString newContent = TestSupport::readTextFile(fileFor(day2Early));
    // UTC stamps: 22:59:59 and 23:00:00 of the 15th.
    QVERIFY(oldContent.contains(QStringLiteral("2025-04-15T22:59:59 ")));
    QVERIFY(oldContent.endsWith(QStringLiteral("last of the day\n")));
    QVERIFY(!oldContent.contains(QStringLiteral("first of the next")));
    QVERIFY(newContent.startsWith(QStringLiteral("2025-04-15T23:00:00 ")));

    QVERIFY(!QFile::exists(fileFor(localTime(QStringLiteral("2025-04-02T00:00:00.000")))));
    QVERIFY(QFile::exists(fileFor(localTime(QStringLiteral("2025-04-03T12:00:00.000")))));
    QVERIFY(QFile::exists(firstFile));

    // Further messages of the same day stay in the new file.
    g_now = g_now.addSecs(3600);
    qInfo() << "later";
    QCOMPARE(Logger::currentFilePath(), fileFor(day2Early));
}

void TestLogger::linesFromManyThreadsStayWhole()
{
    const QString path = Logger::currentFilePath();
    constexpr int threads = 8;
    constexpr int perThread = 300;
    QList<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        workers.append(QThread::create([t] {
            for (int i = 0; i < perThread; ++i)
                qInfo("worker %d line %d end", t, i);
        }));
        workers.last()->start();
    }
    for (QThread *w : workers) {
        QVERIFY(w->wait(30000));
        delete w;
    }

    const QStringList lines = TestSupport::readTextFile(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    int workerLines = 0;
    for (const QString &line : lines) {
        if (!line.contains(QStringLiteral("worker ")))
            continue;
        ++workerLines;
        QVERIFY2(line.endsWith(QStringLiteral(" end")) && line.count(QStringLiteral("worker ")) == 1,
                 qPrintable(line));
    }
    QCOMPARE(workerLines, threads * perThread);
}

void TestLogger::logFileNotWorldReadable()
{
    const QFileDevice::Permissions perms = QFileInfo(Logger::currentFilePath()).permissions();
    QVERIFY(!(perms & QFileDevice::ReadOther));
    QVERIFY(!(perms & QFileDevice::WriteOther));
}

// The message handler stays installed until the very end: a message from a
// destructor that runs at exit still reaches the file.
void TestLogger::messagesWhileTheProcessExits()
{
    TestProcess peer;
    peer.start(TestSupport::programPath(QStringLiteral("zvx_testpeer")), {QStringLiteral("exitlog")});
    QVERIFY(peer.waitForEnd(TestProcess::WaitMs));
    QCOMPARE(peer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(peer.exitCode(), 0);
    const QStringList files =
        QDir(m_base).entryList({QStringLiteral("log_zvx_testpeer_*.txt")}, QDir::Files, QDir::Time);
    QVERIFY(!files.isEmpty());
    const QString text = TestSupport::readTextFile(m_base + QLatin1Char('/') + files.first());
    QVERIFY2(text.contains(QStringLiteral("logged in main")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("logged while the process exits")), qPrintable(text));
}

void TestLogger::quotedPayloadsAreCut_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("expected");
    QTest::newRow("short") << QByteArray("abc") << QStringLiteral("abc");
    QTest::newRow("exactly the limit") << QByteArray(200, 'x') << QString(200, QLatin1Char('x'));
    QTest::newRow("1 MiB") << QByteArray(1024 * 1024, 'y')
                           << QString(200, QLatin1Char('y')) + QStringLiteral("...(1048576 bytes in all)");
    QTest::newRow("line breaks and control characters")
        << QByteArray("a\nb\r\x01\\") << QStringLiteral("a\\nb\\r\\x01\\\\");
    QTest::newRow("multi-byte text") << QString(300, QChar(0x00e9)).toUtf8()
                                     << QString(200, QChar(0x00e9)) + QStringLiteral("...(600 bytes in all)");
}

void TestLogger::quotedPayloadsAreCut()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, expected);
    QCOMPARE(Logger::quoted(payload), expected);
    QCOMPARE(Logger::quoted(QString::fromUtf8(payload)).left(expected.indexOf(QLatin1String("...(")) < 0 ? -1 : 200),
             expected.left(expected.indexOf(QLatin1String("...(")) < 0 ? -1 : 200));
}

// One place in the code that warns in a loop: a burst reaches the file, the
// rest is counted and the count comes with the next warning after the window.
void TestLogger::repeatedWarningsAreRateLimited()
{
    const QString path = Logger::currentFilePath();
    const auto flood = [] { qCWarning(lcTestZvxcon) << "flooding warning"; };
    for (int i = 0; i < 1000; ++i)
        flood();
    qCWarning(lcTestZvxcon) << "another place still warns";
    QString content = TestSupport::readTextFile(path);
    QCOMPARE(content.count(QLatin1String("flooding warning")), Logger::WarningBurst);
    QVERIFY(content.contains(QLatin1String("another place still warns")));
    // Info lines are never held back.
    for (int i = 0; i < 50; ++i)
        qCInfo(lcTestZvxcon) << "info line";
    content = TestSupport::readTextFile(path);
    QCOMPARE(content.count(QLatin1String("info line")), 50);

    g_now = g_now.addSecs(Logger::WarningWindowSecs);
    for (int i = 0; i < 3; ++i)
        flood();
    content = TestSupport::readTextFile(path);
    QCOMPARE(content.count(QLatin1String("flooding warning")), Logger::WarningBurst + 3);
    QVERIFY2(content.contains(QStringLiteral("(%1 more of the next warning were suppressed").arg(1000 - Logger::WarningBurst)),
             qPrintable(content.right(1000)));
    // A message of its own far over the limit is cut too.
    qCInfo(lcTestZvxcon).noquote() << QString(3 * Logger::MaxMessageLength, QLatin1Char('m'));
    QVERIFY(TestSupport::readTextFile(path).contains(
        QStringLiteral("...(%1 more characters)").arg(2 * Logger::MaxMessageLength)));
}

// Anyone may switch debug lines on, and outside input causes them: all of
// them together get a budget per window; the count of those left out comes
// with the first line after the window, as a system journal does.
void TestLogger::debugLinesHaveOneBudget()
{
    const QString path = Logger::currentFilePath();
    const auto debugNote = [](int dropped) {
        return QStringLiteral("(%1 debug lines were left out in the last %2 s: at most %3 are written per %2 s)")
            .arg(dropped)
            .arg(Logger::DebugWindowSecs)
            .arg(Logger::DebugBurst);
    };
    QLoggingCategory::setFilterRules(QStringLiteral("zvxcon.debug=true\ndefault.debug=true"));
    // A window of its own.
    g_now = g_now.addSecs(Logger::DebugWindowSecs);
    constexpr int kFlood = 3 * Logger::DebugBurst;
    for (int i = 0; i < kFlood; ++i)
        qCDebug(lcTestZvxcon) << "debug flood";
    // Another place is in the same budget; other kinds of line are not.
    qDebug() << "debug from elsewhere";
    qCInfo(lcTestZvxcon) << "info during the flood";
    g_now = g_now.addSecs(Logger::DebugWindowSecs - 1);
    qCDebug(lcTestZvxcon) << "debug flood";
    QString content = TestSupport::readTextFile(path);
    QCOMPARE(content.count(QLatin1String("debug flood")), Logger::DebugBurst);
    QVERIFY(!content.contains(QLatin1String("debug from elsewhere")));
    QVERIFY(content.contains(QLatin1String("info during the flood")));
    QVERIFY(!content.contains(QLatin1String("debug lines were left out")));

    // The next window: the count first, then the line.
    g_now = g_now.addSecs(1);
    qDebug() << "debug after the window";
    content = TestSupport::readTextFile(path);
    const qsizetype note = content.indexOf(debugNote(kFlood - Logger::DebugBurst + 2));
    QVERIFY2(note >= 0, qPrintable(content.right(500)));
    QCOMPARE(content.count(QLatin1String("debug lines were left out")), 1);
    QVERIFY(note < content.indexOf(QLatin1String("debug after the window")));

    // A window that left lines out tells so with a line of another kind too,
    // once.
    for (int i = 1; i < Logger::DebugBurst + 5; ++i)
        qCDebug(lcTestZvxcon) << "flood two";
    g_now = g_now.addSecs(Logger::DebugWindowSecs);
    qCWarning(lcTestZvxcon) << "warning past the second window";
    qCInfo(lcTestZvxcon) << "info past the second window";
    content = TestSupport::readTextFile(path);
    QCOMPARE(content.count(QLatin1String("flood two")), Logger::DebugBurst - 1);
    QVERIFY2(content.contains(debugNote(5) + QLatin1Char('\n')), qPrintable(content.right(500)));
    QCOMPARE(content.count(QLatin1String("debug lines were left out")), 2);
    QVERIFY(content.indexOf(debugNote(5)) < content.indexOf(QLatin1String("warning past the second window")));
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
}

void TestLogger::leftOutLinesAreNotedAtTheWindowsEnd_data()
{
    QTest::addColumn<Bound>("bound");
    QTest::addColumn<bool>("onWorker");
    QTest::addColumn<int>("over");
    QTest::addColumn<QString>("note");
    const auto lineNote = [](int over) {
        return QStringLiteral("(%1 more of the next line were suppressed in the last %2 s)")
            .arg(over)
            .arg(Logger::WarningWindowSecs);
    };
    QTest::newRow("an object's burst") << Bound::Burst << false << 7 << lineNote(7);
    QTest::newRow("an object's burst on a worker thread") << Bound::Burst << true << 8 << lineNote(8);
    QTest::newRow("a keyed burst")
        << Bound::KeyedBurst << false << 9
        << QStringLiteral("(9 more keyed flood line(s) for 4711 were suppressed in the last %1 s)")
               .arg(Logger::WarningWindowSecs);
    QTest::newRow("a shared burst from two threads") << Bound::SharedBurst << true << 11 << lineNote(11);
    QTest::newRow("warnings from one place")
        << Bound::Warnings << true << 12
        << QStringLiteral("(12 more of the next warning were suppressed in the last %1 s)").arg(Logger::WarningWindowSecs);
    QTest::newRow("the debug budget")
        << Bound::DebugBudget << false << 13
        << QStringLiteral("(13 debug lines were left out in the last %1 s: at most %2 are written per %1 s)")
               .arg(Logger::DebugWindowSecs)
               .arg(Logger::DebugBurst);
}

// A flood over a bound and then quiet: the count of what the bound left out
// is in the log once its window has ended, once, and the next line does not
// repeat it.
void TestLogger::leftOutLinesAreNotedAtTheWindowsEnd()
{
    QFETCH(Bound, bound);
    QFETCH(bool, onWorker);
    QFETCH(int, over);
    QFETCH(QString, note);
    const auto restore = qScopeGuard([] {
        LogBurst::setClock({});
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
    });
    // The bursts go by the log's clock here; every bound starts a window.
    LogBurst::setClock([] { return g_now; });
    g_now = g_now.addSecs(Logger::WarningWindowSecs);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true\nzvxcon.debug=true"));

    LogBurst burst;
    KeyedLogBurst keyed;
    SharedLogBurst shared;
    std::function<void()> line;
    int limit = Logger::WarningBurst;
    int windowSecs = Logger::WarningWindowSecs;
    switch (bound) {
    case Bound::Burst:
        line = [&burst] {
            if (burst.admit("flood", lcTestZvxcon()))
                qCInfo(lcTestZvxcon) << "bounded line";
        };
        break;
    case Bound::KeyedBurst:
        line = [&keyed] {
            if (keyed.admit("keyed flood", 4711, lcTestZvxcon()))
                qCInfo(lcTestZvxcon) << "bounded line";
        };
        break;
    case Bound::SharedBurst:
        line = [&shared] {
            if (shared.admit("flood", lcTestZvxcon()))
                qCInfo(lcTestZvxcon) << "bounded line";
        };
        break;
    case Bound::Warnings:
        line = [] { qCWarning(lcTestZvxcon) << "bounded line"; };
        break;
    case Bound::DebugBudget:
        line = [] { qCDebug(lcTestZvxcon) << "bounded line"; };
        limit = Logger::DebugBurst;
        windowSecs = Logger::DebugWindowSecs;
        break;
    }

    const QString path = Logger::currentFilePath();
    const qint64 start = QFileInfo(path).size();
    if (bound == Bound::SharedBurst) {
        // Two threads at once, one burst between them.
        std::unique_ptr<QThread> other(QThread::create([&line, limit] { runLines(line, limit / 2, false); }));
        other->start();
        runLines(line, limit + over - limit / 2, true);
        QVERIFY(other->wait(30000));
    } else {
        runLines(line, limit + over, onWorker);
    }
    QCOMPARE(logSince(path, start).count(QLatin1String("bounded line")), limit);

    // Nothing comes before the window's end.
    const auto moveClocks = [](qint64 secs) {
        g_now = g_now.addSecs(secs);
        Logger::setClock([] { return g_now; });
        LogBurst::setClock([] { return g_now; });
    };
    moveClocks(windowSecs - 1);
    QCoreApplication::processEvents();
    QVERIFY2(!logSince(path, start).contains(QLatin1String("suppressed"))
                 && !logSince(path, start).contains(QLatin1String("left out")),
             qPrintable(logSince(path, start)));

    // At the end, without another line.
    moveClocks(1);
    QTRY_COMPARE(logSince(path, start).count(note), 1);

    // The next line, and the timer looking again, do not repeat it.
    line();
    moveClocks(windowSecs);
    QCoreApplication::processEvents();
    const QString content = logSince(path, start);
    QCOMPARE(content.count(QLatin1String("bounded line")), limit + 1);
    QCOMPARE(content.count(note), 1);
    QCOMPARE(Logger::currentFilePath(), path);
}

void TestLogger::fileRollsOverAtItsSizeCap()
{
    constexpr qint64 cap = 64 * 1024;
    Logger::setMaxFileSize(cap);
    const QString first = Logger::currentFilePath();
    const QString line(100, QLatin1Char('z'));
    // Far more than the budget of all files together.
    const qint64 lines = 3 * cap * Logger::MaxLogFiles / 100;
    for (qint64 i = 0; i < lines; ++i)
        qInfo().noquote() << line;
    Logger::setMaxFileSize(0);

    QVERIFY(Logger::currentFilePath() != first);
    static const QRegularExpression name(QStringLiteral("^log_tst_logger_\\d{4}-\\d\\d-\\d\\d-T\\d\\d_\\d\\d_\\d\\d_\\d{3}\\.txt$"));
    QVERIFY2(name.match(QFileInfo(Logger::currentFilePath()).fileName()).hasMatch(), qPrintable(Logger::currentFilePath()));
    const QFileInfoList files =
        QDir(m_base).entryInfoList({QStringLiteral("log_tst_logger_*.txt")}, QDir::Files);
    qint64 total = 0;
    int full = 0;
    for (const QFileInfo &info : files) {
        QVERIFY2(info.size() <= cap + 512, qPrintable(info.fileName()));
        total += info.size();
        full += info.size() > cap / 2 ? 1 : 0;
    }
    // The budget, plus the line that passed the cap of the current file.
    QVERIFY2(total <= Logger::MaxLogFiles * cap + 512, qPrintable(QString::number(total)));
    QVERIFY2(full >= Logger::MaxLogFiles - 1 && full <= Logger::MaxLogFiles, qPrintable(QString::number(full)));
}

// The local day (file names, the change of day) needs the zone's offset; a
// line never reads the zone data for it. The zone is looked up once in each
// minute of the clock: a change of it shows from the next minute on.
void TestLogger::zoneIsLookedUpOncePerMinute()
{
    const auto restoreZone = qScopeGuard([] {
        qputenv("TZ", "CET-1");
        ::tzset();
    });
    // 23:59 local (UTC+1) on the 20th.
    g_now = QDateTime(QDate(2025, 4, 20), QTime(22, 59, 10), Qt::UTC);
    qInfo() << "before the change of zone";
    const QString dayFile = Logger::currentFilePath();
    QCOMPARE(dayFile, fileFor(QDateTime(QDate(2025, 4, 20), QTime(23, 59, 10))));

    // Now UTC+2: 00:59 on the 21st. Lines in the same minute go by the
    // offset looked up for it, many as they are.
    qputenv("TZ", "CET-2");
    ::tzset();
    for (int i = 0; i < 100; ++i) {
        g_now = g_now.addMSecs(100);
        qInfo() << "same minute";
    }
    QCOMPARE(Logger::currentFilePath(), dayFile);
    QCOMPARE(TestSupport::readTextFile(dayFile).count(QLatin1String("same minute")), 100);

    // The next minute looks it up again: a new local day, a new file, and
    // the stamps stay UTC.
    g_now = QDateTime(QDate(2025, 4, 20), QTime(23, 0, 0), Qt::UTC);
    qInfo() << "next minute";
    QCOMPARE(Logger::currentFilePath(), fileFor(QDateTime(QDate(2025, 4, 21), QTime(1, 0, 0))));
    const QString next = TestSupport::readTextFile(Logger::currentFilePath());
    QVERIFY2(next.startsWith(QLatin1String("2025-04-20T23:00:00 ")), qPrintable(next));
    QVERIFY(next.endsWith(QLatin1String("next minute\n")));
}

int main(int argc, char *argv[])
{
    qputenv("TZ", "CET-1");
    ::tzset();
    QCoreApplication app(argc, argv);
    TestLogger test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logger.moc"
