#include "cloudsimulator.h"
#include "connectorprocess.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QRegularExpression>
#include <QThread>
#include <QTest>

// The real ZorvexConnector: its whole start-up chain in the log, the own
// device kept across starts, and a clean stop on SIGINT. Always inside a
// network namespace of its own.
// A start of the connector, under the sanitizers with many tests beside
// it: generous, as a wait for another process's start is.
constexpr int startMs = 90000;

class TestConnectorStartup : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void startUpChainAndRestart();
    void stopsCleanlyAtEveryStage_data();
    void stopsCleanlyAtEveryStage();
    void stopsCleanlyAtEveryStageOfASecondStart_data();
    void stopsCleanlyAtEveryStageOfASecondStart();
    void stopsCleanlyWhileTheCachedDeviceLoads_data();
    void stopsCleanlyWhileTheCachedDeviceLoads();

private:
    // The stages of a start, in the order they come.
    static QStringList stages();
    // The body of the three tables of stops.
    void stopsCleanlyAt();
    // Index of each line in the log, in order; -1 at the first one missing
    // or out of order.
    static bool inOrder(const QString &log, const QStringList &lines, QString *missing);
    // Every file and folder below from, made again below to.
    static bool copyTree(const QString &from, const QString &to);
    CloudSimulator m_cloud;
    // Stopped after a full start: its data has the own device cached. A row
    // that starts from there takes a copy, not a start of its own (seconds
    // each under the sanitizers on a busy machine).
    std::unique_ptr<ConnectorProcess> m_cached;
};

void TestConnectorStartup::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    QVERIFY(m_cloud.listen() > 0);
    m_cloud.exportEnvironment();
    m_cached = std::make_unique<ConnectorProcess>();
    QVERIFY(m_cached->start({QStringLiteral("-noservice")}));
    const QString started = QStringLiteral("Started looking for devices...");
    QVERIFY(QTest::qWaitFor([&] { return m_cached->logText().contains(started); }, startMs));
    m_cached->signal(SIGINT);
    QVERIFY(m_cached->waitForExit());
    QVERIFY2(m_cached->exitedCleanly(), m_cached->process().readAllStandardError().constData());
}

bool TestConnectorStartup::copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        const bool copied = it.fileInfo().isDir() ? QDir().mkpath(target) : QFile::copy(path, target);
        if (!copied)
            return false;
    }
    return true;
}

bool TestConnectorStartup::inOrder(const QString &log, const QStringList &lines, QString *missing)
{
    qsizetype from = 0;
    for (const QString &line : lines) {
        const qsizetype at = log.indexOf(line, from);
        if (at < 0) {
            *missing = line;
            return false;
        }
        from = at + line.size();
    }
    return true;
}

void TestConnectorStartup::startUpChainAndRestart()
{
    ConnectorProcess connector;
    const QString ready = QStringLiteral("CloudManager is ready...");
    const QStringList chain{
        QStringLiteral("ZVXCON HTTP server accessible on:"),
        QStringLiteral("Kalvo - Zorvex version 2025.04.0.883."),
        QStringLiteral("Created the connection manager"),
        QStringLiteral("Created the device registry"),
        QStringLiteral("Created the Pavex manager"),
        QStringLiteral("Created the UPnP manager"),
        QStringLiteral("Created the LumoSoft manager"),
        QStringLiteral("Created the cloud bridge"),
        QStringLiteral("Created the notifier interface"),
        QStringLiteral("Initializing ZvxconDevice"),
    };
    const QStringList rest{
        QStringLiteral("Started looking for devices..."),
        QStringLiteral("Start trying to connect to cloud..."),
        ready,
    };
    const QString created = QStringLiteral("Finished loading cached devices. A new ZvxconDevice was created.");
    const QString updated = QStringLiteral("Finished loading cached devices. Stored ZvxconDevice info was updated.");

    for (const QString &ownDevice : {created, updated}) {
        const QString before = connector.logText();
        QVERIFY(connector.start({QStringLiteral("-noservice")}));
        QVERIFY2(QTest::qWaitFor([&] { return connector.logText().mid(before.size()).contains(ready); }, startMs),
                 qPrintable(connector.logText()));
        const QString log = connector.logText().mid(before.size());
        QString missing;
        QVERIFY2(inOrder(log, chain + QStringList{ownDevice} + rest, &missing), qPrintable(missing));
        QCOMPARE(log.count(QStringLiteral("Finished loading cached devices.")), 1);

        connector.signal(SIGINT);
        QVERIFY(connector.waitForExit());
        const QByteArray errors = connector.process().readAllStandardError();
        QVERIFY2(connector.exitedCleanly(), errors.constData());
        QVERIFY2(!errors.contains("still running"), errors.constData());
        QVERIFY(connector.logText().mid(before.size()).contains(
            QLatin1String("Connector stopped: every component has ended its threads.")));
    }
}

QStringList TestConnectorStartup::stages()
{
    return {"Kalvo - Zorvex version", "Created the connection manager", "Created the notifier interface",
            "Initializing ZvxconDevice", "Started looking for devices..."};
}

// The stops come in three tables, each a part of its own: a start of the
// connector per row, seconds each under the sanitizers on a busy machine.
void TestConnectorStartup::stopsCleanlyAtEveryStage_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<bool>("cached");
    QTest::addColumn<int>("delayMs");
    for (const QString &stage : stages())
        QTest::addRow("first start, %s", qPrintable(stage)) << stage << false << 0;
}

void TestConnectorStartup::stopsCleanlyAtEveryStage()
{
    stopsCleanlyAt();
}

void TestConnectorStartup::stopsCleanlyAtEveryStageOfASecondStart_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<bool>("cached");
    QTest::addColumn<int>("delayMs");
    for (const QString &stage : stages())
        QTest::addRow("second start, %s", qPrintable(stage)) << stage << true << 0;
}

void TestConnectorStartup::stopsCleanlyAtEveryStageOfASecondStart()
{
    stopsCleanlyAt();
}

// A second start loads the cached own device from the end of the set-up on,
// for a few milliseconds only: stops spread over that time.
void TestConnectorStartup::stopsCleanlyWhileTheCachedDeviceLoads_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<bool>("cached");
    QTest::addColumn<int>("delayMs");
    for (const int delayMs : {1, 2, 4, 10})
        QTest::addRow("second start, %d ms after the connection manager", delayMs)
            << stages().at(1) << true << delayMs;
}

void TestConnectorStartup::stopsCleanlyWhileTheCachedDeviceLoads()
{
    stopsCleanlyAt();
}

// A stop while the components are still being built or the devices are
// still loading: every thread ends and nothing is used after it is gone.
void TestConnectorStartup::stopsCleanlyAt()
{
    QFETCH(QString, stage);
    QFETCH(bool, cached);
    QFETCH(int, delayMs);
    ConnectorProcess connector;
    // What a full start left, so that the registry has the own device cached.
    if (cached)
        QVERIFY(copyTree(m_cached->programData(), connector.programData()));
    const QString before = connector.logText();
    QVERIFY(connector.start({QStringLiteral("-noservice")}));
    // Polled every millisecond, as the stages come close together.
    const QDeadlineTimer deadline(startMs);
    while (!connector.logText().mid(before.size()).contains(stage)) {
        QVERIFY2(!deadline.hasExpired(), qPrintable(stage));
        QThread::msleep(1);
    }
    QThread::msleep(delayMs);
    connector.signal(SIGINT);
    QVERIFY(connector.waitForExit());
    const QByteArray errors = connector.process().readAllStandardError();
    QVERIFY2(connector.exitedCleanly(),
             qPrintable(QStringLiteral("%1, exit code %2\n%3")
                            .arg(connector.process().exitStatus() == QProcess::CrashExit ? "crashed" : "exited")
                            .arg(connector.process().exitCode())
                            .arg(QString::fromLocal8Bit(errors))));
}

QTEST_GUILESS_MAIN(TestConnectorStartup)
#include "tst_connectorstartup.moc"
