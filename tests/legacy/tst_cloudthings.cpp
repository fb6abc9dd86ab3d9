/*
 * Runs a LegacyCloudManager against a CloudSimulator and checks both the GraphQL requests it sends
 * and the signals it emits for good, failed and misshapen answers. For every data row init()
 * builds a fresh simulator and manager, and cleanup() takes them down and fails the row if a sent
 * document was invalid. A test signs in where it needs a user's token, puts the answer into
 * m_answer and m_status, triggers one call, finds the request in the simulator's record and counts
 * emissions with a spy. The realtime test publishes events to the manager's subscriptions instead,
 * and the last test reads the log lines through a message handler of its own.
 */
#include "cloudsimulator.h"
#include "legacycloudmanager.h"
#include "realtimesimulator.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

namespace {
const QString kAppId = QStringLiteral("ZorvexConnector:2025.04.0.883");
// Goes both into the issued code and into its exchange, so that the two agree.
const QString kRedirect = QStringLiteral("http://127.0.0.1:50321");
// The code is issued for the challenge made from this text, and the exchange presents the text
// itself. Its 45 characters lie within the 43 to 128 that PKCE allows.
const QString kVerifier = QStringLiteral("verifier-0123456789-0123456789-0123456789-xyz");

// QJsonObject keeps its keys sorted and the compact form has no whitespace, so equal maps give
// equal text. The tests rely on that when they compare a sent meta as a string, for example
// {"deviceData":{"type":"DeviceData"}}.
QString json(const QVariantMap &map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

// A configuration with the given PCB_SN and DEV_SN intervals (invalid: left out).
QVariantMap configWith(const QVariant &pcb, const QVariant &dev, const QVariantMap &extra = {})
{
    QVariantMap properties;
    // An argument written as {} arrives as an invalid QVariant and leaves the whole property out,
    // not just its interval.
    if (pcb.isValid())
        properties.insert(QStringLiteral("PCB_SN"), QVariantMap{{QStringLiteral("config"), QVariantMap{{QStringLiteral("interval"), pcb}}}});
    if (dev.isValid())
        properties.insert(QStringLiteral("DEV_SN"), QVariantMap{{QStringLiteral("config"), QVariantMap{{QStringLiteral("interval"), dev}}}});
    QVariantMap config = extra;
    // The nesting stays even without properties: configWith({}, {}) still has
    // deviceData.children.properties.children, as an empty map. A deviceData key in extra would be
    // replaced here.
    config.insert(QStringLiteral("deviceData"),
                  QVariantMap{{QStringLiteral("children"),
                               QVariantMap{{QStringLiteral("properties"), QVariantMap{{QStringLiteral("children"), properties}}}}}});
    return config;
}

// The envelope of a GraphQL answer with one result field: data("other", 1) stands for
// {"data":{"other":1}}, where the field asked for is absent.
QVariantMap data(const QString &field, const QVariant &value)
{
    return {{QStringLiteral("data"), QVariantMap{{field, value}}}};
}

// GraphQL allows errors next to data, so the given result is kept. The body is taken by value,
// which leaves the caller's map as it was.
QVariantMap withErrors(QVariantMap body)
{
    body.insert(QStringLiteral("errors"),
                QVariantList{QVariantMap{{QStringLiteral("message"), QStringLiteral("not allowed")},
                                         {QStringLiteral("errorType"), QStringLiteral("Unauthorized")}}});
    return body;
}

// Qt's JSON classes write a nullptr variant as null, so the key is present with a null value,
// unlike a row that lacks the key.
const QVariant kNull = QVariant::fromValue(nullptr);
} // namespace

// What the cloud bridge exchanges about things with the cloud simulator:
// the meta mutation, the generic configuration, the organisation's thing
// states and the realtime deletions and state changes. Every document is
// validated by graphql-js.
class TestCloudThings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void metaAnswers_data();
    void metaAnswers();
    void genericConfigAnswers_data();
    void genericConfigAnswers();
    void organisationThingStates_data();
    void organisationThingStates();
    void realtimeDeletionsAndStates();
    void outsideTextIsQuotedInFailureLines_data();
    void outsideTextIsQuotedInFailureLines();

private:
    void signIn();
    CloudSimulator::GraphQLRequest lastRequest(const QString &prefix) const;

    // Both objects are made by init() and deleted by cleanup(), so no row sees the requests or the
    // sign-in of another.
    CloudSimulator *m_cloud = nullptr;
    LegacyCloudManager *m_manager = nullptr;
    // The handler reads m_answer and m_status when a request comes in, so a change counts from the
    // next request on.
    QVariantMap m_answer;
    int m_status = 200;
};

void TestCloudThings::initTestCase()
{
    // Requests to the simulator must go straight to it, whatever proxy the machine has configured.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

void TestCloudThings::init()
{
    // One test object serves all rows, so the members still hold the previous row's answer. The
    // empty answer with status 200 is also what requests during a sign-in get.
    m_answer.clear();
    m_status = 200;
    m_cloud = new CloudSimulator(this);
    QVERIFY(m_cloud->listen() > 0);
    // Exported once the simulator listens and before the manager is made, which is given no
    // address of the simulator itself.
    m_cloud->exportEnvironment();
    // The operation is ignored: whatever else the manager asks gets the same answer. That is why
    // the tests look up their own request by its prefix.
    m_cloud->graphQlHandler = [this](const CloudSimulator::GraphQLRequest &, int *status) {
        *status = m_status;
        return m_answer;
    };
    m_manager = new LegacyCloudManager(nullptr, kAppId, nullptr, {600000, 0});
    // wait() counts only emissions that come while it runs, so the signal has to arrive from the
    // event loop and not from within start().
    QSignalSpy initalized(m_manager, &CloudManager::initalized);
    m_manager->start();
    QVERIFY(initalized.wait(5000));
}

void TestCloudThings::cleanup()
{
    // The manager goes first, while its simulator still exists. The check after it then covers
    // every document sent in the manager's lifetime.
    delete m_manager;
    m_manager = nullptr;
    QVERIFY2(m_cloud->invalidDocuments().isEmpty(), qPrintable(m_cloud->invalidDocuments().join('\n')));
    delete m_cloud;
}

// Takes the place of the browser's part: the simulator issues a code bound to the challenge and
// redirect, and the manager exchanges it with the matching verifier. Tests call this before they
// set m_answer, so that the sign-in does not meet the failure they are about.
void TestCloudThings::signIn()
{
    QSignalSpy established(m_manager, &CloudManager::establishedConnection);
    m_cloud->issueCode(QStringLiteral("code-1"), CloudSimulator::challengeFor(kVerifier), kRedirect);
    m_manager->exchangeAuthorizationCode(kVerifier, QStringLiteral("code-1"), kRedirect);
    QVERIFY(established.wait(5000));
}

// Searches from the newest request back, so that an earlier request of the same operation cannot
// hide the latest one.
CloudSimulator::GraphQLRequest TestCloudThings::lastRequest(const QString &prefix) const
{
    for (auto it = m_cloud->graphQlRequests.crbegin(); it != m_cloud->graphQlRequests.crend(); ++it) {
        if (it->query.startsWith(prefix))
            return *it;
    }
    // The empty query of a default request means that nothing matching has come yet; the tests
    // poll for it to become non-empty.
    return {};
}

void TestCloudThings::metaAnswers_data()
{
    QTest::addColumn<QVariantMap>("answer");
    QTest::addColumn<int>("status");
    // Whether configChanged must come; the config column counts only then. An empty critical text
    // means that no critical line is demanded.
    QTest::addColumn<bool>("emitted");
    QTest::addColumn<QVariantMap>("config");
    QTest::addColumn<QString>("critical");

    const QString invalid = QStringLiteral("thing.meta response is invalid");
    const QString sanity = QStringLiteral("failed sanity check. PCB_SN and DEV_SN have different interval values!");
    const QVariantMap equal = configWith(60, 60);
    QTest::newRow("empty object") << data("meta", "{}") << 200 << true << QVariantMap() << QString();
    QTest::newRow("equal intervals") << data("meta", json(equal)) << 200 << true << equal << QString();
    QTest::newRow("no intervals") << data("meta", json(configWith({}, {}))) << 200 << true << configWith({}, {})
                                  << QString();
    // Only two given intervals can contradict each other.
    QTest::newRow("only PCB_SN interval") << data("meta", json(configWith(30, {}))) << 200 << true
                                          << configWith(30, {}) << QString();
    QTest::newRow("only DEV_SN interval") << data("meta", json(configWith({}, 30))) << 200 << true
                                          << configWith({}, 30) << QString();
    // 60 against 30 is a contradiction, so the configuration is withheld altogether and neither
    // value is preferred.
    QTest::newRow("different intervals") << data("meta", json(configWith(60, 30))) << 200 << false << QVariantMap()
                                         << sanity;
    // A result that is not there is a failure, not an empty configuration.
    QTest::newRow("meta missing") << data("other", 1) << 200 << false << QVariantMap() << invalid;
    QTest::newRow("meta null with errors") << withErrors(data("meta", kNull)) << 200 << false << QVariantMap() << invalid;
    // The same result is accepted in the first row; here the errors beside it turn the whole
    // answer into a failure.
    QTest::newRow("errors beside a result") << withErrors(data("meta", "{}")) << 200 << false << QVariantMap() << invalid;
    QTest::newRow("data null") << QVariantMap{{QStringLiteral("data"), kNull}} << 200 << false << QVariantMap()
                               << invalid;
    // The result is JSON inside a string. This one parses, but as an array, which cannot be a
    // configuration.
    QTest::newRow("not a JSON object") << data("meta", "[1,2]") << 200 << false << QVariantMap() << invalid;
    QTest::newRow("server error") << QVariantMap{{QStringLiteral("message"), QStringLiteral("down")}} << 503 << false
                                  << QVariantMap() << invalid;
}

void TestCloudThings::metaAnswers()
{
    QFETCH(QVariantMap, answer);
    QFETCH(int, status);
    QFETCH(bool, emitted);
    QFETCH(QVariantMap, config);
    QFETCH(QString, critical);

    signIn();
    m_answer = answer;
    m_status = status;
    // Made after the sign-in, so that only emissions from here on count.
    QSignalSpy changed(m_manager, &LegacyCloudManager::configChanged);
    // ignoreMessage() also fails the test when the message does not come, so this is a check as
    // well. The text is escaped because its full stops would otherwise match any character.
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QRegularExpression::escape(critical)));
    const QVariantMap meta{{QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("type"), QStringLiteral("DeviceData")}}}};
    m_manager->onMetaChanged(QStringLiteral("thing-7"), meta);
    // The bracket ends the operation name, so that a longer name beginning with meta does not
    // match.
    QTRY_VERIFY_WITH_TIMEOUT(!lastRequest(QStringLiteral("mutation meta(")).query.isEmpty(), 5000);

    const CloudSimulator::GraphQLRequest request = lastRequest(QStringLiteral("mutation meta("));
    QCOMPARE(request.variables.value(QStringLiteral("cloudid")).toString(), QStringLiteral("thing-7"));
    QCOMPARE(request.variables.value(QStringLiteral("meta")).toString(), json(meta));
    QVERIFY(!request.authorization.isEmpty());
    if (emitted) {
        // The intervals may come back from JSON as another numeric type than the int put in;
        // QVariant compares numbers by value, so the maps below still match.
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
        QCOMPARE(changed.first().at(0).toString(), QStringLiteral("thing-7"));
        QCOMPARE(changed.first().at(1).toMap(), config);
    } else {
        // An absent signal cannot be waited for. The request is already recorded, so this runs the
        // event loop long enough for its answer to be handled.
        QTest::qWait(200);
        QCOMPARE(changed.size(), 0);
    }
}

void TestCloudThings::genericConfigAnswers_data()
{
    QTest::addColumn<QVariantMap>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("emitted");
    QTest::addColumn<QString>("logged"); // a warning or critical line that must appear

    // The test asks for REF-9 and SN-9, and a configuration is accepted only if it names both.
    const QVariantMap identity{{QStringLiteral("model"), QStringLiteral("REF-9")}, {QStringLiteral("sn"), QStringLiteral("SN-9")}};
    // The configuration travels as JSON text in configs, one level below the result field, so
    // configs and the result can each be null on their own.
    const auto thingConfig = [](const QVariant &configs) {
        return data("getThingConfig", QVariantMap{{QStringLiteral("configs"), configs}});
    };
    QTest::newRow("matching") << thingConfig(json(configWith(10, 10, identity))) << 200 << true << QString();
    QTest::newRow("one interval") << thingConfig(json(configWith(10, {}, identity))) << 200 << true << QString();
    QTest::newRow("different intervals") << thingConfig(json(configWith(10, 20, identity))) << 200 << false
                                         << QStringLiteral("Failed sanity check. PCB_SN and DEV_SN have different interval values!");
    // The serial matches, so only the model check can refuse it; the next row turns this round.
    QTest::newRow("other model") << thingConfig(json(configWith({}, {}, {{"model", "REF-1"}, {"sn", "SN-9"}}))) << 200
                                 << false << QStringLiteral("failed ref check! Expected config for REF-9, received REF-1.");
    QTest::newRow("other serial") << thingConfig(json(configWith({}, {}, {{"model", "REF-9"}, {"sn", "SN-1"}}))) << 200
                                  << false << QStringLiteral("failed sn check! Expected config for SN-9, received SN-1.");
    // The configuration itself would pass, as in the first row. The logged line has to name the
    // serial and ref that were asked for.
    QTest::newRow("errors beside data") << withErrors(thingConfig(json(configWith({}, {}, identity)))) << 200 << false
                                        << QStringLiteral("Additional context: serial: SN-9; ref: REF-9");
    // The HTTP status is fine, so the line shows code=200 although the answer is refused for its
    // content.
    QTest::newRow("configs null") << thingConfig(kNull) << 200 << false
                                  << QStringLiteral("Generic config request got response with invalid status [code=200");
    QTest::newRow("result null") << data("getThingConfig", kNull) << 200 << false
                                 << QStringLiteral("Generic config request got response with invalid status [code=200");
    QTest::newRow("server error") << QVariantMap() << 500 << false
                                  << QStringLiteral("Generic config request got response with invalid status [code=500");
}

void TestCloudThings::genericConfigAnswers()
{
    QFETCH(QVariantMap, answer);
    QFETCH(int, status);
    QFETCH(bool, emitted);
    QFETCH(QString, logged);

    // Not signed in: the query goes with the API key.
    m_answer = answer;
    m_status = status;
    QSignalSpy received(m_manager, &LegacyCloudManager::genericConfigReceived);
    if (!logged.isEmpty()) {
        // The level has to match as well as the text: the lines that begin with Generic are
        // critical, the other expected ones are warnings.
        QTest::ignoreMessage(logged.startsWith(QLatin1String("Generic")) ? QtCriticalMsg : QtWarningMsg,
                             QRegularExpression(QRegularExpression::escape(logged)));
    }
    const QVariantMap meta{{QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("type"), QStringLiteral("DeviceData")}}}};
    m_manager->requestGenericConfig(QStringLiteral("SN-9"), QStringLiteral("REF-9"), meta);
    QTRY_VERIFY_WITH_TIMEOUT(!lastRequest(QStringLiteral("query getThingConfig")).query.isEmpty(), 5000);
    const CloudSimulator::GraphQLRequest request = lastRequest(QStringLiteral("query getThingConfig"));
    QCOMPARE(request.apiKey, CloudSimulator::ApiKey);
    QVERIFY(request.authorization.isEmpty());
    QCOMPARE(request.variables.value(QStringLiteral("model")).toString(), QStringLiteral("REF-9"));
    QCOMPARE(request.variables.value(QStringLiteral("sn")).toString(), QStringLiteral("SN-9"));
    QCOMPARE(request.variables.value(QStringLiteral("params")).toString(), json(meta));
    if (emitted) {
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
        QCOMPARE(received.first().at(0).toString(), QStringLiteral("SN-9"));
        QCOMPARE(received.first().at(1).toMap().value(QStringLiteral("sn")).toString(), QStringLiteral("SN-9"));
    } else {
        QTest::qWait(200);
        QCOMPARE(received.size(), 0);
    }
}

void TestCloudThings::organisationThingStates_data()
{
    using States = QMap<QString, QString>;
    QTest::addColumn<QVariantMap>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("emitted");
    QTest::addColumn<States>("states");

    const auto org = [](const QVariantList &things) {
        return data("getRootOrg", QVariantMap{{QStringLiteral("things"), things}});
    };
    const auto thing = [](const QVariant &id, const QVariant &state) {
        return QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("state"), state}};
    };
    // The second entry for a replaces GREEN with Yellow, and lower case makes that yellow; b stays
    // red.
    QTest::newRow("states in lower case, later wins")
        << org({thing("a", "GREEN"), thing("b", "red"), thing("a", "Yellow")}) << 200 << true
        << States{{"a", "yellow"}, {"b", "red"}};
    // Dropped are an empty id, an empty state and a missing state, which leaves only c.
    QTest::newRow("entries without id or state left out")
        << org({thing("", "red"), thing("b", ""), thing("c", "gray"), QVariantMap{{"id", "d"}}}) << 200 << true
        << States{{"c", "gray"}};
    // An empty list is a known result, so the signal comes with an empty map, whereas the failures
    // below emit nothing.
    QTest::newRow("empty list") << org({}) << 200 << true << States();
    // Unknown is not empty: the map must keep what it has.
    QTest::newRow("organisation null") << withErrors(data("getRootOrg", kNull)) << 200 << false << States();
    QTest::newRow("errors beside a list") << withErrors(org({thing("a", "red")})) << 200 << false << States();
    QTest::newRow("server error") << QVariantMap() << 502 << false << States();
    // An answer of the wrong shape says nothing about the states either.
    QTest::newRow("organisation not an object") << data("getRootOrg", "org-1") << 200 << false << States();
    QTest::newRow("things missing") << data("getRootOrg", QVariantMap{{"id", "org-1"}}) << 200 << false << States();
    QTest::newRow("things not a list")
        << data("getRootOrg", QVariantMap{{QStringLiteral("things"), QStringLiteral("a")}}) << 200 << false << States();
}

void TestCloudThings::organisationThingStates()
{
    using States = QMap<QString, QString>;
    QFETCH(QVariantMap, answer);
    QFETCH(int, status);
    QFETCH(bool, emitted);
    // The alias keeps the comma of QMap<QString, QString> out of the macro's arguments.
    QFETCH(States, states);

    signIn();
    m_answer = answer;
    m_status = status;
    QSignalSpy received(m_manager, &LegacyCloudManager::initialThingStateListReceived);
    m_manager->requestCurrentThingStatesForROrg();
    QTRY_VERIFY_WITH_TIMEOUT(!lastRequest(QStringLiteral("query OrgThingsQuery")).query.isEmpty(), 5000);
    QVERIFY(lastRequest(QStringLiteral("query OrgThingsQuery")).variables.isEmpty());
    if (emitted) {
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
        QCOMPARE(received.first().at(0).value<States>(), states);
    } else {
        QTest::qWait(200);
        QCOMPARE(received.size(), 0);
    }
}

// Waits until the subscriptions stand, then publishes events and compares the emissions with the
// number of subscriptions that publish() says it reached. The expected count is thus not fixed:
// two reached subscriptions must give two signals.
void TestCloudThings::realtimeDeletionsAndStates()
{
    signIn();
    RealtimeSimulator *realtime = m_cloud->realtime();
    const auto subscribedTo = [realtime](const QString &field) {
        for (const auto &subscription : realtime->active) {
            if (subscription.query.contains(field))
                return true;
        }
        return false;
    };
    // An event published before the subscriptions are active would reach nobody.
    QTRY_VERIFY_WITH_TIMEOUT(subscribedTo(QStringLiteral("onDeleteThing")) && subscribedTo(QStringLiteral("onUpdateThing")),
                             5000);
    // Also for the organisation of the first sign-in, which was unknown at start.
    const auto forOrganisation = [realtime](const QString &field) {
        for (const auto &subscription : realtime->active) {
            if (subscription.query.contains(field)
                && subscription.variables.value(QStringLiteral("xlcorg")).toString() == QLatin1String("org-1"))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(forOrganisation(QStringLiteral("onDeleteThing")) && forOrganisation(QStringLiteral("onUpdateThing")),
                             5000);

    QSignalSpy deleted(m_manager, &LegacyCloudManager::deleteDevice);
    QSignalSpy updated(m_manager, &LegacyCloudManager::thingStateUpdated);
    const auto payload = [](const QString &field, const QVariantMap &thing) {
        return QVariantMap{{QStringLiteral("data"), QVariantMap{{field, thing}}}};
    };

    // One ignoreMessage() call covers one message; if several subscriptions get the empty event,
    // further warnings are just logged.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^onDeleteThing subscription failed due to missing ID:")));
    // This event has to be delivered, but without an id it must not lead to deleteDevice. The
    // count and ids checked below belong to the second event alone.
    QVERIFY(realtime->publish(QStringLiteral("onDeleteThing"), payload(QStringLiteral("onDeleteThing"), {})) >= 1);
    const int deleteSubscriptions =
        realtime->publish(QStringLiteral("onDeleteThing"), payload(QStringLiteral("onDeleteThing"), {{"id", "thing-3"}}));
    QVERIFY(deleteSubscriptions >= 1);
    // Every subscription that the simulator reaches delivers it once.
    QTRY_COMPARE_WITH_TIMEOUT(deleted.size(), deleteSubscriptions, 5000);
    for (const auto &args : std::as_const(deleted))
        QCOMPARE(args.at(0).toString(), QStringLiteral("thing-3"));

    // Without id or state an update says nothing.
    realtime->publish(QStringLiteral("onUpdateThing"), payload(QStringLiteral("onUpdateThing"), {{"id", "thing-3"}}));
    realtime->publish(QStringLiteral("onUpdateThing"), payload(QStringLiteral("onUpdateThing"), {{"state", "red"}}));
    // The only one of the three updates with both id and state; its RED has to arrive as red.
    const int updateSubscriptions = realtime->publish(QStringLiteral("onUpdateThing"),
                                                      payload(QStringLiteral("onUpdateThing"), {{"id", "thing-4"}, {"state", "RED"}}));
    QVERIFY(updateSubscriptions >= 1);
    QTRY_COMPARE_WITH_TIMEOUT(updated.size(), updateSubscriptions, 5000);
    // QTRY_COMPARE stops as soon as the count fits, so a surplus signal could still follow. The
    // second comparison after the pause catches it.
    QTest::qWait(100);
    QCOMPARE(updated.size(), updateSubscriptions);
    for (const auto &args : std::as_const(updated)) {
        QCOMPARE(args.at(0).toString(), QStringLiteral("thing-4"));
        QCOMPARE(args.at(1).toString(), QStringLiteral("red"));
    }
}

// A serial with a line break and escape bytes (a LumoSoft frame can carry
// one), or such a text from the cloud, stays on the one line that reports
// the failed answer, escaped.
void TestCloudThings::outsideTextIsQuotedInFailureLines_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("status"); // 0: no answer within the deadline
    QTest::addColumn<QVariantMap>("answer");
    QTest::addColumn<QString>("line"); // the start of the failure line

    QTest::newRow("generic config, no answer")
        << "config" << 0 << QVariantMap() << "Generic config request got response with invalid status [code=0,";
    // Control characters come from both sides here: in the ref that was asked for and in the model
    // the cloud answers with. The line names both, so both have to be escaped.
    QTest::newRow("generic config of another model")
        << "config" << 200
        << data("getThingConfig",
                QVariantMap{{QStringLiteral("configs"),
                             json({{QStringLiteral("model"), QStringLiteral("M\n\x1b[2J")},
                                   {QStringLiteral("sn"), QStringLiteral("x")}})}})
        << "failed ref check! Expected config for ";
    QTest::newRow("register, no answer") << "register" << 0 << QVariantMap()
                                         << "thing.register response is invalid status [code=0,";
    QTest::newRow("meta, server error") << "meta" << 503 << QVariantMap() << "thing.meta response is invalid. [code=503,";
}

void TestCloudThings::outsideTextIsQuotedInFailureLines()
{
    QFETCH(QString, operation);
    QFETCH(int, status);
    QFETCH(QVariantMap, answer);
    QFETCH(QString, line);

    // As the log line must show it, and as it came.
    const QString evil = QStringLiteral("EVIL\\n2026-01-01T00:00:00.000Z zvxcon: forged\\x1b]2;pwned\\x07");
    // The real characters: the line feed here is one character, which the log must show as a
    // backslash and an n, and the escape byte becomes the four characters \x1b.
    const QString raw = QStringLiteral("EVIL\n2026-01-01T00:00:00.000Z zvxcon: forged\x1b]2;pwned\x07");
    // qInstallMessageHandler() takes a plain function pointer, so the lambda can capture nothing
    // and has to use statics. They outlive a row, hence the clear().
    static QStringList lines;
    lines.clear();
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (type != QtDebugMsg)
            lines << text;
        // Passing the message on keeps Qt Test's own handler at work, without which
        // ignoreMessage() below would never see its line. The pointer is still null on the first
        // row until the installation returns.
        if (previous)
            previous(type, context, text);
    });
    // Runs on every way out, also when a failed check returns early, so that no later test logs
    // through this handler.
    const auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });

    if (operation != QLatin1String("config"))
        signIn();
    // Set only after the sign-in, which needs its answers. The hang ends with this row's
    // simulator, but the environment variable belongs to the process and needs the guard below.
    if (status == 0) {
        qputenv("ZVX_CLOUD_REQUEST_DEADLINE", "300");
        m_cloud->graphQlHang = true;
    }
    // Stands outside the if so that it lasts until the function ends; unsetting a variable that
    // was not set does nothing.
    const auto deadline = qScopeGuard([] { qunsetenv("ZVX_CLOUD_REQUEST_DEADLINE"); });
    m_answer = answer;
    m_status = status;
    QTest::ignoreMessage(line.startsWith(QLatin1String("failed")) ? QtWarningMsg : QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(line)));
    const QVariantMap meta{{QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("type"), QStringLiteral("DeviceData")}}}};
    // The raw text goes in wherever the operation takes outside text: as serial and ref, as the
    // serial alone, or as the thing id.
    if (operation == QLatin1String("config"))
        m_manager->requestGenericConfig(raw, raw, meta);
    else if (operation == QLatin1String("register"))
        m_manager->registerThing(QUuid::createUuid().toString(QUuid::WithBraces), raw, QStringLiteral("REF-9"),
                                 QStringLiteral("Autoclave"));
    else
        m_manager->onMetaChanged(raw, meta);
    // With status 0 the line appears only once the request deadline has passed, so this wait has
    // to be the longer one.
    QTRY_VERIFY_WITH_TIMEOUT(!lines.filter(line).isEmpty(), 10000);

    const QString reported = lines.filter(line).first();
    // Percent-encoding keeps the failure output itself on one line: a raw line feed shows as %0A,
    // while the listed punctuation stays readable.
    QVERIFY2(reported.contains(evil), qPrintable(reported.toUtf8().toPercentEncoding(" :.()-_,[]{}=\"\\")));
    // Goes through every collected message that is not debug output, since the raw text could also
    // slip into a line other than the expected one.
    for (const QString &text : std::as_const(lines)) {
        QVERIFY2(!text.contains(QLatin1Char('\n')) && !text.contains(QChar(0x1b)),
                 qPrintable(text.toUtf8().toPercentEncoding(" :.()-_,[]{}=\"\\")));
    }
}

// The test needs an event loop but no display, so it runs on a QCoreApplication. The moc file is
// included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCloudThings)
#include "tst_cloudthings.moc"
