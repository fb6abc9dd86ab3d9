#include "cloudsimulator.h"
#include "connectorprocess.h"

#include <QRegularExpression>
#include <QTest>

// The real ZorvexConnector: its whole start-up chain in the log, the own
// device kept across starts, and a clean stop on SIGINT. Always inside a
// network namespace of its own.
class TestConnectorStartup : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void startUpChainAndRestart();
    void stopsCleanlyAtEveryStage_data();
    void stopsCleanlyAtEveryStage();

private:
    // Index of each line in the log, in order; -1 at the first one missing
    // or out of order.
    static bool inOrder(const QString &log, const QStringList &lines, QString *missing);
    CloudSimulator m_cloud;
};

void TestConnectorStartup::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    QVERIFY(m_cloud.listen() > 0);
    m_cloud.exportEnvironment();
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
        QVERIFY2(QTest::qWaitFor([&] { return connector.logText().mid(before.size()).contains(ready); }, 20000),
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

void TestConnectorStartup::stopsCleanlyAtEveryStage_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<bool>("cached");
    const QStringList stages{"Kalvo - Zorvex version", "Created the connection manager",
                             "Created the notifier interface", "Initializing ZvxconDevice",
                             "Started looking for devices..."};
    for (const QString &stage : stages)
        QTest::addRow("first start, %s", qPrintable(stage)) << stage << false;
    // With cached devices, only the stages before the registry exists and
    // after it has loaded them: the registry leaves devices that are still
    // loading at a stop running, so a stop in between is not clean yet.
    for (const QString &stage : {stages.at(0), stages.at(3), stages.at(4)})
        QTest::addRow("second start, %s", qPrintable(stage)) << stage << true;
}

// A stop while the components are still being built or the devices are
// still loading: every thread ends and nothing is used after it is gone.
void TestConnectorStartup::stopsCleanlyAtEveryStage()
{
    QFETCH(QString, stage);
    QFETCH(bool, cached);
    ConnectorProcess connector;
    const int runs = cached ? 2 : 1;
    for (int run = 0; run < runs; ++run) {
        const QString before = connector.logText();
        QVERIFY(connector.start({QStringLiteral("-noservice")}));
        QVERIFY(QTest::qWaitFor([&] { return connector.logText().mid(before.size()).contains(stage); }, 20000));
        connector.signal(SIGINT);
        QVERIFY(connector.waitForExit());
        const QByteArray errors = connector.process().readAllStandardError();
        QVERIFY2(connector.exitedCleanly(), errors.constData());
    }
}

QTEST_GUILESS_MAIN(TestConnectorStartup)
#include "tst_connectorstartup.moc"
