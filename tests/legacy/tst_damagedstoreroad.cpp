// The running connector after one of its store files was overwritten with
// random bytes of its size (a disk fault, a copy cut short): the registry,
// the own device's tree store, a device's tree store and the sign-in store.
// The file is set aside and named once, the start goes on at once, and every
// device keeps its uuid, store files, table rows and thing in the cloud; a
// device whose trees were lost gets them again from its next data.
#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "lumosoftsender.h"
#include "notifierclient.h"
#include "roaddata.h"
#include "systemhelper.h"
#include "testsupport.h"

#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <memory>

namespace {

const int kPort = 50491;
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

} // namespace

class TestDamagedStoreRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void damagedStoreIsSetAsideAndTheStartGoesOn_data();
    void damagedStoreIsSetAsideAndTheStartGoesOn();

private:
    QString log() { return m_connector->lines(); }
    QString ended() { return m_connector->ending(); }
    bool start() { return m_connector->start({QStringLiteral("-noservice")}); }
    bool stop()
    {
        m_connector->signal(SIGTERM);
        return m_connector->waitForExit(20000) && m_connector->exitedCleanly();
    }
    bool send(const QString &serial, int images, const QString &list = QString())
    {
        return LumoSoftSender::sendOnce(m_connector->socketPath(QStringLiteral("zvxconnector")),
                                        frame(serial, images, list));
    }
    QJsonValue value(const QString &serial, const QString &path = kTotal)
    {
        return ConnectorProcess::deviceValue(kPort, serial, path);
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
        m_connector->waitForExit(10000);
    }
    m_connector.reset();
}

QString TestDamagedStoreRoad::serialOfThing(const QString &thing)
{
    bool answered = false;
    const QByteArray body = ConnectorProcess::httpGetBody(
        kPort, QStringLiteral("/cloudid/%1?value=info.sn").arg(thing).toUtf8(), 8000, &answered);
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
    NotifierClient notifier(m_connector->socketPath(QStringLiteral("ZorvexConnector")));
    const QString state = QStringLiteral("state-") + code;
    const QString verifier = QStringLiteral("Verifier_damaged_0123456789abcdefghijklmnopqrstuvwxyz");
    if (!notifier.isConnected() || !notifier.announceSignIn(state, verifier))
        return false;
    m_cloud->issueCode(code, CloudSimulator::challengeFor(verifier), QStringLiteral("http://127.0.0.1:%1").arg(kPort));
    QNetworkAccessManager http;
    QNetworkRequest back(QUrl(QStringLiteral("http://127.0.0.1:%1/?code=%2&state=%3").arg(kPort).arg(code, state)));
    back.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(http.get(back));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000)
        || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 301)
        return false;
    return QTest::qWaitFor(
        [&] {
            const auto state = notifier.askCloudState();
            return state && state->value(QStringLiteral("isAuth")).toBool();
        },
        10000);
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
    QTest::newRow("own device's tree store") << int(Damaged::OwnTrees);
    QTest::newRow("a device's tree store") << int(Damaged::DeviceTrees);
    QTest::newRow("sign-in store") << int(Damaged::SignIn);
}

void TestDamagedStoreRoad::damagedStoreIsSetAsideAndTheStartGoesOn()
{
    QFETCH(int, damaged);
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
    QVERIFY2(m_connector->waitForLine(kListening, 30000), qPrintable(ended()));
    QHash<QString, QString> uuids;
    for (const QString &serial : {kS1, kS2}) {
        const QStringList before = storeFiles(QStringLiteral("trees-*.db"));
        QVERIFY(QTest::qWaitFor([&] { return send(serial, 1) && value(serial) == QJsonValue(1); }, 30000));
        QVERIFY(send(serial, 2, serial));
        QTRY_COMPARE_WITH_TIMEOUT(value(serial), QJsonValue(2), 20000);
        QStringList made = storeFiles(QStringLiteral("trees-*.db"));
        for (const QString &file : before)
            made.removeOne(file);
        QCOMPARE(made.size(), 1);
        uuids.insert(serial, uuidIn(made.first()));
        QTRY_COMPARE_WITH_TIMEOUT(storedRows(uuids.value(serial)).size(), 3, 20000);
    }
    QVERIFY2(signIn(QStringLiteral("code-%1").arg(damaged)), qPrintable(log().right(3000)));
    for (const QString &serial : {m_own, kS1, kS2})
        QTRY_COMPARE_WITH_TIMEOUT(serialOfThing(thingOf(serial)), serial, 30000);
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
    QVERIFY2(m_connector->waitForLine(kListening, 20000), qPrintable(ended() + log().right(4000)));
    QVERIFY2(m_connector->waitForLine(QStringLiteral("Started looking for devices"), 10000),
             qPrintable(ended() + log().right(4000)));
    QVERIFY2(m_connector->waitForLine(kCloudStarts, 10000), qPrintable(ended() + log().right(4000)));
    QVERIFY2(!log().contains(QStringLiteral("it is tried again")), qPrintable(log().right(4000)));
    QVERIFY2(!log().contains(QStringLiteral("start waits")), qPrintable(log().right(4000)));
    QTRY_COMPARE_WITH_TIMEOUT(value(m_own, QStringLiteral("info.sn")), QJsonValue(m_own), 10000);

    // Each device's next frame is applied, by the device it had.
    for (const QString &serial : {kS1, kS2})
        QVERIFY(send(serial, 3));
    for (const QString &serial : {kS1, kS2}) {
        QTRY_COMPARE_WITH_TIMEOUT(value(serial), QJsonValue(3), 20000);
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
        NotifierClient notifier(m_connector->socketPath(QStringLiteral("ZorvexConnector")));
        const auto state = notifier.askCloudState();
        QVERIFY(state);
        QCOMPARE(state->value(QStringLiteral("isAuth")).toBool(), false);
        QCOMPARE(state->value(QStringLiteral("isRefreshTokenEmpty")).toBool(), true);
    } else {
        // Signed in again from the stored sign-in: every device goes as the
        // thing it was, none is registered as a new one.
        for (const QString &serial : {m_own, kS1, kS2}) {
            QTRY_COMPARE_WITH_TIMEOUT(serialOfThing(thingOf(serial)), serial, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(thingWrites(serial, requestsBefore) > 0, 20000);
        }
        for (const QString &serial : {m_own, kS1, kS2})
            QCOMPARE(registrations(serial, requestsBefore), 0);
    }

    // What the second run wrote holds at the next start.
    QVERIFY2(stop(), qPrintable(log().right(3000)));
    QVERIFY(start());
    QVERIFY2(m_connector->waitForLine(kListening, 20000), qPrintable(ended() + log().right(4000)));
    for (const QString &serial : {kS1, kS2})
        QTRY_COMPARE_WITH_TIMEOUT(value(serial), QJsonValue(3), 10000);
    QCOMPARE(value(m_own, QStringLiteral("info.sn")), QJsonValue(m_own));
    QCOMPARE(log().count(QStringLiteral("is damaged")), 0);
    QCOMPARE(storeFiles(QStringLiteral("trees-*.db")), trees);
    QVERIFY2(stop(), qPrintable(log().right(3000)));
    QVERIFY2(m_cloud->invalidDocuments().isEmpty(), qPrintable(m_cloud->invalidDocuments().join('\n')));
}

QTEST_GUILESS_MAIN(TestDamagedStoreRoad)
#include "tst_damagedstoreroad.moc"
