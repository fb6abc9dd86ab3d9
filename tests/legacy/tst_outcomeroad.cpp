// Outcomes of remote configuration requests through the running connector,
// inside a network namespace of its own: queued while the cloud answers 503,
// delivered once it is back, and a kill -9 between two deliveries.
#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "kvengine.h"
#include "realtimesimulator.h"
#include "remoteconfigcloud.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>

namespace {
const int kHttpPort = 50451;
const QString kOwnThing = QStringLiteral("thing-own-device");
// Unknown to every device: each request is refused at once, with one
// outcome.
const QString kUnknownItem = QStringLiteral("nosuch.item");
// Fewer than the warnings the logger lets through in a burst: each request's
// refusal shows in the log.
const int kRequests = 8;
} // namespace

class TestOutcomeRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void killBetweenTwoDeliveriesLosesAndRepeatsNothing();

private:
    bool ownThingListens() const;

    std::unique_ptr<CloudSimulator> m_cloud;
    std::unique_ptr<ConnectorProcess> m_connector;
    // How the cloud answers transactionUpdate: the body, the status in *code.
    std::function<QVariantMap(const CloudSimulator::GraphQLRequest &, int *)> m_outcomeAnswer;
};

void TestOutcomeRoad::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    m_cloud = RemoteConfigCloud::acceptingCloud();
    QVERIFY(m_cloud);
    const CloudSimulator::GraphQLHandler everything = m_cloud->graphQlHandler;
    m_cloud->graphQlHandler = [this, everything](const CloudSimulator::GraphQLRequest &request, int *code) {
        const QString operation = RemoteConfigCloud::operationOf(request);
        // The own device is registered as the thing kOwnThing.
        if (operation == QLatin1String("register"))
            return QVariantMap{{QStringLiteral("data"),
                                QVariantMap{{QStringLiteral("registerThing"), QVariantMap{{QStringLiteral("id"), kOwnThing}}}}}};
        if (operation == QLatin1String("transactionUpdate") && m_outcomeAnswer)
            return m_outcomeAnswer(request, code);
        return everything(request, code);
    };
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment(RemoteConfigCloud::signInEnvironment(kHttpPort));
    m_connector->setEnvironment({
        {"ZVXCOLLECTTIMEOUT", QStringLiteral("300")},
        {"ZVXCOLLECTJITTER", QStringLiteral("0")},
        {"ZVX_TRANSACTION_UPDATE_RETRY", QStringLiteral("50")},
        {"ZVX_TRANSACTION_UPDATE_RETRY_MAX", QStringLiteral("200")},
    });
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QVERIFY2(m_connector->waitForLog(QRegularExpression(QStringLiteral("CloudManager is ready")), TestProcess::WaitMs),
             qPrintable(m_connector->logText().right(4000)));
    const QString problem = RemoteConfigCloud::signIn(*m_cloud, *m_connector, kHttpPort, QStringLiteral("outcomes"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QTRY_VERIFY_WITH_TIMEOUT(ownThingListens(), 30000);
}

void TestOutcomeRoad::cleanupTestCase()
{
    RemoteConfigCloud::finishRoad(m_connector.get(), m_cloud.get());
}

bool TestOutcomeRoad::ownThingListens() const
{
    const auto &active = m_cloud->realtime()->active;
    return std::any_of(active.cbegin(), active.cend(), [](const RealtimeSimulator::Subscription &subscription) {
        return subscription.query.contains(QLatin1String("onConfigurationChange"))
            && subscription.variables.value(QStringLiteral("cloudid")) == kOwnThing;
    });
}

// The cloud fails while the outcomes come; once it is back, the connector is
// killed when the fourth arrives, after the cloud confirmed three. The
// restarted connector sends the rest, the fourth again, and none of the
// three: each removal was on disk before the next outcome went.
void TestOutcomeRoad::killBetweenTwoDeliveriesLosesAndRepeatsNothing()
{
    bool outage = true;
    int unavailable = 0;
    bool killed = false;
    QStringList confirmed;
    QStringList sentAfterKill;
    m_outcomeAnswer = [&](const CloudSimulator::GraphQLRequest &request, int *code) -> QVariantMap {
        const QString id = request.variables.value(QStringLiteral("transactionid")).toString();
        if (killed)
            sentAfterKill << id;
        if (outage) {
            ++unavailable;
            *code = 503;
            return {{QStringLiteral("message"), QStringLiteral("Service Unavailable")}};
        }
        if (id == QLatin1String("t-4") && !killed) {
            killed = true;
            m_connector->signal(SIGKILL);
            *code = 503;
            return {{QStringLiteral("message"), QStringLiteral("gone")}};
        }
        confirmed << id;
        QVariantMap record = request.variables;
        record.insert(QStringLiteral("transaction_id"), id);
        return {{QStringLiteral("data"), QVariantMap{{QStringLiteral("configurationChange"), record}}}};
    };
    const auto reset = qScopeGuard([this] { m_outcomeAnswer = nullptr; });

    QStringList ids;
    for (int i = 1; i <= kRequests; ++i) {
        ids << QStringLiteral("t-%1").arg(i);
        QCOMPARE(m_cloud->realtime()->publish(QStringLiteral("onConfigurationChange"),
                                              RemoteConfigCloud::change(ids.last(), kUnknownItem, 1),
                                              {{QStringLiteral("cloudid"), kOwnThing}}),
                 1);
    }
    // Every request refused, so every outcome queued; the first is tried
    // and fails meanwhile.
    static const QRegularExpression refusal(QStringLiteral("Remote configuration request t-\\d+ names items"));
    QTRY_COMPARE_WITH_TIMEOUT(int(m_connector->logText().count(refusal)), kRequests, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(unavailable >= 3, 10000);
    QVERIFY(confirmed.isEmpty());

    // The cloud is back while another process holds the store's write lock,
    // as a slow disk would: the first outcome is confirmed, and nothing
    // follows before its removal is on disk.
    KvEngine::Database *store = nullptr;
    QCOMPARE(KvEngine::open(&store, m_connector->configurationDir() + QStringLiteral("/auth.db"), KvEngine::OpenReadWrite),
             int(KvEngine::Ok));
    auto release = qScopeGuard([&store] {
        KvEngine::rollback(store);
        KvEngine::close(store);
    });
    QCOMPARE(KvEngine::begin(store), int(KvEngine::Ok));
    outage = false;
    QTRY_COMPARE_WITH_TIMEOUT(confirmed, ids.mid(0, 1), 10000);
    QTest::qWait(500);
    QCOMPARE(confirmed, ids.mid(0, 1));
    release.dismiss();
    KvEngine::rollback(store);
    KvEngine::close(store);

    QVERIFY(m_connector->waitForExit(TestProcess::WaitMs));
    QVERIFY(killed);
    QCOMPARE(confirmed, ids.mid(0, 3));

    // The stored sign-in brings the connection back, and with it the
    // outcomes kept in the store.
    QVERIFY(m_connector->start({QStringLiteral("-noservice")}));
    QTRY_COMPARE_WITH_TIMEOUT(confirmed.size(), kRequests, 30000);
    QCOMPARE(confirmed, ids);
    QCOMPARE(sentAfterKill, ids.mid(3));
    // Nothing more comes.
    QTest::qWait(1000);
    QCOMPARE(confirmed.size(), kRequests);
    QVERIFY2(!m_connector->logText().contains(QLatin1String("outcome queue is full")), "no outcome was dropped");
}

QTEST_MAIN(TestOutcomeRoad)
#include "tst_outcomeroad.moc"
