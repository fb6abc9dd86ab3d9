/*
 * Drives a LegacyCloudManager against a simulated cloud on the same machine and checks which
 * GraphQL mutations it sends, in what order, with which credentials, and which update times it
 * reports back. Helpers build a device read out of nested maps; a test hands it to
 * writeDeviceRead, then compares the requests recorded by the simulator with the signals the
 * manager emits. Each test row gets a fresh simulator and manager from init. The m_ fields steer
 * the simulator's handler, which reads them at every request, so a test sets them before it
 * writes.
 */
#include "cloudsimulator.h"
#include "legacycloudmanager.h"
#include "legacycloudmanager_p.h"

#include <QJsonDocument>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

namespace {
const QString kAppId = QStringLiteral("ZorvexConnector:2025.04.0.883");
const QString kRedirect = QStringLiteral("http://127.0.0.1:50321");
// These 45 characters lie within the 43 to 128 that PKCE allows for a code verifier. signIn uses
// it twice, for the challenge and for the exchange, and the two must match.
const QString kVerifier = QStringLiteral("verifier-0123456789-0123456789-0123456789-xyz");
// Anonymous writes are identified by this serial: it is their "sn" variable and the first argument
// of writtenUnregisteredDevice.
const QString kSerial = QStringLiteral("SN-100");
// Signed-in writes are identified by this id instead: it is their "thingid" variable and the first
// argument of written.
const QString kCloudId = QStringLiteral("thing-100");

// A leaf of the settings or info tree. The modification time matters: flatten leaves out a leaf
// that has none, and a waiting read is filtered by it.
QVariantMap valueNode(const QVariant &value, qint64 modified)
{
    return {{QStringLiteral("value"), value}, {QStringLiteral("ts-mod-value"), modified}};
}

// An inner level of the tree. Its own name is not in here: it is the key under which the parent
// holds it, or the section name for the topmost group.
QVariantMap group(const QVariantMap &children)
{
    return {{QStringLiteral("children"), children}};
}

// Every value is derived from the index, so a test can tell from what arrived which row it was:
// row 3 has id 3, code 103, tAdd 1003 and the text "Message 3". The rows come in ascending tAdd,
// oldest first.
QVariantList messageRows(int count)
{
    QVariantList rows;
    for (int i = 0; i < count; ++i) {
        rows << QVariantMap{{QStringLiteral("message"),
                             QVariantMap{{QStringLiteral("id"), i}, {QStringLiteral("level"), QStringLiteral("warning")},
                                         {QStringLiteral("msg"), QStringLiteral("Message %1").arg(i)},
                                         {QStringLiteral("code"), 100 + i}, {QStringLiteral("tAdd"), 1000 + i},
                                         {QStringLiteral("confirmable"), i % 2 == 0}}}};
    }
    return rows;
}

// Works like messageRows, but with text ids: row 2 has id "R2" and tAdd 2002. The reportData is
// JSON kept as a string, which must reach the cloud as that same string and not as an object.
QVariantList reportRows(int count)
{
    QVariantList rows;
    for (int i = 0; i < count; ++i) {
        rows << QVariantMap{{QStringLiteral("report"),
                             QVariantMap{{QStringLiteral("id"), QStringLiteral("R%1").arg(i)},
                                         {QStringLiteral("reportData"), QStringLiteral("{\"cycle\":%1}").arg(i)},
                                         {QStringLiteral("tAdd"), 2000 + i}, {QStringLiteral("status"), QStringLiteral("ok")}}}};
    }
    return rows;
}

// The rows of a table node ("messages" or "reports").
QVariantMap table(const QString &section, int count)
{
    return {{QStringLiteral("value"), section == QLatin1String("reports") ? reportRows(count) : messageRows(count)}};
}

// The three texts come back in anonymous writes as sn, model and name, and the time becomes
// ts_mod_latest, the update time the cloud is asked to confirm. An empty cloudId stands for a
// device that is not registered; its sections are still stored, under the empty key.
DeviceRead readWith(const QString &cloudId, const QVariantMap &sections, qint64 time = 5000)
{
    return DeviceRead({kSerial, QStringLiteral("REF-7"), QStringLiteral("Autoclave")}, QDateTime::fromMSecsSinceEpoch(time, Qt::UTC),
                      {{cloudId, QVariantMap{{QStringLiteral("deviceData"), group(sections)}}}});
}

// A message row of the SQL store, changed at the given time.
QVariantMap row(const QString &msg, qint64 changed)
{
    return QVariantMap{{QStringLiteral("message"), QVariantMap{{QStringLiteral("msg"), msg}, {QStringLiteral("modifierTimestamp"), changed}}}};
}

// One member of every entry of the list variable, across the requests.
QStringList sentFrom(const QList<CloudSimulator::GraphQLRequest> &requests, const QString &list, const QString &member)
{
    // Keeps the order of the requests and, within each, of the entries. A request without the
    // variable yields an empty list and adds nothing, so requests of different operations can be
    // passed together.
    QStringList sent;
    for (const CloudSimulator::GraphQLRequest &request : requests) {
        for (const QVariant &entry : request.variables.value(list).toList())
            sent << entry.toMap().value(member).toString();
    }
    return sent;
}

// Takes the name from the document text, so "mutation addReports(..." gives "addReports". A
// document that does not start with a named mutation gives an empty string.
QString operationOf(const CloudSimulator::GraphQLRequest &request)
{
    // Static, so that the pattern is compiled once and not for every request.
    static const QRegularExpression name(QStringLiteral("^mutation (\\w+)"));
    return name.match(request.query).captured(1);
}
} // namespace

// The cloud bridge's data mutations against the cloud simulator, every
// document validated by graphql-js.
class TestCloudDataWriting : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    // Qt Test runs init and cleanup around every data row, not just once per test function, and a
    // slot ending in _data supplies the rows for the slot of the same name.
    void init();
    void cleanup();
    void flatten_data();
    void flatten();
    void sectionsGoInTheirOrder_data();
    void sectionsGoInTheirOrder();
    void reportsGoLastWithTheApiKey_data();
    void reportsGoLastWithTheApiKey();
    void tablesGoInBatchesOldestFirst_data();
    void tablesGoInBatchesOldestFirst();
    void messagesWithoutTextAreNeverSent_data();
    void messagesWithoutTextAreNeverSent();
    void tooLargeWriteIsSplitNeverDropped_data();
    void tooLargeWriteIsSplitNeverDropped();
    void oversizedEntryIsPassedOver();
    void outageAdvancesNoUpdateTime();
    void readReleasedAfterAWriteLeavesOutWhatItCarried_data();
    void readReleasedAfterAWriteLeavesOutWhatItCarried();
    void laterAnsweredTimeLeavesOutNothingUnsent();
    void answerAfterSignInChangeMovesNoUpdateTime();
    void readTakenBeforeSignInChangeIsTakenAgain();

private:
    void signIn();
    QStringList operations() const;

    // Created in init and deleted in cleanup. It also has the test object as parent, which takes
    // care of it if cleanup ends early.
    CloudSimulator *m_cloud = nullptr;
    // Has no parent, so cleanup must delete it. The simulator's handler reaches it through this
    // field to sign out in the middle of a request.
    LegacyCloudManager *m_manager = nullptr;
    // Negative switches the limit off, while 0 refuses even a batch of one.
    int m_refuseAbove = -1; // 413 for a batch with more entries
    int m_refuseEntryAbove = -1; // 413 for a batch with an entry of more bytes
    int m_failStatus = 0;   // answer every mutation with this status
    QString m_answeredTime; // answer this time instead of the one sent
    // Works once: the handler clears it before it signs out, so later mutations are answered
    // normally.
    bool m_signOutBeforeAnswer = false; // sign out before the next mutation is answered
};

void TestCloudDataWriting::initTestCase()
{
    // The simulator is reached on the local machine, so a proxy configured on the host must not
    // get in between.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

void TestCloudDataWriting::init()
{
    // One test object serves all rows, so whatever the previous test set here would otherwise
    // still steer the simulator in the next one.
    m_refuseAbove = -1;
    m_refuseEntryAbove = -1;
    m_failStatus = 0;
    m_answeredTime.clear();
    m_signOutBeforeAnswer = false;
    m_cloud = new CloudSimulator(this);
    QVERIFY(m_cloud->listen() > 0);
    m_cloud->exportEnvironment();
    // The checks run in a fixed order: outage, sign-out, size limits, then success. The lambda
    // captures only this, so it sees the fields as they are when a request arrives; m_manager is
    // still unset here but exists by the time one can come.
    m_cloud->graphQlHandler = [this](const CloudSimulator::GraphQLRequest &request, int *status) -> QVariantMap {
        const QString operation = operationOf(request);
        if (m_failStatus) {
            *status = m_failStatus;
            return {{QStringLiteral("message"), QStringLiteral("unavailable")}};
        }
        // Finds the variable that holds the entries, which the size limits are applied to. Both
        // addMessages and addAnonMessages match the first test; addInfo, addSettings and
        // addAnonParameters fall through to "parameters".
        const QString field = operation.contains(QLatin1String("Messages")) ? QStringLiteral("messages")
                              : operation == QLatin1String("addReports")   ? QStringLiteral("reports")
                                                                           : QStringLiteral("parameters");
        const QVariantList entries = request.variables.value(field).toList();
        // Signing out while the request is still open means that the manager has changed its
        // sign-in state before it sees the answer. That is the overlap the last two tests need.
        if (m_signOutBeforeAnswer && operation.startsWith(QLatin1String("add"))) {
            m_signOutBeforeAnswer = false;
            m_manager->signOut();
        }
        // Measures each entry as compact JSON, so one large entry gets its whole batch refused,
        // along with the small ones that travel in it.
        const bool oversized = std::any_of(entries.cbegin(), entries.cend(), [this](const QVariant &entry) {
            return m_refuseEntryAbove >= 0 && QJsonDocument::fromVariant(entry).toJson(QJsonDocument::Compact).size() > m_refuseEntryAbove;
        });
        if (oversized || (m_refuseAbove >= 0 && entries.size() > m_refuseAbove)) {
            *status = 413;
            return {{QStringLiteral("message"), QStringLiteral("Request entity too large")}};
        }
        // A success repeats the time and serial that were sent, under the operation's name, as a
        // GraphQL result does. With m_answeredTime set, the manager is told a different time from
        // the one it sent.
        return {{QStringLiteral("data"),
                 QVariantMap{{operation, QVariantMap{{QStringLiteral("ts_mod_latest"),
                                                      m_answeredTime.isEmpty() ? request.variables.value(QStringLiteral("ts_mod_latest"))
                                                                               : QVariant(m_answeredTime)},
                                                     {QStringLiteral("sn"), request.variables.value(QStringLiteral("sn"))}}}}}};
    };
    m_manager = new LegacyCloudManager(nullptr, kAppId, nullptr, {600000, 0});
    // The spy is attached before start, so the signal cannot be missed however early it comes.
    QSignalSpy initalized(m_manager, &CloudManager::initalized);
    m_manager->start();
    // Follows the stored sign-in's read on the store's worker: under load it
    // takes what it takes, the deadline only ends a manager that never answers.
    QVERIFY(initalized.wait(60000));
}

void TestCloudDataWriting::cleanup()
{
    // The manager goes first, while the simulator it talks to still exists. The check for invalid
    // documents then applies to every test, even one whose own comparisons all passed.
    delete m_manager;
    m_manager = nullptr;
    QVERIFY2(m_cloud->invalidDocuments().isEmpty(), qPrintable(m_cloud->invalidDocuments().join('\n')));
    delete m_cloud;
}

// Runs the authorization code exchange against the simulator. The code is issued beforehand for
// the challenge of kVerifier and for kRedirect, the same verifier and redirect that the manager
// then presents. Without this call a test runs signed out.
void TestCloudDataWriting::signIn()
{
    QSignalSpy established(m_manager, &CloudManager::establishedConnection);
    m_cloud->issueCode(QStringLiteral("code-1"), CloudSimulator::challengeFor(kVerifier), kRedirect);
    m_manager->exchangeAuthorizationCode(kVerifier, QStringLiteral("code-1"), kRedirect);
    QVERIFY(established.wait(5000));
}

// Lists requests in order of arrival, refused ones included: during an outage they are recorded as
// well.
QStringList TestCloudDataWriting::operations() const
{
    QStringList names;
    for (const auto &request : m_cloud->graphQlRequests)
        names << operationOf(request);
    return names;
}

void TestCloudDataWriting::flatten_data()
{
    QTest::addColumn<QVariantMap>("node");
    QTest::addColumn<QVariantMap>("flat");
    // The expected form of a flattened leaf: the time 1000 has become the text "1000", and its key
    // has changed from "ts-mod-value" to "tsmodvalue".
    const QVariantMap location{{QStringLiteral("value"), QStringLiteral("Room 1")}, {QStringLiteral("tsmodvalue"), QStringLiteral("1000")}};
    // The path is joined with dots, and neither the groups nor their "children" keys leave an
    // entry of their own: settings, network and location give the single key
    // "settings.network.location".
    QTest::newRow("nested groups") << group({{QStringLiteral("network"), group({{QStringLiteral("location"), valueNode(QStringLiteral("Room 1"), 1000)}})}})
                                   << QVariantMap{{QStringLiteral("settings.network.location"), location}};
    // Scalars are turned into text, 21.5 into "21.5", while the list in the next row must keep its
    // type.
    QTest::newRow("number as text") << group({{QStringLiteral("t"), valueNode(21.5, 7)}})
                                    << QVariantMap{{QStringLiteral("settings.t"), QVariantMap{{QStringLiteral("value"), QStringLiteral("21.5")}, {QStringLiteral("tsmodvalue"), QStringLiteral("7")}}}};
    QTest::newRow("list stays a list") << group({{QStringLiteral("l"), valueNode(QVariantList{QStringLiteral("a"), QStringLiteral("b")}, 8)}})
                                       << QVariantMap{{QStringLiteral("settings.l"), QVariantMap{{QStringLiteral("value"), QVariantList{QStringLiteral("a"), QStringLiteral("b")}}, {QStringLiteral("tsmodvalue"), QStringLiteral("8")}}}};
    QTest::newRow("no modification time is skipped") << group({{QStringLiteral("x"), QVariantMap{{QStringLiteral("value"), 1}}}}) << QVariantMap();
    QTest::newRow("empty") << QVariantMap() << QVariantMap();
}

void TestCloudDataWriting::flatten()
{
    QFETCH(QVariantMap, node);
    QFETCH(QVariantMap, flat);
    // Called directly with the section name as prefix, so this test sends nothing to the cloud.
    QCOMPARE(LegacyCloudManagerPrivate::flatten(QStringLiteral("settings"), node), flat);
}

void TestCloudDataWriting::sectionsGoInTheirOrder_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("cloudId");
    QTest::addColumn<QStringList>("expected");
    // Info and settings share one operation on the anonymous way, which is why addAnonParameters
    // is expected twice. Signed in, each section has its own.
    QTest::newRow("anonymous") << false << kCloudId
                               << QStringList{QStringLiteral("addAnonParameters"), QStringLiteral("addAnonParameters"), QStringLiteral("addAnonMessages")};
    QTest::newRow("signed in") << true << kCloudId
                               << QStringList{QStringLiteral("addInfo"), QStringLiteral("addSettings"), QStringLiteral("addMessages")};
    // Never the signed-in way with an empty thing id.
    QTest::newRow("signed in, not registered") << true << QString()
                                               << QStringList{QStringLiteral("addAnonParameters"), QStringLiteral("addAnonParameters"), QStringLiteral("addAnonMessages")};
}

void TestCloudDataWriting::sectionsGoInTheirOrder()
{
    QFETCH(bool, signedIn);
    QFETCH(QString, cloudId);
    QFETCH(QStringList, expected);
    if (signedIn)
        signIn();
    QSignalSpy written(m_manager, &LegacyCloudManager::written);
    QSignalSpy writtenAnonymously(m_manager, &LegacyCloudManager::writtenUnregisteredDevice);
    // QVariantMap sorts its keys, so these sections are stored as info, messages, settings. The
    // expected order is info, settings, messages, so it has to come from the manager and not from
    // iterating the map.
    const QVariantMap sections{
        {QStringLiteral("settings"), group({{QStringLiteral("network"), group({{QStringLiteral("location"), valueNode(QStringLiteral("Room 1"), 1000)}})}})},
        {QStringLiteral("info"), group({{QStringLiteral("sn"), valueNode(kSerial, 900)}})},
        {QStringLiteral("messages"), QVariantMap{{QStringLiteral("value"), messageRows(2)}}}};
    m_manager->writeDeviceRead(readWith(cloudId, sections), m_manager->signInGeneration());
    // Each section is confirmed by its own signal, and which of the two signals it is depends on
    // the way taken, so the sum is awaited.
    QTRY_COMPARE_WITH_TIMEOUT(written.size() + writtenAnonymously.size(), 3, 5000);
    QCOMPARE(operations(), expected);
    // Taken from the expected operations and not from signedIn, because a signed-in user with an
    // unregistered device also writes anonymously.
    const bool anonymous = expected.first().contains(QLatin1String("Anon"));
    QCOMPARE(written.size(), anonymous ? 0 : 3);

    // The settings write, exactly.
    const CloudSimulator::GraphQLRequest settings = m_cloud->graphQlRequests.at(1);
    QVariantMap variables{{QStringLiteral("parameters"), QVariantList{QVariantMap{{QStringLiteral("name"), QStringLiteral("settings.network.location")},
                                                                                  {QStringLiteral("value"), QStringLiteral("Room 1")},
                                                                                  {QStringLiteral("tsmodvalue"), QStringLiteral("1000")}}}},
                          {QStringLiteral("ts_mod_latest"), QStringLiteral("5000")}};
    // Without a thing id the cloud has to be told which device this is, so the anonymous write
    // carries serial, model and name and uses the API key. The signed-in write names the thing and
    // uses the access token.
    if (anonymous) {
        variables.insert(QStringLiteral("sn"), kSerial);
        variables.insert(QStringLiteral("model"), QStringLiteral("REF-7"));
        variables.insert(QStringLiteral("name"), QStringLiteral("Autoclave"));
        QCOMPARE(settings.apiKey, CloudSimulator::ApiKey);
    } else {
        variables.insert(QStringLiteral("thingid"), kCloudId);
        QCOMPARE(settings.authorization, m_cloud->lastAccessToken.toLatin1());
    }
    // Comparing the whole map also catches a variable that should not be there, such as a serial
    // in a signed-in write.
    QCOMPARE(settings.variables, variables);
    // The answered times become the sections' update times.
    const QVariantList args = anonymous ? writtenAnonymously.at(1) : written.at(1);
    QCOMPARE(args.at(0).toString(), anonymous ? kSerial : kCloudId);
    // The set holds the settings' time alone, since each section reports its own. The answered
    // text "5000" arrives here as the number 5000.
    QCOMPARE(args.at(1).value<DeviceDataModSet>(), DeviceDataModSet({{QStringLiteral("ts_settings_mod"), 5000}}));
}

void TestCloudDataWriting::reportsGoLastWithTheApiKey_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("cloudId");
    QTest::addColumn<QString>("first");
    // Two things vary independently here. The column "first" shows which way settings and messages
    // take, which needs both a sign-in and a thing id; whether the reports name a thing depends on
    // the id alone.
    QTest::newRow("signed out") << false << QString() << QStringLiteral("addAnonParameters");
    // A registered device's reports name its thing even when signed out.
    QTest::newRow("signed out, registered") << false << kCloudId << QStringLiteral("addAnonParameters");
    QTest::newRow("signed in") << true << kCloudId << QStringLiteral("addSettings");
    QTest::newRow("signed in, not registered") << true << QString() << QStringLiteral("addAnonParameters");
}

void TestCloudDataWriting::reportsGoLastWithTheApiKey()
{
    QFETCH(bool, signedIn);
    QFETCH(QString, cloudId);
    QFETCH(QString, first);
    if (signedIn)
        signIn();
    QSignalSpy written(m_manager, &LegacyCloudManager::written);
    QSignalSpy writtenAnonymously(m_manager, &LegacyCloudManager::writtenUnregisteredDevice);
    // In key order the map gives messages, reports, settings, so reports coming last is again the
    // manager's doing.
    const QVariantMap sections{{QStringLiteral("settings"), group({{QStringLiteral("t"), valueNode(21, 1000)}})},
                               {QStringLiteral("messages"), table(QStringLiteral("messages"), 1)},
                               {QStringLiteral("reports"), table(QStringLiteral("reports"), 2)}};
    m_manager->writeDeviceRead(readWith(cloudId, sections, 7000), m_manager->signInGeneration());
    QTRY_COMPARE_WITH_TIMEOUT(written.size() + writtenAnonymously.size(), 3, 5000);
    QCOMPARE(operations(), (QStringList{first, first == QLatin1String("addSettings") ? QStringLiteral("addMessages") : QStringLiteral("addAnonMessages"),
                                        QStringLiteral("addReports")}));

    const CloudSimulator::GraphQLRequest reports = m_cloud->graphQlRequests.at(2);
    QCOMPARE(reports.apiKey, CloudSimulator::ApiKey);
    // Holds in the signed-in rows too: reports go with the API key and without the user's token.
    QVERIFY(reports.authorization.isEmpty());
    const QString declaration = cloudId.isEmpty() ? QString() : QStringLiteral("$thingId : String, ");
    const QString field = cloudId.isEmpty() ? QString() : QStringLiteral("thingId: $thingId, ");
    // Compared character by character, spaces included. For a device without a cloud id both
    // placeholders become empty, so the document neither declares nor uses $thingId.
    QCOMPARE(reports.query, QStringLiteral("mutation addReports(%1 $sn : String!, $model: String!,  $reports: [ReportsInput] , "
                                           "$ts_mod_latest: String!) { addReports(input: { %2 sn: $sn , model: $model , reports: "
                                           "$reports, ts_mod_latest: $ts_mod_latest  } ) { sn, model, ts_mod_latest } } ")
                                .arg(declaration, field));
    // The fields a stored report row is expected to turn into: reportData becomes data, still a
    // string, and the number tAdd becomes the text ts_add, so row 1 gives "2001".
    const auto report = [](int i) {
        return QVariantMap{{QStringLiteral("data"), QStringLiteral("{\"cycle\":%1}").arg(i)},
                           {QStringLiteral("ts_add"), QString::number(2000 + i)},
                           {QStringLiteral("ts_created"), QString()},
                           {QStringLiteral("id"), QStringLiteral("R%1").arg(i)},
                           {QStringLiteral("status"), QStringLiteral("ok")}};
    };
    QVariantMap variables{{QStringLiteral("sn"), kSerial},
                          {QStringLiteral("model"), QStringLiteral("REF-7")},
                          {QStringLiteral("reports"), QVariantList{report(0), report(1)}},
                          {QStringLiteral("ts_mod_latest"), QStringLiteral("7000")}};
    if (!cloudId.isEmpty())
        variables.insert(QStringLiteral("thingId"), cloudId);
    QCOMPARE(reports.variables, variables);

    // The answered time is the reports' update time, for the thing or the serial.
    const DeviceDataModSet reportsTime({{QStringLiteral("ts_reports_mod"), 7000}});
    // Settings and messages are confirmed through the same signals, so the reports' confirmation
    // is picked out by its time set. In the row "signed out, registered" the two signals are
    // mixed: settings and messages are reported for the serial, the reports for the thing.
    QList<QVariantList> forThing, forSerial;
    for (const QVariantList &args : std::as_const(written))
        if (args.at(1).value<DeviceDataModSet>() == reportsTime)
            forThing << args;
    for (const QVariantList &args : std::as_const(writtenAnonymously))
        if (args.at(1).value<DeviceDataModSet>() == reportsTime)
            forSerial << args;
    // Exactly one of the two lists holds an entry, so the reports are confirmed once and for one
    // identity only. That is also why first() on the joined lists is valid.
    QCOMPARE(forThing.size(), cloudId.isEmpty() ? 0 : 1);
    QCOMPARE(forSerial.size(), cloudId.isEmpty() ? 1 : 0);
    QCOMPARE((forThing + forSerial).first().at(0).toString(), cloudId.isEmpty() ? kSerial : cloudId);
}

void TestCloudDataWriting::tablesGoInBatchesOldestFirst_data()
{
    QTest::addColumn<QString>("section");
    QTest::newRow("messages") << QStringLiteral("messages");
    QTest::newRow("reports") << QStringLiteral("reports");
}

void TestCloudDataWriting::tablesGoInBatchesOldestFirst()
{
    QFETCH(QString, section);
    QSignalSpy written(m_manager, &LegacyCloudManager::writtenUnregisteredDevice);
    // 120 rows in batches of at most 50 make 50, 50 and 20, which start at rows 0, 50 and 100.
    m_manager->writeDeviceRead(readWith(QString(), {{section, table(section, 120)}}), m_manager->signInGeneration());
    QTRY_COMPARE_WITH_TIMEOUT(m_cloud->graphQlRequests.size(), 3, 5000);
    QList<int> sizes;
    QStringList firstIds;
    for (const auto &request : m_cloud->graphQlRequests) {
        const QVariantList rows = request.variables.value(section).toList();
        sizes << int(rows.size());
        // Message ids are numbers and report ids are text; as strings both can be compared in the
        // same way, with the prefix "R" for reports.
        firstIds << rows.first().toMap().value(QStringLiteral("id")).toString();
    }
    QCOMPARE(sizes, (QList<int>{50, 50, 20}));
    const QString prefix = section == QLatin1String("reports") ? QStringLiteral("R") : QString();
    QCOMPARE(firstIds, (QStringList{prefix + QStringLiteral("0"), prefix + QStringLiteral("50"), prefix + QStringLiteral("100")}));
    // One update time, once every batch was answered.
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), 1, 5000);
    // The wait above ends as soon as one signal is there. This pause gives a wrong second one, for
    // instance one per batch, the time to show up.
    QTest::qWait(100);
    QCOMPARE(written.size(), 1);
}

void TestCloudDataWriting::messagesWithoutTextAreNeverSent_data()
{
    QTest::addColumn<QVariantList>("rows");
    QTest::addColumn<QStringList>("sent");
    // These have the shape of real table rows, with the fields nested under "message". The entry
    // below has its fields at the top level, and that difference is what marks it as not being a
    // row, although it has a text.
    const QVariantList stored = messageRows(2);
    // An entry of the list a device wrote, not a row of its table: what a
    // read would find in place of rows it could not read.
    const QVariant written = QVariantMap{{QStringLiteral("code"), QStringLiteral("0x10")},
                                         {QStringLiteral("level"), QStringLiteral("warning")},
                                         {QStringLiteral("msg"), QStringLiteral("written")}};
    // Its text is a single space, so a text of nothing but blanks has to count as no text.
    const QVariant withoutText = QVariantMap{
        {QStringLiteral("message"), QVariantMap{{QStringLiteral("id"), 7}, {QStringLiteral("msg"), QStringLiteral(" ")},
                                                {QStringLiteral("code"), 107}}}};
    QTest::newRow("rows and entries of the written list")
        << QVariantList{stored.at(0), written, stored.at(1)} << QStringList{"Message 0", "Message 1"};
    QTest::newRow("a row without text") << QVariantList{withoutText, stored.at(1)} << QStringList{"Message 1"};
    QTest::newRow("only entries of the written list") << QVariantList{written, written} << QStringList();
}

// A message without text never reaches the cloud, and where none is left
// the messages' update time stays where it was.
void TestCloudDataWriting::messagesWithoutTextAreNeverSent()
{
    QFETCH(QVariantList, rows);
    QFETCH(QStringList, sent);
    QSignalSpy written(m_manager, &LegacyCloudManager::writtenUnregisteredDevice);
    m_manager->writeDeviceRead(
        readWith(QString(), {{QStringLiteral("messages"), QVariantMap{{QStringLiteral("value"), rows}}},
                             {QStringLiteral("settings"), group({{QStringLiteral("mode"), valueNode(1, 4000)}})}}),
        m_manager->signInGeneration());
    // The settings' write shows that the read was written.
    QTRY_VERIFY_WITH_TIMEOUT(operations().contains(QStringLiteral("addAnonParameters")), 5000);
    // The settings always give one signal. The messages add a second only if at least one of them
    // was sent.
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), sent.isEmpty() ? 1 : 2, 5000);
    QTest::qWait(100);
    QCOMPARE(sentFrom(m_cloud->graphQlRequests, QStringLiteral("messages"), QStringLiteral("msg")), sent);
    // With nothing left to send, no mutation may go out at all, not even one with an empty list.
    QCOMPARE(operations().count(QStringLiteral("addAnonMessages")), sent.isEmpty() ? 0 : 1);
    // Each signal carries the time of its own section, so all of them are searched for the
    // messages' key.
    bool messagesMoved = false;
    for (const QList<QVariant> &args : std::as_const(written))
        messagesMoved = messagesMoved || args.at(1).value<DeviceDataModSet>().toMap().contains("ts_messages_mod");
    QCOMPARE(messagesMoved, !sent.isEmpty());
}

void TestCloudDataWriting::tooLargeWriteIsSplitNeverDropped_data()
{
    // "written" is the number of confirmations expected and "delivered" says whether the entries
    // arrive. They differ where nothing fits: the section is confirmed although none of its
    // entries got through.
    QTest::addColumn<QString>("section");
    QTest::addColumn<int>("refuseAbove");
    QTest::addColumn<int>("written");
    QTest::addColumn<bool>("delivered");
    // With a limit of 2 the batch of five is refused, and so is any part of three or more, so it
    // has to be divided until no part holds more than two.
    QTest::newRow("halves fit") << QStringLiteral("settings") << 2 << 1 << true;
    // Even a single value is too large: each is passed over and the section
    // moves on, or every later read would send them all again.
    QTest::newRow("nothing fits") << QStringLiteral("settings") << 0 << 1 << false;
    QTest::newRow("reports, halves fit") << QStringLiteral("reports") << 2 << 1 << true;
    QTest::newRow("reports, nothing fits") << QStringLiteral("reports") << 0 << 1 << false;
}

void TestCloudDataWriting::tooLargeWriteIsSplitNeverDropped()
{
    QFETCH(QString, section);
    QFETCH(int, refuseAbove);
    QFETCH(int, written);
    QFETCH(bool, delivered);
    m_refuseAbove = refuseAbove;
    const bool reports = section == QLatin1String("reports");
    QSignalSpy writtenSpy(m_manager, &LegacyCloudManager::writtenUnregisteredDevice);
    QVariantMap values;
    // Gives v0 to v4 with the times 100 to 104, all before the read's own time of 5000.
    for (int i = 0; i < 5; ++i)
        values.insert(QStringLiteral("v%1").arg(i), valueNode(i, 100 + i));
    m_manager->writeDeviceRead(readWith(QString(), {{section, reports ? table(section, 5) : group(values)}}), m_manager->signInGeneration());
    // Lets the whole chain of refusals and smaller batches run out first. Otherwise the check
    // below could pass on a first signal while another was still to come.
    QTest::qWait(500);
    QTRY_COMPARE_WITH_TIMEOUT(writtenSpy.size(), written, 5000);
    QStringList arrived;
    for (const auto &request : std::as_const(m_cloud->graphQlRequests)) {
        const QVariantList entries = request.variables.value(reports ? QStringLiteral("reports") : QStringLiteral("parameters")).toList();
        // The simulator records refused requests too, so only batches within the limit count as
        // arrived. This has to mirror the handler's condition.
        if (refuseAbove < 0 || entries.size() <= refuseAbove)
            for (const QVariant &entry : entries)
                arrived << entry.toMap().value(reports ? QStringLiteral("id") : QStringLiteral("name")).toString();
    }
    // Sorting removes the order in which the parts were sent but keeps duplicates, so an entry
    // that was delivered twice still fails the comparison.
    arrived.sort();
    const QStringList all = reports ? QStringList{QStringLiteral("R0"), QStringLiteral("R1"), QStringLiteral("R2"),
                                                  QStringLiteral("R3"), QStringLiteral("R4")}
                                    : QStringList{QStringLiteral("settings.v0"), QStringLiteral("settings.v1"), QStringLiteral("settings.v2"),
                                                  QStringLiteral("settings.v3"), QStringLiteral("settings.v4")};
    QCOMPARE(arrived, delivered ? all : QStringList());
    // Whether or not the entries were accepted, the section's time moves to that of the read,
    // 5000.
    if (written)
        QCOMPARE(writtenSpy.first().at(1).value<DeviceDataModSet>(), DeviceDataModSet({{QStringLiteral("ts_%1_mod").arg(section), 5000}}));
}

void TestCloudDataWriting::oversizedEntryIsPassedOver()
{
    // The ordinary reports stay below this size in bytes, while the 1000 characters put into R2
    // alone exceed it.
    m_refuseEntryAbove = 400;
    QSignalSpy written(m_manager, &LegacyCloudManager::writtenUnregisteredDevice);
    QVariantList rows = reportRows(5);
    QVariantMap big = rows[2].toMap().value(QStringLiteral("report")).toMap();
    big.insert(QStringLiteral("reportData"), QString(1000, QLatin1Char('x')));
    rows[2] = QVariantMap{{QStringLiteral("report"), big}};
    // Has to be set up before the write. It also makes the log line a requirement, since Qt Test
    // fails the test if an expected message never comes. The time 2002 is R2's tAdd, and the size
    // has four digits because of the 1000 characters plus the other fields.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral(
        "^addReports refused a single entry as too large; it is left out \\[table=reports, time=2002, size=1\\d{3} bytes")));
    m_manager->writeDeviceRead(readWith(QString(), {{QStringLiteral("reports"), QVariantMap{{QStringLiteral("value"), rows}}}}), m_manager->signInGeneration());

    // The good reports arrive once each; the section's time moves on.
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), 1, 5000);
    QCOMPARE(written.first().at(1).value<DeviceDataModSet>(), DeviceDataModSet({{QStringLiteral("ts_reports_mod"), 5000}}));
    QStringList arrived;
    for (const auto &request : std::as_const(m_cloud->graphQlRequests)) {
        const QVariantList entries = request.variables.value(QStringLiteral("reports")).toList();
        // A batch that held R2 was refused as a whole, so its other reports count only once they
        // come in a later batch without it.
        const bool refused = std::any_of(entries.cbegin(), entries.cend(), [](const QVariant &entry) {
            return entry.toMap().value(QStringLiteral("id")) == QStringLiteral("R2");
        });
        for (const QVariant &entry : entries) {
            if (!refused)
                arrived << entry.toMap().value(QStringLiteral("id")).toString();
        }
    }
    arrived.sort();
    // R2 is missing and each of the others is listed once. A good report that was lost, or one
    // sent again after it had been accepted, would change this list.
    QCOMPARE(arrived, (QStringList{"R0", "R1", "R3", "R4"}));
}

void TestCloudDataWriting::outageAdvancesNoUpdateTime()
{
    QSignalSpy written(m_manager, &LegacyCloudManager::writtenUnregisteredDevice);
    const QVariantMap sections{{QStringLiteral("info"), group({{QStringLiteral("sn"), valueNode(kSerial, 900)}})},
                               {QStringLiteral("messages"), QVariantMap{{QStringLiteral("value"), messageRows(3)}}}};
    m_failStatus = 503;
    m_manager->writeDeviceRead(readWith(QString(), sections, 5000), m_manager->signInGeneration());
    // Two requests, one for each section: the failed info write does not keep the messages from
    // being tried.
    QTRY_COMPARE_WITH_TIMEOUT(m_cloud->graphQlRequests.size(), 2, 5000);
    // Time for a confirmation that must not come, and for a repeated request, which would upset
    // the count of four further down.
    QTest::qWait(200);
    QCOMPARE(written.size(), 0);

    // The cloud answers again: the device's next read carries the same
    // values (their times did not advance) and they arrive, once.
    m_failStatus = 0;
    m_manager->writeDeviceRead(readWith(QString(), sections, 6000), m_manager->signInGeneration());
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), 2, 5000);
    // Two failed requests and two good ones. The manager did not send anything again by itself;
    // the values arrived because the next read carried them.
    QCOMPARE(m_cloud->graphQlRequests.size(), 4);
    // Index 3 is the last request, the messages that follow the info write at index 2, and all
    // three rows are in it.
    QCOMPARE(m_cloud->graphQlRequests.at(3).variables.value(QStringLiteral("messages")).toList().size(), 3);
}

void TestCloudDataWriting::readReleasedAfterAWriteLeavesOutWhatItCarried_data()
{
    // In the second row the device has a cloud id but nobody is signed in, so its sections still
    // go the anonymous way and are confirmed by the same signal. What changes is that nothing may
    // be left out.
    QTest::addColumn<QString>("secondCloudId");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("messages");
    // Changed at or after the confirmed time 5000 (the first read's time).
    QTest::newRow("same way") << QString() << QStringList{QStringLiteral("settings.b")}
                              << QStringList{QStringLiteral("m3"), QStringLiteral("m4")};
    // Registered meanwhile: the thing has not had any of it.
    QTest::newRow("now a thing") << kCloudId << QStringList{QStringLiteral("settings.a"), QStringLiteral("settings.b")}
                                 << QStringList{QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3"), QStringLiteral("m4")};
}

void TestCloudDataWriting::readReleasedAfterAWriteLeavesOutWhatItCarried()
{
    QFETCH(QString, secondCloudId);
    QFETCH(QStringList, names);
    QFETCH(QStringList, messages);
    QSignalSpy written(m_manager, &LegacyCloudManager::writtenUnregisteredDevice);
    // The second read was taken before the first write was confirmed, so it
    // still holds what the first one carries, next to what is new.
    const QVariantMap first{{QStringLiteral("settings"), group({{QStringLiteral("a"), valueNode(1, 1000)}})},
                            {QStringLiteral("messages"), QVariantMap{{QStringLiteral("value"), QVariantList{row(QStringLiteral("m1"), 1000), row(QStringLiteral("m2"), 1001)}}}}};
    // Against the confirmed time 5000, a (1000), m1 (1000) and m2 (1001) are older and drop out,
    // while b (5600) and m4 (5500) stay. m3 changed at exactly 5000 and stays as well: at the
    // boundary a value is sent again rather than risk losing it.
    const QVariantMap second{{QStringLiteral("settings"), group({{QStringLiteral("a"), valueNode(1, 1000)}, {QStringLiteral("b"), valueNode(2, 5600)}})},
                             {QStringLiteral("messages"), QVariantMap{{QStringLiteral("value"), QVariantList{row(QStringLiteral("m1"), 1000), row(QStringLiteral("m2"), 1001),
                                                                                                             row(QStringLiteral("m3"), 5000), row(QStringLiteral("m4"), 5500)}}}}};
    m_manager->writeDeviceRead(readWith(QString(), first, 5000), m_manager->signInGeneration());
    // Handed over without returning to the event loop, so no answer to the first read can have
    // been handled yet and this one has to wait.
    m_manager->writeDeviceRead(readWith(secondCloudId, second, 6000), m_manager->signInGeneration());
    // Two sections in each of two reads. The second read still has something to send in both, so
    // neither of its confirmations falls away.
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), 4, 5000);
    QCOMPARE(m_cloud->graphQlRequests.size(), 4);
    // The first two requests belong to the first read, so mid(2) leaves those of the second.
    const QStringList sentNames = sentFrom(m_cloud->graphQlRequests.mid(2), QStringLiteral("parameters"), QStringLiteral("name"));
    const QStringList sentMessages = sentFrom(m_cloud->graphQlRequests.mid(2), QStringLiteral("messages"), QStringLiteral("msg"));
    QCOMPARE(sentNames, names);
    QCOMPARE(sentMessages, messages);
}

void TestCloudDataWriting::laterAnsweredTimeLeavesOutNothingUnsent()
{
    QSignalSpy written(m_manager, &LegacyCloudManager::writtenUnregisteredDevice);
    // The cloud answers a time after the read's own: what changed between
    // the two was not in the first write, so the waiting read keeps it.
    m_answeredTime = QStringLiteral("9000");
    const QVariantMap first{{QStringLiteral("settings"), group({{QStringLiteral("a"), valueNode(1, 1000)}})},
                            {QStringLiteral("messages"), QVariantMap{{QStringLiteral("value"), QVariantList{row(QStringLiteral("m1"), 1000)}}}}};
    // b changed at 5600 and m2 at 5500, both after the first read (5000) and before the answered
    // time (9000). Measured against 9000 they would be left out without ever having been sent, so
    // the limit has to be the first read's own time.
    const QVariantMap second{{QStringLiteral("settings"), group({{QStringLiteral("a"), valueNode(1, 1000)}, {QStringLiteral("b"), valueNode(2, 5600)}})},
                             {QStringLiteral("messages"), QVariantMap{{QStringLiteral("value"), QVariantList{row(QStringLiteral("m1"), 1000),
                                                                                                             row(QStringLiteral("m2"), 5500)}}}}};
    m_manager->writeDeviceRead(readWith(QString(), first, 5000), m_manager->signInGeneration());
    m_manager->writeDeviceRead(readWith(QString(), second, 6000), m_manager->signInGeneration());
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), 4, 5000);
    QCOMPARE(m_cloud->graphQlRequests.size(), 4);
    const QStringList sentNames = sentFrom(m_cloud->graphQlRequests.mid(2), QStringLiteral("parameters"), QStringLiteral("name"));
    const QStringList sentMessages = sentFrom(m_cloud->graphQlRequests.mid(2), QStringLiteral("messages"), QStringLiteral("msg"));
    // a and m1, both changed at 1000, are still left out: the later answer does not turn the
    // filter off.
    QCOMPARE(sentNames, QStringList{QStringLiteral("settings.b")});
    QCOMPARE(sentMessages, QStringList{QStringLiteral("m2")});
}

void TestCloudDataWriting::answerAfterSignInChangeMovesNoUpdateTime()
{
    // Signing out sets every update time back so that the new way gets all
    // values: a write answered after it must not move them on again.
    signIn();
    // Both spies are created after signIn, so the state change of signing in is not counted as the
    // sign-out.
    QSignalSpy written(m_manager, &LegacyCloudManager::written);
    QSignalSpy signedOut(m_manager, &CloudManager::authenticationStateChanged);
    m_signOutBeforeAnswer = true;
    m_manager->writeDeviceRead(readWith(kCloudId, {{QStringLiteral("settings"), group({{QStringLiteral("a"), valueNode(1, 1000)}})}}, 5000), m_manager->signInGeneration());
    // The sign-out happens inside the handler, so at this point the answer to addSettings may
    // still be on its way.
    QTRY_COMPARE_WITH_TIMEOUT(signedOut.size(), 1, 5000);
    QCOMPARE(operationOf(m_cloud->graphQlRequests.last()), QStringLiteral("addSettings"));
    // Time for that answer to arrive. It is a normal success, so the missing signal below is due
    // to the sign-in change and not to a failure.
    QTest::qWait(300);
    QCOMPARE(written.size(), 0);
}

void TestCloudDataWriting::readTakenBeforeSignInChangeIsTakenAgain()
{
    // A second read waits behind the first; the sign-in changes before the
    // first is answered. The waiting read was taken against the former
    // way's update times: it is not written, it is asked for again.
    signIn();
    // Carries the serial of the device whose read was discarded, so that the receiver knows which
    // one to read again.
    QSignalSpy outdated(m_manager, &LegacyCloudManager::readOutdated);
    QSignalSpy signedOut(m_manager, &CloudManager::authenticationStateChanged);
    QSignalSpy writtenAnonymously(m_manager, &LegacyCloudManager::writtenUnregisteredDevice);
    // Fetched once and passed with both reads: it records the sign-in state they were taken under,
    // and comparing it with the current one is how a read is found to be outdated.
    const quint64 generation = m_manager->signInGeneration();
    m_signOutBeforeAnswer = true;
    m_manager->writeDeviceRead(readWith(kCloudId, {{QStringLiteral("settings"), group({{QStringLiteral("a"), valueNode(1, 1000)}})}}, 5000),
                               generation);
    // Waits behind the first read, whose request triggers the sign-out, so its generation is out
    // of date by the time its turn comes.
    m_manager->writeDeviceRead(readWith(kCloudId, {{QStringLiteral("settings"), group({{QStringLiteral("b"), valueNode(2, 5500)}})}}, 6000),
                               generation);
    QTRY_COMPARE_WITH_TIMEOUT(outdated.size(), 1, 5000);
    QCOMPARE(outdated.first().first().toString(), kSerial);
    QCOMPARE(signedOut.size(), 1);
    QVERIFY(m_manager->signInGeneration() != generation);
    // Leaves time for a write that should not happen. Afterwards addSettings from the first read
    // must still be the only request.
    QTest::qWait(300);
    QCOMPARE(operations(), QStringList{QStringLiteral("addSettings")});
    QCOMPARE(writtenAnonymously.size(), 0);

    // A read of the new generation goes at once.
    m_manager->writeDeviceRead(readWith(kCloudId, {{QStringLiteral("settings"), group({{QStringLiteral("b"), valueNode(2, 5500)}})}}, 7000),
                               m_manager->signInGeneration());
    // The same value b that was held back before now goes out. The read still names the cloud id,
    // but nobody is signed in any more, so it goes as addAnonParameters and is confirmed for the
    // serial.
    QTRY_COMPARE_WITH_TIMEOUT(writtenAnonymously.size(), 1, 5000);
    QCOMPARE(operations(), (QStringList{QStringLiteral("addSettings"), QStringLiteral("addAnonParameters")}));
}

// Supplies main with a QCoreApplication, whose event loop the network and the signal waits need,
// without requiring a display. The .moc include below belongs to it, because a class with Q_OBJECT
// that is defined in a .cpp file needs its generated code in the same unit.
QTEST_GUILESS_MAIN(TestCloudDataWriting)
#include "tst_clouddatawriting.moc"
