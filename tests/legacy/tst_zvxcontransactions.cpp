/*
 * Checks how ZvxconPrivate brings a cloud request for device items to a single outcome. Two table
 * tests cover its pure functions, which combine item states and find request items that a device
 * lacks. The others set a Device with the cloud id thing-1 beside a ZvxconPrivate and a
 * LegacyCloudManager, take or expire a request, and compare the device's transaction tree, the
 * pending cloud updates or the log lines. Several depend on the order of queued device operations,
 * so they issue the competing calls without waiting and only then read from the device until
 * earlier answers are back. The manager pointer in ZvxconPrivate is cleared before either object
 * is destroyed.
 */
#include "zvxcon_p.h"

#include "awaitanswer.h"
#include "cloudsimulator.h"
#include "device.h"
#include "devicedatamodset.h"
#include "legacycloudmanager.h"
#include "logburstclock.h"
#include "logger.h"
#include "realtimesimulator.h"
#include "starteddevice.h"
#include "storageprovider.h"
#include "systemhelper.h"

#include <QFile>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {
// Text that is not a JSON object gives an empty map without any error, so a misplaced brace in a
// test's tree shows only as missing items.
QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(text).toVariant().toMap();
}

// Item transactions with the given states under children a, b, c…; a null
// state stands for an item left out of the request.
QVariantMap itemsIn(const QStringList &states)
{
    QVariantMap children;
    for (int i = 0; i < states.size(); ++i) {
        // A null QString becomes the variant that a JSON null parses to, so the item looks as it
        // would in a parsed tree.
        const QVariant state = states.at(i).isNull() ? QVariant::fromValue(nullptr) : QVariant(states.at(i));
        const QVariantMap transaction{{QStringLiteral("id"), QStringLiteral("item-%1").arg(i)},
                                      {QStringLiteral("state"), state},
                                      {QStringLiteral("value"), i}};
        // The index is turned into a letter: the list {"Confirmed", QString()} gives a with
        // Confirmed and b with a null state.
        children.insert(QString(QChar(u'a' + i)), QVariantMap{{QStringLiteral("transaction"), transaction}});
    }
    // One level deeper as well: states are found at any depth.
    return {{QStringLiteral("settings"), QVariantMap{{QStringLiteral("children"), children}}}};
}
// The device becomes thing-1 with the items of children (a JSON object of
// item types); false when a step got no answer.
bool makeThing(Device *dev, const char *children)
{
    const QVariantMap root{{QStringLiteral("children"), json(children)},
                           {QStringLiteral("id"), dev->uuid().toString(QUuid::WithBraces)}};
    const QVariantMap meta{{QStringLiteral("deviceData"), root}};
    // The && keeps the order: the cloud id is set only after the meta tree write has been
    // answered, and not at all if that answer stays out.
    return TestSupport::awaitDone(
               [&](QObject *context, AbstractDevice::Done done) { dev->setMetaTree(meta, context, done); })
        && TestSupport::awaitDone([&](QObject *context, AbstractDevice::Done done) {
               dev->setCloudId(context, done, QStringLiteral("thing-1"), DeviceDataModSet());
           });
}

// Request t-1 under way on thing-1 with the items a (still pending) and b
// (succeeded); false when a step got no answer.
const char *const kRequestUnderWay = R"({"deviceData": {"transaction": {"id": "t-1", "state": "Pending"},
    "children": {"settings": {"children": {"a": {"transaction": {"id": "i1", "state": "Pending", "value": 1}},
                                           "b": {"transaction": {"id": "i2", "state": "Success", "value": 2}}}}}}})";
// The tree is written only once the thing has both items. Its root is Pending because a has not
// ended, although b has; an expiry therefore finds one item to fail and one to leave alone.
bool makeRequestUnderWay(Device *dev)
{
    return makeThing(dev, R"({"settings": {"type": "GroupDeviceData",
        "children": {"a": {"type": "ValueDeviceData"}, "b": {"type": "ValueDeviceData"}}}})")
        && TestSupport::awaitDone([&](QObject *context, AbstractDevice::Done done) {
               dev->setTransactionTree(json(kRequestUnderWay), context, done);
           });
}
} // namespace

// The rules of the main object's remote configuration that need no device:
// one request state from the item states, and which request items a device
// has.
class TestZvxconTransactions : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void combinedState_data();
    void combinedState();
    void unknownItems_data();
    void unknownItems();
    void replacedRequestAnsweredOnce();
    void requestNobodyCarriesOutFailsInTime();
    void expiryWritesOnlyWhatIsStillItsOwn_data();
    void expiryWritesOnlyWhatIsStillItsOwn();
    void itemSucceedingAsTheRequestExpiresHasOneOutcome_data();
    void itemSucceedingAsTheRequestExpiresHasOneOutcome();
    void requestSentAgainLogsBoundedLines_data();
    void requestSentAgainLogsBoundedLines();
};

// Together the rows give a ranking: Failed wins over ConfirmationFailed, that over Pending,
// Pending over Success, and Success over Confirmed. Null and unknown states take no part, so they
// neither hold back nor change the result of the others.
void TestZvxconTransactions::combinedState_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("combined");
    QTest::addColumn<QString>("status");
    // Stands for no combined state in one column and for nothing to report in the other.
    const QString none;
    QTest::newRow("success and confirmed") << QStringList{"Success", "Confirmed"} << "Success" << "SEND_TO_DEVICE_OK";
    // Pending is a combined state but has no status: nothing is reported while an item is still
    // open.
    QTest::newRow("success and pending") << QStringList{"Success", "Pending"} << "Pending" << none;
    QTest::newRow("one failed") << QStringList{"Success", "Failed", "Success"} << "Failed" << "SEND_TO_DEVICE_ERROR";
    QTest::newRow("failed beats confirmation failed")
        << QStringList{"ConfirmationFailed", "Failed"} << "Failed" << "SEND_TO_DEVICE_ERROR";
    QTest::newRow("confirmation failed") << QStringList{"Confirmed", "ConfirmationFailed"} << "ConfirmationFailed"
                                         << "CONFIRM_ERROR";
    // A failed confirmation decides the request at once, without waiting for the item that is
    // still Pending.
    QTest::newRow("confirmation failed while pending")
        << QStringList{"Pending", "ConfirmationFailed"} << "ConfirmationFailed" << "CONFIRM_ERROR";
    QTest::newRow("all confirmed") << QStringList{"Confirmed", "Confirmed"} << "Confirmed" << "CONFIRM_SUCCESS";
    QTest::newRow("confirmed and pending") << QStringList{"Confirmed", "Pending"} << "Pending" << none;
    QTest::newRow("all pending") << QStringList{"Pending"} << "Pending" << none;
    QTest::newRow("items outside the request") << QStringList{"Confirmed", QString()} << "Confirmed"
                                               << "CONFIRM_SUCCESS";
    // Nothing takes part: no state and nothing to report.
    QTest::newRow("reset tree") << QStringList{QString(), QString()} << none << none;
    QTest::newRow("unknown state only") << QStringList{"Whatever"} << none << none;
    QTest::newRow("no items") << QStringList{} << none << none;
}

void TestZvxconTransactions::combinedState()
{
    QFETCH(QStringList, items);
    QFETCH(QString, combined);
    QFETCH(QString, status);
    const QString result = ZvxconPrivate::combinedTransactionState(itemsIn(items));
    QCOMPARE(result, combined);
    // The status is taken from the computed state, so a row checks the two functions as the chain
    // they form.
    QCOMPARE(ZvxconPrivate::transactionStatus(result), status);
}

void TestZvxconTransactions::unknownItems_data()
{
    QTest::addColumn<QVariantMap>("request");
    QTest::addColumn<QStringList>("unknown");
    // The wrapper closes only the document and deviceData; a row closes the levels it opens
    // itself, five braces for settings.network.location. An unbalanced row would parse to an empty
    // request.
    const auto request = [](const char *children) {
        return json((QByteArray(R"({"deviceData":{"transaction":{"id":"t-1","state":"Pending"},"children":)")
                     + children + "}}")
                        .constData());
    };
    const char *pending = R"({"transaction":{"value":"x","state":"Pending"}})";
    QTest::newRow("existing item") << request(QByteArray(R"({"settings":{"children":{"network":{"children":
        {"location":)") + pending + "}}}}}")
                                   << QStringList();
    QTest::newRow("missing item") << request(QByteArray(R"({"settings":{"children":{"network":{"children":
        {"hostname":)") + pending + "}}}}}")
                                  << QStringList{"settings.network.hostname"};
    // A group that the device lacks is listed once, by its own path; the item hours below it does
    // not appear.
    QTest::newRow("missing group") << request(QByteArray(R"({"maintenance":{"children":{"hours":)") + pending + "}}}")
                                   << QStringList{"maintenance"};
    // The nameless child gives "settings" plus a dot with nothing behind it. The search ends
    // there, so network below it is not listed, and the real settings.network does not match it.
    QTest::newRow("empty segment") << request(QByteArray(R"({"settings":{"children":{"":{"children":{"network":)")
                                              + pending + "}}}}}")
                                   << QStringList{"settings."};
    // In the device's tree network has a transaction key of its own, but that is no child. An item
    // of that name must be looked up among the children only, and so is unknown.
    QTest::newRow("leaf named like a group's key")
        << request(QByteArray(R"({"settings":{"children":{"network":{"children":{"transaction":)") + pending
                   + "}}}}}")
        << QStringList{"settings.network.transaction"};
    // Names are compared with their case: Network is listed although network exists, while
    // location and ip are found and stay out of the list.
    QTest::newRow("some known, some not")
        << request(QByteArray(R"({"settings":{"children":{"network":{"children":{"location":)") + pending
                   + R"(,"ip":)" + pending + R"(}},"Network":)" + pending + "}}}")
        << QStringList{"settings.Network"};
}

void TestZvxconTransactions::unknownItems()
{
    QFETCH(QVariantMap, request);
    QFETCH(QStringList, unknown);
    // A device's transaction tree: every node shows its transaction.
    const QVariantMap device = json(R"({"deviceData":{"transaction":{"id":null,"state":null,"value":null},
        "children":{"info":{"transaction":{},"children":{"sn":{"transaction":{}}}},
        "settings":{"transaction":{},"children":{"network":{"transaction":{},"children":{
            "location":{"transaction":{"id":null,"state":null,"value":null}},
            "ip":{"transaction":{"id":null,"state":null,"value":null}}}}}}}}})");
    QCOMPARE(ZvxconPrivate::unknownRequestItems(device, request), unknown);
}

// A request replaced while the write of its own combined state was under way
// gets one answer only: the failure of the replacement.
void TestZvxconTransactions::replacedRequestAnsweredOnce()
{
    SystemHelper::initConfigurationBasePath();
    auto device = TestSupport::startedDevice();
    QVERIFY(device);
    Device *dev = device.get();
    QVERIFY(makeThing(dev, R"({"settings": {"type": "GroupDeviceData",
        "children": {"a": {"type": "ValueDeviceData"}}}})"));

    // The cloud id is checked on its own, so that a missing answer further down cannot be blamed
    // on the set-up.
    QCOMPARE(TestSupport::awaitAnswer<QVariant>(
                 [&](QObject *context, auto callback) { dev->requestCloudId(context, callback); }),
             QVariant(QStringLiteral("thing-1")));

    ZvxconPrivate main(nullptr);
    // The manager is not started here; its number of pending updates serves as the count of
    // answers given to the cloud.
    auto *cloud = new LegacyCloudManager;
    main.cloudManager = cloud;

    // The item of "old" has reached the device; the root still says Pending.
    const QVariantMap current = json(R"({"deviceData": {"transaction": {"id": "old", "state": "Pending"},
        "children": {"settings": {"children": {"a": {"transaction": {"id": "i1", "state": "Success", "value": 1}}}}}}})");
    const QVariantMap request = json(R"({"deviceData": {"transaction": {"id": "new", "state": "Pending"},
        "children": {"settings": {"children": {"a": {"transaction": {"value": 2, "state": "Pending"}}}}}}})");
    QVERIFY(TestSupport::awaitDone([&](QObject *context, AbstractDevice::Done done) {
        dev->setTransactionTree(current, context, done);
    }));

    // Taking "new" while "old" is still Pending ends "old" with a failure, the one answer
    // expected. The call after it gets the same earlier tree, whose single item combines to
    // Success; reporting that too would give "old" two contradicting outcomes.
    main.takeTransaction(dev, QStringLiteral("thing-1"), current, request);
    // The notification of the tree from before the replacement comes late.
    main.combineTransactionStates(dev, current);

    // This passes as soon as the first answer is there and says nothing about a second one, hence
    // the rounds and the repeated comparison below.
    QTRY_COMPARE(cloud->pendingTransactionUpdates(), 1);
    // Every write and cloud id answer of the device has come back.
    for (int round = 0; round < 3; ++round) {
        // Tree and cloud id are read in turn and several times, because the callback of one
        // operation can ask for the next; a single round would cover only what was queued before
        // it.
        TestSupport::awaitAnswer<QVariantMap>(
            [&](QObject *context, auto callback) { dev->transactionTree(context, callback); });
        TestSupport::awaitAnswer<QVariant>(
            [&](QObject *context, auto callback) { dev->requestCloudId(context, callback); });
    }
    QCOMPARE(cloud->pendingTransactionUpdates(), 1);
    // Cleared before the delete, because main lives on until the end of the function and must not
    // keep a pointer to a deleted manager.
    main.cloudManager = nullptr;
    delete cloud;
}

// An item the device has but that none of its connectors writes: the
// request still ends, in a failure, once the time limit has passed.
void TestZvxconTransactions::requestNobodyCarriesOutFailsInTime()
{
    // Set before main exists and takes the request, so that the short limit applies to it. The
    // guard removes the variable on every way out, so that later tests in this process do not
    // inherit it.
    qputenv("ZVX_TRANSACTION_TIMEOUT", "300");
    const auto restore = qScopeGuard([] { qunsetenv("ZVX_TRANSACTION_TIMEOUT"); });
    SystemHelper::initConfigurationBasePath();
    auto device = TestSupport::startedDevice();
    QVERIFY(device);
    Device *dev = device.get();
    QVERIFY(makeThing(dev, R"({"info": {"type": "GroupDeviceData",
        "children": {"sn": {"type": "ValueDeviceData"}, "ref": {"type": "ValueDeviceData"}}}})"));

    ZvxconPrivate main(nullptr);
    auto *cloud = new LegacyCloudManager;
    main.cloudManager = cloud;
    // Subscribed before the request is taken, so that main is told of the changes the request
    // makes to the device's tree.
    main.subscribeTransactionStates(dev);
    const QVariantMap current = TestSupport::awaitAnswer<QVariantMap>(
        [&](QObject *context, auto callback) { dev->transactionTree(context, callback); });
    // Two open items fail here, which must still add up to one answer for the request and not one
    // for each item.
    const QVariantMap request = json(R"({"deviceData": {"transaction": {"id": "t-1", "state": "Pending"},
        "children": {"info": {"children": {"sn": {"transaction": {"value": "X", "state": "Pending"}},
                                           "ref": {"transaction": {"value": "Y", "state": "Pending"}}}}}}})");
    main.takeTransaction(dev, QStringLiteral("thing-1"), current, request);

    QTRY_COMPARE_WITH_TIMEOUT(cloud->pendingTransactionUpdates(), 1, 5000);
    // An answer to the cloud is not enough: the device's own tree must have left Pending too.
    const QVariantMap tree = TestSupport::awaitAnswer<QVariantMap>(
        [&](QObject *context, auto callback) { dev->transactionTree(context, callback); });
    QCOMPARE(tree.value("deviceData").toMap().value("transaction").toMap().value("state").toString(),
             QStringLiteral("Failed"));
    // One answer only, however long it is waited for.
    QTest::qWait(500);
    QCOMPARE(cloud->pendingTransactionUpdates(), 1);
    main.cloudManager = nullptr;
    delete cloud;
}

void TestZvxconTransactions::expiryWritesOnlyWhatIsStillItsOwn_data()
{
    QTest::addColumn<bool>("replaced");
    // A connector confirms an item that had succeeded.
    QTest::newRow("item moved on") << false;
    // A new request replaces the expiring one.
    QTest::newRow("request replaced") << true;
}

// The expiry reads the tree and writes afterwards; whatever changes in
// between must survive its write.
void TestZvxconTransactions::expiryWritesOnlyWhatIsStillItsOwn()
{
    QFETCH(bool, replaced);
    SystemHelper::initConfigurationBasePath();
    auto device = TestSupport::startedDevice();
    QVERIFY(device);
    Device *dev = device.get();
    QVERIFY(makeRequestUnderWay(dev));
    const QVariantMap current = json(kRequestUnderWay);

    ZvxconPrivate main(nullptr);
    auto *cloud = new LegacyCloudManager;
    main.cloudManager = cloud;
    // Declared after main, so it runs before main is destroyed, also when a check fails and the
    // test returns early.
    const auto release = qScopeGuard([&main, cloud] {
        main.cloudManager = nullptr;
        delete cloud;
    });
    // The expiry's read is asked for first; the change follows before its
    // answer comes back.
    main.expireTransaction(dev, QStringLiteral("t-1"));
    // Nothing may be awaited between the expiry and this change: waiting runs the event loop, and
    // the expiry could finish before the change is even asked for.
    if (replaced) {
        const QVariantMap request = json(R"({"deviceData": {"transaction": {"id": "t-2", "state": "Pending"},
            "children": {"settings": {"children": {"a": {"transaction": {"value": 5, "state": "Pending"}}}}}}})");
        main.takeTransaction(dev, QStringLiteral("thing-1"), current, request);
    } else {
        // Only the new state of b is given. The write is merged into the stored tree, which is why
        // a still has its value 1 in the checks below.
        const QVariantMap confirm = json(R"({"deviceData": {"children": {"settings": {"children":
            {"b": {"transaction": {"state": "Confirmed"}}}}}}})");
        dev->setTransactionTree(confirm, &main, [] {});
    }
    // Two rounds: the expiry's write is queued once its read has come back.
    QVariantMap tree;
    for (int round = 0; round < 2; ++round) {
        tree = TestSupport::awaitAnswer<QVariantMap>(
            [&](QObject *context, auto callback) { dev->transactionTree(context, callback); });
    }
    const QVariantMap items = tree.value("deviceData").toMap().value("children").toMap().value("settings").toMap()
                                  .value("children").toMap();
    const QVariantMap a = items.value("a").toMap().value("transaction").toMap();
    const QVariantMap b = items.value("b").toMap().value("transaction").toMap();
    if (replaced) {
        // Item a is Pending in both requests, so its state alone does not tell whose it is; the id
        // t-2 and the value 5 show that the replacement survived.
        QCOMPARE(tree.value("deviceData").toMap().value("transaction").toMap().value("id").toString(), QStringLiteral("t-2"));
        QCOMPARE(a.value("state").toString(), QStringLiteral("Pending"));
        QCOMPARE(a.value("value").toInt(), 5);
    } else {
        // The open item fails and keeps its value. Item b went from Success to Confirmed after the
        // expiry was asked for; an expiry that wrote back the tree it had read would have reset it
        // to Success.
        QCOMPARE(a.value("state").toString(), QStringLiteral("Failed"));
        QCOMPARE(a.value("value").toInt(), 1);
        QCOMPARE(b.value("state").toString(), QStringLiteral("Confirmed"));
    }
}

void TestZvxconTransactions::itemSucceedingAsTheRequestExpiresHasOneOutcome_data()
{
    // Both rows make the same two calls and differ only in their order: whichever is asked for
    // first decides the outcome.
    QTest::addColumn<bool>("successFirst");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("success before the expiry") << true << QStringLiteral("Success");
    // Asked for after the expiry, it reaches the device's worker before a
    // write that follows a separate read of the expiry would.
    QTest::newRow("success as the request expires") << false << QStringLiteral("Failed");
}

// A connector sets an item to Success only while it is Pending, as the
// request expires: the cloud hears one outcome, and the tree says the same.
void TestZvxconTransactions::itemSucceedingAsTheRequestExpiresHasOneOutcome()
{
    QFETCH(bool, successFirst);
    QFETCH(QString, outcome);
    SystemHelper::initConfigurationBasePath();
    auto device = TestSupport::startedDevice();
    QVERIFY(device);
    Device *dev = device.get();
    QVERIFY(makeRequestUnderWay(dev));

    ZvxconPrivate main(nullptr);
    auto *cloud = new LegacyCloudManager;
    main.cloudManager = cloud;
    const auto release = qScopeGuard([&main, cloud] {
        main.cloudManager = nullptr;
        delete cloud;
    });
    // The success is set in the device's tree without a call to main, which learns of it through
    // this subscription.
    main.subscribeTransactionStates(dev);
    // Testing the state and changing it happen in one updateTransactionTree call; a separate read
    // and write would leave a gap for the expiry. The empty map means no change, so an item that
    // has already failed stays Failed.
    const auto connectorSucceeds = [&] {
        dev->updateTransactionTree(
            [](const QVariantMap &tree) -> QVariantMap {
                const QVariantMap a = tree.value("deviceData").toMap().value("children").toMap().value("settings")
                                          .toMap().value("children").toMap().value("a").toMap();
                if (a.value("transaction").toMap().value("state").toString() != QLatin1String("Pending"))
                    return {};
                return json(R"({"deviceData": {"children": {"settings": {"children":
                    {"a": {"transaction": {"state": "Success"}}}}}}})");
            },
            &main, [](const QVariantMap &) {});
    };
    if (successFirst)
        connectorSucceeds();
    // If the success came first, both items have succeeded and the expiry has nothing left to
    // fail. Otherwise the expiry fails a, and the connector's function then finds it no longer
    // Pending.
    main.expireTransaction(dev, QStringLiteral("t-1"));
    if (!successFirst)
        connectorSucceeds();

    QTRY_COMPARE_WITH_TIMEOUT(cloud->pendingTransactionUpdates(), 1, 10000);
    // Every write, notification and cloud id answer has come back.
    QVariantMap tree;
    for (int round = 0; round < 4; ++round) {
        tree = TestSupport::awaitAnswer<QVariantMap>(
            [&](QObject *context, auto callback) { dev->transactionTree(context, callback); });
        TestSupport::awaitAnswer<QVariant>(
            [&](QObject *context, auto callback) { dev->requestCloudId(context, callback); });
    }
    QCOMPARE(cloud->pendingTransactionUpdates(), 1);
    // The last reported state is kept by device uuid as request id and state joined by a newline,
    // "t-1\nFailed" in the second row.
    QCOMPARE(main.reportedTransactionStates.value(dev->uuid()), QStringLiteral("t-1\n") + outcome);
    const QVariantMap root = tree.value("deviceData").toMap();
    // Since b is Success in both rows, the root follows a: two successes combine to Success, a
    // failure and a success to Failed. Root, item and report must all agree.
    QCOMPARE(root.value("transaction").toMap().value("state").toString(), outcome);
    QCOMPARE(root.value("children").toMap().value("settings").toMap().value("children").toMap().value("a").toMap()
                 .value("transaction").toMap().value("state").toString(),
             outcome);
}

namespace {
// The main object's lines, kept from the test's output: a flood of them is
// what is tested.
QStringList g_mainLines;
// A Qt message handler is a plain function pointer and cannot capture anything, so the kept lines
// and the handler to pass on to live at namespace scope.
QtMessageHandler g_previousHandler = nullptr;

void keepMainLines(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // The QByteArray makes this a comparison of text; two plain char pointers would be compared by
    // address. Lines of other categories go on to the previous handler, so test failures are still
    // printed.
    if (QByteArray(context.category) == "zvxcon") {
        g_mainLines << text;
        return;
    }
    g_previousHandler(type, context, text);
}

// The item is named by its dotted path, settings.a, which has to match the meta tree that the test
// gives the device. Only the id varies, so calls with the same id give identical requests.
QVariantMap configurationChange(const QString &id)
{
    const QVariantMap value{{QStringLiteral("name"), QStringLiteral("settings.a")}, {QStringLiteral("value"), 7}};
    return {{QStringLiteral("data"),
             QVariantMap{{QStringLiteral("onConfigurationChange"),
                          QVariantMap{{QStringLiteral("request_status"), QStringLiteral("NEW_REQUEST")},
                                      {QStringLiteral("transaction_id"), id},
                                      {QStringLiteral("request_values"), QVariantList{value}}}}}}};
}
} // namespace

// The sizes differ by a factor of ten while the allowed number of lines is the same for both, so
// output that grows with the messages fails.
void TestZvxconTransactions::requestSentAgainLogsBoundedLines_data()
{
    QTest::addColumn<int>("messages");
    QTest::newRow("1000") << 1000;
    QTest::newRow("10000") << 10000;
}

// A request that the realtime connection brings again and again while it is
// the device's active one: however often, the lines about it stay few, and
// after the window one line tells how many were left out.
void TestZvxconTransactions::requestSentAgainLogsBoundedLines()
{
    QFETCH(int, messages);
    SystemHelper::initConfigurationBasePath();
    CloudSimulator cloud;
    QVERIFY(cloud.listen() > 0);
    // Nothing hands the simulator to the manager directly, so its environment has to be exported
    // before the manager is created and started.
    cloud.exportEnvironment();
    std::unique_ptr<StorageProvider> store(
        StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("auth"), nullptr));
    QVERIFY(store);
    QSignalSpy stored(store.get(), &StorageProvider::initialized);
    store->start();
    // The signal may already have come during start(); wait() sees only later ones and would time
    // out, so the spy's list is looked at first.
    QVERIFY(!stored.isEmpty() || stored.wait(5000));
    const auto removeStore = qScopeGuard([] {
        const QString base = SystemHelper::configurationBasePath() + QStringLiteral("/auth.db");
        QFile::remove(base);
        QFile::remove(base + QStringLiteral("-lock"));
    });
    LegacyCloudManager manager(nullptr, QStringLiteral("ZorvexConnector:2025.04.0.883"), store.get(),
                               CollectSettings{600000, 0});
    QSignalSpy initalized(&manager, &CloudManager::initalized);
    manager.start();
    QVERIFY(initalized.wait(5000));
    const QString verifier = QStringLiteral("verifier-0123456789-0123456789-0123456789-xyz");
    const QString redirect = QStringLiteral("http://127.0.0.1:50321");
    QSignalSpy established(&manager, &CloudManager::establishedConnection);
    // The code is issued for the challenge derived from this verifier and for this redirect, so
    // the exchange has to present the same two values.
    cloud.issueCode(QStringLiteral("code-1"), CloudSimulator::challengeFor(verifier), redirect);
    manager.exchangeAuthorizationCode(verifier, QStringLiteral("code-1"), redirect);
    QVERIFY(established.wait(5000));

    auto device = TestSupport::startedDevice();
    QVERIFY(device);
    Device *dev = device.get();
    QVERIFY(makeThing(dev, R"({"settings": {"type": "GroupDeviceData",
        "children": {"a": {"type": "ValueDeviceData"}}}})"));
    ZvxconPrivate main(nullptr);
    main.cloudManager = &manager;
    const auto detach = qScopeGuard([&main] { main.cloudManager = nullptr; });
    // As the registry's lookup by cloud id hands it on: with the device's
    // current requests.
    int handled = 0;
    // The tree is read anew for each message, and the id and data are copied into the callback
    // because the signal's references may be gone when the tree arrives. The counter rises only
    // after takeTransaction has returned, so waiting for it covers the handling of a message and
    // not just its arrival.
    connect(&manager, &LegacyCloudManager::newTransaction, &main, [&](const QString &cloudId, const QVariantMap &data) {
        dev->transactionTree(&main, [&, cloudId, data](const QVariantMap &current) {
            main.takeTransaction(dev, cloudId, current, data);
            ++handled;
        });
    });
    manager.subscribeThingTransaction(QStringLiteral("thing-1"));
    RealtimeSimulator *realtime = cloud.realtime();
    const auto subscribed = [realtime] {
        return std::any_of(realtime->active.cbegin(), realtime->active.cend(), [](const auto &subscription) {
            return subscription.variables.value(QStringLiteral("cloudid")) == QLatin1String("thing-1");
        });
    };
    // A message published before the subscription is active would have no receiver, so the test
    // waits for it; the first publish then has to return 1.
    QVERIFY(QTest::qWaitFor(subscribed, 5000));

    LogBurstClock clock;
    // The list is global and would otherwise still hold the lines of the previous row.
    g_mainLines.clear();
    g_previousHandler = qInstallMessageHandler(keepMainLines);
    const auto restore = qScopeGuard([] { qInstallMessageHandler(g_previousHandler); });
    // The request becomes the device's active one.
    QCOMPARE(realtime->publish(QStringLiteral("onConfigurationChange"), configurationChange("t-1")), 1);
    // The request must also have left the ids in progress: the repeats are meant to meet a request
    // that is already active on the device, not one still being taken.
    QVERIFY(QTest::qWaitFor([&] { return handled == 1 && main.transactionIdsInProgress.isEmpty(); }, 5000));

    for (int i = 0; i < messages; ++i)
        realtime->publish(QStringLiteral("onConfigurationChange"), configurationChange("t-1"));
    QVERIFY(QTest::qWaitFor([&] { return handled == 1 + messages; }, 60000));
    const auto count = [](const QString &part) { return int(g_mainLines.filter(part).size()); };
    QVERIFY2(count("are identical") <= Logger::WarningBurst, qPrintable(QString::number(count("are identical"))));
    // The total may exceed the burst by two, which leaves room for lines other than the repeated
    // one.
    QVERIFY2(g_mainLines.size() <= Logger::WarningBurst + 2, qPrintable(g_mainLines.join(QLatin1Char('\n'))));

    // The note on suppressed lines comes with the next line of the same kind in a new window, so
    // the window is moved on and the request sent once more.
    clock.nextWindow();
    realtime->publish(QStringLiteral("onConfigurationChange"), configurationChange("t-1"));
    QVERIFY(QTest::qWaitFor([&] { return handled == 2 + messages; }, 5000));
    // Of the repeats, WarningBurst were logged and the rest is what the note counts: 1000 -
    // WarningBurst in the first row. The very first message is not part of it, because it was no
    // repeat.
    const QString note =
        QStringLiteral("(%1 more of the next line were suppressed").arg(messages - Logger::WarningBurst);
    QCOMPARE(count(note), 1);
    // The burst of the flood plus one line in the new window. Being exact, this also shows that
    // the flood used its full burst, which the upper bound further up leaves open.
    QCOMPARE(count("are identical"), Logger::WarningBurst + 1);
    QVERIFY2(cloud.invalidDocuments().isEmpty(), qPrintable(cloud.invalidDocuments().join('\n')));
}

QTEST_GUILESS_MAIN(TestZvxconTransactions)
#include "tst_zvxcontransactions.moc"
