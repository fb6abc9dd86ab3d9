#include "cloudsimulator.h"
#include "keptfile.h"
#include "kvengine.h"
#include "legacycloudmanager.h"
#include "logburstclock.h"
#include "logscan.h"
#include "realtimesimulator.h"
#include "storageprovider.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"
#include "unqlitestorage.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <optional>

namespace {
const QString kAppId = QStringLiteral("ZorvexConnector:2025.04.0.883");
const QString kRedirect = QStringLiteral("http://127.0.0.1:50321");
const QString kVerifier = QStringLiteral("verifier-0123456789-0123456789-0123456789-xyz");

QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(text).toVariant().toMap();
}

QVariantMap change(const QString &status, const QString &id, const QVariantList &values)
{
    return {{QStringLiteral("data"),
             QVariantMap{{QStringLiteral("onConfigurationChange"),
                          QVariantMap{{QStringLiteral("request_status"), status},
                                      {QStringLiteral("transaction_id"), id},
                                      {QStringLiteral("request_values"), values}}}}}};
}

QVariantMap value(const QString &name, const QVariant &v)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("value"), v}};
}

bool isTransactionUpdate(const CloudSimulator::GraphQLRequest &request)
{
    return request.query.startsWith(QLatin1String("mutation transactionUpdate"));
}

// The cloud's answer while it is down.
QVariantMap serviceUnavailable(int *code)
{
    *code = 503;
    return json(R"({"message":"Service Unavailable"})");
}

// The transaction ids of outcomes, in their order.
QStringList transactionIdsOf(const QList<QVariantMap> &outcomes)
{
    QStringList list;
    for (const QVariantMap &outcome : outcomes)
        list << outcome.value(QStringLiteral("transactionid")).toString();
    return list;
}

// Bytes the auth store's own thread has handed to write calls so far: what
// the store wrote to its file; -1 when the thread is not found.
qint64 storeThreadWrites()
{
    const QString tasks = QStringLiteral("/proc/self/task");
    const QStringList ids = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &id : ids) {
        const QString task = tasks + QLatin1Char('/') + id;
        if (TestSupport::readTextFile(task + QStringLiteral("/comm")).trimmed() != QLatin1String("Storage auth"))
            continue;
        const QStringList lines = TestSupport::readTextFile(task + QStringLiteral("/io")).split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            if (line.startsWith(QLatin1String("wchar:")))
                return line.mid(6).trimmed().toLongLong();
        }
    }
    return -1;
}

// The thing ids of the started configuration subscriptions (the
// organisation's subscriptions run beside them).
QStringList configurationThings(const QList<RealtimeSimulator::Subscription> &subscriptions)
{
    QStringList things;
    for (const auto &subscription : subscriptions) {
        if (subscription.query.contains(QLatin1String("onConfigurationChange")))
            things << subscription.variables.value(QStringLiteral("cloudid")).toString();
    }
    things.sort();
    return things;
}

// Why the store takes no outcome: its map at its size limit (nothing waits
// for that), or its pages held by a read of another process (waited for).
enum class StoreShut { MapFull, Held };

// Beside the store: what a stop could not store.
QString keptPath()
{
    return SystemHelper::configurationBasePath() + QStringLiteral("/auth.db-unstored");
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QStringList setAsideKeptFiles()
{
    const QFileInfo kept(keptPath());
    return kept.dir().entryList({kept.fileName() + QStringLiteral(".damaged-*")}, QDir::Files);
}

// The outcome store tries a failed write again within 20 to 100 ms, for
// the scope of what this returns.
auto shortOutcomeStoreRetries()
{
    qputenv("ZVX_OUTCOME_STORE_RETRY", "20");
    qputenv("ZVX_OUTCOME_STORE_RETRY_MAX", "100");
    return qScopeGuard([] {
        qunsetenv("ZVX_OUTCOME_STORE_RETRY");
        qunsetenv("ZVX_OUTCOME_STORE_RETRY_MAX");
    });
}
} // namespace
Q_DECLARE_METATYPE(StoreShut)

// Remote configuration requests over the realtime subscription and the
// outcome reports, against the cloud simulator (documents checked by
// graphql-js) with the real "auth" store.
class TestCloudTransactions : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void transactionChildren_data();
    void transactionChildren();
    void configurationChangeBecomesTransaction();
    void unsubscribedThingStaysStopped();
    void outcomeNeedsTheChangedRecord_data();
    void outcomeNeedsTheChangedRecord();
    void outcomesSurviveOutageAndRestart();
    void outcomesOutlastAnOutageOfEveryRequest_data();
    void outcomesOutlastAnOutageOfEveryRequest();
    void outcomeQueueHoldsADayOfABusyPractice();
    void outcomeQueueIsBoundedInBytes();
    void refusedOutcomeDoesNotHoldUpOthers_data();
    void refusedOutcomeDoesNotHoldUpOthers();
    void outcomesOfTheFormerSingleListAreCarriedOver();
    void formerListAtTheOldCapIsCarriedOverWhole();
    void outcomeCostDoesNotGrowWithTheQueue();
    void outcomesWaitForRoomInTheStore_data();
    void outcomesWaitForRoomInTheStore();
    void outcomesGoOnOnASmallMap_data();
    void outcomesGoOnOnASmallMap();
    void unstoredOutcomesOutlastACleanStop_data();
    void unstoredOutcomesOutlastACleanStop();
    void damagedKeptFileIsSetAside_data();
    void damagedKeptFileIsSetAside();
    void aStopBeforeTheStoreIsReadKeepsTheKeptFile();
    void keptOutcomesAreNumberedInTheFileBeforeTheStoreTakesThem();

private:
    std::unique_ptr<LegacyCloudManager> startManager();
    bool signIn(LegacyCloudManager *manager);
    QList<QVariantMap> updatesSent() const;
    // The outcome records in the store, in queue order; *bytes gets what
    // they take (keys and values).
    QList<QVariantMap> storedOutcomes(qint64 *bytes = nullptr) const;
    // The transaction id of the newest outcome record in the store; only
    // that record is parsed.
    QString newestStoredId() const;
    // The records under the outcomes' prefix, [key, value] each, in order.
    std::optional<QVariantList> storedRecords() const;
    // Every change handed to the store so far is on disk.
    void settleStore() const;
    // The "auth" store afresh, on a map of mapBytes.
    bool restartStoreWithMap(qint64 mapBytes);
    // The "auth" store closed and opened again, its file kept, on a map of
    // mapBytes.
    bool reopenStoreWithMap(qint64 mapBytes);
    // Closes the "auth" store and deletes its files.
    void dropStore();

    CloudSimulator *m_cloud = nullptr;
    StorageProvider *m_store = nullptr;
    int m_codes = 0;
    // How the simulator answers transactionUpdate.
    std::function<QVariantMap(const CloudSimulator::GraphQLRequest &, int *)> m_answer;
};

void TestCloudTransactions::initTestCase()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    SystemHelper::initConfigurationBasePath();
    qputenv("ZVX_TRANSACTION_UPDATE_RETRY", "100");
    qputenv("ZVX_TRANSACTION_UPDATE_RETRY_MAX", "400");
}

void TestCloudTransactions::init()
{
    // What a failed init() left, without the cleanup() that follows a test.
    dropStore();
    delete m_cloud;
    m_cloud = new CloudSimulator(this);
    QVERIFY(m_cloud->listen() > 0);
    m_cloud->exportEnvironment();
    m_answer = [](const CloudSimulator::GraphQLRequest &request, int *) -> QVariantMap {
        QVariantMap record = request.variables;
        record.insert(QStringLiteral("transaction_id"), request.variables.value(QStringLiteral("transactionid")));
        return {{QStringLiteral("data"), QVariantMap{{QStringLiteral("configurationChange"), record}}}};
    };
    m_cloud->graphQlHandler = [this](const CloudSimulator::GraphQLRequest &request, int *status) {
        return m_answer(request, status);
    };
    m_store = StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("auth"), nullptr);
    QVERIFY(m_store);
    QSignalSpy ready(m_store, &StorageProvider::initialized);
    m_store->start();
    // The new file's first commit is synced to disk: on a busy disk that
    // has taken over 5 s.
    QVERIFY(!ready.isEmpty() || ready.wait(30000));
}

void TestCloudTransactions::dropStore()
{
    // A store left open would keep the file's data for every later one of
    // the same name in this process, deleted or not.
    delete m_store;
    m_store = nullptr;
    const QString base = SystemHelper::configurationBasePath() + QStringLiteral("/auth.db");
    QFile::remove(base);
    QFile::remove(base + QStringLiteral("-lock"));
    QFile::remove(keptPath());
    for (const QString &name : setAsideKeptFiles())
        QFile::remove(QFileInfo(keptPath()).dir().filePath(name));
}

void TestCloudTransactions::cleanup()
{
    dropStore();
    QVERIFY2(m_cloud->invalidDocuments().isEmpty(), qPrintable(m_cloud->invalidDocuments().join('\n')));
    delete m_cloud;
    m_cloud = nullptr;
    qunsetenv("ZVX_RECONNECT_DELAYS");
}

std::unique_ptr<LegacyCloudManager> TestCloudTransactions::startManager()
{
    auto manager = std::make_unique<LegacyCloudManager>(nullptr, kAppId, m_store, CollectSettings{600000, 0});
    QSignalSpy initalized(manager.get(), &CloudManager::initalized);
    manager->start();
    if (!initalized.wait(5000))
        return nullptr;
    return manager;
}

bool TestCloudTransactions::signIn(LegacyCloudManager *manager)
{
    QSignalSpy established(manager, &CloudManager::establishedConnection);
    const QString code = QStringLiteral("code-%1").arg(++m_codes);
    m_cloud->issueCode(code, CloudSimulator::challengeFor(kVerifier), kRedirect);
    manager->exchangeAuthorizationCode(kVerifier, code, kRedirect);
    return established.wait(5000);
}

QList<QVariantMap> TestCloudTransactions::updatesSent() const
{
    QList<QVariantMap> sent;
    for (const auto &request : m_cloud->graphQlRequests) {
        if (isTransactionUpdate(request))
            sent << request.variables;
    }
    return sent;
}

std::optional<QVariantList> TestCloudTransactions::storedRecords() const
{
    auto *store = qobject_cast<UnqliteStorage *>(m_store);
    if (!store)
        return std::nullopt;
    QObject context;
    std::optional<QVariantList> records;
    store->readPrefix(QStringLiteral("transactionOutcomes/"), &context,
                      [&records](const QVariant &value) { records = value.toList(); },
                      [&records](const int &) { records = QVariantList(); });
    if (!QTest::qWaitFor([&records] { return records.has_value(); }, 10000))
        return std::nullopt;
    return records;
}

QString TestCloudTransactions::newestStoredId() const
{
    const std::optional<QVariantList> records = storedRecords();
    if (!records || records->isEmpty())
        return QString();
    const QByteArray value = records->last().toList().value(1).toByteArray();
    return QJsonDocument::fromJson(value).object().value(QStringLiteral("transactionid")).toString();
}

QList<QVariantMap> TestCloudTransactions::storedOutcomes(qint64 *bytes) const
{
    const std::optional<QVariantList> records = storedRecords();
    if (!records)
        return {};
    QList<QVariantMap> outcomes;
    qint64 total = 0;
    for (const QVariant &entry : std::as_const(*records)) {
        const QVariantList record = entry.toList();
        total += record.value(0).toString().toUtf8().size() + record.value(1).toByteArray().size();
        outcomes << QJsonDocument::fromJson(record.value(1).toByteArray()).toVariant().toMap();
    }
    if (bytes)
        *bytes = total;
    return outcomes;
}

void TestCloudTransactions::settleStore() const
{
    // The changes go to the store once control returns to the event loop;
    // a blocking read then waits behind them.
    QCoreApplication::processEvents();
    m_store->readSync(QStringLiteral("settled"));
}

bool TestCloudTransactions::restartStoreWithMap(qint64 mapBytes)
{
    dropStore();
    return reopenStoreWithMap(mapBytes);
}

bool TestCloudTransactions::reopenStoreWithMap(qint64 mapBytes)
{
    delete m_store;
    qputenv("ZVXKVMAPSIZE", QByteArray::number(mapBytes));
    m_store = StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("auth"), nullptr);
    QSignalSpy ready(m_store, &StorageProvider::initialized);
    m_store->start();
    const bool started = !ready.isEmpty() || ready.wait(30000);
    qunsetenv("ZVXKVMAPSIZE");
    return started;
}

void TestCloudTransactions::transactionChildren_data()
{
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QVariantMap>("expected");

    QTest::newRow("one item") << QVariantList{value(QStringLiteral("settings.network.dhcp"), true)}
                              << json(R"({"settings":{"children":{"network":{"children":{"dhcp":
                                      {"transaction":{"value":true,"state":"Pending"}}}}}}})");
    QTest::newRow("siblings") << QVariantList{value(QStringLiteral("settings.a"), 1), value(QStringLiteral("settings.b"), 2)}
                              << json(R"({"settings":{"children":{"a":{"transaction":{"value":1,"state":"Pending"}},
                                      "b":{"transaction":{"value":2,"state":"Pending"}}}}})");
    QTest::newRow("same name: later wins") << QVariantList{value(QStringLiteral("x"), 1), value(QStringLiteral("x"), 2)}
                                           << json(R"({"x":{"transaction":{"value":2,"state":"Pending"}}})");
    QTest::newRow("same name: objects merge")
        << QVariantList{value(QStringLiteral("x"), json(R"({"a":1,"b":1})")), value(QStringLiteral("x"), json(R"({"b":2})"))}
        << json(R"({"x":{"transaction":{"value":{"a":1,"b":2},"state":"Pending"}}})");
    QTest::newRow("message confirmation") << QVariantList{value(QStringLiteral("messages.confirm"), 42)}
                                          << json(R"({"messages":{"transaction":{"value":[{"message":
                                                  {"id":"42","tConf":"1700000000000"}}],"state":"Pending"}}})");
    QTest::newRow("leading dot") << QVariantList{value(QStringLiteral(".a"), 1)}
                                 << json(R"({"":{"children":{"a":{"transaction":{"value":1,"state":"Pending"}}}}})");
    QTest::newRow("two dots") << QVariantList{value(QStringLiteral("a..b"), 1)}
                              << json(R"({"a":{"children":{"":{"children":{"b":
                                      {"transaction":{"value":1,"state":"Pending"}}}}}}})");
    QTest::newRow("no value, empty name: skipped")
        << QVariantList{QVariantMap{{QStringLiteral("name"), QStringLiteral("a")}}, value(QString(), 1)} << QVariantMap();
    QVariantMap nullValue{{QStringLiteral("transaction"),
                           QVariantMap{{QStringLiteral("value"), QVariant::fromValue(nullptr)},
                                       {QStringLiteral("state"), QStringLiteral("Pending")}}}};
    QTest::newRow("null value is carried")
        << QVariantList{json(R"({"name":"a","value":null})")} << QVariantMap{{QStringLiteral("a"), nullValue}};
}

void TestCloudTransactions::transactionChildren()
{
    QFETCH(QVariantList, values);
    QFETCH(QVariantMap, expected);
    const QVariantMap tree = LegacyCloudManager::transactionChildren(values, 1700000000000);
    QCOMPARE(QJsonDocument::fromVariant(tree).toJson(QJsonDocument::Compact),
             QJsonDocument::fromVariant(expected).toJson(QJsonDocument::Compact));
    // A null value stays a present value, not a missing one.
    if (QTest::currentDataTag() == QByteArray("null value is carried"))
        QVERIFY(tree.value("a").toMap().value("transaction").toMap().contains("value"));
}

void TestCloudTransactions::configurationChangeBecomesTransaction()
{
    auto manager = startManager();
    QVERIFY(manager);
    QVERIFY(signIn(manager.get()));
    QSignalSpy transactions(manager.get(), &LegacyCloudManager::newTransaction);
    manager->subscribeThingTransaction(QStringLiteral("thing-1"));
    RealtimeSimulator *realtime = m_cloud->realtime();
    QTRY_COMPARE_WITH_TIMEOUT(configurationThings(realtime->active), QStringList{"thing-1"}, 5000);

    // Refused quietly or with a warning, never emitted.
    const QVariantList one{value(QStringLiteral("settings.network.location"), QStringLiteral("Room 2"))};
    realtime->publish(QStringLiteral("onConfigurationChange"), change(QStringLiteral("SEND_TO_DEVICE_OK"), "t-0", one));
    realtime->publish(QStringLiteral("onConfigurationChange"), change(QStringLiteral("NEW_REQUEST"), "t-0", {}));
    realtime->publish(QStringLiteral("onConfigurationChange"), change(QStringLiteral("NEW_REQUEST"), QString(), one));
    realtime->publish(QStringLiteral("onConfigurationChange"),
                      change(QStringLiteral("NEW_REQUEST"), "t-0", {QVariantMap{{QStringLiteral("name"), QStringLiteral("a")}}}));
    realtime->publish(QStringLiteral("onConfigurationChange"), change(QStringLiteral("NEW_REQUEST"), "t-1", one));
    QVERIFY(transactions.wait(5000));
    QCOMPARE(transactions.size(), 1);
    QCOMPARE(transactions.first().at(0).toString(), QStringLiteral("thing-1"));
    const QVariantMap expected = json(R"({"deviceData":{"children":{"settings":{"children":{"network":{"children":
        {"location":{"transaction":{"value":"Room 2","state":"Pending"}}}}}}},
        "transaction":{"id":"t-1","state":"Pending"}}})");
    QCOMPARE(transactions.first().at(1).toMap(), expected);
}

void TestCloudTransactions::unsubscribedThingStaysStopped()
{
    qputenv("ZVX_RECONNECT_DELAYS", "100");
    auto manager = startManager();
    QVERIFY(manager);
    QVERIFY(signIn(manager.get()));
    manager->subscribeThingTransaction(QStringLiteral("thing-1"));
    manager->subscribeThingTransaction(QStringLiteral("thing-2"));
    RealtimeSimulator *realtime = m_cloud->realtime();
    QTRY_COMPARE_WITH_TIMEOUT(configurationThings(realtime->active), (QStringList{"thing-1", "thing-2"}), 5000);

    manager->unsubscribeThingTransaction(QStringLiteral("thing-1"));
    QTRY_COMPARE_WITH_TIMEOUT(configurationThings(realtime->active), QStringList{"thing-2"}, 5000);

    // After a reconnection only the thing still ours is started again.
    const int startsBefore = configurationThings(realtime->starts).size();
    QSignalSpy established(manager.get(), &CloudManager::establishedConnection);
    realtime->dropConnections();
    QVERIFY(established.wait(5000));
    QTRY_COMPARE_WITH_TIMEOUT(configurationThings(realtime->active), QStringList{"thing-2"}, 5000);
    QTest::qWait(200);
    QCOMPARE(configurationThings(realtime->starts).size(), startsBefore + 1);

    QSignalSpy transactions(manager.get(), &LegacyCloudManager::newTransaction);
    realtime->publish(QStringLiteral("onConfigurationChange"),
                      change(QStringLiteral("NEW_REQUEST"), "t-9", {value(QStringLiteral("a"), 1)}));
    QVERIFY(transactions.wait(5000));
    QCOMPARE(transactions.first().at(0).toString(), QStringLiteral("thing-2"));
}

void TestCloudTransactions::outcomeNeedsTheChangedRecord_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QVariantMap>("body");
    // Refused by the cloud: the next transaction's outcome goes meanwhile.
    // Not judged (a failure on the way): everything waits in order.
    QTest::addColumn<bool>("refusal");
    QTest::newRow("errors beside data") << 200
                                        << json(R"({"data":{"configurationChange":{"transaction_id":"t-1"}},
                                                "errors":[{"message":"not allowed","errorType":"Unauthorized"}]})")
                                        << true;
    QTest::newRow("null result") << 200 << json(R"({"data":{"configurationChange":null}})") << true;
    QTest::newRow("server error") << 500 << json(R"({"message":"unavailable"})") << false;
}

void TestCloudTransactions::outcomeNeedsTheChangedRecord()
{
    QFETCH(int, status);
    QFETCH(QVariantMap, body);
    QFETCH(bool, refusal);
    const auto good = m_answer;
    int refusals = 2;
    m_answer = [&](const CloudSimulator::GraphQLRequest &request, int *code) -> QVariantMap {
        if (!isTransactionUpdate(request) || request.variables.value("transactionid") != "t-1" || refusals-- <= 0)
            return good(request, code);
        *code = status;
        return body;
    };
    auto manager = startManager();
    QVERIFY(manager);
    QVERIFY(signIn(manager.get()));
    QSignalSpy delivered(manager.get(), &LegacyCloudManager::transactionUpdateDelivered);
    manager->transactionUpdate(QStringLiteral("thing-1"), QStringLiteral("t-1"), QStringLiteral("CONFIRM_SUCCESS"));
    manager->transactionUpdate(QStringLiteral("thing-1"), QStringLiteral("t-2"), QStringLiteral("SEND_TO_DEVICE_ERROR"));

    // Two failed attempts of the first, then both are delivered; the
    // failed attempts are never counted as delivered.
    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 2, 5000);
    const QStringList order{delivered.at(0).at(1).toString(), delivered.at(1).at(1).toString()};
    QCOMPARE(order, refusal ? QStringList({"t-2", "t-1"}) : QStringList({"t-1", "t-2"}));
    const QList<QVariantMap> sent = updatesSent();
    QCOMPARE(sent.size(), 4);
    QList<QVariantMap> first;
    for (const QVariantMap &update : sent) {
        if (update.value(QStringLiteral("transactionid")) == QStringLiteral("t-1"))
            first << update;
    }
    QCOMPARE(first.size(), 3);
    // The time is the outcome's own, the same on every attempt.
    QCOMPARE(first.at(2).value(QStringLiteral("tsmod")), first.at(0).value(QStringLiteral("tsmod")));
    QCOMPARE(sent.at(0).value(QStringLiteral("request_values")).toList(),
             QVariantList{json(R"({"name":"","value":"","tsmodvalue":""})")});
    QCOMPARE(manager->pendingTransactionUpdates(), 0);
}

void TestCloudTransactions::outcomesSurviveOutageAndRestart()
{
    // No reconnect within the test once the connection is dropped.
    qputenv("ZVX_RECONNECT_DELAYS", "600000");
    QString firstTime;
    {
        auto manager = startManager();
        QVERIFY(manager);
        QVERIFY(signIn(manager.get()));
        QSignalSpy connection(manager.get(), &CloudManager::connectionChanged);
        m_cloud->realtime()->dropConnections();
        QTRY_VERIFY_WITH_TIMEOUT(!manager->isConnected(), 5000);

        manager->transactionUpdate(QStringLiteral("thing-1"), QStringLiteral("t-1"), QStringLiteral("SEND_TO_DEVICE_OK"));
        QTest::qWait(5);
        manager->transactionUpdate(QStringLiteral("thing-1"), QStringLiteral("t-1"), QStringLiteral("CONFIRM_SUCCESS"));
        QTest::qWait(300);
        QVERIFY(updatesSent().isEmpty());
        QCOMPARE(manager->pendingTransactionUpdates(), 2);
    }
    // Restart: the stored sign-in brings the connection back, and with it
    // the outcomes kept in the store.
    qputenv("ZVX_RECONNECT_DELAYS", "100");
    auto manager = startManager();
    QVERIFY(manager);
    QTRY_COMPARE_WITH_TIMEOUT(updatesSent().size(), 2, 10000);
    const QList<QVariantMap> sent = updatesSent();
    QCOMPARE(sent.at(0).value(QStringLiteral("state")).toString(), QStringLiteral("SEND_TO_DEVICE_OK"));
    QCOMPARE(sent.at(1).value(QStringLiteral("state")).toString(), QStringLiteral("CONFIRM_SUCCESS"));
    QVERIFY(sent.at(0).value(QStringLiteral("tsmod")).toLongLong() < sent.at(1).value(QStringLiteral("tsmod")).toLongLong());
    QVERIFY(sent.at(1).value(QStringLiteral("tsmod")).toLongLong() < QDateTime::currentMSecsSinceEpoch() - 200);
    QTRY_COMPARE_WITH_TIMEOUT(manager->pendingTransactionUpdates(), 0, 5000);
}

void TestCloudTransactions::outcomesOutlastAnOutageOfEveryRequest_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("service unavailable") << 503;
    // A proxy or captive portal in the way answers instead of the cloud.
    QTest::newRow("found") << 302;
    QTest::newRow("temporary redirect") << 307;
}

void TestCloudTransactions::outcomesOutlastAnOutageOfEveryRequest()
{
    QFETCH(int, status);
    qputenv("ZVX_TRANSACTION_UPDATE_RETRY", "20");
    qputenv("ZVX_TRANSACTION_UPDATE_RETRY_MAX", "50");
    const auto restore = qScopeGuard([] {
        qputenv("ZVX_TRANSACTION_UPDATE_RETRY", "100");
        qputenv("ZVX_TRANSACTION_UPDATE_RETRY_MAX", "400");
    });
    auto manager = startManager();
    QVERIFY(manager);
    QVERIFY(signIn(manager.get()));
    const auto good = m_answer;
    bool outage = true;
    int refused = 0;
    m_answer = [&](const CloudSimulator::GraphQLRequest &request, int *code) -> QVariantMap {
        if (!outage)
            return good(request, code);
        ++refused;
        *code = status;
        return json(R"({"message":"Service Unavailable"})");
    };
    QSignalSpy delivered(manager.get(), &LegacyCloudManager::transactionUpdateDelivered);
    manager->transactionUpdate(QStringLiteral("thing-1"), QStringLiteral("t-1"), QStringLiteral("SEND_TO_DEVICE_OK"));
    manager->transactionUpdate(QStringLiteral("thing-2"), QStringLiteral("t-2"), QStringLiteral("SEND_TO_DEVICE_ERROR"));
    manager->transactionUpdate(QStringLiteral("thing-1"), QStringLiteral("t-1"), QStringLiteral("CONFIRM_SUCCESS"));

    // More failed attempts than the three outcomes' refusals together may
    // be: counted as refusals, every one of them would have been dropped.
    QTRY_VERIFY_WITH_TIMEOUT(refused > 3 * 5, 10000);
    QCOMPARE(delivered.size(), 0);
    QCOMPARE(manager->pendingTransactionUpdates(), 3);
    outage = false;
    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 3, 5000);
    QStringList order;
    for (const auto &arguments : std::as_const(delivered))
        order << arguments.at(1).toString() + QLatin1Char(':') + arguments.at(2).toString();
    QCOMPARE(order, (QStringList{"t-1:SEND_TO_DEVICE_OK", "t-2:SEND_TO_DEVICE_ERROR", "t-1:CONFIRM_SUCCESS"}));
    QCOMPARE(manager->pendingTransactionUpdates(), 0);
}

// Signed out, so nothing goes: the queue keeps what a day without the cloud
// brings a busy practice, and only past that the oldest outcome gives way,
// named in the log.
void TestCloudTransactions::outcomeQueueHoldsADayOfABusyPractice()
{
    const int cap = 20000;
    auto manager = startManager();
    QVERIFY(manager);
    LogScan log;
    for (int i = 0; i < cap; ++i)
        manager->transactionUpdate(QStringLiteral("thing-%1").arg(i % 50), QStringLiteral("t-%1").arg(i),
                                   QStringLiteral("SEND_TO_DEVICE_ERROR"));
    QCOMPARE(manager->pendingTransactionUpdates(), cap);
    QVERIFY(log.linesContaining({QStringLiteral("outcome queue is full")}).isEmpty());

    manager->transactionUpdate(QStringLiteral("thing-1"), QStringLiteral("t-last"), QStringLiteral("CONFIRM_SUCCESS"));
    manager->transactionUpdate(QStringLiteral("thing-2"), QStringLiteral("t-after-last"), QStringLiteral("CONFIRM_SUCCESS"));
    QCOMPARE(manager->pendingTransactionUpdates(), cap);
    const QStringList dropped = log.linesContaining({QStringLiteral("outcome queue is full")});
    QCOMPARE(dropped.size(), 2);
    QVERIFY2(dropped.at(0).contains(QLatin1String("transaction t-0 ")), qPrintable(dropped.at(0)));
    QVERIFY2(dropped.at(1).contains(QLatin1String("transaction t-1 ")), qPrintable(dropped.at(1)));

    // The store holds the same queue, newest last. The changes commit in
    // their order: once the newest record is there, so is every change
    // before it. Thousands of records parsed each turn took seconds under
    // the sanitizers: only the newest is, until it is there.
    QTRY_COMPARE_WITH_TIMEOUT(newestStoredId(), QStringLiteral("t-after-last"), 10000);
    const QList<QVariantMap> stored = storedOutcomes();
    QCOMPARE(stored.size(), cap);
    QCOMPARE(stored.first().value(QStringLiteral("transactionid")).toString(), QStringLiteral("t-2"));
    QCOMPARE(stored.at(cap - 2).value(QStringLiteral("transactionid")).toString(), QStringLiteral("t-last"));
}

// Ids of any length: the stored queue stays within its bytes, and every
// outcome that gives way for it is named in the log.
void TestCloudTransactions::outcomeQueueIsBoundedInBytes()
{
    const qint64 maxBytes = 8 * 1024 * 1024;
    const QString filler(64 * 1024, QLatin1Char('x'));
    // All in one window of the log's limit on lines from one place.
    LogBurstClock clock;
    auto manager = startManager();
    QVERIFY(manager);
    LogScan log;
    const int pushed = 140;
    for (int i = 0; i < pushed; ++i)
        manager->transactionUpdate(QStringLiteral("thing-1"), QStringLiteral("t-%1-").arg(i) + filler,
                                   QStringLiteral("SEND_TO_DEVICE_OK"));
    const int kept = manager->pendingTransactionUpdates();
    QVERIFY2(kept > 100 && kept < pushed, qPrintable(QString::number(kept)));
    const QStringList dropped = log.linesContaining({QStringLiteral("outcome queue is full")});
    QCOMPARE(dropped.size(), pushed - kept);
    for (int i = 0; i < pushed - kept; ++i)
        QVERIFY2(dropped.at(i).contains(QStringLiteral("transaction t-%1-x").arg(i)), qPrintable(dropped.at(i)));

    QList<QVariantMap> stored;
    qint64 storedBytes = 0;
    QTRY_VERIFY_WITH_TIMEOUT(!(stored = storedOutcomes(&storedBytes)).isEmpty()
                                 && stored.last().value(QStringLiteral("transactionid")).toString().startsWith(
                                     QStringLiteral("t-%1-x").arg(pushed - 1)),
                             10000);
    QVERIFY2(storedBytes <= maxBytes, qPrintable(QString::number(storedBytes)));
    QCOMPARE(stored.size(), kept);
    QVERIFY(stored.first().value(QStringLiteral("transactionid")).toString().startsWith(
        QStringLiteral("t-%1-").arg(pushed - kept)));

    // The log keeps only so many of those lines from one place in a window:
    // one line counts the rest, at the latest when the queue goes.
    const int unnamed = pushed - kept - Logger::WarningBurst;
    QVERIFY2(unnamed > 0, qPrintable(QString::number(unnamed)));
    manager.reset();
    const QStringList counted = log.linesContaining({QStringLiteral("Transaction outcomes dropped for the full queue")});
    QCOMPARE(counted.size(), 1);
    QVERIFY2(counted.first().contains(QStringLiteral(": %1 more within").arg(unnamed)), qPrintable(counted.first()));
}

void TestCloudTransactions::refusedOutcomeDoesNotHoldUpOthers_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("GraphQL error") << 200;
    // With a token far from its refresh, a 403 is no token on its way out.
    QTest::newRow("forbidden") << 403;
}

void TestCloudTransactions::refusedOutcomeDoesNotHoldUpOthers()
{
    QFETCH(int, status);
    // A long wait after a refusal: the others must not wait with it.
    qputenv("ZVX_TRANSACTION_UPDATE_RETRY", "1500");
    qputenv("ZVX_TRANSACTION_UPDATE_RETRY_MAX", "1500");
    const auto restore = qScopeGuard([] {
        qputenv("ZVX_TRANSACTION_UPDATE_RETRY", "100");
        qputenv("ZVX_TRANSACTION_UPDATE_RETRY_MAX", "400");
    });
    const auto good = m_answer;
    int refusals = 1;
    m_answer = [&](const CloudSimulator::GraphQLRequest &request, int *code) -> QVariantMap {
        if (request.variables.value("transactionid") != "t-1" || refusals-- <= 0)
            return good(request, code);
        *code = status;
        if (status == 403)
            return json(R"({"message":"Forbidden"})");
        return json(R"({"data":{"configurationChange":null},"errors":[{"message":"busy","errorType":"Conflict"}]})");
    };
    auto manager = startManager();
    QVERIFY(manager);
    QVERIFY(signIn(manager.get()));
    QSignalSpy delivered(manager.get(), &LegacyCloudManager::transactionUpdateDelivered);
    manager->transactionUpdate(QStringLiteral("thing-1"), QStringLiteral("t-1"), QStringLiteral("SEND_TO_DEVICE_OK"));
    manager->transactionUpdate(QStringLiteral("thing-1"), QStringLiteral("t-1"), QStringLiteral("CONFIRM_SUCCESS"));
    manager->transactionUpdate(QStringLiteral("thing-2"), QStringLiteral("t-2"), QStringLiteral("SEND_TO_DEVICE_OK"));
    manager->transactionUpdate(QStringLiteral("thing-3"), QStringLiteral("t-3"), QStringLiteral("SEND_TO_DEVICE_ERROR"));

    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 4, 5000);
    QStringList order;
    for (const auto &arguments : std::as_const(delivered))
        order << arguments.at(1).toString() + QLatin1Char(':') + arguments.at(2).toString();
    // The refused transaction keeps its own order behind the others.
    QCOMPARE(order, (QStringList{"t-2:SEND_TO_DEVICE_OK", "t-3:SEND_TO_DEVICE_ERROR", "t-1:SEND_TO_DEVICE_OK",
                                 "t-1:CONFIRM_SUCCESS"}));
}

// A queue stored by an earlier version, as one list under one key: read
// back in its order, carried over into records of their own once (a restart
// finds each outcome once), and delivered with the outcomes' own times.
void TestCloudTransactions::outcomesOfTheFormerSingleListAreCarriedOver()
{
    const QByteArray former = R"([
        {"cloudid":"thing-1","transactionid":"t-1","state":"SEND_TO_DEVICE_OK","tsmod":"1700000000001","refusals":0},
        {"cloudid":"","transactionid":"t-x","state":"CONFIRM_SUCCESS","tsmod":"1700000000002","refusals":0},
        {"cloudid":"thing-2","transactionid":"t-2","state":"SEND_TO_DEVICE_ERROR","tsmod":"1700000000003","refusals":2},
        {"cloudid":"thing-1","transactionid":"t-1","state":"CONFIRM_SUCCESS","tsmod":"1700000000004","refusals":0}])";
    m_store->write(QStringLiteral("transactionOutcomes"), former, nullptr, {});
    QCOMPARE(m_store->readSync(QStringLiteral("transactionOutcomes")).toByteArray(), former);
    const auto named = [](const QList<QVariantMap> &outcomes) {
        QStringList names;
        for (const QVariantMap &outcome : outcomes)
            names << outcome.value(QStringLiteral("transactionid")).toString() + QLatin1Char(':')
                    + outcome.value(QStringLiteral("state")).toString() + QLatin1Char('@')
                    + outcome.value(QStringLiteral("tsmod")).toString();
        return names;
    };
    const QStringList expected{"t-1:SEND_TO_DEVICE_OK@1700000000001", "t-2:SEND_TO_DEVICE_ERROR@1700000000003",
                               "t-1:CONFIRM_SUCCESS@1700000000004"};
    {
        // Signed out: nothing goes.
        auto manager = startManager();
        QVERIFY(manager);
        QTRY_COMPARE_WITH_TIMEOUT(manager->pendingTransactionUpdates(), 3, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(named(storedOutcomes()), expected, 5000);
        QCOMPARE(storedOutcomes().at(1).value(QStringLiteral("refusals")).toInt(), 2);
        QList<int> codes;
        QVERIFY(!m_store->readSync(QStringLiteral("transactionOutcomes"), [&codes](const int &code) { codes << code; })
                     .isValid());
        QCOMPARE(codes, QList<int>{-6});
    }
    auto manager = startManager();
    QVERIFY(manager);
    QTRY_COMPARE_WITH_TIMEOUT(manager->pendingTransactionUpdates(), 3, 5000);
    QTest::qWait(100);
    QCOMPARE(manager->pendingTransactionUpdates(), 3);
    QVERIFY(signIn(manager.get()));
    QTRY_COMPARE_WITH_TIMEOUT(updatesSent().size(), 3, 5000);
    QCOMPARE(named(updatesSent()), expected);
    QTRY_COMPARE_WITH_TIMEOUT(manager->pendingTransactionUpdates(), 0, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(storedOutcomes().isEmpty(), 5000);
}

// What one outcome costs the store, queued and delivered, is the same in a
// short queue and in a long one: its record written, its record deleted.
void TestCloudTransactions::outcomeCostDoesNotGrowWithTheQueue()
{
    const int measured = 20;
    const int longQueue = 400;
    auto manager = startManager();
    QVERIFY(manager);
    QVERIFY(signIn(manager.get()));
    QVERIFY2(storeThreadWrites() >= 0, "the store's thread is not found");
    const auto good = m_answer;
    bool outage = false;
    m_answer = [&](const CloudSimulator::GraphQLRequest &request, int *code) -> QVariantMap {
        if (!outage)
            return good(request, code);
        return serviceUnavailable(code);
    };
    // The store's writes at each delivery.
    QList<qint64> writes;
    QObject context;
    connect(manager.get(), &LegacyCloudManager::transactionUpdateDelivered, &context,
            [&writes] { writes << storeThreadWrites(); });
    int next = 0;
    const auto add = [&] {
        manager->transactionUpdate(QStringLiteral("thing-%1").arg(next % 50), QStringLiteral("t-%1").arg(next),
                                   QStringLiteral("SEND_TO_DEVICE_OK"));
        ++next;
    };
    // Each outcome in an event of its own, as they come from the devices.
    const auto bytesPerOutcomeQueued = [&] {
        settleStore();
        const qint64 before = storeThreadWrites();
        for (int i = 0; i <= measured; ++i) {
            add();
            settleStore();
        }
        return (storeThreadWrites() - before) / (measured + 1);
    };
    // The cloud is back: the first deliveries.
    const auto bytesPerOutcomeDelivered = [&] {
        const qsizetype start = writes.size();
        outage = false;
        if (!QTest::qWaitFor([&] { return writes.size() > start + measured; }, 30000))
            return qint64(-1);
        return (writes.at(start + measured) - writes.at(start)) / measured;
    };

    outage = true;
    const qint64 queuedShort = bytesPerOutcomeQueued();
    const qint64 deliveredShort = bytesPerOutcomeDelivered();
    QTRY_COMPARE_WITH_TIMEOUT(manager->pendingTransactionUpdates(), 0, 10000);

    outage = true;
    while (next < 2 * (measured + 1) + longQueue)
        add();
    const qint64 queuedLong = bytesPerOutcomeQueued();
    const qint64 deliveredLong = bytesPerOutcomeDelivered();

    const QString figures = QStringLiteral("bytes per outcome queued %1 and delivered %2 with %3 waiting, %4 and %5 with "
                                           "%6 waiting")
                                .arg(queuedShort)
                                .arg(deliveredShort)
                                .arg(measured)
                                .arg(queuedLong)
                                .arg(deliveredLong)
                                .arg(longQueue);
    QVERIFY2(queuedShort > 0 && deliveredShort > 0, qPrintable(figures));
    QVERIFY2(queuedLong < 3 * queuedShort && deliveredLong < 3 * deliveredShort, qPrintable(figures));
}

// A queue stored by an earlier version up to its bound, which counted the
// list's bytes: every outcome comes over, though the keys of the records now
// count too, and the bound applies to what comes after, one for one.
void TestCloudTransactions::formerListAtTheOldCapIsCarriedOverWhole()
{
    const qint64 oldCap = 8 * 1024 * 1024;
    const QString longId = QString(440, QLatin1Char('x'));
    QByteArray former("[");
    int count = 0;
    for (;; ++count) {
        QJsonObject object;
        object.insert(QStringLiteral("cloudid"), QStringLiteral("thing-%1").arg(count % 50));
        object.insert(QStringLiteral("transactionid"), QStringLiteral("t-%1-").arg(count) + longId);
        object.insert(QStringLiteral("state"), QStringLiteral("SEND_TO_DEVICE_OK"));
        object.insert(QStringLiteral("tsmod"), QString::number(1700000000000 + count));
        object.insert(QStringLiteral("refusals"), 0);
        const QByteArray entry = QJsonDocument(object).toJson(QJsonDocument::Compact);
        if (former.size() + 1 + entry.size() + 1 > oldCap)
            break;
        former += (count > 0 ? "," : "") + entry;
    }
    former += ']';
    QVERIFY2(former.size() > oldCap - 1024, qPrintable(QString::number(former.size())));
    m_store->write(QStringLiteral("transactionOutcomes"), former, nullptr, {});
    QCOMPARE(m_store->readSync(QStringLiteral("transactionOutcomes")).toByteArray().size(), former.size());

    LogScan log;
    auto manager = startManager();
    QVERIFY(manager);
    QTRY_COMPARE_WITH_TIMEOUT(manager->pendingTransactionUpdates(), count, 10000);
    QVERIFY(log.linesContaining({QStringLiteral("outcome queue is full")}).isEmpty());
    // Carried over in one transaction: once the newest record is there, so
    // is every one.
    QTRY_VERIFY_WITH_TIMEOUT(newestStoredId().startsWith(QStringLiteral("t-%1-").arg(count - 1)), 20000);
    qint64 storedBytes = 0;
    const QList<QVariantMap> stored = storedOutcomes(&storedBytes);
    QCOMPARE(stored.size(), count);
    QVERIFY2(storedBytes > oldCap, qPrintable(QString::number(storedBytes)));
    QVERIFY(stored.first().value(QStringLiteral("transactionid")).toString().startsWith(QStringLiteral("t-0-")));
    QVERIFY(stored.last().value(QStringLiteral("transactionid")).toString().startsWith(
        QStringLiteral("t-%1-").arg(count - 1)));

    // A new outcome makes the oldest give way, and only that one.
    manager->transactionUpdate(QStringLiteral("thing-1"), QStringLiteral("t-new"), QStringLiteral("CONFIRM_SUCCESS"));
    QCOMPARE(manager->pendingTransactionUpdates(), count);
    const QStringList dropped = log.linesContaining({QStringLiteral("outcome queue is full")});
    QCOMPARE(dropped.size(), 1);
    QVERIFY2(dropped.first().contains(QLatin1String("transaction t-0-x")), qPrintable(dropped.first()));
}

void TestCloudTransactions::outcomesWaitForRoomInTheStore_data()
{
    QTest::addColumn<bool>("putFails"); // else the outcomes are stored and a removal fails
    QTest::newRow("a put fails") << true;
    QTest::newRow("a removal fails") << false;
}

// The store runs out of room and gets it back (another process holds a read
// open, so that no page freed meanwhile is used again, as a full disk would
// refuse them): what failed is written once there is room, the next outcome
// is not sent while the removal of a confirmed one waits, and after a restart
// the queue is exactly the outcomes the cloud has not confirmed, in order.
void TestCloudTransactions::outcomesWaitForRoomInTheStore()
{
    QFETCH(bool, putFails);
    const auto restoreRetry = shortOutcomeStoreRetries();
    QVERIFY(restartStoreWithMap(1024 * 1024));
    const auto good = m_answer;
    QSet<QString> accepted;
    m_answer = [&](const CloudSimulator::GraphQLRequest &request, int *code) -> QVariantMap {
        if (!isTransactionUpdate(request) || accepted.contains(request.variables.value("transactionid").toString()))
            return good(request, code);
        return serviceUnavailable(code);
    };
    const QStringList ids{"t-1", "t-2", "t-3", "t-4"};
    LogScan log;
    auto manager = startManager();
    QVERIFY(manager);
    QVERIFY(signIn(manager.get()));
    const auto add = [&] {
        for (const QString &id : ids)
            manager->transactionUpdate(QStringLiteral("thing-1"), id, QStringLiteral("SEND_TO_DEVICE_OK"));
    };
    if (!putFails) {
        add();
        QTRY_COMPARE_WITH_TIMEOUT(transactionIdsOf(storedOutcomes()), ids, 5000);
    }

    // The read held open elsewhere, then writes of the store's own process
    // until not even a few bytes fit.
    TestProcess pin;
    pin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    pin.start(TestSupport::programPath(QStringLiteral("zvx_kvstore_helper")), {QStringLiteral("pin"), QStringLiteral("auth")});
    QVERIFY(pin.waitForStarted(TestProcess::WaitMs));
    auto release = qScopeGuard([&pin] {
        pin.closeWriteChannel();
        pin.waitForFinished(TestProcess::WaitMs);
    });
    QByteArray pinned;
    QTRY_VERIFY_WITH_TIMEOUT((pinned += pin.readAllStandardOutput()).contains("pinned"), 5000);
    KvEngine::Database *filler = nullptr;
    QCOMPARE(KvEngine::open(&filler, SystemHelper::configurationBasePath() + QStringLiteral("/auth.db"),
                            KvEngine::OpenReadWrite),
             int(KvEngine::Ok));
    const auto closeFiller = qScopeGuard([&filler] { KvEngine::close(filler); });
    int writes = 0;
    for (int size = 32 * 1024; size >= 8; size /= 2) {
        const QByteArray value(size, 'f');
        int rc = KvEngine::Ok;
        do
            rc = KvEngine::store(filler, "filler", 6, value.constData(), value.size());
        while (rc == KvEngine::Ok && ++writes < 5000);
        // Full while the pinned read holds the pages a write would reuse:
        // a cause that goes with the reader.
        QCOMPARE(rc, int(KvEngine::Locked));
    }

    QSignalSpy delivered(manager.get(), &LegacyCloudManager::transactionUpdateDelivered);
    const qsizetype sentBefore = updatesSent().size();
    accepted << QStringLiteral("t-1");
    if (putFails)
        add();
    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, 5000);
    // The store is tried again after a pause, and fails again.
    const auto failures = [&log] {
        return log.linesContaining({QStringLiteral("Could not store the transaction outcomes")});
    };
    QVERIFY2(QTest::qWaitFor([&failures] { return failures().size() >= 2; }, 10000),
             qPrintable(failures().join(QLatin1Char('\n'))));
    if (!putFails) {
        // t-1 is confirmed, its record is still there: t-2 must not go.
        const QStringList sent = transactionIdsOf(updatesSent().mid(sentBefore));
        QVERIFY(!sent.isEmpty());
        QCOMPARE(QSet<QString>(sent.cbegin(), sent.cend()), QSet<QString>{"t-1"});
    }

    // Room again: every waiting outcome is stored, the confirmed one is not.
    release.dismiss();
    pin.closeWriteChannel();
    QVERIFY(pin.waitForEnd(TestProcess::WaitMs));
    QCOMPARE(pin.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(transactionIdsOf(storedOutcomes()), ids.mid(1), 10000);
    QCOMPARE(manager->pendingTransactionUpdates(), 3);
    // Each failure said what waits on the store, and why.
    QVERIFY(failures().size() >= 2);
    QVERIFY2(failures().constFirst().contains(QLatin1String("another process holds the store"))
                 && failures().constFirst().contains(QLatin1String("wait on the store")),
             qPrintable(failures().constFirst()));

    manager.reset();
    const qsizetype sentBeforeRestart = updatesSent().size();
    accepted = QSet<QString>(ids.cbegin(), ids.cend());
    qputenv("ZVX_RECONNECT_DELAYS", "100");
    manager = startManager();
    QVERIFY(manager);
    QSignalSpy deliveredAfterRestart(manager.get(), &LegacyCloudManager::transactionUpdateDelivered);
    QTRY_COMPARE_WITH_TIMEOUT(deliveredAfterRestart.size(), 3, 10000);
    QStringList order;
    for (const auto &arguments : std::as_const(deliveredAfterRestart))
        order << arguments.at(1).toString();
    QCOMPARE(order, ids.mid(1));
    QVERIFY(!transactionIdsOf(updatesSent().mid(sentBeforeRestart)).contains(QStringLiteral("t-1")));
    QCOMPARE(manager->pendingTransactionUpdates(), 0);
}

void TestCloudTransactions::outcomesGoOnOnASmallMap_data()
{
    QTest::addColumn<qint64>("mapBytes");
    QTest::addColumn<bool>("restart"); // else the deliveries meet new outcomes
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("burst"); // outcomes that come in one event
    // One at a time, the outage fills the map to its last page.
    QTest::newRow("64 KiB, outage then restart") << qint64(64 * 1024) << true << 400 << 1;
    QTest::newRow("64 KiB, deliveries meeting new outcomes") << qint64(64 * 1024) << false << 400 << 20;
    QTest::newRow("256 KiB, outage then restart") << qint64(256 * 1024) << true << 1600 << 1;
    QTest::newRow("256 KiB, deliveries meeting new outcomes") << qint64(256 * 1024) << false << 1600 << 20;
}

// A map far smaller than what comes (ZVXKVMAPSIZE): outcomes that come
// during an outage, or faster than the cloud takes them, fill it. Every
// outcome with a record is delivered all the same, in order; those the map
// cannot hold are dropped and counted in the log.
void TestCloudTransactions::outcomesGoOnOnASmallMap()
{
    QFETCH(qint64, mapBytes);
    QFETCH(bool, restart);
    QFETCH(int, count);
    QFETCH(int, burst);
    qputenv("ZVX_OUTCOME_STORE_RETRY", "20");
    qputenv("ZVX_OUTCOME_STORE_RETRY_MAX", "100");
    qputenv("ZVX_TRANSACTION_UPDATE_RETRY", "20");
    qputenv("ZVX_TRANSACTION_UPDATE_RETRY_MAX", "50");
    const auto restoreRetry = qScopeGuard([] {
        qunsetenv("ZVX_OUTCOME_STORE_RETRY");
        qunsetenv("ZVX_OUTCOME_STORE_RETRY_MAX");
        qputenv("ZVX_TRANSACTION_UPDATE_RETRY", "100");
        qputenv("ZVX_TRANSACTION_UPDATE_RETRY_MAX", "400");
    });
    QVERIFY(restartStoreWithMap(mapBytes));
    const auto good = m_answer;
    bool outage = restart;
    m_answer = [&](const CloudSimulator::GraphQLRequest &request, int *code) -> QVariantMap {
        if (!isTransactionUpdate(request) || !outage)
            return good(request, code);
        return serviceUnavailable(code);
    };
    LogScan log;
    auto manager = startManager();
    QVERIFY(manager);
    QVERIFY(signIn(manager.get()));
    QStringList delivered;
    const auto track = [&delivered](LegacyCloudManager *bridge) {
        connect(bridge, &LegacyCloudManager::transactionUpdateDelivered, bridge,
                [&delivered](const QString &, const QString &id) { delivered << id; });
    };
    track(manager.get());
    QStringList ids;
    for (int i = 0; i < count; ++i) {
        ids << QStringLiteral("t-%1").arg(i);
        manager->transactionUpdate(QStringLiteral("thing-%1").arg(i % 50), ids.last(), QStringLiteral("SEND_TO_DEVICE_OK"));
        if (i % burst == burst - 1)
            QTest::qWait(1);
    }

    QStringList expected;
    if (restart) {
        // The store is given what it can take, then the connector ends as a
        // kill would leave it: what is on disk is what comes back.
        QTest::qWait(300);
        settleStore();
        QVERIFY(delivered.isEmpty());
        manager.reset();
        QVERIFY(reopenStoreWithMap(mapBytes));
        expected = transactionIdsOf(storedOutcomes());
        QVERIFY2(expected.size() > 10, qPrintable(QString::number(expected.size())));
        outage = false;
        qputenv("ZVX_RECONNECT_DELAYS", "100");
        manager = startManager();
        QVERIFY(manager);
        track(manager.get());
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), expected.size(), 30000);
        QCOMPARE(delivered, expected);
        QCOMPARE(manager->pendingTransactionUpdates(), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(manager->pendingTransactionUpdates(), 0, 30000);
        // In order, the newest among them; the others were dropped, each
        // named or counted.
        qsizetype at = -1;
        for (const QString &id : std::as_const(delivered)) {
            const qsizetype index = ids.indexOf(id, at + 1);
            QVERIFY2(index > at, qPrintable(id));
            at = index;
        }
        QCOMPARE(delivered.last(), ids.last());
        // Every line reaches this handler, those the log itself leaves out
        // included.
        const qsizetype named = log.linesContaining({QStringLiteral("outcome queue is full")}).size();
        QCOMPARE(delivered.size() + named, qsizetype(count));
    }
    QTRY_VERIFY_WITH_TIMEOUT(storedOutcomes().isEmpty(), 10000);
}

void TestCloudTransactions::unstoredOutcomesOutlastACleanStop_data()
{
    QTest::addColumn<StoreShut>("shut");
    // Else the outcomes are stored first, and the removal of a delivered
    // one is what the store does not take.
    QTest::addColumn<bool>("outcomes");
    QTest::addColumn<int>("stops"); // before the cause goes
    // The cause goes just before the stop, whose last transaction then
    // stores what waited.
    QTest::addColumn<bool>("goneAtTheStop");
    QTest::newRow("map full, outcomes") << StoreShut::MapFull << true << 1 << false;
    QTest::newRow("map full, outcomes, two stops") << StoreShut::MapFull << true << 2 << false;
    QTest::newRow("held, outcomes") << StoreShut::Held << true << 1 << false;
    QTest::newRow("held, outcomes, two stops") << StoreShut::Held << true << 2 << false;
    QTest::newRow("held, a removal") << StoreShut::Held << false << 1 << false;
    QTest::newRow("held, a removal, two stops") << StoreShut::Held << false << 2 << false;
    QTest::newRow("held, let go as it stops") << StoreShut::Held << true << 1 << true;
}

// Outcomes the store cannot take, and the removal of a delivered one it
// cannot make, wait in memory; a clean stop keeps them in the file beside
// the store. Once the cause is gone, the next start delivers every outcome
// once, in the order they came, and the file goes.
void TestCloudTransactions::unstoredOutcomesOutlastACleanStop()
{
    QFETCH(StoreShut, shut);
    QFETCH(bool, outcomes);
    QFETCH(int, stops);
    QFETCH(bool, goneAtTheStop);
    // Held: tried again soon, or (the cause going at the stop) not before
    // the stop.
    qputenv("ZVX_OUTCOME_STORE_RETRY", goneAtTheStop ? "600000" : "20");
    qputenv("ZVX_OUTCOME_STORE_RETRY_MAX", goneAtTheStop ? "600000" : "100");
    qputenv("ZVX_RECONNECT_DELAYS", "100");
    const auto restoreRetry = qScopeGuard([] {
        qunsetenv("ZVX_OUTCOME_STORE_RETRY");
        qunsetenv("ZVX_OUTCOME_STORE_RETRY_MAX");
    });
    constexpr qint64 kSmallMap = 1024 * 1024;
    QVERIFY(restartStoreWithMap(kSmallMap));
    const auto good = m_answer;
    QSet<QString> accepted;
    bool outage = true;
    m_answer = [&](const CloudSimulator::GraphQLRequest &request, int *code) -> QVariantMap {
        if (!isTransactionUpdate(request) || !outage
            || accepted.contains(request.variables.value("transactionid").toString()))
            return good(request, code);
        return serviceUnavailable(code);
    };
    LogScan log;
    const auto failures = [&log] {
        return log.linesContaining({QStringLiteral("Could not store the transaction outcomes")}).size();
    };
    QStringList delivered;
    const auto track = [&delivered](LegacyCloudManager *bridge) {
        connect(bridge, &LegacyCloudManager::transactionUpdateDelivered, bridge,
                [&delivered](const QString &, const QString &id) { delivered << id; });
    };
    QStringList ids;
    const auto add = [&ids](LegacyCloudManager *bridge, int count) {
        for (int i = 0; i < count; ++i) {
            ids << QStringLiteral("t-%1").arg(ids.size() + 1);
            bridge->transactionUpdate(QStringLiteral("thing-1"), ids.last(), QStringLiteral("SEND_TO_DEVICE_OK"));
        }
    };
    auto manager = startManager();
    QVERIFY(manager);
    QVERIFY(signIn(manager.get()));
    track(manager.get());
    if (!outcomes) {
        add(manager.get(), 4);
        QTRY_COMPARE_WITH_TIMEOUT(transactionIdsOf(storedOutcomes()), ids, 5000);
    }

    // Shut: the map filled to its last page, or a read held open elsewhere
    // and writes until not even a few bytes fit.
    std::optional<TestProcess> pin;
    KvEngine::Database *filler = nullptr;
    const auto closeFiller = qScopeGuard([&filler] {
        if (filler)
            KvEngine::close(filler);
    });
    if (shut == StoreShut::Held) {
        pin.emplace();
        pin->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        pin->start(TestSupport::programPath(QStringLiteral("zvx_kvstore_helper")),
                   {QStringLiteral("pin"), QStringLiteral("auth")});
        QVERIFY(pin->waitForStarted(TestProcess::WaitMs));
        QByteArray pinned;
        QTRY_VERIFY_WITH_TIMEOUT((pinned += pin->readAllStandardOutput()).contains("pinned"), 5000);
    }
    QCOMPARE(KvEngine::open(&filler, SystemHelper::configurationBasePath() + QStringLiteral("/auth.db"),
                            KvEngine::OpenReadWrite),
             int(KvEngine::Ok));
    int writes = 0;
    const int refusal = shut == StoreShut::Held ? int(KvEngine::Locked) : int(KvEngine::MapFull);
    for (int size = 32 * 1024; size >= 8; size /= 2) {
        const QByteArray value(size, 'f');
        int rc = KvEngine::Ok;
        do {
            // Held, the one key written again takes new pages each time.
            const QByteArray key = shut == StoreShut::Held ? QByteArray("filler") : "filler-" + QByteArray::number(writes);
            rc = KvEngine::store(filler, key.constData(), int(key.size()), value.constData(), value.size());
        } while (rc == KvEngine::Ok && ++writes < 5000);
        QCOMPARE(rc, refusal);
    }
    const auto letGo = [&] {
        KvEngine::close(std::exchange(filler, nullptr));
        if (pin) {
            pin->closeWriteChannel();
            QVERIFY(pin->waitForEnd(TestProcess::WaitMs));
            QCOMPARE(pin->exitCode(), 0);
        }
    };

    qsizetype failed = failures();
    if (outcomes) {
        add(manager.get(), 4);
    } else {
        // Delivered, its record stays: the next ones wait for its removal.
        accepted << QStringLiteral("t-1");
        QTRY_COMPARE_WITH_TIMEOUT(delivered, QStringList{"t-1"}, 5000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(failures() > failed, 10000);
    if (goneAtTheStop) {
        letGo();
        if (QTest::currentTestFailed())
            return;
    }
    for (int stop = 1; stop <= stops; ++stop) {
        const QStringList kept = log.linesContaining({QStringLiteral("are kept in ") + keptPath()});
        manager.reset();
        // The stop waits for its last transaction: what it stores is not
        // kept besides.
        QCOMPARE(log.linesContaining({QStringLiteral("are kept in ") + keptPath()}).size(),
                 kept.size() + (goneAtTheStop ? 0 : 1));
        QCOMPARE(QFile::exists(keptPath()), !goneAtTheStop);
        if (stop == stops)
            break;
        // Started again before the cause goes: nothing gets through, and
        // the next stop keeps all of it and what came since.
        failed = failures();
        manager = startManager();
        QVERIFY(manager);
        track(manager.get());
        QTRY_VERIFY_WITH_TIMEOUT(failures() > failed, 10000);
        failed = failures();
        add(manager.get(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(failures() > failed, 10000);
        QCOMPARE(manager->pendingTransactionUpdates(), int(ids.size() - (outcomes ? 0 : 1)));
    }
    if (!goneAtTheStop) {
        letGo();
        if (QTest::currentTestFailed())
            return;
    }
    if (shut == StoreShut::MapFull) {
        // A larger map.
        QVERIFY(reopenStoreWithMap(4 * kSmallMap));
    }

    // Started once the cause is gone: every outcome once, in order.
    outage = false;
    const qsizetype sentBefore = updatesSent().size();
    manager = startManager();
    QVERIFY(manager);
    track(manager.get());
    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), ids.size(), 10000);
    QCOMPARE(delivered, ids);
    QTRY_COMPARE_WITH_TIMEOUT(manager->pendingTransactionUpdates(), 0, 5000);
    // Confirmed once: the delivered one is not even asked again.
    if (!outcomes)
        QVERIFY(!transactionIdsOf(updatesSent().mid(sentBefore)).contains(QStringLiteral("t-1")));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(keptPath()), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(storedOutcomes().isEmpty(), 5000);
    QVERIFY(setAsideKeptFiles().isEmpty());
}

void TestCloudTransactions::damagedKeptFileIsSetAside_data()
{
    QTest::addColumn<QByteArray>("contents"); // else a kept file of one damaged change
    QTest::newRow("no kept file") << QByteArray("not a kept file at all");
    // The header of a kept file that claims far more than a stop keeps.
    QByteArray huge;
    {
        QDataStream out(&huge, QIODevice::WriteOnly);
        out << quint32(0x5a564b46) << quint32(1) << quint32(0x5a56544f) << quint32(0x7fffffff) << quint32(0x7fffffff);
    }
    QTest::newRow("claims too much") << huge;
    QTest::newRow("a damaged change") << QByteArray();
}

// A kept file that is damaged or hostile is set aside and said; the stored
// outcomes go on as at any start.
void TestCloudTransactions::damagedKeptFileIsSetAside()
{
    QFETCH(QByteArray, contents);
    qputenv("ZVX_RECONNECT_DELAYS", "100");
    const auto good = m_answer;
    bool outage = true;
    m_answer = [&](const CloudSimulator::GraphQLRequest &request, int *code) -> QVariantMap {
        if (!isTransactionUpdate(request) || !outage)
            return good(request, code);
        return serviceUnavailable(code);
    };
    auto manager = startManager();
    QVERIFY(manager);
    QVERIFY(signIn(manager.get()));
    for (const char *id : {"t-1", "t-2"})
        manager->transactionUpdate(QStringLiteral("thing-1"), QString::fromLatin1(id), QStringLiteral("SEND_TO_DEVICE_OK"));
    QTRY_COMPARE_WITH_TIMEOUT(transactionIdsOf(storedOutcomes()), (QStringList{"t-1", "t-2"}), 5000);
    manager.reset();
    QVERIFY(!QFile::exists(keptPath()));
    if (contents.isEmpty()) {
        QString error;
        QCOMPARE(KeptFile::save(keptPath(), 0x5a56544f, {QByteArray("\x00\x01garbage", 9)}, &error), 0);
    } else {
        QVERIFY(writeBytes(keptPath(), contents));
    }
    const QByteArray before = fileBytes(keptPath());

    LogScan log;
    outage = false;
    manager = startManager();
    QVERIFY(manager);
    QSignalSpy delivered(manager.get(), &LegacyCloudManager::transactionUpdateDelivered);
    manager->transactionUpdate(QStringLiteral("thing-1"), QStringLiteral("t-3"), QStringLiteral("SEND_TO_DEVICE_OK"));
    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 3, 10000);
    QStringList order;
    for (const auto &arguments : std::as_const(delivered))
        order << arguments.at(1).toString();
    QCOMPARE(order, (QStringList{"t-1", "t-2", "t-3"}));
    // Set aside as it was, never deleted, and said.
    QVERIFY(!QFile::exists(keptPath()));
    const QStringList aside = setAsideKeptFiles();
    QCOMPARE(aside.size(), 1);
    QCOMPARE(fileBytes(QFileInfo(keptPath()).dir().filePath(aside.constFirst())), before);
    const QStringList said = log.linesContaining({QStringLiteral("is set aside as")});
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.constFirst().contains(keptPath()), qPrintable(said.constFirst()));
}

namespace {
// A kept outcome that came before the store was read, in the form a stop
// writes it: unnumbered.
QByteArray unnumberedKeptOutcome(const char *transaction)
{
    QByteArray record;
    QDataStream out(&record, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << quint8(1) << quint64(0)
        << QStringLiteral(R"({"cloudid":"thing-1","transactionid":"%1","state":"SEND_TO_DEVICE_OK","tsmod":"",)"
                          R"("refusals":0})")
               .arg(QLatin1String(transaction))
               .toUtf8();
    return record;
}
} // namespace

// A stop that comes before the stored outcomes are read (the store's first
// answer still on its way) has not read the file an earlier stop kept
// either: the file stays as it was, and the next start stores what it keeps.
void TestCloudTransactions::aStopBeforeTheStoreIsReadKeepsTheKeptFile()
{
    QString error;
    QCOMPARE(KeptFile::save(keptPath(), 0x5a56544f, {unnumberedKeptOutcome("t-kept")}, &error), 0);
    const QByteArray before = fileBytes(keptPath());
    for (int stop = 0; stop < 2; ++stop) {
        // Gone before the event loop brings the store's answer.
        auto early = std::make_unique<LegacyCloudManager>(nullptr, kAppId, m_store, CollectSettings{600000, 0});
        early->start();
        early.reset();
        QCOMPARE(fileBytes(keptPath()), before);
    }
    auto manager = startManager();
    QVERIFY(manager);
    QTRY_COMPARE_WITH_TIMEOUT(transactionIdsOf(storedOutcomes()), QStringList{"t-kept"}, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(keptPath()), 10000);
    QVERIFY(setAsideKeptFiles().isEmpty());
}

// Kept outcomes that had no numbers get theirs at the start that takes
// them, and the file says them before the store is asked to write them: a
// start killed after the store took them and before the file went finds
// them stored, and stores them no second time under other numbers.
void TestCloudTransactions::keptOutcomesAreNumberedInTheFileBeforeTheStoreTakesThem()
{
    const auto restoreRetry = shortOutcomeStoreRetries();
    QVERIFY(restartStoreWithMap(1024 * 1024));
    QString error;
    QCOMPARE(KeptFile::save(keptPath(), 0x5a56544f, {unnumberedKeptOutcome("t-kept")}, &error), 0);
    // The map full: the outcome waits in memory, the kept file as it is
    // between the start's taking it and the store's.
    KvEngine::Database *filler = nullptr;
    const auto closeFiller = qScopeGuard([&filler] {
        if (filler)
            KvEngine::close(filler);
    });
    QCOMPARE(KvEngine::open(&filler, SystemHelper::configurationBasePath() + QStringLiteral("/auth.db"),
                            KvEngine::OpenReadWrite),
             int(KvEngine::Ok));
    int writes = 0;
    for (int size = 32 * 1024; size >= 8; size /= 2) {
        const QByteArray value(size, 'f');
        int rc = KvEngine::Ok;
        do {
            const QByteArray key = "filler-" + QByteArray::number(writes);
            rc = KvEngine::store(filler, key.constData(), int(key.size()), value.constData(), value.size());
        } while (rc == KvEngine::Ok && ++writes < 5000);
        QCOMPARE(rc, int(KvEngine::MapFull));
    }
    LogScan log;
    auto manager = startManager();
    QVERIFY(manager);
    QTRY_VERIFY_WITH_TIMEOUT(!log.linesContaining({QStringLiteral("Could not store the transaction outcomes")}).isEmpty(),
                             10000);
    const QByteArray atAKill = fileBytes(keptPath());
    QVERIFY(!atAKill.isEmpty());
    // A clean stop keeps it again; a larger map takes it.
    manager.reset();
    KvEngine::close(std::exchange(filler, nullptr));
    QVERIFY(reopenStoreWithMap(4 * 1024 * 1024));
    manager = startManager();
    QVERIFY(manager);
    QTRY_COMPARE_WITH_TIMEOUT(transactionIdsOf(storedOutcomes()), QStringList{"t-kept"}, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(keptPath()), 10000);
    manager.reset();

    // Killed once the store held it, before the file went.
    QVERIFY(writeBytes(keptPath(), atAKill));
    manager = startManager();
    QVERIFY(manager);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(keptPath()), 10000);
    QCOMPARE(transactionIdsOf(storedOutcomes()), QStringList{"t-kept"});
    QVERIFY(setAsideKeptFiles().isEmpty());
}

QTEST_MAIN(TestCloudTransactions)
#include "tst_cloudtransactions.moc"
