#include "device.h"
#include "deviceworker.h"
#include "storageprovider_p.h"
#include "unqlitestorage.h"
#include "storageprovider.h"
#include "tabledevicedata.h"
#include "systemhelper.h"
#include "testprocess.h"

#include "devicedatatestutil.h"
#include "heldsqlitelock.h"
#include "starteddevice.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <optional>

using DeviceDataTest::json;

namespace {

const char *testMeta = R"({"deviceData": {"children": {
    "info": {"type": "GroupDeviceData", "children": {
        "sn": {"type": "ValueDeviceData"}, "ref": {"type": "ValueDeviceData"}, "name": {"type": "ValueDeviceData"}}},
    "settings": {"type": "GroupDeviceData", "children": {
        "temp": {"type": "NumberDeviceData"}, "mode": {"type": "OptionDeviceData"}}},
    "properties": {"type": "GroupDeviceData", "children": {
        "p1": {"type": "PropertyDeviceData", "properties": {"number": "1", "type": "u16"}}}},
    "messages": {"type": "MessageDeviceData"},
    "reports": {"type": "ReportDeviceData"}}}})";

// A context object living in a thread of its own.
class ContextThread
{
public:
    ContextThread()
    {
        thread.setObjectName("ContextThread");
        thread.start();
        context = new QObject;
        context->moveToThread(&thread);
    }
    ~ContextThread()
    {
        QMetaObject::invokeMethod(context, &QObject::deleteLater);
        thread.quit();
        thread.wait();
    }
    QThread thread;
    QObject *context;
};

QString databasePath(const QUuid &uuid)
{
    return SystemHelper::configurationBasePath() + "/cache-" + uuid.toString(QUuid::WithBraces) + ".db";
}

// Runs a query on a device's SQL store through the sqlite3 program.
QStringList sqlite(const QUuid &uuid, const QString &query)
{
    TestProcess process;
    process.start("sqlite3", {databasePath(uuid), query});
    if (!process.waitForFinished(TestProcess::WaitMs) || process.exitCode() != 0)
        return {"sqlite3 failed: " + QString::fromUtf8(process.readAllStandardError())};
    return QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// Issues a request with a context of its own and waits, bounded, for its answer.
template <typename T, typename Request>
T answerOf(const Request &request)
{
    QObject context;
    bool answered = false;
    T result;
    request(&context, std::function<void(const T &)>([&](const T &answer) {
        result = answer;
        answered = true;
    }));
    if (!QTest::qWaitFor([&] { return answered; }, 10000))
        qWarning("request not answered");
    return result;
}

template <typename Request>
QVariantMap readTree(const Request &request)
{
    return answerOf<QVariantMap>(request);
}

template <typename Request>
QVariant readValue(const Request &request)
{
    return answerOf<QVariant>(request);
}

} // namespace

// The device's real key/value store, which another writer keeps busy from
// its start (some 100 MB written over one key): a read queued behind
// that work gets no answer within a short time.
class BusyTreeStore : public UnqliteStorage
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit BusyTreeStore(const QString &name, QObject *parent = nullptr)
        : UnqliteStorage(name, parent)
    {
    }
    void start() override
    {
        UnqliteStorage::start();
        const QByteArray bulk(8 << 20, 'b');
        for (int i = 0; i < 12; ++i)
            write(QStringLiteral("bulk"), bulk, nullptr, {});
    }
    // Devices made from now on get this store for their trees, or the
    // plain one again.
    static void takeTreeStores(bool busy)
    {
        static constexpr auto unused = [] { return Types::StorageProviderType(99); };
        static constexpr auto keyValue = [] { return Types::Unqlite; };
        StorageProvider::registerStorageProvider(&UnqliteStorage::staticMetaObject, busy ? +unused : +keyValue);
        StorageProvider::registerStorageProvider(&BusyTreeStore::staticMetaObject, busy ? +keyValue : +unused);
    }
};

// A real Device with its worker thread and its stores in the test's own
// configuration directory.
class TestDevice : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Device> startDevice(const QUuid &uuid, bool withMeta = true);
    void waitDone(const std::function<void(QObject *, AbstractDevice::Done)> &write);
    QVariant confirm(Device *device, const QVariantMap &message);
    QVariantList messagesInRead(Device *device);

private slots:
    void initTestCase();
    void startThatEndsBeforeTheWaitIsSeen();
    void namesAndConnectorState();
    void valuesAndHistory();
    void messagesStoredConfirmedAndCleared();
    void messagesInOneMillisecondAreAllKept();
    void framesCapTheMessageTableTheyWrite();
    void reportsAreStored();
    void currentMessageHonoursContext();
    void readAndModSetRoundTrip();
    void confirmationReachesTheNextRead();
    void aRowChangedInAReadsMillisecondGoesInTheNextReadOnly();
    void sentRowsStaySentAfterRestart();
    void setCloudIdAlwaysAnswers();
    void answersOnTheCallersThread();
    void destroyedContextGetsNoAnswer();
    void contextsDyingWhileAnswered_data();
    void contextsDyingWhileAnswered();
    void contextAtAGoneContextsAddressIsAnswered();
    void confirmationWithoutTreeOrTable();
    void blockingReadNeverHangs();
    void subscriptionDeliversChangesInOrder();
    void restartFromStores();
    void restartAfterTheTreeStoreWasSetAsideWhileRunning();
    void aStopWithAnInsertOnItsWayLeavesItsListOutOfTheTree();
    void rowsALockedTableDidNotTakeAtAStopAreStoredAtTheNextStart_data();
    void rowsALockedTableDidNotTakeAtAStopAreStoredAtTheNextStart();
    void aCloudReadNeverTakesRowsItCannotReadForNone();
    void aCloudReadWithoutRowsCarriesNoneOfTheWrittenList();
    void aReadOfRowsItCannotReadIsNeverAnsweredAsNone_data();
    void aReadOfRowsItCannotReadIsNeverAnsweredAsNone();
    void eachTryOfARowsReadEndsWithinItsTime_data();
    void eachTryOfARowsReadEndsWithinItsTime();
    void aStoredTreeThatCannotBeReadAtAStartIsNeverTakenForNone_data();
    void aStoredTreeThatCannotBeReadAtAStartIsNeverTakenForNone();
    void renderedValueTreeIsCurrentOrRefused();
};

void TestDevice::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
    QVERIFY(!SystemHelper::configurationBasePath().isEmpty());
}

std::unique_ptr<Device> TestDevice::startDevice(const QUuid &uuid, bool withMeta)
{
    auto device = TestSupport::startedDevice({}, 10000, uuid);
    if (!device)
        return nullptr;
    if (withMeta) {
        // As the device creator does: the root's id is the device uuid, under
        // which the stored trees are found again.
        QVariantMap meta = json(testMeta);
        QVariantMap root = meta.value("deviceData").toMap();
        root.insert("id", uuid.toString(QUuid::WithBraces));
        meta.insert("deviceData", root);
        waitDone([&](QObject *context, AbstractDevice::Done done) { device->setMetaTree(meta, context, done); });
    }
    return device;
}

void TestDevice::waitDone(const std::function<void(QObject *, AbstractDevice::Done)> &write)
{
    QObject context;
    bool done = false;
    write(&context, [&] { done = true; });
    // The answer comes once the stores have written: seconds each under the
    // sanitizers with copies of the test beside it on two busy cores.
    QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
}

QVariant TestDevice::confirm(Device *device, const QVariantMap &message)
{
    QObject context;
    int answers = 0;
    QVariant result;
    device->confirmMessage(message, [&](QVariant &outcome) {
        result = outcome;
        ++answers;
    }, &context);
    if (!QTest::qWaitFor([&] { return answers == 1; }, 10000))
        qWarning("confirmation not answered");
    QTest::qWait(20);
    return answers == 1 ? result : QVariant(QString("answered %1 times").arg(answers));
}

QVariantList TestDevice::messagesInRead(Device *device)
{
    const DeviceRead read = answerOf<DeviceRead>([&](QObject *c, auto cb) { device->requestDataRead(c, cb); });
    return read.data().value("deviceData").toMap().value("children").toMap().value("messages").toMap()
        .value("value").toList();
}

void TestDevice::startThatEndsBeforeTheWaitIsSeen()
{
    // The worker thread often finishes the start before the starting thread
    // waits for it (that thread preempted right after start()): the wait
    // still sees it.
    Device device(QUuid::createUuid(), {});
    std::atomic<bool> emitted{false};
    connect(&device, &Device::initialized, &device, [&emitted] { emitted = true; }, Qt::DirectConnection);
    TestSupport::DeviceStart start(&device);
    device.start();
    const QDeadlineTimer deadline(10000);
    while (!emitted && !deadline.hasExpired())
        QThread::msleep(1);
    QVERIFY(emitted);
    QVERIFY(start.wait());
}

void TestDevice::namesAndConnectorState()
{
    const QUuid uuid = QUuid::createUuid();
    Device device(uuid, {});
    const QString braced = uuid.toString(QUuid::WithBraces);
    QCOMPARE(device.uuid(), uuid);
    QThread *thread = device.findChild<QThread *>();
    QVERIFY(thread);
    QCOMPARE(thread->objectName(), "DeviceWorker" + braced);

    QVERIFY(!device.hasConnector(Types::Pavex));
    device.setDeviceConnectionState(Types::Pavex, Types::Disconnected);
    QVERIFY(device.hasConnector(Types::Pavex));
    QVERIFY(!device.hasConnector(Types::Modbus));

    // Never started: destruction does not wait for a thread that never ran.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Failed to fetch info.sn from DeviceWorker \\{"));
    QVERIFY(!device.value("info.sn").isValid());
}

void TestDevice::valuesAndHistory()
{
    auto device = startDevice(QUuid::createUuid());
    QVERIFY(device);
    Device *dev = device.get();

    // Without "cache" the node keeps no history: a read at a time follows the
    // node's own value and stamp.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    waitDone([&](QObject *c, auto done) { dev->setValue("settings.mode", "eco", c, done); });
    QCOMPARE(readValue([&](QObject *c, auto cb) { dev->value("settings.mode", c, cb, before); }), QVariant("eco"));
    QVERIFY(!readValue([&](QObject *c, auto cb) {
                 dev->value("settings.mode", c, cb, QDateTime::currentDateTimeUtc().addSecs(60));
             }).isValid());

    waitDone([&](QObject *c, auto done) {
        dev->setConfigTree(json(R"({"deviceData": {"children": {"settings": {"children": {
                                   "temp": {"config": {"cache": true}}}}}}})"),
                           c, done);
    });
    const QDateTime start = QDateTime::currentDateTimeUtc().addMSecs(-1);
    for (const char *temp : {"20", "21", "22"})
        waitDone([&](QObject *c, auto done) { dev->setValue("settings.temp", temp, c, done); });

    QCOMPARE(dev->value("settings.temp"), QVariant("22"));
    const QVariantList history =
        readValue([&](QObject *c, auto cb) { dev->value("settings.temp", c, cb, start); }).toList();
    QCOMPARE(history.size(), 3);
    QCOMPARE(history.first().toMap().first(), QVariant("20"));
    QCOMPARE(history.last().toMap().first(), QVariant("22"));
    const QVariant later = readValue([&](QObject *c, auto cb) {
        dev->value("settings.temp", c, cb, QDateTime::currentDateTimeUtc().addSecs(60));
    });
    QVERIFY(later.toList().isEmpty());

    // Properties branch of a property item.
    const QVariantMap properties =
        readValue([&](QObject *c, auto cb) { dev->properties("properties.p1", c, cb); }).toMap();
    QCOMPARE(properties.value("number"), QVariant("1"));
    QCOMPARE(properties.value("type"), QVariant("u16"));
    // A path without a node reads invalid, and a write there still answers.
    QVERIFY(!readValue([&](QObject *c, auto cb) { dev->value("settings.nothing", c, cb); }).isValid());
    waitDone([&](QObject *c, auto done) { dev->setValue("settings.nothing", 1, c, done); });
}

void TestDevice::messagesStoredConfirmedAndCleared()
{
    const QUuid uuid = QUuid::createUuid();
    auto device = startDevice(uuid);
    QVERIFY(device);
    Device *dev = device.get();

    waitDone([&](QObject *c, auto done) {
        dev->setValue("messages",
                      QVariantList{QVariantMap{{"code", "0x10"}, {"msg", "Door open"}, {"id", "mine"}},
                                   QVariantMap{{"code", "0x11"}, {"msg", "Low water"}, {"tAdd", "5"}},
                                   QVariantMap{{"msg", "no code"}},
                                   QVariantMap{{"code", "0x12"}, {"msg", "It's hot"}}},
                      c, done);
    });
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(uuid, "SELECT count(*) FROM messages"), QStringList{"3"}, 10000);
    QCOMPARE(sqlite(uuid, "SELECT count(DISTINCT insertTimestamp) || ' ' || count(DISTINCT id) FROM messages"),
             QStringList{"3 3"});
    QCOMPARE(sqlite(uuid, "SELECT count(*) FROM messages WHERE id = 'mine'"), QStringList{"0"});
    QCOMPARE(sqlite(uuid, "SELECT tAdd FROM messages WHERE code = '0x11'"), QStringList{"5"});
    QCOMPARE(sqlite(uuid, "SELECT msg FROM messages WHERE code = '0x12'"), QStringList{"It's hot"});

    // An id that names a column matches no message instead of every one.
    QCOMPARE(confirm(dev, {{"id", "id"}, {"tConf", "100"}}), QVariant(false));
    QCOMPARE(confirm(dev, {{"id", "tConf"}, {"tConf", "100"}}), QVariant(false));
    QCOMPARE(sqlite(uuid, "SELECT count(*) FROM messages WHERE tConf IS NOT NULL"), QStringList{"0"});
    // Missing "tConf": refused without touching the table.
    QCOMPARE(confirm(dev, {{"id", "whatever"}}), QVariant(false));
    QCOMPARE(confirm(dev, {}), QVariant(false));

    const QString id = sqlite(uuid, "SELECT id FROM messages WHERE code = '0x10'").value(0);
    QVERIFY(!id.isEmpty());
    const QString hostile = "1); DROP TABLE messages; --";
    QCOMPARE(confirm(dev, {{"id", id}, {"tConf", hostile}}), QVariant(true));
    QCOMPARE(sqlite(uuid, "SELECT code, tConf FROM messages WHERE tConf IS NOT NULL"),
             QStringList{"0x10|" + hostile});

    // The confirmed row is among those changed since before the confirmation.
    const QDateTime beforeClear = QDateTime::currentDateTimeUtc();
    QTest::qWait(2);
    waitDone([&](QObject *c, auto done) { dev->setValue("messages", QVariantMap{{"code", "0x0"}}, c, done); });
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(uuid, "SELECT count(*) FROM messages WHERE tRem IS NULL"), QStringList{"0"},
                              10000);
    QCOMPARE(sqlite(uuid, "SELECT count(*) FROM messages"), QStringList{"3"});
    const QVariantList rows =
        readValue([&](QObject *c, auto cb) { dev->value("messages", c, cb, beforeClear); }).toList();
    QCOMPARE(rows.size(), 3);
    QVERIFY(rows.first().toMap().contains("message"));
    QVERIFY(!rows.first().toMap().value("message").toMap().value("tRem").toString().isEmpty());
}

void TestDevice::messagesInOneMillisecondAreAllKept()
{
    const QUuid uuid = QUuid::createUuid();
    auto device = startDevice(uuid);
    QVERIFY(device);
    // Separate writes queued back to back land within very few milliseconds.
    for (int i = 0; i < 20; ++i)
        device->setValue("messages", QVariantMap{{"code", QString("0x%1").arg(i + 1)}}, nullptr, {});
    waitDone([&](QObject *c, auto done) {
        device->setValue("messages", QVariantMap{{"code", "0xff"}}, c, done);
    });
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(uuid, "SELECT count(*) FROM messages"), QStringList{"21"}, 10000);
}

// The cap a frame carries holds the rows of the message table its values
// write, also for later writes; a device's messages written otherwise are all
// kept.
void TestDevice::framesCapTheMessageTableTheyWrite()
{
    const auto rows = [](int from, int to) {
        QVariantList list;
        for (int i = from; i < to; ++i)
            list << QVariantMap{{"code", "0x1"}, {"msg", QString("text %1").arg(i)}};
        return list;
    };
    const auto messagesOf = [](const QVariantList &list) {
        return QVariantMap{{"deviceData", QVariantMap{{"children", QVariantMap{{"messages", QVariantMap{{"value", list}}}}}}}};
    };
    const QUuid framed = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();
    auto device = startDevice(framed);
    auto otherDevice = startDevice(other);
    QVERIFY(device && otherDevice);

    bool answered = false;
    QObject context;
    device->writeFrame({}, messagesOf(rows(0, 8)), -1, 5, &context, [&](int) { answered = true; });
    QTRY_VERIFY_WITH_TIMEOUT(answered, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(framed, "SELECT group_concat(msg, ',') FROM (SELECT msg FROM messages ORDER BY insertTimestamp)"),
                              QStringList{"text 3,text 4,text 5,text 6,text 7"}, 10000);
    waitDone([&](QObject *c, auto done) { device->setValueTree(messagesOf(rows(8, 10)), c, done); });
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(framed, "SELECT group_concat(msg, ',') FROM (SELECT msg FROM messages ORDER BY insertTimestamp)"),
                              QStringList{"text 5,text 6,text 7,text 8,text 9"}, 10000);

    waitDone([&](QObject *c, auto done) { otherDevice->setValueTree(messagesOf(rows(0, 8)), c, done); });
    waitDone([&](QObject *c, auto done) { otherDevice->setValue("messages", rows(8, 10), c, done); });
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(other, "SELECT count(*) FROM messages"), QStringList{"10"}, 10000);
}

void TestDevice::reportsAreStored()
{
    const QUuid uuid = QUuid::createUuid();
    auto device = startDevice(uuid);
    QVERIFY(device);
    const QDateTime start = QDateTime::currentDateTimeUtc().addMSecs(-1);
    waitDone([&](QObject *c, auto done) {
        device->setValue("reports",
                         QVariantList{QVariantMap{{"id", "1"}, {"reportData", "{\"cycle\":1}"}, {"status", "ok"}},
                                      QVariantMap{{"id", "2"}, {"reportData", "{\"cycle\":2}"}, {"tAdd", "7"}}},
                         c, done);
    });
    const QVariantList rows =
        readValue([&](QObject *c, auto cb) { device->value("reports", c, cb, start); }).toList();
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0).toMap().value("report").toMap().value("id"), QVariant("1"));
    QVERIFY(!rows.at(0).toMap().value("report").toMap().value("tAdd").toString().isEmpty());
    QCOMPARE(rows.at(1).toMap().value("report").toMap().value("tAdd"), QVariant("7"));
    QCOMPARE(sqlite(uuid, "SELECT id || ':' || status FROM reports WHERE status IS NOT NULL"), QStringList{"1:ok"});
}

void TestDevice::currentMessageHonoursContext()
{
    auto device = startDevice(QUuid::createUuid());
    QVERIFY(device);
    ContextThread other;

    auto current = [&] {
        QVariantMap result;
        QThread *answeredIn = nullptr;
        bool answered = false;
        device->requestCurrentMessage(other.context, [&](const QVariantMap &message) {
            result = message;
            answeredIn = QThread::currentThread();
            answered = true;
        });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answered, 10000); }();
        [&] { QCOMPARE(answeredIn, &other.thread); }();
        return result;
    };
    QVERIFY(current().isEmpty());

    waitDone([&](QObject *c, auto done) {
        device->setValue("messages", QVariantMap{{"code", "0x20"}, {"msg", "old"}}, c, done);
    });
    QTest::qWait(5);
    waitDone([&](QObject *c, auto done) {
        device->setValue("messages", QVariantMap{{"code", "0x21"}, {"msg", "new"}}, c, done);
    });
    QCOMPARE(current().value("msg"), QVariant("new"));
}

void TestDevice::readAndModSetRoundTrip()
{
    auto device = startDevice(QUuid::createUuid());
    QVERIFY(device);
    Device *dev = device.get();
    waitDone([&](QObject *c, auto done) {
        dev->setValueTree(json(R"({"deviceData": {"children": {
                               "info": {"children": {"sn": {"value": "SN-1"}, "ref": {"value": "REF-9"},
                                                     "name": {"value": "Autoclave"}}},
                               "settings": {"children": {"temp": {"value": "20"}, "mode": {"value": "eco"}}}}}})"),
                          c, done);
    });

    auto read = [&] {
        return answerOf<DeviceRead>([&](QObject *c, auto cb) { dev->requestDataRead(c, cb); });
    };

    DeviceRead first = read();
    QCOMPARE(first.id(), QString());
    QCOMPARE(first.identity().serial, QString("SN-1"));
    QCOMPARE(first.identity().referenceNumber, QString("REF-9"));
    QCOMPARE(first.identity().name, QString("Autoclave"));
    QVERIFY(qAbs(first.time().msecsTo(QDateTime::currentDateTimeUtc())) < 10000);
    const QVariantMap settings =
        first.data().value("deviceData").toMap().value("children").toMap().value("settings").toMap();
    QCOMPARE(settings.value("children").toMap().size(), 2);

    QVERIFY(!readValue([&](QObject *c, auto cb) { dev->requestCloudId(c, cb); }).isValid());

    // The cloud confirms the settings up to now; info stays unconfirmed.
    QTest::qWait(2);
    DeviceDataModSet confirmed({{"ts_settings_mod", QDateTime::currentMSecsSinceEpoch()}});
    QTest::qWait(2);
    waitDone([&](QObject *c, auto done) { dev->setCloudId(c, done, "cloud-1", confirmed); });
    QCOMPARE(readValue([&](QObject *c, auto cb) { dev->requestCloudId(c, cb); }), QVariant("cloud-1"));
    const QVariantMap config = readTree([&](QObject *c, auto cb) { dev->configTree("settings", c, cb); });
    QCOMPARE(config.value("settings").toMap().value("config").toMap().value("updateTime").toLongLong(),
             confirmed.settings);

    waitDone([&](QObject *c, auto done) { dev->setValue("settings.temp", "25", c, done); });
    DeviceRead second = read();
    QCOMPARE(second.id(), QString("cloud-1"));
    const QVariantMap children = second.data().value("deviceData").toMap().value("children").toMap();
    const QVariantMap changedSettings = children.value("settings").toMap().value("children").toMap();
    QCOMPARE(changedSettings.keys(), QStringList{"temp"});
    QCOMPARE(changedSettings.value("temp").toMap().value("value"), QVariant("25"));
    QCOMPARE(children.value("info").toMap().value("children").toMap().size(), 3);

    // The read travels as a meta-type through a queued connection.
    const QVariant carried = QVariant::fromValue(second);
    QCOMPARE(carried.value<DeviceRead>().id(), QString("cloud-1"));
}

void TestDevice::confirmationReachesTheNextRead()
{
    const QUuid uuid = QUuid::createUuid();
    auto device = startDevice(uuid);
    QVERIFY(device);
    Device *dev = device.get();
    auto messagesInRead = [&] { return this->messagesInRead(dev); };

    waitDone([&](QObject *c, auto done) {
        dev->setValue("messages",
                      QVariantList{QVariantMap{{"code", "0x40"}, {"msg", "first"}},
                                   QVariantMap{{"code", "0x41"}, {"msg", "second"}}},
                      c, done);
    });
    QCOMPARE(messagesInRead().size(), 2);
    // The cloud took both messages.
    QTest::qWait(2);
    waitDone([&](QObject *c, auto done) {
        dev->setCloudId(c, done, QVariant(), DeviceDataModSet({{"ts_messages_mod", QDateTime::currentMSecsSinceEpoch()}}));
    });
    QTest::qWait(2);
    QVERIFY(messagesInRead().isEmpty());

    // A confirmation changes a row, not the node's value: the next read
    // carries that row.
    const QString id = sqlite(uuid, "SELECT id FROM messages WHERE code = '0x41'").value(0);
    QCOMPARE(confirm(dev, {{"id", id}, {"tConf", "123"}}), QVariant(true));
    const QVariantList rows = messagesInRead();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().toMap().value("message").toMap().value("tConf"), QVariant("123"));
}

// The cloud confirms a read up to its time, and the next read asks for rows
// changed since then: a row changed within the read's own millisecond goes
// in exactly one of the two.
void TestDevice::aRowChangedInAReadsMillisecondGoesInTheNextReadOnly()
{
    // A clock of its own, ahead of the system's: the reads must take their
    // time from the one the rows are stamped with.
    qint64 now = QDateTime::currentMSecsSinceEpoch() + 60000;
    TableDeviceData::setClock([&now] { return now; });
    const auto restore = qScopeGuard([] { TableDeviceData::setClock({}); });
    auto device = startDevice(QUuid::createUuid());
    QVERIFY(device);
    Device *dev = device.get();
    waitDone([&](QObject *c, auto done) {
        dev->setValue("messages", QVariantList{QVariantMap{{"code", "0x50"}, {"msg", "same millisecond"}}}, c, done);
    });
    const auto readAndConfirm = [&] {
        const DeviceRead read = answerOf<DeviceRead>([&](QObject *c, auto cb) { dev->requestDataRead(c, cb); });
        waitDone([&](QObject *c, auto done) {
            dev->setCloudId(c, done, QVariant(),
                            DeviceDataModSet({{"ts_messages_mod", read.time().toMSecsSinceEpoch()}}));
        });
        return read.data().value("deviceData").toMap().value("children").toMap().value("messages").toMap()
            .value("value").toList().size();
    };
    // The first read is taken in the row's millisecond, the later ones after it.
    QList<int> rowsInReads;
    for (int read = 0; read < 3; ++read, ++now)
        rowsInReads << readAndConfirm();
    QCOMPARE(std::accumulate(rowsInReads.cbegin(), rowsInReads.cend(), 0), 1);
}

void TestDevice::sentRowsStaySentAfterRestart()
{
    const QUuid uuid = QUuid::createUuid();
    {
        auto device = startDevice(uuid);
        QVERIFY(device);
        // Rows of one list are stored 1 ms apart, so the second one's stamp
        // lies after the node's last value change; so does a confirmation.
        waitDone([&](QObject *c, auto done) {
            device->setValue("messages",
                             QVariantList{QVariantMap{{"code", "0x50"}, {"msg", "first"}},
                                          QVariantMap{{"code", "0x51"}, {"msg", "second"}}},
                             c, done);
        });
        QTest::qWait(3);
        // The write's answer comes once the tree has it; the store's thread
        // commits the rows after that.
        QString id;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(id = sqlite(uuid, "SELECT id FROM messages WHERE code = '0x50'").value(0)).isEmpty(), 10000);
        QCOMPARE(confirm(device.get(), {{"id", id}, {"tConf", "77"}}), QVariant(true));
        QTest::qWait(3);
    }
    auto device = startDevice(uuid, false);
    QVERIFY(device);
    // Before the cloud has taken them, every row changed since the section's
    // update time is in the read.
    QCOMPARE(messagesInRead(device.get()).size(), 2);
    // The cloud took every row: none of them is sent again.
    QTest::qWait(2);
    waitDone([&](QObject *c, auto done) {
        device->setCloudId(c, done, QVariant(),
                           DeviceDataModSet({{"ts_messages_mod", QDateTime::currentMSecsSinceEpoch()}}));
    });
    QTest::qWait(2);
    QCOMPARE(messagesInRead(device.get()), QVariantList());
}

void TestDevice::setCloudIdAlwaysAnswers()
{
    auto device = startDevice(QUuid::createUuid());
    QVERIFY(device);
    // Nothing to write: done runs all the same.
    waitDone([&](QObject *c, auto done) { device->setCloudId(c, done, QVariant(), DeviceDataModSet()); });
    // A null id with one section time writes only that time.
    waitDone([&](QObject *c, auto done) {
        device->setCloudId(c, done, QVariant(), DeviceDataModSet({{"ts_reports_mod", 5}}));
    });
    const QVariantMap config = readTree([&](QObject *c, auto cb) { device->configTree(c, cb); });
    const QVariantMap root = config.value("deviceData").toMap();
    QVERIFY(!root.value("config").toMap().value("cloudid").isValid()
            || root.value("config").toMap().value("cloudid").isNull());
    QCOMPARE(root.value("children").toMap().value("reports").toMap().value("config").toMap().value("updateTime")
                 .toLongLong(),
             5);
}

void TestDevice::answersOnTheCallersThread()
{
    auto device = startDevice(QUuid::createUuid());
    QVERIFY(device);
    ContextThread other;
    QList<QThread *> threads;
    QMutex mutex;
    auto record = [&] {
        QMutexLocker lock(&mutex);
        threads << QThread::currentThread();
    };
    device->setValue("settings.temp", "30", other.context, record);
    device->valueTree(other.context, [&](const QVariantMap &) { record(); });
    device->value("settings.temp", other.context, [&](const QVariant &) { record(); });
    device->metaTree("info", other.context, [&](const QVariantMap &) { record(); });
    device->confirmMessage({{"id", "x"}, {"tConf", "1"}}, [&](QVariant &) { record(); }, other.context);
    device->requestCloudId(other.context, [&](const QVariant &) { record(); });
    QTRY_COMPARE_WITH_TIMEOUT([&] { QMutexLocker lock(&mutex); return threads.size(); }(), 6, 10000);
    QTest::qWait(50);
    QMutexLocker lock(&mutex);
    QCOMPARE(threads.size(), 6);
    for (QThread *thread : threads)
        QCOMPARE(thread, &other.thread);
}

void TestDevice::destroyedContextGetsNoAnswer()
{
    auto device = startDevice(QUuid::createUuid());
    QVERIFY(device);
    int late = 0;
    {
        QObject gone;
        device->valueTree(&gone, [&](const QVariantMap &) { ++late; });
        device->configTree("info", &gone, [&](const QVariantMap &) { ++late; });
        device->value("settings.temp", &gone, [&](const QVariant &) { ++late; });
        device->setValue("settings.temp", "31", &gone, [&] { ++late; });
        device->confirmMessage({{"id", "x"}, {"tConf", "1"}}, [&](QVariant &) { ++late; }, &gone);
    }
    // Requests run in order: once a later one answered, the earlier ones have
    // been dealt with.
    QCOMPARE(readValue([&](QObject *c, auto cb) { device->value("settings.temp", c, cb); }), QVariant("31"));
    QTest::qWait(100);
    QCOMPARE(late, 0);
}

namespace {
enum class Asked { Read, Write, Frame, Confirmation, Subscription, SwitchAfterSubscribing, Mixed };
}
Q_DECLARE_METATYPE(Asked)

void TestDevice::contextsDyingWhileAnswered_data()
{
    QTest::addColumn<Asked>("asked");
    // The context goes up to this long after asking: about when its answer
    // leaves the worker (a confirmation's after the store's round trip).
    QTest::addColumn<int>("spinUs");
    QTest::newRow("reads in flight") << Asked::Read << 60;
    QTest::newRow("writes in flight") << Asked::Write << 150;
    QTest::newRow("frames in flight") << Asked::Frame << 60;
    QTest::newRow("confirmations in flight") << Asked::Confirmation << 3000;
    QTest::newRow("subscriptions while the tree changes") << Asked::Subscription << 60;
    QTest::newRow("switched away right after subscribing") << Asked::SwitchAfterSubscribing << 60;
    QTest::newRow("mixed") << Asked::Mixed << 60;
}

// Contexts deleted on their own thread just as the worker answers them or
// takes their subscription, as connectors are when their thing is deleted,
// their device switched or the program stops: no answer reaches a dead one
// (nor freed memory), a live one gets exactly one, a live subscriber every
// change.
void TestDevice::contextsDyingWhileAnswered()
{
    QFETCH(Asked, asked);
    // Thousands of value changes, each a debug line otherwise.
    QLoggingCategory::setFilterRules(QStringLiteral("zvx.deviceData.debug=false"));
    const auto logged = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    auto device = startDevice(QUuid::createUuid());
    QVERIFY(device);
    struct Request {
        bool gone = false;
        bool once = true;
        int answers = 0;
    };
    int late = 0;
    QList<std::pair<QObject *, std::shared_ptr<Request>>> kept;
    QRandomGenerator random(7);
    QElapsedTimer clock;
    clock.start();
    QFETCH(int, spinUs);
    int iterations = 0;
    for (; iterations < 20000 && clock.elapsed() < 3000; ++iterations) {
        const int i = iterations;
        auto *context = new QObject;
        auto request = std::make_shared<Request>();
        auto answered = [&late, request] {
            if (request->gone)
                ++late;
            ++request->answers;
        };
        const Asked kind = asked == Asked::Mixed ? Asked(i % int(Asked::Mixed)) : asked;
        switch (kind) {
        case Asked::Read:
            device->value("settings.temp", context, [answered](const QVariant &) { answered(); });
            break;
        case Asked::Write:
            device->setValue("settings.mode", QString::number(i), context, answered);
            break;
        case Asked::Frame:
            device->writeFrame({}, json(R"({"settings": {"mode": "7"}})"), -1, 0, context,
                               [answered](int) { answered(); });
            break;
        case Asked::Confirmation:
            device->confirmMessage({{"id", "x"}, {"tConf", "1"}}, [answered](QVariant &) { answered(); }, context);
            break;
        case Asked::SwitchAfterSubscribing:
            // A connector's subscriptions, its device switched at once.
            device->subscribeConfigTree("settings", [answered](const QVariantMap &) { answered(); }, context);
            device->subscribeValueTree("info", [answered](const QVariantMap &) { answered(); }, context);
            Q_FALLTHROUGH();
        case Asked::Subscription:
        case Asked::Mixed:
            request->once = false;
            device->subscribeValueTree("settings", [answered](const QVariantMap &) { answered(); }, context);
            break;
        }
        const bool subscribing = !request->once;
        if (i % 16 < 4 && !subscribing) {
            kept.append({context, request});
        } else {
            // Gone at once or a few microseconds on, while the worker is at it.
            const qint64 spin = random.bounded(spinUs) * 1000;
            QElapsedTimer t;
            t.start();
            while (t.nsecsElapsed() < spin) {
            }
            request->gone = true;
            delete context;
        }
        // The worker keeps up, and the tree changes under the subscribers;
        // the next request meets the worker busy answering.
        bool synced = false;
        QObject syncContext;
        device->setValue("settings.temp", QString::number(i), &syncContext, [&synced] { synced = true; });
        QDeadlineTimer deadline(60000);
        while (!synced && !deadline.hasExpired())
            QCoreApplication::processEvents();
        QVERIFY(synced);
    }
    qInfo() << iterations << "requests in" << clock.elapsed() << "ms";
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(kept.cbegin(), kept.cend(), [](const auto &k) { return k.second->answers >= 1; }), 10000);
    // A live subscriber still hears of every change.
    QObject subscriber;
    QStringList seen;
    device->subscribeValueTree("settings.temp", [&seen](const QVariantMap &tree) {
        seen << tree.value("temp").toMap().value("value").toString();
    }, &subscriber);
    device->setValue("settings.temp", "last", nullptr, {});
    QTRY_COMPARE_WITH_TIMEOUT(seen, QStringList{"last"}, 10000);
    QTest::qWait(50);
    for (const auto &k : std::as_const(kept)) {
        QCOMPARE(k.second->answers, 1);
        delete k.first;
    }
    QCOMPARE(late, 0);
}

void TestDevice::contextAtAGoneContextsAddressIsAnswered()
{
    // A context's way back is kept for its next requests: one made where a
    // gone one was (the allocator hands the address on) must get its own.
    auto device = startDevice(QUuid::createUuid());
    QVERIFY(device);
    QSet<QObject *> addresses;
    for (int i = 0; i < 50; ++i) {
        auto context = std::make_unique<QObject>();
        addresses.insert(context.get());
        int answers = 0;
        device->value("settings.temp", context.get(), [&answers](const QVariant &) { ++answers; });
        device->setValue("settings.temp", QString::number(i), context.get(), [&answers] { ++answers; });
        QTRY_COMPARE_WITH_TIMEOUT(answers, 2, 10000);
    }
    qInfo() << addresses.size() << "addresses for 50 contexts";
}

void TestDevice::confirmationWithoutTreeOrTable()
{
    // Before the tree exists the caller still gets one answer: false.
    {
        Device device(QUuid::createUuid(), {});
        TestSupport::DeviceStart start(&device);
        device.start();
        QCOMPARE(confirm(&device, {{"id", "x"}, {"tConf", "1"}}), QVariant(false));
        QVERIFY(start.wait());
    }
    // A device without "messages" node.
    auto device = startDevice(QUuid::createUuid(), false);
    QVERIFY(device);
    QCOMPARE(confirm(device.get(), {{"id", "x"}, {"tConf", "1"}}), QVariant(false));
}

void TestDevice::blockingReadNeverHangs()
{
    auto device = startDevice(QUuid::createUuid());
    QVERIFY(device);
    waitDone([&](QObject *c, auto done) { device->setValue("info.sn", "SN-7", c, done); });
    QCOMPARE(device->value("info.sn"), QVariant("SN-7"));
    // Missing node: invalid, not an error.
    QVERIFY(!device->value("info.nothing").isValid());

    // A worker busy for longer than the limit: the read gives up in time.
    const auto previous = Device::blockingReadTimeout();
    Device::setBlockingReadTimeout(std::chrono::milliseconds(200));
    auto *blocker = new QObject;
    blocker->moveToThread(device->findChild<QThread *>());
    QMetaObject::invokeMethod(blocker, [] { QThread::msleep(1500); });
    QElapsedTimer timer;
    timer.start();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Failed to fetch info.sn from .*no answer within"));
    QVERIFY(!device->value("info.sn").isValid());
    QVERIFY(timer.elapsed() < 1400);
    Device::setBlockingReadTimeout(previous);
    QCOMPARE(device->value("info.sn"), QVariant("SN-7"));
    blocker->deleteLater();
}

void TestDevice::subscriptionDeliversChangesInOrder()
{
    auto device = startDevice(QUuid::createUuid());
    QVERIFY(device);
    ContextThread other;
    QStringList seen;
    QMutex mutex;
    device->subscribeValueTree("settings.temp", [&](const QVariantMap &tree) {
        QMutexLocker lock(&mutex);
        if (QThread::currentThread() == &other.thread)
            seen << tree.value("temp").toMap().value("value").toString();
    }, other.context);
    int configChanges = 0;
    QObject context;
    device->subscribeConfigTree("settings.temp", [&](const QVariantMap &) { ++configChanges; }, &context);
    device->subscribeValueTree("settings.later", [&](const QVariantMap &) { ++configChanges; }, &context);
    for (const char *temp : {"40", "41", "42"})
        device->setValue("settings.temp", temp, nullptr, {});
    QTRY_COMPARE_WITH_TIMEOUT([&] { QMutexLocker lock(&mutex); return seen; }(), (QStringList{"40", "41", "42"}),
                              60000);
    QCOMPARE(configChanges, 0);
}

void TestDevice::restartFromStores()
{
    const QUuid uuid = QUuid::createUuid();
    {
        auto device = startDevice(uuid);
        QVERIFY(device);
        waitDone([&](QObject *c, auto done) { device->setValue("info.sn", "SN-R", c, done); });
        waitDone([&](QObject *c, auto done) {
            device->setConfigTree(json(R"({"deviceData": {"config": {"cloudid": "cloud-r"}}})"), c, done);
        });
        waitDone([&](QObject *c, auto done) {
            device->setValue("messages", QVariantMap{{"code", "0x30"}, {"msg", "kept"}}, c, done);
        });
        // Requests queued right before destruction are still answered.
        int answers = 0;
        QObject context;
        device->value("info.sn", &context, [&](const QVariant &) { ++answers; });
        device.reset();
        QTRY_COMPARE_WITH_TIMEOUT(answers, 1, 60000);
    }
    auto device = startDevice(uuid, false);
    QVERIFY(device);
    QCOMPARE(device->value("info.sn"), QVariant("SN-R"));
    QCOMPARE(readValue([&](QObject *c, auto cb) { device->requestCloudId(c, cb); }), QVariant("cloud-r"));
    const QVariantMap meta = readTree([&](QObject *c, auto cb) { device->metaTree("settings.temp", c, cb); });
    QCOMPARE(meta.value("temp").toMap().value("type"), QVariant("NumberDeviceData"));
    const QVariantList rows = readValue([&](QObject *c, auto cb) {
                                  device->value("messages", c, cb, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
                              }).toList();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().toMap().value("message").toMap().value("msg"), QVariant("kept"));
}

// The tree store's file is damaged while the device runs (its pages after
// the engine's header zeroed): the next tree write sets it aside and the
// device writes every tree to the new file, so that the next start shows
// the device whole at once (its meta, its value, the rows of its tables).
void TestDevice::restartAfterTheTreeStoreWasSetAsideWhileRunning()
{
    const QUuid uuid = QUuid::createUuid();
    const QString trees =
        SystemHelper::configurationBasePath() + "/trees-" + uuid.toString(QUuid::WithBraces) + ".db";
    {
        auto device = startDevice(uuid);
        QVERIFY(device);
        waitDone([&](QObject *c, auto done) { device->setValue("info.sn", "SN-A", c, done); });
        waitDone([&](QObject *c, auto done) {
            device->setValue("messages", QVariantList{QVariantMap{{"code", "0x40"}, {"msg", "one"}},
                                                      QVariantMap{{"code", "0x41"}, {"msg", "two"}}},
                             c, done);
        });
        QTRY_COMPARE_WITH_TIMEOUT(sqlite(uuid, "SELECT count(*) FROM messages"), QStringList{"2"}, 10000);

        QFile file(trees);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.size() > 2 * 4096);
        QVERIFY(file.seek(2 * 4096));
        QCOMPARE(file.write(QByteArray(file.size() - 2 * 4096, '\0')), file.size() - 2 * 4096);
        file.close();

        static std::atomic<int> writtenAgain{0};
        static QtMessageHandler previous = nullptr;
        writtenAgain = 0;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (text.contains("every tree of the device is written again"))
                ++writtenAgain;
            previous(type, context, text);
        });
        const auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });
        waitDone([&](QObject *c, auto done) { device->setValue("info.sn", "SN-B", c, done); });
        const QDir folder(SystemHelper::configurationBasePath());
        const QString setAside = QFileInfo(trees).fileName() + ".damaged-*";
        QTRY_COMPARE_WITH_TIMEOUT(folder.entryList({setAside}, QDir::Files).size(), 1, 10000);
        // Written again while the device runs, not only at its stop.
        QTRY_COMPARE_WITH_TIMEOUT(writtenAgain.load(), 1, 10000);
    }
    auto device = startDevice(uuid, false);
    QVERIFY(device);
    QCOMPARE(device->value("info.sn"), QVariant("SN-B"));
    const QVariantMap meta = readTree([&](QObject *c, auto cb) { device->metaTree("messages", c, cb); });
    QCOMPARE(meta.value("messages").toMap().value("type"), QVariant("MessageDeviceData"));
    const QVariantList rows = readValue([&](QObject *c, auto cb) {
                                  device->value("messages", c, cb, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
                              }).toList();
    QCOMPARE(rows.size(), 2);
}

// The device stops while the insert of a list's rows is on its way (the
// table is held locked by another process): the rows are not known to be
// stored, so the tree written at the stop holds the list only as their
// keeper (see rowsALockedTableDidNotTakeAtAStopAreStoredAtTheNextStart), and
// the same list after the start leaves the table with its rows once.
void TestDevice::aStopWithAnInsertOnItsWayLeavesItsListOutOfTheTree()
{
    const QUuid uuid = QUuid::createUuid();
    const QVariantList list{QVariantMap{{"code", "0x50"}, {"msg", "on its way"}}};
    {
        auto device = startDevice(uuid);
        QVERIFY(device);
        waitDone([&](QObject *c, auto done) { device->setValue("info.sn", "SN-S", c, done); });
        TestSupport::HeldSqliteLock lock(databasePath(uuid));
        QVERIFY(lock.held());
        waitDone([&](QObject *c, auto done) { device->setValue("messages", list, c, done); });
        device.reset();
    }
    QCOMPARE(sqlite(uuid, "SELECT count(*) FROM messages"), QStringList{"0"});
    auto device = startDevice(uuid, false);
    QVERIFY(device);
    QCOMPARE(device->value("info.sn"), QVariant("SN-S"));
    waitDone([&](QObject *c, auto done) { device->setValue("messages", list, c, done); });
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(uuid, "SELECT msg FROM messages"), QStringList{"on its way"}, 10000);
}

enum class AfterTheStop { Released, HeldAgainAtTheStart, NotKept };

void TestDevice::rowsALockedTableDidNotTakeAtAStopAreStoredAtTheNextStart_data()
{
    QTest::addColumn<int>("after");
    QTest::newRow("lock released before the start") << int(AfterTheStop::Released);
    // The kept rows meet a writer's lock as they are sent: they wait, and a
    // stop before they went keeps them again.
    QTest::newRow("a writer holds it at the next start") << int(AfterTheStop::HeldAgainAtTheStart);
    // A directory where the rows would be kept: they are lost, said, and the
    // tree does not hold their list.
    QTest::newRow("rows cannot be kept") << int(AfterTheStop::NotKept);
}

// The device stops while another process holds its table locked, after
// lists whose rows the table could not take: those rows are kept beside the
// store and stored at the next start, under their keys, before the rows of
// the next list; once, also when the start that stored them ended before
// their file went. The tree holds their list only where they are kept.
void TestDevice::rowsALockedTableDidNotTakeAtAStopAreStoredAtTheNextStart()
{
    QFETCH(int, after);
    const AfterTheStop how = AfterTheStop(after);
    const QUuid uuid = QUuid::createUuid();
    const QString keptFile = databasePath(uuid) + "-unstored";
    const auto list = [](const QString &name, int rows) {
        QVariantList messages;
        for (int i = 0; i < rows; ++i)
            messages << QVariantMap{{"code", QString("0x7%1").arg(i)}, {"msg", QString("%1 %2").arg(name).arg(i)}};
        return messages;
    };
    const auto texts = [](const QString &name, int rows) {
        QStringList all;
        for (int i = 0; i < rows; ++i)
            all << QString("%1 %2").arg(name).arg(i);
        return all;
    };
    const QString inOrder = "SELECT msg FROM messages ORDER BY insertTimestamp";
    static std::atomic<int> waitLines{0};
    static std::atomic<int> lostLines{0};
    static QtMessageHandler previous = nullptr;
    waitLines = 0;
    lostLines = 0;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (text.contains("wait for the store, which did not take them"))
            ++waitLines;
        if (text.contains("are lost: they cannot be kept in"))
            ++lostLines;
        previous(type, context, text);
    });
    const auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });

    {
        auto device = startDevice(uuid);
        QVERIFY(device);
        waitDone([&](QObject *c, auto done) { device->setValue("info.sn", "SN-K", c, done); });
        waitDone([&](QObject *c, auto done) { device->setValue("messages", list("before", 2), c, done); });
        QTRY_COMPARE_WITH_TIMEOUT(sqlite(uuid, inOrder), texts("before", 2), 30000);
        if (how == AfterTheStop::NotKept)
            QVERIFY(QDir().mkpath(keptFile));
        TestSupport::HeldSqliteLock lock(databasePath(uuid));
        QVERIFY(lock.held());
        waitDone([&](QObject *c, auto done) { device->setValue("messages", list("held a", 2), c, done); });
        waitDone([&](QObject *c, auto done) { device->setValue("messages", list("held b", 3), c, done); });
        QElapsedTimer stopping;
        stopping.start();
        device.reset();
        qInfo("Stopped in %lld ms with the table locked", stopping.elapsed());
    }
    // Nothing the lock kept out went in.
    QCOMPARE(sqlite(uuid, inOrder), texts("before", 2));
    QCOMPARE(lostLines.load(), how == AfterTheStop::NotKept ? 1 : 0);
    const QStringList owed = texts("held a", 2) + texts("held b", 3);
    if (how == AfterTheStop::HeldAgainAtTheStart) {
        TestSupport::HeldSqliteLock writer(databasePath(uuid), TestSupport::HeldSqliteLock::Writing);
        QVERIFY(writer.held());
        waitLines = 0;
        auto device = startDevice(uuid, false);
        QVERIFY(device);
        QTRY_VERIFY_WITH_TIMEOUT(waitLines.load() > 0, 30000);
        device.reset();
        writer.letGo();
        QCOMPARE(sqlite(uuid, inOrder), texts("before", 2));
    }
    // The file as the start finds it, for a start that ends before it goes.
    QByteArray keptBytes;
    QFile::Permissions keptMode;
    if (QFile file(keptFile); how != AfterTheStop::NotKept && file.open(QIODevice::ReadOnly)) {
        keptMode = file.permissions();
        keptBytes = file.readAll();
    }

    auto device = startDevice(uuid, false);
    QVERIFY(device);
    // The tree holds the last list only where its rows are kept.
    const QVariant shown = device->value("messages");
    QCOMPARE(QJsonDocument::fromVariant(shown).toJson().contains("held b 2"), how != AfterTheStop::NotKept);
    waitDone([&](QObject *c, auto done) { device->setValue("messages", list("after", 1), c, done); });
    const QStringList expected =
        texts("before", 2) + (how == AfterTheStop::NotKept ? QStringList() : owed) + texts("after", 1);
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(uuid, inOrder), expected, 30000);
    device.reset();
    if (how == AfterTheStop::NotKept)
        return;
    // Device data, for the service alone; gone once stored.
    QVERIFY(!keptBytes.isEmpty());
    QVERIFY(!(keptMode & (QFileDevice::ReadGroup | QFileDevice::ReadOther)));
    QVERIFY(!QFile::exists(keptFile));

    // As though the start had ended before the file went: its rows are
    // sent again, and the table keeps each once.
    {
        QFile file(keptFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(keptBytes), keptBytes.size());
    }
    device = startDevice(uuid, false);
    QVERIFY(device);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(keptFile), 30000);
    QCOMPARE(sqlite(uuid, inOrder), expected);
}

// A read for the cloud while another process holds the device's table
// locked cannot read the rows changed since its time. It never answers as
// though there were none without saying so: for a cause that goes away it
// waits and answers, with the rows, once they can be read.
void TestDevice::aCloudReadNeverTakesRowsItCannotReadForNone()
{
    const QUuid uuid = QUuid::createUuid();
    auto device = startDevice(uuid);
    QVERIFY(device);
    waitDone([&](QObject *c, auto done) {
        device->setValue("messages", QVariantMap{{"code", "0x60"}, {"msg", "kept"}}, c, done);
    });
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(uuid, "SELECT count(*) FROM messages"), QStringList{"1"}, 10000);
    // A second connection to the table, open before the lock: what a read
    // meets while it is held.
    std::unique_ptr<StorageProvider> probe(
        StorageProvider::createStorageProvider(Types::Sql, "cache-" + uuid.toString(QUuid::WithBraces)));
    QVERIFY(probe);
    QSignalSpy opened(probe.get(), &StorageProvider::initialized);
    probe->start();
    QVERIFY(opened.wait(10000));

    TestSupport::HeldSqliteLock lock(databasePath(uuid));
    QVERIFY(lock.held());
    int code = 0;
    QVERIFY(!probe->readSync(QString(), [&code](const int &c) { code = c; },
                             QVariantMap{{"statement", "select"}, {"table", "messages"}})
                 .isValid());
    QVERIFY(code != 0);
    const bool waits = StorageProvider::mayHeal(code);
    if (!waits)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot be read for the cloud \\(code"));
    static std::atomic<int> waitLines{0};
    static QtMessageHandler previous = nullptr;
    waitLines = 0;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (text.contains("cannot be read for the cloud: "))
            ++waitLines;
        previous(type, context, text);
    });
    const auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });
    QObject context;
    std::optional<DeviceRead> read;
    device->requestDataRead(&context, [&read](const DeviceRead &answer) { read = answer; });
    if (waits) {
        // Answered only once the rows can be read: the read met the lock,
        // waits, and is made again after the lock is let go.
        QTRY_COMPARE_WITH_TIMEOUT(waitLines.load(), 1, 30000);
        QVERIFY(!read.has_value());
        lock.letGo();
    }
    QTRY_VERIFY_WITH_TIMEOUT(read.has_value(), 30000);
    if (waits) {
        const QVariantList rows = read->data().value("deviceData").toMap().value("children").toMap()
                                      .value("messages").toMap().value("value").toList();
        QCOMPARE(rows.size(), 1);
    }
}

// A read for the cloud whose table cannot be read for a cause that does not
// go away (another process dropped it) goes on without its rows, and says
// so. It carries none of them: never the entries of the list last written to
// the node, which are no rows (no id, no key, and read as rows, no text),
// nor that list's change time, which would move the cloud's time past rows
// not read.
void TestDevice::aCloudReadWithoutRowsCarriesNoneOfTheWrittenList()
{
    const QUuid uuid = QUuid::createUuid();
    auto device = startDevice(uuid);
    QVERIFY(device);
    waitDone([&](QObject *c, auto done) {
        device->setValue("messages", QVariantList{QVariantMap{{"code", "0x61"}, {"msg", "written"}}}, c, done);
    });
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(uuid, "SELECT count(*) FROM messages"), QStringList{"1"}, 10000);
    QCOMPARE(sqlite(uuid, "DROP TABLE messages"), QStringList());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot be read for the cloud \\(code"));
    QObject context;
    std::optional<DeviceRead> read;
    device->requestDataRead(&context, [&read](const DeviceRead &answer) { read = answer; });
    QTRY_VERIFY_WITH_TIMEOUT(read.has_value(), 30000);
    const QVariantMap messages =
        read->data().value("deviceData").toMap().value("children").toMap().value("messages").toMap();
    QCOMPARE(messages.value("value").toList(), QVariantList());
    QVERIFY(messages.value("ts-mod-value").isNull());
}

void TestDevice::aReadOfRowsItCannotReadIsNeverAnsweredAsNone_data()
{
    QTest::addColumn<QString>("reader");
    QTest::addColumn<bool>("letGo");
    for (const char *reader : {"value tree since a time", "a node's tree since a time", "current message"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, the lock let go while it waits").arg(reader)))
            << QString(reader) << true;
        QTest::newRow(qPrintable(QStringLiteral("%1, the lock held past its time").arg(reader)))
            << QString(reader) << false;
    }
}

// A viewer's read of a table's rows (a tree since a time, the current
// message) while another process holds the table locked: each read of it
// times out. The read waits and is made again; it is answered with the
// rows once the lock is let go, or refused (with a cause that goes away)
// once its time is over. Never the list last written to the node (entries
// without id), nor no rows.
void TestDevice::aReadOfRowsItCannotReadIsNeverAnsweredAsNone()
{
    QFETCH(QString, reader);
    QFETCH(bool, letGo);
    const QUuid uuid = QUuid::createUuid();
    auto device = startDevice(uuid);
    QVERIFY(device);
    waitDone([&](QObject *c, auto done) {
        device->setValue("messages", QVariantList{QVariantMap{{"code", "0x60"}, {"msg", "stored"}}}, c, done);
    });
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(uuid, "SELECT count(*) FROM messages"), QStringList{"1"}, 10000);

    // Every read behind the lock times out at once; a read that waits gives
    // up soon, or waits as long as the test does.
    const int readTime = StorageWorkerHost::blockingReadTimeout();
    StorageWorkerHost::setBlockingReadTimeout(100);
    DeviceWorker::setReadWaitMs(letGo ? 10 * TestProcess::WaitMs : 500);
    const auto restore = qScopeGuard([readTime] {
        StorageWorkerHost::setBlockingReadTimeout(readTime);
        DeviceWorker::setReadWaitMs(0);
    });
    TestSupport::HeldSqliteLock lock(databasePath(uuid));
    QVERIFY(lock.held());

    QObject context;
    std::optional<QVariantList> rows;
    std::optional<int> refusal;
    const auto refused = [&refusal](int code) { refusal = code; };
    const QDateTime since = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    const auto messagesOf = [&rows](const QVariantMap &tree) {
        const QVariantMap root = tree.contains("messages") ? tree : tree.value("deviceData").toMap().value("children").toMap();
        rows = root.value("messages").toMap().value("value").toList();
    };
    if (reader == "value tree since a time")
        device->valueTree(&context, messagesOf, since, refused);
    else if (reader == "a node's tree since a time")
        device->valueTree("messages", &context, messagesOf, since, refused);
    else
        device->requestCurrentMessage(
            &context, [&rows](const QVariantMap &message) { rows = QVariantList{QVariantMap{{"message", message}}}; },
            refused);

    if (letGo) {
        // A request queued behind it is answered once its first try has
        // met the lock.
        bool probed = false;
        device->valueTree(&context, [&probed](const QVariantMap &) { probed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(probed, TestProcess::WaitMs);
        QVERIFY2(!rows.has_value(), "answered while the rows could not be read");
        QVERIFY(!refusal.has_value());
        lock.letGo();
    }
    QTRY_VERIFY_WITH_TIMEOUT(rows.has_value() || refusal.has_value(), 2 * TestProcess::WaitMs);
    if (!letGo) {
        QVERIFY2(!rows.has_value(), "answered while the rows could not be read");
        QVERIFY(StorageProvider::mayHeal(*refusal));
        return;
    }
    QVERIFY(!refusal.has_value());
    QCOMPARE(rows->size(), 1);
    const QVariantMap message = rows->first().toMap().value("message").toMap();
    QCOMPARE(message.value("msg"), QVariant("stored"));
    QVERIFY(!message.value("id").toString().isEmpty());
}

void TestDevice::eachTryOfARowsReadEndsWithinItsTime_data()
{
    QTest::addColumn<QString>("reader");
    for (const char *reader : {"value tree since a time", "a node's tree since a time", "current message"})
        QTest::newRow(reader) << QString(reader);
}

// Another process holds a table locked past a read's time, which is shorter
// than SQLite's busy wait (5 s a statement): a try of the read waited that
// long whatever was left of the read's time, which was looked at only
// between tries. Each try ends within it now, so the read is refused soon
// after its time; the tables a try did not get to are read whole once the
// lock is let go.
void TestDevice::eachTryOfARowsReadEndsWithinItsTime()
{
    QFETCH(QString, reader);
    const QUuid uuid = QUuid::createUuid();
    auto device = startDevice(uuid);
    QVERIFY(device);
    waitDone([&](QObject *c, auto done) {
        device->setValue("messages", QVariantList{QVariantMap{{"code", "0x60"}, {"msg", "stored"}}}, c, done);
    });
    waitDone([&](QObject *c, auto done) {
        device->setValue("reports", QVariantList{QVariantMap{{"id", "1"}, {"reportData", "{\"cycle\":1}"}}}, c,
                         done);
    });
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(uuid, "SELECT count(*) FROM messages"), QStringList{"1"}, TestProcess::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(uuid, "SELECT count(*) FROM reports"), QStringList{"1"}, TestProcess::WaitMs);
    const int readWaitMs = 1000;
    DeviceWorker::setReadWaitMs(readWaitMs);
    const auto restore = qScopeGuard([] { DeviceWorker::setReadWaitMs(0); });
    TestSupport::HeldSqliteLock lock(databasePath(uuid));
    QVERIFY(lock.held());

    QObject context;
    bool answered = false;
    std::optional<int> refusal;
    const auto refused = [&refusal](int code) { refusal = code; };
    const QDateTime since = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    QElapsedTimer asked;
    asked.start();
    if (reader == "value tree since a time")
        device->valueTree(&context, [&answered](const QVariantMap &) { answered = true; }, since, refused);
    else if (reader == "a node's tree since a time")
        device->valueTree("messages", &context, [&answered](const QVariantMap &) { answered = true; }, since, refused);
    else
        device->requestCurrentMessage(&context, [&answered](const QVariantMap &) { answered = true; }, refused);
    QTRY_VERIFY_WITH_TIMEOUT(answered || refusal.has_value(), 2 * TestProcess::WaitMs);
    const qint64 took = asked.elapsed();
    QVERIFY(!answered);
    QVERIFY(StorageProvider::mayHeal(*refusal));
    // The read's time, and room for a busy machine; less than one busy wait
    // of SQLite's on top.
    QVERIFY2(took < readWaitMs + 3000, qPrintable(QStringLiteral("refused after %1 ms").arg(took)));

    lock.letGo();
    std::optional<QVariantMap> tree;
    device->valueTree(&context, [&tree](const QVariantMap &answer) { tree = answer; }, since, refused);
    QTRY_VERIFY_WITH_TIMEOUT(tree.has_value(), 2 * TestProcess::WaitMs);
    const QVariantMap children = tree->value("deviceData").toMap().value("children").toMap();
    QCOMPARE(children.value("messages").toMap().value("value").toList().size(), 1);
    QCOMPARE(children.value("reports").toMap().value("value").toList().size(), 1);
}

void TestDevice::aStoredTreeThatCannotBeReadAtAStartIsNeverTakenForNone_data()
{
    QTest::addColumn<bool>("answersInTime");
    QTest::newRow("the store answers within the read's time") << true;
    QTest::newRow("the store does not answer within it") << false;
}

// A device starts while its tree store is busy: the read of its stored trees
// times out. Taken for "nothing stored", the device came up blank, and its
// next write put a near-empty tree in place of the stored one. It reads
// again and starts with its tree, or, past the read's time, does not start
// (its owner makes it again later); the stored tree stays whole.
void TestDevice::aStoredTreeThatCannotBeReadAtAStartIsNeverTakenForNone()
{
    QFETCH(bool, answersInTime);
    const QUuid uuid = QUuid::createUuid();
    {
        auto device = startDevice(uuid);
        QVERIFY(device);
        waitDone([&](QObject *c, auto done) { device->setValue("info.sn", "SN-kept", c, done); });
    }

    static std::atomic<int> timedOut{0};
    static QString treeThread;
    static QtMessageHandler previous = nullptr;
    timedOut = 0;
    treeThread = "Storage trees-" + uuid.toString(QUuid::WithBraces);
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (text.contains("Blocking read timed out") && text.contains(treeThread))
            ++timedOut;
        previous(type, context, text);
    });
    const int readTime = StorageWorkerHost::blockingReadTimeout();
    StorageWorkerHost::setBlockingReadTimeout(20);
    DeviceWorker::setReadWaitMs(answersInTime ? 10 * TestProcess::WaitMs : 1);
    BusyTreeStore::takeTreeStores(true);
    const auto undo = [readTime] {
        BusyTreeStore::takeTreeStores(false);
        StorageWorkerHost::setBlockingReadTimeout(readTime);
        DeviceWorker::setReadWaitMs(0);
        qInstallMessageHandler(previous);
    };
    auto restore = qScopeGuard(undo);
    // Until a start meets the store busy (a starved test may find the work
    // done by the time the trees are read).
    std::unique_ptr<Device> device;
    bool started = false;
    for (int attempt = 0; attempt < 10 && timedOut == 0; ++attempt) {
        device = std::make_unique<Device>(uuid, QVariantMap());
        TestSupport::DeviceStart start(device.get());
        device->start();
        started = start.wait(2 * TestProcess::WaitMs);
    }
    QVERIFY(timedOut > 0);
    QCOMPARE(started, answersInTime);
    if (started)
        QCOMPARE(device->value("info.sn"), QVariant("SN-kept"));
    device.reset();
    restore.dismiss();
    undo();

    device = startDevice(uuid, false);
    QVERIFY(device);
    QCOMPARE(device->value("info.sn"), QVariant("SN-kept"));
}

void TestDevice::renderedValueTreeIsCurrentOrRefused()
{
    auto device = startDevice(QUuid::createUuid());
    QVERIFY(device);
    Device *dev = device.get();
    QByteArray held;
    QVERIFY(!dev->currentValueTreeJson(&held)); // nothing rendered yet

    waitDone([&](QObject *c, auto done) { dev->setValue("info.sn", "SN-1", c, done); });
    const auto render = [dev] {
        return answerOf<QByteArray>([dev](QObject *c, auto cb) { dev->valueTreeJson(c, cb); });
    };
    const QByteArray first = render();
    // The same document as the value tree rendered by its reader.
    const QVariantMap tree = readTree([&](QObject *c, auto cb) { dev->valueTree(c, cb); });
    QCOMPARE(first, QJsonDocument(QJsonObject::fromVariantMap(tree)).toJson(QJsonDocument::Indented));
    QVERIFY(first.contains("SN-1"));
    QVERIFY(dev->currentValueTreeJson(&held));
    QCOMPARE(held, first);

    // A write queued behind a busy worker makes it stale before it runs, so a
    // reader never misses a write made before its read.
    // Shared with the worker, and let go however this ends: a failed check
    // must not leave the worker waiting on a semaphore of an ended frame.
    const auto busy = std::make_shared<QSemaphore>();
    auto releaseBusy = qScopeGuard([busy] { busy->release(); });
    auto *blocker = new QObject;
    blocker->moveToThread(dev->findChild<QThread *>());
    QMetaObject::invokeMethod(blocker, [busy] { busy->acquire(); });
    dev->setValue("info.sn", "SN-2", nullptr, {});
    QVERIFY(!dev->currentValueTreeJson(&held));
    releaseBusy.dismiss();
    busy->release();
    QVERIFY(render().contains("SN-2"));
    QVERIFY(dev->currentValueTreeJson(&held));
    QVERIFY(held.contains("SN-2"));

    // A write that changes nothing leaves it current; one that changes the
    // tree does not, whichever tree it changes.
    waitDone([&](QObject *c, auto done) { dev->setValue("info.sn", "SN-2", c, done); });
    QVERIFY(dev->currentValueTreeJson(&held));
    waitDone([&](QObject *c, auto done) {
        dev->setConfigTree(json(R"({"deviceData": {"config": {"cloudid": "cloud-j"}}})"), c, done);
    });
    QVERIFY(!dev->currentValueTreeJson(&held));
    waitDone([&](QObject *c, auto done) { dev->setValue("settings.temp", "23", c, done); });
    QVERIFY(render().contains("\"23\""));
    QVERIFY(dev->currentValueTreeJson(&held));
    blocker->deleteLater();
}

QTEST_GUILESS_MAIN(TestDevice)
#include "tst_device.moc"
