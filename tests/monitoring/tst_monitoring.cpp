/*
 * Checks that the monitoring facade writes one debug line when it is set up and nothing on its
 * other calls. Around each test function init() redirects Qt's messages into a global list, and
 * cleanup() puts back the handler and drops the filter rules. What the list holds therefore
 * depends on the rules a test sets before it calls the facade.
 */
#include "monitoring.h"

#include <QLoggingCategory>
#include <QTest>

namespace {
struct Captured
{
    QString category;
    QtMsgType type;
    QString message;
};
QList<Captured> g_captured;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The context carries a bare character pointer, so the category is copied into a string.
    g_captured.append({QString::fromLatin1(context.category), type, message});
}
} // namespace

class TestMonitoring : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void initWritesOneDebugLine_data();
    void initWritesOneDebugLine();
    void otherCallsHaveNoEffect();

private:
    QtMessageHandler m_previous = nullptr;
};

void TestMonitoring::init()
{
    g_captured.clear();
    m_previous = qInstallMessageHandler(capture);
}

void TestMonitoring::cleanup()
{
    qInstallMessageHandler(m_previous);
    // An empty text removes the rules of this test, so they can't affect the next one.
    QLoggingCategory::setFilterRules(QString());
}

void TestMonitoring::initWritesOneDebugLine_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("visible");
    QTest::newRow("program default") << QStringLiteral("*.debug=false\n*.info=true") << false;
    // Later rules win: the last line opens debug output for one category after the first has
    // closed it for all.
    QTest::newRow("monitoring debug on")
        << QStringLiteral("*.debug=false\n*.info=true\nzvx.monitoring.debug=true") << true;
}

void TestMonitoring::initWritesOneDebugLine()
{
    QFETCH(QString, rules);
    QFETCH(bool, visible);
    QLoggingCategory::setFilterRules(rules);

    Monitoring::init(QStringLiteral("ZorvexConnector"));

    if (!visible) {
        QVERIFY(g_captured.isEmpty());
        return;
    }
    QCOMPARE(g_captured.size(), 1);
    QCOMPARE(g_captured.first().category, QStringLiteral("zvx.monitoring"));
    QCOMPARE(g_captured.first().type, QtDebugMsg);
    QCOMPARE(g_captured.first().message, QStringLiteral("No monitoring active. No reports will be done."));
}

void TestMonitoring::otherCallsHaveNoEffect()
{
    // With debug output on for all categories, silence can't be the work of a filter.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));

    Monitoring::setTag(QStringLiteral("machine.id"), QStringLiteral("0f0e"));
    Monitoring::report(QStringLiteral("plain message"));
    Monitoring::report(QStringLiteral("with context"), {{{QStringLiteral("runningAt"), QStringLiteral("192.0.2.7")}}});
    Monitoring::report(QStringLiteral("full record"),
                       {2, {{QStringLiteral("device.sn"), QStringLiteral("123")}}, 1});
    Monitoring::shutdown();
    // A second shutdown has to be as silent as the first.
    Monitoring::shutdown();

    QVERIFY(g_captured.isEmpty());
}

QTEST_GUILESS_MAIN(TestMonitoring)
#include "tst_monitoring.moc"
