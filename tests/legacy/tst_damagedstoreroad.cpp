// The running connector after one of its store files was overwritten with
// random bytes of its size (a disk fault, a copy cut short): the registry,
// the own device's tree store, a device's tree store and the sign-in store.
// The file is set aside and named once, the start goes on at once, and every
// device keeps its uuid, store files, table rows and thing in the cloud; a
// device whose trees were lost gets them again from its next data. A lost
// registry beside a device store that cannot be read, or beside two stores
// naming one serial, deletes nothing; a device whose table is held locked by
// another process across a start gets the frames that came meanwhile (a
// stop while it is held: see tst_tablelockroad). A device's tree store cut
// short while the connector runs is set aside at its next write, and the
// connector lives.
#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "lumosoftsender.h"
#include "notifierclient.h"
#include "roaddata.h"
#include "systemhelper.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#include <unistd.h>

namespace {

const int kPort = 50491;
// Eight sanitizer runs of this test on two busy cores take minutes for what
// a second does alone: every wait for the connector (or the sqlite3 shell)
// ends as soon as its line, value or answer is there.
const int kLoaded = 120000;
// One answer of the loaded connector's port.
const int kAnswer = 60000;
const QString kListening = QStringLiteral("Start listening for LumoSoft data");
const QString kCloudStarts = QStringLiteral("Start trying to connect to cloud");
const QString kTotal = QStringLiteral("dashboard.statistic.totalimagecount");
const QString kS1 = QStringLiteral("DAMAGED1");
const QString kS2 = QStringLiteral("DAMAGED2");
// The colour the log gives a critical line's place.
const QString kCritical = QStringLiteral("\033[31m");

QString operationOf(const CloudSimulator::GraphQLRequest &request)
{
    static const QRegularExpression name(QStringLiteral("^mutation (\\w+)"));
    return name.match(request.query).captured(1);
}

QString thingOf(const QString &serial)
{
    return QStringLiteral("thing-") + serial;
}

// A Software frame; with a list name, three message rows whose texts name it.
QByteArray frame(const QString &serial, int images, const QString &list = QString())
{
    return LumoSoftSender::frame(RoadData::threeRowsJson(serial, images, list, 300));
}

QString uuidIn(const QString &file)
{
    return QRegularExpression(QStringLiteral("\\{[-0-9a-fA-F]{36}\\}")).match(file).captured(0);
}

// The file's bytes replaced by as many random ones.
bool overwrite(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || file.size() == 0)
        return false;
    QByteArray noise;
    noise.reserve(file.size());
    while (noise.size() < file.size())
        noise.append(char(QRandomGenerator::global()->bounded(256)));
    return file.write(noise) == noise.size() && file.flush();
}

enum class Damaged { Registry, OwnTrees, DeviceTrees, SignIn };

// Beside a registry that is gone.
enum class Beside { DamagedTrees, TwoStoresOneSerial, BlankTree };

// The names of the files in the folder, set aside ones too, each with its
// size.
QHash<QString, qint64> filesIn(const QString &dir)
{
    QHash<QString, qint64> files;
    for (const QFileInfo &info : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden))
        files.insert(info.fileName(), info.size());
    return files;
}

// Another process (the sqlite3 shell) holding the table of a store in an
// exclusive transaction until release().
class TableLock
{
public:
    explicit TableLock(const QString &path)
    {
        m_shell.start(QStringLiteral("sqlite3"), {path});
        if (!m_shell.waitForStarted(kLoaded))
            return;
        m_shell.write("BEGIN EXCLUSIVE;\nSELECT 'held';\n");
        m_held = QTest::qWaitFor(
            [&] {
                m_shell.waitForReadyRead(50);
                m_out += m_shell.readAllStandardOutput();
                return m_out.contains("held") || m_shell.state() == QProcess::NotRunning;
            },
            kLoaded)
            && m_out.contains("held");
    }
    ~TableLock() { release(); }
    bool isHeld() const { return m_held; }
    void release()
    {
        if (m_shell.state() == QProcess::NotRunning)
            return;
        m_shell.write("ROLLBACK;\n.quit\n");
        m_shell.closeWriteChannel();
        if (!m_shell.waitForFinished(kLoaded)) {
            m_shell.kill();
            m_shell.waitForFinished(kLoaded);
        }
    }

private:
    QProcess m_shell;
    QByteArray m_out;
    bool m_held = false;
};

} // namespace

class TestDamagedStoreRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void damagedStoreIsSetAsideAndTheStartGoesOn_data();
    void damagedStoreIsSetAsideAndTheStartGoesOn();
    void damagedTreeStoreIsSetAsideAndTheStartGoesOn_data();
    void damagedTreeStoreIsSetAsideAndTheStartGoesOn();
    void aLostRegistryDeletesNoDeviceStore_data();
    void aLostRegistryDeletesNoDeviceStore();
    void aLostRegistryMakesOneDeviceOfTwoStoresNamingASerial();
    void framesWaitForADeviceWhoseTableIsLockedAcrossAStart();
    void aTreeStoreCutShortWhileRunningIsSetAside();

private:
    // The rows of the damaged stores and of the lost registry, in functions
    // of a few rows each: a run of this test under load stays within its
    // part's time.
    void damagedStoreRun(int damaged);
    void lostRegistryRun(int beside);
    // A connector without cloud and its first run: S1 and S2 made from
    // frames, each with a count and three message rows; stopped. The uuid
    // of each serial's device.
    QHash<QString, QString> firstRunWithTwoDevices();
    // S1 and S2 made from frames on the running connector, each with a count
    // and three message rows: the uuid of each serial's device, none when
    // one did not come.
    QHash<QString, QString> makeTwoDevices();
    QString log() { return m_connector->lines(); }
    QString ended() { return m_connector->ending(); }
    bool start() { return m_connector->start({QStringLiteral("-noservice")}); }
    bool stop()
    {
        m_connector->signal(SIGTERM);
        return m_connector->waitForExit(kLoaded) && m_connector->exitedCleanly();
    }
    bool send(const QString &serial, int images, const QString &list = QString())
    {
        return LumoSoftSender::sendOnce(m_connector->socketPath(QStringLiteral("zvxconnector")),
                                        frame(serial, images, list));
    }
    QJsonValue value(const QString &serial, const QString &path = kTotal)
    {
        return ConnectorProcess::deviceValue(kPort, serial, path, kAnswer);
    }
    // The serial of the device that holds the thing, asked by its cloud id.
    QString serialOfThing(const QString &thing);
    QStringList storeFiles(const QString &pattern);
    QStringList storedRows(const QString &uuid);
    bool signIn(const QString &code);
    // The cloud's requests from the index on: registrations of the serial,
    // and writes (meta, values) as its thing.
    int registrations(const QString &serial, qsizetype from) const;
    int thingWrites(const QString &serial, qsizetype from) const;

    std::unique_ptr<CloudSimulator> m_cloud;
    std::unique_ptr<ConnectorProcess> m_connector;
    QString m_own;
};

void TestDamagedStoreRoad::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    m_own = SystemHelper::machineId();
    QVERIFY(!m_own.isEmpty());
    m_cloud = std::make_unique<CloudSimulator>();
    QVERIFY(m_cloud->listen() > 0);
    // Every connector made from here on takes the cloud's addresses along.
    m_cloud->exportEnvironment();
    // A registration makes each device the thing of its serial; every write
    // is confirmed with the time it was sent with.
    m_cloud->graphQlHandler = [](const CloudSimulator::GraphQLRequest &request, int *) -> QVariantMap {
        const QString operation = operationOf(request);
        if (operation == QLatin1String("register")) {
            const QString thing = thingOf(request.variables.value(QStringLiteral("serialnum")).toString());
            return {{QStringLiteral("data"),
                     QVariantMap{{QStringLiteral("registerThing"), QVariantMap{{QStringLiteral("id"), thing}}}}}};
        }
        if (operation == QLatin1String("meta"))
            return {{QStringLiteral("data"), QVariantMap{{QStringLiteral("meta"), QStringLiteral("{}")}}}};
        if (operation.isEmpty())
            return {{QStringLiteral("data"), QVariantMap()}};
        return {{QStringLiteral("data"),
                 QVariantMap{{operation, QVariantMap{{QStringLiteral("ts_mod_latest"),
                                                      request.variables.value(QStringLiteral("ts_mod_latest"))},
                                                     {QStringLiteral("sn"), request.variables.value(QStringLiteral("sn"))}}}}}};
    };
}

void TestDamagedStoreRoad::cleanup()
{
    if (m_connector && m_connector->process().state() != QProcess::NotRunning) {
        m_connector->signal(SIGKILL);
        m_connector->waitForExit(kLoaded);
    }
    m_connector.reset();
}

QString TestDamagedStoreRoad::serialOfThing(const QString &thing)
{
    bool answered = false;
    const QByteArray body = ConnectorProcess::httpGetBody(
        kPort, QStringLiteral("/cloudid/%1?value=info.sn").arg(thing).toUtf8(), kAnswer, &answered);
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("info.sn")).toString();
}

QStringList TestDamagedStoreRoad::storeFiles(const QString &pattern)
{
    QStringList names = QDir(m_connector->configurationDir()).entryList({pattern}, QDir::Files, QDir::Name);
    return names;
}

QStringList TestDamagedStoreRoad::storedRows(const QString &uuid)
{
    return RoadData::deviceRowsIn(m_connector->configurationDir(), uuid);
}

bool TestDamagedStoreRoad::signIn(const QString &code)
{
    // As the notifier and the browser do: the login sequence, then the
    // browser's redirect with the code, which the connector exchanges.
    NotifierClient notifier(m_connector->socketPath(QStringLiteral("ZorvexConnector")), kAnswer);
    const QString state = QStringLiteral("state-") + code;
    const QString verifier = QStringLiteral("Verifier_damaged_0123456789abcdefghijklmnopqrstuvwxyz");
    if (!notifier.isConnected() || !notifier.announceSignIn(state, verifier, kAnswer))
        return false;
    m_cloud->issueCode(code, CloudSimulator::challengeFor(verifier), QStringLiteral("http://127.0.0.1:%1").arg(kPort));
    QNetworkAccessManager http;
    QNetworkRequest back(QUrl(QStringLiteral("http://127.0.0.1:%1/?code=%2&state=%3").arg(kPort).arg(code, state)));
    back.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(http.get(back));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, kLoaded)
        || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 301)
        return false;
    return QTest::qWaitFor(
        [&] {
            const auto state = notifier.askCloudState(kAnswer);
            return state && state->value(QStringLiteral("isAuth")).toBool();
        },
        kLoaded);
}

int TestDamagedStoreRoad::registrations(const QString &serial, qsizetype from) const
{
    int count = 0;
    for (qsizetype i = from; i < m_cloud->graphQlRequests.size(); ++i) {
        const auto &request = m_cloud->graphQlRequests.at(i);
        count += operationOf(request) == QLatin1String("register")
            && request.variables.value(QStringLiteral("serialnum")).toString() == serial;
    }
    return count;
}

int TestDamagedStoreRoad::thingWrites(const QString &serial, qsizetype from) const
{
    int count = 0;
    for (qsizetype i = from; i < m_cloud->graphQlRequests.size(); ++i) {
        const auto &request = m_cloud->graphQlRequests.at(i);
        count += request.variables.value(QStringLiteral("thingid")).toString() == thingOf(serial)
            || request.variables.value(QStringLiteral("cloudid")).toString() == thingOf(serial);
    }
    return count;
}

void TestDamagedStoreRoad::damagedStoreIsSetAsideAndTheStartGoesOn_data()
{
    QTest::addColumn<int>("damaged");
    QTest::newRow("registry") << int(Damaged::Registry);
    QTest::newRow("sign-in store") << int(Damaged::SignIn);
}

void TestDamagedStoreRoad::damagedStoreIsSetAsideAndTheStartGoesOn()
{
    QFETCH(int, damaged);
    damagedStoreRun(damaged);
}

void TestDamagedStoreRoad::damagedTreeStoreIsSetAsideAndTheStartGoesOn_data()
{
    QTest::addColumn<int>("damaged");
    QTest::newRow("own device's tree store") << int(Damaged::OwnTrees);
    QTest::newRow("a device's tree store") << int(Damaged::DeviceTrees);
}

void TestDamagedStoreRoad::damagedTreeStoreIsSetAsideAndTheStartGoesOn()
{
    QFETCH(int, damaged);
    damagedStoreRun(damaged);
}

void TestDamagedStoreRoad::damagedStoreRun(int damaged)
{
    const Damaged which = Damaged(damaged);
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment({
        {"ZVXHTTPPORT", QString::number(kPort)},
        {"ZVXNEWDEVICESPERMINUTE", QStringLiteral("1000")},
        {"JOURNAL_STREAM", QStringLiteral("0:0")},
        {"ZVXCOLLECTTIMEOUT", QStringLiteral("300")},
        {"ZVXCOLLECTJITTER", QStringLiteral("0")},
        {"ZVXDEVICEREGISTRATIORTIMEOUT", QStringLiteral("1")},
        // Each device made, also those the info lines leave out.
        {"QT_LOGGING_RULES", QStringLiteral("zvx.device.creator.debug=true")},
    });
    const QString dir = m_connector->configurationDir();

    // The first run: the own device, S1 and S2 each with a count and
    // message rows, signed in, each device the thing of its serial.
    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, kLoaded), qPrintable(ended()));
    const QHash<QString, QString> uuids = makeTwoDevices();
    QVERIFY2(uuids.size() == 2, qPrintable(log().right(3000)));
    QVERIFY2(signIn(QStringLiteral("code-%1").arg(damaged)), qPrintable(log().right(3000)));
    for (const QString &serial : {m_own, kS1, kS2})
        QTRY_COMPARE_WITH_TIMEOUT(serialOfThing(thingOf(serial)), serial, kLoaded);
    QVERIFY2(stop(), qPrintable(log().right(3000)));
    const QStringList trees = storeFiles(QStringLiteral("trees-*.db"));
    const QStringList tables = storeFiles(QStringLiteral("cache-*.db"));
    QCOMPARE(trees.size(), 3);
    QString ownTrees;
    for (const QString &file : trees) {
        if (!uuids.values().contains(uuidIn(file)))
            ownTrees = file;
    }
    QVERIFY(!ownTrees.isEmpty());

    QString file;
    switch (which) {
    case Damaged::Registry:
        file = QStringLiteral("things.db");
        break;
    case Damaged::OwnTrees:
        file = ownTrees;
        break;
    case Damaged::DeviceTrees:
        file = QStringLiteral("trees-%1.db").arg(uuids.value(kS1));
        break;
    case Damaged::SignIn:
        file = QStringLiteral("auth.db");
        break;
    }
    const QString path = dir + QLatin1Char('/') + file;
    QVERIFY(overwrite(path));

    // The second run goes on at once, without waiting for the file.
    const qsizetype requestsBefore = m_cloud->graphQlRequests.size();
    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, kLoaded), qPrintable(ended() + log().right(4000)));
    QVERIFY2(m_connector->waitForLine(QStringLiteral("Started looking for devices"), kLoaded),
             qPrintable(ended() + log().right(4000)));
    QVERIFY2(m_connector->waitForLine(kCloudStarts, kLoaded), qPrintable(ended() + log().right(4000)));
    QVERIFY2(!log().contains(QStringLiteral("it is tried again")), qPrintable(log().right(4000)));
    QVERIFY2(!log().contains(QStringLiteral("start waits")), qPrintable(log().right(4000)));
    QTRY_COMPARE_WITH_TIMEOUT(value(m_own, QStringLiteral("info.sn")), QJsonValue(m_own), kLoaded);

    // Each device's next frame is applied, by the device it had.
    for (const QString &serial : {kS1, kS2})
        QVERIFY(send(serial, 3));
    for (const QString &serial : {kS1, kS2}) {
        QTRY_COMPARE_WITH_TIMEOUT(value(serial), QJsonValue(3), kLoaded);
        QCOMPARE(value(serial, QStringLiteral("info.sn")), QJsonValue(serial));
        QCOMPARE(storedRows(uuids.value(serial)).size(), 3);
    }
    QCOMPARE(log().count(QStringLiteral("Making a device for serial")), 0);
    QCOMPARE(log().count(QStringLiteral("A new ZvxconDevice was created")), 0);
    QCOMPARE(storeFiles(QStringLiteral("trees-*.db")), trees);
    QCOMPARE(storeFiles(QStringLiteral("cache-*.db")), tables);

    // The damaged file is kept beside, and named once, in a critical line.
    QCOMPARE(storeFiles(file + QStringLiteral(".damaged-*")).size(), 1);
    QStringList named;
    for (const QString &line : log().split(QLatin1Char('\n'))) {
        if (line.contains(path) && line.contains(QStringLiteral("is damaged")))
            named << line;
    }
    QVERIFY2(named.size() == 1, qPrintable(named.join(QLatin1Char('\n')) + log().right(3000)));
    QVERIFY2(named.first().contains(kCritical), qPrintable(named.first()));

    if (which == Damaged::SignIn) {
        // Signed out: the sign-in was in the file.
        NotifierClient notifier(m_connector->socketPath(QStringLiteral("ZorvexConnector")), kAnswer);
        const auto state = notifier.askCloudState(kAnswer);
        QVERIFY(state);
        QCOMPARE(state->value(QStringLiteral("isAuth")).toBool(), false);
        QCOMPARE(state->value(QStringLiteral("isRefreshTokenEmpty")).toBool(), true);
    } else {
        // Signed in again from the stored sign-in: every device goes as the
        // thing it was, none is registered as a new one.
        for (const QString &serial : {m_own, kS1, kS2}) {
            QTRY_COMPARE_WITH_TIMEOUT(serialOfThing(thingOf(serial)), serial, kLoaded);
            QTRY_VERIFY_WITH_TIMEOUT(thingWrites(serial, requestsBefore) > 0, kLoaded);
        }
        for (const QString &serial : {m_own, kS1, kS2})
            QCOMPARE(registrations(serial, requestsBefore), 0);
    }

    // What the second run wrote holds at the next start.
    QVERIFY2(stop(), qPrintable(log().right(3000)));
    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, kLoaded), qPrintable(ended() + log().right(4000)));
    for (const QString &serial : {kS1, kS2})
        QTRY_COMPARE_WITH_TIMEOUT(value(serial), QJsonValue(3), kLoaded);
    QCOMPARE(value(m_own, QStringLiteral("info.sn")), QJsonValue(m_own));
    QCOMPARE(log().count(QStringLiteral("is damaged")), 0);
    QCOMPARE(storeFiles(QStringLiteral("trees-*.db")), trees);
    QVERIFY2(stop(), qPrintable(log().right(3000)));
    QVERIFY2(m_cloud->invalidDocuments().isEmpty(), qPrintable(m_cloud->invalidDocuments().join('\n')));
}

QHash<QString, QString> TestDamagedStoreRoad::firstRunWithTwoDevices()
{
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment({
        {"ZVXHTTPPORT", QString::number(kPort)},
        {"ZVXNEWDEVICESPERMINUTE", QStringLiteral("1000")},
        {"JOURNAL_STREAM", QStringLiteral("0:0")},
        {"ZVXCOLLECTTIMEOUT", QStringLiteral("300")},
        {"ZVXCOLLECTJITTER", QStringLiteral("0")},
        {"ZVXFULLDISKRETRY", QStringLiteral("200")},
        {"QT_LOGGING_RULES", QStringLiteral("zvx.device.creator.debug=true")},
    });
    if (!start() || !m_connector->waitForLine(kListening, kLoaded))
        return {};
    const QHash<QString, QString> uuids = makeTwoDevices();
    if (uuids.isEmpty() || !stop())
        return {};
    return uuids;
}

QHash<QString, QString> TestDamagedStoreRoad::makeTwoDevices()
{
    QHash<QString, QString> uuids;
    for (const QString &serial : {kS1, kS2}) {
        const QStringList before = storeFiles(QStringLiteral("trees-*.db"));
        if (!QTest::qWaitFor([&] { return send(serial, 1) && value(serial) == QJsonValue(1); }, kLoaded)
            || !send(serial, 2, serial)
            || !QTest::qWaitFor([&] { return value(serial) == QJsonValue(2); }, kLoaded))
            return {};
        QStringList made = storeFiles(QStringLiteral("trees-*.db"));
        for (const QString &file : before)
            made.removeOne(file);
        if (made.size() != 1)
            return {};
        uuids.insert(serial, uuidIn(made.first()));
        if (!QTest::qWaitFor([&] { return storedRows(uuids.value(serial)).size() == 3; }, kLoaded))
            return {};
    }
    return uuids;
}

void TestDamagedStoreRoad::aLostRegistryDeletesNoDeviceStore_data()
{
    QTest::addColumn<int>("beside");
    QTest::newRow("a device's tree store damaged") << int(Beside::DamagedTrees);
    // A device whose tree was set aside at a start, with the empty tree
    // that names no serial until its serial's next data, and its rows.
    QTest::newRow("a blank device's tree beside its table") << int(Beside::BlankTree);
}

// The registry lost (a copy cut short, a file deleted): the start makes it
// anew from the device stores. A store that cannot be read is no orphan:
// its device's files are set aside, never deleted; of two stores naming one
// serial one device is made, the other's files set aside; a tree that names
// no serial beside a table with rows goes aside with the table. Each is
// said.
void TestDamagedStoreRoad::aLostRegistryDeletesNoDeviceStore()
{
    QFETCH(int, beside);
    lostRegistryRun(beside);
}

// Two tree stores naming one serial.
void TestDamagedStoreRoad::aLostRegistryMakesOneDeviceOfTwoStoresNamingASerial()
{
    lostRegistryRun(int(Beside::TwoStoresOneSerial));
}

void TestDamagedStoreRoad::lostRegistryRun(int beside)
{
    const Beside how = Beside(beside);
    const QHash<QString, QString> uuids = firstRunWithTwoDevices();
    QVERIFY2(uuids.size() == 2, qPrintable(ended() + log().right(4000)));
    const QString dir = m_connector->configurationDir();
    const QString s1 = uuids.value(kS1);
    QString twin;
    if (how == Beside::DamagedTrees) {
        QVERIFY(overwrite(dir + QStringLiteral("/trees-%1.db").arg(s1)));
    } else if (how == Beside::BlankTree) {
        // S1's tree junked while stopped: a start sets it aside and S1 goes
        // on with an empty tree, its table and registry entry kept; then a
        // clean stop before any data of S1.
        QVERIFY(overwrite(dir + QStringLiteral("/trees-%1.db").arg(s1)));
        QVERIFY(start());
        QVERIFY2(m_connector->waitForLine(kListening, kLoaded), qPrintable(ended() + log().right(4000)));
        QVERIFY2(m_connector->waitForLine(QStringLiteral("Started looking for devices"), kLoaded),
                 qPrintable(ended() + log().right(4000)));
        QVERIFY2(stop(), qPrintable(log().right(3000)));
        QCOMPARE(storeFiles(QStringLiteral("trees-%1.db.damaged-*").arg(s1)).size(), 1);
        QVERIFY(QFileInfo(dir + QStringLiteral("/trees-%1.db").arg(s1)).size() > 0);
        QCOMPARE(storedRows(s1).size(), 3);
    } else {
        // S1 made twice: its device's files away for a run, which makes a
        // new device of S1 without a registry; then back beside it.
        const QString away = m_connector->tmpDir() + QStringLiteral("/away");
        QVERIFY(QDir().mkpath(away));
        for (const QString &kind : {QStringLiteral("trees"), QStringLiteral("cache")})
            QVERIFY(QFile::rename(dir + QStringLiteral("/%1-%2.db").arg(kind, s1),
                                  away + QStringLiteral("/%1-%2.db").arg(kind, s1)));
        QFile::remove(dir + QStringLiteral("/trees-%1.db-lock").arg(s1));
        QVERIFY(QFile::remove(dir + QStringLiteral("/things.db")));
        const QStringList trees = storeFiles(QStringLiteral("trees-*.db"));
        QVERIFY(start());
        QVERIFY2(m_connector->waitForLine(kListening, kLoaded), qPrintable(ended() + log().right(4000)));
        QVERIFY(QTest::qWaitFor([&] { return send(kS1, 1) && value(kS1) == QJsonValue(1); }, kLoaded));
        QVERIFY(send(kS1, 2, QStringLiteral("twice")));
        QStringList made = storeFiles(QStringLiteral("trees-*.db"));
        for (const QString &file : trees)
            made.removeOne(file);
        QCOMPARE(made.size(), 1);
        twin = uuidIn(made.first());
        QTRY_COMPARE_WITH_TIMEOUT(storedRows(twin).size(), 3, kLoaded);
        QVERIFY2(stop(), qPrintable(log().right(3000)));
        for (const QString &kind : {QStringLiteral("trees"), QStringLiteral("cache")})
            QVERIFY(QFile::rename(away + QStringLiteral("/%1-%2.db").arg(kind, s1),
                                  dir + QStringLiteral("/%1-%2.db").arg(kind, s1)));
    }
    QVERIFY(QFile::remove(dir + QStringLiteral("/things.db")));
    const QHash<QString, qint64> before = filesIn(dir);

    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, kLoaded), qPrintable(ended() + log().right(4000)));
    QVERIFY2(m_connector->waitForLine(QStringLiteral("Started looking for devices"), kLoaded),
             qPrintable(ended() + log().right(4000)));
    // Nothing is deleted: every device file is in its place (in use, it may
    // have grown) or set aside with its bytes.
    const QHash<QString, qint64> after = filesIn(dir);
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (it.key().startsWith(QLatin1String("things.db")) || it.key().endsWith(QLatin1String("-lock")))
            continue;
        bool kept = after.contains(it.key());
        for (auto a = after.cbegin(); !kept && a != after.cend(); ++a)
            kept = a.key().startsWith(it.key() + QLatin1Char('.')) && a.value() == it.value();
        QVERIFY2(kept, qPrintable(it.key() + QLatin1Char(' ') + QStringList(after.keys()).join(QLatin1Char(' '))));
    }
    QVERIFY2(!log().contains(QStringLiteral("Removed the store file")), qPrintable(log().right(4000)));
    // S2 is the device it was, with its rows.
    QVERIFY(send(kS2, 3));
    QTRY_COMPARE_WITH_TIMEOUT(value(kS2), QJsonValue(3), kLoaded);
    QCOMPARE(storedRows(uuids.value(kS2)).size(), 3);

    // The damaged one, the blank one, or of S1's two the one not written
    // last.
    const QString aside = s1;
    const QString kept = how == Beside::TwoStoresOneSerial ? twin : QString();
    // The device whose store was not taken: each of its files set aside,
    // with its rows, and said.
    const QString suffix = how == Beside::DamagedTrees ? QStringLiteral(".damaged-*") : QStringLiteral(".unregistered-*");
    for (const QString &kind : {QStringLiteral("trees"), QStringLiteral("cache")}) {
        QVERIFY2(!QFile::exists(dir + QStringLiteral("/%1-%2.db").arg(kind, aside)), qPrintable(kind));
        // The blank device's junked tree went aside at the earlier start.
        const qsizetype earlier = how == Beside::BlankTree && kind == QLatin1String("trees") ? 1 : 0;
        QCOMPARE(storeFiles(QStringLiteral("%1-%2.db.*").arg(kind, aside)).size(), 1 + earlier);
        QCOMPARE(storeFiles(QStringLiteral("%1-%2.db%3").arg(kind, aside, suffix)).size(), 1);
    }
    QCOMPARE(RoadData::rowsIn(dir, QStringLiteral("cache-%1.db.*").arg(aside), QStringLiteral("row ")).size(), 3);
    QStringList said;
    for (const QString &line : log().split(QLatin1Char('\n'))) {
        if (line.contains(aside) && line.contains(QStringLiteral("set aside")))
            said << line;
    }
    QVERIFY2(said.size() == 1, qPrintable(log().right(4000)));
    // S1 has one device: its next frame is applied by the one kept, or by
    // one made anew where its store was damaged.
    QVERIFY(send(kS1, 3, QStringLiteral("again")));
    QTRY_COMPARE_WITH_TIMEOUT(value(kS1), QJsonValue(3), kLoaded);
    // The line may come after the value: read until it is there.
    if (how != Beside::TwoStoresOneSerial)
        QVERIFY2(m_connector->waitForLine(QStringLiteral("Making a device for serial"), kLoaded),
                 qPrintable(log().right(3000)));
    QCOMPARE(log().count(QStringLiteral("Making a device for serial")), how == Beside::TwoStoresOneSerial ? 0 : 1);
    if (how == Beside::TwoStoresOneSerial)
        QTRY_COMPARE_WITH_TIMEOUT(storedRows(kept).size(), 6, kLoaded);
    QCOMPARE(storeFiles(QStringLiteral("trees-*.db")).size(), 3);

    // The registry written anew holds at the next start.
    QVERIFY2(stop(), qPrintable(log().right(3000)));
    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, kLoaded), qPrintable(ended() + log().right(4000)));
    for (const QString &serial : {kS1, kS2})
        QTRY_COMPARE_WITH_TIMEOUT(value(serial), QJsonValue(3), kLoaded);
    QCOMPARE(log().count(QStringLiteral("set aside")), 0);
    QCOMPARE(log().count(QStringLiteral("Making a device for serial")), 0);
    QVERIFY2(stop(), qPrintable(log().right(3000)));
}

// A device's table held in an exclusive transaction by another process (a
// tool, a backup) across a start: the device waits for its store, and the
// frames that come meanwhile wait for it, as for a device being made; once
// the lock goes, they are applied in order and their messages stored.
void TestDamagedStoreRoad::framesWaitForADeviceWhoseTableIsLockedAcrossAStart()
{
    const QHash<QString, QString> uuids = firstRunWithTwoDevices();
    QVERIFY2(uuids.size() == 2, qPrintable(ended() + log().right(4000)));
    const QString s1 = uuids.value(kS1);
    auto lock = std::make_unique<TableLock>(m_connector->configurationDir() + QStringLiteral("/cache-%1.db").arg(s1));
    QVERIFY(lock->isHeld());

    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, kLoaded), qPrintable(ended() + log().right(4000)));
    QVERIFY2(m_connector->waitForLine(QStringLiteral("Started looking for devices"), kLoaded),
             qPrintable(ended() + log().right(4000)));
    // Frames with a count each, the first with three new messages.
    for (int i = 0; i < 3; ++i)
        QVERIFY(send(kS1, 10 + i, i == 0 ? QStringLiteral("locked") : QString()));
    // Still held: the frames wait for the device.
    QVERIFY2(m_connector->waitForLine(QStringLiteral("has a registered device that takes no LumoSoft frames"), kLoaded),
             qPrintable(ended() + log().right(4000)));
    QCOMPARE(value(kS2), QJsonValue(2));
    lock.reset();

    QVERIFY2(QTest::qWaitFor([&] { return value(kS1) == QJsonValue(12); }, kLoaded), qPrintable(log().right(6000)));
    QVERIFY2(QTest::qWaitFor([&] { return storedRows(s1).size() == 6; }, kLoaded),
             qPrintable(storedRows(s1).join(QLatin1Char('\n')) + log().right(6000)));
    QCOMPARE(storedRows(s1).filter(QStringLiteral("row locked ")).size(), 3);
    QCOMPARE(log().count(QStringLiteral("Making a device for serial")), 0);
    QCOMPARE(storeFiles(QStringLiteral("trees-*.db")).size(), 3);
    QVERIFY2(stop(), qPrintable(log().right(3000)));
}

// A device's tree store cut short while the connector has it open (a tool,
// a restore, a disk fault): the device's next frame meets it, the file is
// set aside and named, the device goes on with a new file that holds its
// trees at the next start, and the connector lives.
void TestDamagedStoreRoad::aTreeStoreCutShortWhileRunningIsSetAside()
{
    const QHash<QString, QString> uuids = firstRunWithTwoDevices();
    QVERIFY2(uuids.size() == 2, qPrintable(ended() + log().right(3000)));
    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, kLoaded), qPrintable(ended() + log().right(4000)));
    for (const QString &serial : {kS1, kS2})
        QTRY_COMPARE_WITH_TIMEOUT(value(serial), QJsonValue(2), kLoaded);
    const QStringList trees = storeFiles(QStringLiteral("trees-*.db"));
    const QString file = QStringLiteral("trees-%1.db").arg(uuids.value(kS1));
    const QString path = m_connector->configurationDir() + QLatin1Char('/') + file;
    // Its two header pages left: every record lies past the end.
    QCOMPARE(::truncate(QFile::encodeName(path).constData(), 2 * ::sysconf(_SC_PAGESIZE)), 0);

    QVERIFY(send(kS1, 5));
    QVERIFY2(m_connector->waitForLine(QStringLiteral("is set aside as"), kLoaded), qPrintable(ended() + log().right(4000)));
    QVERIFY2(m_connector->process().state() == QProcess::Running, qPrintable(ended() + log().right(4000)));
    QVERIFY2(log().contains(QStringLiteral("Store file %1 failed under its open handle").arg(path)),
             qPrintable(log().right(4000)));
    QTRY_COMPARE_WITH_TIMEOUT(value(kS1), QJsonValue(5), kLoaded);
    QCOMPARE(value(kS1, QStringLiteral("info.sn")), QJsonValue(kS1));
    // Kept as the cut left it.
    const QStringList kept = storeFiles(file + QStringLiteral(".damaged-*"));
    QCOMPARE(kept.size(), 1);
    QCOMPARE(QFileInfo(m_connector->configurationDir() + QLatin1Char('/') + kept.constFirst()).size(),
             qint64(2 * ::sysconf(_SC_PAGESIZE)));
    // The device keeps its table and the other device is untouched.
    QTRY_COMPARE_WITH_TIMEOUT(storedRows(uuids.value(kS1)).size(), 3, kLoaded);
    QVERIFY(send(kS2, 4));
    QTRY_COMPARE_WITH_TIMEOUT(value(kS2), QJsonValue(4), kLoaded);
    QCOMPARE(storeFiles(QStringLiteral("trees-*.db")), trees);
    QCOMPARE(log().count(QStringLiteral("Making a device for serial")), 0);

    // The new file holds the device's trees at the next start.
    QVERIFY2(stop(), qPrintable(ended() + log().right(3000)));
    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, kLoaded), qPrintable(ended() + log().right(4000)));
    QTRY_COMPARE_WITH_TIMEOUT(value(kS1), QJsonValue(5), kLoaded);
    QCOMPARE(value(kS1, QStringLiteral("info.sn")), QJsonValue(kS1));
    QTRY_COMPARE_WITH_TIMEOUT(value(kS2), QJsonValue(4), kLoaded);
    QCOMPARE(log().count(QStringLiteral("is damaged")), 0);
    QVERIFY2(stop(), qPrintable(ended() + log().right(3000)));
}
QTEST_GUILESS_MAIN(TestDamagedStoreRoad)
#include "tst_damagedstoreroad.moc"
